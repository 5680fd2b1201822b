// The playback-capture recorder: one picture of the frame a player holds paused, coded by the DSP's
// decoder side into an object of its own and written by a picture context of the recorder's pool.
// Its one request (capture, state 4) starts from idle; the end of the picture context sends the
// recorder back to idle.
#include <cstring>

#include "rec_mmgr.h"
#include "rec_support.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t LOCK_MS = 10000;
constexpr uint32_t KIND_CAPTURE = 6;
constexpr uint32_t MMGR_PHOTO_START = 0x40030021, MMGR_PICTURES = 0x50000001, MMGR_FLUSH = 0xffff;
constexpr uint32_t STREAM_IS_STORAGE = MW_STREAM_SPECIAL + 0x08;
// The capture object: what the IAV pool has free, within the picture's largest size.
constexpr uint32_t BITS_STEP = 4096, BITS_MAX = 0x2000000, DESC_BYTES = 2048;
constexpr uint32_t PIC_FRAMES_PER_POST = 2;
constexpr int DEFAULT_QUALITY = 90;
constexpr uint16_t THUMB_W = 160, THUMB_H = 120;

struct pbcap_ctx {
  uint8_t used, rec_id, index;
  ID flag;
  uint8_t state;
  // The still record: what the player handed over.
  uint16_t width, height, thumb_w, thumb_h;
  uint32_t max_bits;
  uint32_t mode;
  uint8_t pic_structure;
  uint8_t strip[3];
  exif_image_info_t info;
  uint8_t has_info;
  char16_t src_name[MMGR_NAME_UNITS];
  uint32_t format_id;
  char16_t ext[5];
  uint32_t stream;
  uint8_t source;   // 1 the paused movie's picture, 2 the photo on show (0xBA00205F)
  uint8_t* q;       // 128 bytes of DRAM: the DSP reads the table
  mmgr_pool_t* mux_pool;
  int32_t pic_obj;
};

pbcap_ctx g_inst;
bool g_initialised;
ID g_mutex;

pbcap_ctx* inst(int i) { return i == 0 && g_inst.flag > 0 ? &g_inst : nullptr; }

int pb_init() {
  if (g_initialised) return 0;
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("mw_plyrphoto_init: can't create mutex");
    return -1;
  }
  g_mutex = mtx;
  g_inst = pbcap_ctx{};
  g_inst.mux_pool = mmgr_pool_create(2, 0, 1, 0);
  if (!g_inst.mux_pool) {
    printk("mw_pbcapture_recorder_init: allocate context fail");
    return -1;
  }
  g_inst.q = static_cast<uint8_t*>(rec_take_cleared(128));
  T_CFLG cf{TA_TFIFO | TA_WMUL, REC_IFLG_LOCK};
  ER_ID f = g_inst.q ? acre_flg(&cf) : 0;
  if (f <= 0) {
    printk("mw_plyrphoto_init: allocate context fail");
    return -1;
  }
  g_inst.flag = f;
  g_inst.pic_obj = -1;
  g_inst.source = 1;
  g_inst.thumb_w = THUMB_W;
  g_inst.thumb_h = THUMB_H;
  mw_build_curve_table(g_inst.q, DEFAULT_QUALITY);
  g_initialised = true;
  return 0;
}

int pb_create(int rec_id) {
  if (!g_initialised || g_inst.used) {
    printk("QUVO pbcapture_recorder has too many instances");
    return -1;
  }
  g_inst.used = 1;
  g_inst.rec_id = static_cast<uint8_t>(rec_id);
  g_inst.index = 0;
  return 0;
}

int pb_release(int i) {
  pbcap_ctx* c = inst(i);
  if (!c) {
    printk("QUVO av private_context of recorder has NULL");
    return -1;
  }
  c->used = 0;
  return 0;
}

int pb_set(int, uint32_t, uintptr_t) { return -1; }
int pb_get(int, uint32_t, uintptr_t) { return -1; }

int pb_wait(int i, uint32_t mask) {
  pbcap_ctx* c = inst(i);
  return c ? rec_inst_wait(c->flag, mask) : -1;
}

int pb_setflags(int i, uint32_t mask) {
  pbcap_ctx* c = inst(i);
  if (c) set_flg(c->flag, mask);
  return 0;
}

void take_still(pbcap_ctx* c, const rec_pbcap_req_t* r) {
  pb_wait(c->index, REC_IFLG_LOCK);
  c->width = r->width;
  c->height = r->height;
  c->thumb_w = r->thumb_width ? r->thumb_width : THUMB_W;
  c->thumb_h = r->thumb_height ? r->thumb_height : THUMB_H;
  c->max_bits = r->max_bits;
  c->mode = r->mode;
  c->pic_structure = r->pic_structure;
  memcpy(c->strip, r->strip, sizeof c->strip);
  c->has_info = r->pic_info ? 1 : 0;
  if (r->pic_info) memcpy(&c->info, r->pic_info, sizeof c->info);
  memset(c->src_name, 0, sizeof c->src_name);
  if (r->file_name)
    for (int k = 0; k < MMGR_NAME_UNITS - 1 && r->file_name[k]; k++) c->src_name[k] = r->file_name[k];
  set_flg(c->flag, REC_IFLG_LOCK);
}

int32_t pb_func(uint32_t cmd, int i, uintptr_t arg) {
  pbcap_ctx* c = inst(i);
  if (!c) return -1;
  const auto* w = reinterpret_cast<const uintptr_t*>(arg);
  switch (cmd) {
    case MW_REC_GET_STATE: return c->state;
    // The player's capture sets the picture's quality before each capture.
    case 0xBA002012:
      if (arg != 255 && arg <= 100) mw_build_curve_table(c->q, static_cast<int>(arg));
      return 0;
    case MW_REC_SET_FILE_FORMAT:
      if (!w) return -1;
      if (w[0] == KIND_CAPTURE) {
        c->format_id = static_cast<uint32_t>(w[1]);
        memset(c->ext, 0, sizeof c->ext);
        if (w[3]) memcpy(c->ext, reinterpret_cast<const char16_t*>(w[3]), 8);
      }
      return 0;
    // What the capture takes: the player's movie picture (1) or its photo on show (2).
    case 0xBA00205F:
      if (arg != 1 && arg != 2) return -1;
      c->source = static_cast<uint8_t>(arg);
      return 0;
    case MW_REC_SET_STREAM:
      if (!w) return -1;
      if (w[0] == KIND_CAPTURE) c->stream = static_cast<uint32_t>(w[1]);
      return 0;
    case MW_REC_PBCAP_CAPTURE:
      if (!arg) return -1;
      take_still(c, reinterpret_cast<const rec_pbcap_req_t*>(arg));
      return 0;
    default: return -1;
  }
}

void delete_object(pbcap_ctx* c) {
  if (c->pic_obj <= 0) return;
  iavobj_clear_frame_thres_sync(c->pic_obj);
  iavobj_delete(c->pic_obj);
  c->pic_obj = -1;
}

// The end of a capture that never reached its picture context: the recorder goes back to idle as the
// context's end would send it.
void give_up(pbcap_ctx* c) { rec_stm_post(REC_EV_STREAM_END, 0, c->rec_id); }

bool enough_space(pbcap_ctx* c) {
  const mw_stream_ops_t* out = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, c->stream, reinterpret_cast<uintptr_t>(&out));
  // Only a file on storage can run out of room.
  bool storage = out && out->func && out->func(STREAM_IS_STORAGE, 0) == 1;
  rec_core.capture_space = static_cast<uint8_t>(!storage || rec_free_space_kb() > rec_core.required_space);
  return rec_core.capture_space != 0;
}

}   // namespace

void rec_pbcap_thumb_strips(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, int kind, uint16_t* x, uint16_t* y) {
  *x = *y = 0;
  if (tw != THUMB_W || th != THUMB_H || !w || !h || (kind != 1 && kind != 2)) return;
  uint32_t aspect = static_cast<uint32_t>(uint64_t{w} * 65536 / h);
  // A picture taller than the thumbnail leaves no room above and below: none then (the movie's form
  // has no side strips).
  if ((kind == 1 || aspect > 0x15555) && uint64_t{THUMB_W} * h < uint64_t{THUMB_H} * w)
    *y = static_cast<uint16_t>((THUMB_H - THUMB_W * uint64_t{h} / w) / 2);
  else if (kind == 2 && aspect < 0x15555)
    *x = static_cast<uint16_t>((THUMB_W - THUMB_H * uint64_t{w} / h) / 2);
}

int rec_pbcapture_jpeg_request(const rec_pbcap_jpeg_req_t* r, int kind) {
  if (kind != 1 && kind != 2) return 0;
  recorder_wait_flags(REC_LOCK_PBCAP, LOCK_MS);
  uint16_t strip_x = 0, strip_y = 0;
  rec_pbcap_thumb_strips(r->width, r->height, r->thumb_width, r->thumb_height, kind, &strip_x, &strip_y);
  // The set-up binds the object; it reports to the mux manager before the DSP is asked, as its
  // picture may come at once.
  int res = -1;
  if (kind == 1) {
    capture_video_picture_req q{};
    q.obj_id = r->obj;
    memcpy(q.qmatrix, r->q, sizeof q.qmatrix);
    q.target_pic_width = r->width;
    q.target_pic_height = r->height;
    q.pic_structure = r->pic_structure;
    q.thumbnail_letterbox_strip_height = static_cast<uint8_t>(strip_y);
    q.thumbnail_letterbox_strip_y = r->strip[0];
    q.thumbnail_letterbox_strip_cb = r->strip[1];
    q.thumbnail_letterbox_strip_cr = r->strip[2];
    q.thumbnail_width = r->thumb_width;
    q.thumbnail_height = r->thumb_height;
    if (set_capture_video_picture(&q) == 0) {
      iavobj_set_frame_thres_sync(rec_mmgr_queue_id, r->obj, PIC_FRAMES_PER_POST);
      res = capture_video_picture();
    }
  } else {
    capture_still_picture_req q{};
    q.obj_id = r->obj;
    memcpy(q.qmatrix, r->q, sizeof q.qmatrix);
    q.thumbnail_width = r->thumb_width;
    q.thumbnail_height = r->thumb_height;
    q.thumbnail_letterbox_strip_width = strip_x;
    q.thumbnail_letterbox_strip_height = strip_y;
    q.thumbnail_letterbox_strip_y = r->strip[0];
    q.thumbnail_letterbox_strip_cb = r->strip[1];
    q.thumbnail_letterbox_strip_cr = r->strip[2];
    if (set_capture_still_picture(&q) == 0) {
      iavobj_set_frame_thres_sync(rec_mmgr_queue_id, r->obj, PIC_FRAMES_PER_POST);
      res = capture_still_picture();
    }
  }
  recorder_set_flags(REC_LOCK_PBCAP);
  return res;
}

namespace {

// Request 4 from idle: the space check, the capture object, the picture context, the DSP's encode of
// the picture on show. The state becomes 4 whatever follows; every way out sends it back to idle.
void capture(pbcap_ctx* c) {
  rec_core.required_space = uint32_t{c->width} * c->height / 1024 + 1024;
  if (!enough_space(c)) {
    printk("Not enough freespace to capture");
    rec_stm_post(REC_EV_SPACE_LOW, 0, c->rec_id);
    give_up(c);
    return;
  }
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  delete_object(c);
  uint32_t bits = mw_iav_mem_max_free();
  if (c->max_bits && bits > c->max_bits) bits = c->max_bits;
  bits = bits / BITS_STEP * BITS_STEP;
  if (bits > BITS_MAX) bits = BITS_MAX;
  int obj = bits > DSP_CAPTURE_THUMB_BYTES ? iavobj_create(bits, DESC_BYTES) : 0;
  if (obj <= 0) {
    printk("pbcapture: no picture IAV object");
    give_up(c);
    return;
  }
  c->pic_obj = obj;
  mmgr_image_req_t r{};
  r.bits_obj = obj;
  r.width = c->width;
  r.height = c->height;
  r.thumb_width = c->thumb_w;
  r.thumb_height = c->thumb_h;
  r.instance = c->index;
  r.format_id = static_cast<uint16_t>(c->format_id);
  r.stream = static_cast<uint8_t>(c->stream);
  r.kind = MMGR_PIC_TWO_FRAMES;
  r.pictures = 1;
  memcpy(r.ext, c->ext, sizeof r.ext);
  mmgr_capvpic_req_t cr{r, c->rec_id, c->mux_pool, c->has_info ? &c->info : nullptr, c->src_name};
  if (mmgr_init_capvpic(&cr) != 0) {
    give_up(c);
    return;
  }
  rec_mmgr_post(MMGR_PHOTO_START, 0, 0);
  rec_pbcap_jpeg_req_t q{obj, c->width, c->height, c->thumb_w, c->thumb_h, c->pic_structure, {}, {}};
  memcpy(q.strip, c->strip, sizeof q.strip);
  memcpy(q.q, c->q, sizeof q.q);
  if (rec_pbcapture_jpeg_request(&q, c->source) != 0) {
    // No picture will come: the context ends on the flush and sends the recorder back to idle.
    printk("pbcapture: the decoder refused the picture encode");
    rec_mmgr_post(MMGR_PICTURES, MMGR_FLUSH, 0);
  }
}

int transit(pbcap_ctx* c, uint32_t req, uint32_t flags) {
  pb_wait(c->index, REC_IFLG_LOCK);
  int r = -1;
  if (c->state == REC_STATE_IDLE && req == REC_STATE_STILL_CAPTURE) {
    c->state = REC_STATE_STILL_CAPTURE;
    capture(c);
    r = 0;
  }
  if (!(flags & REC_TRANSIT_QUIET)) rec_hmsg(c->state);
  if (flags & REC_TRANSIT_SIGNAL) set_flg(c->flag, REC_IFLG_HANDLED);
  set_flg(c->flag, REC_IFLG_LOCK);
  return r;
}

int pb_state(uint32_t code, uint32_t param1, int i) {
  pbcap_ctx* c = inst(i);
  if (!c) return -1;
  switch (code) {
    case REC_MSG_TRANSIT: return transit(c, param1 & 0xFFFF, param1 & 0x00FF0000u);
    case REC_EV_STREAM_END:
      // The picture context has ended (or none was started): the capture object goes with it.
      delete_object(c);
      c->state = REC_STATE_IDLE;
      return 0;
    case 0xBA000083:
      if (c->state == REC_STATE_STILL_CAPTURE) rec_hmsg(HMSG_REC_UNSAVED_OVER);
      return 0;
    case REC_EV_SPACE_LOW: rec_hmsg(HMSG_REC_STORAGE_FULL); return 0;
    case REC_EV_MUX_FAIL: rec_hmsg(HMSG_REC_MUX_FAIL); return 0;
    case 0x5000000a: rec_hmsg(HMSG_REC_UNSAVED_OVER); return 0;
    default: return -1;
  }
}

int pb_mux(uint32_t code, uint32_t param, int slot) { return rec_pbcap_mux(code, param, slot); }

}   // namespace

const mw_recorder_ops_t mw_pbcapture_recorder_rec = {pb_init, pb_create, pb_release, pb_set,      pb_get,
                                                     pb_mux,  pb_state,  pb_wait,    pb_setflags, pb_func};

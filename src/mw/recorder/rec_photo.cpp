// The photo recorder: the still camera's pipeline on an instance of its own. Its preview holds one
// picture object for as long as it runs, and every capture codes its pictures into that object,
// where a picture context of the recorder's own pool writes them; the capture's stages (raw, YUV,
// JPEG, states 15 to 18) are the movie recorder's on this instance, its returns to preview its own.
// The parameter commands it shares with the movie recorder act on its own copies of the records.
#include <cstring>
#include <iterator>

#include "io.h"
#include "rec_av.h"
#include "rec_blend.h"
#include "rec_mmgr.h"
#include "rec_still.h"
#include "rec_support.h"
#include "src/audio/audio.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RES_TAKE = 0xB8000005, RES_GIVE = 0xB8000006;
constexpr uint32_t RES_PREVIEW = 0xB8008005, RES_STILL = 0xB8008008;
constexpr uintptr_t RES_WAIT_MS = 1000;
constexpr uint32_t MONITOR_RESUME = 0xB1000006, MONITOR_PAUSE = 0xB1000007, MONITOR_PLAYER = 0xB1000008;
constexpr uint32_t SYS_SOURCE_GONE = 0xB0000021, SYS_WAIT_FRAMES = 0xB0000024, SYS_IAV_FREE = 0xB0000013;
constexpr uint32_t SENSOR_MODE = 0xB6000850;
constexpr uint32_t SENSOR_STOP = 0, SENSOR_VIDEO = 1, SENSOR_STILL = 2, SENSOR_CAPTURE = 4;
constexpr uint32_t HMSG_QUICKVIEW_COMPLETE = 0x40030007;
constexpr uint32_t MMGR_PHOTO_START = 0x40030021;
constexpr uint32_t EV_MUX_FAIL = 0xBA000087, MSG_SOURCE_LOST = 0x50000041, MSG_JPEG_BUSY = 0x50000004;
constexpr uint32_t MSG_UNSAVED_OVER = 0x5000000A;
constexpr int32_t LOCK_MS = 10000;
// The picture object: the IAV pool's free room in 8 KB steps (descriptors and a step kept back),
// within the encoder's largest bitstream.
constexpr uint32_t PIC_BITS_MAX = 0x1ffe000, PIC_BITS_STEP = 8192, PIC_DESC = 4096;
// The DSP operation mode in which the YUV input's pictures reach the photo pipeline.
constexpr uint8_t OP_MODE_YUV_PHOTO = 3;
constexpr uint8_t CAPTURE_MODE_DEFAULT = 1, CAPTURE_STILL_OPTION = 0x8;

constexpr int R_OK = 0, R_FAIL = -1;

bool g_initialised;
ID g_mutex;
// The main stream's size the encoder configuration gave while the recorder was idle: set up with the
// next preview (applied at once it would change the preview of the recorder that runs).
rec_enc_cfg g_size;
bool g_size_pending;

rec_av_ctx_t* inst_of(int inst) {
  rec_av_ctx_t* c = inst == REC_PHOTO_INSTANCE ? rec_photo_inst : nullptr;
  return c && c->used ? c : nullptr;
}

void monitor(rec_av_ctx_t* c, int n, uint32_t cmd) {
  uint32_t id = c->monitors[n - 1];
  if (id != 255) mw_monitor_func(cmd, id, 0);
}

void preview_monitors(rec_av_ctx_t* c, uint32_t cmd) {
  monitor(c, 2, cmd);
  monitor(c, 1, cmd);
}

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// Switches the image pipeline and waits for its acknowledgement bit. The YUV input has no image
// modes: the bit is set here. A pipeline that refuses the switch never acknowledges it.
void image_mode(rec_av_ctx_t* c, uint32_t mode, uint32_t option, uint32_t bit) {
  rec_av_clear_flags(c->index, bit);
  if (rec_core.input_kind == 1) {
    printk(" source is not sensor ");
    rec_av_setflags(c->index, bit);
  } else if (mw_sensorimg_func(SENSOR_MODE, mode, option) < 0) {
    return;
  }
  rec_av_take(c, bit);
}

void video_mode(rec_av_ctx_t* c) { image_mode(c, SENSOR_VIDEO, 0, REC_IFLG_VIDEO); }

void give_still(const char* text = "REC_state: Can't release still capture") {
  if (mw_resource_func(RES_GIVE, RES_STILL, 0) < 0) printk("%s", text);
}

void delete_picture_object(rec_av_ctx_t* c) {
  if (c->cap_obj > 0) {
    iavobj_clear_frame_thres_sync(c->cap_obj);
    iavobj_clear_mem_runout_sync(c->cap_obj);
    iavobj_delete(c->cap_obj);
  }
  c->cap_obj = -1;
  c->buf.c_bits = c->buf.c_thres = 0;
}

void create_picture_object(rec_av_ctx_t* c) {
  delete_picture_object(c);
  auto free = static_cast<uint32_t>(QMP_system_cmd(SYS_IAV_FREE, 0xFFFF, 0));
  uint32_t bits = free > PIC_DESC + PIC_BITS_STEP ? free - PIC_DESC - PIC_BITS_STEP : 0;
  bits = bits / PIC_BITS_STEP * PIC_BITS_STEP;
  if (bits > PIC_BITS_MAX) bits = PIC_BITS_MAX;
  int obj = bits ? iavobj_create(bits, PIC_DESC) : -1;
  if (obj <= 0) {
    printk("rec photo: no picture IAV object (%u bytes free)", free);
    return;
  }
  c->cap_obj = obj;
  c->buf.c_bits = bits;
  c->buf.c_desc = PIC_DESC;
  uint32_t estimate = rec_core.required_space * 1024;
  c->buf.c_thres = bits > estimate ? bits - estimate : 0;
}

// Holds the shutter display for the rest of its minimum time after the picture came.
void hold_shutter_display(rec_av_ctx_t* c) {
  if (!c->capture_time) return;
  uint32_t elapsed = now_ms() - c->capture_time;
  if (c->option_word > elapsed) dly_tsk(static_cast<RELTIM>(c->option_word - elapsed));
}

// A raw picture stays the caller's until it ends it; one that is never ended is waited for 10 s.
void raw_capture_wait_end(rec_av_ctx_t* c) {
  if (c->capture_flag != MMGR_PIC_RAW) return;
  if (recorder_take_flags(REC_CORE_RAW_ENDED, LOCK_MS) != 0) printk("raw picture: its end never came");
}

// ---- state actions ----

int setup_preview(rec_av_ctx_t* c) {
  if (dsp_get_op_mode() != OP_MODE_YUV_PHOTO && rec_core.input_kind == 1) {
    printk("No process YUV source in photo pipe ");
    return R_OK;
  }
  if (g_size_pending) {
    g_size_pending = false;
    rec_vin_encode_setup(c, &g_size, 0);
  }
  rec_preview_apply(c);
  monitor(c, 6, MONITOR_PLAYER);
  QMP_system_cmd(SYS_SOURCE_GONE, 0, 0);
  rec_mux_busy_set();
  video_mode(c);
  preview_monitors(c, MONITOR_RESUME);
  create_picture_object(c);
  c->first_pic = 0;
  return R_OK;
}

int stop_preview(rec_av_ctx_t* c) {
  // A picture context still writing from the object holds the picture mux lock; one that never
  // ends (a capture that was refused) would hold the stop for ever: the stop is refused instead and
  // the object kept.
  if (recorder_take_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) {
    printk("rec photo: the picture mux lock was not given back; the preview goes on");
    return R_FAIL;
  }
  recorder_set_flags(REC_LOCK_MUX_PRI);
  delete_picture_object(c);
  preview_monitors(c, MONITOR_PAUSE);
  audio_record_stop();
  rec_mux_drain();
  image_mode(c, SENSOR_STOP, 0, REC_IFLG_STOPPED);
  return R_OK;
}

void enter_still(rec_av_ctx_t* c) {
  image_mode(c, SENSOR_STILL, (c->mode_flags & CAPTURE_STILL_OPTION) ? 8 : 0, REC_IFLG_STILL);
}

int still_capture(rec_av_ctx_t* c) {
  if (mw_resource_func(RES_TAKE, RES_STILL, RES_WAIT_MS) < 0)
    printk("REC_state: Can't get resource to do still capture");
  if (!rec_check_capture_space(c, REC_KIND_PICTURE)) {
    give_still();
    rec_hmsg(HMSG_REC_STORAGE_FULL);
    rec_hmsg(HMSG_REC_PICTURE_DONE);
    c->mode_flags = CAPTURE_MODE_DEFAULT;
    return R_FAIL;
  }
  preview_monitors(c, MONITOR_PAUSE);
  c->capture_count = 0;
  c->still_flag = 0;
  c->skip_raw = c->skip_yuv = c->skip_jpeg = 0;
  c->raw_left = 1;
  c->capture_mark = 1;
  bool still_option = (c->mode_flags & CAPTURE_STILL_OPTION) != 0;
  // A burst is asked for with its first picture (the still option and a count of more than one);
  // its later pictures, asked for from state 3, belong to it and count on from it (each picture's
  // place in the burst names its exposure).
  if (c->state != REC_STATE_FLOCK || c->still_locked) {
    c->still_locked = 0;
    rec_core.still_left = still_option ? rec_core.burst_count : 0;
    c->burst = still_option && rec_core.burst_count > 1 ? 1 : 0;
  }
  if (c->gblend_on) rec_blend_apply_pending(c);
  rec_av_clear_flags(c->index, 0x1000u | REC_IFLG_CAPTURE | REC_IFLG_RAW_DONE | REC_IFLG_YUV_DONE | REC_IFLG_JPEG_BUSY);
  image_mode(c, SENSOR_CAPTURE, c->mode_flags, REC_IFLG_CAPTURE);
  c->mode_flags = CAPTURE_MODE_DEFAULT;
  return R_OK;
}

// Request 4 from preview (from_still: the pipeline is in still mode already).
int preview_capture(rec_av_ctx_t* c, uint32_t flags, bool from_still) {
  if (flags & REC_TRANSIT_WAIT) {
    if (!from_still) enter_still(c);
    rec_av_take(c, REC_IFLG_PERMIT);
    rec_hmsg(REC_STATE_FLOCK);
  } else if (!(flags & REC_TRANSIT_DIRECT)) {
    return R_FAIL;
  }
  if (still_capture(c) == R_OK) return R_OK;
  video_mode(c);
  c->state = REC_STATE_PREVIEW;
  return R_FAIL;
}

// The end of a capture asked for in state 4 (request 1).
int capture_stop(rec_av_ctx_t* c) {
  raw_capture_wait_end(c);
  hold_shutter_display(c);
  rec_hmsg(HMSG_QUICKVIEW_COMPLETE);
  video_mode(c);
  rec_preview_apply(c);
  QMP_system_cmd(SYS_WAIT_FRAMES, 2, 100);
  if (c->gblend_on) rec_blend_clear(c);
  preview_monitors(c, MONITOR_RESUME);
  give_still();
  c->capture_mark = 0;
  c->capture_time = 0;
  return R_OK;
}

int transit(rec_av_ctx_t* c, uint32_t req, uint32_t flags) {
  switch (c->state) {
    case REC_STATE_IDLE:
      if (req != REC_STATE_PREVIEW) return R_FAIL;
      if (mw_resource_func(RES_TAKE, RES_PREVIEW, RES_WAIT_MS) < 0) printk("REC_state: Can't get resource to preview");
      return setup_preview(c);
    case REC_STATE_PREVIEW:
      if (req == REC_STATE_IDLE) {
        if (stop_preview(c) != R_OK) return R_FAIL;
        mw_resource_func(RES_GIVE, RES_PREVIEW, 0);
        return R_OK;
      }
      if (req == REC_STATE_STILL_PREVIEW) {
        enter_still(c);
        return R_OK;
      }
      if (req == REC_STATE_STILL_CAPTURE) return preview_capture(c, flags, false);
      return R_FAIL;
    case REC_STATE_STILL_PREVIEW:
      if (req == REC_STATE_PREVIEW) {
        video_mode(c);
        return R_OK;
      }
      if (req == REC_STATE_STILL_PREVIEW || req == REC_STATE_FLOCK) return R_OK;
      if (req == REC_STATE_STILL_CAPTURE) return preview_capture(c, flags, true);
      c->state = REC_STATE_PREVIEW;
      return R_FAIL;
    case REC_STATE_FLOCK:
      if (req == REC_STATE_PREVIEW) {
        if (c->burst && !c->still_locked) return rec_photo_capture_end(c, flags | REC_TRANSIT_QUIET);
        c->still_locked = 0;
        video_mode(c);
        return R_OK;
      }
      if (req == REC_STATE_STILL_CAPTURE) return still_capture(c);
      return R_FAIL;
    case REC_STATE_STILL_CAPTURE: return req == REC_STATE_PREVIEW ? capture_stop(c) : R_FAIL;
    case REC_STATE_NO_SIGNAL:
    case REC_STATE_11: return req == REC_STATE_PREVIEW ? setup_preview(c) : R_FAIL;
    // The DSP codes the capture's picture from the capture command on: the raw and YUV stages of a
    // single picture need nothing more here.
    case REC_STATE_RAW_READY: return req == REC_STATE_YUV_READY ? R_OK : R_FAIL;
    case REC_STATE_YUV_READY: return req == REC_STATE_JPEG_ENCODE ? R_OK : R_FAIL;
    default: return R_FAIL;
  }
}

}   // namespace

int rec_photo_stm_transit(rec_av_ctx_t* c, uint32_t req, uint32_t flags) {
  rec_av_take(c, REC_IFLG_LOCK);
  int r = transit(c, req, flags);
  if (r == R_OK) c->state = static_cast<uint8_t>(req);
  if (!(flags & REC_TRANSIT_QUIET)) rec_hmsg(c->state);
  if (flags & REC_TRANSIT_SIGNAL) set_flg(c->flag, REC_IFLG_HANDLED);
  set_flg(c->flag, REC_IFLG_LOCK);
  return 0;
}

int rec_photo_capture_end(rec_av_ctx_t* c, uint32_t flags) {
  // With the still options the picture shares its file with the file's own thumbnail, coded from
  // the capture's thumbnail picture, whose place is read before the pipeline leaves still mode.
  bool shared = rec_core.still_options != 0;
  if (shared) rec_get_thumb_pic_info();
  raw_capture_wait_end(c);
  hold_shutter_display(c);
  rec_hmsg(HMSG_QUICKVIEW_COMPLETE);
  video_mode(c);
  rec_preview_apply(c);
  QMP_system_cmd(SYS_WAIT_FRAMES, 2, 1000);
  c->state = REC_STATE_PREVIEW;
  bool report = !(flags & REC_TRANSIT_QUIET);
  if (report && !shared) rec_hmsg(REC_STATE_PREVIEW);
  give_still();
  preview_monitors(c, MONITOR_RESUME);
  if (shared) {
    rec_capture_shared_picture(c);
    if (report) rec_hmsg(REC_STATE_PREVIEW);
  }
  if (c->gblend_on) rec_blend_clear(c);
  c->capture_mark = 0;
  c->capture_time = 0;
  return R_OK;
}

namespace {

int photo_stm_handle(uint32_t code, uint32_t param1, int inst) {
  rec_av_ctx_t* c = inst_of(inst);
  if (!c) return -1;
  switch (code) {
    case REC_MSG_TRANSIT: return rec_photo_stm_transit(c, param1 & 0xFFFF, param1 & 0x00FF0000u);
    case REC_EV_STREAM_END: return 0;
    case REC_EV_SPACE_LOW: rec_hmsg(HMSG_REC_STORAGE_FULL); return 0;
    case EV_MUX_FAIL: rec_hmsg(HMSG_REC_MUX_FAIL); return 0;
    case REC_EV_VIN_LOST:
    case MSG_SOURCE_LOST: printk(" sensor signal lose in photo pipe "); return -1;
    case REC_EV_FLOCK:
      // The image pipeline's still 3A has its result: news to a still preview only (a capture that
      // asked for the still preview itself has gone on from it).
      if (c->state != REC_STATE_STILL_PREVIEW) return 0;
      c->still_locked = 1;
      return rec_photo_stm_transit(c, REC_STATE_FLOCK, 0);
    case REC_DSP_RAW_READY:
    case REC_DSP_YUV_READY:
    case REC_DSP_JPEG_DONE: return rec_av_capture_event(c, code, param1 & 0x00FF0000u);
    case MSG_JPEG_BUSY: set_flg(c->flag, REC_IFLG_JPEG_BUSY); return 0;
    case MSG_UNSAVED_OVER: rec_hmsg(HMSG_REC_UNSAVED_OVER); return 0;
    default: return -1;
  }
}

// 0xBA00202C: the capture from preview into the preview's picture object, with a picture context of
// the recorder's pool waiting for its pictures; p {type, count}.
int32_t capture_cmd(rec_av_ctx_t* c, const uint32_t* p) {
  if (!p || c->state == REC_STATE_IDLE) return 0;
  if (c->cap_obj <= 0) {
    printk("rec photo: no picture IAV object to capture into");
    return -1;
  }
  rec_av_clear_flags(c->index, REC_IFLG_RAW_DONE | REC_IFLG_YUV_DONE | REC_IFLG_JPEG_BUSY);
  uint16_t tw = 0, th = 0;
  rec_still_t s = rec_capture_still(c, &tw, &th);
  rec_still_request_quality(c);
  // The picture mux lock: the picture context gives it back when its pictures are written.
  if (recorder_take_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) {
    printk("rec photo: the picture mux lock is held");
    return -1;
  }
  rec_capture_bind(c, c->cap_obj, c->buf.c_bits, uint32_t{s.width} * s.height / 1024 + 1024);
  c->still->type = static_cast<uint8_t>(p[0]);
  uint32_t count = p[1] ? p[1] : (s.count ? s.count : 1);
  // A session's end left behind by the capture before (its context had ended) is no picture.
  while (iavobj_check_avail_desc(c->cap_obj) > 0) {
    int64_t a = iavobj_peek_next_frame(c->cap_obj, 1);
    auto* d = a > 0 ? static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(a))) : nullptr;
    if (!d || bits_info_size(d) != BITS_INFO_EOS_SIZE) break;
    iavobj_remove_next_frame(c->cap_obj);
  }
  bool piv_one = c->piv_mode && count == 1;
  if (!piv_one) {
    mmgr_image_req_t r = rec_photo_request(c, c->cap_obj, s, tw, th, count, REC_KIND_PICTURE);
    if (mmgr_init_pure_photo(&r) != 0) {
      recorder_set_flags(REC_LOCK_MUX_PRI);
      return -1;
    }
    rec_mmgr_post(MMGR_PHOTO_START, 0, 0);
  }
  int res = rec_capture_issue(c, s, tw, th, count);
  c->first_pic = 1;
  return res;
}

// ---- the implementation record ----

int photo_init() {
  if (g_initialised) return 0;
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("mw_photo_init: can't create mutex");
    return -1;
  }
  g_mutex = mtx;
  auto* c = static_cast<rec_av_ctx_t*>(rec_take_cleared(sizeof(rec_av_ctx_t)));
  if (!c || rec_av_records_init(*c, 2, 0, 2, 0) != 0) {
    printk("mw_photo_init: allocate context fail");
    return -1;
  }
  c->index = REC_PHOTO_INSTANCE;
  c->cap_obj = -1;
  c->mode_flags = CAPTURE_MODE_DEFAULT;
  for (uint32_t k : {REC_KIND_PICTURE, REC_KIND_STILL}) memcpy(c->kinds[k].name, u"JPG", 8);
  rec_photo_inst = c;
  g_initialised = true;
  return 0;
}

int photo_create(int rec_id) {
  rec_av_ctx_t* c = rec_photo_inst;
  if (!c || c->used) return -1;
  c->used = 1;
  c->rec_id = static_cast<uint8_t>(rec_id);
  return REC_PHOTO_INSTANCE;
}

int photo_release(int inst) {
  if (rec_av_ctx_t* c = inst_of(inst)) c->used = 0;
  return 0;
}

int photo_set(int, uint32_t, uintptr_t) { return -1; }
int photo_get(int, uint32_t, uintptr_t) { return -1; }

// The commands the photo recorder takes with the movie recorder's meaning on its own records; every
// other command answers 0 without effect. Those that set the preview and the video output act only
// while the photo recorder runs: the application sends them to every recorder, and an idle one has
// no preview of its own to change.
constexpr uint32_t TAKEN[] = {0xBA002002, 0xBA002003, 0xBA002006, 0xBA002010, 0xBA002011, 0xBA002012, 0xBA002013,
                              0xBA00201C, 0xBA00201D, 0xBA002027, 0xBA00202D, 0xBA002033, 0xBA00203F, 0xBA002042,
                              0xBA002043, 0xBA002045, 0xBA002046, 0xBA00204B, 0xBA00204F, 0xBA002053, 0xBA002054,
                              0xBA002055, 0xBA002056, 0xBA002057, 0xBA002058, 0xBA002059, 0xBA00205D, 0xBA00205E,
                              0xBA002070, 0xBA002071, 0xBA002072, 0xBA002075, 0xBA002076, 0xBA002084, 0xBA002085,
                              0xBA00208C, 0xBA00208D};
constexpr uint32_t WHILE_RUNNING[] = {0xBA00200B, 0xBA002014, 0xBA00202F, 0xBA00205B, 0xBA002077};

bool listed(const uint32_t* b, const uint32_t* e, uint32_t cmd) {
  for (; b != e; ++b)
    if (*b == cmd) return true;
  return false;
}

int32_t photo_func(uint32_t cmd, int inst, uintptr_t arg) {
  rec_av_ctx_t* c = inst_of(inst);
  if (!c) return -1;
  auto* w = reinterpret_cast<const uintptr_t*>(arg);
  switch (cmd) {
    case MW_REC_SET_FILE_FORMAT:
    case MW_REC_SET_STREAM:
      // Kind 2 is the pictures' output, kind 4 the second picture format's.
      if (!w || (w[0] != REC_KIND_PICTURE && w[0] != REC_KIND_STILL)) return 0;
      return rec_av_func(cmd, inst, arg);
    case MW_REC_SET_ENCODER_CONFIG: {
      auto* cfg = reinterpret_cast<const rec_enc_cfg*>(arg);
      if (cfg && cfg->action == 1 && cfg->stream == 0 && c->state == REC_STATE_IDLE) {
        recorder_wait_flags(REC_LOCK_PREVIEW, LOCK_MS);
        g_size = *cfg;
        g_size_pending = true;
        recorder_set_flags(REC_LOCK_PREVIEW);
        return 0;
      }
      return rec_av_func(cmd, inst, arg);
    }
    case 0xBA00202C: return capture_cmd(c, reinterpret_cast<const uint32_t*>(arg));
    case 0xBA002035:
    case 0xBA002036:
      recorder_wait_flags(REC_LOCK_JPEG_Q, LOCK_MS);
      c->pic_q->head[cmd == 0xBA002035 ? 2 : 1] = static_cast<uint8_t>(arg);
      recorder_set_flags(REC_LOCK_JPEG_Q);
      return 0;
    case 0xBA002060:
      return c->cap_obj > 0 ? static_cast<int32_t>(c->buf.c_bits) : static_cast<int32_t>(mw_iav_mem_max_free());
    default: break;
  }
  if (listed(std::begin(WHILE_RUNNING), std::end(WHILE_RUNNING), cmd))
    return c->state == REC_STATE_IDLE ? 0 : rec_av_func(cmd, inst, arg);
  if (listed(std::begin(TAKEN), std::end(TAKEN), cmd)) return rec_av_func(cmd, inst, arg);
  return 0;
}

int photo_mux(uint32_t code, uint32_t param, int slot) { return recmux_photo_func(code, param, slot); }

}   // namespace

const mw_recorder_ops_t mw_photo_recorder_rec = {photo_init,      photo_create, photo_release,    photo_set,
                                                 photo_get,       photo_mux,    photo_stm_handle, rec_av_wait,
                                                 rec_av_setflags, photo_func};

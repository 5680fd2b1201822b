// The movie recorder's still capture: the capture request from preview, the image pipeline's
// capture command that codes the picture into an object of its own with a photo context waiting on
// it, the DSP's three stages (raw, YUV, JPEG) that lead the recorder through states 15 to 18, and the
// return to video preview.
#include <cstring>

#include "io.h"
#include "rec_av.h"
#include "rec_blend.h"
#include "rec_geometry.h"
#include "rec_mmgr.h"
#include "rec_still.h"
#include "rec_support.h"
#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/iso/isomux.h"
#include "src/mw/mw_util.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RES_TAKE = 0xB8000005, RES_GIVE = 0xB8000006, RES_STILL = 0xB8008008;
constexpr uintptr_t RES_WAIT_MS = 1000;
constexpr uint32_t MONITOR_RESUME = 0xB1000006, MONITOR_PAUSE = 0xB1000007;
constexpr uint32_t SENSOR_MODE = 0xB6000850, SENSOR_VIN_INFO = 0xB6000812;
constexpr uint32_t SENSOR_VIDEO = 1, SENSOR_CAPTURE = 4;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t HMSG_CAPTURE_START = 0x40030004, HMSG_CAPTURE_COMPLETE = 0x40030005;
constexpr uint32_t HMSG_QUICKVIEW_START = 0x40030006, HMSG_QUICKVIEW_COMPLETE = 0x40030007;
constexpr uint32_t MMGR_PHOTO_START = 0x40030021, MMGR_PIV_START = 0x40030022, MMGR_PIV_STOP = 0x40030023;
constexpr uint32_t SENSOR_PIV = 0xB6000902;
constexpr uint32_t DISPLAY_SET_IMAGE = 0xB7000021;
constexpr uint8_t PREVIEW_CHANNEL = 0;
// The still type of a raw picture processed from memory.
constexpr uint8_t RAW_STILL_TYPE = 5;
// The instance bits of events 0xBA000047 and 0xBA000049: a capture during video without room (the
// second with the capture flag set).
constexpr uint32_t REC_IFLG_CAPTURE_FULL = 0x100, REC_IFLG_CAPTURE_FLAGGED_FULL = 0x1000;
// Pictures for the mux manager's picture contexts; the count that flushes a context.
constexpr uint32_t MMGR_PICTURES = 0x50000001, MMGR_FLUSH = 0xffff;
constexpr int32_t LOCK_MS = 10000;
// The capture object: the picture-encode rings take what the IAV pool has free, within these.
constexpr uint32_t CAPTURE_BITS_MAX = 0x1ffe000, CAPTURE_BITS_STEP = 8192, CAPTURE_DESC = 2048;
constexpr uint32_t PIC_FRAMES_PER_POST = 2;
constexpr uint8_t SKIP_DONE = 255;

void monitor(rec_av_ctx_t* c, int n, uint32_t cmd) {
  uint32_t id = c->monitors[n - 1];
  if (id != 255) mw_monitor_func(cmd, id, 0);
}

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

void video_mode(rec_av_ctx_t* c) {
  rec_av_clear_flags(c->index, REC_IFLG_VIDEO);
  if (rec_core.input_kind == 1) {
    printk(" source is not sensor ");
    rec_av_setflags(c->index, REC_IFLG_VIDEO);
  } else if (mw_sensorimg_func(SENSOR_MODE, SENSOR_VIDEO, 0) < 0) {
    return;
  }
  rec_av_take(c, REC_IFLG_VIDEO);
}

// A stage's skip rule: with one picture per capture, a stage passes once and ignores the rest.
bool skipped(const rec_av_ctx_t* c, uint8_t* counter) {
  if (c->still->count != 1) return false;
  if (*counter != 0) {
    if (*counter != SKIP_DONE) (*counter)--;
    return true;
  }
  *counter = SKIP_DONE;
  return false;
}

// The still's size: the capture set-up's, else the sensor picture's.
void still_size(rec_av_ctx_t* c) {
  rec_still_t& s = *c->still;
  if (s.width && s.height) return;
  // The video input's information record (32 bytes): the mode's output width and height at 8 and 10.
  uint8_t vin[32] = {};
  uint16_t w = 0, h = 0;
  if (mw_sensorimg_func(SENSOR_VIN_INFO, reinterpret_cast<uintptr_t>(vin), 0) == 0) {
    memcpy(&w, vin + 8, 2);
    memcpy(&h, vin + 10, 2);
  }
  if (w && h) {
    s.width = w;
    s.height = h;
  } else {
    s.width = c->venc[0].width;
    s.height = c->venc[0].height;
  }
}

const mw_stream_ops_t* still_stream(const rec_av_ctx_t* c, uint32_t kind) {
  const mw_stream_ops_t* out = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, c->kinds[kind].stream_value, reinterpret_cast<uintptr_t>(&out));
  return out;
}

void delete_capture_object(rec_av_ctx_t* c) {
  if (c->cap_obj <= 0) return;
  iavobj_clear_frame_thres_sync(c->cap_obj);
  iavobj_clear_mem_runout_sync(c->cap_obj);
  iavobj_delete(c->cap_obj);
  c->cap_obj = -1;
  c->cap_obj_spare = 0;
}

// A capture object over what the IAV pool has free (in 8 KB steps, within the maximum), made the
// instance's capture object, with the picture-encode set-up pointing at it and its notifications
// bound: its memory run-out leaves room for a picture of estimate_kb. -1 when none can be made.
int new_capture_object(rec_av_ctx_t* c, uint32_t estimate_kb) {
  delete_capture_object(c);
  uint32_t bits = mw_iav_mem_max_free();
  bits = bits > CAPTURE_DESC + CAPTURE_BITS_STEP ? bits - CAPTURE_DESC - CAPTURE_BITS_STEP : 0;
  bits = bits / CAPTURE_BITS_STEP * CAPTURE_BITS_STEP;
  if (bits > CAPTURE_BITS_MAX) bits = CAPTURE_BITS_MAX;
  int obj = bits ? iavobj_create(bits, CAPTURE_DESC) : -1;
  if (obj <= 0) {
    printk("rec capture: no capture IAV object");
    return -1;
  }
  c->cap_obj = obj;
  rec_capture_bind(c, obj, bits, estimate_kb);
  return obj;
}

// The picture request of a photo into the still's file kind.
mmgr_image_req_t photo_request(const rec_av_ctx_t* c, int obj, const rec_still_t& s, uint16_t tw, uint16_t th,
                               uint32_t pictures) {
  return rec_photo_request(c, obj, s, tw, th, pictures, REC_KIND_STILL);
}

}   // namespace

mmgr_image_req_t rec_photo_request(const rec_av_ctx_t* c, int obj, const rec_still_t& s, uint16_t tw, uint16_t th,
                                   uint32_t pictures, uint32_t kind) {
  mmgr_image_req_t r{};
  r.bits_obj = obj;
  r.width = s.width;
  r.height = s.height;
  r.thumb_width = tw;
  r.thumb_height = th;
  r.instance = c->index;
  r.movie_thumb = 0;
  r.format_id = static_cast<uint16_t>(c->kinds[kind].format_id);
  r.stream = static_cast<uint8_t>(c->kinds[kind].stream_value);
  r.kind = c->capture_flag;
  r.append = static_cast<uint8_t>(rec_core.still_options);
  r.pictures = static_cast<uint8_t>(pictures);
  memcpy(r.ext, c->kinds[kind].name, sizeof r.ext);
  return r;
}

rec_still_t rec_capture_still(const rec_av_ctx_t* c, uint16_t* tw, uint16_t* th) {
  recorder_wait_flags(REC_LOCK_STILL, 1000);
  rec_still_t s = *c->still;
  recorder_set_flags(REC_LOCK_STILL);
  if (!s.width || !s.height) s.width = c->venc[0].width, s.height = c->venc[0].height;
  *tw = s.thumb_w > s.width ? s.width : s.thumb_w;
  *th = s.thumb_h > s.height ? s.height : s.thumb_h;
  return s;
}

int rec_jpeg_encode_into(const rec_av_ctx_t* c, int obj) {
  jpeg_encode_setup_req js{};
  memcpy(js.qmatrix, c->pic_q->q, sizeof js.qmatrix);
  js.obj_id = obj;
  return set_jpeg_encode_setup(&js, 0);
}

void rec_capture_bind(rec_av_ctx_t* c, int obj, uint32_t bits, uint32_t estimate_kb) {
  if (rec_jpeg_encode_into(c, obj) != 0) printk("rec capture: the JPEG encode set-up was refused");
  uint32_t thres = bits > estimate_kb * 1024 ? bits - estimate_kb * 1024 : 0;
  iavobj_set_mem_runout_sync(rec_stm_queue_id, obj, IAV_MEM_BITS, thres);
  iavobj_set_frame_thres_sync(rec_mmgr_queue_id, obj, PIC_FRAMES_PER_POST);
}

void rec_still_request_quality(rec_av_ctx_t* c) {
  if (!c->sreq_enable || !c->sreq_fn) return;
  // The still-request function picks the picture's quality; the table is built for it.
  using request_fn = int (*)(uint32_t, uint8_t*, uint8_t*, uint8_t**);
  uint8_t q = c->pic_q->quality, n = 0, *table = nullptr;
  if (reinterpret_cast<request_fn>(c->sreq_fn)(c->sreq_id, &q, &n, &table) == 0 && q) rec_jpeg_set_quality(q, c->pic_q);
}

int rec_capture_issue(rec_av_ctx_t* c, const rec_still_t& s, uint16_t tw, uint16_t th, uint32_t count) {
  still_capture_req q{};
  q.number_frames_to_capture = count;
  q.main_w = q.encode_w = s.width;
  q.main_h = q.encode_h = s.height;
  q.thumbnail_w = tw;
  q.thumbnail_h = th;
  q.thumbnail_active_h = th;
  q.zoom_factor_x = s.zoom_x;
  q.zoom_factor_y = s.zoom_y;
  q.flush = 1;
  int res = start_still_capture(&q, 0);
  if (res == 0 && rec_core.still_left) rec_core.still_left--;
  if (res != 0) printk("rec capture: the DSP refused the still capture");
  c->capture_count++;
  return res;
}

namespace {

// A 160-wide thumbnail's picture height by the picture's aspect class.
uint16_t aspect_thumb_h(uint32_t w, uint32_t h) {
  uint32_t ratio = w ? h * 100 / w : 75;
  return ratio >= 71 ? 120 : ratio >= 61 ? 106 : 90;
}

// Whole milliseconds until the DSP's encoder is idle, polled every 2 ms; false when it never is.
bool encoder_idle_within(uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 2) {
    if (dsp_get_enc_state() == 0) return true;
    dly_tsk(2);
  }
  return dsp_get_enc_state() == 0;
}

}   // namespace

// Pictures that share a file (the still options): after the capture's picture (its thumbnail
// frame at the still's thumbnail size, the muxer's screen-nail) the file's own 160 x 120 thumbnail
// is coded from the capture's thumbnail picture in memory into a context that reopens that file.
// The picture mux lock is taken here and given back by the context's end, as for a capture. The
// movie recorder codes it into a capture object of its own; the photo recorder into its preview's
// picture object, which its capture's context has read to the end by then.
void rec_capture_shared_picture(rec_av_ctx_t* c) {
  uint32_t pic[3] = {};
  memcpy(pic, rec_core.rawpic_par, sizeof pic);
  uint16_t tw = 0, th = 0;
  rec_still_t s = rec_capture_still(c, &tw, &th);
  if (!pic[0] || pic[0] == DSP_NO_ADDR || !pic[1] || pic[1] == DSP_NO_ADDR || !pic[2] || !tw || !th) {
    printk("rec capture: no thumbnail picture for the shared file");
    return;
  }
  if (recorder_take_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) {
    printk("rec capture: the picture mux lock is held");
    return;
  }
  bool photo = c->index == REC_PHOTO_INSTANCE;
  if (photo ? c->cap_obj <= 0 : new_capture_object(c, rec_core.required_space) <= 0) {
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return;
  }
  // The picture encoder starts again at the object's beginning, where the context reads.
  if (photo) rec_capture_bind(c, c->cap_obj, c->buf.c_bits, rec_core.required_space);
  // Into the file the capture from preview wrote: both recorders' photos are of the photo kind.
  mmgr_image_req_t r = rec_photo_request(c, c->cap_obj, s, tw, th, 1, REC_KIND_PICTURE);
  // The movie recorder's object follows no capture's end: it goes with this picture's context.
  r.spare_obj = photo ? 0 : 1;
  c->cap_obj_spare = r.spare_obj;
  if (mmgr_init_photo(&r) != 0) {
    if (!photo) delete_capture_object(c);
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return;
  }
  rec_mmgr_post(MMGR_PHOTO_START, 0, 0);
  uint16_t thumb_h = aspect_thumb_h(tw, th);
  still_process_from_memory_req q{};
  q.input_address = pic[0];
  q.input_chroma_address = pic[1];
  q.input_pitch = q.input_chroma_pitch = static_cast<uint16_t>(pic[2]);
  q.input_w = q.main_w = q.encode_w = tw;
  q.input_h = q.main_h = q.encode_h = th;
  q.thumbnail_w = 160;
  q.thumbnail_h = 120;
  q.thumbnail_active_h = thumb_h;
  q.zoom_factor_x = q.zoom_factor_y = 0x10000;
  // The capture's session ends (its end-of-stream, the encoder idle) before the next begins.
  if (!encoder_idle_within(1000) || start_still_process_from_memory(&q) != 0) {
    printk("rec capture: the DSP refused the thumbnail encode");
    rec_mmgr_post(MMGR_PICTURES, MMGR_FLUSH, 0);
  }
}

void rec_capture_object_drop(rec_av_ctx_t* c) {
  if (c->cap_obj <= 0) return;
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  delete_capture_object(c);
}

void rec_capture_spare_done(rec_av_ctx_t* c, int32_t obj) {
  auto still_spare = [&] { return c->cap_obj > 0 && c->cap_obj == obj && c->cap_obj_spare; };
  if (!still_spare()) return;
  // The DSP writes its session's end into the object after the picture the context read.
  if (!encoder_idle_within(1000)) printk("rec capture: the encoder is still busy, its object goes all the same");
  // A capture that began meanwhile has an object of its own (even under the same number).
  if (still_spare()) delete_capture_object(c);
}

int rec_check_capture_space(rec_av_ctx_t* c, uint32_t kind) {
  recorder_wait_flags(REC_LOCK_STILL, 1000);
  still_size(c);
  int enough = 1;
  const mw_stream_ops_t* out = still_stream(c, kind);
  if (out && out->func && out->func(MW_STREAM_SPECIAL + 0x08, 0) == 1) {
    uint32_t free_kb = rec_free_space_kb();
    uint32_t block[4] = {c->still->width, c->still->height, rec_core.burst_count ? 1u : c->still->count, free_kb};
    int32_t need = mw_format_func(MW_FMT_QUERY, c->kinds[kind].format_id, reinterpret_cast<uintptr_t>(block));
    uint32_t required = need < 0 ? 0 : static_cast<uint32_t>(need);
    rec_core.required_space = required;
    // Without a card there is no room at all.
    enough = free_kb > 0 && required < free_kb;
    if (!enough)
      printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", static_cast<int>(free_kb),
             static_cast<int>(required));
  }
  rec_core.capture_space = static_cast<uint8_t>(enough);
  recorder_set_flags(REC_LOCK_STILL);
  return enough;
}

namespace {

constexpr uint32_t CAPTURE_MJPEG = 0x10000;   // the capture mode word of a motion-JPEG capture
constexpr uint32_t MMGR_MJPEG_START = 0x40030041, MMGR_MJPEG_PICTURES = 0x50000005;
constexpr uint32_t SENSOR_ENCODE = 5;
constexpr uint32_t MJPEG_STORAGE_KEPT = 256 * 1024;

bool mjpeg_mode(const rec_av_ctx_t* c) { return c->mode_flags == CAPTURE_MJPEG; }

// A motion-JPEG capture from preview: the still's count of pictures coded one a frame, each into a
// file of its own by the still-MJPEG context, whose end (0xba00008b) ends the capture in state 4.
int mjpeg_capture(rec_av_ctx_t* c) {
  rec_av_clear_flags(c->index, REC_IFLG_MJPEG_FIRST);
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  recorder_pass_flags(REC_LOCK_PCCAM, LOCK_MS);
  recorder_pass_flags(REC_LOCK_RAW_JPEG, LOCK_MS);
  const rec_still_t& s = *c->still;
  uint32_t n = s.count ? s.count : 1;
  uint32_t free = mw_iav_mem_max_free();
  const mw_stream_ops_t* out = still_stream(c, REC_KIND_STILL);
  if (out && out->func && out->func(MW_STREAM_SPECIAL + 0x08, 0) == 1)
    free = free > MJPEG_STORAGE_KEPT ? free - MJPEG_STORAGE_KEPT : 0;
  uint64_t bits = uint64_t{s.width} * s.height * (n + 1) / CAPTURE_BITS_STEP * CAPTURE_BITS_STEP;
  if (bits > CAPTURE_BITS_MAX) bits = CAPTURE_BITS_MAX;
  uint32_t desc = ((n + 1) * 16 + CAPTURE_BITS_STEP - 1) / CAPTURE_BITS_STEP * CAPTURE_BITS_STEP;
  if (free < bits + desc) {
    printk("IAV space is not enough, photo maybe invalid");
    bits = free > desc ? (free - desc) / CAPTURE_BITS_STEP * CAPTURE_BITS_STEP : 0;
  }
  int obj = bits ? iavobj_create(static_cast<uint32_t>(bits), desc) : -1;
  if (obj <= 0) {
    printk("rec mjpeg: no picture object");
    return -1;
  }
  mmgr_image_req_t req = photo_request(c, obj, s, 160, 120, n);
  req.kind = MMGR_PIC_FILE;
  if (mmgr_init_still_mjpeg(&req) != 0) {
    iavobj_delete(obj);
    return -1;
  }
  rec_mmgr_post(MMGR_MJPEG_START, 0, 0);
  rec_av_clear_flags(c->index, REC_IFLG_ENCODE);
  if (rec_core.input_kind != 1 && mw_sensorimg_func(SENSOR_MODE, SENSOR_ENCODE, 0) >= 0)
    rec_av_take(c, REC_IFLG_ENCODE);
  // The capture: the picture object bound (a post a picture), n pictures from the next frame.
  uint64_t kept = uint64_t{rec_core.required_space} * 1024;
  if (rec_jpeg_encode_into(c, obj) != 0) printk("rec mjpeg: the JPEG encode set-up was refused");
  recorder_wait_flags(REC_LOCK_PIC_OBJ, LOCK_MS);
  iavobj_set_frame_thres_sync(rec_mmgr_queue_id, obj, 1);
  iavobj_set_mem_runout_sync(rec_stm_queue_id, obj, IAV_MEM_BITS, bits > kept ? static_cast<uint32_t>(bits - kept) : 0);
  mjpeg_capture_req q{1, n, 1, 1};
  int r = start_mjpeg_capture(&q);
  recorder_set_flags(REC_LOCK_PIC_OBJ);
  if (r != 0) {
    // Without a capture no picture would end the context: it is flushed, which ends it.
    printk("rec mjpeg: the DSP refused the capture");
    rec_mmgr_post(MMGR_MJPEG_PICTURES, MMGR_FLUSH, 0);
    return -1;
  }
  if (rec_core.input_kind != 1) mw_sensorimg_func(SENSOR_PIV, 0, 0);
  if (rec_av_wait(c->index, REC_IFLG_MJPEG_FIRST) != 0) printk("rec mjpeg: no picture came");
  return 0;
}

}   // namespace

int rec_av_mjpeg_capture_end(rec_av_ctx_t* c, uint32_t flags) {
  if (c->state != REC_STATE_STILL_CAPTURE || !mjpeg_mode(c)) return -1;
  video_mode(c);
  rec_preview_apply(c);
  c->state = REC_STATE_PREVIEW;
  if (!(flags & REC_TRANSIT_QUIET)) rec_hmsg(REC_STATE_PREVIEW);
  if (mw_resource_func(RES_GIVE, RES_STILL, 0) < 0) printk("REC_state: Can't release still capture");
  monitor(c, 2, MONITOR_RESUME);
  if (c->opt_2021 == 0) monitor(c, 1, MONITOR_RESUME);
  return 0;
}

int rec_av_still_capture(rec_av_ctx_t* c) {
  if (mw_resource_func(RES_TAKE, RES_STILL, RES_WAIT_MS) < 0)
    printk("REC_state: Can't get resource to do still capture");
  if (!rec_check_capture_space(c, mjpeg_mode(c) ? REC_KIND_STILL : REC_KIND_PICTURE)) {
    if (mw_resource_func(RES_GIVE, RES_STILL, 0) < 0) printk("REC_state: Can't release still capture");
    rec_hmsg(HMSG_REC_STORAGE_FULL);
    rec_hmsg(HMSG_REC_PICTURE_DONE);
    return -1;
  }
  monitor(c, 2, MONITOR_PAUSE);
  monitor(c, 1, MONITOR_PAUSE);
  c->skip_raw = c->skip_yuv = c->skip_jpeg = 0;
  c->raw_left = 1;
  c->capture_count = 0;
  c->capture_mark = 1;
  if (c->gblend_on) rec_blend_apply_still(c);
  // A burst: the still option with a burst count of more than one picture; each picture ends in
  // state 3, where the next is asked for, and counts on from the first (each picture's place in the
  // burst names its exposure).
  if (c->state != REC_STATE_FLOCK || c->still_locked) {
    c->still_locked = 0;
    rec_core.still_left = (c->mode_flags & 0x8) ? rec_core.burst_count : 0;
    c->burst = (c->mode_flags & 0x8) && rec_core.burst_count > 1 ? 1 : 0;
  }
  if (mjpeg_mode(c)) {
    if (mjpeg_capture(c) == 0) return 0;
    if (mw_resource_func(RES_GIVE, RES_STILL, 0) < 0) printk("REC_state: Can't release still capture");
    monitor(c, 2, MONITOR_RESUME);
    if (c->opt_2021 == 0) monitor(c, 1, MONITOR_RESUME);
    return -1;
  }
  rec_av_clear_flags(c->index, REC_IFLG_CAPTURE | REC_IFLG_RAW_DONE | REC_IFLG_YUV_DONE | REC_IFLG_JPEG_BUSY);
  if (rec_core.input_kind == 1) {
    rec_av_setflags(c->index, REC_IFLG_CAPTURE);
  } else {
    uint32_t option = c->mode_flags | ((c->mode_flags & 0x8) ? 0x8u : 0u);
    if (mw_sensorimg_func(SENSOR_MODE, SENSOR_CAPTURE, option) < 0) rec_av_setflags(c->index, REC_IFLG_CAPTURE);
  }
  rec_av_take(c, REC_IFLG_CAPTURE);
  return 0;
}

int rec_av_preview_capture(rec_av_ctx_t* c, uint32_t flags, bool from_still) {
  if (flags & REC_TRANSIT_WAIT) {
    if (!from_still && rec_core.input_kind >= 2) {
      rec_av_clear_flags(c->index, REC_IFLG_STILL);
      if (mw_sensorimg_func(SENSOR_MODE, 2, (c->mode_flags & 0x8) ? 8 : 0) >= 0) rec_av_take(c, REC_IFLG_STILL);
    }
    rec_av_take(c, REC_IFLG_PERMIT);
    rec_hmsg(REC_STATE_FLOCK);
  } else if (!(flags & REC_TRANSIT_DIRECT)) {
    return -1;
  }
  if (rec_av_still_capture(c) == 0) return 0;
  video_mode(c);
  c->state = REC_STATE_PREVIEW;
  return -1;
}

int rec_av_capture_end(rec_av_ctx_t* c, uint32_t flags, bool report) {
  // With the still options the capture's picture shares its file with the next one, coded from the
  // capture's thumbnail picture, which is read now, before the image pipeline goes back to video.
  bool shared = rec_core.still_options != 0 && c->capture_flag != MMGR_PIC_RAW;
  if (shared) rec_get_thumb_pic_info();
  if (c->capture_time) {
    uint32_t elapsed = now_ms() - c->capture_time;
    if (c->option_word > elapsed) dly_tsk(static_cast<RELTIM>(c->option_word - elapsed));
  }
  if (c->capture_flag == MMGR_PIC_RAW) {
    // The raw picture stays the caller's until it ends it; a caller that never does is waited for
    // 10 s.
    rec_core.capture_space = 0;
    if (recorder_take_flags(REC_CORE_RAW_ENDED, LOCK_MS) != 0) printk("raw picture: its end never came");
    rec_core.capture_space = 1;
  }
  rec_hmsg(HMSG_QUICKVIEW_COMPLETE);
  video_mode(c);
  rec_preview_apply(c);
  QMP_system_cmd(SYS_WAIT_FRAMES, 2, 100);
  // The photo context reads the capture object until its picture is written: the object goes when
  // the context has given the picture mux lock back. A context that never ends (no picture came) has
  // its object taken away after the wait all the same.
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  delete_capture_object(c);
  c->state = REC_STATE_PREVIEW;
  if (report && !shared && !(flags & REC_TRANSIT_QUIET)) rec_hmsg(REC_STATE_PREVIEW);
  if (mw_resource_func(RES_GIVE, RES_STILL, 0) < 0) printk("REC_state: Can't release still capture");
  monitor(c, 2, MONITOR_RESUME);
  if (c->opt_2021 == 0) monitor(c, 1, MONITOR_RESUME);
  if (shared) {
    rec_capture_shared_picture(c);
    if (report && !(flags & REC_TRANSIT_QUIET)) rec_hmsg(REC_STATE_PREVIEW);
  }
  // The still's areas were for this capture: the next picture or recording starts without them.
  if (c->gblend_on) rec_blend_clear(c);
  c->capture_mark = 0;
  c->capture_time = 0;
  return 0;
}

int rec_av_capture_event(rec_av_ctx_t* c, uint32_t code, uint32_t flags) {
  // The photo recorder runs the same stages on its own instance, with its own transitions and
  // return to preview; its quick view ends with the capture.
  bool photo = c->index == REC_PHOTO_INSTANCE;
  auto transit = photo ? rec_photo_stm_transit : rec_av_stm_transit;
  switch (code) {
    case REC_DSP_RAW_READY:
      if (skipped(c, &c->skip_raw)) return 0;
      rec_hmsg(HMSG_CAPTURE_START);
      rec_hmsg(HMSG_CAPTURE_COMPLETE);
      if (c->state == REC_STATE_STILL_CAPTURE && c->raw_left && --c->raw_left == 0) {
        rec_av_setflags(c->index, REC_IFLG_RAW_DONE);
        c->state = REC_STATE_RAW_READY;
        transit(c, REC_STATE_YUV_READY, flags);
      }
      return 0;
    case REC_DSP_YUV_READY:
      if (skipped(c, &c->skip_yuv)) return 0;
      rec_hmsg(HMSG_QUICKVIEW_START);
      c->capture_time = now_ms();
      if (c->state == REC_STATE_YUV_READY) {
        if (!photo) rec_hmsg(HMSG_QUICKVIEW_COMPLETE);
        rec_av_setflags(c->index, REC_IFLG_YUV_DONE);
        transit(c, REC_STATE_JPEG_ENCODE, flags);
      }
      return 0;
    case REC_DSP_JPEG_DONE:
      if (skipped(c, &c->skip_jpeg)) return 0;
      if (c->state != REC_STATE_JPEG_ENCODE) return 0;
      if (c->burst) {
        c->state = REC_STATE_FILE_FLUSH;
        rec_hmsg(REC_STATE_FILE_FLUSH);
        c->state = REC_STATE_FLOCK;
        if (mw_resource_func(RES_GIVE, RES_STILL, 0) < 0) printk("REC_state: Can't release still capture");
        rec_hmsg(REC_STATE_FLOCK);
      } else if (rec_core.still_left == 0) {
        c->state = REC_STATE_FILE_FLUSH;
        rec_hmsg(REC_STATE_FILE_FLUSH);
        rec_av_take(c, REC_IFLG_LOCK);
        if (photo)
          rec_photo_capture_end(c, 0);
        else
          rec_av_capture_end(c, 0, true);
        set_flg(c->flag, REC_IFLG_LOCK);
      } else {
        c->state = REC_STATE_STILL_CAPTURE;
      }
      c->capture_mark = 0;
      return 0;
    default: return -1;
  }
}

int32_t rec_av_capture_cmd(rec_av_ctx_t* c, const uint32_t* p) {
  if (!p || c->state == REC_STATE_IDLE) return 0;
  rec_av_clear_flags(c->index, REC_IFLG_RAW_DONE | REC_IFLG_YUV_DONE | REC_IFLG_JPEG_BUSY);
  // The picture mux lock: the photo context gives it back when its pictures are written.
  if (recorder_take_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) {
    printk("rec capture: the picture mux lock is held");
    return -1;
  }
  // The size was settled by the capture's space check (this runs in the image pipeline's task, which
  // cannot ask itself for the sensor's picture size).
  uint16_t tw = 0, th = 0;
  rec_still_t s = rec_capture_still(c, &tw, &th);
  rec_still_request_quality(c);
  int obj = new_capture_object(c, uint32_t{s.width} * s.height / 1024 + 1024);
  if (obj <= 0) {
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return -1;
  }
  uint32_t count = p[1] ? p[1] : (s.count ? s.count : 1);
  // A capture from preview starts a photo of its own: no earlier file is reopened.
  c->photo_file_open = 0;
  mmgr_image_req_t r = rec_photo_request(c, obj, s, tw, th, count, REC_KIND_PICTURE);
  if (mmgr_init_photo(&r) != 0) {
    delete_capture_object(c);
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return -1;
  }
  rec_mmgr_post(MMGR_PHOTO_START, 0, 0);
  c->still->type = static_cast<uint8_t>(p[0]);
  return rec_capture_issue(c, s, tw, th, count);
}

namespace {

// The raw picture a capture during video codes: the raw-capture parameters' record.
struct raw_source_t {
  uint8_t format, pattern, resolution;
  uint32_t addr, addr2;
  uint16_t pitch, pitch2, height, width;
};
raw_source_t raw_source_of(const uint8_t* p) {
  using storage_util::get_le16, storage_util::get_le32;
  return raw_source_t{p[0],
                      p[1],
                      p[2],
                      get_le32(p + 4),
                      get_le32(p + 8),
                      get_le16(p + 12),
                      get_le16(p + 14),
                      get_le16(p + 16),
                      get_le16(p + 18)};
}

// The picture's aspect class by its shape, as its thumbnail's height has it.
uint8_t picture_aspect_of(uint32_t w, uint32_t h) {
  const uint16_t thumb_h = aspect_thumb_h(w, h);
  return thumb_h == 120 ? REC_ASPECT_4_3 : thumb_h == 106 ? REC_ASPECT_3_2 : REC_ASPECT_16_9;
}

// The quick view of a picture processed from memory: the video output's window fitted to the
// picture's shape (the preview's own comes back with the preview at the capture's end). Nothing
// without an output.
void quick_view_window(uint16_t w, uint16_t h) {
  const rec_mem_window_t win{picture_aspect_of(w, h), w, h};
  uint16_t x = 0, y = 0, vw = 0, vh = 0;
  if (rec_rawmem_vout_changed(&win, &x, &y, &vw, &vh) != 0) return;
  d1_image_req_t img{vw, vh, x, y};
  mw_display_func(DISPLAY_SET_IMAGE, PREVIEW_CHANNEL, reinterpret_cast<uintptr_t>(&img));
  printk("rec capture: quick view %ux%u at %u,%u", static_cast<unsigned>(vw), static_cast<unsigned>(vh),
         static_cast<unsigned>(x), static_cast<unsigned>(y));
}

// The still processing from memory of the raw picture (still type 5, raw input) at its own size.
void capture_in_video(rec_av_ctx_t* c, const raw_source_t& r) {
  quick_view_window(r.width, r.height);
  still_process_from_memory_req q{};
  q.output_select = RAW_STILL_TYPE;
  q.input_format = r.format;
  q.bayer_pattern = r.pattern;
  q.resolution = r.resolution;
  q.input_address = r.addr;
  q.input_chroma_address = r.addr2;
  q.input_pitch = r.pitch;
  q.input_chroma_pitch = r.pitch2;
  q.input_w = q.main_w = q.encode_w = r.width;
  q.input_h = q.main_h = q.encode_h = r.height;
  q.thumbnail_w = 160;
  q.thumbnail_h = 120;
  q.thumbnail_active_h = aspect_thumb_h(r.width, r.height);
  q.zoom_factor_x = q.zoom_factor_y = 0x10000;
  c->still->type = RAW_STILL_TYPE;
  if (!encoder_idle_within(1000) || start_still_process_from_memory(&q) != 0) {
    printk("rec capture: the DSP refused the raw picture's processing");
    rec_mmgr_post(MMGR_PICTURES, MMGR_FLUSH, 0);
  }
}

}   // namespace

int32_t rec_av_capture_in_video_cmd(rec_av_ctx_t* c, const uint8_t* p) {
  if (!p || c->state == REC_STATE_IDLE) return 0;
  raw_source_t r = raw_source_of(p);
  uint32_t estimate_kb = uint32_t{r.width} * r.height / 1024;
  uint32_t free_kb = rec_free_space_kb();
  if (!r.width || !r.height || estimate_kb >= free_kb) {
    // The capture's state machine hears there is nothing to come.
    printk("rec capture: no room for a %ux%u picture (%u KB free)", static_cast<unsigned>(r.width),
           static_cast<unsigned>(r.height), static_cast<unsigned>(free_kb));
    rec_core.capture_space = 0;
    rec_av_setflags(c->index, c->capture_flag ? REC_IFLG_CAPTURE_FLAGGED_FULL : REC_IFLG_CAPTURE_FULL);
    rec_stm_post(REC_EV_STREAM_END, 0, c->rec_id);
    return 0;
  }
  rec_core.capture_space = 1;
  // The picture mux lock stays taken until the picture's context ends: the capture's end waits on it
  // before it deletes the object the context reads.
  if (recorder_take_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) {
    printk("rec capture: the picture mux lock is held");
    return -1;
  }
  rec_still_t s{};
  s.width = r.width;
  s.height = r.height;
  if (new_capture_object(c, estimate_kb) <= 0) {
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return -1;
  }
  mmgr_image_req_t q = photo_request(c, c->cap_obj, s, 160, 120, 1);
  if (mmgr_init_photo(&q) != 0) {
    delete_capture_object(c);
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return -1;
  }
  rec_mmgr_post(MMGR_PHOTO_START, 0, 0);
  capture_in_video(c, r);
  return 0;
}

int32_t rec_av_piv_cmd(rec_av_ctx_t* c) {
  if (c->state != REC_STATE_MRECORD) {
    printk("PIV only work in Mrecord");
    return -1;
  }
  if (c->stop_encode) {
    printk("Recorder has stop encode in PIV_cmd");
    return -1;
  }
  if (recorder_ref_flags(REC_CORE_PRI_OPEN) != 0) {
    printk("muxer has not be ready in PIV_cmd");
    return -1;
  }
  if (*c->piv_request != 1 || !c->encoding || c->piv_busy) {
    printk("PIV function not ready or turn off ");
    return -1;
  }
  const rec_file_kind_t& k = c->kinds[REC_KIND_PIV];
  mmgr_image_req_t r{};
  r.bits_obj = c->vfmt[0].obj;
  r.width = c->venc[0].width;
  r.height = c->venc[0].height;
  r.thumb_width = 160;
  r.thumb_height = 120;
  r.instance = c->index;
  r.format_id = static_cast<uint16_t>(k.format_id);
  r.stream = static_cast<uint8_t>(k.stream_value);
  r.append = static_cast<uint8_t>(rec_core.still_options);
  memcpy(r.ext, k.name, sizeof r.ext);
  if (mmgr_init_piv(&r) != 0) return -1;
  rec_mmgr_post(MMGR_PIV_START, 0, 0);
  if (rec_core.input_kind != 1) mw_sensorimg_func(SENSOR_PIV, 0, 0);
  if (dsp_cmd_jpeg_h264_capture(1) != 0) {
    printk("~PIV dsp_cmd return fail");
    rec_mmgr_post(MMGR_PIV_STOP, 0, 0);
    return -1;
  }
  printk("~PIV dsp_cmd ");
  c->piv_busy = 1;
  return 0;
}

// ---- stills in the stream (the PC camera's) ----

int32_t rec_still_in_video(rec_av_ctx_t* c) {
  if (!c->encoding) {
    printk("Must start video recording first!");
    return -1;
  }
  recorder_wait_flags(REC_LOCK_THUMB_Q, LOCK_MS);
  // The picture object the stills go into, kept until the stream ends.
  int obj =
      c->cap_obj > 0 ? c->cap_obj : new_capture_object(c, uint32_t{c->venc[0].width} * c->venc[0].height / 1024 + 1024);
  int r = obj > 0 ? start_mjpeg_h264_capture(1) : -1;
  recorder_set_flags(REC_LOCK_THUMB_Q);
  if (obj > 0 && r != 0) printk("rec still in stream: the DSP refused the MJPEG-with-H.264 capture");
  return r;
}

int32_t rec_still_in_video_start(rec_av_ctx_t* c) {
  if (!c->encoding || c->cap_obj <= 0) {
    printk("rec still in stream: no MJPEG-with-H.264 capture");
    return -1;
  }
  if (c->piv_busy) {
    printk("rec still in stream: the last still is not written yet");
    return -1;
  }
  recorder_wait_flags(REC_LOCK_THUMB_Q, LOCK_MS);
  rec_still_t s{};
  s.width = c->venc[0].width;
  s.height = c->venc[0].height;
  mmgr_image_req_t q = photo_request(c, c->cap_obj, s, 160, 120, 1);
  q.kind = MMGR_PIC_FILE;
  int r = mmgr_init_still_in_stream(&q);
  if (r == 0) {
    rec_mmgr_post(MMGR_PIV_START, 0, 0);
    // The interface's still request is for an idle encoder; a still beside the running stream is asked
    // of the DSP itself, as a picture in the video is.
    still_capture_req sq{};
    sq.number_frames_to_capture = 1;
    sq.main_w = sq.encode_w = s.width;
    sq.main_h = sq.encode_h = s.height;
    sq.thumbnail_w = 160;
    sq.thumbnail_h = sq.thumbnail_active_h = 120;
    r = dsp_cmd_still_capture(&sq);
    if (r != 0) {
      printk("rec still in stream: the DSP refused the still");
      rec_mmgr_post(MMGR_PIV_STOP, 0, 0);
    } else {
      c->piv_busy = 1;
    }
  }
  recorder_set_flags(REC_LOCK_THUMB_Q);
  return r;
}

void rec_still_in_video_end(rec_av_ctx_t* c) {
  for (int i = 0; i < 100 && c->piv_busy; i++) dly_tsk(10);
  if (c->piv_busy) printk("rec still in stream: the still was not written before the stream ended");
  delete_capture_object(c);
}

namespace {

// What the raw picture changes for its capture, put back when it ends.
struct raw_saved_t {
  uint8_t held;
  uint32_t count;
  uint32_t kind2_id;
  uint8_t capture_flag;
  uint32_t mode_flags;
  uint16_t width, height;   // the still's size, while the raw capture size stands in for it
};
raw_saved_t g_raw;

constexpr uint32_t SENSOR_RAW = 0xB6000901;
constexpr int32_t RAW_WAIT_MS = 10000;

}   // namespace

int32_t rec_av_raw_picture(rec_av_ctx_t* c, uint32_t* p) {
  if (!p || c->state == REC_STATE_IDLE) return 0;
  if (c->state != REC_STATE_PREVIEW && c->state != REC_STATE_STILL_PREVIEW) {
    printk("STM is not in preview state");
    return -1;
  }
  g_raw = raw_saved_t{1, c->still->count, c->kinds[2].format_id, c->capture_flag, c->mode_flags, 0, 0};
  recorder_wait_flags(REC_LOCK_STILL, 1000);
  g_raw.width = c->still->width;
  g_raw.height = c->still->height;
  // The capture size of raw pictures, when one is set, is the capture's geometry.
  if (c->raw_w && c->raw_h) c->still->width = c->raw_w, c->still->height = c->raw_h;
  recorder_set_flags(REC_LOCK_STILL);
  c->still->count = 1;
  c->kinds[2].format_id = 0;
  mw_sensorimg_func(SENSOR_RAW, 1, 0);
  c->still->type = 5;
  c->still_flag = 1;
  // The raw kind: the picture context publishes the raw picture and writes no file.
  c->capture_flag = MMGR_PIC_RAW;
  c->mode_flags = p[0] & ~0x8u;
  uint32_t flags = p[0] & 0x00FF0000u;
  recorder_clear_flags(REC_CORE_RAW_VALID | REC_CORE_RAW_ENDED);
  rec_stm_post(REC_MSG_TRANSIT, uint32_t{REC_STATE_STILL_CAPTURE} | REC_TRANSIT_QUIET | flags, c->rec_id);
  printk("raw picture, wait muxer ready");
  // A capture that is refused or never codes its picture never publishes it: the wait is bounded.
  if (recorder_take_flags(REC_CORE_RAW_VALID, RAW_WAIT_MS) != 0) {
    printk("raw picture: no picture came within %d ms", static_cast<int>(RAW_WAIT_MS));
    rec_av_raw_picture_end(c);
    return -1;
  }
  recorder_set_flags(REC_CORE_RAW_VALID);
  printk("raw picture, muxer finish");
  loc_cpu();
  p[1] = rec_core.raw_result[0];
  p[2] = rec_core.raw_result[1];
  p[3] = rec_core.raw_result[2];
  unl_cpu();
  return 0;
}

int32_t rec_av_raw_picture_end(rec_av_ctx_t* c) {
  recorder_set_flags(REC_CORE_RAW_ENDED);
  if (!g_raw.held) return 0;
  // The capture's end waits for the raw picture's end before it takes the capture object away.
  for (int i = 0; i < 200 && c->state != REC_STATE_PREVIEW && c->state != REC_STATE_STILL_PREVIEW; i++) dly_tsk(10);
  delete_capture_object(c);
  c->still->count = g_raw.count;
  recorder_wait_flags(REC_LOCK_STILL, 1000);
  c->still->width = g_raw.width;
  c->still->height = g_raw.height;
  recorder_set_flags(REC_LOCK_STILL);
  c->kinds[2].format_id = g_raw.kind2_id;
  c->capture_flag = g_raw.capture_flag;
  c->mode_flags = g_raw.mode_flags;
  mw_sensorimg_func(SENSOR_RAW, 0, 0);
  g_raw = raw_saved_t{};
  return 0;
}

int rec_capture_setup(rec_av_ctx_t* c, const rec_enc_cfg* cfg) {
  recorder_wait_flags(REC_LOCK_STILL, 1000);
  c->still->width = cfg->width;
  c->still->height = cfg->height;
  c->still->zoom_x = c->still->zoom_y = 0x10000;
  recorder_set_flags(REC_LOCK_STILL);
  return 0;
}

int rec_raw_setup(rec_av_ctx_t* c, const rec_enc_cfg* cfg) {
  recorder_wait_flags(REC_LOCK_STILL, 1000);
  bool whole = cfg->width && cfg->height;
  c->raw_w = whole ? cfg->width : 0;
  c->raw_h = whole ? cfg->height : 0;
  recorder_set_flags(REC_LOCK_STILL);
  return 0;
}

// ---- the record thumbnail ----

namespace {

constexpr uint32_t THM_POOL = 1;   // the cached heap
constexpr uint16_t THM_W = 160, THM_H = 120;
constexpr uint32_t SYS_CUR_DRIVE = 0xB0000084;

}   // namespace

// With the flag at 2 the record thumbnail goes into the movie: an ISO movie's muxer reserves its
// thumbnail box for it (the other muxers have none, and the thumbnail goes beside the movie).
void rec_thumb_box(rec_av_ctx_t* c, bool on) {
  const mw_format_ops_t* f = nullptr;
  if (mw_format_func(MW_FMT_GET_IMPL, c->vfmt[0].format_id, reinterpret_cast<uintptr_t>(&f)) != 0 || !f || !f->set)
    return;
  if (f != &fmt_mp4mux_rec && f != &fmt_movmux_rec) return;
  f->set(0, ISOMUX_SET_THUMB, on ? REC_THM_BOX_BYTES : 0);
}

void rec_thumb_release(rec_av_ctx_t* c) {
  if (c->thm_block) mw_mpl_rel(THM_POOL, c->thm_block);
  c->thm_block = 0;
  c->thm_buf = nullptr;
  c->thm_size = 0;
  c->thm_busy = c->thm_copied = 0;
}

namespace {

// The thumbnail buffer at the video output's picture size (the preview picture is made at it):
// false when the pool has no room for it.
bool thumb_buffer(rec_av_ctx_t* c) {
  const dsp_vout_setup_t* v = dsp_vout_master(0);
  uint16_t w = v ? static_cast<uint16_t>(v->width & ~1u) : 0, h = v ? static_cast<uint16_t>(v->height & ~1u) : 0;
  uint32_t size = (uint32_t{w} + 31) / 32 * 64 * h;
  if (c->thm_buf && c->thm_size < size) rec_thumb_release(c);
  if (!c->thm_buf && size) {
    uintptr_t addr = 0, block = 0;
    if (mw_mpl_get(THM_POOL, &addr, &block, size) == 0 && addr) {
      c->thm_block = block;
      c->thm_buf = reinterpret_cast<uint8_t*>(addr);
      c->thm_size = size;
    }
  }
  if (!c->thm_buf) return false;
  c->thm_w = w;
  c->thm_h = h;
  c->thm_pitch = static_cast<uint16_t>((w + 31u) & ~31u);
  c->thm_copied = 0;
  return true;
}

// The preview picture the DSP made last into the thumbnail buffer; false for a preview the DSP has
// not made, or one at another size than the buffer's.
bool copy_preview(rec_av_ctx_t* c) {
  uint32_t y = DSP_NO_ADDR, uv = DSP_NO_ADDR, pitch = 0;
  dsp_get_preview_pic_info(&y, &uv, &pitch);
  if (!y || y == DSP_NO_ADDR || !uv || uv == DSP_NO_ADDR || pitch != c->thm_pitch) return false;
  uint32_t plane = uint32_t{c->thm_pitch} * c->thm_h;
  auto in_dram = [](uint32_t a, uint32_t len) { return uint64_t{a} - DRAM_BASE + len <= DRAM_SIZE; };
  if (!in_dram(arm_addr(y), plane) || !in_dram(arm_addr(uv), plane / 2)) return false;
  memcpy(c->thm_buf, dram_ptr(arm_addr(y)), plane);
  memcpy(c->thm_buf + plane, dram_ptr(arm_addr(uv)), plane / 2);
  cache_clean_range(c->thm_buf, plane + plane / 2);
  c->thm_copied = 1;
  return true;
}

// The thumbnail buffer's picture coded from memory (a main picture at its size, then the thumbnail
// at tw x th) into a THM picture context: the recording's THM file or box, or the thumbnail box of
// the movie named. false when no context could start (nothing is coded then).
bool thumb_encode(rec_av_ctx_t* c, uint16_t tw, uint16_t th, const char16_t* into_movie) {
  const rec_file_kind_t& k = c->kinds[REC_KIND_THM];
  rec_still_t s{};
  s.width = c->thm_w;
  s.height = c->thm_h;
  if (recorder_take_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) {
    printk("rec thumbnail: the picture mux lock is held");
    return false;
  }
  if (new_capture_object(c, uint32_t{s.width} * s.height / 1024 + 1024) <= 0) {
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return false;
  }
  mmgr_image_req_t r = photo_request(c, c->cap_obj, s, tw, th, 1);
  r.movie_thumb = 1;
  r.format_id = static_cast<uint16_t>(k.format_id);
  r.stream = static_cast<uint8_t>(k.stream_value);
  r.kind = MMGR_PIC_TWO_FRAMES;
  r.append = 0;
  r.into_movie = into_movie;
  r.spare_obj = 1;
  c->cap_obj_spare = 1;
  memcpy(r.ext, k.name, sizeof r.ext);
  if (mmgr_init_photo(&r) != 0) {
    delete_capture_object(c);
    recorder_set_flags(REC_LOCK_MUX_PRI);
    return false;
  }
  rec_mmgr_post(MMGR_PHOTO_START, 0, 0);
  // The encode's picture is no capture's stage: the DSP's stage messages it brings are passed by.
  c->skip_raw = c->skip_yuv = c->skip_jpeg = SKIP_DONE;
  uint32_t at = dram_phys(c->thm_buf), plane = uint32_t{c->thm_pitch} * c->thm_h;
  still_process_from_memory_req q{};
  q.input_address = at;
  q.input_chroma_address = at + plane;
  q.input_pitch = q.input_chroma_pitch = c->thm_pitch;
  q.input_w = q.main_w = q.encode_w = s.width;
  q.input_h = q.main_h = q.encode_h = s.height;
  q.thumbnail_w = tw;
  q.thumbnail_h = th;
  q.thumbnail_active_h = th;
  q.zoom_factor_x = q.zoom_factor_y = 0x10000;
  if (!encoder_idle_within(1000) || start_still_process_from_memory(&q) != 0) {
    printk("rec thumbnail: the DSP refused the thumbnail encode");
    rec_mmgr_post(MMGR_PICTURES, MMGR_FLUSH, 0);
  }
  return true;
}

}   // namespace

void rec_thumb_take(rec_av_ctx_t* c, const char* text) {
  if (!c->rec_thm) return;
  printk("%s", text);
  if (!thumb_buffer(c)) {
    printk("rec_setup_movie_recorder() cannot get mpl, turn off rec thm function.");
    c->rec_thm = 0;
    return;
  }
  c->thm_busy = 1;
  if (c->rec_thm == 2) rec_thumb_box(c, true);
}

void rec_thumb_copy(rec_av_ctx_t* c) {
  if (c->rec_thm && c->thm_busy && c->thm_buf) copy_preview(c);
}

void rec_thumb_at_stop(rec_av_ctx_t* c) {
  bool held = c->thm_busy && c->thm_copied;
  // The recording's files have their boxes; the next recording asks again.
  if (c->thm_busy) rec_thumb_box(c, false);
  c->thm_busy = 0;
  if (!c->rec_thm || !held || QMP_system_cmd(SYS_CUR_DRIVE, 0, 0) == -1) {
    printk("No produce thumbnail picture ");
    return;
  }
  monitor(c, 1, MONITOR_PAUSE);
  thumb_encode(c, THM_W, THM_H, nullptr);
  if (c->opt_2021 == 0) monitor(c, 1, MONITOR_RESUME);
}

int rec_thumb_for_movie(rec_av_ctx_t* c, const char16_t* movie, uint16_t tw, uint16_t th) {
  if (c->state != REC_STATE_PREVIEW || !movie) return -1;
  if (!thumb_buffer(c)) {
    printk("rec thumbnail: no room for the preview picture");
    return -1;
  }
  if (!copy_preview(c)) {
    printk("rec thumbnail: no preview picture");
    return -1;
  }
  return thumb_encode(c, tw, th, movie) ? 0 : -1;
}

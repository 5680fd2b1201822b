/*
 * Fills the recorder's settings records and hands them to the DSP, the display and the image
 * managers. The setters and defaults work on records the caller passes in, many of them under a
 * lock flag that recorder_wait_flags takes and recorder_set_flags gives back. A video
 * configuration enters at rec_vin_encode_setup, which for stream 0 goes on through rec_vout_apply
 * to rec_preview_apply, where the DSP's request is built. rec_vui_setup and
 * rec_stream_format_setup derive the stream's description from the same records, so those must be
 * filled first. A hook table, the raw result and a few small services stand beside this path.
 */
#include "rec_support.h"

#include <cstring>
#include <utility>
#include <initializer_list>

#include "rec_av.h"
#include "rec_geometry.h"
#include "src/mw/mw_display.h"
#include "src/dsp/dsp_cmd_ctl.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

constexpr int HOOKS = 4;
// A null entry is a free slot. The table keeps only the pointer, so a hook must outlive its
// registration.
const rec_hook_t* g_hooks[HOOKS];

constexpr uint32_t SYS_CUR_DRIVE = 0xB0000084, SYS_FREE_SPACE = 0xB0000075, SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t SENSOR_PIC_INFO = 0xB6000812, YUV_DEVICE = 0xB6000014, YUV_INPUT_INFO = 0xB6000016,
                   SELECT_SOURCE = 0xB6000849;
constexpr uint32_t RES_REQUEST = 0xB8000005, RES_LIBERATE = 0xB8000006, RES_DISPLAY = 0xB8008000;
constexpr uintptr_t RES_WAIT_MS = 1000;
constexpr uint32_t DSP_TIMER_SCALE = 0;
constexpr int32_t LOCK_MS = 10000;
constexpr uint32_t DISPLAY_VOUT_STATE = 0xB7000008, DISPLAY_VOUT_CONFIG = 0xB700001D, DISPLAY_SET_FORMAT = 0xB700001F;
constexpr uint32_t DISPLAY_SET_IMAGE = 0xB7000021, DISPLAY_CONFIGURED = 0xB7000027;
constexpr uint8_t PREVIEW_CHANNEL = 0;

// The index of M in the GOP type's list of anchor distances.
int m_index(uint32_t m) {
  static constexpr uint32_t LIST[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; i++)
    if (LIST[i] == m) return i;
  return -1;
}

}   // namespace

// ---- core services ----

int rec_hook_register(const rec_hook_t* hook) {
  // Takes the first free slot and gives -1 when all four are in use. A hook registered twice holds
  // two slots and is called twice.
  for (auto& h : g_hooks)
    if (!h) {
      h = hook;
      return 0;
    }
  return -1;
}

// Frees the first slot that holds the hook, so one registered twice needs two calls; -1 if it is
// not in the table.
int rec_hook_unregister(const rec_hook_t* hook) {
  for (auto& h : g_hooks)
    if (h == hook) {
      h = nullptr;
      return 0;
    }
  return -1;
}

// Calls the hooks in slot order. The enable field is read at each call, so an owner can switch a
// registered hook on or off without touching the table.
int rec_hook_call(int kind) {
  if (kind != 1 && kind != 2) return -1;
  for (const rec_hook_t* h : g_hooks) {
    if (!h) continue;
    if (kind == 1 && h->enable1 && h->fn1) h->fn1();
    if (kind == 2 && h->enable2 && h->fn2) h->fn2();
  }
  return 0;
}

// The three words change with the CPU locked, so that a reader cannot get a mixture of two
// results. No flag is raised here, though rec_raw_result_get waits for REC_CORE_RAW_VALID.
void rec_raw_result_publish(uint32_t a, uint32_t b, uint32_t c) {
  loc_cpu();
  rec_core.raw_result[0] = a;
  rec_core.raw_result[1] = b;
  rec_core.raw_result[2] = c;
  unl_cpu();
}

void rec_raw_result_get(uint32_t* a, uint32_t* b, uint32_t* c) {
  // The wait stands before loc_cpu because a task must not block while the CPU is locked.
  recorder_wait_flags(REC_CORE_RAW_VALID, LOCK_MS);
  loc_cpu();
  *a = rec_core.raw_result[0];
  *b = rec_core.raw_result[1];
  *c = rec_core.raw_result[2];
  unl_cpu();
}

// No current drive and a failed query both give 0, so a caller cannot tell them from a full card.
// The drive index becomes a letter: 0 is 'A', 2 is 'C'.
uint32_t rec_free_space_kb() {
  int32_t idx = QMP_system_cmd(SYS_CUR_DRIVE, 0, 0);
  if (idx == -1) return 0;
  int32_t kb = QMP_system_cmd(SYS_FREE_SPACE, static_cast<uintptr_t>('A' + idx), 0);
  return kb < 0 ? 0 : static_cast<uint32_t>(kb);
}

void rec_set_extra_limit(uint32_t n) { rec_core.extra_limit = n > 16 ? 16 : n; }

void rec_get_thumb_pic_info() {
  uint32_t w[3] = {DSP_NO_ADDR, DSP_NO_ADDR, 0};
  dsp_get_thumbnail_pic_info(&w[0], &w[1], &w[2]);
  // Copies 12 bytes, so the parameter block must have room for three words; with no block set the
  // answer is dropped.
  if (rec_core.rawpic_par) memcpy(rec_core.rawpic_par, w, sizeof w);
}

void rec_mux_busy_set() { rec_core.mux_busy = 1; }

// Passes the three mux locks one after another, each with its own 10 s limit, and only then clears
// the mark rec_mux_busy_set made. The caller can therefore be held for the sum of the three waits.
void rec_mux_drain() {
  recorder_pass_flags(REC_LOCK_MUX_PRI, LOCK_MS);
  recorder_pass_flags(REC_LOCK_MUX_SEC, LOCK_MS);
  recorder_pass_flags(REC_LOCK_MUX_PIC, LOCK_MS);
  rec_core.mux_busy = 0;
}

// ---- frame rates and GOP ----

double rec_frame_rate_lut(uint32_t code) {
  // The listed codes are tested before the range below, so 120 gives 119.88 and not 120. Code 25
  // falls through to the range and gives exactly 25.
  switch (code) {
    case 0:
    case 1: return 30000.0 / 1001;
    case 2:
    case 3: return 60000.0 / 1001;
    case 120: return 120000.0 / 1001;
    case 180: return 180000.0 / 1001;
    case 240: return 240000.0 / 1001;
    case 300: return 300000.0 / 1001;
    default: break;
  }
  if (code >= 4 && code <= 127) return code;
  printk("rec_frame_rate_lut: Unsupported frame rate");
  // An unknown code still gets a usable rate, 59.94, so callers need no error path.
  return 60000.0 / 1001;
}

uint32_t rec_fps_of(uint32_t code) {
  if (code <= 1) return 30;
  if (code <= 3) return 60;
  return code;
}

// The length of a frame in units of 1/180000 s: code 1 gives 6006 (29.97 a second), code 3 gives
// 3003, code 25 gives 7200. The division drops any remainder, and code 0 never reaches it.
uint32_t rec_frame_duration(uint32_t code) {
  if (code <= 1) return 6006;
  if (code <= 3) return 3003;
  return 180000 / code;
}

// Folds each pair of NTSC codes into one DSP code, 0 and 1 to 0, 2 and 3 to 1; higher codes pass
// unchanged.
uint16_t rec_dsp_rate_code(uint32_t code) {
  if (code <= 1) return 0;
  if (code <= 3) return 1;
  return static_cast<uint16_t>(code);
}

int rec_venc_set_gop(const rec_gop_req* req, rec_venc_t* v) {
  recorder_wait_flags(REC_LOCK_VENC, LOCK_MS);
  uint32_t m = req->M ? req->M : 1;
  int mi = m_index(m);
  // Type 1 gives 0. Otherwise the value follows M's place in the list: M 4 is at index 2 and gives
  // 32 * 3 + 4 = 100, while an M outside the list gives plain 4.
  v->gop_type = req->type == 1 ? 0 : static_cast<uint8_t>(mi < 0 ? 4 : 32 * (1 + mi) + 4);
  // N is rounded down to a multiple of M and is at least M, which also keeps the divisions by n
  // below from dividing by zero. The IDR distance comes in frames and is stored in GOPs: M 4, N
  // 30, idr 120 give N 28 and an interval of 4. An idr shorter than N gives 0.
  uint32_t n = req->N / m * m;
  if (n == 0) n = m;
  uint32_t idr = req->idr / n * n;
  v->M = static_cast<uint8_t>(m);
  v->N = static_cast<uint8_t>(n);
  v->idr_interval = static_cast<uint8_t>(idr / n);
  // Only a type above 1 with M 1 takes the other branch, which fills the top byte of rate_word and
  // extra_word; here both are cleared, so nothing stays from an earlier GOP choice.
  if (req->type == 0 || req->type == 1 || m != 1) {
    v->single_ref = 1;
    v->rate_word &= 0x00FFFFFFu;
    v->extra_word = 0;
  } else {
    v->single_ref = 1;
    v->rate_word = (v->rate_word & 0x00FFFFFFu) | (0x29u << 24);
    v->extra_word = 15000000;
    v->gop_type = 0;
  }
  recorder_set_flags(REC_LOCK_VENC);
  return 0;
}

void rec_venc_set_misc(const uint8_t req[3], rec_venc_t* v) {
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_MS);
  v->misc[0] = req[1];
  v->misc[1] = req[2];
  v->misc[2] = req[0];
  recorder_set_flags(REC_LOCK_FORMAT);
}

void rec_set_frame_time(int which, const rec_time_req* req, rec_venc_t* v, rec_timing_t* t, rec_aenc_t* a) {
  recorder_wait_flags(REC_LOCK_VENC, LOCK_MS);
  double fps = rec_frame_rate_lut(v->frame_rate);
  // Given back before the loop below, because REC_LOCK_VENC is one of the three locks taken there.
  recorder_set_flags(REC_LOCK_VENC);
  uint32_t order[3] = {REC_LOCK_VENC, REC_LOCK_FRATE, REC_LOCK_AUDIO};
  if (which == 1) std::swap(order[0], order[2]);
  for (uint32_t l : order) recorder_wait_flags(l, LOCK_MS);
  // The frame count is cut, not rounded: 500 ms at 59.94 frames a second is 29.97 and becomes 29.
  // The audio fade keeps the milliseconds themselves.
  auto frames = static_cast<uint16_t>(static_cast<int>(req->ms / 1000.0 * fps));
  if (which == 0) {
    v->frame_a = req->value;
    t->frames_a = frames;
    t->ms_a = req->ms;
    a->fade_in = req->ms;
  } else {
    v->frame_b = req->value;
    t->frames_b = frames;
    t->ms_b = req->ms;
    a->fade_out = req->ms;
  }
  for (uint32_t l : order) recorder_set_flags(l);
}

void rec_mctf_send(const uint8_t* form) {
  static_assert(sizeof(mctf_strength_req) == 18, "the 18 bytes of the strength record, in its order");
  mctf_strength_req r;
  // Copied into a local record, so form may have any alignment but must hold 18 bytes.
  memcpy(&r, form, sizeof r);
  set_mctf_strength(&r);
}

void rec_mctf_switch(bool on) { dsp_cmd_special(16, on ? 1 : 0, 0); }

// Values 5 and 7 leave the DSP untouched. For others the fade lengths rec_set_frame_time stored
// are sent before the start command, and the lock keeps both lengths from the same setting.
void rec_set_img_mode(uint32_t value, const rec_timing_t* t) {
  if (value == 5 || value == 7) return;
  recorder_wait_flags(REC_LOCK_FRATE, LOCK_MS);
  video_fin_fout_setup_req fade{t->frames_a, t->frames_b};
  set_video_fin_fout_setup(&fade);
  start_video_fin_fout(static_cast<uint8_t>(value));
  recorder_set_flags(REC_LOCK_FRATE);
}

// ---- defaults ----

void rec_venc_defaults(rec_venc_t* v) {
  *v = rec_venc_t{};
  v->profile = 1;
  v->M = 4;
  v->N = 32;
  v->quality = 100;
  v->idr_interval = 4;
  v->avg_bitrate = 15000000;
  // 48 << 23 equals 24 << 24, so the top byte is 24 above three bytes of 50. rec_venc_set_gop
  // rewrites that top byte and keeps the lower three.
  v->rate_word = 50u | 50u << 8 | 50u << 16 | 48u << 23;
  v->rate_mode = 1;
  v->vbr_cal = 1;
  v->frame_rate = v->frame_rate_copy = 3;
}

void rec_jpeg_defaults(rec_jpeg_tbl_t* snail, rec_jpeg_tbl_t* pic, rec_timing_t* t, uint32_t* piv_req) {
  recorder_wait_flags(REC_LOCK_THUMB_Q, LOCK_MS);
  for (rec_jpeg_tbl_t* q : {snail, pic}) {
    *q = rec_jpeg_tbl_t{};
    mw_build_curve_table(q->q, 85);
    q->quality = 85;
    q->count = 30;
    q->obj = -1;
  }
  pic->head[2] = 1;
  t->frames_a = t->frames_b = 0;
  *piv_req = 1;
  recorder_set_flags(REC_LOCK_THUMB_Q);
}

// Takes no lock and overwrites the whole record, so nothing else may be using it. Type 0x20 is one
// that rec_stream_format_setup describes with 1024 samples and the unchanged rate.
void rec_aenc_defaults(rec_aenc_t* a) {
  *a = rec_aenc_t{};
  a->type = 0x20;
  a->rate[0] = a->rate[1] = a->rate[2] = 48000;
  a->channels[0] = a->channels[1] = 2;
  a->fade_in = a->fade_out = 10;
  a->b5 = 5;
  a->obj = -1;
}

void rec_mux_defaults(rec_mux_cfg_t* m) {
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_MS);
  *m = rec_mux_cfg_t{};
  m->words[0] = m->words[1] = -1;
  const uint8_t opt[8] = {1, 0, 40, 0, 0, 2, 2, 1};
  memcpy(m->opt, opt, 8);
  m->crop_w = 0x5A0;
  m->crop_h = 0x438;
  // Bit 0 is clear here; rec_vui_setup sets it for interlaced video. It also replaces the last
  // three colour bytes below and leaves the first.
  m->option_bits = 0xC;
  const uint8_t colour[4] = {5, 1, 1, 1};
  memcpy(m->colour, colour, 4);
  const uint8_t seq[6] = {12, 10, 3, 8, 3, 1};
  memcpy(m->seq, seq, 6);
  recorder_set_flags(REC_LOCK_FORMAT);
}

void rec_vin_defaults(rec_vin_t* v) {
  recorder_wait_flags(REC_LOCK_PREVIEW, LOCK_MS);
  *v = rec_vin_t{};
  // 0xFF marks a source not yet configured: rec_vout_apply does nothing until rec_vin_encode_setup
  // sets this to 0.
  v->first = 0xFF;
  recorder_set_flags(REC_LOCK_PREVIEW);
}

void rec_still_defaults(rec_still_t* s) {
  recorder_wait_flags(REC_LOCK_STILL, LOCK_MS);
  *s = rec_still_t{};
  s->type = 5;
  s->b = 0xFF;
  s->count = 1;
  s->thumb_w = 160;
  s->thumb_h = 120;
  s->zoom_x = s->zoom_y = 0x10000;
  recorder_set_flags(REC_LOCK_STILL);
}

// Accepts widths that are multiples of 32 up to 720, so 704 is the widest that passes. Without
// strict, the still options must also be on. A refused size does not keep the old one: the
// thumbnail goes back to 160 x 120.
int rec_still_set_thumb_size(rec_still_t* s, uint32_t w, uint32_t h, bool strict) {
  recorder_wait_flags(REC_LOCK_STILL, LOCK_MS);
  // A size of nothing would leave the photo without a thumbnail the header announces.
  bool ok = w && h && w % 32 == 0 && w <= 720 && (strict || rec_core.still_options != 0);
  if (ok) {
    s->thumb_w = static_cast<uint16_t>(w);
    s->thumb_h = static_cast<uint16_t>(h > 0xffff ? 0xffff : h);
  } else {
    s->thumb_w = 160;
    s->thumb_h = 120;
    // A refusal outside strict mode also switches the still options off, so later calls without
    // strict are refused until they are set again.
    if (!strict) rec_core.still_options = 0;
  }
  recorder_set_flags(REC_LOCK_STILL);
  return ok ? 0 : -1;
}

void rec_raw_defaults(uint8_t* raw, rec_jpeg_tbl_t* t) {
  recorder_wait_flags(REC_LOCK_PIC_OBJ, LOCK_MS);
  int32_t none = -1;
  // The record's first four bytes are an object number, -1 for none; the quality record follows at
  // byte 4. memcpy is used because a byte buffer promises no alignment.
  memcpy(raw, &none, 4);
  recorder_set_flags(REC_LOCK_PIC_OBJ);
  recorder_wait_flags(REC_LOCK_RAW_JPEG, LOCK_MS);
  *t = rec_jpeg_tbl_t{};
  t->head[0] = 1;
  mw_build_curve_table(t->q, 95);
  t->count = 30;
  t->obj = -1;
  recorder_set_flags(REC_LOCK_RAW_JPEG);
}

void rec_raw_set_quality(uint8_t* raw, const rec_raw_quality_t& q) {
  recorder_wait_flags(REC_LOCK_PIC_OBJ, LOCK_MS);
  memcpy(raw + 4, &q, sizeof q);
  recorder_set_flags(REC_LOCK_PIC_OBJ);
}

// Returns a copy taken under the lock, so the caller can use it after a later rec_raw_set_quality
// without seeing a half-written record.
rec_raw_quality_t rec_raw_quality(const uint8_t* raw) {
  rec_raw_quality_t q{};
  recorder_wait_flags(REC_LOCK_PIC_OBJ, LOCK_MS);
  memcpy(&q, raw + 4, sizeof q);
  recorder_set_flags(REC_LOCK_PIC_OBJ);
  return q;
}

void rec_mctf_defaults(uint8_t* form) {
  static constexpr uint8_t V[18] = {64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0};
  memcpy(form, V, 18);
}

// The curve table and the quality number it was built from change under one lock, so that a reader
// holding it finds them matching.
void rec_jpeg_set_quality(int quality, rec_jpeg_tbl_t* t) {
  recorder_wait_flags(REC_LOCK_JPEG_Q, LOCK_MS);
  mw_build_curve_table(t->q, quality);
  t->quality = static_cast<uint8_t>(quality);
  recorder_set_flags(REC_LOCK_JPEG_Q);
}

void rec_aenc_set(const rec_aenc_req* req, rec_aenc_t* a) {
  recorder_wait_flags(REC_LOCK_AUDIO, LOCK_MS);
  a->type = req->type;
  // The option is kept only for types 0x20 to 0x22 and is zeroed for others, so a value left in
  // the request does not reach them. The fades and the object number are not touched.
  a->option = req->type == 0x20 || req->type == 0x21 || req->type == 0x22 ? req->option : 0;
  a->rate[0] = a->rate[1] = a->rate[2] = req->rate;
  a->channels[0] = a->channels[1] = req->channels;
  recorder_set_flags(REC_LOCK_AUDIO);
}

// ---- the video source and the preview ----

bool rec_read_source_info(rec_source_info* out) {
  *out = rec_source_info{};
  if (rec_core.input_kind == 1) {
    // The open device is the mode; its input description (28 bytes) has the scan byte at 2 (1
    // interlaced), the rate byte at 3, a field's or frame's width and height at 8 and 10.
    uint32_t device = 0xFF;
    uint8_t info[28] = {};
    // Both queries must succeed before a field is filled, so a failure leaves the cleared record.
    if (mw_yuvimg_func(YUV_DEVICE, reinterpret_cast<uintptr_t>(&device), 0) < 0 ||
        mw_yuvimg_func(YUV_INPUT_INFO, reinterpret_cast<uintptr_t>(info), 0) < 0)
      return false;
    out->mode = static_cast<uint8_t>(device);
    out->interlace = info[2] == 1 ? 1 : 0;
    out->frame_rate = info[3];
    memcpy(&out->width, info + 8, 2);
    memcpy(&out->height, info + 10, 2);
    return true;
  }
  // The sensor's video-input record (32 bytes): output width and height at 8 and 10, the mode's
  // frame-rate word at 20, the video source at 28; a sensor frame is progressive.
  uint8_t info[32] = {};
  if (mw_sensorimg_func(SENSOR_PIC_INFO, reinterpret_cast<uintptr_t>(info), 0) < 0) return false;
  out->mode = info[28];
  memcpy(&out->width, info + 8, 2);
  memcpy(&out->height, info + 10, 2);
  memcpy(&out->frame_rate, info + 20, 2);
  return true;
}

void rec_vin_check_mode(const rec_vin_mode_req* req) {
  uint16_t mode = req->mode;
  uint8_t kind = mode >= 100 && mode <= 131 ? 1 : (mode == 11 || mode == 12 ? 3 : 2);
  // Stored before the early return below, so the input kind is right even when the mode has not
  // changed. Modes 100 to 131 are kind 1, 11 and 12 are kind 3, and everything else, mode 0
  // included, is kind 2.
  rec_core.input_kind = kind;
  if (static_cast<uint8_t>(mode) == rec_core.video_mode) return;
  // The display resource is requested only to wait out its present holder, and is given back at
  // once if it was granted.
  if (mw_resource_func(RES_REQUEST, RES_DISPLAY, RES_WAIT_MS) >= 0) mw_resource_func(RES_LIBERATE, RES_DISPLAY, 0);
  if (mode != 0) {
    timer_mode_req t{DSP_TIMER_SCALE, 1};
    set_video_timer_mode(&t);
    QMP_system_cmd(SYS_WAIT_FRAMES, 1, 500);
  }
  // The same word selects a source in both image managers: each takes its own kind.
  if (kind == 1)
    mw_yuvimg_func(SELECT_SOURCE, mode, req->option);
  else
    mw_sensorimg_func(SELECT_SOURCE, mode, req->option);
}

// Code 255 means the ratio is written out in w and h; codes 1 to 3 are H.264's own table entries
// and leave both 0. At aspect 2, 720 x 480 with 32:27 shows as 853 x 480, which is 16:9; otherwise
// 8:9 makes it 640 x 480, which is 4:3.
rec_sar_t rec_sar_for_size(uint32_t w, uint32_t h) {
  if (rec_core.display_aspect == 2) {
    if (w == 720 && h == 480) return {255, 32, 27};
    if (w == 720 && h == 576) return {255, 64, 45};
    if (w == 1440) return {255, 4, 3};
  } else {
    if (w == 720 && h == 480) return {255, 8, 9};
    if (w == 720 && h == 576) return {255, 16, 15};
    if (w == 352 && h == 240) return {3, 0, 0};
    if (w == 352 && h == 288) return {2, 0, 0};
  }
  return {1, 0, 0};
}

void rec_vui_setup(rec_av_ctx_t* c) {
  recorder_wait_flags(REC_LOCK_PREVIEW, LOCK_MS);
  rec_venc_t& v = c->venc[0];
  rec_mux_cfg_t& m = *c->mux_cfg;
  m.option_bits = static_cast<uint16_t>((m.option_bits & ~1u) | (v.interlace & 1u));
  rec_sar_t sar = rec_sar_for_size(v.width, v.height);
  m.aspect_code = sar.code;
  m.sar_w = sar.w;
  m.sar_h = sar.h;
  bool il = v.interlace != 0;
  if (v.height == 1088) {
    m.video_format = 0, m.timing_code = 4;
  } else if (v.height == 720) {
    m.video_format = 0, m.timing_code = 6;
  } else if (v.width == 848 && v.height == 480) {
    m.video_format = 0, m.timing_code = il ? 6 : 4;
  } else {
    m.video_format = 2, m.timing_code = il ? 3 : 4;
  }
  // H.264 colour codes: 5 for interlaced 576 lines, 6 for interlaced 480 lines, 1 (BT.709) for the
  // rest, progressive standard definition included.
  uint8_t prim = il && v.height == 576 ? 5 : (il && v.height == 480 ? 6 : 1);
  m.colour[1] = m.colour[2] = m.colour[3] = prim;
  m.crop_on = v.height == 1088 || v.height == 368;
  // 1088 and 368 are 1080 and 360 rounded up to whole macroblocks, so 8 lines must be cut. H.264
  // counts the crop in steps of 2 lines for progressive and 4 for interlaced 4:2:0 video, hence 4
  // or 2.
  m.crop_bottom = m.crop_on ? (il ? 2 : 4) : 0;
  recorder_set_flags(REC_LOCK_PREVIEW);
}

// Gives 2 for an interlaced source and 1 for a progressive one. From class 10 up, bit 7 decides:
// 0x99 (class 25) gives 2. Below 10 bit 7 is ignored and an even class is interlaced, so 0x00
// gives 2 and 0x81 gives 1.
uint8_t rec_scan_value(uint8_t scan) {
  uint8_t cls = scan & 0x7F;
  bool bit7 = (scan & 0x80) != 0;
  if ((cls >= 10 && bit7) || (cls < 10 && !(scan & 1))) return 2;
  return 1;
}

int rec_vin_encode_setup(rec_av_ctx_t* c, const rec_enc_cfg* cfg, int stream) {
  recorder_wait_flags(REC_LOCK_VENC, LOCK_MS);
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_MS);
  rec_venc_t& v = c->venc[stream];
  rec_vfmt_t& f = c->vfmt[stream];
  v.width = f.width = cfg->width;
  v.height = f.height = cfg->height;
  v.interlace = f.interlace = (cfg->scan & 0x80) ? 1 : 0;
  // The frame-rate class: 0 the NTSC rate, 1 twice it, otherwise whole frames per second.
  uint8_t cls = cfg->scan & 0x7F;
  // Turns the class into the rate code the other functions take: class 0 becomes 1 (29.97), class
  // 1 becomes 3 (59.94), and class 25 stays 25.
  uint16_t code = cls == 0 ? 1 : (cls == 1 ? 3 : cls);
  v.frame_rate = v.frame_rate_copy = code;
  f.time_scale = 180000;
  f.frame_duration = rec_frame_duration(code);
  // Another aspect value keeps the one already in force, which rec_sar_for_size reads.
  if (cfg->aspect == 1 || cfg->aspect == 2) rec_core.encode_aspect = rec_core.display_aspect = cfg->aspect;
  recorder_set_flags(REC_LOCK_FORMAT);
  recorder_set_flags(REC_LOCK_VENC);
  if (stream == 0) {
    recorder_wait_flags(REC_LOCK_PREVIEW, LOCK_MS);
    rec_vin_t& p = *c->vin;
    p.first = 0;
    p.src_w = p.win_w = cfg->width;
    p.src_h = p.win_h = cfg->height;
    p.scan = rec_scan_value(cfg->scan);
    p.zoom_x = uint32_t{cfg->width} * 32768;
    p.zoom_y = uint32_t{cfg->height} * 32768;
    // Without an output the preview is the standard-definition default.
    p.preview_w = 720;
    p.preview_h = 480;
    // Must be given back before rec_vout_apply, since rec_preview_apply takes the same lock.
    recorder_set_flags(REC_LOCK_PREVIEW);
    return rec_vout_apply(c);
  }
  return 0;
}

int rec_preview_apply(rec_av_ctx_t* c) {
  recorder_wait_flags(REC_LOCK_PREVIEW, LOCK_MS);
  rec_vin_t& p = *c->vin;
  const rec_venc_t& v = c->venc[0];
  d1_vout_t out{};
  bool have_out = mw_display_func(DISPLAY_VOUT_CONFIG, PREVIEW_CHANNEL, reinterpret_cast<uintptr_t>(&out)) == 0 &&
                  out.key.device != D1_DEV_NONE;
  video_preproc_req pre{};
  pre.vin_frame_rate = rec_dsp_rate_code(v.frame_rate);
  pre.vidcap_w = pre.main_w = pre.encode_w = v.width;
  pre.vidcap_h = pre.main_h = pre.encode_h = v.height;
  // The DSP scales a full-width preview only onto a 1920 output.
  pre.preview_w = p.preview_w == 1920 && have_out && out.width != 1920 ? 1440 : p.preview_w;
  pre.preview_h = p.preview_h;
  // While the DSP decodes the output is the player's: the preview keeps off it.
  bool decoding = dsp_get_op_mode() == DECODE_MODE;
  if (decoding) p.preview_flag &= 0x7F;
  // An interlaced source gives the preview both fields.
  if (p.scan == 2) pre.preview_h = static_cast<uint16_t>(pre.preview_h * 2);
  // Narrows the capture alone; the main and encode widths keep the stream's size.
  if (p.mode == 6 && pre.vidcap_w > 1440) pre.vidcap_w = 1440;
  int r = set_video_preproc(&pre);
  // The picture's place on the output, once the output shows video.
  if (!decoding && have_out && p.vout_w && p.vout_h &&
      mw_display_func(DISPLAY_VOUT_STATE, PREVIEW_CHANNEL, D1_LAYER_VIDEO) &&
      mw_display_func(DISPLAY_CONFIGURED, PREVIEW_CHANNEL, 0)) {
    mw_display_func(DISPLAY_SET_FORMAT, PREVIEW_CHANNEL, p.preview_flag & 0x7F);
    d1_image_req_t img{p.vout_w, p.vout_h, p.vout_x, p.vout_y};
    mw_display_func(DISPLAY_SET_IMAGE, PREVIEW_CHANNEL, reinterpret_cast<uintptr_t>(&img));
  }
  recorder_set_flags(REC_LOCK_PREVIEW);
  // The DSP's answer alone is returned; the display calls do not change it.
  return r;
}

int rec_vout_apply(rec_av_ctx_t* c) {
  // Without a configured source or an encode width there is nothing to apply, and that counts as
  // success.
  if (c->vin->first == 0xFF || c->venc[0].width == 0) return 0;
  rec_preview_for_output(c);
  int r = rec_preview_apply(c);
  QMP_system_cmd(SYS_WAIT_FRAMES, 1, 100);
  // The switch request is used once: it is cleared here, after a frame's wait has let the new
  // preview settings take effect.
  if (c->vout_switch) {
    set_vout_switch_in_encoding(0);
    c->vout_switch = 0;
  }
  return r;
}

void rec_stream_format_setup(rec_av_ctx_t* c, int stream, uint32_t audio_tag, uint32_t video_tag) {
  rec_vfmt_t& f = c->vfmt[stream];
  const rec_venc_t& v = c->venc[stream];
  const rec_aenc_t& a = *c->aenc;
  f.audio_tag = audio_tag;
  f.audio_channels = a.channels[0];
  f.audio_rate = a.rate[0];
  f.audio_samples = 1024;
  switch (a.type) {
    case 0x50: f.audio_samples = 1536; break;
    // Types 0x21 and 0x22 are described at half the encoder's rate, 48000 becoming 24000, and 0x22
    // also as one channel.
    case 0x21: f.audio_rate /= 2; break;
    case 0x22:
      f.audio_channels = 1;
      f.audio_rate /= 2;
      break;
    case 0x60: f.audio_samples = 2041; break;
    case 0x70: f.audio_samples = 240; break;
    default: break;
  }
  f.audio_obj = a.obj;
  f.video_tag = video_tag;
  f.width = v.width;
  // The file gets the visible height, while the encoder's record keeps the coded 1088.
  f.height = v.height == 1088 ? 1080 : v.height;
  f.gop_m = v.M;
  f.gop_n = v.N;
  f.idr_interval = v.idr_interval;
  f.time_scale = 180000;
  if (v.frame_rate == 120) {
    // 3000 / 360000 is the same 1/120 s as 1500 / 180000, on a scale twice as fine.
    f.frame_duration = 3000;
    f.time_scale = 360000;
  } else {
    f.frame_duration = rec_frame_duration(v.frame_rate);
    // For these sources an interlaced rate above code 3 counts fields, two to a frame: code 50
    // gives 3600, doubled to 7200, or 25 frames a second.
    if (v.frame_rate > 3 && v.interlace && rec_core.input_kind >= 2) f.frame_duration *= 2;
  }
  rec_sar_t sar = rec_sar_for_size(v.width, v.height);
  f.aspect_x = sar.w;
  f.aspect_y = sar.h;
  // Stretches time by shrinking the scale: adjust values 1 and 1 turn 180000 into 90000. The sum
  // is tested because it is the divisor, and the product is 64-bit because 180000 times anything
  // above 23860 overflows 32 bits.
  if (f.adjust[0] && c->adjust[0] + c->adjust[1])
    f.time_scale = static_cast<uint32_t>(uint64_t{f.time_scale} * c->adjust[0] / (c->adjust[0] + c->adjust[1]));
  // Computed last, from the final scale, in 90 kHz ticks: 6006 at 180000 gives 3003. It is a
  // double because 3003 gives 1501.5.
  f.frame_ticks = f.frame_duration * 90000.0 / f.time_scale;
}

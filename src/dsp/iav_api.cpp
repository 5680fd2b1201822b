/*
 * Turns encode, capture and set-up requests into DSP commands. A request first checks its
 * arguments and the mode and encoder state the DSP last reported, mostly answering -1 when they do
 * not fit, then queues a command. Where the effect matters, it polls the reported state or waits
 * on an event flag. Set-up comes before start: the set-up calls bind the buffer objects that the
 * start calls later flush. The last pre-processing request, the interval-capture flag and the
 * statistics slot carry over between calls.
 */
#include "iav_api.h"

#include <cstring>

#include "dsp_cmdq.h"
#include "dsp_core.h"
#include "dsp_msg.h"
#include "iav_obj.h"
#include "io.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "ucld.h"

namespace {

constexpr uint8_t CHIP_VERSION = 1;
constexpr uint8_t CHIP_VARIANT = 1;
constexpr RELTIM POLL_MS = 17;
// The API's waits on the DSP are bounded: a DSP that stops answering ends them with a message.
constexpr TMO TIMER_MODE_WAIT_MS = 1000;
constexpr uint32_t ENCODE_START_WAIT_MS = 1000;

int g_ucode_result;
uint8_t g_stream_count;
// The video request context: the last pre-processing request (a copy: the caller's record need not
// outlive the call), whether interval capture runs, the raw-encode object.
video_preproc_req g_last_preproc;
// False until the first set_video_preproc; it keeps the readers and the resend from using a record
// that was never filled.
bool g_have_preproc;
// The API's own record, not a DSP report: start_video_encode sets it when it queues the interval
// start, and stop_video_encode clears it.
bool g_interval_active;
int g_raw_obj;
// The API's waits are bounded (a DSP that stops answering ends them): polls of 17 ms up to a limit.
constexpr uint32_t STATE_WAIT_MS = 1000;

// Polls every 17 ms while 'busy' holds, at most STATE_WAIT_MS; false when the limit ended the wait.
bool poll_while(bool (*busy)()) {
  // The state is tested before the limit, so a change during the last sleep still counts as
  // success. With 17 ms steps the limit falls after 59 sleeps, at 1003 ms of requested delay.
  for (uint32_t waited = 0; busy(); waited += POLL_MS) {
    if (waited >= STATE_WAIT_MS) return false;
    dly_tsk(POLL_MS);
  }
  return true;
}
bool capture_busy() { return dsp_get_capture_state() == CAP_BUSY_STATE; }
bool capture_idle() { return dsp_get_capture_state() == CAP_IDLE_STATE; }

bool mode_is(uint8_t a, uint8_t b) {
  uint8_t m = dsp_get_op_mode();
  return m == a || m == b;
}

// Accepts one or two records whose flags are 0 or 1; the stream numbers are not looked at, since
// the callers send stream 0 in each case.
bool stream_checks(const uint8_t* stream, const uint8_t* flag, int n) {
  if (n < 1 || n > 2) return false;
  for (int i = 0; i < n; i++)
    if (flag[i] > 1) return false;
  (void)stream;
  return true;
}

}   // namespace

// Besides ENCODE_MODE this passes the value 5, which dsp_op_mode does not name; the decode gate
// does the same with 6.
bool iav_gate_enc() { return mode_is(ENCODE_MODE, 5); }
bool iav_gate_dec() { return mode_is(DECODE_MODE, 6); }

int dsp_wait_ucode() {
  g_ucode_result = wait_load_ucode_done(1);
  // The version is asked for only once the load has reported success (0).
  if (g_ucode_result == 0) dsp_get_ucode_version(nullptr);
  return g_ucode_result;
}

void dsp_get_chip_version(uint8_t out[2]) {
  out[0] = CHIP_VERSION;
  out[1] = CHIP_VARIANT;
}

uint32_t dsp_get_chip_id() { return CHIP_VERSION; }
void dsp_boot_hook() {}

int dsp_chip_select() {
  uint8_t v[2];
  dsp_get_chip_version(v);
  // Versions above 3 go out as 0xff; the present version, 1, is sent as it is.
  return dsp_cmd_chip_select(v[0] > 3 ? 0xff : v[0]);
}

int set_video_timer_mode(const timer_mode_req* req) {
  // The second condition lets the set-up calls through outside the encode modes while the default
  // mode is on. The start and stop calls have no such way in.
  if (!iav_gate_enc() && !dsp_default_mode_on()) return -1;
  uint8_t op = dsp_get_enc_op_mode();
  if (op == TIMER_MODE) {
    printk("DSP is already in timer mode");
    return 0;
  }
  if (op != VIDEO_MODE && op != RJPEG_MODE) {
    printk("ERR: set_video_timer_mode API should be in VIDEO_MODE or RJPEG_MODE");
    return -1;
  }
  // Recorded before the command is queued, so the request is already marked when the DSP can first
  // answer it.
  if (!req->no_wait) iav_state.timer_mode_req = 1;
  int r = dsp_cmd_vin_timer_mode(req->timer_scaler);
  if (req->timer_scaler >= 1 && req->timer_scaler <= 4)
    printk("ERR: timer_scaler %d of set_video_encode_info not supported", req->timer_scaler);
  iav_set_wd_timer_fast(1);
  if (r == 1) iav_set_wd_timer_fast(0);
  iav_set_wd_state(1);
  if (!req->no_wait) {
    printk("wait for entering timer mode");
    FLGPTN got = 0;
    // A timeout is only printed: the caller gets the command's result either way, so a return
    // value alone does not prove that timer mode was entered.
    if (twai_flg(dsp_core_flag(), DSP_FLAG_TIMER_MODE, TWF_ORW, &got, TIMER_MODE_WAIT_MS) == E_OK)
      printk("entering timer mode successfully");
    else
      printk("ERR: timer mode not entered in %d ms", static_cast<int>(TIMER_MODE_WAIT_MS));
  }
  return r;
}

int stop_video_encode(const h264_encode_stop_req* recs, int n) {
  if (n < 1 || n > 2) return -1;
  // The second record is read only when n is 2; a caller with one stream may pass a single record.
  uint8_t streams[2] = {0, 0}, flags[2] = {recs[0].flag, n > 1 ? recs[1].flag : uint8_t{0}};
  if (!stream_checks(streams, flags, n)) return -1;
  uint8_t st = dsp_get_enc_state();
  if (!iav_gate_enc() || (st != ENC_BUSY_STATE && st != ENC_PAUSE_STATE)) return -1;
  int r = 0;
  // Interval capture is ended before the encoder is stopped. The first wait lets a capture in
  // progress finish, the second waits for the reported state to leave idle after the end command.
  // Either timeout is printed and the stop goes on.
  if (g_interval_active) {
    if (!poll_while(capture_busy)) printk("ERR: interval capture still busy after %u ms", STATE_WAIT_MS);
    r |= dsp_cmd_interval_capture(INTERVAL_END, 0);
    g_interval_active = false;
    if (!poll_while(capture_idle)) printk("ERR: interval capture end not seen in %u ms", STATE_WAIT_MS);
  }
  if (n == 1) {
    h264_encode_stop_req s = recs[0];
    s.stream = 0;
    r = dsp_cmd_h264_encode_stop(&s);
  } else {
    // Both stops go out in one batch, the second record ahead of the first.
    dsp_cmd_batch_begin();
    h264_encode_stop_req s1 = recs[1], s0 = recs[0];
    s1.stream = 0;
    s0.stream = 0;
    r |= dsp_cmd_h264_encode_stop(&s1);
    r |= dsp_cmd_h264_encode_stop(&s0);
    dsp_cmd_batch_end();
  }
  // Only the first record's method decides whether to block until the end of the stream is
  // announced; with two records the second's method plays no part here.
  if (recs[0].stop_method >= 1 && recs[0].stop_method <= 3) iav_wait_event(IAV_EVENT_EOS);
  return r;
}

// Sends an all-zero stop record without looking at the encoder state, and does not wait for the
// end of the stream.
int stop_video_encode_main() {
  if (!iav_gate_enc()) return -1;
  h264_encode_stop_req s = {0, 0, 0};
  return dsp_cmd_h264_encode_stop(&s);
}

int set_video_preproc(const video_preproc_req* req) {
  if (!iav_gate_enc() && !dsp_default_mode_on()) return -1;
  // Kept before the command is sent, so the copy is replaced even if the command then fails.
  g_last_preproc = *req;
  g_have_preproc = true;
  int r = dsp_cmd_video_preproc(req);
  // Fits the command watchdog's period to the input rate, for example 36 ms at 25 frames and 16 ms
  // at 50. A rate not listed leaves the earlier period in force, and the request has been sent by
  // then.
  switch (req->vin_frame_rate) {
    case 0:
    case 120: iav_set_wd_period(0, 28); break;
    case 1: iav_set_wd_period(0, 12); break;
    case 15: iav_set_wd_period(0, 50); break;
    case 24:
    case 25: iav_set_wd_period(0, 36); break;
    case 50: iav_set_wd_period(0, 16); break;
    default: printk("ERR: wrong vin_frame_rate in set_video_preproc()"); break;
  }
  iav_set_wd_state(3);
  return r;
}

bool iav_video_capture_size(uint16_t* width, uint16_t* height) {
  // Before the first request, or with a null pointer, the outputs stay untouched.
  if (!g_have_preproc || !width || !height) return false;
  *width = g_last_preproc.vidcap_w;
  *height = g_last_preproc.vidcap_h;
  return true;
}

bool iav_video_preproc(video_preproc_req* out) {
  if (!g_have_preproc || !out) return false;
  *out = g_last_preproc;
  return true;
}

// Sends the stored request once more without the mode check and without setting the watchdog
// again.
int set_video_preproc_again() {
  if (!g_have_preproc) return -1;
  return dsp_cmd_video_preproc(&g_last_preproc);
}

int start_interval_capture(uint32_t count) {
  if (dsp_get_op_mode() != ENCODE_MODE) {
    printk("ERR: start_interval_capture API at wrong time");
    return -1;
  }
  // Only a start_video_encode with interval set to 1 opens this path; the captures here run inside
  // that session, one request at a time, because the capture state must be idle again.
  if (!g_interval_active) {
    printk("ERR: start_interval_capture API: dsp is not in interval capture mode");
    return -1;
  }
  if (dsp_get_capture_state() != CAP_IDLE_STATE) {
    printk("ERR: start_interval_capture API: dsp is not in capture idle mode");
    return -1;
  }
  return dsp_cmd_interval_capture(INTERVAL_CAPTURE, count);
}

bool iav_interval_capture_active() { return g_interval_active; }

namespace {
bool not_video_mode() { return dsp_get_enc_op_mode() != VIDEO_MODE; }
bool not_timer_mode() { return dsp_get_enc_op_mode() != TIMER_MODE; }
}   // namespace

// Waits for video mode, asks for timer mode and waits until it is reported. A timeout is printed
// but does not end the sequence, so the command is sent even if video mode was never seen.
int dsp_timer_mode_cycle(const timer_mode_req* req) {
  if (!iav_gate_enc()) return -1;
  if (!poll_while(not_video_mode)) printk("ERR: no VIDEO_MODE in %u ms", STATE_WAIT_MS);
  int r = dsp_cmd_vin_timer_mode(req->timer_scaler);
  dly_tsk(POLL_MS);
  if (!poll_while(not_timer_mode)) printk("ERR: no TIMER_MODE in %u ms", STATE_WAIT_MS);
  return r;
}

int set_video_encode_info(const h264_encode_setup_req* recs, int n) {
  if (n < 1 || n > 2) return -1;
  for (int i = 0; i < n; i++)
    if (recs[i].flag > 1) return -1;
  if (!iav_gate_enc() && !dsp_default_mode_on()) return -1;
  int id = recs[0].obj_id;
  int64_t bl = iavobj_get_bits_buf_len(id), dl = iavobj_get_desc_buf_len(id);
  // The bitstream buffer must be a multiple of 8192 bytes, at most 0x1ffe000, which is 4095 such
  // blocks. The descriptor buffer is a multiple of 1024 bytes, 64 descriptors of 16 bytes. An
  // unusable object is refused before it is bound.
  if (bl <= 0 || bl % 8192 || bl > 0x1ffe000 || dl <= 0 || dl % 1024) return -1;
  iav_bind_obj(IAV_VIDEO_ENC, id);
  int r = 0;
  for (int i = 0; i < n; i++) {
    // Works on a copy because the caller's records are const and the stream number is forced to 0.
    h264_encode_setup_req s = recs[i];
    s.stream = 0;
    r |= dsp_cmd_h264_encode_setup(&s);
  }
  return r;
}

int start_video_encode(const h264_encode_req* recs, int n) {
  if (n < 1 || n > 2) return -1;
  for (int i = 0; i < n; i++)
    if (recs[i].flag > 1) return -1;
  if (!iav_gate_enc() || dsp_get_enc_state() != ENC_IDLE_STATE) return -1;
  // Empties the bound object before the encoder can write to it, so frames of an earlier stream do
  // not mix with the new ones. It relies on set_video_encode_info having bound the object.
  iavobj_flush_buffer(iav_bound_obj(IAV_VIDEO_ENC));
  int r = 0;
  bool interval = recs[0].interval == 1;
  if (n == 1 && !interval) {
    h264_encode_req s = recs[0];
    s.stream = 0;
    r = dsp_cmd_h264_encode(&s);
    g_stream_count = 1;
  } else {
    // Batching keeps the encode commands and the interval start together in one submission.
    dsp_cmd_batch_begin();
    for (int i = 0; i < n; i++) {
      h264_encode_req s = recs[i];
      s.stream = 0;
      r |= dsp_cmd_h264_encode(&s);
    }
    g_stream_count = static_cast<uint8_t>(n);
    if (interval) {
      r |= dsp_cmd_interval_capture(INTERVAL_START, 1);
      g_interval_active = true;
    }
    dsp_cmd_batch_end();
  }
  SYSTIM start = 0;
  get_tim(&start);
  printk("start_enc_time = %u", static_cast<unsigned>(start));
  // clr_flg keeps the bits given in its mask, so this clears just the end-of-stream bit; left set
  // by an earlier stream, it would end the wait in stop_video_encode at once.
  clr_flg(iav_event_flag_id(), ~IAV_EVENT_EOS);
  // The reported total still holds the previous stream's count until the DSP resets it; waiting
  // for 0 keeps a caller from taking old pictures for new ones.
  for (uint32_t waited = 0; dsp_get_h264_pic_total() != 0 && waited < ENCODE_START_WAIT_MS; waited += POLL_MS)
    dly_tsk(POLL_MS);
  SYSTIM now = 0;
  get_tim(&now);
  printk("dsp encoded frame reset, time = %u", static_cast<unsigned>(now));
  if (interval) {
    poll_while(capture_busy);
    get_tim(&now);
    printk("dsp enter interval capture mode, time = %u", static_cast<unsigned>(now));
  }
  return r;
}

int set_jpeg_encode_setup(const jpeg_encode_setup_req* setup, int to_default) {
  if (!iav_gate_enc() && !dsp_default_mode_on()) return -1;
  int id = setup->obj_id;
  int64_t bl = iavobj_get_bits_buf_len(id), dl = iavobj_get_desc_buf_len(id);
  // Same block sizes as for video, but without the upper limit on the bitstream buffer.
  if (bl <= 0 || bl % 8192 || dl <= 0 || dl % 1024) return -1;
  iav_bind_obj(IAV_PICTURE_ENC, id);
  return dsp_cmd_jpeg_encode_setup(setup, to_default);
}

// Goes straight to the command: no mode check, no buffer check, and the object is not bound.
int set_jpeg_encode_setup_default(const jpeg_encode_setup_req* setup) { return dsp_cmd_jpeg_encode_setup(setup, 1); }

int set_raw_encode_obj(int id) {
  if (!iav_gate_enc()) return -1;
  g_raw_obj = id;
  iav_bind_obj(IAV_RAW_ENC, id);
  return 0;
}

// ---- AAA snapshots ----
namespace {
uint8_t* g_snapshot;
// The slot the next snapshot will fill; aaa_snapshot moves it on after each copy.
uint32_t g_snapshot_slot;               // also chooses the part of the raw picture a still from it takes
constexpr uint8_t STILL_FROM_RAW = 5;   // the processing type of raw input
struct snapshot_piece {
  uint32_t from, to, size;   // block offset, area offset of slot 0, bytes (the slot's step)
};
// Each piece of the block has its own array of slots in the area, with room for four: 4 * 0x480 =
// 0x1200, where the second array begins. Slot 2 of the second piece lands at 0x1200 + 2 * 0x140 =
// 0x1480. Changing a size or the slot count means moving the offsets after it.
constexpr snapshot_piece SNAPSHOT_PIECES[] = {{0x000, 0x0000, 0x480}, {0x480, 0x1200, 0x140}, {0x5c0, 0x1700, 0x100},
                                              {0x6c0, 0x1b00, 0x100}, {0x7c0, 0x1f00, 0x100}, {0x8c0, 0x2300, 0x100}};
}   // namespace

int aaa_snapshot() {
  uint32_t block = dsp_get_aaa_data_addr();
  // Neither value is a usable address, so there is no statistics block to copy.
  if (block == 0 || block == DSP_NO_ADDR) return -1;
  if (!g_snapshot) {
    void* raw = nullptr;
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &raw, AAA_SNAPSHOT_BYTES, 32, 1) != 0) return -1;
    g_snapshot = static_cast<uint8_t*>(aligned);
    memset(g_snapshot, 0, AAA_SNAPSHOT_BYTES);
  }
  // Slot 0 opens a new round, and clearing the area keeps slots of the last round from passing for
  // new ones.
  if (g_snapshot_slot == 0) memset(g_snapshot, 0, AAA_SNAPSHOT_BYTES);
  const uint8_t* b = static_cast<const uint8_t*>(dram_ptr(block));
  for (const snapshot_piece& p : SNAPSHOT_PIECES)
    memcpy(g_snapshot + p.to + g_snapshot_slot * p.size, b + p.from, p.size);
  g_snapshot_slot = (g_snapshot_slot + 1) % AAA_SNAPSHOT_SLOTS;
  return 0;
}

// Null outside ENCODE_MODE and also before the first successful snapshot, so callers must check
// it.
uint8_t* get_aaa_snapshot_area() { return dsp_get_op_mode() == ENCODE_MODE ? g_snapshot : nullptr; }

namespace {
bool enc_idle_or_paused() {
  uint8_t s = dsp_get_enc_state();
  return iav_gate_enc() && (s == ENC_IDLE_STATE || s == ENC_PAUSE_STATE);
}
}   // namespace

int start_still_capture(const still_capture_req* req, int second_pass) {
  if (!enc_idle_or_paused()) return -1;
  // A second pass never flushes, which keeps the pictures of the first pass in the object.
  if (!second_pass && req->flush) iavobj_flush_buffer(iav_bound_obj(IAV_PICTURE_ENC));
  return dsp_cmd_still_capture(req);
}

int start_still_from_raw(const still_from_raw_req* req) {
  if (!enc_idle_or_paused()) return -1;
  uint32_t addr = 0, pitch = 0, w = 0, h = 0;
  dsp_get_raw_pic_info(&addr, &pitch, &w, &h);
  if (!addr || addr == DSP_NO_ADDR || !w || !h) return -1;
  uint32_t slot = g_snapshot_slot;
  // The slot's two low bits pick the start address. With w 4000 and h 3000, slot 1 adds 2000, slot
  // 2 adds 6000000 and slot 3 adds both.
  if (slot & 1) addr += w / 2;
  if (slot & 2) addr += w * h / 2;
  still_process_from_memory_req r{};
  r.output_select = STILL_FROM_RAW;
  r.input_format = req->input_format;
  r.bayer_pattern = req->bayer_pattern;
  r.resolution = req->resolution;
  r.input_address = addr;
  r.input_pitch = static_cast<uint16_t>(pitch);
  r.input_w = static_cast<uint16_t>(w);
  r.input_h = static_cast<uint16_t>(h);
  // The main, encode and preview outputs are half the raw size each way, rounded down: 4000 x 3000
  // gives 2000 x 1500.
  r.main_w = r.encode_w = r.preview_w = static_cast<uint16_t>(w / 2);
  r.main_h = r.encode_h = r.preview_h = static_cast<uint16_t>(h / 2);
  r.thumbnail_w = req->thumbnail_w;
  r.thumbnail_h = req->thumbnail_h;
  r.input_center_x = req->input_center_x;
  r.input_center_y = req->input_center_y;
  r.thumbnail_active_h = static_cast<uint16_t>(req->thumbnail_active_h);
  int pic = iav_bound_obj(IAV_PICTURE_ENC);
  // Object 0 means that nothing is bound, and then there is nothing to flush.
  if (pic) iavobj_flush_buffer(pic);
  return dsp_cmd_still_process_from_memory(&r);
}

int start_mjpeg_capture(const mjpeg_capture_req* req) {
  if (!enc_idle_or_paused()) return -1;
  int pic = iav_bound_obj(IAV_PICTURE_ENC);
  if (pic) iavobj_flush_buffer(pic);
  int r = dsp_cmd_mjpeg_capture(req);
  // Drops an end-of-stream event left from earlier work and keeps the other event bits.
  clr_flg(iav_event_flag_id(), ~IAV_EVENT_EOS);
  return r;
}

int stop_jpeg() {
  if (!iav_gate_enc()) return -1;
  return dsp_cmd_jpeg_stop();
}

// The digital zoom's requests, its four-stage frame step, the completion three frames after the
// move and the 3A switch around it. The request and the synchronisation run in the Image Manager,
// the frame step and the completion in the Digital Zoom task; the control fields the request writes
// are in place before it sets in_progress, and the frame step reads them only while it is set.
#include "img_dzoom.h"

#include <cstring>

#include "img_frame.h"
#include "img_kernel.h"
#include "img_mgr.h"
#include "img_slowshutter.h"
#include "img_still_seq.h"
#include "kernel.h"
#include "src/drivers/vin/vin.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/mw/mw.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

img_dzoom_ctrl_t img_dzoom_ctrl;
img_dzoom_state_t img_dzoom_state;

namespace {

img_dzoom_ctrl_t& C = img_dzoom_ctrl;
img_dzoom_state_t& S = img_dzoom_state;

constexpr mw_cmd_t REC_SET = 0xBA000005;
constexpr uint32_t REC_ZOOM_LEAVES_1X = 0xBA00800C, REC_ZOOM_AT_1X = 0xBA00800B;
constexpr mw_cmd_t REC_BINNING = 0xBA002046, REC_PREVIEW_UPDATE = 0xBA00202F, REC_SENSOR_REINIT = 0xBA00200B;
constexpr mw_cmd_t SYS_BOARD_ID = 0xB0000002;
constexpr uint32_t HMSG_DZOOM_CHANGED = 0x40080006;
constexpr FLGPTN DONE_BIT = 1;
constexpr uint32_t FRAMES_AFTER_MODE_SWITCH = 6;
constexpr uint32_t COMPLETION_FRAMES = 3;
constexpr uint8_t DEFAULT_SPEED_INDEX = 2;
constexpr uint16_t REINIT_SPEED = 3;
constexpr int REPEAT_FRAMES = 2;
// A zoom ends in at most its steps' frames and three more; a stop waits this long for it (the video
// input halted would otherwise hold the caller for ever).
constexpr uint32_t STOP_WAIT_MS = 4000;

// Sensor types whose driver gives zoom tables.
constexpr uint8_t ZOOM_SENSOR_TYPES[] = {4, 6, 7, 8, 0x0B, 0x0D, 0x10, 0x11, 0x12, 0x17, 0x1B, 0x1C, 0x1F, 0x20, 0x21};

// By (previous change, change): rows no-no, no-yes, yes-no, yes-yes; columns the speed index 0-4.
constexpr uint8_t DELAYS[4][5] = {{0, 1, 2, 3, 4}, {0, 0, 0, 2, 2}, {2, 3, 4, 5, 6}, {2, 2, 2, 3, 4}};

bool zoom_sensor(uint8_t type) {
  for (uint8_t t : ZOOM_SENSOR_TYPES)
    if (t == type) return true;
  return false;
}

// Clamps the step into 0 to max_step, so callers may pass a target or a neighbour without checking
// it. Null means no table is in use, and callers test for that before reading a field.
const sensor_readout_entry* entry(int step) {
  if (!S.table) return nullptr;
  if (step < 0) step = 0;
  if (step > S.max_step) step = S.max_step;
  return &S.table[step];
}

uint8_t readout_of(int step) {
  const sensor_readout_entry* e = entry(step);
  return e ? e->column : 0;
}

void recorder(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { img_still_io.recorder(cmd, a, b); }

void read_tables() {
  sensor_status_t st{};
  sensor_get_status(&st);
  S.sensor_type = st.header[1];
  S.pattern = st.header[6];
  sensor_param_block_t pb{};
  sensor_get_param_block(&pb);
  S.step_count = static_cast<uint16_t>(pb.last_step[0]);
  S.min_step = 0;
  // The last usable index is cut to SENSOR_ZOOM_STEPS - 1, while step_count keeps the driver's own
  // number for the reported words.
  S.max_step = static_cast<uint16_t>(pb.last_step[0] < SENSOR_ZOOM_STEPS ? pb.last_step[0] : SENSOR_ZOOM_STEPS - 1);
  if (img_kernel_state.mode == IMG_MODE_STILL) {
    S.table = pb.tables[st.header[7] == 1 ? 13 : 12];
  } else {
    sensor_mode_info_t mi{};
    sensor_get_mode_info(&mi);
    S.table = mi.table;
  }
}

void take_words() {
  // max_ratio stays 0 without a table or with a last width of 0. Otherwise it comes from the
  // widths of the first and last steps: 1920 against 480 gives 4000, that is 4.0 times.
  S.words = img_dzoom_words_t{S.step_count, 0};
  const sensor_readout_entry *e0 = entry(0), *last = entry(S.max_step);
  if (e0 && last && last->width) S.words.max_ratio = static_cast<uint16_t>(uint32_t{e0->width} * 1000 / last->width);
}

void rescale_for(int step) {
  const sensor_readout_entry *e = entry(step), *e0 = entry(0);
  if (e && e0) img_rescale_aaa_windows(e->width, e->height, e0->width, e0->height);
}

// ---- the stages' own work, with the step before and after the move ----

void stage1_crop(int from, int to, bool change) {
  const sensor_readout_entry* e = entry(to);
  if (!e) return;
  recorder(REC_BINNING, 0, e->binning);
  // Runs once a zoom, since the frame step clears first_step when the last stage is done. With
  // exponent 2 at step 0 and 0 at the starting step the factor is 1 << 2 = 4; a negative
  // difference gives 1.
  if (!S.first_step) {
    const sensor_readout_entry* prev = entry(from);
    int shift = S.exponent0 - (prev ? prev->binning : 0);
    S.binning_factor = static_cast<uint16_t>(shift >= 0 ? 1u << shift : 1u);
    S.first_step = 1;
  }
  if (change) set_sensor_repeat_frame(REPEAT_FRAMES);   // refused outside the encode and timer modes
  sensor_set_zoom_index(static_cast<uint16_t>(to), C.direction);
  S.pattern = e->pipeline[0];
  rescale_for(to);
  recorder(REC_SET, REC_ZOOM_LEAVES_1X, 0);
  recorder(REC_PREVIEW_UPDATE, 0, 0);
}

void stage2_pace(int, int, bool) {}

// Stabilisation is not built, so the window takes no offsets.
void stage3_window(int, int to, bool change) {
  const sensor_readout_entry* e = entry(to);
  if (!e) return;
  if (change) sensor_apply_readout_nowait(static_cast<uint16_t>(to));
  // The window goes out as inclusive corners, hence the - 1: x 100 with width 640 ends at column
  // 739.
  vin_set_capture_window(e->x, e->y, uint32_t{e->x} + e->width - 1u, uint32_t{e->y} + e->height - 1u);
  printk("dzoom step %d: capture window %d %d %dx%d", to, e->x, e->y, e->width, e->height);
}

// The sensor's command entry takes no zoom commands (it answers every one -1), so the sensor mode
// change has nothing to send: the readout was programmed with the window.
void stage4_mode(int, int, bool) {}

void stage4_finished() {
  // Tells img_dzoom_check_done to take this frame as the end of the move. The increment goes back
  // to 1 because a sensor re-initialisation may have raised it to the whole table.
  S.completion_start = 1;
  S.reinit_done = 0;
  C.increment = 1;
  S.reinit_zoom_out = 0;
  if (C.stage[3].step == 0) recorder(REC_SET, REC_ZOOM_AT_1X, 0);
}

void (*const STAGE_WORK[IMG_DZOOM_STAGES])(int, int, bool) = {stage1_crop, stage2_pace, stage3_window, stage4_mode};

// One move of stage i; true when the stage is done.
bool stage_move(int i) {
  img_dzoom_stage_t& g = C.stage[i];
  if (g.state == DZ_STAGE_DONE) return true;
  // A delay of n costs n frames without a move: with 2, a stage that moved in frame 10 moves again
  // in frame 13.
  if (g.delay > 0) {
    g.delay--;
    return false;
  }
  int from = g.step;
  int to = C.direction == 0 ? from + C.increment : from - C.increment;
  // A move that reaches or passes the target lands on it. Going out from step 12 with increment 30
  // and target 0 gives -18, so the stage ends at 0 in one move. A target cut back to the stage's
  // own step ends it there too.
  bool finished = C.direction == 0 ? to >= C.target : to <= C.target;
  if (finished) to = C.target;
  bool change = readout_of(to) != readout_of(from);
  STAGE_WORK[i](from, to, change);
  // Stored before the finishing branch, because stage4_finished reads the last stage's step to
  // tell whether the zoom came back to step 0.
  g.step = static_cast<int16_t>(to);
  if (finished) {
    g.state = DZ_STAGE_DONE;
    g.prev_change = g.change = g.delay = 0;
    if (i == 3) stage4_finished();
    return true;
  }
  // The delay needs the change of the move before, so prev_change is overwritten only afterwards.
  // At speed index 2 a no-yes pair waits 0 frames and the yes-no pair that follows waits 4.
  g.delay = img_dzoom_delay(S.speed_index, g.prev_change != 0, change);
  g.prev_change = change;
  g.change = change;
  g.state = DZ_STAGE_RUNNING;
  return false;
}

}   // namespace

uint8_t img_dzoom_delay(uint8_t speed_index, bool previous_change, bool change) {
  if (speed_index > 4) speed_index = DEFAULT_SPEED_INDEX;
  return DELAYS[(previous_change ? 2 : 0) + (change ? 1 : 0)][speed_index];
}

// These refusals reflect the state at the moment of the call. Whether a zoom is already busy or a
// table exists is decided later, when the Image Manager runs img_dzoom_request.
int img_dzoom_post_request(const img_dzoom_req_t* req) {
  if (!req) return -1;
  uint8_t ss[7] = {};
  img_get_slowshutter_state(ss);
  if (ss[2] != 1) {
    printk("Not allow dzoom in slowshutter changing");
    return -1;
  }
  const img_kernel_state_t& k = img_kernel_state;
  if (k.mode == IMG_MODE_STILL || k.next_mode == IMG_MODE_STILL || k.mode == 2 || k.next_mode == 2) {
    printk("Not allow dzoom in capturing");
    return -1;
  }
  if (k.frame_in_mode < FRAMES_AFTER_MODE_SWITCH) {
    printk("Not allow dzoom right after mode switch");
    return -1;
  }
  return img_post_blocks(IMGR_DZOOM, 0, req, sizeof *req, nullptr, 0) < 0 ? -1 : 0;
}

// Without a table (a sensor without zoom steps, a video decoder's input, no source yet) there is
// nothing to move: a request that started would stay in progress for ever and hold every mode change.
void img_dzoom_request(const img_dzoom_req_t* req) {
  if (!req || C.busy || !S.table) return;
  C.active = 1;
  C.request_active = 1;
  C.direction = req->direction;
  int target = C.current;
  // The sum is made in 64 bits so that a huge step count cannot wrap before the clamp: from step
  // 3, 0xFFFFFFFF steps in simply give max_step. A direction other than 0 or 1 leaves the target
  // at the current step, and the request ends below without becoming busy.
  if (req->direction == 0) {
    int64_t t = int64_t{C.current} + req->steps;
    target = static_cast<int>(t > S.max_step ? S.max_step : t);
  } else if (req->direction == 1) {
    int64_t t = int64_t{C.current} - req->steps;
    target = static_cast<int>(t < S.min_step ? S.min_step : t);
  }
  C.target = static_cast<int16_t>(target);
  S.last_steps = static_cast<uint8_t>(req->steps);
  S.speed_index = req->speed >= 1 && req->speed <= 5 ? static_cast<uint8_t>(req->speed - 1) : DEFAULT_SPEED_INDEX;
  if (C.target == C.current) return;
  C.busy = 1;
  // clr_flg keeps the bits set in its pattern, so this drops only the done bit; a stop must not be
  // released by the end of an earlier zoom.
  if (S.done_flag > 0) clr_flg(S.done_flag, ~DONE_BIT);
  if (C.current == 0) recorder(REC_SET, REC_ZOOM_LEAVES_1X, 0);
  // All stages start from the current step, but only the first gets a slot here; the frame step
  // fills the others one a frame.
  for (img_dzoom_stage_t& g : C.stage) g = img_dzoom_stage_t{DZ_STAGE_IDLE, C.current, 0, 0, 0};
  for (int8_t& r : C.running) r = -1;
  C.running[0] = 0;
  C.frame_counter = 0;
  img_dzoom_aaa_switch(0);
  C.in_progress = 1;
}

void img_dzoom_frame_step() {
  // The wait (the DSP taking the frame's commands first) only matters while the zoom moves; an idle
  // zoom costs no task switch a frame.
  if (!zoom_sensor(S.sensor_type) || !C.active || !C.in_progress) return;
  dly_tsk(2);
  C.frame_counter++;
  // Filling an empty slot ends the pass, so the new stage first moves in the next frame. Frame 1
  // moves stage 1, frame 2 stages 1 and 2, and by frame 4 all four move. A finished stage's slot
  // stays empty.
  for (int i = 0; i < IMG_DZOOM_STAGES; i++) {
    if (C.running[i] < 0) {
      if (C.stage[i].state == DZ_STAGE_DONE) continue;
      C.running[i] = static_cast<int8_t>(i);
      break;
    }
    if (stage_move(C.running[i])) C.running[i] = -1;
  }
  // The current step follows a late stage, not the first, so during a move it lags behind what
  // img_dzoom_get_status reports as stage 1's step.
  C.current = C.stage[S.sensor_type == 6 ? 2 : 3].step;
  for (int8_t r : C.running)
    if (r >= 0) return;
  C.in_progress = 0;
  rescale_for(C.current);
  S.first_step = 0;
}

void img_dzoom_check_done() {
  S.frame++;
  if (!C.request_active || C.in_progress || !C.busy) return;
  // Relies on running after the frame step in the same frame. A move that ends in frame 100 sets
  // end_frame to 100, and the completion below runs in frame 103. The counter rises by one a call,
  // so the equality test cannot skip it.
  if (S.completion_start) {
    S.completion_start = 0;
    S.end_frame = S.frame;
  }
  if (S.frame != S.end_frame + COMPLETION_FRAMES) return;
  img_dzoom_aaa_switch(1);
  hmsg_post(HMSG_DZOOM_CHANGED);
  // Busy is cleared before the done bit is set, so a task released from img_dzoom_stop already
  // finds the zoom free for a new request.
  C.busy = 0;
  if (S.done_flag > 0) set_flg(S.done_flag, DONE_BIT);
  S.sync_requested = 0;
}

void img_dzoom_sync() {
  if (!C.busy || S.sync_requested) return;
  // The return to step 0 for a sensor re-initialisation must run to its end, so its target is not
  // cut. Otherwise stage 1 halts and the later ones catch up: with stage 1 at 7 and stage 4 at 4,
  // stage 4 still walks 5, 6, 7.
  if (!S.reinit_zoom_out) {
    int s1 = C.stage[0].step;
    if (C.direction == 0)
      C.target = static_cast<int16_t>(s1 + 1 > S.step_count ? S.step_count : s1);
    else
      C.target = static_cast<int16_t>(s1 < 1 ? 0 : s1);
  }
  S.sync_requested = 1;
  if (S.done_flag > 0) clr_flg(S.done_flag, ~DONE_BIT);
}

// Returns 0 whether the zoom ended or the wait timed out, and does not wait at all when the flag
// could not be made.
int img_dzoom_stop() {
  img_post(IMGR_DZOOM_SYNC, 0, 0);
  img_dzoom_status_t st{};
  img_dzoom_get_status(&st);
  if (st.busy && S.done_flag > 0) {
    FLGPTN got = 0;
    if (twai_flg(S.done_flag, DONE_BIT, TWF_ORW, &got, STOP_WAIT_MS) != E_OK)
      printk("dzoom stop: the zoom did not end within %d ms", static_cast<int>(STOP_WAIT_MS));
  }
  return 0;
}

void img_dzoom_reinit_sensor() {
  if (dsp_get_op_mode() == ENCODE_MODE) {
    if (C.current == 0 || S.reinit_done) return;
    S.reinit_zoom_out = 1;
    // An increment of the whole table lets each stage reach step 0 in a single move instead of
    // walking every step.
    C.increment = S.step_count ? S.step_count : 1;
    img_dzoom_req_t back{1, 0, REINIT_SPEED, S.step_count};
    img_dzoom_request(&back);
    S.reinit_done = 1;
    return;
  }
  sensor_set_zoom_index(0, 0);
  // The mode is read before sensor_init so that the sensor restarts in the one it had;
  // img_dzoom_init then clears the zoom records and reads the tables again.
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  sensor_init(mi.mode);
  img_dzoom_init();
  recorder(REC_SENSOR_REINIT, 0, 0);
}

void img_dzoom_clear() {
  // The flag's ID outlives the wipe, so the flag is created once and later calls reuse it. If
  // creation fails the ID is 0, and every use of the flag tests for > 0 first.
  int16_t flag = S.done_flag;
  S = img_dzoom_state_t{};
  S.done_flag = flag;
  C = img_dzoom_ctrl_t{};
  C.increment = 1;
  for (int8_t& r : C.running) r = -1;
  S.speed_index = 1;
  if (S.done_flag <= 0) {
    T_CFLG cf{TA_WMUL | TA_CLR, 0};
    ER_ID f = acre_flg(&cf);
    S.done_flag = f > 0 ? static_cast<int16_t>(f) : 0;
  }
}

void img_dzoom_init() {
  // Clearing comes first, as it would wipe what read_tables fills in. The words come last, so a
  // sensor type outside the list, which loses its table, reports a ratio of 0.
  img_dzoom_clear();
  read_tables();
  if (!zoom_sensor(S.sensor_type)) S.table = nullptr;
  take_words();
}

// Unlike img_dzoom_init this clears nothing: the current step survives a source selection, and the
// pattern and statistics window are taken for that step.
void img_dzoom_setup() {
  read_tables();
  const uint8_t source = img_vin_source.source;
  if (!zoom_sensor(S.sensor_type) || source == 0 || source >= 100) {
    S.table = nullptr;
    take_words();
    return;
  }
  const sensor_readout_entry* e = entry(C.current);
  if (e) S.pattern = e->pipeline[0];
  if (C.request_active) rescale_for(C.current);
  const sensor_readout_entry* e0 = entry(0);
  S.exponent0 = e0 ? e0->binning : 0;
  take_words();
}

void img_dzoom_aaa_switch(int on) {
  img_aaa_enable_t en{};
  // The record is read, changed and written back so that its other fields keep their values.
  // Switching on sets all three to 1, whatever they were before the zoom.
  img_get_aaa_enable(&en);
  if (!on) {
    en.ae = en.awb = en.af = 0;
    printk("3A Disable");
  } else {
    int32_t board = 0;
    QMP_system_cmd(SYS_BOARD_ID, reinterpret_cast<uintptr_t>(&board), 0);
    en.ae = en.awb = en.af = 1;
    printk("3A Recovery");
  }
  en.adj = 1;
  img_set_aaa_enable(&en);
}

int img_dzoom_get_status(img_dzoom_status_t* out) {
  if (!out) return -1;
  out->request_active = C.request_active;
  out->busy = C.busy;
  out->stage1_step = static_cast<uint16_t>(C.stage[0].step);
  return 0;
}

int img_dzoom_get_words(img_dzoom_words_t* out) {
  if (!out) return -1;
  *out = S.words;
  return 0;
}

int img_dzoom_get_ratio(uint32_t* out) {
  const sensor_readout_entry *e = entry(C.current), *e0 = entry(0);
  // Widths are compared only between steps of equal binning. Then 1920 at step 0 against 1280 now
  // gives 1500.
  if (!out || !e || !e0 || !e->width || e->binning != e0->binning || e->binning > 1) return -1;
  *out = uint32_t{e0->width} * 1000 / e->width;
  return 0;
}

namespace {

struct share_row {
  uint8_t source, w, h;
};
// Percentages of the active width and height that the statistics window covers, by video source; a
// source not listed takes 90 and 80.
constexpr share_row SHARES[] = {{1, 97, 96}, {3, 90, 75}, {13, 90, 75}, {11, 90, 70}, {5, 80, 80}, {16, 80, 80}};
constexpr uint16_t MIN_TILE = 16;

}   // namespace

int img_rescale_aaa_windows(uint16_t w, uint16_t h, uint16_t full_w, uint16_t full_h) {
  // Works on a copy that is written back only at the end, so the early returns for an empty grid
  // or too small a tile leave the window in use untouched. At full size the stored full window is
  // put back instead of being computed.
  img_aaa_window_rec win = img_aaa.win_video;
  if (w == full_w && h == full_h) {
    if (img_aaa.win_full.columns) img_aaa.win_video = img_aaa.win_full;
    return 0;
  }
  if (!win.columns || !win.rows) return 0;
  uint8_t s = img_vin_source.source;
  uint32_t sw = 90, sh = 80;
  for (const share_row& r : SHARES)
    if (r.source == s) sw = r.w, sh = r.h;
  bool tall = s == 3 || s == 13;
  // The grid keeps its columns and rows and only the tiles change size. For 1280 x 720 at 90 and
  // 80 percent with 32 x 16 tiles, each tile is 36 x 36, and the window starts at column 64 and
  // row 72.
  uint32_t tw = (uint32_t{w} * sw / 100) / win.columns, th = (uint32_t{h} * sh / 100) / win.rows;
  if (tall && th * win.rows > 490) th = 480 / win.rows;
  if (tw <= MIN_TILE || th <= MIN_TILE) return 0;
  uint32_t cs = (w - win.columns * tw) / 2, rs = (h - win.rows * th) / 2;
  // Keeps the window of sources 3 and 13 within the first 490 lines. For 1080 lines and 16 rows
  // the tile height is cut from 50 to 30, the centred start of 300 would end at 780, and the start
  // becomes 10.
  if (tall && win.rows * th + rs > 490) rs = win.rows * th < 499 ? (500 - win.rows * th) / 2 : 0;
  win.tile_width = static_cast<uint16_t>(tw);
  win.tile_height = static_cast<uint16_t>(th);
  win.col_start = static_cast<uint16_t>(cs);
  win.row_start = static_cast<uint16_t>(rs);
  uint32_t area = tw * th;
  win.colour_shift = 0;
  // Finds the largest k with 2^k not above the tile's area: 36 x 36 = 1296 lies between 1024 and
  // 2048, so the shift is 10.
  for (int k = 15; k >= 1; k--)
    if (area >= (1u << k) && area < (2u << k)) {
      win.colour_shift = static_cast<uint8_t>(k);
      break;
    }
  win.luma_shift = 6;
  win.count_shift = 0;
  img_aaa.win_video = win;
  return 0;
}

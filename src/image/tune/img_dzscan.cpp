// The digital-zoom scan test. The recorder first takes the video mode of the input mode's group, with
// the encoder's memory for the scan's recordings. Each step goes through its stages: the zoom moved to
// the step and the pipeline watched there; a recording at the step, watched while it runs (the A/V
// sync monitor's off-sync reports counted); the video-capture and still stages the recorder's raw
// picture of the video and of the still pipeline at the step, then a watch; then a pause for the chip
// to cool. What a watch finds is the DSP's frame rate against the video input's. A step starts without
// the recordings of the steps before, and a failing stage removes them, so the card holds one step's
// at most. The table file's zoom records go into the sensor's zoom table of the selected mode, so the
// zoom walks them (the current settings walk that table as it is). Every stage first writes its
// testing state, so a watchdog reset inside it (a capture that waits on a DSP that hangs) is found at
// the next start.
#include "img_dzscan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/iav_api.h"
#include "src/drivers/soc/wdt.h"
#include "src/image/img_dzoom.h"
#include "src/image/img_frame.h"
#include "src/image/img_vin.h"
#include "src/mw/mw.h"
#include "src/mw/mw_api.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_system.h"
#include "src/mw/recorder/rec.h"
#include "src/storage/ff.h"
#include "src/storage/storage_util.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t WATCH_MS = 1000;
constexpr uint32_t WRITE_WAIT_MS = 1000;
constexpr uint16_t ZOOM_SPEED = 3;
constexpr uint32_t ZOOM_WAIT_MS = 3000;
constexpr const char* STAT_FILE = "D:\\dz_scan_stat.bin";
constexpr uint32_t RAW_VIDEO = 0x40020, RAW_STILL = 0x40021;
constexpr uint32_t COOL_S = 1;
constexpr int32_t DMF_MOVIES = 2;   // the media-file manager's kind of the movies
// The recorder's modes for the scan's recording: the movie recorder's record and its preview.
constexpr int32_t RQ_PREVIEW = 1, RQ_MOVIE = 5;
constexpr uint32_t FL_MOVIE = 0x30000000u;
// The encoder's memory for the scan's recordings: 6 Mbit/s at the rate control's quality bytes 50.
constexpr uint32_t SCAN_BPS = 6000000, SCAN_RATE_WORD = 64u << 23 | 100u << 16 | 50u << 8 | 50u;

uint32_t frames_per_s() {
  img_vin_info_t v{};
  if (img_get_vin_info(&v) != 0) return 30;
  return v.rate_code == 0 ? 30 : v.rate_code == 1 ? 60 : v.rate_code;
}

void real_watch(uint32_t ms, uint32_t* vin, uint32_t* dsp) {
  const uint32_t first = img_kernel_state.last_frame;
  dly_tsk(ms);
  *dsp = img_kernel_state.last_frame - first;
  *vin = ms * frames_per_s() / 1000;
}

int real_zoom_to(uint16_t step) {
  img_dzoom_status_t st{};
  img_dzoom_get_status(&st);
  if (st.stage1_step == step) return 0;
  img_dzoom_req_t req{};
  req.direction = step > st.stage1_step ? 0 : 1;
  req.speed = ZOOM_SPEED;
  req.steps = step > st.stage1_step ? step - st.stage1_step : st.stage1_step - step;
  if (img_dzoom_post_request(&req) != 0) return -1;
  // The request flag stays up once the zoom has taken a request: the move is over when the zoom is
  // no longer busy at the step (before the Image Manager hands the request on it is idle elsewhere).
  for (uint32_t waited = 0; waited < ZOOM_WAIT_MS; waited += 100) {
    dly_tsk(100);
    if (img_dzoom_get_status(&st) == 0 && !st.busy && st.stage1_step == step) return 0;
  }
  return -1;
}

// The recorder's raw picture of the step's pipeline, given back at once: what a stage captures waits
// on the DSP, so a microcode that hangs there leaves the stage for the watchdog.
int real_capture(int still) {
  uint32_t words[4] = {still ? RAW_STILL : RAW_VIDEO, 0, 0, 0};
  if (QMP_rec_cmd01c(words) != 0 || !words[1]) return -1;
  QMP_rec_cmd01d();
  return 0;
}

void real_wdt_enable(uint32_t ms) { wdt_enable(ms); }

int real_video_mode(uint16_t mode) {
  if (QMP_rec_cmd03b(mode, 0) != 0) return -1;
  return QMP_rec_setup_iav_memory(1, SCAN_BPS, SCAN_RATE_WORD, 0);
}

// The stop answers -1 for a recording that did not last until it (the recorder went back on an error:
// a file it could not make, a full card).
int real_record(int on) {
  const bool recording =
      mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(mw_rec_movie()), 0) == REC_STATE_MRECORD;
  const int32_t answer = mw_rec_transit(on ? RQ_MOVIE : RQ_PREVIEW, FL_MOVIE);
  return answer == 0 && (on || recording) ? 0 : -1;
}

// Through the media-file manager, so its lists and the folders it records into stay as they are.
int real_clear_recordings() { return QMP_dmf_del_all_files(DMF_MOVIES, 0, 0) < 0 ? -1 : 0; }

// ---- the frame-rate monitor's callbacks ----

int g_late, g_early, g_lost;
void vdsp_event(int event) {
  switch (event) {
    case 2: g_late++, printk("vdsp_late callback"); break;
    case 3: g_early++, printk("vdsp_eraly callback"); break;
    case 4: g_lost++, printk("vdsp_lost callback"); break;
    default: printk("Undefined callback in vdsp monitor!!"); break;
  }
}
mw_frmon_cb_t g_vdsp_cb = {vdsp_event, 1};

// The A/V sync monitor reports a recording gone off sync with 5 (its other events are not the scan's).
int g_offsync;
void avsync_event(int event) {
  if (event == 5) g_offsync++;
}
mw_frmon_cb_t g_avsync_cb = {avsync_event, 1};

// Adds or removes the callbacks at the VDSP and A/V sync monitors (a monitor not started: nothing to do).
void vdsp_callbacks(mw_cmd_t cmd) {
  const int32_t vdsp = mw_monitor_ids[MW_MON_VDSP], avsync = mw_monitor_ids[MW_MON_AVSYNC];
  if (vdsp >= 0) mw_monitor_func(cmd, static_cast<uintptr_t>(vdsp), reinterpret_cast<uintptr_t>(&g_vdsp_cb));
  if (avsync >= 0) mw_monitor_func(cmd, static_cast<uintptr_t>(avsync), reinterpret_cast<uintptr_t>(&g_avsync_cb));
}

// ---- the card's files ----

struct scan_files {
  char status[40], table[40], header[40];
};

scan_files names_of(uint8_t vin, uint8_t lcd, uint8_t current) {
  scan_files f{};
  const char* pre = current ? "cur_" : "";
  snprintf(f.status, sizeof f.status, "d:\\%sstatus_%d_%d.bin", pre, vin, lcd);
  snprintf(f.table, sizeof f.table, "d:\\table_%d_%d.bin", vin, lcd);
  snprintf(f.header, sizeof f.header, "d:\\%stable_%d_%d.h", pre, vin, lcd);
  return f;
}

int64_t size_of(const char* path) {
  FF_STAT st{};
  return ff_fstat(path, &st) == 0 ? static_cast<int64_t>(st.size) : -1;
}

bool read_all(const char* path, void* out, size_t n) {
  FF_FILE* f = ff_fopen(path, "rb");
  if (!f) return false;
  bool ok = ff_fread(out, 1, n, f) == static_cast<int64_t>(n);
  ff_fclose(f);
  return ok;
}

bool write_all(const char* path, const char* mode, const void* data, size_t n) {
  FF_FILE* f = ff_fopen(path, mode);
  if (!f) return false;
  bool ok = ff_fwrite(data, 1, n, f) == static_cast<int64_t>(n);
  ff_fclose(f);
  return ok;
}

// The scan's state between its stages: the status file's contents, the statistics, the zoom records.
struct scan_run {
  scan_files files;
  uint16_t steps = 0, cur = 0;
  std::vector<uint8_t> states, table;
  std::vector<uint16_t> errors;   // frame-rate errors a step
  std::vector<uint32_t> frames;   // DSP frames watched a step
};

void save(scan_run& r) {
  img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
  std::vector<uint8_t> status(4 + r.steps);
  storage_util::put_le16(status.data(), r.steps);
  storage_util::put_le16(status.data() + 2, r.cur);
  memcpy(status.data() + 4, r.states.data(), r.steps);
  if (!write_all(r.files.status, "wb", status.data(), status.size()))
    printk("dzscan: %s cannot be written", r.files.status);
  std::vector<uint8_t> stat(6 * (size_t{r.steps} + 1));
  memcpy(stat.data(), r.errors.data(), 2 * r.errors.size());
  memcpy(stat.data() + 2 * r.errors.size(), r.frames.data(), 4 * r.frames.size());
  if (!write_all(STAT_FILE, "wb", stat.data(), stat.size())) printk("dzscan: %s cannot be written", STAT_FILE);
  img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
  dly_tsk(WRITE_WAIT_MS);
}

// A line of the header file for a step that ended: its fifteen values (the step, its last state, the
// frames watched, the frame-rate errors, the monitor's late, early and lost frames, the first eight
// words of its zoom record), then the frame-rate error count and the dropped sound samples (none are
// measured here).
void header_line(scan_run& r, uint16_t step) {
  uint16_t rec[8] = {};
  if (step < r.steps) memcpy(rec, r.table.data() + size_t{step} * IMG_DZSCAN_ZOOM_RECORD, sizeof rec);
  char line[256];
  int n = snprintf(line, sizeof line, "\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d", step, r.states[step],
                   static_cast<int>(r.frames[step]), r.errors[step], g_late, g_early, g_lost);
  for (uint16_t w : rec) n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ",\t%d", w);
  snprintf(line + n, sizeof line - static_cast<size_t>(n), " // fr_error, %d, drop_smp_num, %d\n", r.errors[step], 0);
  if (!write_all(r.files.header, "ab", line, strlen(line))) printk("dzscan: %s cannot be written", r.files.header);
}

// The pipeline watched at the step: false on a frame-rate error (more than one frame off the video
// input's rate, or a frame the monitor called late, early or lost).
bool watch(scan_run& r) {
  img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
  const int events = g_late + g_early + g_lost;
  uint32_t vin = 0, dsp = 0;
  img_dzscan_io.watch(WATCH_MS, &vin, &dsp);
  img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
  r.frames[r.cur] += dsp;
  printk("%c[1;34mTesting step %d%c[m", 0x1b, r.cur, 0x1b);
  const bool off = (dsp > vin ? dsp - vin : vin - dsp) > 1 || g_late + g_early + g_lost != events;
  if (off) {
    r.errors[r.cur]++;
    printk("%c[1;34mTesting step %d, Frame Rate Error!!! vin:%d Vdsp:%d %c[m", 0x1b, r.cur, static_cast<int>(vin),
           static_cast<int>(dsp), 0x1b);
    printk("Total vdsp frame rate error number of this step: %d", r.errors[r.cur]);
  }
  return !off;
}

// The recordings of the steps before: a step starts without them, a failing stage leaves none.
void clear_recordings() {
  img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
  const int ret = img_dzscan_io.clear_recordings();
  if (ret != 0) printk("%c[1;31mrmdir error, ret num:%d%c[m", 0x1b, ret, 0x1b);
}

// A stage that failed: its fail state (the hang state for the stages without one), the step over,
// the recordings removed, the files written, the board rebooted to go on with the next step.
void fail_and_reboot(scan_run& r, uint8_t fail_state) {
  clear_recordings();
  r.states[r.cur] = fail_state;
  header_line(r, r.cur);
  r.cur++;
  save(r);
  img_dzscan_io.reboot();
}

// One stage of the current step: its testing state written, its work, its next state.
enum stage_result { STAGE_NEXT, STAGE_REBOOTED };
stage_result run_stage(scan_run& r, uint8_t testing, uint8_t next, uint8_t fail) {
  r.states[r.cur] = testing;
  save(r);
  img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
  if (testing == DZS_ZOOM_TESTING && img_dzscan_io.zoom_to(r.cur) != 0) {
    printk("dzscan: the zoom did not reach step %d", r.cur);
    fail_and_reboot(r, fail);
    return STAGE_REBOOTED;
  }
  if ((testing == DZS_CAPTURE_TESTING || testing == DZS_STILL_TESTING) &&
      img_dzscan_io.capture(testing == DZS_STILL_TESTING) != 0) {
    printk("dzscan: no %s picture at step %d", testing == DZS_STILL_TESTING ? "still" : "video", r.cur);
    fail_and_reboot(r, fail);
    return STAGE_REBOOTED;
  }
  const bool recording = testing == DZS_RECORD_TESTING;
  if (recording && img_dzscan_io.record(1) != 0) {
    printk("dzscan: the recorder did not record at step %d", r.cur);
    img_dzscan_io.record(0);
    fail_and_reboot(r, fail);
    return STAGE_REBOOTED;
  }
  const int offsync = g_offsync;
  const bool steady = watch(r);
  if (recording) {
    img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
    const bool stopped = img_dzscan_io.record(0) == 0;
    printk("AVoffsync num:%d, sec:%d", g_offsync - offsync, static_cast<int>(WATCH_MS / 1000));
    if (steady && !stopped) {
      printk("dzscan: the recording at step %d did not last its watch", r.cur);
      fail_and_reboot(r, fail);
      return STAGE_REBOOTED;
    }
  }
  if (!steady) {
    fail_and_reboot(r, fail);
    return STAGE_REBOOTED;
  }
  r.states[r.cur] = next;
  save(r);
  return STAGE_NEXT;
}

bool load(scan_run& r, uint8_t current) {
  const int64_t status_size = size_of(r.files.status);
  const int64_t table_size = current ? 0 : size_of(r.files.table);
  if (status_size < 0 || table_size < 0) {
    printk("status.bin or table.bin not exist!!!");
    return false;
  }
  // One read of the whole status (a longer file is refused below by its size).
  std::vector<uint8_t> status(static_cast<size_t>(std::min<int64_t>(status_size, 4 + IMG_DZSCAN_MAX_STEPS)));
  if (status.size() < 4 || !read_all(r.files.status, status.data(), status.size())) {
    printk("dzscan: %s holds no header", r.files.status);
    return false;
  }
  r.steps = storage_util::get_le16(status.data());
  r.cur = storage_util::get_le16(status.data() + 2);
  if (r.steps > IMG_DZSCAN_MAX_STEPS || status_size != 4 + int64_t{r.steps}) {
    printk("dzscan: %s is %d bytes, not the 4 + %d its steps need (at most %d steps)", r.files.status,
           static_cast<int>(status_size), r.steps, static_cast<int>(IMG_DZSCAN_MAX_STEPS));
    return false;
  }
  if (!current && table_size != int64_t{r.steps} * IMG_DZSCAN_ZOOM_RECORD) {
    printk("dzscan: %s is %d bytes, not the %d zoom records of %d bytes its status names", r.files.table,
           static_cast<int>(table_size), r.steps, static_cast<int>(IMG_DZSCAN_ZOOM_RECORD));
    return false;
  }
  // The steps are the sensor's zoom table: no more than its room.
  if (r.steps > SENSOR_ZOOM_STEPS) {
    printk("dzscan: %d steps, the sensor's zoom table has room for %d", r.steps, SENSOR_ZOOM_STEPS);
    return false;
  }
  r.states.assign(status.begin() + 4, status.end());
  r.table.resize(size_t{r.steps} * IMG_DZSCAN_ZOOM_RECORD);
  if (!current && !read_all(r.files.table, r.table.data(), r.table.size())) return false;
  r.errors.assign(size_t{r.steps} + 1, 0);
  r.frames.assign(size_t{r.steps} + 1, 0);
  if (r.cur == 0) {
    // A new scan: the statistics from zero.
    if (size_of(STAT_FILE) >= 0) {
      ff_remove(STAT_FILE);
      dly_tsk(WRITE_WAIT_MS);
    }
  } else if (size_of(STAT_FILE) == 6 * (int64_t{r.steps} + 1)) {
    std::vector<uint8_t> stat(6 * (size_t{r.steps} + 1));
    if (read_all(STAT_FILE, stat.data(), stat.size())) {
      memcpy(r.errors.data(), stat.data(), 2 * r.errors.size());
      memcpy(r.frames.data(), stat.data() + 2 * r.errors.size(), 4 * r.frames.size());
    }
  }
  return true;
}

const char* state_name(uint8_t s) {
  static const char* const NAMES[] = {
      "NOT_TESTED",          "ZOOM_TESTING",          "TESTING_ZOOM_PASS",          "TESTING_ZOOM_FAIL",
      "TESTING_ZOOM_HANG",   "RECORD_TESTING",        "TESTING_RECORD_PASS",        "TESTING_RECORD_FAIL",
      "TESTING_RECORD_HANG", "VIDEO_CAPTURE_TESTING", "TESTING_VIDEO_CAPTURE_PASS", "TESTING_VIDEO_CAPTURE_HANG",
      "STILL_TESTING",       "TESTING_STILL_PASS",    "TESTING_STILL_HANG"};
  return s <= DZS_STILL_HANG ? NAMES[s] : "?";
}

// The chip rests between steps, the watchdog kept off it.
void cool_chip() {
  for (uint32_t sec = 0; sec < COOL_S; sec++) {
    printk("Cooling chip for %d secs, sec:%d", static_cast<int>(COOL_S), static_cast<int>(sec));
    img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
    dly_tsk(1000);
  }
  img_dzscan_io.wdt_restart(IMG_DZSCAN_WATCHDOG_MS);
}

void lcd_setup(uint8_t lcd) {
  const bool pan = (lcd & 0x10) != 0 && lcd < 0x20;
  if (pan)
    printk("\x1b[0;32mPan Scan ON %d\x1b[0m", lcd);
  else
    printk("\x1b[0;32mPan Scan OFF %d\x1b[0m", lcd);
}

// The step found in a testing state is the one the reset cut: its hang state, and on to the next.
void resume(scan_run& r) {
  if (r.cur >= r.steps) return;
  uint8_t& s = r.states[r.cur];
  const uint8_t hung = s == DZS_ZOOM_TESTING      ? DZS_ZOOM_HANG
                       : s == DZS_RECORD_TESTING  ? DZS_RECORD_HANG
                       : s == DZS_CAPTURE_TESTING ? DZS_CAPTURE_HANG
                       : s == DZS_STILL_TESTING   ? DZS_STILL_HANG
                                                  : 0;
  if (!hung) return;
  s = hung;
  header_line(r, r.cur);
  r.cur++;
  save(r);
}

// The scan's zoom records and the sensor's table in use (the one the zoom walks): the file's records
// go in, or with the current settings the table's come out for the header's lines.
static_assert(sizeof(sensor_readout_entry) == IMG_DZSCAN_ZOOM_RECORD);
bool zoom_records(scan_run& r, uint8_t current) {
  sensor_mode_info_t mi{};
  if (sensor_get_mode_info(&mi) != 0 || !mi.table) {
    printk("dzscan: the sensor has no zoom table in use");
    return false;
  }
  if (current)
    memcpy(r.table.data(), mi.table, r.table.size());
  else
    memcpy(static_cast<void*>(mi.table), r.table.data(), r.table.size());
  return true;
}

// The video set-up the scan ran under, after the steps' lines: the video preprocessing record last
// sent, the window of the zoom's step, the sensor's mode. The fields this camera's set-up does not hold
// (the encode offset, the 3A data FIFO, the noise filter and stabiliser strengths in the record, the
// preview format, the pipeline-flush switch) are 0.
void video_setup_dump(const scan_run& r) {
  video_preproc_req pre{};
  if (!iav_video_preproc(&pre)) {
    printk("dzscan: no video set-up to write");
    return;
  }
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  sensor_status_t st{};
  sensor_get_status(&st);
  uint32_t ratio = 1000, cx = 0, cy = 0;
  img_dzoom_get_ratio(&ratio);
  img_dzoom_status_t zs{};
  img_dzoom_get_status(&zs);
  if (mi.table && zs.stage1_step < SENSOR_ZOOM_STEPS) {
    const sensor_readout_entry& e = mi.table[zs.stage1_step];
    cx = e.x + e.width / 2u;
    cy = e.y + e.height / 2u;
  }
  const uint32_t rate = pre.vin_frame_rate;
  const uint32_t decimation = dsp_vin_decimation(rate);
  const struct {
    const char* name;
    uint32_t value;
  } lines[] = {{"Input format:%d\n", pre.input_format},
               {"Sensor id:%d\n", pre.sensor_id},
               {"keep_states:%d\n", pre.keep_states},
               {"vin_frame_rate:%d\n", rate},
               {"vidcap_w:%d\n", pre.vidcap_w},
               {"vidcap_h:%d\n", pre.vidcap_h},
               {"main_w:%d\n", pre.main_w},
               {"main_h:%d\n", pre.main_h},
               {"encode_w:%d\n", pre.encode_w},
               {"encode_h:%d\n", pre.encode_h},
               {"encode_x:0x%x\n", 0},
               {"preview_w:%d\n", pre.preview_w},
               {"preview_h:%d\n", pre.preview_h},
               {"input_center_x:%d\n", cx},
               {"input_center_y:%d\n", cy},
               {"zoom_factor_x:%d\n", ratio},
               {"zoom_factor_y:%d\n", ratio},
               {"aaa_data_fifo_start:%d\n", 0},
               {"sensor_readout_mode:%d\n", mi.mode},
               {"noise_filter_strength:%d\n", 0},
               {"image_stabilize_strength:%d\n", 0},
               {"bit_resolution:%d\n", st.header[5]},
               {"bayer_pattern:%d\n", img_dzoom_state.pattern},
               {"preview_format:%d\n", 0},
               {"no_pipelineflush:%d\n", 0},
               {"preview_frame_rate:%d\n", rate},
               {"vin_decimation_frame_rate:%d\n", decimation}};
  std::string text;
  for (const auto& l : lines) {
    char line[64];
    snprintf(line, sizeof line, l.name, static_cast<int>(l.value));
    text += line;
  }
  if (!write_all(r.files.header, "ab", text.data(), text.size()))
    printk("dzscan: %s cannot be written", r.files.header);
}

void end_scan() {
  vdsp_callbacks(MW_MON_REMOVE_CALLBACK);
  img_dzscan_io.wdt_disable();
}

}   // namespace

img_dzscan_io_t img_dzscan_io = {real_watch,  real_zoom_to, real_capture,    mw_reboot,   real_wdt_enable,
                                 wdt_restart, wdt_disable,  real_video_mode, real_record, real_clear_recordings};

// The input modes' groups (0, 12, 13; 1, 11; 2; 3, 5, 7, 9, 10; 4, 6, 8; 20; 21 to 36): each group's
// zoom records and the recorder's video mode for them, by input mode.
uint16_t img_dzscan_video_mode(uint8_t vin) {
  static constexpr uint8_t MODE_OF[37] = {1, 3,  4,  5,  10, 5,  10, 5,  10, 5,  5,  3,  1,  1,  0,  0,  0,  0, 0,
                                          0, 11, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13};
  return vin < sizeof MODE_OF ? MODE_OF[vin] : 0;
}

namespace {

int scan(uint8_t vin, uint8_t lcd, uint8_t current) {
  img_dzscan_io.wdt_enable(IMG_DZSCAN_WATCHDOG_MS);
  g_late = g_early = g_lost = g_offsync = 0;
  vdsp_callbacks(MW_MON_ADD_CALLBACK);
  scan_run r;
  r.files = names_of(vin, lcd, current);
  if (!load(r, current)) {
    // Left running, the watchdog would reset the board four seconds after a refusal.
    end_scan();
    printk("Usage: t img -dzscan  [vin] [lcd] \n");
    return -1;
  }
  lcd_setup(lcd);
  const uint16_t mode = img_dzscan_video_mode(vin);
  if (mode == 0) {
    printk("Unknown Enc mode!!");
    end_scan();
    return -1;
  }
  // The mode first: its zoom table is the one the records go into.
  if (img_dzscan_io.video_mode(mode) != 0) {
    printk("dzscan: the recorder did not take video mode %d", mode);
    end_scan();
    return -1;
  }
  if (!zoom_records(r, current)) {
    end_scan();
    return -1;
  }
  resume(r);
  while (r.cur < r.steps) {
    uint8_t& s = r.states[r.cur];
    if (r.cur == 0) {
      printk("Skip step 0, assume pass");
      s = DZS_STILL_PASS;
      r.cur++;
      save(r);
      continue;
    }
    stage_result st = STAGE_NEXT;
    switch (s) {
      case DZS_NOT_TESTED:
        clear_recordings();
        st = run_stage(r, DZS_ZOOM_TESTING, DZS_RECORD_TESTING, DZS_ZOOM_FAIL);
        break;
      case DZS_RECORD_TESTING: st = run_stage(r, DZS_RECORD_TESTING, DZS_RECORD_PASS, DZS_RECORD_FAIL); break;
      case DZS_RECORD_PASS:
        printk("TESTING_RECORD_PASS");
        st = run_stage(r, DZS_CAPTURE_TESTING, DZS_CAPTURE_PASS, DZS_CAPTURE_HANG);
        break;
      case DZS_CAPTURE_PASS:
        printk("TESTING_VIDEO_CAPTURE_PASS");
        st = run_stage(r, DZS_STILL_TESTING, DZS_STILL_PASS, DZS_STILL_HANG);
        break;
      case DZS_STILL_PASS:
        printk("TESTING_STILL_PASS");
        cool_chip();
        header_line(r, r.cur);
        r.cur++;
        save(r);
        break;
      default:
        // The end states of a step cut short (and anything past the table's states): the step is over.
        if (s <= DZS_STILL_HANG)
          printk("###Should not enter!! %s", state_name(s));
        else
          printk("dzscan: step %d in state %d: a failure", r.cur, s);
        r.cur++;
        save(r);
        break;
    }
    if (st == STAGE_REBOOTED) return -1;
  }
  video_setup_dump(r);
  end_scan();
  printk("-----------------------------------------------------");
  printk("####Dzoom scan test done");
  return 0;
}

}   // namespace

// The file names are narrow: the caller's task may take UTF-16 names (the application's do).
int img_dzscan_test(uint8_t vin, uint8_t lcd, uint8_t current) {
  ID task = 0;
  const int wide = get_tid(&task) == E_OK ? ff_get_unicode(task) : 0;
  if (wide) ff_set_unicode(task, 0);
  const int answer = scan(vin, lcd, current);
  if (wide) ff_set_unicode(task, wide);
  return answer;
}

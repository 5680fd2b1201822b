// The still sequences of image-kernel mode 4. Each sensor type has its member: the steps are the same
// skeleton (arm, apply the still, ask the recorder for the capture, fire the flash, wait for the
// picture, repeat for a burst) and the members differ in a few numbers, which the table below holds.
// The members with a mechanical shutter and those that time a trigger pulse from the sensor's
// electronic-shutter entry are not here: a still that needs one ends at once, as does a sensor type
// no member serves (the kernel would otherwise wait in mode 4 for ever).
#include "img_still_seq.h"

#include <cstring>
#include <iterator>

#include "img_colour.h"
#include "img_frame.h"
#include "img_shading.h"
#include "img_snapshot.h"
#include "img_vin.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/dsp/iav_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

img_still_result_t img_still_result;
img_capture_ctrl_t img_capture_ctrl;
img_flash_cfg_t img_flash_cfg;
img_still_timing_t img_still_timing;
img_mode5_state_t img_mode5_state;
img_still_ops img_still_io = {mw_recorder_func};
uint8_t img_flash_unit = 0;

void img_still_io_default() { img_still_io = {mw_recorder_func, img_dsp_timer_mode, stop_jpeg}; }

// The Image Manager runs every frame: it does not wait for the DSP to report the mode.
int img_dsp_timer_mode() {
  const timer_mode_req t{0, 1};
  return set_video_timer_mode(&t);
}

namespace {

constexpr mw_cmd_t REC_CAPTURE = 0xBA00202C, REC_STILL_REACHED = 0xBA000045, REC_CHECK_IDLE = 0xBA00203F,
                   REC_PREVIEW_FLAG = 0xBA00202D, REC_CAPTURE_IN_VIDEO = 0xBA002032, REC_START_MJPEG = 0xBA002038,
                   REC_APPLY_VIDEO_MODE = 0xBA00200B, REC_CORE_SET = 0xBA000005;
constexpr uintptr_t REC_SET_BURST_COUNT = 0xBA008006;
// Mode 5's way back: from its first frame with a change pending (not before frame 12) six frames to
// the timer mode, three more to the video readout, ten in all to the change.
constexpr uint32_t MODE5_BACK_FROM = 12, MODE5_BACK_TIMER = 6, MODE5_BACK_READOUT = 3, MODE5_BACK_DONE = 10;
constexpr int STILL_SENSOR_MODE = 14, MODE5_SENSOR_MODE = 16;
constexpr uint8_t MODE5_PATTERN = 21;   // the sensor status's slot of mode 16's window
constexpr hmsg_code_t HMSG_STILL_EXPOSED = 0x40080009;
constexpr uint8_t PULSE_FLASH_MAX = 50;   // flash bytes 1-50 fire by the sensor's trigger pulse
constexpr uint16_t STILL_MECH_SHUTTER = 0x10, STILL_BURST = 0x08;

struct member_t {
  const char* name;
  uint8_t apply_step;         // the still's exposure and image parameters
  uint8_t kind, kind_pulse;   // the raw-capture kind without and with a pulse flash armed
  uint8_t flash_step;         // the GPIO flash, when armed
  uint8_t message_step;       // "still exposed" to the application
  uint8_t capture_regs;       // at step 7 the sensor's capture mode takes the flash byte
  uint8_t pulse_record;       // the trigger pulse armed at step 1, disabled at the end
  uint8_t still_hooks;        // the sensor's still-begin at step 1 and still-end at the end
  uint8_t preview_flag;       // the recorder's preview flag at the end
  uint16_t end_wait;          // ticks before it
  uint8_t mshutter;           // the mechanical shutter released and the frame starts freed at each picture's end
  uint8_t board_signal;       // after the flash step, the board's signal line (the type-4 electronic still)
};
enum member_id : int8_t {
  M_NONE = -1,
  M_GPIO_FLASH,
  M_PULSE_FLASH,
  M_BASIC_DELAYED,
  M_ESHUTTER_BASIC,
  M_ESHUTTER_B,
  M_MSHUTTER_A,
  M_ESHUTTER_PULSE,
};
const member_t MEMBERS[] = {
    {"still_gpio_flash", 3, 1, 2, 6, 6, 1, 0, 0, 0, 0, 0, 0},
    {"still_pulse_flash", 2, 1, 1, 5, 6, 0, 1, 0, 0, 0, 0, 0},
    {"still_basic_delayed", 2, 0, 0, 0, 5, 0, 0, 0, 1, 165, 0, 0},
    {"still_eshutter_basic", 2, 1, 1, 5, 5, 0, 1, 1, 0, 0, 0, 1},
    {"still_eshutter_b", 2, 1, 1, 6, 7, 1, 0, 0, 1, 0, 0, 0},
    // Steps on its own frame counter from the Snapshot task's frame; these are unused.
    {"still_mshutter_a", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    // Its pulse and exposure steps by the core clock (eshutter_pulse_step); the trigger pulse armed.
    {"still_eshutter_pulse", 0, 2, 2, 0, 7, 0, 1, 0, 0, 0, 0, 1},
};
// The sensor's electronic-shutter entry as the pulse-flash still reads it (our layout: the driver's
// record names no fields): a valid, the line the shutter opens on (c) and the readout mode's first
// line a pulse may start on (d). A flash byte of 1 lights one line, 2 two, any other 13.
constexpr uint8_t ESHUTTER_VALID = 1;
constexpr uint32_t PULSE_LINES_1 = 1, PULSE_LINES_2 = 2, PULSE_LINES_OTHER = 13;
constexpr int PULSE_END_SENSOR_MODE = 15;
constexpr uint32_t PULSE_END_WAIT_TICKS = 90;
constexpr uint32_t FAST_CORE_HZ = 180000000;

constexpr mw_cmd_t SYS_BOARD_ID = 0xB0000002;
constexpr int32_t BOARD_SIGNAL_41 = 0x302, BOARD_SIGNAL_57 = 0x303;

img_kernel_state_t& K = img_kernel_state;
img_still_timing_t& T = img_still_timing;
int8_t g_member = M_NONE;

uint32_t now_ms() { return img_now_ms(); }

uint8_t sensor_type() {
  sensor_status_t st{};
  sensor_get_status(&st);
  return st.header[1];
}

const img_exposure_rec& picture_entry() {
  uint32_t i = T.picture < IMG_STILL_PICTURES ? T.picture : IMG_STILL_PICTURES - 1;
  return img_still_result.entry[i];
}
uint8_t flash_byte() { return picture_entry().flash; }

// The picture's shutter time in microseconds, and the longest the sensor's electronic shutter gives
// without a slow shutter (its property 0x12, at 30 frames a second). The lens record has no
// electronic maximum of its own: the sensor's is the limit a lens with a mechanical shutter goes
// beyond.
uint32_t shutter_us(int index) {
  uint32_t t = 0;
  sensor_get_shutter_time(index, &t);
  return t / 512;
}
uint32_t electronic_max_us() {
  sensor_properties_t p{};
  sensor_get_properties(&p);
  return shutter_us(p.v[9]);
}
bool beyond_electronic() { return shutter_us(picture_entry().shutter_index) > electronic_max_us(); }

// A still asked for with the mechanical shutter (flag bit 4) needs it when the lens has one and the
// picture's shutter time is beyond the electronic shutter's; otherwise the electronic sequence runs
// and the flag is cleared. The fixed lens has none: every still there is electronic.
bool mechanical_needed() {
  if (!(K.still_flags & STILL_MECH_SHUTTER)) return false;
  lens_info li{};
  lens_get_info(&li);
  bool needed = (li.caps & LENS_CAP_MSHUTTER) && beyond_electronic();
  if (!needed) K.still_flags = static_cast<uint16_t>(K.still_flags & ~STILL_MECH_SHUTTER);
  return needed;
}

int8_t choose_member(uint8_t type, uint8_t flash) {
  bool pulse = flash >= 1 && flash <= PULSE_FLASH_MAX;
  bool mech = mechanical_needed();
  switch (type) {
    case 28:
      if (mech) printk("FUNCTION NOT SUPPORTED!!!!!");
      return mech ? M_NONE : M_GPIO_FLASH;
    case 16:
    case 17:
    case 18:
    case 23:
    case 27:
    case 31:
    case 32:
    case 33: return M_PULSE_FLASH;
    case 6: return M_BASIC_DELAYED;
    case 4: return mech ? M_MSHUTTER_A : pulse ? M_ESHUTTER_PULSE : M_ESHUTTER_BASIC;
    // The type-7 sensor runs the type-4 skeleton (mechanical with or without a pulse flash, electronic
    // with a pulse flash, electronic), without the board's signal.
    case 7: return mech ? M_MSHUTTER_A : pulse ? M_ESHUTTER_PULSE : M_ESHUTTER_BASIC;
    case 13: return mech ? M_NONE : M_ESHUTTER_B;
    default: return M_NONE;
  }
}

}   // namespace

// The boards that take the type-4 electronic still's signal, each on a line of its own (set high as an
// output); the system's board id names them, any other board has none.
void img_still_board_signal() {
  int32_t id = 0;
  if (QMP_system_cmd(SYS_BOARD_ID, reinterpret_cast<uintptr_t>(&id), 0) != 0) return;
  const uint32_t pin = id == BOARD_SIGNAL_41 ? 41 : id == BOARD_SIGNAL_57 ? 57 : 0;
  if (!pin) return;
  gpio_set_func(pin, GPIO_FUNC_SW_OUTPUT);
  gpio_set(pin);
}

namespace {

void gpio_flash() {
  sensor_config_trigger_gpio(1);
  dly_tsk(2);
  sensor_set_trigger_gpio(1);
  dly_tsk(2);
  sensor_set_trigger_gpio(0);
}

void arm(const member_t& m) {
  T.wait_frames = 0;
  T.still_done = 0;
  img_start_lens_shading();
  uint8_t f = flash_byte();
  img_flash_cfg.pulse_flash_armed = f >= 1 && f <= PULSE_FLASH_MAX;
  img_flash_cfg.gpio_flash_armed = f > PULSE_FLASH_MAX;
  T.flash_pending = img_flash_cfg.gpio_flash_armed;
  // A pulse flash is fired by the sensor's strobe: the trigger line goes to its hardware function (the
  // GPIO-flash member hooks the flash's interrupt afresh for it).
  if (img_flash_cfg.pulse_flash_armed) {
    if (g_member == M_GPIO_FLASH) img_flash_irq_hook();
    sensor_config_trigger_gpio(0);
  }
  if (m.pulse_record) {
    sensor_trigger_pulse p{0, 1, 0, 0};
    sensor_set_trigger_pulse(&p);
  }
  if (m.still_hooks) sensor_still_begin();
}

// The still is taken from the video readout, so its exposure is written in the video readout's terms
// (the still shutter form would count lines of the still mode). The kernel keeps it as the still
// exposure; the video exposure is written back at the end.
void write_exposure(const img_exposure_rec& e) {
  img_exposure_io.shutter(0, e.shutter_index);
  img_exposure_io.gain(e.gain_index);
  img_exposure_io.iris(e.iris_index);
  img_aaa.dgain = e.dgain;
}

void apply_still() {
  const img_exposure_rec& e = picture_entry();
  if (e.ev_index && img_aaa.running[IMG_AE] == 1) {
    write_exposure(e);
    img_aaa.saved[IMG_EXP_STILL] = img_aaa.exposure[IMG_EXP_STILL] = img_aaa.exposure[IMG_EXP_CURRENT] = e;
    T.exposure_written = 1;
    uint32_t num = 0, den = 0;
    sensor_get_shutter_fraction(e.shutter_index, &num, &den);
    printk("still picture %d: shutter %d (%u/%u s), gain %d, ISO %d", static_cast<int>(T.picture),
           static_cast<int>(e.shutter_index), static_cast<unsigned>(num), static_cast<unsigned>(den),
           static_cast<int>(e.gain_index), static_cast<int>(e.exif_value));
  }
  if (img_aaa.wb_current.r) img_set_wb_gain(IMG_MODE_STILL, &img_aaa.wb_current);
  img_send_colour_of_mode();
  img_fill_still_exif(T.picture);
}

void tell_reached() {
  if (T.reached_told) return;
  T.reached_told = 1;
  img_still_io.recorder(REC_STILL_REACHED, 0, 0);
}

void release_shutter() {
  lens_mech_shutter(0);
  img_snapshot_disarm();
}

void disarm(const member_t& m) {
  if (m.pulse_record) {
    sensor_trigger_pulse p{0, 0, 0, 0};
    sensor_set_trigger_pulse(&p);
  }
  if (m.still_hooks) sensor_still_end();
  if (m.mshutter) release_shutter();
  // The interrupt lines stay as start-up found them.
  img_flash_cfg.pulse_flash_armed = img_flash_cfg.gpio_flash_armed = img_flash_cfg.trigger_state = 0;
  T.flash_pending = 0;
}

void finish(const member_t* m) {
  printk("Consumption time is %d", static_cast<int>(now_ms() - T.start_ms));
  img_restore_capture_window();
  if (T.exposure_written) {
    write_exposure(img_aaa.exposure[IMG_EXP_VIDEO]);
    img_aaa.exposure[IMG_EXP_CURRENT] = img_aaa.exposure[IMG_EXP_VIDEO];
  }
  if (m) {
    disarm(*m);
    if (m->end_wait) dly_tsk(m->end_wait);
    if (m->preview_flag) img_still_io.recorder(REC_PREVIEW_FLAG, 0, 0);
  }
  tell_reached();
  T.remaining = 0;
  T.still_done = 1;
}

void give_up(const member_t& m, const char* what) {
  printk("still: %s, given up after %d frames", what, static_cast<int>(T.wait_frames));
  finish(&m);
}

}   // namespace

int img_set_burst_total(uint8_t total) {
  K.burst_total = total;
  return 0;
}

bool img_still_burst_asks() {
  if (T.pictures < 2 || T.asked >= T.pictures) return false;
  T.asked++;
  return true;
}

img_burst_record_t img_burst_record = {1, {}};

void img_burst_record_init() {
  img_burst_record = {1, {}};
  K.burst_total = 1;
}

int img_set_burst_record(const uint8_t* rec) {
  if (!rec) return -1;
  static_assert(sizeof img_burst_record == IMG_BURST_RECORD_BYTES);
  memcpy(&img_burst_record, rec, IMG_BURST_RECORD_BYTES);
  img_set_burst_total(img_burst_record.count);
  img_still_io.recorder(REC_CORE_SET, REC_SET_BURST_COUNT, img_burst_record.count);
  return 0;
}

int img_request_raw_capture(uint32_t kind, int16_t count) {
  uint32_t words[2] = {kind, static_cast<uint32_t>(static_cast<uint16_t>(count))};
  return img_still_io.recorder(REC_CAPTURE, 0, reinterpret_cast<uintptr_t>(words));
}

void img_capture_ctrl_start() {
  img_capture_ctrl = img_capture_ctrl_t{};
  img_capture_ctrl.last_raw_count = dsp_get_raw_pic_count();
}

int img_raw_capture_progress(img_raw_progress_t* out) {
  img_capture_ctrl_t& c = img_capture_ctrl;
  uint8_t op = dsp_get_enc_op_mode(), state = dsp_get_enc_state();
  uint32_t total = dsp_get_jpeg_pic_total();
  if (total == 0 && c.pictures_seen) {
    c.raw_seen = 1;
    c.pictures_seen = 0;
  } else {
    if (total > c.last_pic_total) c.raw_seen = 1;
    if (total) c.pictures_seen = 1;
  }
  // The DSP keeps every raw picture at one address: its counter tells one from the next.
  uint32_t raws = dsp_get_raw_pic_count();
  if (raws != c.last_raw_count && c.raw_seen) {
    c.raw_seen = 0;
    printk("@@@@@One more raw captured, time:%d @@@@@", static_cast<int>(now_ms()));
  }
  c.last_pic_total = total;
  c.last_raw_count = raws;
  img_raw_progress_t p{};
  p.count = total / 2;
  p.raw_done = op == RJPEG_MODE && state == 0 && total != 0 && c.last_enc_state != 0;
  p.more_pending = c.more_pending;
  c.last_enc_state = state;
  if (out) *out = p;
  return 0;
}

namespace {

// The video source's pattern (its capture window) and sensor mode, by source.
struct restore_row {
  uint8_t source, pattern, sensor_mode;
};
constexpr restore_row RESTORE[] = {{1, 0, 0},    {3, 1, 1},    {4, 2, 2},   {5, 3, 3},  {6, 4, 4},
                                   {8, 5, 5},    {9, 6, 6},    {10, 7, 7},  {11, 8, 8}, {12, 9, 9},
                                   {13, 10, 10}, {14, 11, 11}, {16, 12, 18}};

void set_pattern_window(uint8_t pattern) {
  sensor_status_t st{};
  sensor_get_status(&st);
  if (pattern >= std::size(st.slots)) return;
  const sensor_mode_slot& m = st.slots[pattern];
  vin_set_capture_window(m.win_x, m.win_y, m.win_x + m.win_width - 1u, m.win_y + m.win_height - 1u);
}

}   // namespace

// A still that switched the sensor to its still mode gives the video source's window and mode back;
// the normal stills here take their picture from the video readout and change neither, so for them
// only the statistics switch is applied again.
void img_restore_capture_window() {
  if (img_still_timing.sensor_switched) {
    img_still_timing.sensor_switched = 0;
    for (const restore_row& r : RESTORE) {
      if (r.source != img_vin_source.source) continue;
      set_pattern_window(r.pattern);
      set_sensor_mode(r.sensor_mode);
      break;
    }
  }
  img_set_aaa_stat_switch(K.aaa_stat_switch);
}

namespace {

// The next picture of a burst from its step 1, when one is due; false for the last.
bool next_picture(const img_raw_progress_t& p) {
  if (T.remaining <= 1 || p.more_pending) return false;
  T.remaining--;
  T.picture++;
  // The DSP restarts its picture total with each capture.
  img_capture_ctrl.last_pic_total = 0;
  K.frame_in_mode = 0;   // the next frame is step 1 of the next picture
  return true;
}

// The mechanical-shutter still (sensor type 4) on its own frame counter: armed at its first frame,
// the Snapshot task names the frame its picture is taken in (2 or 3) at the first frame start; the
// recorder's raw capture there, the exposure two frames later, the picture's end from three frames
// after its frame, its end (or the next picture of a burst) from six.
uint32_t mshutter_step() {
  const member_t& m = MEMBERS[M_MSHUTTER_A];
  const uint32_t f = ++T.frame_count;
  if (f == 1) {
    T.wait_frames = 0;
    T.picture_done = 0;
    img_snapshot_arm(now_ms());
    img_start_lens_shading();
    img_mshutter_timer_setup();
    return T.still_done;
  }
  if (!T.mshutter_frame) {
    // No frame start has reached the task.
    if (++T.wait_frames >= IMG_STILL_ENCODER_WAIT) give_up(m, "the sensor's frame start never came");
    return T.still_done;
  }
  const uint32_t at = T.mshutter_frame;
  if (f == at) {
    if (img_still_io.recorder(REC_CHECK_IDLE, 0, 0) != 0) {
      if (++T.wait_frames >= IMG_STILL_ENCODER_WAIT) {
        give_up(m, "the encoder never became ready");
        return T.still_done;
      }
      T.frame_count--;   // this frame again
      return T.still_done;
    }
    T.wait_frames = 0;
    img_request_raw_capture(beyond_electronic() ? 0 : 1, 0);
    sensor_status_t st{};
    sensor_get_status(&st);
    set_pattern_window(st.header[7]);
    if (img_aaa.wb_current.r) img_set_wb_gain(IMG_MODE_STILL, &img_aaa.wb_current);
    img_send_colour_of_mode();
    return T.still_done;
  }
  if (f == at + 1) tell_reached();
  if (f == at + 2) {
    apply_still();
    hmsg_post(HMSG_STILL_EXPOSED);
  }
  if (f < at + 3) return T.still_done;
  img_raw_progress_t p{};
  img_raw_capture_progress(&p);
  if (p.raw_done) T.picture_done = 1;
  if (!T.picture_done) {
    if (++T.wait_frames >= IMG_STILL_PICTURE_WAIT) give_up(m, "the picture never came");
    return T.still_done;
  }
  if (f < at + 6) return T.still_done;
  T.wait_frames = 0;
  if (next_picture(p)) {
    release_shutter();
    T.frame_count = 0;
    return T.still_done;
  }
  finish(&m);
  return T.still_done;
}

// The type-4 electronic still with a pulse flash: the trigger pulse over the lines the sensor's
// electronic-shutter entry gives (moved by the flash offset), the raw capture at step 3 and the pulse
// and exposure at step 4 on a core clock above 180 MHz (both at step 4 on a slower one; the capture
// at step 1 when the entry's line lies before the mode's first), the sensor's pulse-end mode at step
// 6, the still's end after its picture with the board's signal.
uint32_t eshutter_pulse_step() {
  const member_t& m = MEMBERS[M_ESHUTTER_PULSE];
  const uint32_t step = K.frame_in_mode;
  const bool fast = rct_get_core_freq() > FAST_CORE_HZ;
  if (step == 1) {
    arm(m);
    T.picture_done = 0;
    T.capture_asked = 0;
    sensor_eshutter_entry e{};
    sensor_get_eshutter_entry(picture_entry().shutter_index, &e);
    if (e.a != ESHUTTER_VALID)
      printk(sensor_type() == 7 ? "mt9p401_e_shutter_with_flash is INVALID!!!!"
                                : "mt9p001_e_shutter_with_flash is INVALID!!!!");
    const uint8_t f = flash_byte();
    T.pulse_start = e.c + img_flash_offset;
    img_flash_offset = 0;
    T.pulse_end = T.pulse_start + (f == 1 ? PULSE_LINES_1 : f == 2 ? PULSE_LINES_2 : PULSE_LINES_OTHER);
    T.capture_asked = e.c < e.d;
    if (T.capture_asked) img_request_raw_capture(m.kind_pulse, 0);
    return T.still_done;
  }
  if ((step == 3 && fast) || (step == 4 && !fast)) {
    if (!T.capture_asked) img_request_raw_capture(m.kind_pulse, 0);
    T.capture_asked = 1;
    sensor_status_t st{};
    sensor_get_status(&st);
    set_pattern_window(st.header[7]);
  }
  if (step == 4) {
    sensor_trigger_pulse p{0, 1, static_cast<uint16_t>(T.pulse_start), static_cast<uint16_t>(T.pulse_end)};
    sensor_set_trigger_pulse(&p);
    apply_still();
  }
  if (step == 5) tell_reached();
  if (step == 6) {
    set_sensor_mode(PULSE_END_SENSOR_MODE);
    dly_tsk(PULSE_END_WAIT_TICKS);
    sensor_trigger_pulse p{0, 0, 0, 0};
    sensor_set_trigger_pulse(&p);
  }
  if (step == m.message_step) hmsg_post(HMSG_STILL_EXPOSED);
  // The encoder's end is an edge: it is followed from the capture on, judged from step 6 (7).
  img_raw_progress_t p{};
  if (T.capture_asked) img_raw_capture_progress(&p);
  if (p.raw_done) T.picture_done = 1;
  if (step < (fast ? 6u : 7u)) return T.still_done;
  if (!T.picture_done) {
    if (++T.wait_frames >= IMG_STILL_PICTURE_WAIT) give_up(m, "the picture never came");
    return T.still_done;
  }
  T.wait_frames = 0;
  if (step < 8) return T.still_done;
  if (next_picture(p)) return T.still_done;
  if (sensor_type() == 4) img_still_board_signal();
  finish(&m);
  return T.still_done;
}

}   // namespace

uint32_t img_still_vsync() {
  const uint32_t step = K.frame_in_mode;
  if (step == 1 && T.remaining == 0) {
    // A new still: its pictures, its member, a clean progress check.
    T = img_still_timing_t{};
    T.remaining = (K.still_flags & STILL_BURST) && K.burst_total > 1 ? K.burst_total : 1;
    T.pictures = T.remaining;
    T.asked = 1;
    T.start_ms = now_ms();
    img_capture_ctrl_start();
    img_init_still_exif();
    uint8_t type = sensor_type();
    g_member = choose_member(type, img_still_result.entry[0].flash);
    if (g_member == M_NONE) {
      printk("still: no still sequence for sensor type %d", type);
      finish(nullptr);
      return T.still_done;
    }
  }
  if (g_member == M_NONE || T.still_done) return T.still_done;
  if (g_member == M_MSHUTTER_A) return mshutter_step();
  if (g_member == M_ESHUTTER_PULSE) return eshutter_pulse_step();
  const member_t& m = MEMBERS[g_member];
  if (step == 1) arm(m);
  if (step == m.apply_step) apply_still();
  if (step == 4) {
    if (img_still_io.recorder(REC_CHECK_IDLE, 0, 0) != 0) {
      if (++T.wait_frames >= IMG_STILL_ENCODER_WAIT) {
        give_up(m, "the encoder never became ready");
        return T.still_done;
      }
      K.frame_in_mode = 3;
      return T.still_done;
    }
    T.wait_frames = 0;
    img_request_raw_capture(img_flash_cfg.pulse_flash_armed ? m.kind_pulse : m.kind, 0);
    return T.still_done;
  }
  if (step == 5) tell_reached();
  if (step == m.flash_step && T.flash_pending) gpio_flash();
  if (step == m.flash_step && m.board_signal && sensor_type() == 4) img_still_board_signal();
  if (step == m.message_step) hmsg_post(HMSG_STILL_EXPOSED);
  if (step == 7 && m.capture_regs) {
    sensor_set_capture_mode(0, flash_byte());
    sensor_write_capture_regs(img_flash_cfg.pulse_flash_armed, 1);
  }
  if (step < 7) return T.still_done;
  img_raw_progress_t p{};
  img_raw_capture_progress(&p);
  if (!p.raw_done) {
    if (++T.wait_frames >= IMG_STILL_PICTURE_WAIT) give_up(m, "the picture never came");
    return T.still_done;
  }
  T.wait_frames = 0;
  if (next_picture(p)) return T.still_done;
  finish(&m);
  return T.still_done;
}

void img_still_end_now() {
  if (T.still_done || !T.remaining || g_member == M_NONE) return;
  printk("still: cut short at picture %d of %d", static_cast<int>(T.picture) + 1, static_cast<int>(T.pictures));
  finish(&MEMBERS[g_member]);
}

void img_raw_capture_vsync() {
  img_capture_ctrl_t& c = img_capture_ctrl;
  switch (K.frame_in_mode) {
    case 1:
      T = img_still_timing_t{};
      img_capture_ctrl_start();
      return;
    case 3:
      img_request_raw_capture(0, 1);
      c.pic_total = 0;
      return;
    case 5: tell_reached(); return;
    default: break;
  }
  if (K.frame_in_mode < 6) return;
  if (dsp_get_enc_op_mode() == RJPEG_MODE && dsp_get_enc_state() == 0) c.pic_total = dsp_get_jpeg_pic_total();
  if (c.more_pending == 1 || (c.pic_total && K.raw_target == c.pic_total / 2)) {
    K.raw_target = 0;
    K.capture_done = 1;
    return;
  }
  if (++T.wait_frames >= IMG_STILL_PICTURE_WAIT) {
    printk("still: the raw capture never ended, given up after %d frames", static_cast<int>(T.wait_frames));
    img_restore_capture_window();
    K.raw_target = 0;
    K.capture_done = 1;
  }
}

uint8_t img_raw_capture_params[IMG_RAW_CAPTURE_PARAMS_BYTES];

void img_raw_encode_vsync() {
  const uint32_t f = K.frame_in_mode;
  if (f == 1) {
    printk("=== raw encode 1st vsync ===");
    T = img_still_timing_t{};
    img_send_colour_of_mode();
  } else if (f == 3) {
    img_still_io.recorder(REC_CAPTURE_IN_VIDEO, 0, reinterpret_cast<uintptr_t>(img_raw_capture_params));
    tell_reached();
  } else if (f == 5) {
    K.capture_done = 1;
  }
  uint32_t y = 0, uv = 0, pitch = 0;
  dsp_get_encode_pic_info(&y, &uv, &pitch);
  printk("VD: %d RAW addr: 0x%08x", static_cast<int>(f), static_cast<unsigned>(dsp_get_raw_pic_addr()));
  printk("DSP_ENC_OP_Mode is %d, DSP_ENC_STATE is %d", dsp_get_enc_op_mode(), dsp_get_enc_state());
  printk("Y addr: 0x%08x", static_cast<unsigned>(y));
  printk("UV addr: 0x%08x", static_cast<unsigned>(uv));
  printk("YUV pitch: 0x%08x", static_cast<unsigned>(pitch));
}

void img_bpc_capture_vsync() {
  const uint32_t f = K.frame_in_mode;
  if (f == 1) {
    T = img_still_timing_t{};
    img_capture_ctrl_start();
    img_start_lens_shading();
    sensor_still_begin();
  } else if (f == 3) {
    // The bad-pixel map of the still page is the calibration's (not here); the still mode's readout.
    img_start_lens_shading();
    if (set_sensor_mode(STILL_SENSOR_MODE) >= 0) T.sensor_switched = 1;
    img_exposure_rec e = img_aaa.exposure[IMG_EXP_STILL];
    if (e.ev_index) write_exposure(e);
  } else if (f == 5) {
    tell_reached();
    uint8_t type = sensor_type();
    img_request_raw_capture(type == 13 || type == 28 || type == 18 ? 1 : 0, 0);
    sensor_status_t st{};
    sensor_get_status(&st);
    set_pattern_window(st.header[7]);
  }
  if (f < 8) return;
  img_raw_progress_t p{};
  img_raw_capture_progress(&p);
  bool give_up = !p.raw_done && ++T.wait_frames >= IMG_STILL_PICTURE_WAIT;
  if (!p.raw_done && !give_up) return;
  if (give_up)
    printk("still: the bad-pixel detection picture never came, given up after %d frames",
           static_cast<int>(IMG_STILL_PICTURE_WAIT));
  K.raw_target = 0;
  img_restore_capture_window();
  img_still_io.recorder(REC_PREVIEW_FLAG, 0, 0);
  K.capture_done = 1;
  sensor_still_end();
}

void img_mode5_vsync(int restore) {
  const uint32_t f = K.frame_in_mode;
  img_mode5_state_t& s = img_mode5_state;
  if (f == 1) s = img_mode5_state_t{};
  if (f == 2) img_still_io.timer_mode();
  if (f == 5) {
    if (set_sensor_mode(MODE5_SENSOR_MODE) >= 0) {
      T.sensor_switched = 1;
      set_pattern_window(MODE5_PATTERN);
    }
  }
  if (f == 10) img_still_io.recorder(REC_START_MJPEG, 0, 0);
  if (f < MODE5_BACK_FROM || !restore) return;
  if (!s.mark_active) {
    s.mark_active = 1;
    s.frame_mark = f + MODE5_BACK_TIMER;
  }
  if (f == s.frame_mark) img_still_io.timer_mode();
  if (f == s.frame_mark + MODE5_BACK_READOUT) img_restore_capture_window();
  if (f == s.frame_mark + MODE5_BACK_DONE) {
    if (img_aaa.win_current.columns) img_set_aaa_window(0xff, &img_aaa.win_current);
    img_still_io.recorder(REC_APPLY_VIDEO_MODE, 0, 0);
    img_apply_mode_change();
    s = img_mode5_state_t{};
  }
}

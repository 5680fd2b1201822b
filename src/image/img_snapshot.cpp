// The "Snapshot" task and the mechanical shutter's alarm. The frame starts it counts are the sensor's
// (its frame-start GPIO line, shared with the sensor driver's own counter); the alarm is timer 3's:
// timer 2 counts free for the task statistics from start-up and is never stopped.
#include "img_snapshot.h"

#include <iterator>

#include "img_frame.h"
#include "img_kernel.h"
#include "img_still_seq.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vin/ov5653.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

img_snapshot_state_t img_snapshot_state = {0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

constexpr PRI SNAPSHOT_PRI = 14;
constexpr SIZE SNAPSHOT_STACK = 0x2000;
uint8_t g_stack[SNAPSHOT_STACK];
constexpr FLGPTN VSYNC_BIT = 2;
constexpr int ALARM_TIMER = 2;   // timer 3 (the drivers' id 2)
constexpr uint32_t TIMER_TICKS_PER_US = 108;
constexpr int CAPTURE_SENSOR_MODE = 13;
constexpr uint16_t STILL_BURST = 0x08;
// Exposure times in 1/512 microsecond: one millisecond and one 30-fps frame.
constexpr int64_t TIME_MS = 0x7D000, TIME_FRAME = 0x101D000;
constexpr uint32_t LATE_FIRST_SYNC_MS = 26;
constexpr uint32_t ALARM_GRACE_MS = 100;

img_snapshot_state_t& S = img_snapshot_state;
img_still_timing_t& T = img_still_timing;

uint32_t now_ms() { return img_now_ms(); }

// The picture's still shutter time in microseconds.
uint32_t still_shutter_us() {
  uint32_t i = T.picture < IMG_STILL_PICTURES ? T.picture : IMG_STILL_PICTURES - 1;
  uint32_t t = 0;
  sensor_get_shutter_time(img_still_result.entry[i].shutter_index, &t);
  return t / 512;
}

bool later_picture() { return (img_kernel_state.still_flags & STILL_BURST) && T.picture > 0; }

void vsync_isr(uintptr_t) {
  if (S.flag > 0) iset_flg(S.flag, VSYNC_BIT);
}

// The first frame start: the electronic exposure runs from it until the shutter closes, 27 ms after
// the still's start plus the sensor's shortest time; a frame start later than 26 ms leaves too little
// of that frame, and the picture is the third frame's (one frame longer).
void first_sync() {
  S.vsync_delay_ms = now_ms() - S.start_ms;
  printk("vdsp_vsync_diff_time = %d", static_cast<int>(S.vsync_delay_ms));
  uint32_t t = 0;
  sensor_get_shutter_time(SENSOR_SHUTTER_INDICES - 1, &t);
  int64_t exposure = (27 - static_cast<int64_t>(S.vsync_delay_ms)) * TIME_MS + t;
  if (S.vsync_delay_ms > LATE_FIRST_SYNC_MS) {
    exposure += TIME_FRAME;
    T.mshutter_frame = 3;
  } else {
    T.mshutter_frame = 2;
  }
  sensor_set_shutter_time(0, exposure > 0 ? static_cast<uint32_t>(exposure) : 0);
}

// The picture's exposure: the sensor in its capture mode, the shutter closed on the alarm.
void timed_exposure() {
  set_sensor_mode(CAPTURE_SENSOR_MODE);
  if (still_shutter_us() < 1) {
    lens_mech_shutter(1);
    return;
  }
  const ID alarm = timer_flag_id(ALARM_TIMER);
  clr_flg(alarm, 0);
  S.exposure_start_ms = now_ms();
  timer_enable(ALARM_TIMER);
  printk("start exposure @ = %d", static_cast<int>(S.exposure_start_ms));
  // An alarm that never comes closes the shutter a while after the exposure should have ended, so
  // that the task goes on counting frame starts.
  FLGPTN got = 0;
  if (twai_flg(alarm, 1, TWF_ORW, &got, static_cast<TMO>(S.alarm_us / 1000 + ALARM_GRACE_MS)) != E_OK)
    printk("Snapshot: the shutter alarm never came");
  timer_disable(ALARM_TIMER);
  uint32_t end = now_ms();
  printk("End exposure @ = %d", static_cast<int>(end));
  lens_mech_shutter(1);
  S.shutter_ms = end - S.exposure_start_ms;
  printk("ME shutter time is %d", static_cast<int>(S.shutter_ms));
}

void snapshot_task(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(S.flag, VSYNC_BIT, TWF_ORW, &got) != E_OK) continue;
    if (!S.armed) continue;
    S.vsync_count++;
    // A later picture of a burst keeps the first one's timing: its exposure opens three frames after
    // its shutter frame.
    if (later_picture()) {
      if (T.frame_count == T.mshutter_frame + 3u) timed_exposure();
    } else if (S.vsync_count == 1) {
      first_sync();
    } else if (S.vsync_count == 3) {
      timed_exposure();
    }
  }
}

}   // namespace

namespace {

// The sensor's board configuration in triples {wired, GPIO, trigger type}: bytes 6-8 the mechanical
// shutter's interrupt, 9-11 the flash's (as 12-14 are the frame start's).
constexpr int BC_MSHUTTER = 6, BC_FLASH = 9;
constexpr uint32_t GPIO_LINES_BASE = 32;

void hook(uint8_t gpio, uint8_t type, irq_handler isr) {
  if (!gpio) return;
  const uint32_t line = GPIO_LINES_BASE + gpio;
  irq_free(line, isr);
  vic_set_type(line, type);
  request_irq(line, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, isr, 0);
  irq_enable(line, isr);
}

uint8_t g_flash_type;

}   // namespace

void img_mshutter_isr(uintptr_t) {
  lens_mech_shutter(1);
  irq_clear(GPIO_LINES_BASE + img_flash_cfg.mshutter_gpio, img_mshutter_isr);
}

void img_flash_isr(uintptr_t) {
  img_flash_cfg_t& c = img_flash_cfg;
  if (c.trigger_state == 1) {
    sensor_set_trigger_gpio(0);
    c.trigger_state = 0;
  } else {
    sensor_set_trigger_gpio(1);
    c.trigger_state = 1;
  }
  irq_clear(GPIO_LINES_BASE + c.flash_gpio, img_flash_isr);
}

void img_flash_irq_hook() { hook(img_flash_cfg.flash_gpio, g_flash_type, img_flash_isr); }

bool img_snapshot_init() {
  if (S.task > 0) return true;
  uint8_t bc[15] = {};
  sensor_get_board_config(bc);
  auto wired = [&bc](int at) { return bc[at] == 1 && bc[at + 1] != 0xff ? bc[at + 1] : uint8_t{0}; };
  img_flash_cfg.mshutter_gpio = wired(BC_MSHUTTER);
  img_flash_cfg.flash_gpio = wired(BC_FLASH);
  g_flash_type = bc[BC_FLASH + 2];
  hook(img_flash_cfg.mshutter_gpio, bc[BC_MSHUTTER + 2], img_mshutter_isr);
  img_flash_irq_hook();
  T_CFLG cf{TA_TFIFO | TA_CLR, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) return false;
  S.flag = static_cast<int16_t>(f);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(snapshot_task), SNAPSHOT_PRI, SNAPSHOT_STACK, g_stack};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return false;
  S.task = static_cast<int16_t>(t);
  task_set_name(S.task, "Snapshot");
  return true;
}

void img_snapshot_arm(uint32_t start_ms) {
  S.start_ms = start_ms;
  S.vsync_count = 0;
  // A later picture of a burst keeps the first one's frame.
  if (!later_picture()) T.mshutter_frame = 0;
  uint32_t line = sensor_frame_start_line();
  if (!line || S.armed) return;
  request_irq(line, IRQF_SHARED, vsync_isr, 0);
  irq_enable(line, vsync_isr);
  S.armed = 1;
}

void img_snapshot_disarm() {
  uint32_t line = sensor_frame_start_line();
  if (!S.armed || !line) return;
  irq_free(line, vsync_isr);
  S.armed = 0;
}

void img_mshutter_timer_setup() {
  uint32_t exposure = still_shutter_us();
  lens_info li{};
  lens_get_info(&li);
  const uint32_t enable = li.mshutter_delay;
  const bool later = later_picture();
  int64_t alarm = static_cast<int64_t>(exposure) - enable;
  // The shutter closes at the end of the exposure less the time it takes to close; a later picture
  // of a burst, or an exposure no longer than that time, also waits out the still readout's lines.
  if (later || exposure <= enable) {
    sensor_status_t st{};
    sensor_get_status(&st);
    const sensor_mode_slot& m = st.slots[st.header[7] < std::size(st.slots) ? st.header[7] : 0];
    alarm += static_cast<int64_t>(sensor_state.line_time_ns) * m.win_height / 1000;
  }
  if (alarm < 0) alarm = 0;
  S.alarm_us = static_cast<uint32_t>(alarm);
  printk("[***M.SHUTTER TEST***] exposure_time = %d, mech_shutter_enable_time =%d, mech_shutter_alm_time = %d, ",
         static_cast<int>(exposure), static_cast<int>(enable), static_cast<int>(S.alarm_us));
  timer_disable(ALARM_TIMER);
  // A count of 0 would never run down: the shortest alarm is one tick.
  timer_set(ALARM_TIMER, S.alarm_us ? S.alarm_us * TIMER_TICKS_PER_US : 1, 0);
}

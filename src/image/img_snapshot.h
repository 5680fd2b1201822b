// The "Snapshot" task: times a mechanical-shutter still from the sensor's frame starts. At the
// still's first frame start it sets the electronic exposure that runs until the shutter closes and
// chooses the frame the still takes its picture in; at the third it switches the sensor to its
// capture mode, opens the exposure and closes the shutter on the alarm of hardware timer 3 (timer 2
// runs free for the task statistics).
#pragma once

#include <cstdint>

// The task and its flag (created once; the task runs for the life of the system).
bool img_snapshot_init();
// The mechanical shutter's and the flash's interrupts, on the lines the sensor's board configuration
// wires (none on this board): the shutter's closes the shutter; the flash's drives the trigger line
// high at its first call and low at the next. Each clears its interrupt.
void img_mshutter_isr(uintptr_t);
void img_flash_isr(uintptr_t);
// Hooks the flash's interrupt again (a flash still's arming); nothing when none is wired.
void img_flash_irq_hook();
// A mechanical-shutter still starts (its start time in ms, its picture of the burst): the frame
// starts reach the task from now; img_snapshot_disarm at the still's end frees them.
void img_snapshot_arm(uint32_t start_ms);
void img_snapshot_disarm();
// The alarm on timer 3 for the picture's shutter time: loaded, left stopped (the task starts it when
// the exposure opens).
void img_mshutter_timer_setup();

// The timing the task keeps (besides the still timing record's mshutter_frame).
struct img_snapshot_state_t {
  int16_t task, flag;
  uint8_t armed;
  uint32_t start_ms;
  uint32_t vsync_count;
  uint32_t vsync_delay_ms;
  uint32_t alarm_us;            // what img_mshutter_timer_setup loaded
  uint32_t exposure_start_ms;   // of the last timed exposure
  uint32_t shutter_ms;          // the last exposure's time to the shutter's close
};
extern img_snapshot_state_t img_snapshot_state;

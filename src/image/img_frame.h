// The image kernel's per-frame flow: the frame interrupt (line 3) posts one message a frame to the
// Image Manager; the video input's line 2 wakes the Digital Zoom task, which releases the frame
// synchronisation that kernel code waits on before it sends the next frame's commands. The per-frame
// handler runs the mode machine; a mode request or a video-source selection starts it.
#pragma once

#include <cstdint>

#include "kernel.h"

// The system time in milliseconds.
inline uint32_t img_now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// Frames by which the DSP's 3A statistics of a picture come later than the block before the newest
// (the one the 3A reads): the chip works on a frame's statistics while the next frames come in. What
// measures one frame's picture (the preflash) waits that long after it.
constexpr uint32_t IMG_AAA_STATS_DELAY = 2;

// The kernel's modes.
enum img_mode : uint8_t {
  IMG_MODE_IDLE = 0,
  IMG_MODE_VIDEO = 1,
  IMG_MODE_STILL_PREVIEW = 2,
  IMG_MODE_PREFLASH = 3,
  IMG_MODE_STILL = 4,
  IMG_MODE_5 = 5,
};

// The fields of the kernel's state record the per-frame flow keeps.
struct img_kernel_state_t {
  uint8_t mode;
  uint8_t next_mode;
  uint16_t still_flags;
  uint32_t frame_in_mode;
  uint32_t last_frame;
  uint32_t raw_target;
  uint8_t sensor_type;
  uint8_t lens_byte;
  uint8_t mode_arg;
  uint8_t mode5_restore;
  uint8_t preflash_step;
  uint8_t aaa_stat_switch;
  uint8_t capture_done;
  uint8_t burst_total;   // pictures of a burst inside one still (still flag bit 3)
  uint16_t dark_scene;   // non-zero: dark-scene handling on (the stepping AF's single-focus fallback)
};
extern img_kernel_state_t img_kernel_state;

// The still 3A before a capture: from the still preview's request the video mode's frames meter the
// still (the 3A's still callbacks) and the switch waits for their result, at most the bound's frames.
constexpr uint16_t IMG_PRECAPTURE_MAX_FRAMES = 60;
struct img_precapture_t {
  uint8_t running;   // the sequence under way (its first frame initialised it)
  uint8_t ready;     // its result: the switch to the still preview may go on
  uint8_t told;      // the recorder told of the still preview and the lock
  uint16_t held;     // video frames the switch has waited
  uint8_t metered;   // the metering's result stands for the next still: its exposure index
  uint16_t index;
};
extern img_precapture_t img_precapture;

// The selected video source: 0 none, 1-19 sensor modes, 100-131 YUV inputs.
struct img_vin_source_t {
  uint8_t source;      // what the kernel runs (set by the Image Manager)
  uint8_t requested;   // the last selection asked for, and its byte
  uint8_t source_arg;
};
extern img_vin_source_t img_vin_source;

struct img_vsync_rec_t {
  uint8_t gyro_config;          // 0xff: no gyro
  int16_t flag;                 // the frame-sync flag
  uint32_t last_irq2_ms;        // the last line-2 interrupt
  uint32_t last_frame_irq_ms;   // the last frame interrupt
  uint32_t frame_period_ms;     // between the last two frame interrupts (0: not yet seen)
  uint32_t last_release_ms;     // the last sync wait's release
  uint32_t call_ms;             // the current sync wait's call
};
extern img_vsync_rec_t img_vsync_rec;

constexpr uint32_t IMG_IRQ_LINE2 = 2;   // the video input's line 2 ("DSP interrupt 2")
constexpr uint32_t IMG_IRQ_FRAME = 3;   // the encode frame
// A sync wait gives up after this many frame periods without a line-2 interrupt.
constexpr uint32_t IMG_SYNC_GIVE_UP_FRAMES = 2;
constexpr uint32_t IMG_DEFAULT_FRAME_MS = 33;

// Creates the frame-sync flag and hooks both lines (line 2 enabled at once); part of img_mgr_init.
void img_frame_init();
void img_vdsp_isr(uintptr_t);
void img_dzoom_irq(uintptr_t);
// The Digital Zoom task's frame step: release the frame synchronisation.
void img_dzoom_frame();
int img_enable_vdsp_isr();
int img_disable_vdsp_isr();
int img_wait_frame_sync();
// Forgets a release of the frame synchronisation that belongs to frames before a new source.
void img_clear_frame_sync();
int img_aaa_frame_handler(uint32_t frame);
int img_set_mode(uint8_t mode, uint16_t value);
int img_set_video_source(uint8_t source);
int img_get_video_source(uint8_t* out);
int img_set_raw_target(uint32_t target);
void img_apply_mode_change();

// The per-frame flow. The frame interrupt only counts frames and posts their numbers; all frame work
// runs in the Image Manager, which drops a frame message that waited behind newer ones (except in a
// still capture from its third frame, where every frame counts).
#include "img_frame.h"

#include <iterator>

#include "img_dzoom.h"
#include "img_eis.h"
#include "img_iq_tables.h"
#include "img_kernel.h"
#include "img_mgr.h"
#include "img_slowshutter.h"
#include "img_still_seq.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"

img_kernel_state_t img_kernel_state;
img_precapture_t img_precapture;
img_vin_source_t img_vin_source;
img_vsync_rec_t img_vsync_rec = {0xff, 0, 0, 0, 0, 0, 0};

namespace {

constexpr FLGPTN SYNC_BIT = 1;
constexpr ATR FLAG_MANY_WAITERS_CLEAR = TA_WMUL | TA_CLR;
constexpr uint32_t IRQ_FLAGS = IRQF_MASK_WHILE_RUNNING | IRQF_SHARED;
// A sync wait this soon after the last release would see the same frame's release again.
constexpr uint32_t SYNC_SKIP_MS = 5;
// A frame-sync bit set longer than this before the frame interrupt belongs to an older frame.
constexpr uint32_t SYNC_STALE_MS = 8;

constexpr uint16_t STILL_NORMAL = 0x01, STILL_RAW_ENCODE = 0x02, STILL_MECH = 0x10, STILL_RAW = 0x20;

constexpr mw_cmd_t REC_IDLE_REACHED = 0xBA000041, REC_VIDEO_REACHED = 0xBA000042, REC_PREVIEW_REACHED = 0xBA000043,
                   REC_PREVIEW_REACHED_2 = 0xBA000044, REC_STILL_REACHED = 0xBA000045, REC_MODE5_REACHED = 0xBA000046;
// The state manager's event (the core posts it): the still preview with the still 3A's result, state 3.
constexpr mw_cmd_t REC_STILL_LOCKED = 0xBA00008D;

uint32_t now_ms() { return img_now_ms(); }
void tell_recorder(mw_cmd_t cmd) { img_still_io.recorder(cmd, 0, 0); }
bool sensor_source(uint8_t s) { return s >= 1 && s <= 19; }

img_kernel_state_t& K = img_kernel_state;

void frame_idle() {
  K.frame_in_mode++;
  if (K.frame_in_mode == 2) img_disable_no_delay(NODELAY_WB_GAIN);
  if (K.frame_in_mode >= 3) {
    if (K.frame_in_mode == 3 && img_eis_get_state()) img_eis_dsp_channels(false);
    img_disable_vdsp_isr();
    tell_recorder(REC_IDLE_REACHED);
  }
}
// A flash still goes through the preflash first.
void preflash_first() {
  if (K.next_mode == IMG_MODE_STILL && img_aaa_result.still_flash) K.next_mode = IMG_MODE_PREFLASH;
}
void frame_video() {
  K.frame_in_mode++;
  if (K.frame_in_mode == 1) {
    tell_recorder(REC_VIDEO_REACHED);
    img_kernel_start();
    img_enable_no_delay(NODELAY_WB_GAIN);
    img_set_wb_gain(IMG_MODE_VIDEO, &img_aaa.wb_saved[IMG_EXP_VIDEO]);
    if (img_eis_get_state()) img_eis_dsp_channels(true);
    return;
  }
  if (!K.aaa_stat_switch) {
    img_wait_frame_sync();
    img_apply_mode_change();
    return;
  }
  // With statistics on, a mode change follows the frame's 3A work (a frame without statistics has
  // nothing to wait for). The still preview asked for waits for the still 3A's result: then the
  // recorder hears the still preview reached and the 3A's lock (its state 3).
  img_aaa_stat_apply();
  img_precapture_t& pc = img_precapture;
  if (K.next_mode == IMG_MODE_STILL_PREVIEW) {
    // A 3A that never gives a result (no statistics come) holds the switch for the bound at most.
    if (!pc.ready && ++pc.held < IMG_PRECAPTURE_MAX_FRAMES) return;
    if (!pc.ready) printk("still 3A: no result in %d frames; the still takes the video's exposure", pc.held);
    pc.ready = 1;
    if (!pc.told) {
      tell_recorder(REC_PREVIEW_REACHED);
      tell_recorder(REC_PREVIEW_REACHED_2);
      tell_recorder(REC_STILL_LOCKED);
      pc.told = 1;
    }
  } else {
    pc.held = 0;
    pc.told = 0;
  }
  preflash_first();
  img_apply_mode_change();
  if (K.mode != IMG_MODE_VIDEO) pc.running = pc.ready = pc.told = 0, pc.held = 0;
}
void frame_still_preview() {
  K.frame_in_mode++;
  if (K.frame_in_mode == 1) {
    tell_recorder(REC_PREVIEW_REACHED);
    tell_recorder(REC_PREVIEW_REACHED_2);
  }
  preflash_first();
  img_apply_mode_change();
}
// The preflash: the exposure moved to the longest time of a 30-frame readout (the gain the other way)
// for the preflash frames, one preflash step a frame, then the still mode with the exposure restored.
struct preflash_saved_t {
  img_exposure_rec exposure;
};
preflash_saved_t g_preflash;

void frame_preflash() {
  K.frame_in_mode++;
  if (K.frame_in_mode == 1) {
    K.preflash_step = 1;
    sensor_properties_t p{};
    sensor_get_properties(&p);
    sensor_agc_info_t agc{};
    sensor_get_agc_info(&agc);
    img_exposure_rec e{};
    img_get_exposure(IMG_MODE_VIDEO, &e);
    g_preflash.exposure = e;
    const int d = p.v[1], g = agc.per_doubling ? agc.per_doubling : 16, r = d / g ? d / g : 1;
    e.gain_index = static_cast<uint16_t>(e.gain_index + (e.shutter_index - static_cast<int>(p.v[9])) / r);
    e.shutter_index = static_cast<int16_t>(p.v[9]);
    img_apply_exposure(IMG_MODE_VIDEO, &e);
    printk("preflash time start %d", static_cast<int>(now_ms()));
  } else if (K.preflash_step == 6) {
    img_aaa_stat_apply();
    K.next_mode = IMG_MODE_STILL;
    K.preflash_step = 0;
    printk("preflash time end %d", static_cast<int>(now_ms()));
    img_apply_exposure(IMG_MODE_VIDEO, &g_preflash.exposure);
  }
  img_preflash_step();
  img_apply_mode_change();
}
// The video mode asked for during a normal still: no picture after the one under way (the sequence
// sees more_pending). When the encoder has coded more than one picture already (its total counts main
// pictures and thumbnails) it is stopped and the still ends at once.
void cut_burst_short() {
  img_capture_ctrl_t& c = img_capture_ctrl;
  c.more_pending = 1;
  uint32_t total = dsp_get_jpeg_pic_total();
  if (K.raw_target > total / 2 || c.burst_ready != 1) {
    if (total > 2) {
      img_still_io.stop_encoder();
      img_still_end_now();
      K.capture_done = 1;
    }
    c.burst_ready = 1;
  }
}
// The still capture: the bad-pixel detection capture, the normal still through the 3A's still hook (a
// request without a capture kind, as the recorder's raw picture makes it, is a normal still too), the
// raw encode at the first vertical sync or the raw capture.
void frame_still() {
  K.frame_in_mode++;
  if (K.frame_in_mode == 1) {
    K.capture_done = 0;
    img_capture_ctrl.burst_ready = img_capture_ctrl.more_pending = 0;
    if (!K.raw_target) K.raw_target = 1;
  }
  if (!K.capture_done) {
    const uint16_t f = K.still_flags;
    if ((f & STILL_NORMAL) && (f & STILL_RAW) && !(f & STILL_MECH) && !img_aaa.enable.ae) {
      img_bpc_capture_vsync();
    } else if ((f & STILL_NORMAL) || !(f & (STILL_RAW_ENCODE | STILL_RAW))) {
      K.capture_done = img_aaa_still_step();
    } else if (f & STILL_RAW_ENCODE) {
      img_raw_encode_vsync();
    } else {
      img_raw_capture_vsync();
    }
    if (K.next_mode == IMG_MODE_VIDEO && (f & STILL_NORMAL)) cut_burst_short();
  }
  if (K.capture_done) img_apply_mode_change();
}
// Mode 5 (the encoder's own sequence). With the restore byte set the mode-5 sequence runs every
// frame, and a pending mode change is left to it: it takes the sensor and the DSP back first and
// applies the change itself; the 3A goes on from the tenth frame. Without it the 3A goes on at once.
void frame_mode5() {
  K.frame_in_mode++;
  if (K.frame_in_mode == 1) tell_recorder(REC_MODE5_REACHED);
  if (K.mode5_restore == 1) {
    if (K.mode != K.next_mode) {
      img_mode5_vsync(1);
      return;
    }
    img_mode5_vsync(0);
    if (K.aaa_stat_switch && K.frame_in_mode >= 10) img_aaa_stat_apply();
    img_apply_mode_change();
    return;
  }
  img_apply_mode_change();
  if (!K.aaa_stat_switch) return;
  img_aaa_stat_apply();
  img_apply_mode_change();
}

void (*const g_mode_steps[])() = {frame_idle,     frame_video, frame_still_preview,
                                  frame_preflash, frame_still, frame_mode5};

}   // namespace

void img_frame_init() {
  T_CFLG cf{FLAG_MANY_WAITERS_CLEAR, 0};
  ER_ID f = acre_flg(&cf);
  img_vsync_rec.flag = f > 0 ? static_cast<int16_t>(f) : 0;
  K.last_frame = 0;
  request_irq(IMG_IRQ_FRAME, IRQ_FLAGS, img_vdsp_isr, 0);
  request_irq(IMG_IRQ_LINE2, IRQ_FLAGS, img_dzoom_irq, 0);
  if (!img_dzoom_task_rec.irq_installed) {
    irq_enable(IMG_IRQ_LINE2, img_dzoom_irq);
    img_dzoom_task_rec.irq_installed = 1;
  }
}

void img_vdsp_isr(uintptr_t) {
  uint32_t t = now_ms();
  if (img_vsync_rec.last_frame_irq_ms) img_vsync_rec.frame_period_ms = t - img_vsync_rec.last_frame_irq_ms;
  img_vsync_rec.last_frame_irq_ms = t;
  if (dsp_get_op_mode() != ENCODE_MODE) return;
  K.last_frame++;
  if (ipsnd_mqueue(img_mgr_ids.queue, IMGR_FRAME, K.last_frame, 0) < 0) printk("Warning: more than 128 messages!");
}

void img_dzoom_irq(uintptr_t) {
  img_vsync_rec.last_irq2_ms = now_ms();
  if (img_dzoom_task_rec.flag > 0) iset_flg(img_dzoom_task_rec.flag, 1);
  vic_clear_edge(IMG_IRQ_LINE2);
}

void img_dzoom_frame() {
  if (img_vsync_rec.flag > 0) set_flg(img_vsync_rec.flag, SYNC_BIT);
  if (img_eis_get_state() && img_stab_task_rec.flag > 0) set_flg(img_stab_task_rec.flag, IMG_STAB_FRAME_BIT);
  img_dzoom_frame_step();
  img_dzoom_check_done();
}

int img_enable_vdsp_isr() {
  if (!img_mgr_state.frame_handler_installed) {
    irq_enable(IMG_IRQ_FRAME, img_vdsp_isr);
    img_mgr_state.frame_handler_installed = 1;
  }
  return 0;
}

int img_disable_vdsp_isr() {
  if (img_mgr_state.frame_handler_installed) {
    irq_disable(IMG_IRQ_FRAME, img_vdsp_isr);
    img_mgr_state.frame_handler_installed = 0;
  }
  return 0;
}

// When line 2 has stopped (the video input halted) the release never comes: the wait gives up after
// two frame periods, so that the Image Manager goes on with its queue.
int img_wait_frame_sync() {
  img_vsync_rec.call_ms = now_ms();
  if (static_cast<uint16_t>(img_vsync_rec.call_ms - img_vsync_rec.last_release_ms) < SYNC_SKIP_MS) {
    img_vsync_rec.last_release_ms = img_vsync_rec.call_ms;
    printk("**** skip one VDSP ***** time:%d", static_cast<int>(img_vsync_rec.call_ms));
    return 0;
  }
  loc_cpu();
  bool stale = static_cast<int32_t>(img_vsync_rec.last_frame_irq_ms - img_vsync_rec.last_irq2_ms) >
               static_cast<int32_t>(SYNC_STALE_MS);
  unl_cpu();
  if (stale) clr_flg(img_vsync_rec.flag, ~SYNC_BIT);
  uint32_t period = img_vsync_rec.frame_period_ms ? img_vsync_rec.frame_period_ms : IMG_DEFAULT_FRAME_MS;
  FLGPTN got = 0;
  if (twai_flg(img_vsync_rec.flag, SYNC_BIT, TWF_ORW, &got, static_cast<TMO>(IMG_SYNC_GIVE_UP_FRAMES * period)) != E_OK)
    return 0;
  clr_flg(img_vsync_rec.flag, ~SYNC_BIT);
  img_vsync_rec.last_release_ms = now_ms();
  return 1;
}

void img_clear_frame_sync() {
  if (img_vsync_rec.flag > 0) clr_flg(img_vsync_rec.flag, ~SYNC_BIT);
}

int img_aaa_frame_handler(uint32_t frame) {
  bool counts = (K.mode == IMG_MODE_STILL && K.frame_in_mode >= 3) || frame == K.last_frame;
  if (!counts) return 0;
  if (K.mode < std::size(g_mode_steps)) g_mode_steps[K.mode]();
  return 0;
}

// A zoom that is moving finishes its move first: the capture and the modes after it take the crop it
// ends at.
void img_apply_mode_change() {
  if (K.next_mode == K.mode || img_dzoom_ctrl.in_progress) return;
  K.mode = K.next_mode;
  K.frame_in_mode = 0;
}

int img_set_mode(uint8_t mode, uint16_t value) {
  K.next_mode = mode;
  K.mode_arg = static_cast<uint8_t>(value);
  if (mode == IMG_MODE_5) K.mode5_restore = static_cast<uint8_t>(value);
  if (mode == IMG_MODE_STILL) {
    // A later picture of a burst the kernel takes (or has just taken): the still mode is there
    // already, and the recorder, which asks for each picture, waits to hear it; the burst is not
    // started again.
    if (K.mode == IMG_MODE_STILL && img_still_burst_asks()) {
      tell_recorder(REC_STILL_REACHED);
      return 0;
    }
    K.still_flags = value;
    // A still asked for again after a capture is done (the next picture of a burst) starts over.
    if (K.mode == IMG_MODE_VIDEO || K.mode == IMG_MODE_STILL_PREVIEW || (K.mode == IMG_MODE_STILL && K.capture_done)) {
      // A flash still takes the preflash first.
      bool preflash = K.mode != IMG_MODE_STILL && img_aaa_result.still_flash;
      K.mode = preflash ? IMG_MODE_PREFLASH : IMG_MODE_STILL;
      if (preflash) K.next_mode = IMG_MODE_PREFLASH;
      K.frame_in_mode = 0;
    }
  }
  if (sensor_source(img_vin_source.source)) {
    if (K.mode == IMG_MODE_IDLE && K.next_mode != IMG_MODE_IDLE) {
      K.mode = K.next_mode;
      K.frame_in_mode = 0;
      img_enable_vdsp_isr();
    }
    return 0;
  }
  K.mode = mode;
  static const mw_cmd_t reached[] = {REC_IDLE_REACHED,  REC_VIDEO_REACHED, REC_PREVIEW_REACHED, 0,
                                     REC_STILL_REACHED, REC_MODE5_REACHED};
  if (mode < std::size(reached) && reached[mode]) tell_recorder(reached[mode]);
  return 0;
}

int img_set_video_source(uint8_t s) {
  img_vin_source.source = s;
  if (s == 0) return 0;
  if (s == 1 || (s >= 3 && s <= 6) || (s >= 8 && s <= 14) || s == 16) {
    // The source's statistics windows from the colour-style table in use.
    img_apply_colour_defaults(img_iq_tables.colour, 1);
    img_init_slowshutter();
    img_dzoom_setup();
    img_enable_vdsp_isr();
    return 0;
  }
  if (s >= 100 && s <= 131) {
    img_dzoom_setup();   // no zoom on a decoder's input
    img_disable_vdsp_isr();
    K.frame_in_mode = 0;
    K.last_frame = 0;
    return 0;
  }
  return -1;
}

int img_get_video_source(uint8_t* out) {
  if (out) *out = img_vin_source.source;
  return 0;
}

int img_set_raw_target(uint32_t target) {
  K.raw_target = target;
  return 0;
}

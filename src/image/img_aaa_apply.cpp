// The 3A hook table and the per-frame application: each frame with statistics on, the latest block is
// fetched, the 3A's frame callback turns it into a result record, and what the result changed is sent
// once the DSP takes the next frame's commands.
#include <cstring>

#include "img_colour.h"
#include "img_dzoom.h"
#include "img_eis.h"
#include "img_frame.h"
#include "img_kernel.h"
#include "img_shading.h"
#include "img_slowshutter.h"
#include "img_still_seq.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/soc/rct.h"

img_aaa_result_t img_aaa_result;

namespace {

img_aaa_callbacks_t g_callbacks;
bool g_registered;
uint8_t g_switch_applied;   // the statistics switch as the DSP last had it
// The statistics blocks the DSP had brought when the switch was last sent, and at the 3A's last run.
uint32_t g_blocks_at_switch, g_blocks_measured;
uint16_t g_wb_dgain;   // the digital gain the white balance was last sent with
bool g_started_once;
uint8_t g_last_source;

// The AE/AWB window a source starts with when it has none of its own: 12 x 8 tiles of 64 x 64 over the
// capture window, every sample counted, the sums shifted by log2 of the tile's pixels (the means).
constexpr img_aaa_window_rec DEFAULT_WINDOW = {0, 0, 64, 64, 12, 8, 16383, 0, 12, 12, 0, 0};

}   // namespace

uint8_t img_aaa_still_step() {
  if (g_callbacks.still) return g_callbacks.still(&img_aaa, &img_aaa_result);
  return img_still_vsync() != 0;
}

int img_register_aaa_callbacks(const img_aaa_callbacks_t* cb) {
  if (g_registered || !cb) return -1;
  if (cb->start) g_callbacks.start = cb->start;
  if (cb->frame) g_callbacks.frame = cb->frame;
  if (cb->first_start) g_callbacks.first_start = cb->first_start;
  if (cb->still) g_callbacks.still = cb->still;
  if (cb->command) g_callbacks.command = cb->command;
  if (cb->ae_restart) g_callbacks.ae_restart = cb->ae_restart;
  if (cb->awb_restart) g_callbacks.awb_restart = cb->awb_restart;
  g_registered = true;
  return 0;
}

int img_aaa_restart_ae() { return g_callbacks.ae_restart ? g_callbacks.ae_restart() : 0; }
void img_aaa_restart_awb() {
  if (g_callbacks.awb_restart) g_callbacks.awb_restart();
}

int img_aaa_command_hook() { return g_callbacks.command ? g_callbacks.command(0, 0) : 0; }

void img_aaa_callbacks_reset() {
  g_callbacks = {};
  g_registered = false;
  g_started_once = false;
  g_last_source = 0;
  g_switch_applied = 0;
  g_wb_dgain = 0;
  img_aaa_result = {};
}

// The AF statistics come with a lens that reports its iris capability (the motorised module; the
// fixed lens does not), while the core clock is above 180 MHz or the digital zoom stands at its
// first step.
bool af_statistics_wanted() {
  lens_info li{};
  lens_get_info(&li);
  if (!(li.caps & LENS_CAP_IRIS)) return false;
  img_dzoom_status_t z{};
  img_dzoom_get_status(&z);
  return rct_get_core_freq() > 180000000u || z.stage1_step == 0;
}

int img_set_aaa_stat_switch(uint8_t on) {
  img_kernel_state.aaa_stat_switch = on;
  g_switch_applied = on;
  g_blocks_at_switch = img_aaa_stat_blocks();
  return on ? img_aaa_stat_enable(1, af_statistics_wanted() ? 1 : 0, 1) : img_aaa_stat_enable(0, 0, 0);
}

int img_aaa_stat_apply() {
  img_aaa_result_t& res = img_aaa_result;
  res.exposure_changed = 0;
  res.wb_changed = 0;
  if (img_kernel_state.aaa_stat_switch != g_switch_applied) img_set_aaa_stat_switch(img_kernel_state.aaa_stat_switch);
  // The 3A measures each block once, and none the DSP made before the switch was last sent (another
  // mode's, another exposure's, or one left from before the statistics were off): the block it reads is
  // the one before the newest, and the DSP's statistics come IMG_AAA_STATS_DELAY frames after their
  // frame. A frame that brought no block, or only such blocks, runs no 3A.
  const uint32_t blocks = img_aaa_stat_blocks();
  const bool fresh = blocks != g_blocks_measured && blocks - g_blocks_at_switch >= IMG_AAA_STATS_DELAY + 2;
  if (img_kernel_state.aaa_stat_switch && fresh && img_aaa_stat_fetch(&img_aaa_stats) == 0 && g_callbacks.frame) {
    g_blocks_measured = blocks;
    // The preflash's 3A measures the frame the preflash lit, not the frame now in: its AE tiles (the
    // buffer's whole; the rest of the block is this frame's own).
    if (img_kernel_state.mode == IMG_MODE_PREFLASH)
      memcpy(img_aaa_stats.bytes, img_preflash_buffer, IMG_PREFLASH_BYTES);
    g_callbacks.frame(&img_aaa, &res);
  }
  if (!img_wait_frame_sync()) return 0;
  // With the AE's slow shutter its new video shutter picks the frame rate it needs: in the video
  // modes (the preview and the recording's mode 5), not around a still.
  const uint8_t mode = img_kernel_state.mode;
  if (img_aaa.ae_slowshutter && res.exposure_changed && (mode == IMG_MODE_VIDEO || mode == IMG_MODE_5) &&
      img_aaa.running[IMG_AE] == 1)
    img_slowshutter_decide(res.video_exposure.shutter_index);
  img_apply_video_exposure(res.exposure_changed, &res.video_exposure);
  img_slowshutter_step();
  if (img_aaa.dgain != g_wb_dgain && !res.wb_changed) {
    res.wb = img_aaa.wb_video;
    res.wb_changed = 1;
  }
  if (res.wb_changed || res.preflash) {
    g_wb_dgain = img_aaa.dgain;
    img_set_wb_gain(img_kernel_state.mode, &res.wb);
  }
  return 0;
}

void img_kernel_start() {
  if (!g_started_once) {
    g_started_once = true;
    if (g_callbacks.first_start) g_callbacks.first_start();
  }
  uint8_t source = img_vin_source.source;
  if (source < 1 || source > 19) return;
  bool changed = source != g_last_source;
  g_last_source = source;
  img_reapply_black_level();
  img_start_lens_shading();
  // The source's window (from the colour-style table), or a default for a source the table has none for.
  const img_aaa_window_rec w = img_aaa.win_video.columns ? img_aaa.win_video : DEFAULT_WINDOW;
  img_set_aaa_window(0xff, &w);
  if (g_callbacks.start) g_callbacks.start(changed);
  img_eis_kernel_start();
  // A new source under a running AE restarts the 3A on the colour style's own matrix, curve and
  // conversion.
  if (changed && img_aaa.running[IMG_AE] == 1) img_set_colour_style(img_colour.style);
  // The picture as the kernel holds it (the tables' or what callers set since), whatever the DSP was
  // left with by an earlier preview or a player.
  img_send_colour_of_mode();
  img_set_aaa_stat_switch(img_kernel_state.aaa_stat_switch);
}

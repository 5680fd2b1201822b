// The 3A's start and frame steps on the image kernel: the sensor described to the library from the
// driver's properties, the tiles of the frame metered, and a new exposure handed back to the kernel,
// which writes it with the sensor's latencies.
#include "aaa_link.h"

#include <cstring>

#include "aaa.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/af/af_frame.h"
#include "src/image/img_frame.h"
#include "src/image/img_still_seq.h"
#include "src/image/img_tables.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t MAP_ENTRIES = 769;   // six doublings of gain at 128 steps each, and unity
uint16_t g_map_analog[MAP_ENTRIES], g_map_dgain[MAP_ENTRIES];
uint32_t g_correction[576];      // the longest correction a model has
uint16_t g_last_gain = 0xffff;   // the gain the image quality was last adjusted for
uint8_t g_held[3];               // AE, AWB, AF held off (the boot line's "aaa=off") until the console asks

// Entry e of the map stands for (768 - e) / 128 doublings of gain: the driver's gain index with the
// largest gain not above it (the driver's steps are even within a doubling, not logarithmic), and a
// digital gain for the rest.
void build_gain_map() {
  for (uint32_t e = 0; e < MAP_ENTRIES; e++) {
    uint32_t wanted = ae_step_up(128, MAP_ENTRIES - 1 - e);   // Q10
    uint32_t a = 0;
    while (a + 1 < SENSOR_GAIN_ENTRIES && uint32_t{sensor_gain_table[a].linear} * 4 > wanted) a++;
    g_map_analog[e] = static_cast<uint16_t>(a);
    g_map_dgain[e] = static_cast<uint16_t>(uint64_t{wanted} * 256 / sensor_gain_table[a].linear);
  }
}

void describe_sensor() {
  aaa_kernel_view& k = aaa_kernel;
  sensor_properties_t p{};
  sensor_get_properties(&p);
  k.times = {p.v[5], p.v[6], p.v[7], p.v[8], p.v[9], p.v[10], p.v[11], static_cast<uint16_t>(p.v[0] - 1)};
  k.shutter_steps = p.v[1] & 0xff;
  sensor_agc_info_t agc{};
  sensor_get_agc_info(&agc);
  k.gain_steps = agc.per_doubling ? agc.per_doubling : 16;
  k.gain_max = agc.lowest_index;
  k.gain_unity = agc.highest_index;
  k.gain_count = agc.entries;
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  k.frame_rate = mi.frame_rate;
  k.mode_flag = mi.binning ? 1 : 0;
  k.current_fps = mi.target_frame_rate ? mi.target_frame_rate : mi.frame_rate;
  k.sensor_model = 28;
  // The shortest times in whole lines of this mode, made up by digital gain.
  const ae_correction_range cr = ae_correction_of_model(k.sensor_model);
  sensor_calc_line_time(0);
  ae_shutter_correction(sensor_exposure_time.data(),
                        static_cast<uint32_t>(uint64_t{sensor_state.line_time_ns} * 512 / 1000), cr.first, cr.count,
                        g_correction);
  k.shutter_correction = g_correction;
  build_gain_map();
  k.gains = {g_map_analog, g_map_dgain, MAP_ENTRIES};
  img_set_gain_tables(g_map_analog, g_map_dgain, MAP_ENTRIES);
}

// The AWB's gains at once: the video mode's, sent as the current ones.
void set_video_gains(const awb_gains& g) {
  const img_wb_gains_t w = {g.r, g.g, g.b};
  img_set_wb_gain(IMG_MODE_VIDEO, &w);
}

// The user's settings as the kernel's records hold them (the AE control record, the white-balance
// mode, the unit's white-balance calibration); a setting out of range counts as automatic.
void take_settings() {
  aaa_kernel_view& k = aaa_kernel;
  const img_ae_control_t& c = img_aaa.ae_control;
  k.exposure_mode = c.exposure_mode;
  k.anti_flicker = c.anti_flicker <= 2 ? c.anti_flicker : 0;
  k.metering_mode = c.metering <= 2 ? c.metering : 0;
  k.iso_setting = c.iso <= 8 ? c.iso : 0;
  // Without a flash unit no still is metered for a flash, whatever the user's flash mode.
  k.flash_mode = img_flash_unit && img_flash_mode <= 2 ? img_flash_mode : 0;
  k.slow_shutter = img_aaa.ae_slowshutter;
  awb_kernel.wb_mode = img_aaa.awb_mode;
  awb_kernel.set_gains = set_video_gains;
  // Its twelve words are this unit's and the reference unit's measurements under the two lights, in
  // the order the correction reads them.
  static_assert(sizeof awb_kernel.cal == sizeof img_aaa.colour_record);
  memcpy(awb_kernel.cal, img_aaa.colour_record, sizeof awb_kernel.cal);
}

int aaa_ae_restart() {
  take_settings();
  return ae_init();
}

void aaa_awb_restart() {
  take_settings();
  awb_init();
}

// Once per run: the library's records at their power-on values.
void aaa_first_start() {
  ae_reset();
  awb_reset();
  iq_adj_reset();
}

// The still settings of a new still from an exposure index (the still metering's, else the one the AE
// stands at), one per shot of a burst (the brackets shift each shot's gain); the kernel's still result
// holds them for the sequence.
void still_settings(int index) {
  aaa_kernel_view& k = aaa_kernel;
  const img_kernel_state_t& ks = img_kernel_state;
  k.multi_shot = (ks.still_flags & 0x08) && ks.burst_total > 1;
  k.shots = k.multi_shot ? ks.burst_total : 1;
  static_assert(sizeof k.bracket == sizeof img_burst_record.bracket);
  memcpy(k.bracket, img_burst_record.bracket, sizeof k.bracket);
  ae_setting s[IMG_STILL_PICTURES] = {};
  ae_still_exposure(4, index, s);
  static_assert(sizeof(ae_setting) == sizeof(img_exposure_rec));
  for (uint32_t i = 0; i < IMG_STILL_PICTURES; i++) memcpy(&img_still_result.entry[i], &s[i], sizeof s[i]);
}

// The metering's result used (or given up): its flash choice goes with it.
void forget_metering() {
  if (img_precapture.metered) img_aaa_result.still_flash = 0;
  img_precapture.metered = 0;
}

// A frame of the still capture: at a new still's first frame its settings (unless the still metering
// before it left them), then the kernel's still sequence, which applies them.
uint8_t aaa_still(img_aaa_state_t*, img_aaa_result_t*) {
  if (img_kernel_state.frame_in_mode == 1 && img_still_timing.remaining == 0 && img_aaa.running[IMG_AE] == 1) {
    still_settings(img_precapture.metered ? img_precapture.index : aaa_kernel.current.index);
    forget_metering();
  }
  return img_still_vsync() != 0;
}

// The AWB's view of the frame's tiles.
void awb_tiles(const img_aaa_state_t* kernel) {
  awb_kernel.r = kernel->tile_r;
  awb_kernel.g = kernel->tile_g;
  awb_kernel.b = kernel->tile_b;
  awb_kernel.luma14 = kernel->tile_luma;
  awb_kernel.tiles = kernel->tile_count;
}

// The metering's result for the next still: its exposure index (the still's settings are made from
// it at the capture, one per shot) and its flash (the preflash first).
void take_metered(const ae_setting& still) {
  img_precapture.index = still.index;
  img_precapture.metered = 1;
  img_aaa_result.still_flash = still.flash ? 1 : 0;
}

// One frame before a capture (the video mode with the still preview asked for): the still 3A on
// this frame's statistics in place of the video's, the pre-capture sequence at its step 4. Its first
// frame starts a new sequence; its result lets the kernel switch.
void precapture_frame(img_aaa_state_t* kernel) {
  img_precapture_t& pc = img_precapture;
  if (pc.ready) return;
  if (!pc.running) {
    img_still_aaa_init(0);
    pc.running = 1;
    forget_metering();
  }
  awb_tiles(kernel);
  still_aaa_frame f{};
  f.mode = 1;
  f.step = 4;
  f.control[0] = kernel->enable.ae == 1 && kernel->running[IMG_AE] && still_aaa_enables[0];
  f.control[1] = kernel->enable.awb == 1 && kernel->running[IMG_AWB] && still_aaa_enables[1];
  f.control[3] = f.control[0];
  f.ae_state = aaa_kernel.current;
  f.wb[0] = kernel->wb_video.r, f.wb[1] = kernel->wb_video.g, f.wb[2] = kernel->wb_video.b;
  still_aaa_result r{};
  img_still_aaa_run(&f, &r);
  if (!r.finished) return;
  if (f.control[0]) take_metered(r.ae_blocks[0]);
  if (f.control[1] && r.applied_gains[0])
    img_aaa.wb_current = {r.applied_gains[0], r.applied_gains[1], r.applied_gains[2]};
  pc.ready = 1;
}

// The preflash's frame: the still measured again under the preflash, its settings the still's.
void preflash_frame(img_aaa_state_t* kernel) {
  aaa_kernel.capture_phase = 3;
  if (kernel->enable.ae == 1 && kernel->running[IMG_AE]) {
    ae_result r{};
    ae_run(&r);
    if (r.done) take_metered(ae_still_settings[0]);
  }
  if (kernel->enable.awb == 1 && kernel->running[IMG_AWB]) {
    awb_tiles(kernel);
    awb_result r{};
    r.still_request = 1;
    r.video = {kernel->wb_video.r, kernel->wb_video.g, kernel->wb_video.b};
    awb_run(&r);
    if (r.still_done && r.still.r) img_aaa.wb_current = {r.still.r, r.still.g, r.still.b};
  }
  aaa_kernel.capture_phase = 0;
}

}   // namespace

int aaa_link() {
  static const img_aaa_callbacks_t cb = {aaa_start, aaa_frame,      aaa_first_start, aaa_still,
                                         nullptr,   aaa_ae_restart, aaa_awb_restart};
  return img_register_aaa_callbacks(&cb);
}

void aaa_start(int source_changed) {
  aaa_kernel_view& k = aaa_kernel;
  k.tuning = &aaa_tuning_28;
  k.ae_target = k.tuning->ae_target;
  k.luma_blend = 0x80;
  describe_sensor();
  take_settings();
  iq_adj_ctrl.force_update = 1;   // a new preview: the colour matrix sent again
  img_aaa.running[IMG_AE] = img_aaa.enable.ae == 1 && !g_held[IMG_AE];
  img_aaa.running[IMG_AWB] = img_aaa.enable.awb == 1 && !g_held[IMG_AWB];
  // A new source measures its mains flicker again (the automatic anti-flicker setting).
  if (source_changed) {
    flicker_detect_init();
    k.flicker_redetect = 1;
  }
  if (img_aaa.running[IMG_AE]) ae_init();
  if (img_aaa.running[IMG_AWB]) awb_init();
  // The AF by the lens: none for a lens of no AF kind (the board's fixed lens). Every continuous
  // sub-mode is allowed: nothing in this camera narrows them.
  img_af_frame.caf_enables = 7;
  const af_algorithm af = img_af_start(&img_af_frame);
  img_aaa.running[IMG_AF] = img_aaa.enable.af == 1 && !g_held[IMG_AF] && af != AF_ALGO_NONE;
}

// A preview already started keeps nothing running either: a lifted function starts from its init.
void aaa_hold_off() {
  for (uint32_t fn = 0; fn < 3; fn++) g_held[fn] = 1, img_aaa.running[fn] = 0;
}

void aaa_lift_hold(img_aaa_fn fn) { g_held[fn] = 0; }

namespace {

// A function switched on while the preview runs, after a start that found it off (or held it), starts
// at this frame as that start would have started it: the AE and AWB from their init, the AF on the
// algorithm the start chose and initialised for the lens (none for the fixed lens). Without it a
// calibration that switches the AE on for its hold, or "t aaa af on", would wait for the next preview.
void join_late_enables(img_aaa_state_t* kernel) {
  if (kernel->enable.ae == 1 && !kernel->running[IMG_AE] && !g_held[IMG_AE]) {
    ae_init();
    kernel->running[IMG_AE] = 1;
  }
  if (kernel->enable.awb == 1 && !kernel->running[IMG_AWB] && !g_held[IMG_AWB]) {
    awb_init();
    kernel->running[IMG_AWB] = 1;
  }
  if (kernel->enable.af == 1 && !kernel->running[IMG_AF] && !g_held[IMG_AF] && img_af_algorithm() != AF_ALGO_NONE)
    kernel->running[IMG_AF] = 1;
}

}   // namespace

void aaa_iq_follow_gain(uint16_t gain) {
  // 16 gain indices a doubling, 96 unity.
  const uint32_t doublings16 = gain < 96 ? 96u - gain : 0;
  if (gain != g_last_gain) img_iq_adj_noise(doublings16 * IQ_AGC_STEP / 16, 0);
  g_last_gain = gain;
}

void aaa_frame(img_aaa_state_t* kernel, img_aaa_result_t* result) {
  if (img_tile_stats() < 0) return;
  join_late_enables(kernel);
  aaa_kernel_view& k = aaa_kernel;
  k.tile_luma = kernel->tile_luma;
  k.rows = kernel->grid[0];
  k.columns = kernel->grid[1];
  k.pipeline_mode = img_kernel_state.mode;
  const img_kernel_state_t& ks = img_kernel_state;
  if (ks.mode == IMG_MODE_VIDEO && ks.next_mode == IMG_MODE_STILL_PREVIEW) {
    precapture_frame(kernel);
    return;
  }
  img_precapture.running = img_precapture.ready = 0;
  // Back in video without a capture: the metering's settings are not the next still's.
  if (ks.mode == IMG_MODE_VIDEO) forget_metering();
  if (ks.mode == IMG_MODE_PREFLASH) {
    preflash_frame(kernel);
    return;
  }
  flicker_status fs{};
  flicker_detect_get_status(&fs);
  if (fs.enabled) {
    if (!fs.running) flicker_detect_run(0, 0);
    flicker_detect_run(fs.enabled, 0);
  }
  if (kernel->enable.ae == 1 && kernel->running[IMG_AE]) {
    ae_result r{};
    ae_run(&r);
    if (r.changed) {
      const ae_setting& v = r.video;
      img_exposure_rec e = {v.index,
                            static_cast<int16_t>(v.shutter),
                            v.gain,
                            static_cast<uint16_t>(v.iris),
                            static_cast<uint16_t>(v.dgain),
                            0,
                            v.flash,
                            0};
      img_set_exposure_deferred(img_kernel_state.mode, &e);
      aaa_iq_follow_gain(v.gain);
    }
  }
  if (kernel->enable.awb == 1 && kernel->running[IMG_AWB]) {
    awb_tiles(kernel);
    awb_result r{};
    r.video = {kernel->wb_video.r, kernel->wb_video.g, kernel->wb_video.b};
    awb_run(&r);
    if (r.changed) {
      result->wb = {r.video.r, r.video.g, r.video.b};
      result->wb_changed = 1;
    }
  }
  // The focus: the AF on this frame's statistics, then the lens moves it asks for.
  if (kernel->enable.af == 1 && kernel->running[IMG_AF]) {
    static img_aaa_stat_buf_t stats;
    if (img_aaa_stat_fetch(&stats) == 0) {
      const uint32_t fps = k.current_fps ? k.current_fps : k.frame_rate;
      img_af_frame_step(&img_af_frame, &stats, static_cast<uint8_t>(fps > 255 ? 255 : fps), k.current.index,
                        img_af_command(kernel->enable.af_param));
    }
  }
  // The colours follow the exposure (the saturation by the EV index) and the white balance (the
  // matrix keyed by the red gain).
  if (kernel->enable.ae == 1 && kernel->running[IMG_AE]) {
    img_iq_adj_tone(ae_get_ev_idx(k.current), 0);
    const img_wb_gains_t& g = result->wb_changed ? result->wb : kernel->wb_video;
    img_iq_adj_color_set(uint32_t{g.r} | uint32_t{g.g} << 16, g.b, 0);
  }
}

aaa_outside_t aaa_outside;

int aaa_command(uint32_t command) {
  aaa_outside.commands++;
  aaa_outside.last_command = command;
  return 0;
}

int aaa_call(uint32_t a, uint32_t b) {
  aaa_outside.commands++;
  aaa_outside.last_call[0] = a;
  aaa_outside.last_call[1] = b;
  return 0;
}

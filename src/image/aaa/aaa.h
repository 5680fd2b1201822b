// The 3A library: auto exposure with its exposure programs, on the exposure-step arithmetic every
// algorithm shares. It owns no task and no hardware: the image kernel runs it once a frame in the
// Image Manager with the frame's statistics, and turns its result records into sensor, iris and DSP
// commands. Every ratio of two exposures is counted in steps of 2^(1/N), N the resolution of the
// active exposure program (16, 32, 64 or 128).
#pragma once

#include <cstdint>

#include "src/image/idsp/img_dsp.h"

#pragma pack(push, 1)
// An exposure setting. The exposure, shutter and gain indices all count towards less exposure: a
// higher exposure index is a brighter scene, a higher shutter index a shorter time, a higher gain
// index less gain.
struct ae_setting {
  uint16_t index;
  uint16_t shutter;
  uint16_t gain;
  int16_t iris;
  int16_t dgain;   // Q10
  uint16_t iso;
  uint8_t flash;
  uint8_t reserved;
};
struct ae_result {
  uint8_t done;
  uint8_t untouched[2];
  uint8_t changed;   // a new video exposure for the sensor
  ae_setting video;
  ae_setting still;
};
#pragma pack(pop)
static_assert(sizeof(ae_setting) == 14);

// ---- exposure steps ----
// The signed number of steps from value to reference at the current resolution (saturating at the
// resolution's table length); 0 for a resolution without tables.
int16_t ae_ev_steps(uint32_t value, uint32_t reference);
// The same on the 16-step tables whatever the resolution.
int16_t ae_ev_steps16(uint32_t value, uint32_t reference);
// The Q10 multiplier 2^(i/N) (direction 0) or 2^(-i/N) (direction 1) of the current resolution; 0
// for another direction, resolution or an index past the table.
uint32_t ae_ev_ratio(int direction, uint32_t i);
// The multipliers of a resolution (null for another one) and their count.
uint32_t ae_step_up(uint32_t n, uint32_t i);
uint32_t ae_step_down(uint32_t n, uint32_t i);
uint32_t ae_step_count(uint32_t n);

// ---- exposure programs ----
constexpr uint32_t AE_PROGRAM_CAPACITY = 4000;
constexpr uint32_t AE_BAND_POSITIONS = 1537;   // gain positions of a band table
struct ae_program {
  uint16_t shutter[AE_PROGRAM_CAPACITY];   // 0: this program cannot realise the index
  uint16_t gain[AE_PROGRAM_CAPACITY];
  uint16_t dgain[AE_PROGRAM_CAPACITY];
};
// What a build leaves for the auto exposure.
struct ae_program_info {
  uint8_t resolution;
  uint16_t min_a, min_b, min_c;
  uint16_t count, extension;
  uint16_t max_video, full_range;
  uint8_t extension_program;   // 1 or 2, both 3
  uint8_t band_moving, band_settled;
};
// The sensor's gain tables at the program's resolution: entry e (0 .. entries - 1, a higher entry
// less gain) gives the sensor's analog gain index and the digital gain (Q10) that makes up the rest.
struct ae_gain_map {
  const uint16_t* analog;
  const uint16_t* dgain;
  uint32_t entries;
};
// The shutter indices of the standard times (the sensor's properties).
struct ae_shutter_times {
  uint16_t s120, s100, s60, s50, s30, s25, s15, s_max;
};
struct ae_band_limits {
  uint8_t limit[4], extra[4];   // sixths of a doubling
};
extern ae_program ae_programs[2];
extern uint16_t ae_program_iris[AE_PROGRAM_CAPACITY];
extern ae_program_info ae_program_built;
// Builds both programs for a program id (25, 30, 50, 60, 100, 120) at resolution n; nominal_fps
// picks the band (120, 60 or other). -1 for an id without a program.
int ae_build_program(uint32_t id, const ae_gain_map& map, const ae_band_limits& limits, uint32_t n,
                     const ae_shutter_times& times, uint32_t nominal_fps, uint8_t iris);

// ---- the tuning record of the attached sensor (the build's, from tools/imgtables) ----
#pragma pack(push, 1)
// A white zone: a box of tile gains (G/R, G/B in Q10) cut by four lines gB = offset + slope gR / 1024
// (gB between lines 1 and 2 and between lines 3 and 4); weight 0 off, -1 an exclusion zone while the
// AE is above its bias index, above 0 a white zone of that weight.
struct awb_zone {
  uint16_t gr_min, gr_max, gb_min, gb_max;
  int16_t line[4][2];   // slope, offset
  int8_t weight;
  uint8_t pad;
};
#pragma pack(pop)
static_assert(sizeof(awb_zone) == 26);
struct awb_gains {
  uint16_t r, g, b;
};
// The still exposure's limits (shutter indices count towards shorter times, gain indices towards less
// gain: a low limit is the longest time or the most gain a still takes).
struct ae_still_limits {
  uint16_t shutter_low, shutter_low_night, shutter_high;
  uint16_t gain_low, gain_low_night, gain_high;
  uint16_t iris_high, iris_low;
};
// The flash table: the first entry whose threshold lies below the flash gain value (else the last)
// gives the gain correction, the flash strength and the white balance under the flash.
struct ae_flash_entry {
  int16_t threshold, gain_correction;
  uint8_t strength;
  awb_gains wb;
};
constexpr uint32_t AE_FLASH_ENTRIES = 4;
struct ae_flash_table {
  uint8_t count;
  ae_flash_entry entry[AE_FLASH_ENTRIES];
};
struct aaa_tuning {
  uint8_t metering[3][96];   // weights per tile: centre-weighted, average, spot
  uint8_t ae_target;         // the AE target luma (measured luma units)
  uint8_t speed_preset;      // 0 .. 6
  ae_band_limits bands;
  uint16_t reference_index;   // where exposure compensation 0 puts the bias index
  uint16_t iso_points[8];     // analog gain indices of ISO 50 .. 6400
  uint16_t flash_max_index;
  uint16_t index_limits[8];
  // White balance.
  awb_zone zones[12];
  uint8_t luma_weight[64];   // by tile luma (8-bit) / 4
  awb_gains presets[15];     // the light sources; 8 the flash
  uint8_t awb_preset;        // 0 automatic
  uint8_t awb_method;        // 1 grey world, 2 white check, 3 none, 4 calibration capture
  uint8_t awb_skip, awb_skip_still_preview;
  uint8_t awb_speed;           // 128 automatic
  uint8_t zone_range[15][2];   // first zone, count: automatic video (0), then per preset
  uint8_t still_range[2];
  // Still exposure.
  ae_still_limits still_limits;
  uint16_t flash_shutter;   // the shutter index a flash still takes
  ae_flash_table flash;
};
extern const aaa_tuning aaa_tuning_28;

// ---- what the AE reads of the image kernel and writes back ----
// Regions of interest (faces or boxes) the AE gives priority, corners in the statistics' picture
// coordinates; a new id is a new list.
constexpr int AE_REGIONS = 20;
struct ae_region {
  int32_t x0, y0, x1, y1;
};
struct ae_region_list {
  uint32_t id;
  uint16_t count;
  ae_region r[AE_REGIONS];
};
struct aaa_kernel_view {
  const uint16_t* tile_luma;   // rows x columns, row by row
  uint8_t rows, columns;
  uint8_t pipeline_mode, capture_phase;
  uint8_t video_mode;
  uint8_t ae_target, luma_blend;   // the kernel's AE parameter bytes 6 and 9
  uint8_t anti_flicker;            // 0 auto, 1 60 Hz, 2 50 Hz
  uint8_t metering_mode;
  uint8_t exposure_mode;
  uint8_t iso_setting;   // 0 automatic, 1 .. 8
  uint8_t scene;
  uint8_t flash_mode;       // 0 off, 1 automatic, 2 on
  uint8_t slow_shutter;     // 1: the video exposure may go past the mode's frame time (the slow shutter)
  uint8_t still_flash;      // 0 none, 1 .. 200 a flash strength
  uint8_t noise_priority;   // 0 .. 10
  uint8_t multi_shot;       // the capture flags' bit 3: one setting per shot
  uint8_t shots;
  int8_t bracket[5];   // per shot, 32nds of a doubling of gain
  int16_t iris_offset;
  int16_t ev_bias;   // 1/16 EV
  uint8_t force_reinit;
  uint8_t flicker_class;
  uint8_t flicker_redetect;    // a detection to start at the next video frame
  uint8_t flicker_algorithm;   // the tuning command's -flicker mode (0 and 1 this detection; nothing reads it)
  int8_t ae_luma_chk;
  uint16_t bias_index;
  ae_setting current;   // the kernel's current setting; its index is the current exposure index
  const aaa_tuning* tuning;
  // Region priority: the switch (1 on), the region list (null: none), the factor its target takes
  // (128 = 1.0), and the tile grid's origin and tile size in the regions' coordinates.
  uint8_t region_ae;
  uint16_t region_factor;
  const ae_region_list* regions;
  // The still white balance's region refinement: the switch (1 on) and the scale its gains take, red
  // factor, divisor, blue factor (a divisor of 0 scales nothing).
  uint8_t region_awb;
  uint16_t region_awb_scale[3];
  int32_t grid_x, grid_y, tile_w, tile_h;
  // The sensor as the AE sees it.
  uint32_t frame_rate;    // the mode's nominal rate (15 counts as 30)
  uint8_t mode_flag;      // the mode information's binning byte (1: a binned readout)
  uint32_t current_fps;   // the rate the sensor runs now
  uint8_t sensor_model;
  ae_shutter_times times;
  uint32_t shutter_steps;   // per doubling
  uint32_t gain_steps;      // per doubling
  uint16_t gain_max;        // the sensor's highest gain (lowest index)
  uint16_t gain_unity;      // the index of unity gain (the least gain)
  uint16_t gain_count;      // the driver's gain indices (0 .. count - 1)
  // The sensor's shutter correction: Q10 digital gains from the model's first corrected index on
  // (null: none), as ae_shutter_correction makes them from the driver's times and the mode's line.
  const uint32_t* shutter_correction;
  ae_gain_map gains;   // at the shutter resolution
};
extern aaa_kernel_view aaa_kernel;

// ---- auto exposure ----
struct ae_state_t {
  uint8_t at_minimum;
  uint8_t flicker_class;
  uint8_t first_settle;
  uint8_t built_fps;
  uint8_t skip;
  uint8_t fps;
  int16_t forced;
  int16_t last_speed;
  uint16_t target_scale;
  int32_t step;
  uint32_t smoothed_target;
  uint32_t target, target_raw;
  uint32_t measured;   // M: metered mean / 16
  uint32_t peak;       // P: brightest tile / 16
  uint8_t active;      // the active program: 0 or 1
  uint8_t below_b;
  uint8_t built;   // programs built at least once
  uint8_t saved_anti_flicker, saved_fps, saved_video_mode, saved_class;
  uint16_t saved_limits[8];
  int16_t saved_bias;
  uint8_t band_r;
  uint8_t reapply;
  uint8_t jump;
  uint8_t speed_preset;   // 0xff: the tuning record's
  uint8_t mode_seen;
  uint8_t mode_countdown;
  int16_t speed[11];   // bright zones 1 .. 5, dark zones 1 .. 6
  uint8_t increment[11];
  uint8_t flicker_auto;      // the anti-flicker auto state: 10 waiting, 11 detecting, 20 idle, 22 applied
  uint32_t flicker_frames;   // the AE's frames since detection was asked for
  uint8_t dark_mode;         // 1: the video gain ramp of dark scenes off (the still rule on)
  int16_t lum_limit;         // the dark-scene luma limit; negative: a tenth of the target
  int32_t dark_adjust;       // gain indices the ramp takes off (towards less gain)
  // Still metering.
  uint8_t still_done;
  uint8_t still_average;   // frames averaged for a still (1)
  uint8_t still_count;
  int16_t still_history[8];
  // The test modes (ae_set_test_mode): the mode, its length and the two scans' positions.
  uint8_t test_mode;
  uint16_t test_length;
  uint32_t test_pos[2];   // the gain scans', the shutter scans'
  // The console's dump switches: each video setting applied printed; the still debug switch.
  uint8_t debug_video, debug_still;
  // Region priority: the list id last seen and the frames it has stayed, the smoothed region luma
  // (measured-luma units), the region weight (0 .. 2048), the restart flag, the weight limit (x 128).
  uint32_t region_id;
  int32_t region_frames;
  uint32_t region_luma;
  int32_t region_weight;
  uint8_t region_restart;
  uint32_t region_limit;
  // The per-sensor shutter correction in use (count 0: none): the shortest times, where whole lines
  // are coarse, made up by digital gain.
  uint16_t correction_first, correction_count;
  const uint32_t* correction;
};
extern ae_state_t ae_state;
// The correction of count shutter indices from first: each index's nominal time (times[], the
// driver's, in 1/512 us) over what the sensor gives in whole lines of line_us512, in Q10 (1024 where
// it is exact or not a line long).
void ae_shutter_correction(const uint32_t* times, uint32_t line_us512, uint16_t first, uint16_t count, uint32_t* out);
// The first corrected index and the count of a sensor model (count 0: the model keeps the previous).
struct ae_correction_range {
  uint16_t first, count;
};
ae_correction_range ae_correction_of_model(uint8_t model);
// A sensor model whose own gain map the programs are not built from: the map is reset to identity (gain
// index e at position e, unity digital gain) over the sensor's gain count first.
bool ae_model_resets_gain_map(uint8_t model);

// The AE test record: mode 0 off; 1 the AE held on a fixed target (the length's value), metered
// centre-weighted and settled within 5 %; 2 .. 11 the gain scans (2 and 3 the whole range, 4 .. 11
// blocks of 128 positions, length blocks long); 12 on the shutter scans (blocks of the program's
// resolution). A scan sets one exposure a call and prints the luma it measured.
struct ae_test_record {
  uint8_t mode;
  uint16_t length;
};
extern ae_test_record ae_test;
void ae_set_test_mode(uint8_t mode, uint16_t length);
// One step of a gain scan (kind = mode - 2) or of a shutter scan (mode 12 on): the exposure set and
// the result changed; the answer is the frames to skip before the next step.
int ae_test_scan(ae_result* result, int kind, uint16_t length);
int ae_test_shutter_scan(ae_result* result, int mode, uint16_t length);

// Back to the power-on state (no programs, jump mode 1).
void ae_reset();
// 0, or -1 for a frame rate without programs (its message printed, the state kept).
int ae_init();
void ae_run(ae_result* result);
// The still setting for an exposure index (phase 3: the preflash measurement, night limits): within
// the still limits, flicker-safe, the user's ISO and noise priority, the dark-scene rule, the flash
// setting when the flash fires; with the multi-shot switch one setting per shot into out[].
void ae_still_exposure(int phase, int index, ae_setting* out);
void ae_flash_exposure(ae_setting* s);
// The ISO speed of an analog gain index by the tuning record's eight break points (ISO 50 at the first
// and above, 6400 at the last; below it the last one's ISO holds).
uint16_t ae_iso_value(uint16_t gain);
// The still settings of the last still metering, one per shot (ae_result.still holds the first).
extern ae_setting ae_still_settings[5];
// The flash decision for the steps s the scene lacks: 0 none, 1 the scene is at least the tuning's
// flash index dark (flash mode automatic or on), 250 the flash always on (flash mode 2).
uint8_t ae_flash_decision(int s);
// The flash table entry the last flash setting took (-1 none), for the white balance.
extern int8_t ae_flash_entry_used;
void ae_apply_ev(int mode, int index, ae_setting* out);
// The dark-scene luma limit (negative: automatic); the dark-scene mode byte set (set: *value != 0) or read.
void ae_set_lum_limit(int16_t limit);
void ae_set_boost_off(bool set, uint8_t* value);
// The exposure-value index of a setting (1024 a doubling of exposure, 7168 at 1/30 s and unity gain,
// more for a darker scene) and its noise-floor index (the doublings of gain, and of time past the
// frame time); both with the doublings the scene still lacks at the longest exposure.
uint16_t ae_get_ev_idx(const ae_setting& s);
uint16_t ae_get_nf_idx(const ae_setting& s);
uint32_t ae_measure_luma(uint8_t metering_mode);
uint16_t ae_smooth_target(uint32_t target);
void ae_set_speed_table();

// Region priority. The mean tile luma of each region on the tile grid (a region two tiles wide or more
// takes the tiles fully inside it, a narrower one the tiles it mostly covers; at least one tile) and
// the list's id; the count of regions.
int ae_measure_region_luma(uint32_t luma[AE_REGIONS], uint32_t* id);
// The mean of the regions' mean tile lumas over every tile they touch (0: no regions), for a still.
uint32_t ae_measure_still_region_luma();
// A region's tiles on the statistics grid, columns [c0, c1) and rows [r0, r1), never empty: the tiles
// fully inside (touched false; a region under two tiles wide the mostly covered ones) or every tile it
// reaches (touched true).
void aaa_region_tiles(const ae_region& r, bool touched, int32_t* c0, int32_t* c1, int32_t* r0, int32_t* r1);
// One video frame's step: the measured luma M blended towards the regions' smoothed luma by a weight
// that grows while regions stay and decays without them, the target scaled by the region factor.
// 0 no regions, 1 following the regions, 2 the same list held long enough: the exposure stays.
int ae_region_step(uint32_t* M, uint32_t* target, uint8_t restart);

// ---- the console's dumps (t img -iq) ----
// argv[2] "ae", "adj" or "awb" runs that dump with the words after it; another word (or none) -1.
struct quvsh_env;
int aaa_dump_cmd(quvsh_env* env, int argc, char** argv);
// argv[3] "video" / "still" toggles the AE's debug switch (0); "speed" N sets the speed preset 0 .. 6
// (0); "index" prints the current setting's EV and noise-floor indices (-1, as the dump always was).
int ae_dump_cmd(quvsh_env* env, int argc, char** argv);
// argv[3] "video" toggles the AWB's debug switch (0).
int awb_dump_cmd(quvsh_env* env, int argc, char** argv);
// argv[3] "video" toggles the image-quality debug print, "gamma" / "knee" their manual 128,
// "ae_histo" LO0 HI0 LO1 HI1 prints the AE histogram and its two ranges' sums (0).
int img_iq_adj_cmd(int argc, char** argv);

// ---- auto white balance ----
struct awb_result {
  uint8_t still_request;
  uint8_t still_done;
  uint8_t reserved;
  uint8_t changed;
  awb_gains video;   // in: the current gains; out: the new ones
  awb_gains still;
};
// What the white balance reads of the kernel besides the AE's view: the tiles' colour (the white
// balance taken out) and the unit's calibration (this unit and the reference under two lights).
struct awb_kernel_view {
  const uint16_t *r, *g, *b;   // per tile
  const uint16_t* luma14;      // per tile, 14 bits
  uint8_t tiles;
  uint8_t trims[6];     // red and blue trims for low, middle, high colour temperature (128 = 1.0)
  uint16_t cal[4][3];   // this unit light 1, light 2, the reference light 1, light 2
  uint8_t wb_mode;      // the kernel's white-balance mode: 1 .. 14 a light source, else the tuning's preset
  // The kernel's white-balance gains set at once (a new preset at awb_init); null: none.
  void (*set_gains)(const awb_gains& g);
};
extern awb_kernel_view awb_kernel;
struct awb_state_t {
  uint8_t reinit, convergence;
  uint8_t saved_mode, saved_preset, preset, saved_scene;
  uint8_t skip, reapply;
  uint16_t no_white;
  int32_t stability;
  uint32_t large, normal;
  uint32_t last_d2, scaled_prev, equal_count;
  uint32_t last_distance;
  int16_t speed;
  awb_gains last, p[4];
  awb_zone zones[12];
  uint8_t zone_weight[12];
  uint8_t tile_zone[96], tile_weight[96];
  uint32_t tile_gr[96], tile_gb[96];
  awb_gains cal1, cal2, k1, k2;   // the calibration correction
  // The calibration capture's ring of five measurements (R/G x 1024, 1024, B/G x 1024) and where the
  // next one goes.
  awb_gains ring[5];
  uint16_t ring_pos;
  uint8_t debug;   // the console's dump switch: each measured step's speed and gains printed
  // The still measurement: done, its gains, the frames averaged for it (1) and those kept, the frames
  // without white it has seen, and the sync flag a video frame sets (the first still frame then
  // measures at once, whatever the video's skip).
  uint8_t still_done, still_average, still_count, still_no_white, still_sync;
  awb_gains still, still_history[8];
};
extern awb_state_t awb_state;
// The method byte the white balance runs with: the tuning's, unless a calibration set its own (0 puts
// the tuning's back). 4 is the calibration capture.
void awb_set_method(uint8_t method);
// A new still measurement (its done flag, its frames and those without white cleared).
void awb_still_init();
uint8_t awb_method();
// The mean of the calibration ring's five entries, as three little-endian u16 (red, green, blue); the
// entries not yet written count as zero.
void awb_get_avg_gains(uint8_t out[6]);
void awb_reset();
void awb_init();
void awb_run(awb_result* result);
// 0 with gains[0] and gains[2] written, 1 when no tile was white.
int awb_white_check(int first, int count, uint16_t gains[3]);
// The still's gains from the regions of interest: with the region switch on, white-balance statistics
// in every tile and at least one region listed, gains becomes the mean over the regions of their
// tiles' gains (the tiles each region reaches), scaled by the region scale; else it stays. 1 when it
// was replaced.
int awb_region_refine(uint16_t gains[3]);

// ---- anti-flicker detection ----
struct flicker_status {
  uint8_t enabled, running, result, reserved;
};
struct flicker_state_t {
  uint8_t result;   // Hz: 0 until a decision, then 50 or 60
  uint32_t frames, evaluations;
  flicker_status status;
  double x[7];
  double y[2][7];
  double e[2][9];
};
extern flicker_state_t flicker_state;
void flicker_detect_init();
void flicker_detect_enable(uint8_t on);
void flicker_detect_get_status(flicker_status* out);
uint8_t flicker_detect_get_hz();
void flicker_detect_run(uint8_t run, uint8_t reset);
uint8_t ae_flicker_auto_step(uint8_t state);

// ---- image quality by gain and exposure index ----
#pragma pack(push, 1)
struct iq_noise_row {
  uint8_t centre[3];   // CFA noise-filter centre weights red, green, blue
  uint16_t threshold;
  uint8_t alpha_max_pos, alpha_max_neg;
  uint16_t thresh_gradient;
  uint8_t resampler[2];   // not interpolated
  uint8_t bad_pixel;
  int16_t black_level;
  uint8_t yuv_selector, yuv_value;
};
struct iq_color_row {
  uint8_t carried[7];
  uint8_t saturation;
  uint8_t knee[3];
  uint8_t gamma[3];
};
struct iq_cc_row {
  uint16_t key, key2;
  int16_t matrix[9];
};
struct iq_param_set {
  uint8_t noise_rows;
  iq_noise_row noise[16];
  uint8_t color_rows;
  iq_color_row color[16];
  uint8_t reserved[112];
  uint8_t cc_flags;
  iq_cc_row cc[5];
  uint8_t tone_a[1540], tone_b[1540];
};
#pragma pack(pop)
static_assert(sizeof(iq_noise_row) == 16 && sizeof(iq_color_row) == 14 && sizeof(iq_cc_row) == 22 &&
              sizeof(iq_param_set) == 3785);
constexpr int IQ_STILL_SET = 3;
// Video sets 0-2, then the still set (initialised data: from the build's generator at start).
extern iq_param_set iq_sets[4];
extern const uint8_t iq_sets_build[4][sizeof(iq_param_set)];
void iq_sets_init();
constexpr uint16_t IQ_AGC_STEP = 1024;   // index units between two rows
// The noise row of an AGC index, and the colour row of an EV index (integer mix of the two rows around
// the index; the last row in use past it).
iq_noise_row iq_noise_at(const iq_param_set& set, uint32_t agc);
iq_color_row iq_color_at(const iq_param_set& set, uint32_t ev);
// The colour matrix for the white-balance gains and a saturation (0-255, 128 the gains' own matrix).
// -1 with its message when a gain is 0; 0 and the matrix untouched when the set applies none.
int img_iq_color_matrix(int saturation, uint32_t wb_gains, uint16_t blue_gain, const iq_param_set& set,
                        int16_t matrix[9]);
// A tuning text (numbers split at " ,{}\t\n\r") into video set 0 (mode other than 4) or the still set.
// -1 and the set unchanged for a text of 4,000 bytes or more, or one whose noise row count is 0 or
// above 16.
int iq_load_text(const char* text, uint32_t length, int mode);
// The video noise row of an AGC index (1024 a doubling of gain) from a video set, scaled by the
// sensor mode's factors, sent to the DSP as the CFA noise filter and the luma sharpness (both sent
// at every adjustment, as their commands are cheap and the DSP may have dropped one outside encode).
int img_iq_adj_noise(uint32_t agc, uint8_t set_index);
// The tone control of the knee (0) and of the gamma (1): automatic (mode 1) from the share of the AE
// histogram (256 bins in 4096ths) between two bins, against four thresholds; all zero as shipped.
struct iq_tone_control {
  uint8_t mode;
  uint16_t bin_low, bin_high;
  uint16_t t[4];
};
extern iq_tone_control iq_tone_ctrl[2];
// The knee's or the gamma's target from its three levels (little, medium, much histogram mass) and the
// mass m: the first level up to t0, straight to the second by t1, the second to t2, straight to the
// third by t3, the third beyond (t1 no later than t2).
int iq_tone_target(const uint8_t levels[3], const iq_tone_control& c, uint32_t mass);
// One step of a value towards its target outside the dead band (6 after a step, 12 after none): down by
// 6, 3, 2, 1 when above by more than 150, 100, 50, the band; up by 8, 4, 2, 1 when below by more than
// 120, 80, 40, the band; kept in 0..255.
uint8_t iq_tone_step(uint8_t value, int target, uint8_t* hold);
// The video set's colour row by the EV index: the saturation the colour adjustment ramps towards; the
// knee and gamma (the row's medium levels, or under automatic control ramped towards the target the
// AE histogram gives; 128 when set manual).
void img_iq_adj_tone(uint32_t ev, uint8_t set_index);
// The colour matrix of a video set for the white-balance gains (red | green << 16, blue) at the ramped
// saturation (a step of 1 to 8 a call towards the target), sent to the kernel when it changed.
int img_iq_adj_color_set(uint32_t wb_gains, uint16_t blue_gain, uint8_t set_index);
// The still set's colour row by the EV index (its last row after a flash still setting): the still
// saturation, the knee and gamma as the video set's.
void img_iq_adj_still_tone(uint32_t ev);
// The still set's colour matrix at its own ramped saturation, sent as the still mode's when it changed.
int img_iq_adj_color(uint32_t wb_gains, uint16_t blue_gain);
// The black level of a set's noise row by the AGC index (all four channels), sent when it changed:
// the still set's (its last row after a flash still setting), and a video set's with its noise row.
int img_iq_adj_still_offsets(uint32_t agc);
int img_iq_adj_noise_full(uint32_t agc, uint8_t set_index);
// The adjustment control: the ramped and target saturations, the colour row, the knee and gamma
// levels and the matrix last sent.
struct iq_adj_ctrl_t {
  uint8_t force_update;
  uint8_t video_saturation_target;
  uint8_t still_saturation;
  int16_t saturation_a;   // the still set's ramped saturation
  int16_t still_matrix[9];
  int16_t black_level;   // the last sent by the offsets (INT16_MIN: none yet)
  int16_t saturation_b;
  iq_color_row color_row;
  uint8_t knee, gamma;
  int16_t matrix[9];
  uint8_t knee_hold, gamma_hold;       // the ramps' dead bands
  uint8_t knee_manual, gamma_manual;   // set: the value is 128
  // The console's dump switch: a changed AGC index's noise row and a changed EV index's tone printed.
  uint8_t debug_print;
  uint32_t printed_agc, printed_ev;
  uint8_t printed_knee, printed_gamma;
};
extern iq_adj_ctrl_t iq_adj_ctrl;
void iq_adj_reset();
// The factors of a sensor mode: 30 frames a second without the mode flag halves the centre weights
// and the sharpness, and raises the threshold by 1800/1024.
void iq_mode_factors(uint32_t fps, uint8_t mode_flag, uint16_t noise[2], uint16_t sharp[3]);

// ---- the still-capture 3A callbacks ----
// The frame record of a still-preview frame: the sequence's mode (1 before the capture) and step (2,
// 3 or 4 while the exposure settles; step 4 with flag bit 1 ends the sequence outside the capture
// mode), which of the AE, AWB, AF and image quality run, the exposure the frame was taken at and the
// current white-balance gains (both carried on by the run), the video tuning set of the scene.
struct still_aaa_frame {
  uint8_t mode, step;
  uint16_t flags;
  uint8_t control[8];
  ae_setting ae_state;
  uint16_t wb[3];
  uint8_t scene_set;
};
// What the run hands the kernel: finished once exposure and white balance have settled (or the
// sequence is over); the AWB's new gains and those it settled on; the AE's still setting and, settled,
// its settings of every shot.
struct still_aaa_result {
  uint8_t finished, awb_valid;
  uint16_t awb_gains[3], applied_gains[3];
  uint8_t ae_valid;
  ae_setting ae;
  ae_setting ae_blocks[5];
};
// The settle flags kept across the frames of a sequence, and the frames it took.
struct still_aaa_done_t {
  uint8_t ae, awb, af;
  uint32_t frames;
};
extern still_aaa_done_t still_aaa_done;
extern uint8_t still_aaa_enables[3];   // AE, AWB, AF of the still sequence
// The algorithms the run calls (the library's by default; a null record puts them back). The AF
// answers whether its search finished.
struct still_aaa_algorithms {
  void (*ae)(ae_result*);
  void (*awb)(awb_result*);
  uint8_t (*af)();
};
extern still_aaa_algorithms still_aaa_algorithms_in_use;
void still_aaa_use_algorithms(const still_aaa_algorithms* a);
// A new sequence: 0 the AE, AWB and AF, 1 the AE, 2 the AWB, 3 the AF (their settle flags cleared,
// the still enables on); another value does nothing.
void img_still_aaa_init(int which);
// One still-preview frame.
void img_still_aaa_run(still_aaa_frame* frame, still_aaa_result* result);

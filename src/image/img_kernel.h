// The image kernel's 3A records: what the auto exposure, white balance and focus work with and the
// kernel sends to the sensor, the lens and the DSP. The enable record and the running bytes, the
// exposure records with their application under the sensor's latencies, the white-balance gains,
// the statistics windows and the per-tile results the 3A meters, and the 3A callback table with the
// result record the per-frame callback fills.
#pragma once

#include <cstdint>

#include "idsp/img_dsp.h"

#pragma pack(push, 1)
// An exposure as the AE hands it over. Shutter indices count towards shorter exposure, as the sensor
// driver has them; the gain index counts towards less gain.
struct img_exposure_rec {
  uint16_t ev_index;
  int16_t shutter_index;
  uint16_t gain_index;
  uint16_t iris_index;
  uint16_t dgain;   // 1024 = 1.0
  uint16_t exif_value;
  uint8_t flash;
  uint8_t spare;
};
struct img_wb_gains_t {
  uint16_t r, g, b;   // 1024 = 1.0
};
struct img_aaa_enable_t {
  uint8_t ae, awb, af, adj;
  uint8_t ae_param, awb_param, af_param, spare;
};
// A statistics window (AE/AWB or AF tiles) as the kernel keeps it.
struct img_aaa_window_rec {
  uint16_t col_start, row_start, tile_width, tile_height, columns, rows;
  uint16_t limit1, limit2;   // the highest and the lowest sample counted
  uint8_t colour_shift, luma_shift, count_shift, spare;
};
// The AE's control record as callers set it: the user's exposure settings, then limits and values the
// kernel clamps for the AE.
struct img_ae_control_t {
  uint8_t exposure_mode;
  uint8_t anti_flicker;   // 0 automatic, 1 60 Hz mains, 2 50 Hz mains
  uint8_t metering;       // 0 centre-weighted, 1 average, 2 spot
  uint8_t iso;            // 0 automatic, 1 .. 8
  uint16_t limit[4];      // 9 .. 36, each at least the one before it (the first three)
  uint16_t value[4];      // at most 24
  uint8_t frame_rate;     // 15 in a 15-frame mode
  uint8_t more[3];
};
// The measured white balance: the gains that make the centre tiles grey (green 1024 as two bytes).
struct img_awb_summary_t {
  uint16_t r;
  uint8_t zero, four;
  uint16_t b;
};
#pragma pack(pop)
static_assert(sizeof(img_exposure_rec) == 14 && sizeof(img_aaa_enable_t) == 8 && sizeof(img_aaa_window_rec) == 20);
static_assert(sizeof(img_ae_control_t) == 24 && sizeof(img_awb_summary_t) == 6);

enum img_aaa_fn : uint8_t { IMG_AE = 0, IMG_AWB = 1, IMG_AF = 2 };
// Entries of the exposure records: video, still, current.
enum img_exposure_entry : uint8_t { IMG_EXP_VIDEO = 0, IMG_EXP_STILL = 1, IMG_EXP_CURRENT = 2 };
// The components an exposure writes, in the order they are written.
enum img_exposure_part : uint8_t { IMG_PART_SHUTTER, IMG_PART_GAIN, IMG_PART_IRIS, IMG_PART_DGAIN, IMG_PARTS };

// The sensor and lens writes an exposure makes (the sensor driver's and the lens driver's by default;
// a test may put its own in).
struct img_exposure_ops {
  int (*shutter)(int shutter_mode, int index);
  int (*gain)(int index);
  int (*iris)(int index);
};
extern img_exposure_ops img_exposure_io;
void img_exposure_io_default();

// The latencies and the last applied values (kept across mode changes from power-up on).
struct img_exposure_latency_t {
  uint8_t delay[IMG_PARTS];   // frames from the write to the frame it takes effect in
  uint8_t prev_awb_mode;
  uint16_t wb_scale;
  int16_t last[IMG_PARTS];   // -1: nothing applied yet
};
// The per-frame state of an exposure change.
struct img_exposure_pending_t {
  int16_t countdown;
  int16_t count;
  uint16_t flag[IMG_PARTS];
};

struct img_aaa_state_t {
  img_aaa_enable_t enable;
  uint8_t running[3];   // AE, AWB, AF: set by the 3A start
  img_exposure_rec exposure[3];
  img_exposure_rec saved[2];   // video, still
  uint32_t ev_word[6];         // the EV index per kernel mode
  uint16_t video_ev;
  uint32_t ev_table_word;   // the sensor's EV table (0: none)
  uint16_t ev_limit;
  uint16_t dgain;   // the digital gain word
  uint16_t dgain2;
  uint8_t slowshutter_state;
  uint8_t ae_slowshutter;   // the AE configuration's slow shutter: 1 the AE may lower the frame rate
  img_wb_gains_t wb_current, wb_video, wb_still, wb_saved[2];
  uint8_t awb_mode;
  int32_t ct_shift;
  // The 3A's records, stored and handed on to the library.
  img_ae_control_t ae_control;
  uint8_t ae_table[0x460];
  uint8_t ae_curve[210];
  uint16_t ae_values[2];
  uint8_t ae_option;
  uint8_t awb_table[0x304];
  uint8_t af_control[14];
  uint8_t af_table[98];
  uint32_t af_mode;
  uint8_t colour_record[24];
  img_exposure_pending_t pending;
  // Statistics windows and their per-tile results.
  img_aaa_window_rec win_video, win_still, win_current, win_full;
  uint8_t tile_count;
  uint16_t tile_r[96], tile_g[96], tile_b[96], tile_luma[96], tile_wluma[96], tile_valid[96];
  uint8_t grid[4];   // rows, columns, rows, columns: what the 3A reads of the grid
};
extern img_aaa_state_t img_aaa;
extern img_exposure_latency_t img_exposure_latency;

// Start values (part of img_mgr_init): nothing enabled or running, unity gains, no exposure applied.
void img_aaa_records_init();

// ---- enable record ----
int img_set_aaa_enable(const img_aaa_enable_t* rec);
int img_get_aaa_enable(img_aaa_enable_t* out);
// AE, AWB, AF with their parameter byte (requests 0x3C-0x3E); the fourth enable byte (0x49); the AE
// switched off (0x39).
int img_set_aaa_fn_enable(img_aaa_fn fn, uint8_t on, uint16_t param);
int img_set_adj_enable(uint8_t on);
int img_set_ae_off();

// ---- exposure ----
// mode: the kernel mode the exposure is for (2 and 4 the still ones). -1 while the AE does not run.
int img_apply_exposure(uint8_t mode, const img_exposure_rec* rec);
// Once a frame in the video mode: start 1 for a new exposure, 0 to go on with one being applied.
// Returns the components written this frame.
int img_apply_video_exposure(int start, const img_exposure_rec* rec);
// The slow-shutter decision for a video shutter index: the fastest of 60, 30 and 15 frames a second
// whose frame the shutter fits (the sensor's thresholds), asked of the slow shutter (which does nothing
// for the rate it runs at). Only on a mode of the 60 Hz family (30 or 60 frames a second): the 50 Hz
// modes have no step to those rates. Returns the rate asked, 0 none.
int img_slowshutter_decide(int shutter_index);
// The AE configuration's slow shutter (console: t img -ae slowshutter): the AE starts again with it.
int img_set_ae_slowshutter(uint8_t on);
// mode 4 gives the still record, others the video one.
int img_get_exposure(uint8_t mode, img_exposure_rec* out);

// The still's result as the application reads it after a capture: the still shutter index's exposure
// time as the sensor gives it (a fraction of a second), the EXIF value, the flash and the still gains.
#pragma pack(push, 1)
struct img_still_summary_t {
  uint16_t time_num, time_den;
  uint16_t exif_value;
  uint16_t zero;
  uint8_t flash;
  img_wb_gains_t wb;
  uint16_t zero2;
};
#pragma pack(pop)
static_assert(sizeof(img_still_summary_t) == 17);
// -1 when the sensor has no time for the still's shutter index (or no record to fill).
int img_still_summary(img_still_summary_t* out);

// The 3A's gain table: per gain-table index the sensor's gain index and the digital gain (1024 = 1.0)
// that make up that gain. The 3A hands its table over at each start.
struct img_gain_table_t {
  const uint16_t* agc;
  const uint16_t* dgain;
  uint32_t count;
  uint16_t index;   // the last one set by index
};
extern img_gain_table_t img_gain_table;
void img_set_gain_tables(const uint16_t* agc, const uint16_t* dgain, uint32_t count);
// The gain of table index i: the sensor's gain, the digital gain word, the video white balance sent
// again with it, and both into the still, video and current exposure records. -1 for an index past
// the table (or no table yet): nothing written.
int img_set_agc_by_index(uint16_t i);
// The gain-table area as callers read it (0x50C bytes): the gain-table index, the sensor gain indices
// and the digital gains of the first 322 table entries (zeros past the table), the shutter-table
// index (0: the 3A writes shutter indices as they are, through no table of its own).
constexpr uint32_t IMG_GAIN_AREA_BYTES = 0x50C, IMG_GAIN_AREA_ENTRIES = 322;
int img_get_gain_area(uint8_t* out);

// ---- white balance ----
// Scaled by the digital gain and the scale word, then sent: mode 4 through the RGB gain adjustment,
// other modes through the no-delay white-balance gain. -1 for a zero red or green gain, a zero
// digital gain or scale word (a zero blue gain is sent).
int img_set_wb_gain(uint8_t mode, const img_wb_gains_t* gains);
// The video's gains the DSP's block read after 'blocks' blocks had come was measured under.
img_wb_gains_t img_wb_gains_of_block(uint32_t blocks);
int img_get_wb_gain(img_wb_gains_t* out);
int img_set_wb_scale(uint16_t scale);
uint16_t img_get_wb_scale();
// Stores the mode; a new one restarts a running white balance.
int img_set_awb_mode(uint8_t mode);
// The white balance of the centre tiles 41, 42, 53 and 54 (those with red, green and blue), from the
// last tile statistics; red and blue 0 when none has all three.
int img_awb_stat_summary(img_awb_summary_t* out);

// ---- the 3A's records ----
// Clamped into the kernel; a change of the caller's record (its first 23 bytes) re-initialises a
// running AE.
int img_set_ae_control(const img_ae_control_t* rec);
int img_get_ae_control(img_ae_control_t* out);
// The records the library reads as they are given (AE table, AE curve, AWB table, AF control, AF
// table): -1 for a null record.
enum img_aaa_blob : uint8_t { IMG_AE_TABLE, IMG_AE_CURVE, IMG_AWB_TABLE, IMG_AF_CONTROL, IMG_AF_TABLE };
int img_set_aaa_blob(img_aaa_blob which, const void* data);
int img_get_aaa_blob(img_aaa_blob which, void* out);

// ---- statistics windows ----
// Fitted to the capture window (with its warning) and sent. -1 for a window without columns or rows.
int img_set_aaa_window(uint8_t mode, const img_aaa_window_rec* w);
// The capture window the fitting uses (the DSP layer's video pre-processing sets it).
void img_set_capture_size(uint16_t width, uint16_t height);
struct img_af_tile_geometry_t;
// The AF grid of 'columns' x 'rows' tiles fitted over the capture window and sent to the DSP; 'out'
// gets it in the capture window's pixels. -1 when the DSP takes no statistics geometry now.
int img_set_af_window(uint16_t columns, uint16_t rows, img_af_tile_geometry_t* out);
// The AF tiles as a caller lays them, without fitting: the window's start and tiles in the DSP's
// statistics units (half the capture window's pixels). Kept as the mode's base AF window (2 the still
// preview's, any other the video's); for the current mode (or 0xff) sent to the DSP and taken by the
// auto focus as its grid, until it lays its own again at its next start. -1 for a window without
// columns, rows or tile size, more tiles than the statistics hold, or one the DSP does not take now.
int img_set_af_window_direct(uint8_t mode, const img_aaa_window_rec* w);
int img_get_af_base_window(uint8_t mode, img_aaa_window_rec* out);

// ---- statistics ----
// The kernel's copy of the latest statistics block.
extern img_aaa_stat_buf_t img_aaa_stats;
// Per-tile colour and luma of the video window, the white balance taken out. -1 with a zero red,
// green or blue gain.
int img_tile_stats();
// White-balance gains from tile t (10001: the centre block), sent for the current mode. -1 for an
// unknown tile, an empty block or a zero red or blue.
int img_wb_from_tile(uint32_t t);
int img_luma_histogram(uint32_t n, uint32_t* count, uint32_t* bins);
// Per tile of the last tile statistics, 12 bytes: luma, red, green, blue, weighted luma (u16 each);
// each entry's last u16 is left as it was. out holds 96 entries.
constexpr uint32_t IMG_TILES = 96;
int img_tile_summary(uint8_t* out);
// The AF tiles of the current mode (the still preview's window in mode 2, else the video's) and the
// three values of each of the first count tiles of the latest statistics (sensor-image 0xB600087D):
// the arrays in the order the record always had, each entry's second, third and first value.
struct img_af_tile_stats_t {
  uint16_t tile_width, tile_height, columns, rows, count;
  uint16_t value2[40], value3[40], value1[40];
};
int img_af_tile_stats(img_af_tile_stats_t* out);
// The luma histogram in 4096ths of its total, at every fourth of 256 entries. -1 for an empty one.
int img_luma_histogram_norm(uint16_t* rows, uint16_t* columns, uint16_t table[256]);

// The colour histograms (red, green, blue) merged n bins at a time as the luma histogram is.
int img_colour_histograms(uint32_t n, uint32_t* count, uint32_t* r, uint32_t* g, uint32_t* b);
// The AF table's windows: per window (16), the mean focus value of the AF tiles whose mask in the AF
// table has the window's bit, from the latest statistics (0 for a window without tiles). The means are
// kept as the kernel's AF window values.
constexpr uint32_t IMG_AF_WINDOWS = 16;
int img_af_window_values(uint32_t out[IMG_AF_WINDOWS]);
extern uint16_t img_af_window_value[IMG_AF_WINDOWS];

// ---- the 3A callbacks and their result ----
struct img_aaa_result_t {
  uint8_t still_flash;   // first byte: the still's flash flag
  uint8_t exposure_changed;
  img_exposure_rec video_exposure, still_exposure;
  uint8_t wb_changed, preflash;
  img_wb_gains_t wb;
};
extern img_aaa_result_t img_aaa_result;

struct img_aaa_callbacks_t {
  void (*start)(int source_changed);
  void (*frame)(img_aaa_state_t* kernel, img_aaa_result_t* result);
  void (*first_start)();
  uint8_t (*still)(img_aaa_state_t* kernel, img_aaa_result_t* result);
  int (*command)(uint32_t a, uint32_t b);
  int (*ae_restart)();     // a new AE control record while the AE runs; -1 when the AE cannot start
  void (*awb_restart)();   // a new white-balance mode while the AWB runs
};
// The library's restarts, through the registered callbacks (nothing when none is registered).
int img_aaa_restart_ae();
void img_aaa_restart_awb();
// Once per run: every non-null slot replaces the current one. -1 for a second registration.
int img_register_aaa_callbacks(const img_aaa_callbacks_t* cb);
// The command hook of the 3A (sensor-image 0xB6000902, before a picture in video): 0 when none.
int img_aaa_command_hook();
// Forgets the registration (a new run of the system).
void img_aaa_callbacks_reset();
// One frame of a normal still through the still slot (the still sequences when none is registered);
// returns the still-done byte.
uint8_t img_aaa_still_step();
// Records an exposure for the next frame's application (mode 2 and 4: the still one).
int img_set_exposure_deferred(uint8_t mode, const img_exposure_rec* rec);
// A sensor preview starts: the 3A's start callbacks, the source's statistics window, the statistics
// switch as the enables have it.
void img_kernel_start();
// The statistics on or off at the DSP.
int img_set_aaa_stat_switch(uint8_t on);
// Once a frame while the statistics run: fetch, the frame callback, then what it changed is sent.
// Returns 0.
int img_aaa_stat_apply();

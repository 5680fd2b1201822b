// The auto-focus exchange record: one static record the image kernel hands both auto-focus algorithms
// every frame. The kernel writes the command, the statistics and the lens's state; the algorithm writes
// a focus (and zoom) target with its speed, which the kernel turns into lens moves. Byte positions are
// the record's as the 3A library has always read it; only the statistics, which on this host are not
// reachable through a 32-bit word, are passed by a pointer after the last field (the word at 0x0c
// stays as a spare).
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/image/idsp/img_dsp.h"

#pragma pack(push, 1)
struct af_frame_info {
  uint32_t config;          // 0x000 out: the contrast AF's configuration word
  uint8_t sensor_byte;      // 0x004: the sensor status's second byte
  uint8_t af_type;          // 0x005: 5-63 contrast AF, 64-127 stepping-lens AF
  uint8_t cmd_class;        // 0x006: 1 focus control, 5 the contrast AF's dump class
  uint8_t cmd;              // 0x007: 1 continuous, 2 single, 4 stop (5 with class 5)
  uint32_t stat_selector;   // 0x008
  uint32_t stat_word;       // 0x00c: spare (the statistics are at 'stats')
  uint16_t spare10;
  uint8_t active;   // 0x012 out: 1 while the algorithm works
  uint8_t spare13;
  uint8_t caf_enables;   // 0x014: bit 0 state 1, bit 1 state 2, bit 2 states 3 and 4
  uint8_t spare15;
  uint8_t range_sel;     // 0x016: search-range selector 0-3
  uint8_t weight_sel;    // 0x017: tile weight table
  uint8_t speed_level;   // 0x018: AF speed 1-10
  uint8_t spare19;
  uint16_t debug_code;   // 0x01a
  uint8_t limit_mode;    // 0x01c: 3 the alternative limit pair
  uint8_t saf_kind;      // 0x01d: single-focus request kind 0-2
  uint16_t spare1e;
  uint16_t debug_sub;   // 0x020
  uint8_t saf_result;   // 0x022 out: 1 focus confirmed
  uint8_t spare23[0x1b4 - 0x23];
  uint16_t scene_word;      // 0x1b4
  uint16_t exposure_word;   // 0x1b6
  uint8_t frame_rate;       // 0x1b8
  uint8_t spare1b9;
  uint16_t slow_scene;   // 0x1ba
  uint8_t spare1bc[8];
  uint32_t lens_value;   // 0x1c4
  uint16_t spare1c8;
  uint16_t lens_busy;   // 0x1ca: 3 skip the frame, other non-zero statistics only
  uint32_t spare1cc;
  uint32_t drv_position;   // 0x1d0
  uint32_t limit_far;      // 0x1d4 (F)
  uint32_t limit_near;     // 0x1d8 (N)
  uint32_t limit_far2;     // 0x1dc (F2; the stepping AF's reference position)
  uint32_t limit_near2;    // 0x1e0 (N2)
  uint16_t spare1e4;
  uint16_t zoom_moving;   // 0x1e6
  uint32_t spare1e8;
  uint32_t focus_pos;      // 0x1ec
  uint32_t focus_target;   // 0x1f0 out
  uint32_t zoom_pos;       // 0x1f4
  uint32_t zoom_target;    // 0x1f8 out
  uint16_t focus_speed;    // 0x1fc out
  uint16_t zoom_speed;     // 0x1fe out
  uint8_t zoom_request;    // 0x200 out: 1 a zoom move is asked for
  uint8_t spare201[7];
  const img_aaa_stat_buf_t* stats;   // 0x208: the frame's AAA statistics (AF tiles from 0x480)
};
#pragma pack(pop)
static_assert(offsetof(af_frame_info, af_type) == 0x05 && offsetof(af_frame_info, active) == 0x12 &&
              offsetof(af_frame_info, speed_level) == 0x18 && offsetof(af_frame_info, saf_result) == 0x22 &&
              offsetof(af_frame_info, scene_word) == 0x1b4 && offsetof(af_frame_info, slow_scene) == 0x1ba &&
              offsetof(af_frame_info, lens_value) == 0x1c4 && offsetof(af_frame_info, lens_busy) == 0x1ca &&
              offsetof(af_frame_info, drv_position) == 0x1d0 && offsetof(af_frame_info, limit_near2) == 0x1e0 &&
              offsetof(af_frame_info, zoom_moving) == 0x1e6 && offsetof(af_frame_info, focus_pos) == 0x1ec &&
              offsetof(af_frame_info, focus_speed) == 0x1fc && offsetof(af_frame_info, zoom_request) == 0x200 &&
              offsetof(af_frame_info, stats) == 0x208);

// The AF tile geometry as the kernel keeps it (20 bytes): the window's start, the tiles' size and
// count, in the capture window's pixels.
struct img_af_tile_geometry_t {
  uint16_t col_start, row_start, active_width, active_height, tile_width, tile_height, columns, rows;
  uint16_t spare[2];
};
static_assert(sizeof(img_af_tile_geometry_t) == 20);
int img_af_get_geometry(uint8_t mode, img_af_tile_geometry_t* out);
int img_af_set_geometry(uint8_t mode, const img_af_tile_geometry_t* in);
// The kernel's 80-byte AF filter configuration: kept, and sent to the DSP.
int img_af_get_filter(img_af_filter_config_t* out);
int img_af_set_filter(const img_af_filter_config_t* in);
constexpr uint32_t AF_TILE_COLUMNS = 8, AF_TILE_ROWS = 5, AF_TILES = AF_TILE_COLUMNS * AF_TILE_ROWS;

// The AF types of the two algorithms.
constexpr uint8_t AF_TYPE_CONTRAST_FIRST = 5, AF_TYPE_CONTRAST_LAST = 63;
constexpr uint8_t AF_TYPE_STEP_FIRST = 64, AF_TYPE_STEP_LAST = 127;

// Which algorithm the kernel's AF start chose.
enum af_algorithm : uint8_t { AF_ALGO_NONE = 0, AF_ALGO_STEP = 1, AF_ALGO_CONTRAST = 2 };

// The kernel's exchange record.
extern af_frame_info img_af_frame;

// The frame's inputs (the statistics, the frame rate, the exposure index) and the lens's state: the
// focus status words are the position, the near and far limits and the alternative pair, its first
// half-word the busy state; the zoom status's step position and busy state.
void img_af_gather_input(af_frame_info* info, const img_aaa_stat_buf_t* stats, uint8_t frame_rate, uint16_t exposure);
// The lens moves an algorithm asked for: the focus to its target at its speed (far for a larger
// position), the zoom likewise when requested.
void img_af_apply(const af_frame_info* info);

// The AF command of the kernel's AF enable parameter: 2 single focus, 4 stop, anything else continuous.
uint8_t img_af_command(uint8_t af_param);
// One frame of the AF in the kernel: the frame's inputs gathered, the command (class 1), the algorithm
// by the AF type, then the lens moves it asked for. -1 when no algorithm runs the frame.
int img_af_frame_step(af_frame_info* info, const img_aaa_stat_buf_t* stats, uint8_t frame_rate, uint16_t exposure,
                      uint8_t cmd);

// The kernel's AF entry: the algorithm by the record's AF type; -1 for a type of neither.
int img_af_entry(af_frame_info* info);
// The kernel's AF start: the AF type from the lens kind, then that algorithm's initialisation. Returns
// the algorithm chosen (none for a lens of another kind, such as the fixed lens).
af_algorithm img_af_start(af_frame_info* info);
af_algorithm img_af_algorithm();
// The AF debug hook: a record of at most 16 bytes the tuning commands hand the AF (the in-focus check's
// pass: count, zoom, focus, focus value); null clears it. What it holds now, and its length.
void img_af_set_debug(const void* rec, uint32_t bytes);
uint32_t img_af_debug(void* out);

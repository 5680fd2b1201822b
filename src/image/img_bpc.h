// Bad-pixel correction: one-bit-per-pixel maps of the sensor's defective pixels in DSP-shared memory
// for up to three readout pages (page 0 the full still readout, 1 and 2 the other readouts the
// sensor describes), copies shifted by 1 to 7 pixels so that a window starting inside a byte still
// begins on a byte, the run-length packing the calibration store keeps them in, the DSP's correction
// set-up for video and still with a strength 0-5, and the detection of bad pixels in raw frames.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int IMG_BPC_PAGES = 3;
constexpr int IMG_BPC_SHIFTS = 8;
constexpr int IMG_BPC_STRENGTHS = 5;
constexpr uint32_t IMG_BPC_THRESH_BYTES = 771;   // 768 level thresholds, u16 shift, u8 shift

struct img_bpc_page_t {
  uint16_t width_bits;   // pitch x 8
  uint16_t height;
  int16_t origin_x, origin_y;     // the map's window origin for the current capture window
  uint32_t map[IMG_BPC_SHIFTS];   // map 0 and its copies shifted by k; 0 where not asked for
};
struct img_bpc_state_t {
  uint8_t detect_flag;
  img_bpc_page_t page[IMG_BPC_PAGES];
};
extern img_bpc_state_t img_bpc;

#pragma pack(push, 1)
// The part of the state stored with the calibration data (74 bytes).
struct img_bpc_header_entry {
  uint32_t unpacked_bits;   // pitch x height x 8
  uint32_t packed_size, packed_capacity, packed_addr;
};
struct img_bpc_header_t {
  uint8_t head[6];
  uint32_t stored_addr;   // the calibration store's copy of this header
  img_bpc_header_entry page[4];
};
// A page's correction record (9 bytes).
struct img_bpc_corr_t {
  uint8_t strength;
  uint8_t window[4];
  uint32_t map_addr;
};
// The detection's parameters (17 bytes, stored at each detection).
struct img_bpc_params_t {
  uint8_t frames;
  uint8_t type;     // 0 bright, 1 dark, 2 both
  uint8_t method;   // 0 average, 1 or
  uint8_t agc_db;
  uint16_t shutter_index;
  uint16_t bright_thresh, dark_thresh;   // per mille
  uint8_t save_files;
  uint16_t block_w, block_h;
  uint8_t byte15;
  uint8_t abs_mode;
};
#pragma pack(pop)
static_assert(sizeof(img_bpc_header_t) == 74 && sizeof(img_bpc_corr_t) == 9 && sizeof(img_bpc_params_t) == 17);

struct img_bpc_ctrl_t {
  uint8_t detect_page, reverse, save_files, last_source, page2_loaded;
};
extern img_bpc_ctrl_t img_bpc_ctrl;
extern img_bpc_header_t img_bpc_header;
extern img_bpc_corr_t img_bpc_corr[IMG_BPC_PAGES];

// A readout page as the sensor describes it.
struct img_bpc_desc_t {
  uint8_t present;
  uint16_t x, y;            // the page's window inside the pixel array
  int16_t map_x, map_y;     // the map's origin for that window
  uint16_t width, height;   // the readout
  uint8_t decimation;
  uint8_t shift_mask;   // bit k: a copy shifted by k pixels is kept
};

// What the correction reaches outside itself; tests replace it.
struct img_bpc_io_t {
  int (*describe)(int page, img_bpc_desc_t* out);
  // DSP-shared memory: the physical address of size bytes, 0 when there is none.
  uint32_t (*alloc)(uint32_t size);
  // The current capture window of a mode (1/5 video, 4 still).
  int (*window)(int mode, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h);
  // The readout page of the current video readout (0, 1 or 2).
  int (*video_page)();
  uint8_t (*pattern)();   // the sensor's pattern byte
  int (*dsp_setup)(const uint8_t rec[72]);
  int (*nodelay)(const uint32_t rec[4]);
};
extern img_bpc_io_t img_bpc_io;
void img_bpc_io_default();

// The maps taken and cleared. Runs once, at the first call that needs the maps (a camera that never
// corrects pays nothing for them); later calls return at once. 0, or -1 when no page could be made.
int img_bpc_mem_init();
// Forgets the maps (memory is the caller's to reclaim: tests).
void img_bpc_reset();

uint8_t img_get_bpc_detect_flag();
void img_set_bpc_detect_flag_value(uint8_t v);
void img_set_bpc_detect_flag();
void img_clear_bpc_detect_flag();

int img_bpc_page_of(int mode);
int img_get_bad_pixel_map_offset(int mode, int x, int y, uint32_t* out);
int img_bad_correction(int mode);
int img_bpc_apply(int mode, const img_bpc_corr_t* rec);
int img_set_bad_pixel_correction_strength(int mode, uint8_t strength);
int img_bpc_load(int mode);
int img_save_bad_pixel(int mode);
int img_get_bad_pixel_map_addr(int page, uint32_t* out);
int img_get_bad_pixel_map_size(int mode, uint16_t* width_bits, uint16_t* height);
int img_bpc_set_window_shift(int x, int y, int width, int height);
void img_get_bpc_header(img_bpc_header_t* out);
void img_set_bpc_header(const img_bpc_header_t* in);
int img_set_bpc_dsp_record(const uint8_t rec[72]);

// The packing of the calibration store: one byte per set bit holding the clear bits before it, 255
// for a run of 255 clear bits, the pending count last. *size: the room in, the bytes written out (0
// when the room ran out). Returns the set bits.
uint32_t img_bpc_pack(const uint8_t* map, uint32_t bits, uint8_t* out, uint32_t* size);
// The inverse; *size: the map's room in bytes in, the bytes filled out (0 when it overflowed).
uint32_t img_bpc_unpack(const uint8_t* packed, uint32_t packed_size, uint8_t* map, uint32_t* size);
// As unpack, for a map recorded with the sensor read out the other way round: pixel (x, y) of the
// stored map is pixel (w - 1 - x, h - 1 - y) here; the stored lines' padding is skipped.
uint32_t img_unpack_reverse(const uint8_t* packed, uint32_t packed_size, uint8_t* map, uint32_t* size, uint32_t pitch,
                            uint32_t width, uint32_t height);
void img_bpc_build_shifted_maps(int page);
// The shift copies of one map line (k 1-7).
void img_bpc_shift_line(const uint8_t* in, uint8_t* out, uint32_t pitch, int k);

// The bad pixels of a 12-bit raw frame (16-bit words, line pitch (width x 2 + 31) & ~31 bytes) set in
// map (pitch bytes a line); the count of set bits in the processed area, -1 for an unknown type.
int img_bpc_detect_frame(const uint16_t* raw, uint32_t width, uint32_t height, const img_bpc_params_t* p, uint8_t* map,
                         uint32_t map_pitch);

// The threshold table of a strength (1-5; 0 takes 1's).
const uint8_t* img_bpc_thresholds(int strength);

// ---- Detection from captured raw pictures (img_bpc_detect.cpp) ----

struct img_bpc_raw_t {
  uint32_t addr, pitch, width, height;   // ARM address; pitch in bytes; 16-bit samples
};
// What the detection reaches outside itself; tests replace it.
struct img_bpc_capture_ops_t {
  int (*capture)(uint32_t kind, img_bpc_raw_t* out);   // the recorder's raw picture (0x40021 still, 0x40020 video)
  int (*release)();
  int (*write)(const char* path, const void* data, uint32_t bytes);   // a card file, written whole or -1
  void (*wait)(uint32_t ticks);                                       // between the tries of a capture
};
extern img_bpc_capture_ops_t img_bpc_capture_ops;
// A raw picture through the operations, tried 20 times 100 ms apart; 0, or -1 with "capture raw failed!".
int img_bpc_capture_with_retries(uint32_t kind, img_bpc_raw_t* r);
void img_bpc_capture_ops_default();

// Captures params->frames raw pictures with the 3A and the black level off and detects on their mean
// (method 0) or on each (method 1), into the mode's page; the files of save_files on drive d. The
// count of bad pixels, or -1 (no frames, no map, no picture).
int img_bpc_detect_capture(int mode, const img_bpc_params_t* params);
// A raw picture and the list of the pixels the DSP replaced that the map holds ("d:\bpc_coord_still.txt"
// or "..._video.txt", "count=N" last). 0 when both files were written.
int img_bpc_verify(int video);

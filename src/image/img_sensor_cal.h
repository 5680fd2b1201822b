// The engineering services of the sensor image: picture dumps (img_dump.cpp) and the calibrations that
// measure raw pictures (the black level by gain).
#pragma once

#include <cstdint>
#include <vector>

struct img_bpc_raw_t;

// The black-level calibration record: five i16 video offsets from byte 0 and five i16 still offsets
// from byte 20, one per 6-dB gain step (0, 6, 12, 18, 24 dB), each the negated largest Bayer-phase
// mean (12-bit) of the picture's centre.
constexpr int IMG_BLC_STEPS = 5;
constexpr uint32_t IMG_BLC_STILL_AT = 20, IMG_BLC_REC_BYTES = 40;
// 0; -1 when a raw picture did not come (the record then holds what was measured before).
int img_black_level_calibrate(uint8_t* rec);

// The white-balance calibration record (13 bytes): the item, then three u16 measured gains (red,
// green, blue) at 1 and three u16 targets at 7 (1024 = 1.0). Item 0 measures and prints, 1 stores the
// measurement and the targets as the low-colour-temperature pair of the calibration data (24 bytes,
// the kernel's, as 0xB6000869 keeps it), 2 as the high pair, 3 sets every gain to 1024, 4 prints the
// data. The 3A's switches are back as they were on every path. 0, or -1 for another item.
constexpr uint32_t IMG_WB_CAL_REC_BYTES = 13, IMG_WB_CAL_BYTES = 24;
int img_awb_calibrate(uint8_t* r);

// ---- Picture dumps (img_dump.cpp) ----
// The DSP's image-parameter memory (IMG_IDSP_DUMP_BYTES) written into DRAM at addr: the debug command
// with the address, 100 ms, then the command again with 0xffffffff, which ends it. -1 for address 0.
constexpr uint32_t IMG_IDSP_DUMP_BYTES = 8192;
int img_dump_idsp_memory(uint32_t addr);
// The recorder's raw-capture set-up as the middleware's still path last prepared it (the picture size,
// its two option bytes and the two words for the sensor layer); a dump puts it back after its own.
struct img_raw_buffer_rec_t {
  uint16_t width, height;
  uint8_t opt1, opt2;
  uint16_t spare;
  uint32_t a, b;
  uint32_t set;
};
static_assert(sizeof(img_raw_buffer_rec_t) == 20);
void img_set_raw_buffer_record(uint16_t width, uint16_t height, uint8_t opt1, uint8_t opt2, uint32_t a, uint32_t b);
img_raw_buffer_rec_t img_get_raw_buffer_record();
// The saved set-up sent back to the recorder (0xBA00200A), when the still path had given one.
void img_raw_buffer_restore(const img_raw_buffer_rec_t& saved);
// A raw capture's samples at 12 bits (bit 15 kept) in lines of 'pitch' samples, the rest zero.
std::vector<uint16_t> img_raw_12bit(const img_bpc_raw_t& r, uint32_t pitch);
// The dumps of one capture through the recorder (in preview): a media-file name "bin" with the DSP's
// parameter memory, ".blk" the four black levels (i16, channel order), ".raw" the raw picture (12-bit
// samples, lines of the width raised to 16), ".y" and ".uv" the DSP's picture of it (4:2:0, its pitch).
// The video dump captures at the input's output size, the still one at its capture window. 0; -1 when
// the capture failed or a file was not written whole (every file closed).
int img_dump_video_raw();
int img_dump_still_raw();
// A raw frame alone (".raw", 12-bit, no padding): form 1 the video pipeline's, 2 the still pipeline's.
int img_dump_raw_frame(int form);

// ---- The vignette calibration (img_vignette_cal.cpp) ----
// The record (24 bytes): u8 source at 0 (0 a still capture, 1 a video frame), u16 ratio threshold at 2
// (x 1024, 0 none), u32 at 4 (the address of a still exposure record applied for the capture, 0 none),
// u8 tile code at 8 (3: 128-pixel tiles, else 64), u8 dumps at 9 (bit 0 the raw picture before, bit 1
// after), u8 gain format at 10 (1: 128 = 1.0, 0: 64), u16 strength at 12 (0-1024), u32 at 18 (the
// address of a step table to fill, 0 none); written: the largest max/min ratio at 14 (x 1024), the
// grid's columns and rows at 16 and 17, the largest gain at 22 (u16). 0, or -1 (no picture, the ratio
// at or past the threshold, an unknown pattern, a grid the DSP's tables cannot hold when a step table
// is asked for); every buffer back in its pool on every path.
constexpr uint32_t IMG_VIGNETTE_REC_BYTES = 24;
// A step table, as the calibration store keeps one per optical zoom step: u8 valid at 0, the shading
// record's tile flags, columns, rows and lookup shift at 1-4, u32 at 5 the zoom step it belongs to (the
// caller's), then from IMG_VIGNETTE_TABLES the four DSP gain tables (red, green even, green odd, blue).
constexpr uint32_t IMG_VIGNETTE_STEP_BYTES = 12314, IMG_VIGNETTE_TABLES = 26;
int img_vignette_calibrate(uint8_t* r);
// The median of each Bayer place (0 top-left .. 3) in the 9 x 9 quads around each grid point (the last
// column and row on the last even pixel), 12-bit; medians holds columns x rows x 4. 0, -1 for no picture.
int img_vignette_median_grid(const img_bpc_raw_t& r, uint32_t tile, uint32_t columns, uint32_t rows, uint16_t* medians);
// Each point's gain of each place lifting its median towards the place's maximum by strength / 1024
// (unity 128, or 64 with format 0), the four scaled down together when one passes 255.
void img_vignette_gains(const uint16_t* medians, uint32_t points, uint32_t strength, uint8_t format,
                        const uint16_t max[4], uint8_t* gains);

// The image kernel's black level and lens shading. The black level: a calibrated base per Bayer
// channel, the video and the still offsets on it, the last level asked for; sent to the video
// input's four black-level registers in the order of the sensor's Bayer pattern. The lens shading:
// the video, still and current records of the vignette gain tables, sent to the DSP's vignette
// compensation for the mode the kernel is in.
#pragma once

#include <cstdint>

struct img_black_state_t {
  int16_t base[4];   // the calibration's, per channel (none calibrated: 0)
  int16_t video_offset[4], still_offset[4];
  int16_t request[4];   // the level last asked for, before the offsets
  uint8_t pattern;      // the image-format record's pattern byte: the sensor's, taken at a preview's start
};
extern img_black_state_t img_black;

// The channels' order is that of the sensor's readout with its pattern code 1 (unflipped): the
// registers take them by the place of each sample in the frame's 2x2 quads, which a flip moves.
// Pattern 0 both flips, 1 none, 2 the vertical flip, 3 the horizontal one; another sends zeros.
constexpr int IMG_BLACK_CHANNELS = 4;

void img_black_init();
// The mode's offsets (the still ones in mode 4) added to the four values, sent. 0; -1 for a null one.
int img_apply_black_level(const int16_t level[IMG_BLACK_CHANNELS]);
// A preview's start: the sensor's pattern taken, the last level asked for sent again.
int img_reapply_black_level();
// The record's i16 at 4 the video level, at 24 the still level: 0 clears every offset, else each
// offset is the level less the channel's base. -1 for a null record.
constexpr uint32_t IMG_BLACK_REC_BYTES = 26;
int img_set_black_level(const uint8_t* rec);
// The record's u16 at 4 and at 24: base + video and base + still offset (of the last channel, as the
// calibration tools read it). -1 for a null record.
int img_get_black_level(uint8_t* rec);
// The four registers back in channel order.
int img_get_black_level_regs(int16_t out[IMG_BLACK_CHANNELS]);

// ---- lens shading ----
#pragma pack(push, 1)
struct img_shading_rec_t {
  uint8_t enable;
  uint8_t tile_flags;   // bit 0: tiles of 128 lines (else 64); bit 1: tiles of 128 pixels (else 64)
  uint8_t columns, rows;
  uint8_t lookup_shift;
  uint8_t reserved[3];
  uint32_t gain[4];   // DRAM addresses of the 2048-byte gain tables: red, green even, green odd, blue
};
#pragma pack(pop)
static_assert(sizeof(img_shading_rec_t) == 24);
constexpr uint32_t IMG_SHADING_TABLE_BYTES = 2048;

struct img_shading_state_t {
  img_shading_rec_t video, still, current;
  uint32_t unity_tables;   // DRAM address of the kernel's eight tables of gain 1 (0: none)
};
extern img_shading_state_t img_shading;

// The kernel's eight tables of gain 1 (0x80) from the cached pool, the video record on the first
// four, the still one on the others, both off.
void img_shading_init();
// The record kept for the mode (mode 4 the still one, another the video one); when it is the mode
// the kernel is in, the current one, sent. -1 for a null record or a gain table outside DRAM.
int img_set_lens_shading(uint8_t mode, const img_shading_rec_t* rec);
// The DSP's form of a record (its grid over the capture window), sent.
int img_send_lens_shading(const img_shading_rec_t* rec);
// Every record's enable byte; the current record sent.
int img_set_lens_shading_enable(uint8_t on);
// The sensor's flip as the shading tables are laid for it: 0 none, bit 0 vertical, bit 1 horizontal.
int img_set_flip(uint32_t flip);
int img_get_flip(uint32_t* out);
// A preview's start: the current mode's record, sent when it is on.
int img_start_lens_shading();
// A DSP gain table holds its rows 20 entries apart; a packed one 'columns' apart.
constexpr uint32_t IMG_SHADING_ROW = 20;
// The fields and the four tables of 'from' into 'to' (the rest of each table zero): direction 0
// packed rows into rows of 20 (tables wider than 20 are not copied), 1 rows of 20 into packed rows.
// -1 for another direction, a null record, or tables outside DRAM or too small for the grid.
int img_copy_lens_shading(uint32_t direction, const img_shading_rec_t* from, img_shading_rec_t* to);
// The record's four tables re-laid for a flip (bit 0 the row order reversed, bit 1 each row; with bit
// 0 the two green tables exchanged, as the green phases swap when the lines do): direction 0 packed
// tables, 1 rows of 20. 0 for no flip; -1 for a flip above 3, another direction or bad tables.
int img_flip_lens_shading(uint32_t direction, const img_shading_rec_t* rec, uint32_t flip);

// ---- the shading tables (the calibration's grids at up to three levels of detail) ----
// The request's block: the grids' size and the DRAM addresses of the four channels' u8 grids.
#pragma pack(push, 1)
struct img_shading_tables_req_t {
  uint8_t enable, kind, width, height, byte;
  uint8_t spare[3];
  uint32_t grid[4];
};
#pragma pack(pop)
static_assert(sizeof(img_shading_tables_req_t) == 24);
constexpr uint32_t IMG_SHADING_HEADER_BYTES = 17;
// Level 1 is the finest: a level-2 cell averages 2 x 2 level-1 points, a level-3 cell 4 x 4 (or 2 x 2
// level-2 points). The kind code says which levels are held: 3 all three, 2 levels 2 and 3, 0 none.
constexpr int IMG_SHADING_LEVELS = 3;
constexpr uint32_t IMG_SHADING_LEVEL_BYTES = 4096;   // one channel's grid at one level
struct img_shading_levels_t {
  uint8_t enable, kind, byte;
  uint8_t header[IMG_SHADING_HEADER_BYTES];
  uint8_t kind_code;
  uint8_t width[IMG_SHADING_LEVELS], height[IMG_SHADING_LEVELS];   // 0 0: the level is not held
  uint8_t grid[IMG_SHADING_LEVELS][4][IMG_SHADING_LEVEL_BYTES];
};
extern img_shading_levels_t img_shading_levels;
// The grids of the request taken at the level its header names (byte 0: 0 or 1, 2 counted as 3; the
// level a step coarser for kind 3) and the coarser levels built from them; the header's u16 at 13 and
// 15 size the built levels. -1, and nothing kept, for null blocks, a grid outside DRAM or a level
// larger than its buffer.
int img_set_shading_tables(const img_shading_tables_req_t* req, const uint8_t* header);

// The black level the video input corrects the samples with, per Bayer channel: the calibration's
// base, the mode's offset and the level asked for, placed in the registers by the sensor's pattern.
#include "img_shading.h"

#include <cstring>

#include "idsp/img_dsp.h"
#include "img_frame.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

// Each apply keeps its request here, so img_reapply_black_level can place the same levels again
// when the sensor reports another pattern.
img_black_state_t img_black;
// The current record is a copy of a mode's record, so an edit to the video or still record must
// also be copied there before it can be sent.
img_shading_state_t img_shading;

namespace {

// The channel each register (by quad place) takes under a pattern code; each is its own inverse.
constexpr int PLACES[4][IMG_BLACK_CHANNELS] = {{3, 2, 1, 0}, {0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}};

// The pattern code of the image-format record; -1 for one without a layout.
int pattern() { return img_black.pattern < 4 ? img_black.pattern : -1; }

// Little-endian bytes; the cast to int16_t turns 0xFF58 into -168.
int16_t get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(static_cast<unsigned>(v) >> 8);
}

}   // namespace

// Pattern code 1 is the identity row of PLACES, so channel k goes to place k until a reapply reads
// the sensor's own code.
void img_black_init() {
  img_black = img_black_state_t{};
  img_black.pattern = 1;
}

// Stores the request and writes it with the offset of the current kernel mode added. The request
// is kept without the offset, so a reapply in the other mode does not add two offsets.
int img_apply_black_level(const int16_t level[IMG_BLACK_CHANNELS]) {
  if (!level) return -1;
  memcpy(img_black.request, level, sizeof img_black.request);
  const int16_t* offset = img_kernel_state.mode == IMG_MODE_STILL ? img_black.still_offset : img_black.video_offset;
  int16_t s[IMG_BLACK_CHANNELS];
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) s[k] = static_cast<int16_t>(level[k] + offset[k]);
  uint16_t regs[IMG_BLACK_CHANNELS] = {};
  // Without a known layout the registers are still written, all as zero. Negative sums go out as
  // their 16-bit two's complement.
  if (int p = pattern(); p >= 0)
    for (int place = 0; place < IMG_BLACK_CHANNELS; place++) regs[place] = static_cast<uint16_t>(s[PLACES[p][place]]);
  return vin_set_channel_values(regs);
}

int img_reapply_black_level() {
  sensor_status_t st{};
  sensor_get_status(&st);
  img_black.pattern = st.header[6];
  // The apply copies its argument into img_black.request, and memcpy must not get the same memory
  // as source and destination; the copy keeps the two apart.
  const img_black_state_t keep = img_black;
  return img_apply_black_level(keep.request);
}

// Changes the stored offsets only; the registers follow at the next apply or reapply.
int img_set_black_level(const uint8_t* rec) {
  if (!rec) return -1;
  const int16_t v = get16(rec + 4), w = get16(rec + 24);
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) {
    // The record holds absolute levels and the state holds distances from the base: with a base of
    // -160, a record value of -168 becomes an offset of -8.
    img_black.video_offset[k] = v == 0 ? int16_t{0} : static_cast<int16_t>(v - img_black.base[k]);
    img_black.still_offset[k] = v == 0 ? int16_t{0} : static_cast<int16_t>(w - img_black.base[k]);
  }
  return 0;
}

int img_get_black_level(uint8_t* rec) {
  if (!rec) return -1;
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) {
    put16(rec + 4, img_black.base[k] + img_black.video_offset[k]);
    put16(rec + 24, img_black.base[k] + img_black.still_offset[k]);
  }
  return 0;
}

// Reads the registers back into channel order. PLACES serves both directions because each row is
// its own inverse: under code 2, place 0 takes channel 2 and channel 2 is read from place 0.
int img_get_black_level_regs(int16_t out[IMG_BLACK_CHANNELS]) {
  uint16_t regs[IMG_BLACK_CHANNELS] = {};
  vin_get_channel_values(regs);
  const int p = pattern();
  for (int k = 0; k < IMG_BLACK_CHANNELS; k++) out[k] = p < 0 ? int16_t{0} : static_cast<int16_t>(regs[PLACES[p][k]]);
  return 0;
}

// ---- lens shading ----

namespace {

// The sum is made in 64 bits so that a large length cannot wrap past the check. A range that ends
// exactly at the end of DRAM is accepted.
bool in_dram(uint32_t addr, uint32_t len) { return addr >= DRAM_BASE && uint64_t{addr} - DRAM_BASE + len <= DRAM_SIZE; }

// Tiles of the given size over a length, and the corner after the last.
uint8_t grid_points(uint32_t length, uint32_t tile) { return static_cast<uint8_t>((length + tile - 1) / tile + 1); }

// Any mode other than still uses the video record.
img_shading_rec_t& mode_record(uint8_t mode) { return mode == IMG_MODE_STILL ? img_shading.still : img_shading.video; }

}   // namespace

// One block holds eight tables, the first four for video and the last four for still, filled with
// 128. If the pool has no room, the records stay zeroed and have no table addresses.
void img_shading_init() {
  img_shading = img_shading_state_t{};
  VP mem = nullptr;
  if (get_mpl(MEM_POOL_CACHED, 8 * IMG_SHADING_TABLE_BYTES, &mem) != E_OK || !mem) return;
  memset(mem, 0x80, 8 * IMG_SHADING_TABLE_BYTES);
  img_shading.unity_tables = dram_phys(mem);
  mem_tuning_range_add(mem, 8 * IMG_SHADING_TABLE_BYTES);
  for (uint32_t i = 0; i < 4; i++) {
    img_shading.video.gain[i] = img_shading.unity_tables + i * IMG_SHADING_TABLE_BYTES;
    img_shading.still.gain[i] = img_shading.unity_tables + (4 + i) * IMG_SHADING_TABLE_BYTES;
  }
  // Copied last, so that the current record has the table addresses too.
  img_shading.current = img_shading.video;
}

// Checks the four tables and sends them with a grid size worked out from the capture window; the
// record's own columns and rows are not used here.
int img_send_lens_shading(const img_shading_rec_t* rec) {
  if (!rec) return -1;
  vignette_req req{};
  for (int i = 0; i < 4; i++) {
    if (!in_dram(rec->gain[i], IMG_SHADING_TABLE_BYTES)) return -1;
    req.gain[i] = static_cast<const uint8_t*>(dram_ptr(rec->gain[i]));
  }
  uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  vin_get_capture_window(&x0, &y0, &x1, &y1);
  req.enable = rec->enable;
  req.tile_size = rec->tile_flags;
  // The window's corners are inclusive, hence the + 1. For x from 0 to 1919 the length is 1920,
  // which gives 31 points with 64-pixel tiles or 16 with 128. Bit 1 of the flags selects the wide
  // tile across, bit 0 the tall one down. A reversed window counts as length 0 and gives one
  // point.
  req.num_tiles_horizontal = grid_points(x1 >= x0 ? x1 - x0 + 1u : 0u, rec->tile_flags & 2 ? 128 : 64);
  req.num_tiles_vertical = grid_points(y1 >= y0 ? y1 - y0 + 1u : 0u, rec->tile_flags & 1 ? 128 : 64);
  req.lookup_shift = rec->lookup_shift;
  return img_set_vignette_compensation(&req);
}

int img_set_lens_shading(uint8_t mode, const img_shading_rec_t* rec) {
  if (!rec) return -1;
  // All four addresses are checked before anything is stored, so a refused record leaves the old
  // one in place.
  for (uint32_t a : rec->gain)
    if (!in_dram(a, IMG_SHADING_TABLE_BYTES)) return -1;
  mode_record(mode) = *rec;
  // A record for the mode that is not running is only stored; img_start_lens_shading picks it up
  // when that mode starts.
  if ((mode == IMG_MODE_STILL) != (img_kernel_state.mode == IMG_MODE_STILL)) return 0;
  img_shading.current = *rec;
  return img_send_lens_shading(&img_shading.current);
}

// Sets both modes and the current record, so the switch survives a mode change. It sends when
// turning off too, since the DSP has to be given the cleared enable.
int img_set_lens_shading_enable(uint8_t on) {
  img_shading.video.enable = img_shading.still.enable = img_shading.current.enable = on;
  return img_send_lens_shading(&img_shading.current);
}

// Relies on img_kernel_state.mode being the new mode already. With shading disabled nothing is
// sent and the result is 0.
int img_start_lens_shading() {
  img_shading.current = mode_record(img_kernel_state.mode);
  return img_shading.current.enable ? img_send_lens_shading(&img_shading.current) : 0;
}

namespace {

// The record's four tables as host pointers when each holds its grid at the given row pitch.
bool tables_of(const img_shading_rec_t& r, uint32_t pitch, uint8_t* out[4]) {
  // Rejects an empty grid and one whose rows at this pitch overrun a table. It does not compare
  // the columns with the pitch.
  if (!r.columns || !r.rows || uint32_t{r.rows} * pitch > IMG_SHADING_TABLE_BYTES) return false;
  for (int i = 0; i < 4; i++) {
    if (!in_dram(r.gain[i], IMG_SHADING_TABLE_BYTES)) return false;
    out[i] = static_cast<uint8_t*>(dram_ptr(r.gain[i]));
  }
  return true;
}

// Rows of 'columns' entries from one pitch to another (the destination's rest zero when wider).
void relay(const uint8_t* from, uint32_t from_pitch, uint8_t* to, uint32_t to_pitch, uint32_t columns, uint32_t rows) {
  // Every row is gathered here before the destination is written, so a table can be re-laid onto
  // itself. The whole table is then replaced, and bytes outside the grid become zero.
  uint8_t tmp[IMG_SHADING_TABLE_BYTES] = {};
  for (uint32_t y = 0; y < rows; y++) memcpy(tmp + y * to_pitch, from + y * from_pitch, columns);
  memcpy(to, tmp, IMG_SHADING_TABLE_BYTES);
}

}   // namespace

// Direction 0 spreads packed rows out to the DSP's row pitch, 1 packs them again. Only the shape
// fields and the table contents are copied; 'to' keeps its own table addresses.
int img_copy_lens_shading(uint32_t direction, const img_shading_rec_t* from, img_shading_rec_t* to) {
  if (direction > 1 || !from || !to) return -1;
  const uint32_t columns = from->columns, rows = from->rows;
  auto fields = [&] {
    to->enable = from->enable;
    to->tile_flags = from->tile_flags;
    to->columns = from->columns;
    to->rows = from->rows;
    to->lookup_shift = from->lookup_shift;
  };
  if (direction == 0 && columns > IMG_SHADING_ROW) {   // wider than a DSP row: the tables stay
    fields();
    return 0;
  }
  const uint32_t packed = columns, dsp = IMG_SHADING_ROW;
  const uint32_t from_pitch = direction == 0 ? packed : dsp, to_pitch = direction == 0 ? dsp : packed;
  uint8_t *src[4], *dst[4];
  // The destination is checked with its own addresses but the source's grid, as its old columns
  // and rows no longer apply. Its fields change only after both checks pass.
  img_shading_rec_t shape = *to;
  shape.columns = from->columns;
  shape.rows = from->rows;
  if (!tables_of(*from, from_pitch, src) || !tables_of(shape, to_pitch, dst)) return -1;
  fields();
  for (int i = 0; i < 4; i++) relay(src[i], from_pitch, dst[i], to_pitch, columns, rows);
  return 0;
}

// Mirrors the tables in place: bit 0 of flip reverses the rows, bit 1 the columns. The pitch is
// that of the source side in img_copy_lens_shading: packed for direction 0, DSP rows for 1.
int img_flip_lens_shading(uint32_t direction, const img_shading_rec_t* rec, uint32_t flip) {
  if (flip == 0) return 0;
  if (flip > 3 || direction > 1 || !rec) return -1;
  const uint32_t columns = rec->columns, rows = rec->rows;
  const uint32_t pitch = direction == 1 ? IMG_SHADING_ROW : columns;
  uint8_t* t[4];
  if (!tables_of(*rec, pitch, t) || columns > pitch) return -1;
  for (uint8_t* table : t) {
    uint8_t tmp[IMG_SHADING_TABLE_BYTES];
    memcpy(tmp, table, IMG_SHADING_TABLE_BYTES);
    for (uint32_t y = 0; y < rows; y++)
      for (uint32_t x = 0; x < columns; x++) {
        // Only the grid is mirrored, never the padding: with 31 columns, x = 0 takes column 30
        // whatever the pitch.
        uint32_t sy = flip & 1 ? rows - 1 - y : y, sx = flip & 2 ? columns - 1 - x : x;
        table[y * pitch + x] = tmp[sy * pitch + sx];
      }
  }
  // Reversing the rows turns even lines into odd ones, so the two green tables change places.
  if (flip & 1) {
    uint8_t tmp[IMG_SHADING_TABLE_BYTES];
    memcpy(tmp, t[1], IMG_SHADING_TABLE_BYTES);
    memcpy(t[1], t[2], IMG_SHADING_TABLE_BYTES);
    memcpy(t[2], tmp, IMG_SHADING_TABLE_BYTES);
  }
  return 0;
}

// ---- the shading tables ----

img_shading_levels_t img_shading_levels;

namespace {

// The first of the n source points a cell j averages: its block starts one point (two for four) before
// 2j (4j), and the blocks at the edges keep inside the grid.
uint32_t block_start(uint32_t j, uint32_t n, uint32_t size) {
  // Signed, because cell 0 asks for a start before the grid. With 31 points and n = 4, cell 7
  // starts at 26, while cell 8 wants 30 and is held at 27.
  const int64_t want = int64_t{j} * n - n / 2;
  const int64_t last = int64_t{size} - n;
  if (last <= 0 || want <= 0) return 0;
  return static_cast<uint32_t>(want < last ? want : last);
}

// The grid at 'to' built from 'from' (fw x fh) by averaging n x n blocks, tw x th cells.
void downsample(const uint8_t* from, uint32_t fw, uint32_t fh, uint8_t* to, uint32_t tw, uint32_t th, uint32_t n) {
  for (uint32_t y = 0; y < th; y++) {
    const uint32_t y0 = block_start(y, n, fh);
    for (uint32_t x = 0; x < tw; x++) {
      const uint32_t x0 = block_start(x, n, fw);
      uint32_t sum = 0;
      for (uint32_t r = 0; r < n; r++)
        for (uint32_t c = 0; c < n; c++) {
          // In a grid smaller than the block the last row or column is counted again, so the
          // divisor is still n * n.
          const uint32_t sy = y0 + r < fh ? y0 + r : fh - 1, sx = x0 + c < fw ? x0 + c : fw - 1;
          sum += from[sy * fw + sx];
        }
      to[y * tw + x] = static_cast<uint8_t>(sum / (n * n));
    }
  }
}

}   // namespace

// Stores the caller's grids at one level and builds the coarser levels from them. Every check
// comes before the first write to img_shading_levels, so a refused request leaves the previous
// tables whole.
int img_set_shading_tables(const img_shading_tables_req_t* req, const uint8_t* header) {
  if (!req || !header) return -1;
  // Header level 2 is handled as 3, and the stored header gets the changed value too.
  uint8_t level = header[0] == 2 ? 3 : header[0];
  int l = level == 0 ? 0 : level == 1 ? 1 : level == 3 ? 2 : 0;
  // Kind 3 moves one level coarser. From the coarsest level this gives l = 3, for which no grid is
  // read or stored.
  if (req->kind == 3) l++;
  uint16_t a16 = 0, b16 = 0;
  memcpy(&a16, header + 13, 2);
  memcpy(&b16, header + 15, 2);
  // The header's sizes are scaled up by level + 1: 960 at level 1 gives 1920, hence 16 points at a
  // spacing of 128 and 9 at 256.
  const uint32_t a = (level + 1u) * a16, b = (level + 1u) * b16;
  const uint32_t w2 = (a + 127) / 128 + 1, h2 = (b + 127) / 128 + 1;
  const uint32_t w3 = (a + 255) / 256 + 1, h3 = (b + 255) / 256 + 1;
  const uint32_t given = uint32_t{req->width} * req->height;
  // The levels this request fills, finest first: its own grids at level l, the coarser ones built.
  uint32_t w[IMG_SHADING_LEVELS] = {}, h[IMG_SHADING_LEVELS] = {};
  if (l == 0) {
    w[0] = req->width, h[0] = req->height, w[1] = w2, h[1] = h2, w[2] = w3, h[2] = h3;
  } else if (l == 1) {
    w[1] = req->width, h[1] = req->height, w[2] = w3, h[2] = h3;
  } else if (l == 2) {
    w[2] = req->width, h[2] = req->height;
  }
  // Built levels are checked as well as the given one: each must fit its storage, and its sides
  // must fit the 8-bit width and height fields.
  for (int k = 0; k < IMG_SHADING_LEVELS; k++)
    if (w[k] * h[k] > IMG_SHADING_LEVEL_BYTES || w[k] > 255 || h[k] > 255) {
      printk("shading tables refused: level %d of %u x %u points", k + 1, w[k], h[k]);
      return -1;
    }
  const uint8_t* src[4] = {};
  if (l <= 2)
    for (int c = 0; c < 4; c++) {
      if (given == 0 || !in_dram(req->grid[c], given)) {
        printk("shading tables refused: channel %d's grid outside DRAM", c);
        return -1;
      }
      src[c] = static_cast<const uint8_t*>(dram_ptr(req->grid[c]));
    }
  img_shading_levels_t& s = img_shading_levels;
  s.enable = req->enable;
  s.kind = req->kind;
  s.byte = req->byte;
  memcpy(s.header, header, IMG_SHADING_HEADER_BYTES);
  s.header[0] = level;
  s.kind_code = l == 0 ? 3 : l <= 2 ? 2 : 0;
  // Levels finer than l get size 0 here, while their old grid bytes remain; the size tells whether
  // a level is filled.
  for (int k = 0; k < IMG_SHADING_LEVELS; k++) {
    s.width[k] = static_cast<uint8_t>(w[k]);
    s.height[k] = static_cast<uint8_t>(h[k]);
  }
  if (l > 2) return 0;
  for (int c = 0; c < 4; c++) {
    memcpy(s.grid[l][c], src[c], given);
    if (l == 0) {
      // Both coarser levels are averaged straight from the finest, so the 4 x 4 means are rounded
      // down once, not twice.
      downsample(s.grid[0][c], w[0], h[0], s.grid[1][c], w[1], h[1], 2);
      downsample(s.grid[0][c], w[0], h[0], s.grid[2][c], w[2], h[2], 4);
    } else if (l == 1) {
      downsample(s.grid[1][c], w[1], h[1], s.grid[2][c], w[2], h[2], 2);
    }
  }
  return 0;
}

namespace {
uint32_t g_flip;
}   // namespace

// Only remembers the word, unchecked; no table is flipped here, and img_flip_lens_shading takes
// its flip as an argument.
int img_set_flip(uint32_t flip) {
  g_flip = flip;
  return 0;
}
int img_get_flip(uint32_t* out) {
  if (!out) return -1;
  *out = g_flip;
  return 0;
}

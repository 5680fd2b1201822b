// The statistics the 3A meters: the AE/AWB window fitted to the capture window and sent to the DSP,
// the per-tile colour and luma of the latest block with the white balance taken out (the DSP
// gathers its statistics after the white-balance gains), white balance from a tile, and the luma
// histogram in merged bins or normalised.
#include <algorithm>
#include <cstring>

#include "af/af_frame.h"
#include "img_frame.h"
#include "img_kernel.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/system/printk.h"

img_aaa_stat_buf_t img_aaa_stats;

namespace {

constexpr uint32_t RAW_OBJECT_BYTES = 0x1400, RAW_OBJECT_DESC = 0x400;
constexpr uint32_t TILE_BYTES = 12;
constexpr uint32_t CENTRE_BLOCK = 10001;
constexpr uint32_t HIST_BINS = 64;
constexpr uint16_t WLUMA_MAX = 0x3fff;

struct capture_size {
  uint16_t w, h;
};
capture_size g_capture;
int g_raw_object = -1;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

int raw_object() {
  if (g_raw_object <= 0) g_raw_object = iavobj_create(RAW_OBJECT_BYTES, RAW_OBJECT_DESC);
  return g_raw_object;
}

// One axis of a window refitted inside 'extent' when its tiles and margins do not fit (the window's
// fields are packed: taken and given back by value).
struct axis_fit {
  uint16_t start, size;
  bool refitted;
};
axis_fit fit(uint16_t start, uint16_t size, uint16_t count, uint16_t extent) {
  if (extent == 0 || uint32_t{count} * size + 2u * start <= extent) return {start, size, false};
  uint32_t s = extent / count >= 2 ? extent / count - 2 : 0;
  return {static_cast<uint16_t>((extent - count * s) / 2), static_cast<uint16_t>(s), true};
}

}   // namespace

void img_set_capture_size(uint16_t width, uint16_t height) { g_capture = {width, height}; }

// A window of no columns or rows would divide the capture window by zero and tell the DSP of an
// empty grid: refused.
int img_set_aaa_window(uint8_t mode, const img_aaa_window_rec* in) {
  if (!in || in->columns == 0 || in->rows == 0) return -1;
  img_aaa_window_rec w = *in;
  axis_fit h = fit(w.col_start, w.tile_width, w.columns, g_capture.w);
  if (h.refitted) printk("WARNING: AEAWB HORIZONTAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!");
  w.col_start = h.start;
  w.tile_width = h.size;
  axis_fit v = fit(w.row_start, w.tile_height, w.rows, g_capture.h);
  if (v.refitted) printk("WARNING: AEAWB VERTICAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, RESET!!!");
  w.row_start = v.start;
  w.tile_height = v.size;
  if (mode == img_kernel_state.mode || mode == 0xff) img_aaa.win_current = w;
  img_aeawb_geometry_t g{w.columns,
                         w.rows,
                         w.col_start,
                         w.row_start,
                         w.tile_width,
                         w.tile_height,
                         w.limit2,
                         w.limit1,
                         w.colour_shift,
                         w.luma_shift,
                         w.count_shift,
                         0,
                         static_cast<uint32_t>(raw_object())};
  img_aaa_stat_setup_aeawb(&g);
  (mode == IMG_MODE_STILL ? img_aaa.win_still : img_aaa.win_video) = w;
  return 0;
}

// The AF tiles cover the capture window whole, in the DSP's units of 2 x 2 pixels (the focus values are
// means over a tile, so its size does not change their scale).
int img_set_af_window(uint16_t columns, uint16_t rows, img_af_tile_geometry_t* out) {
  capture_size c = g_capture;
  if (c.w == 0 || c.h == 0) iav_video_capture_size(&c.w, &c.h);
  if (!out || columns == 0 || rows == 0 || c.w < 4 * columns || c.h < 4 * rows) return -1;
  const uint16_t tw = static_cast<uint16_t>(c.w / 2 / columns), th = static_cast<uint16_t>(c.h / 2 / rows);
  const uint16_t x0 = static_cast<uint16_t>((c.w / 2 - tw * columns) / 2);
  const uint16_t y0 = static_cast<uint16_t>((c.h / 2 - th * rows) / 2);
  const img_af_geometry_t g{columns, rows, x0, y0, tw, th, tw, th, 7, 12, 1, 0, static_cast<uint32_t>(raw_object())};
  if (img_aaa_stat_setup_af(&g) < 0) return -1;
  *out = {static_cast<uint16_t>(2 * x0),
          static_cast<uint16_t>(2 * y0),
          static_cast<uint16_t>(2 * tw * columns),
          static_cast<uint16_t>(2 * th * rows),
          static_cast<uint16_t>(2 * tw),
          static_cast<uint16_t>(2 * th),
          columns,
          rows,
          {0, 0}};
  return 0;
}

namespace {
img_aaa_window_rec g_af_base[2];   // video, still preview
}   // namespace

int img_set_af_window_direct(uint8_t mode, const img_aaa_window_rec* w) {
  if (!w || w->columns == 0 || w->rows == 0 || w->tile_width == 0 || w->tile_height == 0 ||
      uint32_t{w->columns} * w->rows > AF_TILES)
    return -1;
  const uint8_t m = mode == 0xff ? img_kernel_state.mode : mode;
  g_af_base[m == IMG_MODE_STILL_PREVIEW ? 1 : 0] = *w;
  if (m != img_kernel_state.mode) return 0;
  const img_af_geometry_t g{w->columns,
                            w->rows,
                            w->col_start,
                            w->row_start,
                            w->tile_width,
                            w->tile_height,
                            w->tile_width,
                            w->tile_height,
                            7,
                            12,
                            1,
                            0,
                            static_cast<uint32_t>(raw_object())};
  if (img_aaa_stat_setup_af(&g) < 0) return -1;
  const img_af_tile_geometry_t t = {static_cast<uint16_t>(2 * w->col_start),
                                    static_cast<uint16_t>(2 * w->row_start),
                                    static_cast<uint16_t>(2 * w->tile_width * w->columns),
                                    static_cast<uint16_t>(2 * w->tile_height * w->rows),
                                    static_cast<uint16_t>(2 * w->tile_width),
                                    static_cast<uint16_t>(2 * w->tile_height),
                                    w->columns,
                                    w->rows,
                                    {0, 0}};
  return img_af_set_geometry(m, &t);
}

int img_get_af_base_window(uint8_t mode, img_aaa_window_rec* out) {
  if (!out) return -1;
  *out = g_af_base[mode == IMG_MODE_STILL_PREVIEW ? 1 : 0];
  return 0;
}

// The red and blue the DSP gathered carry the white-balance gains: they are divided out (in units of
// the green gain), so that the 3A sees the scene as the sensor gave it. Those are the gains the block's
// picture had: outside the still mode the video's as they were sent the statistics' delay before (not
// those just sent, which no block carries yet), whatever the metering chose for the still to come.
int img_tile_stats() {
  const img_wb_gains_t wb =
      img_kernel_state.mode == IMG_MODE_STILL ? img_aaa.wb_still : img_wb_gains_of_block(img_aaa_stat_blocks());
  if (wb.r == 0 || wb.g == 0 || wb.b == 0) return -1;
  uint32_t rn = uint32_t{wb.r} * 1024 / wb.g, bn = uint32_t{wb.b} * 1024 / wb.g;
  if (rn == 0 || bn == 0) return -1;
  const img_aaa_window_rec& w = img_aaa.win_video;
  uint32_t pixels = uint32_t{w.tile_width} * w.tile_height;
  uint32_t count = uint32_t{w.columns} * w.rows;
  if (count > 96) count = 96;
  if (pixels == 0) return -1;
  img_aaa.tile_count = static_cast<uint8_t>(count);
  img_aaa.grid[0] = img_aaa.grid[2] = static_cast<uint8_t>(w.rows);
  img_aaa.grid[1] = img_aaa.grid[3] = static_cast<uint8_t>(w.columns);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* t = img_aaa_stats.bytes + TILE_BYTES * i;
    img_aaa.tile_luma[i] = static_cast<uint16_t>((uint64_t{rd16(t + 4)} << w.luma_shift) / pixels);
    uint32_t excluded = (uint32_t{rd16(t + 8)} + rd16(t + 10)) << w.count_shift;
    uint32_t valid = excluded < pixels ? pixels - excluded : 0;
    img_aaa.tile_valid[i] = static_cast<uint16_t>(valid);
    if (valid == 0) {
      img_aaa.tile_r[i] = img_aaa.tile_g[i] = img_aaa.tile_b[i] = img_aaa.tile_wluma[i] = 0;
      continue;
    }
    uint64_t r = (uint64_t{rd16(t + 2)} << w.colour_shift) / valid;
    uint64_t g = (uint64_t{rd16(t + 0)} << w.colour_shift) / valid;
    uint64_t b = (uint64_t{rd16(t + 6)} << w.colour_shift) / valid;
    uint64_t wl = (213 * r + 732 * g + 74 * b) / 1024;
    img_aaa.tile_wluma[i] = static_cast<uint16_t>(wl > WLUMA_MAX ? WLUMA_MAX : wl);
    img_aaa.tile_r[i] = static_cast<uint16_t>(r * 1024 / rn);
    img_aaa.tile_g[i] = static_cast<uint16_t>(g);
    img_aaa.tile_b[i] = static_cast<uint16_t>(b * 1024 / bn);
  }
  return 0;
}

int img_wb_from_tile(uint32_t t) {
  if (img_tile_stats() < 0) return -1;
  const img_aaa_window_rec& w = img_kernel_state.mode == IMG_MODE_STILL ? img_aaa.win_still : img_aaa.win_video;
  uint64_t r = 0, g = 0, b = 0;
  if (t < img_aaa.tile_count) {
    r = img_aaa.tile_r[t];
    g = img_aaa.tile_g[t];
    b = img_aaa.tile_b[t];
  } else if (t == CENTRE_BLOCK) {
    int rows = w.rows, cols = w.columns, n = 0;
    for (int y = rows / 2 - 1; y <= rows / 2 + 1; y++) {
      for (int x = cols / 2 - 1; x <= cols / 2; x++) {
        if (y < 0 || x < 0 || y >= rows || x >= cols || y * cols + x >= img_aaa.tile_count) continue;
        r += img_aaa.tile_r[y * cols + x];
        g += img_aaa.tile_g[y * cols + x];
        b += img_aaa.tile_b[y * cols + x];
        n++;
      }
    }
    if (n == 0) return -1;
  } else {
    return -1;
  }
  // A tile with no red or no blue gives no gain (the division would be by zero).
  if (r == 0 || b == 0) return -1;
  img_wb_gains_t gains{static_cast<uint16_t>(g * 1024 / r), 1024, static_cast<uint16_t>(g * 1024 / b)};
  return img_set_wb_gain(img_kernel_state.mode, &gains);
}

namespace {
// Histogram h of the four (luma, red, green, blue), n source bins to each output bin.
void merge_histogram(uint32_t h, uint32_t n, uint32_t* bins) {
  const uint8_t* src = img_aaa_stats.bytes + IMG_AAA_HIST_OFFSET + 4 * HIST_BINS * h;
  for (uint32_t j = 0; j < HIST_BINS / n; j++) {
    uint32_t sum = 0;
    for (uint32_t i = n * j; i < n * j + n; i++) sum += rd32(src + 4 * i);
    bins[j] = sum;
  }
}
}   // namespace

int img_luma_histogram(uint32_t n, uint32_t* count, uint32_t* bins) {
  if (n < 1 || n > HIST_BINS || !count || !bins) return -1;
  *count = HIST_BINS / n;
  merge_histogram(0, n, bins);
  return 0;
}

int img_colour_histograms(uint32_t n, uint32_t* count, uint32_t* r, uint32_t* g, uint32_t* b) {
  if (n < 1 || n > HIST_BINS || !count || !r || !g || !b) return -1;
  *count = HIST_BINS / n;
  merge_histogram(1, n, r);
  merge_histogram(2, n, g);
  merge_histogram(3, n, b);
  return 0;
}

uint16_t img_af_window_value[IMG_AF_WINDOWS];

int img_af_window_values(uint32_t out[IMG_AF_WINDOWS]) {
  if (!out) return -1;
  img_af_tile_geometry_t g{};
  img_af_get_geometry(img_kernel_state.mode == IMG_MODE_STILL_PREVIEW ? 2 : 0, &g);
  const uint32_t tiles = std::min<uint32_t>(uint32_t{g.columns} * g.rows, AF_TILES);
  constexpr uint32_t MASKS = (sizeof img_aaa.af_table - 2) / 2;
  uint64_t sum[IMG_AF_WINDOWS] = {};
  uint32_t count[IMG_AF_WINDOWS] = {};
  for (uint32_t t = 0; t < tiles && t < MASKS; t++) {
    const uint16_t mask = rd16(img_aaa.af_table + 2 + 2 * t);
    const uint16_t value = rd16(img_aaa_stats.bytes + IMG_AAA_AF_OFFSET + 8 * t + 4);
    for (uint32_t w = 0; w < IMG_AF_WINDOWS; w++)
      if (mask & (1u << w)) {
        sum[w] += value;
        count[w]++;
      }
  }
  for (uint32_t w = 0; w < IMG_AF_WINDOWS; w++) {
    out[w] = count[w] ? static_cast<uint32_t>(sum[w] / count[w]) : 0;
    img_af_window_value[w] = static_cast<uint16_t>(out[w]);
  }
  return 0;
}

// An empty histogram (no statistics yet) has no share to give: refused rather than divided by zero.
int img_luma_histogram_norm(uint16_t* rows, uint16_t* columns, uint16_t table[256]) {
  if (!rows || !columns || !table) return -1;
  *rows = img_aaa.win_video.rows;
  *columns = img_aaa.win_video.columns;
  memset(table, 0, 256 * sizeof table[0]);
  const uint8_t* h = img_aaa_stats.bytes + IMG_AAA_HIST_OFFSET;
  uint64_t total = 0;
  for (uint32_t i = 0; i < HIST_BINS; i++) total += rd32(h + 4 * i);
  if (total == 0) return -1;
  for (uint32_t i = 0; i < HIST_BINS; i++)
    table[4 * i] = static_cast<uint16_t>(uint64_t{rd32(h + 4 * i)} * 4096 / total);
  return 0;
}

int img_tile_summary(uint8_t* out) {
  if (!out) return -1;
  for (uint32_t t = 0; t < img_aaa.tile_count && t < IMG_TILES; t++) {
    const uint16_t v[5] = {img_aaa.tile_luma[t], img_aaa.tile_r[t], img_aaa.tile_g[t], img_aaa.tile_b[t],
                           img_aaa.tile_wluma[t]};
    memcpy(out + 12 * t, v, sizeof v);   // the entry's last u16 is the caller's
  }
  return 0;
}

// The DSP's latest block, not the kernel's copy: the copy is refreshed only while the statistics switch
// is on, and the still quality and the factory's focus value read the tiles with the 3A off.
int img_af_tile_stats(img_af_tile_stats_t* out) {
  if (!out) return -1;
  img_af_tile_geometry_t g{};
  img_af_get_geometry(img_kernel_state.mode == IMG_MODE_STILL_PREVIEW ? 2 : 0, &g);
  *out = {};
  out->tile_width = g.tile_width;
  out->tile_height = g.tile_height;
  out->columns = g.columns;
  out->rows = g.rows;
  const uint32_t tiles = (uint32_t{g.columns} * g.rows) & 0xff;
  out->count = static_cast<uint16_t>(tiles);
  img_aaa_stat_buf_t fresh;
  const img_aaa_stat_buf_t& st = img_aaa_stat_fetch(&fresh) == 0 ? fresh : img_aaa_stats;
  for (uint32_t t = 0; t < tiles && t < AF_TILES; t++) {
    const uint8_t* p = st.bytes + IMG_AAA_AF_OFFSET + 8 * t;
    out->value2[t] = rd16(p + 2);
    out->value3[t] = rd16(p + 4);
    out->value1[t] = rd16(p);
  }
  return 0;
}

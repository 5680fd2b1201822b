// The vignette (lens-shading) calibration: a raw picture of a uniform target, the median of each Bayer
// phase in a 9 x 9 block of quads at every point of a tile grid, the largest corner-to-centre ratio
// against the record's threshold, then gains that lift every point towards the phase's brightest (by
// the record's strength), written to the card and sent as the DSP's shading tables. The pictures are
// the sensor's 10-bit samples, taken times 4 as the 12-bit the gains are worked out in.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "img_bpc.h"
#include "img_frame.h"
#include "img_kernel.h"
#include "img_sensor_cal.h"
#include "img_shading.h"
#include "img_vin.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "src/mw/mw_api_rec.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RAW_VIDEO = 0x40020, RAW_STILL = 0x40021;
constexpr int PHASES = 4, HALF_BLOCK = 4;
constexpr uint32_t GRID_BYTES = IMG_SHADING_TABLE_BYTES, WORK_BYTES = 0x3000;
constexpr uint8_t VIGNETTE_UNITY_GAIN = 0x80;
uint32_t g_run;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void wr16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The places (0 top-left .. 3 bottom-right of a quad) of red, green of the even lines, green of the odd
// lines and blue for the sensor's pattern byte (1 as read out, 0 both flips, 2 upside down, 3 mirrored).
bool places_of(uint8_t pattern, int out[PHASES]) {
  static constexpr int PLACES[4][PHASES] = {{0, 1, 2, 3}, {3, 1, 2, 0}, {1, 0, 3, 2}, {2, 0, 3, 1}};
  if (pattern > 3) return false;
  memcpy(out, PLACES[pattern], sizeof PLACES[pattern]);
  return true;
}

uint16_t sample12(const img_bpc_raw_t& r, uint32_t x, uint32_t y) {
  const uint8_t* p = static_cast<const uint8_t*>(dram_ptr(r.addr)) + size_t{y} * r.pitch + 2 * x;
  return static_cast<uint16_t>(((p[0] | p[1] << 8) & 0x3ff) << 2);
}

// The buffers the calibration takes from the system pool and gives back on every path.
struct pool_blocks {
  VP grid[PHASES] = {}, work[PHASES] = {};
  bool take() {
    for (int k = 0; k < PHASES; k++)
      if (get_mpl(MEM_POOL_CACHED, GRID_BYTES, &grid[k]) != E_OK ||
          get_mpl(MEM_POOL_CACHED, WORK_BYTES, &work[k]) != E_OK)
        return false;
    return true;
  }
  ~pool_blocks() {
    for (int k = 0; k < PHASES; k++) {
      if (grid[k]) rel_mpl(MEM_POOL_CACHED, grid[k]);
      if (work[k]) rel_mpl(MEM_POOL_CACHED, work[k]);
    }
  }
};

// One raw picture of the record's source; for a still, the capture set-up the still path had goes back.
int take_raw(uint8_t source, img_bpc_raw_t* r) {
  if (source == 0) {
    img_vin_info_t info{};
    if (img_get_vin_info(&info) != 0) return -1;
    mw_rec_raw_cfg_t cfg{2, info.win_width, info.win_height, info.aspect, info.rate_code, 0};
    QMP_rec_cmd00a(&cfg, 0, 0);
  }
  int rc = img_bpc_capture_with_retries(source == 0 ? RAW_STILL : RAW_VIDEO, r);
  if (rc == 0)
    printk("### Raw Width:%u Raw Height:%u", static_cast<unsigned>(r->width), static_cast<unsigned>(r->height));
  return rc;
}

int write_raw(const char* what, const img_bpc_raw_t& r) {
  char name[48];
  snprintf(name, sizeof name, "D:\\vigcal_%s_%u.raw", what, static_cast<unsigned>(g_run));
  printk("rawfn: %s", name);
  std::vector<uint16_t> raw = img_raw_12bit(r, r.width);
  return img_bpc_capture_ops.write(name, raw.data(), static_cast<uint32_t>(raw.size() * 2));
}

}   // namespace

int img_vignette_median_grid(const img_bpc_raw_t& r, uint32_t tile, uint32_t columns, uint32_t rows,
                             uint16_t* medians) {
  if (!tile || r.width < 2 || r.height < 2) return -1;
  const uint32_t qw = r.width / 2, qh = r.height / 2;
  std::vector<uint16_t> v;
  v.reserve((2 * HALF_BLOCK + 1) * (2 * HALF_BLOCK + 1));
  for (uint32_t j = 0; j < rows; j++)
    for (uint32_t i = 0; i < columns; i++) {
      // The last column and row lie on the picture's last even pixel.
      const uint32_t px = i + 1 == columns ? (r.width - 2) & ~1u : std::min(i * tile, (r.width - 2) & ~1u);
      const uint32_t py = j + 1 == rows ? (r.height - 2) & ~1u : std::min(j * tile, (r.height - 2) & ~1u);
      const int cx = static_cast<int>(px / 2), cy = static_cast<int>(py / 2);
      for (int k = 0; k < PHASES; k++) {
        v.clear();
        for (int qy = cy - HALF_BLOCK; qy <= cy + HALF_BLOCK; qy++)
          for (int qx = cx - HALF_BLOCK; qx <= cx + HALF_BLOCK; qx++) {
            if (qx < 0 || qy < 0 || qx >= static_cast<int>(qw) || qy >= static_cast<int>(qh)) continue;
            v.push_back(sample12(r, 2 * static_cast<uint32_t>(qx) + (k & 1), 2 * static_cast<uint32_t>(qy) + (k >> 1)));
          }
        std::sort(v.begin(), v.end());
        medians[(size_t{j} * columns + i) * PHASES + k] = v.empty() ? 0 : v[v.size() / 2];
      }
    }
  return 0;
}

void img_vignette_gains(const uint16_t* medians, uint32_t points, uint32_t strength, uint8_t format,
                        const uint16_t max[PHASES], uint8_t* gains) {
  const uint32_t unity = format == 1 ? 128 : 64;
  for (uint32_t n = 0; n < points; n++) {
    uint32_t g[PHASES], top = 0;
    for (int k = 0; k < PHASES; k++) {
      const uint32_t value = std::max<uint32_t>(medians[n * PHASES + k], 1);
      const uint64_t lifted = (uint64_t{strength} * max[k] * 128 + uint64_t{1024 - strength} * value * 128) / 1024;
      g[k] = static_cast<uint32_t>(lifted / value);
      if (format != 1) g[k] /= 2;
      if (strength == 0) g[k] = unity;
      top = std::max(top, g[k]);
    }
    for (int k = 0; k < PHASES; k++) gains[n * PHASES + k] = static_cast<uint8_t>(top > 255 ? g[k] * 255 / top : g[k]);
  }
}

int img_vignette_calibrate(uint8_t* r) {
  if (!r) return -1;
  const uint8_t source = r[0], dumps = r[9], format = r[10];
  const uint32_t tile = r[8] == 3 ? 128 : 64, threshold = rd16(r + 2),
                 strength = std::min<uint32_t>(rd16(r + 12), 1024);
  uint32_t exposure_at = 0, table_at = 0;
  memcpy(&exposure_at, r + 4, 4);
  memcpy(&table_at, r + 18, 4);
  wr16(r + 22, 0);
  // Both addresses are DRAM's (the calibration store's area); anything else is refused untouched.
  auto in_dram = [](uint32_t at, uint32_t n) {
    return at >= DRAM_BASE && at - DRAM_BASE <= DRAM_SIZE && n <= DRAM_SIZE - (at - DRAM_BASE);
  };
  if ((exposure_at && !in_dram(exposure_at, sizeof(img_exposure_rec))) ||
      (table_at && !in_dram(table_at, IMG_VIGNETTE_STEP_BYTES))) {
    printk("vignette: the record's addresses are not in DRAM");
    return -1;
  }
  // A still exposure the caller measured (a calibration's held AE) goes with the capture, before and after.
  auto apply_exposure = [&] {
    if (!exposure_at) return;
    img_exposure_rec e{};
    memcpy(&e, dram_ptr(exposure_at), sizeof e);
    img_set_exposure_deferred(IMG_MODE_STILL, &e);
  };
  g_run++;
  pool_blocks blocks;
  if (!blocks.take()) {
    printk("vignette: no memory for the grids");
    return -1;
  }
  img_set_lens_shading_enable(0);
  sensor_still_begin();
  img_aaa_enable_t saved{};
  img_get_aaa_enable(&saved);
  img_aaa_enable_t off{};
  img_set_aaa_enable(&off);
  apply_exposure();
  const img_raw_buffer_rec_t raw_buffer = img_get_raw_buffer_record();
  auto end = [&](int rc) {
    sensor_still_end();
    img_set_aaa_enable(&saved);
    if (source == 0) img_raw_buffer_restore(raw_buffer);
    return rc;
  };
  img_bpc_raw_t raw{};
  if (take_raw(source, &raw) != 0) return end(-1);
  if (dumps & 1) write_raw("before", raw);
  const uint32_t columns = (raw.width + tile - 1) / tile + 1, rows = (raw.height + tile - 1) / tile + 1;
  r[16] = static_cast<uint8_t>(columns);
  r[17] = static_cast<uint8_t>(rows);
  printk("#### t_img num_tiles_horizontal:%u num_tiles_vertical:%u", static_cast<unsigned>(columns),
         static_cast<unsigned>(rows));
  const uint32_t points = columns * rows;
  // The medians and the gains of every phase in the work buffers, each phase's grid for the card in
  // its grid buffer: a picture finer than they hold is refused.
  if (points * PHASES * sizeof(uint16_t) > WORK_BYTES || points > GRID_BYTES) {
    printk("vignette: %u x %u points do not fit the grid buffers", static_cast<unsigned>(columns),
           static_cast<unsigned>(rows));
    img_bpc_capture_ops.release();
    return end(-1);
  }
  auto* medians = static_cast<uint16_t*>(blocks.work[0]);
  auto* gains = static_cast<uint8_t*>(blocks.work[1]);
  img_vignette_median_grid(raw, tile, columns, rows, medians);
  uint16_t max[PHASES] = {}, min[PHASES] = {0xffff, 0xffff, 0xffff, 0xffff};
  for (uint32_t n = 0; n < points; n++)
    for (int k = 0; k < PHASES; k++) {
      max[k] = std::max(max[k], medians[n * PHASES + k]);
      min[k] = std::min(min[k], medians[n * PHASES + k]);
    }
  static const char* const NAMES[PHASES] = {"r", "ge", "go", "b"};
  static const char* const MIN_NAMES[PHASES] = {"min_r", "min_g_even", "min_g_odd", "min_b"};
  uint32_t ratio = 0;
  for (int k = 0; k < PHASES; k++) {
    printk("max_%s:%d min_%s:%d", NAMES[k], max[k], NAMES[k], min[k]);
    if (min[k] == 0) {
      printk("ERR: raw data %s = 0", MIN_NAMES[k]);
      min[k] = 1;
    }
    ratio = std::max(ratio, uint32_t{max[k]} * 1024 / min[k]);
  }
  printk("Max Shading Ratio:%u", static_cast<unsigned>(ratio));
  wr16(r + 14, std::min<uint32_t>(ratio, 0xffff));
  img_bpc_capture_ops.release();
  if (threshold && threshold <= ratio) {
    printk("Calibration fail: Max/Min ratio exceed threshold");
    return end(-1);
  }
  SYSTIM t0 = 0, t1 = 0;
  get_tim(&t0);
  img_vignette_gains(medians, points, strength, format, max, gains);
  uint32_t largest = 0;
  for (uint32_t n = 0; n < points * PHASES; n++) largest = std::max<uint32_t>(largest, gains[n]);
  wr16(r + 22, largest);
  // One grid a phase, its points row by row, on the card.
  static const char* const FILES[PHASES] = {"R", "Ge", "Go", "B"};
  for (int k = 0; k < PHASES; k++) {
    auto* grid = static_cast<uint8_t*>(blocks.grid[k]);
    for (uint32_t n = 0; n < points; n++) grid[n] = gains[n * PHASES + k];
    char name[48];
    snprintf(name, sizeof name, "D:\\vigcal_gain_%s_%u.raw", FILES[k], static_cast<unsigned>(g_run));
    img_bpc_capture_ops.write(name, grid, points);
  }
  img_vin_info_t info{};
  int place[PHASES];
  if (img_get_vin_info(&info) != 0 || !places_of(info.pattern, place)) {
    printk("Error: Unknown bayer pattern!");
    return end(-1);
  }
  if (columns > IMG_SHADING_ROW || rows * IMG_SHADING_ROW > IMG_SHADING_TABLE_BYTES) {
    // The DSP's tables hold rows of 20 points: a finer grid stays on the card.
    printk("vignette: %u x %u points do not fit the DSP's tables (rows of %u): not sent",
           static_cast<unsigned>(columns), static_cast<unsigned>(rows), static_cast<unsigned>(IMG_SHADING_ROW));
    if (table_at) return end(-1);   // nothing a calibration could store
  } else {
    // The gains go into the kernel's own tables of the mode (they outlive this call: the kernel sends
    // them again at each preview's start).
    const uint8_t mode = img_kernel_state.mode;
    img_shading_rec_t rec = mode == IMG_MODE_STILL ? img_shading.still : img_shading.video;
    rec.enable = 1;
    rec.tile_flags = tile == 128 ? 3 : 0;
    rec.columns = static_cast<uint8_t>(columns);
    rec.rows = static_cast<uint8_t>(rows);
    for (int c = 0; c < PHASES; c++) {
      if (!rec.gain[c]) {
        printk("vignette: the kernel has no shading tables");
        return end(-1);
      }
      auto* t = static_cast<uint8_t*>(dram_ptr(rec.gain[c]));
      memset(t, VIGNETTE_UNITY_GAIN, IMG_SHADING_TABLE_BYTES);
      for (uint32_t j = 0; j < rows; j++)
        for (uint32_t i = 0; i < columns; i++)
          t[j * IMG_SHADING_ROW + i] = gains[(size_t{j} * columns + i) * PHASES + static_cast<size_t>(place[c])];
    }
    img_set_lens_shading(mode, &rec);
    if (table_at) {
      // The calibration store's copy: the record's layout and the four tables as the DSP takes them.
      auto* t = static_cast<uint8_t*>(dram_ptr(table_at));
      t[0] = 1;
      t[1] = rec.tile_flags;
      t[2] = rec.columns;
      t[3] = rec.rows;
      t[4] = format;
      for (int c = 0; c < PHASES; c++)
        memcpy(t + IMG_VIGNETTE_TABLES + c * IMG_SHADING_TABLE_BYTES, dram_ptr(rec.gain[c]), IMG_SHADING_TABLE_BYTES);
    }
  }
  get_tim(&t1);
  printk("Vignette compensation takes %u ms", static_cast<unsigned>(t1 - t0));
  apply_exposure();
  if (dumps & 2) {
    dly_tsk(200);   // a frame under the new tables
    if (take_raw(source, &raw) == 0) {
      write_raw("after", raw);
      img_bpc_capture_ops.release();
    }
  }
  return end(0);
}

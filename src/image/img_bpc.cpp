// Bad-pixel correction (see img_bpc.h).
#include "img_bpc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "io.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"
#include "src/image/idsp/img_dsp.h"
#include "src/mw/mw_dsp_link.h"
#include "src/system/printk.h"

img_bpc_state_t img_bpc;
img_bpc_ctrl_t img_bpc_ctrl;
img_bpc_header_t img_bpc_header;
img_bpc_corr_t img_bpc_corr[IMG_BPC_PAGES];

namespace {

bool g_init;
uint32_t g_thresh_addr;   // the threshold tables' copy in DSP memory, 0 when none could be taken
uint8_t g_loaded_mark[IMG_BPC_PAGES] = {0xff, 0xff, 0xff};
uint8_t g_dsp_record[72];

// The detection record: page 1's map and the last described mode's size.
struct {
  uint32_t map, size, pitch;
  uint16_t width, height;
} g_detect;

uint32_t pitch_of(uint32_t width) { return ((width / 8) + 31) & ~31u; }

// The threshold tables. What the DSP compares a pixel against its neighbours with is image-quality data
// of the build: here a pixel of level v (256 steps of 16 over the 12-bit range) counts as defective when
// it stands out by more than k x sqrt(8^2 + v / 4), the sensor's read noise (8 levels) and shot noise
// (4 levels a photo-electron), with k from 8 at strength 1 down to 3 at strength 5: a stronger
// correction replaces smaller outliers. The three bytes of a level are the bright and dark margins (in
// 16ths of the level range) and a spare; the shifts are the DSP's fixed-point scale of them.
struct thresh_tables {
  std::array<std::array<uint8_t, IMG_BPC_THRESH_BYTES>, IMG_BPC_STRENGTHS> t{};
  thresh_tables() {
    static const double K[IMG_BPC_STRENGTHS] = {8, 6.5, 5, 4, 3};
    for (int s = 0; s < IMG_BPC_STRENGTHS; s++) {
      for (int l = 0; l < 256; l++) {
        double v = l * 16.0;
        double m = K[s] * std::sqrt(64.0 + v / 4.0) / 16.0;
        uint8_t b = static_cast<uint8_t>(std::lround(m > 255 ? 255 : m));
        t[s][l * 3] = b;
        t[s][l * 3 + 1] = b;
        t[s][l * 3 + 2] = 0;
      }
      uint16_t sh16 = 4;
      memcpy(&t[s][768], &sh16, 2);
      t[s][770] = 4;
    }
  }
};
const thresh_tables& tables() {
  static const thresh_tables t;
  return t;
}

// ---- The default outside ----

int describe_sensor(int page, img_bpc_desc_t* out) {
  uint32_t d[11];
  if (sensor_get_mode_desc(page, d) != 0) return -1;
  *out = {};
  out->present = static_cast<uint8_t>(d[9]);
  out->x = static_cast<uint16_t>(d[0]);
  out->y = static_cast<uint16_t>(d[1]);
  out->map_x = static_cast<int16_t>(d[2]);
  out->map_y = static_cast<int16_t>(d[3]);
  out->width = static_cast<uint16_t>(d[4]);
  out->height = static_cast<uint16_t>(d[5]);
  out->decimation = static_cast<uint8_t>(d[8] ? d[8] : 1);
  out->shift_mask = static_cast<uint8_t>(d[10]);
  return 0;
}

uint32_t alloc_dsp(uint32_t size) {
  void* aligned = nullptr;
  void* raw = nullptr;
  if (mw_iav_mem_alloc(&aligned, &raw, size) != 0) return 0;
  return dram_phys(aligned);
}

// The capture window of a mode in the terms of the readout pages' descriptions (the full readout's
// pixels from its page's start): the window inside its readout column, moved by where the column lies
// in the full readout. The still window is the full column's; the video window the current column's.
// Without it a map found on still pictures would mark the video's pixels beside their defects.
int window_of(int mode, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  uint8_t column = 1;
  int wx = 0, wy = 0;
  if (mode == 4) {
    const sensor_status_t& s = sensor_status_record();
    const sensor_mode_slot& slot = s.slots[s.header[7] % 22];
    wx = slot.win_x;
    wy = slot.win_y;
    *w = slot.win_width;
    *h = slot.win_height;
  } else {
    uint16_t x0, y0, x1, y1;
    if (vin_get_capture_window(&x0, &y0, &x1, &y1) != 0) return -1;
    wx = x0;
    wy = y0;
    *w = static_cast<uint16_t>(x1 >= x0 ? x1 - x0 + 1 : 0);
    *h = static_cast<uint16_t>(y1 >= y0 ? y1 - y0 + 1 : 0);
    const sensor_readout_entry* e = sensor_current_entry();
    if (e) column = e->column;
  }
  int16_t cx = 0, cy = 0;
  uint16_t sx = 1, sy = 1;
  uint32_t d[11];
  if (sensor_column_geometry(column, &cx, &cy, &sx, &sy) != 0 || sensor_get_mode_desc(0, d) != 0) return -1;
  *x = static_cast<uint16_t>(std::max(0, static_cast<int>(d[0]) + cx + wx * sx));
  *y = static_cast<uint16_t>(std::max(0, static_cast<int>(d[1]) + cy + wy * sy));
  return 0;
}

// The video readout of this sensor is the full array cropped (page 0) unless the readout bins.
int video_page_of_sensor() {
  sensor_mode_info_t info{};
  sensor_get_mode_info(&info);
  return info.binning == 0 ? 0 : info.binning == 1 ? 1 : 2;
}

uint8_t pattern_of_sensor() { return sensor_status_record().header[6]; }

int setup_dsp(const uint8_t rec[72]) {
  bad_pixel_correct_req r{};
  uint32_t w[18];
  memcpy(w, rec, 72);
  r.dynamic_bad_pixel_enable = static_cast<uint8_t>(w[0]);
  r.bad_pixel_input_addr = w[1];
  r.bad_pixel_buf_size = w[2];
  r.bad_pixel_input_pitch = w[3];
  r.window_offset_vertical = w[4];
  r.window_offset_horizontal = w[5];
  r.window_width = w[6];
  r.window_height = w[7];
  r.k7t_thresh_tables_addr = w[8];
  r.shift0_to_4 = static_cast<uint16_t>(w[9]);
  r.shift5 = static_cast<uint8_t>(w[10]);
  r.mode = static_cast<uint8_t>(w[11]);
  return img_set_bad_pixel_correct_setup(&r);
}

int nodelay_dsp(const uint32_t rec[4]) { return img_nodelay_bad_pixel(rec); }

// ---- Helpers ----

uint8_t* map_ptr(uint32_t addr) { return static_cast<uint8_t*>(dram_ptr(addr)); }

uint32_t page_pitch(int page) { return img_bpc.page[page].width_bits / 8u; }
uint32_t page_size(int page) { return page_pitch(page) * img_bpc.page[page].height; }

// An address and length the store handed us: inside DRAM, or refused (it comes from flash).
bool in_dram(uint32_t addr, uint32_t len) {
  return addr >= DRAM_BASE && len <= DRAM_SIZE && addr - DRAM_BASE <= DRAM_SIZE - len;
}

int page_for(int mode, const char* who) {
  int p = img_bpc_page_of(mode);
  if (p < 0 || p >= IMG_BPC_PAGES) printk("%s", who);
  return p;
}

}   // namespace

namespace {
constexpr img_bpc_io_t BOARD_IO = {describe_sensor,   alloc_dsp, window_of,  video_page_of_sensor,
                                   pattern_of_sensor, setup_dsp, nodelay_dsp};
}   // namespace
img_bpc_io_t img_bpc_io = BOARD_IO;
void img_bpc_io_default() { img_bpc_io = BOARD_IO; }

const uint8_t* img_bpc_thresholds(int strength) {
  int e = strength <= 1 ? 0 : strength > IMG_BPC_STRENGTHS ? IMG_BPC_STRENGTHS - 1 : strength - 1;
  return tables().t[e].data();
}

namespace {
// The dynamic correction's thresholds, a few KB the DSP reads by address: taken once, apart from the
// maps, since a strength can be set on a camera whose maps were never needed.
void thresholds_init() {
  if (g_thresh_addr) return;
  g_thresh_addr = img_bpc_io.alloc(IMG_BPC_THRESH_BYTES * IMG_BPC_STRENGTHS);
  if (g_thresh_addr) memcpy(map_ptr(g_thresh_addr), tables().t.data(), IMG_BPC_THRESH_BYTES * IMG_BPC_STRENGTHS);
}
}   // namespace

void img_bpc_reset() {
  g_init = false;
  g_thresh_addr = 0;
  img_bpc = {};
  img_bpc_ctrl = {};
  img_bpc_header = {};
  memset(img_bpc_corr, 0, sizeof img_bpc_corr);
  memset(g_loaded_mark, 0xff, sizeof g_loaded_mark);
  g_detect = {};
}

int img_bpc_mem_init() {
  if (g_init) return 0;
  g_init = true;
  img_bpc = {};
  // The header stays: the start-up hands the calibration store's descriptor over before the first
  // preview takes the maps, and its stored sizes are what the first load unpacks.
  int made = 0;
  thresholds_init();
  for (int p = 0; p < IMG_BPC_PAGES; p++) {
    img_bpc_desc_t d{};
    if (img_bpc_io.describe(p, &d) != 0 || !d.present) continue;
    uint32_t pitch = pitch_of(d.width);
    uint32_t size = pitch * d.height;
    img_bpc_page_t& pg = img_bpc.page[p];
    pg.width_bits = static_cast<uint16_t>(pitch * 8);
    pg.height = d.height;
    for (int k = 0; k < IMG_BPC_SHIFTS; k++) {
      // Map 0 is the page itself, whatever the mask says: the others are only its copies.
      if (k && !(d.shift_mask & (1u << k))) continue;
      uint32_t a = img_bpc_io.alloc(size);
      if (!a) {
        printk("bad pixel: no DSP memory for page %d map %d (%u bytes)", p, k, static_cast<unsigned>(size));
        continue;
      }
      memset(map_ptr(a), 0, size);
      pg.map[k] = a;
    }
    if (!pg.map[0]) {
      pg = {};
      continue;
    }
    img_bpc_header.page[p].unpacked_bits = size * 8;
    img_bpc_corr[p].map_addr = pg.map[0];
    if (p == 1) g_detect = {pg.map[0], size, pitch, 0, 0};
    g_detect.width = d.width;
    g_detect.height = d.height;
    made++;
  }
  return made ? 0 : -1;
}

uint8_t img_get_bpc_detect_flag() { return img_bpc.detect_flag; }
void img_set_bpc_detect_flag_value(uint8_t v) { img_bpc.detect_flag = v; }
void img_set_bpc_detect_flag() { img_bpc.detect_flag = 1; }
void img_clear_bpc_detect_flag() { img_bpc.detect_flag = 0; }

int img_bpc_page_of(int mode) {
  img_bpc_ctrl.last_source = static_cast<uint8_t>(mode);
  if (mode == 4) return 0;
  int p = img_bpc_io.video_page();
  return p >= 0 && p < IMG_BPC_PAGES ? p : -1;
}

int img_get_bad_pixel_map_offset(int mode, int x, int y, uint32_t* out) {
  int p = mode == 4 ? 0 : page_for(mode, "img_get_bad_pixel_map_offset() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  if (p < 0) return -1;
  const img_bpc_page_t& pg = img_bpc.page[p];
  if (!pg.map[0]) {
    *out = 0;
    return 0;
  }
  uint32_t pitch = page_pitch(p);
  int X = pg.origin_x + x;
  int Y = pg.origin_y + y;
  // A window the map does not reach (an origin out of the readout) is clamped to the map: the DSP must
  // never be pointed before or after it.
  if (X < 0) X = 0;
  if (Y < 0) Y = 0;
  if (X >= pg.width_bits) X = pg.width_bits - 1;
  if (Y >= pg.height) Y = pg.height - 1;
  if (img_bpc.detect_flag && img_bpc_io.pattern() == 23) {
    *out = img_bpc.page[img_bpc_ctrl.detect_page % IMG_BPC_PAGES].map[0];
    return 0;
  }
  int k, byte;
  if (img_bpc_io.pattern() == 6) {
    k = (10 - X % 8) % 8;
    byte = (X + 5) / 8;
  } else {
    k = (8 - X % 8) % 8;
    byte = (X + 7) / 8;
  }
  uint32_t base = pg.map[k] ? pg.map[k] : pg.map[0];
  if (static_cast<uint32_t>(byte) >= pitch) byte = static_cast<int>(pitch) - 1;
  *out = base + static_cast<uint32_t>(byte) + static_cast<uint32_t>(Y) * pitch;
  return 0;
}

int img_bad_correction(int mode) {
  if (mode == 0) mode = 1;
  if (mode != 1 && mode != 4 && mode != 5) return -1;
  int p = page_for(mode, "img_bad_correction() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  if (p < 0) return -1;
  img_bpc_desc_t d{};
  uint16_t x, y, w, h;
  if (img_bpc_io.describe(p, &d) != 0 || img_bpc_io.window(mode, &x, &y, &w, &h) != 0) return -1;
  int dec = d.decimation ? d.decimation : 1;
  int ox = (static_cast<int>(x) - d.x) / dec;
  int oy = (static_cast<int>(y) - d.y) / dec;
  oy += oy & 1;
  // A window that starts before its page's (a column taller than the full readout) starts at the map's
  // start. The detection and the correction both take the origin from here, so what one finds the
  // other replaces.
  img_bpc.page[p].origin_x = static_cast<int16_t>(std::max(0, d.map_x + ox));
  img_bpc.page[p].origin_y = static_cast<int16_t>(std::max(0, d.map_y + oy));
  return 0;
}

namespace {
// The DSP's set-up for the page of 'mode' at the record's strength, with the page's map when 'with_map'
// (its memory taken), else the dynamic correction alone.
int send_setup(int mode, const img_bpc_corr_t* rec, bool with_map) {
  if (with_map && img_bad_correction(mode) != 0) return -1;
  int p = img_bpc_page_of(mode);
  uint16_t x, y, w, h;
  if (p < 0 || img_bpc_io.window(mode, &x, &y, &w, &h) != 0) return -1;
  uint32_t pitch = page_pitch(p);
  uint32_t addr = 0;
  if (with_map) img_get_bad_pixel_map_offset(mode, 0, 0, &addr);
  int s = rec->strength;
  const uint8_t* t = img_bpc_thresholds(s);
  uint16_t sh16;
  memcpy(&sh16, t + 768, 2);
  uint32_t words[18] = {};
  words[0] = s ? 3 : 0;
  words[1] = addr;
  words[2] = addr ? static_cast<uint32_t>(h) * pitch : 0;
  words[3] = pitch;
  words[4] = 0;
  words[5] = 0;
  words[6] = w;
  words[7] = h;
  words[8] = g_thresh_addr ? g_thresh_addr + static_cast<uint32_t>(t - img_bpc_thresholds(1)) : 0;
  words[9] = sh16;
  words[10] = t[770];
  words[11] = s ? 3 : 1;
  memcpy(g_dsp_record, words, 72);
  return img_bpc_io.dsp_setup(g_dsp_record) < 0 ? -1 : 0;
}
}   // namespace

int img_bpc_apply(int mode, const img_bpc_corr_t* rec) {
  if (mode != 1 && mode != 4 && mode != 5) return -1;
  if (!rec || rec->strength > 5) return rec ? 0 : -1;
  img_bpc_mem_init();
  return send_setup(mode, rec, true);
}

int img_set_bad_pixel_correction_strength(int mode, uint8_t strength) {
  int p = page_for(mode, "img_set_bad_pixel_correction_strength() ERROR !!!!!!!!!!!!");
  if (p < 0) return -1;
  img_bpc_corr[p].strength = strength;
  int m = mode == 4 ? 4 : mode == 5 ? 5 : 1;
  // The 3A sets a strength at every start and gain change. A camera whose maps were never taken (none
  // stored, no detection) has no map to correct with: it gets the dynamic correction alone, and the
  // maps' megabytes stay in the pool; the strength goes with the map once a load or a detection takes it.
  if (!g_init) {
    if (strength <= 5) {
      thresholds_init();
      send_setup(m, &img_bpc_corr[p], false);
    }
    return 0;
  }
  img_bpc_apply(m, &img_bpc_corr[p]);
  return 0;
}

namespace {

// One page's stored map unpacked into map 0 when the stored data or the direction changed.
int load_page(int p) {
  const img_bpc_header_entry& e = img_bpc_header.page[p];
  img_bpc_page_t& pg = img_bpc.page[p];
  if (g_loaded_mark[p] == img_bpc_ctrl.reverse || img_bpc.detect_flag || !e.packed_size || !e.packed_addr) return 0;
  if (!pg.map[0]) return -1;
  if (e.packed_size > e.packed_capacity || !in_dram(e.packed_addr, e.packed_size)) {
    printk("unpacked badpixel mask: page:%d refused: %u bytes stored in room for %u", p,
           static_cast<unsigned>(e.packed_size), static_cast<unsigned>(e.packed_capacity));
    return -1;
  }
  uint32_t size = page_size(p);
  const uint8_t* packed = map_ptr(e.packed_addr);
  uint32_t n;
  if (img_bpc_ctrl.reverse) {
    img_bpc_desc_t d{};
    uint32_t width = img_bpc_io.describe(p, &d) == 0 && d.width ? d.width : page_pitch(p) * 8;
    n = img_unpack_reverse(packed, e.packed_size, map_ptr(pg.map[0]), &size, page_pitch(p), width, pg.height);
  } else {
    n = img_bpc_unpack(packed, e.packed_size, map_ptr(pg.map[0]), &size);
  }
  printk("unpacked badpixel mask: page:%d count:%d size:%d byte", p, static_cast<int>(n),
         static_cast<int>(e.packed_size));
  if (size * 8 != e.unpacked_bits) return -1;
  img_bpc_build_shifted_maps(p);
  g_loaded_mark[p] = img_bpc_ctrl.reverse;
  return 0;
}

}   // namespace

int img_bpc_load(int mode) {
  if (mode == 0) return -1;
  // The recorder loads at every preview start. A camera with no map stored and none taken yet (never
  // calibrated, no detection run) has nothing to load: its maps' megabytes stay in the pool and the
  // 3A's strength keeps the correction without a map, as it does before any load.
  bool stored = false;
  for (const img_bpc_header_entry& e : img_bpc_header.page) stored = stored || (e.packed_size && e.packed_addr);
  if (!g_init && !stored) return 0;
  img_bpc_mem_init();
  int p = img_bpc_page_of(mode);
  int rc = 0;
  if (load_page(0) != 0) rc = -1;
  if (p >= 1 && load_page(1) != 0) rc = -1;
  if (p == 2) {
    if (load_page(2) != 0)
      rc = -1;
    else
      img_bpc_ctrl.page2_loaded = 1;
  }
  if (p >= 0 && img_bpc_apply(mode == 4 ? 4 : mode == 5 ? 5 : 1, &img_bpc_corr[p]) != 0) rc = -1;
  return rc;
}

int img_save_bad_pixel(int mode) {
  int p = page_for(mode, "img_save_bad_pixel() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  if (p < 0) return -1;
  img_bpc_mem_init();
  img_bpc_header_entry& e = img_bpc_header.page[p];
  const img_bpc_page_t& pg = img_bpc.page[p];
  if (!pg.map[0] || !e.packed_addr || !in_dram(e.packed_addr, e.packed_capacity)) {
    printk("img_save_bad_pixel() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return -1;
  }
  uint32_t size = e.packed_capacity;
  uint32_t n = img_bpc_pack(map_ptr(pg.map[0]), page_size(p) * 8, map_ptr(e.packed_addr), &size);
  printk("packed badpixel mask: page:%d count:%d size:%d byte", p, static_cast<int>(n), static_cast<int>(size));
  if (!size) return -1;
  e.packed_size = size;
  if (img_bpc_header.stored_addr && in_dram(img_bpc_header.stored_addr, sizeof(img_bpc_header_t))) {
    auto* stored = static_cast<img_bpc_header_t*>(dram_ptr(img_bpc_header.stored_addr));
    stored->page[p].packed_size = size;
  }
  return 0;
}

int img_get_bad_pixel_map_addr(int page, uint32_t* out) {
  if (page < 0 || page >= IMG_BPC_PAGES) return -1;
  img_bpc_mem_init();
  *out = img_bpc.page[page].map[0];
  return 0;
}

int img_get_bad_pixel_map_size(int mode, uint16_t* width_bits, uint16_t* height) {
  int p = img_bpc_page_of(mode);
  if (p < 0) return -1;
  img_bpc_mem_init();
  *width_bits = img_bpc.page[p].width_bits;
  *height = img_bpc.page[p].height;
  return 0;
}

int img_bpc_set_window_shift(int x, int y, int width, int height) {
  int mode = img_bpc_ctrl.last_source == 4 ? 4 : 1;
  int p = img_bpc_page_of(mode);
  if (p < 0) return -1;
  uint32_t addr = 0;
  img_get_bad_pixel_map_offset(mode, x, y, &addr);
  uint32_t rec[4] = {addr, static_cast<uint32_t>(height), page_pitch(p), static_cast<uint32_t>(width)};
  return img_bpc_io.nodelay(rec);
}

void img_get_bpc_header(img_bpc_header_t* out) { *out = img_bpc_header; }
void img_set_bpc_header(const img_bpc_header_t* in) {
  img_bpc_header = *in;
  // The maps of the new data are unpacked at the next load.
  memset(g_loaded_mark, 0xff, sizeof g_loaded_mark);
}

int img_set_bpc_dsp_record(const uint8_t rec[72]) {
  memcpy(g_dsp_record, rec, 72);
  return img_bpc_io.dsp_setup(g_dsp_record) < 0 ? -1 : 0;
}

// ---- Packing ----

uint32_t img_bpc_pack(const uint8_t* map, uint32_t bits, uint8_t* out, uint32_t* size) {
  uint32_t room = *size, n = 0, set = 0, run = 0;
  auto emit = [&](uint32_t v) {
    if (n >= room) return false;
    out[n++] = static_cast<uint8_t>(v);
    return true;
  };
  for (uint32_t i = 0; i < bits; i++) {
    if (map[i / 8] & (1u << (i % 8))) {
      if (!emit(run)) goto full;
      set++;
      run = 0;
    } else if (++run == 255) {
      if (!emit(255)) goto full;
      run = 0;
    }
  }
  if (!emit(run)) goto full;
  *size = n;
  return set;
full:
  printk("compressed badpix mask exceed limitation");
  *size = 0;
  return set;
}

namespace {

// The set bits the packed bytes stand for, handed one at a time to put(bit index), which says whether it
// placed the pixel (a reversed map's line padding holds none); *set counts the placed ones.
template <typename PUT>
bool unpack_bits(const uint8_t* packed, uint32_t packed_size, uint32_t limit_bits, uint32_t* bits_out, uint32_t* set,
                 PUT put) {
  uint32_t bit = 0;
  *set = 0;
  for (uint32_t i = 0; i < packed_size; i++) {
    uint32_t n = packed[i];
    if (n > limit_bits - bit) return false;
    bit += n;
    if (n == 255 || i + 1 == packed_size) continue;
    if (bit >= limit_bits) return false;
    if (put(bit)) (*set)++;
    bit++;
  }
  *bits_out = bit;
  return true;
}

}   // namespace

uint32_t img_bpc_unpack(const uint8_t* packed, uint32_t packed_size, uint8_t* map, uint32_t* size) {
  uint32_t room = *size, bits = 0, set = 0;
  memset(map, 0, room);
  bool ok = unpack_bits(packed, packed_size, room * 8, &bits, &set, [&](uint32_t b) {
    map[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    return true;
  });
  if (!ok) {
    printk("decompressed badpix mask exceed limitation");
    *size = 0;
    return set;
  }
  *size = (bits + 7) / 8;
  return set;
}

uint32_t img_unpack_reverse(const uint8_t* packed, uint32_t packed_size, uint8_t* map, uint32_t* size, uint32_t pitch,
                            uint32_t width, uint32_t height) {
  uint32_t room = *size, bits = 0, set = 0;
  if (pitch * height > room || width > pitch * 8) {
    printk("img_unpack_reverse() ERROR !!!!!!!!!!!!");
    *size = 0;
    return 0;
  }
  memset(map, 0, room);
  uint32_t line_bits = pitch * 8;
  bool ok = unpack_bits(packed, packed_size, pitch * height * 8, &bits, &set, [&](uint32_t b) {
    uint32_t x = b % line_bits, y = b / line_bits;
    if (x >= width) return false;   // the stored line's padding
    uint32_t rx = width - 1 - x, ry = height - 1 - y;
    map[ry * pitch + rx / 8] |= static_cast<uint8_t>(1u << (rx % 8));
    return true;
  });
  if (!ok) {
    printk("decompressed badpix mask exceed limitation");
    *size = 0;
    return set;
  }
  *size = (bits + 7) / 8;
  return set;
}

void img_bpc_shift_line(const uint8_t* in, uint8_t* out, uint32_t pitch, int k) {
  uint32_t carry = 0;
  for (uint32_t i = 0; i < pitch; i++) {
    uint32_t v = (static_cast<uint32_t>(in[i]) << k) | carry;
    out[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
}

void img_bpc_build_shifted_maps(int page) {
  if (page < 0 || page >= IMG_BPC_PAGES || !img_bpc.page[page].map[0]) return;
  printk("build bad pixel maps");
  const img_bpc_page_t& pg = img_bpc.page[page];
  uint32_t pitch = page_pitch(page);
  const uint8_t* src = map_ptr(pg.map[0]);
  for (int k = 1; k < IMG_BPC_SHIFTS; k++) {
    if (!pg.map[k]) continue;
    uint8_t* dst = map_ptr(pg.map[k]);
    for (uint32_t y = 0; y < pg.height; y++) img_bpc_shift_line(src + y * pitch, dst + y * pitch, pitch, k);
  }
}

// ---- Detection ----

int img_bpc_detect_frame(const uint16_t* raw, uint32_t width, uint32_t height, const img_bpc_params_t* p, uint8_t* map,
                         uint32_t map_pitch) {
  if (p->type > 2) return -1;
  uint32_t raw_pitch = ((width * 2 + 31) & ~31u) / 2;   // in samples
  uint32_t bw = p->block_w ? p->block_w : 160, bh = p->block_h ? p->block_h : 160;
  uint32_t fresh = 0;
  for (uint32_t by = 0; by < height; by += bh) {
    // The last block of a column or row reaches the image's edge.
    uint32_t y1 = by + bh * 2 > height ? height : by + bh;
    for (uint32_t bx = 0; bx < width; bx += bw) {
      uint32_t x1 = bx + bw * 2 > width ? width : bx + bw;
      uint64_t sum[4] = {};
      uint32_t cnt[4] = {};
      for (uint32_t y = by; y < y1; y++)
        for (uint32_t x = bx; x < x1; x++) {
          int ph = (y & 1) * 2 + (x & 1);
          sum[ph] += raw[y * raw_pitch + x] & 0xfff;
          cnt[ph]++;
        }
      int32_t lo[4], hi[4];
      for (int ph = 0; ph < 4; ph++) {
        int32_t m = cnt[ph] ? static_cast<int32_t>(sum[ph] / cnt[ph]) : 0;
        int32_t up = m * p->bright_thresh / 1000, down = m * p->dark_thresh / 1000;
        if (p->type == 0 && p->abs_mode) {
          int32_t d = (4095 - m) * p->bright_thresh / 1000;
          lo[ph] = m - d;   // |v - m| >= d
          hi[ph] = m + d;
        } else {
          lo[ph] = p->type == 0 ? INT32_MIN : m - down;
          hi[ph] = p->type == 1 ? 4095 : m + up;
        }
      }
      for (uint32_t y = by; y < y1; y++)
        for (uint32_t x = bx; x < x1; x++) {
          int ph = (y & 1) * 2 + (x & 1);
          int32_t v = raw[y * raw_pitch + x] & 0xfff;
          bool bad;
          if (p->type == 0 && p->abs_mode)
            bad = v <= lo[ph] || v >= hi[ph];
          else
            bad = v > hi[ph] || v < lo[ph];
          if (!bad) continue;
          uint8_t& b = map[y * map_pitch + x / 8];
          uint8_t bit = static_cast<uint8_t>(1u << (x % 8));
          if (!(b & bit)) fresh++;
          b |= bit;
        }
      if (x1 == width) break;
    }
    if (y1 == height) break;
  }
  uint32_t total = 0;
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t i = 0; i < (width + 7) / 8; i++)
      total += static_cast<uint32_t>(__builtin_popcount(map[y * map_pitch + i]));
  printk("Bad pixel count:%d total_count:%d", static_cast<int>(fresh), static_cast<int>(total));
  return static_cast<int>(total);
}

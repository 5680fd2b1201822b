// Bad-pixel correction: the store's run-length packing and its inverse (forward and for the sensor
// read out the other way round), the shifted maps that let a window start inside a byte, the map
// address of a window origin, the DSP set-up by strength, the load and save through the stored header,
// and the detection on raw frames by a table of thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "io.h"
#include "src/image/img_bpc.h"
#include "src/image/img_kernel.h"
#include "src/image/img_sensor_cal.h"

namespace {

// ---- A small sensor: three pages, DSP memory from a corner of DRAM ----

struct fake_outside {
  img_bpc_desc_t desc[IMG_BPC_PAGES];
  uint16_t win[4] = {0, 0, 64, 16};   // x, y, w, h of every mode's capture window
  int video_page = 0;
  uint8_t pattern = 1;
  uint32_t next = DRAM_BASE + 0x07000000u;
  std::vector<std::vector<uint32_t>> setups;
  std::vector<std::vector<uint32_t>> nodelays;
};
fake_outside* g_out;

int f_describe(int p, img_bpc_desc_t* out) {
  *out = g_out->desc[p];
  return 0;
}
uint32_t f_alloc(uint32_t size) {
  uint32_t a = g_out->next;
  g_out->next += (size + 31) & ~31u;
  return a;
}
int f_window(int, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  *x = g_out->win[0];
  *y = g_out->win[1];
  *w = g_out->win[2];
  *h = g_out->win[3];
  return 0;
}
int f_video_page() { return g_out->video_page; }
uint8_t f_pattern() { return g_out->pattern; }
int f_setup(const uint8_t rec[72]) {
  std::vector<uint32_t> w(18);
  memcpy(w.data(), rec, 72);
  g_out->setups.push_back(w);
  return 0;
}
int f_nodelay(const uint32_t rec[4]) {
  g_out->nodelays.emplace_back(rec, rec + 4);
  return 0;
}

class Bpc : public ::testing::Test {
 protected:
  fake_outside out;
  void SetUp() override {
    // Page 0: 100 x 20 with every even shift (pitch ((100 / 8) + 31) & ~31 = 32); page 1: 40 x 10 with
    // map 0 only; page 2 absent.
    out.desc[0] = {1, 8, 4, 0, 0, 100, 20, 1, 0x55};
    out.desc[1] = {1, 4, 0, 0, 0, 40, 10, 2, 0x01};
    out.desc[2] = {};
    g_out = &out;
    img_bpc_reset();
    img_bpc_io = {f_describe, f_alloc, f_window, f_video_page, f_pattern, f_setup, f_nodelay};
    ASSERT_EQ(img_bpc_mem_init(), 0);
  }
  void TearDown() override {
    img_bpc_reset();
    img_bpc_io_default();
  }
  static uint8_t* at(uint32_t a) { return static_cast<uint8_t*>(dram_ptr(a)); }
  static bool pixel(const uint8_t* map, uint32_t pitch, uint32_t x, uint32_t y) {
    return map[y * pitch + x / 8] & (1u << (x % 8));
  }
  static void set_pixel(uint8_t* map, uint32_t pitch, uint32_t x, uint32_t y) {
    map[y * pitch + x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  }
};

TEST_F(Bpc, TheMapsFollowThePagesDescriptions) {
  EXPECT_EQ(img_bpc.page[0].width_bits, 32 * 8);
  EXPECT_EQ(img_bpc.page[0].height, 20);
  for (int k = 0; k < IMG_BPC_SHIFTS; k++) EXPECT_EQ(img_bpc.page[0].map[k] != 0, k % 2 == 0) << k;
  EXPECT_NE(img_bpc.page[1].map[0], 0u);
  EXPECT_EQ(img_bpc.page[1].map[1], 0u);
  EXPECT_EQ(img_bpc.page[2].map[0], 0u);
  EXPECT_EQ(uint32_t{img_bpc_header.page[0].unpacked_bits}, 32u * 20 * 8);
  EXPECT_EQ(uint32_t{img_bpc_header.page[1].unpacked_bits}, 32u * 10 * 8);
}

// ---- Packing ----

struct pack_case {
  const char* name;
  uint32_t bits;
  std::vector<uint32_t> set;
  std::vector<uint8_t> packed;
};

TEST(BpcPack, RunsOfClearBitsByATable) {
  const pack_case cases[] = {
      {"nothing set", 64, {}, {64}},
      {"300 clear bits and a set one", 304, {300}, {255, 45, 3}},
      {"a run of exactly 255 before a set bit", 264, {255}, {255, 0, 8}},
      {"the first and the last bit", 16, {0, 15}, {0, 14, 0}},
      {"a run to a line's end, then the next line's first", 512, {255, 256}, {255, 0, 0, 255, 0}},
      {"neighbours", 24, {3, 4, 5}, {3, 0, 0, 18}},
  };
  for (const pack_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> map(c.bits / 8);
    for (uint32_t b : c.set) map[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    uint8_t out[64];
    uint32_t size = sizeof out;
    EXPECT_EQ(img_bpc_pack(map.data(), c.bits, out, &size), c.set.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.packed);
    // And back: the same map, every byte of it accounted for.
    std::vector<uint8_t> back(map.size(), 0xee);
    uint32_t room = static_cast<uint32_t>(back.size());
    EXPECT_EQ(img_bpc_unpack(c.packed.data(), static_cast<uint32_t>(c.packed.size()), back.data(), &room),
              c.set.size());
    EXPECT_EQ(room, map.size());
    EXPECT_EQ(back, map);
  }
}

TEST(BpcPack, NoRoomIsSaidAndGivesSizeZero) {
  std::vector<uint8_t> map(32, 0x11);   // 64 set bits: 64 bytes and one more
  uint8_t out[40];
  uint32_t size = sizeof out;
  img_bpc_pack(map.data(), 256, out, &size);
  EXPECT_EQ(size, 0u);
  // Packed data standing for more bits than the map has.
  const uint8_t big[] = {200, 200, 0};
  std::vector<uint8_t> small(32);
  uint32_t room = 32;
  img_bpc_unpack(big, sizeof big, small.data(), &room);
  EXPECT_EQ(room, 0u);
}

TEST(BpcPack, AReversedMapServesTheSensorReadOutRotated) {
  // Stored for the other direction: a 20 x 3 readout in 4-byte lines (12 padding bits a line).
  const uint32_t pitch = 4, w = 20, h = 3;
  std::vector<uint8_t> stored(pitch * h);
  auto put = [&](uint32_t x, uint32_t y) { stored[y * pitch + x / 8] |= static_cast<uint8_t>(1u << (x % 8)); };
  put(0, 0);
  put(19, 0);
  put(5, 2);
  put(25, 1);   // a padding bit: nothing of the picture
  uint8_t packed[64];
  uint32_t size = sizeof packed;
  img_bpc_pack(stored.data(), pitch * h * 8, packed, &size);
  std::vector<uint8_t> map(pitch * h);
  uint32_t room = static_cast<uint32_t>(map.size());
  img_unpack_reverse(packed, size, map.data(), &room, pitch, w, h);
  EXPECT_EQ(room, map.size());
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < pitch * 8; x++)
      if (map[y * pitch + x / 8] & (1u << (x % 8))) got.emplace_back(x, y);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{14, 0}, {0, 2}, {19, 2}}));
}

// ---- Shifted maps and the window's address ----

TEST_F(Bpc, EveryEvenOriginStartsItsWindowOnAByte) {
  uint8_t* m0 = at(img_bpc.page[0].map[0]);
  const uint32_t pitch = 32;
  // A pattern that tells the pixels apart, the last byte of each line set to see the carry stop there.
  for (uint32_t y = 0; y < 20; y++)
    for (uint32_t x = 0; x < 100; x++)
      if ((x * 7 + y * 3) % 5 == 0 || x == 99) set_pixel(m0, pitch, x, y);
  for (uint32_t y = 0; y < 20; y++) set_pixel(m0, pitch, 255, y);
  img_bpc_build_shifted_maps(0);
  for (int k = 2; k < 8; k += 2) {
    const uint8_t* mk = at(img_bpc.page[0].map[k]);
    for (uint32_t y = 0; y < 20; y++)
      for (uint32_t x = 0; x + k < pitch * 8; x++)
        ASSERT_EQ(pixel(mk, pitch, x + k, y), pixel(m0, pitch, x, y)) << "k " << k << " at " << x << "," << y;
    EXPECT_FALSE(pixel(mk, pitch, static_cast<uint32_t>(k - 1), 1)) << "no carry from the line before";
  }
  // For each even origin the addressed byte's bit 0 is the origin's pixel and the next 7 follow it.
  for (int ox = 0; ox < 40; ox += 2) {
    for (int oy : {0, 2, 7}) {
      img_bpc.page[0].origin_x = static_cast<int16_t>(ox);
      img_bpc.page[0].origin_y = static_cast<int16_t>(oy);
      uint32_t a = 0;
      ASSERT_EQ(img_get_bad_pixel_map_offset(4, 0, 0, &a), 0);
      const uint8_t* p = at(a);
      for (int i = 0; i < 16; i++)
        ASSERT_EQ((p[i / 8] >> (i % 8)) & 1, pixel(m0, pitch, static_cast<uint32_t>(ox + i), static_cast<uint32_t>(oy)))
            << "origin " << ox << "," << oy << " pixel +" << i;
    }
  }
}

TEST_F(Bpc, TheWindowOriginFollowsTheCaptureWindow) {
  // Page 1 (decimation 2, its window at 4, 0): a capture window at (24, 7) starts 10 of the page's
  // pixels and 3 of its lines in, the lines rounded up to an even 4.
  out.video_page = 1;
  out.win[0] = 24;
  out.win[1] = 7;
  ASSERT_EQ(img_bad_correction(1), 0);
  EXPECT_EQ(img_bpc.page[1].origin_x, 10);
  EXPECT_EQ(img_bpc.page[1].origin_y, 4);
  EXPECT_EQ(img_bad_correction(3), -1);
  // A window before the page's own start starts at the map's start, never before it.
  out.win[0] = 0;
  ASSERT_EQ(img_bad_correction(1), 0);
  EXPECT_EQ(img_bpc.page[1].origin_x, 0);
  uint32_t a = 0;
  img_get_bad_pixel_map_offset(1, 0, 0, &a);
  EXPECT_GE(a, img_bpc.page[1].map[0]);
}

// ---- The DSP set-up ----

TEST_F(Bpc, TheSetupByStrength) {
  out.win[0] = 8;
  out.win[1] = 4;   // the page's own start: origin 0
  struct strength_case {
    uint8_t strength;
    bool sent;
    uint32_t enable, mode, entry;
  };
  const strength_case cases[] = {
      {0, true, 0, 1, 0}, {1, true, 3, 3, 0}, {3, true, 3, 3, 2}, {5, true, 3, 3, 4}, {6, false, 0, 0, 0}};
  uint32_t base = 0;
  for (const strength_case& c : cases) {
    SCOPED_TRACE(c.strength);
    out.setups.clear();
    img_bpc_corr_t rec{c.strength, {}, 0};
    EXPECT_EQ(img_bpc_apply(4, &rec), 0);
    ASSERT_EQ(out.setups.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const std::vector<uint32_t>& w = out.setups[0];
    EXPECT_EQ(w[0], c.enable);
    EXPECT_EQ(w[1], img_bpc.page[0].map[0]);
    EXPECT_EQ(w[2], 16u * 32);   // window height x pitch
    EXPECT_EQ(w[3], 32u);
    EXPECT_EQ(w[6], 64u);
    EXPECT_EQ(w[7], 16u);
    EXPECT_EQ(w[11], c.mode);
    if (!base) base = w[8] - c.entry * IMG_BPC_THRESH_BYTES;
    EXPECT_EQ(w[8], base + c.entry * IMG_BPC_THRESH_BYTES);
    EXPECT_EQ(0, memcmp(at(w[8]), img_bpc_thresholds(c.strength), IMG_BPC_THRESH_BYTES));
  }
  EXPECT_EQ(img_bpc_apply(2, nullptr), -1);
  // The stabiliser's window move: the map address of the moved origin, its rows, pitch and columns.
  img_bpc_ctrl.last_source = 1;
  ASSERT_EQ(img_bpc_set_window_shift(4, 2, 48, 12), 0);
  ASSERT_EQ(out.nodelays.size(), 1u);
  EXPECT_EQ(out.nodelays[0], (std::vector<uint32_t>{img_bpc.page[0].map[4] + 1 + 2 * 32, 12, 32, 48}));
}

// ---- Load and save through the stored header ----

TEST_F(Bpc, SavedMapsComeBackAtTheNextLoad) {
  uint8_t* m0 = at(img_bpc.page[0].map[0]);
  const std::vector<std::pair<uint32_t, uint32_t>> bad = {{3, 0}, {50, 7}, {99, 19}, {0, 19}};
  for (auto [x, y] : bad) set_pixel(m0, 32, x, y);
  std::vector<uint8_t> want(m0, m0 + 32 * 20);
  img_bpc_header_t h;
  img_get_bpc_header(&h);
  h.page[0].packed_addr = f_alloc(256);
  h.page[0].packed_capacity = 256;
  h.stored_addr = f_alloc(sizeof(img_bpc_header_t));
  memset(at(h.stored_addr), 0, sizeof(img_bpc_header_t));
  img_set_bpc_header(&h);
  ASSERT_EQ(img_save_bad_pixel(4), 0);
  img_get_bpc_header(&h);
  EXPECT_GT(uint32_t{h.page[0].packed_size}, 0u);
  EXPECT_EQ(uint32_t{static_cast<img_bpc_header_t*>(dram_ptr(h.stored_addr))->page[0].packed_size},
            uint32_t{h.page[0].packed_size});

  memset(m0, 0, 32 * 20);
  img_set_bpc_header(&h);
  out.setups.clear();
  ASSERT_EQ(img_bpc_load(4), 0);
  EXPECT_EQ(std::vector<uint8_t>(m0, m0 + 32 * 20), want);
  EXPECT_TRUE(pixel(at(img_bpc.page[0].map[2]), 32, 5, 0)) << "the shifted maps rebuilt";
  EXPECT_EQ(out.setups.size(), 1u) << "the correction applied";
  // Loaded once: the same data is not unpacked again.
  memset(m0, 0, 32 * 20);
  ASSERT_EQ(img_bpc_load(4), 0);
  EXPECT_FALSE(pixel(m0, 32, 3, 0));

  // The store's header from flash, refused: a size past its room, data one byte short of the map.
  struct bad_header {
    const char* name;
    uint32_t size, capacity;
    bool drop_last;
  };
  const bad_header cases[] = {{"size past the room", h.page[0].packed_size, h.page[0].packed_size - 1, false},
                              {"one byte short", h.page[0].packed_size - 1, 256, true},
                              {"outside memory", h.page[0].packed_size, 256, false}};
  for (const bad_header& c : cases) {
    SCOPED_TRACE(c.name);
    img_bpc_header_t b = h;
    b.page[0].packed_size = c.size;
    b.page[0].packed_capacity = c.capacity;
    if (std::string(c.name) == "outside memory") b.page[0].packed_addr = 0x1000;
    memset(m0, 0xa5, 32 * 20);
    img_set_bpc_header(&b);
    EXPECT_EQ(img_bpc_load(4), -1);
    if (std::string(c.name) != "one byte short") EXPECT_EQ(m0[0], 0xa5) << "the map left as it was";
  }
}

// The recorder loads at every preview start: a camera with nothing stored and no maps taken (never
// calibrated, no detection) takes no map memory and sends nothing; one with a stored page takes its maps.
TEST(BpcLoad, NothingStoredTakesNoMapsAndAStoredPageTakesThem) {
  fake_outside out;
  out.desc[0] = {1, 8, 4, 0, 0, 100, 20, 1, 0x01};
  out.desc[1] = out.desc[2] = {};   // page 0 alone
  g_out = &out;
  img_bpc_reset();
  img_bpc_io = {f_describe, f_alloc, f_window, f_video_page, f_pattern, f_setup, f_nodelay};
  const uint32_t before = out.next;
  EXPECT_EQ(img_bpc_load(1), 0);
  EXPECT_EQ(img_bpc_load(1), 0);
  EXPECT_EQ(out.next, before) << "no map memory taken";
  EXPECT_TRUE(out.setups.empty());
  EXPECT_EQ(img_bpc.page[0].map[0], 0u);
  // A stored page (its size and place in the header): the load takes the maps and tries it.
  img_bpc_header_t h{};
  img_get_bpc_header(&h);
  h.page[0].packed_addr = f_alloc(256);
  h.page[0].packed_size = 4;
  h.page[0].packed_capacity = 256;
  img_set_bpc_header(&h);
  img_bpc_load(1);
  EXPECT_NE(img_bpc.page[0].map[0], 0u);
  img_bpc_reset();
  img_bpc_io_default();
}

// ---- Detection ----

TEST(BpcDetect, DefectsOfAFlatFrameByType) {
  const uint32_t w = 70, h = 50, pitch = ((w * 2 + 31) & ~31u) / 2, map_pitch = 32;
  std::vector<uint16_t> raw(pitch * h);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) raw[y * pitch + x] = static_cast<uint16_t>((x & 1) ? 1000 : 800);
  struct px {
    uint32_t x, y;
    uint16_t v;
  };
  // Hot and dead pixels, one in the last block of a row (its block reaches the edge) and one in the
  // corner; a mild one (1300 among 1000s) that only the relative rule takes.
  const px defects[] = {{3, 2, 3000}, {68, 10, 3900}, {69, 49, 4000}, {20, 30, 100}, {41, 45, 0}, {11, 11, 1300}};
  for (const px& d : defects) raw[d.y * pitch + d.x] = d.v;
  auto found = [&](const img_bpc_params_t& p, int* count) {
    std::vector<uint8_t> map(map_pitch * h);
    *count = img_bpc_detect_frame(raw.data(), w, h, &p, map.data(), map_pitch);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++)
        if (map[y * map_pitch + x / 8] & (1u << (x % 8))) got.emplace_back(x, y);
    return got;
  };
  using list = std::vector<std::pair<uint32_t, uint32_t>>;
  struct type_case {
    const char* name;
    uint8_t type, abs_mode;
    uint16_t bright, dark;
    list want;
  };
  const type_case cases[] = {
      {"bright", 0, 0, 200, 0, {{3, 2}, {68, 10}, {11, 11}, {69, 49}}},
      {"dark", 1, 0, 0, 500, {{20, 30}, {41, 45}}},
      {"both", 2, 0, 200, 500, {{3, 2}, {68, 10}, {11, 11}, {20, 30}, {41, 45}, {69, 49}}},
      {"absolute, either way", 0, 1, 200, 0, {{3, 2}, {68, 10}, {20, 30}, {41, 45}, {69, 49}}},
  };
  for (const type_case& c : cases) {
    SCOPED_TRACE(c.name);
    img_bpc_params_t p{};
    p.type = c.type;
    p.abs_mode = c.abs_mode;
    p.bright_thresh = c.bright;
    p.dark_thresh = c.dark;
    p.block_w = 24;
    p.block_h = 24;
    int n = 0;
    list got = found(p, &n);
    // found() lists the pixels line by line: the wanted ones in that order.
    list want = c.want;
    std::sort(want.begin(), want.end(),
              [](auto a, auto b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); });
    EXPECT_EQ(got, want);
    EXPECT_EQ(n, static_cast<int>(want.size()));
  }
  img_bpc_params_t p{};
  p.type = 3;
  int n = 0;
  found(p, &n);
  EXPECT_EQ(n, -1);
}

// ---- Detection from captured pictures ----

// Raw pictures of a flat grey card (10-bit, 200 on even columns, 300 on odd), 64 x 16, with defects;
// one of them lights up only in one picture of every eight.
struct fake_camera {
  uint32_t w = 64, h = 16, taken = 0, released = 0, fail_from = 1000, bigger_from = 1000;
  uint32_t addr = 0;
  std::vector<std::pair<std::string, uint32_t>> files;
  uint32_t waits = 0;
};
fake_camera* g_cam;

int cam_capture(uint32_t, img_bpc_raw_t* out) {
  fake_camera& c = *g_cam;
  if (c.taken >= c.fail_from) return -1;
  uint32_t w = c.taken >= c.bigger_from ? c.w + 2 : c.w;
  uint16_t* px = static_cast<uint16_t*>(dram_ptr(c.addr));
  for (uint32_t y = 0; y < c.h; y++)
    for (uint32_t x = 0; x < w; x++) px[y * w + x] = static_cast<uint16_t>(x % 2 ? 300 : 200);
  px[3 * w + 5] = 1023;                         // hot
  px[9 * w + 40] = 16;                          // dead
  px[15 * w + 63] = 1023;                       // hot, in the corner
  if (c.taken % 8 == 0) px[7 * w + 20] = 500;   // now and then
  *out = {c.addr, w * 2, w, c.h};
  c.taken++;
  return 0;
}
int cam_release() {
  g_cam->released++;
  return 0;
}
int cam_write(const char* path, const void*, uint32_t bytes) {
  g_cam->files.emplace_back(path, bytes);
  return 0;
}
void cam_wait(uint32_t) { g_cam->waits++; }

class BpcDetectCapture : public Bpc {
 protected:
  fake_camera cam;
  void SetUp() override {
    Bpc::SetUp();
    cam.addr = f_alloc(70 * 16 * 2);
    g_cam = &cam;
    img_bpc_capture_ops = {cam_capture, cam_release, cam_write, cam_wait};
    // The still page's window at 24, 10 of the array: the page's own start is 8, 4, so the pictures'
    // pixel (0, 0) is the map's (16, 6).
    out.win[0] = 24;
    out.win[1] = 10;
  }
  void TearDown() override {
    img_bpc_capture_ops_default();
    Bpc::TearDown();
  }
  std::vector<std::pair<uint32_t, uint32_t>> page0() {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    const uint8_t* m = at(img_bpc.page[0].map[0]);
    for (uint32_t y = 0; y < 20; y++)
      for (uint32_t x = 0; x < 256; x++)
        if (pixel(m, 32, x, y)) got.emplace_back(x, y);
    return got;
  }
};

TEST_F(BpcDetectCapture, AveragedOrEachPictureIntoThePagesMap) {
  using list = std::vector<std::pair<uint32_t, uint32_t>>;
  struct method_case {
    const char* name;
    uint8_t method, save;
    list want;
    std::vector<std::string> files;
  };
  const method_case cases[] = {
      {"average of eight", 0, 1, {{21, 9}, {56, 15}}, {"d:\\64x16_6db_sht100_avg8.raw", "d:\\bpc_map_avg8.bin"}},
      {"or of eight", 1, 0, {{21, 9}, {36, 13}, {56, 15}}, {}},
  };
  for (const method_case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(at(img_bpc.page[0].map[0]), 0, 32 * 20);
    cam = fake_camera{cam.w, cam.h, 0, 0, 1000, 1000, cam.addr, {}, 0};
    img_bpc_params_t p{};
    p.frames = 8;
    p.type = 2;
    p.method = c.method;
    p.agc_db = 6;
    p.shutter_index = 100;
    p.bright_thresh = 500;
    p.dark_thresh = 500;
    p.save_files = c.save;
    img_aaa_enable_t before{1, 1, 0, 1, 4, 4, 0, 0};
    img_set_aaa_enable(&before);
    int n = img_bpc_detect_capture(4, &p);
    EXPECT_EQ(n, static_cast<int>(c.want.size()) + 1) << "the corner's pixel is found, but lies past the page";
    EXPECT_EQ(page0(), c.want);
    EXPECT_EQ(cam.released, cam.taken) << "every picture given back";
    std::vector<std::string> names;
    for (auto& [name, bytes] : cam.files) names.push_back(name);
    EXPECT_EQ(names, c.files);
    img_aaa_enable_t after{};
    img_get_aaa_enable(&after);
    EXPECT_EQ(0, memcmp(&after, &before, sizeof after)) << "the 3A enables restored";
  }
}

TEST_F(BpcDetectCapture, NothingToCaptureIsAFailure) {
  img_bpc_params_t p{};
  p.type = 1;
  p.dark_thresh = 500;
  EXPECT_EQ(img_bpc_detect_capture(4, &p), -1) << "no frames";
  p.frames = 3;
  cam.fail_from = 0;
  EXPECT_EQ(img_bpc_detect_capture(4, &p), -1);
  EXPECT_EQ(cam.waits, 20u) << "twenty tries";
  // A picture whose size changes on the way stops the run, the pictures before it detected.
  cam = fake_camera{cam.w, cam.h, 0, 0, 1000, 2, cam.addr, {}, 0};
  EXPECT_EQ(img_bpc_detect_capture(4, &p), 1) << "the dead pixel";
  EXPECT_EQ(cam.taken, 3u);
  EXPECT_EQ(cam.released, cam.taken);
}

// The vignette gains of one grid point by a table: strength 1024 lifts a place to its maximum (128 x max /
// value), 0 leaves 128 (64 with format 0), half way between; a gain past 255 brings the other three down
// with it.
TEST(VignetteGains, ByStrengthFormatAndTheCeiling) {
  struct gain_case {
    const char* name;
    uint16_t median[4], max[4];
    uint32_t strength;
    uint8_t format;
    uint8_t want[4];
  };
  const gain_case cases[] = {
      {"full strength", {800, 1000, 1000, 600}, {1000, 1000, 1000, 1000}, 1024, 1, {160, 128, 128, 213}},
      {"none", {800, 1000, 1000, 500}, {1000, 1000, 1000, 1000}, 0, 1, {128, 128, 128, 128}},
      {"none, format 0", {800, 1000, 1000, 500}, {1000, 1000, 1000, 1000}, 0, 0, {64, 64, 64, 64}},
      {"half way", {800, 1000, 1000, 800}, {1000, 1000, 1000, 1000}, 512, 1, {144, 128, 128, 144}},
      {"format 0 halves", {800, 1000, 1000, 500}, {1000, 1000, 1000, 1000}, 1024, 0, {80, 64, 64, 128}},
      {"past 255: all four scaled", {400, 1000, 1000, 1000}, {1000, 1000, 1000, 1000}, 1024, 1, {255, 102, 102, 102}},
  };
  for (const gain_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t got[4] = {};
    img_vignette_gains(c.median, 1, c.strength, c.format, c.max, got);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(c.want, c.want + 4));
  }
}

}   // namespace

// The format byte helpers and the muxer timing helpers, by tables of cases: stream values and
// padding over a stream of the test's own that records every write, bounded memory values, ring
// transfers across the ring's end, TIFF entries in both byte orders, the 30-bit time-stamp unwrap,
// audio frame durations and clocks, GOP level tables, the index file's sector writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drv_harness.h"
#include "fmt_test_util.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/fmt_bytes.h"
#include "src/mw/format/fmt_timing.h"

namespace {

// A stream over a byte vector: writes append at the position (every write's size recorded), reads
// come from the position; a write limit makes writes short.
struct vec_stream {
  std::vector<uint8_t> bytes;
  std::vector<int> writes;
  // The one position serves reads and writes alike, so a test that writes and then reads back must
  // set it to 0 in between.
  size_t pos = 0;
  // This is a budget for all the writes together, not a cap on each: vs_write takes what it stored
  // off it. With 700, writes of 512, 512 and 1 store 512, 188 and 0 bytes.
  size_t write_limit = SIZE_MAX;
};
// The functions below ignore their context argument and work on this one object, so what one case
// leaves behind is seen by the next unless reset() runs first.
vec_stream g_vs;
// Records the size asked for before the budget cuts it, so the writes list shows how the caller
// split its data even when the stream is full. Bytes inside the current length are overwritten in
// place, and the vector grows only when the write ends past it.
int vs_write(mw_stream_ctx_t*, int32_t n, const void* b) {
  g_vs.writes.push_back(n);
  size_t k = std::min<size_t>(static_cast<size_t>(n), g_vs.write_limit);
  g_vs.write_limit -= std::min(g_vs.write_limit, k);
  if (g_vs.bytes.size() < g_vs.pos + k) g_vs.bytes.resize(g_vs.pos + k);
  if (k) memcpy(g_vs.bytes.data() + g_vs.pos, b, k);
  g_vs.pos += k;
  return static_cast<int>(k);
}
int vs_read(mw_stream_ctx_t*, int32_t n, void* b) {
  // The inner min keeps the subtraction from wrapping when a seek has left the position past the
  // end; such a read gives 0 bytes.
  size_t k = std::min<size_t>(static_cast<size_t>(n), g_vs.bytes.size() - std::min(g_vs.pos, g_vs.bytes.size()));
  if (k) memcpy(b, g_vs.bytes.data() + g_vs.pos, k);
  g_vs.pos += k;
  return static_cast<int>(k);
}
// Whence 0 is an absolute offset; any other value counts from the current position. Nothing is
// clamped, so a later write past the end fills the gap with zeros through resize.
int vs_seek(mw_stream_ctx_t*, int64_t off, int whence) {
  g_vs.pos = static_cast<size_t>(whence == 0 ? off : static_cast<int64_t>(g_vs.pos) + off);
  return 0;
}
int64_t vs_pos(mw_stream_ctx_t*) { return static_cast<int64_t>(g_vs.pos); }
int64_t vs_len(mw_stream_ctx_t*) { return static_cast<int64_t>(g_vs.bytes.size()); }
// The entries go by position in mw_stream_ops_t. Code run over this table can call only read,
// write, seek, position and length, since the other slots are null.
const mw_stream_ops_t vs = {nullptr,  nullptr, nullptr, nullptr, nullptr, vs_read,
                            vs_write, vs_seek, nullptr, vs_pos,  vs_len,  nullptr};
mw_stream_ctx_t vs_ctx{};

// The braces follow the field order of vec_stream. Besides the content, this clears the recorded
// writes, rewinds, and lifts any write limit a previous case set.
void reset(std::vector<uint8_t> content = {}) { g_vs = vec_stream{std::move(content), {}, 0, SIZE_MAX}; }

TEST(FmtBytes, StreamValuesAndPadding) {
  reset();
  put_be16(&vs, &vs_ctx, 0x1234);
  put_le32(&vs, &vs_ctx, 0x11223344);
  put_be64(&vs, &vs_ctx, 0xAABBCCDD);
  put_le64(&vs, &vs_ctx, 0x01020304);
  // The 64-bit puts get 32-bit values here, so the zero half shows the order: it leads in the
  // big-endian field and trails in the little-endian one. The fields take 2 + 4 + 8 + 8 = 22
  // bytes.
  EXPECT_EQ(g_vs.bytes, (std::vector<uint8_t>{0x12, 0x34, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0xAA,
                                              0xBB, 0xCC, 0xDD, 4,    3,    2,    1, 0, 0, 0, 0}));
  // Rewinds without reset(), which would drop the bytes. The gets must then follow the order and
  // widths of the puts.
  g_vs.pos = 0;
  EXPECT_EQ(get_be16(&vs, &vs_ctx), 0x1234u);
  EXPECT_EQ(get_le32(&vs, &vs_ctx), 0x11223344u);
  EXPECT_EQ(get_be64(&vs, &vs_ctx), 0xAABBCCDDu);
  EXPECT_EQ(get_le64(&vs, &vs_ctx), 0x01020304u);
  EXPECT_EQ(fmt_bswap32(0x11223344), 0x44332211u);

  // Padding goes out in blocks of 512 with the rest last: 1025 is 512 + 512 + 1. A count of 0
  // still makes one write of size 0, and a short write does not stop the later ones from being
  // tried.
  struct pad_case {
    uint32_t n;
    std::vector<int> writes;
    size_t limit;
    int answer;
  } pads[] = {
      {1024, {512, 512}, SIZE_MAX, 1024},
      {1025, {512, 512, 1}, SIZE_MAX, 1025},
      {0, {0}, SIZE_MAX, 0},
      // A full card: the answer is what reached the stream, so a caller can tell.
      {1025, {512, 512, 1}, 700, 700},
  };
  for (const pad_case& c : pads) {
    reset();
    g_vs.write_limit = c.limit;
    EXPECT_EQ(put_padding(&vs, &vs_ctx, c.n), c.answer) << c.n;
    EXPECT_EQ(g_vs.writes, c.writes);
  }
}

TEST(FmtBytes, MemoryValuesAndRings) {
  ASSERT_TRUE(fmt_run([] {
    uint8_t area[8] = {};
    uint8_t* cur = area + 6;
    // Only two bytes are left before the limit, so the two low bytes of the little-endian value
    // are stored and the answer is the count stored, not an error. An answer of -1 comes when no
    // byte fits, as in the next put.
    EXPECT_EQ(memput_le32(&cur, area, area + 8, 0x11223344), 2) << "cut at the limit";
    EXPECT_EQ(area[6], 0x44);
    EXPECT_EQ(area[7], 0x33);
    EXPECT_EQ(memput_be16(&cur, area, area + 8, 1), -1);
    // The expected text is built at run time because it holds addresses, cut to 32 bits as the
    // casts show. It reads cur after the failed put, so it also relies on that put leaving the
    // cursor where it was.
    EXPECT_EQ(drv_count_printed("memput_be16: ptr " +
                                [&] {
                                  char b[64];
                                  snprintf(b, sizeof b, "%x out of (%x, %x)",
                                           static_cast<unsigned>(reinterpret_cast<uintptr_t>(cur)),
                                           static_cast<unsigned>(reinterpret_cast<uintptr_t>(area)),
                                           static_cast<unsigned>(reinterpret_cast<uintptr_t>(area + 8)));
                                  return std::string(b);
                                }()),
              1);
    cur = area;
    EXPECT_EQ(memput_be64(&cur, area, area + 8, 0x01020304), 8);
    EXPECT_EQ((std::vector<uint8_t>(area, area + 8)), (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));

    // Ring [base, base + 64).
    uint8_t ring[64];
    // Each byte holds its own index, so the values tell where a copy came from: 63 is the last
    // byte of the ring and 0 the first after the wrap.
    for (int i = 0; i < 64; i++) ring[i] = static_cast<uint8_t>(i);
    uint8_t* base = ring;
    uint8_t* limit = ring + 64;
    reset();
    // The start is 10 bytes before the end, so 30 bytes need two writes: 10 up to the limit, then
    // 20 from the base.
    EXPECT_EQ(fmt_write_stream(&vs, &vs_ctx, 30, limit - 10, base, limit), 0);
    EXPECT_EQ(g_vs.writes, (std::vector<int>{10, 20}));
    EXPECT_EQ(g_vs.bytes[9], 63);
    EXPECT_EQ(g_vs.bytes[10], 0);
    reset();
    // The first piece of 10 fits the budget and the second stores 5 of its 20 bytes, so a failure
    // after the wrap must be reported too.
    g_vs.write_limit = 15;
    EXPECT_EQ(fmt_write_stream(&vs, &vs_ctx, 30, limit - 10, base, limit), -1);
    EXPECT_EQ(fmt_write_stream(&vs, &vs_ctx, 1, limit, base, limit), -1);
    // A read that fills the ring exactly to its end answers the base.
    reset(std::vector<uint8_t>(100, 7));
    EXPECT_EQ(fmt_read_stream(&vs, &vs_ctx, 14, limit - 14, base, limit), reinterpret_cast<intptr_t>(base));
    // The stream goes on from the 14 bytes already read. Four bytes fill the ring to its end and
    // 16 go to the base, hence base + 16; the check of ring[0] shows that the second part landed
    // there.
    EXPECT_EQ(fmt_read_stream(&vs, &vs_ctx, 20, limit - 4, base, limit), reinterpret_cast<intptr_t>(base + 16));
    EXPECT_EQ(ring[0], 7);
    reset(std::vector<uint8_t>(5, 1));
    // Success answers the next ring address, so 0 can stand for failure. Callers must not take it
    // as a new position.
    EXPECT_EQ(fmt_read_stream(&vs, &vs_ctx, 10, base, base, limit), 0) << "short read";
    // The limit is not a position of the ring: stepping 1 from the last byte gives the base, and
    // starting at the limit is refused with -1. From limit - 4, ten steps use 4 to the end and
    // leave base + 6.
    struct adv_case {
      uint32_t n;
      uint8_t* p;
      intptr_t want;
    } advs[] = {{0, limit - 1, reinterpret_cast<intptr_t>(limit - 1)},
                {1, limit - 1, reinterpret_cast<intptr_t>(base)},
                {10, limit - 4, reinterpret_cast<intptr_t>(base + 6)},
                {1, limit, -1}};
    for (const adv_case& c : advs) EXPECT_EQ(fmt_ring_advance(c.n, c.p, base, limit), c.want) << c.n;
    // Going back 6 from base + 2 uses 2 bytes to reach the base and takes the other 4 from the
    // end.
    EXPECT_EQ(fmt_ring_back(6, base + 2, base, limit), reinterpret_cast<intptr_t>(limit - 4));
    uint8_t src[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(fmt_ring_copy_in(src, 8, limit - 8, base, limit), reinterpret_cast<intptr_t>(base));

    // TIFF entries: a SHORT pair, both byte orders.
    for (bool mm : {true, false}) {
      uint8_t e[12] = {};
      uint8_t* c = e;
      // The order is a setting outside the calls: neither the put nor the get below takes it as an
      // argument, so it must be set before both.
      tiff_set_byte_order(mm);
      tiff_memput_ifd_entry_2s(&c, e, e + 12, 0x0112, 3, 2, 1, 2);
      const uint8_t* rcur = e;
      // The reader holds the address of rcur, not a copy of it, so rcur must outlive the reader.
      fmt_mem_reader r{&rcur, e, e + 12, nullptr, nullptr, nullptr, nullptr, nullptr};
      uint32_t tag, type, count, value;
      tiff_get_ifd_entry(&r, &tag, &type, &count, &value);
      EXPECT_EQ(tag, 0x0112u);
      EXPECT_EQ(count, 2u);
      // The first SHORT is expected in the upper half in both byte orders, so callers can split
      // the value the same way for either.
      EXPECT_EQ(value, 0x00010002u);
      // A round trip would also pass if both sides ignored the order, so the first stored byte of
      // the tag 0x0112 is checked directly.
      EXPECT_EQ(e[0], mm ? 0x01 : 0x12);
    }
    uint8_t hdr[4] = {'I', 'I', 42, 0};
    const uint8_t* hc = hdr;
    fmt_mem_reader hr{&hc, hdr, hdr + 4, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(tiff_get_header(&hr), 1);
  }));
}

TEST(FmtTiming, TimeStampsAcrossTheWrapByTable) {
  // A stamp below the low 30 bits of the last one means a wrap, which adds 0x40000000. In "second
  // wrap" the last is 0x7FFFFF00 and the stamp 0x100, so the full time is 0x80000100, and taking
  // off the first, 0x3FFFFF00, leaves 0x40000200. Halving for fields truncates (6007 gives 3003),
  // while the clock ratio rounds (1501.5 gives 1502). A stamp before the first gives a negative
  // result.
  struct case_t {
    const char* name;
    uint64_t last, first;
    uint32_t t;
    uint8_t field;
    double ratio;
    int64_t pts;
    uint64_t cur;
  } cases[] = {
      {"wrap", 0x3FFFFFF0, 0, 0x10, 0, 1.0, 0x40000010, 0x40000010},
      {"no wrap", 0x3FFFFFF0, 0, 0x3FFFFFF8, 0, 1.0, 0x3FFFFFF8, 0x3FFFFFF8},
      {"second wrap", 0x7FFFFF00, 0x3FFFFF00, 0x100, 0, 1.0, 0x40000200, 0x80000100},
      {"after origin", 0x1000, 0x1000, 0x1000 + 3003, 0, 1.0, 3003, 0x1000 + 3003},
      {"fields halve", 0, 0, 6006, 1, 1.0, 3003, 6006},
      {"fields, ratio 1", 0, 0, 6007, 1, 1.0, 3003, 6007},
      {"ratio rounds", 0, 0, 3003, 0, 0.5, 1502, 3003},
      {"before origin", 0, 0x2000, 0x1000, 0, 0.5, -2048, 0x1000},
  };
  ASSERT_TRUE(fmt_run([&] {
    for (const case_t& c : cases) {
      SCOPED_TRACE(c.name);
      mw_movie_info_t r{};
      r.enc_pts_last = c.last;
      r.enc_pts_first = c.first;
      r.field_flag = c.field;
      r.clock_ratio = c.ratio;
      r.gop_m = 1;
      r.video_frame_ticks = 3003;
      EXPECT_EQ(fmt_mux_calc_pts(&r, c.t), c.pts);
      EXPECT_EQ(r.enc_pts_cur, c.cur);
      EXPECT_EQ(r.enc_pts_last, c.cur) << "without B-frames every frame is an anchor";
    }
    // A recording running past the counter's 30 bits (about 3.3 hours) keeps counting.
    mw_movie_info_t r{};
    r.clock_ratio = 1.0;
    r.gop_m = 1;
    // The start lies 4096 ticks below the wrap, so the third frame, at 6006, is already past it.
    // The 64-bit t keeps the true time while the call gets only its low 30 bits.
    uint64_t t = 0x3FFFF000;
    r.enc_pts_first = t;
    r.enc_pts_last = t;
    for (int i = 0; i < 4000; i++, t += 3003) {
      int64_t pts = fmt_mux_calc_pts(&r, static_cast<uint32_t>(t & 0x3FFFFFFF));
      ASSERT_EQ(pts, static_cast<int64_t>(t - 0x3FFFF000)) << i;
      r.frame_counter++;
    }
    // Video time at a frame: gop_m 3 at counts 3 and 4.
    mw_movie_info_t v{};
    v.gop_m = 3;
    v.video_pts = 90000;
    v.vdts_off = 6006;
    v.video_frame_ticks = 3003;
    v.video_count = 3;
    // Count 3 gives the plain sum 90000 + 6006. Count 4 lies one group further back, 3 frames of
    // 3003 ticks, although video_pts has not changed.
    EXPECT_EQ(fmt_mux_calc_video_time(&v), 96006u);
    v.video_count = 4;
    EXPECT_EQ(fmt_mux_calc_video_time(&v), 96006u - 9009u);
  }));
}

TEST(FmtTiming, AudioDurationsAndConfigsByTable) {
  // The length of one frame is cut to whole ticks before it is multiplied. The 1920 ticks at 48000
  // become 2089.8 at 44100, kept as 2089, so 100 frames give 208900 and not 208979.
  struct case_t {
    uint32_t format, rate, n;
    int64_t ticks;
  } cases[] = {
      {0xFF, 44100, 1, 2089},   {0xFF, 44100, 100, 208900}, {0xFF, 48000, 1, 1920}, {0xFF, 48000, 75, 144000},
      {0x2000, 48000, 1, 2880}, {0x2000, 44100, 10, 31340}, {0x11, 48000, 2, 7652}, {1, 48000, 1, 450},
      {0xFF, 32000, 3, 8640},   {0xFF, 44100, 0, 0},
  };
  for (const case_t& c : cases) {
    mw_movie_info_t r{};
    r.audio_format = c.format;
    r.audio_rate = c.rate;
    EXPECT_EQ(fmt_audio_frames_to_ticks(&r, c.n), c.ticks) << c.format << " " << c.rate << " x" << c.n;
  }
  // 32-bit product, as the stored durations were made: a very long count wraps negative.
  mw_movie_info_t r{};
  r.audio_format = 0xFF;
  r.audio_rate = 48000;
  // 2000000 frames of 1920 ticks are 3840000000, above the signed 32-bit maximum of 2147483647.
  EXPECT_LT(fmt_audio_frames_to_ticks(&r, 2000000), 0);
  // The bits are object type 2 in five, the rate index in four, the channel count in four, then
  // three zeros. Index 3 for 48000 gives 0x1190, and index 4 for 44100 gives 0x1210.
  EXPECT_EQ(fmt_aac_config(48000, 2), 0x1190u);
  EXPECT_EQ(fmt_aac_config(44100, 2), 0x1210u);
  EXPECT_EQ(fmt_aac_freq_index(64000), 0xFFu);
  // These are the second and third bytes of an ADTS header: F9 ends the sync word and says that no
  // checksum follows, and 4C holds the profile and the rate index 3.
  EXPECT_EQ(fmt_aac_adts_word(48000), 0xF94Cu);
  mw_movie_info_t v{};
  v.rate = 30000;
  v.scale = 1001;
  EXPECT_EQ(fmt_video_frame_ticks(&v), 3003u);
  // The count starts at 0 and the answer is the end of the frame: frame 9 gives 10 durations of
  // 3003.
  EXPECT_EQ(fmt_video_frame_to_ticks(&v, 9), 30030u);
  v.rate = 60000;
  EXPECT_EQ(fmt_video_frame_ticks(&v), 1501u) << "1501.5 truncated";
  ASSERT_TRUE(fmt_run([] {
    // The 32-bit audio clock counter recovered across its wrap: 10 s at 48 kHz.
    uint64_t ticks = fmt_audio_clock_ticks(900000, 0, static_cast<uint32_t>(12288000ull * 10), 48000);
    EXPECT_EQ(ticks, 900000u);
    // 360 s of counting is 4423680000, past 2^32, so the cast passes on 128712704, which alone
    // would read as about 10 s. The first argument, a time in 90 kHz ticks, is what tells the
    // turns of the counter apart.
    uint64_t wrapped = fmt_audio_clock_ticks(32400000, 0, static_cast<uint32_t>(12288000ull * 360), 48000);
    EXPECT_EQ(wrapped, 32400000u) << "an hour: the counter wrapped once";
  }));
}

TEST(FmtTiming, GopLevelsSizesAndClasses) {
  mw_movie_info_t r{};
  r.gop_m = 4;
  r.gop_struct = 1;
  // Frame 0 asks for the depth of the group instead of a frame's level: 2 for 4 frames and 3 for
  // 8. The record is reused below with other sizes, so the answer must follow its current fields.
  EXPECT_EQ(fmt_gop_level_table(&r, 0), 2u);
  std::vector<uint32_t> levels;
  for (uint32_t n = 1; n <= 4; n++) levels.push_back(fmt_gop_level_table(&r, n));
  // Entries 1..4 are 0 1 2 2; frame n reads entry (n + 1) mod 4 (4 for 0).
  EXPECT_EQ(levels, (std::vector<uint32_t>{1, 2, 2, 0}));
  r.gop_m = 8;
  EXPECT_EQ(fmt_gop_level_table(&r, 0), 3u);
  r.gop_struct = 0;
  r.gop_m = 3;
  EXPECT_EQ(fmt_gop_level_table(&r, 0), 1u);
  r.gop_m = 0;
  EXPECT_EQ(fmt_gop_level_table(&r, 0), 0u) << "no GOP: nothing built";

  // Sizes come in 256ths. In these cases 1 and exactly one unit pass unchanged, 5 goes up to p =
  // 16, and 20, being above p, goes to q raised to whole units: q = 20 gives 24 with unit 8 and 32
  // with unit 32.
  struct fit_case {
    uint32_t p, q, unit, s, want;
  } fits[] = {{16, 64, 8, 256, 1},       {16, 64, 8, 8 * 256, 8},    {16, 64, 8, 5 * 256, 16},
              {16, 64, 8, 20 * 256, 64}, {16, 20, 32, 20 * 256, 32}, {16, 20, 8, 20 * 256, 24}};
  for (const fit_case& c : fits) EXPECT_EQ(fmt_fit_size(c.p, c.q, c.unit, c.s), c.want) << c.s;

  // Frame 0x7FFFFFFF moves a type 1 entry to class 1, while 0xFFFFFFFF leaves it in class 0, so
  // the frame word cannot be tested by its size alone.
  struct class_case {
    uint32_t frame, type;
    int cls;
  } classes[] = {{5, 1, 0}, {0xFFFFFFFF, 1, 0}, {0x7FFFFFFF, 1, 1}, {0x80000000, 3, 1}, {3, 5, 2}, {3, 6, 2}};
  for (const class_case& c : classes) {
    // The shift binds before the or, so 100 sits above the type byte. A classifier that compared
    // the whole word instead of its low byte would fail.
    uint32_t d[4] = {c.frame, 0, 0, c.type | 100u << 8};
    EXPECT_EQ(fmt_desc_classify(d), c.cls) << c.frame;
  }
}

TEST(FmtTiming, IndexFileWritesWholeSectors) {
  ASSERT_TRUE(fmt_run([] {
    std::vector<uint8_t> data(100);
    // The values wrap to 0 at index 96, so the last byte, 0xA0 + 99, is stored as 3.
    for (int i = 0; i < 100; i++) data[i] = static_cast<uint8_t>(0xA0 + i);
    reset(std::vector<uint8_t>(2048, 0x11));
    EXPECT_GT(fmt_idxfile_write(1000, 100, data.data(), &vs_ctx, &vs), 0);
    // Offset 1000 lies 488 bytes into the sector at 512. That sector is written whole with 24 new
    // bytes at its end, and the other 76 follow from 1024.
    EXPECT_EQ(g_vs.writes, (std::vector<int>{512, 76}));
    EXPECT_EQ(g_vs.bytes[999], 0x11);
    EXPECT_EQ(g_vs.bytes[1000], 0xA0);
    EXPECT_EQ(g_vs.bytes[1023], 0xA0 + 23);
    EXPECT_EQ(g_vs.bytes[1024], 0xA0 + 24);
    EXPECT_EQ(g_vs.bytes[1099], static_cast<uint8_t>(0xA0 + 99));
    EXPECT_EQ(g_vs.bytes[1100], 0x11);
    reset(std::vector<uint8_t>(2048, 0x11));
    EXPECT_GT(fmt_idxfile_write(1000, 10, data.data(), &vs_ctx, &vs), 0);
    // Bytes 1000 to 1009 stay inside one sector, so one write is enough, and the old content after
    // them must survive it.
    EXPECT_EQ(g_vs.writes, (std::vector<int>{512}));
    EXPECT_EQ(g_vs.bytes[1009], 0xA9);
    EXPECT_EQ(g_vs.bytes[1010], 0x11);
  }));
}

}   // namespace

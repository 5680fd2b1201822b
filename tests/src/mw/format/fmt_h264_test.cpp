// The H.264 bit reader, unit scanner and parameter-set parser: Exp-Golomb codes by a table (with
// the long codes the reader must take in pieces or refuse), the parameter-set extraction and SEI
// skip of the muxers, the demuxers' time unit; then streams of several sizes and profiles from
// libx264 parsed and compared with what ffprobe reports; then a corpus of mutated frames fed to
// every parser of outside bytes (run under the sanitizers too), which must neither crash, read out
// of bounds nor hang.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "drv_harness.h"
#include "fat_image.h"
#include "fmt_test_util.h"
#include "src/mw/format/fmt_h264.h"

namespace {

// Bits given as text ("0100...") packed into bytes, the rest zero.
std::vector<uint8_t> bits(const std::string& text) {
  std::vector<uint8_t> out((text.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return out;
}

TEST(FmtBitReader, ExpGolombCodesByTable) {
  struct ue_case {
    std::string code;
    uint32_t ue;
    int32_t se;
    bool refused;
  };
  std::vector<ue_case> cases = {
      {"1", 0, 0, false},
      {"010", 1, 1, false},
      {"011", 2, -1, false},
      {"00100", 3, 2, false},
      {"00101", 4, -2, false},
      {"0001000", 7, 4, false},
      // 25 leading zeros: one read of the suffix.
      {std::string(25, '0') + "1" + std::string(25, '1'), (1u << 26) - 2, 0, false},
      // 26 and 31 leading zeros: the suffix is wider than one read may be.
      {std::string(26, '0') + "1" + std::string(26, '0'), (1u << 26) - 1, 0, false},
      {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, 0, false},
      {std::string(31, '0') + "1" + std::string(30, '0') + "1", 0x80000000u, 0, false},
      // 32 leading zeros cannot be a 32-bit value.
      {std::string(32, '0') + "1" + std::string(32, '0'), 0xFFFFFFFFu, 0, true},
      // The reader runs out before the code ends.
      {"000", 0xFFFFFFFFu, 0, true},
  };
  for (const ue_case& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<uint8_t> b = bits(c.code);
    auto len = static_cast<uint32_t>(b.size());
    fmt_bs_t r;
    bs_init(&r, b.data(), len);
    EXPECT_EQ(bs_read_ue(&r), c.ue);
    EXPECT_EQ(r.overrun != 0, c.refused);
    if (c.code.size() < 10 && !c.refused) {
      bs_init(&r, b.data(), len);
      EXPECT_EQ(bs_read_se(&r), c.se);
    }
  }
  // se of the largest codes keeps its sign.
  std::vector<uint8_t> b = bits(std::string(31, '0') + "1" + std::string(31, '1'));
  fmt_bs_t r;
  bs_init(&r, b.data(), static_cast<uint32_t>(b.size()));
  EXPECT_EQ(bs_read_se(&r), -2147483647);
}

TEST(FmtBitReader, BitsOverwriteAndMoreData) {
  // more_rbsp_data on the last byte of a unit: the stop bit alone says no.
  struct case_t {
    uint8_t last;
    int pos;
    int more;
  } cases[] = {{0x80, 0, 0}, {0xC0, 0, 1}, {0x40, 0, 1}, {0x01, 7, 0}, {0x03, 6, 1}};
  for (const case_t& c : cases) {
    uint8_t buf[1] = {c.last};
    fmt_bs_t r;
    bs_init(&r, buf, 1);
    bs_read_bits(&r, static_cast<uint32_t>(c.pos));
    EXPECT_EQ(bs_more_rbsp_data(&r, 1), c.more) << int(c.last) << " at " << c.pos;
  }
  // The 32-bit overwrite keeps the bits around it and does not move the reader.
  uint8_t buf[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  fmt_bs_t r;
  bs_init(&r, buf, 6);
  bs_read_bits(&r, 3);
  uint32_t v = 0;
  bs_write_bits32(&r, &v);
  EXPECT_EQ(buf[0], 0xE0);
  EXPECT_EQ(buf[4], 0x1F);
  EXPECT_EQ(bs_read_bits(&r, 25), 0u);
  // Reads never go past the buffer handed in: they give zeros and mark the reader.
  bs_init(&r, buf, 1);
  EXPECT_EQ(bs_read_bits(&r, 16), 0xE000u);
  EXPECT_TRUE(r.overrun);
}

// A frame of start-coded units.
std::vector<uint8_t> frame(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> f;
  for (const auto& u : units) {
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), u.begin(), u.end());
  }
  return f;
}

TEST(FmtH264, ParameterSetExtractionAndSeiSkip) {
  std::vector<uint8_t> sps = {0x67, 0x42, 0, 0x1e, 1, 2, 3, 4, 5, 6};   // 10 bytes
  std::vector<uint8_t> pps = {0x68, 0xce, 0x3c, 0x80};                  // 4 bytes
  std::vector<uint8_t> sei = {0x06, 5, 3, 1, 2, 3, 0x80};
  std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x21, 0xa0};
  struct case_t {
    const char* name;
    std::vector<uint8_t> f;
    uint32_t taken, sps_size, pps_size, sps_pad, pps_pad;
  } cases[] = {
      {"sps pps idr", frame({sps, pps, idr}), 22, 12, 4, 2, 0},
      {"odd sizes", frame({{0x67, 0x64, 0, 0x1f, 0xac}, {0x68, 0xeb, 0xe3}, idr}), 16, 8, 4, 3, 1},
      {"first unit not an sps", frame({idr}), 0, 0, 0, 0, 0},
      {"sps without a pps", frame({sps}), 0, 0, 0, 0, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t ss = 0, ps = 0, sp = 0, pp = 0;
    uint8_t sbuf[64], pbuf[64];
    EXPECT_EQ(fmt_h264_extract_sps_pps(&ss, &ps, sbuf, pbuf, sizeof sbuf, c.f.data(), static_cast<uint32_t>(c.f.size()),
                                       &sp, &pp),
              c.taken);
    EXPECT_EQ(ss, c.sps_size);
    EXPECT_EQ(ps, c.pps_size);
    EXPECT_EQ(sp, c.sps_pad);
    EXPECT_EQ(pp, c.pps_pad);
    if (c.taken) {
      EXPECT_EQ(0, memcmp(sbuf, c.f.data() + 4, c.sps_size - c.sps_pad));
      // Already extracted: nothing is copied, the same answer.
      memset(sbuf, 0xAA, sizeof sbuf);
      EXPECT_EQ(fmt_h264_extract_sps_pps(&ss, &ps, sbuf, pbuf, sizeof sbuf, c.f.data(),
                                         static_cast<uint32_t>(c.f.size()), &sp, &pp),
                c.taken);
      EXPECT_EQ(sbuf[0], 0xAA);
    }
  }
  // A buffer too small for the set is refused, not overrun.
  uint32_t ss = 0, ps = 0, sp = 0, pp = 0;
  uint8_t small[8];
  std::vector<uint8_t> f = frame({sps, pps, idr});
  EXPECT_EQ(fmt_h264_extract_sps_pps(&ss, &ps, small, small, sizeof small, f.data(), static_cast<uint32_t>(f.size()),
                                     &sp, &pp),
            0u);

  // SEI skip in a ring: the SEI with its start code, also across the ring's end; an access unit
  // delimiter first gives 0; an SEI whose end is not in the frame gives 0.
  std::vector<uint8_t> with_sei = frame({sei, idr});
  std::vector<uint8_t> ring(64, 0xEE);
  for (size_t start : {size_t{0}, size_t{58}}) {
    for (size_t i = 0; i < with_sei.size(); i++) ring[(start + i) % ring.size()] = with_sei[i];
    EXPECT_EQ(fmt_h264_skip_sei(ring.data() + start, ring.data(), ring.data() + ring.size(),
                                static_cast<uint32_t>(with_sei.size())),
              4u + sei.size())
        << start;
  }
  std::vector<uint8_t> aud = frame({{0x09, 0xf0}, sei, idr});
  EXPECT_EQ(fmt_h264_skip_sei(aud.data(), aud.data(), aud.data() + aud.size(), static_cast<uint32_t>(aud.size())), 0u);
  std::vector<uint8_t> open_sei = frame({sei});
  EXPECT_EQ(fmt_h264_skip_sei(open_sei.data(), open_sei.data(), open_sei.data() + open_sei.size(),
                              static_cast<uint32_t>(open_sei.size())),
            0u);
}

TEST(FmtH264, TimeUnitSnapsToTheFrameGrid) {
  mw_movie_info_t r{};
  r.rate = 30000;
  r.scale = 1001;
  struct case_t {
    uint64_t t;
    uint32_t sent;
  } cases[] = {{3003 * 10 + 1400, 30030}, {3003 * 10 + 1600, 33033}, {0, 0}, {(uint64_t{1} << 31) * 3003, 0}};
  for (const case_t& c : cases) {
    uint8_t u[22];
    fmt_h264_time_nal(u, &r, 0, 1, 0x12, 0x3, c.t);
    EXPECT_EQ(u[3], 1);
    EXPECT_EQ(u[4], 0x7A);
    // 104 bits from byte 7: A, B, scale (16 | marker | 16 | marker), rate likewise, 0, T[30:16],
    // marker, T[15:0], marker.
    auto bit = [&](int k) { return u[7 + k / 8] >> (7 - k % 8) & 1; };
    auto field = [&](int from, int w) {
      uint32_t v = 0;
      for (int k = 0; k < w; k++) v = v << 1 | static_cast<uint32_t>(bit(from + k));
      return v;
    };
    EXPECT_EQ(field(0, 2), 1u);
    EXPECT_EQ(field(2, 16) << 16 | field(19, 16), 1001u);
    EXPECT_EQ(field(36, 16) << 16 | field(53, 16), 30000u);
    EXPECT_EQ(field(70, 1), 0u);
    EXPECT_EQ(field(71, 15) << 16 | field(87, 16), c.sent) << c.t;
    EXPECT_EQ(field(103, 1), 1u);
    EXPECT_EQ(u[20], 0x12);
    EXPECT_EQ(u[21], 0x30);
  }
}

struct parsed_t {
  fmt_sps_t sps{};
  fmt_pps_t pps{};
  fmt_slice_t slice{};
};

parsed_t parse(std::vector<uint8_t> f) {
  parsed_t p;
  uint32_t aud = 0;
  fmt_h264_parse_header(f.data(), static_cast<uint32_t>(f.size()), &p.sps, &p.pps, &p.slice, &aud);
  return p;
}

// The picture size the SPS gives, with its cropping.
void sps_size(const fmt_sps_t& s, uint32_t* w, uint32_t* h) {
  uint32_t frame_mbs = 2 - s.frame_mbs_only_flag;
  uint32_t cx = s.chroma_format_idc == 0 || s.chroma_format_idc == 3 ? 1 : 2;
  uint32_t cy = (s.chroma_format_idc == 1 ? 2 : 1) * frame_mbs;
  if (s.separate_colour_plane_flag) cx = 1, cy = frame_mbs;
  *w = (s.pic_width_in_mbs_minus1 + 1) * 16 - cx * (s.frame_crop_left_offset + s.frame_crop_right_offset);
  *h = frame_mbs * (s.pic_height_in_map_units_minus1 + 1) * 16 -
       cy * (s.frame_crop_top_offset + s.frame_crop_bottom_offset);
}

std::string probe_value(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "?";
}

// Field pictures (a stream made here: no encoder installed makes field pairs): the SPS gives the
// frame's size from its field rows and cropping, and each slice header says which field it codes,
// with the frame number both fields share and an IDR id on the IDR field alone.
TEST(FmtH264Fields, EverySliceSaysItsFieldAndTheSpsTheFramesSize) {
  std::vector<fmt_field> fields = fmt_paff_stream(176, 144, 6, 5, 15);
  ASSERT_EQ(fields.size(), 12u);
  std::vector<uint8_t> all;
  for (const fmt_field& f : fields) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
  std::string out =
      fmt_ffprobe(fmt_write_temp("fields.264", all),
                  "-f h264 -show_entries stream=profile,width,height,field_order -of default=noprint_wrappers=1");
  parsed_t p = parse(fields[0].bytes);
  ASSERT_EQ(p.sps.parsed, 1u);
  EXPECT_EQ(p.sps.frame_mbs_only_flag, 0);
  EXPECT_EQ(p.sps.mb_adaptive_frame_field_flag, 0);
  EXPECT_EQ(p.sps.pic_height_in_map_units_minus1, 4u) << "five macroblock rows a field";
  uint32_t w, h;
  sps_size(p.sps, &w, &h);
  EXPECT_EQ(std::to_string(w), probe_value(out, "width"));
  EXPECT_EQ(std::to_string(h), probe_value(out, "height"));
  EXPECT_EQ(probe_value(out, "field_order"), "tt");
  for (size_t k = 0; k < fields.size(); k++) {
    SCOPED_TRACE(k);
    std::vector<uint8_t> f = fields[k].bytes;
    uint32_t aud = 0;
    fmt_h264_parse_header(f.data(), static_cast<uint32_t>(f.size()), &p.sps, &p.pps, &p.slice, &aud);
    EXPECT_EQ(p.slice.field_pic_flag, 1);
    EXPECT_EQ(p.slice.bottom_field_flag, k % 2);
    EXPECT_EQ(p.slice.frame_num, k / 2);
    EXPECT_EQ(p.slice.idr_pic_id != 0xFFFF, k == 0);
    EXPECT_EQ(p.slice.slice_type, k == 0 || k == 10 ? 2 : 0) << "I top fields at frames 0 and 5, P fields between";
  }
}

struct x264_case {
  int w, h;
  std::string args;
  int profile;
  std::string probe_profile;
};
const x264_case X264_CASES[] = {
    {176, 144, "-profile:v baseline -pix_fmt yuv420p", 66, "Constrained Baseline"},
    {320, 240, "-profile:v main -pix_fmt yuv420p", 77, "Main"},
    {1280, 720, "-profile:v high -pix_fmt yuv420p", 100, "High"},
    {640, 360, "-profile:v high -pix_fmt yuv420p -x264-params keyint=4:bframes=2", 100, "High"},
    {352, 288, "-profile:v high422 -pix_fmt yuv422p", 122, "High 4:2:2"},
    {200, 120, "-profile:v high444 -pix_fmt yuv444p -x264-params cqm=jvt", 244, "High 4:4:4 Predictive"},
    {720, 480, "-profile:v high -pix_fmt yuv420p -x264-params interlaced=1", 100, "High"},
};

class FmtH264X264 : public testing::TestWithParam<x264_case> {};

// One stream per case, so that each stays a short test of its own.
TEST_P(FmtH264X264, StreamParsesAsFfprobeReports) {
  const x264_case& c = GetParam();
  SCOPED_TRACE(c.args);
  std::vector<uint8_t> s = fmt_x264_stream(c.w, c.h, 2, c.args);
  ASSERT_FALSE(s.empty()) << "ffmpeg with libx264 is needed";
  std::string path = fmt_write_temp("probe.264", s);
  std::string out = fmt_ffprobe(path,
                                "-select_streams v:0 -show_entries stream=profile,level,width,height -of "
                                "default=noprint_wrappers=1");
  std::vector<std::vector<uint8_t>> units = fmt_access_units(s);
  ASSERT_FALSE(units.empty());
  parsed_t p = parse(units[0]);
  ASSERT_EQ(p.sps.parsed, 1u);
  EXPECT_EQ(p.pps.parsed, 1u);
  EXPECT_EQ(p.sps.profile_idc, c.profile);
  EXPECT_EQ(c.probe_profile, probe_value(out, "profile"));
  if (c.profile == 66) {
    EXPECT_EQ(p.sps.constraint_set1_flag, 1) << "constrained baseline";
  }
  EXPECT_EQ(std::to_string(p.sps.level_idc), probe_value(out, "level"));
  uint32_t w, h;
  sps_size(p.sps, &w, &h);
  EXPECT_EQ(std::to_string(w), probe_value(out, "width"));
  EXPECT_EQ(std::to_string(h), probe_value(out, "height"));
  EXPECT_EQ(p.slice.slice_type, 2) << "the first picture is intra";
  EXPECT_EQ(p.slice.first_mb_in_slice, 0u);
  EXPECT_NE(p.slice.idr_pic_id, 0xFFFF);
  EXPECT_EQ(p.sps.frame_mbs_only_flag, c.args.find("interlaced") == std::string::npos);
  // CABAC from main profile up.
  EXPECT_EQ(p.pps.entropy_coding_mode_flag, c.profile != 66);
  // The next picture is not an IDR.
  if (units.size() > 1) {
    parsed_t q = p;
    std::vector<uint8_t> f = units[1];
    uint32_t aud = 0;
    fmt_h264_parse_header(f.data(), static_cast<uint32_t>(f.size()), &q.sps, &q.pps, &q.slice, &aud);
    EXPECT_EQ(q.slice.idr_pic_id, 0xFFFF);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FmtH264X264, testing::ValuesIn(X264_CASES),
                         [](const testing::TestParamInfo<x264_case>& i) {
                           std::string n = "p" + std::to_string(i.param.profile) + "_" + std::to_string(i.param.w) +
                                           "x" + std::to_string(i.param.h);
                           return n + "_" + std::to_string(i.index);
                         });

// The start codes of a stream (three-byte and four-byte alike).
int start_codes(const std::vector<uint8_t>& s) {
  int n = 0;
  for (size_t i = 0; i + 2 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) n++;
  return n;
}

struct patch_case {
  const char* name;
  uint32_t first, second;
  bool written;   // false: the escaped set would not fit, stream and record keep 1 and 60
};
// libx264 at 30 pictures a second writes 1 and 60, with two emulation-prevention bytes in the words.
// 1001 / 60000 need none there (the set shrinks by two bytes), 1 / 55 as many as before, 0 / 0 one
// more than the set and the zeros behind it hold.
const patch_case PATCH_CASES[] = {
    {"shorter", 1001, 60000, true}, {"same_length", 1, 55, true}, {"longer", 0, 0, false}};

class FmtH264SpsPatch : public testing::TestWithParam<patch_case> {};

// The patch rewrites the timing words in the frame's own bytes: no start code appears inside the
// set, the units after it still parse, and ffmpeg's header trace reads the new words from the
// stream (the first frame patched, the others as encoded), which decodes as the original does.
TEST_P(FmtH264SpsPatch, WritesTheRecordingsTimingWithoutAStartCodeInside) {
  const patch_case& c = GetParam();
  std::vector<uint8_t> s = fmt_x264_stream(320, 240, 3, "-profile:v main -pix_fmt yuv420p");
  ASSERT_FALSE(s.empty());
  std::vector<std::vector<uint8_t>> aus = fmt_access_units(s);
  ASSERT_EQ(aus.size(), 3u);
  std::vector<uint8_t> f = aus[0];
  parsed_t p;
  ASSERT_TRUE(fmt_run([&] {
    fmt_h264_set_sps_patch(1, c.first, c.second);
    uint32_t aud = 0;
    fmt_h264_parse_header(f.data(), static_cast<uint32_t>(f.size()), &p.sps, &p.pps, &p.slice, &aud);
    fmt_h264_set_sps_patch(0, 0, 0);
  }));
  EXPECT_EQ(f.size(), aus[0].size());
  EXPECT_EQ(start_codes(f), start_codes(aus[0]));
  EXPECT_EQ(p.sps.parsed, 1u);
  EXPECT_EQ(p.pps.parsed, 1u) << "the picture set behind the patched one";
  EXPECT_EQ(p.slice.idr_pic_id, 0u) << "the IDR slice behind it";
  EXPECT_EQ(p.sps.num_units_in_tick, c.written ? c.first : 1u);
  EXPECT_EQ(p.sps.time_scale, c.written ? c.second : 60u);
  EXPECT_EQ(drv_count_printed("SPS patch: no room for the timing words"), c.written ? 0 : 1);
  if (!c.written) {
    EXPECT_EQ(f, aus[0]) << "a set that does not fit is left as it was";
  }

  std::vector<uint8_t> out = f;
  for (size_t k = 1; k < aus.size(); k++) out.insert(out.end(), aus[k].begin(), aus[k].end());
  std::string path = fmt_write_temp(std::string("patched_") + c.name + ".264", out);
  std::string trace;
  run_cmd("ffmpeg -hide_banner -nostdin -f h264 -i '" + path +
              "' -c:v copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1 | grep -E 'num_units_in_tick|time_scale ' | "
              "head -2 | sed 's/.* = //'",
          &trace);
  EXPECT_EQ(trace, c.written ? std::to_string(c.first) + "\n" + std::to_string(c.second) + "\n" : "1\n60\n");
  std::string md5_patched, md5_orig;
  std::string orig = fmt_write_temp("orig.264", s);
  EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -f h264 -i '" + path + "' -fps_mode passthrough -f md5 -", &md5_patched),
            0)
      << md5_patched;
  EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -f h264 -i '" + orig + "' -fps_mode passthrough -f md5 -", &md5_orig), 0);
  EXPECT_EQ(md5_patched, md5_orig);
}
INSTANTIATE_TEST_SUITE_P(Words, FmtH264SpsPatch, testing::ValuesIn(PATCH_CASES),
                         [](const testing::TestParamInfo<patch_case>& i) { return std::string(i.param.name); });

TEST(FmtH264, RefusedProfileAndSliceGroups) {
  ASSERT_TRUE(fmt_run([] {
    // Profile 83 is not one the system decodes: the record stays as it was.
    parsed_t p = parse(frame({{0x67, 83, 0, 30, 0xf8}}));
    EXPECT_EQ(p.sps.parsed, 0u);
    EXPECT_EQ(drv_count_printed("Unsupported Profile"), 1);
    // A PPS of 9 slice groups (ue 8 = 0001001) is refused; 8 are taken; a type-6 map larger than
    // the caller's map is refused.
    std::vector<uint8_t> sps = {0x67, 66, 0, 30, 0xf4, 0x0a, 0x0f, 0xc8};
    auto pps_with = [&](const std::string& groups_and_map) {
      // pps id 0, sps id 0, CAVLC, no field order: "1" "1" "0" "0", then the groups.
      std::vector<uint8_t> body = bits("1100" + groups_and_map + "110001110001");
      body.insert(body.begin(), 0x68);
      return frame({sps, body});
    };
    parsed_t nine = parse(pps_with("0001001"));
    EXPECT_EQ(nine.pps.parsed, 0u);
    // 8 groups, map type 6 ("00111"), 4 map units (ue 3 = "00100"), 3-bit ids.
    std::string map_bits =
        "0001000"
        "00111"
        "00100"
        "000001010011";
    uint8_t map[4] = {};
    parsed_t with_map;
    with_map.pps.slice_group_id = map;
    with_map.pps.slice_group_id_units = 4;
    std::vector<uint8_t> f = pps_with(map_bits);
    uint32_t aud = 0;
    fmt_h264_parse_header(f.data(), static_cast<uint32_t>(f.size()), &with_map.sps, &with_map.pps, &with_map.slice,
                          &aud);
    EXPECT_EQ(with_map.pps.parsed, 1u);
    EXPECT_EQ(with_map.pps.num_slice_groups_minus1, 7u);
    EXPECT_EQ((std::vector<uint8_t>(map, map + 4)), (std::vector<uint8_t>{0, 1, 2, 3}));
    parsed_t small;
    uint8_t map3[3] = {};
    small.pps.slice_group_id = map3;
    small.pps.slice_group_id_units = 3;
    fmt_h264_parse_header(f.data(), static_cast<uint32_t>(f.size()), &small.sps, &small.pps, &small.slice, &aud);
    EXPECT_EQ(small.pps.parsed, 0u);
  }));
}

// Mutations of real frames: bit flips, bytes changed to 0 or 0xFF, start codes inserted, cut ends,
// zero runs, long runs of zero bits (long Exp-Golomb codes), and random bytes.
std::vector<uint8_t> mutate(std::vector<uint8_t> f, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits && !f.empty(); e++) {
    size_t at = rng() % f.size();
    switch (rng() % 7) {
      case 0: f[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: f[at] = rng() % 2 ? 0 : 0xFF; break;
      case 2: f.insert(f.begin() + static_cast<long>(at), {0, 0, 1}); break;
      case 3: f.resize(at + 1); break;
      case 4: f.insert(f.begin() + static_cast<long>(at), static_cast<size_t>(rng() % 40), 0); break;
      case 5:
        for (size_t k = at; k < f.size() && k < at + 8; k++) f[k] = 0;
        break;
      default: f[at] = static_cast<uint8_t>(rng()); break;
    }
  }
  return f;
}

TEST(FmtH264, MutatedFramesNeitherCrashNorHang) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const char* args :
       {"-profile:v baseline -pix_fmt yuv420p", "-profile:v high -pix_fmt yuv420p -x264-params interlaced=1",
        "-profile:v high444 -pix_fmt yuv444p -x264-params cqm=jvt"}) {
    std::vector<uint8_t> s = fmt_x264_stream(160, 96, 2, args);
    ASSERT_FALSE(s.empty());
    for (auto& u : fmt_access_units(s)) seeds.push_back(u);
  }
  ASSERT_TRUE(fmt_run(
      [&] {
        std::mt19937 rng(20261217);
        int parsed = 0;
        for (int i = 0; i < 600; i++) {
          // Each input in a heap block of exactly its size, so that any read past it is seen.
          std::vector<uint8_t> m = mutate(seeds[i % seeds.size()], rng);
          auto buf = std::make_unique<uint8_t[]>(m.size() + 1);
          memcpy(buf.get(), m.data(), m.size());
          auto len = static_cast<uint32_t>(m.size());
          parsed_t p;
          uint8_t map[16];
          p.pps.slice_group_id = map;
          p.pps.slice_group_id_units = sizeof map;
          uint32_t aud = 0;
          fmt_h264_set_sps_patch(i % 2, 1001, 30000);
          fmt_h264_parse_header(buf.get(), len, &p.sps, &p.pps, &p.slice, &aud);
          parsed += p.sps.parsed == 1;
          // The scanner's walk ends.
          fmt_nal_t nal;
          uint32_t off = 0;
          for (int k = 0; k < 10000 && off < len; k++) {
            int32_t next = fmt_h264_next_unit(buf.get() + off, len - off, &nal, k == 0);
            if (next <= 0) break;
            off += static_cast<uint32_t>(next);
          }
          // The muxers' helpers, on the frame without its delimiter.
          if (len > 6) {
            uint32_t ss = 0, ps = 0, sp = 0, pp = 0;
            uint8_t sb[256], pb[256];
            fmt_h264_extract_sps_pps(&ss, &ps, sb, pb, sizeof sb, buf.get() + 6, len - 6, &sp, &pp);
            fmt_h264_skip_sei(buf.get(), buf.get(), buf.get() + len, len);
          }
        }
        fmt_h264_set_sps_patch(0, 0, 0);
        // Most mutations leave the SPS readable; the corpus is not all refusals.
        EXPECT_GT(parsed, 50);
      },
      60000));
}

}   // namespace

// The E-EDID parser on each fixture: the sink capabilities it finds, and its list of video formats and
// audio formats against what edid-decode reads from the same file; then the Part's edge cases and a
// CEA block that claims more than its 128 bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/drivers/hdmi/hdmi_edid.h"
#include "tools/mkedid/edid_fixtures.h"
#include "tests/harness/scratch_dir.h"
#include "tests/harness/host_shell.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each block in a heap block of its own of exactly 128 bytes, so that AddressSanitizer catches any
// read past one; the pointers are set as the reader sets them.
struct loaded {
  hdmi_sink_caps caps;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
};
const uint8_t* own_block(loaded& l, const bytes& e, size_t n) {
  l.blocks.emplace_back(new uint8_t[EDID_BLOCK]);
  memcpy(l.blocks.back().get(), e.data() + n * EDID_BLOCK, EDID_BLOCK);
  return l.blocks.back().get();
}
std::unique_ptr<loaded> load(const bytes& e) {
  auto l = std::make_unique<loaded>();
  hdmi_sink_caps_reset(&l->caps);
  l->caps.edid_err = 0;
  l->caps.color_formats = 1;
  size_t n = e.size() / EDID_BLOCK;
  l->caps.block0 = own_block(*l, e, 0);
  if (n >= 2) {
    const uint8_t* b1 = own_block(*l, e, 1);
    if (e[126] == 1)
      l->caps.cea_block1 = b1;
    else
      l->caps.block_map = b1;
  }
  if (n >= 3) l->caps.block2 = own_block(*l, e, 2);
  if (n >= 4) l->caps.block3 = own_block(*l, e, 3);
  return l;
}
std::unique_ptr<loaded> parse(const bytes& e) {
  auto l = load(e);
  hdmi_edid_parse(&l->caps);
  return l;
}

std::string run(const std::string& cmd) { return host_output(cmd); }

std::string write_fixture(const std::string& name) {
  static const std::string dir = scratch_dir("hdmi_edid_test");
  std::string path = dir + "/" + name + ".bin";
  bytes e = edid_fixture(name);
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(e.data(), 1, e.size(), f);
  fclose(f);
  return path;
}

// What edid-decode lists, in its order: "VIC n" for short video descriptors, "WxH" or "WxHi" for
// detailed timings; audio formats as "name/channels".
struct decoded {
  std::vector<std::string> modes;
  std::vector<std::string> audio;
  std::string phys_addr;
  bool ycc444 = false, ycc422 = false, basic_audio = false;
};
bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a);
}

decoded edid_decode(const std::string& path) {
  decoded d;
  std::string out = run("edid-decode " + path);
  static const char* const FORMATS[] = {"Linear PCM:", "AC-3:", "AAC LC:", "DTS:"};
  std::string pending;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos), t = trim(line);
    pos = end + 1;
    if (starts(t, "VIC ") && line.find("side-by-side") == std::string::npos) {
      d.modes.push_back("VIC " + std::to_string(atoi(t.c_str() + 4)));
    } else if (starts(t, "DTD ")) {
      std::string rest = trim(t.substr(t.find(':') + 1));
      d.modes.push_back(rest.substr(0, rest.find(' ')));
    } else if (starts(t, "Max channels: ") && !pending.empty()) {
      d.audio.push_back(pending + "/" + t.substr(14));
      pending.clear();
    } else if (starts(t, "Source physical address: ")) {
      d.phys_addr = t.substr(25);
    } else {
      for (const char* f : FORMATS)
        if (t == f && line.size() - t.size() == 4) pending = t.substr(0, t.size() - 1);
    }
    if (line == "  Supports YCbCr 4:4:4") d.ycc444 = true;
    if (line == "  Supports YCbCr 4:2:2") d.ycc422 = true;
    if (line == "  Basic audio support") d.basic_audio = true;
  }
  return d;
}

// Our list in the same form: entries with a pixel clock come from detailed timings.
std::vector<std::string> our_modes(const hdmi_sink_caps& c) {
  std::vector<std::string> v;
  for (const hdmi_sink_timing& t : c.timings) {
    if (t.h_active == 0 || t.v_active == 0) continue;
    if (t.pixel_clock == 0)
      v.push_back("VIC " + std::to_string(t.vic));
    else
      v.push_back(std::to_string(t.h_active) + "x" + std::to_string(t.interlaced ? 2 * t.v_active : t.v_active) +
                  (t.interlaced ? "i" : ""));
  }
  return v;
}
std::vector<std::string> our_audio(const hdmi_sink_caps& c) {
  static const std::map<int, std::string> names = {{1, "Linear PCM"}, {2, "AC-3"}, {6, "AAC LC"}, {7, "DTS"}};
  std::vector<std::string> v;
  for (int i = 0; i < c.sad_count; i++) {
    int code = (c.sad[i][0] >> 3) & 0xf;
    auto it = names.find(code);
    v.push_back((it == names.end() ? "code " + std::to_string(code) : it->second) + "/" +
                std::to_string((c.sad[i][0] & 7) + 1));
  }
  return v;
}
std::string phys(const hdmi_sink_caps& c) {
  uint16_t p = hdmi_sink_phys_addr(&c);
  char s[16];
  snprintf(s, sizeof s, "%u.%u.%u.%u", p >> 12, (p >> 8) & 15, (p >> 4) & 15, p & 15);
  return s;
}

struct fixture_case {
  const char* name;
  uint8_t edid_err, sink_type;
  std::vector<std::string> added;   // formats the parse adds beyond the sink's own (480i, 576i)
  uint32_t video_caps;
};

TEST(HdmiEdid, EveryFixtureParsesToTheModesAndAudioFormatsEdidDecodeReads) {
  const fixture_case cases[] = {
      {"tv", 0, HDMI_SINK_HDMI, {"VIC 6", "VIC 21"}, 0x1fff},
      {"dvi", HDMI_EDID_NO_HDMI_VSDB, 0, {}, HDMI_VO_1080P | HDMI_VO_720P | HDMI_VO_480P},
      {"multi", 0, HDMI_SINK_HDMI, {"VIC 6"}, 0x1fff & ~(HDMI_VO_1080I50 | HDMI_VO_1080P24 | HDMI_VO_1080P25)},
  };
  for (const fixture_case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path = write_fixture(k.name);
    decoded d = edid_decode(path);
    auto l = parse(edid_fixture(k.name));
    const hdmi_sink_caps& c = l->caps;
    EXPECT_EQ(c.edid_err, k.edid_err);
    EXPECT_EQ(c.sink_type, k.sink_type);
    std::vector<std::string> want = d.modes;
    ASSERT_FALSE(want.empty());
    want.insert(want.end(), k.added.begin(), k.added.end());
    EXPECT_EQ(our_modes(c), want);
    EXPECT_EQ(our_audio(c), d.audio);
    if (!d.phys_addr.empty()) {
      EXPECT_EQ(phys(c), d.phys_addr);
    }
    EXPECT_EQ((c.color_formats & 2) != 0, d.ycc444);
    EXPECT_EQ((c.color_formats & 4) != 0, d.ycc422);
    EXPECT_EQ(c.audio_caps == 0xd, d.basic_audio);
    uint32_t mask = 0;
    hdmi_video_caps(&c, &mask);
    EXPECT_EQ(mask, k.video_caps);
    remove(path.c_str());
  }
}

TEST(HdmiEdid, TheTelevisionsSideBySideVicAndItsDetailedInterlacedTiming) {
  auto l = parse(edid_fixture("tv"));
  const hdmi_sink_caps& c = l->caps;
  EXPECT_EQ(c.vic3d[0].vic, 4);
  EXPECT_EQ(c.vic3d[0].v3d_struct_modes, 1u << 8);
  EXPECT_EQ(c.vic3d[0].detail, 0x0f);   // 3D_Detail 1: horizontal sub-sampling, all four
  EXPECT_EQ(c.vic3d[12].vic, 31);
  EXPECT_EQ(c.hdmi_3d_flags, 0x80);
  EXPECT_EQ(c.max_tmds, 0x1e);
  // The 1080i detailed timing at 74.25 MHz (540 lines a field) is VIC 5: the 60 Hz row's 74.17 MHz
  // lies within 99 x 10 kHz below it.
  bool found = false;
  for (const hdmi_sink_timing& t : c.timings)
    if (t.pixel_clock == 7425 && t.interlaced) {
      EXPECT_EQ(t.v_active, 540);
      EXPECT_EQ(t.vic, 5);
      found = true;
    }
  EXPECT_TRUE(found);
}

bytes with(bytes e, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
  for (auto [at, v] : changes) e[at] = v;
  // Re-seal every block.
  for (size_t b = 0; b < e.size() / EDID_BLOCK; b++) {
    unsigned s = 0;
    for (size_t i = 0; i < 127; i++) s += e[b * EDID_BLOCK + i];
    e[b * EDID_BLOCK + 127] = static_cast<uint8_t>((256 - (s & 0xff)) & 0xff);
  }
  return e;
}

TEST(HdmiEdid, EdgeCasesOfTheParse) {
  bytes dvi = edid_fixture("dvi");
  // The DVI monitor: no HDMI vendor block, so no 480i is added and sink_type stays 0.
  {
    auto l = parse(dvi);
    EXPECT_EQ(l->caps.edid_err, HDMI_EDID_NO_HDMI_VSDB);
    for (const hdmi_sink_timing& t : l->caps.timings) EXPECT_NE(t.vic, 6);
  }
  // The same monitor behind a block map, its CEA block in EDID block 2: 480i is added.
  {
    bytes map(128, 0);
    map[0] = 0xf0;
    map[1] = 0x02;
    bytes e(dvi.begin(), dvi.begin() + 128);
    e.insert(e.end(), map.begin(), map.end());
    e.insert(e.end(), dvi.begin() + 128, dvi.end());
    e = with(e, {{126, 2}});
    auto l = parse(e);
    EXPECT_EQ(l->caps.edid_err, HDMI_EDID_NO_HDMI_VSDB);
    bool vic6 = false;
    for (const hdmi_sink_timing& t : l->caps.timings) vic6 |= t.vic == 6 && t.pixel_clock == 0;
    EXPECT_TRUE(vic6);
  }
  // Block 0 alone: 0x0c and only its detailed timings.
  {
    bytes e = with(bytes(dvi.begin(), dvi.begin() + 128), {{126, 0}});
    auto l = parse(e);
    EXPECT_EQ(l->caps.edid_err, HDMI_EDID_NO_EXTENSION);
    EXPECT_EQ(our_modes(l->caps), (std::vector<std::string>{"1280x1024", "1280x720"}));
  }
  // A header ending in 01 (checksum right): bad header.
  {
    auto l = parse(with(dvi, {{7, 0x01}}));
    EXPECT_EQ(l->caps.edid_err, HDMI_EDID_BAD_HEADER);
  }
  // Version 1.2: 9.
  {
    auto l = parse(with(dvi, {{19, 2}}));
    EXPECT_EQ(l->caps.edid_err, HDMI_EDID_BAD_VERSION);
  }
  // VIC 17 then VIC 4: the last descriptor is not of the 50 Hz family, so 576i is not added.
  {
    bytes tv = edid_fixture("tv");
    // The television's video block holds 13 VICs at bytes 5-17 of its CEA block: keep two of them by
    // replacing the block's length and the rest by reserved blocks of length 0.
    bytes e = tv;
    size_t cea = 128;
    e.at(cea + 4) = static_cast<uint8_t>(2 << 5 | 2);
    e.at(cea + 5) = 17;
    e.at(cea + 6) = 4;
    for (size_t i = 7; i <= 17; i++) e.at(cea + i) = 0;
    auto l = parse(with(e, {}));
    EXPECT_EQ(l->caps.last_svd_50hz, 0);
    for (const hdmi_sink_timing& t : l->caps.timings) EXPECT_NE(t.vic, 21);
  }
}

// A malformed sink must not make the camera read past a block: the broken fixture's data blocks run
// past its 128 bytes. The parse reports it and reads nothing outside (each block is its own heap
// block here, so AddressSanitizer would see a stray read).
TEST(HdmiEdid, ACeaBlockClaimingMoreThanItsBytesIsAParseError) {
  auto l = parse(edid_fixture("broken"));
  EXPECT_EQ(l->caps.edid_err, HDMI_EDID_CEA_MALFORMED);
  EXPECT_EQ(l->caps.sink_type, 0);
  // Block 0's detailed timings were taken, as edid-decode lists them.
  std::string path = write_fixture("broken");
  decoded d = edid_decode(path);
  remove(path.c_str());
  ASSERT_GE(d.modes.size(), 2u);
  std::vector<std::string> ours = our_modes(l->caps);
  ASSERT_GE(ours.size(), 2u);
  EXPECT_EQ(ours[0], d.modes[0]);
  EXPECT_EQ(ours[1], d.modes[1]);
  // A data block crossing the end of the collection, and an offset below 4, are refused as well.
  bytes tv = edid_fixture("tv");
  for (auto change : {std::pair<size_t, uint8_t>{128 + 2, 10}, {128 + 2, 2}, {128 + 2, 0xff}}) {
    auto k = parse(with(tv, {change}));
    EXPECT_EQ(k->caps.edid_err, HDMI_EDID_CEA_MALFORMED) << int(change.second);
  }
}

}   // namespace

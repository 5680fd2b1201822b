/*
 * Assembles E-EDID images as byte vectors: each fixture function makes the base block with block0,
 * appends 128-byte extensions and returns the whole, and edid_fixture picks one by name. Most CEA
 * extensions come from cea_block, fed with payloads that data_block has given a header; broken
 * lays its own out by hand because its lengths must not fit. The extension count passed to block0
 * has to match the blocks appended. Sealing comes last in each block, as the checksum covers the
 * other 127 bytes.
 */
#include "edid_fixtures.h"

#include <cstring>

namespace {

using bytes = std::vector<uint8_t>;

// Makes the 128 bytes sum to 0 modulo 256: a sum of 0x1234 stores 0xcc. The outer mask turns 256
// into 0 when the sum is already a multiple. A byte changed afterwards needs a new seal.
void seal(uint8_t* block) {
  unsigned s = 0;
  for (int i = 0; i < 127; i++) s += block[i];
  block[127] = static_cast<uint8_t>((256 - (s & 0xff)) & 0xff);
}

// A detailed timing descriptor.
struct dtd {
  uint32_t clock_10khz;
  int h_active, h_blank, h_front, h_sync;
  int v_active, v_blank, v_front, v_sync;   // per field for interlaced formats
  int h_mm, v_mm;
  bool interlaced, hpos, vpos;
};
void put_dtd(uint8_t* d, const dtd& t) {
  d[0] = static_cast<uint8_t>(t.clock_10khz);
  d[1] = static_cast<uint8_t>(t.clock_10khz >> 8);
  d[2] = static_cast<uint8_t>(t.h_active);
  d[3] = static_cast<uint8_t>(t.h_blank);
  // The low bytes stand alone and the high bits share a byte: 1920 (0x780) with blanking 280
  // (0x118) gives 0x80, 0x18 and 0x71. Blanking must stay below 4096, or it spills into the active
  // size's bits.
  d[4] = static_cast<uint8_t>((t.h_active >> 8) << 4 | (t.h_blank >> 8));
  d[5] = static_cast<uint8_t>(t.v_active);
  d[6] = static_cast<uint8_t>(t.v_blank);
  d[7] = static_cast<uint8_t>((t.v_active >> 8) << 4 | (t.v_blank >> 8));
  d[8] = static_cast<uint8_t>(t.h_front);
  d[9] = static_cast<uint8_t>(t.h_sync);
  d[10] = static_cast<uint8_t>((t.v_front & 0xf) << 4 | (t.v_sync & 0xf));
  // Two high bits of each porch and sync. An h_sync of 1024 or more, or a v_front or v_sync of 64
  // or more, would run into its neighbour's bits.
  d[11] = static_cast<uint8_t>((t.h_front >> 8) << 6 | (t.h_sync >> 8) << 4 | (t.v_front >> 4) << 2 | (t.v_sync >> 4));
  d[12] = static_cast<uint8_t>(t.h_mm);
  d[13] = static_cast<uint8_t>(t.v_mm);
  d[14] = static_cast<uint8_t>((t.h_mm >> 8) << 4 | (t.v_mm >> 8));
  d[15] = d[16] = 0;
  // 0x18 means digital separate sync; a progressive format with both polarities positive gives
  // 0x1e.
  d[17] = static_cast<uint8_t>((t.interlaced ? 0x80 : 0) | 0x18 | (t.vpos ? 4 : 0) | (t.hpos ? 2 : 0));
}
void put_text(uint8_t* d, uint8_t tag, const char* text) {
  memset(d, 0, 18);
  d[3] = tag;
  size_t n = strlen(text);
  // Text shorter than 13 characters ends with a line feed and is padded with spaces: "Quvo TV"
  // takes 7, then 0x0a, then 5 spaces. Longer text is cut.
  for (size_t i = 0; i < 13; i++) d[5 + i] = i < n ? static_cast<uint8_t>(text[i]) : i == n ? 0x0a : 0x20;
}
void put_range(uint8_t* d, int vmin, int vmax, int hmin, int hmax, int max_mhz) {
  memset(d, 0, 18);
  d[3] = 0xfd;
  d[5] = static_cast<uint8_t>(vmin);
  d[6] = static_cast<uint8_t>(vmax);
  d[7] = static_cast<uint8_t>(hmin);
  d[8] = static_cast<uint8_t>(hmax);
  // Stored in steps of 10 MHz and rounded down, so 148 would announce only 140.
  d[9] = static_cast<uint8_t>(max_mhz / 10);
  d[10] = 0x00;   // default GTF
  d[11] = 0x0a;
  for (int i = 12; i < 18; i++) d[i] = 0x20;
}

// 14850 is 148.5 MHz; divided by (1920 + 280) x (1080 + 45) pixels it gives 60 Hz.
constexpr dtd DTD_1080P60 = {14850, 1920, 280, 88, 44, 1080, 45, 4, 5, 698, 392, false, true, true};
constexpr dtd DTD_720P60 = {7425, 1280, 370, 110, 40, 720, 30, 5, 5, 698, 392, false, true, true};
constexpr dtd DTD_1080I60 = {7425, 1920, 280, 88, 44, 540, 22, 2, 5, 698, 392, true, true, true};
constexpr dtd DTD_576P = {2700, 720, 144, 12, 64, 576, 49, 5, 5, 698, 392, false, false, false};
constexpr dtd DTD_1280X1024 = {10800, 1280, 408, 48, 112, 1024, 42, 1, 3, 376, 301, false, true, true};

// Block 0: version 1.3, a digital input, two detailed timings, range limits and a name.
bytes block0(const char* mfg, uint16_t product, const dtd& first, const dtd& second, const char* name, int extensions,
             int hmax_khz, int max_mhz) {
  bytes b(128, 0);
  static const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  memcpy(b.data(), header, 8);
  // Five bits a letter with A as 1, so only capitals fit: "QTV" is 17, 20, 22, or 0x4696. It is
  // stored high byte first, unlike the product code.
  uint16_t id = static_cast<uint16_t>((mfg[0] - '@') << 10 | (mfg[1] - '@') << 5 | (mfg[2] - '@'));
  b[8] = static_cast<uint8_t>(id >> 8);
  b[9] = static_cast<uint8_t>(id);
  b[10] = static_cast<uint8_t>(product);
  b[11] = static_cast<uint8_t>(product >> 8);
  b[12] = 1;    // serial number
  b[16] = 12;   // week
  b[17] = 34;   // 2024
  b[18] = 1;
  b[19] = 3;
  b[20] = 0x80;   // digital
  b[21] = 70;     // cm
  b[22] = 39;
  b[23] = 0x78;   // gamma 2.2
  b[24] = 0x0a;   // RGB colour, preferred timing is the first descriptor
  // Chromaticity (BT.709 primaries, D65 white).
  static const uint8_t chroma[10] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
  memcpy(b.data() + 25, chroma, 10);
  b[35] = 0x21;   // 640x480@60, 800x600@60
  b[36] = 0x08;   // 1024x768@60
  // 01 01 marks an unused standard timing. The first slot is overwritten below, so this loop has
  // to run before it.
  for (int i = 0; i < 8; i++) {
    b[38 + 2 * i] = 0x01;
    b[39 + 2 * i] = 0x01;
  }
  // Width / 8 - 31: 1280 gives 129.
  b[38] = 0x81;   // 1280x1024@60 (5:4)
  b[39] = 0x80;
  put_dtd(b.data() + 54, first);
  put_dtd(b.data() + 72, second);
  put_range(b.data() + 90, 24, 76, 15, hmax_khz, max_mhz);
  put_text(b.data() + 108, 0xfc, name);
  b[126] = static_cast<uint8_t>(extensions);
  seal(b.data());
  return b;
}

// A CEA-861 extension from its data blocks and detailed timings.
bytes cea_block(uint8_t flags, const std::vector<bytes>& blocks, const std::vector<dtd>& dtds) {
  bytes b(128, 0);
  b[0] = 0x02;
  b[1] = 0x03;
  // Data blocks start after the four header bytes. Together with the 18-byte timings they must end
  // by byte 126, leaving the last for the checksum.
  int pos = 4;
  for (const bytes& db : blocks) {
    memcpy(b.data() + pos, db.data(), db.size());
    pos += static_cast<int>(db.size());
  }
  // Taken before the timings advance pos: the offset marks both the end of the data blocks and the
  // first timing.
  b[2] = static_cast<uint8_t>(pos);
  b[3] = flags;
  for (const dtd& t : dtds) {
    put_dtd(b.data() + pos, t);
    pos += 18;
  }
  seal(b.data());
  return b;
}

// The header has the tag in its top three bits and the length in the low five, so a payload may
// hold at most 31 bytes; a longer one would corrupt the tag. Thirteen VICs under tag 2 give 0x4d.
bytes data_block(int tag, const bytes& payload) {
  bytes b;
  b.push_back(static_cast<uint8_t>(tag << 5 | payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Short audio descriptors.
enum : uint8_t { R32 = 1, R44 = 2, R48 = 4, R88 = 8, R96 = 16, R176 = 32, R192 = 64 };
// Stereo gives 0x09; 0x07 offers 16, 20 and 24 bits.
bytes sad_lpcm(int channels, uint8_t rates) { return {static_cast<uint8_t>(1 << 3 | (channels - 1)), rates, 0x07}; }
// For codes 2 to 8 the third byte is the highest bit rate in units of 8 kbit/s: 80 is 640 kbit/s.
bytes sad_coded(int code, int channels, uint8_t rates, int byte3) {
  return {static_cast<uint8_t>(code << 3 | (channels - 1)), rates, static_cast<uint8_t>(byte3)};
}
bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The HDMI vendor block: OUI, physical address, no deep colour, max TMDS, then (3d) HDMI video
// present with 3D_present and one 2D_VIC_order entry: SVD 0 in side-by-side (half), horizontal
// sub-sampling.
bytes hdmi_vsdb(uint8_t pa_ab, uint8_t pa_cd, bool three_d) {
  // The OUI 00-0C-03 is stored low byte first; 0x1e is 30 x 5 = 150 MHz.
  bytes p = {0x03, 0x0c, 0x00, pa_ab, pa_cd, 0x00, 0x1e};
  if (three_d) {
    p.push_back(0x20);   // HDMI_Video_present
    p.push_back(0x80);   // 3D_present
    p.push_back(0x02);   // HDMI_VIC_LEN 0, HDMI_3D_LEN 2
    p.push_back(0x08);   // 2D_VIC_order 0, 3D_Structure 8
    p.push_back(0x10);   // 3D_Detail 1
  }
  return data_block(3, p);
}
bytes speakers(uint8_t mask) { return data_block(4, {mask, 0x00, 0x00}); }

bytes tv() {
  bytes b = block0("QTV", 0x1001, DTD_1080P60, DTD_720P60, "Quvo TV", 1, 68, 150);
  // 0x84 is VIC 4 with the native bit. It must stay first, since the 3D entry in hdmi_vsdb refers
  // to SVD 0.
  bytes svd = data_block(2, {0x84, 16, 19, 5, 20, 2, 3, 17, 18, 32, 33, 34, 31});
  bytes audio = data_block(
      1, join({sad_lpcm(2, R32 | R44 | R48), sad_coded(2, 6, R32 | R44 | R48, 80), sad_coded(6, 6, R44 | R48, 40)}));
  bytes ext = cea_block(0xf0 | 1, {svd, audio, speakers(0x0f), hdmi_vsdb(0x10, 0x00, true)}, {DTD_1080I60});
  b.insert(b.end(), ext.begin(), ext.end());
  return b;
}

bytes dvi() {
  bytes b = block0("QMN", 0x2002, DTD_1280X1024, DTD_720P60, "Quvo Monitor", 1, 81, 140);
  bytes ext = cea_block(0x00, {data_block(2, {4, 2, 16})}, {DTD_1080P60});
  b.insert(b.end(), ext.begin(), ext.end());
  return b;
}

bytes broken() {
  bytes b = block0("QBR", 0x3003, DTD_1080P60, DTD_720P60, "Quvo Broken", 1, 68, 150);
  bytes ext(128, 0);
  ext[0] = 0x02;
  ext[1] = 0x03;
  ext[3] = 0x40;
  // Two VICs, three reserved blocks of 31 bytes, then a vendor block whose length runs 7 bytes past
  // the block, and an offset of the detailed timings (240) past the block itself.
  bytes svd = data_block(2, {4, 2});
  memcpy(ext.data() + 4, svd.data(), svd.size());
  int pos = 4 + static_cast<int>(svd.size());
  // A header of 31 is tag 0 with 31 bytes, so each block takes 32. From byte 7 the three end at
  // 103, and the vendor block there claims bytes 104 to 134.
  for (int i = 0; i < 3; i++, pos += 32) ext[static_cast<size_t>(pos)] = 31;
  ext[static_cast<size_t>(pos)] = static_cast<uint8_t>(3 << 5 | 31);
  const uint8_t vsdb[5] = {0x03, 0x0c, 0x00, 0x10, 0x00};
  memcpy(ext.data() + pos + 1, vsdb, 5);
  ext[2] = 240;
  // The checksum has to hold, or a reader that verifies it would reject the block before meeting
  // the bad lengths.
  seal(ext.data());
  b.insert(b.end(), ext.begin(), ext.end());
  return b;
}

bytes multi() {
  bytes b = block0("QMX", 0x4004, DTD_1080P60, DTD_576P, "Quvo Multi", 3, 68, 150);
  // A block map lists the tag of each extension after it, here two CEA blocks (0x02), and so has
  // to be appended first.
  bytes map(128, 0);
  map[0] = 0xf0;
  map[1] = 0x02;
  map[2] = 0x02;
  seal(map.data());
  bytes first = cea_block(
      0xc0 | 1,
      {data_block(2, {0x84, 19, 2, 17}), data_block(1, sad_lpcm(2, R32 | R44 | R48)), hdmi_vsdb(0x21, 0x00, false)},
      {});
  bytes second = cea_block(
      0x40,
      {data_block(2, {16, 31, 34, 22}), data_block(1, join({sad_coded(2, 6, R48, 80), sad_lpcm(8, R48 | R96 | R192)}))},
      {DTD_1080I60});
  for (const bytes* p : {&map, &first, &second}) b.insert(b.end(), p->begin(), p->end());
  return b;
}

}   // namespace

// A new fixture needs its name here, for mkedid's usage text, and a branch in edid_fixture.
const std::vector<std::string>& edid_fixture_names() {
  static const std::vector<std::string> names = {"tv", "dvi", "broken", "multi"};
  return names;
}

std::vector<uint8_t> edid_fixture(const std::string& name) {
  if (name == "tv") return tv();
  if (name == "dvi") return dvi();
  if (name == "broken") return broken();
  if (name == "multi") return multi();
  return {};
}

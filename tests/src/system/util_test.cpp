// The small utilities: CRC-32 judged by zlib, number parsing, drive letters, bit counting, burst
// copies, and the decoding of the processor's identification.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "build_info.h"
#include "sysutil.h"

namespace {

// Checks the small utilities by comparing their results with zlib, with fixed tables or with a
// round trip back to the input. The CRC test runs once for each crc_case, while the number tests
// walk tables of texts. Output variables are often preset to a marker, so a test can tell a value
// that was written from one left alone. No kernel or board is started.
struct crc_case {
  const char* name;
  size_t offset;   // start inside the buffer: unaligned starts included
  size_t len;
};

class Crc32VersusZlib : public ::testing::TestWithParam<crc_case> {};

TEST_P(Crc32VersusZlib, EqualsZlibAndChainsInPieces) {
  // The extra byte keeps the buffer from being empty when offset and length are both 0, so data()
  // still gives a usable pointer.
  std::vector<uint8_t> buf(GetParam().offset + GetParam().len + 1);
  uint32_t x = 12345;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  for (uint8_t& b : buf) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  const uint8_t* p = buf.data() + GetParam().offset;
  size_t n = GetParam().len;
  uint32_t want = static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
  // Both functions are called crc32, and the arguments pick the one meant: zlib's takes a starting
  // value first, the program's own takes only data and length.
  EXPECT_EQ(::crc32(p, n), want);
  EXPECT_EQ(crc32_final(crc32_update(p, n, crc32_init())), want);
  // Chained over three uneven pieces.
  size_t a = n / 3, b = n / 2;
  // With 1021 bytes the pieces are 340, 170 and 511 long. The raw state is passed from piece to
  // piece, and crc32_final is applied once at the end.
  uint32_t c = crc32_update(p, a, crc32_init());
  c = crc32_update(p + a, b - a, c);
  c = crc32_update(p + b, n - b, c);
  EXPECT_EQ(crc32_final(c), want);
  EXPECT_EQ(crc32_update(p, 0, 0x1234u), 0x1234u);
}
// The case name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Buffers, Crc32VersusZlib,
                         ::testing::Values(crc_case{"empty", 0, 0}, crc_case{"one_byte", 0, 1},
                                           crc_case{"unaligned", 3, 1021}, crc_case{"one_megabyte", 1, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc32, KnownValues) {
  EXPECT_EQ(::crc32("abc", 3), 0x352441c2u);
  EXPECT_EQ(::crc32("", 0), 0u);
}

struct number_case {
  const char* text;
  uint32_t value;
};
TEST(StrToU32, DecimalHexOctalLikeTheCLibrary) {
  const number_case cases[] = {{"0", 0},       {"42", 42},  {"0x1f", 0x1f},
                               {"0X1F", 0x1f}, {"017", 15}, {"4294967295", 0xffffffffu},
                               {"12abc", 12},  {"", 0},     {"  7", 7}};
  for (const number_case& c : cases) {
    uint32_t v = 0xdeadbeef;
    // This parser reports success even when text follows the number: "12abc" gives 12. The
    // whole-word variants tested below refuse such input.
    EXPECT_EQ(str_to_u32(c.text, &v), 0) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// A console word is a number only when the whole of it is one; base 10 takes no octal or hex prefix.
struct whole_case {
  const char* text;
  int base;
  // When false, the parser must return -1 and leave the output untouched, and value is not looked
  // at.
  bool taken;
  long value;
};
// Shared by the unsigned and the signed test, so both parsers are held to the same rules for
// prefixes, blanks and trailing characters.
const whole_case WHOLE_CASES[] = {
    {"0", 0, true, 0},           {"42", 0, true, 42},
    {"0x1f", 0, true, 0x1f},     {"0X1F", 0, true, 0x1f},
    {"017", 0, true, 15},        {"4294967295", 0, true, 0xffffffffl},
    {"017", 10, true, 17},       {"0x1f", 10, false, 0},
    {"12abc", 0, false, 0},      {"1O", 0, false, 0},
    {"abc", 0, false, 0},        {"", 0, false, 0},
    {"  7", 0, false, 0},        {"7 ", 0, false, 0},
    {"0x", 0, false, 0},         {"08", 0, false, 0},
    {"-1", 0, false, 0},         {"+1", 0, false, 0},
    {"4294967296", 0, false, 0}, {"99999999999999999999", 0, false, 0},
};

TEST(StrToU32Whole, TakesOnlyAWholeUnsignedWordThatFits) {
  for (const whole_case& c : WHOLE_CASES) {
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(str_to_u32_whole(c.text, &v, c.base), c.taken ? 0 : -1) << c.text << " base " << c.base;
    EXPECT_EQ(v, c.taken ? uint32_t(c.value) : 0xdeadbeefu) << c.text << " base " << c.base;
  }
  uint32_t v = 1;
  EXPECT_EQ(str_to_u32_whole(nullptr, &v), -1);
}

TEST(StrToLongWhole, TakesASignedWholeWordThatFitsALong) {
  const whole_case cases[] = {
      {"-1", 0, true, -1},     {"+7", 0, true, 7},
      {"-0x10", 0, true, -16}, {"0x7fffffffffffffff", 0, true, 0x7fffffffffffffffl},
      {"-010", 10, true, -10}, {"4294967296", 0, true, 4294967296l},
      {"-", 0, false, 0},      {"--1", 0, false, 0},
      {"- 1", 0, false, 0},    {" -1", 0, false, 0},
      {"-1x", 0, false, 0},    {"0x8000000000000000", 0, false, 0},
      {"", 0, false, 0},
  };
  for (const whole_case& c : cases) {
    long v = 12345;
    EXPECT_EQ(str_to_long_whole(c.text, &v, c.base), c.taken ? 0 : -1) << c.text;
    EXPECT_EQ(v, c.taken ? c.value : 12345) << c.text;
  }
  for (const whole_case& c : WHOLE_CASES) {
    long v = 12345;
    // Signed words and 4294967296 are refused as 32-bit unsigned values but fit a long, so they
    // are skipped here. The twenty-digit number stays, as it is too large for a long too.
    if (c.text[0] == '-' || c.text[0] == '+' || !strcmp(c.text, "4294967296")) continue;
    EXPECT_EQ(str_to_long_whole(c.text, &v, c.base), c.taken ? 0 : -1) << c.text;
  }
}

TEST(DriveLetters, BothCasesAndBack) {
  EXPECT_EQ(get_drive_id('D'), 3);
  EXPECT_EQ(get_drive_id('d'), 3);
  EXPECT_EQ(get_drive_id('a'), 0);
  EXPECT_EQ(get_drive_char(2), 'c');
  EXPECT_EQ(get_drive_char(get_drive_id('Z')), 'z');
}

TEST(CountZeroBits, CountsTheFirstBitsModulo256) {
  uint32_t w = 0x0000ffffu;
  // Bits are counted from the lowest: all 32 hold 16 zeros, while the first 8 are all ones and
  // give 0.
  EXPECT_EQ(count_zero_bits(&w, 32), 16);
  EXPECT_EQ(count_zero_bits(&w, 8), 0);
  std::vector<uint32_t> zeros(9, 0);
  // The count wraps like a byte, so 288 zero bits read as 32.
  EXPECT_EQ(count_zero_bits(zeros.data(), 288), 288 % 256);
}

TEST(BurstCopy, WholeBlocksOnlyAndLittleEndianSides) {
  alignas(4) uint8_t src[128], dst[128];
  for (int i = 0; i < 128; i++) src[i] = static_cast<uint8_t>(i + 1);
  memset(dst, 0, sizeof dst);
  // Only whole blocks of 32 bytes are copied: 100 bytes make three blocks, and the last four stay
  // as they were.
  memcpy_burst32(dst, src, 100);
  EXPECT_EQ(memcmp(dst, src, 96), 0);
  EXPECT_EQ(dst[96], 0);

  alignas(4) uint16_t half[32];
  alignas(4) uint32_t words[16];
  for (int i = 0; i < 32; i++) half[i] = static_cast<uint16_t>(0x100 * i + i);
  memcpy_burst32_from_half(words, half, 64);
  // The lower half-word goes into the low bits: 0x0202 and 0x0303 become 0x03030202.
  EXPECT_EQ(words[1], (static_cast<uint32_t>(half[3]) << 16) | half[2]);
  uint16_t back[32] = {};
  memcpy_burst32_to_half(words, back, 64);
  EXPECT_EQ(memcmp(back, half, 64), 0);

  uint8_t bytes[64];
  for (int i = 0; i < 64; i++) bytes[i] = static_cast<uint8_t>(0xa0 + i);
  memcpy_burst32_from_byte(words, bytes, 64);
  EXPECT_EQ(words[0], 0xa3a2a1a0u);
  uint8_t bytes_back[64] = {};
  memcpy_burst32_to_byte(words, bytes_back, 64);
  EXPECT_EQ(memcmp(bytes_back, bytes, 64), 0);
}

TEST(CpuId, DecodesIdentificationAndCacheType) {
  cpu_id_t id;
  // The part number is in bits 4 to 15 of the first word. In the second, the data cache's size
  // field at bit 18 holds 5 for 16 KB and the instruction cache's at bit 6 holds 6 for 32 KB.
  cpu_id_decode(0x41069265u, 0x1d152192u, &id);
  EXPECT_EQ(id.implementer, 0x41);
  EXPECT_EQ(id.architecture, 6);
  EXPECT_EQ(id.part, 0x926);
  EXPECT_EQ(id.revision, 5);
  EXPECT_EQ(id.write_back, 1);
  EXPECT_EQ(id.separate, 1);
  EXPECT_EQ(id.d_size_kb, 16);
  EXPECT_EQ(id.d_assoc, 4);
  EXPECT_EQ(id.d_line, 32);
  EXPECT_EQ(id.i_size_kb, 32);
  EXPECT_EQ(id.i_assoc, 4);
  EXPECT_EQ(id.i_line, 32);
  // Size fields below 3 or of 9 and more give 0.
  for (uint32_t field : {0u, 2u, 9u, 15u}) {
    // The same field value is placed in both the data and the instruction half, so one call checks
    // both limits.
    cpu_id_decode(0, (field << 18) | (field << 6), &id);
    EXPECT_EQ(id.d_size_kb, 0) << field;
    EXPECT_EQ(id.i_size_kb, 0) << field;
  }
}

}   // namespace

// The UTF-16 string functions by one table of cases, the JPEG quantisation tables and the repeat
// maps of the image scaler by tables, and a scaled picture checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "io.h"
#include "src/drivers/periph/key_input.h"
#include "src/mw/mw_util.h"
#include "src/system/hmsg.h"
#include "src/mw/mw_wstr.h"
#include "src/system/memmap.h"

namespace {

// Turns a null result into visible text, because building a string from a null pointer is
// undefined and an empty string is a different answer.
std::u16string S(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// ---- UTF-16 strings ----

struct wstr_case {
  const char* name;
  std::function<std::u16string()> run;   // what the call gives, as text
  std::u16string want;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const wstr_case& c, std::ostream* os) { *os << c.name; }

// Lets a case return a number as text. Widening unit by unit is enough because digits and the
// minus sign are ASCII.
std::u16string num(long v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// Each lambda runs later, in the test body, and returns everything worth checking as one string.
// Some one-line cases pin surprising results: A_B equals a?b without case, since the underscore
// and the question mark lie 32 apart just as A and a do, and 4294967297, which is 2^32 + 1, reads
// as 1.
std::vector<wstr_case> wstr_cases() {
  return {
      {"len_of_empty", [] { return num(mw_wstr_len(u"")); }, u"0"},
      {"len", [] { return num(mw_wstr_len(u"abc")); }, u"3"},
      {"cpy_with_terminator",
       [] {
         // The z filling shows which units the call wrote. Taking four units by count keeps the
         // terminator and the untouched z behind it in the result.
         char16_t d[8] = u"zzzzzzz";
         mw_wstr_cpy(d, u"ab");
         return std::u16string(d, 4);
       },
       std::u16string(u"ab\0z", 4)},
      {"ncpy_short_of_terminator_writes_none",
       [] {
         char16_t d[8] = u"zzzzzzz";
         // With a limit of 2 the copy ends before the terminator, so the old z units follow
         // directly. The returned pointer is just past the last unit copied.
         char16_t* e = mw_wstr_ncpy(d, u"abc", 2);
         return std::u16string(d, 4) + num(e - d);
       },
       u"abzz2"},
      {"ncpy_stops_after_terminator",
       [] {
         char16_t d[8] = u"zzzzzzz";
         // Unlike strncpy, the rest of the 6 units is not padded with zeros: the z after the
         // terminator survives. The returned pointer is at the terminator, offset 2.
         char16_t* e = mw_wstr_ncpy(d, u"ab", 6);
         return std::u16string(d, 4) + num(e - d);
       },
       std::u16string(u"ab\0z2", 5)},
      {"ncpy_n_zero_copies_nothing",
       [] {
         char16_t d[4] = u"zzz";
         char16_t* e = mw_wstr_ncpy(d, u"ab", 0);
         return S(d) + num(e - d);
       },
       u"zzz0"},
      {"cat",
       [] {
         char16_t d[8] = u"ab";
         mw_wstr_cat(d, u"cd");
         return S(d);
       },
       u"abcd"},
      {"cat_onto_empty",
       [] {
         char16_t d[8] = u"";
         mw_wstr_cat(d, u"cd");
         return S(d);
       },
       u"cd"},
      {"ncat_limits",
       [] {
         char16_t d[8] = u"ab";
         mw_wstr_ncat(d, u"cdef", 2);
         return S(d);
       },
       u"abcd"},
      {"ncat_n_zero_appends_one",
       [] {
         char16_t d[8] = u"ab";
         // A limit of 0 still appends one unit, so callers must not use it to mean "append
         // nothing".
         mw_wstr_ncat(d, u"cdef", 0);
         return S(d);
       },
       u"abc"},
      {"ncat_of_empty",
       [] {
         char16_t d[8] = u"ab";
         mw_wstr_ncat(d, u"", 3);
         return S(d);
       },
       u"ab"},
      {"chr_first", [] { return S(mw_wstr_chr(u"abcb", u'b')); }, u"bcb"},
      {"chr_terminator_never_found", [] { return S(mw_wstr_chr(u"ab", 0)); }, u"<null>"},
      {"chr_above_16_bits_never_found", [] { return S(mw_wstr_chr(u"ab", 0x10062)); }, u"<null>"},
      {"rchr_last", [] { return S(mw_wstr_rchr(u"abcb", u'b')); }, u"b"},
      {"rchr_cuts_to_16_bits", [] { return S(mw_wstr_rchr(u"abcbd", 0x10062)); }, u"bd"},
      {"rchr_zero", [] { return S(mw_wstr_rchr(u"ab", 0)); }, u"<null>"},
      {"str_found", [] { return S(mw_wstr_str(u"aababc", u"abc")); }, u"abc"},
      {"str_restarts_after_partial_match", [] { return S(mw_wstr_str(u"aaab", u"aab")); }, u"aab"},
      {"str_empty_needle", [] { return S(mw_wstr_str(u"abc", u"")); }, u"<null>"},
      {"str_empty_hay", [] { return S(mw_wstr_str(u"", u"a")); }, u"<null>"},
      {"tok_text_after_last_delimiter_is_not_a_token",
       [] {
         char16_t s[] = u"a,b";
         // The first token is taken in its own statement, because C++ does not fix the order in
         // which the operands of + are evaluated and the calls depend on each other. The null
         // argument goes on from where the last call stopped. The b has no delimiter after it, so
         // it is not returned.
         std::u16string r = S(mw_wstr_tok(s, u","));
         return r + u"|" + S(mw_wstr_tok(nullptr, u","));
       },
       u"a|<null>"},
      {"tok_delimiter_is_a_whole_string",
       [] {
         char16_t s[] = u"a\r\nb\r\n";
         std::u16string r = S(mw_wstr_tok(s, u"\r\n"));
         r += u"|" + S(mw_wstr_tok(nullptr, u"\r\n"));
         return r + u"|" + S(mw_wstr_tok(nullptr, u"\r\n"));
       },
       u"a|b|<null>"},
      {"tok_not_a_set",
       [] {
         // The lone carriage return stays inside the first token. strtok would treat both
         // characters as separate delimiters and cut there.
         char16_t s[] = u"a\rb\r\nc\r\n";
         std::u16string r = S(mw_wstr_tok(s, u"\r\n"));
         return r + u"|" + S(mw_wstr_tok(nullptr, u"\r\n"));
       },
       u"a\rb|c"},
      {"tok_empty_token",
       [] {
         // A leading delimiter gives an empty token, where strtok would skip it. The added bar
         // would follow <null> if the call had found nothing.
         char16_t s[] = u",,x,";
         return S(mw_wstr_tok(s, u",")) + u"|";
       },
       u"|"},
      {"tok_nothing_left",
       [] {
         mw_wstr_tok(nullptr, u",");
         return S(mw_wstr_tok(nullptr, u","));
       },
       u"<null>"},
      {"cmp_equal", [] { return num(mw_wstr_cmp(u"ab", u"ab")); }, u"0"},
      {"cmp_prefix_first", [] { return num(mw_wstr_cmp(u"ab", u"abc")); }, u"-1"},
      {"cmp_unsigned_units", [] { return num(mw_wstr_cmp(u"\xff00", u"a")); }, u"1"},
      {"ncmp_n_zero_whole", [] { return num(mw_wstr_ncmp(u"ab", u"ac", 0)); }, u"-1"},
      {"ncmp_n_one", [] { return num(mw_wstr_ncmp(u"ab", u"ac", 1)); }, u"0"},
      {"casecmp_fold_quirks", [] { return num(mw_wstr_casecmp(u"A_B", u"a?b")); }, u"0"},
      {"casecmp_empty_empty", [] { return num(mw_wstr_casecmp(u"", u"")); }, u"0"},
      {"casecmp_empty_first", [] { return num(mw_wstr_casecmp(u"", u"a")); }, u"-1"},
      {"casecmp_empty_second", [] { return num(mw_wstr_casecmp(u"a", u"")); }, u"1"},
      {"ncasecmp_n", [] { return num(mw_wstr_ncasecmp(u"ABx", u"aby", 2)); }, u"0"},
      {"ncasecmp_n_zero_first_unit_only", [] { return num(mw_wstr_ncasecmp(u"Ax", u"ay", 0)); }, u"0"},
      {"ncasecmp_first_unit_differs", [] { return num(mw_wstr_ncasecmp(u"b", u"A", 0)); }, u"1"},
      {"prefix_casecmp_prefix", [] { return num(mw_wstr_prefix_casecmp(u"DCIM", u"dcim\\100")); }, u"0"},
      {"prefix_casecmp_differs", [] { return num(mw_wstr_prefix_casecmp(u"DCIM", u"dcx")); }, u"-1"},
      {"to_int_digits_then_stop", [] { return num(mw_wstr_to_int(u"12ab")); }, u"12"},
      {"to_int_no_sign", [] { return num(mw_wstr_to_int(u"-5")); }, u"0"},
      {"to_int_wraps", [] { return num(mw_wstr_to_int(u"4294967297")); }, u"1"},
      {"int_to_wstr_padded",
       [] {
         char16_t d[16] = u"File";
         // The digits go after the text already in the buffer, and the result is the new total
         // length: 4 units of File plus 4 digits give 8.
         int n = mw_int_to_wstr(d, 7, 4);
         return S(d) + u"|" + num(n);
       },
       u"File0007|8"},
      {"int_to_wstr_cut_to_width",
       [] {
         char16_t d[16] = u"";
         // A number wider than the field loses its leading digits, so 12345 in width 3 becomes
         // 345.
         mw_int_to_wstr(d, 12345, 3);
         return S(d);
       },
       u"345"},
      {"int_to_wstr_whole",
       [] {
         char16_t d[16] = u"x";
         // Width 0 means no padding and no cutting.
         mw_int_to_wstr(d, -42, 0);
         return S(d);
       },
       u"x-42"},
      {"int_to_wstr_negative_padded",
       [] {
         char16_t d[16] = u"";
         // The sign counts as part of the width and the zeros go in front of it, giving 00-5 and
         // not -005.
         mw_int_to_wstr(d, -5, 4);
         return S(d);
       },
       u"00-5"},
      {"str_to_wstr",
       [] {
         char16_t d[8];
         // Bytes above 0x7F must widen without sign: 0xE9 becomes U+00E9, not U+FFE9. The buffer
         // starts uninitialised, so the terminator has to come from the call.
         mw_str_to_wstr("\xe9t\xe9", d);
         return S(d);
       },
       u"\u00e9t\u00e9"},
      {"wstr_to_str_low_bytes",
       [] {
         char d[8];
         // Only the low byte of each unit is kept: 0x0142 becomes 0x42, which is 66.
         mw_wstr_to_str(u"A\u0142", d);
         return num(d[0]) + u"," + num(static_cast<unsigned char>(d[1])) + u"," + num(d[2]);
       },
       u"65,66,0"},
      {"pow10", [] { return num(static_cast<long>(mw_pow10(7))); }, u"10000000"},
  };
}

struct WstrTable : ::testing::TestWithParam<wstr_case> {};
TEST_P(WstrTable, GivesTheEdgeBehaviourCallersRelyOn) {
  const wstr_case& c = GetParam();
  std::u16string got = c.run();
  EXPECT_EQ(got, c.want) << c.name;
}
// The case names become parts of test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WstrTable, ::testing::ValuesIn(wstr_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- scale map ----

struct map_case {
  const char* name;
  int32_t src, dst;
  int32_t total;               // sum of the counts: the destination extent
  std::vector<int32_t> head;   // the first counts
};
void PrintTo(const map_case& c, std::ostream* os) { *os << c.name; }
struct ScaleMap : ::testing::TestWithParam<map_case> {};

// A map holds one count for each source column or row: how often it is repeated in the
// destination, with 0 for dropped. Both axes get the same sizes here, so the two maps must be
// equal.
TEST_P(ScaleMap, CountsAddUpToTheDestination) {
  const map_case& c = GetParam();
  // The maps need one entry per source unit, whatever the destination size is.
  std::vector<int32_t> mx(static_cast<size_t>(c.src)), my(static_cast<size_t>(c.src));
  mw_scale_map(c.src, c.dst, c.src, c.dst, mx.data(), my.data());
  int32_t sum = 0;
  for (int32_t v : mx) sum += v;
  EXPECT_EQ(sum, c.total);
  EXPECT_EQ(mx, my);
  for (size_t i = 0; i < c.head.size(); i++) EXPECT_EQ(mx[i], c.head[i]) << "index " << i;
}

// In up_100_130, indexes 0 and 20 are multiples of both 4 and 20 and so count 1 + 1 + 1 = 3; the
// sum is 100 + 25 + 5 = 130. When halving, the first of each pair is dropped. A destination of 0
// is accepted and gives only zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleMap,
    ::testing::Values(
        map_case{"same", 10, 10, 10, {1, 1, 1}},
        // 100 to 130: every 4th column once more (25) and every 20th once more again (5).
        map_case{"up_100_130", 100, 130, 130, {3, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 3}},
        map_case{"double", 8, 16, 16, {2, 2, 2, 2, 2, 2, 2, 2}}, map_case{"triple", 4, 12, 12, {3, 3, 3, 3}},
        map_case{"down_100_70", 100, 70, 70, {0, 0, 1, 1, 0, 1, 1, 1, 0}},
        map_case{"half", 8, 4, 4, {0, 1, 0, 1, 0, 1, 0, 1}}, map_case{"to_nothing", 5, 0, 0, {0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- on the board: quantisation tables and a scaled picture ----

std::function<void()> g_body;
bool g_done;
// The board's first task. Memory has to be set up before the body runs, since bodies take buffers
// from the pools, and the flag is set last so that it means the body has returned.
void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  g_body();
  g_done = true;
}
// Boots the board and advances it in steps of 10 ms, at most 100 of them, until the body is done.
// False means it did not finish within about a second. The flag is cleared first because it keeps
// its value from an earlier test.
bool run(const std::function<void()>& body) {
  g_body = body;
  g_done = false;
  drv_boot(first_task);
  for (int i = 0; i < 100 && !g_done; i++) drv_run_ms(10);
  return g_done;
}

// Zig-zag order follows the diagonals of the 8 x 8 table, so the third entry is the 12 below the
// first one and not the 10 that comes next in the row.
constexpr uint8_t LUMA_ZIGZAG_HEAD[8] = {16, 11, 12, 14, 12, 10, 16, 14};
constexpr uint8_t CHROMA_ZIGZAG_HEAD[8] = {17, 18, 18, 24, 21, 24, 47, 26};

struct quality_case {
  int quality;
  int factor_percent;   // entry = base x factor / 100, limited to 1..255
};

TEST(CurveTable, QualityScalesTheAnnexKTables) {
  // Below 50 the factor is 5000 / quality, so 10 gives 500; from 50 on it is 200 - 2 x quality, so
  // 75 gives 50. Qualities of 0 and less count as 1, hence 5000.
  const quality_case cases[] = {{50, 100}, {100, 0}, {10, 500}, {0, 5000}, {-3, 5000}, {75, 50}, {25, 200}};
  std::vector<std::vector<uint8_t>> tables;
  ASSERT_TRUE(run([&] {
    void *table = nullptr, *raw = nullptr;
    get_align_buf(&table, &raw, 128, 32, 1);
    for (const quality_case& c : cases) {
      mw_build_curve_table(static_cast<uint8_t*>(table), c.quality);
      // Copied out at once, because the next quality is built in the same buffer. The 128 bytes
      // are 64 luminance entries followed by 64 chrominance entries.
      tables.emplace_back(static_cast<uint8_t*>(table), static_cast<uint8_t*>(table) + 128);
    }
  }));
  for (size_t i = 0; i < std::size(cases); i++) {
    for (int k = 0; k < 8; k++) {
      for (int which = 0; which < 2; which++) {
        int base = which ? CHROMA_ZIGZAG_HEAD[k] : LUMA_ZIGZAG_HEAD[k];
        // Adding 50 rounds to the nearest: base 11 at 50 percent is 600 / 100 = 6.
        int want = (base * cases[i].factor_percent + 50) / 100;
        // Quality 100 would give 0 everywhere, which cannot be a divisor, so it becomes 1. At
        // quality 0, base 16 gives 800, which is cut to 255 to fit a byte.
        want = want < 1 ? 1 : want > 255 ? 255 : want;
        EXPECT_EQ(tables[i][size_t(which * 64 + k)], want)
            << "quality " << cases[i].quality << " entry " << which * 64 + k;
      }
    }
  }
  EXPECT_EQ(tables[0][63], 99) << "the last luminance entry in zig-zag order";
  EXPECT_EQ(tables[0][127], 99);
}

TEST(ScaleImage, ByteImageIsRepeatedByTheMapsAndRefusesBadWindows) {
  std::vector<uint8_t> out;
  int ok = -1, bad_window = 0, bad_mode = 0, narrow = 0;
  mw_scale_req reported{};
  ASSERT_TRUE(run([&] {
    void *src_a = nullptr, *src_raw = nullptr, *dst_a = nullptr, *dst_raw = nullptr;
    get_align_buf(&src_a, &src_raw, 16, 32, 1);
    get_align_buf(&dst_a, &dst_raw, 64, 32, 1);
    auto* s = static_cast<uint8_t*>(src_a);
    for (int i = 0; i < 16; i++) s[i] = static_cast<uint8_t>(i);   // a 4 x 4 picture
    // The source holds only 0 to 15, so any 0xee left in the output is a pixel that was never
    // written.
    memset(dst_a, 0xee, 64);
    // The request carries physical addresses, so both buffers are converted from the pointers the
    // task uses.
    mw_scale_req r{dram_phys(src_a), 4, 4, dram_phys(dst_a), 8, 8, 0, 0, 4, 4, 0, 0, 8, 8, 2, 1};
    ok = mw_scale_image(&r);
    // Kept after the call, so that the sizes checked below are those the request holds once the
    // scaler is done with it.
    reported = r;
    out.assign(static_cast<uint8_t*>(dst_a), static_cast<uint8_t*>(dst_a) + 64);
    // Every refused request starts as a copy of the good one with a single field changed, so the
    // refusal can only come from that field. Here the source width of 9 exceeds the 4-pixel
    // picture.
    mw_scale_req w = r;
    w.src_w = 9;
    bad_window = mw_scale_image(&w);
    w = r;
    w.mode = 3;
    bad_mode = mw_scale_image(&w);
    w = r;
    // A width of 1 lies inside the picture and is still refused.
    w.src_w = 1;
    narrow = mw_scale_image(&w);
  }));
  EXPECT_EQ(ok, 0);
  // Every source pixel becomes a 2 x 2 block. At x = 5, y = 3 the source is column 2 of row 1, so
  // the value is 1 x 4 + 2 = 6.
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) EXPECT_EQ(out[size_t(y * 8 + x)], (y / 2) * 4 + x / 2) << x << "," << y;
  EXPECT_EQ(reported.dst_w, 8u);
  EXPECT_EQ(reported.dst_h, 8u);
  EXPECT_EQ(bad_window, -1);
  EXPECT_EQ(bad_mode, -1);
  EXPECT_EQ(narrow, -1);
}

}   // namespace

// The key pass-throughs: with the hook on, a key event reaches the application queue as its message;
// with it off, nothing does; the configuration word is kept.
TEST(KeyPassThrough, TheHookTurnsKeyEventsIntoMessagesOnlyWhileOn) {
  std::vector<uint32_t> on, off;
  uint32_t config = 0;
  ASSERT_TRUE(run([&] {
    // The message queue must exist before the hook and the button task, which deliver into it.
    hmsg_init();
    key_hook_init();
    button_task_start();
    // Posts one key press, gives the button task 50 ms to handle it, then empties the queue by
    // polling. Emptying it matters: a message left over from the first press would show up in the
    // second result.
    auto press = [](std::vector<uint32_t>* got) {
      button_post_event(5, BUTTON_PRESSED);
      dly_tsk(50);
      hmsg_code_t c = 0;
      while (hmsg_trcv(&c, TMO_POL) == E_OK) got->push_back(c);
    };
    EXPECT_EQ(mw_key_hook_on(), 0);
    press(&on);
    EXPECT_EQ(mw_key_hook_off(), 0);
    press(&off);
    EXPECT_EQ(mw_key_set_config(0x1234), 0);
    config = key_get_config();
  }));
  // Exactly one message is expected, with the key number added to the base code.
  EXPECT_EQ(on, std::vector<uint32_t>{HMSG_KEY_PRESS + 5});
  EXPECT_TRUE(off.empty());
  EXPECT_EQ(config, 0x1234u);
}

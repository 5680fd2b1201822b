// The start-up's clock check and file-naming schemes on a camera with the middleware and an mtools
// card: the names the media-file manager gives next, and the dates mdir reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"
#include "mw_card.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/mw/mw_api.h"

namespace {

// The running case's boot line as whole "key=value" words. It is global because lookup is
// installed as a plain function that gets only a key and a value.
std::vector<std::string> g_line;
// Answers 1 only when key and value together equal a whole word, so key "dravoapp" with value
// "dcf_type3" needs the word "dravoapp=dcf_type3". An empty line answers 0 to every question,
// which is how the default case is reached.
int lookup(const char* key, const char* value) {
  std::string kv = std::string(key) + "=" + value;
  for (const std::string& w : g_line)
    if (w == kv) return 1;
  return 0;
}

// The name goes into both the card image's file name and the test's name, so it must be unique and
// hold only characters that gtest accepts.
struct scheme_case {
  const char* name;
  std::vector<std::string> line;
  const char* says;
  const char* movie;   // the next movie's path as mdir shows it
};
const scheme_case SCHEMES[] = {
    {"Type2ByDefault", {}, "dravoApp DCF set to type 2", "DCIM/100MEDIA/FILE0001.MP4"},
    {"Type3", {"dravoapp=dcf_type3"}, "dravoApp DCF set to type 3", "DCIM/100VIDEO/QUVV0001.MP4"},
    // The date-time names: "MMDDHHMM_" of the clock (2013-01-01 00:00 after the reset) and four digits.
    {"RoadX",
     {"dravoapp=roadx_type", "dravoapp=dcf_type_roadx"},
     "dravoapp DCF set to type RoadX",
     "DCIM/100MEDIA/01010000_0001.MP4"},
};

class BootScheme : public testing::TestWithParam<scheme_case> {};
TEST_P(BootScheme, NamesTheNextMovie) {
  const scheme_case& c = GetParam();
  std::string card = dcf_make_card(std::string("boot_") + c.name + ".img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::string name;
  // An ASSERT that fails inside the lambda leaves only the lambda. The name then stays empty and
  // the comparison after the run fails as well.
  ASSERT_TRUE(dcf_run(card, [&] {
    g_line = c.line;
    app_boot_set_lookup(lookup);
    calendar_time t{};
    // Months count from 0, so this is 1 May 2031. A year past 2030 makes the clock check set a
    // known date, which the RoadX name then shows.
    t.year = 2031;
    t.mon = 4;
    t.mday = 1;
    QMP_system_set_time(reinterpret_cast<uintptr_t>(&t));
    // The clock is checked before a name is asked for, because the expected 01010000_ is made from
    // the corrected time.
    app_check_clock();
    app_setup_file_system();
    ASSERT_GE(dcf_activate(), 0);
    char16_t out[64] = {};
    ASSERT_EQ(dmf_create_file(2, u"MP4", out, 64, 0), 0);
    name = dcf_utf8(out);
    // Writing under the returned name gives mdir a real entry to find.
    dcf_write_file(out, 4096);
    app_boot_set_lookup(nullptr);
  }));
  EXPECT_EQ(mw_count_printed_prefix(c.says), 1);
  // The table holds mdir's form; the manager answers with a drive and backslashes.
  // DCIM/100VIDEO/QUVV0001.MP4 becomes D:\DCIM\100VIDEO\QUVV0001.MP4.
  std::string want = "D:\\" + std::string(c.movie);
  for (char& ch : want)
    if (ch == '/') ch = '\\';
  EXPECT_EQ(name, want);
  EXPECT_TRUE(dcf_card_has(card, c.movie)) << dcf_mdir(card, "DCIM");
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Lines, BootScheme, testing::ValuesIn(SCHEMES),
                         [](const testing::TestParamInfo<scheme_case>& i) { return std::string(i.param.name); });

// A clock past 2030 starts again at 2013-01-01 00:00:00, and the next file carries that date; 2030 stays.
TEST(BootClock, YearPast2030IsSetBackTo2013) {
  std::string card = dcf_make_card("boot_clock.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  calendar_time after_2031{}, after_2030{};
  // The check returns 0 or 1 here, so -1 shows a call that was never reached.
  int r2031 = -1, r2030 = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    calendar_time t{};
    t.year = 2030;
    t.mon = 11;
    t.mday = 31;
    t.hour = 23;
    QMP_system_set_time(reinterpret_cast<uintptr_t>(&t));
    r2030 = app_check_clock();
    QMP_system_get_time(reinterpret_cast<uintptr_t>(&after_2030));
    // The hour is still 23 from the first setting, so finding hour 0 afterwards proves that the
    // time of day is reset along with the date.
    t.year = 2031;
    t.mon = 4;
    t.mday = 1;
    QMP_system_set_time(reinterpret_cast<uintptr_t>(&t));
    r2031 = app_check_clock();
    QMP_system_get_time(reinterpret_cast<uintptr_t>(&after_2031));
    // Written after the reset, so the file's directory entry carries the corrected date.
    dcf_write_file(u"D:\\next.bin", 512);
  }));
  EXPECT_EQ(r2030, 0);
  EXPECT_EQ(after_2030.year, 2030);
  EXPECT_EQ(after_2030.mon, 11);
  EXPECT_EQ(r2031, 1);
  EXPECT_EQ(mw_count_printed_prefix("reset max time"), 1);
  EXPECT_EQ(after_2031.year, 2013);
  EXPECT_EQ(after_2031.mon, 0);
  EXPECT_EQ(after_2031.mday, 1);
  EXPECT_EQ(after_2031.hour, 0);
  EXPECT_EQ(after_2031.min, 0);
  std::string listing = dcf_mdir(card, "");
  EXPECT_NE(listing.find("2013-01-01"), std::string::npos) << listing;
}

// file_number 0 clears the continuous numbering, 1 sets it; the current file ids are kept.
TEST(BootFileNumber, SetsTheContinuousNumberingAndKeepsTheCurrentIds) {
  std::string card = dcf_make_card("boot_number.img", {}, {"DCIM/100MEDIA/FILE0007.MP4"}, "", 0);
  ASSERT_FALSE(card.empty());
  // Masking with 0x80 can give only 0 or 0x80, so a leftover 99 fails either check.
  uint32_t off = 99, on = 99, movie_id = 0;
  int r0 = -9, r1 = -9, cur = -9;
  ASSERT_TRUE(dcf_run(card, [&] {
    app_setup_file_system();
    ASSERT_GE(dcf_activate(), 0);
    dcf_config_t cfg{};
    pref_set(P_FILE_NUMBER, 0);
    r0 = app_apply_file_number();
    mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
    off = cfg.flags & 0x80;
    pref_set(P_FILE_NUMBER, 1);
    r1 = app_apply_file_number();
    mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
    on = cfg.flags & 0x80;
    movie_id = pref_get(app_field{0x68, 4});
    cur = QMP_dmf_get_cur_id(2);
  }));
  EXPECT_EQ(r0, 0);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(on, 0x80u);
  EXPECT_EQ(static_cast<int>(movie_id), cur);
}

}   // namespace

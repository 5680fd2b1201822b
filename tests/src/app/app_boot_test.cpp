// The start-up choices by the boot line's values: naming scheme, container and sound, the thumbnail
// application, and the video-mode table, each from a boot line of the case's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "tests/src/system/system_fixture.h"

namespace {

// The boot line as "key=value" words.
std::vector<std::string> g_line;
// The key is part of the comparison: "app=dcf_type1" does not answer a question about "dravoapp",
// which the AnotherKeyIsNoOption case depends on.
int lookup(const char* key, const char* value) {
  std::string kv = std::string(key) + "=" + value;
  for (const std::string& w : g_line)
    if (w == kv) return 1;
  return 0;
}

// One boot line and all that must follow from it: the naming scheme, the container row's fields
// with its printed message, and the number of the thumbnail application.
struct option_case {
  const char* name;
  std::vector<std::string> line;
  app_dcf_scheme scheme;
  uint32_t format, codec;
  uint8_t audio_type;
  const char* message;
  int thumb;
};
// In FirstOfTwoContainers the TS word stands first on the line, yet MOV with AAC is expected: the
// order of the words does not decide. A case with advthm on its line and thumb 27 is one where the
// advanced thumbnails are refused.
const option_case OPTIONS[] = {
    {"None", {}, APP_DCF_TYPE2, 3, 0x20, 0, "dravoApp DCF format set to MP4, audio CODEC set to AAC", 27},
    {"RoadX",
     {"dravoapp=roadx_type", "dravoapp=dcf_type_roadx"},
     APP_DCF_ROADX,
     3,
     0x20,
     0,
     "dravoApp DCF format set to MP4, audio CODEC set to AAC",
     27},
    {"MovAdpcm",
     {"dravoapp=dcf_mov_adpcm"},
     APP_DCF_TYPE2,
     2,
     0x60,
     1,
     "dravoApp DCF format set to MOV, audio CODEC set to ADPCM",
     27},
    {"TsAc3",
     {"dravoapp=dcf_ts_ac3", "dravoapp=dcf_type3"},
     APP_DCF_TYPE3,
     0x1000,
     0x50,
     2,
     "dravoApp DCF format set to TS, audio CODEC set to AC3",
     27},
    {"AviAdpcm",
     {"dravoapp=dcf_avi_adpcm"},
     APP_DCF_TYPE2,
     0x19,
     0x60,
     1,
     "dravoApp DCF format set to AVI, audio CODEC set to ADPCM",
     27},
    {"FirstOfTwoContainers",
     {"dravoapp=dcf_ts_lpcm", "dravoapp=dcf_mov_aac"},
     APP_DCF_TYPE2,
     2,
     0x20,
     0,
     "dravoApp DCF format set to MOV, audio CODEC set to AAC",
     27},
    {"AdvancedThumbnails",
     {"dravoapp=advthm"},
     APP_DCF_TYPE2,
     3,
     0x20,
     0,
     "dravoApp DCF format set to MP4, audio CODEC set to AAC",
     33},
    {"AdvancedThumbnailsRefusedByType1",
     {"dravoapp=advthm", "dravoapp=dcf_type1"},
     APP_DCF_TYPE1,
     3,
     0x20,
     0,
     "dravoApp DCF format set to MP4, audio CODEC set to AAC",
     27},
    {"AnotherKeyIsNoOption",
     {"app=dcf_type1", "dcf=dcf_mov_aac"},
     APP_DCF_TYPE2,
     3,
     0x20,
     0,
     "dravoApp DCF format set to MP4, audio CODEC set to AAC",
     27},
};

// app_run takes a plain function without arguments, so the case reaches options_body through this
// global.
option_case g_option;
// Runs inside app_run. The fixture is reset first so that no status or preference of an earlier
// case takes part in the choices.
void options_body() {
  app_fixture_reset();
  g_line = g_option.line;
  app_boot_set_lookup(lookup);
  EXPECT_EQ(app_choose_dcf_scheme(), g_option.scheme);
  const app_container_row& c = app_choose_dcf_container();
  EXPECT_EQ(c.format, g_option.format);
  EXPECT_EQ(c.codec, g_option.codec);
  EXPECT_EQ(c.audio_type, g_option.audio_type);
  EXPECT_STREQ(c.message, g_option.message);
  EXPECT_EQ(app_choose_thumb_app(), g_option.thumb);
  // The choice is returned and also kept in the status; both must name the same application.
  EXPECT_EQ(status_get(S_THUMB_APP), static_cast<uint32_t>(g_option.thumb));
  app_boot_set_lookup(nullptr);
}

class BootOptions : public testing::TestWithParam<option_case> {};
TEST_P(BootOptions, ChooseSchemeContainerAndThumbnails) {
  // Must be set before app_run, since the body reads its case from here.
  g_option = GetParam();
  app_run(options_body);
  // Refused means that advthm was asked for and 27 came out. "None" also has 27 but never asked,
  // and AdvancedThumbnails got 33, so both count as not refused.
  bool refused = g_option.thumb == 27 &&
                 std::find(g_option.line.begin(), g_option.line.end(), "dravoapp=advthm") != g_option.line.end();
  // Compared with the flag rather than just expected, so the two messages must also be absent when
  // nothing was refused.
  EXPECT_EQ(printed("Current file system doesn't have DCIM root"), refused);
  EXPECT_EQ(printed("Turn off advanced thumbnail mode"), refused);
}
INSTANTIATE_TEST_SUITE_P(Lines, BootOptions, testing::ValuesIn(OPTIONS),
                         [](const testing::TestParamInfo<option_case>& i) { return std::string(i.param.name); });

void avchd_body() {
  app_fixture_reset();
  app_boot_set_lookup(lookup);
  // Only the words change between the calls below; lookup reads g_line afresh each time, so it
  // need not be installed again.
  g_line = {};
  EXPECT_STREQ(app_choose_avchd_audio().message, "dravoApp AVCHD audio CODEC set to AC3") << "the default";
  g_line = {"dravoapp=avchd_lpcm"};
  EXPECT_EQ(app_choose_avchd_audio().codec, 0x70u);
  EXPECT_EQ(app_choose_avchd_audio().format, 0x1002u);
  app_boot_set_lookup(nullptr);
}
TEST(BootOptions, AvchdAudioDefaultsToAc3) { app_run(avchd_body); }

// ---- The video-mode table ----

void video_modes_body() {
  // The expected list joins three stretches of the table: 7 + 6 + 5 = 18 words.
  struct row {
    uint32_t video_system, tv_type;
    std::vector<std::string> line;
    std::vector<uint32_t> expect;   // words 0-6, 13-18, 19-23
  };
  // The third row mixes video system 1 with TV type 0: its first seven words equal the second
  // row's and its next six the first row's, so each setting drives its own stretch. Word 19 is
  // 0x26 for the 320x240 4:3 panel, and 0x24 again for 360x240.
  const row rows[] = {
      {0, 0, {}, {1, 2, 3, 4, 13, 5, 11, 0, 3, 12, 1, 2, 5, 0x24, 0x22, 2, 0x0e, 0x10}},
      {1, 1, {}, {6, 7, 8, 9, 14, 10, 12, 9, 8, 12, 7, 4, 6, 0x25, 0x22, 2, 0x0e, 0x10}},
      {1, 0, {"320x240=enable", "4x3=enable"}, {6, 7, 8, 9, 14, 10, 12, 0, 3, 12, 1, 2, 5, 0x26, 0x22, 2, 0x0e, 0x10}},
      {1, 0, {"360x240=enable"}, {6, 7, 8, 9, 14, 10, 12, 0, 3, 12, 1, 2, 5, 0x24, 0x22, 2, 0x0e, 0x10}},
  };
  app_boot_set_lookup(lookup);
  for (const row& r : rows) {
    // Reset for each row, so that the panel options of the third cannot carry over into the
    // fourth.
    app_fixture_reset();
    g_line = r.line;
    pref_set(P_VIDEO_SYSTEM, r.video_system);
    pref_set(P_TV_TYPE, r.tv_type);
    app_build_video_mode_table();
    app_read_display_options();
    std::vector<uint32_t> got;
    // Gathers the words in the order of the expected list. Words 7 and 12 are compared on their
    // own below; 8 to 11 are left out.
    for (int i = 0; i < 7; i++) got.push_back(app_video_mode_table[i]);
    for (int i = 13; i < 24; i++) got.push_back(app_video_mode_table[i]);
    EXPECT_EQ(got, r.expect) << r.video_system << " " << r.tv_type;
    // Video system 1 puts both words 16 higher: 100 becomes 116 and 115 becomes 131.
    EXPECT_EQ(app_video_mode_table[7], r.video_system ? 116u : 100u);
    EXPECT_EQ(app_video_mode_table[12], r.video_system ? 131u : 115u);
  }
  app_boot_set_lookup(nullptr);
}
TEST(VideoModes, TableByVideoSystemTvTypeAndPanelOptions) {
  app_run(video_modes_body);
  EXPECT_TRUE(printed("Panel resolution is 320x240"));
  EXPECT_TRUE(printed("Panel AR is 4:3"));
  EXPECT_TRUE(printed("Panel resolution is 360x240"));
}

}   // namespace

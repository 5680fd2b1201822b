// The utility layer and the video modes by tables of the cases a user's settings give: the recorder's
// rate control, GOP and encode entry, the supported lists, the sensor's mode ids, the YUV ports, the
// output's mode and the flashlight.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/mw_api_rec.h"
#include "tests/src/system/system_fixture.h"

namespace {

using setting = fake_device::setting;

// Stores the video system before the mode table is built, because the table depends on it: with
// system 1, code 9 turns into 1280 x 720 at 25. Calling this again within a test gives the next
// row a fresh device and a fresh table.
void recorder_defaults(uint32_t video_system = 0) {
  app_fixture_reset();
  pref_set(P_VIDEO_SYSTEM, video_system);
  app_build_video_mode_table();
  app_read_display_options();
}

// Each row sets the preferences, lets the selector run and compares the whole list of recorder
// settings, so an extra or missing write fails as well as a wrong value. The buffer class is then
// checked against the bitrate status the selector left.
void rate_body() {
  struct row {
    uint32_t select, code, quality, manual_mode, manual_rate, tuning;
    setting sent;
    uint32_t mbit;
  };
  // The sent values are mode, bits per second, tuning word and a last byte. The manual rate counts
  // units of 100 kbit/s, so 25 is 2,500,000, and the status drops the fraction to 2. In the tuning
  // word the top byte is shifted by 23, not 24: 0x01020304 is sent as 0x00820304. A manual mode of
  // 9 falls back to the plain 4,000,000 record, whose last byte is 50 and not the tuning byte 7.
  const row rows[] = {
      {0, 9, 1, 0, 0, 0, {APP_REC_RATE, {1, 9000000, 0, 50}}, 9},
      {0, 16, 0, 0, 0, 0, {APP_REC_RATE, {1, 700000, 0, 50}}, 1},    // under 1 Mbit/s: 1, not "none"
      {0, 30, 1, 0, 0, 0, {APP_REC_RATE, {1, 4000000, 0, 50}}, 4},   // no row of the table
      {0, 9, 7, 0, 0, 0, {APP_REC_RATE, {1, 4000000, 0, 50}}, 4},    // nor a quality past L
      {1, 9, 0, 3, 80, 0x80405a64, {APP_REC_RATE, {3, 8000000, 0x64 | 0x5a << 8 | 0x40 << 16 | 0x80u << 23, 7}}, 8},
      {1, 9, 0, 2, 25, 0x01020304, {APP_REC_RATE, {2, 2500000, 0x04 | 0x03 << 8 | 0x02 << 16 | 0x01u << 23, 7}}, 2},
      {1, 9, 0, 9, 40, 0x01020304, {APP_REC_RATE, {1, 4000000, 0, 50}}, 4},
  };
  for (const row& r : rows) {
    recorder_defaults();
    pref_set(P_RC_SELECT, r.select);
    pref_set(P_VIDEO_RESOLUTION, r.code);
    pref_set(P_RC_QMODE, r.quality);
    pref_set(P_RC_MANUAL_MODE, r.manual_mode);
    pref_set(P_RC_MANUAL_RATE, r.manual_rate);
    pref_set(P_RC_TUNING, r.tuning);
    pref_set(P_RC_TUNING_BYTE, 7);
    EXPECT_EQ(app_rc_qmode_selector(), 0);
    EXPECT_EQ(g_dev.recorder, (std::vector<setting>{r.sent})) << r.code << " " << r.select;
    EXPECT_EQ(status_get(S_REC_BITRATE), r.mbit);
    // The buffer class by the whole megabits.
    g_dev.recorder.clear();
    app_set_record_buffer();
    // The expected class comes from the truncated megabits: 0.7 Mbit/s is reported as 1 and gives
    // class 1 with 950, 2.5 is reported as 2 and gives 1900, and 4, 8 and 9 all give class 3 with
    // 3750.
    uint32_t cls = r.mbit <= 1 ? 1 : r.mbit == 2 ? 2 : 3;
    EXPECT_EQ(pref_get(P_BUFFER_CLASS), cls);
    EXPECT_EQ(g_dev.recorder, (std::vector<setting>{{APP_REC_BUFFER,
                                                     {2, cls == 1   ? 950u
                                                         : cls == 2 ? 1900u
                                                                    : 3750u}}}));
  }
  // A selection neither automatic nor manual keeps the record.
  pref_set(P_RC_SELECT, 2);
  // This step leans on the last row of the table, which left the 4,000,000 record behind. The list
  // is emptied first, so the match proves that the kept record is sent again. Putting another row
  // last would change the expected values.
  g_dev.recorder.clear();
  app_rc_qmode_selector();
  EXPECT_EQ(g_dev.recorder, (std::vector<setting>{{APP_REC_RATE, {1, 4000000, 0, 50}}}));
  // AVCHD sets the PCBR monitor first.
  recorder_defaults();
  pref_set(P_FILE_SYSTEM, 1);
  pref_set(P_RC_SELECT, 0);
  app_rc_qmode_selector();
  // Fatal on purpose: the lines below index the first record, which must exist. The rate itself is
  // the second of the two.
  ASSERT_EQ(g_dev.recorder.size(), 2u);
  EXPECT_EQ(g_dev.recorder[0].what, APP_REC_PCBR_MONITOR);
  EXPECT_EQ(g_dev.recorder[0].v.size(), 9u);
}
TEST(RateControl, AutomaticManualAndTheBufferClass) {
  app_run(rate_body);
  EXPECT_TRUE(printed("app_rc_qmode_selector ==> CBR 9.0 Mbps"));
  EXPECT_TRUE(printed("app_rc_qmode_selector ==> CBR 0.7 Mbps"));
}

// Checks the GOP setting against the resolution code, the GOP preference, the clock status and the
// advanced menu. The return value is tested together with the record: -1 goes with nothing sent, 0
// with exactly one setting.
void gop_body() {
  struct row {
    uint32_t code, gop0, hd, adv;
    std::vector<uint32_t> sent;   // empty: nothing
  };
  // The last three sent values are the ones the high frame-rate message prints, as in (7, 49,
  // 196). Preference 2 is refused for code 9, yet code 12 takes it and sends 1, 8, 32. Codes 26
  // and 28 give the same result whatever the preference or clock. Code 16 depends on the clock: 1,
  // 8, 32 when HD capable, otherwise 3, 15, 60.
  const row rows[] = {
      {9, 1, 1, 0, {1, 3, 15, 60}},   {9, 0, 1, 0, {0, 4, 32, 128}},  {9, 2, 1, 0, {}},
      {16, 1, 1, 0, {1, 1, 8, 32}},   {16, 1, 0, 0, {1, 3, 15, 60}},  {12, 2, 1, 0, {1, 1, 8, 32}},
      {26, 0, 1, 0, {1, 7, 49, 196}}, {26, 1, 1, 0, {1, 7, 49, 196}}, {28, 2, 0, 0, {1, 7, 49, 196}},
      {2, 0, 0, 0, {1, 1, 8, 32}},    {4, 2, 0, 0, {1, 1, 8, 32}},    {9, 1, 1, 1, {5, 6, 7, 8}},
  };
  for (const row& r : rows) {
    recorder_defaults();
    pref_set(P_VIDEO_RESOLUTION, r.code);
    pref_set(P_GOP0, r.gop0);
    status_set(S_HD_CAPABLE, r.hd);
    status_set(S_ADV_MENU, r.adv);
    // With the advanced menu on, the four values come straight from this word, lowest byte first:
    // 0x08070605 is sent as 5, 6, 7, 8 in place of the 1, 3, 15, 60 that the same code and
    // preference give without it.
    if (r.adv) pref_set(P_GOP_PARAMS, 0x08070605);
    EXPECT_EQ(app_set_gop(), r.sent.empty() ? -1 : 0);
    std::vector<setting> want;
    if (!r.sent.empty()) want.push_back({APP_REC_GOP, r.sent});
    EXPECT_EQ(g_dev.recorder, want) << r.code << " " << r.gop0 << " " << r.hd;
  }
}
TEST(Gop, ByPreferenceResolutionAndClock) {
  app_run(gop_body);
  EXPECT_TRUE(printed("High frame-rate mode. Set GOP structure (7, 49, 196)"));
}

// The rate codes as the encode configuration tells them: scan (1 progressive, 2 interlaced) and rate.
std::pair<uint8_t, uint16_t> scan_rate(uint8_t code) {
  // From 0x0f up the progressive codes are the rate itself in hex, so 0x19 is 25 and 0xf0 is 240.
  // 0x99 is 0x19 with the top bit set, for the interlaced 25. Codes 0, 1 and 3 pass through as the
  // rate value. The default gives a scan that is neither 1 nor 2, so a rate code missing here
  // shows up as a mismatch.
  switch (code) {
    case 0: return {2, 0};
    case 0x99: return {2, 25};
    case 1: return {1, 1};
    case 3: return {1, 3};
    case 0x19: return {1, 25};
    case 0x32: return {1, 50};
    case 0x0f: return {1, 15};
    case 0x78: return {1, 120};
    case 0xb4: return {1, 180};
    case 0xf0: return {1, 240};
    default: return {0, 0xffff};
  }
}

// Ties two tables together: the application's mode for a code and the encode entry that its index
// picks must agree in size, scan and rate. Both video systems are walked, since the mode table is
// rebuilt for each.
void modes_body() {
  for (uint32_t system : {0u, 1u}) {
    recorder_defaults(system);
    for (uint32_t code = 1; code < APP_RESOLUTIONS; code++) {
      if (code == 25) continue;   // its own 352 x 240 interlaced mode has no entry
      const app_video_mode* m = app_video_mode_of(code);
      int index = app_rec_mode_index(code);
      mw_rec_encode_config_t e{};
      // An assertion that ends the body, so that the comparisons below never read a configuration
      // that was not filled in. A code without an entry has index -1, which the cast turns into
      // 0xffffffff.
      ASSERT_EQ(QMP_rec_get_encode_config(static_cast<uint32_t>(index), &e), 0) << code;
      auto [scan, rate] = scan_rate(m->rate_code);
      EXPECT_EQ(e.width, m->width) << system << " code " << code;
      EXPECT_EQ(e.height, m->height) << system << " code " << code;
      EXPECT_EQ(e.scan, scan) << system << " code " << code;
      EXPECT_EQ(e.rate_code, rate) << system << " code " << code;
    }
    EXPECT_EQ(app_video_mode_of(29), nullptr);
    EXPECT_EQ(app_rec_mode_index(29), -1);
    // The largest unsigned code must be turned away like any other unknown one, and not wrap round
    // into a valid index.
    EXPECT_EQ(app_rec_mode_index(0xffffffffu), -1);
    g_dev.recorder.clear();
    // Code 30 has no entry. The call must fail before anything reaches the recorder, which is why
    // the list is emptied just above.
    EXPECT_EQ(app_rec_set_video_mode(2, 1, 30), -1);
    EXPECT_TRUE(g_dev.recorder.empty());
  }
  // Under 50 Hz code 9 is 720p25 and code 13 848 x 480 at 50.
  recorder_defaults(1);
  const app_video_mode* m9 = app_video_mode_of(9);
  EXPECT_EQ(m9->width, 1280);
  EXPECT_EQ(m9->height, 720);
  EXPECT_EQ(m9->rate_code, 0x19);
  const app_video_mode* m13 = app_video_mode_of(13);
  EXPECT_EQ(m13->width, 848);
  EXPECT_EQ(m13->rate_code, 0x32);
  // Under 50 Hz these three entries are the code plus 29: 9 gives 38, 13 gives 42, 26 gives 55.
  // The other system has no such fixed step, as code 9 is entry 11 there and code 16 is entry 24.
  EXPECT_EQ(app_rec_mode_index(9), 38);
  EXPECT_EQ(app_rec_mode_index(13), 42);
  EXPECT_EQ(app_rec_mode_index(26), 55);
  app_rec_set_video_mode(6, 0, 9);
  EXPECT_EQ(g_dev.recorder, (std::vector<setting>{{APP_REC_VIDEO_MODE, {6, 0, 38}}}));
}
TEST(VideoModes, EachCodeTakesTheEncodeEntryOfItsSizeScanAndRate) { app_run(modes_body); }

// Covers the check of a code against a list of supported ones, then the lists themselves and their
// menu texts under both clocks and both video systems.
void validate_body() {
  struct row {
    uint32_t code, mask;
    int result;
    uint32_t code_after, mask_after;
  };
  // Both arguments go in and come out. The mask enters as the set of supported codes and leaves as
  // the position of the code in it: 26 is last of the six slow modes, so it comes back as 5. An
  // unsupported code, such as 2 or 40 in the slow set, is replaced by the first one, 9 at position
  // 0, and the result is 1. An empty mask leaves the code alone and returns 0.
  for (row r : {row{13, APP_MODES_SLOW, 0, 13, 1}, row{2, APP_MODES_SLOW, 1, 9, 0}, row{26, APP_MODES_SLOW, 0, 26, 5},
                row{2, APP_MODES_FAST, 0, 2, 0}, row{16, APP_MODES_FAST, 0, 16, 7}, row{7, 0, 0, 7, 0},
                row{40, APP_MODES_SLOW, 1, 9, 0}, row{3, APP_PHOTO_SIZES, 0, 3, 2}}) {
    uint32_t code = r.code, mask = r.mask;
    EXPECT_EQ(app_input_validate(&code, &mask), r.result) << r.code << " " << r.mask;
    EXPECT_EQ(code, r.code_after);
    EXPECT_EQ(mask, r.mask_after);
  }
  // The lists: nine above 162 MHz, six at or below (hd_capable 0), with their texts.
  for (uint32_t hd : {1u, 0u})
    for (uint32_t system : {0u, 1u}) {
      recorder_defaults(system);
      status_set(S_HD_CAPABLE, hd);
      int n = app_input_init();
      EXPECT_EQ(n, hd ? 9 : 6);
      EXPECT_EQ(status_get(S_SENSOR_MODES), hd ? APP_MODES_FAST : APP_MODES_SLOW);
      EXPECT_EQ(status_get(S_PHOTO_SIZES), APP_PHOTO_SIZES);
      EXPECT_EQ(status_get(S_88), 28u);
      const char16_t* first = hd ? (system ? u"1920x1080 25p 16:9" : u"1920x1080 30p 16:9")
                                 : (system ? u"1280x720 25p 16:9" : u"1280x720 30p 16:9");
      // The texts fill consecutive string ids from 136, so the last one is 144 for nine modes and
      // 141 for six. The slower clock loses the 1920x1080 entries at the top and starts with
      // 1280x720, while both lists end in the same two 320x240 modes.
      EXPECT_EQ(g_dev.strings[136], first);
      EXPECT_EQ(g_dev.strings[136 + n - 1], u"320x240 120p 4:3");
      EXPECT_EQ(g_dev.strings[136 + n - 2], system ? u"320x240 25p 4:3" : u"320x240 30p 4:3");
      EXPECT_EQ(g_dev.strings[370], u"3.0M (2048x1536 4:3)");
      EXPECT_EQ(g_dev.strings[374], u"16M (4608x3456 4:3)");
    }
}
TEST(VideoModes, ValidationAndTheListsByTheClock) { app_run(validate_body); }

void sensor_body() {
  recorder_defaults(0);
  for (uint32_t code : {0u, 4u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 27u, 28u, 29u}) {
    // 77 is a marker: a refused code must leave the caller's value as it was, besides returning
    // -1.
    uint8_t out = 77;
    EXPECT_EQ(app_sensor_set_mode(code, &out), -1) << code;
    EXPECT_EQ(out, 77) << code;
  }
  struct row {
    uint32_t code;
    uint8_t ntsc, pal;
  };
  // For modes 1 to 5 the 50 Hz id is the other one plus 5, so code 9 gives 4 and 9. Codes 13 and
  // 10 break the pattern with 13 and 14, and code 26 has the same id under both systems.
  for (row r : {row{1, 1, 6}, row{2, 1, 6}, row{6, 1, 6}, row{8, 3, 8}, row{9, 4, 9}, row{14, 4, 9}, row{13, 13, 14},
                row{10, 13, 14}, row{16, 5, 10}, row{12, 5, 10}, row{26, 0x10, 0x10}})
    for (uint32_t system : {0u, 1u}) {
      recorder_defaults(system);
      uint8_t out = 0;
      EXPECT_EQ(app_sensor_set_mode(r.code, &out), 0);
      EXPECT_EQ(out, system ? r.pal : r.ntsc) << r.code;
    }
  // The input mode and the recorder's mode, with the colour style of a small picture.
  recorder_defaults(0);
  // Starts from a mode other than the expected 5, so that the status proves the call changed it.
  // The recorder then gets input mode 5 and entry 24, both derived from code 16.
  status_set(S_VIN_MODE, 4);
  pref_set(P_VIDEO_RESOLUTION, 16);
  app_rec_apply_video_mode();
  EXPECT_EQ(status_get(S_VIN_MODE), 5u);
  EXPECT_EQ(g_dev.image, (std::vector<fake_device::call>{{0xB6000889u, 1, 0}}));
  EXPECT_EQ(g_dev.recorder, (std::vector<setting>{{APP_REC_VIDEO_MODE, {5, 0, 24}}}));
  pref_set(P_VIDEO_RESOLUTION, 9);
  app_sensor_update_mode();
  EXPECT_EQ(status_get(S_VIN_MODE), 4u);
  // Resolution class values.
  for (auto [code, v] :
       std::vector<std::pair<uint32_t, uint32_t>>{{0, 76}, {18, 76}, {9, 54}, {15, 35}, {16, 20}, {19, 12}})
    EXPECT_EQ(app_input_class_value(code), v) << code;
  // These codes have no class value of their own and return the last one given out. The 12 is left
  // by code 19 at the end of the loop above, so the order of the two loops matters.
  for (uint32_t code : {4u, 17u, 20u, 28u}) EXPECT_EQ(app_input_class_value(code), 12u) << "unchanged by " << code;
}
TEST(VideoModes, SensorModeIdsAndClassValues) {
  app_run(sensor_body);
  EXPECT_TRUE(printed("Sensor ov5653 doesn't support this resolution"));
}

void yuv_body() {
  recorder_defaults(0);
  // The three equal calls depend on each other: the composite signal alternates between ports 3
  // and 2, beginning with 3, and the state is kept between calls. The other signals have a fixed
  // port, and no signal gives 0x80.
  EXPECT_EQ(app_yuv_port_code(0x2), 3u);
  EXPECT_EQ(app_yuv_port_code(0x2), 2u);
  EXPECT_EQ(app_yuv_port_code(0x2), 3u);
  EXPECT_EQ(app_yuv_port_code(0x8), 4u);
  EXPECT_EQ(app_yuv_port_code(0x1), 1u);
  EXPECT_EQ(app_yuv_port_code(0x4), 2u);
  EXPECT_EQ(app_yuv_port_code(0), 0x80u);
  struct row {
    uint32_t mode, hd, mask;
  };
  // The mask is a set of bits. Mode 115 gives 0x1800000, which is bits 23 and 24, and 23 is also
  // the first resolution code that mode supports in the signal test further down.
  for (row r : {row{100, 0, 0x1580000}, row{117, 0, 0x1900000}, row{101, 1, 0x1940000}, row{118, 0, 0x1600000},
                row{119, 0, 0x1400000}, row{123, 0, 0x1800000}, row{115, 0, 0x1800000}, row{131, 0, 0x1800000}}) {
    status_set(S_VIN_MODE, r.mode);
    status_set(S_HD_CAPABLE, r.hd);
    EXPECT_EQ(app_yuv_set_supported(), 0);
    EXPECT_EQ(status_get(S_YUV_MODES), r.mask) << r.mode;
  }
  // Mode 105 has no list. The marker value shows that the refusal keeps the earlier list instead
  // of clearing it.
  status_set(S_YUV_MODES, 0x1234);
  status_set(S_VIN_MODE, 105);
  EXPECT_EQ(app_yuv_set_supported(), -1);
  EXPECT_EQ(status_get(S_YUV_MODES), 0x1234u);
}
TEST(VideoModes, YuvPortsAlternateAndSupportedLists) {
  app_run(yuv_body);
  EXPECT_TRUE(printed("Unknown YUV signal"));
  EXPECT_TRUE(printed("YUV_NOT_SUPPORTED"));
}

// The video mode sets the recorder saw (input mode, port, encode entry).
std::vector<std::vector<uint32_t>> modes_set() {
  std::vector<std::vector<uint32_t>> out;
  // The recorder receives other settings too; these are skipped and the order is kept, so the last
  // element is the last video mode set.
  for (const setting& r : g_dev.recorder)
    if (r.what == APP_REC_VIDEO_MODE) out.push_back(r.v);
  return out;
}

// Following the decoder's signal: the composite input found from the default (its port and then its
// standard's mode, the resolution made one the mode supports), a standard other than the mode's, no
// lock at all, and no standard; the resync puts the mode back when none is found and does nothing while
// a recorder is busy.
void yuv_follow_body() {
  struct row {
    const char* name;
    uint32_t mode, port;
    int32_t lock;
    uint8_t standard;
    int32_t answer;
    uint32_t mode_after, port_after;
    std::vector<std::vector<uint32_t>> sets;   // the recorder's video modes, in order
  };
  // 115 and 104 support 720x480 60i (code 23, entry 14) first; code 9 is entry 11.
  const row rows[] = {
      {"composite from the default", 101, 1, 0x2, 115, 0x2, 115, 3, {{115, 3, 14}}},
      {"another standard", 115, 3, 0x2, 104, 0x2, 104, 2, {{115, 2, 14}, {104, 2, 14}}},
      {"no lock", 104, 4, 0, 0xff, -1, 104, 1, {{104, 1, 11}}},
      {"locked, no standard", 115, 2, 0x2, 0xff, 0, 115, 3, {{115, 3, 14}}},
  };
  for (const row& r : rows) {
    recorder_defaults(0);
    // Restarts the port alternation, so the first composite port is 3, as the first and last rows
    // expect. The second row already sits on port 3 and uses up that answer below, which makes the
    // search move to port 2.
    app_vmode_reset();
    pref_set(P_VIDEO_RESOLUTION, 9);
    status_set(S_VIN_MODE, r.mode);
    status_set(S_VIN_SUBMODE, r.port);
    g_dev.yuv_lock = r.lock;
    g_dev.yuv_standard = r.standard;
    if (r.port == 3) app_yuv_port_code(0x2);   // the next composite port is 2
    EXPECT_EQ(app_yuv_follow_signal(), r.answer) << r.name;
    EXPECT_EQ(status_get(S_VIN_MODE), r.mode_after) << r.name;
    EXPECT_EQ(status_get(S_VIN_SUBMODE), r.port_after) << r.name;
    EXPECT_EQ(modes_set(), r.sets) << r.name;
    // Left out for the row without a lock, where the resolution is not adapted: its set still
    // carries entry 11, the one for code 9.
    if (r.lock) EXPECT_EQ(pref_get(P_VIDEO_RESOLUTION), 23u) << r.name << ": a code the mode supports";
  }
  // The resync: no standard found puts the mode and port back; a recorder busy stops it at once.
  recorder_defaults(0);
  app_vmode_reset();
  status_set(S_VIN_MODE, 101);
  status_set(S_VIN_SUBMODE, 1);
  g_dev.yuv_lock = 0x2;
  g_dev.yuv_standard = 0xff;
  EXPECT_EQ(app_yuv_resync(), 0);
  EXPECT_EQ(status_get(S_VIN_MODE), 101u);
  EXPECT_EQ(status_get(S_VIN_SUBMODE), 1u);
  // Only the last set is compared, because the search may program other modes before the old one
  // is put back. The entry is computed from the preference as it stands now, since the search may
  // have changed the resolution as well.
  EXPECT_EQ(modes_set().back(),
            (std::vector<uint32_t>{101, 1, uint32_t(app_rec_mode_index(pref_get(P_VIDEO_RESOLUTION)))}));
  g_dev.recorder.clear();
  // A standard can now be found, so a resync that went ahead would program the recorder. The empty
  // list therefore shows that the busy flag stopped it before the search.
  g_dev.yuv_standard = 115;
  app_table[17]->flags |= APP_BUSY;
  EXPECT_EQ(app_yuv_resync(), 0);
  EXPECT_TRUE(g_dev.recorder.empty()) << "17 busy";
  EXPECT_EQ(status_get(S_VIN_MODE), 101u);
}
TEST(VideoModes, TheYuvInputFollowsTheDecodersSignal) { app_run(yuv_follow_body, 10000); }

// Checks three separate decisions: which mode an output really gets for a requested one, whether
// the output counts as HD, and which slot a resolution asks for.
void vout_body() {
  recorder_defaults(0);   // NTSC slots A-F: 0, 3, 12, 1, 2, 5; the panel 0x24
  struct row {
    uint32_t type, hd, sink, requested;
    uint32_t mode, variant;
  };
  constexpr uint32_t ALL = 0xffffffffu;
  // Bit n of the sink stands for mode n. Over HDMI a request for slot A (0) gives B (3) even when
  // the sink offers everything. A missing mode falls to a lower slot: with only bits 2 and 5, a
  // request for 0 ends at 2. With no bit at all the panel's 0x24 is used. An unknown output type
  // passes the request through.
  for (row r : {row{0, 0, 0, 0, 0x24, 9}, row{1, 0, 0, 0, 5, 1}, row{1, 1, 0, 12, 3, 2}, row{1, 1, 0, 5, 5, 1},
                row{1, 2, 0, 1, 1, 1}, row{2, 0, ALL, 0, 3, 2}, row{2, 0, ALL & ~(1u << 12), 12, 3, 2},
                row{2, 0, ALL, 12, 12, 2}, row{2, 0, (1u << 2) | (1u << 5), 0, 2, 2}, row{2, 0, 1u << 5, 3, 5, 1},
                row{2, 0, 0, 3, 0x24, 9}, row{0xff, 0, 0, 7, 7, 9}}) {
    status_set(S_VOUT_TYPE, r.type);
    status_set(S_VOUT_HD, r.hd);
    status_set(S_HDMI_MODES, r.sink);
    // 9 is a marker for the variant. It survives in the panel and unknown output rows, which shows
    // that those paths do not write it.
    status_set(S_VOUT_VARIANT, 9);
    EXPECT_EQ(app_select_vout_mode(r.requested), r.mode) << r.type << " " << r.requested;
    EXPECT_EQ(status_get(S_VOUT_VARIANT), r.variant) << r.type << " " << r.requested;
  }
  // The HD flag: slots D, E and F are not HD; else HDMI or HD TV by the resolution.
  struct hd_row {
    uint32_t type, hd, code, mode, flag;
  };
  // The second and third rows differ only in the resolution: HDMI in slot B gives 0 for code 9 and
  // 1 for code 12.
  for (hd_row r : {hd_row{2, 0, 9, 5, 0}, hd_row{2, 0, 9, 3, 0}, hd_row{2, 0, 12, 3, 1}, hd_row{1, 1, 2, 0, 0},
                   hd_row{1, 0, 2, 0, 1}, hd_row{0, 0, 12, 0x24, 1}}) {
    status_set(S_VOUT_TYPE, r.type);
    status_set(S_VOUT_HD, r.hd);
    pref_set(P_VIDEO_RESOLUTION, r.code);
    app_update_vout_hd_flag(r.mode);
    EXPECT_EQ(status_get(S_OUTPUT_HD), r.flag) << r.type << " " << r.code << " " << r.mode;
  }
  // The mode by resolution.
  status_set(S_VOUT_TYPE, 0);
  // Slots A to F appear here as 0, 3, 12, 1, 2 and 5. Code 30 has no row in the mode table and
  // gets F.
  for (auto [code, mode] : std::vector<std::pair<uint32_t, uint32_t>>{
           {1, 0}, {2, 12}, {3, 3}, {9, 1}, {10, 2}, {16, 5}, {24, 5}, {30, 5}}) {
    pref_set(P_VIDEO_RESOLUTION, code);
    EXPECT_EQ(app_vout_mode_for_resolution(), mode) << code;
  }
}
TEST(VideoOutput, ModeSelectionByOutputAndSink) {
  app_run(vout_body);
  EXPECT_TRUE(printed("HDMI capability does not meet requirement, use LCD"));
}

// One sequence in which each step starts from the status the previous one left, so the steps
// cannot be reordered freely. A programmed output is recorded as device, mode, variant and extra.
void set_vout_body() {
  recorder_defaults(0);
  status_set(S_VOUT_TYPE, 0);
  pref_set(P_VIDEO_RESOLUTION, 16);
  EXPECT_EQ(app_set_vout_mode(5), 0);
  EXPECT_EQ(g_dev.vouts, (std::vector<std::vector<uint32_t>>{{0, 0x24, 0, 0}}));
  // Two values are kept: the mode that was asked for, 5, and the one really programmed, 0x24 for
  // the panel.
  EXPECT_EQ(status_get(S_VOUT_MODE), 5u);
  EXPECT_EQ(status_get(S_VOUT_SELECTED), 0x24u);
  EXPECT_EQ(g_dev.graphics, (std::vector<fake_device::call>{{0xB500000Bu, 0, 1}})) << "the panel's layout";
  // The same again does nothing.
  app_set_vout_mode(5);
  EXPECT_EQ(g_dev.vouts.size(), 1u);
  // HDMI with a sink of F: the TV layout.
  status_set(S_VOUT_TYPE, 2);
  status_set(S_HDMI_MODES, 1u << 5);
  g_dev.graphics.clear();
  app_set_vout_mode(1);
  EXPECT_EQ(g_dev.vouts.back(), (std::vector<uint32_t>{2, 5, 1, 0}));
  EXPECT_EQ(g_dev.graphics, (std::vector<fake_device::call>{{0xB500000Bu, 0, 0}}));
  // A sink without F: the panel is programmed, its back-light on.
  status_set(S_HDMI_MODES, 0);
  g_dev.level[16] = 0;
  app_set_vout_mode(3);
  // The variant 1 is left over from the HDMI step before, since falling back to the panel does not
  // set it. The back-light level was zeroed first so that the 1 must come from this call.
  EXPECT_EQ(g_dev.vouts.back(), (std::vector<uint32_t>{0, 0x24, 1, 0}));
  EXPECT_EQ(g_dev.level[16], 1);
  // No output: nothing programmed; a refused mode keeps the layout.
  status_set(S_VOUT_TYPE, 0xff);
  size_t n = g_dev.vouts.size();
  app_set_vout_mode(4);
  EXPECT_EQ(g_dev.vouts.size(), n);
  status_set(S_VOUT_TYPE, 1);
  g_dev.vout_answer = -1;
  g_dev.graphics.clear();
  EXPECT_EQ(app_set_vout_mode(4), -1);
  EXPECT_TRUE(g_dev.graphics.empty());
}
TEST(VideoOutput, SetModeProgramsTheOutputOnceAndItsLayout) { app_run(set_vout_body); }

// A movie's mode by its width, interlace flag and rate (the NTSC slots A-F: 0, 3, 12, 1, 2, 5), and the
// television's output switched to it only when it differs; the panel keeps its own.
void movie_vout_body() {
  recorder_defaults(0);
  struct row {
    uint32_t width, interlace, rate, hd, mode;
  };
  status_set(S_VOUT_MODE, 5);
  // For progressive 1920 the rate decides: 30 gives slot C (12), while 31 and 60 give A (0).
  // Interlaced 1920 and 1440 give B (3). Width 848 depends on the clock: D (1) when HD capable,
  // otherwise E (2).
  for (row r : {row{320, 0, 30, 1, 2}, row{352, 0, 25, 1, 2}, row{640, 0, 30, 1, 2}, row{720, 2, 59, 1, 2},
                row{1280, 0, 60, 1, 1}, row{848, 0, 30, 1, 1}, row{848, 0, 30, 0, 2}, row{1920, 2, 59, 1, 3},
                row{1440, 2, 29, 1, 3}, row{1920, 0, 60, 1, 0}, row{1920, 0, 31, 1, 0}, row{1920, 0, 30, 1, 12},
                row{1000, 0, 30, 1, 5}}) {
    status_set(S_HD_CAPABLE, r.hd);
    EXPECT_EQ(app_vout_mode_for_video(r.width, r.interlace, r.rate), r.mode) << r.width << " " << r.interlace;
  }
  status_set(S_HD_CAPABLE, 1);
  status_set(S_VOUT_TYPE, 0);
  status_set(S_VOUT_MODE, 1);
  g_dev.vouts.clear();
  app_vout_for_video(320, 0, 30);
  EXPECT_TRUE(g_dev.vouts.empty()) << "the panel keeps its mode";
  status_set(S_VOUT_TYPE, 2);
  // A sink that offers every mode keeps the fallback out of the way, so the programmed modes are
  // the ones the movies ask for. The 640 movie wants mode 2 again and adds no record.
  status_set(S_HDMI_MODES, 0xffffffffu);
  app_vout_for_video(320, 0, 30);
  app_vout_for_video(640, 0, 30);
  app_vout_for_video(1920, 2, 59);
  EXPECT_EQ(g_dev.vouts, (std::vector<std::vector<uint32_t>>{{2, 2, 2, 0}, {2, 3, 2, 0}}))
      << "E for the SD movie once, then B for the 1080i one";
  EXPECT_EQ(status_get(S_VOUT_MODE), 3u);
}
TEST(VideoOutput, AMoviesModeByItsWidthScanAndRate) { app_run(movie_vout_body); }

void flash_body() {
  struct row {
    uint32_t mode, sequence, aeb;
    uint16_t line;
    uint32_t after;
  };
  // A sequence capture or AEB does more than switch the line off: the preference itself is set to
  // 0, so the flashlight stays off after the blocker ends.
  for (row r : {row{2, 0, 0, 1, 2}, row{1, 0, 0, 1, 1}, row{2, 1, 0, 0, 0}, row{1, 0, 1, 0, 0}, row{0, 0, 0, 0, 0}}) {
    app_fixture_reset();
    pref_set(P_FLASHLIGHT, r.mode);
    pref_set(P_SEQUENCE_CAPTURE, r.sequence);
    pref_set(P_AEB_MODE, r.aeb);
    // The line starts at the opposite of the expected level, so the check passes only if the call
    // drives it.
    g_dev.level[46] = r.line ? 0 : 1;
    EXPECT_EQ(app_set_flashlight(), 0);
    EXPECT_EQ(g_dev.level[46], r.line) << r.mode << r.sequence << r.aeb;
    EXPECT_EQ(pref_get(P_FLASHLIGHT), r.after);
  }
  // Playback by the core clock.
  struct play {
    uint32_t hd, width, fps;
    uint8_t cavlc;
    int result;
  };
  // With the faster clock even 1920 with CAVLC plays. With the slower one CAVLC is refused at any
  // size tried, here 640 at 30, and otherwise width and rate count together: 1280 passes at 30 but
  // not at 60, and 848 passes at 60.
  for (play p : {play{1, 1920, 30, 1, 0}, play{0, 640, 30, 1, -1}, play{0, 1920, 30, 0, -1}, play{0, 1440, 25, 0, -1},
                 play{0, 1280, 60, 0, -1}, play{0, 1280, 30, 0, 0}, play{0, 848, 60, 0, 0}}) {
    status_set(S_HD_CAPABLE, p.hd);
    EXPECT_EQ(app_check_video_playable({p.width, p.fps, p.cavlc}), p.result) << p.width << " " << p.fps;
  }
}
TEST(Flashlight, BlockersTurnItOffAndPlaybackByTheClock) {
  app_run(flash_body);
  EXPECT_TRUE(printed("Flashlight mode is ON"));
  EXPECT_TRUE(printed("Flashlight mode is AUTO"));
  EXPECT_TRUE(printed("Flashlight mode is OFF"));
  EXPECT_TRUE(printed("Not support CAVLC. Cannot playback it"));
}

}   // namespace

namespace {

// Follows the whole choice from the plug flags to the programmed output. In the rows with a
// working sink the HDMI mode status is the sink's answer plus one: 0 gives 1 and 1 gives 2.
void output_device_body() {
  struct row {
    uint32_t hdmi, tv, av;
    int32_t sink;
    uint32_t modes;
    uint32_t type, hdmi_flag_after, hdmi_mode;
    std::vector<uint32_t> vout;   // device, mode, variant, extra
  };
  constexpr uint32_t F = 1u << 5;
  const row rows[] = {
      // A sink of F only: HDMI in F (code 9 asks D, which falls to E and F).
      {1, 0, 0, 1, F, 2, 1, 2, {2, 5, 1, 0}},
      {1, 0, 0, 0, F | 1u << 1, 2, 1, 1, {2, 1, 2, 0}},
      // A sink that does not answer: the flag goes, the panel.
      {1, 0, 0, -1, 0, 0, 0, 0, {0, 0x24, 0, 0}},
      // The TV line or the AV output: the TV (slot F at byte 0x13 = 0).
      {0, 1, 0, -1, 0, 1, 0, 0, {1, 5, 1, 0}},
      {0, 0, 1, -1, 0, 1, 0, 0, {1, 5, 1, 0}},
      {0, 0, 0, -1, 0, 0, 0, 0, {0, 0x24, 0, 0}},
  };
  for (const row& r : rows) {
    app_fixture_in_recorder();
    app_build_video_mode_table();
    pref_set(P_TV_TYPE, 0);
    app_read_display_options();
    app_util_reset();
    pref_set(P_VIDEO_RESOLUTION, 9);
    status_set(S_VOUT_HD, 0);
    status_set(S_VOUT_VARIANT, 0);
    status_set(S_HDMI_PLUGIN_FLAG, r.hdmi);
    status_set(S_TV_PLUGIN_FLAG, r.tv);
    status_set(S_AV_OUT_FLAG, r.av);
    g_dev.hdmi_sink = r.sink;
    g_dev.hdmi_modes = r.modes;
    g_dev.vouts.clear();
    g_dev.display.clear();
    app_select_output_device();
    EXPECT_EQ(status_get(S_VOUT_TYPE), r.type) << r.hdmi << r.tv << r.av << " " << r.sink;
    EXPECT_EQ(status_get(S_HDMI_PLUGIN_FLAG), r.hdmi_flag_after);
    if (r.hdmi_flag_after) {
      EXPECT_EQ(status_get(S_HDMI_MODE), r.hdmi_mode);
      EXPECT_EQ(status_get(S_HDMI_MODES), r.modes);
    }
    // Holds in every row, because it is the requested slot and depends on the resolution alone.
    // What the output could really take is in the record checked below.
    EXPECT_EQ(status_get(S_VOUT_MODE), 1u) << "slot D for 1280 x 720 at 30";
    ASSERT_EQ(g_dev.vouts.size(), 1u);
    EXPECT_EQ(g_dev.vouts[0], r.vout) << r.hdmi << r.tv << r.av << " " << r.sink;
    // The panel's setting only when the recorder shows on the panel.
    bool panel = r.type == 0;
    EXPECT_EQ(std::count_if(g_dev.display.begin(), g_dev.display.end(),
                            [](const fake_device::call& c) { return c.cmd == 0xB7000019u; }),
              panel ? 1 : 0);
  }
}
TEST(VideoOutput, SelectOutputDeviceByWhatIsPlugged) { app_run(output_device_body); }

}   // namespace

namespace {

// Entering asks for a transition only when pre-recording is on, the state is 1 and the application
// is 0x10 or 0x12; the state then becomes 2. Of these two, only 0x10 also gets the pipeline and
// encoder settings.
void pre_record_body() {
  using transit = std::pair<int32_t, uint32_t>;
  struct row {
    int app;
    uint32_t pre, state;
    bool gop;   // the image pipeline, output and GOP of the recorder applications
    std::vector<transit> asked;
    uint32_t state_after;
  };
  for (row r : {row{0x10, 1, 1, true, {{0xe, 0x30000000u}}, 2}, row{0x12, 1, 1, false, {{0xe, 0x30000000u}}, 2},
                row{0x10, 0, 1, false, {}, 1}, row{0x10, 1, 3, false, {}, 3}, row{0x14, 1, 1, false, {}, 1}}) {
    app_fixture_in_recorder();
    pref_set(P_PRE_RECORD, r.pre);
    pref_set(P_VIDEO_RESOLUTION, 16);
    status_set(S_REC_READY, r.state);
    // The result follows the preference alone: state 3 and application 0x14 also return 0,
    // although nothing is asked for and the state stays.
    EXPECT_EQ(app_enter_record_mode(r.app, 1), r.pre ? 0 : -1);
    EXPECT_EQ(g_dev.transits, r.asked) << r.app << " " << r.pre << " " << r.state;
    EXPECT_EQ(status_get(S_REC_READY), r.state_after);
    bool prepared =
        std::find(g_dev.image.begin(), g_dev.image.end(), fake_device::call{0xB60008A4u, 0, 0}) != g_dev.image.end();
    EXPECT_EQ(prepared, r.gop) << r.app;
    // Both flags are gathered over the whole list, so the order of the settings and any others
    // among them do not matter.
    bool cavlc = false, gop = false;
    for (const setting& s : g_dev.recorder) {
      cavlc = cavlc || (s.what == 0xba002026u && s.v == std::vector<uint32_t>{1});
      gop = gop || s.what == APP_REC_GOP;
    }
    EXPECT_EQ(cavlc, r.gop) << "CAVLC for 320 x 240";
    EXPECT_EQ(gop, r.gop);
  }
  // Leaving the pre-recording: preview again.
  app_fixture_in_recorder();
  pref_set(P_PRE_RECORD, 1);
  // The way out starts from state 2, which entering leaves behind. A second argument of 0 asks for
  // transition 1 and brings the state back to 1.
  status_set(S_REC_READY, 2);
  EXPECT_EQ(app_enter_record_mode(0x10, 0), 0);
  EXPECT_EQ(g_dev.transits, (std::vector<transit>{{1, 0x30000000u}}));
  EXPECT_EQ(status_get(S_REC_READY), 1u);
}
TEST(RateControl, PreRecordingEnteredFromPreviewAndLeft) { app_run(pre_record_body); }

}   // namespace

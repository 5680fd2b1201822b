// Application 13 (the firmware update) over the car recorder: the card check's firmware file asks
// its question; NO, a card pulled during the question and an update that cannot start leave the
// preferences as the user had them and return to the recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "tests/src/system/system_fixture.h"

namespace {

struct fw_case {
  const char* name;
  std::vector<uint32_t> words;   // after the question is open
  const char* says;              // printed on the way ("" nothing asked)
};

fw_case g_case;
std::string g_log;

void fw_body() {
  app_fixture_in_recorder();
  pref_set(P_VIDEO_RESOLUTION, 16);   // the car defaults make it 2
  pref_set(P_MIC_OFF, 1);
  status_set(S_STORAGE_STATE, 2);
  status_set(S_MARKER_DRIVE, 3);
  app_handle_word(0x40050003u);   // the card check found the firmware file
  app_pump();
  g_log = "app " + std::to_string(app_current_id()) + " pending " + std::to_string(status_get(S_FW_UPDATE_PENDING));
  for (uint32_t w : g_case.words) app_handle_word(w);
  app_pump();
  g_log += " then app " + std::to_string(app_current_id()) + " pending " +
           std::to_string(status_get(S_FW_UPDATE_PENDING)) + " resolution " +
           std::to_string(pref_get(P_VIDEO_RESOLUTION)) + " mic_off " + std::to_string(pref_get(P_MIC_OFF));
}

class FwUpdate : public testing::TestWithParam<fw_case> {};

TEST_P(FwUpdate, WithoutAnUpdateThePreferencesStayAndTheRecorderComesBack) {
  g_case = GetParam();
  app_run(fw_body);
  EXPECT_EQ(g_log, "app 13 pending 1 then app 16 pending 0 resolution 16 mic_off 1");
  if (g_case.says[0]) {
    EXPECT_TRUE(printed(g_case.says));
  }
  EXPECT_EQ(printed("Firmfl: programming the firmware file"), std::string(g_case.name).rfind("yes", 0) == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FwUpdate,
    testing::Values(
        // The question opens on YES: right moves to NO, OK chooses it.
        fw_case{"no", {0xfffe0003u, 0xfffe0011u}, ""},
        // YES: the update is asked of the asynchronous operations (none run on this kernel: refused).
        fw_case{"yes_the_operation_refused", {0xfffe0011u}, "Firmfl: programming the firmware file"},
        // The board's OK is the record key: it answers as the OK word does.
        fw_case{"no_by_the_board", {0xfffe0003u, 0xfffe000cu}, ""},
        fw_case{"yes_by_the_board", {0xfffe000cu}, "Firmfl: programming the firmware file"},
        fw_case{"card_pulled", {0xf0010001u}, "Illegal operation: Remove card during IO/busy"},
        fw_case{"card_changed", {0xf0020004u}, ""}),
    [](const testing::TestParamInfo<fw_case>& i) { return std::string(i.param.name); });

// A finished operation that the application did not ask for changes nothing: the question stays.
void stray_body() {
  app_fixture_in_recorder();
  status_set(S_STORAGE_STATE, 2);
  app_handle_word(0x40050003u);
  app_pump();
  pref_set(P_MIC_OFF, 1);
  app_handle_word(0x40060000u);
  app_pump();
  g_log = "app " + std::to_string(app_current_id()) + " mic_off " + std::to_string(pref_get(P_MIC_OFF)) +
          " power-offs " + std::to_string(g_dev.power_offs);
}
TEST(FwUpdateStray, AFinishedOperationItDidNotAskForChangesNothing) {
  app_run(stray_body);
  EXPECT_EQ(g_log, "app 13 mic_off 1 power-offs 0");
}

}   // namespace

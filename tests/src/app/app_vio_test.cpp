// The input and output selector (application 2) over the car recorder on the frame's fakes: its keys
// by a script, what an entry applies, and the way back once both panels are confirmed.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vio.h"

namespace {

constexpr uint32_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, LEFT = 0xfffe0002u, RIGHT = 0xfffe0003u, OK = 0xfffe0011u;
constexpr app_field S_VIO_COMPLETE{0x08, 1}, S_VIO_STATE{0x09, 1}, S_VIO_FOCUS{0x0a, 2};
constexpr uint32_t BIND = 0xB5000010u, PANEL_SETTING = 0xB7000019u;

app_record& vio() { return *app_table[APP_VIO]; }

// The string ids bound to the six row texts (objects 159-164), in the order last sent.
std::vector<uint32_t> rows_bound() {
  std::vector<uint32_t> ids;
  for (const fake_device::call& c : g_dev.graphics)
    if (c.cmd == BIND && c.a >= 159 && c.a <= 164) ids.push_back(static_cast<uint32_t>(c.b));
  return ids;
}

size_t beeps_of(uint32_t id) {
  size_t n = 0;
  for (uint32_t b : g_dev.beeps) n += b == id;
  return n;
}

void keys(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) vio().on_message(w);
}

void selector_body() {
  app_fixture_in_recorder();
  app_switch_to(APP_VIO);
  ASSERT_EQ(app_current_id(), APP_VIO);
  EXPECT_EQ(vio().parent, 16);
  EXPECT_TRUE(vio().flags & APP_BUSY) << "busy until both panels are confirmed";
  EXPECT_EQ(g_dev.transits.back(), (std::pair<int32_t, uint32_t>{7, 0x10000000u}));
  EXPECT_EQ(rows_bound(), (std::vector<uint32_t>{47, 56})) << "VIN focused: SENSOR, YUV AUTO DETECT";
  vio().on_message(0x00000007u);
  EXPECT_TRUE(vio().flags & APP_IDLE);

  // Right and OK open VOUT; up at the first entry and down at the last only beep.
  g_dev.graphics.clear();
  g_dev.beeps.clear();
  keys({RIGHT, OK});
  EXPECT_EQ(status_get(S_VIO_FOCUS), 2u);
  EXPECT_EQ(rows_bound(), (std::vector<uint32_t>{61, 62, 63, 64}));
  EXPECT_EQ(vio().state & 2u, 2u) << "the VOUT list is open";
  keys({UP});
  EXPECT_EQ(vio_vout.current, 0);
  keys({DOWN, DOWN, DOWN, DOWN});
  EXPECT_EQ(vio_vout.current, 3);
  EXPECT_EQ(vio_vout.cursor, 3);
  EXPECT_EQ(beeps_of(2), 7u);

  // OK on LCD sets only its byte.
  status_set(S_HDMI_PLUGIN_FLAG, 0);
  g_dev.display.clear();
  g_dev.vouts.clear();
  keys({OK});
  EXPECT_EQ(status_get(S_LCD_ON), 1u);
  EXPECT_EQ(status_get(S_VOUT_TYPE), APP_VOUT_PANEL);
  for (const fake_device::call& c : g_dev.display) EXPECT_NE(c.cmd, PANEL_SETTING);
  EXPECT_TRUE(g_dev.vouts.empty()) << "the panel's mode was already set";
  EXPECT_EQ(status_get(S_VIO_STATE), 2u);
  EXPECT_EQ(vio().state & 2u, 0u) << "the list closed";

  // OK on HDMI (a sink that answers) switches the output to it.
  g_dev.hdmi_sink = 0;
  keys({OK, UP, UP, UP, OK});
  EXPECT_EQ(vio_vout.selected, 0);
  EXPECT_EQ(status_get(S_HDMI_PLUGIN_FLAG), 1u);
  EXPECT_EQ(status_get(S_LCD_ON), 0u);
  EXPECT_EQ(status_get(S_VOUT_TYPE), APP_VOUT_HDMI);
  EXPECT_FALSE(g_dev.vouts.empty()) << "the output programmed again";

  // A key the overlay does not use reaches the recorder below it.
  keys({0x4006ff03u});
  EXPECT_EQ(pref_get(P_MOTION_DETECT), 1u) << "the recorder's motion detection went on";
  EXPECT_EQ(app_current_id(), APP_VIO);

  // VIN confirmed too: the selection is complete, and the next OK leaves for the recorder.
  keys({LEFT, OK, OK});
  EXPECT_EQ(status_get(S_VIO_STATE), 0x0fu);
  EXPECT_EQ(status_get(S_VIO_COMPLETE), 1u);
  EXPECT_EQ(app_current_id(), APP_VIO);
  keys({OK});
  EXPECT_EQ(app_current_id(), 16);
  EXPECT_FALSE(vio().flags & APP_BUSY);
}
TEST(Vio, KeysOpenAListMoveInItApplyAnEntryAndLeaveOnceBothPanelsAreConfirmed) { app_run(selector_body); }

}   // namespace

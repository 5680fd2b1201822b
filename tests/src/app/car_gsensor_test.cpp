// The G-sensor monitor and its calibration on a fake register file: the automatic lock by a table of
// jolts, sensitivities, slots and clip times; the offsets a calibration stores in object (0, 1).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "board_prints.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/car/car_gsensor.h"

namespace {

int8_t g_raw[3];   // counts on X, Y, Z
std::vector<uint32_t> g_regs_read;

int fake_read(uint32_t reg, uint16_t* value) {
  g_regs_read.push_back(reg);
  *value = reg >= 0x41 && reg <= 0x43 ? static_cast<uint8_t>(g_raw[reg - 0x41]) : 0x05;
  return 0;
}
const gsensor_bus_ops FAKE_BUS = {fake_read};

void set_raw(int x, int y, int z) {
  g_raw[0] = static_cast<int8_t>(x);
  g_raw[1] = static_cast<int8_t>(y);
  g_raw[2] = static_cast<int8_t>(z);
}

// The car recorder current and busy on the card, its clip past 3 s, the sensor at rest.
void recording(uint32_t sensitivity) {
  app_fixture_in_recorder();
  app_table[16]->flags |= APP_BUSY;
  pref_set(P_GSENSOR_TRIGGER, sensitivity);
  gsensor = gsensor_state{};
  // The clip just begun: the first sample, compared with the zero before it, locks nothing.
  car_clip = car_clip_state{0, 0, 1, 1};
  gsensor_set_bus_ops(&FAKE_BUS);
  set_raw(0, 0, 64);
  gsensor_monitor(APP_TIMER_TICK);
  gsensor_monitor(APP_TIMER_TICK);
  EXPECT_EQ(car_clip.clip_locked, 0u);
  car_clip.elapsed_clip = 10;
}

int lock_lines() {
  int n = 0;
  for (const board_print_line& l : board_debug_lines()) n += l.text.find("Trigger auto lock") != std::string::npos;
  return n;
}

struct lock_case {
  const char* name;
  uint32_t sensitivity;   // pref 0xb7
  int axis;
  int counts;           // the jolt between two samples
  int8_t active_slot;   // sys_status 0x1e
  uint32_t elapsed;     // seconds of the clip
  bool busy;
  bool locks;
  uint32_t locked_mb = 0;   // locked since start: the quota is 1024
};

const std::vector<lock_case>& lock_cases() {
  static const std::vector<lock_case> c = {
      {"ten_counts_on_z_lock_at_1", 1, 2, 10, 4, 10, true, true},
      {"nine_counts_do_not", 1, 2, 9, 4, 10, true, false},
      {"minus_ten_on_x_lock", 1, 0, -10, 4, 10, true, true},
      {"sensitivity_0_never", 0, 2, 100, 4, 10, true, false},
      {"sensitivity_7_wants_more_than_1050", 7, 1, 67, 4, 10, true, false},
      {"sensitivity_7_at_68_counts", 7, 1, 68, 4, 10, true, true},
      {"first_3_seconds", 1, 2, 20, 4, 2, true, false},
      {"at_3_seconds", 1, 2, 20, 4, 3, true, true},
      {"internal_drive", 1, 2, 20, 0, 10, true, false},
      {"slot_1", 1, 2, 20, 1, 10, true, false},
      {"not_busy", 1, 2, 20, 4, 10, false, false},
      {"quota_below", 1, 2, 20, 4, 10, true, true, 1023},
      {"quota_reached_shows_notice_14", 1, 2, 20, 4, 10, true, false, 1024},
  };
  return c;
}

const lock_case* g_case;

void lock_body() {
  const lock_case& c = *g_case;
  recording(c.sensitivity);
  status_set(S_ACTIVE_SLOT, static_cast<uint8_t>(c.active_slot));
  car_clip.elapsed_clip = c.elapsed;
  if (!c.busy) app_table[16]->flags &= ~APP_BUSY;
  app_loop_set_locked_mb(c.locked_mb);
  int before = lock_lines();
  g_raw[c.axis] = static_cast<int8_t>(g_raw[c.axis] + c.counts);
  gsensor_monitor(APP_TIMER_TICK);
  EXPECT_EQ(car_clip.clip_locked, c.locks ? 1u : 0u);
  EXPECT_EQ(lock_lines() - before, c.locks ? 1 : 0);
  bool icon = false;
  for (const fake_device::call& k : g_dev.graphics) icon = icon || (k.cmd == 0xB500000Cu && k.b == GSENSOR_LOCK_ICON);
  EXPECT_EQ(icon, c.locks);
  EXPECT_EQ(notice_shown(14), c.locked_mb >= 1024);
  // A second jolt while the clip is locked changes nothing and logs nothing.
  g_raw[c.axis] = static_cast<int8_t>(g_raw[c.axis] - c.counts);
  gsensor_monitor(APP_TIMER_TICK);
  EXPECT_EQ(lock_lines() - before, c.locks ? 1 : 0);
  gsensor_set_bus_ops(nullptr);
  app_loop_reset();
}

class GsensorLock : public testing::TestWithParam<lock_case> {};
TEST_P(GsensorLock, AJoltAboveTheThresholdLocksTheClip) {
  g_case = &GetParam();
  app_run(lock_body);
}
INSTANTIATE_TEST_SUITE_P(Cases, GsensorLock, testing::ValuesIn(lock_cases()),
                         [](const testing::TestParamInfo<lock_case>& i) { return std::string(i.param.name); });

TEST(Gsensor, MilliGOfTheRawCountsTruncateTowardZero) {
  EXPECT_EQ(gsensor_milli_g(64), 1000);
  EXPECT_EQ(gsensor_milli_g(10), 156);
  EXPECT_EQ(gsensor_milli_g(9), 140);
  EXPECT_EQ(gsensor_milli_g(0xff), -15);   // -15.625
  EXPECT_EQ(gsensor_milli_g(0x80), -2000);
  EXPECT_EQ(gsensor_milli_g(0x17f), 1984);   // only the low byte counts
}

void calibrate_body() {
  recording(0);
  set_raw(2, -1, 60);
  g_regs_read.clear();
  pref_set(P_RESET_REQUEST, 1);   // the setup menu's reset confirmed, the restart to come
  gsensor_calibrate();
  EXPECT_EQ(pref_get(P_RESET_REQUEST), 1u) << "the pending reset stays for this start";
  EXPECT_EQ(g_regs_read.front(), 0x4eu) << "the identification register first";
  EXPECT_EQ(g_store.saves[1], 1) << "saved as object (0, 1)";
  ASSERT_EQ(g_store.object[1].size(), 1024u);
  const uint8_t* o = g_store.object[1].data() + 0xb8;
  EXPECT_EQ(static_cast<int16_t>(o[0] | o[1] << 8), -31);
  EXPECT_EQ(static_cast<int16_t>(o[2] | o[3] << 8), 15);
  EXPECT_EQ(static_cast<int16_t>(o[4] | o[5] << 8), 63);
  const uint8_t* reset = g_store.object[1].data() + P_RESET_REQUEST.offset;
  EXPECT_EQ(reset[0] | reset[1] << 8 | reset[2] << 16 | reset[3] << 24, 0) << "no reset saved into the defaults";
  pref_set(P_RESET_REQUEST, 0);
  gsensor_monitor(APP_TIMER_TICK);
  EXPECT_EQ(gsensor.sample[0], 0);
  EXPECT_EQ(gsensor.sample[1], 0);
  EXPECT_EQ(gsensor.sample[2], 1000);
  gsensor_show_xyz();
  EXPECT_STREQ(gsensor.text, "X:    0   Y:    0   Z: 1000");
  gsensor_set_bus_ops(nullptr);
}
TEST(Gsensor, CalibrationAtRestStoresTheOffsetsThatReadZeroZeroAThousand) { app_run(calibrate_body); }

}   // namespace

// The accelerometer model through the I2C driver as the G-sensor reads it (instance 0, protocol 2,
// 0x39): the readings at rest, the "accel" and "jolt" verbs and the end of a jolt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chips/accelerometer.h"
#include "events.h"
#include "periph_harness.h"
#include "src/drivers/periph/idc.h"

namespace {

std::vector<std::vector<uint16_t>> g_reads;

void read_now() {
  std::vector<uint16_t> v(4, 0xeeee);
  for (int a = 0; a < 3; a++) idc_read(0, 2, 0x39, 0x41 + a, &v[a], 1);
  idc_read(0, 2, 0x39, 0x4e, &v[3], 1);
  g_reads.push_back(v);
}

TEST(Accelerometer, ReadsRestVerbsAndJoltsThroughTheDriver) {
  periph_boot([] {
    std::string error;
    read_now();
    EXPECT_TRUE(board_run_verb("accel 2 -1 60", &error)) << error;
    read_now();
    EXPECT_TRUE(board_run_verb("jolt z 10 100", &error)) << error;
    read_now();
    dly_tsk(150);
    read_now();
    EXPECT_TRUE(board_run_verb("jolt x -200 50", &error)) << error;
    read_now();
    EXPECT_FALSE(board_run_verb("jolt w 10 100", &error));
    EXPECT_FALSE(board_run_verb("accel 0 0 200", &error));
  });
  drv_run_ms(2000);
  ASSERT_EQ(g_reads.size(), 5u);
  EXPECT_EQ(g_reads[0], (std::vector<uint16_t>{0, 0, 64, ACCEL_ID})) << "at rest";
  EXPECT_EQ(g_reads[1], (std::vector<uint16_t>{2, 0xff, 60, ACCEL_ID}));
  EXPECT_EQ(g_reads[2], (std::vector<uint16_t>{2, 0xff, 70, ACCEL_ID})) << "during the jolt";
  EXPECT_EQ(g_reads[3], (std::vector<uint16_t>{2, 0xff, 60, ACCEL_ID})) << "after it";
  EXPECT_EQ(g_reads[4][0], 0x80u) << "clamped to -128";
}

}   // namespace

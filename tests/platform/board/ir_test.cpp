// The IR receiver model fed by the remote-control model: the widths a NEC frame, a repeat frame and the
// other formats arrive as (in IR-clock ticks, within the ranges a decoder accepts), line 22 while widths
// wait, the FIFO overflow and its acknowledge, and the event verb "ir".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"
#include "chips/ir_remote.h"
#include "events.h"
#include "io.h"
#include "sim.h"
#include "soc/intc.h"
#include "soc/ir.h"

namespace ir_test {

constexpr uint32_t CONTROL = IR_BASE + 0x00, STATUS = IR_BASE + 0x04, DATA = IR_BASE + 0x08;

void board() {
  board_config cfg;
  board_create(cfg);
  writel(CONTROL, 0x4000);
  writel(CONTROL, 0x2184);
}

void nothing(void*, uint64_t) {}

// Drains the FIFO every 2 ms until the remote is done and 50 ms more have passed.
std::vector<uint32_t> receive_all() {
  std::vector<uint32_t> w;
  sim_time_t end = ir_remote_busy_until() + 50 * SIM_MS;
  sim_schedule_at(end, nothing, nullptr);   // the clock only runs to the last event
  while (sim_now() < end) {
    board_run_for(2 * SIM_MS);
    for (uint32_t n = readl(STATUS); n > 0; n--) w.push_back(readl(DATA));
    writel(CONTROL, 0x2184 | 0x1000);
  }
  return w;
}

bool in(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

TEST(IrModel, NecFrameArrivesAsHeaderAndThirtyTwoBitPairsLeastSignificantFirst) {
  board();
  ir_remote_send_nec(0x00, 0x0d);
  std::vector<uint32_t> w = receive_all();
  ASSERT_EQ(w.size(), 1u + 2u + 64u + 1u);
  EXPECT_TRUE(in(w[1], 114, 122)) << w[1];
  EXPECT_TRUE(in(w[2], 53, 62)) << w[2];
  uint8_t bytes[4] = {};
  for (int bit = 0; bit < 32; bit++) {
    uint32_t mark = w[3 + 2 * bit], space = w[4 + 2 * bit];
    ASSERT_TRUE(in(mark, 2, 11)) << "bit " << bit;
    ASSERT_TRUE(in(space, 2, 11) || in(space, 16, 25)) << "bit " << bit;
    if (in(space, 16, 25)) bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0xff);
  EXPECT_EQ(bytes[2], 0x0d);
  EXPECT_EQ(bytes[3], 0xf2);
  EXPECT_TRUE(in(w.back(), 2, 11)) << "the stop pulse";
}

TEST(IrModel, HeldButtonRepeatsEvery108ms) {
  board();
  ir_remote_hold_nec(0x00, 0x0d, 350);   // repeats at 108, 216 and 324 ms
  std::vector<uint32_t> w = receive_all();
  ASSERT_EQ(w.size(), 68u + 3u * 4u);   // each repeat: the gap before it, header, short space, pulse
  for (int r = 0; r < 3; r++) {
    size_t at = 68 + 4 * r;
    EXPECT_GT(w[at], 500u) << "the gap before repeat " << r;
    EXPECT_TRUE(in(w[at + 1], 114, 122));
    EXPECT_TRUE(in(w[at + 2], 24, 32)) << "the repeat frame's short space";
    EXPECT_TRUE(in(w[at + 3], 2, 11));
  }
}

struct format_case {
  const char* name;
  void (*send)();
  size_t widths;             // including the idle gap
  uint32_t hdr_lo, hdr_hi;   // the first pulse
};
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }
class IrFormat : public testing::TestWithParam<format_case> {};

TEST_P(IrFormat, FrameHasItsHeaderAndWidthCount) {
  const format_case& tc = GetParam();
  board();
  tc.send();
  std::vector<uint32_t> w = receive_all();
  if (tc.widths) {
    ASSERT_EQ(w.size(), tc.widths);
  }
  ASSERT_GT(w.size(), 1u);
  EXPECT_TRUE(in(w[1], tc.hdr_lo, tc.hdr_hi)) << w[1];
}
INSTANTIATE_TEST_SUITE_P(Formats, IrFormat,
                         testing::Values(format_case{"aeha",
                                                     [] {
                                                       const uint8_t b[6] = {1, 2, 3, 4, 5, 6};
                                                       ir_remote_send_aeha(b);
                                                     },
                                                     1 + 2 + 96 + 1, 43, 49},
                                         format_case{"sirc", [] { ir_remote_send_sirc(1, 0x15); }, 1 + 1 + 24, 29, 32},
                                         // RC-5 start: bit 1 is a half-bit gap then a half-bit pulse; the first pulse
                                         // the receiver times is a half or a whole bit long.
                                         format_case{"rc5", [] { ir_remote_send_rc5(0, 0, false); }, 0, 9, 24}),
                         [](const testing::TestParamInfo<format_case>& i) { return std::string(i.param.name); });

TEST(IrModel, BiphaseWidthsAreHalfAndFullBits) {
  board();
  ir_remote_send_rc5(5, 0x2a, true);
  std::vector<uint32_t> w = receive_all();
  ASSERT_GT(w.size(), 3u);
  for (size_t i = 1; i < w.size(); i++) EXPECT_TRUE(in(w[i], 9, 13) || in(w[i], 21, 24)) << i << ": " << w[i];
}

TEST(IrModel, LineHighWhileWidthsWaitAndOverflowNeedsAcknowledge) {
  board();
  board_run_for(10 * SIM_MS);
  ir_remote_send_nec(0x00, 0x0d);
  board_run_for(20 * SIM_MS);   // the header and a few bits
  EXPECT_TRUE(intc_line_level(IR_INTC_LINE));
  for (uint32_t n = readl(STATUS); n > 0; n--) readl(DATA);
  EXPECT_FALSE(intc_line_level(IR_INTC_LINE));
  board_run_for(200 * SIM_MS);
  EXPECT_EQ(readl(CONTROL) & 8u, 0u) << "68 widths drained on the way never reach the top";
  for (uint32_t n = readl(STATUS); n > 0; n--) readl(DATA);
  ir_remote_send_nec(0x00, 0x0d);
  ir_remote_send_nec(0x00, 0x0e);
  board_run_for(300 * SIM_MS);
  EXPECT_EQ(readl(CONTROL) & 8u, 8u);
  EXPECT_EQ(readl(STATUS), 64u);
  EXPECT_EQ(ir_model_overflows(), 2u * 68u - 64u);
  for (uint32_t n = readl(STATUS); n > 0; n--) readl(DATA);
  EXPECT_TRUE(intc_line_level(IR_INTC_LINE)) << "the overflow holds the line";
  writel(CONTROL, 0x2184 | 0x1000);
  EXPECT_EQ(readl(CONTROL) & 8u, 0u);
  EXPECT_FALSE(intc_line_level(IR_INTC_LINE));
}

TEST(IrModel, StoppedReceiverTimesNothing) {
  board();
  writel(CONTROL, 0x4000);
  ir_remote_send_nec(0x00, 0x0d);
  board_run_for(200 * SIM_MS);
  EXPECT_EQ(readl(STATUS), 0u);
  EXPECT_FALSE(intc_line_level(IR_INTC_LINE));
}

TEST(IrModel, EventVerbSendsFramesAndRefusesBadOnes) {
  board();
  std::string error;
  ASSERT_TRUE(board_run_verb("ir nec 0 0x0d", &error)) << error;
  EXPECT_EQ(receive_all().size(), 68u);
  for (const char* bad :
       {"ir", "ir nec 0", "ir nec 0 256", "ir sirc 32 1", "ir rc5 1 64", "ir xyz 1 2", "ir aeha 1 2 3"})
    EXPECT_FALSE(board_run_verb(bad, &error)) << bad;
}

}   // namespace ir_test

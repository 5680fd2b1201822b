// The UART model through its registers: the divisor latch and the character time it gives, output on
// the console channel at the baud rate, input paced from the host's queue, overruns, FIFOs and the
// interrupt line.
#include <gtest/gtest.h>

#include <string>

#include "board_run.h"
#include "hostio.h"
#include "io.h"
#include "sim.h"
#include "soc/intc.h"
#include "soc/uart.h"

namespace uart_test {

constexpr uint32_t RBR = UART0_BASE + 0x00, IER = UART0_BASE + 0x04, IIR = UART0_BASE + 0x08, FCR = UART0_BASE + 0x08,
                   LCR = UART0_BASE + 0x0c, LSR = UART0_BASE + 0x14, SCR = UART0_BASE + 0x1c;
constexpr uint32_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_THRE = 0x20, LSR_TEMT = 0x40;

void nothing(void*, uint64_t) {}

void board() {
  board_config cfg;
  board_create(cfg);
}

// 8N1 at divisor 'div' (13.5 MHz reference after reset: 7 gives 120536 baud, the nearest to 115200).
void configure(uint16_t div, uint32_t lcr = 0x03) {
  writel(LCR, 0x80);
  writel(RBR, div & 0xff);
  writel(IER, div >> 8);
  writel(LCR, lcr);
}

TEST(UartModel, DivisorLatchSharesTheFirstTwoRegisters) {
  board();
  writel(IER, 0x05);
  configure(0x1234);
  EXPECT_EQ(uart_model_divisor(), 0x1234u);
  EXPECT_EQ(readl(IER), 0x05u) << "closing the latch gives the interrupt enable back";
  writel(LCR, 0x83);
  EXPECT_EQ(readl(RBR), 0x34u);
  EXPECT_EQ(readl(IER), 0x12u);
  writel(SCR, 0xa5);
  EXPECT_EQ(readl(SCR), 0xa5u);
}

struct frame_case {
  uint16_t div;
  uint32_t lcr;
  int bits;
};
class UartFrame : public testing::TestWithParam<frame_case> {};
TEST_P(UartFrame, CharacterTimeIsFrameBitsTimesSixteenTimesDivisorOverTheClock) {
  board();
  configure(GetParam().div, GetParam().lcr);
  sim_time_t want = static_cast<sim_time_t>(GetParam().bits) * 16 * GetParam().div * SIM_S / 13500000;
  EXPECT_EQ(uart_model_char_time(), want);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(Cases, UartFrame,
                         testing::Values(frame_case{7, 0x03, 10}, frame_case{88, 0x03, 10},
                                         frame_case{88, 0x1a, 10},   // 7 data bits, even parity
                                         frame_case{7, 0x07, 11},    // 8 data bits, 2 stop bits
                                         frame_case{7, 0x00, 7}),    // 5 data bits
                         [](const testing::TestParamInfo<frame_case>& i) {
                           char name[32];
                           snprintf(name, sizeof name, "div%u_lcr_%02x", unsigned{i.param.div}, i.param.lcr);
                           return std::string(name);
                         });

TEST(UartModel, OutputReachesTheConsoleOneCharacterTimeApart) {
  board();
  configure(7);
  sim_time_t ct = uart_model_char_time();
  ASSERT_GT(ct, 0u);
  EXPECT_EQ(readl(LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
  sim_time_t start = sim_now();
  writel(RBR, 'o');
  EXPECT_EQ(readl(LSR) & LSR_TEMT, 0u);
  writel(RBR, 'k');   // into the holding register behind the shifter
  EXPECT_EQ(readl(LSR) & (LSR_THRE | LSR_TEMT), 0u);
  writel(RBR, '!');   // no room: lost
  EXPECT_EQ(uart_model_get_stats().tx_dropped, 1u);
  board_run_until(start + ct + ct / 2);
  EXPECT_EQ(hostio_tx_captured(HOSTIO_CONSOLE), "o");
  board_run_until(start + 2 * ct + ct / 2);
  EXPECT_EQ(hostio_tx_captured(HOSTIO_CONSOLE), "ok");
  EXPECT_EQ(readl(LSR) & LSR_TEMT, LSR_TEMT);
}

// A reader that keeps its position in the captured output gets each byte once, in order, while the
// whole capture stays there for those that want it.
TEST(UartModel, OutputReadOnFromAPositionGivesEachByteOnce) {
  board();
  configure(7);
  sim_time_t ct = uart_model_char_time();
  size_t pos = 0;
  std::string got;
  for (char c : std::string("hello")) {
    writel(RBR, static_cast<uint32_t>(c));
    board_run_for(ct + ct / 2);
    got += "[" + hostio_tx_since(HOSTIO_CONSOLE, &pos) + "]";
  }
  EXPECT_EQ(got, "[h][e][l][l][o]");
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(hostio_tx_since(HOSTIO_CONSOLE, &pos), "");
  EXPECT_EQ(hostio_tx_captured(HOSTIO_CONSOLE), "hello");
  size_t past = 99, bad = 0;
  EXPECT_EQ(hostio_tx_since(HOSTIO_CONSOLE, &past), "");
  EXPECT_EQ(past, 5u);
  EXPECT_EQ(hostio_tx_since(HOSTIO_CHANNELS, &bad), "");
}

TEST(UartModel, InputWaitsUntilThePortIsConfiguredThenArrivesAtTheBaudRate) {
  board();
  hostio_push(HOSTIO_CONSOLE, "abc", 3);
  sim_schedule_in(10 * SIM_MS, nothing, nullptr);
  board_run_for(10 * SIM_MS);
  EXPECT_EQ(readl(LSR) & LSR_DR, 0u) << "no divisor: nothing can be received";
  EXPECT_EQ(uart_model_get_stats().rx_bytes, 0u);
  configure(7);
  sim_time_t start = sim_now();
  sim_time_t ct = uart_model_char_time();
  std::string got;
  // Read each character as soon as it is there, as an interrupt handler would.
  while (got.size() < 3 && sim_now() < start + 10 * ct) {
    board_run_for(ct / 10);
    if (readl(LSR) & LSR_DR) got += static_cast<char>(readl(RBR));
  }
  EXPECT_EQ(got, "abc");
  EXPECT_GE(sim_now(), start + 3 * ct);
  EXPECT_LE(sim_now(), start + 3 * ct + ct / 5);
  EXPECT_EQ(uart_model_get_stats().rx_overruns, 0u);
}

struct overrun_case {
  const char* name;
  uint32_t fcr;
  int sent;
  int kept;
};
class UartOverrun : public testing::TestWithParam<overrun_case> {};
// The host's end of the line never loses a character: what does not fit waits on the host side, with
// no overrun, and follows in order once the firmware reads and makes room.
TEST_P(UartOverrun, ReceiverHoldsWhatFitsAndTheRestWaitsOnTheHost) {
  const overrun_case& oc = GetParam();
  board();
  configure(7);
  writel(FCR, oc.fcr);
  std::string in;
  for (int i = 0; i < oc.sent; i++) in += static_cast<char>('A' + i);
  hostio_push(HOSTIO_CONSOLE, in.data(), in.size());
  board_run_for((oc.sent + 1) * uart_model_char_time());
  EXPECT_EQ(uart_model_get_stats().rx_overruns, 0u);
  EXPECT_EQ(readl(LSR) & LSR_OE, 0u);
  EXPECT_EQ(uart_model_get_stats().rx_bytes, static_cast<uint64_t>(oc.kept));
  std::string got;
  while (readl(LSR) & LSR_DR) got += static_cast<char>(readl(RBR));
  EXPECT_EQ(got, in.substr(0, oc.kept)) << "the receiver holds the first ones";
  for (int i = 0; i < 4 * oc.sent && got.size() < in.size(); i++) {
    board_run_for(uart_model_char_time());
    while (readl(LSR) & LSR_DR) got += static_cast<char>(readl(RBR));
  }
  EXPECT_EQ(got, in) << "the rest follows in order";
  EXPECT_EQ(uart_model_get_stats().rx_overruns, 0u);
}
INSTANTIATE_TEST_SUITE_P(Cases, UartOverrun,
                         testing::Values(overrun_case{"holding_register", 0x00, 3, 1},
                                         overrun_case{"fifo", 0x01, 20, 16}, overrun_case{"fifo_fits", 0x01, 16, 16}),
                         [](const testing::TestParamInfo<overrun_case>& i) { return std::string(i.param.name); });

TEST(UartModel, ReceivedDataRaisesLineNineUntilRead) {
  board();
  configure(7);
  writel(IER, 0x05);
  EXPECT_EQ(readl(IIR) & 0x0f, 0x01u);
  hostio_push(HOSTIO_CONSOLE, "x", 1);
  board_run_for(2 * uart_model_char_time());
  EXPECT_TRUE(intc_line_level(UART0_INTC_LINE));
  EXPECT_EQ(readl(IIR) & 0x0f, 0x04u);
  EXPECT_EQ(readl(RBR), static_cast<uint32_t>('x'));
  EXPECT_FALSE(intc_line_level(UART0_INTC_LINE));
  EXPECT_EQ(readl(IIR) & 0x0f, 0x01u);
}

TEST(UartModel, FifoBelowTriggerReportsTimeOutAfterFourQuietCharacters) {
  board();
  configure(7);
  writel(FCR, 0x81);   // FIFOs on, trigger at 8
  writel(IER, 0x01);
  sim_time_t ct = uart_model_char_time();
  hostio_push(HOSTIO_CONSOLE, "abc", 3);
  board_run_for(3 * ct + ct / 2);
  EXPECT_EQ(readl(IIR) & 0x0f, 0x01u) << "three characters are below the trigger level";
  board_run_for(3 * ct);
  EXPECT_FALSE(intc_line_level(UART0_INTC_LINE));
  board_run_for(ct);
  EXPECT_EQ(readl(IIR), 0xccu);
  EXPECT_TRUE(intc_line_level(UART0_INTC_LINE));
  EXPECT_EQ(readl(RBR), static_cast<uint32_t>('a'));
  EXPECT_EQ(readl(IIR) & 0x0f, 0x01u) << "a read restarts the time-out";
}

TEST(UartModel, EmptyHoldingInterruptIsReportedOnceAndRearmedByAWrite) {
  board();
  configure(7);
  writel(IER, 0x02);
  EXPECT_EQ(readl(IIR) & 0x0f, 0x02u);
  EXPECT_EQ(readl(IIR) & 0x0f, 0x01u) << "reading the report acknowledges it";
  writel(RBR, 'z');
  board_run_for(2 * uart_model_char_time());
  EXPECT_EQ(readl(IIR) & 0x0f, 0x02u);
}

}   // namespace uart_test

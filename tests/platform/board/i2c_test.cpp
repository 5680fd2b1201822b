// The I2C master model through its registers, driven step by step as a driver does: START, bytes and
// STOP on the wires (the trace), what slaves answer, the pulled-up 0xff of an absent slave, the byte
// time at the prescaler's clock, the bus segment GPIO 87 selects and the FIFO sequencer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_run.h"
#include "io.h"
#include "sim.h"
#include "soc/gpio.h"
#include "soc/i2c.h"
#include "soc/intc.h"

namespace i2c_test {

constexpr uint32_t ENR = I2C_BASE + 0x00, CTRL = I2C_BASE + 0x04, DATA = I2C_BASE + 0x08, PSLL = I2C_BASE + 0x10,
                   PSLH = I2C_BASE + 0x14, FMCTRL = I2C_BASE + 0x18, FMDATA = I2C_BASE + 0x1c;
constexpr uint32_t GPIO2 = 0x7000e000u;
constexpr uint32_t GPIO_DIR = 0x04, GPIO_AFSEL = 0x18, GPIO_MASK = 0x28, GPIO_ENABLE = 0x2c;
constexpr uint32_t PIN87_BIT = 1u << (87 - 64);

void board(bool bus0 = true) {
  board_config cfg;
  board_create(cfg);
  writel(GPIO2 + GPIO_ENABLE, 1);
  writel(GPIO2 + GPIO_MASK, 0xffffffffu);
  if (bus0)
    writel(GPIO2 + GPIO_DIR, PIN87_BIT);
  else
    writel(GPIO2 + GPIO_AFSEL, PIN87_BIT);
  // 100 kHz at the 108 MHz bus clock: 108e6 / (4 x 100e3) - 1 = 269.
  writel(PSLL, 269 & 0xff);
  writel(PSLH, 269 >> 8);
  writel(ENR, 1);
}

// One byte step as the driver makes it: byte, control, then the interrupt within 1 ms (a step is at
// most 100 us at 100 kHz). Returns whether the interrupt came.
bool step(uint32_t ctrl, int byte = -1) {
  uint64_t rises = intc_stats(I2C_INTC_LINE).rises;
  if (byte >= 0) writel(DATA, static_cast<uint32_t>(byte));
  writel(CTRL, ctrl);
  board_run_for(SIM_MS);
  return intc_stats(I2C_INTC_LINE).rises == rises + 1;
}

TEST(I2cModel, RegisterReadPutsStartIndexRepeatedStartReadsAndStopOnTheBus) {
  board();
  i2c_mem_slave chip;
  chip.mem[0x0a] = 0x12;
  chip.mem[0x0b] = 0x34;
  i2c_bus_add_mem_slave(0, 0x18, &chip);
  ASSERT_TRUE(step(4, 0x30));
  ASSERT_TRUE(step(0, 0x0a));
  ASSERT_TRUE(step(4, 0x31));
  ASSERT_TRUE(step(0));
  EXPECT_EQ(readl(DATA), 0x12u);
  ASSERT_TRUE(step(1));
  EXPECT_EQ(readl(DATA), 0x34u);
  EXPECT_FALSE(step(8)) << "a STOP is not a byte step";
  EXPECT_EQ(i2c_model_trace_text(), "S 30 0a Sr 31 r12 r34n P");
}

TEST(I2cModel, WriteWithSixteenBitIndexReachesTheRegisters) {
  board();
  i2c_mem_slave chip;
  chip.index_bytes = 2;
  chip.mem.assign(0x4000, 0);
  i2c_bus_add_mem_slave(0, 0x18, &chip);
  for (auto [ctrl, byte] : std::vector<std::pair<uint32_t, int>>{{4, 0x30}, {0, 0x30}, {0, 0x08}, {0, 0x12}, {0, 0x34}})
    ASSERT_TRUE(step(ctrl, byte));
  step(8);
  EXPECT_EQ(i2c_model_trace_text(), "S 30 30 08 12 34 P");
  EXPECT_EQ(chip.mem[0x3008], 0x12);
  EXPECT_EQ(chip.mem[0x3009], 0x34);
}

TEST(I2cModel, AbsentSlaveNaksReadsFfAndStillInterruptsEveryStep) {
  board();
  ASSERT_TRUE(step(4, 0x50));
  ASSERT_TRUE(step(0, 0x00));
  ASSERT_TRUE(step(4, 0x51));
  ASSERT_TRUE(step(0));
  EXPECT_EQ(readl(DATA), 0xffu);
  ASSERT_TRUE(step(1));
  EXPECT_EQ(readl(DATA), 0xffu);
  step(8);
  EXPECT_EQ(i2c_model_trace_text(), "S 50n 00n Sr 51n rff rffn P");
}

TEST(I2cModel, ByteStepTakesItsBitsAtThePrescalerClock) {
  board();
  EXPECT_EQ(i2c_model_scl_hz(), 100000u);
  writel(DATA, 0x30);
  sim_time_t t0 = sim_now();
  writel(CTRL, 4);
  board_run_for(2 * SIM_MS);
  // START, eight address bits and the acknowledge: 10 clocks of 10 us.
  EXPECT_NEAR(double(intc_stats(I2C_INTC_LINE).last_rise - t0), 100e3, 50);
  writel(PSLL, 2699 & 0xff);   // 10 kHz
  writel(PSLH, 2699 >> 8);
  EXPECT_EQ(i2c_model_scl_hz(), 10000u);
  writel(DATA, 0x55);
  t0 = sim_now();
  writel(CTRL, 0);
  board_run_for(2 * SIM_MS);
  EXPECT_NEAR(double(intc_stats(I2C_INTC_LINE).last_rise - t0), 900e3, 50);   // a byte: nine clocks at 10 kHz
}

TEST(I2cModel, DisabledControllerDoesNothingAndRaisesNoInterrupt) {
  board();
  writel(ENR, 0);
  EXPECT_FALSE(step(4, 0x30));
  EXPECT_EQ(i2c_model_trace_text(), "");
}

class I2cBusSelect : public testing::TestWithParam<bool> {};

TEST_P(I2cBusSelect, Gpio87SelectsTheBusSegment) {
  {
    bool bus0 = GetParam();
    board(bus0);
    i2c_mem_slave on0, on1;
    on0.mem[0] = 0xa0;
    on1.mem[0] = 0xb1;
    i2c_bus_add_mem_slave(0, 0x18, &on0);
    i2c_bus_add_mem_slave(1, 0x18, &on1);
    ASSERT_TRUE(step(4, 0x31));
    ASSERT_TRUE(step(1));
    EXPECT_EQ(readl(DATA), bus0 ? 0xa0u : 0xb1u);
    step(8);
    EXPECT_EQ(i2c_model_trace().front().bus, bus0 ? 0 : 1);
  }
}
INSTANTIATE_TEST_SUITE_P(SoftwareOutputOrHardwareFunction, I2cBusSelect, testing::Bool());

TEST(I2cModel, FifoSendsAddressIndexAndDataInChunksThenStop) {
  board();
  i2c_mem_slave chip;
  i2c_bus_add_mem_slave(0, 0x18, &chip);
  writel(FMCTRL, 4);
  for (uint32_t b : {0x30u, 0x10u, 0x01u, 0x02u}) writel(FMDATA, b);
  uint64_t rises = intc_stats(I2C_INTC_LINE).rises;
  writel(CTRL, 0);   // the byte-step control does nothing while the FIFO owns the bus
  writel(FMCTRL, 2);
  board_run_for(SIM_MS);
  EXPECT_EQ(intc_stats(I2C_INTC_LINE).rises, rises + 1);
  writel(CTRL, 1);
  writel(FMDATA, 0x03);
  writel(CTRL, 0);
  writel(FMCTRL, 0x0a);
  board_run_for(SIM_MS);
  writel(CTRL, 1);
  board_run_for(SIM_MS);
  EXPECT_EQ(intc_stats(I2C_INTC_LINE).rises, rises + 2);
  EXPECT_EQ(i2c_model_trace_text(), "S 30 10 01 02 03 P");
  EXPECT_EQ(chip.mem[0x10], 1);
  EXPECT_EQ(chip.mem[0x12], 3);
}

}   // namespace i2c_test

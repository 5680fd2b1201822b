// The I2C driver on the I2C model: what each protocol puts on the bus (the model's trace), values read
// back from a register-file slave, an absent slave, a controller that never interrupts, the prescaler,
// the E-DDC read and the FIFO write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io.h"
#include "periph_harness.h"
#include "soc/i2c.h"
#include "src/drivers/periph/idc.h"

namespace {

i2c_mem_slave* g_chip;   // at 8-bit address 0x30/0x31 on bus 0
std::vector<uint16_t> g_values;
int g_result;
uint64_t g_elapsed_ms;

// Boots with a fresh chip at 7-bit address 0x18 (0x30 to write, 0x31 to read), clears the trace so
// that only the transfer shows in it, then runs and times the transfer. The 20 s run leaves room
// for several one-second time-outs.
void with_chip(int index_bytes, void (*transfer)()) {
  // Static, because the model is given its address and the tests read g_chip->mem after this
  // function has returned.
  static i2c_mem_slave chip;
  chip = i2c_mem_slave{};
  chip.index_bytes = index_bytes;
  if (index_bytes == 2) chip.mem.assign(0x10000, 0);
  for (size_t i = 0; i < chip.mem.size(); i++) chip.mem[i] = static_cast<uint8_t>(i * 7 + 1);
  g_chip = &chip;
  static void (*t)();
  // Assigned apart from the declaration: the initializer of a static runs only once, so later
  // calls would repeat the first transfer.
  t = transfer;
  periph_boot([] {
    i2c_bus_add_mem_slave(0, 0x18, g_chip);
    i2c_model_clear_trace();
    SYSTIM a, b;
    get_tim(&a);
    t();
    get_tim(&b);
    g_elapsed_ms = b - a;
  });
  drv_run_ms(20000);
}

// In the trace S, Sr and P are start, restart and stop, a bare byte is sent, r marks a byte
// received, and a trailing n one not acknowledged, as at the end of a read. Protocol 3 at index 2
// receives 0x0f and 0x16, stored as 0x0f16.
struct read_case {
  const char* name;
  int protocol;
  uint32_t index;
  int count;
  std::string trace;
  std::vector<uint16_t> values;
};
void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }
class IdcRead : public testing::TestWithParam<read_case> {};
const read_case* g_read;

TEST_P(IdcRead, PutsTheProtocolsPhasesOnTheBus) {
  g_read = &GetParam();
  with_chip(g_read->protocol >= 4 ? 2 : 1, [] {
    // The filler shows which elements the driver stored: with count 0 a byte is read on the bus,
    // but the first element keeps 0xeeee.
    g_values.assign(8, 0xeeee);
    g_result = idc_read(0, g_read->protocol, 0x31, g_read->index, g_values.data(), g_read->count);
  });
  EXPECT_EQ(g_result, 0);
  EXPECT_EQ(i2c_model_trace_text(), GetParam().trace);
  g_values.resize(GetParam().values.size());
  EXPECT_EQ(g_values, GetParam().values);
}
// The chip's register n holds n * 7 + 1 (low byte).
INSTANTIATE_TEST_SUITE_P(
    Cases, IdcRead,
    testing::Values(
        read_case{"protocol2_two_values", 2, 0x0a, 2, "S 30 0a Sr 31 r47 r4en P", {0x47, 0x4e}},
        read_case{"protocol3_sixteen_bit_data", 3, 0x02, 2, "S 30 02 Sr 31 r0f r16 r1d r24n P", {0x0f16, 0x1d24}},
        read_case{"protocol0_no_index_still_restarts", 0, 0, 1, "S 30 Sr 31 r01n P", {0x01}},
        read_case{"protocol4_two_byte_index", 4, 0x0102, 1, "S 30 01 02 Sr 31 r0fn P", {0x0f}},
        read_case{"protocol5_two_byte_index_sixteen_bit_data", 5, 0x3008, 1, "S 30 30 08 Sr 31 r39 r40n P", {0x3940}},
        read_case{"count_0_reads_one_byte_and_stores_none", 2, 0x0a, 0, "S 30 0a Sr 31 r47n P", {0xeeee}}),
    [](const testing::TestParamInfo<read_case>& i) { return std::string(i.param.name); });

TEST(Idc, Protocol5WriteSendsIndexThenValueHighByteFirst) {
  with_chip(2, [] {
    static const uint16_t v[] = {0x1234};
    g_result = idc_write(0, 5, 0x30, 0x3008, v, 1);
  });
  EXPECT_EQ(g_result, 0);
  EXPECT_EQ(i2c_model_trace_text(), "S 30 30 08 12 34 P");
  EXPECT_EQ(g_chip->mem[0x3008], 0x12);
  EXPECT_EQ(g_chip->mem[0x3009], 0x34);
}

TEST(Idc, AbsentSlaveReadsFfWithoutHanging) {
  with_chip(1, [] {
    g_values.assign(2, 0);
    g_result = idc_read(0, 2, 0x51, 0x00, g_values.data(), 2);
  });
  // The result is 0 although no address was acknowledged; the absent slave shows only as 0xff
  // data.
  EXPECT_EQ(g_result, 0);
  EXPECT_EQ(g_values, (std::vector<uint16_t>{0xff, 0xff}));
  EXPECT_EQ(i2c_model_trace_text(), "S 50n 00n Sr 51n rff rffn P");
  EXPECT_LT(g_elapsed_ms, 5u);
  EXPECT_FALSE(drv_printed("IDC bus failure"));
}

TEST(Idc, ControllerWithoutInterruptsCostsASecondPerStepAndStillReturns) {
  with_chip(1, [] {
    idc_enable(0);
    g_values.assign(2, 0);
    g_result = idc_read(0, 2, 0x31, 0x0a, g_values.data(), 2);
  });
  EXPECT_EQ(g_result, 0);
  int failures = 0;
  for (const std::string& l : drv_prints()) failures += l == "IDC bus failure";
  // Five steps wait a second each: the write address, the index, the read address and the two data
  // bytes.
  EXPECT_EQ(failures, 5);
  EXPECT_GE(g_elapsed_ms, 5000u);
  EXPECT_LT(g_elapsed_ms, 5100u);
}

TEST(Idc, OtherInstancesAndProtocolsAreRefusedWithNothingSent) {
  with_chip(1, [] {
    g_values.assign(2, 0);
    // Instance 2, protocol 12 and instance -1 are refused with -1 each, which makes the sum -3.
    g_result = idc_read(2, 2, 0x31, 0, g_values.data(), 1) + idc_write(0, 12, 0x30, 0, g_values.data(), 1) +
               idc_read(-1, 0, 0x31, 0, g_values.data(), 1);
  });
  EXPECT_EQ(g_result, -3);
  EXPECT_EQ(i2c_model_trace_text(), "");
}

TEST(Idc, SpeedModesProgramThePrescaler) {
  with_chip(1, [] {
    idc_set_speed(0, IDC_SPEED_10K);
    // The two registers hold the low and high bytes of the prescaler: 0x0a8b = 2699, and 108 MHz /
    // (4 * 2700) = 10 kHz.
    g_values = {static_cast<uint16_t>(readl(0x70003010)), static_cast<uint16_t>(readl(0x70003014))};
    idc_set_speed(0, 7);   // anything else: 400 kHz
  });
  EXPECT_EQ(g_values, (std::vector<uint16_t>{0x8b, 0x0a}));   // 2699 at the 108 MHz bus clock
  EXPECT_EQ(i2c_model_scl_hz(), 108000000u / (4u * 68u)) << "prescaler 67: 108 MHz / 1.6 MHz = 67.5, rounded, - 1";
  // The unknown mode 7 is recorded as the speed it falls back to.
  EXPECT_EQ(idc.speed, IDC_SPEED_400K);
}

TEST(Idc, InstanceOneUsesTheOtherBusSegment) {
  with_chip(1, [] {
    static i2c_mem_slave other;
    // Both buses have a chip at the same address. Register 0x0a holds 0x47 on bus 0 and 0x99 here,
    // so the value tells which bus was read.
    other.mem[0x0a] = 0x99;
    i2c_bus_add_mem_slave(1, 0x18, &other);
    g_values.assign(1, 0);
    idc_read(1, 2, 0x31, 0x0a, g_values.data(), 1);
  });
  EXPECT_EQ(g_values[0], 0x99);
  EXPECT_EQ(i2c_model_trace().front().bus, 1);
}

TEST(Idc, EdidReadPointsTheSegmentThenReadsAtHundredKilohertzAndRestoresTheSpeed) {
  static i2c_mem_slave segment, edid;
  periph_boot([] {
    i2c_bus_add_mem_slave(0, 0x30, &segment);
    edid.mem[0x80] = 0x00;
    edid.mem[0x81] = 0xff;
    i2c_bus_add_mem_slave(0, 0x50, &edid);
    idc_set_speed(0, IDC_SPEED_400K);
    i2c_model_clear_trace();
    static uint8_t buf[2];
    idc_read_edid(0, 1, 0x80, buf, 2);
    g_values = {buf[0], buf[1]};
  });
  drv_run_ms(100);
  // 0x60 addresses the segment chip (0x30 shifted left by one), 0xa0 and 0xa1 the EDID chip.
  // Restarts join the phases, with a single stop at the very end.
  EXPECT_EQ(i2c_model_trace_text(), "S 60 01 Sr a0 80 Sr a1 r00 rffn P");
  EXPECT_EQ(g_values, (std::vector<uint16_t>{0x00, 0xff}));
  EXPECT_EQ(idc.speed, IDC_SPEED_400K);
  // The prescaler is checked besides the recorded speed, since both have to be put back.
  EXPECT_EQ(i2c_model_scl_hz(), 108000000u / (4u * 68u));
}

TEST(Idc, FifoWriteSendsLongDataInChunksAsOneTransfer) {
  with_chip(1, [] {
    static uint16_t v[100];
    for (int i = 0; i < 100; i++) v[i] = static_cast<uint16_t>(0x100 + i);   // 8-bit data: low bytes
    g_result = idc_write_fifo(0, 2, 0x30, 0x10, v, 100);
  });
  EXPECT_EQ(g_result, 0);
  const auto& t = i2c_model_trace();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t.front().kind, I2C_T_START);
  EXPECT_EQ(t.back().kind, I2C_T_STOP);
  int starts = 0, writes = 0;
  for (const auto& e : t) {
    starts += e.kind == I2C_T_START || e.kind == I2C_T_RESTART;
    writes += e.kind == I2C_T_WRITE;
  }
  EXPECT_EQ(starts, 1);
  // The slave address belongs to the start event and is not counted as a write.
  EXPECT_EQ(writes, 101);   // the index and the hundred bytes
  for (int i = 0; i < 100; i++) ASSERT_EQ(g_chip->mem[0x10 + i], i) << i;
}

}   // namespace

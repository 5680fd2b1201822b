// The GPIO driver on the GPIO bank models, and the drivers' start-up sequence as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "hostio.h"
#include "io.h"
#include "soc/gpio.h"
#include "soc/intc.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/soc/rtc.h"
#include "src/drivers/soc/uart.h"

namespace {

// The body is a plain function pointer and cannot capture, so the tests pass results out through
// static variables, checked after the run.
void boot(void (*body)(VP_INT), uint64_t ms = 20) {
  drv_options o;
  drv_boot(body, 0, o);
  drv_run_ms(ms);
}

TEST(GpioDriver, AfterInitPinNineIsALowOutputAndEveryOtherPinHardware) {
  static std::vector<std::pair<uint8_t, uint8_t>> info;
  static uint32_t vic_enabled;
  boot([](VP_INT) {
    irq_init();
    gpio_init();
    for (uint32_t p = 0; p < 96; p++) {
      // 9 is neither a valid function flag nor a level, so a pin that gpio_get_info leaves
      // unwritten fails the checks below.
      uint8_t hw = 9, level = 9;
      gpio_get_info(p, &hw, &level);
      info.emplace_back(hw, level);
    }
    vic_enabled = vic_get_enable_mask();
  });
  ASSERT_EQ(info.size(), 96u);
  for (uint32_t p = 0; p < 96; p++) EXPECT_EQ(info[p].first, p == 9 ? 0 : 1) << "pin " << p;
  EXPECT_EQ(info[9].second, 0);
  EXPECT_TRUE(gpio_model_is_output(9));
  EXPECT_FALSE(gpio_model_pin_level(9));
  EXPECT_EQ(vic_enabled & ((1u << 10) | (1u << 11) | (1u << 30)), (1u << 10) | (1u << 11) | (1u << 30))
      << "the banks' summary lines are open";
  EXPECT_EQ(gpio_count(), 81);
}

TEST(GpioDriver, SoftwareOutputDrivesThePin) {
  static uint16_t level = 9;
  static uint32_t bank1_data;
  boot([](VP_INT) {
    irq_init();
    gpio_init();
    gpio_set_func(40, GPIO_FUNC_SW_OUTPUT);
    gpio_set(40);
    gpio_get(40, &level);
    // Pin 40 is in the second bank of 32, at bit 40 - 32 = 8, which is the bit checked in this
    // bank's data register.
    bank1_data = readl(0x7000a000u);
  });
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(gpio_model_pin_level(40));
  EXPECT_TRUE(gpio_model_is_output(40));
  EXPECT_EQ(bank1_data & (1u << 8), 1u << 8);
}

// Pins run from 0 to 95, so 96 is the first one out of range. The outputs start at 7 and must
// still hold it after the calls.
TEST(GpioDriver, PinsOutOfRangeChangeNothing) {
  static uint32_t before[3][3], after[3][3];
  static uint16_t level = 7;
  static uint8_t hw = 7, lv = 7;
  boot([](VP_INT) {
    irq_init();
    gpio_init();
    uint32_t bases[3] = {0x70009000u, 0x7000a000u, 0x7000e000u};
    for (int b = 0; b < 3; b++)
      for (int r = 0; r < 3; r++) before[b][r] = readl(bases[b] + 4u * r * 6);
    gpio_set(96);
    gpio_clr(200);
    gpio_set_func(96, GPIO_FUNC_SW_OUTPUT);
    gpio_get(96, &level);
    gpio_get_info(96, &hw, &lv);
    for (int b = 0; b < 3; b++)
      for (int r = 0; r < 3; r++) after[b][r] = readl(bases[b] + 4u * r * 6);
  });
  EXPECT_EQ(memcmp(before, after, sizeof before), 0);
  EXPECT_EQ(level, 7);
  EXPECT_EQ(hw, 7);
  EXPECT_EQ(lv, 7);
}

TEST(GpioDriver, InputPinInterruptArrivesAsItsLine) {
  static std::vector<int> got;
  boot([](VP_INT) {
    irq_init();
    gpio_init();
    gpio_set_func(50, GPIO_FUNC_SW_INPUT);
    vic_set_type(32 + 50, VIC_FALLING_EDGE);
    request_irq(
        32 + 50, 0,
        [](uintptr_t a) {
          got.push_back(static_cast<int>(a));
          irq_clear(32 + 50, reinterpret_cast<irq_handler>(1));
        },
        82);
    irq_enable(32 + 50, [](uintptr_t) {});   // no such hook: nothing enabled
    const irq_line* l = irq_line_record(82);
    // irq_enable finds a hook by its handler's address. The lambda has no name, so the address is
    // read back from the line's record.
    irq_enable(32 + 50, l->hooks[0].handler);
    // The levels go low, high, low: two falling edges and one rising, so two entries are expected.
    // Each dly_tsk lets simulated time pass for the interrupt to arrive before the level changes
    // again.
    gpio_model_set_input(50, false);
    dly_tsk(1);
    gpio_model_set_input(50, true);
    dly_tsk(1);
    gpio_model_set_input(50, false);
    dly_tsk(1);
  });
  EXPECT_EQ(got, (std::vector<int>{82, 82}));
}

TEST(DriversInit, BringsUpTheConsoleTheLinesAndTheClock) {
  static uint32_t vic_mask;
  static int valid;
  boot(
      [](VP_INT) {
        // The harness has already run timer_init, as boot keeps the default tick option, so the
        // tick's line must be open once drivers_init is done too.
        drivers_init();
        vic_mask = vic_get_enable_mask();
        valid = rtc_is_time_valid();
        uart_puts(0, "up\r\n");
      },
      100);
  EXPECT_EQ(hostio_tx_captured(HOSTIO_CONSOLE), "up\r\n");
  EXPECT_EQ(vic_mask & (1u << 9), 1u << 9) << "the UART's receive line";
  EXPECT_EQ(vic_mask & (1u << 12), 1u << 12) << "the tick";
  EXPECT_EQ(valid, 1) << "the start-up writes the time back";
  EXPECT_TRUE(drv_printed("rtc in pwc mode"));
}

}   // namespace

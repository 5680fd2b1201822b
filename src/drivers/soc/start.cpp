// drivers_init: the ordered start of every peripheral driver, run once by the main task. No step's
// result is looked at.
//
// The order matters: the clocks first, then the interrupt lines, the event task before the drivers
// that post to it, GPIO before the drivers that claim pins, and the UART right after GPIO so that the
// console works as early as possible.
#include "gpio.h"
#include "irq.h"
#include "peri_task.h"
#include "rct.h"
#include "rtc.h"
#include "uart.h"

namespace {

void rtc_start() { rtc_init(); }

// The steps in their order. The drivers of the other peripherals (DMA, I2C, the motor pattern
// generator, SPI, ADC, IR, PWM, the video-input and video-output registries and the peripheral test
// commands) take their places between these as they are built: DMA after peri_task_start; I2C, motor,
// SPI, ADC, IR and PWM after uart_init; the registries and test commands after rtc_start.
using step_fn = void (*)();
constexpr step_fn DRIVER_STEPS[] = {
    rct_init, irq_init, peri_task_start, gpio_init, uart_init, rtc_start,
};

}  // namespace

void drivers_init() {
  for (step_fn step : DRIVER_STEPS) step();
}

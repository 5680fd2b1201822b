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
#include "src/drivers/periph/periph_start.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "uart.h"

namespace {

void rtc_start() { rtc_init(); }
// The video steps: the input decoder's registry, the output controller, then the output devices'
// registrations.
void vin_dec_start() { vin_dec_init(); }
void vout_start_step() { vout_init(); }
void lcd_start() { lcd_init(); }
void tve_start() { tve_init(); }
void hdmi_start() { hdmi_init(); }
void vout_dev3_start() { vout_dev3_init(); }

// The steps in their order. The drivers' shell test commands are registered after these, by the
// start-up's drivers stage: the shell lies above the drivers.
using step_fn = void (*)();
constexpr step_fn DRIVER_STEPS[] = {
    rct_init,  irq_init,      peri_task_start, periph_start_dma, gpio_init, uart_init,  periph_start_devices,
    rtc_start, vin_dec_start, vout_start_step, lcd_start,        tve_start, hdmi_start, vout_dev3_start,
};

}   // namespace

void drivers_init() {
  for (step_fn step : DRIVER_STEPS) step();
}

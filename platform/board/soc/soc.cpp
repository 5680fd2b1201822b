#include "soc.h"

#include "gpio.h"
#include "intc.h"
#include "rct.h"
#include "rtc.h"
#include "sdhc.h"
#include "timer.h"
#include "uart.h"
#include "wdt.h"

// The clock controller first: the timers and the watchdog take their clock from it; the interrupt
// controller before anything that raises lines.
void soc_attach_all() {
  rct_attach();
  intc_attach();
  timer_attach();
  wdt_attach();
  gpio_attach();
  uart_attach();
  rtc_attach();
  sdhc_attach();
}

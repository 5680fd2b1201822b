// The peripheral steps of the drivers stage. Every later driver requests interrupt lines, so these run
// after irq_init; the DMA controller before anything that moves data; GPIO before the drivers that
// claim pins.
#include "periph_start.h"

#include "adc.h"
#include "dma.h"
#include "idc.h"
#include "ir.h"
#include "pwm.h"
#include "spi.h"

void periph_test_hook() {}

void periph_start_dma() {
  dma_init();
  periph_test_hook();
}

void periph_start_devices() {
  idc_init();
  motor_init();
  spi_init();
  adc_init();
  ir_init();
  pwm_init();
}

// The peripheral drivers' places in the drivers stage, and its test hook.
#pragma once

// After peri_task_start: the DMA controller, then the test hook.
void periph_start_dma();
// After uart_init: I2C, the motor generator, SPI, ADC, IR and PWM, in that order.
void periph_start_devices();
// The drivers stage's test hook (does nothing).
void periph_test_hook();

// The built-in LCD: an ILI8960C panel controller that takes its pixels from VOUT channel 0 and its
// register settings over SPI (controller 0, chip select 1, mode 0, 16-bit words at 500 kHz).
#pragma once

#include <cstdint>

#include "vdev.h"

constexpr int ILI8960C_REGS = 25;

int ili8960c_register();
int ili8960c_set_mode(vout_lcd_dev* dev, uint32_t mode, uint32_t format);
void ili8960c_write_init_table();
void ili8960c_write_reg(uint16_t entry);
int ili8960c_update_reg_bits(uint32_t value, uint32_t reg, uint32_t width, uint32_t start);
void ili8960c_set_brightness(uint32_t level, uint32_t level2);
// The driver's shadow of the panel registers, (register << 8) | value, in table order.
const uint16_t* ili8960c_table();
// The SPI word of one table entry.
uint16_t ili8960c_spi_word(uint16_t entry);

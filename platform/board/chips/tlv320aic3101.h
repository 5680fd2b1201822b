// The TLV320AIC3101 stereo audio codec on I2C bus 0 at 0x30/0x31 (8-bit register index and values),
// a clock slave of the I2S block: it converts one frame per sample period at the rate the I2S clocks
// give (its own PLL and divider settings, register 2 and up, are stored and not applied).
//
// Registers: 128 on each of two pages, register 0 selecting the page (bit 0). Writing bit 7 of
// register 1 resets page 0 to its power-on values (the bit reads back 0); holding GPIO 7 low holds the
// whole chip in reset, where it answers no I2C transfer. Converter power: left and right ADC by bit 2
// of registers 19 and 22, left and right DAC by bits 7 and 6 of register 37, the line outputs by bit 0
// of registers 86 and 93. Register 36 (read-only) reports the ADCs powered (bits 6 and 2), register 94
// (read-only) the DACs (bits 7 and 6) and the line outputs (bits 4 and 3).
//
// The signal path: the microphone's samples reach the ADCs at unity (the input gain settings are
// stored, not applied); a powered-down ADC or an input PGA muted by bit 7 of register 15 (left) or 16
// (right) gives 0. The DAC applies its digital volume, registers 43 (left) and 44 (right): bit 7 mutes,
// bits 0-6 attenuate in 0.5 dB steps (0 = unity, the samples pass unchanged); a powered-down DAC gives
// 0. The DAC's output goes to the speaker and line output. The output drivers' level settings are
// stored, not applied.
#pragma once

#include <cstdint>

constexpr int TLV320AIC3101_I2C_BUS = 0;
constexpr uint8_t TLV320AIC3101_I2C_ADDR7 = 0x18;   // 0x30 / 0x31
constexpr int TLV320AIC3101_RESET_GPIO = 7;

// Needs the I2C, GPIO and I2S models attached first.
void tlv320aic3101_attach();

// Test interface.
uint8_t tlv320aic3101_model_reg(int page, uint8_t reg);
// The next n software resets bring the chip up with converters that never power up.
void tlv320aic3101_model_fail_power_ups(int n);
uint64_t tlv320aic3101_model_soft_resets();

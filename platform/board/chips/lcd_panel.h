// The built-in LCD: an ILI8960C panel controller with a 960 x 240-dot panel (320 RGB pixels a line, a
// dot each for red, green and blue), on SPI controller 0, chip select 1. Its register words are 16
// bits, most significant bit first: bit 15 = register bit 6, bit 14 = 0, bits 13-8 = register bits
// 5-0, bits 7-0 = the value. It takes its pixels from the video-output controller's digital output as
// studio-range R, G, B; the display is on while register 0x2b bit 0 is set, and register 0x03 sets the
// brightness (0x40 neutral: each step adds one to every colour). Its back-light hangs on GPIO 16: with
// the line low the panel shows black whatever it is sent (the line idles high, so a board that never
// drives it stays lit).
#pragma once

#include <cstdint>
#include <string>

#include "soc/vout.h"

constexpr int LCD_PANEL_SPI_CS = 1;
constexpr int LCD_PANEL_DOTS = 960;
constexpr int LCD_PANEL_LINES = 240;
constexpr int LCD_PANEL_BACKLIGHT_GPIO = 16;

void lcd_panel_attach();

// What the panel shows now. In the serial-RGB formats three dots (three controller clocks) make one
// pixel, so the 960-dot modes give 320 pixels a line; the dummy-RGB formats take four clocks a pixel.
bool lcd_panel_compose(vout_picture* out, std::string* why);

// Test interface.
uint8_t lcd_panel_reg(int reg);
int lcd_panel_words();   // register words received since attach

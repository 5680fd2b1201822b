// The ILI8960C panel model: its registers over SPI and the picture it shows from the controller's
// digital output.
#include "lcd_panel.h"

#include <array>

#include "soc/gpio.h"
#include "soc/spi.h"
#include "soc/vout.h"

namespace {

constexpr int PANEL_REGS = 128;
constexpr int REG_BRIGHTNESS = 0x03, REG_POWER = 0x2b;
constexpr uint8_t POWER_DISPLAY_ON = 0x01;
constexpr int BRIGHTNESS_NEUTRAL = 0x40;
constexpr uint32_t VOUT_OSD_FMT = 0x438;
constexpr uint32_t FMT_SERIAL_RGB = 3;   // in bits 0-2: three clocks a pixel; in bits 8-10: four

struct panel {
  std::array<uint8_t, PANEL_REGS> regs{};
  int words = 0;
};
panel g_panel;

uint16_t panel_frame(void*, uint16_t tx, int bits) {
  if (bits == 16) {
    int reg = ((tx >> 15) & 1) << 6 | ((tx >> 8) & 0x3f);
    g_panel.regs[reg] = static_cast<uint8_t>(tx & 0xff);
    g_panel.words++;
  }
  return 0;
}

const spi_device_ops PANEL_OPS = {nullptr, panel_frame};

uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Studio-range colour (16-235) to the panel's full drive range.
int expand(int v) { return ((v - 16) * 255 + 109) / 219; }

}   // namespace

void lcd_panel_attach() {
  g_panel = panel{};
  spi_add_device(LCD_PANEL_SPI_CS, &PANEL_OPS, nullptr);
}

bool lcd_panel_compose(vout_picture* out, std::string* why) {
  if (!(g_panel.regs[REG_POWER] & POWER_DISPLAY_ON)) {
    if (why) *why = "the LCD panel is not set up";
    return false;
  }
  vout_scan scan;
  if (!vout_model_scan(0, &scan, why)) return false;
  uint32_t fmt = vout_model_reg(VOUT_OSD_FMT);
  int clocks = (fmt & 7) == FMT_SERIAL_RGB ? 3 : ((fmt >> 8) & 7) == FMT_SERIAL_RGB ? 4 : 1;
  out->width = scan.columns / clocks;
  if (clocks == 3 && out->width > LCD_PANEL_DOTS / 3) out->width = LCD_PANEL_DOTS / 3;
  out->height = scan.rows < LCD_PANEL_LINES ? scan.rows : LCD_PANEL_LINES;
  if (out->width <= 0 || out->height <= 0) {
    if (why) *why = "the LCD panel gets no pixels";
    return false;
  }
  out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
  if (!gpio_model_pin_level(LCD_PANEL_BACKLIGHT_GPIO)) return true;
  int bright = g_panel.regs[REG_BRIGHTNESS] - BRIGHTNESS_NEUTRAL;
  for (int y = 0; y < out->height; y++)
    for (int x = 0; x < out->width; x++)
      for (int i = 0; i < 3; i++) {
        // A serial or dummy-RGB pixel takes each colour from its own clock; a parallel one all three
        // from one.
        int column = clocks == 1 ? x : x * clocks + i;
        int v = scan.samples[static_cast<size_t>(y) * scan.columns + column][i];
        out->rgb[(static_cast<size_t>(y) * out->width + x) * 3 + i] = clamp8(expand(v) + bright);
      }
  return true;
}

uint8_t lcd_panel_reg(int reg) { return reg >= 0 && reg < PANEL_REGS ? g_panel.regs[reg] : 0; }
int lcd_panel_words() { return g_panel.words; }

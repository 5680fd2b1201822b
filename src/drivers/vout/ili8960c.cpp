// The ILI8960C panel driver: a panel timing record per supported VOUT mode, the video-output PLL's fine
// adjustment of the panel modes, the channel's mode information and the panel's register table. The
// panel powers up with the table write that ends every mode change; no reset or power line is toggled.
#include "ili8960c.h"

#include <cstring>

#include "src/drivers/periph/spi.h"
#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/rct.h"
#include "vout.h"

namespace {

// Sets up an LCD panel along two paths: picture timing goes to the VOUT channel, register values
// go to the panel over SPI. A mode change picks a row of PANEL_MODES, expands it with timing_of,
// passes it to vout_setup_lcd_timing, adjusts the PLL where the row asks for it, fills in the mode
// information and sends g_table. That table is shared state: ili8960c_update_reg_bits edits it, so
// most edits are sent again by the next mode change. The wrapper lcd_set_mode reaches this driver
// once ili8960c_register has stored its record.
constexpr int SPI_CONTROLLER = 0, SPI_CHANNEL = 1, SPI_MODE = 0, SPI_FRAME_SIZE_M1 = 15;
constexpr int SPI_RATE = 500000;
// As a number this is 81808901, so divided by 2^32 it adds about 0.019 to the multiplier.
constexpr uint32_t PANEL_PLL_ADJUST = 0x04e04e05;   // + in units of 2^-32 of the multiplier
// An index into g_table, not a register number; inserting an entry ahead of register 0x2b means
// changing it too.
constexpr int ENTRY_2B = 21;
constexpr uint16_t ENTRY_2B_DEFAULT = 0x2b01;
constexpr uint16_t REG_BRIGHTNESS1 = 0x03, REG_BRIGHTNESS2 = 0x0d;
constexpr uint8_t BRIGHTNESS[8] = {0x40, 0x25, 0x30, 0x35, 0x40, 0x45, 0x50, 0x55};
constexpr uint8_t BRIGHTNESS_DEFAULT = 0x40;
// Packed as Y, Cb, Cr: 0x10, 0x80, 0x80. It is not among the BAR_COLOURS, and the fallback there
// gives the same 16, 128, 128.
constexpr uint32_t PANEL_BG = 0x108080;

uint16_t g_table[ILI8960C_REGS] = {0x055e, 0x0009, 0x019a, 0x0340, 0x0417, 0x0615, 0x0746, 0x0800, 0x0b00,
                                   0x0c06, 0x0d40, 0x0e40, 0x0f40, 0x1040, 0x1140, 0x1200, 0x1604, 0x177a,
                                   0x1834, 0x1944, 0x1a45, 0x2b01, 0x2f61, 0x5500, 0x5a02};

// Column and row bounds are inclusive: mode 0x24 spans columns 241 to 1680, which is 1440 columns
// for a width of 360, four per pixel.
struct panel_mode {
  uint32_t mode;
  uint32_t std_timing, data_mode, data_mode2;
  uint32_t h_total, v_top, v_bottom;
  uint32_t hsync_end;
  uint32_t vsync_end_col;
  bool bottom_half_line;   // the bottom field's sync from (0, h/2) to (1, h/2 - 1)
  uint32_t act_col0, act_col1, act_row0, act_row1;
  uint32_t out_cfg[5];
  uint16_t width, height, field_lines;
  uint8_t rate, kind;
  const char* name;
  bool pll_adjust;
  const char* banner;
};

// Mode 0x29's last active row: 240 rows from row 23, as mode 0x22 spans exactly its 240 lines.
// clang-format off
constexpr panel_mode PANEL_MODES[] = {
    {0x22, 0, 2, 1, 1716, 263, 263, 1, 1715, false, 241, 1200, 18, 257, {0, 0, 0, 3, 0}, 960, 240, 240, 1, 1, "AUO_ili8960c_UPS051", true, nullptr},
    {0x24, 0, 2, 1, 1716, 263, 263, 1, 1715, false, 241, 1680, 21, 261, {0, 5, 0, 0, 0}, 360, 240, 240, 1, 4, "AUO_ili8960c_UPS052_NTSC", true, "init_ili8960c_360_240"},
    {0x25, 0, 2, 25, 1728, 313, 313, 1, 1727, false, 241, 1680, 23, 311, {0, 5, 0, 0, 0}, 360, 288, 288, 1, 4, "AUO_ili8960c_UPS052_PAL", true, "init_ili8960c_360_288"},
    {0x26, 0, 2, 1, 1716, 263, 263, 1, 1715, false, 241, 1520, 21, 261, {0, 5, 0, 0, 0}, 320, 240, 240, 1, 4, "AUO_ili8960c_UPS052_NTSC", true, "init_ili8960c_320_240"},
    {0x29, 0, 2, 1, 1728, 313, 313, 1, 1727, false, 241, 1200, 23, 262, {0, 0, 0, 3, 0}, 960, 240, 240, 1, 1, "AUO_ili8960c_UPS052", true, nullptr},
    {5, 1, 0, 0, 858, 263, 263, 2, 857, true, 120, 839, 22, 261, {}, 720, 480, 240, 0, 1, "AUO_A027DWl01_UPS051", false, nullptr},
    {6, 1, 1, 0, 864, 313, 313, 2, 863, true, 120, 839, 24, 311, {}, 720, 576, 288, 25, 1, "AUO_ili8960c_UPS051", false, nullptr},
};
// clang-format on

void send(uint16_t entry) {
  uint16_t word = ili8960c_spi_word(entry);
  // Configured again ahead of each word, so a write does not depend on how the controller was
  // left.
  spi_config(SPI_CONTROLLER, SPI_CHANNEL, SPI_MODE, SPI_FRAME_SIZE_M1, SPI_RATE);
  spi_write(SPI_CONTROLLER, SPI_CHANNEL, &word, 1);
}

int spare0(vout_lcd_dev*, uint32_t, uint32_t) { return 0; }
int nothing1(vout_lcd_dev*, uint32_t) { return 0; }
int nothing0(vout_lcd_dev*) { return 0; }
int nothing_ptr(vout_lcd_dev*, uint32_t*) { return 0; }
// Picks bits 15 to 8, so 0x1234 gives 0x12.
int spare10(vout_lcd_dev*, uint32_t* value) { return value ? (*value >> 8) & 0xff : 0; }

// Fields not assigned here stay zero from the initialiser, among them ccir656, field_ctrl and the
// top sync's start and end lines.
vout_lcd_timing_t timing_of(const panel_mode& m) {
  vout_lcd_timing_t t{};
  t.std_timing = m.std_timing;
  t.data_mode = m.data_mode;
  t.data_mode2 = m.data_mode2;
  t.h_total = m.h_total;
  t.v_total_top = m.v_top;
  t.v_total_bottom = m.v_bottom;
  t.hsync_start = 0;
  t.hsync_end = m.hsync_end;
  t.vsync_top_end_col = t.vsync_bottom_end_col = m.vsync_end_col;
  if (m.bottom_half_line) {
    t.vsync_bottom_start_col = m.h_total / 2;
    t.vsync_bottom_end_line = 1;
    t.vsync_bottom_end_col = m.h_total / 2 - 1;
  }
  t.act_top_start_col = t.act_bottom_start_col = m.act_col0;
  t.act_top_end_col = t.act_bottom_end_col = m.act_col1;
  t.act_top_start_row = t.act_bottom_start_row = m.act_row0;
  t.act_top_end_row = t.act_bottom_end_row = m.act_row1;
  t.bg_color = PANEL_BG;
  memcpy(t.out_cfg, m.out_cfg, sizeof t.out_cfg);
  return t;
}

}   // namespace

// Bit 6 of the register number moves to bit 15 of the word, the low six bits stay in bits 13 to 8,
// and bit 14 is left zero. Entry 0x5a02 becomes 0x9a02, while 0x055e is unchanged.
uint16_t ili8960c_spi_word(uint16_t entry) {
  uint16_t reg = entry >> 8, value = entry & 0xff;
  return static_cast<uint16_t>(((reg & 0x40) << 9) | ((reg & 0x3f) << 8) | value);
}

const uint16_t* ili8960c_table() { return g_table; }

int ili8960c_register() {
  vout_lcd_dev d{};
  strncpy(d.name, "AUO_ili8960c", sizeof d.name - 1);
  d.chan = 0;
  d.spare0 = spare0;
  d.set_mode = ili8960c_set_mode;
  // The do-nothing operations make the wrappers answer 0 instead of the absent value. The slot
  // spare7 stays null, so its wrapper answers VDEV_ABSENT.
  d.set_adjust1 = d.set_adjust2 = d.set_adjust3 = d.set_option = nothing1;
  d.stop = nothing0;
  d.set_format = nothing1;
  d.spare9 = nothing_ptr;
  d.spare10 = spare10;
  return lcd_register(0, &d);
}

// An unknown mode or a null record gives -1 before any hardware is touched.
int ili8960c_set_mode(vout_lcd_dev* dev, uint32_t mode, uint32_t format) {
  const panel_mode* m = nullptr;
  for (const panel_mode& p : PANEL_MODES)
    if (p.mode == mode) m = &p;
  if (!m || !dev) return -1;
  printk("mode=0x%x", mode);
  if (m->banner) printk("%s", m->banner);
  if (mode == 0x26) printk("===================320x240=========================");
  vout_lcd_timing_t t = timing_of(*m);
  vout_setup_lcd_timing(dev->chan, &t);
  if (m->pll_adjust && dev->chan == 0) rct_adjust_vout_pll(PANEL_PLL_ADJUST);
  // The mode information may be missing; the panel is still programmed then.
  vout_mode_info* mi = vout_get_mode_info(dev->chan);
  if (mi) {
    mi->width = m->width;
    mi->height = m->height;
    mi->field_lines = m->field_lines;
    mi->rate = m->rate;
    mi->kind = m->kind;
    strncpy(mi->name, m->name, VOUT_MODE_NAME_LEN - 1);
    mi->name[VOUT_MODE_NAME_LEN - 1] = '\0';
  }
  // Sent after the timing and PLL steps, so the panel gets its registers with the new timing
  // already set up.
  ili8960c_write_init_table();
  if (mi) {
    mi->mode = static_cast<uint16_t>(mode);
    mi->format = static_cast<uint8_t>(format);
    mi->variant = 0;
    mi->aux = 0;
  }
  return 0;
}

void ili8960c_write_init_table() {
  // Register 0x2b goes back to its default on each full write; other entries keep what
  // ili8960c_update_reg_bits stored.
  g_table[ENTRY_2B] = ENTRY_2B_DEFAULT;
  for (uint16_t e : g_table) send(e);
}

void ili8960c_write_reg(uint16_t entry) { send(entry); }

// Changes a bit field in the shadow table and sends the whole register, because the old value is
// taken from the table and not read from the panel. The value must already fit in width bits, as
// it is shifted in unmasked. A register without a table entry gives -1 and sends nothing.
int ili8960c_update_reg_bits(uint32_t value, uint32_t reg, uint32_t width, uint32_t start) {
  printk("8960 data=0x%x,reg=0x%x, wide=%d,start=%d", value, reg, static_cast<int>(width), static_cast<int>(start));
  if (value > 255 || width + start > 8) {
    printk("ili8960c wdata err:data=%d,bitwid=%d,start=%d", static_cast<int>(value), static_cast<int>(width),
           static_cast<int>(start));
    return -1;
  }
  for (uint16_t& e : g_table) {
    if ((e >> 8) != reg) continue;
    printk("olddata=0x%x reg=0x%x", e & 0xff, reg);
    // For width 2 and start 4 the mask is 0x30; with old data 0x46 and value 1 the result is 0x56.
    uint32_t mask = ((1u << width) - 1) << start;
    uint32_t v = ((e & 0xff) & ~mask) | (value << start);
    e = static_cast<uint16_t>((reg << 8) | (v & 0xff));
    printk("update default data=0x%x", e & 0xff);
    printk("output data=0x%x, last16=0x%x", ili8960c_spi_word(e), e);
    send(e);
    return 0;
  }
  printk("reg param invalid");
  return -1;
}

// Bypasses the shadow table, so the next full table write sends the table's own values for both
// registers, 0x40 unless updated. Levels above 7 use the default.
void ili8960c_set_brightness(uint32_t level, uint32_t level2) {
  uint8_t v1 = level < 8 ? BRIGHTNESS[level] : BRIGHTNESS_DEFAULT;
  uint8_t v2 = level2 < 8 ? BRIGHTNESS[level2] : BRIGHTNESS_DEFAULT;
  send(static_cast<uint16_t>((REG_BRIGHTNESS1 << 8) | v1));
  send(static_cast<uint16_t>((REG_BRIGHTNESS2 << 8) | v2));
}

int lcd_init() {
  ili8960c_register();
  return 0;
}

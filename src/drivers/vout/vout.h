// The video output controller: one channel (0) that scans the DSP's video plane and two OSD planes out
// to the LCD panel, the TV encoder and HDMI. Shadows of every composed register let fields change one at
// a time; once the output runs, window, colour and layer writes are queued and applied together by
// `vout_flush_queue` at the next video-output interrupt, so that no frame is shown half-changed.
//
// Every operation takes a channel number; only channel 0 has a record, and the others are refused
// (-1 where the operation has a result, nothing done otherwise).
#pragma once

#include <cstdint>

constexpr int VOUT_CHANNELS = 2;
constexpr int VOUT_QUEUE_LEN = 100;
constexpr int VOUT_CLUT_ENTRIES = 256;
constexpr int VOUT_MODE_NAME_LEN = 40;

// Layers of vout_set_osd_window and vout_set_layer_level.
constexpr uint32_t VOUT_LAYER_OSD1 = 2;
constexpr uint32_t VOUT_LAYER_OSD2 = 4;
// Bits of vout_enable_layers.
constexpr uint32_t VOUT_EN_VIDEO = 0x1, VOUT_EN_OSD1 = 0x2, VOUT_EN_OSD2 = 0x4, VOUT_EN_CURSOR = 0x8;
// Paths of vout_set_csc.
constexpr uint32_t VOUT_CSC_ANALOG = 0, VOUT_CSC_ANALOG_ALT = 1, VOUT_CSC_HDMI = 2;

// The current display mode, written by the output device drivers and the standard modes. The fifth and
// sixth half-words differ for a two-field mode; `kind` holds twice the horizontal pixel-repetition
// shift of the OSD windows.
struct vout_mode_info {
  uint16_t mode;
  uint16_t variant;
  uint16_t aux;
  uint16_t width;
  uint16_t height;
  uint16_t field_lines;
  uint8_t format;   // colour format
  uint8_t rate;     // frame-rate code: 0 = 29.97, 1 = 59.94, otherwise frames or fields per second
  uint8_t kind;
  char name[VOUT_MODE_NAME_LEN];
};

// A test pattern: kind 0 (pattern A) or 1 (pattern B); on 1 shows it, 0 hides it.
struct vout_test_pattern {
  uint32_t size;
  uint32_t on;
  uint32_t kind;
  uint32_t p[4];
};

int vout_init();
// The hardware's channel-0 control word, and the first colour-table word, read before the driver has
// started: the clock driver keeps the clock of a display the boot loader left running, and reads the
// table after it restarts the output's PLL.
uint32_t vout_hw_ctrl0();
uint32_t vout_hw_clut0_word();
int vout_reset(uint32_t chan);
int vout_start(uint32_t chan, uint32_t sync);
void vout_write_reg(uint32_t chan, uint32_t offset, uint32_t value);
void vout_flush_queue();
// A channel's status word as the hardware holds it (bit 4: the field being scanned out); 0 for a
// channel without a record.
uint32_t vout_get_status(int chan);
int vout_queue_count();

int vout_set_ctrl_fields(uint32_t chan, const uint32_t* word);
uint32_t* vout_get_ctrl_shadow(uint32_t chan);
vout_mode_info* vout_get_mode_info(uint32_t chan);
int vout_set_ctrl_bit20(uint32_t chan, uint32_t on);
int vout_set_ctrl_bit4(uint32_t chan, uint32_t clear);
int vout_set_ctrl_bits15_16(uint32_t chan, uint32_t on);
// The control register written at once with a value of the caller's, the shadow untouched (the TV
// encoder pulses the controller's reset this way before a mode change).
int vout_write_ctrl(uint32_t chan, uint32_t value);

int vout_set_frame_size(uint32_t chan, uint32_t width, uint32_t height, uint32_t height2);
int vout_set_sync(uint32_t chan, uint32_t which, uint32_t first, uint32_t second);
int vout_set_active_area(uint32_t chan, uint32_t col0, uint32_t col1, uint32_t row0, uint32_t row1);
int vout_set_bg_color(uint32_t chan, uint32_t y, uint32_t cb, uint32_t cr);
int vout_set_video_window(uint32_t chan, uint32_t width, uint32_t height, uint32_t x, uint32_t y);
int vout_set_osd_window(uint32_t chan, uint32_t layer, uint32_t width, uint32_t height, uint32_t unused, uint32_t x,
                        uint32_t y, uint32_t hzoom, uint32_t vzoom);
int vout_enable_layers(uint32_t chan, uint32_t mask);
int vout_set_layer_level(uint32_t chan, uint32_t layer, uint32_t level);
int vout_set_osd_mode(uint32_t chan, uint32_t mode);
int vout_load_clut(uint32_t chan, const uint8_t colours[VOUT_CLUT_ENTRIES][3], const uint8_t blend[VOUT_CLUT_ENTRIES],
                   uint32_t is_yuv);
// The look-up-table word of one colour (what vout_load_clut writes).
uint32_t vout_clut_entry(const uint8_t colour[3], uint8_t blend, uint32_t is_yuv);
int vout_set_test_pattern(uint32_t chan, const vout_test_pattern* p);
int vout_set_lcd_format(uint32_t chan, uint32_t selector, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int vout_set_lcd_extra_timing(uint32_t chan, uint32_t enable, uint32_t first, uint32_t second, uint32_t third);
int vout_set_tv_format(uint32_t chan, uint32_t mode, uint32_t off, uint32_t flag);
int vout_set_csc(uint32_t chan, uint32_t path, const uint32_t* matrix, const uint32_t* clamp);
int vout_set_csc_preset(uint32_t chan, uint32_t path, uint32_t matrix, uint32_t clamp);

// ---- Standard modes ----
int vout_set_std_mode(uint32_t chan, int format, uint32_t colour_format, uint32_t skip);
int vout_setup_digital_output(uint32_t chan, uint32_t data_mode, uint32_t unused);
int vout_setup_bt656_output(uint32_t chan, int format);
int vout_set_std_clock(uint32_t chan, int format);

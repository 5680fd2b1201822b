// The video device registries: the one video-input decoder and, per VOUT channel (0 and 1), one record
// of each output class (LCD panel, TV encoder, HDMI, and a fourth class no driver fills). A driver
// builds its record on its stack and registers a copy; everybody else calls the class's wrappers by
// channel, which answer the class's absent value when the slot is empty and otherwise call the
// driver's operation with the stored record first.
//
// The start steps `vin_dec_init` (the decoder driver's registration) and `hdmi_init` (the HDMI output
// device's) belong to those drivers' libraries; `lcd_init` and `tve_init` run the panel's and the
// encoder's registrations.
#pragma once

#include <cstdint>

constexpr int VOUT_DEV_NAME_LEN = 80;
constexpr int VOUT_DEV_CHANNELS = 2;

// Absent values of the wrappers.
constexpr int VDEV_ABSENT = -1;
constexpr int VIN_DEC_LOCK_ABSENT = 0x80;
constexpr int LCD_SPARE10_ABSENT = 0xff;
constexpr int HDMI_CSC_ABSENT = 0xffff;
constexpr int HDMI_3D_CAPS_ABSENT = 0;
constexpr int HDMI_HOTPLUG_CBS = 4;

// ---- Video-input decoder ----
struct vin_dec_dev {
  char name[VOUT_DEV_NAME_LEN];
  int (*init)();
  int (*set_mode)(const void* mode, uint32_t param);
  int (*get_mode_table)(void* buffer);   // 32 entries of 20 bytes
  int (*detect_standard)(void* result);
  int (*query)();
  int (*get_lock_status)();
};

int vin_dec_clear();
int vin_dec_register(const vin_dec_dev* dev);
int vin_dec_init();   // the decoder driver's registration, defined by its library
int vin_dec_init_device();
int vin_dec_set_mode(const void* mode, uint32_t param);
int vin_dec_get_mode_table(void* buffer);
int vin_dec_detect_standard(void* result);
int vin_dec_query();
int vin_dec_get_lock_status();

// ---- LCD panel ----
struct vout_lcd_dev {
  char name[VOUT_DEV_NAME_LEN];
  uint32_t chan;
  int (*spare0)(vout_lcd_dev* dev, uint32_t a, uint32_t b);
  int (*set_mode)(vout_lcd_dev* dev, uint32_t mode, uint32_t format);
  int (*set_adjust1)(vout_lcd_dev* dev, uint32_t value);
  int (*set_adjust2)(vout_lcd_dev* dev, uint32_t value);
  int (*set_adjust3)(vout_lcd_dev* dev, uint32_t value);
  int (*stop)(vout_lcd_dev* dev);
  int (*set_option)(vout_lcd_dev* dev, uint32_t value);
  int (*spare7)(vout_lcd_dev* dev, uint32_t value);
  int (*set_format)(vout_lcd_dev* dev, uint32_t format);
  int (*spare9)(vout_lcd_dev* dev, uint32_t* value);
  int (*spare10)(vout_lcd_dev* dev, uint32_t* value);
  uint32_t unused;
};

int lcd_init();
int lcd_clear(uint32_t chan);
int lcd_register(uint32_t chan, const vout_lcd_dev* dev);
int lcd_call_spare0(uint32_t chan, uint32_t a, uint32_t b);
int lcd_set_mode(uint32_t chan, uint32_t mode, uint32_t format);
int lcd_set_adjust1(uint32_t chan, uint32_t value);
int lcd_set_adjust2(uint32_t chan, uint32_t value);
int lcd_set_adjust3(uint32_t chan, uint32_t value);
int lcd_stop(uint32_t chan);
int lcd_set_option(uint32_t chan, uint32_t value);
int lcd_call_spare7(uint32_t chan, uint32_t value);
int lcd_set_format(uint32_t chan, uint32_t format);
int lcd_call_spare9(uint32_t chan, uint32_t value);
int lcd_call_spare10(uint32_t chan, uint32_t value);

// ---- TV encoder ----
struct vout_tve_dev {
  char name[VOUT_DEV_NAME_LEN];
  uint32_t chan;
  int (*spare0)(vout_tve_dev* dev);   // no wrapper
  int (*set_mode)(vout_tve_dev* dev, uint32_t mode, uint32_t format, uint32_t extra);
  int (*stop)(vout_tve_dev* dev);
  int (*set_ctrl_bit5)(vout_tve_dev* dev, uint32_t on);
  int (*set_format)(vout_tve_dev* dev, uint32_t format);
  int (*setup_ntsc)(vout_tve_dev* dev, uint32_t a, uint32_t b);
  int (*setup_pal)(vout_tve_dev* dev, uint32_t a, uint32_t b);
};

int tve_init();
int tve_clear(uint32_t chan);
int tve_register(uint32_t chan, const vout_tve_dev* dev);
int tve_set_mode(uint32_t chan, uint32_t mode, uint32_t format, uint32_t extra);
int tve_stop(uint32_t chan);
int tve_set_ctrl_bit5(uint32_t chan, uint32_t on);
int tve_set_format(uint32_t chan, uint32_t format);
int tve_setup_ntsc(uint32_t chan, uint32_t a, uint32_t b);
int tve_setup_pal(uint32_t chan, uint32_t a, uint32_t b);

// ---- HDMI ----
struct hdmi_sink_caps;   // filled from the sink's E-EDID by the HDMI driver
struct hdmi_cec_dev;     // the CEC stack's device record
struct hdmi_spare10_args {
  uint32_t a;
  uint16_t b;
  const uint32_t* rest;
};
struct hdmi_spare11_args {
  uint32_t a;
  uint16_t b;
  uint32_t c;
};
using hdmi_hotplug_fn = void (*)(int connected);

struct vout_hdmi_dev {
  char name[VOUT_DEV_NAME_LEN];
  uint32_t chan;
  int (*spare0)(vout_hdmi_dev* dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  int (*set_mode)(vout_hdmi_dev* dev, uint32_t mode, uint32_t format);
  int (*set_audio)(vout_hdmi_dev* dev, uint32_t a, uint32_t b);
  int (*shutdown)(vout_hdmi_dev* dev);
  int (*test_pattern)(vout_hdmi_dev* dev, uint32_t pattern);
  int (*set_format)(vout_hdmi_dev* dev, uint32_t format);
  int (*check)(vout_hdmi_dev* dev, uint32_t a, uint32_t b, uint32_t c);
  int (*read_edid)(vout_hdmi_dev* dev, uint32_t segment, uint32_t word_offset, uint8_t* buffer);
  int (*set_csc)(vout_hdmi_dev* dev, uint32_t a, uint32_t b, uint32_t c);
  int (*spare9)(vout_hdmi_dev* dev);   // no wrapper
  int (*spare10)(vout_hdmi_dev* dev, const hdmi_spare10_args* args);
  int (*spare11)(vout_hdmi_dev* dev, const hdmi_spare11_args* args);
  int (*is_connected)(vout_hdmi_dev* dev, uint32_t a, uint32_t b, uint32_t c);
  int (*get_3d_caps)(vout_hdmi_dev* dev, uint32_t mode, uint32_t format);
  hdmi_sink_caps* sink_caps;
  uint32_t* status;   // five words
  hdmi_cec_dev* cec_dev;
  uint32_t reserved;
  hdmi_hotplug_fn hotplug_cb[HDMI_HOTPLUG_CBS];
};

constexpr int HDMI_STATUS_WORDS = 5;

int hdmi_init();   // the HDMI output device's registration, defined by its library
int hdmi_clear(uint32_t chan);
int hdmi_register(uint32_t chan, const vout_hdmi_dev* dev);
vout_hdmi_dev* hdmi_get_dev(uint32_t chan);
int hdmi_call_spare0(uint32_t chan, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int hdmi_call_set_mode(uint32_t chan, uint32_t mode, uint32_t format);   // slot 1 as it stands
int hdmi_stop(uint32_t chan);
int hdmi_test_pattern(uint32_t chan, uint32_t pattern);
int hdmi_set_format(uint32_t chan, uint32_t format);
int hdmi_check(uint32_t chan, uint32_t a, uint32_t b, uint32_t c);
int hdmi_get_status(uint32_t chan, uint32_t out[HDMI_STATUS_WORDS]);
int hdmi_read_edid(uint32_t chan, uint32_t segment, uint32_t word_offset, uint8_t* buffer);
int hdmi_set_csc(uint32_t chan, uint32_t a, uint32_t b, uint32_t c);
int hdmi_set_audio(uint32_t chan, uint32_t a, uint32_t b);
int hdmi_call_spare10(uint32_t chan, uint32_t a, uint16_t b, const uint32_t* rest);
int hdmi_call_spare11(uint32_t chan, uint32_t a, uint16_t b, uint32_t c);
int hdmi_is_connected(uint32_t chan, uint32_t a, uint32_t b, uint32_t c);
int hdmi_get_3d_caps(uint32_t chan, uint32_t mode, uint32_t format);
int hdmi_add_hotplug_cb(uint32_t chan, hdmi_hotplug_fn cb);
int hdmi_remove_hotplug_cb(uint32_t chan, hdmi_hotplug_fn cb);

// ---- Fourth class ----
struct vout_dev3 {
  char name[VOUT_DEV_NAME_LEN];
  uint32_t chan;
  int (*spare0)(vout_dev3* dev, uint32_t a, uint32_t b);
  int (*set_mode)(vout_dev3* dev, uint32_t mode, uint32_t format, uint32_t extra);
  int (*spare2)(vout_dev3* dev, uint32_t a);
  int (*spare3)(vout_dev3* dev, uint32_t a);
  int (*stop)(vout_dev3* dev);
  int (*spare5)(vout_dev3* dev, uint32_t a);
  int (*set_format)(vout_dev3* dev, uint32_t format);
  int (*spare7)(vout_dev3* dev, uint32_t a, uint32_t b, uint32_t c);
  int (*spare8)(vout_dev3* dev, uint32_t a, uint32_t b, uint32_t c);
  int (*spare9)(vout_dev3* dev, uint32_t* value);
  int (*spare10)(vout_dev3* dev, uint32_t a);
};

int vout_dev3_init();
int vout_dev3_clear(uint32_t chan);
int vout_dev3_register(uint32_t chan, const vout_dev3* dev);
int vout_dev3_call_spare0(uint32_t chan, uint32_t a, uint32_t b);
int vout_dev3_set_mode(uint32_t chan, uint32_t mode, uint32_t format, uint32_t extra);
int vout_dev3_call_spare2(uint32_t chan, uint32_t a);
int vout_dev3_call_spare3(uint32_t chan, uint32_t a);
int vout_dev3_stop(uint32_t chan);
int vout_dev3_call_spare5(uint32_t chan, uint32_t a);
int vout_dev3_set_format(uint32_t chan, uint32_t format);
int vout_dev3_call_spare7(uint32_t chan, uint32_t a, uint32_t b, uint32_t c);
int vout_dev3_call_spare8(uint32_t chan, uint32_t a, uint32_t b, uint32_t c);
int vout_dev3_call_spare9(uint32_t chan, uint32_t value);
int vout_dev3_call_spare10(uint32_t chan, uint32_t a);
// ---- Panel timing: the common back end of the LCD panel drivers ----
struct vout_lcd_timing_t {
  uint32_t ccir656;
  uint32_t std_timing;
  uint32_t field_ctrl;
  uint32_t unused3;
  uint32_t h_total, v_total_top, v_total_bottom;
  uint32_t hsync_start, hsync_end;
  uint32_t vsync_top_start_col, vsync_bottom_start_col, vsync_top_end_col, vsync_bottom_end_col;
  uint32_t vsync_top_start_line, vsync_bottom_start_line, vsync_top_end_line, vsync_bottom_end_line;
  uint32_t act_top_start_col, act_bottom_start_col, act_top_end_col, act_bottom_end_col;
  uint32_t act_top_start_row, act_bottom_start_row, act_top_end_row, act_bottom_end_row;
  uint32_t bg_color;
  uint32_t data_mode;
  uint32_t data_mode2;
  uint32_t out_cfg[5];
};
static_assert(sizeof(vout_lcd_timing_t) == 33 * 4);

int vout_setup_lcd_timing(uint32_t chan, const vout_lcd_timing_t* t);

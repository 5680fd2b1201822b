// The video device registries and their class wrappers. The registries take no lock: drivers
// register once in the single-threaded driver start, and afterwards records are only read (the HDMI
// hot-plug entries are single aligned words).
#include "vdev.h"

#include <cstring>

#include "src/drivers/soc/drv_print.h"
#include "vout.h"

namespace {

// Connects callers to the output and decoder drivers through records of function pointers, and
// turns a panel's timing record into VOUT calls. A driver's record is copied into a static slot,
// and a wrapper finds the slot by channel and runs the operation through call, which handles empty
// slots in one place. Registration has to come before use, since the slots start zeroed and a
// zeroed slot answers as absent. The timing code at the end is reached from the other side:
// lcd_set_mode enters a panel driver, which calls vout_setup_lcd_timing.
vin_dec_dev g_vin_dec;
vout_lcd_dev g_lcd[VOUT_DEV_CHANNELS];
vout_tve_dev g_tve[VOUT_DEV_CHANNELS];
vout_hdmi_dev g_hdmi[VOUT_DEV_CHANNELS];
vout_dev3 g_dev3[VOUT_DEV_CHANNELS];

// The slot of a channel, or null for a channel outside the registry.
template <typename T>
T* slot_of(T (&registry)[VOUT_DEV_CHANNELS], uint32_t chan) {
  // The channel is unsigned, so a negative number passed in becomes a large one and is rejected by
  // the same test.
  return chan < VOUT_DEV_CHANNELS ? &registry[chan] : nullptr;
}

// Zeroing the record nulls its operations, which is what makes the wrappers see the slot as empty
// afterwards.
template <typename T>
int clear_slot(T (&registry)[VOUT_DEV_CHANNELS], uint32_t chan) {
  T* s = slot_of(registry, chan);
  if (!s) return VDEV_ABSENT;
  memset(static_cast<void*>(s), 0, sizeof *s);
  return 0;
}

// Replaces the whole record, including the HDMI hot-plug list, so callbacks have to be added after
// registration. A null record is refused before the old one is cleared. The source must not be the
// slot itself, because the slot is zeroed before the copy. The record's own chan field is taken as
// given and not set from the argument.
template <typename T>
int register_slot(T (&registry)[VOUT_DEV_CHANNELS], uint32_t chan, const T* dev) {
  T* s = slot_of(registry, chan);
  if (!s || !dev) return VDEV_ABSENT;
  memset(static_cast<void*>(s), 0, sizeof *s);
  memcpy(static_cast<void*>(s), dev, sizeof *s);
  return 0;
}

// Calls slot `op` of the channel's record with the record first; the absent value when the channel
// or the slot is empty. `keep` false discards the operation's result (the wrapper answers 0).
template <typename T, typename Op, typename... Args>
int call(T (&registry)[VOUT_DEV_CHANNELS], uint32_t chan, Op T::*op, int absent, bool keep, Args... args) {
  T* s = slot_of(registry, chan);
  // The slot pointer is tested first, so a channel out of range never reaches the member access.
  if (!s || !(s->*op)) return absent;
  int r = (s->*op)(s, args...);
  return keep ? r : 0;
}

// With DISCARD a caller can tell an absent operation from one that ran, but not whether the run
// succeeded. With KEEP the driver's result comes back, and a driver's own -1 looks the same as
// VDEV_ABSENT: lcd_set_mode gives -1 both for an empty slot and for a mode the panel lacks.
constexpr bool KEEP = true, DISCARD = false;

}   // namespace

// ---- Video-input decoder ----

int vin_dec_clear() {
  memset(static_cast<void*>(&g_vin_dec), 0, sizeof g_vin_dec);
  return 0;
}

// The null test comes before the clear, so a refused call leaves the earlier decoder in place.
int vin_dec_register(const vin_dec_dev* dev) {
  if (!dev) return VDEV_ABSENT;
  vin_dec_clear();
  g_vin_dec = *dev;
  return 0;
}

// The decoder has no channel and its operations take no record, so these wrappers test the pointer
// directly instead of using call.
int vin_dec_init_device() { return g_vin_dec.init ? g_vin_dec.init() : VDEV_ABSENT; }
int vin_dec_set_mode(const void* mode, uint32_t param) {
  return g_vin_dec.set_mode ? g_vin_dec.set_mode(mode, param) : VDEV_ABSENT;
}
// The operation's own result is dropped: 0 means it was called, not that it succeeded. The buffer
// needs room for 32 entries of 20 bytes, 640 bytes.
int vin_dec_get_mode_table(void* buffer) {
  if (!g_vin_dec.get_mode_table) return VDEV_ABSENT;
  g_vin_dec.get_mode_table(buffer);
  return 0;
}
int vin_dec_detect_standard(void* result) {
  return g_vin_dec.detect_standard ? g_vin_dec.detect_standard(result) : VDEV_ABSENT;
}
int vin_dec_query() { return g_vin_dec.query ? g_vin_dec.query() : VDEV_ABSENT; }
// An absent decoder answers 0x80 here, not -1, so a caller testing for a negative value would miss
// it.
int vin_dec_get_lock_status() { return g_vin_dec.get_lock_status ? g_vin_dec.get_lock_status() : VIN_DEC_LOCK_ABSENT; }

// ---- LCD panel ----

int lcd_clear(uint32_t chan) { return clear_slot(g_lcd, chan); }
int lcd_register(uint32_t chan, const vout_lcd_dev* dev) { return register_slot(g_lcd, chan, dev); }
int lcd_call_spare0(uint32_t chan, uint32_t a, uint32_t b) {
  return call(g_lcd, chan, &vout_lcd_dev::spare0, VDEV_ABSENT, KEEP, a, b);
}
int lcd_set_mode(uint32_t chan, uint32_t mode, uint32_t format) {
  return call(g_lcd, chan, &vout_lcd_dev::set_mode, VDEV_ABSENT, KEEP, mode, format);
}
int lcd_set_adjust1(uint32_t chan, uint32_t v) {
  return call(g_lcd, chan, &vout_lcd_dev::set_adjust1, VDEV_ABSENT, DISCARD, v);
}
int lcd_set_adjust2(uint32_t chan, uint32_t v) {
  return call(g_lcd, chan, &vout_lcd_dev::set_adjust2, VDEV_ABSENT, DISCARD, v);
}
int lcd_set_adjust3(uint32_t chan, uint32_t v) {
  return call(g_lcd, chan, &vout_lcd_dev::set_adjust3, VDEV_ABSENT, DISCARD, v);
}
int lcd_stop(uint32_t chan) { return call(g_lcd, chan, &vout_lcd_dev::stop, VDEV_ABSENT, DISCARD); }
int lcd_set_option(uint32_t chan, uint32_t v) {
  return call(g_lcd, chan, &vout_lcd_dev::set_option, VDEV_ABSENT, DISCARD, v);
}
int lcd_call_spare7(uint32_t chan, uint32_t v) {
  return call(g_lcd, chan, &vout_lcd_dev::spare7, VDEV_ABSENT, DISCARD, v);
}
int lcd_set_format(uint32_t chan, uint32_t format) {
  return call(g_lcd, chan, &vout_lcd_dev::set_format, VDEV_ABSENT, DISCARD, format);
}
// The driver gets the address of this wrapper's own parameter. It is valid only during the call,
// and anything written through it is lost to the caller.
int lcd_call_spare9(uint32_t chan, uint32_t value) {
  return call(g_lcd, chan, &vout_lcd_dev::spare9, VDEV_ABSENT, DISCARD, &value);
}
// Passes the address of a local copy as lcd_call_spare9 does, but returns the driver's result. The
// absent value 0xff can also be a real answer: the ILI8960C driver returns 0xff for 0xff00.
int lcd_call_spare10(uint32_t chan, uint32_t value) {
  return call(g_lcd, chan, &vout_lcd_dev::spare10, LCD_SPARE10_ABSENT, KEEP, &value);
}

// ---- TV encoder ----

int tve_clear(uint32_t chan) { return clear_slot(g_tve, chan); }
int tve_register(uint32_t chan, const vout_tve_dev* dev) { return register_slot(g_tve, chan, dev); }
// The one TV encoder wrapper that returns the driver's result; the others answer 0 once the
// operation has run.
int tve_set_mode(uint32_t chan, uint32_t mode, uint32_t format, uint32_t extra) {
  return call(g_tve, chan, &vout_tve_dev::set_mode, VDEV_ABSENT, KEEP, mode, format, extra);
}
int tve_stop(uint32_t chan) { return call(g_tve, chan, &vout_tve_dev::stop, VDEV_ABSENT, DISCARD); }
int tve_set_ctrl_bit5(uint32_t chan, uint32_t on) {
  return call(g_tve, chan, &vout_tve_dev::set_ctrl_bit5, VDEV_ABSENT, DISCARD, on);
}
int tve_set_format(uint32_t chan, uint32_t format) {
  return call(g_tve, chan, &vout_tve_dev::set_format, VDEV_ABSENT, DISCARD, format);
}
int tve_setup_ntsc(uint32_t chan, uint32_t a, uint32_t b) {
  return call(g_tve, chan, &vout_tve_dev::setup_ntsc, VDEV_ABSENT, DISCARD, a, b);
}
int tve_setup_pal(uint32_t chan, uint32_t a, uint32_t b) {
  return call(g_tve, chan, &vout_tve_dev::setup_pal, VDEV_ABSENT, DISCARD, a, b);
}

// ---- HDMI ----

int hdmi_clear(uint32_t chan) { return clear_slot(g_hdmi, chan); }
int hdmi_register(uint32_t chan, const vout_hdmi_dev* dev) { return register_slot(g_hdmi, chan, dev); }
// Gives the stored record itself, not a copy, so writes through it change the registry. The
// pointer is non-null for a valid channel even when nothing is registered there; null means the
// channel is out of range.
vout_hdmi_dev* hdmi_get_dev(uint32_t chan) { return slot_of(g_hdmi, chan); }
int hdmi_call_spare0(uint32_t chan, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return call(g_hdmi, chan, &vout_hdmi_dev::spare0, VDEV_ABSENT, KEEP, a, b, c, d);
}
int hdmi_call_set_mode(uint32_t chan, uint32_t mode, uint32_t format) {
  return call(g_hdmi, chan, &vout_hdmi_dev::set_mode, VDEV_ABSENT, KEEP, mode, format);
}
int hdmi_stop(uint32_t chan) { return call(g_hdmi, chan, &vout_hdmi_dev::shutdown, VDEV_ABSENT, DISCARD); }
int hdmi_test_pattern(uint32_t chan, uint32_t pattern) {
  return call(g_hdmi, chan, &vout_hdmi_dev::test_pattern, VDEV_ABSENT, DISCARD, pattern);
}
int hdmi_set_format(uint32_t chan, uint32_t format) {
  return call(g_hdmi, chan, &vout_hdmi_dev::set_format, VDEV_ABSENT, DISCARD, format);
}
int hdmi_check(uint32_t chan, uint32_t a, uint32_t b, uint32_t c) {
  return call(g_hdmi, chan, &vout_hdmi_dev::check, VDEV_ABSENT, KEEP, a, b, c);
}
// Copies five words, 20 bytes, from the place the record's status pointer names, without calling
// the driver. When any pointer is missing, the output is left untouched.
int hdmi_get_status(uint32_t chan, uint32_t out[HDMI_STATUS_WORDS]) {
  vout_hdmi_dev* s = slot_of(g_hdmi, chan);
  if (!s || !s->status || !out) return VDEV_ABSENT;
  memcpy(out, s->status, HDMI_STATUS_WORDS * sizeof(uint32_t));
  return 0;
}
int hdmi_read_edid(uint32_t chan, uint32_t segment, uint32_t word_offset, uint8_t* buffer) {
  return call(g_hdmi, chan, &vout_hdmi_dev::read_edid, VDEV_ABSENT, KEEP, segment, word_offset, buffer);
}
// An absent operation answers 0xffff, which is positive, so a test for a negative result does not
// catch it.
int hdmi_set_csc(uint32_t chan, uint32_t a, uint32_t b, uint32_t c) {
  return call(g_hdmi, chan, &vout_hdmi_dev::set_csc, HDMI_CSC_ABSENT, KEEP, a, b, c);
}
int hdmi_set_audio(uint32_t chan, uint32_t a, uint32_t b) {
  return call(g_hdmi, chan, &vout_hdmi_dev::set_audio, VDEV_ABSENT, DISCARD, a, b);
}
// The arguments are bundled in a structure on this stack frame, so the driver must not keep the
// pointer after it returns.
int hdmi_call_spare10(uint32_t chan, uint32_t a, uint16_t b, const uint32_t* rest) {
  hdmi_spare10_args args{a, b, rest};
  return call(g_hdmi, chan, &vout_hdmi_dev::spare10, VDEV_ABSENT, DISCARD,
              static_cast<const hdmi_spare10_args*>(&args));
}
int hdmi_call_spare11(uint32_t chan, uint32_t a, uint16_t b, uint32_t c) {
  hdmi_spare11_args args{a, b, c};
  return call(g_hdmi, chan, &vout_hdmi_dev::spare11, VDEV_ABSENT, DISCARD,
              static_cast<const hdmi_spare11_args*>(&args));
}
// Compare the result with a value instead of testing it for truth: an empty slot gives -1, which
// counts as true.
int hdmi_is_connected(uint32_t chan, uint32_t a, uint32_t b, uint32_t c) {
  return call(g_hdmi, chan, &vout_hdmi_dev::is_connected, VDEV_ABSENT, KEEP, a, b, c);
}
// The absent value is 0, so a missing driver cannot be told from a driver that answers 0.
int hdmi_get_3d_caps(uint32_t chan, uint32_t mode, uint32_t format) {
  return call(g_hdmi, chan, &vout_hdmi_dev::get_3d_caps, HDMI_3D_CAPS_ABSENT, KEEP, mode, format);
}

// A full list keeps the callbacks it has, and removing one that is not there changes nothing: neither
// writes outside the four entries.
int hdmi_add_hotplug_cb(uint32_t chan, hdmi_hotplug_fn cb) {
  vout_hdmi_dev* s = slot_of(g_hdmi, chan);
  if (!s || !cb) return VDEV_ABSENT;
  for (hdmi_hotplug_fn& e : s->hotplug_cb)
    if (!e) {
      e = cb;
      return 0;
    }
  return VDEV_ABSENT;
}
int hdmi_remove_hotplug_cb(uint32_t chan, hdmi_hotplug_fn cb) {
  vout_hdmi_dev* s = slot_of(g_hdmi, chan);
  if (!s) return VDEV_ABSENT;
  for (hdmi_hotplug_fn& e : s->hotplug_cb)
    if (e == cb) {
      // The entries behind it do not move up. Removing the second of three leaves a gap that the
      // next addition fills, so code that walks the list has to skip nulls and cannot rely on the
      // order of adding.
      e = nullptr;
      break;
    }
  return 0;
}

// ---- Fourth class: no driver fills it ----

int vout_dev3_init() { return 0; }
int vout_dev3_clear(uint32_t chan) { return clear_slot(g_dev3, chan); }
int vout_dev3_register(uint32_t chan, const vout_dev3* dev) { return register_slot(g_dev3, chan, dev); }
int vout_dev3_call_spare0(uint32_t chan, uint32_t a, uint32_t b) {
  return call(g_dev3, chan, &vout_dev3::spare0, VDEV_ABSENT, DISCARD, a, b);
}
// The only wrapper of this class that returns the driver's result.
int vout_dev3_set_mode(uint32_t chan, uint32_t mode, uint32_t format, uint32_t extra) {
  return call(g_dev3, chan, &vout_dev3::set_mode, VDEV_ABSENT, KEEP, mode, format, extra);
}
int vout_dev3_call_spare2(uint32_t chan, uint32_t a) {
  return call(g_dev3, chan, &vout_dev3::spare2, VDEV_ABSENT, DISCARD, a);
}
int vout_dev3_call_spare3(uint32_t chan, uint32_t a) {
  return call(g_dev3, chan, &vout_dev3::spare3, VDEV_ABSENT, DISCARD, a);
}
int vout_dev3_stop(uint32_t chan) { return call(g_dev3, chan, &vout_dev3::stop, VDEV_ABSENT, DISCARD); }
int vout_dev3_call_spare5(uint32_t chan, uint32_t a) {
  return call(g_dev3, chan, &vout_dev3::spare5, VDEV_ABSENT, DISCARD, a);
}
int vout_dev3_set_format(uint32_t chan, uint32_t format) {
  return call(g_dev3, chan, &vout_dev3::set_format, VDEV_ABSENT, DISCARD, format);
}
int vout_dev3_call_spare7(uint32_t chan, uint32_t a, uint32_t b, uint32_t c) {
  return call(g_dev3, chan, &vout_dev3::spare7, VDEV_ABSENT, DISCARD, a, b, c);
}
int vout_dev3_call_spare8(uint32_t chan, uint32_t a, uint32_t b, uint32_t c) {
  return call(g_dev3, chan, &vout_dev3::spare8, VDEV_ABSENT, DISCARD, a, b, c);
}
int vout_dev3_call_spare9(uint32_t chan, uint32_t value) {
  return call(g_dev3, chan, &vout_dev3::spare9, VDEV_ABSENT, DISCARD, &value);
}
int vout_dev3_call_spare10(uint32_t chan, uint32_t a) {
  return call(g_dev3, chan, &vout_dev3::spare10, VDEV_ABSENT, DISCARD, a);
}

// ---- Panel timing ----

namespace {

// The background colours a timing record may name (the colour bars); anything else is black.
struct bar_colour {
  // Y, Cb and Cr in one word, high to low: 0xd21092 is 210, 16, 146. The separate fields repeat
  // the same numbers, so a new row must keep both forms in step.
  uint32_t packed;
  uint8_t y, cb, cr;
};
constexpr bar_colour BAR_COLOURS[] = {
    {0xeb8080, 235, 128, 128}, {0xd21092, 210, 16, 146}, {0xaaa610, 170, 166, 16}, {0x913622, 145, 54, 34},
    {0x6acade, 106, 202, 222}, {0x515af0, 81, 90, 240},  {0x29f06e, 41, 240, 110},
};
// The meaning of data_mode depends on std_timing. When that is nonzero, 0 and 1 select the 480i
// and 576i standards; the value 2 marks a progressive picture, which has no bottom field.
constexpr uint32_t STD_DATA_480I = 0, STD_DATA_576I = 1, DATA_MODE_PROGRESSIVE = 2;
constexpr int STD_FORMAT_480I = 5, STD_FORMAT_576I = 6;

// Higher bits are dropped without an error: 0x1035a becomes 0x035a.
uint32_t low16(uint32_t v) { return v & 0xffff; }

}   // namespace

// Chooses the output type first, then programs size, syncs, active area and background for either
// type. It gives -1 for a null record or an unsupported standard; in the second case the field
// control bits have already been written.
int vout_setup_lcd_timing(uint32_t chan, const vout_lcd_timing_t* t) {
  if (!t) return -1;
  vout_set_ctrl_bits15_16(chan, t->field_ctrl & 0xff);
  if (t->std_timing == 0) {
    if (t->ccir656 == 0)
      vout_setup_digital_output(chan, t->data_mode, t->data_mode2);
    else
      vout_setup_bt656_output(chan, static_cast<int>(t->data_mode));
  } else if (t->data_mode == STD_DATA_480I || t->data_mode == STD_DATA_576I) {
    // The frame size and syncs below are still taken from the record, after the standard mode has
    // been selected.
    vout_set_std_mode(chan, t->data_mode == STD_DATA_480I ? STD_FORMAT_480I : STD_FORMAT_576I, 0, t->ccir656);
  } else {
    printk("The format %d is not supported", static_cast<int>(t->data_mode));
    return -1;
  }
  vout_set_frame_size(chan, low16(t->h_total), low16(t->v_total_top), low16(t->v_total_bottom));
  vout_set_sync(chan, 0, t->hsync_start, t->hsync_end);
  // Sync positions are counted in pixels from the start of the field, column plus line length
  // times line. One line of 1716 pixels runs from 0 to 1715.
  vout_set_sync(chan, 1, t->vsync_top_start_col + t->h_total * t->vsync_top_start_line,
                t->vsync_top_end_col + t->h_total * t->vsync_top_end_line);
  // Interlaced modes need a sync for the bottom field as well. For panel mode 5 the end is 428 +
  // 858 * 1 = 1286. Progressive modes skip the call.
  if (t->data_mode != DATA_MODE_PROGRESSIVE)
    vout_set_sync(chan, 2, t->vsync_bottom_start_col + t->h_total * t->vsync_bottom_start_line,
                  t->vsync_bottom_end_col + t->h_total * t->vsync_bottom_end_line);
  // The output configuration goes with the digital and BT.656 outputs; in a standard mode the
  // record's out_cfg is not looked at.
  if (t->std_timing == 0)
    vout_set_lcd_format(chan, t->out_cfg[0], t->out_cfg[1], t->out_cfg[2], t->out_cfg[3], t->out_cfg[4]);
  vout_set_active_area(chan, low16(t->act_top_start_col), low16(t->act_top_end_col), low16(t->act_top_start_row),
                       low16(t->act_top_end_row));
  // Starts as black, so a colour that matches no row needs no separate case.
  bar_colour bg{0, 16, 128, 128};
  for (const bar_colour& b : BAR_COLOURS)
    if (b.packed == t->bg_color) bg = b;
  vout_set_bg_color(chan, bg.y, bg.cb, bg.cr);
  return 0;
}

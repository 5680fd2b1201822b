// The utility layer: what the encoder, the output and the flashlight are told when a preference or the
// recording mode changes.
#include "app_util.h"

#include "app_eng_items.h"
#include "app_vmode.h"
#include "src/app/app.h"
#include "src/app/app_board.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/gui/widgets/gui_editor.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

namespace {

// Mbit/s for the qualities H, M and L by resolution code.
struct rate_row {
  float h, m, l;
};
// The row index is the resolution code, so a row inserted or removed shifts the rate of each code
// after it. Code 12, for example, reads 0.7, 0.6 and 0.5.
constexpr rate_row RATES[APP_RESOLUTIONS] = {
    {4.0f, 4.0f, 4.0f},   {8.0f, 7.0f, 6.0f},  {12.0f, 9.0f, 6.0f},  {7.0f, 6.0f, 5.0f},   {6.0f, 5.0f, 4.0f},
    {7.0f, 6.0f, 5.0f},   {6.8f, 5.8f, 4.8f},  {8.0f, 7.0f, 5.0f},   {7.0f, 6.0f, 5.0f},   {12.0f, 9.0f, 6.0f},
    {7.0f, 6.0f, 4.0f},   {4.0f, 3.0f, 2.0f},  {0.7f, 0.6f, 0.5f},   {6.0f, 5.5f, 4.5f},   {4.5f, 3.5f, 2.2f},
    {4.0f, 3.0f, 2.0f},   {0.7f, 0.6f, 0.5f},  {12.0f, 10.0f, 8.0f}, {12.0f, 10.0f, 8.0f}, {12.0f, 10.0f, 8.0f},
    {12.0f, 10.0f, 8.0f}, {12.0f, 9.0f, 6.0f}, {8.0f, 6.0f, 4.0f},   {4.0f, 3.0f, 2.0f},   {0.7f, 0.6f, 0.5f},
    {0.7f, 0.6f, 0.5f},   {4.0f, 3.0f, 2.0f},  {5.0f, 4.0f, 3.0f},   {6.0f, 5.0f, 4.0f},
};
constexpr uint32_t DEFAULT_BITRATE = 4000000;
constexpr uint8_t CBR = 1, PCBR = 2, VBR = 3;
constexpr uint32_t PCBR_MONITOR[9] = {18000000, 0, 13000000, 16000000, 2000000, 2250000, 18640, 80000, 80000};
// The record buffer classes: the recorder's wait flags and frame threshold.
constexpr uint32_t BUFFER_THRESHOLD[4] = {0, 950, 1900, 3750};

constexpr uint32_t LAYOUT_TV = 0, LAYOUT_PANEL = 1;
constexpr uint32_t SECOND_PANEL_WORD = 20;

// Kept between calls: a selector call that makes no choice of its own sends these values again.
app_rc_record g_rc;
// The output set last: mode, HD byte and output type (0xffffffff: none yet).
uint32_t g_last_mode = 0xffffffffu, g_last_hd = 0xffffffffu, g_last_type = 0xffffffffu;

// Slots 13 to 18 are the six output modes that app_vout_select_tv_system rewrites, read below as A
// to F. Slot 19 is the panel's mode.
uint32_t word(int i) { return app_video_mode_table[i]; }
uint32_t resolution() { return pref_get(P_VIDEO_RESOLUTION); }
// Bit n of S_HDMI_MODES stands for mode n. The range test comes first because shifting a 32-bit
// value by 32 or more is undefined.
bool sink_has(uint32_t mode) { return mode < 32 && (status_get(S_HDMI_MODES) >> mode & 1); }

int32_t send_gop(uint32_t mode, uint32_t m, uint32_t n, uint32_t idr) {
  const uint32_t v[4] = {mode, m, n, idr};
  return app_device().recorder(APP_REC_GOP, v, 4);
}

}   // namespace

// Quality 0, 1 or 2 picks h, m or l. Anything outside the table gives 0, which the selector
// replaces with DEFAULT_BITRATE. Adding a half before the cast rounds to the nearest bit, since a
// value such as 6.8 has no exact float and truncation could lose one.
uint32_t app_rc_table_bitrate(uint32_t code, uint32_t quality) {
  if (code >= APP_RESOLUTIONS || quality > 2) return 0;
  const rate_row& r = RATES[code];
  float mbit = quality == 0 ? r.h : quality == 1 ? r.m : r.l;
  return static_cast<uint32_t>(mbit * 1000000.0f + 0.5f);
}

// A P_RC_SELECT of 0 takes the rate from the table and 1 takes it from the manual preferences;
// other values leave g_rc as it was. In each case the whole record is then sent to the recorder,
// and its rate in megabits is published in S_REC_BITRATE for app_set_record_buffer.
int app_rc_qmode_selector() {
  uint32_t select = pref_get(P_RC_SELECT);
  if (select == 0) {
    g_rc.mode = CBR;
    g_rc.bitrate = app_rc_table_bitrate(resolution(), pref_get(P_RC_QMODE));
    if (g_rc.bitrate == 0) g_rc.bitrate = DEFAULT_BITRATE;
    g_rc.tuning_word = 0;
    g_rc.tuning_byte = 50;
    if (pref_get(P_FILE_SYSTEM) == 1) app_device().recorder(APP_REC_PCBR_MONITOR, PCBR_MONITOR, 9);
    // The rate is printed with one decimal from integers: 6800000 gives 6, then 800000 / 100000 =
    // 8, so "6.8".
    printk("app_rc_qmode_selector ==> CBR %u.%u Mbps", g_rc.bitrate / 1000000, g_rc.bitrate % 1000000 / 100000);
  } else if (select == 1) {
    uint32_t mode = pref_get(P_RC_MANUAL_MODE);
    // A manual mode other than PCBR or VBR falls back to CBR, which then takes the fixed tuning
    // values instead of the preferences.
    g_rc.mode = mode == PCBR || mode == VBR ? static_cast<uint8_t>(mode) : CBR;
    // The preference counts in steps of 100 kbit/s: 45 becomes 4500000.
    g_rc.bitrate = pref_get(P_RC_MANUAL_RATE) * 100000;
    if (g_rc.mode == CBR) {
      g_rc.tuning_word = 0;
      g_rc.tuning_byte = 50;
    } else {
      // The third byte is cut to seven bits so that it cannot reach the field that starts at bit
      // 23. For example 0x04030201 packs to 0x02030201: the low three bytes stay in place and the
      // 4 moves from bit 24 to bit 23.
      uint32_t t = pref_get(P_RC_TUNING);
      // Four bytes into 8, 8, 7 and 9 bits.
      g_rc.tuning_word = (t & 0xff) | (t >> 8 & 0xff) << 8 | (t >> 16 & 0x7f) << 16 | (t >> 24 & 0x1ff) << 23;
      g_rc.tuning_byte = static_cast<uint8_t>(pref_get(P_RC_TUNING_BYTE));
    }
  }
  // Whole megabits, a rate under one counting as one: 0 reads as no rate yet, and the loop's free-space
  // watch never made room at 320x240's 0.7 Mbit/s (the card filled and the recording stopped).
  status_set(S_REC_BITRATE, g_rc.bitrate && g_rc.bitrate < 1000000 ? 1 : g_rc.bitrate / 1000000);
  const uint32_t v[4] = {g_rc.mode, g_rc.bitrate, g_rc.tuning_word, g_rc.tuning_byte};
  app_device().recorder(APP_REC_RATE, v, 4);
  return 0;
}

// The reference is to the live record, so its contents change with the next selector call or
// reset.
const app_rc_record& app_rc_current() { return g_rc; }

// Reads the S_REC_BITRATE that app_rc_qmode_selector writes, so it has to run after it. A rate of
// 0 or 1 gives class 1 (950), 2 gives class 2 (1900) and anything higher class 3 (3750). Class 0
// is not chosen here.
int app_set_record_buffer() {
  uint32_t mbit = status_get(S_REC_BITRATE);
  uint32_t cls = mbit <= 1 ? 1 : mbit == 2 ? 2 : 3;
  pref_set(P_BUFFER_CLASS, cls);
  const uint32_t v[2] = {2, BUFFER_THRESHOLD[cls]};
  app_device().recorder(APP_REC_BUFFER, v, 2);
  return 0;
}

// Settings are tried from the general to the particular, and a later match overwrites an earlier
// one. If nothing matches, for example P_GOP0 at 2 with the advanced menu off and resolution 5, it
// returns -1 and the recorder is sent nothing.
int app_set_gop() {
  uint32_t g[4] = {0, 0, 0, 0};
  bool any = false;
  if (status_get(S_ADV_MENU)) {
    uint32_t p = pref_get(P_GOP_PARAMS);
    // One byte per parameter, the lowest first: 0x3c0f0301 gives 1, 3, 15, 60.
    for (int i = 0; i < 4; i++) g[i] = p >> (8 * i) & 0xff;
    any = true;
  } else if (pref_get(P_GOP0) == 0) {
    g[0] = 0, g[1] = 4, g[2] = 32, g[3] = 128, any = true;
  } else if (pref_get(P_GOP0) == 1) {
    g[0] = 1, g[1] = 3, g[2] = 15, g[3] = 60, any = true;
  }
  // From here the resolution decides, overriding even the advanced menu's values. The three groups
  // of codes do not overlap, so their order among themselves does not matter.
  uint32_t code = resolution();
  if (status_get(S_HD_CAPABLE) && (code == 12 || code == 16)) g[0] = 1, g[1] = 1, g[2] = 8, g[3] = 32, any = true;
  if (code >= 26 && code <= 28) {
    printk("High frame-rate mode. Set GOP structure (7, 49, 196)");
    g[0] = 1, g[1] = 7, g[2] = 49, g[3] = 196, any = true;
  }
  if (code == 2 || code == 4) g[0] = 1, g[1] = 1, g[2] = 8, g[3] = 32, any = true;
  if (!any) return -1;
  send_gop(g[0], g[1], g[2], g[3]);
  return 0;
}

// Moves S_REC_READY between 1 and 2: entering needs 1 and ends at 2, leaving needs 2 and ends at
// 1, and any other state is left alone. With pre-recording off both directions return -1. A return
// of 0 does not tell whether a transition took place.
int app_enter_record_mode(int app, int enter) {
  constexpr int32_t RQ_PREVIEW = 1, RQ_PRERECORD = 0xe;
  constexpr uint32_t FL_MOVIE = 0x30000000u, IMG_PREPARE = 0xB60008A4u, REC_ENTROPY = 0xba002026u;
  if (pref_get(P_PRE_RECORD) == 0) return -1;
  uint32_t state = status_get(S_REC_READY);
  if (!enter) {
    if (state == 2) {
      app_device().rec_transit(RQ_PREVIEW, FL_MOVIE);
      status_set(S_REC_READY, 1);
    }
    return 0;
  }
  if (!app_can_switch() || state != 1) return 0;
  // The recorder call takes a pointer and a count; the lambda's own copy of v provides the address
  // for a single word.
  auto rec_cmd = [](uint32_t what, uint32_t v) { app_device().recorder(what, &v, 1); };
  if (app == 0x10 || app == 0x11 || app == 0x2b) {
    app_device().image(IMG_PREPARE, 0, 0);
    if (!status_get(S_OUTPUT_HD)) app_set_vout_mode(app_vout_mode_for_resolution());
    if (bp_exists("thm_mode", "auto") && pref_get(P_FILE_SYSTEM) == 0) app_standin("thumbnail mode auto");
    rec_cmd(REC_ENTROPY, 0);
    if (resolution() == 12 || resolution() == 16) rec_cmd(REC_ENTROPY, 1);
    app_set_gop();
  } else if (app != 0x12) {
    // Application 0x12 skips the preparation above and goes straight to the rate and buffer steps;
    // applications outside this group change nothing.
    return 0;
  }
  // The rate goes first, because the buffer class is worked out from the S_REC_BITRATE this call
  // sets.
  app_rc_qmode_selector();
  app_set_record_buffer();
  app_device().rec_transit(RQ_PRERECORD, FL_MOVIE);
  status_set(S_REC_READY, 2);
  return 0;
}

uint32_t app_vout_slot_mode(app_vout_slot s) { return word(13 + s); }
uint32_t app_vout_panel_mode() { return word(19); }

// Rewrites slots 13 to 18 in place, so the same letter names another mode afterwards: D is 1 with
// P_TV_TYPE at 0 and 7 with it at 1. Code that compares modes must read the slots again after this
// call. Other types leave the table untouched.
int app_vout_select_tv_system() {
  static constexpr uint32_t NTSC[6] = {0, 3, 12, 1, 2, 5};
  static constexpr uint32_t PAL[6] = {9, 8, 12, 7, 4, 6};
  uint32_t tv = pref_get(P_TV_TYPE);
  if (tv > 1) return 0;
  for (int i = 0; i < 6; i++) app_video_mode_table[13 + i] = tv == 0 ? NTSC[i] : PAL[i];
  // The PAL windows come with the window configuration of the recorder screens.
  if (tv == 1) app_standin("app_vout_apply_window_config");
  return 0;
}

// Turns the wanted mode into one the current output can take. The TV branch, and HDMI when a mode
// is accepted, also write S_VOUT_VARIANT, which app_set_vout_mode reads afterwards.
uint32_t app_select_vout_mode(uint32_t mode) {
  const uint32_t A = word(13), B = word(14), C = word(15), D = word(16), E = word(17), F = word(18);
  switch (status_get(S_VOUT_TYPE)) {
    case APP_VOUT_PANEL: return app_vout_panel_mode();
    case APP_VOUT_TV: {
      if (mode == A || mode == C) mode = B;
      uint32_t hd = status_get(S_VOUT_HD);
      if (hd == 0) {
        mode = F;
        status_set(S_VOUT_VARIANT, 1);
      } else if (hd == 1) {
        status_set(S_VOUT_VARIANT, mode == F ? 1 : 2);
      } else {
        status_set(S_VOUT_VARIANT, 1);
      }
      return mode;
    }
    case APP_VOUT_HDMI: {
      // Each test may hand its result to the next, so the order is the fallback order. With the
      // slots at 0, 3, 12, 1, 2, 5 and a sink mask of 0x24 (modes 2 and 5), a wanted 0 becomes 3,
      // then 1, then 2, which is accepted with variant 2.
      if (mode == A) mode = B;
      if (mode == C && !sink_has(C)) mode = B;
      if (mode == B && !sink_has(B)) mode = D;
      if (mode == D && !sink_has(D)) mode = E;
      if (mode == E && !sink_has(E)) mode = F;
      if (mode != F) {
        status_set(S_VOUT_VARIANT, 2);
        return mode;
      }
      if (sink_has(F)) {
        status_set(S_VOUT_VARIANT, 1);
        return mode;
      }
      printk("HDMI capability does not meet requirement, use LCD");
      // Returning the panel's mode makes app_set_vout_mode switch the device to the panel although
      // the output type is still HDMI.
      return app_vout_panel_mode();
    }
    default: return mode;
  }
}

// Slots D, E and F clear the flag. For the others, HDMI or a TV with its HD byte at 1 goes by the
// resolution code, 1 to 9 clearing it; any other output sets it.
void app_update_vout_hd_flag(uint32_t mode) {
  const uint32_t D = word(16), E = word(17), F = word(18);
  if (mode == F || mode == D || mode == E) {
    status_set(S_OUTPUT_HD, 0);
    return;
  }
  uint32_t type = status_get(S_VOUT_TYPE);
  if (type == APP_VOUT_HDMI || (type == APP_VOUT_TV && status_get(S_VOUT_HD) == 1)) {
    uint32_t code = resolution();
    status_set(S_OUTPUT_HD, code >= 1 && code <= 9 ? 0 : 1);
    return;
  }
  status_set(S_OUTPUT_HD, 1);
}

// The input mode is checked first, then HDMI in applications 0x17 and 0x1b, and only then the
// resolution code. The result is a slot's content, not a slot number, so code 8 gives 1 or 7
// depending on the TV system in the table.
uint32_t app_vout_mode_for_resolution() {
  const uint32_t A = word(13), B = word(14), C = word(15), D = word(16), E = word(17), F = word(18);
  uint32_t vin = status_get(S_VIN_MODE);
  int app = app_current_id();
  if (vin == 11 || vin == 12) {
    if (app == 0x17 || app == 0x1b) return D;
    return F;
  }
  if (status_get(S_VOUT_TYPE) == APP_VOUT_HDMI && status_get(S_HDMI_PLUGIN_FLAG) && (app == 0x17 || app == 0x1b))
    return D;
  switch (resolution()) {
    case 1:
    case 5:
    case 17: return A;
    case 2:
    case 6: return C;
    case 3:
    case 7:
    case 19: return B;
    case 8:
    case 9: return D;
    case 10:
    case 21:
    case 22: return E;
    case 24: return vin == 100 || vin == 116 ? E : F;
    // This code alone does not settle the mode: the input mode picks A or D, and F serves for the
    // rest.
    case 25:
      if (vin == 1 || vin == 2 || vin == 6 || vin == 7) return A;
      if (vin == 3 || vin == 4 || vin == 8) return D;
      return F;
    default: return F;
  }
}

int32_t app_set_vout_mode(uint32_t mode) {
  // An output the console set up (t gui start lcd|tv, t play) stays as the console left it.
  if (app_console_holds_output()) return 0;
  uint32_t type = status_get(S_VOUT_TYPE), hd = status_get(S_VOUT_HD);
  // What is compared is the requested mode, before forcing and fallback, together with the HD byte
  // and the type. A change in only the sink's mode mask therefore does not get past this test.
  if (mode == g_last_mode && hd == g_last_hd && type == g_last_type) return 0;
  g_last_mode = mode, g_last_hd = hd, g_last_type = type;
  uint32_t forced = status_get(S_VOUT_FORCED);
  // A forced mode of 0 means none, so mode 0 cannot be forced this way.
  status_set(S_VOUT_MODE, forced ? forced : mode);
  uint32_t code = resolution();
  if (code >= 1 && code <= 19 && pref_get(P_VIDEO_OUT_MODE)) app_standin("detection functions stopped (timer 4)");
  // Must come before the variant is read for vout_config, since the selection may write it.
  uint32_t selected = app_select_vout_mode(status_get(S_VOUT_MODE));
  status_set(S_VOUT_SELECTED, selected);
  uint32_t device = type;
  // A panel mode chosen for a TV or HDMI output means nothing suitable was found there, so the
  // panel is configured and lit instead.
  if ((type == APP_VOUT_TV || type == APP_VOUT_HDMI) &&
      (selected == app_vout_panel_mode() || selected == word(SECOND_PANEL_WORD))) {
    device = APP_VOUT_PANEL;
    app_lcd_backlight(1);
  } else if (type != APP_VOUT_NONE && !app_find_busy()) {
    status_set(S_DZOOM_RESET_REQUEST, 1);
  }
  if (type == APP_VOUT_NONE) return 0;
  int32_t r = app_device().vout_config(device, selected, status_get(S_VOUT_VARIANT), hd);
  if (device == APP_VOUT_PANEL) app_standin("panel option and adjustments restored");
  if (r < 0) return r;
  // The layout follows the device really configured, not the output type, and both the graphics
  // and the editor are told so that they agree.
  uint32_t layout = device == APP_VOUT_PANEL ? LAYOUT_PANEL : LAYOUT_TV;
  app_device().graphics(0xB500000Bu, 0, layout);
  gui_editor_set_layout(static_cast<int>(layout));
  return r;
}

// HDMI has priority over TV or AV, and the panel is used when none is plugged in. The type is
// stored before the mode is worked out, because app_vout_mode_for_resolution and app_set_vout_mode
// both read it.
int32_t app_select_output_device() {
  constexpr uint32_t HDMI_SINK = 0xB7000017u, PANEL_SETTING = 0xB7000019u;
  if (status_get(S_HDMI_PLUGIN_FLAG)) {
    uint32_t modes = 0;
    // The call fills the mask that sink_has later tests. A negative answer clears the plug flag,
    // so the second test of that flag below falls through to TV or the panel.
    int32_t kind = app_device().display(HDMI_SINK, reinterpret_cast<uintptr_t>(&modes), 0);
    if (kind < 0) {
      status_set(S_HDMI_PLUGIN_FLAG, 0);
    } else {
      status_set(S_HDMI_MODES, modes);
      status_set(S_HDMI_MODE, kind == 0 ? 1 : 2);
    }
  }
  if (status_get(S_HDMI_PLUGIN_FLAG)) {
    status_set(S_VOUT_TYPE, APP_VOUT_HDMI);
    status_set(S_VOUT_VARIANT, 2);
    status_set(S_VOUT_HD, 0);
  } else if (status_get(S_TV_PLUGIN_FLAG) || status_get(S_AV_OUT_FLAG)) {
    status_set(S_VOUT_TYPE, APP_VOUT_TV);
  } else {
    status_set(S_VOUT_TYPE, APP_VOUT_PANEL);
  }
  uint32_t mode = app_vout_mode_for_resolution();
  // Stored here too, because app_set_vout_mode can return before storing it when the console holds
  // the output or nothing has changed.
  status_set(S_VOUT_MODE, mode);
  bool external = status_get(S_VOUT_TYPE) != APP_VOUT_PANEL;
  if (external) app_gpio_output(BOARD_LINE_BACKLIGHT);
  app_standin("digital zoom stopped");
  int32_t r = app_set_vout_mode(mode);
  app_standin("zoom bar recomputed");
  int app = app_current_id();
  bool recorder = app == 16 || app == 17 || app == 20;
  if (recorder && (app_table[app]->flags & APP_STARTED) && !external)
    app_device().display(PANEL_SETTING, pref_get(P_5F) == 0 ? 0 : 2, 0);
  return r;
}

uint32_t app_get_playback_vout_mode() { return word(16); }

// For the two widest sizes, interlace 2 gives B; otherwise a rate of 31 or more gives A and a
// lower one C, so 1920 at 30 gives C. An unlisted width keeps the current mode.
uint32_t app_vout_mode_for_video(uint32_t width, uint32_t interlace, uint32_t rate) {
  const uint32_t A = word(13), B = word(14), C = word(15), D = word(16), E = word(17);
  switch (width) {
    case 320:
    case 352:
    case 640:
    case 720: return E;
    case 1280: return D;
    case 848: return status_get(S_HD_CAPABLE) ? D : E;
    case 1440:
    case 1920: return interlace == 2 ? B : rate >= 31 ? A : C;
    default: return status_get(S_VOUT_MODE);
  }
}

// Does nothing on the panel, whose mode does not depend on the video.
void app_vout_for_video(uint32_t width, uint32_t interlace, uint32_t rate) {
  uint32_t type = status_get(S_VOUT_TYPE);
  if (type != APP_VOUT_TV && type != APP_VOUT_HDMI) return;
  uint32_t mode = app_vout_mode_for_video(width, interlace, rate);
  if (mode != status_get(S_VOUT_MODE)) app_set_vout_mode(mode);
}

// Only records the size in the status; app_apply_stream_config passes it to the recorder. An
// aspect other than 2 or 3 gives 320x240.
int app_set_preview_window(int aspect) {
  uint32_t h = 240;
  if (aspect == 2)
    h = 192;
  else if (aspect == 3)
    h = 224;
  status_set(S_PREVIEW_W, 320);
  status_set(S_PREVIEW_H, h);
  return 0;
}

// With dual streams off the second stream is sent a size of 0 by 0.
int32_t app_apply_stream_config() {
  bool on = pref_get(P_DUAL_STREAMS) == 1;
  const uint32_t size[2] = {on ? status_get(S_PREVIEW_W) : 0, on ? status_get(S_PREVIEW_H) : 0};
  return app_device().recorder(APP_REC_SECOND_STREAM, size, 2);
}

// Modes 1 and 2 both drive the line high here. Sequence capture or AEB excludes the light: the
// preference itself is then set to 0, so it stays off after those modes end.
int app_set_flashlight() {
  uint32_t mode = pref_get(P_FLASHLIGHT);
  if (mode == 1 || mode == 2) {
    if (!pref_get(P_SEQUENCE_CAPTURE) && !pref_get(P_AEB_MODE)) {
      app_gpio_output(APP_LINE_FLASHLIGHT);
      app_gpio_write(APP_LINE_FLASHLIGHT, 1);
      printk(mode == 2 ? "Flashlight mode is ON" : "Flashlight mode is AUTO");
      return 0;
    }
    pref_set(P_FLASHLIGHT, 0);
  }
  app_gpio_input(APP_LINE_FLASHLIGHT);
  app_gpio_write(APP_LINE_FLASHLIGHT, 0);
  printk("Flashlight mode is OFF");
  return 0;
}

// Returns 0 for playable and -1 for refused. Without S_HD_CAPABLE, CAVLC and the widths 1440 and
// 1920 are refused at any rate, while 1280 passes at 30 frames and is refused at 31.
int app_check_video_playable(const app_media_video& v) {
  bool fast = status_get(S_HD_CAPABLE) != 0;
  if (v.cavlc && !fast) {
    printk("Not support CAVLC. Cannot playback it");
    return -1;
  }
  if (fast) return 0;
  if (v.width == 1440 || v.width == 1920) {
    printk("The K7/K7t/K7m core frequency under 135MHz does not support 1080p/i decode");
    return -1;
  }
  if (v.width == 1280 && v.frame_rate > 30) {
    printk("The K7/K7t/K7m core frequency under 135MHz does not support 720p60 decode");
    return -1;
  }
  return 0;
}

// ---- Output events ----

namespace {

constexpr uint32_t OUTPUT_EVENT = 0x120000u, PANEL_SETTING = 0xB7000019u;
constexpr app_field P_RESOLUTION_SAVED{0x88, 4};
constexpr app_field S_PENDING_OUTPUT{0x9c, 1};
constexpr int APP_JACK = 0x2a;

void output_refresh() { app_set_vout_mode(app_vout_mode_for_resolution()); }
void output_redetect() {
  app_select_output_device();
  output_refresh();
}

}   // namespace

// Offsets 0, 1, 10 to 15, 18 and 19: events that must survive until the view is ready. Offsets 16,
// 17 and 20 belong to the next function and are dropped if they come too early. A new event needs
// a place in one of the two as well as in the switch of app_output_event.
bool app_output_event_kept(uint32_t w) {
  return w == 0x120000u || w == 0x120001u || (w >= 0x12000au && w <= 0x12000fu) || w == 0x120012u || w == 0x120013u;
}
bool app_output_event_when_ready(uint32_t w) { return w == 0x120010u || w == 0x120011u || w == 0x120014u; }

// True only for an output event that can be handled now. A kept event that comes early goes into
// S_DEFERRED_MESSAGE, which holds one word, so a later one replaces it.
bool app_output_event_due(uint32_t word, bool ready) {
  bool kept = app_output_event_kept(word);
  if (!kept && !app_output_event_when_ready(word)) return false;
  if (!ready && kept) status_set(S_DEFERRED_MESSAGE, word);
  return ready;
}

void app_output_event(uint32_t word) {
  // The subtraction is unsigned, so a word below the base wraps to a large number and ends in the
  // default case.
  switch (word - OUTPUT_EVENT) {
    case 0:
      // Event 0 saves the resolution and event 1 puts it back, so the two work as a pair.
      pref_set(P_RESOLUTION_SAVED, pref_get(P_VIDEO_RESOLUTION));
      app_standin("the video output switch (1)");
      break;
    case 1:
      pref_set(P_VIDEO_RESOLUTION, pref_get(P_RESOLUTION_SAVED));
      app_standin("the video output switch (0)");
      break;
    case 10:
    case 12:
    case 14:
      app_device().display(PANEL_SETTING, 0, 0);
      output_redetect();
      break;
    case 11:
    case 13:
    case 15: output_redetect(); break;
    case 16: app_current()->switch_to(APP_JACK); break;
    case 17:
    case 20: {
      // The pending code picks the event to replay through the current application's handler: 2
      // sends 0x120013, which comes back here as offset 19 and refreshes the output. Entry 0 only
      // fills the place, as the range test lets just 1 to 3 through.
      static constexpr uint32_t REPLAY[4] = {0, 0x120001u, 0x120013u, 0x12000fu};
      uint32_t pending = status_get(S_PENDING_OUTPUT);
      if (pending >= 1 && pending <= 3)
        app_current()->on_message(REPLAY[pending]);
      else
        dly_tsk(0);
      status_set(S_PENDING_OUTPUT, 0);
      break;
    }
    case 18:
    case 19: output_refresh(); break;
    default: break;
  }
}

// All ones match no output set so far, so the next app_set_vout_mode is not taken for a repeat.
void app_util_reset() {
  g_rc = app_rc_record{};
  g_last_mode = g_last_hd = g_last_type = 0xffffffffu;
}

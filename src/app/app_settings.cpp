// The settings services that turn preference values into the image pipeline's settings: sharpness,
// contrast, colour effect and mode, anti-flicker and the exposure bias with its text. Each reads the
// preference when it is called and does nothing while a YUV input (no sensor) is the source.
#include <cstring>
#include <initializer_list>

#include "app.h"
#include "app_services.h"
#include "app_pref.h"
#include "app_standins.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/soc/calendar.h"
#include "src/system/printk.h"

namespace {

constexpr int EV_ICON = 26, EV_VALUE = 27;
constexpr int EV_ZERO = 6;

bool yuv_input() {
  uint32_t m = status_get(S_VIN_MODE);
  return m >= 100 && m <= 131;
}

int32_t image(uint32_t cmd, uintptr_t a) { return app_device().image(cmd, a, 0); }
int32_t image2(uint32_t cmd, uintptr_t a, uintptr_t b) { return app_device().image(cmd, a, b); }

}   // namespace

int app_apply_sharpness() {
  if (yuv_input()) return 0;
  static constexpr uint32_t LEVEL[3] = {3, 5, 1};   // standard, hard, soft
  return image(0xB600082Au, LEVEL[app_pref_row(P_SHARPNESS, 3)]) < 0 ? -1 : 0;
}

int app_apply_contrast() {
  if (yuv_input()) return 0;
  static constexpr uint32_t LEVEL[3] = {0x40, 0x58, 0x20};
  return image(0xB6000830u, LEVEL[app_pref_row(P_CONTRAST, 3)]) < 0 ? -1 : 0;
}

int app_apply_effect() {
  if (yuv_input()) return 0;
  return image(0xB6000833u, pref_get(P_DIGITAL_EFFECT)) < 0 ? -1 : 0;
}

int app_apply_color_mode() {
  if (yuv_input()) return 0;
  // The image pipeline's 6-byte burst record: a count followed by each picture's bracket (a signed
  // byte, 32nds of a doubling).
  static const int8_t OFF[6] = {0, 0}, THREE[6] = {3, 32, 0, -32}, FIVE[6] = {5, 64, 32, 0, -32, -64};
  static const int8_t* const MODES[3] = {OFF, THREE, FIVE};
  return image(0xB6000847u, reinterpret_cast<uintptr_t>(MODES[app_pref_row(P_AEB_MODE, 3)])) < 0 ? -1 : 0;
}

int app_apply_white_balance() {
  if (yuv_input()) return 0;
  constexpr uint32_t MANUAL = 13, VIDEO = 0;
  // The manual balance's gains (red, green, blue; 1024 = 1.0) in the preferences' img_params.
  uint8_t* kept = app_pref_image() + P_IMG_PARAMS.offset;
  uint16_t g[3];
  memcpy(g, kept, sizeof g);
  uint32_t wb = pref_get(P_WHITE_BALANCE);
  if (wb == MANUAL && !g[0] && !g[1] && !g[2]) {
    // The first manual balance takes what the camera measures now (the grey in front of it).
    struct {
      uint16_t r;
      uint8_t g[2];
      uint16_t b;
    } measured{};
    if (image(0xB6000868u, reinterpret_cast<uintptr_t>(&measured)) >= 0) {
      g[0] = measured.r;
      g[1] = 1024;
      g[2] = measured.b;
      memcpy(kept, g, sizeof g);
      app_pref_save();
    }
  }
  // Gains never set (all but the manual balance's first use) are not sent: the pipeline refuses zeros.
  if (g[0] && g[1]) image2(0xB6000866u, VIDEO, reinterpret_cast<uintptr_t>(g));
  return image(0xB6000864u, wb) < 0 ? -1 : 0;
}

int app_apply_flicker() {
  if (yuv_input()) return 0;
  uint32_t res = pref_get(P_VIDEO_RESOLUTION);
  uint32_t v = res >= 26 && res <= 28 ? 0 : (pref_get(P_ANTI_FLICKER_AUTO) ? 1 : 0);
  return image(0xB60008D1u, v) < 0 ? -1 : 0;
}

int app_apply_ae_options(app_flicker_numbering numbering) {
  if (yuv_input()) return 0;
  constexpr uint32_t GET_AE_CONTROL = 0xB6000859u, SET_AE_CONTROL = 0xB6000858u;
  constexpr uint8_t FLICKER_60HZ = 1, FLICKER_50HZ = 2;
  // exposure mode, anti-flicker, metering, ISO, then the exposure limits the record keeps.
  uint8_t rec[24] = {};
  if (image(GET_AE_CONTROL, reinterpret_cast<uintptr_t>(rec)) < 0) return -1;
  uint32_t flicker = pref_get(P_FLICKER);
  if (numbering == APP_FLICKER_ENGINEERING)
    rec[1] = static_cast<uint8_t>(flicker <= 2 ? flicker : 0);
  else   // out of range as the preference's default, 50 Hz
    rec[1] = flicker == 0 ? FLICKER_60HZ : FLICKER_50HZ;
  rec[0] = static_cast<uint8_t>(app_pref_row(P_AE_MODE, 9));
  rec[2] = static_cast<uint8_t>(app_pref_row(P_METERING, 3));
  rec[3] = static_cast<uint8_t>(app_pref_row(P_ISO, 9));
  return image(SET_AE_CONTROL, reinterpret_cast<uintptr_t>(rec)) < 0 ? -1 : 0;
}

// The AE options of the start's defaults: the automatic exposure mode, the preferences' anti-flicker
// and metering, and the fourth byte 1 unless the status record's byte 0x7b is set (nothing on this
// camera sets it). Called by no screen: `t app apply ae_defaults` runs it.
int app_apply_ae_defaults() {
  if (yuv_input()) return 0;
  constexpr uint32_t GET_AE_CONTROL = 0xB6000859u, SET_AE_CONTROL = 0xB6000858u;
  constexpr app_field S_AE_DEFAULTS_HOLD{0x7b, 1};
  uint8_t rec[24] = {};
  if (image(GET_AE_CONTROL, reinterpret_cast<uintptr_t>(rec)) < 0) return -1;
  rec[0] = 0;
  rec[1] = pref_get(P_FLICKER) == 0 ? 1 : 2;   // the setup menu's numbering: 0 60 Hz, else 50 Hz
  rec[2] = static_cast<uint8_t>(app_pref_row(P_METERING, 3));
  rec[3] = status_get(S_AE_DEFAULTS_HOLD) == 0 ? 1 : 0;
  return image(SET_AE_CONTROL, reinterpret_cast<uintptr_t>(rec)) < 0 ? -1 : 0;
}

namespace {

// The 3A enable record's switches (AE, AWB, AF, adjustments) for a still, from a sensor only and not in
// system mode 4; the rest of the record (each function's parameter) kept as the pipeline holds it.
int still_options(bool clear) {
  constexpr uint32_t GET_AAA_ENABLE = 0xB6000885u, SET_AAA_ENABLE = 0xB6000857u;
  uint32_t vin = status_get(S_VIN_MODE);
  if (vin < 1 || vin > 19 || pref_get(P_SYSTEM_MODE) == 4) return 0;
  uint8_t rec[8] = {};
  if (image(GET_AAA_ENABLE, reinterpret_cast<uintptr_t>(rec)) < 0) return -1;
  if (clear) {
    memset(rec, 0, 4);
  } else {
    constexpr uint32_t WB_MANUAL = 13;
    rec[0] = 1;
    rec[1] = pref_get(P_WHITE_BALANCE) != WB_MANUAL ? 1 : 0;
    rec[2] = pref_get(P_ISO_MODE) != 0 ? 1 : 0;
    rec[3] = 1;
  }
  return image(SET_AAA_ENABLE, reinterpret_cast<uintptr_t>(rec)) < 0 ? -1 : 0;
}

}   // namespace

int app_apply_still_options() { return still_options(false); }
int app_clear_still_options() { return still_options(true); }

namespace {

// The exposure of each index, -2 EV to +2 EV in thirds, as a gain (1024 = 1.0, 0 EV).
constexpr int32_t EV[13] = {256, 323, 406, 512, 645, 813, 1024, 1290, 1625, 2048, 2580, 3251, 4096};

int send_bias(int index) {
  if (index < 0 || index > 12) index = EV_ZERO;
  if (yuv_input()) return 0;
  return image(0xB6000861u, static_cast<uintptr_t>(static_cast<uint32_t>(EV[index]))) < 0 ? -1 : 0;
}

}   // namespace

int app_show_exposure_bias(int value) {
  int index = value < 0 || value > 12 ? EV_ZERO : value;
  pref_set(P_AE_BIAS, static_cast<uint32_t>(index));
  if (index == EV_ZERO) {
    app_device().graphics(0xB500000Du, 0, EV_ICON);
    app_device().graphics(0xB500000Du, 0, EV_VALUE);
  } else {
    app_device().graphics(0xB5000012u, EV_ICON, index < EV_ZERO ? 0x7d : 0x7e);
    app_device().graphics(0xB500000Cu, 0, EV_ICON);
    app_device().graphics(0xB500000Cu, 0, EV_VALUE);
  }
  return send_bias(index);
}

// ---- The automatic night mode ----

namespace {

constexpr uint32_t OBJ_NIGHT = 488, BMP_NIGHT = 212, BMP_ANTI_GLARE = 139;
constexpr int EV_ANTI_GLARE = 2;   // -1.3 EV against the headlights
constexpr uint32_t NIGHT_APP_RECORDER = 0x10, NIGHT_APP_PHOTO = 0x14;
// The anti-glare mode acts once at each change between night and day: 0 not yet, 1 night, 2 day.
uint8_t g_anti_glare;

void night_icon(uint32_t bmp) {
  app_device().graphics(0xB5000012u, OBJ_NIGHT, bmp);
  app_device().graphics(0xB500000Cu, 0, OBJ_NIGHT);
}

// The day's exposure back: the anti-flicker setting kept aside, the scene out of night, the icon off.
void day_restore() {
  pref_set(P_FLICKER, pref_get(P_FLICKER_SAVED));
  pref_set(P_AE_MODE, 0);
  app_apply_ae_options();
  app_device().graphics(0xB500000Du, 0, OBJ_NIGHT);
  send_bias(static_cast<int>(pref_get(P_AE_BIAS)));
}

}   // namespace

bool app_is_night(int hour) {
  uint32_t h = static_cast<uint32_t>(hour);
  return h >= pref_get(P_NIGHT_TIME_FROM) || h < pref_get(P_NIGHT_TIME_TO);
}

void app_night_mode_apply(bool redraw) {
  int app = app_current_id();
  if (app != static_cast<int>(NIGHT_APP_RECORDER) && app != static_cast<int>(NIGHT_APP_PHOTO)) {
    app_device().graphics(0xB500000Du, 0, OBJ_NIGHT);
    return;
  }
  calendar_time t{};
  if (app_device().get_time(&t) < 0) return;
  bool night = app_is_night(t.hour);
  switch (pref_get(P_NIGHT_MODE)) {
    case 1:   // AUTO NIGHT MODE
      if (night && (redraw || pref_get(P_AE_MODE) != 1)) {
        pref_set(P_AE_MODE, 1);
        app_apply_ae_options();
        night_icon(BMP_NIGHT);
        send_bias(static_cast<int>(pref_get(P_AE_BIAS)));
      } else if (!night && (redraw || pref_get(P_AE_MODE) != 0)) {
        day_restore();
      }
      break;
    case 2:   // AUTO ANTI GLARE
      if (night && (redraw || g_anti_glare != 1)) {
        g_anti_glare = 1;
        pref_set(P_AE_MODE, 0);
        app_apply_ae_options();
        night_icon(BMP_ANTI_GLARE);
        send_bias(EV_ANTI_GLARE);
      } else if (!night && (redraw || g_anti_glare != 2)) {
        g_anti_glare = 2;
        day_restore();
      }
      break;
    default:
      if (redraw || pref_get(P_AE_MODE) != 0) day_restore();
      break;
  }
}

void app_night_mode_tick(int why) {
  if (why != APP_TIMER_REMOVED) app_night_mode_apply(false);
}

void app_night_mode_reset() { g_anti_glare = 0; }

int app_apply_record_settings() {
  app_apply_ae_options();
  app_apply_white_balance();
  app_apply_effect();
  app_apply_contrast();
  app_apply_sharpness();
  app_apply_color_mode();
  app_apply_flicker();
  return app_show_exposure_bias(static_cast<int>(pref_get(P_AE_BIAS)));
}

// ---- Digital zoom: what the recorder applications ask before their zoom keys ----

int app_dzoom_available() {
  int app = app_current_id();
  if (app != 16 && app != 17) return 0;
  // The output modes that rule the zoom out come with the output-mode selection, not built.
  uint32_t res = pref_get(P_VIDEO_RESOLUTION);
  if (res == 1 || res == 2 || res == 6 || res == 26 || res == 31) return -1;
  if (res == 9 && pref_get(P_VIDEO_SYSTEM) == 1) return -1;
  return 0;
}

void app_dzoom_keys_menu() {
  app_button_set(0xb9052008u, 0);
  app_button_set(0xb9052009u, 0);
  // A zoom that runs stops as at the keys' release.
  hmsg_post(0xfffea008u);
  hmsg_post(0xfffea009u);
}

void app_dzoom_keys_zoom() {
  app_button_set(0xb9052008u, 1);
  app_button_set(0xb9052009u, 1);
}

namespace {

// The image module's zoom status: a request active, the zoom moving, the first stage's step.
struct dzoom_status {
  uint8_t request_active;
  uint8_t busy;
  uint16_t step;
};

bool dzoom_status_read(dzoom_status* s) {
  *s = dzoom_status{};
  return app_device().image(0xB60008A5u, reinterpret_cast<uintptr_t>(s), 0) >= 0;
}

constexpr int DZOOM_OBJECTS[] = {246, 248, 244, 247, 249, 250};
constexpr int DZOOM_BAR = 249;
constexpr uint32_t ZOOM_SHOWN = 0x80;
constexpr uint16_t S_ZOOM_READY = 0x48;

}   // namespace

void app_dzoom_bar_update(int why) {
  if (why == APP_TIMER_REMOVED) return;
  int app = app_current_id();
  if (app != 16 && app != 17 && app != 20) return;
  // The digital step kept in sys_status: the right key zooms out while it is not 0 (at 0 it is the
  // microphone key).
  dzoom_status st{};
  if (dzoom_status_read(&st)) status_set(S_DZOOM_STEP, st.step);
  // The bar's place by the zoom positions and the display kind comes with the OSD texts.
  app_device().graphics(0xB500000Cu, 0, DZOOM_BAR);
}

void app_dzoom_finish(int why) {
  if (why == APP_TIMER_REMOVED) return;
  for (int i = 0; i < 15 && app_status_image()[S_ZOOM_READY] == 0; i++) dly_tsk(40);
  for (int id : {16, 17, 20}) {
    app_record* r = app_table[id];
    if (!(r->state & ZOOM_SHOWN)) continue;
    r->state &= ~ZOOM_SHOWN;
    r->flags &= ~APP_NO_SWITCH;
    for (int obj : DZOOM_OBJECTS) app_device().graphics(0xB500000Du, 0, static_cast<uintptr_t>(obj));
  }
  app_timer_unregister(3, app_dzoom_bar_update);
  app_timer_unregister(5, app_dzoom_finish);
}

void app_check_dzoom_stop() {
  dzoom_status st{};
  bool read = dzoom_status_read(&st);
  if (status_get(S_DZOOM_ACTIVE) && read && st.step != 0 &&
      ((pref_get(P_SYSTEM_MODE) == 1 && pref_get(P_VIDEO_RESOLUTION) == 2) || status_get(S_DZOOM_RESET_REQUEST))) {
    app_device().image(0xB60008A6u, 0, 0);   // back to step 0
    app_dzoom_finish(1);
  }
  int polls = 0;
  for (;;) {
    polls++;
    if (!dzoom_status_read(&st) || !st.busy) break;
    if (polls > 10) {
      printk("Something wrong in the dzoom stop, abort");
      break;
    }
    printk("app_check_dzoom_stop: while loop, dzoom still running");
    dly_tsk(33);
  }
  status_set(S_DZOOM_DIR, 0);
}

// ---- The zoom keys of the recorder applications ----

void app_dzoom_read_limit() {
  uint16_t words[2] = {};
  if (app_device().image(0xB60008A2u, reinterpret_cast<uintptr_t>(words), 0) < 0) return;
  status_set(S_DZOOM_LIMIT, words[0]);
}

namespace {

// What the image module's digital zoom (0xB60008A3) and continuous zoom (0xB6000896) take.
struct zoom_request {
  uint8_t direction;   // 0 in, 1 out, 2 stop
  uint8_t pad;
  uint16_t speed;
  int32_t target;
};
static_assert(sizeof(zoom_request) == 8);
constexpr uint8_t ZOOM_IN = 0, ZOOM_OUT = 1, ZOOM_STOP = 2;
constexpr uint16_t ZOOM_SPEED = 1;
constexpr uint32_t STATE_ZOOM_LOCKED = 0x2;

zoom_request g_digital, g_continuous;
bool g_posted_in, g_posted_out;

bool zoom_situation() {
  int app = app_current_id();
  if (app != 16 && app != 17 && app != 20) return false;
  for (int id : {16, 17, 20})
    if (app_table[id]->state & STATE_ZOOM_LOCKED) return false;
  return true;
}

int digital_step() {
  dzoom_status st{};
  return dzoom_status_read(&st) ? st.step : 0;
}

// The continuous zoom's position: the zoom status's word at 4 (the lens driver's record; the fixed
// lens stands at 0). A refused read stands at the end of the range, so that the zoom keys drive the
// digital zoom alone.
int continuous_position() {
  lens_zoom_status st{};
  if (app_device().image(0xB6000899u, reinterpret_cast<uintptr_t>(&st), 0) < 0) return status_get(S_DZOOM_MAX);
  return static_cast<int>(st.position_steps);
}

void show_zoom(app_record* r) {
  for (int obj : DZOOM_OBJECTS) app_device().graphics(0xB500000Cu, 0, static_cast<uintptr_t>(obj));
  r->state |= ZOOM_SHOWN;
  r->flags |= APP_NO_SWITCH;
}

int digital_zoom(bool in) {
  if (pref_get(P_DIGITAL_ZOOM) != 1 || status_get(S_DZOOM_DIR) != 0) return 1;
  // The image module takes its zoom table with the first video source, after the start has asked.
  if (status_get(S_DZOOM_LIMIT) == 0) app_dzoom_read_limit();
  int step = digital_step();
  g_digital = zoom_request{};
  g_digital.direction = in ? ZOOM_IN : ZOOM_OUT;
  g_digital.speed = ZOOM_SPEED;
  g_digital.target = in ? static_cast<int32_t>(status_get(S_DZOOM_LIMIT)) - step : step;
  image(0xB60008A3u, reinterpret_cast<uintptr_t>(&g_digital));
  show_zoom(app_current());
  app_timer_register(3, app_dzoom_bar_update);
  app_timer_unregister(5, app_dzoom_finish);
  return 0;
}

void stop_digital() {
  g_digital.direction = ZOOM_STOP;
  image(0xB60008A4u, 0);
  app_timer_register(5, app_dzoom_finish);
}

void move_continuous(bool in) {
  g_continuous = zoom_request{};
  g_continuous.direction = in ? ZOOM_IN : ZOOM_OUT;
  g_continuous.speed = ZOOM_SPEED;
  g_continuous.target = in ? static_cast<int32_t>(status_get(S_DZOOM_MAX)) : 0;
  image(0xB6000896u, reinterpret_cast<uintptr_t>(&g_continuous));
  show_zoom(app_current());
}

// While a zoom key is held: the hand-over between the two zooms comes without a new press.
void zoom_in_tick(int why) {
  if (why == APP_TIMER_REMOVED) return;
  if (!g_posted_in && continuous_position() >= static_cast<int>(status_get(S_DZOOM_MAX)) && digital_step() == 0) {
    g_posted_in = true;
    hmsg_post(0xfffe0008u);
  }
}
void zoom_out_tick(int why) {
  if (why == APP_TIMER_REMOVED) return;
  if (!g_posted_out && digital_step() == 0 && continuous_position() > 0) {
    g_posted_out = true;
    hmsg_post(0xfffe0009u);
  }
}

int zoom_key(bool in) {
  if (in) {
    app_timer_register(3, zoom_in_tick);
    if (continuous_position() < static_cast<int>(status_get(S_DZOOM_MAX))) {
      move_continuous(true);
      return 0;
    }
    if (app_dzoom_available() != 0) return 1;
    return digital_zoom(true);
  }
  app_timer_register(3, zoom_out_tick);
  if (digital_step() > 0) return digital_zoom(false);
  if (continuous_position() > 0) move_continuous(false);
  return 0;
}

void zoom_release() {
  g_digital.direction = ZOOM_STOP;
  g_continuous.direction = ZOOM_STOP;
  image(0xB60008A4u, 0);
  image(0xB6000897u, 0);
  app_timer_unregister(3, zoom_in_tick);
  app_timer_unregister(3, zoom_out_tick);
  g_posted_in = g_posted_out = false;
  app_timer_register(5, app_dzoom_finish);
}

}   // namespace

int app_dzoom_key_handler(uint32_t, uint32_t, uint32_t, uint32_t word) {
  if (!zoom_situation()) return -1;
  switch (word) {
    case 0xfffe0002u: return digital_zoom(true);
    case 0xfffe0003u: return digital_zoom(false);
    case 0xfffea002u:
    case 0xfffea003u: stop_digital(); return 0;
    case 0xfffe0011u: app_dzoom_finish(1); return 1;   // the OK key goes on to the application
    case 0x40080006u: app_dzoom_bar_update(1); return 0;
    default: return 1;
  }
}

int app_dzoom_on_message(uint32_t s1, uint32_t s2, uint32_t s3, uint32_t word) {
  if (!zoom_situation()) return -1;
  switch (word) {
    case 0xfffe0008u: return zoom_key(true);
    case 0xfffe0009u: return zoom_key(false);
    case 0xfffea008u:
    case 0xfffea009u: zoom_release(); return 0;
    default: return app_dzoom_key_handler(s1, s2, s3, word);
  }
}

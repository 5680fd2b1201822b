// The settings services that turn preference values into the image pipeline's settings: sharpness,
// contrast, colour effect and mode, anti-flicker and the exposure bias with its text. Each reads the
// preference when it is called and does nothing while a YUV input (no sensor) is the source.
#include <initializer_list>

#include "app.h"
#include "app_services.h"
#include "app_standins.h"
#include "src/system/printk.h"

namespace {

constexpr int EV_ICON = 26, EV_VALUE = 27;
constexpr int EV_ZERO = 6;

bool yuv_input() {
  uint32_t m = status_get(S_VIN_MODE);
  return m >= 100 && m <= 131;
}

int32_t image(uint32_t cmd, uintptr_t a) { return app_device().image(cmd, a, 0); }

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
  // A count followed by the exposure steps of the bracket.
  static const int32_t OFF[2] = {0, 0}, THREE[4] = {3, 32, 0, -32}, FIVE[6] = {5, 64, 32, 0, -32, -64};
  static const int32_t* const MODES[3] = {OFF, THREE, FIVE};
  return image(0xB6000847u, reinterpret_cast<uintptr_t>(MODES[app_pref_row(P_AEB_MODE, 3)])) < 0 ? -1 : 0;
}

int app_apply_flicker() {
  if (yuv_input()) return 0;
  uint32_t res = pref_get(P_VIDEO_RESOLUTION);
  uint32_t v = res >= 26 && res <= 28 ? 0 : (pref_get(P_ANTI_FLICKER_AUTO) ? 1 : 0);
  return image(0xB60008D1u, v) < 0 ? -1 : 0;
}

int app_show_exposure_bias(int value) {
  // The exposure of each index, -2 EV to +2 EV in thirds, as a gain (1024 = 1.0, 0 EV).
  static constexpr int32_t EV[13] = {256, 323, 406, 512, 645, 813, 1024, 1290, 1625, 2048, 2580, 3251, 4096};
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
  if (yuv_input()) return 0;
  return image(0xB6000861u, static_cast<uintptr_t>(static_cast<uint32_t>(EV[index]))) < 0 ? -1 : 0;
}

int app_apply_record_settings() {
  // The AE options and white balance read and write the image kernel's own records, not built yet.
  app_standin("app_apply_ae_options");
  app_standin("app_apply_white_balance");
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
constexpr uint32_t ZOOM_SHOWN = 0x80;
constexpr uint16_t S_ZOOM_READY = 0x48;

}   // namespace

void app_dzoom_bar_update(int why) {
  if (why == APP_TIMER_REMOVED) return;
  int app = app_current_id();
  if (app != 16 && app != 17 && app != 20) return;
  // The bar's place by the zoom positions and the display kind comes with the OSD texts.
  app_device().graphics(0xB500000Cu, 0, 249);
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

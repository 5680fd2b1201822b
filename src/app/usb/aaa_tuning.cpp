// Application 38, 3A tuning over USB: the camera's movie preview with the tuning channel (USB class 2)
// running, and a still on the card when the tuning tool asks for one (its word 0x40080000, which the
// channel hands to the application). The console's `t img -3a mode` opens it.
#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/mw_system.h"
#include "src/system/printk.h"
#include "usb_mode.h"

namespace {

constexpr uint32_t WORD_MODE_REACHED = 1, KEY_MENU = 0xfffe0010u, KEY_FIRST = 0xfffe0000u, KEY_LAST = 0xfffeffffu;
constexpr uint32_t WORD_CAPTURE = 0x40080000u, WORD_RAW_CAPTURE = 0x40080001u, WORD_RAW_RECORD = 0x40080003u,
                   WORD_STILL_RECORD = 0x40080004u, WORD_RECORD_DONE = 0x40080005u;
constexpr uint32_t OBJ_TUNING = 59, OBJ_CAPTURE = 39, BMP_CAPTURE_DONE = 0x257;
constexpr uint32_t SYSTEM_MODE_TUNING = 4, SYSTEM_MODE_VIDEO = 1;
constexpr int APP_MENU = 3;
// The recorder's still count, the image pipeline's 3A engines (a 7-byte enable record).
constexpr uint32_t REC_STILL_COUNT = 0xBA002010u, IMG_AAA_ENABLE = 0xB6000857u;
constexpr uint32_t IMG_VIN_INFO = 0xB6000812u;
constexpr uint32_t REC_CAPTURE_MODE = 0xBA00201Cu, REC_CAPTURE_END = 0xBA00201Du;

app_record& me() { return *app_table[AAA_TUNING_APP]; }

void reselect_output() { app_set_vout_mode(app_vout_mode_for_resolution()); }

// A capture the tool asked for: a still from the movie preview, written like the photo recorder's.
void capture() {
  // Without room for a still the request is dropped, not queued: no flag is set, so the tool has
  // to ask again.
  if (app_check_record_ready() != 0) {
    printk("AAA: no room for a still, the capture request is ignored");
    return;
  }
  // The count of one is sent before the transition, so one request stands for one picture.
  const uint32_t one = 1;
  app_device().recorder(REC_STILL_COUNT, &one, 1);
  app_device().rec_transit(4, 0x30020000u);
  me().state |= AAA_PRIV_CAPTURE_PENDING;
}

// Starts a raw capture and returns at once; mode_reached finishes it when the recorder's next
// ready word arrives and finds both bits set here.
void raw_capture() {
  app_standin("QMP_img_cmd885: the record's still settings to the image pipeline");
  // Seven zero bytes, one for each byte of the enable record, switch the 3A engines off before the
  // transition, so they are not adjusting the picture during the raw capture.
  uint8_t off[7] = {};
  app_device().image(IMG_AAA_ENABLE, reinterpret_cast<uintptr_t>(off), 0);
  app_standin("the image kernel told a raw capture follows");
  app_device().rec_transit(4, 0x30020002u);
  me().flags |= APP_BUSY;
  me().state |= AAA_PRIV_CAPTURE_PENDING;
}

// The record the recorder encodes the next capture with: the still's size (0x40080004) or the raw
// picture's (0x40080003).
void capture_record(bool still) {
  uint8_t info[16] = {};
  app_device().image(IMG_VIN_INFO, reinterpret_cast<uintptr_t>(info), 0);
  uint32_t mode_byte = info[0];
  // These are the raw picture's values; a still replaces width and height with the selected photo
  // size, for example 2048 and 1536.
  uint32_t v[5] = {2, 1280, 720, 1, 60};
  if (still) {
    int32_t w = 0, h = 0;
    app_still_size(&w, &h);
    printk("still_w:%d still_h:%d", static_cast<int>(w), static_cast<int>(h));
    v[1] = static_cast<uint32_t>(w);
    v[2] = static_cast<uint32_t>(h);
    v[3] = 1;
  }
  printk("AAA: capture record kind %u %ux%u, sensor mode %u", v[0], v[1], v[2], mode_byte);
  uint32_t mode = still ? 0x21 : 0x20;
  app_standin("QMP_rec_cmd00a: the capture record");
  // The kind is added to 0x40000: a still sends 0x40021, a raw picture 0x40020.
  const uint32_t word = mode + 0x40000;
  app_device().recorder(REC_CAPTURE_MODE, &word, 1);
}

void mode_reached() {
  app_record& r = me();
  // The first ready word sets APP_IDLE and tries the system switch; later ones find the bit set
  // and skip this, so a refusal is recorded once and not tried again.
  if (!(r.flags & APP_IDLE)) {
    r.flags |= APP_IDLE;
    if (app_check_system_switch() == -1) r.state |= AAA_PRIV_SWITCH_REFUSED;
  }
  // Both bits are cleared together, so a later ready word does not report the same capture again.
  if ((r.flags & APP_BUSY) && (r.state & AAA_PRIV_CAPTURE_PENDING)) {
    app_obj_hide(OBJ_CAPTURE);
    app_obj_bitmap(OBJ_CAPTURE, BMP_CAPTURE_DONE);
    r.flags &= ~APP_BUSY;
    r.state &= ~AAA_PRIV_CAPTURE_PENDING;
  }
  app_process_pending_events();
}

}   // namespace

int aaa_tuning_start() {
  app_record& r = me();
  r.flags |= APP_INITIALISED;
  // Recorder and output are prepared on the first start only; a repeated start goes on to the
  // object and the USB class below.
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    app_standin("QMP_disp_cmd009 (1)");
    reselect_output();
    app_check_dzoom_stop();
    if (r.previous == 0) app_standin("the remembered output mode");
    app_device().rec_transit(7, 0xA0080000u);
    reselect_output();
    app_device().rec_transit(1, 0x30000000u);
    pref_set(P_SYSTEM_MODE, SYSTEM_MODE_TUNING);
    app_standin("on-screen layer groups: the first and the last two on");
  }
  // APP_IDLE comes from mode_reached, so this is a start of an application that was already ready:
  // video mode replaces tuning mode before the preferences are saved.
  if (r.flags & APP_IDLE) {
    pref_set(P_SYSTEM_MODE, SYSTEM_MODE_VIDEO);
    app_pref_save();
  }
  app_obj_show(OBJ_TUNING);
  // A class that is still running is stopped first, so the tuning class starts with none active.
  if (mw_usb_get_class() > 0) mw_usb_stop_class();
  mw_usb_start_aaa_class();
  return 0;
}

int aaa_tuning_stop() {
  app_record& r = me();
  app_device().graphics(0xB5000014u, 0, 0);
  // With APP_IDLE still set only the graphics call above is made, and the tuning channel keeps
  // running.
  if (!(r.flags & APP_IDLE)) {
    if (mw_usb_get_class() > 0) mw_usb_stop_class();
    uint32_t out = status_get(S_VIN_MODE), res = pref_get(P_VIDEO_RESOLUTION);
    // Despite its name, out is the input mode, and 1-19 are the sensor's. Input mode 5 with
    // resolution code 15 makes the transition; code 12 does not.
    if (out >= 1 && out <= 19 && res >= 13 && res <= 16) {
      app_device().rec_transit(7, 0x90080000u);
      app_standin("app_vout_apply_osd_config");
    }
  }
  return 0;
}

int aaa_tuning_on_message(uint32_t word) {
  if (app_check_started(AAA_TUNING_APP) < 0) return -1;
  switch (word) {
    case WORD_MODE_REACHED: mode_reached(); return 0;
    case KEY_MENU: me().switch_to(APP_MENU); return 0;
    case WORD_CAPTURE: capture(); return 0;
    case WORD_RAW_CAPTURE: raw_capture(); return 0;
    case WORD_RAW_RECORD:
    case WORD_STILL_RECORD: capture_record(word == WORD_STILL_RECORD); return 0;
    case WORD_RECORD_DONE: {
      const uint32_t zero = 0;
      app_device().recorder(REC_CAPTURE_END, &zero, 1);
      return 0;
    }
    default: break;
  }
  // The menu key lies in this range too, so the switch has to take it first; every other key is
  // swallowed here.
  if (word >= KEY_FIRST && word <= KEY_LAST) return 0;
  if (app_output_event_due(word, (me().flags & APP_IDLE) != 0)) app_output_event(word);
  return 0;
}

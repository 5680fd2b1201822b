// Application 36, USB image mode: the picture folders announced to the still-image class and USB class
// 4 started. This system has no still-image class (the class table has no row 4): its operations
// answer -1, the start offers no USB function, and the application stays current until the cable goes
// or another application is chosen.
#include <cstring>

#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_system.h"
#include "src/system/printk.h"
#include "usb_mode.h"

namespace {

constexpr uint32_t IMAGE_DIALOG = APP_NO_SWITCH;   // 0x40, the mode's own bit
constexpr uint32_t USB_ACTIVE = APP_LOCKED;        // 0x80, USB mode active
constexpr uint32_t OBJ_USB = 344;
constexpr uint32_t GFX_HIDE_ALL = 0xB5000014u, GFX_OSD_CHANNEL = 0xB500001Au;
constexpr uint32_t WORD_CABLE_REMOVED = 0x00030000u, WORD_HOST_RESET = 0x00030002u;
constexpr int32_t VR_IMAGES = 0, VR_CURRENT = 3;
constexpr int PATH_CHARS = 260;

app_record& me() { return *app_table[USB_IMAGE_APP]; }
int32_t gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { return app_device().graphics(cmd, a, b); }

// The still-image class's operations: absent in this system.
int still_class_list_begin() { return -1; }
int still_class_announce(const char16_t*) { return -1; }

void announce_folders() {
  still_class_list_begin();
  char16_t path[PATH_CHARS] = {};
  if (pref_get(P_USB_ALL_FOLDERS) == 0) {
    // The folder of the current file: its path up to the last backslash (empty without a file).
    if (QMP_dmf_get_cur_file(VR_CURRENT, path, PATH_CHARS) < 0) path[0] = 0;
    path[PATH_CHARS - 1] = 0;
    int cut = 0;
    for (int i = 0; path[i]; i++)
      if (path[i] == u'\\') cut = i;
    path[cut] = 0;
    still_class_announce(path);
    return;
  }
  int folders = QMP_dmf_get_dir_amount(VR_IMAGES);
  for (int i = 0; i < folders; i++) {
    int r =
        i == 0 ? QMP_dmf_get_first_dir(VR_IMAGES, path, PATH_CHARS) : QMP_dmf_get_next_dir(VR_IMAGES, path, PATH_CHARS);
    if (r > 0) still_class_announce(path);
  }
}

void start_class4() {
  if (mw_usb_get_class() > 0) mw_usb_stop_class();
  if (mw_usb_start_class4() != 0) printk("USB image: no still-image class, no USB function offered");
}

}   // namespace

int usb_image_start() {
  app_record& r = me();
  r.flags |= APP_INITIALISED;
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED | APP_IDLE;
    app_device().rec_transit(7, 0x10000000u);
  }
  r.flags |= USB_ACTIVE | IMAGE_DIALOG | APP_BUSY;
  app_standin("QMP_disp_del_osd_window: the four display modes' OSD windows");
  gfx(GFX_OSD_CHANNEL, 4, 0);
  app_obj_show(OBJ_USB);
  announce_folders();
  start_class4();
  status_set(S_USB_MODE, 1);
  return 0;
}

int usb_image_stop() {
  app_record& r = me();
  r.flags &= ~IMAGE_DIALOG;
  gfx(GFX_OSD_CHANNEL, 0, 0);
  gfx(GFX_HIDE_ALL, 0, 0);
  app_standin("QMP_disp_add_osd_window: four OSD windows of 1920 x 960");
  if (!(r.flags & APP_IDLE)) {
    // Leaving: the class stops and the card the PC had comes back to the camera.
    if (mw_usb_get_class() > 0) mw_usb_stop_class();
    status_set(S_USB_MODE, 0);
    uint8_t id = 0;
    if (app_get_pending_card_slot(&id) > 0) {
      status_set(S_ACTIVE_SLOT, 0xff);
      app_check_card(id - 1);
      app_post_card_messages();
    }
  }
  app_check_card_status();
  return 0;
}

int usb_image_on_message(uint32_t word) {
  if (app_check_started(USB_IMAGE_APP) < 0) return -1;
  app_record& r = me();
  if (word == WORD_CABLE_REMOVED) {
    r.flags &= ~(APP_BUSY | USB_ACTIVE);
    status_set(S_FW_UPDATE_PENDING, 0);
    app_process_pending_events();
  } else if (word == WORD_HOST_RESET) {
    start_class4();
  } else if (!usb_mode_card_message(word)) {
    if (app_output_event_due(word, (r.flags & APP_IDLE) != 0)) app_output_event(word);
  }
  return 0;
}

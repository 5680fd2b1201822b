// Application 37, "MSC": lends the camera's drives to a PC over USB mass storage. It lives from the
// cable's word to the cable's removal; a cable that brings bus power and no host (a charger) ends it
// after a second, back to the recorder with the charge indicator.
#include "app_msc.h"

#include "app.h"
#include "app_card.h"
#include "app_pref.h"
#include "app_services.h"
#include "app_standins.h"
#include "src/app/car/car_viewer.h"
#include "src/app/ui/app_osd_text.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_system.h"
#include "src/storage/scardmgr.h"
#include "src/system/printk.h"

namespace {

constexpr int APP_MSC = 37;
constexpr uint32_t MSC_RUNNING = 0xc1;   // busy, no switch, locked while the PC holds the drives
constexpr int SLOT_INTERNAL = 0, SLOT_SD = 3, SLOT_EXTRA = 8;
constexpr uint64_t INTERNAL_MIN_BYTES = 0x2000000;
constexpr int HOST_WAIT_MS = 1000;
constexpr int STATUS_BATTERY = 30, STATUS_USB = 344;

uint32_t g_host_seen, g_charger_only;

app_record& self() { return *app_table[APP_MSC]; }

bool slot_known(int slot) { return scardmgr_get_slot(slot) != nullptr; }

bool internal_big_enough() {
  scardmgr_status st{};
  if (app_device().card_status(SLOT_INTERNAL, &st) < 0) return false;
  return uint64_t{st.total_sectors} * st.sector_size >= INTERNAL_MIN_BYTES;
}

// The units the PC sees: the card when one is in, the internal drive when it is large enough to be
// used, the extra slot when the board has it. The card is a removable unit.
void setup_units() {
  if (!slot_known(SLOT_SD)) app_standin("the card manager's slot 3 for mass storage");
  mw_usb_msc_unmount_all();
  mw_usb_msc_set_flag0(SLOT_SD, 1);
  if (app_loop_state.card_inserted == 1) mw_usb_msc_mount(SLOT_SD);
  if (internal_big_enough()) mw_usb_msc_mount(SLOT_INTERNAL);
  if (slot_known(SLOT_EXTRA)) mw_usb_msc_mount(SLOT_EXTRA);
  if (mw_usb_get_class() > 0) mw_usb_stop_class();
  mw_usb_start_msc_class();
}

bool display_event(uint32_t word) {
  return word == 0x120000u || word == 0x120001u || (word >= 0x12000au && word <= 0x12000fu) || word == 0x120012u ||
         word == 0x120013u;
}

void register_recording_services() {
  app_timer_register(1, app_auto_record_on_power_handler);
  app_timer_register(5, app_loop_space_watch_handler);
  if (pref_get(P_MOTION_DETECT)) app_timer_register(4, app_motion_timer_handler);
  app_standin("the GPS log writer on timer 1");
}

}   // namespace

uint32_t app_msc_host_seen() { return g_host_seen; }
uint32_t app_msc_charger_only() { return g_charger_only; }

int app_msc_start() {
  app_record& r = self();
  r.flags |= APP_INITIALISED;
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED | APP_IDLE;
    app_device().rec_transit(7, 0x10000000u);
  }
  r.flags |= MSC_RUNNING;
  printk("app %d (MSC) starts", APP_MSC);
  app_standin("QMP_disp_del_osd_window: the recorder's four OSD windows");
  app_copy_viewer();
  setup_units();
  status_set(S_USB_MODE, 1);
  app_standin("sensor power saving on");
  dly_tsk(HOST_WAIT_MS);
  if (app_device().usb_host_configured()) {
    g_host_seen = 1;
    g_charger_only = 0;
    QMP_gobj_cmd01a(4);
    QMP_gobj_show(STATUS_USB);
    app_standin("remove the wait icon from timer 4");
    return 0;
  }
  // Bus power without a host: a charger. Back to recording with the charge indicator.
  g_host_seen = 0;
  g_charger_only = 1;
  printk("msc_charger_only");
  status_set(S_USB_POWER, 0);
  hmsg_post(0xfffe005au);
  app_standin("remove the wait icon from timer 4");
  QMP_gobj_show(STATUS_BATTERY);
  app_timer_register(1, app_charge_indicator_handler);
  if (pref_get(P_MOTION_DETECT)) app_timer_register(4, app_motion_timer_handler);
  app_timer_register(1, app_auto_record_on_power_handler);
  app_standin("the GPS log writer on timer 1");
  return 0;
}

int app_msc_stop() {
  app_record& r = self();
  r.flags &= ~APP_NO_SWITCH;
  app_standin("sensor power saving off");
  QMP_gobj_cmd01a(0);
  QMP_gobj_hide_all();
  app_standin("QMP_disp_add_osd_window: four OSD windows of 1920 x 960");
  printk("app %d (MSC) stops", APP_MSC);
  if (!(r.flags & APP_IDLE)) {
    if (mw_usb_get_class() > 0) mw_usb_stop_class();
    status_set(S_USB_MODE, 0);
    if (pref_get(P_SYSTEM_MODE) == 1) {
      app_timer_register(5, app_loop_space_watch_handler);
      if (pref_get(P_MOTION_DETECT)) app_timer_register(4, app_motion_timer_handler);
      app_standin("the GPS log writer on timer 1");
      app_timer_register(1, app_auto_record_on_power_handler);
      return 0;
    }
    uint8_t id = 0;
    if (app_get_pending_card_slot(&id) > 0) {
      status_set(S_ACTIVE_SLOT, static_cast<uint8_t>(-1));
      app_check_card(id - 1);
      app_post_card_messages();
    }
    app_check_card_status();
  }
  register_recording_services();
  app_standin("remove the wait icon from timer 4");
  app_timer_unregister(1, app_battery_timer_handler);
  r.flags &= ~(APP_INITIALISED | APP_STARTED | APP_IDLE | MSC_RUNNING);
  return 0;
}

int app_msc_on_message(uint32_t word) {
  if (!(self().flags & APP_STARTED)) {
    printk("MSC handles message for other application!");
    return -1;
  }
  printk("app %d (MSC) takes 0x%08x", APP_MSC, word);
  if (display_event(word)) {
    if (self().flags & APP_IDLE)
      app_standin("the display-event routine");
    else
      status_set(S_DEFERRED_MESSAGE, word);
    return 0;
  }
  switch (word) {
    case 0x00030002u:
      // The host reset the device: the class starts again.
      if (mw_usb_get_class() > 0) mw_usb_stop_class();
      mw_usb_start_msc_class();
      break;
    case 0xf0010001u: printk("Illegal operation: Remove card during IO/busy"); break;
    case 0xf0020001u: status_set(S_PENDING_APP, 0); break;
    case 0x00030000u:
      self().flags &= ~(APP_BUSY | APP_LOCKED);
      status_set(S_FW_UPDATE_PENDING, 0);
      app_process_pending_events();
      break;
    default: break;
  }
  return 0;
}

void app_msc_reset() { g_host_seen = g_charger_only = 0; }

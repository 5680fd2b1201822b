// Application 12 "PowerOff": the goodbye picture on the panel for two seconds, the preferences saved,
// the middleware's power-off preparation, then the power cut.
#include "app_power_off.h"

#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "src/storage/scardmgr.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = 12, PHOTO_RECORDER = 17;
constexpr int32_t MODE_PICTURE = 7;
constexpr uint32_t PICTURE_DECODING = 0x20000000u, PLAYER_STOP = 304;
constexpr uint32_t HMSG_ASYNC_DONE = 0x40060000u, HMSG_ASYNC_FAILED = 0x40060001u;
constexpr int ROM_SLOT = 25;

app_record& self() { return *app_table[SELF]; }

// The goodbye picture of the read-only drive, shown for two seconds with the beep between; nothing
// to wait for when it cannot be shown.
void show_picture() {
  scardmgr_slot_info rom{};
  char16_t path[] = u"Z:\\poweroff.jpg";
  if (scardmgr_get_slot_info(ROM_SLOT, &rom) == 0 && rom.letter) path[0] = static_cast<char16_t>(rom.letter);
  app_device().reset_layout();
  app_lcd_backlight(1);
  const app_device_ops& dev = app_device();
  if (!dev.play_open || dev.play_open(path, 0) != 0) {
    printk("PowerOff: no picture to show");
    app_beep(1);
    return;
  }
  dly_tsk(500);
  app_beep(1);
  dly_tsk(1500);
  if (dev.play_control) dev.play_control(PLAYER_STOP, 0);
  app_lcd_backlight(0);
}

void cut_power() {
  self().flags &= ~(APP_BUSY | APP_IDLE);
  app_device().power_off();
}

}   // namespace

int power_off_start() {
  app_record& r = self();
  app_device().rec_transit(MODE_PICTURE, PICTURE_DECODING);
  r.flags |= APP_INITIALISED;
  app_table[PHOTO_RECORDER]->flags &= ~APP_BUSY;
  if (r.flags & APP_STARTED) return 0;
  r.flags |= APP_BUSY | APP_STARTED | APP_IDLE;
  printk("app %d (PowerOff) starts", SELF);
  show_picture();
  if (pref_get(P_FILE_NUMBER) == 1) app_save_file_ids();
  app_pref_save();
  printk("=========================");
  printk("======= Power Off =======");
  printk("=========================");
  // The preparation reports its end as a message; without it nothing would ever cut the power.
  if (mw_async_op_cmd(MW_AOP_POWER_OFF, 0, 0) < 0) cut_power();
  return 0;
}

int power_off_on_message(uint32_t word) {
  if (app_check_started(SELF) < 0) return -1;
  // A failed preparation powers off as well: the preferences are saved, nothing is left to keep on.
  if ((word == HMSG_ASYNC_DONE || word == HMSG_ASYNC_FAILED) && (self().flags & APP_IDLE)) cut_power();
  return 0;
}

int power_off_stop() { return 0; }

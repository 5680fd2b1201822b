// The setup menu's table: the build's order (the seven fixed slots among the others), and each
// choice landing where it should by a table of cases (the preference written, what was applied, read
// from the fakes and the stand-ins' prints), the gets that adjust what they read, the format that does
// nothing without a card on a small internal drive, the stamps' ON/OFF dialog, the reset and the
// active slot saving and asking for the power-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_setup_menu.h"
#include "tests/src/system/system_fixture.h"

namespace {

std::vector<std::string> g_out;
const setup_menu_item& item(int k) { return *setup_menu.items[k]; }
int get(int k) {
  int v = -1;
  item(k).get(&v);
  return v;
}
size_t count(const std::string& s) { return prints_with(s).size(); }
bool sent(uint32_t cmd, uintptr_t a, const std::vector<fake_device::call>& calls) {
  for (const fake_device::call& c : calls)
    if (c.cmd == cmd && c.a == a) return true;
  return false;
}

void body() {
  app_fixture_in_recorder();
  setup_menu_build();
  std::string order;
  for (int k = 0; k < SETUP_MENU_ITEMS; k++)
    order += std::to_string(item(k).label) + ":" + std::to_string(item(k).kind) + " ";
  g_out.push_back("built " + std::to_string(setup_menu.title) + " " + std::to_string(setup_menu.second) + " " +
                  std::to_string(setup_menu.count) + ": " + order);

  // Sets: a field before, the choice, the field after (and what a stand-in print or a command shows).
  struct set_case {
    const char* name;
    int index;
    app_field before;
    uint32_t before_value;
    int value;
    app_field check;
    const char* print;   // a print the set must add, "" none
  };
  const set_case cases[] = {
      {"gsensor 1 stores 7", SETUP_GSENSOR, P_GSENSOR_TRIGGER, 0, 7, P_GSENSOR_TRIGGER, "Gsensor_trigger_val=7"},
      {"overwrite 1 min clears motion", SETUP_RECORD_OVERWRITE, P_MOTION_DETECT, 1, 1, P_MOTION_DETECT, ""},
      {"overwrite no leaves motion off", SETUP_RECORD_OVERWRITE, P_MOTION_DETECT, 0, 0, P_MOTION_DETECT, ""},
      {"auto power off OFF holds", SETUP_AUTO_POWER_OFF, P_AUTO_OFF_HOLD, 0, 0, P_AUTO_OFF_HOLD, ""},
      {"auto power off 1 min", SETUP_AUTO_POWER_OFF, P_AUTO_OFF_HOLD, 1, 1, P_AUTO_OFF_HOLD, ""},
      {"flicker 50hz", SETUP_FLICKER, P_FLICKER_SAVED, 0, 1, P_FLICKER, ""},
      {"quality under manual rate control", SETUP_VIDEO_QUALITY, P_RC_SELECT, 1, 2, P_RC_QMODE, ""},
      {"beep off", SETUP_BEEP, P_BEEP_OFF, 0, 1, P_BEEP_OFF, ""},
      {"lcd off 60 sec", SETUP_AUTO_LCD_OFF, P_LCD_AUTO_OFF, 0, 2, P_LCD_AUTO_OFF, ""},
      {"white balance sunny", SETUP_WHITE_BALANCE, P_WHITE_BALANCE, 0, 4, P_WHITE_BALANCE, "white_balance=4"},
      {"language russian", SETUP_LANGUAGE, P_LANGUAGE, 0, 3, P_LANGUAGE, ""},
      {"resolution the same", SETUP_RESOLUTION, P_VIDEO_RESOLUTION, 9, 9, P_VIDEO_RESOLUTION,
       "app_vout_switch_resolution"},
      {"resolution 848x480/60", SETUP_RESOLUTION, P_VIDEO_RESOLUTION, 9, 13, P_VIDEO_RESOLUTION,
       "app_vout_switch_resolution"},
  };
  for (const set_case& c : cases) {
    pref_set(c.before, c.before_value);
    pref_set(P_RC_QMODE, 0);
    size_t before = c.print[0] ? count(c.print) : 0;
    g_dev.graphics.clear();
    int r = item(c.index).set(nullptr, c.value);
    g_out.push_back(std::string(c.name) + ": " + std::to_string(r) + " " + std::to_string(pref_get(c.check)) +
                    (c.print[0] && count(c.print) == before + 1 ? " printed" : ""));
  }
  // The quality refreshes the remaining time even when the manual rate control keeps it: 600,000 KB at
  // 10 Mbit/s are 480 s.
  status_set(S_REC_BITRATE, 10);
  status_set(S_CARD_STATE, 0x0c);
  g_dev.free_kb = 600000;
  g_dev.strings[14].clear();
  item(SETUP_VIDEO_QUALITY).set(nullptr, 1);
  g_out.push_back("quality, manual rate: remaining " + std::string(g_dev.strings[14].begin(), g_dev.strings[14].end()) +
                  " quality " + std::to_string(pref_get(P_RC_QMODE)));
  pref_set(P_RC_SELECT, 0);
  g_dev.graphics.clear();
  item(SETUP_LANGUAGE).set(nullptr, 7);
  g_out.push_back(std::string("japanese sent to the graphics: ") +
                  (sent(0xB5000009u, 7, g_dev.graphics) ? "yes" : "no"));
  item(SETUP_LANGUAGE).set(nullptr, 0);
  // The timers of the overwrite and the motion detection.
  pref_set(P_MOTION_DETECT, 0);
  int t1 = app_timer_count(1), t4 = app_timer_count(4);
  item(SETUP_MOTION_DETECTION).set(nullptr, 1);
  int t4_on = app_timer_count(4);
  item(SETUP_RECORD_OVERWRITE).set(nullptr, 2);
  g_out.push_back("timers: motion on adds to 4 " + std::to_string(t4_on - t4) + "; overwrite adds to 1 " +
                  std::to_string(app_timer_count(1) - t1) + ", takes from 4 " +
                  std::to_string(t4_on - app_timer_count(4)) + ", motion " + std::to_string(pref_get(P_MOTION_DETECT)));
  item(SETUP_RECORD_OVERWRITE).set(nullptr, 0);
  g_out.push_back("overwrite no: timer 1 back " + std::to_string(app_timer_count(1) - t1));

  // Gets that adjust what they read.
  pref_set(P_FLICKER_SAVED, 1), pref_set(P_FLICKER, 0);
  int flicker = get(SETUP_FLICKER);
  g_out.push_back("flicker get " + std::to_string(flicker) +
                  " copies into 0x3b: " + std::to_string(pref_get(P_FLICKER)));
  pref_set(P_VIDEO_RESOLUTION, 0);
  int res = get(SETUP_RESOLUTION);
  g_out.push_back("resolution 0 reads " + std::to_string(res) + " stored " +
                  std::to_string(pref_get(P_VIDEO_RESOLUTION)));
  pref_set(P_VIDEO_SYSTEM, 1);
  g_out.push_back("50 Hz with 9 reads " + std::to_string(get(SETUP_RESOLUTION)));
  pref_set(P_VIDEO_SYSTEM, 0);
  g_dev.image.clear();
  pref_set(P_AE_BIAS, 6);
  item(SETUP_EV).set(nullptr, 7);
  g_out.push_back(std::string("ev 7 sends 5 sixteenths: ") + (sent(0xB6000861u, 5, g_dev.image) ? "yes" : "no") +
                  " stored " + std::to_string(pref_get(P_AE_BIAS)));
  get(SETUP_FIRMWARE);
  g_out.push_back("firmware " + std::string(g_dev.strings[601].begin(), g_dev.strings[601].end()));

  // Without a card (active slot 0 or 1): the G-sensor reads OFF and the active slot NAND FLASH.
  uint32_t slot = status_get(S_ACTIVE_SLOT);
  pref_set(P_GSENSOR_TRIGGER, 3), pref_set(P_ACTIVE_SLOT_SETUP, 0);
  g_out.push_back("with a card: gsensor " + std::to_string(get(SETUP_GSENSOR)) + " slot " +
                  std::to_string(get(SETUP_ACTIVE_SLOT)));
  status_set(S_ACTIVE_SLOT, 1);
  g_out.push_back("no card: gsensor " + std::to_string(get(SETUP_GSENSOR)) + " slot " +
                  std::to_string(get(SETUP_ACTIVE_SLOT)));
  // The format without a card on a small internal drive: nothing.
  uint32_t inserted = app_loop_state.card_inserted;
  app_loop_state.card_inserted = 0;
  app_loop_state.keys_blocked = 0;
  int r = item(SETUP_FORMAT).set(nullptr, 1);
  g_out.push_back("format, no card, small drive: " + std::to_string(r) + " keys blocked " +
                  std::to_string(app_loop_state.keys_blocked));
  app_loop_state.card_inserted = inserted;
  status_set(S_ACTIVE_SLOT, slot);

  // The stamps' dialog: the speed stamp, off, opens on OFF; ON stores 0.
  pref_set({0xd8, 1}, 1);
  item(SETUP_DATE_TIME_STAMP).set(nullptr, 2);
  app_dialog* d = setup_stamp_dialog();
  g_out.push_back("speed stamp dialog: title " + std::to_string(d->title) + " on " + std::to_string(d->current) +
                  " desktop state " + std::to_string(app_table[SETUP_DESKTOP_APP]->state & 0x100));
  app_dialog_on_message(d, 0xfffe0002u);
  app_dialog_on_message(d, 0xfffe0011u);
  g_out.push_back("ON: off flag " + std::to_string(pref_get({0xd8, 1})) + " desktop state " +
                  std::to_string(app_table[SETUP_DESKTOP_APP]->state & 0x100));

  // The TV type tells the desktop's parent.
  pref_set(P_TV_TYPE, 1);
  item(SETUP_TV_TYPE).set(nullptr, 0);
  g_out.push_back("tv ntsc: pref " + std::to_string(pref_get(P_TV_TYPE)) + " status " +
                  std::to_string(status_get(S_TV_TYPE)) + (count("message=f0030500") == 1 ? " told" : ""));

  // The reset: the request saved with the record, the car defaults, the power-off asked for.
  app_drain();
  item(SETUP_DEFAULT_SETTING).set(nullptr, 1);
  std::vector<uint32_t> posted = app_drain();
  const std::vector<uint8_t>& o = g_store.object[0];
  g_out.push_back("default yes: stored request " + std::to_string(o.size() > 0x74 ? o[0x74] : 99) + " power off " +
                  std::to_string(posted.size() == 1 && posted[0] == 0xfffe0057u));
  // The active slot: NAND FLASH chosen with a card: saved as the default image without the reset, then
  // the power-off.
  pref_set(P_RESET_REQUEST, 1);
  pref_set(P_ACTIVE_SLOT_SETUP, 0);
  item(SETUP_ACTIVE_SLOT).set(nullptr, 1);
  posted = app_drain();
  const std::vector<uint8_t>& def = g_store.object[1];
  g_out.push_back("active slot nand: pref " + std::to_string(pref_get(P_ACTIVE_SLOT_SETUP)) + " default image " +
                  std::to_string(def.size()) + " slot " + std::to_string(def.size() > 0xdf ? def[0xdf] : 99) +
                  " request " + std::to_string(def.size() > 0x74 ? def[0x74] : 99) + " power off " +
                  std::to_string(posted.size() == 1 && posted[0] == 0xfffe0057u));
}

}   // namespace

TEST(AppSetupMenu, TheBuildsOrderAndEachChoiceLandsWhereItShould) {
  app_run(body, 200);
  const std::vector<std::string> want = {
      "built 530 549 32: 448:1 454:1 458:1 466:1 468:1 469:1 473:1 474:1 2:1 128:1 475:3 476:1 479:1 558:1 481:4 "
      "482:1 483:1 485:1 488:5 559:1 489:1 492:1 493:6 494:1 500:1 501:1 544:1 520:1 526:1 527:1 531:1 534:1 ",
      "gsensor 1 stores 7: 0 7 printed",
      "overwrite 1 min clears motion: 0 0",
      "overwrite no leaves motion off: 0 0",
      "auto power off OFF holds: 0 1",
      "auto power off 1 min: 0 0",
      "flicker 50hz: 0 1",
      "quality under manual rate control: 0 0",
      "beep off: 0 1",
      "lcd off 60 sec: 0 2",
      "white balance sunny: 0 4 printed",
      "language russian: 0 3",
      "resolution the same: 0 9",
      "resolution 848x480/60: 0 13 printed",
      "quality, manual rate: remaining 000:08:00 quality 0",
      "japanese sent to the graphics: yes",
      "timers: motion on adds to 4 1; overwrite adds to 1 1, takes from 4 1, motion 0",
      "overwrite no: timer 1 back 0",
      "flicker get 1 copies into 0x3b: 1",
      "resolution 0 reads 9 stored 9",
      "50 Hz with 9 reads 31",
      "ev 7 sends 5 sixteenths: yes stored 7",
      "firmware FIRMWARE: VER.20100101",
      "with a card: gsensor 3 slot 0",
      "no card: gsensor 0 slot 1",
      "format, no card, small drive: 0 keys blocked 0",
      "speed stamp dialog: title 654 on 2 desktop state 256",
      "ON: off flag 0 desktop state 0",
      "tv ntsc: pref 0 status 0 told",
      "default yes: stored request 1 power off 1",
      "active slot nand: pref 1 default image 1024 slot 1 request 0 power off 1",
  };
  EXPECT_EQ(g_out, want);
}

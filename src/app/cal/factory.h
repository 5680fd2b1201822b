// Factory mode (application 55): a menu of the seven production calibrations, each a script on the
// card run through the calibration framework with its countdown; the fixed-focus entry shows the live
// focus value every second instead. Opened from the recorder when "d:\CAL\ver.cal" is on the card.
#pragma once

#include <cstdint>

constexpr int FACTORY_APP = 55;
constexpr int FACTORY_ENTRIES = 7, FACTORY_FIX_FOCUS = 5;
// DONE_FLAG: a calibration or the focus value runs, waiting for a key, the menu active.
constexpr int32_t FACTORY_RUNNING = 0, FACTORY_WAITING = 1, FACTORY_MENU = 2;

struct factory_state {
  int32_t cal_id;
  int32_t page_shown;   // FACTORY_REDRAW forces the page's redraw
  int32_t done_flag;
};
constexpr int32_t FACTORY_REDRAW = 10;
extern factory_state g_factory;

int factory_on_message(uint32_t word);
int factory_start();
int factory_stop();
void factory_draw_menu();
void factory_ff_value_tick(int why);

// The board the application runs on: which GPIO line does what, and which key driver keys give the
// application's key indices. Another board changes this file only. A line the chip does not have
// (past its 96) is wired to nothing: it reads high and drives nothing.
#pragma once

#include <cstdint>

constexpr uint32_t BOARD_GPIO_LINES = 96;

constexpr uint32_t BOARD_LINE_BACKLIGHT = 16;      // LCD back-light, high = on
constexpr uint32_t BOARD_LINE_LED_LIGHT = 40;      // LED light
constexpr uint32_t BOARD_LINE_TVOUT_DETECT = 41;   // TV-out plug detect
// The power key (key 10) pulls line 71 low while held; the loop reads it to tell a hold from a press.
constexpr uint32_t BOARD_LINE_POWER_KEY = 71;
// The diagnostic pages' hold key (key 14) pulls line 50 low.
constexpr uint32_t BOARD_LINE_DEBUG_KEY = 50;
constexpr uint32_t BOARD_LINE_ORIENTATION = 255;   // orientation and TV-out switch: not on this board

constexpr int APP_KEY_POWER = 10;

// Key driver key ids that the application reads as another key index. The panel has no record or
// snapshot button of its own: the ladder's keys 17 and 15 serve as them.
struct board_key_map {
  int driver_key;
  int app_key;
};
constexpr board_key_map BOARD_KEY_MAP[] = {{17, 0x0c}, {15, 0x0d}};

inline int board_app_key(int driver_key) {
  for (const board_key_map& m : BOARD_KEY_MAP)
    if (m.driver_key == driver_key) return m.app_key;
  return driver_key;
}

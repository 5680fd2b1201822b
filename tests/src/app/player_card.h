// What the players' card tests share: the player's opens and operations taken into a log, a key
// pressed and let go, and the player made current over the recorder on a file of its list.
#pragma once

#include <string>
#include <vector>

#include "app_card_view.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/mw/dmf/dmf.h"

// The player's opens ("open NAME MODE"), operations ("op N ARG"), fades and factors since the last clear.
inline std::vector<std::string> player_card_log;
// The sound players' picture (object 42): its bitmap, and whether it shows.
inline uint32_t player_card_picture_bitmap;
inline bool player_card_picture_shown;
inline int32_t player_card_graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB5000012u && a == 42) player_card_picture_bitmap = uint32_t(b);
  if ((cmd == 0xB500000Cu || cmd == 0xB500000Du) && b == 42) player_card_picture_shown = cmd == 0xB500000Cu;
  if (cmd == 0xB5000014u) player_card_picture_shown = false;
  return 0;
}

// A path's file name (its folder left out).
inline std::string player_card_name(const char16_t* path) {
  std::string s;
  for (; *path; path++) s += char(*path);
  return s.substr(s.rfind('\\') + 1);
}
inline int32_t player_card_open(const char16_t* path, int32_t mode) {
  player_card_log.push_back("open " + player_card_name(path) + " " + std::to_string(mode));
  return 0;
}
inline int32_t player_card_control(int32_t op, uint32_t arg) {
  player_card_log.push_back("op " + std::to_string(op) + " " + std::to_string(arg));
  return 0;
}
// The photo player's fades ("fade LEVEL DURATION") and horizontal factors ("h_factor N").
inline int32_t player_card_fade(int32_t level, int32_t duration) {
  player_card_log.push_back("fade " + std::to_string(level) + " " + std::to_string(duration));
  return 0;
}
inline int32_t player_card_h_factor(uint32_t value) {
  player_card_log.push_back("h_factor " + std::to_string(value));
  return 0;
}
// The device calls a player's test takes: opens, operations, fades and factors logged, mode changes and
// drawing answered and dropped.
inline void player_card_ops(app_device_ops& ops) {
  ops.play_open = player_card_open;
  ops.play_control = player_card_control;
  ops.play_fade = player_card_fade;
  ops.play_h_factor = player_card_h_factor;
  ops.rec_transit = [](int32_t, uint32_t) -> int32_t { return 0; };
  ops.graphics = player_card_graphics;
}

// The log since the last time, and cleared.
inline std::vector<std::string> player_card_taken() {
  std::vector<std::string> out = player_card_log;
  player_card_log.clear();
  return out;
}

// HDMI plugged as the output selection reads it: its plug flag and a sink that answers.
inline int32_t player_card_hdmi_display(uint32_t cmd, uintptr_t a, uintptr_t) {
  if (cmd == 0xB7000017u && a) *reinterpret_cast<uint32_t*>(a) = 1;
  return 0;
}
// The main loop forwards the plug's words only once start-up is done, which the card harness never
// reaches: they go to the current application here.
inline void player_card_hdmi(bool plugged) {
  status_set(S_HDMI_PLUGIN_FLAG, plugged ? 1 : 0);
  app_current()->on_message(plugged ? 0x12000au : 0x12000bu);
  app_card_run_words(20);
}

inline void player_card_key(uint32_t id) {
  app_card_word(0xfffe0000u + id);
  app_card_word(0xfffea000u + id);
}

// Application 'app' made current over the recorder with 'path' current in list 'list' (an empty path:
// none made current), once the database's scan has ended; its mode's ready word not yet taken.
inline void player_card_start(int app, int32_t list, const std::u16string& path) {
  constexpr int APP_RECORDER = 16;
  app_timer_init();
  pref_set(P_POWER_SOURCE, 1);   // no battery to run down
  app_card_run_words(200);       // the database's scan ends
  if (!path.empty()) QMP_dmf_set_cur_file(list, path.c_str());
  status_set(S_STORAGE_STATE, 2);
  app_current()->switch_to(APP_RECORDER);
  app_current()->switch_to(app);
}
// The playback mode's ready word (7) and what it posts.
inline void player_card_ready() {
  app_card_word(7);
  app_card_run_words(50);
}

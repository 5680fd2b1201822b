// The video player's services by tables and key scripts: the volume keys (clamped at 64, the level's
// two digits, hidden three timer-1 ticks after the last key), the fast-play step size, and the frame
// rate the player keeps for a clip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_player_services.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u;

// Whether the last show or hide of an object showed it.
bool shown(uint32_t object) {
  bool on = false;
  for (const fake_device::call& c : g_dev.graphics) {
    if (c.cmd == SHOW && c.b == object) on = true;
    if (c.cmd == HIDE && c.b == object) on = false;
  }
  return on;
}
std::string text(uint32_t slot) { return std::string(g_dev.strings[slot].begin(), g_dev.strings[slot].end()); }

std::vector<std::string> g_out;

void volume_body() {
  app_fixture_reset();
  player_services_reset();
  pref_set(P_VOLUME, 63);
  player_volume_key(true);
  player_volume_key(true);   // 64 stays 64
  bool bound = false;
  for (const fake_device::call& c : g_dev.graphics) bound = bound || (c.cmd == BIND && c.a == 478 && c.b == 603);
  g_out.push_back("up twice from 63: " + std::to_string(pref_get(P_VOLUME)) + " \"" + text(603) + "\" bound " +
                  std::to_string(bound) + " shown " + std::to_string(shown(478)) + std::to_string(shown(479)));
  app_timer_tick(1);
  app_timer_tick(1);
  player_volume_key(false);   // a key two ticks in: three more ticks from here
  g_out.push_back("down: " + std::to_string(pref_get(P_VOLUME)) + " \"" + text(603) + "\"");
  std::string ticks;
  for (int t = 0; t < 4; t++) {
    app_timer_tick(1);
    ticks += std::to_string(shown(478)) + std::to_string(shown(479)) + " ";
  }
  g_out.push_back("ticks: " + ticks);
  pref_set(P_VOLUME, 0);
  player_volume_step(false);
  g_out.push_back("down from 0: " + std::to_string(pref_get(P_VOLUME)) + " \"" + text(603) + "\"");
}

TEST(PlayerServices, TheVolumeStopsAt64AndItsLevelHidesThreeTicksAfterTheLastKey) {
  g_out.clear();
  app_run(volume_body, 50);
  EXPECT_EQ(g_out, (std::vector<std::string>{"up twice from 63: 64 \"64\" bound 1 shown 11", "down: 63 \"63\"",
                                             "ticks: 11 11 00 00 ", "down from 0: 0 \"00\""}));
}

TEST(PlayerServices, StepSizesAndTheClipsFrameRateByTable) {
  struct step {
    int a, b, c, d, expected;
  };
  for (step s : {step{4, 16, 64, 256, 1}, step{4, 16, 64, 100, 1}, step{4, 16, 64, 512, 2}, step{4, 16, 64, 768, 4},
                 step{4, 16, 64, 1536, 4}, step{4, 16, 64, 1792, 16}, step{4, 16, 64, 4096, 64},
                 step{4, 16, 64, 16384, 128}, step{4, 16, 64, 32768, 256}})
    EXPECT_EQ(player_step_size(s.a, s.b, s.c, s.d), s.expected) << s.d;
  struct rate {
    uint32_t w, h, scan, rate, kept;
  };
  for (rate r : {rate{1920, 1080, 2, 29, 59}, rate{1920, 1080, 2, 25, 50}, rate{1920, 1080, 1, 29, 29},
                 rate{1280, 720, 2, 29, 29}, rate{1920, 1080, 2, 30, 30}, rate{1440, 1080, 2, 29, 29}})
    EXPECT_EQ(player_clip_rate(r.w, r.h, r.scan, r.rate), r.kept)
        << r.w << "x" << r.h << " " << r.scan << " " << r.rate;
}

}   // namespace

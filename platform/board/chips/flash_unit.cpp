// Flash unit model: the firings of the unit as intervals of simulated time, kept for the renderer.
// A firing still going on has no end yet; the renderer only asks about intervals up to a row's
// readout, which lies before now.
#include "flash_unit.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "events.h"
#include "sim.h"
#include "soc/gpio.h"

namespace {

struct lamp {
  const char* name;
  float r, g, b;
};
constexpr lamp LAMPS[] = {
#include "tools/aaatuning/lamps.inc"
};

struct firing {
  double on, off;   // s; off < 0 while it lasts
  float strength;
};

// The renderer looks back at most a long exposure before a frame it renders late: a few hundred
// firings are more than any still sequence makes in that time.
constexpr size_t FIRINGS_KEPT = 256;

struct unit_model {
  float strength = 0;
  float colour[3] = {1, 1, 1};
  uint32_t firings = 0;
  std::deque<firing> log;
};

unit_model g_unit;
std::mutex g_lock;                  // the board's thread writes the log, render threads read it
std::atomic<bool> g_fired{false};   // lets a board without firings render without the lock

double now_s() { return static_cast<double>(sim_now()) / SIM_S; }

void line_changed(int, bool level, void*) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (level) {
    if (g_unit.strength <= 0) return;
    g_unit.firings++;
    g_unit.log.push_back({now_s(), -1.0, g_unit.strength});
    g_fired = true;
    if (g_unit.log.size() > FIRINGS_KEPT) g_unit.log.pop_front();
  } else if (!g_unit.log.empty() && g_unit.log.back().off < 0) {
    g_unit.log.back().off = now_s();
  }
}

// "flash_unit N" | "flash_unit off"
bool flash_unit_verb(const std::string& args, std::string* error) {
  char* end = nullptr;
  const bool off = args == "off";
  const double n = off ? 0 : std::strtod(args.c_str(), &end);
  if (!off && (end == args.c_str() || *end != '\0' || !(n >= 0 && n <= FLASH_UNIT_MAX))) {
    *error = "flash_unit wants a strength 0-1000 (times a bright day's light while it fires) or off";
    return false;
  }
  if (board_verb_checking()) return true;
  flash_unit_set_strength(static_cast<float>(n));
  return true;
}

}   // namespace

void flash_unit_attach() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_unit = unit_model{};
  g_fired = false;
  for (const lamp& l : LAMPS)
    if (std::strcmp(l.name, "D65") == 0) {
      g_unit.colour[0] = l.r;
      g_unit.colour[1] = l.g;
      g_unit.colour[2] = l.b;
    }
  gpio_model_wire(FLASH_UNIT_GPIO, line_changed, nullptr);
  board_register_verb(
      "flash_unit", flash_unit_verb,
      "N | off   a flash unit on the trigger line: N times a bright day's light while the line is high");
}

double flash_unit_light(double t0, double t1) {
  if (!g_fired) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  double sum = 0;
  for (const firing& f : g_unit.log) {
    // The tube burns from the rising edge until the line falls, at most its charge's time.
    double end = f.on + FLASH_UNIT_BURN_S;
    if (f.off >= 0 && f.off < end) end = f.off;
    const double a = f.on > t0 ? f.on : t0, b = end < t1 ? end : t1;
    if (b > a) sum += (b - a) * f.strength;
  }
  return sum;
}

const float* flash_unit_colour() { return g_unit.colour; }

void flash_unit_set_strength(float strength) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_unit.strength = strength;
}

uint32_t flash_unit_firings() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_unit.firings;
}

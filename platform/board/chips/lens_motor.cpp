// The motorised lens module: a register file over I2C whose motors run in simulated time. A motor
// keeps where and when its move began; its position at any moment follows from that, so reading the
// chip, or the sensor asking for the lens's blur at a frame's start, sees the motor where it is then.
#include "chips/lens_motor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "chips/scene.h"
#include "events.h"
#include "sim.h"
#include "soc/i2c.h"

namespace {

struct motor {
  uint32_t from = 0, target = 0, travel = 0;
  uint32_t speed = LENS_MOTOR_MAX_STEPS_PER_S;   // of the move under way
  sim_time_t start = 0;
  uint16_t speed_word = 0;   // as last written

  uint32_t position() const {
    const uint32_t left = target > from ? target - from : from - target;
    const double done = static_cast<double>(sim_now() - start) / SIM_S * speed;
    const uint32_t went = done >= left ? left : static_cast<uint32_t>(done);
    return target > from ? from + went : from - went;
  }
  bool moving() const { return position() != target; }
  void go(uint32_t to) {
    from = position();
    target = std::min(to, travel);
    speed = speed_word && speed_word < LENS_MOTOR_MAX_STEPS_PER_S ? speed_word : LENS_MOTOR_MAX_STEPS_PER_S;
    start = sim_now();
  }
};

struct lens_module {
  bool present = false;
  uint8_t kind = 0;
  motor focus, zoom;
  uint8_t index = 0;   // the register byte the next transfer reads or writes
  bool index_taken = false;
  uint8_t written[2 * LENS_MOTOR_WORDS] = {};
};
lens_module g;

uint16_t word(uint8_t w) {
  switch (w) {
    case LENS_MOTOR_W_ID: return LENS_MOTOR_ID;
    case LENS_MOTOR_W_KIND: return g.kind;
    case LENS_MOTOR_W_STATUS: return static_cast<uint16_t>((g.focus.moving() ? 1 : 0) | (g.zoom.moving() ? 2 : 0));
    case LENS_MOTOR_W_FOCUS: return static_cast<uint16_t>(g.focus.position());
    case LENS_MOTOR_W_ZOOM: return static_cast<uint16_t>(g.zoom.position());
    default: return w < LENS_MOTOR_WORDS ? static_cast<uint16_t>(g.written[2 * w] << 8 | g.written[2 * w + 1]) : 0xffff;
  }
}

// A byte written at the index: the targets and speeds keep it; a target's low byte starts its motor.
void store(uint8_t at, uint8_t byte) {
  if (at >= sizeof g.written) return;
  g.written[at] = byte;
  const uint8_t w = at / 2;
  const uint16_t v = word(w);
  if (w == LENS_MOTOR_W_FOCUS_SPEED) g.focus.speed_word = v;
  if (w == LENS_MOTOR_W_ZOOM_SPEED) g.zoom.speed_word = v;
  if (at % 2 == 0) return;
  if (w == LENS_MOTOR_W_FOCUS_TARGET) g.focus.go(v);
  if (w == LENS_MOTOR_W_ZOOM_TARGET) g.zoom.go(v);
}

void on_start(void*, bool read) {
  if (!read) g.index_taken = false;
}
bool on_write(void*, uint8_t byte) {
  if (!g.index_taken) {
    g.index = byte;
    g.index_taken = true;
  } else {
    store(g.index++, byte);
  }
  return true;
}
uint8_t on_read(void*, bool) {
  const uint16_t v = word(g.index / 2);
  const uint8_t b = g.index % 2 ? static_cast<uint8_t>(v) : static_cast<uint8_t>(v >> 8);
  g.index++;
  return b;
}
void on_stop(void*) {}
const i2c_slave_ops OPS = {on_start, on_write, on_read, on_stop};

float blur_of(const scene_state& s) {
  const double off = std::fabs(static_cast<double>(g.focus.position()) - lens_motor_best(s.distance));
  return static_cast<float>(std::min(off * LENS_MOTOR_BLUR_PER_STEP, LENS_MOTOR_BLUR_MAX));
}

// "lens focus N|best": the focus motor put at N motor steps, or at the sharpest focus for the scene's
// distance, at once (a knock, or a hand at the ring); a move under way ends there.
bool lens_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  std::string what, where, rest;
  in >> what >> where;
  char* end = nullptr;
  const unsigned long n = std::strtoul(where.c_str(), &end, 10);
  const bool number = !where.empty() && *end == 0 && n <= LENS_MOTOR_FOCUS_STEPS;
  if (what != "focus" || !(number || where == "best") || (in >> rest)) {
    *error = "lens wants: focus N (0-2000 motor steps) | focus best";
    return false;
  }
  if (board_verb_checking()) return true;
  if (!g.present) {
    *error = "lens: this board has the fixed lens";
    return false;
  }
  const uint32_t to = number ? static_cast<uint32_t>(n) : lens_motor_best(scene_now().distance);
  g.focus.from = g.focus.target = to;
  g.focus.start = sim_now();
  return true;
}

}   // namespace

void lens_motor_attach(uint8_t kind) {
  g = lens_module{};
  lens_motor_register_verbs();
  if (!kind) return;
  g.present = true;
  g.kind = kind;
  g.focus.travel = LENS_MOTOR_FOCUS_STEPS;
  g.zoom.travel = LENS_MOTOR_ZOOM_STEPS;
  i2c_bus_add_slave(LENS_MOTOR_I2C_BUS, LENS_MOTOR_I2C_ADDR7, &OPS, nullptr);
  scene_set_lens(blur_of);
}

void lens_motor_register_verbs() {
  board_register_verb("lens", lens_verb, "focus N|best   the motorised lens's focus put at N motor steps, or in focus");
}

bool lens_motor_present() { return g.present; }
uint32_t lens_motor_focus() { return g.focus.position(); }
uint32_t lens_motor_zoom() { return g.zoom.position(); }
bool lens_motor_busy() { return g.focus.moving() || g.zoom.moving(); }
uint32_t lens_motor_best(double distance) {
  const double p = LENS_MOTOR_FOCUS_INF - LENS_MOTOR_FOCUS_NEAR / std::max(distance, 0.1);
  return p <= 0 ? 0 : static_cast<uint32_t>(std::lround(p));
}
double lens_motor_blur() { return blur_of(scene_now()); }

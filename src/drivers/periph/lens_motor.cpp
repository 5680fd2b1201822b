// The motorised lens module's driver. The chip's registers are 16-bit words at register index 2 x w;
// the three status words (busy bits, focus and zoom positions) are read in one transfer, so a status
// is one picture of both motors. A move writes its speed and target in one transfer: the target's
// low byte starts the motor.
#include "lens_motor.h"

#include <cstring>

#include "idc.h"

namespace {

constexpr int INSTANCE = 0, PROTOCOL = 3;   // one index byte, 16-bit data
constexpr uint32_t W_ID = 0, W_STATUS = 2, W_FOCUS_SPEED = 5, W_ZOOM_SPEED = 7;
constexpr uint16_t BUSY_FOCUS = 1, BUSY_ZOOM = 2;

uint8_t g_kind;
uint16_t g_mshutter_delay;

struct motors {
  uint16_t busy, focus, zoom;
};
bool read_motors(motors* m) {
  uint16_t w[3] = {0xffff, 0xffff, 0xffff};
  if (idc_read(INSTANCE, PROTOCOL, LENS_MODULE_READ, 2 * W_STATUS, w, 3) < 0) return false;
  *m = {w[0], w[1], w[2]};
  return true;
}
// A move by 'steps' in a direction from where the motor stands, held within its travel.
int move(uint32_t speed_word, uint16_t position, int dir, uint32_t speed, uint32_t steps, uint32_t travel) {
  const int64_t to = int64_t{position} + int64_t{dir} * steps;
  const uint16_t target = static_cast<uint16_t>(to < 0 ? 0 : to > travel ? travel : to);
  const uint16_t w[2] = {static_cast<uint16_t>(speed > 0xffff ? 0xffff : speed), target};
  return idc_write(INSTANCE, PROTOCOL, LENS_MODULE_WRITE, 2 * speed_word, w, 2) < 0 ? -1 : 0;
}

void get_info(lens_info* i) {
  memset(i, 0, sizeof *i);
  i->caps = LENS_CAP_IRIS;
  i->one = 1;
  i->kind = g_kind;
  i->ranges[3] = 0;
  i->ranges[4] = LENS_MODULE_ZOOM_STEPS;
  i->ranges[7] = 0;
  i->focus_end = LENS_MODULE_FOCUS_STEPS;
  i->zoom_speed = 20;
  i->focus_speed = 30;
  i->mshutter_delay = g_mshutter_delay;
  i->step_unit = LENS_MODULE_UNIT;
}
int zoom_status(lens_zoom_status* s) {
  motors m{};
  if (!read_motors(&m)) return -1;
  *s = {};
  s->position = m.zoom;
  s->position_steps = m.zoom;
  s->busy = (m.busy & BUSY_ZOOM) ? 1 : 0;
  return 0;
}
int focus_status(lens_focus_status* s) {
  motors m{};
  if (!read_motors(&m)) return -1;
  *s = {};
  s->words[0] = m.focus;
  s->words[1] = s->words[4] = LENS_MODULE_NEAR_LIMIT;
  s->words[2] = s->words[3] = LENS_MODULE_FAR_LIMIT;
  s->h[0] = (m.busy & BUSY_FOCUS) ? 1 : 0;
  return 0;
}
int zoom_move(int dir, uint32_t speed, uint32_t steps) {
  motors m{};
  return read_motors(&m) ? move(W_ZOOM_SPEED, m.zoom, dir, speed, steps, LENS_MODULE_ZOOM_STEPS) : -1;
}
int focus_move(int dir, uint32_t speed, uint32_t steps) {
  motors m{};
  return read_motors(&m) ? move(W_FOCUS_SPEED, m.focus, dir, speed, steps, LENS_MODULE_FOCUS_STEPS) : -1;
}
int no_lookup(uint32_t, uint32_t, uint32_t*) { return -1; }
int no_calib_data(void*) { return -1; }
int no_calib_control(int, int) { return -1; }
int no_shutter(int) { return -1; }
int set_delay(uint16_t d) {
  g_mshutter_delay = d;
  return 0;
}
int no_hook() { return -1; }

const lens_ops MODULE = {get_info,      zoom_status,      focus_status, zoom_move, focus_move, no_lookup,
                         no_calib_data, no_calib_control, no_shutter,   set_delay, no_hook};

}   // namespace

const lens_ops* lens_module_probe() {
  uint16_t w[2] = {0, 0};
  if (idc_read(INSTANCE, PROTOCOL, LENS_MODULE_READ, 2 * W_ID, w, 2) < 0 || w[0] != LENS_MODULE_ID) return nullptr;
  g_kind = static_cast<uint8_t>(w[1]);
  return &MODULE;
}

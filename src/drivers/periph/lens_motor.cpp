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
// A motor to a position at its own speed.
int motor_to(uint32_t speed_word, uint16_t position, uint32_t target, uint32_t travel) {
  const int dir = target >= position ? 1 : -1;
  const uint32_t steps = dir > 0 ? target - position : position - target;
  return move(speed_word, position, dir, 0, steps, travel);
}
int zoom_home() {
  motors m{};
  return read_motors(&m) ? motor_to(W_ZOOM_SPEED, m.zoom, 0, LENS_MODULE_ZOOM_STEPS) : -1;
}
int focus_home() {
  motors m{};
  return read_motors(&m) ? motor_to(W_FOCUS_SPEED, m.focus, 0, LENS_MODULE_FOCUS_STEPS) : -1;
}
// Both motors to their home ends, where the positions count from; the module has no barrel to
// retract, so parking is the same.
int init(const uint8_t*) { return zoom_home() == 0 && focus_home() == 0 ? 0 : -1; }
int park() { return init(nullptr); }
int get_position(uint32_t* zoom, uint32_t* focus) {
  motors m{};
  if (!read_motors(&m)) return -1;
  *zoom = m.zoom;
  *focus = m.focus;
  return 0;
}
int zoom_to(uint32_t target, uint32_t upper) {
  motors m{};
  if (!read_motors(&m)) return -1;
  const uint32_t limit = upper < LENS_MODULE_ZOOM_STEPS ? upper : LENS_MODULE_ZOOM_STEPS;
  return motor_to(W_ZOOM_SPEED, m.zoom, target < limit ? target : limit, LENS_MODULE_ZOOM_STEPS);
}

// The focus calibration kept for the module (its layout in lens_motor.h); none until one is stored.
uint8_t g_cal[LENS_MODULE_CAL_BYTES];
bool g_cal_valid;

uint32_t cal_word(const uint8_t* rec, uint32_t at) {
  uint32_t v = 0;
  memcpy(&v, rec + at, 4);
  return v;
}
// A record the module can follow: 1 to 12 points, the zoom positions rising within the travel, the
// focus positions within theirs.
bool cal_record_valid(uint16_t length, const uint8_t* rec) {
  if (!rec || length < LENS_MODULE_CAL_BYTES) return false;
  const uint32_t n = rec[0];
  if (n < 1 || n > LENS_MODULE_CAL_POINTS) return false;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t zoom = cal_word(rec, LENS_MODULE_CAL_ZOOM_AT + 4 * i);
    if (zoom > LENS_MODULE_ZOOM_STEPS || cal_word(rec, LENS_MODULE_CAL_FOCUS_AT + 4 * i) > LENS_MODULE_FOCUS_STEPS)
      return false;
    if (i > 0 && zoom <= cal_word(rec, LENS_MODULE_CAL_ZOOM_AT + 4 * (i - 1))) return false;
  }
  return true;
}
// The module has no iris and no shutter: their data have nothing to set. Focus data that do not make
// a record are refused and the last good record stays.
int set_cal_data(int kind, uint16_t length, const uint8_t* data) {
  if (kind != LENS_CAL_DATA_AF) return 0;
  if (!cal_record_valid(length, data)) return -1;
  memcpy(g_cal, data, sizeof g_cal);
  g_cal_valid = true;
  return 0;
}
// The record a calibration made of its measured points, refused as a stored one would be.
int make_cal_data(uint32_t points, const uint32_t* focus, const uint32_t* zoom, uint8_t* out, uint32_t size) {
  if (!out || !focus || !zoom || size < LENS_MODULE_CAL_BYTES || points > LENS_MODULE_CAL_POINTS) return -1;
  memset(out, 0, LENS_MODULE_CAL_BYTES);
  out[0] = static_cast<uint8_t>(points);
  for (uint32_t i = 0; i < points; i++) {
    memcpy(out + LENS_MODULE_CAL_FOCUS_AT + 4 * i, &focus[i], 4);
    memcpy(out + LENS_MODULE_CAL_ZOOM_AT + 4 * i, &zoom[i], 4);
  }
  return cal_record_valid(LENS_MODULE_CAL_BYTES, out) ? static_cast<int>(LENS_MODULE_CAL_BYTES) : -1;
}
int calib_data(void* out) {
  if (!g_cal_valid) return -1;
  memcpy(out, g_cal, sizeof g_cal);
  return 0;
}
int lookup(uint32_t index, uint32_t position, uint32_t* out) {
  if (!g_cal_valid || index >= g_cal[0]) return -1;
  *out = cal_word(g_cal, LENS_MODULE_CAL_FOCUS_AT + 4 * index);
  return cal_word(g_cal, LENS_MODULE_CAL_ZOOM_AT + 4 * index) > position ? 1 : 0;
}
// The module's lens is sharp within a motor step or two of its best focus (two off already widen an
// edge visibly): the stepping-lens auto focus's fine search steps a quarter of a focus unit, at its own
// speed.
constexpr uint16_t FINE_STEP = LENS_MODULE_UNIT / 4;
struct fine_tables {
  uint16_t speed[LENS_AF_FINE_ENTRIES], step[LENS_AF_FINE_ENTRIES];
};
constexpr fine_tables make_fine_tables() {
  fine_tables t{};
  for (uint32_t i = 0; i < LENS_AF_FINE_ENTRIES; i++) t.step[i] = FINE_STEP;
  return t;
}
constexpr fine_tables FINE = make_fine_tables();
int af_fine_tables(const uint16_t** speed, const uint16_t** step) {
  if (!speed || !step) return -1;
  *speed = FINE.speed;
  *step = FINE.step;
  return 0;
}
int no_calib_control(int, int) { return -1; }
int no_shutter(int) { return -1; }
int set_delay(uint16_t d) {
  g_mshutter_delay = d;
  return 0;
}
int no_hook() { return -1; }

const lens_ops MODULE = {get_info,      zoom_status,      focus_status, zoom_move,    focus_move, lookup,
                         calib_data,    no_calib_control, no_shutter,   set_delay,    no_hook,    init,
                         park,          zoom_home,        focus_home,   get_position, zoom_to,    set_cal_data,
                         make_cal_data, af_fine_tables};

}   // namespace

const lens_ops* lens_module_probe() {
  uint16_t w[2] = {0, 0};
  if (idc_read(INSTANCE, PROTOCOL, LENS_MODULE_READ, 2 * W_ID, w, 2) < 0 || w[0] != LENS_MODULE_ID) return nullptr;
  g_kind = static_cast<uint8_t>(w[1]);
  g_cal_valid = false;   // a new start: the calibration comes again from the stored data
  return &MODULE;
}

// Accelerometer model: a register file whose three output registers follow the readings at rest plus
// the jolts under way, each clamped to the signed 8-bit range.
#include "chips/accelerometer.h"

#include <sstream>
#include <string>

#include "events.h"
#include "sim.h"
#include "soc/i2c.h"

namespace {

constexpr uint32_t JOLT_MS_MAX = 3600000;
// 255 is the full swing of the output range, from -128 to 127, and it fits the 16 bits that carry
// the counts in the end event's argument.
constexpr int JOLT_COUNTS_MAX = 255;

struct accel_model {
  i2c_mem_slave regs;
  int rest[3] = {0, 0, ACCEL_COUNTS_PER_G};
  // Sum of the jolts under way on each axis, unclamped: overlapping jolts add up, and each one's
  // end event takes off only its own counts.
  int jolt[3] = {0, 0, 0};
};

accel_model g_accel;

int clamp8(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }

// Must run after every change to rest or jolt, since the registers are derived from them. Clamping
// only here keeps the sums exact: 64 at rest plus a jolt of 100 reads 127, and 64 again once the
// 100 is subtracted.
void update() {
  for (int a = 0; a < 3; a++)
    g_accel.regs.mem[ACCEL_REG_X + a] = static_cast<uint8_t>(clamp8(g_accel.rest[a] + g_accel.jolt[a]));
}

// arg: the axis in the low byte, the counts (as an unsigned 16-bit two's complement) above it.
void jolt_over(void*, uint64_t arg) {
  int axis = static_cast<int>(arg & 0xff);
  // Going through int16_t restores the sign: 0xfffb becomes -5.
  int counts = static_cast<int16_t>(static_cast<uint16_t>(arg >> 8));
  g_accel.jolt[axis] -= counts;
  update();
}

bool parse_axis(const std::string& s, int* axis) {
  if (s.size() != 1 || s[0] < 'x' || s[0] > 'z') return false;
  *axis = s[0] - 'x';
  return true;
}

bool accel_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  int v[3];
  std::string extra;
  // Clamping a value in range leaves it unchanged, so a difference means out of range. A fourth
  // word is refused too.
  if (!(in >> v[0] >> v[1] >> v[2]) || (in >> extra) || clamp8(v[0]) != v[0] || clamp8(v[1]) != v[1] ||
      clamp8(v[2]) != v[2]) {
    *error = "accel wants <x> <y> <z> in counts, -128 to 127 (64 counts = 1 g)";
    return false;
  }
  // While verbs are only being checked, the arguments are validated but the model stays untouched.
  if (board_verb_checking()) return true;
  accelerometer_set(v[0], v[1], v[2]);
  return true;
}

bool jolt_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  std::string axis_name, extra;
  long counts = 0, ms = 0;
  int axis = 0;
  if (!(in >> axis_name >> counts >> ms) || (in >> extra) || !parse_axis(axis_name, &axis) ||
      counts < -JOLT_COUNTS_MAX || counts > JOLT_COUNTS_MAX || ms <= 0 || ms > static_cast<long>(JOLT_MS_MAX)) {
    *error = "jolt wants <x|y|z> <counts -255..255> <ms 1-3600000>";
    return false;
  }
  if (board_verb_checking()) return true;
  accelerometer_jolt(axis, static_cast<int>(counts), static_cast<uint32_t>(ms));
  return true;
}

}   // namespace

void accelerometer_register_verbs() {
  board_register_verb("accel", accel_verb, "<x> <y> <z>   the accelerometer's counts at rest (64 = 1 g)");
  board_register_verb("jolt", jolt_verb, "<x|y|z> <counts> <ms>   a jolt on one axis of the accelerometer");
}

void accelerometer_attach() {
  g_accel = accel_model{};
  // Set after the reset above, which replaces the whole register file.
  g_accel.regs.mem[ACCEL_REG_ID] = ACCEL_ID;
  update();
  i2c_bus_add_mem_slave(ACCEL_I2C_BUS, ACCEL_I2C_ADDR7, &g_accel.regs);
  accelerometer_register_verbs();
}

void accelerometer_set(int x, int y, int z) {
  g_accel.rest[0] = x;
  g_accel.rest[1] = y;
  g_accel.rest[2] = z;
  update();
}

void accelerometer_jolt(int axis, int counts, uint32_t ms) {
  if (axis < 0 || axis > 2) return;
  g_accel.jolt[axis] += counts;
  update();
  // The uint16_t cast keeps a negative count from spreading its sign over the upper bits: axis 1
  // with -5 counts packs as 0xfffb01.
  uint64_t arg = static_cast<uint64_t>(axis) | static_cast<uint64_t>(static_cast<uint16_t>(counts)) << 8;
  sim_schedule_in(ms * SIM_MS, jolt_over, nullptr, arg);
}

// Reads the register itself, so the result includes jolts; an axis outside 0-2 gives 0.
int accelerometer_reading(int axis) {
  return axis < 0 || axis > 2 ? 0 : static_cast<int8_t>(g_accel.regs.mem[ACCEL_REG_X + axis]);
}

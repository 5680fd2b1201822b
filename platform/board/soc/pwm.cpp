// PWM and motor-pattern model: register storage with the fields decoded for the test interface. A
// period word takes effect at once (the chip latches it at the next period boundary, which nothing
// here can tell apart).
#include "pwm.h"

#include <array>
#include <cstddef>

#include "bus.h"
#include "regs.h"

namespace {

// Output 0 page.
constexpr uint32_t PWM0_PERIOD = 0x00;
constexpr uint32_t PWM0_ENABLE = 0x04;
constexpr uint32_t PWM0_CONTROL = 0x08;
constexpr uint32_t PWM0_PERIOD_COPY = 0x0c;
// The shared page.
constexpr uint32_t MOTOR_UNIT_STRIDE = 0x100;
constexpr uint32_t MOTOR_CLOCK = 0x00;
// The ten words fill 0x04 to 0x2b, so the control register at 0x2c follows directly.
constexpr uint32_t MOTOR_PATTERN = 0x04;   // ten words
constexpr uint32_t MOTOR_CONTROL = 0x2c;
// The generator registers start where a fourth unit's block would, so raising the unit count above
// three would make the two ranges collide.
constexpr uint32_t PWM_GEN_A_PERIOD = 0x300;
constexpr uint32_t PWM_GEN_A_CONTROL = 0x304;
constexpr uint32_t PWM_GEN_B_PERIOD = 0x310;
constexpr uint32_t PWM_GEN_B_CONTROL = 0x314;
constexpr uint32_t PWM_PAGE_SIZE = 0x1000;

constexpr uint32_t GEN_CTRL_ENABLE = 1u << 0;
constexpr uint32_t GEN_CTRL_COMPLEMENT = 1u << 31;
constexpr int GEN_ON_SHIFT = 10;
constexpr uint32_t GEN_ON_MASK = 0xffff;   // bits 10-25
constexpr uint32_t GEN_OFF_MASK = 0x3ff;   // bits 0-9
constexpr uint32_t MOTOR_DIVIDER_MASK = 0xfff;
constexpr int MOTOR_LENGTH_SHIFT = 16;
constexpr uint32_t MOTOR_RUN_MASK = 0xffff;

struct motor_unit {
  uint32_t clock = 0;
  std::array<uint32_t, 10> pattern{};
  uint32_t control = 0;
};

// Both pages are mapped with a pointer to this one object, and the test interface reads it
// directly.
struct pwm_model {
  uint32_t period0 = 0, enable0 = 0, control0 = 0, copy0 = 0;
  uint32_t gen_period[2] = {}, gen_control[2] = {};
  std::array<motor_unit, MOTOR_MODEL_UNITS> units;
};

pwm_model g_pwm;

// Fetches the whole aligned word first, then lets the lane helper cut out the part that was
// addressed; an offset with no register reads as 0.
uint32_t pwm0_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<pwm_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case PWM0_PERIOD: word = m.period0; break;
    case PWM0_ENABLE: word = m.enable0; break;
    case PWM0_CONTROL: word = m.control0; break;
    case PWM0_PERIOD_COPY: word = m.copy0; break;
    default: break;
  }
  return reg_read_lane(word, offset, size);
}

void pwm0_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<pwm_model*>(model);
  switch (reg_word_offset(offset)) {
    case PWM0_PERIOD: m.period0 = reg_merge_lane(m.period0, offset, value, size); break;
    // The mask comes after the merge, so the stored word is 0 or 1 and reads back that way.
    case PWM0_ENABLE: m.enable0 = reg_merge_lane(m.enable0, offset, value, size) & 1u; break;
    case PWM0_CONTROL: m.control0 = reg_merge_lane(m.control0, offset, value, size); break;
    case PWM0_PERIOD_COPY: m.copy0 = reg_merge_lane(m.copy0, offset, value, size); break;
    default: break;
  }
}

// Finds the storage behind a word offset, or nullptr where there is none. Reads and writes both go
// through it, so they agree on the layout.
uint32_t* shared_reg(pwm_model& m, uint32_t off) {
  switch (off) {
    case PWM_GEN_A_PERIOD: return &m.gen_period[0];
    case PWM_GEN_A_CONTROL: return &m.gen_control[0];
    case PWM_GEN_B_PERIOD: return &m.gen_period[1];
    case PWM_GEN_B_CONTROL: return &m.gen_control[1];
    default: break;
  }
  // For example, 0x208 gives unit 2 and w 0x08, which is pattern[1]. The generator offsets must be
  // matched before this, as 0x300 would give unit 3 and be rejected.
  uint32_t unit = off / MOTOR_UNIT_STRIDE, w = off % MOTOR_UNIT_STRIDE;
  if (unit >= MOTOR_MODEL_UNITS) return nullptr;
  motor_unit& u = m.units[unit];
  if (w == MOTOR_CLOCK) return &u.clock;
  if (w == MOTOR_CONTROL) return &u.control;
  if (w >= MOTOR_PATTERN && w < MOTOR_PATTERN + 4 * u.pattern.size()) return &u.pattern[(w - MOTOR_PATTERN) / 4];
  return nullptr;
}

uint32_t shared_read(void* model, uint32_t offset, int size) {
  uint32_t* r = shared_reg(*static_cast<pwm_model*>(model), reg_word_offset(offset));
  return r ? reg_read_lane(*r, offset, size) : 0;
}

// Merges only the addressed lane into the register; a write to an offset without one is dropped.
void shared_write(void* model, uint32_t offset, uint32_t value, int size) {
  uint32_t* r = shared_reg(*static_cast<pwm_model*>(model), reg_word_offset(offset));
  if (r) *r = reg_merge_lane(*r, offset, value, size);
}

const bus_ops g_pwm0_ops = {pwm0_read, pwm0_write};
const bus_ops g_shared_ops = {shared_read, shared_write};

}   // namespace

void pwm_attach() {
  // Assigning in place clears all state while the object's address, handed to the bus below, stays
  // the same.
  g_pwm = pwm_model{};
  bus_map(PWM0_BASE, PWM_PAGE_SIZE, &g_pwm0_ops, &g_pwm, "pwm0");
  bus_map(PWM_MOTOR_BASE, PWM_PAGE_SIZE, &g_shared_ops, &g_pwm, "pwm-motor");
}

// An output outside 0 to 4 gives an all-zero wave, which reads as disabled.
pwm_model_wave pwm_model_output(int output) {
  pwm_model_wave w{};
  if (output == 0) {
    w.enabled = g_pwm.enable0 & 1u;
    // Both halves hold the tick count minus one: 0x00030001 gives 4 ticks high and 2 low.
    w.on_ticks = (g_pwm.period0 >> 16) + 1;
    w.off_ticks = (g_pwm.period0 & 0xffffu) + 1;
    w.sync_to_vin = g_pwm.control0 & 1u;
    // Bit 0 is the sync flag, so the divider less one starts at bit 1: a control word of 5 means
    // sync on and a divider of 3.
    w.pulse_div = (g_pwm.control0 >> 1) + 1;
  } else if (output > 0 && output < PWM_MODEL_OUTPUTS) {
    // Outputs 1 and 2 map to index 0, 3 and 4 to index 1, so both outputs of a pair report the
    // same wave.
    int g = (output - 1) / 2;
    w.enabled = g_pwm.gen_control[g] & GEN_CTRL_ENABLE;
    // A period word of 0xC07 gives 3 + 1 = 4 ticks on and 7 + 1 = 8 off; bits 26-31 are ignored.
    w.on_ticks = ((g_pwm.gen_period[g] >> GEN_ON_SHIFT) & GEN_ON_MASK) + 1;
    w.off_ticks = (g_pwm.gen_period[g] & GEN_OFF_MASK) + 1;
    w.complementary = g_pwm.gen_control[g] & GEN_CTRL_COMPLEMENT;
  }
  return w;
}

motor_model_unit motor_model_get(int unit) {
  motor_model_unit u{};
  if (unit < 0 || unit >= MOTOR_MODEL_UNITS) return u;
  const motor_unit& m = g_pwm.units[unit];
  // Divider and length are reported as stored, without the added one that the wave fields get.
  u.divider = m.clock & MOTOR_DIVIDER_MASK;
  u.length = m.clock >> MOTOR_LENGTH_SHIFT;
  for (size_t i = 0; i < m.pattern.size(); i++) u.pattern[i] = m.pattern[i];
  u.control = m.control;
  // Only the low 16 bits count as running: a control word of 0x00010000 reports a stopped unit.
  u.running = (m.control & MOTOR_RUN_MASK) != 0;
  return u;
}

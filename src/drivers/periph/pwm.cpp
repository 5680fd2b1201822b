// PWM and motor pattern driver. Configuration serialises on a semaphore; the level and enable
// operations take the CPU lock in the caller's form, so interrupt handlers may use them. Output 0's
// period word is rewritten until it reads back while the output runs, because the chip takes a new
// period only at the end of the running one.
#include "pwm.h"

#include "dma_ring.h"
#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/rct.h"
#include "src/system/printk.h"

namespace {

// Output 0 (page 0x70008000).
constexpr uint32_t PWM0_BASE = 0x70008000u;
// The period word has the on ticks less one in bits 16-31 and the off ticks less one in bits 0-15;
// period0 builds it.
constexpr uint32_t PWM0_PERIOD = PWM0_BASE + 0x00;
constexpr uint32_t PWM0_ENABLE = PWM0_BASE + 0x04;
constexpr uint32_t PWM0_CONTROL = PWM0_BASE + 0x08;
constexpr uint32_t PWM0_PERIOD_COPY = PWM0_BASE + 0x0c;
// Outputs 1-4 and the motor units (page 0x70004000).
constexpr uint32_t PWM_MOTOR_BASE = 0x70004000u;
// Outputs 1 and 2 use entry 0 and outputs 3 and 4 entry 1, found as (output - 1) / 2, so the two
// outputs of a pair share one period, one control word and one enable bit.
constexpr uint32_t PWM_GEN_PERIOD[2] = {PWM_MOTOR_BASE + 0x300, PWM_MOTOR_BASE + 0x310};
constexpr uint32_t PWM_GEN_CONTROL[2] = {PWM_MOTOR_BASE + 0x304, PWM_MOTOR_BASE + 0x314};
constexpr uint32_t GEN_CTRL_ENABLE = 1u << 0;
constexpr uint32_t GEN_CTRL_COMPLEMENT = 1u << 31;
constexpr int GEN_ON_SHIFT = 10;
// Units are 0x100 bytes apart: unit 2's control register is 0x70004000 + 0x200 + 0x2c =
// 0x7000422c. The generators' registers start at 0x300, straight after unit 2, so an unchecked
// unit of 3 would land on them.
constexpr uint32_t motor_reg(int unit, uint32_t off) { return PWM_MOTOR_BASE + 0x100u * unit + off; }
constexpr uint32_t MOTOR_CLOCK = 0x00;
constexpr uint32_t MOTOR_PATTERN = 0x04;
constexpr uint32_t MOTOR_CONTROL = 0x2c;
constexpr int MOTOR_LENGTH_SHIFT = 16;
constexpr uint32_t MOTOR_RUN_MASK = 0xffff;
constexpr int PERIOD_WRITE_TRIES = 1000;

struct pwm_pins {
  uint32_t pin;
  int also;   // with inverted = 1, or -1
};
// Indexed by output. The outputs of a pair name the same two pins with the roles swapped, so an
// inverted configuration of either one hands both pins to the hardware function.
constexpr pwm_pins PWM_PINS[PWM_OUTPUTS] = {{16, -1}, {45, 46}, {46, 45}, {50, 51}, {51, 50}};

struct pwm_state {
  bool initialised;
  ID sem;
  pwm_cfg cfg[PWM_OUTPUTS];
  // The total_levels last configured for each output; pwm_set_lvl splits it into on and off ticks.
  uint32_t levels[PWM_OUTPUTS];
};
pwm_state g_pwm;

struct motor_state {
  ID sem;
  // Bits 16-31 of each unit's control word, prepared by motor_config and written to the chip only
  // when motor_start merges them with its value.
  uint32_t control[MOTOR_UNITS];
};
motor_state g_motor;

bool check(int output, const char* op) {
  if (!g_pwm.initialised) {
    printk("%s() called before pwm_init() is done", op);
    return false;
  }
  if (output < 0 || output >= PWM_OUTPUTS) {
    printk("Unknow PWM ID");
    return false;
  }
  return true;
}

// Both phases are stored less one, so each must be at least 1; a 0 would wrap to 0xffff, the
// longest phase. On 30 and off 70 give 29 << 16 | 69 = 0x001d0045.
uint32_t period0(uint32_t on, uint32_t off) { return ((on - 1u) & 0xffffu) << 16 | ((off - 1u) & 0xffffu); }
// The off field is 10 bits wide and is not masked, so off must be 1 to 1024 or it runs into the on
// field. On 30 and off 70 give 29 << 10 | 69 = 0x7445.
uint32_t period_gen(uint32_t on, uint32_t off) { return (on - 1u) << GEN_ON_SHIFT | (off - 1u); }

// The retry is bounded, so a period word that never reads back costs 1000 writes rather than a
// hang. The copy register is written once at the end, whether or not the word was accepted.
void write_period0_running(uint32_t word) {
  for (int i = 0; i < PERIOD_WRITE_TRIES; i++) {
    writel(PWM0_PERIOD, word);
    if (readl(PWM0_PERIOD) == word) break;
  }
  writel(PWM0_PERIOD_COPY, word);
}

}   // namespace

// A second call returns at once and keeps the existing semaphore and configurations. The flag is
// set last, so check() lets nothing through until the semaphore ID is stored.
void pwm_init() {
  if (g_pwm.initialised) return;
  g_pwm = pwm_state{};
  T_CSEM csem{TA_TFIFO, 1, 1};
  ER_ID sem = acre_sem(&csem);
  g_pwm.sem = sem > 0 ? sem : 0;
  g_pwm.initialised = true;
}

// Waits on a semaphore, so it belongs in task context, unlike the level and enable calls. Bad
// arguments return before any register is touched. For outputs 1-4 the new period also applies to
// the other output of the pair.
void pwm_config(int output, const pwm_cfg* cfg) {
  if (!check(output, "pwm_config") || !cfg) return;
  pwm_cfg c = *cfg;
  if (c.clk_div == 0) c.clk_div = 1;
  if (c.pulse_div == 0) c.pulse_div = 1;
  // The divider less one is shifted up by one bit: 0x80000000 becomes 0xfffffffe and just fits,
  // while anything larger would lose its top bit.
  if (output == 0 && c.pulse_div > PWM0_PULSE_DIV_MAX) {
    printk("pwm_config(): pulse divider %u does not fit output 0", static_cast<unsigned>(c.pulse_div));
    return;
  }
  rct_set_pwm_freq(rct_get_sensor_freq() / c.clk_div);
  wai_sem(g_pwm.sem);
  // The caller's values are stored as given, zeros included, so pwm_get_config returns what was
  // asked for; only the local copy c has its zero dividers replaced by 1.
  g_pwm.cfg[output] = *cfg;
  g_pwm.levels[output] = c.total_levels;
  gpio_set_func(PWM_PINS[output].pin, GPIO_FUNC_HW);
  if (c.inverted == 1 && PWM_PINS[output].also >= 0)
    gpio_set_func(static_cast<uint32_t>(PWM_PINS[output].also), GPIO_FUNC_HW);
  if (output == 0) {
    uint32_t word = period0(c.on_ticks, c.off_ticks);
    // Bit 0 is the sync flag and the divider less one sits above it: sync 1 with a pulse divider
    // of 4 gives 3 << 1 | 1 = 7.
    uint32_t control = (c.sync_to_vin & 1u) | (c.pulse_div - 1u) << 1;
    if (readl(PWM0_ENABLE) & 1u) {
      write_period0_running(word);
    } else {
      // While the output is stopped, one write of the period is enough; control is cleared first
      // and gets its final value after both period registers are set.
      writel(PWM0_CONTROL, 0);
      writel(PWM0_PERIOD, word);
      writel(PWM0_PERIOD_COPY, word);
    }
    writel(PWM0_CONTROL, control);
  } else {
    int g = (output - 1) / 2;
    writel(PWM_GEN_PERIOD[g], period_gen(c.on_ticks, c.off_ticks));
    writel(PWM_GEN_CONTROL[g], 0);
    uint32_t control = c.inverted == 1 ? GEN_CTRL_COMPLEMENT : 0;
    if (output == 1 || output == 3) control |= readl(PWM_GEN_CONTROL[g]) & GEN_CTRL_ENABLE;
    writel(PWM_GEN_CONTROL[g], control);
  }
  sig_sem(g_pwm.sem);
}

// Does not go through check(): a bad output or null cfg returns silently with *cfg untouched, and
// before pwm_init the copy is all zeros.
void pwm_get_config(int output, pwm_cfg* cfg) {
  if (output < 0 || output >= PWM_OUTPUTS || !cfg) return;
  loc_cpu_any();
  *cfg = g_pwm.cfg[output];
  unl_cpu_any();
}

// Changes only the tick fields and runs the stored configuration through pwm_config again, so the
// clock, pins and control word are reprogrammed too. It therefore shares that function's semaphore
// wait.
void pwm_config_levels(int output, uint16_t on_ticks, uint16_t off_ticks, uint16_t total_levels) {
  if (!check(output, "pwm_config")) return;
  pwm_cfg c = g_pwm.cfg[output];
  c.on_ticks = on_ticks;
  c.off_ticks = off_ticks;
  c.total_levels = total_levels;
  pwm_config(output, &c);
}

void pwm_config_clocks(int output, uint32_t clk_div, uint32_t pulse_div, uint8_t sync_to_vin) {
  if (!check(output, "pwm_config")) return;
  pwm_cfg c = g_pwm.cfg[output];
  c.clk_div = clk_div;
  c.pulse_div = pulse_div;
  c.sync_to_vin = sync_to_vin;
  pwm_config(output, &c);
}

// The CPU lock keeps the read and write of the shared register together. Outputs 1 and 2, like 3
// and 4, have one enable bit, so enabling either starts the generator for both.
void pwm_enable(int output) {
  if (!check(output, "pwm_enable")) return;
  loc_cpu_any();
  if (output == 0)
    writel(PWM0_ENABLE, readl(PWM0_ENABLE) | 1u);
  else
    writel(PWM_GEN_CONTROL[(output - 1) / 2], readl(PWM_GEN_CONTROL[(output - 1) / 2]) | GEN_CTRL_ENABLE);
  unl_cpu_any();
}

// For outputs 1-4 this clears the pair's common enable bit, so it also stops the other output of
// the pair.
void pwm_disable(int output) {
  if (!check(output, "pwm_disable")) return;
  loc_cpu_any();
  if (output == 0)
    writel(PWM0_ENABLE, readl(PWM0_ENABLE) & ~1u);
  else
    writel(PWM_GEN_CONTROL[(output - 1) / 2], readl(PWM_GEN_CONTROL[(output - 1) / 2]) & ~GEN_CTRL_ENABLE);
  unl_cpu_any();
}

void pwm_set_lvl(int output, uint32_t level) {
  if (!check(output, "pwm_set_lvl")) return;
  uint32_t total = g_pwm.levels[output];
  // A level of 0 or of the whole period leaves a phase of no ticks, which the period word cannot
  // hold: the level is kept inside 1 .. total - 1.
  if (total >= 2) {
    if (level < 1) level = 1;
    if (level > total - 1) level = total - 1;
  }
  // On and off always add up to the total once the clamp has applied, so the level changes the
  // duty and not the period. With a total of 100, level 30 gives 30 on and 70 off, level 0 gives 1
  // and 99, and level 100 gives 99 and 1.
  uint32_t off = total > level ? total - level : 1;
  loc_cpu_any();
  if (output == 0) {
    uint32_t word = period0(level, off);
    if (readl(PWM0_CONTROL) & 1u)
      write_period0_running(word);
    else
      writel(PWM0_PERIOD, word);
  } else {
    writel(PWM_GEN_PERIOD[(output - 1) / 2], period_gen(level, off));
  }
  unl_cpu_any();
}

// Reads the chip's period word, not the stored configuration. The two failures differ: 0 before
// pwm_init, 0xffff for an unknown output.
uint32_t pwm_get_lvl(int output) {
  if (!g_pwm.initialised) {
    printk("pwm_get_lvl() called before pwm_init() is done");
    return 0;
  }
  if (output < 0 || output >= PWM_OUTPUTS) {
    printk("Unknow PWM ID");
    return 0xffff;
  }
  if (output == 0) return readl(PWM0_PERIOD) >> 16;
  return (readl(PWM_GEN_PERIOD[(output - 1) / 2]) >> GEN_ON_SHIFT) & 0xffffu;
}

// ---- Motor pattern generator ----

uint32_t motor_divider(uint32_t motor_hz, uint32_t rate) {
  // The divider is stored less one and rounded to the nearest: 13183 Hz at rate 100 gives (13183 +
  // 50) / 100 - 1 = 131. Rate 0, a rate too low for 12 bits (2 would need 6591) and one more than
  // twice the clock (-1) all give 4095.
  if (rate == 0) return MOTOR_DIVIDER_MAX;
  int64_t d = static_cast<int64_t>((static_cast<uint64_t>(motor_hz) + rate / 2) / rate) - 1;
  return d < 0 || d > MOTOR_DIVIDER_MAX ? MOTOR_DIVIDER_MAX : static_cast<uint32_t>(d);
}

void motor_init() {
  T_CSEM csem{TA_TFIFO, 1, 2};
  ER_ID sem = acre_sem(&csem);
  g_motor.sem = sem > 0 ? sem : 0;
  rct_set_aux_freq(MOTOR_CLOCK_HZ);
}

// Loads the clock, length and pattern but does not start the unit: the control bits are only kept
// in g_motor until motor_start. The rate is turned into a divider from the clock actually
// reported, not from MOTOR_CLOCK_HZ.
int motor_config(int unit, const motor_pattern* pattern, uint32_t rate, uint32_t bit31, uint32_t bits16_23,
                 uint32_t bits24_31) {
  if (unit < 0 || unit >= MOTOR_UNITS || !pattern) return -1;
  wai_sem(g_motor.sem);
  uint32_t div = motor_divider(rct_get_aux_freq(), rate);
  writel(motor_reg(unit, MOTOR_CLOCK), div | (pattern->length & 0xffu) << MOTOR_LENGTH_SHIFT);
  for (uint32_t i = 0; i < 10; i++) writel(motor_reg(unit, MOTOR_PATTERN + 4 * i), pattern->words[i]);
  g_motor.control[unit] = (bit31 & 1u) << 31 | (bits24_31 & 0xffu) << 24 | (bits16_23 & 0xffu) << 16;
  sig_sem(g_motor.sem);
  return 0;
}

// The value is ORed with the saved upper half, so bits set there by motor_config cannot be cleared
// through value. Needs a motor_config first, or the upper half is still zero.
int motor_start(int unit, uint32_t value) {
  if (unit < 0 || unit >= MOTOR_UNITS) return -1;
  wai_sem(g_motor.sem);
  writel(motor_reg(unit, MOTOR_CONTROL), value | g_motor.control[unit]);
  sig_sem(g_motor.sem);
  return 0;
}

// Clears only the low 16 bits, leaving the configured upper half in the register; motor_start can
// run the unit again without a new motor_config.
int motor_stop(int unit) {
  if (unit < 0 || unit >= MOTOR_UNITS) return -1;
  wai_sem(g_motor.sem);
  writel(motor_reg(unit, MOTOR_CONTROL), readl(motor_reg(unit, MOTOR_CONTROL)) & ~MOTOR_RUN_MASK);
  sig_sem(g_motor.sem);
  return 0;
}

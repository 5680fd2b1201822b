// The drivers' test commands as the operator types them at the console: a camera booted with its
// drivers on a board (their "t" sub-commands adc, gpio, pwm, stepper_motor, idc, sysmon and hdmi
// registered as the drivers stage registers them, a small card as d: for the ADC's capture files, a
// television on the HDMI output), and the interactive shell on a console of the target's own
// (fuzz_shell.h). Each line of the input is typed at the prompt as "t LINE", so the shell's line
// editor, parser and "t" registry hand the words to the command. The shell must be back at its prompt
// within 15 s of board time after each line.
//
// The typed lines keep to the commands' words: control bytes, and the characters that would make the
// shell run something else or two things at once (";", "|", "&", "<", ">", "$", "`"), are dropped.
// The forms that wait for the operator or run for long are left out by their words, as the shell hands
// them over: "adc display" (for ever); or bounded by them: "gpio N sw in-poll" and "in-isr" run until a
// byte on the console UART, which comes 700 ms after the line (the pin "in-isr" names gets a falling
// and a rising edge before it), "adc acquire" and "sysmon feed" only for "0" or "1" seconds, "idc scan"
// only with protocol "0" to "5" (128 transfers, not 32,768).
//
// Around each command the target compares what the board's models show with what its words name, as
// the operator means them (a word is a number when all of it is one in C notation, in a long's range):
//   - a refused command (a non-zero status) leaves the GPIO pins, PWM outputs, motor units and the
//     I2C bus as they were;
//   - gpio: success names a pin the chip has and changes that pin alone, to what the form says;
//   - pwm: success names an output 0-4; the driver keeps the numbers typed, the output drives them
//     (config_levels: the on and off ticks; set_level: a level within the total levels, the clamped
//     on time, the period kept), and no output but it and the one sharing its generator changes;
//   - idc: config keeps the numbers typed, and a transfer that succeeds puts on the wires of the
//     instance configured exactly the slave address (8-bit form, 0-0xff, or 0-0x7ff with a two-byte
//     address), the register index (as wide as the protocol's) and the low bits of each value typed;
//     speed sets the bus clock; check and refusals send nothing; scan names an instance and protocol;
//   - adc: set_rate leaves the rate typed; sysmon: feed and remove name a limit, time and dog in range
//     (in decimal, the notation it reads);
//   - hdmi: mode, audio and the CEC menu's numbers are numbers; stepper_motor changes nothing.
// FUZZ_TRACE=1 prints the console (and the wires of a transfer found wrong).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/hdmi_sink.h"
#include "fuzz_card.h"
#include "fuzz_drv.h"
#include "fuzz_input.h"
#include "fuzz_shell.h"
#include "hostio.h"
#include "quvsh.h"
#include "soc/gpio.h"
#include "soc/i2c.h"
#include "soc/pwm.h"
#include "src/drivers/hdmi/hdmi_cec.h"
#include "src/drivers/hdmi/hdmi_dev.h"
#include "src/drivers/hdmi/hdmi_tcmd.h"
#include "src/drivers/periph/adc.h"
#include "src/drivers/periph/idc.h"
#include "src/drivers/periph/periph_cmds.h"
#include "src/drivers/periph/pwm.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/sys/sysmon.h"
#include "src/drivers/vout/vdev.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "tools/mkedid/edid_fixtures.h"

namespace {

constexpr size_t MAX_LINES = 16;
constexpr size_t MAX_LINE = 200;   // the editor takes up to 253 characters
// For the prompt to come back after a line: a CEC command the television does not acknowledge takes
// its retries, over 5 s.
constexpr uint64_t LINE_MS = 15000;
constexpr uint64_t EDGE_MS = 300;    // then the pin an in-isr watches gets its edges
constexpr uint64_t KEY_MS = 700;     // then a byte on the console UART ends what waits for one
constexpr uint64_t BOOT_MS = 5000;   // for the first prompt
const char* const DROPPED = ";|&<>$`";

// ---- the console (fuzz_shell.h's) ----

using fuzz_shell::g_con;
using fuzz_shell::wait_prompts;
bool g_key_wanted;     // the command running waits for a byte on the console UART
int g_edge_pin = -1;   // and watches this pin's edges
std::string g_line;    // the line being typed

uint64_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return t;
}

// ---- the words as the operator means them ----

// In C notation (base 0), or in the decimal notation "t sysmon" reads (base 10).
bool num(const char* w, long* v, int base = 0) {
  if (!w || !*w) return false;
  errno = 0;
  char* end = nullptr;
  long x = strtol(w, &end, base);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

bool num_in(const char* w, long lo, long hi, long* v, int base = 0) { return num(w, v, base) && *v >= lo && *v <= hi; }

bool is(const char* w, const char* word) { return w && strcmp(w, word) == 0; }

using fuzz_shell::words_t;

// ---- what the models show ----

struct pins_t {
  bool level[GPIO_PINS], out[GPIO_PINS], hw[GPIO_PINS];
};
pins_t pins_now() {
  pins_t p{};
  for (int i = 0; i < GPIO_PINS; i++) {
    p.level[i] = gpio_model_pin_level(i);
    p.out[i] = gpio_model_is_output(i);
    p.hw[i] = gpio_model_is_hw_function(i);
  }
  return p;
}
bool pin_same(const pins_t& a, const pins_t& b, int i) {
  return a.level[i] == b.level[i] && a.out[i] == b.out[i] && a.hw[i] == b.hw[i];
}

bool wave_same(const pwm_model_wave& a, const pwm_model_wave& b) {
  return a.enabled == b.enabled && a.on_ticks == b.on_ticks && a.off_ticks == b.off_ticks &&
         a.complementary == b.complementary && a.sync_to_vin == b.sync_to_vin && a.pulse_div == b.pulse_div;
}
bool cfg_same(const pwm_cfg& a, const pwm_cfg& b) { return memcmp(&a, &b, sizeof a) == 0; }
bool unit_same(const motor_model_unit& a, const motor_model_unit& b) {
  return a.divider == b.divider && a.length == b.length && memcmp(a.pattern, b.pattern, sizeof a.pattern) == 0 &&
         a.control == b.control && a.running == b.running;
}

struct view_t {
  pins_t pins;
  pwm_model_wave wave[PWM_MODEL_OUTPUTS];
  pwm_cfg cfg[PWM_OUTPUTS];
  motor_model_unit unit[MOTOR_MODEL_UNITS];
};
view_t view_now() {
  view_t v{};
  v.pins = pins_now();
  for (int o = 0; o < PWM_MODEL_OUTPUTS; o++) v.wave[o] = pwm_model_output(o);
  for (int o = 0; o < PWM_OUTPUTS; o++) pwm_get_config(o, &v.cfg[o]);
  for (int u = 0; u < MOTOR_MODEL_UNITS; u++) v.unit[u] = motor_model_get(u);
  return v;
}

// The pins a PWM output may take for its hardware function (its own, and its pair's other one).
bool pwm_pin(int output, int pin) {
  static const int PINS[PWM_OUTPUTS][2] = {{16, 16}, {45, 46}, {46, 45}, {50, 51}, {51, 50}};
  return pin == PINS[output][0] || pin == PINS[output][1];
}
int pwm_partner(int output) { return output == 0 ? 0 : output % 2 ? output + 1 : output - 1; }

// Everything but what `may` lets change is as it was.
template <typename F>
void only_changed(const view_t& a, const view_t& b, F may) {
  for (int i = 0; i < GPIO_PINS; i++)
    if (!pin_same(a.pins, b.pins, i) && !may('g', i)) __builtin_trap();
  for (int o = 0; o < PWM_MODEL_OUTPUTS; o++)
    if (!wave_same(a.wave[o], b.wave[o]) && !may('w', o)) __builtin_trap();
  for (int o = 0; o < PWM_OUTPUTS; o++)
    if (!cfg_same(a.cfg[o], b.cfg[o]) && !may('c', o)) __builtin_trap();
  for (int u = 0; u < MOTOR_MODEL_UNITS; u++)
    if (!unit_same(a.unit[u], b.unit[u])) __builtin_trap();
}

// ---- the oracles, one per command ----

void check_gpio(const words_t& w, int r, const view_t& a, const view_t& b) {
  long pin = -1;
  if (r == 0 && !(w.argc == 2 && is(w[1], "dump"))) {
    if (!num_in(w[1], 0, gpio_count() - 1, &pin)) __builtin_trap();   // a pin beyond the chip's
    int p = int(pin);
    if (w.argc == 3 && is(w[2], "hw")) {
      if (!b.pins.hw[p]) __builtin_trap();
    } else if (w.argc == 4 && is(w[2], "sw") && (is(w[3], "out0") || is(w[3], "out1"))) {
      if (b.pins.hw[p] || !b.pins.out[p] || b.pins.level[p] != (w[3][3] == '1')) __builtin_trap();
    } else if (w.argc == 4 && is(w[2], "sw") && (is(w[3], "in-poll") || is(w[3], "in-isr"))) {
      if (b.pins.hw[p] || b.pins.out[p]) __builtin_trap();
    } else {
      __builtin_trap();   // no other form succeeds here
    }
  }
  only_changed(a, b, [&](char what, int i) { return what == 'g' && i == pin; });
}

// The numbers of a PWM form from word `from` on: n of them, each a number.
bool numbers(const words_t& w, int from, long* v, int n) {
  if (w.argc != from + n) return false;
  for (int i = 0; i < n; i++)
    if (!num(w[from + i], &v[i])) return false;
  return true;
}

void check_pwm(const words_t& w, int r, const view_t& a, const view_t& b) {
  long id = -1;
  if (r == 0 && w.argc >= 2) {
    if (!num_in(w[1], 0, PWM_OUTPUTS - 1, &id)) __builtin_trap();
    int o = int(id);
    const char* form = w[2];
    const pwm_cfg& c = b.cfg[o];
    const pwm_model_wave& out = b.wave[o];
    long v[4];
    if (w.argc == 2 || is(form, "enable") || is(form, "disable") || is(form, "get_level")) {
      // nothing typed to keep
    } else if (is(form, "config_levels")) {
      if (!numbers(w, 3, v, 3)) __builtin_trap();
      if (c.on_ticks != v[0] || c.off_ticks != v[1] || c.total_levels != v[2]) __builtin_trap();
      if (out.on_ticks != uint64_t(v[0]) || out.off_ticks != uint64_t(v[1])) __builtin_trap();
    } else if (is(form, "set_level")) {
      if (!numbers(w, 3, v, 1)) __builtin_trap();
      long total = a.cfg[o].total_levels;
      if (v[0] < 0 || v[0] > total) __builtin_trap();   // a duty beyond the period
      if (total >= 2) {
        long on = v[0] < 1 ? 1 : v[0] > total - 1 ? total - 1 : v[0];
        if (out.on_ticks != uint64_t(on) || out.off_ticks != uint64_t(total - on)) __builtin_trap();
      }
    } else if (is(form, "config")) {
      if (!numbers(w, 3, v, 2)) __builtin_trap();
      if (c.sync_to_vin != v[0] || c.inverted != v[1]) __builtin_trap();
      if (out.on_ticks != 128 || out.off_ticks != 128) __builtin_trap();
    } else if (is(form, "pwm_config_clocks")) {
      if (!numbers(w, 3, v, 4)) __builtin_trap();
      if (c.clk_div != v[0] || c.pulse_div != v[1] || c.sync_to_vin != v[2] || c.inverted != v[3]) __builtin_trap();
    } else {
      __builtin_trap();
    }
  }
  int o = int(id);
  only_changed(a, b, [&](char what, int i) {
    if (o < 0) return false;
    if (what == 'g') return pwm_pin(o, i);
    return i == o || (what == 'w' && i == pwm_partner(o));
  });
}

// What "t idc config" last kept, as typed.
struct idc_named {
  long instance, slave, protocol;
};
idc_named g_idc_named = {0, 0, 0};

// The bytes the master puts on the wires for an address phase, the slave named in its 8-bit form.
bool address_bytes(long slave, bool addr16, uint8_t dir, std::vector<uint8_t>* out) {
  if (slave < 0 || slave > (addr16 ? 0x7ff : 0xff)) return false;
  if (addr16) out->push_back(uint8_t(0xf0 | ((slave >> 8) & 7) | dir));
  out->push_back(uint8_t((slave & 0xfe) | dir));
  return true;
}

bool index_bytes(long reg, int bytes, std::vector<uint8_t>* out) {
  if (bytes == 0) return true;
  if (reg < 0 || reg > (bytes == 2 ? 0xffff : 0xff)) return false;
  if (bytes == 2) out->push_back(uint8_t(reg >> 8));
  out->push_back(uint8_t(reg));
  return true;
}

// The bytes the master sent (addresses and data out), all on one bus.
std::vector<uint8_t> master_bytes(int bus) {
  std::vector<uint8_t> got;
  for (const i2c_trace_entry& e : i2c_model_trace()) {
    if (e.bus != bus) __builtin_trap();
    if (e.kind == I2C_T_ADDR || e.kind == I2C_T_WRITE) got.push_back(e.byte);
  }
  return got;
}

void check_idc(const words_t& w, int r, const view_t& a, const view_t& b) {
  const char* op = w[1];
  bool sent = !i2c_model_trace().empty();
  if ((r != 0 || is(op, "check") || is(op, "config") || is(op, "speed")) && sent) __builtin_trap();
  if (r == 0 && is(op, "config")) {
    idc_named n;
    if (w.argc != 5 || !num(w[2], &n.instance) || !num(w[3], &n.slave) || !num(w[4], &n.protocol)) __builtin_trap();
    g_idc_named = n;
  }
  if (r == 0 && (is(op, "write") || is(op, "read"))) {
    const idc_named& n = g_idc_named;
    if (n.instance < 0 || n.instance > 1 || n.protocol < 0 || n.protocol >= IDC_PROTOCOLS) __builtin_trap();
    bool addr16 = n.protocol > 5, data16 = (n.protocol % 6) & 1;
    int idx = int(n.protocol % 6) / 2;
    long reg;
    if (!num(w[2], &reg)) __builtin_trap();
    std::vector<uint8_t> want;
    if (!address_bytes(n.slave, addr16, 0, &want) || !index_bytes(reg, idx, &want)) __builtin_trap();
    if (is(op, "write")) {
      for (int i = 3; i < w.argc; i++) {
        long d;
        if (!num(w[i], &d)) __builtin_trap();
        if (data16) want.push_back(uint8_t(d >> 8));
        want.push_back(uint8_t(d));   // 8-bit data takes a value's low byte
      }
    } else {
      // After the repeated START with the read bit the slave sends: the driver's second address byte
      // of a two-byte address is clocked in as a read, not sent (left alone here).
      std::vector<uint8_t> again;
      address_bytes(n.slave, addr16, 1, &again);
      want.push_back(again[0]);
    }
    if (master_bytes(int(n.instance)) != want) {
      if (fuzz_drv::tracing()) fprintf(stderr, "\n[on the wires: %s]\n", i2c_model_trace_text().c_str());
      __builtin_trap();
    }
  }
  if (r == 0 && is(op, "speed")) {
    long khz;
    if (!num(w[2], &khz) || (khz != 10 && khz != 100 && khz != 400)) __builtin_trap();
    uint64_t hz = i2c_model_scl_hz();
    if (hz * 10 < uint64_t(khz) * 9000 || hz * 10 > uint64_t(khz) * 11000) __builtin_trap();
  }
  if (r == 0 && is(op, "scan")) {
    long inst, proto, reg;
    if (!num_in(w[2], 0, 1, &inst) || !num_in(w[3], 0, IDC_PROTOCOLS - 1, &proto) || !num(w[4], &reg)) __builtin_trap();
  }
  // The transfers take the bus with GPIO 87, which picks the segment.
  only_changed(a, b, [](char what, int i) { return what == 'g' && i == I2C_SELECT_GPIO; });
}

void check_adc(const words_t& w, int r, const view_t& a, const view_t& b) {
  long v, u;
  if (r == 0 && w.argc == 3 && is(w[1], "set_rate")) {
    if (!num_in(w[2], 0, UINT32_MAX, &v)) __builtin_trap();
    adc_status s;
    adc_get_status(&s);
    if (s.rate != uint64_t(v)) __builtin_trap();
  }
  if (r == 0 && is(w[1], "acquire") && (!num_in(w[3], 1, 16384, &v) || !num_in(w[4], 1, 86400, &u))) __builtin_trap();
  only_changed(a, b, [](char, int) { return false; });
}

void check_sysmon(const words_t& w, int r) {
  if (r != 0) return;
  long v;
  if (w.argc == 4 && is(w[1], "feed")) {
    if (!num_in(w[2], SYSMON_MIN_MS, 60000, &v, 10) || !num_in(w[3], 0, 3600, &v, 10)) __builtin_trap();
  } else if (w.argc == 3 && is(w[1], "remove")) {
    if (!num_in(w[2], 0, SYSMON_DOGS - 1, &v, 10)) __builtin_trap();
  } else {
    __builtin_trap();
  }
}

// The forms of "t hdmi" that take numbers: each of those is one.
void check_hdmi(const words_t& w, int r) {
  if (r != 0) return;
  long v;
  bool cec_number = is(w[1], "cec") && (is(w[2], "play") || is(w[2], "deck") || is(w[2], "menu"));
  int from = is(w[1], "mode") || is(w[1], "audio") ? 2 : cec_number ? 3 : w.argc;
  for (int i = from; i < w.argc; i++)
    if (!num(w[i], &v)) __builtin_trap();
}

// ---- the commands, each run through its checks ----

struct wrapped_cmd {
  const char* name;
  quvsh_handler handler;
};
wrapped_cmd g_wrapped[8];
int g_wrapped_count = 0;

// The forms left out: they wait for the operator, or for longer than a line may take here.
bool left_out(const words_t& w) {
  auto digit = [](const char* x, char lo, char hi) { return x[0] >= lo && x[0] <= hi && x[1] == '\0'; };
  if (is(w[0], "adc") && is(w[1], "display")) return true;
  if (is(w[0], "adc") && is(w[1], "acquire")) return !digit(w[4], '0', '1');
  if (is(w[0], "sysmon") && is(w[1], "feed")) return !digit(w[3], '0', '1');
  if (is(w[0], "idc") && is(w[1], "scan")) return !digit(w[3], '0', '5');
  return false;
}

int checked(quvsh_env* env, int argc, char** argv) {
  quvsh_handler h = nullptr;
  for (int i = 0; i < g_wrapped_count; i++)
    if (strcmp(g_wrapped[i].name, argv[0]) == 0) h = g_wrapped[i].handler;
  if (!h) __builtin_trap();
  const words_t w{argc, argv};
  if (left_out(w)) return -1;
  g_key_wanted = is(w[0], "gpio") && (is(w[3], "in-poll") || is(w[3], "in-isr"));
  long pin;
  g_edge_pin = g_key_wanted && is(w[3], "in-isr") && num_in(w[1], 0, GPIO_PINS - 1, &pin) ? int(pin) : -1;
  i2c_model_clear_trace();
  view_t before = view_now();
  int r = h(env, argc, argv);
  view_t after = view_now();
  const char* name = argv[0];
  if (is(name, "gpio"))
    check_gpio(w, r, before, after);
  else if (is(name, "pwm"))
    check_pwm(w, r, before, after);
  else if (is(name, "idc"))
    check_idc(w, r, before, after);
  else if (is(name, "adc"))
    check_adc(w, r, before, after);
  else if (is(name, "stepper_motor"))
    only_changed(before, after, [](char, int) { return false; });
  else if (is(name, "sysmon"))
    check_sysmon(w, r);
  else if (is(name, "hdmi"))
    check_hdmi(w, r);
  return r;
}

void wrap_commands() {
  static const char* const NAMES[] = {"adc", "gpio", "pwm", "stepper_motor", "idc", "sysmon", "hdmi"};
  for (quvsh_t_cmd* c = quvsh_t_cmd_list(); c && c->magic == QUVSH_T_CMD_MAGIC; c = c->next) {
    for (const char* n : NAMES) {
      if (strcmp(c->name, n) != 0 || c->handler == checked) continue;
      if (g_wrapped_count == int(sizeof g_wrapped / sizeof g_wrapped[0])) __builtin_trap();
      g_wrapped[g_wrapped_count++] = wrapped_cmd{n, c->handler};
      c->handler = checked;
    }
  }
  if (g_wrapped_count != int(sizeof NAMES / sizeof NAMES[0])) __builtin_trap();
}

quvsh_env* g_root;

// The drivers stage as the main program runs it, the card, the television and the shell at its prompt.
void setup() {
  fuzz_drv::start_drivers();
  periph_test_cmds_register();
  sysmon_init();
  sysmon_tcmd_init();
  hdmi_tcmd_init();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
  // The television plugged in and examined as the display service does once the report came, so that
  // the camera holds its CEC address.
  hdmi_sink_plug(edid_fixture("tv"));
  dly_tsk(1200);
  hdmi_check(0, 0, 0, 0);
  for (int ms = 0; g_hdmi_cec.own_addr == CEC_UNREGISTERED && ms < 3000; ms += 10) dly_tsk(10);
  wrap_commands();
  static std::string shown;
  g_root = fuzz_shell::start_console_shell("d:\\", BOOT_MS);
  if (!g_root) __builtin_trap();
  if (fuzz_drv::tracing()) g_con.out = &shown;
}

using fuzz_input::input_t;

// Each of the input's lines typed as "t LINE\r" once the prompt is back.
void type_lines(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  for (const std::string& line : fuzz_shell::typed_lines(in->data, in->size, MAX_LINES, MAX_LINE, DROPPED)) {
    uint64_t start = now_ms();
    int next = g_con.prompts + 1;
    g_line = "t " + line + "\r";
    g_con.typed = g_line.c_str();
    g_con.pos = 0;
    bool back = wait_prompts(next, EDGE_MS);
    // What drives the pin an edge hook watches gives it a falling and a rising edge, leaving it at
    // its idle level as before.
    if (!back && g_edge_pin >= 0) {
      gpio_model_set_input(g_edge_pin, false);
      dly_tsk(50);
      gpio_model_set_input(g_edge_pin, true);
    }
    back = back || wait_prompts(next, KEY_MS - EDGE_MS);
    if (!back && g_key_wanted) hostio_push(HOSTIO_CONSOLE, " ", 1);
    g_key_wanted = false;
    g_edge_pin = -1;
    back = back || wait_prompts(next, LINE_MS - KEY_MS);
    g_con.typed = "";
    g_con.pos = 0;
    if (fuzz_drv::tracing()) {
      fprintf(stderr, "%s\n[t %s: %llu ms]\n", g_con.out->c_str(), line.c_str(),
              static_cast<unsigned long long>(now_ms() - start));
      g_con.out->clear();
    }
    if (!back) {
      fprintf(stderr, "no prompt after: t %s\n", line.c_str());
      __builtin_trap();
    }
  }
  // What one input left running would slow the next or fall silent during it: every dog goes, the
  // converter stops and goes back to its interval, the bus to its clock.
  for (int d = 0; d < SYSMON_DOGS; d++) sysmon_dog_remove(d);
  adc_disable();
  adc_set_rate(ADC_DEFAULT_RATE_MS);
  idc_set_speed(0, IDC_SPEED_100K);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_drv::boot_once(setup);
  fuzz_task::run(nullptr, type_lines, &in, int(MAX_LINES * LINE_MS + 1000));
  return 0;
}

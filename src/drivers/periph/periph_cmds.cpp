// The peripheral test commands. They print with the shell's print, so their output is always visible.
#include "periph_cmds.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adc.h"
#include "idc.h"
#include "kernel.h"
#include "periph_start.h"
#include "pwm.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/uart.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/sysutil.h"

namespace {

periph_cmd_vprintf g_printer = nullptr;

int out(quvsh_env* env, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int out(quvsh_env* env, const char* fmt, ...) {
  if (!g_printer) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = g_printer(env, fmt, ap);
  va_end(ap);
  return n;
}

// Numbers in C notation, signed; false when the word is not wholly one, or one too large for a long.
bool number(const char* s, long* v) { return str_to_long_whole(s, v) == 0; }

bool number_in(const char* s, long lo, long hi, long* v) { return number(s, v) && *v >= lo && *v <= hi; }

constexpr double ADC_VOLTS_FULL = 3.3;
constexpr double ADC_STEPS = 1024.0;
constexpr int ADC_DISPLAY_MS = 500;
constexpr int CONSOLE_POLL_MS = 500;
// Bounds of an acquisition typed at the console: a 32 MB buffer is most of the cached heap and a day
// longer than any capture anyone waits for, and within them no size or point count wraps.
constexpr long ACQ_MAX_KB = 16384;
constexpr long ACQ_MAX_SEC = 86400;

// ---- adc ----

// One line per sample: its running number, then channels 0-3.
constexpr int ACQ_LINE_MAX = 32;

// What an acquisition holds lives here, not on the command's stack: Ctrl-C ends the command's task
// where it stands, none of its clean-up runs, and the sampler goes on writing through the record until
// someone removes it. A later acquisition takes down what ended ones left.
enum acq_slot_state : uint8_t { ACQ_FREE, ACQ_BUSY, ACQ_RELEASING };
struct acq_slot {
  acq_slot_state state;
  ID owner;
  adc_acq acq;
  void* raw;
  FF_FILE* file;
};
constexpr int ACQ_SLOTS = 4;
acq_slot g_acq_slots[ACQ_SLOTS];

bool task_alive(ID tid) {
  T_RTSK r;
  return ref_tsk(tid, &r) == E_OK && r.tskstat != TTS_DMT;
}

// The sampler stops writing into the buffer before it goes back; each field is cleared before its
// release, so that a release cut short by Ctrl-C is never repeated.
void acq_release(acq_slot* s) {
  adc_acq_remove(&s->acq);
  void* raw = s->raw;
  s->raw = nullptr;
  if (raw) rel_align_buf(raw, 1);
  FF_FILE* f = s->file;
  s->file = nullptr;
  if (f) ff_fclose(f);
  s->acq = adc_acq{};
  s->state = ACQ_FREE;
}

// Releases the slots of acquisitions whose task has ended (or is this one: a task runs one command
// at a time, so a slot it still owns was left by a command it ran before) and takes a free one.
acq_slot* acq_slot_take() {
  ID self = 0;
  get_tid(&self);
  for (acq_slot& s : g_acq_slots) {
    loc_cpu();
    bool stale = s.state == ACQ_BUSY && (s.owner == self || !task_alive(s.owner));
    if (stale) s.state = ACQ_RELEASING;
    unl_cpu();
    if (stale) acq_release(&s);
  }
  acq_slot* taken = nullptr;
  loc_cpu();
  for (acq_slot& s : g_acq_slots) {
    if (s.state != ACQ_FREE) continue;
    s.state = ACQ_BUSY;
    s.owner = self;
    taken = &s;
    break;
  }
  unl_cpu();
  return taken;
}

int adc_acquire(quvsh_env* env, const char* file, long kb, long sec) {
  out(env, "Acquiring %d sec data to '%s' with %d KB buffer\n", static_cast<int>(sec), file, static_cast<int>(kb));
  out(env, "WARNING: small buffer size affects accuracy!\n");
  // Everything that can refuse the capture comes before the file is opened, since opening it for
  // writing empties a file already there: a buffer out of bounds (checked before it is multiplied,
  // so that no product wraps) or one the pool cannot give, and a converter that takes no samples (off,
  // or without a sampling interval), for which the capture would wait for ever.
  adc_status st;
  adc_get_status(&st);
  if (!st.enabled || !st.rate) {
    out(env, "ADC is not sampling: enable it first!\n");
    return -1;
  }
  acq_slot* slot = acq_slot_take();
  if (!slot) {
    out(env, "unable to open '%s'!\n", file);
    return -1;
  }
  void* aligned = nullptr;
  if (kb <= 0 || sec <= 0 || kb > ACQ_MAX_KB || sec > ACQ_MAX_SEC ||
      get_align_buf(&aligned, &slot->raw, static_cast<uint32_t>(kb * 2048), 8, 1) != 0 || !aligned) {
    out(env, "cannot allocate %d memory!\n", static_cast<int>(static_cast<unsigned long>(kb) * 1024u));
    slot->raw = nullptr;
    acq_release(slot);
    return -1;
  }
  FF_FILE* f = ff_fopen(file, "w");
  if (!f) {
    out(env, "unable to open '%s'!\n", file);
    acq_release(slot);
    return -1;
  }
  slot->file = f;
  uint32_t ring = static_cast<uint32_t>(kb * 256);
  auto* samples = static_cast<uint16_t*>(aligned);
  adc_acq& acq = slot->acq;
  for (int c = 0; c < ADC_CHANNELS; c++) acq.ch[c] = adc_acq_channel{samples + c * ring, ring, 0, 0};
  uint32_t rate = st.rate;
  uint32_t points = static_cast<uint32_t>(sec) * 1000u / rate;
  uint32_t threshold = static_cast<uint32_t>(kb * 128);
  uint32_t iterations = points / threshold + (points % threshold ? 1 : 0);
  uint32_t leftover = points % threshold;
  if (iterations == 1) threshold = points;
  out(env, "In %d sec we need to collect %d data points\n", static_cast<int>(sec), static_cast<int>(points));
  out(env, "Setting threshold to %d points\n", static_cast<int>(threshold));
  out(env, "Acquisition loop to iterate %d times\n", static_cast<int>(iterations));
  if (leftover) out(env, "Last iteration has left-over of %d points\n", static_cast<int>(leftover));
  out(env, "Starting to capture data with threshold %d filled every %d ms...", static_cast<int>(threshold),
      static_cast<int>(threshold * rate));
  adc_acq_add(&acq);
  uint32_t rpos = 0, sample_no = 0;
  int result = 0;
  char line[ACQ_LINE_MAX];
  for (uint32_t it = 0; it < iterations && result == 0; it++) {
    // The last iteration collects only what is left, so the file holds the points asked for.
    uint32_t want = it + 1 == iterations && leftover && iterations > 1 ? leftover : threshold;
    // The sampler registers a client only when it has a node for it; one it could not take is
    // never woken, and a file without the points asked for must not pass for a capture.
    ER waited = adc_acq_wait(&acq, want);
    if (waited != E_OK) {
      if (waited == -1)
        out(env, "\nunable to register the acquisition!\n");
      else
        out(env, "\nacquisition wait failed: %d\n", static_cast<int>(waited));
      result = -1;
      break;
    }
    for (uint32_t i = 0; i < want; i++) {
      int n = snprintf(line, sizeof line, "%8d %4d %4d %4d %4d\n", static_cast<int>(sample_no++),
                       acq.ch[0].buffer[rpos], acq.ch[1].buffer[rpos], acq.ch[2].buffer[rpos], acq.ch[3].buffer[rpos]);
      // A card that fills up or goes away must not pass for a complete capture.
      if (ff_fwrite(line, 1, static_cast<size_t>(n), f) != n) {
        out(env, "\nwrite to '%s' failed!\n", file);
        result = -1;
        break;
      }
      rpos = (rpos + 1) % ring;
    }
    if (result == 0) out(env, "+");
  }
  adc_acq_remove(&acq);
  out(env, "\n");
  void* raw = slot->raw;
  slot->raw = nullptr;
  rel_align_buf(raw, 1);
  slot->file = nullptr;
  if (ff_fclose(f) != 0 && result == 0) {
    out(env, "unable to close '%s'!\n", file);
    result = -1;
  }
  acq_release(slot);
  return result;
}

void adc_display() {
  for (;;) {
    uint32_t v[ADC_CHANNELS];
    adc_read_raw(v);
    char line[64];
    int n = snprintf(line, sizeof line, "%7d %7d %7d %7d                \r", static_cast<int>(v[0]),
                     static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]));
    uart_write(0, static_cast<uint32_t>(n), reinterpret_cast<const uint8_t*>(line));
    dly_tsk(ADC_DISPLAY_MS);
  }
}

// ---- gpio ----

volatile bool g_console_byte;
void console_byte(uint8_t) { g_console_byte = true; }
// Waits, polling every 500 ms, until a console byte arrives; each_poll runs at every poll. The byte
// was for this command: the shell does not take it as the start of its next line.
template <typename F>
void until_console_byte(quvsh_env* env, F each_poll) {
  g_console_byte = false;
  // A command ended by Ctrl-C left its callback behind: never hold two.
  uart_remove_rx_callback(0, console_byte);
  uart_add_rx_callback(0, console_byte);
  while (!g_console_byte) {
    each_poll();
    dly_tsk(CONSOLE_POLL_MS);
  }
  uart_remove_rx_callback(0, console_byte);
  quvsh_console_key_taken(env);
}

// The edge hook of "in-isr" outlives its command when Ctrl-C ends it: it prints only while the
// environment it prints to still exists, and the next in-isr takes it down first.
struct isr_hook {
  bool installed;
  uint32_t line;
  uint32_t pin;
  quvsh_env* env;
};
isr_hook g_isr;

bool env_alive(const quvsh_env* env) {
  for (const quvsh_env* e = quvsh_stats.env_list; e; e = e->next)
    if (e == env) return true;
  return false;
}

void gpio_edge(uintptr_t) {
  if (!env_alive(g_isr.env)) return;
  uint16_t level = 0;
  gpio_get(g_isr.pin, &level);
  out(g_isr.env, "gpio%d: %d\r\n", static_cast<int>(g_isr.pin), level);
}

void isr_hook_remove() {
  if (!g_isr.installed) return;
  irq_disable(g_isr.line, gpio_edge);
  irq_free(g_isr.line, gpio_edge);
  g_isr = isr_hook{};
}

int gpio_usage(quvsh_env* env, const char* name) {
  out(env, "Usage:\n");
  out(env, "\t%s dump - dump the GPIO status\n", name);
  out(env, "\t%s [line] sw out0 - set SW mode and output 0\n", name);
  out(env, "\t%s [line] sw out1 - set SW mode and output 1\n", name);
  out(env, "\t%s [line] sw in-poll - set SW mode input and poll the line\n", name);
  out(env, "\t%s [line] sw in-isr - set SW mode input and install an ISR to handle events\n", name);
  out(env, "\t%s [line] hw - set HW mode\n", name);
  out(env, "\n\t%s Note: set GPIO48 as s/w function\n", name);
  out(env, "\t%s issue \"t gpio 86 sw out 0\" first\n", name);
  return -1;
}

// ---- pwm ----

int pwm_usage(quvsh_env* env, const char* name) {
  out(env,
      "Usage: %s [id]\n\t[id] enable\n\t[id] disable\n\t[id] config [sync_to_vin] [inverted]\n\t[id] config_levels "
      "[on_ticks] [off_ticks] [total_lvls]\n\t[id] pwm_config_clocks [clk_div] [pulse_div] [sync_vin] [inverted]\n\t[id] "
      "set_level [level]\n\t[id] get_level\n",
      name);
  return -1;
}

// ---- idc ----

struct idc_settings {
  uint8_t instance;
  uint16_t slave;
  uint16_t protocol;
};
idc_settings g_idc = {0, 0, 0};
constexpr int IDC_CMD_MAX_WRITE = 32;
constexpr int IDC_CMD_MAX_READ = 64;

const char* const IDC_PROTO_TEXT[IDC_PROTOCOLS] = {
    "( 8-bit addr, no regidx,  8-bit data)\n",     "( 8-bit addr, no regidx, 16-bit data)\n",
    "( 8-bit addr,  8-bit regidx,  8-bit data)\n", "( 8-bit addr,  8-bit regidx, 16-bit data)\n",
    "( 8-bit addr, 16-bit regidx,  8-bit data)\n", "( 8-bit addr, 16-bit regidx, 16-bit data)\n",
    "(16-bit addr, no regidx,  8-bit data)\n",     "(16-bit addr, no regidx, 16-bit data)\n",
    "(16-bit addr,  8-bit regidx,  8-bit data)\n", "(16-bit addr,  8-bit regidx, 16-bit data)\n",
    "(16-bit addr, 16-bit regidx,  8-bit data)\n", "(16-bit addr, 16-bit regidx, 16-bit data)\n",
};

bool data16(int protocol) { return (protocol % 6) & 1; }

void idc_usage(quvsh_env* env, const char* name) {
  out(env,
      "Usage: t %s [option]\nOptions:\n  config <instance> <slave_addr> <protocol>\n\t\t\t\tMake connection and select "
      "protocol\n  speed  [10|100|400]\t\tChange operation mode\n  write  <addr> <data>...\tWrite data to specific "
      "register\n  read   <addr> <size>\t\tRead data from registers\n  check\t\t\t\tCheck the current IDC "
      "configuration\n  scan   <instance> <protocol> <reg_addr>\n\t\t\t\tLook for one or more valid slave addresses.\n",
      name);
  out(env, "\n    PROTOCOL SLV_ADDR REG_ADDR   DATA      PROTOCOL SLV_ADDR REG_ADDR   DATA\n");
  out(env, "    -------- -------- --------  ------     -------- -------- --------  ------\n");
  static const char* const idx[3] = {"------", " 8-bit", "16-bit"};
  for (int p = 0; p < 6; p++) {
    int q = p + 6;
    out(env, "      %d       8-bit    %s    %s      %2d       16-bit   %s    %s \n", p, idx[p / 2],
        data16(p) ? "16-bit" : "8-bit ", q, idx[p / 2], data16(q) ? "16-bit" : "8-bit");
  }
}

// The slave address (8-bit form) and the register index must fit the protocol's widths on the wires:
// a wider one would be cut, and reach another device or register than the one named. A protocol the
// driver does not know it refuses itself.
bool idc_fits(quvsh_env* env, long protocol, long slave, long reg) {
  if (protocol < 0 || protocol >= IDC_PROTOCOLS) return true;
  int index_bytes = static_cast<int>(protocol % 6) / 2;
  if (slave < 0 || slave > (protocol > 5 ? 0x7ff : 0xff)) {
    out(env, "Slave address 0x%lX does not fit protocol %ld.\n", slave, protocol);
    return false;
  }
  if (index_bytes > 0 && (reg < 0 || reg > (index_bytes == 2 ? 0xffff : 0xff))) {
    out(env, "Register address 0x%lX does not fit protocol %ld.\n", reg, protocol);
    return false;
  }
  return true;
}

int idc_config(quvsh_env* env, int argc, char** argv) {
  long inst, slave, proto;
  // Each value must fit its field of the settings whole.
  if (argc != 4 || !number_in(argv[1], 0, UINT8_MAX, &inst) || !number_in(argv[2], 0, UINT16_MAX, &slave) ||
      !number_in(argv[3], 0, UINT16_MAX, &proto)) {
    out(env, "\tt idc %s [idc_inst] [slave_addr] [slave_type]\n", argv[0]);
    return -1;
  }
  g_idc = idc_settings{static_cast<uint8_t>(inst), static_cast<uint16_t>(slave), static_cast<uint16_t>(proto)};
  return 0;
}

int idc_cmd_write(quvsh_env* env, int argc, char** argv) {
  long reg;
  if (argc < 3 || argc - 2 > IDC_CMD_MAX_WRITE || !number(argv[1], &reg)) {
    out(env, "\tt idc %s [reg_addr] [data1] [data2] ... \n", argv[0]);
    return -1;
  }
  uint16_t v[IDC_CMD_MAX_WRITE];
  for (int i = 2; i < argc; i++) {
    long x;
    if (!number(argv[i], &x)) {
      out(env, "\tt idc %s [reg_addr] [data1] [data2] ... \n", argv[0]);
      return -1;
    }
    v[i - 2] = static_cast<uint16_t>(x);   // 8-bit data takes the low byte
  }
  if (!idc_fits(env, g_idc.protocol, g_idc.slave, reg)) return -1;
  return idc_write(g_idc.instance, g_idc.protocol, g_idc.slave & ~1u, static_cast<uint32_t>(reg), v, argc - 2);
}

int idc_cmd_read(quvsh_env* env, int argc, char** argv) {
  long reg, size;
  if (argc != 3 || !number(argv[1], &reg) || !number(argv[2], &size)) {
    out(env, "\tt idc %s [reg_addr] [size]\n", argv[0]);
    return -1;
  }
  if (size > IDC_CMD_MAX_READ) {
    out(env, "Cannot not read more than 64 data at once.\n");
    return -1;
  }
  if (size < 0) size = 0;
  if (!idc_fits(env, g_idc.protocol, g_idc.slave, reg)) return -1;
  uint16_t v[IDC_CMD_MAX_READ] = {};
  int r =
      idc_read(g_idc.instance, g_idc.protocol, g_idc.slave | 1u, static_cast<uint32_t>(reg), v, static_cast<int>(size));
  int step = data16(g_idc.protocol) ? 2 : 1;
  for (long i = 0; i < size; i++) out(env, " %04Xh: 0x%04x\n", static_cast<unsigned>(reg + i * step), v[i]);
  return r;
}

int idc_cmd_speed(quvsh_env* env, int argc, char** argv) {
  long khz;
  if (argc != 2 || !number(argv[1], &khz)) {
    out(env, "\tt idc %s [10|100|400]\n", argv[0]);
    return -1;
  }
  int mode = khz == 10 ? IDC_SPEED_10K : khz == 100 ? IDC_SPEED_100K : khz == 400 ? IDC_SPEED_400K : -1;
  if (mode < 0) {
    out(env, "The valid value is 10/100/400.\n");
    return -1;
  }
  idc_enable(0);
  idc_set_speed(g_idc.instance, mode);
  idc_enable(1);
  return 0;
}

int idc_check(quvsh_env* env, int, char**) {
  out(env, "Current settings for this IDC test command:\n");
  out(env, "  Master Instance:\t");
  if (g_idc.instance <= 1)
    out(env, "%d (IDC_%d)\n", g_idc.instance, g_idc.instance);
  else
    out(env, "Unknown\n");
  out(env, "  Slave Address:\t0x%X (%u)\n", g_idc.slave, g_idc.slave);
  out(env, "  Protocol Type:\t%u ", g_idc.protocol);
  out(env, "%s", g_idc.protocol < IDC_PROTOCOLS ? IDC_PROTO_TEXT[g_idc.protocol] : "\n");
  return 0;
}

int idc_scan(quvsh_env* env, int argc, char** argv) {
  long inst, proto, reg;
  if (argc != 4 || !number(argv[1], &inst) || !number(argv[2], &proto) || !number(argv[3], &reg)) {
    out(env, "\tt idc %s [inst] [protocol] [reg_addr]\n", argv[0]);
    return -1;
  }
  // A scan of an instance or protocol the driver refuses would find nothing and pass for one that
  // looked; the register index must fit the protocol as for a read.
  if (inst < 0 || inst > 1 || proto < 0 || proto >= IDC_PROTOCOLS) {
    out(env, "No such instance or protocol.\n");
    return -1;
  }
  if (!idc_fits(env, proto, 0, reg)) return -1;
  uint32_t last = proto > 5 ? 0xfffe : 0xfe;
  uint16_t none = data16(static_cast<int>(proto)) ? 0xffff : 0xff;
  for (uint32_t a = 0; a <= last; a += 2) {
    uint16_t v = none;
    idc_read(static_cast<int>(inst), static_cast<int>(proto), a | 1u, static_cast<uint32_t>(reg), &v, 1);
    if (v != none) out(env, "Found!! Slave %04Xh: 0x%04x\n", a, v);
  }
  return 0;
}

struct idc_option {
  const char* name;
  int (*fn)(quvsh_env*, int, char**);
};
constexpr idc_option IDC_OPTIONS[] = {{"config", idc_config},   {"write", idc_cmd_write}, {"read", idc_cmd_read},
                                      {"speed", idc_cmd_speed}, {"check", idc_check},     {"scan", idc_scan}};

}   // namespace

const periph_cmd periph_cmds[5] = {
    {"adc", t_adc}, {"gpio", t_gpio}, {"pwm", t_pwm}, {"stepper_motor", t_stepper_motor}, {"idc", t_idc}};

void periph_cmds_set_printer(periph_cmd_vprintf printer) { g_printer = printer; }

int t_adc(quvsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    adc_status s;
    adc_get_status(&s);
    out(env, "enabled: %d\n", s.enabled);
    out(env, "rate: %d\n", s.rate);
    out(env, "sampled: %d\n", s.sampled);
    out(env, "nwatchers: %d\n", s.nwatchers);
    out(env, "triggers: %d\n", s.triggers);
    out(env, "nacqs: %d\n", s.nacqs);
    out(env, "served: %d\n", s.served);
    return 0;
  }
  const char* op = argv[1];
  long a, b;
  if (argc == 2 && !strcmp(op, "enable")) {
    adc_enable();
    return 0;
  }
  if (argc == 2 && !strcmp(op, "disable")) {
    adc_disable();
    return 0;
  }
  if (argc == 2 && !strcmp(op, "display")) {
    out(env, "\n");
    out(env, " chan 0  chan 1  chan 2  chan 3 \n");
    out(env, "================================\n");
    adc_display();
  }
  if (argc == 2 && !strcmp(op, "sense")) {
    uint32_t v[ADC_CHANNELS];
    adc_read_raw(v);
    out(env, "%d (%.2f V) %d (%.2f V) %d (%.2f V) %d (%.2f V) \n", static_cast<int>(v[0]),
        v[0] * ADC_VOLTS_FULL / ADC_STEPS, static_cast<int>(v[1]), v[1] * ADC_VOLTS_FULL / ADC_STEPS,
        static_cast<int>(v[2]), v[2] * ADC_VOLTS_FULL / ADC_STEPS, static_cast<int>(v[3]),
        v[3] * ADC_VOLTS_FULL / ADC_STEPS);
    return 0;
  }
  // The interval is the driver's 32-bit word: a larger one would wrap (to 0, which switches it off).
  if (argc == 3 && !strcmp(op, "set_rate") && number_in(argv[2], 0, UINT32_MAX, &a)) {
    out(env, "setting sampling interval to %d ms\n", static_cast<int>(a));
    adc_set_rate(static_cast<uint32_t>(a));
    return 0;
  }
  if (argc == 5 && !strcmp(op, "acquire") && number(argv[3], &a) && number(argv[4], &b))
    return adc_acquire(env, argv[2], a, b);
  out(env,
      "Usage: %s - Display ADC driver status\n\t\tenable - enable ADC\n\t\tdisable - disable ADC\n\t\tdisplay - display "
      "all ADC channel\n\t\tsense - Sense the current voltages\n\t\tset_rate [interval]\n\t\tacquire [file] [bufsize] "
      "[sec]\n",
      argv[0]);
  return -1;
}

int t_gpio(quvsh_env* env, int argc, char** argv) {
  if (argc == 2 && !strcmp(argv[1], "dump")) {
    for (int pin = 0; pin < gpio_count(); pin++) {
      uint8_t hw = 0, level = 0;
      gpio_get_info(static_cast<uint32_t>(pin), &hw, &level);
      out(env, "gpio%d:\t %s %d\n", pin, hw ? "HW" : "SW", level);
    }
    return 0;
  }
  long pin;
  if (argc < 3 || !number(argv[1], &pin) || pin < 0 || pin >= gpio_count()) return gpio_usage(env, argv[0]);
  uint32_t p = static_cast<uint32_t>(pin);
  if (argc == 3 && !strcmp(argv[2], "hw")) {
    gpio_set_func(p, GPIO_FUNC_HW);
    return 0;
  }
  if (argc != 4 || strcmp(argv[2], "sw") != 0) return gpio_usage(env, argv[0]);
  const char* form = argv[3];
  if (!strcmp(form, "out0") || !strcmp(form, "out1")) {
    gpio_set_func(p, GPIO_FUNC_SW_OUTPUT);
    if (form[3] == '1')
      gpio_set(p);
    else
      gpio_clr(p);
    return 0;
  }
  if (!strcmp(form, "in-poll")) {
    gpio_set_func(p, GPIO_FUNC_SW_INPUT);
    out(env, "press any key to stop ...\n");
    until_console_byte(env, [&] {
      uint16_t level = 0;
      gpio_get(p, &level);
      out(env, "gpio%d: %d\r\n", static_cast<int>(p), level);
    });
    out(env, "\n");
    return 0;
  }
  if (!strcmp(form, "in-isr")) {
    gpio_set_func(p, GPIO_FUNC_SW_INPUT);
    isr_hook_remove();
    uint32_t line = 32 + p;
    vic_set_type(line, VIC_BOTH_EDGES);
    int r = request_irq(line, IRQF_MASK_WHILE_RUNNING, gpio_edge, 0);
    if (r < 0) {
      out(env, "request_irq(%d, ...) error: %d\n", static_cast<int>(line), r);
      return -1;
    }
    g_isr = isr_hook{true, line, p, env};
    irq_enable(line, gpio_edge);
    until_console_byte(env, [] {});
    out(env, "\n");
    if (g_isr.env == env) isr_hook_remove();
    return 0;
  }
  return gpio_usage(env, argv[0]);
}

int t_pwm(quvsh_env* env, int argc, char** argv) {
  long id;
  if (argc < 2 || !number(argv[1], &id)) return pwm_usage(env, argv[0]);
  if (id < 0 || id >= PWM_OUTPUTS) {
    out(env, "Unknow PWM ID");
    return -1;
  }
  int o = static_cast<int>(id);
  if (argc == 2) {
    pwm_cfg c;
    pwm_get_config(o, &c);
    out(env, "on ticks :%d\n", c.on_ticks);
    out(env, "off ticks :%d\n", c.off_ticks);
    out(env, "total levels :%d\n", c.total_levels);
    out(env, "clk div:%d\n", static_cast<int>(c.clk_div));
    out(env, "pluse div :%d\n", static_cast<int>(c.pulse_div));
    out(env, "sync to vin :%d\n", c.sync_to_vin);
    out(env, "inverted :%d\n", c.inverted);
    out(env, "Testing Pluse Width Modulator...\n");
    return 0;
  }
  const char* form = argv[2];
  int values = argc - 3;
  long v[4] = {};
  for (int i = 0; i < values && i < 4; i++)
    if (!number(argv[3 + i], &v[i])) return pwm_usage(env, argv[0]);
  // Each value must fit the field it goes into whole, since a wider one would be cut to another value
  // (each from 0 up to hi). A phase is at least one tick long (the period word holds its ticks less
  // one), and outputs 1-4 hold at most PWM_GEN_OFF_TICKS_MAX off ticks.
  struct form_values {
    const char* name;
    int values;
    long hi[4];
  };
  static const form_values FORMS[] = {{"enable", 0, {}},
                                      {"disable", 0, {}},
                                      {"config", 2, {0xff, 0xffff}},
                                      {"config_levels", 3, {0xffff, 0xffff, 0xffff}},
                                      {"pwm_config_clocks", 4, {UINT32_MAX, UINT32_MAX, 0xff, 0xffff}},
                                      {"set_level", 1, {UINT32_MAX}},
                                      {"get_level", 0, {}}};
  const form_values* f = nullptr;
  for (const form_values& x : FORMS)
    if (!strcmp(form, x.name)) f = &x;
  if (!f) return pwm_usage(env, argv[0]);
  if (values != f->values) {
    out(env, "parameter error");
    return -1;
  }
  bool fits = true;
  for (int i = 0; i < values; i++) fits = fits && v[i] >= 0 && v[i] <= f->hi[i];
  if (!strcmp(form, "config_levels"))
    fits = fits && v[0] >= 1 && v[1] >= 1 && (o == 0 || v[1] <= PWM_GEN_OFF_TICKS_MAX);
  // Output 0's control register holds the pulse divider less one in 31 bits; the others take none.
  if (!strcmp(form, "pwm_config_clocks")) fits = fits && (o != 0 || v[1] <= static_cast<long>(PWM0_PULSE_DIV_MAX));
  if (!strcmp(form, "set_level")) {
    // A level lies within the output's levels (the driver keeps it off both ends), and the off time
    // it leaves must fit the output's period word.
    pwm_cfg c;
    pwm_get_config(o, &c);
    long total = c.total_levels;
    long on = v[0] < 1 ? 1 : v[0] > total - 1 ? total - 1 : v[0];
    fits = fits && total >= 2 && v[0] <= total && (o == 0 || total - on <= PWM_GEN_OFF_TICKS_MAX);
  }
  if (!fits) {
    out(env, "parameter out of range\n");
    return -1;
  }
  if (!strcmp(form, "enable"))
    pwm_enable(o);
  else if (!strcmp(form, "disable"))
    pwm_disable(o);
  else if (!strcmp(form, "config")) {
    pwm_cfg c{0, 128, 128, 256, 2, 2, static_cast<uint8_t>(v[0]), static_cast<uint16_t>(v[1])};
    pwm_config(o, &c);
  } else if (!strcmp(form, "config_levels")) {
    pwm_config_levels(o, static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]));
  } else if (!strcmp(form, "pwm_config_clocks")) {
    pwm_config_clocks(o, static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint8_t>(v[2]));
    pwm_cfg c;
    pwm_get_config(o, &c);
    c.inverted = static_cast<uint16_t>(v[3]);
    pwm_config(o, &c);
  } else if (!strcmp(form, "set_level")) {
    pwm_set_lvl(o, static_cast<uint32_t>(v[0]));
  } else {
    out(env, "level :%d\n", static_cast<int>(pwm_get_lvl(o)));
  }
  return 0;
}

int t_stepper_motor(quvsh_env*, int, char**) { return 0; }

int t_idc(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    idc_usage(env, argv[0]);
    return -1;
  }
  for (const idc_option& o : IDC_OPTIONS)
    if (!strcmp(argv[1], o.name)) return o.fn(env, argc - 1, argv + 1);
  idc_usage(env, argv[0]);
  return -2;
}

namespace {

// The shell's print for the commands' output (quvsh_printf takes no va_list: format here first).
int shell_print(quvsh_env* env, const char* fmt, va_list ap) {
  char line[512];
  int n = vsnprintf(line, sizeof line, fmt, ap);
  if (n < 0) return n;
  return quvsh_printf(env, "%s", line);
}

}   // namespace

void periph_test_cmds_register() {
  if (!g_printer) g_printer = shell_print;
  for (const periph_cmd& c : periph_cmds) quvsh_t_cmd_add(c.name, c.handler);
}

// The print layer. printk is the disabled debug print: its text reaches only the board's capture.
// The ring layer below is complete but starts only with the first ring print, which nothing in this
// system makes.
#include "printk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "io.h"
#include "memmap.h"
#include "tskstat.h"

namespace {

// Text takes two separate paths here. The debug prints format into a local buffer and hand it to
// the board's capture, while ring prints format under the CPU lock, append to a byte ring in DRAM
// and wake a daemon that drains it to the console writer. The first ring print builds the ring,
// the event flag and the daemon. The daemon also polls the DSP's record window, turning records
// into ring text and passing them to one installed hook. The state sits in one static record, and
// the dmesg readers hand out pointers into it.
constexpr size_t LINE_BUF = 1024;
constexpr int LINE_SLOTS = 1024;
constexpr uint32_t DSP_WINDOW = 4096;
constexpr uint32_t DSP_RECORD_SIZE = 32;
constexpr FLGPTN DAEMON_WAKE = 0x1;
constexpr TMO DAEMON_POLL_MS = 500;
constexpr PRI DAEMON_PRI = 96;
constexpr SIZE DAEMON_STACK = 512;
constexpr int UART_CONSOLE = 0;
constexpr int DSP_ARGS = 5;

// Static, so it starts zeroed. ring_init sets fields one by one instead of clearing the whole
// record, which is what lets a hook installed earlier survive.
struct printk_ring_t {
  uint8_t daemon_stack[DAEMON_STACK];
  char* ring_base;
  uint32_t ring_size;
  uint32_t read;
  uint32_t write;
  // Ring offsets where the latest 1024 writes began; -1 marks a slot not used yet.
  int32_t line_start[LINE_SLOTS];
  uint32_t line_slot;
  dsp_log_record* dsp_base;
  uint32_t dsp_window;
  uint32_t dsp_index;
  // The lowest sequence number still to be taken. It starts at 1, so a zeroed record never counts
  // as new.
  uint32_t dsp_seq;
  printk_dsp_hook dsp_hook;
  uintptr_t dsp_hook_arg;
  uint32_t running;
  ID daemon_tid;
  ID flag;
  uint32_t rtos_mesg;
  uint32_t dsp_mesg;
  uint32_t dsp_code, dsp_memd, dsp_mdxf;
};

printk_ring_t pr;
// The console UART's writer, registered by the start-up: the print layer sits below the drivers.
printk_console_writer console_writer;
uint32_t initialised;
int level;
// Static and shared by callers in any context, so ring_write formats into it with the CPU lock
// held.
char line_buf[LINE_BUF];
char raw_buf[LINE_BUF];

// The CPU lock in the form the context needs; a section already locked is not locked again.
struct cpu_lock {
  bool taken = false;
  bool irq = false;
  cpu_lock() {
    if (sns_loc()) return;
    irq = sns_ctx();
    taken = (irq ? iloc_cpu() : loc_cpu()) == E_OK;
  }
  ~cpu_lock() {
    if (taken) irq ? iunl_cpu() : unl_cpu();
  }
};

void debug_capture(const char* fmt, va_list ap) {
  if (!fmt) return;
  char buf[LINE_BUF];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have had, so a longer text counts as the
  // 1023 characters that fitted.
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  board_debug_print(buf, len);
}

// Both callers hold the CPU lock, which keeps one text's bytes together and the write offset
// consistent.
void ring_put(const char* text, size_t len) {
  for (size_t i = 0; i < len; i++) {
    pr.ring_base[pr.write] = text[i];
    pr.write = (pr.write + 1) % pr.ring_size;
  }
}

void drain_to_uart() {
  // With no console to write to, the text stays in the ring (the oldest is overwritten as it fills).
  if (!console_writer) return;
  while (pr.read != pr.write) {
    // Writes one contiguous run at a time. With a size of 100, read at 90 and write at 10, the
    // first pass sends bytes 90 to 99 and sets read to 0, and the second sends 0 to 9.
    uint32_t end = pr.write > pr.read ? pr.write : pr.ring_size;
    uint32_t n = end - pr.read;
    console_writer(UART_CONSOLE, n, reinterpret_cast<const uint8_t*>(pr.ring_base + pr.read));
    pr.read = (pr.read + n) % pr.ring_size;
  }
}

const dsp_log_record* dsp_record(uint32_t index) { return &pr.dsp_base[index % pr.dsp_window]; }

void dsp_feed(printk_dsp_hook fn, uintptr_t arg, bool to_ring);

void daemon_task(VP_INT exinf) {
  // exinf carries the id of the task that ran ring_init and may be asleep there until the daemon
  // is up.
  wup_tsk(static_cast<ID>(exinf));
  pr.running = 1;
  for (;;) {
    FLGPTN got = 0;
    // New DSP records set no flag, so the 500 ms timeout is what gets them noticed.
    twai_flg(pr.flag, DAEMON_WAKE, TWF_ORW, &got, DAEMON_POLL_MS);
    while (pr.read != pr.write) {
      // With the switch off, pending text is discarded by moving read up to write.
      if (!pr.rtos_mesg) {
        pr.read = pr.write;
        break;
      }
      // drain_to_uart would return without moving read, and this loop would then spin forever.
      if (!console_writer) break;
      drain_to_uart();
    }
    dsp_feed(pr.dsp_hook, pr.dsp_hook_arg, true);
    if (!pr.running) ext_tsk();
  }
}

// Runs once, from the first ring_write. The flag and the ring fields must be set before acre_tsk,
// because TA_ACT makes the daemon ready to run at once and it uses them.
void ring_init() {
  memset(dram_ptr(MEM_DSP_LOG), 0, MEM_PRINT_AREA_SIZE);
  memset(dram_ptr(MEM_PRINT_RING), 0, MEM_PRINT_AREA_SIZE);
  pr.ring_base = static_cast<char*>(dram_ptr(MEM_PRINT_RING));
  pr.ring_size = MEM_PRINT_AREA_SIZE;
  pr.read = pr.write = 0;
  for (int32_t& s : pr.line_start) s = -1;
  pr.line_slot = 0;
  pr.dsp_base = static_cast<dsp_log_record*>(dram_ptr(MEM_DSP_LOG));
  pr.dsp_window = DSP_WINDOW;
  pr.dsp_index = 0;
  pr.dsp_seq = 1;
  // A DSP-record consumer installed before the first ring print (a log capture) stays installed.
  pr.rtos_mesg = pr.dsp_mesg = 0;
  T_CFLG cflg = {TA_CLR, 0};
  pr.flag = acre_flg(&cflg);
  ID self = 0;
  get_tid(&self);
  T_CTSK ctsk = {TA_HLNG | TA_ACT, self, reinterpret_cast<FP>(daemon_task), DAEMON_PRI, DAEMON_STACK, pr.daemon_stack};
  pr.daemon_tid = static_cast<ID>(acre_tsk(&ctsk));
  if (pr.daemon_tid > 0) task_set_name(pr.daemon_tid, "print_daemon_task");
  // Set before the sleep, so that another task printing meanwhile does not initialise the ring a
  // second time.
  initialised = 1;
  // Sleeps only if a daemon exists to do the waking and the context may block. A wake-up that
  // comes before the sleep is queued by the kernel and ends it immediately.
  if (pr.daemon_tid > 0 && !sns_ctx()) slp_tsk();
}

int ring_write(char* buf, const char* fmt, va_list ap, bool line) {
  if (!initialised) ring_init();
  if (!fmt) return 0;
  size_t len;
  {
    cpu_lock lock;
    int n = vsnprintf(buf, LINE_BUF - 2, fmt, ap);
    // Leaves room for the line end: a 5000-character text is cut to 1021, and CR LF makes 1023 of
    // the 1024 bytes.
    len = n < 0 ? 0 : (static_cast<size_t>(n) < LINE_BUF - 2 ? static_cast<size_t>(n) : LINE_BUF - 3);
    if (line) {
      buf[len++] = '\r';
      buf[len++] = '\n';
    }
    uint32_t start = pr.write;
    ring_put(buf, len);
    pr.line_start[pr.line_slot] = static_cast<int32_t>(start);
    pr.line_slot = (pr.line_slot + 1) % LINE_SLOTS;
  }
  // From an interrupt the flag is not set; the text waits for the daemon's next timeout.
  if (!sns_ctx()) set_flg(pr.flag, DAEMON_WAKE);
  return static_cast<int>(len);
}

int ring_write_fmt(char* buf, bool line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ring_write(buf, fmt, ap, line);
  va_end(ap);
  return n;
}

// The ARM address of DSP address 'a' in a segment loaded at 'load'.
uint32_t dsp_to_arm(uint32_t load, uint32_t a) { return load + a + 0x10000000u; }

// A text the DSP points at: bounded by DRAM and by the buffer; never read outside DRAM.
std::string dsp_text(uint32_t addr, size_t max) {
  std::string s;
  // Checked again for each byte, so a text running off the end of DRAM just stops. Subtracting the
  // base avoids overflow in an end address.
  while (s.size() < max && addr >= DRAM_BASE && addr - DRAM_BASE < DRAM_SIZE) {
    char c = *static_cast<const char*>(dram_ptr(addr++));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// Formats a DSP format text with its arguments. The text comes from the DSP, so only plain integer,
// character and string conversions are honoured, one argument each; anything else is copied as text.
// A string argument is a DSP address in the text's own image, which 'xlate' turns into an ARM one.
std::string dsp_format(const std::string& fmt, const uint32_t* args, uint32_t load, printk_dsp_xlate xlate) {
  std::string out;
  int argn = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    size_t j = i + 1;
    while (j < fmt.size() && strchr("-+ #0", fmt[j])) j++;
    while (j < fmt.size() && ((fmt[j] >= '0' && fmt[j] <= '9') || fmt[j] == '.')) j++;
    // Taken before the length letters are skipped, so they are dropped and the conversion matches
    // the 32-bit argument: "%08lx" is formatted as "%08x".
    std::string spec = fmt.substr(i, j - i);
    while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h')) j++;
    // A conversion cut off by the end of the text, or with more than 16 characters of flags and
    // width, ends the parsing; the rest is copied unformatted.
    if (j >= fmt.size() || spec.size() > 16) {
      out += fmt.substr(i);
      break;
    }
    char conv = fmt[j];
    char piece[LINE_BUF];
    if (conv == '%') {
      out.push_back('%');
    } else if (strchr("diouxXc", conv)) {
      // A format asking for more than the record's five arguments gets zeros instead of reading
      // past the array.
      uint32_t v = argn < DSP_ARGS ? args[argn] : 0;
      argn++;
      spec.push_back(conv);
      snprintf(piece, sizeof piece, spec.c_str(), v);
      out += piece;
    } else if (conv == 's') {
      uint32_t v = argn < DSP_ARGS ? args[argn] : 0;
      argn++;
      std::string text = v ? dsp_text(xlate(load, v), LINE_BUF) : "(null)";
      spec.push_back('s');
      snprintf(piece, sizeof piece, spec.c_str(), text.c_str());
      out += piece;
    } else {
      // Takes no argument: "%f" comes out as "%f", and the next conversion still gets the next
      // argument.
      out += fmt.substr(i, j - i + 1);
    }
    i = j;
  }
  return out;
}

void dsp_feed(printk_dsp_hook fn, uintptr_t arg, bool to_ring) {
  // The DSP writes these records itself, so each one is flushed from the cache before the CPU
  // looks at it.
  cache_flush_range(dsp_record(pr.dsp_index), DSP_RECORD_SIZE);
  for (;;) {
    const dsp_log_record* rec = dsp_record(pr.dsp_index);
    // An older number means the DSP has not refilled this slot. A higher one is accepted: if 5 is
    // expected and 4101 is found after a full lap, reading goes on from 4102.
    if (rec->seq < pr.dsp_seq) break;
    if (to_ring && pr.dsp_mesg) {
      VP buf = nullptr;
      // Without a buffer the record's text is left out of the ring, but the hook still gets the
      // record and the position still advances.
      if (get_mpl(MEM_POOL_CACHED, LINE_BUF, &buf) == E_OK) {
        char* text = static_cast<char*>(buf);
        int n = printk_format_dsp_lmsg(text, rec, pr.dsp_code, pr.dsp_memd, pr.dsp_mdxf);
        size_t len = static_cast<size_t>(n);
        // A newline of the DSP's own is dropped so that the CR LF below does not leave an empty
        // line.
        if (len && text[len - 1] == '\n') len--;
        if (len > LINE_BUF - 3) len = LINE_BUF - 3;
        text[len++] = '\r';
        text[len++] = '\n';
        {
          cpu_lock lock;
          ring_put(text, len);
        }
        rel_mpl(MEM_POOL_CACHED, buf);
      }
    }
    if (fn) fn(arg, rec, DSP_RECORD_SIZE);
    pr.dsp_seq = rec->seq + 1;
    pr.dsp_index = (pr.dsp_index + 1) % pr.dsp_window;
    cache_flush_range(dsp_record(pr.dsp_index), DSP_RECORD_SIZE);
  }
}

}   // namespace

// The raw form differs from printk only in the line end a ring print would add: the capture takes
// each call as one line either way.
int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  debug_capture(fmt, ap);
  va_end(ap);
  return 0;
}
int printk_raw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  debug_capture(fmt, ap);
  va_end(ap);
  return 0;
}

int ring_vprintf(const char* fmt, va_list ap) { return ring_write(line_buf, fmt, ap, true); }

int ring_vprintf_raw(const char* fmt, va_list ap) { return ring_write(raw_buf, fmt, ap, false); }

// Makes three ring writes (colour, text, reset with line end), so one call takes three line_start
// slots. The level starts at 0, which lets through only levels 0 and below until it is raised.
// Returns the length of the middle text alone.
int ring_printf_level(int lvl, const char* fmt, ...) {
  static const char* const colours[] = {"\x1b[0;31m", "\x1b[0;32m", "\x1b[0;33m", "\x1b[0;34m", "\x1b[0;35m"};
  if (lvl > level) return 0;
  const char* prefix = (lvl >= 0 && lvl < 5) ? colours[lvl] : "\x1b[0m";
  ring_write_fmt(raw_buf, false, "%s", prefix);
  va_list ap;
  va_start(ap, fmt);
  int n = ring_write(raw_buf, fmt, ap, false);
  va_end(ap);
  ring_write_fmt(line_buf, true, "%s", "\x1b[0m");
  return n;
}

void printk_set_console(printk_console_writer writer) { console_writer = writer; }

// Drains in the caller's context and does not look at the rtos_mesg switch, so text the daemon
// would discard is written out.
void printk_flush() {
  if (initialised) drain_to_uart();
}

namespace {
void set_switch(uint32_t* sw, uint32_t on) {
  cpu_lock lock;
  *sw = on;
}
}   // namespace

// ring_init clears both message switches, so they take effect only when turned on after the first
// ring print.
void printk_rtos_mesg_on() { set_switch(&pr.rtos_mesg, 1); }
void printk_rtos_mesg_off() { set_switch(&pr.rtos_mesg, 0); }
void printk_dsp_mesg_on() { set_switch(&pr.dsp_mesg, 1); }
void printk_dsp_mesg_off() { set_switch(&pr.dsp_mesg, 0); }
void printk_get_mesg_state(int* rtos, int* dsp) {
  cpu_lock lock;
  *rtos = static_cast<int>(pr.rtos_mesg);
  *dsp = static_cast<int>(pr.dsp_mesg);
}

void printk_set_dsp_ucode_addr(uint32_t code, uint32_t memd, uint32_t mdxf) {
  pr.dsp_code = code;
  pr.dsp_memd = memd;
  pr.dsp_mdxf = mdxf;
}

void printk_get_dsp_ucode_addr(uint32_t* code, uint32_t* memd, uint32_t* mdxf) {
  *code = pr.dsp_code;
  *memd = pr.dsp_memd;
  *mdxf = pr.dsp_mdxf;
}

int printk_set_level(int lvl) {
  level = lvl;
  return 0;
}

// out[0] is where the requested lines begin, out[1] the write position, out[2] and out[3] the
// ring's bounds for wrapping. With lines starting at 0, 20 and 45 and n = 2, the walk back visits
// 45, then 20, and returns 2 with out[0] at offset 20.
int printk_get_rtos_lmsg(int n, const char* out[4]) {
  if (!initialised) return -1;
  out[0] = pr.ring_base + pr.write;
  out[1] = pr.ring_base + pr.write;
  out[2] = pr.ring_base;
  out[3] = pr.ring_base + pr.ring_size;
  if (n <= 0) return 0;
  int found = 0;
  int slot = static_cast<int>(pr.line_slot);
  while (found < n && found < LINE_SLOTS) {
    slot = slot == 0 ? LINE_SLOTS - 1 : slot - 1;
    if (pr.line_start[slot] < 0) break;
    out[0] = pr.ring_base + pr.line_start[slot];
    found++;
  }
  return found;
}

int printk_get_dsp_lmsg(int n, uintptr_t out[7]) {
  if (!initialised) return -1;
  out[1] = reinterpret_cast<uintptr_t>(dsp_record(pr.dsp_index));
  out[2] = reinterpret_cast<uintptr_t>(pr.dsp_base);
  out[3] = reinterpret_cast<uintptr_t>(&pr.dsp_base[pr.dsp_window - 1]);
  // Points at the last record itself, unlike the ring reader's out[3], which is one past the end.
  out[4] = pr.dsp_code;
  out[5] = pr.dsp_memd;
  out[6] = pr.dsp_mdxf;
  out[0] = out[1];
  if (n <= 0) return 0;
  int found = 0;
  uint32_t index = pr.dsp_index;
  // The walk back starts with the record at dsp_index itself: index 10 and n = 3 leave out[0] at
  // record 8. Below 0 it wraps to 4095.
  while (found < n && found < static_cast<int>(pr.dsp_window)) {
    out[0] = reinterpret_cast<uintptr_t>(dsp_record(index));
    found++;
    index = index == 0 ? pr.dsp_window - 1 : index - 1;
  }
  return found;
}

// There is room for one hook; a second gets -1 until the first is removed.
int printk_dsp_hook_set(printk_dsp_hook fn, uintptr_t arg) {
  cpu_lock lock;
  if (pr.dsp_hook) return -1;
  pr.dsp_hook = fn;
  pr.dsp_hook_arg = arg;
  return 0;
}

int printk_dsp_hook_remove(printk_dsp_hook fn, uintptr_t* arg) {
  // dsp_window is still 0 at this stage, so dsp_record, which divides by it, must not be reached.
  if (!initialised) {
    // A hook installed before the first ring print has had nothing to take: it simply goes.
    cpu_lock lock;
    if (!pr.dsp_hook) return -1;
    if (arg) *arg = pr.dsp_hook_arg;
    pr.dsp_hook = nullptr;
    return 0;
  }
  cache_flush_range(dsp_record(pr.dsp_index), DSP_RECORD_SIZE);
  if (!pr.dsp_hook) return -1;
  if (arg) *arg = pr.dsp_hook_arg;
  uintptr_t hook_arg = pr.dsp_hook_arg;
  {
    cpu_lock lock;
    // Cleared before the final feed so that the daemon stops passing records to the hook. The feed
    // then gives the remaining ones to fn with the stored argument and keeps them out of the ring.
    pr.dsp_hook = nullptr;
  }
  dsp_feed(fn, hook_arg, false);
  return 0;
}

// buf must hold LINE_BUF bytes. Thread byte 3 and sequence 17 in segment 0 give "[code:th2:17] "
// before the text.
int printk_format_dsp_lmsg(char* buf, const dsp_log_record* rec, uint32_t code, uint32_t memd, uint32_t mdxf) {
  if (!rec->format) {
    buf[0] = 0;
    return 0;
  }
  const char* seg = rec->segment == 0 ? "code" : rec->segment == 2 ? "mdxf" : "memd";
  uint32_t load = rec->segment == 0 ? code : rec->segment == 2 ? mdxf : memd;
  std::string text =
      load ? dsp_format(dsp_text(dsp_to_arm(load, rec->format), LINE_BUF), rec->args, load, dsp_to_arm) : "???";
  int n = rec->thread ? snprintf(buf, LINE_BUF, "[%s:th%d:%u] %s", seg, rec->thread - 1, rec->seq, text.c_str())
                      : snprintf(buf, LINE_BUF, "[%s::%u] %s", seg, rec->seq, text.c_str());
  if (n < 0) n = 0;
  return n < static_cast<int>(LINE_BUF) ? n : static_cast<int>(LINE_BUF) - 1;
}

int printk_format_dsp_text(char* buf, size_t size, uint32_t text_addr, const uint32_t args[5], uint32_t base,
                           printk_dsp_xlate xlate) {
  if (!buf || size == 0) return 0;
  std::string text = dsp_format(dsp_text(text_addr, LINE_BUF), args, base, xlate);
  int n = snprintf(buf, size, "%s", text.c_str());
  if (n < 0) n = 0;
  // Reports what was stored, not what was wanted: 20 characters into a buffer of 8 return 7.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

// The board's lifecycle, the trace digest, the program registry and the captured debug prints.
#include "board_prints.h"
#include "board_program.h"
#include "board_run.h"
#include "board_trace.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "board_internal.h"
#include "cpu.h"
#include "events.h"
#include "io.h"
#include "sim_internal.h"
#include "soc/bootrom.h"
#include "soc/soc.h"

namespace {

struct stop_hook {
  board_hook_fn fn;
  void* ctx;
};

struct board_state {
  board_config cfg;
  bool created = false;
  uint64_t digest = 0xcbf29ce484222325ull;   // FNV-1a offset basis
  std::map<std::string, board_program_entry> programs;
  std::vector<board_print_line> prints;
  std::vector<stop_hook> stop_hooks;
  bool finished = false;
};

board_lasting<board_state> g_board_state;
board_state& BS() { return *g_board_state; }

// Programs register themselves during static initialisation, possibly before BS() is first used by
// anything else; a function-local map keeps that order safe.
std::map<std::string, board_program_entry>& programs() {
  static auto* m = new std::map<std::string, board_program_entry>;
  return *m;
}

// FNV-1a over the value's eight bytes, low byte first. The high bytes are mostly zero, and a zero
// byte only multiplies by the prime: those that remain are folded in one multiplication by its power.
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr uint64_t prime_power(int n) { return n == 0 ? 1 : FNV_PRIME * prime_power(n - 1); }
constexpr uint64_t PRIME_POWERS[9] = {prime_power(0), prime_power(1), prime_power(2), prime_power(3), prime_power(4),
                                      prime_power(5), prime_power(6), prime_power(7), prime_power(8)};

void fold(uint64_t& h, uint64_t v) {
  int i = 0;
  for (; v; i++, v >>= 8) {
    h ^= v & 0xff;
    h *= FNV_PRIME;
  }
  h *= PRIME_POWERS[8 - i];
}

// The oscillator and the reset circuit take a little while after power is applied; how long differs
// from one power-on to the next. The seed stands for that.
constexpr sim_time_t POWER_ON_DELAY_MAX = 100 * SIM_US;

struct boot_args {
  board_program_entry entry;
  uint32_t addr;
  bool by_address;
  uint32_t r0, r1, r2;
};

void boot_main(void* p) {
  auto* a = static_cast<boot_args*>(p);
  if (a->by_address) cpu_jump(a->addr, a->r0, a->r1, a->r2);
  a->entry(a->r0, a->r1, a->r2);
  cpu_halt("the program returned to its caller");
}

}   // namespace

const char* board_stop_cause_name(board_stop_cause cause) {
  switch (cause) {
    case BOARD_RUNNING: return "running";
    case BOARD_STOP_TIME_LIMIT: return "time limit";
    case BOARD_STOP_POWER_OFF: return "power-off";
    case BOARD_STOP_RESET: return "reset";
    case BOARD_STOP_WATCHDOG: return "watchdog";
    case BOARD_STOP_HALTED: return "halted";
    case BOARD_STOP_IDLE: return "idle";
    case BOARD_STOP_HOST: return "stopped by the runner";
  }
  return "?";
}

void board_create(const board_config& cfg) {
  board_state& b = BS();
  if (b.created) {
    fprintf(stderr, "camsim: one board per process\n");
    abort();
  }
  b.created = true;
  b.cfg = cfg;
  sim_seed(cfg.seed);
  dram_create();
  cpu_core_create();
  if (!cfg.bare) soc_attach_all();
}

const board_config& board_cfg() {
  static const board_config none;
  return BS().created ? BS().cfg : none;
}

static void power_on(boot_args* args) {
  sim_set_now(sim_now() + sim_random() % POWER_ON_DELAY_MAX);
  cpu_core_power_on(boot_main, args);
}

void board_power_on(const char* program, uint32_t r0, uint32_t r1, uint32_t r2) {
  board_program_entry entry = board_find_program(program);
  if (!entry) {
    fprintf(stderr, "camsim: no program \"%s\" is linked into this runner\n", program);
    abort();
  }
  power_on(new boot_args{entry, 0, false, r0, r1, r2});
}

void board_power_on_at(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  power_on(new boot_args{nullptr, addr, true, r0, r1, r2});
}

board_stop_cause board_run_until(sim_time_t until) { return cpu_core_run_until(until); }
board_stop_cause board_run_for(sim_time_t duration) { return cpu_core_run_until(sim_now() + duration); }
void board_request_stop(board_stop_cause cause) { cpu_core_request_stop(cause); }
board_stop_cause board_stop_cause_now() { return cpu_core_stop_cause(); }

void board_set_reset_armed(board_armed_fn fn) { cpu_core_set_reset_armed(fn); }

void board_on_stop(board_hook_fn fn, void* ctx) { BS().stop_hooks.push_back(stop_hook{fn, ctx}); }

void board_finish() {
  board_state& b = BS();
  if (b.finished) return;
  b.finished = true;
  for (const stop_hook& h : b.stop_hooks) h.fn(h.ctx);
}

void board_trace(uint32_t kind, uint64_t a, uint64_t b) {
  uint64_t& h = BS().digest;
  fold(h, sim_now());
  fold(h, kind);
  fold(h, a);
  fold(h, b);
}

uint64_t board_trace_digest() { return BS().digest; }

void board_register_program(const char* name, board_program_entry entry) { programs()[name] = entry; }

board_program_entry board_find_program(const char* name) {
  auto it = programs().find(name);
  return it == programs().end() ? nullptr : it->second;
}

// ARM software-interrupt instruction: bits 24-27 all set, below the unconditional condition code.
constexpr uint32_t ARM_SWI_MASK = 0x0f000000u;
constexpr uint32_t ARM_SWI_BITS = 0x0f000000u;
constexpr uint32_t ARM_COND_UNCONDITIONAL = 0xfu;

static uint32_t stub_check(const program_stub* s) {
  uint32_t words[sizeof(program_stub) / 4 - 1];
  memcpy(words, s, sizeof words);
  uint32_t sum = 0;
  for (uint32_t w : words) sum += w;
  return ~sum;
}

void program_stub_make(program_stub* stub, const char* name, uint32_t build_id) {
  memset(stub, 0, sizeof *stub);
  stub->magic = PROGRAM_STUB_MAGIC;
  snprintf(stub->name, sizeof stub->name, "%s", name);
  stub->build_id = build_id;
  stub->check = stub_check(stub);
}

bool program_stub_valid(const program_stub* stub) {
  return stub->magic == PROGRAM_STUB_MAGIC && memchr(stub->name, 0, sizeof stub->name) &&
         stub->check == stub_check(stub);
}

// The board decodes only what can stand at a jump target: with no memory there the fetch aborts; a
// software-interrupt instruction (any condition but the unconditional space) takes its exception; a
// program stub enters its program; anything else is an undefined instruction.
// Host bytes of len bytes of memory at addr that code can be fetched from (DRAM or the on-chip RAM).
static const uint8_t* fetch_ptr(uint32_t addr, uint32_t len) {
  if (addr >= DRAM_BASE && addr - DRAM_BASE <= DRAM_SIZE - len) return static_cast<const uint8_t*>(dram_ptr(addr));
  return sram_ptr(addr, len);
}

void cpu_jump(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  if (cpu_jump_catch_fn catcher = cpu_jump_catch()) catcher(addr, r0, r1, r2);
  const uint8_t* at = fetch_ptr(addr, sizeof(uint32_t));
  if (!at) {
    cpu_exception(CPU_VEC_PABT, addr);
    cpu_halt("prefetch abort: no memory at the jump address");
  }
  uint32_t word;
  memcpy(&word, at, sizeof word);
  if ((word & ARM_SWI_MASK) == ARM_SWI_BITS && (word >> 28) != ARM_COND_UNCONDITIONAL) {
    cpu_exception(CPU_VEC_SWI, addr);
    cpu_halt("software interrupt with no handler that stops");
  }
  board_program_entry entry = nullptr;
  if (const uint8_t* s = fetch_ptr(addr, sizeof(program_stub))) {
    program_stub stub;
    memcpy(&stub, s, sizeof stub);
    if (program_stub_valid(&stub)) entry = board_find_program(stub.name);
  }
  if (!entry) {
    cpu_exception(CPU_VEC_UNDEF, addr);
    cpu_halt("undefined instruction: no valid program at the jump address");
  }
  entry(r0, r1, r2);
  cpu_halt("the program returned to its caller");
}

void board_debug_print(const char* text, size_t len) {
  board_state& b = BS();
  std::string line(text, len);
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : line) h = (h ^ ch) * 0x100000001b3ull;
  board_trace(TRACE_PRINT, h, len);
  if (b.cfg.debug_print) {
    // Every line of a print gets the stamp, also those after a newline inside it: a reader that takes
    // the stamped lines out of the console's text must find none of a print left behind.
    unsigned long long s = sim_now() / SIM_S, us = sim_now() % SIM_S / 1000;
    size_t at = 0;
    do {
      size_t nl = line.find('\n', at);
      size_t end = nl == std::string::npos ? line.size() : nl;
      fprintf(stderr, "[%6llu.%06llu] %.*s\n", s, us, (int)(end - at), line.c_str() + at);
      at = nl == std::string::npos ? line.size() : nl + 1;
    } while (at < line.size());
  }
  board_events_heard_print(line);
  b.prints.push_back(board_print_line{sim_now(), std::move(line)});
}

const std::vector<board_print_line>& board_debug_lines() { return BS().prints; }
void board_debug_clear_lines() { BS().prints.clear(); }

// Exception and trap handlers. A handler runs in the context of the faulting task or handler and takes
// no locks, so that a fault inside a locked section still reaches the halt.
#include "exceptions.h"

#include <cfenv>
#include <csignal>
#include <cstdio>

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/drv_print.h"

namespace {

cpu_regs g_snapshots[EXC_CAUSES];

// The armed probe: only an abort at its own address is taken as the probe's.
struct exc_probe {
  bool armed;
  bool faulted;
  uint32_t addr;
};
exc_probe g_probe;

constexpr uint32_t PSR_N = 1u << 31, PSR_Z = 1u << 30, PSR_C = 1u << 29, PSR_V = 1u << 28;
constexpr uint32_t PSR_THUMB = 1u << 5;
constexpr uint32_t PSR_MODE_MASK = 0x1f;
// A corrupt frame chain must not walk for ever.
constexpr int BACKTRACE_MAX_FRAMES = 64;

struct exc_entry {
  const char* text;
  int cause;          // snapshot area, -1: none (reset)
  uint32_t pc_back;   // pc = return address - pc_back
};
// Indexed by kernel exception number (the vector).
constexpr EXCNO EXCNO_DATA_ABORT = 4;
constexpr exc_entry EXCEPTIONS[6] = {
    {"--- ARM RESET EXCEPTION ---", -1, 0},
    {"--- ARM UNDEFINED INSTRUCTION EXCEPTION ---", EXC_CAUSE_UNDEF, 0},
    {"--- ARM SWI EXCEPTION ---", EXC_CAUSE_SWI, 0},
    {"--- ARM PREFETCH EXCEPTION ---", EXC_CAUSE_PABT, 4},
    {"--- ARM ABORT EXCEPTION ---", EXC_CAUSE_DABT, 8},
    {"--- ARM RESERVED EXCEPTION ---", EXC_CAUSE_RESERVED, 0},
};

const char* fp_trap_name(uint32_t code) {
  switch (code) {
    case FP_TRAP_INVALID: return "Invalid Operation";
    case FP_TRAP_DIV_BY_ZERO: return "Divide by Zero";
    case FP_TRAP_OVERFLOW: return "Overflow";
    case FP_TRAP_UNDERFLOW: return "Underflow";
    case FP_TRAP_INEXACT: return "Inexact Result";
    default: return "Unknown";
  }
}

// Masks IRQ and stops for good; the reason is what the runner says on its channel.
[[noreturn]] void halt(const char* why) {
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT);
  cpu_halt(why);
}

// The trap entries' snapshot: the board shows the firmware no general registers, so they read 0; the
// status word is the one at the trap, the pc the return address of the call.
cpu_regs* trap_snapshot(int cause, uint32_t return_addr) {
  cpu_regs* s = &g_snapshots[cause];
  *s = cpu_regs{};
  s->lr = return_addr;
  s->pc = return_addr;
  s->cpsr = cpu_psr_read();
  return s;
}

[[noreturn]] void trap_stop(int cause, const char* text, uint32_t return_addr) {
  cpu_regs* s = trap_snapshot(cause, return_addr);
  printk("%s", text);
  cpu_regs_dump(s);
  printk_flush();
  halt(text);
}

void exception_handler(EXCNO excno, const T_EXCINF* info) {
  if (excno >= 6) return;
  if (excno == EXCNO_DATA_ABORT && g_probe.armed && info && info->fault_addr == g_probe.addr) {
    g_probe.faulted = true;
    return;
  }
  const exc_entry& e = EXCEPTIONS[excno];
  printk("%s", e.text);
  if (e.cause < 0) return;
  cpu_regs* s = &g_snapshots[e.cause];
  *s = cpu_regs{};
  s->lr = info ? info->lr : 0;
  s->pc = s->lr - e.pc_back;
  s->cpsr = info ? info->spsr : 0;
  cpu_regs_dump(s);
  printk_flush();
  char why[96];
  snprintf(why, sizeof why, "%s (address 0x%08x)", e.text, info ? info->fault_addr : 0);
  halt(why);
}

// The board's arithmetic traps: kind 0 an integer division by zero, 1 a floating-point trap (only the
// divide-by-zero trap is enabled).
void trap_handler(int kind) {
  if (kind == 0) div0_trap();
  sigfpe_handler(SIGFPE, FP_TRAP_DIV_BY_ZERO);
}

template <typename Access>
bool probe(uint32_t addr, Access access) {
  bool locked = !sns_loc() && loc_cpu() == E_OK;
  g_probe = exc_probe{true, false, addr};
  access();
  bool ok = !g_probe.faulted;
  g_probe = exc_probe{};
  if (locked) unl_cpu();
  return ok;
}

uint32_t caller_marker() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))); }

}   // namespace

const cpu_regs* exc_snapshot(int cause) { return cause >= 0 && cause < EXC_CAUSES ? &g_snapshots[cause] : nullptr; }

bool exc_probe_read(uint32_t addr, int size, uint32_t* value) {
  uint32_t v = 0;
  bool ok = probe(addr, [&] { v = size == 1 ? readb(addr) : size == 2 ? readw(addr) : readl(addr); });
  *value = ok ? v : 0;
  return ok;
}

bool exc_probe_write(uint32_t addr, int size, uint32_t value) {
  return probe(addr, [&] {
    if (size == 1)
      writeb(addr, static_cast<uint8_t>(value));
    else if (size == 2)
      writew(addr, static_cast<uint16_t>(value));
    else
      writel(addr, value);
  });
}

void fp_traps_init() {
  fedisableexcept(FE_ALL_EXCEPT);
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(FE_DIVBYZERO);
  cpu_set_trap_handler(trap_handler);
}

void exc_handlers_init() {
  for (EXCNO n = 0; n < 6; n++) {
    T_DEXC dexc{TA_HLNG, reinterpret_cast<FP>(exception_handler)};
    def_exc(n, &dexc);
  }
}

void sigfpe_handler(int, uint32_t code) {
  char text[64];
  snprintf(text, sizeof text, "--- SIGFPE (%s) Trapped! ---", fp_trap_name(code));
  printk("%s", text);
  printk_flush();
  halt(text);
}

void div0_trap() { trap_stop(EXC_CAUSE_DIV0, "--- DIV0 Trapped! ---", caller_marker()); }
void fp_div0_trap() { trap_stop(EXC_CAUSE_FP_DIV0, "--- FP DIV0 Trapped! ---", caller_marker()); }

const char* cpu_mode_name(uint32_t mode, char* buf, int size) {
  static const char* const NAMES[32] = {"USER_26", "FIQ_26", "IRQ_26", "SVC_26", nullptr, nullptr, nullptr, nullptr,
                                        nullptr,   nullptr,  nullptr,  nullptr,  nullptr, nullptr, nullptr, nullptr,
                                        "USER_32", "FIQ_32", "IRQ_32", "SVC_32", nullptr, nullptr, nullptr, "ABT_32",
                                        nullptr,   nullptr,  nullptr,  "UND_32", nullptr, nullptr, nullptr, "SYS_32"};
  mode &= PSR_MODE_MASK;
  if (NAMES[mode]) return NAMES[mode];
  snprintf(buf, static_cast<size_t>(size), "UK%u%s", mode % 16, mode < 16 ? "_26" : "_32");
  return buf;
}

void cpu_regs_dump(const cpu_regs* s) {
  if (!s) return;
  auto L = [](uint32_t v) { return static_cast<unsigned long>(v); };
  printk("Oops: CPU Exception!");
  printk("pc : [<%08lx>]    lr : [<%08lx>]", L(s->pc), L(s->lr));
  printk("sp : %08lx  ip : %08lx  fp : %08lx", L(s->sp), L(s->r[12]), L(s->r[11]));
  printk("r10: %08lx  r9 : %08lx  r8 : %08lx", L(s->r[10]), L(s->r[9]), L(s->r[8]));
  printk("r7 : %08lx  r6 : %08lx  r5 : %08lx", L(s->r[7]), L(s->r[6]), L(s->r[5]));
  printk("r4 : %08lx  r3 : %08lx  r2 : %08lx", L(s->r[4]), L(s->r[3]), L(s->r[2]));
  printk("r1 : %08lx  r0 : %08lx", L(s->r[1]), L(s->r[0]));
  printk("Flags: %c%c%c%c", (s->cpsr & PSR_N) ? 'N' : 'n', (s->cpsr & PSR_Z) ? 'Z' : 'z', (s->cpsr & PSR_C) ? 'C' : 'c',
         (s->cpsr & PSR_V) ? 'V' : 'v');
  char buf[16];
  printk("IRQs %s  FIQs %s  Mode %s%s", (s->cpsr & PSR_I_BIT) ? "off" : "on", (s->cpsr & PSR_F_BIT) ? "off" : "on",
         cpu_mode_name(s->cpsr, buf, sizeof buf), "");
}

void backtrace_fp(uint32_t fp, uint32_t cpsr) {
  if (cpsr & PSR_THUMB) {
    printk("backtrace (THUMB/ACPS): not supported!");
    return;
  }
  printk("backtrace (ARM/ACPS):");
  int frames = 0;
  while (fp != 0 && frames < BACKTRACE_MAX_FRAMES) {
    uint32_t pc = readl(fp), lr = readl(fp - 4), sp = readl(fp - 8), next = readl(fp - 12);
    printk("[pc : 0x%8x] <lr : 0x%8x> <sp : 0x%8x> <fp : 0x%8x>", pc, lr, sp, next);
    frames++;
    fp = next;
  }
  printk("backtraced %d stack frames", frames);
}

void backtrace_regs(const cpu_regs* s) {
  if (s) backtrace_fp(s->r[11], s->cpsr);
}

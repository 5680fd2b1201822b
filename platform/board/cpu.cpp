// The simulated ARM core. Every context (kernel task, boot, idle) runs on a host thread of its own and
// owns a baton (a futex word); exactly one context holds the CPU, and handing it over is giving the
// next context its baton and then sleeping on one's own. The runner (the thread that created the
// board) is a context too: it holds the CPU whenever the board is paused between runs.
//
// The idle context borrows a thread. A task that blocks hands the CPU to the idle, and mostly the
// interrupt that ends the idle wakes that same task: two hand-overs between host threads for nothing.
// So a context that switches to the idle (outside an interrupt handler) runs the idle loop itself, on
// its own thread, as the idle context; when the idle hands the CPU back to it no thread changes, and
// when it hands it to another the borrowed thread sleeps as its own context again. The idle hands the
// CPU on only at its loop's top, after the handler that chose the next context has returned (the rest
// of the handler runs no firmware and spends no time), so its frames never stay behind on a thread.
#include "cpu.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board_config.h"
#include "board_stop.h"
#include "board_trace.h"
#include "board_internal.h"
#include "bus.h"
#include "baremetal.h"
#include "io.h"
#include "sim_internal.h"

namespace {

// The CPU's baton, one per context: a futex word its owner sleeps on until another context hands it
// the CPU. A hand-off is one store and one wake of the sleeping thread, the least two host threads can
// do to pass control (0: no baton, 1: handed over, 2: the owner sleeps).
struct baton {
  std::atomic<uint32_t> word{0};

  void give() {
    if (word.exchange(1, std::memory_order_release) == 2)
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void take() {
    for (;;) {
      uint32_t v = word.load(std::memory_order_acquire);
      if (v == 1) {
        if (word.compare_exchange_weak(v, 0, std::memory_order_acquire)) return;
        continue;
      }
      if (v == 0 && !word.compare_exchange_weak(v, 2, std::memory_order_relaxed)) continue;
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    }
  }
};

}   // namespace

struct cpu_ctx {
  baton turn;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
  std::string name;
  uint32_t psr = 0;
  int irq_depth = 0;      // interrupt handlers running on this context
  bool firmware = true;   // runs firmware (takes interrupts); false for the runner
};

namespace {

constexpr uint32_t PSR_MODE_SVC = 0x13;
constexpr uint32_t PSR_MODE_IRQ = 0x12;
constexpr uint32_t PSR_MODE_FIQ = 0x11;
constexpr uint32_t PSR_MODE_MASK = 0x1f;
// A relax is a few instructions of a polling loop at the core clock.
constexpr uint64_t RELAX_PS = 20 * 4630;
// Real-time mode lets the simulated clock lead the wall clock by at most this much.
constexpr sim_time_t REALTIME_SLACK = 200 * SIM_US;

struct cpu_state {
  cpu_ctx* current = nullptr;
  cpu_ctx* runner = nullptr;
  cpu_ctx* idle = nullptr;
  cpu_ctx* resume = nullptr;      // who gets the CPU when the runner starts the next run
  cpu_ctx* idle_host = nullptr;   // the context whose thread runs the idle loop, nullptr: the idle's own
  cpu_ctx* idle_next = nullptr;   // whom the idle hands the CPU to at its loop's top
  // What the boundary last found when no interrupt could be taken: while the context, its status word
  // and the lines are the same, none can be (the vectors' changes clear it).
  cpu_ctx* calm_ctx = nullptr;
  uint32_t calm_psr = 0;
  bool calm_irq = false, calm_fiq = false;
  cpu_vector_fn vectors[CPU_VEC_COUNT] = {};
  cpu_trap_fn trap = nullptr;
  bool irq_line = false;
  bool fiq_line = false;
  bool halted = false;
  board_armed_fn reset_armed = nullptr;
  cpu_jump_catch_fn jump_catch = nullptr;
  cpu_halt_catch_fn halt_catch = nullptr;
  std::string halt_reason;
  sim_time_t limit = 0;
  board_stop_cause stop = BOARD_RUNNING;
  bool stop_final = false;   // a power-off, reset or watchdog: the run is over for good
  std::chrono::steady_clock::time_point wall_origin;
  sim_time_t sim_origin = 0;
  int host_cpu = -1;       // the host processor every context runs on
  bool realtime = false;   // the board's configuration, looked at on every boundary
};

board_lasting<cpu_state> g_cpu_state;
cpu_state& C() { return *g_cpu_state; }

// The host processor the board's contexts run on, as the configuration asks: -1 for none. Only one
// context runs at a time, so nothing is lost, and a hand-off then stays on one processor: the woken
// thread runs at once instead of waiting its turn on another processor's queue, which on a loaded host
// costs far more than the hand-off itself. Boards started side by side (a parallel ctest's tests)
// must land on different processors: each process takes the first allowed processor that no other
// holds, by a lock on a file per processor kept until it ends (a process's later boards keep it).
// When every one is held, the pick is by process id. The processor the creating thread happened to run
// on would often be the same for all of them, and a pick by process id alone puts two tests on one of
// two processors every other time.
int hold_free_cpu(const cpu_set_t& allowed) {
  static int held = -1;
  if (held >= 0 && CPU_ISSET(held, &allowed)) return held;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    std::string path = "/tmp/cam-host-cpu-" + std::to_string(cpu) + ".lock";
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);   // a lock needs no write access
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held = cpu;   // the descriptor stays open: the lock lasts as long as the process
      return cpu;
    }
    close(fd);
  }
  return -1;
}

int choose_host_cpu(int asked) {
  if (asked == BOARD_HOST_CPU_ANY) return -1;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  if (asked >= 0) return asked < CPU_SETSIZE && CPU_ISSET(asked, &allowed) ? asked : -1;
  int count = CPU_COUNT(&allowed);
  if (count <= 1) return -1;
  int free_cpu = hold_free_cpu(allowed);
  if (free_cpu >= 0) return free_cpu;
  int pick = static_cast<int>(getpid() % count);
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &allowed) && pick-- == 0) return cpu;
  return -1;
}

void context_main(cpu_ctx* self, int host_cpu) {
  if (host_cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(host_cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  self->turn.take();
  self->entry(self->arg);
  // An entry must end with cpu_ctx_exit; returning is a firmware fault.
  cpu_halt("a context's entry returned");
}

[[noreturn]] void park_forever() {
  baton never;
  for (;;) never.take();
}

// The baton of the thread a context runs on: the idle's is its host's while it borrows a thread.
baton& turn_of(cpu_ctx* ctx) {
  cpu_state& c = C();
  return ctx == c.idle && c.idle_host ? c.idle_host->turn : ctx->turn;
}

void hand_over(cpu_ctx* to) {
  cpu_state& c = C();
  cpu_ctx* me = c.current;
  if (to == me) return;
  baton& mine = turn_of(me);
  c.current = to;
  turn_of(to).give();
  mine.take();
}

// The runner pauses the board here: whoever holds the CPU gives it to the runner and remembers itself.
void pause_to_runner() {
  cpu_state& c = C();
  if (c.current == c.runner) return;
  c.resume = c.current;
  hand_over(c.runner);
}

// Real-time mode paces simulated time to the wall clock, a nanosecond for a nanosecond.
sim_time_t to_sim(int64_t wall_ns) { return wall_ns <= 0 ? 0 : static_cast<sim_time_t>(wall_ns); }
int64_t to_wall(sim_time_t sim_ns) { return static_cast<int64_t>(sim_ns); }

// Waits until the wall clock reaches simulated time 'target' less 'lead' (the clock may lead by that
// much). Host input arriving meanwhile ends the wait early: the clock is set to the moment it was
// taken, so input is stamped with simulated time. Returns false when the wait was cut short. A moment
// the wall clock has passed costs no wait (a wait on the host costs more than the events between).
bool pace_realtime(sim_time_t target, sim_time_t lead = 0) {
  cpu_state& c = C();
  const sim_time_t from = target - c.sim_origin > lead ? target - lead : c.sim_origin;
  auto wall = c.wall_origin + std::chrono::nanoseconds(to_wall(from - c.sim_origin));
  if (!board_host_input_waiting() && std::chrono::steady_clock::now() >= wall) return true;
  if (board_wait_host_until(wall)) return true;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - c.wall_origin).count();
  sim_time_t t = c.sim_origin + to_sim(elapsed);
  sim_set_now(t < target ? t : target);
  return false;
}

bool stop_due() {
  cpu_state& c = C();
  return c.stop != BOARD_RUNNING || sim_now() >= c.limit;
}

void take_interrupt(cpu_vector vec, uint32_t mask_bits, uint32_t mode) {
  cpu_state& c = C();
  cpu_ctx* me = c.current;
  cpu_exception_info info{};
  info.vector = vec;
  info.spsr = me->psr;
  info.lr = 0;
  board_trace(TRACE_IRQ, vec, 0);
  me->psr = (me->psr & ~PSR_MODE_MASK) | mask_bits | mode;
  me->irq_depth++;
  c.vectors[vec](&info);
  // The handler may have switched contexts and come back: restore this context's interrupted state.
  me = c.current;
  me->irq_depth--;
  me->psr = info.spsr;
}

// The CPU waits: the clock jumps to the next event (paced to the wall clock in real-time mode) and
// runs it. False when no event is left.
bool wait_next_event() {
  cpu_state& c = C();
  sim_time_t next;
  if (!sim_next_event(&next)) return false;
  if (next > c.limit) next = c.limit;
  // An event within the slack of the wall clock runs at once, and the wait for a later one ends the
  // slack before it: the events close together there run after one wait, not one each.
  if (c.realtime && !pace_realtime(next, REALTIME_SLACK)) {
    board_deliver_host_input();
    return true;
  }
  sim_set_now(next);
  sim_run_due();
  return true;
}

// The idle CPU, on whichever thread runs it: interrupts are taken and the clock goes to the next event
// until a handler hands the CPU to a context. Returns that context.
cpu_ctx* idle_loop() {
  cpu_state& c = C();
  for (;;) {
    cpu_boundary();
    if (cpu_ctx* to = c.idle_next) {
      c.idle_next = nullptr;
      return to;
    }
    if (c.irq_line && !(c.current->psr & PSR_I_BIT) && c.vectors[CPU_VEC_IRQ]) continue;
    // Nothing will ever happen otherwise: the firmware waits for an event no model will raise.
    if (!wait_next_event()) c.stop = BOARD_STOP_IDLE;
  }
}

// The idle's own thread: it runs the idle when the CPU comes to it from the runner or from an
// interrupt handler's context.
void idle_main(void*) {
  for (;;) hand_over(idle_loop());
}

// 'host' switches to the idle: its thread runs the idle until the CPU goes back to it.
void idle_on(cpu_ctx* host) {
  cpu_state& c = C();
  c.idle_host = host;
  c.current = c.idle;
  cpu_ctx* to = idle_loop();
  c.idle_host = nullptr;
  c.current = to;
  if (to == host) return;
  to->turn.give();
  host->turn.take();
}

void on_sigfpe(int, siginfo_t* si, void*) {
  cpu_state& c = C();
  int kind = (si->si_code == FPE_INTDIV || si->si_code == FPE_INTOVF) ? 0 : 1;
  if (!c.current || !c.current->firmware) {
    static const char msg[] = "camsim: arithmetic trap outside firmware\n";
    ssize_t r = write(2, msg, sizeof msg - 1);
    (void)r;
    _exit(134);
  }
  cpu_raise_trap(kind);
}

}   // namespace

cpu_ctx* cpu_ctx_create(void (*entry)(void*), void* arg, const char* name) {
  cpu_ctx* ctx = new cpu_ctx;
  ctx->entry = entry;
  ctx->arg = arg;
  ctx->name = name ? name : "";
  ctx->psr = PSR_MODE_SVC;
  std::thread(context_main, ctx, C().host_cpu).detach();
  return ctx;
}

cpu_ctx* cpu_current() { return C().current; }
cpu_ctx* cpu_idle_ctx() { return C().idle; }

void cpu_switch(cpu_ctx* to) {
  cpu_state& c = C();
  if (c.halted && to != c.runner) park_forever();
  cpu_ctx* me = c.current;
  if (me == c.idle) {
    // A handler the idle runs chose the next context: the idle hands over once the handler is done.
    if (to != me) c.idle_next = to;
    return;
  }
  if (to == c.idle && me->firmware && me->irq_depth == 0) return idle_on(me);
  hand_over(to);
}

void cpu_ctx_exit(cpu_ctx* to) {
  cpu_state& c = C();
  c.current = to;
  turn_of(to).give();
  park_forever();
}

void cpu_set_vector(cpu_vector vec, cpu_vector_fn fn) {
  C().vectors[vec] = fn;
  C().calm_ctx = nullptr;
}

namespace {
io_vector_fn g_bare_vectors[CPU_VEC_COUNT];
void bare_vector(const cpu_exception_info* info) {
  if (io_vector_fn fn = g_bare_vectors[info->vector]) fn(info->vector);
}
}   // namespace

void cpu_install_vector(int vector, io_vector_fn fn) {
  if (vector <= CPU_VEC_RESET || vector >= CPU_VEC_COUNT) return;
  g_bare_vectors[vector] = fn;
  cpu_set_vector(static_cast<cpu_vector>(vector), fn ? bare_vector : nullptr);
}
void cpu_set_trap_handler(cpu_trap_fn fn) { C().trap = fn; }

void cpu_raise_trap(int kind) {
  cpu_state& c = C();
  board_trace(TRACE_EXCEPTION, 100 + kind, 0);
  if (c.trap) c.trap(kind);
  cpu_halt(kind == 0 ? "integer division by zero" : "floating-point trap");
}

void cpu_set_irq_line(bool asserted) { C().irq_line = asserted; }
void cpu_set_fiq_line(bool asserted) { C().fiq_line = asserted; }
bool cpu_in_interrupt() { return C().current && C().current->irq_depth > 0; }

uint32_t cpu_psr_read() { return C().current ? C().current->psr : 0; }
void cpu_psr_write(uint32_t psr) {
  if (C().current) C().current->psr = psr;
  cpu_boundary();   // unmasking takes a pending interrupt at once
}

void cpu_boundary() {
  cpu_state& c = C();
  // The idle hands over at its loop's top; until then (its handler returning) nothing is due here:
  // the boundary that comes next is the next context's.
  if (c.idle_next) return;
  cpu_ctx* me = c.current;
  // Most boundaries (a polling loop's every access) have nothing to do: no event due, the run going
  // on, no input, no interrupt that could be taken. One look at what that depends on settles it.
  if (c.calm_ctx && me == c.calm_ctx && me->psr == c.calm_psr && c.irq_line == c.calm_irq && c.fiq_line == c.calm_fiq &&
      c.stop == BOARD_RUNNING && sim_quiet_before(c.limit) && !board_host_input_waiting())
    return;
  sim_run_due();
  me = c.current;
  if (!me || !me->firmware) return;
  if (stop_due()) pause_to_runner();
  me = c.current;
  if (c.realtime) {
    auto ahead = sim_now() - c.sim_origin;
    auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - c.wall_origin).count();
    if (ahead > to_sim(wall) + REALTIME_SLACK) pace_realtime(sim_now());
  }
  board_deliver_host_input();
  if (c.fiq_line && !(me->psr & PSR_F_BIT) && c.vectors[CPU_VEC_FIQ]) {
    take_interrupt(CPU_VEC_FIQ, PSR_I_BIT | PSR_F_BIT, PSR_MODE_FIQ);
    me = c.current;
    if (c.idle_next) return;
  }
  if (c.irq_line && !(me->psr & PSR_I_BIT) && c.vectors[CPU_VEC_IRQ]) {
    take_interrupt(CPU_VEC_IRQ, PSR_I_BIT, PSR_MODE_IRQ);
    me = c.current;
  }
  bool fiq = c.fiq_line && !(me->psr & PSR_F_BIT) && c.vectors[CPU_VEC_FIQ];
  bool irq = c.irq_line && !(me->psr & PSR_I_BIT) && c.vectors[CPU_VEC_IRQ];
  c.calm_ctx = fiq || irq || c.realtime || !me->firmware ? nullptr : me;
  c.calm_psr = me->psr;
  c.calm_irq = c.irq_line;
  c.calm_fiq = c.fiq_line;
}

void cpu_relax() {
  sim_consume_ps(RELAX_PS);
  cpu_boundary();
}

void cpu_spend(uint64_t ps) { sim_consume_ps(ps); }

void cpu_spin(uint64_t turns) {
  while (turns > 0) {
    uint64_t now = sim_now_ps(), quiet = cpu_quiet_until_ps();
    uint64_t n = quiet > now ? (quiet - now + CPU_SPIN_TURN_PS - 1) / CPU_SPIN_TURN_PS : 1;
    if (n > turns) n = turns;
    if (n == 0) n = 1;
    sim_consume_ps(n * CPU_SPIN_TURN_PS);
    turns -= n;
    cpu_boundary();
  }
}

void cpu_wait_for_interrupt() {
  cpu_state& c = C();
  cpu_boundary();
  for (;;) {
    // An interrupt line raised wakes the core; the boundary takes it when it is unmasked.
    if (c.irq_line || c.fiq_line || c.halted) {
      cpu_boundary();
      return;
    }
    if (!wait_next_event()) {
      c.stop = BOARD_STOP_IDLE;
      cpu_boundary();
      return;
    }
    if (stop_due()) {
      cpu_boundary();
      return;
    }
  }
}

void cpu_bus_access() {
  cpu_boundary();
  sim_consume_ps(BUS_ACCESS_PS);
}

uint64_t cpu_quiet_until_ps() {
  cpu_state& c = C();
  sim_time_t horizon = ~sim_time_t{0};
  sim_time_t next;
  if (sim_next_event(&next)) horizon = next;
  cpu_ctx* me = c.current;
  if (me && me->firmware) {
    if (c.stop != BOARD_RUNNING) return 0;
    horizon = std::min(horizon, c.limit);
    if (c.fiq_line && !(me->psr & PSR_F_BIT) && c.vectors[CPU_VEC_FIQ]) return 0;
    if (c.irq_line && !(me->psr & PSR_I_BIT) && c.vectors[CPU_VEC_IRQ]) return 0;
    if (board_host_input_waiting()) return 0;
    if (c.realtime) {
      // The pacer waits once the clock leads the wall clock by more than the slack.
      auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - c.wall_origin)
                      .count();
      horizon = std::min(horizon, c.sim_origin + to_sim(wall) + REALTIME_SLACK + 1);
    }
  }
  return horizon > UINT64_MAX / 1000 ? UINT64_MAX : horizon * 1000;
}

void cpu_exception(cpu_vector vec, uint32_t fault_addr) {
  cpu_state& c = C();
  cpu_ctx* me = c.current;
  board_trace(TRACE_EXCEPTION, vec, fault_addr);
  if (!me || !me->firmware) {
    fprintf(stderr, "camsim: %s at 0x%08x outside firmware\n", vec == CPU_VEC_DABT ? "data abort" : "exception",
            fault_addr);
    abort();
  }
  if (!c.vectors[vec]) {
    char why[96];
    snprintf(why, sizeof why, "%s at 0x%08x with no handler",
             vec == CPU_VEC_DABT    ? "data abort"
             : vec == CPU_VEC_UNDEF ? "undefined instruction"
             : vec == CPU_VEC_PABT  ? "prefetch abort"
                                    : "exception",
             fault_addr);
    cpu_halt(why);
  }
  cpu_exception_info info{};
  info.vector = vec;
  info.fault_addr = fault_addr;
  info.spsr = me->psr;
  me->psr |= PSR_I_BIT;
  c.vectors[vec](&info);
  c.current->psr = info.spsr;
}

void cpu_halt(const char* reason) {
  cpu_state& c = C();
  if (c.halt_catch && !c.halted && c.current && c.current->firmware) c.halt_catch(reason);
  if (!c.halted) {
    c.halted = true;
    c.halt_reason = reason;
    board_trace(TRACE_HALT, 0, 0);
    fprintf(stderr, "camsim: CPU halted at %llu.%06llu s: %s\n", (unsigned long long)(sim_now() / SIM_S),
            (unsigned long long)(sim_now() % SIM_S / 1000), reason);
  }
  if (c.current == c.runner) abort();
  c.resume = nullptr;
  c.current = c.runner;
  c.runner->turn.give();
  park_forever();
}

bool cpu_halted() { return C().halted; }

void cpu_set_leave_catch(cpu_jump_catch_fn jump, cpu_halt_catch_fn halt) {
  C().jump_catch = jump;
  C().halt_catch = halt;
}
cpu_jump_catch_fn cpu_jump_catch() { return C().jump_catch; }
int cpu_host_processor() { return C().host_cpu; }

const char* cpu_halt_reason() { return C().halted ? C().halt_reason.c_str() : ""; }

// ---- run control, used by board.cpp ----

void cpu_core_create() {
  cpu_state& c = C();
  c.runner = new cpu_ctx;
  c.runner->firmware = false;
  c.runner->name = "runner";
  c.host_cpu = choose_host_cpu(board_cfg().host_cpu);
  c.realtime = board_cfg().realtime;
  c.current = c.runner;
  c.idle = cpu_ctx_create(idle_main, nullptr, "idle");
  c.idle->psr = PSR_MODE_SVC;   // interrupts open: the idle CPU waits for them
  c.resume = c.idle;
  c.wall_origin = std::chrono::steady_clock::now();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigfpe;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGFPE, &sa, nullptr);
}

void cpu_core_power_on(void (*boot)(void*), void* arg) {
  cpu_state& c = C();
  cpu_ctx* ctx = cpu_ctx_create(boot, arg, "boot");
  ctx->psr = PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT;   // reset state: interrupts masked
  c.resume = ctx;
}

board_stop_cause cpu_core_run_until(sim_time_t until) {
  cpu_state& c = C();
  if (c.stop_final) return c.stop;
  c.limit = until;
  if (c.realtime) {
    c.wall_origin = std::chrono::steady_clock::now();
    c.sim_origin = sim_now();
  }
  if (!c.halted && c.resume) {
    cpu_ctx* to = c.resume;
    c.resume = nullptr;
    hand_over(to);
  }
  if (c.halted) {
    // No firmware runs any more. Only an armed watchdog can still do something: the clock runs on to
    // its bite without pacing (nothing is there to see); without one the run is over.
    while (c.stop == BOARD_RUNNING && sim_now() < c.limit) {
      sim_time_t next;
      if (!c.reset_armed || !c.reset_armed() || !sim_next_event(&next)) {
        c.stop = BOARD_STOP_HALTED;
        break;
      }
      sim_set_now(next < c.limit ? next : c.limit);
      sim_run_due();
    }
  }
  if (c.stop == BOARD_RUNNING) c.stop = BOARD_STOP_TIME_LIMIT;
  if (c.stop != BOARD_STOP_TIME_LIMIT && c.stop != BOARD_STOP_IDLE && c.stop != BOARD_STOP_HALTED) c.stop_final = true;
  board_stop_cause cause = c.stop;
  if (!c.stop_final) c.stop = BOARD_RUNNING;
  return cause;
}

void cpu_core_request_stop(board_stop_cause cause) {
  cpu_state& c = C();
  if (c.stop == BOARD_RUNNING || c.stop == BOARD_STOP_TIME_LIMIT) c.stop = cause;
}

board_stop_cause cpu_core_stop_cause() { return C().stop; }
void cpu_core_set_reset_armed(board_armed_fn fn) { C().reset_armed = fn; }

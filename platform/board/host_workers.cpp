#include "host_workers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "board_config.h"
#include "cpu.h"

namespace {

// The processors the process may use, taken before any board thread binds itself to one.
cpu_set_t process_processors() {
  cpu_set_t s;
  CPU_ZERO(&s);
  if (sched_getaffinity(0, sizeof s, &s) != 0) CPU_ZERO(&s);
  return s;
}
const cpu_set_t g_allowed = process_processors();

// The pool: threads parked on the condition until a call hands out jobs; each takes the next job
// number until none is left. A process forked from one with a pool starts a pool of its own.
struct pool {
  std::mutex m;
  std::condition_variable work, done;
  pid_t pid = 0;
  int threads = 0;
  uint64_t round = 0;   // counts calls, so that a thread takes part in each once
  int jobs = 0, next = 0, running = 0;
  void (*job)(void*, int) = nullptr;
  void* arg = nullptr;
};
pool* g_pool = new pool;   // never destroyed: its threads may outlive main
int g_count_override = 0;

void take_jobs(pool* p, std::unique_lock<std::mutex>& lock) {
  while (p->next < p->jobs) {
    int i = p->next++;
    p->running++;
    lock.unlock();
    p->job(p->arg, i);
    lock.lock();
    p->running--;
  }
  if (p->next >= p->jobs && p->running == 0) p->done.notify_all();
}

void pool_main(pool* p) {
  host_workers_bind_self();
  std::unique_lock<std::mutex> lock(p->m);
  uint64_t seen = p->round;
  for (;;) {
    p->work.wait(lock, [&] { return p->round != seen; });
    seen = p->round;
    take_jobs(p, lock);
  }
}

}   // namespace

int host_workers_count() {
  int asked = g_count_override ? g_count_override : board_cfg().dsp_threads;
  int n = asked > 0 ? asked : HOST_WORKERS_DEFAULT;
  int have = CPU_COUNT(&g_allowed);
  if (asked <= 0 && have > 0 && n > have) n = have;
  return n < 1 ? 1 : n > HOST_WORKERS_MAX ? HOST_WORKERS_MAX : n;
}

void host_workers_set_count(int n) { g_count_override = n; }

cpu_set_t host_workers_processors(const cpu_set_t& allowed, int board, int want) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int have = CPU_COUNT(&allowed);
  // From the processor after the board's on, wrapping round the allowed ones, so that the board's
  // thread, which the whole run waits on, never waits its turn behind a worker; from the board's own
  // when the workers need every allowed one.
  const bool board_allowed = board >= 0 && board < CPU_SETSIZE && CPU_ISSET(board, &allowed);
  const int start = board_allowed ? (have > want ? board + 1 : board) : 0;
  int taken = 0;
  for (int k = 0; k < CPU_SETSIZE && taken < want && taken < have; k++) {
    int cpu = (start + k) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &set);
      taken++;
    }
  }
  return set;
}

void host_workers_bind_self() {
  if (CPU_COUNT(&g_allowed) <= 0) return;
  cpu_set_t set = host_workers_processors(g_allowed, cpu_host_processor(), host_workers_count());
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void host_workers_run(int jobs, void (*job)(void*, int), void* arg) {
  if (jobs <= 0) return;
  int helpers = host_workers_count() - 1;
  if (jobs == 1 || helpers <= 0) {
    for (int i = 0; i < jobs; i++) job(arg, i);
    return;
  }
  pool* p = g_pool;
  if (p->pid != getpid()) {
    if (p->pid) g_pool = p = new pool;
    p->pid = getpid();
  }
  std::unique_lock<std::mutex> lock(p->m);
  for (; p->threads < helpers && p->threads < jobs - 1; p->threads++) std::thread(pool_main, p).detach();
  p->job = job;
  p->arg = arg;
  p->jobs = jobs;
  p->next = 0;
  p->running = 0;
  p->round++;
  p->work.notify_all();
  take_jobs(p, lock);
  p->done.wait(lock, [&] { return p->next >= p->jobs && p->running == 0; });
  p->jobs = 0;
}

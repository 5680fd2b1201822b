// The board's clock and its event queue. Events are kept ordered by (time, sequence) so that events
// due at the same instant run in the order they were scheduled, which keeps runs reproducible.
#include "sim.h"

#include <map>
#include <unordered_map>

#include "board.h"
#include "sim_internal.h"

namespace {

struct sim_event {
  sim_event_fn fn;
  void* ctx;
  uint64_t arg;
};

struct sim_state {
  sim_time_t now = 0;
  uint64_t now_ps_frac = 0;   // picoseconds not yet worth a whole nanosecond
  uint64_t next_seq = 1;
  std::map<std::pair<sim_time_t, uint64_t>, sim_event> queue;
  std::unordered_map<uint64_t, sim_time_t> when_of;
  uint64_t rng = 0x9e3779b97f4a7c15ull;
  bool running_events = false;
};

// Never freed: contexts parked at exit may still refer to it.
sim_state& S() {
  static sim_state* s = new sim_state;
  return *s;
}

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}   // namespace

sim_time_t sim_now() { return S().now; }

sim_event_id sim_schedule_at(sim_time_t when, sim_event_fn fn, void* ctx, uint64_t arg) {
  sim_state& s = S();
  if (when < s.now) when = s.now;
  uint64_t seq = s.next_seq++;
  s.queue.emplace(std::make_pair(when, seq), sim_event{fn, ctx, arg});
  s.when_of.emplace(seq, when);
  return seq;
}

sim_event_id sim_schedule_in(sim_time_t delay, sim_event_fn fn, void* ctx, uint64_t arg) {
  return sim_schedule_at(S().now + delay, fn, ctx, arg);
}

bool sim_cancel(sim_event_id id) {
  sim_state& s = S();
  auto it = s.when_of.find(id);
  if (it == s.when_of.end()) return false;
  s.queue.erase(std::make_pair(it->second, id));
  s.when_of.erase(it);
  return true;
}

bool sim_pending(sim_event_id id) { return S().when_of.count(id) != 0; }

void sim_consume(sim_time_t ns) {
  S().now += ns;
  sim_run_due();
}

void sim_consume_ps(uint64_t ps) {
  sim_state& s = S();
  s.now_ps_frac += ps;
  if (s.now_ps_frac >= 1000) {
    s.now += s.now_ps_frac / 1000;
    s.now_ps_frac %= 1000;
  }
}

uint64_t sim_now_ps() {
  sim_state& s = S();
  return s.now * 1000 + s.now_ps_frac;
}

uint64_t sim_random() {
  sim_state& s = S();
  // xorshift64*
  s.rng ^= s.rng >> 12;
  s.rng ^= s.rng << 25;
  s.rng ^= s.rng >> 27;
  return s.rng * 0x2545f4914f6cdd1dull;
}

void sim_seed(uint64_t seed) {
  uint64_t v = splitmix64(seed);
  S().rng = v ? v : 1;
}

void sim_run_due() {
  sim_state& s = S();
  if (s.running_events) return;   // an event's own side effects never run the queue re-entrantly
  s.running_events = true;
  while (!s.queue.empty()) {
    auto it = s.queue.begin();
    if (it->first.first > s.now) break;
    sim_event ev = it->second;
    s.when_of.erase(it->first.second);
    s.queue.erase(it);
    board_trace(TRACE_EVENT, s.now, 0);
    ev.fn(ev.ctx, ev.arg);
  }
  s.running_events = false;
}

bool sim_next_event(sim_time_t* when) {
  sim_state& s = S();
  if (s.queue.empty()) return false;
  *when = s.queue.begin()->first.first;
  return true;
}

void sim_set_now(sim_time_t t) {
  if (t > S().now) S().now = t;
}

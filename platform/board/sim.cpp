// The board's clock and its event queue. Events are kept ordered by (time, sequence) so that events
// due at the same instant run in the order they were scheduled, which keeps runs reproducible.
//
// The queue is a binary heap of slots taken from a pool: scheduling, running and cancelling an event
// allocate nothing once the pool has grown to the most events ever waiting at once. An event's id is
// its slot with the slot's generation, so an id of an event that ran or was cancelled names nothing.
#include "sim.h"

#include <vector>

#include "board_internal.h"
#include "board_trace.h"
#include "sim_internal.h"

namespace {

constexpr uint32_t NOT_QUEUED = ~uint32_t{0};

struct sim_event {
  sim_time_t when = 0;
  uint64_t seq = 0;
  sim_event_fn fn = nullptr;
  void* ctx = nullptr;
  uint64_t arg = 0;
  uint32_t generation = 1;         // part of the id; moves on when the slot is freed
  uint32_t heap_at = NOT_QUEUED;   // position in the heap
};

struct sim_state {
  sim_time_t now = 0;
  uint64_t now_ps_frac = 0;   // picoseconds not yet worth a whole nanosecond
  uint64_t next_seq = 1;
  std::vector<sim_event> slots;
  std::vector<uint32_t> free_slots;
  std::vector<uint32_t> heap;        // slot numbers, earliest (time, sequence) first
  sim_time_t due = ~sim_time_t{0};   // the earliest event's time, all ones when none waits
  uint64_t rng = 0x9e3779b97f4a7c15ull;
  bool running_events = false;
};

board_lasting<sim_state> g_sim_state;
sim_state& S() { return *g_sim_state; }

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

bool earlier(const sim_state& s, uint32_t a, uint32_t b) {
  const sim_event& x = s.slots[a];
  const sim_event& y = s.slots[b];
  return x.when != y.when ? x.when < y.when : x.seq < y.seq;
}

// The heap's first event may have changed: its time is kept for the boundary's quick look.
void note_due(sim_state& s) { s.due = s.heap.empty() ? ~sim_time_t{0} : s.slots[s.heap.front()].when; }

void heap_set(sim_state& s, uint32_t at, uint32_t slot) {
  s.heap[at] = slot;
  s.slots[slot].heap_at = at;
}

void sift_up(sim_state& s, uint32_t at) {
  uint32_t slot = s.heap[at];
  while (at > 0) {
    uint32_t parent = (at - 1) / 2;
    if (!earlier(s, slot, s.heap[parent])) break;
    heap_set(s, at, s.heap[parent]);
    at = parent;
  }
  heap_set(s, at, slot);
}

void sift_down(sim_state& s, uint32_t at) {
  uint32_t slot = s.heap[at];
  auto n = static_cast<uint32_t>(s.heap.size());
  for (;;) {
    uint32_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && earlier(s, s.heap[child + 1], s.heap[child])) child++;
    if (!earlier(s, s.heap[child], slot)) break;
    heap_set(s, at, s.heap[child]);
    at = child;
  }
  heap_set(s, at, slot);
}

// Takes the slot out of the heap and gives it back to the pool.
void unqueue(sim_state& s, uint32_t slot) {
  uint32_t at = s.slots[slot].heap_at;
  uint32_t last = s.heap.back();
  s.heap.pop_back();
  if (last != slot) {
    heap_set(s, at, last);
    if (at > 0 && earlier(s, last, s.heap[(at - 1) / 2]))
      sift_up(s, at);
    else
      sift_down(s, at);
  }
  note_due(s);
  sim_event& e = s.slots[slot];
  e.heap_at = NOT_QUEUED;
  e.generation++;
  if (e.generation == 0) e.generation = 1;
  s.free_slots.push_back(slot);
}

// The slot an id names while its event waits, or NOT_QUEUED.
uint32_t slot_of(const sim_state& s, sim_event_id id) {
  uint64_t slot = (id & 0xffffffffu) - 1;
  if (slot >= s.slots.size()) return NOT_QUEUED;
  const sim_event& e = s.slots[slot];
  if (e.heap_at == NOT_QUEUED || e.generation != static_cast<uint32_t>(id >> 32)) return NOT_QUEUED;
  return static_cast<uint32_t>(slot);
}

}   // namespace

sim_time_t sim_now() { return S().now; }

sim_event_id sim_schedule_at(sim_time_t when, sim_event_fn fn, void* ctx, uint64_t arg) {
  sim_state& s = S();
  if (when < s.now) when = s.now;
  uint32_t slot;
  if (!s.free_slots.empty()) {
    slot = s.free_slots.back();
    s.free_slots.pop_back();
  } else {
    slot = static_cast<uint32_t>(s.slots.size());
    s.slots.emplace_back();
  }
  sim_event& e = s.slots[slot];
  e.when = when;
  e.seq = s.next_seq++;
  e.fn = fn;
  e.ctx = ctx;
  e.arg = arg;
  s.heap.push_back(slot);
  sift_up(s, static_cast<uint32_t>(s.heap.size() - 1));
  note_due(s);
  return static_cast<uint64_t>(e.generation) << 32 | (slot + 1);
}

sim_event_id sim_schedule_in(sim_time_t delay, sim_event_fn fn, void* ctx, uint64_t arg) {
  return sim_schedule_at(S().now + delay, fn, ctx, arg);
}

bool sim_cancel(sim_event_id id) {
  sim_state& s = S();
  uint32_t slot = slot_of(s, id);
  if (slot == NOT_QUEUED) return false;
  unqueue(s, slot);
  return true;
}

bool sim_pending(sim_event_id id) { return slot_of(S(), id) != NOT_QUEUED; }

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

bool sim_quiet_before(sim_time_t limit) {
  sim_state& s = S();
  return s.now < s.due && s.now < limit;
}

void sim_run_due() {
  sim_state& s = S();
  if (s.now < s.due) return;
  if (s.running_events) return;   // an event's own side effects never run the queue re-entrantly
  s.running_events = true;
  while (!s.heap.empty()) {
    uint32_t slot = s.heap.front();
    const sim_event& e = s.slots[slot];
    if (e.when > s.now) break;
    sim_event_fn fn = e.fn;
    void* ctx = e.ctx;
    uint64_t arg = e.arg;
    unqueue(s, slot);
    board_trace(TRACE_EVENT, s.now, 0);
    fn(ctx, arg);
  }
  s.running_events = false;
}

bool sim_next_event(sim_time_t* when) {
  sim_state& s = S();
  if (s.heap.empty()) return false;
  *when = s.slots[s.heap.front()].when;
  return true;
}

void sim_set_now(sim_time_t t) {
  if (t > S().now) S().now = t;
}

/*
 * Carries bytes between host threads and the simulated board, one queue per channel. Host-side
 * calls change the state under the mutex, raise the fresh flag and wake the condition variable.
 * The board side then calls board_deliver_host_input, which lowers the flag and tells the
 * listening models, and these pull their bytes with hostio_rx_pop. Output takes no lock: hostio_tx
 * appends it to the capture, then passes it to the sink.
 */
#include "hostio.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "board_internal.h"
#include "board_stop.h"
#include "board_trace.h"
#include "events.h"

namespace {

// The input fields and notify pair are used under the mutex; the sink, captured and line_start are
// not, so their users must not overlap in time.
struct channel {
  std::deque<uint8_t> rx;   // guarded by io_state::m
  bool closed = false;
  hostio_notify_fn notify = nullptr;
  void* notify_ctx = nullptr;
  hostio_sink_fn sink = nullptr;
  void* sink_ctx = nullptr;
  std::string captured;
  size_t line_start = 0;   // where the line being written began in captured
};

struct io_state {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> fresh{false};   // input arrived since the last delivery
  bool stop = false;                // the runner asked the run to end; guarded by m
  channel ch[HOSTIO_CHANNELS];
};

board_lasting<io_state> g_io_state;
io_state& IO() { return *g_io_state; }

// Channel 3 passes as well: HOSTIO_CHANNELS is 4 though only 0 to 2 have names.
bool valid(int chan) { return chan >= 0 && chan < HOSTIO_CHANNELS; }

}   // namespace

void hostio_push(int chan, const void* data, size_t len) {
  if (!valid(chan)) return;
  io_state& s = IO();
  {
    std::lock_guard<std::mutex> lock(s.m);
    auto* p = static_cast<const uint8_t*>(data);
    s.ch[chan].rx.insert(s.ch[chan].rx.end(), p, p + len);
    // Set under the lock, so a thread in board_wait_host_until cannot miss it between testing the
    // flag and going to sleep.
    s.fresh = true;
  }
  s.cv.notify_all();
}

void hostio_close_input(int chan) {
  if (!valid(chan)) return;
  io_state& s = IO();
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.ch[chan].closed = true;
    s.fresh = true;
  }
  s.cv.notify_all();
}

// Nothing here clears stop again, so each later delivery repeats the request.
void hostio_request_stop() {
  io_state& s = IO();
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.stop = true;
    s.fresh = true;
  }
  s.cv.notify_all();
}

void hostio_set_rx_notify(int chan, hostio_notify_fn fn, void* ctx) {
  if (!valid(chan)) return;
  io_state& s = IO();
  std::lock_guard<std::mutex> lock(s.m);
  s.ch[chan].notify = fn;
  s.ch[chan].notify_ctx = ctx;
  s.fresh = true;   // input queued before the model listened is announced too
}

size_t hostio_rx_available(int chan) {
  if (!valid(chan)) return 0;
  io_state& s = IO();
  std::lock_guard<std::mutex> lock(s.m);
  return s.ch[chan].rx.size();
}

// Returns int so that a byte of 255 stays distinct from the -1 for an empty queue.
int hostio_rx_pop(int chan) {
  if (!valid(chan)) return -1;
  io_state& s = IO();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.ch[chan].rx.empty()) return -1;
  int b = s.ch[chan].rx.front();
  s.ch[chan].rx.pop_front();
  return b;
}

bool hostio_input_closed(int chan) {
  if (!valid(chan)) return true;
  io_state& s = IO();
  std::lock_guard<std::mutex> lock(s.m);
  // Bytes queued before the close can still be read; the end shows only once they are gone.
  return s.ch[chan].closed && s.ch[chan].rx.empty();
}

void hostio_tx(int chan, const void* data, size_t len) {
  if (!valid(chan)) return;
  io_state& s = IO();
  channel& c = s.ch[chan];
  size_t from = c.captured.size();
  c.captured.append(static_cast<const char*>(data), len);
  // The console's whole lines go to the event script's waits, as the debug prints do.
  if (chan == HOSTIO_CONSOLE)
    for (size_t i = from; i < c.captured.size(); i++)
      if (c.captured[i] == '\n') {
        // A line may span calls: "ab" then "c\n" is heard as "abc", and line_start moves to 4.
        board_events_heard_print(c.captured.substr(c.line_start, i - c.line_start));
        c.line_start = i + 1;
      }
  if (c.sink) c.sink(c.sink_ctx, static_cast<const uint8_t*>(data), len);
}

void hostio_set_tx_sink(int chan, hostio_sink_fn fn, void* ctx) {
  if (!valid(chan)) return;
  IO().ch[chan].sink = fn;
  IO().ch[chan].sink_ctx = ctx;
}

std::string hostio_tx_captured(int chan) { return valid(chan) ? IO().ch[chan].captured : std::string(); }

std::string hostio_tx_since(int chan, size_t* pos) {
  if (!valid(chan)) return std::string();
  const std::string& c = IO().ch[chan].captured;
  // A position past the end is clamped, giving an empty result instead of an exception from
  // substr.
  size_t from = *pos < c.size() ? *pos : c.size();
  *pos = c.size();
  return c.substr(from);
}

// True means the time was reached with no input; false means input is waiting, and the flag is
// left for the delivery to clear.
bool board_wait_host_until(std::chrono::steady_clock::time_point when) {
  io_state& s = IO();
  std::unique_lock<std::mutex> lock(s.m);
  return !s.cv.wait_until(lock, when, [&] { return s.fresh.load(); });
}

bool board_host_input_waiting() { return IO().fresh.load(std::memory_order_acquire); }

void board_deliver_host_input() {
  io_state& s = IO();
  if (!s.fresh.load(std::memory_order_acquire)) return;
  // Callbacks are copied out and called after the lock is released, because a model's handler may
  // call hostio_rx_pop, which takes the same non-recursive mutex.
  hostio_notify_fn fns[HOSTIO_CHANNELS] = {};
  void* ctxs[HOSTIO_CHANNELS] = {};
  bool stop;
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.fresh) return;
    // Cleared before the queues are looked at, so a push that comes after the unlock raises it
    // again for the next delivery.
    s.fresh = false;
    stop = s.stop;
    for (int i = 0; i < HOSTIO_CHANNELS; i++) {
      // A closed channel is announced even when empty, and again at each later delivery, so a
      // handler must cope with having nothing to read.
      if (!s.ch[i].rx.empty() || s.ch[i].closed) {
        fns[i] = s.ch[i].notify;
        ctxs[i] = s.ch[i].notify_ctx;
      }
    }
  }
  for (int i = 0; i < HOSTIO_CHANNELS; i++) {
    if (fns[i]) {
      board_trace(TRACE_INPUT, i, 0);
      fns[i](ctxs[i]);
    }
  }
  // Comes last, so input that arrived before the stop is announced to its model first.
  if (stop) board_request_stop(BOARD_STOP_HOST);
}

// The eight application timers: each posts its tick word while at least one callback is registered,
// and the loop runs the callbacks of a tick in slot order inside the application task.
#include "app.h"
#include "src/system/printk.h"

namespace {

struct app_timer {
  uint32_t count;
  uint32_t period_ms;
  app_timer_cb callback[APP_TIMER_SLOTS];
};
app_timer g_timers[APP_TIMERS];

// Timer 7 has no period and is never started.
constexpr uint32_t PERIODS_MS[APP_TIMERS] = {10000, 1000, 500, 250, 50, 5000, 30000, 0};

bool bad(int timer, app_timer_cb cb) { return timer < 0 || timer >= APP_TIMERS || cb == nullptr; }

void start(int timer) {
  if (g_timers[timer].period_ms) hmsg_timer_start(static_cast<uint32_t>(timer), g_timers[timer].period_ms);
}

}   // namespace

int app_timer_init() {
  for (int t = 0; t < APP_TIMERS; t++) g_timers[t] = app_timer{0, PERIODS_MS[t], {}};
  return 0;
}

int app_timer_register(int timer, app_timer_cb cb) {
  if (bad(timer, cb)) return -1;
  app_timer& t = g_timers[timer];
  int free_slot = -1;
  for (int i = 0; i < APP_TIMER_SLOTS; i++) {
    if (t.callback[i] == cb) return 0;
    if (free_slot < 0 && !t.callback[i]) free_slot = i;
  }
  // A callback that finds no slot must know it: it would never run (a power-key hold never acting).
  if (free_slot < 0) {
    printk("app timer %d: no free callback slot", timer);
    return -1;
  }
  t.callback[free_slot] = cb;
  if (++t.count == 1) start(timer);
  return 0;
}

int app_timer_unregister(int timer, app_timer_cb cb) {
  if (bad(timer, cb) || g_timers[timer].count == 0) return -1;
  app_timer& t = g_timers[timer];
  for (int i = 0; i < APP_TIMER_SLOTS; i++) {
    if (t.callback[i] != cb) continue;
    t.callback[i] = nullptr;
    t.count--;
    cb(APP_TIMER_REMOVED);
    if (t.count == 0) hmsg_timer_stop(static_cast<uint32_t>(timer));
    return 0;
  }
  return 0;
}

int app_timer_tick(int timer) {
  if (timer < 0 || timer >= APP_TIMERS || g_timers[timer].count == 0) return -1;
  // A callback may add or remove callbacks (itself too) while the tick runs: each slot is read as
  // the walk reaches it.
  for (int i = 0; i < APP_TIMER_SLOTS; i++) {
    app_timer_cb cb = g_timers[timer].callback[i];
    if (cb) cb(APP_TIMER_TICK);
  }
  return 0;
}

int app_timer_reset() {
  for (int t = 1; t < APP_TIMERS; t++) {
    for (app_timer_cb& cb : g_timers[t].callback) cb = nullptr;
    g_timers[t].count = 0;
    hmsg_timer_stop(static_cast<uint32_t>(t));
  }
  return 0;
}

int app_timer_count(int timer) {
  return timer < 0 || timer >= APP_TIMERS ? -1 : static_cast<int>(g_timers[timer].count);
}

bool app_timer_holds(int timer, app_timer_cb cb) {
  if (bad(timer, cb)) return false;
  for (app_timer_cb c : g_timers[timer].callback)
    if (c == cb) return true;
  return false;
}

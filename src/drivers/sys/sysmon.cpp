// System monitor. The record is shared by the API's tasks, handlers that bark, and the cyclic check;
// every read-modify-write of it runs under the CPU lock of the caller's context.
#include "sysmon.h"

#include <cstring>

#include "src/drivers/soc/drv_print.h"
#include "src/drivers/soc/wdt.h"

namespace {

// Keeps one record of the watch points and withholds the hardware watchdog's restart once one of
// them goes quiet. sysmon_enable starts a cyclic handler that runs sysmon_tick at half the monitor
// period. Each tick adds that half period to an enabled dog's age, and sysmon_dog_bark sets the
// age back to 0. A dog whose age reaches its limit makes the tick skip wdt_restart. sysmon_init
// has to come first, because it clears the record and sets the shortest period.
struct sysmon_state {
  int16_t cyclic_id;
  uint32_t enabled;
  uint32_t ms;
  uint32_t wdtsets;
  sysmon_dog dogs[SYSMON_DOGS];
};
sysmon_state g_mon;

// The cast turns a negative slot, such as the -1 of a full sysmon_dog_add, into a huge value, so
// one comparison rejects both ends.
bool slot_ok(int slot) { return static_cast<unsigned>(slot) < SYSMON_DOGS; }
uint32_t at_least_min(uint32_t ms) { return ms < SYSMON_MIN_MS ? SYSMON_MIN_MS : ms; }

}   // namespace

void sysmon_init() {
  memset(&g_mon, 0, sizeof g_mon);
  g_mon.ms = SYSMON_MIN_MS;
}

void sysmon_set_ms(uint32_t ms) {
  loc_cpu();
  g_mon.ms = at_least_min(ms);
  unl_cpu();
}

// Switching on while running restarts the check with the current period, so that the shell's "on"
// always leaves a monitor running at the period it was last given.
void sysmon_enable(int on) {
  if (on) {
    if (g_mon.enabled) {
      stp_cyc(g_mon.cyclic_id);
      g_mon.enabled = 0;
    }
    if (g_mon.cyclic_id > 0) del_cyc(g_mon.cyclic_id);
    // Half the period puts two ticks into each watchdog interval: 5 ms apart at the 10 ms minimum.
    // The record's address travels as the handler's argument.
    T_CCYC ccyc{TA_HLNG, reinterpret_cast<VP_INT>(&g_mon), reinterpret_cast<FP>(sysmon_tick), g_mon.ms / 2, 0};
    ER_ID id = acre_cyc(&ccyc);
    g_mon.cyclic_id = static_cast<int16_t>(id > 0 ? id : 0);
    sta_cyc(g_mon.cyclic_id);
    wdt_enable(g_mon.ms);
    g_mon.enabled = 1;
  } else if (g_mon.enabled) {
    stp_cyc(g_mon.cyclic_id);
    del_cyc(g_mon.cyclic_id);
    wdt_disable();
    g_mon.enabled = 0;
  }
}

void sysmon_get_stat(sysmon_stat* out) {
  if (!out) return;
  loc_cpu();
  out->enabled = g_mon.enabled;
  out->ms = g_mon.ms;
  out->wdtsets = g_mon.wdtsets;
  memcpy(out->dogs, g_mon.dogs, sizeof out->dogs);
  unl_cpu();
}

int sysmon_dog_add(uint32_t ms) {
  loc_cpu();
  int slot = -1;
  for (int i = 0; i < SYSMON_DOGS; i++) {
    sysmon_dog& d = g_mon.dogs[i];
    if (d.active) continue;
    d.active = 1;
    // A new dog is not aged until sysmon_dog_enable switches it on, so its owner can finish
    // setting up first.
    d.enabled = 0;
    d.barks = 0;
    d.ms = at_least_min(ms);
    d.ticks = 0;
    slot = i;
    break;
  }
  unl_cpu();
  return slot;
}

int sysmon_dog_enable(int slot, uint32_t on) {
  if (!slot_ok(slot)) return -1;
  loc_cpu();
  g_mon.dogs[slot].enabled = on;
  unl_cpu();
  return 0;
}

int sysmon_dog_remove(int slot) {
  if (!slot_ok(slot)) return -1;
  loc_cpu();
  sysmon_dog& d = g_mon.dogs[slot];
  d.active = d.enabled = d.barks = d.ms = d.ticks = 0;
  unl_cpu();
  return 0;
}

int sysmon_dog_set_callback(int slot, sysmon_callback fn, uintptr_t arg) {
  if (!slot_ok(slot)) return -1;
  loc_cpu();
  g_mon.dogs[slot].callback = fn;
  g_mon.dogs[slot].arg = arg;
  unl_cpu();
  return 0;
}

int sysmon_dog_clear_callback(int slot) { return sysmon_dog_set_callback(slot, nullptr, 0); }

void sysmon_dog_bark(int slot) {
  if (!slot_ok(slot)) return;
  bool handler = sns_ctx();
  if (handler)
    iloc_cpu();
  else
    loc_cpu();
  g_mon.dogs[slot].barks++;
  g_mon.dogs[slot].ticks = 0;
  if (handler)
    iunl_cpu();
  else
    unl_cpu();
}

void sysmon_tick(VP_INT monitor) {
  auto* m = reinterpret_cast<sysmon_state*>(monitor);
  iloc_cpu();
  uint32_t step = m->ms / 2;
  bool silent = false;
  for (int i = 0; i < SYSMON_DOGS && !silent; i++) {
    sysmon_dog& d = m->dogs[i];
    if (!d.active || !d.enabled) continue;
    // Ages are in milliseconds, not calls. With a 100 ms period and a 120 ms limit an unfed dog
    // reads 50, 100, then 150, and is silent on the third tick.
    d.ticks += step;
    if (d.ticks >= d.ms) {
      silent = true;
      printk("dog %d silent (%d >= %d)!", i, static_cast<int>(d.ticks), static_cast<int>(d.ms));
      // The callback runs in the cyclic handler with the CPU locked, so it must be short and must
      // not wait.
      if (d.callback) d.callback(d.arg);
    }
  }
  if (!silent) {
    wdt_restart(m->ms);
    m->wdtsets++;
  }
  iunl_cpu();
}

// The system monitor: a software watchdog over the hardware one. Up to ten watch points ("dogs") each
// report ("bark") within their own limit; a periodic check restarts the hardware watchdog only while
// every enabled dog has reported in time.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int SYSMON_DOGS = 10;
constexpr uint32_t SYSMON_MIN_MS = 10;

using sysmon_callback = void (*)(uintptr_t arg);

struct sysmon_dog {
  uint32_t active;
  uint32_t enabled;
  uint32_t barks;
  uint32_t ms;
  uint32_t ticks;
  sysmon_callback callback;
  uintptr_t arg;
};

struct sysmon_stat {
  uint32_t enabled;
  uint32_t ms;
  uint32_t wdtsets;
  sysmon_dog dogs[SYSMON_DOGS];
};

void sysmon_init();
void sysmon_set_ms(uint32_t ms);
void sysmon_enable(int on);
void sysmon_get_stat(sysmon_stat* out);
int sysmon_dog_add(uint32_t ms);
int sysmon_dog_enable(int slot, uint32_t on);
int sysmon_dog_remove(int slot);
int sysmon_dog_set_callback(int slot, sysmon_callback fn, uintptr_t arg);
int sysmon_dog_clear_callback(int slot);
void sysmon_dog_bark(int slot);
void sysmon_tick(VP_INT monitor);
// Registers the test command "t sysmon".
void sysmon_tcmd_init();

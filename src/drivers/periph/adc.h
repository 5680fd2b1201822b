// The four-channel ADC: polled conversions, change watchers told through the peripheral event task,
// and acquisition clients that collect every sample into their own rings.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int ADC_CHANNELS = 4;
constexpr int ADC_WATCHERS = 8;
constexpr uint32_t ADC_DEFAULT_RATE_MS = 30;
constexpr uint32_t ADC_FULL_SCALE = 1023;
// A conversion takes microseconds; a converter that has not finished after this many polls is given up.
constexpr int ADC_CONVERSION_POLLS = 20000;

// The callback runs in "peri_task" as callback(mask, value 0, value 1, value 2, value 3).
using adc_watch_fn = void (*)(uintptr_t mask, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3);
struct adc_watcher {
  adc_watch_fn callback;
  uint32_t threshold[ADC_CHANNELS];   // 0: the channel is not watched
};

struct adc_acq_channel {
  uint16_t* buffer;   // null: the channel is not collected
  uint32_t size;      // samples
  uint32_t windex;
  uint32_t reserved;
};
struct adc_acq {
  adc_acq_channel ch[ADC_CHANNELS];
};

struct adc_status {
  uint32_t enabled, rate, sampled, nwatchers, triggers, nacqs, served;
};

void adc_init();
void adc_enable();
void adc_disable();
void adc_set_rate(uint32_t ms);
void adc_get_status(adc_status* status);
// Polled reads; they return the previous conversion's values when the converter does not finish.
void adc_read_all(uint32_t* ch0, uint32_t* ch1, uint32_t* ch2, uint32_t* ch3);
void adc_read_raw(uint32_t values[ADC_CHANNELS]);
void adc_read_ch(int channel, uint32_t* value);
void adc_read_ch0(uint32_t* value);
void adc_read_ch1(uint32_t* value);
void adc_read_ch2(uint32_t* value);
void adc_read_ch3(uint32_t* value);
void adc_watch_add(const adc_watcher* watcher);
void adc_watch_remove(const adc_watcher* watcher);
void adc_acq_add(adc_acq* acq);
ER adc_acq_wait(adc_acq* acq, uint32_t threshold);
void adc_acq_remove(adc_acq* acq);
// Conversions the sampler gave up on (test interface).
uint32_t adc_conversion_timeouts();

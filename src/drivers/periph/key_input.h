// Key input: the panel keys on GPIO lines and on the ADC ladder, the IR remote's codes, the button task
// that filters key-event words and hands them to its one key handler, and the key hook that turns them
// into application messages.
#pragma once

#include <cstdint>

#include "kernel.h"

// A key-event word: key id in bits 16-31, 0x1000, event in bits 0-11.
constexpr uint32_t BUTTON_EVENT_MARK = 0x1000;
// Bit 13, beside the event: the word's source never reports a release (the IR remote), so the button
// task hands it once and never repeats it at its time-out. Handlers see the same key and event.
constexpr uint32_t BUTTON_NO_RELEASE = 0x2000;
constexpr int BUTTON_PRESSED = 0, BUTTON_RELEASED = 1, BUTTON_HELD = 2;
constexpr int BUTTON_KEY_LIMIT = 0x38;   // key ids from here on reach no handler
constexpr int BUTTON_EVENT_LIMIT = 3;
constexpr uint32_t HMSG_KEY_PRESS = 0xfffe0000u;
constexpr uint32_t HMSG_KEY_RELEASE = 0xfffea000u;
constexpr int KEY_NONE = 0xffff;   // the ADC ladder's "no key pressed"
constexpr PRI BUTTON_TASK_PRI = 101;
constexpr SIZE BUTTON_TASK_STACK = 1280;
constexpr UINT BUTTON_QUEUE_WORDS = 32;
constexpr RELTIM KEY_SCAN_PERIOD_MS = 30;
constexpr int ADC_KEY_EQUAL_SCANS = 3;   // further equal readings after the first

inline uint32_t button_event(int key, int event) {
  return (static_cast<uint32_t>(key) << 16) | BUTTON_EVENT_MARK | (static_cast<uint32_t>(event) & 0xfffu);
}

using button_handler = void (*)(int key, int event);

// Shared with the application.
extern volatile uint32_t ir_key_active;
extern volatile uint32_t ir_repeat_hold;

// Start-up: the key hook's state (application-queue start), the button task (key-input stage), the
// scans.
void key_hook_init();
void button_task_start();
void key_input_start();
void adc_key_start();
void ir_key_start();

void button_post_event(int key, int event);
void button_post_event_isr(int key, int event);
// As button_post_event, for a source that reports no release: the word carries BUTTON_NO_RELEASE.
void button_post_event_no_release(int key, int event);
void button_hook_register(button_handler handler);
void button_hook_unregister(button_handler handler);
void button_set_repeat(uint32_t ms);
// Ends the button task's loop after the word it is waiting for.
void button_task_stop();
ID button_task_id();

void key_hook_install();
void key_hook_remove();
void key_hook(int key, int event);
void key_hook_set_min_interval(uint32_t ms);
// The key-input configuration word the application stores for its own key handling.
void key_set_config(uint32_t value);
uint32_t key_get_config();

// The scans and the IR callback (exposed for tests).
void gpio_key_scan(VP_INT);
void adc_key_scan(VP_INT);
void ir_key_distribution(uint32_t code);

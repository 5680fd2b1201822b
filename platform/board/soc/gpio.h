// The chip's three GPIO banks (register pages 0x70009000, 0x7000a000, 0x7000e000), 32 pins each: per
// pin the choice between its hardware function and software control, direction, output latch, and an
// interrupt trigger (edge or level, polarity, both edges). Each bank folds its pending pins into one
// interrupt-controller line (10, 11, 30). What drives the input pins (keys, card detect, the sensor's
// frame start) comes from tests and the event script through the test interface below.
#pragma once

#include <cstdint>

constexpr int GPIO_BANKS = 3;
constexpr int GPIO_PINS = 96;
constexpr uint32_t GPIO_BANK_BASE[GPIO_BANKS] = {0x70009000u, 0x7000a000u, 0x7000e000u};
constexpr int GPIO_BANK_INTC_LINE[GPIO_BANKS] = {10, 11, 30};

// Needs the interrupt controller attached first. Registers the event verb "gpio <pin> <0|1>".
void gpio_attach();
void gpio_register_verbs();

// Test interface. What the outside world drives on a pin (inputs idle high: the board's pull-ups).
void gpio_model_set_input(int pin, bool level);
// The level on the pin: the output latch for a software output, the outside world's level otherwise.
bool gpio_model_pin_level(int pin);
// Whether the pin is a software-controlled output.
bool gpio_model_is_output(int pin);
// Whether the pin is given to its hardware function (the peripheral behind it drives or reads it).
bool gpio_model_is_hw_function(int pin);

// What the chip drives on a pin reaches whatever is wired to it (a supply switch, a reset line): the
// hook runs whenever the pin's level changes, whoever changed it. One hook per pin; null removes it.
using gpio_level_hook = void (*)(int pin, bool level, void* ctx);
void gpio_model_on_level(int pin, gpio_level_hook fn, void* ctx);
// What the board wires to a pin (the flash unit on the trigger line) listens on a hook of its own, so
// that a test's hook on the same pin leaves it wired. One per pin; null removes it.
void gpio_model_wire(int pin, gpio_level_hook fn, void* ctx);
// Pins whose every level change is printed to standard error with its simulated time ("camsim: gpio
// 13 1 at 12.034000 s"), for a runner's --watch-gpio; kept across attaches. False for a pin outside 0-95.
bool gpio_model_watch(int pin);

// GPIO: 96 pins in three banks of 32; per pin hardware function or software control, direction,
// levels, and the banks' interrupt logic that brings pin interrupts to the line manager as 32 + pin.
#pragma once

#include <cstdint>

constexpr int GPIO_PIN_COUNT = 96;

enum gpio_func {
  GPIO_FUNC_SW_INPUT = 0,
  GPIO_FUNC_SW_OUTPUT = 1,
  GPIO_FUNC_HW = 2,
};

void gpio_init();
void gpio_set_func(uint32_t pin, uint32_t func);
void gpio_set(uint32_t pin);
void gpio_clr(uint32_t pin);
void gpio_get(uint32_t pin, uint16_t* level);
int gpio_get_info(uint32_t pin, uint8_t* is_hardware, uint8_t* level);
int gpio_count();

// The banks' interrupt logic, which the interrupt controller driver drives for lines 32-127 (pin =
// line - 32) and the interrupt entry decodes.
void gpio_irq_set_trigger(uint32_t pin, bool sense, bool both_edges, bool event);
void gpio_irq_enable(uint32_t pin);
void gpio_irq_disable(uint32_t pin);   // and clears a latched edge
void gpio_irq_clear(uint32_t pin);
int gpio_irq_lowest_pending(int bank);   // the pin (0-95) of the bank's lowest pending interrupt, or -1

// One pin's hardware-function bit alone (mask and direction untouched): for a peripheral whose
// signal shares a pin with another function.
void gpio_set_hw_bit(uint32_t pin, bool hw);
// A bank's function and mask words, saved and put back around a temporary change of its pins.
void gpio_get_bank_func(int bank, uint32_t* afsel, uint32_t* mask);
void gpio_set_bank_func(int bank, uint32_t afsel, uint32_t mask);

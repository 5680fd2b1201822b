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

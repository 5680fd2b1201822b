// The peripheral event task "peri_task": runs, in task context and in posting order, the callbacks
// that the UART receive interrupt, the ADC sampler and the IR receiver post from interrupt context.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int PERI_QUEUE_WORDS = 128;
constexpr PRI PERI_TASK_PRI = 16;
constexpr SIZE PERI_TASK_STACK = 1024;

enum peri_event_kind { PERI_EVENT_UART = 1, PERI_EVENT_ADC = 2, PERI_EVENT_IR = 3 };

using peri_uart_fn = void (*)(uint8_t byte);
using peri_adc_fn = void (*)(uintptr_t arg, uint32_t ch0, uint32_t ch1, uint32_t ch2, uint32_t ch3);
using peri_ir_fn = void (*)(uint32_t code);

void peri_task_start();
// Posts from interrupt handlers (task context works too). An event that does not fit whole is dropped.
void peri_task_dispatch_uart(peri_uart_fn callback, uint8_t byte);
void peri_task_dispatch_adc(peri_adc_fn callback, uintptr_t arg, uint32_t ch0, uint32_t ch1, uint32_t ch2,
                            uint32_t ch3);
void peri_task_dispatch_ir(peri_ir_fn callback, uint32_t code);
ID peri_task_id();

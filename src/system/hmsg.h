// The application message queue: every event meant for the camera application is one 32-bit word in
// one kernel data queue, posted by anybody without blocking, read only by "Host Control Manager".
// Eight timer slots post their ticks (0x000a0000 + slot) into the same queue.
#pragma once

#include <cstdint>

#include "kernel.h"

using hmsg_code_t = uint32_t;

constexpr int HMSG_TIMERS = 8;
constexpr uint32_t HMSG_QUEUE_WORDS = 128;
constexpr hmsg_code_t HMSG_TIMER_TICK = 0x000a0000u;

void hmsg_init();
ER hmsg_post(hmsg_code_t code);
ER hmsg_rcv(hmsg_code_t* code);
ER hmsg_trcv(hmsg_code_t* code, TMO timeout_ms);
int hmsg_timer_start(uint32_t slot, RELTIM period_ms);
int hmsg_timer_stop(uint32_t slot);

// The interrupt controller (vic_) and the interrupt-line manager (request_irq, irq_). Lines 0-31 are the
// controller's, 32-127 the GPIO pins (32 + pin). A driver attaches a handler only through
// request_irq; up to five hooks share a line, and one common dispatcher serves every requested line.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int IRQ_LINES = 128;
constexpr int IRQ_HOOKS = 5;

// Trigger types of vic_set_type.
enum vic_trigger {
  VIC_RISING_EDGE = 0,
  VIC_FALLING_EDGE = 1,
  VIC_BOTH_EDGES = 2,
  VIC_LOW_LEVEL = 3,
  VIC_HIGH_LEVEL = 4,
};

// Flags of request_irq.
constexpr uint32_t IRQF_MASK_WHILE_RUNNING = 0x1;
constexpr uint32_t IRQF_SHARED = 0x2;
constexpr uint32_t IRQF_OPTION = 0x4;

// Results of request_irq.
constexpr int IRQ_ERR_LINE = -1;
constexpr int IRQ_ERR_FULL = -2;
constexpr int IRQ_ERR_NOT_SHARED = -3;   // a shared request on a line taken without sharing
constexpr int IRQ_ERR_TAKEN = -4;        // an unshared request on a line in use or once shared

using irq_handler = void (*)(uintptr_t arg);

struct irq_hook {
  uint32_t enabled;
  uint32_t mask_while_running;
  irq_handler handler;   // null: a free slot
  uintptr_t arg;
};

struct irq_line {
  uint32_t installed;
  uint32_t shared;
  uint32_t option;
  int32_t hook_count;
  irq_hook hooks[IRQ_HOOKS];
  uint32_t count_high;
  uint32_t count_low;
};

// One line's information for irq_get_info.
struct irq_info {
  uint32_t line;
  uint32_t installed;
  uint32_t flags;   // IRQF_MASK_WHILE_RUNNING when any hook has it, IRQF_SHARED, IRQF_OPTION
  uint32_t enabled_hooks;
  uint32_t count_high;
  uint32_t count_low;
};

// ---- Controller ----
void vic_set_type(uint32_t line, uint32_t type);
void vic_enable(uint32_t line);
void vic_disable(uint32_t line);
int vic_clear_edge(uint32_t line);
// The raw input of a controller line (0-31) before masking: 1 while it is active.
int vic_line_raw(uint32_t line);
// Run by the reset code before the kernel starts: every line disabled and acknowledged, and the
// controller's mask routines handed to the kernel's dis_int / ena_int.
void vic_reset();
uint32_t vic_irq_status();                  // the pending, enabled lines (bit n = line n)
void vic_make_rising_edge(uint32_t line);   // sense and event bits only, the both-edges bit kept
uint32_t vic_get_enable_mask();
void vic_set_enable_bits(uint32_t mask);
void vic_clear_enable_bits(uint32_t mask);
int vic_mask_all(uint32_t* save, uint32_t* save2);
int vic_unmask_all(const uint32_t* save);
// The twins for the second mask word that this chip does not have.
uint32_t vic2_get_enable_mask();
void vic2_set_enable_bits(uint32_t mask);
void vic2_clear_enable_bits(uint32_t mask);
int vic2_unmask_all(const uint32_t* save);

// ---- Line manager ----
void irq_init();
int request_irq(uint32_t line, uint32_t flags, irq_handler handler, uintptr_t arg);
void irq_enable(uint32_t line, irq_handler handler);
void irq_disable(uint32_t line, irq_handler handler);
void irq_free(uint32_t line, irq_handler handler);
void irq_clear(uint32_t line, irq_handler handler);
int irq_get_info(irq_info* records, int capacity, int first, int count);
void irq_reset_counts();
void irq_dispatch(INTNO line);

// Test access to a line's record (read only).
const irq_line* irq_line_record(uint32_t line);

// The interrupt entry's decoder and the processor's interrupt masking primitives. The masks change
// only the status word; they do not nest or count, so a caller that masks restores what it found
// (cpu_irq_save / cpu_irq_restore).
#pragma once

#include <cstdint>

// Which of the 128 interrupt numbers to serve: 0-31 controller lines, 32 + n GPIO pin n (lines 10, 11
// and 30 stand for the banks); -1 when nothing is pending.
int irq_decode();

void cpu_irq_disable();   // IRQ and FIQ masked
void cpu_irq_enable();    // both open
uintptr_t cpu_irq_disable_pass(uintptr_t word);
uintptr_t cpu_irq_enable_pass(uintptr_t word);
void cpu_irq_mask();   // IRQ only

// Masks IRQ and FIQ and returns the status word as it was, for cpu_irq_restore.
uint32_t cpu_irq_save();
void cpu_irq_restore(uint32_t saved);

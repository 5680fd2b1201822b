// Interrupt-line manager: one record per line with five hook slots, the common dispatcher defined with
// the kernel for every requested line, counts, and the reports of interrupts nobody handled.
//
// Task-context changes and reads of the table run with IRQ and FIQ masked; the dispatcher runs in
// interrupt context and reads the table without a lock.
#include "irq.h"

#include <cstring>

#include "cpu_irq.h"
#include "drv_print.h"

namespace {

irq_line g_lines[IRQ_LINES];

irq_hook* find_hook(irq_line& l, irq_handler handler) {
  for (irq_hook& h : l.hooks)
    if (h.handler == handler) return &h;
  return nullptr;
}

bool any_enabled(const irq_line& l) {
  for (const irq_hook& h : l.hooks)
    if (h.handler && h.enabled) return true;
  return false;
}

// Clears the matching hook's enable; true when one matched. Masks the line when no hook is left
// enabled. Called with the CPU locked.
bool disable_hook(uint32_t line, irq_handler handler) {
  irq_line& l = g_lines[line];
  irq_hook* h = find_hook(l, handler);
  if (!h) return false;
  h->enabled = 0;
  if (!any_enabled(l)) dis_int(line);
  return true;
}

}   // namespace

void irq_init() { memset(g_lines, 0, sizeof g_lines); }

int request_irq(uint32_t line, uint32_t flags, irq_handler handler, uintptr_t arg) {
  if (line >= IRQ_LINES) return IRQ_ERR_LINE;
  if (!handler) return IRQ_ERR_LINE;   // a null handler would read as a free slot
  uint32_t s = cpu_irq_save();
  irq_line& l = g_lines[line];
  int result = 0;
  if (l.hook_count >= IRQ_HOOKS) {
    printk("irq %d already has %d handlers!", static_cast<int>(line), l.hook_count);
    result = IRQ_ERR_FULL;
  } else if (flags & IRQF_SHARED) {
    if (l.hook_count > 0 && !l.shared) {
      printk("irq %d was requested without sharing!", static_cast<int>(line));
      result = IRQ_ERR_NOT_SHARED;
    }
  } else if (l.hook_count > 0 || l.shared) {
    printk("irq %d was requested with sharing!", static_cast<int>(line));
    result = IRQ_ERR_TAKEN;
  }
  if (result == 0) {
    if (flags & IRQF_SHARED) l.shared = 1;
    if (flags & IRQF_OPTION) l.option = 1;
    irq_hook* slot = find_hook(l, nullptr);
    *slot = irq_hook{0, (flags & IRQF_MASK_WHILE_RUNNING) ? 1u : 0u, handler, arg};
    l.hook_count++;
    if (!l.installed) {
      dis_int(line);
      T_DINH dinh{TA_HLNG, reinterpret_cast<FP>(irq_dispatch)};
      def_inh(line, &dinh);
      l.installed = 1;
    }
  }
  cpu_irq_restore(s);
  return result;
}

void irq_enable(uint32_t line, irq_handler handler) {
  if (line >= IRQ_LINES || !handler) return;
  uint32_t s = cpu_irq_save();
  if (irq_hook* h = find_hook(g_lines[line], handler)) {
    h->enabled = 1;
    ena_int(line);
  }
  cpu_irq_restore(s);
}

void irq_disable(uint32_t line, irq_handler handler) {
  if (line >= IRQ_LINES || !handler) return;
  uint32_t s = cpu_irq_save();
  disable_hook(line, handler);
  cpu_irq_restore(s);
}

void irq_free(uint32_t line, irq_handler handler) {
  if (line >= IRQ_LINES || !handler) return;
  uint32_t s = cpu_irq_save();
  if (disable_hook(line, handler)) {
    irq_line& l = g_lines[line];
    irq_hook* h = find_hook(l, handler);
    h->handler = nullptr;
    h->arg = 0;
    l.hook_count--;
  }
  cpu_irq_restore(s);
}

void irq_clear(uint32_t line, irq_handler handler) {
  if (line >= IRQ_LINES || !handler) return;
  vic_clear_edge(line);
}

int irq_get_info(irq_info* records, int capacity, int first, int count) {
  if (!records) return -1;
  if (capacity <= 0) return -2;
  if (count > capacity || count < 0) return -3;
  if (first < 0 || first > IRQ_LINES - 1) return -4;
  if (first + count > IRQ_LINES) return -5;
  uint32_t s = cpu_irq_save();
  for (int i = 0; i < count; i++) {
    const irq_line& l = g_lines[first + i];
    uint32_t flags = 0, enabled = 0;
    if (l.shared) flags |= IRQF_SHARED;
    if (l.option) flags |= IRQF_OPTION;
    for (const irq_hook& h : l.hooks) {
      if (h.mask_while_running) flags |= IRQF_MASK_WHILE_RUNNING;
      if (h.enabled) enabled++;
    }
    records[i] = irq_info{static_cast<uint32_t>(first + i), l.installed, flags, enabled, l.count_high, l.count_low};
  }
  cpu_irq_restore(s);
  return count;
}

void irq_reset_counts() {
  uint32_t s = cpu_irq_save();
  for (irq_line& l : g_lines) l.count_high = l.count_low = 0;
  cpu_irq_restore(s);
}

void irq_dispatch(INTNO line) {
  if (line >= IRQ_LINES) return;
  irq_line& l = g_lines[line];
  if (++l.count_low == 0) l.count_high++;
  int handled = 0;
  for (irq_hook& h : l.hooks) {
    irq_handler fn = h.handler;
    if (!fn || !h.enabled) continue;
    bool mask = h.mask_while_running != 0;
    if (mask) vic_disable(line);
    fn(h.arg);
    handled++;
    // A handler may have disabled its own hook (a one-shot): the line is not opened again then.
    if (mask && any_enabled(l)) vic_enable(line);
  }
  if (handled == 0) {
    printk("spurious interrupt on %d ...!", static_cast<int>(line));
    printk_flush();
  }
}

const irq_line* irq_line_record(uint32_t line) { return line < IRQ_LINES ? &g_lines[line] : nullptr; }

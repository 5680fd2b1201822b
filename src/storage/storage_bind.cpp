// How the card layer reaches its neighbours on this chip: the flash-I/O selection of storage start-up
// and the interrupt, GPIO and clock drivers. The card layer names these services in its own forms
// (sd_services.h); this file binds them. It is kept apart from the start-up so that a test bench
// can stand in for any of them without taking the rest.
#include <cstdint>

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/nand/nand.h"
#include "src/storage/storage_start.h"

namespace {

constexpr uint32_t FIO_SECOND_SELECT_SETTLE_MS = 1;

// The card layer's handlers take a pointer; the line manager's take a word: one trampoline per line.
struct card_irq {
  void (*handler)(void*);
  void* arg;
};
card_irq g_card_irqs[IRQ_LINES];

void trampoline(uintptr_t line) {
  const card_irq& h = g_card_irqs[line];
  if (h.handler) h.handler(h.arg);
}

}   // namespace

int fio_select(int device, int lock) {
  if (lock && fio_mutex() > 0 && !sns_ctx()) loc_mtx(fio_mutex());
  // The second device's pins need a moment after they are switched over.
  if (fio_unit_route(device) && device == 4 && !sns_ctx()) dly_tsk(FIO_SECOND_SELECT_SETTLE_MS);
  return 0;
}

void fio_release(int lock) {
  if (lock && fio_mutex() > 0 && !sns_ctx()) unl_mtx(fio_mutex());
}

int irq_request(int line, int flags, void (*handler)(void*), void* arg) {
  if (line < 0 || line >= IRQ_LINES || !handler) return IRQ_ERR_LINE;
  g_card_irqs[line] = card_irq{handler, arg};
  return request_irq(static_cast<uint32_t>(line), static_cast<uint32_t>(flags), trampoline,
                     static_cast<uintptr_t>(line));
}
int irq_enable(int line, void (*)(void*)) {
  if (line < 0 || line >= IRQ_LINES) return -1;
  irq_enable(static_cast<uint32_t>(line), trampoline);
  return 0;
}
void irq_clear(int line, void (*)(void*)) {
  if (line >= 0 && line < IRQ_LINES) irq_clear(static_cast<uint32_t>(line), trampoline);
}
void vic_set_type(int line, int type) { vic_set_type(static_cast<uint32_t>(line), static_cast<uint32_t>(type)); }
void rct_set_sd_divider() { rct_set_sd_clk(); }
void gpio_set_func(int pin, int func) { gpio_set_func(static_cast<uint32_t>(pin), static_cast<uint32_t>(func)); }
void gpio_set(int pin) { gpio_set(static_cast<uint32_t>(pin)); }
void gpio_clr(int pin) { gpio_clr(static_cast<uint32_t>(pin)); }
void gpio_get(int pin, uint16_t* level) { gpio_get(static_cast<uint32_t>(pin), level); }

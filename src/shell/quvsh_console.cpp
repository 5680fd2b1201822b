// The console device of a root shell: UART 0.
#include "quvsh.h"
#include "src/drivers/soc/uart.h"

int quvsh_console_getc(void*, char* c, int timeout_ms) {
  int r = timeout_ms <= 0 ? uart_getc(0) : uart_getc_timeout(0, timeout_ms);
  if (r < 0) return r;
  *c = static_cast<char>(r);
  return r;
}

int quvsh_console_putc(void*, int c, int) {
  uart_putc(0, static_cast<uint8_t>(c));
  return 0;
}

int quvsh_console_flush(void*) { return 0; }

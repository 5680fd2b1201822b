// The system core's print, boot-parameter and task-name services, for a build without the system core
// (the drivers' library on its own): prints go to the board's capture, no boot parameter is given.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io.h"
#include "src/drivers/soc/drv_print.h"

int printk(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > 0) board_debug_print(line, strnlen(line, sizeof line));
  return 0;
}

void printk_flush() {}
int bp_exists(const char*, const char*) { return 0; }
void task_set_name(ID, const char*) {}

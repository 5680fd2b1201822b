// What the drivers use of the system core's print layer and boot parameters (declared as the system
// core declares them; the drivers' library links against it).
#pragma once

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printk_flush();
int bp_exists(const char* key, const char* value);
#include "kernel.h"
void task_set_name(ID tid, const char* name);

// The shell test commands of the peripheral drivers.
#include "periph_start.h"

void periph_test_cmds_register() {}

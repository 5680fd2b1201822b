// Boots the peripheral drivers as the main task does: memory pools, the application queue, the drivers
// stage; then the test's body runs as the first task. Application messages posted meanwhile are
// collected by a task of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "../drv_harness.h"

struct periph_options {
  bool app_queue = true;   // hmsg_init (which also sets up the key hook's state)
  bool drivers = true;     // drivers_init
  bool collect = true;     // a task that collects every application message
};

void periph_boot(void (*body)(), const periph_options& opt = periph_options());
// Application messages collected so far.
const std::vector<uint32_t>& periph_messages();

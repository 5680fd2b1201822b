// Program switching: the program image in a file started in place of the running program.
#pragma once

#include <cstdint>

// Loads the image at path and starts it at load_address; returns (-1, the system unchanged) only when
// the file cannot be read whole or the image does not lie in DRAM at load_address. The failures go to
// the debug print.
int morph(const char* path, uint32_t load_address);

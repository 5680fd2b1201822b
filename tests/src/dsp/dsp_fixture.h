// The DSP interface on a board with the chip's models and the DSP model: a kernel with the firmware's
// interrupt entry and tick, the memory map and pools, the message queues, the DSP interface started
// (iav_init) and, unless asked otherwise, the microcode images in place and the DSP booted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "kernel.h"

struct dsp_fixture_options {
  bool place_ucode = true;     // the three images at their addresses, the loader marked done
  int corrupt_image = -1;      // 0-2: flip a byte of that image after placing it
  bool start_loader = false;   // run ucld_init instead of marking the loader done
  bool boot = true;
  int mode = 0;
  bool debug_print = false;
  bool drivers = false;   // every driver started (the sensor needs I2C and GPIO), not only the interrupts
};

// Boots the board; 'body' runs in the first task (priority 10) after the set-up.
void dsp_fixture_boot(void (*body)(VP_INT), const dsp_fixture_options& opt = dsp_fixture_options());
std::vector<std::string> dsp_prints_with(const std::string& part);
bool dsp_printed(const std::string& text);

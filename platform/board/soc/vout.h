// The video-output controller's register page (0x60008000), as far as it is modelled yet: plain
// register storage with channel 0's control word in its reset state (the display not started), which
// the clock driver reads to decide whether to start the video-output PLL and whether the controller is
// clocked. The controller itself (timing, planes, the frame interrupt) is not modelled here.
#pragma once

#include <cstdint>

constexpr uint32_t VOUT_BASE = 0x60008000u;

void vout_attach();

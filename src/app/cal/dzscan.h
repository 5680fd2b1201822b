// The digital-zoom scan (application 43): a list of steps on the card, each a pair of numbers handed to
// the image pipeline, worked through one step a boot. After each step its result and the list's
// position go back to the card and the camera reboots; the start-up returns to the scan while the
// system mode is 5.
//
// The list, "D:\dzscan.bin" (or "D:\dzscanc.bin", a scan with a status file per step; the first wins):
//   0 N steps   1 the next step   2 + 3i step i: first number, second number, result (2 passed, 1 failed)
#pragma once

#include <cstdint>

constexpr int DZSCAN_APP = 43;
constexpr int DZSCAN_MAX_STEPS = 96;
constexpr uint32_t DZSCAN_SYSTEM_MODE = 5;

int dzscan_on_message(uint32_t word);
int dzscan_start();
int dzscan_stop();
// Works through the list: at most one step, then the reboot. 0 when a step ran (and the board was
// asked to reboot), 1 when the list was done, -1 when it is missing or cannot be read or written.
int dzscan_run();

// Application 13 "Firmfl": asks whether to program the firmware file the card check found on a card
// (its drive in sys_status.marker_drive) and runs the update through the asynchronous operations; a
// finished update puts the car defaults in place of the preferences and powers the camera off.
#pragma once

#include <cstdint>

int fw_update_start();
int fw_update_on_message(uint32_t word);
int fw_update_stop();
// Back to the state of a start (tests).
void fw_update_reset();

// Application 37, "MSC": the camera's drives as USB mass-storage units for a PC.
#pragma once

#include <cstdint>

int app_msc_start();
int app_msc_stop();
int app_msc_on_message(uint32_t word);
// A host took the device within the start's second (1), or the cable brought power only (charger 1).
uint32_t app_msc_host_seen();
uint32_t app_msc_charger_only();
// Back to the state of a start (tests).
void app_msc_reset();

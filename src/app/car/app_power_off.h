// Application 12 "PowerOff" (the application table's record): the goodbye picture, the preferences
// saved, the middleware's power-off preparation (its end, 0x40060000, cuts the power).
#pragma once

#include <cstdint>

int power_off_start();
int power_off_on_message(uint32_t word);
int power_off_stop();

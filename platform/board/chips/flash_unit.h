// A flash unit on the trigger line (GPIO 9): while the line is high it lights the scene with its
// strength times the light of a bright overcast day (the scene's brightness 1), in daylight's colour
// (the lamp D65: the white balance a flash still takes is daylight's). The board as built has none
// (strength 0); the event verb "flash_unit N" fits one. The line is high as software drives it (a GPIO
// flash, the preflash) or as the video input's strobe drives it (a pulse flash): either way the unit
// fires from the line's rise for as long as it stays high, at most for the time its charge lasts
// (FLASH_UNIT_BURN_S): a line held high longer gives no more light, so the still's GPIO flash (the
// line high for a few ticks) gives the light of the preflash (its busy-wait of under a millisecond),
// whose frame the still's exposure is metered on.
//
// A rolling shutter exposes each row over its own interval: the sensor asks how much flash light fell
// in a row's interval, so a pulse lights the rows whose exposure it overlaps.
#pragma once

#include <cstdint>

constexpr int FLASH_UNIT_GPIO = 9;
constexpr float FLASH_UNIT_MAX = 1000.0f;
constexpr double FLASH_UNIT_BURN_S = 0.001;

// Needs the GPIO model attached first. Registers the event verb.
void flash_unit_attach();
// The flash light that fell in [t0, t1] (s): strength x seconds the unit was firing then. Safe from the
// render threads.
double flash_unit_light(double t0, double t1);
// Red, green and blue of the flash's light (green 1).
const float* flash_unit_colour();

// Test interface.
void flash_unit_set_strength(float strength);
uint32_t flash_unit_firings();   // rising edges of the line while a unit is fitted

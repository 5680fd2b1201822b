// The on-chip TV encoder: its registers are words at 0x80-0x180 of the video-output page (one byte
// value each), reached through the video-output controller's bus handler. It encodes composite NTSC
// or PAL from the controller's 8-bit samples when its subcarrier is programmed, and passes the
// component formats to the analog DACs otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "vout.h"

constexpr uint32_t TVE_FIRST_REG = 0x80, TVE_LAST_REG = 0x180;

enum tve_standard { TVE_COMPONENT = 0, TVE_NTSC = 1, TVE_PAL = 2 };

void tve_reset();
bool tve_owns(uint32_t offset);
uint32_t tve_read(uint32_t offset);
void tve_write(uint32_t offset, uint32_t value);

// The standard the subcarrier increment (0x80-0x8c) selects.
tve_standard tve_model_standard();
// What the TV output shows: the mode's size, both fields of an interlaced mode woven into one frame.
bool tve_model_compose(vout_picture* out, std::string* why);

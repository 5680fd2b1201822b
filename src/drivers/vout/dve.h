// The on-chip digital video encoder behind VOUT channel 0: composite NTSC and PAL and the analog
// component formats up to 1080i. Its registers are words at 0x80-0x180 of the VOUT page.
#pragma once

#include <cstdint>

#include "vdev.h"

int dve_register();
int dve_set_mode(vout_tve_dev* dev, uint32_t mode, uint32_t format, uint32_t variant);
int dve_setup_ntsc(vout_tve_dev* dev, uint32_t variant, uint32_t flag);
int dve_setup_pal(vout_tve_dev* dev, uint32_t variant, uint32_t flag);
int dve_set_ctrl_bit5(vout_tve_dev* dev, uint32_t on);
int dve_set_format(vout_tve_dev* dev, uint32_t format);

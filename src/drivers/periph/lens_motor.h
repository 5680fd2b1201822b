// The motorised lens module's driver: a focus and a zoom stepping motor behind the module's driver
// chip on the I2C bus (instance 0, 0x18 / 0x19). The module wires strap bit 12; its chip answers with
// its identification word and the module's lens kind. The module's tuning (travel, search limits,
// step unit, speeds) is this driver's. It has no calibration data and no shutter; its aperture stays
// open (no iris moves), and it reports the iris capability, by which the pipeline gathers AF statistics.
#pragma once

#include <cstdint>

#include "lens.h"

constexpr uint32_t LENS_MODULE_STRAP = 1u << 12;
constexpr uint32_t LENS_MODULE_WRITE = 0x18, LENS_MODULE_READ = 0x19;
constexpr uint16_t LENS_MODULE_ID = 0x4c4d;
constexpr uint32_t LENS_MODULE_FOCUS_STEPS = 2000, LENS_MODULE_ZOOM_STEPS = 1100;
constexpr uint32_t LENS_MODULE_NEAR_LIMIT = 40, LENS_MODULE_FAR_LIMIT = 1960;
constexpr uint16_t LENS_MODULE_UNIT = 8;   // motor steps per focus step

// The module's operations when its chip answers (its kind then known), else null.
const lens_ops* lens_module_probe();

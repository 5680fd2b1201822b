// The motorised lens module's driver: a focus and a zoom stepping motor behind the module's driver
// chip on the I2C bus (instance 0, 0x18 / 0x19). The module wires strap bit 12; its chip answers with
// its identification word and the module's lens kind. The module's tuning (travel, search limits,
// step unit, speeds) is this driver's. Both motors home to position 0. It has no shutter; its
// aperture stays open (no iris moves), and it reports the iris capability, by which the pipeline
// gathers AF statistics. Its focus calibration is what start-up hands it from the stored data: the
// record the focus calibration makes of its measurements (make_cal_data), in the layout below.
#pragma once

#include <cstdint>

#include "lens.h"

constexpr uint32_t LENS_MODULE_STRAP = 1u << 12;
constexpr uint32_t LENS_MODULE_WRITE = 0x18, LENS_MODULE_READ = 0x19;
constexpr uint16_t LENS_MODULE_ID = 0x4c4d;
constexpr uint32_t LENS_MODULE_FOCUS_STEPS = 2000, LENS_MODULE_ZOOM_STEPS = 1100;
constexpr uint32_t LENS_MODULE_NEAR_LIMIT = 40, LENS_MODULE_FAR_LIMIT = 1960;
constexpr uint16_t LENS_MODULE_UNIT = 8;   // motor steps per focus step
// The focus calibration record, as stored and as the lens's calibration data read: byte 0 the zoom
// points (1-12), per point the sharpest focus position (u32 from byte 4) and its zoom position (u32
// from 0x204, rising), in motor steps.
constexpr uint32_t LENS_MODULE_CAL_POINTS = 12, LENS_MODULE_CAL_FOCUS_AT = 4, LENS_MODULE_CAL_ZOOM_AT = 0x204;
constexpr uint32_t LENS_MODULE_CAL_BYTES = LENS_MODULE_CAL_ZOOM_AT + 4 * LENS_MODULE_CAL_POINTS;
static_assert(LENS_MODULE_CAL_BYTES <= LENS_CALIB_BYTES);

// The module's operations when its chip answers (its kind then known), else null.
const lens_ops* lens_module_probe();

// The G-sensor: the accelerometer on I2C sampled every 50 ms while the car recorder runs, converted to
// milli-g with the stored calibration offsets, the last sample kept for the data log; a change between
// two samples above the sensitivity's threshold marks the clip for locking when it closes. The
// diagnostic page calibrates the sensor and shows the three values.
#pragma once

#include <cstdint>

#include "car_clip.h"

constexpr int GSENSOR_READ_ADDR = 0x39, GSENSOR_WRITE_ADDR = 0x38;   // 8-bit forms
constexpr int GSENSOR_REG_X = 0x41, GSENSOR_REG_ID = 0x4e;
constexpr int GSENSOR_THRESHOLD_STEP = 150;   // milli-g per step of the sensitivity
constexpr int GSENSOR_LOCK_ICON = 491, GSENSOR_XYZ_OBJECT = 499, GSENSOR_XYZ_SLOT = 301;
constexpr uint32_t GSENSOR_MIN_CLIP_SECONDS = 3;

struct gsensor_state {
  int16_t sample[3];   // milli-g with the offsets: what the data log writes
  int16_t offset[3];
  int16_t current[3];
  int16_t previous[3];
  char text[40];
};
extern gsensor_state gsensor;

void gsensor_monitor(int why);   // application timer 4
void gsensor_calibrate();
void gsensor_show_xyz();

// Milli-g of a raw register value (two's complement in 8 bits), truncated toward zero.
int gsensor_milli_g(uint16_t raw);

// The accelerometer's registers: the I2C driver's, or a test's (nullptr: the driver's). 0 when read.
struct gsensor_bus_ops {
  int (*read)(uint32_t reg, uint16_t* value);
};
void gsensor_set_bus_ops(const gsensor_bus_ops* ops);

// The car's three-axis accelerometer on I2C bus 0 at 0x38 / 0x39 (7-bit 0x1c): registers 0x41, 0x42 and
// 0x43 hold X, Y and Z as signed 8-bit values at 64 counts per g, 0x4e an identification byte. At rest
// in its mounting position it reads (0, 0, 64).
//
// Event verbs "accel X Y Z" (the readings at rest from now on) and "jolt x|y|z COUNTS MS" (COUNTS more
// on one axis for MS milliseconds).
#pragma once

#include <cstdint>

constexpr int ACCEL_I2C_BUS = 0;
constexpr uint8_t ACCEL_I2C_ADDR7 = 0x1c;   // 0x38 / 0x39
constexpr uint8_t ACCEL_REG_X = 0x41, ACCEL_REG_ID = 0x4e;
constexpr uint8_t ACCEL_ID = 0x05;
constexpr int ACCEL_COUNTS_PER_G = 64;

// Needs the I2C master attached first.
void accelerometer_attach();
void accelerometer_register_verbs();

// Test interface: the readings at rest, and a jolt on axis 0-2 now.
void accelerometer_set(int x, int y, int z);
void accelerometer_jolt(int axis, int counts, uint32_t ms);
// What the chip reads now on axis 0-2 (clamped to -128..127).
int accelerometer_reading(int axis);

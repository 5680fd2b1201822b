// The two-axis angular-rate gyro of a board configured for gyro stabilisation, on ADC channels 1 (its
// yaw: the picture's motion across) and 2 (its pitch: up and down). Each channel sits at its own zero
// point and swings by GYRO_COUNTS_PER_DPS counts for each degree a second the camera turns, with a
// little noise (the same on every run of a seed). The camera's turning is the scene's shake and pan:
// a part of the sensor array's width is GYRO_VIEW_DEG_U degrees of the lens's view, a part of its height
// GYRO_VIEW_DEG_V (square pixels), and a chart seen moving right (or down) reads above the zero point.
#pragma once

#include <cstdint>

constexpr int GYRO_ADC_CHANNEL_X = 1, GYRO_ADC_CHANNEL_Y = 2;
constexpr double GYRO_VIEW_DEG_U = 48.0, GYRO_VIEW_DEG_V = 36.0;
constexpr double GYRO_COUNTS_PER_DPS[2] = {10.0, 9.6};
constexpr double GYRO_ZERO_COUNTS[2] = {517.0, 506.0};
constexpr double GYRO_NOISE_COUNTS = 1.5;   // the noise's peak

// On a board configured for the gyro: the ADC's channels 1 and 2 follow the model.
void gyro_attach();
// What an axis (0 across, 1 up and down) reads at time t (s), before the converter's rounding.
double gyro_model_counts(int axis, double t);

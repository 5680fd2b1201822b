// The chip's four-channel 10-bit ADC (the start of the power controller's page 0x7000d000, registers
// 0x00-0x1f; the real-time clock has the rest). A conversion of all four channels is started by writing
// 2 to the control register and its done bit comes up a conversion time later with the four results
// latched. What the channels see comes from the board: the panel's key ladder on channel 0 (1023 when
// no key is pressed), a gyro's two axes on channels 1 and 2 (chips/gyro.h), the battery divider on
// channel 3, set by tests and the event script.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t ADC_BASE = 0x7000d000u;
constexpr uint32_t ADC_REGS_SIZE = 0x20;
constexpr int ADC_MODEL_CHANNELS = 4;
constexpr uint32_t ADC_MAX_VALUE = 1023;
constexpr sim_time_t ADC_CONVERSION_TIME = 8 * SIM_US;

// Registers the event verb "adc <channel> <value>".
void adc_attach();
void adc_register_verbs();

// Test interface. Values above 1023 read as 1023.
void adc_model_set_input(int channel, uint32_t value);
uint32_t adc_model_input(int channel);
bool adc_model_powered();
uint64_t adc_model_conversions();
// A channel whose value a model works out at each conversion's end (null: the set input again).
void adc_model_set_source(int channel, uint32_t (*source)(sim_time_t now));
// A converter that never finishes (a fault to test the driver's bound on its wait).
void adc_model_set_stuck(bool stuck);

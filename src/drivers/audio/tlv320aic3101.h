// TLV320AIC3101 stereo codec driver: reset and fixed initialisation with a check that the converters
// came up, the sample-rate registers, DAC mute, analog bypass, output selection and the notch filter.
// It takes no lock: the codec control layer serialises its callers.
#pragma once

#include <cstdint>

constexpr int TLV320AIC3101_INIT_ATTEMPTS = 3;
constexpr uint32_t TLV320AIC3101_RESET_GPIO_PIN = 7;

// 1 while the codec is known to be initialised.
extern uint32_t tlv320aic3101_initialised;

void tlv320aic3101_init();
void tlv320aic3101_sfreq_conf();
void tlv320aic3101_rate_cfg(uint32_t rate, uint8_t cfg[2]);
void tlv320aic3101_mute();
void tlv320aic3101_unmute();
void tlv320aic3101_set_bypass(uint32_t on);
void tlv320aic3101_set_output(uint32_t mask);
void tlv320aic3101_set_notch(uint32_t on);

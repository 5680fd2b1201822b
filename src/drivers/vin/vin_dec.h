// The video-input decoder registry: one record, copied in by the decoder driver at start-up; callers go
// through the wrappers, which answer the absent value when a slot is empty.
#pragma once

#include <cstdint>

struct vin_dec_dev {
  char name[80];
  int (*init)();
  int (*set_mode)(uint32_t a, uint32_t b);
  int (*get_mode_table)(void* buffer);
  int (*detect_standard)(void* result);
  int (*query)();
  int (*get_lock_status)();
};

// Start-up: registers the board's decoder (the ADV7403).
int vin_dec_init();
int vin_dec_clear();
int vin_dec_register(const vin_dec_dev* dev);
int vin_dec_init_device();
int vin_dec_set_mode(uint32_t a, uint32_t b);
int vin_dec_get_mode_table(void* buffer);
int vin_dec_detect_standard(void* result);
int vin_dec_query();
int vin_dec_get_lock_status();

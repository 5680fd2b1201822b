// The kernel's settings that only requests reach: the sensor's low-power mode and clock, the noise
// level of the filter tables, the lens's moves, and records the kernel keeps for the 3A library and
// the tools (the filter selector, the spare byte, one record per mode, the statistics debug record,
// the extension tables).
#pragma once

#include <cstdint>

constexpr uint32_t IMG_EXT_TABLE_BYTES = 0x2FC, IMG_MODE_RECORD_BYTES = 10, IMG_MODES = 6;

// The extensions (the application's preview post-processing, face and smile detection): the two ids
// the recorder knows them by (the first two words of a 16-byte record), their switches (the first byte
// of table A, and of table B for the second, told to the recorder), and three functions registered
// once, the third called with a record's five words.
struct img_ext_functions_t {
  int (*fn[3])(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
};

struct img_request_records_t {
  uint8_t filter_selector;
  uint8_t spare_byte;
  uint8_t mode_record[IMG_MODES][IMG_MODE_RECORD_BYTES];
  uint8_t stat_debug[80];
  uint8_t table_a[IMG_EXT_TABLE_BYTES], table_b[IMG_EXT_TABLE_BYTES];
  uint8_t ext_ids[16];
  bool ext_ids_stored, ext_registered;
  img_ext_functions_t ext;
  uint8_t noise_factor;
  uint32_t sensor_clock_hz;   // the clock a switch-off stopped, for the switch-on
};
extern img_request_records_t img_request_records;

// Sensor low power on (non-zero) or off; 0.
int img_set_sensor_low_power(uint8_t on);
// The sensor's clock off (standby first) or on (then awake); a sensor other than type 2 keeps its
// clock. 0.
int img_sensor_clock(bool on);
// Level 1-5 is a factor of 16, 24, 32, 48 or 64 (another value the factor itself) on the sharpening
// limits of the first ten noise rows of the video and still tables, taken from the tables as the first
// call found them; a factor above 32 also raises their gradient threshold by half. -1 for level 0.
int img_set_noise_level(uint8_t level);
int img_set_filter_selector(uint8_t value);
int img_set_spare_byte(const uint8_t* block);
// The record of an image-kernel mode (0-5); -1 for another mode.
int img_set_mode_record(uint8_t mode, const uint8_t* rec);
// The statistics debug record: kept, and sent with the statistics switch as its AF on/off.
int img_set_stat_debug(const uint8_t rec[80]);
int img_get_stat_debug(uint8_t out[80]);
// The extension tables: a alone (b null) or both; the getters copy them out (null: not copied).
int img_set_ext_tables(const uint8_t* a, const uint8_t* b);
int img_get_ext_tables(uint8_t* a, uint8_t* b);

// The lens moves of the requests' block {u8 direction, u8 spare, u16 speed, u32 steps}.
struct img_lens_move_t {
  uint8_t direction;
  uint8_t spare;
  uint16_t speed;
  uint32_t steps;
};
static_assert(sizeof(img_lens_move_t) == 8);
// Direction 0 zooms in, 1 out; another does nothing. 0.
int img_lens_zoom_move(const img_lens_move_t* m);
// Direction 1 far, 2 near by the steps; 0 to the focus position in steps. 0.
int img_lens_focus_move(const img_lens_move_t* m);

int img_set_ext_ids(const uint8_t rec[16]);
// Switch 1 or 2 to v; 0 (without the ids the table's byte is cleared and "\tno function id.\n" said).
int img_ext_switch(int which, uint8_t v);
// -1 when already registered; a null slot keeps the function before.
int img_ext_register(const img_ext_functions_t* f);
// 0 when the third function answers non-zero; -1 for 0 or without it.
int img_ext_call(const uint32_t words[5]);

void img_request_records_init();

// The ADV7403 video decoder driver: start-up, the ten input modes and their register tables, the
// detection of the input standard and the lock status, reached through the video-input decoder
// registry as "ADV7403". Every register sequence runs under the driver's lock.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct adv7403_mode_t {
  uint8_t input;   // 1 component, 2 composite
  uint8_t bt656;
  uint8_t scan;   // 1 interlaced, 2 progressive
  uint8_t rate;   // 0 = 29.97, 1 = 59.94, else frames or fields per second
  uint8_t format;
  uint8_t spare;
  uint16_t line_total;
  uint16_t frame_total;
  uint16_t x, y, width, height;
  uint16_t spare_code;
};
#pragma pack(pop)
static_assert(sizeof(adv7403_mode_t) == 20);

constexpr int ADV7403_MODES = 32;
constexpr int ADV7403_MODE_NTSC = 15, ADV7403_MODE_PAL = 31;
constexpr uint32_t ADV7403_I2C_WRITE = 0x42, ADV7403_I2C_READ = 0x43;
constexpr int ADV7403_NOT_SET_UP = 0x80;
constexpr uint32_t ADV7403_STATUS_SYNC_LOCKED = 0x1, ADV7403_STATUS_CVBS_LOCKED = 0x2;

struct adv7403_state_t {
  uint8_t set_up;
  int16_t lock;
  uint32_t status;
  uint8_t int_status;
  uint8_t last_cvbs;
  uint8_t cvbs_set;   // 1 none, 2 set A, 3 set B
  uint8_t last_mode;
  adv7403_mode_t modes[ADV7403_MODES];
};
extern adv7403_state_t adv7403_state;

struct adv7403_reg_row;   // {register, one value per column}

// The registration the drivers stage runs (vin_dec_init): the record "ADV7403". The registry's
// set_mode passes the mode number in its first word.
void adv7403_register();
int adv7403_init();
int adv7403_set_mode(uint32_t mode, uint32_t arg);
int adv7403_get_mode_table(void* buffer);
int adv7403_detect_standard(void* out);   // out: one byte, the mode
int adv7403_get_lock_status();
int adv7403_read_reg0();
// The sample clock a mode is programmed with.
uint32_t adv7403_mode_clock(uint32_t mode);

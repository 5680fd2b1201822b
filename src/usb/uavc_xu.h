// The vendor extension unit (entity 0xF0): the maker's host tools' private controls in every
// personality, one table of 90 selectors. A handler stores what the host sets in the class state,
// answers on endpoint 0 as the other units' handlers do (uvc_probe.h: a count of reply bytes, the
// status stage alone or nothing) and posts the word the webcam application acts on.
#pragma once

#include <cstdint>

// The reply buffer the unit's answers are built in: the gamma curve is the longest.
constexpr uint32_t UAVC_XU_REPLY_BYTES = 1540;
constexpr int UAVC_XU_SELECTORS = 90;

// data holds a SET's OUT data stage (len bytes, len is wLength).
int uavc_xu_request(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);

// The unit's fields of the class state, reset at each class start except the sensor's serial words.
void uavc_xu_reset();
struct uavc_xu_state {
  uint32_t sensor_sn[11];
  uint32_t param_a, param_b;
  uint32_t bit_rate, quality;
  uint32_t triple[3];
  uint32_t vin_device;
  uint32_t ain_defaults[4];
  uint32_t param_c, param_d, param_e;
  uint32_t aout_volume;
  uint8_t audio_switch, ain_device, ain_channel, ain_gain, param_f, audio_h;
  int32_t wb_offset;   // -16..16
  uint32_t param_g;
  uint32_t triple_j[3];
  uint32_t record_k[4];
  uint32_t record_l[5];   // u32, u8, u8, u32, u32
  uint32_t agc;
  uint32_t param_m, param_n, param_p, param_q;
  uint8_t cfa_bytes[4];
  uint16_t cfa_words[3];
  uint32_t record_s[4];
  uint8_t gamma[UAVC_XU_REPLY_BYTES];
  uint32_t switch_t;
  uint32_t u_command;
  int32_t u_state;
  uint32_t v_command;
  uint8_t v_parameter;
  uint32_t v_ready;
  int32_t v_status;
  uint16_t v_r0, v_r1;
  uint32_t v_r2, v_r3, v_r4;
  uint8_t v_r5;
  uint16_t v_r6;
  uint32_t w_record[5];   // value, status, three words
  uint32_t osd;
  uint32_t date_time[6];    // day, month (1-12 as sent), year, second, minute, hour
  uint32_t start_time[2];   // the system time at the class start, low and high word
  uint32_t diag_counter;
  uint32_t diagnostics[8];
  uint32_t mem_result;
};
const uavc_xu_state& uavc_xu_get_state();

// The enable words: bit 0 of each switches its stream off; both start off at the class start.
uint32_t uavc_get_video_control();
uint32_t uavc_get_audio_control();
int uavc_video_enabled();   // 1 while bit 0 is clear
int uavc_audio_enabled();
void uavc_video_switch(int enable);   // 0 sets bit 0, other values clear it
void uavc_audio_switch(int enable);

// The firmware version words: the boot loader's, the main program's and the DSP microcode's dates,
// versions and checksums (read from the partition table and the microcode at each class start),
// and the image the camera booted (0 the primary one).
void uavc_fw_versions_load();
uint32_t uavc_fw_version(uint32_t index);   // words 0-8; 0 for another index
uint32_t uavc_fw_image_index();

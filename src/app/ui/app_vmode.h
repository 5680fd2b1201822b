// Video modes: the recording resolution codes (0-28, the preference video_resolution) with their size,
// aspect and frame rate for 60 Hz and 50 Hz systems, the recorder's encode configuration of each, the
// codes the input supports (a bit mask by the core clock), the sensor's video-mode id of a code, and
// the YUV decoder's port codes and supported lists.
#pragma once

#include <cstdint>

constexpr uint32_t APP_RESOLUTIONS = 29;

struct app_video_mode {
  uint32_t one;   // always 1
  uint16_t width, height;
  uint8_t aspect;      // 1 4:3, 2 16:9
  uint8_t rate_code;   // 1 30p, 3 60p, 0x19 25p, 0x32 50p, 0x78 120p; 0 and 0x99 the interlaced 60 and 50
};

// The row of a resolution code in the table of the video system (pref video_system: 0 60 Hz, else 50
// Hz); nullptr for a code outside 0-28.
const app_video_mode* app_video_mode_of(uint32_t code);
// The recorder's encode-configuration entry of a code (the size, scan and rate of its video mode), -1
// for a code outside 0-28.
int app_rec_mode_index(uint32_t code);
// The video-mode command of the recorder with a, b and the code's entry; -1 for a code without one.
int app_rec_set_video_mode(uint32_t a, uint32_t b, uint32_t code);

// The supported resolution codes: above a core clock of 162 MHz nine, else six.
constexpr uint32_t APP_MODES_FAST = 0x401e344, APP_MODES_SLOW = 0x401e200, APP_PHOTO_SIZES = 0x3e;
// 0 when bit *code of *mask is set (*mask becomes the code's position in the list); else 1 with *code
// the lowest set bit and *mask 0. An empty mask changes nothing and gives 0.
int app_input_validate(uint32_t* code, uint32_t* mask);
// sys_status hd_capable: 1 when the core clock is above 162 MHz (the start reads it; a test sets the
// byte for the other list).
void app_set_core_flags();
// The size of a still (the photo-size entry the status record's word 0x84 selects, in the order of
// the menu's texts: 2048 x 1536, 2592 x 1944, 3200 x 2400, 4000 x 3000, 4608 x 3456). Until the
// start-up's validation or the menu has made the word an entry it still holds the supported sizes'
// mask, and the entry is the preferred photo size's (pref 0x50) place among them.
void app_still_size(int32_t* width, int32_t* height);
// The recorders' stills captured at that size.
int32_t app_apply_still_size();
// The input's initialisation by hd_capable: the supported codes and photo sizes, the mode texts in string slots 136 on
// and the photo-size texts in 370-374. Answers the number of resolution entries (9 or 6).
int app_input_init();
// The codes in the order of the list, and their count.
int app_input_mode_list(const uint32_t** codes);
// The engineering menu's resolution list: in a YUV input mode the codes that mode supports (its own
// table; none for a mode the decoder does not know), else the input's list above. Their count.
int app_menu_resolution_list(const uint32_t** codes);
// The mode texts of n codes into string slots 136 on (the menu's resolution values).
void app_build_mode_texts(const uint32_t* codes, int n);
// The sensor's video-mode id of a code into *out (the start-up's video-mode table): 0, or -1 with
// "Sensor ov5653 doesn't support this resolution" and *out unchanged.
int app_sensor_set_mode(uint32_t code, uint8_t* out);
// With a sensor mode (vin_mode 1-19): vin_mode from the preferred resolution. 0.
int app_sensor_update_mode();
// The input mode and the recorder's video mode for the preferred resolution (with the colour style
// of a picture below 1280 x 720). 0.
int app_rec_apply_video_mode();
// sys_status res_class by the code (76, 54, 35, 20, 12; codes 4, 17 and above 19 leave it): the byte.
uint32_t app_input_class_value(uint32_t code);

// ---- The YUV decoder ----
// The supported codes of the current YUV mode (vin_mode) into sys_status yuv_modes: 0, or -1 with
// "Unknown YUV signal" for a mode it does not know (the word unchanged).
int app_yuv_set_supported();
// The port of the decoder's lock flags: 4, 1, 3 or 2, 0x80 without a lock; a port of 3 alternates
// with 2 from call to call (3, 2, 3, ...).
uint32_t app_yuv_port_code(uint32_t lock_flags);
// Whether the input mode (vin_mode) is one of the YUV decoder's (100-131).
bool app_vin_is_yuv();
// With a YUV input mode: its supported codes, and the preferred resolution validated against them (an
// unsupported one becomes the mode's first). 0.
int app_yuv_refresh();
// The decoder's default input: the video-mode table's YUV mode of word 9 and port 1. 0.
int app_yuv_default(uint8_t* mode, uint8_t* port);
// The input mode and port (vin_mode, vin_submode) made to follow the decoder's signal, the recorder's
// video mode set whenever they change: -1 when no input is locked, 0 when no standard is detected,
// else the lock flags.
int32_t app_yuv_follow_signal();
// The recorder's video mode set again and, with a YUV input, the signal followed (the mode and port
// put back when no standard is found), then the standard checked twice more. Nothing while a
// recorder application (16, 17, 18) is busy. 0.
int app_yuv_resync();
// Back to the state of a start (tests).
void app_vmode_reset();

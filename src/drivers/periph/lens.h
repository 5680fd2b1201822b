// The lens and strobe-flash operations of the image pipeline. This board has a fixed-focus lens without
// iris or shutter and no flash: every operation answers at once; -1 means "not supported".
#pragma once

#include <cstdint>

struct lens_info {
  uint8_t kind;   // 2: fixed lens
  uint8_t reserved0;
  uint8_t one;
  uint8_t caps;         // 0x80
  uint32_t ranges[8];   // zoom, focus and iris ranges
  uint16_t zero4[4];
  uint16_t untouched[3];   // left as the caller had them
  uint16_t zero2[2];
  uint16_t one2[2];
  uint16_t mshutter_delay;
  uint16_t last;
};
struct lens_zoom_status {
  uint16_t position;
  uint32_t a;
  uint16_t b, c;
  uint8_t d;
};
struct lens_focus_status {
  uint32_t words[5];
  uint16_t h[2];
  uint8_t b;
};
struct lens_iris_status {
  uint16_t values[5];
};

void lens_get_info(lens_info* info);
int lens_get_zoom_status(lens_zoom_status* status);
int lens_get_focus_status(lens_focus_status* status);
int lens_get_iris_status(lens_iris_status* status);
int lens_init();
int lens_park();
int lens_zoom_in();
int lens_zoom_out();
int lens_zoom_stop();
int lens_focus_far();
int lens_focus_near();
int lens_focus_stop();
int lens_set_iris(int value);
int lens_mech_shutter(int on);
int lens_get_position(uint32_t* zoom, uint32_t* focus);
int lens_calib_lookup(int what, uint32_t* out);
int lens_get_calib_data(void* out);
int lens_get_aperture_info(void* out);
int lens_query_zoom(void* out);
int lens_query_focus(void* out);
void lens_pre_capture();
void lens_set_frame_rate(uint32_t fps);
void lens_focus_pi();
void lens_zoom_pi();
void lens_calib_control(int command, int argument);
int lens_set_mshutter_delay(uint16_t delay);
int flash_get_status(void* out);
int flash_trigger(int on);
int flash_charge_start();
int flash_charge_stop();

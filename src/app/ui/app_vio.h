// Application 2, "VIO": the overlay that chooses the video input (the sensor or the YUV decoder) and
// the video output (HDMI, the TV's component or composite input, the LCD). Two panels, VIN and VOUT:
// left and right move between them, OK opens the focused panel's list, up and down move in it and OK
// applies the entry. Once both panels are confirmed the next OK leaves; what it does not use goes to
// the application below it.
#pragma once

#include <cstdint>

constexpr int APP_VIO = 2;

struct vio_list {
  uint32_t panel;   // 1 VIN, 2 VOUT: also the private word's bit while the list is open
  int32_t count;
  int32_t selected;   // the entry applied
  int32_t current;    // the entry under the cursor
  int32_t cursor;     // its visible row, 0-5
  int (*apply)(vio_list* list, int index);
  uint32_t entries[6];   // string ids
};
extern vio_list vio_vin, vio_vout;

int vio_on_message(uint32_t word);
int vio_start();
int vio_stop();
// A key while a list is open: 0 consumed, -1 not a list key.
int vio_list_key(vio_list* list, uint32_t word);
int vio_apply_input(vio_list* list, int index);
int vio_apply_output(vio_list* list, int index);
// Both lists as at power-on (start-up and tests).
void vio_reset();

// The video source of the image kernel: its selection (the sensor brought up in the source's mode,
// the kernel switched to it by the Image Manager, the video input and the DSP configured for it), the
// video-input information the recorder and the dumps read.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// What 0xB6000812 answers (32 bytes; the recorder reads it at these offsets).
struct img_vin_info_t {
  uint8_t zero[2];
  uint8_t rate_code;      // 2: the mode's frame-rate class (0 the NTSC 30, 1 the NTSC 60, else fps)
  uint8_t status_3;       // 3
  uint8_t pattern;        // 4: the Bayer pattern of the current readout
  uint8_t aspect;         // 5: the mode's second format byte (1 4:3, 2 16:9)
  uint8_t status_1;       // 6
  uint8_t still_slot;     // 7
  uint16_t out_width;     // 8
  uint16_t out_height;    // 10
  uint16_t win_width;     // 12: the capture window of the current pattern
  uint16_t win_height;    // 14
  uint16_t full_width;    // 16
  uint16_t full_height;   // 18
  uint16_t input_word;    // 20: what the video input is configured with
  uint8_t pad[2];
  uint32_t decimation;   // 24
  uint8_t source;        // 28: the video source number
  uint8_t tail[3];
};
#pragma pack(pop)
static_assert(sizeof(img_vin_info_t) == 32);

// Selects a sensor source (0 none; 1, 3-6, 8-14, 16): 0, or -1 for another source or when the
// Image Manager cannot be asked.
int quvo_img_select_video_source(uint8_t source, uint8_t byte);
// 0, or -1 when no source (or an unknown one) is selected.
int img_get_vin_info(img_vin_info_t* out);

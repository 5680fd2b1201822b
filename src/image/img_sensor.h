// The image pipeline's two middleware implementations: the sensor-image module, whose command words
// are the whole vocabulary of the image kernel, and the YUV-image module for the external YUV inputs.
// The middleware reaches them only through the records start-up hands it.
#pragma once

#include <cstdint>

#include "src/mw/mw.h"

extern const mw_impl_ops_t img_sensor_rec;   // QUVO_SENSOR_IMG
extern const mw_impl_ops_t img_yuv_rec;      // QUVO_YUVIMG

// The 3A library parameter word of 0xB600084D (never below 4).
extern uint32_t img_aaa_param_word;

// The YUV-image module's state.
struct yuvimg_state_t {
  int16_t mutex;
  uint32_t enable;
  uint32_t device;   // 0xFF: no input
  uint32_t format;
  uint32_t monitor;   // 0xFF: no monitor bound
};
extern yuvimg_state_t yuvimg_state;

// The open YUV input's description (YUV image command 0xB6000016), built from the decoder's 20-byte
// mode entry of the open device: its input kind as the DSP's video-source byte (1 component, 2
// composite), its BT.656 and scan bytes (1 interlaced, 2 progressive), its rate byte (0 29.97, 1
// 59.94, else per second) and its format; the width halved for an interlaced entry (whose lines
// count the BT.656 port's two bytes a pixel), the height a field's or frame's lines; the video
// input's configuration word.
#pragma pack(push, 1)
struct yuvimg_input_info_t {
  uint8_t source, bt656, scan, rate, spare4, format, zero6, spare7;
  uint16_t width, height, width2, height2, width3, height3;
  uint16_t config, spare22;
  uint32_t zero24;
};
#pragma pack(pop)
static_assert(sizeof(yuvimg_input_info_t) == 28);

// Hands the two records and the image manager's services to the middleware (before mw_init).
void img_link_middleware();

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

// Hands the two records and the image manager's services to the middleware (before mw_init).
void img_link_middleware();

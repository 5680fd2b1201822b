// What the car features read and write of the car recorder (application 16): the clip's automatic
// lock, its seconds so far, whether it records, and the data log's flag for a new clip. A stand-in
// record until that application keeps these itself.
#pragma once

#include <cstdint>

struct car_clip_state {
  uint32_t clip_locked;     // lock the clip when it closes
  uint32_t elapsed_clip;    // seconds
  uint32_t recording;       // the application's private word has REC_PRIV_RECORDING
  uint32_t gps_clip_seen;   // 0: the data log looks for a new clip
};
extern car_clip_state car_clip;

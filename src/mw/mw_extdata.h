// The external data module (command byte 0xC1): small application frames (position records, say)
// carried beside the video. While recording, a producer is polled and each frame is written into an
// IAV object's bitstream ring with a 90 kHz stamp for the muxer; while playing, frames the demuxer
// placed into an IAV object are handed to a consumer in time with the decoder. Two instances, each
// with its own task. mw_extdata_func and the record mw_extdata_rec are declared in mw_neighbours.h.
#pragma once

#include <cstdint>

#include "mw.h"

constexpr int MW_EXT_INSTANCES = 2;

using mw_ext_producer = void (*)(uint32_t* size, uint8_t** data);
using mw_ext_consumer = void (*)(uint32_t size, const uint8_t* data);

enum : uint32_t {
  MW_EXT_REGISTER = 0xC1000001,
  MW_EXT_START = 0xC1000002,
  MW_EXT_STOP = 0xC1000003,
  MW_EXT_SET_PERIOD = 0xC1000006,
  MW_EXT_DECODE = 0xC1000007,
  MW_EXT_ENCODE = 0xC1000008,
  MW_EXT_RESET_STATE = 0xC1000009,
  MW_EXT_RUN = 0xC100000A,
  MW_EXT_PAUSE = 0xC100000B,
  MW_EXT_HALT = 0xC100000C,
  MW_EXT_BIND = 0xC100000D,
  MW_EXT_SET_PRODUCER = 0xC100000E,
  MW_EXT_LAST_FRAME = 0xC100000F,
  MW_EXT_SET_CONSUMER = 0xC1000010,
  MW_EXT_CREATE = 0xC1000011,
  MW_EXT_DELETE = 0xC1000012,
  MW_EXT_SET_BUFFER_SIZE = 0xC1000014,
  MW_EXT_GET_BUFFER_SIZE = 0xC1000015,
  MW_EXT_SET_START_DELAY = 0xC1000016,
};

// A command straight to the registered implementation's command operation.
int32_t mw_ext_cmd(mw_cmd_t cmd, uintptr_t a, uintptr_t b);

// An instance as tests and the public interface see it.
struct mw_ext_view {
  bool in_use;
  uint8_t direction, state;
  uint32_t period, elapsed, counter, last_size, buffer_size, start_delay;
  int obj;
};
mw_ext_view mw_ext_state(int instance);

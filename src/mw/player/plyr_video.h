// The video pipe's demux half: what it keeps of the decoder's run-time errors. (The rest of the
// pipe is not built yet.)
#pragma once

#include <cstdint>

// The decoder's error counting: macroblock errors (status 0x1C) and units without a 4-byte start
// code (status 1) are counted and reported once past err_max_count reports or err_max_total errors
// in all; any other status is reported at once; nothing once a report went.
struct plyr_video_errors {
  uint32_t err_max_total = 100;
  uint8_t err_max_count = 10;
  uint8_t err_count = 0;
  uint8_t err_reported = 0;
};
constexpr uint32_t PLYR_DEC_ERR_MB = 0x1C, PLYR_DEC_ERR_NO_4BYTE_HEADER = 1;
// One decoder status (message 0x50000050) with the decoder's total: true when DSP_RUN_TIME_ERROR
// (0xC0000423) is to be posted.
bool plyr_video_count_error(plyr_video_errors* e, uint32_t status, uint32_t total);
// A clip opened: its errors counted afresh.
void plyr_video_clear_errors(plyr_video_errors* e);

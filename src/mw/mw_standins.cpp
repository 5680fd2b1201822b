// What is left of the stand-ins for the modules mw_init calls: the trace the tests' observers write
// (the start order made visible) and the image pipeline's capture preparation.
#include <cstring>
#include <iterator>

#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

// The commands the stand-ins took, in order, so that the start order can be seen.
mw_cmd_t mw_standin_trace[MW_STANDIN_TRACE];
int mw_standin_trace_count;
mw_standin_call mw_standin_calls[MW_STANDIN_TRACE];
int32_t (*mw_standin_answer)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);

mw_standin_capture_call mw_standin_capture;
int img_prepare_capture(const img_capture_size* size, uint32_t a, uint32_t b) {
  if (size) mw_standin_capture = {*size, a, b, mw_standin_capture.count + 1};
  if (size && mw_image_link.raw_buffer)
    mw_image_link.raw_buffer(size->width, size->height, size->opt1, size->opt2, a, b);
  return 0;
}

// The lens-calibration entry: the procedure by the lens kind (byte 3 of the lens information) and the
// item. Kinds whose procedures are not built here are refused like the fixed lens.
#include "lens_cal.h"

#include <cstring>

#include "src/drivers/periph/lens.h"

namespace {

struct lens_cal_case {
  uint8_t kind, item;
  int (*run)(img_cal_request* request);
};

// The kinds with a mechanical shutter take the shutter's calibration as item 3.
const lens_cal_case CASES[] = {
    {9, LENS_CAL_MSHUTTER, img_mshutter_calibrate},
    {10, LENS_CAL_MSHUTTER, img_mshutter_calibrate},
    {13, LENS_CAL_MSHUTTER, img_mshutter_calibrate},
    {11, LENS_CAL_MSHUTTER, img_mshutter_calibrate},
};

int refuse(img_cal_request* request) {
  if (request && request->data && request->size >= 2) {
    request->data[0] = IMG_CAL_FAILED;
    request->data[1] = 0;
  }
  return -1;
}

}   // namespace

int img_lens_calibrate(uint8_t item, img_cal_request* request) {
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  for (const lens_cal_case& c : CASES)
    if (c.kind == li.kind && c.item == item) return c.run(request);
  return refuse(request);
}

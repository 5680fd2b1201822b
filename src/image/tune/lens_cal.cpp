// The lens-calibration entry: the procedure by the lens kind (byte 3 of the lens information) and the
// item. Kinds whose procedures are not built here are refused like the fixed lens.
#include "lens_cal.h"

#include <cstring>

#include "lens_focus_cal.h"
#include "src/drivers/periph/lens.h"

namespace {

// A mechanical shutter's calibration is the only item of these kinds.
int shutter_only(uint8_t item, img_cal_request* request) {
  return item == LENS_CAL_MSHUTTER ? img_mshutter_calibrate(request) : img_lens_cal_refuse(request);
}

struct lens_cal_kind {
  uint8_t kind;
  int (*run)(uint8_t item, img_cal_request* request);
};

// The focus-tracking family: item 1 its type's member; types 9, 10 and 13 also have a mechanical
// shutter (item 3).
template <int (*Member)(img_cal_request*), bool Shutter>
int tracking(uint8_t item, img_cal_request* request) {
  if (item == LENS_CAL_FOCUS) return Member(request);
  return Shutter ? shutter_only(item, request) : img_lens_cal_refuse(request);
}

const lens_cal_kind KINDS[] = {
    {6, tracking<img_lens_cal_type6, false>},
    {8, tracking<img_lens_cal_type8, false>},
    {9, tracking<img_lens_cal_type9, true>},
    {10, tracking<img_lens_cal_type10, true>},
    {13, tracking<img_lens_cal_type13, true>},
    {11, img_lens_cal_zoom_lens},
    {12, img_lens_cal_af_lens},
};

}   // namespace

int img_lens_cal_refuse(img_cal_request* request) {
  if (request && request->data && request->size >= 2) {
    request->data[0] = IMG_CAL_FAILED;
    request->data[1] = 0;
  }
  return -1;
}

int img_lens_calibrate(uint8_t item, img_cal_request* request) {
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  // A lens that keeps its own focus record is calibrated into that record (whatever its kind's AF),
  // as start-up hands the stored result back to it: the kinds' tables are other lenses' records.
  if (item == LENS_CAL_FOCUS && lens_keeps_cal_record()) return img_lens_cal_own_record(request);
  for (const lens_cal_kind& k : KINDS)
    if (k.kind == li.kind) return k.run(item, request);
  return img_lens_cal_refuse(request);
}

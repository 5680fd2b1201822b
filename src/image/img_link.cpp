// What the middleware, below the image pipeline, is given of it: the two implementation records that
// mw_init registers and the image manager's request that does nothing.
#include "img_mgr.h"
#include "img_sensor.h"
#include "src/mw/mw_neighbours.h"

namespace {
int req_noop() { return img_post(IMGR_NOP, 0, 0); }
}   // namespace

void img_link_middleware() { mw_image_link = {&img_sensor_rec, &img_yuv_rec, req_noop}; }

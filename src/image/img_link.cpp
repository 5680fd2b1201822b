// What the middleware, below the image pipeline, is given of it: the two implementation records that
// mw_init registers, the image manager's request that does nothing, the build's image-quality tables and
// the EXIF record of each still's picture, and where the still path's raw-capture set-up is kept.
#include "aaa/aaa.h"
#include "img_mgr.h"
#include "img_sensor.h"
#include "img_sensor_cal.h"
#include "img_still_seq.h"
#include "img_tables.h"
#include "src/mw/mw_neighbours.h"

namespace {
int req_noop() { return img_post(IMGR_NOP, 0, 0); }
}   // namespace

void img_link_middleware() {
  mw_image_link = {&img_sensor_rec,
                   &img_yuv_rec,
                   req_noop,
                   {img_colour_table_build, img_aaa_param_build, iq_sets_build, iq_sets_build[IQ_STILL_SET]},
                   img_still_exif_for_capture,
                   img_set_raw_buffer_record};
}

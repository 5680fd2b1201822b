// Image managers of a test's own, in the place of the image pipeline's: they take their commands into
// the stand-ins' trace (so that the start order across modules can be seen) and answer as the test's
// stand-in answer does (none: -1).
#pragma once

#include "src/mw/mw_neighbours.h"

inline int image_tracer_take(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (mw_standin_trace_count < MW_STANDIN_TRACE) {
    mw_standin_calls[mw_standin_trace_count] = {cmd, a, b};
    mw_standin_trace[mw_standin_trace_count++] = cmd;
  }
  return mw_standin_answer ? mw_standin_answer(cmd, a, b) : -1;
}
inline int image_tracer_svc(uintptr_t, uintptr_t) { return -1; }
inline int image_tracer_status() { return -1; }
// Registration shows as the registry's own word.
inline int sensor_tracer_init() {
  image_tracer_take(0xB6000801, 0, 0);
  return 0;
}
inline int yuv_tracer_init() {
  image_tracer_take(0xB6000001, 0, 0);
  return 0;
}
inline const mw_impl_ops_t sensor_tracer_rec = {
    sensor_tracer_init,
    {image_tracer_svc, image_tracer_svc, image_tracer_svc, image_tracer_svc},
    image_tracer_take,
    image_tracer_status};
inline const mw_impl_ops_t yuv_tracer_rec = {yuv_tracer_init,
                                             {image_tracer_svc, image_tracer_svc, image_tracer_svc, image_tracer_svc},
                                             image_tracer_take,
                                             image_tracer_status};
// A playlist implementation of the test's own, registered before the middleware's: the playlist
// wrappers' commands reach it (the middleware's registration is then refused).
inline int plist_tracer_init() { return 0; }
inline const mw_impl_ops_t plist_tracer_rec = {plist_tracer_init,
                                               {image_tracer_svc, image_tracer_svc, image_tracer_svc, image_tracer_svc},
                                               image_tracer_take,
                                               image_tracer_status};

// Fixed lens and no strobe flash. The only state is the mechanical-shutter delay that calibration
// stores and the lens information reports back.
#include "lens.h"

namespace {
uint16_t g_mshutter_delay;
constexpr int LENS_NOT_SUPPORTED = -1;
constexpr uint16_t LENS_ZOOM_POSITION = 500;
constexpr uint16_t LENS_IRIS_STATUS[5] = {0, 0, 0, 360, 373};
}   // namespace

void lens_get_info(lens_info* info) {
  if (!info) return;
  info->kind = 2;
  info->reserved0 = 0;
  info->one = 1;
  info->caps = 0x80;
  for (uint32_t& r : info->ranges) r = 0;
  for (uint16_t& z : info->zero4) z = 0;
  for (uint16_t& z : info->zero2) z = 0;
  for (uint16_t& o : info->one2) o = 1;
  info->mshutter_delay = g_mshutter_delay;
  info->last = 0;
}

int lens_get_zoom_status(lens_zoom_status* s) {
  if (s) *s = lens_zoom_status{LENS_ZOOM_POSITION, 0, 0, 0, 0};
  return 0;
}
int lens_get_focus_status(lens_focus_status* s) {
  if (s) *s = lens_focus_status{};
  return 0;
}
int lens_get_iris_status(lens_iris_status* s) {
  if (s)
    for (int i = 0; i < 5; i++) s->values[i] = LENS_IRIS_STATUS[i];
  return 0;
}

int lens_init() { return LENS_NOT_SUPPORTED; }
int lens_park() { return LENS_NOT_SUPPORTED; }
int lens_zoom_in() { return LENS_NOT_SUPPORTED; }
int lens_zoom_out() { return LENS_NOT_SUPPORTED; }
int lens_zoom_stop() { return LENS_NOT_SUPPORTED; }
int lens_focus_far() { return LENS_NOT_SUPPORTED; }
int lens_focus_near() { return LENS_NOT_SUPPORTED; }
int lens_focus_stop() { return LENS_NOT_SUPPORTED; }
int lens_set_iris(int) { return LENS_NOT_SUPPORTED; }
int lens_mech_shutter(int) { return LENS_NOT_SUPPORTED; }
int lens_get_position(uint32_t*, uint32_t*) { return LENS_NOT_SUPPORTED; }
int lens_calib_lookup(int, uint32_t*) { return LENS_NOT_SUPPORTED; }
int lens_get_calib_data(void*) { return LENS_NOT_SUPPORTED; }
int lens_get_aperture_info(void*) { return LENS_NOT_SUPPORTED; }
int lens_query_zoom(void*) { return LENS_NOT_SUPPORTED; }
int lens_query_focus(void*) { return LENS_NOT_SUPPORTED; }
void lens_pre_capture() {}
void lens_set_frame_rate(uint32_t) {}
void lens_focus_pi() {}
void lens_zoom_pi() {}
void lens_calib_control(int, int) {}
int lens_set_mshutter_delay(uint16_t delay) {
  g_mshutter_delay = delay;
  return 0;
}
int flash_get_status(void*) { return LENS_NOT_SUPPORTED; }
int flash_trigger(int) { return LENS_NOT_SUPPORTED; }
int flash_charge_start() { return LENS_NOT_SUPPORTED; }
int flash_charge_stop() { return LENS_NOT_SUPPORTED; }

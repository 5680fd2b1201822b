// The lens class and this board's drivers of it: the fixed lens, or the motorised lens module where the
// board has one; no strobe flash. The fixed lens's only state is the mechanical-shutter delay that
// calibration stores and the lens information reports back.
#include "lens.h"

#include "lens_motor.h"
#include "src/drivers/soc/rct.h"

namespace {

uint16_t g_mshutter_delay;
constexpr int LENS_NOT_SUPPORTED = -1;
constexpr uint16_t LENS_ZOOM_POSITION = 500;
constexpr uint16_t LENS_IRIS_STATUS[5] = {0, 0, 0, 360, 373};

void fixed_get_info(lens_info* info) {
  info->caps = 2;
  info->reserved0 = 0;
  info->one = 1;
  info->kind = LENS_KIND_FIXED;
  for (uint32_t& r : info->ranges) r = 0;
  info->focus_end = 0;
  for (uint16_t& z : info->zero2b) z = 0;
  for (uint16_t& z : info->zero2) z = 0;
  info->zoom_speed = info->focus_speed = 1;
  info->mshutter_delay = g_mshutter_delay;
  info->step_unit = 0;
}
int fixed_zoom_status(lens_zoom_status* s) {
  *s = lens_zoom_status{LENS_ZOOM_POSITION, 0, 0, 0, 0};
  return 0;
}
int fixed_focus_status(lens_focus_status* s) {
  *s = lens_focus_status{};
  return 0;
}
int fixed_move(int, uint32_t, uint32_t) { return LENS_NOT_SUPPORTED; }
int fixed_lookup(uint32_t, uint32_t, uint32_t*) { return LENS_NOT_SUPPORTED; }
int fixed_calib_data(void*) { return LENS_NOT_SUPPORTED; }
int fixed_calib_control(int, int) { return LENS_NOT_SUPPORTED; }
int fixed_shutter(int) { return LENS_NOT_SUPPORTED; }
int fixed_set_delay(uint16_t delay) {
  g_mshutter_delay = delay;
  return 0;
}
int fixed_af_hook() { return LENS_NOT_SUPPORTED; }

const lens_ops FIXED_LENS = {fixed_get_info, fixed_zoom_status, fixed_focus_status, fixed_move,
                             fixed_move,     fixed_lookup,      fixed_calib_data,   fixed_calib_control,
                             fixed_shutter,  fixed_set_delay,   fixed_af_hook};
// The lens in use: null until the board's straps are known (the boot media's read takes them), then
// the motorised module when the straps say it is fitted and its chip answers, else the fixed lens.
const lens_ops* g_lens;

const lens_ops* lens() {
  if (g_lens) return g_lens;
  uint32_t straps = 0;
  if (!rct_straps_known(&straps)) return &FIXED_LENS;
  const lens_ops* module = (straps & LENS_MODULE_STRAP) ? lens_module_probe() : nullptr;
  g_lens = module ? module : &FIXED_LENS;
  return g_lens;
}

}   // namespace

void lens_register(const lens_ops* ops) { g_lens = ops ? ops : &FIXED_LENS; }

void lens_get_info(lens_info* info) {
  if (info) lens()->get_info(info);
}
int lens_get_zoom_status(lens_zoom_status* s) { return s ? lens()->get_zoom_status(s) : LENS_NOT_SUPPORTED; }
int lens_get_focus_status(lens_focus_status* s) { return s ? lens()->get_focus_status(s) : LENS_NOT_SUPPORTED; }
int lens_get_iris_status(lens_iris_status* s) {
  if (s)
    for (int i = 0; i < 5; i++) s->values[i] = LENS_IRIS_STATUS[i];
  return 0;
}

int lens_init(const uint8_t* block) { return lens()->init ? lens()->init(block) : LENS_NOT_SUPPORTED; }
int lens_park() { return lens()->park ? lens()->park() : LENS_NOT_SUPPORTED; }
int lens_zoom_in(uint32_t speed, uint32_t steps) { return lens()->zoom_move(1, speed, steps); }
int lens_zoom_out(uint32_t speed, uint32_t steps) { return lens()->zoom_move(-1, speed, steps); }
// A stop is a move of no steps: every move starts from where the motor stands, so the motor stays there.
int lens_zoom_stop() { return lens()->zoom_move(1, 0, 0); }
int lens_focus_far(uint32_t speed, uint32_t steps) { return lens()->focus_move(1, speed, steps); }
int lens_focus_near(uint32_t speed, uint32_t steps) { return lens()->focus_move(-1, speed, steps); }
int lens_focus_stop() { return lens()->focus_move(1, 0, 0); }
int lens_set_iris(int) { return LENS_NOT_SUPPORTED; }
int lens_mech_shutter(int on) { return lens()->mech_shutter(on); }
int lens_get_position(uint32_t* zoom, uint32_t* focus) {
  return zoom && focus && lens()->get_position ? lens()->get_position(zoom, focus) : LENS_NOT_SUPPORTED;
}
int lens_calib_lookup(uint32_t index, uint32_t position, uint32_t* out) {
  return out ? lens()->calib_lookup(index, position, out) : LENS_NOT_SUPPORTED;
}
int lens_get_calib_data(void* out) { return out ? lens()->get_calib_data(out) : LENS_NOT_SUPPORTED; }
int lens_get_aperture_info(void*) { return LENS_NOT_SUPPORTED; }
int lens_query_zoom(void*) { return LENS_NOT_SUPPORTED; }
int lens_query_focus(void*) { return LENS_NOT_SUPPORTED; }
void lens_pre_capture() {}
void lens_set_frame_rate(uint32_t) {}
int lens_focus_pi() { return lens()->focus_home ? lens()->focus_home() : LENS_NOT_SUPPORTED; }
int lens_zoom_pi() { return lens()->zoom_home ? lens()->zoom_home() : LENS_NOT_SUPPORTED; }
int lens_zoom_to(uint32_t target, uint32_t upper) {
  return lens()->zoom_to ? lens()->zoom_to(target, upper) : LENS_NOT_SUPPORTED;
}
// The fixed lens, and a lens without the operation, have nothing to take.
int lens_set_cal_data(int kind, uint16_t value, const uint8_t* data) {
  return lens()->set_cal_data ? lens()->set_cal_data(kind, value, data) : 0;
}
bool lens_keeps_cal_record() { return lens()->make_cal_data != nullptr; }
int lens_make_cal_data(uint32_t points, const uint32_t* focus, const uint32_t* zoom, uint8_t* out, uint32_t size) {
  return lens()->make_cal_data ? lens()->make_cal_data(points, focus, zoom, out, size) : LENS_NOT_SUPPORTED;
}
int lens_get_af_fine_tables(const uint16_t** speed, const uint16_t** step) {
  return lens()->af_fine_tables ? lens()->af_fine_tables(speed, step) : LENS_NOT_SUPPORTED;
}
int lens_calib_control(int command, int argument) { return lens()->calib_control(command, argument); }
int lens_set_mshutter_delay(uint16_t delay) { return lens()->set_mshutter_delay(delay); }
int lens_af_hook() { return lens()->af_hook(); }
int flash_get_status(void*) { return LENS_NOT_SUPPORTED; }
int flash_trigger(int) { return LENS_NOT_SUPPORTED; }
int flash_charge_start() { return LENS_NOT_SUPPORTED; }
int flash_charge_stop() { return LENS_NOT_SUPPORTED; }

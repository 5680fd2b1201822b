// The YUV-image module QUVO_YUVIMG: the external YUV inputs (the composite decoder). It keeps the
// open device and its format under its mutex, drives the YUV signal monitor and tells the recorder
// when an image mode of a YUV input is reached, which for these inputs is at once.
#include "img_mgr.h"
#include "img_sensor.h"
#include "kernel.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

yuvimg_state_t yuvimg_state;

namespace {

constexpr uint32_t YUV_NONE = 0xFF;
constexpr mw_cmd_t MON_SET_PARAM = 0xB1000002, MON_ENABLE = 0xB1000006, MON_DISABLE = 0xB1000007;
constexpr uintptr_t MON_DEVICE = 0xB1008008, MON_FORMAT = 0xB1008009;

struct locked {
  locked() {
    if (yuvimg_state.mutex > 0) loc_mtx(yuvimg_state.mutex);
  }
  ~locked() {
    if (yuvimg_state.mutex > 0) unl_mtx(yuvimg_state.mutex);
  }
};

bool monitor_bound() { return yuvimg_state.monitor != YUV_NONE; }
void monitor(mw_cmd_t cmd, uintptr_t arg = 0) { mw_monitor_func(cmd, yuvimg_state.monitor, arg); }
void tell_recorder(mw_cmd_t cmd) { mw_recorder_func(cmd, 0, 0); }

int bind_monitor(uint32_t id) {
  uintptr_t device[2] = {MON_DEVICE, yuvimg_state.device}, format[2] = {MON_FORMAT, yuvimg_state.format};
  mw_monitor_func(MON_DISABLE, id, 0);
  mw_monitor_func(MON_SET_PARAM, id, reinterpret_cast<uintptr_t>(device));
  mw_monitor_func(MON_SET_PARAM, id, reinterpret_cast<uintptr_t>(format));
  mw_monitor_func(MON_ENABLE, id, 0);
  locked l;
  yuvimg_state.monitor = id;
  return 0;
}

// The image modes of a YUV input: each one is reached at once.
int set_mode(uint32_t mode) {
  switch (mode) {
    case 0:
      if (monitor_bound()) monitor(MON_DISABLE);
      {
        locked l;
        yuvimg_state.device = YUV_NONE;
      }
      tell_recorder(0xBA000041);
      break;
    case 1:
      tell_recorder(0xBA000042);
      if (monitor_bound()) monitor(MON_ENABLE);
      break;
    case 2: tell_recorder(0xBA000043); break;
    case 4: tell_recorder(0xBA000045); break;
    case 5: tell_recorder(0xBA000046); break;
    default: break;
  }
  return 0;
}

int read_word(uint32_t* field, uintptr_t out) {
  if (!out) return -1;
  locked l;
  *reinterpret_cast<uint32_t*>(out) = *field;
  return 0;
}

int yuv_init() {
  yuvimg_state = {0, 1, YUV_NONE, 0, YUV_NONE};
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("QUVO_YUVIMG can't create mutex");
    return -1;
  }
  yuvimg_state.mutex = static_cast<int16_t>(m);
  printk_dsp_mesg_off();
  return 0;
}
int yuv_enable(uintptr_t, uintptr_t) {
  locked l;
  yuvimg_state.enable = 1;
  return 0;
}
int yuv_disable(uintptr_t, uintptr_t) {
  locked l;
  yuvimg_state.enable = 0;
  return 0;
}
int yuv_param(uintptr_t id, uintptr_t) {
  printk("QUVO_YUVIMG didn't have parameter %d", static_cast<int>(id));
  return -1;
}
int yuv_status() {
  printk("QUVO_YUVIMG didn't implement status()");
  return -1;
}
int yuv_func(mw_cmd_t cmd, uintptr_t a, uintptr_t) {
  switch (cmd) {
    case 0xB6000011: return bind_monitor(static_cast<uint32_t>(a));
    case 0xB6000012: return set_mode(static_cast<uint32_t>(a));
    case 0xB6000013: {
      locked l;
      yuvimg_state.device = YUV_NONE;
      return 0;
    }
    case 0xB6000014: return read_word(&yuvimg_state.device, a);
    case 0xB6000015: return read_word(&yuvimg_state.format, a);
    default: printk("QUVO_YUVIMG: unknown command %X", cmd); return -1;
  }
}

}   // namespace

const mw_impl_ops_t img_yuv_rec = {yuv_init, {yuv_enable, yuv_disable, yuv_param, yuv_param}, yuv_func, yuv_status};

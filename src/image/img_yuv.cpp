// The YUV-image module QUVO_YUVIMG: the external YUV inputs (the composite decoder). It keeps the
// open device and its format under its mutex, drives the YUV signal monitor and tells the recorder
// when an image mode of a YUV input is reached, which for these inputs is at once.
#include <cstring>

#include "img_mgr.h"
#include "img_sensor.h"
#include "kernel.h"
#include "src/drivers/vin/vin.h"
#include "src/drivers/vout/vdev.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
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

// The monitor watches this device and format.
void monitor_input(uint32_t id, uint32_t device, uint32_t format) {
  uintptr_t d[2] = {MON_DEVICE, device}, f[2] = {MON_FORMAT, format};
  mw_monitor_func(MON_SET_PARAM, id, reinterpret_cast<uintptr_t>(d));
  mw_monitor_func(MON_SET_PARAM, id, reinterpret_cast<uintptr_t>(f));
}

int bind_monitor(uint32_t id) {
  mw_monitor_func(MON_DISABLE, id, 0);
  monitor_input(id, yuvimg_state.device, yuvimg_state.format);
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

// The decoder's mode table: 20-byte entries, one a device.
constexpr uint32_t MODE_ENTRY = 20, MODE_ENTRIES = 32;

void input_info(yuvimg_input_info_t* out) {
  *out = {};
  uint32_t device;
  {
    locked l;
    device = yuvimg_state.device;
  }
  static uint8_t table[MODE_ENTRY * MODE_ENTRIES];
  if (device >= MODE_ENTRIES || vin_dec_get_mode_table(table) < 0) return;
  const uint8_t* e = table + device * MODE_ENTRY;
  uint16_t w, h, config;
  memcpy(&w, e + 14, 2);
  memcpy(&h, e + 16, 2);
  memcpy(&config, e + 18, 2);
  out->source = e[0];
  out->bt656 = e[1];
  out->scan = e[2];
  out->rate = e[3];
  out->format = e[4];
  if (out->scan == 1) w /= 2;
  out->width = out->width2 = out->width3 = w;
  out->height = out->height2 = out->height3 = h;
  out->config = config;
}

// Opens a YUV input (source 100 + device): the decoder set up for it, the video input and the DSP
// told of it, the signal monitor watching it (at once in encode mode). A decoder that fails its
// set-up still leaves the input selected, and the answer says so.
int open_input(uint32_t source, uint32_t format) {
  // Only the decoder's own devices (sources 100-131) can be opened: another number would index past
  // its mode table.
  if (source < 100 || source >= 100 + MODE_ENTRIES) {
    printk("QUVO_YUVIMG: no YUV device for source %d", static_cast<int>(source));
    return -1;
  }
  uint8_t op = dsp_get_op_mode();
  if (monitor_bound()) monitor(MON_DISABLE);
  uint32_t device = source - 100;
  int r = 0;
  if (vin_dec_set_mode(reinterpret_cast<const void*>(static_cast<uintptr_t>(device)), format) < 0) {
    printk("QUVO_YUVIMG: init_yuv_device() fail");
    r = -1;
  }
  {
    locked l;
    yuvimg_state.device = device;
    yuvimg_state.format = format;
  }
  yuvimg_input_info_t info;
  input_info(&info);
  vin_set_input_config(0, info.config);
  dsp_set_video_source(info.source);
  if (monitor_bound()) {
    monitor_input(yuvimg_state.monitor, device, format);
    if (op == ENCODE_MODE) monitor(MON_ENABLE);
  }
  return r;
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
int yuv_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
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
    case 0xB6000016:
      if (!a) return -1;
      input_info(reinterpret_cast<yuvimg_input_info_t*>(a));
      return 0;
    case 0xB6000849: return open_input(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    default: printk("QUVO_YUVIMG: unknown command %X", cmd); return -1;
  }
}

}   // namespace

const mw_impl_ops_t img_yuv_rec = {yuv_init, {yuv_enable, yuv_disable, yuv_param, yuv_param}, yuv_func, yuv_status};

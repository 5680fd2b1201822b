// The public interface's sensor-image functions (one per command of the sensor image manager), the
// video-input decoder's adapters and the YUV image manager's query.
#include <cstring>

#include "mw_api.h"
#include "mw_neighbours.h"
#include "src/drivers/vout/vdev.h"

namespace {

int32_t img(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_sensorimg_func(cmd, a, b); }
template <typename T>
uintptr_t p(const T* ptr) {
  return reinterpret_cast<uintptr_t>(ptr);
}

// The calibration table 0xB600082C hands over is copied first: the manager reads it after the call.
uint8_t g_img82c[QMP_IMG82C_BYTES];

}   // namespace

#define QMP_IMG_DEFINE_P1(n) \
  int32_t QMP_img_cmd##n(qmp_arg p1) { return img(0xB6000##n, p1, 0); }
#define QMP_IMG_DEFINE_P1P2(n) \
  int32_t QMP_img_cmd##n(qmp_arg p1, qmp_arg p2) { return img(0xB6000##n, p1, p2); }
#define QMP_IMG_DEFINE_NOARG(n) \
  int32_t QMP_img_cmd##n() { return img(0xB6000##n, 0, 0); }
#define QMP_IMG_DEFINE_ONE(n) \
  int32_t QMP_img_cmd##n() { return img(0xB6000##n, 0, 1); }
#define QMP_IMG_DEFINE_P2(n) \
  int32_t QMP_img_cmd##n(qmp_arg, qmp_arg p2) { return img(0xB6000##n, p2, 0); }
QMP_IMG_P1_CMDS(QMP_IMG_DEFINE_P1)
QMP_IMG_P1P2_CMDS(QMP_IMG_DEFINE_P1P2)
QMP_IMG_NOARG_CMDS(QMP_IMG_DEFINE_NOARG)
QMP_IMG_ONE_CMDS(QMP_IMG_DEFINE_ONE)
QMP_IMG_P2_CMDS(QMP_IMG_DEFINE_P2)

int32_t QMP_img_cmd601(qmp_arg p1) { return img(0xB6001601, p1, 0); }

int32_t QMP_img_cmd82c(qmp_arg p1, qmp_arg p2) {
  if (p2) memcpy(g_img82c, reinterpret_cast<const void*>(p2), sizeof g_img82c);
  return img(0xB600082C, p1, p2);
}
// The histogram records carry the caller's output addresses: words of an address's width.
int32_t QMP_img_cmd877(qmp_arg p1, qmp_arg p2, qmp_arg p3) {
  const uintptr_t rec[3] = {p1, p2, p3};
  return img(0xB6000877, p(rec), 0);
}
int32_t QMP_img_cmd878(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4, qmp_arg p5) {
  const uintptr_t rec[5] = {p1, p2, p3, p4, p5};
  return img(0xB6000878, p(rec), 0);
}
int32_t QMP_img_cmd88c(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4) {
  const uint32_t rec[4] = {static_cast<uint32_t>(p1), static_cast<uint32_t>(p2), static_cast<uint32_t>(p3),
                           static_cast<uint32_t>(p4)};
  return img(0xB600088C, p(rec), 0);
}
int32_t QMP_img_cmd88d(qmp_arg p1, qmp_arg p2, qmp_arg p3) {
  const uint32_t rec[3] = {static_cast<uint32_t>(p1), static_cast<uint32_t>(p2), static_cast<uint32_t>(p3)};
  return img(0xB600088D, p(rec), 0);
}
int32_t QMP_img_cmd890(qmp_arg p1, qmp_arg p2, qmp_arg p3) {
  const qmp_img890_t rec{static_cast<uint32_t>(p1), static_cast<uint32_t>(p2), static_cast<uint16_t>(p3)};
  return img(0xB6000890, p(&rec), 0);
}
// The record's first field is a u16 the manager needs at least 1024.
int32_t QMP_img_cmd8b7(qmp_arg p1) {
  auto* first = reinterpret_cast<uint16_t*>(p1);
  if (first && *first < 1024) *first = 1024;
  return img(0xB60008B7, p1, 0);
}
int32_t QMP_img_load_bad_pixel(qmp_arg p1) { return img(0xB6000840, p1, 0); }
int32_t QMP_img_save_bad_pixel(qmp_arg p1) { return img(0xB6000841, p1, 0); }
int32_t QMP_img_set_dzoom(qmp_arg p1) { return img(0xB60008A3, p1, 0); }

int32_t QMP_vin_dec_detect(uint8_t* record) {
  int r = vin_dec_detect_standard(record);
  if (r >= 0 && record) record[0] = static_cast<uint8_t>(record[0] + 100);
  return r;
}
int32_t QMP_vin_dec_lock_status() { return vin_dec_get_lock_status(); }
int32_t QMP_vin_dec_query() { return vin_dec_query(); }

int32_t QMP_yuvimg_get015() {
  int32_t out = 0;
  mw_yuvimg_func(0xB6000015, p(&out), 0);
  return out;
}

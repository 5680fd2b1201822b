// The sensor calibrations from the console, through the sensor-image module as the factory tools send
// them. "t img -dump": the video or the still capture with the DSP's parameter memory and black levels
// (v, s), or a raw frame alone of the video or the still pipeline (vf, sf); the recorder must be in
// preview; each prints its file names and sizes on the debug print. "t img -awbcal": a white-balance
// calibration item with its targets, then the calibration data the kernel holds. "t img -vigcal": the
// vignette calibration of a uniform target, its grid, ratio and answer.
#include <cstdlib>
#include <cstring>

#include "src/image/img_sensor_cal.h"
#include "src/mw/mw_neighbours.h"
#include "src/shell/quvsh.h"

namespace {

struct dump_kind {
  const char* word;
  mw_cmd_t cmd;
};
constexpr dump_kind DUMPS[] = {
    {"v", 0xB6000813},
    {"s", 0xB6000814},
    {"vf", 0xB6000815},
    {"sf", 0xB6000816},
};

}   // namespace

int img_tcmd_dump(quvsh_env* env, int argc, char** argv) {
  if (argc == 3)
    for (const dump_kind& d : DUMPS)
      if (strcmp(argv[2], d.word) == 0) {
        int rc = mw_sensorimg_func(d.cmd, 0, 0);
        quvsh_printf(env, "dump %s: %d\n", d.word, rc);
        return rc;
      }
  quvsh_printf(env,
               "usage: t img -dump v | s | vf | sf\n  v, s: the video or the still capture (.bin, .blk, .raw, .y, "
               ".uv); vf, sf: a raw frame (.raw)\n");
  return -1;
}

int img_tcmd_awbcal(quvsh_env* env, int argc, char** argv) {
  long v[4] = {};
  bool ok = argc == 3 || argc == 6;
  for (int i = 2; ok && i < argc; i++) {
    char* end = nullptr;
    v[i - 2] = strtol(argv[i], &end, 10);
    ok = *argv[i] && !*end && v[i - 2] >= 0 && v[i - 2] <= 65535 && (i > 2 || v[0] <= 255);
  }
  if (!ok) {
    quvsh_printf(env,
                 "usage: t img -awbcal item [tr tg tb]\n  item 0 measure, 1 low and 2 high colour temperature (the "
                 "targets, 1024 = 1.0), 3 reset, 4 print\n");
    return -1;
  }
  uint8_t rec[13] = {static_cast<uint8_t>(v[0])};
  for (int c = 0; c < 3; c++) {
    uint32_t t = argc == 6 ? static_cast<uint32_t>(v[1 + c]) : 1024u;
    rec[7 + 2 * c] = static_cast<uint8_t>(t);
    rec[8 + 2 * c] = static_cast<uint8_t>(t >> 8);
  }
  int rc = mw_sensorimg_func(0xB6000828, reinterpret_cast<uintptr_t>(rec), 0);
  auto w = [&rec](int at) { return rec[at] | rec[at + 1] << 8; };
  quvsh_printf(env, "awbcal %ld: %d, measured %d %d %d, target %d %d %d\n", v[0], rc, w(1), w(3), w(5), w(7), w(9),
               w(11));
  uint8_t cal[24] = {};
  mw_sensorimg_func(0xB600086A, reinterpret_cast<uintptr_t>(cal), 0);
  quvsh_printf(env, "calibration data:");
  for (int i = 0; i < 12; i++) quvsh_printf(env, " %d", cal[2 * i] | cal[2 * i + 1] << 8);
  quvsh_printf(env, "\n");
  return rc;
}

int img_tcmd_vigcal(quvsh_env* env, int argc, char** argv) {
  // source, tile code, strength, then threshold, dumps and gain format, each with its largest value.
  static constexpr long MAX[] = {1, 255, 1024, 65535, 3, 1};
  long v[6] = {0, 0, 0, 0, 0, 1};
  bool ok = argc >= 5 && argc <= 8;
  for (int i = 2; ok && i < argc; i++) {
    char* end = nullptr;
    v[i - 2] = strtol(argv[i], &end, 10);
    ok = *argv[i] && !*end && v[i - 2] >= 0 && v[i - 2] <= MAX[i - 2];
  }
  if (!ok) {
    quvsh_printf(env,
                 "usage: t img -vigcal source tile strength [threshold [dumps [format]]]\n  source 0 still, 1 video; "
                 "tile 3 for 128-pixel tiles, else 64; strength 0-1024;\n  threshold x 1024 (0 none); dumps bit 0 "
                 "before, bit 1 after; format 1: 128 = 1.0, 0: 64\n");
    return -1;
  }
  uint8_t rec[IMG_VIGNETTE_REC_BYTES] = {static_cast<uint8_t>(v[0])};
  rec[2] = static_cast<uint8_t>(v[3]);
  rec[3] = static_cast<uint8_t>(v[3] >> 8);
  rec[8] = static_cast<uint8_t>(v[1]);
  rec[9] = static_cast<uint8_t>(v[4]);
  rec[10] = static_cast<uint8_t>(v[5]);
  rec[12] = static_cast<uint8_t>(v[2]);
  rec[13] = static_cast<uint8_t>(v[2] >> 8);
  int rc = mw_sensorimg_func(0xB60008B4, reinterpret_cast<uintptr_t>(rec), 0);
  quvsh_printf(env, "vigcal: %d, ratio %d, grid %d x %d\n", rc, rec[14] | rec[15] << 8, rec[16], rec[17]);
  return rc;
}

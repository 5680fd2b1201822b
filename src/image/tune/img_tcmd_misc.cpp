// More options of the console's "t img": the image kernel's current filters (-idsp), the anti-flicker
// test's algorithm byte and the mains rate found (-flicker), the DSP's bad-frame detection (-bfd), the
// video-input selection (-vin), a manual exposure (-me, and -mepraw with the white balance applied
// again), the white-balance calibration by hand (-wb_cal) and the video's colour matrix, tone curve and
// white-balance gains by hand (-rgb2rgb, -tone, -wbgain), and the kernel's tile statistics without the 3A
// (-tiles). Readings and usage texts go to the shell.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "img_tcmd_words.h"
#include "kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/aaa/aaa.h"
#include "src/image/img_frame.h"
#include "src/image/img_colour.h"
#include "src/image/img_kernel.h"
#include "src/image/img_mgr.h"
#include "src/image/img_tuning.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_neighbours.h"
#include "src/shell/quvsh.h"

namespace {

constexpr uint32_t DSP_SPECIAL_BFD = 14;
constexpr uint32_t MEPRAW_WAIT_MS = 500;
constexpr uint32_t WB_CAL_MEASURE_MS = 2000;
constexpr uint32_t WB_CAL_UNITY2 = 1049088;   // 1024 x 1024 + 1024: a gain that makes the average grey

int (*g_wb_store)(const uint8_t rec[24]);

int usage(quvsh_env* env, const char* text) {
  quvsh_printf(env, "%s", text);
  return -1;
}

bool numbers_from(int argc, char** argv, int first) {
  for (int i = first; i < argc; i++)
    if (!img_number_word(argv[i])) return false;
  return true;
}

// A manual exposure {shutter index, gain index} into the video record and to the sensor, or kept in
// the still record for the next still.
void manual_video(uint16_t shutter, uint16_t gain) {
  img_exposure_rec& v = img_aaa.exposure[IMG_EXP_VIDEO];
  v.shutter_index = static_cast<int16_t>(shutter);
  v.gain_index = gain;
  sensor_set_shutter(0, shutter);
  sensor_set_agc_index(gain);
}
void manual_still(uint16_t shutter, uint16_t gain) {
  img_exposure_rec& s = img_aaa.exposure[IMG_EXP_STILL];
  s.shutter_index = static_cast<int16_t>(shutter);
  s.gain_index = gain;
}

}   // namespace

// The filters the image kernel holds now: each record's first byte (its enable or strength), the
// levels, the resampler's two bandwidths.
int img_tcmd_idsp(quvsh_env* env, int, char**) {
  uint8_t cfa[10] = {}, sharp[11] = {}, median = 0, dir = 0, resampler[2] = {};
  uint16_t sat = 0;
  img_get_cfa_noise_filter(cfa);
  img_get_luma_sharpness(sharp);
  img_get_chroma_median(&median);
  img_get_resampler_bw(resampler);
  img_get_luma_dir_filter(&dir);
  img_get_dgain_sat_level(&sat);
  quvsh_printf(env, "cfa noise filter:%d\n", cfa[0]);
  quvsh_printf(env, "luma sharpen filter:%d\n", sharp[0]);
  quvsh_printf(env, "chroma median filter:%d\n", median);
  quvsh_printf(env, "main resampler filter:%d %d\n", resampler[0], resampler[1]);
  quvsh_printf(env, "luma directional filter:%d\n", dir);
  quvsh_printf(env, "digital gain saturation level:%d\n", sat);
  return 0;
}

// Modes 0 and 1 take the detection this camera has and report the mains rate it found; mode 2 names
// the other algorithm, which this camera does not have (the byte is kept, nothing reads it).
int img_tcmd_flicker(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -flicker MODE\n  MODE 0 or 1 the detection (and the rate found), 2 Wilson\n";
  if (argc != 3 || !img_number_word(argv[2]) || img_word_value(argv[2]) < 0 || img_word_value(argv[2]) > 2)
    return usage(env, USAGE);
  const long mode = img_word_value(argv[2]);
  aaa_kernel.flicker_algorithm = static_cast<uint8_t>(mode);
  if (mode == 2)
    quvsh_printf(env, "Wilson algo\n");
  else
    quvsh_printf(env, "img_flicker_status = %d\n", flicker_detect_get_hz());
  return 0;
}

// The DSP's bad-frame detection: its special command {14, 0 on / 1 off, 0}.
int img_tcmd_bfd(quvsh_env* env, int argc, char** argv) {
  const bool on = argc == 3 && strcmp(argv[2], "on") == 0, off = argc == 3 && strcmp(argv[2], "off") == 0;
  if (!on && !off) return usage(env, "usage: t img -bfd on|off\n");
  return img_dsp_special(DSP_SPECIAL_BFD, on ? 0 : 1, 0);
}

// The video input: 0 HD, 1 SD, 2 PHOTO, 3 SDWIDE, 4 HD 30.
int img_tcmd_vin(quvsh_env* env, int argc, char** argv) {
  static const uint16_t SELECTION[] = {3, 5, 11, 13, 4};
  if (argc != 3 || !img_number_word(argv[2]) || img_word_value(argv[2]) < 0 || img_word_value(argv[2]) > 4)
    return usage(env, "usage: t img -vin MODE\n  MODE 0 HD, 1 SD, 2 PHOTO, 3 SDWIDE, 4 HD 30\n");
  return QMP_rec_cmd03b(SELECTION[img_word_value(argv[2])], 0);
}

// A manual exposure: "v" to the video now, "s" kept for the still.
int img_tcmd_me(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -me v|s SHUTTER_IDX AGC_IDX\n";
  if (argc != 5 || !numbers_from(argc, argv, 3)) return usage(env, USAGE);
  const auto shutter = static_cast<uint16_t>(img_word_value(argv[3]));
  const auto gain = static_cast<uint16_t>(img_word_value(argv[4]));
  if (strcmp(argv[2], "v") == 0) {
    manual_video(shutter, gain);
    return 0;
  }
  if (strcmp(argv[2], "s") == 0) {
    manual_still(shutter, gain);
    return 0;
  }
  quvsh_printf(env, "Error: Undefined mode\n");
  return usage(env, USAGE);
}

// A manual exposure for the video (mode 0) or the video and the still (mode 1); the current
// white-balance gains go to the DSP again; then half a second for the sensor to take it.
int img_tcmd_mepraw(quvsh_env* env, int argc, char** argv) {
  if (argc != 5 || !numbers_from(argc, argv, 2) || img_word_value(argv[2]) < 0 || img_word_value(argv[2]) > 1)
    return usage(env, "usage: t img -mepraw MODE SHUTTER_IDX AGC_IDX\n  MODE 0 video, 1 video and still\n");
  const auto shutter = static_cast<uint16_t>(img_word_value(argv[3]));
  const auto gain = static_cast<uint16_t>(img_word_value(argv[4]));
  manual_video(shutter, gain);
  if (img_word_value(argv[2]) == 1) manual_still(shutter, gain);
  const img_wb_gains_t wb = img_aaa.wb_current;
  img_set_wb_gain(IMG_MODE_VIDEO, &wb);
  dly_tsk(MEPRAW_WAIT_MS);
  return 0;
}

// The white-balance calibration by hand: item 0 measures the grey card under the lamp as the AWB's
// calibration capture averages it and prints the gains that make it grey; 1 (low colour temperature)
// and 2 (high) keep the measurement as this unit's under that light with the reference unit's {R 1024
// B} given; 3 resets the twelve values to 1024; 4 and 5 print them. The 3A's enables come back on
// every path. A measurement of nothing (the AWB not running) gives no gains: the gain divides by it.
int img_tcmd_wb_cal(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -wb_cal ITEM [RREF GREF BREF]\n  ITEM 0 measure, 1 low and 2 high colour temperature, 3 reset, 4 "
      "and 5 print\n";
  img_aaa_enable_t saved{};
  img_get_aaa_enable(&saved);
  auto done = [&saved](int r) {
    img_set_aaa_enable(&saved);
    return r;
  };
  if ((argc != 3 && argc != 6) || !numbers_from(argc, argv, 2) || img_word_value(argv[2]) < 0 ||
      img_word_value(argv[2]) > 5)
    return done(usage(env, USAGE));
  const long item = img_word_value(argv[2]);
  const long ref_r = argc == 6 ? img_word_value(argv[3]) : 0, ref_b = argc == 6 ? img_word_value(argv[5]) : 0;
  uint16_t rec[12];
  memcpy(rec, img_aaa.colour_record, sizeof rec);
  img_aaa_enable_t on = saved;
  on.ae = on.awb = 1;
  img_set_aaa_enable(&on);
  if (item <= 2) {
    awb_set_method(4);
    dly_tsk(WB_CAL_MEASURE_MS);
    uint8_t avg[6] = {};
    awb_get_avg_gains(avg);
    awb_set_method(0);
    const uint32_t r = avg[0] | avg[1] << 8, b = avg[4] | avg[5] << 8;
    if (!r || !b) {
      quvsh_printf(env, "no measurement (the AWB does not run)\n");
      return done(-1);
    }
    if (item == 0) {
      quvsh_printf(env, "\n\tTarget Ravg : %u\n\tTarget Gavg : 1024\n\tTarget Bavg : %u\n", r, b);
      quvsh_printf(env, "\tTarget Rgain : %u\n\tTarget Ggain : 1024\n\tTarget Bgain : %u\n\n", WB_CAL_UNITY2 / r,
                   WB_CAL_UNITY2 / b);
      return done(0);
    }
    uint16_t* unit = rec + (item == 1 ? 0 : 3);
    uint16_t* ref = rec + (item == 1 ? 6 : 9);
    unit[0] = static_cast<uint16_t>(r), unit[1] = 1024, unit[2] = static_cast<uint16_t>(b);
    ref[0] = static_cast<uint16_t>(ref_r), ref[1] = 1024, ref[2] = static_cast<uint16_t>(ref_b);
    quvsh_printf(env, "Tgt Ravg : %d\nTgt Gavg : 1024\nTgt Bavg : %d\n", unit[0], unit[2]);
    quvsh_printf(env, "Ref Ravg : %d\nRef Gavg : 1024\nRef Bavg : %d\n", ref[0], ref[2]);
    return done(mw_sensorimg_func(0xB6000869, reinterpret_cast<uintptr_t>(rec), 0));
  }
  if (item == 3) {
    for (uint16_t& v : rec) v = 1024;
    return done(mw_sensorimg_func(0xB6000869, reinterpret_cast<uintptr_t>(rec), 0));
  }
  // This unit's under the low and the high light, then the reference unit's; item 4 then keeps the
  // record as the kernel holds it in the application's calibration store.
  static const char* const LINES[4] = {"Low Color-Temperature Tgt", "High Color-Temperature Tgt",
                                       "Low Color-Temperature Ref", "High Color-Temperature Ref"};
  for (int i = 0; i < 4; i++) {
    const char* k = i < 2 ? "Tgt" : "Ref";
    quvsh_printf(env, "%s Ravg: %d, %s Gavg: %d, %s Bavg: %d\n", LINES[i], rec[3 * i], k, rec[3 * i + 1], k,
                 rec[3 * i + 2]);
  }
  if (item == 5) return done(0);
  uint8_t kept[24] = {};
  mw_sensorimg_func(0xB600086A, reinterpret_cast<uintptr_t>(kept), 0);
  if (!g_wb_store) {
    quvsh_printf(env, "no calibration store\n");
    return done(-1);
  }
  return done(g_wb_store(kept) < 0 ? -1 : 0);
}

// The video's colour by hand, each through the Image Manager as the application's records go: the
// RGB-to-RGB matrix (-rgb2rgb, nine values in 1/1024, row by row), a straight tone curve (-tone linear:
// each colour's output the linear input at 10 bits), and the white-balance gains (-wbgain R G B,
// 1024 = 1.0, none of them 0).
int img_tcmd_rgb2rgb(quvsh_env* env, int argc, char** argv) {
  if (argc != 11 || !numbers_from(argc, argv, 2)) return usage(env, "usage: t img -rgb2rgb M0 .. M8 (1/1024)\n");
  img_rgb2rgb_t m{};
  for (int i = 0; i < 9; i++) {
    const long v = img_word_value(argv[2 + i]);
    if (v < INT16_MIN || v > INT16_MAX) return usage(env, "usage: t img -rgb2rgb M0 .. M8 (1/1024)\n");
    m.m[i] = static_cast<int16_t>(v);
  }
  return img_post_blocks(IMGR_RGB2RGB, IMG_MODE_VIDEO, nullptr, 0, &m, sizeof m);
}

int img_tcmd_tone(quvsh_env* env, int argc, char** argv) {
  if (argc != 3 || strcmp(argv[2], "linear") != 0) return usage(env, "usage: t img -tone linear\n");
  static img_tone_curve_t curve;
  for (auto& c : curve.curve)
    for (int i = 0; i < 256; i++) c[i] = static_cast<uint16_t>((i * 1023 + 127) / 255);
  return img_post_blocks(IMGR_IMG_GAMMA, IMG_MODE_VIDEO, nullptr, 0, &curve, sizeof curve);
}

int img_tcmd_wbgain(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -wbgain R G B (1024 = 1.0, 1-65535)\n";
  if (argc != 5 || !numbers_from(argc, argv, 2)) return usage(env, USAGE);
  uint16_t g[3];
  for (int i = 0; i < 3; i++) {
    const long v = img_word_value(argv[2 + i]);
    if (v < 1 || v > UINT16_MAX) return usage(env, USAGE);
    g[i] = static_cast<uint16_t>(v);
  }
  const img_wb_gains_t gains = {g[0], g[1], g[2]};
  return img_post_blocks(IMGR_WB_GAIN, IMG_MODE_VIDEO, nullptr, 0, &gains, sizeof gains);
}

void img_tcmd_set_wb_store(int (*store)(const uint8_t rec[24])) { g_wb_store = store; }

// The kernel's tile statistics without the 3A: "on" and "off" switch the DSP's statistics and the
// kernel's reading of them at every frame (whatever the 3A's enables), "show" prints the mean red,
// green and blue of the tiles read (the white balance divided out, as the 3A sees them).
int img_tcmd_tiles(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -tiles on | off | show\n";
  if (argc != 3) return usage(env, USAGE);
  if (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)
    return img_post(IMGR_AAA_STAT_SWITCH, strcmp(argv[2], "on") == 0 ? 1 : 0, 0);
  if (strcmp(argv[2], "show") != 0) return usage(env, USAGE);
  const img_aaa_state_t& a = img_aaa;
  uint32_t r = 0, g = 0, b = 0, n = 0;
  for (uint32_t t = 0; t < a.tile_count && t < std::size(a.tile_r); t++)
    if (a.tile_valid[t]) r += a.tile_r[t], g += a.tile_g[t], b += a.tile_b[t], n++;
  quvsh_printf(env, "tiles %u: R %u G %u B %u\n", n, n ? r / n : 0, n ? g / n : 0, n ? b / n : 0);
  return 0;
}

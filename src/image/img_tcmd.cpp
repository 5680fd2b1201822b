// The console's "t img": the tuner's panel over the image pipeline, one handler per option. Built so
// far: the 3A switches and what they hold (-3a, -ae, -awb, -adj; their listings go to the debug print,
// as a tuner reads them beside the frame prints), a digital effect (-digitaleff), the auto focus (-af,
// tune/img_tcmd_af.cpp), the sensor's gain in dB (-agc) and its fine value (-fagc), the bad-pixel maps
// (-bpc, img_tcmd_bpc.cpp), the picture dumps and the white-balance and the vignette calibrations (-dump,
// -awbcal, -vigcal, img_tcmd_cal.cpp), the slow-shutter frame rate (-fr), -dzoom (the digital zoom's
// table, its status, a move or a stop), -raw_enc (a raw picture on the card coded as a photo with the
// test request's neutral parameters), the sensor's -agcidx, -blc, -sht_cc, -raw and -lcd
// (tune/img_tcmd_sensor.cpp), the stabiliser (-eis, tune/img_tcmd_eis.cpp), and the filters held
// (-idsp), the anti-flicker test (-flicker), the DSP's bad-frame detection (-bfd), the video input
// (-vin), manual exposures (-me, -mepraw) and the white-balance calibration by hand (-wb_cal)
// (tune/img_tcmd_misc.cpp), and the video's colour matrix, tone curve and white-balance gains by hand
// and the kernel's tile statistics (-rgb2rgb, -tone, -wbgain, -tiles, tune/img_tcmd_misc.cpp).
#include <cstdlib>
#include <cstring>

#include "aaa/aaa.h"
#include "img_dzoom.h"
#include "img_kernel.h"
#include "img_mgr.h"
#include "img_raw_encode.h"
#include "img_still_seq.h"
#include "src/drivers/vin/ov5653.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/shell/quvsh.h"
#include "src/storage/storage_util.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"
#include "tune/img_dzscan.h"
#include "tune/img_tcmd_words.h"

namespace {

bool number_word(const char* w) { return img_number_word(w); }
long word_value(const char* w) { return img_word_value(w); }

int dzoom_usage(quvsh_env* env) {
  quvsh_printf(env, "usage: t img -dzoom info | status | dir speed dist\n");
  quvsh_printf(env, "  dir 0 zoom in, 1 zoom out, 2 stop; speed 1-5; dist steps from the current one\n");
  return -1;
}

// A digital (colour) effect by its number, 0-255, as the Image Manager takes it.
int opt_digitaleff(quvsh_env* env, int argc, char** argv) {
  if (argc != 3 || !number_word(argv[2]) || word_value(argv[2]) < 0 || word_value(argv[2]) > 255) {
    quvsh_printf(env, "usage: t img -digitaleff N (0-255)\n");
    return -1;
  }
  return QMP_img_cmd833(static_cast<qmp_arg>(word_value(argv[2])));
}

int opt_dzoom(quvsh_env* env, int argc, char** argv) {
  if (argc < 3 || strcmp(argv[2], "--help") == 0) return dzoom_usage(env);
  if (argc == 3 && strcmp(argv[2], "info") == 0) {
    img_dzoom_words_t w{};
    QMP_img_cmd8a2(reinterpret_cast<uintptr_t>(&w));
    quvsh_printf(env, "total steps: %d\n", w.total_steps);
    quvsh_printf(env, "max ratio: %d.%dx\n", w.max_ratio / 1000, w.max_ratio % 1000);
    return 0;
  }
  if (argc == 3 && strcmp(argv[2], "status") == 0) {
    img_dzoom_status_t st{};
    QMP_img_cmd8a5(reinterpret_cast<uintptr_t>(&st));
    quvsh_printf(env, "current step: %d\n", st.stage1_step);
    quvsh_printf(env, "digital region: %d\n", st.request_active);
    return 0;
  }
  if (argc != 5 || !number_word(argv[2]) || !number_word(argv[3]) || !number_word(argv[4])) return dzoom_usage(env);
  long dir = word_value(argv[2]);
  if (dir == 2) return QMP_img_cmd8a4();
  img_dzoom_req_t r{static_cast<uint8_t>(dir), 0, static_cast<uint16_t>(word_value(argv[3])),
                    static_cast<uint32_t>(word_value(argv[4]))};
  int res = QMP_img_set_dzoom(reinterpret_cast<uintptr_t>(&r));
  if (res < 0) quvsh_printf(env, "digital zoom refused\n");
  return res;
}

const char* on_off(uint8_t v) { return v ? "on" : "off"; }
bool word_is(int argc, char** argv, int i, const char* w) { return argc > i && strcmp(argv[i], w) == 0; }
// "on" 1, "off" 0, anything else -1.
int on_off_word(const char* w) { return strcmp(w, "on") == 0 ? 1 : strcmp(w, "off") == 0 ? 0 : -1; }

int usage(quvsh_env* env, const char* text) {
  quvsh_printf(env, "%s", text);
  return -1;
}

// Exposure bracketing: the burst record (the count, then each picture's bias in 32nds of a doubling),
// then the movie recorder's bracketed still preview and its wait.
int opt_aeb(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -aeb NUM BIAS...\n  NUM 1-5 pictures, one BIAS each, -127..127 (1/32 EV)\n";
  if (argc < 3 || !number_word(argv[2])) return usage(env, USAGE);
  const long n = word_value(argv[2]);
  if (n < 1 || n > 5 || argc != 3 + n) return usage(env, USAGE);
  uint8_t rec[IMG_BURST_RECORD_BYTES] = {static_cast<uint8_t>(n)};
  for (long i = 0; i < n; i++) {
    const char* w = argv[3 + i];
    if (!number_word(w) || word_value(w) < -127 || word_value(w) > 127) return usage(env, USAGE);
    rec[1 + i] = static_cast<uint8_t>(static_cast<int8_t>(word_value(w)));
  }
  if (mw_sensorimg_func(0xB6000847u, reinterpret_cast<uintptr_t>(rec), 0) < 0) {
    quvsh_printf(env, "bracketing refused\n");
    return -1;
  }
  mw_rec_transit(2, 0x30000008u);
  mw_rec_transit(2, 0x30020008u);
  return 0;
}

constexpr hmsg_code_t HMSG_AAA_TUNING = 0xfffeff02;

int opt_3a(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -3a info | on | off | mode\n";
  if (argc != 3) return usage(env, USAGE);
  img_aaa_enable_t e{};
  QMP_img_cmd885(reinterpret_cast<uintptr_t>(&e));
  if (strcmp(argv[2], "info") == 0) {
    printk("ae :%s", on_off(e.ae));
    printk("awb:%s", on_off(e.awb));
    printk("af :%s", on_off(e.af));
    printk("adj:%s", on_off(e.adj));
    return 0;
  }
  if (strcmp(argv[2], "mode") == 0) return hmsg_post(HMSG_AAA_TUNING);
  int on = on_off_word(argv[2]);
  if (on < 0) return usage(env, USAGE);
  e.ae = e.awb = e.af = e.adj = static_cast<uint8_t>(on);
  return QMP_img_cmd857(reinterpret_cast<uintptr_t>(&e));
}

void print_ae_info(const char* which, const img_exposure_rec& x) {
  printk("%s ae_info: ev:%4d sht:%4d agc:%4d iris:%4d dgain:%4d flash:%d", which, x.ev_index, x.shutter_index,
         x.gain_index, x.iris_index, x.dgain, x.flash);
}

// The AE, AWB and ADJ options: "info", "on", "off"; the words the AE and AWB take without effect
// here ("target", "le", "show") answer 0.
// "test" [m [len]]: the AE's test mode m + 1 (0 off), len blocks (0 counts as 1); alone, the modes.
int ae_test_word(quvsh_env* env, int argc, char** argv, const char* usage_text) {
  if (argc == 3) {
    static const char* const MODES[7] = {"off",
                                         "gain scan, the whole range",
                                         "gain scan, the whole range",
                                         "gain scan from position 0",
                                         "gain scan from position 128",
                                         "gain scan from position 256",
                                         "gain scan from position 384"};
    for (int m = 0; m < 7; m++) printk(" --- mode %d : %s ---", m, MODES[m]);
    return 0;
  }
  char* end = nullptr;
  long m = strtol(argv[3], &end, 10);
  long len = argc > 4 ? strtol(argv[4], nullptr, 10) : 1;
  if (argc > 5 || *end || m < 0 || m > 254 || len < 0 || len > 0xffff) return usage(env, usage_text);
  ae_set_test_mode(static_cast<uint8_t>(m ? m + 1 : 0), static_cast<uint16_t>(len ? len : 1));
  return 0;
}

int opt_ae(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -ae info | on | off | slowshutter | test [mode [length]]\n";
  if (argc < 3 || word_is(argc, argv, 2, "--help")) return usage(env, USAGE);
  if (word_is(argc, argv, 2, "test")) return ae_test_word(env, argc, argv, USAGE);
  if (word_is(argc, argv, 2, "info")) {
    printk("AE :%s", on_off(img_aaa.enable.ae));
    print_ae_info("video", img_aaa.exposure[IMG_EXP_VIDEO]);
    print_ae_info("still", img_aaa.exposure[IMG_EXP_STILL]);
    return 0;
  }
  for (const char* w : {"target", "le", "show"})
    if (word_is(argc, argv, 2, w)) return 0;
  if (argc == 3 && word_is(argc, argv, 2, "slowshutter")) {
    const uint8_t on = img_aaa.ae_slowshutter ? 0 : 1;
    printk(on ? " --- Turn on slowshutter. ---" : " --- Turn off slowshutter. ---");
    return img_set_ae_slowshutter(on);
  }
  int on = on_off_word(argv[2]);
  if (argc != 3 || on < 0) return usage(env, USAGE);
  return on ? img_post(IMGR_AE_ENABLE, 1, 0) : img_post(IMGR_AE_OFF, 0, 0);
}

int opt_awb(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -awb info | on | off\n";
  if (argc != 3) return usage(env, USAGE);
  if (strcmp(argv[2], "info") == 0) {
    printk("AWB :%s", on_off(img_aaa.enable.awb));
    const img_wb_gains_t& g = img_aaa.wb_current;
    printk("wb gain: R:%d G:%d B:%d", g.r, g.g, g.b);
    return 0;
  }
  int on = on_off_word(argv[2]);
  if (on < 0) return usage(env, USAGE);
  return img_post(IMGR_AWB_ENABLE, static_cast<uint32_t>(on), 0);
}

int opt_adj(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -adj info | on | off\n";
  if (argc != 3) return usage(env, USAGE);
  if (strcmp(argv[2], "info") == 0) {
    printk("ADJ :%s", on_off(img_aaa.enable.adj));
    return 0;
  }
  if (strcmp(argv[2], "show") == 0) return 0;
  int on = on_off_word(argv[2]);
  if (on < 0) return usage(env, USAGE);
  return img_post(IMGR_AAA_ENABLE_4, static_cast<uint32_t>(on), 0);
}

// The sensor's gain, in dB (-agc: a multiple of 3) or as its fine value (-fagc: log2 x 1000): read,
// its range, or set inside the range; a set gain's index becomes the video exposure's.
struct gain_option {
  const char *usage, *current, *range, *invalid;
  int step;   // a set value is a multiple of it
  int (*get)(uint16_t*);
  int (*set)(int);
  uint16_t sensor_agc_info_t::*low;
  uint16_t sensor_agc_info_t::*high;
};
const gain_option AGC = {"usage: t img -agc [range | DB]\n  DB a multiple of 3 inside the range\n",
                         "the current agc of sensor: %ddb\n",
                         "the agc range is [%ddb ~ %ddb]\n",
                         "invalid input db value\n",
                         3,
                         sensor_get_agc_db,
                         sensor_set_agc_db,
                         &sensor_agc_info_t::lowest_db,
                         &sensor_agc_info_t::highest_db};
const gain_option FINE = {"usage: t img -fagc [range | GAIN]\n  GAIN inside the range (log2 x 1000)\n",
                          "the current fine gain of sensor: %d\n",
                          "the fine gain range is [%d ~ %d]\n",
                          "invalid input index value\n",
                          1,
                          sensor_get_agc_gain,
                          sensor_set_agc_gain,
                          &sensor_agc_info_t::lowest_gain,
                          &sensor_agc_info_t::highest_gain};

int gain_opt(const gain_option& g, quvsh_env* env, int argc, char** argv) {
  if (argc == 2) {
    uint16_t v = 0;
    g.get(&v);
    quvsh_printf(env, g.current, v);
    return 0;
  }
  sensor_agc_info_t a{};
  sensor_get_agc_info(&a);
  if (argc == 3 && strcmp(argv[2], "range") == 0) {
    quvsh_printf(env, g.range, a.*g.low, a.*g.high);
    return 0;
  }
  if (argc != 3 || !number_word(argv[2])) return usage(env, g.usage);
  const long v = word_value(argv[2]);
  if (v % g.step != 0 || v < a.*g.low || v > a.*g.high) {
    quvsh_printf(env, "%s", g.invalid);
    return usage(env, g.usage);
  }
  if (g.set(static_cast<int>(v)) < 0) return -1;
  uint16_t index = 0;
  sensor_get_agc_index(&index);
  img_exposure_rec& e = img_aaa.exposure[IMG_EXP_VIDEO];
  e.gain_index = index;
  e.flash = 0;
  return 0;
}
int opt_agc(quvsh_env* env, int argc, char** argv) { return gain_opt(AGC, env, argc, argv); }
int opt_fagc(quvsh_env* env, int argc, char** argv) { return gain_opt(FINE, env, argc, argv); }

// The slow-shutter frame rate of a sensor mode.
int opt_fr(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -fr MODE FPS\n  MODE 1 SENSOR_HD, 2 SENSOR_SD, 4 SENSOR_HD_PAL, 5 SENSOR_SD_PAL, 8 SENSOR_SDWIDE, 9 "
      "SENSOR_SDWIDE_PAL\n  FPS 60, 30, 15, 8 or 4\n";
  if (argc != 4 || word_is(argc, argv, 2, "--help")) return usage(env, USAGE);
  if (!number_word(argv[2]) || !number_word(argv[3])) {
    quvsh_printf(env, "invalid input value\n");
    return usage(env, USAGE);
  }
  return QMP_img_cmd8b0(static_cast<uintptr_t>(word_value(argv[2])), static_cast<uintptr_t>(word_value(argv[3])));
}

// The raw-encode test request: a 5-Mpx raw picture in "D:\FILE0001.raw" (or the file, size, Bayer
// pattern and sample bits given), neutral white balance and colour, BT.601 conversion, a linear tone
// curve. A picture of 12-bit samples is a dump's: its lines are whole 16 samples long.
void raw_encode_request(uint8_t* r, const char* file, uint16_t w, uint16_t h, uint8_t pattern, uint8_t bits) {
  auto put16 = [r](uint32_t at, int v) { storage_util::put_le16(r + at, static_cast<uint32_t>(v)); };
  r[0] = 0;
  r[1] = pattern;
  r[2] = bits;
  const int pitch = 2 * (bits == 12 ? (w + 15) & ~15 : w);
  put16(IMG_RAW_PAR_PITCH_AT, pitch);
  put16(IMG_RAW_PAR_PITCH_AT + 2, pitch);
  put16(IMG_RAW_PAR_HEIGHT_AT, h);
  put16(IMG_RAW_PAR_WIDTH_AT, w);
  for (int i = 0; i < 3; i++) put16(IMG_RAW_ENC_WB_AT + 2 * i, 1024);
  for (int i = 0; i < 3; i++) put16(IMG_RAW_ENC_RGB2RGB_AT + 8 * i, 1024);
  const int yuv[12] = {306, 601, 117, -173, -339, 512, 512, -429, -83, 0, 128, 128};
  for (int i = 0; i < 12; i++) put16(IMG_RAW_ENC_RGB2YUV_AT + 2 * i, yuv[i]);
  const uint8_t cfa[4] = {1, 12, 18, 12};
  memcpy(r + IMG_RAW_ENC_CFA_AT, cfa, sizeof cfa);
  for (int i = 0; i < 3; i++) put16(IMG_RAW_ENC_CFA_AT + 4 + 2 * i, 650);
  const uint8_t sharp[12] = {1, 16, 17, 17, 10, 8, 0, 8, 8, 0, 0, 64};   // the last one the option byte
  memcpy(r + IMG_RAW_ENC_SHARPNESS_AT, sharp, sizeof sharp);
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < 256; i++) put16(IMG_RAW_ENC_TONE_AT + 512 * c + 2 * i, 4 * i);
  strncpy(reinterpret_cast<char*>(r + IMG_RAW_ENC_NAME_AT), file, IMG_RAW_ENC_NAME_BYTES - 1);
}

int opt_raw_enc(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -raw_enc [FILE [WIDTH HEIGHT [PATTERN [BITS]]]]\n  a raw picture of 16-bit words (D:\\FILE0001.raw, "
      "2592 x 1944, pattern 2) coded as a photo; BITS 12 (a dump's samples, lines of whole 16 samples) or 10 (the "
      "sensor's, as the recorder's raw picture holds them)\n";
  if (argc > 7 || argc == 4 || word_is(argc, argv, 2, "--help")) return usage(env, USAGE);
  long w = 2592, h = 1944, pattern = 2, bits = 12;
  if (argc >= 5) {
    for (int i = 3; i < argc; i++)
      if (!number_word(argv[i])) {
        quvsh_printf(env, "invalid input value\n");
        return usage(env, USAGE);
      }
    w = word_value(argv[3]);
    h = word_value(argv[4]);
    if (argc >= 6) pattern = word_value(argv[5]);
    if (argc == 7) bits = word_value(argv[6]);
  }
  if (w < 2 || w > 4096 || h < 2 || h > 4096 || pattern < 0 || pattern > 3 || (bits != 10 && bits != 12)) {
    quvsh_printf(env, "invalid input value\n");
    return usage(env, USAGE);
  }
  static uint8_t rec[IMG_RAW_ENC_REC_BYTES];
  memset(rec, 0, sizeof rec);
  raw_encode_request(rec, argc >= 3 ? argv[2] : "D:\\FILE0001.raw", static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                     static_cast<uint8_t>(pattern), static_cast<uint8_t>(bits));
  int32_t r = QMP_img_cmd84b(reinterpret_cast<uintptr_t>(rec));
  quvsh_printf(env, "raw encode: %d\n", static_cast<int>(r));
  return r < 0 ? -1 : 0;
}

}   // namespace

int img_tcmd_bpc(quvsh_env* env, int argc, char** argv);       // img_tcmd_bpc.cpp
int img_tcmd_dump(quvsh_env* env, int argc, char** argv);      // img_tcmd_cal.cpp
int img_tcmd_af(quvsh_env* env, int argc, char** argv);        // tune/img_tcmd_af.cpp
int img_tcmd_awbcal(quvsh_env* env, int argc, char** argv);    // img_tcmd_cal.cpp
int img_tcmd_vigcal(quvsh_env* env, int argc, char** argv);    // img_tcmd_cal.cpp
int img_tcmd_agcidx(quvsh_env* env, int argc, char** argv);    // tune/img_tcmd_sensor.cpp
int img_tcmd_blc(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_sensor.cpp
int img_tcmd_sht_cc(quvsh_env* env, int argc, char** argv);    // tune/img_tcmd_sensor.cpp
int img_tcmd_raw(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_sensor.cpp
int img_tcmd_lcd(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_sensor.cpp
int img_tcmd_eis(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_eis.cpp
int img_tcmd_idsp(quvsh_env* env, int argc, char** argv);      // tune/img_tcmd_misc.cpp
int img_tcmd_flicker(quvsh_env* env, int argc, char** argv);   // tune/img_tcmd_misc.cpp
int img_tcmd_bfd(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_misc.cpp
int img_tcmd_vin(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_misc.cpp
int img_tcmd_me(quvsh_env* env, int argc, char** argv);        // tune/img_tcmd_misc.cpp
int img_tcmd_mepraw(quvsh_env* env, int argc, char** argv);    // tune/img_tcmd_misc.cpp
int img_tcmd_wb_cal(quvsh_env* env, int argc, char** argv);    // tune/img_tcmd_misc.cpp
int img_tcmd_f_tst(quvsh_env* env, int argc, char** argv);     // tune/img_tcmd_ext.cpp
int img_tcmd_mem(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_ext.cpp
int img_tcmd_exif(quvsh_env* env, int argc, char** argv);      // tune/img_tcmd_ext.cpp
int img_tcmd_rgb2rgb(quvsh_env* env, int argc, char** argv);   // tune/img_tcmd_misc.cpp
int img_tcmd_tone(quvsh_env* env, int argc, char** argv);      // tune/img_tcmd_misc.cpp
int img_tcmd_wbgain(quvsh_env* env, int argc, char** argv);    // tune/img_tcmd_misc.cpp
int img_tcmd_vnc(quvsh_env* env, int argc, char** argv);       // tune/img_tcmd_ext.cpp
int img_tcmd_face(quvsh_env* env, int argc, char** argv);      // tune/img_tcmd_ext.cpp
int img_tcmd_tiles(quvsh_env* env, int argc, char** argv);     // tune/img_tcmd_misc.cpp
int img_tcmd_iris(quvsh_env* env, int argc, char** argv);      // tune/img_tcmd_ext.cpp
int img_tcmd_lens(quvsh_env* env, int argc, char** argv);      // tune/img_tcmd_ext.cpp

namespace {

int opt_dzscan(quvsh_env* env, int argc, char** argv) {
  if (argc > 4 || (argc >= 3 && !number_word(argv[2])) || (argc == 4 && !number_word(argv[3]))) {
    quvsh_printf(env, "Usage: t img -dzscan  [vin] [lcd] \n");
    return -1;
  }
  const long vin = argc >= 3 ? word_value(argv[2]) : 0, lcd = argc == 4 ? word_value(argv[3]) : 0;
  return img_dzscan_test(static_cast<uint8_t>(vin), static_cast<uint8_t>(lcd), 0);
}

}   // namespace

namespace {

struct img_option {
  const char* name;
  const char* help;
  int (*handler)(quvsh_env*, int, char**);
};
// In the table's order (this camera's own calibration and dump options last); the options without a
// help phrase are not in the summary usage.
const img_option OPTIONS[] = {
    {"-3a", "3A(AE/AWB/AF/ADJ) control", opt_3a},
    {"-iq", nullptr, aaa_dump_cmd},
    {"-ae", nullptr, opt_ae},
    {"-awb", nullptr, opt_awb},
    {"-digitaleff", nullptr, opt_digitaleff},
    {"-af", nullptr, img_tcmd_af},
    {"-adj", nullptr, opt_adj},
    {"-agc", "agc control", opt_agc},
    {"-agcidx", "agcidx control", img_tcmd_agcidx},
    {"-blc", "black level correction", img_tcmd_blc},
    {"-bpc", "bad pixel correction", img_tcmd_bpc},
    {"-dzoom", "digital zoom control", opt_dzoom},
    {"-fagc", "fine agc control", opt_fagc},
    {"-f_tst", "strobe test", img_tcmd_f_tst},
    {"-fr", "slow shutter control", opt_fr},
    {"-iris", "iris control", img_tcmd_iris},
    {"-idsp", "idsp information", img_tcmd_idsp},
    {"-lens", "lens calibration and test functions", img_tcmd_lens},
    {"-eis", "electronic image stabilizer(EIS) test function", img_tcmd_eis},
    {"-raw", "still/video raw capture", img_tcmd_raw},
    {"-raw_enc", "raw-encode function", opt_raw_enc},
    {"-mepraw", nullptr, img_tcmd_mepraw},
    {"-sht_cc", "e-shutter change and capture", img_tcmd_sht_cc},
    {"-vnc", "vignette compensation", img_tcmd_vnc},
    {"-flicker", "antiflicker test function", img_tcmd_flicker},
    {"-wb_cal", nullptr, img_tcmd_wb_cal},
    {"-vin", "video input function", img_tcmd_vin},
    {"-aeb", "AEB test function", opt_aeb},
    {"-face", "Face Detect test function", img_tcmd_face},
    {"-bfd", "turn on/off ucode bad frame detection(BFD)", img_tcmd_bfd},
    {"-mem", "profile of ucode's memory usage", img_tcmd_mem},
    {"-exif", "private exif info", img_tcmd_exif},
    {"-me", nullptr, img_tcmd_me},
    {"-lcd", nullptr, img_tcmd_lcd},
    {"-awbcal", nullptr, img_tcmd_awbcal},
    {"-dump", "picture dumps", img_tcmd_dump},
    {"-vigcal", nullptr, img_tcmd_vigcal},
    {"-dzscan", nullptr, opt_dzscan},
    {"-rgb2rgb", nullptr, img_tcmd_rgb2rgb},
    {"-tone", nullptr, img_tcmd_tone},
    {"-wbgain", nullptr, img_tcmd_wbgain},
    {"-tiles", nullptr, img_tcmd_tiles},
};

int img_test_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc >= 2)
    for (const img_option& o : OPTIONS)
      if (strcmp(argv[1], o.name) == 0) {
        o.handler(env, argc, argv);
        return 0;
      }
  quvsh_printf(env, "Usage: t %s [OPTION] VALUE...\n", argv[0]);
  quvsh_printf(env, "Supported options:\n");
  for (const img_option& o : OPTIONS)
    if (o.help) quvsh_printf(env, "  %-12s %s\n", o.name, o.help);
  quvsh_printf(env, "Try 't %s [OPTION] --help' for more information.\n", argv[0]);
  return -1;
}

}   // namespace

void img_tcmd_init() { quvsh_t_cmd_bind("img", img_test_cmd); }

// The sensor's options of the console's "t img": the gain index and its sweep with a raw capture at
// each step (-agcidx), the black level (-blc), the electronic shutter (-sht_cc), raw captures
// (-raw) and the LCD's size (-lcd). Readings and usage texts go to the shell, the other listings to
// the debug print, where a tuner reads them beside the frame prints.
#include <cstring>

#include "img_tcmd_words.h"
#include "kernel.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/img_shading.h"
#include "src/mw/mw_api.h"
#include "src/shell/quvsh.h"
#include "src/system/printk.h"

namespace {

constexpr long AGCIDX_LAST = 161, AGCIDX_STEP_MOST = 10;
constexpr uint32_t AGCIDX_CAPTURE_MS = 120;
constexpr long RAW_MOST = 100;
constexpr uint32_t VOUT_LCD = 0, VOUT_LCD_FORMAT = 0x24;

bool help_word(int argc, char** argv) { return argc > 2 && strcmp(argv[2], "--help") == 0; }

// Every word from the third on a number word.
bool number_words(int argc, char** argv) {
  for (int i = 2; i < argc; i++)
    if (!img_number_word(argv[i])) return false;
  return true;
}

int usage(quvsh_env* env, const char* text, int result) {
  quvsh_printf(env, "%s", text);
  return result;
}

}   // namespace

// A gain index, or a sweep over gain indices with one video raw capture at each (the sensor takes
// the indices it has: another is refused by it and captured as it stands). The usage answers 0.
int img_tcmd_agcidx(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] =
      "usage: t img -agcidx INDEX | FIRST LAST [STEP]\n  indices 0-161; a sweep from FIRST up to LAST by STEP "
      "1-10 takes a video raw capture at each\n";
  if (argc < 3 || argc > 5 || help_word(argc, argv) || !number_words(argc, argv)) return usage(env, USAGE, 0);
  const long first = img_word_value(argv[2]);
  if (first < 0 || first > AGCIDX_LAST) return usage(env, USAGE, 0);
  if (argc == 3) {
    sensor_set_agc_index(static_cast<int>(first));
    return 0;
  }
  const long last = img_word_value(argv[3]), step = argc == 5 ? img_word_value(argv[4]) : 1;
  if (last < first || last > AGCIDX_LAST || step < 1 || step > AGCIDX_STEP_MOST) return usage(env, USAGE, 0);
  int count = 1;
  for (long i = first; i <= last; i += step, count++) {
    sensor_set_agc_index(static_cast<int>(i));
    QMP_img_cmd813();
    printk("video raw capture count = %d", count);
    dly_tsk(AGCIDX_CAPTURE_MS);
  }
  return 0;
}

// The black level the video input subtracts, as its four registers hold it (the last channel first),
// or one level for all four channels.
int img_tcmd_blc(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -blc [LEVEL]\n  LEVEL: the black level of all four channels\n";
  if (argc == 2) {
    int16_t r[IMG_BLACK_CHANNELS] = {};
    img_get_black_level_regs(r);
    quvsh_printf(env, "current black level: %d %d %d %d\n", r[3], r[2], r[1], r[0]);
    return 0;
  }
  if (argc != 3 || !img_number_word(argv[2])) return usage(env, USAGE, -1);
  const long v = img_word_value(argv[2]);
  if (v < -INT16_MAX || v > INT16_MAX) {
    quvsh_printf(env, "invalid input value\n");
    return usage(env, USAGE, -1);
  }
  static int16_t level[IMG_BLACK_CHANNELS];
  for (int16_t& l : level) l = static_cast<int16_t>(-v);
  return QMP_img_cmd824(reinterpret_cast<uintptr_t>(level)) < 0 ? -1 : 0;
}

// The electronic shutter's index. The usage answers 0.
int img_tcmd_sht_cc(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -sht_cc INDEX\n  INDEX 1-511: the electronic shutter's index\n";
  if (argc != 3 || !img_number_word(argv[2]) || img_word_value(argv[2]) <= 0 ||
      img_word_value(argv[2]) >= SENSOR_SHUTTER_INDICES)
    return usage(env, USAGE, 0);
  sensor_set_shutter(0, static_cast<int>(img_word_value(argv[2])));
  return 0;
}

// Raw captures, each dumped to the card: mode 0 the video's, 1 the still's; the count as a byte,
// 0 taken as 1 and more than 100 as 100.
int img_tcmd_raw(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -raw MODE NUM\n  MODE 0 video, 1 still raw capture; NUM captures (1-100)\n";
  if (argc != 4 || help_word(argc, argv) || !number_words(argc, argv)) return usage(env, USAGE, -1);
  const long mode = img_word_value(argv[2]);
  if (mode != 0 && mode != 1) return usage(env, USAGE, -1);
  long n = static_cast<uint8_t>(img_word_value(argv[3]));
  if (n == 0) n = 1;
  if (n > RAW_MOST) n = RAW_MOST;
  int result = 0;
  for (long i = 0; i < n; i++)
    if ((mode == 0 ? QMP_img_cmd813() : QMP_img_cmd814()) < 0) result = -1;
  return result;
}

// The LCD's picture size by its id: the output mode of the panel (2 the wide one).
int img_tcmd_lcd(quvsh_env* env, int argc, char** argv) {
  static const char USAGE[] = "usage: t img -lcd LCD_ID\n  0 360x240 16:9, 1 320x240 4:3, 2 360x240 4:3\n";
  if (argc != 3 || !img_number_word(argv[2])) return usage(env, USAGE, -1);
  struct lcd_size {
    const char* line;
    uint32_t mode;
  };
  static const lcd_size SIZES[] = {
      {"Set LCD size to 360x240 16:9", 2}, {"Set LCD size to 320x240 4:3", 1}, {"Set LCD size to 360x240 4:3", 1}};
  const long id = img_word_value(argv[2]);
  if (id < 0 || id >= static_cast<long>(sizeof SIZES / sizeof SIZES[0])) {
    printk("Undefined LCD_ID!");
    return -1;
  }
  printk("%s", SIZES[id].line);
  return QMP_disp_config_vout(VOUT_LCD, VOUT_LCD_FORMAT, SIZES[id].mode, 1) < 0 ? -1 : 0;
}

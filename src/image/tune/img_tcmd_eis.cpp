// The stabiliser's option of the console's "t img" (-eis): "on" and "off" ask the Image Manager to
// enable or disable it (the stabiliser's task then changes the window), "status" shows whether it runs
// and which kind this board's gyro setting gives it; "capwin_off" re-centres the window while it is
// off, "mov" moves the window by whole pixels while it runs, "mctf" sends an MCTF strength (motion
// coherence and the selection mask) and "mctf_info" shows the last one, "set_adc_rate" the gyro's
// sampling interval.
#include <cstring>

#include "src/image/img_eis.h"
#include "src/image/img_mgr.h"
#include "src/shell/quvsh.h"
#include "src/system/printk.h"
#include "src/image/tune/img_tcmd_words.h"

namespace {

constexpr uint32_t CAPWIN_WAIT_MS = 300;

int usage(quvsh_env* env) {
  quvsh_printf(env,
               "usage: t img -eis on|off|status|capwin_off|mctf_info | mov X Y | mctf COH MASK | "
               "set_adc_rate MS\n");
  return -1;
}

// Number words a .. b of argv, each within lo .. hi.
bool numbers(int argc, char** argv, int a, int b, long lo, long hi, long* out) {
  if (argc != b + 1) return false;
  for (int i = a; i <= b; i++) {
    if (!img_number_word(argv[i])) return false;
    out[i - a] = img_word_value(argv[i]);
    if (out[i - a] < lo || out[i - a] > hi) return false;
  }
  return true;
}

}   // namespace

int img_tcmd_eis(quvsh_env* env, int argc, char** argv) {
  if (argc < 3) return usage(env);
  const char* w = argv[2];
  long v[2] = {};
  if (argc == 3 && (strcmp(w, "on") == 0 || strcmp(w, "off") == 0))
    return img_post(IMGR_STABILIZER, strcmp(w, "on") == 0 ? 1 : 0, 0);
  if (argc == 3 && strcmp(w, "status") == 0) {
    uint8_t st[IMG_EIS_STATUS_BYTES] = {};
    img_eis_get_status(st);
    quvsh_printf(env, "enable: %d\n", st[0]);
    quvsh_printf(env, "stabilizer type: %s\n", img_eis_state.use_gyro ? "EIS" : "DIS");
    return 0;
  }
  if (argc == 3 && strcmp(w, "capwin_off") == 0) {
    img_eis_request_window_change();
    dly_tsk(CAPWIN_WAIT_MS);
    return 0;
  }
  if (argc == 3 && strcmp(w, "mctf_info") == 0) {
    uint8_t coherence = 0, selection = 0;
    img_eis_get_mctf(&coherence, &selection);
    printk("$$$ mv_coh = %d", coherence);
    printk("$$$ lamda = 0x%x", selection);
    return 0;
  }
  // The offset in whole pixels, within what a window's margin can take.
  if (strcmp(w, "mov") == 0 && numbers(argc, argv, 3, 4, -512, 512, v))
    return img_eis_apply_offset(static_cast<int32_t>(v[0] * 256), static_cast<int32_t>(v[1] * 256));
  if (strcmp(w, "mctf") == 0 && numbers(argc, argv, 3, 4, 0, 255, v))
    return img_eis_set_mctf(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]));
  if (strcmp(w, "set_adc_rate") == 0 && numbers(argc, argv, 3, 3, 1, 255, v)) {
    img_eis_state.adc_rate = static_cast<uint8_t>(v[0]);
    return 0;
  }
  return usage(env);
}

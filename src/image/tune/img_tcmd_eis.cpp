// The stabiliser's option of the console's "t img" (-eis): "on" and "off" ask the Image Manager to
// enable or disable it (the stabiliser's task then changes the window), "status" shows whether it runs
// and which kind this board's gyro setting gives it; "capwin_off" re-centres the window while it is
// off, "mov" moves the window by whole pixels while it runs, "mctf" sends an MCTF strength (motion
// coherence and the selection mask) and "mctf_info" shows the last one, "set_adc_rate" the gyro's
// sampling interval, "shake" the digital stabiliser's test words; "log" and "log2" write the gyro's
// samples of some seconds to a file, one line a sample (its number and the four ADC channels), from
// the stabiliser's own samples or from an ADC acquisition of the command's.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "src/drivers/periph/adc.h"
#include "src/drivers/vin/ov5653.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"

#include "src/image/dis/dis_algo.h"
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
               "set_adc_rate MS | shake A B ON | log|log2 FILE SECONDS\n");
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

constexpr uint32_t LOG_BUFFER_BYTES = 81920;   // four channels of IMG_EIS_LOG_STRIDE samples
constexpr uint32_t LOG_PASS = 10000, LOG2_PASS = IMG_EIS_LOG_STRIDE;
constexpr uint32_t LOG_EARLY_MS = 5, LOG_POLL_MS = 10;

// One pass's samples written out, numbered on from 'first'; false when the file takes fewer.
bool write_pass(FF_FILE* f, const uint16_t* buf, uint32_t count, uint32_t first) {
  char chunk[31 * 64 + 1];
  uint32_t used = 0;
  for (uint32_t i = 0; i < count; i++) {
    used += static_cast<uint32_t>(snprintf(chunk + used, sizeof chunk - used, "%6u %5u %5u %5u %5u\n", first + i,
                                           buf[i], buf[IMG_EIS_LOG_STRIDE + i], buf[2 * IMG_EIS_LOG_STRIDE + i],
                                           buf[3 * IMG_EIS_LOG_STRIDE + i]));
    if (used + 31 >= sizeof chunk || i + 1 == count) {
      if (ff_fwrite(chunk, 1, used, f) != static_cast<int64_t>(used)) return false;
      used = 0;
    }
  }
  return true;
}

// A pass of the stabiliser's log: its samples come with its frames, so a stabiliser whose frames stop
// (no preview) ends the pass with what it has after twice the pass's time.
uint32_t log_pass(uint16_t* buf, uint32_t count, uint32_t seconds, uint32_t interval_ms) {
  img_eis_set_gyro_log(true, buf, count);
  dly_tsk(seconds * 1000 > LOG_EARLY_MS ? seconds * 1000 - LOG_EARLY_MS : 0);
  const uint64_t bound_ms = 2 * uint64_t{count} * interval_ms + 1000;
  for (uint64_t waited = 0; img_eis_gyro_logged() < count && waited < bound_ms; waited += LOG_POLL_MS)
    dly_tsk(LOG_POLL_MS);
  const uint32_t got = img_eis_gyro_logged();
  img_eis_set_gyro_log(false, nullptr, 0);
  return got;
}

// A pass of the ADC's own samples, through an acquisition client of the command's.
uint32_t log2_pass(uint16_t* buf, uint32_t count) {
  adc_acq acq{};
  for (int c = 0; c < ADC_CHANNELS; c++) acq.ch[c] = adc_acq_channel{buf + c * IMG_EIS_LOG_STRIDE, count, 0, 0};
  adc_acq_add(&acq);
  const bool ok = adc_acq_wait(&acq, count) == E_OK;
  adc_acq_remove(&acq);
  return ok ? count : 0;
}

int gyro_log(quvsh_env* env, bool log2, const char* path, uint32_t seconds) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    quvsh_printf(env, "unable to open '%s'!\n", path);
    return -1;
  }
  VP blk = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, LOG_BUFFER_BYTES, &blk) != E_OK || !blk) {
    quvsh_printf(env, "cannot allocate %d memory!\n", static_cast<int>(LOG_BUFFER_BYTES));
    ff_fclose(f);
    return -1;
  }
  auto* buf = static_cast<uint16_t*>(blk);
  adc_status st{};
  adc_get_status(&st);
  sensor_mode_info_t mi{};
  sensor_get_mode_info(&mi);
  const int64_t total = img_eis_log_samples(log2, seconds, img_eis_ctrl.exposure_share, mi.frame_rate, st.rate);
  int answer = 0;
  if (total < 0) {
    // The count would divide by 0 or come out negative: nothing to sample.
    quvsh_printf(env, "no gyro samples: ADC interval %u ms, frame rate %u, exposure share %u\n",
                 static_cast<unsigned>(st.rate), static_cast<unsigned>(mi.frame_rate),
                 static_cast<unsigned>(img_eis_ctrl.exposure_share));
    answer = -1;
  }
  uint32_t written = 0;
  for (int pass = 1; answer == 0 && written < total; pass++) {
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(total - written, log2 ? LOG2_PASS : LOG_PASS));
    printk("$$$$$ this is the number %d loop $$$$$", pass);
    const uint32_t got = log2 ? log2_pass(buf, want) : log_pass(buf, want, seconds, st.rate);
    printk("$$$$$ number %d loop acquire finish!$$$$$", pass);
    if (!write_pass(f, buf, got, written)) {
      quvsh_printf(env, "unable to write '%s'!\n", path);
      answer = -1;
    }
    written += got;
    if (got < want) break;
  }
  printk("$$$$$ gyro acquire is over $$$$$");
  rel_mpl(MEM_POOL_CACHED, blk);
  if (ff_fclose(f) != 0) answer = -1;
  return answer;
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
  if ((strcmp(w, "log") == 0 || strcmp(w, "log2") == 0) && argc == 5 && img_number_word(argv[4]) &&
      img_word_value(argv[4]) > 0 && img_word_value(argv[4]) <= 3600)
    return gyro_log(env, strcmp(w, "log2") == 0, argv[3], static_cast<uint32_t>(img_word_value(argv[4])));
  // The digital stabiliser's test words: its histograms printed each frame while the third is not 0.
  long t[3] = {};
  if (strcmp(w, "shake") == 0 && numbers(argc, argv, 3, 5, 0, 0xffff, t)) {
    const uint32_t words[3] = {static_cast<uint32_t>(t[0]), static_cast<uint32_t>(t[1]), static_cast<uint32_t>(t[2])};
    dis_set_test(&words[0], &words[1], &words[2]);
    return 0;
  }
  if (strcmp(w, "set_adc_rate") == 0 && numbers(argc, argv, 3, 3, 1, 255, v)) {
    img_eis_state.adc_rate = static_cast<uint8_t>(v[0]);
    return 0;
  }
  return usage(env);
}

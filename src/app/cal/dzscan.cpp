// The digital-zoom scan application: the camera in preview, then one step of the card's list a boot.
#include "dzscan.h"

#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_rec_main.h"
#include "src/mw/mw_system.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

// Runs one entry of a scan list per boot and keeps the progress in the list file itself, so it
// survives the reboot between entries. dzscan_start sets up the preview and stores the system
// mode; the preview word then reaches dzscan_on_message, which works the list once. run_list picks
// a file, reads it into the shared g_table, hands one step to the image pipeline, writes the table
// back and reboots. Its exits without a reboot go through scan_over, which takes the stored mode
// back.
constexpr const char* FRESH_LIST = "D:\\dzscan.bin";
constexpr const char* STATUS_LIST = "D:\\dzscanc.bin";
constexpr uint32_t IMG_DZOOM_WORDS = 0xB60008A2u, IMG_DZOOM_SCAN_STEP = 0xB60008F0u, IMG_SCAN_MODE = 0xB6000887u;
constexpr uint32_t WORD_PREVIEW = 0x00000001u;
constexpr app_field P_SCAN_IMAGE_MODE{0x3b, 1};

// Handed to the pipeline by address, so the order and width of the three bytes must stay. flag is
// 1 for a step of STATUS_LIST and 0 for one of FRESH_LIST.
struct scan_step {
  uint8_t first, second, flag;
};

// The whole list file in memory, at most 2 + 3 x 96 = 290 bytes. run_list changes the result and
// the position in place and writes the same bytes back.
uint8_t g_table[2 + 3 * DZSCAN_MAX_STEPS];

app_record& me() { return *app_table[DZSCAN_APP]; }

bool exists(const char* path) {
  FF_STAT st{};
  return ff_fstat(path, &st) == 0;
}

// The list done or gone: the next start goes back to the recorder, not into the scan again.
void scan_over() {
  if (pref_get(P_SYSTEM_MODE) == DZSCAN_SYSTEM_MODE) {
    pref_set(P_SYSTEM_MODE, 1);
    app_pref_save();
  }
}

// Fills g_table and sets *n. A short file fails after *n is set, so the count counts only when the
// answer is 0. The limit is checked before the steps are read, which keeps the second read inside
// g_table.
int read_list(const char* path, uint32_t* n) {
  FF_FILE* f = ff_fopen(path, "rb");
  if (!f) {
    printk("Dzoom scan file %s cannot be opened", path);
    return -1;
  }
  int answer = 0;
  if (ff_fread(g_table, 1, 2, f) != 2) {
    printk("Dzoom scan file %s has no header", path);
    answer = -1;
  } else if (g_table[0] > DZSCAN_MAX_STEPS) {
    printk("Dzoom scan file %s refused: %d steps, at most %d", path, g_table[0], DZSCAN_MAX_STEPS);
    answer = -1;
  } else {
    *n = g_table[0];
    int64_t want = 3 * int64_t{g_table[0]};
    if (ff_fread(g_table + 2, 1, static_cast<size_t>(want), f) != want) {
      printk("Dzoom scan file %s is shorter than its %d steps", path, g_table[0]);
      answer = -1;
    }
  }
  ff_fclose(f);
  return answer;
}

// A step's status file, made when missing: a count (the zoom's step total + 1), 0, then count zeros.
void make_status_file(const scan_step& s) {
  char path[40];
  snprintf(path, sizeof path, "d:\\cur_status_%d_%d.bin", s.first, s.second);
  if (exists(path)) return;
  uint8_t words[4] = {};
  app_device().image(IMG_DZOOM_WORDS, reinterpret_cast<uintptr_t>(words), 0);
  // The total arrives low byte first: 0x2C, 0x01 is 300, so count is 301 and the header starts
  // 0x2D, 0x01.
  uint16_t count = static_cast<uint16_t>((words[0] | words[1] << 8) + 1);
  uint8_t head[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0, 0};
  // Static, so that these 64 KiB stay off the task's stack.
  static uint8_t zeros[65536 + 1];
  FF_FILE* f = ff_fopen(path, "wb");
  if (!f) {
    printk("Dzoom scan status file %s cannot be made", path);
    return;
  }
  ff_fwrite(head, 1, sizeof head, f);
  ff_fwrite(zeros, 1, count, f);
  ff_fclose(f);
  dly_tsk(1000);
}

int run_list() {
  app_standin("recorder set-up 0xBA002061 1");
  const char* path = nullptr;
  uint8_t flag = 0;
  if (exists(FRESH_LIST)) {
    printk("---------------------Ddzoom scan to be started-------------------------");
    path = FRESH_LIST;
  } else if (exists(STATUS_LIST)) {
    printk("---------------------Ddzoom scan existed steps to be started-------------------------");
    path = STATUS_LIST;
    flag = 1;
  } else {
    printk("Dzoom scan file not exist");
    scan_over();
    return -1;
  }
  dly_tsk(500);
  uint32_t n = 0;
  if (read_list(path, &n) != 0) {
    scan_over();
    return -1;
  }
  uint32_t i = g_table[1];
  // Also true at once for a list of 0 steps.
  if (i >= n) {
    printk("---------------------Ddzoom scan end-------------------------");
    scan_over();
    return 1;
  }
  // Step i starts at byte 2 + 3i: step 2 has its numbers at 8 and 9 and its result at 10.
  scan_step s{g_table[2 + 3 * i], g_table[3 + 3 * i], flag};
  if (flag) make_status_file(s);
  int32_t r = app_device().image(IMG_DZOOM_SCAN_STEP, reinterpret_cast<uintptr_t>(&s), 0);
  // A failed step is marked and passed over like a good one, so it is not tried again at the next
  // boot.
  g_table[4 + 3 * i] = r == 0 ? 2 : 1;
  g_table[1] = static_cast<uint8_t>(i + 1);
  FF_FILE* f = ff_fopen(path, "wb");
  size_t size = 2 + 3 * n;
  bool written = f && ff_fwrite(g_table, 1, size, f) == static_cast<int64_t>(size);
  if (f) ff_fclose(f);
  if (!written) {
    // Rebooting now would run the same step again at every boot, for ever.
    printk("Dzoom scan file %s cannot be written: the scan ends", path);
    scan_over();
    return -1;
  }
  printk("Dzoom scan step %u of %u: %d %d %s", i + 1, n, s.first, s.second, r == 0 ? "passed" : "failed");
  dly_tsk(1000);
  app_device().reboot();
  return 0;
}

}   // namespace

int dzscan_run() {
  dly_tsk(3000);
  // The earlier names setting is put back here, after run_list, whichever way that returns.
  int was = app_narrow_names_begin();
  int answer = run_list();
  app_narrow_names_end(was);
  return answer;
}

int dzscan_on_message(uint32_t word) {
  app_record& r = me();
  if (!(r.flags & APP_STARTED)) {
    printk("DZSCAN handles message for other application!");
    return -1;
  }
  // The flag is raised before the run, so a further preview word while it is set does not start a
  // second step.
  if (word == WORD_PREVIEW && !(r.flags & APP_IDLE)) {
    r.flags |= APP_IDLE;
    dzscan_run();
  }
  return 0;
}

int dzscan_start() {
  app_record& r = me();
  printk("app %d (DZSCAN) starts", DZSCAN_APP);
  if (!(r.flags & APP_INITIALISED)) {
    r.flags |= APP_INITIALISED;
    if (pref_get(P_SCAN_IMAGE_MODE) == 0) app_device().image(IMG_SCAN_MODE, 1, 0);
  }
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    if (pref_get(P_SCAN_IMAGE_MODE) == 0) app_device().image(IMG_SCAN_MODE, 1, 0);
    // The camera mode as the recorder sets it up: the sensor mode, the output, the video mode, the
    // preview; the preview's word starts the step.
    rec_preview_setup();
    // Saved to the preferences because the mode has to outlast the reboot that ends a step.
    pref_set(P_SYSTEM_MODE, DZSCAN_SYSTEM_MODE);
    app_pref_save();
  }
  return 0;
}

int dzscan_stop() {
  app_record& r = me();
  printk("app %d (DZSCAN) stops", DZSCAN_APP);
  (void)r;
  app_device().graphics(0xB5000014u, 0, 0);
  mw_usb_stop_class();
  return 0;
}

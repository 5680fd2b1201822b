// The start-up glue and the reports: the USB event callbacks, build information, elapsed time across
// the wrap of the system time, instruction-cache locking.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_tags.h"
#include "harness.h"
#include "bootparam.h"
#include "build_info.h"
#include "hmsg.h"
#include "memmap.h"
#include "src/main/startup.h"
#include "src/drivers/periph/jack.h"
#include "src/drivers/soc/rct.h"
#include "sysutil.h"
#include "tskstat.h"
#include "io.h"
#include "cpu.h"
#include "printk.h"
#include "system_fixture.h"

namespace {

// Runs start-up and report code and checks what it returns, prints or leaves behind. Tests that
// need a task hand a body to services_boot and let harness_run_ms drive it, so results can be
// judged only after that run. Several bodies pass their results out through variables such as
// usb_words, elapsed, spun_ms and yuv_result, while others check in place. The build information,
// cache lock and DSP layout tests call their functions directly, without booting a kernel.
std::vector<hmsg_code_t> usb_words;
void usb_callbacks(VP_INT) {
  hmsg_init();
  // All callbacks run before the first receive, so the queue holds the words in table order. A
  // callback that posts twice or not at all would shift the words after it.
  for (int i = 0; i < USB_EVENT_CALLBACKS; i++) usb_event_callbacks[i]();
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) usb_words.push_back(w);
}
TEST(UsbEvents, EachEntryPostsItsWordInTableOrder) {
  services_boot(usb_callbacks);
  harness_run_ms(1);
  std::vector<hmsg_code_t> want = {0x00030003, 0x00030004, 0x00092005, 0x00092004, 0x00030001, 0x00030000,
                                   0x00092000, 0x00092001, 0x00092002, 0x00092003, 0x00030002};
  EXPECT_EQ(usb_words, want);
}

TEST(BuildInfo, RecordsByNameInTheirOrder) {
  build_info_init();
  ASSERT_EQ(build_info_count(), 10u);
  const char* names[] = {"ruzoro", "prkv4", "prfile", "prfile2", "prcp", "prusb", "veviva", "iozone", "lwip", "tcldsp"};
  for (uint32_t i = 0; i < 10; i++) EXPECT_STREQ(build_info_name(i), names[i]);
  EXPECT_EQ(build_info_name(10), nullptr);
  ASSERT_NE(build_info_text("ruzoro"), nullptr);
  EXPECT_NE(strlen(build_info_text("ruzoro")), 0u);
  EXPECT_EQ(build_info_text("nothing"), nullptr);
  EXPECT_EQ(build_info_text(nullptr), nullptr);
  EXPECT_EQ(build_info_stamp("nothing"), 0u);
  // The program's date and stamp agree: the stamp's day is the date's day.
  uint32_t date = build_info_date("ruzoro");
  uint32_t stamp = build_info_stamp("ruzoro");
  EXPECT_GE(date, 20240101u);
  EXPECT_GT(stamp, 1700000000u);
  time_t t = stamp;
  struct tm tm;
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 (124, 2, 5) becomes 20240305.
  // gmtime_r keeps the host's time zone out of the comparison.
  EXPECT_EQ(static_cast<uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday), date);
  // Components not in the system stay empty apart from their name.
  EXPECT_EQ(build_info_text("lwip"), nullptr);
  EXPECT_EQ(build_info_date("lwip"), 0u);
}

uint32_t elapsed = 0;
void time_across_wrap(VP_INT) {
  // The clock starts at 0xffffffeb, 21 ms before the low word wraps. After 50 ms the low word
  // reads 29, and 29 - 0xffffffeb modulo 2^32 is 50 again.
  SYSTIM near_wrap = 0xffffffffull - 20;
  set_tim(&near_wrap);
  SYSTIM start, end;
  get_time_start(&start);
  dly_tsk(50);
  elapsed = get_time_end(&start, &end);
}
TEST(ElapsedTime, AcrossTheWrapOfTheLowWord) {
  services_boot(time_across_wrap);
  harness_run_ms(200);
  EXPECT_GE(elapsed, 50u);
  EXPECT_LE(elapsed, 52u);
}

TEST(ICacheLock, OneFreeWayPerRangeOfAtMost128Lines) {
  alignas(32) static uint8_t code[8192];
  icache_lock_set(0);
  EXPECT_EQ(icache_lock_range(code, 4096), 1);
  EXPECT_EQ(icache_lock_range(code, 4097), -1);
  // Bytes 1 to 4095 still touch 128 lines of 32 bytes, so the range fits. The answer is the bit of
  // the way taken: 2 here shows that the refused 4097-byte range, 129 lines, used up no way.
  EXPECT_EQ(icache_lock_range(code + 1, 4095), 2);
  EXPECT_EQ(icache_lock_range(code, 32), 4);
  EXPECT_EQ(icache_lock_range(code, 32), 8);
  icache_lock_set(0x2);
  EXPECT_EQ(icache_lock_range(code, 32), 1);
}

TEST(DspLayout, RevisionTwoPlacement) {
  dsp_mem_layout l{};
  dsp_mem_layout_get(&l);
  EXPECT_EQ(l.code, 0xc7e00000u);
  EXPECT_EQ(l.memd, 0xc7f00000u);
  EXPECT_EQ(l.data, 0xc7eb9c00u);
}

}   // namespace

namespace {

ID spinner_id = 0;
void spinner(VP_INT) {
  uint64_t until = harness_ms() + 30;
  while (harness_ms() < until) cpu_relax();
  harness_first_task_done();
  ext_tsk();
}
// after_reset starts at 1, so the final check for 0 fails if the live reading never writes it.
uint32_t spun_ms = 0, own_ms = 0, after_reset = 1;
void dispatch_accounting(VP_INT) {
  tskstat_init(rct_get_apb_freq(), nullptr);
  kernel_set_dispatch_hook(tskstat_task_switch);
  dly_tsk(5);
  // At priority 20 the spinner is less urgent than this task at 10, so it runs only while this
  // task sleeps. The 100 ms delay leaves ample room for its 30 ms of spinning.
  T_CTSK ctsk = {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(spinner), 20, 4096, nullptr};
  spinner_id = static_cast<ID>(acre_tsk(&ctsk));
  dly_tsk(100);
  tskstat_snapshot();
  tskstat_get_task_time(spinner_id, &spun_ms);
  ID self = 0;
  get_tid(&self);
  tskstat_get_task_time(self, &own_ms);
  tskstat_reset();
  tskstat_get_task_time_live(spinner_id, &after_reset);
  kernel_set_dispatch_hook(nullptr);
}
TEST(TaskStats, DispatchHookChargesRunTimeToTheRunningTask) {
  services_boot(dispatch_accounting);
  harness_run_ms(300);
  EXPECT_GE(spun_ms, 29u);
  EXPECT_LE(spun_ms, 31u);
  // Time spent waiting in dly_tsk must not be charged to the waiting task.
  EXPECT_LE(own_ms, 1u);
  EXPECT_EQ(after_reset, 0u);
}

}   // namespace

namespace {

void jacks(VP_INT arg) {
  boot_tags_write(BOOT_TAGS_ADDR, reinterpret_cast<const char*>(arg));
  // The tag list must be in DRAM and boot_tag_list must point to it before bp_copy_cmdline looks
  // for the command line.
  boot_tag_list = BOOT_TAGS_ADDR;
  bp_copy_cmdline();
  struct {
    int id, want;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {6, 1}, {7, 0}, {8, 0}, {-1, 0}};
  for (auto c : cases) EXPECT_EQ(jack_detect(c.id), c.want) << c.id;
}
TEST(JackDetect, FixedAnswersAndNoSuchJack) {
  services_boot(jacks, reinterpret_cast<VP_INT>(""));
  harness_run_ms(1);
  // The table expects 0 both for a jack that is out and for an unknown id, so the number of prints
  // is what separates the two.
  EXPECT_EQ(prints_with("There is no this Jack.").size(), 4u);
}

int yuv_result = -1;
void yuv_jack(VP_INT arg) {
  boot_tags_write(BOOT_TAGS_ADDR, reinterpret_cast<const char*>(arg));
  boot_tag_list = BOOT_TAGS_ADDR;
  bp_copy_cmdline();
  yuv_result = jack_detect(5);
}
TEST(JackDetect, YuvOutputFollowsTheBootParameter) {
  services_boot(yuv_jack, reinterpret_cast<VP_INT>("yuv=enable"));
  harness_run_ms(1);
  EXPECT_EQ(yuv_result, 1);
  EXPECT_TRUE(printed("YUV OUTPUT"));
}
TEST(JackDetect, SensorOutputOtherwise) {
  // The capital E matters: the parameter's value is compared with its case.
  services_boot(yuv_jack, reinterpret_cast<VP_INT>("yuv=Enable"));
  harness_run_ms(1);
  EXPECT_EQ(yuv_result, 0);
  EXPECT_TRUE(printed("SENSOR OUTPUT"));
}

}   // namespace

namespace {

// The board checks every range lies in DRAM: a range op that walked past its end would fault.
void cache_ranges(VP_INT) {
  uint8_t* end = static_cast<uint8_t*>(dram_ptr(DRAM_BASE)) + DRAM_SIZE;
  // Walking 64 KB line by line from here would leave DRAM after the first 32 bytes, so only the
  // whole-cache form gets through.
  cache_flush_range(end - 32, 0x10000);   // whole-cache form from 64 KB on
  cache_clean_range(end - 32, 0x10000);
  cache_flush_range(end - 0xffff, 0xffff);   // the line loop, inside DRAM
  cache_clean_range(end - 32, 0);            // still the line holding the address
  cache_invalidate_range(end - 32, 31);      // nothing
  cache_invalidate_range(end - 64, 64);
  // Inside the non-cached heap: skipped, also when the range runs past DRAM's end.
  cache_invalidate_range(dram_ptr(MEM_NONCACHED_HEAP), 0x7fffffffu);
  cache_clean_range(dram_ptr(MEM_NONCACHED_HEAP + 0x100), 0xffff);
  printk("cache ranges done");
}
TEST(CacheRanges, StayInsideTheirLinesOrUseTheWholeCache) {
  services_boot(cache_ranges);
  harness_run_ms(1);
  EXPECT_TRUE(printed("cache ranges done"));
  EXPECT_FALSE(cpu_halted()) << cpu_halt_reason();
}

}   // namespace

// The print layer: printk reaches only the board's capture; the ring, its line table, the level filter
// and the DSP log translation once a ring print has started the layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io.h"
#include "memmap.h"
#include "printk.h"
#include "system_fixture.h"
#include "tskstat.h"

namespace {

int ring_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = ring_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

// The text between two reader pointers, wrapping at the ring's end.
std::string ring_text(const char* const out[4]) {
  std::string s;
  for (const char* p = out[0]; p != out[1]; p = (p + 1 == out[3]) ? out[2] : p + 1) s.push_back(*p);
  return s;
}

void before_init(VP_INT) {
  const char* out[4];
  uintptr_t dsp[7];
  EXPECT_EQ(printk_get_rtos_lmsg(5, out), -1);
  EXPECT_EQ(printk_get_dsp_lmsg(5, dsp), -1);
  EXPECT_EQ(printk("hello %d", 42), 0);
  printk_flush();
}
TEST(PrintLayer, PrintkOnlyReachesTheCaptureAndTheRingStaysUninitialised) {
  services_boot(before_init);
  harness_run_ms(10);
  EXPECT_TRUE(printed("hello 42"));
}

void ring_lines(VP_INT) {
  task_name_table_clear();
  EXPECT_EQ(ring_print("first %d", 1), 9);
  const char* out[4];
  ASSERT_EQ(printk_get_rtos_lmsg(1, out), 1);
  EXPECT_EQ(ring_text(out), "first 1\r\n");
  EXPECT_EQ(printk_get_rtos_lmsg(0, out), 0);
  // Fill the ring past its end: the last line is split across the end and still reads in order.
  std::string chunk(1000, 'c');
  for (int i = 0; i < 140; i++) ring_print("%s", chunk.c_str());
  ring_print("across-the-end");
  ASSERT_EQ(printk_get_rtos_lmsg(1, out), 1);
  EXPECT_EQ(ring_text(out), "across-the-end\r\n");
  // The line table holds the last 1024 lines.
  for (int i = 0; i < 1100; i++) ring_print("l%d", i);
  EXPECT_EQ(printk_get_rtos_lmsg(2000, out), 1024);
  ASSERT_EQ(printk_get_rtos_lmsg(2, out), 2);
  EXPECT_EQ(ring_text(out), "l1098\r\nl1099\r\n");
  // The level filter.
  EXPECT_EQ(ring_printf_level(3, "hidden"), 0);
  printk_set_level(4);
  EXPECT_EQ(ring_printf_level(3, "shown"), 5);
  ASSERT_EQ(printk_get_rtos_lmsg(1, out), 1);
  EXPECT_EQ(ring_text(out), "\x1b[0m\r\n");
  EXPECT_STREQ(task_get_name(2), "print_daemon_task");
}
TEST(PrintLayer, RingKeepsLinesInOrderAcrossItsEnd) {
  services_boot(ring_lines);
  harness_run_ms(100);
}

void dsp_records(VP_INT) {
  const uint32_t memd = 0xc7f00000u;
  // A format text and a string argument in the memd image, at DSP addresses from 0xf0000000.
  strcpy(static_cast<char*>(dram_ptr(memd + 0x100)), "frame %d of %s\n");
  strcpy(static_cast<char*>(dram_ptr(memd + 0x200)), "video");
  dsp_log_record rec{};
  rec.seq = 7;
  rec.segment = 1;
  rec.format = 0xf0000100u;
  rec.args[0] = 12;
  rec.args[1] = 0xf0000200u;
  char buf[1024];
  int n = printk_format_dsp_lmsg(buf, &rec, 0, memd, memd);
  EXPECT_STREQ(buf, "[memd::7] frame 12 of video\n");
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  rec.thread = 3;
  printk_format_dsp_lmsg(buf, &rec, 0, memd, memd);
  EXPECT_STREQ(buf, "[memd:th2:7] frame 12 of video\n");
  // A segment without a load address, an empty record, and a record pointing outside DRAM.
  rec.segment = 0;
  rec.thread = 0;
  printk_format_dsp_lmsg(buf, &rec, 0, memd, memd);
  EXPECT_STREQ(buf, "[code::7] ???");
  rec.format = 0;
  EXPECT_EQ(printk_format_dsp_lmsg(buf, &rec, 0, memd, memd), 0);
  rec.segment = 1;
  rec.format = 0x10000000u;
  printk_format_dsp_lmsg(buf, &rec, 0, memd, memd);
  EXPECT_STREQ(buf, "[memd::7] ");
  // A format text from the DSP cannot make the translation write memory or read past DRAM.
  strcpy(static_cast<char*>(dram_ptr(memd + 0x300)), "%n%s%999999d|");
  rec.format = 0xf0000300u;
  rec.args[0] = 0xfffffff0u;
  printk_format_dsp_lmsg(buf, &rec, 0, memd, memd);
  EXPECT_EQ(strncmp(buf, "[memd::7] %n", 12), 0) << buf;
}
TEST(PrintLayer, DspRecordsTranslateWithTheirPrefix) {
  services_boot(dsp_records);
  harness_run_ms(1);
}

}   // namespace

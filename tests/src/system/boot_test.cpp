// The main program from its reset entry: the tag list the boot loader leaves, the two static tasks,
// main_task's stages skipped by the boot parameters, and what the boot leaves behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_prints.h"
#include "board_trace.h"
#include "boot_tags.h"
#include "bootparam.h"
#include "hmsg.h"
#include "io.h"
#include "soc/gpio.h"
#include "src/image/img_still_seq.h"
#include "src/main/startup.h"
#include "src/mw/mw.h"
#include "system_fixture.h"
#include "tskstat.h"

namespace {

using stage_list = std::vector<std::string>;

// Filters the full stage list, so the result keeps boot order whatever order the names are given
// in. A name that matches no stage is ignored, so a misspelt one leaves its stage in the list.
stage_list all_but(std::initializer_list<const char*> skipped) {
  stage_list all = {"self", "core",  "test", "drivers", "ui",  "storage", "ucode",
                    "usb",  "audio", "iav",  "mw",      "app", "quvsh"};
  stage_list out;
  for (const std::string& s : all) {
    bool skip = false;
    for (const char* k : skipped) skip |= s == k;
    if (!skip) out.push_back(s);
  }
  return out;
}

struct boot_case {
  const char* name;
  const char* cmdline;
  stage_list stages;
  friend void PrintTo(const boot_case& c, std::ostream* os) { *os << c.name; }
};

// The skip needs the exact value disable: Disable and disabled skip nothing. It may stand anywhere
// in a comma list and in a later repeat of the key, as in usb=on,fast usb=x,disable,y. Disabling
// iav takes mw and app with it.
std::vector<boot_case> boot_cases() {
  return {
      {"none", "", all_but({})},
      {"iav_disable", "iav=disable", all_but({"iav", "mw", "app"})},
      {"mw_disable", "mw=disable", all_but({"mw"})},
      {"app_disable", "app=disable", all_but({"app"})},
      {"usb_disable", "usb=disable", all_but({"usb"})},
      {"usb_capital_D", "usb=Disable", all_but({})},
      {"usb_disabled", "usb=disabled", all_but({})},
      {"usb_twice_with_disable", "usb=on,fast usb=x,disable,y", all_but({"usb"})},
      {"test_ui_audio_quvsh", "test=disable ui=disable audio=disable quvsh=disable",
       all_but({"test", "ui", "audio", "quvsh"})},
      {"no_key_for_fixed_stages", "drivers=disable storage=disable core=disable ucode=disable", all_but({})},
  };
}

class MainBoot : public ::testing::TestWithParam<boot_case> {};

TEST_P(MainBoot, RunsTheStagesTheLineLeaves) {
  main_boot_result r = boot_main(GetParam().cmdline);
  EXPECT_EQ(r.cmdline, GetParam().cmdline);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.stages, GetParam().stages);
  // The boot trace on the debug print tells the same.
  std::vector<std::string> trace;
  // Skipped stages are traced under the same prefix, so those lines are dropped; the prefix is cut
  // from the others, and "main_task: stage usb" becomes usb. Comparing the lists then checks the
  // order as well as the set.
  for (const std::string& line : prints_with("main_task: stage "))
    if (line.find(" skipped") == std::string::npos) trace.push_back(line.substr(strlen("main_task: stage ")));
  EXPECT_EQ(trace, GetParam().stages);
  EXPECT_TRUE(printed("main_task: done"));
}
INSTANTIATE_TEST_SUITE_P(CommandLines, MainBoot, ::testing::ValuesIn(boot_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Tag lists the boot loader should not leave: each boots with no line (nothing skipped) and none hangs.
void tags_without_core(uint32_t addr) {
  // The list opens with a memory tag where the core tag belongs. Its line asks to skip usb, so a
  // walk that took it anyway would show in the stage list.
  uint32_t words[] = {4, ATAG_MEM, DRAM_SIZE, DRAM_BASE, 14, ATAG_CMDLINE, 0, 0, 0, 0};
  memcpy(words + 6, "usb=disable", 12);
  memcpy(dram_ptr(addr), words, sizeof words);
}
void tags_with_control_character(uint32_t addr) { boot_tags_write(addr, "usb=disable\x01"); }
void tags_with_long_line(uint32_t addr) {
  // The boot loader never writes 1024 characters or more: put the tag in by hand.
  std::string line = "usb=disable " + std::string(1100, 'x');
  boot_tags_write(addr, nullptr);
  // The size counts words: two for the header, then the characters and their terminator rounded
  // up. For 1112 characters that is 2 + 1116 / 4 = 281.
  uint32_t hdr[2] = {static_cast<uint32_t>(2 + (line.size() + 4) / 4), ATAG_CMDLINE};
  // Nine words in, past a core tag of five words and a memory tag of four.
  uint8_t* p = static_cast<uint8_t*>(dram_ptr(addr)) + 36;
  memcpy(p, hdr, 8);
  memcpy(p + 8, line.c_str(), line.size() + 1);
}
void tags_with_size_0(uint32_t addr) {
  // The core tag fills the first five words, so the second 0 after 4096 is the memory tag's size.
  // Adding it to the address would keep the walk on this tag for ever.
  uint32_t words[] = {5, ATAG_CORE, 1, 4096, 0, 0, ATAG_MEM, 0, 0};
  memcpy(dram_ptr(addr), words, sizeof words);
}
void tags_with_size_1(uint32_t addr) {
  // A size of 1 is less than the two header words: a step that short would land on this tag's own
  // type word and read it as the next size.
  uint32_t words[] = {5, ATAG_CORE, 1, 4096, 0, 1, ATAG_SERIAL, 0, 0};
  memcpy(dram_ptr(addr), words, sizeof words);
}
void tags_leaving_dram(uint32_t addr) {
  // 0x01ffff00 words are 0x07fffc00 bytes. From 0xc7fff000, where this list is placed, the next
  // tag would be at 0xcfffec00, far past the end of DRAM at 0xc8000000.
  uint32_t words[] = {0x01ffff00, ATAG_CORE, 1, 4096, 0};
  memcpy(dram_ptr(addr), words, sizeof words);
}

struct bad_list_case {
  const char* name;
  void (*tags)(uint32_t);
  uint32_t addr;
};

class MainBootBadTags : public ::testing::TestWithParam<bad_list_case> {};
// Three of the lists carry usb=disable, so acting on their line would show as a missing usb stage;
// the other three hold no line and test that the walk ends.
TEST_P(MainBootBadTags, BootsWithAnEmptyLine) {
  main_boot_result r = boot_main(nullptr, GetParam().tags, GetParam().addr);
  EXPECT_EQ(r.cmdline, "");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.stages, all_but({}));
}
INSTANTIATE_TEST_SUITE_P(Lists, MainBootBadTags,
                         ::testing::Values(bad_list_case{"without_core", tags_without_core, BOOT_TAGS_ADDR},
                                           bad_list_case{"control_character", tags_with_control_character,
                                                         BOOT_TAGS_ADDR},
                                           bad_list_case{"line_of_1112", tags_with_long_line, BOOT_TAGS_ADDR},
                                           bad_list_case{"size_0", tags_with_size_0, BOOT_TAGS_ADDR},
                                           bad_list_case{"size_1", tags_with_size_1, BOOT_TAGS_ADDR},
                                           bad_list_case{"walk_leaving_dram", tags_leaving_dram, 0xc7fff000u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MainBootState, TasksNamesAndPoolsAfterTheBoot) {
  main_boot_result r = boot_main("app=disable");
  ASSERT_TRUE(r.done);
  EXPECT_EQ(boot_machine_number, BOOT_MACHINE_NUMBER);
  EXPECT_EQ(boot_tag_list, BOOT_TAGS_ADDR);
  EXPECT_STREQ(task_get_name(MAIN_TASK_ID), "main_task");
  EXPECT_STREQ(task_get_name(INIT_TASK_ID), "?");
  EXPECT_TRUE(printed("Branch: HEAD"));
  EXPECT_TRUE(printed("Memory Usage:"));
  // The printed end is inclusive: 0xc0700000 + 0x02da0000 = 0xc34a0000, where the non-cached heap
  // starts. A change to the memory layout has to be carried into these texts.
  EXPECT_TRUE(printed("cached heap:        0xc0700000 - 0xc349ffff [0x02da0000]"));
  EXPECT_TRUE(printed("non-cached heap:    0xc34a0000 - 0xc34fffff [0x00060000]"));
  EXPECT_TRUE(printed("total memory: 0x08000000"));
  EXPECT_FALSE(printed("Host control manager ready"));
}

// main_task outranks the application task, so the application's body first runs when main_task
// waits: in the shell's stage, which waits a second before the console shell starts.
TEST(MainBootState, ApplicationTaskRunsOnceMainTaskWaitsInTheShellStage) {
  main_boot_result r = boot_main("");
  ASSERT_TRUE(r.done);
  EXPECT_EQ(app_host.app_host_ready, 1u);
  EXPECT_STREQ(task_get_name(app_host.tid), "Host Control Manager");
  std::vector<std::string> order;
  for (const board_print_line& l : board_debug_lines())
    if (l.text == "main_task: done" || l.text == "Host control manager ready" || l.text == "main_task: stage quvsh")
      order.push_back(l.text);
  EXPECT_EQ(order,
            (std::vector<std::string>{"main_task: stage quvsh", "Host control manager ready", "main_task: done"}));
}

// The board's variant straps reach the middleware as its start-up mode, the board id the image
// pipeline asks for: the type-4 electronic still's board signal then drives the board's own line
// (0x302: 41, 0x303: 57) and a board of no known variant none.
struct board_id_case {
  const char* name;
  uint16_t board;
  int32_t id;
  std::string lines;
  friend void PrintTo(const board_id_case& c, std::ostream* os) { *os << c.name; }
};
class MainBootBoard : public ::testing::TestWithParam<board_id_case> {};

TEST_P(MainBootBoard, TheBoardsIdComesFromItsStrapsAndNamesItsSignalLine) {
  const board_id_case& c = GetParam();
  board_config cfg;
  cfg.board_id = c.board;
  main_boot_result r = boot_main("app=disable quvsh=disable", nullptr, BOOT_TAGS_ADDR, 2 * SIM_S, cfg);
  ASSERT_TRUE(r.done);
  // No case expects 0, so a command that succeeds without writing the id still fails the check.
  int32_t id = 0;
  ASSERT_EQ(QMP_system_cmd(0xB0000002, reinterpret_cast<uintptr_t>(&id), 0), 0);
  EXPECT_EQ(id, c.id);
  img_still_board_signal();
  std::string lines;
  // Both pins are read for each board, so a wrong or extra line is caught too: with both driven
  // high the text would be "41 57". A pin counts only as an output at high level.
  for (int pin : {41, 57})
    if (gpio_model_is_output(pin) && gpio_model_pin_level(pin))
      lines += (lines.empty() ? "" : " ") + std::to_string(pin);
  EXPECT_EQ(lines, c.lines);
}
INSTANTIATE_TEST_SUITE_P(Boards, MainBootBoard,
                         ::testing::Values(board_id_case{"board_302", BOARD_ID_302, 0x302, "41"},
                                           board_id_case{"board_303", BOARD_ID_303, 0x303, "57"},
                                           board_id_case{"no_variant", BOARD_ID_NONE, -1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same boot twice gives the same trace, print for print and time for time.
TEST(MainBootState, TraceIsDeterministic) {
  std::vector<std::string> first;
  for (int run = 0; run < 2; run++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Each boot gets a process of its own, so the second starts from the parent's state and not
    // from what the first boot left behind.
    pid_t pid = fork();
    if (pid == 0) {
      boot_main("mw=disable");
      char buf[32];
      int n = snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(board_trace_digest()));
      ssize_t w = write(fds[1], buf, static_cast<size_t>(n));
      // _exit leaves without running the exit handlers and stdio flush inherited from the parent's
      // test run.
      _exit(w == n ? 0 : 1);
    }
    // With the parent's write end closed, read returns 0 if the child dies before writing; left
    // open, it would block for ever.
    close(fds[1]);
    char buf[32] = {};
    ssize_t got = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(got, 0);
    first.push_back(buf);
  }
  EXPECT_EQ(first[0], first[1]);
}

}   // namespace

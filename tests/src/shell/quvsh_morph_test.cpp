// morph at the console of a camera with an SD card model: a file that is no image, or that would not
// lie in memory at the address, is refused with the system going on; the boot loader's image started
// in place of the main program answers at its own prompt on the same console.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "../drivers/console_operator.h"
#include "chips/sdcard.h"
#include "harness.h"
#include "src/shell/quvsh.h"
#include "src/storage/scardmgr.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr const char* CARD_PROMPT = "d:\\> ";

void camera(VP_INT) {
  drv_start_camera();
  drv_wait_card(3, SCARDMGR_EV_READY, 30000);
  quvsh_start(0);
  harness_first_task_never_returns();
  for (;;) dly_tsk(100);
}

std::string at_card_prompt(const std::string& line) { return command_at(line, CARD_PROMPT); }

TEST(Morph, TheBootLoadersImageStartsInPlaceOfTheMainProgramAndAnswersAtItsPrompt) {
  std::string dir = scratch_dir("morph");
  std::string card = dir + "/card.img";
  std::ifstream in(std::string(FW_DIR) + "/bld.bin", std::ios::binary);
  std::string bld((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bld.empty());
  std::ofstream(dir + "/bld.bin", std::ios::binary) << bld;
  std::ofstream(dir + "/empty.bin", std::ios::binary);
  ASSERT_EQ(system(("truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null && mcopy -i '" + card +
                    "' '" + dir + "/bld.bin' '" + dir + "/empty.bin' ::")
                       .c_str()),
            0);
  sdcard_options opt;
  opt.create = false;
  ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, opt), 0);
  drv_boot(camera);
  size_t at = run_until_shown(PROMPT, 0, 40000);
  ASSERT_NE(at, std::string::npos) << console();
  g_seen = at;
  type("cd d:\\\r");
  g_seen = run_until_shown(CARD_PROMPT, g_seen, 2000);
  ASSERT_NE(g_seen, std::string::npos) << console();

  // Refused, and the shell goes on.
  EXPECT_EQ(at_card_prompt("morph empty.bin 0xc0000000"), "morph: cannot start 'd:\\empty.bin'!\n");
  EXPECT_EQ(at_card_prompt("morph bld.bin 0xc7ffffe0"), "morph: cannot start 'd:\\bld.bin'!\n")
      << "the image would run past the end of DRAM";
  EXPECT_EQ(at_card_prompt("morph nosuch.bin 0xc0000000"), "morph: cannot start 'd:\\nosuch.bin'!\n");

  // The loader waits 50 ms after its start for a key that keeps it from booting: the operator keeps
  // pressing Enter until its prompt shows.
  type("morph bld.bin 0xc0000000\r");
  size_t prompt = std::string::npos;
  for (int i = 0; i < 400 && prompt == std::string::npos; i++) {
    type("\r");
    drv_run_ms(5);
    prompt = console().find("quvoot> ", g_seen);
  }
  ASSERT_NE(prompt, std::string::npos) << console().substr(g_seen);
  drv_run_ms(50);
  size_t from = console().size();
  type("help\r");
  ASSERT_NE(run_until_shown("The following commands are supported:", from, 2000), std::string::npos)
      << console().substr(from);
}

}   // namespace

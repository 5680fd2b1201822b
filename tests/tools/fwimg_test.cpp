// The firmware images on the whole camera under camsim: a fresh board's NAND programmed from the
// build's firmware file by the firmware's own programmer, drive z: over the ROM partition (every file
// of romfs/ listed and read md5-identical; wildcard search; a factory-bad block inside the partition).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/host_shell.h"

namespace fs = std::filesystem;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/fwimg_test_XXXXXX";
  return mkdtemp(tmpl);
}

std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The console's answer to one typed command: the text between its echo and the next prompt.
std::string answer(const std::string& out, const std::string& prompt, const std::string& cmd) {
  std::string echo = prompt + "> " + cmd + "\r\r\n";
  size_t at = out.find(echo);
  if (at == std::string::npos) return "<no echo of " + cmd + ">";
  at += echo.size();
  size_t end = out.find("> ", at);
  size_t line = out.rfind("\r\n", end);
  return out.substr(at, line == std::string::npos || line < at ? 0 : line + 2 - at);
}

std::string camsim(const std::string& args) {
  return host_shell(std::string(CAMSIM_PATH) + " " + args + " </dev/null");
}

std::string md5_of(const std::string& path) { return host_shell("md5sum '" + path + "'").substr(0, 32); }

// A firmware file with the build's images but the ROM image made of 'romdir'.
std::string firmware_with_rom(const std::string& dir, const std::string& romdir) {
  std::string fw = std::string(FW_DIR) + "/";
  std::string out = host_shell(std::string(MKROMFS) + " " + dir + "/rom.bin " + romdir);
  out += host_shell(std::string(FWPKG) + " file " + dir + "/fw.bin bst=" + fw + "bst.bin bld=" + fw +
                    "bld.bin pri=" + fw + "pri.bin rom=" + dir + "/rom.bin dsp=" + fw + "dsp.bin");
  EXPECT_EQ(out, "");
  return dir + "/fw.bin";
}

}   // namespace

TEST(RomDrive, EveryFileOfTheBuildsRomfsIsListedAndReadsMd5Identical) {
  std::string dir = temp_dir();
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(std::string(SOURCE_DIR) + "/romfs"))
    if (e.is_regular_file())
      names.push_back(fs::relative(e.path(), std::string(SOURCE_DIR) + "/romfs").generic_string());
  ASSERT_GE(names.size(), 10u);
  std::string typed = "cd z:\\\nls z:\\*\nls z:\\scripts\\*\n";
  for (auto& n : names) {
    std::string dos = n;
    for (char& c : dos)
      if (c == '/') c = '\\';
    typed += "md5 z:\\" + dos + "\n";
  }
  write_file(dir + "/typed.txt", typed);
  std::string out = camsim("--board " + dir + "/b --for 8 --debug-print --console " + dir + "/typed.txt");
  EXPECT_TRUE(has(out, "ROMFS: initialized")) << out;
  EXPECT_TRUE(has(out, "Program to romfs success")) << out;
  std::string listing = answer(out, "z:\\", "ls z:\\*") + answer(out, "z:\\", "ls z:\\scripts\\*");
  for (auto& n : names) {
    std::string base = fs::path(n).filename().string();
    EXPECT_TRUE(has(listing, " " + base + "\r\n")) << base << "\n" << listing;
    std::string dos = n;
    for (char& c : dos)
      if (c == '/') c = '\\';
    std::string got = answer(out, "z:\\", "md5 z:\\" + dos);
    EXPECT_EQ(got.substr(0, 32), md5_of(std::string(SOURCE_DIR) + "/romfs/" + n)) << n << "\n" << got;
  }
  EXPECT_TRUE(has(listing, "[scripts]")) << listing;
  // The second power-on finds the ROM on the flash the first one programmed: nothing is programmed again.
  write_file(dir + "/again.txt", "cd z:\\\nmd5 z:\\logo.jpg\n");
  std::string again = camsim("--board " + dir + "/b --for 4 --debug-print --console " + dir + "/again.txt");
  EXPECT_FALSE(has(again, "Program to romfs")) << again;
  EXPECT_EQ(answer(again, "z:\\", "md5 z:\\logo.jpg").substr(0, 32),
            md5_of(std::string(SOURCE_DIR) + "/romfs/logo.jpg"));
}

// Search patterns on a ROM whose large file spans a factory-bad block of the partition.
TEST(RomDrive, WildcardsMatchAsWrittenAndAFactoryBadBlockIsSteppedOver) {
  std::string dir = temp_dir();
  std::string rom = dir + "/rom";
  fs::create_directories(rom + "/sub");
  for (const char* n :
       {"logo.jpg", "logo1.jpg", "logo22.jpg", "a+b1.txt", "aab1.txt", "[x]1.bin", "x1.bin", "sub/deep.txt"})
    write_file(rom + "/" + n, std::string("content of ") + n);
  std::string big;
  for (int i = 0; i < 40000; i++) big += std::to_string(i * 7919 % 100003) + ",";
  write_file(rom + "/big.bin", big);
  ASSERT_GT(big.size(), 200000u);   // over a block of 128 KB: the image crosses block 58
  std::string fw = firmware_with_rom(dir, rom);
  fs::create_directories(dir + "/b");
  write_file(dir + "/b/nand.cfg", "factory_bad = 58\n");

  struct {
    const char* pattern;
    std::vector<const char*> want, not_want;
  } cases[] = {
      {"z:\\*", {"logo.jpg", "logo1.jpg", "a+b1.txt", "[x]1.bin", "big.bin", "[sub]"}, {}},
      {"z:\\*.*", {"logo22.jpg", "x1.bin"}, {}},
      {"z:\\logo?.jpg", {"logo1.jpg"}, {" logo.jpg", "logo22.jpg"}},
      {"z:\\logo.jpg", {" logo.jpg"}, {"logo1.jpg"}},
      {"z:\\LOGO.JPG", {}, {"logo"}},
      {"z:\\a+b?.txt", {"a+b1.txt"}, {"aab1.txt"}},
      {"'z:\\[x]*.bin'", {"[x]1.bin"}, {" x1.bin", "big.bin"}},
      {"z:\\sub\\*", {"deep.txt"}, {"logo"}},
      {"z:\\nosuch\\*", {}, {"deep.txt", "logo"}},
  };
  // Drive a: is still being formatted at a fresh board's first boot: the commands run from z:.
  std::string typed = "cd z:\\\n";
  for (auto& c : cases) typed += std::string("ls ") + c.pattern + "\n";
  // '*' and '?' each take several characters of the expression: this one expands past its buffer.
  std::string longpat = "z:\\";
  for (int i = 0; i < 60; i++) longpat += "?.";
  typed += "ls " + longpat + "\n";
  typed += "md5 z:\\big.bin\n";
  write_file(dir + "/typed.txt", typed);
  std::string out =
      camsim("--board " + dir + "/b --firmware " + fw + " --for 10 --debug-print --console " + dir + "/typed.txt");
  ASSERT_TRUE(has(out, "ROMFS: initialized")) << out;
  EXPECT_TRUE(has(out, "Initial bad block. <block 58>")) << out;
  for (auto& c : cases) {
    std::string got = answer(out, "z:\\", std::string("ls ") + c.pattern);
    for (const char* w : c.want) EXPECT_TRUE(has(got, w)) << c.pattern << " lists " << w << "\n" << got;
    for (const char* w : c.not_want) EXPECT_FALSE(has(got, w)) << c.pattern << " lists no " << w << "\n" << got;
  }
  EXPECT_EQ(answer(out, "z:\\", "ls " + longpat), "");
  EXPECT_EQ(answer(out, "z:\\", "md5 z:\\big.bin").substr(0, 32), md5_of(rom + "/big.bin"));
}

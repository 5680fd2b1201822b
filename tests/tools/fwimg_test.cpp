// The firmware images on the whole camera under camsim: a fresh board's NAND programmed from the
// build's firmware file by the firmware's own programmer, drive z: over the ROM partition (every file
// of romfs/ listed and read md5-identical; wildcard search; a factory-bad block inside the partition).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::string temp_dir() { return scratch_dir("fwimg_test"); }

std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The console's answer to one typed command: the text between its echo and the next prompt.
std::string answer(const std::string& merged, const std::string& prompt, const std::string& cmd) {
  std::string out = without_debug_prints(merged);
  std::string echo = prompt + "> " + cmd + "\r\r\n";
  size_t at = out.find(echo);
  if (at == std::string::npos) return "<no echo of " + cmd + ">";
  at += echo.size();
  size_t end = out.find("> ", at);
  size_t line = out.rfind("\r\n", end);
  return out.substr(at, line == std::string::npos || line < at ? 0 : line + 2 - at);
}

std::string camsim(const std::string& args) {
  return host_shell(std::string(CAMSIM_PATH) + " --direct " + args + " </dev/null");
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
  // The GUI's packs, made by the build, lie beside them.
  for (const char* pack : {"fonts.bin", "strings.bin", "bitmaps.bin", "palette.bin"}) names.push_back(pack);
  std::string typed = "cd z:\\\nls z:\\*\nls z:\\scripts\\*\n";
  for (auto& n : names) {
    std::string dos = n;
    for (char& c : dos)
      if (c == '/') c = '\\';
    typed += "md5 z:\\" + dos + "\n";
  }
  write_file(dir + "/typed.txt", typed);
  std::string out = camsim("--board " + dir + "/b --debug-print --console " + dir + "/typed.txt");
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
    // The card manager's debug print may come before an answer (a pack takes a while to read): the
    // answer holds the md5 and the name.
    std::string src = std::string(SOURCE_DIR) + "/romfs/" + n;
    if (!fs::exists(src)) src = std::string(RES_DIR) + "/" + n;
    EXPECT_TRUE(has(got, md5_of(src) + "\tz:\\" + dos)) << n << "\n" << got;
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

namespace {

// A card as mkfs.fat makes one (FAT32 over the whole image) in the board directory, holding 'files'.
void make_card(const std::string& board, const std::vector<std::string>& files) {
  fs::create_directories(board);
  std::string img = board + "/sdcard.img";
  host_shell("truncate -s 40M '" + img + "' && mkfs.fat -F 32 -s 1 '" + img + "'");
  for (auto& f : files) host_shell("mcopy -i '" + img + "' '" + f + "' ::");
}

// The first 'limit' bytes of a file, or all of it; read at once (the NAND file is 256 MB).
std::string bytes_of(const std::string& path, size_t limit = std::string::npos) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string b(std::min(static_cast<size_t>(in.tellg()), limit), '\0');
  in.seekg(0);
  in.read(b.data(), static_cast<std::streamsize>(b.size()));
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}
uint32_t le32(const std::string& b, size_t off) {
  return uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 | uint32_t(uint8_t(b[off + 2])) << 16 |
         uint32_t(uint8_t(b[off + 3])) << 24;
}

constexpr size_t kBlock = 128 * 1024;   // the default chip: 64 pages of 2048 bytes
// Block starts of the build's layout: bst 0, ptb 1, bld 5, pri 17, rom 57, dsp 121; the firmware
// partitions end at block 137.
constexpr size_t kFwEnd = 137 * kBlock;
const size_t kPartStart[9] = {0, 1, 5, 17, 17, 57, 57, 57, 121};

// The firmware partitions of the NAND array as the chip holds them (the model keeps every byte
// inverted), main areas only.
std::string nand_firmware(const std::string& board) {
  std::string m = bytes_of(board + "/nand.main", kFwEnd);
  for (char& c : m) c = char(~uint8_t(c));
  return m;
}

std::string md5_text(const std::string& bytes, const std::string& dir) {
  write_file(dir + "/md5.bin", bytes);
  return md5_of(dir + "/md5.bin");
}

// The build's images with a ROM that holds one file more, so that the update visibly changes z:.
std::string updated_firmware(const std::string& dir) {
  std::string rom = dir + "/rom2";
  fs::create_directories(rom);
  fs::copy(std::string(SOURCE_DIR) + "/romfs", rom, fs::copy_options::recursive);
  write_file(rom + "/new.txt", "only in the new ROM\n");
  return firmware_with_rom(dir, rom);
}

}   // namespace

// The update from the card, as an operator runs it: every image written and recorded with the crc32
// the Debian tool computes, and the preference and calibration objects the same before and after.
TEST(Firmfl, ProgFromTheCardWritesEveryPartitionAndKeepsTheDataObjects) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  std::string fw = updated_firmware(dir);
  fs::copy_file(fw, dir + "/fw2.bin");
  write_file(dir + "/obj0.bin", std::string(700, 'p') + "preferences");
  write_file(dir + "/obj1.bin", std::string(1500, 'c') + "calibration");
  make_card(board, {dir + "/fw2.bin", dir + "/obj0.bin", dir + "/obj1.bin"});
  // The application's first switch, from the start-up picture to the recorder, saves its preferences:
  // the objects are put in place after it (once the recorder's preview has come).
  std::string typed =
      "until cd a:\\ ; do sleep 1 ; done\nt app wait 16 ready\n"
      "nvd save pref 0 d:\\obj0.bin\nnvd save calib 1 d:\\obj1.bin\n"
      "nvd load pref 0 d:\\before0.bin\nnvd load calib 1 d:\\before1.bin\n"
      "firmfl prog d:\\fw2.bin\n"
      "nvd load pref 0 d:\\after0.bin\nnvd load calib 1 d:\\after1.bin\n"
      "ls d:\\\npoweroff yes\n";
  write_file(dir + "/typed.txt", typed);
  std::string out = camsim("--board " + board + " --for 60 --debug-print --console " + dir + "/typed.txt");
  ASSERT_TRUE(has(out, "power-off")) << out;
  EXPECT_TRUE(has(out, "firmware program pre-process success")) << out;
  EXPECT_TRUE(has(out, "firmware program post-process success")) << out;
  for (const char* what : {"BST", "BLD", "kernel", "romfs", "DSP"})
    EXPECT_TRUE(has(out, std::string("Program to ") + what + " success")) << what << "\n" << out;
  EXPECT_TRUE(has(out, "progress: 100%\r")) << out;
  std::string img = board + "/sdcard.img";
  for (const char* f : {"before0.bin", "before1.bin", "after0.bin", "after1.bin"})
    host_shell("mcopy -o -i '" + img + "' ::" + f + " '" + dir + "/" + f + "'");
  EXPECT_EQ(host_shell("cmp " + dir + "/before0.bin " + dir + "/after0.bin && echo same"), "same\n");
  EXPECT_EQ(host_shell("cmp " + dir + "/before1.bin " + dir + "/after1.bin && echo same"), "same\n");
  EXPECT_EQ(host_shell("cmp " + dir + "/before0.bin " + dir + "/obj0.bin && echo same"), "same\n");
  // The backups are gone once restored (nothing moved, so nothing was restored).
  EXPECT_FALSE(has(host_shell("mdir -i '" + img + "' ::"), "NVD_0")) << host_shell("mdir -i '" + img + "' ::");

  // Every image reads back byte for byte at its partition; the table records the tool's crc32.
  std::string nand = nand_firmware(board), file = bytes_of(fw);
  std::string ptb = nand.substr(1 * kBlock, 2048);
  const int ENTRY[9] = {0, -1, 1, 7, 2, 3, 4, 5, 6};
  const int SLOT_PART[7] = {0, 2, 3, 4, 6, 7, 8};
  for (int s = 0; s < 7; s++) {
    uint32_t begin = le32(file, 8 * s), end = le32(file, 8 * s + 4);
    if (begin >= end) continue;
    int part = SLOT_PART[s];
    std::string data = file.substr(begin + 256, end - begin - 256);
    EXPECT_EQ(nand.substr(kPartStart[part] * kBlock, data.size()), data) << "partition " << part;
    size_t e = size_t(ENTRY[part]) * 28;
    write_file(dir + "/part.bin", data);
    EXPECT_EQ(le32(ptb, e), uint32_t(std::stoul(host_shell("crc32 " + dir + "/part.bin"), nullptr, 16)))
        << "partition " << part;
    EXPECT_EQ(le32(ptb, e + 0x0c), data.size());
    EXPECT_EQ(le32(ptb, e + 0x18), 0x8732dfe6u);
  }
  // The next power-on serves the new ROM.
  write_file(dir + "/again.txt", "cd z:\\\ncat z:\\new.txt\n");
  std::string again = camsim("--board " + board + " --for 4 --console " + dir + "/again.txt");
  EXPECT_TRUE(has(again, "only in the new ROM")) << again;
}

// Files the update must refuse before its first erase: the firmware partitions stay as they were.
TEST(Firmfl, BadFilesAreRefusedBeforeAnythingIsErased) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  std::string good = bytes_of(updated_firmware(dir));
  auto put32 = [](std::string& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = char(v >> (8 * i));
  };
  struct bad_file {
    const char* name;
    std::string bytes;
    const char* text;
  };
  std::vector<bad_file> cases;
  std::string b = good;
  b[le32(good, 0x28) + 256 + 3000] ^= 0x40;   // one byte of the ROM image
  cases.push_back({"crc.bin", b, "verifying image crc ... 0x"});
  cases.push_back({"short.bin", good.substr(0, le32(good, 0x2c) - 5000), "DSP code is not correct!"});
  b = good;
  put32(b, 0x2c, uint32_t(good.size()) + 4096);   // the ROM's end past the file
  cases.push_back({"pastend.bin", b, "romfs code is not correct!"});
  b = good;
  put32(b, 0x114 + 4 * 7, 0x0f000000);   // a ROM partition reaching over pref and calib
  cases.push_back({"overlap.bin", b, "Wrong NAND partition configuration in firmfl"});
  b = good;
  put32(b, 0x148 + 16 * 0, 0);   // pref with 0 blocks per zone
  cases.push_back({"zone0.bin", b, "Wrong NAND partition configuration in firmfl"});
  b = good;
  put32(b, 0x38, 0);
  cases.push_back({"nopi.bin", b, "no partition info in firmware!"});
  std::vector<std::string> files;
  for (auto& c : cases) files.push_back(write_file(dir + "/" + c.name, c.bytes));
  std::string longname = std::string(30, 'n') + ".bin";   // "d:\" and this: 37 characters
  files.push_back(write_file(dir + "/" + longname, good));
  make_card(board, files);
  // The first run programs the fresh board; the second runs the updates on the programmed flash.
  write_file(dir + "/first.txt", "poweroff yes\n");
  camsim("--board " + board + " --for 10 --console " + dir + "/first.txt");
  std::string before = md5_text(nand_firmware(board), dir);
  std::string typed = "cd d:\\\n";
  for (auto& c : cases) typed += std::string("firmfl prog_only d:\\") + c.name + "\n";
  typed += "firmfl prog d:\\" + longname + "\npoweroff yes\n";
  write_file(dir + "/typed.txt", typed);
  std::string out = camsim("--board " + board + " --for 30 --debug-print --console " + dir + "/typed.txt");
  ASSERT_TRUE(has(out, "power-off")) << out;
  for (auto& c : cases) {
    size_t at = out.find(std::string("firmfl prog_only d:\\") + c.name);
    ASSERT_NE(at, std::string::npos) << c.name;
    size_t next = out.find("d:\\> ", at + 10);
    std::string part = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_TRUE(has(part, c.text)) << c.name << "\n" << part;
    EXPECT_FALSE(has(part, "to NAND flash")) << c.name << " programmed something\n" << part;
  }
  EXPECT_TRUE(has(out, "firmware path too long")) << out;
  EXPECT_FALSE(has(out, "Program to")) << out;
  EXPECT_EQ(md5_text(nand_firmware(board), dir), before);
}

namespace {

constexpr const char* kFirstBoot = "until cd a:\\ ; do sleep 1 ; done\npoweroff yes\n";
constexpr const char* kUpdate = "until cd a:\\ ; do sleep 1 ; done\nfirmfl prog d:\\fw2.bin\npoweroff yes\n";

// What every case of the power-cut campaign starts from: the board after its first boot with the
// updated firmware on its card, and the time at which an uncut update starts on it.
struct cut_base {
  std::string dir;     // holds board/ (copied for each case, never run on) and rom2/
  std::string stamp;   // the update's start, as the debug print stamps it
  std::string error;   // what went wrong making it
};

std::string file_stamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "none";
  return std::to_string(st.st_size) + "_" + std::to_string(st.st_mtim.tv_sec) + "_" +
         std::to_string(st.st_mtim.tv_nsec);
}

cut_base make_cut_base(const std::string& base) {
  cut_base b{base, "", ""};
  std::string board = base + "/run";
  std::string fw = updated_firmware(base);
  fs::copy_file(fw, base + "/fw2.bin");
  make_card(board, {base + "/fw2.bin"});
  write_file(base + "/first.txt", kFirstBoot);
  camsim("--board " + board + " --for 20 --console " + base + "/first.txt");
  host_shell("cp -r --sparse=always " + board + " " + base + "/board");
  // Runs are deterministic: a run without a cut gives the time the update starts at, and each case arms
  // its cut then, counting the update's own program and erase operations.
  write_file(base + "/update.txt", kUpdate);
  std::string calib = camsim("--board " + board + " --for 60 --debug-print --console " + base + "/update.txt");
  fs::remove_all(board);
  size_t at = calib.find("] firmware program pre-process\n");
  if (at == std::string::npos) {
    b.error = "the uncut update did not start:\n" + calib;
    return b;
  }
  size_t open = calib.rfind('[', at);
  b.stamp = calib.substr(open + 1, at - open - 1);
  b.stamp.erase(0, b.stamp.find_first_not_of(' '));
  return b;
}

// Made once per build of camsim and of the firmware, and shared by the campaign's cases (each runs in
// a process of its own, and all would repeat the same two runs): kept beside the test program, keyed
// by camsim and the firmware file, and found only once whole. Everything happens under a lock, the
// copy of the board into 'board' too, so that no case meets a base that another is replacing.
cut_base power_cut_base(const std::string& scratch, const std::string& board) {
  std::string probe = scratch + "/probe";
  std::string key = md5_of(updated_firmware(probe)) + "_" + file_stamp(CAMSIM_PATH);
  fs::path root = fs::read_symlink("/proc/self/exe").parent_path() / "fwimg_cache";
  fs::create_directories(root);
  int fd = open((root / "lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (fd >= 0) flock(fd, LOCK_EX);
  std::string dir = (root / key).string();
  cut_base b{dir, "", ""};
  std::ifstream in(dir + "/stamp.txt");
  std::getline(in, b.stamp);
  if (b.stamp.empty()) {
    // Older builds' bases go: nothing can use them again.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root, ec))
      if (e.is_directory()) fs::remove_all(e.path(), ec);
    fs::create_directories(dir);
    b = make_cut_base(dir);
    if (b.error.empty()) write_file(dir + "/stamp.txt", b.stamp);
  }
  if (b.error.empty()) {
    host_shell("cp -r --sparse=always " + dir + "/board " + board);
    fs::copy_file(dir + "/rom2/new.txt", scratch + "/new.txt");
  }
  if (fd >= 0) close(fd);   // closing releases the lock
  return b;
}

}   // namespace

// Power lost during an update, at seeded points: the board boots again, and drive z: serves either the
// old ROM or the new one whole, or (the ROM partition half written) no ROM at all - never a mixture.
// What the flash's layout cannot protect: a cut while the partition table or the boot loader is being
// rewritten leaves no valid copy of it (there is one of each); here that shows as z: not served.
class FirmflPowerCut : public testing::TestWithParam<int> {};

TEST_P(FirmflPowerCut, TheBoardBootsIntoTheOldOrTheNewRomNeverAHalfWrittenOne) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  cut_base base = power_cut_base(dir, board);
  ASSERT_EQ(base.error, "");
  write_file(dir + "/update.txt", kUpdate);
  // The cut point: seeded, spread over the update's program and erase operations (about 220: the ROM is
  // whole from about the 220th on).
  uint32_t x = uint32_t(GetParam() + 1) * 0x9e3779b9u;
  x = (x ^ (x >> 16)) * 0x45d9f3bu;
  x ^= x >> 16;
  int cut = 1 + int(x % 230);
  write_file(dir + "/cut.txt", base.stamp + " nand_cut " + std::to_string(cut) + "\n");
  camsim("--board " + board + " --events " + dir + "/cut.txt --for 60 --console " + dir + "/update.txt");
  write_file(dir + "/check.txt", "cd z:\\\nmd5 z:\\logo.jpg\nmd5 z:\\new.txt\n");
  // Without the debug print, so that nothing interleaves with the console's answers.
  std::string out = camsim("--board " + board + " --for 6 --console " + dir + "/check.txt");
  ASSERT_TRUE(has(out, "time limit")) << "the board boots again after a cut at " << cut << "\n" << out;
  if (!has(out, "z:\\> md5 z:\\logo.jpg")) {
    // The ROM was refused: drive z: is not there at all.
    EXPECT_TRUE(has(out, "cd: 'z:\\'")) << out;
    printf("cut at %d: no ROM served\n", cut);
    return;
  }
  EXPECT_EQ(answer(out, "z:\\", "md5 z:\\logo.jpg").substr(0, 32), md5_of(std::string(SOURCE_DIR) + "/romfs/logo.jpg"))
      << "cut at " << cut << "\n"
      << out;
  std::string added = answer(out, "z:\\", "md5 z:\\new.txt");
  // The old ROM has no new.txt: md5 says it is not found.
  bool is_new = has(added, "new.txt") && !has(added, "not found");
  printf("cut at %d: the %s ROM\n", cut, is_new ? "new" : "old");
  if (is_new) {
    EXPECT_EQ(added.substr(0, 32), md5_of(dir + "/new.txt")) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(TwentySeededCuts, FirmflPowerCut, testing::Range(0, 20));

// firmfl gen writes a firmware file of the flash's own images (each byte for byte the one the board
// was programmed from, its header's crc32 the Debian tool's); romfs inodes shows the ROM's tree and
// the two ROM logs count their runs on the card.
TEST(Firmfl, GenMakesAFileOfTheFlashsImagesAndTheRomLogsCountTheirRuns) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  make_card(board, {});
  std::string typed =
      "until cd a:\\ ; do sleep 1 ; done\n"
      "firmfl gen 4 bst bld pri dsp d:\\gen.bin\n"
      "firmfl gen 2 bld pri dsp d:\\no.bin\n"
      "firmfl gen 1 ptb d:\\ptb.bin\n"
      "romfs inodes\n"
      "romfs log_init d\nromfs log_init d\n"
      "romfs log_vf d logo.jpg logo.jpg\nromfs log_vf d about.txt logo.jpg\n"
      "romfs log_vf d scripts/hello.ash scripts_hello.ash\n"
      "poweroff yes\n";
  write_file(dir + "/typed.txt", typed);
  std::string out = camsim("--board " + board + " --for 60 --debug-print --console " + dir + "/typed.txt");
  ASSERT_TRUE(has(out, "power-off")) << out;
  EXPECT_TRUE(has(out, "Usage: gen [number of partition] [bst] [bld] [pri] [rmd] [rom] [dsp] [filename]\r\r\n")) << out;
  EXPECT_TRUE(has(out, "d:\\ptb.bin: firmware program failed")) << out;
  std::string img = board + "/sdcard.img";
  host_shell("mcopy -o -i '" + img + "' ::gen.bin '" + dir + "/gen.bin'");
  std::string gen = bytes_of(dir + "/gen.bin"), file = bytes_of(std::string(FW_DIR) + "/firmware.bin");
  ASSERT_GE(gen.size(), 2048u) << out;
  EXPECT_EQ(gen.size() % 2048, 0u);
  EXPECT_EQ(le32(gen, 0x38), 0x33219fbdu);
  EXPECT_EQ(gen.substr(0x114, 0x198 - 0x114), file.substr(0x114, 0x198 - 0x114)) << "build sizes and parameters";
  // Slots bst, bld, kernel and DSP hold an image each; pba, ramdisk and romfs were not asked for.
  const int SLOTS[] = {0, 1, 3, 6};
  for (int s = 0; s < 7; s++) {
    uint32_t begin = le32(gen, 8 * s), end = le32(gen, 8 * s + 4);
    if (std::find(std::begin(SLOTS), std::end(SLOTS), s) == std::end(SLOTS)) {
      EXPECT_EQ(begin, 0u) << "slot " << s;
      continue;
    }
    ASSERT_GT(end, begin) << "slot " << s;
    EXPECT_EQ(begin % 2048, 0u);
    uint32_t fbegin = le32(file, 8 * s), fend = le32(file, 8 * s + 4);
    EXPECT_EQ(end - begin, fend - fbegin) << "slot " << s;
    EXPECT_TRUE(gen.substr(begin, end - begin) == file.substr(fbegin, fend - fbegin)) << "slot " << s;
    write_file(dir + "/part.bin", gen.substr(begin + 256, end - begin - 256));
    EXPECT_EQ(le32(gen, begin), uint32_t(std::stoul(host_shell("crc32 " + dir + "/part.bin"), nullptr, 16)));
  }
  // The inode tree: the root, its files and the scripts directory with its own files indented.
  std::string tree = answer(out, "a:\\", "romfs inodes");
  EXPECT_EQ(tree.substr(0, 3), "/\r\n") << tree;
  EXPECT_TRUE(has(tree, "\r\n    logo.jpg\r\n")) << tree;
  EXPECT_TRUE(has(tree, "\r\n    scripts/\r\n")) << tree;
  EXPECT_TRUE(has(tree, "\r\n        ")) << tree;
  // log_init counts once per power-on; log_vf once per run, as success only for equal copies (a file
  // of a ROM directory compared under the name it was saved as).
  host_shell("mcopy -o -i '" + img + "' ::romfs/log_init.txt '" + dir + "/init.txt'");
  host_shell("mcopy -o -i '" + img + "' ::romfs/log_vf.txt '" + dir + "/vf.txt'");
  EXPECT_EQ(bytes_of(dir + "/init.txt"), "total_count=1\n\rsuccess_count=1\n\rfail_count=0\n\r");
  EXPECT_EQ(bytes_of(dir + "/vf.txt"), "total_count=3\n\rsuccess_count=2\n\rfail_count=1\n\r");
}

// "firmfl postpro" after a restart takes the backup records from the card files nvd_0.bin and
// nvd_1.bin. A record the restore could not follow (an object larger than the buffer its `largest`
// sizes, sizes that do not add up to the total, an offset off the running sum, another file's name)
// is refused before the post-process lays anything out: with a file that moves pref and calib, the
// objects read back md5-identical after each refusal.
TEST(Firmfl, PostproRefusesADamagedBackupRecordAndChangesNothing) {
  std::string dir = temp_dir();
  std::string board = dir + "/b";
  std::string fw = bytes_of(updated_firmware(dir));
  for (int i = 0; i < 4; i++) fw[0x138 + 4 + i] = char(0x100000u >> (8 * i));   // calib twice as large
  write_file(dir + "/fw3.bin", fw);
  write_file(dir + "/obj0.bin", std::string(700, 'p') + "preferences");
  write_file(dir + "/obj1.bin", std::string(1500, 'c') + "calibration");
  make_card(board, {dir + "/fw3.bin", dir + "/obj0.bin", dir + "/obj1.bin"});
  std::string img = board + "/sdcard.img";
  write_file(dir + "/first.txt",
             "until cd a:\\ ; do sleep 1 ; done\n"
             "nvd save pref 0 d:\\obj0.bin\nnvd save calib 1 d:\\obj1.bin\n"
             "firmfl prepro d:\\fw3.bin\npoweroff yes\n");
  // Without the application: it would replace a preference object that is no record of its own.
  std::string first =
      camsim("--board " + board + " --cmdline app=disable --for 40 --debug-print --console " + dir + "/first.txt");
  ASSERT_TRUE(has(first, "firmware program pre-process success")) << first;
  host_shell("mcopy -o -i '" + img + "' ::nvd_1.bin '" + dir + "/nvd_1.bin'");
  std::string good = bytes_of(dir + "/nvd_1.bin");
  ASSERT_EQ(good.size(), 512u + 1511u);
  auto put32 = [](std::string& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = char(v >> (8 * i));
  };
  const size_t REC = 0x70;   // calib's record in the context
  struct damaged {
    const char* name;
    std::string bytes;
  };
  std::vector<damaged> cases;
  std::string b = good + std::string(4096 - 1511, 'x');   // object 1 of 4096 bytes into a buffer of 32
  put32(b, REC + 0x1c + 4, 4096);
  for (int i = 2; i < 5; i++) put32(b, REC + 0x08 + 4 * i, 4096);
  put32(b, REC + 0x40, 4096);
  put32(b, REC + 0x44, 32);
  cases.push_back({"largest", b});
  b = good + "y";   // a total one more than the sizes, the data area as long
  put32(b, REC + 0x40, 1512);
  cases.push_back({"total", b});
  b = good;
  put32(b, REC + 0x08 + 4 * 1, 1);   // object 1's data not where the sizes before it end
  cases.push_back({"offset", b});
  b = good;
  memcpy(&b[REC + 0x30], "d:\\fw3.bin\0\0\0\0\0", 16);   // the record names the firmware file
  cases.push_back({"name", b});
  std::vector<std::string> files;
  std::string typed = "cd d:\\\n";
  for (auto& c : cases) {
    files.push_back(write_file(dir + "/bad_" + c.name + ".bin", c.bytes));
    typed += std::string("cp d:\\bad_") + c.name + ".bin d:\\nvd_1.bin\nfirmfl postpro d:\\fw3.bin\n";
    typed += std::string("nvd load pref 0 d:\\") + c.name + "0.bin\nnvd load calib 1 d:\\" + c.name + "1.bin\n";
  }
  for (auto& f : files) host_shell("mcopy -o -i '" + img + "' '" + f + "' ::");
  write_file(dir + "/second.txt", typed + "poweroff yes\n");
  std::string out =
      camsim("--board " + board + " --cmdline app=disable --for 40 --debug-print --console " + dir + "/second.txt");
  ASSERT_TRUE(has(out, "power-off")) << out;
  EXPECT_FALSE(has(out, "firmware program post-process")) << out;
  EXPECT_FALSE(has(out, "erase partition")) << out;
  for (auto& c : cases) {
    for (int obj = 0; obj < 2; obj++) {
      std::string got = dir + "/" + c.name + std::to_string(obj) + ".bin";
      host_shell("mcopy -o -i '" + img + "' ::" + c.name + std::to_string(obj) + ".bin '" + got + "'");
      EXPECT_EQ(md5_of(got), md5_of(dir + "/obj" + std::to_string(obj) + ".bin")) << c.name << " object " << obj;
    }
  }
  size_t refused = 0;
  for (size_t at = 0; (at = out.find("d:\\nvd_1.bin: backup record damaged", at)) != std::string::npos; at++) refused++;
  EXPECT_EQ(refused, cases.size()) << out;
  std::string listing = host_shell("mdir -i '" + img + "' ::");
  EXPECT_TRUE(has(listing, "fw3      bin")) << "the named file is still there\n" << listing;
}

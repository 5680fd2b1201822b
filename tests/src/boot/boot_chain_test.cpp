// The boot chain on the board, each step in a process of its own on one board directory, as a power
// cycle is: the flash programmer writes the build's package into a blank NAND; the boot ROM, the
// bootstrap and the boot loader then bring a main program up. The main program here is the test's own:
// it records the registers and the command line it was handed, and stops.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "chips/nand_chip.h"
#include "cpu.h"
#include "hostio.h"
#include "io.h"
#include "soc/bootrom.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/boot/fwprog/fwprog_layout.h"
#include "src/storage/fw_format.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t le32(const uint8_t* p) { return boot::get_le32(p); }

// What the test's main program saw.
struct handed {
  uint32_t entered = 0, r0 = 0, r1 = 0, r2 = 0;
  char cmdline[1100] = {};
  uint32_t cmdline_tag_words = 0;
};
handed g_handed;

void test_main(uint32_t r0, uint32_t r1, uint32_t r2) {
  g_handed.entered = 1;
  g_handed.r0 = r0;
  g_handed.r1 = r1;
  g_handed.r2 = r2;
  // The tag list as any reader walks it: size in words, tag.
  for (uint32_t a = r2; a >= DRAM_BASE && a - DRAM_BASE < DRAM_SIZE - 8;) {
    const uint8_t* t = static_cast<const uint8_t*>(dram_ptr(a));
    uint32_t size = le32(t), tag = le32(t + 4);
    if (size < 2 || tag == 0) break;
    if (tag == 0x54410009u) {
      g_handed.cmdline_tag_words = size;
      snprintf(g_handed.cmdline, sizeof g_handed.cmdline, "%s", reinterpret_cast<const char*>(t + 8));
    }
    a += size * 4;
  }
  cpu_halt("the test's main program was entered");
}
BOARD_PROGRAM(main, test_main);

// A step's outcome, carried from its process.
struct step_result {
  handed h;
  uint32_t record[9] = {};
  uint64_t sim_ns = 0;
  int cause = 0;
};

// Runs fn in a process of its own on a board on dir, and returns the console output and the outcome.
struct step {
  std::string console;
  step_result r;
};
step run_step(const std::string& dir, const std::function<void(step_result&)>& fn) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    board_config cfg;
    cfg.dir = dir;
    board_create(cfg);
    step_result r;
    fn(r);
    r.h = g_handed;
    memcpy(r.record, dram_ptr(boot::FWPROG_RESULT_ADDR), sizeof r.record);
    r.sim_ns = sim_now();
    board_finish();
    std::string out = hostio_tx_captured(HOSTIO_CONSOLE);
    (void)!write(pipefd[1], &r, sizeof r);
    uint64_t n = out.size();
    (void)!write(pipefd[1], &n, sizeof n);
    for (size_t off = 0; off < out.size();) {
      ssize_t w = write(pipefd[1], out.data() + off, out.size() - off);
      if (w <= 0) break;
      off += size_t(w);
    }
    _exit(0);
  }
  close(pipefd[1]);
  step s;
  size_t got = 0;
  auto read_all = [&](void* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = read(pipefd[0], static_cast<char*>(p) + done, n - done);
      if (r <= 0) break;
      done += size_t(r);
    }
    return done;
  };
  got = read_all(&s.r, sizeof s.r);
  uint64_t n = 0;
  if (got == sizeof s.r && read_all(&n, sizeof n) == sizeof n) {
    s.console.resize(n);
    read_all(s.console.data(), n);
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step process died";
  return s;
}

const std::string FW = std::string(FW_DIR) + "/";

// The factory: the package at the programmer's address, entered at its first byte.
step program(const std::string& dir, const bytes& package) {
  return run_step(dir, [&](step_result& r) {
    memcpy(dram_ptr(boot::FWPROG_LOAD_ADDR), package.data(), package.size());
    board_power_on_at(boot::FWPROG_LOAD_ADDR, 0, 0, 0);
    r.cause = board_run_for(600 * SIM_S);
  });
}

// Power-on through the boot ROM, for at most 'seconds', with 'typed' on the console from the start.
step power_on(const std::string& dir, double seconds, const std::string& typed = "") {
  return run_step(dir, [&](step_result& r) {
    if (!typed.empty()) hostio_push(HOSTIO_CONSOLE, typed.data(), typed.size());
    board_power_on(BOOTROM_PROGRAM, 0, 0, 0);
    r.cause = board_run_for(static_cast<sim_time_t>(seconds * 1e9));
  });
}

// An image of the package: its index entry's header and data.
struct image_ref {
  uint32_t begin = 0, end = 0;
};
image_ref image_of(const bytes& pkg, int slot) {
  uint32_t index = le32(&pkg[boot::FWPROG_OFF_INDEX]);
  return {le32(&pkg[index + 8 * slot]), le32(&pkg[index + 8 * slot + 4])};
}

// The data of partition 'id' as the NAND holds it: its good blocks' main areas in order.
bytes nand_partition(const std::string& dir, int id, uint32_t len) {
  bytes out;
  run_step(dir, [&](step_result&) {
    const nand_chip_kind* k = nand_chip_kind_now();
    uint32_t block_bytes = k->page_size * k->pages_per_block;
    uint32_t first = 0;
    for (int p = 0; p < id; p++) first += (fwfmt::PART_BUILD_SIZES[p] + block_bytes - 1) / block_bytes;
    bytes main(k->page_size), spare(k->spare_size);
    bytes got;
    for (uint32_t b = first; got.size() < len; b++) {
      nand_chip_peek(uint64_t{b} * k->pages_per_block, main.data(), spare.data());
      if (spare[0] != 0xff) continue;   // factory-marked
      for (uint32_t p = 0; p < k->pages_per_block && got.size() < len; p++) {
        nand_chip_peek(uint64_t{b} * k->pages_per_block + p, main.data(), spare.data());
        got.insert(got.end(), main.begin(), main.end());
      }
    }
    got.resize(len);
    std::string path = dir + "/part.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(len));
  });
  return slurp(dir + "/part.bin");
}

class BootChain : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/boot_chain_XXXXXX";
    dir_ = mkdtemp(tmpl);
    pkg_ = slurp(FW + "fwprog.bin");
    ASSERT_GT(pkg_.size(), 0u);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void factory_bad(const std::string& blocks) {
    std::ofstream(dir_ + "/nand.cfg") << "chip = HY27UF082G2B\nfactory_bad = " << blocks << "\n";
  }
  std::string dir_;
  bytes pkg_;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}   // namespace

// A blank board: the programmer's banner, every image programmed and reported, the NAND holding each
// image byte for byte; then the chain from power-on enters the main program with the device record's
// command line through the tag list, quietly.
TEST_F(BootChain, BlankBoardIsProgrammedThenBootsTheMainProgram) {
  step f = program(dir_, pkg_);
  EXPECT_EQ(f.r.cause, BOARD_STOP_HALTED);
  EXPECT_TRUE(has(f.console, "In-memory Firmware Flash Programming Utility")) << f.console;
  EXPECT_TRUE(has(f.console, "------ Report ------")) << f.console;
  for (const char* line : {"BST:\tsuccess", "BLD:\tsuccess", "PRI:\tsuccess", "ROM:\tsuccess", "DSP:\tsuccess"})
    EXPECT_TRUE(has(f.console, line)) << line << "\n" << f.console;
  EXPECT_FALSE(has(f.console, "FAILED")) << f.console;
  EXPECT_EQ(f.r.record[8], boot::FWPROG_RESULT_MAGIC);
  static const struct {
    int slot, part;
  } IMAGES[] = {{0, fwfmt::BST}, {1, fwfmt::BLD}, {3, fwfmt::PRI}, {5, fwfmt::ROM}, {6, fwfmt::DSP}};
  for (auto im : IMAGES) {
    image_ref r = image_of(pkg_, im.slot);
    uint32_t len = r.end - r.begin - fwfmt::IMG_HDR_SIZE;
    bytes want(pkg_.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg_.begin() + r.end);
    EXPECT_EQ(nand_partition(dir_, im.part, len), want) << fwfmt::PART_NAMES[im.part];
  }

  step b = power_on(dir_, 3);
  ASSERT_EQ(b.r.h.entered, 1u) << b.console;
  EXPECT_EQ(b.r.h.r0, 0u);
  EXPECT_EQ(b.r.h.r1, 0xd0cu);
  EXPECT_STREQ(b.r.h.cmdline, boot::PTB_DEFAULT_CMDLINE);
  EXPECT_EQ(b.r.h.cmdline_tag_words, 2 + (strlen(boot::PTB_DEFAULT_CMDLINE) + 4) / 4);
  EXPECT_EQ(b.console, "\x1b[4l\r\n");   // auto-boot is quiet; the bootstrap has no console
  EXPECT_LT(b.r.sim_ns, 2 * SIM_S);
  printf("normal boot: main program entered at %.3f ms of simulated time\n", b.r.sim_ns / 1e6);
}

// A factory-bad block inside the boot loader's partition: the programmer steps over it and the
// bootstrap finds the boot loader behind it.
TEST_F(BootChain, FactoryBadBlockInTheBootLoadersPartitionIsSkipped) {
  factory_bad("6");
  step f = program(dir_, pkg_);
  EXPECT_TRUE(has(f.console, "initial bad block. <block 6>")) << f.console;
  EXPECT_TRUE(has(f.console, "BLD:\tsuccess")) << f.console;
  image_ref r = image_of(pkg_, 1);
  bytes want(pkg_.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg_.begin() + r.end);
  EXPECT_EQ(nand_partition(dir_, fwfmt::BLD, uint32_t(want.size())), want);
  step b = power_on(dir_, 3);
  EXPECT_EQ(b.r.h.entered, 1u) << b.console;
}

// Enter within the boot loader's window stops the auto-boot: the banner's clock lines and the prompt.
TEST_F(BootChain, EnterInTheWindowGivesThePrompt) {
  program(dir_, pkg_);
  step b = power_on(dir_, 2, "\r");
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_TRUE(has(b.console, "core freq: 216000000\r\n")) << b.console;
  EXPECT_TRUE(has(b.console, "dram freq: ")) << b.console;
  EXPECT_TRUE(has(b.console, "quvoot> ")) << b.console;
}

// A blank NAND gives the boot ROM nothing: the CPU takes an undefined instruction at address 0.
TEST_F(BootChain, BlankNandIsAnUndefinedInstruction) {
  step b = power_on(dir_, 1);
  EXPECT_EQ(b.r.cause, BOARD_STOP_HALTED);
  EXPECT_EQ(b.r.h.entered, 0u);
}

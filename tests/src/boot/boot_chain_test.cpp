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
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/bld/sdmmc.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/boot/fwprog/fwprog_layout.h"
#include "src/storage/fw_format.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/scratch_dir.h"
#include "tests/src/boot/ptb_faults.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

bytes slurp(const std::string& path) { return ::file_bytes(path); }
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

// A program that changes the partition table on the board's NAND through the boot programs' own
// driver, as a service tool would: the change is set before the step runs it.
std::function<void(uint8_t*)> g_ptb_edit;
void ptb_edit_main(uint32_t, uint32_t, uint32_t) {
  constexpr uint32_t WORK = 0xc0040000u, SPARE = 0xc003a000u, DMA = 0xc003a100u;
  boot::fwlib_init(boot::rct_get_boot_media(), WORK, SPARE);
  boot::nand_set_dma_area(DMA);
  boot::nand_init();
  boot::nand_start();
  uint8_t table[fwfmt::PTB_SIZE];
  boot::ptb_get(table);
  g_ptb_edit(table);
  memset(boot::phys(WORK), 0, 0x20000);
  memcpy(boot::phys(WORK), table, sizeof table);
  const boot::nand_part& p = boot::g_nand.part[fwfmt::PTB];
  boot::nand_write_partition(WORK, fwfmt::PTB_SIZE, p.first_block, p.blocks, nullptr);
  cpu_halt("the partition table was changed");
}
BOARD_PROGRAM(ptb_edit, ptb_edit_main);

// A program that marks every block of the partition-table partition bad, as a worn-out chip would
// leave it: no read of the table can succeed any more.
void ptb_spoil_main(uint32_t, uint32_t, uint32_t) {
  constexpr uint32_t WORK = 0xc0040000u, SPARE = 0xc003a000u, DMA = 0xc003a100u;
  boot::fwlib_init(boot::rct_get_boot_media(), WORK, SPARE);
  boot::nand_set_dma_area(DMA);
  boot::nand_init();
  boot::nand_start();
  const boot::nand_part& p = boot::g_nand.part[fwfmt::PTB];
  for (uint32_t b = p.first_block; b < p.first_block + p.blocks; b++) boot::nand_mark_bad_block(b);
  cpu_halt("the partition table's blocks were marked bad");
}
BOARD_PROGRAM(ptb_spoil, ptb_spoil_main);

// The boot loader's "boot" without words, typed twice at its prompt, with the table's page failing
// its first read in the first one.
void flaky_boot_main(uint32_t, uint32_t, uint32_t) {
  using namespace boot;
  uart_init();
  timer_init();
  fwlib_init(rct_get_boot_media(), BLD_WORK_BUF, BLD_SPARE_BUF);
  nand_set_dma_area(BLD_NAND_DMA);
  nand_init();
  nand_start();
  bld_cmd_list_init();
  // The reads one table read makes of the chip: its last is the table's page.
  static uint8_t table[fwfmt::PTB_SIZE];
  uint64_t before = nand_chip_stats().page_reads;
  ptb_get(table);
  nand_chip_fault f;
  f.op = NAND_CHIP_READ;
  f.nth = nand_chip_stats().page_reads - before;
  f.byte = 0x250;
  f.bits = 2;
  nand_chip_schedule_fault(f);
  for (int i = 0; i < 2; i++) {
    char line[] = "boot";
    bld_cmd_exec_line(line);
  }
  uart_drain();
  cpu_halt("boot came back twice");
}
BOARD_PROGRAM(flaky_boot, flaky_boot_main);

// A step's outcome, carried from its process.
struct step_result {
  handed h;
  char halt[160] = {};
  uint32_t record[9] = {};
  uint64_t sim_ns = 0;
  uint64_t digest = 0;
  int cause = 0;
};

// The boards of the steps are strapped to boot from the card in the socket.
bool g_card_boot = false;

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
    cfg.boot_from_card = g_card_boot;
    board_create(cfg);
    step_result r;
    fn(r);
    r.h = g_handed;
    if (cpu_halted()) snprintf(r.halt, sizeof r.halt, "%s", cpu_halt_reason());
    memcpy(r.record, dram_ptr(boot::FWPROG_RESULT_ADDR), sizeof r.record);
    r.sim_ns = sim_now();
    r.digest = board_trace_digest();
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

void edit_ptb(const std::string& dir, std::function<void(uint8_t*)> edit) {
  g_ptb_edit = std::move(edit);
  run_step(dir, [](step_result&) {
    board_power_on("ptb_edit", 0, 0, 0);
    board_run_for(10 * SIM_S);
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

constexpr const char* CHIP = "ECF1801D";

class BootChain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("boot_chain");
    pkg_ = slurp(FW + "fwprog.bin");
    ASSERT_GT(pkg_.size(), 0u);
    // A 1024-block chip: the programmer erases half of what the board's default chip has.
    std::ofstream(dir_ + "/nand.cfg") << "chip = " << CHIP << "\n";
  }
  void factory_bad(const std::string& blocks) {
    std::ofstream(dir_ + "/nand.cfg") << "chip = " << CHIP << "\nfactory_bad = " << blocks << "\n";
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

namespace {

void write_file(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A package of the build's images made by the package builder, PRI given as 'pri_arg'
// ("pri=FILE", "pri:gz=FILE" or "" for none).
bytes make_package(const std::string& dir, const std::string& pri_arg) {
  std::string out = dir + "/pkg.bin";
  std::string cmd = std::string(FWPKG) + " package " + out + " " + FW + "fwprog_stub.bin bst=" + FW +
                    "bst.bin bld=" + FW + "bld_full.bin " + pri_arg + " rom=" + FW + "romfs.bin dsp=" + FW + "dsp.bin";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return slurp(out);
}

// The image's data changed by 'spoil', its header's length and crc32 kept true to the new data.
void respoil(bytes& pkg, int slot, const std::function<void(bytes&)>& spoil) {
  image_ref r = image_of(pkg, slot);
  bytes data(pkg.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg.begin() + r.end);
  spoil(data);
  std::copy(data.begin(), data.end(), pkg.begin() + r.begin + fwfmt::IMG_HDR_SIZE);
  uint8_t* h = &pkg[r.begin];
  boot::put_le32(h + fwfmt::IMG_OFF_IMG_LEN, uint32_t(data.size()));
  boot::put_le32(h + fwfmt::IMG_OFF_CRC32, uint32_t(crc32(0, data.data(), uInt(data.size()))));
}

}   // namespace

// A compressed main program is inflated to its load address in one call and entered.
TEST_F(BootChain, CompressedMainProgramIsInflatedAndEntered) {
  bytes pkg = make_package(dir_, "pri:gz=" + FW + "pri_full.bin");
  step f = program(dir_, pkg);
  EXPECT_TRUE(has(f.console, "PRI:\tsuccess")) << f.console;
  step b = power_on(dir_, 3);
  EXPECT_TRUE(has(b.console, "decompressing PRI to c0100000 ... done\r")) << b.console;
  EXPECT_EQ(b.r.h.entered, 1u) << b.console;
}

// A damaged gzip image halts the system with the driver's text; the runner sees a halted CPU.
TEST_F(BootChain, DamagedCompressedImagesHaltTheSystem) {
  struct {
    const char* name;
    void (*spoil)(bytes&);
    const char* text;
  } cases[] = {
      {"trailer crc", [](bytes& d) { d[d.size() - 6] ^= 0x40; }, "\n\ncrc error\n\n -- System halted"},
      {"truncated", [](bytes& d) { d.pop_back(); }, "\n\nran out of input data\n\n -- System halted"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = dir_ + "/" + std::to_string(&c - cases);
    fs::create_directories(d);
    bytes pkg = make_package(d, "pri:gz=" + FW + "pri_full.bin");
    respoil(pkg, 3, c.spoil);
    program(d, pkg);
    step b = power_on(d, 3);
    EXPECT_TRUE(has(b.console, c.text)) << b.console;
    EXPECT_EQ(b.r.cause, BOARD_STOP_HALTED);
    EXPECT_EQ(b.r.h.entered, 0u);
  }
}

// An image is loaded only into the free DRAM above the loader's own megabyte, and a compressed one only
// below the staging area holding it: a load address in the loader's memory (its decompressor's work
// area, its code and data) or outside DRAM is refused without a byte written, the boot command says
// so, and the boot falls through to the prompt.
TEST_F(BootChain, ALoadAddressOutsideTheFreeDramIsRefused) {
  bytes gz = make_package(dir_, "pri:gz=" + FW + "pri_full.bin");
  static const struct {
    bool gz;
    uint32_t addr;
  } cases[] = {
      {true, 0xc0030000u}, {true, 0x00001000u}, {true, 0xc7e00000u}, {false, 0xc0010000u}, {false, 0xc7fff000u}};
  bool programmed_gz = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gz) + " " + std::to_string(c.addr));
    if (c.gz != programmed_gz || &c == cases) program(dir_, c.gz ? gz : pkg_);
    programmed_gz = c.gz;
    edit_ptb(dir_, [&c](uint8_t* t) {
      boot::put_le32(t + fwfmt::PTB_ENTRY_OF_PART[fwfmt::PRI] * fwfmt::PTB_ENTRY_SIZE + fwfmt::IMG_OFF_MEM_ADDR,
                     c.addr);
    });
    step b = power_on(dir_, 3, "\rboot\r");
    EXPECT_FALSE(has(b.console, "decompressing PRI")) << b.console;
    EXPECT_FALSE(has(b.console, "loading PRI")) << b.console;
    EXPECT_TRUE(has(b.console, "PRI address out of range!\r\nquvoot> ")) << b.console;
    EXPECT_EQ(b.r.cause, BOARD_STOP_TIME_LIMIT);
    EXPECT_EQ(b.r.h.entered, 0u);
  }
}

// An image longer than what its partition's good blocks hold is not loaded: the read says so, and the
// boot goes on without it (the DSP microcode here, whose failure does not stop the main program).
TEST_F(BootChain, AnImageLongerThanItsPartitionIsNotLoaded) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) {
    boot::put_le32(t + fwfmt::PTB_ENTRY_OF_PART[fwfmt::DSP] * fwfmt::PTB_ENTRY_SIZE + fwfmt::IMG_OFF_IMG_LEN,
                   fwfmt::PART_BUILD_SIZES[fwfmt::DSP] + 2048);
  });
  step b = power_on(dir_, 5, "\rboot\r");
  EXPECT_TRUE(has(b.console, "loading DSP to 0xc34fffb0\r\nfailed!\r\n")) << b.console;
  EXPECT_FALSE(has(b.console, "dsp code version")) << b.console;
  EXPECT_EQ(b.r.h.entered, 1u) << b.console;
}

// A compressed image that would not fit the 2 MB staging area is refused when it is programmed.
TEST_F(BootChain, CompressedImageLargerThanTheStagingAreaIsRefused) {
  bytes noise(0x240000);
  uint32_t x = 12345;
  for (uint8_t& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  write_file(dir_ + "/noise.bin", noise);
  step f = program(dir_, make_package(dir_, "pri:gz=" + dir_ + "/noise.bin"));
  EXPECT_TRUE(has(f.console, "pri length is bigger than pri partition\r\n")) << f.console;
  EXPECT_TRUE(has(f.console, "failed: (invalid length)!")) << f.console;
  EXPECT_EQ(f.r.record[3] >> 24, 2u);
}

// Without a main program the auto-boot falls through to the prompt.
TEST_F(BootChain, MissingMainProgramGivesThePrompt) {
  program(dir_, make_package(dir_, ""));
  step b = power_on(dir_, 2);
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_TRUE(has(b.console, "quvoot> ")) << b.console;
}

// A device record with a wrong magic is replaced by the defaults once, and the boot goes on with them.
TEST_F(BootChain, WrongDeviceRecordMagicIsSanitizedOnce) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) {
    boot::put_le32(t + boot::PTB_DEV_MAGIC, 0x12345678);
    strcpy(reinterpret_cast<char*>(t + boot::PTB_DEV_CMDLINE), "spoilt=yes");
  });
  step a = power_on(dir_, 3);
  EXPECT_TRUE(has(a.console, "sanitized ptb.dev\r\n")) << a.console;
  EXPECT_STREQ(a.r.h.cmdline, boot::PTB_DEFAULT_CMDLINE);
  step b = power_on(dir_, 3);
  EXPECT_FALSE(has(b.console, "sanitized")) << b.console;
  EXPECT_EQ(b.r.h.entered, 1u);
}

// A main program whose data does not match its table entry's crc32 is not started.
TEST_F(BootChain, MainProgramFailingItsCrcIsRefused) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { t[fwfmt::PTB_ENTRY_OF_PART[fwfmt::PRI] * fwfmt::PTB_ENTRY_SIZE] ^= 1; });
  step b = power_on(dir_, 2);
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_TRUE(has(b.console, "verifying image crc ... 0x")) << b.console;
  EXPECT_TRUE(has(b.console, " failed!\r\n")) << b.console;
  EXPECT_TRUE(has(b.console, "quvoot> ")) << b.console;
}

// A boot-loader entry without its magic keeps the bootstrap reading the table again, silently.
TEST_F(BootChain, BadEntryMagicKeepsTheBootstrapLooping) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { boot::put_le32(t + 0x34, 0); });
  step b = power_on(dir_, 2);
  EXPECT_EQ(b.r.cause, BOARD_STOP_TIME_LIMIT);
  EXPECT_EQ(b.r.h.entered, 0u);
  EXPECT_EQ(b.console, "");
}

// With no readable partition table, programming does not rebuild one over what might be there.
TEST_F(BootChain, UnreadableTableStopsProgramming) {
  factory_bad("1 2 3 4");
  step f = program(dir_, pkg_);
  EXPECT_TRUE(has(f.console, "failed: (get ptb failed)!")) << f.console;
  EXPECT_FALSE(has(f.console, "BLD:\tsuccess")) << f.console;
}

// The loader's reading of the device record: an unread table (the read left 0xff everywhere) turns
// every switch off and gives the default command line, terminated; a read one gives its own.
TEST(BootSettings, AnUnreadTableTurnsEverySwitchOffAndGivesTheDefaultLine) {
  static uint8_t table[fwfmt::PTB_SIZE];
  boot::bld_settings s;
  memset(table, 0xff, sizeof table);
  memset(&s, 0xff, sizeof s);
  boot::bld_read_settings(-1, table, &s);
  EXPECT_EQ(s.usbdl, 0);
  EXPECT_EQ(s.autoboot, 0);
  EXPECT_EQ(s.autodl, 0);
  EXPECT_STREQ(s.cmdline, boot::PTB_DEFAULT_CMDLINE);

  memset(table, 0, sizeof table);
  boot::put_le32(table + boot::PTB_DEV_MAGIC, fwfmt::PTB_MAGIC);
  table[boot::PTB_DEV_AUTO_BOOT] = 1;
  table[boot::PTB_DEV_USBDL_MODE] = 2;
  memset(table + boot::PTB_DEV_CMDLINE, 'x', boot::PTB_DEV_CMDLINE_SIZE);   // unterminated
  boot::bld_read_settings(0, table, &s);
  EXPECT_EQ(s.usbdl, 2);
  EXPECT_EQ(s.autoboot, 1);
  EXPECT_EQ(s.autodl, 0);
  EXPECT_EQ(strlen(s.cmdline), boot::PTB_DEV_CMDLINE_SIZE - 1);
}

// A loader started on a board whose table cannot be read: one failed read, then at once (no boot
// window, no boot from flash, no network boot) the banner and the prompt.
TEST_F(BootChain, UnreadableTableAtStartLeavesEverySwitchOff) {
  program(dir_, pkg_);
  run_step(dir_, [](step_result&) {
    board_power_on("ptb_spoil", 0, 0, 0);
    board_run_for(10 * SIM_S);
  });
  step b = run_step(dir_, [](step_result& r) {
    board_power_on("bld", 0, 0, 0);
    r.cause = board_run_for(1 * SIM_S);
  });
  EXPECT_EQ(b.r.h.entered, 0u);
  size_t first = b.console.find("Get ptb failed\r\n");
  ASSERT_NE(first, std::string::npos) << b.console;
  EXPECT_EQ(b.console.find("Get ptb failed", first + 1), std::string::npos) << "read once: " << b.console;
  EXPECT_FALSE(has(b.console, "auto-boot from network")) << b.console;
  EXPECT_FALSE(has(b.console, "verifying image")) << b.console;
  size_t prompt = b.console.find("quvoot> ");
  ASSERT_NE(prompt, std::string::npos) << b.console;
  EXPECT_TRUE(has(b.console.substr(first, prompt - first), "core freq: ")) << b.console;
}

// A read of the table's block that fails once at start: the erased block behind it is no table. Taken
// for one, its record would be sanitized and written over the real table, every image entry lost.
TEST_F(BootChain, ATableBlockFailingItsReadOnceIsNotReplacedByAnEmptyTable) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { strcpy(reinterpret_cast<char*>(t + boot::PTB_DEV_CMDLINE), "console=ttyS0 kept"); });
  step a = run_step(dir_, [](step_result& r) {
    spoil_ptb_reads(2);
    board_power_on("bld", 0, 0, 0);
    r.cause = board_run_for(1 * SIM_S);
  });
  EXPECT_FALSE(has(a.console, "sanitized ptb.dev")) << a.console;
  EXPECT_TRUE(has(a.console, "Get ptb failed")) << a.console;
  EXPECT_EQ(a.r.h.entered, 0u) << "an unread table turns auto-boot off";
  step b = power_on(dir_, 3);
  ASSERT_EQ(b.r.h.entered, 1u) << b.console;
  EXPECT_STREQ(b.r.h.cmdline, "console=ttyS0 kept");
}

// "boot" without words takes the images and the device record's command line from one read of the
// table: a separate read for the line, failing where the boot's succeeds, handed the images another
// line. The first "boot" may fail with its read; the main program is entered with the record's line.
TEST_F(BootChain, BootWithoutWordsTakesTheRecordsLineFromTheTableItBootsBy) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) { strcpy(reinterpret_cast<char*>(t + boot::PTB_DEV_CMDLINE), "console=ttyS0 flaky"); });
  step a = run_step(dir_, [](step_result& r) {
    board_power_on("flaky_boot", 0, 0, 0);
    r.cause = board_run_for(10 * SIM_S);
  });
  ASSERT_EQ(a.r.h.entered, 1u) << a.console;
  EXPECT_STREQ(a.r.h.cmdline, "console=ttyS0 flaky");
}

// An entry for a partition the layout gives no blocks (the RAM disk's): its load fails aloud, as a
// failed read does, and the main program still boots, without a RAM disk.
TEST_F(BootChain, AnEntryForAPartitionOfNoBlocksFailsItsLoadAloud) {
  program(dir_, pkg_);
  edit_ptb(dir_, [](uint8_t* t) {
    uint8_t* e = t + fwfmt::PTB_ENTRY_OF_PART[fwfmt::RMD] * fwfmt::PTB_ENTRY_SIZE;
    memset(e, 0, fwfmt::PTB_ENTRY_SIZE);
    boot::put_le32(e + fwfmt::IMG_OFF_IMG_LEN, 4096);
    boot::put_le32(e + fwfmt::IMG_OFF_MEM_ADDR, 0xc1000000u);
    boot::put_le32(e + fwfmt::IMG_OFF_MAGIC, fwfmt::PTB_MAGIC);
  });
  step b = power_on(dir_, 3, "\rboot\r");
  EXPECT_TRUE(has(b.console, "loading RMD to 0xc1000000\r\nfailed!\r\n")) << b.console;
  ASSERT_EQ(b.r.h.entered, 1u) << b.console;
}

// Two boards programmed alike boot alike: the same trace digest.
TEST_F(BootChain, SecondPowerOnIsTheSameOnTwoBoards) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  for (const std::string& d : {a, b}) {
    fs::create_directories(d);
    fs::copy_file(dir_ + "/nand.cfg", d + "/nand.cfg");
  }
  program(a, pkg_);
  program(b, pkg_);
  step x = power_on(a, 1), y = power_on(b, 1);
  EXPECT_EQ(x.r.h.entered, 1u);
  EXPECT_EQ(x.r.digest, y.r.digest);
  EXPECT_EQ(x.r.sim_ns, y.r.sim_ns);
}

// ---- Booting from the card ----

namespace {

constexpr uint64_t CARD_FAT_OFFSET = 65536ull * 512;   // the storage partition, the card's FAT volume

// The card's sectors [first, first + count), or a change to them.
bytes card_sectors(const std::string& card, uint32_t first, uint32_t count) {
  bytes b(size_t{count} * 512);
  std::ifstream in(card, std::ios::binary);
  in.seekg(std::streamoff(uint64_t{first} * 512));
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}
void put_card_sectors(const std::string& card, uint32_t first, const bytes& b) {
  std::fstream f(card, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(uint64_t{first} * 512));
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
void edit_card(const std::string& card, uint32_t sector, const std::function<void(uint8_t*)>& edit) {
  bytes b = card_sectors(card, sector, 4);
  edit(b.data());
  put_card_sectors(card, sector, b);
}

int run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

class CardBoot : public BootChain {
 protected:
  void SetUp() override {
    BootChain::SetUp();
    g_card_boot = true;
    card_ = dir_ + "/sdcard.img";
  }
  void TearDown() override {
    g_card_boot = false;
    BootChain::TearDown();
  }
  // The build's images on a 64 MB card made by the package builder's card writer (none: a card with
  // its partition and boot records and an empty table).
  void make_card(bool with_images = true) {
    std::string cmd = std::string(FWPKG) + " card " + card_ + " 64";
    if (with_images)
      cmd += " bld=" + FW + "bld_full.bin pri=" + FW + "pri_full.bin rom=" + FW + "romfs.bin dsp=" + FW + "dsp.bin";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  bool fat_clean() {
    std::string part = dir_ + "/fat.img";
    std::string dd = "dd if='" + card_ + "' of='" + part + "' bs=512 skip=65536 status=none";
    return system(dd.c_str()) == 0 && run("fsck.fat -n '" + part + "'") == 0;
  }
  std::string fat() const { return "'" + card_ + "@@" + std::to_string(CARD_FAT_OFFSET) + "'"; }
  std::string card_;
};

}   // namespace

// A card made by the tool on a board whose NAND is blank: the boot ROM starts the boot loader from the
// card, which loads the images from the card's partitions and enters the main program with the
// table's command line, quietly; the card's FAT volume is untouched and clean.
TEST_F(CardBoot, TheToolsCardBootsTheMainProgram) {
  make_card();
  EXPECT_TRUE(fat_clean());
  step b = power_on(dir_, 3);
  ASSERT_EQ(b.r.h.entered, 1u) << b.console << b.r.halt;
  EXPECT_EQ(b.r.h.r1, 0xd0cu);
  EXPECT_STREQ(b.r.h.cmdline, boot::PTB_DEFAULT_CMDLINE);
  EXPECT_EQ(b.console, "\x1b[4l\r\n");
  printf("card boot: main program entered at %.3f ms of simulated time\n", b.r.sim_ns / 1e6);

  // Stopped in the window: the listing gives the card's sectors, the verbose boot loads each image.
  step v = power_on(dir_, 4, "\rshow ptb\rboot\r");
  for (const char* line : {"pri: 0x", "PRI:4104/10240\r\n", "ROM:14344/16384\r\n", "loading PRI to 0xc0100000\r\n",
                           "jumping to 0xc0100000 ..."})
    EXPECT_TRUE(has(v.console, line)) << line << "\n" << v.console;
  EXPECT_EQ(v.r.h.entered, 1u);
  EXPECT_TRUE(fat_clean());
}

// Damage to the card's boot records: the boot ROM stops the chip with its reason (no record, a record
// naming nothing that fits, no card), the boot loader answers a damaged table with its texts and
// falls back to its prompt, a damaged image is refused by its check.
TEST_F(CardBoot, DamagedBootRecordsAndTablesAreReportedAndNothingCrashes) {
  const uint32_t pri_entry = fwfmt::PTB_ENTRY_OF_PART[fwfmt::PRI] * fwfmt::PTB_ENTRY_SIZE;
  struct {
    const char* name;
    uint32_t sector;   // of the change; 0: no card at all
    std::function<void(uint8_t*)> edit;
    const char* halt;      // the boot ROM's reason, or null when the boot loader runs
    const char* console;   // what the boot loader says
    bool entered;
  } cases[] = {
      {"boot record magic", 1, [](uint8_t* s) { s[0] ^= 1; }, "no boot-parameter record", "", false},
      {"boot record load address", 1, [](uint8_t* s) { boot::put_le32(s + 0x78, 0x10000000); }, "fits in DRAM", "",
       false},
      {"boot record sector count", 1, [](uint8_t* s) { boot::put_le32(s + 0x74, 0x7fffffff); }, "fits in DRAM", "",
       false},
      {"boot record past the card", 1, [](uint8_t* s) { boot::put_le32(s + 0x70, 0x7fffff00); }, "cannot be read", "",
       false},
      {"no card", 0, nullptr, "no card in the socket", "", false},
      {"boot loader data", 1032, [](uint8_t* s) { s[4] ^= 0xff; }, "undefined instruction", "", false},
      {"device record magic", 8, [](uint8_t* t) { boot::put_le32(t + boot::PTB_DEV_MAGIC, 0); }, nullptr,
       "sanitized ptb.dev\r\n", true},
      {"main program entry magic", 8, [&](uint8_t* t) { t[pri_entry + 0x18] ^= 1; }, nullptr, "quvoot> ", false},
      {"main program crc", 8, [&](uint8_t* t) { t[pri_entry] ^= 1; }, nullptr, "verifying image crc ... 0x", false},
      {"erased table", 8, [](uint8_t* t) { memset(t, 0, 2048); }, nullptr, "quvoot> ", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_card();
    if (c.sector)
      edit_card(card_, c.sector, c.edit);
    else
      fs::remove(card_);
    step b = power_on(dir_, 2);
    EXPECT_EQ(b.r.h.entered, c.entered ? 1u : 0u) << b.console;
    if (c.halt) {
      EXPECT_EQ(b.r.cause, BOARD_STOP_HALTED);
      EXPECT_TRUE(has(b.r.halt, c.halt)) << b.r.halt;
    } else {
      EXPECT_TRUE(b.r.halt[0] == 0 || c.entered) << b.r.halt;
    }
    EXPECT_TRUE(has(b.console, c.console)) << b.console;
  }
}

// The flash programmer on a board strapped for the card writes the package onto the card's
// partitions: every image reads back byte for byte at its sectors, the boot-parameter record points at
// the boot loader, the card's partition table and FAT volume survive the erase, and the card then
// boots the main program. The bootstrap has no writer for this strap.
TEST_F(CardBoot, TheFlashProgrammerWritesThePackageOntoTheCard) {
  make_card(false);
  ASSERT_EQ(run("mcopy -i " + fat() + " '" + FW + "bst.bin' ::/KEEP.BIN"), 0);
  put_card_sectors(card_, 1, bytes(512));   // no boot record yet
  bytes mbr = card_sectors(card_, 0, 1);
  step f = program(dir_, pkg_);
  EXPECT_EQ(f.r.cause, BOARD_STOP_HALTED);
  for (const char* line : {"program bld to SDMMC ...\r\n", "erase all partitions in sector-media except STG partition",
                           "program sm boot parameters\r\ndone\r\n", "BLD:\tsuccess", "PRI:\tsuccess", "ROM:\tsuccess",
                           "DSP:\tsuccess", "BST:\t*** FAILED! ***", "program bst to PROM ...\r\n"})
    EXPECT_TRUE(has(f.console, line)) << line << "\n" << f.console;
  EXPECT_EQ(card_sectors(card_, 0, 1), mbr);
  bytes param(512);
  boot::sm_boot_param_build(fwfmt::BLD, param.data());
  EXPECT_EQ(card_sectors(card_, 1, 1), param);
  static const struct {
    int slot, part;
    uint32_t first;
  } IMAGES[] = {{1, fwfmt::BLD, 1032}, {3, fwfmt::PRI, 4104}, {5, fwfmt::ROM, 14344}, {6, fwfmt::DSP, 30728}};
  bytes table = card_sectors(card_, 8, 4);
  for (auto im : IMAGES) {
    SCOPED_TRACE(fwfmt::PART_NAMES[im.part]);
    image_ref r = image_of(pkg_, im.slot);
    bytes want(pkg_.begin() + r.begin + fwfmt::IMG_HDR_SIZE, pkg_.begin() + r.end);
    bytes got = card_sectors(card_, im.first, uint32_t((want.size() + 511) / 512));
    got.resize(want.size());
    EXPECT_EQ(got, want);
    const uint8_t* e = &table[fwfmt::PTB_ENTRY_OF_PART[im.part] * fwfmt::PTB_ENTRY_SIZE];
    EXPECT_EQ(memcmp(e, &pkg_[r.begin], 0x18), 0);
    EXPECT_EQ(le32(e + 0x18), fwfmt::PTB_MAGIC);
  }
  EXPECT_EQ(run("mtype -i " + fat() + " ::/KEEP.BIN"), 0);
  EXPECT_TRUE(fat_clean());
  step b = power_on(dir_, 3);
  EXPECT_EQ(b.r.h.entered, 1u) << b.console << b.r.halt;
}

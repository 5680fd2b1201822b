// The boot chain tests' steps and fixtures: each step a process of its own on one board directory, as
// a power cycle is (the flash programmer, power-on through the boot ROM), and the test's own main
// program that records what it was handed. Shared by the unit tests (boot_chain_test.cpp) and the long
// card programming run (card_programmer_test.cpp).
#pragma once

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

#include "board_program.h"
#include "board_run.h"
#include "board_trace.h"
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

namespace boot_chain {

inline bytes slurp(const std::string& path) { return ::file_bytes(path); }
inline uint32_t le32(const uint8_t* p) { return boot::get_le32(p); }

// What the test's main program saw.
struct handed {
  uint32_t entered = 0, r0 = 0, r1 = 0, r2 = 0;
  char cmdline[1100] = {};
  uint32_t cmdline_tag_words = 0;
};
inline handed g_handed;

inline void test_main(uint32_t r0, uint32_t r1, uint32_t r2) {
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
inline std::function<void(uint8_t*)> g_ptb_edit;
inline void ptb_edit_main(uint32_t, uint32_t, uint32_t) {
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
inline void ptb_spoil_main(uint32_t, uint32_t, uint32_t) {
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
inline void flaky_boot_main(uint32_t, uint32_t, uint32_t) {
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
inline bool g_card_boot = false;

// Runs fn in a process of its own on a board on dir, and returns the console output and the outcome.
struct step {
  std::string console;
  step_result r;
};
inline step run_step(const std::string& dir, const std::function<void(step_result&)>& fn) {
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

inline const std::string FW = std::string(FW_DIR) + "/";

// The factory: the package at the programmer's address, entered at its first byte.
inline step program(const std::string& dir, const bytes& package) {
  return run_step(dir, [&](step_result& r) {
    memcpy(dram_ptr(boot::FWPROG_LOAD_ADDR), package.data(), package.size());
    board_power_on_at(boot::FWPROG_LOAD_ADDR, 0, 0, 0);
    r.cause = board_run_for(600 * SIM_S);
  });
}

// Power-on through the boot ROM, for at most 'seconds', with 'typed' on the console from the start.
inline step power_on(const std::string& dir, double seconds, const std::string& typed = "") {
  return run_step(dir, [&](step_result& r) {
    if (!typed.empty()) hostio_push(HOSTIO_CONSOLE, typed.data(), typed.size());
    board_power_on(BOOTROM_PROGRAM, 0, 0, 0);
    r.cause = board_run_for(static_cast<sim_time_t>(seconds * 1e9));
  });
}

inline void edit_ptb(const std::string& dir, std::function<void(uint8_t*)> edit) {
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
inline image_ref image_of(const bytes& pkg, int slot) {
  uint32_t index = le32(&pkg[boot::FWPROG_OFF_INDEX]);
  return {le32(&pkg[index + 8 * slot]), le32(&pkg[index + 8 * slot + 4])};
}

// The data of partition 'id' as the NAND holds it: its good blocks' main areas in order.
inline bytes nand_partition(const std::string& dir, int id, uint32_t len) {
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

inline bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// ---- Booting from the card ----

constexpr uint64_t CARD_FAT_OFFSET = 65536ull * 512;   // the storage partition, the card's FAT volume

// The card's sectors [first, first + count), or a change to them.
inline bytes card_sectors(const std::string& card, uint32_t first, uint32_t count) {
  bytes b(size_t{count} * 512);
  std::ifstream in(card, std::ios::binary);
  in.seekg(std::streamoff(uint64_t{first} * 512));
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}
inline void put_card_sectors(const std::string& card, uint32_t first, const bytes& b) {
  std::fstream f(card, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(uint64_t{first} * 512));
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline void edit_card(const std::string& card, uint32_t sector, const std::function<void(uint8_t*)>& edit) {
  bytes b = card_sectors(card, sector, 4);
  edit(b.data());
  put_card_sectors(card, sector, b);
}

inline int run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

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

}   // namespace boot_chain

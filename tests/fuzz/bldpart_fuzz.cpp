// The boot loader loading its images from the NAND as it boots: the partition table's entries (sizes,
// load addresses, flags, checksums), the images in their partitions (plain or gzip), bad blocks and a
// failing page read, all from the input. The loader runs on a board (fuzz_bld.h); each input is
// written into the NAND through the loader's own driver by its command hook just before the command
// runs, and the command is "boot", "bios", "show ptb" or "boot" with words of its own. The input:
//   a command byte (low 2 bits: boot, bios, show ptb, boot with words);
//   a read-fault byte: the loader's n-th page read from then on fails uncorrectably (0: none);
//   a bad-block count (at most 8) and that many bytes, each (partition << 5 | block in it): the block is
//   marked bad by the factory before the images are written (partitions: ptb, pri, rom, dsp, ...);
//   eight entry records in the table's order: a fix byte (bit 0: the right magic, bit 1: the length of
//   the data, bit 2: the CRC-32 of the data, bit 3: the gzip flag), the 28-byte entry, a 16-bit length
//   and that many bytes of image (at most 128 KB), written at the start of the entry's partition;
//   the device record's bytes (the rest, zeros after).
// The board never leaves: a jump into an image and the loader's halt (a damaged gzip image) are caught
// and the loader is taken back to its prompt. A finding: a crash, the loader not back at its prompt, a
// write into the loader's own memory or just past what an entry may load, a halt that is not the
// gzip driver's, or a jump that is not to the main program fully loaded from its partition with its
// CRC right, inflated as zlib inflates it, and its command line in the tag list.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chips/nand_chip.h"
#include "fuzz_bld.h"
#include "io.h"
#include "fuzz_bld_load.h"
#include "fuzz_input.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/nand.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace {

using namespace fuzz_bld_load;

const char* const LINES[4] = {"boot", "bios", "show ptb", "boot console=ttyS0 root=/dev/ram0 rw"};
const int BAD_PART[8] = {fwfmt::PTB, fwfmt::PRI, fwfmt::ROM, fwfmt::DSP,
                         fwfmt::BLD, fwfmt::PRI, fwfmt::DSP, fwfmt::ROM};

// One input, parsed.
struct flash {
  int command = 0;
  uint32_t read_fault = 0;
  std::vector<uint32_t> bad;   // blocks
  table_input t;
};
flash g_in;
std::vector<uint32_t> g_touched;   // blocks the last input wrote or marked
watch g_watch;

uint32_t field(int id, uint32_t off) { return fuzz_bld_load::field(g_in.t.table, id, off); }

void parse(const uint8_t* data, size_t size) {
  fuzz_input::reader in{data, size};
  g_in = flash{};
  g_in.command = in.u8() & 3;
  g_in.read_fault = in.u8();
  const boot::nand_part* parts = boot::g_nand.part;
  for (uint32_t n = std::min<uint32_t>(in.u8(), 8), i = 0; i < n; i++) {
    uint8_t b = in.u8();
    const boot::nand_part& p = parts[BAD_PART[b >> 5]];
    if (p.blocks) g_in.bad.push_back(p.first_block + (b & 31) % p.blocks);
  }
  read_table(in, &g_in.t);
}

// The images the command may load, as the loader's boot order has them.
std::vector<int> loaded_ids() {
  if (g_in.command == 1) return {fwfmt::PBA};
  if (g_in.command == 2) return {};
  return {fwfmt::DSP, fwfmt::RMD, fwfmt::ROM, fwfmt::PRI};
}

// ---- on the board: the flash written, then the command, caught if it leaves ----

[[noreturn]] void fail(const std::string& what) {
  fuzz_bld::fail("bldpart_fuzz", std::string(LINES[g_in.command]) + ": " + what, "BLDPART_FUZZ_CONSOLE");
}

void write_flash() {
  using namespace boot;
  for (uint32_t b : g_in.bad) nand_chip_factory_bad(b);
  memcpy(dram_ptr(BLD_WORK_BUF), g_in.t.table, fwfmt::PTB_SIZE);
  const nand_part& t = g_nand.part[fwfmt::PTB];
  nand_write_partition(BLD_WORK_BUF, fwfmt::PTB_SIZE, t.first_block, t.blocks, nullptr);
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    const std::vector<uint8_t>& img = g_in.t.image[id];
    const nand_part& p = g_nand.part[id];
    if (img.empty() || p.blocks == 0 || id == fwfmt::BST || id == fwfmt::BLD) continue;
    memcpy(dram_ptr(BLD_WORK_BUF), img.data(), img.size());
    nand_write_partition(BLD_WORK_BUF, uint32_t(img.size()), p.first_block, p.blocks, nullptr);
  }
}

// The image as its partition holds it: the bytes written, erased flash after them; empty when the
// partition's good blocks cannot hold len bytes.
std::vector<uint8_t> stored_image(int id, uint32_t len) {
  const boot::nand_part& p = boot::g_nand.part[id];
  uint64_t good = 0;
  for (uint32_t b = p.first_block; b < p.first_block + p.blocks; b++)
    if (std::find(g_in.bad.begin(), g_in.bad.end(), b) == g_in.bad.end()) good++;
  if (len > good * boot::g_nand.pages_per_block * boot::g_nand.main_size) return {};
  std::vector<uint8_t> out(len, 0xff);
  std::copy_n(g_in.t.image[id].begin(), std::min<size_t>(len, g_in.t.image[id].size()), out.begin());
  return out;
}

std::string expected_cmdline() {
  if (g_in.command == 3) return strchr(LINES[3], ' ') + 1;
  return record_cmdline(g_in.t.table);
}

// The loader jumps: only to the main program, wholly read from its partition and right.
void on_jump(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  if (g_in.command == 2) fail("a jump from a listing");
  // The line comes from the table the boot read its entries from, whatever read failed.
  jump_case c{g_in.t.table, g_in.command == 1 ? fwfmt::PBA : fwfmt::PRI, {}, expected_cmdline()};
  c.stored = stored_image(c.id, field(c.id, fwfmt::IMG_OFF_IMG_LEN));
  if (const char* why = judge_jump(c, addr, r0, r1, r2)) fail(why);
}

void on_halt(const char* reason) {
  if (const char* why = judge_halt(reason, g_in.t.table, loaded_ids())) fail(std::string(why) + ": " + reason);
}

void exec_line(char* line) {
  write_flash();
  if (g_in.read_fault) {
    nand_chip_fault f;
    f.op = NAND_CHIP_READ;
    f.nth = g_in.read_fault;
    f.bits = 2;
    nand_chip_schedule_fault(f);
  }
  run_caught([](void* l) { boot::bld_cmd_exec(static_cast<char*>(l)); }, line);
  nand_chip_clear_faults();
}

// ---- the runner's side ----

void set_up() {
  fuzz_bld::power_on("");
  boot::g_bld_hooks.cmd_exec = exec_line;
  install_catchers(on_jump, on_halt);
  g_watch.take_loader();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bld::begin_input(set_up);
  for (uint32_t b : g_touched) nand_chip_erase(b, false);
  parse(data, size);
  g_touched = g_in.bad;
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    const boot::nand_part& p = boot::g_nand.part[id];
    uint32_t blocks = uint32_t((g_in.t.image[id].size() + 0x1ffff) / 0x20000) + 1 + uint32_t(g_in.bad.size());
    for (uint32_t b = p.first_block; b < p.first_block + std::min(p.blocks, blocks); b++) g_touched.push_back(b);
  }
  g_watch.arm(allowed(g_in.t.table, loaded_ids()));
  if (!fuzz_bld::type_line(LINES[g_in.command], 20)) fail("the loader did not come back to its prompt");
  if (const char* why = g_watch.check()) fail(why);
  if (getenv("BLDPART_FUZZ_CONSOLE")) fprintf(stderr, "%s\n", fuzz_bld::g_console.c_str());
  return 0;
}

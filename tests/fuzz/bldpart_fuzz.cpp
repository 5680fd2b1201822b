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
#include <setjmp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chips/nand_chip.h"
#include "cpu.h"
#include "fuzz_bld.h"
#include "fuzz_input.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/nand.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace {

constexpr uint32_t MAX_IMAGE = 0x20000;   // the loader's work buffer, through which an image is written
constexpr uint32_t LOADER_MB = 0xc0000000u, LOADER_MB_SIZE = 0x100000u;
constexpr uint32_t WORK_FIRST = boot::BLD_GUNZIP_WORK, WORK_END = boot::BLD_WORK_BUF + 0x20000u;
constexpr uint32_t GUARD = 4096, POISON_MAX = 0x800000;
constexpr uint8_t POISON = 0xa5, FILL = 0x5a;
constexpr uint32_t ATAG_CMDLINE = 0x54410009u;
const char* const LINES[4] = {"boot", "bios", "show ptb", "boot console=ttyS0 root=/dev/ram0 rw"};
const int BAD_PART[8] = {fwfmt::PTB, fwfmt::PRI, fwfmt::ROM, fwfmt::DSP,
                         fwfmt::BLD, fwfmt::PRI, fwfmt::DSP, fwfmt::ROM};

// n bytes of the input at most, as many as are left.
std::vector<uint8_t> take(fuzz_input::reader& in, size_t n) {
  std::vector<uint8_t> out(std::min(n, in.n));
  in.bytes(out.data(), out.size());
  return out;
}

// One input, parsed.
struct flash {
  int command = 0;
  uint32_t read_fault = 0;
  std::vector<uint32_t> bad;   // blocks
  uint8_t table[fwfmt::PTB_SIZE];
  std::vector<uint8_t> image[fwfmt::PART_COUNT];
};
flash g_in;
std::vector<uint32_t> g_touched;   // blocks the last input wrote or marked
std::vector<uint8_t> g_loader_mb(LOADER_MB_SIZE);

int part_of_entry(int e) {
  for (int id = 0; id < fwfmt::PART_COUNT; id++)
    if (fwfmt::PTB_ENTRY_OF_PART[id] == e) return id;
  return -1;
}
const uint8_t* entry(int id) { return g_in.table + fwfmt::PTB_ENTRY_OF_PART[id] * fwfmt::PTB_ENTRY_SIZE; }
uint32_t field(int id, uint32_t off) { return boot::get_le32(entry(id) + off); }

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
  // Entries the input does not reach are erased flash.
  memset(g_in.table, 0xff, sizeof g_in.table);
  for (int e = 0; e < 8 && in.more(); e++) {
    uint8_t fix = in.u8();
    uint8_t* t = g_in.table + e * fwfmt::PTB_ENTRY_SIZE;
    std::vector<uint8_t> raw = take(in, fwfmt::PTB_ENTRY_SIZE);
    std::copy(raw.begin(), raw.end(), t);
    std::vector<uint8_t> img = take(in, std::min<uint32_t>(in.u16(), MAX_IMAGE));
    if (fix & 1) boot::put_le32(t + fwfmt::IMG_OFF_MAGIC, fwfmt::PTB_MAGIC);
    if (fix & 2) boot::put_le32(t + fwfmt::IMG_OFF_IMG_LEN, uint32_t(img.size()));
    if (fix & 4) boot::put_le32(t + fwfmt::IMG_OFF_CRC32, uint32_t(crc32(0, img.data(), uInt(img.size()))));
    if (fix & 8)
      boot::put_le32(t + fwfmt::IMG_OFF_FLAG, boot::get_le32(t + fwfmt::IMG_OFF_FLAG) | fwfmt::IMG_FLAG_GZIP);
    int id = part_of_entry(e);
    if (id >= 0) g_in.image[id] = std::move(img);
  }
  memset(g_in.table + fwfmt::PTB_OFF_DEV, 0, fwfmt::PTB_SIZE - fwfmt::PTB_OFF_DEV);
  std::vector<uint8_t> dev = take(in, fwfmt::PTB_SIZE - fwfmt::PTB_OFF_DEV);
  std::copy(dev.begin(), dev.end(), g_in.table + fwfmt::PTB_OFF_DEV);
}

// The images the command may load, as the loader's boot order has them.
std::vector<int> loaded_ids() {
  if (g_in.command == 1) return {fwfmt::PBA};
  if (g_in.command == 2) return {};
  return {fwfmt::DSP, fwfmt::RMD, fwfmt::ROM, fwfmt::PRI};
}

bool in_dram(uint64_t first, uint64_t end) { return first >= DRAM_BASE && end <= uint64_t{DRAM_BASE} + DRAM_SIZE; }

// An entry the loader would read: its magic right, a length, and no "not loaded" flag.
bool loadable(int id) {
  uint32_t len = field(id, fwfmt::IMG_OFF_IMG_LEN);
  return field(id, fwfmt::IMG_OFF_MAGIC) == fwfmt::PTB_MAGIC && len != 0 && len != 0xffffffffu &&
         !(field(id, fwfmt::IMG_OFF_FLAG) & fwfmt::IMG_FLAG_NOLOAD);
}

// ---- on the board: the flash written, then the command, caught if it leaves ----

jmp_buf g_back;
bool g_armed = false;

[[noreturn]] void fail(const std::string& what) {
  fuzz_bld::fail("bldpart_fuzz", std::string(LINES[g_in.command]) + ": " + what, "BLDPART_FUZZ_CONSOLE");
}

void write_flash() {
  using namespace boot;
  for (uint32_t b : g_in.bad) nand_chip_factory_bad(b);
  memcpy(dram_ptr(BLD_WORK_BUF), g_in.table, fwfmt::PTB_SIZE);
  const nand_part& t = g_nand.part[fwfmt::PTB];
  nand_write_partition(BLD_WORK_BUF, fwfmt::PTB_SIZE, t.first_block, t.blocks, nullptr);
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    const std::vector<uint8_t>& img = g_in.image[id];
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
  std::copy_n(g_in.image[id].begin(), std::min<size_t>(len, g_in.image[id].size()), out.begin());
  return out;
}

// zlib's reading of a gzip member into at most room bytes; false when it refuses it or it does not fit.
bool zlib_gunzip(const std::vector<uint8_t>& in, uint32_t room, std::vector<uint8_t>* out) {
  out->clear();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) __builtin_trap();
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int r = Z_OK;
  uint8_t chunk[0x10000];
  while (r == Z_OK && out->size() <= room) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    r = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), chunk, chunk + (sizeof chunk - z.avail_out));
    if (r == Z_BUF_ERROR || (r == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return r == Z_STREAM_END && out->size() <= room;
}

// The command line the tag list carries, or "" when it has none.
std::string tagged_cmdline(uint32_t tags) {
  for (uint32_t a = tags, n = 0; a >= DRAM_BASE && a - DRAM_BASE < DRAM_SIZE - 8 && n < 16; n++) {
    const uint8_t* t = static_cast<const uint8_t*>(dram_ptr(a));
    uint32_t words = boot::get_le32(t), tag = boot::get_le32(t + 4);
    if (words < 2 || tag == 0) break;
    if (tag == ATAG_CMDLINE)
      return std::string(reinterpret_cast<const char*>(t + 8),
                         strnlen(reinterpret_cast<const char*>(t + 8), 4 * (words - 2)));
    a += 4 * words;
  }
  return "";
}

std::string expected_cmdline() {
  if (g_in.command == 3) return strchr(LINES[3], ' ') + 1;
  const char* c = reinterpret_cast<const char*>(g_in.table + boot::PTB_DEV_CMDLINE);
  return std::string(c, strnlen(c, boot::PTB_DEV_CMDLINE_SIZE - 1));
}

// The loader jumps: only to the main program, wholly read from its partition and right.
void judge_jump(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  int id = g_in.command == 1 ? fwfmt::PBA : fwfmt::PRI;
  if (g_in.command == 2) fail("a jump from a listing");
  if (addr != field(id, fwfmt::IMG_OFF_MEM_ADDR)) fail("a jump to an address the entry does not give");
  if (field(id, fwfmt::IMG_OFF_MAGIC) != fwfmt::PTB_MAGIC) fail("an image started whose entry is damaged");
  uint32_t len = field(id, fwfmt::IMG_OFF_IMG_LEN), flag = field(id, fwfmt::IMG_OFF_FLAG);
  std::vector<uint8_t> stored = stored_image(id, len);
  if (stored.empty()) fail("an image longer than its partition was started");
  bool gz = flag & fwfmt::IMG_FLAG_GZIP;
  uint32_t at = gz ? boot::BLD_STAGING : addr;
  if (!in_dram(at, uint64_t{at} + len) || !in_dram(addr, addr + 1ull)) fail("an image started outside DRAM");
  if (memcmp(dram_ptr(at), stored.data(), len) != 0) fail("an image started that was not wholly read");
  if (id == fwfmt::PRI && crc32(0, stored.data(), len) != field(id, fwfmt::IMG_OFF_CRC32))
    fail("a main program started whose CRC is wrong");
  std::vector<uint8_t> want;
  if (gz && zlib_gunzip(stored, boot::BLD_STAGING - addr, &want) &&
      memcmp(dram_ptr(addr), want.data(), want.size()) != 0)
    fail("an image started that is not its member inflated");
  if (r0 != 0 || r1 != boot::BLD_MACHINE_NUMBER) fail("wrong argument registers");
  if (id == fwfmt::PRI) {
    if (r2 != boot::BLD_ATAG_AREA) fail("no tag list");
    // A failing read may give the command line's own read of the table another copy of it.
    std::string want_line = expected_cmdline();
    if (g_in.read_fault == 0 && tagged_cmdline(r2) != want_line) fail("the tag list's command line is not the boot's");
  }
}

// The catchers leave nothing of their own behind when they take the loader back.
void on_jump(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  if (!g_armed) return;
  judge_jump(addr, r0, r1, r2);
  longjmp(g_back, 1);
}

void on_halt(const char* reason) {
  if (!g_armed) return;
  if (strcmp(reason, "the boot loader halted the system") != 0) fail(std::string("a halt: ") + reason);
  bool gz = false;
  for (int id : loaded_ids()) gz = gz || (loadable(id) && (field(id, fwfmt::IMG_OFF_FLAG) & fwfmt::IMG_FLAG_GZIP));
  if (!gz) fail("a halt with no compressed image to load");
  longjmp(g_back, 1);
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
  uint32_t psr = cpu_psr_read(), ctrl = cpu_cp15_ctrl_read();
  g_armed = true;
  if (setjmp(g_back) == 0) boot::bld_cmd_exec(line);
  g_armed = false;
  nand_chip_clear_faults();
  cpu_cp15_ctrl_write(ctrl);
  cpu_psr_write(psr);
}

// ---- the runner's side ----

void set_up() {
  fuzz_bld::power_on("");
  boot::g_bld_hooks.cmd_exec = exec_line;
  cpu_set_leave_catch(on_jump, on_halt);
  memcpy(g_loader_mb.data(), dram_ptr(LOADER_MB), LOADER_MB_SIZE);
}

struct region {
  uint64_t first, end;
};

// What each image may write: its load range, or the staging area and the room below it.
std::vector<region> allowed() {
  std::vector<region> out{{WORK_FIRST, WORK_END}};
  for (int id : loaded_ids()) {
    if (!loadable(id)) continue;
    uint64_t addr = field(id, fwfmt::IMG_OFF_MEM_ADDR), len = field(id, fwfmt::IMG_OFF_IMG_LEN);
    if (field(id, fwfmt::IMG_OFF_FLAG) & fwfmt::IMG_FLAG_GZIP) {
      out.push_back({boot::BLD_STAGING, boot::BLD_STAGING + len});
      out.push_back({addr, boot::BLD_STAGING});
    } else {
      out.push_back({addr, addr + len});
    }
  }
  return out;
}

// The guards just past each region that lie in no region.
std::vector<region> guards(const std::vector<region>& ok) {
  std::vector<region> out;
  for (const region& r : ok) {
    region g{r.end, r.end + GUARD};
    if (!in_dram(g.first, g.end) || r.end <= r.first || g.first < boot::BLD_LOAD_MIN) continue;
    bool clear = true;
    for (const region& o : ok) clear = clear && (g.end <= o.first || g.first >= o.end);
    if (clear) out.push_back(g);
  }
  return out;
}

void poison(const std::vector<region>& ok) {
  for (const region& r : ok) {
    uint64_t first = std::max<uint64_t>(r.first, boot::BLD_LOAD_MIN), end = std::min(r.end, first + POISON_MAX);
    end = std::min<uint64_t>(end, uint64_t{DRAM_BASE} + DRAM_SIZE);
    if (first < end) memset(dram_ptr(uint32_t(first)), POISON, end - first);
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bld::begin_input(set_up);
  for (uint32_t b : g_touched) nand_chip_erase(b, false);
  parse(data, size);
  g_touched = g_in.bad;
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    const boot::nand_part& p = boot::g_nand.part[id];
    uint32_t blocks = uint32_t((g_in.image[id].size() + 0x1ffff) / 0x20000) + 1 + uint32_t(g_in.bad.size());
    for (uint32_t b = p.first_block; b < p.first_block + std::min(p.blocks, blocks); b++) g_touched.push_back(b);
  }
  std::vector<region> ok = allowed(), guard = guards(ok);
  poison(ok);
  for (const region& g : guard) memset(dram_ptr(uint32_t(g.first)), FILL, GUARD);
  if (!fuzz_bld::type_line(LINES[g_in.command], 20)) fail("the loader did not come back to its prompt");
  for (const region& g : guard) {
    const uint8_t* p = static_cast<const uint8_t*>(dram_ptr(uint32_t(g.first)));
    for (uint32_t i = 0; i < GUARD; i++)
      if (p[i] != FILL) fail("a write past what an entry may load");
  }
  const uint8_t* mb = static_cast<const uint8_t*>(dram_ptr(LOADER_MB));
  if (memcmp(mb, g_loader_mb.data(), WORK_FIRST - LOADER_MB) != 0 ||
      memcmp(mb + (WORK_END - LOADER_MB), g_loader_mb.data() + (WORK_END - LOADER_MB),
             LOADER_MB + LOADER_MB_SIZE - WORK_END) != 0)
    fail("a write into the loader's own memory");
  if (getenv("BLDPART_FUZZ_CONSOLE")) fprintf(stderr, "%s\n", fuzz_bld::g_console.c_str());
  return 0;
}

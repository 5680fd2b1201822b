// The boot loader booting from an SD/MMC card: the card's identification by the loader's own driver
// (sm_dev_init, as the loader's start does on a board strapped for the card), then the partition table
// and the images read from the card's partitions (bld_sm_read_partition), each input a card of its own.
// The loader runs on a board strapped to boot from the card (fuzz_bld.h); each input puts its card into
// the socket of the board's SD host controller model, and the command hook sets the card up as the
// loader's start does before the command runs. The input:
//   a card byte: bits 0-1 the kind (SD, SD of the 1.x physical layer, high-capacity SD, MMC), bits 2-3
//   its size (the smallest too small for the firmware's partitions), bits 4-5 how long it takes to come
//   ready, bit 6 no card in the socket at all;
//   a command byte (modulo 5): "boot", "bios", "show ptb", "boot" with words of its own, or the
//   loader's start (the table read, a damaged device record put right, the auto-boot it asks for);
//   a count (modulo 9) of register patches, each an offset into the card's CID, CSD and SCR (40 bytes,
//   as the card sends them) and a byte; a count (modulo 9) of EXT_CSD patches, each a 16-bit offset and
//   a byte (the card keeps its own addressing);
//   a count (modulo 5) of faults, each four bytes: the kind (modulo 4: no response, response CRC, a
//   damaged data block; 0 none), the command (ACMDs 64 + n, 0xff any; a damaged block is the next one
//   read), how many times (1-4), and when (0: at the identification, 1: after it, n: once the loader
//   says it loads its (n-1)-th image). A block that never comes is left out: it holds the loader in its
//   data wait for seconds of board time (tens of seconds of a loaded host's), and its error takes the
//   damaged block's way;
//   the partition table and images as fuzz_bld_load.h reads them: the table goes into the card's table
//   partition, each image at the start of its partition.
// A finding: a crash, a sound card (its own registers, no fault at its identification, big enough)
// not taken as the medium, a sound main program on it not started when the boot asks for it, the
// loader not back at its prompt, a write into the loader's own memory or just past what an entry may
// load, a halt that is not the gzip driver's, a jump that is not to the main program read whole from
// its partition with its CRC right, inflated as zlib inflates it, and its command line in the tag
// list, or an image the loader said it loaded (no "failed!" after its "loading" line) that is not in
// memory as its partition holds it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "fuzz_bld.h"
#include "io.h"
#include "fuzz_bld_load.h"
#include "fuzz_input.h"
#include "soc/sdhc.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/sdmmc.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"
#include "tests/harness/card_boot_layout.h"
#include "tests/harness/scratch_dir.h"

namespace {

using namespace fuzz_bld_load;

constexpr uint64_t MB = 1ull << 20;
constexpr uint32_t SECTOR = 512;
enum : int { BOOT, BIOS, SHOW, BOOT_WORDS, START, COMMANDS };
const char* const LINES[COMMANDS] = {"boot", "bios", "show ptb", "boot console=ttyS0 root=/dev/ram0 rw", "boot"};
const char* const NAMES[COMMANDS] = {"boot", "bios", "show ptb", "boot with words", "the loader's start"};
const sdcard_kind KINDS[4] = {SDCARD_SDSC, SDCARD_SDSC, SDCARD_SDHC, SDCARD_MMC};
// The smallest of each kind is too small for the partitions, yet holds the firmware's: a card whose
// CSD claims more is still read only within its medium.
const uint64_t SIZES[4][4] = {
    {32 * MB, 64 * MB, 1024 * MB, 2048 * MB},
    {32 * MB, 64 * MB, 1024 * MB, 2048 * MB},
    {2048 * MB + 512 * 1024, 4096 * MB, 8192 * MB, 32768 * MB},
    {32 * MB, 64 * MB, 2048 * MB, 4096 * MB},   // sector addressed above 2 GB
};
const sim_time_t READY[4] = {0, 1 * SIM_MS, 5 * SIM_MS, 50 * SIM_MS};
const char* const UPPER[fwfmt::PART_COUNT] = {"BST", "PTB", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};

struct fault {
  sdcard_fault_kind kind;
  int index, count, phase;
};

// One input, parsed.
struct card_input {
  bool present = true;
  sdcard_kind kind = SDCARD_SDSC;
  sdcard_options opt;
  int command = BOOT;
  std::vector<std::pair<uint8_t, uint8_t>> reg_patch;    // offset in CID|CSD|SCR, byte
  std::vector<std::pair<uint16_t, uint8_t>> ext_patch;   // offset in EXT_CSD, byte
  std::vector<fault> faults;
  table_input t;
};
card_input g_in;
watch g_watch;
std::string g_image;   // the card's image file
size_t g_loading_seen = 0, g_console_scanned = 0;
bool g_jumped = false;

uint32_t field(int id, uint32_t off) { return fuzz_bld_load::field(g_in.t.table, id, off); }

void parse(const uint8_t* data, size_t size) {
  fuzz_input::reader in{data, size};
  g_in = card_input{};
  uint8_t card = in.u8();
  g_in.kind = KINDS[card & 3];
  g_in.opt.sd_v1 = (card & 3) == 1;
  g_in.opt.size = SIZES[card & 3][(card >> 2) & 3];
  g_in.opt.ready_after = READY[(card >> 4) & 3];
  g_in.present = !(card & 0x40);
  g_in.command = in.u8() % COMMANDS;
  for (uint32_t n = in.u8() % 9, i = 0; i < n; i++) {
    uint8_t at = in.u8() % 40;
    g_in.reg_patch.push_back({at, in.u8()});
  }
  for (uint32_t n = in.u8() % 9, i = 0; i < n; i++) {
    uint16_t at = in.u16() % 512;
    g_in.ext_patch.push_back({at, in.u8()});
  }
  for (uint32_t n = in.u8() % 5, i = 0; i < n; i++) {
    uint8_t kind = in.u8() % 4, index = in.u8(), count = in.u8(), phase = in.u8();
    if (kind == 0) continue;
    fault f{sdcard_fault_kind(kind), index == 0xff ? -1 : index % 128, 1 + count % 4, phase % 6};
    // The card damages its next blocks, whatever command moves them.
    if (f.kind == SDCARD_FAULT_DATA_CRC) f.index = -1;
    g_in.faults.push_back(f);
  }
  read_table(in, &g_in.t);
}

// The images the command may load, as the loader's boot order has them.
std::vector<int> loaded_ids() {
  if (g_in.command == BIOS) return {fwfmt::PBA};
  if (g_in.command == SHOW) return {};
  return {fwfmt::DSP, fwfmt::RMD, fwfmt::ROM, fwfmt::PRI};
}

// The partitions a card boot finds, which do not depend on the card's size below the data partitions.
card_boot_part part_of(int id) { return card_boot_layout(uint32_t(g_in.opt.size / SECTOR))[size_t(id)]; }

// The images the card holds: the table and each image at the start of its partition, zeros elsewhere.
bool write_card() {
  int fd = open(g_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, g_in.t.table, fwfmt::PTB_SIZE, off_t{part_of(fwfmt::PTB).first} * SECTOR) == fwfmt::PTB_SIZE;
  for (int id = 0; id < fwfmt::PART_COUNT && ok; id++) {
    const std::vector<uint8_t>& img = g_in.t.image[id];
    card_boot_part p = part_of(id);
    if (img.empty() || p.sectors == 0 || id == fwfmt::BST || id == fwfmt::BLD) continue;
    ok = pwrite(fd, img.data(), img.size(), off_t{p.first} * SECTOR) == ssize_t(img.size());
  }
  close(fd);
  return ok;
}

// The image as its partition holds it: the bytes written, zeros after them; empty when the partition
// cannot hold len bytes.
std::vector<uint8_t> stored_image(int id, uint32_t len) {
  if (uint64_t{len} > uint64_t{part_of(id).sectors} * SECTOR) return {};
  std::vector<uint8_t> out(len, 0);
  std::copy_n(g_in.t.image[id].begin(), std::min<size_t>(len, g_in.t.image[id].size()), out.begin());
  return out;
}

// ---- on the board: the card set up, then the command, caught if it leaves ----

[[noreturn]] void fail(const std::string& what) {
  fuzz_bld::fail("bldsd_fuzz", std::string(NAMES[g_in.command]) + ": " + what, "BLDSD_FUZZ_CONSOLE");
}

void inject(int phase) {
  sdcard* card = sdhc_socket_card(0);
  if (!card) return;
  for (const fault& f : g_in.faults)
    if (f.phase == phase) sdcard_inject(card, f.kind, f.index, f.count);
}

// The faults of the later phases go in as the loader announces its loads.
void on_console(const uint8_t*, size_t) {
  const std::string& c = fuzz_bld::g_console;
  for (size_t at; (at = c.find("loading ", g_console_scanned)) != std::string::npos;) {
    g_console_scanned = at + 1;
    inject(int(++g_loading_seen) + 1);
  }
}

// The loads a verbose boot announced, in its order: the image and what the loader said of it.
struct announced {
  int id;
  std::string lines;
};
std::vector<announced> announced_loads() {
  std::vector<announced> out;
  const std::string& c = fuzz_bld::g_console;
  for (size_t at = c.find("loading "); at != std::string::npos;) {
    size_t next = c.find("loading ", at + 1);
    std::string lines = c.substr(at, next == std::string::npos ? std::string::npos : next - at);
    for (int id = 0; id < fwfmt::PART_COUNT; id++)
      if (lines.compare(8, strlen(UPPER[id]) + 1, std::string(UPPER[id]) + " ") == 0) out.push_back({id, lines});
    at = next;
  }
  return out;
}

// Every image a verbose boot announced and did not report failed.
std::vector<int> reported_loaded() {
  std::vector<int> out;
  for (const announced& a : announced_loads())
    if (a.lines.find("failed!") == std::string::npos) out.push_back(a.id);
  return out;
}

// A fault that can have cost no image but one before the main program: one damaged block put in at
// such an image's announced load, alone there, and taken by its read (whose failure says so); or one
// never put in.
bool spent_before_main(const fault& f) {
  if (f.kind != SDCARD_FAULT_DATA_CRC || f.count != 1 || f.phase < 2) return false;
  for (const fault& o : g_in.faults)
    if (&o != &f && o.phase == f.phase) return false;
  std::vector<announced> a = announced_loads();
  if (size_t(f.phase - 1) > a.size()) return true;
  const announced& at = a[size_t(f.phase - 2)];
  return at.id != fwfmt::PRI && at.lines.find("failed (0x00000020)") != std::string::npos;
}

// An image the loader took as loaded is in memory as its partition holds it (inflated, a compressed
// one), unless a later load of the command may write over it.
void judge_reported_loads() {
  std::vector<int> ids = reported_loaded();
  for (size_t i = 0; i < ids.size(); i++) {
    int id = ids[i];
    if (!loadable(g_in.t.table, id)) fail(std::string("an image loaded whose entry is damaged: ") + UPPER[id]);
    uint32_t len = field(id, fwfmt::IMG_OFF_IMG_LEN), addr = field(id, fwfmt::IMG_OFF_MEM_ADDR);
    std::vector<uint8_t> stored = stored_image(id, len), want = stored;
    if (stored.empty()) fail(std::string("an image loaded that is longer than its partition: ") + UPPER[id]);
    // Each load's ranges after the work areas (allowed() puts those first).
    std::vector<region> mine = allowed(g_in.t.table, {id});
    bool overlapped = false;
    for (int other : loaded_ids()) {
      if (other == id) continue;
      std::vector<region> theirs = allowed(g_in.t.table, {other});
      for (size_t a = 1; a < mine.size(); a++)
        for (size_t b = 1; b < theirs.size(); b++)
          overlapped = overlapped || (mine[a].first < theirs[b].end && theirs[b].first < mine[a].end);
    }
    if (overlapped) continue;
    if (compressed(g_in.t.table, id) && !zlib_gunzip(stored, boot::BLD_STAGING - addr, &want)) continue;
    if (!in_dram(addr, uint64_t{addr} + want.size()) || memcmp(dram_ptr(addr), want.data(), want.size()) != 0)
      fail(std::string("an image reported loaded that is not what its partition holds: ") + UPPER[id]);
  }
}

std::string expected_cmdline() {
  if (g_in.command == BOOT_WORDS) return strchr(LINES[BOOT_WORDS], ' ') + 1;
  return record_cmdline(g_in.t.table);   // the start writes a damaged record back with the default line
}

// The loader jumps: only to the main program, wholly read from its partition and right.
void on_jump(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  if (g_in.command == SHOW) fail("a jump from a listing");
  g_jumped = true;
  // The line comes from the table the boot reads, whatever faults the card had.
  jump_case c{g_in.t.table, g_in.command == BIOS ? fwfmt::PBA : fwfmt::PRI, {}, expected_cmdline()};
  c.stored = stored_image(c.id, field(c.id, fwfmt::IMG_OFF_IMG_LEN));
  if (const char* why = judge_jump(c, addr, r0, r1, r2)) fail(why);
}

void on_halt(const char* reason) {
  if (const char* why = judge_halt(reason, g_in.t.table, loaded_ids())) fail(std::string(why) + ": " + reason);
}

// The loader's start on this card: the card set up as the medium, the table read and its device record
// taken (put right when damaged), then the auto-boot it asks for.
void start(void*) {
  static uint8_t table[fwfmt::PTB_SIZE];
  static boot::bld_settings set;
  boot::bld_read_settings(boot::ptb_get(table), table, &set);
  if (set.autoboot) boot::bld_boot_flash(nullptr, 0);
}

// A card of its own registers, big enough for the partitions and without a fault at its
// identification: the loader must take it.
bool sound_card() {
  for (const fault& f : g_in.faults)
    if (f.phase == 0) return false;
  return g_in.present && g_in.reg_patch.empty() && g_in.ext_patch.empty() &&
         g_in.opt.size / SECTOR > fwfmt::SM_MIN_SECTORS;
}

// Whether the command must start the main program: a sound card without faults but damaged blocks of
// the images before it, a boot the table asks for, and a plain main program that fits its partition
// and the free DRAM with its CRC right, with no compressed image before it (whose damage would halt
// the loader).
bool must_boot() {
  const uint8_t* t = g_in.t.table;
  bool start_boots = boot::get_le32(t + boot::PTB_DEV_MAGIC) != fwfmt::PTB_MAGIC || t[boot::PTB_DEV_AUTO_BOOT] != 0;
  if (!(g_in.command == BOOT || g_in.command == BOOT_WORDS || (g_in.command == START && start_boots))) return false;
  if (!sound_card() || !loadable(t, fwfmt::PRI) || compressed(t, fwfmt::PRI)) return false;
  for (const fault& f : g_in.faults)
    if (!spent_before_main(f)) return false;
  for (int id : {fwfmt::DSP, fwfmt::RMD, fwfmt::ROM})
    if (loadable(t, id) && compressed(t, id)) return false;
  uint32_t len = field(fwfmt::PRI, fwfmt::IMG_OFF_IMG_LEN), addr = field(fwfmt::PRI, fwfmt::IMG_OFF_MEM_ADDR);
  std::vector<uint8_t> stored = stored_image(fwfmt::PRI, len);
  return addr >= boot::BLD_LOAD_MIN && uint64_t{addr} + len - 1 <= boot::BLD_LOAD_MAX && stored.size() == len &&
         crc32(0, stored.data(), len) == field(fwfmt::PRI, fwfmt::IMG_OFF_CRC32);
}

void exec_line(char* line) {
  inject(0);
  boot::sdmmc_set_work_area(boot::BLD_SDMMC_WORK);
  if (boot::sm_dev_init(boot::SDMMC_TYPE_SLOT) != 0 && sound_card()) fail("a sound card not taken as the medium");
  inject(1);
  if (g_in.command == START)
    run_caught(start, nullptr);
  else
    run_caught([](void* l) { boot::bld_cmd_exec(static_cast<char*>(l)); }, line);
}

// Puts the input's card into the socket (the board stopped between inputs); false when the model
// refuses it.
bool insert_card() {
  sdcard_eject(0);
  if (!g_in.present) return true;
  if (!write_card() || sdcard_insert(0, g_image, g_in.kind, g_in.opt) != 0) return false;
  sdcard* card = sdhc_socket_card(0);
  if (!card) return false;
  if (g_in.reg_patch.empty() && g_in.ext_patch.empty()) return true;
  sdcard_registers regs{};
  sdcard_get_registers(card, &regs);
  uint8_t cid_csd_scr[40];
  memcpy(cid_csd_scr, regs.cid, 16);
  memcpy(cid_csd_scr + 16, regs.csd, 16);
  memcpy(cid_csd_scr + 32, regs.scr, 8);
  for (auto [at, v] : g_in.reg_patch) cid_csd_scr[at] = v;
  for (auto [at, v] : g_in.ext_patch) regs.ext_csd[at] = v;
  sdcard_set_registers(card, cid_csd_scr, cid_csd_scr + 16, cid_csd_scr + 32, regs.ext_csd, -1);
  return true;
}

// ---- the runner's side ----

void set_up() {
  g_image = scratch_dir("bldsd_fuzz") + "/card.img";
  fuzz_bld::power_on("", nullptr, true);
  boot::g_bld_hooks.cmd_exec = exec_line;
  fuzz_bld::g_on_console = on_console;
  install_catchers(on_jump, on_halt);
  g_watch.take_loader();
}

}   // namespace

// The loader powered before the first input, outside libFuzzer's time limit; the replay test, which
// does not call this, powers it at its first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_bld::begin_input(set_up);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bld::begin_input(set_up);
  parse(data, size);
  if (!insert_card()) return 0;
  g_loading_seen = g_console_scanned = 0;
  g_jumped = false;
  g_watch.arm(allowed(g_in.t.table, loaded_ids()));
  if (!fuzz_bld::type_line(LINES[g_in.command], 30)) fail("the loader did not come back to its prompt");
  if (const char* why = g_watch.check()) fail(why);
  judge_reported_loads();
  if (!g_jumped && must_boot()) fail("a sound main program on a sound card not started");
  if (getenv("BLDSD_FUZZ_CONSOLE"))
    fprintf(stderr, "%s\n(%s, %s)\n", fuzz_bld::g_console.c_str(), g_jumped ? "started" : "not started",
            must_boot() ? "must start" : "need not start");
  return 0;
}

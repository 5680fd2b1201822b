// The storage test commands ("t flash", "t flash_op ...", "t sd ...", the fio family) as the operator
// types them: a camera on a board with its drivers and storage started as the start-up starts them (the
// NAND programmed from the build's firmware file by the main program's own programmer, drive a: on its
// storage partition, a 16 MB FAT16 card in the socket as drive d:), and the interactive shell on a
// console of the target's own. The input is up to 8 lines (split at CR or LF, printable characters
// only, 160 at most); each is typed at the prompt as "t " and the line, so that the shell's own
// editor, parser and 't' registry take it (loops, pipes and redirections included; the operator
// starts no background job here: '&' is dropped, as a job would outlive the input). Of the shell's
// commands only "t" runs, and of its test commands only the storage ones and "help". A line runs for
// 1 s of board time; then the commands end as they start, and Ctrl-C stops what still runs (an SD
// diagnostic that walks the card through its start-up too: the stop lands between two of the card
// layer's requests, and its buffers go back). The shell keeps no history here (its file on a: would be written
// at every line).
//
// Left out by their words (the command says "not run here"), the forms whose run is bounded only by
// a huge count: "flash_op thruput" (the whole 219 MB storage partition written and read), erase,
// mbb and br over more than 64 blocks, rp and wp over more than 512 pages, "destroy" without a count
// (the board's chip never wears out) or over 64 rounds or with a pause over 100 ms, "sd basic" over
// 1000 status reads, "sd vdata" over 256 blocks, both at a clock over the bus's 50 MHz (20 attempts,
// each failing only at its time-outs), "sd rs dump" over 16 sectors, chk_low_spd on a:
// (the whole storage partition), and every form that moves a block under 4 KB at a time through a
// loop bounded only by the card's size or by time (thruput and chk_low_spd with a smaller block, the
// randvrfy runs of more than 64 files, "all" with blocks under 64 KB, or pauses over 100 ms,
// lgfvrfy of more than 1024 blocks). The rest is bounded by the line's time.
//
// A finding: a crash or sanitizer report; the shell not back at its prompt after Ctrl-C; a command's
// environment, pipe or file of the file layer left behind, a receive callback of the console UART
// registered twice, or memory of either heap not returned once the lines end; a card that fsck.fat finds damaged when
// no command wrote raw sectors to it (sd ws and vdata, chk_low_spd phy); a block of the NAND programmed or erased
// outside what the commands name (the blocks of flash_op's ranges, the low-level test's two blocks of each chip, the
// bad blocks rbb retests, the storage partition behind a:, which the file layer writes), the boot loader's and the
// other firmware partitions' blocks among them. Every input starts from the same flash and card: what it wrote is put
// back (a: and d: taken down and brought up again around it), the SD test mode left and the SD command time-outs set
// back. FUZZ_TRACE=1 prints each line and what the shell printed for it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board_prints.h"
#include "chips/nand_chip.h"
#include "chips/sdcard.h"
#include "fuzz_drv.h"
#include "fuzz_input.h"
#include "fuzz_nand.h"
#include "fuzz_shell.h"
#include "fuzz_task.h"
#include "src/drivers/soc/uart.h"
#include "src/storage/fio_tcmds.h"
#include "src/storage/nand/nand.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sd/sdmmc.h"
#include "src/storage/storage_start.h"
#include "src/system/boot_tags.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"
#include "src/system/sysutil.h"
#include "src/system/tskstat.h"

namespace {

constexpr size_t MAX_LINES = 8, MAX_LINE = 160;
constexpr fuzz_shell::line_limits LIMITS = {1000, 100, 20, 5000};
constexpr uint64_t CARD_BYTES = 16u << 20;
constexpr int SLOT_A = 0, SLOT_D = 3;
constexpr uint64_t READY_MS = 20000;
constexpr uint32_t FIRMWARE_STAGING = 0xc4000000u;   // where a fresh board's boot loader leaves the file
constexpr uint32_t LOW_LEVEL_BLOCKS[] = {1022, 1023};
constexpr uint32_t MAX_BLOCKS = 64, MAX_PAGES = 512, MAX_ROUNDS = 64, MAX_PAUSE_MS = 100, MAX_STATUS = 1000,
                   MAX_VDATA = 256, MAX_DUMP = 16, MIN_BLOCK = 4096, MAX_FILES = 64, MIN_ALL_SIZE = 65536,
                   MAX_LG_BLOCKS = 1024, MAX_CARD_KHZ = 50000;
const char* const PROBE = "z:\\scripts\\hello.ash";   // a file of the ROM that always opens

bool tracing() { return fuzz_drv::tracing(); }

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "tstg_fuzz: %s\n", what.c_str());
  if (tracing())
    for (const board_print_line& l : board_debug_lines()) fprintf(stderr, "  | %s\n", l.text.c_str());
  __builtin_trap();
}

// ---- What the lines' commands asked for ----

struct asked_t {
  std::vector<std::pair<uint64_t, uint64_t>> blocks;   // [first, end) the commands name
  bool raw_card = false;                               // raw sectors written to the card
  bool card_state = false;                             // the card's clock, state or bus set by hand
  bool test_mode = false;
};
asked_t g_asked;

uint32_t num(const char* w) {
  uint32_t v = 0;
  str_to_u32(w, &v);
  return v;
}
// A word names a number (a block, a page) only when all of it is one, as the operator means it: a
// command that acts on another word acts on what it was not told.
bool number(const char* w, uint32_t* v) { return str_to_u32_whole(w, v) == 0; }
bool is(const char* a, const char* b) { return strcmp(a, b) == 0; }

void name_blocks(uint64_t first, uint64_t count) { g_asked.blocks.push_back({first, first + count}); }

// The flash_op sub-command's words; false to leave it out.
bool flash_op_words(int argc, char** argv) {
  if (argc < 2) return true;
  const char* sub = argv[1];
  uint32_t a = 0, b = 0, c = 0;
  nand_dev* d = nand_get_dev();
  if (is(sub, "thruput")) return false;
  if ((is(sub, "ws") || is(sub, "wp") || is(sub, "rs") || is(sub, "rp")) && argc == 7 && number(argv[4], &a) &&
      number(argv[5], &b) && number(argv[6], &c)) {
    if (is(sub, "ws")) name_blocks(a, 1);
    if (is(sub, "wp") && d && c) {
      uint64_t start = uint64_t{a} * d->pages_per_block + b, last = start + c - 1;
      name_blocks(start / d->pages_per_block, last / d->pages_per_block - start / d->pages_per_block + 1);
    }
    return !((is(sub, "wp") || is(sub, "rp")) && c > MAX_PAGES);
  }
  if (is(sub, "br") && argc == 6 && number(argv[4], &a)) return a <= MAX_BLOCKS;
  if (is(sub, "cb") && argc == 5 && number(argv[4], &a)) name_blocks(a, 1);
  if ((is(sub, "erase") || is(sub, "mbb")) && argc >= 4 && number(argv[2], &a) && number(argv[3], &b)) {
    if (b > MAX_BLOCKS) return false;
    name_blocks(a, b);
  }
  if (is(sub, "destroy") && argc == 6 && number(argv[2], &a) && number(argv[4], &b) && number(argv[5], &c)) {
    if (b == 0 || b > MAX_ROUNDS || c > MAX_PAUSE_MS) return false;
    name_blocks(a, 1);
  }
  // What rbb retests: the blocks that are bad now.
  if (is(sub, "rbb") && d)
    for (uint32_t blk = 0; blk < d->banks * d->blocks_per_chip; blk++)
      if (nand_is_bad_blk(blk) != NAND_BLK_GOOD) name_blocks(blk, 1);
  return true;
}

bool sd_words(int argc, char** argv) {
  if (argc < 2) return true;
  const char* sub = argv[1];
  if (is(sub, "test_mode")) g_asked.test_mode = true;
  if (is(sub, "test_mode") || is(sub, "clkon") || is(sub, "clkoff") || is(sub, "basic") || is(sub, "vdata") ||
      is(sub, "dsr"))
    g_asked.card_state = true;
  if (is(sub, "ws") || is(sub, "vdata")) g_asked.raw_card = true;
  // A clock past the bus's fastest fails each of the card layer's 20 attempts only at its time-outs.
  if ((is(sub, "basic") || is(sub, "vdata")) && argc >= 3 && num(argv[2]) > MAX_CARD_KHZ) return false;
  if (is(sub, "basic") && argc >= 4) return num(argv[3]) <= MAX_STATUS;
  if (is(sub, "vdata") && argc >= 4) return num(argv[3]) <= MAX_VDATA;
  if (is(sub, "rs") && argc >= 5 && is(argv[2], "dump")) return num(argv[4]) <= MAX_DUMP;
  return true;
}

bool small_block(uint32_t bs) { return bs && bs < MIN_BLOCK; }

bool fio_words(int argc, char** argv) {
  const char* cmd = argv[0];
  bool prf = strncmp(cmd, "fioprf", 6) == 0;
  if (strstr(cmd, "_thruput")) {
    if (argc == 3 && (is(argv[2], "all") || small_block(num(argv[2])))) return false;
    return !(argc == 4 && (small_block(num(argv[2])) || num(argv[3]) > MAX_FILES));
  }
  if (strstr(cmd, "_randvrfy")) {
    int at = prf ? 3 : 2;   // the count's word
    uint32_t size = prf && argc > 2 && num(argv[2]) ? num(argv[2]) : 0x80000;
    if (argc > at && (is(argv[at], "all") ? size < MIN_ALL_SIZE : num(argv[at]) > MAX_FILES)) return false;
    return !(argc > at + 1 && num(argv[at + 1]) > MAX_PAUSE_MS);
  }
  if (is(cmd, "fioprf_lgfvrfy") && argc == 4) {
    uint64_t bs = num(argv[2]), fs = num(argv[3]) ? num(argv[3]) : CARD_BYTES;
    return !bs || fs / (fs < bs ? fs : bs) <= MAX_LG_BLOCKS;
  }
  if (is(cmd, "chk_low_spd") && argc >= 2) {
    int slot = argv[1][0] && !argv[1][1] ? slot_of_drive_letter(argv[1][0]) : -1;
    if (slot == SLOT_A) return false;
    bool phy = argc > 5 && is(argv[5], "phy");
    if (phy && slot == SLOT_D) g_asked.raw_card = true;
    uint32_t bs = argc > 2 ? num(argv[2]) : 0x20000;
    return !small_block(phy ? (bs + 511) / 512 * 512 : bs);
  }
  return true;
}

// The test commands that run, each behind the judge of its words.
struct judged_cmd {
  const char* name;
  bool (*words)(int argc, char** argv);
  quvsh_handler handler;   // the command's own
};
judged_cmd g_judged[] = {
    {"flash", nullptr, nullptr},
    {"flash_op", flash_op_words, nullptr},
    {"sd", sd_words, nullptr},
    {"fioprf_thruput", fio_words, nullptr},
    {"fioprf_randvrfy", fio_words, nullptr},
    {"fioprf_lgfvrfy", fio_words, nullptr},
    {"fioffs_randvrfy", fio_words, nullptr},
    {"fioffs_uc", fio_words, nullptr},
    {"fioffs_thruput", fio_words, nullptr},
    {"chk_low_spd", fio_words, nullptr},
    {"fast_ecn", fio_words, nullptr},
    {"help", nullptr, nullptr},
};

int judged(quvsh_env* env, int argc, char** argv) {
  if (fuzz_shell::g_stopping) return QUVSH_STATUS_INTERRUPT;
  for (judged_cmd& c : g_judged) {
    if (!is(c.name, argv[0])) continue;
    if (is(c.name, "flash")) {
      nand_dev* d = nand_get_dev();
      for (uint32_t bank = 0; d && bank < d->banks; bank++)
        for (uint32_t b : LOW_LEVEL_BLOCKS) name_blocks(uint64_t{bank} * d->blocks_per_chip + b, 1);
    }
    if (c.words && !c.words(argc, argv)) return fuzz_shell::refused(env, argc, argv);
    return c.handler(env, argc, argv);
  }
  return fuzz_shell::refused(env, argc, argv);
}

// ---- The NAND, as the set-up left it ----

fuzz_nand::image g_nand;

// ---- The card ----

std::string g_card_path;
std::vector<uint8_t> g_card_made;
sdcard_options g_card_opt;

void remove_card() {
  if (!g_card_path.empty()) unlink(g_card_path.c_str());
}

void make_card() {
  const char* tmp = getenv("TMPDIR");
  g_card_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tstg_fuzz_" + std::to_string(getpid()) + ".img";
  std::string cmd = "rm -f '" + g_card_path + "' && truncate -s " + std::to_string(CARD_BYTES) + " '" + g_card_path +
                    "' && mkfs.fat -F 16 '" + g_card_path + "' >/dev/null";
  if (system(cmd.c_str()) != 0) __builtin_trap();
  atexit(remove_card);
  FILE* f = fopen(g_card_path.c_str(), "rb");
  g_card_made.resize(CARD_BYTES);
  if (!f || fread(g_card_made.data(), 1, CARD_BYTES, f) != CARD_BYTES) __builtin_trap();
  fclose(f);
  g_card_opt.create = false;
  if (sdcard_insert(0, g_card_path, SDCARD_SDSC, g_card_opt) != 0) __builtin_trap();
}

// Puts back what differs from the card as made, in 64 KB pieces.
void restore_card_bytes() {
  constexpr size_t PIECE = 64 * 1024;
  int fd = open(g_card_path.c_str(), O_RDWR);
  if (fd < 0) __builtin_trap();
  std::vector<uint8_t> now(PIECE);
  for (size_t at = 0; at < CARD_BYTES; at += PIECE) {
    if (pread(fd, now.data(), PIECE, off_t(at)) != ssize_t(PIECE)) __builtin_trap();
    if (memcmp(now.data(), g_card_made.data() + at, PIECE) != 0 &&
        pwrite(fd, g_card_made.data() + at, PIECE, off_t(at)) != ssize_t(PIECE))
      __builtin_trap();
  }
  close(fd);
}

bool card_written() {
  sdcard* card = sdcard_in_slot(0);
  if (!card) return false;
  for (const sdcard_trace_entry& e : sdcard_trace(card))
    if (!e.app && (e.index == 24 || e.index == 25) && e.blocks) return true;
  return false;
}

// fsck.fat's verdict on the card as it lies; "" when it finds nothing. libFuzzer's time-out alarm cuts
// a read of the pipe short (its handler does not restart it): the read goes on, or the verdict would
// lose its text, and a damaged card read as nothing said would pass.
std::string fsck_card() {
  std::string cmd = "fsck.fat -n '" + g_card_path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) __builtin_trap();
  std::string out;
  char buf[512];
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, p);
    out.append(buf, n);
    if (n == sizeof buf) continue;
    if (!ferror(p) || errno != EINTR) break;
    clearerr(p);
  }
  int status = pclose(p);
  if (status == 0) return std::string();
  return out.empty() ? "fsck.fat ended with status " + std::to_string(status) + " and said nothing" : out;
}

// ---- Taking the drives down and up ----

// Runs `take_down`, waits for the slot's removal, runs `between`, then `bring_up` and waits until it is ready.
bool cycle(int slot, void (*take_down)(), void (*between)(), void (*bring_up)()) {
  size_t from = drv_card_events().size();
  take_down();
  if (!drv_wait_card(slot, SCARDMGR_EV_REMOVED, READY_MS, from)) return false;
  if (between) between();
  from = drv_card_events().size();
  bring_up();
  return drv_wait_card(slot, SCARDMGR_EV_READY, READY_MS, from);
}

// The blocks an input wrote; and what bringing a: up last wrote (it takes up the saved tables and
// opens the next chunk of its table area), which the flash keeps until it is put back with the next
// input's blocks, so that every mount starts from the flash as saved.
std::vector<uint64_t> g_to_restore, g_mount_writes;
void eject_a() { scardmgr_eject(SLOT_A); }
void save_nand() { g_nand.save(); }
void insert_a() { scardmgr_insert(SLOT_A); }
// What the input and the last bring-up wrote, and what taking a: down wrote (its tables saved).
void restore_nand() {
  std::vector<uint64_t> blocks = nand_chip_take_written_blocks();
  blocks.insert(blocks.end(), g_to_restore.begin(), g_to_restore.end());
  blocks.insert(blocks.end(), g_mount_writes.begin(), g_mount_writes.end());
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  g_nand.put_back(blocks);
}
void eject_card() { sdcard_eject(0); }
void insert_card() {
  if (sdcard_insert(0, g_card_path, SDCARD_SDSC, g_card_opt) != 0) __builtin_trap();
}

// ---- The camera ----

quvsh_env* g_root;
uart_port g_uart;   // the console UART's receive callbacks at the prompt
uint32_t g_timeouts[3][2];
SIZE g_heap_free[2];
uint32_t g_stg_first, g_stg_end;

SIZE pool_free(ID pool) {
  T_RMPL r{};
  ref_mpl(pool, &r);
  return r.fmplsz;
}

bool at_setup(uart_rx_callback cb) {
  for (uart_rx_callback s : g_uart.rx_callbacks)
    if (s == cb) return true;
  return false;
}

// A command stopped with Ctrl-C runs no more of its code: one that watched the console may leave its
// receive callback behind, but the next run must not add it again, or stopped runs fill the table.
// Those left are taken down, so that every input starts from the callbacks at the prompt.
const char* check_uart_callbacks() {
  const uart_port* p = uart_port_record();
  for (int i = 0; i < UART_RX_CALLBACKS; i++)
    for (int j = i + 1; j < UART_RX_CALLBACKS; j++)
      if (p->rx_callbacks[i] && p->rx_callbacks[i] == p->rx_callbacks[j])
        return "a receive callback of the console UART registered twice";
  for (uart_rx_callback cb : p->rx_callbacks)
    if (cb && !at_setup(cb)) uart_remove_rx_callback(0, cb);
  return nullptr;
}

std::vector<uint8_t> read_firmware() {
  std::vector<uint8_t> fw;
  FILE* f = fopen(FW_DIR "/firmware.bin", "rb");
  if (!f) __builtin_trap();
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) fw.insert(fw.end(), buf, buf + n);
  fclose(f);
  return fw;
}

// The memory map, pools, messages and drivers; the firmware file in DRAM named on the command line as
// on a fresh board, so that the storage start programs it; the test commands; both drives ready; the
// NAND kept; the shell at its first prompt.
void setup() {
  std::vector<uint8_t> fw = read_firmware();
  memcpy(dram_ptr(FIRMWARE_STAGING), fw.data(), fw.size());
  char line[64];
  snprintf(line, sizeof line, "fwprog_mem=0x%08x:%zu", unsigned(FIRMWARE_STAGING), fw.size());
  if (!boot_tags_write(BOOT_TAGS_ADDR, line)) __builtin_trap();
  boot_tag_list = BOOT_TAGS_ADDR;
  bp_copy_cmdline();
  quvsh_t_cmd_link_static();
  drv_start_camera();
  storage_tcmds_init();
  if (!drv_wait_card(SLOT_D, SCARDMGR_EV_READY, READY_MS) || !drv_wait_card(SLOT_A, SCARDMGR_EV_READY, READY_MS))
    __builtin_trap();
  nand_dev* d = nand_get_dev();
  if (!d || !d->identified) __builtin_trap();
  g_stg_first = d->layout.part[NAND_PART_STG].first_block;
  g_stg_end = g_stg_first + d->layout.part[NAND_PART_STG].blocks;
  // The flash as a: leaves it when it is taken down (its tables saved), which is how it is put back.
  if (!cycle(SLOT_A, eject_a, save_nand, insert_a)) __builtin_trap();
  g_mount_writes = nand_chip_take_written_blocks();
  for (int key = 0; key < 3; key++)
    for (int kind = 1; kind <= 2; kind++) sdmmc_get_timeout(key, kind, &g_timeouts[key][kind - 1]);
  static const char* const SHELL_COMMANDS[] = {"t"};
  g_root = fuzz_shell::start_console_shell("a:\\", 5000);
  if (!g_root) __builtin_trap();
  // The shell keeps no history here: its file on a: would be written at every line, and a: put
  // back after every input.
  g_root->history = nullptr;
  fuzz_shell::gate_commands(SHELL_COMMANDS, 1);
  fuzz_shell::gate_t_commands(g_judged, judged);
  nand_chip_take_written_blocks();
  if (!fsck_card().empty()) __builtin_trap();
  g_uart = *uart_port_record();
}

using fuzz_input::input_t;

bool named(uint64_t block) {
  if (block >= g_stg_first && block < g_stg_end) return true;
  for (const auto& r : g_asked.blocks)
    if (block >= r.first && block < r.second) return true;
  return false;
}

void run_lines(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  std::vector<std::string> lines = fuzz_shell::typed_lines(in->data, in->size, MAX_LINES, MAX_LINE, "&");
  g_asked = asked_t{};
  srand(1);
  if (sdcard* card = sdcard_in_slot(0)) sdcard_trace_clear(card);
  g_heap_free[0] = pool_free(MEM_POOL_CACHED);
  g_heap_free[1] = pool_free(MEM_POOL_NONCACHED);

  std::string typed, out;
  if (tracing()) fuzz_shell::g_con.out = &out;
  for (const std::string& l : lines) {
    typed = "t " + l + "\r";
    sim_time_t start = sim_now();
    bool back = fuzz_shell::run_line(typed.c_str(), LIMITS);
    if (tracing())
      fprintf(stderr, "tstg_fuzz: %s (%.3f s)\n%s\n", typed.c_str(), double(sim_now() - start) / SIM_S, out.c_str());
    out.clear();
    if (!back) fail("\"" + l + "\": the shell did not come back to its prompt");
  }
  if (g_asked.test_mode && !fuzz_shell::run_line("t sd normal_mode\r", LIMITS))
    fail("the shell did not come back after the test mode");
  dly_tsk(10);   // the shell settles at its prompt
  if (const char* what = fuzz_shell::leftover(g_root, PROBE)) fail(what);
  if (const char* what = check_uart_callbacks()) fail(what);
  if (pool_free(MEM_POOL_CACHED) != g_heap_free[0] || pool_free(MEM_POOL_NONCACHED) != g_heap_free[1])
    fail("memory of a heap not returned");

  bool written = card_written();
  if (written && !g_asked.raw_card) {
    std::string verdict = fsck_card();
    if (!verdict.empty()) fail("fsck.fat finds the card damaged:\n" + verdict);
  }
  g_to_restore = nand_chip_take_written_blocks();
  for (uint64_t b : g_to_restore)
    if (!named(b)) fail("block " + std::to_string(b) + " written, which no command named");

  // Every input from the same card, flash and SD settings.
  for (int key = 0; key < 3; key++)
    for (int kind = 1; kind <= 2; kind++) sdmmc_set_timeout(key, kind, g_timeouts[key][kind - 1]);
  prf2_set_fast_free(0);
  if (g_asked.card_state) {
    if (!cycle(SLOT_D, eject_card, restore_card_bytes, insert_card)) fail("d: did not come back");
  } else if (written) {
    if (scardmgr_umount(SLOT_D) < 0) fail("d: does not unmount");
    restore_card_bytes();
    if (scardmgr_mount(SLOT_D) < 0) fail("d: does not mount again");
  }
  // Blocks outside a:'s partition go back at once; a: is taken down around its own.
  bool in_stg = false;
  for (uint64_t b : g_to_restore) in_stg = in_stg || (b >= g_stg_first && b < g_stg_end);
  if (!in_stg) {
    g_nand.put_back(g_to_restore);
  } else {
    if (!cycle(SLOT_A, eject_a, restore_nand, insert_a)) fail("a: did not come back");
    g_mount_writes = nand_chip_take_written_blocks();
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool made = false;
  if (!made) make_card();
  made = true;
  fuzz_drv::boot_once(setup);
  input_t in{data, size};
  fuzz_task::run(nullptr, run_lines, &in, 600000);
  return 0;
}

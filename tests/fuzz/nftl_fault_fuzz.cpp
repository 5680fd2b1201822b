// The translation layer over a failing NAND: the camera's NAND driver on the board's controller and
// chip models, with the input scheduling the chip's faults between the layer's own reads and writes,
// so that the driver's bad-block marking and the layer's block replacement, retries, lost-block
// handling, table rewrites and bad-block reclaim run. The partition is a small one (one zone of 10
// blocks, 7 logical, behind a table area of 2 blocks) in the stg partition's place, restored for every
// input to the image a fault-free workload left (written, closed, mounted from its tables, written
// again, closed).
//
// The input: a mode byte (bit 0: mount with the table area), then records of an op byte (bits 0-2 the
// kind, bits 3-7 its flags) and its bytes:
//   0 write   sector (16 bits), count - 1 (8 bits; flag bit 3 adds 256)
//   1 read    sector (16 bits), count - 1 (8 bits; flag bit 3 adds 256)
//   2 the n-th program from now fails (n - 1: 8 bits); flag bit 3: its block fails for good after it
//   3 the n-th erase from now fails, the same way
//   4 the n-th page read from now flips bits: n - 1 (8 bits), the byte (16 bits); flag bit 3: two bits
//     (uncorrectable), else one; bits 4-7: for that many reads more of the page (15: for good)
//   5 close (saving the tables) and mount again (flag bit 3: the other way, with the table area or without)
//   6 save the tables (flag bit 3: reclaim the blocks this system marked bad instead)
//   7 mount again without closing, as after a power loss (the RAM's tables forgotten)
// At the end the faults stop, the partition is closed and mounted again and read whole. Programs and
// erases may both fail for good in one input: a block that fails its programs and then an erase keeps
// whatever it held, unmarked, and a mount without saved tables tells a stale copy of a logical block
// there from the current one by the write number in the first spare of each block that took a logical
// block afresh. Read faults flip two bits in all per input, the most the controller's code is made
// for: a page copy inside the chip moves a page with the bits it reads flipped, so that flips of
// several faults could gather in one sector, and three or more may look to the code like one it
// corrects.
//
// A finding: a crash, a sanitizer report, a job that does not end, memory of the pool kept, or data
// the layer said it wrote that reads back wrong. The target keeps what each sector must hold: what
// the last write that reported success put there; a write that failed leaves its sectors open (old or
// new data), and a failed read or write may lose the logical blocks it touched (read as 0xFF after,
// as the layer gives up a block it cannot read).
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_prints.h"
#include "chips/nand_chip.h"
#include "fuzz_board.h"
#include "fuzz_input.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl.h"
#include "src/storage/nftl/nftl_api.h"

namespace {

constexpr int P = NFTL_STG;
constexpr uint32_t TABLE_BLOCKS = 2, ZONE_BLOCKS = 10, RESERVE = 3, CHUNK_PAGES = 6;
constexpr uint32_t MAX_RECORDS = 48;
constexpr uint32_t SECTOR = 512;

// What a sector must read as: the data of write generation `gen`; that or 0xFF bytes (its logical
// block may have been given up); or anything (a failed write was under way there).
enum state : uint8_t { EXACT, EXACT_OR_ERASED, ANY };
struct expect {
  uint32_t gen;
  uint8_t st;
};

struct rig {
  uint32_t first_block = 0, blocks = 0, pages_per_block = 0, page_size = 0, spare_size = 0;
  uint32_t sectors = 0, sectors_per_block = 0;
  std::vector<uint8_t> main, spare;   // the image every input starts from
  std::vector<expect> start;          // what it holds
  std::vector<expect> now;
  std::vector<uint8_t> buf;
  uint32_t gen = 0;
  uint32_t mode = 0;
};
rig& R() {
  static rig* r = new rig;
  return *r;
}

// With FUZZ_TRACE set, what the input does, on stderr between the layer's and the driver's prints.
size_t g_printed = 0;   // board lines already on stderr
void trace(const char* fmt, ...) {
  static const bool on = getenv("FUZZ_TRACE") != nullptr;
  if (!on) return;
  const auto& lines = board_debug_lines();
  if (g_printed > lines.size()) g_printed = 0;
  for (; g_printed < lines.size(); g_printed++) fprintf(stderr, "| %s\n", lines[g_printed].text.c_str());
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

[[noreturn]] void finding(const char* what, uint32_t sector = 0) {
  trace("nftl_fault: %s (sector %u)", what, sector);
  __builtin_trap();
}

// The data of a sector written by generation gen: the sector and generation in front, then bytes
// that differ between both.
void fill(uint8_t* d, uint32_t sector, uint32_t gen) {
  uint32_t head[2] = {sector, gen};
  memcpy(d, head, sizeof head);
  for (uint32_t i = sizeof head; i < SECTOR; i++) d[i] = uint8_t(sector * 7 + gen * 131 + i);
}

bool matches(const uint8_t* d, uint32_t sector, const expect& e) {
  if (e.st == ANY) return true;
  uint8_t want[SECTOR];
  fill(want, sector, e.gen);
  if (memcmp(d, want, SECTOR) == 0) return true;
  if (e.st != EXACT_OR_ERASED) return false;
  for (uint32_t i = 0; i < SECTOR; i++)
    if (d[i] != 0xFF) return false;
  return true;
}

// After a failed call on [s, s + n): the logical blocks it touched may be lost.
void may_lose(uint32_t s, uint32_t n) {
  rig& r = R();
  uint32_t from = s / r.sectors_per_block * r.sectors_per_block;
  uint32_t to = std::min(r.sectors, (s + n + r.sectors_per_block - 1) / r.sectors_per_block * r.sectors_per_block);
  for (uint32_t i = from; i < to; i++)
    if (r.now[i].st == EXACT) r.now[i].st = EXACT_OR_ERASED;
}

void write_run(uint32_t s, uint32_t n) {
  rig& r = R();
  uint32_t g = ++r.gen;
  for (uint32_t i = 0; i < n; i++) fill(&r.buf[i * SECTOR], s + i, g);
  int rc = nftl_api_write(P, r.buf.data(), s, n);
  trace("write %u+%u: %d", s, n, rc);
  if (!nftl_api_is_init(P)) return;   // refused: nothing changed
  if (rc == 0) {
    for (uint32_t i = 0; i < n; i++) r.now[s + i] = {g, EXACT};
    return;
  }
  may_lose(s, n);
  for (uint32_t i = 0; i < n; i++) r.now[s + i].st = ANY;
}

void read_run(uint32_t s, uint32_t n) {
  rig& r = R();
  int rc = nftl_api_read(P, r.buf.data(), s, n);
  trace("read %u+%u: %d", s, n, rc);
  if (!nftl_api_is_init(P)) return;
  if (rc != 0) {
    may_lose(s, n);
    return;
  }
  for (uint32_t i = 0; i < n; i++)
    if (!matches(&r.buf[i * SECTOR], s + i, r.now[s + i])) finding("reads back wrong", s + i);
}

void read_all() {
  for (uint32_t s = 0; s < R().sectors; s += 256) read_run(s, std::min(256u, R().sectors - s));
}

void mount() {
  if (!nftl_api_is_init(P)) trace("mount%s: %d", R().mode ? "" : " without the table area", nftl_api_init(P, R().mode));
}

// The RAM of the layer gone without a close: its buffers and tables back to the pool, the context
// cleared.
void forget() {
  nftl_ctx* c = nftl_api_get_part(P);
  if (!c->initialised) return;
  for (void* raw : {c->page_raw, c->spare_raw, c->bad_raw, c->ta_image_raw})
    if (raw) rel_mpl(MEM_POOL_CACHED, raw);
  if (c->lba_tbl && !(c->ta_image && reinterpret_cast<uint8_t*>(c->lba_tbl) == c->ta_reg[0]))
    rel_mpl(MEM_POOL_CACHED, c->lba_tbl);
  if (c->pba_tbl) rel_mpl(MEM_POOL_CACHED, c->pba_tbl);
  nftl_clear_ctx(c);
}

void save_image() {
  rig& r = R();
  uint64_t pages = uint64_t(r.blocks) * r.pages_per_block;
  r.main.resize(pages * r.page_size);
  r.spare.resize(pages * r.spare_size);
  uint64_t first = uint64_t(r.first_block) * r.pages_per_block;
  for (uint64_t p = 0; p < pages; p++) nand_chip_peek(first + p, &r.main[p * r.page_size], &r.spare[p * r.spare_size]);
}

void load_image() {
  rig& r = R();
  uint64_t pages = uint64_t(r.blocks) * r.pages_per_block;
  uint64_t first = uint64_t(r.first_block) * r.pages_per_block;
  for (uint64_t p = 0; p < pages; p++) nand_chip_poke(first + p, &r.main[p * r.page_size], &r.spare[p * r.spare_size]);
}

// The small partition in place of stg, its blocks erased, and the start image written.
void setup() {
  fuzz_board::start_drivers();
  nand_dev* d = nand_get_dev();
  if (!d || d->page_size != 2048) __builtin_trap();
  nftl_api_init_lock(P);
  rig& r = R();
  nand_part_geom& g = d->part[P];
  r.first_block = g.first_block;
  r.blocks = TABLE_BLOCKS + ZONE_BLOCKS;
  r.pages_per_block = d->pages_per_block;
  r.page_size = d->page_size;
  r.spare_size = d->spare_size;
  g.table_first_block = g.first_block;
  g.table_blocks = TABLE_BLOCKS;
  g.table_chunk_pages = CHUNK_PAGES;
  g.data_first_block = g.first_block + TABLE_BLOCKS;
  g.zones = 1;
  g.blocks_per_zone = ZONE_BLOCKS;
  g.data_blocks = ZONE_BLOCKS;
  g.total_blocks = r.blocks;
  g.lblocks_per_zone = ZONE_BLOCKS - RESERVE;
  g.reserve_per_zone = RESERVE;
  for (uint32_t b = 0; b < r.blocks; b++)
    if (nand_erase_block(r.first_block + b) != 0) __builtin_trap();
  r.mode = NFTL_MODE_TABLE_AREA;
  if (nftl_api_init(P, r.mode) != 0) __builtin_trap();
  r.sectors = nftl_api_get_total_sectors(P);
  r.sectors_per_block = r.sectors / (ZONE_BLOCKS - RESERVE);
  r.buf.assign(512 * SECTOR, 0);
  r.now.assign(r.sectors, expect{0, EXACT_OR_ERASED});
  for (expect& e : r.now) e.st = EXACT_OR_ERASED;   // never written: 0xFF
  // Whole blocks, partial ones, appends and rewrites, as a recording leaves them.
  for (uint32_t i = 0; i < 24; i++) {
    uint32_t s = (i * 977 + 13) % r.sectors, n = 1 + (i * 53) % 300;
    write_run(s, std::min(n, r.sectors - s));
  }
  if (nftl_api_deinit(P) != 0 || nftl_api_init(P, r.mode) != 0) __builtin_trap();
  if (!nftl_api_get_part(P)->ta_loaded) __builtin_trap();   // the saved tables load
  for (uint32_t i = 0; i < 8; i++) write_run((i * 1531) % (r.sectors - 64), 1 + i * 7);
  read_all();
  if (nftl_api_deinit(P) != 0) __builtin_trap();
  for (const expect& e : r.now)
    if (e.st == ANY) __builtin_trap();   // no write failed without faults
  save_image();
  r.start = r.now;
}

using fuzz_input::input_t;

using fuzz_input::reader;

void run_input(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  rig& r = R();
  nand_chip_clear_faults();
  load_image();
  r.now = r.start;
  g_printed = 0;
  reader rd{in->data, in->size};
  r.mode = rd.u8() & 1 ? NFTL_MODE_TABLE_AREA : 0;
  SIZE before = fuzz_task::pool1_free();
  nand_chip_counters ops = nand_chip_stats();
  sim_time_t t0 = sim_now();
  mount();
  int flips_left = 2;
  for (uint32_t rec = 0; rec < MAX_RECORDS && rd.more(); rec++) {
    uint32_t op = rd.u8(), kind = op & 7;
    bool flag = op & 8;
    switch (kind) {
      case 0:
      case 1: {
        uint32_t s = rd.u16() % r.sectors;
        uint32_t n = std::min<uint32_t>(1 + rd.u8() + (flag ? 256 : 0), r.sectors - s);
        if (kind == 0)
          write_run(s, n);
        else
          read_run(s, n);
        break;
      }
      case 2:
      case 3: {
        nand_chip_fault f;
        f.op = kind == 2 ? NAND_CHIP_PROGRAM : NAND_CHIP_ERASE;
        f.nth = 1 + rd.u8();
        f.for_good = flag;
        nand_chip_schedule_fault(f);
        trace("the %s %u from now fails%s", kind == 2 ? "program" : "erase", unsigned(f.nth),
              f.for_good ? " for good" : "");
        break;
      }
      case 4: {
        nand_chip_fault f;
        f.op = NAND_CHIP_READ;
        f.nth = 1 + rd.u8();
        f.byte = rd.u16();
        f.bits = std::min(flag ? 2 : 1, flips_left);
        if (f.bits == 0) break;
        flips_left -= f.bits;
        f.reads = (op >> 4) == 15 ? 1u << 30 : 1 + (op >> 4);
        nand_chip_schedule_fault(f);
        trace("the read %u from now flips %d bits of byte %u for %u reads", unsigned(f.nth), f.bits, f.byte, f.reads);
        break;
      }
      case 5:
        if (nftl_api_is_init(P)) trace("close: %d", nftl_api_deinit(P));
        if (flag) r.mode ^= NFTL_MODE_TABLE_AREA;
        mount();
        break;
      case 6:
        if (flag)
          trace("reclaim: %d", nftl_api_reclaim_bad_blocks(P, 2));
        else
          trace("save: %d", nftl_api_save_tables(P));
        break;
      case 7:
        trace("power lost");
        forget();
        mount();
        break;
    }
  }
  // The flash as the faults left it, on a chip that now works: everything reported written is there.
  nand_chip_clear_faults();
  trace("the faults stop");
  if (nftl_api_is_init(P)) trace("close: %d", nftl_api_deinit(P));
  mount();
  if (!nftl_api_is_init(P)) finding("a working chip no longer mounts");
  read_all();
  nftl_api_deinit(P);
  nand_chip_counters end = nand_chip_stats();
  trace("%llu page reads, %llu programs, %llu erases; %llu ms on the board",
        (unsigned long long)(end.page_reads - ops.page_reads),
        (unsigned long long)(end.page_programs - ops.page_programs),
        (unsigned long long)(end.block_erases - ops.block_erases), (unsigned long long)((sim_now() - t0) / SIM_MS));
  if (fuzz_task::pool1_free() != before) finding("the layer kept memory of the pool");
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_board::boot_once(setup);
  input_t in{data, size};
  fuzz_task::run(nullptr, run_input, &in);
  return 0;
}

// The in-memory NAND behind the block API, and the system-core services the layer calls.
#include "nftl_bench.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "harness.h"
#include "io.h"
#include "src/system/memmap.h"

namespace {

// Keeps a NAND chip as two byte arrays, main and spare, and answers the block API from them, so
// the layer above runs on the simulated board with no controller model. nftl_bench_device must
// come first: it sizes and erases the arrays and fills the geometry. nftl_bench_run then boots the
// board and runs the test body in the first task. Reads, programs, erases and copies go through a
// few internal helpers, which consult the fault sets and the power-cut budget held in fake(). A
// cut leaves as an nftl_power_cut exception, after which nftl_bench_power_loss drops a partition's
// RAM state while the arrays stay.
nand_dev g_dev;
// nand_get_dev gives null until the first task has set this; nothing here clears it again, so it
// stays set for later runs.
bool g_published = false;
std::function<void()> g_body;
bool g_done = false;
constexpr uint32_t POOL_BASE = 0xc1000000u;
constexpr uint32_t POOL_SIZE = 32u << 20;

int layout_of(const nftl_fake_nand& f) { return f.page == 512 ? 1 : 2; }
uint32_t mark_pos(const nftl_fake_nand& f) { return layout_of(f) == 1 ? 5 : 0; }

// Spends one flash operation of the power-cut budget; true when this one is cut.
bool cut_now() {
  // A negative budget means no cut. With a budget of 3, two operations complete, the third is told
  // it is cut, and each one after that throws here before it touches the arrays.
  nftl_fake_nand& f = fake();
  if (f.budget < 0) return false;
  if (f.budget == 0) throw nftl_power_cut{};
  return --f.budget == 0;
}

// The controller's check bytes of a 512-byte sector, stored inverted: 0xFF for erased data, so a
// program of 0xFF sectors leaves earlier check bytes as they are.
void check_bytes(const uint8_t* d, uint8_t out[3]) {
  uint32_t h = 0;
  // Hashing the inverted bytes makes an erased sector sum to 0, which is stored as FF FF FF.
  for (int i = 0; i < 512; i++) h = (h * 31 + uint8_t(d[i] ^ 0xFF)) & 0xFFFFFF;
  // Other data whose hash happens to be 0 gets 1 instead, stored as FE FF FF, so only an erased
  // sector has all-FF check bytes.
  if (h == 0 && std::any_of(d, d + 512, [](uint8_t b) { return b != 0xFF; })) h = 1;
  out[0] = uint8_t(~h);
  out[1] = uint8_t(~h >> 8);
  out[2] = uint8_t(~h >> 16);
}

// The driver's marking after a failure: false when the mark does not hold.
bool mark_bad(uint32_t block) {
  nftl_fake_nand& f = fake();
  if (f.unmarkable.count(block)) return false;
  // Pages 2 and 3 carry the driver's marks; classify tells them from factory marks, in pages 0 and
  // 1, by the page number alone.
  for (uint32_t pg = 2; pg < 4; pg++) {
    if (layout_of(f) == 1) {
      f.spare_at(block, pg)[5] = 0;
    } else {
      for (int s = 0; s < 4; s++) f.spare_at(block, pg)[s * 16] = 0;
    }
  }
  return true;
}

bool in_range(uint32_t block, uint32_t pg, uint32_t pages) {
  // Only the end of the device limits a run, so it may cross into the next block: page 60 plus 8
  // pages, at 64 a block, ends at page 3 of the following one. The 64-bit products keep a huge
  // block number from wrapping into range.
  const nftl_fake_nand& f = fake();
  return uint64_t(block) * f.ppb + pg + pages <= uint64_t(f.blocks) * f.ppb;
}

void and_into(uint8_t* dst, const uint8_t* src, uint32_t n) {
  // Programming can only clear bits, hence the AND: 0xF0 written over 0x3C leaves 0x30. The memcpy
  // steps allow unaligned pointers.
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t d, s;
    std::memcpy(&d, dst + i, 8);
    std::memcpy(&s, src + i, 8);
    d &= s;
    std::memcpy(dst + i, &d, 8);
  }
  for (; i < n; i++) dst[i] &= src[i];
}

// Whether a read of the block's main data fails now.
bool fails_read(uint32_t block) {
  nftl_fake_nand& f = fake();
  // An entry in read_fail is permanent, while erase() returns 1 just once for one in
  // read_fail_once and so uses it up.
  return f.read_fail.count(block) || f.read_fail_once.erase(block);
}

// A read that fails: the block marked as the driver marks it, unless `mark` is false.
int read_failed(uint32_t block, bool mark) {
  if (!mark) return NAND_OP_READ_ER;
  return mark_bad(block) ? NAND_OP_READ_ER : NAND_OP_MARK_BBLK_ER;
}

int read_run(uint32_t block, uint32_t pg, uint32_t pages, uint8_t* buf, int area, bool mark = true) {
  nftl_fake_nand& f = fake();
  if (!in_range(block, pg, pages)) return NAND_OP_DRIVER_ER;
  bool spare = area == NAND_AREA_SPARE || area == NAND_AREA_SPARE_ECC;
  for (uint32_t i = 0; i < pages; i++) {
    uint64_t abs = uint64_t(block) * f.ppb + pg + i;
    uint32_t b = uint32_t(abs / f.ppb), p = uint32_t(abs % f.ppb);
    // Injected read faults hit main data read with ECC; raw and spare reads still succeed. Pages
    // before the failing one are already in buf.
    if (area == NAND_AREA_MAIN_ECC && fails_read(b)) return read_failed(b, mark);
    uint32_t n = spare ? f.spare : f.page;
    std::memcpy(buf + i * n, spare ? f.spare_at(b, p) : f.main_at(b, p), n);
    f.reads++;
  }
  return 0;
}

int prog_run(uint32_t block, uint32_t pg, uint32_t pages, const uint8_t* buf, int area) {
  nftl_fake_nand& f = fake();
  if (!in_range(block, pg, pages)) return NAND_OP_DRIVER_ER;
  // The range check comes first, so a refused call spends no budget. A cut run stores its first
  // half: 32 of 64 pages, or nothing of a single page.
  bool cut = cut_now();
  if (cut) pages /= 2;
  bool spare = area == NAND_AREA_SPARE || area == NAND_AREA_SPARE_ECC;
  for (uint32_t i = 0; i < pages; i++) {
    uint64_t abs = uint64_t(block) * f.ppb + pg + i;
    uint32_t b = uint32_t(abs / f.ppb), p = uint32_t(abs % f.ppb);
    uint32_t n = spare ? f.spare : f.page;
    // These failures store nothing, whereas a block in prog_fail alone keeps the page and reports
    // the error afterwards. spare_void affects spare programs only.
    bool void_fail = (f.prog_fail.count(b) && f.prog_void.count(b)) || (spare && f.spare_void.count(b));
    if (void_fail) return mark_bad(b) ? NAND_OP_PROG_ER : NAND_OP_MARK_BBLK_ER;
    and_into(spare ? f.spare_at(b, p) : f.main_at(b, p), buf + i * n, n);
    if (area == NAND_AREA_MAIN_ECC) {
      for (uint32_t s = 0; s < f.page / 512; s++) {
        uint8_t code[3];
        check_bytes(buf + i * n + s * 512, code);
        // Check bytes lie at spare offset 6 on small pages and at 8, 24, 40 and 56 on large ones,
        // clear of the bad-block mark bytes.
        and_into(f.spare_at(b, p) + (layout_of(f) == 1 ? 6 : s * 16 + 8), code, 3);
      }
    }
    f.page_programs++;
    if (f.prog_fail.count(b)) return mark_bad(b) ? NAND_OP_PROG_ER : NAND_OP_MARK_BBLK_ER;
  }
  if (cut) throw nftl_power_cut{};
  return 0;
}

int erase_one(uint32_t block) {
  nftl_fake_nand& f = fake();
  if (block >= f.blocks) return NAND_OP_DRIVER_ER;
  if (cut_now()) {
    // Cut mid-erase: the first half of the block is erased.
    std::memset(f.main_at(block, 0), 0xFF, f.ppb / 2 * f.page);
    // With 64 pages a block, pages 0-31 are now blank and 32-63 keep their old data and marks.
    std::memset(f.spare_at(block, 0), 0xFF, f.ppb / 2 * f.spare);
    throw nftl_power_cut{};
  }
  f.erases++;
  if (f.erase_fail.count(block)) {
    // The old contents stay, and the erase error is returned whether or not the mark holds.
    mark_bad(block);
    return NAND_OP_ERASE_ER;
  }
  std::memset(f.main_at(block, 0), 0xFF, f.ppb * f.page);
  // A successful erase wipes the marks too, so a block marked bad classifies as good afterwards.
  std::memset(f.spare_at(block, 0), 0xFF, f.ppb * f.spare);
  return 0;
}

int classify(uint32_t block) {
  nftl_fake_nand& f = fake();
  // The lowest marked page decides, so a block with both kinds of mark counts as factory bad.
  for (uint32_t pg = 0; pg < 4; pg++)
    if (f.spare_at(block, pg)[mark_pos(f)] != 0xFF) return pg < 2 ? NAND_BLK_FACTORY_BAD : NAND_BLK_LATE_BAD;
  return NAND_BLK_GOOD;
}

void first_task(VP_INT) {
  // The pool has to exist before the body runs, since get_align_buf takes its memory from it.
  T_CMPL pool = {TA_TFIFO, POOL_SIZE, dram_ptr(POOL_BASE)};
  cre_mpl(MEM_POOL_CACHED, &pool);
  g_published = true;
  g_body();
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

}   // namespace

bool nftl_fake_nand::printed(const std::string& needle) const {
  for (const std::string& p : prints)
    if (p.find(needle) != std::string::npos) return true;
  return false;
}

nftl_fake_nand& fake() {
  // Created on first use and never destroyed. Fault sets, counters and prints therefore last from
  // one device to the next unless the test resets them.
  static nftl_fake_nand* f = new nftl_fake_nand;
  return *f;
}

void nftl_bench_device(int layout, uint32_t blocks, const std::vector<nftl_bench_part>& parts) {
  nftl_fake_nand& f = fake();
  f.page = layout == 1 ? 512 : 2048;
  f.spare = layout == 1 ? 16 : 64;
  f.ppb = layout == 1 ? 32 : 64;
  f.blocks = blocks;
  f.main.assign(uint64_t(blocks) * f.ppb * f.page, 0xFF);
  f.spr.assign(uint64_t(blocks) * f.ppb * f.spare, 0xFF);
  // Partitions not listed in parts keep an all-zero geometry.
  g_dev = {};
  g_dev.identified = 1;
  g_dev.banks = 1;
  g_dev.page_size = f.page;
  g_dev.spare_size = f.spare;
  g_dev.page_spare_size = f.page + f.spare;
  g_dev.sector_size = 512;
  g_dev.pages_per_block = f.ppb;
  g_dev.sectors_per_page = f.page / 512;
  g_dev.sectors_per_block = f.ppb * f.page / 512;
  g_dev.blocks_per_chip = blocks;
  g_dev.planes_per_chip = 2;
  g_dev.blocks_per_plane = blocks / 2;
  g_dev.copyback_mask = 1;
  g_dev.copyback_mode = 1;
  for (const nftl_bench_part& p : parts) {
    nand_part_geom& g = g_dev.part[p.id];
    g.first_block = p.first_block;
    g.table_first_block = p.first_block;
    g.table_blocks = p.table_blocks;
    g.table_chunk_pages = p.chunk_pages;
    // The table area leads and the zones follow. First block 10, 4 table blocks and 2 zones of 100
    // with 24 in reserve give data from block 14, 204 blocks in total and 76 logical blocks a
    // zone.
    g.data_first_block = p.first_block + p.table_blocks;
    g.zones = p.zones;
    g.blocks_per_zone = p.blocks_per_zone;
    g.data_blocks = p.zones * p.blocks_per_zone;
    g.total_blocks = p.table_blocks + g.data_blocks;
    g.lblocks_per_zone = p.blocks_per_zone - p.reserve;
    g.reserve_per_zone = p.reserve;
  }
}

bool nftl_bench_run(const std::function<void()>& body) {
  g_body = body;
  g_done = false;
  harness_options opt;
  opt.stksz = 64 * 1024;
  harness_boot(first_task, 0, opt);
  // Gives up after 100000 steps of 10 simulated ms, or at once when the CPU halts; the result is
  // true only if the body returned.
  for (int i = 0; i < 100000 && !g_done && !cpu_halted(); i++) harness_run_for(10 * SIM_MS);
  return g_done;
}

void nftl_bench_factory_bad(uint32_t block) {
  nftl_fake_nand& f = fake();
  f.spare_at(block, 0)[mark_pos(f)] = 0;
}

void nftl_bench_power_loss(int id) {
  nftl_ctx* c = nftl_api_get_part(id);
  // RAM starts afresh: give the pool back what the context held, so that many cuts fit one board.
  for (void* raw : {c->page_raw, c->spare_raw, c->bad_raw, c->ta_image_raw})
    if (raw) rel_mpl(MEM_POOL_CACHED, raw);
  // lba_tbl may point into the table-area image, whose block was released just above; only a table
  // with its own allocation goes back to the pool.
  if (c->lba_tbl && !(c->ta_image && reinterpret_cast<uint8_t*>(c->lba_tbl) == c->ta_reg[0]))
    rel_mpl(MEM_POOL_CACHED, c->lba_tbl);
  if (c->pba_tbl) rel_mpl(MEM_POOL_CACHED, c->pba_tbl);
  c->id = id;
  nftl_clear_ctx(c);
}

// ---- The services the layer calls ----

int printk(const char* fmt, ...) {
  // Longer messages are cut to 255 characters, which limits what printed() can find.
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fake().prints.emplace_back(line);
  return 0;
}

int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int) {
  VP blk = nullptr;
  // alloc_fail is keyed by the padded size: a 2048-byte request aligned to 32 fails on the entry
  // 2112.
  if (fake().alloc_fail.count(size + 2 * align)) return -1;
  // Rounding up skips at most align - 1 bytes, which the padding covers. Release needs the raw
  // pointer, not the aligned one.
  if (pget_mpl(MEM_POOL_CACHED, size + 2 * align, &blk) != E_OK) return -1;
  *raw = blk;
  *aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(blk) + align - 1) / align * align);
  return 0;
}

int rel_align_buf(void* raw, int) { return rel_mpl(MEM_POOL_CACHED, raw) == E_OK ? 0 : -1; }

// ---- The block API ----

nand_dev* nand_get_dev() { return g_published ? &g_dev : nullptr; }
int nand_media_present() { return g_published && g_dev.identified; }

int nand_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return read_run(block, page, pages, buf, area);
}
int nand_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area) {
  return prog_run(block, page, pages, buf, area);
}
int nand_erase_block(uint32_t block) { return erase_one(block); }
int nand_is_bad_blk(uint32_t block) { return classify(block); }

int nand_oread(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  // The partition's base is added here, so the fault sets always hold absolute block numbers.
  return read_run(base + block, page, pages, buf, area);
}
int nand_oprog(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area) {
  return prog_run(base + block, page, pages, buf, area);
}
int nand_oerase(uint32_t base, uint32_t block) { return erase_one(base + block); }

namespace {

// A page copy inside the chip: the source's bits as they are, spare and all.
int copy_page(uint32_t src, uint32_t page, uint32_t dst, bool mark_src) {
  nftl_fake_nand& f = fake();
  if (src >= f.blocks || dst >= f.blocks || page >= f.ppb) return NAND_OP_DRIVER_ER;
  // A failing source is reported before the budget is touched, and a cut copy leaves the
  // destination unchanged.
  if (fails_read(src)) return read_failed(src, mark_src);
  if (cut_now()) throw nftl_power_cut{};
  f.copies++;
  f.page_programs++;
  and_into(f.main_at(dst, page), f.main_at(src, page), f.page);
  // Check bytes and any mark in the source's spare are carried over as they are, not computed
  // anew.
  and_into(f.spare_at(dst, page), f.spare_at(src, page), f.spare);
  if (f.prog_fail.count(dst)) return mark_bad(dst) ? NAND_OP_PROG_ER : NAND_OP_MARK_BBLK_ER;
  return 0;
}

}   // namespace

int nand_oread_unmarked(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return read_run(base + block, page, pages, buf, area, false);
}

int nand_ocopy_page_unmarked(uint32_t base, uint32_t src, uint32_t page, uint32_t dst) {
  // Only the source goes unmarked; a destination that fails to program is still marked.
  return copy_page(base + src, page, base + dst, false);
}

int nand_ocopy_page(uint32_t base, uint32_t src, uint32_t page, uint32_t dst) {
  return copy_page(base + src, page, base + dst, true);
}
int nand_oread_sectors(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf,
                       int area) {
  nftl_fake_nand& f = fake();
  block += base;
  if (area != NAND_AREA_MAIN_ECC && area != NAND_AREA_MAIN) return NAND_OP_DRIVER_ER;
  // Counts four sectors a page, as on 2048-byte pages: page 3 sector 2 is sector 14, at byte 7168
  // of the block. Unlike read_run, the run must end inside its block.
  uint32_t first = page * 4 + sector;
  if (block >= f.blocks || first + sectors > f.ppb * 4) return NAND_OP_DRIVER_ER;
  if (area == NAND_AREA_MAIN_ECC && fails_read(block)) return mark_bad(block) ? NAND_OP_READ_ER : NAND_OP_MARK_BBLK_ER;
  std::memcpy(buf, f.main_at(block, 0) + first * 512, sectors * 512);
  f.reads++;
  return 0;
}

int nand_erase_part_blocks(int part, int skip_marked) {
  const nand_part_geom& g = g_dev.part[part];
  for (uint32_t b = g.first_block; b < g.first_block + g.total_blocks; b++) {
    int cls = classify(b);
    // With skip_marked set, any marked block is left alone. Without it late-marked blocks are
    // erased too, which clears their marks if the erase succeeds.
    if (skip_marked ? cls != NAND_BLK_GOOD : (cls == NAND_BLK_FACTORY_BAD || cls == NAND_BLK_UNKNOWN)) continue;
    // A failed erase is tolerated once the block carries a mark; if it still looks good, the walk
    // stops with -1.
    if (erase_one(b) < 0 && classify(b) == NAND_BLK_GOOD) return -1;
  }
  return 0;
}
int nand_erase_part_test1(int part) { return nand_erase_part_blocks(part, 0); }
int nand_erase_part_test2(int part) { return nand_erase_part_blocks(part, 0); }

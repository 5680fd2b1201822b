// The NAND block API: page, sector and spare transfers addressed by (block, page), block erase, page
// copy, bad-block classification and marking, and whole-partition erase. It turns the host results and
// the chip status into the driver's codes, marks a block bad when a program, erase or uncorrectable
// read fails, and logs every failure with the card manager's slot 0 (drive a:).
//
// Every public entry takes the NAND lock (once the lock exists) and checks its arguments against the
// device; the helpers below the entries never lock, so a multi-step operation runs under one lock.
#include <cstring>

#include "kernel.h"
#include "src/storage/fwpart.h"
#include "src/storage/nand/nand_drv.h"
#include "src/storage/scardmgr.h"
#include "src/storage/task_stop.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr int NAND_SLOT = 0;
constexpr uint32_t SECTOR = 512;
constexpr uint32_t MAX_SPARE = 64;
constexpr uint32_t MARK_PAGES = 4;           // pages 0-3 carry the bad-block marker
constexpr uint32_t FACTORY_MARK_PAGES = 2;   // a marker in pages 0-1 is the maker's
constexpr uint32_t SPARE_SECTION = 16;
constexpr uint32_t MARK_BYTE_SMALL = 5;   // in the 16-byte spare of 512-byte pages
constexpr uint8_t MARK_BAD = 0;
constexpr uint32_t ALIGN_BUF = 32;

nand_lock g_lock;

// Held for the life of one public entry.
struct lock_hold {
  bool held = false;
  lock_hold() {
    if (g_lock.enabled && g_lock.mtx > 0 && !sns_ctx()) held = loc_mtx(g_lock.mtx) == E_OK;
  }
  ~lock_hold() {
    if (held) unl_mtx(g_lock.mtx);
  }
  lock_hold(const lock_hold&) = delete;
  lock_hold& operator=(const lock_hold&) = delete;
};

nand_dev* device() {
  nand_dev* d = nand_get_dev();
  return d && d->identified ? d : nullptr;
}

uint32_t total_blocks(const nand_dev* d) { return d->banks * d->blocks_per_chip; }
bool spare_area(int area) { return area == NAND_AREA_SPARE || area == NAND_AREA_SPARE_ECC; }
bool valid_area(int area) { return area >= NAND_AREA_MAIN && area <= NAND_AREA_SPARE_ECC; }
int ecc_mode(int area) {
  static const int MODE[] = {0, 0, 2, 1};
  return MODE[area];
}
uint32_t unit_bytes(const nand_dev* d, int area) { return spare_area(area) ? d->spare_size : d->page_size; }
uint32_t section_bytes(const nand_dev* d) { return d->spare_size / d->sectors_per_page; }

uint64_t page_addr(const nand_dev* d, uint32_t block, uint32_t page) {
  return (uint64_t{block} * d->pages_per_block + page) * d->page_size;
}

uint64_t sector_addr(const nand_dev* d, uint32_t block, uint32_t page, uint32_t sector, int area) {
  if (spare_area(area)) return page_addr(d, block, page) + sector * section_bytes(d);
  return ((uint64_t{block} * d->pages_per_block + page) * d->sectors_per_page + sector) * SECTOR;
}

int log_result(int code) {
  if (code < 0) {
    const char* text = nand_strerror(code);
    scardmgr_log_ioerr(NAND_SLOT, code, text ? text : "");
  }
  return code;
}

// The chip status after a program or erase: fail gives the operation's code, no ready bit -6.
int status_result(uint32_t status, int fail_code) {
  if (status & NAND_STATUS_BIT_FAIL) return fail_code;
  if (!(status & NAND_STATUS_BIT_READY)) return NAND_OP_NOT_READY_ER;
  return 0;
}

bool pages_fit(const nand_dev* d, uint32_t block, uint32_t page, uint32_t pages) {
  return block < total_blocks(d) && page < d->pages_per_block && pages <= d->pages_per_block - page;
}

int classify(nand_dev* d, uint32_t block);
int mark(nand_dev* d, uint32_t block, uint8_t value);

// A failed block is marked; a marking that does not hold turns the result into -7.
int mark_after(nand_dev* d, uint32_t block, int code, bool do_mark) {
  if (do_mark && mark(d, block, MARK_BAD) != 0) return NAND_OP_MARK_BBLK_ER;
  return code;
}

int read_block(nand_dev* d, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area, bool do_mark,
               bool once = false) {
  if (!pages_fit(d, block, page, pages) || !valid_area(area) || !buf) return NAND_OP_DRIVER_ER;
  if (pages == 0) return 0;
  nand_host* h = nand_get_host();
  uint64_t addr = page_addr(d, block, page);
  uint32_t len = pages * unit_bytes(d, area);
  int r = once ? d->ops.read_once(h, d, addr, buf, len, area, ecc_mode(area))
               : d->ops.read(h, d, addr, buf, len, area, ecc_mode(area));
  if (r == NAND_HOST_ECC_ER) return mark_after(d, block, NAND_OP_READ_ER, do_mark);
  return r < 0 ? NAND_OP_DRIVER_ER : 0;
}

// One request per page: the status register tells of the last page a request programmed only, so a
// run in one request would report a page that failed amid it as written.
int prog_block(nand_dev* d, uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area, bool do_mark) {
  if (!pages_fit(d, block, page, pages) || !valid_area(area) || !buf) return NAND_OP_DRIVER_ER;
  nand_host* h = nand_get_host();
  uint32_t unit = unit_bytes(d, area);
  for (uint32_t i = 0; i < pages; i++) {
    if (d->ops.program(h, d, page_addr(d, block, page + i), buf + size_t{i} * unit, unit, area, ecc_mode(area)) < 0)
      return NAND_OP_DRIVER_ER;
    int r = status_result(d->ops.get_status(h, d), NAND_OP_PROG_ER);
    if (r == NAND_OP_PROG_ER) return mark_after(d, block, r, do_mark);
    if (r != 0) return r;
  }
  return 0;
}

int erase_block(nand_dev* d, uint32_t block, bool do_mark) {
  if (block >= total_blocks(d)) return NAND_OP_DRIVER_ER;
  nand_host* h = nand_get_host();
  if (d->ops.erase(h, d, page_addr(d, block, 0)) < 0) return NAND_OP_DRIVER_ER;
  int r = status_result(d->ops.get_status(h, d), NAND_OP_ERASE_ER);
  return r == NAND_OP_ERASE_ER ? mark_after(d, block, r, do_mark) : r;
}

// Runs of pages from (block, page) on, split at block ends.
template <typename Buf, typename Op>
int span_blocks(nand_dev* d, uint32_t block, uint32_t page, uint32_t pages, Buf buf, int area, Op op) {
  if (!valid_area(area) || !buf || page >= d->pages_per_block) return NAND_OP_DRIVER_ER;
  // A run that would leave the device is refused whole, before any of it is transferred.
  if (uint64_t{block} * d->pages_per_block + page + pages > uint64_t{total_blocks(d)} * d->pages_per_block)
    return NAND_OP_DRIVER_ER;
  uint32_t unit = unit_bytes(d, area);
  while (pages > 0) {
    uint32_t n = d->pages_per_block - page;
    if (n > pages) n = pages;
    int r = op(block, page, n, buf);
    if (r != 0) return r;
    buf += size_t{n} * unit;
    pages -= n;
    block++;
    page = 0;
  }
  return 0;
}

uint32_t marker_offset(const nand_dev* d) { return d->spare_size == 16 ? MARK_BYTE_SMALL : 0; }

int classify(nand_dev* d, uint32_t block) {
  if (d->spare_size != 16 && d->spare_size != MAX_SPARE) {
    printk("Unknown spare size, treat this block as bad block");
    return NAND_BLK_UNKNOWN;
  }
  uint8_t spare[MARK_PAGES * MAX_SPARE];
  if (read_block(d, block, 0, MARK_PAGES, spare, NAND_AREA_SPARE, false) != 0) {
    printk("nand_read failed, treat this block as bad block");
    return NAND_BLK_FACTORY_BAD;
  }
  for (uint32_t p = 0; p < MARK_PAGES; p++) {
    if (spare[p * d->spare_size + marker_offset(d)] == 0xff) continue;
    return p < FACTORY_MARK_PAGES ? NAND_BLK_FACTORY_BAD : NAND_BLK_LATE_BAD;
  }
  return NAND_BLK_GOOD;
}

// The mark goes into pages 2 and 3 only: pages 0 and 1 keep telling the maker's marks apart. The four
// spares are programmed one request each, every one whatever became of the others (a request's status
// tells of its last page only, and one mark that holds is enough); the marks read back decide.
int mark(nand_dev* d, uint32_t block, uint8_t value) {
  uint8_t spare[MARK_PAGES * MAX_SPARE];
  memset(spare, 0xff, sizeof spare);
  for (uint32_t p = FACTORY_MARK_PAGES; p < MARK_PAGES; p++) {
    uint8_t* s = spare + p * d->spare_size;
    if (d->spare_size == 16)
      s[MARK_BYTE_SMALL] = value;
    else
      for (uint32_t sec = 0; sec < d->spare_size / SPARE_SECTION; sec++) s[sec * SPARE_SECTION] = value;
  }
  for (uint32_t p = 0; p < MARK_PAGES; p++)
    prog_block(d, block, p, 1, spare + p * d->spare_size, NAND_AREA_SPARE, false);
  return classify(d, block) == NAND_BLK_GOOD ? NAND_OP_DRIVER_ER : 0;
}

// ---- Sector transfers ----

bool sectors_fit(const nand_dev* d, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors) {
  if (block >= total_blocks(d) || page >= d->pages_per_block || sector >= d->sectors_per_page) return false;
  uint32_t first = page * d->sectors_per_page + sector;
  return sectors <= d->sectors_per_block - first;
}

uint32_t sector_bytes(const nand_dev* d, int area) { return spare_area(area) ? section_bytes(d) : SECTOR; }

int read_page_sectors(nand_dev* d, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf,
                      int area) {
  if (!valid_area(area) || !buf || !sectors_fit(d, block, page, sector, sectors)) return NAND_OP_DRIVER_ER;
  if (sectors == 0) return 0;
  nand_host* h = nand_get_host();
  int r = d->ops.read(h, d, sector_addr(d, block, page, sector, area), buf, sectors * sector_bytes(d, area), area,
                      ecc_mode(area));
  if (r == NAND_HOST_ECC_ER) return mark_after(d, block, NAND_OP_READ_ER, true);
  return r < 0 ? NAND_OP_DRIVER_ER : 0;
}

int prog_page_sectors(nand_dev* d, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, const uint8_t* buf,
                      int area) {
  if (!valid_area(area) || !buf || !sectors_fit(d, block, page, sector, sectors)) return NAND_OP_DRIVER_ER;
  if (sectors == 0) return 0;
  nand_host* h = nand_get_host();
  uint64_t addr = sector_addr(d, block, page, sector, area);
  if (d->ops.program(h, d, addr, buf, sectors * sector_bytes(d, area), area, ecc_mode(area)) < 0)
    return NAND_OP_DRIVER_ER;
  if (sector + sectors > d->sectors_per_page)
    printk("Warning: multiple pages write, but only check the last page's status!");
  uint32_t status = 0;
  if (d->ops.read_status(h, d, page_addr(d, block, page), &status) < 0) return NAND_OP_DRIVER_ER;
  int r = status_result(status, NAND_OP_PROG_ER);
  return r == NAND_OP_PROG_ER ? mark_after(d, block, r, true) : r;
}

// A sector position with sector and page carried into pages and blocks.
struct sector_pos {
  uint32_t block, page, sector;
};

bool normalise(const nand_dev* d, sector_pos& p) {
  p.page += p.sector / d->sectors_per_page;
  p.sector %= d->sectors_per_page;
  p.block += p.page / d->pages_per_block;
  p.page %= d->pages_per_block;
  return p.block < total_blocks(d);
}

// Head and tail pages go through a whole-page buffer (the lock's bounce page for main data, a stack
// page for spare sections); whole pages move straight, one request per run inside a block.
template <typename Buf, typename Partial, typename Whole>
int sector_run(nand_dev* d, sector_pos p, uint32_t sectors, Buf buf, int area, Partial partial, Whole whole) {
  if (!valid_area(area) || !buf || d->sectors_per_page == 0) return NAND_OP_DRIVER_ER;
  uint64_t first = (uint64_t{p.block} * d->pages_per_block + p.page) * d->sectors_per_page + p.sector;
  if (first + sectors > uint64_t{total_blocks(d)} * d->sectors_per_block) return NAND_OP_DRIVER_ER;
  uint32_t unit = sector_bytes(d, area);
  while (sectors > 0) {
    if (!normalise(d, p)) return NAND_OP_DRIVER_ER;
    uint32_t n;
    int r;
    if (p.sector != 0 || sectors < d->sectors_per_page) {
      n = d->sectors_per_page - p.sector;
      if (n > sectors) n = sectors;
      r = partial(p, n, buf);
    } else {
      uint32_t pages = sectors / d->sectors_per_page;
      if (pages > d->pages_per_block - p.page) pages = d->pages_per_block - p.page;
      n = pages * d->sectors_per_page;
      r = whole(p, n, buf);
    }
    if (r != 0) return r;
    buf += size_t{n} * unit;
    sectors -= n;
    p.sector += n;
  }
  return 0;
}

uint8_t* partial_page(int area, uint8_t* stack_page) { return spare_area(area) ? stack_page : g_lock.page; }

int read_sectors(nand_dev* d, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf,
                 int area) {
  uint8_t spare_page[MAX_SPARE];
  uint32_t unit = sector_bytes(d, area);
  if (!spare_area(area) && !g_lock.page) return NAND_OP_DRIVER_ER;
  return sector_run(
      d, sector_pos{block, page, sector}, sectors, buf, area,
      [&](const sector_pos& p, uint32_t n, uint8_t* out) {
        uint8_t* tmp = partial_page(area, spare_page);
        int r = read_page_sectors(d, p.block, p.page, 0, d->sectors_per_page, tmp, area);
        if (r == 0) memcpy(out, tmp + p.sector * unit, size_t{n} * unit);
        return r;
      },
      [&](const sector_pos& p, uint32_t n, uint8_t* out) {
        return read_page_sectors(d, p.block, p.page, 0, n, out, area);
      });
}

int write_sectors(nand_dev* d, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, const uint8_t* buf,
                  int area) {
  uint8_t spare_page[MAX_SPARE];
  uint32_t unit = sector_bytes(d, area);
  if (!spare_area(area) && !g_lock.page) return NAND_OP_DRIVER_ER;
  return sector_run(
      d, sector_pos{block, page, sector}, sectors, buf, area,
      [&](const sector_pos& p, uint32_t n, const uint8_t* in) {
        uint8_t* tmp = partial_page(area, spare_page);
        // The sectors not written stay erased.
        memset(tmp, 0xff, size_t{d->sectors_per_page} * unit);
        memcpy(tmp + p.sector * unit, in, size_t{n} * unit);
        return prog_page_sectors(d, p.block, p.page, 0, d->sectors_per_page, tmp, area);
      },
      [&](const sector_pos& p, uint32_t n, const uint8_t* in) {
        return prog_page_sectors(d, p.block, p.page, 0, n, in, area);
      });
}

// ---- Page copy ----

bool copyback_allowed(const nand_dev* d, uint32_t src, uint32_t dst) {
  if (d->copyback_mode == 0 || d->copyback_mask == 0) return false;
  if (src / d->blocks_per_chip != dst / d->blocks_per_chip) return false;
  uint32_t plane_bits = d->copyback_mask & (d->blocks_per_chip - 1);
  return (plane_bits & src) == (plane_bits & dst);
}

int copyback_page(nand_dev* d, uint32_t src, uint32_t page, uint32_t dst) {
  if (!pages_fit(d, src, page, 1) || !pages_fit(d, dst, page, 1)) return NAND_OP_DRIVER_ER;
  nand_host* h = nand_get_host();
  if (d->ops.copyback(h, d, page_addr(d, src, page), static_cast<uint32_t>(page_addr(d, dst, page))) < 0)
    return NAND_OP_DRIVER_ER;
  int r = status_result(d->ops.get_status(h, d), NAND_OP_PROG_ER);
  return r == NAND_OP_PROG_ER ? mark_after(d, dst, r, true) : r;
}

// Through memory: the controller corrects the main data on the way in and writes fresh check bytes on
// the way out. The source's own check bytes are left out of the spare programmed after it: a bit gone
// wrong there would otherwise be ANDed into the fresh ones.
int copy_page_rw(nand_dev* d, uint32_t src, uint32_t page, uint32_t dst, bool mark_src = true) {
  if (!g_lock.page || d->page_size > NAND_LOCK_PAGE || d->spare_size > MAX_SPARE) return NAND_OP_DRIVER_ER;
  int r = read_block(d, src, page, 1, g_lock.page, NAND_AREA_MAIN_ECC, mark_src);
  if (r == 0) r = prog_block(d, dst, page, 1, g_lock.page, NAND_AREA_MAIN_ECC, true);
  uint8_t spare[MAX_SPARE];
  if (r == 0) r = read_block(d, src, page, 1, spare, NAND_AREA_SPARE, mark_src);
  if (r == 0) {
    for (uint32_t s = 0; s < d->sectors_per_page; s++) memset(spare + nand_spare_pos_of(d, s).main_code, 0xff, 3);
    r = prog_block(d, dst, page, 1, spare, NAND_AREA_SPARE, true);
  }
  return r;
}

// Whether the source page's main data still agree with their check bytes. The chip's copy-back moves
// the bits as they are, errors and all, and copies the old check bytes with them: over repeated
// rewrites of a block such errors would pile up in one sector until the controller can no longer
// correct it. 1: clean, 0: some sector needs the controller's correction, negative: the read failed.
int page_clean(nand_dev* d, uint32_t block, uint32_t page) {
  if (!g_lock.page || d->page_size > NAND_LOCK_PAGE || d->spare_size > MAX_SPARE) return NAND_OP_DRIVER_ER;
  uint8_t spare[MAX_SPARE];
  int r = read_block(d, block, page, 1, g_lock.page, NAND_AREA_MAIN, false);
  if (r == 0) r = read_block(d, block, page, 1, spare, NAND_AREA_SPARE, false);
  if (r < 0) return r;
  return nand_main_codes_match(d, spare, g_lock.page) ? 1 : 0;
}

// Copy-back for pages that read clean; a page with an error goes through memory to be corrected, and
// one the controller cannot correct fails with the read error (the source marked bad, unless
// `mark_src` is false) for the caller.
int copy_page(nand_dev* d, uint32_t src, uint32_t page, uint32_t dst, bool mark_src = true) {
  if (!copyback_allowed(d, src, dst)) return copy_page_rw(d, src, page, dst, mark_src);
  if (!pages_fit(d, src, page, 1) || !pages_fit(d, dst, page, 1)) return NAND_OP_DRIVER_ER;
  int clean = page_clean(d, src, page);
  if (clean < 0) return clean;
  return clean ? copyback_page(d, src, page, dst) : copy_page_rw(d, src, page, dst, mark_src);
}

// ---- Partition erase ----

struct block_range {
  uint32_t first, end;
};

bool part_range(const nand_dev* d, int part, block_range* out) {
  if (part < 0 || part >= NAND_PARTS) return false;
  const nand_layout_entry& e = d->layout.part[part];
  uint64_t end = uint64_t{e.first_block} + e.blocks;
  if (end > total_blocks(d)) return false;
  *out = block_range{e.first_block, static_cast<uint32_t>(end)};
  return true;
}

// A block that failed: marked bad, or the whole operation stops when even that does not hold.
bool mark_or_stop(nand_dev* d, uint32_t block) {
  if (mark(d, block, MARK_BAD) == 0) return true;
  printk("nand_mark_bad_blkfailed at %u", block);
  return false;
}

// Erase, program every page from the zero pattern and read it back (main pass, area 2), erase, the
// same for the spares (area 1), erase. Returns whether the block passed the compared passes.
bool test_block(nand_dev* d, uint32_t block, uint8_t* pattern, uint8_t* readback, bool compare_main) {
  uint32_t ppb = d->pages_per_block;
  size_t main_bytes = size_t{ppb} * d->page_size, spare_bytes = size_t{ppb} * d->spare_size;
  if (erase_block(d, block, false) != 0) return false;
  memset(readback, 0xff, main_bytes);
  if (prog_block(d, block, 0, ppb, pattern, NAND_AREA_MAIN_ECC, false) != 0) return false;
  if (read_block(d, block, 0, ppb, readback, NAND_AREA_MAIN_ECC, false) != 0) return false;
  if (compare_main && memcmp(pattern, readback, main_bytes) != 0) return false;
  if (erase_block(d, block, false) != 0) return false;
  memset(readback, 0xff, spare_bytes);
  if (prog_block(d, block, 0, ppb, pattern, NAND_AREA_SPARE, false) != 0) return false;
  if (read_block(d, block, 0, ppb, readback, NAND_AREA_SPARE, false) != 0) return false;
  if (memcmp(pattern, readback, spare_bytes) != 0) return false;
  return erase_block(d, block, false) == 0;
}

int erase_part_test(int part, bool compare_main) {
  nand_dev* d = device();
  block_range range;
  if (!d || !part_range(d, part, &range)) return log_result(NAND_OP_DRIVER_ER);
  uint32_t bytes = d->pages_per_block * d->page_size;
  int result = 0;
  lock_hold hold;
  for (uint32_t b = range.first; b < range.end; b++) {
    // A whole partition takes long: a stop may land between two blocks, never inside one's commands,
    // and the block's buffers are taken and given back inside, so that such a stop leaves none.
    ff_stop_deferred one;
    int cls = classify(d, b);
    if (cls != NAND_BLK_GOOD && cls != NAND_BLK_LATE_BAD) {
      fwprog_print_bad_block(b, cls);
      continue;
    }
    void *pattern_raw = nullptr, *read_raw = nullptr, *pattern = nullptr, *readback = nullptr;
    if (get_align_buf(&pattern, &pattern_raw, bytes, ALIGN_BUF, 1) != 0 ||
        get_align_buf(&readback, &read_raw, bytes, ALIGN_BUF, 1) != 0) {
      printk("get_align_buf failed");
      if (pattern_raw) rel_align_buf(pattern_raw, 1);
      result = NAND_OP_DRIVER_ER;
      break;
    }
    memset(pattern, 0, bytes);
    bool passed = test_block(d, b, static_cast<uint8_t*>(pattern), static_cast<uint8_t*>(readback), compare_main);
    rel_align_buf(read_raw, 1);
    rel_align_buf(pattern_raw, 1);
    if (passed) continue;
    if (!mark_or_stop(d, b)) {
      result = NAND_OP_DRIVER_ER;
      break;
    }
  }
  return log_result(result);
}

// A public entry on the identified device under the NAND lock, its result logged. A stop never lands
// inside one: the controller would go on with its command into a buffer the stop gives back, and the
// write-protect line a program or erase lifts would stay lifted.
template <typename Fn>
int entry(Fn fn) {
  nand_dev* d = device();
  if (!d) return log_result(NAND_OP_DRIVER_ER);
  ff_stop_deferred whole;
  lock_hold hold;
  return log_result(fn(d));
}

}   // namespace

nand_lock* nand_get_lock() { return &g_lock; }

int nand_lock_create() {
  g_lock = nand_lock{};
  T_CMTX cm = {TA_TPRI, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) return -1;
  g_lock.mtx = static_cast<ID>(m);
  void *aligned = nullptr, *raw = nullptr;
  if (get_align_buf(&aligned, &raw, NAND_LOCK_PAGE, 8, 1) != 0) return -1;
  g_lock.page = static_cast<uint8_t*>(aligned);
  g_lock.raw = raw;
  g_lock.enabled = 1;
  return 0;
}

// ---- Page transfers ----

int nand_read_block_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return entry([&](nand_dev* d) { return read_block(d, block, page, pages, buf, area, true); });
}

int nand_prog_block_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area) {
  return entry([&](nand_dev* d) { return prog_block(d, block, page, pages, buf, area, true); });
}

int nand_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return entry([&](nand_dev* d) {
    return span_blocks(d, block, page, pages, buf, area, [&](uint32_t b, uint32_t p, uint32_t n, uint8_t* out) {
      return read_block(d, b, p, n, out, area, true);
    });
  });
}

int nand_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area) {
  return entry([&](nand_dev* d) {
    return span_blocks(d, block, page, pages, buf, area, [&](uint32_t b, uint32_t p, uint32_t n, const uint8_t* in) {
      return prog_block(d, b, p, n, in, area, true);
    });
  });
}

int nand_raw_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return entry([&](nand_dev* d) {
    return span_blocks(d, block, page, pages, buf, area, [&](uint32_t b, uint32_t p, uint32_t n, uint8_t* out) {
      return read_block(d, b, p, n, out, area, false);
    });
  });
}

// The single-attempt form: what the chip gives at the first read, without the retries.
int nand_raw_read_pages_alt(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return entry([&](nand_dev* d) {
    return span_blocks(d, block, page, pages, buf, area, [&](uint32_t b, uint32_t p, uint32_t n, uint8_t* out) {
      return read_block(d, b, p, n, out, area, false, true);
    });
  });
}

int nand_raw_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area) {
  return entry([&](nand_dev* d) {
    return span_blocks(d, block, page, pages, buf, area, [&](uint32_t b, uint32_t p, uint32_t n, const uint8_t* in) {
      return prog_block(d, b, p, n, in, area, false);
    });
  });
}

int nand_raw_erase_block(uint32_t block) {
  return entry([&](nand_dev* d) { return erase_block(d, block, false); });
}

// ---- Sectors ----

int nand_read_page_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf, int area) {
  return entry([&](nand_dev* d) { return read_page_sectors(d, block, page, sector, sectors, buf, area); });
}

int nand_prog_page_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, const uint8_t* buf,
                           int area) {
  return entry([&](nand_dev* d) { return prog_page_sectors(d, block, page, sector, sectors, buf, area); });
}

int nand_read_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf, int area) {
  return entry([&](nand_dev* d) { return read_sectors(d, block, page, sector, sectors, buf, area); });
}

int nand_write_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, const uint8_t* buf, int area) {
  return entry([&](nand_dev* d) { return write_sectors(d, block, page, sector, sectors, buf, area); });
}

// ---- Blocks ----

int nand_erase_block(uint32_t block) {
  return entry([&](nand_dev* d) { return erase_block(d, block, true); });
}

int nand_is_bad_blk(uint32_t block) {
  nand_dev* d = device();
  if (!d || block >= total_blocks(d)) return NAND_BLK_FACTORY_BAD;
  ff_stop_deferred whole;
  lock_hold hold;
  return classify(d, block);
}

int nand_mark_bad_blk(uint32_t block) { return nand_set_bad_mark(block, MARK_BAD); }

int nand_set_bad_mark(uint32_t block, uint8_t value) {
  return entry([&](nand_dev* d) { return block < total_blocks(d) ? mark(d, block, value) : NAND_OP_DRIVER_ER; });
}

int nand_copy_page(uint32_t src_block, uint32_t page, uint32_t dst_block) {
  return entry([&](nand_dev* d) { return copy_page(d, src_block, page, dst_block); });
}

int nand_copy_page_unmarked(uint32_t src_block, uint32_t page, uint32_t dst_block) {
  return entry([&](nand_dev* d) { return copy_page(d, src_block, page, dst_block, false); });
}

int nand_copy_page_rw(uint32_t src_block, uint32_t page, uint32_t dst_block) {
  return entry([&](nand_dev* d) { return copy_page_rw(d, src_block, page, dst_block); });
}

int nand_copyback_page(uint32_t src_block, uint32_t page, uint32_t dst_block) {
  return entry([&](nand_dev* d) { return copyback_page(d, src_block, page, dst_block); });
}

// ---- Chip ----

int nand_reset() {
  return entry([&](nand_dev* d) { return d->ops.reset(nand_get_host(), d) < 0 ? NAND_OP_DRIVER_ER : 0; });
}

int nand_read_status_chip(uint32_t* status, int bank) {
  return entry([&](nand_dev* d) {
    if (!status || bank < 0 || static_cast<uint32_t>(bank) >= d->banks) return NAND_OP_DRIVER_ER;
    uint64_t addr = page_addr(d, static_cast<uint32_t>(bank) * d->blocks_per_chip, 0);
    return d->ops.read_status(nand_get_host(), d, addr, status) < 0 ? NAND_OP_DRIVER_ER : 0;
  });
}

int nand_read_id_chip(uint8_t* id, int bank) {
  return entry([&](nand_dev* d) {
    if (!id || bank < 0 || static_cast<uint32_t>(bank) >= d->banks) return NAND_OP_DRIVER_ER;
    uint32_t word = 0;
    uint64_t addr = page_addr(d, static_cast<uint32_t>(bank) * d->blocks_per_chip, 0);
    if (d->ops.read_id(nand_get_host(), d, addr, &word) < 0) return NAND_OP_DRIVER_ER;
    *id = static_cast<uint8_t>(word);
    return 0;
  });
}

// ---- Partition-relative forms ----

int nand_oread(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return nand_read_pages(base + block, page, pages, buf, area);
}
int nand_oprog(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, int area) {
  return nand_prog_pages(base + block, page, pages, buf, area);
}
int nand_oerase(uint32_t base, uint32_t block) { return nand_erase_block(base + block); }
int nand_ocopy_page(uint32_t base, uint32_t src_block, uint32_t page, uint32_t dst_block) {
  return nand_copy_page(base + src_block, page, base + dst_block);
}
int nand_oread_unmarked(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, int area) {
  return nand_raw_read_pages(base + block, page, pages, buf, area);
}
int nand_ocopy_page_unmarked(uint32_t base, uint32_t src_block, uint32_t page, uint32_t dst_block) {
  return nand_copy_page_unmarked(base + src_block, page, base + dst_block);
}
int nand_oread_sectors(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors, uint8_t* buf,
                       int area) {
  return nand_read_sectors(base + block, page, sector, sectors, buf, area);
}
int nand_owrite_sectors(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t sectors,
                        const uint8_t* buf, int area) {
  return nand_write_sectors(base + block, page, sector, sectors, buf, area);
}

// ---- Whole partitions ----

int nand_erase_part_blocks(int part, int skip_marked) {
  nand_dev* d = device();
  if (!d) return log_result(NAND_OP_DRIVER_ER);
  lock_hold hold;
  block_range range;
  if (!part_range(d, part, &range)) return log_result(NAND_OP_DRIVER_ER);
  for (uint32_t b = range.first; b < range.end; b++) {
    // A whole partition takes long: a stop may land between two blocks, never inside one's commands.
    ff_stop_deferred one;
    int cls = classify(d, b);
    if (skip_marked && cls != NAND_BLK_GOOD) continue;
    // The maker's marks and blocks of unknown kind stay; a mark of this system is erased with the block.
    if (cls != NAND_BLK_GOOD && cls != NAND_BLK_LATE_BAD) {
      fwprog_print_bad_block(b, cls);
      continue;
    }
    if (erase_block(d, b, false) == 0) continue;
    if (!mark_or_stop(d, b)) return log_result(NAND_OP_DRIVER_ER);
  }
  return log_result(0);
}

int nand_erase_part_test1(int part) { return erase_part_test(part, false); }
int nand_erase_part_test2(int part) { return erase_part_test(part, true); }

// NAND test commands: the low-level self-test on the host operations (no bad-block marking), and the
// raw-block operations of "flash_op" on the block API. Commands answer on the shell; the low-level test
// and the wear-out loop's running count report through the debug print.
#include "src/storage/nand/nand_tcmds.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kernel.h"
#include "platform/fat/prfile2.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwpart.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nand/nand_drv.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

namespace {

// Bits of the chip's status byte. Bit 0 set means the last erase or program failed, bit 6 set
// means the chip is ready. So 0xc0 passes both tests, 0xc1 is a failed operation on a ready chip,
// and 0x80 is a chip that is still busy.
constexpr uint8_t STATUS_FAIL = 1u << 0;
constexpr uint8_t STATUS_READY = 1u << 6;
constexpr uint32_t SECTOR = 512;
constexpr uint32_t SECTION = 16;        // spare bytes per 512 bytes of main data
constexpr uint32_t TEST_BLOCK = 1022;   // and the block after it, in every bank
// Two-bit values the host puts into the command control word, from bit 18 up for a read and from
// bit 16 up for a program. On a read, a value other than 0 also switches on the ECC bit of the
// flash-I/O control.
constexpr int ECC_NONE = 0, ECC_SPARE = 1, ECC_MAIN = 2;
constexpr uint32_t BAD_MARK_PAGES = 4;
constexpr int SLOT_NAND = 0, SLOT_CARD = 3;
constexpr const char* THRUPUT_LOG = "d:\\cf_log.csv";
constexpr uint32_t THRUPUT_DEFAULT_BS = 0x10000;
// Bounds the static line table of cmd_thruput, which is indexed by area number. The argument check
// there refuses a larger count before the table is touched.
constexpr uint32_t THRUPUT_MAX_LINES = 64;
constexpr uint32_t DESTROY_REPORT_EVERY = 1000;

// Derives the ECC mode from the area, so that the two cannot disagree in a request of the
// low-level test. The plain main and spare areas get ECC_NONE: what is read there is the raw
// content, with nothing corrected.
int ecc_of_area(int area) {
  return area == NAND_AREA_MAIN_ECC ? ECC_MAIN : area == NAND_AREA_SPARE_ECC ? ECC_SPARE : ECC_NONE;
}

// The system time cut to 32 bits, good for differences only. Unsigned subtraction stays right over
// a wrap: from 0xfffffff0 to 0x00000010 gives 0x20, which is 32 ms.
uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// A number only when the whole word is one: a mistyped word names no block, rather than block 0 (the
// bootstrap's) or what its digits begin with.
bool parse_u32(const char* text, uint32_t* v) { return str_to_u32_whole(text, v) == 0; }

// A buffer from memory pool 1, returned on scope exit (and by the shell when the command is stopped).
struct pool_buf : quvsh_buf {
  explicit pool_buf(uint32_t size) : quvsh_buf(size, 8) {}
};

// ---- The low-level test ----

struct ll_test {
  nand_host* host;
  nand_dev* dev;
  uint8_t* wbuf;   // one block of random bytes
  // Shared scratch: a read through the test helpers replaces what it held. t_ecc builds its spare
  // image here and t_erase_blocks keeps its zeros here, so both send their read-back somewhere
  // else while they still need that content.
  uint8_t* rbuf;   // one block
  // Not constant over the run: t_spare copies the controller's code bytes into it, and the tests
  // after it program that changed image.
  uint8_t* sbuf;   // the spares of one block
  // Sizes in bytes, apart from ppb, the pages per block. With 2048-byte pages, 64-byte spares and
  // 64 pages, block_bytes is 131072 and spares_bytes is 4096.
  uint32_t page, spare, ppb, block_bytes, spares_bytes;
  // blk_b must be the block right after blk_a, because t_auto_status sends one request that runs
  // from the first into the second.
  uint32_t blk_a, blk_b;   // the two test blocks of bank 0

  // Byte address in the main data, also for spare accesses, where the area argument makes the
  // difference. The sum is done in 64 bits because high banks can pass 4 GB. Block 1022, page 0
  // with 64 pages of 2048 bytes is (1022 * 64 + 0) * 2048 = 0x7fc0000.
  uint64_t addr(uint32_t block, uint32_t pg) const { return (uint64_t{block} * ppb + pg) * page; }
  int erase(uint32_t block) { return dev->ops.erase(host, dev, addr(block, 0)); }
  int program(uint32_t block, uint32_t pg, const uint8_t* buf, uint32_t len, int area) {
    return dev->ops.program(host, dev, addr(block, pg), buf, len, area, ecc_of_area(area));
  }
  int read(uint32_t block, uint32_t pg, uint8_t* buf, uint32_t len, int area) {
    return dev->ops.read(host, dev, addr(block, pg), buf, len, area, ecc_of_area(area));
  }
  // One attempt, where read repeats a transfer that came back uncorrectable. For a test that
  // expects the ECC error, the repeats would be useless and would count in the host's retry
  // figures.
  int read_once(uint32_t block, uint32_t pg, uint8_t* buf, uint32_t len, int area) {
    return dev->ops.read_once(host, dev, addr(block, pg), buf, len, area, ecc_of_area(area));
  }
  int read_status(uint32_t block, uint32_t* st) { return dev->ops.read_status(host, dev, addr(block, 0), st); }
  // After an erase or a program: false ("bad block %d") when the operation or the status failed.
  bool status_ok(uint32_t block, int op_result) {
    uint32_t st = 0;
    // The order matters: the status command is sent only if the operation itself was accepted, and
    // st is looked at only if that command worked. A program can finish on the controller and
    // still have failed in the chip, which is what the status bit tells.
    if (op_result < 0 || read_status(block, &st) < 0 || (st & STATUS_FAIL)) {
      printk("bad block %u", block);
      return false;
    }
    return true;
  }
  bool erase_ok(uint32_t block) { return status_ok(block, erase(block)); }
  bool program_ok(uint32_t block, uint32_t pg, const uint8_t* buf, uint32_t len, int area) {
    return status_ok(block, program(block, pg, buf, len, area));
  }
};

bool same(const uint8_t* a, const uint8_t* b, uint32_t n) { return memcmp(a, b, n) == 0; }

bool report(bool ok, const char* good, const char* bad) {
  printk("%s", ok ? good : bad);
  return ok;
}

// Erase, program the whole run in one request, read it back in one, compare unit by unit.
bool block_round_trip(ll_test& t, uint32_t b, const uint8_t* src, uint32_t unit, int area) {
  // The run is a whole block of units, so unit * ppb must fit both src and rbuf: 131072 bytes for
  // main data or 4096 for spares at 2048 + 64 bytes and 64 pages. src must not be rbuf, which the
  // read overwrites before the comparison.
  uint32_t len = unit * t.ppb;
  if (!t.erase_ok(b) || !t.program_ok(b, 0, src, len, area) || t.read(b, 0, t.rbuf, len, area) < 0) return false;
  bool ok = true;
  for (uint32_t p = 0; p < t.ppb; p++)
    if (!same(t.rbuf + p * unit, src + p * unit, unit)) ok = false;
  return ok;
}

// A failure in the first block does not end the test; the second is still tried, so the log shows
// whether one block or both are at fault.
bool both_blocks_round_trip(ll_test& t, const uint8_t* src, uint32_t unit, int area) {
  bool ok = true;
  for (uint32_t b : {t.blk_a, t.blk_b})
    if (!block_round_trip(t, b, src, unit, area)) ok = false;
  return ok;
}

// With ECC_NONE nothing corrects the data on its way back, so a single flipped bit makes the
// comparison fail.
bool t_main_only(ll_test& t) {
  printk("nand_main_only_test");
  return report(both_blocks_round_trip(t, t.wbuf, t.page, NAND_AREA_MAIN), "nand_main_only_test successful",
                "nand_main_only_test fail");
}

bool t_main_ecc_pages(ll_test& t) {
  printk("nand_main_ecc_test1 with access page by page");
  bool ok = true;
  for (uint32_t b : {t.blk_a, t.blk_b}) {
    if (!t.erase_ok(b)) {
      ok = false;
      continue;
    }
    for (uint32_t p = 0; p < t.ppb; p++) {
      // Page p has its own slice of the random block, while the read-back goes to the start of
      // rbuf. A page that lands at a wrong address in the block therefore shows up as a
      // difference.
      const uint8_t* w = t.wbuf + p * t.page;
      if (!t.program_ok(b, p, w, t.page, NAND_AREA_MAIN_ECC) || t.read(b, p, t.rbuf, t.page, NAND_AREA_MAIN_ECC) < 0 ||
          !same(t.rbuf, w, t.page)) {
        ok = false;
        // Gives up this block only; the outer loop goes on with the other one.
        break;
      }
    }
  }
  return report(ok, "nand_main_ecc_test1 page by page access successful",
                "nand_main_ecc_test1 page by page access fail");
}

bool t_main_ecc_block(ll_test& t) {
  printk("nand_main_ecc_test2 with continuous access");
  return report(both_blocks_round_trip(t, t.wbuf, t.page, NAND_AREA_MAIN_ECC),
                "nand_main_ecc_test2 continuous access successful", "nand_main_ecc_test2 continuous access fail");
}

bool t_spare(ll_test& t) {
  printk("nand_spare_test page by page");
  uint32_t b = t.blk_a;
  // The main data goes in first, with ECC, so that the controller leaves its check bytes in the
  // spares. The loop below has to find those bytes there and keep them.
  bool ok = t.erase_ok(b) && t.program_ok(b, 0, t.wbuf, t.block_bytes, NAND_AREA_MAIN_ECC);
  SYSTIM start = 0, end = 0;
  ER er = get_tim(&start);
  if (er != E_OK) printk("get_tim failed (%d)", er);
  // Holds the spare of one page, so t.spare must not be above 64 bytes.
  uint8_t spare[64];
  for (uint32_t p = 0; ok && p < t.ppb; p++) {
    uint8_t* s = t.sbuf + p * t.spare;
    if (t.read(b, p, spare, t.spare, NAND_AREA_SPARE) < 0) {
      ok = false;
      break;
    }
    // The controller's bytes go into the image, so that programming it keeps them.
    for (uint32_t sec = 0; sec < t.page / SECTOR; sec++) {
      // main_code is the offset in the spare of the check bytes for this 512-byte sector, 5 bytes
      // each. A 2048-byte page has four such groups, a 512-byte page one.
      uint32_t from = nand_spare_pos_of(t.dev, sec).main_code;
      memcpy(s + from, spare + from, 5);
    }
    // The page's spare is programmed a second time without an erase. Programming can only turn 1
    // bits into 0, so equal bytes leave the codes as they were, while other values there would
    // merge with them and the code check at the end would fail.
    if (!t.program_ok(b, p, s, t.spare, NAND_AREA_SPARE) || t.read(b, p, spare, t.spare, NAND_AREA_SPARE) < 0 ||
        !same(spare, s, t.spare) || !nand_main_codes_match(t.dev, spare, t.wbuf + p * t.page))
      ok = false;
  }
  er = get_tim(&end);
  if (er != E_OK) {
    printk("get_tim failed (%d)", er);
  } else {
    uint32_t ms = static_cast<uint32_t>(end - start);
    printk("spare buffer write time : %u msec", ms);
    double kb = double(t.spares_bytes) / 1024.0;
    // A run shorter than one clock step gives 0 ms, and the rate is then printed as 0 instead of
    // dividing by zero. For example, 4096 bytes in 50 ms are 4 KB / 0.05 s = 80 KB/sec.
    printk("write throughput : %f KB/sec", ms ? kb / (double(ms) / 1000.0) : 0.0);
  }
  return report(ok, "nand_spare_test successful", "nand_spare_test fail");
}

// Starts from erased blocks with no main data in them, so there are no controller codes to keep
// and the whole spare image must come back as sent.
bool t_continuous_spare(ll_test& t) {
  printk("nand_continuous_spare_test");
  return report(both_blocks_round_trip(t, t.sbuf, t.spare, NAND_AREA_SPARE), "nand_continuous_spare_test successful",
                "nand_continuous_spare_test fail");
}

bool t_ecc(ll_test& t) {
  printk("nand_ecc_test");
  // Three steps on one block: main data with ECC leaves the main codes, the spare run with ECC
  // adds the codes of the fields, and a last program without ECC spoils the data under its codes.
  // The steps build on each other, so ok is carried through and a failure skips the rest.
  uint32_t b = t.blk_a;
  bool ok = t.erase_ok(b) && t.program_ok(b, 0, t.wbuf, t.block_bytes, NAND_AREA_MAIN_ECC);
  uint32_t sectors = t.page / SECTOR;
  // 0xFF with a 24-bit counter of the sector in each field.
  uint8_t* image = t.rbuf;
  // 0xff leaves a flash byte unchanged when programmed, so the main codes written a moment ago
  // survive and only the fields take new values.
  memset(image, 0xff, t.spares_bytes);
  for (uint32_t p = 0; p < t.ppb; p++)
    for (uint32_t s = 0; s < sectors; s++) {
      // A running sector number over the block, stored low byte first. With 4 sectors per page,
      // page 1 sector 2 is 1 * 4 + 2 = 6 and is stored as 06 00 00.
      uint32_t n = p * sectors + s;
      uint8_t* f = image + p * t.spare + nand_spare_pos_of(t.dev, s).field;
      f[0] = static_cast<uint8_t>(n);
      f[1] = static_cast<uint8_t>(n >> 8);
      f[2] = static_cast<uint8_t>(n >> 16);
    }
  // A buffer of its own for the read-back, because the image in rbuf is needed again below to work
  // out the expected field codes.
  pool_buf back(t.spares_bytes);
  if (!back.p) ok = false;
  if (ok)
    ok = t.program_ok(b, 0, image, t.spares_bytes, NAND_AREA_SPARE_ECC) &&
         t.read(b, 0, back.p, t.spares_bytes, NAND_AREA_SPARE_ECC) >= 0;
  for (uint32_t p = 0; ok && p < t.ppb; p++) {
    const uint8_t* spare = back.p + p * t.spare;
    if (!nand_main_codes_match(t.dev, spare, t.wbuf + p * t.page)) ok = false;
    for (uint32_t s = 0; s < sectors; s++) {
      nand_spare_pos pos = nand_spare_pos_of(t.dev, s);
      uint8_t code[2];
      // The expected two code bytes are computed in software from the three field bytes that were
      // sent, then compared with those the controller put into the spare.
      nand_ecc_3(image + p * t.spare + pos.field, code);
      if (spare[pos.field_code] != code[0] || spare[pos.field_code + 1] != code[1]) ok = false;
    }
  }
  // Zeros over the page without ECC leave check bytes that no longer fit: the read must say so.
  if (ok) {
    // The image is no longer needed, so rbuf can carry the zeros. Zeros can be programmed over any
    // data without an erase, and the area without ECC leaves the old check bytes in place.
    // read_once is used since read would repeat the uncorrectable transfer.
    memset(t.rbuf, 0, t.block_bytes);
    ok = t.program_ok(b, 0, t.rbuf, t.block_bytes, NAND_AREA_MAIN) &&
         t.read_once(b, 0, t.rbuf, t.block_bytes, NAND_AREA_MAIN_ECC) == -2;
  }
  return report(ok, "nand_ecc_test successful", "nand_ecc_test fail");
}

// first + count must not pass the pages of a block, as wbuf holds exactly one. The pages must be
// erased beforehand; this function does not do it.
bool pages_round_trip(ll_test& t, uint32_t b, uint32_t first, uint32_t count) {
  const uint8_t* w = t.wbuf + first * t.page;
  return t.program_ok(b, first, w, count * t.page, NAND_AREA_MAIN_ECC) &&
         t.read(b, first, t.rbuf, count * t.page, NAND_AREA_MAIN_ECC) >= 0 && same(t.rbuf, w, count * t.page);
}

bool spares_one_by_one(ll_test& t, uint32_t b, uint32_t first, uint32_t count) {
  for (uint32_t p = first; p < first + count; p++) {
    const uint8_t* s = t.sbuf + p * t.spare;
    // Each spare is read back before the next is programmed, so the first page that fails ends the
    // run. rbuf needs room for a single spare.
    if (!t.program_ok(b, p, s, t.spare, NAND_AREA_SPARE) || t.read(b, p, t.rbuf, t.spare, NAND_AREA_SPARE) < 0 ||
        !same(t.rbuf, s, t.spare))
      return false;
  }
  return true;
}

bool t_pages_in_block(ll_test& t) {
  printk("nand_write_pages_in_block_test");
  uint32_t b = t.blk_a;
  // Pages 17-21 are programmed before pages 3-9, so runs may start in the middle of a block and go
  // back to lower pages; both fit in 32 pages. The erase between the halves is needed because the
  // main data left ECC bytes in these spares, and the spare images would merge with them.
  bool ok = t.erase_ok(b) && pages_round_trip(t, b, 17, 5) && pages_round_trip(t, b, 3, 7) && t.erase_ok(b) &&
            spares_one_by_one(t, b, 17, 5) && spares_one_by_one(t, b, 3, 7);
  return report(ok, "nand_write_pages_in_block_test successful", "nand_write_pages_in_block_test fail");
}

bool t_copyback(ll_test& t) {
  printk("nand_copyback_test");
  // Both blocks are erased first: the source for its new page, the target because a copy into a
  // page that is not empty would mix old and new bits.
  bool ok = t.erase_ok(t.blk_a) && t.erase_ok(t.blk_b) && pages_round_trip(t, t.blk_a, 0, 1);
  if (ok) {
    // The target address is a 32-bit value in the request, unlike the 64-bit source. Both test
    // blocks are in bank 0, which keeps it small: block 1023 with 64 pages of 2048 bytes is
    // 0x7fe0000.
    int r = t.dev->ops.copyback(t.host, t.dev, t.addr(t.blk_a, 0), static_cast<uint32_t>(t.addr(t.blk_b, 0)));
    ok = t.status_ok(t.blk_b, r) && t.read(t.blk_b, 0, t.rbuf, t.page, NAND_AREA_MAIN_ECC) >= 0 &&
         same(t.rbuf, t.wbuf, t.page);
  }
  return report(ok, "nand_copyback_test successful", "nand_copyback_test fail");
}

bool t_banks(ll_test& t) {
  printk("nand_4bank_test");
  bool ok = true;
  for (uint32_t bank = 0; bank < t.dev->banks; bank++) {
    // Block numbers run on over the banks: with 1024 blocks per chip, test block 1022 of bank 2 is
    // 2 * 1024 + 1022 = 3070. choose_test_blocks has checked the pair in all banks, which is what
    // permits the erase here.
    uint32_t b = bank * t.dev->blocks_per_chip + t.blk_a;
    if (!t.erase_ok(b) || !t.program_ok(b, 0, t.wbuf, t.page, NAND_AREA_MAIN_ECC)) {
      ok = false;
      continue;
    }
    // The same data goes to each bank, so rbuf still holds a matching page from the bank before.
    // Without clearing it, a read that delivered nothing would pass the comparison.
    memset(t.rbuf, 0, t.page);
    if (t.read(b, 0, t.rbuf, t.page, NAND_AREA_MAIN_ECC) < 0 || !same(t.rbuf, t.wbuf, t.page)) {
      printk("access fail at (bank %u block %u page %d)", bank, t.blk_a, 0);
      ok = false;
    }
  }
  return report(ok, "nand_4bank_test successful", "nand_4bank_test fail");
}

// The status the controller read by itself after the run: no status command.
bool auto_status_ok(ll_test& t) {
  // Reads the controller's status register and sends nothing to the chip. A status command in
  // between would replace what the run left there, so this has to come right after the program.
  uint32_t st = t.dev->ops.get_status(t.host, t.dev);
  bool ok = true;
  if (st & STATUS_FAIL) {
    printk("ERROR: NAND_OP_PROG_ER");
    ok = false;
  }
  if (!(st & STATUS_READY)) {
    printk("ERROR: NAND_OP_NOT_READY_ER");
    ok = false;
  }
  printk("auto status: %x", st);
  return ok;
}

bool t_auto_status(ll_test& t) {
  printk("nand_auto_read_status_test with continuous access");
  bool ok = true;
  for (int pass = 0; pass < 2; pass++) {
    bool spare = pass == 1;
    uint32_t unit = spare ? t.spare : t.page;
    // As long as one block, but started at page 7: with 64 pages, 57 land in blk_a and the last 7
    // in blk_b. The erases and the program are called without the status_ok wrappers, whose status
    // command would hide the controller's own status.
    uint32_t len = t.ppb * unit;
    const uint8_t* src = spare ? t.sbuf : t.wbuf;
    int area = spare ? NAND_AREA_SPARE : NAND_AREA_MAIN_ECC;
    // One block's worth from page 7, in one request running on into the next block.
    if (t.erase(t.blk_a) < 0 || t.erase(t.blk_b) < 0 || t.program(t.blk_a, 7, src, len, area) < 0) {
      ok = false;
      continue;
    }
    if (!auto_status_ok(t)) ok = false;
    if (t.read(t.blk_a, 7, t.rbuf, len, area) < 0) {
      ok = false;
      continue;
    }
    for (uint32_t p = 0; p < t.ppb; p++)
      if (!same(t.rbuf + p * unit, src + p * unit, unit)) ok = false;
  }
  return report(ok, "nand_auto_read_status_test successful", "nand_auto_read_status_test fail");
}

bool t_erase_blocks(ll_test& t) {
  printk("nand_erase_test_blocks");
  bool ok = true;
  for (uint32_t b : {t.blk_a, t.blk_b}) {
    uint32_t st = 0;
    int r = t.erase(b);
    // A block that erased well is done here; the lines below run for a failed one. As the last
    // test, this also leaves the good test blocks of bank 0 empty.
    if (r >= 0 && t.read_status(b, &st) >= 0 && !(st & STATUS_FAIL)) continue;
    printk("block %u erase fail", b);
    ok = false;
    // The first t.spare bytes are the zeros to program. The read-back goes behind them, at rbuf +
    // t.spare, so that the source stays zero for the next page.
    memset(t.rbuf, 0, t.spare);
    for (uint32_t p = 0; p < t.ppb; p++) {
      if (!t.program_ok(b, p, t.rbuf, t.spare, NAND_AREA_SPARE)) break;
      t.read(b, p, t.rbuf + t.spare, t.spare, NAND_AREA_SPARE);
    }
  }
  return report(ok, "nand_erase_test_blocks successful", "nand_erase_test_blocks fail");
}

// ---- flash_op helpers ----

enum pattern { PAT_RAND, PAT_INC, PAT_DEC, PAT_ZERO, PAT_DUMP, PAT_NONE };

// "zero" exists for writes and "dump" for reads; the other way round they give PAT_NONE, which the
// callers answer with their usage line.
pattern pattern_of(const char* w, bool write) {
  if (!strcmp(w, "rand")) return PAT_RAND;
  if (!strcmp(w, "inc")) return PAT_INC;
  if (!strcmp(w, "dec")) return PAT_DEC;
  if (write && !strcmp(w, "zero")) return PAT_ZERO;
  if (!write && !strcmp(w, "dump")) return PAT_DUMP;
  return PAT_NONE;
}

// The same run of bytes for the same pattern and length, so that a read compares with a write.
void fill_pattern(uint8_t* p, uint32_t n, pattern pat) {
  // A fixed start value, so a later command can rebuild what an earlier one wrote. The sequence
  // begins anew at the first byte of a request: a rand read has to start at the sector or page
  // where the write started. inc gives 00..ff and then 00 again, dec ff..00 and then ff. PAT_DUMP
  // falls to the default and yields zeros that are not compared.
  uint32_t x = 0x2545f491u;
  for (uint32_t i = 0; i < n; i++) {
    switch (pat) {
      case PAT_RAND:
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 16);
        break;
      case PAT_INC: p[i] = static_cast<uint8_t>(i); break;
      case PAT_DEC: p[i] = static_cast<uint8_t>(0xff - (i & 0xff)); break;
      default: p[i] = 0; break;
    }
  }
}

int area_of(const char* w) {
  if (!strcmp(w, "m")) return NAND_AREA_MAIN;
  if (!strcmp(w, "me")) return NAND_AREA_MAIN_ECC;
  if (!strcmp(w, "s")) return NAND_AREA_SPARE;
  return -1;
}

nand_dev* present_dev(quvsh_env* env) {
  nand_dev* d = nand_get_dev();
  if (!d || !d->identified) {
    quvsh_printf(env, "nand device is not present!\n");
    return nullptr;
  }
  return d;
}

void dump(quvsh_env* env, const uint8_t* p, uint32_t n) {
  quvsh_printf(env, "==================\n");
  // 16 bytes to a line; the last byte also ends its line when n is not a multiple of 16.
  for (uint32_t i = 0; i < n; i++) quvsh_printf(env, "%02x%s", p[i], (i % 16 == 15 || i + 1 == n) ? "\n" : " ");
  quvsh_printf(env, "==================\n");
}

// Compares units of 'unit' bytes with the pattern, printing the first difference of each; true when all
// are the same.
bool compare(quvsh_env* env, const char* what, uint32_t first, const uint8_t* got, const uint8_t* want, uint32_t n,
             uint32_t unit) {
  bool ok = true;
  // unit must not be 0, or the loop would not end. A last unit shorter than the others is compared
  // up to n. With first 10 and units of 2048, a difference at offset 2053 is printed as unit 11,
  // byte 5.
  for (uint32_t u = 0; u * unit < n; u++) {
    for (uint32_t i = 0; i < unit && u * unit + i < n; i++) {
      uint32_t at = u * unit + i;
      if (got[at] == want[at]) continue;
      quvsh_printf(env, "%s %u byte %u is 0x%x but should be 0x%x\n", what, first + u, i, got[at], want[at]);
      ok = false;
      break;
    }
  }
  return ok;
}

struct op_args {
  int area;
  pattern pat;
  uint32_t block, first, count;
};

// "[m|me|s] [pattern] [block] [first] [count]"
bool parse_area_args(int argc, char** argv, bool write, op_args* a) {
  // argv[0] is the subcommand's own name, so five arguments make argc 6. Only the words and a
  // count above 0 are checked here; whether block, first and count fit the device is left to the
  // caller, which knows the geometry.
  if (argc != 6) return false;
  a->area = area_of(argv[1]);
  a->pat = pattern_of(argv[2], write);
  return a->area >= 0 && a->pat != PAT_NONE && parse_u32(argv[3], &a->block) && parse_u32(argv[4], &a->first) &&
         parse_u32(argv[5], &a->count) && a->count > 0;
}

bool block_in_range(const nand_dev* d, uint32_t block, uint32_t blocks) {
  uint32_t total = d->banks * d->blocks_per_chip;
  // Written as a subtraction because block + blocks can wrap. With 4096 blocks in total, block
  // 4095 and a length of 0xffffffff add up to 4094 and would seem to fit, while 4096 - 4095 = 1
  // refuses it. A length of 0 passes, so callers that loop over a range test for it themselves.
  return block < total && blocks <= total - block;
}

int chip_status(quvsh_env* env, const nand_dev* d, uint32_t block) {
  uint32_t st = 0;
  // Each bank is a chip with its own status, so the block picks the one to ask: block 2050 with
  // 1024 blocks per chip is chip 2. This must follow the write directly, before another command
  // changes that status.
  if (nand_read_status_chip(&st, static_cast<int>(block / d->blocks_per_chip)) < 0) {
    quvsh_printf(env, "read_status failed!\n");
    return -1;
  }
  if (st & STATUS_FAIL) {
    quvsh_printf(env, "write fail!\n");
    return -1;
  }
  quvsh_printf(env, "success\n");
  return 0;
}

// ---- flash_op subcommands ----

const char* const RS_USAGE = "Usage: %s [m|me|s] [rand|inc|dec|dump] [block] [sector] [sectors]\n";
const char* const WS_USAGE = "Usage: %s [m|me|s] [rand|inc|dec|zero] [block] [sector] [sectors]\n";
const char* const RP_USAGE = "Usage: %s [m|me|s] [rand|inc|dec|dump] [block] [page] [pages]\n";
const char* const WP_USAGE = "Usage: %s [m|me|s] [rand|inc|dec|zero] [block] [page] [pages]\n";

// Sector forms: 2 KB pages only; 16 spare bytes per sector.
int sector_op(quvsh_env* env, int argc, char** argv, bool write) {
  op_args a;
  if (!parse_area_args(argc, argv, write, &a)) {
    quvsh_printf(env, write ? WS_USAGE : RS_USAGE, argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  uint32_t spb = d->sectors_per_block;
  // first is a sector number within the block and the run must end in the same block. count is
  // compared with what is left after first, so the sum cannot wrap, and the buffer size below
  // stays within one block.
  if (d->page_size != 2048 || !block_in_range(d, a.block, 1) || a.first >= spb || a.count > spb - a.first) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  uint32_t unit = a.area == NAND_AREA_SPARE ? SECTION : SECTOR;
  uint32_t n = a.count * unit;
  pool_buf buf(n), want(n);
  if (!buf.p || !want.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  // Splits the sector number for the block API: with 4 sectors per page, sector 9 is page 2,
  // sector 1.
  uint32_t page = a.first / d->sectors_per_page, sector = a.first % d->sectors_per_page;
  fill_pattern(want.p, n, a.pat);
  if (write) {
    quvsh_printf(env, "write block %u sector %u with %u sectors... \n", a.block, a.first, a.count);
    if (nand_write_sectors(a.block, page, sector, a.count, want.p, a.area) < 0) {
      quvsh_printf(env, "write error!\n");
      return -1;
    }
    return chip_status(env, d, a.block);
  }
  quvsh_printf(env, "read block %u sector %u with %u sectors... \n", a.block, a.first, a.count);
  if (nand_read_sectors(a.block, page, sector, a.count, buf.p, a.area) < 0) {
    quvsh_printf(env, "read error!\n");
    return -1;
  }
  if (a.pat == PAT_DUMP) {
    dump(env, buf.p, n);
    return 0;
  }
  bool ok = compare(env, "sector", a.first, buf.p, want.p, n, unit);
  quvsh_printf(env, ok ? "success\n" : "failed!\n");
  return ok ? 0 : -1;
}

int page_op(quvsh_env* env, int argc, char** argv, bool write) {
  op_args a;
  if (!parse_area_args(argc, argv, write, &a)) {
    quvsh_printf(env, write ? WP_USAGE : RP_USAGE, argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  uint32_t total_pages = d->banks * d->blocks_per_chip * d->pages_per_block;
  // Counted in pages over the whole device and in 64 bits, since block comes unchecked from the
  // command line. Unlike the sector form, a run may go on into the following blocks as long as it
  // ends on the device.
  uint64_t start = uint64_t{a.block} * d->pages_per_block + a.first;
  if (a.first >= d->pages_per_block || start >= total_pages || a.count > total_pages - start) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  uint32_t unit = a.area == NAND_AREA_SPARE ? d->spare_size : d->page_size;
  uint64_t n64 = uint64_t{a.count} * unit;
  // The product is taken in 64 bits because a wrapped size would be far too small for the
  // transfer: 2097153 pages of 2048 bytes would become 2048 bytes. A size of 0x7fffffff or more is
  // turned into 0 instead.
  uint32_t n = n64 < 0x7fffffffu ? static_cast<uint32_t>(n64) : 0;
  pool_buf buf(n), want(n);
  if (!buf.p || !want.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  fill_pattern(want.p, n, a.pat);
  if (write) {
    quvsh_printf(env, "write block %u page %u with %u pages... \n", a.block, a.first, a.count);
    if (nand_raw_prog_pages(a.block, a.first, a.count, want.p, a.area) < 0) {
      quvsh_printf(env, "write error!\n");
      return -1;
    }
    // The run may end in another bank than it began, so the status is asked for the block of its
    // last page. Block 1023, page 60, 8 pages, 64 per block: (65532 + 8 - 1) / 64 = block 1024,
    // which is already the next chip if a chip has 1024 blocks.
    uint32_t last = static_cast<uint32_t>((start + a.count - 1) / d->pages_per_block);
    return chip_status(env, d, last);
  }
  quvsh_printf(env, "read block %u page %u with %u pages... \n", a.block, a.first, a.count);
  if (nand_raw_read_pages(a.block, a.first, a.count, buf.p, a.area) < 0) {
    quvsh_printf(env, "read error!\n");
    return -1;
  }
  if (a.pat == PAT_DUMP) {
    dump(env, buf.p, n);
    return 0;
  }
  bool ok = compare(env, "page", a.first, buf.p, want.p, n, unit);
  quvsh_printf(env, ok ? "success\n" : "failed!\n");
  return ok ? 0 : -1;
}

int cmd_rs(quvsh_env* env, int argc, char** argv) { return sector_op(env, argc, argv, false); }
int cmd_ws(quvsh_env* env, int argc, char** argv) { return sector_op(env, argc, argv, true); }
int cmd_rp(quvsh_env* env, int argc, char** argv) { return page_op(env, argc, argv, false); }
int cmd_wp(quvsh_env* env, int argc, char** argv) { return page_op(env, argc, argv, true); }

int cmd_br(quvsh_env* env, int argc, char** argv) {
  uint32_t block = 0, blocks = 0, pages = 0;
  pattern pat = argc == 5 ? pattern_of(argv[1], false) : PAT_NONE;
  if (pat == PAT_NONE || !parse_u32(argv[2], &block) || !parse_u32(argv[3], &blocks) || !parse_u32(argv[4], &pages)) {
    quvsh_printf(env, "Usage: %s [rand|inc|dec|dump] [block] [blocks] [pages_in_blk]\n", argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  // A length of 0 is refused here because block_in_range lets it pass. pages is limited to one
  // block, as one request is sent per block.
  if (!blocks || !pages || pages > d->pages_per_block || !block_in_range(d, block, blocks)) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  uint32_t n = pages * d->page_size;
  pool_buf buf(n), want(n);
  if (!buf.p || !want.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  fill_pattern(want.p, n, pat);
  quvsh_printf(env, "burst read block %u,%u pages_in_blk %u ... \n", block, blocks, pages);
  nand_host* host = nand_get_host();
  bool ok = true;
  for (uint32_t b = block; b < block + blocks; b++) {
    uint64_t addr = uint64_t{b} * d->pages_per_block * d->page_size;
    // Goes to the host operation directly, with a single attempt, so an uncorrectable page is
    // reported instead of being read again. A block that fails does not stop the loop, but the
    // command's result is then -1.
    if (d->ops.read_once(host, d, addr, buf.p, n, NAND_AREA_MAIN_ECC, ECC_MAIN) < 0) {
      quvsh_printf(env, "read error!\n");
      ok = false;
      continue;
    }
    if (pat == PAT_DUMP)
      dump(env, buf.p, n);
    else if (!compare(env, "page", 0, buf.p, want.p, n, d->page_size))
      ok = false;
  }
  quvsh_printf(env, ok ? "success\n" : "failed!\n");
  return ok ? 0 : -1;
}

int cmd_cb(quvsh_env* env, int argc, char** argv) {
  uint32_t from = 0, page = 0, to = 0;
  if (argc != 4 || !parse_u32(argv[1], &from) || !parse_u32(argv[2], &page) || !parse_u32(argv[3], &to)) {
    quvsh_printf(env, "Usage: %s [from block] [page] [to block]\n", argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  if (!block_in_range(d, from, 1) || !block_in_range(d, to, 1) || page >= d->pages_per_block) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  quvsh_printf(env, "copy block %u page %u to block %u... \n", from, page, to);
  // The page number serves both sides: the copy goes to the same page of the target block.
  int r = nand_copy_page(from, page, to);
  quvsh_printf(env, r < 0 ? "failed!\n" : "success\n");
  return r < 0 ? -1 : 0;
}

// Runs 'op' on each block of a range the device has, with a heading and an error or success line each.
template <typename F>
int each_block(quvsh_env* env, const nand_dev* d, uint32_t start, uint32_t len, const char* heading, const char* error,
               F op) {
  // An empty range is an error, not a success with nothing done. After this check start + len
  // cannot wrap in the loop.
  if (!len || !block_in_range(d, start, len)) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  int result = 0;
  for (uint32_t b = start; b < start + len; b++) {
    // heading is itself the format and must take one unsigned block number. op answers with a
    // negative value on failure; the loop then goes on with the next block and the failure is kept
    // for the result.
    quvsh_printf(env, heading, b);
    if (op(b) < 0) {
      quvsh_printf(env, "%s", error);
      result = -1;
    } else {
      quvsh_printf(env, "success\n");
    }
  }
  return result;
}

int cmd_erase(quvsh_env* env, int argc, char** argv) {
  uint32_t start = 0, len = 0;
  if (argc != 3 || !parse_u32(argv[1], &start) || !parse_u32(argv[2], &len)) {
    quvsh_printf(env, "Usage: %s [start block] [len]\n", argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  return each_block(env, d, start, len, "erase block %u ", "erase error!\n",
                    [](uint32_t b) { return nand_raw_erase_block(b); });
}

// The factory position: the marker of pages 0 and 1.
int mark_factory(nand_dev* d, uint32_t block) {
  uint32_t n = BAD_MARK_PAGES * d->spare_size;
  pool_buf image(n);
  if (!image.p) return -1;
  memset(image.p, 0xff, n);
  // The marker's place in the spare depends on its size: byte 5 of a 16-byte spare, byte 0
  // otherwise. In the image that is offsets 5 and 21, or 0 and 64 with 64-byte spares. The
  // remaining bytes stay 0xff and so change nothing in the flash.
  uint32_t marker = d->spare_size == SECTION ? 5 : 0;
  for (uint32_t p = 0; p < 2; p++) image.p[p * d->spare_size + marker] = 0;
  if (nand_raw_prog_pages(block, 0, BAD_MARK_PAGES, image.p, NAND_AREA_SPARE) < 0) return -1;
  // Success is judged by the result, not by the program call: the block must now be classed as
  // factory bad.
  return nand_is_bad_blk(block) == NAND_BLK_FACTORY_BAD ? 0 : -1;
}

int cmd_mbb(quvsh_env* env, int argc, char** argv) {
  uint32_t start = 0, len = 0, value = 0;
  bool init = argc == 4 && !strcmp(argv[3], "init");
  if (argc != 4 || !parse_u32(argv[1], &start) || !parse_u32(argv[2], &len) ||
      (!init && (!parse_u32(argv[3], &value) || value > 0xff))) {
    quvsh_printf(env, "Usage: %s [start block] [len] [init|value]\n", argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  // With "init" the marker is set the way mark_factory does it, otherwise the given byte goes
  // through nand_set_bad_mark. value is at most 0xff by the check above, so the cast loses
  // nothing.
  return each_block(env, d, start, len, "Mark block %u to bad.\n", "mark error!\n", [&](uint32_t b) {
    return init ? mark_factory(d, b) : nand_set_bad_mark(b, static_cast<uint8_t>(value));
  });
}

int cmd_sbb(quvsh_env* env, int, char**) {
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  uint32_t total = d->banks * d->blocks_per_chip;
  static const struct {
    int cls;
    const char* title;
  } CLASSES[] = {{NAND_BLK_FACTORY_BAD, "----- Initial bad blocks -----\r\n"},
                 {NAND_BLK_LATE_BAD, "\r\n----- Late developed bad blocks -----\r\n"},
                 {NAND_BLK_UNKNOWN, "\r\n----- Other bad blocks -----\r\n"}};
  pool_buf cls(total);
  if (!cls.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  // The classes are collected once, one byte per block, because the lists below pass over the
  // blocks three times and would otherwise repeat the flash accesses.
  for (uint32_t b = 0; b < total; b++) cls.p[b] = static_cast<uint8_t>(nand_is_bad_blk(b));
  uint32_t bad = 0;
  for (const auto& c : CLASSES) {
    quvsh_printf(env, "%s", c.title);
    for (uint32_t b = 0; b < total; b++) {
      if (cls.p[b] != c.cls) continue;
      quvsh_printf(env, "%u\r\n", b);
      bad++;
    }
  }
  if (bad)
    quvsh_printf(env, "\r\nTotal bad blocks: %u\r\n", bad);
  else
    quvsh_printf(env, "\r\nNo bad blocks\r\n");
  return 0;
}

// A block passes when zeros program and read back in its pages and in its spares.
bool retest_block(nand_dev* d, uint32_t b, uint8_t* zeros, uint8_t* back) {
  // zeros and back must hold the main data of a block; the spares are smaller and use the same
  // buffers. The spares are programmed without a second erase, which works because zeros can go
  // over any content. The last erase leaves a block that passed empty, without the zeros in its
  // spares.
  uint32_t main_bytes = d->pages_per_block * d->page_size, spare_bytes = d->pages_per_block * d->spare_size;
  return nand_raw_erase_block(b) >= 0 &&
         nand_raw_prog_pages(b, 0, d->pages_per_block, zeros, NAND_AREA_MAIN_ECC) >= 0 &&
         nand_raw_read_pages(b, 0, d->pages_per_block, back, NAND_AREA_MAIN_ECC) >= 0 &&
         same(back, zeros, main_bytes) && nand_raw_prog_pages(b, 0, d->pages_per_block, zeros, NAND_AREA_SPARE) >= 0 &&
         nand_raw_read_pages(b, 0, d->pages_per_block, back, NAND_AREA_SPARE) >= 0 && same(back, zeros, spare_bytes) &&
         nand_raw_erase_block(b) >= 0;
}

int cmd_rbb(quvsh_env* env, int argc, char** argv) {
  int set = 0;
  if (argc == 2) {
    if (!strcmp(argv[1], "init"))
      set = NAND_BLK_FACTORY_BAD;
    else if (!strcmp(argv[1], "late"))
      set = NAND_BLK_LATE_BAD;
    else if (!strcmp(argv[1], "other"))
      set = NAND_BLK_UNKNOWN;
    else if (!strcmp(argv[1], "all"))
      set = 7;
  }
  if (!set) {
    quvsh_printf(env, "Usage: %s [init|late|other|all]\nWhere [init|late|other|all] means bad block type\n", argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  uint32_t bytes = d->pages_per_block * d->page_size;
  pool_buf zeros(bytes), back(bytes);
  if (!zeros.p || !back.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  memset(zeros.p, 0, bytes);
  int result = 0;
  for (uint32_t b = 0; b < d->banks * d->blocks_per_chip; b++) {
    int cls = nand_is_bad_blk(b);
    // The classes are used as bits, so one mask can select several, and 7 takes the lowest three
    // bits. Blocks sharing no bit with the mask are left untouched, which matters because the
    // retest erases what it is given.
    if (!(cls & set)) continue;
    if (retest_block(d, b, zeros.p, back.p)) {
      quvsh_printf(env, "block %u is a good block\n", b);
      continue;
    }
    quvsh_printf(env, "block %u is a bad block\n", b);
    // The retest may have erased or overwritten the old mark, so a block that failed has to be
    // marked again.
    if (nand_mark_bad_blk(b) < 0) {
      quvsh_printf(env, "nand_mark_bad_blk() failed\n");
      result = -1;
    }
  }
  return result;
}

int cmd_destroy(quvsh_env* env, int argc, char** argv) {
  uint32_t block = 0, times = 0, dly = 0;
  bool stop = argc == 5 && !strcmp(argv[2], "s"), go_on = argc == 5 && !strcmp(argv[2], "c");
  if ((!stop && !go_on) || !parse_u32(argv[1], &block) || !parse_u32(argv[3], &times) || !parse_u32(argv[4], &dly)) {
    quvsh_printf(env, "Usage: %s [block] [s|c] [times] [dly]\n", argv[0]);
    return -1;
  }
  nand_dev* d = present_dev(env);
  if (!d) return -1;
  if (!block_in_range(d, block, 1)) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  pool_buf zeros(d->page_size);
  if (!zeros.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  memset(zeros.p, 0, d->page_size);
  nand_host* host = nand_get_host();
  uint64_t addr = uint64_t{block} * d->pages_per_block * d->page_size;
  quvsh_printf(env, "To destory block %u \n", block);
  uint32_t count = 0;
  int result = 0;
  for (;;) {
    // The pause comes before each round, the first included. With 0 the loop runs without any
    // pause.
    if (dly) dly_tsk(dly);
    uint32_t st = 0;
    if (d->ops.erase(host, d, addr) < 0) {
      quvsh_printf(env, "erase error!\n");
      result = -1;
      break;
    }
    if (d->ops.read_status(host, d, addr, &st) < 0) {
      quvsh_printf(env, "read_status failed!\n");
      result = -1;
      break;
    }
    if (st & STATUS_FAIL) {
      quvsh_printf(env, "erase: block destroyed!\n");
      // In mode "s" a failed status ends the loop with result 0, as wearing the block out is the
      // aim. In mode "c" the loop goes on to the program step despite the failure. A command that
      // fails, in contrast, ends both modes with -1.
      if (stop) break;
    }
    if (d->ops.program(host, d, addr, zeros.p, d->page_size, NAND_AREA_MAIN_ECC, ECC_MAIN) < 0) {
      quvsh_printf(env, "write error!\n");
      result = -1;
      break;
    }
    if (d->ops.read_status(host, d, addr, &st) < 0) {
      quvsh_printf(env, "read_status failed!\n");
      result = -1;
      break;
    }
    if (st & STATUS_FAIL) {
      quvsh_printf(env, "write: block destroyed!\n");
      if (stop) break;
    }
    count++;
    if (count % DESTROY_REPORT_EVERY == 0) printk("erase and write count: %u", count);
    // times 0 sets no limit. count grows only after a full erase and program, so a round that
    // stops halfway is not in the printed total.
    if (times && count >= times) break;
  }
  quvsh_printf(env, "erase+write count: %u\n", count);
  return result;
}

// Throughput of the storage partition through drive a:'s slot, area by area.
int cmd_thruput(quvsh_env* env, int argc, char** argv) {
  uint32_t bs = THRUPUT_DEFAULT_BS, areas = 1;
  if (argc > 3 || (argc > 1 && !parse_u32(argv[1], &bs)) || (argc > 2 && !parse_u32(argv[2], &areas)) || bs < SECTOR ||
      bs % SECTOR || !areas || areas > THRUPUT_MAX_LINES) {
    quvsh_printf(env, "Usage: %s [bs] [areas]\n", argv[0]);
    return -1;
  }
  uint32_t total = nftl_api_get_total_sectors(NFTL_STG);
  // Divisions round down, so sectors at the end can stay unused. 1000000 sectors in 3 areas give
  // 333333 each, and requests of 64 KB (128 sectors) then cover 2604 * 128 = 333312 of them. An
  // area must hold at least one request.
  uint32_t per_area = total / areas;
  uint32_t per_req = bs / SECTOR;
  if (!per_area || per_area < per_req || !scardmgr_get_slot(SLOT_NAND)) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  pool_buf buf(bs);
  if (!buf.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  fill_pattern(buf.p, bs, PAT_RAND);
  quvsh_printf(env, "area size: %u MB\n", per_area / 2048);
  static char lines[THRUPUT_MAX_LINES][64];
  int result = 0;
  for (uint32_t a = 0; a < areas; a++) {
    uint32_t first = a * per_area, reqs = per_area / per_req;
    quvsh_printf(env, "area %u start from %u MB\n", a, first / 2048);
    double rate[2] = {0, 0};
    // The write pass comes first and overwrites the sectors of the partition; the read pass then
    // goes over the same ones. The data read is not compared, since this is a measurement of
    // speed.
    for (int pass = 0; pass < 2; pass++) {
      bool write = pass == 0;
      uint32_t t0 = now_ms();
      for (uint32_t r = 0; r < reqs; r++) {
        uint32_t at = first + r * per_req;
        int rv = write ? scardmgr_write_sectors(SLOT_NAND, buf.p, at, per_req)
                       : scardmgr_read_sectors(SLOT_NAND, buf.p, at, per_req);
        if (rv < 0) {
          quvsh_printf(env, write ? "write error!\n" : "read error!\n");
          result = -1;
          break;
        }
      }
      uint32_t ms = now_ms() - t0;
      double secs = double(ms) / 1000.0;
      // A megabit is 1048576 bits here, and the product is taken in 64 bits. 16 requests of 64 KB
      // are 8 Mbit, which in 2 seconds gives 4 Mbit/sec.
      double mbit = double(uint64_t{reqs} * bs) * 8.0 / 1048576.0;
      rate[pass] = secs > 0 ? mbit / secs : 0.0;
      quvsh_printf(env, write ? "write time elapsed : %f sec\n" : "read time elapsed : %f sec\n", secs);
      quvsh_printf(env, write ? "write time throughput : %f Mbit/sec\n" : "read time throughput : %f Mbit/sec\n",
                   rate[pass]);
    }
    snprintf(lines[a], sizeof lines[a], "%u,%f,%f\n", a, rate[0], rate[1]);
  }
  scardmgr_status st{};
  // The log goes to the card, so without one the figures are just those printed above and that is
  // no error. If the card is there, a log that cannot be opened or written makes the command fail.
  if (scardmgr_get_status(SLOT_CARD, &st) == 0 && st.present) {
    PF_FILE* f = ff_pf_fopen(THRUPUT_LOG, "w");
    if (!f) {
      quvsh_printf(env, "fopen failed (%d)\n", pf_errnum());
      return -1;
    }
    for (uint32_t a = 0; a < areas; a++) {
      uint32_t len = static_cast<uint32_t>(strlen(lines[a]));
      if (pf_fwrite(lines[a], 1, len, f) != len) {
        quvsh_printf(env, "fwrite failed (%d)\n", pf_errnum());
        result = -1;
        break;
      }
    }
    ff_pf_fclose(f);
  }
  return result;
}

// The partition holding a block, firmware or translation layer (drive a: is "stg"), or none.
const char* partition_at(const nand_dev* d, uint32_t block) {
  for (int i = 0; i < fwfmt::PART_COUNT; i++) {
    const fwpart_desc& p = fwpart_flash.part[i];
    // Entries with no blocks are skipped. The distance from the start is compared with the length,
    // so no end address is computed that could wrap. A partition at 100 with 50 blocks holds 149
    // (49 < 50) but not 150.
    if (p.blocks && block >= p.start_block && block - p.start_block < p.blocks) return fwfmt::PART_NAMES[i];
  }
  for (int i = 0; i < NAND_PARTS; i++) {
    const nand_layout_entry& e = d->layout.part[i];
    if (e.blocks && block >= e.first_block && block - e.first_block < e.blocks) return nand_part_names[i];
  }
  return nullptr;
}

// The test erases and programs its blocks without asking anyone: a pair of blocks that lies outside
// every partition in every bank, 1022-1023 when they do. False with the partition that holds 1022 (or
// the block after it) when no pair is free.
bool choose_test_blocks(const nand_dev* d, uint32_t* first, const char** holder) {
  // b is a number within a bank, and the pair has to be free in all banks: t_banks erases the same
  // block number in each of them.
  auto free_pair = [d](uint32_t b) {
    for (uint32_t bank = 0; bank < d->banks; bank++)
      for (uint32_t k = 0; k < 2; k++)
        if (partition_at(d, bank * d->blocks_per_chip + b + k)) return false;
    return true;
  };
  if (TEST_BLOCK + 1 < d->blocks_per_chip && free_pair(TEST_BLOCK)) {
    *first = TEST_BLOCK;
    return true;
  }
  // The decrement happens in the condition, so the first value tried is blocks_per_chip - 2 and b
  // + 1 is still the last block of the bank. The search goes down to 0 and takes the highest free
  // pair.
  for (uint32_t b = d->blocks_per_chip - 1; b-- > 0;)
    if (free_pair(b)) {
      *first = b;
      return true;
    }
  *holder = partition_at(d, TEST_BLOCK);
  // These look-ups cover bank 0 only. If the pair is free there but taken in another bank, or the
  // device ends before it, no name is found and "?" keeps the pointer from being null, which
  // callers take as the sign of a refusal.
  if (!*holder) *holder = partition_at(d, TEST_BLOCK + 1);
  if (!*holder) *holder = "?";
  return false;
}

struct subcmd {
  const char* name;
  quvsh_handler handler;
};
// Serves both the look-up and the printed list of targets, so a new subcommand needs a line here
// and nothing else in the dispatcher.
const subcmd SUBCMDS[] = {
    {"rs", cmd_rs},   {"ws", cmd_ws},   {"rp", cmd_rp},           {"br", cmd_br},
    {"wp", cmd_wp},   {"cb", cmd_cb},   {"erase", cmd_erase},     {"mbb", cmd_mbb},
    {"sbb", cmd_sbb}, {"rbb", cmd_rbb}, {"destroy", cmd_destroy}, {"thruput", cmd_thruput},
};

}   // namespace

int nand_lowlevel_test(const char** refused_by) {
  printk("nand_lowlevel_test start");
  nand_dev* d = nand_get_dev();
  if (!d || !d->identified) {
    printk("nand device is not present, no test");
    return -1;
  }
  // Two geometries are accepted: 64 pages of 2048 bytes or 32 pages of 512. The tests use fixed
  // pages up to 21 and spares of at most 64 bytes, so check them before adding another.
  if (!((d->page_size == 2048 && d->pages_per_block == 64) || (d->page_size == 512 && d->pages_per_block == 32)))
    return -1;
  ll_test t{nand_get_host(),
            d,
            nullptr,
            nullptr,
            nullptr,
            d->page_size,
            d->spare_size,
            d->pages_per_block,
            d->page_size * d->pages_per_block,
            d->spare_size * d->pages_per_block,
            0,
            0};
  const char* holder = nullptr;
  if (!choose_test_blocks(d, &t.blk_a, &holder)) {
    printk("no free blocks for the test: blocks %u-%u lie in partition %s", TEST_BLOCK, TEST_BLOCK + 1, holder);
    // Written only when no free pair was found. On other failures the caller's pointer keeps its
    // value, and that is how nand_tcmd_flash tells the cases apart.
    if (refused_by) *refused_by = holder;
    return -1;
  }
  t.blk_b = t.blk_a + 1;
  // These own the memory and must live until the last test is done, since t keeps bare pointers
  // into them.
  pool_buf w(t.block_bytes), r(t.block_bytes), s(t.spares_bytes);
  if (!w.p || !r.p || !s.p) {
    printk(!w.p   ? "get_mpl() failed for nand test wbuf"
           : !r.p ? "get_mpl() failed for nand test rbuf"
                  : "get_mpl() failed for nand test sbuf");
    return -1;
  }
  t.wbuf = w.p;
  t.rbuf = r.p;
  t.sbuf = s.p;
  fill_pattern(t.wbuf, t.block_bytes, PAT_RAND);
  // A counting pattern that starts at 48 and wraps: byte 0 is 0x30, byte 207 is 0xff, byte 208 is
  // 0x00.
  for (uint32_t i = 0; i < t.spares_bytes; i++) t.sbuf[i] = static_cast<uint8_t>((i + 48) % 256);

  t_main_only(t);
  t_main_ecc_pages(t);
  t_main_ecc_block(t);
  t_spare(t);
  t_continuous_spare(t);
  t_ecc(t);
  t_pages_in_block(t);
  t_copyback(t);
  t_banks(t);
  t_auto_status(t);
  // The return value follows this last test; the ones before it answer through their own debug
  // lines. Each test erases the blocks it uses, so none depends on flash content left by another.
  bool last = t_erase_blocks(t);

  return last ? 0 : -1;
}

int nand_tcmd_flash(quvsh_env* env, int argc, char** argv) {
  uint32_t banks = 0;
  if (argc != 2 || !parse_u32(argv[1], &banks)) {
    quvsh_printf(env, "Usage: %s [intlve]\n\twhere intlve is number of banks to interleave\n", argv[0]);
    return -1;
  }
  // 0 and 1 both run the plain test; the number is checked here and not passed on.
  if (banks > 1) {
    quvsh_printf(env, "Unsupported\n");
    return -1;
  }
  const char* holder = nullptr;
  int r = nand_lowlevel_test(&holder);
  // holder is set only when the test was refused for want of free blocks. The test itself reports
  // through the debug print, so this line is what tells the user of the shell.
  if (holder)
    quvsh_printf(env, "%s: blocks %u-%u lie in partition %s and no two blocks lie outside the partitions: no test\n",
                 argv[0], TEST_BLOCK, TEST_BLOCK + 1, holder);
  return r;
}

int nand_tcmd_flash_op(quvsh_env* env, int argc, char** argv) {
  // The handler gets the arguments shifted by one, so its argv[0] is the subcommand name its usage
  // line prints. "flash_op rs me rand 10 0 4" arrives here with argc 7 and reaches cmd_rs with 6.
  // With no name or an unknown one, the list below is printed and the result is -1.
  if (argc >= 2)
    for (const subcmd& c : SUBCMDS)
      if (!strcmp(argv[1], c.name)) return c.handler(env, argc - 1, argv + 1);
  quvsh_printf(env, "valid test targets for flash are:\n");
  for (const subcmd& c : SUBCMDS) quvsh_printf(env, "\t%s\n", c.name);
  return -1;
}

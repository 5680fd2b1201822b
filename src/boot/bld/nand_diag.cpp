// The boot loader's NAND tests: read, program and erase sweeps, a read-write-verify sweep with random
// data that masks failing blocks bad, a reclaim pass that re-tests blocks marked bad, and a CRC-32
// check of the programmed partitions. They work on the device directly, through the boot driver; a
// key on the console stops a sweep after the current block.
#include <cstring>

#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

// Scratch memory in the main program's area: a block of pattern and of read-back, main and spare.
constexpr uint32_t MAIN_PATTERN = 0xc0100000u;
constexpr uint32_t MAIN_READBACK = 0xc0140000u;
constexpr uint32_t SPARE_PATTERN = 0xc0180000u;
constexpr uint32_t SPARE_READBACK = 0xc0190000u;
constexpr uint32_t SPARE_ZERO = 0xc01a0000u;
constexpr uint32_t PART_SCRATCH = 0xc0200000u;   // a partition's image for its CRC check

// A generator of the C library kind.
uint32_t g_seed = 1;
uint32_t next_random() {
  g_seed = g_seed * 1103515245u + 12345u;
  return (g_seed >> 16) & 0x7fff;
}

uint32_t image_blocks() {
  uint32_t f = 0;
  for (const nand_part& p : g_nand.part) f += p.blocks;
  return f;
}
uint32_t block_bytes() { return g_nand.pages_per_block * g_nand.main_size; }
uint32_t spare_bytes() { return g_nand.pages_per_block * g_nand.spare_size; }

void banner() {
  uart_putstr("running nand stress test ...\r\n");
  uart_putstr("press any key to terminate!\r\n");
}

void progress(uint32_t done, uint32_t total) {
  uart_putc('.');
  if (done % 16 == 0) bld_put_progress(done, total);
}

void failed_at(uint32_t block) {
  uart_putstr("\r\nfailed at block ");
  uart_putdec(block);
  uart_putstr("\r\n");
}

void fill_random(uint32_t addr, uint32_t n) {
  uint8_t* p = phys(addr);
  for (uint32_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(next_random() / 256);
}

uint32_t differing(uint32_t a, uint32_t b, uint32_t n) {
  const uint8_t *x = phys(a), *y = phys(b);
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; i++) d += x[i] != y[i];
  return d;
}

// Every page's spare programmed from the pattern and read back, page by page.
int spares_round_trip(uint32_t block, const char** what) {
  uint32_t ss = g_nand.spare_size;
  for (uint32_t p = 0; p < g_nand.pages_per_block; p++) {
    if (nand_prog_spare(block, p, 1, SPARE_PATTERN + p * ss) != 0) {
      *what = "nand_prog_spare failed\r\n";
      return -1;
    }
    if (nand_read_spare(block, p, 1, SPARE_READBACK + p * ss) != 0) {
      *what = "nand_read_spare failed\r\n";
      return -1;
    }
  }
  return 0;
}

// Zero spares in every page: the block reads as an initial bad block from then on.
void mask_bad(uint32_t block) {
  uint32_t ss = g_nand.spare_size;
  memset(phys(SPARE_ZERO), 0, spare_bytes());
  for (uint32_t p = 0; p < g_nand.pages_per_block; p++) nand_prog_spare(block, p, 1, SPARE_ZERO + p * ss);
  for (uint32_t p = 0; p < g_nand.pages_per_block; p++) nand_read_spare(block, p, 1, SPARE_READBACK + p * ss);
  if (phys(SPARE_READBACK)[nand_marker_offset()] == 0xff) {
    uart_putstr("\r\nmask bad block verify failed at block ");
    uart_putdec(block);
    uart_putstr("\r\n");
  }
}

// The three rounds of one block: main data, spares, then the compare. Null when the block passed;
// otherwise the failing step's text, or an empty text with *errors set for a compare mismatch.
// With ecc false the main data go out and come back without the controller's ECC: a bit the flash
// flips is seen as it lies.
const char* test_block(uint32_t block, uint32_t* errors, bool reclaim, bool ecc = true) {
  const char* what = nullptr;
  uint32_t at = nand_page_address(block, 0);
  if (nand_erase_block(block) != 0) return reclaim ? "nand_erase_block failed\r\n" : "\r\nnand_erase_block failed\r\n";
  if (nand_prog_raw(at, block_bytes(), MAIN_PATTERN, ecc) != 0)
    return reclaim ? "nand_prog_pages failed\r\n" : "\r\nnand_prog_block failed\r\n";
  if (nand_read_raw(at, block_bytes(), MAIN_READBACK, ecc) != 0)
    return reclaim ? "and_read_pages failed\r\n" : "\r\nnand_read_block failed\r\n";
  if (nand_erase_block(block) != 0) return reclaim ? "nand_erase_block failed\r\n" : "\r\nnand_erase_block failed\r\n";
  if (spares_round_trip(block, &what) != 0) return reclaim ? what : "\r\nnand_prog_block failed\r\n";
  if (nand_erase_block(block) != 0) return reclaim ? "nand_erase_block failed\r\n" : "\r\nnand_erase_block failed\r\n";
  *errors =
      differing(MAIN_PATTERN, MAIN_READBACK, block_bytes()) + differing(SPARE_PATTERN, SPARE_READBACK, spare_bytes());
  return *errors ? "" : nullptr;
}

// One whole-block transfer per block of the storage area, bad blocks included.
void sweep_storage(int (*transfer)(uint32_t, uint32_t, uint32_t, uint32_t), uint32_t buf) {
  uint32_t first = image_blocks(), total = nand_total_blocks();
  for (uint32_t b = first; b < total && !uart_rx_ready(); b++) {
    int r = transfer(b, 0, g_nand.pages_per_block, buf);
    progress(b - first + 1, total - first);
    if (r != 0) failed_at(b);
  }
  uart_putstr("\r\ndone!\r\n");
}

}   // namespace

void nand_diag_read() {
  banner();
  sweep_storage(nand_read_pages, MAIN_READBACK);
}

void nand_diag_prog() {
  banner();
  uint8_t* p = phys(MAIN_PATTERN);
  for (uint32_t i = 0; i < block_bytes(); i++) p[i] = static_cast<uint8_t>(i);
  uart_putstr("\r\nstart to program blocks\r\n");
  sweep_storage(nand_prog_pages, MAIN_PATTERN);
}

void nand_diag_erase(uint32_t end_block) {
  banner();
  uint32_t first = image_blocks(), total = nand_total_blocks();
  uint32_t end = end_block == 0 || end_block > total ? total : end_block;
  for (uint32_t b = first; b < end && !uart_rx_ready(); b++) {
    int kind = nand_is_bad_block(b);
    if (kind & 5) {
      nand_show_bad_block(b, kind);
      continue;
    }
    int r = nand_erase_block(b);
    progress(b - first + 1, end - first);
    if (r != 0) failed_at(b);
  }
  uart_putstr("\r\ndone!\r\n");
}

int nand_diag_verify(int range, bool ecc) {
  banner();
  uint32_t f = image_blocks(), total = nand_total_blocks();
  uint32_t first = range == NAND_DIAG_STORAGE ? f : 0;
  uint32_t end = range == NAND_DIAG_BOOT ? f : total;
  fill_random(MAIN_PATTERN, block_bytes());
  fill_random(SPARE_PATTERN, spare_bytes());
  int bad = 0;
  for (uint32_t b = first; b < end && !uart_rx_ready(); b++) {
    int kind = nand_is_bad_block(b);
    if (kind & 5) {
      nand_show_bad_block(b, kind);
      bad++;
      continue;
    }
    uint32_t errors = 0;
    const char* what = test_block(b, &errors, false, ecc);
    if (!what) {
      progress(b - first + 1, end - first);
      continue;
    }
    mask_bad(b);
    if (errors) {
      uart_putstr("\r\nnand verify data error count ");
      uart_putdec(errors);
    } else {
      uart_putstr(what);
    }
    failed_at(b);
    bad++;
  }
  uart_putstr("\r\ntotal bad blocks: ");
  uart_putdec(uint32_t(bad));
  uart_putstr("\r\n");
  uart_putstr("\r\ndone!\r\n");
  return bad;
}

void nand_diag_reclaim(int kinds) {
  banner();
  fill_random(MAIN_PATTERN, block_bytes());
  fill_random(SPARE_PATTERN, spare_bytes());
  uart_putstr("\r\n Start to reclaim bad blocks...\r\n");
  uint32_t total = nand_total_blocks();
  for (uint32_t b = 0; b < total && !uart_rx_ready(); b++) {
    if (!(nand_is_bad_block(b) & kinds)) continue;
    uint32_t errors = 0;
    const char* what = test_block(b, &errors, true);
    if (what) {
      if (errors) {
        uart_putstr("nand verify data error count\r\n");
        uart_putdec(errors);
      } else {
        uart_putstr(what);
      }
      nand_mark_bad_block(b);
      uart_putstr("\r\nblock ");
      uart_putdec(b);
      uart_putstr(" is a bad block\r\n");
    } else {
      uart_putstr("block ");
      uart_putdec(b);
      uart_putstr(" is a good block\r\n");
    }
  }
  uart_putstr("done!\r\n");
}

int nand_diag_part(const char* name, uint32_t rounds) {
  static uint8_t table[fwfmt::PTB_SIZE];
  int r = ptb_get(table);
  if (r != 0) return r;
  bool all = strcmp(name, "all") == 0;
  bool takes[fwfmt::PART_COUNT] = {};
  uint32_t ok[fwfmt::PART_COUNT] = {}, bad[fwfmt::PART_COUNT] = {};
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    if (id == fwfmt::PTB || (!all && strcmp(name, fwfmt::PART_NAMES[id]) != 0)) continue;
    const uint8_t* e = table + fwfmt::PTB_ENTRY_OF_PART[id] * fwfmt::PTB_ENTRY_SIZE;
    bld_print_ptb_entry(fwfmt::PART_NAMES[id], e);
    uint32_t len = get_le32(e + fwfmt::IMG_OFF_IMG_LEN);
    takes[id] = len != 0 && len != 0xffffffffu;
  }
  uint32_t done = 0;
  for (; done < rounds && !uart_rx_ready(); done++) {
    for (int id = 0; id < fwfmt::PART_COUNT; id++) {
      if (!takes[id]) continue;
      const uint8_t* e = table + fwfmt::PTB_ENTRY_OF_PART[id] * fwfmt::PTB_ENTRY_SIZE;
      uint32_t len = get_le32(e + fwfmt::IMG_OFF_IMG_LEN);
      // An entry claiming more than its partition holds fails without a read past it.
      bool pass = get_le32(e + fwfmt::PTB_ENTRY_SIZE - 4) == fwfmt::PTB_MAGIC &&
                  len <= g_nand.part[id].blocks * block_bytes() &&
                  bld_nand_read_partition(id, PART_SCRATCH, len) >= 0 &&
                  crc32(phys(PART_SCRATCH), len) == get_le32(e + fwfmt::IMG_OFF_CRC32);
      (pass ? ok : bad)[id]++;
    }
    progress(done + 1, rounds);
  }
  uart_putstr("\r\nTotal:\t");
  uart_putdec(done);
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    if (!takes[id]) continue;
    uart_putstr("\r\n");
    uart_putstr(fwfmt::PART_NAMES[id]);
    uart_putstr("\tSuccess: ");
    uart_putdec(ok[id]);
    uart_putstr("\tFailed: ");
    uart_putdec(bad[id]);
  }
  uart_putstr("\r\ndone\r\n");
  return 0;
}

}   // namespace boot

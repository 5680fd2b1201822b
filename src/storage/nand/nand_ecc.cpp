// Software Hamming codes of the NAND controller's check bytes: 256- and 512-byte data blocks (three
// bytes each) and the 3-byte spare field (two bytes). They keep no state, so the low-level flash test
// can recompute, page by page, what the controller wrote into the spare area. Every parity bit is
// stored inverted, so an erased (all 0xFF) 256-byte block carries erased check bytes.
#include <cstdint>

#include "src/storage/nand/nand_drv.h"

namespace {

uint8_t parity8(uint8_t v) {
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return v & 1;
}

// Line and column parities of a block: lp_even[k] / lp_odd[k] is the XOR of the byte parities over the
// indexes whose bit k is 0 / 1; col is the XOR of all bytes (its bit j is column parity cj).
struct block_parity {
  uint8_t lp_even[8];
  uint8_t lp_odd[8];
  uint8_t col;
};

block_parity parities(const uint8_t* data, uint32_t n, int index_bits) {
  block_parity bp{};
  for (uint32_t i = 0; i < n; i++) {
    bp.col ^= data[i];
    uint8_t p = parity8(data[i]);
    if (!p) continue;
    for (int k = 0; k < index_bits; k++) {
      if (i & (1u << k))
        bp.lp_odd[k] ^= 1;
      else
        bp.lp_even[k] ^= 1;
    }
  }
  return bp;
}

// The inverted XOR of the column bits named in mask (bit j of mask selects cj).
uint8_t inv_cols(uint8_t col, uint8_t mask) { return parity8(static_cast<uint8_t>(col & mask)) ^ 1; }

// Four line-parity pairs, odd above even, from index bit hi down to lo, each inverted.
uint8_t line_byte(const block_parity& bp, int lo) {
  uint8_t v = 0;
  for (int k = lo + 3; k >= lo; k--) {
    v = static_cast<uint8_t>(v << 1 | (bp.lp_odd[k] ^ 1));
    v = static_cast<uint8_t>(v << 1 | (bp.lp_even[k] ^ 1));
  }
  return v;
}

}   // namespace

int nand_ecc_256(const uint8_t* data, uint8_t code[3]) {
  block_parity bp = parities(data, 256, 8);
  code[0] = line_byte(bp, 0);
  code[1] = line_byte(bp, 4);
  uint8_t c = bp.col;
  code[2] = static_cast<uint8_t>(inv_cols(c, 0xf0) << 7 | inv_cols(c, 0x0f) << 6 | inv_cols(c, 0xcc) << 5 |
                                 inv_cols(c, 0x33) << 4 | inv_cols(c, 0xaa) << 3 | inv_cols(c, 0x55) << 2 | 0x03);
  return 0;
}

// The two halves' codes folded together; the two low bits of the last byte, which the 256-byte code
// leaves set, carry the parity of the top line-parity pair of each half instead.
int nand_ecc_512(const uint8_t* data, uint8_t code[3]) {
  uint8_t a[3], b[3];
  nand_ecc_256(data, a);
  nand_ecc_256(data + 256, b);
  for (int i = 0; i < 3; i++) code[i] = a[i] ^ b[i];
  uint8_t b_top = ((b[1] >> 7) ^ (b[1] >> 6)) & 1;
  uint8_t a_top = ((a[1] >> 7) ^ (a[1] >> 6)) & 1;
  code[2] = static_cast<uint8_t>((code[2] & ~0x03u) | b_top << 1 | a_top);
  return 0;
}

void nand_ecc_3(const uint8_t* data, uint8_t code[2]) {
  uint8_t p0 = parity8(data[0]), p1 = parity8(data[1]), p2 = parity8(data[2]);
  uint8_t c = static_cast<uint8_t>(data[0] ^ data[1] ^ data[2]);
  code[0] =
      static_cast<uint8_t>(inv_cols(c, 0xcc) << 7 | inv_cols(c, 0x33) << 6 | inv_cols(c, 0xaa) << 5 |
                           inv_cols(c, 0x55) << 4 | (p2 ^ 1) << 3 | (p0 ^ p1 ^ 1) << 2 | (p1 ^ 1) << 1 | (p0 ^ p2 ^ 1));
  code[1] = static_cast<uint8_t>(0xfc | inv_cols(c, 0xf0) << 1 | inv_cols(c, 0x0f));
}

nand_spare_pos nand_spare_pos_of(const nand_dev* d, uint32_t sector) {
  constexpr uint32_t SECTION = 16;   // spare bytes per 512 bytes of main data
  if (d->spare_size == SECTION) return {6, 0, 9};
  return {sector * SECTION + 8, sector * SECTION + 2, sector * SECTION + 11};
}

bool nand_main_codes_match(const nand_dev* d, const uint8_t* spare, const uint8_t* data) {
  constexpr uint32_t SECTOR = 512;
  for (uint32_t s = 0; s < d->page_size / SECTOR; s++) {
    uint8_t code[3];
    nand_ecc_512(data + s * SECTOR, code);
    nand_spare_pos pos = nand_spare_pos_of(d, s);
    for (int i = 0; i < 3; i++)
      if (spare[pos.main_code + i] != static_cast<uint8_t>(~code[i])) return false;
  }
  return true;
}

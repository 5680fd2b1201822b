// The parts of the NAND driver that need no chip: the software Hamming codes, the zone reserve, the
// default partition layout and its geometry, the firmware partitions' default layout, the controller
// timing words and the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/storage/fwpart.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nand/nand_drv.h"

namespace {

// ---- Hamming codes ----

struct ecc_case {
  const char* what;
  int kind;                                        // 256, 512 or 3
  std::vector<std::pair<uint32_t, uint8_t>> set;   // bytes that differ from fill
  uint8_t fill;
  std::vector<uint8_t> expect;
};

std::vector<uint8_t> code_of(int kind, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> code(kind == 3 ? 2 : 3);
  if (kind == 256)
    nand_ecc_256(data.data(), code.data());
  else if (kind == 512)
    nand_ecc_512(data.data(), code.data());
  else
    nand_ecc_3(data.data(), code.data());
  return code;
}

TEST(NandEcc, KnownBlocksGiveTheirCheckBytes) {
  const ecc_case cases[] = {
      {"256 erased", 256, {}, 0xff, {0xff, 0xff, 0xff}},
      {"256 zero", 256, {}, 0x00, {0xff, 0xff, 0xff}},
      {"256 first bit", 256, {{0, 0x01}}, 0x00, {0xaa, 0xaa, 0xab}},
      {"256 last bit", 256, {{255, 0x80}}, 0x00, {0x55, 0x55, 0x57}},
      {"512 erased", 512, {}, 0xff, {0x00, 0x00, 0x00}},
      {"512 first bit", 512, {{0, 0x01}}, 0x00, {0x55, 0x55, 0x55}},
      {"3 zero", 3, {}, 0x00, {0xff, 0xff}},
      {"3 erased", 3, {}, 0xff, {0xff, 0xff}},
      {"3 first bit", 3, {{0, 0x01}}, 0x00, {0xaa, 0xfe}},
  };
  for (const ecc_case& c : cases) {
    std::vector<uint8_t> data(c.kind, c.fill);
    for (auto [i, v] : c.set) data[i] = v;
    EXPECT_EQ(code_of(c.kind, data), c.expect) << c.what;
  }
}

// A single flipped bit must be locatable from the check bytes alone: every parity pair of the
// syndrome (old code XOR new code) has exactly one bit set, and the set bits spell the position.
// Pairs are given as (bit of the odd half, bit of the even half) in the 24- or 16-bit code word
// (byte 0 in the low bits); the first pairs spell the byte index from its bit 0, the last three the
// bit within the byte.
struct hamming_shape {
  int kind;
  int index_bits;
  std::vector<std::pair<int, int>> pairs;
  int half_bit = -1;   // 512: which low bit of byte 2 tells the half (bit 1 second, bit 0 first)
};

int decode(const hamming_shape& s, uint32_t syndrome, bool* ok) {
  int pos = 0;
  *ok = true;
  for (size_t k = 0; k < s.pairs.size(); k++) {
    uint32_t odd = syndrome >> s.pairs[k].first & 1, even = syndrome >> s.pairs[k].second & 1;
    if ((odd ^ even) != 1) *ok = false;
    if (odd) pos |= k < static_cast<size_t>(s.index_bits) ? 1 << (3 + k) : 1 << (k - s.index_bits);
  }
  if (s.half_bit >= 0) {
    uint32_t second = syndrome >> 17 & 1, first = syndrome >> 16 & 1;
    if ((second ^ first) != 1) *ok = false;
    if (second) pos |= 256 << 3;
  }
  return pos;   // byte index << 3 | bit
}

uint32_t word_of(const std::vector<uint8_t>& code) {
  uint32_t w = 0;
  for (size_t i = 0; i < code.size(); i++) w |= uint32_t{code[i]} << (8 * i);
  return w;
}

TEST(NandEcc, EverySingleBitFlipIsLocatedByTheSyndrome) {
  // 256 and 512: line pairs LPo(k)/LPe(k) at code bits 2k+1/2k, column pairs in byte 2 bits 3/2
  // (bit 0 of the bit index), 5/4 (bit 1), 7/6 (bit 2).
  std::vector<std::pair<int, int>> lines;
  for (int k = 0; k < 8; k++) lines.push_back({2 * k + 1, 2 * k});
  std::vector<std::pair<int, int>> wide = lines;
  wide.insert(wide.end(), {{19, 18}, {21, 20}, {23, 22}});
  // 3 bytes: index bit 0 at code bits 1/0, index bit 1 at 3/2; columns at 5/4, 7/6 and 9/8.
  hamming_shape shapes[] = {
      {256, 8, wide},
      {512, 8, wide, 1},
      {3, 2, {{1, 0}, {3, 2}, {5, 4}, {7, 6}, {9, 8}}},
  };
  std::mt19937 rng(7);
  for (const hamming_shape& s : shapes) {
    std::vector<uint8_t> data(s.kind);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    uint32_t base = word_of(code_of(s.kind, data));
    for (int bit = 0; bit < s.kind * 8; bit++) {
      std::vector<uint8_t> flipped = data;
      flipped[bit >> 3] ^= static_cast<uint8_t>(1u << (bit & 7));
      uint32_t syndrome = base ^ word_of(code_of(s.kind, flipped));
      bool ok;
      int pos = decode(s, syndrome, &ok);
      ASSERT_TRUE(ok) << s.kind << "-byte code, bit " << bit << ": syndrome " << std::hex << syndrome;
      ASSERT_EQ(pos, bit) << s.kind << "-byte code";
    }
  }
}

// ---- Zone reserve ----

TEST(NandLayout, ZoneReserveRoundsUpAndKeepsTheMinimum) {
  struct {
    uint32_t blocks, zone, rate, minimum, zones, reserve;
  } cases[] = {
      {8, 1000, 24, 5, 1, 5},   // rate gives 1: the minimum holds
      {96, 1000, 24, 24, 1, 24},
      {1769, 1000, 24, 24, 2, 24},   // 884 per zone: 21.2 rounds up to 22, below the minimum
      {4001, 1000, 24, 5, 5, 20},    // 800 per zone: 19.2 rounds up
      {2000, 1000, 24, 5, 2, 24},    // exact
      {3000, 1000, 25, 0, 3, 25},
      {0, 1000, 24, 5, 1, 5},   // no blocks: one zone, never a division by zero
  };
  for (const auto& c : cases) {
    uint32_t z = 99, r = 99;
    nand_zone_reserve(c.blocks, c.zone, c.rate, c.minimum, &z, &r);
    EXPECT_EQ(z, c.zones) << c.blocks << " blocks";
    EXPECT_EQ(r, c.reserve) << c.blocks << " blocks";
  }
}

// ---- Default layout ----

nand_dev dev_of(const nand_part_row& row, uint32_t banks) {
  nand_dev d{};
  d.identified = 1;
  d.banks = banks;
  d.page_size = row.page_size;
  d.spare_size = row.spare_size;
  d.pages_per_block = row.pages_per_block;
  d.sectors_per_page = row.page_size / 512;
  d.sectors_per_block = d.sectors_per_page * row.pages_per_block;
  d.blocks_per_chip = row.blocks_per_chip;
  d.blocks_per_zone = row.blocks_per_zone;
  return d;
}

uint32_t build_first_free(const nand_dev& d) {
  fwpart_flash_info info{};
  info.block_size = d.pages_per_block * d.page_size;
  return fwpart_layout_sizes(&info, fwpart_build_sizes);
}

void expect_entry(const nand_layout_entry& e, uint32_t first, uint32_t blocks, uint32_t reserve, uint32_t zones,
                  uint32_t chunks, const char* what) {
  EXPECT_EQ(e.first_block, first) << what;
  EXPECT_EQ(e.blocks, blocks) << what;
  EXPECT_EQ(e.reserve, reserve) << what;
  EXPECT_EQ(e.zones, zones) << what;
  EXPECT_EQ(e.table_chunks, chunks) << what;
}

TEST(NandLayout, DefaultLayoutOfThe256MBChip) {
  nand_dev d = dev_of(nand_builtin_chip, 1);
  uint32_t first_free = build_first_free(d);
  EXPECT_EQ(first_free, 137u);   // 1 + 4 + 12 + 0 + 40 + 0 + 0 + 64 + 16 blocks of 128 KB
  nand_layout_default(&d, &d.layout, first_free);
  EXPECT_EQ(d.out_of_space, 0);
  // pref 8 + 5 and calib 4 + 5 at the very end; raw 96 + 24 behind the firmware; stg the rest.
  expect_entry(d.layout.part[NAND_PART_CALIB], 2048 - 9, 9, 5, 1, 0, "calib");
  expect_entry(d.layout.part[NAND_PART_PREF], 2048 - 9 - 13, 13, 5, 1, 0, "pref");
  expect_entry(d.layout.part[NAND_PART_RAW], 137, 120, 24, 1, 0, "raw");
  expect_entry(d.layout.part[NAND_PART_STG], 257, 2026 - 257, 24, 2, 16, "stg");
  expect_entry(d.layout.part[NAND_PART_STG2], 0, 0, 0, 0, 0, "stg2");

  nand_layout_apply(&d, &d.layout);
  const nand_part_geom& stg = d.part[NAND_PART_STG];
  // Table area: 2 map pages (2 zones x 1024 blocks x 2 bytes) + 2 header pages + 2 = 6 pages a chunk,
  // 16 chunks need 2 blocks, at least 4; data from the next even block on.
  EXPECT_EQ(stg.first_block, 257u);
  EXPECT_EQ(stg.table_first_block, 257u);
  EXPECT_EQ(stg.table_blocks, 4u);
  EXPECT_EQ(stg.table_chunk_pages, 6u);
  EXPECT_EQ(stg.data_first_block, 262u);
  EXPECT_EQ(stg.data_blocks, 2026u - 262);
  EXPECT_EQ(stg.zones, 2u);
  EXPECT_EQ(stg.total_blocks, 2026u - 257);
  EXPECT_EQ(stg.blocks_per_zone, 882u);
  EXPECT_EQ(stg.lblocks_per_zone, 858u);
  EXPECT_EQ(stg.reserve_per_zone, 24u);
  const nand_part_geom& pref = d.part[NAND_PART_PREF];
  EXPECT_EQ(pref.data_first_block, 2026u);
  EXPECT_EQ(pref.table_blocks, 0u);
  EXPECT_EQ(pref.blocks_per_zone, 13u);
  EXPECT_EQ(pref.lblocks_per_zone, 8u);
  EXPECT_EQ(d.part[NAND_PART_STG2].total_blocks, 0u);
}

// Whatever the chip, the partitions lie behind the firmware, inside the device, apart from each other,
// and each usable one keeps its data area inside itself; a chip that cannot hold them says so.
TEST(NandLayout, EveryTableChipGetsDisjointPartitionsOrOutOfSpace) {
  for (const nand_part_row* row = nand_part_table; row->name; row++) {
    nand_dev d = dev_of(*row, row->chip_count);
    uint32_t total = d.banks * d.blocks_per_chip;
    uint32_t first_free = build_first_free(d);
    nand_layout_default(&d, &d.layout, first_free);
    nand_layout_apply(&d, &d.layout);
    std::vector<std::pair<uint32_t, uint32_t>> taken = {{0, first_free}};
    for (int id = 0; id < NAND_PARTS; id++) {
      const nand_layout_entry& e = d.layout.part[id];
      if (e.blocks == 0) continue;
      uint32_t end = e.first_block + e.blocks;
      EXPECT_LE(end, total) << row->name << " " << nand_part_names[id];
      for (auto [a, b] : taken)
        EXPECT_TRUE(end <= a || e.first_block >= b) << row->name << " " << nand_part_names[id] << " overlaps";
      taken.push_back({e.first_block, end});
      const nand_part_geom& g = d.part[id];
      if (g.total_blocks == 0) continue;
      EXPECT_GE(g.data_first_block, e.first_block) << row->name;
      EXPECT_LE(g.data_first_block + g.blocks_per_zone * g.zones, end) << row->name;
      EXPECT_GT(g.lblocks_per_zone, 0u) << row->name;
      EXPECT_EQ(g.lblocks_per_zone + g.reserve_per_zone, g.blocks_per_zone) << row->name;
    }
    bool all = d.layout.part[NAND_PART_PREF].blocks && d.layout.part[NAND_PART_CALIB].blocks &&
               d.layout.part[NAND_PART_RAW].blocks;
    EXPECT_TRUE(all || d.out_of_space) << row->name << ": a partition is missing without out-of-space";
  }
}

TEST(NandLayout, OutOfSpaceKeepsWhatFitsAndNeverOverlapsPref) {
  struct {
    const char* what;
    uint32_t first_free;
    bool pref, raw, stg, out_of_space;
  } cases[] = {
      {"firmware fills the chip", 2048, false, false, false, true},
      {"firmware reaches pref", 2026, true, false, false, true},
      {"raw would run into pref", 1950, true, false, false, true},
      {"raw fits exactly", 2026 - 120, true, true, false, false},
      {"room for stg", 137, true, true, true, false},
  };
  for (const auto& c : cases) {
    nand_dev d = dev_of(nand_builtin_chip, 1);
    nand_layout_default(&d, &d.layout, c.first_free);
    EXPECT_EQ(d.layout.part[NAND_PART_PREF].blocks != 0, c.pref) << c.what;
    EXPECT_EQ(d.layout.part[NAND_PART_CALIB].blocks != 0, c.pref) << c.what;
    EXPECT_EQ(d.layout.part[NAND_PART_RAW].blocks != 0, c.raw) << c.what;
    EXPECT_EQ(d.layout.part[NAND_PART_STG].blocks != 0, c.stg) << c.what;
    EXPECT_EQ(d.out_of_space != 0, c.out_of_space) << c.what;
  }
}

TEST(NandLayout, PartitionGeometryEdges) {
  nand_dev d = dev_of(nand_builtin_chip, 1);
  // Data blocks not above the reserve: the partition is unusable and keeps no geometry.
  d.part[NAND_PART_RAW].total_blocks = 77;
  nand_layout_part(&d, NAND_PART_RAW, 100, 124, 1, 24, 0);
  EXPECT_EQ(d.part[NAND_PART_RAW].total_blocks, 0u);
  EXPECT_EQ(d.part[NAND_PART_RAW].lblocks_per_zone, 0u);
  // Two zones of 20 blocks cannot each keep 24 in reserve either.
  nand_layout_part(&d, NAND_PART_RAW, 100, 140, 2, 24, 0);
  EXPECT_EQ(d.part[NAND_PART_RAW].total_blocks, 0u);
  // One block more than the reserve is usable.
  nand_layout_part(&d, NAND_PART_RAW, 100, 125, 1, 24, 0);
  EXPECT_EQ(d.part[NAND_PART_RAW].lblocks_per_zone, 1u);
  EXPECT_EQ(d.out_of_space, 0);
  // Beyond the device: flagged, and the geometry is still written.
  nand_layout_part(&d, NAND_PART_STG, 2000, 2100, 1, 24, 0);
  EXPECT_EQ(d.out_of_space, 1);
  EXPECT_EQ(d.part[NAND_PART_STG].total_blocks, 100u);
  // Before identification nothing is written.
  nand_dev blank{};
  nand_layout_part(&blank, NAND_PART_STG, 0, 100, 1, 24, 0);
  EXPECT_EQ(blank.part[NAND_PART_STG].total_blocks, 0u);
}

// ---- Firmware partitions ----

TEST(FwPart, BuildSizesLaidOutFromBlockZero) {
  struct {
    uint32_t block_size;
    std::vector<fwpart_desc> expect;
    uint32_t end;
  } cases[] = {
      // 128 KB blocks: bak and rmd are empty and start at 0; pba is empty but keeps its running start.
      {131072, {{0, 1}, {1, 4}, {5, 12}, {17, 0}, {17, 40}, {0, 0}, {0, 0}, {57, 64}, {121, 16}}, 137},
      // 16 KB blocks of a 512-byte-page chip.
      {16384, {{0, 1}, {1, 32}, {33, 96}, {129, 0}, {129, 320}, {0, 0}, {0, 0}, {449, 512}, {961, 128}}, 1089},
  };
  for (const auto& c : cases) {
    fwpart_flash_info info{};
    info.block_size = c.block_size;
    EXPECT_EQ(fwpart_layout_sizes(&info, fwpart_build_sizes), c.end);
    for (int id = 0; id < FWPART_COUNT; id++) {
      EXPECT_EQ(info.part[id].start_block, c.expect[id].start_block) << c.block_size << " id " << id;
      EXPECT_EQ(info.part[id].blocks, c.expect[id].blocks) << c.block_size << " id " << id;
    }
  }
}

TEST(NandErrors, EveryDriverCodeHasItsText) {
  const char* expect[] = {"Driver error",  "Erase error", "Program error",       "Read error",
                          "Write protect", "Not ready",   "Mark bad block error"};
  for (int code = -1; code >= -7; code--) {
    ASSERT_NE(nand_strerror(code), nullptr) << code;
    EXPECT_STREQ(nand_strerror(code), expect[-code - 1]);
  }
  EXPECT_EQ(nand_strerror(0), nullptr);
  EXPECT_EQ(nand_strerror(-8), nullptr);
  EXPECT_EQ(nand_strerror(1), nullptr);
}

// ---- Timing ----

TEST(NandTiming, NanosecondsToCycles) {
  struct {
    int minus_one;
    uint32_t ns, hz, cycles;
  } cases[] = {
      {0, 12, 250000000, 3},   {0, 10, 250000000, 3},     // rounded up
      {1, 12, 250000000, 2},   {0, 0, 250000000, 1},      // never below one cycle
      {1, 4, 250000000, 1},    {0, 100, 216000000, 25},   // 216 MHz counts 4 ns a cycle
      {0, 100, 100000000, 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nand_ns_to_cycles(c.minus_one, c.ns, c.hz), c.cycles) << c.ns << " ns at " << c.hz;
}

TEST(NandTiming, TheBuiltInChipsWordsMostSignificantFirst) {
  uint32_t words[6];
  nand_pack_timing(nand_builtin_chip.timing.data(), 250000000, words);
  // 12 12 20 12 | 5 5 5 5 | 12 10 100-1 20 | 12 16 100-1 30-1 | 20-1 10 60 0 | - 100 100-1 10-1, 4 ns a cycle.
  const uint32_t expect[6] = {0x03030503, 0x02020202, 0x03031805, 0x03041807, 0x04030f01, 0x00191802};
  for (int i = 0; i < 6; i++) EXPECT_EQ(words[i], expect[i]) << "word " << i + 1;
}

TEST(NandPartTable, FortyOneRowsAndTheSharedIdsDifferInChipCount) {
  int rows = 0;
  for (const nand_part_row* r = nand_part_table; r->name; r++) rows++;
  EXPECT_EQ(rows, NAND_PART_ROWS);
  for (uint32_t shared : {0xecd35195u, 0xecdcc115u}) {
    std::vector<uint32_t> chips;
    for (const nand_part_row* r = nand_part_table; r->name; r++)
      if (nand_row_id(*r) == shared) chips.push_back(r->chip_count);
    EXPECT_GE(chips.size(), 2u);
    for (size_t i = 0; i < chips.size(); i++)
      for (size_t j = i + 1; j < chips.size(); j++) EXPECT_NE(chips[i], chips[j]) << std::hex << shared;
  }
}

}   // namespace

// The translation layer's test bench on a kernel with one test task: a NAND in host memory behind the
// driver's block API (program only clears bits, erase sets a block to 0xFF, the controller's check
// bytes land in the spare, failures mark the block bad as the driver does), the few services of the
// system core the layer calls, and the faults a test can inject: factory-bad blocks, program, erase
// and read failures, and a power cut after a number of flash operations.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl.h"

// Thrown by the flash when the power-cut budget runs out: the operation in flight is left half done
// (the first half of its pages), and nothing after it runs.
struct nftl_power_cut {};

struct nftl_fake_nand {
  uint32_t page = 2048, spare = 64, ppb = 64, blocks = 0;
  std::vector<uint8_t> main, spr;
  std::set<uint32_t> prog_fail, erase_fail, read_fail;   // absolute blocks
  std::set<uint32_t> read_fail_once;   // blocks whose next read fails (a marginal cell), the later ones read
  std::set<uint32_t> unmarkable;       // failing blocks that take no bad mark either (the driver's -7)
  std::set<uint32_t> prog_void;        // failing blocks whose failed programs leave the pages as they were
  std::set<uint32_t> spare_void;       // blocks whose spare programs fail so (their main ones work)
  std::set<uint32_t> alloc_fail;       // sizes of memory requests that fail (the pool has no such block left)
  uint64_t erases = 0, page_programs = 0, copies = 0, reads = 0;
  int64_t budget = -1;   // flash operations (program, erase, copy) before the power cut
  std::vector<std::string> prints;

  uint8_t* main_at(uint32_t block, uint32_t pg) { return &main[(uint64_t(block) * ppb + pg) * page]; }
  uint8_t* spare_at(uint32_t block, uint32_t pg) { return &spr[(uint64_t(block) * ppb + pg) * spare]; }
  bool printed(const std::string& needle) const;
};
nftl_fake_nand& fake();

// One translation-layer partition of the fake device. `table_blocks` > 0 puts a table area in front.
struct nftl_bench_part {
  int id = NFTL_STG;
  uint32_t first_block = 0;
  uint32_t table_blocks = 0;
  uint32_t chunk_pages = 0;
  uint32_t zones = 1;
  uint32_t blocks_per_zone = 32;
  uint32_t reserve = 4;
};

// Page layout 1 (512-byte pages, 32 per block) or 2 (2 KB pages, 64 per block).
void nftl_bench_device(int layout, uint32_t blocks, const std::vector<nftl_bench_part>& parts);
// Boots the kernel, makes memory pool 1, runs body as the first task; whether it returned.
bool nftl_bench_run(const std::function<void()>& body);
// A factory mark (page 0) in an absolute block.
void nftl_bench_factory_bad(uint32_t block);
// Forgets the partition's in-memory state without saving anything, as a power loss does.
void nftl_bench_power_loss(int id);

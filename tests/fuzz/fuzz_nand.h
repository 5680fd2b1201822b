// For the targets whose inputs program and erase the board's NAND: the chip as the set-up left it
// (every page that is not erased, by block), and the blocks an input wrote put back as they were, so
// that every input starts from the same flash. The chip model's trace of written blocks says which.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "chips/nand_chip.h"

namespace fuzz_nand {

struct saved_page {
  uint64_t page;
  std::vector<uint8_t> main, spare;
};

// Every byte 0xff: the first is, and each equals the one after it (one memcmp over the page: the set-up
// looks at every page of the chip, and a loop of byte compares, instrumented for the fuzzer, took seconds).
inline bool erased(const std::vector<uint8_t>& b) {
  return b.empty() || (b[0] == 0xff && memcmp(b.data(), b.data() + 1, b.size() - 1) == 0);
}

struct image {
  std::map<uint64_t, std::vector<saved_page>> blocks;

  // The chip as it is now; the trace of written blocks starts afresh.
  void save() {
    const nand_chip_kind* k = nand_chip_kind_now();
    std::vector<uint8_t> main(k->page_size), spare(k->spare_size);
    blocks.clear();
    for (uint64_t p = 0; p < nand_chip_pages(); p++) {
      if (!nand_chip_peek(p, main.data(), spare.data())) __builtin_trap();
      if (!erased(main) || !erased(spare)) blocks[p / k->pages_per_block].push_back({p, main, spare});
    }
    nand_chip_take_written_blocks();
  }

  // The blocks given as they were saved; the trace starts afresh.
  void put_back(const std::vector<uint64_t>& written) const {
    for (uint64_t b : written) {
      if (!nand_chip_erase(b, false)) __builtin_trap();
      auto it = blocks.find(b);
      if (it == blocks.end()) continue;
      for (const saved_page& s : it->second)
        if (!nand_chip_poke(s.page, s.main.data(), s.spare.data())) __builtin_trap();
    }
    nand_chip_take_written_blocks();
  }
};

}   // namespace fuzz_nand

// The fourteen partitions a card boot finds on a card of `total` 512-byte sectors, {first sector,
// sectors} in partition order, written out by hand for the tests of the firmware's sector medium and
// of the boot loader's card driver (the firmware's own table is not their judge).
#pragma once

#include <cstdint>
#include <vector>

struct card_boot_part {
  uint32_t first, sectors;
};

inline std::vector<card_boot_part> card_boot_layout(uint32_t total) {
  return {{0, 8},
          {8, 1024},
          {1032, 3072},
          {0, 0},
          {4104, 10240},
          {0, 0},
          {0, 0},
          {14344, 16384},
          {30728, 4096},
          {34824, 24576},
          {65536, total - 3072 - 65536},
          {total - 3072, 2048},
          {total - 1024, 1024},
          {0, 0}};
}

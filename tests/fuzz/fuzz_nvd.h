// For the targets of the data objects: a partition in memory that the store itself wrote (objects of
// several sizes saved on a blank 64-sector partition, once per run, for each instance), and the
// damage an input does to it. The input's first byte is a mode byte (bit 0: the instance; bit 1: the
// meta-data CRC is sealed over the damaged bytes, so that the checks past it are reached); after it,
// every three bytes are an offset (16 bits, little-endian, modulo the size) and a byte XORed in there.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_task.h"
#include "src/storage/nvd/nvd.h"

namespace fuzz_nvd {

constexpr uint32_t SECTORS = 64;
inline std::vector<uint8_t> g_part;
inline std::vector<uint8_t> g_written[NVD_INSTANCES];   // the partitions as the store wrote them
// A read or write outside the partition is a fault of the store (it checks every sector number it
// takes from the flash) rather than a failure of the flash: with this set, it traps.
inline bool g_trap_outside = false;
// Reads of this sector and those after it fail, as on a flash going bad.
inline uint32_t g_fail_from = UINT32_MAX;

inline uint32_t part_sectors(int) { return uint32_t(g_part.size() / NVD_SECTOR); }
inline bool outside(uint32_t sector, uint32_t count) {
  bool out = uint64_t(sector) + count > part_sectors(0);
  if (out && g_trap_outside) __builtin_trap();
  return out;
}
inline int part_is_init(int) { return 1; }
inline int part_init(int) { return 0; }
inline int part_read(int, uint8_t* buf, uint32_t sector, uint32_t count) {
  if (outside(sector, count) || uint64_t(sector) + count > g_fail_from) return -1;
  memcpy(buf, g_part.data() + size_t(sector) * NVD_SECTOR, size_t(count) * NVD_SECTOR);
  return 0;
}
inline int part_write(int, const uint8_t* buf, uint32_t sector, uint32_t count) {
  if (outside(sector, count)) return -1;
  memcpy(g_part.data() + size_t(sector) * NVD_SECTOR, buf, size_t(count) * NVD_SECTOR);
  return 0;
}
inline int part_erase(int, int) {
  memset(g_part.data(), 0xff, g_part.size());
  return 0;
}
inline const nvd_backend_ops part_ops = {part_is_init, part_init, part_sectors, part_read, part_write, part_erase};

// A buffer from the firmware's own heap, as callers in the camera pass.
inline uint8_t* heap_bytes(uint32_t size, uint8_t seed) {
  VP p = nullptr;
  if (pget_mpl(1, UINT(size), &p) != E_OK) return nullptr;
  auto* b = static_cast<uint8_t*>(p);
  for (uint32_t i = 0; i < size; i++) b[i] = uint8_t(i * 7 + seed);
  return b;
}

inline void save(int instance, int id, uint32_t size) {
  uint8_t* b = heap_bytes(size, uint8_t(id));
  if (!b) return;
  nvd_save(instance, id, b, size);
  rel_mpl(1, b);
}

// Each instance's partition as the store writes it. Runs in the job task, pool 1 made.
inline void write_images() {
  static const uint32_t sizes[NVD_MAX_OBJECTS] = {1, 511, 513, 3000, 0};
  for (int instance = 0; instance < NVD_INSTANCES; instance++) {
    g_part.assign(size_t(SECTORS) * NVD_SECTOR, 0xff);
    nvd_set_backend(instance, &part_ops, 0, 0);
    nvd_init(instance);
    for (int id = 0; id < NVD_MAX_OBJECTS; id++)
      if (sizes[id]) save(instance, id, sizes[id]);
    save(instance, 1, 1200);   // rewritten: its old sectors are free again
    nvd_deinit(instance);
    g_written[instance] = g_part;
  }
}

// The firmware's pools, the partitions, and reads or writes outside them trapping: for the targets
// that put the file layer beside the store (call the file layer's set-up between the two).
inline void firmware_images(void (*between)()) {
  fuzz_task::firmware_pools();
  between();
  write_images();
  g_trap_outside = true;
}

// Pool 1 on its own, and the partitions.
inline void make_images() {
  fuzz_task::make_pool1();
  write_images();
}

// The instance's partition as written, damaged by the input; gives the instance.
inline int damage(const uint8_t* data, size_t size) {
  uint8_t mode = size > 0 ? data[0] : 0;
  int instance = mode & 1;
  g_part = g_written[instance];
  for (size_t i = 1; i + 3 <= size; i += 3) g_part[(data[i] | size_t(data[i + 1]) << 8) % g_part.size()] ^= data[i + 2];
  if (mode & 2) {
    uint32_t meta = NVD_META_BYTES + 4 * SECTORS;
    memset(g_part.data() + 0x68, 0, 4);
    uint32_t crc = uint32_t(crc32(0, g_part.data(), meta));
    for (int i = 0; i < 4; i++) g_part[0x68 + i] = uint8_t(crc >> (8 * i));
  }
  return instance;
}

}   // namespace fuzz_nvd

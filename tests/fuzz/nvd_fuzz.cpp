// The data objects' meta-data and object loads over a damaged partition (what the flash holds after
// a bad writer, another build or a power cut). The partition is one the store itself wrote (objects of
// several sizes saved on a blank 64-sector partition, once per run); the input damages it: after a
// mode byte (bit 0: the instance; bit 1: the target seals the meta-data CRC over the damaged bytes,
// so that the checks past it are reached; bits 2-4: which objects are then saved and erased), every
// three bytes are an offset (16 bits, little-endian, modulo the size) and a byte XORed in there. The
// instance is started, every object is sized and loaded, objects are saved and erased, and the
// instance is stopped; what it took from the pool must all be back.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_task.h"
#include "src/storage/nvd/nvd.h"

namespace {

constexpr uint32_t SECTORS = 64;
std::vector<uint8_t> g_part;
std::vector<uint8_t> g_written[NVD_INSTANCES];   // the partitions as the store wrote them

int part_is_init(int) { return 1; }
int part_init(int) { return 0; }
uint32_t part_sectors(int) { return uint32_t(g_part.size() / NVD_SECTOR); }
int part_read(int, uint8_t* buf, uint32_t sector, uint32_t count) {
  if (uint64_t(sector) + count > part_sectors(0)) return -1;
  memcpy(buf, g_part.data() + size_t(sector) * NVD_SECTOR, size_t(count) * NVD_SECTOR);
  return 0;
}
int part_write(int, const uint8_t* buf, uint32_t sector, uint32_t count) {
  if (uint64_t(sector) + count > part_sectors(0)) return -1;
  memcpy(g_part.data() + size_t(sector) * NVD_SECTOR, buf, size_t(count) * NVD_SECTOR);
  return 0;
}
int part_erase(int, int) {
  memset(g_part.data(), 0xff, g_part.size());
  return 0;
}
const nvd_backend_ops part_ops = {part_is_init, part_init, part_sectors, part_read, part_write, part_erase};

// A buffer from the firmware's own heap, as callers in the camera pass.
uint8_t* heap_bytes(uint32_t size, uint8_t seed) {
  VP p = nullptr;
  if (pget_mpl(1, UINT(size), &p) != E_OK) return nullptr;
  auto* b = static_cast<uint8_t*>(p);
  for (uint32_t i = 0; i < size; i++) b[i] = uint8_t(i * 7 + seed);
  return b;
}

void save(int instance, int id, uint32_t size) {
  uint8_t* b = heap_bytes(size, uint8_t(id));
  if (!b) return;
  nvd_save(instance, id, b, size);
  rel_mpl(1, b);
}

void make_images() {
  fuzz_task::make_pool1();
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

struct input_t {
  const uint8_t* data;
  size_t size;
};

void run_store(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  uint8_t mode = in->size > 0 ? in->data[0] : 0;
  int instance = mode & 1;
  g_part = g_written[instance];
  for (size_t i = 1; i + 3 <= in->size; i += 3)
    g_part[(in->data[i] | size_t(in->data[i + 1]) << 8) % g_part.size()] ^= in->data[i + 2];
  if (mode & 2) {
    uint32_t size = NVD_META_BYTES + 4 * SECTORS;
    memset(g_part.data() + 0x68, 0, 4);
    uint32_t crc = uint32_t(crc32(0, g_part.data(), size));
    for (int i = 0; i < 4; i++) g_part[0x68 + i] = uint8_t(crc >> (8 * i));
  }
  SIZE before = fuzz_task::pool1_free();
  if (nvd_init(instance) == 0) {
    nvd_summary sum;
    nvd_dump(instance, &sum);
    for (int id = 0; id < NVD_MAX_OBJECTS; id++) {
      int size = nvd_get_size(instance, id);
      if (size <= 0) continue;
      if (uint32_t(size) > SECTORS * NVD_SECTOR) __builtin_trap();   // an object larger than its partition
      uint8_t* b = heap_bytes(uint32_t(size), 0);
      if (!b) continue;
      nvd_load(instance, id, b, uint32_t(size));
      rel_mpl(1, b);
    }
    int id = mode >> 2 & 7;
    save(instance, id % NVD_MAX_OBJECTS, 700);
    nvd_erase(instance, (id + 1) % NVD_MAX_OBJECTS);
    save(instance, (id + 2) % NVD_MAX_OBJECTS, 3);
  }
  nvd_deinit(instance);
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // the instance kept memory of pool 1
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_task::run(make_images, run_store, &in);
  return 0;
}

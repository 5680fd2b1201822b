// The data objects' meta-data and object loads over a damaged partition (what the flash holds after
// a bad writer, another build or a power cut). The partition is one the store itself wrote (objects of
// several sizes saved on a blank 64-sector partition, once per run); the input damages it: after a
// mode byte (bit 0: the instance; bit 1: the target seals the meta-data CRC over the damaged bytes,
// so that the checks past it are reached; bits 2-4: which objects are then saved and erased), every
// three bytes are an offset (16 bits, little-endian, modulo the size) and a byte XORed in there. The
// instance is started, every object is sized and loaded, objects are saved and erased, and the
// instance is stopped; what it took from the pool must all be back.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "fuzz_nvd.h"

namespace {

using namespace fuzz_nvd;

using fuzz_input::input_t;

void run_store(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  uint8_t mode = in->size > 0 ? in->data[0] : 0;
  int instance = damage(in->data, in->size);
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

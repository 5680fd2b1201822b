// A data object copied out of the flash into a file on the card (the locked load into a file) over a
// damaged partition: the partition and its damage as in nvd_fuzz (fuzz_nvd.h); mode bits 2-3 give the
// size each load asks for (0: the object's, 1: one byte less, 2: one more, 3: the object's into a file
// opened for reading only, so that every write fails); bit 4: the flash fails reads from sector
// 1 + 8 * (bits 5-7) on (the meta-data reads well, objects there do not). Every object, present or not, is loaded into
// "d:\obj.bin" on a small FAT volume.
// The store must never read or write outside its partition; the file must never get more bytes than
// the load asked for; a load that succeeds must have written exactly the object (its size, its CRC,
// the bytes the load into memory gives); one refused for its CRC must have written nothing; and every
// byte of pool 1 must be back.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_nvd.h"
#include "src/storage/ff.h"

namespace {

using namespace fuzz_nvd;

const char* const FILE_NAME = "d:\\obj.bin";

void setup() {
  firmware_images([] {
    scardmgr_init();
    ff_init();
    fuzz_card::make('d', 512);
  });
}

using fuzz_input::input_t;

void load_one(int instance, int id, int how, const nvd_summary& sum) {
  uint32_t stored = sum.obj[id].size;
  uint32_t asked = stored ? stored : 100;
  if (how == 1 && asked > 1) asked--;
  if (how == 2) asked++;
  bool read_only = how == 3;
  if (read_only) {
    FF_FILE* c = ff_fopen(FILE_NAME, "w");
    if (!c || ff_fclose(c) != 0) __builtin_trap();
  }
  FF_FILE* f = ff_fopen(FILE_NAME, read_only ? "r" : "w");
  if (!f) __builtin_trap();
  int r = nvd_obj_load_to_file(instance, id, f, asked);
  if (ff_fclose(f) != 0) __builtin_trap();
  std::vector<uint8_t> got = fuzz_card::read_file(FILE_NAME);
  if (got.size() > asked) __builtin_trap();                 // more than the load asked for
  if (r == NVD_ERR_CRC && !got.empty()) __builtin_trap();   // a damaged object's bytes left in the file
  if (r == 0) {
    // Only the object itself, whole, is a success.
    if (read_only || got.size() != asked || asked != stored) __builtin_trap();
    if (uint32_t(crc32(0, got.data(), uInt(got.size()))) != sum.obj[id].crc) __builtin_trap();
    uint8_t* b = heap_bytes(asked, 0);
    if (b) {
      if (nvd_obj_load(instance, id, b, asked) == 0 && memcmp(b, got.data(), asked) != 0) __builtin_trap();
      rel_mpl(1, b);
    }
  }
  if (ff_remove(FILE_NAME) != 0) __builtin_trap();
}

void run_load(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  uint8_t mode = in->size > 0 ? in->data[0] : 0;
  int instance = damage(in->data, in->size);
  g_fail_from = mode & 16 ? 1 + 8 * uint32_t(mode >> 5) : UINT32_MAX;
  fuzz_card::restore();
  SIZE before = fuzz_task::pool1_free();
  if (nvd_obj_init(instance) == 0) {
    for (int id = 0; id < NVD_MAX_OBJECTS; id++) {
      // What the meta-data says now: a failed load may have emptied the instance.
      nvd_summary sum;
      if (nvd_obj_dump(instance, &sum) != 0) __builtin_trap();
      load_one(instance, id, mode >> 2 & 3, sum);
    }
  }
  nvd_obj_deinit(instance);
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // the instance or the file kept memory of pool 1
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_task::run(setup, run_load, &in);
  return 0;
}

// The update's backup files, as "firmfl postpro" takes them from the card after a restart: the input's
// first byte picks the instance (bit 0), the rest is that instance's file nvd_N.bin on a small FAT
// volume. A record that is taken must be one the restore can follow (every size within `largest`, the
// sizes adding up to the total at their offsets, the data area as long as the total); one refused leaves
// the context as it was. A taken record is then restored onto the instance's partition in memory (the
// data objects as the store wrote them, fuzz_nvd.h): a restore that succeeds has saved exactly the
// file's bytes of each object, and every byte of pool 1 is back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_nvd.h"
#include "src/storage/ff.h"
#include "src/storage/firmfl.h"

namespace {

using namespace fuzz_nvd;
using fuzz_input::input_t;

constexpr size_t MAX_FILE = 48 * 1024;   // the volume's room, with the other files beside it

void setup() {
  firmware_images([] {
    scardmgr_init();
    ff_init();
    fuzz_card::make('d', 512);
  });
}

bool same_object(int instance, int id, const std::vector<uint8_t>& file, uint32_t at, uint32_t size) {
  if (nvd_obj_get_size(instance, id) != int(size)) return false;
  uint8_t* b = heap_bytes(size, 0);
  if (!b) return true;   // no room to look: nothing to judge
  bool same = nvd_obj_load(instance, id, b, size) == 0 && memcmp(b, file.data() + 512 + at, size) == 0;
  rel_mpl(1, b);
  return same;
}

void run_backup(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  int instance = in->size > 0 ? in->data[0] & 1 : 0;
  std::vector<uint8_t> file(in->data + (in->size > 0), in->data + in->size);
  if (file.size() > MAX_FILE) file.resize(MAX_FILE);
  fuzz_card::restore();
  char name[16];
  snprintf(name, sizeof name, "d:\\nvd_%d.bin", instance);
  FF_FILE* f = ff_fopen(name, "w");
  if (!f) __builtin_trap();
  if (!file.empty() && ff_fwrite(file.data(), 1, file.size(), f) != int64_t(file.size())) __builtin_trap();
  if (ff_fclose(f) != 0) __builtin_trap();
  g_part = g_written[instance];
  SIZE before = fuzz_task::pool1_free();
  firmfl_ctx ctx, blank;
  memset(&ctx, 0, sizeof ctx);
  memset(&blank, 0, sizeof blank);
  int r = firmfl_load_backup(name, instance, &ctx);
  if (r != 0) {
    if (memcmp(&ctx, &blank, sizeof ctx) != 0) __builtin_trap();   // a refused record changed the context
  } else {
    const firmfl_backup_rec& rec = ctx.rec[instance];
    uint64_t sum = 0;
    for (int i = 0; i < NVD_MAX_OBJECTS; i++) {
      if (rec.size[i] > rec.largest || rec.offset[i] != sum) __builtin_trap();   // past the restore's buffer
      sum += rec.size[i];
    }
    if (sum != rec.total || file.size() != 512 + sum) __builtin_trap();
    if (nvd_obj_init(instance) == 0) {
      if (firmfl_restore_nvd(instance, &ctx) == 0)
        for (int i = 0; i < NVD_MAX_OBJECTS; i++)
          if (rec.size[i] && !same_object(instance, i, file, rec.offset[i], rec.size[i])) __builtin_trap();
    }
    nvd_obj_deinit(instance);
  }
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // the restore kept memory of pool 1
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_task::run(setup, run_backup, &in);
  return 0;
}

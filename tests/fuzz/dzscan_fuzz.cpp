// The digital-zoom scan's step list from the card (D:\dzscan.bin, or D:\dzscanc.bin with a status file
// per step), worked one step as a boot works it, on a small FAT card as d:. The input's first byte
// picks the list's name, the rest is the list. A step that ran must have written the list back whole
// (the same size, its position one on, the step's result 1 or 2, every other byte as it was) and asked
// for one reboot; a list that is done or refused is left as it was, with no reboot.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/app/app_standins.h"
#include "src/app/cal/dzscan.h"

namespace {

int g_reboots = 0;

int32_t image(uint32_t cmd, uintptr_t a, uintptr_t) {
  if (cmd == 0xB60008A2u && a) {   // the zoom's words: a step total the status files are sized by
    const uint16_t words[2] = {40, 4000};
    memcpy(reinterpret_cast<void*>(a), words, sizeof words);
  }
  if (cmd == 0xB60008F0u && a) return *reinterpret_cast<const uint8_t*>(a) & 1 ? -1 : 0;
  return 0;
}
void reboot() { g_reboots++; }

app_device_ops g_ops;

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 512);
  g_ops.image = image;
  g_ops.reboot = reboot;
  app_set_device_ops(&g_ops);
}

void scan(const void* arg) {
  const auto* in = static_cast<const fuzz_input::input_t*>(arg);
  fuzz_card::restore();
  if (in->size == 0) return;
  const char* path = in->data[0] & 1 ? "D:\\dzscanc.bin" : "D:\\dzscan.bin";
  std::vector<uint8_t> list(in->data + 1, in->data + in->size);
  FF_FILE* f = ff_fopen(path, "wb");
  if (!f) __builtin_trap();
  if (!list.empty() && ff_fwrite(list.data(), 1, list.size(), f) != static_cast<int64_t>(list.size())) __builtin_trap();
  ff_fclose(f);
  g_reboots = 0;
  int r = dzscan_run();
  std::vector<uint8_t> after = fuzz_card::read_file(path);
  if (r != 0) {
    if (after != list || g_reboots != 0) __builtin_trap();
    return;
  }
  // A step ran: the list was whole, so its header and steps were there.
  if (list.size() < 2 || list[0] > DZSCAN_MAX_STEPS || list[1] >= list[0] || g_reboots != 1) __builtin_trap();
  const size_t n = list[0], i = list[1], size = 2 + 3 * n;
  if (after.size() != size) __builtin_trap();
  std::vector<uint8_t> want(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(size));
  want[1] = static_cast<uint8_t>(i + 1);
  want[4 + 3 * i] = list[2 + 3 * i] & 1 ? 1 : 2;
  if (!std::equal(want.begin(), want.end(), after.begin())) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::input_t in{data, size};
  fuzz_task::run(setup, scan, &in);
  return 0;
}

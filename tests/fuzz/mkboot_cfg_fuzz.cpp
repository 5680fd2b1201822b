// mkboot's parameter file "quvprom.cfg" from the card, as the command hands it to the parser: the
// file's bytes in a buffer of their own size and a terminator, cut into tokens in place, filling the
// 128-byte boot parameter block. The parser must stay inside the text and the block (the bytes around
// both are fenced), and the block always carries its magic word.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/storage/fw_format.h"
#include "src/storage/sm.h"

namespace {

using fuzz_input::input_t;

constexpr size_t FENCE = 64;
constexpr uint8_t FENCE_BYTE = 0xa5;

void setup() { fuzz_task::make_pool1(); }

void run_parse(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  // The text on the host's heap at its own size, so that a read past the terminator is the
  // sanitizer's to see.
  std::vector<char> text(in->data, in->data + in->size);
  text.push_back(0);
  std::vector<uint8_t> block(FENCE + SM_BOOT_PARAM_SIZE + FENCE, FENCE_BYTE);
  memset(block.data() + FENCE, 0, SM_BOOT_PARAM_SIZE);
  if (sm_parse_boot_cfg(text.data(), block.data() + FENCE) != 0) return;
  for (size_t i = 0; i < FENCE; i++)
    if (block[i] != FENCE_BYTE || block[FENCE + SM_BOOT_PARAM_SIZE + i] != FENCE_BYTE) __builtin_trap();
  const uint8_t* b = block.data() + FENCE;
  uint32_t magic = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (magic != fwfmt::SM_BOOT_PARAM_MAGIC) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_task::run(setup, run_parse, &in);
  return 0;
}

// The firmware file's check, run on every update before the first erase: the file header's bounds and
// partition information, each image's header, crc32 and fit in its partition, and the translation-layer
// layout the file declares. The input is a mode byte (bit 0: the target seals each image's crc32 over
// the mutated bytes, so that the checks behind it are reached) and the file. The board, its drivers
// (the NAND identified, which the layout check sizes its partitions by) and the build's partition
// layout from its firmware file are set up once per run.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_board.h"
#include "src/storage/nand/nand.h"

namespace {

std::vector<uint8_t> g_file;

int64_t mem_read(void*, uint64_t off, void* buf, uint32_t len) {
  if (off >= g_file.size()) return 0;
  size_t n = g_file.size() - off < len ? size_t(g_file.size() - off) : len;
  memcpy(buf, g_file.data() + off, n);
  return int64_t(n);
}

uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Rewrites each image's crc32 word where its header and data lie inside the file.
void seal() {
  if (g_file.size() < fwfmt::FILE_HDR_SIZE) return;
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    uint64_t begin = rd32(g_file.data() + 8 * s);
    if (begin + fwfmt::IMG_HDR_SIZE > g_file.size()) continue;
    uint8_t* h = g_file.data() + begin;
    uint64_t len = rd32(h + fwfmt::IMG_OFF_IMG_LEN);
    if (begin + fwfmt::IMG_HDR_SIZE + len > g_file.size()) continue;
    wr32(h + fwfmt::IMG_OFF_CRC32, uint32_t(crc32(0, h + fwfmt::IMG_HDR_SIZE, uInt(len))));
  }
}

void setup() {
  std::vector<uint8_t> fw = fuzz_board::start_drivers();
  // The layout the build's own file declares fits this NAND: a mutated one reaches every check of it.
  fwprog_nftl_part layout[fwfmt::NFTL_COUNT];
  if (!nand_get_dev() || fwprog_nftl_layout(fw.data(), layout) != 0) __builtin_trap();
}

void check(const void*) {
  SIZE before = fuzz_task::pool1_free();
  fwprog_src src{nullptr, mem_read, g_file.size()};
  fwprog_check_src(&src);
  if (g_file.size() >= fwfmt::FILE_HDR_SIZE) {
    fwprog_nftl_part layout[fwfmt::NFTL_COUNT];
    fwprog_nftl_layout(g_file.data(), layout);
  }
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // every buffer back in the pool
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_board::boot_once(setup);
  if (size < 1 || size > 8u << 20) return 0;
  g_file.assign(data + 1, data + size);
  if (data[0] & 1) seal();
  fuzz_task::run(nullptr, check, nullptr);
  return 0;
}

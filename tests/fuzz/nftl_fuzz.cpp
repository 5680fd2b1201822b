// The translation layer's table and spare-area loads over a damaged NAND image. The image is one the
// layer itself wrote (a partition with a table area, mounted, written and closed on a blank device,
// once per run); the input damages it: after a mode byte (bit 0: mount with the table area), every
// three bytes are an offset (16 bits, little-endian, modulo the size) into the table area's pages
// followed by every spare area, and a byte XORed in there. The partition is then mounted, read
// whole, written, closed, mounted again from what it saved and read again; what it took from the
// pool must all be back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_task.h"
#include "src/storage/nftl/nftl_api.h"
#include "tests/src/storage/nftl/nftl_bench.h"

namespace {

constexpr int P = NFTL_STG;
constexpr uint32_t TABLE_BLOCKS = 2;

std::vector<uint8_t> g_main, g_spare;   // the image as the layer wrote it
std::vector<uint8_t> g_buf;

void workload(uint32_t seed, uint32_t writes) {
  uint32_t total = nftl_api_get_total_sectors(P);
  for (uint32_t i = 0; i < writes; i++) {
    uint32_t s = (seed * 2654435761u + i * 97) % total;
    uint32_t n = 1 + i % 37;
    if (s + n > total) n = total - s;
    for (uint32_t k = 0; k < n * 512; k++) g_buf[k] = uint8_t(s + k + seed);
    nftl_api_write(P, g_buf.data(), s, n);
  }
}

void read_all() {
  uint32_t total = nftl_api_get_total_sectors(P);
  for (uint32_t s = 0; s < total; s += 64) nftl_api_read(P, g_buf.data(), s, total - s < 64 ? total - s : 64);
}

void make_image() {
  g_buf.assign(64 * 512, 0);
  nftl_api_init(P, NFTL_MODE_TABLE_AREA);
  workload(1, 40);
  nftl_api_deinit(P);
  nftl_api_init(P, NFTL_MODE_TABLE_AREA);
  // The second mount loads the tables the first one saved: without them no input reaches that load.
  if (!nftl_api_get_part(P)->ta_loaded) __builtin_trap();
  workload(2, 40);
  nftl_api_deinit(P);
  g_main = fake().main;
  g_spare = fake().spr;
}

struct input_t {
  const uint8_t* data;
  size_t size;
};

void mount_and_use(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  nftl_fake_nand& f = fake();
  f.main = g_main;
  f.spr = g_spare;
  f.prints.clear();
  uint32_t mode = in->size > 0 && (in->data[0] & 1) ? NFTL_MODE_TABLE_AREA : 0;
  size_t table_bytes = size_t(TABLE_BLOCKS) * f.ppb * f.page;
  size_t table_at = size_t(1) * f.ppb * f.page;   // the partition starts at block 1
  size_t span = table_bytes + f.spr.size();
  for (size_t i = 1; i + 3 <= in->size; i += 3) {
    size_t at = (in->data[i] | size_t(in->data[i + 1]) << 8) % span;
    uint8_t x = in->data[i + 2];
    if (at < table_bytes)
      f.main[table_at + at] ^= x;
    else
      f.spr[at - table_bytes] ^= x;
  }
  SIZE before = fuzz_task::pool1_free();
  if (nftl_api_init(P, mode) == 0) {
    read_all();
    workload(3, 4);
    nftl_api_deinit(P);
    if (nftl_api_init(P, mode) == 0) {
      read_all();
      nftl_api_deinit(P);
    }
  }
  if (nftl_api_is_init(P)) nftl_api_deinit(P);
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // the layer kept memory of the pool
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = false;
  if (!started) {
    nftl_bench_part part;
    part.first_block = 1;
    part.table_blocks = TABLE_BLOCKS;
    // A chunk holds the table pages, the 4 KB bad-block list, the hints and the header: with 512-byte
    // pages no fewer than 11 (a shorter chunk leaves the area unused and every mount scans).
    part.chunk_pages = 12;
    part.zones = 1;
    part.blocks_per_zone = 16;
    part.reserve = 3;
    nftl_bench_device(1, 20, {part});
    nftl_bench_run([] { fuzz_task::start_here(make_image); });
    started = true;
  }
  input_t in{data, size};
  fuzz_task::run(nullptr, mount_and_use, &in);
  return 0;
}

// The translation layer's table and spare-area loads over a damaged NAND image. The image is one the
// layer itself wrote (a partition with a table area, mounted, written and closed on a blank device,
// once per run for each page layout); the input damages it: after a mode byte (bit 0: mount with the
// table area; bit 1: the camera's 2 KB pages, 64 to a block, else 512-byte pages, 32 to a block),
// every record is an offset (little-endian, modulo the size; 16 bits with small pages, 24 with large
// ones) into the table area's pages followed by every spare area, and a byte XORed in there. The
// partition is then mounted, read whole, written, closed, mounted again from what it saved and read
// again; what it took from the pool must all be back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/storage/nftl/nftl_api.h"
#include "tests/src/storage/nftl/nftl_bench.h"

namespace {

constexpr int P = NFTL_STG;
constexpr uint32_t TABLE_BLOCKS = 2, BLOCKS = 20;

// The partition on a device of page layout 1 (512-byte pages) or 2 (2 KB). A chunk holds the table
// pages, the 4 KB bad-block list, the hints and the header: with 512-byte pages no fewer than 11 (a
// shorter chunk leaves the area unused and every mount scans), with 2 KB pages 5.
void use_device(int layout) {
  nftl_bench_part part;
  part.first_block = 1;
  part.table_blocks = TABLE_BLOCKS;
  part.chunk_pages = layout == 1 ? 12 : 6;
  part.zones = 1;
  part.blocks_per_zone = 16;
  part.reserve = 3;
  nftl_bench_device(layout, BLOCKS, {part});
}

struct image {
  std::vector<uint8_t> main, spare;   // as the layer wrote it
};
image g_image[3];
int g_layout = 0;   // the device's layout now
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

void make_images() {
  g_buf.assign(64 * 512, 0);
  for (int layout : {1, 2}) {
    use_device(layout);
    nftl_api_init(P, NFTL_MODE_TABLE_AREA);
    workload(1, 40);
    nftl_api_deinit(P);
    nftl_api_init(P, NFTL_MODE_TABLE_AREA);
    // The second mount loads the tables the first one saved: without them no input reaches that load.
    if (!nftl_api_get_part(P)->ta_loaded) __builtin_trap();
    workload(2, 40);
    nftl_api_deinit(P);
    g_image[layout] = {fake().main, fake().spr};
  }
  g_layout = 2;
}

using fuzz_input::input_t;

void mount_and_use(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  uint8_t flags = in->size > 0 ? in->data[0] : 0;
  int layout = flags & 2 ? 2 : 1;
  if (layout != g_layout) use_device(layout);
  g_layout = layout;
  nftl_fake_nand& f = fake();
  f.main = g_image[layout].main;
  f.spr = g_image[layout].spare;
  f.prints.clear();
  uint32_t mode = flags & 1 ? NFTL_MODE_TABLE_AREA : 0;
  size_t table_bytes = size_t(TABLE_BLOCKS) * f.ppb * f.page;
  size_t table_at = size_t(1) * f.ppb * f.page;   // the partition starts at block 1
  size_t span = table_bytes + f.spr.size();
  const size_t offset_bytes = layout == 1 ? 2 : 3;
  for (size_t i = 1; i + offset_bytes + 1 <= in->size; i += offset_bytes + 1) {
    size_t at = 0;
    for (size_t k = 0; k < offset_bytes; k++) at |= size_t(in->data[i + k]) << (8 * k);
    at %= span;
    uint8_t x = in->data[i + offset_bytes];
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
    nftl_bench_run([] { fuzz_task::start_here(make_images); });
    started = true;
  }
  input_t in{data, size};
  fuzz_task::run(nullptr, mount_and_use, &in);
  return 0;
}

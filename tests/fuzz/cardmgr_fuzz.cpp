// The card manager's call-backs on an untrusted card, as the FAT library calls them on a freshly
// mounted volume: the free-cluster count and the zeroing of a cluster chain, both reading the volume's
// geometry from its boot sector (at sector 0, or behind the partition table's first entry), and the
// boot-sector classification the card drivers make at insertion. The input is a mode byte (bits 0-1:
// the count's sectors per read 0 (as large as the pool gives), 1, 3 or 16; bit 2: the card reports
// FAT32 whatever it holds, otherwise the partition table's type byte), two 32-bit words (the chain's
// first cluster, its length modulo 64) and the card's first sectors; the rest of a 64 MB card reads
// as zeros and writes are dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/storage/fat_format.h"
#include "src/storage/scardmgr.h"

namespace {

constexpr uint32_t BPS = 512;
constexpr uint32_t SECTORS = 1u << 17;
constexpr int SLOT = 3;

using fuzz_input::input_t;
input_t g_card{nullptr, 0};
int32_t g_type = 0;

int card_read(uint8_t* buf, uint32_t first, uint32_t count) {
  if (first >= SECTORS || count > SECTORS - first) return -1;
  size_t at = size_t(first) * BPS, n = size_t(count) * BPS;
  memset(buf, 0, n);
  if (at < g_card.size) memcpy(buf, g_card.data + at, g_card.size - at < n ? g_card.size - at : n);
  return 0;
}
int card_write(const uint8_t*, uint32_t first, uint32_t count) {
  return first >= SECTORS || count > SECTORS - first ? -1 : 0;
}
int card_status(scardmgr_status* st) {
  *st = {};
  st->present = 1;
  st->type = 9;
  st->total_sectors = SECTORS;
  st->sector_size = BPS;
  st->mbr_type = g_type;
  st->flags = 1;
  return 0;
}

scardmgr_slot g_slot = [] {
  scardmgr_slot s{};
  s.read_sectors = card_read;
  s.write_sectors = card_write;
  s.status = card_status;
  return s;
}();

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_register_slot(SLOT, &g_slot);
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void run_card(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  if (in->size < 9) return;
  uint8_t mode = in->data[0];
  uint32_t first = le32(in->data + 1), count = le32(in->data + 5) % 64;
  g_card = {in->data + 9, in->size - 9};
  uint8_t sector[BPS];
  card_read(sector, 0, 1);
  // What the drivers read at insertion; the classification itself must stay inside the sector.
  int boot_type = fat_boot_sector_type(sector);
  g_type = mode & 4 ? 0x0c : boot_type ? 0x0b : sector[0x1c2];
  static const int PER_READ[4] = {0, 1, 3, 16};
  SIZE before = fuzz_task::pool1_free();
  fat_count_free(SLOT, PER_READ[mode & 3]);
  fat_zero_chain(SLOT, first, count);
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // every buffer back in the pool
  g_card = {nullptr, 0};
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4u << 20) return 0;
  input_t in{data, size};
  fuzz_task::run(setup, run_card, &in);
  return 0;
}

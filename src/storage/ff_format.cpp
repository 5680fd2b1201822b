// The file API's format entry: checks that the medium takes and returns a sector, then formats the
// drive (a UDF request stops after the check: no UDF formatter exists in this system).
#include <cstring>

#include "kernel.h"
#include "src/storage/task_bufs.h"
#include "src/storage/fat_format.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr size_t MAX_OPTIONS = 128;
constexpr uint32_t TEST_SECTOR = 1;
constexpr uint32_t SECTOR = 512;

uint32_t g_random_state;

uint32_t next_random() {
  if (!g_random_state) g_random_state = storage_util::now_ms() * 2654435761u | 1;
  uint32_t x = g_random_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return g_random_state = x;
}

bool is_udf_token(const char* tok, size_t n) { return n == 3 && (!strncmp(tok, "udf", 3) || !strncmp(tok, "UDF", 3)); }

// Three sectors of DRAM (the card's DMA cannot reach the stack): the sector as it was, the test
// pattern and what came back.
struct test_buffers {
  ff_task_buf buf{3 * SECTOR, 32};
  uint8_t* saved = buf.bytes();
};

// Writes random bytes to the test sector and reads them back; the sector's old content is put back
// afterwards, so that a medium that is not formatted after the check (a UDF request, a refused
// option) loses nothing.
int check_medium(int slot) {
  test_buffers b;
  if (!b.saved) return -1;
  uint8_t* pattern = b.saved + SECTOR;
  uint8_t* back = pattern + SECTOR;
  if (scardmgr_read_sectors(slot, b.saved, TEST_SECTOR, 1) < 0) return -1;
  for (uint32_t i = 0; i < SECTOR; i += 4) storage_util::put_le32(pattern + i, next_random());
  memset(back, 0, SECTOR);
  bool ok = scardmgr_write_sectors(slot, pattern, TEST_SECTOR, 1) >= 0 &&
            scardmgr_read_sectors(slot, back, TEST_SECTOR, 1) >= 0 && !memcmp(pattern, back, SECTOR);
  if (scardmgr_write_sectors(slot, b.saved, TEST_SECTOR, 1) < 0) return -1;
  return ok ? 0 : -1;
}

}   // namespace

int ff_format(char drive, const void* options) {
  if (!options) return FF_ERR_PARAM;
  char text[MAX_OPTIONS];
  if (ff_is_unicode()) {
    auto* w = static_cast<const char16_t*>(options);
    if (storage_util::tlen(w) >= MAX_OPTIONS) return FF_ERR_PARAM;
    ff_utf16_to_8bit(w, text);
  } else {
    auto* s = static_cast<const char*>(options);
    if (strlen(s) >= MAX_OPTIONS) return FF_ERR_PARAM;
    strcpy(text, s);
  }
  bool udf = false;
  for (const char* s = text; *s;) {
    const char* end = strchr(s, ',');
    size_t n = end ? size_t(end - s) : strlen(s);
    if (is_udf_token(s, n)) udf = true;
    s += end ? n + 1 : n;
  }
  int index = drive >= 'A' && drive <= 'Z' ? drive - 'A' : drive - 'a';
  if (index < 0 || index >= FF_DRIVES) return FF_ERR_PARAM;
  if (check_medium(index) < 0) return FF_ERR_INTERNAL;
  if (udf) {
    printk("UDF is not suppport, do nothing");
    return 0;
  }
  return drive_format(drive, text);
}

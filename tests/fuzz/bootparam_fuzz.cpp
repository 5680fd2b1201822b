// The boot tag list and the boot command line, as the main program takes them from whatever the boot
// loader (or a crash) left in DRAM. The first byte of the input places the list: at the boot loader's
// address, or so that it ends at the end of DRAM; the rest is the list itself. The line it yields is
// then asked for, as the subsystems ask for their keys at start-up, and for every key it names.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "boot_tags.h"
#include "bootparam.h"
#include "fuzz_task.h"

namespace {

struct list_t {
  const uint8_t* data;
  size_t size;
};

uint32_t g_placed_at = BOOT_TAGS_ADDR;
size_t g_placed_size;

void fresh_pool() {
  del_mpl(1);
  fuzz_task::make_pool1();
}

void walk(const void* arg) {
  const auto* in = static_cast<const list_t*>(arg);
  memset(dram_ptr(g_placed_at), 0, g_placed_size);
  g_placed_size = 0;
  if (in->size < 2) return;
  size_t n = in->size - 1;
  if (n > 64 * 1024) n = 64 * 1024;
  g_placed_at = in->data[0] & 1 ? uint32_t(DRAM_BASE + DRAM_SIZE - n) & ~3u : BOOT_TAGS_ADDR;
  g_placed_size = n;
  memcpy(dram_ptr(g_placed_at), in->data + 1, n);
  boot_tag_list = g_placed_at;
  fresh_pool();
  bp_copy_cmdline();
  const char* line = bp_get_cmdline();
  if (strnlen(line, BP_CMDLINE_SIZE) >= size_t(BP_CMDLINE_SIZE)) __builtin_trap();   // unterminated
  static const char* const keys[] = {"usb",  "sdio", "sdspeed",    "mmc4",        "mmc8",
                                     "prf2", "rtc",  "fwprog_mem", "sdprf2_cache"};
  for (const char* k : keys) {
    bp_exists(k, "enable");
    for (int i = 0, n = bp_get_count(k); i <= n + 1 && i < 8; i++) bp_get_value(k, i);
  }
  // Every key of the line, looked up by its own name (words up to '=' or a blank).
  char copy[BP_CMDLINE_SIZE];
  strcpy(copy, line);
  for (char* p = copy; *p;) {
    while (*p == ' ') p++;
    char* word = p;
    while (*p && *p != ' ' && *p != '=') p++;
    char end = *p;
    *p = 0;
    if (*word) {
      int count = bp_get_count(word);
      if (count < 0) __builtin_trap();   // a key of the line that the lists do not hold
      for (int i = 1; i <= count && i <= 8; i++) bp_exists(word, bp_get_value(word, i));
    }
    if (!end) break;
    p++;
    while (*p && *p != ' ') p++;
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  list_t in{data, size};
  fuzz_task::run(fuzz_task::make_pool1, walk, &in);
  return 0;
}

// The video-input decoder registry.
#include "vin_dec.h"

#include <cstring>

#include "adv7403.h"

namespace {
vin_dec_dev g_dec;
constexpr int ABSENT = -1;
constexpr int LOCK_ABSENT = 0x80;
}   // namespace

int vin_dec_init() {
  adv7403_register();
  return 0;
}

// Zeroing empties every slot, so the wrappers answer their absent values until the next
// registration.
int vin_dec_clear() {
  std::memset(&g_dec, 0, sizeof g_dec);
  return 0;
}

// The record is copied, so the caller's may be temporary; a new registration replaces the previous
// one entirely.
int vin_dec_register(const vin_dec_dev* dev) {
  if (!dev) return -1;
  vin_dec_clear();
  g_dec = *dev;
  return 0;
}

int vin_dec_init_device() { return g_dec.init ? g_dec.init() : ABSENT; }
int vin_dec_set_mode(uint32_t a, uint32_t b) { return g_dec.set_mode ? g_dec.set_mode(a, b) : ABSENT; }
// The slot's own result is dropped: 0 means only that a slot was there to call.
int vin_dec_get_mode_table(void* buffer) {
  if (!g_dec.get_mode_table) return ABSENT;
  g_dec.get_mode_table(buffer);
  return 0;
}
int vin_dec_detect_standard(void* result) { return g_dec.detect_standard ? g_dec.detect_standard(result) : ABSENT; }
int vin_dec_query() { return g_dec.query ? g_dec.query() : ABSENT; }
// Absence is the positive 0x80 here, so a test for a negative result does not detect it.
int vin_dec_get_lock_status() { return g_dec.get_lock_status ? g_dec.get_lock_status() : LOCK_ABSENT; }

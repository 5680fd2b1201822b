// The bad-pixel map's packing as the calibration store hands it back (flash contents): the packed
// bytes unpacked forward and reversed into a map of a given geometry. The input is
//   a byte: bit 0 reversed; the map's pitch (1-64 bytes), lines (1-64) and width (1 to pitch x 8);
//   the packed bytes.
// A finding: a crash, a byte written outside the map, a count of set bits that differs from the map's,
// a size past the map's room, or (forward) a map that packs and unpacks again into something else.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "src/image/img_bpc.h"

namespace {

constexpr uint32_t GUARD = 64;
constexpr uint8_t FILL = 0x5a;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "bpcmap_fuzz: %s\n", what);
  __builtin_trap();
}

uint32_t set_bits(const uint8_t* m, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; i++) c += static_cast<uint32_t>(__builtin_popcount(m[i]));
  return c;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool reversed = data[0] & 1;
  const uint32_t pitch = 1 + data[1] % 64, lines = 1 + data[2] % 64;
  const uint32_t width = 1 + data[3] % (pitch * 8);
  const uint8_t* packed = data + 4;
  const uint32_t packed_size = static_cast<uint32_t>(size - 4);
  const uint32_t room = pitch * lines;
  std::vector<uint8_t> buf(GUARD + room + GUARD, FILL);
  uint8_t* map = buf.data() + GUARD;
  uint32_t got = room;
  uint32_t n = reversed ? img_unpack_reverse(packed, packed_size, map, &got, pitch, width, lines)
                        : img_bpc_unpack(packed, packed_size, map, &got);
  for (uint32_t i = 0; i < GUARD; i++)
    if (buf[i] != FILL || buf[GUARD + room + i] != FILL) fail("a byte written outside the map");
  if (got > room) fail("a size past the map's room");
  if (got == 0) return 0;
  if (n != set_bits(map, room)) fail("the count differs from the map's set bits");
  if (reversed) return 0;
  // The store's own packing of what came out gives the same map back.
  std::vector<uint8_t> again(size_t{got} * 8 + 1);   // a byte a set bit at most, and the last count
  uint32_t again_size = static_cast<uint32_t>(again.size());
  img_bpc_pack(map, got * 8, again.data(), &again_size);
  if (again_size == 0) fail("a map the packing had no room for");
  std::vector<uint8_t> back(room, 0);
  uint32_t back_size = room;
  img_bpc_unpack(again.data(), again_size, back.data(), &back_size);
  if (back_size != got || memcmp(back.data(), map, got) != 0) fail("packed and unpacked again, the map differs");
  return 0;
}

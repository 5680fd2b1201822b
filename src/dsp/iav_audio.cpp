// The audio encoder's bitstream positions in an IAV object.
#include "iav_audio.h"

#include <cstring>

#include "io.h"
#include "iav_obj.h"

namespace {

uint32_t word_at(uint32_t addr) {
  uint32_t v;
  memcpy(&v, dram_ptr(addr), 4);
  return v;
}

}   // namespace

int64_t iavobj_get_desc_bitsbuf(int id, uint32_t need) {
  const iav_obj_t* o = iavobj_get(id);
  if (!o || !o->bits_len || !o->desc_len || need > o->bits_len) return -1;
  loc_cpu();
  uint32_t start = o->bits_wp >= o->bits_limit ? o->bits_base : o->bits_wp + 1;
  if (need && uint64_t{start} + need - 1 > o->bits_limit) start = o->bits_base;
  int64_t result = start;
  if (need && o->avail_desc_count > 0) {
    // The oldest frame not yet read starts where the reader will look next.
    uint32_t d = o->desc_rp >= o->desc_limit ? o->desc_base : o->desc_rp + 1;
    uint32_t oldest = word_at(d + 8);
    if (oldest >= o->bits_base && oldest <= o->bits_limit) {
      uint32_t room = static_cast<uint32_t>((uint64_t{oldest} + o->bits_len - start) % o->bits_len);
      if (room < need) result = -1;
    }
  }
  unl_cpu();
  return result;
}

int iavobj_commit_bits(int id, uint32_t start, uint32_t size) {
  const iav_obj_t* o = iavobj_get(id);
  if (!o || !o->bits_len || start < o->bits_base || start > o->bits_limit) return -1;
  if (size == 0) return 0;
  loc_cpu();
  iav_obj_t* w = const_cast<iav_obj_t*>(o);
  uint64_t last = uint64_t{start} + size - 1;
  w->bits_wp = last > o->bits_limit ? static_cast<uint32_t>(o->bits_base + (last - o->bits_limit) - 1)
                                    : static_cast<uint32_t>(last);
  unl_cpu();
  return 0;
}

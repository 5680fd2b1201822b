/*
 * Backs the data objects with byte vectors, one per partition, and injects the faults a test has
 * set in g_part. mem_part_bind fills the vectors and registers the operations, which then index
 * g_part by the partition number given there.
 */
#include "nvd_mem_part.h"

#include <algorithm>
#include <cstring>

#include "kernel.h"

mem_part g_part[NVD_INSTANCES];

uint32_t mem_part_sectors(int p) { return uint32_t(g_part[p].data.size() / 512); }

namespace {

int m_is_init(int p) { return g_part[p].started; }
int m_init(int p) {
  g_part[p].started = g_part[p].can_start;
  return g_part[p].started ? 0 : -1;
}
uint32_t m_total(int p) { return mem_part_sectors(p); }
int m_read(int p, uint8_t* buf, uint32_t s, uint32_t n) {
  // The 64-bit sum keeps a huge sector number from wrapping past the size check. With
  // fail_read_from 10, sectors 8-9 still read and 8-10 fail.
  if (uint64_t(s) + n > mem_part_sectors(p) || s + n > g_part[p].fail_read_from) return -4;
  mem_part& m = g_part[p];
  memcpy(buf, m.data.data() + size_t(s) * 512, size_t(n) * 512);
  uint64_t from = uint64_t(s) * 512, to = from + uint64_t(n) * 512;
  // Only the caller's copy changes; with flip_from 2 the first read covering the byte is clean and
  // later ones are flipped.
  if (m.flip_byte >= from && m.flip_byte < to && ++m.flip_seen >= m.flip_from) buf[m.flip_byte - from] ^= 0x40;
  return 0;
}
int m_write(int p, const uint8_t* buf, uint32_t s, uint32_t n) {
  if (uint64_t(s) + n > mem_part_sectors(p) || s + n > g_part[p].fail_write_from) return -3;
  if (g_part[p].slow) dly_tsk(1);
  memcpy(g_part[p].data.data() + size_t(s) * 512, buf, size_t(n) * 512);
  return 0;
}
int m_erase(int p, int) {
  std::fill(g_part[p].data.begin(), g_part[p].data.end(), 0xff);
  g_part[p].erases++;
  return 0;
}

}   // namespace

const nvd_backend_ops mem_part_ops = {m_is_init, m_init, m_total, m_read, m_write, m_erase};

void mem_part_bind(uint32_t pref_sectors, uint32_t calib_sectors) {
  // A partition that already holds data keeps it, so contents survive a second bind.
  if (g_part[0].data.empty()) g_part[0].data.assign(size_t(pref_sectors) * 512, 0xff);
  if (g_part[1].data.empty()) g_part[1].data.assign(size_t(calib_sectors) * 512, 0xff);
  nvd_set_backend(NVD_PREF, &mem_part_ops, 0, 1);
  nvd_set_backend(NVD_CALIB, &mem_part_ops, 1, 1);
}

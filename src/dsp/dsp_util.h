// Small helpers the DSP interface shares: the CPU lock from either context, and little-endian words
// read and written at any address of DRAM.
#pragma once

#include <cstdint>
#include <cstring>

#include "io.h"
#include "kernel.h"

// Holds the CPU lock of the calling context (task or interrupt handler) for its scope.
class dsp_cpu_lock {
 public:
  dsp_cpu_lock() : task_(!sns_ctx()) {
    if (task_)
      loc_cpu();
    else
      iloc_cpu();
  }
  ~dsp_cpu_lock() { unlock(); }
  void unlock() {
    if (!locked_) return;
    locked_ = false;
    if (task_)
      unl_cpu();
    else
      iunl_cpu();
  }
  dsp_cpu_lock(const dsp_cpu_lock&) = delete;
  dsp_cpu_lock& operator=(const dsp_cpu_lock&) = delete;

 private:
  bool task_;
  bool locked_ = true;
};

inline uint32_t dsp_get32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint32_t dram_get32(uint32_t addr) { return dsp_get32(dram_ptr(addr)); }
inline void dram_put32(uint32_t addr, uint32_t v) { memcpy(dram_ptr(addr), &v, 4); }

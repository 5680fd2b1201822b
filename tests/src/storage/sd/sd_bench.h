// The test bench of the card layer: the neighbours' services it calls (flash-I/O sharing, interrupts,
// GPIO, clocks, buffers, posting and the error log), standing on the board's SD models, plus what the
// tests look at afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim.h"
#include "src/storage/scardmgr.h"
#include "src/storage/stk.h"

struct sd_bench_log {
  int slot;
  int code;
  std::string text;
};

struct sd_bench {
  std::vector<std::string> boot_params;   // "key=value"
  std::vector<uint32_t> stk_posts;
  std::vector<uint32_t> debou_posts;
  std::vector<sd_bench_log> errors;
  std::vector<int> flusher_marks;   // slot << 1 | clear
  bool fail_align_buf = false;
  int fio_locks = 0;                           // fio_select calls that took the mutex
  int fio_held = 0;                            // now held
  scardmgr_slot* slots[26] = {};               // what the card layer registered
  const stk_medium_ops* medium_ops[13] = {};   // what it gave the storage task
  flusher_callback flush_callbacks[13] = {};
  std::vector<flusher_request> flusher_posts;
};
sd_bench& bench();

// Boots a kernel on a bare board with the SD host controller model attached, runs 'body' as its first
// task, and drives the board until the body returns (or the limit passes). Returns whether it returned.
bool sd_bench_run(const std::function<void()>& body, sim_time_t limit = 120 * SIM_S);
// The same board booted with 'body' as its first task, left for the caller to drive (harness_run_for).
void sd_bench_boot(const std::function<void()>& body);
// Raises the card-detect interrupt, as the detect switch's edge does on the chip.
void sd_bench_card_detect_edge();

/*
 * Fakes a memory card slot over g_card and runs a test body as the harness's first task.
 * storage_run leaves its arguments in file-scope variables for first_task, which sets up memory,
 * the card manager if asked for and the file API, in that order, then runs the body and sets
 * g_done.
 */
#include "storage_bench.h"

#include "harness.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"

test_card g_card;

namespace {

void (*g_body)();
bool g_start_mgr;
volatile bool g_done;

int card_status(scardmgr_status* st) {
  *st = {};
  st->present = g_card.present;
  st->type = 9;
  st->total_sectors = g_card.disk.sectors();
  st->sector_size = 512;
  st->mbr_type = g_card.present ? g_card.mbr_type : 0;
  st->flags = 1;
  return 0;
}

int card_locked_write(const uint8_t*, uint32_t, uint32_t) {
  g_card.locked_writes++;
  g_card.last_locked_write_ms = harness_ms();
  return 0;
}

int card_write(const uint8_t*, uint32_t, uint32_t) { return 0; }

scardmgr_slot g_slot = [] {
  scardmgr_slot s{};
  s.status = card_status;
  s.locked_write = card_locked_write;
  s.write_sectors = card_write;
  return s;
}();

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  if (g_start_mgr) scardmgr_init();
  ff_init();
  g_body();
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

}   // namespace

scardmgr_slot* card_slot() { return &g_slot; }

void attach_card() {
  pf_attach_mem(&g_card.disk, 'd');
  scardmgr_register_slot(3, &g_slot);
}

bool storage_run(void (*body)(), bool start_card_manager, uint64_t bound_ms) {
  g_body = body;
  g_start_mgr = start_card_manager;
  g_done = false;
  harness_boot(first_task);
  // Time moves in steps of 100 ms, so a bound of 250 allows three steps, 300 ms in all.
  for (uint64_t t = 0; t < bound_ms && !g_done; t += 100) harness_run_ms(100);
  return g_done;
}

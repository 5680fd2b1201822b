#include "harness.h"
#include "sd_tcmd_bench.h"

#include <cstdlib>

#include "drv_harness.h"
#include "kernel.h"
#include "src/storage/fio_tcmds.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/system/memmap.h"
#include "src/drivers/soc/rct.h"

namespace {

constexpr int SLOT_D = 3;
constexpr uint64_t READY_WAIT_MS = 10000;

std::function<void()> g_body;
volatile bool g_done, g_ready;

void listener(int slot, int event) {
  if (slot == SLOT_D && event == SCARDMGR_EV_READY) g_ready = true;
}

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  drivers_init();
  scardmgr_add_listener(listener);
  storage_start_drives();
  storage_tcmds_init();
  for (uint64_t t = 0; t < READY_WAIT_MS && !g_ready; t += 10) dly_tsk(10);
  g_body();
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

}   // namespace

bool sd_tcmd_run(const sd_tcmd_card& card, const std::function<void()>& body) {
  sdcard_options opt;
  opt.size = card.size;
  if (sdcard_insert(0, card.image, card.kind, opt) != 0) return false;
  g_body = body;
  g_done = false;
  g_ready = false;
  drv_options o;
  o.debug_print = getenv("SD_TCMD_PRINTS") != nullptr;
  drv_boot(first_task, 0, o);
  for (uint64_t t = 0; t < 600000 && !g_done; t += 50) drv_run_ms(50);
  sdcard_eject(0);
  return g_done;
}

/*
 * Boots the chip models with a card image in slot 0 and runs a caller's function in the first
 * task. The function travels through g_body. The host side then steps the model until g_done is
 * set or the bound is reached.
 */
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
volatile bool g_done;

void first_task(VP_INT) {
  drv_start_camera();
  storage_tcmds_init();
  drv_wait_card(SLOT_D, SCARDMGR_EV_READY, READY_WAIT_MS);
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
  drv_options o;
  o.debug_print = getenv("SD_TCMD_PRINTS") != nullptr;
  drv_boot(first_task, 0, o);
  // At most 12000 steps of 50 ms, so a body that hangs gives false.
  for (uint64_t t = 0; t < 600000 && !g_done; t += 50) drv_run_ms(50);
  sdcard_eject(0);
  return g_done;
}

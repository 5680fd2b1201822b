/*
 * Runs a test's body as the kernel's first task, once memory, the application queue and the
 * drivers are set up as the options ask. periph_boot leaves the body and options in globals, and
 * first_task picks them up when drv_boot starts it.
 */
#include "periph_harness.h"

#include "kernel.h"
#include "src/drivers/periph/key_input.h"
#include "src/drivers/periph/periph_cmds.h"
#include "src/drivers/soc/rct.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"

namespace {

void (*g_body)() = nullptr;
periph_options g_opt;
std::vector<uint32_t>* g_messages = new std::vector<uint32_t>;
constexpr PRI COLLECTOR_PRI = 5;

void collector(VP_INT) {
  for (;;) {
    hmsg_code_t code;
    // A failed receive is dropped and the loop waits again.
    if (hmsg_rcv(&code) == E_OK) g_messages->push_back(code);
  }
}

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  // As the start-up does: the key hook with the application queue, the test commands after the drivers.
  if (g_opt.app_queue) {
    hmsg_init();
    key_hook_init();
  }
  if (g_opt.drivers) {
    drivers_init();
    periph_test_cmds_register();
  }
  // Without the queue there is nothing to receive from, so collect alone starts no task.
  if (g_opt.collect && g_opt.app_queue) {
    T_CTSK ctsk{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(collector), COLLECTOR_PRI, 4096, nullptr};
    acre_tsk(&ctsk);
  }
  if (g_body) g_body();
}

}   // namespace

void periph_boot(void (*body)(), const periph_options& opt) {
  g_body = body;
  g_opt = opt;
  drv_boot(first_task);
}

const std::vector<uint32_t>& periph_messages() { return *g_messages; }

/*
 * Boots a simulated board and runs a test body as its first task, with file globals carrying the
 * body, the card option and the outcome between the caller and that task. The task sets up memory
 * and drivers, then interrupts, NAND, locks and the optional card, so the body finds them all in
 * place. The caller advances the board in steps until the task reports completion; the child
 * variant turns the outcome into an exit code.
 */
#include "harness.h"
#include "nand_stack.h"

#include <sys/wait.h>
#include <unistd.h>

#include "drv_harness.h"
#include "io.h"
#include "soc/nandc.h"
#include "src/drivers/soc/irq.h"
#include "src/storage/ff.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/nvd/nvd.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/drivers/soc/rct.h"
#include "storage_bench.h"

namespace {

constexpr uint32_t FIO_INT_STATUS = NANDC_BASE + 0x004, FIO_DMA_STATUS = NANDC_BASE + 0x08c;

// The flash-I/O unit's interrupt work for the NAND: the driver's part, then the acknowledgement.
void cmd_isr(uintptr_t) {
  uint32_t st = readl(FIO_INT_STATUS);
  if (st & 1) nand_cmd_isr();
  writel(FIO_INT_STATUS, st & 7);
}
void dma_isr(uintptr_t) {
  nand_dma_isr();
  writel(FIO_DMA_STATUS, readl(FIO_DMA_STATUS));
}

void (*g_body)();
bool g_card_wanted;
volatile bool g_done;
bool g_failed;

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  drivers_init();
  for (uint32_t line : {NANDC_CMD_LINE, NANDC_DMA_LINE}) {
    vic_set_type(line, VIC_HIGH_LEVEL);
    request_irq(line, IRQF_MASK_WHILE_RUNNING, line == NANDC_CMD_LINE ? cmd_isr : dma_isr, 0);
    irq_enable(line, line == NANDC_CMD_LINE ? cmd_isr : dma_isr);
  }
  if (!nand_get_dev()) nand_host_init();
  for (int part = 0; part < NFTL_PARTS; part++) nftl_api_init_lock(part);
  for (int i = 0; i < NVD_INSTANCES; i++) nvd_init_lock(i);
  if (g_card_wanted) {
    scardmgr_init();
    ff_init();
    attach_card();
  }
  g_body();
  g_done = true;
  harness_first_task_done();
  slp_tsk();
}

}   // namespace

// Only nand_stack_run_child looks at this flag; nand_stack_run's result tells just whether the
// body returned.
void nand_stack_fail() { g_failed = true; }

bool nand_stack_run(void (*body)(), const nand_stack_opts& opts) {
  g_body = body;
  g_card_wanted = opts.card;
  g_done = false;
  drv_options o;
  o.dir = opts.dir;
  drv_boot(first_task, 0, o);
  // At most 12000 steps of 50 ms, ten minutes of board time.
  for (uint64_t t = 0; t < 600000 && !g_done; t += 50) drv_run_ms(50);
  return g_done;
}

bool nand_stack_run_child(void (*body)(), const nand_stack_opts& opts) {
  pid_t pid = fork();
  if (pid == 0) {
    // fork copies the parent's globals, so an earlier failure would otherwise count against this
    // body.
    g_failed = false;
    bool ok = nand_stack_run(body, opts);
    _exit(ok && !g_failed ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

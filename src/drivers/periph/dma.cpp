// DMA controller driver. The handler runs with its own line masked: it copies each finished channel's
// status, wakes the channel's waiter when a start asked for it, and calls the channel's enabled hooks.
// Channels are owned by convention (0 flash, 1-2 audio, 3 host port, 4 video-input transfers); the
// driver does not reserve them.
#include "dma.h"

#include "dma_ring.h"
#include "io.h"
#include "src/drivers/soc/irq.h"

namespace {

// Register map (page 0x60005000).
constexpr uint32_t DMA_BASE = 0x60005000u;
// Each channel has a 16-byte register block, while the descriptor address registers sit 4 bytes
// apart. Channel 2 has its control at DMA_BASE + 0x320 and its descriptor address at DMA_BASE +
// 0x388.
constexpr uint32_t dma_chan_ctrl(int n) { return DMA_BASE + 0x300 + 16u * n; }
constexpr uint32_t dma_chan_src(int n) { return DMA_BASE + 0x304 + 16u * n; }
constexpr uint32_t dma_chan_dst(int n) { return DMA_BASE + 0x308 + 16u * n; }
constexpr uint32_t dma_chan_sta(int n) { return DMA_BASE + 0x30c + 16u * n; }
constexpr uint32_t dma_chan_da(int n) { return DMA_BASE + 0x380 + 4u * n; }
constexpr uint32_t DMA_INT_STATUS = DMA_BASE + 0x3f0;

constexpr uint32_t DMA_CTRL_ENABLE = 1u << 31;
constexpr uint32_t DMA_CTRL_CHAIN = 1u << 30;
constexpr uint32_t DMA_CTRL_IDLE = 0x38000000u;
constexpr uint32_t DMA_STATUS_MASK = 0xffc00000u;
constexpr uint32_t DMA_STATUS_CHAIN_DONE = 0x18400000u;
constexpr uint32_t DMA_STATUS_DONE = 0x00400000u;
constexpr uint32_t DMA_STATUS_ERROR = 1u << 0;
constexpr uint32_t DMA_LINE = 15;

bool valid(int channel) { return channel >= 0 && channel < DMA_CHANNELS; }

void dma_isr(uintptr_t) {
  vic_disable(DMA_LINE);
  uint32_t pending = readl(DMA_INT_STATUS);
  for (int n = 0; n < DMA_CHANNELS; n++) {
    if (!(pending & (1u << n))) continue;
    dma_chan& c = dma_chans[n];
    // The status is saved before the register is zeroed and before the flag is set, because a
    // woken waiter judges the transfer by c.status alone.
    c.status = readl(dma_chan_sta(n));
    writel(dma_chan_sta(n), 0);
    if (c.flag_mode == 1) iset_flg(c.flg, DMA_FLAG_DONE);
    for (int h = 0; h < c.hook_count && h < DMA_HOOKS; h++)
      if (c.hooks[h].enabled == 1 && c.hooks[h].handler) c.hooks[h].handler(c.hooks[h].arg);
  }
  vic_enable(DMA_LINE);
}

// Stops at the first empty slot, which relies on dma_free keeping the used slots packed at the
// front. Null finds nothing.
dma_hook* find_hook(int channel, dma_handler handler) {
  dma_chan& c = dma_chans[channel];
  for (dma_hook& h : c.hooks) {
    if (!h.handler) break;
    if (h.handler == handler) return &h;
  }
  return nullptr;
}

// The descriptor address must be in place before the control write, which sets the channel going.
// The controller needs the physical address, hence dram_phys.
void chain(const dma_desc* desc, int channel) {
  writel(dma_chan_da(channel), dram_phys(desc));
  writel(dma_chan_ctrl(channel), DMA_CTRL_ENABLE | DMA_CTRL_CHAIN);
}

// Returns 0 for a completed transfer, -1 for an error status, or the kernel's code when the wait
// itself fails. A wake-up with neither status sleeps again for a full period, so the period limits
// each sleep and not the whole call.
ER wait(int channel, TMO period) {
  dma_chan& c = dma_chans[channel];
  for (;;) {
    FLGPTN got;
    ER er = twai_flg(c.flg, DMA_FLAG_DONE, TWF_ORW, &got, period);
    if (er != E_OK) return er;
    if (dma_status_complete(c.status)) return 0;
    if (c.status & DMA_STATUS_ERROR) return -1;
  }
}

}   // namespace

dma_chan dma_chans[DMA_CHANNELS];

// Only the top ten bits are compared, and they must match one of the two patterns exactly:
// 0x00400200 counts as complete, 0x00c00000 does not.
bool dma_status_complete(uint32_t status) {
  uint32_t s = status & DMA_STATUS_MASK;
  return s == DMA_STATUS_CHAIN_DONE || s == DMA_STATUS_DONE;
}

void dma_init() {
  for (int n = 0; n < DMA_CHANNELS; n++) {
    // Wipes the channel's hooks too, so handlers must be requested after dma_init.
    dma_chans[n] = dma_chan{};
    // TA_CLR empties the flag as a wait is satisfied, so one completion releases one waiter even
    // though TA_WMUL lets several queue.
    T_CFLG cflg{TA_WMUL | TA_CLR, 0};
    ER_ID flg = acre_flg(&cflg);
    dma_chans[n].flg = flg > 0 ? static_cast<uint16_t>(flg) : 0;
  }
  vic_set_type(DMA_LINE, VIC_HIGH_LEVEL);
  request_irq(DMA_LINE, 0, dma_isr, 0);
  // Old statuses are dropped and the channels idled before the line is enabled, so that a transfer
  // left from earlier does not reach the handler.
  for (int n = 0; n < DMA_CHANNELS; n++) {
    writel(dma_chan_sta(n), 0);
    writel(dma_chan_ctrl(n), DMA_CTRL_IDLE);
  }
  irq_clear(DMA_LINE, dma_isr);
  irq_enable(DMA_LINE, dma_isr);
}

// Takes the first free slot, or returns -1 when all four are used. The hook starts disabled and is
// not called until dma_enable_handler.
int dma_request(int channel, dma_handler handler, uintptr_t arg) {
  if (!valid(channel) || !handler) return -1;
  loc_cpu_any();
  dma_chan& c = dma_chans[channel];
  int r = -1;
  for (dma_hook& h : c.hooks) {
    if (h.handler) continue;
    h = dma_hook{0, handler, arg};
    c.hook_count++;
    r = 0;
    break;
  }
  unl_cpu_any();
  return r;
}

void dma_free(int channel, dma_handler handler) {
  if (!valid(channel)) return;
  loc_cpu_any();
  dma_chan& c = dma_chans[channel];
  for (int i = 0; i < DMA_HOOKS; i++) {
    if (c.hooks[i].handler != handler) continue;
    // Closing the gap keeps the used slots in front: freeing A from A, B, C leaves B, C. Both
    // find_hook and the interrupt handler's hook_count bound depend on this.
    for (int j = i; j + 1 < DMA_HOOKS; j++) c.hooks[j] = c.hooks[j + 1];
    c.hooks[DMA_HOOKS - 1] = dma_hook{};
    c.hook_count--;
    break;
  }
  unl_cpu_any();
}

int dma_enable_handler(int channel, dma_handler handler) {
  if (!valid(channel)) return -1;
  dma_hook* h = find_hook(channel, handler);
  if (!h) return -1;
  h->enabled = 1;
  return 0;
}

int dma_disable_handler(int channel, dma_handler handler) {
  if (!valid(channel)) return -1;
  dma_hook* h = find_hook(channel, handler);
  if (!h) return -1;
  h->enabled = 0;
  return 0;
}

// Returns once the channel is started. The descriptors of a chain must stay in place until it
// ends, since the controller reads them itself.
int dma_start(const dma_desc* desc, int channel) {
  if (!valid(channel) || !desc) return -1;
  loc_cpu_any();
  dma_chans[channel].flag_mode = 1;
  writel(dma_chan_sta(channel), 0);
  if (desc->next) {
    chain(desc, channel);
  } else {
    writel(dma_chan_src(channel), desc->src);
    writel(dma_chan_dst(channel), desc->dst);
    // Length and attributes share the control word. The chain bit is masked out so that the
    // attributes cannot turn a single transfer into a descriptor fetch. This write comes last
    // because it starts the channel.
    writel(dma_chan_ctrl(channel), ((desc->length | desc->attr) & ~DMA_CTRL_CHAIN) | DMA_CTRL_ENABLE);
  }
  unl_cpu_any();
  return 0;
}

int dma_start_chain(const dma_desc* desc, int channel) {
  if (!valid(channel) || !desc) return -1;
  // No CPU lock is held here, so flag_mode has to be set before the channel is enabled; a quick
  // completion would otherwise wake nobody.
  dma_chans[channel].flag_mode = 1;
  chain(desc, channel);
  return 0;
}

ER dma_wait(int channel) { return valid(channel) ? wait(channel, DMA_WAIT_PERIOD_MS) : -1; }
ER dma_wait_done(int channel) { return valid(channel) ? wait(channel, TMO_FEVR) : -1; }

ER dma_start_wait(const dma_desc* desc, int channel) {
  int r = dma_start(desc, channel);
  return r != 0 ? r : dma_wait_done(channel);
}

// clr_flg keeps the bits that are set in its pattern, hence the inversion. This drops a completion
// nobody waited for, which would otherwise satisfy the next wait at once.
int dma_clear_flag(int channel) {
  if (!valid(channel)) return -1;
  return clr_flg(dma_chans[channel].flg, ~DMA_FLAG_DONE) == E_OK ? 0 : -1;
}
// Wakes a waiter without a transfer, but wait() still checks the last saved status and goes back
// to sleep unless that shows completion or an error.
int dma_set_flag(int channel) {
  if (!valid(channel)) return -1;
  return set_flg(dma_chans[channel].flg, DMA_FLAG_DONE) == E_OK ? 0 : -1;
}
int dma_set_flag_any(int channel) {
  if (!valid(channel)) return -1;
  return set_flg_any(dma_chans[channel].flg, DMA_FLAG_DONE) == E_OK ? 0 : -1;
}

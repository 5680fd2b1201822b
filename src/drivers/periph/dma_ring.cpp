// DMA descriptor rings. A ring is started once and runs by itself; each completion interrupt reports
// one descriptor, which the hook takes from its report word: bit 27 counts it and advances the index,
// bit 28 says the chain stopped there. A stop flags the next three descriptors' attributes, so the
// controller halts at the latest after the third, whichever it is working on.
#include "dma_ring.h"

#include "io.h"
#include "src/system/printk.h"

namespace {

dma_ring_t g_rings[2];
uint32_t (*g_pts_source)() = nullptr;

// A report word the controller could not have written (outside DRAM) reads as nothing reported.
uint32_t* report_word(const dma_desc& d) {
  static uint32_t nothing;
  nothing = 0;
  // The first test keeps the subtraction from wrapping below DRAM_BASE; the second makes sure all
  // four bytes of the word lie inside DRAM.
  if (d.report < DRAM_BASE || d.report - DRAM_BASE > DRAM_SIZE - 4u) return &nothing;
  return static_cast<uint32_t*>(dram_ptr(d.report));
}

void tx_hook(uintptr_t) { dma_ring_complete(&g_rings[I2S_DMA_TX]); }
void rx_hook(uintptr_t) { dma_ring_complete(&g_rings[I2S_DMA_RX]); }

// The caller holds the CPU lock, so the three values belong to the same moment. Null outputs are
// skipped.
void get_state_locked(const dma_ring_t* ring, uint32_t* completed, uint32_t* index, uint32_t* stopped) {
  if (completed) *completed = ring->completed;
  if (index) *index = ring->index;
  if (stopped) *stopped = ring->stopped;
}

}   // namespace

// ---- Context-sensing kernel calls ----

ER loc_cpu_any() { return sns_ctx() ? iloc_cpu() : loc_cpu(); }
// The lock does not nest: an inner unlock also ends the outer caller's locked section, so
// functions using this pair must not be called with the CPU locked.
ER unl_cpu_any() { return sns_ctx() ? iunl_cpu() : unl_cpu(); }
ER set_flg_any(ID flgid, FLGPTN pattern) { return sns_ctx() ? iset_flg(flgid, pattern) : set_flg(flgid, pattern); }
ER fsnd_dtq_any(ID dtqid, VP_INT word) { return sns_ctx() ? ifsnd_dtq(dtqid, word) : fsnd_dtq(dtqid, word); }

// ---- Rings ----

int dma_ring_start(dma_ring_t* ring, dma_desc* descriptors, int channel, uint32_t count, uint32_t* stamps,
                   uint32_t first) {
  *ring = dma_ring_t{static_cast<uint32_t>(channel), descriptors, count, count * 24u, first, 0, 0, 0, stamps};
  // Stays -1 when there are no descriptors or first lies outside the ring; nothing is started
  // then.
  int r = -1;
  if (descriptors && count > 0 && first < count) r = dma_start_chain(&descriptors[first], channel);
  if (r != 0) printk("Can not issue DMA");
  ring->running = 1;
  return r;
}

// Runs in the channel's completion hook. Reports are taken strictly in ring order: if the expected
// descriptor is not marked done, the index stays where it is.
void dma_ring_complete(dma_ring_t* ring) {
  if (!ring->running || !ring->descriptors || ring->count == 0 || ring->index >= ring->count) return;
  uint32_t* report = report_word(ring->descriptors[ring->index]);
  // Handled before the done bit, without returning, so that the descriptor the chain stopped on is
  // still counted. With running at 0, later interrupts are ignored.
  if (*report & DMA_REPORT_STOPPED) {
    ring->stopped = 1;
    ring->running = 0;
    *report &= ~DMA_REPORT_STOPPED;
  }
  if (*report & DMA_REPORT_DONE) {
    // Stamped before the index moves on, so the stamp lands in the finished descriptor's slot.
    if (ring->stamps) ring->stamps[ring->index] = g_pts_source ? g_pts_source() : 0;
    ring->completed++;
    *report &= ~DMA_REPORT_DONE;
    // Wraps to the start: with 8 descriptors, index 7 is followed by 0.
    ring->index = ring->index + 1 >= ring->count ? 0 : ring->index + 1;
  }
}

// Only requests the stop and returns at once; the halt shows later in the stopped field. With 8
// descriptors and index 6, it flags 7, 0 and 1. The flags are left in the caller's descriptors.
void dma_ring_stop(dma_ring_t* ring) {
  if (!ring->descriptors || ring->count == 0) return;
  for (uint32_t k = 1; k <= DMA_RING_STOP_AHEAD; k++)
    ring->descriptors[(ring->index + k) % ring->count].attr |= DMA_DESC_ATTR_STOP;
}

void dma_ring_get_state(const dma_ring_t* ring, uint32_t* completed, uint32_t* index, uint32_t* stopped) {
  loc_cpu_any();
  get_state_locked(ring, completed, index, stopped);
  unl_cpu_any();
}

// ---- The audio rings ----

int i2s_dma_init() {
  // Cleared before the hooks are enabled, so a completion that comes before i2s_dma_start is
  // ignored.
  g_rings[I2S_DMA_TX].running = 0;
  g_rings[I2S_DMA_RX].running = 0;
  dma_request(I2S_DMA_RX_CHANNEL, rx_hook, 0);
  dma_enable_handler(I2S_DMA_RX_CHANNEL, rx_hook);
  dma_request(I2S_DMA_TX_CHANNEL, tx_hook, 0);
  dma_enable_handler(I2S_DMA_TX_CHANNEL, tx_hook);
  return 0;
}

// Any direction other than I2S_DMA_TX selects the receive ring. The channel must be the one whose
// hook i2s_dma_init registered for that direction, or completions never advance the ring.
int i2s_dma_start(int direction, dma_desc* descriptors, int channel, uint32_t count, uint32_t* stamps, uint32_t first) {
  return dma_ring_start(&g_rings[direction == I2S_DMA_TX ? I2S_DMA_TX : I2S_DMA_RX], descriptors, channel, count,
                        stamps, first);
}

int i2s_dma_stop(int direction) {
  dma_ring_stop(&g_rings[direction == I2S_DMA_TX ? I2S_DMA_TX : I2S_DMA_RX]);
  return 0;
}

void i2s_tx_dma_get_state(uint32_t* completed, uint32_t* index, uint32_t* stopped) {
  dma_ring_get_state(&g_rings[I2S_DMA_TX], completed, index, stopped);
}
void i2s_rx_dma_get_state(uint32_t* completed, uint32_t* index, uint32_t* stopped) {
  dma_ring_get_state(&g_rings[I2S_DMA_RX], completed, index, stopped);
}
// Unlike the state call, this one needs a non-null pointer.
void i2s_tx_dma_get_count(uint32_t* completed) {
  loc_cpu_any();
  *completed = g_rings[I2S_DMA_TX].completed;
  unl_cpu_any();
}
void i2s_rx_dma_get_count(uint32_t* completed) {
  loc_cpu_any();
  *completed = g_rings[I2S_DMA_RX].completed;
  unl_cpu_any();
}
// Only resets the report of a stop; the ring stays halted until it is started again.
void i2s_tx_dma_clear_stopped() {
  loc_cpu_any();
  g_rings[I2S_DMA_TX].stopped = 0;
  unl_cpu_any();
}
void i2s_rx_dma_clear_stopped() {
  loc_cpu_any();
  g_rings[I2S_DMA_RX].stopped = 0;
  unl_cpu_any();
}
// Gives the live ring without a lock, so its fields can change between reads; the state calls
// return a consistent set.
const dma_ring_t* i2s_dma_ring(int direction) { return &g_rings[direction == I2S_DMA_TX ? I2S_DMA_TX : I2S_DMA_RX]; }
// The source is called from the completion interrupt, so it must not block. Passing null brings
// back stamps of 0.
void i2s_dma_set_pts_source(uint32_t (*latest_decode_pts)()) { g_pts_source = latest_decode_pts; }

// The general DMA controller: five channels, single transfers and descriptor chains from the users'
// own descriptors, a completion event flag per channel and up to four completion hooks per channel.
#pragma once

#include <cstdint>

#include "kernel.h"

constexpr int DMA_CHANNELS = 5;
constexpr int DMA_HOOKS = 4;
constexpr TMO DMA_WAIT_PERIOD_MS = 5000;
constexpr FLGPTN DMA_FLAG_DONE = 1u << 1;

// The descriptor as the controller reads it (in DRAM, 24 bytes).
struct dma_desc {
  uint32_t src;
  uint32_t dst;
  uint32_t next;     // physical address of the next descriptor; 0 for a single transfer
  uint32_t report;   // physical address of the report word
  uint32_t length;
  uint32_t attr;
};
static_assert(sizeof(dma_desc) == 24);
constexpr uint32_t DMA_DESC_ATTR_STOP = 1u << 24;
constexpr uint32_t DMA_REPORT_DONE = 1u << 27;
constexpr uint32_t DMA_REPORT_STOPPED = 1u << 28;

using dma_handler = void (*)(uintptr_t arg);
struct dma_hook {
  uint32_t enabled;
  dma_handler handler;
  uintptr_t arg;
};
struct dma_chan {
  uint32_t status;   // the channel status at the last completion
  uint32_t reserved;
  uint32_t flag_mode;
  uint16_t flg;
  int32_t hook_count;
  dma_hook hooks[DMA_HOOKS];
};
extern dma_chan dma_chans[DMA_CHANNELS];

void dma_init();
int dma_request(int channel, dma_handler handler, uintptr_t arg);
void dma_free(int channel, dma_handler handler);
int dma_enable_handler(int channel, dma_handler handler);
int dma_disable_handler(int channel, dma_handler handler);
int dma_start(const dma_desc* desc, int channel);
int dma_start_chain(const dma_desc* desc, int channel);
ER dma_wait(int channel);
ER dma_wait_done(int channel);
ER dma_start_wait(const dma_desc* desc, int channel);
int dma_clear_flag(int channel);
int dma_set_flag(int channel);
int dma_set_flag_any(int channel);
// Whether a channel status is a completed transfer.
bool dma_status_complete(uint32_t status);

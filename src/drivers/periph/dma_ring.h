// Endless rings of chained DMA descriptors (the audio rings to and from the I2S block, the host port's
// receive ring), followed in the channel's completion hook; and the kernel calls that pick their task
// or interrupt form by the caller's context.
#pragma once

#include <cstdint>

#include "dma.h"
#include "kernel.h"

struct dma_ring_t {
  uint32_t channel;
  dma_desc* descriptors;
  uint32_t count;
  uint32_t bytes;
  uint32_t index;   // the descriptor expected to complete next
  uint32_t running;
  uint32_t completed;
  uint32_t stopped;
  uint32_t* stamps;   // one per descriptor, or null
};

constexpr int I2S_DMA_TX = 0, I2S_DMA_RX = 1;
constexpr int I2S_DMA_TX_CHANNEL = 2, I2S_DMA_RX_CHANNEL = 1;
constexpr uint32_t DMA_RING_STOP_AHEAD = 3;   // descriptors flagged by a stop

// The ring rules shared by the audio rings and the host port's.
int dma_ring_start(dma_ring_t* ring, dma_desc* descriptors, int channel, uint32_t count, uint32_t* stamps,
                   uint32_t first);
void dma_ring_complete(dma_ring_t* ring);
void dma_ring_stop(dma_ring_t* ring);
void dma_ring_get_state(const dma_ring_t* ring, uint32_t* completed, uint32_t* index, uint32_t* stopped);

int i2s_dma_init();
int i2s_dma_start(int direction, dma_desc* descriptors, int channel, uint32_t count, uint32_t* stamps, uint32_t first);
int i2s_dma_stop(int direction);
void i2s_tx_dma_get_state(uint32_t* completed, uint32_t* index, uint32_t* stopped);
void i2s_tx_dma_get_count(uint32_t* completed);
void i2s_tx_dma_clear_stopped();
void i2s_rx_dma_get_state(uint32_t* completed, uint32_t* index, uint32_t* stopped);
void i2s_rx_dma_get_count(uint32_t* completed);
void i2s_rx_dma_clear_stopped();
const dma_ring_t* i2s_dma_ring(int direction);
// Where the rings' time stamps come from: the presentation time stamp of the DSP's latest decode
// message. The DSP interface installs its reader; until then stamps are 0.
void i2s_dma_set_pts_source(uint32_t (*latest_decode_pts)());

ER loc_cpu_any();
ER unl_cpu_any();
ER set_flg_any(ID flgid, FLGPTN pattern);
ER fsnd_dtq_any(ID dtqid, VP_INT word);

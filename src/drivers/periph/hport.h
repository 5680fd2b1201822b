// The host port: a parallel data interface whose receive FIFO an endless DMA ring drains into memory
// (the external audio codec's input).
#pragma once

#include <cstdint>

#include "dma_ring.h"

constexpr uint32_t HPORT_RX_FIFO = 0x6000b080u;   // the DMA source of the receive descriptors

struct hport_config_t {
  uint32_t words[10];   // 0-8 the port's configuration words, 9 its clock divider
};

void hport_configure(uint32_t mode, uint32_t width);
void hport_write_config(const hport_config_t* cfg);
void hport_start();
void hport_stop();
void hport_rx_enable();
void hport_rx_disable();
int hport_rx_dma_start(dma_desc* descriptors, int channel, uint32_t count);
int hport_rx_dma_stop();
void hport_rx_dma_handler(uintptr_t arg);
void hport_rx_dma_get_state(uint32_t* completed, uint32_t* index, uint32_t* stopped);
// The configuration hport_configure writes (test interface).
hport_config_t hport_make_config(uint32_t mode, uint32_t width);

// The chip's general DMA controller (register page 0x60005000): five channels, each running either a
// single transfer from its source, destination and control registers or a chain of 24-byte descriptors
// in DRAM that it follows by itself. A finished transfer (each descriptor of a chain) sets the channel's
// status and its bit in the interrupt status, which holds line 15 high until the channel's status is
// written. Addresses that increment are DRAM; a fixed address is a device FIFO registered as a port.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t DMA_BASE = 0x60005000u;
constexpr int DMA_INTC_LINE = 15;
constexpr int DMA_MODEL_CHANNELS = 5;

// Descriptor layout in DRAM (six little-endian words) and the attribute bits the model acts on.
constexpr uint32_t DMA_DESC_SIZE = 24;
constexpr uint32_t DMA_ATTR_STOP = 1u << 24;      // end the chain after this descriptor
constexpr uint32_t DMA_ATTR_SRC_INC = 1u << 28;   // source is memory (else a device FIFO)
constexpr uint32_t DMA_ATTR_DST_INC = 1u << 29;   // destination is memory (else a device FIFO)
// The audio drivers write the increment flags in a shorter form, bits 22 (source) and 23 (destination):
// 0x720007 memory to the I2S transmitter, 0xB20007 the receiver to memory. A control word with neither
// bit 28 nor bit 29 set is read in that form.
constexpr uint32_t DMA_ATTR_SRC_INC_ALT = 1u << 22;
constexpr uint32_t DMA_ATTR_DST_INC_ALT = 1u << 23;
constexpr uint32_t DMA_LENGTH_MASK = 0x003fffffu;   // single transfer: the length in the control word
// Report word and channel status values.
constexpr uint32_t DMA_MODEL_REPORT_DONE = 1u << 27;
constexpr uint32_t DMA_MODEL_REPORT_STOPPED = 1u << 28;
constexpr uint32_t DMA_STATUS_DONE = 0x00400000u;
constexpr uint32_t DMA_STATUS_CHAIN_END = 0x18400000u;
constexpr uint32_t DMA_STATUS_ERROR = 0x00000001u;

// Memory moves at this many nanoseconds per byte, after a set-up time per transfer.
constexpr sim_time_t DMA_NS_PER_BYTE = 2;
constexpr sim_time_t DMA_SETUP_TIME = 1 * SIM_US;

void dma_attach();

// A device FIFO at a fixed address: read gives the next 32-bit word the device offers, write takes one.
// A device that paces the transfer (its request line) says how many words it can give (write false) or
// take (write true) now; without that op the port is always ready. A transfer waits at a port that is
// not ready until the device calls dma_model_port_ready, so a channel may be started before the device
// has been told what to move.
struct dma_port_ops {
  uint32_t (*read)(void* ctx);
  void (*write)(void* ctx, uint32_t word);
  uint32_t (*words_ready)(void* ctx, bool write) = nullptr;
  // Optional, with words_ready: n words at once (n no more than words_ready gave), as n calls of read
  // or write would move them, from or to memory.
  void (*read_words)(void* ctx, uint8_t* to, uint32_t n) = nullptr;
  void (*write_words)(void* ctx, const uint8_t* from, uint32_t n) = nullptr;
};
// A later port at the same address takes the place of the earlier one.
void dma_model_add_port(uint32_t addr, const dma_port_ops* ops, void* ctx);
// The device at 'addr' has words (or room) again: waiting transfers go on.
void dma_model_port_ready(uint32_t addr);

// Test interface.
uint64_t dma_model_descriptors_done(int channel);
bool dma_model_busy(int channel);

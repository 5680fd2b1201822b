// The boot loader's Ethernet driver: the MAC and its descriptor DMA engine set up over one device
// block in DRAM that the network layer provides (the rings, the transmit index and the frame
// buffers), frames sent from the transmit ring, and the PHY's link state over the MII. The receive
// ring belongs to the network layer's interrupt service.
#pragma once

#include <cstdint>

namespace boot {

// The device block as the DMA engine sees it.
constexpr uint32_t ETH_DEV_SIZE = 30696;
constexpr uint32_t ETH_TX_DESC = 0x0000, ETH_TX_COUNT = 4;
constexpr uint32_t ETH_RX_DESC = 0x0040, ETH_RX_COUNT = 16;
constexpr uint32_t ETH_TX_INDEX = 0x0140;
constexpr uint32_t ETH_TX_BUF = 0x0148, ETH_RX_BUF = 0x18f8, ETH_BUF_SIZE = 1516;
constexpr uint32_t ETH_RX_BUF_USED = 1500;
constexpr uint32_t ETH_DESC_OWN = 1u << 31;

// The operations the driver installs for the network layer. They are kept beside the block rather
// than in it: they are the firmware's own pointers, which no engine reads.
struct eth_ops {
  uint32_t (*tx_buffer)(uint32_t block);
  int (*transmit)(uint32_t block, uint32_t length);
  int (*link_up)();
  void (*dma_reset)();
  uint32_t context;
};
extern eth_ops g_eth_ops;

// Set-up; false (and nothing done) when no PHY answers on the MII.
bool eth_init(uint32_t context, uint32_t block, const uint8_t* mac);
uint32_t eth_tx_buffer(uint32_t block);   // 0 for a null block
int eth_transmit(uint32_t block, uint32_t length);
int eth_link_up();
void eth_dma_reset();

// For the interrupt service: the engine's status, read and cleared in one step, and its receive
// poll demand after descriptors were handed back.
constexpr uint32_t ETH_ST_RX_UNAVAILABLE = 1u << 7;
uint32_t eth_status_take();
void eth_rx_poll();

}   // namespace boot

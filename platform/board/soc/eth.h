// The Ethernet controller (MAC registers at 0x6000e000, its DMA engine's at 0x6000f000, interrupt line
// 27) with a 100 Mbit/s PHY on its MII at address 1. The DMA engine walks chained 16-byte descriptor
// rings in DRAM: a transmit poll demand sends every frame whose descriptor the driver handed over; a
// frame from the wire lands in the next receive descriptor the engine owns, with the 4 CRC bytes
// counted in its length. The station-address filter passes frames to the own address and broadcasts.
//
// The wire is the host channel HOSTIO_ETH: every frame crosses it as a 2-byte little-endian length and
// the frame's bytes (without CRC), so that a TAP device, a test or a script can be the other end. The
// PHY reports its link up while something is connected (eth_model_set_link).
#pragma once

#include <cstdint>

constexpr uint32_t ETH_MAC_BASE = 0x6000e000u;
constexpr uint32_t ETH_DMA_BASE = 0x6000f000u;
constexpr int ETH_IRQ_LINE = 27;
constexpr uint32_t ETH_PHY_ADDR = 1;
constexpr uint16_t ETH_PHY_ID1 = 0x0022, ETH_PHY_ID2 = 0x1556;

void eth_attach();
void eth_model_set_link(bool up);

// Counts for tests and reports.
struct eth_model_stats {
  uint64_t tx_frames, rx_frames, rx_filtered, rx_no_descriptor;
};
eth_model_stats eth_model_stats_now();

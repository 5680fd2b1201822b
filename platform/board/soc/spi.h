// The chip's SPI master (register page 0x70002000): eight chip selects, a 16-frame transmit FIFO and a
// 16-frame receive FIFO. Writing the slave-enable register selects the devices of its bits and starts
// the transfer; frames then shift at the SPI clock (the peripheral bus clock) divided by the baud
// divider, one frame of the programmed size at a time, to and from the device on the selected chip
// select. Attached devices (the LCD panel's controller) register on a chip select.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t SPI_BASE = 0x70002000u;
constexpr int SPI_MODEL_CHIP_SELECTS = 8;
constexpr int SPI_FIFO_DEPTH = 16;

// Needs the clock controller attached first.
void spi_attach();

// A device on a chip select: select(true) when its chip select goes active, frame() for every frame
// shifted (the master's frame in, the device's reply out; bits is the frame size), select(false) at the
// end.
struct spi_device_ops {
  void (*select)(void* ctx, bool active);
  uint16_t (*frame)(void* ctx, uint16_t tx, int bits);
};
void spi_add_device(int channel, const spi_device_ops* ops, void* ctx);

// Test interface.
struct spi_frame_record {
  int channel;
  uint16_t tx;   // what the master sent
  int bits;
};
const std::vector<spi_frame_record>& spi_model_frames();
void spi_model_clear_frames();
// Frames lost because the transmit FIFO was full when written.
uint64_t spi_model_tx_overflows();
// The chip-select bits active now.
uint32_t spi_model_selected();

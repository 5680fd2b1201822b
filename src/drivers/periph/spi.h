// The SPI master: eight chip-select channels, each with its own frame format, clock mode, frame size
// and bit rate; polled transfers with the CPU locked.
#pragma once

#include <cstdint>

constexpr int SPI_CHANNELS = 8;
constexpr int SPI_TX_FIFO = 16;

struct spi_chan_cfg {
  uint8_t mode;
  uint8_t polarity;
  uint8_t phase;
  uint8_t format;
  uint8_t frame_size;   // frame size - 1, low nibble
  uint8_t ctrl_frame_size;
  uint16_t baud_div;
  uint8_t mw_handshake;
  uint8_t mw_direction;
  uint8_t mw_sequential;
};

void spi_init();
// frame_size is the frame size - 1 (bits 4 and up give the control-frame size); bit_rate -1 keeps
// the divider. Returns 0, or -1 for a controller or channel outside the interface.
int spi_config(int controller, int channel, int mode, int frame_size, int bit_rate);
int spi_write(int controller, int channel, const uint16_t* values, int count);
int spi_read(int controller, int channel, uint16_t* values, int count);
int spi_transfer(int controller, int channel, const uint16_t* tx, uint16_t* rx, int tx_count, int rx_count);
const spi_chan_cfg* spi_channel_config(int channel);

// The boot programs' polled driver for the chip's synchronous serial controller: one configuration
// record per chip select ("SPI ID" 0 to 7) and transfers of 16-bit frames through the FIFOs, the
// controller programmed from the record for each transfer.
#pragma once

#include <cstdint>

namespace boot {

struct spi_cfg {
  uint8_t mode, scpol, scph, frame_format, dfs, cfs;
  uint16_t baud;
  uint8_t mw_ctrl, mw_mode;
};
constexpr int SPI_IDS = 8;
extern spi_cfg g_spi_cfg[SPI_IDS];

void spi_config(uint32_t id, uint32_t mode, uint32_t sizes, int32_t rate);
int spi_write(uint32_t id, const uint16_t* frames, uint32_t count);
int spi_read(uint32_t id, uint16_t* frames, uint32_t count);
int spi_write_read(uint32_t id, const uint16_t* tx, uint16_t* rx, uint32_t tx_count, uint32_t rx_count);
// Transfer variants the boot programs do not offer.
int spi_write_dma(uint32_t id, const uint16_t* frames, uint32_t count);
int spi_read_dma(uint32_t id, uint16_t* frames, uint32_t count);

}   // namespace boot

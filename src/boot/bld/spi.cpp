// The boot programs' SPI driver. The controller's registers are here and nowhere else in the boot
// programs; every wait on it is bounded, and a controller that stays busy is reported and left.
#include "src/boot/bld/spi.h"

#include "baremetal.h"
#include "src/boot/bld/hal.h"

namespace boot {

// Drives one synchronous serial controller by polling, for eight chip selects that share it.
// Configuring a channel stores its record here and sets its pins; the controller itself is
// untouched until a transfer, which loads the record into the registers, fills the FIFO, raises
// the select, polls, then deselects and disables. A channel must therefore be configured before
// its first transfer. Since there is a single controller, transfers must not overlap, not even on
// different channels.
spi_cfg g_spi_cfg[SPI_IDS];

namespace {

constexpr uint32_t SPI_BASE = 0x70002000u;
constexpr uint32_t SPI_CTRLR0 = SPI_BASE + 0x00;
constexpr uint32_t SPI_CTRLR1 = SPI_BASE + 0x04;
constexpr uint32_t SPI_SSIENR = SPI_BASE + 0x08;
constexpr uint32_t SPI_MWCR = SPI_BASE + 0x0c;
constexpr uint32_t SPI_SER = SPI_BASE + 0x10;
constexpr uint32_t SPI_BAUDR = SPI_BASE + 0x14;
constexpr uint32_t SPI_TXFTLR = SPI_BASE + 0x18;
constexpr uint32_t SPI_RXFTLR = SPI_BASE + 0x1c;
constexpr uint32_t SPI_RXFLR = SPI_BASE + 0x24;
constexpr uint32_t SPI_SR = SPI_BASE + 0x28;
constexpr uint32_t SPI_IMR = SPI_BASE + 0x2c;
constexpr uint32_t SPI_ISR = SPI_BASE + 0x30;
constexpr uint32_t SPI_ICR = SPI_BASE + 0x48;
constexpr uint32_t SPI_DR = SPI_BASE + 0x60;

constexpr uint32_t SR_BUSY = 1u << 0, SR_TX_NOT_FULL = 1u << 1;
// The receive mask 0x1c covers status bits 2 to 4; one of them set is enough to fail a transfer
// that receives.
constexpr uint32_t ISR_TX_OVERFLOW = 1u << 1, ISR_RX_ERRORS = 0x1c;
constexpr uint32_t TMOD_TX_RX = 0, TMOD_TX_ONLY = 1, TMOD_RX_ONLY = 2;
constexpr uint8_t FORMAT_MOTOROLA = 0, FORMAT_TI = 1, FORMAT_MICROWIRE = 2;
constexpr uint32_t FIFO_DEPTH = 16;
constexpr uint64_t BUSY_POLLS = 1000000;
constexpr uint32_t DATA_POLLS = 0x8000;
constexpr uint16_t PAD_FRAME = 0xffff;

// Indexed by channel, so the order matters: channel 4 uses pin 77.
constexpr uint32_t CS_PINS[SPI_IDS] = {5, 6, 48, 49, 77, 78, 79, 80};
constexpr uint32_t BANK2_FIRST_PIN = 64;

bool microwire(const spi_cfg& c) { return c.frame_format == FORMAT_MICROWIRE; }

// Returns after the bound whether or not the controller went idle, so callers go on to their next
// step either way.
void wait_not_busy() {
  if (readl_poll_bits(SPI_SR, SR_BUSY, 0, BUSY_POLLS)) return;
  uart_putstr("SPI hanged!\r\n");
  uart_putstr("Disable the SPI module!\r\n");
}

// Programs the controller for one transfer of 'count' frames in mode 'tmod'; false for a Microwire
// channel asked for a transfer it cannot do.
bool spi_set_reg(uint32_t id, uint32_t tmod, uint32_t count, uint32_t rx_threshold, uint32_t imr) {
  const spi_cfg& c = g_spi_cfg[id];
  // Waiting comes before disabling, so that a frame still shifting out is not cut off.
  wait_not_busy();
  writel(SPI_SSIENR, 0);
  // Each field is masked to its width so that a stray bit in the record cannot spill into its
  // neighbour.
  writel(SPI_CTRLR0, uint32_t(c.dfs & 0xf) | uint32_t(c.frame_format & 3) << 4 | uint32_t(c.scph & 1) << 6 |
                         uint32_t(c.scpol & 1) << 7 | tmod << 8 | uint32_t(c.cfs & 0xf) << 12);
  if (microwire(c)) {
    if (tmod != TMOD_TX_ONLY && tmod != TMOD_RX_ONLY) {
      uart_putstr("arguement wrong setting in spi_set_reg!\r\n");
      return false;
    }
    writel(SPI_MWCR, uint32_t(c.mw_mode & 1) | (tmod == TMOD_TX_ONLY ? 1u : 0u) << 1 | uint32_t(c.mw_ctrl & 1) << 2);
  }
  writel(SPI_BAUDR, c.baud);
  // The threshold is one less than the count, held to 15: 5 frames give 4, 40 give 15, and 0 stays
  // 0 instead of wrapping.
  uint32_t tx_threshold = count == 0 ? 0 : count - 1;
  writel(SPI_TXFTLR, tx_threshold > FIFO_DEPTH - 1 ? FIFO_DEPTH - 1 : tx_threshold);
  writel(SPI_RXFTLR, rx_threshold);
  writel(SPI_IMR, imr);
  writel(SPI_SSIENR, 1);
  return true;
}

// Reads and clears the interrupt status, deselects and disables; the status read.
uint32_t spi_end() {
  // The status must be read before the clear register, whose read wipes it.
  uint32_t isr = readl(SPI_ISR);
  readl(SPI_ICR);
  writel(SPI_SER, 0);
  writel(SPI_SSIENR, 0);
  return isr;
}

bool id_ok(uint32_t id) {
  if (id < SPI_IDS) return true;
  uart_putstr("Invalid SPI ID!\r\n");
  return false;
}

}   // namespace

void spi_config(uint32_t id, uint32_t mode, uint32_t sizes, int32_t rate) {
  if (!id_ok(id)) return;
  if (mode > 8) {
    uart_putstr("Invalid SPI Mode!\r\n");
    return;
  }
  spi_cfg& c = g_spi_cfg[id];
  c.mode = uint8_t(mode);
  c.scpol = uint8_t((mode >> 1) & 1);
  c.scph = uint8_t(mode & 1);
  c.frame_format = mode <= 3 ? FORMAT_MOTOROLA : mode == 4 ? FORMAT_TI : FORMAT_MICROWIRE;
  // Modes 5 to 8 spread over two bits: 5 gives control 0 and mode 0, 6 gives 0 and 1, 7 gives 1
  // and 0, 8 gives 1 and 1.
  c.mw_ctrl = mode >= 5 ? uint8_t((mode - 5) >> 1) : 0;
  c.mw_mode = mode >= 5 ? uint8_t(~mode & 1) : 0;
  c.dfs = uint8_t(sizes & 0xf);
  c.cfs = uint8_t((sizes >> 4) & 0xf);
  // A rate of 0, or a negative one other than -1, keeps the divider already stored.
  if (rate == -1) {
    c.baud = 0;
  } else if (rate > 0) {
    // Even dividers only: an odd quotient goes up to the next even one.
    uint32_t div = (rct_get_apb_freq() / uint32_t(rate) + 1) & ~1u;
    // The cap is even and fits the 16-bit field. With a 48 MHz bus and a rate of 5 MHz the
    // quotient 9 becomes divider 10, so the clock is 4.8 MHz, not above the request.
    c.baud = uint16_t(div >= 0xffff ? 0xfffe : div);
  }
  gpio_set_hw(CS_PINS[id]);
  if (id == 2) gpio_set_hw(BANK2_FIRST_PIN + 22);
  if (id >= 4) gpio_set_sw(BANK2_FIRST_PIN + id + 14);
}

int spi_write(uint32_t id, const uint16_t* frames, uint32_t count) {
  if (!id_ok(id)) return -1;
  if (microwire(g_spi_cfg[id]) && (count & 1)) {
    uart_putstr("Invalid size!\r\n");
    return -1;
  }
  if (!spi_set_reg(id, TMOD_TX_ONLY, count, 0, ISR_TX_OVERFLOW)) return -1;
  uint32_t n = 0;
  // Up to 16 frames are queued before the select is raised, so the transfer starts with data
  // waiting.
  for (; n < count && n < FIFO_DEPTH; n++) writel(SPI_DR, frames[n]);
  writel(SPI_SER, 1u << id);
  // The bound counts polls over the whole remainder, not per frame.
  for (uint64_t polls = 0; n < count && polls < BUSY_POLLS; polls++)
    if (readl(SPI_SR) & SR_TX_NOT_FULL) writel(SPI_DR, frames[n++]);
  wait_not_busy();
  return spi_end() & ISR_TX_OVERFLOW ? -1 : 0;
}

int spi_read(uint32_t id, uint16_t* frames, uint32_t count) {
  if (!id_ok(id)) return -1;
  // Zero has to leave here, because count - 1 below would wrap to the largest value.
  if (count == 0) return 0;
  const spi_cfg& c = g_spi_cfg[id];
  bool timed_out = false;
  uint32_t got = 0;
  // Motorola and TI: one padding frame starts the clock. Microwire: the transmit side is padded, each
  // data frame clocked in behind the control frame the padding carries.
  writel(SPI_SSIENR, 0);
  // The frame count is written with the controller disabled; spi_set_reg leaves this register
  // alone, so the value survives until the enable.
  writel(SPI_CTRLR1, count - 1);
  if (!spi_set_reg(id, TMOD_RX_ONLY, count, 0, ISR_RX_ERRORS)) return -1;
  writel(SPI_DR, PAD_FRAME);
  writel(SPI_SER, 1u << id);
  for (uint32_t idle = 0; got < count;) {
    if (readl(SPI_RXFLR) != 0) {
      frames[got++] = uint16_t(readl(SPI_DR));
      // Only consecutive empty polls count towards the time-out, so a long read that keeps
      // delivering frames is not cut short.
      idle = 0;
    } else if (++idle >= DATA_POLLS) {
      if (microwire(c)) uart_putstr("IFP lost - SPI Time out\r\n");
      timed_out = true;
      break;
    }
  }
  wait_not_busy();
  uint32_t isr = spi_end();
  // On failure the frames received so far remain in the caller's buffer.
  return (isr & ISR_RX_ERRORS) || timed_out ? -1 : 0;
}

int spi_write_read(uint32_t id, const uint16_t* tx, uint16_t* rx, uint32_t tx_count, uint32_t rx_count) {
  if (!id_ok(id)) return -1;
  // Refused before the registers are touched; spi_set_reg would also turn down this mode for
  // Microwire.
  if (microwire(g_spi_cfg[id])) return -1;
  if (!spi_set_reg(id, TMOD_TX_RX, FIFO_DEPTH, 0, 3)) return -1;
  // Both directions run for the longer count: sending 2 and receiving 6 adds four padding frames,
  // while sending 6 and receiving 2 drops the last four received.
  uint32_t total = tx_count > rx_count ? tx_count : rx_count;
  uint32_t sent = 0, got = 0;
  for (; sent < total && sent < FIFO_DEPTH; sent++) writel(SPI_DR, sent < tx_count ? tx[sent] : PAD_FRAME);
  writel(SPI_SER, 1u << id);
  bool timed_out = false;
  for (uint32_t idle = 0; got < total;) {
    // At most 16 frames may be sent but not yet read back, so the replies cannot outgrow the
    // receive FIFO.
    if (sent < total && sent - got < FIFO_DEPTH && (readl(SPI_SR) & SR_TX_NOT_FULL)) {
      writel(SPI_DR, sent < tx_count ? tx[sent] : PAD_FRAME);
      sent++;
    }
    if (readl(SPI_RXFLR) != 0) {
      uint16_t v = uint16_t(readl(SPI_DR));
      // Surplus frames are still taken from the FIFO and counted, or the loop would not reach its
      // total.
      if (got < rx_count) rx[got] = v;
      got++;
      idle = 0;
    } else if (++idle >= DATA_POLLS) {
      uart_putstr("IFP lost - SPI Time out\r\n");
      timed_out = true;
      break;
    }
  }
  wait_not_busy();
  uint32_t isr = spi_end();
  return (isr & (ISR_TX_OVERFLOW | ISR_RX_ERRORS)) || timed_out ? -1 : 0;
}

// Both DMA variants fail at once, leaving controller and buffer untouched.
int spi_write_dma(uint32_t, const uint16_t*, uint32_t) { return -1; }
int spi_read_dma(uint32_t, uint16_t*, uint32_t) { return -1; }

}   // namespace boot

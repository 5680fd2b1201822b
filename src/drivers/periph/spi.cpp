// SPI master driver. Every transfer reprograms the controller from its channel's configuration. The
// data phase runs with the CPU locked so that the transmit FIFO never runs dry between frames: the
// first 16 frames are loaded before the chip select starts the transfer, the rest as the FIFO drains.
#include "spi.h"

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/rct.h"
#include "src/system/printk.h"

namespace {

// Register map (page 0x70002000).
constexpr uint32_t SPI_BASE = 0x70002000u;
constexpr uint32_t SPI_CTRLR0 = SPI_BASE + 0x00;
constexpr uint32_t SPI_CTRLR1 = SPI_BASE + 0x04;
constexpr uint32_t SPI_SSIENR = SPI_BASE + 0x08;
constexpr uint32_t SPI_MWCR = SPI_BASE + 0x0c;
constexpr uint32_t SPI_SER = SPI_BASE + 0x10;
constexpr uint32_t SPI_BAUDR = SPI_BASE + 0x14;
constexpr uint32_t SPI_TXFTLR = SPI_BASE + 0x18;
constexpr uint32_t SPI_RXFTLR = SPI_BASE + 0x1c;
constexpr uint32_t SPI_TXFLR = SPI_BASE + 0x20;
constexpr uint32_t SPI_SR = SPI_BASE + 0x28;
constexpr uint32_t SPI_IMR = SPI_BASE + 0x2c;
constexpr uint32_t SPI_ISR = SPI_BASE + 0x30;
constexpr uint32_t SPI_ICR = SPI_BASE + 0x48;
constexpr uint32_t SPI_DR = SPI_BASE + 0x60;

constexpr uint32_t SR_BUSY = 1u << 0;
constexpr uint32_t SR_TX_NOT_FULL = 1u << 1;
constexpr uint32_t SR_RX_NOT_EMPTY = 1u << 3;
constexpr uint32_t TMOD_TX_RX = 0, TMOD_TX_ONLY = 1, TMOD_RX_ONLY = 2;
constexpr uint32_t IMR_TX_ERRORS = 0x3, IMR_RX_ERRORS = 0x1c;
constexpr uint32_t FORMAT_MOTOROLA = 0, FORMAT_TI = 1, FORMAT_MICROWIRE = 2;

// Limits are counts of status polls, not times. 2^32 does not fit 32 bits, so the counters
// compared with these must be 64-bit.
constexpr uint64_t SPI_IDLE_POLLS = 1ull << 28;
constexpr uint64_t SPI_DATA_POLLS = 1ull << 32;
// The largest even value that fits the 16-bit divider; spi_config only produces even ones.
constexpr uint32_t SPI_BAUD_MAX = 0xfffe;
constexpr uint32_t SPI_CS_PINS[SPI_CHANNELS] = {5, 6, 48, 49, 77, 78, 79, 80};

struct spi_state {
  ID sem;
  // Settings by channel, written by spi_config and turned into register values by setup() at each
  // transfer.
  spi_chan_cfg ch[SPI_CHANNELS];
};
spi_state g_spi;

// Controller 0 is the only one accepted; the channel is also the index into SPI_CS_PINS and the
// bit number in SPI_SER.
bool valid(int controller, int channel) { return controller == 0 && channel >= 0 && channel < SPI_CHANNELS; }
bool microwire(const spi_chan_cfg& c) { return c.format == FORMAT_MICROWIRE; }

// Step 1 of every set-up and of the finish: the controller must be idle.
void wait_idle() {
  uint64_t i = 0;
  while (i < SPI_IDLE_POLLS && (readl(SPI_TXFLR) != 0 || (readl(SPI_SR) & SR_BUSY))) i++;
  // A controller still busy after the poll limit is treated as fatal: the message is flushed and
  // the loop never ends, so the caller does not return and the semaphore stays taken.
  if (readl(SPI_SR) & SR_BUSY) {
    printk("SPI hanged!");
    printk_flush();
    for (;;) cpu_relax();
  }
  // Frames left in the FIFO of an idle controller are only reported; the caller carries on.
  if (readl(SPI_TXFLR) != 0) {
    printk("TX FIFO not Empty!");
    printk_flush();
  }
}

// Call with the semaphore held. The controller is disabled while its registers change and enabled
// last, with no channel selected yet, so the caller can fill the FIFO before SPI_SER starts the
// transfer.
void setup(const spi_chan_cfg& c, uint32_t tmod, uint32_t txftl, uint32_t rxftl, uint32_t imr, bool write) {
  wait_idle();
  writel(SPI_SSIENR, 0);
  writel(SPI_CTRLR0, (c.frame_size & 0xfu) | (c.format & 3u) << 4 | (c.phase & 1u) << 6 | (c.polarity & 1u) << 7 |
                         tmod << 8 | (c.ctrl_frame_size & 0xfu) << 12);
  // Bit 1 gives the direction, so the Microwire control word depends on the transfer as well as on
  // the channel's configuration.
  if (microwire(c)) writel(SPI_MWCR, (c.mw_sequential & 1u) | (write ? 1u : 0u) << 1 | (c.mw_handshake & 1u) << 2);
  writel(SPI_BAUDR, c.baud_div);
  writel(SPI_TXFTLR, txftl);
  writel(SPI_RXFTLR, rxftl);
  writel(SPI_IMR, imr);
  writel(SPI_SSIENR, 1);
}

// Common end of every transfer; the caller must hold both the semaphore and the CPU lock, and both
// are released here. Waiting for idle comes first, because deselecting the channel earlier would
// cut off frames still being shifted out.
int finish(uint32_t error_bits) {
  wait_idle();
  // The status is taken before the read of SPI_ICR, which clears the pending interrupts and with
  // them the error bits.
  uint32_t isr = readl(SPI_ISR) & error_bits;
  readl(SPI_ICR);
  writel(SPI_SER, 0);
  writel(SPI_SSIENR, 0);
  // The CPU is unlocked before the semaphore is returned, since sig_sem may not be called in the
  // CPU-locked state.
  unl_cpu();
  sig_sem(g_spi.sem);
  return isr ? -1 : 0;
}

}   // namespace

void spi_init() {
  T_CSEM csem{TA_TFIFO, 1, 1};
  ER_ID sem = acre_sem(&csem);
  g_spi.sem = sem > 0 ? sem : 0;
  rct_set_spi_clk();
}

// Returns a pointer into the driver's own table, not a copy, so a later spi_config of the channel
// changes what it shows.
const spi_chan_cfg* spi_channel_config(int channel) {
  return channel >= 0 && channel < SPI_CHANNELS ? &g_spi.ch[channel] : nullptr;
}

// Only records the settings and sets up the pins; the controller's registers get them at the
// channel's next transfer. The semaphore keeps the entry from changing under a running one.
int spi_config(int controller, int channel, int mode, int frame_size, int bit_rate) {
  if (!valid(controller, channel)) return -1;
  wai_sem(g_spi.sem);
  spi_chan_cfg& c = g_spi.ch[channel];
  c.mode = static_cast<uint8_t>(mode);
  // Modes 0-3 carry the polarity in bit 1 and the phase in bit 0: mode 2 is polarity 1, phase 0.
  if (mode >= 0 && mode <= 3) {
    c.format = FORMAT_MOTOROLA;
    c.polarity = (mode >> 1) & 1;
    c.phase = mode & 1;
  } else if (mode == 4) {
    c.format = FORMAT_TI;
    c.polarity = c.phase = 0;
  } else if (mode >= 5 && mode <= 8) {
    c.format = FORMAT_MICROWIRE;
    c.polarity = c.phase = 0;
    // Modes 5 to 8 give handshake 0, 0, 1, 1 and sequential 0, 1, 0, 1. Mode 6, for example, has
    // (6 - 5) / 2 = 0 and is even, so handshake 0 and sequential 1.
    c.mw_handshake = static_cast<uint8_t>((mode - 5) / 2);
    c.mw_sequential = mode % 2 == 0 ? 1 : 0;
  } else {
    // Any other mode number is not refused but handled like mode 0.
    c.format = FORMAT_MOTOROLA;
    c.polarity = c.phase = 0;
  }
  // frame_size packs two fields: the low four bits for data frames and the next four for the
  // control frame, so 0x7f gives 15 and 7.
  c.frame_size = static_cast<uint8_t>(frame_size & 0xf);
  c.ctrl_frame_size = static_cast<uint8_t>((frame_size >> 4) & 0xf);
  // A bit rate of zero or less, -1 included, leaves the channel's earlier divider in place.
  if (bit_rate != -1 && bit_rate > 0) {
    // An odd quotient is rounded up to the next even number and an even one is kept: 5 becomes 6,
    // 4 stays 4. The clock is thus never made faster by this rounding.
    uint32_t div = (rct_get_spi_freq() / static_cast<uint32_t>(bit_rate) + 1u) & ~1u;
    c.baud_div = static_cast<uint16_t>(div > SPI_BAUD_MAX ? SPI_BAUD_MAX : div);
  }
  gpio_set_func(SPI_CS_PINS[channel], GPIO_FUNC_HW);
  if (channel == 2) gpio_set_hw_bit(64 + 22, true);
  if (channel >= 4) gpio_set_hw_bit(64 + static_cast<uint32_t>(channel) + 14, false);
  sig_sem(g_spi.sem);
  return 0;
}

// A count of 0 is accepted, even with null values, and goes through the whole sequence without
// sending a frame.
int spi_write(int controller, int channel, const uint16_t* values, int count) {
  if (!valid(controller, channel) || count < 0 || (count > 0 && !values)) return -1;
  wai_sem(g_spi.sem);
  const spi_chan_cfg& c = g_spi.ch[channel];
  int first = count < SPI_TX_FIFO ? count : SPI_TX_FIFO;
  setup(c, TMOD_TX_ONLY, first > 0 ? static_cast<uint32_t>(first - 1) : 0, 7, IMR_TX_ERRORS, true);
  // The frames that fit go in before the chip select starts the transfer (in every format).
  for (int i = 0; i < first; i++) writel(SPI_DR, values[i]);
  loc_cpu();
  writel(SPI_SER, 1u << channel);
  for (int i = first; i < count; i++) {
    // This wait has no practical limit: all 64 bits of the poll count are set.
    readl_poll_bits(SPI_SR, SR_TX_NOT_FULL, SR_TX_NOT_FULL, ~uint64_t{0});
    writel(SPI_DR, values[i]);
  }
  return finish(IMR_TX_ERRORS);
}

int spi_read(int controller, int channel, uint16_t* values, int count) {
  if (!valid(controller, channel) || count <= 0 || !values) return -1;
  wai_sem(g_spi.sem);
  const spi_chan_cfg& c = g_spi.ch[channel];
  writel(SPI_SSIENR, 0);
  // The frame count less one is set here because setup() does not write this register; the
  // controller is disabled first for the write.
  writel(SPI_CTRLR1, static_cast<uint32_t>(count - 1));
  setup(c, TMOD_RX_ONLY, 15, 0, IMR_RX_ERRORS, false);
  // A receive-only transfer still needs one word in the transmit FIFO to start; after it the
  // controller clocks in the frames by the count in SPI_CTRLR1.
  writel(SPI_DR, 0);
  writel(SPI_SER, 1u << channel);
  loc_cpu();
  int got = 0;
  // Each frame may keep the FIFO empty for SPI_DATA_POLLS reads of the status before the read gives up.
  while (got < count && readl_poll_bits(SPI_SR, SR_RX_NOT_EMPTY, SR_RX_NOT_EMPTY, SPI_DATA_POLLS))
    values[got++] = static_cast<uint16_t>(readl(SPI_DR));
  // finish() must run after a timeout too, as it releases the CPU lock and the semaphore; a short
  // read then returns -1 whatever the error bits say.
  int r = finish(IMR_RX_ERRORS);
  return got < count ? -1 : r;
}

// Full duplex, for every format but Microwire. The longer count sets the length: with tx_count 4
// and rx_count 10, frames 4 to 9 go out as zeros; with 10 and 4, the last six received frames are
// read and dropped. A null tx sends zeros and a null rx discards everything.
int spi_transfer(int controller, int channel, const uint16_t* tx, uint16_t* rx, int tx_count, int rx_count) {
  if (!valid(controller, channel) || tx_count < 0 || rx_count < 0) return -1;
  if (microwire(g_spi.ch[channel])) return -1;
  wai_sem(g_spi.sem);
  const spi_chan_cfg& c = g_spi.ch[channel];
  setup(c, TMOD_TX_RX, 15, 0, IMR_TX_ERRORS, true);
  int total = tx_count > rx_count ? tx_count : rx_count;
  int sent = 0, got = 0;
  loc_cpu();
  // Prime the FIFO, then start: frames go out as long as the FIFO holds some.
  while (sent < total && sent < SPI_TX_FIFO) {
    writel(SPI_DR, sent < tx_count && tx ? tx[sent] : 0);
    sent++;
  }
  writel(SPI_SER, 1u << channel);
  uint64_t idle = 0;
  while (got < total && idle < SPI_DATA_POLLS) {
    bool moved = false;
    // sent - got is the number of frames sent but not yet read back. Keeping it at SPI_TX_FIFO or
    // less also limits how many received frames can be waiting unread.
    if (sent < total && sent - got < SPI_TX_FIFO && (readl(SPI_SR) & SR_TX_NOT_FULL)) {
      writel(SPI_DR, sent < tx_count && tx ? tx[sent] : 0);
      sent++;
      moved = true;
    }
    if (readl(SPI_SR) & SR_RX_NOT_EMPTY) {
      uint16_t v = static_cast<uint16_t>(readl(SPI_DR));
      if (got < rx_count && rx) rx[got] = v;
      // Counts discarded frames as well, because the loop ends on frames received, not on frames
      // stored.
      got++;
      moved = true;
    }
    // The limit is on consecutive passes without progress; a frame moved in either direction
    // starts the count again, so a long transfer does not time out by its length.
    idle = moved ? 0 : idle + 1;
  }
  if (got < total) {
    SYSTIM now = 0;
    get_tim(&now);
    printk("SPI at %x", static_cast<uint32_t>(now));
  }
  int r = finish(IMR_TX_ERRORS);
  return got < total ? -1 : r;
}

// The SPI master model through its registers: frames reach the device on the selected chip select in
// order and at the baud divider's pace, the FIFO refuses a 17th frame, receive-only and full-duplex
// transfers bring the device's replies back.
#include <gtest/gtest.h>

#include <vector>

#include "board_run.h"
#include "io.h"
#include "sim.h"
#include "soc/spi.h"

namespace spi_test {

constexpr uint32_t CTRLR0 = SPI_BASE + 0x00, CTRLR1 = SPI_BASE + 0x04, SSIENR = SPI_BASE + 0x08, SER = SPI_BASE + 0x10,
                   BAUDR = SPI_BASE + 0x14, TXFLR = SPI_BASE + 0x20, RXFLR = SPI_BASE + 0x24, SR = SPI_BASE + 0x28,
                   IMR = SPI_BASE + 0x2c, ISR = SPI_BASE + 0x30, ICR = SPI_BASE + 0x48, DR = SPI_BASE + 0x60;
constexpr uint32_t SR_BUSY = 1, SR_TFNF = 2, SR_RFNE = 8;
constexpr uint32_t TMOD_TX_RX = 0, TMOD_TX = 1, TMOD_RX = 2;

// The device's side of the bus. got and at grow together, so got[i] arrived at at[i]. next_reply
// counts on across transfers, which lets a reply value tell which frame it came back with.
struct recorder {
  std::vector<uint16_t> got;
  std::vector<sim_time_t> at;
  uint16_t next_reply = 0x100;
  int selects = 0, deselects = 0;
};
void rec_select(void* ctx, bool on) {
  auto& r = *static_cast<recorder*>(ctx);
  (on ? r.selects : r.deselects)++;
}
uint16_t rec_frame(void* ctx, uint16_t tx, int) {
  auto& r = *static_cast<recorder*>(ctx);
  r.got.push_back(tx);
  r.at.push_back(sim_now());
  return r.next_reply++;
}
const spi_device_ops REC_OPS = {rec_select, rec_frame};

// dev is the context pointer of both callbacks, so the recorder has to outlive the transfers.
void board(recorder* dev, int channel) {
  board_config cfg;
  board_create(cfg);
  spi_add_device(channel, &REC_OPS, dev);
}

// Disables the block first, because control writes are ignored while it is enabled. The mode goes
// in from bit 8, so TMOD_RX gives 0x20f. CTRLR1 is left alone: a receive-only test has to write
// its frame count itself.
void setup(uint32_t tmod, uint32_t imr, uint32_t baud = 216) {
  writel(SSIENR, 0);
  writel(CTRLR0, 15u | (tmod << 8));   // 16-bit Motorola frames, mode 0
  writel(BAUDR, baud);
  writel(IMR, imr);
  writel(SSIENR, 1);
}

// Checks the FIFO level as well as the busy bit, so queued frames count as work left. It gives up
// silently after 100000 polls; the expectations after the call have to catch a stuck transfer.
void wait_idle() {
  for (int i = 0; i < 100000 && ((readl(SR) & SR_BUSY) || readl(TXFLR)); i++) cpu_relax();
}

TEST(SpiModel, TwentyFramesGoOutInOrderAtTheBaudRateWithTheFifoRefilled) {
  recorder dev;
  board(&dev, 1);
  setup(TMOD_TX, 3);
  for (uint16_t i = 0; i < 16; i++) writel(DR, 0x1000u + i);
  EXPECT_EQ(readl(TXFLR), 16u);
  EXPECT_EQ(readl(SR) & SR_TFNF, 0u);
  EXPECT_TRUE(dev.got.empty()) << "nothing moves before the chip select";
  writel(SER, 1u << 1);
  EXPECT_EQ(dev.selects, 1);
  // i advances only with a write that found room, so a full FIFO delays a frame and never drops
  // it.
  for (uint16_t i = 16; i < 20;) {
    if (readl(SR) & SR_TFNF)
      writel(DR, 0x1000u + i++);
    else
      cpu_relax();
  }
  wait_idle();
  EXPECT_EQ(readl(ISR), 0u);
  writel(SER, 0);
  EXPECT_EQ(dev.deselects, 1);
  ASSERT_EQ(dev.got.size(), 20u);
  for (uint16_t i = 0; i < 20; i++) EXPECT_EQ(dev.got[i], 0x1000u + i);
  // 16 bits at 108 MHz / 216 = 500 kHz: 32 us a frame.
  EXPECT_NEAR(double(dev.at[5] - dev.at[4]), 32e3, 100);
  // Twenty frames have 19 intervals, 608 us in all, and the span covers the change from the first
  // 16 frames to the four refilled ones.
  EXPECT_NEAR(double(dev.at[19] - dev.at[0]), 19 * 32e3, 100) << "the refilled frames follow without a gap";
  EXPECT_EQ(spi_model_frames().size(), 20u);
  EXPECT_EQ(spi_model_frames()[0].channel, 1);
}

TEST(SpiModel, SeventeenthFrameIntoAFullFifoIsLostAndFlagsOverflow) {
  recorder dev;
  board(&dev, 1);
  setup(TMOD_TX, 3);
  // No chip is selected yet, so nothing drains: values 0 to 15 fill the FIFO and 16 is the one
  // lost.
  for (uint16_t i = 0; i < 17; i++) writel(DR, i);
  EXPECT_EQ(readl(ISR) & 2u, 2u);
  writel(SER, 1u << 1);
  wait_idle();
  EXPECT_EQ(dev.got.size(), 16u);
  // The read itself clears the overflow interrupt; its value is not needed. The model's own
  // overflow count still stands at 1 afterwards.
  readl(ICR);
  EXPECT_EQ(readl(ISR), 0u);
  EXPECT_EQ(spi_model_tx_overflows(), 1u);
}

TEST(SpiModel, ReceiveOnlyClocksInTheFrameCountAndFullDuplexReturnsReplies) {
  recorder dev;
  board(&dev, 2);
  writel(SSIENR, 0);
  writel(CTRLR1, 3);   // four frames
  setup(TMOD_RX, 0x1c);
  // One dummy write starts the reception. The number of frames comes from CTRLR1, which holds the
  // count less one.
  writel(DR, 0);
  writel(SER, 1u << 2);
  std::vector<uint32_t> in;
  for (int polls = 0; in.size() < 4 && polls < 100000; polls++) {
    if (readl(SR) & SR_RFNE)
      in.push_back(readl(DR));
    else
      cpu_relax();
  }
  EXPECT_EQ(in, (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103}));
  EXPECT_EQ(readl(RXFLR), 0u);
  writel(SER, 0);
  setup(TMOD_TX_RX, 3);
  for (uint16_t v : {0xaa, 0xbb}) writel(DR, v);
  writel(SER, 1u << 2);
  wait_idle();
  EXPECT_EQ(readl(RXFLR), 2u);
  // The four receive-only frames used up replies 0x100 to 0x103, so the first full-duplex frame
  // brings back 0x104.
  EXPECT_EQ(readl(DR), 0x104u);
  EXPECT_EQ(readl(DR), 0x105u);
  EXPECT_EQ(dev.got.back(), 0xbb);
}

TEST(SpiModel, ConfigurationIsIgnoredWhileEnabled) {
  recorder dev;
  board(&dev, 0);
  setup(TMOD_TX, 3);
  writel(CTRLR0, 7);
  EXPECT_EQ(readl(CTRLR0), 15u | (TMOD_TX << 8));
}

}   // namespace spi_test

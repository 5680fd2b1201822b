// The host port's receive model through its registers: which block answers each offset of the shared
// page, words flowing only while the port runs and its receiver is enabled, at the source's rate and in
// its order, a full FIFO dropping pairs, zero words past the source's end, and a DMA channel draining
// the FIFO.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board_run.h"
#include "bus.h"
#include "io.h"
#include "sim.h"
#include "soc/dma.h"
#include "soc/hport.h"
#include "tests/harness/scratch_dir.h"

namespace hport_test {

constexpr uint32_t CONTROL = HPORT_MODEL_BASE + 0x24;
constexpr uint32_t RUN = HPORT_MODEL_BASE + 0x4c;
constexpr uint32_t FIFO = HPORT_MODEL_BASE + HPORT_MODEL_RX_FIFO;

void nothing(void*, uint64_t) {}
void run_us(uint64_t us) {
  sim_schedule_in(us * SIM_US, nothing, nullptr);
  board_run_for(us * SIM_US);
}

// A stereo WAV of n pairs at rate: left i, right 0x8000 + i, so order and side show in every word.
std::string write_wav(uint32_t rate, uint32_t n) {
  std::string path = scratch_dir("hport_test") + "/in.wav";
  std::vector<uint8_t> d(44 + 4 * n);
  auto le = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  memcpy(&d[0], "RIFF", 4);
  le(4, 36 + 4 * n, 4);
  memcpy(&d[8], "WAVEfmt ", 8);
  le(16, 16, 4);
  le(20, 1, 2);
  le(22, 2, 2);
  le(24, rate, 4);
  le(28, rate * 4, 4);
  le(32, 4, 2);
  le(34, 16, 2);
  memcpy(&d[36], "data", 4);
  le(40, 4 * n, 4);
  for (uint32_t i = 0; i < n; i++) {
    le(44 + 4 * i, i, 2);
    le(46 + 4 * i, 0x8000 + i, 2);
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  return path;
}

class HportModel : public ::testing::Test {
 protected:
  void board(uint32_t rate, uint32_t pairs) {
    path_ = write_wav(rate, pairs);
    std::string why;
    ASSERT_TRUE(hport_model_set_source(path_, &why)) << why;
    board_config cfg;
    board_create(cfg);
  }
  void TearDown() override {
    std::string why;
    hport_model_set_source("", &why);
    if (!path_.empty()) unlink(path_.c_str());
  }
  std::string path_;
};

TEST_F(HportModel, EachOffsetOfTheSharedPageHasItsOwner) {
  board(48000, 10);
  struct owner_case {
    uint32_t offset;
    const char* owner;
  };
  for (const owner_case& c :
       {owner_case{0x000, "hdmi"}, owner_case{0x014, "hdmi"}, owner_case{0x018, "hport"}, owner_case{0x024, "hport"},
        owner_case{0x028, "hdmi"}, owner_case{0x04c, "nand-ce"}, owner_case{0x07c, "hdmi"}, owner_case{0x080, "hport"},
        owner_case{0x084, "hdmi"}, owner_case{0xffc, "hdmi"}}) {
    const char* got = bus_owner(HPORT_MODEL_BASE + c.offset);
    ASSERT_NE(got, nullptr) << std::hex << c.offset;
    EXPECT_STREQ(got, c.owner) << std::hex << c.offset;
  }
  // The port's words read back as written; the transmitter's neighbours keep theirs.
  writel(HPORT_MODEL_BASE + 0x18, 0x30);
  writel(HPORT_MODEL_BASE + 0x20, 0x3f0);
  writel(HPORT_MODEL_BASE + 0x28, 0x1234);
  EXPECT_EQ(readl(HPORT_MODEL_BASE + 0x18), 0x30u);
  EXPECT_EQ(readl(HPORT_MODEL_BASE + 0x20), 0x3f0u);
  EXPECT_EQ(readl(HPORT_MODEL_BASE + 0x28), 0x1234u);
}

TEST_F(HportModel, WordsFlowOnlyWhileThePortRunsAndTheReceiverIsOn) {
  board(50000, 1000);   // one pair every 20 us
  struct step {
    bool run, rx;
    uint32_t fill_after_100us;
  };
  // 100 us is five periods: the receiver's clock starts when it is enabled; a stopped port loses its pairs.
  for (const step& s : {step{false, false, 0}, step{true, false, 0}, step{false, true, 0}, step{true, true, 10}}) {
    while (hport_model_fifo_fill()) readl(FIFO);
    writel(RUN, s.run ? 1 : 0);
    writel(CONTROL, s.rx ? 2 : 0);
    run_us(100);
    EXPECT_EQ(hport_model_fifo_fill(), s.fill_after_100us) << "run " << s.run << " rx " << s.rx;
  }
}

TEST_F(HportModel, PairsArriveInOrderAtTheRateThenAFullFifoDropsAndTheSourceEnds) {
  board(50000, 100);
  writel(RUN, 1);
  writel(CONTROL, 2);
  run_us(200);   // ten periods
  ASSERT_EQ(hport_model_fifo_fill(), 20u);
  for (uint32_t i = 0; i < 10; i++) {
    EXPECT_EQ(readl(FIFO), i);
    EXPECT_EQ(readl(FIFO), 0x8000u + i);
  }
  EXPECT_EQ(readl(FIFO), 0u) << "an empty FIFO reads 0";
  run_us(1800);   // 90 periods: 32 pairs fill the FIFO, the rest of the source is dropped
  EXPECT_EQ(hport_model_fifo_fill(), HPORT_MODEL_FIFO_WORDS);
  EXPECT_EQ(hport_model_pairs_sent(), 10u + HPORT_MODEL_FIFO_WORDS / 2);
  EXPECT_EQ(hport_model_dropped(), 100u - 10u - HPORT_MODEL_FIFO_WORDS / 2);
  while (hport_model_fifo_fill()) readl(FIFO);
  run_us(100);   // past the file's end the source goes on sending zero words
  EXPECT_EQ(hport_model_fifo_fill(), 10u);
  while (hport_model_fifo_fill()) EXPECT_EQ(readl(FIFO), 0u);
}

// A receiver switched off is reset: the words still in its FIFO are gone, and when it is switched on
// again its FIFO holds only what comes after, the source going on where it stopped.
TEST_F(HportModel, SwitchingTheReceiverOffEmptiesItsFifo) {
  board(50000, 100);
  writel(RUN, 1);
  writel(CONTROL, 2);
  run_us(100);
  ASSERT_EQ(hport_model_fifo_fill(), 10u);
  writel(CONTROL, 2);   // on again: nothing changes
  EXPECT_EQ(hport_model_fifo_fill(), 10u);
  writel(CONTROL, 0);
  EXPECT_EQ(hport_model_fifo_fill(), 0u);
  EXPECT_EQ(readl(FIFO), 0u);
  writel(CONTROL, 2);
  run_us(40);
  ASSERT_EQ(hport_model_fifo_fill(), 4u);
  EXPECT_EQ(readl(FIFO), 5u) << "the pair after the last one taken";
}

TEST_F(HportModel, ADmaChannelDrainsTheFifoAsTheWordsCome) {
  board(48000, 480);
  constexpr uint32_t BUF = 0xc0200000u;
  writel(RUN, 1);
  writel(CONTROL, 2);
  // Channel 3, a single transfer of 960 words from the fixed FIFO address into memory.
  writel(DMA_BASE + 0x304 + 16 * 3, FIFO);
  writel(DMA_BASE + 0x308 + 16 * 3, BUF);
  writel(DMA_BASE + 0x300 + 16 * 3, 0x80000000u | DMA_ATTR_DST_INC | 960u * 4);
  run_us(10100);   // 10 ms of source and the last transfer
  EXPECT_FALSE(dma_model_busy(3));
  const auto* w = static_cast<const uint32_t*>(dram_ptr(BUF));
  for (uint32_t i = 0; i < 480; i++) {
    ASSERT_EQ(w[2 * i], i) << i;
    ASSERT_EQ(w[2 * i + 1], 0x8000u + i) << i;
  }
  EXPECT_EQ(hport_model_dropped(), 0u);
}

TEST(HportSource, AFileThatIsNoWavIsRefusedWithItsReason) {
  std::string path = scratch_dir("hport_test") + "/bad";
  std::ofstream(path) << "not a wave";
  std::string why;
  EXPECT_FALSE(hport_model_set_source(path, &why));
  EXPECT_NE(why.find("not a RIFF WAVE file"), std::string::npos) << why;
  EXPECT_FALSE(hport_model_set_source("/nonexistent/x.wav", &why));
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
  unlink(path.c_str());
  EXPECT_TRUE(hport_model_set_source("", &why));
}

}   // namespace hport_test

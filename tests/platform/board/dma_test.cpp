// The DMA controller model through its registers and descriptors in DRAM: single transfers, a circular
// chain that runs until a descriptor's stop bit, report words, the channel status and line 15, device
// FIFO ports and what an unusable address gives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_run.h"
#include "io.h"
#include "sim.h"
#include "soc/dma.h"
#include "soc/intc.h"

namespace dma_test {

// Each channel has four registers, 16 bytes from the next channel's: ctrl(2) is DMA_BASE + 0x320
// and sta(2) is DMA_BASE + 0x32c. In ctrl, bit 31 starts the channel, bit 30 beside it takes the
// work from a descriptor chain, and a single transfer carries its attributes and byte length in
// the same word.
constexpr uint32_t ctrl(int n) { return DMA_BASE + 0x300 + 16 * n; }
constexpr uint32_t src(int n) { return DMA_BASE + 0x304 + 16 * n; }
constexpr uint32_t dst(int n) { return DMA_BASE + 0x308 + 16 * n; }
constexpr uint32_t sta(int n) { return DMA_BASE + 0x30c + 16 * n; }
// The descriptor address registers are a bank of their own, 4 bytes a channel: da(2) is DMA_BASE +
// 0x388.
constexpr uint32_t da(int n) { return DMA_BASE + 0x380 + 4 * n; }
// One bit per channel, so channel 2 shows as 4 and channel 3 as 8.
constexpr uint32_t INT_STATUS = DMA_BASE + 0x3f0;
constexpr uint32_t MEM_ATTR = DMA_ATTR_SRC_INC | DMA_ATTR_DST_INC;

constexpr uint32_t BUF = 0xc0200000u;

void board() {
  board_config cfg;
  board_create(cfg);
}

uint32_t* word(uint32_t phys) { return static_cast<uint32_t*>(dram_ptr(phys)); }

// Bytes count up from the seed and wrap at 256. No value repeats within 256 bytes, so a shifted or
// partial copy fails the comparison.
void fill(uint32_t phys, uint32_t len, uint8_t seed) {
  auto* p = static_cast<uint8_t*>(dram_ptr(phys));
  for (uint32_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>(seed + i);
}

// The controller reads this layout straight from DRAM, so field order matters as well as size. The
// circular test also reaches attr as word 5.
struct desc {
  uint32_t src, dst, next, report, length, attr;
};
static_assert(sizeof(desc) == DMA_DESC_SIZE);

void put_desc(uint32_t at, const desc& d) { memcpy(dram_ptr(at), &d, sizeof d); }

void nothing(void*, uint64_t) {}
void run_ms(uint64_t ms) {
  sim_schedule_in(ms * SIM_MS, nothing, nullptr);   // the clock only runs to the last event
  board_run_for(ms * SIM_MS);
}

TEST(DmaModel, SingleTransferCopiesThenReportsDoneOnLine15UntilStatusWritten) {
  board();
  fill(BUF, 256, 7);
  writel(src(0), BUF);
  writel(dst(0), BUF + 0x1000);
  // This write starts the channel, so both addresses must be in place before it.
  writel(ctrl(0), 0x80000000u | MEM_ATTR | 256u);
  EXPECT_TRUE(dma_model_busy(0));
  EXPECT_EQ(readl(INT_STATUS), 0u);
  run_ms(1);
  EXPECT_EQ(memcmp(dram_ptr(BUF), dram_ptr(BUF + 0x1000), 256), 0);
  EXPECT_EQ(readl(INT_STATUS), 1u);
  EXPECT_EQ(readl(sta(0)) & 0xffc00000u, DMA_STATUS_DONE);
  EXPECT_TRUE(intc_line_level(DMA_INTC_LINE));
  EXPECT_EQ(readl(ctrl(0)) & 0x80000000u, 0u) << "the enable bit drops at the end";
  // Writing the status register acknowledges the transfer: it clears the channel's interrupt bit
  // and, with no other channel pending, lowers the line.
  writel(sta(0), 0);
  EXPECT_EQ(readl(INT_STATUS), 0u);
  EXPECT_FALSE(intc_line_level(DMA_INTC_LINE));
}

TEST(DmaModel, CircularChainRunsUntilAStopBitAndReportsEachDescriptor) {
  board();
  constexpr uint32_t D = BUF, REP = BUF + 0x100, DATA = BUF + 0x1000, OUT = BUF + 0x2000;
  fill(DATA, 3 * 64, 0x40);
  // Descriptor i is at D + 24 * i and links to the next one; for i = 2 the remainder is 0, which
  // closes the ring at D.
  for (uint32_t i = 0; i < 3; i++)
    put_desc(D + 24 * i, desc{DATA + 64 * i, OUT + 64 * i, D + 24 * ((i + 1) % 3), REP + 4 * i, 64, MEM_ATTR});
  writel(da(2), D);
  // Length and attributes stay zero here because each descriptor brings its own.
  writel(ctrl(2), 0xc0000000u);
  std::vector<uint32_t> done_at_interrupt;
  for (int k = 0; k < 7; k++) {   // two turns of the ring and one more
    for (int polls = 0; !(readl(INT_STATUS) & 4u) && polls < 100000; polls++) cpu_relax();
    ASSERT_TRUE(readl(INT_STATUS) & 4u) << "descriptor " << k;
    EXPECT_EQ(readl(sta(2)), DMA_STATUS_DONE);
    // Without this the next turn of the loop would see the same completion again and count it
    // twice.
    writel(sta(2), 0);
  }
  EXPECT_EQ(dma_model_descriptors_done(2), 7u);
  EXPECT_EQ(memcmp(dram_ptr(DATA), dram_ptr(OUT), 3 * 64), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(*word(REP + 4 * i), DMA_MODEL_REPORT_DONE);
  // The stop bit is looked at when a descriptor completes, so one set on the running one counts.
  for (uint32_t i = 0; i < 3; i++) word(D + 24 * i)[5] |= DMA_ATTR_STOP;
  // Seven completions covered descriptors 0, 1, 2, 0, 1, 2, 0, so descriptor 1 is running now. It
  // finishes its copy, meets the stop bit and ends the chain as the eighth.
  run_ms(1);
  EXPECT_FALSE(dma_model_busy(2));
  EXPECT_EQ(readl(sta(2)), DMA_STATUS_CHAIN_END);
  EXPECT_EQ(dma_model_descriptors_done(2), 8u);
  EXPECT_EQ(*word(REP + 4 * 1), DMA_MODEL_REPORT_DONE | DMA_MODEL_REPORT_STOPPED) << "the eighth is descriptor 1";
}

TEST(DmaModel, NextOfZeroEndsTheChain) {
  board();
  // No stop bit is set in attr; the zero next alone ends the chain, and the report word is the
  // same as for a stop bit.
  put_desc(BUF, desc{BUF + 0x1000, BUF + 0x2000, 0, BUF + 0x100, 16, MEM_ATTR});
  writel(da(1), BUF);
  writel(ctrl(1), 0xc0000000u);
  run_ms(1);
  EXPECT_EQ(readl(sta(1)), DMA_STATUS_CHAIN_END);
  EXPECT_EQ(*word(BUF + 0x100), DMA_MODEL_REPORT_DONE | DMA_MODEL_REPORT_STOPPED);
}

// Reads hand out numbered words from 100 and writes are collected, so a test can check both the
// order and the number of words moved.
struct fake_fifo {
  uint32_t next = 100;
  std::vector<uint32_t> got;
};
uint32_t fifo_read(void* ctx) { return static_cast<fake_fifo*>(ctx)->next++; }
void fifo_write(void* ctx, uint32_t w) { static_cast<fake_fifo*>(ctx)->got.push_back(w); }
const dma_port_ops FIFO_OPS = {fifo_read, fifo_write};

TEST(DmaModel, FixedAddressesReachDevicePorts) {
  board();
  fake_fifo fifo;
  dma_model_add_port(0x60000000u, &FIFO_OPS, &fifo);
  writel(src(0), 0x60000000u);
  writel(dst(0), BUF);
  // Leaving out DMA_ATTR_SRC_INC keeps every read on the port's address. The 16 bytes are four
  // words, 100 to 103.
  writel(ctrl(0), 0x80000000u | DMA_ATTR_DST_INC | 16u);
  run_ms(1);
  EXPECT_EQ(readl(sta(0)), DMA_STATUS_DONE);
  EXPECT_EQ(word(BUF)[0], 100u);
  EXPECT_EQ(word(BUF)[3], 103u);
  writel(sta(0), 0);
  writel(src(0), BUF);
  writel(dst(0), 0x60000000u);
  writel(ctrl(0), 0x80000000u | DMA_ATTR_SRC_INC | 8u);
  run_ms(1);
  // Eight bytes are two words, the first two that the transfer before left in BUF.
  EXPECT_EQ(fifo.got, (std::vector<uint32_t>{100, 101}));
}

// A device that paces the transfer: the channel waits at the port until the device has the words.
struct paced_fifo {
  // The number of words the device can give now. paced_read lowers it without a check, so it
  // relies on the controller reading no more than paced_ready reported; a read at 0 would wrap the
  // count.
  uint32_t ready = 0;
  uint32_t next = 500;
};
uint32_t paced_read(void* ctx) {
  auto* f = static_cast<paced_fifo*>(ctx);
  f->ready--;
  return f->next++;
}
void paced_write(void*, uint32_t) {}
// The flag is ignored: the same count is given whatever it says.
uint32_t paced_ready(void* ctx, bool) { return static_cast<paced_fifo*>(ctx)->ready; }
const dma_port_ops PACED_OPS = {paced_read, paced_write, paced_ready};

TEST(DmaModel, PacedPortHoldsTheTransferUntilTheDeviceHasTheWords) {
  board();
  paced_fifo fifo;
  dma_model_add_port(0x60000000u, &PACED_OPS, &fifo);
  writel(src(0), 0x60000000u);
  writel(dst(0), BUF);
  writel(ctrl(0), 0x80000000u | DMA_ATTR_DST_INC | 16u);
  run_ms(1);
  EXPECT_TRUE(dma_model_busy(0));
  EXPECT_EQ(readl(sta(0)), 0u);
  // The count must be raised before dma_model_port_ready, which makes the waiting channel look at
  // the port again. Two of the four words move, 500 and 501, and the channel stays busy for the
  // rest.
  fifo.ready = 2;
  dma_model_port_ready(0x60000000u);
  run_ms(1);
  EXPECT_TRUE(dma_model_busy(0));
  EXPECT_EQ(word(BUF)[1], 501u);
  // The second pair, 502 and 503, completes the 16 bytes.
  fifo.ready = 2;
  dma_model_port_ready(0x60000000u);
  run_ms(1);
  EXPECT_FALSE(dma_model_busy(0));
  EXPECT_EQ(readl(sta(0)), DMA_STATUS_DONE);
  EXPECT_EQ(word(BUF)[3], 503u);
}

// With chain set only desc_addr is used; otherwise src, dst and attr describe a single transfer.
struct bad_case {
  const char* name;
  bool chain;
  uint32_t src, dst, attr, desc_addr;
};
// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }
class DmaBad : public testing::TestWithParam<bad_case> {};

TEST_P(DmaBad, UnusableAddressEndsWithTheErrorStatus) {
  const bad_case& tc = GetParam();
  board();
  if (tc.chain) {
    writel(da(3), tc.desc_addr);
    writel(ctrl(3), 0xc0000000u);
  } else {
    writel(src(3), tc.src);
    writel(dst(3), tc.dst);
    // The fixed 64 bytes matter to the case that starts at 0xc7ffffe0: it has 32 bytes before
    // 0xc8000000, so the transfer begins inside DRAM and runs over its end.
    writel(ctrl(3), 0x80000000u | tc.attr | 64u);
  }
  run_ms(1);
  EXPECT_EQ(readl(sta(3)), DMA_STATUS_ERROR);
  // Bit 3 is this channel's: an error raises the interrupt status just as a completion does, so a
  // driver waiting on it is not left hanging.
  EXPECT_EQ(readl(INT_STATUS), 8u);
  EXPECT_FALSE(dma_model_busy(3));
}
INSTANTIATE_TEST_SUITE_P(Cases, DmaBad,
                         testing::Values(bad_case{"source_outside_dram", false, 0x10000000u, BUF, MEM_ATTR, 0},
                                         bad_case{"destination_past_the_end", false, BUF, 0xc7ffffe0u, MEM_ATTR, 0},
                                         bad_case{"no_port_at_fixed_address", false, 0x60001000u, BUF, DMA_ATTR_DST_INC,
                                                  0},
                                         bad_case{"descriptor_outside_dram", true, 0, 0, 0, 0x20000000u},
                                         bad_case{"descriptor_misaligned", true, 0, 0, 0, BUF + 2}),
                         [](const testing::TestParamInfo<bad_case>& i) { return std::string(i.param.name); });

}   // namespace dma_test

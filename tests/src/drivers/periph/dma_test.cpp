// The DMA driver and its descriptor rings on the DMA model: single transfers and their wait, the
// completion hooks (packed on free, called only when enabled), the status rules, and a ring that
// counts, wraps, stamps and stops as its owner asks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io.h"
#include "periph_harness.h"
#include "src/drivers/periph/dma.h"
#include "src/drivers/periph/dma_ring.h"

namespace {

// A scratch area of DRAM that nothing else of these tests uses.
constexpr uint32_t AREA = 0xc4000000u;
// Offsets are relative to AREA. The tests write through these host pointers, while the fields of a
// descriptor take full device addresses such as AREA + 0x1000.
dma_desc* desc_at(uint32_t off) { return static_cast<dma_desc*>(dram_ptr(AREA + off)); }
uint8_t* bytes_at(uint32_t off) { return static_cast<uint8_t*>(dram_ptr(AREA + off)); }
constexpr uint32_t MEM_ATTR = 0x30000000u;   // source and destination are memory: both increment

// The boot bodies capture nothing, so what they observe leaves through these globals and is
// checked after drv_run_ms.
std::vector<int> g_calls;
ER g_er;
void hook_a(uintptr_t) { g_calls.push_back('A'); }
void hook_b(uintptr_t) { g_calls.push_back('B'); }
void hook_c(uintptr_t) { g_calls.push_back('C'); }

TEST(Dma, SingleTransferCopiesAndTheWaitReturnsComplete) {
  periph_boot([] {
    for (int i = 0; i < 4096; i++) bytes_at(0x1000)[i] = static_cast<uint8_t>(i * 3);
    dma_desc* d = desc_at(0);
    *d = dma_desc{AREA + 0x1000, AREA + 0x3000, 0, 0, 4096, MEM_ATTR};
    g_er = dma_start_wait(d, 0);
  });
  drv_run_ms(50);
  EXPECT_EQ(g_er, 0);
  EXPECT_EQ(memcmp(bytes_at(0x1000), bytes_at(0x3000), 4096), 0);
  EXPECT_TRUE(dma_status_complete(dma_chans[0].status));
}

TEST(Dma, TransferTheControllerRefusesMakesTheWaitFail) {
  periph_boot([] {
    dma_desc* d = desc_at(0);
    *d = dma_desc{0x10000000u, AREA, 0, 0, 64, MEM_ATTR};   // a source outside DRAM
    g_er = dma_start_wait(d, 0);
  });
  // The run is only 50 ms, so the -1 comes from the refused transfer and not from the wait's
  // five-second time-out.
  drv_run_ms(50);
  EXPECT_EQ(g_er, -1);
}

TEST(Dma, WaitWithNoCompletionTimesOutAfterFiveSeconds) {
  periph_boot([] {
    dma_chans[4].flag_mode = 1;
    SYSTIM a, b;
    get_tim(&a);
    g_er = dma_wait(4);
    get_tim(&b);
    g_calls.push_back(static_cast<int>(b - a));
  });
  // The run has to outlast the five seconds: until the wait returns, g_calls stays empty and the
  // size assertion below ends the test.
  drv_run_ms(6000);
  EXPECT_EQ(g_er, E_TMOUT);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_NEAR(g_calls[0], 5000, 2);
}

struct status_case {
  uint32_t status;
  bool complete;
};
// The first and last cases both have bits 22 and 27 set and differ within bits 22 to 31 only in
// bit 28: with it the status is complete, without it not. Bit 22 alone is complete.
TEST(Dma, StatusRulesLookAtBits22To31) {
  for (status_case c : {status_case{0x18400123u, true},
                        {0x00400000u, true},
                        {0x00000001u, false},
                        {0x00000000u, false},
                        {0x08400000u, false}})
    EXPECT_EQ(dma_status_complete(c.status), c.complete) << std::hex << c.status;
}

TEST(Dma, FreeingAHookKeepsTheOthersPackedAndCalled) {
  periph_boot([] {
    dma_request(3, hook_a, 0);
    dma_request(3, hook_b, 0);
    dma_request(3, hook_c, 0);
    for (auto h : {hook_a, hook_b, hook_c}) dma_enable_handler(3, h);
    dma_free(3, hook_a);
    g_calls.push_back(dma_chans[3].hook_count);
    g_calls.push_back(dma_chans[3].hooks[0].handler == hook_b && dma_chans[3].hooks[1].handler == hook_c);
    *desc_at(0) = dma_desc{AREA + 0x1000, AREA + 0x2000, 0, 0, 64, MEM_ATTR};
    dma_start_wait(desc_at(0), 3);
  });
  drv_run_ms(50);
  // The two recorded facts come first (two hooks left, B and C moved down to slots 0 and 1), then
  // the calls made by the transfer, in slot order.
  EXPECT_EQ(g_calls, (std::vector<int>{2, 1, 'B', 'C'}));
}

TEST(Dma, RequestedButNotEnabledHookIsNotCalledAndAFifthIsRefused) {
  periph_boot([] {
    for (auto h : {hook_a, hook_b, hook_c}) g_calls.push_back(dma_request(2, h, 0));
    // hook_a takes a second slot here: a handler already registered is accepted again, and this
    // fourth request fills the channel.
    g_calls.push_back(dma_request(2, hook_a, 0));
    g_calls.push_back(dma_request(2, hook_b, 0));
    dma_enable_handler(2, hook_c);
    g_calls.push_back(dma_enable_handler(2, reinterpret_cast<dma_handler>(&g_er)));
    *desc_at(0) = dma_desc{AREA + 0x1000, AREA + 0x2000, 0, 0, 64, MEM_ATTR};
    dma_start_wait(desc_at(0), 2);
  });
  drv_run_ms(50);
  EXPECT_EQ(g_calls, (std::vector<int>{0, 0, 0, 0, -1, -1, 'C'}));
}

// ---- Rings ----

constexpr uint32_t RING_BYTES = 4096;   // each descriptor's transfer: long enough to be seen one by one
uint32_t g_stamps[3];
// Stamps start at 1000 while g_stamps starts at zero, so a slot holding at least 1000 was really
// written. Each call of next_pts adds one, so g_pts - 1000 is also the number of stamps taken.
uint32_t g_pts = 1000;
uint32_t next_pts() { return g_pts++; }

// Descriptors lie 24 bytes apart and the modulo closes the ring: with count 3, descriptor 2 links
// to offset 24 * (3 % 3) = 0. Each has its own report word from 0x800 on and its own source and
// destination block. More than 48 descriptors would run the sources into the destinations at
// 0x40000.
void build_ring(uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    *desc_at(24 * i) = dma_desc{AREA + 0x10000 + RING_BYTES * i,
                                AREA + 0x40000 + RING_BYTES * i,
                                AREA + 24 * ((i + 1) % count),
                                AREA + 0x800 + 4 * i,
                                RING_BYTES,
                                MEM_ATTR};
  }
}

struct ring_probe {
  uint32_t completed, index, stopped, running;
};
std::vector<ring_probe> g_probes;
void probe_rx() {
  ring_probe p{};
  i2s_rx_dma_get_state(&p.completed, &p.index, &p.stopped);
  p.running = i2s_dma_ring(I2S_DMA_RX)->running;
  g_probes.push_back(p);
}

TEST(DmaRing, ReceiveRingCountsWrapsStampsAndStopsWithinThreeDescriptors) {
  periph_boot([] {
    i2s_dma_set_pts_source(next_pts);
    i2s_dma_init();
    build_ring(3);
    // The added block number is needed: 4096 * 7 is a multiple of 256, so without it the three
    // blocks would be equal and a copy from the wrong one would pass.
    for (uint32_t i = 0; i < 3 * RING_BYTES; i++) bytes_at(0x10000)[i] = static_cast<uint8_t>(i * 7 + i / RING_BYTES);
    g_er = i2s_dma_start(I2S_DMA_RX, desc_at(0), I2S_DMA_RX_CHANNEL, 3, g_stamps, 1);
    dly_tsk(1);   // about a hundred descriptors at 9 us each
    probe_rx();
    i2s_dma_stop(I2S_DMA_RX);
    // The stop does not act at once: descriptors already under way still complete, so the second
    // probe waits 5 ms, far longer than three of them take.
    dly_tsk(5);
    probe_rx();
    i2s_rx_dma_clear_stopped();
    probe_rx();
  });
  drv_run_ms(50);
  EXPECT_EQ(g_er, 0);
  ASSERT_EQ(g_probes.size(), 3u);
  const ring_probe& run = g_probes[0];
  EXPECT_GT(run.completed, 10u);
  // With 111 completions, for example, the index is (1 + 111) % 3 = 1.
  EXPECT_EQ(run.index, (1 + run.completed) % 3) << "started at descriptor 1, wrapping at 3";
  EXPECT_EQ(run.running, 1u);
  const ring_probe& end = g_probes[1];
  EXPECT_EQ(end.stopped, 1u);
  EXPECT_EQ(end.running, 0u);
  EXPECT_GE(end.completed, run.completed + 1);
  EXPECT_LE(end.completed, run.completed + 4) << "a stop ends the ring within three descriptors";
  EXPECT_EQ(g_probes[2].stopped, 0u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(desc_at(24 * i)->attr & DMA_DESC_ATTR_STOP, DMA_DESC_ATTR_STOP) << "every descriptor of a ring of 3";
    EXPECT_GE(g_stamps[i], 1000u);
    EXPECT_EQ(*static_cast<uint32_t*>(dram_ptr(AREA + 0x800 + 4 * i)), 0u) << "the hook clears the report bits";
  }
  EXPECT_EQ(g_pts - 1000, end.completed) << "one stamp per completion";
  EXPECT_EQ(memcmp(bytes_at(0x10000), bytes_at(0x40000), 3 * RING_BYTES), 0) << "each descriptor copied its own block";
}

TEST(DmaRing, CompletionWhileNotRunningChangesNothingAndNoStampsAreWrittenWithoutAnArray) {
  static dma_ring_t ring;
  periph_boot([] {
    build_ring(2);
    *static_cast<uint32_t*>(dram_ptr(AREA + 0x800)) = DMA_REPORT_DONE;
    ring = dma_ring_t{0, desc_at(0), 2, 48, 0, 0, 0, 0, nullptr};
    // The ring is not running, so this call must leave even the report word alone: the next call
    // still finds it set and counts it.
    dma_ring_complete(&ring);
    g_calls.push_back(static_cast<int>(ring.completed));
    ring.running = 1;
    dma_ring_complete(&ring);
    dma_ring_complete(&ring);   // descriptor 1 has nothing reported yet
    g_calls.push_back(static_cast<int>(ring.completed));
    g_calls.push_back(static_cast<int>(ring.index));
  });
  drv_run_ms(100);
  EXPECT_EQ(g_calls, (std::vector<int>{0, 1, 1}));
}

TEST(DmaRing, FailingChainStartStillMarksTheRingRunning) {
  periph_boot([] {
    build_ring(2);
    // The return value tells whether the chain started; running is 1 even here, where the start
    // fails.
    g_er = i2s_dma_start(I2S_DMA_TX, desc_at(0), 9, 2, nullptr, 0);   // no such channel
    g_calls.push_back(static_cast<int>(i2s_dma_ring(I2S_DMA_TX)->running));
  });
  drv_run_ms(100);
  EXPECT_NE(g_er, 0);
  EXPECT_EQ(g_calls, (std::vector<int>{1}));
  EXPECT_TRUE(drv_printed("Can not issue DMA"));
}

}   // namespace

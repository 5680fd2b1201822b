// The video-input block model through its registers with a test source: the reset handshake, the port
// and enable gates, the window taken out of the delivered frame (clipped, with the short-frame and
// short-line bits), the field flag, line 2, and the frame record the consumer gets and renders.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_run.h"
#include "io.h"
#include "sim.h"
#include "soc/intc.h"
#include "soc/vin.h"

namespace vin_test {

constexpr uint32_t CONTROL = VIN_BASE + 0x00, STATUS = VIN_BASE + 0x08, CAP_START = VIN_BASE + 0x2c,
                   CAP_END = VIN_BASE + 0x30;

// A source frame whose sample at (x, y) is x + 1000 y (low 16 bits).
bool ramp_render(const vin_source_frame&, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, void* out, size_t stride) {
  // stride is in bytes, so the row offset is added before the cast to 16-bit samples. Adding x0
  // and y0 makes a sample name its place in the source frame, not in the window.
  for (uint32_t y = 0; y < h; y++) {
    auto* line = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(out) + y * stride);
    for (uint32_t x = 0; x < w; x++) line[x] = static_cast<uint16_t>(x0 + x + 1000 * (y0 + y));
  }
  return true;
}

// The frame starts at the moment of this call, so build it right before handing it over. At 10 us
// a line, 12 lines take 120 us, well inside the 1 ms the tests then run.
vin_source_frame frame(uint32_t w, uint32_t h, bool interlaced = false, uint32_t field = 0) {
  vin_source_frame f;
  f.width = w;
  f.height = h;
  f.format = VIN_FMT_BAYER16;
  f.bayer = VIN_BAYER_BGGR;
  f.interlaced = interlaced;
  f.field = field;
  f.start = sim_now();
  f.line_time = 10 * SIM_US;
  f.render = ramp_render;
  return f;
}

// Global because the consumer's callbacks capture nothing; board() empties both so that a test
// starts without another's frames.
std::vector<vin_frame> g_started, g_done;

void board() {
  board_config cfg;
  board_create(cfg);
  g_started.clear();
  g_done.clear();
  vin_consumer c;
  c.on_start = [](void*, const vin_frame& f) { g_started.push_back(f); };
  c.on_frame = [](void*, const vin_frame& f) { g_done.push_back(f); };
  vin_model_set_consumer(c);
}

// Requests a reset with bit 31 and polls for the done bit, 30. The polling is bounded and false
// means it never came, so callers assert the result before they program the window.
bool reset_block() {
  writel(CONTROL, 0x80000000u);
  for (int i = 0; i < 2000; i++)
    if (readl(CONTROL) & (1u << 30)) return true;
  return false;
}

TEST(VinModel, ResetHandshakeReadsDoneUntilTheNextControlWrite) {
  board();
  writel(CONTROL, 0x80000000u);
  EXPECT_EQ(readl(CONTROL), 0x80000000u) << "in reset right after the request";
  ASSERT_TRUE(reset_block());
  EXPECT_EQ(readl(CONTROL), 0x40000000u);
  EXPECT_EQ(readl(CONTROL), 0x40000000u) << "done stays while nothing is written";
  writel(CONTROL, 0x00010002u);
  EXPECT_EQ(readl(CONTROL), 0x00010002u);
}

TEST(VinModel, TakesFramesOnlyWhenEnabledOnTheSelectedPort) {
  board();
  ASSERT_TRUE(reset_block());
  writel(CAP_START, (0u << 16) | 4u);
  writel(CAP_END, (15u << 16) | 11u);
  writel(CONTROL, 0x00010002u);   // sensor port, not enabled
  // Taken after the set-up, so the later checks count just the interrupts that the source frames
  // cause.
  uint64_t rises = intc_stats(VIN_INTC_LINE).rises;
  vin_model_source_frame(VIN_PORT_SENSOR, frame(16, 12));
  board_run_for(SIM_MS);
  EXPECT_TRUE(g_done.empty());
  writel(CONTROL, 0x00010002u | 0x80u);
  vin_model_source_frame(VIN_PORT_BT656, frame(16, 12));
  board_run_for(SIM_MS);
  EXPECT_TRUE(g_done.empty()) << "the decoder's port is not selected";
  EXPECT_EQ(intc_stats(VIN_INTC_LINE).rises, rises);
  vin_model_source_frame(VIN_PORT_SENSOR, frame(16, 12));
  // No board_run_for comes between the delivery and this check: the interrupt and on_start belong
  // to the frame's start, while on_frame has to wait for the window's last line.
  EXPECT_EQ(intc_stats(VIN_INTC_LINE).rises, rises + 1) << "line 2 at the frame start";
  EXPECT_EQ(g_started.size(), 1u);
  EXPECT_TRUE(g_done.empty()) << "the window is not in yet";
  board_run_for(SIM_MS);
  ASSERT_EQ(g_done.size(), 1u);
  const vin_frame& f = g_done[0];
  EXPECT_EQ(f.width, 16u);
  EXPECT_EQ(f.height, 8u);
  EXPECT_EQ(f.bytes_per_line, 32u);
  // The time runs from the frame's first line, not the window's: 12 lines of 10 us are 120 us,
  // though the window holds just eight of them.
  EXPECT_EQ(f.done - f.time, 12 * 10 * SIM_US) << "the window's last line is line 11";
  EXPECT_EQ(f.bayer, VIN_BAYER_BGGR) << "an even window origin keeps the order";
  EXPECT_EQ(readl(STATUS) & 0x71u, 0x41u) << "vsync and the field flag of a progressive frame";
  std::vector<uint16_t> px(16 * 8);
  ASSERT_TRUE(vin_frame_render(f, px.data(), 32));
  // The window's first sample is source (0, 4), so 4000; its last is (15, 11), so 11015.
  EXPECT_EQ(px[0], 4000u);
  EXPECT_EQ(px[16 * 7 + 15], 15u + 11000u);
}

TEST(VinModel, WindowPastTheFrameIsClippedAndFlagged) {
  board();
  ASSERT_TRUE(reset_block());
  writel(CAP_START, (2u << 16) | 1u);
  writel(CAP_END, (99u << 16) | 99u);
  writel(CONTROL, 0x00010082u);
  vin_model_source_frame(VIN_PORT_SENSOR, frame(16, 12));
  board_run_for(SIM_MS);
  ASSERT_EQ(g_done.size(), 1u);
  EXPECT_EQ(g_done[0].width, 14u);
  EXPECT_EQ(g_done[0].height, 11u);
  EXPECT_EQ(g_done[0].bayer, VIN_BAYER_GRBG) << "an odd first line starts with green and red";
  EXPECT_EQ(readl(STATUS) & 0x30u, 0x30u);
}

TEST(VinModel, FieldFlagFollowsAnInterlacedSource) {
  board();
  ASSERT_TRUE(reset_block());
  // CAP_START is not written here, so the window begins at the origin that the block has after
  // reset.
  writel(CAP_END, (15u << 16) | 7u);
  writel(CONTROL, 0x80u);   // the decoder's port
  for (uint32_t field : {0u, 1u, 0u}) {
    vin_source_frame f = frame(16, 8, true, field);
    f.format = VIN_FMT_UYVY;
    vin_model_source_frame(VIN_PORT_BT656, f);
    // Read before time is run on, so the flag is checked while its frame is still coming in. The 1
    // ms run then lets the 80 us frame finish before the next one is delivered.
    EXPECT_EQ((readl(STATUS) >> 6) & 1u, field);
    board_run_for(SIM_MS);
  }
  ASSERT_EQ(g_done.size(), 3u);
  EXPECT_EQ(g_done[1].width, 8u) << "a UYVY window counts bytes: 16 bytes are 8 pixels";
  EXPECT_EQ(g_done[1].field, 1u);
  // The third frame has number 3, so the sequence counts from 1.
  EXPECT_EQ(g_done[2].seq, 3u);
}

TEST(VinModel, ResetStopsAFrameUnderWay) {
  board();
  ASSERT_TRUE(reset_block());
  writel(CAP_END, (15u << 16) | 11u);
  writel(CONTROL, 0x00010082u);
  vin_model_source_frame(VIN_PORT_SENSOR, frame(16, 12));
  ASSERT_TRUE(reset_block());
  // Runs well past the 120 us at which the frame would have ended, so a completion still pending
  // after the reset would show up in g_done.
  board_run_for(SIM_MS);
  EXPECT_TRUE(g_done.empty());
  EXPECT_EQ(readl(STATUS), 0u);
}

}   // namespace vin_test

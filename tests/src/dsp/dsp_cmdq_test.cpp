// The command area as the DSP reads it, block by block: golden bytes of every block that carries
// commands, for a table of ways of sending them (queued, more than a block holds, a batch with another
// writer, a direct write, the temporary buffer while the watchdog holds the queue).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp_fixture.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/dsp/dsp_msg.h"

namespace {

struct block {
  uint32_t seq, count;
  std::vector<uint8_t> bytes;   // header and the commands
};
std::vector<block> g_blocks;
int g_results[40];
int g_nresults;

void tap(uint32_t seq, uint32_t count, const uint8_t* area) {
  block b{seq, count, {}};
  b.bytes.assign(area, area + 8 + (count > 31 ? 31 : count) * 128);
  g_blocks.push_back(std::move(b));
}

// An 8-byte command: code, then one parameter word.
struct cmd8 {
  uint32_t code, param;
};
int send(uint32_t code, uint32_t param) {
  cmd8 c{code, param};
  return dsp_cmd_write(0, &c, sizeof c, 0);
}
void note(int r) {
  if (g_nresults < 40) g_results[g_nresults++] = r;
}

// The 128 bytes the DSP must find for an 8-byte command: the two words, then zeros.
std::vector<uint8_t> slot8(uint32_t code, uint32_t param) {
  std::vector<uint8_t> s(128, 0);
  memcpy(&s[0], &code, 4);
  memcpy(&s[4], &param, 4);
  return s;
}

struct cmdq_case {
  const char* name;
  void (*send)();
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> blocks;   // the non-empty blocks, in order
  std::vector<int> results;
  const char* printed;   // a debug line expected, or null
};

ID g_other;
void other_writer(VP_INT) { note(send(0xff0d, 0xb)); }

std::vector<std::pair<uint32_t, uint32_t>> run_of(uint32_t first, int n) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (int i = 0; i < n; i++) v.push_back({first + i, static_cast<uint32_t>(i)});
  return v;
}

const cmdq_case CASES[] = {
    {"OneShortCommandFillsAWholeZeroedSlot", [] { note(send(0xff09, 0x11)); }, {{{0xff09, 0x11}}}, {0}, nullptr},
    {"ThreeCommandsGoInOneBlockInQueueOrder",
     [] {
       note(send(0xff09, 1));
       note(send(0xff0a, 2));
       note(send(0xff07, 3));
     },
     {{{0xff09, 1}, {0xff0a, 2}, {0xff07, 3}}},
     {0, 0, 0},
     nullptr},
    {"TheThirtySecondCommandWaitsForTheNextFrameInterrupt",
     [] {
       for (int i = 0; i < 32; i++) note(send(0xf100 + i, static_cast<uint32_t>(i)));
     },
     {run_of(0xf100, 31), {{0xf100 + 31, 31}}},
     std::vector<int>(32, 0),
     nullptr},
    {"ABatchReachesTheDspWholeAndAnotherWriterJoinsItsBlock",
     [] {
       note(dsp_cmd_batch_begin());
       note(send(0xff01, 1));
       T_CTSK ctsk = {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(other_writer), 20, 4096, nullptr};
       g_other = acre_tsk(&ctsk);
       dly_tsk(80);   // two frame interrupts pass: the hold keeps the batch back
       note(send(0xff02, 2));
       note(dsp_cmd_batch_end());
     },
     {{{0xff01, 1}, {0xff02, 2}, {0xff0d, 0xb}}},
     {0, 0, 0, 0, 0},
     nullptr},
    {"ADirectWriteJoinsTheBlockAlreadyInTheArea",
     [] {
       note(send(0xff09, 7));
       dly_tsk(70);   // the queued command has reached the DSP: a direct write goes to the next block
       cmd8 c{0xff06, 0};
       note(dsp_cmd_write_direct(&c, sizeof c));
     },
     {{{0xff09, 7}}, {{0xff06, 0}}},
     {0, 0},
     nullptr},
    {"CommandsHeldByTheWatchdogFollowTheNextFlush",
     [] {
       dsp_cmd_disable();
       note(send(0xff09, 1));
       note(send(0xff0a, 2));
     },
     {{{0xff09, 1}, {0xff0a, 2}}},
     {0, 0},
     nullptr},
    {"AFullTemporaryBufferSkipsTheCommand",
     [] {
       dsp_cmd_disable();
       for (int i = 0; i < 32; i++) note(send(0xf200 + i, static_cast<uint32_t>(i)));
     },
     {run_of(0xf200, 31)},
     [] {
       std::vector<int> r(31, 0);
       r.push_back(-1);
       return r;
     }(),
     "ERR: temp command buffer full, cmd 0xf21f is skipped"},
};

class CmdqBlocks : public ::testing::TestWithParam<cmdq_case> {};

const cmdq_case* g_case;

TEST_P(CmdqBlocks, Golden) {
  g_case = &GetParam();
  dsp_fixture_boot([](VP_INT) {
    dly_tsk(60);
    g_blocks.clear();
    dsp_model_set_block_tap(tap);
    g_case->send();
    dly_tsk(300);
  });
  drv_run_ms(800);
  const cmdq_case& c = GetParam();
  // Every frame hands the DSP a block with the next sequence number, empty or not.
  ASSERT_GE(g_blocks.size(), 8u);
  for (size_t i = 1; i < g_blocks.size(); i++) EXPECT_EQ(g_blocks[i].seq, g_blocks[i - 1].seq + 1) << i;
  std::vector<const block*> full;
  for (const block& b : g_blocks)
    if (b.count) full.push_back(&b);
  ASSERT_EQ(full.size(), c.blocks.size());
  for (size_t i = 0; i < full.size(); i++) {
    ASSERT_EQ(full[i]->count, c.blocks[i].size()) << "block " << i;
    for (size_t k = 0; k < c.blocks[i].size(); k++) {
      std::vector<uint8_t> want = slot8(c.blocks[i][k].first, c.blocks[i][k].second);
      std::vector<uint8_t> got(full[i]->bytes.begin() + 8 + k * 128, full[i]->bytes.begin() + 8 + (k + 1) * 128);
      EXPECT_EQ(got, want) << "block " << i << " slot " << k;
    }
  }
  // Blocks that follow each other carry consecutive sequence numbers: a block of the 32nd command is
  // the very next one.
  if (full.size() == 2 && c.blocks[0].size() == 31) {
    EXPECT_EQ(full[1]->seq, full[0]->seq + 1);
  }
  EXPECT_EQ(std::vector<int>(g_results, g_results + g_nresults), c.results);
  if (c.printed) {
    EXPECT_TRUE(dsp_printed(c.printed));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CmdqBlocks, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<cmdq_case>& i) { return std::string(i.param.name); });

// The log ring keeps the queue's lines once it exists.
TEST(CmdqLog, TheLogRingRecordsTheQueueAndTheFrameInterrupts) {
  dsp_fixture_boot([](VP_INT) {
    iav_log_init();
    send(0xff09, 1);
    dly_tsk(100);
  });
  drv_run_ms(300);
  ASSERT_NE(iav_msg.base, nullptr);
  std::string log(reinterpret_cast<const char*>(iav_msg.base), iav_msg.count);
  EXPECT_NE(log.find("wr to ring 0xff09, "), std::string::npos) << log;
  EXPECT_NE(log.find("copy from ring to command area 0xff09\n"), std::string::npos) << log;
  EXPECT_NE(log.find("vdsp "), std::string::npos);
  EXPECT_NE(log.find(", delta 3"), std::string::npos);
}

}   // namespace

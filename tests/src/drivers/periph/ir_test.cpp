// The IR driver's decoding pass over its ring, fed with widths directly: frames split over two passes,
// stray widths, widths out of range, the repeat frame, protocol changes; and the other formats from the
// remote-control model through the receiver.
#include <gtest/gtest.h>

#include <vector>

#include "chips/ir_remote.h"
#include "periph_harness.h"
#include "src/drivers/periph/ir.h"

namespace {

std::vector<uint32_t>* g_codes = new std::vector<uint32_t>;
void record(uint32_t code) { g_codes->push_back(code); }

// A NEC frame's widths for code (header, 32 pairs, stop pulse), bits most significant first per byte.
std::vector<uint16_t> nec(uint32_t code, uint16_t one_space = 22) {
  std::vector<uint16_t> w = {118, 59};
  for (int bit = 31; bit >= 0; bit--) {
    w.push_back(7);
    w.push_back((code >> bit) & 1 ? one_space : 7);
  }
  w.push_back(7);
  return w;
}

std::vector<std::vector<uint16_t>>* g_passes = new std::vector<std::vector<uint16_t>>;
int g_protocol_before = 0;

// Each inner list is pushed, then one decoding pass runs.
void run_passes(std::vector<std::vector<uint16_t>> passes, int protocol = IR_PROTO_NEC) {
  *g_passes = std::move(passes);
  g_protocol_before = protocol;
  periph_boot([] {
    ir_add_callback(record);
    if (g_protocol_before != IR_PROTO_NEC) ir_set_protocol(g_protocol_before);
    for (const auto& pass : *g_passes) {
      loc_cpu();
      for (uint16_t w : pass) ir_ring_push(w);
      ir_decode_pass();
      unl_cpu();
      dly_tsk(5);
    }
  });
  drv_run_ms(200);
}

TEST(IrDecode, NecFrameGivesItsCodeAndARepeatGivesZero) {
  std::vector<uint16_t> frame = nec(0x00ffb04f);
  run_passes({frame, {118, 28, 7}});
  EXPECT_EQ(*g_codes, (std::vector<uint32_t>{0x00ffb04f, 0}));
}

TEST(IrDecode, FrameSplitOverTwoPassesIsDecodedAtTheSecond) {
  std::vector<uint16_t> frame = nec(0x00ff6897);
  std::vector<uint16_t> first(frame.begin(), frame.begin() + 30), second(frame.begin() + 30, frame.end());
  run_passes({first, second});
  EXPECT_EQ(*g_codes, (std::vector<uint32_t>{0x00ff6897}));
}

TEST(IrDecode, StrayWidthBeforeAFrameIsSkippedInTheSamePass) {
  std::vector<uint16_t> w = {300, 5};
  for (uint16_t x : nec(0x00ff50af)) w.push_back(x);
  run_passes({w});
  EXPECT_EQ(*g_codes, (std::vector<uint32_t>{0x00ff50af}));
}

// Noise between key presses (widths no decoder takes) must not fill the ring: after 512 of them the
// frame arriving next was written over its own start and lost.
TEST(IrDecode, AFrameAfterLongNoiseStillDecodes) {
  std::vector<std::vector<uint16_t>> passes(10, std::vector<uint16_t>(50, 300));
  std::vector<uint16_t> frame = nec(0x00ffb04f);
  passes.emplace_back(frame.begin(), frame.begin() + 33);
  passes.emplace_back(frame.begin() + 33, frame.end());
  passes.push_back(std::vector<uint16_t>(50, 1));
  passes.push_back(nec(0x00ff6897));
  run_passes(passes);
  EXPECT_EQ(*g_codes, (std::vector<uint32_t>{0x00ffb04f, 0x00ff6897}));
}

TEST(IrDecode, ThirteenTicksInABitSpaceIsNeitherZeroNorOne) {
  run_passes({nec(0x00ff50af, 13)});
  EXPECT_TRUE(g_codes->empty());
}

TEST(IrDecode, UnknownProtocolKeepsNecButClearsTheRing) {
  std::vector<uint16_t> frame = nec(0x00ffa857);
  std::vector<uint16_t> first(frame.begin(), frame.begin() + 30), second(frame.begin() + 30, frame.end());
  *g_passes = {first, second};
  periph_boot([] {
    ir_add_callback(record);
    for (uint16_t w : (*g_passes)[0]) ir_ring_push(w);
    ir_set_protocol(0x50);   // the half frame is gone with the ring
    for (uint16_t w : (*g_passes)[1]) ir_ring_push(w);
    ir_decode_pass();
    for (uint16_t w : nec(0x00ffa857)) ir_ring_push(w);
    ir_decode_pass();
  });
  drv_run_ms(200);
  EXPECT_EQ(*g_codes, (std::vector<uint32_t>{0x00ffa857}));
}

// Biphase frames as widths: the idle gap, then each run of equal half-bit levels after the first start
// bit's leading gap half as one width (11 ticks a half, 22 a whole bit); a closing gap is the idle line.
std::vector<uint16_t> biphase(uint32_t bits14, uint16_t closing_pulse = 0) {
  std::vector<int> halves;
  for (int b = 13; b >= 0; b--) {
    int v = bits14 >> b & 1;
    halves.push_back(v ? 0 : 1);
    halves.push_back(v ? 1 : 0);
  }
  std::vector<uint16_t> w = {400};
  for (size_t i = 1; i < halves.size();) {
    size_t run = 1;
    while (i + run < halves.size() && halves[i + run] == halves[i]) run++;
    if (i + run == halves.size() && halves[i] == 0) break;
    w.push_back(run == 1 ? 11 : 22);
    i += run;
  }
  if (closing_pulse) w.back() = closing_pulse;
  return w;
}

// A frame ends where its last bit does: a closing pulse lasting a whole bit goes on past it, so what
// came was no frame of 14 bits (a longer one, or noise), and it gives no code. A closing pulse of half
// a bit, or a closing gap, ends it.
struct biphase_end_case {
  const char* name;
  uint32_t bits;
  uint16_t closing_pulse;
  std::vector<uint32_t> codes;
};
void PrintTo(const biphase_end_case& c, std::ostream* os) { *os << c.name; }
class IrBiphaseEnd : public testing::TestWithParam<biphase_end_case> {};

TEST_P(IrBiphaseEnd, OnlyAFrameEndingWithItsLastBitGivesItsCode) {
  run_passes({biphase(GetParam().bits, GetParam().closing_pulse)}, IR_PROTO_RC5);
  EXPECT_EQ(*g_codes, GetParam().codes);
}
// 0x3000 | address 5 << 6 | command: the last bit 1 ends with a pulse, 0 with a gap.
INSTANTIATE_TEST_SUITE_P(Cases, IrBiphaseEnd,
                         testing::Values(biphase_end_case{"closing_half_pulse", 0x316b, 0, {0x0005002b}},
                                         biphase_end_case{"closing_gap", 0x316a, 0, {0x0005002a}},
                                         biphase_end_case{"closing_whole_bit_pulse", 0x316b, 22, {}}),
                         [](const testing::TestParamInfo<biphase_end_case>& i) { return std::string(i.param.name); });

// The other formats, sent by the remote-control model through the receiver.
struct format_case {
  const char* name;
  int protocol;
  void (*send)();
  uint32_t code;
};
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }
class IrFormats : public testing::TestWithParam<format_case> {};
const format_case* g_fmt;

TEST_P(IrFormats, RemoteFrameDecodesWithItsProtocol) {
  g_fmt = &GetParam();
  periph_boot([] {
    ir_add_callback(record);
    ir_set_protocol(g_fmt->protocol);
  });
  drv_run_ms(100);
  GetParam().send();
  drv_run_ms(400);
  EXPECT_EQ(*g_codes, (std::vector<uint32_t>{GetParam().code}));
}
INSTANTIATE_TEST_SUITE_P(
    Cases, IrFormats,
    testing::Values(
        // Bytes are sent least significant bit first and read most significant first: 0x80 reads 0x01.
        format_case{"aeha", IR_PROTO_AEHA,
                    [] {
                      const uint8_t b[6] = {0x11, 0x22, 0x80, 0x40, 0x20, 0x10};
                      ir_remote_send_aeha(b);
                    },
                    0x01020408},
        format_case{"sirc", IR_PROTO_SIRC, [] { ir_remote_send_sirc(0x11, 0x15); }, 0x00110015},
        format_case{"rc5", IR_PROTO_RC5, [] { ir_remote_send_rc5(0x05, 0x2a, false); }, 0x0005002a},
        format_case{"nec", IR_PROTO_NEC, [] { ir_remote_send_nec(0x00, 0x0d); }, 0x00ffb04f}),
    [](const testing::TestParamInfo<format_case>& i) { return std::string(i.param.name); });

}   // namespace

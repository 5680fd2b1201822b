// Stages of the AAC encoder at the edges that decide the stream: parameter checks, transport headers,
// fill elements, block switching, rate budget, scalefactor and section costs, the quantiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "aacenc.h"
#include "aacenc_core.h"
#include "aacenc_internal.h"
#include "aacenc_test_util.h"

using namespace aacenc;

namespace {

struct bits_reader {
  const uint8_t* p;
  size_t pos = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((p[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
  }
};

TEST(AacEncParams, RatesChannelsAndBitRates) {
  struct row {
    uint32_t rate, ch, bitrate, type;
    int expect;
  };
  const row rows[] = {
      {48000, 2, 128000, 0, 0}, {48000, 2, 32000, 0, 0},  {48000, 2, 320000, 0, 0}, {48000, 2, 320001, 0, 5},
      {48000, 2, 31999, 0, 5},  {8000, 1, 8000, 0, 0},    {8000, 1, 40001, 0, 5},   {22050, 2, 160000, 0, 0},
      {96000, 2, 128000, 0, 3}, {48000, 3, 128000, 0, 4}, {48000, 2, 128000, 2, 6}, {24000, 2, 64000, 1, 3},
      {44100, 2, 64000, 1, 0},  {48000, 1, 40000, 3, 6},  {48000, 2, 40000, 3, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(aacenc_check_params(r.rate, r.ch, r.bitrate, r.type), r.expect)
        << r.rate << " " << r.ch << " " << r.bitrate << " " << r.type;
  EXPECT_EQ(aac_sf_index(44100), 4);
  EXPECT_EQ(aac_sf_index(48000), 3);
  EXPECT_EQ(aac_sf_index(8000), 11);
  EXPECT_EQ(aac_sf_index(7000), 11);
  EXPECT_EQ(aac_sf_index(100000), 0);
  EXPECT_EQ(aac_sf_from_index(12), -1);
  EXPECT_EQ(aac_sf_from_index(4), 44100);
  aacenc_version v;
  EXPECT_EQ(aacenc_get_version(&v), 0);
  EXPECT_STREQ(v.date, "Jan  8 2010");
  EXPECT_EQ(aacenc_get_version(nullptr), 1);
}

TEST(AacEncParams, BandwidthFollowsTheBitRatePerChannel) {
  EXPECT_EQ(aac_core_bandwidth(128000, 48000, 2, 3, 15300), 15300);
  EXPECT_EQ(aac_core_bandwidth(8000, 8000, 1, 1, 15300), 4000);   // 6880 by the rate, then the Nyquist limit
  EXPECT_EQ(aac_core_bandwidth(16000, 16000, 1, 1, 15300), 8000);
  EXPECT_EQ(aac_core_bandwidth(24000, 48000, 1, 1, 15300), 15300);
  EXPECT_EQ(aac_core_bandwidth(12000, 48000, 1, 1, 15300), 10319);
  EXPECT_EQ(aac_core_bandwidth(128000, 48000, 2, 3, 0), 16000);
  EXPECT_EQ(aac_core_bandwidth(64000, 48000, 2, 3, 0), 11000);
  EXPECT_EQ(aac_core_bandwidth(400000, 48000, 2, 3, 0), -1);
}

TEST(AacEncTransport, AdtsFrameLengthCountsTheHeader) {
  aac_tp tp;
  aac_adts_config a{1, 1, 1, 3, 0, 2, 0, 0};
  ASSERT_EQ(aac_tp_init_adts(&tp, &a), 0);
  std::vector<uint8_t> buf(200, 0xAA);
  aac_out_desc d{buf.data(), static_cast<uint32_t>(buf.size()), 0, 0};
  ASSERT_EQ(aac_tp_begin(&tp, &d), 0);
  EXPECT_EQ(d.start_bit, 56u);
  EXPECT_EQ(aac_tp_header_bits(&tp), 56);
  EXPECT_EQ(aac_tp_max_payload_bits(&tp), 65528 - 56);
  ASSERT_EQ(aac_tp_end(&tp, 800, 0x7ff, &d), 0);
  EXPECT_EQ(d.end_bit, 856u);
  bits_reader r{buf.data()};
  EXPECT_EQ(r.get(12), 0xFFFu);
  EXPECT_EQ(r.get(1), 1u);   // ID
  EXPECT_EQ(r.get(2), 0u);   // layer
  EXPECT_EQ(r.get(1), 1u);   // protection absent
  EXPECT_EQ(r.get(2), 1u);   // LC
  EXPECT_EQ(r.get(4), 3u);   // 48000
  r.get(1);
  EXPECT_EQ(r.get(3), 2u);
  r.get(4);
  EXPECT_EQ(r.get(13), 107u);
  EXPECT_EQ(r.get(11), 0x7ffu);
  EXPECT_EQ(r.get(2), 0u);
  EXPECT_EQ(buf[7], 0xAA);   // the payload is left alone
  aac_adts_config crc = a;
  crc.protection_absent = 0;
  EXPECT_EQ(aac_tp_init_adts(&tp, &crc), 1);
}

TEST(AacEncTransport, LoasPayloadOf255BytesAndTheConfigurationPeriod) {
  aac_tp tp;
  aac_latm_config l{};
  l.smc_in_band = 1;
  l.period = 500;
  l.asc.object_type = 2;
  l.asc.sample_rate = 48000;
  l.asc.channel_config = 2;
  l.asc.frame_length = 1024;
  ASSERT_EQ(aac_tp_init_loas(&tp, &l), 0);
  EXPECT_EQ(tp.cfg.latm.period, 23u);
  std::vector<uint8_t> buf(1636);
  for (int frame = 0; frame < 47; ++frame) {
    std::fill(buf.begin(), buf.end(), 0);
    aac_out_desc d{buf.data(), 1636, 0, 0};
    ASSERT_EQ(aac_tp_begin(&tp, &d), 0);
    uint32_t payload_start = d.start_bit;
    // a recognisable payload of 255 bytes
    aac_bitbuf bb;
    aac_bitbuf_create_at(&bb, buf.data(), 1636, static_cast<int>(payload_start));
    for (int i = 0; i < 255; ++i) aac_bitbuf_write(&bb, static_cast<uint32_t>(i * 7 + 1) & 0xff, 8);
    ASSERT_EQ(aac_tp_end(&tp, 255 * 8, 100, &d), 0) << frame;
    EXPECT_EQ(d.start_bit % 8, 0u);
    bits_reader r{buf.data(), d.start_bit};
    EXPECT_EQ(r.get(11), 0x2B7u);
    uint32_t len = r.get(13);
    bool same = r.get(1) == 1;
    EXPECT_EQ(same, frame % 23 != 0) << frame;
    if (!same) {
      EXPECT_EQ(r.get(1), 0u);   // audioMuxVersion
      EXPECT_EQ(r.get(1), 1u);
      EXPECT_EQ(r.get(6), 0u);
      EXPECT_EQ(r.get(4), 0u);
      EXPECT_EQ(r.get(3), 0u);
      EXPECT_EQ(r.get(5), 2u);   // AudioSpecificConfig: LC
      EXPECT_EQ(r.get(4), 3u);
      EXPECT_EQ(r.get(4), 2u);
      EXPECT_EQ(r.get(3), 0u);   // GASpecificConfig
      EXPECT_EQ(r.get(3), 0u);   // frameLengthType
      EXPECT_EQ(r.get(8), 100u);
      EXPECT_EQ(r.get(1), 0u);
      EXPECT_EQ(r.get(1), 0u);
    }
    EXPECT_EQ(r.get(8), 0xFFu);
    EXPECT_EQ(r.get(8), 0x00u);
    EXPECT_EQ(r.pos, payload_start);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(r.get(8), static_cast<uint32_t>(i * 7 + 1) & 0xff);
    EXPECT_EQ(len, (d.end_bit - d.start_bit - 24 + 7) / 8);
  }
}

// The header writer: a start inside a byte keeps the bits before it, padding to the byte keeps the
// bits after it (align_keep) or writes zeros (flush, which counts them), and nothing lands past the
// buffer's end.
TEST(AacEncTransport, HeaderBitWriterKeepsTheBitsAroundIt) {
  uint8_t buf[4] = {0xff, 0xff, 0xff, 0xff};
  aac_bs w;
  aac_bs_init(&w, buf, sizeof(buf), 3);
  aac_bs_put(&w, 10, 0);   // bits 3-12
  aac_bs_align_keep(&w);
  EXPECT_EQ(buf[0], 0xe0);
  EXPECT_EQ(buf[1], 0x07);
  EXPECT_EQ(aac_bs_pos(&w), 16u);
  aac_bs_init(&w, buf, sizeof(buf), 16);
  aac_bs_put(&w, 24, 0xabcdef);
  EXPECT_EQ(aac_bs_flush(&w), 0);
  EXPECT_EQ(buf[2], 0xab);
  EXPECT_EQ(buf[3], 0xcd);
  EXPECT_EQ(w.overrun, 1);   // the third byte had no room
  aac_bs_init(&w, buf, sizeof(buf), 0);
  aac_bs_put(&w, 5, 0x1f);
  EXPECT_EQ(aac_bs_flush(&w), 3);
  EXPECT_EQ(buf[0], 0xf8);
  EXPECT_EQ(w.overrun, 0);
}

TEST(AacEncTransport, AudioSpecificConfigRates) {
  uint8_t buf[16] = {};
  aac_asc a{};
  a.object_type = 2;
  a.channel_config = 2;
  a.sample_rate = 44100;
  a.frame_length = 1024;
  ASSERT_EQ(aac_write_asc(&a, buf, sizeof(buf)), 16);
  bits_reader r{buf};
  EXPECT_EQ(r.get(5), 2u);
  EXPECT_EQ(r.get(4), 4u);
  a.sample_rate = 44000;
  ASSERT_EQ(aac_write_asc(&a, buf, sizeof(buf)), 40);
  r = bits_reader{buf};
  r.get(5);
  EXPECT_EQ(r.get(4), 15u);
  EXPECT_EQ(r.get(24), 44000u);
  a.sample_rate = 1u << 24;
  EXPECT_EQ(aac_write_asc(&a, buf, sizeof(buf)), -1);
  a.sample_rate = 48000;
  a.object_type = 5;
  EXPECT_EQ(aac_write_asc(&a, buf, sizeof(buf)), -2);
  a.object_type = 2;
  EXPECT_EQ(aac_write_asc(&a, buf, 1), -3);   // never past the buffer
}

TEST(AacEncTransport, AdifHeaderOnlyInTheFirstFrame) {
  aac_tp tp;
  aac_adif_config a{};
  a.bitstream_type = 1;
  a.bitrate = 128000;
  a.num_pce = 1;
  a.pce.object_type = 1;
  a.pce.sf_index = 3;
  a.pce.num_front = 1;
  a.pce.front_is_cpe[0] = 1;
  aac_tp_init_adif(&tp, &a);
  std::vector<uint8_t> buf(64, 0);
  aac_out_desc d{buf.data(), 64, 0, 0};
  ASSERT_EQ(aac_tp_begin(&tp, &d), 0);
  EXPECT_EQ(std::memcmp(buf.data(), "ADIF", 4), 0);
  EXPECT_GT(d.start_bit, 32u);
  EXPECT_EQ(d.start_bit % 8, 0u);
  uint32_t header = d.start_bit;
  aac_tp_end(&tp, 80, 0, &d);
  EXPECT_EQ(d.start_bit, 0u);
  EXPECT_EQ(d.end_bit, header + 80);
  d = {buf.data(), 64, 0, 0};
  ASSERT_EQ(aac_tp_begin(&tp, &d), 0);
  EXPECT_EQ(d.start_bit, 0u);
  EXPECT_EQ(aac_tp_header_bits(&tp), 0);
  a.pce.comment_len = 1;
  aac_tp_init_adif(&tp, &a);
  d = {buf.data(), 64, 0, 0};
  EXPECT_EQ(aac_tp_begin(&tp, &d), 2);
}

TEST(AacEncBitstream, FillElementsOfTheAskedLength) {
  struct row {
    int bits, written, count, esc;
  };
  const row rows[] = {{7, 7, 0, -1}, {6, 0, -1, -1}, {167, 167, 15, 5}, {15, 15, 1, -1}, {2167, 2167, 15, 255}};
  for (const row& r : rows) {
    uint8_t buf[400] = {};
    aac_bitbuf bb;
    aac_bitbuf_create(&bb, buf, sizeof(buf));
    EXPECT_EQ(aac_write_fill(nullptr, r.bits, &bb), r.written) << r.bits;
    EXPECT_EQ(bb.count, r.written);
    if (r.count < 0) continue;
    bits_reader rd{buf};
    EXPECT_EQ(rd.get(3), 6u);
    EXPECT_EQ(rd.get(4), static_cast<uint32_t>(r.count));
    if (r.esc >= 0) {
      EXPECT_EQ(rd.get(8), static_cast<uint32_t>(r.esc));
    }
  }
}

TEST(AacEncBitstream, BitBufferNeverWritesPastItsEnd) {
  uint8_t buf[6] = {0, 0, 0, 0, 0x5A, 0x5A};
  aac_bitbuf bb;
  aac_bitbuf_create_at(&bb, buf, 4, 4);
  for (int i = 0; i < 10; ++i) aac_bitbuf_write(&bb, 0xFFFFFFFFu, 8);
  EXPECT_GT(bb.count, bb.size);
  EXPECT_EQ(buf[0], 0x0F);
  EXPECT_EQ(buf[3], 0xFF);
  EXPECT_EQ(buf[4], 0x5A);
  EXPECT_EQ(buf[5], 0x5A);
}

// A copy carries the bytes and positions into storage of its own (writing on goes on after the source's
// bits and leaves the source alone); a copy of the state alone writes into the source's storage; a copy
// into storage too small is refused.
TEST(AacEncBitstream, CopiesOfTheBufferAndOfItsState) {
  uint8_t a[8] = {}, b[8], small[4] = {0x11, 0x22, 0x33, 0x44};
  aac_bitbuf src, dst, state, tiny;
  aac_bitbuf_create_at(&src, a, 8, 3);
  aac_bitbuf_write(&src, 0x2d5, 10);
  std::memset(b, 0xee, sizeof(b));
  aac_bitbuf_create(&dst, b, 8);
  ASSERT_EQ(aac_bitbuf_copy(&src, &dst), 0);
  EXPECT_EQ(std::memcmp(a, b, 8), 0);
  EXPECT_EQ(dst.count, 10);
  EXPECT_EQ(dst.size, src.size);
  aac_bitbuf_write(&dst, 0x7, 3);
  EXPECT_EQ(b[1], 0xaf);   // 000 1011010101 111: the new bits follow the copied ones
  EXPECT_EQ(a[1], 0xa8);
  aac_bitbuf_copy_state(&src, &state);
  aac_bitbuf_write(&state, 0x7, 3);
  EXPECT_EQ(a[1], 0xaf);
  EXPECT_EQ(src.count, 10);
  aac_bitbuf_create(&tiny, small, 4);
  EXPECT_EQ(aac_bitbuf_copy(&src, &tiny), -1);
  EXPECT_EQ(small[0], 0x11);
  EXPECT_EQ(tiny.count, 0);
}

std::vector<int16_t> pairs_of(const std::vector<int16_t>& mono) {
  std::vector<int16_t> v(2 * mono.size());
  for (size_t i = 0; i < mono.size(); ++i) v[2 * i] = v[2 * i + 1] = mono[i];
  return v;
}

TEST(AacEncBlockSwitch, SteadySoundStaysLongAnAttackSwitchesToShort) {
  block_switch_ctrl bs;
  aacenc_block_switch_init(&bs);
  std::vector<int16_t> tone(1024);
  for (int i = 0; i < 1024; ++i) tone[i] = static_cast<int16_t>(8000 * ((i / 37) % 2 ? 1 : -1) / 2);
  std::vector<int16_t> in = pairs_of(tone);
  for (int f = 0; f < 4; ++f) aacenc_block_switch(&bs, in.data(), 2);   // the onset itself is an attack
  for (int f = 0; f < 6; ++f) {
    aacenc_block_switch(&bs, in.data(), 2);
    EXPECT_EQ(bs.window_sequence, LONG_WINDOW) << f;
  }
  // silence, then a loud burst in sub-block 3 of the next frame
  std::vector<int16_t> quiet(1024, 0), hit(1024, 0);
  for (int i = 3 * 128; i < 1024; ++i) hit[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  std::vector<int16_t> q = pairs_of(quiet), h = pairs_of(hit);
  aacenc_block_switch(&bs, q.data(), 2);
  aacenc_block_switch(&bs, q.data(), 2);
  aacenc_block_switch(&bs, h.data(), 2);
  EXPECT_EQ(bs.window_sequence, START_WINDOW);
  EXPECT_EQ(bs.attack_index, 3);
  aacenc_block_switch(&bs, q.data(), 2);
  EXPECT_EQ(bs.window_sequence, SHORT_WINDOW);
  EXPECT_EQ(bs.no_of_groups, 4);
  EXPECT_EQ(bs.group_len[0] + bs.group_len[1] + bs.group_len[2] + bs.group_len[3], 8);
  aacenc_block_switch(&bs, q.data(), 2);
  EXPECT_EQ(bs.window_sequence, STOP_WINDOW);
  aacenc_block_switch(&bs, q.data(), 2);
  EXPECT_EQ(bs.window_sequence, LONG_WINDOW);
}

TEST(AacEncBlockSwitch, PairsAgreeOnOneSequence) {
  const int32_t expect[4][4] = {{0, 1, 2, 3}, {1, 1, 2, 2}, {2, 2, 2, 2}, {3, 2, 2, 3}};
  for (int l = 0; l < 4; ++l)
    for (int r = 0; r < 4; ++r) {
      block_switch_ctrl a, b;
      aacenc_block_switch_init(&a);
      aacenc_block_switch_init(&b);
      a.window_sequence = l;
      b.window_sequence = r;
      a.max_window_nrg = 10;
      b.max_window_nrg = 20;
      b.no_of_groups = 4;
      b.group_len[0] = 3;
      b.group_len[1] = 1;
      b.group_len[2] = 3;
      b.group_len[3] = 1;
      aacenc_block_switch_sync(&a, &b, 2, 1);
      EXPECT_EQ(a.window_sequence, expect[l][r]);
      EXPECT_EQ(b.window_sequence, expect[l][r]);
      if (expect[l][r] == SHORT_WINDOW) {
        EXPECT_EQ(a.group_len[0], 3);   // the louder channel's grouping
      } else {
        EXPECT_EQ(a.no_of_groups, 1);
      }
    }
}

TEST(AacEncRate, FrameBudgetPadsToTheExactRate) {
  aac_el_info ei{};
  ei.mode = 3;
  ei.n_channels = 2;
  ei.n_elements = 1;
  ei.el[0] = {EL_CPE, 0, 2, {0, 1}};
  aac_qc qc{};
  qc_init init{&ei, 12288, 128000 * 1024 / 44100, 12288, 1000, 1, 200, 128000, 44100, 0, nullptr};
  aac_qc_init(&qc, &init);
  int64_t total = 0;
  const int frames = 44100;
  for (int f = 0; f < frames; ++f) {
    aac_qc_frame_budget(&qc, &ei, 128000, 44100, 0, 56);
    EXPECT_TRUE(qc.frame_bits == 371 * 8 || qc.frame_bits == 372 * 8);
    total += qc.frame_bits;
    EXPECT_EQ(qc.el_bits[0].average_bits, qc.frame_bits - 56 - 3);
  }
  // 128000 * 1024 / 44100 bits per frame, exactly, over a whole period of the padding
  EXPECT_EQ(total, static_cast<int64_t>(128000) * 1024 * frames / 44100);
}

TEST(AacEncRate, FillAndAlignmentCompleteTheFrame) {
  aac_el_info ei{};
  ei.mode = 1;
  ei.n_channels = 1;
  ei.n_elements = 1;
  ei.el[0] = {EL_SCE, 0, 1, {0, 0}};
  aac_qc qc{};
  struct row {
    int fill, expect_fill;
  };
  const row rows[] = {{0, 0}, {1, 7}, {6, 7}, {8, 15}, {2167, 2167}, {2168, 2167 + 7}};
  for (const row& r : rows) {
    qc_out out{};
    out.el[0].static_bits_used = 29;
    out.el[0].dyn_bits_used = 100;
    out.el[0].fill_bits = r.fill;
    aac_qc_finalize(&ei, &qc, &out);
    int total = out.static_bits_used + out.dyn_bits_used + out.fill_bits + out.align_bits;
    EXPECT_EQ(total % 8, 0) << r.fill;
    EXPECT_GE(out.fill_bits, r.expect_fill - 8) << r.fill;
    EXPECT_LE(out.fill_bits, r.expect_fill) << r.fill;
    // the element's own account carries fill and alignment, so the reservoir sees every bit
    EXPECT_EQ(out.el[0].fill_bits, out.fill_bits + out.align_bits) << r.fill;
  }
}

TEST(AacEncCoding, ScalefactorDifferenceCosts) {
  EXPECT_EQ(aacenc_scf_bits(0), 1);
  EXPECT_EQ(aacenc_scf_bits(-1), 3);
  EXPECT_EQ(aacenc_scf_bits(1), 4);
  EXPECT_EQ(aacenc_scf_bits(-60), 18);
  EXPECT_EQ(aacenc_scf_bits(60), 19);
  uint8_t buf[8] = {};
  aac_bitbuf bb;
  aac_bitbuf_create(&bb, buf, sizeof(buf));
  EXPECT_EQ(aacenc_code_scf_delta(61, &bb), 1);
  EXPECT_EQ(bb.count, 0);
  EXPECT_EQ(aacenc_code_scf_delta(0, &bb), 0);
  EXPECT_EQ(bb.count, 1);
}

TEST(AacEncCoding, BandCostsAndSections) {
  aacenc_init_side_info_tables();
  s32 bits[12];
  s16 zeros[16] = {};
  aacenc_bit_count(zeros, 16, 0, bits);
  EXPECT_EQ(bits[0], 0);
  s16 big[4] = {0, 17, -3, 0};
  aacenc_bit_count(big, 4, 17, bits);
  for (int cb = 0; cb < 11; ++cb) EXPECT_EQ(bits[cb], INVALID_BITS) << cb;
  EXPECT_LT(bits[11], INVALID_BITS);
  // one long-window section of 31 zero bands costs 4 + 10 bits, of 30 bands 4 + 5
  s16 quant[1024] = {};
  s16 maxv[60] = {};
  s16 scf[60] = {};
  s32 off[52];
  for (int b = 0; b <= 51; ++b) off[b] = b * 16;
  section_data sd;
  s32 n31 = aacenc_dyn_bit_count(quant, maxv, scf, LONG_WINDOW, 49, 31, 49, off, &sd);
  EXPECT_EQ(sd.no_of_sections, 1);
  EXPECT_EQ(n31, 14);
  s32 n30 = aacenc_dyn_bit_count(quant, maxv, scf, LONG_WINDOW, 49, 30, 49, off, &sd);
  EXPECT_EQ(n30, 9);
}

// The count function a band's largest value picks counts exactly the codebooks that can hold it, and
// those counts are what each codebook costs on its own (the largest codebook written out value by
// value); a zero band between two bands 60 or more apart codes its own scalefactor, within 60 it codes 0.
TEST(AacEncCoding, CountFunctionsByLargestValueAndZeroBandScalefactors) {
  struct row {
    int largest, first_valid;
  } rows[] = {{1, 1}, {2, 3}, {3, 5}, {4, 5}, {5, 7}, {7, 7}, {8, 9}, {12, 9}, {13, 11}, {15, 11}, {16, 11}, {300, 11}};
  for (const row& r : rows) {
    s16 v[8] = {0, static_cast<s16>(-r.largest), 1, 0, 0, 0, static_cast<s16>(r.largest / 2), 0};
    s32 bits[12];
    aacenc_bit_count(v, 8, r.largest, bits);
    EXPECT_EQ(bits[0], INVALID_BITS) << r.largest;
    for (int cb = 1; cb < 12; ++cb) {
      if (cb < r.first_valid) {
        EXPECT_EQ(bits[cb], INVALID_BITS) << r.largest << " cb " << cb;
        continue;
      }
      uint8_t buf[64] = {};
      aac_bitbuf bb;
      aac_bitbuf_create(&bb, buf, sizeof(buf));
      aacenc_code_values(v, 8, cb, &bb);
      EXPECT_EQ(bits[cb], bb.count) << r.largest << " cb " << cb;
    }
  }
  // bands 0, 2 coded, band 1 all zero; scalefactors 100 and 100 - d
  for (int d : {59, 60, 61}) {
    section_data sd{};
    sd.no_of_sections = 1;
    sd.section[0] = {11, 0, 3, 0};
    s16 maxv[3] = {3, 0, 3};
    s16 scf[3] = {100, static_cast<s16>(100 - d / 2), static_cast<s16>(100 - d)};
    s16 delta[3] = {};
    aacenc_scf_count(&sd, maxv, scf, delta);
    EXPECT_EQ(delta[0], 0);
    EXPECT_EQ(delta[1], d < 60 ? 0 : d / 2) << d;
    EXPECT_EQ(delta[2], d < 60 ? d : d - d / 2) << d;
  }
}

// Recounting a section list after its scalefactors moved gives what counting afresh gives, the sections
// and their Huffman and side bits unchanged.
TEST(AacEncCoding, RecountingSectionsFollowsNewScalefactors) {
  aacenc_init_side_info_tables();
  s16 quant[1024] = {};
  s16 maxv[60] = {};
  s16 scf[60] = {};
  s32 off[52];
  for (int b = 0; b <= 51; ++b) off[b] = b * 16;
  for (int b = 0; b < 40; ++b) {
    maxv[b] = static_cast<s16>(b % 5 == 4 ? 0 : 1 + b % 3);
    for (int i = 0; i < 16; ++i)
      quant[b * 16 + i] = static_cast<s16>(maxv[b] ? ((i * 7 + b) % (2 * maxv[b] + 1)) - maxv[b] : 0);
    for (int i = 0; i < 16 && maxv[b]; ++i)
      maxv[b] = std::max<s16>(maxv[b], static_cast<s16>(std::abs(quant[b * 16 + i])));
    scf[b] = static_cast<s16>(40 + b % 7);
  }
  section_data sd, fresh;
  aacenc_dyn_bit_count(quant, maxv, scf, LONG_WINDOW, 49, 40, 49, off, &sd);
  s32 huff = sd.huffman_bits, side = sd.side_info_bits, sfb = sd.scalefac_bits;
  for (int b = 0; b < 40; ++b) scf[b] = static_cast<s16>(30 + (b * 5) % 23);
  s32 total = aacenc_recount_sections(&sd, maxv, scf, LONG_WINDOW);
  s32 want = aacenc_dyn_bit_count(quant, maxv, scf, LONG_WINDOW, 49, 40, 49, off, &fresh);
  EXPECT_EQ(total, want);
  EXPECT_EQ(sd.huffman_bits, huff);
  EXPECT_EQ(sd.side_info_bits, side);
  EXPECT_EQ(sd.scalefac_bits, fresh.scalefac_bits);
  EXPECT_NE(sd.scalefac_bits, sfb);
}

TEST(AacEncQuant, QuantiserRoundsAsTheStandardSays) {
  // step 2^(s/4) in Q31 units: with s = -124 the step is 2^-31 * 2^31 = 1 unit
  const s32 s = -124;
  s32 in[6] = {0, 1, 2, 100, -100, 1000000};
  s16 out[6];
  aacenc_quantise_lines(s, 6, in, out);
  for (int i = 0; i < 6; ++i) {
    double a = std::abs(static_cast<double>(in[i]));
    int expect = static_cast<int>(std::floor(std::pow(a, 0.75) + 0.4054));
    if (expect > 32767) expect = 32767;
    EXPECT_NEAR(std::abs(out[i]), expect, expect > 1000 ? 1 : 0) << in[i];
    if (in[i] < 0) {
      EXPECT_LT(out[i], 0);
    }
  }
  // the squared error is that of the reconstruction q^(4/3) * step
  s32 one[1] = {1 << 20};
  s32 d = aacenc_calc_sfb_dist(one, 1, -44);   // step 2^-11 of full scale: q = 2^(9*3/4)
  double step = std::pow(2.0, -44 / 4.0) * 2147483648.0;
  double q = std::floor(std::pow((1 << 20) / step, 0.75) + 0.4054);
  double rec = std::pow(q, 4.0 / 3.0) * step;
  double err = ((1 << 20) - rec) * ((1 << 20) - rec) / 2147483648.0;
  EXPECT_NEAR(d, err, err * 0.01 + 2);
}

// One long-window channel of 20 bands of 16 lines whose thresholds lie 30 dB under their energies,
// for the threshold adaptation's steps.
struct adj_fixture {
  static constexpr int BANDS = 20;
  s32 energy[MAX_GROUPED_SFB] = {}, thr[MAX_GROUPED_SFB] = {}, spread[MAX_GROUPED_SFB] = {};
  s32 spectrum[FRAME_LEN] = {};
  s32 n_lines[1][MAX_GROUPED_SFB] = {};
  psy_out_channel ch{};
  psy_out_element el_out{};
  adj_thr_params params{};
  pe_data pe{};
  psy_out_channel* chans[1] = {&ch};
  adj_fixture() {
    ch.sfb_cnt = ch.sfb_per_group = ch.max_sfb_per_group = BANDS;
    ch.window_sequence = LONG_WINDOW;
    ch.sfb_energy = energy;
    ch.sfb_threshold = thr;
    ch.sfb_spread_energy = spread;
    ch.mdct_spectrum = spectrum;
    for (int b = 0; b <= BANDS; ++b) ch.sfb_offset[b] = 16 * b;
    for (int b = 0; b < BANDS; ++b) {
      energy[b] = 1 << (20 + b % 7);
      thr[b] = energy[b] >> 10;
      spread[b] = energy[b] >> 4;
      ch.sfb_min_snr[b] = 0x0147ae14;   // 0.01
      n_lines[0][b] = 8;
    }
    aac_el_bits eb{};
    eb.ch_bitrate = 64000;
    aacenc_adj_thr_init(&params, 1000, 1, &eb, &pe);
  }
  s32 measure_pe() {
    aacenc_prepare_sfb_pe(&pe, chans, n_lines, 1, 0);
    aacenc_calc_sfb_pe(&pe, chans, 1);
    return pe.pe;
  }
};

// Raising the thresholds brings the element's PE to the demand: within the few per cent the
// correction loop and the distribution aim at, never lowering a threshold and never past a hole's. A
// demand under what the bands' minimum SNRs allow ends with every band held at 0.8 of its energy or made
// a hole, holes only from the start band (15) up.
TEST(AacEncAdjThr, ThresholdsRiseUntilThePeMeetsTheDemand) {
  for (int share : {90, 70, 50, 30, 10}) {
    SCOPED_TRACE(share);
    adj_fixture f;
    const s32 pe = f.measure_pe();
    s32 before[MAX_GROUPED_SFB];
    std::memcpy(before, f.thr, sizeof(before));
    const s32 desired = pe * share / 100;
    aacenc_adapt_thr_to_pe(f.chans, &f.el_out, 1, &f.pe, &f.params.el[0], desired);
    const s32 after = f.measure_pe();
    if (share > 10) {
      EXPECT_LE(after, desired * 106 / 100);
      EXPECT_GE(after, desired * 90 / 100);
    }
    int holes = 0;
    for (int b = 0; b < adj_fixture::BANDS; ++b) {
      EXPECT_GE(f.thr[b], before[b]) << b;
      EXPECT_LE(f.thr[b], 2 * f.energy[b]) << b;
      if (share > 10) continue;
      if (f.thr[b] == 2 * f.energy[b]) {
        ++holes;
        EXPECT_GE(b, 15);
      } else {
        EXPECT_GE(f.thr[b], qmul(f.energy[b], 0x66666666) - 1) << b;
      }
    }
    if (share == 10) {
      EXPECT_GT(holes, 0);
    }
  }
}

// The reduction of one band, (thr^(1/4) + red)^4, held at minimum SNR x energy where the band's flag
// allows hole avoidance.
TEST(AacEncAdjThr, ReductionOfABandAndItsHoleAvoidance) {
  struct row {
    s32 thr;
    s32 min_snr;
    s32 flag;
    double factor;   // red as a multiple of the quarter power
    double expect;   // threshold after, as a multiple of the one before
    s32 expect_flag;
  };
  const s32 e = 1 << 30;
  const row rows[] = {
      {1 << 16, 0x0147ae14, NO_AH, 1.0, 16.0, NO_AH},                    // free: the quarter power doubles
      {1 << 16, 0x0147ae14, AH_INACTIVE, 1.0, 16.0, AH_INACTIVE},        // 16 thr stays under 0.01 e
      {1 << 20, 0x0147ae14, AH_INACTIVE, 1.0, 10.24, AH_ACTIVE},         // held at 0.01 e = 10.24 thr
      {1 << 24, 0x0147ae14, AH_INACTIVE, 1.0, 1.0, AH_ACTIVE},           // already above it: stays
      {1 << 16, 0x0147ae14, AH_INACTIVE, 0.0, 1.0, AH_INACTIVE},         // no reduction
      {(1 << 30) + 1, 0x0147ae14, AH_INACTIVE, 1.0, 1.0, AH_INACTIVE},   // at or above its energy
  };
  for (const row& r : rows) {
    adj_fixture f;
    f.energy[0] = e;
    f.thr[0] = r.thr;
    f.ch.sfb_min_snr[0] = r.min_snr;
    f.ch.sfb_cnt = f.ch.sfb_per_group = f.ch.max_sfb_per_group = 1;
    s32 ah[1][MAX_GROUPED_SFB] = {{r.flag}};
    s32 quarter[1][MAX_GROUPED_SFB] = {{fx_sqrt(fx_sqrt(r.thr))}};
    aacenc_reduce_thresholds(f.chans, 1, ah, quarter, static_cast<s32>(r.factor * quarter[0][0]));
    EXPECT_NEAR(f.thr[0] / static_cast<double>(r.thr), r.expect, 0.02 * r.expect) << r.thr << " " << r.flag;
    EXPECT_EQ(ah[0][0], r.expect_flag) << r.thr << " " << r.flag;
  }
}

// Holes go to the weakest bands at and above the start band, from the top down, and only until the PE
// is under the demand; the side of an M/S band far under the other side's masking goes first.
TEST(AacEncAdjThr, HolesGoToTheWeakestBandsFirst) {
  struct row {
    std::vector<int> weak;   // bands made weaker than the others, the first 1000 times, the next 100 times
    int start;               // start band
    bool deep;               // the demand far under the PE, else just under it
    std::vector<int> holes;
  };
  const row rows[] = {
      {{17}, 0, false, {17}},      {{17, 5}, 0, false, {17}},   // the weakest band is enough
      {{17, 5}, 0, true, {5, 17}},                              // both weak bands, but none of the bands at the mean
      {{17}, 18, false, {}},   // under the start band it is kept; the bands above are not under their mean
      {{}, 0, true, {}},       // equal bands: none lies under the mean
  };
  for (const row& r : rows) {
    adj_fixture f;
    for (int b = 0; b < adj_fixture::BANDS; ++b) {
      f.energy[b] = 1 << 28;
      f.thr[b] = 1 << 18;
    }
    for (size_t i = 0; i < r.weak.size(); ++i) {
      f.energy[r.weak[i]] >>= i == 0 ? 10 : 7;
      f.thr[r.weak[i]] >>= i == 0 ? 10 : 7;
    }
    const s32 pe = f.measure_pe();
    adj_thr_element el = f.params.el[0];
    el.start_sfb_long = r.start;
    s32 ah[1][MAX_GROUPED_SFB];
    for (int b = 0; b < MAX_GROUPED_SFB; ++b) ah[0][b] = b < adj_fixture::BANDS ? AH_INACTIVE : NO_AH;
    aacenc_allow_more_holes(f.chans, &f.el_out, 1, &f.pe, ah, &el, r.deep ? 1 : pe - 1);
    std::vector<int> holes;
    for (int b = 0; b < adj_fixture::BANDS; ++b)
      if (ah[0][b] == NO_AH) {
        holes.push_back(b);
        EXPECT_EQ(f.thr[b], 2 * f.energy[b]) << b;
      }
    EXPECT_EQ(holes, r.holes) << r.weak.size() << " " << r.start << " " << r.deep;
  }
  // a pair: the right side of an M/S band whose energy lies under 0.4 x the left's masking level
  adj_fixture f;
  s32 e2[MAX_GROUPED_SFB], t2[MAX_GROUPED_SFB], s2[MAX_GROUPED_SFB];
  psy_out_channel right = f.ch;
  for (int b = 0; b < adj_fixture::BANDS; ++b) {
    f.ch.sfb_min_snr[b] = right.sfb_min_snr[b] = 0x40000000;
    e2[b] = f.energy[b];
    t2[b] = f.thr[b];
    s2[b] = f.spread[b];
  }
  e2[7] = f.energy[7] >> 4;
  right.sfb_energy = e2;
  right.sfb_threshold = t2;
  right.sfb_spread_energy = s2;
  f.el_out.ms_mask[7] = 1;
  psy_out_channel* pair[2] = {&f.ch, &right};
  s32 n_lines[2][MAX_GROUPED_SFB];
  for (int b = 0; b < MAX_GROUPED_SFB; ++b) n_lines[0][b] = n_lines[1][b] = 8;
  aacenc_prepare_sfb_pe(&f.pe, pair, n_lines, 2, 0);
  aacenc_calc_sfb_pe(&f.pe, pair, 2);
  s32 ah[2][MAX_GROUPED_SFB];
  for (int b = 0; b < MAX_GROUPED_SFB; ++b) ah[0][b] = ah[1][b] = b < adj_fixture::BANDS ? AH_INACTIVE : NO_AH;
  aacenc_allow_more_holes(pair, &f.el_out, 2, &f.pe, ah, &f.params.el[0], f.pe.pe - 1);
  for (int b = 0; b < adj_fixture::BANDS; ++b) {
    EXPECT_EQ(ah[0][b], AH_INACTIVE) << b;
    EXPECT_EQ(ah[1][b], b == 7 ? NO_AH : AH_INACTIVE) << b;
  }
  EXPECT_EQ(t2[7], 2 * e2[7]);
}

// Scalefactor assimilation on three bands of 8 lines: a run (or a single band) is lowered toward its
// neighbours when the distortion drops at a PE cost under 10, and refused when a member would pass its
// threshold, the cost is too high or a member's spectral bound forbids it.
TEST(AacEncQuant, AssimilationTakesOrRefusesARun) {
  s32 spec[3][8];
  uint32_t seed = 7;
  for (auto& band : spec)
    for (s32& v : band) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<s32>(seed >> 11) - (1 << 20);
    }
  struct row {
    bool multiple;
    s16 sf[3];
    s32 thr;   // every band's
    s32 n_lines;
    s32 lower;   // every band's spectral bound
    bool taken;
  };
  const row rows[] = {
      {true, {-60, -52, -52}, MAX_32, 2, -90, true},    {true, {-60, -52, -52}, 0, 2, -90, false},
      {true, {-60, -52, -52}, MAX_32, 200, -90, false}, {true, {-60, -52, -52}, MAX_32, 2, -52, false},
      {false, {-60, -52, -60}, MAX_32, 2, -90, true},   {false, {-60, -52, -60}, MAX_32, 200, -90, false},
      {false, {-60, -52, -60}, MAX_32, 2, -52, false},
  };
  for (const row& r : rows) {
    s16 sf[3] = {r.sf[0], r.sf[1], r.sf[2]};
    scf_band bands[3];
    int order[3] = {0, 1, 2};
    s64 dist_before = 0;
    for (int b = 0; b < 3; ++b) {
      bands[b] =
          scf_band{spec[b], 8, r.thr, 1 << 26, 1 << 12, r.n_lines, r.lower, 0, 32767, MIN_32, 0x7fff, 0x7fff, MAX_32};
      bands[b].dist = aacenc_calc_sfb_dist(spec[b], 8, sf[b]);
      dist_before += bands[b].dist;
    }
    s32 running = 0;
    if (r.multiple)
      aacenc_assimilate_multiple_scf(sf, bands, order, 3, &running);
    else
      aacenc_assimilate_single_scf(sf, bands, order, 3, &running);
    const bool changed = sf[0] != r.sf[0] || sf[1] != r.sf[1] || sf[2] != r.sf[2];
    EXPECT_EQ(changed, r.taken) << r.multiple << " " << r.thr << " " << r.n_lines << " " << r.lower;
    if (!r.taken) continue;
    EXPECT_EQ(sf[0], r.sf[0]);
    EXPECT_LT(sf[1], r.sf[1]);
    if (r.multiple) {
      EXPECT_EQ(sf[1], sf[2]);
    }
    EXPECT_LT(running, 10);
    s64 dist_after = 0;
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ(bands[b].dist, aacenc_calc_sfb_dist(spec[b], 8, sf[b])) << b;
      dist_after += bands[b].dist;
    }
    EXPECT_LT(dist_after, dist_before);
  }
}

}   // namespace

namespace {

struct tns_fixture {
  psy_config_long pc{};
  tns_config tc{};
  tns_data td{};
  tns_info ti{};
  s32 scratch[FRAME_LEN];
  s32 spec[FRAME_LEN];
  s32 energy[MAX_SFB_LONG];
  tns_fixture() {
    aacenc_init_psy_config_long(64000, 48000, 15300, &pc);
    aacenc_tns_config_long(128000, 48000, 2, &tc, &pc, 1);
  }
  int detect_and_encode() {
    s32 total;
    aacenc_calc_band_energy(spec, pc.sfb_offset, pc.sfb_cnt, energy, &total);
    aacenc_tns_detect(&td, &tc, scratch, pc.sfb_cnt, spec, 0, LONG_WINDOW, energy);
    return aacenc_tns_encode(&ti, &td, pc.sfb_cnt, &tc, pc.lowpass_line, spec, 0, LONG_WINDOW);
  }
};

// The transform core is the DCT-IV of its input scaled by 1/n (the FFT's 1/(n/2) and the halving
// pre-rotation), close to a double-precision reference for both sizes; the FFT refuses sizes past its table
// and leaves their data alone.
TEST(AacEncMdct, CoreIsTheDctIvAndTheFftRefusesLargeSizes) {
  for (int n : {1024, 128}) {
    std::vector<s32> rot(n), data(n), scratch(n);
    for (int k = 0; k < n / 2; ++k) {
      double a = M_PI * (8 * k + 1) / (8.0 * n);
      rot[2 * k] = static_cast<s32>(std::lround(std::cos(a) * 2147483647.0));
      rot[2 * k + 1] = static_cast<s32>(std::lround(std::sin(a) * 2147483647.0));
    }
    uint32_t seed = 12345;
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      data[i] = static_cast<s32>(seed) >> 3;
    }
    std::vector<s32> x = data;
    aacenc_mdct_core(data.data(), rot.data(), rot.data(), n, n == 1024 ? 10 : 7, scratch.data());
    double sig = 0, err = 0;
    for (int k = 0; k < n; ++k) {
      double ref = 0;
      for (int i = 0; i < n; ++i) ref += x[i] * std::cos(M_PI / n * (i + 0.5) * (k + 0.5));
      ref /= n;
      sig += ref * ref;
      err += (data[k] - ref) * (data[k] - ref);
    }
    EXPECT_GT(10 * std::log10(sig / err), 70.0) << n;
  }
  std::vector<s32> big(2048, 7), spare(2048);
  EXPECT_EQ(aacenc_cfft(big.data(), spare.data(), 1024), 1);
  for (s32 v : big) ASSERT_EQ(v, 7);
}

// The FFT of every size it takes (radix-8 first stage for 8, 32, 128, 512; radix-4 for 4, 16, 64)
// against a double-precision DFT scaled by 1 / points, on full-scale noise and on a single tone (which
// lands in its own bin); every other size is refused with the data left alone.
TEST(AacEncMdct, TheFftOfEachSizeIsTheScaledDft) {
  for (int points : {4, 8, 16, 32, 64, 128, 512}) {
    for (int signal = 0; signal < 2; ++signal) {
      std::vector<s32> data(2 * points), scratch(2 * points);
      uint32_t seed = 777u + static_cast<uint32_t>(points);
      for (int i = 0; i < points; ++i) {
        if (signal == 0) {
          seed = seed * 1664525u + 1013904223u;
          data[2 * i] = static_cast<s32>(seed) >> 1;
          seed = seed * 1664525u + 1013904223u;
          data[2 * i + 1] = static_cast<s32>(seed) >> 1;
        } else {
          double a = 2 * M_PI * 3 * i / points;
          data[2 * i] = static_cast<s32>(std::lround(std::cos(a) * 1.0e9));
          data[2 * i + 1] = static_cast<s32>(std::lround(std::sin(a) * 1.0e9));
        }
      }
      std::vector<s32> x = data;
      ASSERT_EQ(aacenc_cfft(data.data(), scratch.data(), points), 0) << points;
      double sig = 0, err = 0;
      for (int k = 0; k < points; ++k) {
        std::complex<double> ref = 0;
        for (int n = 0; n < points; ++n)
          ref += std::complex<double>(x[2 * n], x[2 * n + 1]) * std::polar(1.0, -2 * M_PI * k * n / points);
        ref /= points;
        sig += std::norm(ref);
        err += std::norm(ref - std::complex<double>(data[2 * k], data[2 * k + 1]));
      }
      EXPECT_GT(10 * std::log10(sig / err), 70.0) << points << " points, signal " << signal;
    }
  }
  for (int points : {2, 256, 1024, 48}) {
    std::vector<s32> data(2048, 5), scratch(2048);
    EXPECT_EQ(aacenc_cfft(data.data(), scratch.data(), points), 1) << points;
    for (s32 v : data) ASSERT_EQ(v, 5);
  }
  std::vector<s32> data(512, 5), scratch(512);
  EXPECT_EQ(aacenc_cfft_radix4(data.data(), scratch.data(), 128), 1);   // not a power of 4
  EXPECT_EQ(aacenc_cfft_radix4(data.data(), scratch.data(), 256), 1);   // past its table
}

// A new bit rate refreshes the parameters and the lag window as a fresh configuration at that rate has
// them, and keeps the bands.
TEST(AacEncTns, ReconfigurationFollowsTheBitRateAndKeepsTheBands) {
  psy_config_long pl{};
  psy_config_short ps{};
  aacenc_init_psy_config_long(64000, 48000, 15300, &pl);
  aacenc_init_psy_config_short(64000, 48000, 15300, &ps);
  for (bool is_short : {false, true}) {
    tns_config tc{}, fresh{};
    auto configure = [&](s32 bitrate, s32 channels, tns_config* out) {
      if (is_short)
        aacenc_tns_config_short(bitrate, 48000, channels, out, &ps, 1);
      else
        aacenc_tns_config_long(bitrate, 48000, channels, out, &pl, 1);
    };
    configure(128000, 2, &tc);
    tns_config before = tc;
    configure(24000, 1, &fresh);
    (is_short ? aacenc_tns_reconfig_short : aacenc_tns_reconfig_long)(24000, 48000, 1, &tc);
    EXPECT_EQ(tc.thresh_on, fresh.thresh_on) << is_short;
    EXPECT_EQ(tc.conf_tab.tns_time_resolution, fresh.conf_tab.tns_time_resolution) << is_short;
    EXPECT_NE(tc.conf_tab.tns_time_resolution, before.conf_tab.tns_time_resolution) << is_short;
    for (int i = 0; i <= tc.max_order; ++i) EXPECT_EQ(tc.acf_window[i], fresh.acf_window[i]) << is_short << " " << i;
    EXPECT_EQ(tc.tns_start_band, before.tns_start_band);
    EXPECT_EQ(tc.lpc_stop_band, before.lpc_stop_band);
    EXPECT_EQ(tc.tns_active, before.tns_active);
  }
}

TEST(AacEncTns, AClickIsShapedNoiseIsNot) {
  tns_fixture f;
  EXPECT_LT(f.tc.tns_start_band, f.tc.tns_stop_band);
  // the spectrum of a click late in the window (a cosine across the lines) over a little noise
  for (int k = 0; k < FRAME_LEN; ++k)
    f.spec[k] = k < f.pc.lowpass_line ? static_cast<s32>(2e8 * std::cos(3.14159265 / 1024 * (1800 + 0.5) * (k + 0.5)) +
                                                         2e7 * std::sin(k * k * 0.37))
                                      : 0;
  s64 before = 0, after = 0;
  for (int k = f.tc.tns_start_line; k < f.tc.tns_stop_line; ++k)
    before += (static_cast<s64>(f.spec[k]) * f.spec[k]) >> 20;
  ASSERT_EQ(f.detect_and_encode(), 1);
  EXPECT_GT(f.td.sub[0].pred_gain, 141);
  EXPECT_GE(f.ti.order[0], 1);
  EXPECT_EQ(f.ti.coef_res[0], 4);
  EXPECT_EQ(f.ti.length[0], f.pc.sfb_cnt - f.tc.tns_start_band);
  for (int i = 0; i < f.ti.order[0]; ++i) {
    EXPECT_GE(f.ti.coef[i], -8);
    EXPECT_LE(f.ti.coef[i], 7);
  }
  for (int k = f.tc.tns_start_line; k < f.tc.tns_stop_line; ++k)
    after += (static_cast<s64>(f.spec[k]) * f.spec[k]) >> 20;
  EXPECT_LT(after, before / 4);   // the filter removed most of the predictable part

  tns_fixture n;
  uint32_t seed = 5;
  for (int k = 0; k < FRAME_LEN; ++k) {
    seed = seed * 1664525u + 1013904223u;
    n.spec[k] = k < n.pc.lowpass_line ? static_cast<s32>(seed) >> 4 : 0;
  }
  EXPECT_EQ(n.detect_and_encode(), 0);
  EXPECT_EQ(n.ti.tns_active[0], 0);

  tns_fixture off;
  aacenc_tns_config_long(128000, 48000, 2, &off.tc, &off.pc, 0);
  std::memcpy(off.spec, f.spec, sizeof(off.spec));
  EXPECT_EQ(off.detect_and_encode(), 0);
  EXPECT_EQ(off.td.sub[0].pred_gain, 0);
}

TEST(AacEncTns, TheFilterIsTheInverseOfTheDecodersSynthesis) {
  // all-pole synthesis with the same reflection coefficients must restore the input
  const s32 k[3] = {static_cast<s32>(0.6 * 2147483648.0), static_cast<s32>(-0.3 * 2147483648.0),
                    static_cast<s32>(0.1 * 2147483648.0)};
  s32 x[64], y[64];
  for (int i = 0; i < 64; ++i) x[i] = y[i] = static_cast<s32>(1e7 * std::sin(i * 0.7) + 3e6 * (i % 5));
  aacenc_tns_filter(y, 64, k, 3);
  // reflection to direct form, as the decoder does
  double a[4] = {1, 0, 0, 0}, b[4];
  for (int m = 1; m <= 3; ++m) {
    double km = k[m - 1] / 2147483648.0;
    for (int i = 1; i < m; ++i) b[i] = a[i] + km * a[m - i];
    for (int i = 1; i < m; ++i) a[i] = b[i];
    a[m] = km;
  }
  double st[3] = {};
  for (int i = 0; i < 64; ++i) {
    double v = y[i];
    for (int j = 0; j < 3; ++j) v -= a[j + 1] * st[j];
    st[2] = st[1];
    st[1] = st[0];
    st[0] = v;
    EXPECT_NEAR(v, x[i], 64) << i;
  }
}

TEST(AacEncFrontEnd, ReinitialisationKeepsAValidStream) {
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE);
  au_aacenc_config_t& c = aacenc_test::start_encoder(work.data(), 48000, 2, 128000, 't');
  EXPECT_STREQ(c.revision, "1392");
  EXPECT_EQ(c.core_rate, 48000u);
  EXPECT_EQ(c.channels_out, 2u);
  c.reinit_enable = 1;
  std::vector<int16_t> in(2048);
  std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE);
  uint32_t bits = 0;
  for (int f = 0; f < 100; ++f) {
    for (int i = 0; i < 1024; ++i)
      in[2 * i] = in[2 * i + 1] = static_cast<int16_t>(6000 * std::sin((f * 1024 + i) * 0.05));
    c.in_pcm = in.data();
    c.out_buf = out.data();
    ASSERT_EQ(au_aacenc_frame(), 0);
    bits += c.frame_bits;
    EXPECT_EQ(out[0], 0xFF);
  }
  EXPECT_NEAR(bits / 100.0, 128000.0 * 1024 / 48000, 300);
  // SBR opens with the core at half the rate; parametric stereo with a mono core, and only for a
  // stereo input
  c.object_type = 1;
  ASSERT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(c.core_rate, 24000u);
  EXPECT_EQ(au_aacenc_open(), 0);
  c.object_type = 3;
  c.bitrate = 40000;
  ASSERT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(c.channels_out, 1u);
  EXPECT_EQ(c.core_rate, 24000u);
  EXPECT_EQ(au_aacenc_open(), 0);
  c.channels_in = 1;
  ASSERT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(au_aacenc_open(), 6);
  c.channels_in = 2;
  c.bitrate = 64001;
  ASSERT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(au_aacenc_open(), 5);
}

}   // namespace

namespace {

TEST(AacEncStereoPrepro, NarrowsThePairOnlyAtLowRates) {
  static aac_core core;
  aac_core_config cfg{};
  cfg.sample_rate = 24000;
  cfg.bitrate = 40000;
  cfg.channels_in = cfg.channels_out = 2;
  cfg.bandwidth = 15300;
  cfg.tns = 1;
  ASSERT_EQ(aac_core_open(&core, &cfg), 0);
  EXPECT_EQ(core.stpre[0].enabled, 1);   // 2 x 40000 / 2 is below 60000 at 24 kHz
  cfg.sample_rate = 48000;
  cfg.bitrate = 128000;
  ASSERT_EQ(aac_core_open(&core, &cfg), 0);
  EXPECT_EQ(core.stpre[0].enabled, 0);   // 128000 is not below 120000

  aac_stprepro st;
  psy_config_long cl{};
  aacenc_init_psy_config_long(20000, 24000, 15300, &cl);
  aac_stprepro_init(&st, 40000, 24000, 2, &cl);
  ASSERT_EQ(st.enabled, 1);
  // 1706 bits a frame: a constant attenuation of (100 - 1706 / 26) * 12 = 420 (4.2 dB)
  EXPECT_EQ(st.const_atten, 420);
  aac_element el{EL_CPE, 0, 2, {0, 1}};
  std::vector<s16> pcm(2048);
  for (int i = 0; i < 1024; ++i) {
    pcm[2 * i] = 10000;
    pcm[2 * i + 1] = -10000;
  }
  aac_stprepro_apply(&st, 2, &el, pcm.data(), 1024);
  // the side signal is attenuated by the gain, the mid signal (here 0) is kept
  EXPECT_NEAR(pcm[0], 10000 * std::pow(10.0, -4.2 / 20), 40);
  EXPECT_EQ(pcm[1], -pcm[0]);
  for (int i = 0; i < 1024; ++i) pcm[2 * i] = pcm[2 * i + 1] = static_cast<s16>(i * 13 - 5000);
  aac_stprepro_apply(&st, 2, &el, pcm.data(), 1024);
  for (int i = 0; i < 1024; ++i) ASSERT_NEAR(pcm[2 * i], i * 13 - 5000, 1);   // identical channels stay as they are
  aac_stprepro init_mono;
  aac_stprepro_init(&init_mono, 40000, 24000, 1, &cl);
  EXPECT_EQ(init_mono.enabled, 0);
}

}   // namespace

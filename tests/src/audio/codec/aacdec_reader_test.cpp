// The AAC decoder's bit reader: reads of every width through its byte cache and over the ring's wrap, the
// overrun rule (a read after the cache took bytes beyond the valid data loads them again from the ring), the
// copy a CRC region reads from, and frames cut short in each transport: the reader runs past the data with
// `overrun` set and `bits_left` negative, and the call ends with the code its transport gives.
#include <gtest/gtest.h>

#include "aacdec_internal.h"
#include "support/aacdec_harness.h"

using namespace aacdec_test;

namespace {

// Bit i of a ring of n bytes, most significant first, the ring repeating.
uint32_t ring_bits(const std::vector<uint8_t>& ring, uint64_t from, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    uint64_t b = (from + uint64_t(i)) % (ring.size() * 8);
    v = v << 1 | ((ring[b / 8] >> (7 - b % 8)) & 1);
  }
  return v;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t s = 12345;
  for (uint8_t& b : v) {
    s = s * 1103515245u + 12345u;
    b = uint8_t(s >> 23);
  }
  return v;
}

TEST(AacdecBitReader, ReadsOfEveryWidthFollowTheRingAndItsCounters) {
  for (size_t ring_bytes : {1u, 2u, 5u, 37u}) {
    SCOPED_TRACE("ring of " + std::to_string(ring_bytes) + " bytes");
    std::vector<uint8_t> ring = pattern(ring_bytes);
    int32_t valid = int32_t(ring_bytes * 8) - 3;
    aacdec_bitstream_t br;
    aacdec_br_init_count(&br, ring.data(), uint32_t(ring_bytes), valid);
    EXPECT_EQ(br.end, ring.data() + ring_bytes - 1);
    EXPECT_EQ(br.wr, ring.data());
    EXPECT_EQ(br.wr_free, 16);
    uint64_t at = 0;
    // Widths 1..32 and back, then skips both ways: twice round the ring and past the valid bits.
    for (int round = 0; round < 3; round++)
      for (int n = 1; n <= 32; n++) {
        int w = round == 1 ? 33 - n : n;
        ASSERT_EQ(aacdec_getbits(&br, w), ring_bits(ring, at, w)) << "width " << w << " at bit " << at;
        at += uint64_t(w);
        ASSERT_EQ(br.bits_read, int32_t(at));
        ASSERT_EQ(br.bits_left, valid - int32_t(at));
        ASSERT_LE(br.cached, 16);
        ASSERT_EQ(br.overrun, br.bits_left < br.cached ? 1 : 0);
        ASSERT_EQ(aacdec_br_tell(&br), at % (ring_bytes * 8));
        ASSERT_EQ(aacdec_br_peek32(&br), ring_bits(ring, at, 32));
        if (n % 7 == 0) {
          int32_t k = n % 2 ? -int32_t(n * 3) : int32_t(n * 5);
          aacdec_br_skip(&br, k);
          at = uint64_t(int64_t(at) + k);
          ASSERT_EQ(br.bits_left, valid - int32_t(at));
          ASSERT_EQ(br.overrun, br.bits_left < br.cached ? 1 : 0);
        }
      }
    EXPECT_LT(br.bits_left, 0);
    EXPECT_EQ(br.overrun, 1);
  }
}

// The writer of a ring (a transport buffer filled while the decoder reads) places bytes behind the valid data;
// a read that had already cached stale bytes from there reads the new ones.
TEST(AacdecBitReader, AReadAfterAnOverrunSeesWhatWasPlacedInTheRingSince) {
  std::vector<uint8_t> ring = {0x12, 0x34, 0x56, 0x78};
  aacdec_bitstream_t br;
  aacdec_br_init_count(&br, ring.data(), 4, 16);
  EXPECT_EQ(aacdec_getbits(&br, 12), 0x123u);
  EXPECT_EQ(br.overrun, 0);
  EXPECT_EQ(aacdec_getbits(&br, 8), 0x45u) << "4 valid bits, then the stale byte";
  EXPECT_EQ(br.overrun, 1);
  EXPECT_EQ(br.bits_left, -4);
  ring[2] = 0xab;   // the writer's byte and its 8 bits
  br.bits_left += 8;
  EXPECT_EQ(aacdec_getbits(&br, 4), 0xbu) << "the cached 0x6 is read again from the ring";
  EXPECT_EQ(br.bits_left, 0);
  // Without the overrun flag the cache would have been trusted: the same reads give the stale bits.
  ring[2] = 0x56;
  aacdec_br_init_count(&br, ring.data(), 4, 16);
  aacdec_getbits(&br, 20);
  ring[2] = 0xab;
  br.overrun = 0;
  EXPECT_EQ(aacdec_getbits(&br, 4), 0x6u);
}

// A copy (what a CRC region keeps) reads the same bits as the reader it was taken from did, from any cache
// state: mid-byte, with a full cache, with the overrun flag set.
TEST(AacdecBitReader, ACopyReadsWhatTheOriginalRead) {
  std::vector<uint8_t> ring = pattern(24);
  for (int lead : {0, 3, 8, 13, 16, 180, 189}) {
    SCOPED_TRACE("copy after " + std::to_string(lead) + " bits");
    aacdec_bitstream_t br, copy;
    aacdec_br_init_count(&br, ring.data(), uint32_t(ring.size()), 186);
    for (int k = lead; k > 0; k -= 8) aacdec_getbits(&br, k < 8 ? k : 8);
    aacdec_br_copy(&copy, &br);
    EXPECT_EQ(copy.cached, br.cached);
    EXPECT_EQ(copy.overrun, br.overrun);
    std::vector<uint32_t> a, b;
    for (int n : {5, 11, 1, 16, 3, 32, 7}) a.push_back(aacdec_getbits(&br, n));
    for (int n : {5, 11, 1, 16, 3, 32, 7}) b.push_back(aacdec_getbits(&copy, n));
    EXPECT_EQ(a, b);
    EXPECT_EQ(copy.bits_read, br.bits_read);
    EXPECT_EQ(copy.bits_left, br.bits_left);
  }
}

TEST(AacdecBitReader, AReaderOfNoBytesReadsZerosAndTouchesNothing) {
  aacdec_bitstream_t br;
  aacdec_br_init_count(&br, nullptr, 0, 0);
  EXPECT_EQ(aacdec_getbits(&br, 32), 0u);
  EXPECT_EQ(br.bits_left, -32);
  EXPECT_EQ(br.overrun, 1);
  aacdec_br_skip(&br, -40);
  EXPECT_EQ(aacdec_getbits(&br, 9), 0u);
}

// ---- frames cut short in each transport ----

class AacdecTruncated : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = make_temp_dir();
    std::string aac = dir + "/m.aac";
    if (run("ffmpeg -v error -y " + test_source(48000, 1, 0.5) + " -ac 1 -c:a aac -aac_pns 0 -b:a 96k -f adts " +
            aac) == 0)
      frames = new std::vector<std::vector<uint8_t>>(adts_frames(read_file(aac)));
    remove_dir(dir);
  }
  static void TearDownTestSuite() {
    delete frames;
    frames = nullptr;
  }
  // A frame from the middle of the stream, long enough to be cut inside its channel element.
  static const std::vector<uint8_t>& frame() { return (*frames)[frames->size() / 2]; }
  static std::vector<uint8_t> raw_block() { return std::vector<uint8_t>(frame().begin() + 7, frame().end()); }
  static std::vector<std::vector<uint8_t>>* frames;
};
std::vector<std::vector<uint8_t>>* AacdecTruncated::frames;

// A LOAS frame carrying a StreamMuxConfig (48 kHz mono LC) and one raw data block.
std::vector<uint8_t> loas_frame(const std::vector<uint8_t>& raw) {
  bit_writer_t w;
  w.put(0, 1);      // useSameStreamMux
  w.put(0, 1);      // audioMuxVersion
  w.put(1, 1);      // allStreamsSameTimeFraming
  w.put(0, 6);      // numSubFrames
  w.put(0, 4);      // numProgram
  w.put(0, 3);      // numLayer
  w.put(2, 5);      // AudioSpecificConfig: LC
  w.put(3, 4);      // 48 kHz
  w.put(1, 4);      // mono
  w.put(0, 3);      // GASpecificConfig: 1024 samples, no core coder, no extension
  w.put(0, 3);      // frameLengthType
  w.put(0xff, 8);   // latmBufferFullness
  w.put(0, 1);      // otherDataPresent
  w.put(0, 1);      // crcCheckPresent
  for (size_t n = raw.size();; n -= 255) {
    w.put(uint32_t(n < 255 ? n : 255), 8);
    if (n < 255) break;
  }
  for (uint8_t b : raw) w.put(b, 8);
  w.align();
  bit_writer_t f;
  f.put(0x2b7, 11);
  f.put(uint32_t(w.bytes.size()), 13);
  std::vector<uint8_t> v = f.bytes;
  v.insert(v.end(), w.bytes.begin(), w.bytes.end());
  return v;
}

// The LOAS frame cut to `keep` bytes, its length field saying so (the last frame of the input, whole as far
// as the sync search can tell).
std::vector<uint8_t> cut_loas(std::vector<uint8_t> v, size_t keep) {
  v.resize(keep);
  uint32_t len = uint32_t(keep - 3);
  v[1] = uint8_t((v[1] & 0xe0) | (len >> 8));
  v[2] = uint8_t(len);
  return v;
}

struct cut_case_t {
  const char* name;
  int32_t format;
  std::vector<uint8_t> input;
  int32_t error;       // the code the call ends with (errors inside ADTS and LATM frames are concealed)
  uint8_t out_ready;   // 1: the frame is output, concealed from silent spectra
  int errors;          // failed calls counted
  bool left_past;      // the reader stays past the data (LATM steps back to the LOAS frame's end)
};

std::vector<cut_case_t> cut_cases(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& raw) {
  std::vector<cut_case_t> v;
  auto half = [](std::vector<uint8_t> x) {
    x.resize(x.size() / 2);
    return x;
  };
  v.push_back({"AdtsFrameCutInTheRawBlock", AACDEC_FORMAT_ADTS, half(frame), AAC_DEC_OK, 1, 0, true});
  v.push_back({"AdtsHeaderCut", AACDEC_FORMAT_ADTS, std::vector<uint8_t>(frame.begin(), frame.begin() + 5),
               AAC_DEC_ADTS_SYNC_ERROR, 0, 0, true});
  // Cut inside the 192 protected bits of the SCE: the region's copy reads past the data as well, the check
  // fails and is counted; the frame is concealed.
  std::vector<uint8_t> p = adts_with_crc(frame, false);
  p.resize(9 + 12);
  v.push_back({"AdtsProtectedFrameCutInsideTheCheckedBits", AACDEC_FORMAT_ADTS, p, AAC_DEC_OK, 1, 1, true});
  std::vector<uint8_t> loas = loas_frame(raw);
  v.push_back(
      {"LoasFrameCutInTheRawBlock", AACDEC_FORMAT_LATM, cut_loas(loas, loas.size() / 2), AAC_DEC_OK, 1, 0, false});
  v.push_back({"LoasFrameCutInThePayloadLength", AACDEC_FORMAT_LATM, cut_loas(loas, 9), AAC_DEC_LOAS_SYNCWORD_ERROR, 0,
               1, true});
  v.push_back({"RawBlockCut", AACDEC_FORMAT_RAW, half(raw), AAC_DEC_OK, 1, 0, true});
  std::vector<uint8_t> adif = adif_from_adts(frame, 1, 3, 96000);
  v.push_back({"AdifRawBlockCut", AACDEC_FORMAT_ADIF,
               std::vector<uint8_t>(adif.begin(), adif.end() - long(raw.size() / 2)), AAC_DEC_OK, 1, 0, true});
  v.push_back({"AdifHeaderCut", AACDEC_FORMAT_ADIF, std::vector<uint8_t>(adif.begin(), adif.begin() + 6),
               AAC_DEC_ADIF_SYNCWORD_ERROR, 0, 1, true});
  return v;
}

TEST_F(AacdecTruncated, TheReaderRunsPastTheDataAndTheCallEndsWithItsTransportsCode) {
  ASSERT_NE(frames, nullptr);
  ASSERT_GT(frame().size(), 60u);
  for (const cut_case_t& c : cut_cases(frame(), raw_block())) {
    SCOPED_TRACE(c.name);
    open_decoder(c.format, 48000);
    int32_t e0 = aacdec_info.errors;
    static uint32_t out[AACDEC_MAX_FRAME_WORDS];
    decode_call(c.input.data(), int32_t(c.input.size()), out);
    const aacdec_bitstream_t* br = aacdec_bit_reader();
    EXPECT_EQ(aacdec_info.error, c.error);
    EXPECT_EQ(aacdec_info.out_ready, c.out_ready);
    EXPECT_EQ(aacdec_info.errors - e0, c.errors);
    if (c.left_past) {
      EXPECT_LT(br->bits_left, 0) << "the parser read past the data";
      EXPECT_EQ(br->overrun, 1);
    } else {
      EXPECT_EQ(br->bits_left, 0);
    }
    EXPECT_EQ(aacdec_info.consumed, int32_t(c.input.size())) << "never more than was given";
    if (c.out_ready) {
      bool silent = true;
      for (int i = 0; i < aacdec_info.frame_len; i++) silent = silent && out[i] == 0;
      EXPECT_TRUE(silent) << "a first frame concealed from silent spectra";
    }
  }
}

// The same frames whole decode with data, the reader stopping inside them.
TEST_F(AacdecTruncated, TheWholeFramesDecodeWithinTheirBits) {
  ASSERT_NE(frames, nullptr);
  struct whole_t {
    const char* name;
    int32_t format;
    std::vector<uint8_t> input;
  } cases[] = {{"Adts", AACDEC_FORMAT_ADTS, frame()},
               {"AdtsProtected", AACDEC_FORMAT_ADTS, adts_with_crc(frame(), false)},
               {"Loas", AACDEC_FORMAT_LATM, loas_frame(raw_block())},
               {"Raw", AACDEC_FORMAT_RAW, raw_block()},
               {"Adif", AACDEC_FORMAT_ADIF, adif_from_adts(frame(), 1, 3, 96000)}};
  for (const whole_t& c : cases) {
    SCOPED_TRACE(c.name);
    open_decoder(c.format, 48000);
    int32_t e0 = aacdec_info.errors;
    static uint32_t out[AACDEC_MAX_FRAME_WORDS];
    decode_call(c.input.data(), int32_t(c.input.size()), out);
    EXPECT_EQ(aacdec_info.error, 0);
    EXPECT_EQ(aacdec_info.out_ready, 1);
    EXPECT_EQ(aacdec_info.errors, e0);
    EXPECT_GE(aacdec_bit_reader()->bits_left, 0);
    EXPECT_EQ(aacdec_info.consumed, int32_t(c.input.size()));
  }
}

}   // namespace

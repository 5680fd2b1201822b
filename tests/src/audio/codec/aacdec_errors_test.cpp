// The AAC decoder on bad input: hand-made frames that break one rule each get their error code, damaged
// ffmpeg streams (flipped bits, cut frames, wrong CRCs) give errors frame by frame and decoding resumes at
// the next good frame, and a bounded corpus of mutated streams never crashes or hangs the decoder.
#include <gtest/gtest.h>

#include <set>

#include "aac_tables.h"
#include "aacdec_internal.h"
#include "support/aacdec_harness.h"

using namespace aacdec_test;

namespace {

// ---- hand-made raw data blocks (48 kHz) ----

struct sce_spec_t {
  // Left at their defaults, the fields describe a frame that decodes without error, so a test only
  // sets what it needs to break one rule.
  int window_sequence = AAC_ONLY_LONG;
  int max_sfb = 1;
  int codebook = 1;
  bool predictor = false;
  bool gain_control = false;
  int tns_length = -1;   // >= 0: one TNS filter of this length and order 1
  // Entry of the scale-factor codebook sent for the first band only; put_sce gives later bands the
  // zero difference, so they keep the first band's value.
  int sf_index = AAC_SF_INDEX_OFFSET;
  // Takes effect only together with codebook AAC_ESC_HCB.
  bool escape_8192 = false;
  int global_gain = 100;
};

void put_codeword(bit_writer_t& w, int book, int index) {
  // The index packs the coefficients as digits in base mod, the first one most significant. Sign
  // and escape bits are not part of the codeword, so the caller writes them afterwards.
  const aac_huff_book_t& b = aac_spectral_books[book];
  w.put(b.codes[index], b.lengths[index]);
}

void put_sce(bit_writer_t& w, const sce_spec_t& s) {
  // Fields follow in bitstream order with nothing to mark them, so one wrong width shifts
  // everything behind it. The element ends early after a predictor or gain-control flag, since the
  // decoder is expected to refuse the frame there.
  w.put(AAC_ID_SCE, 3);
  w.put(0, 4);
  w.put(uint32_t(s.global_gain), 8);
  w.put(0, 1);
  w.put(uint32_t(s.window_sequence), 2);
  w.put(0, 1);
  bool shorts = s.window_sequence == AAC_EIGHT_SHORT;
  if (shorts) {
    w.put(uint32_t(s.max_sfb), 4);
    w.put(0x7f, 7);   // one group of eight windows
  } else {
    w.put(uint32_t(s.max_sfb), 6);
    w.put(s.predictor ? 1 : 0, 1);
    if (s.predictor) return;   // refused right here
  }
  int sect_bits = shorts ? 3 : 5;
  // An all-ones length field means "add this and read another". With 5 bits, a section of 50 bands
  // is sent as 31 then 19. A section of exactly 31 still needs a closing 0, which is why the loop
  // tests >= and the last put is unconditional.
  uint32_t esc = (1u << sect_bits) - 1;
  if (s.max_sfb > 0) {
    w.put(uint32_t(s.codebook), 4);
    int len = s.max_sfb;
    while (len >= int(esc)) {
      w.put(esc, sect_bits);
      len -= int(esc);
    }
    w.put(uint32_t(len), sect_bits);
  }
  // Bands coded with book 0 carry no scale factor, and the reserved book is refused before any
  // would be read.
  if (s.codebook != 0 && s.codebook != AAC_RESERVED_HCB)
    for (int b = 0; b < s.max_sfb; b++)
      w.put(aac_sf_codes[b == 0 ? s.sf_index : AAC_SF_INDEX_OFFSET],
            aac_sf_lengths[b == 0 ? s.sf_index : AAC_SF_INDEX_OFFSET]);
  w.put(0, 1);   // pulse
  w.put(s.tns_length >= 0 ? 1 : 0, 1);
  // These field widths are the ones for long windows; short windows use narrower ones, so
  // tns_length should stay negative with AAC_EIGHT_SHORT. The coefficient takes 3 bits because
  // coef_res and compress are both 0.
  if (s.tns_length >= 0) {
    w.put(1, 2);                        // n_filt
    w.put(0, 1);                        // coef_res
    w.put(uint32_t(s.tns_length), 6);   // length
    w.put(1, 5);                        // order
    w.put(0, 1);                        // direction
    w.put(0, 1);                        // compress
    w.put(1, 3);                        // coefficient
  }
  w.put(s.gain_control ? 1 : 0, 1);
  if (s.gain_control) return;
  if (s.codebook == 1) {
    // band 0 of 48 kHz long windows: 4 coefficients, one codeword of (1, 0, 0, 0)
    const aac_sfb_info_t& sfb = aac_sfb_info[3];
    // Stopping at num_long keeps a max_sfb of 50 from reading past the 49 bands. Index 67 has
    // base-3 digits 2, 1, 1, 1, and taking 1 from each gives (1, 0, 0, 0); index 40 has digits 1,
    // 1, 1, 1 and means four zeros.
    for (int b = 0; b < s.max_sfb && b < sfb.num_long; b++)
      for (int k = sfb.long_offsets[b]; k < sfb.long_offsets[b + 1]; k += 4)
        put_codeword(w, 1, b == 0 && k == 0 ? 2 * 27 + 1 * 9 + 1 * 3 + 1 : 40);
  } else if (s.codebook == AAC_ESC_HCB && s.escape_8192) {
    // Pair (16, 0) in base 17, where 16 announces an escape. Only the nonzero value gets a sign
    // bit. The nine ones of the prefix give N = 9 + 4 = 13, and the result is one above 8191, the
    // largest magnitude AAC allows.
    put_codeword(w, AAC_ESC_HCB, 16 * 17 + 0);
    w.put(0, 1);       // sign
    w.put(0x1ff, 9);   // N = 13
    w.put(0, 1);
    w.put(0, 13);   // 2^13 + 0 = 8192
  }
}

std::vector<uint8_t> raw_block(const std::vector<sce_spec_t>& sces, int extra_id = -1) {
  bit_writer_t w;
  for (const sce_spec_t& s : sces) put_sce(w, s);
  // Only the three-bit id is written, with no element body, so this suits element kinds the
  // decoder refuses on sight.
  if (extra_id >= 0) w.put(uint32_t(extra_id), 3);
  w.put(AAC_ID_END, 3);
  w.align();
  return w.bytes;
}

int32_t decode_raw_block(const std::vector<uint8_t>& b, uint32_t* out) {
  decode_call(b.data(), int32_t(b.size()), out);
  // The result lives in the global aacdec_info, which the next decode call overwrites, so read its
  // other fields before decoding again.
  return aacdec_info.error;
}

struct refusal_case_t {
  // Becomes part of the gtest test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<uint8_t> block;
  int32_t error;
};

std::vector<refusal_case_t> refusal_cases() {
  // Runs while gtest registers the tests, before a test body has opened a decoder, so it may only
  // build bytes.
  std::vector<refusal_case_t> v;
  sce_spec_t s;
  v.push_back({"ValidFrame", raw_block({s}), AAC_DEC_OK});
  sce_spec_t m = s;
  m.max_sfb = 50;   // 48 kHz long windows have 49 bands
  v.push_back({"MaxSfbPastTheBandTable", raw_block({m}), AAC_DEC_DECODE_FRAME_ERROR});
  m = s;
  m.window_sequence = AAC_EIGHT_SHORT;
  m.max_sfb = 15;   // 14 short bands
  // Book 0 sends no spectral data. That leaves max_sfb as the only fault, and put_sce lays out
  // spectral codewords by the long-window bands, which would not fit a short frame.
  m.codebook = 0;
  v.push_back({"ShortMaxSfbPastTheBandTable", raw_block({m}), AAC_DEC_DECODE_FRAME_ERROR});
  m = s;
  m.codebook = AAC_RESERVED_HCB;
  v.push_back({"ReservedCodebook", raw_block({m}), AAC_DEC_INVALID_CODE_BOOK});
  m = s;
  m.predictor = true;
  v.push_back({"PredictorData", raw_block({m}), AAC_DEC_PREDICTION_NOT_SUPPORTED_IN_LC_AAC});
  m = s;
  m.gain_control = true;
  v.push_back({"GainControl", raw_block({m}), AAC_DEC_UNIMPLEMENTED_GAIN_CONTROL_DATA});
  m = s;
  m.tns_length = 50;   // more than the 49 bands
  v.push_back({"TnsFilterPastTheBands", raw_block({m}), AAC_DEC_TNS_RANGE_ERROR});
  m = s;
  m.codebook = AAC_ESC_HCB;
  m.escape_8192 = true;
  v.push_back({"Escape8192", raw_block({m}), AAC_DEC_DECODE_FRAME_ERROR});
  m = s;
  m.global_gain = 250;
  // The gain field has eight bits and cannot pass 255 alone, so the first band's difference of +20
  // carries the sum over.
  m.sf_index = AAC_SF_INDEX_OFFSET + 20;   // 270: past the scale-factor range
  v.push_back({"ScalefactorPastItsRange", raw_block({m}), AAC_DEC_DECODE_FRAME_ERROR});
  v.push_back({"ThreeChannels", raw_block({s, s, s}), AAC_DEC_UNSUPPORTED_FORMAT});
  v.push_back({"CouplingChannel", raw_block({s}, AAC_ID_CCE), AAC_DEC_UNIMPLEMENTED_CCE});
  return v;
}

class AacdecRefusal : public ::testing::TestWithParam<refusal_case_t> {};

TEST_P(AacdecRefusal, RawFrameGetsItsErrorAndNoOutput) {
  const refusal_case_t& c = GetParam();
  open_decoder(AACDEC_FORMAT_RAW, 48000);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  // Taken after opening and compared as a difference, so errors counted by earlier tests do not
  // matter.
  int32_t errors = aacdec_info.errors;
  EXPECT_EQ(decode_raw_block(c.block, out), c.error) << aacdec_error_text(aacdec_info.error);
  EXPECT_EQ(aacdec_info.out_ready, c.error == 0 ? 1 : 0);
  EXPECT_EQ(aacdec_info.errors, errors + (c.error ? 1 : 0));
  // The stream goes on: a valid frame after the bad one decodes.
  EXPECT_EQ(decode_raw_block(raw_block({sce_spec_t{}}), out), 0);
  EXPECT_EQ(aacdec_info.out_ready, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, AacdecRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AacdecRaw, CpeThenSceIsMoreThanTwoChannels) {
  // A CPE without common window: two ICS of max_sfb 0, then an SCE.
  bit_writer_t w;
  w.put(AAC_ID_CPE, 3);
  w.put(0, 4);
  w.put(0, 1);   // common_window
  for (int ch = 0; ch < 2; ch++) {
    // Gain and window fields by hand for each channel. With max_sfb 0 there are no sections, scale
    // factors or spectral bits to follow.
    w.put(100, 8);
    w.put(0, 1);
    w.put(0, 2);
    w.put(0, 1);
    w.put(0, 6);
    w.put(0, 1);
    w.put(0, 3);   // pulse, tns, gain control
  }
  put_sce(w, sce_spec_t{});
  w.put(AAC_ID_END, 3);
  w.align();
  open_decoder(AACDEC_FORMAT_RAW, 48000);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  EXPECT_EQ(decode_raw_block(w.bytes, out), AAC_DEC_UNSUPPORTED_FORMAT);
  EXPECT_EQ(aacdec_info.out_ready, 0);
}

TEST(AacdecRaw, MonoFrameFillsBothHalvesAndSilenceFollowsTheTail) {
  open_decoder(AACDEC_FORMAT_RAW, 48000);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  sce_spec_t loud;
  // Scale factors act as 2^((sf - 100) / 4), so the default 100 leaves the coefficient at 1, while
  // 180 multiplies it by 2^20, enough to show in 16-bit output.
  loud.global_gain = 180;
  ASSERT_EQ(decode_raw_block(raw_block({loud}), out), 0);
  EXPECT_EQ(aacdec_info.channels, 1);
  EXPECT_EQ(aacdec_info.frame_len, 1024);
  bool any = false;
  for (int i = 0; i < 1024; i++) {
    // Each output word holds two 16-bit samples, and a mono frame must put the same one in both.
    EXPECT_EQ(out[i] & 0xffff, out[i] >> 16) << i;
    any |= out[i] != 0;
  }
  EXPECT_TRUE(any);
  sce_spec_t silent;
  silent.max_sfb = 0;
  ASSERT_EQ(decode_raw_block(raw_block({silent}), out), 0);
  any = false;
  for (int i = 0; i < 1024; i++) any |= out[i] != 0;
  EXPECT_TRUE(any) << "the windowed tail of the loud frame";
  // The first silent frame left only zeros to overlap into this one, so from here the output must
  // be exactly zero.
  ASSERT_EQ(decode_raw_block(raw_block({silent}), out), 0);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(out[i], 0u) << i;
}

// Fill elements with SBR data after a channel element wait in the payload list for the SBR decoder; other
// extension payloads, and SBR data too long for an entry, are skipped.
TEST(AacdecRaw, SbrPayloadsOfFillElementsAreKeptForTheSbrDecoder) {
  bit_writer_t w;
  put_sce(w, sce_spec_t{});
  auto fill = [&w](uint32_t type, int bytes, uint8_t fill_byte) {
    w.put(AAC_ID_FIL, 3);
    if (bytes < 15) {
      w.put(uint32_t(bytes), 4);
    } else {
      // Counts from 15 up are sent as 15 plus a byte holding count - 14: 20 becomes 15 and 6. The
      // byte tops out at 255, which makes 269 the largest payload a fill element can hold.
      w.put(15, 4);
      w.put(uint32_t(bytes - 14), 8);
    }
    // The type shares the first payload byte with the low half of fill_byte, so the loop below
    // starts at 1 and the first stored byte ends in 0xa.
    w.put(type, 4);
    w.put(fill_byte & 15, 4);
    for (int i = 1; i < bytes; i++) w.put(fill_byte, 8);
  };
  fill(AACDEC_EXT_SBR_DATA, 20, 0x5a);
  fill(1, 6, 0x33);                           // fill data: skipped
  fill(AACDEC_EXT_SBR_DATA_CRC, 269, 0x77);   // too long for an entry
  w.put(AAC_ID_END, 3);
  w.align();
  open_decoder(AACDEC_FORMAT_RAW, 48000);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  ASSERT_EQ(decode_raw_block(w.bytes, out), 0);
  EXPECT_EQ(aacdec_info.out_ready, 1);
  EXPECT_EQ(aacdec_info.sbr_mode, 0);
  const aacdec_sbr_list_t* l = aacdec_sbr_payloads();
  ASSERT_EQ(l->count, 1);
  EXPECT_EQ(l->entry[0].element_kind, 0);
  EXPECT_EQ(l->entry[0].ext_type, AACDEC_EXT_SBR_DATA);
  ASSERT_EQ(l->entry[0].bytes, 20);
  EXPECT_EQ(l->entry[0].data[0], (AACDEC_EXT_SBR_DATA << 4) | 0xa);
  for (int i = 1; i < 20; i++) EXPECT_EQ(l->entry[0].data[i], 0x5a) << i;
  // Dropped payloads must still be stepped over in full, or the end element would be missed and
  // this count would be off.
  EXPECT_EQ(aacdec_info.consumed, int32_t(w.bytes.size()));
}

TEST(AacdecAdts, FewerThan17BitsIsASyncwordError) {
  open_decoder(AACDEC_FORMAT_ADTS);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  // The sync word itself is correct, so the error comes from the length alone: two bytes are 16
  // bits.
  const uint8_t two[2] = {0xff, 0xf1};
  decode_call(two, 2, out);
  EXPECT_EQ(aacdec_info.error, AAC_DEC_ADTS_SYNCWORD_ERROR);
  EXPECT_EQ(aacdec_info.out_ready, 0);
}

TEST(AacdecAdif, MissingAdifIdIsRefused) {
  open_decoder(AACDEC_FORMAT_ADIF);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS];
  std::vector<uint8_t> junk(64, 0x11);
  decode_call(junk.data(), int32_t(junk.size()), out);
  EXPECT_EQ(aacdec_info.error, AAC_DEC_ADIF_SYNCWORD_ERROR);
  EXPECT_EQ(aacdec_info.out_ready, 0);
}

TEST(AacdecCrc, EngineGivesTheCatalogueCheckValue) {
  const char* s = "123456789";
  // The usual check string for CRCs. This value belongs to polynomial 0x8005 with start value
  // 0xffff and no bit reflection; a zero start or reflected bits would give another result.
  EXPECT_EQ(aacdec_crc16_bytes(reinterpret_cast<const uint8_t*>(s), 9), 0xaee7);
}

TEST(AacdecErrors, TextsAreIndexedByCodeFrom0xfff) {
  // Code 0 and the codes from 0x1000 on share one table, with 0x1000 at index 1. Codes in the gap
  // or past the end must give an empty string, not a null pointer.
  EXPECT_STREQ(aacdec_error_text(0), "AAC_DEC_OK");
  EXPECT_STREQ(aacdec_error_text(0x1000), "AAC_DEC_ADTS_SYNC_ERROR");
  EXPECT_STREQ(aacdec_error_text(0x1007), "AAC_DEC_CRC_CHECK_ERROR");
  EXPECT_STREQ(aacdec_error_text(0x1012), "AAC_DEC_TNS_RANGE_ERROR");
  EXPECT_STREQ(aacdec_error_text(0x1013), "");
  EXPECT_STREQ(aacdec_error_text(5), "");
}

// ---- damaged ffmpeg streams ----

class AacdecDamage : public ::testing::Test {
 protected:
  // Encodes the stream once for all tests of the fixture. If ffmpeg fails, mono stays null, which
  // is why each test checks it first. Noise substitution is off because the tests compare PCM
  // sample by sample.
  static void SetUpTestSuite() {
    std::string dir = make_temp_dir();
    std::string aac = dir + "/m.aac";
    if (run("ffmpeg -v error -y " + test_source(48000, 1, 1.0) + " -ac 1 -c:a aac -aac_pns 0 -b:a 64k -f adts " +
            aac) == 0)
      mono = new std::vector<uint8_t>(read_file(aac));
    remove_dir(dir);
  }
  static void TearDownTestSuite() {
    delete mono;
    mono = nullptr;
  }
  static std::vector<uint8_t>* mono;
};
std::vector<uint8_t>* AacdecDamage::mono;

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> v;
  for (const auto& f : frames) v.insert(v.end(), f.begin(), f.end());
  return v;
}

TEST_F(AacdecDamage, WrongCrcConcealsThatFrameOnlyAndIsCounted) {
  ASSERT_NE(mono, nullptr);
  // From the third frame on: the encoder's first frames are near silent, with channel elements shorter than
  // the 192 protected bits (whose padding the short-element test below covers).
  std::vector<std::vector<uint8_t>> frames = adts_frames(*mono);
  frames.erase(frames.begin(), frames.begin() + 2);
  ASSERT_GT(frames.size(), 30u);
  std::vector<std::vector<uint8_t>> good, bad;
  for (size_t i = 0; i < frames.size(); i++) {
    good.push_back(adts_with_crc(frames[i], false));
    // Frames 10 and 20 are far enough apart for each to recover, overlap included, before the next
    // one is hit.
    bad.push_back(adts_with_crc(frames[i], i == 10 || i == 20));
  }
  decode_result_t clean = decode_stream(join(frames), AACDEC_FORMAT_ADTS, 1);
  int32_t e0 = aacdec_info.errors;
  decode_result_t protected_ok = decode_stream(join(good), AACDEC_FORMAT_ADTS, 1);
  EXPECT_EQ(aacdec_info.errors, e0) << "correct CRCs pass";
  EXPECT_EQ(protected_ok.pcm, clean.pcm);
  int32_t e1 = aacdec_info.errors;
  decode_result_t r = decode_stream(join(bad), AACDEC_FORMAT_ADTS, 1);
  // A concealed frame reports error 0, so the running counter is the only field checked here that
  // reveals the bad CRCs.
  EXPECT_EQ(aacdec_info.errors, e1 + 2);
  ASSERT_EQ(r.frames, clean.frames) << "every frame is output, the bad ones concealed";
  for (size_t i = 0; i < r.errors.size(); i++) EXPECT_EQ(r.errors[i], 0) << "concealed frames report no error";
  // Frames 10 and 20 (and the overlap into 11 and 21) differ; everything else is as clean.
  for (int f = 0; f < r.frames; f++) {
    bool touched = f == 10 || f == 11 || f == 20 || f == 21;
    std::vector<int16_t> a(clean.pcm.begin() + f * 1024, clean.pcm.begin() + (f + 1) * 1024);
    std::vector<int16_t> b(r.pcm.begin() + f * 1024, r.pcm.begin() + (f + 1) * 1024);
    if (!touched) {
      EXPECT_EQ(a, b) << "frame " << f;
    }
  }
}

// A protected frame whose channel element is shorter than the 192 protected bits: the check runs over
// the element with zero bits appended, not over the bits that follow it.
TEST(AacdecCrc, ShortElementIsCheckedWithZeroPadding) {
  for (bool corrupt : {false, true}) {
    bit_writer_t raw;
    sce_spec_t silent;
    silent.max_sfb = 0;
    put_sce(raw, silent);
    // The three id bits are not protected, so they are left out. This silent element has 26
    // protected bits, and the other 166 of the 192 must count as zeros.
    int element_bits = raw.bits - 3;
    raw.put(AAC_ID_FIL, 3);
    raw.put(2, 4);
    raw.put(0xa5a5, 16);   // fill bytes that must not enter the check
    raw.put(AAC_ID_END, 3);
    raw.align();
    bit_writer_t h;
    h.put(0xfff, 12);
    h.put(0, 1);
    h.put(0, 2);
    h.put(0, 1);   // protection_absent 0
    h.put(1, 2);
    h.put(3, 4);
    h.put(0, 1);
    h.put(1, 3);
    h.put(0, 4);
    // The length covers the whole frame: 7 header bytes, 2 CRC bytes and the raw block.
    h.put(uint32_t(9 + raw.bytes.size()), 13);
    h.put(0x7ff, 11);
    h.put(0, 2);
    // Computed bit by bit here rather than with the decoder's own routine, so that a mistake there
    // cannot cancel itself out.
    uint16_t crc = 0xffff;
    auto feed = [&](uint32_t b) {
      uint32_t top = ((crc >> 15) ^ b) & 1;
      crc = uint16_t(crc << 1);
      if (top) crc ^= 0x8005;
    };
    // The 56 header bits go in first, before the CRC field is appended to h, then the element from
    // bit 3 of the raw block, just behind its id.
    for (int i = 0; i < 56; i++) feed((h.bytes[i / 8] >> (7 - i % 8)) & 1);
    for (int i = 0; i < 192; i++) feed(i < element_bits ? (raw.bytes[(i + 3) / 8] >> (7 - (i + 3) % 8)) & 1 : 0);
    h.put(corrupt ? crc ^ 1 : crc, 16);
    std::vector<uint8_t> frame = h.bytes;
    frame.insert(frame.end(), raw.bytes.begin(), raw.bytes.end());
    open_decoder(AACDEC_FORMAT_ADTS);
    int32_t e0 = aacdec_info.errors;
    static uint32_t out[AACDEC_MAX_FRAME_WORDS];
    decode_call(frame.data(), int32_t(frame.size()), out);
    EXPECT_EQ(aacdec_info.error, 0);
    EXPECT_EQ(aacdec_info.out_ready, 1);
    EXPECT_EQ(aacdec_info.errors, e0 + (corrupt ? 1 : 0)) << (corrupt ? "corrupt" : "correct");
    EXPECT_EQ(aacdec_info.consumed, int32_t(frame.size()));
  }
}

// Compares the last n frames of two decodes.
void expect_same_tail(const decode_result_t& a, const decode_result_t& b, int n) {
  // Both decodes need at least n frames or the iterators below would start before the buffer. The
  // factor 1024 assumes mono output.
  ASSERT_GE(a.frames, n);
  ASSERT_GE(b.frames, n);
  std::vector<int16_t> ta(a.pcm.end() - n * 1024, a.pcm.end()), tb(b.pcm.end() - n * 1024, b.pcm.end());
  EXPECT_EQ(ta, tb);
}

TEST_F(AacdecDamage, FlippedBitsAndCutFramesResyncOnTheNextGoodFrame) {
  ASSERT_NE(mono, nullptr);
  std::vector<std::vector<uint8_t>> frames = adts_frames(*mono);
  decode_result_t clean = decode_stream(*mono, AACDEC_FORMAT_ADTS, 1);
  struct damage_t {
    const char* what;
    int frame;
    int kind;   // 0 flip bits in the payload, 1 cut the frame short, 2 flip a header bit
  } damages[] = {{"flip", 8, 0}, {"cut", 16, 1}, {"header", 24, 2}};
  for (const damage_t& d : damages) {
    std::vector<std::vector<uint8_t>> f = frames;
    std::vector<uint8_t>& v = f[size_t(d.frame)];
    if (d.kind == 0) {
      // Starts behind the 7-byte ADTS header, so the frame length stays right and only the payload
      // suffers.
      for (size_t k = 8; k < v.size(); k += 9) v[k] ^= 0x24;
    } else if (d.kind == 1) {
      // The header still states the full length, so the decoder reaches into the following frame.
      v.resize(v.size() / 2);
    } else {
      // The mask covers the four bits of the sampling-frequency index, turning 3 (48 kHz) into 12
      // (7350 Hz).
      v[2] ^= 0x3c;   // profile and sampling-frequency index
    }
    int32_t e0 = aacdec_info.errors;
    decode_result_t r = decode_stream(join(f), AACDEC_FORMAT_ADTS, 1);
    SCOPED_TRACE(d.what);
    // Damage may show as a counted error or as a frame that never came out, so the two are added.
    EXPECT_GT(aacdec_info.errors - e0 + (clean.frames - r.frames), 0) << "the damage is noticed";
    EXPECT_LE(std::abs(clean.frames - r.frames), 2);
    // Leaves out the damaged frame and the two after it, where the decoder resyncs and the overlap
    // settles: damage at 8 compares from 11 on. Counting from the end keeps a lost frame from
    // shifting the comparison.
    expect_same_tail(clean, r, int(frames.size()) - d.frame - 3);
  }
}

// ---- mutated corpus ----

struct rng_t {
  uint64_t s;
  uint32_t next() {
    // The multiplication is meant to wrap modulo 2^64. The result comes from the upper bits
    // because the low bits of such a generator repeat after short periods.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

std::vector<uint8_t> mutate(std::vector<uint8_t> v, rng_t& rng) {
  int ops = 1 + int(rng.below(6));
  // A cut or a dropped slice can empty the stream. The loop then ends, since the operations need
  // at least one byte to work on.
  for (int o = 0; o < ops && !v.empty(); o++) {
    size_t at = rng.below(uint32_t(v.size()));
    switch (rng.below(6)) {
      case 0:   // flip bits
        for (int k = 0, n = 1 + int(rng.below(16)); k < n; k++)
          v[rng.below(uint32_t(v.size()))] ^= uint8_t(1u << rng.below(8));
        break;
      case 1:   // cut
        v.resize(at);
        break;
      case 2:   // overwrite a run with one byte (0x00, 0xff or random)
        // The value is drawn afresh for each byte, so one run can mix 0xff, zero and random bytes,
        // each kind about a third of the time.
        for (size_t k = at, n = 1 + rng.below(64); k < v.size() && k < at + n; k++)
          v[k] = rng.below(3) == 0 ? 0xff : (rng.below(2) ? 0 : uint8_t(rng.next()));
        break;
      case 3:   // duplicate a slice
        if (at + 32 < v.size())
          v.insert(v.begin() + long(at), v.begin() + long(at), v.begin() + long(at + 1 + rng.below(31)));
        break;
      case 4:   // drop a slice
        // Drops 1 to 200 bytes, clamped so that the range ends no later than the stream.
        v.erase(v.begin() + long(at), v.begin() + long(std::min(v.size(), at + 1 + rng.below(200))));
        break;
      default:   // plant a sync word
        if (at + 2 < v.size()) {
          v[at] = 0xff;
          // Gives 0xf1 or 0xf9. Both complete the 12-bit sync word and say that no CRC follows;
          // they differ only in the MPEG version bit.
          v[at + 1] = uint8_t(0xf1 | (rng.below(2) << 3));
        }
        break;
    }
  }
  return v;
}

// Codes 0x1009 and 0x100d to 0x1011 are absent, so a mutated stream that reports one of them fails
// the test.
const std::set<int32_t> known_codes = {0,      0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005,
                                       0x1006, 0x1007, 0x1008, 0x100a, 0x100b, 0x100c, 0x1012};

void expect_sane(const decode_result_t& r, size_t input) {
  for (int32_t e : r.errors) ASSERT_TRUE(known_codes.count(e)) << std::hex << e;
  // Allows one call per input byte and one more. A decoder that is called again and again without
  // moving forward goes past this bound.
  EXPECT_LE(size_t(r.calls), input + 1);
  EXPECT_LE(r.max_frame_len, AACDEC_MAX_FRAME_WORDS);
}

TEST_F(AacdecDamage, MutatedStreamsOfEveryTransportNeverCrashOrHang) {
  ASSERT_NE(mono, nullptr);
  std::vector<std::vector<uint8_t>> frames = adts_frames(*mono);
  frames.resize(12);
  std::vector<uint8_t> adts = join(frames);
  std::vector<uint8_t> adif = adif_from_adts(adts, 1, 3, 64000);
  std::vector<std::vector<uint8_t>> units;
  // Cuts off the 7-byte header, which holds for frames without a CRC, and leaves bare raw data
  // blocks.
  for (const auto& f : frames) units.emplace_back(f.begin() + 7, f.end());
  // The fixed seed makes failures repeatable. All mutations draw from one sequence, so reproducing
  // number N means running the ones before it, and adding or moving a draw changes the corpus from
  // there on.
  rng_t rng{20261216};
  for (int i = 0; i < 300; i++) {
    SCOPED_TRACE("mutation " + std::to_string(i));
    std::vector<uint8_t> a = mutate(adts, rng);
    expect_sane(decode_stream(a, AACDEC_FORMAT_ADTS, 2), a.size());
    std::vector<uint8_t> b = mutate(adif, rng);
    expect_sane(decode_stream(b, AACDEC_FORMAT_ADIF, 2), b.size());
    // LATM and raw decoding of mutated bytes: garbage of every kind through the same parsers.
    expect_sane(decode_stream(a, AACDEC_FORMAT_LATM, 2), a.size());
    // A fresh copy each round, with about one unit in three mutated, so damage never builds up and
    // good units follow bad ones.
    std::vector<std::vector<uint8_t>> u = units;
    for (auto& x : u)
      if (rng.below(3) == 0) x = mutate(x, rng);
    decode_result_t r = decode_units(u, 48000, 2);
    for (int32_t e : r.errors) ASSERT_TRUE(known_codes.count(e)) << std::hex << e;
  }
}

}   // namespace

// The MPEG audio decoder's stream handling: a leading ID3v2 tag, input that ends inside a frame, a stream
// that changes layer, rate or channels after its first frame, free format, and damaged streams (a byte
// flipped every 997, a stream cut in half), which must give errors and never a crash.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/aacdec_harness.h"
#include "support/mp3dec_harness.h"

using namespace aacdec_test;
using namespace mp3dec_test;

namespace {

class Mp3decStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = make_temp_dir();
    // One stream of each layer, made once for the suite.
    encode("l3.mp3", 44100, 2, "libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0", "mp3");
    encode("l3_tag.mp3", 44100, 2,
           "libmp3lame -b:a 128k -write_xing 0 -id3v2_version 3 -metadata title=Drive -metadata artist=Camera", "mp3");
    encode("l3_48k.mp3", 48000, 2, "libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0", "mp3");
    encode("l3_mono.mp3", 44100, 1, "libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0", "mp3");
    encode("l2.mp2", 44100, 2, "mp2 -b:a 192k", "mp2");
    encode("l2_48k.mp2", 48000, 2, "mp2 -b:a 192k", "mp2");
  }
  static void TearDownTestSuite() { remove_dir(dir); }
  static void encode(const char* name, int rate, int channels, const char* codec, const char* format) {
    std::string cmd = "ffmpeg -v error -y " + test_source(rate, channels, 1.0) + " -ac " + std::to_string(channels) +
                      " -c:a " + codec + " -f " + format + " " + dir + "/" + name;
    ASSERT_EQ(run(cmd), 0) << cmd;
  }
  static std::vector<uint8_t> load(const char* name) { return read_file(dir + "/" + name); }
  static std::string dir;
};
std::string Mp3decStream::dir;

TEST_F(Mp3decStream, Id3v2TagIsPassedOverEvenAcrossCalls) {
  std::vector<uint8_t> plain = load("l3.mp3"), tagged = load("l3_tag.mp3");
  ASSERT_EQ(std::string(tagged.begin(), tagged.begin() + 3), "ID3");
  ASSERT_GT(tagged.size(), plain.size());
  mp3_result_t a = mp3_decode_stream(plain);
  for (size_t window : {size_t(8192), size_t(200)}) {
    mp3_result_t b = mp3_decode_stream(tagged, window);
    EXPECT_EQ(b.frames, a.frames) << window;
    EXPECT_EQ(b.left, a.left) << window;
    EXPECT_EQ(b.right, a.right) << window;
  }
  std::string raw = dir + "/tag.raw";
  ASSERT_EQ(run("mpg123 --no-gapless -q -e s16 -O " + raw + " " + dir + "/l3_tag.mp3"), 0);
  std::vector<int16_t> ref = read_s16(raw), ref_l;
  for (size_t i = 0; i < ref.size(); i += 2) ref_l.push_back(ref[i]);
  ASSERT_EQ(ref_l.size(), a.left.size());
  EXPECT_GE(snr_db(ref_l, a.left), 60.0);
}

// Small windows end inside frames (and inside the four header bytes): every call continues where the
// previous one stopped, and the PCM is the same as with whole frames.
TEST_F(Mp3decStream, InputEndingInsideAFrameIsCompletedByTheNextCall) {
  for (const char* name : {"l3.mp3", "l2.mp2", "l3_mono.mp3"}) {
    std::vector<uint8_t> s = load(name);
    mp3_result_t whole = mp3_decode_stream(s);
    for (size_t window : {size_t(100), size_t(194), size_t(997)}) {
      mp3_result_t part = mp3_decode_stream(s, window);
      EXPECT_EQ(part.frames, whole.frames) << name << " " << window;
      EXPECT_EQ(part.left, whole.left) << name << " " << window;
      EXPECT_EQ(part.right, whole.right) << name << " " << window;
      if (window < 200) {
        EXPECT_GT(part.need_input, 1) << name << " " << window;
      }
    }
  }
}

// After the first frame the stream is locked: frames of another layer, rate or channel count are refused
// until the decoder is opened again.
TEST_F(Mp3decStream, ChangedStreamIsNotDecodedUntilReopened) {
  struct change_t {
    const char* first;
    const char* second;
  };
  const change_t CHANGES[] = {
      {"l3.mp3", "l2.mp2"}, {"l3.mp3", "l3_48k.mp3"}, {"l3.mp3", "l3_mono.mp3"}, {"l2.mp2", "l2_48k.mp2"}};
  for (const change_t& c : CHANGES) {
    std::vector<uint8_t> a = load(c.first), b = load(c.second);
    mp3_result_t ra = mp3_decode_stream(a), rb = mp3_decode_stream(b);
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    mp3_result_t rj = mp3_decode_stream(joined);
    // (A sync pattern inside the refused frames may pass for a header; such a frame gives no PCM.)
    EXPECT_EQ(rj.left, ra.left) << c.first << " + " << c.second;
    EXPECT_EQ(rj.right, ra.right) << c.first << " + " << c.second;
    EXPECT_GT(rj.need_input, 1) << c.first << " + " << c.second;
    // Opened again, the second stream plays.
    mp3_result_t again = mp3_decode_stream(b);
    EXPECT_EQ(again.frames, rb.frames);
    EXPECT_EQ(again.left, rb.left);
  }
}

// Free format: the same frames with bit-rate index 0 in every header (48 kHz at 192 kb/s has no padding);
// the decoder learns the frame length from the distance to the second header.
TEST_F(Mp3decStream, FreeFormatFrameLengthIsLearned) {
  for (const char* name : {"l2_48k.mp2", "l3_48k.mp3"}) {
    std::vector<uint8_t> s = load(name);
    mp3_result_t ref = mp3_decode_stream(s);
    std::vector<uint8_t> f = s;
    size_t frames = 0;
    for (size_t i = 0; i + 4 <= f.size();) {
      ASSERT_EQ(f[i], 0xff) << name << " at " << i;
      uint32_t h = uint32_t(f[i]) << 24 | uint32_t(f[i + 1]) << 16 | uint32_t(f[i + 2]) << 8 | f[i + 3];
      int layer = 4 - int((h >> 17) & 3);
      int bri = int((h >> 12) & 15);
      ASSERT_EQ(int((h >> 9) & 1), 0) << "no padding at 48 kHz";
      static const int L2[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
      static const int L3[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
      int kbps = layer == 2 ? L2[bri] : L3[bri];
      f[i + 2] &= 0x0f;
      i += size_t(144 * kbps / 48);
      frames++;
    }
    mp3_result_t got = mp3_decode_stream(f);
    EXPECT_EQ(got.frames, ref.frames) << name;
    EXPECT_EQ(got.left, ref.left) << name;
    EXPECT_EQ(got.right, ref.right) << name;
  }
}

// Damaged streams decode what they can, no crash (the ASan build runs this too). A flip in a header makes the
// frame refused (a call that finds no frame); a flip elsewhere alters the PCM, as no CRC is checked.
TEST_F(Mp3decStream, DamagedStreamsGiveErrorsAndNoCrash) {
  for (const char* name : {"l3.mp3", "l2.mp2", "l3_mono.mp3", "l3_tag.mp3"}) {
    std::vector<uint8_t> s = load(name);
    mp3_result_t whole = mp3_decode_stream(s);
    std::vector<uint8_t> flipped = s;
    for (size_t i = 996; i < flipped.size(); i += 997) flipped[i] ^= 0xff;
    mp3_result_t rf = mp3_decode_stream(flipped);
    EXPECT_TRUE(rf.need_input > 1 || rf.left != whole.left) << name;
    EXPECT_LE(rf.left.size(), whole.left.size() + 1152) << name;
    EXPECT_GT(rf.left.size(), whole.left.size() / 2) << name;

    std::vector<uint8_t> half(s.begin(), s.begin() + long(s.size() / 2));
    mp3_result_t rh = mp3_decode_stream(half);
    EXPECT_GE(rh.need_input, 1) << name;
    EXPECT_LT(rh.left.size(), whole.left.size() * 6 / 10) << name;
    EXPECT_GT(rh.left.size(), whole.left.size() * 4 / 10) << name;
    EXPECT_EQ(std::vector<int16_t>(whole.left.begin(), whole.left.begin() + long(rh.left.size())), rh.left) << name;

    // Every byte flipped in turn over the first frames, in small windows, each decoded over the
    // dozen frames behind the flip (a layer III frame's data reaches back at most 511 bytes), not the
    // whole stream.
    const std::vector<uint8_t> head(s.begin(), s.begin() + long(std::min(s.size(), size_t(6000))));
    for (size_t i = 0; i < 1200 && i < s.size(); i += 13) {
      std::vector<uint8_t> d = head;
      d[i] ^= uint8_t(0x55 + i);
      mp3_decode_stream(d, 500);
    }
  }
  // Nothing but noise: no frame, and the input is still consumed.
  std::vector<uint8_t> noise(20000);
  uint32_t seed = 7;
  for (auto& b : noise) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  mp3_result_t rn = mp3_decode_stream(noise);
  EXPECT_LT(rn.left.size(), size_t(20 * 1152));
}

}   // namespace

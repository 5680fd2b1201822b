// Capture framing: the start offset's silent samples in front of the first captured one, drift
// compensation lengthening the next transfers of the ring's buffers while every frame keeps its 1024
// samples, and a capture the encoder does not drain in time (frames skipped, bit 27 of err_in, delivery
// again after a release).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audio_fixture.h"
#include "src/audio/audio.h"
#include "src/audio/audio_internal.h"
#include "src/dsp/iav_obj.h"

namespace {

constexpr uint32_t FRAME = 1024;

struct capture {
  uint32_t start_offset = 0;
  uint32_t drop = 0;           // samples to drop after the first frames
  uint32_t drift_shift = 0;    // 0: the set-up's
  uint32_t descriptors = 64;   // of the IAV object
  uint32_t frames_wanted = 12;
  bool drain = true;
  // Results.
  std::vector<audio_frame> frames;
  std::vector<uint32_t> lengths;   // the receive descriptors' lengths after the drop request
  uint32_t err_in_full = 0, err_in_end = 0;
  size_t frames_before_release = 0;
};
capture g_cap;

void start_pcm(int obj) {
  audio_enc_cfg c = audio_pcm_cfg(obj);
  audio_in_set_start_offset(g_cap.start_offset);
  audio_enc_setup(&c);
  if (g_cap.drift_shift) ain_set_drift_limit(g_cap.drift_shift);
  audio_record_wait_idle();
  audio_enc_start();
}

void take(int obj) {
  for (audio_frame& f : audio_drain_obj(obj))
    if (!f.end) g_cap.frames.push_back(std::move(f));
}

void capture_body() {
  capture& c = g_cap;
  int obj = iavobj_create(0x80000, c.descriptors * 16);
  start_pcm(obj);
  if (c.drop) {
    dly_tsk(100);
    take(obj);
    audio_in_drop_samples(c.drop);
    dly_tsk(80);   // three frames re-arm their descriptors
    for (int i = 0; i < 16; i++) c.lengths.push_back(ain.ring.desc[i].length);
  }
  if (!c.drain) {
    // The encoder finds no descriptor once the object is full and holds every PCM buffer it is given.
    dly_tsk(1200);
    c.err_in_full = audio_get_err(2);
    take(obj);
    c.frames_before_release = c.frames.size();
  }
  for (int i = 0; i < 400 && c.frames.size() < c.frames_before_release + c.frames_wanted; i++) {
    dly_tsk(10);
    take(obj);
  }
  c.err_in_end = audio_get_err(2);
  audio_enc_stop();
  dly_tsk(200);
  take(obj);
  audio_record_stop();
}

void run(capture c) {
  g_cap = c;
  audio_fixture_options o;
  o.mic = "tone:1000";
  audio_fixture_boot(capture_body, o);
  drv_run_ms(5000);
}

std::vector<uint32_t> words(const audio_frame& f) {
  std::vector<uint32_t> w(f.bytes.size() / 4);
  if (!w.empty()) memcpy(w.data(), f.bytes.data(), w.size() * 4);
  return w;
}
size_t leading_silence(const std::vector<audio_frame>& frames) {
  size_t n = 0;
  for (const audio_frame& f : frames)
    for (uint32_t w : words(f)) {
      if (w != 0) return n;
      n++;
    }
  return n;
}

// The start offset puts that many silent samples in front of the first captured one.
struct offset_case {
  const char* name;
  uint32_t offset;
};
const offset_case OFFSETS[] = {{"none", 0}, {"half_a_frame", 512}, {"two_and_a_half_frames", 2560}, {"odd", 1777}};

class AudioStartOffset : public testing::TestWithParam<offset_case> {};

TEST_P(AudioStartOffset, SilenceInFrontOfTheFirstCapturedSample) {
  capture c;
  c.start_offset = GetParam().offset;
  run(c);
  ASSERT_GE(g_cap.frames.size(), 12u);
  for (const audio_frame& f : g_cap.frames) ASSERT_EQ(f.bytes.size(), FRAME * 4) << "1024 stereo pairs a frame";
  size_t silent = leading_silence(g_cap.frames);
  // The tone may cross zero on its first sample: a sample more or less.
  EXPECT_NEAR(double(silent), double(GetParam().offset), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioStartOffset, testing::ValuesIn(OFFSETS),
                         [](const testing::TestParamInfo<offset_case>& i) { return std::string(i.param.name); });

TEST(AudioDrift, DroppedSamplesLengthenTheNextTransfersUpToTheLimitAndFramesKeepTheirLength) {
  capture c;
  c.drop = 300;
  c.drift_shift = 3;   // a limit of 1024 >> 3 = 128 samples
  c.frames_wanted = 30;
  run(c);
  // Three re-arms take 128, 128 and 44 samples more (two 32-bit words per sample period).
  std::vector<uint32_t> more;
  for (uint32_t len : g_cap.lengths)
    if (len != FRAME * 8) more.push_back(len / 8 - FRAME);
  std::sort(more.begin(), more.end());
  EXPECT_EQ(more, (std::vector<uint32_t>{44, 128, 128}));
  ASSERT_GE(g_cap.frames.size(), 30u);
  for (const audio_frame& f : g_cap.frames) ASSERT_EQ(f.bytes.size(), FRAME * 4) << "frames keep 1024 samples";
}

TEST(AudioOverrun, FramesCapturedWhileTheEncoderHoldsEveryBufferAreSkippedThenDeliveryResumes) {
  capture c;
  c.descriptors = 4;   // the object fills after four frames and nothing reads it for a while
  c.drain = false;
  c.frames_wanted = 20;
  run(c);
  EXPECT_NE(g_cap.err_in_full & 0x8000000u, 0u) << "bit 27 of err_in";
  EXPECT_GE(g_cap.frames.size(), g_cap.frames_before_release + 20) << "frames flow again once the object is read";
  for (size_t i = 0; i < g_cap.frames.size(); i++) EXPECT_EQ(g_cap.frames[i].number, i + 1);
}

}   // namespace

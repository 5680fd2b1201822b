// Capture framing: the start offset's silent samples in front of the first captured one, drift
// compensation lengthening the next transfers of the ring's buffers while every frame keeps its 1024
// samples, and a capture whose coded stream nobody reads for a while (frames dropped by the encoder,
// told once, delivery again once the stream is read).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio_fixture.h"
#include "dsp_fixture.h"
#include "board_prints.h"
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
  int hold_ms = 1200;   // without drain: how long nothing reads the object
  // Results.
  std::vector<audio_frame> frames;
  std::vector<uint32_t> lengths;   // the receive descriptors' lengths after the drop request
  uint32_t err_in_full = 0, err_in_end = 0;
  size_t frames_before_release = 0;
  uint32_t sync = 0;   // the input's sync word while capturing
  std::string mic = "tone:1000";
  int mute_at_ms = 0;          // mute the input this long after the start, unmute 400 ms later
  int noise_floor_at_ms = 0;   // measure the noise floor over 16 frames from this long after the start
  uint32_t agc_bits = 0;       // option bits of the gain controls
  preproc_agc agc{};
  uint8_t muted_in = 0xff, muted_enc = 0xff, unmuted_in = 0xff, unmuted_enc = 0xff;
  std::vector<uint32_t> gains;   // the gain control's codec gain after each frame's analysis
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

// Called by the input task's analysis of every frame, after the gain controls.
void record_gain(const ain_pcm_cb_rec*) { g_cap.gains.push_back(preproc_agc_blk.gain); }

void capture_body() {
  capture& c = g_cap;
  int obj = iavobj_create(0x80000, c.descriptors * 16);
  if (c.agc_bits) {
    preproc_agc_blk = c.agc;
    ain.ring.pcm_callback = record_gain;
    ain.opt_word |= c.agc_bits | 1u << 10;
  }
  start_pcm(obj);
  // The gain controls judge the level the noise-floor measurement takes: a long one runs beside them.
  if (c.agc_bits) audio_in_set_block(7);
  dly_tsk(30);
  c.sync = audio_in_get_sync_word();
  if (c.noise_floor_at_ms) {
    audio_in_flag_set();   // the level meter
    dly_tsk(c.noise_floor_at_ms);
    audio_in_set_block(0);
  }
  if (c.mute_at_ms) {
    dly_tsk(c.mute_at_ms);
    take(obj);
    audio_in_mute(0);
    for (int i = 0; i < 4; i++) {
      dly_tsk(100);
      take(obj);
    }
    audio_in_get_state(&c.muted_in);
    audio_enc_get_state(&c.muted_enc);
    audio_in_unmute(0);
    dly_tsk(50);
    audio_in_get_state(&c.unmuted_in);
    audio_enc_get_state(&c.unmuted_enc);
  }
  if (c.drop) {
    dly_tsk(100);
    take(obj);
    audio_in_drop_samples(c.drop);
    dly_tsk(80);   // three frames re-arm their descriptors
    for (int i = 0; i < 16; i++) c.lengths.push_back(ain.ring.desc[i].length);
  }
  if (!c.drain) {
    // The encoder finds no descriptor once the object is full: it holds the PCM buffers 12 frames' time,
    // then gives each back unencoded.
    dly_tsk(c.hold_ms);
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
  o.mic = c.mic;
  audio_fixture_boot(capture_body, o);
  drv_run_ms(static_cast<uint32_t>(3800 + (c.drain ? 1200 : c.hold_ms)));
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
  // Each frame's time word is the capture time of its first sample on the 90 kHz clock: the sync word
  // is the time of the first captured sample, the silence lies before it.
  for (size_t i = 0; i < g_cap.frames.size(); i++) {
    double want = double(g_cap.sync) + (double(i) * FRAME - GetParam().offset) * 90000.0 / 48000.0;
    int64_t got = g_cap.frames[i].time, w = static_cast<int64_t>(std::floor(want)) & 0x3fffffff;
    EXPECT_LE(std::abs(got - w), 1) << "frame " << i;
  }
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

// A short hold, and one long enough for both tasks' command queues to fill were the encoder to hold
// the buffers all along: the input's events waiting for the held encoder, the receive ring's
// frame-done messages waiting for the input (the encoder's release of a buffer then found the input's
// queue full, and each task waited on the other for good). The encoder drops the frames instead,
// saying so once, and the input never has to skip any ("AIN PCM Full" for each, bit 27 of err_in).
struct overrun_case {
  const char* name;
  int hold_ms;
};
const overrun_case OVERRUNS[] = {{"one_second", 1200}, {"both_queues_fill", 3500}};

class AudioOverrun : public testing::TestWithParam<overrun_case> {};

TEST_P(AudioOverrun, FramesCapturedWhileNothingReadsTheStreamAreDroppedOnceToldThenDeliveryResumes) {
  capture c;
  c.descriptors = 4;   // the object fills after four frames and nothing reads it for a while
  c.drain = false;
  c.hold_ms = GetParam().hold_ms;
  c.frames_wanted = 20;
  run(c);
  EXPECT_EQ(g_cap.err_in_full & 0x8000000u, 0u) << "bit 27 of err_in";
  EXPECT_EQ(dsp_prints_with("AIN PCM Full").size(), 0u);
  EXPECT_EQ(dsp_prints_with("sound frames dropped until the stream is read again").size(), 1u);
  EXPECT_GE(g_cap.frames.size(), g_cap.frames_before_release + 20) << "frames flow again once the object is read";
  for (size_t i = 0; i < g_cap.frames.size(); i++) EXPECT_EQ(g_cap.frames[i].number, i + 1);
  // The skipped frames' time is left out: the frames after them keep their place on the clock.
  uint32_t gap = 0;
  for (size_t i = 1; i < g_cap.frames.size(); i++) {
    uint32_t step = (g_cap.frames[i].time - g_cap.frames[i - 1].time) & 0x3fffffff;
    EXPECT_EQ(step % 1920, 0u) << "frame " << i;
    gap = std::max(gap, step);
  }
  EXPECT_GT(gap, 1920u) << "a step over the skipped frames";
}
INSTANTIATE_TEST_SUITE_P(Holds, AudioOverrun, testing::ValuesIn(OVERRUNS),
                         [](const testing::TestParamInfo<overrun_case>& i) { return std::string(i.param.name); });

// Mute while recording: the input fades out and goes on delivering silent frames, the encoder encodes
// them quietly; the unmute fades back in. The frames stay continuous on the capture clock throughout.
TEST(AudioInputMute, SilentFramesFlowOnWhileMutedAndTheToneReturnsAfterTheUnmute) {
  capture c;
  c.mute_at_ms = 300;
  c.frames_wanted = 70;
  run(c);
  EXPECT_EQ(g_cap.muted_in, 7);
  EXPECT_EQ(g_cap.muted_enc, 5);
  EXPECT_EQ(g_cap.unmuted_in, 2);
  EXPECT_EQ(g_cap.unmuted_enc, 2);
  ASSERT_GE(g_cap.frames.size(), 70u);
  size_t silent = 0, loud_before = 0, loud_after = 0;
  for (size_t i = 0; i < g_cap.frames.size(); i++) {
    const audio_frame& f = g_cap.frames[i];
    EXPECT_EQ(f.number, i + 1);
    if (i) {
      EXPECT_EQ((f.time - g_cap.frames[i - 1].time) & 0x3fffffff, 1920u) << "frame " << i;
    }
    std::vector<uint32_t> w = words(f);
    bool zero = std::all_of(w.begin(), w.end(), [](uint32_t x) { return x == 0; });
    if (zero)
      silent++;
    else
      (silent ? loud_after : loud_before)++;
  }
  EXPECT_GE(silent, 12u) << "about 400 ms of silence less the fade";
  EXPECT_GE(loud_before, 5u);
  EXPECT_GE(loud_after, 10u);
}

// The noise floor over 16 frames of a tone of amplitude 16384: the average of the level meter's
// level (the mean of 2 x^2, about 16384^2) and the largest peak (2 x 16384^2, the tone's crest).
TEST(AudioNoiseFloor, SixteenFramesOfAToneGiveItsPowerAndItsPeak) {
  capture c;
  c.noise_floor_at_ms = 100;
  c.frames_wanted = 30;
  run(c);
  unsigned avg = 0, max = 0;
  int found = 0;
  for (const board_print_line& l : board_debug_lines())
    if (sscanf(l.text.c_str(), "Enviornment Noise Floor [AVG:Max] = %08X:%08X", &avg, &max) == 2) found++;
  ASSERT_EQ(found, 1) << "one report at the end of the measurement";
  EXPECT_NEAR(double(avg), 16384.0 * 16384.0, 0.01 * 16384.0 * 16384.0);
  EXPECT_NEAR(double(max), double(0x20000000), 0.001 * 0x20000000) << "2 x 16384^2 at the crest";
  EXPECT_EQ(audio_in_block_enabled(), 0u) << "the measurement ends by itself";
}

// Gain control A gates a quiet input: after every two quiet frames the codec gain steps down by one
// to the gate gain; after every two loud frames it steps back up to the nominal gain.
TEST(AudioGainControl, TheGateStepsTheGainDownInSilenceAndBackUpWithSound) {
  std::string dir = audio_temp_dir(), wav = dir + "/mic.wav";
  audio_run(
      "ffmpeg -v error -f lavfi -i sine=f=1000:r=48000:d=0.4 -f lavfi -i anullsrc=r=48000:cl=mono:d=0.8 -f lavfi "
      "-i sine=f=1000:r=48000:d=1.2 -filter_complex '[0][1][2]concat=n=3:v=0:a=1' -ac 2 -c:a pcm_s16le -y " +
      wav);
  capture c;
  c.mic = wav;
  c.agc_bits = 1u << 15;
  c.agc.gate_thr = 1000000;
  c.agc.quiet_frames = c.agc.loud_frames = 2;
  c.agc.gate_gain = 10;
  c.agc.nominal_gain = c.agc.gain = 20;
  c.frames_wanted = 85;
  c.descriptors = 128;
  run(c);
  const std::vector<uint32_t>& g = g_cap.gains;
  ASSERT_GE(g.size(), 80u);
  EXPECT_EQ(*std::min_element(g.begin(), g.end()), 10u) << "down to the gate gain";
  EXPECT_EQ(g.back(), 20u) << "back at the nominal gain";
  EXPECT_EQ(preproc_agc_blk.gated, 0u);
  for (size_t i = 1; i < g.size(); i++) EXPECT_LE(std::abs(int(g[i]) - int(g[i - 1])), 1) << "frame " << i;
  // The steps come two frames apart.
  size_t changes = 0;
  for (size_t i = 2; i < g.size(); i++)
    if (g[i] != g[i - 1]) {
      changes++;
      EXPECT_EQ(g[i - 1], g[i - 2]) << "frame " << i;
    }
  EXPECT_EQ(changes, 20u);
  audio_run("rm -rf " + dir);
}

// Gain control B on a loud input steps the gain down to its floor, at most every fourth frame.
TEST(AudioGainControl, SteppingControlHoldsThreeFramesBetweenSteps) {
  capture c;
  c.agc_bits = 1u << 13;
  c.agc.hi_thr = 100000000;   // the tone's level is about 2.7e8
  c.agc.floor_gain = 4;
  c.agc.step_down = 2;
  c.agc.hold_reload = 3;
  c.agc.nominal_gain = 12;
  c.agc.gain = 20;
  c.frames_wanted = 50;
  run(c);
  const std::vector<uint32_t>& g = g_cap.gains;
  ASSERT_GE(g.size(), 40u);
  std::vector<uint32_t> steps;
  std::vector<size_t> at;
  for (size_t i = 0; i < g.size(); i++)
    if (i == 0 ? g[0] != 20 : g[i] != g[i - 1]) {
      steps.push_back(g[i]);
      at.push_back(i);
    }
  EXPECT_EQ(steps, (std::vector<uint32_t>{18, 16, 14, 12, 10, 8, 6, 4}));
  for (size_t i = 1; i < at.size(); i++) EXPECT_EQ(at[i] - at[i - 1], 4u);
}

}   // namespace

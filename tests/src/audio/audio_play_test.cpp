// Playback: ADTS frames (and an MP3 file's pieces) placed in an audio-decode IAV object, decoded by the decoder task
// and played by the output task through the transmit ring to the speaker model, judged against ffmpeg's decode of the
// same stream; pause and resume, underrun, the stop's ramp, and beeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_fixture.h"
#include "io.h"
#include "src/audio/audio.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"

namespace {

struct stream {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int16_t> ref;   // ffmpeg's decode, interleaved stereo
};

// A stereo AAC-LC stream of a 997 Hz tone (left) and 1511 Hz (right) in ADTS, without noise
// substitution, split into its frames; and ffmpeg's decode of it.
stream make_stream(const std::string& dir, double seconds) {
  stream s;
  std::string aac = dir + "/in.aac", raw = dir + "/ref.raw";
  audio_run(
      "ffmpeg -v error -f lavfi -i sine=f=997:r=48000 -f lavfi -i sine=f=1511:r=48000 -filter_complex "
      "'[0][1]amerge=inputs=2' -t " +
      std::to_string(seconds) + " -c:a aac -aac_pns 0 -b:a 192k -f adts -y " + aac);
  audio_run("ffmpeg -v error -i " + aac + " -f s16le -y " + raw);
  std::vector<uint8_t> b = audio_read_file(aac);
  for (size_t at = 0; at + 7 <= b.size();) {
    size_t len = (size_t(b[at + 3] & 3) << 11) | (size_t(b[at + 4]) << 3) | (b[at + 5] >> 5);
    if (b[at] != 0xff || len < 7 || at + len > b.size()) break;
    s.frames.emplace_back(b.begin() + at, b.begin() + at + len);
    at += len;
  }
  s.ref = audio_read_s16(raw);
  return s;
}

// A stereo MP3 of the same tones at 48 kb/s per channel (LAME, no Xing frame), cut into 1000-byte pieces as a
// sound file is read; and mpg123's decode of it.
stream make_mp3_stream(const std::string& dir, double seconds) {
  stream s;
  std::string mp3 = dir + "/in.mp3", raw = dir + "/ref.raw";
  audio_run(
      "ffmpeg -v error -f lavfi -i sine=f=997:r=48000 -f lavfi -i sine=f=1511:r=48000 -filter_complex "
      "'[0][1]amerge=inputs=2' -t " +
      std::to_string(seconds) + " -c:a libmp3lame -b:a 96k -write_xing 0 -f mp3 -y " + mp3);
  audio_run("mpg123 --no-gapless -q -e s16 -O " + raw + " " + mp3);
  std::vector<uint8_t> b = audio_read_file(mp3);
  for (size_t at = 0; at < b.size(); at += 1000)
    s.frames.emplace_back(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + 1000)));
  s.ref = audio_read_s16(raw);
  return s;
}

struct playback {
  stream in;
  uint8_t format = AUDIO_FMT_AAC;
  size_t first_part = 0;    // frames given before the start
  bool last_flag = true;    // the stream's last frame carries the end flag
  int pause_after_ms = 0;   // pause, wait 400 ms, resume
  int underrun_ms = 0;      // give the rest only after this long
  bool stop_in_underrun = false;
  uint16_t fades = 0;
  // Results.
  uint8_t paused_dec = 0xff, paused_out = 0xff;
  int ended = -1;
  uint32_t err_out = 0, err_dec = 0;
  uint8_t final_dec = 0xff, final_out = 0xff;
};
playback g_play;
int g_obj;
size_t g_given;

void give(size_t upto) {
  playback& p = g_play;
  for (; g_given < upto && g_given < p.in.frames.size(); g_given++) {
    const std::vector<uint8_t>& f = p.in.frames[g_given];
    int64_t wp = iavobj_get_bits_wp(g_obj);
    memcpy(dram_ptr(static_cast<uint32_t>(wp)), f.data(), f.size());
    iavobj_write_bits(g_obj, static_cast<uint32_t>(f.size()));
    bool last = p.last_flag && g_given + 1 == p.in.frames.size();
    bits_info_t d{static_cast<uint32_t>(g_given + 1), static_cast<uint32_t>(g_given * 1920), static_cast<uint32_t>(wp),
                  static_cast<uint32_t>(f.size() << 8 | (last ? 1 : 0))};
    iavobj_write_desc(g_obj, &d);
  }
}

void play_body() {
  playback& p = g_play;
  g_obj = iavobj_create(0x100000, 16 * 1024);
  g_given = 0;
  give(p.first_part ? p.first_part : p.in.frames.size());
  if (p.fades) audio_out_set_fades(p.fades, p.fades);
  audio_dec_cfg c{};
  c.format = p.format;
  c.iav_obj = static_cast<uint8_t>(g_obj);
  c.dec_mode = 1;
  c.dec_param = 2;   // ADTS
  c.rate = 48000;
  c.channels = 2;
  c.sample_width = 16;
  audio_dec_setup(&c);
  audio_playback_wait_idle();
  audio_dec_start();
  audio_playback_wait_running();
  if (p.pause_after_ms) {
    dly_tsk(p.pause_after_ms);
    audio_out_pause();
    audio_playback_wait_paused();
    audio_dec_get_state(&p.paused_dec);
    audio_out_get_state(&p.paused_out);
    dly_tsk(400);
    audio_dec_resume();
  }
  if (p.underrun_ms) {
    dly_tsk(p.underrun_ms);
    p.err_out = audio_get_err(3);
    p.err_dec = audio_get_err(0);
    if (p.stop_in_underrun) {
      audio_out_stop();
    } else {
      give(p.in.frames.size());
    }
  }
  p.ended = audio_playback_wait_idle();
  if (p.ended) p.ended = audio_playback_wait_idle();
  audio_dec_get_state(&p.final_dec);
  audio_out_get_state(&p.final_out);
  audio_playback_stop_wait();
}

std::vector<int16_t> speaker(const std::string& wav) {
  std::vector<uint8_t> b = audio_read_file(wav);
  std::vector<int16_t> out;
  if (b.size() <= 44) return out;
  out.resize((b.size() - 44) / 2);
  memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

// Removes runs of 8 or more silent pairs (what the speaker plays while nothing is sent).
std::vector<int16_t> without_silence(const std::vector<int16_t>& s) {
  std::vector<int16_t> out;
  size_t n = s.size() / 2;
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && s[2 * j] == 0 && s[2 * j + 1] == 0) j++;
    if (j > i) {
      if (j - i < 8) out.insert(out.end(), s.begin() + 2 * i, s.begin() + 2 * j);
      i = j;
    } else {
      out.push_back(s[2 * i]);
      out.push_back(s[2 * i + 1]);
      i++;
    }
  }
  return out;
}

// SNR of what played against the reference, the two aligned at their first loud sample.
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
  auto loud = [](const std::vector<int16_t>& v) {
    for (size_t i = 0; i < v.size(); i++)
      if (std::abs(v[i]) > 1000) return i & ~size_t{1};
    return v.size();
  };
  size_t r0 = loud(ref), g0 = loud(got);
  double sig = 0, err = 0;
  for (size_t i = 0; r0 + i < ref.size() && g0 + i < got.size(); i++) {
    double x = ref[r0 + i], y = got[g0 + i];
    sig += x * x;
    err += (x - y) * (x - y);
  }
  return err == 0 ? 200 : 10 * std::log10(sig / err);
}

std::string g_dir;

void run_playback(playback p, uint64_t ms) {
  g_dir = audio_temp_dir();
  p.in = p.format == AUDIO_FMT_MPEG ? make_mp3_stream(g_dir, 2.0) : make_stream(g_dir, 2.0);
  ASSERT_GT(p.in.frames.size(), 20u);
  g_play = p;
  audio_fixture_options o;
  o.speaker = g_dir + "/spk.wav";
  audio_fixture_boot(play_body, o);
  drv_run_ms(ms);
}

// The whole stream played at 48 kHz, every frame once, as the outside decoder gives it.
void expect_played_like_reference() {
  playback& p = g_play;
  EXPECT_EQ(p.ended, 0) << "the end of the stream brings both tasks back to idle";
  EXPECT_EQ(p.final_dec, 1);
  EXPECT_EQ(p.final_out, 1);
  std::string info = audio_run("sox --i " + g_dir + "/spk.wav");
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  std::vector<int16_t> got = without_silence(speaker(g_dir + "/spk.wav"));
  std::vector<int16_t> ref = without_silence(p.in.ref);
  ASSERT_GT(ref.size(), 48000u * 2);
  // (An MP3's lead-in is near silence: the decoder's truncation leaves -1 there where mpg123 rounds to 0, so
  // less of it is taken for silence.)
  EXPECT_NEAR(double(got.size()), double(ref.size()), 2 * 2048.0) << "every frame played once";
  EXPECT_GE(snr_db(ref, got), 60.0);
  audio_run("rm -rf " + g_dir);
}

TEST(AudioPlay, AdtsFramesPlayToTheSpeakerAsFfmpegDecodesThem) {
  run_playback(playback{}, 8000);
  expect_played_like_reference();
}

// The MPEG audio decoder's slot of the decoder task: an MP3 file plays as mpg123 decodes it.
TEST(AudioPlay, Mp3PiecesPlayToTheSpeakerAsMpg123DecodesThem) {
  playback p;
  p.format = AUDIO_FMT_MPEG;
  run_playback(p, 8000);
  expect_played_like_reference();
}

TEST(AudioPlay, APauseAndResumeLoseNoFrame) {
  playback p;
  p.pause_after_ms = 600;
  run_playback(p, 10000);
  EXPECT_EQ(g_play.paused_dec, 6);
  EXPECT_EQ(g_play.paused_out, 12);
  EXPECT_EQ(g_play.ended, 0);
  std::vector<int16_t> got = without_silence(speaker(g_dir + "/spk.wav"));
  std::vector<int16_t> ref = without_silence(g_play.in.ref);
  EXPECT_NEAR(double(got.size()), double(ref.size()), 2 * 2048.0) << "no frame lost or doubled across the pause";
  EXPECT_GE(snr_db(ref, got), 60.0) << "the kept buffers play first, in order";
  audio_run("rm -rf " + g_dir);
}

TEST(AudioPlay, AnUnderrunPlaysSilenceSetsBit27AndAsksTheDecoderForMore) {
  playback p;
  p.first_part = 30;
  p.underrun_ms = 1500;
  run_playback(p, 10000);
  EXPECT_NE(g_play.err_out & 0x8000000u, 0u) << "bit 27 of err_out";
  EXPECT_NE(g_play.err_dec & (1u << 25), 0u) << "0x4105 made the decoder look for a bitstream that was not there";
  EXPECT_EQ(g_play.ended, 0) << "play went on when the frames came, to the end";
  std::vector<int16_t> got = without_silence(speaker(g_dir + "/spk.wav"));
  std::vector<int16_t> ref = without_silence(g_play.in.ref);
  EXPECT_GE(snr_db(ref, got), 60.0);
  audio_run("rm -rf " + g_dir);
}

TEST(AudioPlay, AStopWithNoFramePendingEndsWithARampToSilence) {
  playback p;
  p.first_part = 30;
  p.last_flag = false;
  p.underrun_ms = 1500;
  p.stop_in_underrun = true;
  run_playback(p, 10000);
  EXPECT_EQ(g_play.ended, 0);
  std::vector<int16_t> s = speaker(g_dir + "/spk.wav");
  // The last buffer steps each channel towards 0 by 16 per sample from the last sample played.
  size_t run = 0, best = 0;
  for (size_t i = 1; i < s.size() / 2; i++) {
    int a = s[2 * (i - 1)], b = s[2 * i];
    bool step = a != 0 && (std::abs(a) - std::abs(b) == 16 || (std::abs(a) < 16 && b == 0));
    run = step ? run + 1 : 0;
    best = std::max(best, run);
  }
  EXPECT_GT(best, 20u) << "a ramp of 16 per sample";
  audio_run("rm -rf " + g_dir);
}

}   // namespace

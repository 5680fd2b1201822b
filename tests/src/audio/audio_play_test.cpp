// Playback: ADTS frames (and an MP3 file's pieces) placed in an audio-decode IAV object, decoded by the decoder task
// and played by the output task through the transmit ring to the speaker model, judged against ffmpeg's decode of the
// same stream; pause and resume, underrun, the stop's ramp, and beeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_fixture.h"
#include "io.h"
#include "src/audio/audio.h"
#include "src/audio/audio_internal.h"
#include "src/audio/audio_play.h"
#include "src/audio/codec/aacenc.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"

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
  s.frames = audio_split_adts(audio_read_file(aac));
  s.ref = audio_read_s16(raw);
  return s;
}

// The same tones as HE-AAC (SBR, 48 kb/s) from the firmware's encoder in ADTS, and ffmpeg's decode of it.
stream make_he_stream(const std::string& dir, double seconds) {
  stream s;
  std::string raw_in = dir + "/in.pcm", aac = dir + "/in_he.aac", raw = dir + "/ref.raw";
  audio_run(
      "ffmpeg -v error -f lavfi -i sine=f=997:r=48000 -f lavfi -i sine=f=1511:r=48000 -filter_complex "
      "'[0][1]amerge=inputs=2' -t " +
      std::to_string(seconds) + " -f s16le -y " + raw_in);
  std::vector<int16_t> pcm = audio_read_s16(raw_in);
  static std::vector<uint8_t> work(AU_AACENC_WORK_MEM_SIZE);
  au_aacenc_config_t& c = au_aacenc_config;
  memset(&c, 0, sizeof(c));
  c.object_type = 1;
  c.sample_rate = 48000;
  c.channels_in = 2;
  c.bitrate = 48000;
  c.transport = 't';
  c.qc_mode = 1;
  c.tns_enable = 1;
  c.work_mem = work.data();
  EXPECT_EQ(au_aacenc_setup(&c), 0);
  EXPECT_EQ(au_aacenc_open(), 0);
  std::vector<uint8_t> out(AU_AACENC_OUT_BUF_SIZE), all;
  for (size_t f = 0; (f + 1) * 2 * AU_AACENC_SBR_FRAME_SAMPLES <= pcm.size(); f++) {
    c.in_pcm = pcm.data() + f * 2 * AU_AACENC_SBR_FRAME_SAMPLES;
    c.out_buf = out.data();
    if (au_aacenc_frame() != 0) continue;
    std::vector<uint8_t> frame(out.begin(), out.begin() + (c.frame_bits + 7) / 8);
    all.insert(all.end(), frame.begin(), frame.end());
    s.frames.push_back(frame);
  }
  FILE* f = fopen(aac.c_str(), "wb");
  if (f) {
    fwrite(all.data(), 1, all.size(), f);
    fclose(f);
  }
  audio_run("ffmpeg -v error -c:a aac -i " + aac + " -f s16le -y " + raw);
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

// Two seconds of 16-bit stereo PCM, one 1024-sample frame per descriptor: a 440 Hz cosine of
// amplitude 8000 on the left (its first sample is loud), silence on the right.
stream make_pcm_stream(double seconds, uint32_t rate = 48000) {
  stream s;
  size_t n = static_cast<size_t>(seconds * rate) / 1024 * 1024;
  s.ref.resize(2 * n);
  for (size_t i = 0; i < n; i++)
    s.ref[2 * i] = static_cast<int16_t>(std::lround(8000 * std::cos(2 * M_PI * 440 * i / double(rate))));
  for (size_t at = 0; at < n; at += 1024) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.ref.data() + 2 * at);
    s.frames.emplace_back(p, p + 4096);
  }
  return s;
}

// An IMA-ADPCM WAV of the tones from ffmpeg in blocks of `block` bytes (mono: the 997 Hz tone alone), cut
// into its blocks, one per frame, followed by one block cut short (its first three quarters); and sox's
// decode of the whole blocks (mono doubled into both halves), then a block's length of silence for the short
// one. Returns the samples per channel of a block in `samples`.
stream make_adpcm_stream(const std::string& dir, double seconds, int channels, uint32_t block, uint32_t* samples) {
  stream s;
  std::string wav = dir + "/in.wav", raw = dir + "/ref.raw";
  std::string in = channels == 1 ? "-f lavfi -i sine=f=997:r=48000"
                                 : "-f lavfi -i sine=f=997:r=48000 -f lavfi -i sine=f=1511:r=48000 -filter_complex "
                                   "'[0][1]amerge=inputs=2'";
  audio_run("ffmpeg -v error " + in + " -t " + std::to_string(seconds) + " -c:a adpcm_ima_wav -block_size " +
            std::to_string(block) + " -y " + wav);
  // sox decodes IMA ADPCM by the reference steps (ffmpeg's multiply rounds differently).
  audio_run("sox " + wav + " -t s16 " + raw);
  std::vector<uint8_t> b = audio_read_file(wav);
  // The data chunk, found by walking the chunks after "WAVE".
  size_t at = 12, data = 0, size = 0;
  while (at + 8 <= b.size()) {
    uint32_t n = uint32_t(b[at + 4]) | uint32_t(b[at + 5]) << 8 | uint32_t(b[at + 6]) << 16 | uint32_t(b[at + 7]) << 24;
    if (memcmp(&b[at], "data", 4) == 0) {
      data = at + 8;
      size = std::min<size_t>(n, b.size() - data);
      break;
    }
    at += 8 + n + (n & 1);
  }
  for (size_t i = 0; data && i + block <= size; i += block)
    s.frames.emplace_back(b.begin() + long(data + i), b.begin() + long(data + i + block));
  *samples = (block / (4 * uint32_t(channels)) - 1) * 8 + 1;
  std::vector<int16_t> dec = audio_read_s16(raw);
  if (channels == 1) {
    for (int16_t x : dec) s.ref.insert(s.ref.end(), {x, x});
  } else {
    s.ref = dec;
  }
  s.ref.resize(s.frames.size() * *samples * 2);
  if (!s.frames.empty()) s.frames.emplace_back(s.frames[0].begin(), s.frames[0].begin() + block * 3 / 4);
  s.ref.resize(s.ref.size() + *samples * 2, 0);
  return s;
}

struct playback {
  stream in;
  int adpcm_channels = 0;     // IMA-ADPCM with this many channels instead of AAC
  uint32_t adpcm_block = 0;   // its block size in bytes
  uint32_t adpcm_samples = 0;
  uint8_t adpcm_setup_channels = 0;   // the channel count the set-up gives instead of the stream's (0: its own)
  bool notify = false;                // the player's notify queue, whose codes are kept in `notes`
  std::vector<uint32_t> notes;
  bool pcm = false;            // the PCM stream instead of AAC
  uint32_t pcm_rate = 48000;   // its rate, set up as both the stream's and the output's (as off HDMI)
  uint32_t pcm_out_rate = 0;   // the output's rate asked instead (as on HDMI; 0: the stream's own)
  bool mp3 = false;            // an MP3 file's pieces instead of AAC
  bool he = false;             // HE-AAC instead of AAC-LC
  int beep_at_ms = 0;          // a beep of the registered clip mixed in this long after the start
  uint8_t beep_option = 8;
  int mute_at_ms = 0;   // mute this long after the start, unmute 500 ms later
  bool watch_decoder = false;
  size_t first_part = 0;        // frames given before the start
  bool last_flag = true;        // the stream's last frame carries the end flag
  int pause_after_ms = 0;       // pause, wait 400 ms, resume
  bool beep_in_pause = false;   // a beep asked for while the output pauses
  int underrun_ms = 0;          // give the rest only after this long
  bool stop_in_underrun = false;
  uint16_t fades = 0;
  // Results.
  uint8_t paused_dec = 0xff, paused_out = 0xff;
  // The player's wake-ups (out, dec, movie) counted before the pause, once paused, after the resume.
  int wakes_before[3] = {}, wakes_paused[3] = {}, wakes_resumed[3] = {};
  uint32_t taken_at_pause = 0, kept_at_pause = 0;   // frames copied into the ring; those not yet played
  int ended = -1;
  uint32_t err_out = 0, err_dec = 0;
  uint8_t final_dec = 0xff, final_out = 0xff;
  uint8_t muted_dec = 0xff, muted_out = 0xff, unmuted_out = 0xff;
  int beep_result = -2;
  int beep_busy_paused = -1;         // audio_beep_busy() once paused
  int beep_busy_ended = -1;          // audio_beep_busy() once the playback has ended
  std::vector<uint16_t> dec_codes;   // codes of the messages seen at the decoder during the underrun
};
constexpr uint8_t MIX_SOUND = 201;   // a table entry of no ROM clip
std::vector<uint8_t> g_mix_clip;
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

int g_wakes[3];
void wake_out() { g_wakes[0]++; }
void wake_dec() { g_wakes[1]++; }
void wake_movie() { g_wakes[2]++; }

void play_body() {
  playback& p = g_play;
  static const audio_player_hooks hooks = {wake_out, wake_dec, wake_movie};
  audio_set_player_hooks(&hooks);
  g_obj = iavobj_create(0x100000, 16 * 1024);
  g_given = 0;
  give(p.first_part ? p.first_part : p.in.frames.size());
  if (p.fades) audio_out_set_fades(p.fades, p.fades);
  if (!g_mix_clip.empty()) {
    VP clip = nullptr;
    pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(g_mix_clip.size()), &clip);
    memcpy(clip, g_mix_clip.data(), g_mix_clip.size());
    audio_beep_register(MIX_SOUND, dram_phys(clip), 12000, static_cast<uint32_t>(g_mix_clip.size()), 1);
  }
  audio_dec_cfg c = audio_play_cfg(p.pcm ? AUDIO_FMT_PCM : p.mp3 ? AUDIO_FMT_MPEG : AUDIO_FMT_AAC, g_obj, 1);
  if (p.adpcm_channels) {
    c.format = AUDIO_FMT_ADPCM;
    c.channels = static_cast<uint8_t>(p.adpcm_channels);
    c.frame_len = p.adpcm_samples;
    if (p.adpcm_setup_channels) c.channels = p.adpcm_setup_channels;
  }
  if (p.pcm) {
    c.rate = p.pcm_rate;
    c.out_rate = p.pcm_out_rate ? p.pcm_out_rate : p.pcm_rate;
  }
  int notes = p.notify ? cre_mqueue(64) : -1;
  if (notes > 0) audio_dec_set_notify_queue(static_cast<uint32_t>(notes));
  audio_dec_setup(&c);
  audio_playback_wait_idle();
  audio_dec_start();
  audio_playback_wait_running();
  if (p.beep_at_ms) {
    dly_tsk(p.beep_at_ms);
    audio_beep_set_param(p.beep_option);
    p.beep_result = audio_beep_play(MIX_SOUND, 50);
  }
  if (p.mute_at_ms) {
    dly_tsk(p.mute_at_ms);
    audio_out_mute();
    dly_tsk(500);
    audio_dec_get_state(&p.muted_dec);
    audio_out_get_state(&p.muted_out);
    audio_out_unmute();
    dly_tsk(100);
    audio_out_get_state(&p.unmuted_out);
  }
  if (p.pause_after_ms) {
    dly_tsk(p.pause_after_ms);
    std::copy(g_wakes, g_wakes + 3, p.wakes_before);
    audio_out_pause();
    if (p.beep_in_pause) p.beep_result = audio_beep_play(MIX_SOUND, 50);
    audio_playback_wait_paused();
    dly_tsk(20);
    p.beep_busy_paused = audio_beep_busy();
    std::copy(g_wakes, g_wakes + 3, p.wakes_paused);
    audio_dec_get_state(&p.paused_dec);
    audio_out_get_state(&p.paused_out);
    p.taken_at_pause = aout.frames_played;
    p.kept_at_pause = (aout.write_index - aout.played_index) & 15u;
    dly_tsk(400);
    audio_dec_resume();
    audio_playback_wait_running();
    dly_tsk(20);
    std::copy(g_wakes, g_wakes + 3, p.wakes_resumed);
  }
  if (p.underrun_ms) {
    // The decoder's current message, looked at every millisecond: what the output task sends it.
    for (int t = 0; t < p.underrun_ms; t++) {
      dly_tsk(1);
      const audio_msg_t* m = audio_cur_msg[ATASK_DEC];
      if (p.watch_decoder && m && (p.dec_codes.empty() || p.dec_codes.back() != m->code))
        p.dec_codes.push_back(m->code);
    }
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
  p.beep_busy_ended = audio_beep_busy();
  audio_dec_get_state(&p.final_dec);
  audio_out_get_state(&p.final_out);
  audio_playback_stop_wait();
  uint32_t code, p1, p2;
  while (notes > 0 && prcv_mqueue(notes, &code, &p1, &p2) == 0) p.notes.push_back(code);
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
  p.in = p.adpcm_channels ? make_adpcm_stream(g_dir, 2.0, p.adpcm_channels, p.adpcm_block, &p.adpcm_samples)
         : p.pcm          ? make_pcm_stream(2.0, p.pcm_rate)
         : p.mp3          ? make_mp3_stream(g_dir, 2.0)
         : p.he           ? make_he_stream(g_dir, 2.0)
                          : make_stream(g_dir, 2.0);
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

// sox's "RMS lev dB" of the left channel of `inputs` after `effects`.
double sox_rms_db(const std::string& inputs, const std::string& effects) {
  std::string out = audio_run("sox -D " + inputs + " -n remix 1 " + effects + " stats");
  size_t at = out.find("RMS lev dB");
  if (at == std::string::npos) ADD_FAILURE() << out;
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 10);
}

// 96 kHz PCM, which the codec does not run at, is converted to the 48 kHz it runs at, whether the output
// asks for 48 kHz (HDMI) or is set up at the stream's own rate (the panel): at the speaker the stream lasts
// its length (unconverted it lasted twice that) and sounds as sox's conversion of it, its tone 50 dB above
// the difference (the output's buffers were sized for the converted frame, so half the ring lay past its
// memory and two frames in sixteen came out as the decoder's other data: ~7 dB).
void expect_96k_played_as_sox_converts_it(uint32_t asked) {
  playback p;
  p.pcm = true;
  p.pcm_rate = 96000;
  p.pcm_out_rate = asked;
  run_playback(p, 8000);
  EXPECT_EQ(g_play.ended, 0);
  std::string spk = g_dir + "/spk.wav", in = g_dir + "/in96.raw", ref = g_dir + "/ref48.wav", out = g_dir + "/out.raw";
  std::string info = audio_run("sox --i " + spk);
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  // The stream played from the speaker's first sample to its last sound: half the input's samples.
  std::vector<int16_t> got = speaker(spk);
  size_t last = got.size() / 2;
  while (last > 0 && got[2 * last - 2] == 0 && got[2 * last - 1] == 0) last--;
  size_t samples = g_play.in.ref.size() / 2 / 2;
  EXPECT_EQ(last, samples) << "the stream's length at the speaker";
  auto write_raw = [](const std::string& path, const std::vector<int16_t>& v) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(v.data());
    audio_write_file(path, std::vector<uint8_t>(b, b + v.size() * 2));
  };
  write_raw(in, g_play.in.ref);
  write_raw(out, got);
  // The converter places an input sample one place late (each frame begins at the last sample of the one
  // before), so sox converts the input delayed by that one sample.
  const std::string s16 = "-t raw -e signed -b 16 -c 2 -r ";
  audio_run("sox -D " + s16 + "96000 " + in + " " + ref + " delay 1s 1s rate -v 48000");
  std::string trim = "trim 0 " + std::to_string(samples) + "s";
  double tone = sox_rms_db(ref, trim);
  double diff = sox_rms_db("-m -v 1 " + s16 + "48000 " + out + " -v -1 " + ref, trim);
  EXPECT_LT(tone, -10.0);
  EXPECT_GE(tone - diff, 50.0) << "tone " << tone << " dB, difference " << diff << " dB";
  audio_run("rm -rf " + g_dir);
}

TEST(AudioPlay, APcmStreamAtARateTheCodecDoesNotRunAtPlaysAsSoxConvertsItAtItsOwnOutputRate) {
  expect_96k_played_as_sox_converts_it(96000);
}
TEST(AudioPlay, APcmStreamAtARateTheCodecDoesNotRunAtPlaysAsSoxConvertsItAtTheAskedOutputRate) {
  expect_96k_played_as_sox_converts_it(48000);
}

TEST(AudioPlay, AdtsFramesPlayToTheSpeakerAsFfmpegDecodesThem) {
  run_playback(playback{}, 8000);
  expect_played_like_reference();
}

// HE-AAC through the AAC slot: every frame's 2048 samples at the doubled rate play as ffmpeg decodes them.
TEST(AudioPlay, HeAacFramesPlayToTheSpeakerAsFfmpegDecodesThem) {
  playback p;
  p.he = true;
  run_playback(p, 8000);
  expect_played_like_reference();
}

// The MPEG audio decoder's slot of the decoder task: an MP3 file plays as mpg123 decodes it.
TEST(AudioPlay, Mp3PiecesPlayToTheSpeakerAsMpg123DecodesThem) {
  playback p;
  p.mp3 = true;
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
  // The player is woken by the output's start (out), the decoder at the pause (dec) and the
  // output's resume (out); never as for a movie.
  const int before[3] = {1, 0, 0}, paused[3] = {1, 1, 0}, resumed[3] = {2, 1, 0};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(g_play.wakes_before[k], before[k]) << k;
    EXPECT_EQ(g_play.wakes_paused[k], paused[k]) << k;
    EXPECT_EQ(g_play.wakes_resumed[k], resumed[k]) << k;
  }
  std::vector<int16_t> got = without_silence(speaker(g_dir + "/spk.wav"));
  std::vector<int16_t> ref = without_silence(g_play.in.ref);
  EXPECT_NEAR(double(got.size()), double(ref.size()), 2 * 2048.0) << "no frame lost or doubled across the pause";
  EXPECT_GE(snr_db(ref, got), 60.0) << "the kept buffers play first, in order";
  audio_run("rm -rf " + g_dir);
}

// A beep asked for while the output drains for a pause (a key's click) is not taken there: it is no
// longer pending once paused (it stayed pending for ever, and a player that waits for a running beep
// before it resumes never resumed), and the resume goes on as without it.
TEST(AudioPlay, ABeepAskedForWhileTheOutputPausesLeavesNothingPending) {
  g_mix_clip = audio_read_file(std::string(SOURCE_DIR) + "/romfs/poweron_12k.pcm");
  ASSERT_GE(g_mix_clip.size(), 6000u);
  g_mix_clip.resize(6000);
  playback p;
  p.pause_after_ms = 600;
  p.beep_in_pause = true;
  run_playback(p, 10000);
  EXPECT_EQ(g_play.beep_result, 0);
  EXPECT_EQ(g_play.paused_out, 12);
  EXPECT_EQ(g_play.beep_busy_paused, 0);
  EXPECT_EQ(g_play.ended, 0);
  std::vector<int16_t> got = without_silence(speaker(g_dir + "/spk.wav"));
  std::vector<int16_t> ref = without_silence(g_play.in.ref);
  EXPECT_NEAR(double(got.size()), double(ref.size()), 2 * 2048.0) << "no frame lost or doubled across the pause";
  EXPECT_GE(snr_db(ref, got), 60.0);
  audio_run("rm -rf " + g_dir);
}

TEST(AudioPlay, AnUnderrunPlaysSilenceSetsBit27AndAsksTheDecoderForMore) {
  playback p;
  p.first_part = 30;
  p.underrun_ms = 1500;
  p.watch_decoder = true;
  run_playback(p, 10000);
  EXPECT_NE(g_play.err_out & 0x8000000u, 0u) << "bit 27 of err_out";
  EXPECT_NE(g_play.err_dec & (1u << 25), 0u) << "the decoder looked for a bitstream that was not there";
  EXPECT_NE(std::find(g_play.dec_codes.begin(), g_play.dec_codes.end(), 0x4105), g_play.dec_codes.end())
      << "the output asked the decoder for the next frame";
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

// What the output makes of a stream sample at full volume: the post-processing gain of 32767.
int32_t at_volume(int16_t x) { return (int32_t{x} * 32767) >> 15; }
int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
size_t sounding_after(const std::vector<int16_t>& s, size_t from) {
  size_t n = 0;
  for (size_t i = 2 * from; i < s.size(); i++) n += s[i] != 0;
  return n;
}
size_t first_loud_left(const std::vector<int16_t>& s) {
  for (size_t i = 0; i < s.size() / 2; i++)
    if (s[2 * i] != 0) return i;
  return s.size() / 2;
}

TEST(AudioPlay, ABeepMixesIntoRunningPlaybackWhichGoesOnAfterIt) {
  g_mix_clip = audio_read_file(std::string(SOURCE_DIR) + "/romfs/poweron_12k.pcm");
  ASSERT_GE(g_mix_clip.size(), 6000u);
  g_mix_clip.resize(6000);   // a quarter of a second of the power-on tune
  playback p;
  p.pcm = true;
  p.beep_at_ms = 300;
  p.beep_option = 4;
  run_playback(p, 8000);
  EXPECT_EQ(g_play.beep_result, 0);
  EXPECT_EQ(g_play.ended, 0) << "the playback ran to its end";
  std::vector<int16_t> s = speaker(g_dir + "/spk.wav");
  const std::vector<int16_t>& ref = g_play.in.ref;
  size_t a0 = first_loud_left(s), n = ref.size() / 2;
  ASSERT_GE(s.size() / 2, a0 + n);
  // The beep as the expander makes it at the option's gain g: each clip sample c as (c g) >> 15, four
  // times (12 kHz at 48 kHz); the mixer adds it to both channels at g again.
  const int32_t g = 4 * 4096;
  std::vector<int32_t> beep;
  for (size_t i = 0; i + 1 < g_mix_clip.size(); i += 2) {
    int16_t c = static_cast<int16_t>(g_mix_clip[i] | g_mix_clip[i + 1] << 8);
    for (int k = 0; k < 4; k++) beep.push_back((c * g) >> 15);
  }
  auto mixed = [&](int32_t main, int32_t b) { return sat32((int64_t{main} * 0x7fff + int64_t{b} * g) * 2) >> 16; };
  size_t j0 = 0;
  while (j0 < beep.size() && mixed(0, beep[j0]) == 0) j0++;
  size_t r0 = a0;
  while (r0 < a0 + n && s[2 * r0 + 1] == 0) r0++;
  ASSERT_LT(r0, a0 + n) << "the beep sounds on the silent right channel";
  ASSERT_GE(r0 - a0, j0);
  size_t start = r0 - a0 - j0;
  EXPECT_EQ(start % 1024, 0u) << "the beep starts with an output frame";
  // Every output frame from the beep's start until its clip has ended is mixed; the others are the
  // stream at full volume. Both channels, every sample.
  size_t mixed_len = (beep.size() + 1023) / 1024 * 1024, bad = 0, first_bad = n;
  for (size_t i = 0; i < n; i++) {
    int32_t main = at_volume(ref[2 * i]), wl = main, wr = 0;
    if (i >= start && i < start + mixed_len) {
      int32_t b = i - start < beep.size() ? beep[i - start] : 0;
      wl = mixed(main, b);
      wr = mixed(0, b);
    }
    if (s[2 * (a0 + i)] != wl || s[2 * (a0 + i) + 1] != wr) {
      if (!bad) first_bad = i;
      bad++;
    }
  }
  EXPECT_EQ(bad, 0u) << "first difference at stream sample " << first_bad;
  EXPECT_EQ(sounding_after(s, a0 + n), 0u) << "nothing sounds after the stream's last sample";
  g_mix_clip.clear();
  audio_run("rm -rf " + g_dir);
}

// A key's click mixed in as the stream ends (a player's key pressed at its movie's end) ends with the
// playback: it no longer sounds once both tasks are idle (it stayed "sounding" for good, and the player's
// stop, which waits for a running beep to end, hung).
TEST(AudioPlay, ABeepMixedInAsTheStreamEndsEndsWithThePlayback) {
  g_mix_clip = audio_read_file(std::string(SOURCE_DIR) + "/romfs/poweron_12k.pcm");
  ASSERT_GE(g_mix_clip.size(), 24000u);   // a second of the tune: longer than what is left of the stream
  playback p;
  p.pcm = true;
  p.beep_at_ms = 1000;
  run_playback(p, 8000);
  EXPECT_EQ(g_play.beep_result, 0);
  EXPECT_EQ(g_play.ended, 0) << "the playback ran to its end";
  EXPECT_EQ(g_play.beep_busy_ended, 0) << "the beep ended with the playback";
  g_mix_clip.clear();
  audio_run("rm -rf " + g_dir);
}

TEST(AudioPlay, MuteFadesToSilenceWhileFramesGoOnAndUnmuteFadesBackInPlace) {
  playback p;
  p.pcm = true;
  p.mute_at_ms = 300;
  run_playback(p, 8000);
  EXPECT_EQ(g_play.muted_dec, 5) << "the decoder runs muted";
  EXPECT_EQ(g_play.muted_out, 10);
  EXPECT_EQ(g_play.unmuted_out, 2);
  EXPECT_EQ(g_play.ended, 0);
  std::vector<int16_t> s = speaker(g_dir + "/spk.wav");
  const std::vector<int16_t>& ref = g_play.in.ref;
  size_t a0 = first_loud_left(s), n = ref.size() / 2;
  ASSERT_GE(s.size() / 2, a0 + n);
  // A silent stretch inside the stream: the 500 ms of mute less the fade-out of 0x1000 per frame.
  size_t run = 0, longest = 0;
  for (size_t i = 0; i < n; i++) {
    run = s[2 * (a0 + i)] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GT(longest, 48000u * 3 / 10);
  // The stream's last half second sounds at its own place: no frame was lost or added while muted.
  size_t off = 0;
  for (size_t i = n - 24000; i < n; i++) off += s[2 * (a0 + i)] != at_volume(ref[2 * i]);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(sounding_after(s, a0 + n), 0u) << "nothing sounds after the stream's last sample";
  audio_run("rm -rf " + g_dir);
}

// The gain a frame of the PCM stream played at: 32767 when every sample is the stream's at full
// volume, else the g for which every sample is (x g) >> 15, or -1 when no gain fits.
int32_t frame_gain(const int16_t* ref, const int16_t* got) {
  bool full = true;
  size_t peak = 0;
  for (size_t i = 0; i < 1024; i++) {
    full = full && got[2 * i] == at_volume(ref[2 * i]);
    if (std::abs(ref[2 * i]) > std::abs(ref[2 * peak])) peak = i;
  }
  if (full) return 32767;
  int32_t guess = static_cast<int32_t>(std::lround(double(got[2 * peak]) * 32768.0 / ref[2 * peak]));
  for (int32_t g = std::max(0, guess - 8); g <= std::min(32767, guess + 8); g++) {
    bool fits = true;
    for (size_t i = 0; i < 1024 && fits; i++) fits = got[2 * i] == (int32_t{ref[2 * i]} * g) >> 15;
    if (fits) return g;
  }
  return -1;
}

TEST(AudioPlay, AtTheResumeTheKeptBuffersPlayFirstThenTheRestFadesIn) {
  playback p;
  p.pcm = true;
  p.pause_after_ms = 700;
  p.fades = 500;   // about 1459 of gain a frame: 23 frames of fade-in
  run_playback(p, 10000);
  EXPECT_EQ(g_play.paused_dec, 6);
  EXPECT_EQ(g_play.paused_out, 12);
  EXPECT_EQ(g_play.ended, 0);
  // The player is woken by the output's start (out), the decoder at the pause (dec) and the
  // output's resume (out); never as for a movie.
  const int before[3] = {1, 0, 0}, paused[3] = {1, 1, 0}, resumed[3] = {2, 1, 0};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(g_play.wakes_before[k], before[k]) << k;
    EXPECT_EQ(g_play.wakes_paused[k], paused[k]) << k;
    EXPECT_EQ(g_play.wakes_resumed[k], resumed[k]) << k;
  }
  std::vector<int16_t> got = without_silence(speaker(g_dir + "/spk.wav"));
  const std::vector<int16_t>& ref = g_play.in.ref;
  ASSERT_EQ(got.size(), ref.size()) << "every frame played once";
  // Each frame's gain: the start's fade-in, full volume up to the pause and through the buffers it
  // kept, then the resume's fade-in from 0, then full volume to the end.
  std::vector<int32_t> gains;
  for (size_t f = 0; f < ref.size() / 2048; f++) gains.push_back(frame_gain(&ref[2048 * f], &got[2048 * f]));
  std::vector<std::pair<size_t, size_t>> fades;   // first frame, frames
  for (size_t f = 0; f < gains.size(); f++) {
    ASSERT_GE(gains[f], 0) << "frame " << f << " plays at one gain";
    if (gains[f] == 32767) continue;
    if (fades.empty() || fades.back().first + fades.back().second != f) fades.push_back({f, 0});
    fades.back().second++;
    if (fades.back().second > 1) {
      EXPECT_GT(gains[f], gains[f - 1]) << "frame " << f << " rises";
    }
  }
  ASSERT_EQ(fades.size(), 2u) << "the start's fade-in and the resume's";
  EXPECT_EQ(fades[0].first, 0u);
  EXPECT_NEAR(double(fades[0].second), 23.0, 1.0);
  EXPECT_EQ(fades[1].second, fades[0].second) << "the same fade-in";
  EXPECT_GE(g_play.kept_at_pause, 1u) << "the pause kept buffers not yet played";
  EXPECT_EQ(fades[1].first, g_play.taken_at_pause) << "every frame taken before the pause, the kept ones among "
                                                      "them, plays at full volume; the fade-in begins after them";
  audio_run("rm -rf " + g_dir);
}

}   // namespace

// IMA-ADPCM through its slot of the decoder task, at block sizes whose frame length is the system's own
// (2041 samples per channel), above it and below it: every whole block plays as sox decodes it, and a
// block cut short plays as silence (the decoder is never given fewer bytes than the block layout needs).
struct adpcm_case {
  int channels;
  uint32_t block;   // bytes
};
class AudioPlayAdpcm : public ::testing::TestWithParam<adpcm_case> {};
INSTANTIATE_TEST_SUITE_P(Blocks, AudioPlayAdpcm,
                         ::testing::Values(adpcm_case{2, 2048}, adpcm_case{1, 2048}, adpcm_case{2, 4096},
                                           adpcm_case{1, 512}),
                         [](const ::testing::TestParamInfo<adpcm_case>& i) {
                           return std::string(i.param.channels == 1 ? "Mono" : "Stereo") +
                                  std::to_string(i.param.block);
                         });

TEST_P(AudioPlayAdpcm, WholeBlocksPlayAsSoxDecodesThemAndAShortOneIsSilent) {
  playback p;
  p.adpcm_channels = GetParam().channels;
  p.adpcm_block = GetParam().block;
  run_playback(p, 8000);
  EXPECT_EQ(g_play.ended, 0);
  std::vector<int16_t> got = without_silence(speaker(g_dir + "/spk.wav"));
  std::vector<int16_t> ref = without_silence(g_play.in.ref);
  ASSERT_GT(ref.size(), 48000u * 2);
  EXPECT_EQ(got.size(), ref.size()) << "every whole block once, the short one silent";
  EXPECT_GE(snr_db(ref, got), 60.0) << "as decoded (the output's volume stage rounds)";
  audio_run("rm -rf " + g_dir);
}

// A set-up the decoder cannot use (a channel count it does not code) decodes nothing and consumes
// nothing: the stream's bytes are dropped as silence and the error reported, so that playback still
// runs to the end of the stream instead of offering the decoder the same bytes for ever.
TEST(AudioPlayAdpcmRefused, AChannelCountTheDecoderRefusesPlaysSilentToTheEndAndIsReported) {
  playback p;
  p.adpcm_channels = 2;
  p.adpcm_block = 2048;
  p.adpcm_setup_channels = 3;
  p.notify = true;
  run_playback(p, 8000);
  EXPECT_EQ(g_play.ended, 0) << "the end of the stream brings both tasks back to idle";
  EXPECT_EQ(g_play.final_dec, 1);
  EXPECT_EQ(g_play.final_out, 1);
  EXPECT_TRUE(without_silence(speaker(g_dir + "/spk.wav")).empty()) << "nothing but silence played";
  EXPECT_NE(std::find(g_play.notes.begin(), g_play.notes.end(), 0xc0000806u), g_play.notes.end())
      << "the player was told of the decode error";
  audio_run("rm -rf " + g_dir);
}

namespace {

// The decode flow's buffers after each set-up of a sequence made without a stop between them: whether
// its PCM slots and output buffer each lie within one heap block that holds a frame of that set-up.
struct flow_look {
  bool slots_fit = false, out_fits = false;
};
std::vector<uint8_t>* g_flow_formats = new std::vector<uint8_t>;
std::vector<flow_look>* g_flow = new std::vector<flow_look>;
SIZE g_heap_before, g_heap_after;

SIZE heap_free() {
  T_RMPL r{};
  ref_mpl(audio_heap_ids.cached_heap, &r);
  return r.fmplsz;
}

void flow_body() {
  int obj = iavobj_create(0x10000, 4096);
  g_heap_before = heap_free();
  for (uint8_t format : *g_flow_formats) {
    audio_dec_cfg c = audio_play_cfg(format, obj, 1);
    audio_dec_setup(&c);
    audio_playback_wait_idle();
    // A decoded frame: its samples, a 32-bit stereo word each; the output's: its DMA words.
    SIZE frame = adec.frame_samples * 4, words = aout.dma_words * 4;
    flow_look l;
    l.slots_fit = adec.pcm_slot[0] && adec.pcm_slot[15] &&
                  ref_mpl_blk(audio_heap_ids.cached_heap, adec.pcm_slot[0],
                              static_cast<SIZE>(reinterpret_cast<uint8_t*>(adec.pcm_slot[15]) -
                                                reinterpret_cast<uint8_t*>(adec.pcm_slot[0])) +
                                  frame) == E_OK;
    l.out_fits =
        audio_ctrl.dec_out_buf && ref_mpl_blk(audio_heap_ids.cached_heap, audio_ctrl.dec_out_buf, 16 * words) == E_OK;
    g_flow->push_back(l);
  }
  audio_playback_stop_wait();
  g_heap_after = heap_free();
}

}   // namespace

// Set-ups one after the other without a stop (the flow kept from the one before): a frame longer than
// the kept flow's (PCM's 1024 samples, then AAC's 2048) gets buffers that hold it (the flow was kept
// whatever its size, and the longer frames were decoded past it); a shorter one plays in the kept
// flow; the stop gives the heap back whole.
TEST(AudioPlayFlow, ASetUpWithLongerFramesThanTheKeptFlowsGetsBuffersThatHoldThem) {
  *g_flow_formats = {AUDIO_FMT_PCM, AUDIO_FMT_AAC, AUDIO_FMT_MPEG, AUDIO_FMT_AAC};
  audio_fixture_boot(flow_body);
  drv_run_ms(2000);
  ASSERT_EQ(g_flow->size(), g_flow_formats->size());
  for (size_t i = 0; i < g_flow->size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE((*g_flow)[i].slots_fit);
    EXPECT_TRUE((*g_flow)[i].out_fits);
  }
  EXPECT_EQ(g_heap_after, g_heap_before);
}

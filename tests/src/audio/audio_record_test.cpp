// Recording: a tone into the microphone model, captured by the input task through the I2S receiver and
// the receive ring, coded by the encoder task into the audio-encode IAV object, and judged outside:
// AAC in ADTS by ffmpeg and faad, IMA-ADPCM in a WAV by sox and ffmpeg, PCM by sox.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "audio_fixture.h"
#include "dsp_fixture.h"
#include "src/audio/audio.h"
#include "src/dsp/iav_obj.h"
#include "src/system/mqueue.h"

namespace {

constexpr double TONE_DB = -9.03;   // a sine of amplitude 16384: RMS 0.3536 of full scale

struct recording {
  uint8_t format = AUDIO_FMT_AAC;
  uint32_t rate = 48000;
  uint8_t channels = 2;
  uint8_t transport = 1;   // ADTS
  uint32_t frames_wanted = 0;
  // Results.
  std::vector<audio_frame> frames;
  bool saw_end = false;
  uint8_t enc_state_running = 0xff, in_state_running = 0xff, enc_after = 0xff, in_after = 0xff;
  std::vector<uint32_t> reports;   // frames per progress report
  uint32_t report_bytes = 0;
  int wait_idle = -1;
};
recording g_rec;

void record_body() {
  recording& r = g_rec;
  int obj = iavobj_create(0x80000, 64 * 16);
  int q = cre_mqueue(64);
  audio_enc_cfg c{};
  c.format = r.format;
  c.rate = r.rate;
  c.notify = 1;
  c.aac_transport = r.transport;
  c.notify_frames = 50;
  c.iav_obj = static_cast<uint32_t>(obj);
  c.channels = r.channels;
  audio_enc_setup(&c);
  audio_enc_set_notify_queue(static_cast<uint32_t>(q), 50);
  r.wait_idle = audio_record_wait_idle();
  audio_enc_start();
  audio_record_wait_running();
  audio_enc_get_state(&r.enc_state_running);
  audio_in_get_state(&r.in_state_running);
  audio_take_frames(obj, &r.frames, r.frames_wanted, INT_MAX);
  audio_enc_stop();
  r.saw_end = audio_take_frames(obj, &r.frames, 0, 200);
  audio_record_wait_idle();
  audio_record_stop();
  audio_enc_get_state(&r.enc_after);
  audio_in_get_state(&r.in_after);
  uint32_t code = 0, p1 = 0, p2 = 0;
  while (prcv_mqueue(q, &code, &p1, &p2) == 0)
    if (code == AUDIO_ENC_PROGRESS) {
      r.reports.push_back(p1);
      r.report_bytes += p2;
    }
}

void record(uint8_t format, uint32_t rate, uint8_t channels, uint32_t frames) {
  g_rec = recording{};
  g_rec.format = format;
  g_rec.rate = rate;
  g_rec.channels = channels;
  g_rec.frames_wanted = frames;
  audio_fixture_options o;
  o.mic = "tone:1000";
  audio_fixture_boot(record_body, o);
  drv_run_ms(frames * 2048 * 1000 / rate + 4000);
}

std::vector<uint8_t> concat(const std::vector<audio_frame>& frames) {
  std::vector<uint8_t> out;
  for (const audio_frame& f : frames) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  return out;
}

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A WAV file around coded blocks: IMA ADPCM (tag 0x11) or 16-bit PCM.
std::vector<uint8_t> wav(const std::vector<uint8_t>& data, uint32_t rate, int channels, bool adpcm, uint32_t blocks) {
  std::vector<uint8_t> f = {'R', 'I', 'F', 'F'};
  uint32_t fmt_len = adpcm ? 20 : 16;
  uint32_t fact = adpcm ? 12 : 0;
  put_le(f, 4 + 8 + fmt_len + fact + 8 + static_cast<uint32_t>(data.size()), 4);
  f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(f, fmt_len, 4);
  put_le(f, adpcm ? 0x11 : 1, 2);
  put_le(f, channels, 2);
  put_le(f, rate, 4);
  uint32_t block_align = adpcm ? 1024u * channels : 2u * channels;
  put_le(f, adpcm ? rate * block_align / 2041 : rate * block_align, 4);
  put_le(f, block_align, 2);
  put_le(f, adpcm ? 4 : 16, 2);
  if (adpcm) {
    put_le(f, 2, 2);
    put_le(f, 2041, 2);
    f.insert(f.end(), {'f', 'a', 'c', 't'});
    put_le(f, 4, 4);
    put_le(f, blocks * 2041, 4);
  }
  f.insert(f.end(), {'d', 'a', 't', 'a'});
  put_le(f, static_cast<uint32_t>(data.size()), 4);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

void expect_tone(const std::string& pcm_file, int channels, uint32_t rate, const std::string& what) {
  std::vector<int16_t> pcm = audio_read_s16(pcm_file);
  ASSERT_GT(pcm.size(), size_t{rate}) << what;
  // The stop fades out to silence in its last frames: the tone is judged before them.
  pcm.resize(pcm.size() - size_t{rate} / 10 * channels);
  for (int ch = 0; ch < channels; ch++) {
    tone_reading t = audio_read_tone(pcm, channels, ch, rate, rate / 10);
    EXPECT_NEAR(t.hz, 1000.0, 1.0) << what << " channel " << ch;
    EXPECT_NEAR(t.rms_db, TONE_DB, 0.5) << what << " channel " << ch;
  }
}

// The recording's ADTS frames as a file: ffprobe's first field (`field`), rate and channels as given,
// ffmpeg decodes it without a word, and both ffmpeg's and faad's decodes keep the stereo 48 kHz tone.
void expect_adts_plays(const recording& r, const char* field, const char* want) {
  std::string dir = audio_temp_dir(), aac = dir + "/rec.aac", pcm = dir + "/rec.raw";
  audio_write_file(aac, concat(r.frames));
  std::string probe = audio_run(std::string("ffprobe -v error -show_entries stream=") + field +
                                ",sample_rate,channels -of csv=p=0 " + aac);
  EXPECT_NE(probe.find(want), std::string::npos) << probe;
  EXPECT_EQ(audio_run("ffmpeg -v error -xerror -i " + aac + " -f s16le -y " + pcm), "");
  expect_tone(pcm, 2, 48000, "ffmpeg's decode");
  std::string faad = audio_run("faad -f 2 -o " + dir + "/faad.raw " + aac);
  EXPECT_EQ(faad.find("Error"), std::string::npos) << faad;
  expect_tone(dir + "/faad.raw", 2, 48000, "faad's decode");
  audio_run("rm -rf " + dir);
}

TEST(AudioRecord, TenSecondsOfAacInAdtsDecodeWithFfmpegAndFaadAndKeepTheTone) {
  record(AUDIO_FMT_AAC, 48000, 2, 469);   // 10 s of 1024-sample frames
  recording& r = g_rec;
  EXPECT_EQ(r.wait_idle, 0);
  EXPECT_EQ(r.enc_state_running, 2);
  EXPECT_EQ(r.in_state_running, 2);
  EXPECT_TRUE(r.saw_end) << "the stop ends the stream with its end descriptor";
  EXPECT_EQ(r.enc_after, 0);
  EXPECT_EQ(r.in_after, 0);
  ASSERT_GE(r.frames.size(), 469u);
  for (size_t i = 0; i < r.frames.size(); i++) {
    ASSERT_EQ(r.frames[i].number, i + 1) << "descriptors number the frames from 1";
    ASSERT_GE(r.frames[i].bytes.size(), 7u);
    ASSERT_EQ(r.frames[i].bytes[0], 0xff) << "an ADTS header opens frame " << i;
  }
  // Progress: one report per 50 frames, then the remainder at the end, adding up to every frame.
  uint32_t reported = 0;
  for (uint32_t n : r.reports) reported += n;
  EXPECT_EQ(reported, r.frames.size());
  EXPECT_EQ(r.report_bytes, r.frames.size() * 2 * 1024 * 2);

  expect_adts_plays(r, "codec_name", "aac,48000,2");
}

// Sub-mode 1 is HE-AAC: the task hands the encoder 2048-sample frames, the core runs at 24 kHz and
// the stream plays at 48 kHz with its upper band.
TEST(AudioRecord, HeAacInAdtsDecodesAtTheFullRateWithFfmpegAndFaad) {
  record(AUDIO_FMT_AAC | 1, 48000, 2, 94);   // 4 s of 2048-sample frames
  recording& r = g_rec;
  EXPECT_EQ(r.enc_state_running, 2);
  ASSERT_GE(r.frames.size(), 94u);
  for (size_t i = 0; i < r.frames.size(); i++) ASSERT_EQ(r.frames[i].bytes[0], 0xff) << "ADTS header of frame " << i;
  expect_adts_plays(r, "profile", "HE-AAC,48000,2");
}

// Sub-mode 2 is HE-AACv2: a mono core at 24 kHz with SBR and parametric stereo, played as stereo
// at 48 kHz.
TEST(AudioRecord, HeAacV2InAdtsDecodesAsStereoWithFfmpegAndFaad) {
  record(AUDIO_FMT_AAC | 2, 48000, 2, 94);
  recording& r = g_rec;
  EXPECT_EQ(r.enc_state_running, 2);
  ASSERT_GE(r.frames.size(), 94u);
  for (size_t i = 0; i < r.frames.size(); i++) ASSERT_EQ(r.frames[i].bytes[0], 0xff) << "ADTS header of frame " << i;
  expect_adts_plays(r, "profile", "HE-AACv2,48000,2");
}

TEST(AudioRecord, ImaAdpcmBlocksInAWavReadBySoxAndFfmpeg) {
  record(AUDIO_FMT_ADPCM, 48000, 2, 120);
  recording& r = g_rec;
  ASSERT_GE(r.frames.size(), 120u);
  for (const audio_frame& f : r.frames) ASSERT_EQ(f.bytes.size(), 2048u) << "a stereo block of 2041 samples";
  std::string dir = audio_temp_dir(), w = dir + "/rec.wav";
  audio_write_file(w, wav(concat(r.frames), 48000, 2, true, static_cast<uint32_t>(r.frames.size())));
  std::string info = audio_run("sox --i " + w);
  EXPECT_NE(info.find("IMA ADPCM"), std::string::npos) << info;
  EXPECT_NE(info.find(std::to_string(r.frames.size() * 2041) + " samples"), std::string::npos) << info;
  EXPECT_EQ(audio_run("sox " + w + " -t s16 " + dir + "/sox.raw"), "");
  expect_tone(dir + "/sox.raw", 2, 48000, "sox's decode");
  EXPECT_EQ(audio_run("ffmpeg -v error -xerror -i " + w + " -f s16le -y " + dir + "/ff.raw"), "");
  expect_tone(dir + "/ff.raw", 2, 48000, "ffmpeg's decode");
  audio_run("rm -rf " + dir);
}

TEST(AudioRecord, PcmFramesCarryTheMicrophoneSamplesUnchanged) {
  record(AUDIO_FMT_PCM, 44100, 2, 100);
  recording& r = g_rec;
  ASSERT_GE(r.frames.size(), 100u);
  for (const audio_frame& f : r.frames) ASSERT_EQ(f.bytes.size(), 4096u) << "1024 stereo pairs";
  std::string dir = audio_temp_dir(), raw = dir + "/rec.raw";
  audio_write_file(raw, concat(r.frames));
  expect_tone(raw, 2, 44100, "the PCM frames");
  // The tone is continuous across every frame boundary: no sample lost or doubled.
  std::vector<int16_t> pcm = audio_read_s16(raw);
  size_t start = 0;
  while (start + 1 < pcm.size() / 2 && !(pcm[2 * start] < 0 && pcm[2 * start + 2] >= 0)) start++;
  int max_step = 0;
  for (size_t i = start + 1; i < pcm.size() / 2; i++)
    max_step = std::max(max_step, std::abs(pcm[2 * i] - pcm[2 * (i - 1)]));
  // The largest step of a 1 kHz sine of amplitude 16384 at 44.1 kHz is 2 pi 1000 / 44100 x 16384 = 2334.
  EXPECT_LT(max_step, 2400);
  audio_run("rm -rf " + dir);
}

TEST(AudioRecord, AMonoLittleEndianPcmFrameOf1024SamplesIs2048Bytes) {
  record(AUDIO_FMT_PCM, 48000, 1, 10);
  ASSERT_GE(g_rec.frames.size(), 10u);
  EXPECT_EQ(g_rec.frames[0].bytes.size(), 2048u);
}

TEST(AudioRecord, AMonoBigEndianPcmFrameOf240SamplesIs960Bytes) {
  record(AUDIO_FMT_PCM_BE, 48000, 1, 10);
  ASSERT_GE(g_rec.frames.size(), 10u);
  EXPECT_EQ(g_rec.frames[0].bytes.size(), 960u);
  // Each sample big-endian, followed by two zero bytes.
  const std::vector<uint8_t>& b = g_rec.frames[5].bytes;
  bool zeros = true;
  for (size_t i = 0; i + 3 < b.size(); i += 4) zeros &= b[i + 2] == 0 && b[i + 3] == 0;
  EXPECT_TRUE(zeros);
}

// A stream nobody reads (an object of 8 descriptors that nobody empties): the encoder fills it, waits
// 12 frames' time for a reader, then drops frames, saying so once, and the input keeps capturing. Read
// again, the stream goes on with the next frame numbers, the capture times past the frames dropped
// (as many as the encoder tells); left unread again, the stop still ends the recording at once.
struct unread_stream {
  std::vector<audio_frame> first, after;
  int wait_idle = -1;
  bool done = false;
};
unread_stream g_unread;

void unread_body() {
  unread_stream& u = g_unread;
  int obj = iavobj_create(0x80000, 8 * 16);
  audio_enc_cfg c{};
  c.format = AUDIO_FMT_PCM;
  c.rate = 48000;
  c.channels = 2;
  c.iav_obj = static_cast<uint32_t>(obj);
  audio_enc_setup(&c);
  audio_record_wait_idle();
  audio_enc_start();
  audio_record_wait_running();
  dly_tsk(1500);
  u.first = audio_drain_obj(obj);
  audio_take_frames(obj, &u.after, 20, 50);
  dly_tsk(1000);
  audio_enc_stop();
  u.wait_idle = audio_record_wait_idle();
  audio_record_stop();
  u.done = true;
}

TEST(AudioRecord, AStreamNobodyReadsDropsFramesOnceToldAndTheStopEndsIt) {
  g_unread = unread_stream{};
  audio_fixture_options o;
  o.mic = "tone:1000";
  o.debug_print = true;
  audio_fixture_boot(unread_body, o);
  drv_run_ms(8000);
  const unread_stream& u = g_unread;
  ASSERT_TRUE(u.done) << "the recording's stop ended";
  EXPECT_EQ(u.wait_idle, 0);
  ASSERT_EQ(u.first.size(), 8u);
  ASSERT_GE(u.after.size(), 20u);
  const uint32_t ticks = 1024 * 90000 / 48000;
  for (size_t i = 1; i < u.after.size(); i++) {
    EXPECT_EQ(u.after[i].number, u.after[i - 1].number + 1);
    EXPECT_EQ(u.after[i].time - u.after[i - 1].time, ticks);
  }
  EXPECT_EQ(u.after[0].number, u.first.back().number + 1);
  uint32_t gap = (u.after[0].time - u.first.back().time) / ticks - 1;
  EXPECT_GT(gap, 40u) << "1.5 s less the 8 frames and the wait";
  EXPECT_TRUE(audio_printed("AENC: " + std::to_string(gap) + " sound frames dropped")) << gap;
  EXPECT_EQ(dsp_prints_with("AENC PCM FULL").size(), 2u) << "once per time without a free descriptor";
  EXPECT_EQ(dsp_prints_with("sound frames dropped until the stream is read again").size(), 2u);
  EXPECT_EQ(dsp_prints_with("sound frames dropped").size(), 4u) << "and the count at its end";
  EXPECT_EQ(dsp_prints_with("AIN PCM Full").size(), 0u);
}

}   // namespace

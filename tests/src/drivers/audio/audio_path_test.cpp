// Samples through the audio hardware: a tone into the microphone arrives in DRAM through the I2S
// receiver and DMA channel 1 at the rate the clocks give (judged by sox from a WAV file of what
// arrived), and samples DMA channel 2 writes to the I2S transmitter come out of the speaker's WAV file
// unchanged at unity gain, or silent with the DAC muted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chips/audio_io.h"
#include "io.h"
#include "tests/src/drivers/periph/periph_harness.h"
#include "sim.h"
#include "soc/i2s.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/drivers/periph/dma.h"
#include "src/drivers/periph/dma_ring.h"
#include "tests/harness/scratch_dir.h"
#include "tests/harness/host_shell.h"

namespace {

// A scratch area of DRAM that nothing else of these tests uses: descriptors, report words, samples.
constexpr uint32_t AREA = 0xc4000000u;
constexpr uint32_t DESCS = AREA, REPORTS = AREA + 0x4000, SAMPLES = AREA + 0x10000;
// Device to memory (the destination increments), memory to device (the source increments).
constexpr uint32_t ATTR_RX = 0x20000000u, ATTR_TX = 0x10000000u;
constexpr uint32_t I2S_RX_DMA = 0x6000a080u, I2S_TX_DMA = 0x6000a0c0u;
constexpr uint32_t CHUNK_FRAMES = 100;   // a whole number of them in a second at every rate

dma_desc* desc(int i) { return static_cast<dma_desc*>(dram_ptr(DESCS + 24 * i)); }

// A chain of count descriptors over consecutive chunks of the sample area, the last one stopping.
void build_chain(int count, uint32_t chunk_bytes, bool receive) {
  for (int i = 0; i < count; i++) {
    uint32_t buf = SAMPLES + i * chunk_bytes;
    *desc(i) = dma_desc{receive ? I2S_RX_DMA : buf,
                        receive ? buf : I2S_TX_DMA,
                        i + 1 < count ? DESCS + 24 * (i + 1) : 0,
                        REPORTS + 4 * i,
                        chunk_bytes,
                        (receive ? ATTR_RX : ATTR_TX) | (i + 1 < count ? 0 : DMA_DESC_ATTR_STOP)};
  }
}

std::string run(const std::string& cmd) { return host_output(cmd); }

std::string temp_dir() { return scratch_dir("audio_path"); }

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void write_wav(const std::string& path, uint32_t rate, const std::vector<int16_t>& stereo) {
  std::vector<uint8_t> f;
  uint32_t data = static_cast<uint32_t>(stereo.size() * 2);
  f.insert(f.end(), {'R', 'I', 'F', 'F'});
  put_le(f, 36 + data, 4);
  f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(f, 16, 4);
  put_le(f, 1, 2);
  put_le(f, 2, 2);
  put_le(f, rate, 4);
  put_le(f, rate * 4, 4);
  put_le(f, 4, 2);
  put_le(f, 16, 2);
  f.insert(f.end(), {'d', 'a', 't', 'a'});
  put_le(f, data, 4);
  for (int16_t s : stereo) put_le(f, static_cast<uint16_t>(s), 2);
  FILE* o = fopen(path.c_str(), "wb");
  ASSERT_NE(o, nullptr);
  fwrite(f.data(), 1, f.size(), o);
  fclose(o);
}

// The value sox prints after "label" on a line of its report.
double sox_field(const std::string& report, const std::string& label) {
  size_t at = report.find(label);
  if (at == std::string::npos) return -1;
  size_t colon = report.find(':', at);
  return colon == std::string::npos ? -1 : atof(report.c_str() + colon + 1);
}

struct capture {
  uint32_t rate;
  int chunks;
  sim_time_t started, stopped;
  uint32_t i2s_rate;
};
capture g_cap;

void capture_body() {
  audio_if_cfg.sample_rate = g_cap.rate;
  audio_if_cfg.divider_index = 1;
  for (int i = 0; i < AUDIO_MCLKS; i++)
    if (audio_mclk_hz[i] == 256 * g_cap.rate) audio_if_cfg.pll_request->mclk_index = static_cast<uint8_t>(i);
  aud_adda_init();
  audio_hw_init();
  i2s_dma_init();
  build_chain(g_cap.chunks, CHUNK_FRAMES * 8, true);
  // The receiver first, so the FIFO holds the first frame when the ring starts.
  i2s_rx_enable();
  g_cap.started = sim_now();
  i2s_dma_start(I2S_DMA_RX, desc(0), I2S_DMA_RX_CHANNEL, g_cap.chunks, nullptr, 0);
  uint32_t completed = 0, index = 0, stopped = 0;
  while (!stopped) {
    dly_tsk(1);
    i2s_rx_dma_get_state(&completed, &index, &stopped);
  }
  g_cap.stopped = sim_now();
  g_cap.i2s_rate = i2s_model_sample_rate();
  i2s_rx_disable();
}

void tone_arrives_at_rate(uint32_t rate) {
  std::string why;
  ASSERT_TRUE(audio_io_set_mic("tone:1000", &why)) << why;
  g_cap = capture{rate, static_cast<int>(rate / CHUNK_FRAMES), 0, 0, 0};   // one second
  periph_boot(capture_body);
  drv_run_ms(3000);
  ASSERT_NE(g_cap.stopped, 0u) << "the receive ring ran to its end";
  EXPECT_EQ(g_cap.i2s_rate, rate);
  uint32_t frames = g_cap.chunks * CHUNK_FRAMES;
  // One second of frames takes one second of the board's time, give or take the FIFO and the poll.
  double seconds = double(g_cap.stopped - g_cap.started) / SIM_S;
  EXPECT_NEAR(seconds, 1.0, 0.003);

  std::vector<int16_t> stereo;
  const uint32_t* words = static_cast<const uint32_t*>(dram_ptr(SAMPLES));
  bool high_halves_clear = true;
  for (uint32_t i = 0; i < 2 * frames; i++) {
    stereo.push_back(static_cast<int16_t>(words[i] & 0xffff));
    high_halves_clear &= (words[i] >> 16) == 0;
  }
  EXPECT_TRUE(high_halves_clear) << "each word carries its sample in the low half";
  std::string dir = temp_dir(), wav = dir + "/mic.wav";
  write_wav(wav, rate, stereo);
  std::string info = run("sox --i " + wav + " 2>&1");
  EXPECT_EQ(sox_field(info, "Sample Rate"), rate) << info;
  EXPECT_EQ(sox_field(info, "Channels"), 2) << info;
  EXPECT_NE(info.find("= " + std::to_string(frames) + " samples"), std::string::npos) << info;
  std::string stat = run("sox " + wav + " -n remix 1 stat 2>&1");
  // sox's rough frequency comes from the slope between samples, which reads low at low rates: it judges
  // the tone after resampling to 192 kHz.
  std::string freq = run("sox " + wav + " -n remix 1 rate 192k stat 2>&1");
  EXPECT_NEAR(sox_field(freq, "Rough   frequency"), 1000.0, 1.0) << freq;
  EXPECT_NEAR(sox_field(stat, "Maximum amplitude"), 0.5, 0.01) << stat;
  EXPECT_NEAR(sox_field(stat, "Length (seconds)"), 1.0, 1e-6) << stat;
  // Left and right hear the same microphone.
  for (uint32_t i = 0; i < frames; i += 97) EXPECT_EQ(stereo[2 * i], stereo[2 * i + 1]) << "frame " << i;
  run("rm -rf " + dir);
}

TEST(AudioPath, AToneIntoTheMicrophoneArrivesInDramAt48k) { tone_arrives_at_rate(48000); }
TEST(AudioPath, AToneIntoTheMicrophoneArrivesInDramAt44k1) { tone_arrives_at_rate(44100); }
TEST(AudioPath, AToneIntoTheMicrophoneArrivesInDramAt16k) { tone_arrives_at_rate(16000); }

struct playback {
  bool mute;
  int chunks;
  bool stopped;
  uint32_t status;
};
playback g_play;

void playback_body() {
  aud_adda_init();
  audio_hw_init();
  if (g_play.mute) aud_adda_mute();
  i2s_dma_init();
  build_chain(g_play.chunks, CHUNK_FRAMES * 4, false);
  i2s_dma_start(I2S_DMA_TX, desc(0), I2S_DMA_TX_CHANNEL, g_play.chunks, nullptr, 0);
  dly_tsk(1);   // the transmit FIFO fills before the transmitter starts
  i2s_tx_enable();
  uint32_t completed = 0, index = 0, stopped = 0;
  for (int i = 0; i < 1000 && !stopped; i++) {
    dly_tsk(1);
    i2s_tx_dma_get_state(&completed, &index, &stopped);
  }
  uint32_t status = 0;
  for (int i = 0; i < 100 && !(status & 1); i++) {
    i2s_get_status(&status);
    if (!(status & 1)) dly_tsk(1);
  }
  i2s_tx_disable();
  g_play.stopped = stopped != 0;
  g_play.status = status;
}

// Plays a known pattern; returns the speaker file's PCM and the pattern.
void play(bool mute, std::string* dir, std::vector<uint8_t>* pattern) {
  *dir = temp_dir();
  std::string why;
  ASSERT_TRUE(audio_io_set_speaker(*dir + "/speaker.wav", &why)) << why;
  g_play = playback{mute, 50, false, 0};
  uint32_t bytes = g_play.chunks * CHUNK_FRAMES * 4;
  uint8_t* src = static_cast<uint8_t*>(dram_ptr(SAMPLES));
  uint32_t x = 12345;
  for (uint32_t i = 0; i < bytes; i++) {
    x = x * 1103515245u + 12345u;
    src[i] = static_cast<uint8_t>(x >> 16);
  }
  pattern->assign(src, src + bytes);
  periph_boot(playback_body);
  drv_run_ms(1000);
  audio_io_speaker_flush();
  EXPECT_TRUE(g_play.stopped);
  EXPECT_EQ(g_play.status & 1, 1u) << "the transmit FIFO ran empty";
}

TEST(AudioPath, SamplesWrittenToTheSpeakerComeOutUnchangedAtUnityGain) {
  std::string dir;
  std::vector<uint8_t> pattern;
  play(false, &dir, &pattern);
  std::string wav = dir + "/speaker.wav";
  std::string info = run("sox --i " + wav + " 2>&1");
  EXPECT_EQ(sox_field(info, "Sample Rate"), 48000) << info;
  EXPECT_EQ(sox_field(info, "Channels"), 2) << info;
  FILE* o = fopen((dir + "/pattern.raw").c_str(), "wb");
  ASSERT_NE(o, nullptr);
  fwrite(pattern.data(), 1, pattern.size(), o);
  fclose(o);
  // What the speaker played, cut to the pattern's length: the frames after the last sample until the
  // transmitter stopped are silence.
  std::string played =
      run("sox " + wav + " -t raw - | head -c " + std::to_string(pattern.size()) + " | md5sum | cut -d' ' -f1");
  std::string expected = run("md5sum < " + dir + "/pattern.raw | cut -d' ' -f1");
  EXPECT_EQ(played, expected);
  EXPECT_EQ(played.size(), 33u);
  std::string rest =
      run("sox " + wav + " -t raw - | tail -c +" + std::to_string(pattern.size() + 1) + " | tr -d '\\000' | wc -c");
  EXPECT_EQ(atoi(rest.c_str()), 0) << "after the pattern only silence";
  uint64_t frames = audio_io_speaker_frames();
  EXPECT_GE(frames, pattern.size() / 4);
  EXPECT_LT(frames, pattern.size() / 4 + 48 * 3) << "the transmitter stopped within a few milliseconds";
  run("rm -rf " + dir);
}

TEST(AudioPath, AMutedDacPlaysSilence) {
  std::string dir;
  std::vector<uint8_t> pattern;
  play(true, &dir, &pattern);
  std::string stat = run("sox " + dir + "/speaker.wav -n stat 2>&1");
  EXPECT_EQ(sox_field(stat, "Maximum amplitude"), 0.0) << stat;
  EXPECT_GE(audio_io_speaker_frames(), pattern.size() / 4);
  run("rm -rf " + dir);
}

TEST(AudioIo, BadMicrophoneSourcesAreRefusedWithTheReason) {
  std::string why;
  EXPECT_FALSE(audio_io_set_mic("tone:abc", &why));
  EXPECT_NE(why.find("tone:HZ"), std::string::npos) << why;
  EXPECT_FALSE(audio_io_set_mic("tone:0", &why));
  EXPECT_FALSE(audio_io_set_mic("/nonexistent/mic.wav", &why));
  EXPECT_NE(why.find("/nonexistent/mic.wav"), std::string::npos) << why;
  std::string dir = temp_dir();
  struct bad_file {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  std::vector<uint8_t> header = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  std::vector<uint8_t> huge_chunk = header;
  huge_chunk.insert(huge_chunk.end(), {'f', 'm', 't', ' ', 0xff, 0xff, 0xff, 0x7f});
  std::vector<uint8_t> float_fmt = header;
  float_fmt.insert(float_fmt.end(), {'f', 'm', 't', ' ', 16, 0, 0,  0, 3,   0,   1,   0,   0x80, 0xbb, 0, 0,
                                     0,   0,   0,   0,   4,  0, 32, 0, 'd', 'a', 't', 'a', 0,    0,    0, 0});
  const bad_file files[] = {{"text.wav", {'h', 'e', 'l', 'l', 'o'}, "not a RIFF WAVE file"},
                            {"huge.wav", huge_chunk, "past the end"},
                            {"float.wav", float_fmt, "not 16-bit PCM"},
                            {"nodata.wav", header, "no data chunk"}};
  for (const bad_file& f : files) {
    std::string path = dir + "/" + f.name;
    FILE* o = fopen(path.c_str(), "wb");
    ASSERT_NE(o, nullptr);
    fwrite(f.bytes.data(), 1, f.bytes.size(), o);
    fclose(o);
    EXPECT_FALSE(audio_io_set_mic(path, &why)) << f.name;
    EXPECT_NE(why.find(f.reason), std::string::npos) << f.name << ": " << why;
  }
  run("rm -rf " + dir);
}

}   // namespace

// Beeps: a sound clip of our own (romfs/poweron_12k.pcm) played alone through the beep ring, expanded
// four times from 12 kHz to the output's 48 kHz at the beep gain, and mixed into running playback.
#include <gtest/gtest.h>

#include <cstring>

#include "audio_fixture.h"
#include "io.h"
#include "src/audio/audio.h"
#include "src/audio/audio_internal.h"
#include "src/system/memmap.h"

namespace {

constexpr uint8_t SOUND = 200;   // a table entry of no ROM clip
std::vector<uint8_t> g_clip;
int g_result = -2;
uint8_t g_out_after = 0xff;
int g_busy_during = -1;

// The speaker played the clip once at 4 x 12000 Hz: each sample s as level(s) on both channels, four
// times (the md5 of the played words against the expected ones, silence around them left out).
void expect_clip_played(const std::string& wav, int32_t (*level)(int16_t)) {
  std::vector<uint32_t> want;
  for (size_t i = 0; i + 1 < g_clip.size(); i += 2) {
    uint32_t word = static_cast<uint16_t>(level(static_cast<int16_t>(g_clip[i] | g_clip[i + 1] << 8))) * 0x10001u;
    for (int k = 0; k < 4; k++) want.push_back(word);
  }
  std::vector<uint32_t> g = audio_trim_silence(audio_speaker_words(wav)), w = audio_trim_silence(want);
  EXPECT_EQ(g.size(), w.size()) << "once, at 4 x 12000 Hz";
  EXPECT_EQ(audio_md5_words(g), audio_md5_words(w));
}

void beep_body() {
  VP p = nullptr;
  pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(g_clip.size()), &p);
  memcpy(p, g_clip.data(), g_clip.size());
  audio_beep_register(SOUND, dram_phys(p), 12000, static_cast<uint32_t>(g_clip.size()), 1);
  g_result = audio_beep_play(SOUND, 50);

  dly_tsk(100);
  g_busy_during = audio_beep_busy();
  audio_wait_beep_idle(5000);
  dly_tsk(50);
  audio_out_get_state(&g_out_after);
}

TEST(AudioBeep, AClipPlaysAloneExpandedFourTimesToTheOutputRate) {
  g_clip = audio_read_file(std::string(SOURCE_DIR) + "/romfs/poweron_12k.pcm");
  ASSERT_EQ(g_clip.size(), 45600u);
  std::string dir = audio_temp_dir(), wav = dir + "/spk.wav";
  audio_fixture_options o;
  o.speaker = wav;
  audio_fixture_boot(beep_body, o);
  drv_run_ms(4000);
  EXPECT_EQ(g_result, 0);
  EXPECT_EQ(g_busy_during, 1);
  EXPECT_EQ(g_out_after, 0) << "the output returns to the state the beep started from";
  std::string info = audio_run("sox --i " + wav);
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  // What the expander makes of each 16-bit sample s at beep option 8: (s x 32767) >> 15.
  expect_clip_played(wav, [](int16_t s) { return (s * 32767) >> 15; });
  audio_run("rm -rf " + dir);
}

// The boot beep: the whole clip expanded in place (each sample on both channels, four times, at full
// level) and played as one chain of DMA descriptors; when the audio heap's largest free block cannot
// hold it, over a second buffer from the system pool, and it still plays as one sound.
struct boot_case {
  const char* name;
  bool split;
};
const boot_case BOOT_CASES[] = {{"one_buffer", false}, {"two_buffers", true}};
bool g_split;
bool g_heap_short = false;
int g_after_result = -2;

void boot_beep_body() {
  VP p = nullptr;
  pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(g_clip.size()), &p);
  memcpy(p, g_clip.data(), g_clip.size());
  audio_beep_register(SOUND, dram_phys(p), 12000, static_cast<uint32_t>(g_clip.size()), 1);
  const uint32_t expanded = static_cast<uint32_t>(g_clip.size()) * 4 * 2;
  if (g_split) {
    // Leave the audio heap a largest block of 200000 bytes, too small for the expanded clip.
    T_RMPL r{};
    ref_mpl(audio_heap_ids.cached_heap, &r);
    VP hog = nullptr;
    if (r.fblksz > 200000) pget_mpl(audio_heap_ids.cached_heap, static_cast<UINT>(r.fblksz - 200000), &hog);
    ref_mpl(audio_heap_ids.cached_heap, &r);
    g_heap_short = r.fblksz < expanded + 72;
  }
  g_result = audio_beep_play_stopped(SOUND);
  audio_wait_beep_idle(5000);
  dly_tsk(50);
  g_busy_during = audio_beep_busy();
  // The output is free for the next beep (a silent one, so that the speaker holds the boot beep alone).
  VP quiet = nullptr;
  pget_mpl(MEM_POOL_CACHED, 256, &quiet);
  memset(quiet, 0, 256);
  audio_beep_register(SOUND + 1, dram_phys(quiet), 12000, 256, 1);
  g_after_result = audio_beep_play(SOUND + 1, 50);
  audio_wait_beep_idle(5000);
}

class AudioBootBeep : public testing::TestWithParam<boot_case> {};

TEST_P(AudioBootBeep, TheWholeClipPlaysOnceFourTimesExpanded) {
  g_clip = audio_read_file(std::string(SOURCE_DIR) + "/romfs/poweron_12k.pcm");
  ASSERT_EQ(g_clip.size(), 45600u);
  g_split = GetParam().split;
  std::string dir = audio_temp_dir(), wav = dir + "/spk.wav";
  audio_fixture_options o;
  o.speaker = wav;
  audio_fixture_boot(boot_beep_body, o);
  drv_run_ms(3000);
  EXPECT_EQ(g_result, 0);
  if (g_split) {
    EXPECT_TRUE(g_heap_short) << "the clip did not fit the audio heap's largest block";
  }
  EXPECT_EQ(g_busy_during, 0) << "the chain's end frees the output";
  EXPECT_EQ(g_after_result, 0) << "a beep after the boot beep";
  expect_clip_played(wav, [](int16_t s) { return int32_t{s}; });
  audio_run("rm -rf " + dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioBootBeep, testing::ValuesIn(BOOT_CASES),
                         [](const testing::TestParamInfo<boot_case>& i) { return std::string(i.param.name); });

}   // namespace

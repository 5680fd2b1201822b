// Sounds from the ROM file system: the firmware file's ROM image programmed into the NAND model as the
// camera's programmer writes it, the beep tables filled from drive z: at start-up, and the clips read
// from there when they play: alone at the output's 48 kHz and as the boot beep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audio_fixture.h"
#include "rom_program.h"
#include "src/audio/audio.h"
#include "src/storage/romfs.h"
#include "src/storage/storage_start.h"

namespace {

std::vector<uint8_t> g_firmware;
int g_programmed = -9, g_romfs = -9;
int g_beep = -9, g_boot = -9;
uint8_t g_sound;

// Before the audio starts: the flash unit up, the firmware file's partition layout applied and its ROM
// image programmed as the updater programs it, z: mounted.
void program_flash() {
  fio_init();
  g_programmed = rom_program_from_firmware(g_firmware);
  g_romfs = romfs_is_ready() ? 0 : -1;
}

void play_body() {
  g_beep = audio_beep_play(g_sound, 50);
  audio_wait_beep_idle(5000);
  dly_tsk(100);
  g_boot = audio_beep_play_stopped(g_sound);
  audio_wait_beep_idle(5000);
  dly_tsk(100);
}

struct clip_case {
  const char* name;
  uint8_t sound;
  const char* file;
};
// The operation tone at 12 kHz and the power-on tune at 11.025 kHz, each four times expanded.
const clip_case CLIPS[] = {{"optone_12k", 2, "optone_12k.pcm"}, {"poweron_11k", 32, "poweron_11k.pcm"}};

class AudioRomClip : public testing::TestWithParam<clip_case> {};

TEST_P(AudioRomClip, PlaysFromZAloneAndAsTheBootBeep) {
  g_firmware = audio_read_file(std::string(FW_DIR) + "/firmware.bin");
  ASSERT_GT(g_firmware.size(), 0u);
  std::vector<uint8_t> clip = audio_read_file(std::string(SOURCE_DIR) + "/romfs/" + GetParam().file);
  ASSERT_GT(clip.size(), 0u);
  g_sound = GetParam().sound;
  std::string dir = audio_temp_dir(), wav = dir + "/spk.wav";
  audio_fixture_options o;
  o.speaker = wav;
  o.before_audio = program_flash;
  audio_fixture_boot(play_body, o);
  drv_run_ms(20000);
  EXPECT_EQ(g_programmed, 0);
  EXPECT_EQ(g_romfs, 0);
  EXPECT_EQ(g_beep, 0);
  EXPECT_EQ(g_boot, 0);
  // Alone: each sample at the full beep option, (s x 32767) >> 15 on both channels; the boot beep
  // plays the samples as they are. Both four times each, once.
  std::vector<uint32_t> beep, boot;
  for (size_t i = 0; i + 1 < clip.size(); i += 2) {
    int16_t s = static_cast<int16_t>(clip[i] | clip[i + 1] << 8);
    for (int k = 0; k < 4; k++) {
      beep.push_back(static_cast<uint16_t>((s * 32767) >> 15) * 0x10001u);
      boot.push_back(static_cast<uint16_t>(s) * 0x10001u);
    }
  }
  // On the speaker: the beep, silence, the boot beep.
  std::vector<uint32_t> got = audio_trim_silence(audio_speaker_words(wav));
  beep = audio_trim_silence(beep);
  boot = audio_trim_silence(boot);
  ASSERT_GT(got.size(), beep.size() + boot.size());
  std::vector<uint32_t> first(got.begin(), got.begin() + static_cast<long>(beep.size()));
  std::vector<uint32_t> last(got.end() - static_cast<long>(boot.size()), got.end());
  std::vector<uint32_t> between(got.begin() + static_cast<long>(beep.size()),
                                got.end() - static_cast<long>(boot.size()));
  EXPECT_EQ(audio_md5_words(first), audio_md5_words(beep)) << "the beep from z:";
  EXPECT_EQ(audio_md5_words(last), audio_md5_words(boot)) << "the boot beep from z:";
  EXPECT_TRUE(std::all_of(between.begin(), between.end(), [](uint32_t w) { return w == 0; })) << "silence between";
  audio_run("rm -rf " + dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioRomClip, testing::ValuesIn(CLIPS),
                         [](const testing::TestParamInfo<clip_case>& i) { return std::string(i.param.name); });

}   // namespace

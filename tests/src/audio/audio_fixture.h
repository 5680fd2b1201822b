// The audio tasks started as the start-up task does, on a board with the chip's models, the memory
// pools, the message queues and the DSP interface's IAV objects (the DSP itself booted only on request). The test's
// body runs in the first task (priority 10, above the audio tasks) after audio_init.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "kernel.h"

struct audio_fixture_options {
  std::string mic = "silence";   // camsim's --mic forms: FILE, tone:HZ, silence
  std::string hport;             // the host port's source: a WAV file (camsim's --hport), or none
  std::string speaker;           // WAV file the speaker writes (empty: none)
  bool debug_print = false;
  void (*before_audio)() = nullptr;   // runs in the first task before audio_init
  bool dsp_boot = false;              // the DSP booted, in dsp_mode (1: decode, for movie playback)
  int dsp_mode = 0;
};

void audio_fixture_boot(void (*body)(), const audio_fixture_options& opt = audio_fixture_options());

// The recording set-up of 48 kHz stereo PCM into an IAV object, reporting every 1000 frames.
struct audio_enc_cfg;
audio_enc_cfg audio_pcm_cfg(int obj);

// The playback set-up of a 48 kHz stereo stream (ADTS when AAC) from an audio-decode object, in a
// decoder mode (0 a movie's sound, 1 sound alone).
struct audio_dec_cfg;
audio_dec_cfg audio_play_cfg(uint8_t format, int obj, uint8_t mode);

// One coded frame taken from an IAV object.
struct audio_frame {
  uint32_t number;
  uint32_t time;   // the descriptor's time word
  std::vector<uint8_t> bytes;
  bool end;   // the end-of-stream descriptor
};
// In the body: takes every frame the object holds now (descriptor and bytes) and gives it back.
std::vector<audio_frame> audio_drain_obj(int obj);
// In the body: looks at the object every 20 ms, at most 'tries' times, adding its frames to 'frames'
// until it holds 'want' of them (0: no such bound) or the end descriptor came; true when it came.
bool audio_take_frames(int obj, std::vector<audio_frame>* frames, size_t want, int tries);

// The frames of an ADTS stream, each with its header.
std::vector<std::vector<uint8_t>> audio_split_adts(const std::vector<uint8_t>& stream);

// Host side.
std::string audio_temp_dir();
std::string audio_run(const std::string& cmd);   // stdout and stderr
void audio_write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> audio_read_file(const std::string& path);
std::vector<int16_t> audio_read_s16(const std::string& path);
bool audio_printed(const std::string& text);
// The speaker file's stereo words (a 16-bit pair each), the md5 of words, and words without the
// silence before and after them.
std::vector<uint32_t> audio_speaker_words(const std::string& wav);
std::string audio_md5_words(const std::vector<uint32_t>& words);
std::vector<uint32_t> audio_trim_silence(std::vector<uint32_t> words);

// A tone's level (RMS in dB of full scale) and its frequency from the zero crossings of one channel of
// interleaved samples, skipping the first 'skip' frames.
struct tone_reading {
  double rms_db;
  double hz;
};
tone_reading audio_read_tone(const std::vector<int16_t>& pcm, int channels, int channel, uint32_t rate, size_t skip);

// What the board's microphone hears and what its speaker and line output play, on the host: the
// microphone is fed from a WAV file (16-bit PCM, mono or stereo, any rate: read at the simulated time
// of each sample, interpolated between the file's samples; silence after its end), a generated tone or
// silence; the speaker is written to a 16-bit stereo WAV file at the rate of the first sample played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "FILE", "digital:FILE" (a WAV of 16-bit words delivered unchanged, one pair per frame the I2S receiver
// clocks: an S/PDIF stream), "tone:HZ" (a sine of amplitude 16384 on both channels) or "silence" (the
// default). Returns
// false with the reason for a file that cannot be read or is no 16-bit PCM WAV, or a bad frequency.
bool audio_io_set_mic(const std::string& spec, std::string* why);
// Reads a 16-bit PCM WAV (one or two channels; a mono file gives the same samples on both sides) for a
// digital source elsewhere on the board. Returns false with the reason, as audio_io_set_mic does.
bool audio_io_read_wav(const std::string& path, std::vector<int16_t>* left, std::vector<int16_t>* right, uint32_t* rate,
                       std::string* why);
// The WAV file the speaker writes (empty: nothing is written). The file is completed when the board
// finishes. Returns false with the reason when it cannot be created.
bool audio_io_set_speaker(const std::string& path, std::string* why);
// The speaker file as a time line: it starts at power-on and holds silence wherever nothing plays,
// so that a sound's place in it is its simulated time since power-on.
void audio_io_set_speaker_timeline(bool on);

// Attached with the codec: registers the board's finish hook that completes the speaker file.
void audio_io_attach();
// The microphone's two samples at the current simulated time.
void audio_io_mic_sample(int32_t* left, int32_t* right);
// One frame for the speaker at the given rate.
void audio_io_speaker_frame(uint32_t rate, int16_t left, int16_t right);
// Test interface: frames written to the speaker so far, and completing its file now.
uint64_t audio_io_speaker_frames();
void audio_io_speaker_flush();

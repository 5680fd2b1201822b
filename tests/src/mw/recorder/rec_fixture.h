// A recording camera on the chip models: the drivers, storage with an SD card model as drive d:
// (when a card is given), the DSP with its microcode booted in encode mode, the middleware started;
// the body runs in the first task. Judged afterwards by ffprobe, mtools and fsck.fat on the image.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dsp_fixture.h"

// In a first task of a board booted with the drivers' harness: the camera as rec_run starts it (with
// the card inserted beforehand, waiting until it is ready); false when it never became ready.
bool rec_start_camera(bool card);
// False when the card never became ready or the body did not end within limit_ms of simulated time.
bool rec_run(const std::string& card, const std::function<void()>& body, uint64_t limit_ms = 120000);
// In the body: the application's words received so far, in order (the queue drained into it).
std::vector<uint32_t> rec_words();
bool rec_word_seen(const std::vector<uint32_t>& words, uint32_t code);
int rec_count_printed_prefix(const std::string& prefix);
// The movie files in DCIM/100MEDIA of the image (mdir -b), their names in order.
std::vector<std::string> rec_card_movies(const std::string& card, const std::string& ext = "MP4");
// Copies a file of the image to the host; "" when absent.
std::string rec_card_copy(const std::string& card, const std::string& path, const std::string& to);
std::string rec_tool(const std::string& cmd);
// The pictures of a movie file decoded to 8-bit grey, one string of w x h bytes each.
std::vector<std::string> rec_decoded_pictures(const std::string& file, uint32_t w, uint32_t h);
// The scene clock a picture shows, in ms; ~0u when it cannot be read.
uint32_t rec_clock_of(const std::string& picture, uint32_t w, const dsp_clock_place& c);

// How a played sound compares with a decode of its file: the speaker's samples from the first loud
// one (a silence of a pause cut out), aligned with the decode's within a millisecond either way.
// Here rather than in a test file: the tests' own objects are not optimised, and the alignment's
// hundred passes over seconds of sound were most of the sound tests' processor time.
struct sound_match {
  double correlation = 0, level_db = -99;
  size_t gap = 0;   // samples of silence cut out
};
sound_match rec_match_sound(const std::vector<int16_t>& spk, size_t from, const std::vector<int16_t>& ref);
// ffprobe's compact lines ("section|key=value|..."), each line's fields by key, its section as "section".
std::vector<std::map<std::string, std::string>> rec_compact_lines(const std::string& text);
// One ffprobe's view of a file's streams: the entries asked for of the first stream of each type
// ("video", "audio", "subtitle": the streams -select_streams v:0, a:0 and s:0 take), by key; with
// first_packets also the time of each one's first packet ("first_dts").
struct rec_streams {
  std::vector<std::map<std::string, std::string>> streams;           // every stream's, in the file's order
  std::map<std::string, std::map<std::string, std::string>> first;   // by codec_type
  const std::map<std::string, std::string>& of(const std::string& type) const;
  double at(const std::string& type, const std::string& key) const;   // 0 when absent, as atof of nothing
};
rec_streams rec_probe_streams(const std::string& file, const std::string& entries, bool first_packets = false);

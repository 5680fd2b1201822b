// Shared by the format tests: a camera with the middleware started (without a card, or with the SD
// card model as d:), and H.264 streams made by libx264 through ffmpeg, cut into access units.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs body in the first task after mw_init, without a card. False when it did not end in time.
bool fmt_run(const std::function<void()>& body, uint64_t limit_ms = 20000);

// An Annex B stream of frames pictures from ffmpeg's test source through libx264; empty when
// ffmpeg fails. args are the encoder's options (profile, pixel format, x264 parameters).
std::vector<uint8_t> fmt_x264_stream(int width, int height, int frames, const std::string& args);
// The stream cut before each access unit delimiter (the encoder is asked for them).
std::vector<std::vector<uint8_t>> fmt_access_units(const std::vector<uint8_t>& stream);
// ffprobe's answer for key=value entries of the first video stream of a file.
std::string fmt_ffprobe(const std::string& path, const std::string& args);
std::string fmt_write_temp(const std::string& name, const std::vector<uint8_t>& bytes);

// A field-coded stream made here (no encoder installed makes field pairs: libx264's interlace is
// MBAFF): Main profile, frame_mbs_only_flag 0, CAVLC, 29.97 frames a second in its VUI. Every frame
// is two field pictures, top first, each an access unit of its own behind a delimiter. The first
// field of every gop-th frame is an I field of I_PCM macroblocks (an IDR at every idr_every-th
// frame, with the SPS and PPS before it); every other field is a P field whose first macroblock
// moves by one pixel and whose others are skipped, so that every frame differs from the last.
// height: a multiple of 16; the coded frame is rounded up to whole macroblock pairs and cropped.
struct fmt_field {
  std::vector<uint8_t> bytes;
  uint32_t type;   // as a descriptor gives it: 1 IDR, 2 I, 3 P
  bool first;      // the first field of its frame
};
std::vector<fmt_field> fmt_paff_stream(int width, int height, int frames, int gop, int idr_every);

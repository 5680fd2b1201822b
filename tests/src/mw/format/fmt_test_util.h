// Shared by the format tests: a camera with the middleware started (without a card, or with the SD
// card model as d:), and H.264 streams made by libx264 through ffmpeg, cut into access units.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs body in the first task after mw_init, without a card. False when it did not end in time.
bool fmt_run(const std::function<void()>& body, uint64_t limit_ms = 20000);
int fmt_count_printed(const std::string& text);

// An Annex B stream of frames pictures from ffmpeg's test source through libx264; empty when
// ffmpeg fails. args are the encoder's options (profile, pixel format, x264 parameters).
std::vector<uint8_t> fmt_x264_stream(int width, int height, int frames, const std::string& args);
// The stream cut before each access unit delimiter (the encoder is asked for them).
std::vector<std::vector<uint8_t>> fmt_access_units(const std::vector<uint8_t>& stream);
// ffprobe's answer for key=value entries of the first video stream of a file.
std::string fmt_ffprobe(const std::string& path, const std::string& args);
std::string fmt_write_temp(const std::string& name, const std::vector<uint8_t>& bytes);

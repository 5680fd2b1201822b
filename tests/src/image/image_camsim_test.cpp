// The 3A as a recording shows it: camsim records while its scene's light steps up fourfold and back,
// or while its lamp changes; ffmpeg's signalstats reads the luma, or the chroma of the grey steps, of
// every recorded frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

// The sum of n bytes, eight at a time in four 16-bit lanes (the tests are built without optimisation).
uint64_t byte_sum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t lanes = 0;   // at most 128 steps of 2 x 255 each
    for (int k = 0; k < 128 && i + 8 <= n; k++, i += 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      lanes += (w & 0x00ff00ff00ff00ffull) + (w >> 8 & 0x00ff00ff00ff00ffull);
    }
    sum += (lanes & 0xffff) + (lanes >> 16 & 0xffff) + (lanes >> 32 & 0xffff) + (lanes >> 48);
  }
  for (; i < n; i++) sum += p[i];
  return sum;
}

// The YAVG of each frame of a movie (of a crop of it, "w:h:x:y", when one is given): the mean of its
// luma samples, summed here from the Y planes ffmpeg writes out raw (its signalstats would also work out
// the hue and saturation of every chroma sample, several times the decoding's cost on a whole frame).
// The raw frames are not kept in the tools' store.
std::vector<double> luma_of(const std::string& movie, const std::string& crop = "") {
  uint32_t w = 0, h = 0;
  const std::string size =
      crop.empty()
          ? host_output("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + movie +
                        "'")
          : crop;
  std::vector<double> y;
  if (sscanf(size.c_str(), "%u%*[,:]%u", &w, &h) != 2 || !w || !h) return y;
  FILE* p = popen(("CAM_TOOL_CACHE=off " + std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie + "' -vf " +
                   (crop.empty() ? "" : "crop=" + crop + ",") + "extractplanes=y -f rawvideo - 2>/dev/null")
                      .c_str(),
                  "r");
  if (!p) return y;
  std::vector<uint8_t> frame(size_t{w} * h);
  while (fread(frame.data(), 1, frame.size(), p) == frame.size())
    y.push_back(static_cast<double>(byte_sum(frame.data(), frame.size())) / static_cast<double>(frame.size()));
  pclose(p);
  return y;
}

// A recording through camsim on a fresh FAT32 card: the console's lines and the event script given,
// run for the simulated seconds; the path of the movie copied off the card ("" when there was none).
// A new board directory holding a fresh 64 MB FAT32 card.
bool fresh_board(const std::string& board) {
  return mkdir(board.c_str(), 0755) == 0 &&
         system(("truncate -s 64M '" + board + "/sdcard.img' && mkfs.fat -F 32 '" + board + "/sdcard.img' >/dev/null")
                    .c_str()) == 0;
}

// The run ends when the typed script's last line has run, 'seconds' at most. With 'merged', the run's
// console and debug prints ('options' asks camsim for more, --debug-print among them) are kept there.
std::string record(const std::string& dir, const std::string& typed, const std::string& events, int seconds,
                   const std::string& options = "", std::string* merged = nullptr) {
  std::string board = dir + "/b";
  if (!fresh_board(board)) return "";
  std::ofstream(dir + "/typed.txt") << typed;
  std::ofstream(dir + "/events.txt") << events;
  const std::string out = host_output(
      std::string(CAMSIM_PATH) + " --direct --board " + board + " --script-ends --for " + std::to_string(seconds) +
      " " + options + " --console " + dir + "/typed.txt --events " + dir + "/events.txt 2>&1 </dev/null");
  if (merged) *merged = out;
  std::string movie = dir + "/m.mp4";
  if (system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()) != 0)
    return "";
  return movie;
}

// The sensor's frames as camsim's --sensor-log gives them.
struct sensor_frame {
  double start, exposure_s, line_s, gain;
};
std::vector<sensor_frame> sensor_frames(const std::string& log) {
  std::vector<sensor_frame> frames;
  std::istringstream in(file_string(log));
  double start = 0, line = 0, gain = 0;
  unsigned seq = 0, lines = 0;
  std::string text;
  while (std::getline(in, text))
    if (sscanf(text.c_str(), "%lf %u %u %lf %lf", &start, &seq, &lines, &line, &gain) == 5)
      frames.push_back({start, lines * line, line, gain});
  return frames;
}

// The time of the first debug print holding 'text' ("[   11.935222] ..." lines), -1 when none does.
double print_time(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t open = log.rfind('[', at);
  return open == std::string::npos ? -1 : std::atof(log.c_str() + open + 1);
}

double mean(const std::vector<double>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; i++) s += v[i];
  return s / static_cast<double>(to - from);
}

TEST(AeCamsim, AFourfoldStepOfTheLightAndItsReverseReturnTheRecordedLuma) {
  // The AE on after the car recorder's start, the recording after it; the light four times brighter
  // 7.6 s after the movie's file opened, back 8 s later; the AE's state asked before each step of the
  // light (about 7 and 15 s after the opening) and about 34 s after it, stopped a second later. The
  // first seconds give the AE time to settle from its start. The car recorder's anti-flicker setting
  // is 50 Hz: program 50.
  const std::string dir = scratch_dir("ae_camsim");
  std::string merged;
  std::string movie = record(dir,
                             "t app wait 16 ready\nt aaa ae on\nt rec start 720 split 60\nsleep 7\nt aaa state\n"
                             "sleep 8\nt aaa state\nsleep 20\nt aaa state\nsleep 1\nt rec stop\nsleep 1\n",
                             "after fmt_isomux_open done\n7.6 scene brightness 4\n15.6 scene brightness 1\n", 90,
                             "--debug-print --sensor-log " + dir + "/sensor.log", &merged);
  ASSERT_NE(movie, "");
  const double opened = print_time(merged, "fmt_isomux_open done");
  ASSERT_GT(opened, 0) << merged;
  // The AE's three states: its index, its shutter and gain indices, its digital gain (1024 unity) and
  // the luma it measured against its target.
  struct ae_state_seen {
    int index = 0, shutter = 0, gain = 0, dgain = 0, luma = 0, target = 0;
  } states[3];
  const std::string console = without_debug_prints(merged);
  size_t state = 0;
  for (ae_state_seen& a : states) {
    state = console.find("ae running, index ", state);
    ASSERT_NE(state, std::string::npos) << console;
    ASSERT_EQ(
        sscanf(console.c_str() + state++, "ae running, index %d, shutter %d, gain %d, dgain %d, luma %d, target %d",
               &a.index, &a.shutter, &a.gain, &a.dgain, &a.luma, &a.target),
        6);
    ASSERT_GT(a.luma, 0);
  }
  // The sensor's exposure and gain as the program realises the AE's index: in the last second of each
  // light the frames' exposure times gain stay put; their exposure with the AE's digital gain (which
  // makes up the sensor's gain to a sixteenth: a sixteenth is 6 % about unity) under the brighter
  // light a quarter of that under the first (within 6 %), and back within 3 %. The program puts time
  // before gain: under the brighter light a time shorter than 1/100 s at unity gain; under the first
  // the flicker-safe 1/100 s with the gain making up the rest. The AE's last setting (its shutter index
  // at 128 a doubling, 1012 for 1/30 s, its gain index at 16 a doubling, unity at 96) is what the
  // sensor was given (to its line and its sixteenth of gain).
  const std::vector<sensor_frame> frames = sensor_frames(dir + "/sensor.log");
  struct settled {
    double exposure_s = 0, gain = 0;
    bool steady = true;
  };
  auto last_second = [&](double end) {
    settled r;
    for (const sensor_frame& f : frames) {
      if (f.start < end - 1 || f.start >= end) continue;
      if (r.gain && (f.exposure_s != r.exposure_s || f.gain != r.gain)) r.steady = false;
      r.exposure_s = f.exposure_s;
      r.gain = f.gain;
    }
    return r;
  };
  const settled at_first = last_second(opened + 7.6), at_bright = last_second(opened + 15.6),
                at_back = last_second(opened + 34.5);
  for (const settled* s : {&at_first, &at_bright, &at_back}) {
    ASSERT_GT(s->gain, 0) << "no sensor frames";
    EXPECT_TRUE(s->steady) << s->exposure_s;
  }
  auto exposure = [](const settled& s, const ae_state_seen& a) { return s.exposure_s * s.gain * a.dgain / 1024; };
  const double brighter = exposure(at_bright, states[1]) / exposure(at_first, states[0]),
               again = exposure(at_back, states[2]) / exposure(at_first, states[0]);
  RecordProperty("exposure_ratios", std::to_string(brighter) + " " + std::to_string(again) + ", lumas " +
                                        std::to_string(states[0].luma) + " " + std::to_string(states[1].luma) + " " +
                                        std::to_string(states[2].luma));
  EXPECT_NEAR(brighter, 0.25, 0.25 * 0.06);
  EXPECT_NEAR(again, 1, 0.03);
  EXPECT_LT(at_bright.exposure_s, 0.01 - at_bright.exposure_s / 100);
  EXPECT_EQ(at_bright.gain, 1.0);
  EXPECT_NEAR(at_first.exposure_s, 0.01, frames.back().line_s);
  EXPECT_GT(at_first.gain, 1.0);
  const int shutter = states[2].shutter, gain = states[2].gain;
  EXPECT_NEAR(at_back.exposure_s, 8 * std::exp2(-shutter / 128.0), 1.5 * frames.back().line_s) << shutter;
  EXPECT_NEAR(std::log2(at_back.gain) * 16, 96 - gain, 1) << gain;
  std::vector<double> y = luma_of(movie);
  const size_t fps = 30;   // 720 lines at 29.97 frames a second
  ASSERT_GT(y.size(), 30 * fps);
  // The two steps of the light, found in the recording: the first frame 20 above the settled luma,
  // then the first 20 below the luma settled under the brighter light.
  size_t up = 0, down = 0;
  for (size_t f = 2 * fps; f < y.size() && !up; f++)
    if (y[f] > y[f - 1] + 20) up = f;
  ASSERT_GT(up, 2 * fps) << "the brighter light never showed";
  const double before = mean(y, up - fps, up);
  for (size_t f = up + fps; f < y.size() && !down; f++)
    if (y[f] < y[f - 1] - 20) down = f;
  ASSERT_GT(down, up) << "the light never went back";
  EXPECT_NEAR(mean(y, down - fps, down), before, 3) << "settled under the brighter light too";
  // Back to the first light: from some frame on within 3 of the luma before the step, and held there
  // for the 10 s that follow.
  ASSERT_GE(y.size(), down + 10 * fps);
  size_t back = 0;
  for (size_t f = down; f + 10 * fps <= y.size() && !back; f++) {
    bool held = true;
    for (size_t k = f; k < f + 10 * fps && held; k++) held = std::abs(y[k] - before) <= 3;
    if (held) back = f;
  }
  ASSERT_GT(back, 0u) << "the luma never came back to stay";
  RecordProperty("frames_back", std::to_string(back - down));
  EXPECT_NEAR(back - down, 100, 15) << "the camera's speed preset 3 through the sensor's latencies";
}

}   // namespace

namespace {

// UAVG and VAVG of each frame's grey-step band (rows 280-329 of 720).
struct chroma {
  double u, v;
};
std::vector<chroma> grey_band_chroma(const std::string& movie) {
  std::string out = host_output(std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                                "' -vf crop=1280:50:0:280,signalstats,metadata=print:file=- -f null - 2>/dev/null");
  std::vector<chroma> c;
  std::istringstream in(out);
  std::string line;
  double u = 0;
  while (std::getline(in, line)) {
    size_t at = line.find("UAVG=");
    if (at != std::string::npos) u = std::atof(line.c_str() + at + 5);
    at = line.find("VAVG=");
    if (at != std::string::npos) c.push_back({u, std::atof(line.c_str() + at + 5)});
  }
  return c;
}

// The mean chroma of a picture's grey steps (the chart's rows from 0.39 to 0.45 of its height, the
// whole width), whatever its size.
chroma grey_steps_chroma(const std::string& picture) {
  const std::string out =
      host_output("ffmpeg -v error -i '" + picture +
                  "' -vf crop=iw:ih*0.06:0:ih*0.39,signalstats,metadata=print:file=- -f null - 2>/dev/null");
  const size_t u = out.find("UAVG="), v = out.find("VAVG=");
  if (u == std::string::npos || v == std::string::npos) return {0, 0};
  return {std::atof(out.c_str() + u + 5), std::atof(out.c_str() + v + 5)};
}

// A JPEG as djpeg decodes it: its samples (1 a pixel in grey, the luma; 3 in colour), empty when it
// does not decode.
struct decoded {
  unsigned w = 0, h = 0, n = 0;
  std::string samples;
};
decoded djpeg(const std::string& jpeg, bool grey) {
  decoded d;
  const std::string out = host_output(std::string("djpeg ") + (grey ? "-grayscale " : "") + "-pnm '" + jpeg + "'");
  unsigned max = 0;
  int at = 0;
  const char* magic = grey ? "P5 %u %u %u%n" : "P6 %u %u %u%n";
  if (sscanf(out.c_str(), magic, &d.w, &d.h, &max, &at) != 3 || max != 255) return {};
  d.n = grey ? 1 : 3;
  const size_t data = static_cast<size_t>(at) + 1, size = size_t{d.w} * d.h * d.n;
  if (out.size() < data + size) return {};
  d.samples = out.substr(data, size);
  return d;
}
// Per colour, the mean of rows [top, top + height) (fractions of the picture's height).
std::array<double, 3> rows_mean(const decoded& d, double top, double height) {
  std::array<double, 3> mean{};
  const unsigned y0 = static_cast<unsigned>(d.h * top), y1 = static_cast<unsigned>(d.h * (top + height));
  if (!d.n || y1 <= y0) return mean;
  const size_t from = size_t{y0} * d.w * d.n, count = size_t{y1 - y0} * d.w;
  const auto* p = reinterpret_cast<const uint8_t*>(d.samples.data()) + from;
  for (unsigned c = 0; c < d.n; c++) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; i++) sum += p[i * d.n + c];
    mean[c] = static_cast<double>(sum) / static_cast<double>(count);
  }
  return mean;
}

TEST(AwbCamsim, TheGreyStepsSettleNeutralUnderLampAAndThenUnderD65) {
  // Lamp A from 1 s; the AE and the AWB on after the car recorder's start, the recording a second
  // later; daylight (D65) 5 s after the movie's file opened; stopped 17 s after the start.
  std::string movie = record(scratch_dir("awb_camsim"),
                             "t app wait 16 ready\nt aaa ae on\nt aaa awb on\nsleep 1\nt rec start 720 split 60\n"
                             "sleep 17\nt rec stop\nsleep 2\n",
                             "1 scene lamp A\nafter fmt_isomux_open done\n5 scene lamp D65\n", 60);
  ASSERT_NE(movie, "");
  std::vector<chroma> c = grey_band_chroma(movie);
  ASSERT_GT(c.size(), 15u * 30);
  // The change of lamp: the first frame whose chroma leaves neutral by more than 10.
  size_t change = 0;
  for (size_t f = 60; f < c.size() && !change; f++)
    if (std::abs(c[f].u - 128) > 10 || std::abs(c[f].v - 128) > 10) change = f;
  ASSERT_GT(change, 90u) << "daylight never came";
  for (size_t f = 30; f < change; f++) {
    ASSERT_NEAR(c[f].u, 128, 3) << "under lamp A, frame " << f;
    ASSERT_NEAR(c[f].v, 128, 3) << "under lamp A, frame " << f;
  }
  size_t neutral = 0;
  for (size_t f = change; f < c.size() && !neutral; f++)
    if (std::abs(c[f].u - 128) <= 3 && std::abs(c[f].v - 128) <= 3) neutral = f;
  ASSERT_GT(neutral, 0u) << "never neutral under daylight";
  RecordProperty("frames_to_neutral", std::to_string(neutral - change));
  EXPECT_NEAR(neutral - change, 96, 15) << "the automatic speed's steps, a measurement every other frame";
  for (size_t f = neutral; f < c.size(); f++) {
    ASSERT_NEAR(c[f].u, 128, 3) << "under daylight, frame " << f;
    ASSERT_NEAR(c[f].v, 128, 3) << "under daylight, frame " << f;
  }
}

}   // namespace

namespace {

TEST(FlickerCamsim, FiftyHertzMainsIndoorsIsFoundAndItsBandsGo) {
  std::string dir = scratch_dir("flicker_camsim");
  // A dim room under 50 Hz lamps from 1 s; the AE on after the car recorder's start, a second later the
  // anti-flicker setting automatic (the car recorder's own setting is 50 Hz) before the recording's new
  // source starts the detection.
  std::string merged;
  std::string movie = record(dir,
                             "t app wait 16 ready\nt aaa ae on\nsleep 1\nt aaa flicker auto\nt rec start 720 split "
                             "60\nsleep 14\nt rec stop\nsleep 2\n",
                             "1 scene brightness 0.1\n1 scene flicker 50\n", 60,
                             "--debug-print --sensor-log " + dir + "/sensor.log", &merged);
  ASSERT_NE(movie, "");
  // The decision at the 101st frame of the detection, the AE's next step building program 50.
  const double enabled = print_time(merged, "Enable anti flicker detection"),
               decided = print_time(merged, "Anti flicker : 50Hz.");
  ASSERT_GT(enabled, 0) << merged;
  ASSERT_GT(decided, enabled) << merged;
  EXPECT_NEAR((decided - enabled) * 29.97, 101, 0.6);
  EXPECT_TRUE(has(merged.substr(merged.find("Anti flicker : 50Hz.")), "Frame rate :  50.")) << "program 50";
  // From the decision on, every exposure of 1/100 s or longer is a whole number of 1/100 s (to the
  // sensor's whole line), but for the two frames that start next: they still take exposures the AE wrote
  // before its first step under program 50 (the sensor reads its exposure registers at a frame start
  // for the frame after, and the AE steps once a frame).
  const std::vector<sensor_frame> frames = sensor_frames(dir + "/sensor.log");
  int long_ones = 0, after = 0;
  for (const sensor_frame& f : frames) {
    if (f.start <= decided || ++after <= 2 || f.exposure_s < 0.01 - f.line_s) continue;
    long_ones++;
    EXPECT_NEAR(f.exposure_s, 0.01 * std::round(f.exposure_s / 0.01), f.line_s) << "the frame at " << f.start;
  }
  EXPECT_GT(long_ones, 200) << "the dim room's exposures";
  std::vector<double> y = luma_of(movie, "1280:160:0:0");   // the top 160 rows
  ASSERT_GT(y.size(), 10u * 30);
  // The bands before the decision: some frame-to-frame swing of 2 % or more; none of 1 % in the last 3 s.
  double early = 0, late = 0;
  for (size_t f = 1; f < y.size(); f++) {
    double swing = std::abs(y[f] - y[f - 1]) / y[f - 1];
    (f + 90 < y.size() ? early : late) = std::max(f + 90 < y.size() ? early : late, swing);
  }
  EXPECT_GT(early, 0.02) << "the bands showed before";
  EXPECT_LT(late, 0.01) << "and went";
}

}   // namespace

namespace {

// A still after a short recording with the AE and the AWB on: the EXIF muxer writes the kernel's record
// of the picture (the exposure time as the driver's fraction of the still's shutter index and the ISO
// of its setting, as the still sequence prints them; no flash function; FlashPix 0100; centre-weighted
// metering; the white-balance mode 0 as an unknown light source), djpeg decodes it at its size, and its
// grey steps are as neutral as the recording's.
std::string exif_tag(const std::string& jpeg, const char* tag) {
  std::string v = host_output("exiftool -s3 -" + std::string(tag) + " '" + jpeg + "'");
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

TEST(StillCamsim, AStillsExifIsTheKernelsRecordAndItsGreyStepsAreAsNeutralAsThePreviews) {
  const std::string dir = scratch_dir("still_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  // The AE and the AWB on after the car recorder's start, a recording of 5 s a second later, a photo.
  // Then, in a scene four times darker (from 0.4 s after the photo's end), a burst of three bracketed
  // -32, 0 and +32, once the exposure has followed the scene down (4 s).
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt aaa ae on\nt aaa awb on\nsleep 1\nt rec start 720 "
                                       "split 60\nsleep 5\nt rec stop\nsleep 1\nt rec photo\nsleep 4\nt img -aeb 3 "
                                       "-32 0 32\nt rec idle\nt rec photo burst 3\n";
  std::ofstream(dir + "/events.txt") << "after Consumption time\n0.4 scene brightness 0.25\n";
  std::string log = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + " --debug-print --console " +
                                dir + "/typed.txt --events " + dir + "/events.txt 2>&1 </dev/null");
  const std::string movie = dir + "/m.mp4", photo = dir + "/p.jpg";
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()),
            0);
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0002.JPG '" + photo + "'").c_str()),
            0);

  size_t at = log.find("still picture 0: shutter ");
  ASSERT_NE(at, std::string::npos) << "the still's exposure was not applied";
  int shutter = 0, gain = 0, iso = 0;
  unsigned num = 0, den = 0;
  ASSERT_EQ(sscanf(log.c_str() + at, "still picture 0: shutter %d (%u/%u s), gain %d, ISO %d", &shutter, &num, &den,
                   &gain, &iso),
            5);
  // As a number: exiftool prints a fraction such as the 50 Hz anti-flicker's 10/997 s as "1/100".
  ASSERT_GT(den, 0u);
  EXPECT_NEAR(std::stod(host_output("exiftool -n -s3 -ExposureTime '" + photo + "'")), double(num) / den,
              1e-6 * double(num) / den);
  EXPECT_EQ(exif_tag(photo, "ISO"), std::to_string(iso));
  EXPECT_EQ(exif_tag(photo, "Flash"), "No flash function");
  EXPECT_EQ(exif_tag(photo, "FlashpixVersion"), "0100");
  EXPECT_EQ(exif_tag(photo, "MeteringMode"), "Center-weighted average");
  EXPECT_EQ(exif_tag(photo, "LightSource"), "Unknown");

  // djpeg decodes it at the size its header gives.
  std::string size = exif_tag(photo, "ImageSize");
  std::string ppm = host_output("djpeg -pnm '" + photo + "' | head -c 20");
  unsigned w = 0, h = 0;
  ASSERT_EQ(sscanf(ppm.c_str(), "P6 %u %u", &w, &h), 2) << ppm;
  EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), size);

  // The grey-step band of the photo (its 720 lines as the recording's) and of the recording's last
  // second: the same chroma within 2.
  std::vector<chroma> rec = grey_band_chroma(movie), still = grey_band_chroma(photo);
  ASSERT_GT(rec.size(), 30u);
  ASSERT_EQ(still.size(), 1u);
  double u = 0, v = 0;
  for (size_t i = rec.size() - 30; i < rec.size(); i++) u += rec[i].u / 30, v += rec[i].v / 30;
  EXPECT_NEAR(still[0].u, u, 2.0);
  EXPECT_NEAR(still[0].v, v, 2.0);
  RecordProperty("still_uv", std::to_string(still[0].u) + " " + std::to_string(still[0].v));
  RecordProperty("recording_uv", std::to_string(u) + " " + std::to_string(v));

  // The burst: one still of three pictures (its sequence ran three times, one end), three files each
  // with its picture's exposure, the brackets a doubling of exposure apart.
  const size_t burst_at = log.find("burst of 3:");
  ASSERT_NE(burst_at, std::string::npos) << "the burst did not end";
  size_t from = log.find("t img -aeb");
  ASSERT_NE(from, std::string::npos);
  const std::string burst = log.substr(from, burst_at - from);
  size_t pictures = 0, ends = 0;
  for (size_t at = burst.find("still picture "); at != std::string::npos; at = burst.find("still picture ", at + 1))
    pictures++;
  for (size_t at = burst.find("Consumption time"); at != std::string::npos; at = burst.find("Consumption time", at + 1))
    ends++;
  EXPECT_EQ(pictures, 3u);
  EXPECT_EQ(ends, 1u);
  size_t raws = 0;
  for (size_t at = burst.find("One more raw captured"); at != std::string::npos;
       at = burst.find("One more raw captured", at + 1))
    raws++;
  EXPECT_EQ(raws, 3u) << "each picture's raw picture, though the DSP keeps all three at one address";
  // Each picture's exposure: its time by its ISO (the program puts time before gain: where the
  // metering stands decides whether a bracket's step moves the one or the other).
  std::vector<double> exposures;
  for (int i = 0; i < 3; i++) {
    const std::string name = "FILE000" + std::to_string(3 + i) + ".JPG", file = dir + "/" + name;
    SCOPED_TRACE(name);
    ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/" + name + " '" + file + "'").c_str()),
              0);
    EXPECT_EQ(host_output("exiftool -validate -warning -a -s3 '" + file + "'"), "OK\n");
    EXPECT_EQ(host_output("djpeg -pnm '" + file + "' | head -c 2"), "P6");
    char line[64];
    snprintf(line, sizeof line, "still picture %d: shutter ", i);
    at = burst.find(line);
    ASSERT_NE(at, std::string::npos);
    int iso = 0;
    unsigned num = 0, den = 0;
    ASSERT_EQ(
        sscanf(burst.c_str() + at, "still picture %*d: shutter %*d (%u/%u s), gain %*d, ISO %d", &num, &den, &iso), 3);
    ASSERT_GT(den, 0u);
    EXPECT_EQ(exif_tag(file, "ISO"), std::to_string(iso));
    EXPECT_NEAR(std::stod(host_output("exiftool -n -s3 -ExposureTime '" + file + "'")), double(num) / den,
                1e-6 * double(num) / den);
    exposures.push_back(double(num) / den * iso);
  }
  ASSERT_EQ(exposures.size(), 3u);
  EXPECT_NEAR(exposures[0] / exposures[1], 2.0, 0.1) << "-32: a doubling above the middle picture";
  EXPECT_NEAR(exposures[1] / exposures[2], 2.0, 0.1) << "+32: a doubling below";
}

// Stills from the still preview's lock (the shutter's half press): the image pipeline meters the still
// before the switch to the still preview, and the capture takes what the metering gave. With a flash
// unit fitted and the flash automatic: in a bright scene no flash, in the dark (from 1.3 s after the
// first still's end) the flash setting (1/60 s, the still's most gain) and the preflash before the
// still. Each still's exposure is the metering's (its printed shutter and gain), and its EXIF says so:
// the exposure time, the ISO and the flash (automatic, fired or not). Under a fluorescent lamp the white
// balance measured under the preflash is the preview's (the board's flash lights nothing: the lamp is
// all the light), and each still's grey steps are neutral. The AE, the AWB and the flash are turned on
// after the car recorder's start.
//
// Then a flash unit fitted on the trigger line, and a third still in the dark: the preflash lights its
// frame (its luma about twice the frame's before it), the 3A measures that frame, so the white balance under
// the preflash moves from the lamp's gains towards daylight's (the flash's light) and the still's gain
// falls by the preflash's rise; the still's GPIO flash fires at its step 6 for its two ticks, in the
// frame the still's picture is made of. That still is exposed as the first still of the lit scene and
// its grey steps are grey (djpeg's samples).
struct preflash_seen {
  int before = -1, lit = -1, gains[3] = {-1, -1, -1}, iso = -1;
  double high_ms = -1;   // the trigger line's high time after the still's exposure
};
preflash_seen preflash_of(const std::string& log, size_t from) {
  preflash_seen p;
  // The frame before the lit one, at the still preview's exposure (the first "before" frame may
  // still be exposed as the preview was, or in part: where the switch falls in it moves with the
  // frames' phase).
  size_t at = log.find("2 Y value before preflash ", from);
  if (at == std::string::npos) return p;
  p.before = std::atoi(log.c_str() + at + 26);
  if ((at = log.find("3 Y value of preflash ", at)) == std::string::npos) return p;
  p.lit = std::atoi(log.c_str() + at + 22);
  if ((at = log.find("-------FLASH : ", at)) == std::string::npos ||
      sscanf(log.c_str() + at, "-------FLASH : %*d, AWB : %d,%d,%d", &p.gains[0], &p.gains[1], &p.gains[2]) != 3)
    return p;
  if ((at = log.find("still picture 0: shutter ", at)) == std::string::npos ||
      sscanf(log.c_str() + at, "still picture 0: shutter %*d (%*u/%*u s), gain %*d, ISO %d", &p.iso) != 1)
    return p;
  double up = 0, down = 0;
  size_t rise = log.find("camsim: gpio 9 1 at ", at), fall = log.find("camsim: gpio 9 0 at ", at);
  if (rise != std::string::npos && fall != std::string::npos && sscanf(log.c_str() + rise + 20, "%lf", &up) == 1 &&
      sscanf(log.c_str() + fall + 20, "%lf", &down) == 1)
    p.high_ms = (down - up) * 1000;
  return p;
}
TEST(StillCamsim, AStillFromTheLockTakesTheMeteringsExposureAndInTheDarkTheFlash) {
  const std::string dir = scratch_dir("still_lock_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/typed.txt")
      << "t app wait 16 ready\nt aaa ae on\nt aaa awb on\nt aaa flash auto unit\nsleep 5\nt rec photo "
         "lock\nsleep 6\nt aaa state\nt rec photo lock\nsleep 4\nt rec photo lock\n";
  // The flash unit lights the chart about as much again as the lamp does in the preview's exposure: the
  // preflash frame's brightest steps then stay below the top of the statistics' samples, which a far
  // brighter preflash clips (its rise under-measured, the still over-exposed by what was not seen).
  std::ofstream(dir + "/events.txt") << "1 scene brightness 4\n1 scene lamp F2\nafter Consumption time\n"
                                        "1.3 scene brightness 0.01\nafter FILE0002.JPG\n0 flash_unit 0.5\n";
  std::string log = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board +
                                " --debug-print --script-ends --for 60 --watch-gpio 9 --console " + dir +
                                "/typed.txt --events " + dir + "/events.txt 2>&1 </dev/null");
  const char* const flash[2] = {"Auto, Did not fire", "Auto, Fired"};
  size_t at = 0;
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i ? "in the dark" : "in the light");
    const size_t metered = log.find("-----------ae_luma_stat=", at);
    ASSERT_NE(metered, std::string::npos) << "no still metering";
    int m_gain = -1, m_shutter = -1;
    ASSERT_EQ(sscanf(log.c_str() + metered, "-----------ae_luma_stat=%*d, ev_idx=%*d, agc=%d, shutter=%d", &m_gain,
                     &m_shutter),
              2);
    const size_t still = log.find("still picture 0: shutter ", metered);
    ASSERT_NE(still, std::string::npos) << "the still's exposure was not applied";
    int shutter = 0, gain = 0, iso = 0;
    unsigned num = 0, den = 0;
    ASSERT_EQ(sscanf(log.c_str() + still, "still picture 0: shutter %d (%u/%u s), gain %d, ISO %d", &shutter, &num,
                     &den, &gain, &iso),
              5);
    EXPECT_EQ(shutter, m_shutter) << "the metering's shutter";
    EXPECT_EQ(gain, m_gain) << "and gain";
    const bool preflash = log.substr(metered, still - metered).find("preflash time start") != std::string::npos;
    EXPECT_EQ(preflash, i == 1);
    if (i == 1) EXPECT_EQ(shutter, 1012) << "the flash's 1/30 s, the preflash frames' time";
    at = still + 1;

    const std::string name = "FILE000" + std::to_string(i + 1) + ".JPG", jpeg = dir + "/" + name;
    ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/" + name + " '" + jpeg + "'").c_str()),
              0);
    EXPECT_EQ(host_output("exiftool -validate -warning -a -s3 '" + jpeg + "'"), "OK\n");
    EXPECT_EQ(exif_tag(jpeg, "Flash"), flash[i]);
    EXPECT_EQ(exif_tag(jpeg, "ISO"), std::to_string(iso));
    ASSERT_GT(den, 0u);
    EXPECT_NEAR(std::stod(host_output("exiftool -n -s3 -ExposureTime '" + jpeg + "'")), double(num) / den,
                1e-6 * double(num) / den);
    const chroma grey = grey_steps_chroma(jpeg);
    EXPECT_NEAR(grey.u, 128, 3) << "the grey steps as neutral as the preview's";
    EXPECT_NEAR(grey.v, 128, 3);
  }
  // The white balance measured under the preflash: the preview's red and blue gains (as the console
  // showed them before the lock) within 3 %.
  int preview[3] = {}, measured[3] = {}, strength = 0;
  const size_t state = log.find("awb running, gains "), preflash = log.find("-------FLASH : ");
  ASSERT_NE(state, std::string::npos);
  ASSERT_NE(preflash, std::string::npos);
  ASSERT_EQ(sscanf(log.c_str() + state, "awb running, gains %d %d %d", &preview[0], &preview[1], &preview[2]), 3);
  ASSERT_EQ(sscanf(log.c_str() + preflash, "-------FLASH : %d, AWB : %d,%d,%d", &strength, &measured[0], &measured[1],
                   &measured[2]),
            4);
  EXPECT_GT(preview[2], 2 * preview[0]) << "the fluorescent lamp's gains: much more blue than red";
  for (int c : {0, 2}) EXPECT_NEAR(measured[c], preview[c], 0.03 * preview[c]) << "colour " << c;

  // The third still, under the flash unit.
  const size_t second = log.find("preflash time start"), third = log.find("FILE0002.JPG");
  ASSERT_NE(third, std::string::npos);
  const preflash_seen unlit = preflash_of(log, second), lit = preflash_of(log, third);
  ASSERT_GT(unlit.before, 0);
  ASSERT_GT(lit.iso, 0) << "the third still's preflash and exposure";
  RecordProperty("preflash_luma", std::to_string(unlit.before) + " " + std::to_string(unlit.lit) + " " +
                                      std::to_string(lit.before) + " " + std::to_string(lit.lit));
  // Each preflash against the frame before it (the preview's exposure in the dark is wherever its AE
  // stands within its band, not the same for both stills): without the unit the preflash lights
  // nothing, with it its frame about twice the frame before it (the unit lights the chart about as
  // much again as the lamp).
  EXPECT_NEAR(unlit.lit, unlit.before, 0.1 * unlit.before) << "the board's flash lights nothing";
  EXPECT_GT(lit.lit, 1.6 * lit.before) << "the preflash lit its frame";
  // Daylight's gains are near unity: red up from the lamp's, blue down, by a good part of the way.
  EXPECT_GT(lit.gains[0], preview[0] + (1024 - preview[0]) / 4) << "red";
  EXPECT_LT(lit.gains[0], 1024 + 50) << "red";
  EXPECT_LT(lit.gains[2], preview[2] - (preview[2] - 1024) / 4) << "blue";
  EXPECT_GT(lit.gains[2], 1024 - 50) << "blue";
  // The preflash's metering is the still's setting: the gain down by the preflash frame's rise over the
  // second still's (both at the preflash frames' 1/30 s), to the gain's steps and the metering weights.
  EXPECT_NEAR(lit.iso, double(unlit.iso) * unlit.lit / lit.lit, 0.15 * unlit.iso * unlit.lit / lit.lit)
      << "the flash's light metered";
  EXPECT_NEAR(lit.high_ms, 3.0, 0.1) << "the GPIO flash: high from the second tick to the fourth";
  EXPECT_NEAR(unlit.high_ms, 3.0, 0.1);
  const std::string jpeg = dir + "/FILE0003.JPG";
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0003.JPG '" + jpeg + "'").c_str()), 0);
  EXPECT_EQ(exif_tag(jpeg, "Flash"), "Auto, Fired");
  EXPECT_EQ(exif_tag(jpeg, "ISO"), std::to_string(lit.iso));
  // Exposed as the still of the lit scene: the picture's mean luma within 10 % of the first still's (the
  // flash burns 1 ms against the preflash's 0.93, and the rows read out in the 2.3 ms before it fires
  // hold the lamp alone). Those first rows are far darker than the same rows of the first still; below
  // them the flash lights every row of the 1/30 s exposure.
  const decoded y = djpeg(jpeg, true), y_lit = djpeg(dir + "/FILE0001.JPG", true);
  ASSERT_EQ(y.w, y_lit.w);
  ASSERT_EQ(y.h, y_lit.h);
  const double whole = rows_mean(y, 0, 1)[0], whole_lit = rows_mean(y_lit, 0, 1)[0];
  RecordProperty("flash_still_luma", std::to_string(whole) + " " + std::to_string(whole_lit));
  EXPECT_NEAR(whole, whole_lit, 0.1 * whole_lit) << "the flash still's exposure";
  EXPECT_NEAR(rows_mean(y, 0.1, 0.9)[0], rows_mean(y_lit, 0.1, 0.9)[0], 0.1 * rows_mean(y_lit, 0.1, 0.9)[0])
      << "the rows the flash reaches";
  EXPECT_LT(rows_mean(y, 0, 0.05)[0], 0.8 * rows_mean(y_lit, 0, 0.05)[0]) << "the rows read out before the flash";
  // White-balanced under the flash: the grey steps' (the rows grey_steps_chroma reads) red and blue
  // against their green within 5 % of 1 (the first still, its lamp's light settled in the preview,
  // reads 0.97 to 1.01).
  for (const std::string& name : {jpeg, dir + "/FILE0001.JPG"}) {
    SCOPED_TRACE(name);
    const std::array<double, 3> grey = rows_mean(djpeg(name, false), 0.39, 0.06);
    ASSERT_GT(grey[1], 0);
    RecordProperty("grey_rg_bg " + name.substr(name.size() - 12),
                   std::to_string(grey[0] / grey[1]) + " " + std::to_string(grey[2] / grey[1]));
    EXPECT_NEAR(grey[0] / grey[1], 1.0, 0.05) << "red";
    EXPECT_NEAR(grey[2] / grey[1], 1.0, 0.05) << "blue";
  }
}

}   // namespace

namespace {

// The digital zoom while recording: "t img -dzoom 0 1 5" moves five steps (the status says step 5,
// no step beyond it is taken), a second one on to step 10, "-dzoom 1 1 10" back. The recorded picture
// at steps 5 and 10 is the unzoomed picture's crop to the step's capture window scaled up (ffmpeg's
// crop and scale against what the DSP made, over the chart's still rows), closer than the crop a step
// off or two pixels off; back at step 0 it is the unzoomed picture again. No frame is lost or doubled.
struct window {
  int x, y, w, h;
};
window window_of(const std::string& log, int step) {
  window w{-1, -1, 0, 0};
  std::string key = "dzoom step " + std::to_string(step) + ": capture window ";
  size_t at = log.find(key);
  if (at != std::string::npos) sscanf(log.c_str() + at + key.size(), "%d %d %dx%d", &w.x, &w.y, &w.w, &w.h);
  return w;
}

// PSNR of the rows 0-319 (colour bars, grey steps) of picture a against b cropped to c and scaled to
// a's 1280 x 720.
double psnr_of_crop(const std::string& a, const std::string& b, const window& c) {
  char crop[96];
  snprintf(crop, sizeof crop, "crop=%d:%d:%d:%d", c.w, c.h, c.x, c.y);
  std::string out = host_output(std::string(FFMPEG_ONE_THREAD) + " -v info -i '" + a + "' -threads 1 -i '" + b +
                                "' -lavfi \"[1]" + crop +
                                ",scale=1280:720:flags=area,crop=1280:320:0:0[r];[0]crop=1280:320:0:0[p];[p][r]psnr\" "
                                "-f null - 2>&1");
  size_t at = out.find("average:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

TEST(DzoomCamsim, TheRecordedPictureAtAStepIsTheCropOfItsCaptureWindowAndNoFrameIsLost) {
  const std::string dir = scratch_dir("dzoom_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt rec start 720 split 60\nsleep 2\nt img -dzoom info\n"
                                       "t img -dzoom 0 1 5\nsleep 2\nt img -dzoom status\nt img -dzoom 0 1 5\n"
                                       "sleep 2\nt img -dzoom status\nt img -dzoom 1 1 10\nsleep 3\nt rec stop\n"
                                       "sleep 1\n";
  // The debug prints fall anywhere in the console's lines: the console's text is read without them.
  const std::string log = host_shell(std::string(CAMSIM_PATH) + " --direct --board " + board + CAMSIM_FIXED_EXPOSURE +
                                     " --debug-print --console " + dir + "/typed.txt </dev/null"),
                    console = without_debug_prints(log);
  const std::string movie = dir + "/m.mp4";
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()),
            0);
  // The source selection's texts in their order, and the preview reported only after them (it waits
  // for the Image Manager's video mode, which the kernel's first video frame tells the recorder).
  size_t at = 0;
  for (const char* step : {"> start", "> sensor_init", "> 3", "> 4", "> 5", "> byebye"}) {
    const size_t next = log.find(std::string("quvo_img_select_video_source +++ ") + step, at);
    ASSERT_NE(next, std::string::npos) << step << " missing or out of order";
    at = next;
  }
  EXPECT_NE(log.find("recorder: host message 0x00000001", at), std::string::npos) << "no preview after the selection";
  EXPECT_NE(console.find("total steps: 60\r\nmax ratio: 2.0x"), std::string::npos) << "the 720p30 table";
  // Five steps and no more: step 5 reported, step 6 taken only by the second request.
  const size_t five = log.find("current step: 5\r\n");
  ASSERT_NE(five, std::string::npos) << "-dzoom 0 1 5 did not end at step 5";
  EXPECT_EQ(log.find("dzoom step 6: "), log.find("dzoom step 6: ", five)) << "a sixth step before the status";
  EXPECT_NE(log.find("current step: 10", five), std::string::npos);
  size_t off = log.find("3A Disable"), on = log.find("3A Recovery");
  ASSERT_NE(off, std::string::npos);
  EXPECT_NE(on, std::string::npos);
  EXPECT_LT(off, on);
  const window w0 = window_of(log, 0), w10 = window_of(log, 10), w9 = window_of(log, 9), w4 = window_of(log, 4),
               w5 = window_of(log, 5), w6 = window_of(log, 6);
  ASSERT_GT(w10.w, 0) << "step 10 never reached the capture window";
  ASSERT_GT(w0.w, 0) << "step 0 never came back";
  ASSERT_GT(w9.w, w10.w);
  ASSERT_GT(w4.w, w5.w);
  ASSERT_GT(w5.w, w6.w);
  // The step-5 field of view against step 0's (the sensor's zoom table: 1280 / 1208).
  RecordProperty("ratio_step5_x1000", std::to_string(w0.w * 1000 / w5.w));

  // Frames at 1 s, the middle of each held step (from the zoom's prints: step 5 held from its window
  // until step 6's, step 10 until the way back's step 9) and the last half second (back at 1x).
  const double start = print_time(log, "start_enc_time"), t5 = print_time(log, "dzoom step 5: "),
               t6 = print_time(log, "dzoom step 6: "), t10 = print_time(log, "dzoom step 10: ");
  const size_t ten = log.find("dzoom step 10: ");
  const double t9 = ten == std::string::npos ? -1 : print_time(log.substr(ten), "dzoom step 9: ");
  ASSERT_TRUE(start > 0 && t5 > start && t6 > t5 + 1 && t10 > t6 && t9 > t10 + 1) << log;
  const int held5 = static_cast<int>(((t5 + t6) / 2 - start) * 30),
            held10 = static_cast<int>(((t10 + t9) / 2 - start) * 30);
  size_t enc = console.find(" frames, ");
  ASSERT_NE(enc, std::string::npos) << "no recorder state at the stop";
  const int encoded = std::atoi(console.c_str() + enc + 9);
  std::string count = host_output(
      "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      movie + "'");
  EXPECT_EQ(std::atoi(count.c_str()), encoded);
  ASSERT_GT(encoded, 280);
  // The four pictures in one decoding, numbered in the movie's order.
  ASSERT_TRUE(30 < held5 && held5 < held10 && held10 < encoded - 15) << held5 << " " << held10;
  const std::string a = dir + "/p1.png", z5 = dir + "/p2.png", z = dir + "/p3.png", back = dir + "/p4.png";
  ASSERT_EQ(system((std::string(FFMPEG_ONE_THREAD) + " -v error -y -i '" + movie + "' -vf 'select=eq(n\\,30)+eq(n\\," +
                    std::to_string(held5) + ")+eq(n\\," + std::to_string(held10) + ")+eq(n\\," +
                    std::to_string(encoded - 15) + ")' -vsync 0 -frames:v 4 '" + dir + "/p%d.png'")
                       .c_str()),
            0);
  // A step's window in the unzoomed picture: its place in the sensor's readout less step 0's.
  auto in_picture = [&](const window& w, int shift) {
    return window{w.x - w0.x + shift, w.y - w0.y + shift, w.w, w.h};
  };
  const double right5 = psnr_of_crop(z5, a, in_picture(w5, 0)), right = psnr_of_crop(z, a, in_picture(w10, 0));
  RecordProperty("psnr_step5", std::to_string(right5));
  RecordProperty("psnr_step10", std::to_string(right));
  EXPECT_GT(right5, 30.0);
  EXPECT_GT(right5, psnr_of_crop(z5, a, in_picture(w4, 0)) + 3) << "step 4's field of view";
  EXPECT_GT(right5, psnr_of_crop(z5, a, in_picture(w6, 0)) + 3) << "step 6's field of view";
  EXPECT_GT(right, 30.0);
  EXPECT_GT(right, psnr_of_crop(z, a, in_picture(w10, 2)) + 3);
  EXPECT_GT(right, psnr_of_crop(z, a, in_picture(w9, 0)) + 3);
  EXPECT_GT(right, psnr_of_crop(z, a, window{0, 0, 1280, 720}) + 10) << "the picture did not zoom";
  EXPECT_GT(psnr_of_crop(back, a, window{0, 0, 1280, 720}), 30.0) << "not back at 1x";

  // One picture per frame time: the presentation times step evenly.
  std::string pts =
      host_output("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 '" + movie + "'");
  std::istringstream in(pts);
  std::vector<long> t;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) t.push_back(std::atol(line.c_str()));
  ASSERT_EQ(static_cast<int>(t.size()), encoded);
  std::sort(t.begin(), t.end());
  for (size_t i = 2; i < t.size(); i++) ASSERT_EQ(t[i] - t[i - 1], t[1] - t[0]) << "frame " << i;
}

}   // namespace

namespace {

// The slow shutter while recording: "t img -fr 2 15" halves the 720p30 sensor's rate for four seconds,
// then "-fr 2 30" brings it back. The stream keeps its time base: its duration is the time the encoder
// ran, within a frame; every frame is there (ffprobe's count is the frames encoded, the time stamps
// step evenly), and while the sensor is slow every other picture is the one before it again (the
// chart's moving clock band unchanged), elsewhere none is; the AE running all through keeps every
// picture's level within a fifth of the one before across both changes. Then, in the preview with the
// AE's slow shutter on ("t img -ae slowshutter"), a dark scene: the AE's shutter past 1/30 s asks for 15
// frames a second itself; switched off, the rate is the mode's again.
std::vector<uint8_t> file_of(const std::string& path) { return file_bytes(path); }

TEST(SlowShutterCamsim, ARecordingThroughASlowShutterChangeKeepsItsTimeBase) {
  const std::string dir = scratch_dir("slowshutter_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  // The recording starts once the camera's start-up is over: the recorder's preview has come and the
  // card's check is done (the console's line says so), however long the boot takes.
  std::ofstream(dir + "/typed.txt")
      << "t app wait 16 card\nt aaa ae on\nt rec start 720 split 60\nsleep 3\nt img -fr 2 15\n"
         "sleep 4\nt img -fr 2 30\nsleep 3\nt rec stop\nsleep 1\nt aaa flicker 60\nt img -ae slowshutter\nsleep 8\n"
         "t img -ae slowshutter\nsleep 2\n";
  // Then the AE's own slow shutter, in the preview: the scene darkens a second after it is turned on.
  std::ofstream(dir + "/events.txt") << "after Turn on slowshutter\n1 scene brightness 0.005\n";
  const std::string log = host_shell(std::string(CAMSIM_PATH) + " --direct --board " + board +
                                     " --debug-print --sensor-log " + dir + "/sensor.log --events " + dir +
                                     "/events.txt --console " + dir + "/typed.txt </dev/null 2>&1 | tr -d '\\000'"),
                    console = without_debug_prints(log);
  const std::string movie = dir + "/m.mp4";
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()),
            0);
  ASSERT_NE(console.find("app: 16 runs, ready, its card checked"), std::string::npos) << "the camera never settled";
  ASSERT_NE(log.find("*~ OV5653 slow shutter ~*"), std::string::npos) << "the sensor's rate never changed";
  size_t enc = console.find(" frames, ");
  ASSERT_NE(enc, std::string::npos) << "no recorder state at the stop";
  const int encoded = std::atoi(console.c_str() + enc + 9);
  const double frame = 1001.0 / 30000;
  const double started = print_time(log, "start_enc_time = "), ended = print_time(log, "Isomux met EOS");
  ASSERT_GT(started, 0);
  ASSERT_GT(ended, started);
  const double duration =
      std::atof(host_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + movie + "'").c_str());
  // The muxer meets the end one or two frames after the last picture, by where the stop fell.
  EXPECT_NEAR(duration, ended - started, 3 * frame) << "the stream's time against the time it was encoded";
  EXPECT_NEAR(duration, encoded * frame, 0.5 * frame);
  std::string count =
      host_output("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
                  movie + "'");
  EXPECT_EQ(std::atoi(count.c_str()), encoded);
  std::istringstream pts(
      host_output("ffprobe -v error -select_streams v -show_entries frame=pts -of csv=p=0 '" + movie + "'"));
  std::vector<long> t;
  for (std::string line; std::getline(pts, line);)
    if (!line.empty()) t.push_back(std::atol(line.c_str()));
  std::sort(t.begin(), t.end());
  for (size_t i = 2; i < t.size(); i++) ASSERT_EQ(t[i] - t[i - 1], t[1] - t[0]) << "frame " << i;

  // The clock band (rows 336-495) of each picture against the one before it.
  ASSERT_EQ(system((std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                    "' -vf crop=1280:160:0:336 -f rawvideo -pix_fmt gray '" + dir + "/band.raw'")
                       .c_str()),
            0);
  const std::vector<uint8_t> band = file_of(dir + "/band.raw");
  const size_t n = size_t{1280} * 160, pictures = band.size() / n;
  ASSERT_EQ(static_cast<int>(pictures), encoded);
  std::vector<size_t> held;
  for (size_t f = 1; f < pictures; f++) {
    long sum = 0;
    for (size_t i = 0; i < n; i += 7) sum += std::abs(int{band[f * n + i]} - int{band[(f - 1) * n + i]});
    if (sum < 1000) held.push_back(f);
  }
  // The AE runs through both changes of the frame length, and no picture's level jumps: each band's
  // mean within a fifth of the one before (the AE's own steps are far smaller).
  double level_before = 0;
  for (size_t f = 0; f < pictures; f++) {
    double level = 0;
    for (size_t i = 0; i < n; i += 7) level += band[f * n + i];
    level /= static_cast<double>((n + 6) / 7);
    if (f) EXPECT_NEAR(level, level_before, 0.2 * level_before) << "picture " << f;
    level_before = level;
  }
  // Four seconds at 15 frames a second among 30: about 60 pictures held, all inside the slow part
  // (which starts about 3 s into the recording).
  EXPECT_NEAR(static_cast<double>(held.size()), 60.0, 10.0);
  ASSERT_FALSE(held.empty());
  EXPECT_GT(held.front(), static_cast<size_t>(2.5 / frame));
  EXPECT_LT(held.back(), static_cast<size_t>(8.5 / frame));

  // The AE's slow shutter: in the dark its shutter goes past 1/30 s, the slow shutter goes to 15 frames a
  // second (the sensor's frame period doubles), and at the frame the longer exposure comes in the gain
  // comes down by as much (the exposure times the gain goes on), the frames 1/15 s from then on.
  const size_t on = log.find("Turn on slowshutter"), asked = log.find("img_set_slowshutter T:", on);
  ASSERT_NE(asked, std::string::npos) << "the AE never asked for a slower rate";
  EXPECT_NE(log.find("FR:30 to 15", asked), std::string::npos);
  const double asked_at = print_time(log.substr(on), "----- Enering img_set_slowshutter T:");
  ASSERT_GT(asked_at, 0);
  const std::vector<sensor_frame> frames = sensor_frames(dir + "/sensor.log");
  size_t longer = 0, first_long = 0;
  for (size_t i = 1; i + 1 < frames.size() && !first_long; i++)
    if (frames[i].start > asked_at) {
      if (!longer && frames[i + 1].start - frames[i].start > 0.060) longer = i;
      if (frames[i].exposure_s > 1.5 * frames[i - 1].exposure_s) first_long = i;
    }
  ASSERT_GT(longer, 0u) << "the frame period never doubled";
  ASSERT_GT(first_long, 0u) << "the exposure never grew past the 30-frame time";
  EXPECT_NEAR(frames[longer + 1].start - frames[longer].start, 2 * frame, 0.001) << "1/15 s frames";
  EXPECT_NEAR(frames[first_long].exposure_s, 1.0 / 15, 0.002);
  const double before = frames[first_long - 1].exposure_s * frames[first_long - 1].gain,
               after = frames[first_long].exposure_s * frames[first_long].gain;
  EXPECT_NEAR(after / before, 1.0, 0.15) << "the gain traded for the longer exposure";
  EXPECT_LT(frames[first_long].gain, 0.6 * frames[first_long - 1].gain);
  // Switched off in the dark, the mode's own rate comes back at once.
  const size_t off = log.find("Turn off slowshutter", asked);
  ASSERT_NE(off, std::string::npos);
  const double off_at = print_time(log.substr(asked), "Turn off slowshutter");
  ASSERT_GT(off_at, asked_at);
  EXPECT_NE(log.find("FR:15 to 30", off), std::string::npos);
  for (size_t i = first_long; i + 1 < frames.size() && frames[i + 1].start < off_at; i++)
    ASSERT_NEAR(frames[i + 1].start - frames[i].start, 2 * frame, 0.001) << "frame " << i;
  ASSERT_GT(frames.size(), 3u);
  EXPECT_NEAR(frames.back().start - frames[frames.size() - 2].start, frame, 0.001) << "30 frames a second again";
}

// "t img -dump" on a booted camera looking at the chart with the 3A off. The video dump's raw is the
// sensor's frame at 12 bits: the same samples as the recorder's own raw picture (10-bit) times 4,
// wherever the chart does not move between the two; its luma plane is the picture the video pipeline
// makes of that frame (a photo's, row for row inside the chart's still bands); each file is the size
// the dump printed. Written back through the raw encode (the dump's 12-bit samples), the dump's raw
// becomes a photo whose luma is that picture of its frame. "-raw 0 0" (a count of 0 takes one) writes one
// more video capture's five files. On a card too full for the raw picture the dump answers -1 and the
// card stays sound.
std::vector<uint8_t> card_file(const std::string& card, const std::string& name, const std::string& dir) {
  std::string to = dir + "/" + name.substr(name.rfind('/') + 1);
  if (system(("mcopy -o -i '" + card + "' ::" + name + " '" + to + "'").c_str()) != 0) return {};
  return file_bytes(to);
}

TEST(ImageDumpCamsim, TheVideoDumpHoldsTheFrameAt12BitsAndItsPicture) {
  std::string dir = scratch_dir("img_dump_camsim"), board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt img -3a off\nt rec raw\nt img -dump v\n"
                                       "t img -dump sf\nt rec photo size 1920x1080\nt img -dump x\n"
                                       "t img -raw_enc D:\\DCIM\\100MEDIA\\FILE0001.RAW 1920 1080 3\n"
                                       "t img -exif last\nt img -mem\nt img -raw 0 0\n";
  std::string out = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + CAMSIM_FIXED_EXPOSURE +
                                " --for 20 --debug-print" + " --console " + dir + "/typed.txt 2>&1 </dev/null");
  ASSERT_TRUE(has(out, "dump v: 0")) << out;
  EXPECT_TRUE(has(out, "dump sf: 0")) << out;
  EXPECT_TRUE(has(out, "usage: t img -dump")) << out;
  int rw = 0, rh = 0, rp = 0, yw = 0, yh = 0, yp = 0;
  ASSERT_EQ(sscanf(out.c_str() + out.find("@@@@@ RAW size:"), "@@@@@ RAW size: %d*%d, raw_pitch: %d", &rw, &rh, &rp),
            3);
  ASSERT_EQ(sscanf(out.c_str() + out.find("@@@@@ YUV size:"), "@@@@@ YUV size: %d*%d, yuv_pitch: %d", &yw, &yh, &yp),
            3);
  const std::string m = "/DCIM/100MEDIA/FILE0001.";
  std::vector<uint8_t> raw = card_file(card, m + "RAW", dir), ref = card_file(card, "/RAW.RAW", dir),
                       y = card_file(card, m + "Y", dir), uv = card_file(card, m + "UV", dir),
                       bin = card_file(card, m + "BIN", dir), blk = card_file(card, m + "BLK", dir);
  ASSERT_EQ(raw.size(), size_t(rp) * rh * 2);
  ASSERT_EQ(ref.size(), size_t(rw) * rh * 2) << "the recorder's raw picture is the dump's size";
  EXPECT_EQ(y.size(), size_t(yp) * yh);
  EXPECT_EQ(uv.size(), size_t(yp) * yh / 2);
  EXPECT_EQ(blk.size(), 8u);
  ASSERT_EQ(bin.size(), 8192u);
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 4), "IDSP") << "the DSP's parameter memory";
  EXPECT_EQ(bin[4] | bin[5] << 8, 1);
  // "-raw 0 0" (no count: one) after the photos: one more capture's five files, the video dump's sizes.
  std::string listed = host_output("mdir -b -i '" + card + "' ::/DCIM/100MEDIA");
  for (char& ch : listed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const char* ext : {"RAW", "Y", "UV", "BIN", "BLK"})
    EXPECT_TRUE(has(listed, std::string("FILE0005.") + ext)) << ext << "\n" << listed;
  EXPECT_FALSE(has(listed, "FILE0006.")) << listed;
  EXPECT_EQ(card_file(card, "/DCIM/100MEDIA/FILE0005.RAW", dir).size(), raw.size());
  EXPECT_EQ(card_file(card, "/DCIM/100MEDIA/FILE0005.Y", dir).size(), y.size());
  auto s16 = [](const std::vector<uint8_t>& b, size_t i) { return b[2 * i] | b[2 * i + 1] << 8; };
  // The chart moves (a bar, the clock) only in the middle of the picture.
  size_t same = 0, compared = 0;
  for (int r = 0; r < rh; r++) {
    if (r > rh * 4 / 10 && r < rh * 8 / 10) continue;
    for (int x = 0; x < rw; x++, compared++) same += s16(raw, size_t(r) * rp + x) == 4 * s16(ref, size_t(r) * rw + x);
  }
  EXPECT_EQ(same, compared);
  EXPECT_EQ(system(("ffmpeg -v error -f rawvideo -pix_fmt bayer_bggr16le -s " + std::to_string(rp) + "x" +
                    std::to_string(rh) + " -i '" + dir + "/FILE0001.RAW' -frames:v 1 -y '" + dir + "/raw.png'")
                       .c_str()),
            0);
  std::ofstream(dir + "/dump.nv12", std::ios::binary).write(reinterpret_cast<const char*>(y.data()), y.size());
  std::ofstream(dir + "/dump.nv12", std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(uv.data()), uv.size());
  EXPECT_EQ(system(("ffmpeg -v error -f rawvideo -pix_fmt nv12 -s " + std::to_string(yp) + "x" + std::to_string(yh) +
                    " -i '" + dir + "/dump.nv12' -frames:v 1 -y '" + dir + "/yuv.png'")
                       .c_str()),
            0);
  // The photo's luma (djpeg), 1920 x 1080, against the dump's picture of yh lines: rows inside a still
  // band (six rows either way alike) are the same along the band whichever row of it is taken.
  card_file(card, "/DCIM/100MEDIA/FILE0003.JPG", dir);
  std::string pgm = host_output("djpeg -grayscale -pnm '" + dir + "/FILE0003.JPG'");
  ASSERT_GT(pgm.size(), 1920u * 1080);
  const uint8_t* j = reinterpret_cast<const uint8_t*>(pgm.data() + pgm.size() - 1920 * 1080);
  auto row_mad = [&](int a, int b) {
    long d = 0;
    for (int x = 0; x < 1920; x++) d += std::abs(j[a * 1920 + x] - j[b * 1920 + x]);
    return d / 1920.0;
  };
  double se = 0;
  long n = 0;
  for (int r = 8; r < 1072; r++) {
    if ((r > 1080 * 4 / 10 && r < 1080 * 8 / 10) || row_mad(r, r - 6) > 1 || row_mad(r, r + 6) > 1) continue;
    const uint8_t* d = y.data() + size_t(std::lround(r * double(yh) / 1080)) * yp;
    for (int x = 0; x < 1920; x++, n++) se += double(j[r * 1920 + x] - d[x]) * (j[r * 1920 + x] - d[x]);
  }
  ASSERT_GT(n, 1920L * 300) << "rows of the still bands";
  EXPECT_GT(10 * std::log10(255.0 * 255.0 / std::max(se / n, 1e-9)), 35.0);
  // The dump's raw written back through the raw encode: a photo of that very frame (rw x rh), its
  // luma the dump's picture of it (yh lines) row for row inside its still bands, the moving parts too.
  EXPECT_TRUE(has(out, "raw encode: " + std::to_string(raw.size()))) << out;
  card_file(card, "/DCIM/100MEDIA/FILE0004.JPG", dir);
  std::string coded = host_output("djpeg -grayscale -pnm '" + dir + "/FILE0004.JPG'");
  ASSERT_GT(coded.size(), size_t(rw) * rh);
  const uint8_t* c = reinterpret_cast<const uint8_t*>(coded.data() + coded.size() - size_t(rw) * rh);
  ASSERT_EQ(yw, rw);
  auto dump_mad = [&](int a, int b) {
    long d = 0;
    for (int x = 0; x < yw; x++) d += std::abs(y[size_t(a) * yp + x] - y[size_t(b) * yp + x]);
    return d / double(yw);
  };
  double coded_se = 0;
  long coded_n = 0;
  for (int r = 6; r < yh - 6; r++) {
    if (dump_mad(r, r - 3) > 1 || dump_mad(r, r + 3) > 1) continue;
    const uint8_t* d = y.data() + size_t(r) * yp;
    const uint8_t* e = c + size_t(std::min<long>(std::lround(r * double(rh) / yh), rh - 1)) * rw;
    for (int x = 0; x < rw; x++, coded_n++) coded_se += double(e[x] - d[x]) * (e[x] - d[x]);
  }
  ASSERT_GT(coded_n, long(rw) * rh / 2) << "rows of the still bands";
  // The same samples through the same image parameters (the 3A is off): well above the 35 dB of two
  // pictures that merely show one scene.
  EXPECT_GT(10 * std::log10(255.0 * 255.0 / std::max(coded_se / coded_n, 1e-9)), 45.0)
      << "the raw encode of the dump against the dump's picture";
  // "-exif last": the last photo's private data (its DeviceSettingDescription) beside it, twice: the
  // bytes exiftool finds at the tag (its hex dump: -b prints a value this short as a number).
  const std::string exif = host_output(
      "exiftool -v3 '" + dir +
      "/FILE0004.JPG' | awk '/Tag 0xa40b/ {f = 1; next} f { if ($0 !~ /[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: /) exit; "
      "sub(/.*[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: /, \"\"); print substr($0, 1, 47) }' | tr -d ' \\n'");
  EXPECT_FALSE(exif.empty());
  for (const char* ext : {"txt", "bin"}) {
    card_file(card, "/DCIM/100MEDIA/FILE0004." + std::string(ext), dir);
    EXPECT_EQ(host_output("od -An -tx1 -v '" + dir + "/FILE0004." + ext + "' | tr -d ' \\n'"), exif) << ext;
  }
  // "-mem": the microcode's memory as the DSP answers, base and size those of the DSP's buffer.
  EXPECT_TRUE(has(out, "@@_ 1.ucode dram base: 0x3500000\n")) << out;
  for (const char* line : {"@@_ 2.ucode dram size: 0x", "@@_ 3.ucode dram used: 0x", "@@_ 4.polling time: "})
    EXPECT_TRUE(has(out, line)) << line;
  std::vector<uint8_t> frame = card_file(card, "/DCIM/100MEDIA/FILE0002.RAW", dir);
  EXPECT_FALSE(frame.empty()) << "the raw frame";
  EXPECT_EQ(frame.size() % 2, 0u);
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

TEST(ImageDumpCamsim, ADumpThatDoesNotFitAnswersMinusOneAndLeavesTheCardSound) {
  std::string dir = scratch_dir("img_dump_full_camsim"), board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_TRUE(fresh_board(board));
  // All but 2 MB of the card taken: the parameter memory and the black levels fit, the raw picture not.
  std::string free_line = host_output("mdir -i '" + card + "' :: | grep 'bytes free'"), digits;
  for (char ch : free_line)
    if (ch >= '0' && ch <= '9') digits += ch;
  long long free_bytes = std::atoll(digits.c_str());
  ASSERT_GT(free_bytes, 8LL << 20);
  ASSERT_EQ(system(("truncate -s " + std::to_string(free_bytes - (2LL << 20)) + " '" + dir + "/fill' && mcopy -i '" +
                    card + "' '" + dir + "/fill' ::/FILL")
                       .c_str()),
            0);
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt img -dump v\n";
  std::string out = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 12 --debug-print" +
                                " --console " + dir + "/typed.txt 2>&1 </dev/null");
  EXPECT_TRUE(has(out, "dump v: -1")) << out;
  EXPECT_TRUE(has(out, "dump: writing ")) << out;
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

// "t img -awbcal" on a grey card: under lamp A (item 1, the low colour temperature) the calibration
// capture measures the sensor's warm response and stores it with the targets scaled to green 1024;
// under D65 (item 2) a near-neutral one. An unknown item answers -1; the 3A's switches are as they were
// before each item, whatever it turned on.
std::vector<long> numbers_after(const std::string& text, const std::string& head) {
  std::vector<long> v;
  size_t at = text.find(head);
  if (at == std::string::npos) return v;
  std::istringstream in(text.substr(at + head.size(), text.find('\n', at) - at - head.size()));
  std::string w;
  while (in >> w)
    if (!w.empty() && (std::isdigit(static_cast<unsigned char>(w[0])) || w[0] == '-'))
      v.push_back(std::atol(w.c_str()));
  return v;
}

TEST(AwbCalibrationCamsim, TheLowAndHighColourTemperatureItemsStoreWhatTheCardMeasured) {
  std::string dir = scratch_dir("awb_cal_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/typed.txt")
      << "t aaa ae on\nt aaa awb on\nt app wait 16 ready\nt img -awbcal 1 2048 2048 1024\n"
         "t img -awbcal 2\nt img -wb_cal 0\nt img -wb_cal 4\nt img -3a off\nt img -awbcal 9\nt img -3a info\n";
  std::ofstream(dir + "/events.txt") << "0 scene flat\n0 scene lamp A\nafter awbcal 1:\n0.2 scene lamp D65\n";
  std::string out = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 18 --debug-print" +
                                " --console " + dir + "/typed.txt --events " + dir + "/events.txt 2>&1 </dev/null");
  std::vector<long> low = numbers_after(out, "awbcal 1:"), high = numbers_after(out, "awbcal 2:");
  ASSERT_EQ(low.size(), 7u) << out;
  ASSERT_EQ(high.size(), 7u) << out;
  EXPECT_EQ(low[0], 0);
  EXPECT_GT(low[1], 1500) << "lamp A: red well above green";
  EXPECT_LT(low[3], 600) << "and blue well below";
  EXPECT_EQ(std::vector<long>(low.begin() + 4, low.end()), (std::vector<long>{1024, 1024, 512}));
  EXPECT_NEAR(high[1], 1024, 100);
  EXPECT_NEAR(high[3], 1024, 100);
  // The data after item 2: the lamp-A measurement and its targets, the D65 one and its (unscaled) ones.
  size_t second = out.find("awbcal 2:");
  std::vector<long> data = numbers_after(out.substr(second), "calibration data:");
  EXPECT_EQ(data,
            (std::vector<long>{low[1], low[2], low[3], high[1], high[2], high[3], 1024, 1024, 512, 1024, 1024, 1024}));
  // By hand ("-wb_cal 0"), the flat card under the same neutral lamp: the averages at unity and the target
  // gains that make them grey 1024, each within 1 %.
  const std::vector<long> r = numbers_after(out, "Target Ravg :"), b = numbers_after(out, "Target Bavg :"),
                          rg = numbers_after(out, "Target Rgain :"), bg = numbers_after(out, "Target Bgain :");
  ASSERT_FALSE(r.empty() || b.empty() || rg.empty() || bg.empty()) << out;
  EXPECT_NEAR(r[0], 1024, 10);
  EXPECT_NEAR(b[0], 1024, 10);
  EXPECT_NEAR(rg[0], 1024, 10);
  EXPECT_NEAR(bg[0], 1024, 10);
  EXPECT_EQ(rg[0], 1049088 / r[0]);
  EXPECT_EQ(bg[0], 1049088 / b[0]);
  // Item 4 prints the record and keeps it in the calibration store's white-balance site (block 4).
  EXPECT_TRUE(has(out, "Low Color-Temperature Tgt Ravg: " + std::to_string(low[1]) +
                           ", Tgt Gavg: " + std::to_string(low[2]) + ", Tgt Bavg: " + std::to_string(low[3])))
      << out;
  EXPECT_TRUE(has(out, "[CAL]save calib ID:4 size:2048")) << out;
  EXPECT_TRUE(has(out, "awbcal 9: -1")) << out;
  size_t info = out.find("ae :", out.find("awbcal 9:"));
  ASSERT_NE(info, std::string::npos) << out;
  EXPECT_TRUE(has(out.substr(info, 200), "ae :off") && has(out.substr(info, 200), "awb:off")) << out.substr(info, 200);
}

// The median of a Bayer place's samples (16-bit, 1920 wide) in the 9 x 9 quads at the top-left corner
// against the centre's.
double corner_to_centre(const std::vector<uint8_t>& raw, int place) {
  auto median = [&](int cx, int cy) {
    std::vector<int> v;
    for (int qy = cy - 4; qy <= cy + 4; qy++)
      for (int qx = cx - 4; qx <= cx + 4; qx++) {
        if (qx < 0 || qy < 0) continue;
        size_t at = (size_t(2 * qy + place / 2) * 1920 + size_t(2 * qx + place % 2)) * 2;
        v.push_back(raw[at] | raw[at + 1] << 8);
      }
    std::sort(v.begin(), v.end());
    return double(v[v.size() / 2]);
  };
  return median(4, 4) / median(480, 270);
}

// "t img -vigcal" on a grey card seen through a lens that loses 40 % of the light at the array's corners:
// 64-pixel tiles give the 1920 x 1080 picture a 31 x 18 grid (too fine for the DSP's tables: the gains
// stay on the card); 128-pixel tiles 16 x 10, whose gains the DSP applies: the raw picture after has its
// corner within 3 % of its centre where the one before shows the fall-off. Strength 0 gives every gain
// 128; a threshold below the measured ratio fails with the calibration's line and leaves the pool as it was.
TEST(VignetteCalibrationCamsim, TheGainsFlattenTheLensesFallOff) {
  std::string dir = scratch_dir("vig_cal_camsim"), board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt app mempool\nt img -vigcal 1 0 1024\n"
                                       "t img -vigcal 1 3 1024 0 3\nt img -vigcal 1 3 0\nt img -vigcal 1 3 1024 1100\n"
                                       "t app mempool\n";
  std::ofstream(dir + "/events.txt") << "0 scene flat\n0 sensor falloff 40\n";
  std::string out = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + CAMSIM_FIXED_EXPOSURE +
                                " --for 16 --debug-print" + " --console " + dir + "/typed.txt --events " + dir +
                                "/events.txt 2>&1 </dev/null");
  EXPECT_TRUE(has(out, "vigcal: 0, ratio 1217, grid 31 x 18")) << out;
  EXPECT_TRUE(has(out, "do not fit the DSP's tables")) << out;
  EXPECT_TRUE(has(out, "vigcal: 0, ratio 1217, grid 16 x 10")) << out;
  EXPECT_TRUE(has(out, "Calibration fail: Max/Min ratio exceed threshold")) << out;
  EXPECT_TRUE(has(out, "vigcal: -1, ratio 1217, grid 16 x 10")) << out;
  // The heap's line of each "t app mempool" (not the non-heap's).
  const std::string console = without_debug_prints(out);
  std::vector<std::string> heap;
  for (size_t at = console.find("HEAP: total_remain"); at != std::string::npos;
       at = console.find("HEAP: total_remain", at + 1))
    if (at == 0 || console[at - 1] != '-') heap.push_back(console.substr(at, console.find('\n', at) - at));
  ASSERT_EQ(heap.size(), 2u) << console;
  EXPECT_EQ(heap[0], heap[1]) << "every buffer back in its pool";
  std::vector<uint8_t> grid = card_file(card, "/vigcal_gain_R_1.raw", dir),
                       flat = card_file(card, "/vigcal_gain_B_3.raw", dir);
  EXPECT_EQ(grid.size(), 31u * 18);
  EXPECT_EQ(flat, std::vector<uint8_t>(16 * 10, 128));
  for (const char* f : {"/vigcal_before_2.raw", "/vigcal_after_2.raw"}) {
    std::vector<uint8_t> raw = card_file(card, f, dir);
    ASSERT_EQ(raw.size(), 1920u * 1080 * 2) << f;
    for (int place = 0; place < 4; place++) {
      double ratio = corner_to_centre(raw, place);
      if (std::string(f).find("before") != std::string::npos)
        EXPECT_LT(ratio, 0.9) << place;
      else
        EXPECT_NEAR(ratio, 1.0, 0.03) << place;
    }
  }
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

// The production line's vignette calibration from a card script: the site measures the fall-off under
// the AE held on its target and keeps the step's gain tables in the calibration store; after a restart
// the start-up hands them to the image pipeline, so the second boot's raw picture is flat. The camera
// boots with its 3A held off (the second boot's raw keeps the sensor's own exposure); the console lifts
// the AE's hold before the site, which switches the AE on for its hold: the AE, off at the preview's
// start, starts then, and each of the hold's five reads shows the exposure it applied, the last settled.
TEST(VignetteCalibrationCamsim, TheSitesTablesOutliveARestart) {
  std::string dir = scratch_dir("vig_site_camsim"), board = dir + "/b", card = board + "/sdcard.img";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/vig.cal") << "cal vignette 600 0 1 0 1024 1 0\n";   // gains with 128 = 1.0
  ASSERT_EQ(system(("mcopy -i '" + card + "' '" + dir + "/vig.cal' ::/").c_str()), 0);
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt aaa ae on\nt cal run d:\\vig.cal now\n"
                                       "t cal status vignette\nreset\nt app wait 16 ready\nt rec raw\n";
  std::ofstream(dir + "/events.txt") << "0 scene flat\n0 sensor falloff 40\n";
  const std::string merged =
      host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + CAMSIM_FIXED_EXPOSURE +
                  " --boots 2 --for 28 --script-ends --debug-print --console " + dir + "/typed.txt --events " + dir +
                  "/events.txt 2>&1 </dev/null");
  const std::string out = without_debug_prints(merged);
  std::vector<std::pair<int, int>> reads;
  for (size_t at = merged.find("AE shutter index:"); at != std::string::npos;
       at = merged.find("AE shutter index:", at + 1)) {
    int shutter = -1, gain = -1;
    sscanf(merged.c_str() + at, "AE shutter index:%d agc index:%d", &shutter, &gain);
    reads.emplace_back(shutter, gain);
  }
  ASSERT_EQ(reads.size(), 5u) << merged;
  EXPECT_GT(reads[4].first, 0) << "the AE held an exposure";
  EXPECT_EQ(reads[3], reads[4]);
  ASSERT_TRUE(has(out, "cal: OK:vignette calibration:")) << out;
  EXPECT_TRUE(has(out, "6 vignette device  28 version 1 status 0x01 enable 1")) << out;
  ASSERT_TRUE(has(out, "bytes in D:\\RAW.RAW")) << out;
  std::vector<uint8_t> raw = card_file(card, "/RAW.RAW", dir);
  ASSERT_EQ(raw.size(), 1920u * 1080 * 2);
  for (int place = 0; place < 4; place++) EXPECT_NEAR(corner_to_centre(raw, place), 1.0, 0.03) << place;
  EXPECT_EQ(system(("fsck.fat -n '" + card + "' >/dev/null").c_str()), 0);
}

}   // namespace

namespace {

// The auto focus on a board with the motorised lens module, looking at the still chart 0.8 m away: the
// lens starts at its near end, some 700 motor steps out of focus. A single focus asked before the
// recording's preview starts ends on the sharpest focus with result 1 while the camera records, and
// the lens stays. ffmpeg's blurdetect reads the band of colour bars (the lens blurs along the rows, so
// the bars' edges show it): the recording's last frames are as sharp as those of a second recording
// with the AF off and the lens put in focus by hand, where a second's worth of the frames before show
// edges over twice as wide. The 3A runs from the first preview: the AE still moves the exposure while
// the search climbs (the first frames are too dark for blurdetect to find an edge). Then, with the lens
// put back to 300, the continuous focus switched on in the preview that started with the AF off settles
// in focus. A second board carries the module as a stepping-motor lens (kind '@'): its single focus
// from far off, judged against the first board's recording in focus.
std::vector<double> bar_blur_of(const std::string& movie) {
  const std::string out = host_output(std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                                      "' -vf crop=1280:60:0:140,blurdetect,metadata=print:key=lavfi.blur:file=- "
                                      "-f null - 2>/dev/null");
  std::vector<double> blur;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // A frame in which it finds no edge reads "nan".
    const size_t at = line.find("lavfi.blur=");
    if (at != std::string::npos) blur.push_back(std::atof(line.c_str() + at + 11));
  }
  return blur;
}

// The AF's line of "t aaa state" at 'at': the lens's focus, the running mode and state, the result.
struct af_line {
  int focus = -1, result = -1;
  std::string state;
};
af_line af_line_at(const std::string& out, size_t at) {
  af_line l;
  char state[16] = {};
  sscanf(out.c_str() + at, "af running, lens kind %*d, focus %d, state %15[^,], result %d", &l.focus, state, &l.result);
  l.state = state;
  return l;
}

TEST(AfCamsim, ASingleFocusOnTheLensModuleEndsInFocusAndTheRecordingIsAsSharpAsOneInFocus) {
  const std::string dir = scratch_dir("af_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/typed.txt")
      << "t app wait 16 ready\nt aaa af single\nt rec start 720 split 60\nsleep 12\n"
         "t aaa state\nt rec stop\nsleep 1\nt aaa af off\nt rec start 720 split 60\n"
         "sleep 2\nt rec stop\nsleep 1\nt aaa ev 0\nsleep 1\nt aaa af on\nsleep 8\nt aaa state\n"
         "t img -eis status\nps\nt img -af capinfo\nt img -af cap 3\nt img -af sst 3 5 7 1500\n"
         "t img -af sst 3 9 7 1500\nt img -af capinfo\nt img -af show\nt img -af ifc 2\n";
  std::ofstream(dir + "/events.txt") << "0 scene still\n0 scene distance 0.8\nafter auto focus off\n0 lens focus best\n"
                                        "after exposure compensation 0/16\n0.5 lens focus 300\n";
  const std::string out = host_output(std::string(CAMSIM_PATH) + " --direct --lens motor --board " + board +
                                      " --for 50 --debug-print --console " + dir + "/typed.txt --events " + dir +
                                      "/events.txt 2>&1 </dev/null");
  // 700 = 1700 - 800 / 0.8, the module's sharpest focus for the distance.
  EXPECT_NE(out.find("af running, lens kind 8, focus 700, state 2/6, result 1"), std::string::npos) << out;
  // The continuous focus (switched on while the preview runs) from 300 settles in focus too, within a focus
  // unit (8 steps) of the sharpest: its full search passes the peak and the fine search finds it from
  // the full search's best sample.
  const size_t caf = out.rfind("af running, lens kind 8, focus ");
  ASSERT_NE(caf, std::string::npos);
  const af_line caf_line = af_line_at(out, caf);
  EXPECT_EQ(caf_line.state, "1/6");
  EXPECT_LE(std::abs(caf_line.focus - 700), 8) << out.substr(caf, 80);
  // "t img -af": the setting record by its names, the grids of the lens in focus, and the in-focus
  // check, whose focus value falls one focus unit past the sharpest focus.
  EXPECT_NE(out.find("AF capability:  None"), std::string::npos);
  // This board has no gyro: no stabiliser task, and its status says so.
  EXPECT_NE(out.find("enable: 0"), std::string::npos);
  EXPECT_NE(out.find("stabilizer type: DIS"), std::string::npos);
  EXPECT_NE(out.find("Image Manager"), std::string::npos) << "ps lists the tasks";
  EXPECT_EQ(out.find("Image Stabilizer"), std::string::npos);
  for (const char* line : {"AF capability:  C&SAF", "focus range: Macro", "focus area: Area4", "param: 7",
                           "time out: 1500", "columns : 8 (set: 8)", "usage: t img -af"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  int fv[2] = {-1, -1}, fp[2] = {-1, -1};
  for (int c = 0; c < 2; c++) {
    const size_t at = out.find("CNT:" + std::to_string(c) + ", Zp: 0, Fp: ");
    ASSERT_NE(at, std::string::npos) << out;
    sscanf(out.c_str() + at, "CNT:%*d, Zp: 0, Fp: %d, FV: %d", &fp[c], &fv[c]);
  }
  EXPECT_EQ(fp[0], 700);
  EXPECT_EQ(fp[1], 708);
  EXPECT_GT(fv[0], fv[1]);
  const size_t avg = out.find("FV2_average: ");
  ASSERT_NE(avg, std::string::npos);
  EXPECT_EQ(std::atoi(out.c_str() + avg + 13), fv[0]) << "the check's focus value is the grid's";
  std::vector<double> blur[2];
  for (int i = 0; i < 2; i++) {
    const std::string movie = dir + "/m" + std::to_string(i) + ".mp4";
    ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE000" + std::to_string(i + 1) +
                      ".MP4 '" + movie + "'")
                         .c_str()),
              0);
    blur[i] = bar_blur_of(movie);
    ASSERT_GE(blur[i].size(), 40u) << movie;
  }
  const size_t n = blur[0].size();
  const double focused = mean(blur[0], n - 10, n), in_focus = mean(blur[1], blur[1].size() - 10, blur[1].size());
  EXPECT_GT(in_focus, 0);
  EXPECT_NEAR(focused, in_focus, 0.05 * in_focus);
  EXPECT_GE(std::count_if(blur[0].begin(), blur[0].end(), [&](double b) { return b > 2 * in_focus; }), 30);

  // The module as a stepping-motor lens (kind '@'): its AF, held off until the exposure has settled,
  // starts a single focus from 1900, 1200 steps out of focus, while the camera records. The search
  // ends done with result 1 within a focus unit of the sharpest (its fine search in the module's
  // quarter units), and the recording's last frames are as sharp as the first boot's in focus (a lens
  // two steps off doubles blurdetect's width).
  const std::string step_board = dir + "/step";
  ASSERT_TRUE(fresh_board(step_board));
  std::ofstream(dir + "/step_typed.txt") << "t app wait 16 ready\nt aaa af off\nsleep 2\nt rec start 720 split 60\n"
                                            "sleep 1\nt aaa af single\nsleep 8\nt aaa state\nt rec stop\n";
  std::ofstream(dir + "/step_events.txt") << "0 scene still\n0 scene distance 0.8\nafter auto focus off\n"
                                             "0 lens focus 1900\n";
  const std::string step = host_output(std::string(CAMSIM_PATH) + " --direct --lens motor:64 --board " + step_board +
                                       " --for 30 --script-ends --console " + dir + "/step_typed.txt --events " + dir +
                                       "/step_events.txt 2>&1 </dev/null");
  const size_t saf = step.find("af running, lens kind 64, focus ");
  ASSERT_NE(saf, std::string::npos) << step;
  const af_line saf_line = af_line_at(step, saf);
  EXPECT_EQ(saf_line.state, "2/6") << step.substr(saf, 100);
  EXPECT_EQ(saf_line.result, 1);
  EXPECT_LE(std::abs(saf_line.focus - 700), 8) << step.substr(saf, 100);
  const std::string step_movie = dir + "/step.mp4";
  ASSERT_EQ(
      system(
          ("mcopy -o -i '" + step_board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + step_movie + "'").c_str()),
      0);
  const std::vector<double> step_blur = bar_blur_of(step_movie);
  ASSERT_GE(step_blur.size(), 40u);
  EXPECT_NEAR(mean(step_blur, step_blur.size() - 10, step_blur.size()), in_focus, 0.05 * in_focus);
  EXPECT_GE(std::count_if(step_blur.begin(), step_blur.end(), [&](double b) { return b > 2 * in_focus; }), 20)
      << "the recording starts out of focus";
}

}   // namespace

namespace {

// The picture's path along one axis over frames [from, to) of vidstabdetect's results (per frame the
// median of its fields' motions, summed): its spread (root mean square) about its own straight trend,
// so that a slow drift the stabiliser lets through, as it lets a pan through, does not count.
struct frame_motion {
  double x = 0, y = 0;
};
std::vector<frame_motion> vidstab_motions(const std::string& trf, size_t frames) {
  std::vector<frame_motion> m(frames);
  std::ifstream in(trf);
  std::string line;
  while (std::getline(in, line)) {
    unsigned n = 0;
    if (sscanf(line.c_str(), "Frame %u ", &n) != 1 || n == 0 || n > frames) continue;
    std::vector<double> xs, ys;
    for (size_t at = line.find("(LM "); at != std::string::npos; at = line.find("(LM ", at + 4)) {
      int x = 0, y = 0;
      if (sscanf(line.c_str() + at, "(LM %d %d ", &x, &y) != 2) continue;
      xs.push_back(x);
      ys.push_back(y);
    }
    if (xs.empty()) continue;
    auto median = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    m[n - 1] = {median(xs), median(ys)};   // vidstabdetect counts frames from 1
  }
  return m;
}
double path_spread(const std::vector<frame_motion>& m, size_t from, size_t to, bool across) {
  std::vector<double> path;
  double at = 0;
  for (size_t i = from; i < to; i++) path.push_back(at += across ? m[i].x : m[i].y);
  const double n = static_cast<double>(path.size()), mid = (n - 1) / 2;
  double mean = 0, slope = 0, den = 0;
  for (double p : path) mean += p / n;
  for (size_t i = 0; i < path.size(); i++) {
    slope += (static_cast<double>(i) - mid) * (path[i] - mean);
    den += (static_cast<double>(i) - mid) * (static_cast<double>(i) - mid);
  }
  slope /= den;
  double sum = 0;
  for (size_t i = 0; i < path.size(); i++) {
    const double r = path[i] - mean - slope * (static_cast<double>(i) - mid);
    sum += r * r;
  }
  return std::sqrt(sum / n);
}

// Where the chart's yellow bar stands in each frame of a 720p recording: its left edge along row 180
// and its top edge down column 200 (both inside the bar wherever the shake puts it), and its width
// along the row (161 on the whole window, 178 on the stabilised one).
struct bar_place {
  int left, top, width;
};
std::vector<bar_place> bar_places(const std::string& movie) {
  auto yellow = [](const uint8_t* q) { return q[0] > 180 && q[1] > 180 && q[2] < 100; };
  // Row 180 (two rows decoded) and column 200 (two columns), each frame's, from one decode of the movie.
  const std::string column_file = movie + ".column.raw";
  const std::string row =
      host_output(std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                  "' -filter_complex '[0:v]split[a][b];[a]crop=1280:2:0:180[r];[b]crop=2:720:200:0[c]'"
                  " -map '[r]' -f rawvideo -pix_fmt rgb24 - -map '[c]' -f rawvideo -pix_fmt rgb24 -y '" +
                  column_file + "' 2>/dev/null");
  const std::string column = file_string(column_file);
  constexpr size_t ROW = 1280 * 2 * 3, COLUMN = 2 * 720 * 3;
  std::vector<bar_place> out;
  for (size_t f = 0; (f + 1) * ROW <= row.size() && (f + 1) * COLUMN <= column.size(); f++) {
    bar_place b{-1, -1, 0};
    const auto* r = reinterpret_cast<const uint8_t*>(row.data() + f * ROW);
    const auto* c = reinterpret_cast<const uint8_t*>(column.data() + f * COLUMN);
    for (size_t x = 0; x < 1280; x++)
      if (yellow(r + 3 * x)) {
        if (b.left < 0) b.left = static_cast<int>(x);
        b.width++;
      }
    for (size_t y = 0; y < 720 && b.top < 0; y++)
      if (yellow(c + 6 * y)) b.top = static_cast<int>(y);
    out.push_back(b);
  }
  return out;
}
// The spread (root mean square about the mean) of one edge over frames [from, to).
double edge_spread(const std::vector<bar_place>& b, size_t from, size_t to, bool across) {
  double mean = 0, sum = 0;
  for (size_t i = from; i < to; i++) mean += (across ? b[i].left : b[i].top) / double(to - from);
  for (size_t i = from; i < to; i++) {
    const double d = (across ? b[i].left : b[i].top) - mean;
    sum += d * d;
  }
  return std::sqrt(sum / double(to - from));
}
// The simulated time (s) of the n-th (from 0) debug print holding text, -1 when there is none.
double nth_print_time(const std::string& merged, const std::string& text, int n) {
  for (size_t at = merged.find(text); at != std::string::npos; at = merged.find(text, at + 1)) {
    const size_t line = merged.rfind('\n', at) + 1;
    double t = -1;
    if (sscanf(merged.c_str() + line, "[ %lf]", &t) == 1 && n-- == 0) return t;
  }
  return -1;
}

// A board configured for digital stabilisation: the "Image Stabilizer" task runs at priority 17. The
// preview's 1080p mode refuses the stabiliser; in the 720p recording at 30 frames a second it starts
// (its window change through) and stops again, and the recording keeps its size while its frames show
// the stabilised window for the time it ran. The camera shakes (half a hertz, 26 and 17 pixels, from half
// a second after the file opens, timed from the recording, not from power-on, whose length changes as
// the ROM grows; the stabiliser's first step comes about a whole turn after it). The stabiliser starts
// following from wherever the swing stands, and that displacement stays in the offset until its
// hundredth a frame has drawn it back to the centre, over some hundred frames (judged during that drain,
// the share depends on where in the swing it started): from five seconds after its window came, while
// it runs on the DSP's block motion, the picture's path as vidstabdetect follows it in the recording
// spreads under a quarter as far as in the frames before (its even-pixel steps leave a pixel's jitter,
// and its window follows the picture a frame late). Eight seconds into the stabilised run the camera
// starts to pan across (a tenth of the picture a second): the pan passes through, the offset
// decaying to the window's centre: over the last whole turn of the shake (60 frames) the yellow bar's
// edge moves at the pan's speed (4.27 pixels a frame, 4.74 in the stabilised window's scale), and when
// the stabiliser stops the whole window shows the bar where the centred stabilised one did.
TEST(StabiliserCamsim, ADisBoardRunsTheStabiliserTaskAndEnablesOnlyIn720p30) {
  const std::string dir = scratch_dir("stab_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  const std::string typed = dir + "/typed.txt", events = dir + "/events.txt", movie = dir + "/m.mp4";
  std::ofstream(typed) << "t app wait 16 ready\nps\nt img -eis on\nt img -eis status\nt rec start 720 split 60\n"
                          "sleep 2\nt img -eis on\nsleep 13\nt img -eis status\nt img -eis off\nsleep 1\n"
                          "t img -eis status\nt rec stop\n";
  std::ofstream(events)
      << "0 scene still\nafter fmt_isomux_open done\n0.5 scene shake 0.02 0.018 0.5\n10.5 scene pan 0.1 0\n";
  const std::string merged = host_output(std::string(CAMSIM_PATH) + " --direct --stabiliser dis --board " + board +
                                         CAMSIM_FIXED_EXPOSURE + " --for 31 --script-ends --debug-print --console " +
                                         typed + " --events " + events + " 2>&1 </dev/null");
  const std::string out = without_debug_prints(merged);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\s\d+\s+17\s+\S+\s+\d+\s+\d+\s+\d+\s+Image Stabilizer\r?\n)")))
      << out;
  EXPECT_TRUE(has(merged, "current mode doesn't support DIS!")) << "the preview's 1080p mode";
  std::vector<int> enable;
  for (size_t at = out.find("enable: "); at != std::string::npos; at = out.find("enable: ", at + 1))
    enable.push_back(std::atoi(out.c_str() + at + 8));
  EXPECT_EQ(enable, (std::vector<int>{0, 1, 0})) << out;
  EXPECT_TRUE(has(out, "stabilizer type: DIS"));
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()),
            0);
  EXPECT_EQ(
      host_output("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" + movie + "'"),
      "1280,720\n");
  // The yellow bar across a row of the bars, frame by frame: 162 pixels wide on the whole window, 180
  // (162 x 1280 / 1152) on the stabilised one, its margin of 64 x 36 cut off and the rest scaled to the
  // recording's size; no frame shows another window (the shake moves the bar by fractions of a pixel
  // across the Bayer pattern's pairs, so its width by a pixel or two).
  const std::string rows = host_output(std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                                       "' -vf crop=1280:2:0:150 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  constexpr size_t FRAME = 1280 * 2 * 3;
  std::vector<int> widths, left;   // and where the bar's left edge stands
  for (size_t f = 0; f + FRAME <= rows.size(); f += FRAME) {
    int yellow = 0, edge = -1;
    for (size_t x = 0; x < 1280; x++) {
      const auto* p = reinterpret_cast<const uint8_t*>(rows.data() + f + 3 * x);
      const bool y = p[0] > 180 && p[1] > 180 && p[2] < 100;
      yellow += y;
      if (y && edge < 0) edge = static_cast<int>(x);
    }
    widths.push_back(yellow);
    left.push_back(edge);
  }
  ASSERT_GE(widths.size(), 200u);
  auto whole = [](int w) { return std::abs(w - 161) <= 3; };
  auto stabilised = [](int w) { return std::abs(w - 178) <= 4; };
  EXPECT_TRUE(whole(widths.front())) << widths.front();
  EXPECT_TRUE(whole(widths.back())) << widths.back();
  EXPECT_EQ(std::count_if(widths.begin(), widths.end(), [&](int w) { return whole(w) || stabilised(w); }),
            static_cast<long>(widths.size()));
  const size_t first = static_cast<size_t>(std::find_if(widths.begin(), widths.end(), stabilised) - widths.begin());
  const size_t last =
      widths.size() - static_cast<size_t>(std::find_if(widths.rbegin(), widths.rend(), stabilised) - widths.rbegin());
  ASSERT_GE(first, 50u);
  ASSERT_GE(last, first + 370) << "the stabilised window for some thirteen seconds";
  // The frames before the stabiliser against 90 (a turn and a half of the swing) from five seconds
  // after its window came, once the offset has drained the displacement it started from, to the pan's;
  // a crop of the middle at full scale. (Only the frames the judge reads: up to the pan's.)
  EXPECT_EQ(system(("OMP_NUM_THREADS=1 " + std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                    "' -vf trim=end_frame=" + std::to_string(first + 241) +
                    ",crop=640:360:320:180,vidstabdetect=result='" + dir + "/m.trf':show=0 -f null - 2>/dev/null")
                       .c_str()),
            0);
  const std::vector<frame_motion> m = vidstab_motions(dir + "/m.trf", widths.size());
  for (bool across : {true, false}) {
    const double shaken = path_spread(m, 2, first - 1, across),
                 steadied = path_spread(m, first + 150, first + 240, across);
    EXPECT_GT(shaken, across ? 10 : 6) << across;
    EXPECT_LT(steadied, shaken / 4) << across;
  }
  // The pan: the edge's speed over the last 60 stabilised frames, and the whole window's first frame
  // against the last stabilised one (x 1152 / 1280 + the margin of 64, and a frame of the pan): the
  // offset has gone back to 0 (the shake moves the bar by at most 3 pixels a frame).
  ASSERT_GT(last, first + 370);
  EXPECT_NEAR((left[last - 1] - left[last - 61]) / 60.0, 0.1 * 1280 / 30 * 1280 / 1152, 0.25);
  EXPECT_NEAR(left[last], left[last - 1] * 1152.0 / 1280 + 64 + 0.1 * 1280 / 30, 6);
}

// A board with the gyro: the "Image Stabilizer" task at 17, "stabilizer type: EIS". The shaker turns
// the camera by a degree at 2 Hz across, then up and down: the calibration finds each axis's
// sensitivity within 5 % of the model's (10 and 9.6 steps a degree a second). At rest "-eis log" and
// "log2" write a second of the four ADC channels (6 samples a frame at 30, 200 at 5 ms: the key
// ladder's 1023, the gyro's zero points, the battery's 900), and the calibration finds, for the 10 s a
// duration of 0 asks, the zero points (517 and 506 steps, x 256). Then the camera shakes at 6 Hz (19 pixels either way
// on both axes) through a 720p recording: while the stabiliser runs on the gyro, the picture's place (the yellow bar's
// edges in the decoded frames) spreads under a quarter as far as before it.
TEST(StabiliserCamsim, AGyroBoardCalibratesOnTheShakerAndSteadiesAShakenRecording) {
  const std::string dir = scratch_dir("stab_gyro_camsim"), board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/x.txt") << "cal gyro 0 3 10 2\r\n";
  std::ofstream(dir + "/y.txt") << "cal gyro 0 3 10 2\r\n";
  std::ofstream(dir + "/rest.txt") << "cal gyro 1 0 0 0\r\n";
  ASSERT_EQ(
      system(("mcopy -i '" + board + "/sdcard.img' '" + dir + "/x.txt' '" + dir + "/y.txt' '" + dir + "/rest.txt' ::/")
                 .c_str()),
      0);
  const std::string typed = dir + "/typed.txt", events = dir + "/events.txt", movie = dir + "/m.mp4";
  std::ofstream(typed) << "t app wait 16 ready\nps\nt img -eis status\nt cal run d:\\x.txt now\n"
                          "t cal run d:\\y.txt now\nt img -eis log d:\\g.txt 1\nt img -eis log2 d:\\g2.txt 1\n"
                          "t cal run d:\\rest.txt now\nt rec start 720 split 60\nsleep 2\nt img -eis on\nsleep 4\n"
                          "t img -eis status\nt img -eis off\nsleep 1\nt rec stop\n";
  std::ofstream(events) << "0 scene still\n0 scene shake 0.0208333 0 2\nafter Sense_X:\n0 scene shake 0 0.0277778 2\n"
                           "after Sense_Y:\n0 scene shake off\nafter Mean_X:\n0 scene shake 0.015 0.02 6\n";
  const std::string merged = host_output(std::string(CAMSIM_PATH) + " --direct --stabiliser eis --board " + board +
                                         CAMSIM_FIXED_EXPOSURE + " --for 50 --script-ends --debug-print --console " +
                                         typed + " --events " + events + " 2>&1 </dev/null | tr -d '\\000'");
  const std::string out = without_debug_prints(merged);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\s\d+\s+17\s+\S+\s+\d+\s+\d+\s+\d+\s+Image Stabilizer\r?\n)")))
      << out;
  EXPECT_TRUE(has(out, "enable: 0\r\nstabilizer type: EIS")) << out;
  EXPECT_TRUE(has(out, "enable: 1\r\nstabilizer type: EIS")) << out;
  int sense_x = 0, sense_y = 0, mean_x = 0, mean_y = 0;
  const size_t sx = merged.find("[OK]Gyro Calibration: Sense_X:"), sy = merged.find("[OK]Gyro Calibration: Sense_Y:");
  const size_t mx = merged.find("[OK]Gyro Calibration: Mean_X:");
  ASSERT_NE(sx, std::string::npos) << merged;
  ASSERT_NE(sy, std::string::npos) << merged;
  ASSERT_NE(mx, std::string::npos) << merged;
  sscanf(merged.c_str() + sx, "[OK]Gyro Calibration: Sense_X:%d", &sense_x);
  sscanf(merged.c_str() + sy, "[OK]Gyro Calibration: Sense_Y:%d", &sense_y);
  sscanf(merged.c_str() + mx, "[OK]Gyro Calibration: Mean_X:%d, Mean_Y:%d", &mean_x, &mean_y);
  EXPECT_NEAR(sense_x, 10.0 * 256, 10.0 * 256 * 0.05);
  EXPECT_NEAR(sense_y, 9.6 * 256, 9.6 * 256 * 0.05);
  EXPECT_NEAR(mean_x, 517 * 256, 64);
  EXPECT_NEAR(mean_y, 506 * 256, 64);
  const double rest_from = nth_print_time(merged, "[CAL]execute cal site:2(gyro)", 2);
  const double rest_to = nth_print_time(merged, "[OK]Gyro Calibration: Mean_X:", 0);
  EXPECT_NEAR(rest_to - rest_from, 10, 0.1) << rest_from << " " << rest_to;
  // The logs: one line a sample, its number and the four channels.
  for (auto [name, lines] : {std::pair<const char*, int>{"g.txt", 180}, {"g2.txt", 200}}) {
    const std::string text =
        host_output("mtype -i '" + board + "/sdcard.img' ::/" + std::string(name) + " 2>/dev/null");
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      int i = -1, c0 = -1, c1 = -1, c2 = -1, c3 = -1;
      ASSERT_EQ(sscanf(line.c_str(), "%6d %5d %5d %5d %5d", &i, &c0, &c1, &c2, &c3), 5) << line;
      EXPECT_EQ(line.size(), 30u) << line;
      EXPECT_EQ(i, n) << name;
      EXPECT_EQ(c0, 1023);
      EXPECT_EQ(c3, 900);
      EXPECT_NEAR(c1, 517, 3) << name << " at rest";
      n++;
    }
    EXPECT_EQ(n, lines) << name;
  }
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()),
            0);
  const std::vector<bar_place> b = bar_places(movie);
  ASSERT_GE(b.size(), 200u);
  auto stabilised = [](const bar_place& p) { return std::abs(p.width - 178) <= 4; };
  const size_t first = static_cast<size_t>(std::find_if(b.begin(), b.end(), stabilised) - b.begin());
  const size_t last = b.size() - static_cast<size_t>(std::find_if(b.rbegin(), b.rend(), stabilised) - b.rbegin());
  ASSERT_GE(first, 50u);
  ASSERT_GE(last, first + 100) << "the stabilised window for some four seconds";
  for (bool across : {true, false}) {
    const double shaken = edge_spread(b, 2, first - 1, across), steadied = edge_spread(b, first + 10, last, across);
    EXPECT_GT(shaken, 10) << across;
    EXPECT_LT(steadied, shaken / 4) << across;
  }
}

}   // namespace

namespace {

// The means of a rectangle of a decoded yuv420p frame's three planes (x, y, w, h even).
struct yuv_mean {
  double y, u, v;
};
yuv_mean plane_means(const std::vector<uint8_t>& f, uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint32_t w,
                     uint32_t h) {
  const uint8_t* cb = f.data() + size_t{width} * height;
  const uint8_t* cr = cb + size_t{width / 2} * (height / 2);
  double sy = 0, su = 0, sv = 0;
  for (uint32_t r = y; r < y + h; r++)
    for (uint32_t c = x; c < x + w; c++) sy += f[size_t{r} * width + c];
  for (uint32_t r = y / 2; r < (y + h) / 2; r++)
    for (uint32_t c = x / 2; c < (x + w) / 2; c++) {
      su += cb[size_t{r} * (width / 2) + c];
      sv += cr[size_t{r} * (width / 2) + c];
    }
  const double n = double(w) * h, nc = n / 4;
  return {sy / n, su / nc, sv / nc};
}

// The colour setters of the console, in one 240p recording: colour effect 4 (the chart's colour bars
// lose their colour: each bar's U and V at 128 +- 1), effect 3 (the grey steps' order reversed), then
// with no effect, an identity matrix and a straight tone curve, the red gain doubled doubles the red of
// a mid-grey step (decoded RGB, BT.601, from the recorded planes) and leaves its green, while the
// kernel's tile statistics, the white balance divided out, stay those at unity (the 3A off, the
// statistics on by themselves).
TEST(ColourCamsim, TheConsolesEffectsMatrixToneCurveAndGainsShowInTheRecording) {
  const std::string dir = scratch_dir("colour_camsim");
  const std::string board = dir + "/b";
  ASSERT_TRUE(fresh_board(board));
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt rec start 240 split 60\nt img -tiles on\nsleep 1\n"
                                       "t img -digitaleff 4\nsleep 1\nt img -digitaleff 3\nsleep 1\n"
                                       "t img -digitaleff 0\nt img -rgb2rgb 1024 0 0 0 1024 0 0 0 1024\n"
                                       "t img -tone linear\nt img -wbgain 1024 1024 1024\nsleep 1\nt img -tiles show\n"
                                       "t img -wbgain 2048 1024 1024\nsleep 1\nt img -tiles show\nt rec stop\n";
  // The chart's moving bar and clock stand, so that the statistics of two frames can be compared.
  std::ofstream(dir + "/events.txt") << "0 scene still\n";
  const std::string out = host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + CAMSIM_FIXED_EXPOSURE +
                                      " --for 30 --script-ends --console " + dir + "/typed.txt --events " + dir +
                                      "/events.txt 2>&1 </dev/null");
  EXPECT_FALSE(has(out, "usage:")) << out;
  // The kernel's tiles, the white balance divided out, at unity and with the red gain doubled.
  std::vector<std::array<unsigned, 4>> tiles;
  for (size_t at = out.find("tiles "); at != std::string::npos; at = out.find("tiles ", at + 1)) {
    std::array<unsigned, 4> t{};
    if (sscanf(out.c_str() + at, "tiles %u: R %u G %u B %u", &t[0], &t[1], &t[2], &t[3]) == 4) tiles.push_back(t);
  }
  ASSERT_EQ(tiles.size(), 2u) << out;
  EXPECT_GT(tiles[0][0], 0u) << "tiles read";
  for (int c = 0; c < 4; c++) EXPECT_NEAR(tiles[1][c], tiles[0][c], 1) << "tiles " << c;
  const std::string movie = dir + "/m.mp4";
  ASSERT_EQ(system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + movie + "'").c_str()),
            0);
  constexpr uint32_t W = 320, H = 240, BARS_Y = 60, BARS_H = 20, STEPS_Y = 90, STEPS_H = 16, STEP_W = 20;
  ASSERT_EQ(
      host_output("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" + movie + "'"),
      "320,240\n");
  FILE* p = popen(("CAM_TOOL_CACHE=off " + std::string(FFMPEG_ONE_THREAD) + " -v error -i '" + movie +
                   "' -f rawvideo -pix_fmt yuv420p - 2>/dev/null")
                      .c_str(),
                  "r");
  ASSERT_TRUE(p);
  struct frame_reading {
    yuv_mean bar[8], step[16];
  };
  std::vector<frame_reading> frames;
  std::vector<uint8_t> f(W * H * 3 / 2);
  while (fread(f.data(), 1, f.size(), p) == f.size()) {
    frame_reading r;
    for (uint32_t k = 0; k < 8; k++) r.bar[k] = plane_means(f, W, H, k * 40 + 8, BARS_Y, 24, BARS_H);
    for (uint32_t k = 0; k < 16; k++) r.step[k] = plane_means(f, W, H, k * STEP_W + 4, STEPS_Y, 12, STEPS_H);
    frames.push_back(r);
  }
  pclose(p);
  ASSERT_GT(frames.size(), 4u * 120);
  auto mono = [](const frame_reading& r) {
    for (const yuv_mean& b : r.bar)
      if (std::abs(b.u - 128) > 1 || std::abs(b.v - 128) > 1) return false;
    return true;
  };
  auto order = [](const frame_reading& r) {   // 1 rising, -1 falling, 0 neither
    bool up = true, down = true;
    for (int k = 1; k < 16; k++) {
      up = up && r.step[k].y > r.step[k - 1].y;
      down = down && r.step[k].y < r.step[k - 1].y;
    }
    return up ? 1 : down ? -1 : 0;
  };
  // Effect 4, then effect 3, each for most of its second (120 frames), in that order, the recording's
  // first second as it comes (the bars coloured, the steps rising).
  size_t mono_first = frames.size(), mono_n = 0, negative_first = frames.size(), negative_n = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    if (mono(frames[i])) mono_first = std::min(mono_first, i), mono_n++;
    if (order(frames[i]) == -1) negative_first = std::min(negative_first, i), negative_n++;
  }
  EXPECT_GT(mono_n, 100u);
  EXPECT_GT(negative_n, 100u);
  EXPECT_GT(mono_first, 60u);
  EXPECT_LT(mono_first + mono_n, negative_first + 2);
  EXPECT_FALSE(mono(frames[30]));
  EXPECT_EQ(order(frames[30]), 1);
  // The red gain's second: the last 60 frames; the straight curve at unity gains the 60 before its
  // first frame (the mid-grey step's red rising past its green by a fifth marks it).
  auto rgb = [](const yuv_mean& m) {
    const double y = 1.164 * (m.y - 16);
    return std::make_pair(y + 1.596 * (m.v - 128), y - 0.392 * (m.u - 128) - 0.813 * (m.v - 128));
  };
  size_t doubled = 0;
  for (size_t i = negative_first + negative_n; i < frames.size() && !doubled; i++) {
    auto [r, g] = rgb(frames[i].step[8]);
    if (r > g * 1.2) doubled = i;
  }
  ASSERT_GT(doubled, negative_first + negative_n + 70) << "the straight curve's second at unity";
  ASSERT_GT(frames.size(), doubled + 70);
  for (size_t i = doubled - 70; i < doubled - 10; i++) {
    auto [r, g] = rgb(frames[i].step[8]);
    ASSERT_NEAR(r / g, 1.0, 0.02) << "frame " << i << " at unity";
    for (size_t e = frames.size() - 60; e < frames.size(); e++) {
      auto [r2, g2] = rgb(frames[e].step[8]);
      ASSERT_NEAR(r2 / r, 2.0, 0.04) << "frame " << e << " against " << i;
      ASSERT_NEAR(g2 / g, 1.0, 0.02) << "frame " << e << " against " << i;
    }
  }
}

}   // namespace

// The date stamp burnt into a recording through camsim: "t rec start 720 stamp on" after "t gui
// start", the RTC set by --rtc. ffmpeg takes a picture a second from the movie (half a second after
// each change of the stamp, which the decoded stamp area shows), tesseract reads the time of that second from
// the area's crop in every picture, the text's body colour decoded from the movie is its palette
// entry's Y, Cb, Cr, and outside the area the pictures are those of the same recording without the
// stamp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui_ocr.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr int W = 1280, H = 720;
// The crop that holds the stamp: the lower right corner, where the area lies.
constexpr int CX = 784, CY = 640, CW = 480, CH = 64;
// The test chart's moving clock (a marker and bars, rows 336-495): it shows each picture's capture
// time, which the two recordings do not share to the millisecond.
constexpr int CLOCK_Y0 = 336, CLOCK_Y1 = 496;
constexpr int YELLOW = 6;

std::string sh(const std::string& cmd) { return host_output(cmd + " 2>&1"); }

// Records 20 s of 720p after "t gui start" on a fresh FAT32 card; the movie copied to NAME.mp4.
std::string record(const std::string& dir, const std::string& name, bool stamp) {
  std::string board = dir + "/" + name;
  mkdir(board.c_str(), 0755);
  sh("truncate -s 256M " + board + "/sdcard.img && mkfs.fat -F 32 " + board + "/sdcard.img");
  std::ofstream(dir + "/" + name + ".txt")
      << "sleep 5\nt gui start\nt gui colour 60 1 " << YELLOW << "\nt rec start 720" << (stamp ? " stamp on" : "")
      << "\nsleep 20\nt rec stop\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --direct --board " + board + CAMSIM_FIXED_EXPOSURE +
                               " --rtc 2013-01-31T10:20:00 --for 40 --console " + dir + "/" + name +
                               ".txt </dev/null | tr -d '\\000'");
  sh("mcopy -o -n -i " + board + "/sdcard.img ::/DCIM/100MEDIA/FILE0001.MP4 " + dir + "/" + name + ".mp4");
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) { return file_bytes(path); }

// The frames at which the stamp area changes (the sum of absolute differences over the crop from the
// frame before it beyond what the encoder's noise gives).
std::vector<int> stamp_changes(const std::vector<uint8_t>& crops) {
  const size_t n = size_t(CW) * CH;
  std::vector<int> at;
  // Through plain pointers: the tests' own code is not optimised, where each vector access is a call.
  const uint8_t* c = crops.data();
  for (size_t f = 1; (f + 1) * n <= crops.size(); f++) {
    long sum = 0;
    for (size_t i = 0; i < n; i++) sum += std::abs(int(c[f * n + i]) - int(c[(f - 1) * n + i]));
    if (sum > 10000) at.push_back(int(f));
  }
  return at;
}

struct region {
  int x, y, w, h;
};

// The luma PSNR of movie a against movie b in each region, from one decode of each movie (a psnr
// filter per region, named r0, r1, ...: each prints its own line); the same decode of a writes the
// crop 'crop' of each of its pictures in grey to the file 'crops'.
std::vector<double> psnr_y(const std::string& a, const std::string& b, const std::vector<region>& regions,
                           const std::string& crop, const std::string& crops) {
  const std::string n = std::to_string(regions.size() + 1);
  std::string graph = "[0:v]split=" + n, outputs;
  for (size_t i = 0; i < regions.size(); i++) graph += "[a" + std::to_string(i) + "]";
  graph += "[c];[c]" + crop + "[crops]";
  outputs += " -map '[crops]' -f rawvideo -pix_fmt gray " + crops;
  graph += ";[1:v]split=" + std::to_string(regions.size());
  for (size_t i = 0; i < regions.size(); i++) graph += "[b" + std::to_string(i) + "]";
  for (size_t i = 0; i < regions.size(); i++) {
    const region& g = regions[i];
    const std::string k = std::to_string(i);
    std::string crop = "crop=" + std::to_string(g.w) + ":" + std::to_string(g.h) + ":" + std::to_string(g.x) + ":" +
                       std::to_string(g.y);
    graph += ";[a" + k + "]" + crop + "[p" + k + "];[b" + k + "]" + crop + "[q" + k + "];[p" + k + "][q" + k +
             "]psnr@r" + k + "[o" + k + "]";
    outputs += " -map '[o" + k + "]' -f null -";
  }
  std::string out = sh(std::string(FFMPEG_ONE_THREAD) + " -nostats -i " + a + " -threads 1 -i " + b +
                       " -filter_complex '" + graph + "'" + outputs);
  std::vector<double> v(regions.size(), 0);
  for (size_t i = 0; i < regions.size(); i++) {
    size_t at = out.find("[psnr@r" + std::to_string(i) + " ");
    if (at == std::string::npos || (at = out.find("PSNR y:", at)) == std::string::npos) continue;
    v[i] = out.compare(at + 7, 3, "inf") == 0 ? INFINITY : atof(out.c_str() + at + 7);
  }
  return v;
}

}   // namespace

TEST(GblendCamsim, TheDateStampReadsItsSecondInEveryPictureInItsColourAndLeavesTheRestAlone) {
  std::string dir = scratch_dir("gblend_camsim");
  std::string out = record(dir, "stamp", true);
  ASSERT_NE(out.find("recorder state 1, 1 files"), std::string::npos) << out;
  std::string plain = record(dir, "plain", false);
  ASSERT_NE(plain.find("recorder state 1, 1 files"), std::string::npos) << plain;
  std::string movie = dir + "/stamp.mp4";

  // Outside the area (and the chart's clock) the pictures are the recording's without the stamp: their
  // PSNR, judged below, from the decode that gives the stamp area's crops.
  std::string crop =
      "crop=" + std::to_string(CW) + ":" + std::to_string(CH) + ":" + std::to_string(CX) + ":" + std::to_string(CY);
  const std::vector<region> outside = {
      {0, 0, W, CLOCK_Y0}, {0, CLOCK_Y1, CX, H - CLOCK_Y1}, {CX, CLOCK_Y1, W - CX, CY - CLOCK_Y1}};
  std::vector<double> psnr = psnr_y(movie, dir + "/plain.mp4", outside, crop, dir + "/crops.raw");

  // Where the stamp changes: the pictures one a second start mid-way between two changes.
  std::vector<uint8_t> crops = read_file(dir + "/crops.raw");
  std::vector<int> changes = stamp_changes(crops);
  ASSERT_GE(changes.size(), 19u);
  // The first change is the stamp appearing; from the second on they come once a second.
  int phase = changes[1];
  for (size_t i = 2; i < changes.size(); i++) EXPECT_NEAR(changes[i] - changes[i - 1], 30, 1) << i;
  // A picture a second, each half a second after a change of the stamp (30 frames apart: the
  // 29.97 Hz frames drift by less than a frame against the clock in 20 s): their crops taken from
  // those of every picture.
  const size_t area = size_t(CW) * CH;
  size_t pictures = 0;
  {
    std::ofstream seconds(dir + "/seconds.raw", std::ios::binary);
    for (size_t n = size_t(phase) + 15; (n + 1) * area <= crops.size(); n += 30, pictures++)
      seconds.write(reinterpret_cast<const char*>(crops.data() + n * area), std::streamsize(area));
  }
  ASSERT_GE(pictures, 19u);
  // Tesseract: the bright glyph bodies black on white, three times enlarged, one run for every picture.
  std::string py = "from PIL import Image\nd=open('" + dir +
                   "/seconds.raw','rb').read()\nn=" + std::to_string(CW * CH) +
                   "\nnames=[]\n"
                   "for k in range(len(d)//n):\n"
                   "  i=Image.frombytes('L',(" +
                   std::to_string(CW) + "," + std::to_string(CH) +
                   "),d[k*n:(k+1)*n]).point(lambda v: 0 if v > 160 else 255)\n"
                   "  b=Image.new('L',(i.width+16,i.height+16),255); b.paste(i,(8,8))\n" +
                   gui_ocr_save_line(dir) + gui_ocr_list(dir);
  std::string read = gui_ocr_lines(dir, py, "eng", '|');
  std::vector<std::string> times;
  std::istringstream in(read);
  for (std::string t; std::getline(in, t, '|');) times.push_back(t);
  ASSERT_EQ(times.size(), pictures) << read;
  // Every picture shows the second after the one before it, on the day --rtc gave.
  int first = -1;
  for (size_t k = 0; k < times.size(); k++) {
    int hh = 0, mm = 0, ss = 0;
    ASSERT_EQ(sscanf(times[k].c_str(), "2013/01/31%d:%d:%d", &hh, &mm, &ss), 3) << k << ": " << times[k];
    int t = hh * 3600 + mm * 60 + ss;
    if (k == 0) first = t;
    EXPECT_EQ(t, first + int(k)) << k << ": " << times[k];
  }
  EXPECT_GE(first, 10 * 3600 + 20 * 60 + 5) << "recording starts some seconds after power-on";
  EXPECT_LE(first, 10 * 3600 + 20 * 60 + 15);

  // The body colour: 2 x 2 blocks of bright luma in a picture's crop, their mean Y, Cb, Cr against
  // the palette entry's (the display's BT.601 conversion of its RGB, in the OSD's limited range).
  int frame = phase + 15;
  sh(std::string(FFMPEG_ONE_THREAD) + " -v error -i " + movie + " -vf \"select=eq(n\\," + std::to_string(frame) + ")," +
     crop + "\" -vframes 1 -f rawvideo -pix_fmt yuv420p " + dir + "/body.yuv");
  std::vector<uint8_t> yuv = read_file(dir + "/body.yuv");
  ASSERT_EQ(yuv.size(), size_t(CW) * CH * 3 / 2);
  std::vector<uint8_t> pal = read_file(std::string(RES_DIR) + "/palette.bin");
  ASSERT_GE(pal.size(), 768u);
  double r = pal[3 * YELLOW], g = pal[3 * YELLOW + 1], b = pal[3 * YELLOW + 2];
  double y = 0.299 * r + 0.587 * g + 0.114 * b;
  auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; };
  double want_y = clamp(y, 16, 235), want_cb = clamp(128 + 0.5647 * (b - y), 16, 240),
         want_cr = clamp(128 + 0.7130 * (r - y), 16, 240);
  double sy = 0, su = 0, sv = 0;
  int blocks = 0;
  const uint8_t* U = yuv.data() + CW * CH;
  const uint8_t* V = U + CW * CH / 4;
  for (int j = 0; j < CH / 2; j++)
    for (int i = 0; i < CW / 2; i++) {
      int q[4] = {yuv[2 * j * CW + 2 * i], yuv[2 * j * CW + 2 * i + 1], yuv[(2 * j + 1) * CW + 2 * i],
                  yuv[(2 * j + 1) * CW + 2 * i + 1]};
      if (q[0] < 160 || q[1] < 160 || q[2] < 160 || q[3] < 160) continue;
      blocks++;
      sy += (q[0] + q[1] + q[2] + q[3]) / 4.0;
      su += U[j * CW / 2 + i];
      sv += V[j * CW / 2 + i];
    }
  ASSERT_GT(blocks, 50);
  EXPECT_NEAR(sy / blocks, want_y, 4);
  EXPECT_NEAR(su / blocks, want_cb, 4);
  EXPECT_NEAR(sv / blocks, want_cr, 4);

  // Outside the area (and the chart's clock) the pictures are the recording's without the stamp.
  for (size_t i = 0; i < outside.size(); i++) EXPECT_GE(psnr[i], 40) << "region " << i;
}

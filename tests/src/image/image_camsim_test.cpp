// The auto exposure as a recording shows it: camsim records while its scene's light steps up fourfold
// and back; ffmpeg's signalstats reads the luma of every recorded frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

// The YAVG of each frame of a movie.
std::vector<double> luma_of(const std::string& movie) {
  std::string out =
      host_output("ffmpeg -v error -i '" + movie +
                  "' -vf signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- -f null - 2>/dev/null");
  std::vector<double> y;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("YAVG=");
    if (at != std::string::npos) y.push_back(std::atof(line.c_str() + at + 5));
  }
  return y;
}

double mean(const std::vector<double>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; i++) s += v[i];
  return s / static_cast<double>(to - from);
}

TEST(AeCamsim, AFourfoldStepOfTheLightAndItsReverseReturnTheRecordedLuma) {
  std::string dir = scratch_dir("ae_camsim"), board = dir + "/b";
  ASSERT_EQ(mkdir(board.c_str(), 0755), 0);
  ASSERT_EQ(
      system(("truncate -s 64M '" + board + "/sdcard.img' && mkfs.fat -F 32 '" + board + "/sdcard.img' >/dev/null")
                 .c_str()),
      0);
  // Recording from about 8 s; the light four times brighter at 14 s, back at 22 s; stopped at 39 s.
  // The first seconds give the AE time to settle from its start.
  std::ofstream(dir + "/typed.txt")
      << "sleep 5\nt aaa ae on\nt rec start 720 split 60\nsleep 33\nt rec stop\nsleep 1\n";
  std::ofstream(dir + "/events.txt") << "14 scene brightness 4\n22 scene brightness 1\n";
  host_output(std::string(CAMSIM_PATH) + " --direct --board " + board + " --for 42 --console " + dir +
              "/typed.txt --events " + dir + "/events.txt >/dev/null 2>&1 </dev/null");
  ASSERT_EQ(
      system(("mcopy -o -i '" + board + "/sdcard.img' ::/DCIM/100MEDIA/FILE0001.MP4 '" + dir + "/m.mp4'").c_str()), 0);
  std::vector<double> y = luma_of(dir + "/m.mp4");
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
  EXPECT_LT(back - down, 6 * fps);
}

}   // namespace

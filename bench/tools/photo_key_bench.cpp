// The car recorder's photo key under camsim, timed from outside as a user presses it: the recorder
// (application 16) hands the key to the photo capturer (20), which takes one picture at the photo
// entry's size (3200 x 2400) through the photo recorder and goes back to 16. Reports the simulated
// time from the key to the picture written (the capturer's 0x40030005) and to 16 started again, the
// run's simulated seconds per wall second, and the host CPU of the photo (the run's CPU less that of
// the same boot without the key) beside cjpeg's CPU for the same picture at the same size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "camsim_car_board.h"
#include "camsim_runner.h"

namespace {

constexpr int RUN_S = 8;

std::string console_text(const std::string& path) {
  std::string out;
  for (char ch : read_whole_file(path))
    if (ch) out.push_back(ch);
  return out;
}

// The simulated time (s) of the first line holding 'text' at or after 'from'; -1 when none.
double time_of(const std::string& out, const std::string& text, size_t from = 0) {
  size_t at = out.find(text, from);
  if (at == std::string::npos) return -1;
  size_t open = out.rfind('[', at);
  return open == std::string::npos ? -1 : atof(out.c_str() + open + 1);
}

void BM_PhotoKeyRoundTrip(benchmark::State& state) {
  std::string dir = camsim_fresh_board("photo_key_bench"), cs = camsim_runner();
  if (dir.empty() || !camsim_car_board(dir, "")) {
    state.SkipWithError("the board could not be prepared");
    return;
  }
  std::string board = dir + "/b";
  std::ofstream(dir + "/key.txt") << "t app wait 16 card\nt app hmi 0xfffe000e\nsleep 1\nt app wait 16 ready\n";
  std::ofstream(dir + "/idle.txt") << "t app wait 16 card\nsleep 1\n";
  auto run = [&](const char* script, const char* out) {
    return "'" + cs + "' --direct --cmdline 'app16=enable aaa=off' --board " + board + " --for " +
           std::to_string(RUN_S) + " --debug-print --console " + dir + "/" + script + " >" + dir + "/" + out +
           " 2>&1 </dev/null";
  };
  double wall = 0, cpu = 0, idle_wall = 0, idle_cpu = 0;
  int idle_status = timed_system(run("idle.txt", "idle.out"), &idle_wall, &idle_cpu);
  int status = 0;
  for (auto _ : state) {
    status = timed_system(run("key.txt", "key.out"), &wall, &cpu);
    state.SetIterationTime(wall);
  }
  std::string out = console_text(dir + "/key.out");
  double key = time_of(out, "app 16 (Recorder) takes 0xfffe000e");
  double written = time_of(out, "app 20 (Photo capturer) takes 0x40030005");
  size_t stopped = out.find("app 20 (Photo capturer) stops");
  double back = stopped == std::string::npos ? -1 : time_of(out, "app 16 (Recorder) starts", stopped);
  // cjpeg of the camera's own picture, decoded back to pixels, at the camera's quality.
  std::string jpg = dir + "/photo.jpg", ppm = dir + "/photo.ppm", size = dir + "/size.txt";
  double cj_wall = 0, cj_cpu = 0;
  int cj_status = system(("mcopy -n -i " + board + "/sdcard.img ::/DCIM/100MEDIA/FILE0001.JPG " + jpg +
                          " && djpeg -ppm " + jpg + " > " + ppm + " && head -c 15 " + ppm + " > " + size)
                             .c_str());
  if (cj_status == 0) cj_status = timed_system("cjpeg -quality 85 " + ppm + " > /dev/null", &cj_wall, &cj_cpu);
  unsigned w = 0, h = 0;
  bool sized = sscanf(read_whole_file(size).c_str(), "P6 %u %u", &w, &h) == 2;
  if (!getenv("CAM_KEEP_SCRATCH") && system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (status != 0 || idle_status != 0 || key < 0 || written < key || back < written || cj_status != 0 || !sized) {
    state.SkipWithError(("the photo was not taken: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0)).c_str());
    return;
  }
  state.counters["key_to_jpeg_ms"] = (written - key) * 1000;
  state.counters["key_to_recorder_back_ms"] = (back - key) * 1000;
  state.counters["sim_s_per_wall_s"] = RUN_S / wall;
  state.counters["host_cpu_ms_photo"] = (cpu - idle_cpu) * 1000;
  state.counters["cjpeg_cpu_ms"] = cj_cpu * 1000;
  state.counters["picture_megapixels"] = double(w) * h / 1e6;
}
BENCHMARK(BM_PhotoKeyRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

// Photos at the console (`t rec photo`: the still capture from preview, the DSP model's 5-megapixel
// still, the EXIF muxer onto the card), timed from outside as a user runs it: ten single photos, then
// three bursts of three. Reports the simulated shot-to-shot time of the single photos and of a
// burst's pictures (between the recorder's capture states), the simulated time from a still's request
// to its JPEG on the card (and from a burst's first request to its last picture's), simulated seconds
// per wall second of the run, and the host CPU per photo (the run's CPU less that of the same run
// without photos) beside cjpeg's CPU for the same picture at the same size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camsim_runner.h"

namespace {

constexpr int RUN_S = 20, SINGLES = 10, BURSTS = 3, BURST = 3;

std::string console_text(const std::string& path) {
  std::string out;
  for (char ch : read_whole_file(path))
    if (ch) out.push_back(ch);
  return out;
}

// The simulated times (s) of the recorder's state reports of one value, in order.
std::vector<double> state_times(const std::string& out, const char* word) {
  std::vector<double> t;
  std::string key = std::string("] recorder: host message 0x") + word;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    size_t open = out.rfind('[', at);
    if (open != std::string::npos) t.push_back(atof(out.c_str() + open + 1));
  }
  return t;
}

void BM_PhotosAtFiveMegapixels(benchmark::State& state) {
  std::string dir = camsim_fresh_board("photo_bench"), cs = camsim_runner();
  if (dir.empty()) {
    state.SkipWithError("no board directory");
    return;
  }
  std::string board = dir + "/b";
  std::ofstream photos(dir + "/photos.txt");
  photos << "sleep 5\n";
  for (int i = 0; i < SINGLES; i++) photos << "t rec photo size 2592x1944\n";
  for (int i = 0; i < BURSTS; i++) photos << "t rec photo burst " << BURST << " size 2592x1944\n";
  photos.close();
  std::ofstream(dir + "/idle.txt") << "sleep 5\n";
  auto run = [&](const char* script, const char* out) {
    return "'" + cs + "' --direct --board " + board + " --for " + std::to_string(RUN_S) + " --debug-print --console " +
           dir + "/" + script + " >" + dir + "/" + out + " 2>&1 </dev/null";
  };
  double wall = 0, cpu = 0, idle_wall = 0, idle_cpu = 0;
  int status = 0, idle_status = timed_system(run("idle.txt", "idle.out"), &idle_wall, &idle_cpu);
  for (auto _ : state) {
    status = timed_system(run("photos.txt", "photos.out"), &wall, &cpu);
    state.SetIterationTime(wall);
  }
  std::string out = console_text(dir + "/photos.out");
  int taken = 0;
  for (size_t at = out.find("photo: D:"); at != std::string::npos; at = out.find("photo: D:", at + 1)) taken++;
  int total = SINGLES + BURSTS * BURST;
  // cjpeg of the camera's own picture, decoded back to pixels, at the camera's quality.
  std::string jpg = dir + "/first.jpg", ppm = dir + "/first.ppm";
  double cj_wall = 0, cj_cpu = 0;
  int cj_status = system(("mcopy -n -i " + board + "/sdcard.img ::/DCIM/100MEDIA/FILE0001.JPG " + jpg +
                          " && djpeg -ppm " + jpg + " > " + ppm)
                             .c_str());
  if (cj_status == 0) cj_status = timed_system("cjpeg -quality 85 " + ppm + " > /dev/null", &cj_wall, &cj_cpu);
  std::vector<double> capture = state_times(out, "00000004"), flock = state_times(out, "00000003"),
                      written = state_times(out, "40030003");
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (status != 0 || idle_status != 0 || taken != SINGLES + BURSTS || cj_status != 0 ||
      capture.size() < static_cast<size_t>(total)) {
    state.SkipWithError(
        ("the photos were not taken: " + out.substr(out.size() > 2000 ? out.size() - 2000 : 0)).c_str());
    return;
  }
  // Single photos: from one capture's start to the next; a burst's pictures: from one picture's start
  // to the next within the burst.
  double singles = (capture[SINGLES - 1] - capture[0]) / (SINGLES - 1);
  double burst = 0;
  for (int b = 0; b < BURSTS; b++) {
    size_t first = static_cast<size_t>(SINGLES + b * BURST);
    burst += (capture[first + BURST - 1] - capture[first]) / (BURST - 1);
  }
  burst /= BURSTS;
  // From a still's request (its capture state) to its JPEG on the card (the file's report), and from a
  // burst's first request to its last picture's file.
  auto written_after = [&](double t, int nth) {
    for (double w : written)
      if (w >= t && --nth == 0) return w - t;
    return 0.0;
  };
  double to_jpeg = 0, burst_to_jpeg = 0;
  for (int i = 0; i < SINGLES; i++) to_jpeg += written_after(capture[static_cast<size_t>(i)], 1) / SINGLES;
  for (int b = 0; b < BURSTS; b++)
    burst_to_jpeg += written_after(capture[static_cast<size_t>(SINGLES + b * BURST)], BURST) / BURSTS;
  state.counters["single_request_to_jpeg_ms"] = to_jpeg * 1000;
  state.counters["burst_request_to_last_jpeg_ms"] = burst_to_jpeg * 1000;
  state.counters["single_shot_to_shot_ms"] = singles * 1000;
  state.counters["burst_shot_to_shot_ms"] = burst * 1000;
  state.counters["sim_s_per_wall_s"] = RUN_S / wall;
  state.counters["host_cpu_ms_per_photo"] = (cpu - idle_cpu) * 1000 / total;
  state.counters["cjpeg_cpu_ms"] = cj_cpu * 1000;
  state.counters["burst_state3_reports"] = static_cast<double>(flock.size());
}
BENCHMARK(BM_PhotosAtFiveMegapixels)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

// The webcam's motion JPEG through the whole camera (the UVC personality under camsim, the DSP model's
// own encode, the PC-camera recorder's stream) as a UVC host takes it at high speed: MJPEG 640 x 480
// committed at 30 a second, then each row of the extension unit's encode-size table in turn, streamed
// by alternate 1 for a few seconds of board time. Reports per row the frames a second of board time
// that reach the host (between the first frame's end and the last's), the mean frame's bytes, and the
// host's decode of those frames (djpeg, host CPU ms a frame) beside them; and the host CPU the whole
// run took per simulated second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camsim_runner.h"

namespace {

struct size_row {
  int width, height;
};
// The encode-size table's rows, as the webcam application selects them.
constexpr size_row ROWS[] = {{640, 480}, {640, 576}, {640, 288}, {352, 576},
                             {352, 480}, {352, 288}, {352, 240}, {320, 240}};
constexpr int FRAMES = 40;   // at most, a row
constexpr double ROW_S = 3.0, RUN_S = 12.0 + 4.5 * std::size(ROWS);

// The rates the host's reads printed ("usb-host: N frames, ..., R a second"), in order.
std::vector<double> read_rates(const std::string& out) {
  std::vector<double> rates;
  const std::string key = " with a bad header, ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
    rates.push_back(std::atof(out.c_str() + at + key.size()));
  return rates;
}

void BM_WebcamFramesAtEachEncodeSize(benchmark::State& state) {
  std::string dir = camsim_fresh_board("webcam_bench");
  if (dir.empty()) {
    state.SkipWithError("no board directory");
    return;
  }
  std::string board = dir + "/b";
  std::ofstream(dir + "/typed.txt") << "t app wait 16 card\nt app pref 0x4e 3\n";
  std::ofstream(dir + "/events.txt") << "after app 16 (Recorder) starts\n3 usb_plug\n";
  {
    std::ofstream host(dir + "/host.txt");
    host << "attach 30\nenumerate\nuvc_commit 1 1 2 333333\n";
    for (size_t i = 0; i < std::size(ROWS); i++)
      host << "control_out 0x21 0x01 0x1500 0xF000 0 0 0 0 " << i << " 0 0 0\nset_interface 1 1\nuvc_read 0x83 "
           << FRAMES << " " << ROW_S << " " << dir << "/r" << i << "_\nset_interface 1 0\nrun 1\n";
  }
  std::string cmd = camsim_runner() + " --direct --debug-print --cmdline webcam=uvc --board " + board + " --for " +
                    std::to_string(RUN_S) + " --console " + dir + "/typed.txt --events " + dir +
                    "/events.txt --usb-host " + dir + "/host.txt > " + dir + "/out.txt 2>&1 </dev/null";
  double wall = 0, cpu = 0;
  int status = 0;
  for (auto _ : state) {
    status = timed_system(cmd, &wall, &cpu);
    state.SetIterationTime(wall);
  }
  std::string out;
  for (char ch : read_whole_file(dir + "/out.txt"))
    if (ch) out.push_back(ch);
  std::vector<double> rates = read_rates(out);
  if (status != 0 || rates.size() != std::size(ROWS)) {
    state.SkipWithError(("the rows did not stream: " + out.substr(out.size() > 3000 ? out.size() - 3000 : 0)).c_str());
    return;
  }
  for (size_t i = 0; i < std::size(ROWS); i++) {
    // The row's frames: how many, their mean size, the host's decode of them all.
    std::string prefix = dir + "/r" + std::to_string(i) + "_";
    int frames = 0;
    double bytes = 0;
    for (;; frames++) {
      std::ifstream f(prefix + std::to_string(frames) + ".jpg", std::ios::binary | std::ios::ate);
      if (!f) break;
      bytes += static_cast<double>(f.tellg());
    }
    double d_wall = 0, d_cpu = 0;
    int d_status = frames
                       ? timed_system("for f in " + prefix + "*.jpg; do djpeg -pnm \"$f\" >/dev/null || exit 1; done",
                                      &d_wall, &d_cpu)
                       : 1;
    std::string name =
        "row" + std::to_string(i) + "_" + std::to_string(ROWS[i].width) + "x" + std::to_string(ROWS[i].height);
    state.counters[name + "_frames_per_sim_s"] = rates[i];
    state.counters[name + "_frame_kb"] = frames ? bytes / frames / 1024 : 0;
    state.counters[name + "_djpeg_cpu_ms_per_frame"] = frames && d_status == 0 ? d_cpu * 1000 / frames : -1;
  }
  state.counters["host_cpu_s_per_sim_s"] = cpu / RUN_S;
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
}
BENCHMARK(BM_WebcamFramesAtEachEncodeSize)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

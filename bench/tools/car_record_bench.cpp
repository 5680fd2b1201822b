// Recording through the car recorder (the boot line's app16=enable, the record key) beside the
// console's recorder (t rec start) recording the same mode, under camsim, timed from outside: 30
// simulated seconds each (the start-up, 20 s of recording, the close), at 720p30 (resolution 9) and
// 1080p30 (resolution 2). Reports simulated seconds per wall second and per host CPU second of the
// runner, and the recorded movie's video bit rate (ffprobe), each scenario on a board booted and
// given its preferences beforehand.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "camsim_car_board.h"
#include "camsim_runner.h"

namespace {

constexpr double RUN_S = 30;

void run(benchmark::State& state, bool app, int code) {
  std::string name = std::string(app ? "car_record_app_" : "car_record_rec_") + std::to_string(code);
  std::string dir = camsim_fresh_board(name);
  if (dir.empty() || !camsim_car_board(dir, "video_resolution=" + std::to_string(code) + " rc_qmode=1")) {
    state.SkipWithError("the board could not be prepared");
    return;
  }
  std::string board = dir + "/b";
  std::string start = app ? "t app hmi 0xfffe000c" : code == 2 ? "t rec start 1080" : "t rec start 720";
  std::string stop = app ? "t app hmi 0xfffe000c" : "t rec stop";
  std::ofstream(dir + "/typed.txt") << "sleep 6\n" << start << "\nsleep 20\n" << stop << "\n";
  char secs[16];
  snprintf(secs, sizeof secs, "%g", RUN_S);
  std::string cmd = "'" + camsim_runner() + "' --direct --cmdline app16=enable --board " + board + " --for " + secs +
                    " --console " + dir + "/typed.txt >" + dir + "/out.txt 2>&1 </dev/null";
  double wall = 0, cpu = 0;
  int status = 0;
  for (auto _ : state) {
    status = timed_system(cmd, &wall, &cpu);
    state.SetIterationTime(wall);
  }
  std::string movie = dir + "/movie.mp4", probe = dir + "/probe.txt";
  bool recorded =
      system(
          ("mcopy -o -i " + board + "/sdcard.img ::/DCIM/100MEDIA/FILE0001.MP4 " + movie + " 2>/dev/null").c_str()) ==
          0 &&
      system(("ffprobe -v error -select_streams v -show_entries stream=bit_rate,height -of csv=p=0 " + movie + " >" +
              probe)
                 .c_str()) == 0;
  std::string got = recorded ? read_whole_file(probe) : "";
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  int height = 0;
  double rate = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sscanf(got.c_str(), "%d,%lf", &height, &rate) != 2) {
    state.SkipWithError(("the recording run failed: " + cmd).c_str());
    return;
  }
  state.counters["sim_s_per_wall_s"] = RUN_S / wall;
  state.counters["sim_s_per_cpu_s"] = cpu > 0 ? RUN_S / cpu : 0;
  state.counters["height"] = height;
  state.counters["video_Mbit_s"] = rate / 1e6;
}

void BM_CarRecorder720p30(benchmark::State& state) { run(state, true, 9); }
BENCHMARK(BM_CarRecorder720p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
void BM_ConsoleRecorder720p30(benchmark::State& state) { run(state, false, 9); }
BENCHMARK(BM_ConsoleRecorder720p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
void BM_CarRecorder1080p30(benchmark::State& state) { run(state, true, 2); }
BENCHMARK(BM_CarRecorder1080p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
void BM_ConsoleRecorder1080p30(benchmark::State& state) { run(state, false, 2); }
BENCHMARK(BM_ConsoleRecorder1080p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

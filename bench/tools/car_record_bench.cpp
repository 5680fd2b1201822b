// Recording through the car recorder (the boot line's app16=enable, the record key) beside the
// console's recorder (t rec start) recording the same mode, under camsim, at 720p30 (resolution 9) and
// 1080p30 (resolution 2). Each run records 40 simulated seconds once the card is checked; the span
// timed is the recorder's (from its recording message to the movie closed), in simulated seconds (the
// prints' stamps) per host second (when those prints reached this reader). The two ways run by turns,
// three times each on fresh boards given their preferences beforehand (the host's load moves between
// runs): their medians side by side, the car recorder's over the console's, the movies' lengths and
// video bit rates (ffprobe) and each way's host CPU per simulated second of its whole runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camsim_car_board.h"
#include "camsim_stamped.h"

namespace {

constexpr int RECORD_S = 40, PAIRS = 3;

struct recording {
  double sim_s = 0, host_s = 0, movie_s = 0, mbit_s = 0, run_sim_s = 0, run_cpu_s = 0;
};

// One recording on a fresh board; false when a step failed.
bool record(bool app, int code, recording* out) {
  std::string dir = camsim_fresh_board(std::string(app ? "car_record_app_" : "car_record_rec_") + std::to_string(code));
  if (dir.empty() || !camsim_car_board(dir, "video_resolution=" + std::to_string(code) + " rc_qmode=1")) return false;
  std::string board = dir + "/b";
  std::string start = app ? "t app hmi 0xfffe000c" : code == 2 ? "t rec start 1080" : "t rec start 720";
  std::string stop = app ? "t app hmi 0xfffe000c" : "t rec stop";
  std::ofstream(dir + "/typed.txt") << "t app wait 16 card\n"
                                    << start << "\nsleep " << RECORD_S << "\n"
                                    << stop << "\nsleep 3\n";
  int status = -1;
  double cpu = 0;
  std::vector<stamped_line> lines =
      run_stamped("--cmdline app16=enable --board " + board + " --for 90 --script-ends --console " + dir + "/typed.txt",
                  &status, &cpu);
  const stamped_line* begun = first_with(lines, "recorder: host message 0x00000005");
  const stamped_line* closed = begun ? first_with(lines, "isomux close done", begun) : nullptr;
  std::string movie = dir + "/movie.mp4", probe = dir + "/probe.txt";
  bool probed =
      closed &&
      system(("mcopy -o -i " + board + "/sdcard.img '::/DCIM/100MEDIA/*.MP4' " + movie + " 2>/dev/null").c_str()) ==
          0 &&
      system(("ffprobe -v error -select_streams v -show_entries stream=duration,bit_rate -of csv=p=0 " + movie + " >" +
              probe)
                 .c_str()) == 0 &&
      sscanf(read_whole_file(probe).c_str(), "%lf,%lf", &out->movie_s, &out->mbit_s) == 2;
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (status != 0 || !probed || closed->host <= begun->host) return false;
  out->sim_s = closed->sim - begun->sim;
  out->host_s = closed->host - begun->host;
  out->mbit_s /= 1e6;
  for (const stamped_line& l : lines) out->run_sim_s = std::max(out->run_sim_s, l.sim);
  out->run_cpu_s = cpu;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run(benchmark::State& state, int code) {
  std::vector<recording> ways[2];   // [0] the car recorder, [1] the console's
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < PAIRS && ok; i++)
      for (int w = 0; w < 2 && ok; w++) {
        recording r;
        ok = record(w == 0, code, &r);
        ways[w].push_back(r);
      }
  }
  if (!ok) {
    state.SkipWithError("a recording run failed");
    return;
  }
  double ratio[2];
  for (int w = 0; w < 2; w++) {
    std::vector<double> per_host, movie, mbit;
    double sim = 0, cpu = 0;
    for (const recording& r : ways[w]) {
      per_host.push_back(r.sim_s / r.host_s);
      movie.push_back(r.movie_s);
      mbit.push_back(r.mbit_s);
      sim += r.run_sim_s;
      cpu += r.run_cpu_s;
    }
    std::string way = w == 0 ? "app_" : "rec_";
    ratio[w] = median(per_host);
    state.counters[way + "sim_s_per_wall_s"] = ratio[w];
    state.counters[way + "movie_s"] = median(movie);
    state.counters[way + "video_Mbit_s"] = median(mbit);
    state.counters[way + "run_cpu_s_per_sim_s"] = sim > 0 ? cpu / sim : 0;
  }
  state.counters["app_over_rec"] = ratio[1] > 0 ? ratio[0] / ratio[1] : 0;
}

void BM_Recording720p30(benchmark::State& state) { run(state, 9); }
BENCHMARK(BM_Recording720p30)->Iterations(1)->Unit(benchmark::kSecond);
void BM_Recording1080p30(benchmark::State& state) { run(state, 2); }
BENCHMARK(BM_Recording1080p30)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

// The emergency clip on the camera under camsim: the car-video recorder (the boot line's roadx type
// with interval=5min) records one-minute clips at 6 Mbit/s, the emergency key comes 20 s after the
// first split, and the machine crops the clip before, merges the three pieces and copies the result
// into the emergency folder. Counters, at 720p30 and 1080p30: the simulated seconds from the second
// split (the minute after the key complete) to the clip done, the clip's megabytes, where the key
// came, and simulated seconds per wall second of the run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "camsim_car_board.h"
#include "camsim_runner.h"

namespace {

// The simulated time of the first line at or after 'from' holding 'text' (its position in *at), or -1.
double time_after(const std::string& out, const std::string& text, size_t from, size_t* at) {
  size_t p = out.find(text, from);
  if (p == std::string::npos) return -1;
  size_t line = out.rfind('\n', p);
  line = line == std::string::npos ? 0 : line + 1;
  size_t open = out.find('[', line);
  if (open == std::string::npos || open > p) return -1;
  *at = p;
  return atof(out.c_str() + open + 1);
}

void run(benchmark::State& state, int code) {
  std::string dir = camsim_fresh_board("emergency_bench_" + std::to_string(code));
  if (dir.empty()) {
    state.SkipWithError("the card could not be made");
    return;
  }
  std::string cs = camsim_runner(), board = dir + "/b", card = board + "/sdcard.img";
  // A 4 GiB card (the recorder refuses 1.5 GiB and less), the preferences saved by a first start.
  if (!camsim_car_board(dir, "video_resolution=" + std::to_string(code) + " rc_qmode=2 loop_segment=1", "4G")) {
    state.SkipWithError("the board could not be prepared");
    return;
  }
  // Recording after the mode key and the five-second countdown; the first split a minute later; the
  // key 20 s after it; the clip complete a minute after the key plus the edit and the copy.
  std::ofstream(dir + "/typed.txt") << "sleep 8\nt app hmi 0xfffe0027\nsleep 88\nt app hmi 0xfffe000e\nsleep 170\n";
  std::string cmd = "'" + cs + "' --direct --debug-print --cmdline 'dravoapp=roadx_type interval=5min' --board " +
                    board + " --console " + dir + "/typed.txt >" + dir + "/out.txt 2>&1 </dev/null";
  double wall = 0, cpu = 0;
  int status = 0;
  for (auto _ : state) {
    status = timed_system(cmd, &wall, &cpu);
    state.SetIterationTime(wall);
  }
  std::string out = read_whole_file(dir + "/out.txt");
  size_t at = 0;
  double key = time_after(out, "rec_car_video.mark_ref = ", 0, &at);
  double first_split = key > 0 ? time_after(out, "HMSG_REC_AUTO_SPLIT", 0, &at) : -1;
  // The second split: the one after which the machine names the minute after the key.
  size_t named = out.find("***** FORCE_SPLIT 2nd cur_file");
  double second = -1;
  if (named != std::string::npos) {
    size_t line = out.rfind("HMSG_REC_AUTO_SPLIT", named);
    if (line != std::string::npos) second = time_after(out, "HMSG_REC_AUTO_SPLIT", out.rfind('\n', line), &at);
  }
  double done = time_after(out, "***** Emergency clip done:", 0, &at);
  std::string clip = dir + "/clip.mp4";
  double mb = 0, height = 0;
  if (done > 0 && system(("mcopy -o -i " + card + " '::/EMERGENCY/*.MP4' " + clip + " 2>/dev/null").c_str()) == 0) {
    std::ifstream f(clip, std::ios::binary | std::ios::ate);
    mb = f ? double(f.tellg()) / (1 << 20) : 0;
    std::string probe = dir + "/probe.txt";
    if (system(("ffprobe -v error -select_streams v -show_entries stream=height -of csv=p=0 " + clip + " >" + probe)
                   .c_str()) == 0)
      height = atof(read_whole_file(probe).c_str());
  }
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || second < 0 || done < second || mb == 0) {
    state.SkipWithError(("no emergency clip came of the run: " + cmd).c_str());
    return;
  }
  state.counters["key_after_split_s"] = key - first_split;
  state.counters["second_split_to_clip_sim_s"] = done - second;
  state.counters["clip_MB"] = mb;
  state.counters["height"] = height;
  state.counters["run_sim_s_per_wall_s"] = done / wall;
}

void BM_EmergencyClip720p30(benchmark::State& state) { run(state, 9); }
BENCHMARK(BM_EmergencyClip720p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
void BM_EmergencyClip1080p30(benchmark::State& state) { run(state, 2); }
BENCHMARK(BM_EmergencyClip1080p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

// A 32 GB FAT32 card (a sparse image, mkfs.fat -F 32: 2 million clusters of 16 KB) inserted into the
// car recorder's socket (the event script's card_insert, 3 s after the recorder starts on a board that
// booted without a card): from the insertion to the partition's check ("Card inserted: D"), through the
// write test (the device query answers the free clusters the mount counted, a 128 KB file written and
// removed) to the check's result reaching the application (the state change it posts, 0xf0020003), in
// simulated time (the prints' stamps) and on the host (when those prints reached this reader); beside
// fsck.fat -n on the same image after the run (host time). Then the host cost of the 5-s free-space
// watch: after a 5-s recording (the watch stays on in the preview that follows when loop recording is
// set), the runner's host CPU (all its threads, from /proc) over five simulated idle minutes with the
// card in, loop recording on (the watch runs sixty times) against off (no watch), runs by turns: a
// minute's CPU each way (the mean, and the least and most of the runs, which show the host's noise) and
// the difference over the sixty calls as the cost of one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camsim_car_board.h"
#include "camsim_stamped.h"

namespace {

constexpr int PAIRS = 3, IDLE_S = 300, WATCH_PERIOD_S = 5;

struct card_run {
  double mount_sim = 0, mount_host = 0, result_sim = 0, result_host = 0;   // from the insertion
  double idle_cpu = 0, idle_host = 0, fsck_host = 0;
  int fsck_status = -1;
};

// One boot with the card inserted after the start, the loop recording 'loop' (its segment, 0 for none).
bool check_run(int loop, card_run* out) {
  std::string dir = camsim_fresh_board("card_check_" + std::to_string(loop));
  if (dir.empty() || !camsim_car_board(dir, "video_resolution=9 rc_qmode=1 loop_segment=" + std::to_string(loop)))
    return false;
  std::string board = dir + "/b", card = dir + "/card32.img";
  // The board's own card out: the socket is empty at power-on.
  if (system(
          ("rm -f " + board + "/sdcard.img && truncate -s 32G " + card + " && mkfs.fat -F 32 " + card + " >/dev/null")
              .c_str()) != 0)
    return false;
  std::ofstream(dir + "/events.txt") << "after app 16 (Recorder) starts\n3 echo card in\n3 card_insert 0 " << card
                                     << "\nafter isomux close done\n5 echo idle from\n"
                                     << 5 + IDLE_S << " echo idle to\n";
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nsleep 12\nt app wait 16 card\nt app hmi 0xfffe000c\n"
                                       "sleep 5\nt app hmi 0xfffe000c\nt app wait 16 idle\nsleep "
                                    << IDLE_S + 10 << "\n";
  int status = -1;
  std::vector<stamped_line> lines = run_stamped("--cmdline app16=enable --board " + board + " --for 400 --script-ends" +
                                                    " --events " + dir + "/events.txt --console " + dir + "/typed.txt",
                                                &status);
  const stamped_line* in = first_with(lines, "card in");
  const stamped_line* mounted = in ? first_with(lines, "Card inserted: D", in) : nullptr;
  const stamped_line* result = mounted ? first_with(lines, "takes 0xf0020003", mounted) : nullptr;
  const stamped_line* from = result ? first_with(lines, "idle from", result) : nullptr;
  const stamped_line* to = from ? first_with(lines, "idle to", from) : nullptr;
  bool ok = status == 0 && to && from->cpu >= 0 && to->cpu >= 0;
  if (ok) {
    out->mount_sim = mounted->sim - in->sim;
    out->mount_host = mounted->host - in->host;
    out->result_sim = result->sim - in->sim;
    out->result_host = result->host - in->host;
    out->idle_cpu = to->cpu - from->cpu;
    out->idle_host = to->host - from->host;
    auto t0 = std::chrono::steady_clock::now();
    out->fsck_status = system(("fsck.fat -n " + card + " >/dev/null 2>&1").c_str());
    out->fsck_host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // The image is sparse but the disk is shared: it goes at once.
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  return ok;
}

void BM_CardCheck32GB(benchmark::State& state) {
  std::vector<card_run> runs[2];   // [0] loop recording on (the watch), [1] off
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < PAIRS && ok; i++)
      for (int w = 0; w < 2 && ok; w++) {
        card_run r;
        ok = check_run(w == 0 ? 1 : 0, &r);
        runs[w].push_back(r);
      }
  }
  if (!ok) {
    state.SkipWithError("a card run failed");
    return;
  }
  card_run mean[2];
  double least[2] = {1e9, 1e9}, most[2] = {0, 0};
  int unclean = 0;
  for (int w = 0; w < 2; w++) {
    for (const card_run& r : runs[w]) {
      mean[w].mount_sim += r.mount_sim / PAIRS;
      mean[w].mount_host += r.mount_host / PAIRS;
      mean[w].result_sim += r.result_sim / PAIRS;
      mean[w].result_host += r.result_host / PAIRS;
      mean[w].idle_cpu += r.idle_cpu / PAIRS;
      mean[w].idle_host += r.idle_host / PAIRS;
      mean[w].fsck_host += r.fsck_host / PAIRS;
      unclean += r.fsck_status != 0;
      least[w] = std::min(least[w], r.idle_cpu);
      most[w] = std::max(most[w], r.idle_cpu);
    }
  }
  // The insertion is the same on both boards (the watch runs only after a recording).
  state.counters["insert_to_check_sim_ms"] = (mean[0].mount_sim + mean[1].mount_sim) / 2 * 1e3;
  state.counters["insert_to_check_host_ms"] = (mean[0].mount_host + mean[1].mount_host) / 2 * 1e3;
  state.counters["insert_to_result_sim_ms"] = (mean[0].result_sim + mean[1].result_sim) / 2 * 1e3;
  state.counters["insert_to_result_host_ms"] = (mean[0].result_host + mean[1].result_host) / 2 * 1e3;
  state.counters["fsck_fat_host_ms"] = (mean[0].fsck_host + mean[1].fsck_host) / 2 * 1e3;
  state.counters["fsck_unclean"] = unclean;
  const double minutes = IDLE_S / 60.0;
  state.counters["idle_min_cpu_s_watch"] = mean[0].idle_cpu / minutes;
  state.counters["idle_min_cpu_s_no_watch"] = mean[1].idle_cpu / minutes;
  state.counters["idle_min_cpu_s_watch_least"] = least[0] / minutes;
  state.counters["idle_min_cpu_s_watch_most"] = most[0] / minutes;
  state.counters["idle_min_cpu_s_no_watch_least"] = least[1] / minutes;
  state.counters["idle_min_cpu_s_no_watch_most"] = most[1] / minutes;
  state.counters["idle_min_host_s_watch"] = mean[0].idle_host / minutes;
  state.counters["idle_min_host_s_no_watch"] = mean[1].idle_host / minutes;
  state.counters["watch_call_cpu_ms"] = (mean[0].idle_cpu - mean[1].idle_cpu) / (IDLE_S / WATCH_PERIOD_S) * 1e3;
}
BENCHMARK(BM_CardCheck32GB)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

// The calibration data under camsim, timed in simulated time (the debug prints' stamps) and on the
// host (the time each print reaches this reader): the start-up load of the calibration blocks from the
// NAND on a board whose blocks exist, as its share of the boot up to the recorder; and a full-resolution
// bright bad-pixel run from a card's cal.txt, from the site's start to its end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "camsim_stamped.h"

namespace {

// The second boot of a board: the first made the blocks. The load runs from the print before the first
// block's line to the last site's initialisation.
void BM_CalStartupLoad(benchmark::State& state) {
  std::string dir = camsim_fresh_board("cal_bench_load");
  if (dir.empty()) {
    state.SkipWithError("no board");
    return;
  }
  const std::string args = "--direct --board " + dir + "/b --for 8";
  run_stamped(args);
  double sim_ms = 0, host_ms = 0, boot_ms = 0;
  for (auto _ : state) {
    std::vector<stamped_line> lines = run_stamped(args);
    const stamped_line* first = first_with(lines, "[CAL]load calib ID:");
    const stamped_line* last = last_with(lines, "[CAL]init site 10");
    const stamped_line* up = first_with(lines, "app 16 (Recorder) starts");
    if (!first || !last || !up || first == &lines.front() || last_with(lines, "[CAL]rebuild")) {
      state.SkipWithError("the blocks were not loaded as stored");
      break;
    }
    const stamped_line& before = *(first - 1);
    sim_ms = (last->sim - before.sim) * 1e3;
    host_ms = (last->host - before.host) * 1e3;
    boot_ms = up->sim * 1e3;
  }
  state.counters["load_sim_ms"] = sim_ms;
  state.counters["load_host_ms"] = host_ms;
  state.counters["boot_to_recorder_sim_ms"] = boot_ms;
  state.counters["load_share_of_boot_pct"] = boot_ms > 0 ? 100 * sim_ms / boot_ms : 0;
  system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_CalStartupLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

// A bright bad-pixel run on the full-resolution map (mode 0, a new map, at most 1 % of the pixels, three
// pictures) from a card inserted while the recorder runs.
void BM_CalBadPixelFullResolution(benchmark::State& state) {
  std::string dir = camsim_fresh_board("cal_bench_bpc");
  if (dir.empty()) {
    state.SkipWithError("no board");
    return;
  }
  const std::string card = dir + "/b/sdcard.img";
  std::ofstream(dir + "/cal.txt", std::ios::binary) << "cal badpixel 0 500 500 1 1 3 0\r\n";
  // The card goes in by the event, not at power-on.
  if (system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + card + " " + dir + "/cal.txt ::/cal.txt && mv " + card + " " + dir +
              "/cal.img")
                 .c_str()) != 0) {
    state.SkipWithError("no card");
    return;
  }
  // A capped lens (a dark scene), as the bright run is made.
  std::ofstream(dir + "/events.txt") << "0 scene dark\nafter app 16 (Recorder) starts\n2 card_insert 0 " << dir
                                     << "/cal.img\n";
  double sim_ms = 0, host_ms = 0;
  for (auto _ : state) {
    std::vector<stamped_line> lines =
        run_stamped("--direct --board " + dir + "/b --for 40 --events " + dir + "/events.txt");
    const stamped_line* start = first_with(lines, "[CAL]execute cal site:7(badpixel)");
    const stamped_line* end = start ? first_with(lines, "Calibration site badpixel is finished", start) : nullptr;
    if (!start || !end || !first_with(lines, "[CAL]save calib ID:3")) {
      state.SkipWithError("the site did not run to its result");
      break;
    }
    sim_ms = (end->sim - start->sim) * 1e3;
    host_ms = (end->host - start->host) * 1e3;
  }
  state.counters["badpixel_sim_ms"] = sim_ms;
  state.counters["badpixel_host_ms"] = host_ms;
  system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_CalBadPixelFullResolution)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();

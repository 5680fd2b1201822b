// A recording through the car recorder (the boot line's app16=enable) under camsim, timed from
// outside: 20 recorded seconds with the car features on (the GPS receiver sending a route on the car
// charger's power, the data log writing, the G-sensor at sensitivity 1, the stamp drawn after "t gui
// start") beside the same recording with them off (no receiver, sensitivity 0, no GUI so no stamp; the
// data log writes its lines either way: nothing switches it off). Reports simulated seconds per wall second and per
// host CPU second of the runner, each scenario on a board booted and given its preferences beforehand.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "camsim_car_board.h"
#include "camsim_runner.h"
#include "tests/src/app/car_route.h"

namespace {

constexpr double RUN_S = 30;   // the run: start-up, 20 s of recording, its close

void run(benchmark::State& state, bool on) {
  std::string dir = camsim_fresh_board(on ? "car_bench_on" : "car_bench_off");
  if (dir.empty()) {
    state.SkipWithError("the card could not be made");
    return;
  }
  std::string cs = camsim_runner(), board = dir + "/b";
  // The preferences as the scenario wants them, saved by a first start (which also programs the flash).
  if (!camsim_car_board(dir, on ? "Gsensor_trigger_val=1 date_stamp=3" : "Gsensor_trigger_val=0 date_stamp=0")) {
    state.SkipWithError("the board could not be prepared");
    return;
  }
  std::ofstream(dir + "/route.nmea") << car_route_nmea(60);
  std::ofstream(dir + "/events.txt") << (on ? "0 gps off\n0 usb_plug charger\n6 gps on\n" : "0 usb_plug charger\n");
  std::ofstream(dir + "/typed.txt") << (on ? "sleep 4\nt gui start\n" : "sleep 4\n")
                                    << "t app hmi 0xfffe000c\nsleep 20\nt app hmi 0xfffe000c\n";
  char secs[16];
  snprintf(secs, sizeof secs, "%g", RUN_S);
  std::string cmd = "'" + cs + "' --direct --cmdline app16=enable --board " + board + " --for " + secs + " --events " +
                    dir + "/events.txt --console " + dir + "/typed.txt" + (on ? " --gps " + dir + "/route.nmea" : "") +
                    " >" + dir + "/out.txt 2>&1 </dev/null";
  double wall = 0, cpu = 0;
  int status = 0;
  for (auto _ : state) {
    status = timed_system(cmd, &wall, &cpu);
    state.SetIterationTime(wall);
  }
  bool gps_file =
      system(("mdir -i " + board + "/sdcard.img ::/DCIM/100MEDIA/GPS/FILE0001.dat >/dev/null 2>&1").c_str()) == 0;
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !gps_file) {
    state.SkipWithError(("the recording run failed: " + cmd).c_str());
    return;
  }
  state.counters["sim_s_per_wall_s"] = RUN_S / wall;
  state.counters["sim_s_per_cpu_s"] = cpu > 0 ? RUN_S / cpu : 0;
  state.counters["cpu_s"] = cpu;
}

void BM_CarRecordingFeaturesOn(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_CarRecordingFeaturesOn)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
void BM_CarRecordingFeaturesOff(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_CarRecordingFeaturesOff)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

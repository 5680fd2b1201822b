// A 32 GB FAT32 card (a sparse image, mkfs.fat -F 32) in D: on the camera with the middleware, the car
// recorder current: the card's check (partition, write test, the device query of the free clusters)
// in simulated and host time, and the 5-s free-space watch's own cost, a call at a time (the free
// space read through the middleware and held against the loop segment), host and simulated, over
// many calls on a card with room (no recycle asked).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "car_card.h"
#include "chips/sdcard.h"
#include "fat_image.h"
#include "sim.h"
#include "src/app/app_card.h"
#include "src/app/app_services.h"

namespace {

constexpr int CALLS = 2000;
constexpr int SLOT_D = 3;

double host_s_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CardCheckAndFreeSpaceWatch32GB(benchmark::State& state) {
  std::string card = scratch_dir() + "/card_watch_32g.img";
  sdcard_options opt;
  opt.create = false;
  if (run_cmd("rm -f '" + card + "' && truncate -s 32G '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null") !=
          0 ||
      sdcard_insert(0, card, SDCARD_SDHC, opt) != 0) {
    state.SkipWithError("the card could not be made");
    return;
  }
  int check = 99, free_kb = -1;
  size_t recycles = 0;
  double check_host = 0, watch_host = 0;
  sim_time_t check_sim = 0, watch_sim = 0;
  for (auto _ : state) {
    bool ran = mw_run_camera([&] {
      if (!car_card_recording()) return;
      app_card_reset();
      status_set(S_ACTIVE_SLOT, 0);
      status_set(S_CARD_STATE, 0);
      sim_time_t s0 = sim_now();
      auto h0 = std::chrono::steady_clock::now();
      check = app_check_card(SLOT_D);
      check_host = host_s_since(h0);
      check_sim = sim_now() - s0;
      // What the watch needs to reach its query: loop recording on, a bit rate reported.
      pref_set(P_LOOP_SEGMENT, 1);
      status_set(S_REC_BITRATE, 9);
      free_kb = app_free_space_kb();
      car_card_drain();
      s0 = sim_now();
      h0 = std::chrono::steady_clock::now();
      for (int i = 0; i < CALLS; i++) app_loop_space_watch_handler(APP_TIMER_TICK);
      watch_host = host_s_since(h0);
      watch_sim = sim_now() - s0;
      recycles = car_card_drain().size();
    });
    if (!ran || check != 0 || free_kb <= 0 || recycles != 0) state.SkipWithError("the camera run failed");
  }
  if (run_cmd("rm -f '" + card + "'") != 0) {}
  state.counters["check_host_ms"] = check_host * 1e3;
  state.counters["check_sim_ms"] = static_cast<double>(check_sim) / 1e6;
  state.counters["free_GB"] = free_kb / 1048576.0;
  state.counters["watch_call_host_us"] = watch_host / CALLS * 1e6;
  state.counters["watch_call_sim_us"] = static_cast<double>(watch_sim) / CALLS / 1e3;
}
BENCHMARK(BM_CardCheckAndFreeSpaceWatch32GB)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();

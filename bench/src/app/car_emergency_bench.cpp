// The emergency clip's copy task on the card: a 16 MB clip copied into the emergency folder in 128 KB
// writes with 50 ms between them, as the task does; megabytes a simulated second and a wall second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "car_card.h"
#include "fat_image.h"
#include "kernel.h"
#include "sim.h"
#include "src/app/car/car_emergency.h"
#include "src/mw/mw_wstr.h"
#include "tests/harness/file_bytes.h"

namespace {

constexpr uint32_t CLIP_MB = 16;
// The copy task runs on this buffer, so it is static and outlives the lambda that creates the
// task.
alignas(8) uint8_t g_stack[0x3800];

void BM_EmergencyClipCopyTask(benchmark::State& state) {
  std::string card = dcf_make_card("emergency_bench.img", {"DCIM/100MEDIA", "EMERGENCY"}, {}, "", 0);
  std::string clip = scratch_dir() + "/FILE0001.MP4";
  if (card.empty() || !write_noise(clip, CLIP_MB << 20, CLIP_MB) ||
      run_cmd("mcopy -o -i '" + card + "' '" + clip + "' ::/DCIM/100MEDIA/") != 0) {
    state.SkipWithError("the card could not be made");
    return;
  }
  double sim_s = 0, wall_s = 0;
  uint32_t report = 0;
  for (auto _ : state) {
    bool ok = dcf_run(card, [&] {
      // Leaving early keeps report at 0, which the check after the run turns into an error.
      if (!car_card_recording()) return;
      mw_wstr_cpy(rec_car_video.mid_name, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
      mw_wstr_cpy(rec_car_video.dst_name, u"D:\\EMERGENCY\\FILE0001.MP4");
      // TA_ACT starts the task on creation, so both names are set and both clocks read before
      // acre_tsk.
      T_CTSK c{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(rec_car_sensor_copy_tsk), 88, sizeof g_stack, g_stack};
      sim_time_t t0 = sim_now();
      auto w0 = std::chrono::steady_clock::now();
      if (acre_tsk(&c) <= 0) return;
      // Waits at most 100000 * 10 ms = 1000 simulated seconds. Polling can add about 10 ms to the
      // result, little beside the roughly 6.4 s of pauses between 128 writes.
      for (int i = 0; i < 100000 && !report; i++) {
        for (uint32_t w : car_card_drain())
          if (w == REC_CAR_COPY_DONE || w == REC_CAR_COPY_FAILED) report = w;
        if (!report) dly_tsk(10);
      }
      sim_s = static_cast<double>(sim_now() - t0) / 1e9;
      wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    });
    if (!ok || report != REC_CAR_COPY_DONE) state.SkipWithError("the copy failed");
  }
  // The times stay 0 when the run leaves early; the rate is then 0 instead of a division by zero.
  state.counters["copy_mb_per_sim_s"] = sim_s > 0 ? CLIP_MB / sim_s : 0;
  state.counters["copy_sim_s"] = sim_s;
  state.counters["copy_mb_per_wall_s"] = wall_s > 0 ? CLIP_MB / wall_s : 0;
}
// One pass only: report is not cleared between passes, so a second would skip the wait.
BENCHMARK(BM_EmergencyClipCopyTask)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();

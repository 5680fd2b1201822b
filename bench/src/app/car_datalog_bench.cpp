// The GPS data log's cost on the card: a recorded minute of one line a second into a clip's data file,
// once with each line flushed (the camera's way: every line is on the card before the next) and once
// with the file only closed at the clip's end, side by side in one camera run; the SD blocks each
// programs and the simulated time of a flushed line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "car_card.h"
#include "chips/sdcard.h"
#include "sim.h"
#include "src/app/car/car_datalog.h"
#include "src/app/car/car_gps.h"

namespace {

constexpr int SECONDS = 60;

// One clip's minute: its start, sixty ticks, its close. The blocks programmed from the start on.
uint64_t minute(const char16_t* movie, bool sync, sim_time_t* per_tick) {
  gps_log_sync_lines = sync;
  QMP_dmf_set_cur_file(2, movie);
  car_clip.gps_clip_seen = 0;
  gps_log_tick(APP_TIMER_TICK);   // asks for the new clip
  car_card_drain();
  const sdcard* sd = sdcard_in_slot(0);
  uint64_t before = sdcard_blocks_programmed(sd);
  gps_log_start_clip();
  car_clip.gps_clip_seen = 1;
  sim_time_t t0 = sim_now();
  for (int s = 0; s < SECONDS; s++) gps_log_tick(APP_TIMER_TICK);
  *per_tick = (sim_now() - t0) / SECONDS;
  gps_log_close();
  return sdcard_blocks_programmed(sd) - before;
}

void BM_GpsDataLogMinuteWithAndWithoutTheLineFlush(benchmark::State& state) {
  std::string card =
      dcf_make_card("datalog_bench.img", {}, {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FILE0002.MP4"}, "", 0);
  if (card.empty()) {
    state.SkipWithError("the card could not be made");
    return;
  }
  uint64_t flushed = 0, closed = 0;
  sim_time_t flushed_tick = 0, closed_tick = 0;
  for (auto _ : state) {
    bool ok = dcf_run(card, [&] {
      if (!car_card_recording()) return;
      strcpy(gps_rx.rmc, "$GPRMC,223050.000,A,4807.038,N,01131.000,E,22.35,84.40,280223,,*00");
      flushed = minute(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", true, &flushed_tick);
      closed = minute(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", false, &closed_tick);
    });
    if (!ok || flushed == 0 || closed == 0) state.SkipWithError("the camera run failed");
  }
  state.counters["blocks_per_minute_flushed"] = static_cast<double>(flushed);
  state.counters["blocks_per_minute_closed_at_end"] = static_cast<double>(closed);
  state.counters["tick_sim_ms_flushed"] = static_cast<double>(flushed_tick) / 1e6;
  state.counters["tick_sim_ms_closed_at_end"] = static_cast<double>(closed_tick) / 1e6;
}
BENCHMARK(BM_GpsDataLogMinuteWithAndWithoutTheLineFlush)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();

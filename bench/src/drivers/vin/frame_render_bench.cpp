// Host time to render one raw frame of the sensor at each of its recording modes (and the full array
// and the 120 fps mode besides), and one decoded PAL field. The records come from the real driver on
// the board's models; rendering is what a consumer of the video input pays per frame it takes.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "chips/adv7403.h"
#include "src/drivers/vin/adv7403.h"
#include "src/drivers/vin/ov5653.h"
#include "vin_harness.h"

namespace {

constexpr int MODES[] = {0, 1, 2, 3, 8, 10, 16, 13, 18};
std::map<int, vin_frame>* g_frames = new std::map<int, vin_frame>;
vin_frame g_field;

void capture_all() {
  vin_run(
      [] {
        for (int m : MODES) {
          sensor_init(m);
          dly_tsk(400);
          (*g_frames)[m] = vin_captured().back().frame;
        }
        adv7403_model_set_source(ADV7403_SOURCE_PAL);
        adv7403_set_mode(ADV7403_MODE_PAL, 2);
        dly_tsk(200);
        g_field = vin_captured().back().frame;
      },
      8000);
}

void BM_RenderSensorFrame(benchmark::State& state) {
  const vin_frame& f = (*g_frames)[static_cast<int>(state.range(0))];
  std::vector<uint8_t> out(vin_frame_bytes(f));
  for (auto _ : state) {
    vin_frame_render(f, out.data(), f.bytes_per_line);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(f.width) + "x" + std::to_string(f.height));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_RenderDecodedField(benchmark::State& state) {
  std::vector<uint8_t> out(vin_frame_bytes(g_field));
  for (auto _ : state) {
    vin_frame_render(g_field, out.data(), g_field.bytes_per_line);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(g_field.width) + "x" + std::to_string(g_field.height) + " UYVY");
}

}   // namespace

int main(int argc, char** argv) {
  capture_all();
  for (int m : MODES)
    benchmark::RegisterBenchmark(("RenderSensorFrame/mode" + std::to_string(m)).c_str(), BM_RenderSensorFrame)
        ->Arg(m)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RenderDecodedField/pal", BM_RenderDecodedField)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

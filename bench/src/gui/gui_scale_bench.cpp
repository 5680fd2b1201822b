// The GUI's software scaler on the host. A full repaint of the TV layout (640 x 480, the test screen's
// texts, logo and frame from the build's packs) on a 320 x 240 panel: every object painted into the
// full-size buffer, then scaled into the OSD. And the scaler alone on an 8-bit plane, 640 x 480 to
// 320 x 240 (the panel) and to 720 x 480 (the TV), beside libswscale's nearest-neighbour scale of the
// same plane (SWS_POINT on GRAY8).
#include <benchmark/benchmark.h>

#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "gui_fixture.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_layouts.h"
#include "src/gui/gobj_osd.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_graphics.h"
#include "src/mw/mw_neighbours.h"
#include "src/storage/romfs.h"

namespace {

constexpr int SW = 640, SH = 480;

void BM_RepaintTvLayoutOnPanel(benchmark::State& state) {
  static uint8_t rgb[768], blend[256];
  bool ran = gui_run_camera(
      [&] {
        romfs_read_file("palette.bin", rgb, 768, 0);
        romfs_read_file("palette.bin", blend, 256, 768);
        QMP_disp_config_vout(D1_DEV_DEV3, 3, 1, 0);   // 320 x 240
        QMP_disp_set_palette(reinterpret_cast<uintptr_t>(rgb), reinterpret_cast<uintptr_t>(blend));
        const uintptr_t rec[3] = {0x7000, 4, 0};
        mw_graphics_func(0xB5000007, reinterpret_cast<uintptr_t>(rec), 0);
        QMP_gobj_start(GOBJ_LAYOUT_COUNT, reinterpret_cast<uintptr_t>(gobj_layouts));
        QMP_gobj_cmd00b(0);   // the TV layout
        QMP_disp_enable_layer(D1_LAYER_OSD);
        for (int id : {500, 501, 502, 503, 504, 506}) QMP_gobj_show(uintptr_t(id));
        mw_graphics_func(0xB5000019, 0, 0);
        if (gobj_is_scaled(0) != 1) {
          state.SkipWithError("the TV layout is not scaled onto the panel");
          return;
        }
        for (auto _ : state) {
          gobj_invalidate_all(0, 0, 0);
          gobj_update_screen();
        }
      },
      true);
  if (!ran) state.SkipWithError("the camera run failed");
}
// One camera a process: the repaint runs a fixed count in a single call.
BENCHMARK(BM_RepaintTvLayoutOnPanel)->Iterations(300)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> plane(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h);
  for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(i * 31 % 253);
  return p;
}

void BM_GobjScale(benchmark::State& state) {
  int tw = int(state.range(0)), th = int(state.range(1));
  std::vector<uint8_t> src = plane(SW, SH), dst(size_t(tw) * th);
  gobj_layer_reset();
  gobj_config.osd_scaling = 1;
  gobj_config.scale_priority = 0;
  gobj_osd_attach(2, src.data(), SW, SH, SW);
  gobj_osd_attach(0, dst.data(), uint32_t(tw), uint32_t(th), uint32_t(tw));
  for (auto _ : state) {
    int x, y, w = 0, h = 0;
    gobj_scale(2, 0, 0, 0, 0, &x, &y, SW, SH, &w, &h);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * tw * th);
}
BENCHMARK(BM_GobjScale)->Args({320, 240})->Args({720, 480})->Unit(benchmark::kMicrosecond);

void BM_SwscaleNearest(benchmark::State& state) {
  int tw = int(state.range(0)), th = int(state.range(1));
  std::vector<uint8_t> src = plane(SW, SH), dst(size_t(tw) * th);
  SwsContext* c =
      sws_getContext(SW, SH, AV_PIX_FMT_GRAY8, tw, th, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
  if (!c) {
    state.SkipWithError("no libswscale context");
    return;
  }
  const uint8_t* in[1] = {src.data()};
  int in_stride[1] = {SW};
  uint8_t* out[1] = {dst.data()};
  int out_stride[1] = {tw};
  for (auto _ : state) {
    sws_scale(c, in, in_stride, 0, SH, out, out_stride);
    benchmark::DoNotOptimize(dst.data());
  }
  sws_freeContext(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * tw * th);
}
BENCHMARK(BM_SwscaleNearest)->Args({320, 240})->Args({720, 480})->Unit(benchmark::kMicrosecond);

}   // namespace

BENCHMARK_MAIN();

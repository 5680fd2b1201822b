// The date stamp's cost. One stamp update on the host (three texts, the vehicle number, the speed and
// the date, drawn at the stamp's 35-pixel font into three blending areas as 736 x 128 frames), beside
// the 33.4 ms a 29.97 Hz frame lasts; and a 720p30 recording through camsim with and without the
// stamp, its simulated time against the wall clock.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gui_fixture.h"
#include "bench/tools/camsim_runner.h"
#include "src/gui/gobj_blend.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_graphics.h"

namespace {

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

void BM_StampUpdateThreeTexts(benchmark::State& state) {
  bool ran = gui_run_camera(
      [&] {
        gui_start_graphics(1);
        QMP_gobj_grow_gblend(6889962);
        gblend_entry list[GBLEND_AREAS] = {{0xff, 565248}, {0xff, 565248}, {}, {}, {}, {0xff, 565248}};
        QMP_gobj_free_gblend(GBLEND_AREAS, p(list));
        static const uint16_t w[2] = {736, 736}, h[2] = {44, 44};
        const uint32_t objects[3] = {460, 59, 60}, areas[3] = {5, 0, 1};
        for (uint32_t id : objects) QMP_gobj_set_size(id, p(w), p(h));
        QMP_gobj_set_string(0, 651, p(u"AB-1234"));
        QMP_gobj_set_string(0, 652, p(u"087km/h N24.1234 E121.5678"));
        QMP_gobj_set_string(0, 653, p(u"2013/01/31 10:20:00"));
        for (auto _ : state) {
          for (int k = 0; k < 3; k++) {
            uint8_t* buf[3] = {};
            uint32_t size[2] = {};
            if (QMP_gobj_gblend_draw(areas[k], objects[k], 35, 736, 128, 0, p(buf), p(size)) != 0) {
              state.SkipWithError("a stamp text was not drawn");
              return;
            }
          }
        }
      },
      true);
  if (!ran) state.SkipWithError("the camera run failed");
  state.counters["frame_ms"] = 1001.0 / 30;
}
// One camera a process: the updates run a fixed count in a single call.
BENCHMARK(BM_StampUpdateThreeTexts)->Iterations(100)->Unit(benchmark::kMillisecond);

double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Five seconds after power-on the GUI starts, then 20 s of 720p are recorded; 30 simulated seconds.
// The wall time moves with the machine's load; camsim's CPU time (the child's) much less.
void BM_Recording720p(benchmark::State& state) {
  bool stamp = state.range(0) == 1;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::string dir = camsim_fresh_board("gblend_bench");
    if (dir.empty()) {
      state.SkipWithError("no card image");
      return;
    }
    std::string board = dir + "/b";
    std::ofstream(dir + "/typed.txt") << "sleep 5\nt gui start\nt rec start 720" << (stamp ? " stamp on" : "")
                                      << "\nsleep 20\nt rec stop\n";
    auto t0 = std::chrono::steady_clock::now();
    double c0 = children_cpu_s();
    int r = system((std::string(CAMSIM_PATH) + " --direct --board " + board +
                    " --rtc 2013-01-31T10:20:00 --for 30 --console " + dir + "/typed.txt </dev/null >/dev/null 2>&1")
                       .c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = children_cpu_s() - c0;
    system(("rm -rf " + dir).c_str());
    if (r != 0) {
      state.SkipWithError("camsim failed");
      return;
    }
    state.SetIterationTime(wall);
  }
  state.counters["sim/wall"] = wall > 0 ? 30 / wall : 0;
  state.counters["sim/cpu"] = cpu > 0 ? 30 / cpu : 0;
  state.SetLabel(stamp ? "with the stamp" : "without the stamp");
}
BENCHMARK(BM_Recording720p)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

// The media-file manager's simulated time on a camera with a card made by mkfs.fat and filled by
// mtools: deleting a movie split into 60 parts (from the request until the operation manager has
// removed the last part), and walking 100 folders with the directory calls (first, then next until
// there is none). One camera run measures both.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "mw_card.h"
#include "sim.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"

namespace {

constexpr int PARTS = 60;
constexpr int FOLDERS = 100;

void BM_DmfDeleteSplitMovieAndWalkFolders(benchmark::State& state) {
  std::vector<std::string> files = {"DCIM/100MEDIA/FILE0001.MP4"};
  for (int i = 1; i < PARTS; i++) {
    char n[40];
    snprintf(n, sizeof n, "DCIM/100MEDIA/FI%02d0001.MP4", i);
    files.push_back(n);
  }
  for (int f = 100; f < 100 + FOLDERS; f++) files.push_back("DCIM/" + std::to_string(f) + "MEDIA/FILE0002.JPG");
  std::string card = dcf_make_card("dmf_bench.img", {}, files, "", 0);
  if (card.empty()) {
    state.SkipWithError("the card could not be made");
    return;
  }
  sim_time_t del_ns = 0, walk_ns = 0;
  int walked = 0, left = -1;
  for (auto _ : state) {
    bool ok = dcf_run(card, [&] {
      dcf_configure(DCF_TYPE1);
      if (dcf_activate() != 0) return;
      sim_time_t t0 = sim_now();
      if (QMP_dmf_del_file(2, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4") != 0) return;
      while (mw_async_op_pending() > 0) dly_tsk(1);
      del_ns = sim_now() - t0;
      left = QMP_dmf_get_file_amount(2);
      char16_t out[64];
      t0 = sim_now();
      for (int r = QMP_dmf_get_first_dir(0, out, 64); r >= 0; r = QMP_dmf_get_next_dir(0, out, 64)) walked++;
      walk_ns = sim_now() - t0;
    });
    if (!ok || del_ns == 0 || left != 0 || walked != FOLDERS) state.SkipWithError("the camera run failed");
  }
  state.counters["delete_60_parts_sim_ms"] = static_cast<double>(del_ns) / 1e6;
  state.counters["walk_100_folders_sim_ms"] = static_cast<double>(walk_ns) / 1e6;
  state.counters["folders_walked"] = walked;
}
BENCHMARK(BM_DmfDeleteSplitMovieAndWalkFolders)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();

// The date-sort database's simulated time on a camera with a card made by mkfs.fat and filled by
// mtools with 5000 images over 100 dates: the activation of the root without date sorting, and the
// same activation with it (the scan entering every file, then one sorted file per date), each with
// its simulated/wall ratio. One camera run measures both.
#include <benchmark/benchmark.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_timed.h"
#include "dcf_card.h"
#include "fat_image.h"
#include "mw_card.h"

namespace fs = std::filesystem;

namespace {

constexpr int FILES = 5000, DATES = 100, PER_FOLDER = 999;

std::string make_card() {
  std::string card = mw_make_card("dsort_bench.img", 64);
  if (card.empty()) return "";
  fs::path tree = fs::path(scratch_dir()) / "tree_dsort_bench";
  fs::remove_all(tree);
  for (int i = 0; i < FILES; i++) {
    char n[64];
    snprintf(n, sizeof n, "DCIM/%dMEDIA/FILE%04d.JPG", 100 + i / PER_FOLDER, 1 + i % PER_FOLDER);
    fs::path p = tree / n;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "jpg";
    // Dates two days apart from 2020-01-01 (noon), the files of a date spread over the folders.
    utimbuf t{};
    t.actime = t.modtime = 1577880000 + 2 * 86400 * (i % DATES);
    utime(p.c_str(), &t);
  }
  if (run_cmd("cd '" + tree.string() + "' && mcopy -s -m -Q -i '" + card + "' * ::/ >/dev/null 2>&1") != 0) return "";
  return card;
}

void BM_DateSortRebuildAfterInsertion(benchmark::State& state) {
  std::string card = make_card();
  if (card.empty()) {
    state.SkipWithError("the card could not be made");
    return;
  }
  bench_timed plain, sorted;
  int dates = -1, files = -1;
  for (auto _ : state) {
    bool ok = dcf_run(card, [&] {
      dcf_configure(DCF_TYPE2);
      plain = bench_time_of([] { dcf_activate(); });
      files = QMP_dmf_get_file_amount(3);
      dcf_tune(DCF_F_DATE_SORT, 0, -1, -1);   // the configuration change activates the root again
      sorted = bench_time_of([] { dcf_activate(); });
      dates = QMP_dmf_get_date_seg_amount(3, nullptr);
    });
    if (!ok || files != FILES || dates != DATES) state.SkipWithError("the camera run failed");
  }
  state.counters["activate_plain_sim_ms"] = plain.sim_ms();
  state.counters["activate_plain_sim_per_wall"] = plain.sim_per_wall();
  state.counters["activate_date_sort_sim_ms"] = sorted.sim_ms();
  state.counters["activate_date_sort_sim_per_wall"] = sorted.sim_per_wall();
  state.counters["dates"] = dates;
}
BENCHMARK(BM_DateSortRebuildAfterInsertion)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();

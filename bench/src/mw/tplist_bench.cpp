// Opening a text playlist of 500 clips on a camera whose card was filled by mtools: the opening
// checks every clip on the card (and every item's framing) before it reads the playlist; with all
// clips there the file is left as it is, with one clip deleted it is rewritten without it. The
// simulated time of both, each with its simulated/wall ratio, from one camera run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timed.h"
#include "dcf_card.h"
#include "fat_image.h"
#include "mw_card.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_neighbours.h"

namespace fs = std::filesystem;

namespace {

constexpr int CLIPS = 500;
constexpr uint32_t CLIP_BYTES = 1024;

std::string hex(uint32_t v, int digits) {
  char b[16];
  snprintf(b, sizeof b, "%0*x", digits, v);
  return b;
}

// The playlist as the playlist module writes it: the header line, one play item and one mark item
// (its mark at 0) per clip.
std::vector<uint8_t> playlist_of(int clips) {
  std::string pis, mks;
  for (int i = 1; i <= clips; i++) {
    char path[40];
    snprintf(path, sizeof path, "DCIM\\100MEDIA\\FILE%04d.MP4", i);
    std::string body = "|01|" + std::string(path) + "|0001|" + hex(CLIP_BYTES, 8) + "|00000000|ffffffff|";
    uint32_t n = uint32_t(8 + body.size() + 8);
    pis += hex(n, 8) + body + hex(n, 8) + "\r\n";
    std::string mark = "|0001|0000|00000000|00|";
    uint32_t m = uint32_t(8 + mark.size() + 8);
    mks += hex(m, 8) + mark + hex(m, 8) + "\r\n";
  }
  std::string token = "#500 clips";
  uint32_t start = uint32_t(token.size() + 1 + 88) * 2, pend = start + uint32_t(pis.size()) * 2,
           end = pend + uint32_t(mks.size()) * 2;
  std::string head = token + "|" + hex(start, 8) + "|" + hex(pend, 8) + "|" + hex(clips, 4) + "|" + hex(pend, 8) + "|" +
                     hex(end, 8) + "|" + hex(clips, 4) + "|00000500|000002d0|0000000000000000|0001|\r\n";
  std::string text = head + pis + mks;
  std::vector<uint8_t> bytes;
  for (char c : text) bytes.insert(bytes.end(), {uint8_t(c), 0});
  return bytes;
}

std::string make_card() {
  std::string card = mw_make_card("tplist_bench.img", 64);
  if (card.empty()) return "";
  fs::path tree = fs::path(scratch_dir()) / "tree_tplist_bench";
  fs::remove_all(tree);
  fs::create_directories(tree / "DCIM/100MEDIA");
  fs::create_directories(tree / "MISC");
  std::string clip(CLIP_BYTES, 'v');
  for (int i = 1; i <= CLIPS; i++) {
    char n[40];
    snprintf(n, sizeof n, "DCIM/100MEDIA/FILE%04d.MP4", i);
    std::ofstream(tree / n, std::ios::binary) << clip;
  }
  std::vector<uint8_t> list = playlist_of(CLIPS);
  std::ofstream(tree / "MISC/pList0001.pls", std::ios::binary)
      .write(reinterpret_cast<const char*>(list.data()), std::streamsize(list.size()));
  if (run_cmd("cd '" + tree.string() + "' && mcopy -s -Q -i '" + card + "' * ::/ >/dev/null 2>&1") != 0) return "";
  return card;
}

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

void BM_OpenAPlaylistOf500Clips(benchmark::State& state) {
  std::string card = make_card();
  if (card.empty()) {
    state.SkipWithError("the card could not be made");
    return;
  }
  const char16_t* list = u"D:\\MISC\\pList0001.pls";
  bench_timed kept, cleaned;
  int32_t marks_kept = -1, marks_cleaned = -1;
  for (auto _ : state) {
    bool ok = dcf_run(card, [&] {
      dcf_configure(DCF_TYPE1);
      QMP_plist_init(0, p(u"MISC"), p(u"pList"), p(u"pls"), 4);
      dcf_activate();
      kept = bench_time_of([&] { mw_playlist_func(0xBD000027, p(list), 0); });
      marks_kept = mw_playlist_func(0xBD00002E, 0, 0);
      mw_playlist_func(0xBD000028, 0, 0);
      ff_remove(u"D:\\DCIM\\100MEDIA\\FILE0250.MP4");
      cleaned = bench_time_of([&] { mw_playlist_func(0xBD000027, p(list), 0); });
      marks_cleaned = mw_playlist_func(0xBD00002E, 0, 0);
      mw_playlist_func(0xBD000028, 0, 0);
    });
    if (!ok || marks_kept != CLIPS || marks_cleaned != CLIPS - 1) state.SkipWithError("the camera run failed");
  }
  state.counters["open_all_there_sim_ms"] = kept.sim_ms();
  state.counters["open_all_there_sim_per_wall"] = kept.sim_per_wall();
  state.counters["open_one_gone_sim_ms"] = cleaned.sim_ms();
  state.counters["open_one_gone_sim_per_wall"] = cleaned.sim_per_wall();
}
BENCHMARK(BM_OpenAPlaylistOf500Clips)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();

// The movie recovery (application 14) under camsim, timed from outside as a user meets it: the car
// recorder records a 720p30 clip (resolution 9, quality M, no loop segments) of 1, 5 or 10 minutes on a
// sparse 4 GB card whose power is then cut (card_cut 0 0), so that the clip is left unfinished; the next
// start asks the recovery question and the user's YES repairs it. Reports, for each length, the
// simulated and the wall seconds of the repair (from its start print to the recovery's report), the
// runner's host CPU over that span, and the repaired clip's length (ffprobe), beside the recording's own
// simulated seconds per wall second. The three lengths run at once, on boards of their own.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "camsim_car_board.h"
#include "camsim_stamped.h"

namespace {

constexpr int LENGTHS_S[] = {60, 300, 600};
constexpr int LENGTHS = sizeof LENGTHS_S / sizeof LENGTHS_S[0];

struct repair {
  double sim_s = 0, wall_s = 0, cpu_s = 0, clip_s = 0, record_sim_per_wall = 0;
  bool ok = false;
};

// Records a clip of 'seconds', cuts the card's power under it, answers YES at the next start.
void record_and_repair(int seconds, repair* out) {
  std::string dir = camsim_fresh_board("repair_bench_" + std::to_string(seconds));
  if (dir.empty() || !camsim_car_board(dir, "video_resolution=9 rc_qmode=1 loop_segment=0 language=0", "4G")) return;
  std::string board = dir + "/b";
  std::ofstream(dir + "/cut.txt") << "after recorder: host message 0x00000005\n" << seconds << " card_cut 0 0\n";
  std::ofstream(dir + "/record.txt") << "t app wait 16 card\nt app hmi 0xfffe000c\nsleep " << seconds + 2 << "\n";
  int status = -1;
  std::vector<stamped_line> lines =
      run_stamped("--cmdline app16=enable --board " + board + " --for " + std::to_string(seconds + 40) +
                      " --script-ends --events " + dir + "/cut.txt --console " + dir + "/record.txt",
                  &status);
  const stamped_line* begun = first_with(lines, "recorder: host message 0x00000005");
  const stamped_line* cut = nullptr;   // the last print before the card's power went
  for (const stamped_line& l : lines)
    if (begun && l.sim >= 0 && l.sim <= begun->sim + seconds) cut = &l;
  if (status != 0 || !begun || !cut || cut->host <= begun->host) return;
  out->record_sim_per_wall = (cut->sim - begun->sim) / (cut->host - begun->host);
  // YES (OK) on the question; the result's line ends the span (the run ends on the question's dialog).
  std::ofstream(dir + "/yes.txt") << "t app wait 14\nsleep 1\nt app hmi 0xfffe0011\n";
  std::ofstream(dir + "/done.txt") << "after mvrecover: the movie repaired\n0.1 stop\n";
  lines = run_stamped("--cmdline app16=enable --board " + board + " --for " + std::to_string(seconds + 60) +
                          " --events " + dir + "/done.txt --console " + dir + "/yes.txt",
                      &status);
  const stamped_line* start = first_with(lines, "mvrecover: repairing");
  const stamped_line* done = start ? first_with(lines, "mvrecover: the movie repaired", start) : nullptr;
  std::string length;
  bool probed = done && camsim_card_probe(board + "/sdcard.img", "::/DCIM/100MEDIA/FILE0001.MP4", dir + "/clip.mp4",
                                          "-show_entries format=duration -of csv=p=0", &length);
  if (probed) out->clip_s = atof(length.c_str());
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (status != 0 || !probed || done->host < start->host) return;
  out->sim_s = done->sim - start->sim;
  out->wall_s = done->host - start->host;
  out->cpu_s = start->cpu >= 0 && done->cpu >= 0 ? done->cpu - start->cpu : 0;
  out->ok = true;
}

void BM_MovieRecovery720p30(benchmark::State& state) {
  repair r[LENGTHS];
  for (auto _ : state) {
    std::vector<std::thread> runs;
    for (int i = 0; i < LENGTHS; i++) runs.emplace_back([&r, i] { record_and_repair(LENGTHS_S[i], &r[i]); });
    for (std::thread& t : runs) t.join();
  }
  for (int i = 0; i < LENGTHS; i++) {
    if (!r[i].ok) {
      state.SkipWithError(("the " + std::to_string(LENGTHS_S[i]) + "-s clip's run failed").c_str());
      return;
    }
    std::string name = std::to_string(LENGTHS_S[i] / 60) + "min_";
    state.counters[name + "repair_sim_s"] = r[i].sim_s;
    state.counters[name + "repair_wall_s"] = r[i].wall_s;
    state.counters[name + "repair_cpu_s"] = r[i].cpu_s;
    state.counters[name + "clip_s"] = r[i].clip_s;
    state.counters[name + "record_sim_s_per_wall_s"] = r[i].record_sim_per_wall;
  }
}
BENCHMARK(BM_MovieRecovery720p30)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

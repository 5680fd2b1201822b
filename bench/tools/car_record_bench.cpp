// Recording through the car recorder (the boot line's app16=enable, the record key) beside the
// console's recorder (t rec start) recording the same mode, under camsim, at 720p30 (resolution 9) and
// 1080p30 (resolution 2). Each run records 40 simulated seconds once the card is checked; the span
// timed is the recorder's (from its recording message to the movie closed), in simulated seconds (the
// prints' stamps) per host second (when those prints reached this reader) and in the runner's host CPU
// per simulated second over that span. The console records two ways: as it records by default (no sound,
// its own bit rate) and as the car recorder records (its AAC 48 kHz stereo sound and its bit rate, which
// the car recorder prints at its start in every run): the car recorder's own work is the second
// difference, what its sound and bit rate cost the first less the second. The three ways of a round run
// at once on fresh boards given their preferences beforehand, so that they share the host's load of the
// moment (it moves a great deal on a shared host between runs made by turns), three rounds: their
// medians side by side, the car recorder's over each console way, the movies' lengths and video bit rates
// (ffprobe) and each way's host CPU per simulated second of its whole runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "camsim_car_board.h"
#include "camsim_stamped.h"

namespace {

constexpr int RECORD_S = 40, ROUNDS = 3;
// The car recorder's bit rate for quality M (rc_qmode=1) at both sizes; each run checks it against the
// car recorder's print.
constexpr unsigned APP_KBITS = 9000;

enum way { APP, REC, REC_AS_APP, WAYS };
const char* const WAY_NAME[WAYS] = {"app_", "rec_", "rec_as_app_"};

struct recording {
  double sim_s = 0, host_s = 0, cpu_s = 0, movie_s = 0, mbit_s = 0, run_sim_s = 0, run_cpu_s = 0;
  bool ok = false;
};

// One recording on a fresh board (round 'round'); false when a step failed.
bool record(way w, int code, int round, recording* out) {
  std::string dir =
      camsim_fresh_board(std::string("car_record_") + WAY_NAME[w] + std::to_string(code) + "_" + std::to_string(round));
  if (dir.empty() || !camsim_car_board(dir, "video_resolution=" + std::to_string(code) + " rc_qmode=1")) return false;
  std::string board = dir + "/b";
  std::string start = w == APP ? "t app hmi 0xfffe000c" : code == 2 ? "t rec start 1080" : "t rec start 720";
  if (w == REC_AS_APP) start += " sound aac 48000 2\nt rec rate " + std::to_string(APP_KBITS);
  std::string stop = w == APP ? "t app hmi 0xfffe000c" : "t rec stop";
  std::ofstream(dir + "/typed.txt") << "t app wait 16 card\n"
                                    << start << "\nsleep " << RECORD_S << "\n"
                                    << stop << "\nsleep 3\n";
  int status = -1;
  std::vector<stamped_line> lines = run_stamped(
      "--cmdline app16=enable --board " + board + " --for 90 --script-ends --console " + dir + "/typed.txt", &status);
  const stamped_line* rate = first_with(lines, "app_rc_qmode_selector ==> CBR");
  unsigned whole = 0, tenth = 0;
  bool app_rate = rate && sscanf(rate->text.c_str() + rate->text.find("CBR"), "CBR %u.%u", &whole, &tenth) == 2 &&
                  whole * 1000 + tenth * 100 == APP_KBITS;
  const stamped_line* begun = first_with(lines, "recorder: host message 0x00000005");
  const stamped_line* closed = begun ? first_with(lines, "isomux close done", begun) : nullptr;
  std::string card = board + "/sdcard.img", movie = dir + "/movie.mp4", video, audio;
  bool probed = closed &&
                camsim_card_probe(card, "::/DCIM/100MEDIA/*.MP4", movie,
                                  "-select_streams v -show_entries stream=duration,bit_rate -of csv=p=0", &video) &&
                sscanf(video.c_str(), "%lf,%lf", &out->movie_s, &out->mbit_s) == 2 &&
                camsim_card_probe(card, "::/DCIM/100MEDIA/*.MP4", movie,
                                  "-select_streams a -show_entries stream=codec_name -of csv=p=0", &audio);
  // The car recorder's sound and the console's as it: like with like.
  bool sound = audio.find("aac") != std::string::npos;
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (status != 0 || !probed || closed->host <= begun->host || !app_rate || sound != (w != REC)) return false;
  out->sim_s = closed->sim - begun->sim;
  out->host_s = closed->host - begun->host;
  out->cpu_s = begun->cpu >= 0 && closed->cpu >= 0 ? closed->cpu - begun->cpu : 0;
  out->mbit_s /= 1e6;
  for (const stamped_line& l : lines) out->run_sim_s = std::max(out->run_sim_s, l.sim);
  out->run_cpu_s = lines.empty() ? 0 : std::max(0.0, lines.back().cpu);   // the runner's own, at its last print
  out->ok = true;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run(benchmark::State& state, int code) {
  std::vector<recording> ways[WAYS];
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < ROUNDS && ok; i++) {
      recording round[WAYS];
      std::vector<std::thread> runs;
      for (int w = 0; w < WAYS; w++)
        runs.emplace_back([&round, w, code, i] { record(static_cast<way>(w), code, i, &round[w]); });
      for (std::thread& t : runs) t.join();
      for (int w = 0; w < WAYS; w++) {
        ok = ok && round[w].ok;
        ways[w].push_back(round[w]);
      }
    }
  }
  if (!ok) {
    state.SkipWithError("a recording run failed");
    return;
  }
  double ratio[WAYS], span_cpu[WAYS];
  for (int w = 0; w < WAYS; w++) {
    std::vector<double> per_host, per_cpu, movie, mbit;
    double sim = 0, cpu = 0;
    for (const recording& r : ways[w]) {
      per_host.push_back(r.sim_s / r.host_s);
      per_cpu.push_back(r.sim_s > 0 ? r.cpu_s / r.sim_s : 0);
      movie.push_back(r.movie_s);
      mbit.push_back(r.mbit_s);
      sim += r.run_sim_s;
      cpu += r.run_cpu_s;
    }
    std::string name = WAY_NAME[w];
    ratio[w] = median(per_host);
    span_cpu[w] = median(per_cpu);
    state.counters[name + "sim_s_per_wall_s"] = ratio[w];
    state.counters[name + "span_cpu_s_per_sim_s"] = span_cpu[w];
    state.counters[name + "movie_s"] = median(movie);
    state.counters[name + "video_Mbit_s"] = median(mbit);
    state.counters[name + "run_cpu_s_per_sim_s"] = sim > 0 ? cpu / sim : 0;
  }
  // The car recorder's speed over each console way's (below 1: it is the slower), and its host CPU over
  // theirs for a simulated second of recording (above 1: it costs the more).
  for (int w : {REC, REC_AS_APP}) {
    std::string way = WAY_NAME[w];
    way.pop_back();
    state.counters["app_speed_over_" + way] = ratio[w] > 0 ? ratio[APP] / ratio[w] : 0;
    state.counters["app_cpu_over_" + way] = span_cpu[w] > 0 ? span_cpu[APP] / span_cpu[w] : 0;
  }
}

void BM_Recording720p30(benchmark::State& state) { run(state, 9); }
BENCHMARK(BM_Recording720p30)->Iterations(1)->Unit(benchmark::kSecond);
void BM_Recording1080p30(benchmark::State& state) { run(state, 2); }
BENCHMARK(BM_Recording1080p30)->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

// What a command line costs at the console with the shell's history ring empty and full: twenty lines
// typed at a booted camera whose drive a: holds a history file of 0 or of 300 lines, in simulated time
// (from the power-off time the runner reports, less that of a run that types only the power-off) and
// in host time. Each iteration boots a copy of the prepared board, so every run starts alike.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "camsim_runner.h"

namespace {

constexpr int TYPED_LINES = 20;

std::string g_root;

// The runner timed: this build's, or another one named by CAMSIM (to set two builds side by side).
std::string camsim() { return camsim_runner(); }

// Runs camsim and gives the simulated time of its power-off (-1 when it did not power off).
double run_camsim(const std::string& board, const std::string& script) {
  std::string cmd = camsim() + " --board " + board + " --for 120 --console " + script + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  size_t at = out.find("camsim: power-off after ");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 24);
}

std::string script_of(const std::string& name, int lines) {
  std::string path = g_root + "/" + name;
  std::ofstream f(path);
  for (int i = 0; i < lines; i++) f << "echo line " << i << "\n";
  f << "poweroff yes\n";
  return path;
}

// A board whose drive a: is formatted and whose history file holds 'history' lines.
std::string prepare(const std::string& name, int history) {
  std::string board = g_root + "/" + name;
  std::ofstream(g_root + "/format.txt") << "until cd a:\\ ; do sleep 1 ; done\npoweroff yes\n";
  run_camsim(board, g_root + "/format.txt");
  if (history > 0) run_camsim(board, script_of("fill.txt", history - 1));
  return board;
}

void typed_lines(benchmark::State& state, int history) {
  std::string board = prepare("board" + std::to_string(history), history);
  std::string copy = board + ".run";
  std::string lines = script_of("lines.txt", TYPED_LINES), none = script_of("none.txt", 0);
  double sim_per_line = 0, host_per_line = 0;
  for (auto _ : state) {
    auto fresh_copy = [&] {
      return system(("rm -rf '" + copy + "' && cp -a --sparse=always '" + board + "' '" + copy + "'").c_str()) == 0;
    };
    if (!fresh_copy()) state.SkipWithError("cannot copy the board");
    auto t0 = std::chrono::steady_clock::now();
    double base = run_camsim(copy, none);
    auto t1 = std::chrono::steady_clock::now();
    if (!fresh_copy()) state.SkipWithError("cannot copy the board");
    auto t2 = std::chrono::steady_clock::now();
    double with = run_camsim(copy, lines);
    auto t3 = std::chrono::steady_clock::now();
    if (base < 0 || with < 0) state.SkipWithError("camsim did not power off");
    double host = std::chrono::duration<double>((t3 - t2) - (t1 - t0)).count();
    sim_per_line = (with - base) / TYPED_LINES;
    host_per_line = host / TYPED_LINES;
    state.SetIterationTime(host_per_line);
  }
  state.counters["sim_ms_per_line"] = sim_per_line * 1e3;
  state.counters["host_ms_per_line"] = host_per_line * 1e3;
}

void BM_CommandLineFreshHistory(benchmark::State& state) { typed_lines(state, 0); }
void BM_CommandLineFullHistoryRing(benchmark::State& state) { typed_lines(state, 300); }
BENCHMARK(BM_CommandLineFreshHistory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandLineFullHistoryRing)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}   // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/history_bench_XXXXXX";
  g_root = mkdtemp(tmpl);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return system(("rm -rf '" + g_root + "'").c_str()) == 0 ? 0 : 1;
}

// The whole camera under camsim, timed from outside: an idle camera for 600 simulated seconds and a
// busy console (a shell loop echoing without end) for 60, each on a board booted once beforehand.
// Reports simulated seconds per wall second and per host CPU second of the runner (user and system
// time: on a loaded machine wall time says more of the others than of the board), the run's trace
// digest and the md5 of what the console printed, so that two builds can be set side by side:
// CAMSIM=/path/to/other/camsim runs another runner on the same scenarios. A run that does not end cleanly, or prints no
// prompt (or, busy, no echoed lines), fails the benchmark.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "camsim_runner.h"

namespace {

// The first word a command prints, or "" when it fails.
std::string first_word(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int status = pclose(p);
  if (status != 0 || n == 0) return "";
  std::string s(buf, n);
  return s.substr(0, s.find_first_of(" \n"));
}

struct scenario {
  const char* typed;   // the console script
  double seconds;
  const char* expect;    // must appear in the console output
  const char* options;   // more of the runner's options for the timed run
};

void run(benchmark::State& state, const scenario& sc) {
  char tmpl[] = "/tmp/camsim_bench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl, cs = camsim_runner();
  std::string script = dir + "/typed.txt", out = dir + "/console.out", err = dir + "/stderr.txt";
  std::ofstream(script) << sc.typed;
  // The first boot makes the board (NAND programmed, drive a: formatted): not part of the figure.
  std::string boot = "'" + cs + "' --board " + dir + "/board --for 5 --console /dev/null >/dev/null 2>&1";
  if (system(boot.c_str()) != 0) {
    state.SkipWithError(("the first boot failed: " + boot).c_str());
    return;
  }
  char secs[32];
  snprintf(secs, sizeof secs, "%g", sc.seconds);
  std::string cmd = "'" + cs + "' --board " + dir + "/board --for " + secs + " " + sc.options + " --digest --console " +
                    script + " >" + out + " 2>" + err;
  double wall = 0, cpu = 0;
  int status = 0;
  for (auto _ : state) {
    status = timed_system(cmd, &wall, &cpu);
    state.SetIterationTime(wall);
  }
  // The runner prints the digest last on its standard output: the console's md5 is of what came
  // before it, so that it speaks of the console alone.
  std::string console = read_whole_file(out), errors = read_whole_file(err), digest;
  size_t d = console.rfind("digest ");
  if (d != std::string::npos) {
    digest = console.substr(d + 7, 16);
    console.resize(d);
    std::ofstream(out, std::ios::binary | std::ios::trunc) << console;
  }
  std::string md5 = first_word("md5sum '" + out + "'");
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError(("camsim failed: " + cmd + "\n" + errors).c_str());
    return;
  }
  std::string text;   // the console's string terminators (NUL bytes) left out
  for (char ch : console)
    if (ch) text.push_back(ch);
  if (text.find(sc.expect) == std::string::npos || md5.empty()) {
    state.SkipWithError(("the console did not show \"" + std::string(sc.expect) + "\"").c_str());
    return;
  }
  state.counters["sim_s_per_wall_s"] = sc.seconds / wall;
  state.counters["sim_s_per_cpu_s"] = cpu > 0 ? sc.seconds / cpu : 0;
  state.counters["cpu_s"] = cpu;
  state.SetLabel("digest " + digest + " console md5 " + md5 + " (" + std::to_string(console.size()) + " bytes)");
}

void BM_IdleCamera600s(benchmark::State& state) { run(state, scenario{"", 600, "quvsh ;)", ""}); }
BENCHMARK(BM_IdleCamera600s)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The idle camera entered directly, with its application (the recorder waiting for words, its timers
// ticking, the APP Button Task waiting for a key) and without it, side by side.
void BM_IdleCameraDirect600s(benchmark::State& state) { run(state, scenario{"", 600, "quvsh ;)", "--direct"}); }
BENCHMARK(BM_IdleCameraDirect600s)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
void BM_IdleCameraWithoutApplication600s(benchmark::State& state) {
  run(state, scenario{"", 600, "quvsh ;)", "--cmdline app=disable"});
}
BENCHMARK(BM_IdleCameraWithoutApplication600s)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_BusyConsole60s(benchmark::State& state) {
  run(state, scenario{"while true ; do echo x ; done\n", 60, "\nx\r\nx\r\n", ""});
}
BENCHMARK(BM_BusyConsole60s)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

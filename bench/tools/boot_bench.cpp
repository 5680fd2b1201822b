// The boot chain under camsim, timed from outside: a blank board's first power-on (the flash
// programmer writes the build's package, then bootstrap, boot loader and main program) and a normal
// power-on of a programmed board (bootstrap, boot loader, main program), and a power-on from the build's
// card on a board strapped for it (boot ROM, boot loader, main program). Each run lasts until a fixed
// simulated time past the main program's start and must show the main program's prompt. Reports the
// wall time, the runner's CPU time (user + system, steadier than wall time on a loaded machine), the
// simulated time from power-on to the main program's banner and, on a blank board, the programmer's.
// CAMSIM=/path/to/other/camsim runs another runner on the same scenarios.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "camsim_runner.h"

namespace {

// The simulated time stamp ("[   12.345678] ...") of the first debug print holding 'text', or -1.
double stamp_of(const std::string& prints, const std::string& text) {
  size_t at = prints.find(text);
  if (at == std::string::npos) return -1;
  size_t open = prints.rfind('[', at);
  return open == std::string::npos ? -1 : atof(prints.c_str() + open + 1);
}

constexpr const char* MAIN_PROMPT = "quvsh ;)";
constexpr const char* MAIN_BANNER_PRINT = "camera main program";   // the main program's first banner line

enum boot_kind { BLANK_NAND, PROGRAMMED_NAND, CARD };

void boot(benchmark::State& state, boot_kind kind) {
  const bool blank = kind == BLANK_NAND;
  char tmpl[] = "/tmp/boot_bench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string dir = tmpl, cs = camsim_runner(), board = dir + "/board";
  std::string out = dir + "/console.out", err = dir + "/stderr.txt";
  // A programmed board for the normal power-on: its first boot is not part of the figure.
  if (kind == CARD) {
    std::string copy = "mkdir -p " + board + " && cp --sparse=always '" FW_DIR "/card.img' " + board + "/sdcard.img";
    if (system(copy.c_str()) != 0) {
      state.SkipWithError("the build's card image cannot be copied");
      return;
    }
  } else if (!blank) {
    std::string first = "'" + cs + "' --board " + board + " --for 8 --console /dev/null >/dev/null 2>&1";
    if (system(first.c_str()) != 0) {
      state.SkipWithError(("the first boot failed: " + first).c_str());
      return;
    }
  }
  std::string cmd = "'" + cs + "' --board " + board + (kind == CARD ? " --boot card" : "") + " --boots 1 --for " +
                    (blank ? "8" : "2") + " --debug-print --console /dev/null >" + out + " 2>" + err;
  double wall = 0, cpu = 0;
  int status = 0;
  for (auto _ : state) {
    if (blank && system(("rm -rf '" + board + "'").c_str()) != 0) {}
    status = timed_system(cmd, &wall, &cpu);
    state.SetIterationTime(wall);
  }
  std::string console = read_whole_file(out), prints = read_whole_file(err);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError(("camsim failed: " + cmd + "\n" + prints.substr(0, 2000)).c_str());
    return;
  }
  std::string text;
  for (char ch : console)
    if (ch) text.push_back(ch);
  if (text.find(MAIN_PROMPT) == std::string::npos) {
    state.SkipWithError("the main program's prompt did not appear");
    return;
  }
  state.counters["wall_s"] = wall;
  state.counters["cpu_s"] = cpu;
  state.counters["sim_s_at_main_start"] = stamp_of(prints, MAIN_BANNER_PRINT);
  // A blank board: the runner reports the programmer's own simulated time before power-on.
  const char* PROGRAMMER = "flash programmer finished after ";
  size_t p = prints.find(PROGRAMMER);
  if (p != std::string::npos) state.counters["programmer_sim_s"] = atof(prints.c_str() + p + strlen(PROGRAMMER));
}

void BM_BlankBoardFirstBoot(benchmark::State& state) { boot(state, BLANK_NAND); }
BENCHMARK(BM_BlankBoardFirstBoot)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_NormalBoot(benchmark::State& state) { boot(state, PROGRAMMED_NAND); }
BENCHMARK(BM_NormalBoot)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_CardBoot(benchmark::State& state) { boot(state, CARD); }
BENCHMARK(BM_CardBoot)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}   // namespace

BENCHMARK_MAIN();

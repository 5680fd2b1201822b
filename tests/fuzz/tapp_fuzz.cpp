// "t app" as an operator types it: up to four lines of words, each handed to the command's handler as
// the shell splits it, on a kernel with the application queue and a small FAT card as d:. The forms that
// only wait or run long on purpose are left out by their words (a sleep over 200 ms, a wait for an
// application to run, up to 30 s, a throughput test with a block size it takes, a batch file: the batch
// reader has its own target). An "hmi" line that succeeds must have posted exactly the word typed, and
// one that fails none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_shell.h"
#include "fuzz_task.h"
#include "src/app/app_tcmd.h"
#include "src/system/hmsg.h"

namespace {

int no_key(void*, char*, int) { return -1; }
int put(void*, int, int) { return 0; }
int flush(void*) { return 0; }
quvsh_env* g_env;

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 512);
  hmsg_init();
  g_env = fuzz_shell::console_env(no_key, put, flush);
}

bool number(const std::string& w, uint64_t* v) {
  if (w.empty() || w[0] == '-') return false;
  char* end = nullptr;
  unsigned long long x = strtoull(w.c_str(), &end, 0);
  if (*end) return false;
  *v = x;
  return true;
}

bool left_out(const std::vector<std::string>& w) {
  uint64_t v = 0;
  if (w.size() > 1 && w[1] == "sleep") return w.size() < 3 || !number(w[2], &v) || v > 200;
  if (w.size() > 1 && (w[1] == "batch" || w[1] == "wait")) return true;
  if (w.size() > 4 && w[1] == "stream_thruput") return number(w[4], &v) && v >= 1 && v <= 0x4b00000;
  return false;
}

void drain(std::vector<uint32_t>* out) {
  hmsg_code_t x = 0;
  while (hmsg_trcv(&x, TMO_POL) == E_OK)
    if (out) out->push_back(x);
}

void type_lines(const void* arg) {
  const auto* in = static_cast<const fuzz_input::input_t*>(arg);
  fuzz_card::restore();
  std::string text(reinterpret_cast<const char*>(in->data), in->size);
  size_t pos = 0;
  for (int line = 0; line < 4 && pos <= text.size(); line++) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words{"app"};
    std::string l = text.substr(pos, end - pos);
    pos = end + 1;
    for (size_t i = 0; i < l.size() && words.size() < 8;) {
      while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) i++;
      size_t j = i;
      while (j < l.size() && l[j] != ' ' && l[j] != '\t') j++;
      if (j > i) words.push_back(l.substr(i, std::min<size_t>(j - i, 60)));
      i = j;
    }
    if (left_out(words)) continue;
    std::vector<char*> argv;
    for (std::string& w : words) {
      for (char& c : w)
        if (!c) c = '?';
      argv.push_back(w.data());
    }
    drain(nullptr);
    int r = app_tcmd(g_env, static_cast<int>(argv.size()), argv.data());
    std::vector<uint32_t> posted;
    drain(&posted);
    if (words.size() >= 3 && words[1] == "hmi") {
      uint64_t v = 0;
      bool valid = number(words[2], &v) && v <= 0xffffffffu;
      if (r == 0 && (!valid || posted != std::vector<uint32_t>{static_cast<uint32_t>(v)})) __builtin_trap();
      if (r != 0 && !posted.empty()) __builtin_trap();
    }
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::input_t in{data, size};
  fuzz_task::run(setup, type_lines, &in);
  return 0;
}

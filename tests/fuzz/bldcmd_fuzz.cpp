// The boot loader's command line as an operator types it: the loader runs on a board (no disk behind
// it: the NAND is the board's memory) and each input is up to 16 lines (split at CR or LF, 200 bytes
// each at most), typed one after the other, each once the loader prompts again. Every command runs on
// the simulated board, the flash writers and the boots among them, except three that leave the
// loader or wait without end for a peer this board lacks: "exec" and "reboot" (the run would end) and
// "usbdl" (no host: it has its own target), and the whole-memory tests "diag mem" and "diag nand"
// (a minute and more of host time each: every word of DRAM, every page of the NAND); nor are "dump" and
// "setmem" over more than 64 KB (the loader's own parse reads the addresses): nothing stops them, and
// the peripheral window dumped takes hours at 115200 baud. A line naming one of them, by the
// loader's own rule (a unique prefix of a name its help lists), is not typed. The operator types text: control
// characters other than tab are dropped from the lines (a backspace would edit what the rule saw). The operator presses
// Enter when the loader has not prompted again within 20 s of board time, and Escape after another 150 s (the commands
// that wait for a key, or run until one). Whatever an input erased or programmed in the NAND is put back before the
// next one, so every input starts from the same flash. The board's bus aborts where nothing is mapped, and the loader
// has no abort handler: its memory commands admit the whole peripheral window 0x60000000-0x7fffffff, so an address
// there that nothing answers would halt the run. There the target's handler lets the access read 0 and go nowhere, as
// an open bus does; an abort anywhere else is a finding. A finding: a crash, the loader not back at its prompt after
// the keys, or a store into the loader's own code and data (below its work areas).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/nand_chip.h"
#include "cpu.h"
#include "fuzz_bld.h"
#include "io.h"
#include "fuzz_nand.h"
#include "src/boot/bld/cmd.h"

namespace {

constexpr size_t MAX_LINES = 16, MAX_LINE = 200;
constexpr uint32_t MAX_RANGE = 64 * 1024;
constexpr uint32_t LOADER_DATA = 0xc0000000u, LOADER_DATA_SIZE = 0x30000u;   // up to the gunzip work area
const char* const LEFT_OUT[] = {"exec", "reboot", "usbdl"};

std::vector<std::string> g_names;   // the loader's commands, from its help
std::vector<uint8_t> g_loader_data(LOADER_DATA_SIZE);

// The NAND as the set-up left it.
fuzz_nand::image g_nand;

// The line's n-th word (from 0), as the loader splits it.
std::string word_of(const std::string& line, int n) {
  size_t a = 0;
  for (int i = 0;; i++) {
    a = line.find_first_not_of(" \t", a);
    if (a == std::string::npos) return "";
    size_t e = line.find_first_of(" \t", a);
    if (i == n) return line.substr(a, e == std::string::npos ? std::string::npos : e - a);
    if (e == std::string::npos) return "";
    a = e;
  }
}

// The command a line reaches: its first word, matched as the loader matches it.
const char* command_of(const std::string& line) {
  std::string word = word_of(line, 0);
  if (word.empty()) return nullptr;
  const char* found = nullptr;
  int matches = 0;
  for (const std::string& n : g_names)
    if (n.compare(0, word.size(), word) == 0) {
      matches++;
      found = n.c_str();
    }
  return matches == 1 ? found : nullptr;
}

// A memory command's range as the operator would not type it: more than 64 KB.
bool too_long(const char* cmd, const std::string& line) {
  if (!cmd || (strcmp(cmd, "dump") != 0 && strcmp(cmd, "setmem") != 0)) return false;
  uint32_t first = 0, last = 0;
  return boot::bld_strtoul(word_of(line, 2).c_str(), &first) && boot::bld_strtoul(word_of(line, 4).c_str(), &last) &&
         last > first && last - first > MAX_RANGE;
}

void on_abort(const cpu_exception_info* info) {
  uint32_t top = info->fault_addr >> 28;
  if (top == 6 || top == 7) return;
  fprintf(stderr, "bldcmd_fuzz: a data abort at 0x%08x\n", info->fault_addr);
  __builtin_trap();
}

void set_up() {
  fuzz_bld::power_on("");
  cpu_set_vector(CPU_VEC_DABT, on_abort);
  if (!fuzz_bld::type_line("help", 10)) __builtin_trap();
  // "The following commands are supported:" then the names, separated by tabs and line ends.
  std::string c = fuzz_bld::g_console;
  size_t from = c.find("supported:\r\n"), to = c.find("Use 'help'");
  if (from == std::string::npos || to == std::string::npos) __builtin_trap();
  std::string list = c.substr(from + 12, to - from - 12);
  for (size_t p = 0; p < list.size();) {
    size_t e = list.find_first_of("\t\r\n", p);
    if (e == std::string::npos) e = list.size();
    if (e > p) g_names.push_back(list.substr(p, e - p));
    p = e + 1;
  }
  if (g_names.size() < 10) __builtin_trap();
  g_nand.save();
}

[[noreturn]] void fail(const std::string& line, const char* what) {
  fuzz_bld::fail("bldcmd_fuzz", "\"" + line + "\": " + what, "BLDCMD_FUZZ_CONSOLE");
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bld::begin_input(set_up);
  g_nand.put_back(nand_chip_take_written_blocks());
  memcpy(g_loader_data.data(), dram_ptr(LOADER_DATA), LOADER_DATA_SIZE);
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < size && lines.size() < MAX_LINES; i++) {
    char ch = char(data[i]);
    if (ch == '\r' || ch == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (cur.size() < MAX_LINE && (uint8_t(ch) >= 0x20 || ch == '\t')) {
      cur += ch;
    }
  }
  if (!cur.empty() && lines.size() < MAX_LINES) lines.push_back(cur);
  for (const std::string& line : lines) {
    const char* cmd = command_of(line);
    bool left_out = false;
    for (const char* n : LEFT_OUT) left_out = left_out || (cmd && strcmp(cmd, n) == 0);
    std::string what = cmd && strcmp(cmd, "diag") == 0 ? word_of(line, 1) : "";
    if (left_out || what == "mem" || what == "nand" || too_long(cmd, line)) continue;
    if (fuzz_bld::type_line(line, 20)) continue;
    hostio_push(HOSTIO_CONSOLE, "\r", 1);
    if (fuzz_bld::settle(150)) continue;
    hostio_push(HOSTIO_CONSOLE, "\x1b", 1);
    if (!fuzz_bld::settle(30)) fail(line, "the loader did not come back to its prompt");
  }
  if (memcmp(g_loader_data.data(), dram_ptr(LOADER_DATA), LOADER_DATA_SIZE) != 0)
    fail(lines.empty() ? "" : lines.back(), "a store into the loader's own code and data");
  if (getenv("BLDCMD_FUZZ_CONSOLE")) fprintf(stderr, "%s\n", fuzz_bld::g_console.c_str());
  return 0;
}

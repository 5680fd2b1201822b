// A script file on the card run by the shell as the operator runs it: the input is the file
// "d:\s.ash" on a small FAT volume (as made for each input); the interactive shell, on a console of its
// own, is given the line "d:\s.ash" at its prompt, so its script task reads the file, parses it and
// executes it (pipes, redirections onto the card, background jobs, loops, the scripts it names).
// After 150 ms of board time the script's commands end as they start (a loop ends between two commands),
// and what still runs 100 ms later is stopped with Ctrl-C at the console.
// The shell must come back to its prompt, with every environment, pipe and file it opened for the
// script gone again, no file of the file layer left open, and every byte of pool 1 back.
// The commands a script may run here are the shell's own and the file commands; the rest (registers,
// flash, power, other tasks, drivers this bare board has not started) are refused, since a script
// that names them does what it asks.
#include <cstddef>
#include <cstdint>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_shell.h"
#include "fuzz_task.h"
#include "quvsh.h"
#include "src/storage/ff.h"

namespace {

constexpr fuzz_shell::line_limits LIMITS = {
    150,    // then the script's commands stop
    100,    // then Ctrl-C
    20,     // one each 100 ms
    2000,   // for the prompt to come back after it
};
const char* const SCRIPT = "d:\\s.ash";

const char* const ALLOWED[] = {
    "cat",  "cd",      "chmod", "cleandir", "config", "cp",   "deletedir", "drives", "echo", "eval", "false",
    "help", "history", "ioerr", "jobs",     "ls",     "md5",  "mkdir",     "mv",     "pref", "ps",   "pwd",
    "rm",   "rmdir",   "sleep", "t",        "test",   "time", "touch",     "true",   "ver",  "vol",  "yyinfo",
};

quvsh_env* g_root;

// The card manager, the file layer, the card at d: and the interactive shell at its first prompt.
void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
  g_root = fuzz_shell::start_console_shell("d:\\", 5000);
  if (!g_root) __builtin_trap();
  // Once a script has had its time, every command it starts ends at once as one stopped with Ctrl-C
  // (so that loops end between commands, with no command cut off holding a file); what still runs
  // then is stopped by Ctrl-C at the console.
  fuzz_shell::gate_commands(ALLOWED, sizeof ALLOWED / sizeof ALLOWED[0]);
}

bool readable(const char* path) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return false;
  ff_fclose(f);
  return true;
}

using fuzz_input::input_t;

void run_script(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  FF_FILE* f = ff_fopen(SCRIPT, "w");
  if (!f) __builtin_trap();
  if (in->size && ff_fwrite(in->data, 1, in->size, f) != int64_t(in->size)) __builtin_trap();
  if (ff_fclose(f) != 0) __builtin_trap();

  // What the shell holds at its prompt is what it must hold at the next one.
  SIZE before = fuzz_task::pool1_free();
  if (!fuzz_shell::run_line("d:\\s.ash\r", LIMITS)) __builtin_trap();   // the shell did not come back
  dly_tsk(10);                                                          // the shell settles at its prompt
  // A script may remove its own file (made again here to take the handles on) or put a directory in
  // its place: then only the library's unmount, which it refuses while a file of the card is open,
  // says that none is.
  if (!readable(SCRIPT))
    if (FF_FILE* f = ff_fopen(SCRIPT, "w")) ff_fclose(f);
  if (fuzz_shell::leftover(g_root, readable(SCRIPT) ? SCRIPT : nullptr)) __builtin_trap();
  if (fuzz_task::pool1_free() != before) __builtin_trap();
  if (pf_unmount('d', 0) != 0 || pf_mount('d') != 0) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_task::run(setup, run_script, &in);
  return 0;
}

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
#include <cstring>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "quvsh.h"
#include "src/storage/ff.h"

namespace {

constexpr uint64_t RUN_MS = 150;       // then the script's commands stop
constexpr uint64_t STOP_MS = 100;      // then Ctrl-C
constexpr uint64_t RETURN_MS = 2000;   // for the prompt to come back after it
constexpr int CTRL_C_TRIES = 20;       // one each 100 ms
const char* const SCRIPT = "d:\\s.ash";

const char* const ALLOWED[] = {
    "cat",  "cd",      "chmod", "cleandir", "config", "cp",   "deletedir", "drives", "echo", "eval", "false",
    "help", "history", "ioerr", "jobs",     "ls",     "md5",  "mkdir",     "mv",     "pref", "ps",   "pwd",
    "rm",   "rmdir",   "sleep", "t",        "test",   "time", "touch",     "true",   "ver",  "vol",  "yyinfo",
};

int refused(quvsh_env* env, int, char** argv) {
  quvsh_printf(env, "%s: not run here\n", argv[0]);
  return -1;
}

// Once a script has had its time, every command it starts ends at once as one stopped with Ctrl-C
// (so that loops end between commands, with no command cut off holding a file); what still runs
// then is stopped by Ctrl-C at the console.
bool g_stopping = false;
struct kept_cmd {
  const char* name;
  quvsh_handler handler;
};
kept_cmd g_kept[sizeof ALLOWED / sizeof ALLOWED[0]];
int g_kept_count = 0;

int kept(quvsh_env* env, int argc, char** argv) {
  if (g_stopping) return QUVSH_STATUS_INTERRUPT;
  for (int i = 0; i < g_kept_count; i++)
    if (strcmp(g_kept[i].name, argv[0]) == 0) return g_kept[i].handler(env, argc, argv);
  return -1;
}

bool allowed(const char* name) {
  for (const char* a : ALLOWED)
    if (strcmp(a, name) == 0) return true;
  return false;
}

// Every command keeps its place in the table; those outside the list get a handler that refuses.
void trim_commands() {
  for (const quvsh_cmd* c = quvsh_cmd_list(); c && c->magic == QUVSH_CMD_MAGIC; c = c->next) {
    auto* rec = const_cast<quvsh_cmd*>(c);
    if (rec->handler == kept || rec->handler == refused) continue;
    if (allowed(c->name) && g_kept_count < int(sizeof g_kept / sizeof g_kept[0])) {
      g_kept[g_kept_count++] = kept_cmd{c->name, c->handler};
      rec->handler = kept;
    } else {
      rec->handler = refused;
    }
  }
}

// The console: the line typed at the prompt, then nothing until Ctrl-C is pressed.
struct console_t {
  const char* typed;
  size_t pos;
  int ctrl_c;   // presses not yet read
  ID shell;     // the interactive shell's task: only its prompts count, not what a script prints
  int prompts;
  char last;
};
console_t g_con;

int con_take(char* c) {
  if (g_con.typed[g_con.pos]) {
    *c = g_con.typed[g_con.pos++];
    return uint8_t(*c);
  }
  if (g_con.ctrl_c > 0) {
    g_con.ctrl_c--;
    *c = 0x03;
    return 0x03;
  }
  return -1;
}

int con_getc(void*, char* c, int timeout_ms) {
  for (;;) {
    int r = con_take(c);
    if (r >= 0 || timeout_ms > 0) {
      if (r < 0) tslp_tsk(timeout_ms);
      return r;
    }
    tslp_tsk(1);
  }
}

int con_putc(void*, int c, int) {
  ID self = 0;
  get_tid(&self);
  if (self != g_con.shell) return 0;
  if (g_con.last == '>' && c == ' ') g_con.prompts++;
  g_con.last = char(c);
  return 0;
}
int con_flush(void*) { return 0; }

quvsh_env* g_root;

bool wait_prompts(int n, uint64_t ms) {
  for (uint64_t t = 0; g_con.prompts < n && t < ms; t++) dly_tsk(1);
  return g_con.prompts >= n;
}

// The card manager, the file layer, the card at d: and the interactive shell at its first prompt.
void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
  g_con = console_t{"", 0, 0, 0, 0, 0};
  g_root = quvsh_start_on_device(nullptr, con_getc, con_putc, con_flush);
  if (!g_root) __builtin_trap();
  g_con.shell = g_root->task;
  trim_commands();
  snprintf(g_root->cwd, sizeof g_root->cwd, "d:\\");
  if (!wait_prompts(1, 5000)) __builtin_trap();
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
  int next = g_con.prompts + 1;
  g_con.typed = "d:\\s.ash\r";
  g_con.pos = 0;
  if (!wait_prompts(next, RUN_MS)) {
    g_stopping = true;
    wait_prompts(next, STOP_MS);
    for (int i = 0; i < CTRL_C_TRIES && g_con.prompts < next; i++) {
      g_con.ctrl_c = 1;
      wait_prompts(next, 100);
    }
    if (!wait_prompts(next, RETURN_MS)) __builtin_trap();   // the shell did not come back
  }
  g_con.ctrl_c = 0;
  g_stopping = false;
  dly_tsk(10);   // the shell settles at its prompt
  if (strlen(quvsh_parse_error()) >= QUVSH_ERROR_LEN) __builtin_trap();
  const quvsh_stats_t& s = quvsh_stats;
  if (s.env_created - s.env_destroyed != 1 || s.env_list != g_root || g_root->next) __builtin_trap();
  if (s.pipes_created != s.pipes_deleted || s.files_opened != s.files_closed) __builtin_trap();
  if (fuzz_task::pool1_free() != before) __builtin_trap();
  // No file of the file layer is left open: the library unmounts the card only when none is,
  if (pf_unmount('d', 0) != 0 || pf_mount('d') != 0) __builtin_trap();
  // and all the layer's handles can be had, on the script's file. A script may have removed its own
  // file (made again here) or put a directory in its place (the unmount then had to do).
  if (!readable(SCRIPT))
    if (FF_FILE* f = ff_fopen(SCRIPT, "w")) ff_fclose(f);
  if (!readable(SCRIPT)) return;
  FF_FILE* open[FF_MAX_OPEN];
  for (FF_FILE*& h : open)
    if (!(h = ff_fopen(SCRIPT, "r"))) __builtin_trap();
  for (FF_FILE* h : open) ff_fclose(h);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_task::run(setup, run_script, &in);
  return 0;
}

// For the shell's targets: an environment as the interactive shell's, on the target's own console
// (without a task of its own), with its history ring; both from pool 1. Runs in the job task.
// And for the targets that type lines at the interactive shell itself: a console of the target's own
// for it (the lines typed, Ctrl-C presses, the prompts counted), and the gate that decides which of the
// shell's commands run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "quvsh.h"
#include "src/storage/ff.h"

namespace fuzz_shell {

inline quvsh_env* console_env(quvsh_getc_fn getc, quvsh_putc_fn putc, quvsh_flush_fn flush) {
  VP block = nullptr;
  if (pget_mpl(1, sizeof(quvsh_env), &block) != E_OK) __builtin_trap();
  auto* env = static_cast<quvsh_env*>(block);
  memset(env, 0, sizeof *env);
  for (int i = 0; i < QUVSH_ARG_SLOTS; i++) env->argv[i] = env->args[i];
  env->in_flags = env->out_flags = QUVSH_IO_CONSOLE;
  env->getc = getc;
  env->putc = putc;
  env->flush = flush;
  strcpy(env->cwd, "a:\\");
  env->history = quvsh_history_create();
  if (!env->history) __builtin_trap();
  return env;
}

// ---- The interactive shell on a console of the target's own ----

// The line typed at the prompt, then nothing until Ctrl-C is pressed. The shell is at its prompt
// when its own task waits for a key with nothing left typed (a command's output, or the echo of a
// line holding "> ", is no prompt); each such wait counts once. With `out` set, everything printed on
// the console goes there too.
struct console_t {
  const char* typed;
  size_t pos;
  int ctrl_c;   // presses not yet read
  ID shell;     // the interactive shell's task
  int prompts;
  std::string* out;
};
inline console_t g_con;

inline int con_take(char* c) {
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

inline int con_getc(void*, char* c, int timeout_ms) {
  bool waiting = false;
  for (;;) {
    int r = con_take(c);
    if (r >= 0 || timeout_ms > 0) {
      if (r < 0) tslp_tsk(timeout_ms);
      return r;
    }
    ID self = 0;
    get_tid(&self);
    if (!waiting && self == g_con.shell) g_con.prompts++;
    waiting = true;
    tslp_tsk(1);
  }
}

inline int con_putc(void*, int c, int) {
  if (g_con.out && c != 0) g_con.out->push_back(char(c));
  return 0;
}
inline int con_flush(void*) { return 0; }

inline bool wait_prompts(int n, uint64_t ms) {
  for (uint64_t t = 0; g_con.prompts < n && t < ms; t++) dly_tsk(1);
  return g_con.prompts >= n;
}

// The interactive shell started on the console, at its first prompt; its root environment (its
// current directory `cwd`), or null when it does not start within first_prompt_ms.
inline quvsh_env* start_console_shell(const char* cwd, uint64_t first_prompt_ms) {
  g_con = console_t{"", 0, 0, 0, 0, nullptr};
  quvsh_env* root = quvsh_start_on_device(nullptr, con_getc, con_putc, con_flush);
  if (!root) return nullptr;
  g_con.shell = root->task;
  snprintf(root->cwd, sizeof root->cwd, "%s", cwd);
  return wait_prompts(1, first_prompt_ms) ? root : nullptr;
}

// How long a line may run: run_ms, then the gate's commands end as they start (a loop ends between
// two commands) for stop_ms, then Ctrl-C, once each 100 ms ctrl_c_tries times at most, and the prompt
// must be back within return_ms after that.
struct line_limits {
  uint64_t run_ms, stop_ms;
  int ctrl_c_tries;
  uint64_t return_ms;
};

inline bool g_stopping = false;

// Types `typed` (ending with a carriage return) at the prompt; false when the shell does not come back.
// What it has not read of the line by then is not typed.
inline bool run_line(const char* typed, const line_limits& lim) {
  int next = g_con.prompts + 1;
  g_con.typed = typed;
  g_con.pos = 0;
  bool back = wait_prompts(next, lim.run_ms);
  if (!back) {
    g_stopping = true;
    wait_prompts(next, lim.stop_ms);
    for (int i = 0; i < lim.ctrl_c_tries && g_con.prompts < next; i++) {
      g_con.ctrl_c = 1;
      wait_prompts(next, 100);
    }
    back = wait_prompts(next, lim.return_ms);
  }
  g_con.ctrl_c = 0;
  g_con.typed = "";   // the caller's text ends with its call
  g_con.pos = 0;
  g_stopping = false;
  return back;
}

// What the lines left behind at the prompt that they must not have, or null: only the shell's own
// environment is left, every pipe and redirected file is closed, the last parse error fits its
// buffer, and no file of the file layer is left open (all its handles can be had on `probe`, a
// file that opens; without one the target judges that itself).
inline const char* leftover(const quvsh_env* root, const char* probe) {
  if (strlen(quvsh_parse_error()) >= QUVSH_ERROR_LEN) return "a parse error past its buffer";
  const quvsh_stats_t& s = quvsh_stats;
  if (s.env_created - s.env_destroyed != 1 || s.env_list != root || root->next) return "an environment left";
  if (s.pipes_created != s.pipes_deleted) return "a pipe left";
  if (s.files_opened != s.files_closed) return "a redirected file left open";
  if (!probe) return nullptr;
  FF_FILE* open[FF_MAX_OPEN];
  int got = 0;
  for (FF_FILE*& h : open) got += (h = ff_fopen(probe, "r")) != nullptr;
  for (FF_FILE* h : open)
    if (h) ff_fclose(h);
  return got == FF_MAX_OPEN ? nullptr : "a file of the file layer left open";
}

// ---- Which commands run ----

// Every command keeps its place in the table; those a target names keep their handlers (ending at
// once as one stopped with Ctrl-C while g_stopping is set), every other refuses.
struct kept_cmd {
  const char* name;
  quvsh_handler handler;
};
constexpr int KEPT_MAX = 64;
inline kept_cmd g_kept[KEPT_MAX];
inline int g_kept_count = 0;

inline int refused(quvsh_env* env, int, char** argv) {
  quvsh_printf(env, "%s: not run here\n", argv[0]);
  return -1;
}

inline int kept(quvsh_env* env, int argc, char** argv) {
  if (g_stopping) return QUVSH_STATUS_INTERRUPT;
  for (int i = 0; i < g_kept_count; i++)
    if (strcmp(g_kept[i].name, argv[0]) == 0) return g_kept[i].handler(env, argc, argv);
  return -1;
}

inline void gate_commands(const char* const* allowed, size_t count) {
  for (const quvsh_cmd* c = quvsh_cmd_list(); c && c->magic == QUVSH_CMD_MAGIC; c = c->next) {
    auto* rec = const_cast<quvsh_cmd*>(c);
    if (rec->handler == kept || rec->handler == refused) continue;
    bool keep = false;
    for (size_t i = 0; i < count; i++) keep = keep || strcmp(allowed[i], c->name) == 0;
    if (keep && g_kept_count < KEPT_MAX) {
      g_kept[g_kept_count++] = kept_cmd{c->name, c->handler};
      rec->handler = kept;
    } else {
      rec->handler = refused;
    }
  }
}

// Puts the "t" commands named in cmds (records with a name and a handler) behind via, each record
// keeping the command's own handler; every other "t" command is refused. A name no command has is a
// fault of the target.
template <class R, size_t N>
void gate_t_commands(R (&cmds)[N], quvsh_handler via) {
  for (quvsh_t_cmd* r = quvsh_t_cmd_list(); r && r->magic == QUVSH_T_CMD_MAGIC; r = r->next) {
    if (r->handler == via || r->handler == refused) continue;
    quvsh_handler own = r->handler;
    r->handler = refused;
    for (R& c : cmds)
      if (strcmp(c.name, r->name) == 0 && own) {
        c.handler = own;
        r->handler = via;
      }
  }
  for (const R& c : cmds)
    if (!c.handler) __builtin_trap();
}

// ---- Lines typed at the prompt ----

// The input's lines (split at CR or LF) as the operator types them: printable characters only, less
// those in `dropped` (the ones that would make the shell run something else, or two things at once),
// each cut at max_line characters; at most max_lines of them.
inline std::vector<std::string> typed_lines(const uint8_t* data, size_t size, size_t max_lines, size_t max_line,
                                            const char* dropped) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size && lines.size() <= max_lines; i++) {
    char c = char(data[i]);
    if (c == '\n' || c == '\r')
      lines.emplace_back();
    else if (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7f && !strchr(dropped, c) && lines.back().size() < max_line)
      lines.back().push_back(c);
  }
  if (lines.size() > max_lines) lines.resize(max_lines);
  return lines;
}

// A command's words as its handler got them; past its count, none (the shell's slots beyond it hold
// older words).
struct words_t {
  int argc;
  char** argv;
  const char* operator[](int i) const { return i < argc ? argv[i] : ""; }
};

}   // namespace fuzz_shell

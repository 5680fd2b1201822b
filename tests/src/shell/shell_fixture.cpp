/*
 * Plays a scripted operator and a recording terminal for the shell, with all state in the one
 * global g_term. Input calls draw bytes from text that is there at once, then from entries that
 * wait for a prompt and a delay. Output calls append to the record and count the prompts in it,
 * and that count releases the next entry. A shell can run as a task of a booted board, or single
 * commands can run on an environment allocated from pool 1, which must exist by then.
 */
#include "shell_fixture.h"
#include "harness.h"

#include <cstdio>
#include <cstring>
#include <sstream>

fake_terminal g_term;

// The next typed byte, or -1 when the operator has not typed it yet.
static int next_typed() {
  fake_terminal& t = g_term;
  if (t.pos < t.input.size()) return static_cast<uint8_t>(t.input[t.pos++]);
  if (t.entry >= t.typed.size()) return -1;
  typed_entry& e = t.typed[t.entry];
  if (t.entry_pos == 0) {
    // An entry uses up all prompts shown so far, so two prompts in a row still release one entry.
    if (e.after_prompt && t.prompts <= t.prompts_used) return -1;
    // Zero means the delay has not begun; it runs from the first poll after the prompt, not from
    // the prompt itself.
    if (t.ready_at == 0) t.ready_at = harness_ms() + static_cast<uint64_t>(e.delay_ms);
    if (harness_ms() < t.ready_at) return -1;
    if (e.after_prompt) t.prompts_used = t.prompts;
  }
  int c = static_cast<uint8_t>(e.text[t.entry_pos++]);
  if (t.entry_pos >= e.text.size()) {
    t.entry++;
    t.entry_pos = 0;
    t.ready_at = 0;
  }
  return c;
}

int fake_getc(void*, char* c, int timeout_ms) {
  for (;;) {
    int b = next_typed();
    if (b >= 0) {
      *c = static_cast<char>(b);
      return b;
    }
    // With a positive timeout one full wait ends the call, and a byte that became due meanwhile is
    // left for the next call.
    if (timeout_ms > 0) {
      tslp_tsk(timeout_ms);
      return -1;
    }
    tslp_tsk(10);
  }
}

int fake_putc(void*, int c, int) {
  g_term.output.push_back(static_cast<char>(c));
  size_t n = g_term.output.size();
  // The record is examined rather than the call, because '>' and the blank arrive in separate
  // calls.
  if (n >= 2 && g_term.output[n - 2] == '>' && g_term.output[n - 1] == ' ') g_term.prompts++;
  return 0;
}

int fake_flush(void*) { return 0; }

void make_pool1() {
  T_CMPL pk{};
  pk.mplatr = TA_TFIFO;
  pk.mplsz = 16 * 1024 * 1024;
  pk.mpl = dram_ptr(0xc1000000);
  cre_mpl(1, &pk);
}

SIZE pool1_free() {
  T_RMPL r{};
  ref_mpl(1, &r);
  return r.fmplsz;
}

quvsh_env* make_console_env() {
  VP block = nullptr;
  pget_mpl(1, sizeof(quvsh_env), &block);
  auto* env = static_cast<quvsh_env*>(block);
  memset(env, 0, sizeof *env);
  for (int i = 0; i < QUVSH_ARG_SLOTS; i++) env->argv[i] = env->args[i];
  env->in_flags = env->out_flags = QUVSH_IO_CONSOLE;
  env->getc = fake_getc;
  env->putc = fake_putc;
  env->flush = fake_flush;
  strcpy(env->cwd, "a:\\");
  return env;
}

std::string term_text() {
  std::string s;
  for (char c : g_term.output)
    if (c) s.push_back(c);
  return s;
}

namespace {
std::vector<typed_entry> g_typed_lines;
void typed_shell_task(VP_INT) {
  make_pool1();
  g_term = fake_terminal{};
  g_term.typed = g_typed_lines;
  quvsh_start_on_device(nullptr, fake_getc, fake_putc, fake_flush);
  harness_first_task_done();
  slp_tsk();
}
}   // namespace

std::string shell_typed(const std::string& typed, uint64_t ms, bool chip) {
  g_typed_lines.clear();
  size_t start = 0;
  for (size_t i = 0; i < typed.size(); i++) {
    // The CR stays in its entry, and text after the last CR is dropped: "ls\rx" queues only
    // "ls\r".
    if (typed[i] != '\r') continue;
    g_typed_lines.push_back(typed_entry{typed.substr(start, i + 1 - start), true, 20});
    start = i + 1;
  }
  harness_options opt;
  opt.chip_timer = chip;
  harness_boot(typed_shell_task, 0, opt);
  harness_run_ms(ms);
  std::string out = term_text();
  size_t p = out.find("type 'help' for help\r\n\r\n");
  // 24 is the length of the text searched for, including both line ends.
  return p == std::string::npos ? out : out.substr(p + 24);
}

line_result shell_run_line(quvsh_env* env, const std::string& line) {
  static size_t seen = 0;
  std::istringstream words(line);
  std::string w;
  env->argc = 0;
  while (words >> w && env->argc < QUVSH_ARG_SLOTS) snprintf(env->args[env->argc++], QUVSH_NAME_LEN, "%s", w.c_str());
  quvsh_run_command(env);
  std::string all = term_text();
  if (seen > all.size()) seen = 0;   // a new terminal
  line_result r{env->status, all.substr(seen)};
  seen = all.size();
  return r;
}

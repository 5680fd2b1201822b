// quvsh, the console shell: built-in command records, the 't' test sub-command registry, shell
// environments with their streams, and the entries the rest of the system calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"
#include "quvsh_tree.h"

struct quvsh_env;
struct FF_FILE;

using quvsh_handler = int (*)(quvsh_env* env, int argc, char** argv);

constexpr uint32_t QUVSH_CMD_MAGIC = 0x2315679fu;
constexpr uint32_t QUVSH_T_CMD_MAGIC = 0x9385671au;
// The status of a command stopped with Ctrl-C; loops and if statements stop when they see it.
constexpr int QUVSH_STATUS_INTERRUPT = static_cast<int>(0xfac6804fu);

struct quvsh_cmd {
  uint32_t magic;
  const char* name;
  quvsh_handler handler;
  const quvsh_cmd* next;
};

// Test sub-command record. Packed: walkers make no assumption about its alignment.
struct __attribute__((packed)) quvsh_t_cmd {
  uint32_t magic;
  const char* name;
  quvsh_handler handler;
  quvsh_t_cmd* next;
};

struct quvsh_pipe;
struct quvsh_history;

// Stream flag bits of an environment's input and output.
constexpr uint32_t QUVSH_IO_CONSOLE = 0x1;
constexpr uint32_t QUVSH_IO_PIPE = 0x10;
constexpr uint32_t QUVSH_IO_OWN_FILE = 0x100;      // opened here: closed here
constexpr uint32_t QUVSH_IO_PARENT_FILE = 0x200;   // the parent's: left open

using quvsh_getc_fn = int (*)(void* device, char* c, int timeout_ms);
using quvsh_putc_fn = int (*)(void* device, int c, int unused);
using quvsh_flush_fn = int (*)(void* device);

constexpr size_t QUVSH_TASK_STACK = 32 * 1024;
constexpr PRI QUVSH_TASK_PRI = 120;
constexpr int QUVSH_CWD_LEN = 256;
// What a root shell keeps of the bytes typed while it waits for a command: as much as the console
// UART's own receive ring holds.
constexpr int QUVSH_TYPED_AHEAD = 1024;
// Blocks of the cached heap a command holds while it runs (a copy buffer): given back with the
// environment when the command is stopped before it lets them go.
constexpr int QUVSH_HELD_BLOCKS = 4;
constexpr ID QUVSH_HELD_POOL = 1;
// How many scripts may run inside one another: a script that runs itself would otherwise take every
// task of the system before it failed.
constexpr int QUVSH_SCRIPT_NESTING = 8;

// One block from the cached heap per shell task: the task's own stack, then the fields.
struct quvsh_env {
  uint8_t stack[QUVSH_TASK_STACK];
  ID task;
  uint8_t saved_name_mode;
  quvsh_env* parent;
  quvsh_env* next;
  quvsh_cmd_node* node;
  quvsh_cmd_node* body;
  // The tree of the script file this task runs, while it runs it: a task stopped with Ctrl-C never
  // frees it itself, so whoever destroys the environment does.
  quvsh_cmd_node* script;
  char args[QUVSH_ARG_SLOTS][QUVSH_NAME_LEN];
  int argc;
  char* argv[QUVSH_ARG_SLOTS];
  int background;
  quvsh_history* history;
  int status;
  char cwd[QUVSH_CWD_LEN];
  void* device;
  uint32_t in_flags;
  quvsh_getc_fn getc;
  FF_FILE* in_file;
  quvsh_pipe* in_pipe;
  uint32_t out_flags;
  quvsh_putc_fn putc;
  quvsh_flush_fn flush;
  FF_FILE* out_file;
  FF_FILE* append_file;
  quvsh_pipe* out_pipe;
  // Bytes typed at a root shell while its command ran, in the order typed, for its next line.
  uint8_t typed_ahead[QUVSH_TYPED_AHEAD];
  int typed_ahead_first;
  int typed_ahead_count;
  void* held[QUVSH_HELD_BLOCKS];
  // Set on a whole tree of environments at once when it is stopped (Ctrl-C, or a script ending its
  // jobs): the environment whose stop takes this one, and whether the stopper has yet to end its
  // task. An environment of such a tree starts nothing more, and a task of it that notices waits to
  // be ended, so that the tree cannot grow or tidy itself up beside its stopper.
  quvsh_env* stop_owner;
  bool stop_pending;
  // Ended by such a stop: whoever waits for it takes it as interrupted, and stops what it started.
  bool stopped;
  // The task waiting in quvsh_wait for this one to end (0: none yet). Only it is woken at the end:
  // the parent environment's own task may be the left side of a pipeline, inside a command's wait
  // (a driver's request), which a release would cut short.
  ID waiter;
};

struct quvsh_stats_t {
  unsigned long env_created;
  unsigned long env_destroyed;
  unsigned long pipes_created;
  unsigned long pipes_deleted;
  unsigned long files_opened;
  unsigned long files_closed;
  quvsh_env* env_list;
  int history_loaded;
  unsigned long tasks_refused;   // commands that could not start: every task was taken
};
extern quvsh_stats_t quvsh_stats;

// Core (command table, streams, registry).
void quvsh_init();
quvsh_handler quvsh_cmd_find(const char* name);
const quvsh_cmd* quvsh_cmd_list();
int quvsh_printf(quvsh_env* env, const char* format, ...) __attribute__((format(printf, 2, 3)));
int quvsh_printf_self(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A text to the command's file or console, never into the pipe of a pipeline it is the left side of
// (what a command reports about the command it ran, not that command's output).
int quvsh_write_beside_pipe(quvsh_env* env, const char* text);
quvsh_env* quvsh_env_self();
quvsh_env* quvsh_env_of_task(ID task);   // the environment whose task it is, or none
int quvsh_write(quvsh_env* env, const void* buffer, int n);
// As quvsh_write, for bytes that are data rather than text: a final NUL reaches a file as well.
int quvsh_write_data(quvsh_env* env, const void* buffer, int n);
int quvsh_read(quvsh_env* env, void* buffer, int n, int timeout_ms);
int quvsh_read_blocking(quvsh_env* env, void* buffer, int n);
int quvsh_flush(quvsh_env* env);
int quvsh_gets(quvsh_env* env, char* buffer, int size, int echo, int mask);
void quvsh_run_command(quvsh_env* env);   // looks argv[0] up and runs it, storing the status

void quvsh_t_cmd_link_static();
int quvsh_t_cmd_add(const char* name, quvsh_handler handler);
// What "poweroff yes" runs before the power goes, as the power key's handling will: a subsystem with
// data under way (a recording's open file) ends it, telling the console. At most 4, registered at
// start-up; -1 when full.
using quvsh_poweroff_hook = void (*)(quvsh_env* env);
int quvsh_poweroff_hook_add(quvsh_poweroff_hook hook);
// A subsystem above the shell gives one of the constant records its handler when it starts.
int quvsh_t_cmd_bind(const char* name, quvsh_handler handler);
quvsh_t_cmd* quvsh_t_cmd_list();
int quvsh_t_cmd_remove(const char* name, quvsh_handler handler);

// The console device: UART 0.
int quvsh_console_getc(void* device, char* c, int timeout_ms);
int quvsh_console_putc(void* device, int c, int unused);
int quvsh_console_flush(void* device);

// Tasks, pipes, redirections and jobs.
void quvsh_start(int run_script);
quvsh_env* quvsh_spawn(quvsh_env* parent, quvsh_cmd_node* node);
int quvsh_exec(quvsh_env* env, quvsh_cmd_node* node);
int quvsh_wait(quvsh_env* env, quvsh_env* child);
// Waits for a child the caller started and destroys it with what it left running; its status.
int quvsh_wait_destroy(quvsh_env* env, quvsh_env* child);
// kill of a task: a shell task stops with everything it started (its commands, pipes, scripts and
// jobs), as Ctrl-C stops the command it interrupts; any other task alone. The kernel's result for the
// task (E_ILUSE for the caller's own task or a shell task the caller runs under).
ER quvsh_stop_task(ID tid);
// For a command that watched the console for a key to stop at (through a receive callback of the UART):
// the key was its own, so neither it nor what came before it is kept for the shell's next line.
void quvsh_console_key_taken(quvsh_env* env);
// Releases what the environment's task opened, took and parsed, whether it ended or was stopped.
void quvsh_env_destroy(quvsh_env* env);
// A block of the cached heap held by the command of env (nullptr when none is free, or env holds
// QUVSH_HELD_BLOCKS already), and its release.
void* quvsh_hold_block(quvsh_env* env, size_t size);
void quvsh_let_go_block(quvsh_env* env, void* block);
// A command's working buffer of the cached heap, aligned to `align` (a power of two) and released on
// scope exit. It is held by the calling task's shell environment, which gives it back should the
// command be stopped (no destructor of a stopped task's frames runs); outside a shell, or with the
// environment's slots all taken, it comes from the pool alone. p is nullptr when memory ran out.
struct quvsh_buf {
  uint8_t* p = nullptr;
  void* raw = nullptr;
  quvsh_env* held_by = nullptr;
  quvsh_buf(uint64_t size, uint32_t align);
  ~quvsh_buf();
  quvsh_buf(const quvsh_buf&) = delete;
  quvsh_buf& operator=(const quvsh_buf&) = delete;
};
[[noreturn]] void quvsh_interactive(quvsh_env* env);
int quvsh_reap_jobs(quvsh_env* env);
int quvsh_kill_later(quvsh_env* env);
int quvsh_kill(quvsh_env* env);
quvsh_env* quvsh_start_on_device(void* device, quvsh_getc_fn getc, quvsh_putc_fn putc, quvsh_flush_fn flush);
// The command line of an environment as jobs and task names show it: its words each followed by a
// blank, at most 63 characters; "quvsh" for an interactive shell.
void quvsh_env_line(const quvsh_env* env, char* out, size_t size);

// Line editor and history.
int quvsh_line_edit(quvsh_env* env, char* buffer, int size, int echo);
int quvsh_history_load(quvsh_env* env);
void quvsh_history_save(quvsh_env* env);
quvsh_history* quvsh_history_create();

// Small commands.
int quvsh_cmd_t(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_help(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_history(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_jobs(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_yyinfo(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_echo(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_true(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_false(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_test(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_eval(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_pref(quvsh_env* env, int argc, char** argv);

// Task, kernel-object and system commands, and the calendar clock's date.
int quvsh_cmd_ps(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_kill(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_suspend(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_resume(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_nice(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_sleep(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_time(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_trap(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_reboot(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_poweroff(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_reset(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_sysmon(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_mesg(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_ver(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_vin(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_usbclass(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_ffuc(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_morph(quvsh_env* env, int argc, char** argv);
int quvsh_cmd_date(quvsh_env* env, int argc, char** argv);

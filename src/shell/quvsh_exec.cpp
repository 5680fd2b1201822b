// Shell tasks: every command, pipeline member, parenthesised list, script and the interactive shell
// runs in a task of its own, owned by an environment. This file creates and destroys environments with
// their redirections and pipes, executes parse trees, waits (with Ctrl-C) and reports background jobs.
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "src/storage/task_bufs.h"
#include "src/system/printk.h"
#include "quvsh.h"
#include "quvsh_file.h"
#include "quvsh_names.h"
#include "quvsh_pipe.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/tskstat.h"

namespace {

const char* const STARTUP_SCRIPTS[] = {
    "a:\\autoexec.ash",
    "a:\\autoexec.tcl",
    "b:\\autoexec.ash",
    "b:\\autoexec.tcl",
    "c:\\autoexec.ash",
    "c:\\autoexec.tcl",
    "d:\\autoexec.ash",
    "d:\\autoexec.tcl",
    "e:\\autoexec.ash",
    "e:\\autoexec.tcl",
    "f:\\autoexec.ash",
    "f:\\autoexec.tcl",
    "g:\\autoexec.ash",
    "g:\\autoexec.tcl",
    "l:\\autoexec.ash",
    "l:\\autoexec.tcl",
    "z:\\autoexec.ash",
    "z:\\autoexec.tcl",
    nullptr,
};

constexpr char CTRL_C = 0x03;

struct background_tree {
  quvsh_env* owner;
  quvsh_cmd_node* root;
};
background_tree g_background_trees[32];

bool keep_background_tree(quvsh_env* owner, quvsh_cmd_node* root) {
  for (background_tree& t : g_background_trees) {
    if (!t.root) {
      t = background_tree{owner, root};
      return true;
    }
  }
  return false;
}

void shell_task(VP_INT exinf);

bool task_ended(ID tid) {
  T_RTSK r{};
  return ref_tsk(tid, &r) != E_OK || r.tskstat == TTS_DMT;
}

bool is_dev_null(const char* name) { return strcmp(name, "/dev/null") == 0 || strcmp(name, "\\dev\\null") == 0; }

// Counted before it is closed: a close cut short by a stop is finished with the task's files.
void close_counted(FF_FILE* f) {
  if (!f) return;
  quvsh_stats.files_closed++;
  quvsh_file_close(f);
}

// Takes the pointer out of its field first, so that a destroy cut short and done again closes
// nothing twice.
void close_field(FF_FILE** field) {
  FF_FILE* f = *field;
  *field = nullptr;
  close_counted(f);
}

void list_append(quvsh_env* env) {
  loc_cpu();
  // Made by a task of a tree being stopped after the mark was set: the stop takes it too.
  env->stop_owner = env->parent ? env->parent->stop_owner : nullptr;
  env->stop_pending = env->stop_owner != nullptr;
  env->stopped = env->stop_owner != nullptr;
  quvsh_env** p = &quvsh_stats.env_list;
  while (*p) p = &(*p)->next;
  *p = env;
  unl_cpu();
}

void list_remove(quvsh_env* env) {
  loc_cpu();
  for (quvsh_env** p = &quvsh_stats.env_list; *p; p = &(*p)->next) {
    if (*p == env) {
      *p = env->next;
      break;
    }
  }
  unl_cpu();
}

bool descends_from(const quvsh_env* e, const quvsh_env* ancestor) {
  for (const quvsh_env* p = e->parent; p; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

// True when e descends from env through env's pipe: the right side of env's pipeline (and what that
// side started). Its own parent waits for it and releases it.
bool pipe_reader_of(const quvsh_env* e, const quvsh_env* env) {
  const quvsh_env* c = e;
  while (c->parent && c->parent != env) c = c->parent;
  return c->parent == env && env->out_pipe && c->in_pipe == env->out_pipe;
}

bool being_stopped(const quvsh_env* env) { return env->stop_owner != nullptr; }

// A task of a tree being stopped touches nothing more (no command started, no child destroyed, no
// tree freed): its stopper ends it here.
[[noreturn]] void wait_to_be_ended() {
  for (;;) slp_tsk();
}

// Marks top (when with_top) and the environments that descend from it, all at once with the CPU
// locked, as taken by owner's stop: from here on none of them starts a command, so the tree cannot
// grow while it is stopped, however deep it is. A mark set by an inner stop under way is taken over.
void mark_for_stop(quvsh_env* owner, quvsh_env* top, bool with_top, bool keep_pipe_readers) {
  loc_cpu();
  for (quvsh_env* e = quvsh_stats.env_list; e; e = e->next) {
    bool taken = with_top && e == top;
    if (descends_from(e, top) && !(keep_pipe_readers && pipe_reader_of(e, top))) taken = true;
    if (!taken) continue;
    e->stop_owner = owner;
    e->stop_pending = true;
    e->stopped = true;
  }
  unl_cpu();
}

// The environment whose task calls: the one a wait or an execution works for. A pipeline's right
// side is waited for by the task that runs the pipeline, not by the left side it descends from.
quvsh_env* calling_env(quvsh_env* env) {
  quvsh_env* self = quvsh_env_self();
  return self ? self : env;
}

bool in_list(const quvsh_env* env) {
  bool found = false;
  loc_cpu();
  for (const quvsh_env* e = quvsh_stats.env_list; e && !found; e = e->next) found = e == env;
  unl_cpu();
  return found;
}

// Another task's stop of e is still at work (a kill from elsewhere): e is not the waiter's to
// destroy until that stop has ended every task of its tree. A stopper that was itself ended half way
// leaves its marks to the waiter.
bool stopped_elsewhere(const quvsh_env* e, const quvsh_env* waiter) {
  const quvsh_env* owner = e->stop_owner;
  return owner && owner != waiter && in_list(owner) && !task_ended(owner->task);
}

// Ends the tasks of owner's stop oldest first: a parent is ended before the child it waits for, so
// that it never sees that child end and destroys it beside the stopper. The list is looked at anew
// each time, since a task being ended may still add a child (marked) or destroy one. A task that has
// ended already goes through the stop too: a stopper ended in the middle of its own stop may have
// left it held at the file layer.
void end_marked(const quvsh_env* owner) {
  for (;;) {
    ID tid = 0;
    loc_cpu();
    for (quvsh_env* e = quvsh_stats.env_list; e && !tid; e = e->next) {
      if (e->stop_owner != owner || !e->stop_pending) continue;
      e->stop_pending = false;
      tid = e->task;
    }
    unl_cpu();
    if (!tid) return;
    ff_stop_task(tid);
  }
}

// Destroys the environments of owner's stop newest first, but top and (when asked) the right sides
// of top's pipeline: those have a waiter of their own, which destroys them.
int destroy_marked(const quvsh_env* owner, const quvsh_env* top, bool keep_pipe_readers) {
  int n = 0;
  for (;;) {
    quvsh_env* victim = nullptr;
    for (quvsh_env* e = quvsh_stats.env_list; e; e = e->next)
      if (e != top && e->stop_owner == owner && !(keep_pipe_readers && pipe_reader_of(e, top))) victim = e;
    if (!victim) return n;
    if (!task_ended(victim->task)) ff_stop_task(victim->task);
    quvsh_env_destroy(victim);
    n++;
  }
}

// Terminates the environments that descend from env (oldest first, as end_marked says) and releases
// them newest first, so that no child outlives the environment its streams come from. When a command simply ends, the
// right side of its pipeline is not killed: it reads the end of the pipe and ends by itself.
int kill_descendants(quvsh_env* env, bool keep_pipe_readers) {
  mark_for_stop(env, env, false, keep_pipe_readers);
  end_marked(env);
  return destroy_marked(env, env, keep_pipe_readers);
}

// The right sides of a background pipeline: each starts reading the pipe of the one before it and is
// left to run, as its first command is; the job report destroys them all once none runs. A compound
// statement on the right runs in the caller's task, as in the foreground.
void start_pipe_readers(quvsh_env* writer, quvsh_cmd_node* node) {
  for (quvsh_cmd_node* n = node; n; n = n->pipe) {
    if (n->kind != QUVSH_NODE_COMMAND) {
      quvsh_exec(writer, n);
      return;
    }
    quvsh_env* reader = quvsh_spawn(writer, n);
    if (!reader) return;
    act_tsk(reader->task);
    writer = reader;
  }
}

// A job is done when its task has ended and so has every task started from it that is still there:
// the right sides of its pipeline, which end after it.
bool job_running(const quvsh_env* job) {
  if (!task_ended(job->task)) return true;
  for (const quvsh_env* e = job->next; e; e = e->next)
    if (descends_from(e, job) && !task_ended(e->task)) return true;
  return false;
}

}   // namespace

void quvsh_env_line(const quvsh_env* env, char* out, size_t size) {
  if (env->argc == 0) {
    snprintf(out, size, "quvsh");
    return;
  }
  size_t len = 0;
  out[0] = 0;
  size_t cap = size < QUVSH_NAME_LEN ? size : QUVSH_NAME_LEN;
  for (int i = 0; i < env->argc && len + 1 < cap; i++) {
    int w = snprintf(out + len, cap - len, "%s ", env->argv[i]);
    if (w < 0) break;
    len += static_cast<size_t>(w);
    if (len >= cap) len = cap - 1;
  }
  out[len] = 0;
}

quvsh_env* quvsh_spawn(quvsh_env* parent, quvsh_cmd_node* node) {
  if (parent && being_stopped(parent)) return nullptr;   // quietly: its stopper is at work
  FF_FILE* files[3] = {nullptr, nullptr, nullptr};
  bool detached = false;
  if (node) {
    const char* names[3] = {node->input_name, node->output_name, node->append_name};
    const char* modes[3] = {"r", "w", "a"};
    for (int i = 0; i < 3 && !detached; i++) {
      if (!names[i][0]) continue;
      if (is_dev_null(names[i])) {
        detached = true;
        break;
      }
      files[i] = quvsh_file_open(names[i], modes[i]);
      if (!files[i]) {
        quvsh_printf(parent, "cannot open '%s'!\n", names[i]);
        for (FF_FILE* f : files) close_counted(f);
        return nullptr;
      }
      quvsh_stats.files_opened++;
    }
  }
  quvsh_pipe* pipe = nullptr;
  if (node && node->pipe) {
    pipe = quvsh_pipe_create();
    if (!pipe) {
      if (parent) quvsh_printf(parent, "cannot create pipe!\n");
      for (FF_FILE* f : files) close_counted(f);
      return nullptr;
    }
  }
  VP block = nullptr;
  if (pget_mpl(1, sizeof(quvsh_env), &block) != E_OK) {
    if (parent) quvsh_printf(parent, "out of memory!\n");
    quvsh_pipe_delete(pipe);
    for (FF_FILE* f : files) close_counted(f);
    return nullptr;
  }
  quvsh_stats.env_created++;
  auto* env = static_cast<quvsh_env*>(block);
  if (parent) {
    memcpy(reinterpret_cast<char*>(env) + QUVSH_TASK_STACK, reinterpret_cast<char*>(parent) + QUVSH_TASK_STACK,
           sizeof(quvsh_env) - QUVSH_TASK_STACK);
  } else {
    memset(reinterpret_cast<char*>(env) + QUVSH_TASK_STACK, 0, sizeof(quvsh_env) - QUVSH_TASK_STACK);
  }
  env->next = nullptr;
  env->parent = parent;
  env->node = node;
  env->body = node ? node->body : nullptr;
  env->script = nullptr;   // the parent's is its own
  env->argc = node ? node->argc : 0;
  for (int i = 0; i < QUVSH_ARG_SLOTS; i++) {
    env->argv[i] = env->args[i];
    env->args[i][0] = 0;
  }
  for (int i = 0; i < env->argc; i++) snprintf(env->args[i], QUVSH_NAME_LEN, "%s", node->argv[i]);
  snprintf(env->cwd, sizeof env->cwd, "%s", parent ? parent->cwd : "a:\\");
  env->status = 0;
  env->background = node ? node->background : 0;
  env->in_flags = env->out_flags = 0;
  env->in_file = env->out_file = env->append_file = nullptr;
  env->in_pipe = env->out_pipe = nullptr;
  env->typed_ahead_first = env->typed_ahead_count = 0;   // a child never reads its parent's
  env->waiter = 0;
  for (void*& b : env->held) b = nullptr;   // nor holds its blocks

  if (files[0]) env->in_file = files[0], env->in_flags |= QUVSH_IO_OWN_FILE;
  if (files[1]) env->out_file = files[1], env->out_flags |= QUVSH_IO_OWN_FILE;
  if (files[2]) env->append_file = files[2], env->out_flags |= QUVSH_IO_OWN_FILE;
  if (pipe) env->out_pipe = pipe, env->out_flags |= QUVSH_IO_PIPE;
  if (parent && parent->out_pipe) env->in_pipe = parent->out_pipe, env->in_flags |= QUVSH_IO_PIPE;
  if (!parent) {
    env->in_flags |= QUVSH_IO_CONSOLE;
    env->out_flags |= QUVSH_IO_CONSOLE;
    env->device = nullptr;
    env->getc = quvsh_console_getc;
    env->putc = quvsh_console_putc;
    env->flush = quvsh_console_flush;
  } else {
    // Only files are inherited instead of the console: a pipe side keeps the console bit too, and
    // the stream layer uses the console only when the pipe took nothing.
    if (!env->in_file) {
      if (parent->in_flags & (QUVSH_IO_OWN_FILE | QUVSH_IO_PARENT_FILE)) {
        env->in_file = parent->in_file;
        env->in_flags |= QUVSH_IO_PARENT_FILE;
      } else if ((parent->in_flags & QUVSH_IO_CONSOLE) && !detached) {
        env->in_flags |= QUVSH_IO_CONSOLE;
      }
    }
    if (!env->out_file && !env->append_file) {
      if (parent->out_flags & (QUVSH_IO_OWN_FILE | QUVSH_IO_PARENT_FILE)) {
        env->out_file = parent->out_file;
        env->append_file = parent->append_file;
        env->out_flags |= QUVSH_IO_PARENT_FILE;
      } else if ((parent->out_flags & QUVSH_IO_CONSOLE) && !detached) {
        env->out_flags |= QUVSH_IO_CONSOLE;
      }
    }
  }

  T_CTSK ct{};
  ct.tskatr = TA_HLNG;
  ct.exinf = reinterpret_cast<VP_INT>(env);
  ct.task = reinterpret_cast<FP>(shell_task);
  ct.itskpri = QUVSH_TASK_PRI;
  ct.stksz = QUVSH_TASK_STACK;
  ct.stk = env->stack;
  ER_ID tid = acre_tsk(&ct);
  if (tid <= 0) {
    // No task for this side: everything taken for it goes back, and the caller hears why.
    if (parent) quvsh_printf(parent, "cannot create task!\n");
    quvsh_stats.tasks_refused++;
    for (FF_FILE* f : files) close_counted(f);
    quvsh_pipe_delete(pipe);
    rel_mpl(1, env);
    quvsh_stats.env_destroyed++;
    return nullptr;
  }
  env->task = tid;
  env->saved_name_mode = quvsh_name_mode_set_8bit(tid);
  list_append(env);
  return env;
}

void quvsh_env_destroy(quvsh_env* env) {
  if (!env) return;
  // The task destroying an environment can be stopped in the middle (a script ending its jobs):
  // whoever destroys the environment again finishes what is left.
  if (env->in_flags & QUVSH_IO_OWN_FILE) close_field(&env->in_file);
  if (env->out_flags & QUVSH_IO_OWN_FILE) {
    close_field(&env->out_file);
    close_field(&env->append_file);
  }
  env->in_file = env->out_file = env->append_file = nullptr;
  // What the task still held, stopped in the middle of a command or a script's load, goes back: its
  // files are closed (a file being written keeps what was written), its blocks and parse released.
  ff_close_task_files(env->task);
  ff_end_task_holdings(env->task);
  quvsh_parse_abandon(env->task);
  for (void*& b : env->held) {
    void* block = b;
    b = nullptr;
    if (block) rel_mpl(QUVSH_HELD_POOL, block);
  }
  env->in_pipe = nullptr;
  quvsh_cmd_node* script = env->script;
  env->script = nullptr;
  quvsh_tree_free(script);
  quvsh_pipe* pipe = env->out_pipe;
  env->out_pipe = nullptr;
  quvsh_pipe_delete(pipe);
  list_remove(env);
  quvsh_name_mode_restore(env->task, env->saved_name_mode);
  ID tid = env->task;
  rel_mpl(1, env);
  del_tsk(tid);
  quvsh_stats.env_destroyed++;
}

int quvsh_exec(quvsh_env* env, quvsh_cmd_node* node) {
  if (!node) return 0;
  quvsh_env* self = calling_env(env);
  int status = 0;
  for (quvsh_cmd_node* n = node; n; n = n->next) {
    if (being_stopped(self)) wait_to_be_ended();
    switch (n->kind) {
      case QUVSH_NODE_COMMAND: {
        quvsh_env* child = quvsh_spawn(env, n);
        if (!child) {
          if (being_stopped(self)) wait_to_be_ended();
          // The left side of a pipeline this task runs is being stopped: its right side starts nothing.
          env->status = being_stopped(env) ? QUVSH_STATUS_INTERRUPT : -1;
          return env->status;
        }
        act_tsk(child->task);
        // A background pipeline is left to run whole: the caller waits for none of its sides.
        if (n->pipe && n->background)
          start_pipe_readers(child, n->pipe);
        else if (n->pipe)
          status = quvsh_exec(child, n->pipe);
        if (n->background) {
          status = 0;
        } else {
          status = quvsh_wait_destroy(env, child);
        }
        break;
      }
      case QUVSH_NODE_IF:
        status = quvsh_exec(env, n->payload.ctl.cond);
        if (status == QUVSH_STATUS_INTERRUPT) break;
        if (status == 0) {
          status = quvsh_exec(env, n->payload.ctl.then_list);
        } else {
          status = n->payload.ctl.else_list ? quvsh_exec(env, n->payload.ctl.else_list) : 0;
        }
        if (status != QUVSH_STATUS_INTERRUPT) status = 0;
        break;
      case QUVSH_NODE_WHILE:
      case QUVSH_NODE_UNTIL:
        for (;;) {
          // A loop whose commands cannot start (every task taken, as by a script's background jobs,
          // which keep theirs until the prompt reports them) would print the refusal without end and
          // never wait, holding the processor from the console's Ctrl-C: it ends at the first refusal.
          unsigned long refused = quvsh_stats.tasks_refused;
          status = quvsh_exec(env, n->payload.ctl.cond);
          if (status == QUVSH_STATUS_INTERRUPT || quvsh_stats.tasks_refused != refused) break;
          if (n->kind == QUVSH_NODE_WHILE ? status != 0 : status == 0) break;
          status = quvsh_exec(env, n->payload.ctl.then_list);
          if (status == QUVSH_STATUS_INTERRUPT || quvsh_stats.tasks_refused != refused) break;
        }
        break;
    }
    env->status = status;
    if (status == QUVSH_STATUS_INTERRUPT && n->kind != QUVSH_NODE_COMMAND) break;
  }
  if (env->out_flags & QUVSH_IO_CONSOLE) quvsh_flush(env);
  return env->status;
}

int quvsh_wait(quvsh_env* env, quvsh_env* child) {
  // The shell whose task waits: env itself, or for the right side of a pipeline (env being its left
  // side) the shell running the pipeline, which reads the console for the whole of it.
  quvsh_env* waiter = calling_env(env);
  bool interrupted = false;
  get_tid(&child->waiter);
  for (;;) {
    // Its stopper ends the child too, and destroys it.
    if (being_stopped(waiter)) wait_to_be_ended();
    if (task_ended(child->task) && !stopped_elsewhere(child, waiter))
      return interrupted || child->stopped ? QUVSH_STATUS_INTERRUPT : child->status;
    if (waiter->parent) {
      tslp_tsk(1);
      continue;
    }
    char c = 0;
    // The console device itself: what was typed ahead already is not read again.
    bool console = (waiter->in_flags & QUVSH_IO_CONSOLE) && waiter->getc && !waiter->in_file && !waiter->in_pipe;
    // With the typed-ahead ring full the console is left alone: its bytes wait in the UART's ring and
    // on the line (a long paste loses nothing), and a Ctrl-C behind them is seen once the prompt has
    // taken what came before it.
    if (console && waiter->typed_ahead_count >= QUVSH_TYPED_AHEAD) {
      tslp_tsk(1);
      continue;
    }
    int r = console ? (waiter->getc(waiter->device, &c, 1) < 0 ? -1 : 1) : quvsh_read(waiter, &c, 1, 1);
    if (r == 1 && c == CTRL_C) {
      // The command and everything it started, whatever the nesting of its scripts, parentheses,
      // pipes and jobs, are stopped; the caller destroys them. For a pipeline that is the whole of
      // it, from its first command on.
      quvsh_env* command = child;
      while (command->parent && command->parent != waiter) command = command->parent;
      mark_for_stop(waiter, command, true, false);
      end_marked(waiter);
      interrupted = true;
      // As a terminal flushes its input on an interrupt: what was typed for after the command goes too.
      waiter->typed_ahead_count = 0;
    } else if (r == 1 && console) {
      // A serial line keeps what the operator types while a command runs: the next prompt takes it.
      waiter->typed_ahead[(waiter->typed_ahead_first + waiter->typed_ahead_count) % QUVSH_TYPED_AHEAD] =
          static_cast<uint8_t>(c);
      waiter->typed_ahead_count++;
    } else if (r < 0) {
      // The console gave nothing within its time-out; a waiter without a console sleeps instead.
      if (!(waiter->in_flags & QUVSH_IO_CONSOLE)) tslp_tsk(1);
    } else if (r == 0) {
      tslp_tsk(1);
    }
  }
}

int quvsh_wait_destroy(quvsh_env* env, quvsh_env* child) {
  int status = quvsh_wait(env, child);
  // A child stopped with Ctrl-C never reached its own clean-up: what it started goes with it.
  if (status == QUVSH_STATUS_INTERRUPT) kill_descendants(child, false);
  quvsh_env_destroy(child);
  return status;
}

ER quvsh_stop_task(ID tid) {
  quvsh_env* self = quvsh_env_self();
  loc_cpu();
  quvsh_env* victim = quvsh_env_of_task(tid);
  unl_cpu();
  if (!self || !victim || task_ended(tid)) {
    // Not a shell task with a tree (or one that has ended already): the task alone, its files closed.
    ER er = ff_stop_task(tid);
    if (er == E_OK) ff_close_task_files(tid);
    return er;
  }
  // The tree the caller runs in would end the caller half way through its stop.
  if (victim == self || descends_from(self, victim)) return E_ILUSE;
  mark_for_stop(self, victim, true, false);
  end_marked(self);
  // What no waiter outside the tree destroys: all but the victim (its waiter's, or the job
  // report's) and the right sides of its pipeline (waited for by the task that runs the pipeline).
  destroy_marked(self, victim, true);
  // The stop is over: the waiters take what is left, as interrupted.
  loc_cpu();
  for (quvsh_env* e = quvsh_stats.env_list; e; e = e->next) {
    if (e->stop_owner != self) continue;
    e->stop_owner = nullptr;
    e->stop_pending = false;
  }
  unl_cpu();
  ff_close_task_files(tid);
  return E_OK;
}

void* quvsh_hold_block(quvsh_env* env, size_t size) {
  for (void*& b : env->held) {
    if (b) continue;
    VP block = nullptr;
    if (pget_mpl(QUVSH_HELD_POOL, static_cast<UINT>(size), &block) != E_OK) return nullptr;
    b = block;
    return block;
  }
  return nullptr;
}

void quvsh_let_go_block(quvsh_env* env, void* block) {
  if (!block) return;
  for (void*& b : env->held)
    if (b == block) b = nullptr;
  rel_mpl(QUVSH_HELD_POOL, block);
}

quvsh_buf::quvsh_buf(uint64_t size, uint32_t align) {
  if (!size || !align || (align & (align - 1)) || size >= 0xffffffffull - 2ull * align) return;
  quvsh_env* env = quvsh_env_self();
  if (env && (raw = quvsh_hold_block(env, size_t(size) + align)) != nullptr) {
    held_by = env;
    p = static_cast<uint8_t*>(raw) + (align - reinterpret_cast<uintptr_t>(raw) % align) % align;
    return;
  }
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &raw, uint32_t(size), align, 1) == 0 && aligned)
    p = static_cast<uint8_t*>(aligned);
  else
    raw = nullptr;
}

quvsh_buf::~quvsh_buf() {
  if (held_by)
    quvsh_let_go_block(held_by, raw);
  else if (raw)
    rel_align_buf(raw, 1);
}

void quvsh_console_key_taken(quvsh_env* env) {
  if (!env) return;
  quvsh_env* root = env;
  while (root->parent) root = root->parent;
  // The key may still wait in the device, or the root may have kept it already: both go.
  char c = 0;
  if ((root->in_flags & QUVSH_IO_CONSOLE) && root->getc)
    while (root->getc(root->device, &c, 1) >= 0) {}
  root->typed_ahead_count = 0;
}

namespace {

void shell_task(VP_INT exinf) {
  auto* env = reinterpret_cast<quvsh_env*>(exinf);
  char name[QUVSH_NAME_LEN];
  quvsh_env_line(env, name, sizeof name);
  task_set_name(env->task, name);
  uint8_t mode = quvsh_name_mode_set_8bit(env->task);
  if (env->body) {
    env->status = quvsh_exec(env, env->body);
  } else if (env->argc == 0) {
    quvsh_interactive(env);
  } else {
    size_t len = strlen(env->argv[0]);
    bool script = len > 4 && strcmp(env->argv[0] + len - 4, ".ash") == 0;
    bool ran = false;
    int nesting = 0;
    for (const quvsh_env* p = env->parent; p; p = p->parent)
      if (p->script) nesting++;
    if (script && nesting >= QUVSH_SCRIPT_NESTING) {
      quvsh_printf(env, "-quvsh: %s: scripts nested too deep!\n", env->argv[0]);
      env->status = -1;
      ran = true;
    } else if (script) {
      char dir[QUVSH_CWD_LEN];
      snprintf(dir, sizeof dir, "%s", env->cwd);
      size_t dl = strlen(dir);
      if (dl > 3 && dir[dl - 1] == '\\') dir[dl - 1] = 0;
      if (quvsh_chdir(dir) != 0) {
        env->status = -1;
        ran = true;
      } else {
        // The tree is the environment's as soon as it is made: a stop from here on frees it with it.
        env->script = quvsh_parse_file(env->argv[0]);
        // A file that was read but does not parse: the parser says where, before the shell's own
        // "command not found" (the ROM file system's try below would put its own text in its place).
        bool unparsed = !env->script && strncmp(quvsh_parse_error(), "cannot load", 11) != 0;
        if (unparsed) quvsh_printf(env, "-quvsh: %s: %s\n", env->argv[0], quvsh_parse_error());
        if (!env->script) env->script = quvsh_parse_romfs_file(env->argv[0]);
        if (env->script) {
          env->status = quvsh_exec(env, env->script);
          ran = true;
        } else {
          env->status = -1;
        }
      }
    }
    if (!ran) quvsh_run_command(env);
  }
  // Stopped from outside: the stopper ends this task and destroys what it started.
  if (being_stopped(env)) wait_to_be_ended();
  // The script's background jobs still running point into its tree: they end before it goes.
  kill_descendants(env, true);
  // Taken by an outer stop while it ended its jobs: those it had not ended yet may still read the tree.
  if (being_stopped(env)) wait_to_be_ended();
  quvsh_cmd_node* script = env->script;
  env->script = nullptr;
  quvsh_tree_free(script);
  // What this command wrote is all there will be: the reader sees the end of the pipe.
  quvsh_pipe_close(env->out_pipe);
  if (env->waiter) rel_wai(env->waiter);
  quvsh_name_mode_restore(env->task, mode);
  ext_tsk();
}

}   // namespace

void quvsh_start(int run_script) {
  if (quvsh_stats.env_list) return;
  quvsh_init();
  ID self = 0;
  get_tid(&self);
  uint8_t mode = quvsh_name_mode_set_8bit(self);
  dly_tsk(1000);
  if (run_script) {
    for (int i = 0; STARTUP_SCRIPTS[i]; i++) {
      if (quvsh_file_size(STARTUP_SCRIPTS[i]) < 0) continue;
      printk("execute script: %s ...\n", STARTUP_SCRIPTS[i]);
      quvsh_env* env = quvsh_spawn(nullptr, nullptr);
      if (!env) break;
      snprintf(env->cwd, sizeof env->cwd, "%.3s", STARTUP_SCRIPTS[i]);
      env->argc = 1;
      snprintf(env->args[0], QUVSH_NAME_LEN, "%s", STARTUP_SCRIPTS[i]);
      act_tsk(env->task);
      while (!task_ended(env->task)) dly_tsk(100);
      quvsh_env_destroy(env);
      break;
    }
  }
  quvsh_name_mode_restore(self, mode);
  quvsh_env* shell = quvsh_spawn(nullptr, nullptr);
  if (shell) act_tsk(shell->task);
}

quvsh_env* quvsh_start_on_device(void* device, quvsh_getc_fn getc, quvsh_putc_fn putc, quvsh_flush_fn flush) {
  quvsh_init();
  quvsh_env* env = quvsh_spawn(nullptr, nullptr);
  if (!env) return nullptr;
  env->device = device;
  env->getc = getc;
  env->putc = putc;
  env->flush = flush;
  act_tsk(env->task);
  return env;
}

int quvsh_reap_jobs(quvsh_env* env) {
  int number = 0, running = 0;
  for (quvsh_env* e = env->next; e; e = e->next) {
    number++;
    if (!task_ended(e->task)) {
      running++;
      continue;
    }
    if (e->background && !job_running(e)) {
      char line[QUVSH_NAME_LEN];
      quvsh_env_line(e, line, sizeof line);
      quvsh_printf(env, "[%d] Done\t%s\n", number, line);
      e->background = 0;
    }
  }
  if (running == 0) {
    while (env->next) quvsh_env_destroy(env->next);
    // Lines with background jobs keep their trees until no job of the shell runs any more.
    for (background_tree& t : g_background_trees) {
      if (t.owner == env) {
        quvsh_tree_free(t.root);
        t = background_tree{};
      }
    }
  }
  return running;
}

[[noreturn]] void quvsh_interactive(quvsh_env* env) {
  if (env->putc == quvsh_console_putc) quvsh_write(env, "\x1b[4h", 4);
  char stars[66];
  memset(stars, '*', 65);
  stars[65] = 0;
  quvsh_printf(env, "%s\n", stars);
  quvsh_printf(env, "*%63s*\n", "");
  quvsh_printf(env, "*%27s%s%28s*\n", "", "quvsh ;)", "");
  quvsh_printf(env, "*%63s*\n", "");
  quvsh_printf(env, "%s\n\n", stars);
  int rtos = 0, dsp = 0;
  printk_get_mesg_state(&rtos, &dsp);
  quvsh_printf(env, "rtos mesg %s\n", rtos ? "enabled" : "disabled");
  quvsh_printf(env, "dsp mesg %s\n", dsp ? "enabled" : "disabled");
  quvsh_printf(env, "type 'help' for help\n\n");
  if (!env->history) env->history = quvsh_history_create();
  for (;;) {
    quvsh_reap_jobs(env);
    quvsh_printf(env, "%s> ", env->cwd);
    quvsh_flush(env);
    char line[256];
    memset(line, 0, sizeof line);
    int n = quvsh_line_edit(env, line, 254, 1);
    if (n <= 0) continue;
    quvsh_history_save(env);
    quvsh_cmd_node* tree = quvsh_parse_text(line, static_cast<size_t>(n));
    if (!tree) {
      quvsh_printf(env, "%s\n", quvsh_parse_error());
      continue;
    }
    quvsh_exec(env, tree);
    // A line with a background job keeps its tree until the job report frees it.
    bool background = false;
    for (quvsh_cmd_node* t = tree; t; t = t->next) background |= t->background != 0;
    // (Should the table of such lines be full, the tree stays allocated: a running job still reads it.)
    if (!background)
      quvsh_tree_free(tree);
    else
      keep_background_tree(env, tree);
  }
}

int quvsh_kill_later(quvsh_env* env) {
  int n = 0;
  // Newest first: no environment goes before those started from it, which use its tree and streams.
  while (env->next) {
    quvsh_env* e = env->next;
    while (e->next) e = e->next;
    if (!task_ended(e->task)) ff_stop_task(e->task);
    quvsh_env_destroy(e);
    n++;
  }
  return n;
}

int quvsh_kill(quvsh_env* env) {
  int n = quvsh_kill_later(env);
  ID self = 0;
  get_tid(&self);
  if (env->task != self) ff_stop_task(env->task);
  quvsh_env_destroy(env);
  return n;
}

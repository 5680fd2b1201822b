// The shell's core: the static command table and its lookup, the 't' sub-command registry, and the
// stream layer through which every command reads and prints.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel.h"
#include "quvsh.h"
#include "quvsh_cmd_file.h"
#include "quvsh_cmd_flash.h"
#include "quvsh_cmd_format.h"
#include "quvsh_cmd_mem.h"
#include "quvsh_cmd_storage.h"
#include "quvsh_file.h"
#include "quvsh_pipe.h"

// Finds a command by name, runs it, and carries its input and output. quvsh_run_command looks
// argv[0] up in a linked table and keeps the handler's result in env->status. What a handler
// prints ends in write_streams, which picks files, pipe or console from the environment, and
// quvsh_read does the same for input. The 't' sub-commands are a list of their own: the fixed
// records, then those added at run time, newest first, then a terminator. quvsh_t_cmd_link_static
// has to run before the first quvsh_t_cmd_add, which looks for the last fixed record along those
// links.
quvsh_stats_t quvsh_stats;

namespace {

// The built-in commands in lookup order. Commands of subsystems that are not part of this build are
// absent; each joins at its place in the order when its subsystem is built.
quvsh_cmd g_cmds[] = {
    {QUVSH_CMD_MAGIC, "bp", quvsh_cmd_bp, nullptr},
    {QUVSH_CMD_MAGIC, "cardmgr", quvsh_cmd_cardmgr, nullptr},
    {QUVSH_CMD_MAGIC, "cat", quvsh_cmd_cat, nullptr},
    {QUVSH_CMD_MAGIC, "cd", quvsh_cmd_cd, nullptr},
    {QUVSH_CMD_MAGIC, "chmod", quvsh_cmd_chmod, nullptr},
    {QUVSH_CMD_MAGIC, "config", quvsh_cmd_config, nullptr},
    {QUVSH_CMD_MAGIC, "cp", quvsh_cmd_cp, nullptr},
    {QUVSH_CMD_MAGIC, "cpu", quvsh_cmd_cpu, nullptr},
    {QUVSH_CMD_MAGIC, "date", quvsh_cmd_date, nullptr},
    {QUVSH_CMD_MAGIC, "deletedir", quvsh_cmd_deletedir, nullptr},
    {QUVSH_CMD_MAGIC, "dmesg", quvsh_cmd_dmesg, nullptr},
    {QUVSH_CMD_MAGIC, "dramcfg", quvsh_cmd_dramcfg, nullptr},
    {QUVSH_CMD_MAGIC, "drives", quvsh_cmd_drives, nullptr},
    {QUVSH_CMD_MAGIC, "dsputil", quvsh_cmd_dsputil, nullptr},
    {QUVSH_CMD_MAGIC, "echo", quvsh_cmd_echo, nullptr},
    {QUVSH_CMD_MAGIC, "eeprom", quvsh_cmd_eeprom, nullptr},
    {QUVSH_CMD_MAGIC, "eval", quvsh_cmd_eval, nullptr},
    {QUVSH_CMD_MAGIC, "false", quvsh_cmd_false, nullptr},
    {QUVSH_CMD_MAGIC, "ffuc", quvsh_cmd_ffuc, nullptr},
    {QUVSH_CMD_MAGIC, "format", quvsh_cmd_format, nullptr},
    {QUVSH_CMD_MAGIC, "help", quvsh_cmd_help, nullptr},
    {QUVSH_CMD_MAGIC, "history", quvsh_cmd_history, nullptr},
    {QUVSH_CMD_MAGIC, "ioerr", quvsh_cmd_ioerr, nullptr},
    {QUVSH_CMD_MAGIC, "jobs", quvsh_cmd_jobs, nullptr},
    {QUVSH_CMD_MAGIC, "kill", quvsh_cmd_kill, nullptr},
    {QUVSH_CMD_MAGIC, "ls", quvsh_cmd_ls, nullptr},
    {QUVSH_CMD_MAGIC, "md5", quvsh_cmd_md5, nullptr},
    {QUVSH_CMD_MAGIC, "mesg", quvsh_cmd_mesg, nullptr},
    {QUVSH_CMD_MAGIC, "mkboot", quvsh_cmd_mkboot, nullptr},
    {QUVSH_CMD_MAGIC, "mkdir", quvsh_cmd_mkdir, nullptr},
    {QUVSH_CMD_MAGIC, "morph", quvsh_cmd_morph, nullptr},
    {QUVSH_CMD_MAGIC, "mv", quvsh_cmd_mv, nullptr},
    {QUVSH_CMD_MAGIC, "nanddb", quvsh_cmd_nanddb, nullptr},
    {QUVSH_CMD_MAGIC, "nice", quvsh_cmd_nice, nullptr},
    {QUVSH_CMD_MAGIC, "poweroff", quvsh_cmd_poweroff, nullptr},
    {QUVSH_CMD_MAGIC, "pref", quvsh_cmd_pref, nullptr},
    {QUVSH_CMD_MAGIC, "ps", quvsh_cmd_ps, nullptr},
    {QUVSH_CMD_MAGIC, "pwd", quvsh_cmd_pwd, nullptr},
    {QUVSH_CMD_MAGIC, "ramdisk", quvsh_cmd_ramdisk, nullptr},
    {QUVSH_CMD_MAGIC, "readb", quvsh_cmd_readb, nullptr},
    {QUVSH_CMD_MAGIC, "readl", quvsh_cmd_readl, nullptr},
    {QUVSH_CMD_MAGIC, "readw", quvsh_cmd_readw, nullptr},
    {QUVSH_CMD_MAGIC, "reboot", quvsh_cmd_reboot, nullptr},
    {QUVSH_CMD_MAGIC, "reset", quvsh_cmd_reset, nullptr},
    {QUVSH_CMD_MAGIC, "resume", quvsh_cmd_resume, nullptr},
    {QUVSH_CMD_MAGIC, "rm", quvsh_cmd_rm, nullptr},
    {QUVSH_CMD_MAGIC, "rmdir", quvsh_cmd_rmdir, nullptr},
    {QUVSH_CMD_MAGIC, "savebin", quvsh_cmd_savebin, nullptr},
    {QUVSH_CMD_MAGIC, "sleep", quvsh_cmd_sleep, nullptr},
    {QUVSH_CMD_MAGIC, "sm", quvsh_cmd_sm, nullptr},
    {QUVSH_CMD_MAGIC, "suspend", quvsh_cmd_suspend, nullptr},
    {QUVSH_CMD_MAGIC, "sysmon", quvsh_cmd_sysmon, nullptr},
    {QUVSH_CMD_MAGIC, "t", quvsh_cmd_t, nullptr},
    {QUVSH_CMD_MAGIC, "test", quvsh_cmd_test, nullptr},
    {QUVSH_CMD_MAGIC, "time", quvsh_cmd_time, nullptr},
    {QUVSH_CMD_MAGIC, "touch", quvsh_cmd_touch, nullptr},
    {QUVSH_CMD_MAGIC, "trap", quvsh_cmd_trap, nullptr},
    {QUVSH_CMD_MAGIC, "true", quvsh_cmd_true, nullptr},
    {QUVSH_CMD_MAGIC, "vol", quvsh_cmd_vol, nullptr},
    {QUVSH_CMD_MAGIC, "writeb", quvsh_cmd_writeb, nullptr},
    {QUVSH_CMD_MAGIC, "writel", quvsh_cmd_writel, nullptr},
    {QUVSH_CMD_MAGIC, "writew", quvsh_cmd_writew, nullptr},
    {QUVSH_CMD_MAGIC, "yyinfo", quvsh_cmd_yyinfo, nullptr},
    {QUVSH_CMD_MAGIC, "usbclass", quvsh_cmd_usbclass, nullptr},
    {QUVSH_CMD_MAGIC, "ver", quvsh_cmd_ver, nullptr},
    {QUVSH_CMD_MAGIC, "vin", quvsh_cmd_vin, nullptr},
    {QUVSH_CMD_MAGIC, "corefreq", quvsh_cmd_corefreq, nullptr},
    {QUVSH_CMD_MAGIC, "dramfreq", quvsh_cmd_dramfreq, nullptr},
    {QUVSH_CMD_MAGIC, "idspfreq", quvsh_cmd_idspfreq, nullptr},
    {QUVSH_CMD_MAGIC, "dll", quvsh_cmd_dll, nullptr},
    {QUVSH_CMD_MAGIC, "cleandir", quvsh_cmd_cleandir, nullptr},
    {QUVSH_CMD_MAGIC, "volcfg", quvsh_cmd_volcfg, nullptr},
    {QUVSH_CMD_MAGIC, "nvd", quvsh_cmd_nvd, nullptr},
    {QUVSH_CMD_MAGIC, "nftl", quvsh_cmd_nftl, nullptr},
    {QUVSH_CMD_MAGIC, "firmfl", quvsh_cmd_firmfl, nullptr},
    {QUVSH_CMD_MAGIC, "romfs", quvsh_cmd_romfs, nullptr},
    {0, nullptr, nullptr, nullptr},
};
// Null until the table is linked; quvsh_cmd_list takes that as the sign to link it.
const quvsh_cmd* g_cmd_head = nullptr;

int t_help(quvsh_env* env, int, char**) {
  quvsh_printf(env, "The 't' command is a collection of unit tests.\n");
  return 0;
}
// Until the DSP interface starts and binds its handler to the record.
int t_iavinfo(quvsh_env* env, int, char**) {
  quvsh_printf(env, "iavinfo: the DSP interface is not started\n");
  return -1;
}
// Until the application's host task is made and binds its handler (the one its start registers again).
int t_app(quvsh_env* env, int, char**) {
  quvsh_printf(env, "app: the application is not started\n");
  return -1;
}
int t_img(quvsh_env* env, int, char**) {
  quvsh_printf(env, "img: the image pipeline is not part of this build\n");
  return -1;
}

// The constant part of the registry, then a record without the magic that ends every walk.
quvsh_t_cmd g_t_static[] = {
    {QUVSH_T_CMD_MAGIC, "help", t_help, nullptr},
    {QUVSH_T_CMD_MAGIC, "iavinfo", t_iavinfo, nullptr},
    {QUVSH_T_CMD_MAGIC, "app", t_app, nullptr},
    {QUVSH_T_CMD_MAGIC, "img", t_img, nullptr},
    {0, nullptr, nullptr, nullptr},
};
// The oldest added record points here, so a record's next is not null and quvsh_t_cmd_remove can
// read r->next->magic without a check.
quvsh_t_cmd g_t_terminator = {0, nullptr, nullptr, nullptr};
// Head of the added part of the list, null while nothing is added.
quvsh_t_cmd* g_t_newest = nullptr;
// Found at the first add and kept. The added records hang on its next pointer.
quvsh_t_cmd* g_t_last_static = nullptr;

// Counts the NUL, so the longest text printed in one call is 1023 characters.
constexpr int PRINTF_BUF = 1024;

// Polls memory pool 1 without waiting and gives null when it has no block; what it returns goes
// back with rel_mpl(1, ...).
void* pool1_get(size_t size) {
  VP p = nullptr;
  return pget_mpl(1, static_cast<UINT>(size), &p) == E_OK ? p : nullptr;
}

}   // namespace

// The last command is linked to the zero record, whose missing magic ends both this loop and the
// walk in quvsh_cmd_find. That record must stay last in the table.
void quvsh_init() {
  // Linking is idempotent, so a shell started without the user-interface stage still finds its table.
  for (size_t i = 0; g_cmds[i].magic == QUVSH_CMD_MAGIC; i++) g_cmds[i].next = &g_cmds[i + 1];
  g_cmd_head = g_cmds;
}

const quvsh_cmd* quvsh_cmd_list() {
  if (!g_cmd_head) quvsh_init();
  return g_cmd_head;
}

// The match is exact and case-sensitive, and the first record with the name wins. An unknown name
// gives null.
quvsh_handler quvsh_cmd_find(const char* name) {
  for (const quvsh_cmd* c = quvsh_cmd_list(); c && c->magic == QUVSH_CMD_MAGIC; c = c->next)
    if (strcmp(c->name, name) == 0) return c->handler;
  return nullptr;
}

void quvsh_run_command(quvsh_env* env) {
  // An empty command line has no argv[0] to read; it takes the not-found path with an empty name
  // and status -1.
  quvsh_handler h = env->argc > 0 ? quvsh_cmd_find(env->argv[0]) : nullptr;
  if (!h) {
    quvsh_printf(env, "-quvsh: %s: command not found!\n", env->argc > 0 ? env->argv[0] : "");
    env->status = -1;
    return;
  }
  env->status = h(env, env->argc, env->argv);
}

namespace {

// Formats into the 1 KB buffer on the caller's stack and writes the text with its NUL. A longer text is
// cut to the buffer: it never runs past it.
int vprint(quvsh_env* env, const char* format, va_list ap) {
  char buf[PRINTF_BUF];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  if (n < 0) return -1;
  // vsnprintf returns the length the whole text would have had: for 1500 characters n becomes
  // 1023, and 1024 bytes with the NUL are written.
  if (n >= PRINTF_BUF) n = PRINTF_BUF - 1;
  return quvsh_write(env, buf, n + 1);
}

}   // namespace

// The result counts the NUL where the stream gets it: "ok\n" gives 4 on the console or a pipe, but
// 3 when it goes to a file alone.
int quvsh_printf(quvsh_env* env, const char* format, ...) {
  if (!env) return -1;
  va_list ap;
  va_start(ap, format);
  int r = vprint(env, format, ap);
  va_end(ap);
  return r;
}

quvsh_env* quvsh_env_of_task(ID task) {
  for (quvsh_env* e = quvsh_stats.env_list; e; e = e->next)
    if (e->task == task) return e;
  return nullptr;
}

// Null both when get_tid fails and when the calling task has no environment in the list.
quvsh_env* quvsh_env_self() {
  ID self = 0;
  return get_tid(&self) == E_OK ? quvsh_env_of_task(self) : nullptr;
}

int quvsh_printf_self(const char* format, ...) {
  quvsh_env* env = quvsh_env_self();
  if (!env) return -1;
  va_list ap;
  va_start(ap, format);
  int r = vprint(env, format, ap);
  va_end(ap);
  return r;
}

namespace {

// A text ends in its NUL, which files do not get; data has no terminator, so a final NUL is a byte
// like any other and a file gets it too.
int write_streams(quvsh_env* env, const char* p, int n, bool text, bool to_pipe = true) {
  int count = 0;
  // Only one final NUL is dropped: the 4 bytes of "ok\n" with its NUL give m = 3. Files get m
  // bytes, the pipe and the console n.
  int m = (text && n > 0 && p[n - 1] == 0) ? n - 1 : n;
  if (env->out_file) {
    while (count < m) {
      int w = quvsh_file_write(env->out_file, p + count, m - count);
      if (w <= 0) break;
      count += w;
    }
  }
  if (env->append_file) {
    // The append file gets the whole text again from its start, so the count returned is that of
    // the last stream written, not a sum.
    count = 0;
    while (count < m) {
      int w = quvsh_file_write(env->append_file, p + count, m - count);
      if (w <= 0) break;
      count += w;
    }
  }
  if (to_pipe && env->out_pipe && n > 0) {
    for (int i = 0; i < n; i++) quvsh_pipe_put(env->out_pipe, static_cast<uint8_t>(p[i]));
    count = n;
  }
  // The console is the fallback: it prints only when no file or pipe has taken a byte, which
  // includes a file whose first write failed.
  if ((env->out_flags & QUVSH_IO_CONSOLE) && count == 0 && n > 0 && env->putc) {
    for (int i = 0; i < n; i++) {
      // A terminal needs a CR to return to the first column. The added CRs are not counted in the
      // result.
      if (p[i] == '\n') env->putc(env->device, '\r', 0);
      env->putc(env->device, static_cast<uint8_t>(p[i]), 0);
    }
    count = n;
  }
  return count;
}

}   // namespace

int quvsh_write(quvsh_env* env, const void* buffer, int n) {
  if (!env) return -1;
  return write_streams(env, static_cast<const char*>(buffer), n, true);
}

// Lets a command in a pipeline print to its files or console without the text becoming input of
// the next command.
int quvsh_write_beside_pipe(quvsh_env* env, const char* text) {
  if (!env) return -1;
  return write_streams(env, text, int(strlen(text)) + 1, true, false);
}

// For binary content: the bytes 01 00 reach a file as two bytes here, but as one through
// quvsh_write.
int quvsh_write_data(quvsh_env* env, const void* buffer, int n) {
  if (!env) return -1;
  return write_streams(env, static_cast<const char*>(buffer), n, false);
}

// Tries the file, then the pipe, then the console. The console is read only if the file gave
// nothing and there is no pipe.
int quvsh_read(quvsh_env* env, void* buffer, int n, int timeout_ms) {
  if (!env) return -1;
  auto* p = static_cast<char*>(buffer);
  int count = 0;
  if (env->in_file) {
    while (count < n) {
      int r = quvsh_file_read(env->in_file, p + count, n - count);
      if (r <= 0) break;
      count += r;
    }
  }
  if (env->in_pipe && n > 0) {
    count = 0;
    for (int i = 0; i < n; i++) {
      int b = quvsh_pipe_get(env->in_pipe);
      if (b < 0) break;   // the end of the pipe
      p[count++] = static_cast<char>(b);
    }
  }
  // A pipe's reader never falls back to the console: an empty result is the pipe's end.
  if ((env->in_flags & QUVSH_IO_CONSOLE) && count == 0 && n > 0 && env->getc && !env->in_pipe) {
    for (int i = 0; i < n; i++) {
      // Characters already typed ahead are used up, oldest first, before the device is asked; the
      // index wraps at QUVSH_TYPED_AHEAD.
      if (env->typed_ahead_count > 0) {
        p[count++] = static_cast<char>(env->typed_ahead[env->typed_ahead_first]);
        env->typed_ahead_first = (env->typed_ahead_first + 1) % QUVSH_TYPED_AHEAD;
        env->typed_ahead_count--;
        continue;
      }
      char c = 0;
      // The timeout holds for each character, not for the whole read. A negative result is
      // returned in place of the count, even if characters are already in the buffer.
      int r = env->getc(env->device, &c, timeout_ms);
      if (r < 0) return r;
      p[count++] = c;
    }
  }
  return count;
}

int quvsh_read_blocking(quvsh_env* env, void* buffer, int n) { return quvsh_read(env, buffer, n, 0); }

int quvsh_flush(quvsh_env* env) {
  if (!env) return -1;
  if ((env->out_flags & QUVSH_IO_CONSOLE) && env->flush) env->flush(env->device);
  return 0;
}

// Returns the length without the line end, though the buffer keeps it: "abc" and a CR are stored
// as 4 characters plus the NUL, and the result is 3. Bad arguments give -1.
int quvsh_gets(quvsh_env* env, char* buffer, int size, int echo, int mask) {
  if (!env || !buffer || size < 0) return -1;
  // An equality test, not a flag test: input or output with any other flag set is refused with -2.
  if (env->in_flags != QUVSH_IO_CONSOLE || env->out_flags != QUVSH_IO_CONSOLE) return -2;
  // The parent's task stands still until the rsm_tsk below. Suspensions nest, so no path between
  // the two may return early.
  if (env->parent) sus_tsk(env->parent->task);
  int n = 0;
  // Leaves room for the NUL; a size of 0 or 1 reads nothing.
  while (n < size - 1) {
    char c;
    if (quvsh_read(env, &c, 1, 0) != 1) break;
    buffer[n++] = c;
    // Goes straight to the device, so an echoed LF gets no CR before it. With a mask, the line end
    // is shown as the mask too.
    if (echo) env->putc(env->device, mask ? mask : static_cast<uint8_t>(c), 0);
    if (c == '\r' || c == '\n') break;
  }
  if (size > 0) buffer[n] = 0;
  if (env->parent) rsm_tsk(env->parent->task);
  int len = n;
  if (len > 0 && (buffer[len - 1] == '\r' || buffer[len - 1] == '\n')) len--;
  return len;
}

// ---- 't' sub-commands ----

void quvsh_t_cmd_link_static() {
  // Also points the last fixed record at the zero record, so a call after an add would cut the
  // added records off the walk.
  for (size_t i = 0; g_t_static[i].magic == QUVSH_T_CMD_MAGIC; i++) g_t_static[i].next = &g_t_static[i + 1];
}

quvsh_t_cmd* quvsh_t_cmd_list() { return g_t_static; }

// Changes the handler of a fixed record in place and needs no memory. Added records are not
// searched; an unknown name gives -1.
int quvsh_t_cmd_bind(const char* name, quvsh_handler handler) {
  if (!name || !handler) return -1;
  for (size_t i = 0; g_t_static[i].magic == QUVSH_T_CMD_MAGIC; i++)
    if (strcmp(g_t_static[i].name, name) == 0) {
      g_t_static[i].handler = handler;
      return 0;
    }
  return -1;
}

int quvsh_t_cmd_add(const char* name, quvsh_handler handler) {
  if (!name) return -1;
  if (!handler) return -2;
  auto* rec = static_cast<quvsh_t_cmd*>(pool1_get(sizeof(quvsh_t_cmd)));
  // The name is copied, so the caller's string need not outlive the call.
  char* copy = rec ? static_cast<char*>(pool1_get(strlen(name) + 1)) : nullptr;
  if (!rec || !copy) {
    if (rec) rel_mpl(1, rec);
    // Registration stays best-effort for the callers, but the loss is said.
    quvsh_printf_self("quvsh_t_cmd_add: no memory for '%s'\n", name);
    return 0;
  }
  strcpy(copy, name);
  rec->magic = QUVSH_T_CMD_MAGIC;
  rec->name = copy;
  rec->handler = handler;
  // Adding a and then b gives the order fixed records, b, a, terminator. The record is complete
  // before it is linked, so a walk never meets a half-filled one.
  rec->next = g_t_newest ? g_t_newest : &g_t_terminator;
  // Tasks and interrupt handlers need different lock calls. The memory is taken before the lock,
  // as pool calls are not allowed while the CPU is locked.
  bool task = !sns_ctx();
  if (task)
    loc_cpu();
  else
    iloc_cpu();
  if (!g_t_last_static) {
    quvsh_t_cmd* r = g_t_static;
    // The 4 is the number of fixed records before the zero one and must change with them: if it
    // were too small, the add would unlink the fixed records after that point.
    while (r->next && r->next->magic == QUVSH_T_CMD_MAGIC && r->next >= g_t_static && r->next < g_t_static + 4)
      r = r->next;
    g_t_last_static = r;
  }
  g_t_last_static->next = rec;
  g_t_newest = rec;
  if (task)
    unl_cpu();
  else
    iunl_cpu();
  return 0;
}

// Name and handler must both match, and of duplicates only the newest goes. The search starts
// behind the last fixed record, so fixed ones cannot be removed.
int quvsh_t_cmd_remove(const char* name, quvsh_handler handler) {
  if (!name) return -1;
  loc_cpu();
  quvsh_t_cmd* prev = g_t_last_static;
  quvsh_t_cmd* r = prev ? prev->next : nullptr;
  for (; r && r->magic == QUVSH_T_CMD_MAGIC; prev = r, r = r->next) {
    if (r->handler == handler && strcmp(r->name, name) == 0) {
      prev->next = r->next;
      // If the removed record was the only added one, its next is the terminator and the head goes
      // back to null.
      if (g_t_newest == r) g_t_newest = r->next->magic == QUVSH_T_CMD_MAGIC ? r->next : nullptr;
      // The record is already out of the list, so its memory can be given back after unlocking, as
      // rel_mpl requires.
      unl_cpu();
      rel_mpl(1, const_cast<char*>(r->name));
      rel_mpl(1, r);
      return 0;
    }
  }
  unl_cpu();
  return -1;
}

// For the shell's targets: an environment as the interactive shell's, on the target's own console
// (without a task of its own), with its history ring; both from pool 1. Runs in the job task.
#pragma once

#include <cstring>

#include "kernel.h"
#include "quvsh.h"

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

}   // namespace fuzz_shell

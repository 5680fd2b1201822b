// The built-in commands that serve the shell itself, and the 't' walker over the test registry.
#include <cstdio>
#include <cstring>

#include "quvsh.h"
#include "quvsh_history.h"

// Implements small commands that share one signature and print through the environment they are
// given. The test walker and the help command follow linked lists that end at null or at the first
// node whose magic does not match. The history and job commands work from the parent environment,
// since the state they show hangs there. A test handler receives the arguments shifted by one, so
// its own name is argv[0], and its result is passed back.
int quvsh_cmd_t(quvsh_env* env, int argc, char** argv) {
  quvsh_t_cmd* r = quvsh_t_cmd_list();
  if (argc < 2) quvsh_printf(env, "supported test commands:\n");
  for (; r && r->magic == QUVSH_T_CMD_MAGIC; r = r->next) {
    if (argc < 2) {
      quvsh_printf(env, "\t%s\n", r->name);
    } else if (strcmp(argv[1], r->name) == 0) {
      return r->handler(env, argc - 1, argv + 1);
    }
  }
  if (argc >= 2) quvsh_printf(env, "%s: test command not found!\n", argv[1]);
  return 0;
}

int quvsh_cmd_help(quvsh_env* env, int, char**) {
  quvsh_printf(env, "supported built-in commands:\n");
  int n = 0;
  for (const quvsh_cmd* c = quvsh_cmd_list(); c && c->magic == QUVSH_CMD_MAGIC; c = c->next) {
    // Each name starts at column 8. One of up to 7 characters needs a tab to reach column 16; an
    // 8-character name is already there, and a tab would push the next entry a stop too far.
    quvsh_printf(env, strlen(c->name) <= 7 ? "\t%s\t" : "\t%s", c->name);
    if (++n % 4 == 0) quvsh_printf(env, "\n");
  }
  quvsh_printf(env, "\n");
  return 0;
}

int quvsh_cmd_history(quvsh_env* env, int argc, char** argv) {
  quvsh_history* h = env->parent ? env->parent->history : nullptr;
  if (!h) {
    quvsh_printf(env, "no history\n");
    return 0;
  }
  if (h->oldest < 0) return 0;
  if (argc > 2) {
    quvsh_printf(env, "Usage:\t%s [on|off]\n", argv[0]);
    return 0;
  }
  if (argc == 2) {
    if (strcmp(argv[1], "on") == 0)
      h->enabled = 1;
    else if (strcmp(argv[1], "off") == 0)
      h->enabled = 0;
    return 0;
  }
  int number = 0;
  // The slots form a ring of 256, and head is one past the newest entry. With oldest 254 and head
  // 1, slots 254, 255 and 0 are printed, numbered 0 to 2.
  for (int i = h->oldest; i != h->head; i = i == 255 ? 0 : i + 1) quvsh_printf(env, "%3d %s", number++, h->slots[i]);
  return 0;
}

int quvsh_cmd_jobs(quvsh_env* env, int, char**) {
  if (!env) return -1;
  if (!env->parent) return -2;
  int number = 1;
  // Starts after the parent, so the parent itself is not listed.
  for (quvsh_env* e = env->parent->next; e; e = e->next) {
    char line[QUVSH_NAME_LEN];
    if (e->argc == 0) {
      snprintf(line, sizeof line, "quvsh");
    } else {
      size_t len = 0;
      line[0] = 0;
      for (int i = 0; i < e->argc && len + 1 < sizeof line; i++) {
        int w = snprintf(line + len, sizeof line - len, i ? " %s" : "%s", e->argv[i]);
        if (w < 0) break;
        len += static_cast<size_t>(w);
        // On truncation snprintf returns the length it wanted, not what it wrote. Clamping keeps
        // len inside the buffer and makes the loop condition stop the next pass.
        if (len >= sizeof line) len = sizeof line - 1;
      }
    }
    quvsh_printf(e, "[%d] %s\n", number++, line);
  }
  return 0;
}

int quvsh_cmd_yyinfo(quvsh_env* env, int, char**) {
  quvsh_parse_counts c = quvsh_parse_stats();
  quvsh_printf(env, "cmd mallocs:\t%d\n", static_cast<int>(c.mallocs));
  quvsh_printf(env, "cmd frees:\t%d\n", static_cast<int>(c.frees));
  quvsh_printf(env, "env mallocs:\t%d\n", static_cast<int>(quvsh_stats.env_created));
  quvsh_printf(env, "env frees:\t%d\n", static_cast<int>(quvsh_stats.env_destroyed));
  quvsh_printf(env, "pipe mallocs:\t%d\n", static_cast<int>(quvsh_stats.pipes_created));
  quvsh_printf(env, "pipe frees:\t%d\n", static_cast<int>(quvsh_stats.pipes_deleted));
  quvsh_printf(env, "file opens:\t%d\n", static_cast<int>(quvsh_stats.files_opened));
  quvsh_printf(env, "file closes:\t%d\n", static_cast<int>(quvsh_stats.files_closed));
  return 0;
}

int quvsh_cmd_echo(quvsh_env* env, int argc, char** argv) {
  // A space follows each word except the last, so no trailing blank is printed.
  for (int i = 1; i < argc; i++) quvsh_printf(env, i + 1 < argc ? "%s " : "%s", argv[i]);
  quvsh_printf(env, "\n");
  return 0;
}

int quvsh_cmd_true(quvsh_env*, int, char**) { return 0; }
int quvsh_cmd_false(quvsh_env*, int, char**) { return -1; }

int quvsh_cmd_test(quvsh_env* env, int, char**) {
  quvsh_printf(env, "not implemented!\n");
  return -1;
}

int quvsh_cmd_eval(quvsh_env* env, int, char**) {
  quvsh_printf(env, "not implemented!\n");
  return -1;
}

// Accepts whatever arguments come, prints nothing and reports success.
int quvsh_cmd_pref(quvsh_env*, int, char**) { return 0; }

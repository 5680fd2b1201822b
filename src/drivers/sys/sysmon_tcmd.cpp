// "t sysmon": an operator's watch point for the system monitor. Nothing in the system registers one
// of its own, so this is how a bench session shows the monitor at work: a watch point fed by the
// command for a while, then left silent, so that the hardware watchdog resets the board.
#include <cstdlib>
#include <cstring>

#include "src/shell/quvsh.h"
#include "src/system/sysutil.h"
#include "sysmon.h"

namespace {

constexpr long FEED_LIMIT_MAX_MS = 60000;
constexpr long FEED_SECONDS_MAX = 3600;

bool parse_range(const char* word, long lo, long hi, long* out) {
  long v = 0;
  if (str_to_long_whole(word, &v, 10) < 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

void usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: t %s feed [limit ms] [seconds]\n", name);
  quvsh_printf(env, "       t %s remove [dog]\n", name);
}

// Adds a watched dog with the given limit and barks it twice per limit for the given time; the dog
// stays watched afterwards and falls silent.
int feed(quvsh_env* env, long limit_ms, long seconds) {
  int dog = sysmon_dog_add(static_cast<uint32_t>(limit_ms));
  if (dog < 0) {
    quvsh_printf(env, "sysmon: no free watch point!\n");
    return -1;
  }
  sysmon_dog_enable(dog, 1);
  quvsh_printf(env, "sysmon: dog %d, limit %ld ms, fed for %ld s\n", dog, limit_ms, seconds);
  RELTIM step = static_cast<RELTIM>(limit_ms / 2 > 0 ? limit_ms / 2 : 1);
  SYSTIM start = 0, now = 0;
  get_tim(&start);
  for (;;) {
    sysmon_dog_bark(dog);
    get_tim(&now);
    if (now - start >= static_cast<SYSTIM>(seconds) * 1000u) break;
    dly_tsk(step);
  }
  quvsh_printf(env, "sysmon: dog %d no longer fed\n", dog);
  return 0;
}

int t_sysmon(quvsh_env* env, int argc, char** argv) {
  long a = 0, b = 0;
  if (argc == 4 && strcmp(argv[1], "feed") == 0 && parse_range(argv[2], SYSMON_MIN_MS, FEED_LIMIT_MAX_MS, &a) &&
      parse_range(argv[3], 0, FEED_SECONDS_MAX, &b))
    return feed(env, a, b);
  if (argc == 3 && strcmp(argv[1], "remove") == 0 && parse_range(argv[2], 0, SYSMON_DOGS - 1, &a))
    return sysmon_dog_remove(static_cast<int>(a));
  usage(env, argv[0]);
  return -1;
}

}   // namespace

void sysmon_tcmd_init() { quvsh_t_cmd_add("sysmon", t_sysmon); }

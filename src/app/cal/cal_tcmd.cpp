// `t cal`: the calibration from the console. "run" parses a script as the card check does and starts
// the countdown (or, with "now", runs it at once in the shell's task and prints the text the camera
// shows); "status" prints the status block; "reset" resets a site as a "cal reset SITE" script would.
#include <cstdio>
#include <cstring>

#include "cal.h"
#include "src/app/app.h"
#include "src/shell/quvsh.h"

namespace {

constexpr const char* USAGE =
    "t cal run PATH [now]   parse a calibration script and count down (now: run it at once)\n"
    "t cal status [SITE]    the stored headers, status and result texts\n"
    "t cal reset SITE|all   reset a site's data and status\n";

void print_site(quvsh_env* env, int s) {
  const uint8_t* h = cal_status_block() + 16 * s;
  char text[CAL_STATUS_TEXT_BYTES + 1] = {};
  uint8_t status = 0;
  cal_get_site_status(s, &status, text);
  uint32_t size = uint32_t{h[4]} | uint32_t{h[5]} << 8 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 24;
  quvsh_printf(env, "%2d %-8s device %3u version %u status 0x%02x enable %u size %6u \"%s\"\n", s, cal_site_name(s),
               h[0], h[1], status, h[3], size, text);
}

int run_now(quvsh_env* env) {
  char text[CAL_TEXT_BYTES];
  int answer = cal_run_parsed(text);
  quvsh_printf(env, "cal: %s (%d)\n", text[0] ? text : "(nothing shown)", answer);
  return answer == 0 ? 0 : -1;
}

int t_cal(quvsh_env* env, int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "run") == 0) {
    if (cal_run_script(argv[2]) != 0) {
      quvsh_printf(env, "cal: %s holds no calibration command\n", argv[2]);
      return -1;
    }
    if (argc >= 4 && strcmp(argv[3], "now") == 0) return run_now(env);
    app_timer_register(1, calib_timer_handler);
    quvsh_printf(env, "cal: %s parsed, the countdown runs\n", cal_site_name(cal_parsed_code()));
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "status") == 0) {
    int s = argc >= 3 ? cal_find_site(argv[2]) : CAL_ALL;
    if (s < 0) {
      quvsh_printf(env, "cal: no site %s\n", argv[2]);
      return -1;
    }
    for (int i = s == CAL_ALL ? 1 : s; i <= (s == CAL_ALL ? CAL_SITES - 1 : s); i++) print_site(env, i);
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "reset") == 0) {
    if (cal_find_site(argv[2]) < 0) {
      quvsh_printf(env, "cal: no site %s\n", argv[2]);
      return -1;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "cal reset %s\n", argv[2]);
    cal_set_memory_stream(reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n));
    bool parsed = cal_read_tokens(CAL_MEMORY_STREAM) > 0 && cal_parse_command() == 0;
    cal_set_memory_stream(nullptr, 0);
    return parsed ? run_now(env) : -1;
  }
  quvsh_printf(env, "%s", USAGE);
  return -1;
}

}   // namespace

int cal_tcmd_register() { return quvsh_t_cmd_add("cal", t_cal); }

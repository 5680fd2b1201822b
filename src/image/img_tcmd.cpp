// The console's "t img": the tuner's panel over the image pipeline, one handler per option. Built so
// far: -dzoom (the digital zoom's table, its status, a move or a stop).
#include <cstdlib>
#include <cstring>

#include "img_dzoom.h"
#include "img_mgr.h"
#include "src/mw/mw_api.h"
#include "src/shell/quvsh.h"

namespace {

// An optional '-' and digits only; an empty word or a lone '-' counts as 0.
bool number_word(const char* w) {
  if (*w == '-') w++;
  for (; *w; w++)
    if (*w < '0' || *w > '9') return false;
  return true;
}

int dzoom_usage(quvsh_env* env) {
  quvsh_printf(env, "usage: t img -dzoom info | status | dir speed dist\n");
  quvsh_printf(env, "  dir 0 zoom in, 1 zoom out, 2 stop; speed 1-5; dist steps from the current one\n");
  return -1;
}

int opt_dzoom(quvsh_env* env, int argc, char** argv) {
  if (argc < 3 || strcmp(argv[2], "--help") == 0) return dzoom_usage(env);
  if (argc == 3 && strcmp(argv[2], "info") == 0) {
    img_dzoom_words_t w{};
    QMP_img_cmd8a2(reinterpret_cast<uintptr_t>(&w));
    quvsh_printf(env, "total steps: %d\n", w.total_steps);
    quvsh_printf(env, "max ratio: %d.%dx\n", w.max_ratio / 1000, w.max_ratio % 1000);
    return 0;
  }
  if (argc == 3 && strcmp(argv[2], "status") == 0) {
    img_dzoom_status_t st{};
    QMP_img_cmd8a5(reinterpret_cast<uintptr_t>(&st));
    quvsh_printf(env, "current step: %d\n", st.stage1_step);
    quvsh_printf(env, "digital region: %d\n", st.request_active);
    return 0;
  }
  if (argc != 5 || !number_word(argv[2]) || !number_word(argv[3]) || !number_word(argv[4])) return dzoom_usage(env);
  int dir = atoi(argv[2]);
  if (dir == 2) return QMP_img_cmd8a4();
  img_dzoom_req_t r{static_cast<uint8_t>(dir), 0, static_cast<uint16_t>(atoi(argv[3])),
                    static_cast<uint32_t>(atoi(argv[4]))};
  int res = QMP_img_set_dzoom(reinterpret_cast<uintptr_t>(&r));
  if (res < 0) quvsh_printf(env, "digital zoom refused\n");
  return res;
}

struct img_option {
  const char* name;
  const char* help;
  int (*handler)(quvsh_env*, int, char**);
};
const img_option OPTIONS[] = {{"-dzoom", "digital zoom control", opt_dzoom}};

int img_test_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc >= 2)
    for (const img_option& o : OPTIONS)
      if (strcmp(argv[1], o.name) == 0) {
        o.handler(env, argc, argv);
        return 0;
      }
  quvsh_printf(env, "Usage: t %s [OPTION] VALUE...\n", argv[0]);
  quvsh_printf(env, "Supported options:\n");
  for (const img_option& o : OPTIONS) quvsh_printf(env, "  %-12s %s\n", o.name, o.help);
  quvsh_printf(env, "Try 't %s [OPTION] --help' for more information.\n", argv[0]);
  return -1;
}

}   // namespace

void img_tcmd_init() { quvsh_t_cmd_bind("img", img_test_cmd); }

// The stabiliser's option of the console's "t img" (-eis): built so far its status, which the shell
// shows: whether it runs and which kind this board's gyro setting gives it.
#include <cstring>

#include "src/image/img_eis.h"
#include "src/shell/quvsh.h"

int img_tcmd_eis(quvsh_env* env, int argc, char** argv) {
  if (argc == 3 && strcmp(argv[2], "status") == 0) {
    uint8_t st[IMG_EIS_STATUS_BYTES] = {};
    img_eis_get_status(st);
    quvsh_printf(env, "enable: %d\n", st[0]);
    quvsh_printf(env, "stabilizer type: %s\n", img_eis_state.use_gyro ? "EIS" : "DIS");
    return 0;
  }
  quvsh_printf(env, "usage: t img -eis status\n");
  return -1;
}

// The stabiliser's option of the console's "t img" (-eis): "on" and "off" ask the Image Manager to
// enable or disable it (the stabiliser's task then changes the window), "status" shows whether it runs
// and which kind this board's gyro setting gives it.
#include <cstring>

#include "src/image/img_eis.h"
#include "src/image/img_mgr.h"
#include "src/shell/quvsh.h"

int img_tcmd_eis(quvsh_env* env, int argc, char** argv) {
  if (argc == 3 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0))
    return img_post(IMGR_STABILIZER, strcmp(argv[2], "on") == 0 ? 1 : 0, 0);
  if (argc == 3 && strcmp(argv[2], "status") == 0) {
    uint8_t st[IMG_EIS_STATUS_BYTES] = {};
    img_eis_get_status(st);
    quvsh_printf(env, "enable: %d\n", st[0]);
    quvsh_printf(env, "stabilizer type: %s\n", img_eis_state.use_gyro ? "EIS" : "DIS");
    return 0;
  }
  quvsh_printf(env, "usage: t img -eis on|off|status\n");
  return -1;
}

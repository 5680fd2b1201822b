// The console's "t aaa": the auto exposure and the auto white balance switched on or off (from the next
// preview start on, as the kernel's 3A start reads the enables), and what they hold.
#include <cstdlib>
#include <cstring>

#include "aaa.h"
#include "aaa_link.h"
#include "src/image/img_mgr.h"
#include "src/shell/quvsh.h"

namespace {

int t_aaa_main(quvsh_env* env, int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "ae") == 0 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
    bool on = strcmp(argv[2], "on") == 0;
    int r = on ? img_post(IMGR_AE_ENABLE, 1, 0) : img_post(IMGR_AE_OFF, 0, 0);
    quvsh_printf(env, "auto exposure %s\n", r == 0 ? (on ? "on" : "off") : "not reached");
    return r;
  }
  if (argc == 3 && strcmp(argv[1], "awb") == 0 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
    bool on = strcmp(argv[2], "on") == 0;
    int r = img_post(IMGR_AWB_ENABLE, on ? 1 : 0, 0);
    quvsh_printf(env, "auto white balance %s\n", r == 0 ? (on ? "on" : "off") : "not reached");
    return r;
  }
  // Exposure compensation in 1/16 EV (-64 .. 64): a single half-word the next AE step reads.
  if (argc == 3 && strcmp(argv[1], "ev") == 0) {
    char* end = nullptr;
    long v = strtol(argv[2], &end, 10);
    if (!end || *end || v < -64 || v > 64) {
      quvsh_printf(env, "t aaa ev wants -64 .. 64 (1/16 EV)\n");
      return -1;
    }
    aaa_kernel.ev_bias = static_cast<int16_t>(v);
    quvsh_printf(env, "exposure compensation %ld/16 EV\n", v);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "state") == 0) {
    const ae_setting& s = aaa_kernel.current;
    quvsh_printf(env, "ae %s, index %d, shutter %d, gain %d, dgain %d, luma %d, target %d\n",
                 img_aaa.enable.ae == 1 && img_aaa.running[IMG_AE] ? "running" : "off", s.index, s.shutter, s.gain,
                 s.dgain, static_cast<int>(ae_state.measured), static_cast<int>(ae_state.target));
    const iq_adj_ctrl_t& q = iq_adj_ctrl;
    quvsh_printf(env, "iq ev %d, saturation %d (target %d), matrix %d %d %d / %d %d %d / %d %d %d\n", ae_get_ev_idx(s),
                 q.saturation_b, q.video_saturation_target, q.matrix[0], q.matrix[1], q.matrix[2], q.matrix[3],
                 q.matrix[4], q.matrix[5], q.matrix[6], q.matrix[7], q.matrix[8]);
    const img_wb_gains_t& g = img_aaa.wb_current;
    quvsh_printf(env, "awb %s, gains %d %d %d\n",
                 img_aaa.enable.awb == 1 && img_aaa.running[IMG_AWB] ? "running" : "off", g.r, g.g, g.b);
    return 0;
  }
  quvsh_printf(env, "usage: t aaa ae|awb on|off | t aaa ev N | t aaa state\n");
  return -1;
}

}   // namespace

void aaa_tcmd_init() { quvsh_t_cmd_add("aaa", t_aaa_main); }

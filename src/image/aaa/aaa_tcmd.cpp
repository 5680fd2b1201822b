// The console's "t aaa": the auto exposure, the auto white balance and the auto focus switched on or off
// (a function switched on starts at the next frame; the user asking lifts the boot line's hold of it),
// a single focus asked of a running AF, and what they hold.
#include <cstdlib>
#include <cstring>

#include "aaa.h"
#include "aaa_link.h"
#include "src/drivers/periph/lens.h"
#include "src/image/af/af_contrast.h"
#include "src/image/af/af_step.h"
#include "src/image/img_mgr.h"
#include "src/image/img_still_seq.h"
#include "src/shell/quvsh.h"

namespace {

// The AF: whether it runs, the lens's kind and focus, and the running algorithm's state and result.
void print_af(quvsh_env* env) {
  lens_info li{};
  lens_get_info(&li);
  lens_focus_status fs{};
  lens_get_focus_status(&fs);
  const bool running = img_aaa.enable.af == 1 && img_aaa.running[IMG_AF];
  uint32_t top = 0, sub = 0, result = 0, peak = 0;
  if (img_af_algorithm() == AF_ALGO_CONTRAST) {
    const af_contrast_status_t c = af_contrast_status();
    top = c.top;
    sub = c.sub;
    result = c.result;
    peak = c.max;
  } else if (img_af_algorithm() == AF_ALGO_STEP) {
    const af_step_status_t st = af_step_status();
    top = st.mode;
    sub = st.state;
    result = st.result;
    peak = st.fv_max;
  }
  quvsh_printf(env, "af %s, lens kind %d, focus %u%s, state %u/%u, result %u, highest measure %u\n",
               running ? "running" : "off", li.kind, fs.words[0], fs.h[0] ? " moving" : "", top, sub, result, peak);
}

int t_aaa_main(quvsh_env* env, int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "ae") == 0 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
    bool on = strcmp(argv[2], "on") == 0;
    if (on) aaa_lift_hold(IMG_AE);
    int r = on ? img_post(IMGR_AE_ENABLE, 1, 0) : img_post(IMGR_AE_OFF, 0, 0);
    quvsh_printf(env, "auto exposure %s\n", r == 0 ? (on ? "on" : "off") : "not reached");
    return r;
  }
  if (argc == 3 && strcmp(argv[1], "awb") == 0 && (strcmp(argv[2], "on") == 0 || strcmp(argv[2], "off") == 0)) {
    bool on = strcmp(argv[2], "on") == 0;
    if (on) aaa_lift_hold(IMG_AWB);
    int r = img_post(IMGR_AWB_ENABLE, on ? 1 : 0, 0);
    quvsh_printf(env, "auto white balance %s\n", r == 0 ? (on ? "on" : "off") : "not reached");
    return r;
  }
  // The AF's command is its enable's parameter: 1 continuous, 2 single focus, 4 stop (the lens stays).
  if (argc == 3 && strcmp(argv[1], "af") == 0) {
    static const char* const WORDS[] = {"off", "on", "single", "stop"};
    static const uint32_t PARAMS[] = {0, 1, 2, 4};
    for (uint32_t i = 0; i < 4; i++) {
      if (strcmp(argv[2], WORDS[i]) != 0) continue;
      if (i == 1 || i == 2) aaa_lift_hold(IMG_AF);
      int r = img_post(IMGR_AF_ENABLE, i ? 1 : 0, PARAMS[i]);
      quvsh_printf(env, "auto focus %s\n", r == 0 ? WORDS[i] : "not reached");
      return r;
    }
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
  // The anti-flicker setting of the AE's control record, as the application's own setting changes it:
  // automatic detection (from the next source change), or a mains rate the programs keep clear of.
  if (argc == 3 && strcmp(argv[1], "flicker") == 0) {
    static const char* const WORDS[] = {"auto", "60", "50"};
    for (uint8_t i = 0; i < 3; i++) {
      if (strcmp(argv[2], WORDS[i]) != 0) continue;
      img_ae_control_t c{};
      img_get_ae_control(&c);
      c.anti_flicker = i;
      int r = img_post_blocks(IMGR_AE_CONTROL, 0, &c, sizeof c, nullptr, 0);
      quvsh_printf(env, "anti-flicker %s%s\n", r == 0 ? WORDS[i] : "not reached", r == 0 && i ? " Hz" : "");
      return r;
    }
  }
  // The flash mode (off, automatic: a still in a scene darker than the tuning's flash index takes the
  // flash, on); "unit" fits a flash unit, which this board lacks (without one no still is metered for
  // a flash), "none" takes it away.
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "flash") == 0) {
    static const char* const WORDS[] = {"off", "auto", "on"};
    uint8_t mode = 3;
    for (uint8_t i = 0; i < 3; i++)
      if (strcmp(argv[2], WORDS[i]) == 0) mode = i;
    const bool unit = argc == 4 && strcmp(argv[3], "unit") == 0, none = argc == 4 && strcmp(argv[3], "none") == 0;
    if (mode < 3 && (argc == 3 || unit || none)) {
      if (unit || none) img_flash_unit = unit ? 1 : 0;
      img_flash_mode = mode;
      aaa_kernel.flash_mode = img_flash_unit ? mode : 0;
      quvsh_printf(env, "flash %s, %s\n", WORDS[mode], img_flash_unit ? "a flash unit" : "no flash unit");
      return 0;
    }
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
    print_af(env);
    return 0;
  }
  quvsh_printf(env,
               "usage: t aaa ae|awb on|off | t aaa af on|off|single|stop | t aaa ev N | t aaa flicker auto|60|50 | "
               "t aaa flash off|auto|on [unit|none] | t aaa state\n");
  return -1;
}

}   // namespace

// The tuning command's -iq: the library's own dumps, by the word after it.
int aaa_dump_cmd(quvsh_env* env, int argc, char** argv) {
  if (argc < 3) return -1;
  if (strcmp(argv[2], "ae") == 0) return ae_dump_cmd(env, argc, argv);
  if (strcmp(argv[2], "adj") == 0) return img_iq_adj_cmd(argc, argv);
  if (strcmp(argv[2], "awb") == 0) return awb_dump_cmd(env, argc, argv);
  return -1;
}

void aaa_tcmd_init() { quvsh_t_cmd_add("aaa", t_aaa_main); }

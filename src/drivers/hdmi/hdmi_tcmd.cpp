// "t hdmi": the HDMI output and its CEC test menu at the console.
//   t hdmi check                 examines the sink (E-EDID) and prints what it found
//   t hdmi mode MODE [ASPECT]    outputs a VOUT mode (1 720p60 ... 12 1080p30; aspect 1 4:3, 2 16:9)
//   t hdmi audio RATE [CA]       sets up the audio for a sampling rate and a channel allocation
//   t hdmi stop                  shuts the output down
//   t hdmi cec otp|standby|record|poll|reset|status|osd TEXT|play MODE|deck MODE|menu 0|1
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hdmi_cec.h"
#include "hdmi_dev.h"
#include "hdmi_tcmd.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "src/shell/quvsh.h"
#include "src/system/sysutil.h"

namespace {

int usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "usage: t %s check|mode MODE [ASPECT]|audio RATE [CA]|stop|cec COMMAND\n", name);
  quvsh_printf(env, "  cec: otp|standby|record|poll|reset|status|osd TEXT|play MODE|deck MODE|menu 0|1\n");
  return -1;
}

// A number in C notation that fits 32 bits, the whole word; false for a word that is not one
// (strtoul alone would take "1x" for 1 and "-1" for the largest number).
bool number(const char* w, uint32_t* v) { return str_to_u32_whole(w, v) == 0; }

void print_sink(quvsh_env* env) {
  const hdmi_sink_caps& c = g_hdmi_sink_caps;
  uint32_t st[HDMI_STATUS_WORDS] = {};
  hdmi_get_status(0, st);
  uint16_t pa = hdmi_get_phys_addr(0);
  quvsh_printf(env, "cable 0x%02x, sink %s, EDID error 0x%02x, video caps 0x%08x, phys %u.%u.%u.%u\n", c.cable_status,
               c.sink_type == HDMI_SINK_HDMI  ? "HDMI"
               : c.sink_type == HDMI_SINK_DVI ? "DVI"
                                              : "-",
               c.edid_err, st[0], pa >> 12, (pa >> 8) & 15, (pa >> 4) & 15, pa & 15);
}

int cec(quvsh_env* env, int argc, char** argv) {
  hdmi_cec_state* s = &g_hdmi_cec;
  const char* c = argc >= 1 ? argv[0] : "";
  uint32_t n = 0;
  bool with_number = argc == 2 && number(argv[1], &n);
  int r;
  if (!strcmp(c, "otp"))
    r = hdmi_cec_one_touch_play(s);
  else if (!strcmp(c, "standby"))
    r = hdmi_cec_standby(s);
  else if (!strcmp(c, "record"))
    r = hdmi_cec_record_tv_screen(s);
  else if (!strcmp(c, "poll"))
    r = hdmi_cec_self_poll(s);
  else if (!strcmp(c, "reset"))
    r = hdmi_cec_reset_status();
  else if (!strcmp(c, "osd") && argc == 2)
    r = hdmi_cec_osd_string(s, argv[1]);
  else if (!strcmp(c, "play") && with_number)
    r = hdmi_cec_play(static_cast<int>(n));
  else if (!strcmp(c, "deck") && with_number)
    r = hdmi_cec_deck_control(static_cast<int>(n));
  else if (!strcmp(c, "menu") && with_number)
    r = hdmi_cec_menu(static_cast<int>(n));
  else if (!strcmp(c, "status"))
    r = 0;
  else
    return -2;
  quvsh_printf(env, "cec %s: %d (logical 0x%x, phys 0x%04x, status 0x%02x, deck 0x%02x)\n", c, r, s->own_addr,
               s->phys_addr, s->status, s->deck_info);
  return r;
}

int t_hdmi(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) return usage(env, argv[0]);
  const char* c = argv[1];
  if (!strcmp(c, "check") && argc == 2) {
    int r = hdmi_check(0, 0, 0, 0);
    quvsh_printf(env, "check: %d\n", r);
    print_sink(env);
    return r;
  }
  uint32_t a = 0, b = 0;
  bool numbers = (argc == 3 || argc == 4) && number(argv[2], &a) && (argc == 3 || number(argv[3], &b));
  if (!strcmp(c, "mode") && numbers) {
    vout_reset(0);
    int r = hdmi_set_mode(0, a, argc == 4 ? b : 2);
    vout_start(0, 0);
    quvsh_printf(env, "mode %s: %d\n", argv[2], r);
    return r;
  }
  if (!strcmp(c, "audio") && numbers) {
    vout_hdmi_dev* dev = hdmi_get_dev(0);
    int r = dev && dev->set_audio ? dev->set_audio(dev, argc == 4 ? b : 0, a) : -1;
    quvsh_printf(env, "audio %s: %d\n", argv[2], r);
    return r;
  }
  if (!strcmp(c, "stop") && argc == 2) return hdmi_stop(0);
  if (!strcmp(c, "cec")) {
    int r = cec(env, argc - 2, argv + 2);
    if (r != -2) return r;
  }
  return usage(env, argv[0]);
}

}   // namespace

void hdmi_tcmd_init() { quvsh_t_cmd_add("hdmi", t_hdmi); }

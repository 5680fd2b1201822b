// The application's placeholder, in the start-up's library because it calls the middleware: the
// application boots the DSP in encode mode through the middleware's system call and registers its
// HDMI hot-plug callback; until it is built, its placeholder does those duties. The developer who
// builds the application deletes this file.
#include "src/drivers/vout/vdev.h"
#include "src/mw/mw_system.h"
#include "src/system/hmsg.h"
#include "stage_stubs.h"

namespace {
constexpr hmsg_code_t APP_HDMI_PLUGGED = 0x0012000a, APP_HDMI_REMOVED = 0x0012000b;
}   // namespace

void app_hdmi_hotplug_cb(int connected) { hmsg_post(connected == 1 ? APP_HDMI_PLUGGED : APP_HDMI_REMOVED); }

void app_main() {
  hdmi_add_hotplug_cb(0, app_hdmi_hotplug_cb);
  mw_dsp_boot_mode(0);
}

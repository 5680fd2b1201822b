// "t usb class uvc|uac|webcam|ipcam|pccam|iso|simple|stop": starts a USB class from the console as the
// webcam application will (the video class in the personality named, or one of the two test
// classes), after whatever class runs is stopped and the device has left the bus; "stop" only stops.
#include <cstring>

#include "src/shell/quvsh.h"
#include "udc.h"
#include "usb.h"

namespace {

constexpr int CLASS_SIMPLE = 5, CLASS_VIDEO = 7, CLASS_ISO = 8;

struct class_row {
  const char* word;
  int usb_class;
  void (*select)();   // the video class's personality (null for the others)
};
constexpr class_row CLASSES[] = {
    {"uvc", CLASS_VIDEO, uavc_select_uvc},       {"uac", CLASS_VIDEO, uavc_select_uac},
    {"webcam", CLASS_VIDEO, uavc_select_webcam}, {"ipcam", CLASS_VIDEO, uavc_select_ipcam},
    {"pccam", CLASS_VIDEO, uavc_select_pccam},   {"iso", CLASS_ISO, nullptr},
    {"simple", CLASS_SIMPLE, nullptr},
};

void usage(quvsh_env* env) { quvsh_printf(env, "Usage: t usb class uvc|uac|webcam|ipcam|pccam|iso|simple|stop\n"); }

int t_usb(quvsh_env* env, int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "class") != 0) {
    usage(env);
    return -1;
  }
  const class_row* row = nullptr;
  for (const class_row& r : CLASSES)
    if (strcmp(argv[2], r.word) == 0) row = &r;
  bool stop = strcmp(argv[2], "stop") == 0;
  if (!row && !stop) {
    usage(env);
    return -1;
  }
  udc_soft_disconnect();
  usb_class_stop();
  if (stop) {
    quvsh_printf(env, "usb class stopped\n");
    return 0;
  }
  if (row->select) row->select();
  if (usb_class_initialize(row->usb_class) != 0) {
    quvsh_printf(env, "usb class %s failed\n", row->word);
    return -1;
  }
  quvsh_printf(env, "usb class %s started\n", row->word);
  return 0;
}

}   // namespace

void usb_tcmd_init() { quvsh_t_cmd_add("usb", t_usb); }

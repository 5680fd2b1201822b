// "t usb class uvc|uac|webcam|ipcam|pccam|iso|simple|bitstream|aaa|stop": starts a USB class from the
// console as the USB mode applications will (the video class in the personality named, one of the two
// test classes or the bitstream channel), after whatever class runs is stopped and the device has left
// the bus; "stop" only stops.
// "t usbfile open|get|put|size|seek|close": the bitstream channel's file requests on the USB host's
// files, which nothing else in the camera asks for; get and put copy a whole file between the host and
// a file of the camera's.
#include <cstdlib>
#include <cstring>

#include "platform/usb/usbd.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "udc.h"
#include "usb.h"

namespace {

constexpr int CLASS_AAA = 2, CLASS_BITSTREAM = 3, CLASS_SIMPLE = 5, CLASS_VIDEO = 7, CLASS_ISO = 8;

struct class_row {
  const char* word;
  int usb_class;
  void (*select)();   // the video class's personality (null for the others)
};
constexpr class_row CLASSES[] = {
    {"uvc", CLASS_VIDEO, uavc_select_uvc},
    {"uac", CLASS_VIDEO, uavc_select_uac},
    {"webcam", CLASS_VIDEO, uavc_select_webcam},
    {"ipcam", CLASS_VIDEO, uavc_select_ipcam},
    {"pccam", CLASS_VIDEO, uavc_select_pccam},
    {"iso", CLASS_ISO, nullptr},
    {"simple", CLASS_SIMPLE, nullptr},
    {"bitstream", CLASS_BITSTREAM, nullptr},
    {"aaa", CLASS_AAA, nullptr},
};

void usage(quvsh_env* env) {
  quvsh_printf(env, "Usage: t usb class uvc|uac|webcam|ipcam|pccam|iso|simple|bitstream|aaa|stop\n");
}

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

// The copies move the file in pieces of this size, in a buffer the controller reaches.
constexpr uint32_t PIECE = 32768;

void usbfile_usage(quvsh_env* env) {
  quvsh_printf(env,
               "Usage: t usbfile open NAME MODE | get HOSTFILE FILE | put FILE HOSTFILE | size H | seek H | close H\n");
}

bool parse_handle(const char* text, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 0);
  if (!*text || *end || v > 0xffffffffu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Host file to camera file (get) or back (put); the bytes copied, or -1 with the reason printed.
int64_t copy_file(quvsh_env* env, bool get, const char* host_name, const char* path) {
  uint32_t h = usbfile_open(host_name, get ? "r" : "w");
  if (h == USBFILE_NO_HANDLE) return quvsh_printf(env, "usbfile: cannot open '%s' on the host\n", host_name), -1;
  int64_t size = get ? usbfile_size(h) : 0;
  FF_FILE* f = size >= 0 ? ff_fopen(path, get ? "w" : "r") : nullptr;
  uint8_t* piece = f ? usbd_alloc(PIECE) : nullptr;
  int64_t moved = -1;
  if (size < 0) {
    quvsh_printf(env, "usbfile: no size for '%s'\n", host_name);
  } else if (!f) {
    quvsh_printf(env, "usbfile: cannot open '%s'\n", path);
  } else if (!piece) {
    quvsh_printf(env, "usbfile: no buffer\n");
  } else {
    moved = 0;
    while (get ? moved < size : true) {
      uint32_t n = PIECE;
      if (get && size - moved < n) n = static_cast<uint32_t>(size - moved);
      if (!get) {
        int64_t r = ff_fread(piece, 1, PIECE, f);
        if (r <= 0) break;
        n = static_cast<uint32_t>(r);
      }
      bool ok =
          get ? usbfile_read(piece, n, h) == 0 && ff_fwrite(piece, 1, n, f) == n : usbfile_write(piece, n, h) == 0;
      if (!ok) {
        quvsh_printf(env, "usbfile: copy failed after %lld bytes\n", static_cast<long long>(moved));
        moved = -1;
        break;
      }
      moved += n;
    }
  }
  usbd_free(piece);
  if (f) ff_fclose(f);
  usbfile_close(h);
  return moved;
}

int t_usbfile(quvsh_env* env, int argc, char** argv) {
  const char* verb = argc >= 2 ? argv[1] : "";
  uint32_t h = 0;
  if (argc == 4 && strcmp(verb, "open") == 0) {
    h = usbfile_open(argv[2], argv[3]);
    if (h == USBFILE_NO_HANDLE) return quvsh_printf(env, "usbfile: cannot open '%s' on the host\n", argv[2]), -1;
    quvsh_printf(env, "usbfile: handle %u\n", static_cast<unsigned>(h));
    return 0;
  }
  if (argc == 4 && (strcmp(verb, "get") == 0 || strcmp(verb, "put") == 0)) {
    bool get = verb[0] == 'g';
    int64_t n = get ? copy_file(env, true, argv[2], argv[3]) : copy_file(env, false, argv[3], argv[2]);
    if (n < 0) return -1;
    quvsh_printf(env, "usbfile: %s %lld bytes\n", get ? "got" : "put", static_cast<long long>(n));
    return 0;
  }
  if (argc == 3 && parse_handle(argv[2], &h)) {
    if (strcmp(verb, "size") == 0) {
      int64_t size = usbfile_size(h);
      if (size < 0) return quvsh_printf(env, "usbfile: no size\n"), -1;
      quvsh_printf(env, "usbfile: size %lld\n", static_cast<long long>(size));
      return 0;
    }
    int (*op)(uint32_t) = strcmp(verb, "seek") == 0    ? usbfile_seek
                          : strcmp(verb, "close") == 0 ? usbfile_close
                                                       : nullptr;
    if (op) {
      if (op(h) != 0) return quvsh_printf(env, "usbfile: %s failed\n", verb), -1;
      quvsh_printf(env, "usbfile: %s done\n", verb);
      return 0;
    }
  }
  usbfile_usage(env);
  return -1;
}

}   // namespace

void usb_tcmd_init() {
  quvsh_t_cmd_add("usb", t_usb);
  quvsh_t_cmd_add("usbfile", t_usbfile);
}

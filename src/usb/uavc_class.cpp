// The video and audio class (class 7): the personalities it presents to the host (identity,
// descriptor set, transport), the length walk of its webcam configurations, its start and stop
// with the stack, and the class requests and SET_INTERFACE the host sends it.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "kernel.h"
#include "platform/usb/usbd.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"
#include "uavc_xu.h"
#include "udc.h"
#include "usb.h"
#include "uvc_probe.h"
#include "uvc_units.h"

namespace {

// Build settings: the personalities' product ids and the extension unit's GUID.
constexpr uint16_t PRODUCT_PCCAM = 0x0002, PRODUCT_WEBCAM = 0x0003, PRODUCT_UVC = 0x0004, PRODUCT_UAC = 0x0005,
                   PRODUCT_IPCAM = 0x0006;
#define UAVC_XU_GUID 0x51, 0x56, 0x4F, 0x52, 0x45, 0x54, 0x54, 0x45, 0x58, 0x55, 0x00, 0x01, 0x07, 0x76, 0x02, 0x21

constexpr uint32_t MSG_CLASS_STARTED = 0xF1000041, MSG_START_ENCODE = 0xF1000006, MSG_STOP_ENCODE = 0xF1000007;
// The UAC personality's isochronous IN: the stack's endpoint index, the (micro)frames between the
// host's polls (2^(bInterval - 1) at either speed) and the bytes of one packet (64 samples).
constexpr int EP_ISO_IN = 7;
constexpr uint32_t UAC_POLL_FRAMES = 8, UAC_PACKET = 128;
constexpr uint32_t UVC_HS_BYTES = 266, UVC_FS_BYTES = 266, UAC_BYTES = 116, WEBCAM_BYTES = 41, PCCAM_HS_BYTES = 171,
                   PCCAM_FS_BYTES = 169;

#define U16(v) static_cast<uint8_t>((v)&0xFF), static_cast<uint8_t>(((v) >> 8) & 0xFF)
#define U32(v) U16((v)&0xFFFF), U16(((v) >> 16) & 0xFFFF)
#define INTERVALS U32(333333), U32(400000), U32(500000), U32(666666), U32(1000000), U32(2000000)
// A 50-byte frame descriptor (subtype 7: MJPEG) with the six discrete intervals.
#define FRAME(subtype, index, w, h, min_br, max_br, buf) \
  50, 0x24, subtype, index, 0, U16(w), U16(h), U32(min_br), U32(max_br), U32(buf), U32(666666), 6, INTERVALS

// The video-control interface and its units, shared by both speeds (the totals are walked).
#define UVC_CONTROL                                                                                            \
  9, 2, 0, 0, 2, 1, 0, 0x80, 0xFA,                                           /* configuration */               \
      8, 0x0B, 0, 2, 0x0E, 0x03, 0, 0,                                       /* interface association */       \
      9, 4, 0, 0, 1, 0x0E, 0x01, 0, 2,                                       /* video control */               \
      13, 0x24, 1, U16(0x0100), 0, 0, U32(48000000), 1, 1,                   /* header */                      \
      9, 0x24, 3, 3, U16(0x0101), 0, 10, 0,                                  /* output terminal */             \
      27, 0x24, 6, 10, UAVC_XU_GUID, 10, 1, 5, 2, 0xFF, 0x03, 0,             /* extension unit */              \
      18, 0x24, 2, 1, U16(0x0201), 0, 0, U16(0), U16(0), U16(0), 3, 0, 0, 0, /* camera input terminal */       \
      11, 0x24, 5, 5, 1, U16(0), 2, 0x1F, 0x00, 0,                           /* processing unit */             \
      7, 5, 0x89, 3, U16(16), 6,                                             /* status interrupt endpoint */   \
      5, 0x25, 3, U16(16),                                                   /* its class-specific endpoint */ \
      9, 4, 1, 0, 0, 0x0E, 0x02, 0, 0                                        /* video streaming, alternate 0 */

// Motion JPEG on the isochronous endpoint 0x83: the input header of one format, the format and its two
// frames, the streaming interface's alternate 1.
#define UVC_STREAMING                                                                        \
  14, 0x24, 1, 1, U16(0), 0x83, 0, 3, 0, 0, 0, 1, 0x04,   /* input header, one format */     \
      11, 0x24, 6, 1, 2, 1, 1, 0, 0, 0, 0,                /* MJPEG format, two frames */     \
      FRAME(7, 1, 320, 240, 6144000, 36864000, 153600),   /* 320 x 240 */                    \
      FRAME(7, 2, 640, 480, 24576000, 147456000, 614400), /* 640 x 480 */                    \
      9, 4, 1, 1, 1, 0x0E, 0x02, 0, 0,                    /* video streaming, alternate 1 */ \
      7, 5, 0x83, 1, U16(512), 1                          /* isochronous IN */

// The high-speed configuration offers the full-speed one's formats: motion JPEG alone. The uncompressed
// YUY2 format is not offered at either speed: a host that committed it would be given the raw H.264
// path, which sends nothing on the isochronous endpoint, and a host choosing it (as many do by
// default) would wait for pictures that never come.
uint8_t g_uvc_hs[UVC_HS_BYTES] = {UVC_CONTROL, UVC_STREAMING};
uint8_t g_uvc_fs[UVC_FS_BYTES] = {UVC_CONTROL, UVC_STREAMING};

#define UAC_CONFIG                                                                                     \
  9, 2, U16(UAC_BYTES), 2, 1, 0, 0x80, 0xFA, 8, 0x0B, 0, 2, 0x01, 0x02, 0, 0, /* configuration, IAD */ \
      9, 4, 0, 0, 0, 0x01, 0x01, 0, 0,                                        /* audio control */      \
      9, 0x24, 1, U16(0x0100), U16(38), 1, 1,                                 /* header */             \
      12, 0x24, 2, 1, U16(0x0201), 0, 1, U16(0), 0, 0,                        /* microphone */         \
      8, 0x24, 6, 9, 1, 1, 0x03, 0,                                           /* feature unit */       \
      9, 0x24, 3, 3, U16(0x0101), 1, 9, 0,                                    /* output terminal */    \
      9, 4, 1, 0, 0, 0x01, 0x02, 0, 0, 9, 4, 1, 1, 1, 0x01, 0x02, 0, 0,       /* streaming 0 and 1 */  \
      7, 0x24, 1, 3, 1, U16(0x0001),                                          /* general: PCM */       \
      11, 0x24, 2, 1, 1, 2, 16, 1, 0x80, 0xBB, 0x00,                          /* type I, 48 kHz */     \
      9, 5, 0x83, 0x05, U16(512), 4, 0, 0,                                    /* isochronous IN */     \
      7, 0x25, 1, 0, 0, U16(0)
uint8_t g_uac_hs[UAC_BYTES] = {UAC_CONFIG};
uint8_t g_uac_fs[UAC_BYTES] = {UAC_CONFIG};

#define WEBCAM_CONFIG(protocol, mp)                                                                                   \
  9, 2, U16(WEBCAM_BYTES), 2, 1, 0, 0x80, 0x32, 9, 4, 0, 0, 1, 0xFF, 0xFF, protocol, 0, 7, 5, 0x81, 2, U16(mp), 0, 9, \
      4, 1, 0, 1, 0xFF, 0xFF, protocol, 0, 7, 5, 0x82, 2, U16(mp), 0
uint8_t g_webcam_hs[WEBCAM_BYTES] = {WEBCAM_CONFIG(0xFF, 512)};
uint8_t g_webcam_fs[WEBCAM_BYTES] = {WEBCAM_CONFIG(0x00, 64)};

uint8_t g_pccam_hs[PCCAM_HS_BYTES] = {
    0x09, 0x02, 0xAB, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x02, 0x08, 0x0B, 0x00, 0x02, 0xFF, 0x03, 0x00, 0x02, 0x09, 0x04,
    0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x02, 0x0D, 0x24, 0x01, 0x00, 0x01, 0x32, 0x00, 0x80, 0x8D, 0x5B, 0x00, 0x01,
    0x01, 0x11, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x09,
    0x24, 0x03, 0x03, 0x01, 0x01, 0x00, 0x05, 0x00, 0x0B, 0x24, 0x05, 0x05, 0x01, 0x00, 0x00, 0x02, 0x1F, 0x00, 0x00,
    0x09, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x02, 0x00, 0x00, 0x0E, 0x24, 0x01, 0x01, 0x3F, 0x00, 0x81, 0x00, 0x03, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x0B, 0x24, 0x06, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x26, 0x24, 0x07, 0x01,
    0x02, 0x80, 0x02, 0xE0, 0x01, 0x00, 0xEC, 0x0D, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x15, 0x16,
    0x05, 0x00, 0x00, 0x15, 0x16, 0x05, 0x00, 0x15, 0x16, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x04, 0x01, 0x01,
    0x02, 0xFF, 0x02, 0x00, 0x02, 0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00};
uint8_t g_pccam_fs[PCCAM_FS_BYTES] = {
    0x09, 0x02, 0xA9, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x02, 0x08, 0x0B, 0x00, 0x02, 0xFF, 0x03, 0x00, 0x02, 0x09, 0x04,
    0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x02, 0x0D, 0x24, 0x01, 0x10, 0x01, 0x42, 0x00, 0x80, 0x8D, 0x5B, 0x00, 0x01,
    0x01, 0x11, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x09,
    0x24, 0x03, 0x03, 0x01, 0x01, 0x00, 0x05, 0x00, 0x07, 0x24, 0x04, 0x04, 0x01, 0x01, 0x00, 0x0B, 0x24, 0x05, 0x05,
    0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x09, 0x04, 0x01, 0x00, 0x02, 0xFF, 0x02, 0x00, 0x00, 0x0E, 0x24, 0x01,
    0x01, 0x1D, 0x00, 0x82, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x24, 0x06, 0x01, 0x01, 0x01, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x26, 0x24, 0x07, 0x01, 0x03, 0xB0, 0x00, 0x90, 0x90, 0x00, 0xEC, 0x0D, 0x00, 0x00, 0xEC, 0x0D,
    0x00, 0x80, 0x94, 0x00, 0x00, 0x2A, 0x2C, 0x0A, 0x00, 0x00, 0x2A, 0x2C, 0x0A, 0x00, 0x2A, 0x2C, 0x0A, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00};

// The IP camera presents the simple class's configurations (copied at its selection).
uint8_t g_ipcam_hs[USB_SIMPLE_CONFIG_BYTES], g_ipcam_fs[USB_SIMPLE_CONFIG_BYTES];

// Device descriptor and qualifier of one class triple; strings 0-3, built from the identity.
struct personality {
  const usb_dev_info identity;
  uint8_t cls, subclass, protocol;
  uint8_t *hs, *fs;
  uint8_t device[18], qualifier[10];
  uint8_t strings[4][256];
  usbd_desc_set set;
};

personality g_pers[] = {
    {{USB_VENDOR_ID, PRODUCT_PCCAM, 0x0000, 0x0409, "Quvorette", 9, "PC Camera", 9, "123456789", 9, 0x32, 0},
     0xFF,
     0xFF,
     0xFF,
     g_pccam_hs,
     g_pccam_fs,
     {},
     {},
     {},
     {}},
    {{USB_VENDOR_ID, PRODUCT_WEBCAM, 0x0000, 0x0409, "Quvorette", 9, "WebCam", 6, "20080811", 8, 0x32, 0},
     0,
     0,
     0,
     g_webcam_hs,
     g_webcam_fs,
     {},
     {},
     {},
     {}},
    {{USB_VENDOR_ID, PRODUCT_UVC, 0x0200, 0x0409, "Quvorette", 9, "UVC 1.0 Device", 14, "0776", 4, 0xFA, 0},
     0xEF,
     0x02,
     0x01,
     g_uvc_hs,
     g_uvc_fs,
     {},
     {},
     {},
     {}},
    {{USB_VENDOR_ID, PRODUCT_UAC, 0x0200, 0x0409, "Quvorette", 9, "UAC 1.0 Device", 14, "0221", 4, 0xFA, 0},
     0xEF,
     0x02,
     0x01,
     g_uac_hs,
     g_uac_fs,
     {},
     {},
     {},
     {}},
    {{USB_VENDOR_ID, PRODUCT_IPCAM, 0x0000, 0x0409, "Quvorette", 9, "IP Camera", 9, "123456789", 9, 0x32, 0},
     0,
     0,
     0,
     g_ipcam_hs,
     g_ipcam_fs,
     {},
     {},
     {},
     {}},
};
enum { PERS_PCCAM, PERS_WEBCAM, PERS_UVC, PERS_UAC, PERS_IPCAM };

struct uavc_class_info {
  uint8_t ipcam;
  personality* set;
};
uavc_class_info g_class = {1, &g_pers[PERS_PCCAM]};
uint8_t g_uvc_mode, g_uac_mode;
uint8_t g_stream_mode, g_saved_stream_mode;
bool g_started;

void put16(uint8_t* p, uint32_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }

// The device descriptor and qualifier of a personality, its set pointing at them.
usbd_desc_set* set_of(personality* p) {
  const uint8_t dev[18] = {18, 1, U16(0x0200), p->cls, p->subclass, p->protocol, 64, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1};
  const uint8_t qual[10] = {10, 6, U16(0x0200), p->cls, p->subclass, p->protocol, 64, 1, 0};
  memcpy(p->device, dev, sizeof dev);
  memcpy(p->qualifier, qual, sizeof qual);
  p->set = {p->device, p->hs, p->fs, p->qualifier, {p->strings[0], p->strings[1], p->strings[2], p->strings[3]}};
  return &p->set;
}

void select(int which) {
  personality* p = &g_pers[which];
  if (which == PERS_WEBCAM) usb_class_video_bulk();
  if (which == PERS_UVC) {
    usb_class_video_iso();
    usb_uvc_check_descriptors();
  }
  if (which == PERS_UAC) {
    usb_class_video_iso();
    usb_uac_check_descriptors();
  }
  if (which == PERS_IPCAM) {
    usb_simple_config(g_ipcam_hs, true);
    usb_simple_config(g_ipcam_fs, false);
  }
  g_class.set = p;
  usb_class_set_device_strings(7, &p->identity);
  g_class.ipcam = which == PERS_IPCAM;
  g_uvc_mode = which == PERS_UVC;
  g_uac_mode = which == PERS_UAC;
}

// ---- the class requests ----

constexpr uint32_t REQUEST_BYTES = 2048, EP0_PACKET = 64;
constexpr TMO STAGE_TMO = 1000;
constexpr FLGPTN REQUEST_PENDING = 1, REQUEST_DONE = 2;

// The control task with its two flags (the stack's callback raises the device-request flag, a unit
// task the class-request flag when it has answered), the request buffer for the host's data stage
// with the setup packet copied behind it, the one message that hands it on, and the setup packet the
// stack's callback copied.
struct control_state {
  ID task = 0, flag = 0, done_flag = 0;
  uint8_t* request = nullptr;
  uint8_t setup[8] = {};
};
control_state g_ctl;

struct unit_message {
  T_MSG header;
  uint8_t* request;
};
unit_message g_message;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The stack's class-request callback: the setup packet for the control task.
int class_request_cb(const uint8_t setup[8], uint8_t*, uint32_t) {
  memcpy(g_ctl.setup, setup, 8);
  if (g_ctl.flag) set_flg(g_ctl.flag, REQUEST_PENDING);
  return 0;
}

// A stage on endpoint 0 (index 0 receives, 1 sends); the bytes moved, or -1. An answer shorter than
// the host asked for ends with a zero-length packet when it fills its last packet.
int ep0_stage(int ep, uint8_t* buf, uint32_t len, bool short_answer = false) {
  usbd_xfer x{};
  x.ep = ep;
  x.buf = buf;
  x.len = len;
  x.zlp = len == 0 || short_answer;
  x.wait_tmo = 1;
  x.tmo = STAGE_TMO;
  if (ep == USBD_EP0_OUT)
    USBRecvWait(&x);
  else
    USBSendWait(&x);
  return x.status == USBD_XFER_DONE || x.status == USBD_XFER_SHORT ? static_cast<int>(x.actual) : -1;
}

// The request's end without a handler: the status stage alone.
void status_only() {
  ep0_stage(USBD_EP0_IN, g_ctl.request, 0);
  usbd_ep0_done();
}

// The host's data stage, packet by packet: the bytes received (fewer when a packet came short).
uint32_t receive_data(uint32_t len) {
  uint32_t got = 0;
  while (got < len) {
    uint32_t want = len - got < EP0_PACKET ? len - got : EP0_PACKET;
    int k = ep0_stage(USBD_EP0_OUT, g_ctl.request + got, want);
    if (k <= 0) break;
    got += static_cast<uint32_t>(k);
    if (static_cast<uint32_t>(k) < want) break;
  }
  return got;
}

// ---- the unit tasks: each entity's requests are handled by a task of its own ----

int it_handler(const uint8_t setup[8], const uint8_t*, uint32_t, uint8_t*) { return uvc_it_request(setup); }
// The interfaces themselves: 0 video control, the others video streaming.
int oc_handler(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply) {
  return setup[4] == 0 ? process_video_control_request(setup, reply)
                       : process_video_streaming_request(setup, data, len, reply);
}

struct unit {
  const char *name, *text, *started, *ended, *received;
  int (*handler)(const uint8_t setup[8], const uint8_t* data, uint32_t len, uint8_t* reply);
  uint32_t reply_bytes;
  bool clears_itself;   // its handlers clear the reply; some answers are the reply as the last left it
  ID task, mailbox, done_flag;
  uint8_t* reply;
};
unit g_units[] = {
    {"uvc_it_control", "UVC Input Terminal", "Start to run UVC it control task", "UVC it control task terminated.",
     "Received UVC IT mailbox message", it_handler, UVC_REPLY_BYTES, false, 0, 0, 0, nullptr},
    {"uvc_pu_control", "UVC Processing Unit", "Start to run UVC pu control task", "UVC pu control task terminated.",
     nullptr, uvc_pu_request, UVC_REPLY_BYTES, false, 0, 0, 0, nullptr},
    {"uavc_xu_control", "UAVC eXtension Unit", "Start to run xu control task", nullptr, nullptr, uavc_xu_request,
     UAVC_XU_REPLY_BYTES, true, 0, 0, 0, nullptr},
    {"uvc_oc_control", "UVC Other Control", "Start to run UVC oc control task", "UVC oc control task terminated.",
     "Received UVC OC mailbox message", oc_handler, UVC_REPLY_BYTES, false, 0, 0, 0, nullptr},
    {"uvc_xu_control", "UVC eXtension Unit", "Start to run UVC xu control task", "uvc xu control task terminated.",
     nullptr, uvc_xu_request, UVC_REPLY_BYTES, false, 0, 0, 0, nullptr},
    {"uac_fu_control", "UAC feature Unit", "Start to run UAC FU control task", "UAC FU control task terminated.",
     nullptr, uac_fu_request, UVC_REPLY_BYTES, false, 0, 0, 0, nullptr},
};
enum : uint8_t { UNIT_IT, UNIT_PU, UNIT_UAVC_XU, UNIT_OC, UNIT_UVC_XU, UNIT_UAC_FU };

// The unit of the entity a request addresses (wIndex's high byte).
unit& unit_of(uint8_t entity) {
  switch (entity) {
    case 0x0A:
    case 0x0B:
    case 0x0C: return g_units[UNIT_UVC_XU];
    case 0x01: return g_units[UNIT_IT];
    case 0x05: return g_units[UNIT_PU];
    case 0x09: return g_units[UNIT_UAC_FU];
    case 0xF0: return g_units[UNIT_UAVC_XU];
    default: return g_units[UNIT_OC];
  }
}

// One request at its unit: the handler run on the data stage received, its answer sent. A request no
// handler answers (or one it refuses) is stalled, where the host would otherwise wait for an answer
// that never comes.
void handle(unit& u, const uint8_t* request) {
  uint8_t setup[8];
  memcpy(setup, request + REQUEST_BYTES, 8);
  uint16_t wlength = le16(setup + 6);
  uint32_t len = !(setup[0] & 0x80) ? wlength : 0;
  if (!u.clears_itself) memset(u.reply, 0, u.reply_bytes);
  int n = u.handler(setup, len ? request : nullptr, len, u.reply);
  if (n == UVC_STATUS_ONLY || (n >= 0 && !(setup[0] & 0x80))) {
    ep0_stage(USBD_EP0_IN, u.reply, 0);
  } else if (n >= 0) {
    uint32_t k = static_cast<uint32_t>(n) < wlength ? static_cast<uint32_t>(n) : wlength;
    if (k > u.reply_bytes) k = u.reply_bytes;   // never past the unit's reply
    ep0_stage(USBD_EP0_IN, u.reply, k, k < wlength);
  } else {
    usbd_ep0_stall();
    return;
  }
  usbd_ep0_done();
}

void unit_task(VP_INT exinf) {
  unit& u = g_units[exinf];
  printk("%s", u.started);
  while (true) {
    T_MSG* m = nullptr;
    if (rcv_mbx(u.mailbox, &m) != E_OK) {
      if (u.ended) printk("%s", u.ended);
      return;
    }
    if (u.received) printk("%s", u.received);
    handle(u, reinterpret_cast<unit_message*>(m)->request);
    if (u.done_flag)
      set_flg(u.done_flag, REQUEST_DONE);
    else
      printk("[UVCOC] request_done_flag is E_NOID.");
  }
}

// One request from the control task: the host's data stage received behind the setup packet's copy,
// then handed to the unit of its entity, whose answer is awaited. A request with none of the class,
// interface or device-to-host bits, a SET whose data stage comes short, or one longer than the
// request buffer, is ended with the status stage and reaches no unit; one whose unit has no mailbox is
// stalled (no answer would come).
void dispatch() {
  uint8_t* setup = g_ctl.request + REQUEST_BYTES;
  memcpy(setup, g_ctl.setup, 8);
  uint16_t wlength = le16(setup + 6);
  if (!(setup[0] & 0xA1)) return status_only();
  if (!(setup[0] & 0x80) && wlength) {
    if (setup[0] != 0x21 || wlength > REQUEST_BYTES || receive_data(wlength) != wlength) return status_only();
  }
  unit& u = unit_of(setup[5]);
  g_message.request = g_ctl.request;
  if (!u.mailbox || snd_mbx(u.mailbox, &g_message.header) != E_OK) {
    usbd_ep0_stall();
    return;
  }
  FLGPTN got = 0;
  wai_flg(g_ctl.done_flag, REQUEST_DONE, TWF_ANDW, &got);
  clr_flg(g_ctl.done_flag, ~REQUEST_DONE);
}

void control_task(VP_INT) {
  printk("Start to run uavc control task");
  while (true) {
    FLGPTN got = 0;
    if (wai_flg(g_ctl.flag, REQUEST_PENDING, TWF_ANDW, &got) != E_OK) return;
    clr_flg(g_ctl.flag, ~REQUEST_PENDING);
    dispatch();
  }
}

// The units' mailboxes and tasks, each made once (a failed one is tried again at the next start).
void start_units() {
  for (size_t i = 0; i < std::size(g_units); i++) {
    unit& u = g_units[i];
    u.done_flag = g_ctl.done_flag;
    if (!u.reply) u.reply = usbd_alloc(u.reply_bytes);
    if (!u.mailbox) {
      T_CMBX b{TA_TFIFO | TA_MFIFO, 5, nullptr};
      ER_ID id = acre_mbx(&b);
      if (id <= 0) printk("[Error] %s mailbox fails to create", u.text);
      u.mailbox = id > 0 ? static_cast<ID>(id) : 0;
    }
    if (!u.task && u.mailbox && u.reply) {
      T_CTSK t{TA_HLNG | TA_ACT, static_cast<VP_INT>(i), reinterpret_cast<FP>(unit_task), 10, 4096, nullptr};
      ER_ID id = acre_tsk(&t);
      if (id <= 0) printk("[Error] Fail to creat %s.", u.name);
      u.task = id > 0 ? static_cast<ID>(id) : 0;
    }
  }
}

void stop_units() {
  for (unit& u : g_units) {
    if (u.task) {
      ter_tsk(u.task);
      del_tsk(u.task);
      u.task = 0;
    }
    if (u.mailbox) {
      del_mbx(u.mailbox);
      u.mailbox = 0;
    }
  }
}

ID make_flag(const char* name) {
  T_CFLG f{TA_TFIFO | TA_WSGL, 0};
  ER_ID id = acre_flg(&f);
  if (id <= 0) printk("[Error] %s Flag fails to create", name);
  return id > 0 ? static_cast<ID>(id) : 0;
}

// SET_INTERFACE: alternate 0 ends the streaming (0xF1000007), any other starts it (0xF1000006).
int set_interface(const uint8_t setup[8], uint8_t*, uint32_t) {
  uint16_t alt = le16(setup + 2), intf = le16(setup + 4);
  printk("---- set interface to %d, alternate setting = %d ----", intf, alt);
  if (!g_uvc_mode && !g_uac_mode) {
    printk("[UAVC] Not in UVC mode, do nothing.");
    return 0;
  }
  if (alt == 0) {
    g_stream_mode = g_saved_stream_mode;
  } else {
    g_saved_stream_mode = g_stream_mode;
    g_stream_mode = g_uvc_mode ? 2 : 3;
  }
  // The PC-camera stream sends by this state (the function, the committed format and rate) and by
  // the video and audio control words, whose off bits say whether the host takes data on the pipe
  // (both set before the application hears of it).
  uavc_stream_state st{g_stream_mode, 0, 0};
  if (alt != 0 && g_uvc_mode) {
    st.video_format = uvc_committed_format() == 1 ? UAVC_STREAM_MJPEG : uvc_committed_format();
    st.host_rate = uavc_get_frame_rate();
  }
  if (alt == 0) {
    uavc_video_switch(0);
    uavc_audio_switch(0);
  } else if (g_uvc_mode) {
    udc_set_iso_interval(1);
    uavc_video_switch(1);
  } else {
    // The microphone's endpoint is polled once a millisecond (bInterval 4), and a host sizes its
    // packets for that: Linux takes at most 144 bytes at 48 kHz mono. Each descriptor carries one
    // packet of at most UAC_PACKET bytes in the microframe the host polls, so the sound goes out once,
    // a third faster than it comes (a chain started late catches up).
    // At full speed the same interval is 8 ms: its whole 512 bytes then (still short of the sound's
    // 768 in 8 ms, which no full-speed host of this descriptor gets).
    udc_set_iso_interval(UAC_POLL_FRAMES);
    udc_ep_set_packet_size(EP_ISO_IN, udc_get_speed() == 1 ? UAC_PACKET : 512);
    udc_config_changed();
    uavc_audio_switch(1);
  }
  uavc_set_stream_state(st);
  hmsg_post(alt == 0 ? MSG_STOP_ENCODE : MSG_START_ENCODE);
  return 0;
}

// The class driver's start: the control task with its flags and request buffer, the class state from
// its defaults, then the unit tasks (each made once).
int ctrl_start() {
  if (!g_ctl.flag) g_ctl.flag = make_flag("Device Request");
  if (!g_ctl.done_flag) g_ctl.done_flag = make_flag("Class Request");
  if (!g_ctl.request) g_ctl.request = usbd_alloc(REQUEST_BYTES + 8);
  if (!g_ctl.task && g_ctl.flag && g_ctl.done_flag && g_ctl.request) {
    T_CTSK t{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(control_task), 10, 4096, nullptr};
    ER_ID id = acre_tsk(&t);
    if (id <= 0) printk("[Error] Fail to creat %s.", "uavc_ctrl_tsk");
    g_ctl.task = id > 0 ? static_cast<ID>(id) : 0;
  }
  uvc_video_state_reset();
  uvc_units_reset();
  uavc_xu_reset();
  uavc_clr_device_status(0xFFFFFFFFu);
  g_stream_mode = g_saved_stream_mode = 0;
  uavc_set_stream_state(uavc_stream_state{0, 0, 0});
  start_units();
  hmsg_post(MSG_CLASS_STARTED);
  return 0;
}
// The class's tasks ended: the control task, the unit tasks with their mailboxes, the two flags.
void end_tasks() {
  if (g_ctl.task) {
    ter_tsk(g_ctl.task);
    del_tsk(g_ctl.task);
    g_ctl.task = 0;
  }
  stop_units();
  for (ID* f : {&g_ctl.flag, &g_ctl.done_flag}) {
    if (*f) del_flg(*f);
    *f = 0;
  }
}

// The streams' endpoint FIFOs reset, then the tasks ended.
void terminate_all() {
  uavc_stop_endpoints();
  end_tasks();
}

// The class driver's stop entry (the stack's class stop): only the IP camera ends its tasks here; the
// other personalities keep them until the class itself stops.
int ctrl_stop() {
  if (!g_class.ipcam) {
    printk("[UAVC] uavc_task_terminate(): don't terminate all tasks in PCCAM mode.");
    return 0;
  }
  printk("uavc_task_terminate(): terminate all tasks.");
  uavc_stop_endpoints();
  terminate_all();
  return 0;
}
const usbd_class_driver UAVC_DRIVER = {1, 0, ctrl_start, ctrl_stop, 0, 0, 0, 1};

}   // namespace

int usb_uvc_fix_lengths(uint8_t* config, uint32_t length) {
  uint32_t total = 0, vc = 0, vs = 0, vc_at = 0, vs_at = 0;
  bool vc_open = false, vs_open = false;
  while (total < length) {
    uint8_t* d = config + total;
    if (d[0] == 0) {
      printk("[Error] descriptor size should not be zero.");
      printk("[Error]     @ position %d.", static_cast<int>(total));
      return -1;
    }
    bool cs = d[0] >= 3 && d[1] == 0x24;
    // The video-streaming input header follows the control header; its length is 13 plus its
    // formats' controls (15 with two formats at high speed, 14 with one at full speed).
    if (cs && d[2] == 1 && d[0] == 13 && !vc_at && !vs_open) {
      vc_open = true, vc_at = total, vc = d[0];
    } else if (cs && d[2] == 1 && vc_at && !vs_at && d[0] >= 13 && d[0] != 13) {
      vc_open = false, vs_open = true, vs_at = total, vs = d[0];
    } else if (cs && vc_open && (d[2] == 3 || d[2] == 6 || d[2] == 2 || d[2] == 5)) {
      vc += d[0];
    } else if (cs && vs_open && (d[2] == 6 || d[2] == 7 || d[2] == 4 || d[2] == 5)) {
      vs += d[0];
    }
    total += d[0];
  }
  if (total != length) {
    printk("[Error] descriptor size mismatch.");
    printk("[Error]    real size is %d, but calculated size is %d.", static_cast<int>(length), static_cast<int>(total));
    return -1;
  }
  put16(config + 2, total);
  if (vc_at) put16(config + vc_at + 5, vc);
  if (vs_at) put16(config + vs_at + 4, vs);
  return 0;
}

void usb_uvc_check_descriptors() {
  usb_uvc_fix_lengths(g_uvc_hs, UVC_HS_BYTES);
  usb_uvc_fix_lengths(g_uvc_fs, UVC_FS_BYTES);
}

void usb_uac_check_descriptors() {
  for (uint8_t* cfg : {g_uac_hs, g_uac_fs}) {
    uint32_t total = 0;
    while (total < UAC_BYTES && cfg[total]) total += cfg[total];
    if (total < UAC_BYTES && !cfg[total]) {
      printk("[Error] descriptor size should not be zero.");
      printk("[Error]     @ position %d.", static_cast<int>(total));
      continue;
    }
    if (total != UAC_BYTES) {
      printk("[Error] descriptor size mismatch.");
      printk("[Error]    real size is %d, but calculated size is %d.", static_cast<int>(UAC_BYTES),
             static_cast<int>(total));
      continue;
    }
    put16(cfg + 2, total);
  }
}

void uavc_select_ipcam() { select(PERS_IPCAM); }
void uavc_select_pccam() { select(PERS_PCCAM); }
void uavc_select_webcam() { select(PERS_WEBCAM); }
void uavc_select_uvc() { select(PERS_UVC); }
void uavc_select_uac() { select(PERS_UAC); }
int uavc_is_ipcam() { return g_class.ipcam; }
int uavc_is_uvc_mode() { return g_uvc_mode; }
int uavc_is_uac_mode() { return g_uac_mode; }
int uavc_get_stream_mode() { return g_stream_mode; }
void uavc_set_stream_mode(uint8_t mode) { g_stream_mode = mode; }

int uavc_class_start() {
  usbd_desc_set* set = set_of(g_class.set);
  if (usb_class_fill_descriptors(7, set) != 0 || usbd_register_descriptors(set) != 0 ||
      usbd_register_class(&UAVC_DRIVER) != 0)
    return -1;
  usbd_set_class_hook(USBD_HOOK_CLASS_TASK, class_request_cb);
  usbd_set_class_hook(USBD_HOOK_SET_INTERFACE, set_interface);
  if (usbd_class_start() != 0) return -1;
  g_started = true;
  return 0;
}

int uavc_class_stop() {
  if (g_started) uavc_stop_endpoints();
  end_tasks();
  g_started = false;
  return 0;
}

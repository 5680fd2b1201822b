// Class 8 "ISO": a test class that streams a fixed pattern, the 32-bit words 0 to 76799, to the host
// over its isochronous IN endpoint for ever, once the host has chosen an alternate setting and the
// driver's frames run in step. Alternates 1 and 2 shrink both isochronous endpoints to 256 and 128
// bytes a (micro)frame.
#include <cstring>
#include <initializer_list>

#include "kernel.h"
#include "platform/usb/usbd.h"
#include "src/system/printk.h"
#include "udc.h"
#include "usb.h"

namespace {

constexpr uint16_t PRODUCT_ISO = 0x0008;   // build setting: the isochronous class's product id
constexpr uint32_t PATTERN_BYTES = 0x4b000, PATTERN_WORDS = PATTERN_BYTES / 4;
constexpr FLGPTN START_STREAMING = 1;
constexpr int EP_ISO_OUT = 6, EP_ISO_IN = 7;   // the stack's indexes (OUT 3 and IN 3)
constexpr int REQ_GET_INTERFACE = 10;

#define U16(v) static_cast<uint8_t>((v)&0xFF), static_cast<uint8_t>(((v) >> 8) & 0xFF)
// One alternate of interface 0: isochronous OUT 0x03 and IN 0x83 (interval 1) of the packet size.
#define ISO_ALT(alt, size) 9, 4, 0, alt, 2, 0xFF, 0, 0, 0, 7, 5, 0x03, 1, U16(size), 1, 7, 5, 0x83, 1, U16(size), 1
#define ISO_CONFIG 9, 2, U16(USB_ISO_CONFIG_BYTES), 1, 1, 0, 0xC0, 2, ISO_ALT(0, 512), ISO_ALT(1, 256), ISO_ALT(2, 128)
uint8_t g_device[18] = {18, 1, U16(0x0200), 0, 0, 0, 64, U16(USB_VENDOR_ID), U16(PRODUCT_ISO), U16(0), 1, 2, 3, 1};
uint8_t g_qualifier[10] = {10, 6, U16(0x0200), 0, 0, 0, 64, 1, 0};
// Full speed keeps the high-speed layout: the same 78 bytes, alternate 0 with two 512-byte endpoints.
uint8_t g_config_hs[USB_ISO_CONFIG_BYTES] = {ISO_CONFIG};
uint8_t g_config_fs[USB_ISO_CONFIG_BYTES] = {ISO_CONFIG};
usb_vendor_strings g_strings;
usbd_desc_set g_set = {
    g_device, g_config_hs, g_config_fs, g_qualifier, {g_strings[0], g_strings[1], g_strings[2], g_strings[3]}};

struct iso_state {
  uint8_t* pattern = nullptr;
  ID flag = 0, task = 0;
  uint8_t alt = 0;
  bool started = false;
};
iso_state g_iso;

// The stream: from the first start request and the driver's frame synchronisation on, the whole
// pattern again and again; a failed send is tried again a second later.
void iso_task(VP_INT) {
  FLGPTN got = 0;
  if (wai_flg(g_iso.flag, START_STREAMING, TWF_ORW, &got) != E_OK) return;
  udc_iso_sync_setup();
  udc_iso_wait_frame();
  while (true) {
    usbd_xfer x{};
    x.ep = EP_ISO_IN;
    x.buf = g_iso.pattern;
    x.len = PATTERN_BYTES;
    USBSendWait(&x);
    if (x.status != USBD_XFER_DONE) dly_tsk(1000);
  }
}

// GET_INTERFACE (the stack's standard hook 10): the alternate, and the stream may start.
int req_start(const uint8_t*, uint8_t* data, uint32_t max) {
  if (g_iso.flag) set_flg(g_iso.flag, START_STREAMING);
  if (max < 1) return 0;
  data[0] = g_iso.alt;
  return 1;
}

// SET_INTERFACE: alternates 1 and 2 shrink both endpoints' packets; any alternate starts the stream.
int req_alt(const uint8_t setup[8], uint8_t*, uint32_t) {
  uint16_t alt = static_cast<uint16_t>(setup[2] | setup[3] << 8);
  printk("Select alt = 0x%x", alt);
  uint32_t size = alt == 1 ? 256 : alt == 2 ? 128 : 0;
  if (size) {
    for (int ep : {EP_ISO_OUT, EP_ISO_IN}) udc_ep_set_packet_size(ep, size);
    udc_config_changed();
  }
  g_iso.alt = static_cast<uint8_t>(alt);
  if (g_iso.flag) set_flg(g_iso.flag, START_STREAMING);
  return 0;
}

void undo() {
  iso_state& s = g_iso;
  if (s.task) {
    ter_tsk(s.task);
    del_tsk(s.task);
    s.task = 0;
  }
  if (s.flag) del_flg(s.flag);
  s.flag = 0;
  usbd_free(s.pattern);
  s.pattern = nullptr;
}

// The class driver's start: the pattern, the flag and the task.
int iso_tsk() {
  iso_state& s = g_iso;
  s.pattern = usbd_alloc(PATTERN_BYTES);
  if (!s.pattern) return USBD_CLASS_ERROR;
  T_CFLG f{TA_TFIFO | TA_WMUL, 0};
  ER_ID flag = acre_flg(&f);
  if (flag <= 0) {
    printk("Create flag failed");
    undo();
    return USBD_CLASS_ERROR;
  }
  s.flag = static_cast<ID>(flag);
  T_CTSK t{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(iso_task), 100, 1024, nullptr};
  ER_ID task = acre_tsk(&t);
  if (task <= 0) {
    undo();
    return USBD_CLASS_ERROR;
  }
  s.task = static_cast<ID>(task);
  for (uint32_t i = 0; i < PATTERN_WORDS; i++) {
    uint8_t* w = s.pattern + 4 * i;
    w[0] = static_cast<uint8_t>(i), w[1] = static_cast<uint8_t>(i >> 8), w[2] = static_cast<uint8_t>(i >> 16), w[3] = 0;
  }
  s.alt = 0;
  s.started = true;
  return 0;
}

int iso_stop() {
  if (!g_iso.started) return 0;
  usbd_cancel(EP_ISO_IN);
  usbd_cancel(EP_ISO_OUT);
  udc_iso_sync_stop();
  undo();
  g_iso.started = false;
  return 0;
}

const usbd_class_driver ISO_DRIVER = {1, 0, iso_tsk, iso_stop, 0, 0, 0, 1};

}   // namespace

int usb_iso_start() {
  usb_vendor_fill_strings(g_strings, "Quvo ISO Class");
  if (usbd_register_descriptors(&g_set) != 0 || usbd_register_class(&ISO_DRIVER) != 0) return -1;
  if (usbd_class_start() != 0) return -1;
  usbd_set_standard_hook(REQ_GET_INTERFACE, req_start);
  usbd_set_class_hook(USBD_HOOK_SET_INTERFACE, req_alt);
  return 0;
}

int usb_iso_stop() { return usbd_class_stop() == 0 ? 0 : -1; }

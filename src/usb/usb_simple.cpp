// Class 5 "SIMPLE": a vendor class that answers vendor control requests from a 256-byte buffer and
// moves blocks of up to 16 KB over its bulk pair by 16-byte commands (0x123 host to device, 0xabc
// device to host), each answered with the opposite command.
#include <cstring>
#include <initializer_list>

#include "kernel.h"
#include "platform/usb/usbd.h"
#include "src/system/printk.h"
#include "usb.h"

namespace {

constexpr uint16_t PRODUCT_FIRST = 0x0001;   // build setting: the vendor classes' first product id
constexpr uint32_t MAGIC = 0x67023a45, CHECK = 0x98fdc5ba, CMD_TO_HOST = 0xabc, CMD_FROM_HOST = 0x123;
constexpr uint32_t DATA_BYTES = 16384, CONTROL_BYTES = 256, COMMAND_BYTES = 16;
constexpr FLGPTN VENDOR_REQUEST = 1;
constexpr TMO CONTROL_TMO = 1000;

#define U16(v) static_cast<uint8_t>((v)&0xFF), static_cast<uint8_t>(((v) >> 8) & 0xFF)
#define SIMPLE_CONFIG(bulk)                                                                                     \
  9, 2, U16(46), 1, 1, 0, 0xC0, 2, 9, 4, 0, 0, 4, 0xFF, 0xFF, 0, 0, 7, 5, 0x01, 2, U16(bulk), 0, 7, 5, 0x81, 2, \
      U16(bulk), 0, 7, 5, 0x02, 3, U16(64), 16, 7, 5, 0x82, 3, U16(64), 16
uint8_t g_device[18] = {18, 1, U16(0x0200), 0, 0, 0, 64, U16(USB_VENDOR_ID), U16(PRODUCT_FIRST), U16(0), 1, 2, 3, 1};
uint8_t g_qualifier[10] = {10, 6, U16(0x0200), 0, 0, 0, 64, 1, 0};
uint8_t g_config_hs[USB_SIMPLE_CONFIG_BYTES] = {SIMPLE_CONFIG(512)};
uint8_t g_config_fs[USB_SIMPLE_CONFIG_BYTES] = {SIMPLE_CONFIG(64)};
usb_vendor_strings g_strings;
usbd_desc_set g_set = {
    g_device, g_config_hs, g_config_fs, g_qualifier, {g_strings[0], g_strings[1], g_strings[2], g_strings[3]}};

struct simple_state {
  uint8_t* data = nullptr;      // the block buffer
  uint8_t* control = nullptr;   // the vendor requests' buffer
  uint8_t* command = nullptr;
  uint8_t setup[8] = {};
  ID flag = 0, bulk_task = 0, ctrl_task = 0;
  bool empty = true, started = false;
};
simple_state g_simple;

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A transfer on the stack's endpoint index; the completion status, the bytes moved in *moved.
// zlp: a send of whole packets ends with a zero-length one (a control answer shorter than asked).
uint32_t transfer(int ep, uint8_t* buf, uint32_t len, uint32_t* moved, TMO tmo = 0, bool zlp = false) {
  usbd_xfer x{};
  x.ep = ep;
  x.buf = buf;
  x.len = len;
  x.zlp = len == 0 || zlp;
  x.wait_tmo = tmo ? 1 : 0;
  x.tmo = tmo;
  if (ep % 2 == 0)
    USBRecvWait(&x);
  else
    USBSendWait(&x);
  if (moved) *moved = x.actual;
  return x.status;
}

// The stack's vendor-request callback: the setup packet for the control task.
int vendor_req(const uint8_t setup[8], uint8_t*, uint32_t) {
  memcpy(g_simple.setup, setup, 8);
  set_flg(g_simple.flag, VENDOR_REQUEST);
  return 0;
}

// The control loop: a host-to-device request's data into the control buffer, then the status; a
// device-to-host request's bytes from it. The buffer holds 256 bytes: a request asking more moves
// 256 (the rest of a host's data stage is taken and dropped, a host reading more gets 256).
void ctrl_task(VP_INT) {
  while (true) {
    FLGPTN got = 0;
    if (wai_flg(g_simple.flag, VENDOR_REQUEST, TWF_ANDW, &got) != E_OK) return;
    clr_flg(g_simple.flag, ~VENDOR_REQUEST);
    const uint8_t* s = g_simple.setup;
    uint16_t wlength = static_cast<uint16_t>(s[6] | s[7] << 8);
    printk("[Simple Ctrl] Vendor Request:");
    printk("bmRequestType:\t%02xh", s[0]);
    printk("bRequest:\t%02xh", s[1]);
    printk("wValue:\t\t%d", s[2] | s[3] << 8);
    printk("wIndex:\t\t%d", s[4] | s[5] << 8);
    printk("wLength:\t%d", wlength);
    uint32_t moved = 0;
    if (!(s[0] & 0x80)) {
      for (uint32_t at = 0; at < wlength;) {
        uint32_t k = wlength - at < 64 ? wlength - at : 64;
        // Past the buffer a packet goes to the scratch packet behind it.
        uint8_t* to = g_simple.control + (at + k <= CONTROL_BYTES ? at : CONTROL_BYTES);
        if (transfer(USBD_EP0_OUT, to, k, &moved, CONTROL_TMO) != USBD_XFER_DONE || moved != k) break;
        at += k;
      }
      if (wlength) printk("[Simple Ctrl] Receive %d bytes.", wlength);
      transfer(USBD_EP0_IN, g_simple.control, 0, nullptr, CONTROL_TMO);
    } else if (wlength) {
      uint32_t n = wlength < CONTROL_BYTES ? wlength : CONTROL_BYTES;
      transfer(USBD_EP0_IN, g_simple.control, n, nullptr, CONTROL_TMO, n < wlength);
      printk("[Simple Ctrl] Send %d bytes.", static_cast<int>(n));
    } else {
      transfer(USBD_EP0_IN, g_simple.control, 0, nullptr, CONTROL_TMO);
    }
    usbd_ep0_done();
    printk("[Simple Ctrl] Vendor Request END");
  }
}

bool respond(uint32_t cmd, uint32_t len) {
  uint8_t* c = g_simple.command;
  put32(c, MAGIC);
  put32(c + 4, cmd == CMD_TO_HOST ? CMD_FROM_HOST : CMD_TO_HOST);
  put32(c + 8, len);
  put32(c + 12, CHECK);
  uint32_t sent = 0;
  return transfer(USBD_BULK_IN, c, COMMAND_BYTES, &sent) == USBD_XFER_DONE && sent == COMMAND_BYTES;
}

// The bulk loop: a command, then its block and the response.
void bulk_task(VP_INT) {
  while (true) {
    // The host's configuration sets the endpoints up: a receive armed before it would be lost.
    while (!usbd_configured()) dly_tsk(10);
    uint8_t* c = g_simple.command;
    uint32_t got = 0;
    uint32_t st = transfer(USBD_BULK_OUT, c, COMMAND_BYTES, &got);
    if (st != USBD_XFER_DONE && st != USBD_XFER_SHORT) {
      printk("error in receiving");
      return;
    }
    uint32_t magic = le32(c), cmd = le32(c + 4), len = le32(c + 8), check = le32(c + 12);
    if (got != COMMAND_BYTES || (magic != MAGIC && check != CHECK)) continue;
    if (len > DATA_BYTES) {
      printk("You request too much data");
      continue;
    }
    if (cmd == CMD_TO_HOST) {
      if (g_simple.empty) {
        printk("No data in buffer now");
        continue;
      }
      uint32_t sent = 0;
      transfer(USBD_BULK_IN, g_simple.data, len, &sent);
      if (sent != len) printk("Send failed %d/%d", static_cast<int>(sent), static_cast<int>(len));
      if (!respond(cmd, len)) printk("Response failed");
    } else if (cmd == CMD_FROM_HOST) {
      uint32_t n = 0;
      st = transfer(USBD_BULK_OUT, g_simple.data, len, &n);
      if (st != USBD_XFER_DONE && st != USBD_XFER_SHORT) {
        printk("error in receiving");
        return;
      }
      if (n != len) printk("Recv failed %d/%d", static_cast<int>(n), static_cast<int>(len));
      if (!respond(cmd, len)) printk("Response failed");
      g_simple.empty = false;
    }
    memset(c, 0, COMMAND_BYTES);
  }
}

void undo() {
  simple_state& s = g_simple;
  for (ID* t : {&s.bulk_task, &s.ctrl_task})
    if (*t) {
      ter_tsk(*t);
      del_tsk(*t);
      *t = 0;
    }
  if (s.flag) del_flg(s.flag);
  s.flag = 0;
  for (uint8_t** b : {&s.data, &s.control, &s.command}) {
    usbd_free(*b);
    *b = nullptr;
  }
}

// The class driver's start: the buffers, the two tasks and the flag, the vendor-request hook.
int simple_tsk() {
  simple_state& s = g_simple;
  s.data = usbd_alloc(DATA_BYTES);
  s.control = usbd_alloc(CONTROL_BYTES + 64);
  s.command = usbd_alloc(COMMAND_BYTES);
  T_CFLG f{TA_TFIFO | TA_WSGL, 0};
  ER_ID flag = s.data && s.control && s.command ? acre_flg(&f) : -1;
  s.flag = flag > 0 ? static_cast<ID>(flag) : 0;
  T_CTSK bt{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(bulk_task), 10, 1024, nullptr};
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(ctrl_task), 10, 1024, nullptr};
  ER_ID b = s.flag ? acre_tsk(&bt) : -1;
  s.bulk_task = b > 0 ? static_cast<ID>(b) : 0;
  ER_ID c = s.bulk_task ? acre_tsk(&ct) : -1;
  s.ctrl_task = c > 0 ? static_cast<ID>(c) : 0;
  if (!s.ctrl_task) {
    undo();
    return USBD_CLASS_ERROR;
  }
  usbd_set_class_hook(USBD_HOOK_CLASS_TASK, vendor_req);
  memset(s.data, 0, DATA_BYTES);
  memset(s.control, 0, CONTROL_BYTES);
  s.empty = true;
  s.started = true;
  return 0;
}

int simple_stop() {
  if (!g_simple.started) return 0;
  usbd_cancel(USBD_BULK_IN);
  usbd_cancel(USBD_BULK_OUT);
  undo();
  g_simple.started = false;
  return 0;
}

const usbd_class_driver SIMPLE_DRIVER = {1, 0, simple_tsk, simple_stop, 0, 0, 0, 1};

}   // namespace

int usb_simple_start() {
  usb_vendor_fill_strings(g_strings, "Quvo Simple Class");
  udc_set_self_powered(1);
  if (usbd_register_descriptors(&g_set) != 0 || usbd_register_class(&SIMPLE_DRIVER) != 0) return -1;
  return usbd_class_start() == 0 ? 0 : -1;
}

void usb_simple_config(uint8_t* out, bool high) {
  memcpy(out, high ? g_config_hs : g_config_fs, USB_SIMPLE_CONFIG_BYTES);
}

int usb_simple_stop() { return usbd_class_stop() == 0 ? 0 : -1; }

// The descriptor set the tuning class (2 "AAA") and the bitstream class (3 "BITSTREAM") share: one
// vendor interface with a bulk pair, OUT 0x01 and IN 0x81, of 512-byte packets at high speed and 64
// at full speed. And the string descriptors every vendor class presents.
#include <cstring>

#include "platform/usb/usbd.h"
#include "usb.h"

namespace {

constexpr uint16_t PRODUCT_FIRST = 0x0001;   // build setting: the vendor classes' first product id
constexpr uint32_t CONFIG_BYTES = 32;

#define U16(v) static_cast<uint8_t>((v)&0xFF), static_cast<uint8_t>(((v) >> 8) & 0xFF)
#define VENDOR_CONFIG(bulk)                                                                                            \
  9, 2, U16(CONFIG_BYTES), 1, 1, 0, 0xC0, 2, 9, 4, 0, 0, 2, 0xFF, 0xFF, 0, 0, 7, 5, 0x01, 2, U16(bulk), 0, 7, 5, 0x81, \
      2, U16(bulk), 0
uint8_t g_device[18] = {18, 1, U16(0x0200), 0, 0, 0, 64, U16(USB_VENDOR_ID), U16(PRODUCT_FIRST), U16(0), 1, 2, 3, 1};
uint8_t g_qualifier[10] = {10, 6, U16(0x0200), 0, 0, 0, 64, 1, 0};
uint8_t g_config_hs[CONFIG_BYTES] = {VENDOR_CONFIG(512)};
uint8_t g_config_fs[CONFIG_BYTES] = {VENDOR_CONFIG(64)};
usb_vendor_strings g_strings;
usbd_desc_set g_set = {
    g_device, g_config_hs, g_config_fs, g_qualifier, {g_strings[0], g_strings[1], g_strings[2], g_strings[3]}};

}   // namespace

void usb_vendor_fill_strings(usb_vendor_strings& strings, const char* product) {
  strings[0][0] = 4, strings[0][1] = 3, strings[0][2] = 0x09, strings[0][3] = 0x04;
  const char* texts[3] = {"QUVO", product, "123456789ABC"};
  for (int k = 0; k < 3; k++) {
    size_t n = strlen(texts[k]);
    if (n > USB_VENDOR_STRING_CHARS) n = USB_VENDOR_STRING_CHARS;
    uint8_t* out = strings[k + 1];
    out[0] = static_cast<uint8_t>(2 + 2 * n);
    out[1] = 3;
    for (size_t i = 0; i < n; i++) out[2 + 2 * i] = static_cast<uint8_t>(texts[k][i]), out[3 + 2 * i] = 0;
  }
}

int usb_vendor_set_start(const usbd_class_driver* driver) {
  usb_vendor_fill_strings(g_strings, "PrUSB Sample Class");
  udc_set_self_powered(1);
  if (usbd_register_descriptors(&g_set) != 0 || usbd_register_class(driver) != 0) return -1;
  return usbd_class_start() == 0 ? 0 : -1;
}

uint32_t usb_bulk_transfer(int ep, uint8_t* buf, uint32_t len, uint32_t* moved) {
  usbd_xfer x{};
  x.ep = ep;
  x.buf = buf;
  x.len = len;
  if (ep == USBD_BULK_OUT)
    USBRecvWait(&x);
  else
    USBSendWait(&x);
  if (moved) *moved = x.actual;
  return x.status;
}

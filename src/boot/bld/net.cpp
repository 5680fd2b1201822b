// The boot loader's network layer: address parsing for the shell and the device record, and the
// operations over the Ethernet interface. Until an interface is set up every operation fails with
// NET_NO_INTERFACE.
#include "src/boot/bld/net.h"

#include <cstring>

#include "src/boot/bld/hal.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t DEV_ETH_MAC = 0x304, DEV_LAN_IP = 0x30a, DEV_LAN_MASK = 0x30e, DEV_TFTPD = 0x317;
constexpr uint32_t LINK_WAIT_MS = 2000;

bool g_interface;   // set by the Ethernet driver's set-up when it found its PHY

}   // namespace

int net_parse_ip(const char* text, uint8_t* out) {
  uint8_t ip[4];
  int parts = 0;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return -1;   // an empty part or another character
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint32_t(*p++ - '0');
      if (v > 255) return -1;
    }
    if (parts == 4) return -1;
    ip[parts++] = static_cast<uint8_t>(v);
    if (*p == 0) break;
    if (*p != '.') return -1;
    p++;
  }
  if (parts != 4) return -1;
  memcpy(out, ip, 4);
  return 0;
}

int net_parse_mac(const char* text, uint8_t* out) {
  uint8_t mac[6];
  const char* p = text;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && *p == ':') p++;
    int hi = hex_digit(*p);
    if (hi < 0) return -1;
    p++;
    int lo = hex_digit(*p);
    if (lo >= 0) {
      mac[i] = static_cast<uint8_t>(hi << 4 | lo);
      p++;
    } else {
      // A one-digit byte ends at a colon or at the end of the text.
      if (*p != ':' && *p != 0) return -1;
      mac[i] = static_cast<uint8_t>(hi);
    }
  }
  memcpy(out, mac, 6);
  return 0;
}

int net_wait_link(uint32_t) { return g_interface ? -1 : NET_NO_INTERFACE; }

int net_ping(const uint8_t*, uint32_t) {
  if (!g_interface) return NET_NO_INTERFACE;
  return -2;
}

int bld_netboot(const char*) {
  static uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) {
    uart_putstr("PTB load error!\r\n");
    return -1;
  }
  struct required {
    uint32_t off, len;
    const char* text;
    int code;
  };
  static const required REQUIRED[] = {
      {DEV_ETH_MAC, 6, "netboot parameter 'eth_mac' is invalid!\r\n", -2},
      {DEV_LAN_IP, 4, "netboot parameter 'lan_ip' is invalid!\r\n", -3},
      {DEV_LAN_MASK, 4, "netboot parameter 'lan_mask' is invalid!\r\n", -4},
      {DEV_TFTPD, 4, "netboot parameter 'tftpd' is invalid!\r\n", -5},
  };
  for (const required& r : REQUIRED) {
    bool zero = true;
    for (uint32_t i = 0; i < r.len; i++) zero = zero && table[r.off + i] == 0;
    if (zero) {
      uart_putstr(r.text);
      return r.code;
    }
  }
  if (net_wait_link(LINK_WAIT_MS) != 0) {
    uart_putstr("link down ...\r\n");
    return -6;
  }
  return NET_NO_INTERFACE;
}

}   // namespace boot

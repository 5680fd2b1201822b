// The boot loader's network layer: one IPv4 interface over the Ethernet driver with ARP, ICMP echo
// both ways, UDP with one open port and the TFTP read client of the network boot. Frames are received
// in the Ethernet interrupt; everything else polls with time-outs on the 100 ms tick.
//
// What comes from the wire is checked before it is used: the IPv4 header's length and checksum, the
// datagram's total length against the frame, the UDP length against the datagram and the pending
// buffer. Fragments are dropped (there is no reassembly); a whole datagram with the don't-fragment
// flag, as every Linux peer sends, is taken.
#include "src/boot/bld/net.h"

#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/eth.h"
#include "src/boot/bld/hal.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

// Device-record fields (offsets in the table).
constexpr uint32_t DEV_ETH_MAC = 0x304, DEV_LAN_IP = 0x30a, DEV_LAN_MASK = 0x30e, DEV_LAN_GW = 0x312;
constexpr uint32_t DEV_TFTPD = 0x317;
// Each boot file has three adjoining fields: a 4-byte little-endian load address, a 32-byte name
// and a one-byte compression flag. 0x31b + 4 is 0x31f, and 32 more is 0x33f.
constexpr uint32_t DEV_PRI_ADDR = 0x31b, DEV_PRI_FILE = 0x31f, DEV_PRI_COMP = 0x33f;
constexpr uint32_t DEV_RMD_ADDR = 0x340, DEV_RMD_FILE = 0x344, DEV_RMD_COMP = 0x364;
constexpr uint32_t DEV_DSP_ADDR = 0x365, DEV_DSP_FILE = 0x369, DEV_DSP_COMP = 0x389;
constexpr uint32_t DEV_FILE_SIZE = 32;

// The Ethernet device block in the boot loader's own megabyte.
constexpr uint32_t ETH_BLOCK = 0xc0060000u;

constexpr uint32_t LINK_WAIT_MS = 2000;
// Counted in 100 ms ticks, so a little over five seconds, while the _MS constants are divided by
// 100 before use.
constexpr uint32_t ARP_WAIT_TICKS = 51;
constexpr uint32_t TFTP_RECV_MS = 2000;
constexpr int TFTP_ATTEMPTS = 3;
constexpr uint32_t TFTP_BLOCK = 512;
constexpr uint16_t TFTP_PORT = 69;
constexpr uint16_t FIRST_EPHEMERAL_PORT = 1024;
// Bounds the work of one interrupt, so a flood of frames cannot hold the processor in the handler.
constexpr uint32_t RX_PER_IRQ = 15;
constexpr uint32_t UDP_PENDING_SIZE = 1502;

// Frame layout.
constexpr uint32_t ETH_HDR = 14;
constexpr uint16_t TYPE_IP = 0x0800, TYPE_ARP = 0x0806;
constexpr uint32_t IP_HDR = 20, UDP_HDR = 8;
constexpr uint8_t PROTO_ICMP = 1, PROTO_UDP = 17;
constexpr uint16_t IP_FRAGMENT_BITS = 0x3fff;   // more-fragments and the offset; DF is bit 14
// 74 is 14 bytes of Ethernet header, 20 of IP, 8 of ICMP and 32 of data.
constexpr uint32_t PING_FRAME = 74, PING_DATA = 32;
constexpr uint16_t PING_ID = 0x0200;

enum { SLOT_GW = 0, SLOT_PING = 1, SLOT_SERVER = 2, SLOTS = 3 };
// want is the address being asked for, while ip and mac are the answer. The interrupt writes the
// answer while filled is false and sets filled last, so a reader that sees it true finds both
// complete.
struct arp_slot {
  uint8_t want[4];
  uint8_t ip[4];
  uint8_t mac[6];
  volatile bool filled;
};

// Shared by the receive interrupt and the polling code. The volatile flags hand the data over: the
// side that produces data sets its flag after the data are in place.
struct net_record {
  uint8_t mac[6], ip[4], mask[4], gw[4];
  uint16_t ip_id;
  arp_slot slot[SLOTS];
  uint16_t ping_seq;
  volatile bool ping_reply;
  uint8_t server[4];
  uint16_t local_port;
  uint16_t next_port;
  // One datagram kept for a later receive, and one receive waiting for the interrupt.
  uint8_t pending[UDP_PENDING_SIZE];
  uint32_t pending_len;
  uint16_t pending_port;
  volatile bool pending_present;
  // Points into the caller's memory and is valid just while waiting is true; udp_recv clears
  // waiting before it returns.
  uint8_t* wait_buf;
  uint32_t wait_max, wait_len;
  uint16_t wait_port;
  volatile bool waiting;
  bool present;
};
net_record g_net;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Adds big-endian 16-bit words; an odd last byte counts as the high half, so 01 02 03 gives 0x0102
// + 0x0300 = 0x0402. Passing a sum in chains several pieces, of which just the last may have odd
// length.
uint32_t sum16(const uint8_t* p, uint32_t n, uint32_t sum = 0) {
  for (uint32_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
// Adds the carries back in and inverts: 0x2fffd becomes 0xfffd + 2 = 0xffff, then 0. Data that
// include their own correct checksum fold to 0, which is the test the receive side uses.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

}   // namespace

uint16_t ip_checksum(const uint8_t* p, uint32_t n) { return fold(sum16(p, n)); }

// Covers the pseudo-header as well as the datagram, whose checksum field must be zero on the call.
// A result of 0 is sent as 0xffff, because 0 in UDP means that there is no checksum.
uint16_t udp_checksum(const uint8_t* src, const uint8_t* dst, const uint8_t* udp, uint32_t len) {
  uint32_t s = sum16(src, 4) + sum16(dst, 4) + PROTO_UDP + len;
  uint16_t c = fold(sum16(udp, len, s));
  return c ? c : 0xffff;
}

namespace {

// A frame is built and sent with interrupts masked: the interrupt's own replies take the next
// transmit buffer too. Every tx_frame that gives a buffer is followed by its tx_send.
uint32_t g_tx_psr;
uint8_t* tx_frame() {
  // Without a driver or a free buffer the result is null and interrupts are left as they were, so
  // the caller must return without calling tx_send.
  uint32_t b = g_eth_ops.tx_buffer ? g_eth_ops.tx_buffer(ETH_BLOCK) : 0;
  if (!b) return nullptr;
  g_tx_psr = cpu_psr_read();
  irq_disable();
  return phys(b);
}
void tx_send(uint32_t len) {
  g_eth_ops.transmit(ETH_BLOCK, len);
  // Restores the saved state instead of enabling interrupts, since replies sent from the interrupt
  // handler must leave it masked.
  cpu_psr_write(g_tx_psr);
}

void eth_header(uint8_t* f, const uint8_t* dst, uint16_t type) {
  memcpy(f, dst, 6);
  memcpy(f + 6, g_net.mac, 6);
  put_be16(f + 12, type);
}

// payload excludes this header: a ping passes 40 and the length field holds 60. The checksum goes
// in last, over a header whose checksum field is zero.
void ip_header(uint8_t* ip, uint32_t payload, uint16_t flags, uint8_t ttl, uint8_t proto, const uint8_t* dst) {
  ip[0] = 0x45;
  ip[1] = 0;
  put_be16(ip + 2, uint16_t(payload + IP_HDR));
  put_be16(ip + 4, ++g_net.ip_id);
  put_be16(ip + 6, flags);
  ip[8] = ttl;
  ip[9] = proto;
  put_be16(ip + 10, 0);
  memcpy(ip + 12, g_net.ip, 4);
  memcpy(ip + 16, dst, 4);
  put_be16(ip + 10, ip_checksum(ip, IP_HDR));
}

void arp_request(const uint8_t* ip) {
  static const uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  uint8_t* f = tx_frame();
  // A request that could not be sent is not reported; the caller's wait for the slot then runs
  // into its time-out.
  if (!f) return;
  eth_header(f, BROADCAST, TYPE_ARP);
  uint8_t* a = f + ETH_HDR;
  put_be16(a, 1);
  put_be16(a + 2, TYPE_IP);
  a[4] = 6;
  a[5] = 4;
  put_be16(a + 6, 1);
  memcpy(a + 8, g_net.mac, 6);
  memcpy(a + 14, g_net.ip, 4);
  memcpy(a + 18, BROADCAST, 6);
  memcpy(a + 24, ip, 4);
  // 14 bytes of Ethernet header and 28 of ARP.
  tx_send(42);
}

// Waits on the tick until done() or the tick count reaches 'ticks' (0: for ever).
template <typename F>
bool wait_until(uint32_t ticks, F done) {
  // Restarts the shared tick counter, so waits cannot be nested. The condition is tested before
  // the time, so an event at the deadline still counts, and sleeping until an interrupt is enough
  // because both ticks and frames wake the processor.
  timer_reset_count(1);
  while (!done()) {
    if (ticks && timer_get_count(1) >= ticks) return false;
    cpu_wait_for_interrupt();
  }
  return true;
}

// Resolves ip into the slot; true when the slot holds its MAC address.
bool arp_resolve(int slot, const uint8_t* ip, uint32_t ticks) {
  arp_slot& s = g_net.slot[slot];
  // A slot already holding this address is reused without traffic. Otherwise the wanted address is
  // written before filled is cleared, as the handler starts to compare it from then on, and one
  // request is sent without repeats.
  if (s.filled && memcmp(s.ip, ip, 4) == 0) return true;
  memcpy(s.want, ip, 4);
  s.filled = false;
  arp_request(ip);
  return wait_until(ticks, [&] { return s.filled; });
}

// ---- Receive side (interrupt) ----

void rx_arp(const uint8_t* f, uint32_t len) {
  if (len < ETH_HDR + 28) return;
  const uint8_t* a = f + ETH_HDR;
  // Just Ethernet hardware addresses with IPv4 are handled: type 1, protocol 0x0800, lengths 6 and
  // 4.
  if (be16(a) != 1 || be16(a + 2) != TYPE_IP || a[4] != 6 || a[5] != 4) return;
  uint16_t op = be16(a + 6);
  if (op == 1 && memcmp(a + 24, g_net.ip, 4) == 0) {
    uint8_t* r = tx_frame();
    if (!r) return;
    eth_header(r, f + 6, TYPE_ARP);
    uint8_t* b = r + ETH_HDR;
    // The first six bytes, types and lengths, are the same in request and reply; after them come
    // operation 2, our addresses as sender and the asker's as target.
    memcpy(b, a, 6);
    put_be16(b + 6, 2);
    memcpy(b + 8, g_net.mac, 6);
    memcpy(b + 14, g_net.ip, 4);
    memcpy(b + 18, f + 6, 6);
    memcpy(b + 24, a + 14, 4);
    tx_send(42);
  } else if (op == 2) {
    for (arp_slot& s : g_net.slot) {
      // A filled slot keeps its address whatever arrives later. The loop goes on after a match, so
      // one reply can fill two slots, as when the gateway is also the server.
      if (s.filled || memcmp(s.want, a + 14, 4) != 0) continue;
      memcpy(s.ip, a + 14, 4);
      memcpy(s.mac, a + 8, 6);
      s.filled = true;
    }
  }
}

void rx_icmp(const uint8_t* f, uint32_t frame_len, const uint8_t* ip, uint32_t ihl, uint32_t total) {
  const uint8_t* icmp = ip + ihl;
  // The length comes from the IP header and not from the frame, which may carry padding behind the
  // datagram.
  uint32_t n = total - ihl;
  if (n < 8 || ip_checksum(icmp, n) != 0) return;
  if (icmp[0] == 8 && icmp[1] == 0) {
    uint32_t len = ETH_HDR + total;
    if (len > ETH_BUF_SIZE) return;
    uint8_t* r = tx_frame();
    if (!r) return;
    // The reply is the request copied and changed in place, so its data and any IP options come
    // back as sent. Both checksums are computed again because the addresses, identification, TTL
    // and ICMP type change.
    memcpy(r, f, len);
    eth_header(r, f + 6, TYPE_IP);
    uint8_t* rip = r + ETH_HDR;
    memcpy(rip + 12, g_net.ip, 4);
    memcpy(rip + 16, ip + 12, 4);
    put_be16(rip + 4, ++g_net.ip_id);
    rip[8] = 255;
    put_be16(rip + 10, 0);
    put_be16(rip + 10, ip_checksum(rip, ihl));
    uint8_t* ricmp = rip + ihl;
    ricmp[0] = 0;
    put_be16(ricmp + 2, 0);
    put_be16(ricmp + 2, ip_checksum(ricmp, n));
    tx_send(len);
  } else if (icmp[0] == 0 && frame_len == PING_FRAME && n == 8 + PING_DATA && be16(icmp + 4) == PING_ID &&
             be16(icmp + 6) == g_net.ping_seq) {
    // The sequence number already ties the reply to the latest ping; the data must also be the
    // bytes 0 to 31 that net_ping sent.
    for (uint32_t i = 0; i < PING_DATA; i++)
      if (icmp[8 + i] != i) return;
    g_net.ping_reply = true;
  }
}

void rx_udp(const uint8_t* ip, uint32_t ihl, uint32_t total) {
  const uint8_t* u = ip + ihl;
  uint32_t n = total - ihl;
  if (n < UDP_HDR) return;
  uint32_t ulen = be16(u + 4);
  // The length field must fit the datagram the frame carries; a missing checksum is not taken.
  if (ulen < UDP_HDR || ulen > n || be16(u + 6) == 0) return;
  uint32_t s = sum16(ip + 12, 4) + sum16(ip + 16, 4) + PROTO_UDP + ulen;
  if (fold(sum16(u, ulen, s)) != 0) return;
  // A local port of 0 means closed. Otherwise the datagram must be for that port and come from the
  // server given to udp_open; the source port is left for the caller to judge.
  if (!g_net.local_port || be16(u + 2) != g_net.local_port || memcmp(ip + 12, g_net.server, 4) != 0) return;
  uint32_t len = ulen - UDP_HDR;
  uint16_t port = be16(u);
  if (g_net.waiting) {
    // Data beyond the receiver's buffer are cut off, and the length reported is what was copied.
    uint32_t copy = len < g_net.wait_max ? len : g_net.wait_max;
    memcpy(g_net.wait_buf, u + UDP_HDR, copy);
    g_net.wait_len = copy;
    g_net.wait_port = port;
    // Cleared last, as this ends the wait in udp_recv, which then reads the length and port.
    g_net.waiting = false;
  } else if (!g_net.pending_present && len <= UDP_PENDING_SIZE) {
    // One datagram is kept while nobody waits; later ones are dropped until udp_recv has taken it.
    memcpy(g_net.pending, u + UDP_HDR, len);
    g_net.pending_len = len;
    g_net.pending_port = port;
    g_net.pending_present = true;
  }
}

void rx_ip(const uint8_t* f, uint32_t len) {
  if (len < ETH_HDR + IP_HDR) return;
  const uint8_t* ip = f + ETH_HDR;
  // The header length counts 4-byte words: a low nibble of 5 is 20 bytes, and 15 is the maximum of
  // 60. It is checked against the frame before the checksum reads that many bytes.
  uint32_t ihl = uint32_t(ip[0] & 0xf) * 4, total = be16(ip + 2);
  if ((ip[0] >> 4) != 4 || ihl < IP_HDR || ETH_HDR + ihl > len) return;
  if (ip_checksum(ip, ihl) != 0) return;
  // From here on ihl <= total and the whole datagram lies in the frame; rx_icmp and rx_udp
  // subtract the two without checking again.
  if (total < ihl || ETH_HDR + total > len) return;
  if (be16(ip + 6) & IP_FRAGMENT_BITS) return;
  static const uint8_t BROADCAST[4] = {255, 255, 255, 255};
  if (memcmp(ip + 16, g_net.ip, 4) != 0 && memcmp(ip + 16, BROADCAST, 4) != 0) return;
  if (ip[9] == PROTO_ICMP)
    rx_icmp(f, len, ip, ihl, total);
  else if (ip[9] == PROTO_UDP)
    rx_udp(ip, ihl, total);
}

// ---- TFTP ----

struct tftp_file {
  const char* message;
  const char* name;
  uint32_t addr, file, comp;
};
// bld_netboot goes by position: entry 1 becomes the initial ramdisk and entry 2 supplies the entry
// point, so the order must not change.
const tftp_file FILES[] = {
    {"downloading dsp ...", "dsp", DEV_DSP_ADDR, DEV_DSP_FILE, DEV_DSP_COMP},
    {"downloading ramdisk ...", "rmd", DEV_RMD_ADDR, DEV_RMD_FILE, DEV_RMD_COMP},
    {"downloading rtos ...", "rtos", DEV_PRI_ADDR, DEV_PRI_FILE, DEV_PRI_COMP},
};

// One file into [dest, dest + room): the bytes received, or -1.
int tftp_get(const char* file, uint32_t dest, uint32_t room) {
  // Opcode, name of up to 32 bytes, its zero and "octet" with its zero: at most 41 bytes.
  uint8_t req[2 + DEV_FILE_SIZE + 1 + 6];
  uint32_t n = 0;
  put_be16(req, 1);
  n = 2;
  size_t fl = strnlen(file, DEV_FILE_SIZE);
  memcpy(req + n, file, fl);
  n += uint32_t(fl);
  req[n++] = 0;
  memcpy(req + n, "octet", 6);
  n += 6;
  udp_send(TFTP_PORT, req, n);
  static uint8_t buf[TFTP_BLOCK + 4];
  // expected is the next block number, and tid stays 0 until the server's first data block shows
  // which port it uses.
  uint16_t expected = 1, tid = 0;
  uint32_t total = 0, blocks = 0;
  int attempts = 0, last = -1;
  for (;;) {
    uint16_t port = 0;
    int got = udp_recv(&port, buf, sizeof buf, TFTP_RECV_MS);
    last = got;
    // The server's first reply names the port of the whole transfer (its transfer identifier).
    bool accept = got >= 4 && be16(buf) == 3 && be16(buf + 2) == expected && (tid == 0 || port == tid);
    if (!accept) {
      // Time-outs and unsuitable packets, such as a repeated block, count alike; three in a row
      // end the transfer, while an accepted block resets the count. The request and the
      // acknowledgements are not sent again.
      if (++attempts >= TFTP_ATTEMPTS) return last == 0 ? int(total) : -1;
      continue;
    }
    tid = port;
    attempts = 0;
    uint8_t ack[4];
    put_be16(ack, 4);
    put_be16(ack + 2, expected);
    udp_send(tid, ack, 4);
    uint32_t data = uint32_t(got) - 4;
    // total stays at or below room, so the subtraction cannot wrap.
    if (data > room - total) return -1;   // nothing lands past the file's room
    memcpy(phys(dest + total), buf + 4, data);
    total += data;
    if (++blocks % 50 == 0) uart_putc('.');
    // A block shorter than 512 bytes ends the file. A file of exactly 1024 bytes therefore ends
    // with an empty third block.
    if (data < TFTP_BLOCK) return int(total);
    expected++;
  }
}

}   // namespace

// ---- Parsing ----

int net_parse_ip(const char* text, uint8_t* out) {
  // Parsed into a local copy, so out is unchanged when the text is rejected.
  uint8_t ip[4];
  int parts = 0;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return -1;   // an empty part or another character
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint32_t(*p++ - '0');
      // Checked at each digit, so a long run of digits cannot overflow v. Leading zeros are
      // accepted and the number stays decimal: 010 is 10.
      if (v > 255) return -1;
    }
    // Stops a fifth number before it is stored past the array; too few numbers are caught after
    // the loop.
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

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}   // namespace

// Colons between bytes are optional, and a byte may have one digit if a colon or the end follows:
// a:b:c:d:e:f gives 0a 0b 0c 0d 0e 0f. Text that ends early fails, as the terminating zero is no
// hex digit, and out is then left alone.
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

// ---- The interface ----

void net_isr() {
  if (!g_net.present) {
    // The status is taken even when no interface is present, so that the interrupt does not stay
    // pending.
    eth_status_take();
    return;
  }
  uint32_t status = eth_status_take();
  // The ring position is kept between interrupts, so a call that stops at its limit goes on from
  // there in the next one.
  static uint32_t cur;
  for (uint32_t n = 0; n < RX_PER_IRQ; n++) {
    uint32_t* d = reinterpret_cast<uint32_t*>(phys(ETH_BLOCK + ETH_RX_DESC + 16 * cur));
    dcache_invalidate_range(ETH_BLOCK + ETH_RX_DESC + 16 * cur, 16);
    if (d[0] & ETH_DESC_OWN) break;
    uint32_t len = (d[0] >> 16) & 0x3fff;
    // The descriptor's length includes the 4-byte frame check sequence: 78 there is a 74-byte
    // frame.
    len = len >= 4 ? len - 4 : 0;
    if (len > ETH_RX_BUF_USED) len = ETH_RX_BUF_USED;
    const uint8_t* f = phys(ETH_BLOCK + ETH_RX_BUF + cur * ETH_BUF_SIZE);
    if (len >= ETH_HDR) {
      uint16_t type = be16(f + 12);
      if (type == TYPE_IP)
        rx_ip(f, len);
      else if (type == TYPE_ARP)
        rx_arp(f, len);
    }
    // Given back after the handlers have returned, because they read the frame in place and the
    // controller may overwrite it from here on.
    d[0] = ETH_DESC_OWN;
    cur = (cur + 1) % ETH_RX_COUNT;
  }
  // When the controller has run out of descriptors, all of them are handed back, whatever they
  // hold, so that reception can go on.
  if (status & ETH_ST_RX_UNAVAILABLE) {
    for (uint32_t k = 0; k < ETH_RX_COUNT; k++)
      reinterpret_cast<uint32_t*>(phys(ETH_BLOCK + ETH_RX_DESC + 16 * k))[0] = ETH_DESC_OWN;
  }
  eth_rx_poll();
}

void net_init() {
  static uint8_t table[fwfmt::PTB_SIZE];
  ptb_get(table);
  net_init_from(table);
}

void net_init_from(const uint8_t* table) {
  memcpy(g_net.mac, table + DEV_ETH_MAC, 6);
  memcpy(g_net.ip, table + DEV_LAN_IP, 4);
  memcpy(g_net.mask, table + DEV_LAN_MASK, 4);
  memcpy(g_net.gw, table + DEV_LAN_GW, 4);
  memcpy(g_net.slot[SLOT_GW].want, g_net.gw, 4);
  // Set just when zero, so a second initialisation carries on with the port sequence.
  if (!g_net.next_port) g_net.next_port = FIRST_EPHEMERAL_PORT;
  g_net.present = eth_init(1, ETH_BLOCK, g_net.mac);
}

void net_stop() {
  if (g_net.present && g_eth_ops.dma_reset) g_eth_ops.dma_reset();
}

int net_wait_link(uint32_t timeout_ms) {
  if (!g_net.present) return NET_NO_INTERFACE;
  // Whole ticks: 2000 ms is 20. Anything below 100 ms divides to 0, which wait_until takes as no
  // limit.
  return wait_until(timeout_ms / 100, [] { return g_eth_ops.link_up() == 1; }) ? 0 : -1;
}

// One port can be open at a time, and port 0 picks the next free-running number. A datagram kept
// from an earlier conversation is discarded. If the server's MAC address is not found the result
// is -1 but the port stays open, so the caller must still call udp_close.
int udp_open(const uint8_t* server_ip, uint16_t port) {
  if (!g_net.present) return NET_NO_INTERFACE;
  if (g_net.local_port) return -1;
  g_net.local_port = port ? port : g_net.next_port++;
  memcpy(g_net.server, server_ip, 4);
  g_net.pending_present = false;
  return arp_resolve(SLOT_SERVER, server_ip, ARP_WAIT_TICKS) ? 0 : -1;
}

void udp_close() { g_net.local_port = 0; }

int udp_send(uint16_t dest_port, const uint8_t* data, uint32_t length) {
  if (!g_net.present) return NET_NO_INTERFACE;
  if (!g_net.local_port || length > ETH_BUF_SIZE - ETH_HDR - IP_HDR - UDP_HDR) return -1;
  uint8_t* f = tx_frame();
  if (!f) return -1;
  // The MAC address comes from the server slot, so udp_open must have resolved it first.
  eth_header(f, g_net.slot[SLOT_SERVER].mac, TYPE_IP);
  uint8_t* ip = f + ETH_HDR;
  ip_header(ip, length + UDP_HDR, 0x4000, 64, PROTO_UDP, g_net.server);
  uint8_t* u = ip + IP_HDR;
  put_be16(u, g_net.local_port);
  put_be16(u + 2, dest_port);
  put_be16(u + 4, uint16_t(length + UDP_HDR));
  // Zeroed first because the checksum is computed over its own field.
  put_be16(u + 6, 0);
  memcpy(u + UDP_HDR, data, length);
  put_be16(u + 6, udp_checksum(g_net.ip, g_net.server, u, length + UDP_HDR));
  tx_send(ETH_HDR + IP_HDR + UDP_HDR + length);
  return int(length);
}

int udp_recv(uint16_t* src_port, uint8_t* buffer, uint32_t max, uint32_t timeout_ms) {
  if (!g_net.present) return NET_NO_INTERFACE;
  // Looking for a kept datagram and announcing the wait must be one step; a datagram arriving in
  // between would go to the pending buffer while this call slept. Interrupts are enabled
  // unconditionally afterwards, so call it with them on.
  irq_disable();
  if (g_net.pending_present) {
    uint32_t n = g_net.pending_len < max ? g_net.pending_len : max;
    memcpy(buffer, g_net.pending, n);
    *src_port = g_net.pending_port;
    g_net.pending_present = false;
    irq_enable();
    return int(n);
  }
  g_net.wait_buf = buffer;
  g_net.wait_max = max;
  g_net.waiting = true;
  irq_enable();
  bool got = wait_until(timeout_ms / 100, [] { return !g_net.waiting; });
  irq_disable();
  // After a time-out this stops the interrupt from writing into a buffer whose owner has moved on.
  g_net.waiting = false;
  irq_enable();
  if (!got) return -1;
  *src_port = g_net.wait_port;
  return int(g_net.wait_len);
}

int net_ping(const uint8_t* ip, uint32_t timeout_ms) {
  if (!g_net.present) return NET_NO_INTERFACE;
  // One budget covers both the address lookup and the echo: 3000 ms is 30 ticks in all. For that
  // reason the loops here read the counter directly, as wait_until would restart it. -1 means no
  // ARP answer, -2 no echo reply or no transmit buffer.
  uint32_t budget = timeout_ms / 100;
  timer_reset_count(1);
  arp_slot& s = g_net.slot[SLOT_PING];
  if (!(s.filled && memcmp(s.ip, ip, 4) == 0)) {
    memcpy(s.want, ip, 4);
    s.filled = false;
    arp_request(ip);
    while (!s.filled) {
      if (timer_get_count(1) >= budget) return -1;
      cpu_wait_for_interrupt();
    }
  }
  g_net.ping_reply = false;
  // A new number for each ping, so that a late reply to an earlier one is not taken for this one.
  g_net.ping_seq++;
  uint8_t* f = tx_frame();
  if (!f) return -2;
  eth_header(f, s.mac, TYPE_IP);
  uint8_t* iph = f + ETH_HDR;
  ip_header(iph, 8 + PING_DATA, 0, 255, PROTO_ICMP, ip);
  uint8_t* icmp = iph + IP_HDR;
  icmp[0] = 8;
  icmp[1] = 0;
  put_be16(icmp + 2, 0);
  put_be16(icmp + 4, PING_ID);
  put_be16(icmp + 6, g_net.ping_seq);
  for (uint32_t i = 0; i < PING_DATA; i++) icmp[8 + i] = uint8_t(i);
  put_be16(icmp + 2, ip_checksum(icmp, 8 + PING_DATA));
  tx_send(PING_FRAME);
  while (!g_net.ping_reply) {
    if (timer_get_count(1) >= budget) return -2;
    cpu_wait_for_interrupt();
  }
  return 0;
}

// Returns just on failure, as success ends in the jump to the loaded image. The code tells the
// step: -1 for the table, -2 to -5 for a missing parameter, -6 for the link.
int bld_netboot(const char* cmdline) {
  static uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) {
    uart_putstr("PTB load error!\r\n");
    return -1;
  }
  // As for a boot from flash: a read of the table of its own for the line could fail, or find another
  // copy, where this one succeeds.
  cmdline = bld_boot_cmdline(cmdline, table);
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
    // A field counts as missing when all its bytes are zero; one non-zero byte is enough to pass.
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
  int err = udp_open(table + DEV_TFTPD, 0);
  bool got_pri = false;
  uint32_t initrd_start = 0, initrd_size = 0, entry = 0;
  // After a failed udp_open no file is tried, and its error code is returned once the port is
  // closed.
  for (int i = 0; err == 0 && i < 3; i++) {
    const tftp_file& f = FILES[i];
    uint32_t addr = get_le32(table + f.addr);
    char name[DEV_FILE_SIZE + 1];
    memcpy(name, table + f.file, DEV_FILE_SIZE);
    // A name may fill all 32 bytes of its field without a terminating zero, hence the extra byte.
    name[DEV_FILE_SIZE] = 0;
    // Load addresses must lie in 0xc0000000 to 0xcfffffff. A file with another address or without
    // a name is taken as not configured and skipped without a message.
    if ((addr >> 28) != 0xc || name[0] == 0) continue;
    uart_putstr(f.message);
    // Only DRAM above the boot loader takes a file; a compressed one goes through the staging area.
    if (!bld_load_range_ok(addr, addr)) {
      uart_putstr(" address out of range!\r\n");
      continue;
    }
    bool comp = table[f.comp] != 0;
    // A compressed file is inflated below the staging area that holds it.
    if (comp && addr >= BLD_STAGING) {
      uart_putstr(" address out of range!\r\n");
      continue;
    }
    uint32_t dest = comp ? BLD_STAGING : addr;
    // BLD_LOAD_MAX is the last usable address, so the room includes it through the + 1.
    uint32_t room = comp ? BLD_STAGING_SIZE : BLD_LOAD_MAX - addr + 1;
    int n = tftp_get(name, dest, room);
    if (n < 0) {
      uart_putstr(" failed!\r\n");
      // A failed file does not end the boot: without the dsp or ramdisk file it goes on, and just
      // the last file is required below.
      continue;
    }
    uart_putstr(" got ");
    uart_putdec(uint32_t(n));
    uart_putstr(" bytes\r\n");
    uint32_t size = uint32_t(n);
    if (comp)
      size = bld_gunzip(f.name, BLD_STAGING, BLD_STAGING + uint32_t(n), addr, BLD_STAGING, BLD_GUNZIP_WORK,
                        BLD_GUNZIP_WORK + BLD_GUNZIP_WORK_SIZE);
    if (i == 1) {
      initrd_start = addr;
      initrd_size = size;
    } else if (i == 2) {
      got_pri = true;
      entry = addr;
    }
  }
  udp_close();
  if (!got_pri) return err ? err : -1;
  // The Ethernet DMA is stopped before the jump, or frames still arriving would be written into
  // memory that the started image now uses.
  net_stop();
  // Start and size of the ramdisk are both 0 when none was loaded.
  bld_setup_atags(cmdline, BLD_MEM_SIZE, initrd_start, initrd_size);
  bld_jump_to_image(entry);
}

}   // namespace boot

// The boot loader's USB download over the USB device controller. The interrupt handler only turns
// what the controller reports into events of a small ring and counts the packets it finished; the
// download task takes the events one at a time: command blocks and data from the bulk OUT endpoint,
// and packets to send on the control and bulk IN endpoints. Data lands directly at its address,
// one bulk packet per descriptor, so the host waits (NAK) until the task has taken each packet.
#include "src/boot/bld/usbdl.h"

#include <cstring>
#include <initializer_list>

#include "baremetal.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

// ---- The controller's registers ----
constexpr uint32_t UDC = 0x60006000u;
constexpr uint32_t EP_STRIDE = 0x20;
constexpr uint32_t in_reg(int ep, uint32_t r) { return UDC + EP_STRIDE * uint32_t(ep) + r; }
constexpr uint32_t out_reg(int ep, uint32_t r) { return UDC + 0x200 + EP_STRIDE * uint32_t(ep) + r; }
constexpr uint32_t EP_CTRL = 0x00, EP_STATUS = 0x04, EP_MAXPKT = 0x0c, EP_DESC = 0x14;
constexpr uint32_t OUT0_SETUP = UDC + 0x210;
constexpr uint32_t DEV_CFG = UDC + 0x400, DEV_CTRL = UDC + 0x404, DEV_STATUS = UDC + 0x408;
constexpr uint32_t DEV_INT = UDC + 0x40c, DEV_INT_MASK = UDC + 0x410;
constexpr uint32_t EP_INT = UDC + 0x414, EP_INT_MASK = UDC + 0x418;
constexpr uint32_t EP_CFG = UDC + 0x504;

constexpr uint32_t CTL_POLL = 1u << 3, CTL_CLEAR_NAK = 1u << 8;
constexpr uint32_t ST_OUT_MASK = 3u << 4, ST_OUT_DATA = 1u << 4, ST_OUT_SETUP = 2u << 4;
constexpr uint32_t ST_IN_TOKEN = 1u << 6, ST_BNA = 1u << 7, ST_HOST_ERROR = 1u << 8, ST_TX_DONE = 1u << 10;
constexpr uint32_t DEVCFG_HIGH_SPEED = 0x00080060u;
constexpr uint32_t DEVCTL_VBUS = 1u << 0, DEVCTL_RX_DMA = 1u << 2, DEVCTL_SOFT_DISCONNECT = 1u << 10;
constexpr uint32_t DEVCTL_RUN = 0x0007030cu & ~DEVCTL_RX_DMA;   // bulk reception joins at enumeration
constexpr uint32_t DEVST_SPEED_SHIFT = 13;
constexpr uint32_t DI_SET_CONFIG = 1u << 0, DI_SET_INTF = 1u << 1, DI_RESET = 1u << 3, DI_ENUM = 1u << 6;
constexpr uint32_t DI_SERVED = DI_SET_CONFIG | DI_SET_INTF | DI_RESET | DI_ENUM;
constexpr uint32_t EI_IN0 = 1u << 0, EI_IN1 = 1u << 1, EI_OUT0 = 1u << 16, EI_OUT1 = 1u << 17;
constexpr uint32_t DESC_READY = 0, DESC_DONE = 2u << 30, DESC_LAST = 1u << 27, DESC_COUNT = 0xffffu;

// ---- Memory: descriptors and buffers in DRAM, inside the loader's own megabyte ----
constexpr uint32_t AREA = 0xc0070000u;
constexpr uint32_t D_SETUP = AREA + 0x00, D_CTRL_OUT = AREA + 0x10, D_CTRL_IN = AREA + 0x20;
constexpr uint32_t D_BULK_OUT = AREA + 0x30, D_BULK_IN = AREA + 0x40;
constexpr uint32_t CTRL_OUT_BUF = AREA + 0x100, CTRL_IN_BUF = AREA + 0x200, RESPONSE_BUF = AREA + 0x300;
constexpr uint32_t CMD_BUF = AREA + 0x400, SCRATCH_BUF = AREA + 0x800;   // 512 bytes each
constexpr uint32_t QUERY_AREA = 0xc1000000u;
constexpr uint32_t LAUNCH_WORD = 0xc00ffffcu;

constexpr uint32_t CMD_SIGNATURE = 0x55434d44u, RSP_SIGNATURE = 0x55525350u;
constexpr uint32_t F_DONE = 0x01, F_TARGET = 0x02, F_EXECUTE = 0x04, F_WORD = 0x08, F_END = 0x10;
constexpr uint32_t CTRL_PACKET = 64;
constexpr uint16_t VENDOR_ID = 0x4255, PRODUCT_ID = 0x0010;
constexpr uint32_t TICK_IRQ_LINE = 12;                                       // the 100 ms tick, masked during a run
constexpr uint32_t RESPONSE_WAIT_STEPS = 1000, RESPONSE_WAIT_TURNS = 7200;   // about 100 ms in all

// ---- Descriptors the host reads ----
const uint8_t DEVICE[18] = {
    18, 1, 0x00, 0x02, 0, 0, 0, CTRL_PACKET, VENDOR_ID & 0xff, VENDOR_ID >> 8, PRODUCT_ID & 0xff, PRODUCT_ID >> 8,
    0,  0, 1,    2,    3, 1};
const uint8_t QUALIFIER[10] = {10, 6, 0x00, 0x02, 0, 0, 0, CTRL_PACKET, 1, 0};
// The configuration counts 32 bytes; the stored set goes on with two interrupt endpoints.
constexpr uint32_t CONFIG_SET_SIZE = 46;
const uint8_t CONFIG[CONFIG_SET_SIZE] = {9, 2, 32,   0, 1,    1,    0,    0xc0, 100,   // configuration
                                         9, 4, 0,    0, 2,    0xff, 0xff, 0,    0,     // interface 0
                                         7, 5, 0x01, 2, 0x00, 0x02, 0,   // bulk OUT (packet size set per speed)
                                         7, 5, 0x81, 2, 0x00, 0x02, 0,   // bulk IN
                                         7, 5, 0x02, 3, 64,   0,    16,   7,    5,   0x82, 3, 64, 0, 16};
constexpr uint32_t CONFIG_BULK_OUT_SIZE = 22, CONFIG_BULK_IN_SIZE = 29;   // wMaxPacketSize of each
const char* const STRINGS[4] = {nullptr, "QUVO", "Quvorette USB generic class", "123456789ABC"};

// ---- State ----
enum ev_kind : uint8_t { EV_IN = 1, EV_OUT = 2 };
enum ev_ep : uint8_t { EP_CONTROL = 0, EP_BULK_IN = 1, EP_BULK_OUT = 3 };
struct usb_event {
  uint8_t ep, kind;
  uint32_t buf, remaining, done;
  uint32_t setup_seq;   // control answers of an abandoned request are dropped
  bool last_sent;       // a control answer whose short packet is on its way
};
constexpr uint32_t RING_SIZE = 10;

struct usbdl_state {
  uint32_t flags, target, execute, expected_crc;
  uint32_t data_ptr, data_len;   // prepared for reading
  uint32_t total;
  uint32_t rx_state;
  volatile uint32_t in_flight_ctrl, in_flight_bulk;
  bool done;
  bool high_speed;
  uint32_t bulk_packet;
  uint32_t last_crc;
  uint32_t packets;   // for the spinner
  uint32_t spinner;
  uint32_t rx_ptr;   // where the next data packet lands
  bool discarding;   // a refused transfer: its packets go to the scratch buffer
  bool refused;      // some transfer of the run was refused
  bool given_up;     // the operator ended the run from the console
  uint32_t setup_seq;
  volatile bool serviced_pending;
  volatile uint32_t serviced_note;
  uint32_t in_sent[2];   // bytes of the packet on its way, per IN endpoint
  usb_event* in_cur[2];
  usb_event ring[RING_SIZE];
  volatile uint32_t wr, rd;
};
usbdl_state g;
bool g_external_clock = false;

uint32_t rd32(uint32_t a) { return readl(a); }
void wr32(uint32_t a, uint32_t v) { writel(a, v); }
uint32_t* words(uint32_t addr) { return reinterpret_cast<uint32_t*>(phys(addr)); }

void put_line(const char* s) { uart_putstr(s); }
// Hex without leading zeros, nothing at all for 0.
void put_hex_nz(uint32_t v) {
  bool any = false;
  for (int i = 7; i >= 0; i--) {
    uint32_t d = (v >> (4 * i)) & 0xf;
    if (!d && !any) continue;
    any = true;
    uart_putc("0123456789abcdef"[d]);
  }
}

void spin_progress() {
  if (++g.packets % 100) return;
  static const char SPIN[4] = {'\\', '|', '/', '-'};
  uart_putc('\b');
  uart_putc(SPIN[g.spinner++ % 4]);
}

// ---- Descriptor arming ----

void arm_out(uint32_t desc, uint32_t buf, uint32_t size, uint32_t reg) {
  uint32_t* d = words(desc);
  d[1] = 0xffffffffu;
  d[2] = buf;
  d[3] = desc;
  d[0] = DESC_READY | DESC_LAST | size;
  wr32(reg, desc);
}
void arm_ctrl_out() { arm_out(D_CTRL_OUT, CTRL_OUT_BUF, CTRL_PACKET, out_reg(0, EP_DESC)); }
void arm_setup() {
  uint32_t* d = words(D_SETUP);
  d[0] = DESC_READY;
  d[1] = 0xffffffffu;
  d[2] = d[3] = 0;
  wr32(OUT0_SETUP, D_SETUP);
}
// The bulk OUT endpoint for the next packet: the command buffer, or the data pointer while data
// comes in. A packet that would pass the end of DRAM, or any packet of a refused transfer, lands in
// the scratch buffer instead.
void arm_bulk_out() {
  uint32_t at = CMD_BUF;
  if (g.rx_state == 1) {
    bool fits = !g.discarding && g.rx_ptr >= BLD_LOAD_MIN && g.rx_ptr <= BLD_LOAD_MAX - (g.bulk_packet - 1);
    at = fits ? g.rx_ptr : SCRATCH_BUF;
  }
  arm_out(D_BULK_OUT, at, g.bulk_packet, out_reg(1, EP_DESC));
}

// One packet (or one whole short answer) on an IN endpoint.
void send_in(int ep, uint32_t buf, uint32_t n) {
  uint32_t desc = ep == 0 ? D_CTRL_IN : D_BULK_IN;
  uint32_t* d = words(desc);
  d[1] = 0xffffffffu;
  d[2] = buf;
  d[3] = desc;
  d[0] = DESC_READY | DESC_LAST | (n & DESC_COUNT);
  g.in_sent[ep] = n;
  if (ep == 0)
    g.in_flight_ctrl = g.in_flight_ctrl + 1;
  else
    g.in_flight_bulk = g.in_flight_bulk + 1;
  wr32(in_reg(ep, EP_DESC), desc);
  wr32(in_reg(ep, EP_CTRL), CTL_POLL | CTL_CLEAR_NAK);
}

void send_response(uint32_t status, uint32_t value, uint32_t crc) {
  uint8_t* r = phys(RESPONSE_BUF);
  put_le32(r, RSP_SIGNATURE);
  put_le32(r + 4, status);
  put_le32(r + 8, value);
  put_le32(r + 12, crc);
  g.in_cur[1] = nullptr;
  send_in(1, RESPONSE_BUF, 16);
}

// ---- The event ring ----

bool ring_push(const usb_event& e) {
  uint32_t next = (g.wr + 1) % RING_SIZE;
  if (next == g.rd) {
    put_line("usb event ring full\r\n");
    return false;
  }
  g.ring[g.wr] = e;
  g.wr = next;
  return true;
}
usb_event* ring_head() { return g.rd == g.wr ? nullptr : &g.ring[g.rd]; }
void ring_pop() { g.rd = (g.rd + 1) % RING_SIZE; }

// ---- Interrupt side ----

uint32_t string_descriptor(uint32_t index, uint8_t* out) {
  if (index == 0) {
    const uint8_t langs[4] = {4, 3, 0x09, 0x04};
    memcpy(out, langs, 4);
    return 4;
  }
  const char* s = STRINGS[index];
  uint32_t n = uint32_t(strlen(s));
  out[0] = uint8_t(2 + 2 * n);
  out[1] = 3;
  for (uint32_t i = 0; i < n; i++) out[2 + 2 * i] = uint8_t(s[i]), out[3 + 2 * i] = 0;
  return 2 + 2 * n;
}

void answer_get_descriptor(uint32_t type, uint32_t index, uint32_t length) {
  uint8_t* out = phys(CTRL_IN_BUF);
  uint32_t n = 0;
  switch (type) {
    case 1:
      memcpy(out, DEVICE, sizeof DEVICE);
      n = sizeof DEVICE;
      break;
    case 2:
      memcpy(out, CONFIG, sizeof CONFIG);
      for (uint32_t at : {CONFIG_BULK_OUT_SIZE, CONFIG_BULK_IN_SIZE}) {
        out[at] = uint8_t(g.bulk_packet);
        out[at + 1] = uint8_t(g.bulk_packet >> 8);
      }
      n = CONFIG_SET_SIZE;
      break;
    case 3:
      if (index < 4)
        n = string_descriptor(index, out);
      else
        put_line("Unknown string index\r\n");
      break;
    case 6:
      memcpy(out, QUALIFIER, sizeof QUALIFIER);
      n = sizeof QUALIFIER;
      break;
    case 7: put_line("get other speed configuration\r\n"); break;
    default: break;
  }
  // Never more than the host asked for: more would overrun its buffer (babble).
  if (n > length) n = length;
  usb_event e = {};
  e.ep = EP_CONTROL;
  e.kind = EV_IN;
  e.buf = CTRL_IN_BUF;
  e.remaining = n;
  e.setup_seq = g.setup_seq;
  ring_push(e);
}

void serve_setup() {
  const uint8_t* s = phys(D_SETUP + 8);
  uint8_t type = s[0], request = s[1];
  uint32_t value = uint32_t(s[2] | s[3] << 8), length = uint32_t(s[6] | s[7] << 8);
  arm_setup();
  // A new request ends whatever the last one still had on its way.
  g.setup_seq++;
  g.in_flight_ctrl = 0;
  g.in_cur[0] = nullptr;
  if (type & 0x60) return;   // class and vendor requests are not this device's
  // Only a device-to-host request has an answer to read: one queued for a host that sends instead
  // would hold the download's task (it waits for every answer on its way) for good.
  if (request == 6 && (type & 0x80)) {
    answer_get_descriptor(value >> 8, value & 0xff, length);
    return;
  }
  put_line("unknown request= ");
  put_hex_nz(request);
  put_line("\r\n");
}

void serve_device_interrupts() {
  uint32_t st = rd32(DEV_INT) & ~rd32(DEV_INT_MASK);
  if (!st) return;
  wr32(DEV_INT, st);
  uint32_t served = 0;
  if (st & (DI_RESET | DI_ENUM)) {
    g.in_flight_ctrl = 0;
    g.in_flight_bulk = 0;
    served |= st & DI_RESET;
  }
  if (st & DI_ENUM) {
    g.high_speed = ((rd32(DEV_STATUS) >> DEVST_SPEED_SHIFT) & 3) == 0;
    g.bulk_packet = g.high_speed ? 512 : 64;
    wr32(in_reg(1, EP_MAXPKT), g.bulk_packet);
    wr32(out_reg(1, EP_MAXPKT), g.bulk_packet);
    wr32(DEV_CTRL, rd32(DEV_CTRL) | DEVCTL_RX_DMA);
    served |= DI_ENUM;
  }
  if (st & (DI_SET_CONFIG | DI_SET_INTF)) {
    if (g.rx_state == 0) arm_bulk_out();
    served |= st & (DI_SET_CONFIG | DI_SET_INTF);
  }
  // Said by the task, so that the line does not cut into one it is printing.
  if (st & ~(DI_ENUM | DI_SET_CONFIG | DI_SET_INTF)) {
    g.serviced_note = served & DI_SERVED;
    g.serviced_pending = true;
  }
}

void put_serviced_note() {
  if (!g.serviced_pending) return;
  g.serviced_pending = false;
  put_line("serviced_int= ");
  put_hex_nz(g.serviced_note);
  put_line("\r\n");
}

void serve_in_done(int ep) {
  uint32_t st = rd32(in_reg(ep, EP_STATUS));
  wr32(in_reg(ep, EP_STATUS), st);
  if (ep == 1 && (st & ST_BNA)) put_line("BNA\r\n");
  if (ep == 1 && (st & ST_HOST_ERROR)) put_line("HE\r\n");
  if (ep == 0 && (st & ~(ST_TX_DONE | ST_IN_TOKEN))) {
    put_line("ep(in) int status=");
    uart_puthex(st);
    put_line("\r\n");
  }
  if (!(st & ST_TX_DONE)) return;
  usb_event* e = g.in_cur[ep];
  if (e) {
    e->buf += g.in_sent[ep];
    e->done += g.in_sent[ep];
    e->remaining -= g.in_sent[ep];
  }
  volatile uint32_t& count = ep == 0 ? g.in_flight_ctrl : g.in_flight_bulk;
  if (count) count = count - 1;
  if (count) put_line("failed in ISR\r\n");
}

void serve_out_done(int ep) {
  uint32_t st = rd32(out_reg(ep, EP_STATUS));
  wr32(out_reg(ep, EP_STATUS), st);
  if (ep == 0) {
    if ((st & ST_OUT_MASK) == ST_OUT_SETUP) serve_setup();
    if ((st & ST_OUT_MASK) == ST_OUT_DATA) arm_ctrl_out();   // a status stage, or data nobody asked for
    return;
  }
  if ((st & ST_OUT_MASK) != ST_OUT_DATA) return;
  const uint32_t* d = words(D_BULK_OUT);
  usb_event e = {};
  e.ep = EP_BULK_OUT;
  e.kind = EV_OUT;
  e.buf = d[2];
  e.remaining = d[0] & DESC_COUNT;
  if (!e.remaining) put_line("rx_length is 0\r\n");
  ring_push(e);
}

// ---- Queries (command 2) ----

struct part_query {
  uint32_t kind;
  int part;
};
const part_query PART_QUERIES[] = {{10, fwfmt::BST}, {11, fwfmt::BLD}, {12, fwfmt::PRI},
                                   {13, fwfmt::RMD}, {14, fwfmt::ROM}, {15, fwfmt::DSP}};

// Prepares data for reading; 0, or 1 when the query failed.
uint32_t run_query(uint32_t kind, uint32_t address, uint32_t length) {
  g.data_ptr = QUERY_AREA;
  g.data_len = 0;
  if (kind == 1) {
    // Only DRAM can be read back, and only as far as it goes.
    if (!length || address < DRAM_BASE || address > BLD_LOAD_MAX || length - 1 > BLD_LOAD_MAX - address) {
      put_line("address out of range!\r\n");
      return 1;
    }
    g.data_ptr = address;
    g.data_len = length;
    return 0;
  }
  static uint8_t table[fwfmt::PTB_SIZE];
  if (kind == 16) {
    if (ptb_get(table) != 0) return 1;
    memcpy(phys(QUERY_AREA), table, fwfmt::PTB_SIZE);
    g.data_len = fwfmt::PTB_SIZE;
    return 0;
  }
  for (const part_query& q : PART_QUERIES) {
    if (q.kind != kind) continue;
    if (ptb_get(table) != 0) return 1;
    const uint8_t* entry = table + fwfmt::PTB_ENTRY_OF_PART[q.part] * fwfmt::PTB_ENTRY_SIZE;
    uint32_t len = get_le32(entry + fwfmt::IMG_OFF_IMG_LEN);
    // An empty partition fails, as does an entry whose length could not be the partition's.
    if (get_le32(entry + 0x18) != fwfmt::PTB_MAGIC || len == 0 || len > fwfmt::PART_BUILD_SIZES[q.part]) return 1;
    uint8_t* hdr = phys(QUERY_AREA);
    memset(hdr, 0, fwfmt::IMG_HDR_SIZE);
    memcpy(hdr, entry, fwfmt::PTB_ENTRY_SIZE);
    if (bld_nand_read_partition(q.part, QUERY_AREA + fwfmt::IMG_HDR_SIZE, len) != 0) return 1;
    g.data_len = len + fwfmt::IMG_HDR_SIZE;
    return 0;
  }
  put_line("Unknown Get CMD=");
  put_hex_nz(kind);
  put_line("\r\n");
  return 0;
}

// ---- Task side ----

bool word_address_ok(uint32_t a, bool write) {
  if (a & 3) return false;
  return write ? bld_load_range_ok(a, a + 3) : a >= DRAM_BASE && a <= BLD_LOAD_MAX - 3;
}

void command_block(const usb_event& e) {
  uint32_t w[6] = {};
  const uint8_t* p = phys(e.buf);
  for (uint32_t i = 0; i < 6 && 4 * i + 4 <= e.remaining; i++) w[i] = get_le32(p + 4 * i);
  if (w[0] != CMD_SIGNATURE) {
    put_line("Wrong signature");
    put_hex_nz(w[0]);
    put_line("\r\n");
    return;
  }
  switch (w[1]) {
    case 0: {
      g.flags = w[2];
      uint32_t status = 0, value = 0;
      if (g.flags & F_TARGET) g.target = w[3];
      if (g.flags & F_EXECUTE) g.execute = w[4];
      if (g.flags & F_WORD) {
        bool write = w[3] == 2;
        if ((w[3] == 1 || write) && word_address_ok(w[4], write)) {
          if (write)
            put_le32(phys(w[4]), w[5]);
          else
            value = get_le32(phys(w[4]));
        } else {
          put_line("address out of range!\r\n");
          status = 1;
        }
      }
      send_response(status, value, 0);
      if (g.flags & F_END) g.done = true;
      break;
    }
    case 1:
      g.expected_crc = w[2];
      put_line("start to recv data, crc=0x");
      put_hex_nz(g.expected_crc);
      put_line("\r\n");
      g.rx_ptr = g.target;
      // Data goes only to the free DRAM above the running loader; anything else is received and
      // dropped, and the transfer answered as failed.
      g.discarding = !bld_load_range_ok(g.target, g.target);
      if (g.discarding) put_line("target address out of range!\r\n");
      g.rx_state = 1;
      break;
    case 2: {
      g.flags = w[2];
      uint32_t status = run_query(w[3], w[4], w[5]);
      if (g.data_len) g.last_crc = crc32(phys(g.data_ptr), g.data_len);
      send_response(status, g.data_len, g.last_crc);
      if (g.flags & F_END) g.done = true;
      break;
    }
    case 3: {
      put_line("Start to send data ");
      uart_putdec(g.data_len);
      put_line(" bytes...\r\n");
      usb_event in = {};
      in.ep = EP_BULK_IN;
      in.kind = EV_IN;
      in.buf = g.data_ptr;
      in.remaining = g.data_len;
      uint32_t psr = cpu_psr_read();
      irq_disable();
      ring_push(in);
      cpu_psr_write(psr);
      break;
    }
    case 4: send_response(2, 0, 0); break;
    default:
      put_line("Unknown command");
      put_hex_nz(w[1]);
      put_line("\r\n");
      break;
  }
}

void data_packet(const usb_event& e) {
  bool in_place = !g.discarding && e.buf == g.rx_ptr;
  if (e.remaining && !in_place && !g.discarding) {
    // The packet would have passed the end of DRAM.
    put_line("target address out of range!\r\n");
    g.discarding = true;
  }
  if (e.remaining >= g.bulk_packet) {
    if (!g.discarding) g.rx_ptr += e.remaining & ~3u;
    spin_progress();
    return;
  }
  uint32_t length = 0, crc = 0;
  if (!g.discarding) {
    length = g.rx_ptr + e.remaining - g.target;
    crc = crc32(phys(g.target), length);
    g.total += length;
  }
  g.last_crc = crc;
  put_line("totoal rcv data length = ");
  uart_putdec(length);
  put_line(" bytes, crc32 = 0x");
  uart_puthex(crc);
  put_line("\r\n");
  if (g.discarding) g.refused = true;
  send_response(g.discarding || crc != g.expected_crc ? 1 : 0, 0, 0);
  g.discarding = false;
  g.rx_state = 0;
  g.done = true;
}

void out_event(const usb_event& e) {
  if (g.rx_state == 1)
    data_packet(e);
  else if (g.rx_state == 0)
    command_block(e);
  else if (g.rx_state != 2) {
    put_line("Unknown rx_state");
    put_hex_nz(g.rx_state);
    put_line("\r\n");
  }
  arm_bulk_out();
}

void in_event(usb_event* e) {
  if (e->ep == EP_CONTROL) {
    if (e->setup_seq != g.setup_seq || e->last_sent) {
      // Its packet may still be on its way: the interrupt's count of it goes to no event from here.
      if (g.in_cur[0] == e) g.in_cur[0] = nullptr;
      ring_pop();
      return;
    }
    uint32_t n = e->remaining < CTRL_PACKET ? e->remaining : CTRL_PACKET;
    e->last_sent = n < CTRL_PACKET;
    g.in_cur[0] = e;
    send_in(0, e->buf, n);
    arm_ctrl_out();
    return;
  }
  if (e->remaining) {
    uint32_t n = e->remaining < g.bulk_packet ? e->remaining : g.bulk_packet;
    g.in_cur[1] = e;
    send_in(1, e->buf, n);
    spin_progress();
    return;
  }
  g.total += e->done;
  ring_pop();
  send_response(0, 0, 0);
  put_line("Send completed!\r\n");
  g.done = true;
}

// Whether the next event must wait: each endpoint's work waits only for that endpoint's packet on
// its way. A control answer the host did not read (it gave up on the request) holds no command, and a
// command's answer the host has not read yet holds no control answer (the enumeration after a bus
// reset, say); an answer already sent, or of an abandoned request, goes at once.
bool must_wait(const usb_event* e) {
  if (!e) return true;
  if (e->ep != EP_CONTROL) return g.in_flight_bulk != 0;
  return g.in_flight_ctrl != 0 && e->setup_seq == g.setup_seq && !e->last_sent;
}

// Escape or Ctrl-C on the console gives the run up: without a host it would wait for ever, with the
// tick masked. Other keys wait for the next command line (a terminal's line feed after the command's
// carriage return must not end the run).
// Waits until the interrupt handler has something, for about 10 ms at most (the console is looked at
// between waits). The spin ends at the first event the board has due, so an interrupt is served
// as soon as it comes.
constexpr uint64_t WAIT_TURNS = 720000, WAIT_SLICE = 7200;
void wait_for_work() {
  for (uint64_t t = 0; t < WAIT_TURNS && must_wait(ring_head()); t += WAIT_SLICE) cpu_spin(WAIT_SLICE);
}

void usb_task() {
  if (g.given_up) return;
  put_line("entering usb_task\r\n");
  g.done = false;
  while (!g.done) {
    put_serviced_note();
    usb_event* e = ring_head();
    if (must_wait(e)) {
      if (uart_break_key()) {
        g.given_up = true;
        return;
      }
      wait_for_work();
      continue;
    }
    if (e->kind == EV_OUT) {
      usb_event copy = *e;
      ring_pop();
      out_event(copy);
    } else {
      in_event(e);
    }
  }
}

// The last answer of a run reaches the host before the device leaves the bus (bounded: a host that
// no longer reads does not hold the loader).
void wait_responses_sent() {
  for (uint32_t i = 0; i < RESPONSE_WAIT_STEPS && (g.in_flight_ctrl || g.in_flight_bulk); i++)
    cpu_spin(RESPONSE_WAIT_TURNS);
}

// ---- Hardware ----

void init_usb_hardware() {
  wr32(DEV_CTRL, DEVCTL_SOFT_DISCONNECT);
  wr32(DEV_CFG, DEVCFG_HIGH_SPEED);
  wr32(DEV_INT_MASK, ~DI_SERVED);
  wr32(DEV_INT, 0xffffffffu);
  wr32(EP_INT_MASK, ~(EI_IN0 | EI_IN1 | EI_OUT0 | EI_OUT1));
  wr32(EP_INT, 0xffffffffu);
  g.bulk_packet = 512;
  wr32(in_reg(0, EP_MAXPKT), CTRL_PACKET);
  wr32(out_reg(0, EP_MAXPKT), CTRL_PACKET);
  wr32(in_reg(1, EP_MAXPKT), g.bulk_packet);
  wr32(out_reg(1, EP_MAXPKT), g.bulk_packet);
  // Endpoint 0 control, endpoint 1 bulk both ways.
  wr32(EP_CFG + 0, CTRL_PACKET << 19 | 0x80);
  wr32(EP_CFG + 4, g.bulk_packet << 19 | 0xc1);
  wr32(EP_CFG + 8, g.bulk_packet << 19 | 0xd1);
  for (uint32_t desc : {D_CTRL_IN, D_BULK_IN}) {
    uint32_t* d = words(desc);
    d[0] = DESC_DONE | DESC_LAST;
    d[1] = 0xffffffffu;
    d[2] = 0;
    d[3] = desc;
  }
  wr32(in_reg(0, EP_DESC), D_CTRL_IN);
  wr32(in_reg(1, EP_DESC), D_BULK_IN);
  arm_setup();
  arm_ctrl_out();
  arm_bulk_out();
  put_line("init_usb_hardware done\r\n");
  vic_set_type(USB_IRQ_LINE, 4);
  vic_enable(USB_IRQ_LINE);
  wr32(DEV_CTRL, DEVCTL_RUN | (usb_vbus_present() ? DEVCTL_VBUS : 0));
}

void usb_hardware_off() {
  wr32(DEV_INT_MASK, 0xffffffffu);
  wr32(EP_INT_MASK, 0xffffffffu);
  wr32(DEV_CTRL, rd32(DEV_CTRL) | DEVCTL_SOFT_DISCONNECT);
  wr32(DEV_CFG, DEVCFG_HIGH_SPEED);
}

[[noreturn]] void launch(uint32_t entry) {
  put_line("Start to run...\r\n");
  uart_drain();
  vic_disable(USB_IRQ_LINE);
  cache_flush_all();
  icache_off();
  dcache_off();
  irq_disable();
  // A started program that wants the loader back finds where it begins here and in r0.
  put_le32(phys(LAUNCH_WORD), BLD_LINK_ADDR);
  cpu_jump(entry, BLD_LINK_ADDR, 0, 0);
}

void file_banner() {
  put_line("=============================\r\nUSB download Version 0.1\r\n");
  put_line("Built @ " __DATE__ "  " __TIME__ "\r\n");
  put_line("=============================\r\n");
}

void one_file(uint32_t address, const char* loaded) {
  put_line("Target address: 0x");
  uart_puthex(address);
  put_line("\r\n");
  usbdl_receive_file(address);
  if (!g.given_up) put_line(loaded);
}

void download_test() {
  put_line("USB download test:\r\n");
  uint32_t target = USBDL_DEFAULT_ADDR;
  for (uint32_t i = 0; i < 100 && !g.given_up; i++) {
    usbdl_receive_file(target);
    put_line("test #");
    if (i) put_hex_nz(i);
    put_line("\r\n");
    target += 0x500000;
    if (target + 0x400000 > 0xc4000000u) target -= 0x3b00000;
  }
  put_line("test times=");
  uart_puthex(100);
  put_line("\r\n");
}

void pll_test() {
  put_line("[USB]: Test PLL\r\n");
  usb_task();
  put_line("Power down PLL and suspend PHY\r\n");
  rct_usb_phy_off();
  put_line("Start waiting...\r\n");
  cpu_spin(67108864);
  put_line("Power on PLL and resume PHY\r\n");
  cpu_spin(65536);
  rct_usb_phy_on();
  usb_task();
}

}   // namespace

bool usb_vbus_present() {
  vic_set_type(0, 4);
  return (vic_raw_status() & 1u) != 0;
}

void usbdl_set_external_clock() { g_external_clock = true; }

void usbdl_phy_prepare() {
  cpu_spin(256);
  if (!g_external_clock) rct_usb_phy_on();
  cpu_spin(65536);
  if (usb_vbus_present()) wr32(DEV_CTRL, rd32(DEV_CTRL) | DEVCTL_SOFT_DISCONNECT);
}

void usb_phy_disconnect_off() {
  usbdl_phy_prepare();
  rct_usb_phy_off();
}

void usbdl_isr() {
  serve_device_interrupts();
  uint32_t st = rd32(EP_INT) & ~rd32(EP_INT_MASK);
  wr32(EP_INT, st);
  if (st & EI_OUT0) serve_out_done(0);
  if (st & EI_IN0) serve_in_done(0);
  if (st & EI_OUT1) serve_out_done(1);
  if (st & EI_IN1) serve_in_done(1);
}

int usbdl_receive_file(uint32_t address) {
  uint32_t before = g.total;
  g.target = address;
  usb_task();
  return int(g.total - before);
}

int usbdl_run(uint32_t address, bool execute, uint32_t mode) {
  memset(&g, 0, sizeof g);
  init_usb_hardware();
  uint32_t entry = execute ? address : 0;
  bool host_driven = !(mode & (USBDL_FIRMWARE | USBDL_KERNEL | USBDL_ONE_IMAGE | USBDL_TEST_DOWNLOAD | USBDL_TEST_PLL));
  if (mode & (USBDL_TEST_DOWNLOAD | USBDL_TEST_PLL)) {
    if (mode & USBDL_TEST_DOWNLOAD) download_test();
    if (mode & USBDL_TEST_PLL) pll_test();
  } else if (mode & (USBDL_FIRMWARE | USBDL_KERNEL)) {
    file_banner();
    if (mode & USBDL_FIRMWARE) {
      put_line("Download 1 firmware programming file\r\n");
      one_file(USBDL_DEFAULT_ADDR, "firmware program is loaded\r\n");
    } else {
      put_line("Download 4 kernel files\r\n");
      one_file(USBDL_DEFAULT_ADDR, "Prkernel is loaded\r\n");
      if (!(g.flags & F_DONE) && !g.given_up) {
        one_file(USBDL_DSP_CODE, "code is loaded\r\n");
        one_file(USBDL_DSP_MEMD, "memd is loaded\r\n");
        one_file(USBDL_DSP_DEFAULT, "default_bin is loaded\r\n");
      }
    }
  } else if (mode & USBDL_ONE_IMAGE) {
    g.target = address;
    usb_task();
  } else {
    do usb_task();
    while (!(g.flags & F_DONE) && !g.given_up);
    if (g.flags & F_EXECUTE) entry = g.execute;
  }
  wait_responses_sent();
  if (host_driven || (mode & (USBDL_FIRMWARE | USBDL_KERNEL))) usb_hardware_off();
  vic_disable(USB_IRQ_LINE);
  // Nothing is started after a refused transfer or a run given up, nor outside the free DRAM.
  if (entry && g.given_up) entry = 0;
  if (entry && g.refused) {
    put_line("not started: a transfer was refused\r\n");
    entry = 0;
  }
  if (entry && !bld_load_range_ok(entry, entry)) {
    put_line("address out of range!\r\n");
    entry = 0;
  }
  // Without a program to start the device leaves the bus: the control register's reset value.
  if (!execute || !entry) wr32(DEV_CTRL, DEVCTL_SOFT_DISCONNECT);
  if (entry) launch(entry);
  return g.refused || g.given_up ? -1 : int(g.total);
}

int usbdl_enter_mode(int usbdl_mode) {
  put_line("core freq: ");
  uart_putdec(rct_get_core_freq());
  put_line("\r\n");
  usbdl_phy_prepare();
  vic_disable(TICK_IRQ_LINE);
  put_line("Entered USB download mode (");
  uart_puthex2(uint32_t(usbdl_mode));
  put_line(")...\r\n");
  uint32_t mode = usbdl_mode == 1 ? USBDL_KERNEL : usbdl_mode == 0x80 ? USBDL_FIRMWARE : USBDL_HOST_DRIVEN;
  int r = usbdl_run(USBDL_DEFAULT_ADDR, true, mode);
  vic_enable(TICK_IRQ_LINE);
  return r;
}

}   // namespace boot

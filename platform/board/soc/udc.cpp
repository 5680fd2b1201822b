// USB device controller model. DMA follows the descriptors as the controller does: an IN descriptor
// carries its byte count in as many packets as it needs, an OUT descriptor takes one packet; a chain
// ends at the descriptor marked last (or, for OUT, at a short packet). Completed descriptors get the
// DMA-done state and their byte count. The receive FIFO is never left holding data: DMA drains it as
// each packet arrives, so it always reads empty.
//
// Isochronous endpoints (type 1 in the endpoint control) never NAK. An IN descriptor is stamped with
// the (micro)frame it belongs to (status bits 16-26: at high speed the low 11 bits of the frame-number
// word of the device status, at full speed the frame number) and goes out only in that (micro)frame, its whole count
// (up to three packets); one whose frame has passed is skipped (done with a count of 0); an IN token without a
// descriptor for its frame gets a zero-length packet. Isochronous OUT data without a ready descriptor is dropped.
// Start-of-frame interrupts come every microframe (every frame at full speed) while the bus runs and
// the interrupt is unmasked.
#include "udc.h"

#include <cstring>
#include <string>

#include "board_trace.h"
#include "bus.h"
#include "events.h"
#include "intc.h"
#include "io.h"
#include "regs.h"
#include "sim.h"

namespace {

// Register map (offsets from UDC_BASE).
constexpr uint32_t EP_STRIDE = 0x20;
constexpr uint32_t IN_CTRL = 0x000;
constexpr uint32_t IN_STATUS = 0x004;
constexpr uint32_t IN_BUFSIZE = 0x008;
constexpr uint32_t IN_MAXPKT = 0x00c;
constexpr uint32_t IN_DESC = 0x014;
constexpr uint32_t OUT_CTRL = 0x200;
constexpr uint32_t OUT_STATUS = 0x204;
constexpr uint32_t OUT_FRAME = 0x208;
constexpr uint32_t OUT_MAXPKT = 0x20c;
constexpr uint32_t OUT0_SETUP = 0x210;
constexpr uint32_t OUT_DESC = 0x214;
constexpr uint32_t DEV_CFG = 0x400;
constexpr uint32_t DEV_CTRL = 0x404;
constexpr uint32_t DEV_STATUS = 0x408;
constexpr uint32_t DEV_INT = 0x40c;
constexpr uint32_t DEV_INT_MASK = 0x410;
constexpr uint32_t EP_INT = 0x414;
constexpr uint32_t EP_INT_MASK = 0x418;
constexpr uint32_t EP_CFG = 0x504;
constexpr int EP_CFG_REGS = 7;
constexpr uint32_t RX_FIFO = 0x800;

constexpr uint32_t CTRL_STALL = 1u << 0;
constexpr uint32_t CTRL_POLL = 1u << 3;
constexpr uint32_t CTRL_TYPE = 3u << 4;
constexpr uint32_t CTRL_TYPE_ISO = 1u << 4;
constexpr uint32_t CTRL_NAK_STATE = 1u << 6;
constexpr uint32_t CTRL_SET_NAK = 1u << 7;
constexpr uint32_t CTRL_CLEAR_NAK = 1u << 8;

constexpr uint32_t IN_ST_TOKEN = 1u << 6;
constexpr uint32_t IN_ST_TX_DONE = 1u << 10;
constexpr uint32_t OUT_ST_DATA = 1u << 4;
constexpr uint32_t OUT_ST_SETUP = 2u << 4;

constexpr uint32_t DEV_CFG_SPEED = 3u;
constexpr uint32_t DEV_CTRL_RX_DMA = 1u << 2;
// Chunk mode: a receive descriptor takes whole packets into its buffer up to the byte count it was
// armed with (or a short packet) instead of one packet.
constexpr uint32_t DEV_CTRL_CHUNK = 1u << 6;
constexpr uint32_t DEV_CTRL_SOFT_DISCONNECT = 1u << 10;
constexpr uint32_t DEV_ST_SPEED_SHIFT = 13;
constexpr uint32_t DEV_ST_FIFO_EMPTY = 1u << 15;
constexpr uint32_t DEV_ST_SUSPENDED = 1u << 12;

constexpr uint32_t DEV_INT_SET_CONFIG = 1u << 0;
constexpr uint32_t DEV_INT_SET_INTF = 1u << 1;
constexpr uint32_t DEV_INT_RESET = 1u << 3;
constexpr uint32_t DEV_INT_SOF = 1u << 5;
constexpr uint32_t DEV_INT_ENUM_DONE = 1u << 6;

// Descriptor words.
constexpr uint32_t DESC_STATE_SHIFT = 30;
constexpr uint32_t DESC_STATE_MASK = 3u << DESC_STATE_SHIFT;
constexpr uint32_t DESC_HOST_READY = 0;
constexpr uint32_t DESC_DMA_DONE = 2u << DESC_STATE_SHIFT;
constexpr uint32_t DESC_LAST = 1u << 27;
constexpr uint32_t DESC_COUNT = 0xffffu;
// Isochronous IN: the frame stamp, the packets of the (micro)frame (0 taken as 1) and the count.
constexpr uint32_t DESC_ISO_FRAME_SHIFT = 16, DESC_ISO_FRAME = 0x7ffu, DESC_ISO_PACKETS_SHIFT = 14;
constexpr uint32_t DESC_ISO_COUNT = 0x3fffu;
// A chain longer than this is a loop the driver built by mistake: the DMA stops there.
constexpr int DESC_CHAIN_LIMIT = 4096;

constexpr sim_time_t MICROFRAME = 125 * SIM_US;

struct ep_in {
  uint32_t ctrl = 0, status = 0, bufsize = 0, maxpkt = 0, desc = 0;
  bool nak = false, armed = false;
  uint32_t cur = 0, off = 0;   // descriptor being sent and bytes of it already sent
};
struct ep_out {
  uint32_t ctrl = 0, status = 0, maxpkt = 0, desc = 0;
  bool nak = false;
  uint32_t cur = 0;
  uint32_t off = 0;   // bytes already in the current descriptor (chunk mode)
};

struct udc_model {
  ep_in in[UDC_ENDPOINTS];
  ep_out out[UDC_ENDPOINTS];
  uint32_t setup_ptr = 0;
  uint32_t dev_cfg = 0, dev_ctrl = DEV_CTRL_SOFT_DISCONNECT, dev_int = 0, dev_int_mask = 0xffffffffu;
  uint32_t ep_int = 0, ep_int_mask = 0xffffffffu;
  uint32_t ep_cfg[EP_CFG_REGS] = {};
  uint32_t config = 0, intf = 0, alt = 0;
  bool cable = false;
  bool charger = false;   // VBUS only: the data lines lead to no host
  udc_bus_speed speed = UDC_BUS_NONE;
  uint8_t address = 0, pending_address = 0;
  bool hw_status = false;   // the controller answers the next status stage itself
  bool irq = false;
  sim_event_id sof_event = 0;   // the next start of frame, while one is due
};

udc_model g_udc;

void update_irq(udc_model& m) {
  bool level = (m.dev_int & ~m.dev_int_mask) != 0 || (m.ep_int & ~m.ep_int_mask) != 0;
  if (level != m.irq) {
    m.irq = level;
    intc_set_line(UDC_IRQ_LINE, level);
  }
}

uint32_t* desc_words(uint32_t addr) {
  if (addr < DRAM_BASE || addr - DRAM_BASE > DRAM_SIZE - 16) return nullptr;
  return static_cast<uint32_t*>(dram_ptr(addr));
}

bool buffer_ok(uint32_t addr, uint32_t len) {
  return addr >= DRAM_BASE && addr - DRAM_BASE <= DRAM_SIZE && len <= DRAM_SIZE - (addr - DRAM_BASE);
}

// A full-speed bus has 1-ms frames and no microframes: its frame word counts frames, microframe 0.
sim_time_t frame_period(const udc_model& m) { return m.speed == UDC_BUS_FULL ? 8 * MICROFRAME : MICROFRAME; }

uint32_t dev_status(const udc_model& m) {
  uint64_t uframe = sim_now() / MICROFRAME;
  if (m.speed == UDC_BUS_FULL) uframe &= ~uint64_t{7};
  uint32_t st = (m.config & 0xf) | (m.intf & 0xf) << 4 | (m.alt & 0xf) << 8;
  st |= static_cast<uint32_t>(m.speed) << DEV_ST_SPEED_SHIFT;
  st |= DEV_ST_FIFO_EMPTY;
  st |= static_cast<uint32_t>(uframe & 7) << 18 | static_cast<uint32_t>((uframe >> 3) & 0x7ff) << 21;
  if (m.speed != UDC_BUS_NONE && !m.cable) st |= DEV_ST_SUSPENDED;
  return st;
}

bool is_iso(uint32_t ctrl) { return (ctrl & CTRL_TYPE) == CTRL_TYPE_ISO; }

// The stamp an isochronous descriptor carries: at high speed the frame-number word's low 11 bits (the
// microframe), at full speed the 11-bit frame number.
uint32_t frame_stamp(const udc_model& m) {
  return (dev_status(m) >> (m.speed == UDC_BUS_FULL ? 21 : 18)) & DESC_ISO_FRAME;
}

// Start of frame, every (micro)frame while the host runs the bus and the interrupt is unmasked.
bool bus_running(const udc_model& m) {
  return m.cable && !m.charger && m.speed != UDC_BUS_NONE && !(m.dev_ctrl & DEV_CTRL_SOFT_DISCONNECT);
}
void sof_arm(udc_model& m);
void sof_tick(void* ctx, uint64_t) {
  auto& m = *static_cast<udc_model*>(ctx);
  m.sof_event = 0;
  if (!bus_running(m) || (m.dev_int_mask & DEV_INT_SOF)) return;
  m.dev_int |= DEV_INT_SOF;
  update_irq(m);
  sof_arm(m);
}
void sof_arm(udc_model& m) {
  if (m.sof_event || !bus_running(m) || (m.dev_int_mask & DEV_INT_SOF)) return;
  sim_time_t now = sim_now();
  sim_time_t period = frame_period(m);
  m.sof_event = sim_schedule_at((now / period + 1) * period, sof_tick, &m);
}

uint32_t ctrl_read(uint32_t ctrl, bool nak) { return (ctrl & (CTRL_STALL | CTRL_TYPE)) | (nak ? CTRL_NAK_STATE : 0); }

// The control register's actions: set or clear NAK, poll demand, flush.
void ctrl_write_in(ep_in& e, uint32_t v) {
  e.ctrl = v & (CTRL_STALL | CTRL_TYPE);
  if (v & CTRL_SET_NAK) e.nak = true;
  if (v & CTRL_CLEAR_NAK) e.nak = false;
  // DMA moves a packet only when the host takes it, so the transmit FIFO never holds data: a flush
  // has nothing to drop and leaves the armed descriptors alone.
  if (v & CTRL_POLL) {
    e.armed = true;
    e.cur = e.off = 0;
  }
}
void ctrl_write_out(ep_out& e, uint32_t v) {
  e.ctrl = v & (CTRL_STALL | CTRL_TYPE);
  if (v & CTRL_SET_NAK) e.nak = true;
  if (v & CTRL_CLEAR_NAK) e.nak = false;
}

uint32_t udc_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<udc_model*>(model);
  uint32_t off = reg_word_offset(offset);
  uint32_t word = 0;
  if (off < 0x200) {
    uint32_t n = off / EP_STRIDE, r = off % EP_STRIDE;
    if (n < UDC_ENDPOINTS) {
      const ep_in& e = m.in[n];
      switch (r) {
        case IN_CTRL: word = ctrl_read(e.ctrl, e.nak); break;
        case IN_STATUS: word = e.status; break;
        case IN_BUFSIZE: word = e.bufsize; break;
        case IN_MAXPKT: word = e.maxpkt; break;
        case IN_DESC: word = e.desc; break;
        default: break;
      }
    }
  } else if (off < 0x400) {
    uint32_t n = (off - 0x200) / EP_STRIDE, r = (off - 0x200) % EP_STRIDE + 0x200;
    if (n < UDC_ENDPOINTS) {
      const ep_out& e = m.out[n];
      switch (r) {
        case OUT_CTRL: word = ctrl_read(e.ctrl, e.nak); break;
        case OUT_STATUS: word = e.status; break;
        case OUT_FRAME: word = dev_status(m) >> 18; break;
        case OUT_MAXPKT: word = e.maxpkt; break;
        case OUT0_SETUP: word = n == 0 ? m.setup_ptr : 0; break;
        case OUT_DESC: word = e.desc; break;
        default: break;
      }
    }
  } else {
    switch (off) {
      case DEV_CFG: word = m.dev_cfg; break;
      case DEV_CTRL: word = m.dev_ctrl; break;
      case DEV_STATUS: word = dev_status(m); break;
      case DEV_INT: word = m.dev_int; break;
      case DEV_INT_MASK: word = m.dev_int_mask; break;
      case EP_INT: word = m.ep_int; break;
      case EP_INT_MASK: word = m.ep_int_mask; break;
      case RX_FIFO: word = 0; break;
      default:
        if (off >= EP_CFG && off < EP_CFG + 4 * EP_CFG_REGS) word = m.ep_cfg[(off - EP_CFG) / 4];
        break;
    }
  }
  return reg_read_lane(word, offset, size);
}

void udc_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<udc_model*>(model);
  uint32_t off = reg_word_offset(offset);
  uint32_t v = reg_lane_bits(offset, value, size);
  if (off < 0x200) {
    uint32_t n = off / EP_STRIDE, r = off % EP_STRIDE;
    if (n >= UDC_ENDPOINTS) return;
    ep_in& e = m.in[n];
    switch (r) {
      case IN_CTRL: ctrl_write_in(e, v); break;
      case IN_STATUS: e.status &= ~v; break;
      case IN_BUFSIZE: e.bufsize = v; break;
      case IN_MAXPKT: e.maxpkt = v & 0x7ff; break;
      case IN_DESC: e.desc = v; break;
      default: break;
    }
  } else if (off < 0x400) {
    uint32_t n = (off - 0x200) / EP_STRIDE, r = (off - 0x200) % EP_STRIDE + 0x200;
    if (n >= UDC_ENDPOINTS) return;
    ep_out& e = m.out[n];
    switch (r) {
      case OUT_CTRL: ctrl_write_out(e, v); break;
      case OUT_STATUS: e.status &= ~v; break;
      case OUT_MAXPKT: e.maxpkt = v & 0x7ff; break;
      case OUT0_SETUP:
        if (n == 0) m.setup_ptr = v;
        break;
      case OUT_DESC:
        e.desc = v;
        e.cur = e.off = 0;
        break;
      default: break;
    }
  } else {
    switch (off) {
      case DEV_CFG: m.dev_cfg = v; break;
      case DEV_CTRL: m.dev_ctrl = v; break;
      case DEV_INT: m.dev_int &= ~v; break;
      case DEV_INT_MASK:
        m.dev_int_mask = v;
        sof_arm(m);
        break;
      case EP_INT: m.ep_int &= ~v; break;
      case EP_INT_MASK: m.ep_int_mask = v; break;
      default:
        if (off >= EP_CFG && off < EP_CFG + 4 * EP_CFG_REGS) m.ep_cfg[(off - EP_CFG) / 4] = v;
        break;
    }
  }
  update_irq(m);
}

const bus_ops g_udc_ops = {udc_read, udc_write};

bool cable_verb(bool in, const std::string& args, std::string* error) {
  if (!args.empty()) {
    *error = "takes no arguments";
    return false;
  }
  if (!board_verb_checking()) udc_model_set_cable(in);
  return true;
}
bool plug_verb(const std::string& args, std::string* error) {
  if (args == "charger") {
    if (!board_verb_checking()) udc_model_plug_charger();
    return true;
  }
  return cable_verb(true, args, error);
}
bool unplug_verb(const std::string& args, std::string* error) { return cable_verb(false, args, error); }

void raise_ep(udc_model& m, int bit) {
  m.ep_int |= 1u << bit;
  update_irq(m);
}

}   // namespace

void udc_attach() {
  g_udc = udc_model{};
  bus_map(UDC_BASE, UDC_PAGE_SIZE, &g_udc_ops, &g_udc, "udc");
  udc_register_verbs();
}

void udc_register_verbs() {
  board_register_verb("usb_plug", plug_verb, "[charger]   the USB cable goes in (a host on the far end, or a charger)");
  board_register_verb("usb_unplug", unplug_verb, "   the USB cable comes out");
}

void udc_model_set_cable(bool in) {
  udc_model& m = g_udc;
  m.charger = false;
  if (m.cable == in) return;
  m.cable = in;
  if (!in) {
    m.speed = UDC_BUS_NONE;
    m.address = 0;
    m.config = m.intf = m.alt = 0;
  }
  intc_set_line(UDC_VBUS_IRQ_LINE, in);
}
bool udc_model_cable() { return g_udc.cable; }

void udc_model_plug_charger() {
  udc_model_set_cable(false);
  udc_model_set_cable(true);
  g_udc.charger = true;
}

bool udc_bus_attached() { return g_udc.cable && !g_udc.charger && !(g_udc.dev_ctrl & DEV_CTRL_SOFT_DISCONNECT); }

udc_bus_speed udc_bus_reset(udc_bus_speed host_speed) {
  udc_model& m = g_udc;
  if (!udc_bus_attached()) return UDC_BUS_NONE;
  bool full_only = (m.dev_cfg & DEV_CFG_SPEED) == 1;
  m.speed = host_speed == UDC_BUS_HIGH && !full_only ? UDC_BUS_HIGH : UDC_BUS_FULL;
  m.address = m.pending_address = 0;
  m.config = m.intf = m.alt = 0;
  m.hw_status = false;
  for (ep_in& e : m.in) e.armed = false, e.cur = e.off = 0;
  for (ep_out& e : m.out) e.cur = e.off = 0;
  m.dev_int |= DEV_INT_RESET | DEV_INT_ENUM_DONE;
  update_irq(m);
  sof_arm(m);
  board_trace(TRACE_MODEL, 0x55444300u, m.speed);
  return m.speed;
}
udc_bus_speed udc_bus_speed_now() { return g_udc.speed; }
uint8_t udc_bus_address() { return g_udc.address; }

uint32_t udc_bus_max_packet(int ep, bool in) {
  if (ep < 0 || ep >= UDC_ENDPOINTS) return 0;
  uint32_t mp = in ? g_udc.in[ep].maxpkt : g_udc.out[ep].maxpkt;
  return mp ? mp : 64;
}

udc_bus_result udc_bus_setup(const uint8_t s[8]) {
  udc_model& m = g_udc;
  if (!udc_bus_attached() || m.speed == UDC_BUS_NONE) return UDC_NO_DEVICE;
  uint8_t type = s[0], req = s[1];
  uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8);
  // A new SETUP ends whatever control transfer was under way.
  m.in[0].ctrl &= ~CTRL_STALL;
  m.out[0].ctrl &= ~CTRL_STALL;
  m.hw_status = false;
  if (type == 0x00 && req == 0x05) {   // SET_ADDRESS
    m.pending_address = value & 0x7f;
    m.hw_status = true;
    return UDC_ACK;
  }
  if (type == 0x00 && req == 0x09) {   // SET_CONFIGURATION
    m.config = value & 0xf;
    m.intf = m.alt = 0;
    m.hw_status = true;
    m.dev_int |= DEV_INT_SET_CONFIG;
    update_irq(m);
    return UDC_ACK;
  }
  if (type == 0x01 && req == 0x0b) {   // SET_INTERFACE
    m.alt = value & 0xf;
    m.intf = s[4] & 0xf;
    m.hw_status = true;
    m.dev_int |= DEV_INT_SET_INTF;
    update_irq(m);
    return UDC_ACK;
  }
  uint32_t* buf = desc_words(m.setup_ptr);
  if (buf) {
    memcpy(&buf[2], s, 8);
    buf[0] = DESC_DMA_DONE;
  }
  m.out[0].status |= OUT_ST_SETUP;
  m.in[0].armed = false;
  m.in[0].cur = m.in[0].off = 0;
  raise_ep(m, 16);
  return UDC_ACK;
}

namespace {

// The IN chain has gone out to its last descriptor: transmit done.
void in_chain_done(udc_model& m, int ep) {
  ep_in& e = m.in[ep];
  e.armed = false;
  e.cur = e.off = 0;
  e.status |= IN_ST_TX_DONE;
  raise_ep(m, ep);
}

// An isochronous IN token in the current (micro)frame: the descriptors of passed frames are skipped,
// the one of this frame goes out whole, a later one waits; without one the host gets a zero-length
// packet.
udc_bus_result iso_in(udc_model& m, int ep, uint8_t* buf, uint32_t max, uint32_t* got, uint32_t* packets) {
  ep_in& e = m.in[ep];
  *packets = 1;
  if (!e.armed) {
    e.status |= IN_ST_TOKEN;
    raise_ep(m, ep);
    return UDC_ACK;
  }
  const uint32_t now = frame_stamp(m);
  uint32_t mp = udc_bus_max_packet(ep, true);
  if (!e.cur) e.cur = e.desc;
  bool done = false;
  for (int steps = 0; steps < DESC_CHAIN_LIMIT && !done; steps++) {
    uint32_t* d = desc_words(e.cur);
    if (!d || (d[0] & DESC_STATE_MASK) != DESC_HOST_READY) break;
    // Frames apart, within half the stamp's range either way.
    uint32_t ahead = (((d[0] >> DESC_ISO_FRAME_SHIFT) & DESC_ISO_FRAME) - now) & DESC_ISO_FRAME;
    bool late = ahead > DESC_ISO_FRAME / 2;
    if (!late && ahead > 0) break;
    bool last = (d[0] & DESC_LAST) != 0;
    uint32_t count = late ? 0 : d[0] & DESC_ISO_COUNT;
    uint32_t most = ((d[0] >> DESC_ISO_PACKETS_SHIFT) & 3 ? (d[0] >> DESC_ISO_PACKETS_SHIFT) & 3 : 1) * mp;
    uint32_t n = count < most ? count : most;
    if (n > max) n = max;
    if (n && !buffer_ok(d[2], n)) n = 0;
    if (n) memcpy(buf, dram_ptr(d[2]), n);
    d[0] = DESC_DMA_DONE | (d[0] & DESC_LAST) | n;
    if (last) {
      done = true;
    } else {
      e.cur = d[3];
    }
    if (!late) {
      *got = n;
      *packets = n > mp ? (n + mp - 1) / mp : 1;
      break;
    }
  }
  if (done) in_chain_done(m, ep);
  return UDC_ACK;
}

}   // namespace

udc_bus_result udc_bus_in(int ep, uint8_t* buf, uint32_t max, uint32_t* got, uint32_t* packets) {
  udc_model& m = g_udc;
  *got = 0;
  *packets = 0;
  if (!udc_bus_attached() || m.speed == UDC_BUS_NONE) return UDC_NO_DEVICE;
  // An endpoint the controller lacks (a descriptor may name one, as the video class's status
  // endpoint 0x89): no packet ever comes from it, and each IN token is NAKed.
  if (ep < 0 || ep >= UDC_ENDPOINTS) return UDC_NAK;
  ep_in& e = m.in[ep];
  if (e.ctrl & CTRL_STALL) return UDC_STALL;
  if (ep == 0 && m.hw_status) {
    m.hw_status = false;
    m.address = m.pending_address;
    *packets = 1;
    return UDC_ACK;
  }
  if (is_iso(e.ctrl)) return iso_in(m, ep, buf, max, got, packets);
  if (!e.armed || e.nak) {
    e.status |= IN_ST_TOKEN;
    raise_ep(m, ep);
    return UDC_NAK;
  }
  uint32_t mp = udc_bus_max_packet(ep, true);
  if (!e.cur) e.cur = e.desc, e.off = 0;
  bool done = false;
  for (int steps = 0; steps < DESC_CHAIN_LIMIT && !done;) {
    uint32_t* d = desc_words(e.cur);
    if (!d || (d[0] & DESC_STATE_MASK) != DESC_HOST_READY) {
      // Nothing more is ready: the chain stops here (what was sent stays sent).
      if (*packets == 0) {
        e.status |= IN_ST_TOKEN;
        raise_ep(m, ep);
        return UDC_NAK;
      }
      break;
    }
    uint32_t count = d[0] & DESC_COUNT;
    uint32_t n = count - e.off < mp ? count - e.off : mp;
    if (*got + n > max) break;
    if (n && !buffer_ok(d[2] + e.off, n)) n = 0;
    if (n) memcpy(buf + *got, dram_ptr(d[2] + e.off), n);
    *got += n;
    e.off += n;
    ++*packets;
    bool short_packet = n < mp;
    if (e.off >= count) {
      bool last = (d[0] & DESC_LAST) != 0;
      d[0] = DESC_DMA_DONE | (d[0] & DESC_LAST) | count;
      e.off = 0;
      if (last) {
        done = true;
      } else {
        e.cur = d[3];
        steps++;
      }
    }
    if (short_packet || *got >= max) break;
  }
  if (done) in_chain_done(m, ep);
  return UDC_ACK;
}

udc_bus_result udc_bus_out(int ep, const uint8_t* data, uint32_t len, uint32_t* taken, uint32_t* packets) {
  udc_model& m = g_udc;
  *taken = 0;
  *packets = 0;
  if (!udc_bus_attached() || m.speed == UDC_BUS_NONE) return UDC_NO_DEVICE;
  if (ep < 0 || ep >= UDC_ENDPOINTS) return UDC_STALL;
  ep_out& e = m.out[ep];
  if (e.ctrl & CTRL_STALL) return UDC_STALL;
  if (ep == 0 && m.hw_status) {
    m.hw_status = false;
    *packets = 1;
    return UDC_ACK;
  }
  bool iso = is_iso(e.ctrl);
  if (!iso && (e.nak || !(m.dev_ctrl & DEV_CTRL_RX_DMA))) return UDC_NAK;
  uint32_t mp = udc_bus_max_packet(ep, false);
  if (!e.cur) e.cur = e.desc;
  if (iso) {
    // One packet a (micro)frame; what finds no ready descriptor is lost.
    uint32_t* d = (m.dev_ctrl & DEV_CTRL_RX_DMA) && !e.nak ? desc_words(e.cur) : nullptr;
    uint32_t n = len < mp ? len : mp;
    *taken = n;
    *packets = 1;
    if (!d || (d[0] & DESC_STATE_MASK) != DESC_HOST_READY) return UDC_ACK;
    if (n && buffer_ok(d[2], n)) memcpy(dram_ptr(d[2]), data, n);
    bool last = (d[0] & DESC_LAST) != 0;
    d[0] = DESC_DMA_DONE | (d[0] & DESC_LAST) | n;
    e.cur = last ? 0 : d[3];
    if (last) {
      e.status |= OUT_ST_DATA;
      raise_ep(m, 16 + ep);
    }
    return UDC_ACK;
  }
  bool done = false, chunk = (m.dev_ctrl & DEV_CTRL_CHUNK) != 0;
  do {
    uint32_t* d = desc_words(e.cur);
    if (!d || (d[0] & DESC_STATE_MASK) != DESC_HOST_READY) break;
    uint32_t room = chunk && (d[0] & DESC_COUNT) > e.off ? (d[0] & DESC_COUNT) - e.off : mp;
    uint32_t n = len - *taken < mp ? len - *taken : mp;
    if (n > room) n = room;
    if (n && buffer_ok(d[2] + e.off, n)) memcpy(dram_ptr(d[2] + e.off), data + *taken, n);
    *taken += n;
    ++*packets;
    e.off += n;
    bool short_packet = n < mp;
    if (short_packet || n >= room) {
      bool last = (d[0] & DESC_LAST) != 0;
      d[0] = DESC_DMA_DONE | (d[0] & DESC_LAST) | e.off;
      e.off = 0;
      if (last || short_packet)
        done = true;
      else
        e.cur = d[3];
    }
  } while (!done && *taken < len && *packets < DESC_CHAIN_LIMIT);
  if (*packets == 0) return UDC_NAK;
  if (done) {
    e.cur = 0;
    e.status |= OUT_ST_DATA;
    raise_ep(m, 16 + ep);
  }
  return UDC_ACK;
}

bool udc_model_irq() { return g_udc.irq; }
uint32_t udc_model_dev_ctrl() { return g_udc.dev_ctrl; }
uint32_t udc_model_dev_cfg() { return g_udc.dev_cfg; }
bool udc_model_stalled(int ep, bool in) {
  if (ep < 0 || ep >= UDC_ENDPOINTS) return false;
  return ((in ? g_udc.in[ep].ctrl : g_udc.out[ep].ctrl) & CTRL_STALL) != 0;
}

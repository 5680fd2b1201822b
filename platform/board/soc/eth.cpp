// Ethernet controller model: the MAC's configuration, station address and MII management registers,
// the PHY behind them, and the DMA engine with its chained descriptor rings. Frames take their wire
// time at 100 Mbit/s (preamble, CRC and the inter-frame gap included) in both directions.
#include "eth.h"

#include <cstring>
#include <deque>
#include <vector>

#include "board_trace.h"
#include "bus.h"
#include "hostio.h"
#include "intc.h"
#include "io.h"
#include "regs.h"

namespace {

// MAC register map.
constexpr uint32_t MAC_CONFIG = 0x00;
constexpr uint32_t MAC_FRAME_FILTER = 0x04;
constexpr uint32_t MAC_MII_ADDR = 0x10;
constexpr uint32_t MAC_MII_DATA = 0x14;
constexpr uint32_t MAC_ADDR0_HIGH = 0x40;
constexpr uint32_t MAC_ADDR0_LOW = 0x44;
constexpr uint32_t MAC_PAGE_SIZE = 0x1000;

constexpr uint32_t FILTER_PROMISCUOUS = 1u << 0;
constexpr uint32_t MII_BUSY = 1u << 0;
constexpr uint32_t MII_WRITE = 1u << 1;
constexpr int MII_PHY_SHIFT = 11, MII_REG_SHIFT = 6;

// DMA register map.
constexpr uint32_t DMA_BUS_MODE = 0x00;
constexpr uint32_t DMA_TX_POLL = 0x04;
constexpr uint32_t DMA_RX_POLL = 0x08;
constexpr uint32_t DMA_RX_LIST = 0x0c;
constexpr uint32_t DMA_TX_LIST = 0x10;
constexpr uint32_t DMA_STATUS = 0x14;
constexpr uint32_t DMA_OP_MODE = 0x18;
constexpr uint32_t DMA_INT_ENABLE = 0x1c;
constexpr uint32_t DMA_PAGE_SIZE = 0x1000;

constexpr uint32_t BUS_MODE_RESET = 1u << 0;
constexpr uint32_t OP_START_RX = 1u << 1, OP_START_TX = 1u << 13;
constexpr uint32_t ST_TX_DONE = 1u << 0, ST_TX_UNAVAILABLE = 1u << 2, ST_RX_DONE = 1u << 6;
constexpr uint32_t ST_RX_UNAVAILABLE = 1u << 7, ST_ABNORMAL = 1u << 15, ST_NORMAL = 1u << 16;
constexpr uint32_t ST_NORMAL_BITS = ST_TX_DONE | ST_RX_DONE | (1u << 14);
constexpr uint32_t ST_CLEARABLE = 0x1ffffu;

// Descriptor words.
constexpr uint32_t DES0_OWN = 1u << 31;
constexpr uint32_t RDES0_FIRST = 1u << 9, RDES0_LAST = 1u << 8;
constexpr int RDES0_LEN_SHIFT = 16;
constexpr uint32_t DES1_SIZE_MASK = 0x7ff;
constexpr uint32_t TDES1_IRQ_ON_DONE = 1u << 31;
constexpr uint32_t DES1_CHAINED = 1u << 24, DES1_RING_END = 1u << 25;

// PHY registers.
constexpr uint32_t PHY_BMCR = 0, PHY_BMSR = 1, PHY_ID1 = 2, PHY_ID2 = 3;
constexpr uint16_t BMSR_BASE = 0x7809;   // 100/10 full and half duplex, auto-negotiation able
constexpr uint16_t BMSR_LINK = 1u << 2, BMSR_ANEG_DONE = 1u << 5;

// Counts the CRC, while frames on the host channel come without it, so the code compares their
// lengths with FRAME_MAX - CRC_BYTES, 1514.
constexpr uint32_t FRAME_MAX = 1518;
constexpr uint32_t CRC_BYTES = 4;
constexpr sim_time_t NS_PER_BYTE = 80;           // 100 Mbit/s
constexpr uint32_t WIRE_OVERHEAD = 8 + 4 + 12;   // preamble, CRC, inter-frame gap
constexpr uint32_t FRAME_MIN_WIRE = 64;

// One instance stands behind both register pages and the simulator events, so a write to one page
// can change what the other page's frames do.
struct eth_model {
  uint32_t mac_config = 0, filter = 0, mii_addr = 0, mii_data = 0, addr_high = 0xffff, addr_low = 0xffffffffu;
  uint32_t bus_mode = 0, rx_list = 0, tx_list = 0, status = 0, op_mode = 0, int_enable = 0;
  uint32_t tx_cur = 0, rx_cur = 0;   // the descriptors the engine looks at next
  uint16_t bmcr = 0x3000;
  bool link = false;
  bool tx_busy = false;
  // Nonzero while a frame's wire time runs; rx_take uses it to hold back the next frame.
  sim_event_id rx_event = 0;
  std::vector<uint8_t> rx_partial;            // bytes of the frame arriving on the host channel
  std::deque<std::vector<uint8_t>> rx_wire;   // whole frames waiting for a receive descriptor
  eth_model_stats stats{};
};

eth_model g_eth;

// Recomputes the two summary bits from the enabled causes and drives the line. A summary bit that
// is already set stays set until the driver writes 1 to it, even when its cause is gone. The line
// needs the summary bit enabled too: ST_RX_DONE (0x40) with int_enable 0x10040 gives status
// 0x10040 and a high line, but with int_enable 0x40 the line stays low.
void update_line(eth_model& m) {
  uint32_t s = m.status & ST_CLEARABLE;
  if (s & ST_NORMAL_BITS & m.int_enable) s |= ST_NORMAL;
  if (s & ~ST_NORMAL_BITS & 0x7fffu & m.int_enable) s |= ST_ABNORMAL;
  m.status = (m.status & ~(ST_NORMAL | ST_ABNORMAL)) | (s & (ST_NORMAL | ST_ABNORMAL));
  intc_set_line(ETH_IRQ_LINE, (m.status & m.int_enable & (ST_NORMAL | ST_ABNORMAL)) != 0);
}

// A descriptor in DRAM; null when the address lies outside it (the engine then stops).
uint32_t* descriptor(uint32_t addr) {
  // The first test keeps the subtraction from wrapping, and the 16 leaves room for all four words.
  // The address must be word-aligned because the descriptor is accessed as uint32_t.
  if (addr < DRAM_BASE || addr - DRAM_BASE > DRAM_SIZE - 16 || (addr & 3)) return nullptr;
  return static_cast<uint32_t*>(dram_ptr(addr));
}

uint32_t next_descriptor(const uint32_t* d, uint32_t list, uint32_t cur) {
  // The ring-end bit wins over the chained bit, so a last descriptor with both set goes back to
  // the list start and its fourth word is ignored.
  if (d[1] & DES1_RING_END) return list;
  return (d[1] & DES1_CHAINED) ? d[3] : cur + 16;
}

bool buffer_ok(uint32_t addr, uint32_t len) { return addr >= DRAM_BASE && len <= DRAM_BASE + DRAM_SIZE - addr; }

// Pads short frames to 64 bytes with CRC. The CRC is then taken off because WIRE_OVERHEAD counts
// it again: a 60-byte frame takes (64 - 4 + 24) * 80 = 6720 ns, a 1514-byte one 1538 * 80 = 123040
// ns.
sim_time_t wire_time(uint32_t len) {
  uint32_t bytes = len + CRC_BYTES < FRAME_MIN_WIRE ? FRAME_MIN_WIRE : len + CRC_BYTES;
  return sim_time_t(bytes - CRC_BYTES + WIRE_OVERHEAD) * NS_PER_BYTE;
}

void transmit_next(eth_model& m);

void tx_done(void* ctx, uint64_t) {
  auto& m = *static_cast<eth_model*>(ctx);
  // Must be cleared first, or transmit_next would return at once and the ring would stall.
  m.tx_busy = false;
  transmit_next(m);
}

// Sends the frame of the next owned transmit descriptor; the next one follows after its wire time.
void transmit_next(eth_model& m) {
  // A poll demand during a frame's wire time can be dropped here because tx_done looks at the ring
  // again afterwards.
  if (m.tx_busy || !(m.op_mode & OP_START_TX)) return;
  uint32_t* d = descriptor(m.tx_cur);
  // tx_cur stays where it is, so the next poll demand or operation-mode write resumes at this same
  // descriptor.
  if (!d || !(d[0] & DES0_OWN)) {
    m.status |= ST_TX_UNAVAILABLE;
    update_line(m);
    return;
  }
  uint32_t len = d[1] & DES1_SIZE_MASK;
  // A rejected frame becomes length 0: nothing reaches the host channel, but the descriptor is
  // still handed back and the minimum wire time still passes, so the ring moves on.
  if (len > FRAME_MAX - CRC_BYTES || !buffer_ok(d[2], len)) len = 0;
  if (len > 0) {
    // Length and bytes go out in one call, the length low byte first: 300 (0x12c) is sent as 0x2c,
    // 0x01.
    std::vector<uint8_t> wire(2 + len);
    wire[0] = uint8_t(len);
    wire[1] = uint8_t(len >> 8);
    memcpy(wire.data() + 2, dram_ptr(d[2]), len);
    hostio_tx(HOSTIO_ETH, wire.data(), wire.size());
    m.stats.tx_frames++;
    board_trace(TRACE_MODEL, 0x65747400u, len);
  }
  d[0] &= ~DES0_OWN;
  if (d[1] & TDES1_IRQ_ON_DONE) m.status |= ST_TX_DONE;
  m.tx_cur = next_descriptor(d, m.tx_list, m.tx_cur);
  update_line(m);
  // The frame and its descriptor are already finished with at this point; the wire time only
  // delays the next frame.
  m.tx_busy = true;
  sim_schedule_in(wire_time(len), tx_done, &m);
}

// Reads six bytes of the frame, so the caller must check the length first, as rx_arrived does. The
// station address starts in the low byte of addr_low: 0x44332211 with addr_high 0x6655 is
// 11:22:33:44:55:66.
bool frame_passes(const eth_model& m, const std::vector<uint8_t>& f) {
  if (m.filter & FILTER_PROMISCUOUS) return true;
  static const uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (memcmp(f.data(), BROADCAST, 6) == 0) return true;
  uint8_t own[6];
  for (int i = 0; i < 4; i++) own[i] = uint8_t(m.addr_low >> (8 * i));
  own[4] = uint8_t(m.addr_high);
  own[5] = uint8_t(m.addr_high >> 8);
  return memcmp(f.data(), own, 6) == 0;
}

// Puts the first waiting frame into the current receive descriptor, when the engine owns one.
bool deliver(eth_model& m) {
  // True is returned only when a frame has left the queue, which lets callers loop on this
  // function until frames or owned descriptors run out.
  if (m.rx_wire.empty() || !(m.op_mode & OP_START_RX)) return false;
  uint32_t* d = descriptor(m.rx_cur);
  if (!d || !(d[0] & DES0_OWN)) {
    // The frame stays queued for a later try. The counter therefore counts failed attempts, not
    // lost frames.
    m.status |= ST_RX_UNAVAILABLE;
    m.stats.rx_no_descriptor++;
    update_line(m);
    return false;
  }
  std::vector<uint8_t>& f = m.rx_wire.front();
  uint32_t room = d[1] & DES1_SIZE_MASK;
  uint32_t n = uint32_t(f.size());
  uint32_t copy = n < room ? n : room;
  if (buffer_ok(d[2], copy)) memcpy(dram_ptr(d[2]), f.data(), copy);
  // Overwriting the whole word also clears the own bit, giving the descriptor to the driver. One
  // descriptor holds one frame, so first and last are both set: 60 bytes give (64 << 16) | 0x300 =
  // 0x00400300. The length is that of the whole frame even when the copy was cut to the buffer's
  // size.
  d[0] = ((n + CRC_BYTES) << RDES0_LEN_SHIFT) | RDES0_FIRST | RDES0_LAST;
  m.rx_cur = next_descriptor(d, m.rx_list, m.rx_cur);
  m.rx_wire.pop_front();
  m.stats.rx_frames++;
  m.status |= ST_RX_DONE;
  update_line(m);
  return true;
}

void rx_take(eth_model& m);

void rx_arrived(void* ctx, uint64_t) {
  auto& m = *static_cast<eth_model*>(ctx);
  // Cleared before the rx_take call below, which does nothing while an event is pending.
  m.rx_event = 0;
  std::vector<uint8_t> f;
  f.swap(m.rx_partial);
  if (f.size() >= 14 && frame_passes(m, f)) {
    m.rx_wire.push_back(std::move(f));
    // Takes the oldest waiting frame, which need not be the one just queued, so frames keep their
    // order.
    deliver(m);
  } else {
    m.stats.rx_filtered++;
  }
  // The next frame on the host channel starts its wire time now.
  rx_take(m);
}

// Takes the next whole frame from the host channel onto the wire, when none is arriving.
void rx_take(eth_model& m) {
  // A notification during a frame's wire time needs no record, since rx_arrived calls this
  // function again.
  if (m.rx_event) return;
  if (hostio_rx_available(HOSTIO_ETH) < 2) return;
  // The length and the bytes are pushed in one piece by the host side: they are all there.
  uint32_t len = uint32_t(hostio_rx_pop(HOSTIO_ETH));
  len |= uint32_t(hostio_rx_pop(HOSTIO_ETH)) << 8;
  m.rx_partial.clear();
  for (uint32_t i = 0; i < len; i++) {
    int c = hostio_rx_pop(HOSTIO_ETH);
    if (c < 0) break;
    m.rx_partial.push_back(uint8_t(c));
  }
  // The frame's bytes are already popped, so dropping it leaves the channel at the next frame's
  // length. The link is checked only here: a frame whose wire time has begun still arrives if the
  // link then goes down.
  if (!m.link || m.rx_partial.size() > FRAME_MAX - CRC_BYTES) {
    m.rx_partial.clear();
    return rx_take(m);
  }
  m.rx_event = sim_schedule_in(wire_time(uint32_t(m.rx_partial.size())), rx_arrived, &m);
}

void rx_notify(void* ctx) { rx_take(*static_cast<eth_model*>(ctx)); }

uint16_t phy_read(const eth_model& m, uint32_t reg) {
  switch (reg) {
    case PHY_BMCR: return m.bmcr;
    case PHY_BMSR: return BMSR_BASE | (m.link ? BMSR_LINK | BMSR_ANEG_DONE : 0);
    case PHY_ID1: return ETH_PHY_ID1;
    case PHY_ID2: return ETH_PHY_ID2;
    default: return 0;
  }
}

// A management frame: only the PHY at its address answers; others read as all ones.
void mii_access(eth_model& m, uint32_t v) {
  // With the link up, 0x841 reads register 1 of PHY 1 and leaves 0x7809 | 0x24 = 0x782d in
  // mii_data.
  uint32_t phy = (v >> MII_PHY_SHIFT) & 0x1f, reg = (v >> MII_REG_SHIFT) & 0x1f;
  if (v & MII_WRITE) {
    // The data register must be loaded before the address write that starts the command. Bit 15 is
    // not stored and reads back 0; writes to other registers are ignored.
    if (phy == ETH_PHY_ADDR && reg == PHY_BMCR) m.bmcr = uint16_t(m.mii_data & ~0x8000u);
  } else {
    m.mii_data = phy == ETH_PHY_ADDR ? phy_read(m, reg) : 0xffff;
  }
  // The access is complete, so a driver waiting on the busy bit sees it clear on its first read.
  m.mii_addr = v & ~MII_BUSY;
}

// Leaves the MAC registers, the PHY and a frame still arriving alone. tx_busy stays too, because a
// pending tx_done will clear it; clearing it here could put a second tx_done in flight beside the
// first.
void dma_reset(eth_model& m) {
  m.bus_mode = 0;
  m.rx_list = m.tx_list = m.status = m.op_mode = m.int_enable = 0;
  m.tx_cur = m.rx_cur = 0;
  m.rx_wire.clear();
  update_line(m);
}

uint32_t mac_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<eth_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case MAC_CONFIG: word = m.mac_config; break;
    case MAC_FRAME_FILTER: word = m.filter; break;
    case MAC_MII_ADDR: word = m.mii_addr; break;
    case MAC_MII_DATA: word = m.mii_data; break;
    case MAC_ADDR0_HIGH: word = m.addr_high; break;
    case MAC_ADDR0_LOW: word = m.addr_low; break;
    default: break;
  }
  return reg_read_lane(word, offset, size);
}

void mac_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<eth_model*>(model);
  uint32_t off = reg_word_offset(offset);
  switch (off) {
    case MAC_CONFIG: m.mac_config = reg_merge_lane(m.mac_config, offset, value, size); break;
    case MAC_FRAME_FILTER: m.filter = reg_merge_lane(m.filter, offset, value, size); break;
    case MAC_MII_ADDR: {
      uint32_t v = reg_merge_lane(m.mii_addr, offset, value, size);
      // Without the busy bit the write has no effect at all, not even on the stored address.
      if (v & MII_BUSY) mii_access(m, v);
      break;
    }
    case MAC_MII_DATA: m.mii_data = reg_merge_lane(m.mii_data, offset, value, size) & 0xffff; break;
    case MAC_ADDR0_HIGH: m.addr_high = reg_merge_lane(m.addr_high, offset, value, size) & 0xffff; break;
    case MAC_ADDR0_LOW: m.addr_low = reg_merge_lane(m.addr_low, offset, value, size); break;
    default: break;
  }
}

uint32_t dma_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<eth_model*>(model);
  uint32_t word = 0;
  switch (reg_word_offset(offset)) {
    case DMA_BUS_MODE: word = m.bus_mode; break;
    case DMA_RX_LIST: word = m.rx_list; break;
    case DMA_TX_LIST: word = m.tx_list; break;
    case DMA_STATUS: word = m.status; break;
    case DMA_OP_MODE: word = m.op_mode; break;
    case DMA_INT_ENABLE: word = m.int_enable; break;
    default: break;
  }
  return reg_read_lane(word, offset, size);
}

void dma_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<eth_model*>(model);
  switch (reg_word_offset(offset)) {
    case DMA_BUS_MODE: {
      uint32_t v = reg_merge_lane(m.bus_mode, offset, value, size);
      if (v & BUS_MODE_RESET)
        dma_reset(m);   // done at once: the reset bit reads back clear
      else
        m.bus_mode = v;
      break;
    }
    // The value written does not matter; the access itself is the demand.
    case DMA_TX_POLL: transmit_next(m); break;
    case DMA_RX_POLL:
      // Several frames may have queued while no descriptor was owned, so the backlog is drained in
      // one go.
      while (deliver(m)) {}
      break;
    // Writing a list address also moves the engine's current position to its start; the same holds
    // for the transmit list below.
    case DMA_RX_LIST: m.rx_list = m.rx_cur = reg_merge_lane(m.rx_list, offset, value, size); break;
    case DMA_TX_LIST: m.tx_list = m.tx_cur = reg_merge_lane(m.tx_list, offset, value, size); break;
    case DMA_STATUS:
      // Writing ones clears bits. update_line then sets a summary bit again if an enabled cause is
      // still pending.
      m.status &= ~(reg_lane_bits(offset, value, size) & ST_CLEARABLE);
      update_line(m);
      break;
    case DMA_OP_MODE:
      m.op_mode = reg_merge_lane(m.op_mode, offset, value, size);
      // Setting a start bit acts like a poll demand, so descriptors and frames that were ready
      // earlier go at once.
      transmit_next(m);
      while (deliver(m)) {}
      break;
    case DMA_INT_ENABLE:
      m.int_enable = reg_merge_lane(m.int_enable, offset, value, size);
      // Enabling a cause that is already pending can raise the line immediately.
      update_line(m);
      break;
    default: break;
  }
}

const bus_ops g_mac_ops = {mac_read, mac_write};
const bus_ops g_dma_ops = {dma_read, dma_write};

}   // namespace

// The model starts with the link down, so rx_take discards frames from the host until
// eth_model_set_link(true).
void eth_attach() {
  g_eth = eth_model{};
  bus_map(ETH_MAC_BASE, MAC_PAGE_SIZE, &g_mac_ops, &g_eth, "eth_mac");
  bus_map(ETH_DMA_BASE, DMA_PAGE_SIZE, &g_dma_ops, &g_eth, "eth_dma");
  hostio_set_rx_notify(HOSTIO_ETH, rx_notify, &g_eth);
}

// Affects reception and the PHY's status register; transmit_next does not look at the link.
void eth_model_set_link(bool up) { g_eth.link = up; }

eth_model_stats eth_model_stats_now() { return g_eth.stats; }

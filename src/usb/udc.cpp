// USB device-controller driver. Transfers run by DMA straight from the caller's buffer; every wait on
// the controller is a counted poll, and a poll that runs out is reported and the operation goes on,
// as the controller's own recovery expects.
#include "udc.h"

#include <cstring>
#include <initializer_list>

#include "io.h"
#include "platform/usb/usbd.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "udc_regs.h"

namespace {

// An index packs direction and hardware number together: odd means IN, and index / 2 selects the
// register block. It differs from the endpoint number the host sees: index 3 is register block 1
// but has USB address 0x82.
constexpr int EPS = 8;   // physical indexes: 0 OUT 0, 1 IN 0, 2 OUT 1, 3 IN 1, ... 7 IN 3
constexpr int RING = 32;
constexpr int ISO_IN_DESCS = 16;
// Sizes are by physical index. udc_ep_ctrl points zero-length transfers at these buffers, and
// udc_ep0_setup_rx receives into the one of index 0.
constexpr uint32_t BOUNCE_SIZE[EPS] = {64, 64, 4096, 49152, 512, 512, 64, 64};
// A length of 1 means the endpoint works from its slot alone. Longer lengths get a separate ring,
// which controller_setup allocates and init_chain links.
constexpr uint32_t CHAIN_LEN[EPS] = {1, 1, RING, RING, 1, 1, 1, ISO_IN_DESCS};

// These limits count loop passes, not time, so how long a wait lasts depends on the processor
// clock and on what the loop body does.
constexpr uint32_t TX_DMA_POLLS = 0xffff;
constexpr uint32_t IN_TOKEN_POLLS = 0xfffff;
constexpr uint32_t RX_EMPTY_POLLS = 0xffff;
constexpr uint32_t FIFO_DRAIN_TRIES = 10000;
constexpr uint32_t STALL_POLLS = 10000;
constexpr uint32_t LAST_DESC_STEPS = 10001;
constexpr uint32_t CABLE_POLL_MS = 300;
constexpr uint32_t CABLE_POLL_PHASE_MS = 5;
constexpr int PENDING_NAK_SLOTS = 12;

// The controller reads and writes this layout by DMA, so the order and width of the words are
// fixed. buffer and next hold physical addresses, and status combines the ownership state, the
// last mark and the byte count.
struct udc_desc {
  uint32_t status;
  uint32_t reserved;
  uint32_t buffer;
  uint32_t next;
};
static_assert(sizeof(udc_desc) == 16);

// What is fixed about an endpoint (its registers) apart from what changes (descriptors, state).
struct udc_ep {
  uint32_t ctrl, status, bufsize, maxpkt, setup_reg, desc_reg, cfg_reg;
  udc_desc* setup_buf;   // OUT 0 only
  udc_desc* slot;
  udc_desc* chain;   // first descriptor of the chain (the slot for single-descriptor endpoints)
  // Completion checks look at this descriptor, so whoever builds a chain must leave it on the
  // entry whose state tells that the transfer is over. It is null from controller_setup until
  // init_chain runs.
  udc_desc* cur;     // the last one handed to the controller
  uint8_t* bounce;
  uint32_t state;
};

struct udc_ep_cfg_entry {
  uint8_t address;
  uint8_t index;
  uint8_t type;
  uint32_t max_packet;
  uint32_t transfer_size;
  uint8_t token_seen, start_deferred, armed;
};

// Settings outlive a bus reset. Several are read only in udc_start or the functions it calls, so a
// change made while running can wait for the next start.
struct udc_options_rec {
  uint32_t chunk_mode = 0;
  uint32_t chunk_a = 0xfff0, chunk_b = 0xfff0;
  uint32_t in_token_wait = 0;
  uint32_t op_mode = 0;
  uint32_t rx_all4one = 1, tx_all4one = 1;
  uint32_t full_speed_only = 0;
  // Stored as the bit itself, 8 or 0, because udc_start ORs it straight into the device
  // configuration register.
  uint32_t self_powered = 8;
  uint32_t major = 0, minor = 0, revision = 0;
  uint32_t iso_interval = 1, iso_lead = 3;
};

// The one instance is shared by tasks, the cyclic handlers and the interrupt handler. Transmits
// therefore shut the USB interrupt out while they hand a chain to the controller.
struct udc_driver {
  udc_ep ep[EPS];
  udc_ep_cfg_entry cfg[EPS];
  udc_options_rec opt;
  const udc_hmi_callback* hmi = nullptr;
  bool halt_request = false;
  bool status_stage = false;
  bool started = false;
  // -1 until the first event, then 0 after a reset or cable removal, 1 when running and 2 when
  // suspended. bus_state_event makes the changes.
  int bus_state = -1;
  // One bit per physical index with a receive outstanding. Bit 0 is set from the start because the
  // control endpoint must be able to receive at once.
  uint32_t rx_pending = 1;
  // Each entry is a physical index whose NAK is still to be cleared, or -1 when free. Zero is a
  // real index, so controller_setup must fill the table with -1 before use.
  int pending_nak[PENDING_NAK_SLOTS];
  uint32_t iso_next_frame = 0, iso_saved_frame = 0, iso_expected_uframe = 0;
  // The microframe found by the start-of-frame comparison, 0 to 7. The value 8 lies outside that
  // range and so stands for no measurement yet.
  uint8_t carry = 8;
  bool cable_inserted = false;
  ID cable_cyc = 0;
  bool rx_armed = false, tx_armed = false;   // the all-in-one forms armed at controller start
  uint32_t bulk_packet = 512;
  uint32_t last_setup[2] = {0xffffffffu, 0xffffffffu};
  bool attached_seen = false;   // the status query's own cable state
  bool set_up = false;
  ID iso_alarm_flag = 0, iso_cyc = 0;
  bool iso_running = false;
};

udc_driver g_udc;

uint32_t rd(uint32_t off) { return readl(UDC_REG_BASE + off); }
void wr(uint32_t off, uint32_t v) { writel(UDC_REG_BASE + off, v); }

// Entries used here are 0 suspend, 1 resume, 2 configuration set, 3 reset, 4 cable in, 5 cable
// out, 6 high speed and 7 full speed. The record needs eight entries, and a null one is skipped.
void hmi(int entry) {
  if (g_udc.hmi && g_udc.hmi[entry]) g_udc.hmi[entry]();
}

bool is_in(int index) { return (index & 1) != 0; }
bool fifo_empty() { return (rd(UDC_DEV_STATUS) & DEVST_FIFO_EMPTY) != 0; }
// One cpu_relax stands for 256 loops, rounded up: 1000 gives 4 and 0x10000 gives 256.
void busy_loops(uint32_t n) {
  for (uint32_t i = 0; i < n; i += 256) cpu_relax();
}
uint32_t phys(const void* p) { return dram_phys(p); }
// Address 0 ends a receive chain, and turning it into null is what stops the walks in
// _get_last_desc and udc_rx_count.
udc_desc* desc_at(uint32_t addr) { return addr ? static_cast<udc_desc*>(dram_ptr(addr)) : nullptr; }

// Interrupt bit of an endpoint in the endpoint interrupt registers.
uint32_t ep_int_bit(int index) { return is_in(index) ? 1u << (index / 2) : 1u << (16 + index / 2); }
// A set mask bit holds the interrupt back, so unmasking clears it. Index 3 uses bit 1 and index 2
// uses bit 17.
void ep_int_unmask(int index) { wr(UDC_EP_INT_MASK, rd(UDC_EP_INT_MASK) & ~ep_int_bit(index)); }
void ep_int_mask(int index) { wr(UDC_EP_INT_MASK, rd(UDC_EP_INT_MASK) | ep_int_bit(index)); }
void ep_ctrl_set(int index, uint32_t bits) { wr(g_udc.ep[index].ctrl, rd(g_udc.ep[index].ctrl) | bits); }
void set_nak(int index) { ep_ctrl_set(index, EPCTL_SET_NAK); }
void clear_nak(int index) { ep_ctrl_set(index, EPCTL_CLEAR_NAK); }
// Reads the state back from the controller, since a request to clear the NAK may not have taken
// effect. Callers use the answer to decide whether to try again later.
bool nak_state(int index) { return (rd(g_udc.ep[index].ctrl) & EPCTL_NAK_STATE) != 0; }

// The first pass keeps an index from being stored twice. With eight possible indexes and twelve
// slots, a free slot is then always found.
void record_pending_nak(int index) {
  for (int& slot : g_udc.pending_nak)
    if (slot == index) return;
  for (int& slot : g_udc.pending_nak)
    if (slot < 0) {
      slot = index;
      return;
    }
}
void clear_pending_naks() {
  for (int& slot : g_udc.pending_nak) {
    if (slot < 0) continue;
    clear_nak(slot);
    // An entry is dropped only when the controller shows the NAK gone; otherwise it stays for the
    // next call.
    if (!nak_state(slot)) slot = -1;
  }
}

// This only reports; the transfer goes ahead with the address as given. The second message marks a
// misaligned address four bytes short of a 1 KB boundary, such as 0x3fc.
void check_alignment(const void* buf, uint32_t align, int index) {
  uint32_t a = phys(buf);
  if (a % align == 0) return;
  printk("[usb] data buffer 0x%08x should aligned to %d, ep_id=%d", a, align, index);
  if ((a + 4) % 1024 == 0) printk("[usb] ****ASSERT FAILED on data pointer****");
}

void cache_all() { cache_clean_invalidate_all(); }

// Puts an endpoint back to its idle descriptors, dropping what was queued. A single slot links to
// itself and points at the bounce buffer, while a ring starts with each entry marked last and no
// buffer, so nothing runs on into stale entries.
void init_chain(udc_ep& e, int index) {
  uint32_t n = CHAIN_LEN[index];
  if (n == 1) {
    e.slot->status = 0x88000000u;
    e.slot->reserved = 0xffffffffu;
    e.slot->buffer = phys(e.bounce);
    e.slot->next = phys(e.slot);
    e.chain = e.cur = e.slot;
  } else {
    for (uint32_t i = 0; i < n; i++) {
      e.chain[i].status = DESC_LAST;
      e.chain[i].reserved = 0xffffffffu;
      e.chain[i].buffer = 0xffffffffu;
      // The modulo closes the ring: in a ring of 32, entry 31 links back to entry 0.
      e.chain[i].next = phys(&e.chain[(i + 1) % n]);
    }
    e.cur = e.chain;
  }
  wr(e.desc_reg, phys(e.chain));
}

// A SETUP packet lands inside this descriptor, in its buffer and next words, so those words are
// not addresses here. out_handler copies them out and hands the descriptor back.
void init_setup_buffer() {
  udc_ep& e = g_udc.ep[0];
  e.setup_buf->status = 0;
  e.setup_buf->reserved = 0xffffffffu;
  e.setup_buf->buffer = 0xffffffffu;
  e.setup_buf->next = 0xffffffffu;
  wr(e.setup_reg, phys(e.setup_buf));
}

// The flags are one-shot: the first bulk transfer in each direction after a start uses the
// all-in-one form and later ones build normal chains. build_tx drops the transmit flag, and
// out_handler drops the receive flag.
void arm_all4one() {
  g_udc.rx_armed = g_udc.opt.rx_all4one != 0;
  g_udc.tx_armed = g_udc.opt.tx_all4one != 0;
}

// The packet size sits from bit 19 up, so 512 becomes 0x10000000. The sizes come from cfg, which
// must hold the values for the current bus speed before this runs.
void write_ep_config() {
  udc_driver& d = g_udc;
  uint32_t mp0 = d.cfg[0].max_packet;
  wr(UDC_EP_CFG + 0, mp0 << 19 | 0x80);
  wr(UDC_EP_CFG + 0, mp0 << 19 | 0x90);
  if (d.opt.op_mode == 2) {
    // The configuration bits are copied from what the device status reports at this moment, so the
    // result depends on when the call is made.
    uint32_t cia = (rd(UDC_DEV_STATUS) & DEVST_CFG_MASK) << 7;
    wr(UDC_EP_CFG + 4 * 5, d.cfg[6].max_packet << 19 | cia | 0x23);
    wr(UDC_EP_CFG + 4 * 6, d.cfg[7].max_packet << 19 | cia | 0x33);
  } else {
    wr(UDC_EP_CFG + 4 * 1, d.cfg[2].max_packet << 19 | 0xc1);
    wr(UDC_EP_CFG + 4 * 2, d.cfg[3].max_packet << 19 | 0xd1);
    wr(UDC_EP_CFG + 4 * 3, d.cfg[4].max_packet << 19 | 0xe2);
    wr(UDC_EP_CFG + 4 * 4, d.cfg[5].max_packet << 19 | 0xf2);
  }
}

// Bus speed from the device status: 0 high, 1 full, other neither.
uint32_t status_speed() { return (rd(UDC_DEV_STATUS) >> DEVST_SPEED_SHIFT) & 3; }

// Follows reset, running and suspend. A suspend counts only from state 1, so the application hears
// of it once, and nothing is reported while the bus is still in reset.
void bus_state_event(int ev) {
  udc_driver& d = g_udc;
  switch (ev) {
    case 0: d.bus_state = 0; break;
    case 1:
      if (d.bus_state == 0) d.bus_state = 1;
      break;
    case 4: d.bus_state = 1; break;
    case 2:
      if (d.bus_state == 1) {
        // Start-of-frame is opened only for the suspend, because the next frame is how a resume is
        // noticed. Event 3 closes it again, or there would be an interrupt for each frame.
        wr(UDC_DEV_INT_MASK, rd(UDC_DEV_INT_MASK) & ~(1u << DEVINT_SOF));
        d.bus_state = 2;
        hmi(0);
      }
      break;
    case 3:
      wr(UDC_DEV_INT_MASK, rd(UDC_DEV_INT_MASK) | (1u << DEVINT_SOF));
      d.bus_state = 1;
      hmi(1);
      break;
    default: break;
  }
}

// Compares the cable line with the last reported state, so each change is announced once. Removal
// also sets the bus state to 0, which stops a later suspend event from being taken as real.
void cable_poll(VP_INT) {
  udc_driver& d = g_udc;
  bool present = udc_cable_present() != 0;
  if (present && !d.cable_inserted) {
    printk("usb cable is inserted");
    hmi(4);
    d.cable_inserted = true;
  } else if (!present && d.cable_inserted) {
    bus_state_event(0);
    printk("usb cable is removed");
    hmi(5);
    d.cable_inserted = false;
  }
}

// What an isochronous IN descriptor is stamped in: microframes at high speed, but a full-speed bus
// has only frames (one token a millisecond), so there the frame number, one count a frame.
uint32_t iso_stamp_now() {
  uint32_t n = udc_get_frame_number();
  // The low three bits are the microframe, so the shift leaves the frame: 805 (frame 100,
  // microframe 5) becomes 100.
  return status_speed() == 1 ? n >> 3 : n;
}

// Descriptors of a transmit.
void build_tx(int index, void* buf, uint32_t len) {
  // Each branch leaves cur on the descriptor that later waits check. The caller must already have
  // made sure that the controller is finished with the previous chain.
  udc_driver& d = g_udc;
  udc_ep& e = d.ep[index];
  uint32_t addr = phys(buf);
  if (index == 3) {
    // The ring entries all get the same buffer and length, each marked last, so the send comes out
    // the same whichever entry the controller takes first. This form does not split the data.
    if (d.tx_armed) {
      for (int i = 0; i < RING; i++) {
        e.chain[i].buffer = addr;
        e.chain[i].status = DESC_HOST_READY | DESC_LAST | (len & DESC_COUNT);
      }
      d.tx_armed = false;
      e.cur = e.chain;
      return;
    }
    uint32_t size = d.opt.chunk_mode ? d.opt.chunk_a : d.cfg[3].max_packet;
    // The packet size is 0 while the bus speed is still unknown, and the division below needs a
    // non-zero size.
    if (!size) size = 512;
    // With 1300 bytes and a size of 512 this gives 3 descriptors of 512, 512 and 276 bytes. A
    // length of 0 still takes one descriptor, which sends an empty packet.
    uint32_t n = len ? (len + size - 1) / size : 1;
    // A bulk send covers at most 32 pieces, which is 16384 bytes at 512 a piece.
    if (n > RING) n = RING;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t piece = len - i * size < size ? len - i * size : size;
      if (len == 0) piece = 0;
      e.chain[i].buffer = addr + i * size;
      e.chain[i].status = DESC_HOST_READY | (piece & DESC_COUNT) | (i + 1 == n ? DESC_LAST : 0);
      e.chain[i].next = phys(&e.chain[(i + 1) % RING]);
    }
    e.cur = &e.chain[n - 1];
    return;
  }
  if (index == 7) {
    uint32_t ts = d.cfg[7].transfer_size ? d.cfg[7].transfer_size : 512;
    uint32_t n = len ? (len + ts - 1) / ts : 1;
    if (n > ISO_IN_DESCS) n = ISO_IN_DESCS;
    uint32_t now = iso_stamp_now();
    // A new chain carries on where the last one ended, provided that point is at least iso_lead
    // and at most 20 counts ahead. With now at 100 and a lead of 3, 104 is kept and 102 is
    // restarted. The upper limit also catches the frame counter wrapping to zero.
    if (d.iso_next_frame < now + d.opt.iso_lead || d.iso_next_frame > now + 20) {
      // A host serves an endpoint polled every N (micro)frames in those whose number is a multiple of
      // N: a chain started afresh begins on one, so that each descriptor meets a token.
      uint32_t every = d.opt.iso_interval;
      // Rounds up to a multiple of the interval: now 100, lead 3 and interval 4 give 104.
      d.iso_next_frame = (now + d.opt.iso_lead + every - 1) / every * every;
    }
    for (uint32_t i = 0; i < n; i++) {
      uint32_t piece = len - i * ts < ts ? len - i * ts : ts;
      e.chain[i].buffer = addr + i * ts;
      // The stamp is cut to 11 bits here while iso_next_frame keeps counting past them. The next
      // links are not written, so this branch relies on the ring init_chain closed.
      e.chain[i].status =
          DESC_HOST_READY | ((d.iso_next_frame & 0x7ff) << 16) | 1u << 14 | piece | (i + 1 == n ? DESC_LAST : 0);
      d.iso_next_frame += d.opt.iso_interval;
    }
    e.cur = &e.chain[n - 1];
    return;
  }
  e.slot->buffer = addr;
  e.slot->status = DESC_HOST_READY | DESC_LAST | (len & DESC_COUNT);
  e.slot->next = phys(e.slot);
  e.cur = e.slot;
}

// Transmit for mode 1, which starts in step with the host's IN tokens. A return of 0 means nothing
// was queued: the start was put off, and in_handler posts the endpoint's event at the next token
// so that the stack sends again. A return of 1 means the chain is with the controller.
int tx_after_token(int index, void* buf, uint32_t len) {
  udc_driver& d = g_udc;
  udc_ep_cfg_entry& c = d.cfg[index];
  // in_handler changes the same token_seen, start_deferred and armed flags, so the interrupt stays
  // off until the decision and the chain are complete.
  dis_int(UDC_INTNO);
  ep_int_unmask(index);
  if (c.token_seen) {
    // After a completed send the NAK is lifted so that the next token shows itself. If it will not
    // clear, waiting for that token is pointless and the data is queued now.
    clear_nak(index);
    if (!nak_state(index)) {
      c.start_deferred = 1;
      ena_int(UDC_INTNO);
      return 0;
    }
    c.token_seen = 0;
  } else {
    // Tells in_handler that data is queued, so it must not set the NAK when the token comes.
    c.armed = 1;
  }
  // Keeps the endpoint refusing tokens while its descriptors are being rewritten.
  set_nak(index);
  build_tx(index, buf, len);
  cache_all();
  // With receive data still in the FIFO the NAK is not lifted here but recorded, and the next
  // receive lifts it through clear_pending_naks once it has waited for the FIFO.
  if (fifo_empty()) {
    ep_ctrl_set(index, EPCTL_POLL | EPCTL_CLEAR_NAK);
    if (nak_state(index)) record_pending_nak(index);
  } else {
    ep_ctrl_set(index, EPCTL_POLL);
    record_pending_nak(index);
  }
  ena_int(UDC_INTNO);
  return 1;
}

// An IN flush is a control bit; an OUT endpoint has no flush here and only gets a report if data
// is left. With wait set, the flush is repeated until the last descriptor shows its DMA done or
// the count runs out.
void flush_fifo(int index, bool wait) {
  udc_ep& e = g_udc.ep[index];
  if (is_in(index)) {
    if (!e.cur) {
      printk("[Warning] _flush_fifo(): no last desc available.");
    } else if (wait) {
      for (uint32_t n = 0; n < TX_DMA_POLLS && (e.cur->status & DESC_STATE_MASK) != DESC_DMA_DONE; n++)
        ep_ctrl_set(index, EPCTL_FLUSH);
      return;
    }
    ep_ctrl_set(index, EPCTL_FLUSH);
  } else if (!fifo_empty()) {
    printk("[USB] _flush_fifo: RX not empty");
  }
}

// An OUT stall first waits for received data to leave the FIFO, and an IN stall throws away what
// is queued. The delay at the end puts the caller to sleep, so this must run in a task and not in
// an interrupt handler.
void stall_endpoint(int index) {
  if (!is_in(index)) {
    if (!readl_poll_bits(UDC_REG_BASE + UDC_DEV_STATUS, DEVST_FIFO_EMPTY, DEVST_FIFO_EMPTY, STALL_POLLS))
      printk("[USB] _stall_endpoint: failed");
    ep_ctrl_set(index, EPCTL_STALL);
  } else {
    ep_ctrl_set(index, EPCTL_STALL | EPCTL_FLUSH);
  }
  dly_tsk(1);
}

void clear_stall(int index) {
  // On these chips halt_request set the NAK when the host asked to clear the halt, so it has to be
  // lifted here for traffic to resume.
  if (g_udc.halt_request) clear_nak(index);
  wr(g_udc.ep[index].ctrl, rd(g_udc.ep[index].ctrl) & ~EPCTL_STALL);
}

// The halt requests the controller reports on chips that pass them to the driver.
bool halt_request(int index, uint32_t st) {
  udc_driver& d = g_udc;
  if (!d.halt_request || !(st & (EPST_CLEAR_HALT | EPST_SET_HALT))) return false;
  bool clear = (st & EPST_CLEAR_HALT) != 0;
  // Builds the SETUP packet the host's request would have had, so the stack handles it like one
  // received on endpoint 0: request 1 clears the halt feature and request 3 sets it.
  d.last_setup[0] = clear ? 0x0102 : 0x0302;
  // The endpoint number is the index less one: index 3 gives 2, the number in address 0x82.
  d.last_setup[1] = static_cast<uint32_t>(index - 1);
  if (clear) set_nak(index);
  wr(d.ep[index].status, st & (EPST_CLEAR_HALT | EPST_SET_HALT));
  usbd_post_event(USBD_EV_SETUP, 1);
  return true;
}

// Serves one endpoint per call, the highest numbered pending one. Others stay pending in the
// register, and the level-triggered interrupt brings the handler back for them.
uint32_t out_handler(uint32_t pending) {
  udc_driver& d = g_udc;
  int n = 3;
  while (n > 0 && !(pending & (1u << (16 + n)))) n--;
  int index = 2 * n;
  wr(UDC_EP_INT, 1u << (16 + n));
  udc_ep& e = d.ep[index];
  uint32_t st = rd(e.status);
  if (halt_request(index, st)) return 0;
  if (index == 2) {
    if (d.opt.rx_all4one && d.rx_armed) {
      d.rx_armed = false;
      for (int i = 0; i < RING; i++) {
        // In the all-in-one form an entry still holding exactly the status udc_ep_rx wrote was not
        // used. Removing its last mark lets _get_last_desc walk past it and stop at the entry that
        // did receive, which is marked last below.
        if (e.chain[i].status == (DESC_HOST_READY | DESC_LAST)) {
          e.chain[i].status &= ~DESC_LAST;
          continue;
        }
        e.cur = &e.chain[i];
        uint32_t count = e.cur->status & DESC_COUNT;
        uint32_t mp = d.cfg[2].max_packet ? d.cfg[2].max_packet : 512;
        // A count above one packet is cut to the remainder: 543 with 512-byte packets is stored as
        // 31.
        if (count > mp) e.cur->status = (e.cur->status & ~DESC_COUNT) | (count % mp);
        e.cur->status |= DESC_LAST;
        break;
      }
    }
    // The controller found no buffer ready, so nothing was received and the stack gets no event.
    // Only the condition is acknowledged.
    if (st & EPST_BNA) {
      wr(e.status, EPST_BNA);
      return 0;
    }
    // Masking the interrupt and refusing packets keeps the finished buffer intact until the next
    // udc_ep_rx, which undoes both.
    if (e.cur && (e.cur->status & DESC_STATE_MASK) == DESC_DMA_DONE) {
      d.rx_pending &= ~(1u << index);
      ep_int_mask(index);
      set_nak(index);
    }
    wr(e.status, EPST_OUT_DATA);
    // Posted even when cur is not done, since a short packet can end the receive before the last
    // descriptor. udc_rx_count then works out how much came.
    usbd_post_event(USBD_EV_BULK_OUT, 1);
    return 0;
  }
  if (index == 0) {
    uint32_t kind = st & EPST_OUT_MASK;
    if (kind == EPST_OUT_DATA) {
      wr(e.status, EPST_OUT_DATA);
      uint32_t count = e.slot->status & DESC_COUNT;
      // An empty packet while status_stage is set is just the host closing a control transfer, so
      // it ends here without an event and receive DMA is turned on again.
      if (count == 0 && d.status_stage) {
        clear_pending_naks();
        d.status_stage = false;
        udc_rx_dma_add(0);
        return 0;
      }
      usbd_post_event(USBD_EV_EP0_OUT, 1);
    } else if (kind == EPST_OUT_SETUP) {
      wr(e.status, EPST_OUT_SETUP);
      // A new SETUP cancels whatever control transfer was under way, so an empty packet after it
      // must not be taken as the old status stage.
      d.status_stage = false;
      // The eight bytes run from the buffer word into the next word. They must be copied before
      // the descriptor is given back, because the next SETUP overwrites them.
      memcpy(d.last_setup, &e.setup_buf->buffer, 8);
      e.setup_buf->status = 0;
      e.setup_buf->reserved = 0xffffffffu;
      wr(e.setup_reg, phys(e.setup_buf));
      usbd_post_event(USBD_EV_SETUP, 1);
    }
    return 0;
  }
  if (e.cur && (e.cur->status & DESC_STATE_MASK) == DESC_DMA_DONE) {
    ep_int_mask(index);
    set_nak(index);
  }
  wr(e.status, st);
  usbd_post_event(index == 4 ? USBD_EV_INTR_OUT : USBD_EV_ISO_OUT, 1);
  return 0;
}

// Serves the highest numbered pending IN endpoint. Outside mode 1 only a transmit complete
// produces an event; mode 1 also tracks tokens for tx_after_token.
uint32_t in_handler(uint32_t pending) {
  udc_driver& d = g_udc;
  int n = 3;
  while (n > 0 && !(pending & (1u << n))) n--;
  int index = 2 * n + 1;
  udc_ep& e = d.ep[index];
  udc_ep_cfg_entry& c = d.cfg[index];
  static constexpr uint32_t EVENT[4] = {USBD_EV_EP0_IN, USBD_EV_BULK_IN, USBD_EV_INTR_IN, USBD_EV_ISO_IN};
  if (d.opt.op_mode != 1) {
    wr(UDC_EP_INT, 1u << n);
    uint32_t st = rd(e.status);
    if (halt_request(index, st)) return 0;
    // Stays masked until the next udc_ep_tx opens it, so a finished endpoint raises nothing while
    // it is idle.
    if (st & EPST_TX_DONE) ep_int_mask(index);
    // Only a transmit complete is a completion. With the IN-token wait the transmit start clears the
    // token bit its interrupt was raised for, and unmasked that interrupt comes with neither bit: taken
    // as done, it let the next send overwrite the chain before the host had read it.
    if (!(st & EPST_TX_DONE)) {
      if (st & EPST_IN_TOKEN) wr(e.status, EPST_IN_TOKEN);
      return 0;
    }
    wr(e.status, EPST_TX_DONE | (st & EPST_IN_TOKEN));
    usbd_post_event(EVENT[n], 1);
    return 0;
  }
  if (index == 7) {   // not served in this mode
    wr(UDC_EP_INT, 1u << n);
    return 0;
  }
  uint32_t st = rd(e.status);
  if (halt_request(index, st)) {
    wr(UDC_EP_INT, 1u << n);
    return 0;
  }
  bool completed = false;
  // A full round in mode 1: a send completes and sets token_seen; the next send is deferred and
  // returns 0; the token then arrives here, clears both flags and posts the event; the repeated
  // send finds token_seen clear and queues its data.
  if (st & EPST_IN_TOKEN) {
    bool was = c.token_seen != 0;
    c.token_seen = 0;
    if (was && c.start_deferred) {
      c.start_deferred = 0;
      completed = true;
    }
    // With nothing queued, further tokens are refused until the next send.
    if (!c.armed) set_nak(index);
    wr(e.status, EPST_IN_TOKEN);
  }
  if (st & EPST_TX_DONE) {
    c.armed = 0;
    wr(e.status, EPST_TX_DONE);
    completed = true;
    if (index == 3 || index == 5) c.token_seen = 1;
  }
  if (st & (EPST_BNA | EPST_BIT9)) wr(e.status, st & (EPST_BNA | EPST_BIT9));
  if (completed) usbd_post_event(EVENT[n], 1);
  wr(UDC_EP_INT, 1u << n);
  return 0;
}

// Runs every 300 ms. A carry of 0 wakes udc_iso_wait_frame; otherwise the clock is shifted for a
// time in proportion to the carry, and start-of-frame is opened to measure again. A carry of 3
// gives 86016 loops, or 336 calls of cpu_relax.
void iso_sync_alarm(VP_INT) {
  udc_driver& d = g_udc;
  if (d.carry == 0) {
    iset_flg(d.iso_alarm_flag, 1);
    return;
  }
  rct_set_clock_adjust(1);
  busy_loops(d.carry * 0x7000u);
  rct_set_clock_adjust(0);
  d.carry = 8;
  wr(UDC_DEV_INT_MASK, rd(UDC_DEV_INT_MASK) & ~(1u << DEVINT_SOF));
}

// The start-of-frame comparison: true when this frame follows the saved one in step.
bool iso_in_step(uint32_t* f_out, uint32_t* m_out) {
  udc_driver& d = g_udc;
  uint32_t st = rd(UDC_DEV_STATUS);
  // The top 11 bits of the device status are the frame number and the three below them the
  // microframe.
  uint32_t f = (st >> 21) & 0x7ff, m = (st >> 18) & 7;
  *f_out = f;
  *m_out = m;
  return f - 1 == d.iso_saved_frame && m == d.iso_expected_uframe;
}

// The entries are matched by position, so their order must follow the fields of usbd_dcd_ops.
const usbd_dcd_ops DCD_OPS = {
    udc_drv_tsk,
    udc_start,
    udc_connect,
    udc_bus_reset,
    udc_speed_setup,
    udc_config_changed,
    _empty_dma_fifo,
    udc_ep_ctrl,
    udc_ep_tx,
    udc_ep_rx,
    udc_ep0_setup_rx,
    _get_last_desc,
    udc_get_last_setup,
    udc_get_status,
    udc_ep_get_info,
    [](int index) -> uint32_t {
      return index >= 0 && index < EPS ? static_cast<uint32_t>(udc_ep_is_stalled(index)) : 0;
    },
    udc_ep_tx_limit,
    udc_rx_count,
};

// Must run before any endpoint function, since it fills in the register offsets and descriptor
// pointers they use. Memory is taken from the pool once only, while offsets and the NAK table are
// set on each call.
void controller_setup() {
  udc_driver& d = g_udc;
  rct_usb_phy_power_on();
  vic_set_type(UDC_CABLE_INTNO, VIC_HIGH_LEVEL);
  if (!d.set_up) {
    // Descriptors and the setup buffer in non-cached memory, the bounce buffers beside them.
    uint32_t descs = 1;
    // One setup buffer plus a slot and a chain for each endpoint gives 94 descriptors, or 1504
    // bytes. Single-descriptor endpoints use their slot as the chain, so 89 are really handed out.
    for (uint32_t n : CHAIN_LEN) descs += n + 1;
    VP blk = nullptr;
    get_mpl(MEM_POOL_NONCACHED, descs * sizeof(udc_desc) + 32, &blk);
    // Rounds up to 32 bytes for DMA; the 32 extra bytes requested leave room for that.
    auto* area = reinterpret_cast<udc_desc*>((reinterpret_cast<uintptr_t>(blk) + 31) & ~uintptr_t{31});
    d.ep[0].setup_buf = area;
    udc_desc* next = area + 1;
    for (int i = 0; i < EPS; i++) {
      d.ep[i].slot = next++;
      d.ep[i].chain = CHAIN_LEN[i] > 1 ? next : d.ep[i].slot;
      if (CHAIN_LEN[i] > 1) next += CHAIN_LEN[i];
      VP b = nullptr;
      get_mpl(MEM_POOL_NONCACHED, BOUNCE_SIZE[i] + 32, &b);
      d.ep[i].bounce = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(b) + 31) & ~uintptr_t{31});
    }
    d.set_up = true;
  }
  for (int i = 0; i < EPS; i++) {
    udc_ep& e = d.ep[i];
    uint32_t n = static_cast<uint32_t>(i / 2);
    if (is_in(i)) {
      e.ctrl = UDC_IN_CTRL + UDC_EP_STRIDE * n;
      e.status = UDC_IN_STATUS + UDC_EP_STRIDE * n;
      e.bufsize = UDC_IN_BUFSIZE + UDC_EP_STRIDE * n;
      e.maxpkt = UDC_IN_MAXPKT + UDC_EP_STRIDE * n;
      e.desc_reg = UDC_IN_DESC + UDC_EP_STRIDE * n;
    } else {
      e.ctrl = UDC_OUT_CTRL + UDC_EP_STRIDE * n;
      e.status = UDC_OUT_STATUS + UDC_EP_STRIDE * n;
      e.bufsize = 0;
      e.maxpkt = UDC_OUT_MAXPKT + UDC_EP_STRIDE * n;
      e.desc_reg = UDC_OUT_DESC + UDC_EP_STRIDE * n;
    }
    e.setup_reg = i == 0 ? UDC_OUT0_SETUP : 0;
    // Indexes 0 and 1 share the first configuration register, and from index 2 on it is index - 1,
    // so index 7 uses register 6, as in write_ep_config.
    e.cfg_reg = UDC_EP_CFG + 4 * static_cast<uint32_t>(i < 2 ? 0 : i - 1);
    e.cur = nullptr;
  }
  for (int& slot : d.pending_nak) slot = -1;
}

}   // namespace

// ---- Towards the system and the application ----

void udc_set_event_callbacks(const udc_hmi_callback* record) {
  // Only the pointer is kept, so the record must stay valid as long as the driver runs. Set it
  // before udc_init, which complains when it is missing but carries on.
  g_udc.hmi = record;
  usbd_set_event_callbacks(record);
}

// The interrupt is enabled last but one, after the register offsets are filled in and the stack
// has its operations. The device is then left off the bus until udc_connect(1).
void udc_init() {
  udc_driver& d = g_udc;
  if (!d.hmi) printk("FATAL ERROR: NOT INIT USB HMI MESSAGE !!");
  d.cable_inserted = false;
  T_CCYC cyc{TA_HLNG | TA_STA, 0, reinterpret_cast<FP>(cable_poll), CABLE_POLL_MS, CABLE_POLL_PHASE_MS};
  ER_ID id = acre_cyc(&cyc);
  // A handler that could not be created leaves 0 here, and udc_get_status then reports cable
  // changes itself.
  d.cable_cyc = id > 0 ? id : 0;
  controller_setup();
  usbd_register_dcd(&DCD_OPS, MEM_POOL_NONCACHED);
  vic_set_type(UDC_INTNO, VIC_HIGH_LEVEL);
  request_irq(UDC_INTNO, 0, udc_isr, 0);
  irq_enable(UDC_INTNO, udc_isr);
  udc_soft_disconnect();
}

int udc_cable_present() { return vic_line_raw(UDC_CABLE_INTNO) ? 1 : 0; }

// A running controller has its interrupts masked before it leaves the bus; one not started needs
// its PHY powered before its registers are written.
void udc_soft_disconnect() {
  udc_driver& d = g_udc;
  if (d.started) {
    udc_irq_mask_all(0);
    busy_loops(256);
    wr(UDC_DEV_CTRL, DEVCTL_SOFT_DISCONNECT);
    wr(UDC_DEV_CFG, 4);
    busy_loops(0x10000);
    d.started = false;
  } else {
    rct_usb_phy_power_on();
    wr(UDC_DEV_CTRL, DEVCTL_SOFT_DISCONNECT);
    wr(UDC_DEV_CFG, 4);
    busy_loops(0x10000);
  }
}

void udc_soft_connect() {
  uint32_t c = rd(UDC_DEV_CTRL);
  if (c & DEVCTL_SOFT_DISCONNECT) wr(UDC_DEV_CTRL, c & ~DEVCTL_SOFT_DISCONNECT);
}

void udc_connect(int mode) {
  if (mode == 0) udc_soft_disconnect();
  if (mode == 1) udc_soft_connect();
}

int udc_is_started() { return g_udc.started ? 1 : 0; }
// Returns 1 for high speed, 0 for full and 2 otherwise. udc_get_status(1) uses a different coding:
// 2, 1 and 0xff.
int udc_get_speed() {
  uint32_t s = status_speed();
  return s == 0 ? 1 : s == 1 ? 0 : 2;
}
// The result is frame * 8 + microframe in 14 bits, so it wraps to 0 after 16383.
uint32_t udc_get_frame_number() { return rd(UDC_DEV_STATUS) >> 18; }
int udc_bus_state() { return g_udc.bus_state; }

// Transfers look at the mode at once, but the endpoint table and interrupt masks follow it only at
// udc_start, so set it before starting.
int udc_set_op_mode(uint32_t mode) {
  g_udc.opt.op_mode = mode;
  return 0;
}
uint32_t udc_get_op_mode() { return g_udc.opt.op_mode; }
int udc_set_chunk_mode(uint32_t on) {
  g_udc.opt.chunk_mode = on ? 1 : 0;
  return 0;
}
int udc_set_chunk_sizes(uint32_t a, uint32_t b) {
  if (a) g_udc.opt.chunk_a = a;
  if (b) g_udc.opt.chunk_b = b;
  return 0;
}
void udc_get_chunk_sizes(uint32_t* a, uint32_t* b) {
  if (a) *a = g_udc.opt.chunk_a;
  if (b) *b = g_udc.opt.chunk_b;
}
int udc_set_in_token_wait(uint32_t on) {
  g_udc.opt.in_token_wait = on ? 1 : 0;
  return 0;
}
int udc_set_rx_all4one(uint32_t on) {
  g_udc.opt.rx_all4one = on ? 1 : 0;
  return 0;
}
int udc_set_tx_all4one(uint32_t on) {
  g_udc.opt.tx_all4one = on ? 1 : 0;
  return 0;
}
int udc_set_full_speed_only(uint32_t on) {
  // Only the exact value 1 turns it on; 2, for example, turns it off.
  g_udc.opt.full_speed_only = on == 1 ? 1 : 0;
  return 0;
}
uint32_t udc_get_full_speed_only() { return g_udc.opt.full_speed_only; }
int udc_set_self_powered(uint32_t on) {
  g_udc.opt.self_powered = on ? 8 : 0;
  return 0;
}
// udc_start derives from these numbers whether the chip hands halt requests to the driver, so they
// must be set before it.
int udc_set_chip_version(uint32_t major, uint32_t minor, uint32_t revision) {
  g_udc.opt.major = major;
  g_udc.opt.minor = minor;
  g_udc.opt.revision = revision;
  return 0;
}

int udc_set_iso_interval(uint32_t frames) {
  // build_tx divides by the interval, so 0 is stored as 1.
  g_udc.opt.iso_interval = frames ? frames : 1;
  return 0;
}

// Sets up the endpoint again at once, which resets its descriptors, so no transfer may be running
// on it. udc_start puts the table's own sizes back.
int udc_ep_set_packet_size(int index, uint32_t size) {
  if (index < 0 || index >= EPS) return -1;
  g_udc.cfg[index].max_packet = size;
  g_udc.cfg[index].transfer_size = size;
  udc_ep_setup(index);
  return 0;
}
void udc_ep_get_info(int entry, uint32_t* max_packet, uint32_t* transfer_size) {
  if (entry < 0 || entry >= EPS) return;
  if (max_packet) *max_packet = g_udc.cfg[entry].max_packet;
  if (transfer_size) *transfer_size = g_udc.cfg[entry].transfer_size;
}
// 0 is returned for the other endpoints. With 512-byte transfers the result is 8192, matching the
// cap in build_tx.
uint32_t udc_ep_tx_limit(int index) {
  // The isochronous IN chain: one descriptor of the transfer size per (micro)frame, 16 of them.
  if (index != 7) return 0;
  uint32_t ts = g_udc.cfg[7].transfer_size ? g_udc.cfg[7].transfer_size : 512;
  return ISO_IN_DESCS * ts;
}
int udc_ep_is_stalled(int index) {
  if (index < 0 || index >= EPS) return 0;
  return (rd(g_udc.ep[index].ctrl) & EPCTL_STALL) ? 1 : 0;
}
int udc_ep_start_deferred(int index) { return index >= 0 && index < EPS ? g_udc.cfg[index].start_deferred : 0; }

// Receives switch this DMA bit off while they rewrite descriptors, and this call, made once the
// descriptors are in place, turns it on again.
void udc_rx_dma_add(int index) {
  g_udc.rx_pending |= 1u << index;
  wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) | DEVCTL_RX_DMA);
}

void usb_lib_version_info(const char** stamp, uint32_t* date, uint32_t* time) {
  if (stamp) *stamp = "usbd 2.0 device stack";
  if (date) *date = 20100811u;
  if (time) *time = 0x4c626439u;
}

// ---- Towards the stack ----

void _empty_dma_fifo() {
  udc_driver& d = g_udc;
  for (int i = 1; i < EPS; i += 2) ep_ctrl_set(i, EPCTL_FLUSH);
  if (d.halt_request) return;
  if (fifo_empty()) return;
  wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) & ~DEVCTL_FIFO_DRAIN);
  uint32_t n = 0;
  for (; n < FIFO_DRAIN_TRIES; n++) {
    // The value is dropped; the read itself takes data out of the FIFO.
    rd(UDC_RX_FIFO);
    busy_loops(1000);
    if (fifo_empty()) break;
  }
  if (n == FIFO_DRAIN_TRIES) printk("[USB] _empty_dma_fifo: failed");
  wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) | DEVCTL_FIFO_DRAIN);
}

// Runs at start and again on each bus reset. Interrupts are masked and pending ones dropped before
// the endpoints are rebuilt, then opened when the state is consistent. It sleeps, so it needs a
// task.
void udc_start() {
  udc_driver& d = g_udc;
  d.halt_request = d.opt.major == 7 || (d.opt.major == 5 && (d.opt.minor == 1 || d.opt.minor == 5));
  _empty_dma_fifo();
  udc_irq_mask_all(0);
  arm_all4one();
  udc_setup_endpoints();
  wr(UDC_DEV_CFG, d.opt.full_speed_only | d.opt.self_powered | DEVCFG_ALWAYS);
  d.rx_pending = 1;
  wr(UDC_DEV_CTRL, d.opt.chunk_mode ? DEVCTL_CHUNK : DEVCTL_NORMAL);
  dly_tsk(1);
  udc_irq_mask_all(1);
  d.bulk_packet = 512;
  d.status_stage = false;
  // All ones means that no SETUP has come since the start.
  d.last_setup[0] = d.last_setup[1] = 0xffffffffu;
}

void udc_setup_endpoints() {
  udc_driver& d = g_udc;
  // Before the speed is known the bulk size is 0, and udc_speed_setup fills in the real value
  // after enumeration.
  uint32_t bulk = status_speed() == 0 ? 512 : status_speed() == 1 ? 64 : 0;
  d.cfg[0] = {0x00, 0, 0x00, 64, 64, 0, 0, 0};
  d.cfg[1] = {0x80, 1, 0x00, 64, 64, 0, 0, 0};
  if (d.opt.op_mode == 2) {
    d.cfg[6] = {0x05, 6, 0x10, 512, 512, 0, 0, 0};
    d.cfg[7] = {0x86, 7, 0x10, 512, 512, 0, 0, 0};
    for (int i : {0, 1, 6, 7}) udc_ep_setup(i);
    wr(UDC_EP_INT_MASK, rd(UDC_EP_INT_MASK) & ~(1u << 19));
    return;
  }
  d.cfg[2] = {0x01, 2, 0x20, bulk, bulk, 0, 0, 0};
  d.cfg[3] = {0x82, 3, 0x20, bulk, bulk, 0, 0, 0};
  d.cfg[4] = {0x03, 4, 0x30, 64, 64, 0, 0, 0};
  d.cfg[5] = {0x84, 5, 0x30, 64, 64, 0, 0, 0};
  for (int i = 0; i < 6; i++) udc_ep_setup(i);
  wr(UDC_EP_INT_MASK, rd(UDC_EP_INT_MASK) & ~((1u << 17) | (1u << 18)));
}

// Programs one endpoint from its cfg entry and resets its descriptors. Endpoints other than the
// control pair start with the NAK set, so the host gets nothing until a transfer is posted.
void udc_ep_setup(int index) {
  udc_driver& d = g_udc;
  if (index < 0 || index >= EPS) return;
  udc_ep& e = d.ep[index];
  const udc_ep_cfg_entry& c = d.cfg[index];
  wr(e.ctrl, index < 2 ? c.type : (c.type | EPCTL_SET_NAK));
  if (is_in(index)) {
    // The FIFO size is counted in 32-bit words. Bulk and isochronous IN get room for two packets:
    // 2 * 512 / 4 = 256 words.
    uint32_t words = 0;
    switch (index) {
      case 1: words = c.transfer_size / 4; break;
      case 3: words = 2 * c.transfer_size / 4; break;
      case 5: words = c.transfer_size / 4; break;
      case 7: words = 2 * c.transfer_size / 4; break;
      default: break;
    }
    wr(e.bufsize, words);
  }
  wr(e.maxpkt, c.max_packet);
  if (index == 0) init_setup_buffer();
  init_chain(e, index);
  e.state = 0;
}

// Returns 0 when the operation is accepted and 0xff for a bad entry or unknown code. Codes 0, 1
// and 7 are accepted without doing anything.
uint32_t udc_ep_ctrl(int entry, int op) {
  if (entry < 0 || entry >= EPS) return 0xff;
  int index = g_udc.cfg[entry].index;
  if (index >= EPS) return 0xff;
  switch (op) {
    case 0:
    case 1:
    case 7: return 0;
    case USBD_EPC_FLUSH: flush_fifo(index, false); return 0;
    case USBD_EPC_STALL: stall_endpoint(index); return 0;
    case USBD_EPC_CLEAR_STALL: clear_stall(index); return 0;
    case USBD_EPC_ZLP_TX:
      // A zero-length packet still needs a valid, aligned address in its descriptor, which the
      // bounce buffer provides.
      udc_ep_tx(index, g_udc.ep[index].bounce, 0);
      if (index == 0 || index == 1) flush_fifo(index, false);
      return 0;
    case USBD_EPC_ZLP_RX: udc_ep_rx(index, g_udc.ep[index].bounce, 0); return 0;
    case USBD_EPC_NAK: set_nak(index); return 0;
    default: return 0xff;
  }
}

// Queues a send and returns before it is finished, so buf must stay valid and unchanged until the
// endpoint's IN event. 0 means nothing was queued: a bad index, or a start put off in mode 1.
int udc_ep_tx(int index, void* buf, uint32_t len) {
  udc_driver& d = g_udc;
  if (index < 0 || index >= EPS) return 0;
  check_alignment(buf, 8, index);
  if (d.opt.op_mode == 1) return tx_after_token(index, buf, len);
  udc_ep& e = d.ep[index];
  uint32_t polls = 0;
  // Waits for the previous chain, because build_tx writes over the same descriptors. When the
  // count runs out this is reported and the new chain is built anyway.
  while (e.cur && (e.cur->status & (1u << 30)) && polls < TX_DMA_POLLS) {
    polls++;
    cpu_relax();
  }
  if (polls == TX_DMA_POLLS) printk("tx dma failed");
  build_tx(index, buf, len);
  // Between unmasking the endpoint and starting it, in_handler must not run and act on a
  // half-finished start.
  irq_disable(UDC_INTNO, udc_isr);
  // The controller reads memory directly, so the data and descriptors must leave the cache before
  // the poll bit is set.
  cache_all();
  if (!d.opt.in_token_wait) {
    ep_int_unmask(index);
    if (fifo_empty()) {
      ep_ctrl_set(index, EPCTL_POLL | EPCTL_CLEAR_NAK);
    } else {
      ep_ctrl_set(index, EPCTL_POLL);
      record_pending_nak(index);
    }
  } else {
    clear_nak(index);
    if (index == 3 || index == 5) {
      // In this mode the data is offered only after the host has asked for it; a host that does
      // not ask costs the full count, and then the send goes on.
      if (!readl_poll_bits(UDC_REG_BASE + e.status, EPST_IN_TOKEN, EPST_IN_TOKEN, IN_TOKEN_POLLS))
        printk("Wait IN token timeout");
      while (rd(e.status) & EPST_IN_TOKEN) wr(e.status, EPST_IN_TOKEN);
    }
    ep_int_unmask(index);
    ep_ctrl_set(index, EPCTL_POLL);
  }
  irq_enable(UDC_INTNO, udc_isr);
  return 1;
}

// Receive DMA goes off, the descriptors are written, the cache is cleaned, DMA goes on, and the
// NAK is lifted last, so the host cannot send before there is a place for the data. The buffer
// belongs to the controller until the OUT event.
void udc_ep_rx(int index, void* buf, uint32_t len) {
  udc_driver& d = g_udc;
  if (index < 0 || index >= EPS) return;
  udc_ep& e = d.ep[index];
  check_alignment(buf, 32, index);
  wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) & ~DEVCTL_RX_DMA);
  if (rd(e.status) & EPST_BNA) wr(e.status, EPST_BNA);
  uint32_t addr = phys(buf);
  uint32_t mp = d.cfg[index].max_packet ? d.cfg[index].max_packet : 64;
  // The ring entries share one buffer, so the first transfer lands there whichever entry the
  // controller uses. The last marks match what out_handler compares against.
  if (index == 2 && d.rx_armed) {
    for (int i = 0; i < RING; i++) {
      e.chain[i].buffer = addr;
      e.chain[i].status = DESC_HOST_READY | DESC_LAST;
      e.chain[i].next = phys(&e.chain[(i + 1) % RING]);
    }
    e.cur = e.chain;
  } else if (index == 2 || (index == 6 && d.opt.op_mode == 2)) {
    // Each descriptor takes one whole packet: a length of 1300 with 512-byte packets gives 3
    // descriptors that may fill 1536 bytes, so the buffer needs room up to a whole packet.
    uint32_t n = len ? (len + mp - 1) / mp : 1;
    uint32_t limit = index == 2 ? RING : 1;
    if (n > limit) n = limit;
    if (d.opt.chunk_mode) n = 1;
    udc_desc* chain = index == 2 ? e.chain : e.slot;
    // In chunk mode the one descriptor carries the buffer's size: it takes packets until it is full.
    uint32_t count = d.opt.chunk_mode && index == 2 ? len & DESC_COUNT : 0;
    for (uint32_t i = 0; i < n; i++) {
      chain[i].buffer = addr + i * mp;
      chain[i].status = DESC_HOST_READY | count | (i + 1 == n ? DESC_LAST : 0);
      // This chain ends with 0 instead of closing the ring, so the register is pointed at its
      // start again for each receive.
      chain[i].next = i + 1 == n ? 0 : phys(&chain[i + 1]);
    }
    e.cur = &chain[n - 1];
    wr(e.desc_reg, phys(chain));
  } else {
    e.slot->buffer = addr;
    e.slot->status = DESC_HOST_READY | DESC_LAST;
    e.slot->next = phys(e.slot);
    e.cur = e.slot;
    wr(e.desc_reg, phys(e.slot));
  }
  cache_all();
  ep_int_unmask(index);
  udc_rx_dma_add(index);
  uint32_t polls = 0;
  // Waits until data already in the FIFO has moved to memory or the last descriptor is done. The
  // cache line is flushed first so that the check sees what the controller wrote.
  for (; polls < RX_EMPTY_POLLS; polls++) {
    cache_flush_range(e.cur, sizeof(udc_desc));
    if (fifo_empty() || (e.cur->status & DESC_STATE_MASK) == DESC_DMA_DONE) break;
  }
  if (polls == RX_EMPTY_POLLS) printk("[usb] wait rx fifo empty timeout");
  busy_loops(1000);
  // The FIFO has had its chance to empty, so NAKs that transmits had to leave behind can be lifted
  // now.
  clear_pending_naks();
  clear_nak(index);
}

void udc_ep0_setup_rx() {
  udc_driver& d = g_udc;
  udc_ep& e = d.ep[0];
  // Set before the descriptor is armed, so that out_handler recognises the empty packet as the end
  // of the control transfer and posts no event.
  d.status_stage = true;
  wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) & ~DEVCTL_RX_DMA);
  if (rd(e.status) & EPST_BNA) wr(e.status, EPST_BNA);
  e.slot->buffer = phys(e.bounce);
  e.slot->status = DESC_HOST_READY | DESC_LAST;
  e.slot->next = phys(e.slot);
  e.cur = e.slot;
  wr(e.desc_reg, phys(e.slot));
  cache_all();
  ep_int_unmask(0);
  udc_rx_dma_add(0);
  uint32_t polls = 0;
  for (; polls < RX_EMPTY_POLLS; polls++) {
    cache_flush_range(e.cur, sizeof(udc_desc));
    if (fifo_empty() || (e.cur->status & DESC_STATE_MASK) == DESC_DMA_DONE) break;
  }
  if (polls == RX_EMPTY_POLLS) printk("[usb] wait rx fifo empty timeout");
  busy_loops(1000);
  clear_pending_naks();
  clear_nak(0);
}

// Returns the byte count of the first descriptor marked last, not the total of the chain. In chunk
// mode the single first descriptor holds the count.
uint32_t _get_last_desc(int index) {
  udc_driver& d = g_udc;
  if (index < 0 || index >= EPS) return 0;
  udc_ep& e = d.ep[index];
  udc_desc* p = e.chain;
  if (d.opt.chunk_mode) {
    if (!(p->status & DESC_LAST)) printk("[Warning] _get_last_desc() : desc->status = 0x%X.", p->status);
    return p->status & DESC_COUNT;
  }
  // A ring without a last mark has no end, so the step limit is what stops the walk there.
  for (uint32_t n = 0; n < LAST_DESC_STEPS && p && !(p->status & DESC_LAST); n++) p = desc_at(p->next);
  return p ? p->status & DESC_COUNT : 0;
}

// Adds up a bulk receive; other endpoints get 0xffffffff. Packets of 512, 512 and 276 give 1300,
// and a descriptor not yet done ends the sum.
uint32_t udc_rx_count(int index) {
  udc_driver& d = g_udc;
  if (index != 2) return 0xffffffffu;
  if (d.opt.chunk_mode) return _get_last_desc(index);
  // One packet a descriptor: the receive ends at the first short packet or the descriptor marked last.
  uint32_t mp = d.cfg[index].max_packet ? d.cfg[index].max_packet : 64, total = 0;
  udc_desc* p = d.ep[index].chain;
  for (int i = 0; i < RING && p && (p->status & DESC_STATE_MASK) == DESC_DMA_DONE; i++) {
    uint32_t count = p->status & DESC_COUNT;
    total += count;
    if (count < mp || (p->status & DESC_LAST)) break;
    p = desc_at(p->next);
  }
  return total;
}

void udc_get_last_setup(uint32_t words[2]) {
  words[0] = g_udc.last_setup[0];
  words[1] = g_udc.last_setup[1];
}

// 0 masks everything and drops what is pending, 1 opens the working set for the current mode, and
// 2 only drops what is pending.
void udc_irq_mask_all(int op) {
  udc_driver& d = g_udc;
  switch (op) {
    case 0:
      wr(UDC_DEV_INT_MASK, 0xffffffffu);
      wr(UDC_EP_INT_MASK, 0xffffffffu);
      wr(UDC_DEV_INT, 0xffffffffu);
      wr(UDC_EP_INT, 0xffffffffu);
      break;
    case 1:
      if (d.opt.op_mode == 2) {
        wr(UDC_DEV_INT_MASK, 0xffffff94u);
        // A clear bit is open: this opens four endpoint pairs, including the isochronous one,
        // while the value for the other modes opens three.
        wr(UDC_EP_INT_MASK, 0xfff0fff0u);
      } else {
        // While suspended, bit 5 (start-of-frame) is left open too, because the resume is detected
        // by it.
        wr(UDC_DEV_INT_MASK, d.bus_state == 2 ? 0xffffff80u : 0xffffffa0u);
        wr(UDC_EP_INT_MASK, 0xfff8fff8u);
      }
      break;
    case 2:
      wr(UDC_DEV_INT, 0xffffffffu);
      wr(UDC_EP_INT, 0xffffffffu);
      break;
    default: break;
  }
}

// The two negative sources name groups; otherwise the highest set bit picks one interrupt, with
// device bits going before endpoint bits. Op 0 masks, 1 unmasks and 2 acknowledges. A source with
// no known bit returns 0xff.
uint32_t udc_irq_ctrl(int32_t source, int op) {
  if (source == -0x200000) {
    udc_irq_mask_all(op);
    return 0;
  }
  if (source == -0x100000) {
    if (op == 0) udc_irq_mask_all(0);
    if (op == 1) {
      wr(UDC_DEV_INT_MASK, 0xffffffb4u);
      wr(UDC_EP_INT_MASK, 0xfffcfffcu);
    }
    if (op == 2) udc_irq_mask_all(2);
    return 0;
  }
  uint32_t s = static_cast<uint32_t>(source);
  uint32_t reg_mask, reg_int, bit;
  if (s & 0x1fcu) {
    int b = 8;
    while (!(s & (1u << b))) b--;
    // Source bits 2 to 8 map to device interrupts 0 to 6, so 0x80 is bit 5, start-of-frame.
    reg_mask = UDC_DEV_INT_MASK, reg_int = UDC_DEV_INT, bit = 1u << (b - 2);
  } else if (s & 0xdf800u) {
    static constexpr int EP_BIT[9] = {16, 0, 17, 1, 18, 2, -1, 19, 3};   // bits 11..19
    int b = 19;
    while (!(s & (1u << b)) || EP_BIT[b - 11] < 0) b--;
    // Source 0x4000 is bit 14, the fourth table entry, which gives endpoint bit 1, IN 1.
    reg_mask = UDC_EP_INT_MASK, reg_int = UDC_EP_INT, bit = 1u << EP_BIT[b - 11];
  } else {
    return 0xff;
  }
  if (op == 0) wr(reg_mask, rd(reg_mask) | bit);
  if (op == 1) wr(reg_mask, rd(reg_mask) & ~bit);
  if (op == 2) wr(reg_int, bit);
  return 0;
}

// Kind 0 is more than a query: a missing cable clears started, and callbacks may run when no
// polling handler exists.
uint32_t udc_get_status(int kind) {
  udc_driver& d = g_udc;
  if (kind == 0) {
    bool present = udc_cable_present() != 0;
    if (!present) d.started = false;
    if (!d.cable_cyc && present != d.attached_seen) hmi(present ? 4 : 5);
    d.attached_seen = present;
    return present ? 1 : 0;
  }
  if (kind == 1) {
    uint32_t s = status_speed();
    return s == 0 ? 2 : s == 1 ? 1 : 0xff;
  }
  if (kind == 2) return rd(UDC_DEV_STATUS) & 0xfff;
  return 0xff;
}

void udc_get_device_status(uint16_t* half) {
  if (half) *half = static_cast<uint16_t>(rd(UDC_DEV_STATUS));
}

// Isochronous timing is stopped first so that its handler does not act on old measurements. The
// last loop matters in mode 2, where udc_start does not rewrite entries 3 and 5.
void udc_bus_reset() {
  udc_driver& d = g_udc;
  if (d.opt.op_mode == 2) {
    d.carry = 8;
    if (d.iso_cyc) stp_cyc(d.iso_cyc);
    d.iso_running = false;
    if (d.iso_alarm_flag) clr_flg(d.iso_alarm_flag, 0);
  }
  for (int i = 0; i < EPS; i++) {
    if (is_in(i))
      ep_ctrl_set(i, EPCTL_FLUSH);
    else if (!fifo_empty())
      printk("[USB] _flush_fifo: RX not empty");
  }
  udc_start();
  for (int i : {1, 3, 5}) d.cfg[i].token_seen = d.cfg[i].start_deferred = d.cfg[i].armed = 0;
}

void udc_speed_setup() {
  udc_driver& d = g_udc;
  uint32_t s = status_speed();
  // With no valid speed nothing is changed, and started stays as it was.
  if (s > 1) return;
  uint32_t bulk = s == 0 ? 512 : 64;
  uint32_t intr = 64;
  d.cfg[2].max_packet = d.cfg[2].transfer_size = bulk;
  d.cfg[3].max_packet = d.cfg[3].transfer_size = bulk;
  d.cfg[5].max_packet = d.cfg[5].transfer_size = intr;
  // The size is kept in three places, the cfg table, the configuration register and the endpoint's
  // own register, and they must agree.
  wr(UDC_EP_CFG + 4 * 1, bulk << 19 | 0xc1);
  wr(UDC_EP_CFG + 4 * 2, bulk << 19 | 0xd1);
  wr(UDC_EP_CFG + 4 * 4, intr << 19 | 0xf2);
  wr(d.ep[3].maxpkt, bulk);
  wr(d.ep[2].maxpkt, bulk);
  wr(d.ep[5].maxpkt, intr);
  d.bulk_packet = bulk;
  if (udc_cable_present()) hmi(s == 0 ? 6 : 7);
  d.started = true;
}

// A new configuration starts with no endpoint halted. The done bit is set last, when the endpoint
// registers are already written.
void udc_config_changed() {
  for (int i = 0; i < EPS; i++) wr(g_udc.ep[i].ctrl, rd(g_udc.ep[i].ctrl) & ~EPCTL_STALL);
  write_ep_config();
  wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) | DEVCTL_CONFIG_DONE);
}

void udc_rx_dma_enable() {
  if (g_udc.rx_pending) wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) | DEVCTL_RX_DMA);
}

// The flag is created before the handler that sets it. Objects are made once, and a failed
// creation leaves 0, so a later call tries again.
void udc_iso_sync_setup() {
  udc_driver& d = g_udc;
  if (!d.iso_alarm_flag) {
    T_CFLG f{TA_TFIFO | TA_WMUL, 0};
    ER_ID id = acre_flg(&f);
    d.iso_alarm_flag = id > 0 ? id : 0;
  }
  if (!d.iso_cyc) {
    T_CCYC c{TA_HLNG, 0, reinterpret_cast<FP>(iso_sync_alarm), 300, 300};
    ER_ID id = acre_cyc(&c);
    d.iso_cyc = id > 0 ? id : 0;
  }
  if (d.iso_cyc && !d.iso_running) {
    // The handler is created stopped, and iso_running keeps a second call from starting it again
    // in the middle of a period.
    sta_cyc(d.iso_cyc);
    d.iso_running = true;
  }
}

int udc_iso_sof_check() {
  uint32_t f, m;
  if (!iso_in_step(&f, &m) || g_udc.carry != m) return 0;
  printk("sync, carry = %d", g_udc.carry);
  return 1;
}

void udc_iso_sync_stop() {
  udc_driver& d = g_udc;
  if (d.iso_cyc) stp_cyc(d.iso_cyc);
  d.iso_running = false;
  if (d.iso_alarm_flag) clr_flg(d.iso_alarm_flag, 0);
  wr(UDC_DEV_INT_MASK, rd(UDC_DEV_INT_MASK) | (1u << DEVINT_SOF));
}

// Blocks without a time limit until iso_sync_alarm finds a carry of 0, so it must be called from a
// task. Only bit 0 is cleared afterwards.
void udc_iso_wait_frame() {
  while (!g_udc.iso_alarm_flag) dly_tsk(10);
  FLGPTN got = 0;
  wai_flg(g_udc.iso_alarm_flag, 1, TWF_ORW, &got);
  clr_flg(g_udc.iso_alarm_flag, ~1u);
}

// Handles one cause per entry. Device events go before endpoints, OUT before IN; what remains
// raises the level-triggered interrupt again. The cache is cleaned on entry so that descriptors
// are read as the controller left them.
void udc_isr(uintptr_t) {
  udc_driver& d = g_udc;
  cache_all();
  uint32_t dev = rd(UDC_DEV_INT) & ~rd(UDC_DEV_INT_MASK);
  if (dev == 0) {
    uint32_t ep = rd(UDC_EP_INT) & ~rd(UDC_EP_INT_MASK);
    if (ep & 0xf0000u)
      out_handler(ep);
    else if (ep & 0xfu)
      in_handler(ep);
    cache_all();
    return;
  }
  // The lowest open bit is served first. The tables below have seven entries, so bits 7 and up
  // must stay masked.
  int bit = 0;
  while (!(dev & (1u << bit))) bit++;
  static constexpr uint32_t EVENT[7] = {USBD_EV_SET_CONFIG, USBD_EV_SET_INTERFACE, USBD_EV_IDLE,     USBD_EV_BUS_RESET,
                                        USBD_EV_SUSPEND,    USBD_EV_SOF,           USBD_EV_ENUM_DONE};
  static constexpr int BUS_EVENT[7] = {4, -1, -1, 0, 2, 3, 1};
  switch (bit) {
    case DEVINT_SET_CONFIG: hmi(2); break;
    case DEVINT_RESET: hmi(3); break;
    case DEVINT_SOF:
      if (d.opt.op_mode == 2) {
        uint32_t f, m;
        bool step = iso_in_step(&f, &m);
        // Two matches in a row are needed. At full speed with frame 100 saved, frame 101 sets
        // carry to 0, and frame 102 finds it equal, closes start-of-frame and lets the event
        // through.
        if (step && d.carry == m) {
          printk("sync, carry = %d", d.carry);
          wr(UDC_DEV_INT_MASK, rd(UDC_DEV_INT_MASK) | (1u << DEVINT_SOF));
          break;
        }
        if (step) d.carry = static_cast<uint8_t>(m);
        d.iso_saved_frame = f;
        // A full-speed bus reads microframe 0 in every frame.
        d.iso_expected_uframe = status_speed() == 1 ? 0 : (m + 1) % 8;
        // Until the comparison settles, the frame is acknowledged and the handler leaves without
        // telling the stack.
        wr(UDC_DEV_INT, 1u << DEVINT_SOF);
        cache_all();
        return;
      }
      break;
    case DEVINT_ENUM:
      write_ep_config();
      wr(UDC_DEV_CTRL, rd(UDC_DEV_CTRL) | DEVCTL_CONFIG_DONE);
      break;
    default: break;
  }
  wr(UDC_DEV_INT, 1u << bit);
  if (BUS_EVENT[bit] >= 0) bus_state_event(BUS_EVENT[bit]);
  usbd_post_event(EVENT[bit], 1);
  cache_all();
}

// Empties the queues in the order 1, 0, 2 before it waits, so events posted before the task first
// ran are handled too.
void udc_drv_tsk(VP_INT) {
  static constexpr int ORDER[3][2] = {{1, 2}, {0, 1}, {2, 3}};   // flag bit, queue
  ID flag = usbd_driver_flag();
  while (true) {
    for (const auto& o : ORDER)
      for (uint32_t code; (code = usbd_next_event(o[1])) != USBD_EV_NONE;) usbd_handle_event(code);
    FLGPTN got = 0;
    wai_flg(flag, 7, TWF_ORW, &got);
  }
}

// ---- Names the middleware and the shell call ----

int udc_is_connected() { return (rd(UDC_DEV_CTRL) & DEVCTL_SOFT_DISCONNECT) ? 0 : 1; }
// Has the side effects of udc_get_status(0): it can clear started and run the cable callbacks.
int udc_get_cable_state() { return static_cast<int>(udc_get_status(0)); }
void udc_set_mode(int value) { udc_set_full_speed_only(value == 1 ? 1 : 0); }
int udc_get_mode() { return static_cast<int>(udc_get_full_speed_only()); }

// HDMI-CEC controller: frames on the HDMI block's CEC engine, checked against the descriptor table.
#include "hdmi_cec.h"

#include <cstring>

#include "hdmi_regs.h"
#include "hdmi_tx.h"
#include "io.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vout/vdev.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr uint32_t CORE_LIMIT_HZ = 216000000u;
constexpr PRI CEC_TASK_PRI = 31;
// With the waits below, readiness is polled for about 500 ms and completion for about one second.
constexpr int READY_POLLS = 125, DONE_POLLS = 1000;
constexpr RELTIM READY_WAIT_MS = 4, START_DELAY_MS = 2, DONE_WAIT_MS = 1, RESET_PULSE_MS = 1;
constexpr int CEC_MAX_WIRE = 16;

// Word 0 is the prescaler, word 1 is kept in the state, word 2 is the start bit, and words 3 and 4
// are the 0 and 1 bits. Words 5 and 6 are replaced by copies of 3 and 4 in hdmi_cec_set_timing.
constexpr uint32_t CEC_CONFIG_DEFAULT[CEC_CONFIG_WORDS] = {128,        1000,       0x03b5030c, 0x01fa013c, 0x01fa007e,
                                                           0x01aa013c, 0x01aa007e, 0x00370057, 0x00370057};
constexpr char CEC_DEFAULT_LANG[3] = {'c', 'h', 'i'};

uint32_t g_initialised = 0;

uint32_t rd(uint32_t addr) {
  uint32_t v = 0;
  hdmi_reg_read(addr, &v);
  return v;
}

int spare() { return 0; }

}   // namespace

hdmi_cec_dev g_hdmi_cec_dev;
hdmi_cec_state g_hdmi_cec;

// Serves as the list of accepted opcodes in both directions: one without a row is neither sent nor
// received. The operand count is the exact number sent but the minimum on reception. The lookup
// returns the first match, so an opcode must appear once.
const cec_msg_desc cec_msg_desc_table[CEC_DESCRIPTORS] = {
    {0x82, 2, "Active Soure", 2, 0, 0},
    {0x04, 0, "Image View On", 1, 0, 0},
    {0x0d, 0, "Text View On", 1, 0, 0},
    {0x85, 0, "Request Active Source", 2, 1, 0x82},
    {0x80, 4, "Routing Channge", 2, 2, 0},
    {0x81, 2, "Rounting Information", 2, 2, 0},
    {0x86, 2, "Set Stream Path", 2, 2, 0},
    {0x36, 0, "Standby", 3, 0, 0},
    {0x0b, 0, "Record Off", 1, 0, 0},
    {0x09, 1, "Record On", 1, 1, 0x0a},
    {0x0a, 1, "Record Status", 1, 0, 0},
    {0x0f, 0, "Record TV Screen", 1, 0, 0},
    {0x83, 0, "Give Physical Addr", 1, 1, 0x84},
    {0x91, 0, "Get Menu Language", 1, 1, 0x32},
    {0x84, 3, "Report Physical Addr", 2, 0, 0},
    {0x32, 3, "Set Menu Language", 2, 0, 0},
    {0x42, 1, "Deck Control", 1, 0, 0},
    {0x1b, 1, "Deck Status", 1, 0, 0},
    {0x1a, 1, "Give Deck Status", 1, 1, 0x1b},
    {0x41, 1, "Play", 1, 0, 0},
    {0x08, 1, "Give Tuner Device Status", 1, 1, 0x07},
    {0x93, 7, "Select Digital Service", 1, 0, 0},
    {0x07, 8, "Tuner Device Status", 1, 0, 0},
    {0x06, 0, "Tuner Step Decrement", 1, 0, 0},
    {0x05, 0, "Tuner Step Increment", 1, 0, 0},
    {0x87, 3, "Device Vendor ID", 2, 0, 0},
    {0x8c, 0, "Give Device Vendor ID", 1, 1, 0x87},
    {0x89, 0, "Vendor Command", 1, 2, 0},
    {0x8a, 0, "Vendor Remote Btn Down", 1, 2, 0},
    {0x8b, 0, "Vendor Remote Btn Up", 1, 2, 0},
    {0x64, 12, "Set OSD String", 1, 2, 0},
    {0x46, 0, "Give OSD name", 1, 1, 0x47},
    {0x47, 8, "Set OSD name", 1, 0, 0},
    {0x8d, 1, "Menu Request", 1, 1, 0x8e},
    {0x8e, 1, "Menu Status", 1, 0, 0},
    {0x44, 1, "User Control Pressed", 1, 0, 0},
    {0x45, 0, "User Control Released", 1, 0, 0},
    {0x8f, 0, "Give Device Power Status", 1, 1, 0x90},
    {0x90, 1, "Report Power Status", 1, 0, 0},
    {0x00, 2, "Feature Abort", 1, 0, 0},
    {0xff, 0, "Abort", 1, 1, 0x00},
};

const cec_msg_desc* cec_find_desc(uint8_t opcode) {
  for (const cec_msg_desc& d : cec_msg_desc_table)
    if (d.opcode == opcode) return &d;
  return nullptr;
}

void hdmi_cec_attach(vout_hdmi_dev* dev) {
  dev->cec_dev = &g_hdmi_cec_dev;
  hdmi_cec_dev& c = g_hdmi_cec_dev;
  memset(&c, 0, sizeof c);
  // The memset above supplies the terminating zero, since the copy stops one byte short of the
  // field.
  strncpy(c.name, "QUV CEC", sizeof c.name - 1);
  c.init = hdmi_cec_init;
  c.exit = hdmi_cec_exit;
  c.send = hdmi_cec_send;
  c.receive = hdmi_cec_receive;
  c.add_listener = hdmi_cec_add_listener;
  c.remove_listener = hdmi_cec_remove_listener;
  c.spare = spare;
  c.init();
  // Attaching leaves the CEC clock off although the driver counts as initialised. Another
  // hdmi_cec_init returns -1 until hdmi_cec_exit has run, so it cannot serve to turn the clock on
  // again.
  if (hdmi_cec_clock_is_on()) hdmi_cec_clock(0);
}

int hdmi_cec_init() {
  if (g_initialised) return -1;
  hdmi_cec_state& s = g_hdmi_cec;
  if (!hdmi_cec_clock_is_on()) hdmi_cec_clock(1);
  // Dropping the run bit for a moment restarts the engine before it is configured.
  writel(CEC_CTRL, rd(CEC_CTRL) & ~CEC_CTRL_RUN);
  dly_tsk(RESET_PULSE_MS);
  writel(CEC_CTRL, rd(CEC_CTRL) | CEC_CTRL_RUN);
  s.phys_addr = CEC_NO_PHYS_ADDR;
  s.own_addr = CEC_UNREGISTERED;
  s.candidate = 0;
  memcpy(s.config, CEC_CONFIG_DEFAULT, sizeof s.config);
  uint32_t core = rct_get_core_freq();
  if (core <= CORE_LIMIT_HZ) {
    float ref = static_cast<float>(rct_get_cec_ref_freq());
    // Scales the prescaler with the core clock: a core at twice the reference turns 128 into 256.
    // A zero reference is skipped to avoid dividing by it, and the default of 128 stays.
    if (ref > 0) s.config[0] = static_cast<uint32_t>(static_cast<float>(s.config[0]) * static_cast<float>(core) / ref);
  } else {
    printk("CEC CTRL TYPE1 cannot be supported above 216 MHz!");
  }
  hdmi_cec_set_timing(s.config[0], s.config[2], s.config[3], s.config[4], s.config[1]);
  writel(CEC_CONFIG7, s.config[7]);
  writel(CEC_CONFIG8, s.config[8]);
  memcpy(s.menu_lang, CEC_DEFAULT_LANG, 3);
  // Keeps the top three bits from before and sets the rest afresh.
  s.status = static_cast<uint8_t>((s.status & 0xe0) | CEC_POWER_ON | CEC_ST_DECK_ACTIVE);
  s.deck_request = 2;
  s.deck_info = 0x1a;
  s.hotplug = 0;
  writel(CEC_CTRL, CEC_CTRL_AT_START);
  // The task and its flag are created once and survive hdmi_cec_exit, so a later initialisation
  // reuses them. The ids are stored before act_tsk, because the task can run at once and needs its
  // flag.
  if (!s.task_created) {
    T_CFLG cflg{TA_CLR, 0};
    ER_ID flg = acre_flg(&cflg);
    T_CTSK ctsk{TA_HLNG, 0, reinterpret_cast<FP>(hdmi_cec_task), CEC_TASK_PRI, sizeof s.task_stack, s.task_stack};
    ER_ID tid = flg > 0 ? acre_tsk(&ctsk) : -1;
    if (flg > 0 && tid > 0) {
      s.flag_id = static_cast<uint16_t>(flg);
      s.task_id = static_cast<uint16_t>(tid);
      s.task_created = 1;
      task_set_name(tid, "CEC Message Handler");
      act_tsk(tid);
    }
  }
  vic_set_type(HDMI_IRQ_LINE, VIC_HIGH_LEVEL);
  request_irq(HDMI_IRQ_LINE, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, hdmi_cec_isr, 0);
  // A cable that was plugged in before the handler was installed would cause no change to notice,
  // so the level is checked here. The hotplug memory was cleared above, so a connected display
  // raises the plug-in event now. The second branch covers an interrupt that recorded a plug-in
  // just before the level fell.
  bool hpd = rd(HDMI_STATUS) & HDMI_STATUS_HPD;
  if (hpd && s.hotplug == 0) {
    s.hotplug = 1;
    if (s.task_created) set_flg(s.flag_id, CEC_EV_HPD_HIGH);
  } else if (!hpd && s.hotplug == 1) {
    s.hotplug = 0;
    if (s.task_created) set_flg(s.flag_id, CEC_EV_HPD_LOW);
  }
  g_initialised = 1;
  return 0;
}

void hdmi_cec_exit() {
  // The receive interrupt is masked and the handler removed before the CEC clock stops.
  writel(HDMI_INT_ENABLE, rd(HDMI_INT_ENABLE) & ~HDMI_INT_CEC_RX);
  irq_free(HDMI_IRQ_LINE, hdmi_cec_isr);
  hdmi_cec_clock(0);
  g_hdmi_cec.status = static_cast<uint8_t>(g_hdmi_cec.status & ~CEC_POWER_MASK);
  g_initialised = 0;
}

// An opcode outside the descriptor table has no length: nothing is sent.
int hdmi_cec_send(hdmi_cec_dev*, const uint8_t* record) {
  hdmi_cec_state& s = g_hdmi_cec;
  const cec_msg_desc* d = cec_find_desc(record[CEC_REC_OPCODE]);
  if (!d) {
    printk("CEC send: opcode 0x%02x is not in the message table", record[CEC_REC_OPCODE]);
    return -1;
  }
  memset(&s.tx, 0, sizeof s.tx);
  memcpy(s.tx.b + 2, record, CEC_RECORD_BYTES);
  // The own address goes in the high nibble and the peer in the low: own 4 and peer 0 give 0x40.
  // The peer is the sender of the last accepted frame unless hdmi_cec_set_peer_address changed it,
  // so a reply goes back to whoever asked.
  s.tx.b[CEC_HEADER] = static_cast<uint8_t>((s.own_addr & 0xf) << 4 | (s.peer_addr & 0xf));
  // The two extra bytes are the header and the opcode: Active Source with 2 operands makes 4.
  s.tx_len = static_cast<uint8_t>(d->operands + 2);
  return hdmi_cec_tx_msg(&s.tx, s.tx_len);
}

// Packs the header, opcode and operands into four words, first byte in the top bits: 0x4f 0x82
// 0x10 0x00 becomes 0x4f821000. Length counts the header, so 1 is a frame without an opcode and 16
// fills the four words.
int hdmi_cec_tx_msg(cec_msg* msg, int length) {
  if (length < 1 || length > CEC_MAX_WIRE) return -1;
  uint8_t wire[16] = {};
  wire[0] = msg->b[CEC_HEADER];
  for (int i = 1; i < length; i++) wire[i] = msg->b[CEC_OPCODE + i - 1];
  uint32_t words[4];
  for (int w = 0; w < 4; w++)
    words[w] = uint32_t{wire[4 * w]} << 24 | uint32_t{wire[4 * w + 1]} << 16 | uint32_t{wire[4 * w + 2]} << 8 |
               wire[4 * w + 3];
  return hdmi_cec_tx_frame(words, length);
}

int hdmi_cec_tx_frame(const uint32_t words[4], int length) {
  // Clears a completion or error left by an earlier frame; otherwise the wait below would end at
  // once on the old result.
  writel(HDMI_INT_STATUS, rd(HDMI_INT_STATUS) & ~(HDMI_INT_CEC_TX_DONE | HDMI_INT_CEC_TX_ERR));
  for (int i = 0; i < 4; i++) writel(CEC_TX_DATA + 4 * static_cast<uint32_t>(i), words[i]);
  for (int i = 0; i < READY_POLLS; i++) {
    if (rd(CEC_STATUS) & CEC_STATUS_READY) {
      dly_tsk(START_DELAY_MS);
      uint32_t c = rd(CEC_CTRL) & ~CEC_CTRL_TX_LEN;
      // The field holds the length minus one, so 16 bytes fit its four bits as 15.
      c |= static_cast<uint32_t>((length - 1) & 0xf) << CEC_CTRL_TX_LEN_SHIFT | CEC_CTRL_TX_START;
      writel(CEC_CTRL, c);
      break;
    }
    dly_tsk(READY_WAIT_MS);
  }
  uint32_t st = 0;
  for (int i = 0; i < DONE_POLLS; i++) {
    st = rd(HDMI_INT_STATUS);
    if (st & HDMI_INT_CEC_TX_DONE) break;
    // Sleeps between polls, so sending needs task context.
    dly_tsk(DONE_WAIT_MS);
  }
  int result = (st & HDMI_INT_CEC_TX_ERR) ? -1 : 0;
  writel(CEC_CTRL, rd(CEC_CTRL) & ~(CEC_CTRL_TX_LEN | CEC_CTRL_TX_START));
  return result;
}

void hdmi_cec_rx_frame(uint32_t words[4], uint8_t* length) {
  for (int i = 0; i < 4; i++) words[i] = rd(CEC_RX_DATA + 4 * static_cast<uint32_t>(i));
  *length = static_cast<uint8_t>(((rd(CEC_CTRL) & CEC_CTRL_RX_LEN) >> CEC_CTRL_RX_LEN_SHIFT) + 1);
}

// Returns -4 for a frame addressed to another device, -1 for one without an opcode, -2 for an
// unknown opcode, -3 for too few operands and -6 for a broadcast or direct frame where the table
// demands the opposite. The record and the peer address change just when the frame is accepted.
int hdmi_cec_receive(hdmi_cec_dev*, uint8_t* record) {
  hdmi_cec_state& s = g_hdmi_cec;
  uint32_t w[4];
  uint8_t len;
  hdmi_cec_rx_frame(w, &len);
  cec_msg m;
  memset(&m, 0, sizeof m);
  uint8_t wire[16];
  // Undoes the packing of hdmi_cec_tx_msg: byte 5 comes from word 1, shifted right by 16.
  for (int i = 0; i < 16; i++) wire[i] = static_cast<uint8_t>(w[i / 4] >> (24 - 8 * (i % 4)));
  m.b[CEC_HEADER] = wire[0];
  // Bytes past the received length stay zero from the memset, so stale register contents do not
  // reach the record.
  for (int i = 1; i < len && i < 16; i++) m.b[CEC_OPCODE + i - 1] = wire[i];
  uint8_t dest = m.b[CEC_HEADER] & 0xf;
  bool broadcast = dest == CEC_BROADCAST;
  if (!broadcast && dest != s.own_addr) return -4;
  if (len < 2) return -1;
  const cec_msg_desc* d = cec_find_desc(m.b[CEC_OPCODE]);
  if (!d) return -2;
  if (len - 2 < d->operands) return -3;
  if ((d->addressing == 1 && broadcast) || (d->addressing == 2 && !broadcast)) return -6;
  s.peer_addr = m.b[CEC_HEADER] >> 4;
  memcpy(record, m.b + 2, CEC_RECORD_BYTES);
  return 0;
}

// Takes the first free slot and returns -1 when none is left. A function added twice occupies two
// slots, and hdmi_cec_remove_listener clears both.
int hdmi_cec_add_listener(hdmi_cec_dev*, hdmi_cec_listener_fn fn) {
  if (!fn) return -1;
  for (hdmi_cec_listener_fn& l : g_hdmi_cec.listeners)
    if (!l) {
      l = fn;
      return 0;
    }
  return -1;
}

int hdmi_cec_remove_listener(hdmi_cec_dev*, hdmi_cec_listener_fn fn) {
  if (!fn) return -1;
  for (hdmi_cec_listener_fn& l : g_hdmi_cec.listeners)
    if (l == fn) l = nullptr;
  return 0;
}

void hdmi_cec_set_timing(uint32_t prescaler, uint32_t start, uint32_t bit0, uint32_t bit1, uint32_t word1) {
  hdmi_cec_state& s = g_hdmi_cec;
  s.config[0] = prescaler;
  s.config[1] = word1;
  s.config[2] = start;
  s.config[3] = bit0;
  s.config[4] = bit1;
  s.config[5] = bit0;
  s.config[6] = bit1;
  // The register takes 16 bits, while the state keeps the full value.
  writel(CEC_PRESCALER, prescaler & 0xffffu);
  writel(CEC_START_BIT, start);
  writel(CEC_BIT0, bit0);
  writel(CEC_BIT1, bit1);
  for (uint32_t r = CEC_START_BIT; r <= CEC_PRESCALER; r += 4) printk("reg(0x%08x) = 0x%08x", r, rd(r));
  for (uint32_t r = CEC_CONFIG7; r <= CEC_CONFIG8; r += 4) printk("reg(0x%08x) = 0x%08x", r, rd(r));
}

// The address goes to the transmit header, the engine's receive address and own_addr. It must be 0
// to 15: the registers get just the low nibble, but own_addr keeps the whole byte and
// hdmi_cec_receive compares it with a four-bit destination.
void hdmi_cec_set_logical_address(uint8_t addr) {
  writel(CEC_TX_DATA,
         (rd(CEC_TX_DATA) & ~(0xfu << CEC_TX_INITIATOR_SHIFT)) | uint32_t{addr & 0xfu} << CEC_TX_INITIATOR_SHIFT);
  writel(CEC_LOGICAL_ADDR, (rd(CEC_LOGICAL_ADDR) & ~0xfu) | (addr & 0xfu));
  g_hdmi_cec.own_addr = addr;
}
uint8_t hdmi_cec_get_logical_address() { return g_hdmi_cec.own_addr; }
void hdmi_cec_set_peer_address(uint8_t addr) { g_hdmi_cec.peer_addr = addr; }
uint8_t hdmi_cec_get_peer_address() { return g_hdmi_cec.peer_addr; }

// The message's own header is ignored, as hdmi_cec_send builds a new one. The call goes through
// the device's pointer, so hdmi_cec_attach must have run.
int hdmi_cec_send_frame(const cec_msg* msg) { return g_hdmi_cec_dev.send(&g_hdmi_cec_dev, msg->b + 2); }

void hdmi_cec_isr(uintptr_t) {
  hdmi_cec_state& s = g_hdmi_cec;
  uint32_t hpd = rd(HDMI_STATUS) & HDMI_STATUS_HPD;
  uint32_t st = rd(HDMI_INT_STATUS);
  // The line is shared and the handler also runs for other causes, so an event is raised just when
  // the level differs from the remembered one.
  if (hpd && s.hotplug == 0) {
    s.hotplug = 1;
    iset_flg(s.flag_id, CEC_EV_HPD_HIGH);
  } else if (!hpd && s.hotplug == 1) {
    s.hotplug = 0;
    iset_flg(s.flag_id, CEC_EV_HPD_LOW);
  }
  if (st & HDMI_INT_CEC_RX) {
    // Just the receive bit is cleared in the value written back, so the transmit bits that
    // hdmi_cec_tx_frame polls for are kept.
    st &= ~HDMI_INT_CEC_RX;
    iset_flg(s.flag_id, CEC_EV_RX);
  }
  writel(HDMI_INT_STATUS, st);
  irq_clear(HDMI_IRQ_LINE, hdmi_cec_isr);
}

int hdmi_cec_irq_attach() {
  vic_set_type(HDMI_IRQ_LINE, VIC_HIGH_LEVEL);
  return request_irq(HDMI_IRQ_LINE, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, hdmi_cec_isr, 0);
}

// The hot-plug memory follows the report, as the interrupt handler's does: otherwise the first frame
// received after a plug-in would find the memory stale and raise a second plug-in, which sends the
// handler task back to wait for an EDID read that has already happened (and loses the frame).
void hdmi_cec_hotplug(int connected) {
  hdmi_cec_state& s = g_hdmi_cec;
  // Exactly 1 counts as connected; other values are an unplug.
  s.hotplug = connected == 1 ? 1 : 0;
  if (s.task_created) iset_flg(s.flag_id, connected == 1 ? CEC_EV_HPD_HIGH : CEC_EV_HPD_LOW);
}

void hdmi_cec_edid_done() {
  if (g_hdmi_cec.task_created) set_flg(g_hdmi_cec.flag_id, CEC_EV_EDID);
  printk("Send EDID down to CEC");
}

void hdmi_cec_wait_edid() {
  FLGPTN got;
  // Waits without a time limit. The flag remembers an EDID report that came before the wait. It
  // was created with TA_CLR, so a satisfied wait clears the other pending events as well.
  wai_flg(g_hdmi_cec.flag_id, CEC_EV_EDID, TWF_ANDW, &got);
  printk("Wait EDID down");
}

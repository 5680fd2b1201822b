// The "CEC Message Handler" task: the camera as a recording device on the HDMI link.
#include <cstring>

#include "hdmi_cec.h"
#include "hdmi_dev.h"
#include "hdmi_regs.h"
#include "hdmi_tx.h"
#include "src/system/printk.h"

namespace {

constexpr uint8_t CANDIDATES[3] = {1, 2, 9};   // recording devices 1, 2 and 3
// CEC_EV_EDID is left out on purpose: plug_in waits for it itself, and since the flag clears on
// release, waking on it here would consume the event.
constexpr uint32_t WAIT_BITS = 0x01 | CEC_EV_RX | CEC_EV_HPD_LOW | CEC_EV_HPD_HIGH | 0x40;
constexpr uint8_t DEVICE_TYPE_RECORDER = 1;

// Both addresses return to their "none" values, which makes hdmi_cec_menu refuse to send.
// candidate is kept, so the next plug-in tries the previous address first.
void plug_out(hdmi_cec_state& s) {
  printk("HPD plug out in CEC");
  s.phys_addr = CEC_NO_PHYS_ADDR;
  s.own_addr = CEC_UNREGISTERED;
}

void plug_in(hdmi_cec_state& s) {
  printk("HPD plug in in CEC");
  FLGPTN got;
  // Blocks the task until the EDID event is set; the other events are not handled meanwhile.
  wai_flg(s.flag_id, CEC_EV_EDID, TWF_ANDW, &got);
  printk("Wait EDID down");
  uint32_t st = 0;
  hdmi_reg_read(HDMI_STATUS, &st);
  // The sink may have been unplugged during the wait, so the live hot-plug state is checked again
  // before the clock and the bus are used.
  if (!(st & HDMI_STATUS_HPD)) return;
  if (!hdmi_cec_clock_is_on()) hdmi_cec_clock(1);
  uint16_t pa = hdmi_get_phys_addr(0);
  // 0 is the address of the root device, normally the television, so it is treated as having no
  // address, and no logical address is claimed.
  if (pa == 0) pa = CEC_NO_PHYS_ADDR;
  s.phys_addr = pa;
  if (pa == CEC_NO_PHYS_ADDR) return;
  s.own_addr = CEC_UNREGISTERED;
  bool taken = false;
  for (int k = 0; k < 3; k++) {
    // Starts at the last address that worked and wraps around: candidate 2 tries positions 2, 0,
    // 1, which are addresses 9, 1, 2.
    int pos = (s.candidate % 3 + k) % 3;
    uint8_t cand = CANDIDATES[pos];
    // -1 means that no device acknowledged the poll, so the address is free. With any other result
    // the next candidate is tried.
    if (hdmi_cec_msg_poll(CEC_SEND, &s, cand) == -1) {
      s.own_addr = cand;
      s.candidate = static_cast<uint8_t>(pos);
      hdmi_cec_set_logical_address(cand);
      taken = true;
      break;
    }
  }
  if (!taken) return;
  // Must follow the claim, because the frame header is built from own_addr.
  if (hdmi_cec_msg_report_phys_addr(CEC_SEND, &s, s.phys_addr, DEVICE_TYPE_RECORDER) != 0)
    printk("Phy Address Report Fail!");
}

uint8_t operand(const hdmi_cec_state& s, int n) { return s.rx[CEC_REC_OPCODE + n]; }

// Sends a reply built from the descriptor of its opcode to the peer.
void reply(hdmi_cec_state& s, uint8_t opcode, const uint8_t* operands, int count) {
  // An opcode without a descriptor sends nothing, and the transmission result is not passed on, so
  // callers cannot tell whether a reply got through.
  const cec_msg_desc* d = cec_find_desc(opcode);
  if (!d) return;
  memset(&s.tx, 0, sizeof s.tx);
  s.tx.b[CEC_HEADER] = static_cast<uint8_t>((s.own_addr & 0xf) << 4 | (s.peer_addr & 0xf));
  s.tx.b[CEC_OPCODE] = opcode;
  for (int i = 0; i < count && i < 14; i++) s.tx.b[CEC_OPERAND1 + i] = operands[i];
  s.tx_len = static_cast<uint8_t>(d->operands + 2);
  hdmi_cec_tx_msg(&s.tx, s.tx_len);
}

void received(hdmi_cec_state& s) {
  // The record lands in s.rx, which the handlers and operand() read. On failure neither the
  // handlers nor the listeners run.
  if (g_hdmi_cec_dev.receive(&g_hdmi_cec_dev, s.rx) != 0) return;
  bool unregistered = s.peer_addr == CEC_UNREGISTERED;
  switch (s.rx[CEC_REC_OPCODE]) {
    case 0x00: hdmi_cec_msg_feature_abort(CEC_HANDLE, &s); break;
    case 0x09:
      if (!unregistered) {
        // The handler runs first because its return value is the status sent in the reply.
        uint8_t status = static_cast<uint8_t>(hdmi_cec_msg_record_on(CEC_HANDLE, &s));
        reply(s, 0x0a, &status, 1);
        hdmi_cec_print_status();
      }
      break;
    case 0x0b: hdmi_cec_msg_record_off(CEC_HANDLE, &s); break;
    case 0x1a:
      if (!unregistered) {
        uint8_t mode = operand(s, 1);
        // A mode outside 1 to 3 keeps the previous request and gets no reply.
        if (mode >= 1 && mode <= 3) s.deck_request = mode;
        if (mode == 1 || mode == 3)
          reply(s, 0x1b, &s.deck_info, 1);
        else if (mode == 2)
          printk("CEC_STATU_REQUEST_OFF, don't send msg");
      }
      break;
    case 0x36:
      hdmi_cec_msg_standby(CEC_HANDLE, &s);
      hdmi_cec_print_status();
      break;
    case 0x41:
      if (!unregistered) hdmi_cec_msg_play(CEC_HANDLE, &s);
      hdmi_cec_print_status();
      break;
    case 0x42:
      if (!unregistered) hdmi_cec_msg_deck(CEC_HANDLE, &s, 0);
      hdmi_cec_print_status();
      break;
    case 0x46:
      // The name fills all 8 operands exactly, so no NUL is sent.
      if (!unregistered) reply(s, 0x47, reinterpret_cast<const uint8_t*>("Quvo Cam"), 8);
      break;
    case 0x82: hdmi_cec_msg_active_source(CEC_HANDLE, &s); break;
    case 0x83: hdmi_cec_msg_report_phys_addr(CEC_SEND, &s, s.phys_addr, DEVICE_TYPE_RECORDER); break;
    case 0x84: printk("Ignore it."); break;
    case 0x85: hdmi_cec_msg_active_source(CEC_SEND, &s); break;
    case 0x8f: hdmi_cec_msg_report_power_status(CEC_SEND, &s); break;
    case 0xff: {
      const uint8_t zero[2] = {0, 0};
      reply(s, 0x00, zero, 2);
      break;
    }
    default: break;
  }
  // Listeners run after the state has been updated, and also for opcodes the switch ignores. They
  // get a pointer to s.rx, which the next reception overwrites, so they must copy what they want
  // to keep.
  for (hdmi_cec_listener_fn l : s.listeners)
    if (l) l(s.rx);
}

}   // namespace

void hdmi_cec_task(VP_INT) {
  hdmi_cec_state& s = g_hdmi_cec;
  printk("CEC Message Handler task ready");
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(s.flag_id, WAIT_BITS, TWF_ORW, &got) != E_OK) continue;
    // The flag clears on release: only a single event is acted on; combinations are dropped.
    if (got == CEC_EV_HPD_LOW)
      plug_out(s);
    else if (got == CEC_EV_HPD_HIGH)
      plug_in(s);
    else if (got == CEC_EV_RX)
      received(s);
  }
}

void hdmi_cec_print_status() {
  const hdmi_cec_state& s = g_hdmi_cec;
  printk("CEC phy addr = 0x%04x", s.phys_addr);
  printk("CEC log addr = 0x%02x", s.own_addr);
  printk("CEC status = 0x%08x", s.status);
  switch (s.status & CEC_POWER_MASK) {
    case CEC_POWER_OFF: printk("CEC device is off"); break;
    case CEC_POWER_STANDBY: printk("CEC device is standby"); break;
    case CEC_POWER_ON: printk("CEC device is on"); break;
    default: break;
  }
  printk((s.status & CEC_ST_RECORDING) ? "CEC device is recording" : "CEC device is not recording ");
  printk((s.status & CEC_ST_DECK_ACTIVE) ? "CEC device deck is active" : "CEC device deck is inactive");
  printk((s.status & CEC_ST_MENU) ? "CEC device is menu active" : "CEC device menu is not inactive");
  printk("CEC desk info = 0x%08x", s.deck_info);
  static const char* const DECK[15] = {
      "Play",           "Record",   "Play Reverse", "Still", "Slow",   "Slow Reverse",         "Search Forward",
      "Search Reverse", "No Media", "Stop",         "Wind",  "Rewind", "Index Search Forward", "Index Search Backward",
      "Other Status"};
  // Codes 0x11 to 0x1f map to entries 0 to 14: 0x1a gives entry 9, "Stop". The range check keeps
  // other values from indexing outside the table.
  if (s.deck_info >= 0x11 && s.deck_info <= 0x1f) printk("CEC Desk Info: %s", DECK[s.deck_info - 0x11]);
}

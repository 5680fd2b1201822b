// CEC message functions (each sends its message or handles its reception) and the device commands.
#include <cstring>

#include "hdmi_cec.h"
#include "src/system/printk.h"

namespace {

// Three-letter codes packed without separators. The "..." entry ends the scan in
// hdmi_cec_msg_set_menu_language, so a new code goes before it and must be exactly three
// characters long.
constexpr char SUPPORTED_LANGS[] = "chiengjpnrus...";
constexpr uint8_t DECK_STOP = 0x1a, DECK_OTHER = 0x1f, DECK_RECORD = 0x12;

uint8_t power(const hdmi_cec_state* s) { return s->status & CEC_POWER_MASK; }
// Replaces the two power bits and keeps the flags above them. p is not masked here, so a value
// beyond CEC_POWER_MASK would spill into the recording and deck flags.
void set_power(hdmi_cec_state* s, uint8_t p) { s->status = static_cast<uint8_t>((s->status & ~CEC_POWER_MASK) | p); }
void set(hdmi_cec_state* s, uint8_t bits, bool on) {
  s->status = static_cast<uint8_t>(on ? s->status | bits : s->status & ~bits);
}
// Operands count from 1, so operand 1 of the received message is rx[3].
uint8_t operand(const hdmi_cec_state* s, int n) { return s->rx[CEC_REC_OPCODE + n]; }

// Builds the frame (header, opcode, the descriptor's operand count) and transmits it.
int send(hdmi_cec_state* s, uint8_t dest, uint8_t opcode, const uint8_t* ops, int count) {
  const cec_msg_desc* d = cec_find_desc(opcode);
  // An opcode without a descriptor is refused before s->tx is touched, because the frame length
  // can only come from the table.
  if (!d) return -1;
  memset(&s->tx, 0, sizeof s->tx);
  s->tx.b[CEC_HEADER] = static_cast<uint8_t>((s->own_addr & 0xf) << 4 | (dest & 0xf));
  s->tx.b[CEC_OPCODE] = opcode;
  // Operands the caller does not supply stay zero from the memset, which is how short or empty
  // lists are padded.
  for (int i = 0; i < count && i < 14; i++) s->tx.b[CEC_OPERAND1 + i] = ops[i];
  // The length follows the descriptor, not count: 2 operands give 4, for header, opcode and
  // operands. Bytes 1 to 3 of the buffer are not sent and so are not counted.
  s->tx_len = static_cast<uint8_t>(d->operands + 2);
  return hdmi_cec_tx_msg(&s->tx, s->tx_len);
}

// Shared by sending and receiving <Standby>. Setting deck_request to 2 also ends status reporting,
// so hdmi_cec_deck_control and hdmi_cec_play send no deck status until a new request arrives.
void standby_status(hdmi_cec_state* s) {
  set_power(s, CEC_POWER_STANDBY);
  set(s, CEC_ST_RECORDING | CEC_ST_DECK_ACTIVE | CEC_ST_MENU, false);
  s->deck_request = 2;
  s->deck_info = DECK_OTHER;
}

// Prepares the state for a received deck command. From standby (status 0x01) it gives 0x0a, power
// on with the deck active; from on and recording with an inactive deck (0x06) it also gives 0x0a.
// With the power off nothing changes, and a deck already active keeps its recording flag.
void deck_wake(hdmi_cec_state* s) {
  if (power(s) == CEC_POWER_ON && !(s->status & CEC_ST_DECK_ACTIVE)) {
    set(s, CEC_ST_RECORDING, false);
    set(s, CEC_ST_DECK_ACTIVE, true);
  }
  if (power(s) == CEC_POWER_STANDBY) {
    set_power(s, CEC_POWER_ON);
    set(s, CEC_ST_DECK_ACTIVE, true);
  }
}

// Deck info of a received <Play> mode; 0 for a mode outside the list.
uint8_t play_deck_info(uint8_t mode) {
  // The codes returned are deck_info values, and none of them is 0, which leaves 0 free to mean an
  // unlisted mode.
  if (mode == 0x24) return 0x11;
  if (mode == 0x20) return 0x13;
  if (mode == 0x25) return 0x14;
  if (mode >= 0x05 && mode <= 0x07) return 0x17;
  if (mode >= 0x09 && mode <= 0x0b) return 0x18;
  if (mode >= 0x15 && mode <= 0x17) return 0x15;
  if (mode >= 0x19 && mode <= 0x1b) return 0x16;
  return 0;
}

// The deck commands need the power on (One Touch Play first); they end a recording and wake the deck.
bool deck_command_start(hdmi_cec_state* s) {
  // Stricter than deck_wake: standby is refused too, and no flag has been changed when false is
  // returned.
  if (power(s) != CEC_POWER_ON) {
    printk("Please execute On Touch Play first!");
    return false;
  }
  set(s, CEC_ST_RECORDING, false);
  set(s, CEC_ST_DECK_ACTIVE, true);
  return true;
}

}   // namespace

int hdmi_cec_msg_feature_abort(int dir, hdmi_cec_state* s) {
  if (dir == CEC_SEND) {
    const uint8_t ops[2] = {0, 0};
    return send(s, s->peer_addr, 0x00, ops, 2);
  }
  if (dir != CEC_HANDLE) return -1;
  printk("Ignore it, do nothing");
  return 0;
}

int hdmi_cec_msg_active_source(int dir, hdmi_cec_state* s) {
  if (dir == CEC_SEND) {
    // The physical address goes out high byte first: 0x1000 becomes 0x10, 0x00.
    const uint8_t ops[2] = {static_cast<uint8_t>(s->phys_addr >> 8), static_cast<uint8_t>(s->phys_addr)};
    int r = send(s, CEC_BROADCAST, 0x82, ops, 2);
    // Only an acknowledged message changes the state, and only when the power was not already on,
    // so repeating the command does not disturb a running deck or recording.
    if (r == 0 && power(s) != CEC_POWER_ON) {
      set_power(s, CEC_POWER_ON);
      set(s, CEC_ST_DECK_ACTIVE, true);
      s->deck_info = DECK_STOP;
    }
    return r;
  }
  if (dir != CEC_HANDLE) return -1;
  if (s->peer_addr == CEC_UNREGISTERED) {
    printk("Ignore it, do nothing");
    return 0;
  }
  set(s, CEC_ST_RECORDING, false);
  // Another device has become the source. deck_info is reset to stop only if the deck was active;
  // otherwise it keeps its last value.
  if (s->status & CEC_ST_DECK_ACTIVE) {
    set(s, CEC_ST_DECK_ACTIVE, false);
    s->deck_info = DECK_STOP;
  }
  return 0;
}

int hdmi_cec_msg_image_view_on(int dir, hdmi_cec_state* s) {
  return dir == CEC_SEND ? send(s, CEC_TV, 0x04, nullptr, 0) : -1;
}

int hdmi_cec_msg_standby(int dir, hdmi_cec_state* s) {
  if (dir == CEC_SEND) {
    int r = send(s, CEC_BROADCAST, 0x36, nullptr, 0);
    // The camera enters standby whether or not the broadcast succeeded; the caller still gets the
    // transmission result.
    standby_status(s);
    return r;
  }
  if (dir != CEC_HANDLE) return -1;
  // Only a device that is on moves to standby, so one that is off stays off and keeps its deck
  // request.
  if (power(s) == CEC_POWER_ON) standby_status(s);
  return 0;
}

int hdmi_cec_msg_record_off(int dir, hdmi_cec_state* s) {
  if (dir == CEC_SEND) {
    // The frame is addressed to the camera's own address, so an acknowledgement (0) means that
    // another device answers to that address. The recording is therefore ended on -1, not on 0.
    int r = send(s, s->own_addr, 0x0b, nullptr, 0);
    if (r == -1 && power(s) == CEC_POWER_ON && (s->status & CEC_ST_RECORDING)) {
      set(s, CEC_ST_RECORDING, false);
      s->deck_info = DECK_STOP;
    } else if (r == 0) {
      printk("Other device ACK polling msg!");
    }
    return r;
  }
  if (dir != CEC_HANDLE) return -1;
  if (s->rec_initiator == s->own_addr) {
    set(s, CEC_ST_RECORDING, false);
    s->deck_info = DECK_STOP;
  }
  return 0;
}

int hdmi_cec_msg_record_on(int dir, hdmi_cec_state* s) {
  if (dir != CEC_HANDLE) return -1;
  if (s->peer_addr == CEC_UNREGISTERED) return 0xff;
  uint8_t source = operand(s, 1);
  // The return value doubles as the operand of the <Record Status> reply that the task sends:
  // source 1 gives 1, source 2 gives 2, and other sources give 0.
  int status = source == 1 ? 1 : source == 2 ? 2 : 0;
  if (source == 2) {
    printk("Digital service: %02x %02x %02x %02x %02x %02x %02x", operand(s, 2), operand(s, 3), operand(s, 4),
           operand(s, 5), operand(s, 6), operand(s, 7), operand(s, 8));
  }
  set_power(s, CEC_POWER_ON);
  set(s, CEC_ST_RECORDING, true);
  s->deck_info = DECK_RECORD;
  s->rec_initiator = s->own_addr;
  return status;
}

int hdmi_cec_msg_record_status(int dir, hdmi_cec_state* s, uint8_t status) {
  if (dir != CEC_SEND) return -1;
  int r = send(s, s->peer_addr, 0x0a, &status, 1);
  // Statuses 1 and 2 both mean a recording is running. The state is updated even if the
  // transmission failed; r only informs the caller.
  if (status == 1 || status == 2) {
    set(s, CEC_ST_RECORDING, true);
    s->deck_info = DECK_RECORD;
  }
  return r;
}

int hdmi_cec_msg_record_tv_screen(int dir, hdmi_cec_state* s) {
  return dir == CEC_SEND ? send(s, CEC_TV, 0x0f, nullptr, 0) : -1;
}

int hdmi_cec_msg_poll(int dir, hdmi_cec_state* s, uint8_t addr) {
  if (dir != CEC_SEND) return -1;
  memset(&s->tx, 0, sizeof s->tx);
  // A poll is a lone header with the same address as initiator and destination: address 9 gives
  // 0x99. It has no opcode and hence no descriptor, so it is built here instead of through send.
  s->tx.b[CEC_HEADER] = static_cast<uint8_t>((addr & 0xf) << 4 | (addr & 0xf));
  s->tx_len = 1;
  return hdmi_cec_tx_msg(&s->tx, 1);
}

int hdmi_cec_msg_report_phys_addr(int dir, hdmi_cec_state* s, uint16_t phys, uint8_t type) {
  if (dir == CEC_SEND) {
    const uint8_t ops[3] = {static_cast<uint8_t>(phys >> 8), static_cast<uint8_t>(phys), type};
    return send(s, CEC_BROADCAST, 0x84, ops, 3);
  }
  if (dir != CEC_HANDLE) return -1;
  printk("Ignore it.");
  return 0;
}

int hdmi_cec_msg_set_menu_language(int dir, hdmi_cec_state* s) {
  if (dir != CEC_HANDLE) return -1;
  const uint8_t* lang = &s->rx[CEC_REC_OPCODE + 1];
  // Steps through the list three characters at a time. A language that is not found returns -1 and
  // leaves menu_lang as it was; menu_lang holds three characters without a terminating NUL.
  for (const char* p = SUPPORTED_LANGS; strncmp(p, "...", 3) != 0; p += 3) {
    if (p[0] == lang[0] && p[1] == lang[1] && p[2] == lang[2]) {
      memcpy(s->menu_lang, lang, 3);
      return 0;
    }
  }
  return -1;
}

int hdmi_cec_msg_set_osd_string(int dir, hdmi_cec_state* s, const char* text) {
  if (dir != CEC_SEND) return -1;
  uint8_t ops[12] = {};
  // Longer text is cut at 12 characters, shorter text is padded with zeros, and a null pointer
  // sends zeros only.
  for (int i = 0; i < 12 && text && text[i]; i++) ops[i] = static_cast<uint8_t>(text[i]);
  return send(s, CEC_TV, 0x64, ops, 12);
}

int hdmi_cec_msg_give_osd_name(int dir, hdmi_cec_state* s) {
  if (dir != CEC_HANDLE) return -1;
  return s->peer_addr == CEC_UNREGISTERED ? -1 : 0;
}

int hdmi_cec_msg_set_osd_name(int dir, hdmi_cec_state* s, const char* name) {
  if (dir != CEC_SEND) return -1;
  uint8_t ops[8] = {};
  for (int i = 0; i < 8 && name && name[i]; i++) ops[i] = static_cast<uint8_t>(name[i]);
  return send(s, s->peer_addr, 0x47, ops, 8);
}

int hdmi_cec_msg_accept(int dir, hdmi_cec_state*) { return dir == CEC_HANDLE ? 0 : -1; }

int hdmi_cec_msg_report_power_status(int dir, hdmi_cec_state* s) {
  if (dir != CEC_SEND) return -1;
  // The wire value differs from the internal one: standby is sent as 1 and any other state as 0,
  // so CEC_POWER_ON (2) must not be sent directly.
  uint8_t p = power(s) == CEC_POWER_STANDBY ? 1 : 0;
  return send(s, s->peer_addr, 0x90, &p, 1);
}

int hdmi_cec_msg_play(int dir, hdmi_cec_state* s) {
  if (dir != CEC_HANDLE) return -1;
  if (s->peer_addr == CEC_UNREGISTERED) return -1;
  deck_wake(s);
  uint8_t mode = operand(s, 1);
  // This test needs the deck state from before the command, so it has to stay ahead of the
  // deck_info update below. The result of <Image View On> is ignored.
  if (s->deck_info == DECK_STOP && mode != 0x24 && mode != 0x20) hdmi_cec_msg_image_view_on(CEC_SEND, s);
  uint8_t info = play_deck_info(mode);
  // An unlisted mode is still recorded as "other status" and returns -1, although deck_wake has
  // already changed the flags.
  s->deck_info = info ? info : DECK_OTHER;
  return info ? 0 : -1;
}

int hdmi_cec_msg_deck(int dir, hdmi_cec_state* s, uint8_t deck_info) {
  if (dir == CEC_SEND) return send(s, s->peer_addr, 0x1b, &deck_info, 1);
  if (dir != CEC_HANDLE) return -1;
  deck_wake(s);
  switch (operand(s, 1)) {
    case 1: s->deck_info = 0x1b; return 0;
    case 2: s->deck_info = 0x1c; return 0;
    case 3: s->deck_info = 0x1a; return 0;
    case 4: s->deck_info = 0x19; return 0;
    default: return -1;
  }
}

int hdmi_cec_msg_give_deck_status(int dir, hdmi_cec_state* s, uint8_t* out) {
  if (dir != CEC_HANDLE) return -1;
  if (s->peer_addr == CEC_UNREGISTERED) return -1;
  uint8_t mode = operand(s, 1);
  // The raw mode is handed out before the range check, so the caller sees it even when -1 is
  // returned.
  if (out) *out = mode;
  if (mode < 1 || mode > 3) return -1;
  s->deck_request = mode;
  return 0;
}

int hdmi_cec_msg_deck_status(int dir, hdmi_cec_state* s, uint8_t request_mode) {
  if (dir != CEC_SEND) return -1;
  // Modes 1 and 3 ask for a report. Mode 2 turns reporting off, which counts as success without a
  // message; other values, including 0, return -1.
  if (request_mode == 1 || request_mode == 3) return send(s, s->peer_addr, 0x1b, &s->deck_info, 1);
  if (request_mode == 2) {
    printk("CEC_STATU_REQUEST_OFF, don't send msg");
    return 0;
  }
  return -1;
}

int hdmi_cec_msg_accept_foreign(int dir, hdmi_cec_state* s) {
  if (dir != CEC_HANDLE) return -1;
  return s->peer_addr != s->own_addr ? 0 : -1;
}

int hdmi_cec_msg_device_vendor_id(int dir, hdmi_cec_state* s) {
  if (dir != CEC_SEND) return -1;
  // The count of 3 sends the characters alone, without the string's NUL.
  return send(s, CEC_BROADCAST, 0x87, reinterpret_cast<const uint8_t*>("QUV"), 3);
}

int hdmi_cec_msg_menu_request(int dir, hdmi_cec_state* s, uint8_t* out) {
  if (dir != CEC_HANDLE) return -1;
  if (s->peer_addr == s->own_addr || s->peer_addr == CEC_UNREGISTERED) return -1;
  if (out) *out = operand(s, 1);
  return 0;
}

int hdmi_cec_msg_menu_status(int dir, hdmi_cec_state* s, int which) {
  if (dir != CEC_SEND) return -1;
  uint8_t op;
  if (which == 0) {
    set(s, CEC_ST_MENU, true);
    op = 0;
  } else if (which == 1) {
    set(s, CEC_ST_MENU, false);
    op = 1;
  } else if (which == 2) {
    // Mode 2 only reports: an active menu is sent as 0 and an inactive one as 1, with the flag
    // left unchanged.
    op = (s->status & CEC_ST_MENU) ? 0 : 1;
  } else {
    return -1;
  }
  // The menu flag is already updated here and is not restored if the transmission fails.
  int r = send(s, s->peer_addr, 0x8e, &op, 1);
  if (which == 0) hdmi_cec_menu_title(0);
  if (which == 1) hdmi_cec_menu_title(1);
  return r;
}

// ---- Commands ----

int hdmi_cec_one_touch_play(hdmi_cec_state* s) {
  if (power(s) != CEC_POWER_STANDBY && power(s) != CEC_POWER_ON) {
    printk("Please turn on the power first");
    return -1;
  }
  // The television is woken before the camera announces itself as the source. If the first message
  // fails, the second is not sent and the power state stays as it was.
  if (hdmi_cec_msg_image_view_on(CEC_SEND, s) != 0) return -1;
  return hdmi_cec_msg_active_source(CEC_SEND, s);
}

int hdmi_cec_standby(hdmi_cec_state* s) { return hdmi_cec_msg_standby(CEC_SEND, s); }

int hdmi_cec_record_tv_screen(hdmi_cec_state* s) {
  if (power(s) != CEC_POWER_STANDBY && power(s) != CEC_POWER_ON) {
    printk("Please turn on the power first");
    return -1;
  }
  return hdmi_cec_msg_record_tv_screen(CEC_SEND, s) == 0 ? 0 : -1;
}

int hdmi_cec_self_poll(hdmi_cec_state* s) { return hdmi_cec_msg_record_off(CEC_SEND, s) == 0 ? 0 : -1; }

int hdmi_cec_deck_control(int mode) {
  hdmi_cec_state* s = &g_hdmi_cec;
  if (!deck_command_start(s)) return -2;
  static constexpr uint8_t INFO[5] = {0, 0x1b, 0x1c, 0x1a, 0x19};
  // The same mode-to-code mapping as in hdmi_cec_msg_deck. A mode outside 1 to 4 leaves deck_info
  // alone and still returns 0.
  if (mode >= 1 && mode <= 4) s->deck_info = INFO[mode];
  if (mode == 3 && s->deck_request != 2) hdmi_cec_msg_deck_status(CEC_SEND, s, s->deck_request);
  return 0;
}

int hdmi_cec_play(int play_mode) {
  hdmi_cec_state* s = &g_hdmi_cec;
  if (!deck_command_start(s)) return -2;
  switch (play_mode) {
    case 0x24:
      s->deck_info = 0x11;
      // deck_info is set first because the report sends it. The transmission result is returned,
      // so a failure here does not mean that the deck state is unchanged.
      if (s->deck_request != 2) return hdmi_cec_msg_deck_status(CEC_SEND, s, s->deck_request);
      return 0;
    case 0x20: s->deck_info = 0x13; return 0;
    case 0x25: s->deck_info = 0x14; return 0;
    // Here 0x07 and 0x0b get codes of their own (0x1d and 0x1e), whereas play_deck_info folds them
    // into 0x17 and 0x18.
    case 0x07: s->deck_info = 0x1d; return 0;
    case 0x05:
    case 0x06: s->deck_info = 0x17; return 0;
    case 0x0b: s->deck_info = 0x1e; return 0;
    case 0x09:
    case 0x0a: s->deck_info = 0x18; return 0;
    default:
      if (play_mode >= 0x15 && play_mode <= 0x17) {
        s->deck_info = 0x15;
        return 0;
      }
      if (play_mode >= 0x19 && play_mode <= 0x1b) {
        s->deck_info = 0x16;
        return 0;
      }
      s->deck_info = DECK_OTHER;
      return -1;
  }
}

int hdmi_cec_menu(int deactivate) {
  hdmi_cec_state* s = &g_hdmi_cec;
  // <Menu Status> answers the television as the device it addressed: without a logical address of
  // its own (no sink, or none free after the plug-in) the camera has none to answer as.
  if (s->own_addr == CEC_UNREGISTERED) {
    printk("CEC menu: no logical address");
    return -1;
  }
  set(s, CEC_ST_MENU, deactivate == 0);
  if (deactivate == 1) printk("\n\n\n\n");
  return hdmi_cec_msg_menu_status(CEC_SEND, s, deactivate);
}

int hdmi_cec_osd_string(hdmi_cec_state* s, const char* text) { return hdmi_cec_msg_set_osd_string(CEC_SEND, s, text); }

int hdmi_cec_osd_test() { return hdmi_cec_msg_set_osd_string(CEC_SEND, &g_hdmi_cec, "Quvo OSD Test"); }

int hdmi_cec_reset_status() {
  hdmi_cec_state* s = &g_hdmi_cec;
  // Purely local: no message is sent. The low five status bits end up as 0x0a, power on with the
  // deck active, and deck reports are off.
  s->deck_request = 2;
  s->deck_info = DECK_STOP;
  set_power(s, CEC_POWER_ON);
  set(s, CEC_ST_DECK_ACTIVE, true);
  set(s, CEC_ST_RECORDING | CEC_ST_MENU, false);
  hdmi_cec_print_status();
  return 0;
}

void hdmi_cec_menu_title(int which) {
  if (which == 0) {
    printk("\n");
    printk("----------------------");
    printk("| Quvo   Test   Menu |");
    printk("----------------------");
  }
  printk("\n\n\n\n");
}

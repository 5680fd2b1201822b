// Remote-control model. Every frame becomes a list of edge times on the board clock; each edge is
// handed to the receiver model when it falls due.
#include "ir_remote.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "events.h"
#include "soc/ir.h"

namespace {

// NEC timing, in microseconds.
constexpr uint32_t NEC_HDR_MARK = 9000, NEC_HDR_SPACE = 4500, NEC_REP_SPACE = 2250;
constexpr uint32_t NEC_BIT_MARK = 560, NEC_ZERO_SPACE = 560, NEC_ONE_SPACE = 1690;
constexpr uint32_t NEC_REPEAT_PERIOD_MS = 108;
// The household-appliance format: T = 425 us.
constexpr uint32_t AEHA_T = 425;
// The 12-bit format.
constexpr uint32_t SIRC_HDR_MARK = 2400, SIRC_UNIT = 600;
// The biphase format's half-bit.
constexpr uint32_t RC5_HALF = 889;
// Between frames queued back to back.
constexpr uint32_t IR_INTER_FRAME_GAP_US = 40000;

// Time of the last edge scheduled so far. Senders start after it, so that the edges of two frames
// do not interleave.
sim_time_t g_busy_until = 0;

// An edge carries no level: a frame's edges alternately begin and end a pulse. Each sender
// therefore builds an odd number of widths, which gives an even number of edges and leaves the
// line idle.
void edge_event(void*, uint64_t) { ir_model_edge(); }

// Appends a mark and a space for each bit, lowest bit first; the space's length carries the value.
// 0x05 gives one, zero, one, then five zeros.
void push_byte_lsb(std::vector<uint32_t>& w, uint8_t b, uint32_t mark, uint32_t zero, uint32_t one) {
  for (int i = 0; i < 8; i++) {
    w.push_back(mark);
    w.push_back((b >> i) & 1 ? one : zero);
  }
}

// Biphase: a 1 is a gap then a pulse, a 0 a pulse then a gap; equal neighbours merge into one width.
void send_biphase(const std::vector<int>& bits) {
  // Bits 1 1 0 become gap, pulse, gap, pulse, pulse, gap. The leading gap is skipped, the two
  // adjoining pulses merge and the trailing gap is dropped, leaving 889, 889, 1778.
  std::vector<std::pair<bool, uint32_t>> halves;   // (pulse?, us)
  for (int b : bits) {
    halves.push_back({b == 0, RC5_HALF});
    halves.push_back({b != 0, RC5_HALF});
  }
  std::vector<uint32_t> us;
  bool level = false;
  for (auto [pulse, t] : halves) {
    if (us.empty()) {
      if (!pulse) continue;   // the idle line already is a gap
      us.push_back(t);
      level = true;
    } else if (pulse == level) {
      us.back() += t;
    } else {
      us.push_back(t);
      level = pulse;
    }
  }
  if (!level && !us.empty()) us.pop_back();   // a trailing gap is the idle line
  ir_remote_send_raw(us);
}

// Clears *ok on a bad value and never sets it, so one flag serves several calls. Base 0 takes "16"
// and "0x10" alike, and reads a leading 0 as octal.
uint8_t parse_byte(const std::string& s, bool* ok) {
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end || v > 0xff) *ok = false;
  return static_cast<uint8_t>(v);
}

// A protocol, word count or value that does not fit falls through to the common error at the end.
// A checking pass returns before anything is scheduled.
bool ir_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  std::string proto;
  std::vector<std::string> words;
  in >> proto;
  for (std::string w; in >> w;) words.push_back(w);
  bool ok = true;
  if (proto == "nec" && (words.size() == 2 || words.size() == 3)) {
    uint8_t a = parse_byte(words[0], &ok), c = parse_byte(words[1], &ok);
    long hold = words.size() == 3 ? strtol(words[2].c_str(), nullptr, 10) : 0;
    // Ten minutes at most: all repeats are scheduled at once, here up to 5555 of them with four
    // edges each.
    if (ok && hold >= 0 && hold <= 600000) {
      if (board_verb_checking()) return true;
      ir_remote_hold_nec(a, c, static_cast<uint32_t>(hold));
      return true;
    }
  } else if (proto == "aeha" && words.size() == 6) {
    uint8_t b[6];
    for (int i = 0; i < 6; i++) b[i] = parse_byte(words[i], &ok);
    if (ok) {
      if (board_verb_checking()) return true;
      ir_remote_send_aeha(b);
      return true;
    }
  } else if ((proto == "sirc" || proto == "rc5") && words.size() == 2) {
    uint8_t a = parse_byte(words[0], &ok), c = parse_byte(words[1], &ok);
    // The widths of the frame's fields: five address bits, and seven command bits for sirc or six
    // for rc5.
    if (ok && a < 32 && c < (proto == "sirc" ? 128 : 64)) {
      if (board_verb_checking()) return true;
      if (proto == "sirc")
        ir_remote_send_sirc(a, c);
      else
        ir_remote_send_rc5(a, c, false);
      return true;
    }
  }
  *error =
      "ir wants nec <address> <command> [hold ms] | aeha <6 bytes> | sirc <address> <command> | "
      "rc5 <address> <command>";
  return false;
}

}   // namespace

void ir_remote_attach() {
  g_busy_until = 0;
  ir_remote_register_verbs();
}

void ir_remote_register_verbs() {
  board_register_verb("ir", ir_verb, "nec <addr> <cmd> [hold ms] | aeha <6 bytes> | sirc|rc5 <addr> <cmd>");
}

// Takes widths in microseconds, starting with a pulse, and schedules one edge at the start and one
// after each width. On an idle line the frame starts now; otherwise it waits for the queued frames
// and a gap. Two NEC repeats (11.81 ms each) sent at time 0 start at 0 and 51.81 ms.
void ir_remote_send_raw(const std::vector<uint32_t>& us) {
  sim_time_t t = g_busy_until > sim_now() ? g_busy_until + IR_INTER_FRAME_GAP_US * SIM_US : sim_now();
  sim_schedule_at(t, edge_event, nullptr);
  for (uint32_t w : us) {
    t += static_cast<sim_time_t>(w) * SIM_US;
    sim_schedule_at(t, edge_event, nullptr);
  }
  g_busy_until = t;
}

// Each byte is followed by its complement, so a frame has 16 ones and 16 zeros whatever it carries
// and lasts 67.98 ms, well inside the repeat period.
void ir_remote_send_nec(uint8_t address, uint8_t command) {
  std::vector<uint32_t> w = {NEC_HDR_MARK, NEC_HDR_SPACE};
  for (uint8_t b : {address, static_cast<uint8_t>(~address), command, static_cast<uint8_t>(~command)})
    push_byte_lsb(w, b, NEC_BIT_MARK, NEC_ZERO_SPACE, NEC_ONE_SPACE);
  // The last bit's space needs a closing mark to end it.
  w.push_back(NEC_BIT_MARK);
  ir_remote_send_raw(w);
}

void ir_remote_send_nec_repeat() { ir_remote_send_raw({NEC_HDR_MARK, NEC_REP_SPACE, NEC_BIT_MARK}); }

void ir_remote_hold_nec(uint8_t address, uint8_t command, uint32_t hold_ms) {
  // Worked out before the send, which moves g_busy_until; it must match the start that
  // ir_remote_send_raw chooses.
  sim_time_t start = g_busy_until > sim_now() ? g_busy_until + IR_INTER_FRAME_GAP_US * SIM_US : sim_now();
  ir_remote_send_nec(address, command);
  // Repeat frames start every 108 ms from the frame's start for as long as the button is held.
  for (uint32_t at = NEC_REPEAT_PERIOD_MS; at < hold_ms; at += NEC_REPEAT_PERIOD_MS) {
    // Placed by absolute time: ir_remote_send_raw would start each repeat 40 ms after the previous
    // frame's end and lose the 108 ms rhythm. A hold of 250 ms gives repeats at 108 and 216 ms,
    // one of 108 ms or less none.
    sim_time_t when = start + static_cast<sim_time_t>(at) * SIM_MS;
    std::vector<uint32_t> w = {NEC_HDR_MARK, NEC_REP_SPACE, NEC_BIT_MARK};
    sim_time_t t = when;
    sim_schedule_at(t, edge_event, nullptr);
    for (uint32_t x : w) {
      t += static_cast<sim_time_t>(x) * SIM_US;
      sim_schedule_at(t, edge_event, nullptr);
    }
    g_busy_until = t;
  }
}

// Header of 3400 and 1700 us, then 48 bits in the order given, each byte lowest bit first, and a
// closing mark.
void ir_remote_send_aeha(const uint8_t bytes[6]) {
  std::vector<uint32_t> w = {8 * AEHA_T, 4 * AEHA_T};
  for (int i = 0; i < 6; i++) push_byte_lsb(w, bytes[i], AEHA_T, AEHA_T, 3 * AEHA_T);
  w.push_back(AEHA_T);
  ir_remote_send_raw(w);
}

void ir_remote_send_sirc(uint8_t address, uint8_t command) {
  std::vector<uint32_t> w = {SIRC_HDR_MARK};
  // The command fills bits 0 to 6 and the address bits 7 to 11: address 1 with command 0x15 gives
  // 0x95, sent lowest bit first.
  uint32_t bits = (command & 0x7fu) | (static_cast<uint32_t>(address & 0x1fu) << 7);
  for (int i = 0; i < 12; i++) {
    // Here the gap is fixed and the pulse after it carries the bit, so the twelfth pulse ends the
    // frame without a closing mark.
    w.push_back(SIRC_UNIT);
    w.push_back((bits >> i) & 1 ? 2 * SIRC_UNIT : SIRC_UNIT);
  }
  ir_remote_send_raw(w);
}

// Fourteen bits: two start bits, the toggle, then address and command, highest bit first, unlike
// the other formats here. Address 5 goes out as 0 0 1 0 1.
void ir_remote_send_rc5(uint8_t address, uint8_t command, bool toggle) {
  std::vector<int> bits = {1, 1, toggle ? 1 : 0};
  for (int i = 4; i >= 0; i--) bits.push_back((address >> i) & 1);
  for (int i = 5; i >= 0; i--) bits.push_back((command >> i) & 1);
  send_biphase(bits);
}

// Lies in the past once everything queued has been sent, and is 0 if nothing was sent since the
// attach.
sim_time_t ir_remote_busy_until() { return g_busy_until; }

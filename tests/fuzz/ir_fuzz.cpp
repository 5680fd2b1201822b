// The IR receiver driver's decoding on pulse widths from the input, moved into the driver's ring as the
// receiver's interrupt moves them out of its FIFO (at most the FIFO's 64 at a time, then one decoding
// pass), on a board with the drivers started; the codes reach a callback through "peri_task".
//
// The first byte picks the protocol (bits 0-1: NEC, the 48-bit household-appliance format, the 12-bit
// format, the biphase format) and the mode (bit 2):
// - widths (bit 2 clear): chunks, each a count byte (1-64 widths) and the widths, one byte each below
//   0xfe, 0xfe and a byte for that byte times 16, 0xff and a 16-bit width. Every code the driver reports
//   must be the code of a whole, well-formed frame of the protocol lying in the widths pushed, each after
//   the one before it.
// - frames (bit 2 set): records, each a byte (bits 0-1: 0 and 1 a key's frame, 2 a NEC repeat frame (a
//   frame in the other formats), 3 a cut: the interrupt comes here; bits 2-7 the idle gap before the frame
//   in steps of 1000 ticks over 200), then for a frame its fields (NEC 4 bytes, the household format 6,
//   the others 2) and a byte that places each width somewhere in its range. Every frame must come out, in
//   order, with its code, and nothing else.
// In both, the read index never passes the write index and the ring never holds 512 unread widths.
// FUZZ_TRACE=1 prints the widths and codes of an input.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_drv.h"
#include "fuzz_input.h"
#include "kernel.h"
#include "src/drivers/periph/ir.h"

namespace {

constexpr int FIFO_DEPTH = 64;   // the receiver's FIFO: an interrupt moves at most this many
constexpr uint16_t WIDTH_MAX = 0xffff;

// ---- Frames as the formats define them: each width's allowed range, or either of two ----

struct span {
  uint16_t lo, hi;
};
constexpr span NONE = {1, 0};
struct slot {
  span a, b;
};
using shape = std::vector<slot>;

bool in_span(uint16_t w, span s) { return w >= s.lo && w <= s.hi; }
bool fits(uint16_t w, const slot& s) { return in_span(w, s.a) || in_span(w, s.b); }

// Pulse-distance formats: a header pair, then a (mark, space) pair per bit whose space carries it. A
// bit of 2 is either value (a field the code does not carry).
struct pulse_distance {
  span head_mark, head_space, mark, zero, one;
};
constexpr pulse_distance NEC = {{114, 122}, {53, 62}, {2, 11}, {2, 11}, {16, 25}};
constexpr pulse_distance AEHA = {{43, 49}, {19, 25}, {2, 8}, {2, 8}, {13, 19}};
constexpr span NEC_REPEAT_SPACE = {24, 32};

shape pd_shape(const pulse_distance& f, const std::vector<int>& bits) {
  shape s = {{f.head_mark, NONE}, {f.head_space, NONE}};
  for (int b : bits) {
    s.push_back({f.mark, NONE});
    s.push_back(b == 2 ? slot{f.zero, f.one} : slot{b ? f.one : f.zero, NONE});
  }
  return s;
}

// Bits of bytes, most significant first.
void push_bytes(std::vector<int>* bits, const uint8_t* bytes, int n) {
  for (int i = 0; i < n; i++)
    for (int bit = 7; bit >= 0; bit--) bits->push_back(bytes[i] >> bit & 1);
}

shape nec_shape(uint32_t code) {
  uint8_t b[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  std::vector<int> bits;
  push_bytes(&bits, b, 4);
  return pd_shape(NEC, bits);
}
shape nec_repeat_shape() { return {{NEC.head_mark, NONE}, {NEC_REPEAT_SPACE, NONE}}; }

// The household format's six bytes; the first two are not in the code.
shape aeha_shape(const uint8_t bytes[6], bool first_two_free) {
  std::vector<int> bits;
  push_bytes(&bits, bytes, 6);
  if (first_two_free)
    for (int i = 0; i < 16; i++) bits[i] = 2;
  return pd_shape(AEHA, bits);
}

// The 12-bit format: a header mark, then (space, mark) pairs whose mark carries the bit, least
// significant first: 7 command bits, 5 address bits.
shape sirc_shape(uint8_t address, uint8_t command) {
  shape s = {{{29, 32}, NONE}};
  uint32_t bits = (command & 0x7fu) | (address & 0x1fu) << 7;
  for (int i = 0; i < 12; i++) {
    s.push_back({{5, 8}, NONE});
    s.push_back({bits >> i & 1 ? span{13, 17} : span{5, 8}, NONE});
  }
  return s;
}

// The biphase format: the idle gap, then 14 bits (two start bits of 1, the toggle, 5 address bits, 6
// command bits), each two half-bit levels, a 1 gap then pulse. Equal neighbouring halves make one width
// (9-13 ticks a half, 21-24 a whole bit); the gap the first start bit opens with is the idle line, and so
// is a closing gap. A closing pulse lasts half a bit: the line goes idle at the last bit's end.
shape rc5_shape(uint8_t address, uint8_t command, bool toggle) {
  uint32_t bits = 3u << 12 | uint32_t(toggle) << 11 | (address & 0x1fu) << 6 | (command & 0x3fu);
  std::vector<int> halves;
  for (int b = 13; b >= 0; b--) {
    int v = bits >> b & 1;
    halves.push_back(v ? 0 : 1);
    halves.push_back(v ? 1 : 0);
  }
  shape s = {{{31, WIDTH_MAX}, NONE}};
  size_t i = 1;
  while (i < halves.size()) {
    size_t run = 1;
    while (i + run < halves.size() && halves[i + run] == halves[i]) run++;
    bool last = i + run == halves.size();
    if (last && halves[i] == 0) break;   // the closing gap is the idle line
    s.push_back({run == 1 ? span{9, 13} : span{21, 24}, NONE});
    i += run;
  }
  return s;
}

// ---- The run ----

using fuzz_input::input_t;

std::vector<uint32_t>* g_codes = new std::vector<uint32_t>;
void record(uint32_t code) { g_codes->push_back(code); }

const int PROTOCOLS[4] = {IR_PROTO_NEC, IR_PROTO_AEHA, IR_PROTO_SIRC, IR_PROTO_RC5};
const char* const NAMES[4] = {"NEC", "household", "12-bit", "biphase"};

[[noreturn]] void fail(const char* why, const std::vector<uint16_t>& widths) {
  fprintf(stderr, "ir_fuzz: %s (%zu widths, codes:", why, widths.size());
  for (uint32_t c : *g_codes) fprintf(stderr, " %08x", c);
  fprintf(stderr, ")\n");
  __builtin_trap();
}

// Where the driver's read index stands, counted from the ring's clearing, against the widths pushed.
struct ring_watch {
  uint64_t pushed = 0, read = 0;
  int last = 0;
  void look(const std::vector<uint16_t>& widths) {
    int r = ir_ring_read_index();
    read += static_cast<uint64_t>((r - last + IR_RING_SIZE) % IR_RING_SIZE);
    last = r;
    if (read > pushed) fail("the read index passed the write index", widths);
  }
};

// One interrupt: the chunk into the ring, then the decoding pass (as the handler does, at interrupt
// level), then a millisecond for "peri_task" to run the callbacks.
void interrupt(const std::vector<uint16_t>& chunk, ring_watch* rw, const std::vector<uint16_t>& widths) {
  if (chunk.empty()) return;
  loc_cpu();
  rw->look(widths);
  if (rw->pushed + chunk.size() - rw->read >= IR_RING_SIZE) {
    unl_cpu();
    fail("the ring overran its unread widths", widths);
  }
  for (uint16_t w : chunk) ir_ring_push(w);
  rw->pushed += chunk.size();
  ir_decode_pass();
  rw->look(widths);
  unl_cpu();
  dly_tsk(1);
}

bool matches(const std::vector<uint16_t>& w, size_t at, const shape& s) {
  if (at + s.size() > w.size()) return false;
  for (size_t i = 0; i < s.size(); i++)
    if (!fits(w[at + i], s[i])) return false;
  return true;
}

// The frames a code can come from in a protocol (none when the format cannot carry the code).
std::vector<shape> shapes_of(int proto, uint32_t code) {
  switch (proto) {
    case 0: {
      std::vector<shape> v = {nec_shape(code)};
      if (code == 0) v.push_back(nec_repeat_shape());
      return v;
    }
    case 1: {
      uint8_t b[6] = {0, 0, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
      return {aeha_shape(b, true)};
    }
    case 2:
      if (code & ~0x001f007fu) return {};
      return {sirc_shape(uint8_t(code >> 16), uint8_t(code))};
    default:
      if (code & ~0x001f003fu) return {};
      return {rc5_shape(uint8_t(code >> 16), uint8_t(code), false),
              rc5_shape(uint8_t(code >> 16), uint8_t(code), true)};
  }
}

// Each code reported is a frame in the widths, after the frame of the code before it.
void judge_codes(int proto, const std::vector<uint16_t>& widths) {
  size_t from = 0;
  for (uint32_t code : *g_codes) {
    std::vector<shape> shapes = shapes_of(proto, code);
    size_t at = from;
    const shape* found = nullptr;
    for (; at < widths.size() && !found; at++)
      for (const shape& s : shapes)
        if (matches(widths, at, s)) {
          found = &s;
          break;
        }
    if (!found) fail("a code reported without its whole frame in the widths", widths);
    from = at - 1 + found->size();
  }
}

uint16_t read_width(fuzz_input::reader& in) {
  uint8_t b = in.u8();
  if (b < 0xfe) return b;
  if (b == 0xfe) return static_cast<uint16_t>(in.u8() * 16);
  return in.u16();
}

// A small generator for where in its range each width of a frame lies.
struct jitter {
  uint32_t s;
  uint32_t next() {
    s = s * 1103515245u + 12345u;
    return s >> 16;
  }
  uint16_t pick(const slot& sl, bool second) {
    span sp = second && sl.b.lo <= sl.b.hi ? sl.b : sl.a;
    return static_cast<uint16_t>(sp.lo + next() % (uint32_t(sp.hi - sp.lo) + 1));
  }
};

// A frame record: its widths (the gap first) and the code the driver must report.
uint32_t make_frame(int proto, bool repeat, uint16_t gap, fuzz_input::reader& in, std::vector<uint16_t>* out) {
  shape s;
  uint32_t code = 0;
  span trailer = NONE;   // the closing mark of the pulse-distance formats
  if (proto == 0) {
    code = in.u32();
    s = repeat ? nec_repeat_shape() : nec_shape(code);
    if (repeat) code = 0;
    trailer = NEC.mark;
  } else if (proto == 1) {
    uint8_t b[6];
    in.bytes(b, 6);
    s = aeha_shape(b, false);
    code = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
    trailer = AEHA.mark;
  } else if (proto == 2) {
    uint8_t address = in.u8() & 0x1f, command = in.u8() & 0x7f;
    s = sirc_shape(address, command);
    code = command | uint32_t(address) << 16;
  } else {
    uint8_t a = in.u8(), c = in.u8();
    s = rc5_shape(a & 0x1f, c & 0x3f, a & 0x80);
    code = (c & 0x3fu) | (a & 0x1fu) << 16;
  }
  jitter j{in.u8() + 1u};
  out->push_back(gap);
  // The biphase format's frame opens with the idle gap itself.
  for (size_t i = proto == 3 ? 1 : 0; i < s.size(); i++) out->push_back(j.pick(s[i], j.next() & 1));
  if (trailer.lo <= trailer.hi) out->push_back(j.pick({trailer, NONE}, false));
  return code;
}

void run_input(const void* arg) {
  const auto* inp = static_cast<const input_t*>(arg);
  static bool callback_added = false;
  if (!callback_added) {
    ir_add_callback(record);
    callback_added = true;
  }
  fuzz_input::reader in{inp->data, inp->size};
  uint8_t mode = in.u8();
  int proto = mode & 3;
  bool frames = mode & 4;
  ir_set_protocol(PROTOCOLS[proto]);   // a clear ring
  dly_tsk(1);
  g_codes->clear();

  std::vector<uint16_t> widths, chunk;
  std::vector<uint32_t> want;
  ring_watch rw;
  auto flush = [&] {
    interrupt(chunk, &rw, widths);
    chunk.clear();
  };
  while (in.more()) {
    if (!frames) {
      int count = in.u8() % FIFO_DEPTH + 1;
      for (int i = 0; i < count && in.more(); i++) {
        widths.push_back(read_width(in));
        chunk.push_back(widths.back());
      }
      flush();
      continue;
    }
    uint8_t r = in.u8();
    if ((r & 3) == 3) {
      flush();
      continue;
    }
    std::vector<uint16_t> f;
    want.push_back(make_frame(proto, (r & 3) == 2 && proto == 0, static_cast<uint16_t>(200 + (r >> 2) * 1000), in, &f));
    for (uint16_t w : f) {
      widths.push_back(w);
      chunk.push_back(w);
      if (chunk.size() == FIFO_DEPTH) flush();
    }
  }
  flush();
  dly_tsk(5);   // the last callbacks
  if (fuzz_drv::tracing()) {
    fprintf(stderr, "ir_fuzz: %s, %s, %zu widths:", NAMES[proto], frames ? "frames" : "widths", widths.size());
    for (uint16_t w : widths) fprintf(stderr, " %u", w);
    fprintf(stderr, "\n  codes:");
    for (uint32_t c : *g_codes) fprintf(stderr, " %08x", c);
    fprintf(stderr, "\n");
  }
  if (frames && *g_codes != want) fail("the frames did not come out as sent", widths);
  judge_codes(proto, widths);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_drv::run_input(fuzz_drv::start_drivers, run_input, &in);
  return 0;
}

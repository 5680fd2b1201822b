// IR receiver driver. The handler moves the FIFO's widths into the ring and runs the decoder over it.
// A failed decode steps on by one width so that a stray width before a frame costs one attempt; at the
// end the read index goes back to just after the last decoded frame, so a frame still arriving is
// decoded at a later interrupt once all its widths are in; widths too far behind the write index to
// begin a frame still arriving are dropped, so noise between frames never overruns the ring.
#include "ir.h"

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/peri_task.h"
#include "src/drivers/soc/rct.h"
#include "src/system/printk.h"

namespace {

// Register map (page 0x70006000).
constexpr uint32_t IR_BASE = 0x70006000u;
constexpr uint32_t IR_CONTROL = IR_BASE + 0x00;
constexpr uint32_t IR_STATUS = IR_BASE + 0x04;   // widths waiting
constexpr uint32_t IR_DATA = IR_BASE + 0x08;
constexpr uint32_t IR_CTRL_RESET = 0x4000;
constexpr uint32_t IR_CTRL_RUN = 0x2000 | 0x184;
constexpr uint32_t IR_CTRL_ACK = 0x1000;
constexpr uint32_t IR_CTRL_OVERFLOW = 1u << 3;

constexpr uint32_t IR_LINE = 22;
constexpr uint32_t IR_GPIO_PIN = 35;
constexpr RELTIM IR_POLL_PERIOD_MS = 250;
constexpr uint32_t IR_BAD_CODE = 0xff;
// The most widths any decoder reads from a frame's first: the household format's header and 48 pairs.
constexpr int IR_LONGEST_FRAME = 2 + 2 * 48;

struct ir_state {
  bool initialised;
  int rindex, windex;
  ir_callback callbacks[IR_CALLBACKS];
  ir_decoder decoder;
  uint16_t ring[IR_RING_SIZE];
  ID cyc;
};
ir_state g_ir;

int wrap(int i) { return ((i % IR_RING_SIZE) + IR_RING_SIZE) % IR_RING_SIZE; }
int pending() { return wrap(g_ir.windex - g_ir.rindex); }
bool in(uint16_t v, int lo, int hi) { return v >= lo && v <= hi; }
uint16_t at(int offset) { return ir_ring_peek(wrap(g_ir.rindex + offset)); }

// ---- Decoders; ranges in IR-clock ticks, both ends included ----

int fail(uint32_t* code) {
  *code = IR_BAD_CODE;
  return -1;
}

// Pairs of (mark, space): bits most significant first within each byte.
int decode_pulse_distance(uint32_t* code, int bytes, int mark_lo, int mark_hi, int zero_lo, int zero_hi, int one_lo,
                          int one_hi, uint8_t* out) {
  for (int b = 0; b < bytes; b++) {
    uint8_t v = 0;
    for (int bit = 0; bit < 8; bit++) {
      if (ir_ring_skip(2) < 0) return fail(code);   // the previous pair (the header first)
      uint16_t mark = at(0), space = at(1);
      if (!in(mark, mark_lo, mark_hi)) return fail(code);
      if (in(space, zero_lo, zero_hi))
        v = static_cast<uint8_t>(v << 1);
      else if (in(space, one_lo, one_hi))
        v = static_cast<uint8_t>(v << 1 | 1);
      else
        return fail(code);
    }
    out[b] = v;
  }
  if (ir_ring_skip(2) < 0) return fail(code);   // the last pair
  return 0;
}

int decode_nec(uint32_t* code) {
  uint16_t mark = at(0), space = at(1);
  if (!in(mark, 114, 122)) return fail(code);
  if (in(space, 24, 32)) {
    if (ir_ring_skip(2) < 0) return fail(code);
    *code = 0;
    return 1;
  }
  if (!in(space, 53, 62)) return fail(code);
  uint8_t b[4];
  if (decode_pulse_distance(code, 4, 2, 11, 2, 11, 16, 25, b) < 0) return -1;
  *code =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  return 0;
}

int decode_aeha(uint32_t* code) {
  if (!in(at(0), 43, 49) || !in(at(1), 19, 25)) return fail(code);
  uint8_t b[6];
  if (decode_pulse_distance(code, 6, 2, 8, 2, 8, 13, 19, b) < 0) return -1;
  *code =
      static_cast<uint32_t>(b[2]) << 24 | static_cast<uint32_t>(b[3]) << 16 | static_cast<uint32_t>(b[4]) << 8 | b[5];
  return 0;
}

// Header mark, then (space, mark) pairs whose mark carries the bit, least significant first.
int decode_sirc(uint32_t* code) {
  if (!in(at(0), 29, 32)) return fail(code);
  uint32_t bits = 0;
  for (int i = 0; i < 12; i++) {
    uint16_t space = at(1 + 2 * i), mark = at(2 + 2 * i);
    if (!in(space, 5, 8)) return fail(code);
    if (in(mark, 13, 17))
      bits |= 1u << i;
    else if (!in(mark, 5, 8))
      return fail(code);
  }
  if (ir_ring_skip(25) < 0) return fail(code);
  *code = (bits & 0x7fu) | ((bits >> 7) & 0x1fu) << 16;
  return 0;
}

// Biphase: a gap of at least 31 ticks, then the start bits' half-bit widths; every further bit is
// judged at its middle, where a level change gives its value (a change to a pulse is a 0). The line
// goes idle at the 14th bit's end.
int decode_rc5(uint32_t* code) {
  if (at(0) < 31) return fail(code);
  // Half-bit slots after the gap, pulses and gaps alternating from the first pulse.
  int halves[64];
  int n = 0;
  bool pulse = true;
  int pos = 1;
  while (n < 2 * 14) {
    uint16_t w = at(pos);
    int len = in(w, 9, 13) ? 1 : in(w, 21, 24) ? 2 : 0;
    if (len == 0) break;
    for (int k = 0; k < len && n < 64; k++) halves[n++] = pulse ? 1 : 0;
    pulse = !pulse;
    pos++;
  }
  // The first start bit's leading gap half is the idle line.
  int slots[64];
  int m = 0;
  slots[m++] = 0;
  for (int i = 0; i < n && m < 64; i++) slots[m++] = halves[i];
  if (m < 2 * 14 - 1) return fail(code);
  if (m == 2 * 14 - 1) slots[m++] = 0;   // a closing gap half is the idle line again
  // A level that goes on past the last bit (a whole-bit closing pulse, or more bits) makes no frame of
  // this format: the frame ends with its 14th bit.
  if (m > 2 * 14) return fail(code);
  uint32_t bits = 0;
  for (int b = 0; b < 14; b++) {
    int first = slots[2 * b], second = slots[2 * b + 1];
    if (first == second) return fail(code);
    bits = bits << 1 | (second ? 1u : 0u);
  }
  if ((bits >> 12) != 3u) return fail(code);   // two start bits
  if (ir_ring_skip(pos) < 0) return fail(code);
  *code = (bits & 0x3fu) | ((bits >> 6) & 0x1fu) << 16;
  return 0;
}

ir_decoder decoder_for(int protocol) {
  switch (protocol) {
    case IR_PROTO_NEC: return decode_nec;
    case IR_PROTO_AEHA: return decode_aeha;
    case IR_PROTO_SIRC: return decode_sirc;
    case IR_PROTO_RC5: return decode_rc5;
    default: return nullptr;
  }
}

void restart_receiver() {
  writel(IR_CONTROL, IR_CTRL_RESET);
  writel(IR_CONTROL, IR_CTRL_RUN);
}

void ir_isr(uintptr_t) { ir_service(); }
void ir_poll(VP_INT) { ir_service(); }

void clear_ring() {
  g_ir.rindex = g_ir.windex = 0;
  for (uint16_t& w : g_ir.ring) w = 0;
}

}   // namespace

void ir_ring_push(uint16_t width) {
  g_ir.ring[g_ir.windex] = width;
  g_ir.windex = wrap(g_ir.windex + 1);
}

uint16_t ir_ring_peek(int index) {
  index = wrap(index);
  return index == g_ir.windex ? 0 : g_ir.ring[index];
}

int ir_ring_skip(int n) {
  for (int i = 0; i < n; i++) {
    if (g_ir.rindex == g_ir.windex) return -1;
    g_ir.rindex = wrap(g_ir.rindex + 1);
  }
  return 0;
}
int ir_ring_skip1() { return ir_ring_skip(1); }
int ir_ring_read_index() { return g_ir.rindex; }

void ir_decode_pass() {
  if (!g_ir.decoder) return;
  int last_good = g_ir.rindex;
  int n = pending();
  for (int tries = 0; tries < n && g_ir.rindex != g_ir.windex; tries++) {
    int start = g_ir.rindex;
    uint32_t code = 0;
    int r = g_ir.decoder(&code);
    if (r == 0 || r == 1) {
      for (ir_callback cb : g_ir.callbacks)
        if (cb) peri_task_dispatch_ir(cb, code);
      last_good = g_ir.rindex;
      n = pending();
      tries = -1;
    } else {
      g_ir.rindex = wrap(start + 1);
    }
  }
  g_ir.rindex = last_good;
  // Every width was tried as a frame's first. One that has a whole frame's widths behind it failed for
  // good, and kept it would only fill the ring: after 512 of them the writes overran the unread widths
  // and the frame arriving then lost its start. Only the widths a frame still arriving may begin with stay.
  if (pending() > IR_LONGEST_FRAME) g_ir.rindex = wrap(g_ir.windex - IR_LONGEST_FRAME);
}

void ir_service() {
  irq_clear(IR_LINE, ir_isr);
  if (readl(IR_CONTROL) & IR_CTRL_OVERFLOW) {
    for (uint32_t n = readl(IR_STATUS); n > 0; n--) readl(IR_DATA);
    writel(IR_CONTROL, IR_CTRL_RUN | IR_CTRL_ACK);
    return;
  }
  for (uint32_t n = readl(IR_STATUS); n > 0; n--) ir_ring_push(static_cast<uint16_t>(readl(IR_DATA)));
  writel(IR_CONTROL, IR_CTRL_RUN | IR_CTRL_ACK);
  ir_decode_pass();
}

void ir_init() {
  if (g_ir.initialised) return;
  rct_set_ir_clk();
  gpio_set_func(IR_GPIO_PIN, GPIO_FUNC_HW);
  g_ir = ir_state{};
  g_ir.decoder = decode_nec;
  writel(IR_CONTROL, IR_CTRL_RESET);
  vic_set_type(IR_LINE, VIC_HIGH_LEVEL);
  request_irq(IR_LINE, IRQF_MASK_WHILE_RUNNING | IRQF_OPTION, ir_isr, 0);
  writel(IR_CONTROL, IR_CTRL_RUN);
  T_CCYC ccyc{TA_HLNG | TA_STA, 0, reinterpret_cast<FP>(ir_poll), IR_POLL_PERIOD_MS, 0};
  ER_ID cyc = acre_cyc(&ccyc);
  g_ir.cyc = cyc > 0 ? cyc : 0;
  irq_enable(IR_LINE, ir_isr);
  g_ir.initialised = true;
}

void ir_enable() {
  if (!g_ir.initialised) {
    printk("IR is not initialized!");
    return;
  }
  restart_receiver();
  irq_enable(IR_LINE, ir_isr);
}

void ir_disable() {
  if (!g_ir.initialised) {
    printk("IR is not initialized!");
    return;
  }
  irq_disable(IR_LINE, ir_isr);
}

void ir_add_callback(ir_callback cb) {
  if (!g_ir.initialised) {
    printk("IR is not initialized!");
    return;
  }
  for (ir_callback& slot : g_ir.callbacks) {
    if (slot) continue;
    slot = cb;
    return;
  }
}

void ir_remove_callback(ir_callback cb) {
  if (!g_ir.initialised) {
    printk("IR is not initialized!");
    return;
  }
  for (ir_callback& slot : g_ir.callbacks)
    if (slot == cb) slot = nullptr;
}

void ir_set_protocol(int protocol) {
  bool ready = g_ir.initialised;
  if (!ready)
    printk("IR is not initialized!");
  else
    irq_disable(IR_LINE, ir_isr);
  sns_ctx() ? iloc_cpu() : loc_cpu();
  clear_ring();
  if (ir_decoder d = decoder_for(protocol)) g_ir.decoder = d;
  if (!g_ir.decoder) g_ir.decoder = decode_nec;
  sns_ctx() ? iunl_cpu() : unl_cpu();
  if (!ready) return;
  restart_receiver();
  irq_enable(IR_LINE, ir_isr);
}

// The HDMI transmitter block model.
#include "hdmi.h"

#include <array>
#include <deque>

#include "bus.h"
#include "intc.h"
#include "regs.h"

namespace {

// ---- Register map (offsets from the page), written from the same description as the driver's ----
constexpr uint32_t PAGE_SIZE = 0x1000;
constexpr uint32_t INT_ENABLE = 0x000, INT_STATUS = 0x004, OP_MODE = 0x008, CLOCK = 0x00c, STATUS = 0x014;
constexpr uint32_t ACT_PIXELS = 0x29c, OUTPUT_STAGE = 0x600;
constexpr uint32_t CEC_CTRL = 0x500, CEC_STATUS = 0x504, CEC_TX = 0x518, CEC_RX = 0x528, CEC_ADDR = 0x538;

// Enable and status share bit positions, so ANDing the two words gives the pending interrupts.
constexpr uint32_t INT_CEC_RX = 1u << 3, INT_CEC_TX_ERR = 1u << 4, INT_CEC_TX_DONE = 1u << 5;
constexpr uint32_t OP_HDMI = 1u << 0, OP_TX = 1u << 1;
constexpr uint32_t CLOCK_TX = 1u << 0, CLOCK_CEC = 1u << 2;
constexpr uint32_t STATUS_HPD = 1u << 1, STATUS_RX = 1u << 13;
constexpr uint32_t STAGE_BITS = (1u << 0) | (1u << 5);
constexpr uint32_t CEC_RUN = 1u << 31, CEC_START = 1u << 30;
// Both four-bit length fields hold the byte count minus one, so a full 16-byte frame is written as
// 15.
constexpr int CEC_TX_LEN_SHIFT = 26, CEC_RX_LEN_SHIFT = 22;

// Wire time of a frame: the start bit, then ten bit periods (eight data, end of message, ack) a byte.
constexpr uint64_t CEC_START_NS = 4'500'000, CEC_BYTE_NS = 24'000'000;
constexpr uint8_t CEC_BROADCAST = 0xf;

struct device {
  uint8_t address;
  hdmi_cec_listener listener;
  void* ctx;
};

// All state of the block and its CEC bus. STATUS and CEC_STATUS are worked out when read, so their
// slots in regs stay zero.
struct hdmi_model {
  std::array<uint32_t, PAGE_SIZE / 4> regs{};
  bool hpd = false, rx_sense = false;
  // CEC bus: the frame on the wire and those waiting for it to end.
  bool busy = false;
  // Meaningful only while busy is set, from put_on_wire() until frame_ended() copies it.
  hdmi_cec_frame on_wire;
  // Holds only other devices' frames. The camera's engine never queues: a start request while the
  // bus is busy is dropped.
  std::deque<std::vector<uint8_t>> waiting;
  std::vector<device> devices;
  std::vector<hdmi_cec_frame> trace;
};
hdmi_model g_hdmi;

// The mask wraps any offset into the page and the division drops the low two bits, so the index
// stays inside the array.
uint32_t& reg(uint32_t off) { return g_hdmi.regs[(off & (PAGE_SIZE - 1)) / 4]; }

// The line is a level, not a pulse: it stays up until the status or enable bit is cleared, so call
// this after changing either word.
void update_irq() { intc_set_line(HDMI_MODEL_IRQ_LINE, (reg(INT_ENABLE) & reg(INT_STATUS)) != 0); }

bool engine_running() { return (reg(CEC_CTRL) & CEC_RUN) && (reg(CLOCK) & CLOCK_CEC); }
uint8_t own_address() { return static_cast<uint8_t>(reg(CEC_ADDR) & 0xf); }

bool owned(uint8_t address) {
  for (const device& d : g_hdmi.devices)
    if (d.address == address) return true;
  return false;
}

void start_next();

// Runs when the last bit has gone by. It settles the acknowledge, updates the registers and trace,
// tells the listeners, then starts the next waiting frame. The copy of on_wire is needed because a
// listener may send a frame, and with busy already clear that overwrites on_wire.
void frame_ended(void*, uint64_t) {
  hdmi_model& m = g_hdmi;
  hdmi_cec_frame f = m.on_wire;
  m.busy = false;
  uint8_t dest = f.bytes[0] & 0xf;
  bool broadcast = dest == CEC_BROADCAST;
  if (f.from_camera) {
    f.acked = broadcast || owned(dest);
    // Done is raised even for an unacknowledged frame; the error bit comes in addition to it.
    reg(INT_STATUS) |= INT_CEC_TX_DONE | (f.acked ? 0 : INT_CEC_TX_ERR);
  } else {
    bool for_us = engine_running() && (broadcast || dest == own_address());
    f.acked = broadcast || for_us || owned(dest);
    // The engine takes every frame it hears while it runs; telling whether it was meant for the
    // camera is the driver's business.
    if (engine_running()) {
      uint32_t w[4] = {};
      // The first byte goes into the top of the word: 40 04 becomes 0x40040000. Unused bytes are
      // written as zero, so nothing of a longer earlier frame remains.
      for (size_t i = 0; i < f.bytes.size() && i < 16; i++) w[i / 4] |= uint32_t{f.bytes[i]} << (24 - 8 * (i % 4));
      for (int i = 0; i < 4; i++) reg(CEC_RX + 4 * static_cast<uint32_t>(i)) = w[i];
      // Only the length field changes; the run bit and transmit length beside it survive. A
      // two-byte frame stores 1.
      reg(CEC_CTRL) = (reg(CEC_CTRL) & ~(0xfu << CEC_RX_LEN_SHIFT)) | static_cast<uint32_t>((f.bytes.size() - 1) & 0xf)
                                                                          << CEC_RX_LEN_SHIFT;
      reg(INT_STATUS) |= INT_CEC_RX;
    }
  }
  f.time = sim_now();
  m.trace.push_back(f);
  update_irq();
  std::vector<device> devices = m.devices;   // a listener may add or remove devices
  // A device removed by an earlier listener in this loop still hears this frame, so its ctx must
  // outlive the loop.
  for (const device& d : devices)
    if (d.listener) d.listener(d.ctx, f);
  // Does nothing if a listener's send has already taken the bus.
  start_next();
}

// Callers check that the bus is idle and pass at least one byte, since frame_ended() reads the
// header. Three bytes take 4.5 + 3 * 24 = 76.5 ms.
void put_on_wire(const std::vector<uint8_t>& bytes, bool from_camera) {
  hdmi_model& m = g_hdmi;
  m.busy = true;
  m.on_wire = hdmi_cec_frame{};
  m.on_wire.bytes = bytes;
  m.on_wire.from_camera = from_camera;
  sim_schedule_in(CEC_START_NS + CEC_BYTE_NS * bytes.size(), frame_ended, nullptr);
}

void start_next() {
  hdmi_model& m = g_hdmi;
  if (m.busy || m.waiting.empty()) return;
  std::vector<uint8_t> b = m.waiting.front();
  m.waiting.pop_front();
  put_on_wire(b, false);
}

// Copies the frame out of the registers at the start, so later writes to them don't alter what is
// on the wire. A length field of 4 means five bytes, the fifth from the top of word 0x51c.
void camera_transmit() {
  int len = static_cast<int>((reg(CEC_CTRL) >> CEC_TX_LEN_SHIFT) & 0xf) + 1;
  std::vector<uint8_t> b;
  for (int i = 0; i < len; i++) b.push_back(static_cast<uint8_t>(reg(CEC_TX + 4 * (i / 4)) >> (24 - 8 * (i % 4))));
  put_on_wire(b, true);
}

uint32_t hdmi_read(void*, uint32_t offset, int size) {
  uint32_t off = reg_word_offset(offset);
  uint32_t v = reg(off);
  if (off == STATUS) v = (g_hdmi.hpd ? STATUS_HPD : 0) | (g_hdmi.rx_sense ? STATUS_RX : 0);
  // Reads 1 when the engine can take a frame: running, and nobody's frame on the wire.
  if (off == CEC_STATUS) v = engine_running() && !g_hdmi.busy ? 1u : 0u;
  return reg_read_lane(v, offset, size);
}

void hdmi_write(void*, uint32_t offset, uint32_t value, int size) {
  uint32_t off = reg_word_offset(offset);
  uint32_t v = reg_merge_lane(reg(off), offset, value, size);
  if (off == STATUS || off == CEC_STATUS) return;
  if (off == CEC_CTRL) {
    bool start = (v & CEC_START) && engine_running() && !g_hdmi.busy;
    // The start bit is never stored, so it reads back as 0. The word must be stored before
    // camera_transmit(), which takes the length from it.
    reg(off) = v & ~CEC_START;
    if (start) camera_transmit();
    return;
  }
  reg(off) = v;
  if (off == INT_ENABLE || off == INT_STATUS) update_irq();
}

// The transmitter's stretches of the page. Between them lie the host port's control words
// (0x018-0x027) and receive FIFO (0x080) and the flash controller's chip-enable word (0x04c). Each
// stretch is a region of its own whose offsets start at its first.
struct window {
  uint32_t first, end;
};
// The gaps belong to other models. Handlers get an element of this array as their context and add
// its first offset back: offset 0 in the second window is register 0x028.
window g_windows[] = {{0x000, 0x018}, {0x028, 0x04c}, {0x050, 0x080}, {0x084, PAGE_SIZE}};
uint32_t window_read(void* w, uint32_t offset, int size) {
  return hdmi_read(nullptr, offset + static_cast<window*>(w)->first, size);
}
void window_write(void* w, uint32_t offset, uint32_t value, int size) {
  hdmi_write(nullptr, offset + static_cast<window*>(w)->first, value, size);
}
const bus_ops g_window_ops = {window_read, window_write};

}   // namespace

void hdmi_attach() {
  g_hdmi = hdmi_model{};
  for (window& w : g_windows) bus_map(HDMI_MODEL_BASE + w.first, w.end - w.first, &g_window_ops, &w, "hdmi");
}

// Seen at the next read of STATUS; no interrupt is raised.
void hdmi_model_set_hpd(bool high) { g_hdmi.hpd = high; }
void hdmi_model_set_rx_sense(bool on) { g_hdmi.rx_sense = on; }
uint32_t hdmi_model_reg(uint32_t offset) { return reg(offset & ~3u); }

bool hdmi_model_transmitting() {
  return g_hdmi.hpd && (reg(CLOCK) & CLOCK_TX) && (reg(OP_MODE) & OP_TX) &&
         (reg(OUTPUT_STAGE) & STAGE_BITS) == STAGE_BITS;
}
bool hdmi_model_hdmi_mode() { return reg(OP_MODE) & OP_HDMI; }

// After the header word come four pairs of words carrying 4 + 3 bytes, low byte first, giving 3 +
// 28 = 31 bytes. The second pair, at offset + 0x0c, holds PB7-PB13.
std::vector<uint8_t> hdmi_model_infoframe(uint32_t offset) {
  std::vector<uint8_t> out;
  uint32_t h = reg(offset);
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(static_cast<uint8_t>(h >> 8));
  out.push_back(static_cast<uint8_t>(h >> 16));
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t w0 = reg(offset + 4 + 8 * i), w1 = reg(offset + 8 + 8 * i);
    for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(w0 >> (8 * k)));
    for (int k = 0; k < 3; k++) out.push_back(static_cast<uint8_t>(w1 >> (8 * k)));
  }
  return out;
}

bool hdmi_model_compose(vout_picture* out, std::string* why) {
  if (!hdmi_model_transmitting()) {
    if (why) *why = g_hdmi.hpd ? "the HDMI transmitter sends no picture" : "no HDMI sink is plugged in";
    return false;
  }
  bool interlaced = vout_model_interlaced();
  int fields = interlaced ? 2 : 1;
  uint32_t ycc_bits = (vout_model_reg(0x400) >> 11) & 3;   // 01 YCbCr 4:4:4, 11 YCbCr 4:2:2, 10 RGB
  bool rgb = ycc_bits == 2;
  for (int f = 0; f < fields; f++) {
    vout_scan scan;
    if (!vout_model_scan_hdmi(f, &scan, why)) return false;
    // A format sent with pixel repetition carries each pixel on several clocks.
    int step = 1;
    uint32_t act = reg(ACT_PIXELS);
    // With 1440 columns scanned and 720 active pixels the step is 2. A zero or non-dividing pixel
    // count leaves it at 1.
    if (act && scan.columns > static_cast<int>(act) && scan.columns % static_cast<int>(act) == 0)
      step = scan.columns / static_cast<int>(act);
    // Sized once, from the first field; doing it again would wipe that field's lines.
    if (f == 0) {
      out->width = scan.columns / step;
      out->height = scan.rows * fields;
      out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
    }
    for (int y = 0; y < scan.rows && y * fields + f < out->height; y++)
      for (int x = 0; x < out->width; x++) {
        vout_sample s = scan.samples[static_cast<size_t>(y) * scan.columns + x * step];
        uint8_t* px = &out->rgb[(static_cast<size_t>(y * fields + f) * out->width + x) * 3];
        // Values are clamped before narrowing, or 256 would wrap to 0.
        if (rgb) {
          // The conversion's outputs are G, B, R.
          px[0] = static_cast<uint8_t>(s[2] > 255 ? 255 : s[2]);
          px[1] = static_cast<uint8_t>(s[0] > 255 ? 255 : s[0]);
          px[2] = static_cast<uint8_t>(s[1] > 255 ? 255 : s[1]);
        } else {
          vout_ycc_to_rgb(s[0], s[1], s[2], px);
        }
      }
  }
  return true;
}

// One device per address: adding again replaces the earlier one.
void hdmi_model_cec_add_device(uint8_t address, hdmi_cec_listener listener, void* ctx) {
  hdmi_model_cec_remove_device(address);
  g_hdmi.devices.push_back(device{address, listener, ctx});
}
void hdmi_model_cec_remove_device(uint8_t address) {
  std::erase_if(g_hdmi.devices, [&](const device& d) { return d.address == address; });
}
void hdmi_model_cec_send(const std::vector<uint8_t>& bytes) {
  // An empty frame has no header, and 16 bytes is what the four receive words hold; others are
  // silently ignored.
  if (bytes.empty() || bytes.size() > 16) return;
  g_hdmi.waiting.push_back(bytes);
  start_next();
}
// Refers to the live trace, which grows as frames end and is emptied by clearing or attaching.
const std::vector<hdmi_cec_frame>& hdmi_model_cec_trace() { return g_hdmi.trace; }
void hdmi_model_cec_clear_trace() { g_hdmi.trace.clear(); }
uint8_t hdmi_model_cec_own_address() { return own_address(); }

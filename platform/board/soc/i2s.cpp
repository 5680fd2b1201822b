// I2S block model: the register file, the two FIFOs and the sample clock. Every sample period is one
// board event while the block runs; the period is worked out from a start time and a frame count, so
// a rate that is no whole number of nanoseconds (44.1 kHz) never drifts.
#include "i2s.h"

#include <array>
#include <deque>

#include "bus.h"
#include "dma.h"
#include "intc.h"
#include "rct.h"
#include "regs.h"

namespace {

// Register map.
constexpr uint32_t I2S_FORMAT = 0x00;
constexpr uint32_t I2S_WORD_WIDTH = 0x0c;   // bits per sample - 1
constexpr uint32_t I2S_WORD_OFFSET = 0x10;
constexpr uint32_t I2S_CLOCK = 0x20;
constexpr uint32_t I2S_ENABLE = 0x24;
constexpr uint32_t I2S_STATUS = 0x28;
constexpr uint32_t I2S_RX_DATA = 0x38;
constexpr uint32_t I2S_RX_FILL = 0x40;
constexpr uint32_t I2S_RX_THRESHOLD = 0x44;
constexpr uint32_t I2S_TX_THRESHOLD = 0x48;
constexpr uint32_t I2S_WIDE = 0x50;
constexpr uint32_t I2S_RX_DMA_DATA = 0x80;
constexpr uint32_t I2S_TX_DMA_DATA = 0xc0;
constexpr uint32_t I2S_PAGE_SIZE = 0x1000;

constexpr uint32_t ENABLE_BLOCK = 1u << 0;
constexpr uint32_t ENABLE_RX = 1u << 1;
constexpr uint32_t ENABLE_TX = 1u << 2;
constexpr uint32_t STATUS_TX_EMPTY = 1u << 0;
constexpr uint32_t CLOCK_DIV_MASK = 0x3f;
constexpr uint32_t WIDE_MASK_16 = 0xffff;
constexpr uint32_t WIDE_MASK_24 = 0xffffff;

struct i2s_model {
  std::array<uint32_t, I2S_PAGE_SIZE / 4> regs{};
  // A received frame takes two words and a transmitted one a single word, so the same 64-word
  // limit holds 32 frames in rx but 64 in tx.
  std::deque<uint32_t> rx, tx;
  const i2s_codec_ops* codec = nullptr;
  void* codec_ctx = nullptr;
  uint32_t rate = 0;      // of the running clock
  sim_time_t epoch = 0;   // when frame 0 of the running clock was due
  uint64_t frame_n = 0;   // frames since epoch
  sim_event_id event = 0;
  // Runs on across rate changes, whereas frame_n restarts whenever retime sets a new epoch.
  uint64_t frames = 0;
  uint64_t dropped = 0;
  bool flood = false;
};

i2s_model g_i2s;

uint32_t& reg(i2s_model& m, uint32_t offset) { return m.regs[offset / 4]; }

uint32_t frame_bits(i2s_model& m) { return ((reg(m, I2S_WIDE) & 1) || reg(m, I2S_WORD_OFFSET) != 0) ? 64 : 32; }

// Example: a master clock of 24576000 Hz with divider field 3 and 64-bit frames gives 24576000 / 8
// / 64 = 48000. The division drops any fraction, and a result of 0 makes retime stop the clock.
uint32_t clock_rate(i2s_model& m) {
  uint32_t mclk = rct_audio_hz();
  uint32_t div = 2 * ((reg(m, I2S_CLOCK) & CLOCK_DIV_MASK) + 1);
  return mclk / div / frame_bits(m);
}

bool running(i2s_model& m) {
  uint32_t en = reg(m, I2S_ENABLE);
  return (en & ENABLE_BLOCK) && (en & (ENABLE_RX | ENABLE_TX));
}

// ENABLE_BLOCK plays no part here: with the clock stopped, an enabled direction still drives its
// line from the FIFO fill. A receive threshold of 0 counts as 1, or the line would be high on an
// empty FIFO. Call this after every change to a fill, a threshold or the enable bits.
void update_lines(i2s_model& m) {
  uint32_t en = reg(m, I2S_ENABLE);
  bool rx = (en & ENABLE_RX) && m.rx.size() >= (reg(m, I2S_RX_THRESHOLD) ? reg(m, I2S_RX_THRESHOLD) : 1);
  bool tx = (en & ENABLE_TX) && m.tx.size() <= reg(m, I2S_TX_THRESHOLD);
  intc_set_line(I2S_RX_INTC_LINE, rx);
  intc_set_line(I2S_TX_INTC_LINE, tx);
}

void frame(void* ctx, uint64_t);

// Multiplying before dividing keeps the rounding error below one time unit however many frames
// pass. At 44100 Hz frames 1, 2 and 3 fall 22675, 45351 and 68027 ns after the epoch, so the gaps
// vary while the average stays exact.
void schedule_next(i2s_model& m) { m.event = sim_schedule_at(m.epoch + m.frame_n * SIM_S / m.rate, frame, &m); }

// The clock starts, stops or changes rate: the next frame is one period from now.
void retime(i2s_model& m) {
  uint32_t rate = running(m) ? clock_rate(m) : 0;
  // A register write that leaves the rate as it was must not move the epoch, or it would shift the
  // phase of a running stream.
  if (rate == m.rate && (rate == 0 || m.event != 0)) return;
  if (m.event != 0) sim_cancel(m.event);
  m.event = 0;
  m.rate = rate;
  if (rate == 0) return;
  m.epoch = sim_now();
  m.frame_n = 1;
  schedule_next(m);
}

// Masking cuts off the sign extension: -2 becomes 0xfffe as a 16-bit sample and 0xfffffe as a wide
// one.
uint32_t sample_word(i2s_model& m, int32_t sample) {
  if (reg(m, I2S_WIDE) & 1) return static_cast<uint32_t>(sample) & WIDE_MASK_24;
  return static_cast<uint32_t>(sample) & WIDE_MASK_16;
}

void frame(void* ctx, uint64_t) {
  auto& m = *static_cast<i2s_model*>(ctx);
  // This event has fired, so its id is cleared before anything could try to cancel it.
  m.event = 0;
  m.frames++;
  uint32_t en = reg(m, I2S_ENABLE);
  if (en & ENABLE_RX) {
    int32_t l = 0, r = 0;
    // The codec is asked even when the FIFO has no room, so its input moves on with time and a
    // dropped frame leaves a gap. Without a codec both samples stay 0.
    if (m.codec) m.codec->adc(m.codec_ctx, m.rate, &l, &r);
    // Both words go in or neither does, which keeps left and right paired: at a fill of 63 the
    // whole frame is dropped and counted once.
    if (m.rx.size() + 2 <= I2S_FIFO_WORDS) {
      m.rx.push_back(sample_word(m, l));
      m.rx.push_back(sample_word(m, r));
    } else {
      m.dropped++;
    }
  }
  if (en & ENABLE_TX) {
    uint32_t w = 0;
    if (!m.tx.empty()) {
      w = m.tx.front();
      m.tx.pop_front();
    }
    if (m.codec) m.codec->dac(m.codec_ctx, m.rate, static_cast<int16_t>(w & 0xffff), static_cast<int16_t>(w >> 16));
  }
  update_lines(m);
  m.frame_n++;
  schedule_next(m);
  // The DMA is told last, once the FIFOs, lines and next event are settled, because its transfers
  // come back through rx_pop and tx_push. Receive data has two port addresses, and a channel may
  // be set to either.
  if (en & ENABLE_RX) {
    dma_model_port_ready(I2S_RX_DMA_ADDR);
    dma_model_port_ready(I2S_RX_DATA_ADDR);
  }
  if (en & ENABLE_TX) dma_model_port_ready(I2S_TX_DMA_ADDR);
}

uint32_t rx_pop(i2s_model& m) {
  if (m.rx.empty()) return 0;
  uint32_t w = m.rx.front();
  m.rx.pop_front();
  // In flood mode the popped word goes to the back, so the fill never falls and old samples
  // circulate. An empty FIFO still gives 0, so at least one frame must have been received first.
  if (m.flood) m.rx.push_back(w);
  update_lines(m);
  return w;
}

// A word written to a full FIFO is lost without being counted; dropped covers received frames
// only.
void tx_push(i2s_model& m, uint32_t w) {
  if (m.tx.size() < I2S_FIFO_WORDS) m.tx.push_back(w);
  update_lines(m);
}

uint32_t i2s_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<i2s_model*>(model);
  uint32_t off = reg_word_offset(offset);
  uint32_t v;
  switch (off) {
    case I2S_RX_DATA:
    // A read of any size pops one whole word, and reg_read_lane then picks the addressed bytes
    // from it.
    case I2S_RX_DMA_DATA: v = rx_pop(m); break;
    case I2S_RX_FILL: v = static_cast<uint32_t>(m.rx.size()); break;
    case I2S_STATUS: v = m.tx.empty() ? STATUS_TX_EMPTY : 0; break;
    case I2S_TX_DMA_DATA: v = 0; break;
    default: v = reg(m, off); break;
  }
  return reg_read_lane(v, offset, size);
}

void i2s_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<i2s_model*>(model);
  uint32_t off = reg_word_offset(offset);
  uint32_t now = reg_merge_lane(reg(m, off), offset, value, size);
  switch (off) {
    case I2S_TX_DMA_DATA: tx_push(m, value); return;
    case I2S_RX_DATA:
    case I2S_RX_DMA_DATA:
    case I2S_RX_FILL:
    case I2S_STATUS: return;
    case I2S_ENABLE:
      reg(m, off) = now;
      update_lines(m);
      retime(m);
      return;
    case I2S_FORMAT:
    // The format and word width do not enter clock_rate, so writing them leaves a running clock
    // undisturbed.
    case I2S_WORD_WIDTH:
    case I2S_WORD_OFFSET:
    case I2S_CLOCK:
    case I2S_WIDE:
      reg(m, off) = now;
      retime(m);
      return;
    case I2S_RX_THRESHOLD:
    case I2S_TX_THRESHOLD:
      reg(m, off) = now;
      update_lines(m);
      return;
    // Registers 0x04-0x08, 0x14-0x1c, 0x4c: settings the bus's electrical side acts on.
    default: reg(m, off) = now; return;
  }
}

const bus_ops g_i2s_ops = {i2s_read, i2s_write};

uint32_t port_rx_read(void* ctx) { return rx_pop(*static_cast<i2s_model*>(ctx)); }
void port_rx_write(void*, uint32_t) {}
uint32_t port_rx_ready(void* ctx, bool write) {
  auto& m = *static_cast<i2s_model*>(ctx);
  return write ? 0 : static_cast<uint32_t>(m.rx.size());
}
const dma_port_ops g_rx_port = {port_rx_read, port_rx_write, port_rx_ready};

uint32_t port_tx_read(void*) { return 0; }
void port_tx_write(void* ctx, uint32_t w) { tx_push(*static_cast<i2s_model*>(ctx), w); }
uint32_t port_tx_ready(void* ctx, bool write) {
  auto& m = *static_cast<i2s_model*>(ctx);
  // tx_push never lets the fill pass I2S_FIFO_WORDS, so this subtraction cannot wrap.
  return write ? I2S_FIFO_WORDS - static_cast<uint32_t>(m.tx.size()) : 0;
}
const dma_port_ops g_tx_port = {port_tx_read, port_tx_write, port_tx_ready};

// A stopped block keeps rate 0 here; a running one starts a new epoch if the changed master clock
// gives another rate.
void clock_changed(void* ctx) { retime(*static_cast<i2s_model*>(ctx)); }

}   // namespace

void i2s_attach() {
  // This also clears the codec connection, so i2s_model_connect_codec has to be called after
  // attaching.
  g_i2s = i2s_model{};
  bus_map(I2S_BASE, I2S_PAGE_SIZE, &g_i2s_ops, &g_i2s, "i2s");
  dma_model_add_port(I2S_RX_DATA_ADDR, &g_rx_port, &g_i2s);
  dma_model_add_port(I2S_RX_DMA_ADDR, &g_rx_port, &g_i2s);
  dma_model_add_port(I2S_TX_DMA_ADDR, &g_tx_port, &g_i2s);
  rct_on_clock_change(clock_changed, &g_i2s);
}

void i2s_model_connect_codec(const i2s_codec_ops* ops, void* ctx) {
  // Only the pointers are kept, so the ops table and the context must outlive their use by the
  // model.
  g_i2s.codec = ops;
  g_i2s.codec_ctx = ctx;
}

uint32_t i2s_model_sample_rate() { return g_i2s.rate; }
uint32_t i2s_model_rx_fill() { return static_cast<uint32_t>(g_i2s.rx.size()); }
uint32_t i2s_model_tx_fill() { return static_cast<uint32_t>(g_i2s.tx.size()); }
uint64_t i2s_model_frames() { return g_i2s.frames; }
uint64_t i2s_model_rx_dropped() { return g_i2s.dropped; }
void i2s_model_rx_flood(bool on) { g_i2s.flood = on; }

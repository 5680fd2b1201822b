// DMA controller model. A transfer's data moves when it is started, or as a pacing device port lets it;
// its completion (status, report word, interrupt) comes after the time the bytes take. In chain mode the controller
// then reads the next descriptor, unless this one had the stop bit or a next word of 0. A descriptor or address the
// controller cannot use ends the transfer with the error status.
#include "dma.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bus.h"
#include "intc.h"
#include "io.h"
#include "regs.h"

namespace {

// Register map.
constexpr uint32_t DMA_CHAN_CTRL = 0x300;   // + 16n
constexpr uint32_t DMA_CHAN_SRC = 0x304;
constexpr uint32_t DMA_CHAN_DST = 0x308;
constexpr uint32_t DMA_CHAN_STA = 0x30c;
constexpr uint32_t DMA_CHAN_STRIDE = 0x10;
constexpr uint32_t DMA_CHAN_DA = 0x380;   // + 4n
constexpr uint32_t DMA_INT_STATUS = 0x3f0;
constexpr uint32_t DMA_PAGE_SIZE = 0x1000;

constexpr uint32_t DMA_CTRL_ENABLE = 1u << 31;
constexpr uint32_t DMA_CTRL_CHAIN = 1u << 30;

// Descriptor words.
enum { DESC_SRC, DESC_DST, DESC_NEXT, DESC_REPORT, DESC_LENGTH, DESC_ATTR };

struct dma_channel {
  uint32_t ctrl = 0, src = 0, dst = 0, status = 0, desc_addr = 0;
  bool busy = false;
  bool chain = false;
  uint32_t cur_desc = 0;
  sim_event_id event = 0;
  uint64_t descriptors_done = 0;
  // The transfer in progress: what is left to move and when it began.
  uint32_t src_now = 0, dst_now = 0, len = 0, moved = 0, attr = 0;
  sim_time_t started = 0;
  bool waiting = false;   // at a device port that is not ready
};

struct dma_port {
  uint32_t addr;
  const dma_port_ops* ops;
  void* ctx;
};

struct dma_model {
  std::array<dma_channel, DMA_MODEL_CHANNELS> ch;
  uint32_t int_status = 0;
  std::vector<dma_port> ports;
};

dma_model g_dma;

bool in_dram(uint32_t addr, uint32_t len) {
  return addr >= DRAM_BASE && len <= DRAM_SIZE && addr - DRAM_BASE <= DRAM_SIZE - len;
}

const dma_port* find_port(const dma_model& m, uint32_t addr) {
  for (const dma_port& p : m.ports)
    if (p.addr == addr) return &p;
  return nullptr;
}

uint32_t load_word(uint32_t addr) {
  uint32_t v;
  memcpy(&v, dram_ptr(addr), 4);
  return v;
}
void store_word(uint32_t addr, uint32_t v) { memcpy(dram_ptr(addr), &v, 4); }

// A control word that sets either of bits 28/29 says it in that form, and its bits 22/23 mean something
// else (the NAND driver sets bit 23 in both directions); one that sets neither is in the other form.
bool long_form(uint32_t attr) { return attr & (DMA_ATTR_SRC_INC | DMA_ATTR_DST_INC); }
bool src_is_memory(uint32_t attr) {
  return long_form(attr) ? (attr & DMA_ATTR_SRC_INC) != 0 : (attr & DMA_ATTR_SRC_INC_ALT) != 0;
}
bool dst_is_memory(uint32_t attr) {
  return long_form(attr) ? (attr & DMA_ATTR_DST_INC) != 0 : (attr & DMA_ATTR_DST_INC_ALT) != 0;
}

// Whether a transfer's addresses can be used at all.
bool usable(const dma_model& m, uint32_t src, uint32_t dst, uint32_t len, uint32_t attr) {
  bool src_mem = src_is_memory(attr), dst_mem = dst_is_memory(attr);
  if (len > DRAM_SIZE) return false;
  if (src_mem && dst_mem) return in_dram(src, len) && in_dram(dst, len);
  if ((!src_mem && !find_port(m, src)) || (!dst_mem && !find_port(m, dst)) || len % 4 != 0) return false;
  return (!src_mem || in_dram(src, len)) && (!dst_mem || in_dram(dst, len));
}

// Moves what the ports allow of the channel's transfer; true once all of it has moved.
bool pump(dma_model& m, dma_channel& c) {
  bool src_mem = src_is_memory(c.attr), dst_mem = dst_is_memory(c.attr);
  if (src_mem && dst_mem) {
    memmove(dram_ptr(c.dst_now), dram_ptr(c.src_now), c.len);
    c.moved = c.len;
    return true;
  }
  const dma_port* sp = src_mem ? nullptr : find_port(m, c.src_now);
  const dma_port* dp = dst_mem ? nullptr : find_port(m, c.dst_now);
  while (c.moved < c.len) {
    uint32_t words = (c.len - c.moved) / 4;
    if (sp && sp->ops->words_ready) words = std::min(words, sp->ops->words_ready(sp->ctx, false));
    if (dp && dp->ops->words_ready) words = std::min(words, dp->ops->words_ready(dp->ctx, true));
    if (words == 0) return false;
    if (sp && !dp && sp->ops->words_ready && sp->ops->read_words) {
      sp->ops->read_words(sp->ctx, static_cast<uint8_t*>(dram_ptr(c.dst_now + c.moved)), words);
      c.moved += 4 * words;
      continue;
    }
    if (dp && !sp && dp->ops->words_ready && dp->ops->write_words) {
      dp->ops->write_words(dp->ctx, static_cast<const uint8_t*>(dram_ptr(c.src_now + c.moved)), words);
      c.moved += 4 * words;
      continue;
    }
    for (uint32_t i = 0; i < words; i++, c.moved += 4) {
      uint32_t w = sp ? sp->ops->read(sp->ctx) : load_word(c.src_now + c.moved);
      if (dp)
        dp->ops->write(dp->ctx, w);
      else
        store_word(c.dst_now + c.moved, w);
    }
  }
  return true;
}

void step_done(void* ctx, uint64_t arg);

// The transfer has moved: it completes after the time its bytes take from its start (a device that
// made it wait has already spent that time).
void schedule_done(dma_model& m, int n) {
  dma_channel& c = m.ch[n];
  c.waiting = false;
  sim_time_t due = c.started + DMA_SETUP_TIME + static_cast<sim_time_t>(c.len) * DMA_NS_PER_BYTE;
  c.event = sim_schedule_at(std::max(due, sim_now()), step_done, &m, static_cast<uint64_t>(n));
}

void update_line(const dma_model& m) { intc_set_line(DMA_INTC_LINE, m.int_status != 0); }

void finish(dma_model& m, int n, uint32_t status) {
  dma_channel& c = m.ch[n];
  c.status = status;
  m.int_status |= 1u << n;
  update_line(m);
}

// Runs one descriptor (chain) or the channel registers' transfer and schedules its completion.
void run(dma_model& m, int n) {
  dma_channel& c = m.ch[n];
  uint32_t len, attr, src, dst;
  if (c.chain) {
    if (!in_dram(c.cur_desc, DMA_DESC_SIZE) || (c.cur_desc & 3u)) {
      c.busy = false;
      c.ctrl &= ~DMA_CTRL_ENABLE;
      finish(m, n, DMA_STATUS_ERROR);
      return;
    }
    src = load_word(c.cur_desc + 4 * DESC_SRC);
    dst = load_word(c.cur_desc + 4 * DESC_DST);
    len = load_word(c.cur_desc + 4 * DESC_LENGTH);
    attr = load_word(c.cur_desc + 4 * DESC_ATTR);
  } else {
    src = c.src;
    dst = c.dst;
    len = c.ctrl & DMA_LENGTH_MASK;
    attr = c.ctrl;
  }
  c.started = sim_now();
  if (!usable(m, src, dst, len, attr)) {
    c.event = sim_schedule_in(DMA_SETUP_TIME, step_done, &m, static_cast<uint64_t>(n) | 0x100u);
    return;
  }
  c.src_now = src;
  c.dst_now = dst;
  c.len = len;
  c.moved = 0;
  c.attr = attr;
  if (pump(m, c))
    schedule_done(m, n);
  else
    c.waiting = true;
}

void step_done(void* ctx, uint64_t arg) {
  auto& m = *static_cast<dma_model*>(ctx);
  int n = static_cast<int>(arg & 0xffu);
  bool ok = !(arg & 0x100u);
  dma_channel& c = m.ch[n];
  c.event = 0;
  if (!ok) {
    c.busy = false;
    c.ctrl &= ~DMA_CTRL_ENABLE;
    finish(m, n, DMA_STATUS_ERROR);
    return;
  }
  c.descriptors_done++;
  if (!c.chain) {
    c.busy = false;
    c.ctrl &= ~DMA_CTRL_ENABLE;
    finish(m, n, DMA_STATUS_DONE);
    return;
  }
  uint32_t attr = load_word(c.cur_desc + 4 * DESC_ATTR);
  uint32_t next = load_word(c.cur_desc + 4 * DESC_NEXT);
  uint32_t report = load_word(c.cur_desc + 4 * DESC_REPORT);
  bool stop = (attr & DMA_ATTR_STOP) || next == 0;
  if (in_dram(report, 4)) store_word(report, DMA_MODEL_REPORT_DONE | (stop ? DMA_MODEL_REPORT_STOPPED : 0));
  if (stop) {
    c.busy = false;
    c.ctrl &= ~DMA_CTRL_ENABLE;
    finish(m, n, DMA_STATUS_CHAIN_END);
    return;
  }
  finish(m, n, DMA_STATUS_DONE);
  c.cur_desc = next;
  run(m, n);
}

void start(dma_model& m, int n) {
  dma_channel& c = m.ch[n];
  if (c.event) sim_cancel(c.event);
  c.waiting = false;
  c.busy = true;
  c.chain = (c.ctrl & DMA_CTRL_CHAIN) != 0;
  c.cur_desc = c.desc_addr;
  run(m, n);
}

uint32_t dma_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<dma_model*>(model);
  uint32_t off = reg_word_offset(offset);
  uint32_t word = 0;
  if (off >= DMA_CHAN_CTRL && off < DMA_CHAN_CTRL + DMA_MODEL_CHANNELS * DMA_CHAN_STRIDE) {
    const dma_channel& c = m.ch[(off - DMA_CHAN_CTRL) / DMA_CHAN_STRIDE];
    switch (DMA_CHAN_CTRL + (off - DMA_CHAN_CTRL) % DMA_CHAN_STRIDE) {   // as channel 0's
      case DMA_CHAN_CTRL: word = c.ctrl; break;
      case DMA_CHAN_SRC: word = c.src; break;
      case DMA_CHAN_DST: word = c.dst; break;
      case DMA_CHAN_STA: word = c.status; break;
    }
  } else if (off >= DMA_CHAN_DA && off < DMA_CHAN_DA + 4 * DMA_MODEL_CHANNELS) {
    word = m.ch[(off - DMA_CHAN_DA) / 4].desc_addr;
  } else if (off == DMA_INT_STATUS) {
    word = m.int_status;
  }
  return reg_read_lane(word, offset, size);
}

void dma_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<dma_model*>(model);
  uint32_t off = reg_word_offset(offset);
  if (off >= DMA_CHAN_CTRL && off < DMA_CHAN_CTRL + DMA_MODEL_CHANNELS * DMA_CHAN_STRIDE) {
    int n = static_cast<int>((off - DMA_CHAN_CTRL) / DMA_CHAN_STRIDE);
    dma_channel& c = m.ch[n];
    switch (DMA_CHAN_CTRL + (off - DMA_CHAN_CTRL) % DMA_CHAN_STRIDE) {   // as channel 0's
      case DMA_CHAN_CTRL:
        c.ctrl = reg_merge_lane(c.ctrl, offset, value, size);
        if ((c.ctrl & DMA_CTRL_ENABLE) && !c.busy) start(m, n);
        break;
      case DMA_CHAN_SRC: c.src = reg_merge_lane(c.src, offset, value, size); break;
      case DMA_CHAN_DST: c.dst = reg_merge_lane(c.dst, offset, value, size); break;
      case DMA_CHAN_STA:
        c.status = reg_merge_lane(c.status, offset, value, size);
        m.int_status &= ~(1u << n);
        update_line(m);
        break;
    }
  } else if (off >= DMA_CHAN_DA && off < DMA_CHAN_DA + 4 * DMA_MODEL_CHANNELS) {
    dma_channel& c = m.ch[(off - DMA_CHAN_DA) / 4];
    c.desc_addr = reg_merge_lane(c.desc_addr, offset, value, size);
  }
}

// Channel status and the interrupt status change only at the model's events and register writes.
bool dma_stable(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) {
  *value = dma_read(model, offset, size);
  *until = BUS_STABLE_UNTIL_EVENT;
  return true;
}

const bus_ops g_dma_ops = {dma_read, dma_write, dma_stable};

}   // namespace

void dma_attach() {
  for (dma_channel& c : g_dma.ch)
    if (c.event) sim_cancel(c.event);
  g_dma = dma_model{};
  bus_map(DMA_BASE, DMA_PAGE_SIZE, &g_dma_ops, &g_dma, "dma");
}

void dma_model_add_port(uint32_t addr, const dma_port_ops* ops, void* ctx) {
  std::erase_if(g_dma.ports, [&](const dma_port& p) { return p.addr == addr; });
  g_dma.ports.push_back(dma_port{addr, ops, ctx});
}

void dma_model_port_ready(uint32_t addr) {
  for (int n = 0; n < DMA_MODEL_CHANNELS; n++) {
    dma_channel& c = g_dma.ch[n];
    if (!c.busy || !c.waiting) continue;
    bool src_port = !src_is_memory(c.attr) && c.src_now == addr;
    bool dst_port = !dst_is_memory(c.attr) && c.dst_now == addr;
    if (!src_port && !dst_port) continue;
    c.waiting = false;   // a port op that signals readiness again must not re-enter this transfer
    if (pump(g_dma, c))
      schedule_done(g_dma, n);
    else
      c.waiting = true;
  }
}

uint64_t dma_model_descriptors_done(int channel) {
  return channel >= 0 && channel < DMA_MODEL_CHANNELS ? g_dma.ch[channel].descriptors_done : 0;
}
bool dma_model_busy(int channel) { return channel >= 0 && channel < DMA_MODEL_CHANNELS && g_dma.ch[channel].busy; }

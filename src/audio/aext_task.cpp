// The external audio codec task: takes an S/PDIF stream received through the I2S receiver or the host
// port, finds the IEC 61937 data bursts in it and writes each burst's payload as one coded frame into an
// IAV object, reporting progress to the recorder.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "audio_internal.h"
#include "io.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/drivers/periph/dma.h"
#include "src/drivers/periph/hport.h"
#include "src/dsp/iav_audio.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"

struct extaud_state {
  audio_fsm fsm;
  uint8_t prefilled, slot, filled, setup_failed, sel;
  uint32_t iav_obj, notify_queue;
  uint8_t ndesc, src_i2s, mode, spdif_valid;
  uint16_t spdif_status;
  uint8_t in_burst;
  int16_t words_left;
  uint8_t hport_mode, have_desc;
  uint8_t pa_seen, pb_seen, pc_seen, pd_seen;
  uint16_t pc, pd;
  uint32_t bits_addr, bursts, burst_bytes, rate, notify_frames, countdown, slot_len, dma_src;
  bits_info_t* cur_desc;
  // Beside the record.
  uint8_t* cursor;
  uint32_t burst_count;
  uint32_t parsed;   // slots of the running ring parsed or passed over, against its completions
  uint8_t* slots[64];
  dma_desc* desc;
  uint32_t* reports;
};
extaud_state aext;

namespace {

enum { S_IDLE, S_SETUP, S_READY, S_STREAM, S_STOP, S_ODD, S_STATUS, STATES };
constexpr uint32_t I2S_RX_DATA = 0x6000a080u;
constexpr uint32_t RX_CONTROL = 0xB20007u;
constexpr uint32_t DESC_STOP = 1u << 24;
constexpr uint16_t PA = 0xF872, PB = 0x4E1F;
constexpr uint32_t MAX_DESC = 64;
// Bytes a burst may take in the bitstream buffer: the preamble and the longest length code.
constexpr uint32_t MAX_BURST = 8 + 0xffff / 8;

ID mtx() { return audio_tasks[ATASK_EXT].mutex; }
uint32_t ndesc() { return std::min<uint32_t>(aext.ndesc ? aext.ndesc : 1, MAX_DESC); }

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void report(uint32_t frames, uint32_t bytes) {
  if (aext.notify_queue) snd_mqueue(static_cast<int>(aext.notify_queue), AUDIO_ENC_PROGRESS, frames, bytes);
}

void end_of_stream() {
  if (!aext.have_desc || !aext.cur_desc) {
    int64_t d = iavobj_get_desc_wp(static_cast<int>(aext.iav_obj));
    if (d < 0) return;
    aext.cur_desc = static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(d)));
    int64_t at = iavobj_get_desc_bitsbuf(static_cast<int>(aext.iav_obj), 0);
    aext.cur_desc->start = at < 0 ? 0 : static_cast<uint32_t>(at);
  }
  aext.cur_desc->frame = BITS_INFO_EOS_FRAME;
  aext.cur_desc->type_size = (aext.cur_desc->type_size & 0xffu) | (BITS_INFO_EOS_SIZE << 8);
  iavobj_update_desc_wp(static_cast<int>(aext.iav_obj));
  aext.have_desc = 0;
}

void ring_build() {
  uint32_t n = ndesc();
  if (!aext.desc || !aext.reports) {
    aext.setup_failed = 1;
    return;
  }
  for (uint32_t i = 0; i < n; i++) {
    dma_desc& d = aext.desc[i];
    d.src = aext.dma_src;
    d.dst = dram_phys(aext.slots[i]);
    d.next = dram_phys(&aext.desc[(i + 1) % n]);
    d.report = dram_phys(&aext.reports[i]);
    d.length = aext.slot_len * 8;
    d.attr = RX_CONTROL;
    aext.reports[i] = 0;
    memset(aext.slots[i], 0, aext.slot_len * 8);
  }
  int channel = aext.src_i2s ? 1 : 3;
  if (dma_enable_handler(channel, hport_rx_dma_handler) != 0) {
    dma_request(channel, hport_rx_dma_handler, 0);
    dma_enable_handler(channel, hport_rx_dma_handler);
  }
  aext.parsed = 0;
  hport_rx_dma_start(aext.desc, channel, n);
  audio_clk_dma_on(APOLL_EXT);
}

// One 16-bit S/PDIF word of the slot; false when it must be looked at again.
bool parse_word(uint16_t w) {
  extaud_state& e = aext;
  if (!e.have_desc) {
    int64_t d = iavobj_get_desc_wp(static_cast<int>(e.iav_obj));
    int64_t at = d < 0 ? -1 : iavobj_get_desc_bitsbuf(static_cast<int>(e.iav_obj), MAX_BURST);
    if (d < 0 || at < 0) {
      dly_tsk(10);
      printk("!!! Get descriptor From IAV Error !!!");
      return false;
    }
    e.cur_desc = static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(d)));
    e.bits_addr = static_cast<uint32_t>(at);
    e.cur_desc->start = e.bits_addr;
    e.have_desc = 1;
    printk("!!! Get descriptor From IAV OK !!!");
  }
  if (!e.spdif_valid) {
    e.in_burst = e.pa_seen = e.pb_seen = e.pc_seen = e.pd_seen = 0;
    return true;
  }
  if (!e.in_burst) {
    if (!e.pa_seen) {
      e.pa_seen = w == PA;
    } else if (!e.pb_seen) {
      e.pb_seen = w == PB;
      if (!e.pb_seen) e.pa_seen = w == PA;
    } else if (!e.pc_seen) {
      e.pc = w;
      e.pc_seen = 1;
    } else {
      e.pd = w;
      e.pd_seen = 1;
      e.burst_bytes = uint32_t{e.pd} >> 3;
      // An odd last byte comes in a word of its own (padded), so the words are the bytes rounded up.
      e.words_left = static_cast<int16_t>((e.burst_bytes + 1) / 2);
      e.in_burst = 1;
      printk("===== IEC61937 Syntax Synced =====");
      e.cursor = static_cast<uint8_t*>(dram_ptr(e.bits_addr));
      put_be16(e.cursor, PA);
      put_be16(e.cursor + 2, PB);
      put_be16(e.cursor + 4, e.pc);
      put_be16(e.cursor + 6, e.pd);
      e.cursor += 8;
    }
    return true;
  }
  if (e.words_left <= 0) {
    e.bursts++;
    e.in_burst = e.pa_seen = e.pb_seen = e.pc_seen = e.pd_seen = 0;
    e.have_desc = 0;
    // The frame is the burst's payload: it starts behind the preamble's 8 bytes it is not counted with.
    e.cur_desc->start = e.bits_addr + 8;
    e.cur_desc->frame = e.bursts;
    e.cur_desc->type_size = (e.cur_desc->type_size & 0xffu) | (e.burst_bytes << 8);
    cache_clean_range(dram_ptr(e.bits_addr), e.burst_bytes + 8);
    iavobj_commit_bits(static_cast<int>(e.iav_obj), e.bits_addr, e.burst_bytes + 8);
    iavobj_update_desc_wp(static_cast<int>(e.iav_obj));
    if (e.countdown == 0) {
      e.countdown = e.notify_frames ? e.notify_frames - 1 : 0;
      report(e.notify_frames, e.notify_frames * e.burst_bytes);
    } else {
      e.countdown--;
    }
    e.burst_count++;
    printk("===== IEC61937 Syntax One Frame Done [%d]=====", e.bursts);
    return false;
  }
  // The payload words go out in stream order, high byte first, as the coded frame's bytes stand; of
  // the word holding an odd last byte only that byte is the frame's (the buffer has room for no more).
  if (e.words_left == 1 && (e.burst_bytes & 1)) {
    *e.cursor++ = static_cast<uint8_t>(w >> 8);
  } else {
    put_be16(e.cursor, w);
    e.cursor += 2;
  }
  e.words_left--;
  return true;
}

void parse_slot() {
  extaud_state& e = aext;
  e.filled++;
  if (!e.prefilled) {
    if (e.filled >= std::max<uint32_t>(ndesc() / 4, 1)) e.prefilled = 1;
    return;
  }
  if (e.filled > ndesc()) {
    printk("!!! External Audio Codec Stream : Data Lost !!!");
    e.filled = static_cast<uint8_t>(ndesc());
    return;
  }
  // The messages trail the ring by up to a poller period: a ring that goes round in less has written
  // over slots whose message is still to come. Those are lost, and so is the burst they cut: parsing
  // goes on at the oldest slot still whole, and the messages of the slots passed over parse nothing.
  uint32_t completed = 0;
  hport_rx_dma_get_state(&completed, nullptr, nullptr);
  if (completed - e.parsed >= ndesc()) {
    printk("!!! External Audio Codec Stream : Data Lost !!!");
    uint32_t passed = completed - (ndesc() - 1) - e.parsed;
    e.parsed += passed;
    e.slot = static_cast<uint8_t>((e.slot + passed) % ndesc());
    e.in_burst = e.pa_seen = e.pb_seen = e.pc_seen = e.pd_seen = 0;
    e.words_left = 0;
  }
  if (e.parsed == completed) {
    e.filled--;
    return;
  }
  const uint32_t* words = reinterpret_cast<const uint32_t*>(e.slots[e.slot]);
  cache_flush_range(words, e.slot_len * 8);
  uint32_t n = 2 * e.slot_len;
  for (uint32_t i = 0; i < n;)
    if (parse_word(static_cast<uint16_t>(words[i] & 0xffff))) i++;
  e.slot = static_cast<uint8_t>((e.slot + 1) % ndesc());
  e.parsed++;
  e.filled--;
}

// ---- Handlers ----

void h_idle2setup() {
  printk("===== extaud_idle2setup =====");
  aud_adda_ext_setup();
}
void h_setup2ready() {
  printk("===== extaud_setup2ready =====");
  if (aext.spdif_valid) {
    ring_build();
    if (aext.setup_failed) aext.fsm.next_state = S_ODD;
  } else {
    aext.fsm.next_state = S_ODD;
    aext.setup_failed = 1;
  }
}
void h_ready2idle() { printk("===== extaud_ready2idle ====="); }
void h_ready2ready() { printk("===== extaud_ready2ready ====="); }
void h_ready2stream() {
  printk("===== extaud_ready2stream =====");
  if (aext.src_i2s)
    i2s_rx_enable();
  else
    hport_rx_enable();
  aext.countdown = aext.notify_frames ? aext.notify_frames - 1 : 0;
}
void h_stream2stream() { parse_slot(); }
void h_stream2stop() {
  printk("===== extaud_stream2stop =====");
  end_of_stream();
  hport_rx_dma_stop();
}
void h_stop2ready() {
  extaud_state& e = aext;
  printk("===== extaud_stop2ready =====");
  if (e.notify_frames) {
    uint32_t frames = e.notify_frames - 1 - e.countdown;
    report(frames, frames * e.slot_len * 4);
  }
  audio_clk_dma_off(APOLL_EXT);
  // The receiver runs until the ring has ended, which takes the words of the three slots after the
  // stop; left on, it would fill its FIFO with words the next capture's ring takes first.
  if (e.src_i2s)
    i2s_rx_disable();
  else
    hport_rx_disable();
  for (uint32_t i = 0; e.desc && i + 1 < ndesc(); i++) e.desc[i].attr &= ~DESC_STOP;
  e.prefilled = e.slot = e.filled = e.in_burst = 0;
  e.parsed = 0;
  e.words_left = 0;
  e.have_desc = e.pa_seen = e.pb_seen = e.pc_seen = e.pd_seen = 0;
  e.bursts = e.burst_bytes = 0;
  e.spdif_status = 0;
}
void h_stop2stop() { printk("===== extaud_stop2stop ====="); }
void h_status() {
  aext.spdif_valid = aext.spdif_status & 1;
  aext.fsm.next_state = aext.fsm.state;
}

// ---- Tables (no refusal: state 5 collects what does not fit) ----

// Commands 0x700-0x706.
constexpr uint8_t CMD[STATES * 7] = {
    1, 5, 5, 5, 5, 5, 0,   // 0
    1, 2, 5, 5, 5, 5, 0,   // 1
    5, 5, 3, 4, 0, 2, 0,   // 2
    5, 5, 3, 4, 5, 5, 0,   // 3
    5, 5, 5, 4, 5, 5, 0,   // 4
    1, 5, 5, 5, 0, 2, 0,   // 5
    0, 1, 2, 3, 4, 5, 6,   // 6
};
// Ring events 0x5700 slot filled, 0x5701 ring ended.
constexpr uint8_t RING[STATES * 2] = {5, 5, 5, 5, 5, 5, 3, 2, 4, 2, 5, 5, 5, 5};
constexpr uint8_t STATUS[STATES] = {6, 6, 6, 6, 6, 6, 6};
const audio_fsm_class CLASSES[] = {{0, 7, CMD}, {5, 2, RING}, {6, 1, STATUS}};
audio_handler HANDLERS[STATES * STATES];
const uint16_t STATIC_CODES[] = {0x5700, 0x5701, 0x6700};

void set_handler(int from, int to, audio_handler h) { HANDLERS[from * STATES + to] = h; }

void build_handlers() {
  for (audio_handler& h : HANDLERS) h = audio_fsm_nop;
  set_handler(S_IDLE, S_SETUP, h_idle2setup);
  set_handler(S_SETUP, S_READY, h_setup2ready);
  set_handler(S_READY, S_IDLE, h_ready2idle);
  set_handler(S_READY, S_READY, h_ready2ready);
  set_handler(S_READY, S_STREAM, h_ready2stream);
  set_handler(S_STREAM, S_STREAM, h_stream2stream);
  set_handler(S_STREAM, S_STOP, h_stream2stop);
  set_handler(S_STOP, S_READY, h_stop2ready);
  set_handler(S_STOP, S_STOP, h_stop2stop);
  for (int s : {S_IDLE, S_SETUP, S_READY, S_STREAM, S_STOP}) set_handler(s, S_STATUS, h_status);
}

// The status message's word is kept before the handler runs.
void pre(const audio_msg_t* m) {
  if (msg_class(m->code) == 6) aext.spdif_status = static_cast<uint16_t>(m->param1);
}

}   // namespace

audio_fsm_desc aext_desc = {
    "external_audio_codec_task", &aext.fsm, STATES,    CLASSES, 3,      HANDLERS, STATIC_CODES, 3,
    &audio_ctrl.err_ext,         false,     ATASK_EXT, pre,     nullptr};

void aext_task(VP_INT) { audio_task_loop(aext_desc); }
void aext_reset_state() {
  aext = extaud_state{};
  build_handlers();
}

// The poller: the S/PDIF status every 10 ms while its tick is on, and the receive ring's progress.
void aext_poll(audio_clk_obj* o) {
  if (o->tick_enable) {
    uint32_t status = aud_adda_get_spdif_rx_status(), format = aud_adda_get_spdif_rx_format();
    static audio_msg_t tick;
    tick.code = 0x6700;
    tick.param1 = status;
    tick.param2 = format;
    ID q = audio_tasks[ATASK_EXT].cmd_queue;
    if (q > 0) ipsnd_dtq(q, reinterpret_cast<VP_INT>(&tick));
  }
  if (!o->dma_enable) return;
  uint32_t completed = 0, index = 0, stopped = 0;
  hport_rx_dma_get_state(&completed, &index, &stopped);
  // Of a run longer than the ring only the last slots are still whole (the task passes over the rest):
  // a message for each completion would only flood the task's queue, where the ring's end and the
  // commands then found no room.
  uint32_t fresh = std::min(completed - o->last_count, ndesc());
  for (uint32_t k = fresh; k > 0; k--) audio_isend_ext_msg(0x5700, 0, 0);
  o->last_count = completed;
  if (stopped) {
    audio_isend_ext_msg(0x5701, 0, 0);
    o->dma_enable = 0;
    o->last_count = 0;
  }
}

// ---- Flow memory ----

void audio_ext_flow_mem_release();

void audio_ext_flow_mem_alloc() {
  audio_ctrl_t& c = audio_ctrl;
  if (c.ext_flow_ready) audio_ext_flow_mem_release();
  uint32_t d = ndesc(), m = aext.slot_len;
  VP a = nullptr, b = nullptr, r = nullptr;
  if (pget_mpl(MEM_POOL_NONCACHED, (m * 8 + 40) * d, &a) != E_OK) a = nullptr;
  if (pget_mpl(MEM_POOL_NONCACHED, d * 64, &b) != E_OK) b = nullptr;
  if (pget_mpl(MEM_POOL_NONCACHED, d * 44, &r) != E_OK) r = nullptr;
  if (!a || !b || !r) c.err_ext |= 0x200;
  c.ext_buf = static_cast<uint8_t*>(a);
  c.ext_desc_buf = static_cast<uint8_t*>(b);
  c.ext_info_buf = static_cast<uint8_t*>(r);
  auto aligned = [](void* p) {
    return p ? reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) & ~uintptr_t{7}) + 8) : nullptr;
  };
  for (uint32_t i = 0; i < d; i++) aext.slots[i] = a ? aligned(a) + i * m * 8 : nullptr;
  aext.desc = reinterpret_cast<dma_desc*>(aligned(b));
  aext.reports = reinterpret_cast<uint32_t*>(aligned(r));
  c.ext_flow_ready = 1;
  audio_tasks[ATASK_EXT].reserved = -1;
}

void audio_ext_flow_mem_release() {
  audio_ctrl_t& c = audio_ctrl;
  if (!c.ext_flow_ready) {
    printk("external audio codec required mem had been released");
    return;
  }
  for (uint8_t* p : {c.ext_buf, c.ext_desc_buf, c.ext_info_buf})
    if (p) rel_mpl(MEM_POOL_NONCACHED, p);
  c.ext_buf = c.ext_desc_buf = c.ext_info_buf = nullptr;
  for (uint8_t*& s : aext.slots) s = nullptr;
  aext.desc = nullptr;
  aext.reports = nullptr;
  c.ext_flow_ready = 0;
  audio_tasks[ATASK_EXT].reserved = -1;
}

// ---- The control interface's operations ----

void extaud_setup(const extaud_cfg* cfg) {
  if (!cfg) return;
  loc_mtx(mtx());
  aext.ndesc = cfg->ndesc;
  aext.sel = cfg->sel;
  aext.mode = cfg->mode;
  aext.src_i2s = cfg->src_i2s;
  aext.rate = cfg->rate;
  aext.slot_len = cfg->slot_len;
  aext.hport_mode = static_cast<uint8_t>(cfg->hport_mode);
  aext.iav_obj = cfg->iav_obj;
  unl_mtx(mtx());
  if (aext.src_i2s) {
    aext.dma_src = I2S_RX_DATA;
    audio_set_sfreq_dir(cfg->rate, 0);
    audio_set_sfreq_dir(cfg->rate, 1);
  } else {
    aext.dma_src = HPORT_RX_FIFO;
    hport_configure(aext.hport_mode, 0);
  }
  audio_ext_flow_mem_alloc();
  audio_send_to(ATASK_EXT, 0x700);
}
void extaud_start() { audio_send_to(ATASK_EXT, 0x701); }
void extaud_run() { audio_send_to(ATASK_EXT, 0x702); }
void extaud_stop() { audio_send_to(ATASK_EXT, 0x703); }
void extaud_release() {
  audio_send_to(ATASK_EXT, 0x704);
  audio_ext_flow_mem_release();
}
void extaud_post_6() { audio_send_to(ATASK_EXT, 0x706); }
void extaud_set_notify_queue(uint32_t queue, uint32_t frames) {
  loc_mtx(mtx());
  aext.notify_queue = queue;
  aext.notify_frames = frames;
  unl_mtx(mtx());
}
void extaud_get_state(uint8_t* out) {
  loc_mtx(mtx());
  *out = aext.fsm.state;
  unl_mtx(mtx());
}
void extaud_get_spdif_valid(uint8_t* out) {
  loc_mtx(mtx());
  *out = aext.spdif_valid;
  unl_mtx(mtx());
}
namespace {
int wait_state(uint8_t want) {
  for (int i = 0; i < 100; i++) {
    dly_tsk(10);
    uint8_t s = 0;
    extaud_get_state(&s);
    if (s == want) return 0;
  }
  return 1;
}
}   // namespace
int extaud_wait_ready() { return wait_state(S_READY); }
int extaud_wait_stream() { return wait_state(S_STREAM); }
void extaud_spdif_watch_on() { audio_clk_tick_on(APOLL_EXT); }
void extaud_spdif_watch_off() { audio_clk_tick_off(APOLL_EXT); }

int extaud_spdif_detect(uint32_t arg) {
  for (int i = 0; i < 16; i++) {
    uint32_t st = aud_adda_get_spdif_rx_status();
    if (!(st & 1)) {
      dly_tsk(std::max<uint32_t>(arg >> 4, 10));
      continue;
    }
    if (st & 0xe) {
      printk("SPDIF RX Protocol Error !!!!!");
      continue;
    }
    if ((st & 0x30) == 0x30 && (aud_adda_get_spdif_rx_format() & 4)) {
      printk("SPDIF RX Bitstream Data !!!!!");
      return 1;
    }
    printk("SPDIF RX PCM Data !!!!!");
    return 0;
  }
  return 2;
}

int extaud_wait_spdif_valid(uint32_t arg) {
  for (int i = 0; i < 16; i++) {
    if (aud_adda_get_spdif_rx_status() & 1) return 0;
    dly_tsk(std::max<uint32_t>(arg >> 4, 1));
  }
  return 1;
}

uint32_t extaud_bursts() { return aext.burst_count; }

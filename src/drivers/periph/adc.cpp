// ADC driver. The sampler runs as a cyclic handler while the ADC is enabled: one conversion, the
// watchers (compared with the previous sample, so a slow drift never triggers), then every acquisition
// client's rings. Watcher slots and the acquisition list change under the CPU lock.
#include "adc.h"

#include <cstdlib>

#include "io.h"
#include "src/drivers/soc/peri_task.h"
#include "src/system/memmap.h"

namespace {

// Register map (start of the page 0x7000d000; the RTC has the rest).
constexpr uint32_t ADC_BASE = 0x7000d000u;
constexpr uint32_t ADC_CONTROL = ADC_BASE + 0x00;
constexpr uint32_t ADC_DATA0 = ADC_BASE + 0x04;   // channel n at + 4n
constexpr uint32_t ADC_ENABLE = ADC_BASE + 0x14;
constexpr uint32_t ADC_POWER = ADC_BASE + 0x18;
constexpr uint32_t CONTROL_DONE = 1u << 0;
constexpr uint32_t CONTROL_START = 2u;
constexpr uint32_t CONTROL_BIT2 = 1u << 2;
constexpr RELTIM ADC_SAMPLER_PHASE = 5;

// One registered client. The node owns its event flag, while acq still belongs to the caller and
// must stay valid until adc_acq_remove, because the sampler writes through it.
struct acq_node {
  adc_acq* acq;
  ID flg;
  uint32_t count;
  uint32_t threshold;
  acq_node* next;
};

struct adc_state {
  bool initialised;
  // A slot is free when its callback is null; adding, removing and sampling all rely on that.
  adc_watcher watchers[ADC_WATCHERS];
  uint32_t nwatchers, triggers, nacqs, served, sampled;
  uint32_t enabled;
  uint32_t rate;
  ID cyc;
  bool cyc_running;
  uint32_t last[ADC_CHANNELS];
  acq_node* acqs;
  uint32_t timeouts;
};
adc_state g_adc;

// The i-prefixed calls are for non-task context. The lock does not nest: the first unlock frees
// the CPU, so keep the pairs flat.
void lock() { sns_ctx() ? iloc_cpu() : loc_cpu(); }
void unlock() { sns_ctx() ? iunl_cpu() : unl_cpu(); }

// Starts one conversion and polls for completion up to a fixed number of times. The data registers
// are read even on a timeout, so v is filled either way; the sampler drops such a pass.
bool convert(uint32_t v[ADC_CHANNELS]) {
  writel(ADC_CONTROL, CONTROL_START);
  bool done = readl_poll_bits(ADC_CONTROL, CONTROL_DONE, CONTROL_DONE, ADC_CONVERSION_POLLS);
  for (int c = 0; c < ADC_CHANNELS; c++) v[c] = readl(ADC_DATA0 + 4u * c);
  return done;
}

void sampler(VP_INT) {
  uint32_t v[ADC_CHANNELS];
  if (!convert(v)) {
    // last stays as it was, so the next good pass is compared with the last good one.
    g_adc.timeouts++;
    return;
  }
  g_adc.sampled++;
  for (const adc_watcher& w : g_adc.watchers) {
    if (!w.callback) continue;
    uint32_t mask = 0;
    for (int c = 0; c < ADC_CHANNELS; c++) {
      // Subtracting the smaller from the larger keeps the unsigned difference from wrapping: 300
      // then 280 gives 20.
      uint32_t diff = v[c] > g_adc.last[c] ? v[c] - g_adc.last[c] : g_adc.last[c] - v[c];
      // A threshold of 0 switches the channel off for this watcher. Channels 0 and 2 moving enough
      // give mask 5.
      if (w.threshold[c] && diff >= w.threshold[c]) mask |= 1u << c;
    }
    if (!mask) continue;
    peri_task_dispatch_adc(w.callback, mask, v[0], v[1], v[2], v[3]);
    g_adc.triggers++;
  }
  for (acq_node* n = g_adc.acqs; n; n = n->next) {
    bool stored = false;
    for (int c = 0; c < ADC_CHANNELS; c++) {
      adc_acq_channel& ch = n->acq->ch[c];
      if (!ch.buffer || ch.size == 0) continue;
      // The client's index is brought back in range before it is used for the write.
      if (ch.windex >= ch.size) ch.windex = 0;
      ch.buffer[ch.windex] = static_cast<uint16_t>(v[c]);
      // With size 4, a write at index 3 moves windex to 0, and the oldest sample is overwritten
      // next.
      ch.windex = (ch.windex + 1) % ch.size;
      stored = true;
    }
    // count goes up once a pass, however many channels were stored. Threshold 3 sets the flag on
    // every third storing pass; threshold 0, the value before adc_acq_wait, never sets it.
    if (n->threshold && stored && ++n->count >= n->threshold) {
      iset_flg(n->flg, 1);
      n->count = 0;
      g_adc.served++;
    }
  }
  // Done last, since the watchers above need the previous values.
  for (int c = 0; c < ADC_CHANNELS; c++) g_adc.last[c] = v[c];
}

ID create_sampler(uint32_t period) {
  // Without TA_STA the handler is created stopped, and TA_PHS keeps its phase counted from
  // creation rather than from sta_cyc.
  T_CCYC ccyc{TA_HLNG | TA_PHS, 0, reinterpret_cast<FP>(sampler), period, ADC_SAMPLER_PHASE};
  ER_ID id = acre_cyc(&ccyc);
  return id > 0 ? id : 0;
}

void start_sampler() {
  // An ID of 0 means creation failed or the rate is 0, and then nothing starts.
  if (g_adc.cyc && !g_adc.cyc_running && sta_cyc(g_adc.cyc) == E_OK) g_adc.cyc_running = true;
}
void stop_sampler() {
  if (g_adc.cyc && g_adc.cyc_running) stp_cyc(g_adc.cyc);
  g_adc.cyc_running = false;
}

acq_node* find_node(const adc_acq* acq) {
  for (acq_node* n = g_adc.acqs; n; n = n->next)
    if (n->acq == acq) return n;
  return nullptr;
}

}   // namespace

void adc_init() {
  // A second pass would wipe the registered clients and lose the handler's ID.
  if (g_adc.initialised) return;
  writel(ADC_ENABLE, 1);
  g_adc = adc_state{};
  // The first sample is compared with full scale, so a low first reading can trigger a watcher.
  for (uint32_t& l : g_adc.last) l = ADC_FULL_SCALE;
  g_adc.cyc = create_sampler(ADC_DEFAULT_RATE_MS);
  g_adc.rate = ADC_DEFAULT_RATE_MS;
  g_adc.initialised = true;
}

void adc_enable() {
  g_adc.enabled = 1;
  if (!(readl(ADC_POWER) & 1u)) writel(ADC_POWER, 1);
  writel(ADC_CONTROL, readl(ADC_CONTROL) & ~(CONTROL_BIT2 | CONTROL_START));
  start_sampler();
}

void adc_disable() {
  g_adc.enabled = 0;
  // Sampling stops before the power goes off, so no pass converts on an unpowered ADC.
  stop_sampler();
  writel(ADC_POWER, 0);
}

void adc_set_rate(uint32_t ms) {
  if (ms == g_adc.rate) return;
  g_adc.rate = ms;
  stop_sampler();
  // The period is fixed at creation, so a new rate needs a new handler.
  if (g_adc.cyc) del_cyc(g_adc.cyc);
  g_adc.cyc = 0;
  if (ms == 0) {
    writel(ADC_POWER, 0);
    // Rate 0 also clears enabled, so a later non-zero rate stays idle until adc_enable is called.
    g_adc.enabled = 0;
    return;
  }
  g_adc.cyc = create_sampler(ms);
  if (g_adc.enabled) start_sampler();
}

void adc_get_status(adc_status* s) {
  *s = adc_status{g_adc.enabled, g_adc.rate, g_adc.sampled, g_adc.nwatchers, g_adc.triggers, g_adc.nacqs, g_adc.served};
}

void adc_read_raw(uint32_t values[ADC_CHANNELS]) { convert(values); }

void adc_read_all(uint32_t* ch0, uint32_t* ch1, uint32_t* ch2, uint32_t* ch3) {
  uint32_t v[ADC_CHANNELS];
  convert(v);
  *ch0 = v[0];
  *ch1 = v[1];
  *ch2 = v[2];
  *ch3 = v[3];
}

void adc_read_ch(int channel, uint32_t* value) {
  // A channel out of range leaves *value untouched.
  if (channel < 0 || channel >= ADC_CHANNELS) return;
  uint32_t v[ADC_CHANNELS];
  convert(v);
  *value = v[channel];
}
void adc_read_ch0(uint32_t* value) { adc_read_ch(0, value); }
void adc_read_ch1(uint32_t* value) { adc_read_ch(1, value); }
void adc_read_ch2(uint32_t* value) { adc_read_ch(2, value); }
void adc_read_ch3(uint32_t* value) { adc_read_ch(3, value); }

void adc_watch_add(const adc_watcher* watcher) {
  if (!watcher || !watcher->callback) return;
  lock();
  for (adc_watcher& w : g_adc.watchers) {
    if (w.callback) continue;
    // The watcher is copied, so the caller's structure may go away. With every slot taken the
    // request is dropped.
    w = *watcher;
    g_adc.nwatchers++;
    break;
  }
  unlock();
}

void adc_watch_remove(const adc_watcher* watcher) {
  if (!watcher) return;
  lock();
  for (adc_watcher& w : g_adc.watchers) {
    // Only the callback is compared; the first slot holding it is freed and the thresholds are
    // ignored.
    if (w.callback != watcher->callback) continue;
    w = adc_watcher{};
    g_adc.nwatchers--;
    break;
  }
  unlock();
}

void adc_acq_add(adc_acq* acq) {
  if (!acq || find_node(acq)) return;
  VP blk = nullptr;
  // Without a node the client is not registered; it sees that as adc_acq_wait returning -1.
  if (pget_mpl(MEM_POOL_CACHED, sizeof(acq_node), &blk) != E_OK) return;
  // TA_CLR clears the flag when a wait is released, so each signal serves one wait.
  T_CFLG cflg{TA_CLR, 0};
  ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) {
    rel_mpl(MEM_POOL_CACHED, blk);
    return;
  }
  auto* node = static_cast<acq_node*>(blk);
  *node = acq_node{acq, flg, 0, 0, nullptr};
  // The pool and flag calls come before this, as they may not be made with the CPU locked.
  lock();
  acq_node** at = &g_adc.acqs;
  while (*at) at = &(*at)->next;
  *at = node;
  g_adc.nacqs++;
  unlock();
}

ER adc_acq_wait(adc_acq* acq, uint32_t threshold) {
  acq_node* n = acq ? find_node(acq) : nullptr;
  if (!n) return -1;
  n->threshold = threshold;
  FLGPTN got;
  // Waits without a timeout; a signal already pending returns at once.
  return wai_flg(n->flg, 1, TWF_ORW, &got);
}

void adc_acq_remove(adc_acq* acq) {
  if (!acq) return;
  lock();
  acq_node* found = nullptr;
  for (acq_node** at = &g_adc.acqs; *at; at = &(*at)->next) {
    if ((*at)->acq != acq) continue;
    found = *at;
    *at = found->next;
    g_adc.nacqs--;
    break;
  }
  unlock();
  if (!found) return;
  // The node is already unlinked, so the sampler can't reach the flag or the memory. A task still
  // waiting on the flag is released with an error.
  del_flg(found->flg);
  rel_mpl(MEM_POOL_CACHED, found);
}

// Counts sampler passes only; timeouts in the direct reads are not added.
uint32_t adc_conversion_timeouts() { return g_adc.timeouts; }

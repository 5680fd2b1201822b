// The audio control interface for recording: the encode set-up, start and stop, the always-on input,
// the small input settings, the silent bitstream for the muxers, and the frame-size tables.
#include <cstring>

#include "audio_internal.h"
#include "io.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/storage/romfs.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

// Turns recording requests into shared settings and numbered messages for the encoder and input
// tasks, and looks up frame sizes and durations. A set-up call copies the caller's configuration
// into audio_ctrl and ain, works out the frame lengths, allocates the flow memory and then posts
// the first messages, so start and stop calls belong after it. Start and stop return once their
// message is queued; the wait functions poll the states the tasks publish. The stop calls that
// wait also give the flow memory back. A separate 2048-byte buffer holds silent frames read from
// ROM files.
void audio_enc_flow_mem_alloc();
void audio_enc_flow_mem_release();
void aenc_configure(const audio_enc_cfg& cfg);
void aenc_set_frame_len(uint32_t n);

namespace {

// One row per upper nibble of the format byte. The ticks count a 90 kHz clock: in row 0, 1024
// samples at 48 kHz last 1024 * 90000 / 48000 = 1920 ticks.
struct frame_row {
  uint32_t samples;
  uint32_t dec_bytes;
  uint32_t enc_bytes;
  uint32_t ticks[3];   // 48, 44.1, 32 kHz
};
constexpr frame_row FRAMES[8] = {
    {1024, 4096, 4096, {1920, 2090, 2880}}, {1536, 3072, 3072, {3840, 4180, 5760}},
    {2048, 2048, 1536, {1920, 2090, 2880}}, {1152, 2048, 2048, {2160, 2351, 3240}},
    {2048, 1024, 2048, {3840, 4180, 5760}}, {1536, 2560, 1536, {2880, 3135, 4320}},
    {2041, 2048, 2048, {3827, 4165, 5740}}, {240, 960, 960, {450, 490, 675}},
};
constexpr uint16_t FADE_TABLE[4] = {8400, 4688, 2522, 1316};
constexpr uint32_t SILENT_BYTES = 2048;
constexpr int WAIT_POLLS = 100;

const frame_row& row(uint8_t format) { return FRAMES[format >> 4 < 8 ? format >> 4 : 0]; }
uint8_t enc_state() {
  uint8_t s = 0;
  audio_enc_get_state(&s);
  return s;
}
uint8_t in_state() {
  uint8_t s = 0;
  audio_in_get_state(&s);
  return s;
}

// Polls until the pair is in one of the wanted states: 0 when it got there, 1 after the last poll.
template <typename F>
int poll(uint32_t ms, F reached) {
  // The delay comes before the test, so even a state already reached costs one delay. With ms = 10
  // the loop gives up after about one second.
  for (int i = 0; i < WAIT_POLLS; i++) {
    dly_tsk(ms);
    if (reached()) return 0;
  }
  return 1;
}

void set_frame_lengths(uint8_t format) {
  uint32_t enc = 2048, in = 2048;
  switch (format >> 4) {
    case 0:
      enc = in = 1024;
      if (ain.resample) {
        // Numerator and right shift applied to 1024 samples: {3, 1} gives 3072 >> 1 = 1536 and {3,
        // 0} gives 3072, so the input frame can be longer than the encoder's 1024. The mask below
        // keeps the index inside the four rows.
        static constexpr uint8_t RATIO[4][2] = {{1, 0}, {3, 1}, {3, 0}, {3, 0}};
        const uint8_t* r = RATIO[ain.ratio_index & 3];
        in = (uint32_t{r[0]} << 10) >> r[1];
      }
      break;
    case 1:
    case 5: enc = in = 1536; break;
    case 2: enc = in = aac_mode_table[(format & 0xf) < 3 ? format & 0xf : 0].samples; break;
    case 3: enc = in = 1152; break;
    case 6: enc = in = 2041; break;
    case 7: enc = in = 240; break;
    default: break;
  }
  aenc_set_frame_len(enc);
  ain.frame_samples = in;
}

// Both set-up paths share this order: state first, lengths next, memory last. level_only serves
// the always-on input and replaces the caller's notify value and fades with fixed ones.
void setup_common(const audio_enc_cfg* cfg, uint8_t format, bool level_only) {
  audio_ctrl.clk_src = cfg->clk_src;
  audio_set_sfreq_dir(cfg->rate, 0);
  // audio_enc_flow_mem_alloc compares enc_type with the type its buffers were made for, so this
  // has to be set before the call at the end.
  audio_ctrl.enc_type = format;
  audio_enc_cfg c = *cfg;
  c.format = format;
  aenc_configure(c);
  loc_mtx(audio_tasks[ATASK_IN].mutex);
  ain.format = format;
  ain.notify = level_only ? 1 : cfg->notify;
  ain.in_word = cfg->in_word;
  ain.ring_chan = 2;
  ain.channels = 2;
  ain.chan_mode = 2;
  ain.level_only = level_only ? 1 : 0;
  if (level_only) ain.target_gain = ain.other_gain = 0x7fff;
  unl_mtx(audio_tasks[ATASK_IN].mutex);
  if (!level_only) ain_set_fade_steps(cfg->fade_in, cfg->fade_out);
  set_frame_lengths(format);
  ain_set_drift_limit(level_only ? cfg->drift_shift : 7);
  // Last because the buffer sizes are computed from ain.ring_chan and ain.frame_samples, both
  // written above.
  audio_enc_flow_mem_alloc();
}

}   // namespace

// ---- Recording ----

void audio_enc_setup(const audio_enc_cfg* cfg) {
  if (!cfg) return;
  setup_common(cfg, cfg->format, false);
  audio_set_cmd_done();
  audio_send_to(ATASK_ENC, 0x200);
  audio_send_to(ATASK_IN, 0x300);
}

// A start while muted posts 0x307 in place of 0x302, using the flag that audio_in_mute and
// audio_in_unmute keep. The encoder gets no message here.
void audio_enc_start() { audio_send_to(ATASK_IN, audio_ctrl.in_muted ? 0x307 : 0x302); }
void audio_enc_start_b() { audio_enc_start(); }
void audio_enc_stop() { audio_send_to(ATASK_IN, 0x303); }
void audio_enc_stop_quick() {
  ain_set_quick_fadeout();
  audio_send_to(ATASK_IN, 0x303);
}

void audio_record_stop() {
  audio_send_to(ATASK_ENC, 0x203);
  audio_send_to(ATASK_IN, 0x304);
  // This wait comes before the release because the slot pointers of both tasks lead into that
  // memory.
  poll(10, [] { return enc_state() == 0 && in_state() == 0; });
  audio_enc_flow_mem_release();
}

int audio_record_wait_idle() {
  return poll(10, [] { return enc_state() == 1 && in_state() == 1; });
}
int audio_record_wait_running() {
  return poll(10, [] {
    uint8_t e = enc_state(), i = in_state();
    // The states have to match as a pair: 2 with 2, or 5 with 7. A mix such as 2 with 7 means
    // another poll.
    return (e == 2 && i == 2) || (e == 5 && i == 7);
  });
}
int audio_record_wait_stopped() {
  return poll(10, [] { return enc_state() == 0 && in_state() == 0; });
}
int audio_enc_wait_settled() {
  for (int i = 0; i < WAIT_POLLS; i++) {
    uint8_t e = enc_state();
    if (e == 5 || e == 1 || e == 0) return 0;
    dly_tsk(30);
  }
  return 1;
}

void audio_in_mute(uint32_t step) {
  loc_mtx(audio_tasks[ATASK_IN].mutex);
  // Steps 0 to 3 pick a table entry and larger ones use the last, 1316. The gain is stored before
  // 0x306 goes out, so the task handles that message with the new value.
  ain.target_gain = FADE_TABLE[step < 4 ? step : 3];
  unl_mtx(audio_tasks[ATASK_IN].mutex);
  audio_ctrl.in_muted = 1;
  audio_send_to(ATASK_IN, 0x306);
}
void audio_in_unmute(uint32_t step) {
  audio_ctrl.in_muted = 0;
  loc_mtx(audio_tasks[ATASK_IN].mutex);
  ain.other_gain = FADE_TABLE[step < 4 ? step : 3];
  unl_mtx(audio_tasks[ATASK_IN].mutex);
  audio_send_to(ATASK_ENC, 0x204);
  audio_send_to(ATASK_IN, 0x308);
}
void audio_enc_post_reset() {
  audio_send_to(ATASK_ENC, 0x205);
  audio_send_to(ATASK_IN, 0x309);
}
void audio_enc_post_run() { audio_send_to(ATASK_ENC, 0x202); }
void audio_in_post_run() { audio_send_to(ATASK_IN, 0x302); }

void audio_enc_bytes_to_frames(uint32_t* frames, uint32_t* seconds, uint8_t format, uint32_t rate, uint32_t bytes) {
  const frame_row& r = row(format);
  uint32_t f = bytes / r.enc_bytes;
  // Format nibble 2 counts 1024 samples a frame, not the table's 2048. For example, 153600 bytes
  // at 1536 each make 100 frames, and 100 * 1024 / 48000 rounds down to 2 seconds.
  uint32_t spf = format >> 4 == 2 ? 1024 : r.samples;
  if (frames) *frames = f;
  // The product is formed in 64 bits because a long recording would overflow 32; a zero rate
  // yields 0 seconds instead of a division by zero.
  if (seconds) *seconds = rate ? static_cast<uint32_t>(uint64_t{f} * spf / rate) : 0;
}

// ---- The always-on input ----

void audio_in_only_setup(const audio_enc_cfg* cfg) {
  if (!cfg) return;
  setup_common(cfg, AUDIO_FMT_PCM, true);
  audio_send_to(ATASK_IN, 0x300);
}
void audio_in_only_start() { audio_send_to(ATASK_IN, 0x302); }
void audio_in_only_stop() { audio_send_to(ATASK_IN, 0x303); }
void audio_in_only_stop_wait() {
  audio_send_to(ATASK_IN, 0x304);
  poll(10, [] { return in_state() == 0; });
  audio_enc_flow_mem_release();
}
int audio_in_wait_idle() {
  return poll(10, [] { return in_state() == 1; });
}
int audio_in_wait_running() {
  return poll(10, [] {
    uint8_t s = in_state();
    return s == 2 || s == 7;
  });
}

namespace {
// f is a plain function pointer, so the callers' lambdas capture nothing and get their value
// through v. f runs with the input mutex held and must not take it again.
void with_in_mutex(void (*f)(uint32_t), uint32_t v) {
  loc_mtx(audio_tasks[ATASK_IN].mutex);
  f(v);
  unl_mtx(audio_tasks[ATASK_IN].mutex);
}
}   // namespace

void audio_in_flag_set() {
  with_in_mutex([](uint32_t) { ain.opt_word |= 0x4000; }, 0);
}
void audio_in_flag_clear() {
  with_in_mutex([](uint32_t) { ain.opt_word &= ~0x4000u; }, 0);
}
void audio_in_get_levels(int32_t* out, uint32_t n) {
  if (!out) return;
  for (uint32_t c = 0; c < (n < 2 ? n : 2); c++)
    out[c] = -static_cast<int32_t>(ain_get_level_index(static_cast<int>(c)));
}
void audio_in_set_block(uint32_t k) {
  with_in_mutex(
      [](uint32_t kk) {
        static constexpr uint32_t LEN[8] = {16, 32, 64, 128, 256, 512, 1024, 2048};
        // The block is the noise-floor measurement: its length the frames to measure, its counters
        // the sum and the maximum, its shift the log2 of the length that turns the sum into an average.
        ain.opt_word |= 0x1000;
        // k = 3 gives 128 frames and shift 3 + 4 = 7, and 2^7 = 128. Anything from 7 up is held to
        // 2048 frames and shift 11, so length and shift stay matched.
        ain.nf_len = ain.nf_left = LEN[kk < 7 ? kk : 7];
        ain.nf_sum = ain.nf_max = 0;
        ain.nf_shift = (kk < 7 ? kk : 7) + 4;
      },
      k);
}
uint32_t audio_in_block_enabled() { return ain.opt_word & 0x1000; }
uint32_t audio_in_get_block_count_a() { return ain.nf_sum; }
uint32_t audio_in_get_block_count_b() { return ain.nf_max; }
void audio_in_set_ext_word(uint32_t v) {
  with_in_mutex(
      [](uint32_t x) {
        ain.opt_word |= 0x400;
        ain.ext_word = x;
      },
      v);
}
void audio_in_clr_ext_word() {
  with_in_mutex(
      [](uint32_t) {
        ain.opt_word &= ~0x400u;
        ain.ext_word = 0;
      },
      0);
}
void audio_aac_low_rate_on() {
  // Changes mode 0 in the shared table, so it lasts across recordings until audio_aac_low_rate_off
  // writes 128000 and 1 back.
  aac_mode_table[0].bitrate = 32000;
  aac_mode_table[0].qc_mode = 2;
  ain.opt_word |= 0x800;
  au_preproc_fir_init();
}
void audio_aac_low_rate_off() {
  aac_mode_table[0].bitrate = 128000;
  aac_mode_table[0].qc_mode = 1;
  ain.opt_word &= ~0x800u;
}
void audio_in_drop_samples(uint32_t n) { ain_add_drop_samples(n); }
void audio_in_set_start_offset(uint32_t samples) {
  with_in_mutex([](uint32_t v) { ain.start_offset = v; }, samples);
}
void audio_in_insert_samples(uint32_t n) { ain_add_insert_samples(n); }
uint32_t audio_in_get_sync_word() { return ain_get_sync_word(); }

void audio_in_dsp_ready() {
  ID m = audio_tasks[ATASK_IN].mutex;
  // audio_init registers this function as a DSP hook. An id of 0 or below means the task record
  // has no mutex, and the receiver is left alone.
  if (m <= 0) return;
  loc_mtx(m);
  if (!ain.dsp_rx_on) {
    i2s_rx_enable();
    ain.dsp_rx_on = 1;
  }
  unl_mtx(m);
}

void audio_in_set_proc_mode(uint8_t ch) { ain_select_channel_a(ch); }
void audio_in_clr_proc_mode() { ain_clear_channel_a(); }
void audio_in_set_proc_mode_b(uint8_t ch) { ain_select_channel_b(ch); }
void audio_in_clr_proc_mode_b() { ain_clear_channel_b(); }
void audio_in_apply_fades(const audio_enc_cfg* cfg) {
  if (cfg) ain_set_fade_steps(cfg->fade_in, cfg->fade_out);
}
void audio_codec_reg_on() { i2s_aux_on(); }
void audio_codec_reg_off() { i2s_aux_off(); }
void audio_enc_start_hook() {}
int audio_in_ready() { return 0; }

// ---- Silent bitstream ----

namespace {
uint8_t* g_silent = nullptr;
}

int audio_silent_bs_alloc() {
  // A repeated call succeeds on the same buffer and no count is kept, so a single release frees
  // it.
  if (g_silent) {
    printk("audio silent bs mem had been allocated");
    return 0;
  }
  VP p = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, SILENT_BYTES, &p) != E_OK || !p) {
    audio_ctrl.err_mem |= 0x200;
    return -1;
  }
  g_silent = static_cast<uint8_t*>(p);
  memset(g_silent, 0, SILENT_BYTES);
  audio_heap_ids.silent_bs = g_silent;
  return 0;
}

int audio_silent_bs_load(audio_silent_req* req) {
  if (!req || !g_silent) return -1;
  if (req->rate != 48000 && req->rate != 44100 && req->rate != 32000) return -1;
  if (req->format != 0x20 && req->format != 0x50 && req->format != 0x60) return -1;
  if (req->channel >= 3) return -1;
  req->buffer = dram_phys(g_silent);
  // No file is read for 0x60: channel 0 answers 1024 bytes, channel 1 answers 2048, channel 2 is
  // refused.
  if (req->format == 0x60) {
    if (req->channel == 2) return -1;
    return req->channel == 0 ? 1024 : 2048;
  }
  static const char* const AAC[3][3] = {{"1_48k.aac", "2_48k.aac", "null.aac"},
                                        {"1_44k.aac", "2_44k.aac", "null.aac"},
                                        {"1_32k.aac", "2_32k.aac", "null.aac"}};
  static const char* const AC3[3] = {"null.ac3", "2_48k.ac3", "6_48k.ac3"};
  int r = req->rate == 48000 ? 0 : req->rate == 44100 ? 1 : 2;
  const char* name = req->format == 0x20 ? AAC[r][req->channel] : AC3[req->channel];
  int size = romfs_get_file_size(name);
  if (size <= 0 || !romfs_file_exists(name)) return -1;
  uint32_t want = static_cast<uint32_t>(size) < SILENT_BYTES ? static_cast<uint32_t>(size) : SILENT_BYTES;
  int got = romfs_read_file(name, g_silent, want, 0);
  if (got != static_cast<int>(want)) {
    printk("ROM FS Read Fail");
    return -1;
  }
  return static_cast<int>(want);
}

void audio_silent_bs_release() {
  if (!g_silent) {
    printk("audio silent bs mem had been released");
    return;
  }
  rel_mpl(MEM_POOL_CACHED, g_silent);
  g_silent = nullptr;
  audio_heap_ids.silent_bs = nullptr;
}
const uint8_t* audio_silent_bs_buffer() { return g_silent; }

// ---- Frame sizes ----

uint32_t audio_get_dec_frame_size(uint8_t format, uint32_t mode) { return mode == 1 ? 4096 : row(format).dec_bytes; }
uint32_t audio_get_enc_frame_size(uint8_t format) { return row(format).enc_bytes; }
uint32_t audio_get_enc_frame_samples(uint8_t format) { return format >> 4 == 2 ? 1024 : row(format).samples; }
uint32_t audio_get_frame_ticks(uint8_t format) {
  uint32_t fam = audio_cfg.rate_family < 3 ? audio_cfg.rate_family : 0;
  // A stored ratio of 0 counts as 1, and an unknown rate family uses the 48 kHz column. Format
  // 0x30 with family 1 and ratio 2 gives 2351 * 2 = 4702 ticks.
  uint32_t ratio = audio_heap_ids.rate_ratio ? audio_heap_ids.rate_ratio : 1;
  return row(format).ticks[fam] * ratio;
}

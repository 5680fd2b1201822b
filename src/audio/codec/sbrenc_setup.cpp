// SBR encoder configuration and set-up: the tuning table by bit rate, channels and core rate, the
// configuration defaults, the frequency band tables, the header period and the per-channel states.
#include <cmath>
#include <cstring>

#include "sbr_tables.h"
#include "sbrenc.h"

namespace aacenc {

namespace {

// Rows for the core rates this system runs SBR at (inputs of 32000, 44100 and 48000 Hz). Columns:
// from, to (exclusive), core rate, channels, start, start (speech), stop, stop (speech), noise bands,
// noise floor offset, noise maximum level, stereo mode, frequency scale.
#define SBR_MONO_ROWS(rate)                                                                                         \
  {8000, 10000, rate, 1, 1, 1, 2, 2, 1, 0, 6, 0, 3}, {10000, 12000, rate, 1, 2, 2, 3, 3, 1, 0, 6, 0, 3},            \
      {12000, 14000, rate, 1, 3, 3, 4, 4, 1, 0, 6, 0, 3}, {14000, 16000, rate, 1, 3, 3, 5, 4, 1, 0, 6, 0, 3},       \
      {16000, 18000, rate, 1, 3, 3, 6, 5, 2, 0, 6, 0, 3}, {18000, 22000, rate, 1, 4, 3, 8, 5, 2, 0, 6, 0, 2},       \
      {22000, 28000, rate, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2}, {28000, 36000, rate, 1, 10, 10, 8, 8, 2, 0, 3, 0, 2},     \
      {36000, 44000, rate, 1, 11, 11, 9, 9, 2, 0, 3, 0, 2}, {44000, 52000, rate, 1, 12, 12, 9, 9, 3, 0, 3, 0, 1}, { \
    52000, 64001, rate, 1, 13, 13, 9, 9, 3, 0, 3, 0, 1                                                              \
  }

// The upper limits are exclusive, so the last one is 128001 to let 128000 bit/s match.
#define SBR_STEREO_ROWS(rate)                                                                                       \
  {16000, 20000, rate, 2, 1, 1, 2, 2, 1, 0, -3, 3, 3}, {20000, 24000, rate, 2, 3, 3, 4, 4, 1, 0, -3, 3, 3},         \
      {24000, 28000, rate, 2, 5, 5, 6, 6, 1, 0, -3, 3, 3}, {28000, 32000, rate, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},     \
      {32000, 36000, rate, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2}, {36000, 44000, rate, 2, 10, 10, 8, 8, 2, 0, -3, 3, 2},   \
      {44000, 52000, rate, 2, 12, 12, 8, 8, 3, 0, -3, 3, 2}, {52000, 60000, rate, 2, 13, 13, 9, 9, 3, 0, -3, 3, 1}, \
      {60000, 76000, rate, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},                                                      \
      {76000, 100000, rate, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1}, {                                                   \
    100000, 128001, rate, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1                                                         \
  }

// For one rate and channel count the bit-rate ranges join without overlapping, so a lookup matches
// at most one row.
const sbr_tuning_row TUNING[] = {
    SBR_MONO_ROWS(16000),   SBR_MONO_ROWS(22050),   SBR_MONO_ROWS(24000),
    SBR_STEREO_ROWS(16000), SBR_STEREO_ROWS(22050), SBR_STEREO_ROWS(24000),
};
constexpr int TUNING_ROWS = static_cast<int>(sizeof(TUNING) / sizeof(TUNING[0]));

#undef SBR_MONO_ROWS
#undef SBR_STEREO_ROWS

// Strongest channels of an inverse-filtering band that the detector averages.
constexpr int INVF_STRONGEST = 3;

// The QMF channel that the decoder's transposer copies into each SBR channel.
void build_source_map(sbr_enc* enc) {
  // Channels without a source keep 255. The patches are laid end to end from kx upwards: with kx =
  // 20 and a first patch of 10 channels starting at 3, channel 20 copies from 3 and channel 29
  // from 12. It reads the band tables, so those must be built first.
  const sbr_freq_tables& ft = enc->ft;
  std::memset(enc->source_chan, 255, sizeof(enc->source_chan));
  uint8_t num[sbr::SBR_MAX_PATCHES], start[sbr::SBR_MAX_PATCHES];
  int patches = sbr::sbr_patches(ft.master, ft.n_master, ft.kx, ft.high[ft.n_high] - ft.kx, enc->sbr_rate, num, start);
  if (patches > 5) patches = 5;
  int ch = ft.kx;
  for (int p = 0; p < patches; ++p)
    for (int x = 0; x < num[p] && ch < SBR_QMF_BANDS; ++x, ++ch)
      enc->source_chan[ch] = static_cast<uint8_t>(start[p] + x);
}

// A fresh open clears each channel and creates its detectors. Otherwise the transient history and
// the grid state, with its framing settings, carry on, and just the parts that depend on the band
// tables or bit rate are renewed.
int open_channels(sbr_enc* enc, bool fresh) {
  for (int c = 0; c < enc->channels; ++c) {
    sbr_channel& ch = enc->ch[c];
    if (fresh) {
      std::memset(&ch, 0, sizeof(ch));
      sbr_transient_open(&ch.tran, SBR_FRAME_LEN, enc->sbr_rate, enc->channels, enc->cfg.bitrate);
      // static_env_log2 is an exponent: the default 1 gives 2 envelopes per frame when static
      // framing is on.
      sbr_frame_gen_open(&ch.fgen, enc->cfg.spread, 1 << enc->cfg.static_env_log2, enc->cfg.static_framing, SBR_SLOTS,
                         1);
      sbrenc_mh_create(&ch.mh, enc->ft.n_high);
      sbrenc_invf_create(&ch.invf, enc->ft.noise, enc->ft.n_noise, INVF_STRONGEST, enc->cfg.speech);
    } else {
      sbr_transient_reset_split(&ch.tran, SBR_FRAME_LEN, enc->sbr_rate, enc->channels, enc->cfg.bitrate);
      sbrenc_mh_reset(&ch.mh, enc->ft.n_high);
      sbrenc_invf_reset(&ch.invf, enc->ft.noise, enc->ft.n_noise);
      // The previous frame's envelope and noise values belong to the old bands, so they are marked
      // invalid as a reference for the new ones.
      ch.cd.last_env_valid = 0;
      ch.cd.last_noise_valid = 0;
    }
    // a re-opened estimator starts its smoothing afresh on the new bands
    if (sbrenc_nf_create(&ch.nf, enc->cfg.noise_max_level, enc->cfg.noise_floor_offset, enc->ft.low, enc->ft.n_low,
                         enc->cfg.noise_bands, enc->cfg.speech) != 0)
      return 1;
  }
  return 0;
}

// Shared by open and reopen; returns 0 on success and 1 on failure. The configuration is copied
// before most checks, so a failed call can leave enc partly changed. bandwidth is written on
// success alone.
int setup(sbr_enc* enc, const sbr_config* cfg, s32* bandwidth, bool fresh) {
  if (cfg->frame_length != SBR_FRAME_LEN) return 1;
  if (fresh) std::memset(enc, 0, sizeof(*enc));
  enc->cfg = *cfg;
  enc->channels = cfg->channels;
  if (enc->channels < 1 || enc->channels > MAX_CHANNELS) return 1;
  enc->stereo_mode = enc->channels == 2 ? cfg->stereo_mode : 0;
  // Core rates up to 24000 Hz are doubled, such as 22050 to 44100; higher ones are used as they
  // are.
  enc->sbr_rate = cfg->core_rate <= 24000 ? 2 * cfg->core_rate : cfg->core_rate;
  enc->header_period = sbr_header_period(cfg->header_time_ms, enc->sbr_rate, cfg->frame_length);
  // A reopen keeps the running countdown, so changing the configuration does not restart it.
  if (fresh) enc->header_countdown = 0;
  sbr_header_data& h = enc->header;
  h.amp_res = 1;
  h.start_freq = static_cast<uint8_t>(cfg->start_freq);
  h.stop_freq = static_cast<uint8_t>(cfg->stop_freq);
  h.xover_band = 0;
  h.freq_scale = static_cast<uint8_t>(cfg->freq_scale);
  h.alter_scale = static_cast<uint8_t>(cfg->alter_scale);
  h.noise_bands = static_cast<uint8_t>(cfg->noise_bands);
  h.limiter_bands = static_cast<uint8_t>(cfg->limiter_bands);
  h.limiter_gains = static_cast<uint8_t>(cfg->limiter_gains);
  h.interpol_freq = static_cast<uint8_t>(cfg->interpol_freq);
  h.smoothing_mode = static_cast<uint8_t>(cfg->smoothing_mode);
  // The source map and the channel detectors both read enc->ft, so the tables come first.
  if (sbr_freq_tables_build(&enc->ft, &h, enc->sbr_rate) != 0) return 1;
  build_source_map(enc);
  if (open_channels(enc, fresh) != 0) return 1;
  if (cfg->ps_enable != 0) {
    // Parametric stereo takes a single SBR channel; with two the set-up fails.
    if (enc->channels != 1) return 1;
    enc->ps_on = 1;
    if (fresh && ps_enc_open(&enc->ps, cfg->ps_mode) != 0) return 1;
  }
  // Channel kx starts at kx * rate / 128 Hz; dividing by 64, adding 1 and halving rounds it. kx =
  // 20 at 48000 Hz gives 7500.
  enc->crossover_hz = (enc->ft.kx * enc->sbr_rate / 64 + 1) / 2;
  if (bandwidth != nullptr) *bandwidth = enc->crossover_hz;
  return 0;
}

}   // namespace

// Returns the row for an exact channel count and core rate whose range holds the bit rate, or -1.
// The lower limit belongs to the range and the upper one does not, so 24000 bit/s in stereo takes
// the row from 24000, not the one ending there.
int sbr_tuning_index(s32 bitrate, s32 channels, s32 core_rate) {
  for (int i = 0; i < TUNING_ROWS; ++i) {
    const sbr_tuning_row& r = TUNING[i];
    if (r.channels == channels && r.rate == core_rate && r.from <= bitrate && bitrate < r.to) return i;
  }
  return -1;
}

const sbr_tuning_row* sbr_tuning_row_at(int index) {
  return index >= 0 && index < TUNING_ROWS ? &TUNING[index] : nullptr;
}

// The core runs at half the input rate. core_rate is filled in even when no tuning row fits, but
// is left alone for inputs below 32000 Hz.
int sbr_setting_available(s32 bitrate, s32 unused, s32 channels, s32 sample_rate, s32* core_rate) {
  (void)unused;
  if (sample_rate < 32000) return 0;
  s32 core = sample_rate / 2;
  if (core_rate != nullptr) *core_rate = core;
  return sbr_tuning_index(bitrate, channels, core) >= 0 ? 1 : 0;
}

// Accepts a 2:1 rate ratio with 1024-sample core frames alone. Bit rate, channels, core rate and
// band limits stay 0 until sbr_config_adjust sets them, so both calls are needed before opening,
// in this order.
int sbr_config_defaults(sbr_config* cfg, s32 rate_ratio, s32 core_frame) {
  if (cfg == nullptr || rate_ratio != 2 || core_frame != 1024) return 1;
  std::memset(cfg, 0, sizeof(*cfg));
  cfg->trans_fac = 8;
  cfg->std_bitrate = 24000;
  cfg->header_time_ms = 1000;
  cfg->crc = 0;
  cfg->parametric_coding = 1;
  cfg->frame_length = SBR_FRAME_LEN;
  cfg->alter_scale = 1;
  cfg->limiter_bands = 2;
  cfg->limiter_gains = 2;
  cfg->interpol_freq = 1;
  cfg->smoothing_mode = 0;
  cfg->time_coding = 1;
  cfg->dt_weight_base = 9830;
  cfg->dt_weight_inc = 9830;
  cfg->spread = 1;
  cfg->static_framing = 0;
  cfg->static_env_log2 = 1;
  return 0;
}

// Returns 1 on success and 0 when no tuning row fits, the reverse of sbr_config_defaults. On 0 the
// configuration is unchanged.
int sbr_config_adjust(sbr_config* cfg, s32 bitrate, s32 channels, s32 core_rate, s32 trans_fac, s32 std_bitrate,
                      s32 unused, s32 speech, s32 ps, s32 unused2, s32 header_time_ms) {
  (void)unused;
  (void)unused2;
  int idx = sbr_tuning_index(bitrate, channels, core_rate);
  if (idx < 0) return 0;
  const sbr_tuning_row& r = TUNING[idx];
  cfg->bitrate = bitrate;
  cfg->channels = channels;
  cfg->core_rate = core_rate;
  cfg->trans_fac = trans_fac;
  cfg->std_bitrate = std_bitrate;
  cfg->header_time_ms = header_time_ms;
  cfg->speech = speech;
  cfg->start_freq = speech ? r.start_speech : r.start;
  cfg->stop_freq = speech ? r.stop_speech : r.stop;
  cfg->noise_bands = r.noise_bands;
  cfg->noise_floor_offset = r.nf_offset;
  cfg->noise_max_level = r.nf_max;
  cfg->stereo_mode = channels == 2 ? r.stereo_mode : 0;
  cfg->freq_scale = r.freq_scale;
  // Parametric coding is switched off for speech and below 16000 bit/s in mono or 20000 otherwise.
  // It is not switched on here, so the default must be in place already.
  if (speech || bitrate < (channels == 1 ? 16000 : 20000)) cfg->parametric_coding = 0;
  cfg->ps_enable = ps ? 1 : 0;
  cfg->ps_mode = ps ? ps_mode_for_bitrate(bitrate) : 0;
  return 1;
}

// Converts the header interval to whole frames, rounded down: 1000 ms at 48000 Hz with 2048-sample
// frames gives 23. An interval of 0 stays 0, while any short positive one becomes at least 1.
s32 sbr_header_period(s32 header_time_ms, s32 sbr_rate, s32 frame_length) {
  if (header_time_ms == 0) return 0;
  s32 p = static_cast<s32>(static_cast<s64>(header_time_ms) * sbr_rate / (1000 * static_cast<s64>(frame_length)));
  return p < 1 ? 1 : p;
}

// Builds the tables in order of dependence: start and stop channel, master table, then the high,
// low and noise tables derived from it. Returns 1 when the range is negative or too wide, or the
// derivation fails.
int sbr_freq_tables_build(sbr_freq_tables* ft, const sbr_header_data* h, s32 sbr_rate) {
  std::memset(ft, 0, sizeof(*ft));
  int k0 = sbr::sbr_start_channel(h->start_freq, sbr_rate);
  int k2 = sbr::sbr_stop_channel(h->stop_freq, sbr_rate, k0);
  int span = k2 - k0;
  if (span < 0 || span > sbr::sbr_max_span(sbr_rate)) return 1;
  ft->k0 = k0;
  ft->k2 = k2;
  ft->n_master = sbr::sbr_master_table(ft->master, k0, k2, h->freq_scale, h->alter_scale, true);
  sbr::sbr_band_tables t;
  if (sbr::sbr_derived_tables(&t, ft->master, ft->n_master, h->xover_band, h->noise_bands)) return 1;
  ft->n_high = t.n_high;
  ft->kx = t.kx;
  // SBR must start within the lower 32 QMF channels and end by channel 64.
  if (ft->kx > 32 || t.high[t.n_high] > 64) return 1;
  ft->n_low = t.n_low;
  ft->n_noise = t.n_noise;
  std::memcpy(ft->high, t.high, sizeof(ft->high));
  std::memcpy(ft->low, t.low, sizeof(ft->low));
  std::memcpy(ft->noise, t.noise, sizeof(ft->noise));
  return 0;
}

int sbr_enc_open(sbr_enc* enc, const sbr_config* cfg, s32* bandwidth, sbr_area* area) {
  if (enc == nullptr || cfg == nullptr) return 1;
  if (area == nullptr || reinterpret_cast<uintptr_t>(area) % alignof(sbr_area) != 0) return 2;
  int r = setup(enc, cfg, bandwidth, true);
  if (r != 0) return r;
  // Set after setup, whose fresh path clears the whole of enc and would wipe them.
  enc->alt = area->alt;
  enc->ps_hybrid = area->hybrid;
  return 0;
}

// Needs an encoder that sbr_enc_open has set up, since it keeps the signal history and the working
// areas assigned there.
int sbr_enc_reopen(sbr_enc* enc, const sbr_config* cfg, s32* bandwidth) {
  if (enc == nullptr || cfg == nullptr) return 1;
  return setup(enc, cfg, bandwidth, false);
}

// The caller supplies both the encoder state and the area, so there is nothing to release here.
void sbr_enc_close(sbr_enc* enc) { (void)enc; }

}   // namespace aacenc

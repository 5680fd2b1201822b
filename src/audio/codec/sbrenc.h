// Spectral band replication (SBR) encoder of the AAC encoder: set-up from the tuning table, the
// per-frame analysis of the full-rate input (QMF analysis, transient detection and time/frequency
// grid, envelope, noise-floor and inverse-filtering estimation) and the SBR extension payload that
// the AAC core carries in a fill element. Only the encoder's own files include this.
#pragma once

#include <cstdint>

#include "aacenc_internal.h"
#include "psenc.h"

namespace aacenc {

constexpr int SBR_QMF_BANDS = 64;
constexpr int SBR_COLS = 32;    // QMF columns of one 2048-sample frame
constexpr int SBR_SLOTS = 16;   // time slots of a frame (two columns each)
constexpr int SBR_MAX_ENV = 5;
constexpr int SBR_MAX_BANDS = 48;   // SBR bands of the high-resolution table (the widest span allowed)
constexpr int SBR_MAX_NOISE = 5;
constexpr int SBR_PAYLOAD_BYTES = 256;
constexpr int SBR_FRAME_LEN = 2048;
constexpr int SBR_EXT_TYPE = 13;       // extension_type of an SBR payload without CRC
constexpr int SBR_EXT_TYPE_CRC = 14;   // and with one
constexpr int SBR_CRC_BITS = 10;
constexpr u32 SBR_CRC_POLY = 0x233;   // x^10 + x^9 + x^5 + x^4 + x + 1

// Bits of |v| (0 for 0).
inline int sbr_bits64(s64 v) {
  uint64_t a = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  return a == 0 ? 0 : 64 - __builtin_clzll(a);
}

// v moved left by n bits, saturating (right for negative n).
inline s64 sbr_shift64(s64 v, int n) {
  if (v == 0) return 0;
  if (n >= 0) return sbr_bits64(v) + n >= 63 ? (v > 0 ? INT64_MAX : INT64_MIN) : v * (s64{1} << n);
  return n <= -63 ? (v < 0 ? -1 : 0) : v >> -n;
}

// a / b rounded toward minus infinity (b > 0).
inline s32 sbr_floor_div(s32 a, s32 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

enum sbr_frame_class : uint8_t { FIXFIX = 0, FIXVAR = 1, VARFIX = 2, VARVAR = 3 };

struct sbr_config {
  s32 bitrate, channels, core_rate;
  s32 trans_fac, std_bitrate;
  s32 header_time_ms;
  s32 crc;
  s32 parametric_coding;
  s32 noise_floor_offset, noise_max_level;
  s32 frame_length;
  s32 stereo_mode;
  s32 start_freq, stop_freq, freq_scale, noise_bands;
  s32 alter_scale, limiter_bands, limiter_gains, interpol_freq, smoothing_mode;
  s32 ps_enable, ps_mode;
  s32 time_coding;
  s32 dt_weight_base, dt_weight_inc;   // Q15 weights of time-direction coding for a frame's first envelope
  s32 speech;
  s32 spread, static_framing, static_env_log2;
};

struct sbr_tuning_row {
  s32 from, to, rate, channels;
  uint8_t start, start_speech, stop, stop_speech, noise_bands;
  int8_t nf_offset, nf_max;
  uint8_t stereo_mode, freq_scale;
};

struct sbr_header_data {
  uint8_t amp_res, start_freq, stop_freq, xover_band;
  uint8_t freq_scale, alter_scale, noise_bands;
  uint8_t limiter_bands, limiter_gains, interpol_freq, smoothing_mode;
};

// Frequency band tables (QMF band edges) of the standard's derivation.
struct sbr_freq_tables {
  s32 k0, k2, kx;
  s32 n_master, n_high, n_low, n_noise;
  uint8_t master[65];
  uint8_t high[65];
  uint8_t low[65];
  uint8_t noise[SBR_MAX_NOISE + 1];
};

struct sbr_frame_info {
  s32 n_env;
  s32 borders[SBR_MAX_ENV + 1];
  uint8_t freq_res[SBR_MAX_ENV];
  s32 tran_env;   // l_A, 0 when there is no transient envelope
  s32 n_noise;
  s32 noise_borders[3];
};

// The grid as the bitstream carries it.
struct sbr_grid_ctrl {
  uint8_t frame_class;
  s32 n_env;   // FIXFIX
  s32 var_border;
  s32 n_rel;
  s32 rel[4];
  s32 var_border_lead, var_border_trail;
  s32 n_rel_lead, n_rel_trail;
  s32 rel_lead[4], rel_trail[4];
  s32 pointer;
  uint8_t freq_res[SBR_MAX_ENV];
  s32 frame_start, slots;
};

// The transient detector of one channel.
struct sbr_transient_detector {
  s32 n_rows;        // n: slot rows per frame (16)
  s32 offset;        // L: the first examined row (4)
  s32 stat_window;   // X: the rows of the running level, min(SBR rate / 12000, L), at least 2
  s32 n_diff;        // n + 2 difference values per frame
  s32 e[24];         // band means per slot: 8 carried from the last call, 16 new, value / 2^e_exp
  s32 e_exp;         // in the slot energies' units
  s32 d[24];         // difference values by row, Q31
  s32 candidate;
  s32 maximum;        // Q31
  s32 split_thr;      // thousandths of natural-log units
  s64 prev_low_nrg;   // the last frame's low-band energy, value / 2^prev_low_exp
  s32 prev_low_exp;
};

// Absolute floor of the detector's running level (in slot-energy units, times the band count), so
// that a rise out of silence is judged against a small level rather than against nothing.
constexpr s64 SBR_TRANSIENT_FLOOR = 50000;

struct sbr_frame_gen_state {
  s32 static_framing, n_static_env, fixfix_res, spread_allowed;
  s32 frame_start, n_slots, middle, dmin, dmax;
  uint8_t prev_class;
  s32 spread;
  s32 n_borders, borders[16];
  s32 n_res, res[16];
  s32 n_follow, follow[16];
  s32 n_follow_res, follow_res[16];
  s32 follow_tran, follow_fill;
  sbr_grid_ctrl grid;
  sbr_frame_info info;
};

// Missing-harmonics detector of one channel: tonal components of the input's high band that the
// decoder's transposition would not reproduce (the add-harmonic flags), per SBR band of the
// high-resolution table, with an envelope compensation for the bands beside them.
struct sbr_mh_detector {
  s32 n_bands;
  s32 guide_diff[SBR_MAX_BANDS], guide_orig[SBR_MAX_BANDS];   // guides carried from segment to segment, Q11
  uint8_t prev_detect[SBR_MAX_BANDS];                         // the last frame's detections and compensations
  int8_t prev_comp[SBR_MAX_BANDS];
  uint8_t detect[SBR_MAX_BANDS];   // this frame's: what the add-harmonic flags carry
  int8_t comp[SBR_MAX_BANDS];
  s32 any;   // some band of this frame is flagged
  s32 prev_transient;
};

// Parameter set of the inverse-filtering detector (one general, one for speech): region borders of the
// transposed signal's and the input's tonality (dB-like units), energy borders and compensation, and
// the level by region for stationary and for transient frames.
struct sbr_invf_params {
  s32 borders_sbr[4];
  s32 borders_orig[4];
  s32 borders_nrg[4];
  int8_t nrg_comp[5];
  uint8_t table[5][5];   // [transposed region][input region]
  uint8_t table_tran[5][5];
};

constexpr int SBR_MAX_INVF = SBR_MAX_NOISE;   // inverse-filtering bands: the noise bands

// Per band: the regions of the last frame and the histories (oldest first) of the mean input quota, the
// mean transposed quota and the means of the strongest channels of each (Q11), with this frame's largest
// quotas and mean energy (Q31 of one channel's window at full scale).
struct sbr_invf_band {
  s32 prev_region_sbr, prev_region_orig;
  s32 hist_orig[3], hist_sbr[3], hist_strong_orig[3], hist_strong_sbr[3];
  s32 max_orig, max_sbr;
  s32 mean_nrg;
};

// Inverse-filtering detector of one channel: the level (bs_invf_mode) of each inverse-filtering band.
struct sbr_invf_detector {
  s32 n_strongest;   // strongest channels averaged per band
  const sbr_invf_params* params;
  s32 n_bands;
  uint8_t borders[SBR_MAX_INVF + 1];   // QMF channels
  sbr_invf_band band[SBR_MAX_INVF];
};

// Noise-floor estimator of one channel: noise bands, the largest level, per-band offset factors, the
// weighting of the transposed signal's tonality (all Q31), the inverse-filtering level up to which the
// floor stays at its default, and the last four levels per band (Q31, newest last) that smooth the floor
// over frames.
struct sbr_noise_floor {
  s32 n_bands;
  uint8_t borders[SBR_MAX_NOISE + 1];
  s32 max_level;
  s32 offset_factor[SBR_MAX_NOISE];
  s32 weight;
  s32 invf_threshold;
  s32 hist[4][SBR_MAX_NOISE];
  s32 hist_valid;
};

// What one channel sends of a frame: the coded envelope and noise values (levels, or balances for
// the second channel of a coupled pair, in the bitstream's units), their coding directions, and the
// values the time-differential codes of this and the next frame refer to.
struct sbr_coded {
  int16_t env[SBR_MAX_ENV][64];
  int16_t noise[2][SBR_MAX_NOISE];
  uint8_t dt_env[SBR_MAX_ENV], dt_noise[2];
  s32 amp_res;                                     // of this frame: 0 1.5 dB, 1 3 dB
  s32 balance;                                     // 1: the values are balances
  int16_t ref_env[64], ref_noise[SBR_MAX_NOISE];   // the last values sent before this frame
  int16_t last_env[64];
  s32 last_env_res, last_env_amp, last_env_valid, last_env_balance;
  int16_t last_noise[SBR_MAX_NOISE];
  s32 last_noise_valid, last_noise_balance;
};

struct sbr_channel {
  s16 qmf_state[640 - 64];   // the analysis delay line, newest sample first, as the input came
  // energies per time slot and QMF band: rows 0-7 the second half of the last analysis frame, rows
  // 8-23 this one; the coded frame is rows 0-15, with rows 16-23 as its look-ahead. A value divided by
  // 2^nrg_exp of its half (0: rows 0-7, 1: rows 8-23) is the energy of the slot's two columns in
  // squared input units.
  s32 slot_nrg[24][SBR_QMF_BANDS];
  s32 nrg_exp[2];
  s32 quota[4][SBR_QMF_BANDS];   // tonality quotas, Q11: two older and two newer segments
  s32 seg_nrg[4];                // the segments' energies, Q31 of one channel's window at full scale
  sbr_transient_detector tran;
  sbr_frame_gen_state fgen;
  sbr_invf_detector invf;
  sbr_noise_floor nf;
  uint8_t invf_mode[SBR_MAX_NOISE];
  s32 tran_mark_next;   // a transient beyond the last frame's last border marks this frame too
  s32 tran_flag;        // this frame's detector flags: the transient flag and the mark of this frame
  s32 tran_mark_this;
  sbr_mh_detector mh;
  // this frame's estimates, before quantisation: mean band energies per envelope (in the decoder's
  // QMF domain) and smoothed noise-floor levels per noise envelope
  s32 env_nrg[SBR_MAX_ENV][64];   // value / 2^env_exp of its envelope
  s32 env_exp[SBR_MAX_ENV];
  s32 noise_lvl[2][SBR_MAX_NOISE];   // Q31
  sbr_coded cd;
};

// QMF matrix of one channel and frame, in the caller's scratch area: 16-bit samples, value x 2^-exp in
// input units.
struct sbr_qmf_scratch {
  s16 re[SBR_COLS][SBR_QMF_BANDS];
  s16 im[SBR_COLS][SBR_QMF_BANDS];
  s32 exp;
};
constexpr int SBR_SCRATCH_BYTES = static_cast<int>(sizeof(sbr_qmf_scratch));

// The encoder's working area in the caller's 4 KB block: a pair's values coded apart [0] and coupled [1]
// (a pair has no PS), or the hybrid rows of both PS inputs.
union sbr_area {
  sbr_coded alt[2][2];
  ps_hybrid_rows hybrid[2];
};

// The analysis runs this many pairs behind the newest input on top of the one frame its payload waits.
constexpr int SBR_DELAY_PAIRS = 768;

struct sbr_enc {
  s32 channels;
  s32 stereo_mode;
  s32 sbr_rate;
  s32 header_period, header_countdown;
  s32 crossover_hz;
  sbr_config cfg;
  sbr_header_data header;
  sbr_freq_tables ft;
  uint8_t source_chan[SBR_QMF_BANDS];   // low-band channel each SBR channel is copied from, 255 none
  sbr_channel ch[MAX_CHANNELS];
  s16 delayed[2 * SBR_DELAY_PAIRS];   // the newest input pairs, analysed with the next frame
  sbr_coded (*alt)[2];                // two, in the caller's 4 KB area (a pair has no PS): a pair's
                                      // values coded apart [0] and coupled [1]
  s32 coupled;                        // the last pair was coupled
  s32 coupled_frames;                 // pairs coupled since open
  s32 harmonic_frames;                // channel frames with add-harmonic flags since open
  s32 dt_first_run;                   // frames just before whose first envelope went in time direction (either channel)
  uint8_t payload[SBR_PAYLOAD_BYTES];   // this frame's payload, sent with the next frame
  uint8_t pending[SBR_PAYLOAD_BYTES];   // the payload the current frame sends
  s32 pending_bytes;
  // Parametric stereo: channel 0's QMF bank analyses the left input, channel 1's the right, and
  // the one coded SBR channel is their mean.
  s32 ps_on;
  ps_enc ps;
  ps_frame_input ps_in;
  ps_hybrid_rows* ps_hybrid;   // two, in the caller's 4 KB area
};

// ---- configuration and set-up ----
int sbr_tuning_index(s32 bitrate, s32 channels, s32 core_rate);
const sbr_tuning_row* sbr_tuning_row_at(int index);
int sbr_setting_available(s32 bitrate, s32 unused, s32 channels, s32 sample_rate, s32* core_rate);
int sbr_config_defaults(sbr_config* cfg, s32 rate_ratio, s32 core_frame);
int sbr_config_adjust(sbr_config* cfg, s32 bitrate, s32 channels, s32 core_rate, s32 trans_fac, s32 std_bitrate,
                      s32 unused, s32 speech, s32 ps, s32 unused2, s32 header_time_ms);
// Opens the encoder with its working area (the pair's coding alternatives, or the PS hybrid rows, live
// there between the calls of one frame); 0, 1 for a refused configuration, 2 without a usable area.
int sbr_enc_open(sbr_enc* enc, const sbr_config* cfg, s32* bandwidth, sbr_area* area);
// Re-derives the tables and channel settings in place; the working area stays the one open was given.
int sbr_enc_reopen(sbr_enc* enc, const sbr_config* cfg, s32* bandwidth);
void sbr_enc_close(sbr_enc* enc);
// Derives the frequency band tables for the header at the SBR rate; 0, or 1 when they are refused.
int sbr_freq_tables_build(sbr_freq_tables* ft, const sbr_header_data* h, s32 sbr_rate);
s32 sbr_header_period(s32 header_time_ms, s32 sbr_rate, s32 frame_length);

// ---- frame processing ----
// One frame's payload while it is written: the bit buffer on the 256-byte payload, whether the frame
// carries the header, the CRC flag, and at the end its bits and bytes (0 bytes when it outgrew the
// buffer: the frame then carries none).
struct sbr_payload {
  aac_bitbuf bb;
  s32 header;
  s32 crc;
  s32 bits;
  s32 bytes;
};
// Opens the payload on buf, keeping room in front for the extension type and, when `crc`, the CRC
// word. Always 0.
int sbr_payload_begin(sbr_payload* p, uint8_t* buf, int crc);
// Pads the payload to a whole byte counting the extension type, then writes the type (with the CRC
// over everything after the CRC word); returns its bytes (0 when it outgrew the buffer).
int sbr_payload_end(sbr_payload* p);
// CRC-10 of `bits` bits of buf from bit first_bit (most significant bit of a byte first).
u32 sbr_crc10(const uint8_t* buf, int first_bit, int bits);
// The frame's analysis and coding into the opened payload: QMF analysis of each input channel (both
// for PS, whose analysis runs on them before channel 0 becomes their mean), slot energies, tonality,
// transient detection and the grid, the detectors and estimation, and the channel element. Always 0.
int sbr_extract_envelope(const s16* input, int stride, sbr_enc* enc, const sbr_header_data* header_data, int channels,
                         ps_enc* ps, sbr_payload* payload, sbr_qmf_scratch* q);
// Analyses one frame of 2048 interleaved pairs (stride 2) with `scratch` (SBR_SCRATCH_BYTES, 4-byte
// aligned) and returns in `out` the payload the frame carries (that of the previous analysis, so
// that the envelopes meet the core samples they describe after the core's delay); *bytes 0 when
// the frame carries none. Always returns 0.
int sbr_enc_frame(sbr_enc* enc, const s16* input, int stride, int* bytes, uint8_t* out, int force_header,
                  void* scratch);
// Payload writers; each returns the bits it wrote. The single channel element carries the PS data
// in its extended data when PS is on; a pair is coupled (level and balance) or coded apart.
int sbrenc_write_header(aac_bitbuf* bb, const sbr_header_data* h, int send);
int sbrenc_write_grid(aac_bitbuf* bb, const sbr_grid_ctrl* g);
int sbrenc_write_dtdf(aac_bitbuf* bb, const sbr_coded* cd, const sbr_frame_info* fi);
int sbrenc_write_invf(aac_bitbuf* bb, const sbr_channel* ch, int n_noise);
int sbrenc_write_envelope(aac_bitbuf* bb, const sbr_coded* cd, const sbr_frame_info* fi, const sbr_freq_tables* ft);
int sbrenc_write_noise(aac_bitbuf* bb, const sbr_coded* cd, const sbr_frame_info* fi, int n_noise);
int sbrenc_write_add_harmonics(aac_bitbuf* bb, const sbr_channel* ch, int n_high);
// The SBR extended data of a single channel element: the PS data when PS is on, else one 0 bit.
int sbrenc_write_extension(aac_bitbuf* bb, ps_enc* ps, int independent);
int sbrenc_write_channel_data(aac_bitbuf* bb, const sbr_enc* enc, const sbr_channel* ch, const sbr_coded* cd);
int sbrenc_write_sce(aac_bitbuf* bb, sbr_enc* enc, int header, int independent);
int sbrenc_write_cpe(aac_bitbuf* bb, const sbr_enc* enc, int header, const sbr_coded* left, const sbr_coded* right,
                     int coupled);
// The bits sbrenc_write_cpe would write, leaving the buffer and its bytes as they were.
int sbrenc_count_cpe(const aac_bitbuf* bb, const sbr_enc* enc, int header, const sbr_coded* left,
                     const sbr_coded* right, int coupled);
// Coupled values of a pair: the level of the mean and the balance of left over right, for an envelope
// (1.5 dB steps when fine) and for a noise floor; the balance in bitstream units (half the balance).
int sbr_coupled_env_level(s32 left, s32 left_exp, s32 right, s32 right_exp, int fine);
int sbr_coupled_balance(s32 left, s32 left_exp, s32 right, s32 right_exp, int fine);
int sbr_coupled_noise_level(s32 left, s32 right);
int sbr_coupled_noise_balance(s32 left, s32 right);
// The envelope value of a band energy energy / 2^exp (in the decoder's QMF domain): from A =
// fx_ld4(energy) + 4 (31 - exp), the quarter-log2 of the energy, floor((a max(0, A - 24) + 2) / 4)
// with a = 2 for 1.5 dB steps and 1 for 3 dB: a log2(energy / 64) rounded half up, 0 up to 64.
int sbr_env_value(s32 energy, s32 exp, int fine);
// The slot rows [s0, s1) of envelope e of the frame's information: its borders, one slot less at the end
// for the envelope just before the transient envelope.
void sbr_envelope_span(const sbr_frame_info* fi, int e, int* s0, int* s1);
// The first QMF channel of band j of a frequency table (high or low resolution) an envelope's energy
// takes: the band's lowest, but for a first band of at least 2 (high resolution) or 3 (low) channels the
// one above.
int sbr_band_first_channel(const uint8_t* tab, int j, int high_res);
// A coupled pair's detector results joined (position or split decision, transient flag), so that the
// left channel's result decides the grid both share.
void sbr_join_results(s32 left[2], s32 right[2]);
// The code value of a noise-floor level (Q31, a quarter of the noise-to-tonal ratio): floor((18 -
// fx_ld4(level)) / 4), at most 30; a decoder's 2^(6 - value) is then the ratio within -0.75 and +0.25
// octaves.
int sbr_noise_value(s32 level);
// floor(8 log2 v) of a positive value (v <= 0 taken as 1), exact: the normalised mantissa against the
// eighth-octave steps.
s32 sbr_log2_8(uint64_t v);
// A segment's energy (the channels' window energies summed, in squared QMF sample units at the block
// exponent `exp`) in Q31 units of one channel's window at the largest sample the bank can give,
// saturated.
s32 sbr_segment_energy(s64 sum, s32 exp);
// The transient marks of the channel's frame from its detector result (position, flag) on the frame's
// grid: this frame when the transient lies before the last envelope border (or the last frame carried a
// mark over), else the next frame. The inverse-filtering detector takes the next-frame mark, the
// noise-floor estimator this frame's.
void sbr_transient_marks(sbr_channel* ch, const s32 result[2], s32* this_frame, s32* next_frame);
// Payload of a silent frame: what the first frame carries. Called by open.
void sbr_enc_prime(sbr_enc* enc, void* scratch);

// 64-band complex analysis of channel c's frame (the pairs held from the last call, then the input's
// first 2048 - SBR_DELAY_PAIRS samples, every stride-th value), 32 columns of 64 new samples each: the
// samples and the delay line taken to their common headroom (at most 15 bits) through the Q15 prototype
// (128 phases of 5 taps) and the modulation, out as 16-bit samples with the block exponent q->exp.
void sbr_qmf_analysis(sbr_enc* enc, int c, sbr_qmf_scratch* q, const s16* in, int stride);
// The analysis bank's modulation runs in AVX2 where the host has it, else in portable code; both give the
// same values. `sbrenc_avx2` says which form runs; tests select the portable one to compare the two.
extern bool sbrenc_avx2;
void sbrenc_select_portable(bool portable);
// Tonality quota (Q11) of QMF channel k over one 16-column segment: a second-order complex predictor by
// the covariance method (first-order when the determinant is not positive) fitted on the last 14
// columns, the explained energy P over the rest, P 2048 / (E - P + 2048), on the sums normalised to a
// common headroom; 0 when the window is silent or needs more than 22 bits of normalisation. *energy: the
// window's energy in squared sample units.
s32 sbr_tonality_quota(const s16 (*re)[SBR_QMF_BANDS], const s16 (*im)[SBR_QMF_BANDS], int k, s64* energy);
// One slot's energies from its two QMF columns: (re1^2 + im1^2 + re2^2 + im2^2) / 2 per band,
// saturated.
void sbr_slot_energies(const s16 (*re)[SBR_QMF_BANDS], const s16 (*im)[SBR_QMF_BANDS], s32* out);

// ---- analysis tools ----
// The detector over the inverse-filtering bands `borders` (n_bands + 1 QMF channels), averaging the
// n_strongest strongest channels, with the speech parameter set when `speech`. reset takes new borders.
void sbrenc_invf_create(sbr_invf_detector* d, const uint8_t* borders, int n_bands, int n_strongest, int speech);
void sbrenc_invf_reset(sbr_invf_detector* d, const uint8_t* borders, int n_bands);
// The levels of one frame from the quota segments [start, stop) of `quota` (the source channel of each
// QMF channel, 255 none) in a transient frame or not.
// Quotas (Q11) and energies (Q31 units of one channel's window at full scale) per segment.
void sbrenc_invf_detect(sbr_invf_detector* d, const s32 (*quota)[SBR_QMF_BANDS], const s32* energy,
                        const uint8_t* source, int start, int stop, int transient, uint8_t* levels);
// The estimator with its largest level and band offset (dB) over the noise bands of the low-resolution
// table `low` (n_low bands) at noise_bands per octave; 1 when the noise bands cannot be formed.
int sbrenc_nf_create(sbr_noise_floor* nf, s32 max_level_db, s32 offset_db, const uint8_t* low, int n_low,
                     s32 noise_bands, int speech);
// The noise bands: round(noise_bands x log2 of the table's span) of them (at least 1), each taking the
// remaining table bands over the remaining noise bands from the bottom; 1 when the table has too few.
int sbrenc_nf_bands(sbr_noise_floor* nf, const uint8_t* low, int n_low, s32 noise_bands);
// The levels of each noise envelope of the frame (segments from `start`: one envelope over two, or one
// each), from the quotas, the missing-harmonics flag and the inverse-filtering levels, smoothed over the
// frames unless the frame is marked as a transient one; quotas Q11, levels Q31.
void sbrenc_nf_estimate(sbr_noise_floor* nf, const sbr_frame_info* fi, const s32 (*quota)[SBR_QMF_BANDS],
                        const uint8_t* source, int harmonics, int transient, int start, const uint8_t* invf_levels,
                        s32 (*levels)[SBR_MAX_NOISE]);
void sbrenc_mh_create(sbr_mh_detector* d, int n_bands);
// A new band count keeps the old values aligned at the top and starts the new low bands cleared.
void sbrenc_mh_reset(sbr_mh_detector* d, int n_bands);
// One frame: the tonality quotas (Q11) of the coded frame's two segments (`quota` rows, oldest first), the
// source channel of each QMF channel (255 none), the band edges (n_bands + 1) and whether the frame
// has a transient. Fills d->detect, d->comp and d->any.
void sbrenc_mh_detect(sbr_mh_detector* d, const s32 (*quota)[SBR_QMF_BANDS], int segments, const uint8_t* source,
                      const uint8_t* edges, int n_bands, int transient);

// ---- time/frequency grid ----
void sbr_transient_open(sbr_transient_detector* t, s32 frame_length, s32 sbr_rate, s32 channels, s32 bitrate);
void sbr_transient_reset_split(sbr_transient_detector* t, s32 frame_length, s32 sbr_rate, s32 channels, s32 bitrate);
// Slot energies of the coded frame and its look-ahead (24 rows, rows 0-7 at the first exponent, 8-23
// at the second; the 16 new ones are rows 8-23); result (position from the examined offset, 1) or (0, 0).
void sbr_transient_detect(sbr_transient_detector* t, const s32 slot_nrg[][SBR_QMF_BANDS], const s32 exps[2],
                          int first_band, int end_band, s32 result[2]);
// The same rows; writes the split decision into result[0] when result[1] (a transient) is clear.
void sbr_frame_split(sbr_transient_detector* t, const s32 slot_nrg[][SBR_QMF_BANDS], const s32 exps[2],
                     const uint8_t* high, int n_high, int first_band, s32 result[2]);
void sbr_frame_gen_open(sbr_frame_gen_state* g, s32 spread, s32 n_static_env, s32 static_framing, s32 slots,
                        s32 fixfix_res);
const sbr_frame_info* sbr_frame_gen(sbr_frame_gen_state* g, const s32 result[2]);
uint8_t sbr_frame_class_next(uint8_t prev, s32 transient, s32 spread);
void sbr_fill_before(sbr_frame_gen_state* g, s32 dmax, s32 bmin, s32 r);
void sbr_fill_after(sbr_frame_gen_state* g, s32 dmax, s32 bmax, s32 fmax, s32* remaining, s32* parts);
void sbr_fill_between(sbr_frame_gen_state* g, s32 bmin, s32 dmin, s32 dmax, s32* n_lead);
void sbr_spread_or_trim(sbr_frame_gen_state* g, s32* parts);
void sbr_grid_from_borders(sbr_frame_gen_state* g, uint8_t frame_class, s32 i_cmon, s32 i_tran, s32 n_lead);
void sbr_grid_to_frame_info(const sbr_grid_ctrl* gr, sbr_frame_info* fi);

}   // namespace aacenc

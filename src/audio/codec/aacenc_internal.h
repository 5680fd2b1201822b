// Records and stage entry points of the AAC-LC encoder core: psychoacoustic model, quantisation and
// rate control, bit counting and the raw data block writer. Only the encoder's own files include this.
#pragma once

#include <cstdint>

#include "aacenc_fixmath.h"

namespace aacenc {

constexpr int FRAME_LEN = 1024;
constexpr int SHORT_LEN = 128;
constexpr int TRANS_FAC = 8;
constexpr int MAX_CHANNELS = 2;
constexpr int MAX_ELEMENTS = 3;
constexpr int MAX_SFB_LONG = 51;
constexpr int MAX_SFB_SHORT = 15;
constexpr int MAX_GROUPED_SFB = 60;
constexpr int MAX_SECTIONS = 60;
constexpr int HISTORY_LEN = 1600;   // buffered samples a long window spans besides the new 448
constexpr int LOOKAHEAD = 448;
constexpr int INVALID_BITS = 0x1fffffff;
constexpr int MAX_CH_BITS = 6144;
constexpr int MAX_QUANT = 8191;

enum window_seq : s32 { LONG_WINDOW = 0, START_WINDOW = 1, SHORT_WINDOW = 2, STOP_WINDOW = 3 };
enum element_type : uint8_t { EL_SCE = 0, EL_CPE = 1, EL_CCE = 2, EL_LFE = 3, EL_DSE = 4 };

// ---- psychoacoustic configuration --------------------------------------------------------------
// The configuration of one block type: the long and the short record share this field order, over
// BANDS bands.
template <int N>
struct psy_config_bands {
  static constexpr int BANDS = N;
  s32 sfb_cnt;
  s32 sfb_active;
  s32 sfb_offset[N + 1];
  s32 sfb_thr_quiet[N];
  s32 max_allowed_increase;
  s32 min_remaining_thr_factor;
  s32 lowpass_line;
  s32 clip_energy;
  s32 ratio;
  s32 mask_low[N];
  s32 mask_high[N];
  s32 mask_low_spr_en[N];
  s32 mask_high_spr_en[N];
  s32 sfb_min_snr[N];
};
struct psy_config_long : psy_config_bands<MAX_SFB_LONG> {};
struct psy_config_short : psy_config_bands<MAX_SFB_SHORT> {};

// The band layout of a rate; 1 for a rate without one (or, for the short record, a long block type).
int aacenc_init_sfb_table(s32 rate, int block_type, psy_config_long* cfg);
int aacenc_init_sfb_table(s32 rate, int block_type, psy_config_short* cfg);
int aacenc_init_psy_config_long(s32 bitrate, s32 rate, s32 bandwidth, psy_config_long* cfg);
int aacenc_init_psy_config_short(s32 bitrate, s32 rate, s32 bandwidth, psy_config_short* cfg);
int aacenc_update_psy_config_long(s32 bitrate, s32 rate, psy_config_long* cfg);
int aacenc_update_psy_config_short(s32 bitrate, s32 rate, psy_config_short* cfg);
// The steps of the two: each band's Bark position (0.01 Bark, the mean of its edges' values), the
// threshold in quiet by Bark, the masking slopes (15/30 dB per Bark; for the spread energies by block
// type and bit rate per channel) and the minimum SNR of the active bands (0.8 above them, up to sfb_cnt).
void aacenc_init_barc_values(int sfb_cnt, const s32* offset, int lines, s32 rate, s32* barc);
void aacenc_init_thr_quiet(int sfb_cnt, const s32* offset, const s32* barc, s32* thr_quiet);
void aacenc_init_spreading(int sfb_cnt, const s32* barc, s32* mask_low, s32* mask_high, s32* mask_low_spr,
                           s32* mask_high_spr, s32 bitrate, int block_type);
void aacenc_init_min_snr(s32 bitrate, s32 rate, int lines, const s32* offset, const s32* barc, int sfb_active,
                         int sfb_cnt, s32* min_snr);
// The scalefactor band start lines of a rate (long or short windows), nullptr for an unknown rate.
const uint16_t* aacenc_sfb_offsets(s32 rate, bool short_window, int* count);

// ---- block switching ---------------------------------------------------------------------------
struct block_switch_ctrl {
  s32 last_window_sequence;
  s32 window_sequence;
  s32 next_window_sequence;
  s32 attack;
  s32 last_attack;
  s32 last_attack_index;
  s32 attack_index;
  s32 no_of_groups;
  s32 group_len[TRANS_FAC];
  s32 window_nrg[2][TRANS_FAC];   // [0] previous frame, [1] current
  s32 window_nrg_f[2][TRANS_FAC];
  s32 iir_states[2];
  s32 max_window_nrg;
  s32 acc_window_nrg;
};

int aacenc_block_switch_init(block_switch_ctrl* bs);
int aacenc_block_switch(block_switch_ctrl* bs, const s16* input, int stride);
int aacenc_block_switch_sync(block_switch_ctrl* left, block_switch_ctrl* right, int channels, int common_window);
void aacenc_calc_window_energy(block_switch_ctrl* bs, const s16* input, int stride, int frame_lines);

// ---- temporal noise shaping --------------------------------------------------------------------
constexpr int TNS_MAX_ORDER = 12;
constexpr int TNS_MAX_ORDER_SHORT = 5;

struct tns_params {
  s32 thresh_on;   // prediction gain threshold x100
  s32 lpc_start_freq;
  s32 lpc_stop_freq;
  s32 tns_time_resolution;
};

struct tns_config {
  s32 tns_active;
  s32 tns_max_sfb;
  s32 max_order;
  s32 tns_start_freq;
  s32 coef_res;
  tns_params conf_tab;
  s32 acf_window[TNS_MAX_ORDER + 1];
  s32 tns_start_band, tns_start_line;
  s32 tns_stop_band, tns_stop_line;
  s32 lpc_start_band, lpc_start_line;
  s32 lpc_stop_band, lpc_stop_line;
  s32 tns_ratio_patch_lowest_cb;
  s32 tns_modify_begin_cb;
  s32 thresh_on;
  const s32* sfb_offset;   // band layout of the psychoacoustic configuration it was built for
};

struct tns_subblock {
  s32 tns_active;
  s32 par_coeff[TNS_MAX_ORDER];
  s32 pred_gain;
};

struct tns_data {
  tns_subblock sub[TRANS_FAC];   // long windows use sub[0]
};

struct tns_info {
  s32 tns_active[TRANS_FAC];
  s32 coef_res[TRANS_FAC];
  s32 length[TRANS_FAC];
  s32 order[TRANS_FAC];
  s32 coef[TRANS_FAC * TNS_MAX_ORDER_SHORT];
};

int aacenc_tns_config_long(s32 bitrate, s32 rate, s32 channels, tns_config* tc, const psy_config_long* pc, int active);
int aacenc_tns_config_short(s32 bitrate, s32 rate, s32 channels, tns_config* tc, const psy_config_short* pc,
                            int active);
// Only the bit-rate parameters and the lag window, for a configuration made by the calls above.
void aacenc_tns_reconfig_long(s32 bitrate, s32 rate, s32 channels, tns_config* tc);
void aacenc_tns_reconfig_short(s32 bitrate, s32 rate, s32 channels, tns_config* tc);
int aacenc_freq_to_band(s32 freq, s32 rate, int band_count, const s32* band_offset);
// The bit-rate parameters of a block type (left as they are outside 4000-320000 bit/s per channel).
void aacenc_tns_param(tns_params* out, s32 bitrate_per_ch, s32 channels, int block_type);
// Gaussian lag window of `size` lags for the time resolution, Q31.
void aacenc_tns_gauss_window(s32* win, int size, s32 rate, int block_type, s32 time_res);
// Reflection coefficients from the autocorrelation lags (windowed by the lag window); returns the
// prediction gain x100, 0 when the recursion is unstable or the error too small.
s32 aacenc_tns_calc_filter(const s32* r_in, const s32* lag_window, int order, s32* parcor);
int aacenc_tns_max_bands(s32 rate, int block_type, s32* out);
int aacenc_tns_detect(tns_data* td, const tns_config* tc, s32* scratch, int sfb_cnt, const s32* spectrum, int subblock,
                      int block_type, const s32* sfb_energy);
void aacenc_tns_sync(tns_data* dst, const tns_data* src, const tns_config* tc, int subblock, int block_type);
int aacenc_tns_encode(tns_info* ti, const tns_data* td, int sfb_cnt, const tns_config* tc, int lowpass_line,
                      s32* spectrum, int subblock, int block_type);
void aacenc_tns_filter(s32* spectrum, int lines, const s32* coef, int order);

// ---- transform ---------------------------------------------------------------------------------
void aacenc_transform(s16* history, s32* spectrum, int stride, const s16* input, int window_sequence, s32* mdct_scale);
// In-place complex FFT of `points` (re, im) pairs scaled by 1 / points, with `scratch` of the same size:
// 8, 32, 128, 512 points start with a radix-8 stage, 4, 16, 64 (aacenc_cfft_radix4) with a radix-4
// one; the rest are radix-4 stages. 1 (nothing done) for any other size.
int aacenc_cfft(s32* data, s32* scratch, int points);
int aacenc_cfft_radix4(s32* data, s32* scratch, int points);
// DCT-IV of n = 1024 or 128 folded values in place around an n/2-point complex FFT (scratch: n values).
void aacenc_mdct_core(s32* data, const s32* pre, const s32* post, int n, int log2n, s32* scratch);

// ---- psychoacoustic per-channel state and output -----------------------------------------------
struct psy_data {
  block_switch_ctrl bs;
  s16 history[HISTORY_LEN];
  s32 mdct_scale;
  s32 mdct_scale_nm1;
  s32 sfb_threshold_nm1[MAX_SFB_LONG];
  // per-frame work (long: first 51 entries; short: window w at 15 * w, later grouped)
  s32 sfb_energy[MAX_GROUPED_SFB * 2];
  s32 sfb_energy_mid[MAX_GROUPED_SFB * 2];   // of the pair, kept with its first channel
  s32 sfb_energy_side[MAX_GROUPED_SFB * 2];
  s32 sfb_threshold[MAX_GROUPED_SFB * 2];
  s32 sfb_spread_energy[MAX_GROUPED_SFB * 2];
  s32 sfb_energy_sum, sfb_energy_sum_ms;
  s32 sfb_energy_sum_short[TRANS_FAC], sfb_energy_sum_ms_short[TRANS_FAC];
  s32 mdct_spectrum[FRAME_LEN];
  s32 lfe;
};

struct psy_out_channel {
  s32 sfb_cnt;
  s32 sfb_per_group;
  s32 max_sfb_per_group;
  s32 window_sequence;
  s32 window_shape;
  u32 grouping_mask;
  s32 sfb_offset[MAX_GROUPED_SFB + 1];
  s32* sfb_energy;
  s32* sfb_spread_energy;
  s32* sfb_threshold;
  s32* mdct_spectrum;
  s32 mdct_scale;
  s32 sfb_en_sum_lr;
  s32 sfb_en_sum_ms;
  s32 sfb_min_snr[MAX_GROUPED_SFB];
  tns_info tns;
};

struct psy_out_element {
  s32 common_window;
  s32 ms_digest;
  s32 ms_mask[MAX_GROUPED_SFB];
  s32 stereo_weight;
};

void aacenc_calc_band_energy(const s32* spectrum, const s32* offset, int n, s32* energy, s32* total);
void aacenc_calc_band_energy_ms(const s32* left, const s32* right, const s32* offset, int n, s32* mid, s32* mid_total,
                                s32* side, s32* side_total);
void aacenc_spreading_max(int n, const s32* mask_low, const s32* mask_high, s32* spread);
void aacenc_pre_echo_control(s32* thr_nm1, int n, s32 min_remaining, s32* thr, s32 scale, s32 scale_nm1);
void aacenc_tns_lower_thresholds(int start, int stop, int active, s32* thr);
void aacenc_ms_decision(s32* thr_l, s32* thr_r, s32* spr_l, s32* spr_r, s32* en_l, s32* en_r, const s32* en_m,
                        const s32* en_s, s32* digest, s32* mask, int sfb_cnt, int sfb_per_group, int max_sfb_per_group,
                        const s32* offset, s32* spec_l, s32* spec_r, s32* weight);
void aacenc_group_short_data(s32* spectrum, s32* thr, s32* en, s32* en_mid, s32* en_side, s32* spr, int sfb_per_window,
                             const s32* short_offset, const s32* short_min_snr, s32* grouped_offset,
                             s32* max_sfb_per_group, s32* grouped_min_snr, int no_of_groups, const s32* group_len);

// ---- element layout ----------------------------------------------------------------------------
struct aac_element {
  uint8_t type;
  uint8_t instance_tag;
  uint8_t n_channels;
  uint8_t channel_index[2];
};

struct aac_el_info {
  uint8_t mode;   // 1 mono, 2 dual mono, 3 stereo
  int n_channels;
  int n_elements;
  aac_element el[MAX_ELEMENTS];
};

// The psychoacoustic model of one element: block switching, transform, per window the band energies,
// TNS and thresholds, grouping, the M/S decision of a pair, and the channels' output records.
void aac_psy_main(int stride, const aac_element* el, const s16* input, psy_data* pd[], tns_data* td[],
                  const tns_config* tc_long, const tns_config* tc_short, const psy_config_long* cl,
                  const psy_config_short* cs, psy_out_channel* out[], psy_out_element* out_el, s32* scratch);
// The channel's output record from its psychoacoustic data (a short-window channel grouped already: its
// grouped offsets, band count per group, max_sfb_per_group and minimum SNRs are in out) at the element's
// spectrum scale.
void aacenc_build_psy_out(psy_data* pd, const psy_config_long* cl, const psy_config_short* cs, s32 scale,
                          psy_out_channel* out);

// ---- threshold adaptation ----------------------------------------------------------------------
struct pe_chan_data {
  s32 sfb_ld_energy[MAX_GROUPED_SFB];
  s32 sfb_n_lines[MAX_GROUPED_SFB];
  s32 sfb_pe[MAX_GROUPED_SFB];
  s32 sfb_const_part[MAX_GROUPED_SFB];
  s32 sfb_n_active_lines[MAX_GROUPED_SFB];
  s32 pe;
  s32 const_part;
  s32 n_active_lines;
};

struct pe_data {
  pe_chan_data ch[MAX_CHANNELS];
  s32 pe;
  s32 const_part;
  s32 n_active_lines;
  s32 offset;
};

struct bres_param {
  s32 clip_save_low, clip_save_high, min_bit_save, max_bit_save;
  s32 clip_spend_low, clip_spend_high, min_bits_spend, max_bits_spend;
};

struct adj_thr_element {
  s32 pe_min, pe_max, pe_offset;
  uint8_t modify_min_snr;
  s32 start_sfb_long, start_sfb_short;
  s32 max_red, start_ratio, max_ratio, red_ratio_fac, red_offs;
  s32 pe_last;
  s32 dyn_bits_last;
  s32 pe_correction;
};

struct adj_thr_params {
  bres_param bres_long, bres_short;
  pe_data* pe;   // the PE record the elements' adjustment works in (none: the caller's own)
  adj_thr_element el[MAX_ELEMENTS];
};

struct aac_el_bits {
  s32 average_bits;
  s32 max_bit_res_bits;
  s32 max_bits;
  s32 bit_res_level;
  s32 relative_bits;   // Q15 share
  s32 ch_bitrate;
};

struct aac_el_bits;
// The curves, and per element entry its state from the entry's bit rate (the only field read of the
// element bit records); `pe` the PE record the adjustment works in.
void aacenc_adj_thr_init(adj_thr_params* p, s32 mean_pe, int n_entries, const aac_el_bits* el_bits, pe_data* pe);
void aacenc_adjust_thresholds(adj_thr_params* p, adj_thr_element* el, psy_out_channel* psy_ch[],
                              psy_out_element* psy_el, s32 ch_bit_distribution[],
                              const s32 (*sfb_form_factor)[MAX_GROUPED_SFB],
                              const s32 (*sfb_n_relevant_lines)[MAX_GROUPED_SFB], int n_channels, s32* el_pe,
                              s32 average_bits, s32 bit_res_level, s32 max_bit_res_bits, s32 max_bit_fac,
                              s32 side_info_bits, pe_data* pe);
void aacenc_adj_thr_set_dyn_bits(adj_thr_element* el, s32 dyn_bits);

// The steps of aacenc_adjust_thresholds. Hole-avoidance flags per channel and band: a band may keep
// its threshold at the minimum SNR (inactive), does (active), or may become a hole (none).
enum ah_flag : s32 { NO_AH = 0, AH_INACTIVE = 1, AH_ACTIVE = 2 };
// Log-energies and relevant line counts of the bands above their thresholds; the element's PE offset.
void aacenc_prepare_sfb_pe(pe_data* pe, psy_out_channel* psy_ch[], const s32 (*n_lines)[MAX_GROUPED_SFB],
                           int n_channels, s32 pe_offset);
// Band, channel and element PE, constant part and active lines for the present thresholds.
void aacenc_calc_sfb_pe(pe_data* pe, psy_out_channel* psy_ch[], int n_channels);
// Raises the thresholds until the element's PE meets desired_pe (pe holds the element's PE data).
void aacenc_adapt_thr_to_pe(psy_out_channel* psy_ch[], psy_out_element* psy_el, int n_channels, pe_data* pe,
                            const adj_thr_element* el, s32 desired_pe);
// Spread energies weighted, minimum SNRs adapted (peaks, dips, M/S bands), and the flags.
void aacenc_init_ah_flags(psy_out_channel* psy_ch[], psy_out_element* psy_el, int n_channels,
                          s32 (*ah)[MAX_GROUPED_SFB], const adj_thr_element* el);
// thr = (thr^(1/4) + red)^4 for every band below its energy, held at minimum SNR x energy where the band
// may avoid a hole (its flag then active); thr_exp holds the quarter powers of the thresholds.
void aacenc_reduce_thresholds(psy_out_channel* psy_ch[], int n_channels, s32 (*ah)[MAX_GROUPED_SFB],
                              s32 (*thr_exp)[MAX_GROUPED_SFB], s32 red);
// Turns bands into holes (threshold twice the energy), M/S sides first, then the weakest bands from the top,
// until the PE falls below desired_pe.
void aacenc_allow_more_holes(psy_out_channel* psy_ch[], psy_out_element* psy_el, int n_channels, pe_data* pe,
                             s32 (*ah)[MAX_GROUPED_SFB], const adj_thr_element* el, s32 desired_pe);

// ---- scalefactors and quantisation ---------------------------------------------------------------
void aacenc_calc_form_factor(s32 (*form_factor)[MAX_GROUPED_SFB], s32 (*n_lines)[MAX_GROUPED_SFB],
                             psy_out_channel* psy_ch[], int n_channels);
void aacenc_estimate_scalefactors(psy_out_channel* psy_ch[], s16 (*scf)[MAX_GROUPED_SFB], s32* global_gain,
                                  const s32 (*form_factor)[MAX_GROUPED_SFB], const s32 (*n_lines)[MAX_GROUPED_SFB],
                                  int n_channels, int level, const s32* min_scf);
s32 aacenc_quantise_lines(s32 scf, int n, const s32* spectrum, s16* out);
s32 aacenc_calc_sfb_dist(const s32* spectrum, int n, s32 scf);
s32 aacenc_quantise_spectrum(int sfb_cnt, int sfb_per_group, int max_sfb_per_group, const s32* sfb_offset,
                             const s16* scf, s32 global_gain, const s32* spectrum, s16* quant);
int aacenc_scf_bits(int delta);

constexpr s16 SCF_INVALID = -32768;   // a band without scalefactor during the search

// Per-band working record of a channel's scalefactor search.
struct scf_band {
  const s32* spec;
  s32 width;
  s32 thr;
  s32 energy;
  s32 ff;
  s32 n_lines;
  s32 lower;   // the spectral peak's bound: no scalefactor below it
  s32 dist;    // distortion at the present scalefactor
  s32 smallest_tried;
  s32 const_part;   // -2^31: not yet computed
  s32 last_left, last_right;
  s32 last_pe_change;
};
// Both walk the valid bands of sf (SCF_INVALID elsewhere) in coding order (order[0..count)), lowering
// scalefactors where the distortion drops for a PE cost (running, in/out) below 10: single bands toward
// their neighbours, then runs of bands together to one level (a run is refused when any member would
// exceed its threshold or the sum of distortions would not drop).
void aacenc_assimilate_single_scf(s16* sf, scf_band* bands, const int* order, int count, s32* running);
void aacenc_assimilate_multiple_scf(s16* sf, scf_band* bands, const int* order, int count, s32* running);

// ---- bit counting and sectioning -----------------------------------------------------------------
struct section_info {
  s32 codebook;
  s32 sfb_start;
  s32 sfb_cnt;
  s32 section_bits;
};

struct section_data {
  s32 block_type;
  s32 no_of_groups;
  s32 sfb_cnt;
  s32 max_sfb_per_group;
  s32 sfb_per_group;
  s32 no_of_sections;
  section_info section[MAX_SECTIONS * 2];
  s32 side_info_bits;
  s32 huffman_bits;
  s32 scalefac_bits;
  s32 first_scf;
};

void aacenc_init_side_info_tables();
void aacenc_bit_count(const s16* values, int width, int max_val, s32* bits);
s32 aacenc_dyn_bit_count(const s16* quant, const s16* max_value_in_sfb, const s16* scf, int block_type, int sfb_cnt,
                         int max_sfb_per_group, int sfb_per_group, const s32* sfb_offset, section_data* sd);
// The count functions by a band's largest value: each fills bits[] of the codebooks that can hold
// it (1-11, 3-11, 5-11, 7-11, 9-11, 11, 11 with escapes) and marks the others invalid.
using aacenc_count_fn = void (*)(const s16* values, int width, s32* bits);
void aacenc_count_1_11(const s16* values, int width, s32* bits);
void aacenc_count_3_11(const s16* values, int width, s32* bits);
void aacenc_count_5_11(const s16* values, int width, s32* bits);
void aacenc_count_7_11(const s16* values, int width, s32* bits);
void aacenc_count_9_11(const s16* values, int width, s32* bits);
void aacenc_count_11(const s16* values, int width, s32* bits);
void aacenc_count_esc(const s16* values, int width, s32* bits);
// The sections of one window group (bands group_base .. group_base + max_sfb - 1) appended to sd.
void aacenc_noiseless_counter(section_data* sd, const s16* quant, const s16* max_value, int block_type,
                              const s32* offset, int group_base, int max_sfb);
// Scalefactor bits of a section list; with delta_out, the difference each band codes.
s32 aacenc_scf_count(const section_data* sd, const s16* max_value, const s16* scf, s16* delta_out);
// The three totals of an existing section list again (after its scalefactors changed); returns their sum.
s32 aacenc_recount_sections(section_data* sd, const s16* max_value, const s16* scf, int block_type);
int aacenc_static_bit_demand(const psy_out_channel* psy_ch[], const psy_out_element* psy_el, int n_channels);
int aacenc_tns_side_bits(const tns_info* ti, int window_sequence);

// ---- bit buffer --------------------------------------------------------------------------------
struct aac_bitbuf {
  uint8_t* base;
  uint8_t* end;
  uint8_t* read;
  uint8_t* write;
  s32 read_bit_pos;
  s32 write_bit_pos;
  s32 count;
  s32 size;
};

void aac_bitbuf_create(aac_bitbuf* bb, uint8_t* base, int size);
void aac_bitbuf_create_at(aac_bitbuf* bb, uint8_t* base, int size, int start_bit);
int aac_bitbuf_write(aac_bitbuf* bb, u32 value, int n);
u32 aac_bitbuf_read(aac_bitbuf* bb, int n);
void aac_bitbuf_wind(aac_bitbuf* bb, int n);
int aac_bitbuf_count(const aac_bitbuf* bb);
// The source's bytes into the destination's storage, with the source's positions; -1 (and nothing copied)
// when the destination's storage is smaller.
int aac_bitbuf_copy(const aac_bitbuf* src, aac_bitbuf* dst);
// The record alone: both then work on the source's storage.
void aac_bitbuf_copy_state(const aac_bitbuf* src, aac_bitbuf* dst);

// The transport headers' bit writer: whole bytes go to the buffer, the bits of the byte being
// filled wait in a 32-bit accumulator (from its most significant bit). Bytes past `size` are not
// written; `overrun` says so.
struct aac_bs {
  uint8_t* buf;
  u32 size;
  u32 bytes;   // whole bytes written, counted from the buffer's start
  u32 acc;
  s32 bits;   // valid bits in the accumulator
  s32 overrun;
};

// Positioned at any bit of the buffer, with the bits already there in front of it in that byte.
void aac_bs_init(aac_bs* w, uint8_t* buf, u32 size, u32 start_bit);
// The n (up to 24) low bits of value, most significant first.
void aac_bs_put(aac_bs* w, int n, u32 value);
// To the next byte boundary with the bits the buffer already holds there, then flushed.
void aac_bs_align_keep(aac_bs* w);
// To the next byte boundary with zeros, then flushed; returns the padding bits.
int aac_bs_flush(aac_bs* w);
// The bit position from the buffer's start.
inline u32 aac_bs_pos(const aac_bs* w) { return 8 * w->bytes + static_cast<u32>(w->bits); }

int aacenc_code_values(const s16* values, int width, int codebook, aac_bitbuf* bb);
int aacenc_code_scf_delta(int delta, aac_bitbuf* bb);

// ---- quantisation and rate control -------------------------------------------------------------
struct qc_out_channel {
  s16 quant_spec[FRAME_LEN];
  s16 max_value_in_sfb[MAX_GROUPED_SFB];
  s16 scf[MAX_GROUPED_SFB];
  s32 global_gain;
  s32 mdct_scale;
  s32 grouping_mask;
  section_data sd;
  s32 window_shape;
};

struct aac_qc_el_out {
  s32 static_bits_used;
  s32 dyn_bits_used;
  s32 fill_bits;
  s32 anc_bits_used;
  s32 pe;
};

struct qc_out {
  qc_out_channel ch[MAX_CHANNELS];
  aac_qc_el_out el[MAX_ELEMENTS];
  s32 static_bits_used;
  s32 dyn_bits_used;
  s32 fill_bits;
  s32 align_bits;
  s32 anc_bits_used;
};

struct aac_qc {
  s32 frame_bits;
  s32 max_bits;
  s32 static_bits;
  s32 average_bits;
  s32 max_bit_res_bits;
  s32 qc_mode;
  s32 max_bit_fac;
  s32 padding_rest;
  s32 anc_bits;
  aac_el_bits el_bits[MAX_ELEMENTS];
  adj_thr_params adj_thr;
  s32 reservoir_violations;
};

struct qc_init {
  const aac_el_info* el_info;
  s32 max_bits;
  s32 average_bits;
  s32 bit_res;
  s32 mean_pe;
  s32 qc_mode;
  s32 max_bit_fac;
  s32 bitrate;
  s32 sample_rate;
  s32 reserve_bits;   // kept out of the reservoir so that an extension payload always fits
  pe_data* pe;        // the PE record (in the caller's 4 KB area), or none
};

// Fills the kernel (cleared first), the element bit records (reservoirs full) and the threshold
// adaptation; aac_qc_reinit does the same on a running core without clearing the kernel.
int aac_qc_init(aac_qc* qc, const qc_init* init);
int aac_qc_reinit(aac_qc* qc, const qc_init* init);
void aac_qc_frame_budget(aac_qc* qc, const aac_el_info* el_info, s32 bitrate, s32 sample_rate, s32 anc_bits,
                         s32 header_bits);
int aac_qc_element(aac_qc* qc, int n_channels, aac_el_bits* el_bits, adj_thr_element* adj, psy_out_channel* psy_ch[],
                   psy_out_element* psy_el, qc_out_channel* out_ch[], aac_qc_el_out* out_el, s32 ext_bytes);
int aac_qc_finalize(const aac_el_info* el_info, aac_qc* qc, qc_out* out);
void aac_qc_update_reservoir(const aac_el_info* el_info, aac_qc* qc, qc_out* out);
s32 aac_qc_get_reservoir(const aac_qc* qc, const aac_el_info* el_info);

// ---- raw data block writer ---------------------------------------------------------------------
int aac_write_raw_block(aac_bitbuf* bb, const aac_el_info* el_info, qc_out* qc, psy_out_channel psy_ch[],
                        psy_out_element psy_el[], const uint8_t* ext_payload, int ext_bytes);
int aac_write_fill(const uint8_t* payload, int bits, aac_bitbuf* bb);
// The bitstream side of the core: what a header the core wrote itself (ADTS or ADIF, with CRC) would
// carry. This system frames the stream in the transport layer, so own_header stays 0 and the raw data
// block writer needs nothing of it.
struct aac_bse {
  s32 sample_rate;
  s32 sf_index;
  s32 channels;
  s32 own_header;
};
// 0, or 1 for a rate without a sampling-frequency index or a channel count other than 1 or 2.
int aac_bse_init(aac_bse* bse, s32 sample_rate, s32 channels);
// One individual channel stream: global gain, ics_info unless the pair shares it, sections,
// scalefactors, TNS and the spectral data.
void aac_write_ics(aac_bitbuf* bb, int common_window, const psy_out_channel* p, const qc_out_channel* q);

}   // namespace aacenc

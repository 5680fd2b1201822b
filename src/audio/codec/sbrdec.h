// Spectral band replication (SBR) decoder of the AAC decoder: doubles the bandwidth and the rate of an
// AAC-LC core frame from the SBR payloads its fill elements carried. Single instance, no allocation.
// Only the AAC decoder's own files (and a parametric stereo stage working on its QMF matrices) include this.
#pragma once

#include <cstdint>

#include "aacdec_internal.h"
#include "psdec.h"

// Loops of exact integer sums (the same values in any order) come in a compiler-vectorised AVX2 clone
// picked at start-up from the processor.
#if defined(__x86_64__) && !defined(__clang__)
#define SBR_VEC __attribute__((target_clones("avx2", "default")))
#else
#define SBR_VEC
#endif

namespace sbrdec {

constexpr int SLOTS = 32;    // QMF slots of one frame (16 time slots of 2)
constexpr int BANDS = 64;    // synthesis bands
constexpr int LOW = 32;      // analysis bands
constexpr int T_HFGEN = 8;   // low-band slots kept from the previous frame
constexpr int T_HFADJ = 2;   // offset of the high band against the low band
constexpr int MAX_ENV = 5;
constexpr int MAX_NOISE = 5;   // noise bands
constexpr int MAX_PATCH = 8;   // room for the count the derivation may give; more than 5 is refused
constexpr int MAX_LIM = 32;

// The complex QMF matrix of one channel and frame after high-frequency generation and adjustment, in the
// order the 64-band synthesis takes it: 32-bit mantissas with one exponent, value = mantissa * 2^exp in
// 16-bit sample units. The parametric stereo stage takes and gives the same matrices (mantissas below
// 2^30 in, the full range out).
using qmf_fix_t = psdec::ps_qmf_t;
static_assert(psdec::PS_SLOTS == SLOTS && psdec::PS_BANDS == BANDS, "one QMF matrix layout");

struct header_t {
  uint8_t state;     // 0 no header, 1 header seen, 2 a frame decoded with a valid header
  uint8_t changed;   // the next header rebuilds the tables whatever it holds
  int32_t time_slots, slot_rate, frame_len, out_rate;
  int32_t channel_mode;   // 1 single channel, 2 channel pair, 4 single channel with parametric stereo
  uint8_t amp_res, start_freq, stop_freq, xover_band;
  uint8_t freq_scale, alter_scale, noise_bands;
  uint8_t limiter_bands, limiter_gains, interpol_freq, smoothing_mode;
};

struct freq_t {
  int32_t k0, k2, kx, m;
  int32_t n_master, n_high, n_low, n_noise, n_lim, n_patch;
  uint8_t master[65], high[65], low[65], noise[MAX_NOISE + 1], lim[MAX_LIM + 1];
  uint8_t patch_bands[MAX_PATCH], patch_start[MAX_PATCH];
};

struct grid_t {
  uint8_t frame_class;
  int32_t n_env, n_noise;
  int32_t l_a;   // transient envelope, -1 none
  uint8_t t_env[MAX_ENV + 1], t_noise[3], freq_res[MAX_ENV];
  uint8_t amp_res;
};

// A positive level (energy, gain, noise or sinusoid amplitude) as a normalised mantissa and an exponent:
// value = m * 2^e with m in [2^29, 2^30), or m = 0 for zero.
struct pf_t {
  int32_t m;
  int32_t e;
};

struct channel_t {
  // parsed data of this frame
  grid_t grid;
  uint8_t df_env[MAX_ENV], df_noise[2];
  uint8_t invf[MAX_NOISE];
  int16_t env[MAX_ENV][BANDS];
  int16_t noise[2][MAX_NOISE];
  uint8_t add_harmonic_flag;
  uint8_t add_harmonic[BANDS];
  // dequantised
  pf_t e_orig[MAX_ENV][BANDS];
  pf_t q_orig[2][MAX_NOISE];
  // carried from frame to frame
  uint8_t invf_prev[MAX_NOISE];
  int32_t bw[MAX_NOISE];   // chirp factors, Q31
  int16_t env_prev[BANDS];
  uint8_t freq_res_prev;
  int16_t noise_prev[MAX_NOISE];
  uint8_t sine_prev[BANDS];   // sinusoids on in the last envelope, per QMF band above k_x
  int32_t l_a_prev;           // the last frame's transient envelope equalled its envelope count
  int32_t t_end_prev;         // the last frame's final border
  int32_t kx_prev, m_prev;
  int32_t index_noise, index_sine;
  uint8_t gains_valid;
  pf_t g_hist[4][BANDS], q_hist[4][BANDS];
  int32_t deg_patched[BANDS];   // low-power mode: degree of aliasing of each high band against the one below, Q30
  uint8_t data_valid;           // e_orig / q_orig hold usable data
  // signal state
  int32_t ana[320];    // analysis delay line, newest first: the core's samples
  int32_t syn[1280];   // synthesis vector, in its own fixed scale
  // the low band of this frame's slots behind the last frame's T_HFGEN, and the high band (generated, then
  // adjusted) beside it; the imaginary rows stay zero in the low-power mode. Each block has one exponent.
  int32_t xlow_re[T_HFGEN + SLOTS][LOW], xlow_im[T_HFGEN + SLOTS][LOW];
  int32_t y_re[T_HFGEN + SLOTS][BANDS], y_im[T_HFGEN + SLOTS][BANDS];
  int32_t x_exp, y_exp;
};

// Modes: high quality (complex QMF) for a mono core, low power (real QMF, aliasing reduction) for two
// channels.
enum : uint8_t { MODE_HQ = 0, MODE_LP = 1 };

// The mode's routines.
struct routines_t {
  // 32 slots of the core's 1024 samples into 32 bands each (the real bank leaves `im` alone); returns the
  // block exponent of the slots
  int (*analysis)(channel_t* c, const int32_t* core, int32_t (*re)[LOW], int32_t (*im)[LOW]);
  // 32 slots into 64 (or 32) samples each of an output plane (the sample in the high half, saturated)
  void (*synthesis)(channel_t* c, const qmf_fix_t* x, bool half, int32_t* out);
  void (*hf_generate)(channel_t* c, const freq_t* ft, int from, int to);
  bool real_only;   // the adjustment's real-only form with the aliasing reduction
};

// Which mode a new instance takes: the core's (the rule above), or one forced whatever the core, for
// comparing the two on the same streams (tests, benchmarks, the fuzz target). The firmware leaves it at
// PATH_BY_CORE.
enum : uint8_t { PATH_BY_CORE = 0, PATH_HQ = 1, PATH_LP = 2 };
extern uint8_t path_choice;

struct instance_t {
  header_t hdr;
  freq_t ft;
  channel_t ch[2];
  uint8_t mode;
  const routines_t* ops;
  uint8_t ps_seen;   // parametric stereo data has been seen on this instance
  int32_t core_rate;
  psdec::ps_dec_t ps;
};

// For tests comparing two runs stage by stage: the open instance (null when none is) and the two QMF
// matrices of its last frame, as the syntheses took them.
const instance_t* current_instance();
const qmf_fix_t* last_matrices();

// ---- parsing (sbrdec_parse.cpp) ----
// Reads one payload into the instance; 0 ok, 1 the payload is bad (parse failure, CRC), 2 a refused header.
int parse_payload(instance_t* sbr, const aacdec_sbr_payload_t* p, int first_channel, bool downmix, bool* ps);
// CRC-10 (generator 0x233, initial 0, msb first) over `bits` bits of a reader, consuming them.
uint32_t crc10(aacdec_bitstream_t* br, int32_t bits);
// Rebuilds the frequency band tables for the header; 0 or 1 when they are refused.
int freq_tables(freq_t* ft, const header_t* h);

// x 2^sh of a 64-bit value, rounded when it shifts right, saturating to 32 bits.
inline int32_t shift_sat(int64_t x, int sh) {
  if (sh >= 0) {
    if (sh > 31) return x > 0 ? INT32_MAX : (x < 0 ? INT32_MIN : 0);
    int64_t lim = int64_t(INT32_MAX) >> sh;
    if (x > lim) return INT32_MAX;
    if (x < -lim - 1) return INT32_MIN;
    return int32_t(x * (int64_t(1) << sh));
  }
  if (sh < -62) return 0;
  return aacdec_sat32((x + (int64_t(1) << (-sh - 1))) >> -sh);
}

// ---- filter banks (sbrdec_qmf.cpp) ----
// Bits of the largest magnitude of a block (0 for an all-zero block): its headroom is 31 less that.
int block_bits(const int32_t* v, int n);
// out[i] = shift_sat(in[i], sh) for n values (out may be in).
void shift_copy(const int32_t* in, int32_t* out, int n, int sh);
void qmf_tables_init();
int qmf_analysis_hq(channel_t* c, const int32_t* core, int32_t (*re)[LOW], int32_t (*im)[LOW]);
int qmf_analysis_lp(channel_t* c, const int32_t* core, int32_t (*re)[LOW], int32_t (*im)[LOW]);
void qmf_synthesis_hq(channel_t* c, const qmf_fix_t* x, bool half, int32_t* out);
void qmf_synthesis_lp(channel_t* c, const qmf_fix_t* x, bool half, int32_t* out);

// ---- processing (sbrdec.cpp) ----
void dequantise(instance_t* sbr, int ch, bool coupled);
// Low-power mode: the gains of the high bands kx..kx+m_n-1 (indexed from kx, as the current energies and
// sinusoid levels) grouped where `deg` (by QMF band, Q30) gives a degree of aliasing against the band below.
void alias_reduce(const int32_t* deg, int kx, int m_n, const pf_t* e_curr, const pf_t* s_m, pf_t* gain);

}   // namespace sbrdec

// The SBR instance of the AAC decoder; null when none exists.
sbrdec::instance_t* aacdec_sbr_open(int32_t core_rate, int32_t frame_len, int32_t same_rate, int32_t mono);
void aacdec_sbr_set_mode(int32_t mono);
// The parametric stereo buffers in the AAC decoder's working block (none when it has no block).
psdec::ps_mem_t aacdec_ps_memory();
// 0, or 2 when SBR cannot run for this frame (the caller drops the instance and outputs the core).
int32_t aacdec_sbr_apply(sbrdec::instance_t* sbr, const aacdec_sbr_list_t* list, int32_t* pcm, int32_t* channels,
                         int32_t same_rate, int32_t downmix, int32_t frame_good);
// Merges the channel pair's envelope and noise data into channel 0 for a mono output.
void aacdec_sbr_downmix_env(sbrdec::instance_t* sbr);

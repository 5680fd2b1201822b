// The AAC-LC core instance and the encoder instance that the work memory holds.
#pragma once

#include "aacenc.h"
#include "aacenc_ds2.h"
#include "aacenc_internal.h"
#include "sbrenc.h"

namespace aacenc {

struct aac_core_config {
  s32 sample_rate;
  s32 bitrate;
  s32 channels_in;
  s32 channels_out;
  s32 bandwidth;
  s32 dual_mono;
  s32 tns;
  s32 options[6];
  s32 element_type_override;
  s32 qc_mode;
  s32 ext_reserve_bits;   // bits every frame keeps free for the SBR payload
  pe_data* pe_area;       // the PE record of the threshold adjustment, in the caller's 4 KB area
};

// Stereo pre-processing of a channel pair (narrows the stereo image at low rates).
struct aac_stprepro {
  s32 enabled;
  s32 norm_pe_fac;
  s32 impact_factor;
  s32 attack_coef, decay_coef;
  s32 avg_nrg_l, avg_nrg_r, avg_nrg_m, avg_nrg_s;
  s32 smoothed_pe;
  s32 smoothed_sm;
  s32 last_dlr;
  s32 last_nrg_lr;
  s32 atten;   // 0.01 dB
  s32 gain;    // Q31
  s32 const_atten;
  s32 max_atten;
  s32 avg_corr;
  s32 lr_low, lr_high, sm_low, sm_high, pe_low, pe_crit, pe_impact_max;
};

struct aac_core {
  aac_core_config cfg;
  aac_el_info el_info;
  psy_config_long cfg_long;
  psy_config_short cfg_short;
  tns_config tns_long, tns_short;
  psy_data psy[MAX_CHANNELS];
  tns_data tns[MAX_CHANNELS];
  psy_out_channel psy_out[MAX_CHANNELS];
  psy_out_element psy_el[MAX_ELEMENTS];
  aac_qc qc;
  aac_bse bse;
  qc_out qcout;
  aac_stprepro stpre[MAX_ELEMENTS];
  s32 tns_scratch[FRAME_LEN];
  s32 overflow;
};

int aac_core_open(aac_core* core, const aac_core_config* cfg);
int aac_core_reinit(aac_core* core, const aac_core_config* cfg);
void aac_core_close(aac_core* core);
// Encodes one frame from interleaved pairs; writes into out at start_bit, at most out_bytes bytes in all.
int aac_core_encode(aac_core* core, const s16* input, const uint8_t* ext, int* ext_bytes, uint8_t* out, int out_bytes,
                    int start_bit, int* bytes_out, int header_bits);
s32 aac_core_bandwidth(s32 bitrate, s32 rate, s32 channels, s32 mode, s32 given);

void aac_stprepro_init(aac_stprepro* st, s32 bitrate, s32 rate, s32 channels, const psy_config_long* cl);
void aac_stprepro_apply(aac_stprepro* st, int stride, const aac_element* el, s16* input, int n);
void aac_stprepro_update(aac_stprepro* st, const psy_out_channel* ch[], const psy_out_element* el, s32 pe, s32 weight);

constexpr int INPUT_BUF_SAMPLES = 4752;

struct aacenc_instance {
  s16 input[INPUT_BUF_SAMPLES];
  aac_ds2 ds[MAX_CHANNELS];
  sbr_enc sbr;
  s32 sbr_on;
  uint8_t sbr_payload[SBR_PAYLOAD_BYTES];
  s32 sbr_dropped;   // frames whose SBR payload did not fit
  aac_core core;
  aac_core_config cfg;
  s32 write_offset;
  s32 object_type;
  s32 mode;
};

}   // namespace aacenc

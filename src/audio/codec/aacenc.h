// AAC encoder of the audio codec library: AAC-LC from 16-bit PCM, framed as ADTS, ADIF, LOAS/LATM or
// raw data blocks. The library is single-instance, allocates nothing and calls no kernel service; all
// of its state lives in the work memory the caller hands over.
//
// The audio encoder task drives the thin front end: fill `au_aacenc_config`, call au_aacenc_setup and
// au_aacenc_open once, then au_aacenc_frame once per input frame of 1024 interleaved sample pairs
// (mono encodings read the first channel of the pairs).
#pragma once

#include <cstddef>
#include <cstdint>

namespace aacenc {
struct aacenc_instance;
struct aac_tp;
}   // namespace aacenc

// Work memory the caller provides in au_aacenc_config_t::work_mem (any alignment): the audio
// encoder task's work block.
constexpr size_t AU_AACENC_WORK_MEM_SIZE = 106000;
// Nominal output buffer size; every frame (header plus at most 6144 bits per coded channel) fits.
constexpr uint32_t AU_AACENC_OUT_BUF_SIZE = 1636;
// Input samples one frame call consumes per channel: AAC-LC, and with SBR (object types 1 and 3).
constexpr int AU_AACENC_FRAME_SAMPLES = 1024;
constexpr int AU_AACENC_SBR_FRAME_SAMPLES = 2048;

struct au_aacenc_config_t {
  uint32_t sample_rate;
  uint32_t core_rate;      // set by setup
  uint32_t channels_in;    // 1 or 2
  uint32_t channels_out;   // set by setup
  uint32_t bitrate;        // bit/s
  uint8_t reinit_enable;   // re-initialise about once a second; setup clears it
  uint32_t qc_mode;        // 0..3
  uint32_t tns_enable;
  char transport;         // 'r' raw, 't' ADTS, 'a' ADIF, 'l' LOAS
  uint32_t object_type;   // 0 AAC-LC, 1 SBR (3 SBR+PS: refused until the PS encoder exists)
  uint32_t reserved;
  uint32_t frame_bits;   // out: bits of the last frame, header included
  uint8_t* out_buf;
  const int16_t* in_pcm;
  uint8_t* work_mem;
  char revision[8];
  char source_location[128];
  // Size of out_buf in bytes; 0 means the nominal AU_AACENC_OUT_BUF_SIZE. A frame that would not fit
  // is not written (frame_bits 0, au_aacenc_frame returns 1).
  uint32_t out_buf_size;
};

extern au_aacenc_config_t au_aacenc_config;

int au_aacenc_setup(au_aacenc_config_t* cfg);
int au_aacenc_open();
int au_aacenc_frame();

// ---- library interface -------------------------------------------------------------------------

struct aac_out_desc {
  uint8_t* buffer;
  uint32_t size;        // bytes
  uint32_t start_bit;   // first bit of the payload
  uint32_t end_bit;
};

struct aacenc_handle {
  uint8_t* area4k;
  uint8_t* area16k;
  aacenc::aacenc_instance* inst;
};

struct aacenc_version {
  uint32_t major, minor, patch;
  char date[12];
};

int aacenc_check_params(uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type);
int aacenc_query_mem(uint32_t sizes[3], uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type);
int aacenc_init(aacenc_handle* h, uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type, uint32_t speech,
                uint32_t tns_enable, uint32_t qc_mode);
int aacenc_reconfig(aacenc_handle* h, uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type,
                    uint32_t speech, uint32_t tns_enable, uint32_t qc_mode);
// Encodes one frame of 1024 interleaved sample pairs into out at out->start_bit; sets out->end_bit.
int aacenc_encode(aacenc_handle* h, const int16_t* pcm, aac_out_desc* out, int header_bits, int max_payload_bits);
uint32_t aacenc_get_buffer_fullness(const aacenc_handle* h);
int aacenc_get_version(aacenc_version* v);
int aac_sf_index(uint32_t rate);
int32_t aac_sf_from_index(int index);

// ---- transport framing -------------------------------------------------------------------------

enum aac_tp_kind : int8_t { AAC_TP_RAW = 0, AAC_TP_ADIF = 1, AAC_TP_ADTS = 2, AAC_TP_LATM = 3, AAC_TP_LOAS = 4 };

struct aac_adts_config {
  uint8_t id, protection_absent, profile, sf_index, private_bit, channel_config, original_copy, home;
};

struct aac_pce {
  uint8_t element_instance_tag, object_type, sf_index;
  uint8_t num_front, num_side, num_back, num_lfe, num_assoc_data, num_cc;
  uint8_t mono_mixdown, stereo_mixdown, matrix_mixdown;
  uint8_t front_is_cpe[15], front_tag[15], side_is_cpe[15], side_tag[15], back_is_cpe[15], back_tag[15];
  uint8_t lfe_tag[3];
  uint8_t comment_len;
};

struct aac_adif_config {
  uint8_t copyright_id_present, original_copy, home, bitstream_type;
  uint32_t bitrate;
  uint8_t num_pce;
  uint32_t buffer_fullness;
  aac_pce pce;
};

struct aac_asc {
  uint32_t object_type;
  uint8_t channel_config;
  uint32_t sample_rate;
  uint32_t ext_sample_rate;
  uint32_t frame_length;
  uint8_t depends_on_core, extension_flag, pce_present;
  aac_pce pce;
};

struct aac_latm_config {
  uint8_t smc_in_band;
  uint32_t period;   // milliseconds on input, frames after init
  uint8_t crc_present;
  aac_asc asc;
};

namespace aacenc {

struct aac_tp {
  union {
    aac_adts_config adts;
    aac_adif_config adif;
    aac_latm_config latm;
  } cfg;
  uint32_t frame_count;
  int8_t kind;
  uint32_t nominal_size;
  uint8_t* out;
  uint16_t adts_header_bits;
  uint16_t probe_bits;
  uint8_t last_start_bit;
  uint32_t countdown;
};

}   // namespace aacenc

int aac_tp_init_raw(aacenc::aac_tp* tp);
int aac_tp_init_adts(aacenc::aac_tp* tp, const aac_adts_config* cfg);
int aac_tp_init_adif(aacenc::aac_tp* tp, const aac_adif_config* cfg);
int aac_tp_init_loas(aacenc::aac_tp* tp, const aac_latm_config* cfg);
int aac_tp_begin(aacenc::aac_tp* tp, aac_out_desc* d);
int aac_tp_end(aacenc::aac_tp* tp, uint32_t payload_bits, uint32_t fullness, aac_out_desc* d);
int aac_tp_header_bits(const aacenc::aac_tp* tp);
int aac_tp_max_payload_bits(const aacenc::aac_tp* tp);
// Writes an AudioSpecificConfig into buf (at most size bytes); returns its length in bits, or a
// negative code (-1 out-of-range value, -2 unsupported syntax, -3 buffer too small).
int aac_write_asc(const aac_asc* asc, uint8_t* buf, uint32_t size);

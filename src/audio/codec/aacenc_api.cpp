// Library interface of the AAC encoder (parameter checks, set-up in the caller's work memory, one frame
// per call) and the thin front end the audio encoder task drives through au_aacenc_config.
#include <cstring>

#include "aacenc.h"
#include "aacenc_core.h"

using aacenc::aac_core_config;
using aacenc::aacenc_instance;
using aacenc::s16;
using aacenc::s32;

au_aacenc_config_t au_aacenc_config;

namespace {

constexpr char REVISION[] = "1392";
constexpr char SOURCE_LOCATION[] = "codec/audio/trunk/AAC_ENC/ARM_9";
constexpr char BUILD_DATE[12] = "Jan  8 2010";
constexpr uint32_t AREA4K = 4096;
constexpr uint32_t AREA16K = 16384;
constexpr uintptr_t ALIGN = 16;

// Work memory layout: instance, the two areas, then the transport record, each aligned.
constexpr size_t align_up(size_t v) { return (v + ALIGN - 1) & ~(ALIGN - 1); }
constexpr size_t OFF_4K = align_up(sizeof(aacenc_instance));
constexpr size_t OFF_16K = OFF_4K + AREA4K;
constexpr size_t OFF_TP = align_up(OFF_16K + AREA16K);
// The added ALIGN bytes cover the rounding up of a work_mem that is not aligned.
constexpr size_t LAYOUT_SIZE = OFF_TP + sizeof(aacenc::aac_tp) + ALIGN;
static_assert(AREA16K >= aacenc::SBR_SCRATCH_BYTES, "the SBR analysis scratch lives in the 16 KB area");
static_assert(AREA4K >= sizeof(aacenc::sbr_area), "the SBR working area lives in the 4 KB area");
static_assert(AREA4K >= sizeof(aacenc::pe_data), "the threshold adjustment's PE record lives in the 4 KB area");
static_assert(LAYOUT_SIZE <= AU_AACENC_WORK_MEM_SIZE, "the work memory size must hold the encoder");

// State shared by setup, open and frame. cfg points at the caller's own structure, which is read
// again on each open and frame, so it must stay in place.
struct front_end {
  aacenc_handle handle;
  aac_out_desc desc;
  uint32_t frame_counter;
  uint32_t reinit_period;
  aacenc::aac_tp* tp;
  au_aacenc_config_t* cfg;
};
front_end fe;

// The limits are bit rates per channel, which the caller multiplies by the channel count. For an
// unknown rate both outputs stay unset.
bool lc_rate_range(uint32_t rate, uint32_t* lo, uint32_t* hi) {
  switch (rate) {
    case 8000:
    case 11025:
    case 12000:
      *lo = 8000;
      *hi = 40000;
      return true;
    case 16000:
    case 22050:
    case 24000:
      *lo = 16000;
      *hi = 80000;
      return true;
    case 32000:
    case 44100:
    case 48000:
      *lo = 16000;
      *hi = 160000;
      return true;
    default: return false;
  }
}

// Clears the whole record first, so callers must set pe_area, the SBR values and a differing
// channels_out after this call.
void core_config(aac_core_config* c, uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t tns,
                 uint32_t qc_mode) {
  std::memset(c, 0, sizeof(*c));
  c->bitrate = 128000;
  c->sample_rate = static_cast<s32>(rate);
  c->bitrate = static_cast<s32>(bitrate);
  c->channels_in = static_cast<s32>(channels);
  c->channels_out = static_cast<s32>(channels);
  c->bandwidth = 15300;
  c->tns = tns ? 1 : 0;
  c->qc_mode = static_cast<s32>(qc_mode);
}

int check_init_args(aacenc_handle* h, uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type,
                    uint32_t speech, uint32_t qc_mode) {
  if (h == nullptr || h->inst == nullptr || h->area4k == nullptr || h->area16k == nullptr) return 1;
  int r = aacenc_check_params(rate, channels, bitrate, type);
  if (r != 0) return r;
  if (speech > 1 || qc_mode > 3) return 6;
  // Parametric stereo codes one SBR channel: it takes the mono rows.
  s32 sbr_channels = type == 3 ? 1 : static_cast<s32>(channels);
  // The tuning lookup takes the core rate, half the input rate; a negative index means no row fits
  // this bit rate.
  if (type != 0 && aacenc::sbr_tuning_index(static_cast<s32>(bitrate), sbr_channels, static_cast<s32>(rate / 2)) < 0)
    return 6;
  return 0;
}

// SBR configuration for the core at half the input rate; 0, or the init error code.
int sbr_setup(aacenc_instance* in, uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t speech, bool ps,
              bool fresh, aacenc::sbr_area* area) {
  aacenc::sbr_config sc;
  aacenc::sbr_config_defaults(&sc, 2, 1024);
  s32 core_rate = static_cast<s32>(rate / 2);
  if (aacenc::sbr_config_adjust(&sc, static_cast<s32>(bitrate), ps ? 1 : static_cast<s32>(channels), core_rate, 8,
                                24000, 0, static_cast<s32>(speech), ps ? 1 : 0, 0, 1000) == 0)
    return 6;
  s32 bandwidth = 0;
  // A fresh start hands the encoder its working area, while a reopen passes none and continues
  // with the state in place.
  int r =
      fresh ? aacenc::sbr_enc_open(&in->sbr, &sc, &bandwidth, area) : aacenc::sbr_enc_reopen(&in->sbr, &sc, &bandwidth);
  if (r != 0) return 6;
  // These replace what core_config stored, so this function must run after it and before the core
  // is opened or re-initialised.
  in->cfg.sample_rate = core_rate;
  in->cfg.bandwidth = bandwidth;
  // the largest SBR payload with its fill-element header
  in->cfg.ext_reserve_bits = 8 * (aacenc::SBR_PAYLOAD_BYTES + 1) + 7;
  return 0;
}

}   // namespace

// Maps a rate to the nearest table row by lower bounds, so inexact rates work too: 44100 is at
// least 37566 and gives 4. The last bound is 0, so every rate finds a row.
int aac_sf_index(uint32_t rate) {
  static const uint32_t lower[12] = {92017, 75132, 55426, 46009, 37566, 27713, 23004, 18783, 13856, 11502, 9391, 0};
  for (int i = 0; i < 12; ++i)
    if (rate >= lower[i]) return i;
  return 15;
}

int32_t aac_sf_from_index(int index) {
  static const int32_t rates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  return index >= 0 && index < 12 ? rates[index] : -1;
}

// Returns 0 or the code of the first failing check: 6 for the object type, 4 for channels, 3 for
// the rate, 5 for the bit rate. Stereo with type 1 accepts 28000 to 128000 bit/s.
int aacenc_check_params(uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type) {
  if (type != 0 && type != 1 && type != 3) return 6;
  if (channels != 1 && channels != 2) return 4;
  if (type == 1 || type == 3) {
    if (rate != 32000 && rate != 44100 && rate != 48000) return 3;
    if (type == 3) {
      if (channels != 2) return 6;
      if (bitrate < 16000 || bitrate > 64000) return 5;
    } else if (bitrate < channels * 14000 || bitrate > channels * 64000) {
      return 5;
    }
    return 0;
  }
  uint32_t lo, hi;
  if (!lc_rate_range(rate, &lo, &hi)) return 3;
  if (bitrate < channels * lo || bitrate > channels * hi) return 5;
  return 0;
}

int aacenc_query_mem(uint32_t sizes[3], uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type) {
  if (sizes == nullptr) return 1;
  int r = aacenc_check_params(rate, channels, bitrate, type);
  // The sizes are written even if the parameter check failed; the caller learns of that from the
  // return value.
  sizes[0] = 1024;
  sizes[1] = 3922;
  sizes[2] = 2474 + 5126 + 1720;
  if (type == 1 || type == 3) {
    sizes[2] += 8829;
    if (sizes[1] < 4096) sizes[1] = 4096;
  }
  return r;
}

// Builds the encoder from cleared memory. The configuration comes first, then SBR, which changes
// the rate and bandwidth in it, and the core last, because it is opened with the final values.
int aacenc_init(aacenc_handle* h, uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type, uint32_t speech,
                uint32_t tns_enable, uint32_t qc_mode) {
  int r = check_init_args(h, rate, channels, bitrate, type, speech, qc_mode);
  if (r != 0) return r;
  aacenc_instance* in = h->inst;
  std::memset(in, 0, sizeof(*in));
  core_config(&in->cfg, rate, channels, bitrate, tns_enable, qc_mode);
  if (type == 3) in->cfg.channels_out = 1;
  in->object_type = static_cast<s32>(type);
  // Type 1 gives mode 1 or 2 and type 3 gives 3 or 4, the higher one when speech is set.
  in->mode = type == 0 ? 0 : (type == 3 ? 3 : 1) + static_cast<s32>(speech);
  in->write_offset = 0;
  in->sbr_on = type != 0 ? 1 : 0;
  if (in->sbr_on) {
    r = sbr_setup(in, rate, channels, bitrate, speech, type == 3, true, reinterpret_cast<aacenc::sbr_area*>(h->area4k));
    if (r != 0) return r;
    for (int c = 0; c < 2; ++c)
      if (aacenc::aac_ds2_init(&in->ds[c], static_cast<s32>(rate), static_cast<s32>(rate / 2)) != 0) return 6;
    aacenc::sbr_enc_prime(&in->sbr, h->area16k);
  }
  // the threshold adjustment's PE record shares the 4 KB area with the SBR encoder's, which is done
  // with it before the core codes the frame
  in->cfg.pe_area = reinterpret_cast<aacenc::pe_data*>(h->area4k);
  if (aacenc::aac_core_open(&in->core, &in->cfg) != 0) return 1;
  std::memset(in->input, 0, sizeof(in->input));
  return 0;
}

// Applies new parameters to a running encoder without clearing the instance. sbr_on, object_type
// and mode stay as aacenc_init left them, so the type passed here has to be the one used there.
int aacenc_reconfig(aacenc_handle* h, uint32_t rate, uint32_t channels, uint32_t bitrate, uint32_t type,
                    uint32_t speech, uint32_t tns_enable, uint32_t qc_mode) {
  int r = check_init_args(h, rate, channels, bitrate, type, speech, qc_mode);
  if (r != 0) return r;
  aacenc_instance* in = h->inst;
  core_config(&in->cfg, rate, channels, bitrate, tns_enable, qc_mode);
  if (type == 3) in->cfg.channels_out = 1;
  if (in->sbr_on) {
    r = sbr_setup(in, rate, channels, bitrate, speech, type == 3, false, nullptr);
    if (r != 0) return r;
  }
  // core_config has just cleared this pointer, so it must be set again before the core is
  // re-initialised.
  in->cfg.pe_area = reinterpret_cast<aacenc::pe_data*>(h->area4k);
  return aacenc::aac_core_reinit(&in->core, &in->cfg) != 0 ? 1 : 0;
}

// Codes one frame behind the start_bit that the transport chose. It returns 1 for missing pointers
// and 2 for a frame that does not fit. With SBR on, it reads 2048 sample pairs from pcm instead of
// 1024.
int aacenc_encode(aacenc_handle* h, const int16_t* pcm, aac_out_desc* out, int header_bits, int max_payload_bits) {
  if (h == nullptr || h->inst == nullptr || h->area4k == nullptr || h->area16k == nullptr || pcm == nullptr ||
      out == nullptr || out->buffer == nullptr)
    return 1;
  aacenc_instance* in = h->inst;
  int ext = 0;
  const uint8_t* ext_payload = nullptr;
  if (!in->sbr_on) {
    // Both channels are copied even for mono, as the input always comes in pairs.
    std::memcpy(in->input, pcm, sizeof(s16) * 2 * AU_AACENC_FRAME_SAMPLES);
  } else {
    aacenc::sbr_enc_frame(&in->sbr, pcm, 2, &ext, in->sbr_payload, 0, h->area16k);
    if (in->sbr.ps_on) {
      // the mono core codes the mean of both inputs, downsampled in place
      for (int i = 0; i < AU_AACENC_SBR_FRAME_SAMPLES; ++i)
        in->input[2 * i] = static_cast<s16>((static_cast<s32>(pcm[2 * i]) + pcm[2 * i + 1]) >> 1);
      aacenc::aac_ds2_run(&in->ds[0], in->input, in->input, 2, AU_AACENC_SBR_FRAME_SAMPLES);
    } else {
      for (int c = 0; c < in->cfg.channels_out; ++c)
        aacenc::aac_ds2_run(&in->ds[c], pcm + c, in->input + c, 2, AU_AACENC_SBR_FRAME_SAMPLES);
    }
    // The core may spend its average share plus what the reservoir holds: when that and the SBR
    // payload together could pass the largest payload the transport carries, the SBR payload goes.
    const aacenc::aac_core& core = in->core;
    s32 reservoir = aacenc::aac_qc_get_reservoir(&core.qc, &core.el_info);
    // A negative reservoir level counts as empty, so it cannot lower the bound.
    s32 core_bound = core.qc.average_bits + 8 + (reservoir > 0 ? reservoir : 0);
    // A fill element has 7 header bits, and from 15 bytes on its count needs another byte. A
    // payload of 14 bytes takes 119 bits and one of 15 takes 135.
    s32 ext_bits = ext >= 15 ? 8 * (ext + 1) + 7 : 8 * ext + 7;
    if (ext > 0 && core_bound + ext_bits > max_payload_bits) {
      ext = 0;
      ++in->sbr_dropped;
    }
    if (ext > 0) ext_payload = in->sbr_payload;
  }
  int bytes = 0;
  aacenc::aac_core_encode(&in->core, in->input, ext_payload, &ext, out->buffer, static_cast<int>(out->size),
                          static_cast<int>(out->start_bit), &bytes, header_bits);
  // The payload is a whole number of bytes, so end_bit has the same position within a byte as
  // start_bit.
  out->end_bit = out->start_bit + 8u * static_cast<uint32_t>(bytes);
  if (in->core.overflow || out->end_bit > 8u * out->size) return 2;
  if (max_payload_bits >= 0 && out->end_bit - out->start_bit > static_cast<uint32_t>(max_payload_bits)) return 2;
  return 0;
}

uint32_t aacenc_get_buffer_fullness(const aacenc_handle* h) {
  if (h == nullptr || h->inst == nullptr) return 0;
  const aacenc::aac_core& c = h->inst->core;
  s32 level = aacenc::aac_qc_get_reservoir(&c.qc, &c.el_info);
  // Without the clamp a negative level would turn into a huge value in the unsigned division.
  if (level < 0) level = 0;
  // The level is given in units of 32 bits per channel: 6144 bits in stereo give 96.
  return static_cast<uint32_t>(level) / (32u * static_cast<uint32_t>(c.el_info.n_channels));
}

int aacenc_get_version(aacenc_version* v) {
  if (v == nullptr) return 1;
  v->major = 1;
  v->minor = 2;
  v->patch = 0;
  std::memcpy(v->date, BUILD_DATE, sizeof(v->date));
  return 0;
}

// ---- front end ---------------------------------------------------------------------------------

int au_aacenc_setup(au_aacenc_config_t* cfg) {
  std::memcpy(cfg->revision, REVISION, sizeof(REVISION));
  std::memcpy(cfg->source_location, SOURCE_LOCATION, sizeof(SOURCE_LOCATION));
  cfg->core_rate = cfg->object_type != 0 ? cfg->sample_rate / 2 : cfg->sample_rate;
  cfg->channels_out = cfg->object_type == 3 ? 1 : cfg->channels_in;
  uint32_t sizes[3];
  aacenc_query_mem(sizes, cfg->sample_rate, cfg->channels_in, cfg->bitrate, cfg->object_type);
  // Leaving here keeps the previous front-end state; only the caller's structure has been changed.
  if (cfg->work_mem == nullptr) return 1;

  uint8_t* base = reinterpret_cast<uint8_t*>(align_up(reinterpret_cast<uintptr_t>(cfg->work_mem)));
  // Everything from an earlier setup is dropped. The instance memory itself is not initialised
  // until au_aacenc_open.
  fe = front_end{};
  fe.cfg = cfg;
  fe.handle.inst = reinterpret_cast<aacenc_instance*>(base);
  fe.handle.area4k = base + OFF_4K;
  fe.handle.area16k = base + OFF_16K;
  fe.tp = reinterpret_cast<aacenc::aac_tp*>(base + OFF_TP);

  // Headers carry the core rate and the coded channel count, not those of the input. With SBR at
  // 48000 the core runs at 24000, which is index 6.
  int sfi = aac_sf_index(cfg->core_rate);
  switch (cfg->transport) {
    case 't': {
      aac_adts_config a{1, 1, 1, static_cast<uint8_t>(sfi), 0, static_cast<uint8_t>(cfg->channels_out), 0, 0};
      aac_tp_init_adts(fe.tp, &a);
      break;
    }
    case 'a': {
      aac_adif_config a{};
      a.bitstream_type = 1;
      a.bitrate = cfg->bitrate;
      a.num_pce = 1;
      a.pce.object_type = 1;
      a.pce.sf_index = static_cast<uint8_t>(sfi);
      a.pce.num_front = 1;
      // Stereo is declared as one channel pair element, mono as one single channel element.
      a.pce.front_is_cpe[0] = cfg->channels_out == 2 ? 1 : 0;
      aac_tp_init_adif(fe.tp, &a);
      break;
    }
    case 'l': {
      aac_latm_config l{};
      l.smc_in_band = 1;
      l.period = 500;
      // The audio object type for AAC-LC is 2 here, while the ADTS profile and the ADIF object
      // type above hold that number less one.
      l.asc.object_type = 2;
      l.asc.sample_rate = cfg->core_rate;
      l.asc.channel_config = static_cast<uint8_t>(cfg->channels_out);
      l.asc.frame_length = 1024;
      aac_tp_init_loas(fe.tp, &l);
      break;
    }
    // Any other transport character is treated like 'r'.
    default: aac_tp_init_raw(fe.tp); break;
  }
  cfg->reserved = 0;
  // A caller that wants periodic re-initialisation must set this after setup, as a value set
  // earlier is lost.
  cfg->reinit_enable = 0;
  switch (cfg->sample_rate) {
    // The period is one second of 1024-sample frames, rounded up: 48000 / 1024 is 46.9, so 47. At
    // rates not listed it is 0, which switches the periodic restart off.
    case 48000: fe.reinit_period = 47; break;
    case 44100: fe.reinit_period = 44; break;
    case 32000: fe.reinit_period = 32; break;
    default: fe.reinit_period = 0; break;
  }
  return 0;
}

int au_aacenc_open() {
  // No configuration is stored until setup has got as far as laying out the work memory, so open
  // fails before that.
  if (fe.cfg == nullptr) return 1;
  au_aacenc_config_t& c = *fe.cfg;
  fe.frame_counter = 0;
  return aacenc_init(&fe.handle, c.sample_rate, c.channels_in, c.bitrate, c.object_type, 0, c.tns_enable, c.qc_mode);
}

int au_aacenc_frame() {
  if (fe.cfg == nullptr) return 1;
  au_aacenc_config_t& c = *fe.cfg;
  if (fe.tp == nullptr || c.out_buf == nullptr || c.in_pcm == nullptr) {
    c.frame_bits = 0;
    return 1;
  }
  if (c.reinit_enable && fe.reinit_period != 0) {
    if (++fe.frame_counter >= fe.reinit_period) {
      fe.frame_counter = 0;
      // An ADIF stream has its one header at the start: re-initialising the transport here must not
      // put a second header into the middle of the stream, so the frame count carries on.
      if (fe.tp->kind == AAC_TP_ADIF) {
        uint32_t frames = fe.tp->frame_count;
        // The settings are copied out because they live inside the very record that is being
        // initialised.
        aac_adif_config a = fe.tp->cfg.adif;
        aac_tp_init_adif(fe.tp, &a);
        fe.tp->frame_count = frames;
      }
      aacenc_reconfig(&fe.handle, c.sample_rate, c.channels_in, c.bitrate, c.object_type, 0, c.tns_enable, c.qc_mode);
    }
  }
  fe.desc.buffer = c.out_buf;
  fe.desc.size = c.out_buf_size != 0 ? c.out_buf_size : AU_AACENC_OUT_BUF_SIZE;
  // The size is kept aside since aac_tp_begin receives the descriptor and may change it. The
  // checks below need the size of the whole buffer.
  uint32_t size = fe.desc.size;
  int tr = aac_tp_begin(fe.tp, &fe.desc);
  fe.desc.size = size;
  int er =
      tr == 0 ? aacenc_encode(&fe.handle, c.in_pcm, &fe.desc, aac_tp_header_bits(fe.tp), aac_tp_max_payload_bits(fe.tp))
              : 2;
  if (er != 0) {
    // nothing valid fits in the buffer given: report an empty frame rather than a truncated one
    c.frame_bits = 0;
    return 1;
  }
  uint32_t payload = fe.desc.end_bit - fe.desc.start_bit;
  // The fullness is read after encoding, so it describes the reservoir as this frame leaves it.
  aac_tp_end(fe.tp, payload, aacenc_get_buffer_fullness(&fe.handle), &fe.desc);
  // The encoder checked the payload alone, so the finished frame is tested against the buffer once
  // more.
  if (fe.desc.end_bit > 8u * size) {
    c.frame_bits = 0;
    return 1;
  }
  // Moves the frame to the front of the buffer if it starts further in. A frame from bit 16 to
  // 1616 moves 200 bytes down by 2 and ends at bit 1600. The areas overlap, hence memmove; skip
  // counts whole bytes, so the start must lie on a byte boundary.
  if (fe.desc.start_bit != 0) {
    uint32_t skip = fe.desc.start_bit / 8;
    std::memmove(c.out_buf, c.out_buf + skip, (fe.desc.end_bit + 7) / 8 - skip);
    fe.desc.end_bit -= 8 * skip;
    fe.desc.start_bit = 0;
  }
  c.frame_bits = fe.desc.end_bit - fe.desc.start_bit;
  return 0;
}

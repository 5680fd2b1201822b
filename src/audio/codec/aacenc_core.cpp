// AAC-LC core of the encoder: parameter checks, element layout, bandwidth, set-up of the
// psychoacoustic model, quantisation and bitstream side, and the per-frame driver that runs the model,
// the rate control and the raw data block writer.
#include <cstring>

#include "aacenc_core.h"
#include "aacenc_huff.h"

namespace aacenc {

namespace {

// Turns a checked configuration into a ready encoder core and then codes one frame per call.
// Opening clears the core and runs the full set-up, while re-initialising runs the same set-up but
// keeps the psychoacoustic history. A frame goes through two passes over the elements: the first
// fills psy_out and psy_el from the samples, the second spends the frame's bit budget on them and
// fills qcout. Only then are the results finalised, written as one raw data block and booked
// against the reservoir.
constexpr s32 VALID_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};

struct bw_row {
  s32 from, to, mono, stereo;
};
// Bit rate per channel, bounds inclusive, to bandwidth in Hz. The rows join without gaps: 128000
// bit/s stereo is 64000 per channel and yields 16000. The 48000 of the last row is cut to half the
// sample rate later.
constexpr bw_row BW_TABLE[] = {{0, 11999, 3700, 5000},       {12000, 19999, 5000, 6400},   {20000, 27999, 6900, 8200},
                               {28000, 39999, 9600, 11000},  {40000, 55999, 13500, 15500}, {56000, 71999, 15500, 16000},
                               {72000, 95999, 17600, 17600}, {96000, 199999, 48000, 48000}};

// The mode set here also selects the bandwidth rule in aac_core_bandwidth. dual_mono has no effect
// with a single output channel; with two it makes two independent single-channel elements instead
// of a pair.
void build_el_info(aac_el_info* ei, s32 channels_out, s32 dual_mono) {
  std::memset(ei, 0, sizeof(*ei));
  ei->n_channels = channels_out;
  if (channels_out == 1) {
    ei->mode = 1;
    ei->n_elements = 1;
    ei->el[0] = {EL_SCE, 0, 1, {0, 0}};
  } else if (dual_mono) {
    ei->mode = 2;
    ei->n_elements = 2;
    ei->el[0] = {EL_SCE, 0, 1, {0, 0}};
    ei->el[1] = {EL_SCE, 1, 1, {1, 0}};
  } else {
    ei->mode = 3;
    ei->n_elements = 1;
    ei->el[0] = {EL_CPE, 0, 2, {0, 1}};
  }
}

int setup(aac_core* core, const aac_core_config* cfg, bool fresh) {
  if (cfg->channels_in < 1 || cfg->channels_in > 2 || cfg->channels_out < 1 || cfg->channels_out > 2) return 1;
  // Bit rate 0 skips the per-channel range check. It then passes only without an explicit
  // bandwidth, since the explicit branch would derive 0 Hz from it.
  if (cfg->bitrate != 0) {
    s32 bpc = cfg->bitrate / cfg->channels_out;
    if (bpc < 8000 || bpc > 160000) return 1;
  }
  bool rate_ok = false;
  for (s32 r : VALID_RATES) rate_ok = rate_ok || r == cfg->sample_rate;
  if (!rate_ok) return 1;
  // Caps the average frame at 5400 bits per channel. This bites at low rates: 8000 Hz mono allows
  // at most 42187 bit/s, well below the 160000 limit above.
  if (static_cast<s64>(cfg->bitrate) * 1024 > 5400LL * cfg->channels_out * cfg->sample_rate) return 1;

  // Failures above leave the core as it was; a failure from here on returns with the new
  // configuration already stored.
  core->cfg = *cfg;
  build_el_info(&core->el_info, cfg->channels_out, cfg->dual_mono);
  s32 bw = aac_core_bandwidth(cfg->bitrate, cfg->sample_rate, cfg->channels_out, core->el_info.mode, cfg->bandwidth);
  if (bw <= 0) return 1;
  s32 bpc = cfg->bitrate / cfg->channels_out;

  if (aacenc_init_psy_config_long(bpc, cfg->sample_rate, bw, &core->cfg_long) != 0) return 1;
  if (aacenc_init_psy_config_short(bpc, cfg->sample_rate, bw, &core->cfg_short) != 0) return 1;
  int tns_on = cfg->tns ? 1 : 0;
  aacenc_tns_config_long(cfg->bitrate, cfg->sample_rate, cfg->channels_out, &core->tns_long, &core->cfg_long, tns_on);
  aacenc_tns_config_short(cfg->bitrate, cfg->sample_rate, cfg->channels_out, &core->tns_short, &core->cfg_short,
                          tns_on);
  // On a re-initialisation the block-switch look-ahead and thresholds carry over, so a change of
  // settings does not restart the signal analysis.
  if (fresh) {
    for (int c = 0; c < MAX_CHANNELS; ++c) {
      std::memset(&core->psy[c], 0, sizeof(core->psy[c]));
      aacenc_block_switch_init(&core->psy[c].bs);
      for (int b = 0; b < MAX_SFB_LONG; ++b) core->psy[c].sfb_threshold_nm1[b] = MAX_32;
    }
    std::memset(core->psy_out, 0, sizeof(core->psy_out));
    std::memset(&core->qcout, 0, sizeof(core->qcout));
  }

  s32 avg_bits = static_cast<s32>(static_cast<s64>(cfg->bitrate) * 1024 / cfg->sample_rate);
  qc_init qi{};
  qi.el_info = &core->el_info;
  qi.max_bits = MAX_CH_BITS * cfg->channels_out;
  qi.bit_res = qi.max_bits;
  qi.average_bits = avg_bits;
  // 10240 scaled by the coded share of the spectrum: 16000 Hz at 44100 gives 7430.
  qi.mean_pe = static_cast<s32>(10240LL * bw / (cfg->sample_rate / 2));
  // Percentage of the average frame that the 5400-bit channel limit represents. 128000 bit/s
  // stereo at 44100 averages 2972 bits, so the factor is 363. The guard covers bit rate 0.
  qi.max_bit_fac = 540000 * cfg->channels_out / (avg_bits > 0 ? avg_bits : 1);
  qi.qc_mode = cfg->qc_mode;
  qi.bitrate = cfg->bitrate;
  qi.sample_rate = cfg->sample_rate;
  qi.reserve_bits = cfg->ext_reserve_bits;
  qi.pe = cfg->pe_area;
  if (fresh)
    aac_qc_init(&core->qc, &qi);
  else
    aac_qc_reinit(&core->qc, &qi);
  if (aac_bse_init(&core->bse, cfg->sample_rate, cfg->channels_out) != 0) return 1;

  // Cleared first, because a re-initialisation may move from a low-rate pair to a set-up that no
  // longer qualifies.
  for (int e = 0; e < MAX_ELEMENTS; ++e) core->stpre[e].enabled = 0;
  for (int e = 0; e < core->el_info.n_elements; ++e) {
    s32 lim = cfg->sample_rate > 24000 ? 120000 : 60000;
    // A pair has two channels, so the left side is simply its bit rate: at 44100 Hz, 96000 is
    // below the limit and 128000 is not.
    if (cfg->element_type_override == 0 && core->el_info.el[e].type == EL_CPE &&
        2 * cfg->bitrate / cfg->channels_out < lim)
      aac_stprepro_init(&core->stpre[e], cfg->bitrate, cfg->sample_rate, 2, &core->cfg_long);
  }
  return 0;
}

}   // namespace

s32 aac_core_bandwidth(s32 bitrate, s32 rate, s32 channels, s32 mode, s32 given) {
  s32 bpc = bitrate / channels;
  s32 bw;
  if (given > 0) {
    // A given bandwidth is an upper bound, not a promise. In mode 1 the bit rate is scaled by
    // about 0.86, so 16000 bit/s with 15000 Hz requested yields 13759 Hz.
    s64 v;
    if (mode == 1)
      v = static_cast<s64>(bpc) * 100000 / 116280;
    else if (mode == 2)
      v = static_cast<s64>(bpc) * 100000 / 111112;
    else
      v = bpc;
    bw = static_cast<s32>(v < rate ? v : rate);
    if (bw > 20000) bw = 20000;
    if (bw > given) bw = given;
  } else {
    bw = -1;
    for (const bw_row& r : BW_TABLE)
      if (bpc >= r.from && bpc <= r.to) {
        bw = channels == 1 ? r.mono : r.stereo;
        break;
      }
    // Reached when the rate per channel is above 199999 or negative; setup treats it as an error.
    if (bw < 0) return -1;
  }
  if (bw > rate / 2) bw = rate / 2;
  return bw;
}

int aac_core_open(aac_core* core, const aac_core_config* cfg) {
  std::memset(core, 0, sizeof(*core));
  return setup(core, cfg, true);
}

int aac_core_reinit(aac_core* core, const aac_core_config* cfg) { return setup(core, cfg, false); }

void aac_core_close(aac_core* core) { (void)core; }

int aac_core_encode(aac_core* core, const s16* input, const uint8_t* ext, int* ext_bytes, uint8_t* out, int out_bytes,
                    int start_bit, int* bytes_out, int header_bits) {
  const aac_el_info& ei = core->el_info;
  int ext_total = ext_bytes != nullptr ? *ext_bytes : 0;
  int ext_per_el = ei.n_elements > 0 ? ext_total / ei.n_elements : 0;

  for (int e = 0; e < ei.n_elements; ++e) {
    const aac_element& el = ei.el[e];
    if (el.type != EL_SCE && el.type != EL_CPE && el.type != EL_LFE) continue;
    psy_data* pd[MAX_CHANNELS];
    tns_data* td[MAX_CHANNELS];
    psy_out_channel* po[MAX_CHANNELS];
    for (int c = 0; c < el.n_channels; ++c) {
      int ch = el.channel_index[c];
      pd[c] = &core->psy[ch];
      pd[c]->lfe = el.type == EL_LFE;
      td[c] = &core->tns[ch];
      po[c] = &core->psy_out[ch];
    }
    // Works in place on the caller's samples despite the const parameter, so the input buffer must
    // be writable. It precedes the model so that the analysis sees the processed signal.
    if (core->stpre[e].enabled) aac_stprepro_apply(&core->stpre[e], 2, &el, const_cast<s16*>(input), FRAME_LEN);
    aac_psy_main(2, &el, input, pd, td, &core->tns_long, &core->tns_short, &core->cfg_long, &core->cfg_short, po,
                 &core->psy_el[e], core->tns_scratch);
  }

  aac_qc_frame_budget(&core->qc, &ei, core->cfg.bitrate, core->cfg.sample_rate, 0, header_bits);

  int ext_left = ext_total;
  // Starts only after every element has been analysed and the frame budget set; ext_here charges
  // each element its share of the extension bytes.
  for (int e = 0; e < ei.n_elements; ++e) {
    const aac_element& el = ei.el[e];
    if (el.type != EL_SCE && el.type != EL_CPE && el.type != EL_LFE) continue;
    psy_out_channel* po[MAX_CHANNELS];
    qc_out_channel* qo[MAX_CHANNELS];
    for (int c = 0; c < el.n_channels; ++c) {
      po[c] = &core->psy_out[el.channel_index[c]];
      qo[c] = &core->qcout.ch[el.channel_index[c]];
    }
    int ext_here = ext_left < ext_per_el ? ext_left : ext_per_el;
    aac_qc_element(&core->qc, el.n_channels, &core->qc.el_bits[e], &core->qc.adj_thr.el[e], po, &core->psy_el[e], qo,
                   &core->qcout.el[e], ext_here);
    // Needs the pe value from the quantiser, so it can only follow aac_qc_element; what it learns
    // applies from the next frame on.
    if (core->stpre[e].enabled) {
      const psy_out_channel* cpo[MAX_CHANNELS] = {po[0], el.n_channels > 1 ? po[1] : nullptr};
      aac_stprepro_update(&core->stpre[e], cpo, &core->psy_el[e], core->qcout.el[e].pe, core->psy_el[e].stereo_weight);
    }
    ext_left -= ext_per_el;
  }

  aac_qc_finalize(&ei, &core->qc, &core->qcout);
  aac_bitbuf bb;
  // Room left after the start position, capped at 1537 bytes. With start_bit 56 and 2048 output
  // bytes, 2041 remain and the buffer ends at byte 7 + 1537 = 1544.
  int window = out_bytes - start_bit / 8;
  if (window > 1536 + 1) window = 1536 + 1;
  aac_bitbuf_create_at(&bb, out, start_bit / 8 + window, start_bit);
  aac_write_raw_block(&bb, &ei, &core->qcout, core->psy_out, core->psy_el, ext, ext_total);
  // An overrun is only recorded: the function still returns 0, so the caller has to look at this
  // flag.
  core->overflow = bb.count > bb.size ? 1 : 0;
  aac_qc_update_reservoir(&ei, &core->qc, &core->qcout);
  *bytes_out = bb.count / 8;
  return 0;
}

}   // namespace aacenc

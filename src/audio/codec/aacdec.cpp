// AAC decoder entry points and frame driver: set-up, open, input binding and one decode call, with the
// transport state machine, the element loop of a raw data block, concealment of bad frames and the
// conversion of the work buffer to packed 16-bit pairs.
#include "aacdec.h"

#include "aacdec_internal.h"
#include "aacdec_vec.h"
#include "sbrdec.h"

// Drives a decode call from coded bytes to packed 16-bit pairs. aacdec_setup and aacdec_open bind
// the static records to regions of the caller's block and reset them, aacdec_set_input points the
// bit reader at the input, and aacdec_decode then steps aacdec_raw_frame through the sync states
// until a frame can be read. That function parses elements into the two stream records and runs
// the filter bank into a shared work buffer, which SBR may rework in place before it is written
// out. The stages share the static core record and aacdec_info, so calls must not overlap.
aacdec_info_t aacdec_info;

const char aacdec_error_texts[AACDEC_ERROR_COUNT][AACDEC_ERROR_TEXT_LEN] = {
    "AAC_DEC_OK",
    "AAC_DEC_ADTS_SYNC_ERROR",
    "AAC_DEC_LOAS_SYNC_ERROR",
    "AAC_DEC_ADTS_SYNCWORD_ERROR",
    "AAC_DEC_LOAS_SYNCWORD_ERROR",
    "AAC_DEC_ADIF_SYNCWORD_ERROR",
    "AAC_DEC_UNSUPPORTED_FORMAT",
    "AAC_DEC_DECODE_FRAME_ERROR",
    "AAC_DEC_CRC_CHECK_ERROR",
    "AAC_DEC_INVALID_CODE_BOOK",
    "AAC_DEC_UNSUPPORTED_WINOW_SHAPE",
    "AAC_DEC_PREDICTION_NOT_SUPPORTED_IN_LC_AAC",
    "AAC_DEC_UNIMPLEMENTED_CCE",
    "AAC_DEC_UNIMPLEMENTED_GAIN_CONTROL_DATA",
    "AAC_DEC_UNIMPLEMENTED_EP_SPECIFIC_CONFIG_PARSE",
    "AAC_DEC_UNIMPLEMENTED_CELP_SPECIFIC_CONFIG_PARSE",
    "AAC_DEC_UNIMPLEMENTED_HVXC_SPECIFIC_CONFIG_PARSE",
    "AAC_DEC_OVERWRITE_BITS_IN_INPUT_BUFFER",
    "AAC_DEC_CANNOT_REACH_BUFFER_FULLNESS",
    "AAC_DEC_TNS_RANGE_ERROR",
};

// The codes run without gaps from 0x1000, so subtracting 0xfff gives the table index: 0x1005
// becomes 6, the unsupported-format text. Index 0 belongs to code 0 alone, which is why 0xfff,
// which would also land there, gets the empty string. A new code must be added at the same place
// in the enum and the table.
const char* aacdec_error_text(int32_t code) {
  if (code == 0) return aacdec_error_texts[0];
  int i = code - 0xfff;
  if (i < 1 || i >= AACDEC_ERROR_COUNT) return "";
  return aacdec_error_texts[i];
}

namespace {

// Working block layout (byte offsets from mem_base).
constexpr uint32_t WB_PCM = 0x0000;
// The PCM planes fill 0x0000 to 0x2000 after the filter bank, but after SBR the second plane
// starts at 0x2000 and can reach 0x4000. It then lies over these section tables, so their contents
// cannot be counted on once SBR has run.
constexpr uint32_t WB_SECTION = 0x3000;
constexpr uint32_t WB_SECTION_SIZE = 0x290;
constexpr uint32_t WB_LATM = 0x4000;
constexpr uint32_t WB_LATM_SIZE = 0x5c2c;
constexpr uint32_t WB_SPECTRA = 0x9c2c;
// The SBR decoder keeps its channel state in its own static instance, so the region for it and the PS
// buffers holds the PS buffers alone.
constexpr uint32_t WB_PS_BUFFERS = 0xce3c;
constexpr uint32_t WB_PS_BUFFERS_SIZE = 0x1810;
constexpr uint32_t WB_OVERLAP = 0xe64c;
constexpr uint32_t WB_ADIF = 0xf64c;
constexpr uint32_t WB_ADIF_SIZE = 0xa78;
// aacdec_open zeroes the block up to here, which is inside the ADIF record. aacdec_core_init
// clears that record in full by itself; the PS scratch behind it is not touched by either.
constexpr uint32_t WB_CLEARED = 0x10000;
constexpr uint32_t WB_PS_SCRATCH = 0x100c4;
constexpr uint32_t WB_PS_SCRATCH_SIZE = 0xa00;
constexpr int PCM_PLANE = 1024;
constexpr int OVERLAP_VALUES = 512;

static_assert(sizeof(aacdec_section_t) == WB_SECTION_SIZE, "section table layout");
static_assert(sizeof(aacdec_latm_t) <= WB_LATM_SIZE, "LATM record must fit its region");
static_assert(sizeof(aacdec_adif_t) <= WB_ADIF_SIZE, "ADIF record must fit its region");
static_assert(WB_ADIF + WB_ADIF_SIZE <= AACDEC_WORK_BYTES, "working block");
static_assert(sizeof(psdec::ps_buffers_t) <= WB_PS_BUFFERS_SIZE && WB_PS_BUFFERS + WB_PS_BUFFERS_SIZE <= WB_OVERLAP,
              "PS buffers must fit their region");
static_assert(sizeof(psdec::ps_scratch_t) <= WB_PS_SCRATCH_SIZE && WB_PS_SCRATCH == WB_ADIF + WB_ADIF_SIZE &&
                  WB_PS_SCRATCH + WB_PS_SCRATCH_SIZE <= AACDEC_WORK_BYTES,
              "PS scratch must fit its region");

// The decoder's own sampling-frequency table: rates with band tables only.
constexpr int DEC_RATES = 12;

aacdec_core_t core;
aacdec_bitstream_t bitstream;
aacdec_crc_t crc;
aacdec_frame_info_t frame_info;
aacdec_dse_t dse;
aacdec_sbr_list_t sbr_list;
aacdec_stream_t streams[2];
aacdec_overlap_t overlaps[2];
aacdec_pair_t pair;
// Opened by run_sbr on the first frame that brings an SBR payload, and null before that, after
// set-up or open, and after a failed apply.
sbrdec::instance_t* sbr_instance;
// Once set, aacdec_open no longer calls layout. After a change of mem_base, aacdec_setup has to
// run again, or the core records keep pointing into the old block.
bool laid_out;

const char REVISION[] = "1391";
const char BUILD_PATH[] = "src/audio/codec/aacdec";

template <typename T>
T* block_at(uint32_t offset) {
  return reinterpret_cast<T*>(aacdec_info.mem_base + offset);
}

// Binds the static records to each other and to their regions in the working block. Both streams
// point to the one pair record, because stereo data belongs to the two channels together. It
// stores pointers only and clears nothing.
void layout() {
  core.br = &bitstream;
  core.crc = &crc;
  core.fi = &frame_info;
  core.dse = &dse;
  core.sbr_list = &sbr_list;
  core.pair = &pair;
  core.pcm = block_at<int32_t>(WB_PCM);
  core.latm = block_at<aacdec_latm_t>(WB_LATM);
  core.adif = block_at<aacdec_adif_t>(WB_ADIF);
  for (int c = 0; c < 2; c++) {
    streams[c].sect = block_at<aacdec_section_t>(WB_SECTION + WB_SECTION_SIZE * c);
    streams[c].spec = block_at<int32_t>(WB_SPECTRA + 4096 * c);
    streams[c].pair = &pair;
    overlaps[c].buf = block_at<int32_t>(WB_OVERLAP + 2048 * c);
    core.stream[c] = &streams[c];
    core.overlap[c] = &overlaps[c];
  }
  laid_out = true;
}

// Needs layout to have run, since it clears the ADIF, LATM and overlap regions through the stored
// pointers. Zero overlap with a long previous window makes the first frame fade in from silence.
void aacdec_core_init(int32_t format) {
  core.frame_counter = 0;
  core.option = 0;
  core.format = uint8_t(format);
  core.channels = 0;
  core.frame_good = 0;
  core.second_sce = 0;
  memset(&dse, 0, sizeof(dse));
  aacdec_crc_init(&crc);
  memset(core.adif, 0, sizeof(aacdec_adif_t));
  memset(core.latm, 0, sizeof(aacdec_latm_t));
  memset(&frame_info, 0, sizeof(frame_info));
  frame_info.frame_length = 1024;
  memset(&pair, 0, sizeof(pair));
  for (int c = 0; c < 2; c++) {
    overlaps[c].prev_shape = 0;
    overlaps[c].prev_seq = AAC_ONLY_LONG;
    memset(overlaps[c].buf, 0, OVERLAP_VALUES * sizeof(int32_t));
    memset(&streams[c].ics, 0, sizeof(streams[c].ics));
    memset(&streams[c].tns, 0, sizeof(streams[c].tns));
    memset(&streams[c].pulse, 0, sizeof(streams[c].pulse));
  }
  sbr_list.count = 0;
}

// The rate must match a table entry exactly. Otherwise the result is -1, with sample_rate already
// stored and sfi left as it was.
int32_t aacdec_set_raw_rate(int32_t rate) {
  frame_info.sample_rate = rate;
  for (int i = 0; i < DEC_RATES; i++)
    if (int32_t(aac_sample_rates[i]) == rate) {
      frame_info.sfi = i;
      return 0;
    }
  return -1;
}

bool tag_listed(const aacdec_pce_t& p, int id, int tag) {
  auto in = [tag](const uint8_t* tags, int n) {
    // The second bound caps the scan at the list size, however large the count in the program
    // config element is.
    for (int i = 0; i < n && i < AACDEC_PCE_LIST; i++)
      if (tags[i] == tag) return true;
    return false;
  };
  if (id == AAC_ID_LFE) return in(p.lfe_tag, p.num_lfe);
  return in(p.front_tag, p.num_front) || in(p.side_tag, p.num_side) || in(p.back_tag, p.num_back);
}

// Transport step of the frame driver; *ready is set when a frame is to be decoded in this call.
int32_t transport_step(uint8_t* state, int32_t* raw_blocks, bool* ready) {
  *ready = false;
  aacdec_frame_info_t* fi = core.fi;
  switch (core.format) {
    case AACDEC_FORMAT_RAW: *raw_blocks = 1; break;
    case AACDEC_FORMAT_ADIF:
      *raw_blocks = 1;
      core.adif_flag = 1;
      // The header stands once at the head of an ADIF stream. The counter rises only when
      // aacdec_raw_frame gets through to its end, so a header that failed is tried again on the
      // next call.
      if (core.frame_counter == 0) {
        int32_t err = aacdec_adif_header(&core);
        if (err) return err;
        const aacdec_pce_t& p = core.adif->pce[0];
        // A valid-looking rate index is still refused from 12 up, because the decoder has band
        // tables for the first 12 rates only.
        if (p.channels == AACDEC_PCE_REFUSED || p.sfi >= DEC_RATES) return AAC_DEC_UNSUPPORTED_FORMAT;
        fi->sfi = p.sfi;
        fi->sample_rate = int32_t(aac_sample_rates[p.sfi]);
        fi->profile = p.object_type;
        fi->bit_rate = core.adif->bitrate;
        core.pce_filter = 1;
      }
      break;
    case AACDEC_FORMAT_ADTS:
      // The sync states return with ready unset, so aacdec_raw_frame leaves early and
      // aacdec_decode calls it again with the new state.
      if (*state == AACDEC_STATE_SEARCH) return aacdec_adts_sync(&core, state);
      if (*state == AACDEC_STATE_SYNC_FOUND) {
        *state = AACDEC_STATE_READY;
        return AAC_DEC_OK;
      }
      // aacdec_decode zeroes raw_blocks before the call that decodes, so each decode call reads a
      // header here.
      if (*raw_blocks == 0) {
        int32_t err = aacdec_adts_header(&core, raw_blocks);
        if (err) return err;
      }
      break;
    case AACDEC_FORMAT_LATM:
      switch (*state) {
        case AACDEC_STATE_SEARCH: return aacdec_loas_sync(&core, state);
        case AACDEC_STATE_SYNC_FOUND: *state = AACDEC_STATE_LATM_HEADER; return AAC_DEC_OK;
        case AACDEC_STATE_LATM_HEADER: return aacdec_latm_step(&core, state);
        case AACDEC_STATE_LATM_CONFIG: *state = AACDEC_STATE_READY; return AAC_DEC_OK;
        default: {
          core.adif_flag = 0;
          int32_t err = aacdec_audio_mux_element(&core);
          if (err) return err;
          // 960-sample frames would not fit the filter bank's 1024.
          if (fi->frame_length != 1024 || fi->sfi >= DEC_RATES) return AAC_DEC_UNSUPPORTED_FORMAT;
          break;
        }
      }
      break;
    default: return AAC_DEC_UNSUPPORTED_FORMAT;
  }
  *ready = true;
  return AAC_DEC_OK;
}

// What a frame reports to aacdec_decode. The values are filled in only after the filter bank has
// run, so test decoded before using them.
struct frame_result_t {
  int32_t profile, frame_len, sample_rate, channels;
  uint8_t channel_mode;
  bool decoded;   // the filter bank ran: the work buffer holds this call's frame
};

// Serves both as one step of the sync search and as the decoding of a frame. Errors in the
// transport step return at once with decoded false; errors inside the element loop end in silent
// spectra, and the function returns the code with decoded true. The caller needs both results to
// tell the cases apart.
int32_t aacdec_raw_frame(int32_t* raw_blocks, uint8_t* state, frame_result_t* res, bool frame_good) {
  aacdec_bitstream_t* br = core.br;
  res->decoded = false;
  for (int c = 0; c < 2; c++) {
    memset(streams[c].pns_map, 0, sizeof(streams[c].pns_map));
    streams[c].pns_used = 0;
    streams[c].noise_energy = 0;
  }
  memset(pair.corr_map, 0, sizeof(pair.corr_map));
  core.second_sce = 0;
  core.frame_good = frame_good;
  core.adif->pce[0].present = 0;
  core.pce_filter = 0;

  int32_t frame_start = br->bits_left;
  bool ready;
  int32_t err = transport_step(state, raw_blocks, &ready);
  if (err || !ready) return err;
  if (core.format != AACDEC_FORMAT_ADIF) core.pce_filter = 0;
  int32_t adts_end = 0;
  bool adts_end_known = false;
  if (core.format == AACDEC_FORMAT_ADTS && core.fi->adts_frame_bytes >= 7) {
    // bits_left counts down, so the end of the frame is a smaller number than its start: with 8000
    // bits left and a frame of 371 bytes it is 8000 - 2968 = 5032. The test for 7 bytes refuses
    // lengths shorter than an ADTS header.
    adts_end = frame_start - core.fi->adts_frame_bytes * 8;
    adts_end_known = true;
  }
  core.mark = core.format == AACDEC_FORMAT_ADIF && core.frame_counter > 0 ? br->bits_left : frame_start;
  // Other formats start the block on a byte boundary counted from the mark: with mark 8000 and
  // 7875 bits left, 125 bits are used and 3 are skipped. A LATM payload may start in mid-byte, so
  // skipping there would lose payload bits; its mark is just moved to the current position.
  if (core.format != AACDEC_FORMAT_LATM)
    aacdec_br_align(br, &core.mark);
  else
    core.mark = br->bits_left;

  // ---- element loop ----
  int channels = 0;
  int prev_id = -1;
  bool pair_seen = false;
  int32_t last_err = AAC_DEC_OK;
  // A reference, not a copy: a program config element met in the loop is parsed into this same
  // record and so decides about the elements that follow it.
  const aacdec_pce_t& filter = core.adif->pce[0];
  while (core.frame_good) {
    // The input ring wraps instead of stopping, so reading past the end still yields bits. The
    // count going negative is what shows that they are not real data.
    if (br->bits_left < 0) {
      core.frame_good = 0;
      break;
    }
    int id = int(aacdec_getbits(br, 3));
    if (id == AAC_ID_END) break;
    int tag = 0;
    switch (id) {
      case AAC_ID_SCE:
      case AAC_ID_LFE: {
        // This break leaves the switch, not the loop. The test of last_err below the switch then
        // marks the frame bad and ends the loop.
        if (channels + 1 > 2) {
          last_err = AAC_DEC_UNSUPPORTED_FORMAT;
          break;
        }
        int c = channels;
        if (c == 1) core.second_sce = 1;
        // The check covers at most the given number of bits of an element, and a shorter element
        // is filled up with zero bits. A region of -1 makes the close below do nothing, so it
        // needs no test of its own.
        int region = crc.enabled && id == AAC_ID_SCE ? aacdec_crc_open(&crc, br, AACDEC_CRC_ELEMENT_BITS) : -1;
        last_err = aacdec_sce_parse(&core, &streams[c], &tag);
        aacdec_crc_close(&crc, region, br);
        if (last_err) break;
        // An element the filter rejects has still been parsed, as that is how the reader gets past
        // it. The channel count stays put, so the next element reuses the same stream record.
        bool wanted = !filter.present || tag_listed(filter, id, tag);
        if (wanted && br->bits_left >= 0) {
          aacdec_reconstruct_sce(&streams[c], c == 0);
          channels++;
        }
        break;
      }
      case AAC_ID_CPE: {
        // A pair fills both stream records, so it is accepted only while no channel has been
        // output yet.
        if (channels + 2 > 2) {
          last_err = AAC_DEC_UNSUPPORTED_FORMAT;
          break;
        }
        int region = crc.enabled ? aacdec_crc_open(&crc, br, AACDEC_CRC_ELEMENT_BITS) : -1;
        last_err = aacdec_cpe_parse(&core, &streams[0], &streams[1], &tag);
        aacdec_crc_close(&crc, region, br);
        if (last_err) break;
        bool wanted = !filter.present || tag_listed(filter, id, tag);
        if (wanted && br->bits_left >= 0) {
          aacdec_reconstruct_cpe(&streams[0], &streams[1]);
          channels += 2;
          pair_seen = true;
        }
        break;
      }
      case AAC_ID_CCE: last_err = AAC_DEC_UNIMPLEMENTED_CCE; break;
      case AAC_ID_DSE: {
        // A limit of 0 means that the whole element is covered, whatever its length.
        int region = crc.enabled ? aacdec_crc_open(&crc, br, 0) : -1;
        aacdec_dse_parse(br, &dse, &core.mark);
        aacdec_crc_close(&crc, region, br);
        break;
      }
      case AAC_ID_PCE: {
        int region = crc.enabled ? aacdec_crc_open(&crc, br, 0) : -1;
        // A bad element here marks the frame bad but sets no error code, so the frame is output as
        // a concealed one and the caller sees no error.
        if (aacdec_pce_parse(br, &core.adif->pce[0], &core.mark) < 0) core.frame_good = 0;
        aacdec_crc_close(&crc, region, br);
        break;
      }
      case AAC_ID_FIL: aacdec_fill_parse(&core, prev_id); break;
    }
    if (last_err) {
      core.frame_good = 0;
      break;
    }
    prev_id = id;
    if (crc.enabled && crc.overflow) core.frame_good = 0;
  }
  if (br->bits_left < 0) core.frame_good = 0;

  // ---- end of the frame ----
  if (core.format == AACDEC_FORMAT_LATM) {
    aacdec_latm_t* l = core.latm;
    if (br->bits_left < core.latm_payload_end) core.frame_good = 0;   // the block ran past its announced payload
    // Continue at the end of the LOAS frame, whatever the payload parse reached.
    if (l->frame_end_left >= 0) {
      // The distance may be negative: when the parse ran beyond the frame, the reader steps back
      // to its end. This keeps a damaged payload from shifting the start of the next frame.
      aacdec_br_skip(br, br->bits_left - l->frame_end_left);
      core.mark = br->bits_left;   // the frame ends on a byte boundary of the input
    }
  } else if (adts_end_known) {
    if (br->bits_left < adts_end) core.frame_good = 0;
    // A negative end means the frame announces more bytes than the input holds; there is no such
    // position to go to, so the reader stays where the parse left it.
    if (adts_end >= 0) {
      aacdec_br_skip(br, br->bits_left - adts_end);
      core.mark = br->bits_left;
    }
  }
  if (crc.enabled) {
    // Each region holds its own copy of the reader from where it began, so the skip above does not
    // disturb the check. The call also empties the region list for the next frame, and its error
    // replaces an earlier one.
    int32_t c = aacdec_crc_verify(&crc);
    if (c) {
      last_err = c;
      core.frame_good = 0;
    }
  }
  if (core.frame_good && channels == 0) core.frame_good = 0;   // nothing to output from
  int count;
  if (core.frame_good) {
    core.channels = channels;
    count = channels;
  } else {
    // A bad frame keeps the channel count of the last good one, so the output format does not
    // jump. Before any good frame it is 2.
    count = core.channels ? core.channels : 2;
  }
  for (int c = 0; c < count; c++) {
    aacdec_stream_t* s = &streams[c];
    // The filter bank still runs on zeroed spectra, so the tail of the previous frame fades out
    // and the overlap is ready for the next one. Window fields from a broken parse are put back to
    // values the filter bank can handle.
    if (!core.frame_good) {
      memset(s->spec, 0, 1024 * sizeof(int32_t));
      for (int w = 0; w < 8; w++) s->sect->win_exp[w] = AACDEC_EXP_SILENT;
      s->ics.window_shape = 0;
      if (s->ics.window_sequence > AAC_LONG_STOP) s->ics.window_sequence = AAC_ONLY_LONG;
    }
    aacdec_filterbank(&overlaps[c], s, core.pcm + PCM_PLANE * c);
  }
  res->decoded = true;
  aacdec_br_align(br, &core.mark);
  res->profile = core.fi->profile;
  res->frame_len = core.fi->frame_length;
  res->sample_rate = core.fi->sample_rate;
  res->channels = count;
  // A concealed two-channel frame keeps the mode already published, because its own elements
  // cannot be relied on to tell a pair from two singles.
  if (count == 1)
    res->channel_mode = AACDEC_MODE_MONO;
  else if (!core.frame_good)
    res->channel_mode = aacdec_info.channel_mode;
  else
    res->channel_mode = pair_seen ? AACDEC_MODE_PAIR : AACDEC_MODE_TWO_SINGLE;
  core.frame_counter++;
  return last_err;
}

// (saturated 2s + 0x8000, saturated) >> 16, computed as one rounding shift and a clamp; halving first keeps
// the sum in 32 bits and floors to the same value.
inline int16_t to_pcm16(int32_t s) {
  // One output step is 32768 input units, and halves round up: 49152, or 1.5 steps, gives 24576 +
  // 8192 = 32768, and shifted by 14 that is 2.
  int32_t y = ((s >> 1) + 0x2000) >> 14;
  return int16_t(y > 32767 ? 32767 : (y < -32768 ? -32768 : y));
}

#if defined(__x86_64__)
// Sixteen samples of both planes at a time: the rounding shift in 32-bit lanes, the clamp as a saturating
// pack, the halves interleaved into pairs.
AACDEC_AVX2 inline __m256i scaled8(const int32_t* p) {
  __m256i v = aacdec_vec::load8(p);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_srai_epi32(v, 1), _mm256_set1_epi32(0x2000)), 14);
}

// Returns how many samples it wrote, a multiple of 16; the scalar loop in write_output goes on
// from there.
AACDEC_AVX2 int write_pairs_avx2(const int32_t* l, const int32_t* r, uint32_t* out, int n) {
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i a = _mm256_packs_epi32(scaled8(l + i), scaled8(l + i + 8));   // l0-3 l8-11 | l4-7 l12-15
    __m256i b = _mm256_packs_epi32(scaled8(r + i), scaled8(r + i + 8));
    // Pack and unpack both work within 128-bit lanes, so the odd order left by the pack is undone
    // here: the low halves give pairs 0 to 7, the high halves pairs 8 to 15. Changing one of the
    // two steps alone would scramble the samples.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_unpacklo_epi16(a, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), _mm256_unpackhi_epi16(a, b));
  }
  return i;
}
#endif

void write_output(int channels, int frame_len) {
  uint32_t* out = aacdec_info.out_pcm;
  if (!out) return;
  const int32_t *l = core.pcm, *r = core.pcm + PCM_PLANE;
  // Mono goes to both halves of each output word.
  if (channels != 2) r = l;
  int i = 0;
#if defined(__x86_64__)
  if (aacdec_avx2) i = write_pairs_avx2(l, r, out, frame_len);
#endif
  // The cast to 16 unsigned bits stops a negative left sample from spreading its sign into the
  // right half: left -1 and right 2 give 0x0002ffff.
  for (; i < frame_len; i++) out[i] = uint32_t(uint16_t(to_pcm16(l[i]))) | (uint32_t(uint16_t(to_pcm16(r[i]))) << 16);
}

// After SBR the planes are 2048 samples apart and carry the sample in their high half.
inline int16_t sbr_to_pcm16(int32_t s) { return int16_t(aacdec_sat32(int64_t(s) + 0x8000) >> 16); }

void write_sbr_output(int channels, int frame_len) {
  uint32_t* out = aacdec_info.out_pcm;
  if (!out) return;
  const int32_t *l = core.pcm, *r = core.pcm + 2 * PCM_PLANE;
  for (int i = 0; i < frame_len; i++) {
    uint16_t a = uint16_t(sbr_to_pcm16(l[i]));
    uint16_t b = channels == 2 ? uint16_t(sbr_to_pcm16(r[i])) : a;
    out[i] = uint32_t(a) | (uint32_t(b) << 16);
  }
}

// Runs SBR on the frame in the work buffer when the stream carries it; true when the buffer now holds
// the SBR output (with *channels its channel count).
bool run_sbr(const frame_result_t& res, bool frame_good, int32_t* channels) {
  aacdec_info_t& info = aacdec_info;
  // Opening waits for a first payload, but from then on SBR runs on every frame, including those
  // without one, so that rate and frame length stay the same.
  if (!sbr_instance && sbr_list.count > 0) {
    info.sbr_mono = res.channels == 1 ? 1 : 0;
    sbr_instance = aacdec_sbr_open(res.sample_rate, res.frame_len, info.sbr_same_rate, info.sbr_mono);
  }
  if (!sbr_instance) return false;
  int32_t ch = res.channels;
  if (aacdec_sbr_apply(sbr_instance, &sbr_list, core.pcm, &ch, info.sbr_same_rate, info.downmix, frame_good) != 0) {
    sbr_instance = nullptr;
    return false;
  }
  *channels = ch;
  return true;
}

// Relies on the four sync codes being consecutive, 0x1000 to 0x1003.
bool transport_error(int32_t err) { return err >= AAC_DEC_ADTS_SYNC_ERROR && err <= AAC_DEC_LOAS_SYNCWORD_ERROR; }

}   // namespace

const aacdec_sbr_list_t* aacdec_sbr_payloads() { return &sbr_list; }

psdec::ps_mem_t aacdec_ps_memory() {
  if (!aacdec_info.mem_base) return {nullptr, nullptr};
  return {block_at<psdec::ps_buffers_t>(WB_PS_BUFFERS), block_at<psdec::ps_scratch_t>(WB_PS_SCRATCH)};
}

const aacdec_bitstream_t* aacdec_bit_reader() { return &bitstream; }

// Comes before aacdec_open, which goes on only while error is 0. The running count of failed calls
// is left alone, while the count of output frames starts again.
void aacdec_setup() {
  aacdec_info_t& info = aacdec_info;
  info.downmix = 0;
  info.sbr_mono = 1;
  info.sbr_same_rate = 0;
  info.error = 0;
  info.frames = 0;
  info.sbr_mode = 0;
  memset(info.revision, 0, sizeof(info.revision));
  memcpy(info.revision, REVISION, sizeof(REVISION));
  memset(info.build_path, 0, sizeof(info.build_path));
  memcpy(info.build_path, BUILD_PATH, sizeof(BUILD_PATH));
  aacdec_huff_init();
  sbr_instance = nullptr;
  if (info.mem_base) layout();
}

void aacdec_open() {
  aacdec_info_t& info = aacdec_info;
  if (!info.mem_base) return;
  if (!laid_out) layout();
  memset(info.mem_base, 0, WB_CLEARED);
  if (info.error != 0) return;
  aacdec_core_init(info.format);
  // Must follow aacdec_core_init, which clears the frame info that this fills in.
  if (info.format == AACDEC_FORMAT_RAW) aacdec_set_raw_rate(info.raw_rate);
  info.error = 0;
  info.raw_blocks = 0;
  info.state = 0;
  sbr_instance = nullptr;
}

// Sets two separate limits: the ring, where reading wraps, and the total number of bits that may
// be read. With 5000 bytes available and a window of 4096, the ring is 2048 bytes and bits_left is
// 40000.
void aacdec_set_input() {
  aacdec_info_t& info = aacdec_info;
  int32_t bytes = info.in_bytes > 0 && info.in_ptr ? info.in_bytes : 0;
  int32_t window = info.in_window;
  if (window > AACDEC_MAX_INPUT_WINDOW) window = AACDEC_MAX_INPUT_WINDOW;
  // The ring never reaches past the bytes the caller has.
  if (window > bytes) window = bytes;
  if (window < 0) window = 0;
  aacdec_br_init(&bitstream, info.in_ptr, uint32_t(window) * 8);
  // Set after aacdec_br_init, which zeroes the count. Without input it is 0, and the reader uses
  // its own ring of one zero byte.
  bitstream.bits_left = bytes * 8;
}

namespace {

// Bytes the call consumed. A frame that runs past the end of the input reads the ring's wrapped bytes
// (and is concealed); the caller is still told of no more than it gave, so it never skips input it
// has not written yet.
int32_t consumed_bytes(int32_t read0) {
  // Rounds up to whole bytes: 2961 bits read count as 371 bytes.
  int32_t n = (bitstream.bits_read - read0 + 7) / 8;
  int32_t given = aacdec_info.in_bytes > 0 && aacdec_info.in_ptr ? aacdec_info.in_bytes : 0;
  return n > given ? given : n;
}

}   // namespace

void aacdec_decode() {
  aacdec_info_t& info = aacdec_info;
  info.out_ready = 0;
  info.error = 0;
  info.raw_blocks = 0;
  if (!laid_out || !info.mem_base) {
    info.error = AAC_DEC_UNSUPPORTED_FORMAT;
    info.consumed = 0;
    return;
  }
  int32_t read0 = bitstream.bits_read;
  // ADTS and LATM look for sync anew in each call; raw and ADIF frames follow one another without
  // a sync word, so they start in the ready state.
  bool per_frame_search = info.format != AACDEC_FORMAT_RAW && info.format != AACDEC_FORMAT_ADIF;
  info.state = per_frame_search ? AACDEC_STATE_SEARCH : AACDEC_STATE_READY;
  frame_result_t res{};
  int32_t err = AAC_DEC_OK;
  bool output = false;

  while (info.state != AACDEC_STATE_READY) {
    // Ends the search when too little input is left to hold a header. The same code is reported
    // for LATM as for ADTS.
    if (bitstream.bits_left <= 16) {
      info.error = AAC_DEC_ADTS_SYNCWORD_ERROR;
      info.errors++;
      info.consumed = consumed_bytes(read0);
      return;
    }
    err = aacdec_raw_frame(&info.raw_blocks, &info.state, &res, true);
    if (err) break;
  }
  if (!err) {
    info.frame_len = 4096;
    info.raw_blocks = 0;
    // Payloads of the previous frame must be gone before this frame's fill elements are parsed, as
    // run_sbr looks at this list.
    sbr_list.count = 0;
    err = aacdec_raw_frame(&info.raw_blocks, &info.state, &res, true);
    if (err) {
      info.errors++;
      // With ADTS or LATM the next sync word lets decoding recover, so an error inside a frame is
      // counted but the silent frame is output with error 0. Raw and ADIF streams, sync errors and
      // frames that never reached the filter bank report the code and output nothing.
      if (!per_frame_search || transport_error(err) || !res.decoded) {
        info.state = AACDEC_STATE_READY;
        info.error = err;
      } else {
        err = AAC_DEC_OK;   // concealed: the frame was output from silent spectra
      }
    }
    bool sbr_ran = false;
    if (res.decoded && !err) {
      info.profile = res.profile;
      info.frame_len = res.frame_len;
      info.sample_rate = res.sample_rate;
      info.channels = res.channels;
      info.channel_mode = res.channel_mode;
      int32_t channels = res.channels;
      sbr_ran = run_sbr(res, core.frame_good != 0, &channels);
      if (sbr_ran) {
        info.channels = info.downmix ? 1 : channels;
        // SBR normally doubles both values: a core frame of 1024 samples at 24000 Hz comes out as
        // 2048 at 48000 Hz.
        if (!info.sbr_same_rate) {
          info.frame_len *= 2;
          info.sample_rate *= 2;
        }
        write_sbr_output(info.channels, info.frame_len);
      } else {
        write_output(res.channels, res.frame_len);
      }
      info.out_ready = 1;
      info.frames++;
      output = true;
    }
    if (output && info.frames >= 1) {
      if (sbr_ran) {
        // A mono core that leaves SBR with two channels can only have got the second from
        // parametric stereo.
        if (info.channel_mode == AACDEC_MODE_MONO && info.channels == 2) {
          info.channel_mode = AACDEC_MODE_PARAMETRIC;
          info.sbr_mode = 3;
        } else {
          info.sbr_mode = 1;
        }
        // Same-rate output keeps the core's rate.
        info.core_rate = info.sbr_same_rate ? info.sample_rate : info.sample_rate / 2;
      } else {
        info.sbr_mode = 0;
        info.core_rate = info.sample_rate;
      }
    }
  }
  if (!output) info.error = err;
  if (info.frames >= 1) {
    switch (info.format) {
      case AACDEC_FORMAT_RAW:
      case AACDEC_FORMAT_LATM: info.header_kind = 0; break;
      case AACDEC_FORMAT_ADIF: info.header_kind = 1; break;
      case AACDEC_FORMAT_ADTS: info.header_kind = core.adif_flag; break;
      default: info.header_kind = 15;
    }
    info.latm_object_type = info.format == AACDEC_FORMAT_LATM ? core.latm->layer[0][0].asc.object_type : 0;
  }
  // Taken last, so that it includes the skip to the end of the frame as well as the bits parsed.
  info.consumed = consumed_bytes(read0);
}

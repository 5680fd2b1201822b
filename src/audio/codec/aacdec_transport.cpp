// AAC decoder transport syntax: ADTS sync search and header, ADIF header, LOAS sync search and the LATM
// AudioMuxElement with its StreamMuxConfig and AudioSpecificConfig, and the program config, data stream
// and fill elements of a raw data block.
#include "aacdec_internal.h"

namespace {

// The 12-bit ADTS and 11-bit LOAS sync patterns are compared with windows of exactly those widths,
// so each constant belongs with the mask and read size its search uses (0xfff and 0x7ff).
constexpr uint32_t ADTS_SYNCWORD = 0xfff;
constexpr uint32_t LOAS_SYNCWORD = 0x2b7;
constexpr uint32_t ADIF_ID = 0x41444946;   // "ADIF"
// While at least this many bits remain, the search keeps sliding within one call; below the limit,
// the next one-bit slide hands control back to the caller.
constexpr int32_t ADTS_SLOW_SEARCH_BITS = 12312;
constexpr int32_t LOAS_SLOW_SEARCH_BITS = 65547;
// 12 sync bits plus the 44 read by read_adts_fields. The search rewinds by this amount, so a field
// added there or widened must be counted here too.
constexpr int ADTS_HEADER_BITS = 56;

// Raw field values in stream order. raw_blocks holds the number of blocks minus one, so 0 means a
// single block.
struct adts_header_t {
  uint32_t id, layer, protection_absent, profile, sfi, private_bit, channel_config;
  uint32_t original_copy, home, copyright_bit, copyright_start, frame_length, fullness, raw_blocks;
};

// The 44 bits after the sync word.
void read_adts_fields(aacdec_bitstream_t* br, adts_header_t* h) {
  h->id = aacdec_get1(br);
  h->layer = aacdec_getbits(br, 2);
  h->protection_absent = aacdec_get1(br);
  h->profile = aacdec_getbits(br, 2);
  h->sfi = aacdec_getbits(br, 4);
  h->private_bit = aacdec_get1(br);
  h->channel_config = aacdec_getbits(br, 3);
  h->original_copy = aacdec_get1(br);
  h->home = aacdec_get1(br);
  h->copyright_bit = aacdec_get1(br);
  h->copyright_start = aacdec_get1(br);
  h->frame_length = aacdec_getbits(br, 13);
  h->fullness = aacdec_getbits(br, 11);
  h->raw_blocks = aacdec_getbits(br, 2);
}

// Filters chance sync patterns as well as streams the decoder does not take. It asks for profile
// 1, one raw block, at most two channels (a channel_config of 0 also passes) and a sampling index
// below 12.
bool adts_acceptable(const adts_header_t& h) {
  return h.layer == 0 && h.profile == 1 && h.raw_blocks == 0 && h.channel_config <= 2 && h.sfi < 12;
}

}   // namespace

// One step of the ADTS search (state 0): leaves the reader on the sync word of an acceptable header and sets
// state 1, or returns with no find after moving on when the data is running short.
int32_t aacdec_adts_sync(aacdec_core_t* core, uint8_t* state) {
  // AAC_DEC_OK is returned both with and without a find; only *state tells the two apart. The
  // error code means the reader ran past the end of the data.
  aacdec_bitstream_t* br = core->br;
  uint32_t w = aacdec_getbits(br, 12);
  for (;;) {
    if (br->bits_left < 0) return AAC_DEC_ADTS_SYNC_ERROR;
    if (w == ADTS_SYNCWORD) {
      adts_header_t h;
      // A cheap test before the full header: id is the top bit and the two layer bits are below
      // it, and the layer must be 0.
      uint32_t id_layer = aacdec_getbits(br, 3);
      if ((id_layer & 3) != 0) {
        // 15 bits have been read since the candidate began, so going back 14 restarts the search
        // one bit after it. A real sync word overlapping the false one is still found.
        aacdec_br_skip(br, -14);
      } else {
        // Gives id and layer back, because read_adts_fields reads them again as its first fields.
        aacdec_br_skip(br, -3);
        read_adts_fields(br, &h);
        if (br->bits_left < 0) return AAC_DEC_ADTS_SYNC_ERROR;
        if (adts_acceptable(h)) {
          // Back to the first sync bit: aacdec_adts_header reads the whole header again, this time
          // under the CRC.
          aacdec_br_skip(br, -ADTS_HEADER_BITS);
          *state = AACDEC_STATE_SYNC_FOUND;
          return AAC_DEC_OK;
        }
        // One bit less than the header length, so the next window starts one bit after the
        // rejected sync word.
        aacdec_br_skip(br, -(ADTS_HEADER_BITS - 1));
      }
      w = aacdec_getbits(br, 12);
      continue;
    }
    // Drops the oldest bit and takes in one new bit, so sync words at any bit offset can match,
    // not just byte-aligned ones.
    w = ((w << 1) | aacdec_get1(br)) & 0xfff;
    if (br->bits_left < ADTS_SLOW_SEARCH_BITS) {
      aacdec_br_skip(br, -11);
      return AAC_DEC_OK;
    }
  }
}

// The ADTS header of the frame to decode (state 4): frame info, CRC switch and the block count.
int32_t aacdec_adts_header(aacdec_core_t* core, int32_t* raw_blocks) {
  aacdec_bitstream_t* br = core->br;
  if (br->bits_left <= 0) return AAC_DEC_ADTS_SYNCWORD_ERROR;
  // The CRC region has to open before the sync word is read, since the checksum covers the header
  // from its first bit. It closes ahead of the 16-bit CRC word, which is not part of its own sum.
  aacdec_crc_reset(core->crc);
  int region = aacdec_crc_open(core->crc, br, AACDEC_CRC_HEADER_BITS);
  if (aacdec_getbits(br, 12) != ADTS_SYNCWORD) return AAC_DEC_ADTS_SYNCWORD_ERROR;
  adts_header_t h;
  read_adts_fields(br, &h);
  aacdec_crc_close(core->crc, region, br);
  // The flag is inverted: 0 means a CRC word follows the header. It must be consumed here, or the
  // raw data block would be read 16 bits too early.
  if (h.protection_absent == 0) {
    core->crc->crc_word = uint16_t(aacdec_getbits(br, 16));
    core->crc->enabled = 1;
  } else {
    core->crc->enabled = 0;
  }
  // Must come before the table lookup below, which uses sfi as its index. Frame info is left
  // untouched on this and the earlier errors.
  if (h.sfi >= 12) return AAC_DEC_ADTS_SYNCWORD_ERROR;
  aacdec_frame_info_t* fi = core->fi;
  fi->sfi = int32_t(h.sfi);
  fi->sample_rate = int32_t(aac_sample_rates[h.sfi]);
  fi->profile = int32_t(h.profile);
  fi->channel_config = int32_t(h.channel_config);
  fi->adts_frame_bytes = int32_t(h.frame_length);
  fi->buffer_fullness = int32_t(h.fullness);
  *raw_blocks = int32_t(h.raw_blocks) + 1;
  return AAC_DEC_OK;
}

// The ADIF header at the start of an ADIF stream, with its program config elements.
int32_t aacdec_adif_header(aacdec_core_t* core) {
  aacdec_bitstream_t* br = core->br;
  aacdec_adif_t* a = core->adif;
  // The bit count at the start of the header is the reference that aacdec_pce_parse hands to
  // aacdec_br_align.
  int32_t mark = br->bits_left;
  if (aacdec_getbits(br, 32) != ADIF_ID) return AAC_DEC_ADIF_SYNCWORD_ERROR;
  a->copyright_id_present = uint8_t(aacdec_get1(br));
  if (a->copyright_id_present) aacdec_br_skip(br, 72);
  a->original_copy = uint8_t(aacdec_get1(br));
  a->home = uint8_t(aacdec_get1(br));
  a->bitstream_type = uint8_t(aacdec_get1(br));
  a->bitrate = int32_t(aacdec_getbits(br, 23));
  a->num_pce_minus1 = int32_t(aacdec_getbits(br, 4));
  // The field stores the count minus one, so the inclusive loop reads 1 to 16 elements. A refused
  // element does not stop the loop; it shows only in its channels field.
  for (int i = 0; i <= a->num_pce_minus1; i++) {
    // Bitstream type 0 puts a 20-bit field before each program config element; it is passed over
    // without being stored.
    if (a->bitstream_type == 0) aacdec_br_skip(br, 20);
    aacdec_pce_parse(br, &a->pce[i], &mark);
  }
  return br->bits_left < 0 ? AAC_DEC_ADIF_SYNCWORD_ERROR : AAC_DEC_OK;
}

// One step of the LOAS search (state 0). A candidate counts when another sync word follows the frame it
// announces, or when that frame ends exactly at the end of the input (the last frame of a stream).
int32_t aacdec_loas_sync(aacdec_core_t* core, uint8_t* state) {
  aacdec_bitstream_t* br = core->br;
  uint32_t w = aacdec_getbits(br, 11);
  for (;;) {
    // Running out of data is not an error here, unlike in the ADTS search: the state simply stays
    // unchanged.
    if (br->bits_left < 0) return AAC_DEC_OK;
    if (w == LOAS_SYNCWORD) {
      int32_t len = int32_t(aacdec_getbits(br, 13));
      int32_t before = br->bits_left;
      bool ok = false;
      // A frame that is not yet completely in the buffer cannot be confirmed, so ok stays false
      // and the candidate is rejected. So is one with 1 to 10 bits after it, too few for another
      // sync word.
      if (before >= len * 8) {
        aacdec_br_skip(br, len * 8);
        if (br->bits_left == 0)
          ok = true;
        else if (br->bits_left >= 11)
          ok = aacdec_getbits(br, 11) == LOAS_SYNCWORD;
      }
      // 24 bits of sync and length plus whatever the check consumed. With len = 100 and a
      // following sync word that is 24 + 800 + 11 = 835: going back 835 lands on the sync word,
      // 834 one bit after it.
      int32_t back = 24 + (before - br->bits_left);
      if (ok) {
        aacdec_br_skip(br, -back);
        *state = AACDEC_STATE_SYNC_FOUND;
        return AAC_DEC_OK;
      }
      aacdec_br_skip(br, -(back - 1));
      w = aacdec_getbits(br, 11);
      continue;
    }
    w = ((w << 1) | aacdec_get1(br)) & 0x7ff;
    if (br->bits_left < LOAS_SLOW_SEARCH_BITS) {
      aacdec_br_skip(br, -10);
      return AAC_DEC_OK;
    }
  }
}

// LATM state 2: a frame that carries a StreamMuxConfig, or any frame once a configuration is known, moves
// on to decoding (state 3); before the first configuration, frames that reuse one are passed over.
int32_t aacdec_latm_step(aacdec_core_t* core, uint8_t* state) {
  aacdec_bitstream_t* br = core->br;
  uint32_t sync = aacdec_getbits(br, 11);
  int32_t len = int32_t(aacdec_getbits(br, 13));
  // The first bit of the AudioMuxElement, which is already inside the len bytes. Together with
  // sync and length, 25 bits are consumed, which is what the two rewinds below undo.
  uint32_t same = aacdec_get1(br);
  if (sync != LOAS_SYNCWORD) {
    aacdec_br_skip(br, -25);
    *state = AACDEC_STATE_SEARCH;
    return AAC_DEC_OK;
  }
  // The frame is left unread for aacdec_audio_mux_element, which starts again from the sync word.
  if (same == 0 || core->latm->config_seen) {
    aacdec_br_skip(br, -25);
    *state = AACDEC_STATE_LATM_CONFIG;
    return AAC_DEC_OK;
  }
  // One payload bit has already been read, so len = 100 leaves 799 bits to skip. The state is
  // unchanged, and the next call examines the following frame.
  aacdec_br_skip(br, len * 8 - 1);
  return AAC_DEC_OK;
}

namespace {

// LatmGetValue of audioMuxVersion 1 is not supported; version 0's other-data length: escaped 8-bit chunks.
int32_t read_other_data_bits(aacdec_bitstream_t* br) {
  int32_t bits = 0;
  for (int i = 0; i < 4; i++) {
    uint32_t esc = aacdec_get1(br);
    // Each chunk moves the earlier ones up by 8 bits: an escaped 1 followed by an unescaped 44
    // gives 256 + 44 = 300. Reading ends after four chunks even if the last escape bit is set.
    bits = (bits << 8) + int32_t(aacdec_getbits(br, 8));
    if (!esc) break;
  }
  return bits;
}

// Parses straight into l, so an error return leaves it partly overwritten. The caller clears
// config_seen beforehand and it is set again only at the very end, which keeps later frames from
// reusing a half-read configuration.
int32_t stream_mux_config(aacdec_bitstream_t* br, aacdec_latm_t* l) {
  l->audio_mux_version = uint8_t(aacdec_get1(br));
  if (l->audio_mux_version) return AAC_DEC_UNSUPPORTED_FORMAT;
  l->all_same_framing = uint8_t(aacdec_get1(br));
  l->num_sub_frames = uint8_t(aacdec_getbits(br, 6) + 1);
  l->num_program = uint8_t(aacdec_getbits(br, 4) + 1);
  // The program count has to be checked before the loops use it to index num_layer and layer. Only
  // one subframe per element is accepted, so a single set of payload lengths is enough.
  if (l->num_program > AACDEC_LATM_PROGRAMS || l->num_sub_frames != 1) return AAC_DEC_UNSUPPORTED_FORMAT;
  int index = 0;
  const aacdec_latm_layer_t* prev = nullptr;
  for (int p = 0; p < l->num_program; p++) {
    l->num_layer[p] = uint8_t(aacdec_getbits(br, 3) + 1);
    for (int y = 0; y < l->num_layer[p]; y++) {
      aacdec_latm_layer_t* ly = &l->layer[p][y];
      ly->stream_index = uint8_t(index++);
      // The first layer has no predecessor to copy from, so the stream carries no reuse bit for it
      // and its AudioSpecificConfig follows directly.
      if (p == 0 && y == 0) {
        int32_t err = aacdec_asc_parse(br, &ly->asc);
        if (err) return err;
      } else {
        l->use_same_config = uint8_t(aacdec_get1(br));
        // The copy comes from the layer just before in stream order, which for the first layer of
        // a later program is the last layer of the previous one.
        if (l->use_same_config && prev) {
          ly->asc = prev->asc;
        } else {
          int32_t err = aacdec_asc_parse(br, &ly->asc);
          if (err) return err;
        }
      }
      ly->frame_length_type = uint8_t(aacdec_getbits(br, 3));
      // Type 0 is the variable-length framing whose byte counts aacdec_audio_mux_element reads for
      // each layer; other types would need a different length syntax.
      if (ly->frame_length_type != 0) return AAC_DEC_UNSUPPORTED_FORMAT;
      ly->buffer_fullness = uint8_t(aacdec_getbits(br, 8));
      prev = ly;
    }
  }
  l->other_data_present = uint8_t(aacdec_get1(br));
  l->other_data_bits = l->other_data_present ? read_other_data_bits(br) : 0;
  l->crc_present = uint8_t(aacdec_get1(br));
  if (l->crc_present) l->crc = uint8_t(aacdec_getbits(br, 8));
  l->config_seen = 1;
  return AAC_DEC_OK;
}

}   // namespace

// LATM state 4: the AudioMuxElement up to the payload of program 0 layer 0.
int32_t aacdec_audio_mux_element(aacdec_core_t* core) {
  aacdec_bitstream_t* br = core->br;
  aacdec_latm_t* l = core->latm;
  if (br->bits_left < 24 || aacdec_getbits(br, 11) != LOAS_SYNCWORD) return AAC_DEC_LOAS_SYNCWORD_ERROR;
  int32_t len = int32_t(aacdec_getbits(br, 13));
  // Positions are kept as the bits_left value at that point. With 5000 bits left after the length
  // field and len = 100, the frame ends when 4200 remain.
  l->frame_end_left = br->bits_left - len * 8;
  l->use_same_stream_mux = uint8_t(aacdec_get1(br));
  if (!l->use_same_stream_mux) {
    // Cleared before parsing, so that a failed configuration also blocks following frames that ask
    // to reuse it.
    l->config_seen = 0;
    int32_t err = stream_mux_config(br, l);
    if (err) return err;
  } else if (!l->config_seen) {
    return AAC_DEC_UNSUPPORTED_FORMAT;
  }
  // PayloadLengthInfo of audioMuxVersion 0 (the only one accepted).
  for (int p = 0; p < l->num_program; p++)
    for (int y = 0; y < l->num_layer[p]; y++) {
      int32_t bytes = 0;
      uint32_t tmp;
      // A byte of 255 means another one follows: 255, 255, 10 gives 520 bytes, and exactly 255 is
      // sent as 255, 0. The bits_left test ends the loop when the data runs out.
      do {
        tmp = aacdec_getbits(br, 8);
        bytes += int32_t(tmp);
      } while (tmp == 255 && br->bits_left > 0);
      l->layer[p][y].payload_bits = bytes * 8;
    }
  const aacdec_asc_t& asc = l->layer[0][0].asc;
  aacdec_frame_info_t* fi = core->fi;
  fi->sfi = asc.sfi;
  fi->sample_rate = asc.sample_rate;
  fi->frame_length = asc.frame_length;
  // Object types count from 1 and the ADTS profile from 0, so object type 2 becomes profile 1, the
  // value the ADTS search accepts.
  fi->profile = asc.object_type - 1;
  fi->channel_config = asc.channel_config;
  // Taken after the whole length table has been read, when the reader stands on the first payload
  // bit; like frame_end_left it is a bits_left value.
  core->latm_payload_end = br->bits_left - l->layer[0][0].payload_bits;
  return br->bits_left < 0 ? AAC_DEC_LOAS_SYNCWORD_ERROR : AAC_DEC_OK;
}

// AudioSpecificConfig of the general-audio object types; only rates with band tables are accepted.
int32_t aacdec_asc_parse(aacdec_bitstream_t* br, aacdec_asc_t* asc) {
  int32_t mark = br->bits_left;
  uint32_t aot = aacdec_getbits(br, 5);
  // 31 is an escape: six more bits extend the range, so a following 5 gives type 37.
  if (aot == 31) aot = 32 + aacdec_getbits(br, 6);
  asc->object_type = uint8_t(aot);
  uint32_t sfi = aacdec_getbits(br, 4);
  // Index 15 announces an explicit 24-bit rate. The rate is stored as sent, while sfi comes from
  // the lookup; with no match it stays 15 and is refused by the final check.
  if (sfi == 15) {
    asc->sample_rate = int32_t(aacdec_getbits(br, 24));
    int idx = aac_sample_rate_index(uint32_t(asc->sample_rate));
    sfi = idx < 0 ? 15 : uint32_t(idx);
  } else {
    asc->sample_rate = int32_t(aac_sample_rates[sfi]);
  }
  asc->sfi = uint8_t(sfi);
  asc->channel_config = uint8_t(aacdec_getbits(br, 4));
  asc->frame_length = 1024;
  bool ga = aot >= 1 && aot <= 7;
  bool er = aot == 17 || (aot >= 19 && aot <= 23);
  if (ga || er) {
    asc->frame_length_flag = uint8_t(aacdec_get1(br));
    if (aot == 23)
      asc->frame_length = asc->frame_length_flag ? 480 : 512;
    else
      asc->frame_length = asc->frame_length_flag ? 960 : 1024;
    asc->depends_on_core = uint8_t(aacdec_get1(br));
    if (asc->depends_on_core) asc->core_coder_delay = uint16_t(aacdec_getbits(br, 14));
    asc->extension_flag = uint8_t(aacdec_get1(br));
    // Without a channel configuration the layout comes as a program config element. It is parsed
    // into a local only to consume its bits and refuse more than two channels; channel_config
    // itself stays 0.
    if (asc->channel_config == 0) {
      aacdec_pce_t pce;
      if (aacdec_pce_parse(br, &pce, &mark) < 0) return AAC_DEC_UNSUPPORTED_FORMAT;
    }
    if (aot == 6 || aot == 20) aacdec_getbits(br, 3);   // layerNr
    if (asc->extension_flag) {
      if (aot == 22) {
        aacdec_getbits(br, 5);
        aacdec_getbits(br, 11);
      }
      if (er) aacdec_getbits(br, 3);   // the three resilience flags
      aacdec_get1(br);                 // extensionFlag3
    }
    // The error-resilient types are refused only after their fields have been parsed into asc.
    if (er) return AAC_DEC_UNSUPPORTED_FORMAT;
  } else if (aot == 8 || aot == 9 || (aot >= 12 && aot <= 16) || (aot >= 24 && aot <= 27)) {
    return AAC_DEC_UNSUPPORTED_FORMAT;
  }
  // For types 1 to 7, a channel_config of 0 gets this far only if its program config element
  // described at most two channels.
  if (asc->sfi >= 12 || asc->channel_config > 2) return AAC_DEC_UNSUPPORTED_FORMAT;
  return br->bits_left < 0 ? AAC_DEC_UNSUPPORTED_FORMAT : AAC_DEC_OK;
}

namespace {

// Reads n list entries; the first AACDEC_PCE_LIST are kept. Returns the channels they describe.
int read_pce_list(aacdec_bitstream_t* br, int n, bool has_cpe_flag, uint8_t* is_cpe, uint8_t* tags) {
  int channels = 0;
  for (int i = 0; i < n; i++) {
    uint8_t cpe = has_cpe_flag ? uint8_t(aacdec_get1(br)) : 0;
    uint8_t tag = uint8_t(aacdec_getbits(br, 4));
    // Entries beyond the array are still read, since skipping them would misplace everything after
    // the list. They also count towards the channels: one pair and one single give 3.
    if (i < AACDEC_PCE_LIST) {
      if (is_cpe) is_cpe[i] = cpe;
      tags[i] = tag;
    }
    channels += cpe ? 2 : 1;
  }
  return channels;
}

}   // namespace

// Program config element. Returns 0, or -1 when it describes more than two channels (then refused).
int32_t aacdec_pce_parse(aacdec_bitstream_t* br, aacdec_pce_t* pce, int32_t* mark) {
  // Clears fields that are read only conditionally, such as the mixdown elements. The num_ counts
  // keep their coded values, so a loop over the stored lists must also stop at AACDEC_PCE_LIST.
  memset(pce, 0, sizeof(*pce));
  pce->tag = uint8_t(aacdec_getbits(br, 4));
  pce->object_type = uint8_t(aacdec_getbits(br, 2));
  pce->sfi = uint8_t(aacdec_getbits(br, 4));
  pce->num_front = uint8_t(aacdec_getbits(br, 4));
  pce->num_side = uint8_t(aacdec_getbits(br, 4));
  pce->num_back = uint8_t(aacdec_getbits(br, 4));
  pce->num_lfe = uint8_t(aacdec_getbits(br, 2));
  pce->num_assoc = uint8_t(aacdec_getbits(br, 3));
  pce->num_cc = uint8_t(aacdec_getbits(br, 4));
  pce->mono_mixdown_present = uint8_t(aacdec_get1(br));
  if (pce->mono_mixdown_present) pce->mono_mixdown_element = uint8_t(aacdec_getbits(br, 4));
  pce->stereo_mixdown_present = uint8_t(aacdec_get1(br));
  if (pce->stereo_mixdown_present) pce->stereo_mixdown_element = uint8_t(aacdec_getbits(br, 4));
  pce->matrix_mixdown_present = uint8_t(aacdec_get1(br));
  if (pce->matrix_mixdown_present) {
    pce->matrix_mixdown_idx = uint8_t(aacdec_getbits(br, 2));
    pce->pseudo_surround = uint8_t(aacdec_get1(br));
  }
  int channels = read_pce_list(br, pce->num_front, true, pce->front_is_cpe, pce->front_tag);
  channels += read_pce_list(br, pce->num_side, true, pce->side_is_cpe, pce->side_tag);
  channels += read_pce_list(br, pce->num_back, true, pce->back_is_cpe, pce->back_tag);
  channels += read_pce_list(br, pce->num_lfe, false, nullptr, pce->lfe_tag);
  // Associated data and coupling entries are not output channels, so their results are left out of
  // the sum. For coupling entries the flag bit is stored in cc_ind_sw.
  read_pce_list(br, pce->num_assoc, false, nullptr, pce->assoc_tag);
  read_pce_list(br, pce->num_cc, true, pce->cc_ind_sw, pce->cc_tag);
  // The comment field starts on a byte boundary relative to mark, so the caller's mark must belong
  // to the same structure.
  aacdec_br_align(br, mark);
  int len = int(aacdec_getbits(br, 8));
  pce->comment_len = uint8_t(len < AACDEC_PCE_COMMENT ? len : AACDEC_PCE_COMMENT);
  // The full coded length is consumed, but only the first AACDEC_PCE_COMMENT bytes are kept,
  // matching comment_len.
  for (int i = 0; i < len; i++) {
    uint8_t c = uint8_t(aacdec_getbits(br, 8));
    if (i < AACDEC_PCE_COMMENT) pce->comment[i] = c;
  }
  pce->present = 1;
  // Refusal waits until the whole element has been read, leaving the reader just behind it.
  // present is set in this case too, so users must look at channels as well.
  if (channels > 2) {
    pce->channels = AACDEC_PCE_REFUSED;
    return -1;
  }
  pce->channels = uint8_t(channels);
  return 0;
}

// Records the tag and size of a data stream element and passes over its bytes without storing
// them.
void aacdec_dse_parse(aacdec_bitstream_t* br, aacdec_dse_t* dse, int32_t* mark) {
  dse->tag = uint8_t(aacdec_getbits(br, 4));
  dse->byte_align = uint8_t(aacdec_get1(br));
  dse->count = int32_t(aacdec_getbits(br, 8));
  // 255 is an escape that adds a second byte: 255 then 3 gives 258 bytes, with 510 as the maximum.
  // Alignment comes after the count and before the data.
  if (dse->count == 255) dse->count += int32_t(aacdec_getbits(br, 8));
  if (dse->byte_align) aacdec_br_align(br, mark);
  aacdec_br_skip(br, dse->count * 8);
}

// Fill element: SBR payloads after an SCE or CPE go to the payload list; everything else is skipped.
void aacdec_fill_parse(aacdec_core_t* core, int prev_element) {
  aacdec_bitstream_t* br = core->br;
  int32_t count = int32_t(aacdec_getbits(br, 4));
  // The escape byte is added to 15 less one, so 15 then 20 means 34 bytes.
  if (count == 15) count += int32_t(aacdec_getbits(br, 8)) - 1;
  if (count <= 0) return;
  // Only peeked: the 4-bit extension type is part of the count bytes, so a stored payload begins
  // with it and the skip below covers it.
  uint32_t type = aacdec_br_peek32(br) >> 28;
  aacdec_sbr_list_t* list = core->sbr_list;
  bool sbr = (type == AACDEC_EXT_SBR_DATA || type == AACDEC_EXT_SBR_DATA_CRC) &&
             (prev_element == AAC_ID_SCE || prev_element == AAC_ID_CPE);
  // A payload that finds the list full or exceeds the entry size is skipped whole instead of being
  // cut short. Either way exactly count bytes are consumed, keeping the next element in step.
  if (sbr && list->count < AACDEC_SBR_PAYLOADS && count <= AACDEC_SBR_PAYLOAD_BYTES) {
    aacdec_sbr_payload_t* e = &list->entry[list->count++];
    e->element_kind = prev_element == AAC_ID_CPE ? 1 : 0;
    e->ext_type = int32_t(type);
    e->bytes = count;
    for (int32_t i = 0; i < count; i++) e->data[i] = uint8_t(aacdec_getbits(br, 8));
    return;
  }
  aacdec_br_skip(br, count * 8);
}

#include "adpcm_dec.h"

#include "adpcm_enc.h"
#include "ima_tables.h"

adpcm_dec_info_t adpcm_dec_info = {0, 0, {0, 0}, {0, 0}, 0, nullptr, nullptr, "1396"};

namespace {

inline int16_t ima_decode(uint32_t code, int16_t* pred, uint8_t* index) {
  int32_t step = ima_step_table[*index];
  int32_t i = *index + ima_index_table[code & 15];
  if (i < 0) i = 0;
  if (i > IMA_MAX_STEP_INDEX) i = IMA_MAX_STEP_INDEX;
  *index = uint8_t(i);
  int32_t d = step >> 3;
  if (code & 4) d += step;
  if (code & 2) d += step >> 1;
  if (code & 1) d += step >> 2;
  int32_t p = (code & 8) ? *pred - d : *pred + d;
  if (p > 32767) p = 32767;
  if (p < -32768) p = -32768;
  *pred = int16_t(p);
  return *pred;
}

}   // namespace

int adpcm_decode_block() {
  adpcm_dec_info_t& d = adpcm_dec_info;
  d.consumed = 0;
  int channels = d.adpcm_channels;
  if (d.block_samples < 1 || (channels != 1 && channels != 2) || !d.in_words || !d.out_pcm) return -1;
  const uint32_t* in = d.in_words;
  int16_t* out = d.out_pcm;
  uint32_t block = au_adpcm_block_bytes(uint32_t(d.block_samples), channels);
  // consumed counts 16 bits: a longer block (two channels of 65522 samples or more) could not say where
  // it ends, and a caller moving on by a truncated count would decode from inside it. It plays silent
  // and reports nothing consumed.
  if (block > UINT16_MAX) {
    for (int32_t n = 0; n < d.block_samples; n++) out[2 * n] = out[2 * n + 1] = 0;
    return -1;
  }
  uint32_t hdr[2] = {in[0], channels == 2 ? in[1] : in[0]};
  for (int c = 0; c < channels; c++) {
    if (((hdr[c] >> 16) & 0xff) > IMA_MAX_STEP_INDEX) {
      for (int32_t n = 0; n < d.block_samples; n++) out[2 * n] = out[2 * n + 1] = 0;
      d.consumed = uint16_t(block);
      return -1;
    }
  }
  uint32_t pos = 0;
  for (int c = 0; c < channels; c++) {
    d.pred[c] = int16_t(hdr[c] & 0xffff);
    d.step_index[c] = uint8_t(hdr[c] >> 16);
    pos++;
  }
  out[0] = d.pred[0];
  out[1] = channels == 2 ? d.pred[1] : d.pred[0];
  uint32_t word[2] = {0, 0};
  int left = 0;   // codes left in the current words
  for (int32_t n = 1; n < d.block_samples; n++) {
    if (left == 0) {
      for (int c = 0; c < channels; c++) word[c] = in[pos++];
      left = 8;
    }
    int16_t l = ima_decode(word[0] & 15, &d.pred[0], &d.step_index[0]);
    word[0] >>= 4;
    int16_t r = l;
    if (channels == 2) {
      r = ima_decode(word[1] & 15, &d.pred[1], &d.step_index[1]);
      word[1] >>= 4;
    }
    left--;
    out[2 * n] = l;
    out[2 * n + 1] = r;
  }
  d.consumed = uint16_t(pos * 4);
  return 0;
}

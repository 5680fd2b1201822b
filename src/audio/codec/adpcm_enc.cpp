/*
 * Encodes blocks of interleaved 16-bit pairs as IMA-ADPCM, working on one global record that holds
 * both the parameters and the running state. Each block opens with a header word per channel,
 * carrying the first sample and the step index, followed by words of eight 4-bit codes that
 * alternate between channels. The predictor restarts from the first sample of a block, while the
 * step index carries over to the next.
 */
#include "adpcm_enc.h"

#include "ima_tables.h"

au_adpcmenc_config_t au_adpcmenc_config;

namespace {

const char REVISION[] = "1397";
const char SOURCE_LOCATION[] = "src/audio/codec/adpcm_enc";

// Codes one sample against the channel's predictor and step index, updating both.
uint32_t ima_code(int16_t sample, int16_t* pred, uint8_t* index) {
  int32_t step = ima_step_table[*index];
  int32_t diff = int32_t(sample) - *pred;
  uint32_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  // Rebuilds the difference as a decoder will, so both predictors stay equal. With step 7 and
  // difference 10, bits 4 and 2 are set and recon is 0 + 7 + 3 = 10.
  int32_t recon = step >> 3;
  if (diff >= step) {
    code |= 4;
    diff -= step;
    recon += step;
  }
  step >>= 1;
  if (diff >= step) {
    code |= 2;
    diff -= step;
    recon += step;
  }
  step >>= 1;
  if (diff >= step) {
    code |= 1;
    recon += step;
  }
  int32_t p = (code & 8) ? *pred - recon : *pred + recon;
  if (p > 32767) p = 32767;
  if (p < -32768) p = -32768;
  *pred = int16_t(p);
  int32_t i = *index + ima_index_table[code];
  if (i < 0) i = 0;
  if (i > IMA_MAX_STEP_INDEX) i = IMA_MAX_STEP_INDEX;
  *index = uint8_t(i);
  return code;
}

inline uint32_t header_word(int16_t sample, uint8_t index) {
  return uint32_t(uint16_t(sample)) | (uint32_t(index) << 16);
}

}   // namespace

uint32_t au_adpcm_block_bytes(uint32_t block_samples, int channels) {
  if (block_samples == 0) return 0;
  // The header holds the first sample: 505 samples need 63 code words and one header, 256 bytes
  // per channel.
  uint32_t words = (block_samples - 1 + 7) / 8;
  return uint32_t(channels) * 4 * (1 + words);
}

int au_adpcmenc_frame() {
  au_adpcmenc_config_t& c = au_adpcmenc_config;
  c.produced = 0;
  if (c.block_samples == 0 || (c.adpcm_channels != 1 && c.adpcm_channels != 2) || !c.in_pcm || !c.out_words ||
      c.step_index[0] > IMA_MAX_STEP_INDEX || c.step_index[1] > IMA_MAX_STEP_INDEX)
    return -1;
  bool stereo = c.adpcm_channels == 2;
  const int16_t* in = c.in_pcm;
  uint32_t* out = c.out_words;
  uint32_t produced = 0;
  c.pred[0] = in[0];
  c.pred[1] = in[1];
  out[produced / 4] = header_word(c.pred[0], c.step_index[0]);
  produced += 4;
  if (stereo) {
    out[produced / 4] = header_word(c.pred[1], c.step_index[1]);
    produced += 4;
  }
  uint32_t word[2] = {0, 0};
  int nibbles = 0;
  for (uint32_t n = 1; n < c.block_samples; n++) {
    uint32_t l = ima_code(in[2 * n], &c.pred[0], &c.step_index[0]);
    // Runs for mono too, so the input must hold pairs even then.
    uint32_t r = ima_code(in[2 * n + 1], &c.pred[1], &c.step_index[1]);
    word[0] |= l << (4 * nibbles);
    word[1] |= r << (4 * nibbles);
    if (++nibbles == 8) {
      out[produced / 4] = word[0];
      produced += 4;
      if (stereo) {
        out[produced / 4] = word[1];
        produced += 4;
      }
      word[0] = word[1] = 0;
      nibbles = 0;
    }
  }
  // A partly filled last word goes out with zero codes in its upper nibbles.
  if (nibbles) {
    out[produced / 4] = word[0];
    produced += 4;
    if (stereo) {
      out[produced / 4] = word[1];
      produced += 4;
    }
  }
  c.produced = uint16_t(produced);
  return 0;
}

void au_adpcmenc_clear(void* address, uint32_t bytes) {
  uint32_t* p = static_cast<uint32_t*>(address);
  // Clears whole words; one to three remaining bytes are left alone.
  while (bytes >= 4) {
    *p++ = 0;
    bytes -= 4;
  }
}

void au_adpcmenc_setup_texts() {
  au_adpcmenc_config_t& c = au_adpcmenc_config;
  for (unsigned i = 0; i < sizeof(REVISION); i++) c.revision[i] = REVISION[i];
  for (unsigned i = 0; i < sizeof(SOURCE_LOCATION); i++) c.source_location[i] = SOURCE_LOCATION[i];
}

// IMA-ADPCM decoder: one call decodes one block of the WAVE format tag 0x11 layout (one or two channels)
// into interleaved 16-bit pairs, working on its one static interface record.
#pragma once

#include <cstdint>

struct adpcm_dec_info_t {
  uint16_t consumed;          // bytes of the block read by the last call
  int32_t block_samples;      // samples per channel in a block, header sample included
  int16_t pred[2];            // running predictor per channel
  uint8_t step_index[2];      // running step index per channel
  uint8_t adpcm_channels;     // 1 or 2
  int16_t* out_pcm;           // block_samples interleaved pairs (mono: both halves equal)
  const uint32_t* in_words;   // input block, little-endian 32-bit words
  char revision[8];           // "1396"
};

extern adpcm_dec_info_t adpcm_dec_info;

// Decodes one block. Returns 0, or -1 when the block is refused: a header step index past the table, or an
// unusable record (no samples, a channel count other than 1 or 2). A block with a bad step index writes
// block_samples silent pairs and still reports its size in consumed, so the caller moves on to the next
// block. A block longer than consumed can count (65535 bytes) writes block_samples silent pairs and
// reports 0; an unusable record writes nothing and reports 0.
int adpcm_decode_block();

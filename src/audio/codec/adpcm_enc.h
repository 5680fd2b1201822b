// IMA-ADPCM encoder: one call codes one block of interleaved 16-bit pairs into the IMA ADPCM block layout
// of the WAVE format tag 0x11 (one or two channels), working on its one static configuration record.
#pragma once

#include <cstdint>

struct au_adpcmenc_config_t {
  uint16_t produced;        // bytes written by the last call
  uint32_t block_samples;   // samples per channel in a block, header sample included
  int16_t pred[2];          // predictor per channel, reset to the block's first sample
  uint8_t step_index[2];    // step index per channel (0-88), carried from block to block
  uint32_t* out_words;      // output block, little-endian 32-bit words
  const int16_t* in_pcm;    // interleaved pairs, left first (also for a mono block)
  uint8_t adpcm_channels;   // 1 or 2
  char revision[8];         // "1397"
  char source_location[64];
};

extern au_adpcmenc_config_t au_adpcmenc_config;

// Bytes of one block of n samples per channel.
uint32_t au_adpcm_block_bytes(uint32_t block_samples, int channels);

// Codes one block from in_pcm into out_words and sets produced. Returns 0, or -1 (nothing written) when the
// record is unusable: no samples, a channel count other than 1 or 2, or a step index past the table.
int au_adpcmenc_frame();
// Writes zero words from address until the byte count, counted down by 4, reaches 0.
void au_adpcmenc_clear(void* address, uint32_t bytes);
// Copies the revision and source-location texts into the record.
void au_adpcmenc_setup_texts();

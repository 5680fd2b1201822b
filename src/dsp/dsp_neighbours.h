// What the DSP interface takes from the video input and output drivers, the partition table and the
// audio tasks.
#pragma once

#include <cstdint>

// Video input: its status register (bit 6, the field flag, is what the DSP mirrors), its reset, and
// its restart (clear bit 0x80 of the control register, pulse bit 0x400, set bit 0x80 again).
#include "src/drivers/vin/vin.h"
// Video output: the queued register writes, applied at every VOUT interrupt, and a channel's status
// word (bit 4: the field the output is in).
#include "src/drivers/vout/vout.h"
// The partition table's DSP entry and the DSP partition's bytes.
#include "src/storage/fwprog.h"

// Audio: the audio input starts in step with the encoder, the audio output with the decoder. The
// audio tasks register what these call (src/dsp/audio_clk.h).
void audio_input_start();
void audio_output_start();

// What the DSP interface takes from the video input and output drivers and from the partition table.
// Until those are built their placeholders stand in src/system/stage_stubs.cpp.
#pragma once

#include <cstdint>

// Video input: its status register (bit 6, the field flag, is what the DSP mirrors), its reset, and
// its restart (clear bit 0x80 of the control register, pulse bit 0x400, set bit 0x80 again).
#include "src/drivers/vin/vin.h"
// Video output: the controller's deferred register writes, applied at every VOUT interrupt, and the
// status word of a channel (bit 4: the field the output is in).
void vout_apply_deferred_regs();
uint32_t vout_get_status(int chan);

// The partition table's DSP entry: 0 with the entry's flag word and load address when the table
// names a DSP image, -1 when it has none. The DSP partition's first bytes read from the boot flash:
// 0, or -1 when they cannot be read.
int ptb_get_dsp_entry(uint32_t* flags, uint32_t* load_addr);
int fwpart_read_dsp(uint32_t offset, void* buf, uint32_t len);

// Audio: the audio input starts in step with the encoder, the audio output with the decoder. The
// audio tasks register what these call (src/dsp/audio_clk.h).
void audio_input_start();
void audio_output_start();

// The DSP interface's services the middleware uses, reached through one place: the operation mode,
// the boot and mode switch, the hang check, the hardware reset, and the IAV memory (pool 0xFFFF of
// every middleware memory request).
#pragma once

#include <cstdint>

constexpr int MW_DSP_MODE_ENCODE = 0;
constexpr int MW_DSP_MODE_DECODE = 1;
constexpr int MW_DSP_MODE_UNKNOWN = 3;   // not booted

int mw_dsp_op_mode();
int mw_dsp_boot(int mode);
int mw_dsp_switch_mode(int mode);
int mw_dsp_check_hang();
void mw_dsp_hw_reset();

// With raw the block is size + 32 bytes and aligned is its start rounded up to 32; without it the
// block itself is returned in aligned. 0 or -1.
int mw_iav_mem_alloc(void** aligned, void** raw, uint32_t size);
int mw_iav_mem_free(void* raw);
uint32_t mw_iav_mem_max_free();

// The DSP's status as the monitors read it (0 without the DSP interface): the encoder's stamp and
// pictures, the decoder's stamp and clock counter, the video bitstream not yet taken out.
uint32_t mw_dsp_enc_pts();
uint32_t mw_dsp_enc_pics();
void mw_dsp_dec_pts_clock(uint32_t* pts, uint32_t* clock);
uint32_t mw_dsp_dec_latest_pts();
int64_t mw_dsp_unsaved_bytes();
// The encoder's real-time bit-rate scale (0x100 unchanged): the DSP's answer, -1 when it does not encode.
int mw_dsp_set_bitrate_scale(uint32_t scale);

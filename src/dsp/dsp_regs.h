// The DSP block's registers as the DSP core drives them: the two clock-control words, the sixteen
// reset words (the third is also the wake register), the DRAM-base register and the control word of
// the DSP control page.
#pragma once

#include <cstdint>

constexpr uint32_t DSP_CLK_CTRL0 = 0x70150000u;
constexpr uint32_t DSP_CLK_CTRL1 = 0x70160000u;
constexpr uint32_t DSP_CLK_CTRL_WORD2 = 4;   // offset of each clock register's second word
constexpr uint32_t DSP_CLK_RUN = 0xfu;
constexpr uint32_t DSP_CLK_STOP = 0xf0u;

constexpr uint32_t DSP_RESET_WORDS = 0x70104000u;
constexpr uint32_t DSP_RESET_WORD_COUNT = 16;
constexpr uint32_t DSP_RESET_PULSE = 0x108u;
constexpr uint32_t DSP_WAKE_REG = 0x70104008u;
constexpr uint32_t DSP_WAKE_VALUE = 0x101u;

constexpr uint32_t DSP_DRAM_BASE_REG = 0x6000402cu;
constexpr uint32_t DSP_CTRL_REG = 0x60004034u;
constexpr uint32_t DSP_CTRL_INIT = 0x0bb80000u;

// Interrupt lines.
constexpr uint32_t DSP_IRQ_VOUT0 = 1;   // the VOUT 0 frame: the decode path
constexpr uint32_t DSP_IRQ_AUX = 2;     // the video input
constexpr uint32_t DSP_IRQ_VDSP = 3;    // the encode frame

// The chip's serial audio interface (I2S, register page 0x6000a000), master of the audio bus: it
// divides the audio master clock (the clock controller's audio PLL) into the bit clock by the clock
// word's divider (2 x (n + 1)) and sends one frame of 32 or 64 bit clocks per sample period, so the
// sample rate is mclk / (2 (n + 1)) / frame bits. The frame is 64 bits when the wide-sample flag or a
// word offset is set (24-bit samples need it, a 16-bit sample is placed at offset 15 in a 32-bit slot),
// else 32.
//
// Each sample period, while the block and the receiver are enabled, the codec's two ADC samples enter
// the receive FIFO as two 32-bit words, left first, each sample in the low half (a 16-bit sample in bits
// 0-15, a wide one in bits 0-23, the rest 0); and while the transmitter is enabled one word leaves the
// transmit FIFO for the codec's DAC, left sample in the low half and right in the high half (an empty
// FIFO sends silence). The receive data is read at 0x38 and, as the audio DMA addresses it, at 0x80;
// transmit data is written at 0xc0. DMA channel 1 reads the receive FIFO, channel 2 fills the transmit
// FIFO, each paced by the FIFO's fill. Line 7 is high while the receive FIFO holds at least its threshold
// (0x44) of words, line 8 while the transmit FIFO holds no more than its threshold (0x48), each only
// while its direction is enabled. A full receive FIFO drops the new frame.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t I2S_BASE = 0x6000a000u;
constexpr uint32_t I2S_RX_DATA_ADDR = I2S_BASE + 0x38;
constexpr uint32_t I2S_RX_DMA_ADDR = I2S_BASE + 0x80;
constexpr uint32_t I2S_TX_DMA_ADDR = I2S_BASE + 0xc0;
constexpr int I2S_RX_INTC_LINE = 7;
constexpr int I2S_TX_INTC_LINE = 8;
constexpr uint32_t I2S_FIFO_WORDS = 64;

// Needs the clock controller, the interrupt controller and the DMA controller attached first.
void i2s_attach();

// The codec on the other end of the bus (a clock slave). adc gives the frame's two samples, dac takes
// the frame the transmitter sends; both run once per sample period at the rate the clocks give.
struct i2s_codec_ops {
  void (*adc)(void* ctx, uint32_t rate, int32_t* left, int32_t* right);
  void (*dac)(void* ctx, uint32_t rate, int16_t left, int16_t right);
};
void i2s_model_connect_codec(const i2s_codec_ops* ops, void* ctx);

// Test interface.
uint32_t i2s_model_sample_rate();   // frames a second now (0: no clock)
uint32_t i2s_model_rx_fill();
uint32_t i2s_model_tx_fill();
uint64_t i2s_model_frames();       // sample periods clocked so far
uint64_t i2s_model_rx_dropped();   // frames lost to a full receive FIFO
// A receiver that never runs dry: every read of the receive data is refilled at once.
void i2s_model_rx_flood(bool on);

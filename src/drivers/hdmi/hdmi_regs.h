// Register map of the HDMI block (page 0x6000b000): the transmitter and its CEC engine. Used by the
// HDMI driver's files alone; everybody else goes through the driver.
#pragma once

#include <cstdint>

// Places the registers of the HDMI block at fixed byte offsets from one base address and names the
// bits and whole values that go into them. The transmitter's registers come first and the CEC
// engine's start at offset 0x500, though the CEC clock gate and interrupt bits sit in the
// transmitter's part. The addresses are plain integers for readl and writel, so nothing but the
// name ties a mask to the register it belongs to.
constexpr uint32_t HDMI_BASE = 0x6000b000u;

// ---- Transmitter ----
constexpr uint32_t HDMI_INT_ENABLE = HDMI_BASE + 0x000;
constexpr uint32_t HDMI_INT_STATUS = HDMI_BASE + 0x004;
constexpr uint32_t HDMI_OP_MODE = HDMI_BASE + 0x008;
constexpr uint32_t HDMI_CLOCK = HDMI_BASE + 0x00c;
constexpr uint32_t HDMI_CORE_RESET = HDMI_BASE + 0x010;
constexpr uint32_t HDMI_STATUS = HDMI_BASE + 0x014;
constexpr uint32_t HDMI_AUD_OVERSAMPLE = HDMI_BASE + 0x100;
constexpr uint32_t HDMI_ACR_CTRL = HDMI_BASE + 0x104;
constexpr uint32_t HDMI_ACR_N = HDMI_BASE + 0x108;
constexpr uint32_t HDMI_ACR_CTS = HDMI_BASE + 0x10c;
constexpr uint32_t HDMI_I2S_LINES = HDMI_BASE + 0x110;
constexpr uint32_t HDMI_CH_STATUS = HDMI_BASE + 0x114;   // six words
constexpr uint32_t HDMI_AUD_LAYOUT = HDMI_BASE + 0x12c;
constexpr uint32_t HDMI_PACKET_CTRL = HDMI_BASE + 0x130;
constexpr uint32_t HDMI_GCP = HDMI_BASE + 0x134;
constexpr uint32_t HDMI_AVI_PACKET = HDMI_BASE + 0x1a4;   // header word, then four sub-packet pairs
// A packet area is nine words, or 36 bytes: 0x1a4 + 0x24 = 0x1c8, and the audio and
// vendor-specific areas follow at the same distance.
constexpr uint32_t HDMI_SPD_PACKET = HDMI_BASE + 0x1c8;
constexpr uint32_t HDMI_AUDIO_PACKET = HDMI_BASE + 0x1ec;
constexpr uint32_t HDMI_VS_PACKET = HDMI_BASE + 0x210;
constexpr uint32_t HDMI_AUD_IN_MODE = HDMI_BASE + 0x258;
constexpr uint32_t HDMI_AUD_IN_BITS = HDMI_BASE + 0x25c;
constexpr uint32_t HDMI_AUD_IN_FIELD1 = HDMI_BASE + 0x260;
constexpr uint32_t HDMI_AUD_IN_FIELD2 = HDMI_BASE + 0x264;
constexpr uint32_t HDMI_AUD_IN_OPTION = HDMI_BASE + 0x270;
constexpr uint32_t HDMI_AUD_UNIT = HDMI_BASE + 0x274;
constexpr uint32_t HDMI_START_CTRL = HDMI_BASE + 0x288;
constexpr uint32_t HDMI_V_TIMING = HDMI_BASE + 0x290;
constexpr uint32_t HDMI_H_TIMING = HDMI_BASE + 0x294;
constexpr uint32_t HDMI_ACT_LINES = HDMI_BASE + 0x298;
constexpr uint32_t HDMI_ACT_PIXELS = HDMI_BASE + 0x29c;
constexpr uint32_t HDMI_SYNC_MODE = HDMI_BASE + 0x2a0;
constexpr uint32_t HDMI_VUNIT = HDMI_BASE + 0x2a4;
constexpr uint32_t HDMI_TEST_MODE = HDMI_BASE + 0x2a8;
constexpr uint32_t HDMI_MODE_PREP = HDMI_BASE + 0x2b0;
constexpr uint32_t HDMI_TX_PREP = HDMI_BASE + 0x300;
constexpr uint32_t HDMI_OUTPUT_STAGE = HDMI_BASE + 0x600;

// Interrupt bits (enable and status).
constexpr uint32_t HDMI_INT_CEC_RX = 1u << 3;
constexpr uint32_t HDMI_INT_CEC_TX_ERR = 1u << 4;
constexpr uint32_t HDMI_INT_CEC_TX_DONE = 1u << 5;
constexpr uint32_t HDMI_OP_HDMI_MODE = 1u << 0;
constexpr uint32_t HDMI_OP_TX_ENABLE = 1u << 1;
constexpr uint32_t HDMI_CLOCK_TX = 1u << 0;
// Shares HDMI_CLOCK with the transmitter's gate, so either one has to be changed by
// read-modify-write.
constexpr uint32_t HDMI_CLOCK_CEC = 1u << 2;
constexpr uint32_t HDMI_STATUS_HPD = 1u << 1;
constexpr uint32_t HDMI_STATUS_RX_SENSE = 1u << 13;
constexpr uint32_t HDMI_ACR_SW_CTS = 1u << 0;
constexpr uint32_t HDMI_ACR_ON = 1u << 1;
// Lies in HDMI_PACKET_CTRL above the two-bit send fields, which end at bit 13, and has to be set
// without disturbing them.
constexpr uint32_t HDMI_PACKET_UPDATE = 1u << 31;
constexpr uint32_t HDMI_GCP_SET_AVMUTE = 1u << 0;
constexpr uint32_t HDMI_GCP_CLEAR_AVMUTE = 1u << 4;
// Whole values for HDMI_AUD_UNIT, to be written and not ORed in: release is 0, which would change
// nothing as a mask.
constexpr uint32_t HDMI_AUD_UNIT_RESET = 1, HDMI_AUD_UNIT_RELEASE = 0, HDMI_AUD_UNIT_RUN = 2;
constexpr uint32_t HDMI_SYNC_INTERLACED = 1u << 2;
// The polarity bits mean active low, the inverse of the HDMI_TF_*_HIGH flags in the timing table,
// so a format with neither flag needs both bits set.
constexpr uint32_t HDMI_SYNC_V_LOW = 1u << 1;
constexpr uint32_t HDMI_SYNC_H_LOW = 1u << 0;
constexpr uint32_t HDMI_TEST_GREY_BAR = 3;
constexpr uint32_t HDMI_TX_PREP_VALUE = 0x80000010u;
constexpr uint32_t HDMI_OUTPUT_STAGE_BITS = (1u << 0) | (1u << 5);

// ---- CEC engine ----
constexpr uint32_t CEC_CTRL = HDMI_BASE + 0x500;
constexpr uint32_t CEC_STATUS = HDMI_BASE + 0x504;
constexpr uint32_t CEC_START_BIT = HDMI_BASE + 0x508;
constexpr uint32_t CEC_BIT0 = HDMI_BASE + 0x50c;
constexpr uint32_t CEC_BIT1 = HDMI_BASE + 0x510;
constexpr uint32_t CEC_PRESCALER = HDMI_BASE + 0x514;
constexpr uint32_t CEC_TX_DATA = HDMI_BASE + 0x518;   // four words
constexpr uint32_t CEC_RX_DATA = HDMI_BASE + 0x528;   // four words
constexpr uint32_t CEC_LOGICAL_ADDR = HDMI_BASE + 0x538;
constexpr uint32_t CEC_CONFIG7 = HDMI_BASE + 0x53c;
constexpr uint32_t CEC_CONFIG8 = HDMI_BASE + 0x544;

constexpr uint32_t CEC_CTRL_RUN = 1u << 31;
constexpr uint32_t CEC_CTRL_TX_START = 1u << 30;
constexpr int CEC_CTRL_TX_LEN_SHIFT = 26;
// Bits 26-29, directly below TX_START: a length of 16 shifted into place would land on the start
// bit, so 15 is the limit.
constexpr uint32_t CEC_CTRL_TX_LEN = 0xfu << CEC_CTRL_TX_LEN_SHIFT;
constexpr int CEC_CTRL_RX_LEN_SHIFT = 22;
constexpr uint32_t CEC_CTRL_RX_LEN = 0xfu << CEC_CTRL_RX_LEN_SHIFT;
// Read with the masks above, this has RUN set, TX_START clear and 2 in the transmit length field.
constexpr uint32_t CEC_CTRL_AT_START = 0x88018000u;
constexpr uint32_t CEC_STATUS_READY = 0x3;
constexpr uint32_t CEC_TX_INITIATOR_SHIFT = 28;

constexpr uint32_t HDMI_IRQ_LINE = 26;

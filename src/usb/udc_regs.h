// Register map of the USB device controller (page 0x60006000, interrupt line 4): for its driver alone.
#pragma once

#include <cstdint>

// Maps a USB device controller as byte offsets from one base address, with the masks and field
// values for its registers. Offsets below 0x200 belong to IN endpoints, those from 0x200 to OUT
// endpoints, and those from 0x400 to the device as a whole. The descriptor words at the end
// describe DMA descriptors, not registers.
constexpr uint32_t UDC_REG_BASE = 0x60006000u;
constexpr uint32_t UDC_INTNO = 4;
constexpr uint32_t UDC_CABLE_INTNO = 0;

// Added once per endpoint number: OUT endpoint 2's status is at 0x60006000 + 0x204 + 2 * 0x20 =
// 0x60006244.
constexpr uint32_t UDC_EP_STRIDE = 0x20;
constexpr uint32_t UDC_IN_CTRL = 0x000;
constexpr uint32_t UDC_IN_STATUS = 0x004;
constexpr uint32_t UDC_IN_BUFSIZE = 0x008;
constexpr uint32_t UDC_IN_MAXPKT = 0x00c;
constexpr uint32_t UDC_IN_DESC = 0x014;
constexpr uint32_t UDC_OUT_CTRL = 0x200;
constexpr uint32_t UDC_OUT_STATUS = 0x204;
constexpr uint32_t UDC_OUT_FRAME = 0x208;
constexpr uint32_t UDC_OUT_MAXPKT = 0x20c;
constexpr uint32_t UDC_OUT0_SETUP = 0x210;
constexpr uint32_t UDC_OUT_DESC = 0x214;
constexpr uint32_t UDC_DEV_CFG = 0x400;
constexpr uint32_t UDC_DEV_CTRL = 0x404;
constexpr uint32_t UDC_DEV_STATUS = 0x408;
constexpr uint32_t UDC_DEV_INT = 0x40c;
constexpr uint32_t UDC_DEV_INT_MASK = 0x410;
constexpr uint32_t UDC_EP_INT = 0x414;
constexpr uint32_t UDC_EP_INT_MASK = 0x418;
constexpr uint32_t UDC_EP_CFG = 0x504;   // + 4 k, k = 0..6
constexpr uint32_t UDC_RX_FIFO = 0x800;

// Endpoint control.
constexpr uint32_t EPCTL_STALL = 1u << 0;
constexpr uint32_t EPCTL_FLUSH = 1u << 1;
constexpr uint32_t EPCTL_POLL = 1u << 3;
constexpr uint32_t EPCTL_NAK_STATE = 1u << 6;
constexpr uint32_t EPCTL_SET_NAK = 1u << 7;
constexpr uint32_t EPCTL_CLEAR_NAK = 1u << 8;

// Endpoint status.
constexpr uint32_t EPST_IN_TOKEN = 1u << 6;
constexpr uint32_t EPST_BNA = 1u << 7;
constexpr uint32_t EPST_BIT9 = 1u << 9;
constexpr uint32_t EPST_TX_DONE = 1u << 10;
// A two-bit field: mask it, then compare with the values below.
constexpr uint32_t EPST_OUT_MASK = 3u << 4;
constexpr uint32_t EPST_OUT_DATA = 1u << 4;
constexpr uint32_t EPST_OUT_SETUP = 2u << 4;
constexpr uint32_t EPST_CLEAR_HALT = 1u << 25;
constexpr uint32_t EPST_SET_HALT = 1u << 26;

// Device configuration, control, status.
constexpr uint32_t DEVCFG_ALWAYS = 0x80060;
constexpr uint32_t DEVCTL_NORMAL = 0x7030c;
// Differs from the normal word only in bit 6. Both hold DEVCTL_RX_DMA and DEVCTL_FIFO_DRAIN but
// neither DEVCTL_SOFT_DISCONNECT nor DEVCTL_CONFIG_DONE, so storing either whole clears those two.
constexpr uint32_t DEVCTL_CHUNK = 0x7034c;
constexpr uint32_t DEVCTL_RX_DMA = 1u << 2;
constexpr uint32_t DEVCTL_FIFO_DRAIN = 1u << 9;
constexpr uint32_t DEVCTL_SOFT_DISCONNECT = 1u << 10;
constexpr uint32_t DEVCTL_CONFIG_DONE = 1u << 13;
constexpr uint32_t DEVST_CFG_MASK = 0xfffu;
constexpr uint32_t DEVST_SUSPENDED = 1u << 12;
// Bit 15 has its own meaning, so mask the shifted value with 3.
constexpr uint32_t DEVST_SPEED_SHIFT = 13;
constexpr uint32_t DEVST_FIFO_EMPTY = 1u << 15;

// Device interrupts.
constexpr int DEVINT_SET_CONFIG = 0;
// Positions, not masks: DEVINT_SOF, 5, corresponds to 1u << 5 = 0x20.
constexpr int DEVINT_SET_INTF = 1;
constexpr int DEVINT_IDLE = 2;
constexpr int DEVINT_RESET = 3;
constexpr int DEVINT_SUSPEND = 4;
constexpr int DEVINT_SOF = 5;
constexpr int DEVINT_ENUM = 6;

// DMA descriptor words.
constexpr uint32_t DESC_HOST_READY = 0u << 30;
constexpr uint32_t DESC_DMA_BUSY = 1u << 30;
constexpr uint32_t DESC_DMA_DONE = 2u << 30;
// Host-ready is zero, so no bit test finds it; compare the masked state instead.
constexpr uint32_t DESC_STATE_MASK = 3u << 30;
constexpr uint32_t DESC_LAST = 1u << 27;
// Sixteen bits limit one descriptor's count to 65535.
constexpr uint32_t DESC_COUNT = 0xffffu;

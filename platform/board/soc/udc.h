// The USB device controller (register page 0x60006000, interrupt line 4): four IN and four OUT
// endpoints that move data by DMA through 16-byte descriptor chains in DRAM, endpoint 0's setup
// buffer, the device configuration, control and status words, and the VBUS sense that drives
// interrupt line 0 while the cable is in.
//
// The bus side is a small transaction interface that the board's USB host (chips/usb_host) calls:
// bus reset with the speed the host negotiates, SETUP, IN and OUT transactions answered with ACK, NAK
// or STALL, as a USB 2.0 device controller answers them. SET_ADDRESS, SET_CONFIGURATION and
// SET_INTERFACE are taken by the controller itself (it raises its set-configuration and
// set-interface interrupts); every other request lands in the setup buffer.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t UDC_BASE = 0x60006000u;
constexpr uint32_t UDC_PAGE_SIZE = 0x1000u;
constexpr int UDC_IRQ_LINE = 4;
constexpr int UDC_VBUS_IRQ_LINE = 0;
constexpr int UDC_ENDPOINTS = 4;   // per direction

void udc_attach();
void udc_register_verbs();

// The cable: VBUS and the data lines together (the event verbs "usb plug" and "usb unplug").
void udc_model_set_cable(bool in);
bool udc_model_cable();
// A car charger's cable (the event verb "usb_plug charger"): VBUS without a host, so no host ever sees
// the device; unplugging (or a host's cable) ends it.
void udc_model_plug_charger();

// What the host sees.
enum udc_bus_speed { UDC_BUS_HIGH = 0, UDC_BUS_FULL = 1, UDC_BUS_NONE = 3 };
enum udc_bus_result { UDC_ACK = 0, UDC_NAK = 1, UDC_STALL = 2, UDC_NO_DEVICE = 3 };
// True when the device's pull-up is on: cable in and not soft-disconnected.
bool udc_bus_attached();
// A bus reset with the speed the host can do; the device answers with the speed it enumerates at
// (full speed when it is set to full speed only). Returns that speed.
udc_bus_speed udc_bus_reset(udc_bus_speed host_speed);
udc_bus_speed udc_bus_speed_now();
uint8_t udc_bus_address();
// A SETUP transaction on endpoint 0.
udc_bus_result udc_bus_setup(const uint8_t setup[8]);
// An IN transfer of up to 'max' bytes on endpoint 'ep': the controller sends packets from its armed
// descriptors until a short packet, the end of its chain or 'max'. 'packets' gets the number of
// packets sent (for the bus time). An endpoint without data, or one the controller lacks, NAKs.
udc_bus_result udc_bus_in(int ep, uint8_t* buf, uint32_t max, uint32_t* got, uint32_t* packets);
// An OUT transfer: packets of the endpoint's maximum size are taken while descriptors are ready.
// 'taken' gets the bytes accepted (the rest was NAKed and is sent again later).
udc_bus_result udc_bus_out(int ep, const uint8_t* data, uint32_t len, uint32_t* taken, uint32_t* packets);
uint32_t udc_bus_max_packet(int ep, bool in);

// Test interface.
bool udc_model_irq();
uint32_t udc_model_dev_ctrl();
uint32_t udc_model_dev_cfg();
bool udc_model_stalled(int ep, bool in);

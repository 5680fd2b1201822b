// A USB host on the far end of the board's USB cable: test-side code that enumerates the device at
// high or full speed, reads its descriptors, and drives mass storage over bulk-only transport (SCSI
// commands, reset recovery). It runs on the calling (idle) thread, between runs of the board: each
// transaction lets the bus time pass on the board clock, and a NAKed transaction is tried again a
// little later, as a host controller does. Every transfer is written to a pcap in the Linux usbmon
// format (link type 220), so tshark can dissect the traffic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"
#include "soc/udc.h"

struct usb_host_options {
  udc_bus_speed speed = UDC_BUS_HIGH;
  std::string pcap;   // empty: no capture
  sim_time_t timeout = 5 * SIM_S;
};

// Negative results of the transfers.
constexpr int USB_HOST_STALL = -32;      // the endpoint answered STALL (EPIPE)
constexpr int USB_HOST_TIMEOUT = -110;   // NAKed for longer than the time-out (ETIMEDOUT)
constexpr int USB_HOST_GONE = -19;       // no device on the bus (ENODEV)
constexpr int USB_HOST_AGAIN = -11;      // NAKed for now: the transfer goes on (EAGAIN)

void usb_host_open(const usb_host_options& opt);
void usb_host_close();   // writes out the capture
// How long a NAKed transfer is tried from now on before it times out (a host program that reads two
// endpoints by turns waits on neither for long).
void usb_host_set_timeout(sim_time_t t);

// Lets the board run for 't' between transfers, as the host's own programs wait (a board that runs no
// more firmware leaves the device gone).
void usb_host_run_for(sim_time_t t);
// Waits, letting the board run, until the device pulls up (cable in and soft-connected).
bool usb_host_wait_attach(sim_time_t limit);
// Bus reset, device descriptor, SET_ADDRESS, configuration descriptor, strings, SET_CONFIGURATION.
struct usb_host_device {
  udc_bus_speed speed = UDC_BUS_NONE;
  std::vector<uint8_t> device;   // the device descriptor
  std::vector<uint8_t> config;   // the whole configuration descriptor
  std::vector<uint8_t> qualifier;
  std::string manufacturer, product, serial;
  uint8_t bulk_in = 0, bulk_out = 0;   // endpoint addresses of the first bulk pair
  uint16_t bulk_in_max = 0, bulk_out_max = 0;
  uint8_t interface_class = 0, interface_subclass = 0, interface_protocol = 0;
};
bool usb_host_enumerate(usb_host_device* dev, std::string* error);

// A control transfer; returns the data bytes moved or a negative result.
int usb_host_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
int usb_host_bulk_out(uint8_t ep, const uint8_t* data, uint32_t len);
int usb_host_bulk_in(uint8_t ep, uint8_t* buf, uint32_t len);
int usb_host_clear_halt(uint8_t ep);
// Isochronous transactions: each waits (letting the board run) for the start of the next (micro)frame
// and makes the endpoint's one transaction in it. IN returns the bytes the device sent in that frame
// (0 when it had nothing for it) or a negative result; OUT returns the bytes sent (the device may
// drop them).
int usb_host_iso_in(uint8_t ep, uint8_t* buf, uint32_t max);
int usb_host_iso_out(uint8_t ep, const uint8_t* data, uint32_t len);
// A host that serves several streams in one (micro)frame: the board runs to the next one's start (its
// number returned), then each stream's transaction is made in it.
uint32_t usb_host_next_frame();
int usb_host_iso_in_now(uint32_t frame, uint8_t ep, uint8_t* buf, uint32_t max);
int usb_host_iso_out_now(uint32_t frame, uint8_t ep, const uint8_t* data, uint32_t len);

// A bulk or interrupt transfer a host keeps outstanding while it serves others: each step moves what
// the endpoint gives or takes now, with no retry. USB_HOST_AGAIN while the transfer goes on (*done, 0
// at the start, holds the bytes moved so far), else its result as usb_host_bulk_in/out give it.
// Not captured.
int usb_host_in_step(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t* done);
int usb_host_out_step(uint8_t ep, const uint8_t* data, uint32_t len, uint32_t* done);

// The video class's streaming as a UVC 1.0 host drives it. Probe and commit on the streaming
// interface: GET_CUR of the probe, SET_CUR of it with the format, frame and interval asked, GET_CUR
// again (what the device kept) and SET_CUR of the commit with that; 'kept' (26 bytes, when given)
// gets the device's answer. Returns 0 or the first negative transfer result.
int usb_host_uvc_commit(uint8_t interface, uint8_t format, uint8_t frame, uint32_t interval, uint8_t* kept = nullptr);
// Frames read from the isochronous IN endpoint, one transaction every (micro)frame: each payload's
// header (its length in byte 0, frame ID bit 0 and end-of-frame bit 1 in byte 1) is taken off and the
// payloads joined until the end-of-frame bit; a frame ID that changes without one closes the frame
// too (counted as unended). Reading stops at 'frames' whole frames or after 'limit' of board time.
struct usb_host_uvc_stream {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> fids;               // each frame's frame ID
  uint32_t packets = 0, empty = 0;         // packets with a payload header, zero-length ones
  uint32_t bad_headers = 0, unended = 0;   // a header longer than its packet or shorter than 2
  uint32_t largest = 0;                    // the largest packet
  std::vector<sim_time_t> ends;            // the board time each frame closed at
};
int usb_host_uvc_read(uint8_t ep, size_t frames, sim_time_t limit, usb_host_uvc_stream* out);

// Bulk-only transport. Returns the CSW status (0 passed, 1 failed, 2 phase error) or a negative
// transport result; 'residue' gets the CSW's data residue. A stalled data stage is cleared and the CSW
// read as the transport's rules say.
struct usb_host_bot_result {
  int status = -1;
  uint32_t residue = 0;
  uint32_t moved = 0;
};
usb_host_bot_result usb_host_bot(const usb_host_device& dev, uint8_t lun, const uint8_t* cdb, uint8_t cdb_len,
                                 bool dir_in, uint8_t* data, uint32_t len);
// Sends a raw 31-byte (or other length) block as a CBW: for the tests of bad CBWs.
int usb_host_send_raw_cbw(const usb_host_device& dev, const uint8_t* block, uint32_t len);
// Reset recovery: Bulk-Only Mass Storage Reset, then CLEAR_FEATURE(ENDPOINT_HALT) on both endpoints.
int usb_host_bot_reset(const usb_host_device& dev);
int usb_host_get_max_lun(const usb_host_device& dev);

// Statistics for the benchmarks.
struct usb_host_stats {
  uint64_t packets = 0, naks = 0, bytes_in = 0, bytes_out = 0;
};
usb_host_stats usb_host_get_stats();
// The bus time of one packet at the current speed (the bulk limit's share of a (micro)frame).
sim_time_t usb_host_packet_time();

// The board's USB host. Transfers are URBs as Linux sees them: each is captured as a submission and a
// completion record with the 64-byte usbmon header, timed by the board clock.
#include "usb_host.h"

#include <cstdio>
#include <cstring>

#include "board_run.h"
#include "cpu.h"

namespace {

// High speed: 13 bulk packets of 512 bytes per 125 us microframe; full speed: 19 of 64 per 1 ms frame.
constexpr sim_time_t HS_PACKET_NS = 125000 / 13;
// Integer division drops the fraction: a packet takes 52631 ns, and 19 of them 999989 ns, just
// inside the 1 ms frame.
constexpr sim_time_t FS_PACKET_NS = 1000000 / 19;
// How soon a NAKed transaction is tried again.
constexpr sim_time_t HS_NAK_RETRY = 20 * SIM_US;
constexpr sim_time_t FS_NAK_RETRY = 100 * SIM_US;

// put32 sends the low byte first, so this goes out as the letters USBC; the status block's
// signature comes back as USBS.
constexpr uint32_t CBW_SIGNATURE = 0x43425355u;
constexpr uint32_t CSW_SIGNATURE = 0x53425355u;
constexpr uint32_t LINKTYPE_USB_LINUX_MMAPPED = 220;

// The state of the single host, shared by all the functions here. usb_host_open replaces it whole,
// so statistics, address, tag and board_gone start again with each open.
struct host_state {
  usb_host_options opt;
  FILE* pcap = nullptr;
  // Raised once before each submission is captured. The completion reuses the value, which lets a
  // dissector pair the two records.
  uint64_t urb_id = 0x1000;
  uint8_t address = 0;
  uint32_t tag = 1;
  usb_host_stats stats;
  // The board runs no more firmware (see run_for): the device is gone for every transfer after.
  bool board_gone = false;
};
host_state g_host;

void put16(uint8_t* p, uint16_t v) { p[0] = v & 0xff, p[1] = v >> 8; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift, since shifting a byte of 0x80 or more by
// 24 as an int would reach the sign bit.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

enum xfer_kind : uint8_t { XFER_ISO = 0, XFER_CONTROL = 2, XFER_BULK = 3 };

// One usbmon record: the header then the captured data.
// iso: an isochronous URB of one packet (its frame, interval and the one iso descriptor go with it).
struct iso_urb {
  uint32_t frame = 0, interval = 1;
};

// Called twice per URB, with type 'S' before the transfer and 'C' after it; without an open
// capture file it does nothing. 'length' is the size asked for or moved, 'captured' the number of
// data bytes stored with the record. Submissions pass status -115 (EINPROGRESS), as Linux does.
void capture(char type, xfer_kind kind, uint8_t ep, const uint8_t* setup, int32_t status, uint32_t length,
             const uint8_t* data, uint32_t captured, const iso_urb* iso = nullptr) {
  host_state& h = g_host;
  if (!h.pcap) return;
  uint8_t hdr[64] = {};
  uint64_t id = h.urb_id;
  for (int i = 0; i < 8; i++) hdr[i] = static_cast<uint8_t>(id >> (8 * i));
  hdr[8] = static_cast<uint8_t>(type);
  hdr[9] = kind;
  hdr[10] = ep;
  hdr[11] = h.address;
  put16(hdr + 12, 1);
  // In these two flag bytes 0 means present: a setup packet in the first, data in the second.
  // Otherwise the second shows the direction of the data left out.
  hdr[14] = setup ? 0 : '-';
  hdr[15] = captured ? 0 : ((ep & 0x80) ? '<' : '>');
  sim_time_t now = sim_now();
  uint64_t sec = now / SIM_S;
  for (int i = 0; i < 8; i++) hdr[16 + i] = static_cast<uint8_t>(sec >> (8 * i));
  put32(hdr + 24, static_cast<uint32_t>((now % SIM_S) / SIM_US));
  put32(hdr + 28, static_cast<uint32_t>(status));
  put32(hdr + 32, length);
  put32(hdr + 36, captured);
  if (setup) memcpy(hdr + 40, setup, 8);
  // An isochronous URB: error count and descriptor count, interval, start frame, the descriptor
  // count again, then its descriptors (status, offset, length, padding) in front of the data.
  uint8_t desc[16] = {};
  uint32_t extra = 0;
  if (iso) {
    put32(hdr + 44, 1);
    put32(hdr + 48, iso->interval);
    put32(hdr + 52, iso->frame);
    put32(hdr + 60, 1);
    put32(desc, static_cast<uint32_t>(status));
    put32(desc + 8, length);
    extra = sizeof desc;
    // The descriptor counts as captured data, while the length field at 32 stays the payload's
    // own. With 100 payload bytes this field holds 116 and the record is 180 bytes long.
    put32(hdr + 36, captured + extra);
  }
  // The pcap record header: seconds, microseconds, then the stored and the original length, equal
  // because the record is written whole.
  uint8_t rec[16];
  put32(rec, static_cast<uint32_t>(sec));
  put32(rec + 4, static_cast<uint32_t>((now % SIM_S) / SIM_US));
  put32(rec + 8, 64 + extra + captured);
  put32(rec + 12, 64 + extra + captured);
  fwrite(rec, 1, 16, h.pcap);
  fwrite(hdr, 1, 64, h.pcap);
  if (extra) fwrite(desc, 1, extra, h.pcap);
  if (captured) fwrite(data, 1, captured, h.pcap);
}

// A halted CPU answers nothing any more, and a board whose run has ended for good (reset, power-off,
// watchdog, the runner's stop) moves its clock no further: a NAKed transfer's deadline would never
// come and its retries would spin for ever. The host sees the device as gone from then on. The
// run's ordinary ends (its time asked, an idle board) leave the device as it was.
void run_for(sim_time_t t) {
  if (!t || g_host.board_gone) return;
  board_stop_cause c = board_run_for(t);
  // The halted CPU is tested on its own because a run can end for an ordinary cause with the CPU
  // already stopped.
  if (cpu_halted() || (c != BOARD_STOP_TIME_LIMIT && c != BOARD_STOP_IDLE)) g_host.board_gone = true;
}
sim_time_t packet_time() { return udc_bus_speed_now() == UDC_BUS_FULL ? FS_PACKET_NS : HS_PACKET_NS; }
sim_time_t nak_retry() { return udc_bus_speed_now() == UDC_BUS_FULL ? FS_NAK_RETRY : HS_NAK_RETRY; }

// One step of a transfer: the packets the endpoint moves now, until it NAKs or the transfer ends.
// USB_HOST_AGAIN while it goes on (*done holds what has moved), else the transfer's result.
int in_step(int ep, uint8_t* buf, uint32_t len, uint32_t* done) {
  // board_gone is looked at in every round because the run_for below may have set it.
  while (true) {
    if (g_host.board_gone) return USB_HOST_GONE;
    uint32_t got = 0, packets = 0;
    udc_bus_result r = udc_bus_in(ep, buf + *done, len - *done, &got, &packets);
    if (r == UDC_STALL) return USB_HOST_STALL;
    if (r == UDC_NO_DEVICE) return USB_HOST_GONE;
    if (r == UDC_NAK) {
      g_host.stats.naks++;
      return USB_HOST_AGAIN;
    }
    g_host.stats.packets += packets;
    // The bus time of the packets passes before the next request, which gives the firmware the
    // chance to refill the endpoint.
    run_for(packets * packet_time());
    *done += got;
    g_host.stats.bytes_in += got;
    uint32_t mp = udc_bus_max_packet(ep, true);
    // A short packet (or a zero-length one) ends the transfer, as does the length asked for.
    if (*done >= len || got % mp != 0 || got == 0) return static_cast<int>(*done);
  }
}

// Until a packet has gone, a step sends at least one (a zero-length one for an empty transfer).
int out_step(int ep, const uint8_t* data, uint32_t len, uint32_t* done) {
  // With nothing moved yet the loop runs at least once, so an empty transfer still sends its
  // zero-length packet. A transfer resumed with *done above 0 gets no such extra packet, and this
  // loop adds none after a length that is a multiple of the packet size.
  bool first = *done == 0;
  while (first || *done < len) {
    if (g_host.board_gone) return USB_HOST_GONE;
    uint32_t taken = 0, packets = 0;
    udc_bus_result r = udc_bus_out(ep, data + *done, len - *done, &taken, &packets);
    if (r == UDC_STALL) return USB_HOST_STALL;
    if (r == UDC_NO_DEVICE) return USB_HOST_GONE;
    if (r == UDC_NAK) {
      g_host.stats.naks++;
      return USB_HOST_AGAIN;
    }
    first = false;
    g_host.stats.packets += packets;
    run_for(packets * packet_time());
    *done += taken;
    g_host.stats.bytes_out += taken;
  }
  return static_cast<int>(*done);
}

// Transactions with the NAK retry and the time-out (from the last packet moved).
int in_transfer(int ep, uint8_t* buf, uint32_t len) {
  // 'before' remembers the progress at the last NAK. When more bytes have moved since, the
  // deadline starts again, so a slow but advancing transfer of any length does not time out.
  uint32_t done = 0, before = 0;
  sim_time_t deadline = sim_now() + g_host.opt.timeout;
  while (true) {
    int r = in_step(ep, buf, len, &done);
    if (r != USB_HOST_AGAIN) return r;
    if (done != before) before = done, deadline = sim_now() + g_host.opt.timeout;
    if (sim_now() >= deadline) return USB_HOST_TIMEOUT;
    // The clock moves only while the board runs, so this wait both lets the firmware prepare data
    // and brings the deadline nearer. If the board ends for good here, the next step returns
    // USB_HOST_GONE and the loop ends.
    run_for(nak_retry());
  }
}

// The same retry scheme as in_transfer. An empty transfer never changes 'done', so its deadline
// stays where it was first set.
int out_transfer(int ep, const uint8_t* data, uint32_t len) {
  uint32_t done = 0, before = 0;
  sim_time_t deadline = sim_now() + g_host.opt.timeout;
  while (true) {
    int r = out_step(ep, data, len, &done);
    if (r != USB_HOST_AGAIN) return r;
    if (done != before) before = done, deadline = sim_now() + g_host.opt.timeout;
    if (sim_now() >= deadline) return USB_HOST_TIMEOUT;
    run_for(nak_retry());
  }
}

// Sends the standard GET_DESCRIPTOR request with the type in the high byte of the value: string 2
// is asked for as 0x0302. The buffer is cut to what arrived, and a short answer still counts as
// success, so callers that need a full descriptor must check the size.
bool get_descriptor(uint8_t type, uint8_t index, uint16_t lang, std::vector<uint8_t>* out, uint16_t len) {
  out->assign(len, 0);
  int n = usb_host_control(0x80, 6, static_cast<uint16_t>(type << 8 | index), lang, out->data(), len);
  if (n < 0) return false;
  out->resize(n);
  return true;
}

std::string string_descriptor(uint8_t index) {
  std::vector<uint8_t> d;
  // Index 0 in a descriptor means that the device has no such string, so nothing is asked. 0x0409
  // is US English.
  if (!index || !get_descriptor(3, index, 0x0409, &d, 255) || d.size() < 2) return "";
  std::string s;
  // The text is UTF-16, low byte first, after two header bytes; only the low byte of each unit is
  // kept. Both the bytes received and the descriptor's own length bound the loop: 06 03 41 00 42
  // 00 gives "AB".
  for (size_t i = 2; i + 1 < d.size() && i < d[0]; i += 2) s.push_back(static_cast<char>(d[i]));
  return s;
}

}   // namespace

void usb_host_set_timeout(sim_time_t t) { g_host.opt.timeout = t; }

void usb_host_open(const usb_host_options& opt) {
  // Must come before the state is replaced, or the handle of an open capture would be lost.
  usb_host_close();
  g_host = host_state{};
  g_host.opt = opt;
  if (!opt.pcap.empty()) {
    g_host.pcap = fopen(opt.pcap.c_str(), "wb");
    if (g_host.pcap) {
      // The pcap file header: magic number, format version 2.4, largest record length and link
      // type. Readers tell the byte order from the magic number. If the file could not be opened,
      // the host works on without a capture.
      uint8_t gh[24] = {};
      put32(gh, 0xa1b2c3d4u);
      put16(gh + 4, 2);
      put16(gh + 6, 4);
      put32(gh + 16, 65536 + 64);
      put32(gh + 20, LINKTYPE_USB_LINUX_MMAPPED);
      fwrite(gh, 1, sizeof gh, g_host.pcap);
    }
  }
}

void usb_host_run_for(sim_time_t t) { run_for(t); }

void usb_host_close() {
  if (g_host.pcap) fclose(g_host.pcap);
  g_host.pcap = nullptr;
}

bool usb_host_wait_attach(sim_time_t limit) {
  sim_time_t until = sim_now() + limit;
  // Runs in 1 ms steps. The board_gone test is needed because a finished board's clock stands
  // still and 'until' would never come.
  while (!udc_bus_attached()) {
    if (sim_now() >= until || g_host.board_gone) return false;
    run_for(SIM_MS);
  }
  return true;
}

// Runs the setup, data and status stages in turn. The status stage is an empty packet against the
// data's direction, and an IN one when there is no data. A failed status stage replaces the byte
// count as the result.
int usb_host_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
  host_state& h = g_host;
  uint8_t setup[8] = {type, request};
  put16(setup + 2, value);
  put16(setup + 4, index);
  put16(setup + 6, length);
  bool in = (type & 0x80) != 0;
  uint8_t ep = in ? 0x80 : 0x00;
  h.urb_id++;
  // OUT data is recorded with the submission and IN data with the completion, since each is known
  // only from that moment.
  capture('S', XFER_CONTROL, ep, setup, -115, length, in ? nullptr : data, in ? 0 : length);
  int result = 0;
  if (udc_bus_setup(setup) != UDC_ACK) {
    result = USB_HOST_GONE;
  } else {
    run_for(packet_time());
    if (in && length) {
      result = in_transfer(0, data, length);
      if (result >= 0) {
        int st = out_transfer(0, nullptr, 0);
        if (st < 0) result = st;
      }
    } else {
      if (length) result = out_transfer(0, data, length);
      if (result >= 0) {
        // The status packet carries no data; the buffer only gives the empty read a valid address.
        uint8_t none[1];
        int st = in_transfer(0, none, 0);
        if (st < 0) result = st;
      }
    }
  }
  uint32_t moved = result > 0 ? static_cast<uint32_t>(result) : 0;
  capture('C', XFER_CONTROL, ep, nullptr, result < 0 ? result : 0, moved, in ? data : nullptr, in ? moved : 0);
  // The address is used only in the captured headers. Changing it after the completion is written
  // keeps both records of SET_ADDRESS itself under the old address.
  if (result >= 0 && type == 0x00 && request == 5) h.address = static_cast<uint8_t>(value);
  return result;
}

int usb_host_bulk_out(uint8_t ep, const uint8_t* data, uint32_t len) {
  g_host.urb_id++;
  capture('S', XFER_BULK, ep & 0x7f, nullptr, -115, len, data, len);
  int r = out_transfer(ep & 0x7f, data, len);
  capture('C', XFER_BULK, ep & 0x7f, nullptr, r < 0 ? r : 0, r < 0 ? 0 : r, nullptr, 0);
  return r;
}

// The direction bit is set for the capture and stripped for the bus, so 'ep' may come with or
// without it. After an error the completion shows 0 bytes, even if some had reached 'buf'.
int usb_host_bulk_in(uint8_t ep, uint8_t* buf, uint32_t len) {
  g_host.urb_id++;
  capture('S', XFER_BULK, ep | 0x80, nullptr, -115, len, nullptr, 0);
  int r = in_transfer(ep & 0x7f, buf, len);
  uint32_t moved = r > 0 ? static_cast<uint32_t>(r) : 0;
  capture('C', XFER_BULK, ep | 0x80, nullptr, r < 0 ? r : 0, moved, buf, moved);
  return r;
}

// CLEAR_FEATURE for an endpoint, with feature 0 (ENDPOINT_HALT). 'ep' must keep its direction bit
// here, as it tells the IN from the OUT endpoint of the same number.
int usb_host_clear_halt(uint8_t ep) { return usb_host_control(0x02, 1, 0, ep, nullptr, 0); }

// The board runs to the start of the next (micro)frame; its frame number.
uint32_t usb_host_next_frame() {
  sim_time_t period = udc_bus_speed_now() == UDC_BUS_FULL ? SIM_MS : 125 * SIM_US;
  sim_time_t now = sim_now();
  // Always moves to a later boundary, a whole period on when already at one. At high speed 300 us
  // runs 75 us to 375 us and returns 3; 375 us would run on to 500 us and return 4.
  run_for((now / period + 1) * period - now);
  return static_cast<uint32_t>(sim_now() / period);
}

namespace {

// One isochronous transaction in the (micro)frame 'frame', captured as its submission and completion.
int iso_transaction(uint32_t frame, uint8_t ep, bool in, uint8_t* buf, uint32_t len) {
  iso_urb urb{frame, 1};
  if (g_host.board_gone) return USB_HOST_GONE;
  g_host.urb_id++;
  uint8_t addr = in ? (ep | 0x80) : (ep & 0x7f);
  capture('S', XFER_ISO, addr, nullptr, -115, len, buf, in ? 0 : len, &urb);
  uint32_t moved = 0, packets = 0;
  // One call with no retry: an isochronous transaction that misses its (micro)frame is not made up
  // for later.
  udc_bus_result r =
      in ? udc_bus_in(ep & 0x7f, buf, len, &moved, &packets) : udc_bus_out(ep & 0x7f, buf, len, &moved, &packets);
  int result = r == UDC_ACK ? static_cast<int>(moved) : r == UDC_NO_DEVICE ? USB_HOST_GONE : USB_HOST_STALL;
  if (r == UDC_ACK) {
    g_host.stats.packets += packets;
    (in ? g_host.stats.bytes_in : g_host.stats.bytes_out) += moved;
    run_for(packets * packet_time());
  }
  capture('C', XFER_ISO, addr, nullptr, result < 0 ? result : 0, moved, buf, in ? moved : 0, &urb);
  return result;
}

}   // namespace

int usb_host_iso_in(uint8_t ep, uint8_t* buf, uint32_t max) {
  return iso_transaction(usb_host_next_frame(), ep, true, buf, max);
}
int usb_host_iso_out(uint8_t ep, const uint8_t* data, uint32_t len) {
  // The transaction only reads the bytes of an OUT.
  return iso_transaction(usb_host_next_frame(), ep, false, const_cast<uint8_t*>(data), len);
}
// 'frame' only goes into the capture. The caller must already have brought the clock there with
// usb_host_next_frame, as nothing here waits for it.
int usb_host_iso_in_now(uint32_t frame, uint8_t ep, uint8_t* buf, uint32_t max) {
  return iso_transaction(frame, ep, true, buf, max);
}
int usb_host_iso_out_now(uint32_t frame, uint8_t ep, const uint8_t* data, uint32_t len) {
  return iso_transaction(frame, ep, false, const_cast<uint8_t*>(data), len);
}

// A step that meets a NAK at once lets no board time pass, so the caller has to run the board
// before it tries again, and must hand back the same *done.
int usb_host_in_step(uint8_t ep, uint8_t* buf, uint32_t len, uint32_t* done) {
  return in_step(ep & 0x7f, buf, len, done);
}
int usb_host_out_step(uint8_t ep, const uint8_t* data, uint32_t len, uint32_t* done) {
  return out_step(ep & 0x7f, data, len, done);
}

int usb_host_uvc_commit(uint8_t interface, uint8_t format, uint8_t frame, uint32_t interval, uint8_t* kept) {
  constexpr uint8_t GET = 0xA1, SET = 0x21, GET_CUR = 0x81, SET_CUR = 0x01;
  constexpr uint16_t PROBE = 0x0100, COMMIT = 0x0200, LENGTH = 26;
  uint8_t probe[LENGTH] = {};
  // Starting from the device's current values keeps the fields that are not set below as the
  // device had them.
  int r = usb_host_control(GET, GET_CUR, PROBE, interface, probe, LENGTH);
  if (r < 0) return r;
  probe[2] = format;
  probe[3] = frame;
  put32(probe + 4, interval);
  if ((r = usb_host_control(SET, SET_CUR, PROBE, interface, probe, LENGTH)) < 0) return r;
  // The device may have changed what was asked, so the commit has to carry this answer and not the
  // request. 'kept' is filled before the commit and is valid even if that fails.
  if ((r = usb_host_control(GET, GET_CUR, PROBE, interface, probe, LENGTH)) < 0) return r;
  if (kept) memcpy(kept, probe, LENGTH);
  r = usb_host_control(SET, SET_CUR, COMMIT, interface, probe, LENGTH);
  return r < 0 ? r : 0;
}

int usb_host_uvc_read(uint8_t ep, size_t frames, sim_time_t limit, usb_host_uvc_stream* out) {
  constexpr uint8_t FID = 0x01, EOF_BIT = 0x02;
  // 3 * 1024 bytes is the most a high-speed isochronous endpoint moves in one microframe.
  std::vector<uint8_t> packet(3 * 1024), cur;
  // -1 until the first good header, so the first packet is not taken for a change of frame ID.
  int fid = -1;
  sim_time_t end = sim_now() + limit;
  auto close_frame = [&](bool ended) {
    // An end-of-frame bit with no data collected, for instance repeated in a packet of header
    // only, makes no empty frame.
    if (cur.empty() && ended) return;
    if (!ended) out->unended++;
    out->frames.push_back(cur);
    out->fids.push_back(static_cast<uint8_t>(fid));
    out->ends.push_back(sim_now());
    cur.clear();
  };
  // Each read moves the clock to a new (micro)frame, so an endpoint that sends nothing still
  // reaches 'end'. A frame still being collected at that point is dropped.
  while (out->frames.size() < frames && sim_now() < end) {
    int n = usb_host_iso_in(ep, packet.data(), static_cast<uint32_t>(packet.size()));
    if (n < 0) return n;
    if (n == 0) {
      out->empty++;
      continue;
    }
    out->packets++;
    if (static_cast<uint32_t>(n) > out->largest) out->largest = static_cast<uint32_t>(n);
    uint8_t len = packet[0], info = n > 1 ? packet[1] : 0;
    // Checked before the header is used: a length above the packet's own would put the start of
    // the payload past its end in the insert below.
    if (len < 2 || len > n) {
      out->bad_headers++;
      continue;
    }
    // The old frame is closed before 'fid' changes, because close_frame stores the current 'fid'
    // with it.
    if (fid >= 0 && (info & FID) != fid && !cur.empty()) close_frame(false);
    fid = info & FID;
    cur.insert(cur.end(), packet.begin() + len, packet.begin() + n);
    if (info & EOF_BIT) close_frame(true);
  }
  return 0;
}

bool usb_host_enumerate(usb_host_device* dev, std::string* error) {
  *dev = usb_host_device{};
  host_state& h = g_host;
  h.address = 0;
  dev->speed = udc_bus_reset(h.opt.speed);
  if (dev->speed == UDC_BUS_NONE) return *error = "no device on the bus", false;
  run_for(10 * SIM_MS);   // reset signalling and recovery
  std::vector<uint8_t> d;
  // The first 8 bytes are read on their own at address 0, as hosts commonly do: they hold the
  // control endpoint's packet size.
  if (!get_descriptor(1, 0, 0, &d, 8) || d.size() < 8) return *error = "device descriptor (8 bytes)", false;
  if (usb_host_control(0x00, 5, 1, 0, nullptr, 0) < 0) return *error = "SET_ADDRESS", false;
  // USB gives a device 2 ms to take up its new address before the next request.
  run_for(2 * SIM_MS);
  if (!get_descriptor(1, 0, 0, &dev->device, 18) || dev->device.size() != 18)
    return *error = "device descriptor", false;
  // The 9-byte header holds the total length at offset 2. The second request asks for exactly that
  // and must get it in full, interfaces and endpoints included.
  if (!get_descriptor(2, 0, 0, &d, 9) || d.size() < 9) return *error = "configuration descriptor header", false;
  uint16_t total = get16(&d[2]);
  if (!get_descriptor(2, 0, 0, &dev->config, total) || dev->config.size() != total)
    return *error = "configuration descriptor", false;
  // Only devices of USB 2.0 and later are asked for a qualifier. The result is not checked, since
  // a device without high speed may refuse the request.
  if (get16(&dev->device[2]) >= 0x0200) get_descriptor(6, 0, 0, &dev->qualifier, 10);
  std::vector<uint8_t> langs;
  get_descriptor(3, 0, 0, &langs, 255);
  dev->manufacturer = string_descriptor(dev->device[14]);
  dev->product = string_descriptor(dev->device[15]);
  dev->serial = string_descriptor(dev->device[16]);
  // The first interface and its bulk pair.
  const std::vector<uint8_t>& c = dev->config;
  // Walks the descriptors by their own length bytes. A length below 2 ends the walk, as a 0 would
  // keep it in place for ever.
  for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2; i += c[i]) {
    // Later interfaces are passed over once a class other than 0 has been stored.
    if (c[i + 1] == 4 && i + 9 <= c.size() && !dev->interface_class) {
      dev->interface_class = c[i + 5];
      dev->interface_subclass = c[i + 6];
      dev->interface_protocol = c[i + 7];
    }
    // The low two attribute bits give the transfer type, 2 being bulk. The first endpoint of each
    // direction wins, and bit 7 of its address tells IN from OUT.
    if (c[i + 1] == 5 && i + 7 <= c.size() && (c[i + 3] & 3) == 2) {
      uint8_t addr = c[i + 2];
      uint16_t mp = get16(&c[i + 4]);
      if ((addr & 0x80) && !dev->bulk_in) dev->bulk_in = addr, dev->bulk_in_max = mp;
      if (!(addr & 0x80) && !dev->bulk_out) dev->bulk_out = addr, dev->bulk_out_max = mp;
    }
  }
  if (usb_host_control(0x00, 9, c.size() > 5 ? c[5] : 1, 0, nullptr, 0) < 0) return *error = "SET_CONFIGURATION", false;
  run_for(SIM_MS);
  return true;
}

int usb_host_send_raw_cbw(const usb_host_device& dev, const uint8_t* block, uint32_t len) {
  return usb_host_bulk_out(dev.bulk_out, block, len);
}

// Sends the command block, moves the data if there is any, then reads the status block. A negative
// status means that a transfer failed; otherwise it comes from the device, or is 2 for a status
// block that does not match the command.
usb_host_bot_result usb_host_bot(const usb_host_device& dev, uint8_t lun, const uint8_t* cdb, uint8_t cdb_len,
                                 bool dir_in, uint8_t* data, uint32_t len) {
  usb_host_bot_result res;
  uint8_t cbw[31] = {};
  // The device must echo the tag in its status block, so a new one per command exposes a status
  // left over from an earlier command.
  uint32_t tag = g_host.tag++;
  put32(cbw, CBW_SIGNATURE);
  put32(cbw + 4, tag);
  put32(cbw + 8, len);
  cbw[12] = dir_in ? 0x80 : 0;
  cbw[13] = lun;
  cbw[14] = cdb_len;
  // The command field is the last 16 bytes of the 31-byte block, so a longer command is cut there,
  // while byte 14 still carries the length given.
  memcpy(cbw + 15, cdb, cdb_len > 16 ? 16 : cdb_len);
  int r = usb_host_bulk_out(dev.bulk_out, cbw, sizeof cbw);
  if (r < 0) return res.status = r, res;
  if (len) {
    r = dir_in ? usb_host_bulk_in(dev.bulk_in, data, len) : usb_host_bulk_out(dev.bulk_out, data, len);
    // A stall in the data stage does not end the command: the device still owes its status block,
    // which can be read once the halt is cleared. 'moved' stays 0 in this case.
    if (r == USB_HOST_STALL) {
      usb_host_clear_halt(dir_in ? dev.bulk_in : dev.bulk_out);
    } else if (r < 0) {
      return res.status = r, res;
    } else {
      res.moved = static_cast<uint32_t>(r);
    }
  }
  uint8_t csw[13];
  r = usb_host_bulk_in(dev.bulk_in, csw, sizeof csw);
  // A stalled status read is cleared and tried once more; a second failure is returned.
  if (r == USB_HOST_STALL) {
    usb_host_clear_halt(dev.bulk_in);
    r = usb_host_bulk_in(dev.bulk_in, csw, sizeof csw);
  }
  if (r < 0) return res.status = r, res;
  // The length is tested first, so the signature and tag are compared only when all 13 bytes have
  // arrived.
  if (r != 13 || get32(csw) != CSW_SIGNATURE || get32(csw + 4) != tag) return res.status = 2, res;
  res.residue = get32(csw + 8);
  res.status = csw[12];
  return res;
}

int usb_host_bot_reset(const usb_host_device& dev) {
  // The class reset goes first and the halts are cleared after it, the order that bulk-only reset
  // recovery requires. The request names interface 0.
  int r = usb_host_control(0x21, 0xff, 0, 0, nullptr, 0);
  if (r < 0) return r;
  r = usb_host_clear_halt(dev.bulk_in);
  if (r < 0) return r;
  return usb_host_clear_halt(dev.bulk_out);
}

// The answer is the highest unit number, not a count: 0 means a single unit.
int usb_host_get_max_lun(const usb_host_device&) {
  uint8_t n = 0;
  int r = usb_host_control(0xa1, 0xfe, 0, 0, &n, 1);
  return r < 0 ? r : n;
}

usb_host_stats usb_host_get_stats() { return g_host.stats; }
sim_time_t usb_host_packet_time() { return packet_time(); }

// The boot loader's USB download as the host drives it: the loader runs on a board with the cable in,
// each input types a "usbdl" command and is the host's side, the board's USB host sending it after a
// fresh enumeration. The input is
//   a mode byte: bit 0 the full-speed bus (else high speed); bits 1-2 the command: 0 and 3 "usbdl" (the
//   host-driven session), 1 "usbdl 0xc0100000", 2 "usbdl 0xc3fff000" (one image, near the upper bound)
//   then operations, an op byte each (op % 6):
//     0  control: an 8-byte SETUP, then for an OUT request its data stage (wLength bytes)
//     1  a command block: the command number (byte % 5) and four 32-bit words
//     2  raw bulk OUT: a 16-bit length (up to 2048) and the bytes
//     3  bulk IN: a 16-bit length (up to 2048) to read
//     4  a file: command 1 with the file's CRC-32 (or the input's word when bit 0 of the next byte is
//        set), a 16-bit length and the bytes, a zero-length packet after whole packets, its answer
//     5  a bus reset and enumeration again
// Bytes the input runs short of read as zero. The operations end early, as a host tool gives up, once four
// bulk transfers in a row ran out NAKed. The host never asks for a program to be started (that
// bit of a command block is cleared: it would leave the loader), and reads back at most 64 KB of DRAM
// at once. Then the host ends the session as a host tool does: it reads what is left, ends an open
// transfer with a short packet and sends the end command (the one-image mode ends with its file).
// A finding: a crash, the loader not back at its prompt, or DRAM of the loader's own megabyte written
// outside its USB buffers and the NAND driver's bounce areas.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/usb_host.h"
#include "fuzz_usb_host.h"
#include "fuzz_bld.h"
#include "io.h"
#include "soc/udc.h"

namespace {

constexpr uint32_t CMD_SIGNATURE = 0x55434d44u;
constexpr uint32_t F_DONE = 0x01, F_EXECUTE = 0x04, F_END = 0x10;
constexpr int MAX_OPS = 48;
constexpr uint32_t MAX_PACKETS = 2048, MAX_READBACK = 64 * 1024;
constexpr uint32_t LOADER_MB = 0xc0000000u, LOADER_MB_SIZE = 0x100000u;
// What the loader itself writes in its megabyte during a download: its descriptors and packet
// buffers, and the NAND driver's bounce, spare and DMA areas (the partition queries read the NAND).
struct span {
  uint32_t first, end;
};
const span OWN_AREAS[] = {{0xc0070000u, 0xc0071000u}, {0xc0039000u, 0xc003c000u}};

usb_host_device g_dev;
std::vector<uint8_t> g_before(LOADER_MB_SIZE);

// A host tool gives up a loader that lets this many bulk transfers in a row run out NAKed (it has
// nothing to send or takes nothing): each costs the whole give-up time, and the loader's polling of
// its controller makes that the bulk of an input's run.
constexpr int GIVE_UP_AFTER = 4;
int g_timeouts_in_a_row;

int counted(int result) {
  g_timeouts_in_a_row = result == USB_HOST_TIMEOUT ? g_timeouts_in_a_row + 1 : 0;
  return result;
}

using fuzz_input::reader;

uint32_t get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// A host tool's limits on what it sends: no start of a program, no read-back beyond 64 KB.
void tame(uint8_t* data, uint32_t len) {
  uint32_t pkt = g_dev.bulk_out_max ? g_dev.bulk_out_max : 512;
  for (uint32_t at = 0; at + 24 <= len; at += pkt) {
    uint8_t* w = data + at;
    if (get32(w) != CMD_SIGNATURE) continue;
    if (get32(w + 4) == 0) put32(w + 8, get32(w + 8) & ~F_EXECUTE);
    if (get32(w + 4) == 2 && get32(w + 12) == 1 && get32(w + 20) > MAX_READBACK) put32(w + 20, MAX_READBACK);
  }
}

int bulk_out(std::vector<uint8_t>& b) {
  tame(b.data(), uint32_t(b.size()));
  return counted(usb_host_bulk_out(g_dev.bulk_out, b.data(), uint32_t(b.size())));
}

void command(uint32_t cmd, uint32_t w2, uint32_t w3 = 0, uint32_t w4 = 0, uint32_t w5 = 0) {
  std::vector<uint8_t> b(24);
  uint32_t w[6] = {CMD_SIGNATURE, cmd, w2, w3, w4, w5};
  for (int i = 0; i < 6; i++) put32(&b[4 * size_t(i)], w[i]);
  bulk_out(b);
}

// The rest of an answer or of data the loader still sends, as a host tool drains the pipe.
void drain_in() {
  std::vector<uint8_t> buf(MAX_READBACK + 512);
  for (int i = 0; i < 4 && usb_host_bulk_in(g_dev.bulk_in, buf.data(), uint32_t(buf.size())) > 0; i++) {}
}

void run_op(reader& in, std::vector<uint8_t>& buf) {
  switch (in.u8() % 6) {
    case 0: fuzz_usb::control(in, buf); break;
    case 1: {
      uint32_t cmd = in.u8() % 5, w2 = in.u32(), w3 = in.u32(), w4 = in.u32(), w5 = in.u32();
      command(cmd, w2, w3, w4, w5);
      break;
    }
    case 2:
      buf.assign(in.u16() % (MAX_PACKETS + 1), 0);
      in.bytes(buf.data(), buf.size());
      bulk_out(buf);
      break;
    case 3:
      buf.assign(in.u16() % (MAX_PACKETS + 1), 0);
      counted(usb_host_bulk_in(g_dev.bulk_in, buf.data(), uint32_t(buf.size())));
      break;
    case 4: {
      bool own_crc = in.u8() & 1;
      uint32_t word = in.u32();
      buf.assign(in.u16() % (MAX_PACKETS + 1), 0);
      in.bytes(buf.data(), buf.size());
      uint32_t crc = own_crc ? word : uint32_t(crc32(0, buf.data(), uInt(buf.size())));
      command(1, crc);
      bulk_out(buf);
      if (buf.size() % g_dev.bulk_out_max == 0) usb_host_bulk_out(g_dev.bulk_out, nullptr, 0);
      uint8_t r[16];
      counted(usb_host_bulk_in(g_dev.bulk_in, r, 16));
      break;
    }
    default: {
      // Kept only when it succeeds: the host goes on with the endpoints it knows.
      usb_host_device dev;
      std::string why;
      if (usb_host_enumerate(&dev, &why) && dev.bulk_in && dev.bulk_out && dev.bulk_out_max) g_dev = dev;
      break;
    }
  }
}

void set_up() {
  fuzz_bld::power_on("", [] { udc_model_set_cable(true); });
}

[[noreturn]] void fail(const char* what) { fuzz_bld::fail("usbdl_fuzz", what, "USBDL_FUZZ_CONSOLE"); }

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bld::begin_input(set_up);
  if (size < 1) return 0;
  reader in{data + 1, size - 1};
  int mode = (data[0] >> 1) & 3;
  const char* line = mode == 1 ? "usbdl 0xc0100000" : mode == 2 ? "usbdl 0xc3fff000" : "usbdl";
  memcpy(g_before.data(), dram_ptr(LOADER_MB), LOADER_MB_SIZE);
  fuzz_bld::g_console.clear();
  std::string keys = std::string(line) + "\r";
  hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
  usb_host_options opt;
  opt.speed = data[0] & 1 ? UDC_BUS_FULL : UDC_BUS_HIGH;
  opt.timeout = 100 * SIM_MS;   // a NAKed transfer is given up soon: the loader may rightly have nothing
  usb_host_open(opt);
  std::string why;
  if (!usb_host_wait_attach(2 * SIM_S) || !usb_host_enumerate(&g_dev, &why) || !g_dev.bulk_in || !g_dev.bulk_out ||
      !g_dev.bulk_out_max) {
    usb_host_close();
    fail(("the loader does not enumerate: " + why).c_str());
  }
  std::vector<uint8_t> buf;
  g_timeouts_in_a_row = 0;
  for (int op = 0; op < MAX_OPS && in.n && g_timeouts_in_a_row < GIVE_UP_AFTER; op++) run_op(in, buf);
  // The end of the session: what is left to read, an open transfer ended, the end command.
  drain_in();
  usb_host_bulk_out(g_dev.bulk_out, reinterpret_cast<const uint8_t*>("e"), 1);
  drain_in();
  if (mode == 0 || mode == 3) {
    command(0, F_DONE | F_END);
    drain_in();
  } else if (!fuzz_bld::settle(0.5)) {
    command(1, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("e"), 1)));
    usb_host_bulk_out(g_dev.bulk_out, reinterpret_cast<const uint8_t*>("e"), 1);
    drain_in();
  }
  bool back = fuzz_bld::settle(5);
  usb_host_close();
  if (!back) fail("the loader did not come back from the USB download");
  const uint8_t* now = static_cast<const uint8_t*>(dram_ptr(LOADER_MB));
  for (uint32_t i = 0; i < LOADER_MB_SIZE; i++) {
    uint32_t a = LOADER_MB + i;
    bool own = false;
    for (const span& s : OWN_AREAS) own = own || (a >= s.first && a < s.end);
    if (!own && now[i] != g_before[i]) {
      fprintf(stderr, "usbdl_fuzz: 0x%08x changed\n", a);
      fail("the loader's own megabyte written outside its buffers");
    }
  }
  if (getenv("USBDL_FUZZ_CONSOLE")) fprintf(stderr, "%s\n", fuzz_bld::g_console.c_str());
  return 0;
}

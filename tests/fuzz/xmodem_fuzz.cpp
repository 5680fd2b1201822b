// The boot loader's XMODEM receive ("xmdl") as the sender's bytes reach it over the console: the loader
// runs on a board, each input types "xmdl ADDRESS" and plays the sender. The input is
//   a placement byte: bit 0 puts the destination near the end of DRAM with (1 + byte >> 1) * 128 bytes of
//   room left (the transfer must stop there), else 0xc0100000;
//   then records: flags, a 16-bit length (little-endian), the bytes
// and each request of the loader ('C', ACK, NAK) lets the next record go. Flags bit 0: the block's
// number complement made right; bit 1: its check made right (a CRC when the record holds the block's
// two check bytes, a checksum when it holds one); bits 3-5: the record goes that many 3 s later (past
// the loader's 10 s byte time-out from 4 on); bit 7: the record after it goes too, without a request
// (never after an EOT record). When the records run out the sender is silent: the loader's time-outs
// must end the transfer. The sender stops when the loader cancels (CAN) or acknowledges its EOT.
// A finding: a crash, the loader not back at its prompt within its time-outs, a received count that is
// not whole blocks, passes the room or the blocks sent, a byte written past what it counted, or
// anything the sender sent reaching the command line after the transfer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_bld.h"
#include "io.h"
#include "sim.h"

namespace {

constexpr uint32_t DEST = 0xc0100000u, DRAM_LAST = 0xc7ffffffu;
constexpr size_t MAX_RECORDS = 64, MAX_RECORD = 1100;
constexpr uint32_t GUARD = 72 * 1024;   // more than the records can carry
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, FILL = 0xa5;
const char* const READY = "  press ^X to quit\r\n";

struct record {
  uint8_t flags;
  std::vector<uint8_t> bytes;
};
std::vector<record> g_records;
size_t g_next = 0;
bool g_sending = false;   // the loader has asked for the file
bool g_done = false;      // the sender has stopped
bool g_eot_out = false;   // the last group released ended with an EOT
struct due_send {
  sim_time_t at;
  size_t index;
};
std::deque<due_send> g_due;

uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc = uint16_t(crc ^ p[i] << 8);
    for (int k = 0; k < 8; k++) crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The fix-ups a record asks for, on a record that holds a block's header and data.
void fix_up(record& r) {
  std::vector<uint8_t>& b = r.bytes;
  if (b.size() < 3 || (b[0] != SOH && b[0] != STX)) return;
  size_t size = b[0] == SOH ? 128 : 1024;
  if (r.flags & 1) b[2] = uint8_t(255 - b[1]);
  if (!(r.flags & 2)) return;
  if (b.size() == 3 + size + 2) {
    uint16_t c = crc16(&b[3], size);
    b[3 + size] = uint8_t(c >> 8);
    b[4 + size] = uint8_t(c);
  } else if (b.size() == 3 + size + 1) {
    uint8_t s = 0;
    for (size_t i = 0; i < size; i++) s = uint8_t(s + b[3 + i]);
    b[3 + size] = s;
  }
}

void send(size_t index) {
  record& r = g_records[index];
  fix_up(r);
  if (!r.bytes.empty()) hostio_push(HOSTIO_CONSOLE, r.bytes.data(), r.bytes.size());
}

// The next record and those chained to it, each at its own delay after the one before.
void release() {
  sim_time_t at = sim_now();
  while (g_next < g_records.size()) {
    size_t i = g_next++;
    at += sim_time_t((g_records[i].flags >> 3) & 7) * 3 * SIM_S;
    g_due.push_back({at, i});
    g_eot_out = g_records[i].bytes.size() == 1 && g_records[i].bytes[0] == EOT;
    if (!(g_records[i].flags & 0x80) || g_eot_out) break;
  }
}

bool transfer_over() {
  const std::string& c = fuzz_bld::g_console;
  return c.find("successfully received ") != std::string::npos || c.find("download failed!") != std::string::npos;
}

void step() {
  if (g_done || transfer_over()) {
    g_done = true;
    g_due.clear();
  }
  while (!g_due.empty() && g_due.front().at <= sim_now()) {
    size_t i = g_due.front().index;
    g_due.pop_front();
    send(i);
  }
}

void on_console(const uint8_t* data, size_t len) {
  if (!g_sending) {
    if (fuzz_bld::g_console.find(READY) == std::string::npos) return;
    g_sending = true;
    data =
        reinterpret_cast<const uint8_t*>(fuzz_bld::g_console.data()) + fuzz_bld::g_console.find(READY) + strlen(READY);
    len = size_t(reinterpret_cast<const uint8_t*>(fuzz_bld::g_console.data()) + fuzz_bld::g_console.size() - data);
  }
  for (size_t i = 0; i < len && !g_done; i++) {
    if (data[i] == CAN || (data[i] == ACK && g_eot_out)) g_done = true;
    if (!g_done && (data[i] == 'C' || data[i] == ACK || data[i] == NAK)) release();
  }
  step();
}

void set_up() {
  fuzz_bld::power_on("");
  fuzz_bld::g_on_console = on_console;
}

[[noreturn]] void fail(const char* what) { fuzz_bld::fail("xmodem_fuzz", what, "XMODEM_FUZZ_CONSOLE"); }

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bld::begin_input(set_up);
  if (size < 1) return 0;
  uint32_t room = data[0] & 1 ? 128u * (1 + (data[0] >> 1)) : DRAM_LAST - DEST + 1;
  uint32_t dest = DRAM_LAST + 1 - room;
  g_records.clear();
  g_next = 0;
  g_due.clear();
  g_sending = g_done = g_eot_out = false;
  size_t sent_data = 0, delays = 0;
  for (size_t p = 1; p + 3 <= size && g_records.size() < MAX_RECORDS;) {
    size_t n = size_t(data[p + 1] | data[p + 2] << 8);
    if (n > MAX_RECORD || p + 3 + n > size) break;
    g_records.push_back({data[p], std::vector<uint8_t>(data + p + 3, data + p + 3 + n)});
    if (n && (data[p + 3] == SOH || data[p + 3] == STX)) sent_data += data[p + 3] == SOH ? 128 : 1024;
    delays += (data[p] >> 3) & 7;
    p += 3 + n;
  }
  uint32_t guard = room < GUARD ? room : GUARD;
  memset(dram_ptr(dest), FILL, guard);
  char line[40];
  snprintf(line, sizeof line, "xmdl 0x%08x", dest);
  // Each silent wait costs the loader one 10 s time-out, ten of them end the transfer at most; every
  // record may add its delay and one more time-out, and a block its 0.1 s on the line.
  double limit = 30 + 10 * 12 + 3.0 * double(delays) + 10.5 * double(g_records.size());
  if (!fuzz_bld::type_line(line, limit, step)) fail("the loader did not come back from xmdl in time");
  const std::string& c = fuzz_bld::g_console;
  size_t got = c.find("successfully received ");
  uint32_t stored = uint32_t(sent_data < guard ? sent_data : guard);
  std::string end;
  if (got != std::string::npos) {
    unsigned long n = strtoul(c.c_str() + got + 22, nullptr, 10);
    if (n % 128 || n > room || n > sent_data) fail("a received count that is not the blocks sent");
    stored = uint32_t(n);
    end = "successfully received " + std::to_string(n) + " bytes.\r\n";
  } else if ((got = c.find("\r\ndownload failed!\r\n")) != std::string::npos) {
    end = "\r\ndownload failed!\r\n";
  } else {
    fail("the loader said neither how many bytes it received nor that the download failed");
  }
  if (c.compare(got, std::string::npos, end + fuzz_bld::PROMPT) != 0)
    fail("the sender's bytes reached the command line");
  const uint8_t* d = static_cast<const uint8_t*>(dram_ptr(dest));
  for (uint32_t i = stored; i < guard; i++)
    if (d[i] != FILL) fail("a byte written past what the loader received");
  if (getenv("XMODEM_FUZZ_CONSOLE")) fprintf(stderr, "%s\n", c.c_str());
  return 0;
}

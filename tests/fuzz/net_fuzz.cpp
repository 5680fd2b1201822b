// The boot loader's network layer as it reads the wire: the loader runs on a board (its device record
// set from the console: addresses and a RAM-disk file to fetch), and each input is the peer's side of
// one "netboot": a list of frames, the next of them sent each time the board sends one (the board's
// ARP request, read request, acknowledgements). A frame is
//   flags, a 16-bit length (little-endian), the frame's bytes
// with flags bit 0: the UDP destination port set to the board's port (the loader takes a new one for
// each network boot), bit 1: the IPv4 header checksum made right, bit 2: the UDP checksum made right,
// bit 7: the frame after it goes at once too. Bytes the input runs short of end the list.
// The server's address is resolved once when the board is set up, so every input starts from the same
// state: the loader's ARP cache holds the server. The loader must come back to its prompt within the
// network boot's own time-outs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_run.h"
#include "fuzz_bld.h"
#include "soc/eth.h"
#include "src/boot/bld/net.h"
#include "tests/harness/scratch_dir.h"

namespace {

const uint8_t PEER_MAC[6] = {2, 0, 0, 0, 0, 1};
const uint8_t PEER[4] = {10, 9, 0, 1};
constexpr size_t MAX_FRAMES = 64, MAX_FRAME = 1518;

std::vector<std::vector<uint8_t>> g_frames;
size_t g_next = 0;
uint16_t g_board_port = 0;
bool g_arp_only = false;   // the set-up's network boot: the ARP answer and nothing else

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void push_frame(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> w{uint8_t(f.size()), uint8_t(f.size() >> 8)};
  w.insert(w.end(), f.begin(), f.end());
  hostio_push(HOSTIO_ETH, w.data(), w.size());
}

// The fix-ups a frame asks for, on an IPv4 frame long enough to have them, by the loader's own sums.
void fix_up(uint8_t flags, std::vector<uint8_t>& f) {
  if (f.size() < 14 + 20 || get16(&f[12]) != 0x0800) return;
  uint8_t* ip = &f[14];
  size_t ihl = size_t(ip[0] & 0xf) * 4;
  if (ihl < 20 || 14 + ihl > f.size()) return;
  if (ip[9] == 17 && 14 + ihl + 8 <= f.size()) {
    uint8_t* u = ip + ihl;
    if (flags & 1) put16(u + 2, g_board_port);
    size_t ulen = get16(u + 4);
    if ((flags & 4) && ulen >= 8 && 14 + ihl + ulen <= f.size()) {
      put16(u + 6, 0);
      put16(u + 6, boot::udp_checksum(ip + 12, ip + 16, u, uint32_t(ulen)));
    }
  }
  if (flags & 2) {
    put16(ip + 10, 0);
    put16(ip + 10, boot::ip_checksum(ip, uint32_t(ihl)));
  }
}

// The peer: each frame the board sends lets the next input frame(s) go.
void peer_sink(void*, const uint8_t* data, size_t len) {
  if (len < 2 + 14) return;
  const uint8_t* f = data + 2;
  size_t n = len - 2;
  if (get16(f + 12) == 0x0800 && n >= 14 + 20 + 8 && f[23] == 17) g_board_port = get16(f + 34);
  if (g_arp_only) {
    if (get16(f + 12) != 0x0806 || n < 42) return;
    std::vector<uint8_t> r(f, f + 42);
    for (int i = 0; i < 6; i++) r[i] = f[6 + i], r[6 + i] = PEER_MAC[i], r[22 + i] = PEER_MAC[i], r[32 + i] = f[22 + i];
    put16(&r[20], 2);
    for (int i = 0; i < 4; i++) r[28 + i] = PEER[i], r[38 + i] = f[28 + i];
    push_frame(r);
    return;
  }
  while (g_next < g_frames.size()) {
    std::vector<uint8_t>& fr = g_frames[g_next++];
    uint8_t flags = fr[0];
    std::vector<uint8_t> out(fr.begin() + 1, fr.end());
    fix_up(flags, out);
    push_frame(out);
    if (!(flags & 0x80)) break;
  }
}

// Powers the loader on a board on dir, the peer on the wire.
void power_on(const std::string& dir) {
  fuzz_bld::power_on(dir, [] {
    eth_model_set_link(true);
    hostio_set_tx_sink(HOSTIO_ETH, peer_sink, nullptr);
  });
}

// The device record goes to the flash in a power-on of its own (the loader reads it when it starts;
// one board per process), then the run's board starts on that flash and resolves the server.
void set_up() {
  std::string dir = scratch_dir("net_fuzz");
  mkdir((dir + "/board").c_str(), 0700);
  pid_t pid = fork();
  if (pid == 0) {
    power_on(dir + "/board");
    const char* const lines[] = {"setenv eth_mac 02:00:00:00:00:02", "setenv lan_ip 10.9.0.2",
                                 "setenv lan_mask 255.255.255.0",    "setenv tftpd 10.9.0.1",
                                 "setenv rmd_addr 0xc2000000",       "setenv rmd_file f.bin"};
    for (const char* l : lines)
      if (!fuzz_bld::type_line(l, 10)) {
        fprintf(stderr, "net_fuzz: '%s' did not come back to the prompt:\n%s\n", l, fuzz_bld::g_console.c_str());
        _exit(1);
      }
    board_finish();
    _exit(0);
  }
  // libFuzzer's time-out alarm interrupts the wait every few seconds of wall time, which a loaded host
  // lets the device record's power-on take.
  int status = 0;
  pid_t got = -1;
  if (pid > 0) {
    do got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
  }
  if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "net_fuzz: the device record's power-on failed (fork %d, wait %d: %s, status 0x%x)\n", int(pid),
            int(got), got < 0 ? strerror(errno) : "ended", unsigned(status));
    __builtin_trap();
  }
  power_on(dir + "/board");
  g_arp_only = true;
  if (!fuzz_bld::type_line("netboot", 30)) __builtin_trap();
  g_arp_only = false;
  std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0) __builtin_trap();   // the board keeps its flash in memory from here
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_bld::begin_input(set_up);
  g_frames.clear();
  g_next = 0;
  for (size_t p = 0; p + 3 <= size && g_frames.size() < MAX_FRAMES;) {
    size_t n = size_t(data[p + 1] | data[p + 2] << 8);
    if (n > MAX_FRAME || p + 3 + n > size) break;
    std::vector<uint8_t> fr{data[p]};
    fr.insert(fr.end(), data + p + 3, data + p + 3 + n);
    g_frames.push_back(fr);
    p += 3 + n;
  }
  // Every frame can cost the loader one receive time-out (2 s) at most, and three more end the boot.
  double limit = 20 + 2.5 * double(g_frames.size());
  if (!fuzz_bld::type_line("netboot", limit)) {
    fprintf(stderr, "net_fuzz: the loader did not come back from netboot within %.0f s\n", limit);
    __builtin_trap();
  }
  // NET_FUZZ_CONSOLE=1 shows what the loader said (to check a seed reaches the transfer).
  if (getenv("NET_FUZZ_CONSOLE")) {
    const std::string& c = fuzz_bld::g_console;
    fprintf(stderr, "%s\n", c.substr(c.size() > 300 ? c.size() - 300 : 0).c_str());
  }
  return 0;
}

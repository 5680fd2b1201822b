// The boot loader on a network of its own: a TAP device in a private network namespace, with Linux's
// ping and tftpd-hpa as the peers and dumpcap capturing the TAP for tshark to judge. The board runs at
// real-time speed while they talk to it. Skipped where the namespace or the tools cannot be had.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "cpu.h"
#include "hostio.h"
#include "hostnet.h"
#include "io.h"
#include "soc/eth.h"
#include "tests/harness/scratch_dir.h"
#include "tests/src/boot/ptb_faults.h"

namespace fs = std::filesystem;

namespace {

const char* const TAP = "bldtap0";
const char* const HOST_IP = "10.9.0.1";
const char* const BOARD_IP = "10.9.0.2";
constexpr uint32_t RMD_ADDR = 0xc2000000u, RMD_SIZE = 3 * 512;
// The wired board runs in real time: its simulated time is the wall time the peers take, and on a loaded
// host a TFTP block's round trip through tftpd waits for the scheduler (the 3 MB image took 7 s alone and
// past 50 s under a full test run). The netboot ends the run when it enters the main program and ping
// ends at its second reply, so these bounds only decide how long a broken boot takes to fail.
constexpr int NET_RUN_S = 240, PING_WAIT_S = 60, PEER_WAIT_S = PING_WAIT_S + 30;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test's main program: entered when the network boot hands over.
void test_main(uint32_t, uint32_t, uint32_t) { cpu_halt("the main program was entered"); }
BOARD_PROGRAM(main, test_main);

// One power-on of the boot loader in a process of its own; with 'tap' the board is wired to it and
// runs at real-time speed. Writes the console output and the RAM disk's bytes into dir.
// With 'then', those lines are typed once the file 'after' exists (a peer has finished).
int power_on(const std::string& dir, const std::string& typed, double seconds, const char* tap,
             const std::string& then = "", const std::string& after = "") {
  pid_t pid = fork();
  if (pid == 0) {
    board_config cfg;
    cfg.dir = dir + "/board";
    cfg.realtime = tap != nullptr;
    board_create(cfg);
    std::string why;
    if (tap && !hostnet_open_tap(tap, &why)) {
      fprintf(stderr, "%s\n", why.c_str());
      _exit(3);
    }
    std::string keys = "\r" + typed;
    hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
    if (!then.empty())
      std::thread([then, after] {
        for (int i = 0; i < PEER_WAIT_S * 100 && !fs::exists(after); i++) usleep(10000);
        hostio_push(HOSTIO_CONSOLE, then.data(), then.size());
      }).detach();
    board_power_on("bld", 0, 0, 0);
    board_run_for(static_cast<sim_time_t>(seconds * 1e9));
    std::string out = hostio_tx_captured(HOSTIO_CONSOLE);
    if (cpu_halted()) out += std::string("\n[halted: ") + cpu_halt_reason() + "]\n";
    std::ofstream(dir + "/console.txt", std::ios::binary) << out;
    std::ofstream(dir + "/rmd.got", std::ios::binary).write(static_cast<const char*>(dram_ptr(RMD_ADDR)), RMD_SIZE);
    board_finish();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int sh(const std::string& cmd) { return system(cmd.c_str()); }

pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(out.c_str(), "w", stdout);
    (void)f;
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Why the network peers cannot run here, or empty.
std::string cannot_run() {
  if (geteuid() != 0) return "needs root for a network namespace and a TAP device";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* tool : {"ip", "ping", "in.tftpd", "dumpcap", "tshark"})
    if (sh(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) return std::string("no ") + tool;
  return "";
}

class BldNet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = cannot_run();
    if (!why.empty()) GTEST_SKIP() << why;
    dir_ = scratch_dir("bld_net");
    fs::create_directories(dir_ + "/tftp");
    chmod((dir_ + "/tftp").c_str(), 0755);
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    if (!dir_.empty() && !getenv("CAM_KEEP_SCRATCH")) fs::remove_all(dir_);
  }
  std::string dir_;
};

// Inside a namespace of its own: the TAP with the host's address, the TFTP server and the capture;
// then the board talks to them. Everything the namespace held ends with this process.
int run_in_namespace(const std::string& dir, const std::string& typed, const std::string& then, double seconds) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(4);
    std::string tap = TAP;
    if (sh("ip link set lo up && ip tuntap add dev " + tap + " mode tap && ip addr add " + HOST_IP + "/24 dev " + tap +
           " && ip link set " + tap + " up") != 0)
      _exit(5);
    pid_t tftpd = spawn({"in.tftpd", "-L", "-u", "root", "-a", std::string(HOST_IP) + ":69", "-s", dir + "/tftp"},
                        dir + "/tftpd.txt");
    pid_t cap = spawn({"dumpcap", "-q", "-i", tap, "-w", dir + "/tap.pcapng"}, dir + "/dumpcap.txt");
    // The capture is on once dumpcap has written its file's header.
    for (int i = 0; i < 200 && !(fs::exists(dir + "/tap.pcapng") && fs::file_size(dir + "/tap.pcapng") > 0); i++)
      usleep(20000);
    usleep(200000);
    // Linux pings the board until two replies came (the loader's interface is up before its prompt);
    // the loader boots from the network only after that.
    pid_t ping = fork();
    if (ping == 0) {
      int st =
          sh("ping -c 2 -i 0.2 -w " + std::to_string(PING_WAIT_S) + " " + BOARD_IP + " > " + dir + "/ping.txt 2>&1");
      std::ofstream(dir + "/ping.tmp") << (st == 0 ? 0 : 1);
      fs::rename(dir + "/ping.tmp", dir + "/ping.status");
      _exit(0);
    }
    int r = power_on(dir, typed, seconds, TAP, then, dir + "/ping.status");
    waitpid(ping, nullptr, 0);
    usleep(300000);   // the last frames reach the capture
    stop(cap);
    stop(tftpd);
    _exit(r);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BldNet, PingBothWaysAndNetbootFromTftpd) {
  // The images as the package builder writes them, and a RAM disk of exactly three TFTP blocks.
  fs::copy_file(std::string(FW_DIR) + "/pri_full.bin", dir_ + "/tftp/pri.bin");
  fs::copy_file(std::string(FW_DIR) + "/dsp.bin", dir_ + "/tftp/dsp.bin");
  std::string rmd(RMD_SIZE, '\0');
  for (uint32_t i = 0; i < RMD_SIZE; i++) rmd[i] = char(i * 7 + 3);
  std::ofstream(dir_ + "/tftp/rmd.bin", std::ios::binary) << rmd;
  for (const char* f : {"pri.bin", "dsp.bin", "rmd.bin"}) chmod((dir_ + "/tftp/" + f).c_str(), 0644);
  size_t pri_size = fs::file_size(dir_ + "/tftp/pri.bin"), dsp_size = fs::file_size(dir_ + "/tftp/dsp.bin");

  fs::create_directories(dir_ + "/board");
  std::ostringstream env;
  env << "setenv eth_mac 02:00:00:00:00:02\rsetenv lan_ip " << BOARD_IP << "\rsetenv lan_mask 255.255.255.0\r"
      << "setenv tftpd " << HOST_IP << "\rsetenv pri_addr 0xc0100000\rsetenv pri_file pri.bin\r"
      << "setenv dsp_addr 0xc5000000\rsetenv dsp_file dsp.bin\rsetenv rmd_addr 0xc2000000\rsetenv rmd_file rmd.bin\r";
  ASSERT_EQ(power_on(dir_, env.str(), 5, nullptr), 0);

  int r = run_in_namespace(dir_, "", std::string("ping ") + HOST_IP + "\rnetboot\r", NET_RUN_S);
  if (r == 4 || r == 5) GTEST_SKIP() << "no private network namespace with a TAP device here";
  ASSERT_EQ(r, 0) << slurp(dir_ + "/tftpd.txt");
  std::string console = slurp(dir_ + "/console.txt");
  EXPECT_NE(console.find("alive!\r\n"), std::string::npos) << console;
  EXPECT_EQ(slurp(dir_ + "/ping.status"), "0") << slurp(dir_ + "/ping.txt");
  // Each file's line: its message, a dot every 50 blocks, and the size of the file as served.
  auto got_line = [&](const std::string& message, size_t size) {
    size_t at = console.find(message);
    if (at == std::string::npos) return false;
    size_t got = console.find(" got ", at);
    std::string tail = " got " + std::to_string(size) + " bytes\r\n";
    return got != std::string::npos && console.find_first_not_of('.', at + message.size()) == got &&
           console.compare(got, tail.size(), tail) == 0;
  };
  EXPECT_TRUE(got_line("downloading dsp ...", dsp_size)) << console;
  EXPECT_TRUE(got_line("downloading ramdisk ...", RMD_SIZE)) << console;
  EXPECT_TRUE(got_line("downloading rtos ...", pri_size)) << console;
  EXPECT_NE(console.find("[halted: the main program was entered]"), std::string::npos) << console;
  EXPECT_EQ(slurp(dir_ + "/rmd.got"), rmd);

  // tshark's own checks of every IPv4 and UDP checksum, both ways; the RAM disk's last DATA is empty.
  std::string fields = dir_ + "/fields.txt";
  sh("tshark -r " + dir_ +
     "/tap.pcapng -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E separator=, " +
     "-e ip.src -e ip.checksum.status -e udp.checksum.status -e tftp.opcode -e udp.length -e icmp.type > " + fields +
     " 2>/dev/null");
  std::ifstream in(fields);
  int ip_good[2] = {0, 0}, udp_good[2] = {0, 0}, bad = 0, empty_data = 0, echo_replies[2] = {0, 0};
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    f.resize(6);
    if (f[0].empty()) continue;
    int from_board = f[0] == BOARD_IP ? 1 : 0;
    if (f[1] == "1") ip_good[from_board]++;
    if (f[2] == "1") udp_good[from_board]++;
    if (f[1] == "0" || f[2] == "0") bad++;
    if (f[3] == "3" && f[4] == "12") empty_data++;
    if (f[5] == "0") echo_replies[from_board]++;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(ip_good[0], 0);
  EXPECT_GT(ip_good[1], 0);
  EXPECT_GT(udp_good[0], 0);
  EXPECT_GT(udp_good[1], 0);
  EXPECT_EQ(empty_data, 1);
  EXPECT_GE(echo_replies[0], 1);   // Linux answered the loader
  EXPECT_GE(echo_replies[1], 2);   // the loader answered Linux
}

// ---- A scripted TFTP server on the wire itself (no TAP, no root, the board as fast as it goes) ----

const uint8_t BOARD_MAC[6] = {2, 0, 0, 0, 0, 2}, PEER_MAC[6] = {2, 0, 0, 0, 0, 1};
const uint8_t PEER[4] = {10, 9, 0, 1}, BOARD[4] = {10, 9, 0, 2};
constexpr uint16_t SERVER_TID = 5001, OTHER_PORT = 6000;

void put16(std::string& f, size_t at, uint16_t v) {
  f[at] = char(v >> 8);
  f[at + 1] = char(v);
}
uint32_t ones_sum(const std::string& b, size_t at, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(uint8_t(b[at + i]) << 8 | uint8_t(b[at + i + 1]));
  if (n & 1) s += uint32_t(uint8_t(b[at + n - 1])) << 8;
  return s;
}
uint16_t fold16(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// A UDP datagram from the peer to the board, with correct checksums and the given fragment field.
std::string udp_frame(uint16_t src_port, uint16_t dst_port, const std::string& payload, uint16_t frag) {
  std::string f(14 + 20 + 8, '\0');
  f.replace(0, 6, reinterpret_cast<const char*>(BOARD_MAC), 6);
  f.replace(6, 6, reinterpret_cast<const char*>(PEER_MAC), 6);
  put16(f, 12, 0x0800);
  f += payload;
  f[14] = 0x45;
  put16(f, 16, uint16_t(20 + 8 + payload.size()));
  put16(f, 18, 0x1234);
  put16(f, 20, frag);
  f[22] = 64;
  f[23] = 17;
  f.replace(26, 4, reinterpret_cast<const char*>(PEER), 4);
  f.replace(30, 4, reinterpret_cast<const char*>(BOARD), 4);
  put16(f, 24, fold16(ones_sum(f, 14, 20)));
  put16(f, 34, src_port);
  put16(f, 36, dst_port);
  put16(f, 38, uint16_t(8 + payload.size()));
  uint32_t pseudo = ones_sum(f, 26, 8) + 17 + uint32_t(8 + payload.size());
  put16(f, 40, fold16(ones_sum(f, 34, 8 + payload.size(), pseudo)));
  return f;
}

std::string tftp_data(uint16_t block, const std::string& data) {
  std::string p(4, '\0');
  put16(p, 0, 3);
  put16(p, 2, block);
  return p + data;
}

void push_frame(const std::string& f) {
  std::string w(2, '\0');
  w[0] = char(f.size());
  w[1] = char(f.size() >> 8);
  w += f;
  hostio_push(HOSTIO_ETH, w.data(), w.size());
}

// The file the server holds, and a block of what a stranger sends.
std::string g_file;
uint16_t g_board_port;

// A frame the board sent, without its length word; false for one that is no UDP datagram (an ARP
// request for the peer's address is answered on the way).
struct board_udp {
  std::string f;
  uint16_t src, dst, op;
};
bool take_board_frame(const uint8_t* data, size_t len, board_udp* out) {
  if (len < 2 + 14) return false;
  std::string f(reinterpret_cast<const char*>(data) + 2, len - 2);
  uint16_t type = uint16_t(uint8_t(f[12]) << 8 | uint8_t(f[13]));
  if (type == 0x0806 && f.size() >= 42 && f.compare(38, 4, reinterpret_cast<const char*>(PEER), 4) == 0) {
    std::string r = f;
    r.replace(0, 6, f, 6, 6);
    r.replace(6, 6, reinterpret_cast<const char*>(PEER_MAC), 6);
    put16(r, 20, 2);
    r.replace(22, 6, reinterpret_cast<const char*>(PEER_MAC), 6);
    r.replace(28, 4, reinterpret_cast<const char*>(PEER), 4);
    r.replace(32, 10, f, 22, 10);
    push_frame(r);
    return false;
  }
  if (type != 0x0800 || f.size() < 46 || uint8_t(f[23]) != 17) return false;
  out->src = uint16_t(uint8_t(f[34]) << 8 | uint8_t(f[35]));
  out->dst = uint16_t(uint8_t(f[36]) << 8 | uint8_t(f[37]));
  out->op = uint16_t(uint8_t(f[42]) << 8 | uint8_t(f[43]));
  out->f = std::move(f);
  return true;
}

// One power-on of the boot loader in a process of its own on dir's board, its Ethernet wired to a
// scripted peer (the frames it sends go to 'sink'), the board as fast as it goes: 'run' powers it on,
// drives it and leaves in dir what the test reads. Returns the console output.
std::string on_the_wire(const std::string& dir, void (*sink)(void*, const uint8_t*, size_t),
                        void (*run)(const std::string& dir)) {
  pid_t pid = fork();
  if (pid == 0) {
    board_config cfg;
    cfg.dir = dir + "/board";
    board_create(cfg);
    eth_model_set_link(true);
    hostio_set_tx_sink(HOSTIO_ETH, sink, nullptr);
    run(dir);
    std::string out = hostio_tx_captured(HOSTIO_CONSOLE);
    if (cpu_halted()) out += std::string("\n[halted: ") + cpu_halt_reason() + "]\n";
    std::ofstream(dir + "/console.txt", std::ios::binary) << out;
    board_finish();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "power-on process died";
  return slurp(dir + "/console.txt");
}

// The peer answers the board's frames as they leave it: ARP for its address, the read request with
// block 1 (first as a fragment, which must be dropped, then whole with DF), and the acknowledgement of
// block 1 with a forged block 2 from another port before the server's own.
void peer_sink(void*, const uint8_t* data, size_t len) {
  board_udp u;
  if (!take_board_frame(data, len, &u)) return;
  const std::string& f = u.f;
  uint16_t src = u.src, dst = u.dst, op = u.op;
  if (dst == 69 && op == 1) {
    g_board_port = src;
    push_frame(udp_frame(SERVER_TID, src, tftp_data(1, std::string(512, '\xaa')), 0x2000));   // more fragments
    push_frame(udp_frame(SERVER_TID, src, tftp_data(1, g_file.substr(0, 512)), 0x4000));
  } else if (dst == SERVER_TID && op == 4) {
    uint16_t block = uint16_t(uint8_t(f[44]) << 8 | uint8_t(f[45]));
    if (block == 1) {
      push_frame(udp_frame(OTHER_PORT, src, tftp_data(2, std::string(g_file.size() - 512, '\xee')), 0x4000));
      push_frame(udp_frame(SERVER_TID, src, tftp_data(2, g_file.substr(512)), 0x4000));
    }
  }
}

TEST(BldNetWire, TftpTakesWholeDatagramsFromTheServersPortOnly) {
  std::string dir = scratch_dir("bld_wire");
  fs::create_directories(dir + "/board");
  ASSERT_EQ(power_on(dir,
                     "setenv eth_mac 02:00:00:00:00:02\rsetenv lan_ip 10.9.0.2\rsetenv lan_mask 255.255.255.0\r"
                     "setenv tftpd 10.9.0.1\rsetenv rmd_addr 0xc2000000\rsetenv rmd_file f.bin\r",
                     5, nullptr),
            0);
  g_file.assign(700, '\0');
  for (size_t i = 0; i < g_file.size(); i++) g_file[i] = char(i * 13 + 1);
  std::string console = on_the_wire(dir, peer_sink, [](const std::string& d) {
    std::string keys = "\rnetboot\r";
    hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
    board_power_on("bld", 0, 0, 0);
    board_run_for(20 * SIM_S);
    std::ofstream(d + "/rmd.got", std::ios::binary).write(static_cast<const char*>(dram_ptr(RMD_ADDR)), 700);
  });
  EXPECT_NE(console.find("downloading ramdisk ... got 700 bytes\r\n"), std::string::npos) << console;
  EXPECT_EQ(slurp(dir + "/rmd.got"), g_file);
  fs::remove_all(dir);
}

// A plain TFTP server on the wire: every read request gets g_file in 512-byte blocks, each sent when
// the one before is acknowledged.
void file_server_sink(void*, const uint8_t* data, size_t len) {
  board_udp u;
  if (!take_board_frame(data, len, &u)) return;
  uint16_t block = u.op == 4 ? uint16_t(uint8_t(u.f[44]) << 8 | uint8_t(u.f[45])) : 0;
  if (!(u.dst == 69 && u.op == 1) && !(u.dst == SERVER_TID && u.op == 4)) return;
  if (size_t{block} * 512 > g_file.size()) return;   // the last block was acknowledged
  push_frame(
      udp_frame(SERVER_TID, u.src, tftp_data(uint16_t(block + 1), g_file.substr(size_t{block} * 512, 512)), 0x4000));
}

// The command line of the tag list the loader leaves for the program it starts.
std::string tagged_cmdline() {
  for (uint32_t a = 0xc0038000u, n = 0; n < 16; n++) {
    const uint8_t* t = static_cast<const uint8_t*>(dram_ptr(a));
    uint32_t words = uint32_t(t[0] | t[1] << 8 | t[2] << 16 | t[3] << 24);
    uint32_t tag = uint32_t(t[4] | t[5] << 8 | t[6] << 16 | t[7] << 24);
    if (words < 2) break;
    if (tag == 0x54410009u) return reinterpret_cast<const char*>(t + 8);
    a += 4 * words;
  }
  return "";
}

// "netboot" without words hands the main program the device record's line from the table it takes
// its settings from: a read of its own for the line, failing where the boot's succeeded, handed the
// default line. The first "netboot" may fail with its read; the second boots with the record's line.
TEST(BldNetWire, NetbootWithoutWordsTakesTheRecordsLineFromTheTableItBootsBy) {
  std::string dir = scratch_dir("bld_wire");
  fs::create_directories(dir + "/board");
  ASSERT_EQ(power_on(dir,
                     "setenv eth_mac 02:00:00:00:00:02\rsetenv lan_ip 10.9.0.2\rsetenv lan_mask 255.255.255.0\r"
                     "setenv tftpd 10.9.0.1\rsetenv pri_addr 0xc0100000\rsetenv pri_file pri.bin\r"
                     "setenv cmdline console=ttyS0 netbooted\r",
                     5, nullptr),
            0);
  program_stub stub;
  program_stub_make(&stub, "main", 1);
  g_file.assign(reinterpret_cast<const char*>(&stub), sizeof stub);
  g_file.resize(1500, '\0');
  std::string console = on_the_wire(dir, file_server_sink, [](const std::string& d) {
    hostio_push(HOSTIO_CONSOLE, "\r", 1);
    board_power_on("bld", 0, 0, 0);
    board_run_for(2 * SIM_S);
    // At the prompt, the start's read of the table done: the next read of the table fails (its bad-block
    // check reads the page's spare area first).
    spoil_ptb_reads(2);
    std::string keys = "netboot\rnetboot\r";
    hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
    board_run_for(20 * SIM_S);
    std::ofstream(d + "/cmdline.txt", std::ios::binary) << tagged_cmdline();
  });
  ASSERT_NE(console.find("[halted: the main program was entered]"), std::string::npos) << console;
  EXPECT_EQ(slurp(dir + "/cmdline.txt"), "console=ttyS0 netbooted") << console;
  fs::remove_all(dir);
}

}   // namespace

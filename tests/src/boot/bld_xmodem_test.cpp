// XMODEM over the boot loader's console with a real sender: sx (lrzsz) on a pseudo-terminal whose
// other end is the board's console UART. The board runs paced to the wall clock (at a multiple of
// real time, so that 300 KB at 115200 baud take seconds), since sx keeps wall-clock time-outs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "board.h"
#include "hostio.h"
#include "io.h"
#include "pace.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t DEST = 0xc0100000u;
constexpr double SPEED = 16;   // simulated seconds per wall-clock second

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The board's side of the pseudo-terminal, and what the console printed.
struct console_pty {
  int master = -1;
  std::mutex m;
  std::string out;
  std::atomic<bool> prompt_seen{false};
  std::atomic<bool> acked{false};   // the loader has acknowledged a block
};
console_pty g_pty;

void to_pty(void*, const uint8_t* data, size_t len) {
  (void)!write(g_pty.master, data, len);
  std::lock_guard<std::mutex> lock(g_pty.m);
  g_pty.out.append(reinterpret_cast<const char*>(data), len);
  if (g_pty.prompt_seen && memchr(data, 0x06, len)) g_pty.acked = true;
  if (g_pty.out.find("  press ^X to quit\r\n") != std::string::npos) g_pty.prompt_seen = true;
}

void from_pty() {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(g_pty.master, buf, sizeof buf);
    if (n <= 0) break;
    hostio_push(HOSTIO_CONSOLE, buf, size_t(n));
  }
}

// Runs "xmdl" on a board in a process of its own with sx sending 'file' once the loader asks; with
// 'cancel_after_ms', sx is interrupted that long after the loader acknowledged its first block (it then
// sends its cancel sequence).
// Writes the console output and the bytes at the destination into dir.
void xmdl_with_sx(const std::string& dir, const std::string& file, int cancel_after_ms) {
  pid_t pid = fork();
  if (pid == 0) {
    g_pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(g_pty.master);
    unlockpt(g_pty.master);
    std::string slave_name = ptsname(g_pty.master);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    board_config cfg;
    cfg.dir = dir + "/board";
    cfg.realtime = true;
    board_set_realtime_speed(SPEED);
    board_create(cfg);
    hostio_set_tx_sink(HOSTIO_CONSOLE, to_pty, nullptr);
    std::thread(from_pty).detach();
    // sx starts once the loader has asked for the file.
    std::atomic<pid_t> sx{0};
    std::thread starter([&] {
      while (!g_pty.prompt_seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pid_t p = fork();
      if (p == 0) {
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execlp("sx", "sx", "-k", "-q", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      sx = p;
      if (cancel_after_ms > 0) {
        for (int i = 0; i < 5000 && !g_pty.acked; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
        kill(p, SIGINT);
      }
    });
    std::string keys = "\rxmdl 0xc0100000\r";
    hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
    board_power_on("bld", 0, 0, 0);
    // Until the loader has said how it ended (or a minute of simulated time).
    for (int i = 0; i < 120; i++) {
      board_run_for(SIM_S / 2);
      std::lock_guard<std::mutex> lock(g_pty.m);
      size_t end = g_pty.out.find("xmdl 0xc0100000");
      if (end != std::string::npos &&
          (g_pty.out.find("bytes.\r\n", end) != std::string::npos ||
           g_pty.out.find("download failed!\r\n", end) != std::string::npos) &&
          g_pty.out.rfind("quvoot> ") > end)
        break;
    }
    starter.join();
    int status = 0;
    if (sx > 0) waitpid(sx, &status, 0);
    {
      std::lock_guard<std::mutex> lock(g_pty.m);
      std::ofstream(dir + "/console.txt", std::ios::binary) << g_pty.out;
    }
    uintmax_t n = fs::file_size(file) + 2048;
    std::ofstream(dir + "/got.bin", std::ios::binary)
        .write(static_cast<const char*>(dram_ptr(DEST)), std::streamsize(n));
    board_finish();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class BldXmodem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v sx >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sx (lrzsz)";
    char tmpl[] = "/tmp/bld_xmodem_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/board");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string make_file(size_t n) {
    std::string data(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
      x = x * 1103515245u + 12345u;
      data[i] = char(x >> 24);
    }
    std::string path = dir_ + "/image.bin";
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string dir_;
};

TEST_F(BldXmodem, ReceivesAFileFromSx) {
  std::string path = make_file(300001);
  xmdl_with_sx(dir_, path, 0);
  std::string console = slurp(dir_ + "/console.txt");
  std::string file = slurp(path), got = slurp(dir_ + "/got.bin");
  // sx sends 1 KB blocks while it can, the tail in 128-byte ones; the last is padded with 0x1A.
  size_t received = 0;
  size_t at = console.find("\r\nsuccessfully received ");
  ASSERT_NE(at, std::string::npos) << console;
  received = std::stoul(console.substr(at + 24));
  EXPECT_GE(received, file.size());
  EXPECT_LT(received, file.size() + 1024);
  EXPECT_EQ(received % 128, 0u);
  ASSERT_GE(got.size(), received);
  EXPECT_TRUE(got.compare(0, file.size(), file) == 0) << "the bytes at the destination differ from the file";
  EXPECT_EQ(got.substr(file.size(), received - file.size()), std::string(received - file.size(), '\x1a'));
}

TEST_F(BldXmodem, ASenderThatCancelsEndsTheDownload) {
  std::string path = make_file(300001);
  xmdl_with_sx(dir_, path, 100);
  std::string console = slurp(dir_ + "/console.txt");
  size_t at = console.find("start sending using the XMODEM protocol...\r\n");
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_NE(console.find("\r\ndownload failed!\r\n", at), std::string::npos) << console;
  EXPECT_EQ(console.find("successfully received", at), std::string::npos);
  EXPECT_NE(console.rfind("quvoot> "), std::string::npos);
}

}   // namespace

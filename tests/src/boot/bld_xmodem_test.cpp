// XMODEM over the boot loader's console with a real sender: sx (lrzsz) on a pseudo-terminal whose
// other end is the board's console UART. The board keeps its own clock and takes turns with sx:
// whenever the loader has asked sx for something (its 'C', an ACK, a NAK), the board holds still until
// sx's whole answer (a block, EOT or a cancel) has come out of the terminal. Simulated time thus never
// runs on while sx works or waits for the host's CPU, and sx itself waits as long as it takes (no
// time-outs of its own), so the exchange is the same whatever the host's load.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_run.h"
#include "chips/nand_chip.h"
#include "hostio.h"
#include "io.h"
#include "src/storage/fw_format.h"
#include "tests/harness/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t DEST = 0xc0100000u;
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;
// How long the board waits for one answer of sx before it goes on without (sx stuck or gone): the
// loader's own time-outs then decide, and the case fails on what the console shows.
constexpr auto ANSWER_WAIT = std::chrono::seconds(60);

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The board's side of the pseudo-terminal, what the console printed and whose turn it is.
struct console_pty {
  int master = -1, slave = -1;
  std::string file;       // what sx sends
  int cancel_after = 0;   // sx is interrupted once the loader has acknowledged that many blocks
  pid_t sx = 0;
  std::mutex m;
  std::condition_variable cv;
  std::string out;
  bool prompt_seen = false;   // the loader has asked for the file: the transfer runs
  bool over = false;          // the loader acknowledged EOT or cancelled: no more turns
  bool owed = false;          // the loader waits for sx's answer
  size_t need = 0, got = 0;   // the answer's length (known from its first byte) and what came of it
  uint8_t last_answer = 0;    // the first byte of sx's last whole answer
  bool gone = false;          // sx closed the terminal (or gave no answer in time)
  int acks = 0;
};
console_pty g_pty;

void start_sx() {
  pid_t p = fork();
  if (p == 0) {
    // A run started in the background of a script ignores SIGINT, and sx would keep ignoring it: the
    // cancel below could then never happen. sx gets the default, over which it sets its own handler.
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(g_pty.slave, STDIN_FILENO);
    dup2(g_pty.slave, STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execlp("sx", "sx", "-k", "-q", "-O", g_pty.file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  g_pty.sx = p;
  // sx holds the terminal from now on: its end closes it, which the reader sees.
  close(g_pty.slave);
  g_pty.slave = -1;
}

// The console's output, in the board's thread: a request of the loader makes the board wait for sx.
void to_pty(void*, const uint8_t* data, size_t len) {
  std::unique_lock<std::mutex> lock(g_pty.m);
  size_t from = g_pty.out.size();
  g_pty.out.append(reinterpret_cast<const char*>(data), len);
  if (!g_pty.prompt_seen) {
    size_t at = g_pty.out.find("  press ^X to quit\r\n");
    if (at != std::string::npos) {
      g_pty.prompt_seen = true;
      from = at + 20;
      start_sx();
    }
  }
  bool request = false;
  if (g_pty.prompt_seen && !g_pty.over) {
    for (size_t i = from; i < g_pty.out.size(); i++) {
      uint8_t b = uint8_t(g_pty.out[i]);
      if (b == CAN || (b == ACK && g_pty.last_answer == EOT)) {
        g_pty.over = true;
        break;
      }
      if (b == 'C' || b == ACK || b == NAK) request = true;
      if (b == ACK) g_pty.acks++;
    }
  }
  if (request && !g_pty.over && !g_pty.gone) {
    // Counted before sx can see the request, so that no byte of its answer is missed.
    g_pty.owed = true;
    g_pty.need = g_pty.got = 0;
  }
  (void)!write(g_pty.master, data, len);
  if (g_pty.cancel_after > 0 && g_pty.acks == g_pty.cancel_after && g_pty.sx > 0) {
    kill(g_pty.sx, SIGINT);   // sx sends its cancel sequence
    g_pty.cancel_after = 0;
  }
  if (!g_pty.cv.wait_for(lock, ANSWER_WAIT, [] { return !g_pty.owed || g_pty.gone; })) g_pty.gone = true;
  g_pty.owed = false;
}

// sx's output, in a thread of its own: into the console's input, then counted against the answer owed.
void from_pty() {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(g_pty.master, buf, sizeof buf);
    if (n <= 0) break;
    hostio_push(HOSTIO_CONSOLE, buf, size_t(n));
    std::lock_guard<std::mutex> lock(g_pty.m);
    for (ssize_t i = 0; i < n && g_pty.owed; i++) {
      if (g_pty.got++ == 0) {
        g_pty.need = buf[i] == STX ? 3 + 1024 + 2 : buf[i] == SOH ? 3 + 128 + 2 : 1;
        g_pty.last_answer = buf[i];
      }
      if (g_pty.got >= g_pty.need) g_pty.owed = false;
    }
    g_pty.cv.notify_all();
  }
  std::lock_guard<std::mutex> lock(g_pty.m);
  g_pty.gone = true;
  g_pty.cv.notify_all();
}

// Runs 'command' on a board in a process of its own with sx sending 'file' once the loader asks; with
// 'cancel_after_blocks', sx is interrupted once the loader has acknowledged that many blocks (it then
// sends its cancel sequence). Writes the console output and the bytes at the destination into dir.
void xmdl_with_sx(const std::string& dir, const std::string& file, int cancel_after_blocks,
                  const std::string& command = "xmdl 0xc0100000") {
  pid_t pid = fork();
  if (pid == 0) {
    g_pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(g_pty.master);
    unlockpt(g_pty.master);
    std::string slave_name = ptsname(g_pty.master);
    g_pty.slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(g_pty.slave, &t);
    cfmakeraw(&t);
    tcsetattr(g_pty.slave, TCSANOW, &t);
    g_pty.file = file;
    g_pty.cancel_after = cancel_after_blocks;
    board_config cfg;
    cfg.dir = dir + "/board";
    board_create(cfg);
    hostio_set_tx_sink(HOSTIO_CONSOLE, to_pty, nullptr);
    std::thread(from_pty).detach();
    std::string keys = "\r" + command + "\r";
    hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
    board_power_on("bld", 0, 0, 0);
    // Until the loader has said how it ended (or two minutes of the board's time: 300 KB take 26 s
    // at 115200 baud).
    for (int i = 0; i < 240; i++) {
      board_run_for(SIM_S / 2);
      std::lock_guard<std::mutex> lock(g_pty.m);
      size_t end = g_pty.out.find(command);
      if (end != std::string::npos &&
          (g_pty.out.find("bytes.\r\n", end) != std::string::npos ||
           g_pty.out.find("download failed!\r\n", end) != std::string::npos) &&
          g_pty.out.rfind("quvoot> ") > end)
        break;
    }
    // sx ends once the loader has answered its last block; one still waiting after that (the loader
    // stopped answering) is stopped, so that the case fails on what the console shows, not on a hang.
    if (g_pty.sx > 0) {
      int status = 0;
      pid_t r = 0;
      for (int i = 0; i < 1000 && (r = waitpid(g_pty.sx, &status, WNOHANG)) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (r == 0) {
        kill(g_pty.sx, SIGKILL);
        waitpid(g_pty.sx, &status, 0);
      }
    }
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
    dir_ = scratch_dir("bld_xmodem");
    fs::create_directories(dir_ + "/board");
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
  xmdl_with_sx(dir_, path, 20);
  std::string console = slurp(dir_ + "/console.txt");
  size_t at = console.find("start sending using the XMODEM protocol...\r\n");
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_NE(console.find("\r\ndownload failed!\r\n", at), std::string::npos) << console;
  EXPECT_EQ(console.find("successfully received", at), std::string::npos);
  EXPECT_NE(console.rfind("quvoot> "), std::string::npos);
}

// ---- A scripted sender: its answers go one per request of the loader ('C', ACK, NAK) ----

struct scripted_sender {
  std::vector<std::string> answers;
  size_t sent = 0;
  std::string out;
};
scripted_sender g_script;

void script_sink(void*, const uint8_t* data, size_t len) {
  g_script.out.append(reinterpret_cast<const char*>(data), len);
  size_t at = g_script.out.find("  press ^X to quit\r\n");
  if (at == std::string::npos) return;
  size_t requests = 0;
  for (size_t i = at + 20; i < g_script.out.size(); i++) {
    uint8_t b = uint8_t(g_script.out[i]);
    requests += b == 'C' || b == ACK || b == NAK;
  }
  while (g_script.sent < requests && g_script.sent < g_script.answers.size()) {
    const std::string& a = g_script.answers[g_script.sent++];
    hostio_push(HOSTIO_CONSOLE, a.data(), a.size());
  }
}

std::string crc_block(uint8_t number, char fill) {
  std::string b = {char(SOH), char(number), char(255 - number)};
  b += std::string(128, fill);
  uint16_t crc = 0;
  for (size_t i = 3; i < b.size(); i++) {
    crc = uint16_t(crc ^ uint8_t(b[i]) << 8);
    for (int k = 0; k < 8; k++) crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  return b + char(crc >> 8) + char(crc & 0xff);
}

// Runs "xmdl 0xc0100000" with the scripted answers; the console's output.
std::string xmdl_scripted(const std::string& dir, const std::vector<std::string>& answers) {
  pid_t pid = fork();
  if (pid == 0) {
    g_script.answers = answers;
    board_config cfg;
    cfg.dir = dir + "/board";
    board_create(cfg);
    hostio_set_tx_sink(HOSTIO_CONSOLE, script_sink, nullptr);
    hostio_push(HOSTIO_CONSOLE, "\rxmdl 0xc0100000\r", 17);
    board_power_on("bld", 0, 0, 0);
    for (int i = 0; i < 240 && g_script.out.find("quvoot> ", g_script.out.find(" bytes.\r\n")) == std::string::npos &&
                    g_script.out.find("quvoot> ", g_script.out.find("download failed!")) == std::string::npos;
         i++)
      board_run_for(SIM_S / 2);
    board_run_for(3 * SIM_S);   // whatever the line still held would be run by now
    std::ofstream(dir + "/console.txt", std::ios::binary) << g_script.out;
    board_finish();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return slurp(dir + "/console.txt");
}

// What a sender still has on the line when the transfer ends (after its end, or after the loader gave
// up on it) is read and dropped: none of it reaches the command line.
TEST(BldXmodemLine, TheSendersLastBytesNeverReachTheCommandLine) {
  const std::string help = "help\r";
  struct {
    const char* name;
    std::vector<std::string> answers;
    const char* end;
  } cases[] = {
      {"after its end", {crc_block(1, 'a'), std::string(1, char(EOT)) + help}, "successfully received 128 bytes.\r\n"},
      {"after the loader cancelled",
       {crc_block(1, 'a'), char(CAN) + help, char(CAN) + help, char(CAN) + help, char(CAN) + help, char(CAN) + help},
       "\r\ndownload failed!\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = scratch_dir("bld_xmodem_line");
    fs::create_directories(dir + "/board");
    std::string console = xmdl_scripted(dir, c.answers);
    fs::remove_all(dir);
    size_t at = console.find(c.end);
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.substr(at), std::string(c.end) + "quvoot> ") << console;
  }
}

}   // namespace

namespace {

using bytes = std::string;

uint32_t get32(const bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

// The main areas of the partition's blocks as the NAND holds them (the board's NAND has no bad block).
bytes nand_partition(const std::string& board_dir, int id, size_t len) {
  std::string path = board_dir + "/../part.bin";
  pid_t pid = fork();
  if (pid == 0) {
    board_config cfg;
    cfg.dir = board_dir;
    board_create(cfg);
    const nand_chip_kind* k = nand_chip_kind_now();
    uint32_t block_bytes = k->page_size * k->pages_per_block, first = 0;
    for (int p = 0; p < id; p++) first += (fwfmt::PART_BUILD_SIZES[p] + block_bytes - 1) / block_bytes;
    std::string main(k->page_size, '\0'), spare(k->spare_size, '\0'), got;
    for (uint64_t page = uint64_t{first} * k->pages_per_block; got.size() < len; page++) {
      nand_chip_peek(page, reinterpret_cast<uint8_t*>(main.data()), reinterpret_cast<uint8_t*>(spare.data()));
      got += main;
    }
    got.resize(len);
    std::ofstream(path, std::ios::binary) << got;
    board_finish();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return slurp(path);
}

class BldXmodemFirmware : public BldXmodem {
 protected:
  void SetUp() override {
    BldXmodem::SetUp();
    if (IsSkipped()) return;
    std::ofstream(dir_ + "/board/nand.cfg") << "chip = ECF1801D\n";
  }
  // A firmware file made by the package builder: the loader's stub and a main program of 'n' bytes.
  bytes make_firmware(const std::string& name, size_t n, uint32_t seed) {
    std::string pri = dir_ + "/pri_" + name;
    bytes data(n, '\0');
    for (size_t i = 0; i < n; i++) data[i] = char((seed = seed * 1103515245u + 12345u) >> 24);
    std::ofstream(pri, std::ios::binary) << data;
    std::string out = dir_ + "/" + name;
    std::string cmd = std::string(FWPKG) + " file " + out + " bld=" + FW_DIR + "/bld.bin pri=" + pri;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return data;
  }
  std::string program(const std::string& name) {
    xmdl_with_sx(dir_, dir_ + "/" + name, 0, "xmdl firmware");
    return slurp(dir_ + "/console.txt");
  }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}   // namespace

// The file lands at 0xc0100000 and each image goes to its partition, the report says so.
TEST_F(BldXmodemFirmware, ProgramsTheReceivedFirmware) {
  bytes pri = make_firmware("fw.bin", 40000, 7);
  std::string console = program("fw.bin");
  for (const char* text :
       {"download to 0xc0100000\r\n", "BLD code found in firmware!\r\n", "kernel image found in firmware!\r\n",
        "program pri to NAND flash ...\r\n", "\r\n------ Report ------\r\nBLD:\tsuccess\r\nPRI:\tsuccess\r\n",
        "\r\n\t- Program Terminated -\r\n"})
    EXPECT_TRUE(has(console, text)) << text << "\nconsole:\n" << console;
  EXPECT_EQ(nand_partition(dir_ + "/board", fwfmt::PRI, pri.size()), pri);
}

// A firmware cut short in transit claims an image beyond what arrived: nothing is written, the NAND
// is byte for byte as it was. One whose main program fails its crc32 leaves that partition alone.
TEST_F(BldXmodemFirmware, ACorruptFirmwareLosesNothingOnTheFlash) {
  bytes old_pri = make_firmware("good.bin", 30000, 11);
  ASSERT_TRUE(has(program("good.bin"), "PRI:\tsuccess"));
  std::string nand = dir_ + "/board/nand.", kept = dir_ + "/kept.";
  for (const char* f : {"main", "spare"})
    ASSERT_EQ(system(("cp --sparse=always " + nand + f + " " + kept + f).c_str()), 0);

  make_firmware("new.bin", 30000, 12);
  bytes file = slurp(dir_ + "/new.bin");
  std::ofstream(dir_ + "/cut.bin", std::ios::binary) << file.substr(0, file.size() - 8000);
  std::string console = program("cut.bin");
  EXPECT_TRUE(has(console, "kernel image found in firmware!\r\nkernel code is not correct!\r\n")) << console;
  EXPECT_FALSE(has(console, "program ")) << console;
  for (const char* f : {"main", "spare"})
    EXPECT_EQ(system(("cmp -s " + nand + f + " " + kept + f).c_str()), 0) << "a refused firmware changed nand." << f;

  // The main program's data spoiled after its header was made: its check fails before any write.
  uint32_t begin = get32(file, 8 * 3);
  file[begin + fwfmt::IMG_HDR_SIZE + 100] ^= 0x40;
  std::ofstream(dir_ + "/bad.bin", std::ios::binary) << file;
  console = program("bad.bin");
  EXPECT_TRUE(has(console, "failed: (invalid CRC32 code)!")) << console;
  EXPECT_TRUE(has(console, "PRI:\t*** FAILED! ***")) << console;
  EXPECT_EQ(nand_partition(dir_ + "/board", fwfmt::PRI, old_pri.size()), old_pri);
}

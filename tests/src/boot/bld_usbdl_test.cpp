// The boot loader's USB download driven by the board's USB host: command blocks and data on the
// bulk pair, what lands in memory and the crc32 the loader prints (judged by zlib's), what it refuses,
// what it reads back, the files of the kernel mode and the start of the program sent. Each power-on
// is a process of its own; the bus traffic goes to a usbmon capture that tshark reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "board_program.h"
#include "board_run.h"
#include "chips/usb_host.h"
#include "expect_in_order.h"
#include "host_shell.h"
#include "hostio.h"
#include "io.h"
#include "soc/udc.h"
#include "src/boot/bld/hal.h"
#include "tests/harness/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::string;

constexpr uint32_t CMD_SIGNATURE = 0x55434d44u, RSP_SIGNATURE = 0x55525350u;
constexpr uint32_t URB_MAX = 16384;   // the host's transfers, as a host tool splits a file

bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bytes pattern(size_t n, uint32_t seed) {
  bytes b(n, '\0');
  for (size_t i = 0; i < n; i++) b[i] = char((seed = seed * 1103515245u + 12345u) >> 24);
  return b;
}

uint32_t zcrc(const bytes& b) { return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size()))); }

std::string hex(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "%08x", v);
  return s;
}
std::string hex_nz(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "%x", v);
  return v ? s : "";
}

// The program a test sends to be started: it says what it was handed.
void started_main(uint32_t r0, uint32_t, uint32_t) {
  boot::uart_init();
  boot::uart_putstr("started r0=");
  boot::uart_puthex(r0);
  boot::uart_putstr(" word=");
  boot::uart_puthex(*static_cast<uint32_t*>(dram_ptr(0xc00ffffcu)));
  boot::uart_putstr("\r\n");
  boot::uart_drain();
  cpu_halt("the started program has finished");
}
BOARD_PROGRAM(usbdl_started, started_main);

bytes program_image(const char* name) {
  program_stub stub;
  program_stub_make(&stub, name, 1);
  bytes b(reinterpret_cast<const char*>(&stub), sizeof stub);
  b += pattern(2000, 77);
  return b;
}

// ---- The host's side of the protocol (in the board's process) ----

std::string g_log;   // what the host saw, a line per answer

struct reply {
  uint32_t status = 0xffffffffu, value = 0, crc = 0;
};

reply read_reply(const usb_host_device& d) {
  uint8_t r[16] = {};
  int n = usb_host_bulk_in(d.bulk_in, r, 16);
  reply out;
  uint32_t w[4];
  memcpy(w, r, 16);
  if (n == 16 && w[0] == RSP_SIGNATURE) out = {w[1], w[2], w[3]};
  g_log += "reply " + std::to_string(n) + " " + hex(out.status) + " " + hex(out.value) + " " + hex(out.crc) + "\n";
  return out;
}

void command(const usb_host_device& d, uint32_t cmd, uint32_t w2 = 0, uint32_t w3 = 0, uint32_t w4 = 0,
             uint32_t w5 = 0) {
  uint32_t w[6] = {CMD_SIGNATURE, cmd, w2, w3, w4, w5};
  usb_host_bulk_out(d.bulk_out, reinterpret_cast<const uint8_t*>(w), sizeof w);
}

void set_target(const usb_host_device& d, uint32_t target) {
  command(d, 0, 0x02, target);
  read_reply(d);
}

// Command 1, the data (a zero-length packet after a whole number of packets), the answer.
reply send_file(const usb_host_device& d, const bytes& data, uint32_t crc) {
  command(d, 1, crc);
  for (size_t off = 0; off < data.size(); off += URB_MAX) {
    size_t n = std::min<size_t>(URB_MAX, data.size() - off);
    usb_host_bulk_out(d.bulk_out, reinterpret_cast<const uint8_t*>(data.data() + off), uint32_t(n));
  }
  if (data.size() % d.bulk_out_max == 0) usb_host_bulk_out(d.bulk_out, nullptr, 0);
  return read_reply(d);
}

// Command 2 then command 3: the prepared data as the host reads it.
bytes query(const usb_host_device& d, uint32_t kind, uint32_t addr = 0, uint32_t len = 0) {
  command(d, 2, 0, kind, addr, len);
  reply r = read_reply(d);
  command(d, 3);
  bytes got(r.value, '\0');
  for (size_t off = 0; off < got.size();) {
    uint32_t n = uint32_t(std::min<size_t>(URB_MAX, got.size() - off));
    int m = usb_host_bulk_in(d.bulk_in, reinterpret_cast<uint8_t*>(got.data() + off), n);
    if (m <= 0) break;
    off += size_t(m);
  }
  read_reply(d);
  return got;
}

void finish(const usb_host_device& d, uint32_t flags = 0x01 | 0x10, uint32_t exec = 0) {
  command(d, 0, flags, 0, exec);
  read_reply(d);
}

// ---- One power-on with the cable in ----

struct dump_range {
  std::string name;
  uint32_t addr, len;
};
struct run_opts {
  std::string typed;   // after the Enter that stops the auto-boot; empty: no Enter at all
  udc_bus_speed speed = UDC_BUS_HIGH;
  std::string pcap;
  std::vector<dump_range> dumps;   // DRAM written to files of the run's directory at the end
  std::function<void(const usb_host_device&)> host;
};

// Runs the loader on a board on dir with the cable in, enumerates once the device attaches and hands
// it to the host function. Writes console.txt, host.txt (the enumeration and the answers) and the dumps.
void run(const std::string& dir, const run_opts& o) {
  pid_t pid = fork();
  if (pid == 0) {
    board_config cfg;
    cfg.dir = dir + "/board";
    board_create(cfg);
    udc_model_set_cable(true);
    if (!o.typed.empty()) {
      std::string keys = "\r" + o.typed + "\r";
      hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
    }
    board_power_on("bld", 0, 0, 0);
    usb_host_options hopt;
    hopt.speed = o.speed;
    hopt.pcap = o.pcap;
    usb_host_open(hopt);
    usb_host_device dev;
    std::string error;
    if (!usb_host_wait_attach(2 * SIM_S)) {
      g_log += "no attach\n";
    } else if (!usb_host_enumerate(&dev, &error)) {
      g_log += "enumeration: " + error + "\n";
    } else {
      g_log += "device " + hex(uint32_t(dev.device[8] | dev.device[9] << 8)) + " " +
               hex(uint32_t(dev.device[10] | dev.device[11] << 8)) + " '" + dev.manufacturer + "' '" + dev.product +
               "' '" + dev.serial + "' class " + hex(dev.interface_class) + " bulk " + hex(dev.bulk_in) + "/" +
               std::to_string(dev.bulk_in_max) + " " + hex(dev.bulk_out) + "/" + std::to_string(dev.bulk_out_max) +
               "\n";
      if (o.host) o.host(dev);
    }
    board_run_for(200 * SIM_MS);
    usb_host_close();
    std::ofstream(dir + "/host.txt") << g_log;
    std::ofstream(dir + "/console.txt", std::ios::binary) << hostio_tx_captured(HOSTIO_CONSOLE);
    for (const dump_range& r : o.dumps)
      std::ofstream(dir + "/" + r.name, std::ios::binary)
          .write(static_cast<const char*>(dram_ptr(r.addr)), std::streamsize(r.len));
    board_finish();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "power-on process died";
}

class BldUsbdl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("bld_usbdl");
    fs::create_directories(dir_ + "/board");
    std::ofstream(dir_ + "/board/nand.cfg") << "chip = ECF1801D\n";
  }
  std::string console() { return slurp(dir_ + "/console.txt"); }
  std::string host() { return slurp(dir_ + "/host.txt"); }
  std::string dir_;
};

std::string reply_line(uint32_t status, uint32_t value = 0, uint32_t crc = 0) {
  return "reply 16 " + hex(status) + " " + hex(value) + " " + hex(crc) + "\n";
}

}   // namespace

// The host sets a target, sends a file, reads it back through a memory query, reads and writes single
// words and ends the session: the bytes land at the target, the loader's crc32 is zlib's, every answer
// is as the host expects, and tshark finds nothing malformed on the bus.
TEST_F(BldUsbdl, HostDrivenSessionAtHighSpeed) {
  const uint32_t target = 0xc0200000u;
  const bytes file = pattern(300001, 5);
  const uint32_t crc = zcrc(file);
  std::string pcap = dir_ + "/usbdl.pcap";
  run_opts o;
  o.typed = "usbdl";
  o.pcap = pcap;
  o.dumps = {{"landed.bin", target, uint32_t(file.size())}, {"word.bin", 0xc0300000u, 4}};
  o.host = [&](const usb_host_device& d) {
    set_target(d, target);
    send_file(d, file, crc);
    std::ofstream(dir_ + "/up.bin", std::ios::binary) << query(d, 1, target, uint32_t(file.size()));
    command(d, 0, 0x08, 2, 0xc0300000u, 0xcafef00du);
    read_reply(d);
    command(d, 0, 0x08, 1, target);
    read_reply(d);
    command(d, 4);
    read_reply(d);
    finish(d);
  };
  run(dir_, o);
  uint32_t first_word =
      uint32_t(uint8_t(file[0]) | uint8_t(file[1]) << 8 | uint8_t(file[2]) << 16) | uint32_t(uint8_t(file[3])) << 24;
  EXPECT_EQ(host(),
            "device 00004255 00000010 'QUVO' 'Quvorette USB generic class' '123456789ABC' class 000000ff bulk "
            "00000081/512 00000001/512\n" +
                reply_line(0) + reply_line(0) + reply_line(0, uint32_t(file.size()), crc) + reply_line(0) +
                reply_line(0) + reply_line(0, first_word) + reply_line(2) + reply_line(0));
  EXPECT_TRUE(slurp(dir_ + "/landed.bin") == file) << "the bytes at the target differ from the file";
  EXPECT_TRUE(slurp(dir_ + "/up.bin") == file) << "the bytes read back differ from the file";
  EXPECT_EQ(slurp(dir_ + "/word.bin"), bytes("\x0d\xf0\xfe\xca", 4));
  expect_in_order(console(), {"Start transferring using USB...\r\n", "init_usb_hardware done\r\n",
                              "entering usb_task\r\n", "start to recv data, crc=0x" + hex_nz(crc) + "\r\n",
                              "totoal rcv data length = 300001 bytes, crc32 = 0x" + hex(crc) + "\r\n",
                              "Start to send data 300001 bytes...\r\n", "Send completed!\r\n",
                              "\r\nSuccessfully transferred 600002 bytes.\r\n", "quvoot> "});
  // The first frame (so that a capture tshark cannot read does not pass) and any malformed one.
  std::string frames = host_shell("{ tshark -r '" + pcap + "' -Y '_ws.malformed || frame.number == 1' 2>/dev/null; }");
  EXPECT_TRUE(has(frames, "GET DESCRIPTOR Request DEVICE")) << frames;
  EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 1) << frames;
}

// Targets over the running loader, under it, never set, or data running past the end of DRAM: the
// data is taken off the bus and dropped, the answer is status 1, memory is as it was and the command
// says the transfer failed. A file ending exactly at the end of DRAM is taken.
TEST_F(BldUsbdl, TargetsOutsideFreeDramAreRefused) {
  const bytes file = pattern(8192, 9), small = pattern(1000, 3);
  run_opts o;
  o.typed = "usbdl";
  o.dumps = {{"loader.bin", 0xc0080000u, 0x1000}, {"top.bin", 0xc7ffe000u, 0x2000}};
  o.host = [&](const usb_host_device& d) {
    send_file(d, small, zcrc(small));   // no target set yet
    set_target(d, 0xc0080000u);
    send_file(d, small, zcrc(small));
    set_target(d, 0xc7fff000u);
    send_file(d, file, zcrc(file));
    set_target(d, 0xc7ffe000u);
    send_file(d, file, zcrc(file));
    command(d, 0, 0x08, 2, 0xc0000000u, 1);   // a word of the loader itself
    read_reply(d);
    command(d, 0, 0x08, 1, 0xc8000000u);   // nothing answers there
    read_reply(d);
    finish(d);
  };
  run(dir_, o);
  EXPECT_EQ(host(),
            "device 00004255 00000010 'QUVO' 'Quvorette USB generic class' '123456789ABC' class 000000ff "
            "bulk 00000081/512 00000001/512\n" +
                reply_line(1) + reply_line(0) + reply_line(1) + reply_line(0) + reply_line(1) + reply_line(0) +
                reply_line(0) + reply_line(1) + reply_line(1) + reply_line(0));
  EXPECT_EQ(slurp(dir_ + "/loader.bin"), bytes(0x1000, '\0')) << "a refused transfer wrote over the loader";
  EXPECT_TRUE(slurp(dir_ + "/top.bin") == file);
  std::string c = console();
  expect_in_order(
      c, {"target address out of range!\r\n", "target address out of range!\r\n", "target address out of range!\r\n",
          "totoal rcv data length = 8192 bytes, crc32 = 0x" + hex(zcrc(file)) + "\r\n", "address out of range!\r\n",
          "address out of range!\r\n", "\r\ntransfer failed!\r\n"});
  EXPECT_FALSE(has(c, "Successfully transferred")) << c;
}

// `usbdl ADDRESS` at full speed: the configuration gives 64-byte bulk packets, a file of a whole
// number of them ends with a zero-length packet, the CRC the host expected wrong gives status 1 with
// the data kept. The descriptor requests give the lengths the host asked for.
TEST_F(BldUsbdl, OneImageAtFullSpeed) {
  const bytes file = pattern(64 * 100, 21);
  run_opts o;
  o.typed = "usbdl 0xc0400000";
  o.speed = UDC_BUS_FULL;
  o.dumps = {{"landed.bin", 0xc0400000u, uint32_t(file.size())}};
  o.host = [&](const usb_host_device& d) {
    std::vector<uint8_t> buf(255);
    for (uint16_t len : {255, 46, 9, 40}) {
      int n = usb_host_control(0x80, 6, 0x0200, 0, buf.data(), len);
      g_log += "config " + std::to_string(len) + " " + std::to_string(n) + "\n";
    }
    g_log += "qualifier " + std::to_string(usb_host_control(0x80, 6, 0x0600, 0, buf.data(), 255)) + "\n";
    g_log += "string 9 " + std::to_string(usb_host_control(0x80, 6, 0x0309, 0x0409, buf.data(), 255)) + "\n";
    send_file(d, file, zcrc(file) ^ 1);
  };
  run(dir_, o);
  std::string h = host();
  EXPECT_TRUE(has(h, "bulk 00000081/64 00000001/64\n")) << h;
  EXPECT_TRUE(
      has(h, "config 255 46\nconfig 46 46\nconfig 9 9\nconfig 40 40\nqualifier 10\nstring 9 0\n" + reply_line(1)))
      << h;
  EXPECT_TRUE(slurp(dir_ + "/landed.bin") == file);
  expect_in_order(console(), {"Unknown string index\r\n", "rx_length is 0\r\n",
                              "totoal rcv data length = 6400 bytes, crc32 = 0x" + hex(zcrc(file)) + "\r\n",
                              "\r\nSuccessfully transferred 6400 bytes.\r\n"});
}

// A descriptor request sent host-to-device (an OUT data stage instead of an answer to read) is not
// answered: the session goes on, its commands answered and its end taken.
TEST_F(BldUsbdl, ADescriptorRequestSentHostToDeviceDoesNotHoldTheSession) {
  run_opts o;
  o.typed = "usbdl";
  o.host = [&](const usb_host_device& d) {
    std::vector<uint8_t> buf(64, 0x06);
    usb_host_control(0x00, 6, 0x0100, 0, buf.data(), uint16_t(buf.size()));
    command(d, 0, 0x08, 1, 0xc0200000u);
    read_reply(d);
    finish(d);
  };
  run(dir_, o);
  std::string h = host();
  EXPECT_TRUE(has(h, reply_line(0, 0) + reply_line(0))) << h;
  expect_in_order(console(), {"unknown request= 6\r\n", "\r\nSuccessfully transferred 0 bytes.\r\n", "quvoot> "});
}

// A bus reset while the loader holds a command's answer the host has not read, and the next command
// waits behind it: the host that enumerates again finds the device, and the session goes on.
TEST_F(BldUsbdl, TheDeviceEnumeratesAgainAfterABusResetWithAnswersUnread) {
  run_opts o;
  o.typed = "usbdl";
  o.host = [&](const usb_host_device& d) {
    command(d, 0, 0x02, 0xc0200000u);
    command(d, 4);
    usb_host_device again;
    std::string why;
    g_log += usb_host_enumerate(&again, &why) ? "enumerated again\n" : "enumeration: " + why + "\n";
    read_reply(again);
    finish(again);
  };
  run(dir_, o);
  std::string h = host();
  EXPECT_TRUE(has(h, "enumerated again\n" + reply_line(2) + reply_line(0))) << h;
  expect_in_order(console(), {"\r\nSuccessfully transferred 0 bytes.\r\n", "quvoot> "});
}

// The partition table and partition queries: the table as the loader keeps it, an empty partition
// failing with length 0, an unknown kind answered with length 0; an unknown command and a wrong
// signature are printed and not answered.
TEST_F(BldUsbdl, QueriesOfThePartitionTable) {
  run_opts o;
  o.typed = "usbdl";
  o.host = [&](const usb_host_device& d) {
    std::ofstream(dir_ + "/ptb.bin", std::ios::binary) << query(d, 16);
    command(d, 2, 0, 12);
    read_reply(d);
    command(d, 2, 0, 0);
    read_reply(d);
    command(d, 9);
    uint32_t bad[6] = {0x12345678u, 4};
    usb_host_bulk_out(d.bulk_out, reinterpret_cast<const uint8_t*>(bad), sizeof bad);
    command(d, 4);
    read_reply(d);
    finish(d);
  };
  run(dir_, o);
  bytes ptb = slurp(dir_ + "/ptb.bin");
  ASSERT_EQ(ptb.size(), 2048u);
  EXPECT_EQ(ptb.substr(0x38c, 4), bytes("\xe6\xdf\x32\x87", 4)) << "the device record's magic";
  std::string h = host();
  EXPECT_TRUE(has(h, reply_line(0, 2048, zcrc(ptb)) + reply_line(0) + reply_line(1, 0, zcrc(ptb)) +
                         reply_line(0, 0, zcrc(ptb)) + reply_line(2) + reply_line(0)))
      << h;
  expect_in_order(console(), {"Unknown Get CMD=\r\n", "Unknown command9\r\n", "Wrong signature12345678\r\n"});
}

// The device record's usbdl_mode 1 at power-on with the cable in: the four kernel files, the DSP's to
// the addresses where the main program's microcode loader keeps them, then the main program started.
TEST_F(BldUsbdl, KernelFilesAtPowerOn) {
  run_opts set;
  set.typed = "setenv usbdl_mode 1";
  run(dir_, set);
  const bytes main_stub = program_image("usbdl_started");
  const bytes code = pattern(5000, 1), memd = pattern(3000, 2), deflt = pattern(1024, 3);
  run_opts o;
  o.dumps = {{"code.bin", 0xc7e00000u, uint32_t(code.size())},
             {"memd.bin", 0xc7f00000u, uint32_t(memd.size())},
             {"default.bin", 0xc7eb9c00u, uint32_t(deflt.size())}};
  o.host = [&](const usb_host_device& d) {
    for (const bytes* f : {&main_stub, &code, &memd, &deflt}) send_file(d, *f, zcrc(*f));
  };
  run(dir_, o);
  EXPECT_TRUE(slurp(dir_ + "/code.bin") == code);
  EXPECT_TRUE(slurp(dir_ + "/memd.bin") == memd);
  EXPECT_TRUE(slurp(dir_ + "/default.bin") == deflt);
  expect_in_order(console(), {"Entered USB download mode (01)...\r\n", "USB download Version 0.1\r\n",
                              "Download 4 kernel files\r\n", "Target address: 0xc0100000\r\n", "Prkernel is loaded\r\n",
                              "Target address: 0xc7e00000\r\n", "code is loaded\r\n", "Target address: 0xc7f00000\r\n",
                              "memd is loaded\r\n", "Target address: 0xc7eb9c00\r\n", "default_bin is loaded\r\n",
                              "Start to run...\r\n", "started r0=c0000000 word=c0000000\r\n"});
}

// `usbdl ADDRESS exec` at the highest address the command takes: the image is started there.
TEST_F(BldUsbdl, OneImageStartedAtTheUpperBound) {
  const bytes image = program_image("usbdl_started");
  run_opts o;
  o.typed = "usbdl 0xc4000000 exec";
  o.host = [&](const usb_host_device& d) { send_file(d, image, zcrc(image)); };
  run(dir_, o);
  expect_in_order(console(), {"totoal rcv data length = " + std::to_string(image.size()) + " bytes, crc32 = 0x" +
                                  hex(zcrc(image)) + "\r\n",
                              "Start to run...\r\n", "started r0=c0000000 word=c0000000\r\n"});
}

// A transfer that runs past the end of DRAM is refused, and what was sent is not started.
TEST_F(BldUsbdl, NothingIsStartedAfterARefusedTransfer) {
  const bytes image = program_image("usbdl_started") + pattern(8192, 4);
  run_opts o;
  o.typed = "usbdl";
  o.host = [&](const usb_host_device& d) {
    set_target(d, 0xc7fff000u);
    send_file(d, image, zcrc(image));
    finish(d, 0x01 | 0x04 | 0x10, 0xc7fff000u);
  };
  run(dir_, o);
  std::string c = console();
  expect_in_order(c, {"target address out of range!\r\n", "not started: a transfer was refused\r\n",
                      "\r\ntransfer failed!\r\n", "quvoot> "});
  EXPECT_FALSE(has(c, "started r0=")) << c;
}

// `usbdl fwprog`: a flash programmer's package sent by the host is started and programs the NAND.
TEST_F(BldUsbdl, FirmwareProgrammingFileIsStarted) {
  std::string pkg = dir_ + "/pkg.bin", pri = dir_ + "/pri.bin";
  std::ofstream(pri, std::ios::binary) << program_image("main");
  std::string cmd =
      std::string(FWPKG) + " package " + pkg + " " + FW_DIR + "/fwprog_stub.bin bld=" + FW_DIR + "/bld.bin pri=" + pri;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  const bytes package = slurp(pkg);
  run_opts o;
  o.typed = "usbdl fwprog";
  o.host = [&](const usb_host_device& d) {
    send_file(d, package, zcrc(package));
    board_run_for(10 * SIM_S);
  };
  run(dir_, o);
  expect_in_order(
      console(),
      {"Download 1 firmware programming file\r\n", "Target address: 0xc0100000\r\n", "firmware program is loaded\r\n",
       "Start to run...\r\n", "In-memory Firmware Flash Programming Utility\r\n",
       "------ Report ------\r\nBLD:\tsuccess\r\nPRI:\tsuccess\r\n", "\t- Program Terminated -"});
}

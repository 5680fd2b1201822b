// Class 3 "BITSTREAM" with the board's USB host as the program on the far end, all on one boot: the
// commands that answer at once (the poll, 0x1000, 0xf000, 0x3000) and those that get no reply (31
// bytes, a wrong signature, an unknown code); "t usbfile get" and "put" moving a 1 MB file between a
// host directory and the card (the host's md5sum, the camera's md5 and mtools' copy agree); a pending
// seek reported in 0x3000's reply, a second seek waiting for the host again; two callers at once, each
// served in turn; a stop under a waiting caller, which fails its request; and 0x2000, which resets the
// board a second later.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "chips/usb_host_vendor.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "host_shell.h"
#include "kernel.h"
#include "src/usb/usb.h"
#include "usb_camera.h"

namespace {

constexpr uint32_t PSRU = 0x55525350;

uint32_t reply_word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
std::vector<uint32_t> words(const uint8_t r[16]) {
  return {reply_word(r), reply_word(r + 4), reply_word(r + 8), reply_word(r + 12)};
}

void start_bitstream(std::string* out) {
  *out = usb_camera_run_line("t usb class bitstream") == 0 ? "started" : usb_camera_printed;
}

// A console line in the camera while the host's file server runs the board; the served lines.
std::vector<std::string> serve_line(const usb_host_device& dev, usb_host_file_server* server, const std::string& line) {
  server->served.clear();
  usb_camera_line = line;
  usb_ask_begin(usb_camera_cmd::console);
  EXPECT_EQ(usb_host_file_serve(dev, server, usb_ask_done, 20 * SIM_S), 0) << line;
  EXPECT_TRUE(usb_ask_done()) << line;
  return server->served;
}

// Two callers at once: a task of the test's own asks a close while the first task's seek is pending.
volatile int g_close_result = -2;
void closer_task(VP_INT) { g_close_result = usbfile_close(3); }
void two_callers(std::string* out) {
  g_close_result = -2;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(closer_task), 30, 4096, nullptr};
  if (acre_tsk(&ct) <= 0) return void(*out = "no task");
  int seek = usbfile_seek(7);
  for (int i = 0; i < 500 && g_close_result == -2; i++) dly_tsk(10);
  *out = "seek " + std::to_string(seek) + " close " + std::to_string(g_close_result);
}

// The class's stop while a caller waits for the host: the caller is released, its request failed.
volatile int g_seek_result = -2;
void seeker_task(VP_INT) { g_seek_result = usbfile_seek(9); }
void stop_under_a_caller(std::string* out) {
  g_seek_result = -2;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(seeker_task), 30, 4096, nullptr};
  if (acre_tsk(&ct) <= 0) return void(*out = "no task");
  dly_tsk(50);
  int stop = usb_camera_run_line("t usb class stop");
  for (int i = 0; i < 50 && g_seek_result == -2; i++) dly_tsk(10);
  *out = "seek " + std::to_string(g_seek_result) + " stop " + std::to_string(stop);
}

TEST(UsbBitstream, CommandsAnswerAndTheHostsFilesGoToTheCardAndBack) {
  std::string card = usb_make_card("usb_bitstream.img", 16);
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(usb_boot(card));
  usb_host_options ho;
  ho.timeout = 300 * SIM_MS;
  ho.pcap = scratch_dir() + "/usb_bitstream.pcap";
  usb_host_open(ho);
  udc_model_set_cable(true);
  usb_run_ms(700);
  usb_camera_table_fn = start_bitstream;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  ASSERT_EQ(usb_camera_table, "started");
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_host_wait_attach(2 * SIM_S));
  ASSERT_TRUE(usb_host_enumerate(&dev, &why)) << why;
  EXPECT_EQ(dev.product, "PrUSB Sample Class");
  EXPECT_EQ(dev.bulk_out, 0x01);
  EXPECT_EQ(dev.bulk_in, 0x81);

  // Commands answered at once, and those that get no reply.
  uint8_t r[16] = {};
  ASSERT_EQ(usb_host_bitstream_command(dev, 0x1000f, r), 16);
  EXPECT_EQ(words(r), (std::vector<uint32_t>{PSRU, 0, 0, 0}));
  ASSERT_EQ(usb_host_bitstream_command(dev, 0xf000, r), 16);
  EXPECT_EQ(words(r), (std::vector<uint32_t>{PSRU, 0xf001, 0, 0}));
  const uint32_t params[6] = {1, 2, 3, 0x44, 0x55, 0xffffffff};
  ASSERT_EQ(usb_host_bitstream_command(dev, 0x1000, r, params), 16);
  EXPECT_EQ(words(r), (std::vector<uint32_t>{PSRU, 0x1001, 0, 0}));
  EXPECT_EQ(std::vector<uint32_t>(usb_bitstream_params(), usb_bitstream_params() + 6),
            std::vector<uint32_t>(params, params + 6));
  EXPECT_EQ(usb_host_bitstream_command(dev, 0x1000f, r, nullptr, 31), USB_HOST_TIMEOUT) << "31 bytes: no reply";
  EXPECT_EQ(usb_host_bitstream_command(dev, 0x1234, r), USB_HOST_TIMEOUT) << "an unknown code: no reply";
  ASSERT_EQ(usb_host_bitstream_command(dev, 0x1000f, r), 16) << "the next whole command is answered";
  EXPECT_EQ(words(r), (std::vector<uint32_t>{PSRU, 0, 0, 0}));

  // A 1 MB host file to the card and back.
  usb_host_file_server server;
  server.root = scratch_dir();
  std::string host_file = server.root + "/BIG.BIN";
  std::ofstream(host_file, std::ios::binary) << usb_pattern(1 << 20, 11);
  std::vector<std::string> served = serve_line(dev, &server, "t usbfile get BIG.BIN d:\\BIG.BIN");
  EXPECT_EQ(usb_camera_status, 0) << usb_camera_printed;
  EXPECT_TRUE(has(usb_camera_printed, "usbfile: got 1048576 bytes")) << usb_camera_printed;
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.front(), "open BIG.BIN r 1");
  EXPECT_EQ(served[1], "size 1 1048576");
  EXPECT_EQ(served.back(), "close 1");
  std::string host_md5 = host_shell("md5sum -b '" + host_file + "'").substr(0, 32);
  usb_camera_file = "d:\\BIG.BIN";
  ASSERT_TRUE(usb_ask(usb_camera_cmd::md5_file));
  EXPECT_EQ(usb_camera_md5, host_md5);
  std::string copied = server.root + "/big_mcopy.bin";
  ASSERT_EQ(run_cmd("mcopy -o -i '" + card + "' ::/BIG.BIN '" + copied + "'"), 0);
  EXPECT_EQ(host_shell("md5sum -b '" + copied + "'").substr(0, 32), host_md5);
  serve_line(dev, &server, "t usbfile put d:\\BIG.BIN BACK.BIN");
  EXPECT_TRUE(has(usb_camera_printed, "usbfile: put 1048576 bytes")) << usb_camera_printed;
  EXPECT_EQ(host_shell("md5sum -b '" + server.root + "/BACK.BIN'").substr(0, 32), host_md5);
  // A name that is not a plain file of the host's directory is refused by the host program.
  serve_line(dev, &server, "t usbfile open ../BIG.BIN r");
  EXPECT_EQ(usb_camera_status, -1);
  EXPECT_TRUE(has(usb_camera_printed, "cannot open")) << usb_camera_printed;

  // 0x3000 posts its word once and reports the seek pending; a second seek waits for the host again.
  usb_camera_line = "t usbfile seek 7";
  usb_ask_begin(usb_camera_cmd::console);
  usb_host_run_for(50 * SIM_MS);
  int keys = usb_count_word(0x00040002);
  ASSERT_EQ(usb_host_bitstream_command(dev, 0x3000, r), 16);
  EXPECT_EQ(words(r), (std::vector<uint32_t>{PSRU, 6, 7, 0}));
  for (int i = 0; i < 20 && !usb_ask_done(); i++) usb_run_ms(10);
  EXPECT_TRUE(usb_ask_done());
  EXPECT_EQ(usb_count_word(0x00040002), keys + 1);
  EXPECT_EQ(usb_count_word(0x00040001), 1);
  usb_ask_begin(usb_camera_cmd::console);
  usb_run_ms(200);
  EXPECT_FALSE(usb_ask_done()) << "the second seek waits for a poll";
  EXPECT_EQ(usb_host_file_serve(dev, &server, usb_ask_done, 2 * SIM_S), 0);

  // Two callers at once take turns: both are served, neither request lost.
  server.served.clear();
  usb_camera_table_fn = two_callers;
  usb_ask_begin(usb_camera_cmd::table_checks);
  EXPECT_EQ(usb_host_file_serve(dev, &server, usb_ask_done, 5 * SIM_S), 0);
  EXPECT_EQ(usb_camera_table, "seek 0 close 0");
  EXPECT_EQ(server.served, (std::vector<std::string>{"seek 7", "close 3"}));

  // A stop releases a waiting caller; the class started again is found again.
  usb_camera_table_fn = stop_under_a_caller;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  EXPECT_EQ(usb_camera_table, "seek -1 stop 0");
  usb_camera_table_fn = start_bitstream;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  ASSERT_EQ(usb_camera_table, "started");
  ASSERT_TRUE(usb_host_wait_attach(2 * SIM_S));
  ASSERT_TRUE(usb_host_enumerate(&dev, &why)) << why;

  // 0x2000: no reply, and the board resets a second after the command.
  sim_time_t sent = sim_now();
  EXPECT_EQ(usb_host_bitstream_command(dev, 0x2000, r), USB_HOST_TIMEOUT);
  board_stop_cause stop = BOARD_STOP_TIME_LIMIT;
  while (stop == BOARD_STOP_TIME_LIMIT && sim_now() < sent + 2 * SIM_S) stop = drv_run_ms(10);
  EXPECT_EQ(stop, BOARD_STOP_RESET);
  EXPECT_GE(sim_now(), sent + SIM_S);
  EXPECT_LE(sim_now(), sent + SIM_S + 30 * SIM_MS);
  usb_host_close();
  EXPECT_EQ(host_shell("{ tshark -r '" + ho.pcap + "' -Y _ws.malformed 2>/dev/null; }"), "");
  // In tshark's reading of the traffic, every 32-byte "DMCU" command is followed by a "PSRU" reply,
  // but the unknown code's and the reboot's.
  std::string rows = host_shell("tshark -r '" + ho.pcap +
                                "' -T fields -e usb.endpoint_address -e usb.capdata -Y '(usb.urb_type == 83 && "
                                "usb.endpoint_address == 0x01 && usb.urb_len == 32 && usb.capdata[0:4] == 44:4d:43:55) "
                                "|| (usb.urb_type == 67 && usb.endpoint_address == 0x81 && usb.data_len == 16 && "
                                "usb.capdata[0:4] == 50:53:52:55)' 2>/dev/null");
  std::vector<std::string> unanswered;
  std::string pending;
  int commands = 0;
  for (size_t at = 0; at < rows.size();) {
    size_t end = rows.find('\n', at);
    std::string row = rows.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? rows.size() : end + 1;
    bool command = row.rfind("0x01\t", 0) == 0;
    if (command && !pending.empty()) unanswered.push_back(pending);
    pending = command && row.size() >= 21 ? row.substr(13, 8) : "";
    commands += command;
  }
  if (!pending.empty()) unanswered.push_back(pending);
  EXPECT_GT(commands, 60) << "the get's and the put's polls";
  EXPECT_EQ(unanswered, (std::vector<std::string>{"34120000", "00200000"}));
}

}   // namespace

// Class 2 "AAA" with the board's USB host as the tuning tool, all on one boot: command blocks the channel
// refuses (each acknowledgement's status, and nothing after it), the version word answered without an
// acknowledgement, a parameter table written and read back, a resampler strength out of range stored
// but failed, an iris outside the lens's limits, a word handed to the application, reads bounded by the
// area or picture they read (the preview's planes and the raw picture the DSP describes come whole), and
// a reply header left as the last command left it, the video window written as the kernel's lens
// shading and read back with its tables (cmp). tshark reads the traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board_prints.h"
#include "chips/usb_host_vendor.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "host_shell.h"
#include "io.h"
#include "src/dsp/dsp_msg.h"
#include "src/image/img_shading.h"
#include "src/image/img_tuning.h"
#include "src/system/memmap.h"
#include "src/usb/tuning/usb_aaa_cmds.h"
#include "usb_camera.h"

namespace {

constexpr uint32_t PSRU = 0x55525350, FAILED = 0xffffffffu;
constexpr uint32_t ACCEPTED = 0, BAD_SIGNATURE = 2, BAD_GROUP = 3, BAD_INDEX = 4, BAD_PHASES = 5, BAD_SIZE = 6;

uint32_t word(uint32_t group, uint32_t index, uint32_t phases) { return phases << 16 | group << 8 | index; }
std::vector<uint32_t> reply(const usb_host_aaa_result& r) { return {r.reply[0], r.reply[1], r.reply[2], r.reply[3]}; }
const std::vector<uint32_t> OK = {PSRU, 0, 0, 0}, FAIL = {PSRU, FAILED, 16, 0};
usb_host_aaa_phase in(size_t n) { return {false, std::vector<uint8_t>(n)}; }
usb_host_aaa_phase out(std::vector<uint8_t> data) { return {true, std::move(data)}; }
uint32_t le32(const std::vector<uint8_t>& d, size_t at = 0) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}
std::vector<uint8_t> bytes32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
int printed(const std::string& text) {
  int n = 0;
  for (const board_print_line& l : board_debug_lines()) n += has(l.text, text);
  return n;
}
// The start-up's part: the command table registered with the channel.
void start_aaa(std::string* out) {
  usb_aaa_cmds_init();
  *out = usb_camera_run_line("t usb class aaa") == 0 ? "started" : usb_camera_printed;
}

struct refused_case {
  const char* what;
  uint32_t signature, word;
  std::vector<uint32_t> sizes;
  int ack;
};

}   // namespace

TEST(UsbAaa, CommandsAreCheckedAnsweredAndTheirPhasesMove) {
  usb_host_options ho;
  ho.timeout = 300 * SIM_MS;
  ho.pcap = scratch_dir() + "/usb_aaa.pcap";
  usb_host_device dev;
  std::string why;
  ASSERT_TRUE(usb_enumerate_class(start_aaa, ho, &dev, &why)) << why;
  EXPECT_EQ(dev.product, "PrUSB Sample Class");

  // Nothing filled the reply header yet: the one the channel starts with (success) comes back.
  usb_host_aaa_result r = usb_host_aaa_command(dev, word(2, 15, 1), 0, 0, {4}, nullptr);
  EXPECT_EQ(r.ack, int(ACCEPTED));
  EXPECT_EQ(reply(r), OK) << "group 2 index 15 first";

  const refused_case refused[] = {
      {"the signature reversed", 0x444d4355, word(1, 0, 1), {1}, BAD_SIGNATURE},
      {"group 4", USB_HOST_AAA_SIGNATURE, word(4, 0, 0), {}, BAD_GROUP},
      {"group 3 index 32", USB_HOST_AAA_SIGNATURE, word(3, 32, 1), {1}, BAD_INDEX},
      {"two phases for one", USB_HOST_AAA_SIGNATURE, word(1, 2, 2), {20, 20}, BAD_PHASES},
      {"five phases", USB_HOST_AAA_SIGNATURE, word(1, 2, 5), {20}, BAD_PHASES},
      {"19 bytes for a fixed 20", USB_HOST_AAA_SIGNATURE, word(1, 2, 1), {19}, BAD_SIZE},
      {"a dump read past the 8192-byte area", USB_HOST_AAA_SIGNATURE, word(0, 5, 1), {8193}, BAD_SIZE},
      {"a raw load past the load area", USB_HOST_AAA_SIGNATURE, word(0, 1, 1), {MEM_AAA_RAW_LOAD_SIZE + 1}, BAD_SIZE},
      {"a raw picture read with no picture taken", USB_HOST_AAA_SIGNATURE, word(0, 3, 1), {16}, BAD_SIZE},
  };
  for (const refused_case& c : refused) {
    usb_host_aaa_result got = usb_host_aaa_command(dev, c.word, 0, 0, c.sizes, nullptr, c.signature);
    EXPECT_EQ(got.ack, c.ack) << c.what;
  }
  // Nothing follows a refusal (a stray reply would also be read as the next acknowledgement below).
  uint8_t stray[16];
  EXPECT_EQ(usb_host_bulk_in(dev.bulk_in, stray, sizeof stray), USB_HOST_TIMEOUT);
  EXPECT_EQ(printed("[STS_DATA_WRONG_SIZE]id:0x10102 ARM:20 HOST:19"), 1);

  // A 31-byte block is dropped; the next whole one is answered.
  uint8_t short_block[31] = {0x44, 0x4d, 0x43, 0x55};
  EXPECT_EQ(usb_host_bulk_out(dev.bulk_out, short_block, sizeof short_block), 31);
  std::vector<usb_host_aaa_phase> rev = {in(1)};
  r = usb_host_aaa_command(dev, word(1, 0, 1), 0, 0, {1}, &rev);
  EXPECT_EQ(r.ack, int(ACCEPTED));
  EXPECT_EQ(rev[0].data, std::vector<uint8_t>{2}) << "the protocol revision";
  EXPECT_EQ(reply(r), OK);

  // The version word: its two values and a reply, no acknowledgement.
  std::vector<usb_host_aaa_phase> version = {in(4), in(4)};
  r = usb_host_aaa_command(dev, 0x53, 0, 0, {}, &version);
  EXPECT_EQ(r.phases_done, 2);
  EXPECT_EQ(le32(version[0].data), 0x00020004u);
  EXPECT_EQ(le32(version[1].data), 1u);
  EXPECT_EQ(reply(r), OK);

  // Parameter table 1 written, then read back (cmp judges the two files).
  std::string pattern = usb_pattern(3785, 7);
  std::vector<usb_host_aaa_phase> table = {out(std::vector<uint8_t>(pattern.begin(), pattern.end()))};
  r = usb_host_aaa_command(dev, word(1, 6, 1), 1, 0, {3785}, &table);
  EXPECT_EQ(reply(r), OK) << "table written";
  table = {in(3785)};
  r = usb_host_aaa_command(dev, word(1, 5, 1), 1, 0, {3785}, &table);
  EXPECT_EQ(reply(r), OK) << "table read";
  std::string sent = scratch_dir() + "/aaa_table_sent", read = scratch_dir() + "/aaa_table_read";
  std::ofstream(sent, std::ios::binary) << pattern;
  std::ofstream(read, std::ios::binary).write(reinterpret_cast<const char*>(table[0].data.data()), 3785);
  EXPECT_EQ(host_shell("cmp '" + sent + "' '" + read + "' && echo same"), "same\n");

  // A resampler strength past 20 fails, yet is stored: the read gives it back; the failure header then
  // stays for a command that leaves the reply alone.
  std::vector<usb_host_aaa_phase> bw = {out({21, 3})};
  r = usb_host_aaa_command(dev, word(3, 29, 1), 0, 0, {2}, &bw);
  EXPECT_EQ(reply(r), FAIL);
  EXPECT_EQ(printed("Legal value is 0 - 20"), 1);
  r = usb_host_aaa_command(dev, word(2, 15, 1), 0, 0, {4}, nullptr);
  EXPECT_EQ(reply(r), FAIL) << "group 2 index 15 leaves the last reply";
  bw = {in(2)};
  r = usb_host_aaa_command(dev, word(3, 28, 1), 0, 0, {2}, &bw);
  EXPECT_EQ(bw[0].data, (std::vector<uint8_t>{21, 3}));
  EXPECT_EQ(reply(r), OK);

  // The iris: outside the lens's limits (360-373) it fails; inside it succeeds whatever the lens does.
  for (uint32_t pos : {400u, 359u, 365u}) {
    std::vector<usb_host_aaa_phase> iris = {out(bytes32(pos))};
    r = usb_host_aaa_command(dev, word(2, 16, 1), 0, 0, {4}, &iris);
    EXPECT_EQ(reply(r), pos == 365 ? OK : FAIL) << "iris " << pos;
  }

  // A word for the application: a cable insertion, as the cable's own.
  int before = usb_count_word(0x00030001);
  r = usb_host_aaa_command(dev, word(1, 8, 1), 0x00030001, 0, {4}, nullptr);
  EXPECT_EQ(reply(r), OK);
  usb_run_ms(20);
  EXPECT_EQ(usb_count_word(0x00030001), before + 1);

  // The image-DSP dump, then the whole area read back.
  r = usb_host_aaa_command(dev, word(1, 10, 0), 0, 0, {}, nullptr);
  EXPECT_EQ(reply(r), OK) << "dump";
  std::vector<usb_host_aaa_phase> dump = {in(MEM_AAA_DUMP_SIZE)};
  r = usb_host_aaa_command(dev, word(0, 5, 1), 0, 0, {MEM_AAA_DUMP_SIZE}, &dump);
  EXPECT_EQ(r.phases_done, 1);
  EXPECT_EQ(reply(r), OK);

  // The pictures the DSP describes (DSP addresses): the preview's planes with the geometry that sizes
  // them, and the raw picture; a read past either is refused.
  constexpr uint32_t W = 64, ROWS = 48, Y_AT = MEM_DSP_START + 0x100000, UV_AT = Y_AT + W * ROWS;
  constexpr uint32_t RAW_AT = MEM_DSP_START + 0x200000, RAW_PITCH = 128, RAW_ROWS = 20;
  std::string nv12 = usb_pattern(W * ROWS * 3 / 2, 11), raw = usb_pattern(RAW_PITCH * RAW_ROWS, 13);
  memcpy(dram_ptr(Y_AT), nv12.data(), nv12.size());
  memcpy(dram_ptr(RAW_AT), raw.data(), raw.size());
  dsp_enc_msg.preview_y_pic_addr = Y_AT & 0x0fffffff;
  dsp_enc_msg.preview_uv_pic_addr = UV_AT & 0x0fffffff;
  dsp_enc_msg.preview_yuv_pitch = W;
  dsp_enc_msg.raw_pic_addr = RAW_AT & 0x0fffffff;
  dsp_enc_msg.raw_pic_pitch = RAW_PITCH;
  dsp_enc_msg.raw_pic_height = RAW_ROWS;
  std::vector<usb_host_aaa_phase> geometry = {in(32)};
  r = usb_host_aaa_command(dev, word(1, 3, 1), 0, 0, {32}, &geometry);
  EXPECT_EQ(std::vector<uint8_t>(geometry[0].data.begin(), geometry[0].data.begin() + 6),
            (std::vector<uint8_t>{W, 0, ROWS, 0, W, 0}));
  std::vector<usb_host_aaa_phase> planes = {in(W * ROWS), in(W * ROWS / 2)};
  r = usb_host_aaa_command(dev, word(0, 4, 2), 0, 0, {W * ROWS, W * ROWS / 2}, &planes);
  EXPECT_EQ(reply(r), OK);
  std::string got(planes[0].data.begin(), planes[0].data.end());
  got.append(planes[1].data.begin(), planes[1].data.end());
  EXPECT_TRUE(got == nv12) << "the preview's planes differ";
  EXPECT_EQ(usb_host_aaa_command(dev, word(0, 4, 2), 0, 0, {W * ROWS, W * ROWS / 2 + 1}, nullptr).ack, int(BAD_SIZE));
  std::vector<usb_host_aaa_phase> raw_read = {in(raw.size())};
  r = usb_host_aaa_command(dev, word(0, 3, 1), 0, 0, {uint32_t(raw.size())}, &raw_read);
  EXPECT_EQ(reply(r), OK);
  EXPECT_TRUE(std::string(raw_read[0].data.begin(), raw_read[0].data.end()) == raw) << "the raw picture differs";
  EXPECT_EQ(usb_host_aaa_command(dev, word(0, 3, 1), 0, 0, {uint32_t(raw.size()) + 1}, nullptr).ack, int(BAD_SIZE));

  // The video window (selector 1) is the kernel's lens shading: unset, it is its record alone; a host's
  // record comes back with its four tables, which the camera keeps in its own (the host's addresses
  // name nothing written) and the kernel's video shading takes.
  std::vector<usb_host_aaa_phase> window = {in(24)};
  r = usb_host_aaa_command(dev, word(3, 6, 2), 1, 0, {1, 24}, &window);
  EXPECT_EQ(r.phases_done, 1) << "an unset window sends its record only";
  EXPECT_EQ(reply(r), OK);
  std::vector<uint8_t> rec = {1, 0, 10, 8, 3, 0, 0, 0};
  for (int n = 0; n < 4; n++) rec.insert(rec.end(), {0x11, 0x11, 0x11, 0x11});
  std::string tables = usb_pattern(4 * IMG_AAA_WINDOW_TABLE_BYTES, 17);
  window = {out(rec)};
  for (int n = 0; n < 4; n++)
    window.push_back(out(std::vector<uint8_t>(tables.begin() + n * IMG_AAA_WINDOW_TABLE_BYTES,
                                              tables.begin() + (n + 1) * IMG_AAA_WINDOW_TABLE_BYTES)));
  r = usb_host_aaa_command(dev, word(3, 7, 2), 1, 0, {1, 24}, &window);
  EXPECT_EQ(r.phases_done, 5);
  // This camera runs no image DSP: the shading it is sent is refused (the reply fails), yet it is the
  // mode's record, which the kernel's start sends.
  EXPECT_EQ(reply(r), FAIL) << "window written, its sending refused";
  window = {in(24)};
  for (int n = 0; n < 4; n++) window.push_back(in(IMG_AAA_WINDOW_TABLE_BYTES));
  r = usb_host_aaa_command(dev, word(3, 6, 2), 1, 0, {1, 24}, &window);
  EXPECT_EQ(reply(r), OK) << "window read";
  ASSERT_EQ(r.phases_done, 5);
  EXPECT_EQ(std::vector<uint8_t>(window[0].data.begin(), window[0].data.begin() + 8),
            std::vector<uint8_t>(rec.begin(), rec.begin() + 8));
  std::string back;
  for (int n = 1; n <= 4; n++) back.append(window[n].data.begin(), window[n].data.end());
  std::string sent_tables = scratch_dir() + "/window_sent", read_tables = scratch_dir() + "/window_read";
  std::ofstream(sent_tables, std::ios::binary) << tables;
  std::ofstream(read_tables, std::ios::binary) << back;
  EXPECT_EQ(host_shell("cmp '" + sent_tables + "' '" + read_tables + "' && echo same"), "same\n");
  EXPECT_EQ(img_shading.video.enable, 1);
  for (int n = 0; n < 4; n++) {
    EXPECT_NE(img_shading.video.gain[n], 0x11111111u) << "table " << n;
    EXPECT_EQ(img_shading.video.gain[n], le32(window[0].data, 8 + 4 * n)) << "table " << n;
  }

  // Reserved commands echo the block's word and arguments.
  r = usb_host_aaa_command(dev, word(2, 17, 0), 0x1234, 0x5678, {}, nullptr);
  EXPECT_EQ(reply(r), (std::vector<uint32_t>{PSRU, word(2, 17, 0), 0x1234, 0x5678}));
  usb_host_close();

  // tshark reads the traffic whole; every accepted block's acknowledgement says so.
  EXPECT_EQ(host_shell("{ tshark -r '" + ho.pcap + "' -Y _ws.malformed 2>/dev/null; }"), "");
  std::string acks =
      host_shell("tshark -r '" + ho.pcap +
                 "' -T fields -e usb.capdata -Y 'usb.urb_type == 67 && usb.endpoint_address == 0x81 "
                 "&& usb.data_len == 8 && usb.capdata[0:4] == aa:aa:52:55' 2>/dev/null | sort | uniq -c");
  EXPECT_TRUE(has(acks, "aaaa525502000000")) << acks;
  EXPECT_TRUE(has(acks, "aaaa525506000000")) << acks;
}

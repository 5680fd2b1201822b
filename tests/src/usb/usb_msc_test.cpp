// The camera as a USB device: cable words, enumeration at both speeds, the card as a mass-storage
// unit read and written by the board's USB host, bad CBWs and reset recovery, the drive table's
// limits. The bus traffic is judged by tshark, the units' bytes by cmp, fsck.fat and mtools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "drv_harness.h"
#include "fat_image.h"
#include "host_shell.h"
#include "soc/udc.h"
#include "src/storage/scardmgr.h"
#include "src/usb/usb.h"
#include "usb_camera.h"
#include "tests/harness/file_bytes.h"

namespace {

// The unit the host addresses: d: is the last of the preset drives.
uint8_t g_lun = 0;

// Fake slots so that every drive of the table has slot information.
scardmgr_slot g_fake_slots[26];

void table_checks(std::string* out_text) {
  std::string& out = *out_text;
  out += "invalid=" + std::to_string(usb_msc_mount_drive(20)) + ";";
  for (int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 25}) {
    scardmgr_slot_info info{};
    if (scardmgr_get_slot_info(slot, &info) != 0) {
      snprintf(g_fake_slots[slot].name, sizeof g_fake_slots[slot].name, "fake%d", slot);
      scardmgr_register_slot(slot, &g_fake_slots[slot]);
    }
  }
  usb_msc_clear_mount_table();
  int ok = 0;
  for (uint8_t d = 0; d < 14; d++) ok += usb_msc_mount_drive(d) == 0;
  out += "mounted=" + std::to_string(ok) + ";";
  out += "fifteenth=" + std::to_string(usb_msc_mount_drive(3)) + ";";
  out += "unmount=" + std::to_string(usb_msc_unmount_drive(13)) + ";";
  // With room again, a drive already listed is refused for itself.
  out += "twice=" + std::to_string(usb_msc_mount_drive(12)) + ";";
  out += "again=" + std::to_string(usb_msc_mount_drive(13)) + ";";
}

void boot(const std::string& card) { ASSERT_TRUE(usb_boot(card)); }
// The card (drive 3) marked removable by its attribute bit 0, as the mass-storage application does.
void card_removable(std::string* out) { *out = std::to_string(usb_msc_set_attr_bit0(3, 1)); }
void run_ms(uint64_t ms) { usb_run_ms(ms); }
void connect(usb_host_device* dev, udc_bus_speed speed, const std::string& pcap) {
  std::string error;
  ASSERT_TRUE(usb_connect(dev, speed, pcap, &error)) << error;
}
usb_host_bot_result rw10(const usb_host_device& dev, bool read, uint32_t lba, uint16_t count, uint8_t* data) {
  return usb_rw10(dev, g_lun, read, lba, count, data);
}

std::string tshark_malformed(const std::string& pcap) {
  return host_shell("{ tshark -r '" + pcap + "' -Y _ws.malformed 2>/dev/null; }");
}

class UsbEnumeration : public ::testing::TestWithParam<udc_bus_speed> {};

TEST_P(UsbEnumeration, DescriptorsAndCableWordsAtEachSpeed) {
  boot("");
  std::string pcap = scratch_dir() + "/usb_enum.pcap";
  usb_host_device dev;
  connect(&dev, GetParam(), pcap);
  bool high = GetParam() == UDC_BUS_HIGH;
  EXPECT_EQ(dev.speed, GetParam());
  ASSERT_EQ(dev.device.size(), 18u);
  EXPECT_EQ(dev.device[4], 0);   // class at the interface
  EXPECT_EQ(dev.manufacturer, "Quvorette");
  EXPECT_EQ(dev.product, "Storage");
  EXPECT_EQ(dev.serial, "123456789ABC");
  EXPECT_EQ(dev.interface_class, 0x08);
  EXPECT_EQ(dev.interface_subclass, 0x06);
  EXPECT_EQ(dev.interface_protocol, 0x50);
  EXPECT_EQ(dev.bulk_in, 0x81);
  EXPECT_EQ(dev.bulk_out, 0x01);
  EXPECT_EQ(dev.bulk_in_max, high ? 512 : 64);
  EXPECT_EQ(dev.bulk_out_max, high ? 512 : 64);
  EXPECT_GE(usb_host_get_max_lun(dev), 0);
  udc_model_set_cable(false);
  run_ms(700);
  usb_host_close();
  ASSERT_TRUE(usb_ask(usb_camera_cmd::none));
  run_ms(20);
  EXPECT_EQ(usb_count_word(0x00030001u), 1);
  EXPECT_EQ(usb_count_word(0x00030000u), 1);
  EXPECT_EQ(usb_count_word(high ? 0x00092000u : 0x00092001u), 1);
  EXPECT_EQ(usb_count_word(0x00092002u), 1);   // the class driver started
  EXPECT_EQ(tshark_malformed(pcap), "");
  std::string fields = host_shell("{ tshark -r '" + pcap +
                                  "' -Y 'usb.bDescriptorType == 5' -T fields -e usb.wMaxPacketSize 2>/dev/null; }");
  EXPECT_TRUE(has(fields, high ? "512" : "64")) << fields;
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbEnumeration, ::testing::Values(UDC_BUS_HIGH, UDC_BUS_FULL),
                         [](const auto& info) { return info.param == UDC_BUS_HIGH ? "High" : "Full"; });

std::vector<uint8_t> read_file(const std::string& path) { return file_bytes(path); }
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The card as the host sees it: read whole, judged against the image; then a file the host adds
// (mtools on the host's copy, the changed sectors written back) is in the camera after the class stops.
TEST(UsbMassStorage, HostReadsTheCardAndItsWritesReachTheCamera) {
  std::string card = usb_make_card("usb_card.img", 16);
  ASSERT_FALSE(card.empty());
  std::string clip = scratch_dir() + "/usb_clip.bin";
  write_file(clip, pattern_bytes(100000, 7));
  ASSERT_EQ(run_cmd("mcopy -i '" + card + "' '" + clip + "' ::/MOV0001.AVI"), 0);
  boot(card);
  usb_camera_table_fn = card_removable;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  ASSERT_EQ(usb_camera_table, "0");
  std::string pcap = scratch_dir() + "/usb_msc.pcap";
  usb_host_device dev;
  connect(&dev, UDC_BUS_HIGH, pcap);
  // A fresh table exports the preset drives c: and d: (those the card manager has), in that order.
  int max_lun = usb_host_get_max_lun(dev);
  ASSERT_GE(max_lun, 0);
  g_lun = static_cast<uint8_t>(max_lun);
  uint8_t inq[36] = {};
  uint8_t cdb_inq[6] = {0x12, 0, 0, 0, 36, 0};
  usb_host_bot_result r = usb_host_bot(dev, g_lun, cdb_inq, 6, true, inq, 36);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 4), "QUVO");
  EXPECT_EQ(inq[1] & 0x80, 0x80) << "removable";
  // The removable card is not write-protected (MODE SENSE's device-specific byte): the host writes it.
  uint8_t mode[4] = {};
  uint8_t cdb_mode[6] = {0x1a, 0, 0x3f, 0, 4, 0};
  ASSERT_EQ(usb_host_bot(dev, g_lun, cdb_mode, 6, true, mode, 4).status, 0);
  EXPECT_EQ(mode[2] & 0x80, 0) << "write-protected";
  uint8_t tur[6] = {};
  EXPECT_EQ(usb_host_bot(dev, g_lun, tur, 6, false, nullptr, 0).status, 0);
  uint8_t cap[8] = {};
  uint8_t cdb_cap[10] = {0x25};
  ASSERT_EQ(usb_host_bot(dev, g_lun, cdb_cap, 10, true, cap, 8).status, 0);
  uint32_t sectors = (cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3]) + 1u;
  std::vector<uint8_t> image = read_file(card);
  ASSERT_EQ(static_cast<uint64_t>(sectors) * 512, image.size());
  std::vector<uint8_t> lun(image.size());
  for (uint32_t lba = 0; lba < sectors; lba += 128) {
    uint16_t n = static_cast<uint16_t>(sectors - lba < 128 ? sectors - lba : 128);
    ASSERT_EQ(rw10(dev, true, lba, n, lun.data() + lba * 512ull).status, 0) << lba;
  }
  std::string copy = scratch_dir() + "/usb_lun.img";
  write_file(copy, lun);
  EXPECT_EQ(run_cmd("cmp '" + copy + "' '" + card + "'"), 0);
  EXPECT_TRUE(run_fsck_file(copy).clean);
  std::string listing;
  run_cmd("mdir -i '" + copy + "' ::/", &listing);
  EXPECT_TRUE(has(listing, "MOV0001")) << listing;
  // The host adds a file and writes back what changed.
  std::string note = scratch_dir() + "/usb_note.txt";
  write_file(note, pattern_bytes(30000, 9));
  ASSERT_EQ(run_cmd("mcopy -i '" + copy + "' '" + note + "' ::/HOSTNOTE.TXT"), 0);
  std::vector<uint8_t> changed = read_file(copy);
  int writes = 0;
  for (uint32_t lba = 0; lba < sectors; lba += 64) {
    uint16_t n = static_cast<uint16_t>(sectors - lba < 64 ? sectors - lba : 64);
    if (memcmp(changed.data() + lba * 512ull, lun.data() + lba * 512ull, n * 512u) == 0) continue;
    ASSERT_EQ(rw10(dev, false, lba, n, changed.data() + lba * 512ull).status, 0) << lba;
    writes++;
  }
  EXPECT_GT(writes, 0);
  usb_host_close();
  EXPECT_EQ(tshark_malformed(pcap), "");
  ASSERT_TRUE(usb_ask(usb_camera_cmd::stop_msc));
  run_ms(500);
  usb_camera_file = "d:\\HOSTNOTE.TXT";
  ASSERT_TRUE(usb_ask(usb_camera_cmd::md5_file));
  std::string host_md5;
  run_cmd("md5sum -b '" + note + "'", &host_md5);
  EXPECT_EQ(usb_camera_md5, host_md5.substr(0, 32));
}

// A CBW of the wrong signature or length stalls both bulk endpoints and posts 0x00030002; after the
// host's reset recovery the next command succeeds.
TEST(UsbMassStorage, BadCbwStallsBothEndpointsUntilResetRecovery) {
  std::string card = usb_make_card("usb_bad.img", 16);
  ASSERT_FALSE(card.empty());
  boot(card);
  usb_host_device dev;
  connect(&dev, UDC_BUS_FULL, scratch_dir() + "/usb_bad.pcap");
  g_lun = static_cast<uint8_t>(usb_host_get_max_lun(dev));
  struct bad_cbw {
    const char* what;
    uint32_t len;
    uint32_t signature;
  };
  const bad_cbw cases[] = {{"wrong signature", 31, 0x12345678u}, {"wrong length", 30, 0x43425355u}};
  uint8_t tur[6] = {};
  int stalls_seen = 0;
  for (const bad_cbw& c : cases) {
    uint8_t block[31] = {};
    for (int i = 0; i < 4; i++) block[i] = static_cast<uint8_t>(c.signature >> (8 * i));
    block[14] = 6;
    ASSERT_EQ(usb_host_send_raw_cbw(dev, block, c.len), static_cast<int>(c.len)) << c.what;
    run_ms(20);
    EXPECT_TRUE(udc_model_stalled(1, true)) << c.what;
    EXPECT_TRUE(udc_model_stalled(1, false)) << c.what;
    uint8_t csw[13];
    EXPECT_EQ(usb_host_bulk_in(dev.bulk_in, csw, 13), USB_HOST_STALL) << c.what;
    stalls_seen++;
    ASSERT_EQ(usb_host_bot_reset(dev), 0) << c.what;
    EXPECT_EQ(usb_host_bot(dev, g_lun, tur, 6, false, nullptr, 0).status, 0) << c.what;
  }
  usb_host_close();
  ASSERT_TRUE(usb_ask(usb_camera_cmd::none));
  run_ms(20);
  EXPECT_EQ(usb_count_word(0x00030002u), stalls_seen);
}

// Boots with a fresh card and enumerates at high speed, the host giving up on a NAKed transfer after
// 200 ms: a device that leaves the host waiting fails the test soon.
void boot_impatient(const std::string& card_name, usb_host_device* dev) {
  std::string card = usb_make_card(card_name, 16);
  ASSERT_FALSE(card.empty());
  boot(card);
  std::string error;
  ASSERT_TRUE(usb_connect(dev, UDC_BUS_HIGH, "", &error, 200 * SIM_MS)) << error;
}

// Reset recovery while the class waits for a CBW, or in the middle of a command whose data stage was
// not moved: the command is dropped (no CSW left waiting on bulk IN, nothing left armed) and the
// commands the host sends straight after are answered (not lost while the host waits out its time-out).
TEST(UsbMassStorage, CommandsRightAfterResetRecoveryAreAnswered) {
  usb_host_device dev;
  ASSERT_NO_FATAL_FAILURE(boot_impatient("usb_reset.img", &dev));
  g_lun = static_cast<uint8_t>(usb_host_get_max_lun(dev));
  struct pending {
    const char* what;
    uint8_t opcode;   // of the command under way, 0 for none
    bool read;
  };
  const pending cases[] = {{"waiting for a CBW", 0, false},
                           {"read, its data not taken", 0x28, true},
                           {"write, its data not sent", 0x2a, false}};
  for (const pending& c : cases) {
    if (c.opcode) {
      uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43, 7, 0, 0, 0};
      cbw[9] = 0x10;   // 4096 bytes
      cbw[12] = c.read ? 0x80 : 0;
      cbw[13] = g_lun;
      cbw[14] = 10;
      cbw[15] = c.opcode;
      cbw[23] = 8;   // eight sectors from 0
      ASSERT_EQ(usb_host_send_raw_cbw(dev, cbw, sizeof cbw), 31) << c.what;
      run_ms(20);
    }
    ASSERT_EQ(usb_host_bot_reset(dev), 0) << c.what;
    uint8_t tur[6] = {};
    EXPECT_EQ(usb_host_bot(dev, g_lun, tur, 6, false, nullptr, 0).status, 0) << c.what;
    std::vector<uint8_t> sector(512);
    usb_host_bot_result r = usb_rw10(dev, g_lun, true, 0, 1, sector.data());
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.moved, 512u) << c.what;
    EXPECT_EQ(sector[510], 0x55) << c.what;   // the boot sector's signature
  }
  usb_host_close();
}

// Requests with a data stage from the host, which the device takes none of, are refused with a STALL
// at once (not NAKed until the host gives up), and the device then answers the next request.
TEST(UsbMassStorage, RefusedRequestWithDataFromTheHostIsStalled) {
  usb_host_device dev;
  ASSERT_NO_FATAL_FAILURE(boot_impatient("usb_ep0.img", &dev));
  int max_lun = usb_host_get_max_lun(dev);
  ASSERT_GE(max_lun, 0);
  struct request {
    const char* what;
    uint8_t type, request;
    uint16_t length;
  };
  const request cases[] = {{"GET_STATUS sent as OUT", 0x00, 0, 781},
                           {"SET_DESCRIPTOR", 0x00, 7, 18},
                           {"mass-storage reset with data", 0x21, 0xff, 8},
                           {"vendor OUT", 0x40, 1, 64}};
  for (const request& c : cases) {
    std::vector<uint8_t> data(c.length, 0x5a);
    EXPECT_EQ(usb_host_control(c.type, c.request, 0, 0, data.data(), c.length), USB_HOST_STALL) << c.what;
    uint8_t status[2] = {};
    EXPECT_EQ(usb_host_control(0x80, 0, 0, 0, status, 2), 2) << c.what;
    EXPECT_EQ(usb_host_get_max_lun(dev), max_lun) << c.what;
  }
  usb_host_close();
}

TEST(UsbMscTable, FullTableAndInvalidDrive) {
  boot("");
  usb_camera_table_fn = table_checks;
  ASSERT_TRUE(usb_ask(usb_camera_cmd::table_checks));
  EXPECT_EQ(usb_camera_table, "invalid=-1;mounted=14;fifteenth=-1;unmount=0;twice=-1;again=0;");
  run_ms(10);
  int full = 0, invalid = 0, twice = 0;
  for (const std::string& l : drv_prints()) {
    full += l == "[msc] mount table is full...";
    invalid += l == "[msc] drive 20 is not valid...";
    twice += l == "[msc] drive 12 has mounted...";
  }
  EXPECT_EQ(full, 1);
  EXPECT_EQ(invalid, 1);
  EXPECT_EQ(twice, 1);
}

}   // namespace

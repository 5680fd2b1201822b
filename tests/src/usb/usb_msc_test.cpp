// The camera as a USB device: cable words, enumeration at both speeds, the card as a mass-storage
// unit read and written by the board's USB host, bad CBWs and reset recovery, the drive table's
// limits. The bus traffic is judged by tshark, the units' bytes by cmp, fsck.fat and mtools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "chips/sdcard.h"
#include "chips/usb_host.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "host_shell.h"
#include "soc/udc.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/startup.h"
#include "src/usb/usb.h"

namespace {

constexpr int SLOT_D = 3;
constexpr uint8_t DRIVE_D = 3;

// What the first task does, and the test thread's requests to it.
enum class cmd { none, start_msc, stop_msc, md5_file, table_checks, done };
volatile cmd g_cmd = cmd::none;
volatile bool g_busy = false, g_ready = false;
std::string g_file, g_md5, g_table;
std::vector<uint32_t> g_words;
bool g_card_ready;

void listener(int slot, int event) {
  if (slot == SLOT_D && event == SCARDMGR_EV_READY) g_card_ready = true;
}

void drain_words() {
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) g_words.push_back(w);
}

// The md5 of a file as the camera's file API reads it ("" when it cannot open it).
std::string camera_md5(const std::string& path) {
  FF_FILE* f = ff_fopen(path.c_str(), "r");
  if (!f) return "";
  std::vector<uint8_t> bytes;
  static uint8_t buf[4096];
  for (int64_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  ff_fclose(f);
  return md5_of(bytes);
}

// Fake slots so that every drive of the table has slot information.
scardmgr_slot g_fake_slots[26];

void table_checks() {
  std::string& out = g_table;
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

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  hmsg_init();
  drivers_init();
  storage_start_drives();
  scardmgr_add_listener(listener);
  udc_set_event_callbacks(usb_event_callbacks);
  udc_init();
  g_ready = true;
  while (g_cmd != cmd::done) {
    drain_words();
    cmd c = g_cmd;
    if (c == cmd::none) {
      dly_tsk(2);
      continue;
    }
    if (c == cmd::start_msc) usb_class_initialize(1);
    if (c == cmd::stop_msc) {
      udc_soft_disconnect();
      usb_class_finalize(1);
    }
    if (c == cmd::md5_file) g_md5 = camera_md5(g_file);
    if (c == cmd::table_checks) table_checks();
    g_cmd = cmd::none;
  }
  for (;;) dly_tsk(1000);
}

void run_ms(uint64_t ms) { drv_run_ms(ms); }

// Asks the first task for something and waits until it is done.
bool ask(cmd c, uint64_t limit_ms = 20000) {
  g_cmd = c;
  for (uint64_t t = 0; t < limit_ms; t += 5) {
    if (g_cmd == cmd::none) return true;
    run_ms(5);
  }
  return false;
}

int count_word(uint32_t w) {
  int n = 0;
  for (uint32_t x : g_words) n += x == w;
  return n;
}

std::string make_card(const std::string& name, uint64_t mb) {
  std::string path = scratch_dir() + "/" + name;
  unlink(path.c_str());
  if (run_cmd("truncate -s " + std::to_string(mb) + "M '" + path + "' && mkfs.fat -F 16 '" + path +
              "' >/dev/null 2>&1") != 0)
    return "";
  return path;
}

void boot(const std::string& card) {
  g_cmd = cmd::none;
  g_ready = g_card_ready = false;
  g_words.clear();
  drv_options opt;
  opt.debug_print = getenv("USB_DEBUG_PRINT") != nullptr;
  if (!card.empty()) {
    sdcard_options so;
    so.create = false;
    ASSERT_EQ(sdcard_insert(0, card, SDCARD_SDSC, so), 0);
  }
  drv_boot(first_task, 0, opt);
  for (int i = 0; i < 3000 && !(g_ready && (card.empty() || g_card_ready)); i++) run_ms(10);
  ASSERT_TRUE(g_ready);
  if (!card.empty()) {
    ASSERT_TRUE(g_card_ready);
  }
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The unit the host addresses: d: is the last of the preset drives.
uint8_t g_lun = 0;

usb_host_bot_result rw10(const usb_host_device& dev, bool read, uint32_t lba, uint16_t count, uint8_t* data) {
  uint8_t cdb[10] = {static_cast<uint8_t>(read ? 0x28 : 0x2a)};
  put_be32(cdb + 2, lba);
  cdb[7] = static_cast<uint8_t>(count >> 8);
  cdb[8] = static_cast<uint8_t>(count);
  return usb_host_bot(dev, g_lun, cdb, 10, read, data, count * 512u);
}

// Plugs the cable, starts the class and enumerates at the speed given.
void connect(usb_host_device* dev, udc_bus_speed speed, const std::string& pcap) {
  usb_host_options ho;
  ho.speed = speed;
  ho.pcap = pcap;
  usb_host_open(ho);
  udc_model_set_cable(true);
  run_ms(700);   // two cable polls
  ASSERT_TRUE(ask(cmd::start_msc));
  ASSERT_TRUE(usb_host_wait_attach(2 * SIM_S));
  std::string error;
  ASSERT_TRUE(usb_host_enumerate(dev, &error)) << error;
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
  ASSERT_TRUE(ask(cmd::none));
  run_ms(20);
  EXPECT_EQ(count_word(0x00030001u), 1);
  EXPECT_EQ(count_word(0x00030000u), 1);
  EXPECT_EQ(count_word(high ? 0x00092000u : 0x00092001u), 1);
  EXPECT_EQ(count_word(0x00092002u), 1);   // the class driver started
  EXPECT_EQ(tshark_malformed(pcap), "");
  std::string fields = host_shell("{ tshark -r '" + pcap +
                                  "' -Y 'usb.bDescriptorType == 5' -T fields -e usb.wMaxPacketSize 2>/dev/null; }");
  EXPECT_TRUE(has(fields, high ? "512" : "64")) << fields;
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbEnumeration, ::testing::Values(UDC_BUS_HIGH, UDC_BUS_FULL),
                         [](const auto& info) { return info.param == UDC_BUS_HIGH ? "High" : "Full"; });

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The card as the host sees it: read whole, judged against the image; then a file the host adds
// (mtools on the host's copy, the changed sectors written back) is in the camera after the class stops.
TEST(UsbMassStorage, HostReadsTheCardAndItsWritesReachTheCamera) {
  std::string card = make_card("usb_card.img", 16);
  ASSERT_FALSE(card.empty());
  std::string clip = scratch_dir() + "/usb_clip.bin";
  write_file(clip, pattern_bytes(100000, 7));
  ASSERT_EQ(run_cmd("mcopy -i '" + card + "' '" + clip + "' ::/MOV0001.AVI"), 0);
  boot(card);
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
  ASSERT_TRUE(ask(cmd::stop_msc));
  for (int i = 0; i < 300 && !g_card_ready; i++) run_ms(10);
  run_ms(500);
  g_file = "d:\\HOSTNOTE.TXT";
  ASSERT_TRUE(ask(cmd::md5_file));
  std::string host_md5;
  run_cmd("md5sum -b '" + note + "'", &host_md5);
  EXPECT_EQ(g_md5, host_md5.substr(0, 32));
}

// A CBW of the wrong signature or length stalls both bulk endpoints and posts 0x00030002; after the
// host's reset recovery the next command succeeds.
TEST(UsbMassStorage, BadCbwStallsBothEndpointsUntilResetRecovery) {
  std::string card = make_card("usb_bad.img", 16);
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
  ASSERT_TRUE(ask(cmd::none));
  run_ms(20);
  EXPECT_EQ(count_word(0x00030002u), stalls_seen);
}

TEST(UsbMscTable, FullTableAndInvalidDrive) {
  boot("");
  ASSERT_TRUE(ask(cmd::table_checks));
  EXPECT_EQ(g_table, "invalid=-1;mounted=14;fifteenth=-1;unmount=0;twice=-1;again=0;");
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

// The card check, the write test, readiness and removal on a camera with the middleware, over SD cards
// made by mkfs.fat and mtools (one with an MBR partition of type 7, one never formatted, one behind the
// socket's write-protect switch, one of 1 KB clusters filled to the free space asked): mdir and
// fsck.fat judge the card afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "dcf_card.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "mw_card.h"
#include "platform/fat/prfile2.h"
#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/mw/mw.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/hmsg.h"

namespace {

constexpr int SLOT_A = 0, SLOT_D = 3;

std::function<void()> g_body;
bool g_done;

// The body runs once drive a: is up and the card in d: has been seen, whatever its layout.
void first_task(VP_INT) {
  drv_start_camera();
  drv_wait_card(SLOT_A, SCARDMGR_EV_READY, 30000);
  bool seen = drv_wait_card(SLOT_D, SCARDMGR_EV_READY, 10000) || drv_wait_card(SLOT_D, 6, 1000);
  (void)seen;
  mw_init();
  app_setup_file_system();   // the media files as the application's start sets them up
  app_card_reset();
  status_set(S_ACTIVE_SLOT, 0);
  status_set(S_CARD_STATE, 0);
  app_loop_state = app_loop_state_t{};
  g_body();
  g_done = true;
}

bool run(const std::string& card, bool write_protect, const std::function<void()>& body) {
  sdcard_options opt;
  opt.create = false;
  opt.write_protect = write_protect;
  if (sdcard_insert(0, card, SDCARD_SDSC, opt) != 0) return false;
  g_body = body;
  g_done = false;
  drv_boot(first_task, 0, drv_options());
  for (int t = 0; t < 1200 && !g_done; t++) drv_run_ms(100);
  return g_done;
}

std::vector<uint32_t> drain() {
  std::vector<uint32_t> out;
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) out.push_back(w);
  return out;
}

// A 64 MB card with an MBR whose one partition (from sector 2048) holds FAT32 and is typed 'type'.
std::string partitioned_card(const std::string& name, uint8_t type) {
  std::string card = scratch_dir() + "/" + name;
  if (run_cmd("rm -f '" + card + "' && truncate -s 64M '" + card + "' && mkfs.fat -F 32 --offset 2048 '" + card +
              "' >/dev/null") != 0)
    return "";
  uint8_t mbr[512] = {};
  uint8_t* e = mbr + 0x1be;
  e[4] = type;
  uint32_t start = 2048, count = 64 * 2048 - 2048;
  for (int i = 0; i < 4; i++) {
    e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
    e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  std::fstream f(card, std::ios::in | std::ios::out | std::ios::binary);
  f.write(reinterpret_cast<const char*>(mbr), 512);
  return f ? card : "";
}

struct checked {
  int result = 99;
  int8_t state = 99, active = 99;
  uint32_t protect = 99, inserted = 99;
  std::vector<uint32_t> words;
  int ready = 99;
};

checked check_slot_d() {
  checked c;
  status_set(S_USB_POWER, 0);
  c.result = app_check_card(SLOT_D);
  c.state = static_cast<int8_t>(status_get(S_CARD_STATE));
  c.active = static_cast<int8_t>(status_get(S_ACTIVE_SLOT));
  c.protect = status_get(S_CARD_WRITE_PROTECTED);
  c.inserted = app_loop_state.card_inserted;
  app_post_card_messages();
  c.words = drain();
  c.ready = app_check_record_ready();
  return c;
}

TEST(CardCheck, AFat32CardBecomesActiveAndTheWriteTestLeavesNothing) {
  std::string card = mw_make_card("check_fat32.img", 64);
  ASSERT_FALSE(card.empty());
  checked c;
  int probe = -1;
  std::vector<uint32_t> probed;
  ASSERT_TRUE(run(card, false, [&] {
    probe = app_probe_card_slot(SLOT_D);
    probed = drain();
    c = check_slot_d();
  }));
  EXPECT_EQ(probe, 0);
  EXPECT_EQ(probed, std::vector<uint32_t>{0x00010301u}) << "the probe posts the insertion";
  EXPECT_EQ(c.result, 0);
  EXPECT_GT(c.state, 0) << "the partition type code";
  EXPECT_EQ(c.active, 4);
  EXPECT_EQ(c.protect, 0u);
  EXPECT_EQ(c.inserted, 1u);
  EXPECT_EQ(std::count(c.words.begin(), c.words.end(), 0xf0020003u), 1) << "the card state changed";
  EXPECT_EQ(std::count(c.words.begin(), c.words.end(), 0x40050003u), 0) << "no marker file";
  EXPECT_EQ(c.ready, 0);
  EXPECT_EQ(mw_count_printed_prefix("Card inserted: D"), 1);
  EXPECT_FALSE(dcf_card_has(card, ".zzz")) << dcf_mdir(card, "");
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

TEST(CardCheck, AnNtfsPartitionIsAnUnsupportedFormat) {
  std::string card = partitioned_card("check_type7.img", 7);
  ASSERT_FALSE(card.empty());
  checked c;
  ASSERT_TRUE(run(card, false, [&] { c = check_slot_d(); }));
  EXPECT_EQ(c.result, -10);
  EXPECT_EQ(c.state, -3);
  EXPECT_EQ(c.active, 4) << "the drive is active, its state says why it cannot record";
  EXPECT_EQ(c.ready, -10);
  EXPECT_EQ(mw_count_printed_prefix("This card is Unsupported format type"), 1);
  EXPECT_EQ(mw_count_printed_prefix("INVALID FORMAT !!!"), 1);
}

TEST(CardCheck, AFat32PartitionIsUsable) {
  std::string card = partitioned_card("check_type0c.img", 0x0c);
  ASSERT_FALSE(card.empty());
  checked c;
  ASSERT_TRUE(run(card, false, [&] { c = check_slot_d(); }));
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.state, 0x0c);
  EXPECT_EQ(c.ready, 0);
}

TEST(CardCheck, AnUnformattedCardIsActiveButNotReady) {
  std::string card = scratch_dir() + "/check_blank.img";
  ASSERT_EQ(run_cmd("rm -f '" + card + "' && truncate -s 64M '" + card + "'"), 0);
  checked c;
  ASSERT_TRUE(run(card, false, [&] { c = check_slot_d(); }));
  EXPECT_EQ(c.result, -2);
  EXPECT_EQ(c.state, 0);
  EXPECT_EQ(c.active, 4);
  EXPECT_EQ(c.ready, -2);
  EXPECT_EQ(mw_count_printed_prefix("NOT FORMATTED !!!"), 1);
}

TEST(CardCheck, AWriteProtectedCardPasses) {
  std::string card = mw_make_card("check_wp.img", 64);
  ASSERT_FALSE(card.empty());
  std::string before = dcf_mdir(card, "");
  checked c;
  ASSERT_TRUE(run(card, true, [&] { c = check_slot_d(); }));
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.protect, 1u);
  EXPECT_EQ(mw_count_printed_prefix("Write protected"), 1);
  EXPECT_EQ(dcf_mdir(card, ""), before) << "nothing written";
}

// The write test's device query runs with a FAT cache eight times larger; the size set before it comes
// back whether the query answers or fails (here a drive held unmounted, as a USB host holds it, fails it).
class CardWriteTestCache : public testing::TestWithParam<bool> {};
TEST_P(CardWriteTestCache, TheFatCacheSizeComesBackWhateverTheQueryAnswers) {
  bool held = GetParam();
  std::string card = mw_make_card(held ? "cache_held.img" : "cache_mounted.img", 64);
  ASSERT_FALSE(card.empty());
  int result = 99, set = 99, query = 99;
  PF_VOL_CFG after{};
  ASSERT_TRUE(run(card, false, [&] {
    PF_VOL_CFG cfg{};
    cfg.flags = PF_CFG_FAT_CACHE;
    cfg.fat_cache_size = 16;
    set = pf_set_volume_config('d', &cfg);
    if (held) pf_unmount('d', 0);
    FF_DEVINF dev{};
    query = ff_getdev('d', &dev);
    result = app_card_write_test('D');
    pf_get_volume_config('d', &after);
  }));
  EXPECT_EQ(set, 0);
  EXPECT_EQ(query != 0, held) << "the device query fails only on the held drive";
  EXPECT_EQ(result, held ? -1 : 0);
  EXPECT_EQ(mw_count_printed_prefix("drive is not valid"), held ? 1 : 0);
  EXPECT_EQ(after.fat_cache_size, 16u);
  EXPECT_TRUE(after.flags & PF_CFG_FAT_CACHE);
}
INSTANTIATE_TEST_SUITE_P(Drive, CardWriteTestCache, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "HeldUnmounted" : "Mounted"; });

// Exactly 12,288 KB free passes the readiness check; one KB less does not.
class CardReady : public testing::TestWithParam<int> {};
TEST_P(CardReady, NeedsTwelveMegabytesFree) {
  int extra_kb = GetParam();
  std::string card = scratch_dir() + "/ready.img";
  ASSERT_EQ(run_cmd("rm -f '" + card + "' && truncate -s 128M '" + card + "' && mkfs.fat -F 32 -s 2 -S 512 '" + card +
                    "' >/dev/null"),
            0);
  // The card as the camera leaves it once it has recorded: its DCIM folder is there.
  ASSERT_EQ(run_cmd("mmd -i '" + card + "' ::/DCIM"), 0);
  std::string info;
  ASSERT_EQ(run_cmd("mdir -i '" + card + "' :: | grep 'bytes free'", &info), 0);
  // "  0 files  0 bytes\n  65 234 944 bytes free" -> the free bytes.
  std::string digits;
  size_t at = info.find("bytes free");
  ASSERT_NE(at, std::string::npos) << info;
  for (size_t i = 0; i < at; i++)
    if (isdigit(static_cast<unsigned char>(info[i]))) digits += info[i];
  long long free_kb = atoll(digits.c_str()) / 1024;
  long long fill_kb = free_kb - 12288 + extra_kb;
  std::string fill = scratch_dir() + "/fill.bin";
  ASSERT_EQ(run_cmd("head -c " + std::to_string(fill_kb * 1024) + " /dev/zero > '" + fill + "' && mcopy -i '" + card +
                    "' '" + fill + "' ::/fill.bin"),
            0);
  int ready = 99, kb = -1;
  int before = -1;
  ASSERT_TRUE(run(card, false, [&] {
    before = app_device().free_space_kb('D');
    app_check_card(SLOT_D);
    kb = app_free_space_kb();
    ready = app_check_record_ready();
  }));
  EXPECT_EQ(before, kb) << "the check's write test gives its clusters back";
  EXPECT_EQ(kb, 12288 - extra_kb);
  EXPECT_EQ(ready, extra_kb == 0 ? 0 : -4);
}
INSTANTIATE_TEST_SUITE_P(Free, CardReady, testing::Values(0, 1));

// Removing the active card with no other drive leaves none active and tells the application.
TEST(CardCheck, RemovalClearsTheActiveDrive) {
  std::string card = mw_make_card("check_removed.img", 64);
  ASSERT_FALSE(card.empty());
  int result = 99, removed = 99;
  int8_t active = 99, state = 99;
  ASSERT_TRUE(run(card, false, [&] {
    result = app_check_card(SLOT_D);
    removed = app_card_removed(SLOT_D);
    active = static_cast<int8_t>(status_get(S_ACTIVE_SLOT));
    state = static_cast<int8_t>(status_get(S_CARD_STATE));
  }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(mw_count_printed_prefix("Card removed: D"), 1);
}

TEST(CardSlots, TableAndPriorities) {
  struct row {
    int slot;
    uint8_t id;
    uint32_t word;
    int priority;
  };
  for (row r :
       {row{0, 1, 0x00010001u, 1}, row{2, 3, 0x00010201u, 2}, row{3, 4, 0x00010301u, 6}, row{4, 5, 0x00010401u, 4},
        row{11, 12, 0x00010b01u, 3}, row{8, 9, 0x00010801u, 5}, row{9, 10, 0x00010901u, 0}}) {
    uint8_t *ins = nullptr, *pend = nullptr;
    EXPECT_EQ(app_get_card_slot_flags(r.slot, &ins, &pend), r.id) << r.slot;
    EXPECT_EQ(ins == nullptr, r.id == 0) << r.slot;
    EXPECT_EQ(app_card_event_priority(r.word), r.priority) << r.slot;
  }
  EXPECT_EQ(app_card_event_priority(0x00010302u), 0) << "a removal has no priority";
}

}   // namespace

// The SD card as drive d: of the running camera: storage start-up with the real drivers on the chip
// models, a card image made by mkfs.fat in the socket, and what a user sees through the file API.
// fsck.fat, mtools and md5 judge the image afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chips/sdcard.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "soc/sdhc.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sd/sdprf.h"
#include "src/storage/storage_start.h"
#include "src/storage/stk.h"
#include "src/system/memmap.h"

namespace {

constexpr uint32_t PART_START = 2048;
constexpr int SLOT_D = 3;

std::function<void()> g_body;
bool g_done;

uint64_t now_ms() { return sim_now() / SIM_MS; }

// The storage task serves the slots in turn, and a fresh board's NAND drive (slot 0) is formatted
// before it turns to the card: the card's own timings are measured from the moment a: is up.
constexpr int SLOT_A = 0;
constexpr uint64_t DRIVE_A_UP_MS = 30000;

// Declared ahead for first_task; the default of from stands here alone, as C++ does not let the
// definition repeat it.
uint64_t wait_event(int slot, int event, uint64_t timeout_ms, size_t from = 0);

void first_task(VP_INT) {
  drv_start_camera();
  // The result is not looked at: without the event the body starts after 30000 ms anyway. This
  // wait counts against run_camera's limit, so half of the default 60000 ms can be gone before the
  // body begins.
  wait_event(SLOT_A, SCARDMGR_EV_READY, DRIVE_A_UP_MS);
  g_body();
  g_done = true;
}

// Boots the drivers and storage on the chip models and runs body as the first task.
bool run_camera(const std::function<void()>& body, uint64_t limit_ms = 60000) {
  // Both are set before drv_boot: the task reads g_body, and a g_done left true by an earlier test
  // would end the loop at once. The body holds references to the test's locals, so after a false
  // result the board must not be driven on once the test has returned.
  g_body = body;
  g_done = false;
  drv_options opt;
  opt.debug_print = getenv("SDBIND_DEBUG_PRINT") != nullptr;   // the firmware's prints on stderr
  drv_boot(first_task, 0, opt);
  // g_done is looked at between steps of 50 ms of simulated time; the default limit allows 60000 /
  // 50 = 1200 of them.
  for (uint64_t t = 0; t < limit_ms && !g_done; t += 50) drv_run_ms(50);
  return g_done;
}

// Waits (in the calling task) for the card-manager event; its time, or 0 after timeout_ms.
uint64_t wait_event(int slot, int event, uint64_t timeout_ms, size_t from) {
  uint64_t at = 0;
  return drv_wait_card(slot, event, timeout_ms, from, &at) ? at : 0;
}

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) { return pattern_bytes(n, seed); }

// Splits data into writes of at most piece bytes, which must not be 0 or the loop would not
// advance: 70001 bytes by 4096 are 17 full writes and one of 369. A short write stops the loop.
bool write_file(const char* path, const std::vector<uint8_t>& data, size_t piece) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return false;
  bool ok = true;
  for (size_t at = 0; at < data.size() && ok; at += piece) {
    size_t n = std::min(piece, data.size() - at);
    ok = ff_fwrite(data.data() + at, 1, n, f) == static_cast<int64_t>(n);
  }
  // ff_fclose stands first so that the handle is closed after a failed write too; its own failure
  // also fails the file.
  return ff_fclose(f) == 0 && ok;
}

// A file that does not open, an empty file and an error on the first read all give an empty
// vector, and a later error gives the part read so far; callers therefore compare the content.
std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> out;
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return out;
  uint8_t buf[4096];
  int64_t n;
  while ((n = ff_fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  ff_fclose(f);
  return out;
}

mem_disk load_image(const std::string& path) {
  mem_disk d;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return d;
  fseek(f, 0, SEEK_END);
  d.data.resize(static_cast<size_t>(ftell(f)));
  fseek(f, 0, SEEK_SET);
  size_t got = fread(d.data.data(), 1, d.data.size(), f);
  fclose(f);
  // After a short read the image holds only the bytes that arrived, not zeros in place of the
  // rest.
  d.data.resize(got);
  return d;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// FAT names ignore case, so the keys are lowered and looked up that way. The volume must start at
// PART_START; tests with another start call mtools_md5_all themselves.
std::map<std::string, std::string> card_md5s(const std::string& path) {
  std::map<std::string, std::string> out;
  for (auto& [name, md5] : mtools_md5_all(load_image(path), PART_START)) out[lower(name)] = md5;
  return out;
}

std::string file_md5(const std::string& path) {
  std::string out;
  run_cmd("md5sum -b '" + path + "'", &out);
  return out.substr(0, 32);
}

// A card made by mkfs.fat in an MBR partition at sector 2048: FAT32 (the smallest size that keeps
// mkfs.fat's FAT32 with one-sector clusters), or a small FAT16 card where the FAT width does not matter.
std::string make_card(const std::string& name, mem_disk* base = nullptr, bool fat32 = true) {
  // 36 * 1024 KB are 73728 sectors. At one sector per cluster that stays above the 65525 clusters
  // FAT32 needs, even after the FATs and the space before the partition are taken off.
  mem_disk d = fat32 ? make_image(36 * 1024, "-F 32 -s 1", PART_START) : make_image(12 * 1024, "-F 16", PART_START);
  if (base) *base = d;
  return write_image(d, name);
}

int insert_card(const std::string& path, bool write_protect = false) {
  sdcard_options opt;
  opt.create = false;
  opt.write_protect = write_protect;
  return sdcard_insert(0, path, SDCARD_SDSC, opt);
}

// ---- mount at start-up and a workload on the image ----

TEST(SdDrive, CardInAtStartMountsAndTheWorkloadLandsOnTheImage) {
  mem_disk base;
  std::string card = make_card("card.img", &base);
  // A file put by an outside tool before the camera starts.
  std::vector<uint8_t> outside = pattern(100000, 7);
  {
    std::string host = scratch_dir() + "/outside.bin";
    FILE* f = fopen(host.c_str(), "wb");
    fwrite(outside.data(), 1, outside.size(), f);
    fclose(f);
    // The number after @@ is the volume's byte offset in the image, here 2048 * 512 = 1048576. The
    // copy is made before the card goes in, so the camera mounts a volume that already holds the
    // file.
    ASSERT_EQ(
        run_cmd("mcopy -i '" + card + "@@" + std::to_string(PART_START * 512) + "' '" + host + "' ::/Outside.bin"), 0);
  }
  ASSERT_EQ(insert_card(card), 0);
  struct file_case {
    const char* path;
    const char* mtools_name;
    uint32_t size;
    size_t piece;
  };
  // Sizes and pieces are mostly out of step with the 512-byte sector: 511 stops one byte short of
  // it, and writes of 1537 bytes start one byte further into a sector each time. Names such as
  // Photo0001, with nine characters before the dot, need long directory entries. The index in this
  // table is the seed of the content.
  const file_case files[] = {
      {"d:\\Clip0001.bin", "/clip0001.bin", 1, 1},
      {"d:\\Clip0002.bin", "/clip0002.bin", 511, 7},
      {"d:\\DCIM\\Photo0001.jpg", "/dcim/photo0001.jpg", 70001, 4096},
      {"d:\\DCIM\\Movie\\Drive0001.mov", "/dcim/movie/drive0001.mov", 3 * 1024 * 1024 + 17, 128 * 1024},
      {"d:\\DCIM\\Movie\\Odd pieces.dat", "/dcim/movie/odd pieces.dat", 300000, 1537},
  };
  std::vector<uint8_t> back, beside_a, beside_d;
  std::array<int, 4> null_steps{};
  int kind = -1, removed = -1, renamed = -1;
  uint64_t ready = 0;
  // An ASSERT only returns from the function it stands in, here the lambda, so the body stores its
  // results in the test's locals and they are asserted after run_camera. If the card never comes
  // up, ready stays 0 and is reported there.
  ASSERT_TRUE(run_camera([&] {
    ready = wait_event(SLOT_D, SCARDMGR_EV_READY, 5000);
    if (!ready) return;
    kind = ff_get_kind(SLOT_D);
    back = read_file("d:\\Outside.bin");
    ff_mkdir("d:\\DCIM");
    ff_mkdir("d:\\DCIM\\Movie");
    for (size_t i = 0; i < std::size(files); i++)
      EXPECT_TRUE(write_file(files[i].path, pattern(files[i].size, static_cast<uint32_t>(i)), files[i].piece))
          << files[i].path;
    EXPECT_TRUE(write_file("d:\\Scratch.tmp", pattern(9000, 99), 1000));
    removed = ff_remove("d:\\Scratch.tmp");
    EXPECT_TRUE(write_file("d:\\Old name.txt", pattern(1234, 42), 100));
    renamed = ff_rename("d:\\Old name.txt", "New name.txt");
    // A null drive taken out of the library and attached again alone keeps its letter: the card's
    // drive and the NAND's go on beside it.
    null_steps[0] = nullprf_detach(4);
    null_steps[1] = nullprf_attach(4);
    // Attaching once more is expected to give 0 as well, while 13 is expected to be refused with
    // -1.
    null_steps[2] = nullprf_attach(4);
    null_steps[3] = nullprf_attach(13);
    EXPECT_TRUE(write_file("a:\\Beside.bin", pattern(3000, 5), 1000));
    beside_a = read_file("a:\\Beside.bin");
    beside_d = read_file("d:\\Clip0002.bin");
  }));
  EXPECT_EQ(null_steps, (std::array<int, 4>{0, 0, 0, -1}));
  EXPECT_EQ(md5_of(beside_a), md5_of(pattern(3000, 5)));
  // Clip0002.bin is files[1], so its content has seed 1.
  EXPECT_EQ(md5_of(beside_d), md5_of(pattern(511, 1)));
  ASSERT_GT(ready, 0u) << "no ready event for d:";
  EXPECT_EQ(kind, FF_KIND_FAT);
  EXPECT_EQ(md5_of(back), md5_of(outside)) << "a file mcopy put on the card reads back equal";
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(renamed, 0);

  mem_disk after = load_image(card);
  fsck_result fsck = run_fsck(after, PART_START);
  EXPECT_TRUE(fsck.clean) << fsck.output;
  std::map<std::string, std::string> md5 = card_md5s(card);
  for (size_t i = 0; i < std::size(files); i++)
    EXPECT_EQ(md5[files[i].mtools_name], md5_of(pattern(files[i].size, static_cast<uint32_t>(i)))) << files[i].path;
  EXPECT_EQ(md5["/new name.txt"], md5_of(pattern(1234, 42)));
  // count leaves the map as it is, whereas md5[...] adds an empty sum for a missing file, which
  // then fails the comparison with the real one.
  EXPECT_EQ(md5.count("/scratch.tmp"), 0u);
  EXPECT_EQ(md5.count("/old name.txt"), 0u);
}

// ---- what the card holds decides the drive ----

struct format_case {
  // Also the suffix of the test's name, where gtest takes only letters, digits and underscores and
  // wants no duplicates.
  const char* name;
  const char* mkfs;   // nullptr: a blank card
  uint32_t size_kb;
  uint32_t part_start;   // 0: the volume starts at sector 0 (no partition table)
  uint32_t want_type;    // the partition entry's type byte, or the boot sector's kind without one
  int want_kind;
};
// gtest finds this overload by the argument's type and prints the name in place of the struct's
// bytes.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

struct SdFormat : ::testing::TestWithParam<format_case> {};

TEST_P(SdFormat, PartitionTypeAndDriveKindFollowTheCard) {
  const format_case& c = GetParam();
  mem_disk d;
  if (c.mkfs) {
    d = make_image(c.size_kb, c.mkfs, c.part_start);
  } else {
    d.data.assign(size_t(c.size_kb) * 1024, 0);
  }
  std::string card = write_image(d, "card.img");
  ASSERT_EQ(insert_card(card), 0);
  scardmgr_status st{};
  int kind = -1, status = -1;
  uint64_t capacity = 0;
  uint8_t boot[512] = {};
  ASSERT_TRUE(run_camera([&] {
    if (!wait_event(SLOT_D, SCARDMGR_EV_READY, 5000)) return;
    status = scardmgr_get_status(SLOT_D, &st);
    kind = ff_get_kind(SLOT_D);
    capacity = sdcard_capacity(sdcard_in_slot(0));
    sdprf_get_boot_sector(0, boot);
  }));
  // Every recorded event as slot:event@ms, to show in a failure message how far the card came.
  std::string seen;
  for (const drv_card_event& e : drv_card_events())
    seen += " " + std::to_string(e.slot) + ":" + std::to_string(e.event) + "@" + std::to_string(e.ms);
  ASSERT_EQ(status, 0) << "events:" << seen;
  EXPECT_EQ(st.present, 1);
  EXPECT_EQ(st.mbr_type, c.want_type);
  EXPECT_EQ(kind, c.want_kind);
  // The count covers the whole card in 512-byte sectors, not just the partition.
  EXPECT_EQ(st.total_sectors, capacity / 512);
  if (c.mkfs) {
    // The sector kept is the volume's first, not the card's: with a start of 63 it lies at byte
    // 32256.
    EXPECT_EQ(memcmp(boot, d.data.data() + size_t(c.part_start) * 512, 512), 0) << "boot sector kept";
  }
}

// The blank card must raise the ready event too; what sets it apart is type 0 and FF_KIND_NONE.
INSTANTIATE_TEST_SUITE_P(Cards, SdFormat,
                         ::testing::Values(format_case{"fat32_in_mbr", "-F 32 -s 1", 36 * 1024, PART_START, 0x0c,
                                                       FF_KIND_FAT},
                                           format_case{"fat16_superfloppy", "-F 16", 12 * 1024, 0, 6, FF_KIND_FAT},
                                           format_case{"fat12_in_mbr", "-F 12", 12 * 1024, 63, 4, FF_KIND_FAT},
                                           format_case{"blank", nullptr, 12 * 1024, 0, 0, FF_KIND_NONE}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- small standard-capacity cards ----

// Cards of a few megabytes (old cards, cards cut down for tests) come up like any other: the
// initialisation's read test stays within the card. mdir and fsck.fat judge the card after a write.
struct small_card_case {
  const char* name;
  uint32_t size_kb;
  const char* mkfs;
  uint32_t part_start;   // 0: no partition table
};
void PrintTo(const small_card_case& c, std::ostream* os) { *os << c.name; }

struct SmallCard : ::testing::TestWithParam<small_card_case> {};

TEST_P(SmallCard, BecomesReadyAndTakesAFile) {
  const small_card_case& c = GetParam();
  std::string card = write_image(make_image(c.size_kb, c.mkfs, c.part_start), "card.img");
  ASSERT_EQ(insert_card(card), 0);
  std::vector<uint8_t> data = pattern(150000, 5);
  uint64_t ready = 0;
  bool wrote = false;
  ASSERT_TRUE(run_camera([&] {
    ready = wait_event(SLOT_D, SCARDMGR_EV_READY, 5000);
    if (ready) wrote = write_file("d:\\Small.bin", data, 4096);
  }));
  ASSERT_GT(ready, 0u) << "no ready event for d:";
  EXPECT_TRUE(wrote);
  mem_disk after = load_image(card);
  fsck_result fsck = run_fsck(after, c.part_start);
  EXPECT_TRUE(fsck.clean) << fsck.output;
  std::string listing;
  // A start of 0 gives @@0, the beginning of the image, so the same command serves cards without a
  // partition table.
  run_cmd("mdir -i '" + card + "@@" + std::to_string(uint64_t(c.part_start) * 512) + "' ::/", &listing);
  // mdir pads the short name to eight and three columns before the size, so this one search checks
  // the name and the length.
  EXPECT_NE(listing.find("SMALL    BIN    150000"), std::string::npos) << listing;
  std::map<std::string, std::string> md5;
  for (auto& [name, sum] : mtools_md5_all(after, c.part_start)) md5[lower(name)] = sum;
  EXPECT_EQ(md5["/small.bin"], md5_of(data));
}

INSTANTIATE_TEST_SUITE_P(Cards, SmallCard,
                         ::testing::Values(small_card_case{"card_2mb_fat12_superfloppy", 2 * 1024, "-F 12", 0},
                                           small_card_case{"card_4mb_fat12_superfloppy", 4 * 1024, "-F 12", 0},
                                           small_card_case{"card_8mb_fat16_in_mbr", 8 * 1024, "-F 16 -s 1", 63},
                                           small_card_case{"card_8mb_fat12_in_mbr", 8 * 1024, "-F 12", 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- insertion: debounce, then the settle time, on the simulated clock ----

struct insert_case {
  const char* name;
  std::vector<std::pair<uint32_t, bool>> steps;   // (ms after the first step, card in?)
  uint32_t earliest_ms;                           // the ready event, counted from the first step
};
void PrintTo(const insert_case& c, std::ostream* os) { *os << c.name; }

struct SdInsert : ::testing::TestWithParam<insert_case> {};

TEST_P(SdInsert, ReadyComesAfterDebounceAndSettle) {
  const insert_case& c = GetParam();
  std::string card = make_card("card.img", nullptr, false);
  uint64_t t0 = 0, ready = 0;
  size_t ready_events_before = 0;
  ASSERT_TRUE(run_camera([&] {
    dly_tsk(3000);   // a quiet period since start-up
    t0 = now_ms();
    // Each step is timed from t0 and not from the step before, so delays do not add up. The wait
    // sleeps in dly_tsk, which lets the storage tasks run between the steps.
    for (const auto& [at, in] : c.steps) {
      while (now_ms() < t0 + at) dly_tsk(1);
      if (in)
        insert_card(card);
      else
        sdcard_eject(0);
    }
    ready_events_before = 0;
    ready = wait_event(SLOT_D, SCARDMGR_EV_READY, 6000);
  }));
  ASSERT_GT(ready, 0u) << "the card never came up";
  // For the bouncing contact the window is 1500 + 550 = 2050 to 2350 ms. The difference is
  // unsigned: a ready event before t0 would wrap to a huge number and fail the upper bound.
  EXPECT_GE(ready - t0, c.earliest_ms);
  // Card identification takes a few tens of milliseconds on top.
  EXPECT_LE(ready - t0, c.earliest_ms + 300);
  size_t ready_events = 0;
  for (const drv_card_event& e : drv_card_events()) ready_events += e.slot == SLOT_D && e.event == SCARDMGR_EV_READY;
  EXPECT_EQ(ready_events, 1u + ready_events_before) << "a card that bounced is reported once";
}

INSTANTIATE_TEST_SUITE_P(Timing, SdInsert,
                         ::testing::Values(insert_case{"after_a_quiet_period", {{0, true}}, STK_SD_HOLD_MS},
                                           // The second insertion comes 200 ms after the first: it is reported 1500 ms
                                           // after the first, and the settle time runs from there.
                                           insert_case{"bouncing_contact",
                                                       {{0, true}, {100, false}, {200, true}},
                                                       DEBOU_THRESHOLD_MS + STK_SD_HOLD_MS}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ejection during a write, and the card coming back ----

void eject_now(void*, uint64_t) { sdcard_eject(0); }

TEST(SdDrive, EjectDuringAWriteFailsItAndKeepsWhatWasClosed) {
  std::string card = make_card("card.img", nullptr, false);
  ASSERT_EQ(insert_card(card), 0);
  std::vector<uint8_t> kept = pattern(1 << 20, 1), big = pattern(4 << 20, 2), later = pattern(200000, 3);
  bool kept_ok = false, later_ok = false;
  int64_t wrote = 0;
  int close_result = 0;
  FF_FILE* stale = nullptr;
  std::vector<uint8_t> kept_back;
  uint64_t removed = 0, back = 0;
  ASSERT_TRUE(run_camera([&] {
    if (!wait_event(SLOT_D, SCARDMGR_EV_READY, 5000)) return;
    // Closed before the card leaves, so this file must survive the cut, unlike Cut.bin, which is
    // still open then.
    kept_ok = write_file("d:\\Kept.bin", kept, 65536);
    FF_FILE* f = ff_fopen("d:\\Cut.bin", "w");
    if (!f) return;
    stale = f;
    // The card leaves 20 ms into a 4 MB write (about 400 ms at the card's rate).
    sim_schedule_in(20 * SIM_MS, eject_now, nullptr);
    // The ejection had to be scheduled beforehand, because this task is inside ff_fwrite when the
    // 20 ms are over.
    wrote = ff_fwrite(big.data(), 1, big.size(), f);
    removed = wait_event(SLOT_D, SCARDMGR_EV_REMOVED, 3000);
    // Closed only after the removed event, when the card manager has already reported the card
    // gone; the close is then expected to fail.
    close_result = ff_fclose(f);
    // The first ready event is still on record, so the wait below starts from the present count
    // and accepts only a new one.
    size_t mark = drv_card_events().size();
    insert_card(card);
    back = wait_event(SLOT_D, SCARDMGR_EV_READY, 5000, mark);
    if (!back) return;
    kept_back = read_file("d:\\Kept.bin");
    later_ok = write_file("d:\\Later.bin", later, 8192);
  }));
  EXPECT_TRUE(kept_ok);
  EXPECT_LT(wrote, static_cast<int64_t>(big.size())) << "the write must not report what never reached the card";
  EXPECT_GT(removed, 0u);
  EXPECT_NE(close_result, 0) << "a handle of the card that left is refused";
  EXPECT_NE(stale, nullptr);
  ASSERT_GT(back, 0u) << "the card came back but was not brought up again";
  EXPECT_EQ(md5_of(kept_back), md5_of(kept));
  EXPECT_TRUE(later_ok);

  fsck_result fsck = run_fsck(load_image(card), PART_START);
  // Cut.bin was never closed properly, so clusters taken for it may belong to no file. Such lost
  // clusters are accepted, other damage is not.
  EXPECT_TRUE(fsck.clean || fsck.only_lost) << fsck.output;
  std::map<std::string, std::string> md5 = card_md5s(card);
  EXPECT_EQ(md5["/kept.bin"], md5_of(kept));
  EXPECT_EQ(md5["/later.bin"], md5_of(later));
}

// ---- a write-protected card ----

TEST(SdDrive, WriteProtectedCardMountsReadOnlyAndStaysUnchanged) {
  mem_disk base;
  std::string card = make_card("card.img", &base);
  std::string host = scratch_dir() + "/inside.bin";
  std::vector<uint8_t> inside = pattern(50000, 5);
  {
    FILE* f = fopen(host.c_str(), "wb");
    fwrite(inside.data(), 1, inside.size(), f);
    fclose(f);
  }
  ASSERT_EQ(run_cmd("mcopy -i '" + card + "@@" + std::to_string(PART_START * 512) + "' '" + host + "' ::/Inside.bin"),
            0);
  // Taken after mcopy, which changes the image, and before the card goes in, so that any later
  // difference comes from the camera.
  std::string before = file_md5(card);
  ASSERT_EQ(insert_card(card, true), 0);
  std::vector<uint8_t> back;
  FF_FILE* created = nullptr;
  FF_FILE* appended = nullptr;
  // The results start at 0 and the checks want negative values, so a body that returns early
  // cannot pass as a row of refusals.
  int mkdir_result = 0, remove_result = 0, rename_result = 0;
  uint8_t wp = 0;
  ASSERT_TRUE(run_camera([&] {
    if (!wait_event(SLOT_D, SCARDMGR_EV_READY, 5000)) return;
    scardmgr_status st{};
    scardmgr_get_status(SLOT_D, &st);
    wp = st.write_protect;
    back = read_file("d:\\Inside.bin");
    created = ff_fopen("d:\\New.bin", "w");
    appended = ff_fopen("d:\\Inside.bin", "a");
    mkdir_result = ff_mkdir("d:\\DCIM");
    remove_result = ff_remove("d:\\Inside.bin");
    rename_result = ff_rename("d:\\Inside.bin", "Other.bin");
    // Reads still work after the refusals.
    if (md5_of(read_file("d:\\Inside.bin")) != md5_of(inside)) back.clear();
  }));
  EXPECT_EQ(wp, 1);
  EXPECT_EQ(md5_of(back), md5_of(inside));
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(appended, nullptr);
  EXPECT_LT(mkdir_result, 0);
  EXPECT_LT(remove_result, 0);
  EXPECT_LT(rename_result, 0);
  EXPECT_EQ(file_md5(card), before) << "nothing reached the protected card";
}

// ---- the slot's supply switch ----

TEST(SdDrive, SlotPowerFollowsGpio76) {
  std::string card = make_card("card.img", nullptr, false);
  ASSERT_EQ(insert_card(card), 0);
  // Each flag starts at the value its check rejects, so a card that never came up fails all three.
  bool off_seen = true, on_seen = false, card_off = false;
  ASSERT_TRUE(run_camera([&] {
    if (!wait_event(SLOT_D, SCARDMGR_EV_READY, 5000)) return;
    on_seen = sdhc_slot_power(0) && sdcard_powered(sdcard_in_slot(0));
    gpio_clr(SDHC_POWER_GPIO);
    off_seen = sdhc_slot_power(0);
    card_off = !sdcard_powered(sdcard_in_slot(0));
    gpio_set(SDHC_POWER_GPIO);
  }));
  EXPECT_TRUE(on_seen) << "the driver powers the slot for the card";
  EXPECT_FALSE(off_seen);
  EXPECT_TRUE(card_off) << "cutting GPIO 76 cuts the card's supply";
}

// ---- throughput arithmetic ----

TEST(SdRate, NeverDividesByAnElapsedZero) {
  struct rate_case {
    uint64_t bytes;
    uint32_t ms;
    double want;
  };
  // The unit is 2^20 bits per second: 131072 bytes are 1048576 bits, so 1000 ms give 1.0, and ten
  // times as much in half the time gives 20.0. An elapsed 0 is expected to count as 1 ms, hence
  // 1000.0, and no bytes give 0.0.
  const rate_case cases[] = {{131072, 1000, 1.0}, {1310720, 500, 20.0}, {131072, 0, 1000.0}, {0, 0, 0.0}};
  for (const rate_case& c : cases) EXPECT_DOUBLE_EQ(sdprf_rate_mbit(c.bytes, c.ms), c.want) << c.bytes << " " << c.ms;
}

// ---- formatting the card in the socket ----

struct card_format_case {
  const char* name;
  uint32_t size_mb;
  const char* options;
  bool mkfs_first;   // a FAT16 card made by mkfs.fat instead of a blank one
  bool write_protect;
  int result;
  // The FAT width and the sectors per cluster minfo must report; not looked at when the format is
  // refused.
  int bits;
  uint32_t spc;
};
void PrintTo(const card_format_case& c, std::ostream* os) { *os << c.name; }
// The widths follow from the cluster counts. One-sector clusters on 64 MB give up to 131072,
// enough for FAT32. Clusters of 32 sectors are 16 KB, so 16 MB hold at most 1024, which is within
// FAT12's limit of 4084.
const card_format_case card_format_cases[] = {
    {"blank_card_default_layout", 64, "", false, false, 0, 16, 32},
    {"blank_card_fat32", 64, "FAT32", false, false, 0, 32, 1},
    {"mkfs_card_fat12_bs", 16, "FAT12,bs=63", true, false, -1, 0, 0},   // FAT12 stops at 4 MB
    {"mkfs_card_reformatted", 16, "", true, false, 0, 12, 32},
    {"write_protected_card", 16, "", true, true, -1, 0, 0},
};

struct CardFormat : ::testing::TestWithParam<card_format_case> {};

TEST_P(CardFormat, FormattedCardPassesFsckAndTakesFiles) {
  const card_format_case& c = GetParam();
  mem_disk d;
  if (c.mkfs_first)
    d = make_image(c.size_mb * 1024, "-F 16", PART_START);
  else
    d.data.assign(size_t(c.size_mb) << 20, 0);
  std::string card = write_image(d, "card.img");
  std::string before = file_md5(card);
  ASSERT_EQ(insert_card(card, c.write_protect), 0);
  // No case expects 1, so a body that returns before the format fails the first assertion.
  int result = 1, kind = -1;
  bool wrote = false;
  std::vector<uint8_t> data = pattern(200000, 3);
  ASSERT_TRUE(run_camera([&] {
    if (!wait_event(SLOT_D, SCARDMGR_EV_READY, 5000)) return;
    result = ff_format('d', c.options);
    kind = ff_get_kind(SLOT_D);
    if (result == 0) wrote = ff_mkdir("d:\\DCIM") == 0 && write_file("d:\\DCIM\\After.bin", data, 4096);
  }));
  ASSERT_EQ(result, c.result);
  if (result < 0) {
    EXPECT_EQ(file_md5(card), before) << "a refused format leaves the card as it was";
    return;
  }
  EXPECT_EQ(kind, FF_KIND_FAT);
  EXPECT_TRUE(wrote);
  mem_disk after = load_image(card);
  // The formatter sets the partition's start, so it is read back from the image. The first
  // partition entry lies at byte 446 and its start sector 8 bytes further, low byte first: 00 08
  // 00 00 means 2048. The last byte is widened first, as shifting it by 24 could overflow an int.
  uint32_t start = after.data[454] | after.data[455] << 8 | after.data[456] << 16 | uint32_t(after.data[457]) << 24;
  fsck_result fsck = run_fsck(after, start);
  EXPECT_TRUE(fsck.clean) << fsck.output;
  std::string info;
  run_cmd("minfo -i '" + card + "@@" + std::to_string(uint64_t(start) * 512) + "' ::", &info);
  // With " sectors" in the search, an expected 1 cannot match a cluster size of 16.
  EXPECT_NE(info.find("cluster size: " + std::to_string(c.spc) + " sectors"), std::string::npos) << info;
  // The type label is padded with spaces inside its quotes, so the search leaves out the closing
  // quote.
  EXPECT_NE(info.find("disk type=\"FAT" + std::to_string(c.bits)), std::string::npos) << info;
  std::map<std::string, std::string> md5;
  for (auto& [name, sum] : mtools_md5_all(after, start)) md5[lower(name)] = sum;
  EXPECT_EQ(md5["/dcim/after.bin"], md5_of(data));
  // The lookup above adds its key if it was missing, so a size of 1 means that no other file is on
  // the volume; the DCIM directory itself is not counted.
  EXPECT_EQ(md5.size(), 1u) << "nothing of the old volume is left";
}

INSTANTIATE_TEST_SUITE_P(Cards, CardFormat, ::testing::ValuesIn(card_format_cases),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace

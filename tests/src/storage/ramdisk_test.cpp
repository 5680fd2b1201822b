// The RAM disk through its own calls, as a task of the kernel harness with a FAT card image at d:
// (files made and judged by mtools): sizes and their rounding, refusals, sector-run bounds, fills
// that cannot be had whole, and a destroy while a fill or a save still moves the disk's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "src/storage/ramdisk.h"
#include "harness.h"
#include "src/system/memmap.h"
#include "storage_bench.h"

namespace {

SIZE pool1_free() {
  T_RMPL r{};
  ref_mpl(MEM_POOL_CACHED, &r);
  return r.fmplsz;
}

bool zero_state(const rd_state_t& s) {
  return s.rdptr == 0 && s.size == 0 && s.bs == 0 && s.ns == 0 && s.nswrite == 0 && s.nsread == 0;
}

// A FAT12 card (one sector per cluster) holding the given files.
mem_disk card_holding(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
  mem_disk d = make_image(2048, "-F 12 -s 1");
  for (const auto& [name, bytes] : files) {
    std::string host = scratch_dir() + "/" + name;
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    mtools_put(d, host, name);
  }
  return d;
}

void (*g_body)();
void body() {
  attach_card();
  g_body();
}
void run(void (*b)()) {
  g_body = b;
  ASSERT_TRUE(storage_run(body));
}

// ---- sizes ----

struct setup_case {
  uint32_t asked;
  int result;
  uint32_t size;   // of the disk made
};
const setup_case setup_cases[] = {
    {0, -1, 0},           {1, 0, 1024},         {1024, 0, 1024},      {1025, 0, 2048},     {1536, 0, 2048},
    {0xfffffc00u, -3, 0}, {0xfffffc01u, -3, 0}, {0xffffffffu, -3, 0}, {256u << 20, -3, 0},   // more than the cached
                                                                                             // heap holds
};
std::vector<std::string> g_fail;

TEST(RamDisk, SetupRoundsUpToWholeKilobytesAndRefusesWhatCannotBeHad) {
  g_fail.clear();
  run([] {
    SIZE before = pool1_free();
    for (const setup_case& c : setup_cases) {
      std::string name = std::to_string(c.asked);
      int r = rd_setup(c.asked);
      rd_state_t s;
      EXPECT_EQ(rd_status(&s), 0);
      if (r != c.result) g_fail.push_back(name + ": result " + std::to_string(r));
      if (c.result == 0) {
        if (s.size != c.size || s.bs != 512 || s.ns != c.size / 512 || s.rdptr == 0 || s.nswrite || s.nsread)
          g_fail.push_back(name + ": state size " + std::to_string(s.size) + " ns " + std::to_string(s.ns));
        if (rd_destroy() != 0) g_fail.push_back(name + ": destroy");
      } else if (!zero_state(s)) {
        g_fail.push_back(name + ": a refused setup left a disk");
      }
    }
    if (pool1_free() != before) g_fail.push_back("pool 1 not given back whole");
  });
  EXPECT_TRUE(g_fail.empty()) << ::testing::PrintToString(g_fail);
}

TEST(RamDisk, OneDiskAtATimeAndNothingToDestroyWithoutOne) {
  g_card.disk = card_holding({{"F1500.BIN", pattern_bytes(1500, 1)}});
  g_fail.clear();
  run([] {
    rd_state_t s;
    s.size = 77;
    if (rd_status(&s) != 0 || !zero_state(s)) g_fail.push_back("status without a disk");
    if (rd_destroy() != -1) g_fail.push_back("destroy without a disk");
    if (rd_save_to_file("d:\\x.bin") != -1) g_fail.push_back("save without a disk");
    if (rd_setup(4096) != 0) g_fail.push_back("first setup");
    rd_state_t first;
    rd_status(&first);
    if (rd_setup(4096) != -2) g_fail.push_back("second setup");
    if (rd_create_from_file("d:\\f1500.bin") != -3) g_fail.push_back("fill over a disk");
    rd_state_t after;
    rd_status(&after);
    if (memcmp(&first, &after, sizeof first) != 0) g_fail.push_back("a refusal changed the disk");
    if (rd_destroy() != 0 || rd_destroy() != -1) g_fail.push_back("destroy twice");
    if (rd_create_from_file("d:\\f1500.bin") != 0) g_fail.push_back("fill after destroy");
    rd_destroy();
  });
  EXPECT_TRUE(g_fail.empty()) << ::testing::PrintToString(g_fail);
}

// ---- sector runs on a disk of four sectors ----

struct run_case {
  uint32_t first, count;
  int result;
};
const run_case run_cases[] = {
    {3, 1, 512},          {0, 4, 2048},         {1, 2, 1024}, {3, 2, -4},           {4, 1, -3},
    {0, 0, -2},           {0, 5, -4},           {5, 0, -2},   {1, 0xffffffffu, -4},   // the end would wrap past 2^32
    {0xffffffffu, 1, -3}, {2, 0x80000000u, -4},
};

TEST(RamDisk, SectorRunsOutsideTheDiskMoveNoByte) {
  g_fail.clear();
  run([] {
    std::vector<uint8_t> buf(3 * 2048, 0xa5);
    if (rd_read_sectors(buf.data(), 0, 1) != -1 || rd_write_sectors(buf.data(), 0, 1) != -1)
      g_fail.push_back("runs without a disk");
    ASSERT_EQ(rd_setup(1536), 0);
    std::vector<uint8_t> image = pattern_bytes(2048, 9);
    ASSERT_EQ(rd_write_sectors(image.data(), 0, 4), 2048);
    for (const run_case& c : run_cases) {
      std::string name = std::to_string(c.first) + "+" + std::to_string(c.count);
      // The run lands in the middle of a guarded buffer: bytes outside it must stay as they were.
      std::vector<uint8_t> in(3 * 2048, 0xa5);
      int r = rd_read_sectors(in.data() + 2048, c.first, c.count);
      if (r != c.result) g_fail.push_back(name + " read: " + std::to_string(r));
      for (size_t i = 0; i < in.size(); i++) {
        bool inside = r > 0 && i >= 2048 && i < 2048 + size_t(r);
        uint8_t want = inside ? image[c.first * 512 + (i - 2048)] : 0xa5;
        if (in[i] != want) {
          g_fail.push_back(name + " read: byte " + std::to_string(i));
          break;
        }
      }
      std::vector<uint8_t> out = pattern_bytes(3 * 2048, 77);
      r = rd_write_sectors(out.data() + 2048, c.first, c.count);
      if (r != c.result) g_fail.push_back(name + " write: " + std::to_string(r));
      if (r > 0) memcpy(image.data() + c.first * 512, out.data() + 2048, size_t(r));
      std::vector<uint8_t> now(2048);
      rd_read_sectors(now.data(), 0, 4);
      if (now != image) g_fail.push_back(name + " write: the disk holds other bytes");
    }
    if (rd_read_sectors(nullptr, 0, 1) != -2 || rd_write_sectors(nullptr, 0, 1) != -2)
      g_fail.push_back("runs without a buffer");
    rd_destroy();
  });
  EXPECT_TRUE(g_fail.empty()) << ::testing::PrintToString(g_fail);
}

TEST(RamDisk, StatusCountsTheSectorsMovedUntilANewDiskIsMade) {
  static rd_state_t counted, fresh;
  run([] {
    std::vector<uint8_t> buf(2048);
    rd_setup(2048);
    rd_write_sectors(buf.data(), 0, 3);
    rd_write_sectors(buf.data(), 3, 1);
    rd_read_sectors(buf.data(), 1, 2);
    rd_read_sectors(buf.data(), 0, 5);   // refused: counts nothing
    rd_status(&counted);
    rd_destroy();
    rd_setup(2048);
    rd_status(&fresh);
    rd_destroy();
  });
  EXPECT_EQ(counted.nswrite, 4u);
  EXPECT_EQ(counted.nsread, 2u);
  EXPECT_EQ(fresh.nswrite, 0u);
  EXPECT_EQ(fresh.nsread, 0u);
}

// ---- fills ----

// Marks the end of the file's cluster chain after its first cluster in both FATs of a FAT12 image,
// so that its directory entry promises more than the chain holds.
void cut_chain_after_first_cluster(mem_disk& d, const char name[11]) {
  const uint8_t* b = d.data.data();
  uint32_t bps = b[11] | b[12] << 8, reserved = b[14] | b[15] << 8, fats = b[16];
  uint32_t root_entries = b[17] | b[18] << 8, fat_sectors = b[22] | b[23] << 8;
  uint32_t root = (reserved + fats * fat_sectors) * bps;
  for (uint32_t e = 0; e < root_entries; e++) {
    uint8_t* de = d.data.data() + root + e * 32;
    if (memcmp(de, name, 11) != 0) continue;
    uint32_t cluster = de[26] | de[27] << 8;
    for (uint32_t f = 0; f < fats; f++) {
      uint8_t* p = d.data.data() + (reserved + f * fat_sectors) * bps + cluster * 3 / 2;
      if (cluster & 1) {
        p[0] = uint8_t(p[0] | 0xf0);
        p[1] = 0xff;
      } else {
        p[0] = 0xff;
        p[1] = uint8_t(p[1] | 0x0f);
      }
    }
    return;
  }
  ADD_FAILURE() << "no entry " << std::string(name, 11);
}

TEST(RamDisk, AFillThatCannotHaveTheWholeFileLeavesNoDisk) {
  g_card.disk = card_holding({{"EMPTY.BIN", {}}, {"CUT.BIN", pattern_bytes(1500, 4)}});
  cut_chain_after_first_cluster(g_card.disk, "CUT     BIN");
  static int missing, empty, cut;
  static rd_state_t after;
  static SIZE before, left;
  run([] {
    before = pool1_free();
    missing = rd_create_from_file("d:\\none.bin");
    empty = rd_create_from_file("d:\\empty.bin");
    cut = rd_create_from_file("d:\\cut.bin");
    rd_status(&after);
    left = pool1_free();
  });
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(empty, -1);
  EXPECT_EQ(cut, -4);
  EXPECT_TRUE(zero_state(after));
  EXPECT_EQ(left, before);
}

// ---- a destroy while a fill or save moves the disk's bytes ----

volatile bool g_io_done;
int g_io_result;
bool g_filling;

void slow_io(uint32_t sectors) { dly_tsk(sectors); }

void io_task(VP_INT) {
  g_io_result = g_filling ? rd_create_from_file("d:\\first.bin") : rd_save_to_file("d:\\held.bin");
  g_io_done = true;
  harness_first_task_done();
  ext_tsk();
}

std::vector<uint8_t> g_first = pattern_bytes(64 * 1024, 21);
std::vector<uint8_t> g_second(64 * 1024, 0x5a);
std::vector<uint8_t> g_second_read;
SIZE g_pool_before, g_pool_after;
bool g_still_moving;

// The file operation runs in a task of its own on a card that takes a millisecond per sector; the
// disk is destroyed under it and a new one made and written.
void destroy_under_io() {
  g_pool_before = pool1_free();
  if (!g_filling) {
    ASSERT_EQ(rd_setup(64 * 1024), 0);
    ASSERT_EQ(rd_write_sectors(g_first.data(), 0, 128), 64 * 1024);
  }
  g_card.disk.on_io = slow_io;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(io_task), 20, 8192, nullptr};
  ASSERT_GT(acre_tsk(&ct), 0);
  // A fill makes its disk only once it has the file open.
  rd_state_t st{};
  for (int i = 0; i < 1000 && !st.size && !g_io_done; i++) {
    dly_tsk(1);
    rd_status(&st);
  }
  dly_tsk(5);
  g_still_moving = !g_io_done;
  // The block the file operation works on must not be handed out again while it runs.
  EXPECT_EQ(rd_destroy(), 0);
  ASSERT_EQ(rd_setup(64 * 1024), 0);
  rd_write_sectors(g_second.data(), 0, 128);
  while (!g_io_done) dly_tsk(1);
  g_card.disk.on_io = nullptr;
  g_second_read.assign(64 * 1024, 0);
  rd_read_sectors(g_second_read.data(), 0, 128);
  rd_destroy();
  g_pool_after = pool1_free();
}

TEST(RamDisk, DestroyDuringASaveLeavesTheSavedFileWholeAndThePoolIntact) {
  g_card.disk = make_image(2048, "-F 12 -s 1");
  g_filling = false;
  run(destroy_under_io);
  EXPECT_TRUE(g_still_moving) << "the save ended before the destroy: the fixture shows nothing";
  EXPECT_EQ(g_io_result, 0);
  std::string saved = mtools_read(g_card.disk, "HELD.BIN");
  EXPECT_EQ(md5_of(std::vector<uint8_t>(saved.begin(), saved.end())), md5_of(g_first));
  EXPECT_EQ(g_second_read, g_second);
  EXPECT_EQ(g_pool_after, g_pool_before);
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

TEST(RamDisk, DestroyDuringAFillLeavesTheNextDiskAlone) {
  g_card.disk = card_holding({{"FIRST.BIN", g_first}});
  g_filling = true;
  run(destroy_under_io);
  EXPECT_TRUE(g_still_moving) << "the fill ended before the destroy: the fixture shows nothing";
  EXPECT_EQ(g_io_result, 0);
  EXPECT_EQ(g_second_read, g_second) << "the fill wrote its file into the disk made after the destroy";
  EXPECT_EQ(g_pool_after, g_pool_before);
}

}   // namespace

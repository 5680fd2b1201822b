// The data objects on the real stack: the translation-layer partitions nftl_prf and nftl_cal over the
// NAND driver and the board's NAND models. An object outlives a power cycle of the board (its NAND kept
// in the board directory), damage made through the partition is refused as on any flash, allocation
// and erasing behave on the real partitions as the store's own tests show in memory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat_image.h"
#include "harness.h"
#include "nand_stack.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/nvd/nvd.h"
#include "src/system/memmap.h"

namespace {

using bytes = std::vector<uint8_t>;

uint8_t* heap(uint32_t n) {
  VP p = nullptr;
  get_mpl(MEM_POOL_CACHED, n + 1, &p);
  return static_cast<uint8_t*>(p);
}
int save(int inst, int id, const bytes& b) {
  uint8_t* p = heap(uint32_t(b.size()));
  memcpy(p, b.data(), b.size());
  int r = nvd_obj_save(inst, id, p, uint32_t(b.size()));
  rel_mpl(MEM_POOL_CACHED, p);
  return r;
}
bytes load(int inst, int id, uint32_t size, int* r) {
  uint8_t* p = heap(size);
  *r = nvd_obj_load(inst, id, p, size);
  bytes out;
  if (*r == 0) out.assign(p, p + size);
  rel_mpl(MEM_POOL_CACHED, p);
  return out;
}
// One sector of a partition, changed through the translation layer as a stray writer would.
void flip_byte(int part, uint32_t sector, uint32_t offset) {
  uint8_t* s = heap(512);
  nftl_api_read(part, s, sector, 1);
  s[offset] ^= 0x20;
  nftl_api_write(part, s, sector, 1);
  rel_mpl(MEM_POOL_CACHED, s);
}
bytes read_sectors(int part, uint32_t first, uint32_t count) {
  uint8_t* s = heap(count * 512);
  bytes out;
  if (nftl_api_read(part, s, first, count) == 0) out.assign(s, s + count * 512);
  rel_mpl(MEM_POOL_CACHED, s);
  return out;
}

bytes pref_record() { return pattern_bytes(1024, 77); }
bytes calib_table() { return pattern_bytes(5000, 78); }

std::vector<int> g_r;
std::vector<bytes> g_loaded;
nvd_summary g_sum;

class NvdOnNand : public ::testing::Test {
 protected:
  void SetUp() override {
    g_r.clear();
    g_loaded.clear();
  }
};

TEST_F(NvdOnNand, ObjectsOutliveAPowerCycleOfTheBoard) {
  nand_stack_opts o;
  o.dir = scratch_dir() + "/board";
  ASSERT_EQ(run_cmd("mkdir -p '" + o.dir + "'"), 0);
  ASSERT_TRUE(nand_stack_run_child(
      [] {
        if (save(NVD_PREF, 0, pref_record()) || save(NVD_PREF, 1, pref_record()) || save(NVD_CALIB, 2, calib_table()))
          nand_stack_fail();
      },
      o));
  ASSERT_TRUE(nand_stack_run(
      [] {
        int r;
        g_loaded.push_back(load(NVD_PREF, 0, 1024, &r));
        g_r.push_back(r);
        g_loaded.push_back(load(NVD_CALIB, 2, 5000, &r));
        g_r.push_back(r);
        g_r.push_back(nvd_obj_dump(NVD_PREF, &g_sum));
        // The meta-data as the partition holds it: magic, size, and the CRC zlib computes.
        uint32_t t = nftl_api_get_total_sectors(NFTL_PRF);
        bytes meta = read_sectors(NFTL_PRF, 0, g_sum.meta_sectors);
        g_r.push_back(meta.size() >= 112 && memcmp(meta.data(), "NVD0", 4) == 0 ? 0 : -1);
        uint32_t stored =
            uint32_t(meta[0x68]) | uint32_t(meta[0x69]) << 8 | uint32_t(meta[0x6a]) << 16 | uint32_t(meta[0x6b]) << 24;
        std::memset(meta.data() + 0x68, 0, 4);
        g_r.push_back(stored == uint32_t(::crc32(0, meta.data(), 108 + 4 * t)) ? 0 : -1);
      },
      o));
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, 0, 0}));
  ASSERT_EQ(g_loaded.size(), 2u);
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pref_record()));
  EXPECT_EQ(md5_of(g_loaded[1]), md5_of(calib_table()));
  // Objects 0 and 1 took the lowest data sectors, in order.
  EXPECT_EQ(g_sum.objects, 2u);
  EXPECT_EQ(g_sum.obj[0].first, g_sum.meta_sectors);
  EXPECT_EQ(g_sum.obj[1].first, g_sum.meta_sectors + 2);
}

TEST_F(NvdOnNand, DamageThroughThePartitionIsRefusedAndLosesNothingElse) {
  ASSERT_TRUE(nand_stack_run([] {
    g_r.push_back(save(NVD_PREF, 0, pref_record()));
    g_r.push_back(save(NVD_PREF, 3, pattern_bytes(700, 5)));
    g_r.push_back(save(NVD_CALIB, 0, calib_table()));
    nvd_summary s;
    nvd_obj_dump(NVD_PREF, &s);
    // An object's data altered: refused with its CRC error, the others and the meta-data stay.
    flip_byte(NFTL_PRF, s.obj[3].first + 1, 10);
    int r;
    load(NVD_PREF, 3, 700, &r);
    g_r.push_back(r);
    g_r.push_back(nvd_obj_reinit(NVD_PREF));
    g_loaded.push_back(load(NVD_PREF, 0, 1024, &r));
    g_r.push_back(r);
    // The meta-data altered: the instance starts empty, the other instance keeps its object.
    nvd_obj_deinit(NVD_PREF);
    flip_byte(NFTL_PRF, 0, 0x0c);
    g_r.push_back(nvd_obj_init(NVD_PREF));
    g_r.push_back(nvd_obj_get_size(NVD_PREF, 0));
    g_loaded.push_back(load(NVD_CALIB, 0, 5000, &r));
    g_r.push_back(r);
  }));
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, -60, 0, 0, 0, 0, 0}));
  ASSERT_EQ(g_loaded.size(), 2u);
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pref_record()));
  EXPECT_EQ(md5_of(g_loaded[1]), md5_of(calib_table()));
}

TEST_F(NvdOnNand, EraseAndEraseEntireOnThePartition) {
  static uint32_t calib_first;
  ASSERT_TRUE(nand_stack_run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern_bytes(1500, 1)));   // 3 sectors
    g_r.push_back(save(NVD_PREF, 1, pattern_bytes(512, 2)));    // 1
    g_r.push_back(nvd_obj_erase(NVD_PREF, 0));
    g_r.push_back(save(NVD_PREF, 2, pattern_bytes(1024, 3)));   // the lowest free: object 0's old sectors
    nvd_obj_dump(NVD_PREF, &g_sum);
    g_r.push_back(save(NVD_CALIB, 0, calib_table()));
    nvd_summary s;
    nvd_obj_dump(NVD_CALIB, &s);
    calib_first = s.obj[0].first;
    g_r.push_back(nvd_obj_erase_entire(NVD_CALIB));
    g_r.push_back(nvd_obj_get_size(NVD_CALIB, 0));
    bytes data = read_sectors(NFTL_CAL, calib_first, 10);
    g_r.push_back(!data.empty() && std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xff; }) ? 0 : -1);
  }));
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g_sum.obj[2].first, g_sum.meta_sectors);
  EXPECT_EQ(g_sum.obj[1].first, g_sum.meta_sectors + 3);
  EXPECT_EQ(g_sum.objects, 2u);
}

}   // namespace

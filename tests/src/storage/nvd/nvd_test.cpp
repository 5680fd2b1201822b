// The non-volatile data objects over partitions held in memory, so that the flash bytes can be read,
// damaged and made to fail: objects survive a re-initialisation byte for byte, the meta-data on
// flash has the layout and CRC that zlib recomputes, allocation takes the lowest free sectors, and
// damaged or failing flash is refused without losing what the Part keeps.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "src/storage/ff.h"
#include "src/storage/nvd/nvd.h"
#include "src/system/memmap.h"
#include "nvd_mem_part.h"
#include "storage_bench.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t sectors_of(int p) { return mem_part_sectors(p); }

// ---- Reading the flash bytes the way an outside reader would ----

uint32_t le32(const bytes& d, size_t off) {
  return uint32_t(d[off]) | uint32_t(d[off + 1]) << 8 | uint32_t(d[off + 2]) << 16 | uint32_t(d[off + 3]) << 24;
}
void set_le32(bytes& d, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) d[off + i] = uint8_t(v >> (8 * i));
}
uint32_t meta_sectors_of(uint32_t t) { return (108 + 4 * t + 511) / 512; }
uint32_t zlib_meta_crc(bytes d, uint32_t t) {
  set_le32(d, 0x68, 0);
  return uint32_t(::crc32(0, d.data(), 108 + 4 * t));
}
// Puts a CRC over the meta-data that zlib computes, as a writer that knows the format would.
void seal_meta(bytes& d, uint32_t t) { set_le32(d, 0x68, zlib_meta_crc(d, t)); }
uint32_t oat(const bytes& d, uint32_t s) { return le32(d, 108 + 4 * s); }
struct obj_rec {
  uint32_t size, first, count, crc;
};
obj_rec rec_of(const bytes& d, int id) {
  size_t o = 0x0c + 16 * size_t(id);
  return {le32(d, o), le32(d, o + 4), le32(d, o + 8), le32(d, o + 12)};
}
// The sectors of an object's chain as the table on flash links them.
std::vector<uint32_t> chain_of(const bytes& d, int id) {
  std::vector<uint32_t> out;
  obj_rec r = rec_of(d, id);
  uint32_t s = r.first;
  for (uint32_t k = 0; k < r.count && out.size() < 10000; k++) {
    out.push_back(s);
    s = oat(d, s);
  }
  return out;
}

// ---- Running firmware code ----

void (*g_body)();
uint32_t g_sizes[2];
void bind_and_run() {
  mem_part_bind(g_sizes[0], g_sizes[1]);
  g_body();
}
void run(void (*body)(), uint32_t pref_sectors = 200, uint32_t calib_sectors = 64) {
  g_sizes[0] = pref_sectors;
  g_sizes[1] = calib_sectors;
  g_body = body;
  ASSERT_TRUE(storage_run(bind_and_run, false));
}

// A buffer from the firmware's own heap, as a caller in the camera passes.
uint8_t* heap_copy(const bytes& b) {
  VP p = nullptr;
  if (get_mpl(MEM_POOL_CACHED, UINT(b.size() + 1), &p) != E_OK) return nullptr;
  memcpy(p, b.data(), b.size());
  return static_cast<uint8_t*>(p);
}
int save(int inst, int id, const bytes& b) {
  uint8_t* p = heap_copy(b);
  int r = nvd_obj_save(inst, id, p, uint32_t(b.size()));
  rel_mpl(MEM_POOL_CACHED, p);
  return r;
}
// The loaded bytes, or empty with *r < 0.
bytes load(int inst, int id, uint32_t size, int* r) {
  VP p = nullptr;
  get_mpl(MEM_POOL_CACHED, size + 1, &p);
  *r = nvd_obj_load(inst, id, p, size);
  bytes out;
  if (*r == 0) out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
  rel_mpl(MEM_POOL_CACHED, p);
  return out;
}
bytes pattern(uint32_t n, uint32_t seed) { return pattern_bytes(n, seed); }

bool printed(const std::string& line) {
  for (const std::string& p : harness_prints())
    if (p.find(line) != std::string::npos) return true;
  return false;
}

// Results a test body leaves for the checks that follow it.
std::vector<int> g_r;
std::vector<bytes> g_loaded;
nvd_summary g_sum[2];

void reset_globals() {
  g_r.clear();
  g_loaded.clear();
  g_part[0] = g_part[1] = mem_part{};
}

class NvdStore : public ::testing::Test {
 protected:
  void SetUp() override { reset_globals(); }
};

// ---- Objects back after a re-initialisation, and the bytes on flash ----

const uint32_t kSizes[NVD_MAX_OBJECTS] = {1, 511, 512, 513, 3000};

TEST_F(NvdStore, ObjectsReadBackByteForByteAfterReinitialisation) {
  run([] {
    for (int id = 0; id < NVD_MAX_OBJECTS; id++) g_r.push_back(save(NVD_PREF, id, pattern(kSizes[id], id)));
    g_r.push_back(save(NVD_CALIB, 2, pattern(1024, 9)));
    g_r.push_back(nvd_obj_deinit(NVD_PREF));
    g_r.push_back(nvd_obj_deinit(NVD_CALIB));
    g_r.push_back(nvd_obj_init(NVD_PREF));
    int r;
    for (int id = 0; id < NVD_MAX_OBJECTS; id++) {
      g_loaded.push_back(load(NVD_PREF, id, kSizes[id], &r));
      g_r.push_back(r);
    }
    g_loaded.push_back(load(NVD_CALIB, 2, 1024, &r));
    g_r.push_back(r);
  });
  for (int r : g_r) EXPECT_EQ(r, 0);
  ASSERT_EQ(g_loaded.size(), 6u);
  for (int id = 0; id < NVD_MAX_OBJECTS; id++)
    EXPECT_EQ(md5_of(g_loaded[id]), md5_of(pattern(kSizes[id], id))) << "object " << id;
  EXPECT_EQ(md5_of(g_loaded[5]), md5_of(pattern(1024, 9)));
}

TEST_F(NvdStore, MetaDataOnFlashHasTheLayoutAndCrcAnOutsideReaderExpects) {
  run([] {
    for (int id = 0; id < NVD_MAX_OBJECTS; id++) g_r.push_back(save(NVD_PREF, id, pattern(kSizes[id], id)));
    g_r.push_back(nvd_obj_init(NVD_CALIB));
  });
  for (int r : g_r) EXPECT_EQ(r, 0);
  for (int inst = 0; inst < 2; inst++) {
    const bytes& d = g_part[inst].data;
    uint32_t t = sectors_of(inst), m = meta_sectors_of(t);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), inst ? "NVD1" : "NVD0");
    EXPECT_EQ(le32(d, 0x04), 0u);
    EXPECT_EQ(le32(d, 0x08), 108 + 4 * t);
    EXPECT_EQ(le32(d, 0x5c), 0u);
    EXPECT_EQ(le32(d, 0x60), m);
    EXPECT_EQ(le32(d, 0x68), zlib_meta_crc(d, t));
    for (uint32_t s = 0; s < m; s++) EXPECT_EQ(oat(d, s), 0xfffffffeu);
    for (size_t i = 108 + 4 * t; i < size_t(m) * 512; i++) ASSERT_EQ(d[i], 0) << "tail of the meta-data area";
    uint32_t used = 0;
    for (int id = 0; id < NVD_MAX_OBJECTS; id++) used += rec_of(d, id).count;
    EXPECT_EQ(le32(d, 0x64), t - m - used);
  }
  // The pref objects lie one after the other from the first data sector; each record's CRC is zlib's,
  // each chain ends in the last-sector mark, and an object's last sector is padded with zeros.
  const bytes& d = g_part[0].data;
  uint32_t next = meta_sectors_of(sectors_of(0));
  for (int id = 0; id < NVD_MAX_OBJECTS; id++) {
    bytes want = pattern(kSizes[id], id);
    obj_rec r = rec_of(d, id);
    EXPECT_EQ(r.size, kSizes[id]);
    EXPECT_EQ(r.count, (kSizes[id] + 511) / 512);
    EXPECT_EQ(r.crc, uint32_t(::crc32(0, want.data(), uInt(want.size()))));
    std::vector<uint32_t> chain = chain_of(d, id);
    ASSERT_EQ(chain.size(), r.count);
    for (uint32_t s : chain) EXPECT_EQ(s, next++);
    EXPECT_EQ(oat(d, chain.back()), 0xfffffff8u);
    bytes on_flash(d.begin() + size_t(r.first) * 512, d.begin() + size_t(r.first) * 512 + size_t(r.count) * 512);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), on_flash.begin()));
    EXPECT_TRUE(std::all_of(on_flash.begin() + want.size(), on_flash.end(), [](uint8_t b) { return b == 0; }));
  }
}

// ---- Allocation ----

TEST_F(NvdStore, AllocationTakesTheLowestFreeSectorsAndRewritesInPlace) {
  static std::vector<std::vector<uint32_t>> chains;
  chains.clear();
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(1000, 1)));   // 2 sectors
    g_r.push_back(save(NVD_PREF, 1, pattern(1536, 2)));   // 3
    g_r.push_back(save(NVD_PREF, 2, pattern(10, 3)));     // 1
    g_r.push_back(nvd_obj_erase(NVD_PREF, 1));
    chains.push_back(chain_of(g_part[0].data, 1));
    g_r.push_back(save(NVD_PREF, 3, pattern(2000, 4)));   // 4: the hole of 3, then the next free one
    chains.push_back(chain_of(g_part[0].data, 3));
    g_r.push_back(save(NVD_PREF, 3, pattern(2000, 5)));   // same size: the same sectors
    chains.push_back(chain_of(g_part[0].data, 3));
    g_r.push_back(save(NVD_PREF, 0, pattern(100, 6)));   // other size: freed, then the lowest again
    chains.push_back(chain_of(g_part[0].data, 0));
    g_r.push_back(save(NVD_PREF, 2, pattern(1025, 7)));   // 3 sectors: its old one, then the lowest
    chains.push_back(chain_of(g_part[0].data, 2));
    int r;
    g_loaded.push_back(load(NVD_PREF, 3, 2000, &r));
    g_r.push_back(r);
    nvd_obj_dump(NVD_PREF, &g_sum[0]);
  });
  for (int r : g_r) EXPECT_EQ(r, 0);
  const uint32_t m = meta_sectors_of(200);   // 2
  EXPECT_TRUE(chains[0].empty());
  EXPECT_EQ(chains[1], (std::vector<uint32_t>{m + 2, m + 3, m + 4, m + 6}));
  EXPECT_EQ(chains[2], chains[1]);
  EXPECT_EQ(chains[3], (std::vector<uint32_t>{m}));
  EXPECT_EQ(chains[4], (std::vector<uint32_t>{m + 1, m + 5, m + 7}));
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pattern(2000, 5)));
  EXPECT_EQ(g_sum[0].objects, 3u);
  EXPECT_EQ(g_sum[0].free_sectors, 200 - m - 8);
  EXPECT_EQ(g_sum[0].meta_sectors, m);
  EXPECT_EQ(g_sum[0].max_objects, 5u);
}

// ---- Refusals ----

TEST_F(NvdStore, WrongSizeIdAndInstanceAreRefusedWithTheirCodes) {
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(513, 1)));
    g_r.push_back(nvd_obj_get_size(NVD_PREF, 0));
    int r;
    load(NVD_PREF, 0, 512, &r);
    g_r.push_back(r);
    load(NVD_PREF, 1, 513, &r);
    g_r.push_back(r);
    g_r.push_back(save(NVD_PREF, 5, pattern(10, 1)));
    g_r.push_back(nvd_obj_get_size(NVD_CALIB, -1));
    g_r.push_back(save(2, 0, pattern(10, 1)));
    g_r.push_back(nvd_obj_dump(2, &g_sum[0]));
    g_r.push_back(nvd_obj_get_size(NVD_PREF, 1));
    g_loaded.push_back(load(NVD_PREF, 0, 513, &r));
    g_r.push_back(r);
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 513, -32, -32, -31, -31, -28, -28, 0, 0}));
  EXPECT_EQ(rec_of(g_part[0].data, 0).count, 2u);
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pattern(513, 1)));
  EXPECT_TRUE(printed("nvd-pref: nvd_load: object is not exist!"));
  EXPECT_TRUE(printed("nvd-pref: the ID number shall be 0~4!"));
  EXPECT_TRUE(printed("nvd can't get object"));
  EXPECT_EQ(g_sum[0].meta_sectors, 0u);   // an unknown instance gives a zeroed summary
}

TEST_F(NvdStore, DamagedMetaDataEmptiesOnlyItsOwnInstance) {
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(700, 1)));
    g_r.push_back(save(NVD_CALIB, 0, pattern(900, 2)));
    g_part[0].erases = g_part[1].erases = 0;   // the blank partitions were formatted at first use
    nvd_obj_deinit(NVD_PREF);
    nvd_obj_deinit(NVD_CALIB);
    g_part[0].data[0x0c] ^= 0x01;   // the size of object 0, CRC left as it was
    g_r.push_back(nvd_obj_init(NVD_PREF));
    g_r.push_back(nvd_obj_get_size(NVD_PREF, 0));
    int r;
    g_loaded.push_back(load(NVD_CALIB, 0, 900, &r));
    g_r.push_back(r);
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(printed("nvd-pref: nvd meta-data is invalid: erase nvd partition!"));
  EXPECT_TRUE(printed("nvd-pref: reset meta-data!"));
  EXPECT_EQ(g_part[0].erases, 1);
  EXPECT_EQ(g_part[1].erases, 0);
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pattern(900, 2)));
  // What is on flash now is a valid empty instance.
  const bytes& d = g_part[0].data;
  EXPECT_EQ(le32(d, 0x68), zlib_meta_crc(d, 200));
  EXPECT_EQ(le32(d, 0x64), 200 - meta_sectors_of(200));
  EXPECT_EQ(rec_of(d, 0).size, 0u);
}

TEST_F(NvdStore, DamagedObjectIsRefusedAndEverythingElseStays) {
  static bytes meta_before;
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(700, 1)));
    g_r.push_back(save(NVD_PREF, 1, pattern(1200, 2)));
    meta_before.assign(g_part[0].data.begin(), g_part[0].data.begin() + 1024);
    g_part[0].erases = 0;
    g_part[0].data[size_t(rec_of(g_part[0].data, 1).first) * 512 + 1100] ^= 0x40;
    int r;
    load(NVD_PREF, 1, 1200, &r);
    g_r.push_back(r);
    nvd_obj_reinit(NVD_PREF);
    load(NVD_PREF, 1, 1200, &r);
    g_r.push_back(r);
    g_loaded.push_back(load(NVD_PREF, 0, 700, &r));
    g_r.push_back(r);
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, -60, -60, 0}));
  EXPECT_TRUE(printed("nvd-pref: object 1 crc error!"));
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pattern(700, 1)));
  EXPECT_EQ(g_part[0].erases, 0);
  EXPECT_TRUE(std::equal(meta_before.begin(), meta_before.end(), g_part[0].data.begin()));
}

// Meta-data whose CRC holds but whose table cannot be true (written by something else, or by a
// broken build): the store must not follow it.
struct table_damage {
  const char* name;
  void (*apply)(bytes& d);
};
const table_damage kDamages[] = {
    {"chain_leaves_the_partition", [](bytes& d) { set_le32(d, 108 + 4 * rec_of(d, 0).first, 5000); }},
    {"two_objects_share_a_sector",
     [](bytes& d) {
       // Object 1 re-pointed at object 0's last sector; its own first sector stays marked as a last
       // one and its second is freed, so the counts still add up.
       obj_rec r0 = rec_of(d, 0), r1 = rec_of(d, 1);
       set_le32(d, 0x0c + 16, 10);
       set_le32(d, 0x0c + 16 + 4, r0.first + 2);
       set_le32(d, 0x0c + 16 + 8, 1);
       set_le32(d, 108 + 4 * r1.first, 0xfffffff8u);
       set_le32(d, 108 + 4 * (r1.first + 1), 0);
       set_le32(d, 0x64, le32(d, 0x64) + 1);
     }},
    {"chain_loops", [](bytes& d) { set_le32(d, 108 + 4 * (rec_of(d, 0).first + 1), rec_of(d, 0).first); }},
    {"free_count_wrong", [](bytes& d) { set_le32(d, 0x64, le32(d, 0x64) + 1); }},
    {"count_does_not_fit_the_size", [](bytes& d) { set_le32(d, 0x0c, 100); }},
    {"meta_sector_marked_free", [](bytes& d) { set_le32(d, 108 + 4, 0); }},
};

class NvdTableDamage : public ::testing::TestWithParam<table_damage> {
 protected:
  void SetUp() override { reset_globals(); }
};

const table_damage* g_damage;
TEST_P(NvdTableDamage, IsNotFollowedAndTheInstanceStartsEmpty) {
  g_damage = &GetParam();
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(1100, 1)));   // sectors M, M+1, M+2
    g_r.push_back(save(NVD_PREF, 1, pattern(600, 2)));
    nvd_obj_deinit(NVD_PREF);
    g_damage->apply(g_part[0].data);
    seal_meta(g_part[0].data, 200);
    g_r.push_back(nvd_obj_init(NVD_PREF));
    nvd_obj_dump(NVD_PREF, &g_sum[0]);
    int r;
    load(NVD_PREF, 0, 1100, &r);
    g_r.push_back(r);
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, -32}));
  EXPECT_TRUE(printed("nvd-pref: nvd meta-data is invalid: erase nvd partition!"));
  EXPECT_EQ(g_sum[0].objects, 0u);
  EXPECT_EQ(g_sum[0].free_sectors, 200 - meta_sectors_of(200));
}
INSTANTIATE_TEST_SUITE_P(Tables, NvdTableDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(NvdStore, PartitionOfAnotherSizeStartsEmpty) {
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(700, 1)));
    nvd_obj_deinit(NVD_PREF);
    g_part[0].data.resize(100 * 512);   // 100 sectors: another size and one meta-data sector, not two
    g_r.push_back(nvd_obj_get_size(NVD_PREF, 0));
    nvd_obj_dump(NVD_PREF, &g_sum[0]);
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0}));
  EXPECT_TRUE(printed("nvd-pref: nvd meta-data is invalid: erase nvd partition!"));
  EXPECT_EQ(g_sum[0].meta_sectors, 1u);
  EXPECT_EQ(g_sum[0].free_sectors, 99u);
  EXPECT_EQ(std::string(g_part[0].data.begin(), g_part[0].data.begin() + 4), "NVD0");
  EXPECT_EQ(le32(g_part[0].data, 0x08), 108u + 400u);
  EXPECT_EQ(le32(g_part[0].data, 0x68), zlib_meta_crc(g_part[0].data, 100));
}

// ---- Failing changes ----

TEST_F(NvdStore, SaveThatDoesNotFitKeepsTheOldObject) {
  static bytes meta_before;
  run(
      [] {
        g_r.push_back(save(NVD_CALIB, 0, pattern(5000, 1)));    // 10 of 62 data sectors
        g_r.push_back(save(NVD_CALIB, 1, pattern(20000, 2)));   // 40
        meta_before.assign(g_part[1].data.begin(), g_part[1].data.begin() + 512);
        g_r.push_back(save(NVD_CALIB, 0, pattern(12000, 3)));   // 24: only 13 + 10 would be free
        int r;
        g_loaded.push_back(load(NVD_CALIB, 0, 5000, &r));
        g_r.push_back(r);
        nvd_obj_reinit(NVD_CALIB);
        g_loaded.push_back(load(NVD_CALIB, 0, 5000, &r));
        g_r.push_back(r);
      },
      200, 64);
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, -25, 0, 0}));
  EXPECT_TRUE(printed("nvd-calib: nvd_add_object: out of flash memory!"));
  EXPECT_TRUE(std::equal(meta_before.begin(), meta_before.end(), g_part[1].data.begin()));
  for (const bytes& b : g_loaded) EXPECT_EQ(md5_of(b), md5_of(pattern(5000, 1)));
}

struct flash_failure {
  const char* name;
  bool on_read;
  bool at_init;   // the failure is met when the instance starts, else by the operation
  int result;
  const char* says;
};
const flash_failure kFailures[] = {
    {"object_write", false, false, -22, "nvd-pref error(-22): erase nvd partition and reset meta-data!"},
    {"object_read", true, false, -21, "nvd-pref error(-21): erase nvd partition and reset meta-data!"},
    {"meta_read_at_start", true, true, 0, "nvd-pref: can't read meta-data: erase nvd partition!"},
};
class NvdFlashFailure : public ::testing::TestWithParam<flash_failure> {
 protected:
  void SetUp() override { reset_globals(); }
};
const flash_failure* g_failure;

// A flash that fails under the store: the failure is reported with its code and the instance starts
// again empty and valid, rather than keep meta-data that no longer matches the flash.
TEST_P(NvdFlashFailure, IsReportedAndTheInstanceStartsAgainEmpty) {
  g_failure = &GetParam();
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(700, 1)));
    g_part[0].erases = 0;
    if (g_failure->at_init) {
      nvd_obj_deinit(NVD_PREF);
      g_part[0].fail_read_from = 0;
      g_r.push_back(nvd_obj_init(NVD_PREF));
      g_part[0].fail_read_from = UINT32_MAX;
    } else if (g_failure->on_read) {
      g_part[0].fail_read_from = rec_of(g_part[0].data, 0).first;
      int r;
      load(NVD_PREF, 0, 700, &r);
      g_r.push_back(r);
      g_part[0].fail_read_from = UINT32_MAX;
    } else {
      g_part[0].fail_write_from = 10;
      g_r.push_back(save(NVD_PREF, 1, pattern(9000, 2)));
      g_part[0].fail_write_from = UINT32_MAX;
    }
    g_r.push_back(nvd_obj_get_size(NVD_PREF, 0));
    g_r.push_back(save(NVD_PREF, 2, pattern(300, 3)));
    nvd_obj_deinit(NVD_PREF);
    int r;
    g_loaded.push_back(load(NVD_PREF, 2, 300, &r));
    g_r.push_back(r);
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, g_failure->result, 0, 0, 0}));
  EXPECT_TRUE(printed(g_failure->says));
  EXPECT_EQ(g_part[0].erases, 1);
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pattern(300, 3)));
}
INSTANTIATE_TEST_SUITE_P(Flash, NvdFlashFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(NvdStore, PartitionThatCannotStartIsReported) {
  g_part[0].can_start = false;
  g_part[1].data.assign(512, 0xff);   // one sector: no room beside the meta-data
  run([] {
    g_r.push_back(nvd_obj_init(NVD_PREF));
    g_r.push_back(nvd_obj_get_size(NVD_CALIB, 0));
    nvd_set_backend(NVD_CALIB, nullptr, 0, 0);   // the build's own partition, absent on this bare board
    g_r.push_back(nvd_obj_init(NVD_CALIB));
  });
  EXPECT_EQ(g_r[0], -29);
  EXPECT_EQ(g_r[1], -30);
  EXPECT_EQ(g_r[2], -29);
  EXPECT_TRUE(printed("nvd-pref: nvd_init failed"));
}

// ---- Erasing ----

TEST_F(NvdStore, EraseFreesOneObjectAndEraseEntireEmptiesTheInstance) {
  run([] {
    g_r.push_back(save(NVD_PREF, 0, pattern(2000, 1)));
    g_r.push_back(save(NVD_PREF, 4, pattern(600, 2)));
    g_r.push_back(save(NVD_CALIB, 0, pattern(600, 3)));
    g_part[1].erases = 0;
    g_r.push_back(nvd_obj_erase(NVD_PREF, 0));
    g_r.push_back(nvd_obj_erase(NVD_PREF, 0));   // absent: nothing to free, still fine
    nvd_obj_dump(NVD_PREF, &g_sum[0]);
    g_r.push_back(nvd_obj_erase_entire(NVD_CALIB));
    nvd_obj_dump(NVD_CALIB, &g_sum[1]);
    nvd_obj_deinit(NVD_PREF);
    int r;
    g_loaded.push_back(load(NVD_PREF, 4, 600, &r));
    g_r.push_back(r);
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(g_sum[0].objects, 1u);
  EXPECT_EQ(g_sum[0].free_sectors, 200 - meta_sectors_of(200) - 2);
  EXPECT_EQ(g_sum[0].obj[0].size, 0u);
  EXPECT_EQ(g_sum[1].objects, 0u);
  EXPECT_EQ(g_sum[1].free_sectors, 63u);
  EXPECT_EQ(g_part[1].erases, 1);
  // The calib partition holds nothing but fresh meta-data; its data sectors are erased.
  const bytes& d = g_part[1].data;
  EXPECT_EQ(le32(d, 0x68), zlib_meta_crc(d, 64));
  EXPECT_TRUE(std::all_of(d.begin() + 512, d.end(), [](uint8_t b) { return b == 0xff; }));
  EXPECT_EQ(md5_of(g_loaded[0]), md5_of(pattern(600, 2)));
}

// ---- The object written into a file ----

TEST_F(NvdStore, ObjectLoadedIntoAFileOnTheCardIsTheObject) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  run([] {
    attach_card();
    g_r.push_back(save(NVD_CALIB, 3, pattern(1700, 4)));
    FF_FILE* f = ff_fopen("d:\\calib3.bin", "w");
    g_r.push_back(f ? 0 : -1);
    g_r.push_back(nvd_obj_load_to_file(NVD_CALIB, 3, f, 1700));
    g_r.push_back(nvd_obj_load_to_file(NVD_CALIB, 3, f, 1699));
    g_r.push_back(ff_fclose(f));
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, -32, 0}));
  std::string got = mtools_read(g_card.disk, "/CALIB3.BIN");
  EXPECT_EQ(md5_of(bytes(got.begin(), got.end())), md5_of(pattern(1700, 4)));
}

// Saves object 3 of the calib instance (1700 bytes, four sectors), lets `damage` act on the flash,
// and loads the object into a fresh file on the card; the file's bytes as mtools reads them.
void (*g_file_damage)();
bytes load_damaged_into_file(void (*damage)()) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  g_file_damage = damage;
  run([] {
    attach_card();
    g_r.push_back(save(NVD_CALIB, 3, pattern(1700, 4)));
    g_file_damage();
    FF_FILE* f = ff_fopen("d:\\calib3.bin", "w");
    g_r.push_back(f ? 0 : -1);
    g_r.push_back(nvd_obj_load_to_file(NVD_CALIB, 3, f, 1700));
    g_r.push_back(ff_fclose(f));
  });
  std::string got = mtools_read(g_card.disk, "/CALIB3.BIN");
  return bytes(got.begin(), got.end());
}

// A damaged object is refused before its bytes reach the file: the file stays as it was opened
// (empty), so the caller has no bad copy to remove, and the error is the CRC's.
TEST_F(NvdStore, ADamagedObjectLeavesNothingInItsFile) {
  bytes file = load_damaged_into_file([] {
    // The last of its four sectors flipped: the first three read back whole.
    g_part[1].data[size_t(rec_of(g_part[1].data, 3).first) * 512 + 1600] ^= 0x40;
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, -60, 0}));
  EXPECT_TRUE(printed("nvd-calib: object 3 crc error!"));
  EXPECT_EQ(file.size(), 0u);
}

// A flash that reads one sector differently the second time (after the first pass vouched for the
// object): the copy stops before that sector, so the file holds only bytes the first pass read, and
// the error is the CRC's.
TEST_F(NvdStore, AnObjectThatReadsDifferentlyTheSecondTimePutsNoWrongByteInItsFile) {
  bytes file = load_damaged_into_file([] {
    // The third of its four sectors gives way between the two passes.
    g_part[1].flip_byte = rec_of(g_part[1].data, 3).first * 512 + 1100;
    g_part[1].flip_from = 2;
    g_part[1].flip_seen = 0;
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, -60, 0}));
  EXPECT_TRUE(printed("nvd-calib: object 3 crc error!"));
  bytes want = pattern(1700, 4);
  ASSERT_LE(file.size(), want.size());
  EXPECT_EQ(file.size(), 1024u) << "the two sectors before the one that changed";
  EXPECT_TRUE(std::equal(file.begin(), file.end(), want.begin())) << "every byte in the file as saved";
}

// ---- The locked interface ----

// Three tasks change the same objects of one instance while the flash is slow enough for them to
// interleave: with the instance's lock each change is whole, so every object reads back with its
// CRC and holds what one of the tasks saved.
constexpr int kWriters = 3, kRounds = 6;
uint32_t writer_size(int task, int k) { return 700 + 300 * uint32_t((task + k) % 3); }
uint32_t writer_seed(int task, int k) { return uint32_t(task * 100 + k); }
int g_rounds_done;
void writer_task(VP_INT arg) {
  int task = int(arg);
  for (int k = 0; k < kRounds; k++) {
    int r = save(NVD_PREF, k % 2, pattern(writer_size(task, k), writer_seed(task, k)));
    if (r) g_r.push_back(r);
  }
  g_rounds_done++;
  harness_first_task_done();
  ext_tsk();
}

TEST_F(NvdStore, LockSerialisesTasksThatShareAnInstance) {
  run([] {
    g_r.push_back(nvd_init_lock(NVD_PREF));
    g_r.push_back(nvd_init_lock(NVD_CALIB));
    g_part[0].slow = true;
    g_rounds_done = 0;
    for (int task = 0; task < kWriters; task++) {
      T_CTSK ct{TA_HLNG | TA_ACT, VP_INT(task), reinterpret_cast<FP>(writer_task), 10, 4096, nullptr};
      acre_tsk(&ct);
    }
    while (g_rounds_done < kWriters) dly_tsk(10);
    nvd_obj_reinit(NVD_PREF);
    int r;
    for (int id = 0; id < 2; id++) {
      int size = nvd_obj_get_size(NVD_PREF, id);
      g_loaded.push_back(load(NVD_PREF, id, uint32_t(size > 0 ? size : 1), &r));
      g_r.push_back(r);
    }
    g_r.push_back(nvd_deinit_lock(NVD_PREF));
    g_r.push_back(nvd_deinit_lock(NVD_CALIB));
  });
  EXPECT_EQ(g_r, (std::vector<int>{0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(g_loaded.size(), 2u);
  for (int id = 0; id < 2; id++) {
    bool one_of_them = false;
    for (int task = 0; task < kWriters; task++)
      for (int k = id; k < kRounds; k += 2)
        one_of_them |= g_loaded[id] == pattern(writer_size(task, k), writer_seed(task, k));
    EXPECT_TRUE(one_of_them) << "object " << id;
  }
}

}   // namespace

// The flash block driver of drive a: over a small partition in memory that stands in for the
// translation layer (it counts every sector the driver moves), on the kernel harness with the card
// manager, the flusher and the FAT library: the partition type read from sector 0, the FSInfo cache's
// hundred absorbed writes and its write-through, the cache sizes from the boot parameter, the I/O
// statistics, and the volumes the driver formats, judged by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fat_image.h"
#include "harness.h"
#include "src/storage/fat_format.h"
#include "src/storage/ff.h"
#include "src/storage/flprf/flprf.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_util.h"
#include "src/system/boot_tags.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"
#include "storage_bench.h"

namespace {

constexpr uint32_t SECTOR = 512;

// ---- The partition below the driver ----

struct fake_partition {
  mem_disk disk;
  bool ready = true;
  int64_t fail_read_sector = -1;    // a read that covers it fails
  std::map<uint32_t, int> writes;   // per sector
  uint64_t reads = 0;
};
fake_partition g_part;
nand_dev g_dev;

nand_dev* fake_dev() { return &g_dev; }
int fake_is_init(int) { return g_part.ready ? 1 : 0; }
int fake_read(int, uint8_t* buf, uint32_t sector, uint32_t count) {
  if (uint64_t(sector) + count > g_part.disk.sectors()) return -1;
  if (g_part.fail_read_sector >= sector && g_part.fail_read_sector < int64_t(sector) + count) return -1;
  memcpy(buf, g_part.disk.data.data() + size_t(sector) * SECTOR, size_t(count) * SECTOR);
  g_part.reads += count;
  return 0;
}
int fake_write(int, const uint8_t* buf, uint32_t sector, uint32_t count) {
  if (uint64_t(sector) + count > g_part.disk.sectors()) return -1;
  memcpy(g_part.disk.data.data() + size_t(sector) * SECTOR, buf, size_t(count) * SECTOR);
  for (uint32_t i = 0; i < count; i++) g_part.writes[sector + i]++;
  return 0;
}
uint32_t fake_total(int) { return g_part.disk.sectors(); }
int fake_save(int) { return 0; }
const flprf_media FAKE = {fake_dev, fake_is_init, fake_read, fake_write, fake_total, fake_save};

void make_partition(uint32_t mb) {
  g_part = fake_partition{};
  g_part.disk.data.assign(size_t(mb) << 20, 0);
  g_dev = nand_dev{};
  g_dev.identified = 1;
  g_dev.id = 0xADDA1095;
  strcpy(g_dev.name, "test chip");
  g_dev.sectors_per_block = 256;
  g_dev.media_type = 8;
  g_dev.part_type[0] = -1;
  g_dev.part[3].zones = 1;
  g_dev.part[3].lblocks_per_zone = mb * 8;   // 128 KB blocks
}

const char* g_cmdline = nullptr;
PF_DRV_TBL* g_drv = nullptr;

// The driver attached as drive a: with its slot registered, as the storage start-up and the NAND
// start-up bind it; then the test body.
void (*g_body)();
void bind_and_run() {
  if (g_cmdline) {
    boot_tags_write(BOOT_TAGS_ADDR, g_cmdline);
    boot_tag_list = BOOT_TAGS_ADDR;
    bp_copy_cmdline();
  }
  flprf_set_media(&FAKE);
  prf2_reset();
  pdm_init_diskmanager();
  static PF_DRV_TBL* table[2];
  g_drv = flprf_init();
  table[0] = g_drv;
  table[1] = nullptr;
  ASSERT_EQ(pf_attach(table), 0);
  nand_drive_register();
  // The storage task's message for slot 0 goes to the real translation layer, which this test does
  // not have: the driver is brought up by hand.
  dly_tsk(10);
  flprf_resync();
  g_body();
}

bool run(void (*body)()) {
  g_body = body;
  return storage_run(bind_and_run);
}

uint8_t* dram_sectors(uint32_t n) {
  void *aligned = nullptr, *raw = nullptr;
  return get_align_buf(&aligned, &raw, n * SECTOR, 32, 1) == 0 ? static_cast<uint8_t*>(aligned) : nullptr;
}

// ---- Sector 0 and the partition type ----

enum class sector0 { blank, no_signature, bare_boot_sector, mbr_then_volume, mbr_type_zero, read_fails };

struct ptable_case {
  friend void PrintTo(const ptable_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  sector0 kind;
  int32_t type;       // in the device record afterwards
  bool mounts;        // the card manager mounts it
  uint32_t boot_at;   // where the boot-sector copy comes from (UINT32_MAX: it stays cleared)
};

struct PartitionType : ::testing::TestWithParam<ptable_case> {};

ptable_case g_case;
int g_mount_result;
uint8_t g_boot_copy[SECTOR];

TEST_P(PartitionType, ComesFromSectorZero) {
  g_case = GetParam();
  switch (g_case.kind) {
    case sector0::blank: make_partition(8); break;
    case sector0::no_signature:
    case sector0::bare_boot_sector:
    case sector0::read_fails:
      make_partition(8);
      g_part.disk = make_image(8 * 1024, "-F 16 -s 1");
      break;
    case sector0::mbr_then_volume:
    case sector0::mbr_type_zero:
      make_partition(8);
      g_part.disk = make_image(8 * 1024, "-F 16 -s 1", 63);
      break;
  }
  if (g_case.kind == sector0::no_signature) g_part.disk.data[510] = 0;
  if (g_case.kind == sector0::mbr_type_zero) g_part.disk.data[0x1c2] = 0;
  if (g_case.kind == sector0::read_fails) g_part.fail_read_sector = 0;
  ASSERT_TRUE(run([] {
    flprf_read_ptable(0);
    g_mount_result = scardmgr_mount(0);
    scardmgr_slot* s = scardmgr_get_slot(0);
    ASSERT_NE(s, nullptr);
    s->boot_sector(g_boot_copy);
  }));
  EXPECT_EQ(g_dev.part_type[0], g_case.type);
  if (g_case.mounts) {
    EXPECT_EQ(g_mount_result, 0);
  } else {
    EXPECT_LT(g_mount_result, 0);
  }
  std::vector<uint8_t> want(SECTOR, 0);
  if (g_case.boot_at != UINT32_MAX)
    want.assign(g_part.disk.data.begin() + g_case.boot_at * SECTOR,
                g_part.disk.data.begin() + (g_case.boot_at + 1) * SECTOR);
  EXPECT_EQ(std::vector<uint8_t>(g_boot_copy, g_boot_copy + SECTOR), want);
}

INSTANTIATE_TEST_SUITE_P(
    Flprf, PartitionType,
    ::testing::Values(ptable_case{"blank", sector0::blank, 0, false, UINT32_MAX},
                      ptable_case{"no_signature", sector0::no_signature, 0, false, UINT32_MAX},
                      ptable_case{"bare_boot_sector", sector0::bare_boot_sector, 6, true, 0},
                      ptable_case{"mbr_then_volume", sector0::mbr_then_volume, 4, true, 63},
                      ptable_case{"mbr_type_zero", sector0::mbr_type_zero, 6, false, 63},
                      // Unreadable is not "no file system": the storage task formats only the latter.
                      ptable_case{"read_fails", sector0::read_fails, FLPRF_TYPE_UNREADABLE, false, UINT32_MAX}),
    [](const ::testing::TestParamInfo<ptable_case>& i) { return std::string(i.param.name); });

// ---- FSInfo cache ----

uint32_t g_fsi;
std::vector<int> g_flash_writes;   // of the FSInfo sector after each step
std::vector<uint8_t> g_read_back;
uint64_t g_reads_during;
int g_free_clusters;

void fsi_write(PDM_DISK* disk, uint8_t* buf, uint32_t tag) {
  storage_util::put_le32(buf + 488, tag);
  uint32_t done = 0;
  ASSERT_EQ(disk->p_func->physical_write(disk, buf, g_fsi, 1, &done), 0);
  ASSERT_EQ(done, 1u);
}

// Formats the drive with the options, switches the FSInfo cache on and gives a DRAM buffer of two
// sectors holding the sector after the boot sector (null on failure); g_fsi is that sector.
uint8_t* formatted_with_fsi_cache(const char* options, int32_t type) {
  if (flprf2_format_drive(options) != 0 || g_dev.part_type[0] != type) return nullptr;
  uint8_t boot[SECTOR];
  scardmgr_get_slot(0)->boot_sector(boot);
  g_fsi = storage_util::get_le32(boot + 28) + 1;
  if (scardmgr_fsi_cache_set(0, 2) != 0) return nullptr;
  uint8_t* buf = dram_sectors(2);
  if (buf) memcpy(buf, g_part.disk.data.data() + size_t(g_fsi) * SECTOR, SECTOR);
  return buf;
}

TEST(Flprf, FsinfoCacheKeepsAHundredWritesOffFlashAndTheNextOneWritesIt) {
  make_partition(40);
  ASSERT_TRUE(run([] {
    uint8_t* buf = formatted_with_fsi_cache("FAT32", 11);
    ASSERT_NE(buf, nullptr);
    PDM_DISK* disk = flprf_disk();
    int before = g_part.writes[g_fsi];
    for (uint32_t i = 1; i <= 100; i++) fsi_write(disk, buf, i);
    g_flash_writes.push_back(g_part.writes[g_fsi] - before);
    // The cached copy answers reads of the sector without flash.
    uint64_t reads = g_part.reads;
    uint32_t done = 0;
    memset(buf + SECTOR, 0, SECTOR);
    ASSERT_EQ(disk->p_func->physical_read(disk, buf + SECTOR, g_fsi, 1, &done), 0);
    g_reads_during = g_part.reads - reads;
    g_read_back.assign(buf + SECTOR, buf + 2 * SECTOR);
    g_free_clusters = scardmgr_get_dev(0);
    fsi_write(disk, buf, 101);
    g_flash_writes.push_back(g_part.writes[g_fsi] - before);
    // The counter starts again: another hundred stay in the cache.
    for (uint32_t i = 102; i <= 201; i++) fsi_write(disk, buf, i);
    g_flash_writes.push_back(g_part.writes[g_fsi] - before);
    // Idle for more than a second: the flusher writes the dirty copy.
    dly_tsk(2500);
    g_flash_writes.push_back(g_part.writes[g_fsi] - before);
  }));
  EXPECT_EQ(g_flash_writes, (std::vector<int>{0, 1, 1, 2}));
  EXPECT_EQ(g_reads_during, 0u);
  ASSERT_EQ(g_read_back.size(), SECTOR);
  EXPECT_EQ(storage_util::get_le32(g_read_back.data() + 488), 100u);
  EXPECT_EQ(g_free_clusters, 100) << "the free count comes from the cached FSInfo sector";
  EXPECT_EQ(storage_util::get_le32(g_part.disk.data.data() + size_t(g_fsi) * SECTOR + 488), 201u);
}

TEST(Flprf, SwitchingTheFsinfoCacheOffWritesADirtyCopyToFlash) {
  make_partition(40);
  ASSERT_TRUE(run([] {
    uint8_t* buf = formatted_with_fsi_cache("FAT32", 11);
    ASSERT_NE(buf, nullptr);
    fsi_write(flprf_disk(), buf, 7);
    ASSERT_EQ(scardmgr_fsi_cache_set(0, 0), 0);
    EXPECT_EQ(scardmgr_fsi_cache_get(0), 0);
  }));
  EXPECT_EQ(storage_util::get_le32(g_part.disk.data.data() + size_t(g_fsi) * SECTOR + 488), 7u);
}

// A FAT16 volume has no FSInfo sector: the sector after its boot sector is its first FAT sector,
// which goes to flash at every write even with the cache on.
TEST(Flprf, FsinfoCacheLeavesTheFatOfAFat16VolumeAlone) {
  make_partition(16);
  ASSERT_TRUE(run([] {
    uint8_t* buf = formatted_with_fsi_cache("", 4);
    ASSERT_NE(buf, nullptr);
    int before = g_part.writes[g_fsi];
    for (uint32_t i = 0; i < 3; i++) fsi_write(flprf_disk(), buf, i);
    g_flash_writes = {g_part.writes[g_fsi] - before};
  }));
  EXPECT_EQ(g_flash_writes, std::vector<int>{3});
}

// ---- Cache sizes ----

struct cache_case {
  friend void PrintTo(const cache_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  const char* cmdline;
  uint32_t fat_pages, data_pages, fat_bufs, data_bufs;
};

struct CacheSizes : ::testing::TestWithParam<cache_case> {};

TEST_P(CacheSizes, ComeFromTheBootParameterOrTheDefaults) {
  const cache_case& c = GetParam();
  g_cmdline = c.cmdline;
  make_partition(8);
  ASSERT_TRUE(run([] {}));
  ASSERT_NE(g_drv, nullptr);
  ASSERT_NE(g_drv->cache, nullptr);
  const PF_CACHE_SET& got = *g_drv->cache;
  EXPECT_EQ((std::vector<uint32_t>{got.fat_pages, got.data_pages, got.fat_buffers, got.data_buffers}),
            (std::vector<uint32_t>{c.fat_pages, c.data_pages, c.fat_bufs, c.data_bufs}));
  EXPECT_NE(got.p_page_buf, nullptr);
  std::string said = "fl1prf2 - fat pages:" + std::to_string(c.fat_pages) +
                     ", dat pages:" + std::to_string(c.data_pages) + ", fat buf:" + std::to_string(c.fat_bufs) +
                     ", data buf:" + std::to_string(c.data_bufs);
  bool found = false;
  for (const std::string& line : harness_prints()) found = found || line.find(said) != std::string::npos;
  EXPECT_TRUE(found) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Flprf, CacheSizes,
    ::testing::Values(cache_case{"none", nullptr, 32, 32, 4, 8},
                      cache_case{"four_numbers", "flprf2_cache=16,64,2,8", 16, 64, 2, 8},
                      cache_case{"three_numbers", "flprf2_cache=16,64,2", 32, 32, 4, 8},
                      cache_case{"not_a_number", "flprf2_cache=16,six,2,8", 32, 32, 4, 8},
                      cache_case{"more_fat_buffers_than_pages", "flprf2_cache=4,64,8,8", 32, 32, 4, 8},
                      cache_case{"more_data_buffers_than_pages", "flprf2_cache=16,4,2,8", 32, 32, 4, 8}),
    [](const ::testing::TestParamInfo<cache_case>& i) { return std::string(i.param.name); });

// ---- I/O statistics ----

uint32_t g_rd_hist[16], g_wr_hist[16];
uint64_t g_rd_bytes, g_wr_bytes;
int g_stat_off;

TEST(Flprf, StatisticsCountTransfersBySize) {
  make_partition(24);
  ASSERT_TRUE(run([] {
    uint8_t* buf = dram_sectors(33);
    ASSERT_EQ(scardmgr_iostat_ctrl(0, 1), 0);
    for (uint32_t n : {1u, 2u, 3u, 20u, 32u, 33u}) ASSERT_EQ(scardmgr_read_sectors(0, buf, 100, n), 0);
    ASSERT_EQ(scardmgr_write_sectors(0, buf, 100, 20), 0);
    // 40000 sectors is past the last counter's 2^15.
    std::vector<uint8_t> big(40000 * SECTOR);
    ASSERT_EQ(scardmgr_read_sectors(0, big.data(), 0, 40000), 0);
    uint32_t rd_ms, wr_ms;
    ASSERT_EQ(scardmgr_iostat_get(0, &g_rd_bytes, &g_wr_bytes, &rd_ms, &wr_ms, g_rd_hist, g_wr_hist), 0);
    scardmgr_iostat_ctrl(0, 0);
    g_stat_off = scardmgr_iostat_get(0, &g_rd_bytes, &g_wr_bytes, &rd_ms, &wr_ms, g_rd_hist, g_wr_hist);
  }));
  uint32_t want_rd[16] = {1, 1, 1, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint32_t want_wr[16] = {0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::vector<uint32_t>(g_rd_hist, g_rd_hist + 16), std::vector<uint32_t>(want_rd, want_rd + 16));
  EXPECT_EQ(std::vector<uint32_t>(g_wr_hist, g_wr_hist + 16), std::vector<uint32_t>(want_wr, want_wr + 16));
  EXPECT_EQ(g_rd_bytes, (1 + 2 + 3 + 20 + 32 + 33 + 40000) * 512ull);
  EXPECT_EQ(g_wr_bytes, 20 * 512ull);
  EXPECT_EQ(g_stat_off, -1) << "statistics switched off are not read";
}

// ---- Formatting ----

struct format_case {
  friend void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }
  const char* name;
  uint32_t mb;
  const char* options;
  int32_t type;
  uint32_t fat_bits;
};

struct Format : ::testing::TestWithParam<format_case> {};

format_case g_fmt;
int g_fmt_result, g_file_ok;

TEST_P(Format, GivesAVolumeFsckAndMtoolsAccept) {
  g_fmt = GetParam();
  make_partition(g_fmt.mb);
  ASSERT_TRUE(run([] {
    g_fmt_result = ff_format('a', g_fmt.options);
    FF_FILE* f = ff_fopen("a:\\f.txt", "w");
    g_file_ok = f && ff_fwrite("x\n", 1, 2, f) == 2 && ff_fclose(f) == 0;
  }));
  ASSERT_EQ(g_fmt_result, 0);
  EXPECT_TRUE(g_file_ok);
  EXPECT_EQ(g_dev.part_type[0], g_fmt.type);
  const uint8_t* mbr = g_part.disk.data.data();
  ASSERT_EQ(mbr[510], 0x55);
  ASSERT_EQ(mbr[0x1c2], g_fmt.type);
  uint32_t start = storage_util::get_le32(mbr + 0x1c6);
  ASSERT_GT(start, 0u);
  EXPECT_EQ(start + storage_util::get_le32(mbr + 0x1ca), g_part.disk.sectors()) << "the volume fills the partition";
  const uint8_t* bs = mbr + size_t(start) * SECTOR;
  EXPECT_EQ(fat_boot_sector_type(bs), g_fmt.type == 4 ? 6 : g_fmt.type);
  // The data area begins on a cluster boundary of the partition.
  uint32_t spc = bs[13], reserved = storage_util::get_le16(bs + 14);
  uint32_t fat = storage_util::get_le16(bs + 22) ? storage_util::get_le16(bs + 22) : storage_util::get_le32(bs + 36);
  uint32_t root = storage_util::get_le16(bs + 17) * 32 / SECTOR;
  EXPECT_EQ((start + reserved + 2 * fat + root) % spc, 0u);
  fsck_result fsck = run_fsck(g_part.disk, start);
  EXPECT_TRUE(fsck.clean) << fsck.output;
  EXPECT_EQ(mtools_read(g_part.disk, "f.txt", start), "x\n");
}

INSTANTIATE_TEST_SUITE_P(Flprf, Format,
                         ::testing::Values(format_case{"fat12_2mb", 2, "", 1, 12},
                                           format_case{"fat16_small_16mb", 16, "", 4, 16},
                                           format_case{"fat16_100mb", 100, "", 6, 16},
                                           format_case{"fat32_option_40mb", 40, "FAT32", 11, 32},
                                           format_case{"fat16_spc16_100mb", 100, "FAT16,spc16", 6, 16}),
                         [](const ::testing::TestParamInfo<format_case>& i) { return std::string(i.param.name); });

}   // namespace

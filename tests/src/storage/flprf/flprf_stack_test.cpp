// Drive a: of the running camera on the whole storage stack: storage start-up with the NAND driver and
// the translation layer on the board's NAND controller and chip models, as the camera starts them. A
// blank NAND is formatted at start-up; the partition's sectors, read back through the card manager's
// slot 0 into a host image, are judged by fsck.fat and mtools; the chip model's counters judge the
// FSInfo cache.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chips/nand_chip.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "src/storage/ff.h"
#include "src/storage/flprf/flprf.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_start.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/drivers/soc/rct.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t RUN = 256;

struct card_event {
  int slot, event;
};
std::vector<card_event> g_events;
std::function<void()> g_body;
bool g_done;

void listener(int slot, int event) { g_events.push_back({slot, event}); }

void first_task(VP_INT) {
  mem_map_init();
  mem_pools_init();
  drivers_init();
  scardmgr_init();
  scardmgr_add_listener(listener);
  prf2_init();
  ff_init();
  fio_init();
  g_body();
  g_done = true;
}

// The chip kind: smaller ones than the board's default keep the partition erase at start-up short.
bool run_camera(const char* chip, const std::function<void()>& body, uint64_t limit_ms = 120000) {
  if (!nand_chip_choose(chip)) return false;
  g_body = body;
  g_done = false;
  g_events.clear();
  drv_options opt;
  opt.debug_print = getenv("FLPRF_DEBUG_PRINT") != nullptr;
  drv_boot(first_task, 0, opt);
  for (uint64_t t = 0; t < limit_ms && !g_done; t += 50) drv_run_ms(50);
  return g_done;
}

bool wait_event(int slot, int event, uint64_t timeout_ms) {
  for (uint64_t t = 0; t < timeout_ms; t += 10) {
    for (const card_event& e : g_events)
      if (e.slot == slot && e.event == event) return true;
    dly_tsk(10);
  }
  return false;
}

bool write_file(const char* path, const std::string& text) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return false;
  bool ok = ff_fwrite(text.data(), 1, text.size(), f) == int64_t(text.size());
  return ff_fclose(f) == 0 && ok;
}

// The partition's sectors up to 'upto' through slot 0; the rest of the image stays zero (nothing there
// is in use on a fresh volume).
mem_disk g_image;
bool read_partition(uint32_t upto) {
  uint32_t total = nftl_api_get_total_sectors(3);
  if (!total) return false;
  g_image.data.assign(size_t(total) * SECTOR, 0);
  void *aligned = nullptr, *raw = nullptr;
  if (get_align_buf(&aligned, &raw, RUN * SECTOR, 32, 1) != 0) return false;
  auto* buf = static_cast<uint8_t*>(aligned);
  bool ok = true;
  for (uint32_t s = 0; s < upto && s < total && ok; s += RUN) {
    uint32_t n = std::min({RUN, upto - s, total - s});
    ok = scardmgr_read_sectors(0, buf, s, n) == 0;
    if (ok) memcpy(g_image.data.data() + size_t(s) * SECTOR, buf, size_t(n) * SECTOR);
  }
  rel_align_buf(raw, 1);
  return ok;
}

// Sectors from 0 to the end of the first 'clusters' data clusters of the volume in the image.
uint32_t volume_extent(uint32_t clusters) {
  const uint8_t* mbr = g_image.data.data();
  uint32_t start = storage_util::get_le32(mbr + 0x1c6);
  const uint8_t* bs = mbr + size_t(start) * SECTOR;
  uint32_t fat = storage_util::get_le16(bs + 22) ? storage_util::get_le16(bs + 22) : storage_util::get_le32(bs + 36);
  uint32_t root = storage_util::get_le16(bs + 17) * 32 / SECTOR;
  return start + storage_util::get_le16(bs + 14) + 2 * fat + root + clusters * bs[13];
}

int32_t g_type;
bool g_ready, g_read_ok, g_files_ok;
int g_kind;

TEST(FlprfStack, ABlankNandIsFormattedAtStartUpAndHoldsAVolumeFsckAccepts) {
  ASSERT_TRUE(run_camera("K9F1208", [] {
    g_ready = wait_event(0, SCARDMGR_EV_READY, 60000);
    if (!g_ready) return;
    g_type = nand_get_dev()->part_type[0];
    g_kind = ff_get_kind(0);
    g_files_ok = write_file("a:\\hello.txt", "hello flash\n") && ff_mkdir("a:\\dir") >= 0 &&
                 write_file("a:\\dir\\inner.txt", std::string(5000, 'z'));
    // The system area first, to find where the data area ends; then everything up to the files.
    g_read_ok = read_partition(4096) && read_partition(volume_extent(64));
  }));
  ASSERT_TRUE(g_ready);
  EXPECT_GT(g_type, 0);
  EXPECT_EQ(g_kind, int(FF_KIND_FAT));
  EXPECT_TRUE(g_files_ok);
  ASSERT_TRUE(g_read_ok);
  uint32_t start = storage_util::get_le32(g_image.data.data() + 0x1c6);
  fsck_result fsck = run_fsck(g_image, start);
  EXPECT_TRUE(fsck.clean) << fsck.output;
  EXPECT_EQ(mtools_read(g_image, "hello.txt", start), "hello flash\n");
  EXPECT_EQ(mtools_read(g_image, "dir/inner.txt", start), std::string(5000, 'z'));
}

uint64_t g_programs[3];

TEST(FlprfStack, FsinfoWritesStayOffTheFlashUntilTheHundredAndFirst) {
  ASSERT_TRUE(run_camera("ECF1801D", [] {
    g_ready = wait_event(0, SCARDMGR_EV_READY, 60000);
    if (!g_ready) return;
    if (ff_format('a', "FAT32") != 0) return;
    g_type = nand_get_dev()->part_type[0];
    if (scardmgr_fsi_cache_set(0, 2) != 0) return;
    uint8_t boot[SECTOR];
    scardmgr_get_slot(0)->boot_sector(boot);
    uint32_t fsi = storage_util::get_le32(boot + 28) + 1;
    void *aligned = nullptr, *raw = nullptr;
    if (get_align_buf(&aligned, &raw, SECTOR, 32, 1) != 0) return;
    auto* buf = static_cast<uint8_t*>(aligned);
    if (scardmgr_read_sectors(0, buf, fsi, 1) != 0) return;
    PDM_DISK* disk = flprf_disk();
    uint32_t done = 0;
    g_programs[0] = nand_chip_stats().page_programs;
    for (uint32_t i = 0; i < 100; i++) {
      storage_util::put_le32(buf + 488, i);
      disk->p_func->physical_write(disk, buf, fsi, 1, &done);
    }
    g_programs[1] = nand_chip_stats().page_programs;
    disk->p_func->physical_write(disk, buf, fsi, 1, &done);
    g_programs[2] = nand_chip_stats().page_programs;
  }));
  ASSERT_TRUE(g_ready);
  EXPECT_EQ(g_type, 11);
  EXPECT_EQ(g_programs[1], g_programs[0]) << "a hundred FSInfo writes leave the flash untouched";
  EXPECT_GT(g_programs[2], g_programs[1]) << "the hundred and first reaches it";
}

}   // namespace

// Volumes that mkfs.fat makes mount, with and without a partition table, and what the library
// writes is accepted by fsck.fat and read back by mtools.
#include "fat_image.h"

#include <gtest/gtest.h>

namespace {

struct layout {
  const char* name;
  uint32_t kb;
  const char* opts;
  int bits;
  uint32_t mbr;
};

const layout kLayouts[] = {
    {"fat12", 2048, "-F 12", 12, 0},       {"fat12_mbr", 2048, "-F 12", 12, 63},
    {"fat16", 8192, "-F 16 -s 2", 16, 0},  {"fat16_mbr", 8192, "-F 16 -s 1", 16, 2048},
    {"fat32", 34816, "-F 32 -s 1", 32, 0}, {"fat32_mbr", 36864, "-F 32 -s 1", 32, 2048},
};

class MountTest : public ::testing::TestWithParam<layout> {};

TEST_P(MountTest, WrittenFileIsFsckCleanAndReadsBackWithMtools) {
  const layout& l = GetParam();
  mem_disk d = make_image(l.kb, l.opts, l.mbr);
  fat_blockdev dev = d.dev();
  fat_volume* v;
  ASSERT_EQ(fat_mount(&v, &dev), 0);
  fat_volume_info info;
  fat_get_info(v, &info);
  EXPECT_EQ(info.fat_bits, l.bits);
  EXPECT_EQ(info.partition_start, l.mbr);
  EXPECT_EQ(info.fat_count, 2u);
  std::vector<uint8_t> data = pattern_bytes(10000, 7);
  fat_file* f;
  ASSERT_EQ(fat_open(v, u"\\Hello World.bin", FAT_O_WRITE | FAT_O_CREATE | FAT_O_TRUNC, &f), 0);
  ASSERT_EQ(fat_write(f, data.data(), 3333), 3333);
  ASSERT_EQ(fat_write(f, data.data() + 3333, 6667), 6667);
  ASSERT_EQ(fat_close(f), 0);
  ASSERT_EQ(fat_unmount(v), 0);
  fsck_result r = run_fsck(d, l.mbr);
  EXPECT_TRUE(r.clean) << r.output;
  std::string back = mtools_read(d, "/Hello World.bin", l.mbr);
  EXPECT_EQ(md5_of(std::vector<uint8_t>(back.begin(), back.end())), md5_of(data)) << back.size();
}

INSTANTIATE_TEST_SUITE_P(Layouts, MountTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(MountTest, RefusesMediumWithoutFatVolume) {
  mem_disk d;
  d.data.assign(1 << 20, 0);
  fat_blockdev dev = d.dev();
  fat_volume* v;
  EXPECT_EQ(fat_mount(&v, &dev), -FAT_ENOEXEC);
  // A boot sector whose sizes run past the medium is refused, not followed.
  d = make_image(2048, "-F 12");
  d.data.resize(1 << 20);
  dev = d.dev();
  EXPECT_EQ(fat_mount(&v, &dev), -FAT_ENOEXEC);
}

}   // namespace

#include "platform/fat/prfile2.h"

namespace {

// A handle kept across a card change fails, and a new file opened after the change does not get
// its record; nothing written through the old handle reaches the medium.
TEST(MediaChangeTest, HandleFromAnEjectedCardFailsAndTouchesNothing) {
  mem_disk d = make_image(4096, "-F 16 -s 1");
  pf_attach_mem(&d);
  PF_FILE* old = pf_fopen("d:\\OLD.BIN", "w");
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(pf_fwrite("abc", 1, 3, old), 3u);
  ASSERT_EQ(pdm_media_ejected(pf_mem_disk()), 0);
  ASSERT_EQ(pdm_media_inserted(pf_mem_disk()), 0);
  PF_FILE* fresh = pf_fopen("d:\\NEW.BIN", "w");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(pf_fwrite("xyz", 1, 3, old), 0u);
  EXPECT_EQ(pf_errnum(), FAT_EBADF);
  EXPECT_LT(pf_fclose(old), 0);
  ASSERT_EQ(pf_fwrite("new", 1, 3, fresh), 3u);
  ASSERT_EQ(pf_fclose(fresh), 0);
  ASSERT_EQ(pf_unmount('d', 0), 0);
  EXPECT_EQ(mtools_read(d, "/NEW.BIN"), "new");
  EXPECT_EQ(mtools_read(d, "/OLD.BIN"), "abc");
  fsck_result r = run_fsck(d);
  EXPECT_TRUE(r.clean) << r.output;
}

// A card that refuses writes for a while: the calls made meanwhile fail, but none leaves the file
// registered as open, so once the card takes writes again the file opens for writing.
TEST(MediaChangeTest, AnOpenFailedByRefusedWritesLeavesTheFileFree) {
  mem_disk d = make_image(4096, "-F 16 -s 1");
  pf_attach_mem(&d);
  PF_FILE* f = pf_fopen("d:\\IDX.BIN", "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(pf_fwrite("abc", 1, 3, f), 3u);
  d.refuse_writes = true;
  std::vector<uint8_t> more = pattern_bytes(4096, 1);
  EXPECT_LT(pf_fwrite(more.data(), 1, uint32_t(more.size()), f), more.size());
  EXPECT_LT(pf_fclose(f), 0);
  PF_FILE* ro = pf_fopen("d:\\IDX.BIN", "r");
  EXPECT_EQ(ro, nullptr) << "the commit of the change left over fails";
  if (ro) pf_fclose(ro);
  d.refuse_writes = false;
  PF_FILE* g = pf_fopen("d:\\IDX.BIN", "r+");
  ASSERT_NE(g, nullptr) << "error " << pf_errnum();
  ASSERT_EQ(pf_fwrite("xyz", 1, 3, g), 3u);
  ASSERT_EQ(pf_fclose(g), 0);
  ASSERT_EQ(pf_unmount('d', 0), 0);
  EXPECT_EQ(mtools_read(d, "/IDX.BIN"), "xyz");
  fsck_result r = run_fsck(d);
  EXPECT_TRUE(r.clean) << r.output;
}

// An unmounted drive stays unmounted: no call mounts it again behind the caller (a USB host may own
// the medium), until pf_mount or a new medium. Nothing reaches the medium meanwhile.
struct held_case {
  const char* name;
  bool before_any_use;   // unmounted before anything mounted it
  int (*release)();      // what ends the unmount
};
const held_case kHeld[] = {
    {"mount", false, [] { return pf_mount('d'); }},
    {"mount_before_use", true, [] { return pf_mount('d'); }},
    {"new_medium", false, [] { return pdm_media_inserted(pf_mem_disk()); }},
    {"eject_and_insert", true, [] { return pdm_media_ejected(pf_mem_disk()) | pdm_media_inserted(pf_mem_disk()); }},
};
class UnmountHeld : public ::testing::TestWithParam<held_case> {};

TEST_P(UnmountHeld, UntilMountedOrANewMedium) {
  const held_case& c = GetParam();
  mem_disk d = make_image(2048, "-F 12");
  pf_attach_mem(&d);
  if (!c.before_any_use) {
    ASSERT_EQ(pf_mkdir("d:\\BEFORE"), 0);
  }
  ASSERT_EQ(pf_unmount('d', 1), 0);
  std::vector<uint8_t> image = d.data;
  EXPECT_EQ(pf_fopen("d:\\X.BIN", "w"), nullptr);
  EXPECT_EQ(pf_errnum(), FAT_EIO);
  EXPECT_NE(pf_mkdir("d:\\WHILE"), 0);
  EXPECT_TRUE(d.data == image) << "nothing written while unmounted";
  ASSERT_EQ(c.release(), 0);
  EXPECT_EQ(pf_mkdir("d:\\AFTER"), 0);
  ASSERT_EQ(pf_unmount('d', 0), 0);
  std::string listing;
  run_cmd("mdir -b -i '" + write_image(d, "held.img") + "' ::/", &listing);
  EXPECT_NE(listing.find("AFTER"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("WHILE"), std::string::npos) << listing;
  EXPECT_TRUE(run_fsck(d).clean);
}

INSTANTIATE_TEST_SUITE_P(Releases, UnmountHeld, ::testing::ValuesIn(kHeld),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace

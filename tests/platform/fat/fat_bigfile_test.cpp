// A file of 4 GB - 1 on a FAT32 volume of 4.2 GB: the last byte can be written, the next one is
// refused with "Over file size limit", and fsck.fat and mtools see the chain and the size. The medium keeps only the
// sectors that are not all zeros, so that the test needs no 4 GB of memory.
#include "fat_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr uint64_t kBytes = 4300ull << 20;

struct sparse_disk {
  std::unordered_map<uint32_t, std::array<uint8_t, 512>> s;
  static int rd(void* ctx, uint8_t* buf, uint32_t sector, uint32_t count) {
    auto* d = static_cast<sparse_disk*>(ctx);
    for (uint32_t i = 0; i < count; i++) {
      auto it = d->s.find(sector + i);
      if (it == d->s.end())
        std::memset(buf + i * 512, 0, 512);
      else
        std::memcpy(buf + i * 512, it->second.data(), 512);
    }
    return 0;
  }
  static int wr(void* ctx, const uint8_t* buf, uint32_t sector, uint32_t count) {
    auto* d = static_cast<sparse_disk*>(ctx);
    static const uint8_t zero[512] = {};
    for (uint32_t i = 0; i < count; i++) {
      if (std::memcmp(buf + i * 512, zero, 512) == 0)
        d->s.erase(sector + i);
      else
        std::memcpy(d->s[sector + i].data(), buf + i * 512, 512);
    }
    return 0;
  }
  static uint32_t count(void*) { return uint32_t(kBytes / 512); }
  static uint32_t size(void*) { return 512; }
};

TEST(BigFileTest, FourGigabytesMinusOneAndNotAByteMore) {
  std::string path = scratch_dir() + "/big.img";
  std::string out;
  ASSERT_EQ(run_cmd("mkfs.fat -C -F 32 -s 64 '" + path + "' " + std::to_string(kBytes / 1024), &out), 0) << out;
  sparse_disk d;
  {
    // The volume's structures lie in its first megabytes.
    int fd = open(path.c_str(), O_RDONLY);
    uint8_t buf[512];
    for (uint32_t sec = 0; sec < 16384; sec++) {
      ASSERT_EQ(pread(fd, buf, 512, off_t(sec) * 512), 512);
      sparse_disk::wr(&d, buf, sec, 1);
    }
    close(fd);
  }
  fat_blockdev dev{&d, sparse_disk::rd, sparse_disk::wr, sparse_disk::count, sparse_disk::size};
  fat_volume* v;
  ASSERT_EQ(fat_mount(&v, &dev), 0);
  fat_file* f;
  ASSERT_EQ(fat_open(v, u"\\huge.bin", FAT_O_READ | FAT_O_WRITE | FAT_O_CREATE, &f), 0);
  ASSERT_EQ(fat_seek(f, 0xfffffff0u), 0);
  const char tail[] = "the last bytes!";   // 15 characters
  ASSERT_EQ(fat_write(f, tail, 15), 15);
  EXPECT_EQ(fat_size(f), 0xffffffffu);
  EXPECT_EQ(fat_write(f, "x", 1), -FAT_EFBIG);
  ASSERT_EQ(fat_seek(f, 0xfffffff0u), 0);
  char back[16] = {};
  ASSERT_EQ(fat_read(f, back, 100), 15);
  EXPECT_STREQ(back, tail);
  ASSERT_EQ(fat_close(f), 0);
  fat_entry_info info;
  ASSERT_EQ(fat_stat(v, u"\\HUGE.BIN", &info), 0);
  EXPECT_EQ(info.size, 0xffffffffu);

  ASSERT_EQ(fat_unmount(v), 0);
  // The judge sees the same medium: a sparse file with the sectors the library left.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_EQ(ftruncate(fd, off_t(kBytes)), 0);
  for (auto& kv : d.s) ASSERT_EQ(pwrite(fd, kv.second.data(), 512, off_t(kv.first) * 512), 512);
  close(fd);
  // fsck.fat 4.2 counts a chain's bytes in 32 bits: a chain of exactly 4 GB shows as "0 bytes".
  // It must follow that chain whole (131072 clusters and the root's one in use) and find nothing
  // else; mtools must show the size.
  fsck_result r = run_fsck_file(path);
  EXPECT_NE(r.output.find(" 131073/"), std::string::npos) << r.output;
  std::vector<std::string> want_bad = {"/HUGE.BIN", "  File size is 4294967295 bytes, cluster chain length is 0 bytes.",
                                       "  Truncating file to 0 bytes."};
  EXPECT_EQ(r.bad_lines, want_bad) << r.output;
  run_cmd("mdir -i '" + path + "' ::/", &out);
  EXPECT_NE(out.find("huge     bin  4294967295"), std::string::npos) << out;
  unlink(path.c_str());
}

}   // namespace

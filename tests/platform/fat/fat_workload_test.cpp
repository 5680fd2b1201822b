// A table-driven workload through the pf_ calls on FAT12, FAT16 and FAT32: fsck.fat must find the
// volume clean and mtools must read every file as it was written; files that mtools puts on the
// volume read back through the library.
#include "fat_image.h"
#include "platform/fat/prfile2.h"

#include <gtest/gtest.h>

namespace {

// Runs two opposite checks on a volume of each kind in kKinds. In the first, the steps of
// workload() go through apply_step, which works on the mounted volume and on a model of what it
// should hold; after the unmount, fsck and mtools judge the image against that model. In the
// second, mtools fills an image file on the host, its bytes are loaded into the memory disk before
// that is attached, and the library's reads are compared by MD5 with the generated patterns.
struct volume_kind {
  const char* name;
  uint32_t kb;
  const char* opts;
  // Must agree with the -s value in opts, as nothing derives one from the other: 8 sectors of 512
  // bytes are 4096. The model takes its cluster size from here.
  uint32_t cluster_bytes;
};

// The sizes keep each cluster count within its FAT type: about 2048 clusters for fat12 (limit
// 4084), about 8192 for fat16, and over 68000 for fat32, which needs at least 65525.
const volume_kind kKinds[] = {
    {"fat12", 8192, "-F 12 -s 8", 4096},
    {"fat16", 16384, "-F 16 -s 4", 2048},
    {"fat32", 34816, "-F 32 -s 1", 512},
};

// The order matters, since later steps build on earlier ones: lower.txt is 12 bytes, grows to 9012
// by the append, and the overwrite of 100 bytes at 9010 then leaves it 9110 long.
std::vector<wstep> workload() {
  std::vector<wstep> w = {
      {wop::mkdir, u"DCIM"},
      {wop::mkdir, u"DCIM\\100MEDIA"},
      {wop::mkdir, u"a"},
      {wop::mkdir, u"a\\b"},
      {wop::mkdir, u"a\\b\\c"},
      {wop::mkdir, u"a\\b\\c\\deep directory name"},
      {wop::write, u"a\\b\\c\\deep directory name\\leaf.bin", {}, 70001, 0, 1},
      {wop::write, u"DCIM\\100MEDIA\\MOV_0001.MP4", {}, 300000, 0, 2},
      {wop::write, u"A rather long file name, with spaces and dots.tar.gz", {}, 4097, 0, 3},
      {wop::write, u"\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d.txt", {}, 1234, 0, 4},
      {wop::write, u"\uc0ac\uc9c4 \u7167\u7247 photo.jpg", {}, 513, 0, 5},
      {wop::write, u"Caf\u00e9 cr\u00e8me.txt", {}, 100, 0, 6},
      {wop::write, u"lower.txt", {}, 12, 0, 7},
      {wop::write, u"MiXeD.TxT", {}, 0, 0, 8},
      {wop::write, u"empty", {}, 0, 0, 9},
      {wop::append, u"lower.txt", {}, 9000, 0, 10},
      {wop::overwrite, u"DCIM\\100MEDIA\\MOV_0001.MP4", {}, 5000, 123457, 11},
      {wop::overwrite, u"lower.txt", {}, 100, 9010, 12},   // runs past the end
      {wop::overwrite, u"empty", {}, 10, 3000, 13},        // a hole before it reads as zeros
      {wop::write, u"to be removed.dat", {}, 20000, 0, 14},
      {wop::write, u"renamed later.dat", {}, 3000, 0, 15},
      {wop::rename, u"renamed later.dat", u"Renamed Now.dat"},
      {wop::rename, u"Renamed Now.dat", u"a\\b\\moved here.dat"},
      {wop::rename, u"a\\b\\c", u"DCIM\\c moved"},
      {wop::remove, u"to be removed.dat"},
      {wop::write, u"protected.txt", {}, 777, 0, 16},
      {wop::set_readonly, u"protected.txt"},
      {wop::refuse_remove, u"protected.txt"},
      {wop::write, u"MiXeD.TxT", {}, 4000, 0, 17},
      {wop::truncate, u"DCIM\\100MEDIA\\MOV_0001.MP4"},
      {wop::write, u"DCIM\\100MEDIA\\MOV_0001.MP4", {}, 10000, 0, 18},
  };
  // 1000 files in one directory, long names that share their first characters.
  w.push_back({wop::mkdir, u"many"});
  // Every seventh file has 600 to 1594 bytes, so it needs several 512-byte clusters; the others
  // have 0 to 39 bytes, and some, such as number 40, are empty.
  for (uint32_t i = 0; i < 1000; i++) {
    std::string n = "many\\clip number " + std::to_string(i) + ".mov";
    w.push_back({wop::write, u16(n), {}, i % 7 == 0 ? 600 + i : i % 40, 0, 100 + i});
  }
  // Removes 112 of the 1000 files, numbers 0, 9, up to 999, which leaves gaps spread through the
  // directory.
  for (uint32_t i = 0; i < 1000; i += 9)
    w.push_back({wop::remove, u16("many\\clip number " + std::to_string(i) + ".mov")});
  return w;
}

class WorkloadTest : public ::testing::TestWithParam<volume_kind> {};

TEST_P(WorkloadTest, FsckCleanAndMtoolsReadsEveryFile) {
  const volume_kind& k = GetParam();
  mem_disk d = make_image(k.kb, k.opts);
  pf_attach_mem(&d);
  wmodel m;
  m.cluster_bytes = k.cluster_bytes;
  for (const wstep& s : workload()) {
    std::string e = apply_step(s, m);
    // Stops at the first failed step, because the steps after it may depend on its result.
    ASSERT_EQ(e, "") << utf8(s.a);
  }
  ASSERT_EQ(pf_unmount('d', 0), 0);
  fsck_result r = run_fsck(d);
  EXPECT_TRUE(r.clean) << r.output;
  size_t files = 0;
  EXPECT_EQ(check_with_mtools(d, m, {}, 0, &files), "");
  // Equal counts also rule out a removed file that is still present.
  EXPECT_EQ(files, m.files.size()) << "files mcopy found in the image";
}

TEST_P(WorkloadTest, FilesPutByMtoolsReadBackThroughTheLibrary) {
  const volume_kind& k = GetParam();
  mem_disk d = make_image(k.kb, k.opts);
  std::string dir = scratch_dir();
  struct put {
    std::string host, target;
    uint32_t size;
  } puts[] = {
      {"one.bin", "/ONE.BIN", 1},
      {"big.bin", "/Big File From The Host.bin", 200000},
      {"odd.bin", "/odd.bin", 4097},
      {"cjk.bin", "/\xe5\x86\x99\xe7\x9c\x9f.jpg", 3000},
  };
  // Everything goes onto one image file with mtools, which then becomes the medium.
  std::string img = write_image(d, "put.img");
  ASSERT_EQ(run_cmd("mmd -i '" + img + "' ::/sub ::/sub/inner"), 0);
  std::vector<std::pair<std::string, std::string>> all;
  for (auto& p : puts) all.push_back({p.host, p.target});
  all.push_back({"inner.bin", "/sub/inner/Deep.bin"});
  for (auto& [host, target] : all) {
    uint32_t size = 5000, seed = 99;
    // For the files in puts the size doubles as the pattern seed; inner.bin matches none and keeps
    // 5000 and 99. The expectations below repeat these pairs.
    for (auto& p : puts)
      if (p.host == host) size = seed = p.size;
    std::vector<uint8_t> b = pattern_bytes(size, seed);
    FILE* f = fopen((dir + "/" + host).c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    ASSERT_EQ(run_cmd("mcopy -i '" + img + "' '" + dir + "/" + host + "' '::" + target + "'"), 0);
  }
  FILE* in = fopen(img.c_str(), "rb");
  ASSERT_EQ(fread(d.data.data(), 1, d.data.size(), in), d.data.size());
  fclose(in);
  pf_attach_mem(&d);
  // A failed open gives an empty vector, which shows up as a digest mismatch because every
  // expected file has at least one byte.
  auto read_all = [](const std::u16string& path) {
    std::vector<uint8_t> out;
    PF_FILE* f = pf_fopen_w(path.c_str(), u"r");
    if (!f) return out;
    // An odd size, so reads after the first start off sector boundaries: 200000 bytes take 66 full
    // reads and one of 1934.
    uint8_t buf[3001];
    uint32_t n;
    while ((n = pf_fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    pf_fclose(f);
    return out;
  };
  EXPECT_EQ(md5_of(read_all(u"d:\\ONE.BIN")), md5_of(pattern_bytes(1, 1)));
  // Spelled in another case than mtools was given, so the lookup must ignore case.
  EXPECT_EQ(md5_of(read_all(u"d:\\big file from the host.BIN")), md5_of(pattern_bytes(200000, 200000)));
  EXPECT_EQ(md5_of(read_all(u"d:\\odd.bin")), md5_of(pattern_bytes(4097, 4097)));
  EXPECT_EQ(md5_of(read_all(u"d:\\\u5199\u771f.jpg")), md5_of(pattern_bytes(3000, 3000)));
  EXPECT_EQ(md5_of(read_all(u"d:\\sub\\inner\\Deep.bin")), md5_of(pattern_bytes(5000, 99)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkloadTest, ::testing::ValuesIn(kKinds),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace

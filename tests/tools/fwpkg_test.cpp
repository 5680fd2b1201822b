// The build's firmware outputs judged from outside: the microcode blobs against the layout the DSP model
// checks, the DSP partition image's records against the Debian crc32 tool, the card's firmware file and
// the flash programmer's package against the shared layout, and the ROM file-system builder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dsp/ucode_blob.h"
#include "src/storage/fw_format.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t le32(const bytes& b, size_t off) { return ucode::get_le32(&b[off]); }

// The Debian crc32 tool's verdict on a byte range, as a number.
uint32_t tool_crc(const bytes& b, size_t off, size_t len) {
  std::string tmp = scratch_dir("crc_range") + "/range.bin";
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(&b[off]), std::streamsize(len));
  return uint32_t(std::stoul(host_shell("crc32 " + tmp), nullptr, 16));
}

const std::string UCODE = std::string(SOURCE_DIR) + "/ucode/k7t_60/";
const std::string FW = std::string(FW_DIR) + "/";

}   // namespace

TEST(UcodeBlob, CommittedBlobsAreTheGeneratorsAndPassTheModelsCheck) {
  for (const ucode::ucode_file& f : ucode::UCODE_FILES) {
    bytes b = slurp(UCODE + f.name);
    EXPECT_EQ(b, ucode::make_blob(f.kind, f.size, ucode::UCODE_VERSION, ucode::UCODE_DATE)) << f.name;
    EXPECT_EQ(ucode::check_blob(b, f.kind), ucode::BLOB_OK) << f.name;
    EXPECT_LE(b.size(), f.max);
    EXPECT_EQ(le32(b, 0x20), 0x00010000u);   // version 1.0 where the boot chain and the DSP boot read it
    EXPECT_EQ(le32(b, 0x24), (2026u << 16) | (12u << 8) | 1u);
  }
}

TEST(UcodeBlob, DamagedBlobsAreRefusedByKind) {
  const ucode::ucode_file& f = ucode::UCODE_FILES[ucode::UCODE_KIND_CODE];
  bytes good = slurp(UCODE + f.name);
  struct {
    const char* what;
    void (*spoil)(bytes&);
    uint32_t kind;
    ucode::blob_check want;
  } cases[] = {
      {"one payload bit flipped", [](bytes& b) { b[0x1234] ^= 0x10; }, ucode::UCODE_KIND_CODE, ucode::BLOB_BAD_SUM},
      {"cut short", [](bytes& b) { b.resize(b.size() / 2); }, ucode::UCODE_KIND_CODE, ucode::BLOB_TOO_SHORT},
      {"header only", [](bytes& b) { b.resize(0x20); }, ucode::UCODE_KIND_CODE, ucode::BLOB_TOO_SHORT},
      {"foreign magic", [](bytes& b) { b[0] ^= 1; }, ucode::UCODE_KIND_CODE, ucode::BLOB_BAD_MAGIC},
      {"memd where code belongs", [](bytes&) {}, ucode::UCODE_KIND_MEMD, ucode::BLOB_BAD_KIND},
      {"length past its room", [](bytes& b) { ucode::put_le32(&b[8], 0xb9c04); }, ucode::UCODE_KIND_CODE,
       ucode::BLOB_BAD_LENGTH},
      {"odd length", [](bytes& b) { ucode::put_le32(&b[8], 0x8001); }, ucode::UCODE_KIND_CODE, ucode::BLOB_BAD_LENGTH},
  };
  for (auto& c : cases) {
    bytes b = good;
    c.spoil(b);
    EXPECT_EQ(ucode::check_blob(b, c.kind), c.want) << c.what;
  }
  // A copy into a larger room (the loader's destination) still checks: the length word decides.
  bytes room = good;
  room.resize(f.max, 0xee);
  EXPECT_EQ(ucode::check_blob(room, f.kind), ucode::BLOB_OK);
}

TEST(DspImage, ThreeRecordsFromOffset0x50WithTheToolsCrc) {
  bytes img = slurp(FW + "dsp.bin");
  ASSERT_GE(img.size(), 0x50u);
  uint32_t off = 0x50;
  for (uint32_t k = 0; k < 3; k++) {
    bytes blob = slurp(UCODE + ucode::UCODE_FILES[k].name);
    size_t r = 16 * k;
    EXPECT_EQ(le32(img, r), off) << k;
    EXPECT_EQ(le32(img, r + 4), blob.size()) << k;
    EXPECT_EQ(le32(img, r + 8), tool_crc(img, off, blob.size())) << k;
    EXPECT_EQ(le32(img, r + 12), 0xffffffffu);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), img.begin() + off)) << k;
    off += uint32_t(blob.size());
  }
  for (size_t i = 0x30; i < 0x50; i++) EXPECT_EQ(img[i], 0xff) << i;
  EXPECT_EQ(img.size(), off);   // the last offset plus the last size
}

// Both the card's firmware file and the programmer's package: every present image on a 2048 boundary,
// its header's length and crc32 what the Debian tool finds, the header fields from the shared layout.
static void check_images(const bytes& f, const bytes& bounds_area, size_t bounds_off) {
  uint32_t last_end = 0;
  int present = 0;
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    uint32_t begin = le32(bounds_area, bounds_off + 8 * s), end = le32(bounds_area, bounds_off + 8 * s + 4);
    if (begin == 0 && end == 0) continue;
    present++;
    SCOPED_TRACE(fwfmt::SLOTS[s].what);
    EXPECT_EQ(begin % fwfmt::ALIGN, 0u);
    EXPECT_GE(begin, last_end);
    ASSERT_LE(end, f.size());
    ASSERT_GT(end, begin + fwfmt::IMG_HDR_SIZE);
    EXPECT_EQ(le32(f, begin + 0x18), fwfmt::IMG_MAGIC);
    EXPECT_EQ(le32(f, begin + 0x0c), end - begin - 256);
    EXPECT_EQ(le32(f, begin + 0x00), tool_crc(f, begin + 256, end - begin - 256));
    EXPECT_EQ(le32(f, begin + 0x10), fwfmt::SLOTS[s].mem_addr);
    EXPECT_EQ(le32(f, begin + 0x14), fwfmt::SLOTS[s].flag);
    EXPECT_NE(le32(f, begin + 0x04), 0u);
    EXPECT_NE(le32(f, begin + 0x08), 0u);
    last_end = end;
  }
  EXPECT_EQ(present, 5);   // bst, bld, pri, rom, dsp
}

TEST(FirmwareFile, HeaderBoundsPartitionInfoAndImages) {
  bytes f = slurp(FW + "firmware.bin");
  ASSERT_GE(f.size(), 2048u);
  EXPECT_EQ(f.size() % 2048, 0u);
  EXPECT_EQ(le32(f, 0x38), fwfmt::FILE_PI_MAGIC);
  for (int id = 0; id < 9; id++) EXPECT_EQ(le32(f, 0x114 + 4 * id), fwfmt::PART_BUILD_SIZES[id]);
  EXPECT_EQ(le32(f, 0x138), 0x100000u);           // pref
  EXPECT_EQ(le32(f, 0x148 + 16 * 3 + 12), 16u);   // stg's flags
  check_images(f, f, 0);
  // The ROM and DSP images carry exactly what the build made of romfs/ and ucode/.
  bytes rom = slurp(FW + "romfs.bin");
  EXPECT_TRUE(std::equal(rom.begin(), rom.end(), f.begin() + le32(f, 0x28) + 256));
  bytes dsp = slurp(FW + "dsp.bin");
  EXPECT_TRUE(std::equal(dsp.begin(), dsp.end(), f.begin() + le32(f, 0x30) + 256));
}

TEST(FirmwarePackage, ProgrammerFirstImagesThenTheIndex) {
  bytes p = slurp(FW + "fwprog.bin");
  ASSERT_GE(p.size(), 60u + 2048u);
  size_t index = p.size() - 60;
  EXPECT_EQ(index % 2048, 0u);
  bytes prog = slurp(FW + "fwprog_stub.bin");
  // The programmer's image with the word naming the index filled in, as a linker would.
  ASSERT_GE(prog.size(), 0x28u);
  EXPECT_TRUE(std::equal(prog.begin(), prog.begin() + 0x24, p.begin()));
  EXPECT_EQ(le32(p, 0x24), index);
  check_images(p, p, index);
  // The images are the card file's, but the boot loader and the main program: their stubs padded
  // with zeros to the real programs' sizes.
  bytes f = slurp(FW + "firmware.bin");
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    uint32_t pb = le32(p, index + 8 * s), pe = le32(p, index + 8 * s + 4);
    uint32_t fb = le32(f, 8 * s), fe = le32(f, 8 * s + 4);
    int part = fwfmt::SLOTS[s].part;
    if (part != fwfmt::BLD && part != fwfmt::PRI) {
      ASSERT_EQ(pe - pb, fe - fb);
      EXPECT_TRUE(std::equal(p.begin() + pb, p.begin() + pe, f.begin() + fb));
      continue;
    }
    uint32_t stub = fe - fb - fwfmt::IMG_HDR_SIZE;
    EXPECT_EQ(pe - pb - fwfmt::IMG_HDR_SIZE, part == fwfmt::BLD ? 147056u : 3267604u);
    EXPECT_TRUE(std::equal(p.begin() + pb + 256, p.begin() + pb + 256 + stub, f.begin() + fb + 256));
    EXPECT_TRUE(std::all_of(p.begin() + pb + 256 + stub, p.begin() + pe, [](uint8_t b) { return b == 0; }));
  }
}

TEST(FwpkgTool, GzipImagesCarryFlagBitOneAndInflateBack) {
  std::string dir = scratch_dir("fwpkg_gz");
  std::ofstream(dir + "/pri.raw") << std::string(100000, 'q');
  std::string out = host_shell(std::string(FWPKG) + " file " + dir + "/fw.bin pri:gz=" + dir + "/pri.raw");
  ASSERT_EQ(out, "");
  bytes f = slurp(dir + "/fw.bin");
  uint32_t begin = le32(f, 0x18), end = le32(f, 0x1c);
  ASSERT_GT(end, begin);
  EXPECT_EQ(le32(f, begin + 0x14), fwfmt::IMG_FLAG_GZIP);
  std::ofstream(dir + "/pri.gz", std::ios::binary)
      .write(reinterpret_cast<const char*>(&f[begin + 256]), std::streamsize(end - begin - 256));
  EXPECT_EQ(host_shell("gzip -dc " + dir + "/pri.gz | cmp - " + dir + "/pri.raw && echo same"), "same\n");
  // Refusals leave no output behind.
  std::ofstream(dir + "/big.raw") << std::string(4000, 'b');
  EXPECT_TRUE(has(host_shell(std::string(FWPKG) + " file " + dir + "/bad.bin bst=" + dir + "/big.raw"), "2048"));
  EXPECT_FALSE(fs::exists(dir + "/bad.bin"));
  EXPECT_TRUE(has(host_shell(std::string(FWPKG) + " file " + dir + "/bad.bin xyz=" + dir + "/big.raw"), "unknown"));
}

TEST(Mkromfs, HeaderEntriesAndFilesOn2048ByteBoundaries) {
  std::string dir = scratch_dir("mkromfs_src");
  fs::create_directories(dir + "/sub/deeper");
  std::ofstream(dir + "/b.txt") << "bee";
  std::ofstream(dir + "/a.bin") << std::string(5000, 'a');
  std::ofstream(dir + "/sub/deeper/c.txt") << "";
  std::string img = scratch_dir("mkromfs_img") + "/mk.img";
  ASSERT_EQ(host_shell(std::string(MKROMFS) + " " + img + " " + dir), "");
  bytes b = slurp(img);
  ASSERT_GE(b.size(), 4096u);
  EXPECT_EQ(le32(b, 0), 3u);
  EXPECT_EQ(le32(b, 4), fwfmt::ROMFS_MAGIC);
  for (size_t i = 8; i < 2048; i++) ASSERT_EQ(b[i], 0xff) << i;
  struct {
    const char* name;
    std::string data;
  } want[] = {{"a.bin", std::string(5000, 'a')}, {"b.txt", "bee"}, {"sub/deeper/c.txt", ""}};
  uint32_t prev = 0;
  for (int i = 0; i < 3; i++) {
    size_t e = 2048 + 128 * size_t(i);
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[e]), want[i].name);
    uint32_t off = le32(b, e + 116), size = le32(b, e + 120);
    EXPECT_EQ(le32(b, e + 124), fwfmt::ROMFS_ENTRY_MAGIC);
    EXPECT_EQ(off % 2048, 0u);
    EXPECT_GT(off, prev);
    prev = off;
    ASSERT_EQ(size, want[i].data.size());
    ASSERT_LE(off + size, b.size());
    EXPECT_EQ(std::string(b.begin() + off, b.begin() + off + size), want[i].data);
  }
  std::ofstream(dir + "/" + std::string(116, 'n')) << "x";
  EXPECT_TRUE(has(host_shell(std::string(MKROMFS) + " " + img + ".2 " + dir), "name too long"));
  EXPECT_FALSE(fs::exists(img + ".2"));
  fs::remove(dir + "/" + std::string(116, 'n'));
  EXPECT_TRUE(has(host_shell(std::string(MKROMFS) + " " + img + ".3 " + dir + " 8192"), "larger"));
}

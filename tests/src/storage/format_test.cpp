// Formatting and free space: option texts and their size rules, card layouts written to memory and
// sparse images and judged by fsck.fat and mtools (then used by the library and judged again), the
// library's two call-backs (fast free count, chain zero-fill) against fsck's own count and mcopy,
// the file API's format entry with its medium check, and the card manager's FSInfo calls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "src/storage/fat_format.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sd/sdprf_format.h"
#include "storage_bench.h"

namespace {

// CHECK keeps the first failure and lets the body run on. Its condition is evaluated before g_fail
// is looked at, so library calls placed inside a CHECK still run after an earlier failure. The
// table loops append a line per bad case instead, and the TEST compares the whole text with ""
// once storage_run is back.
std::string g_fail;
#define CHECK(cond)                                                                                       \
  do {                                                                                                    \
    if (!(cond) && g_fail.empty()) g_fail = std::string("line ") + std::to_string(__LINE__) + ": " #cond; \
  } while (0)

// Number of prints there were at the last mark. printed() starts its search here, so a message
// from an earlier case cannot satisfy a later one.
size_t g_print_mark;
void mark_prints() { g_print_mark = harness_prints().size(); }
// Whether a print since the mark contains text.
bool printed(const std::string& text) {
  std::vector<std::string> p = harness_prints();
  for (size_t i = g_print_mark; i < p.size(); i++)
    if (p[i].find(text) != std::string::npos) return true;
  return false;
}

uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  // The casts come before the shifts: a plain uint8_t is promoted to a signed int, and a top byte
  // of 0x80 or more shifted by 24 would not fit in it.
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// ---- a medium in memory, written by the formatter ------------------------------------------

int mem_write(void* ctx, const uint8_t* buf, uint32_t first, uint32_t count) {
  auto* d = static_cast<mem_disk*>(ctx);
  // The sum is taken in 64 bits, so a first sector near the top of the 32-bit range cannot wrap
  // round and pass the check.
  if (uint64_t(first) + count > d->sectors()) return -1;
  memcpy(d->data.data() + uint64_t(first) * 512, buf, size_t(count) * 512);
  // Counted after the copy, so a refused range adds nothing. RefusedOptionsWriteNothing relies on
  // this counter.
  d->sectors_written += count;
  return 0;
}

// A card image on the host that is too large for memory: the whole card and, beside it, the
// partition alone (fsck.fat reads no partition table). Both files stay sparse.
struct sparse_card {
  int full = -1, part = -1;
  // First sector of the partition. It must be set before the first sparse_write, which uses it to
  // decide what goes into the partition file as well.
  uint32_t start = 0;
  uint64_t sectors_written = 0;
};

// Works sector by sector so that a write crossing the partition start is split correctly. With
// start 223, a write of 8 sectors from 220 puts 220 to 222 into the full image alone, and 223 to
// 227 also into the partition file as its sectors 0 to 4. Sectors not written stay holes in the
// files.
int sparse_write(void* ctx, const uint8_t* buf, uint32_t first, uint32_t count) {
  auto* c = static_cast<sparse_card*>(ctx);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t s = uint64_t(first) + i;
    if (pwrite(c->full, buf + size_t(i) * 512, 512, off_t(s * 512)) != 512) return -1;
    if (s >= c->start && pwrite(c->part, buf + size_t(i) * 512, 512, off_t((s - c->start) * 512)) != 512) return -1;
  }
  c->sectors_written += count;
  return 0;
}

// fsck.fat -v's "N files, used/total clusters".
bool fsck_clusters(const std::string& out, uint32_t* used, uint32_t* total) {
  // The last match counts, since with -v much text comes before the summary. From "files, 3/1000
  // clusters" used becomes 3 and total 1000. When this returns false the two outputs may be unset,
  // so callers must test the result first.
  size_t at = out.rfind("files, ");
  return at != std::string::npos && sscanf(out.c_str() + at, "files, %u/%u clusters", used, total) == 2;
}

// mtools takes the volume's place in an image as a byte offset after "@@", hence bytes here and
// not sectors. The exit status is dropped: callers look for the expected texts in the output, and
// a failed run has none of them.
std::string minfo(const std::string& img, uint64_t offset_bytes) {
  std::string out;
  run_cmd("minfo -i '" + img + "@@" + std::to_string(offset_bytes) + "' ::", &out);
  return out;
}

// ---- option texts -----------------------------------------------------------------------------

struct option_case {
  // The fields type and spc are compared when result is 0; in the refused rows they are mere
  // fillers.
  uint32_t mb;
  const char* text;
  uint16_t kind;
  int result;
  uint16_t type, spc;
  const char* message;   // a print the case must give, or ""
};
// The refusals follow from the cluster counts that the FAT widths allow. 100 MB is 204800 sectors,
// so spc=2 would give about 102400 clusters, above the 65524 of FAT16. 1000 MB with 64-sector
// clusters gives at most 32000, below the 65525 that FAT32 needs. 40 MB with 2-sector clusters
// gives at most 40960, again too few for FAT32, while 1-sector clusters give enough.
const option_case option_cases[] = {
    {2, "FAT16", 3, -1, 0, 0, "FAT16 can't support this disk size (2)"},
    {1000, "FAT32,spc=64", 3, -1, 0, 0, "Can't support this spc for this disk size!"},
    {1000, "FAT32,spc=16", 3, 0, 11, 16, "spc value 16"},
    {20, "spc=3", 3, 0, 4, 4, "invalid SecPerClus value 3"},
    {20, "", 3, 0, 4, 4, ""},
    {40, "", 3, 0, 6, 4, ""},
    {3, "", 3, 0, 1, 2, ""},
    {300, "", 3, 0, 11, 8, ""},
    {257, "", 3, 0, 11, 1, ""},
    {8, "FAT12", 3, -1, 0, 0, "FAT12 can't support this disk size (8)"},
    {20, "FAT32", 3, -1, 0, 0, "FAT32 can't support this disk size (20)"},
    {100, "FAT16,spc=64", 3, 0, 6, 64, ""},
    {100, "FAT16,spc=2", 3, -1, 0, 0, "Can't support this format for this disk size!"},
    {5000, "fat16", 3, -1, 0, 0, "FAT16 can't support this disk size (5000)"},
    {64, "bs=63", 3, 0, 6, 4, "BootSec value 63"},
    {100, "ll1", 3, 0, 6, 4, ""},                             // no low-level format on a card
    {100, "ll2", 0, -2, 0, 0, "low level 2 format failed"},   // the NAND layer is not there
    {40, "FAT32", 3, 0, 11, 1, ""},
    {40, "FAT32,spc=2", 3, -1, 0, 0, "Can't support this spc for this disk size!"},
    // A value that is not wholly a number is no value: the size chooses the clusters, as for 3.
    {100, "FAT16,spc=64k", 3, 0, 6, 4, "invalid SecPerClus value 0"},
    {100, "FAT16,spc=0x40", 3, 0, 6, 64, "spc value 64"},
};

void options_body() {
  for (const option_case& c : option_cases) {
    // Fresh parameters for each row, so that no type or cluster size is carried over from the row
    // before. The medium kind is an input and has to be set before the parse.
    fat_format_params p{};
    p.medium_kind = c.kind;
    mark_prints();
    int r = fat_parse_format_options(c.mb, c.text, &p);
    std::string what = std::to_string(c.mb) + " MB \"" + c.text + "\": ";
    if (r != c.result)
      g_fail += what + "result " + std::to_string(r) + "\n";
    else if (r == 0 && (p.fat_type != c.type || p.spc != c.spc))
      g_fail += what + "type " + std::to_string(p.fat_type) + " spc " + std::to_string(p.spc) + "\n";
    // Checked for accepted rows too: a bad spc value is reported in a print and then replaced, so
    // the result alone would not show that it was noticed.
    if (*c.message && !printed(c.message)) g_fail += what + "no \"" + c.message + "\"\n";
  }
  // A well-formed bs value ends up in bs_override, while "63x" is not wholly a number and leaves 0
  // there, although the parse as a whole still succeeds.
  fat_format_params p{};
  CHECK(fat_parse_format_options(64, "bs=63", &p) == 0 && p.bs_override == 63);
  fat_format_params q{};
  CHECK(fat_parse_format_options(64, "bs=63x", &q) == 0 && q.bs_override == 0);
}

TEST(FormatOptions, SizeRulesAndMessagesOfEveryOptionText) {
  ASSERT_TRUE(storage_run(options_body, false));
  EXPECT_EQ(g_fail, "");
}

// ---- card layouts ------------------------------------------------------------------------------

struct layout_case {
  // The numbers of a row add up to its data start. FAT32 row: start 8192 + reserved 7170 + two
  // FATs of 511 = 16384. FAT16 row: 223 + 1 + two FATs of 128 + 32 sectors of root directory =
  // 512. Both sums are multiples of the row's boundary.
  uint32_t sectors;
  uint16_t type, spc;
  uint32_t boundary;
  uint32_t fat_size, reserved, start, data;
};
// The boundary-unit iteration on the card sizes whose layouts are known.
const layout_case layout_cases[] = {
    {4194304, 11, 64, 8192, 511, 7170, 8192, 16384},
    {2097152, 6, 64, 128, 128, 1, 223, 512},
};

// The order is type, spc, FAT size, reserved sectors, partition start, data start. The text built
// in layout_body and the literal there must keep the same order.
std::string layout_text(const fat_format_params& p) {
  return std::to_string(p.fat_type) + " " + std::to_string(p.spc) + " " + std::to_string(p.fat_size) + " " +
         std::to_string(p.reserved) + " " + std::to_string(p.part_start) + " " + std::to_string(sdprf_data_start(&p));
}

void layout_body() {
  for (const layout_case& c : layout_cases) {
    // Here type, cluster size and boundary are given by the row; further down sdprf_format_layout
    // has to choose them itself from the card size and the options.
    fat_format_params p{};
    CHECK(sdprf_boundary_layout(c.sectors, c.type, c.spc, c.boundary, &p) == 0);
    std::string want = std::to_string(c.type) + " " + std::to_string(c.spc) + " " + std::to_string(c.fat_size) + " " +
                       std::to_string(c.reserved) + " " + std::to_string(c.start) + " " + std::to_string(c.data);
    if (layout_text(p) != want) g_fail += std::to_string(c.sectors) + ": " + layout_text(p) + " want " + want + "\n";
  }
  fat_format_params p;
  CHECK(sdprf_format_layout(2097152, "", 3, &p) == 0);
  // Same numbers as the second row of layout_cases, this time reached from the size of 1024 MB
  // alone.
  CHECK(layout_text(p) == "6 64 128 1 223 512");
  // FAT32 with 64-sector clusters on a 2048 MB card has 65280 clusters, which every reader takes
  // for FAT16: the card gets FAT16 with 64-sector clusters (65524 of them) instead.
  CHECK(sdprf_boundary_layout(4194304, 11, 64, 8192, &p) == 0 && fat_params_clusters(&p) == 65280);
  CHECK(sdprf_format_layout(4194304, "", 3, &p) == 0);
  // 65524 is the highest cluster count that is still read as FAT16, and 65525 the lowest for
  // FAT32. This card therefore sits exactly on the limit, and one cluster more would turn it into
  // a volume of the other width.
  CHECK(p.fat_type == 6 && p.spc == 64 && fat_params_clusters(&p) == 65524);
  // Just above 2048 MB neither fits with 64-sector clusters.
  CHECK(sdprf_format_layout(4194304 + 4096, "", 3, &p) == 0);
  // 4198400 sectors are 65600 clusters of 64 before the system areas are taken off. FAT16 would
  // still have more than 65524 left, and FAT32, with a data area from sector 16384, just 65344,
  // fewer than 65525. Halving the cluster size gives FAT32 about twice as many.
  CHECK(p.fat_type == 11 && p.spc == 32 && fat_params_clusters(&p) >= 65525);
  CHECK(sdprf_format_layout(8388608, "", 3, &p) == 0);
  CHECK(p.fat_type == 11 && p.spc == 64 && p.part_start % 8192 == 0 && sdprf_data_start(&p) % 8192 == 0);
  // A forced width whose cluster count another width owns would be misread by every reader.
  mark_prints();
  // The option parser accepts this same text for 100 MB (see option_cases). The refusal comes from
  // the later step that knows the real cluster count: 204800 / 64 = 3200, below the 4085 where
  // FAT16 begins.
  CHECK(sdprf_format_layout(100 * 2048, "FAT16,spc=64", 3, &p) == -1);   // 3200 clusters
  CHECK(printed("Can't support this format for this disk size!"));
  CHECK(sdprf_format_layout(4 * 2048, "FAT16", 3, &p) == -1);   // 4055 clusters of 2 sectors
}

TEST(CardLayout, DefaultLayoutsPutTheDataAreaOnTheBoundaryUnit) {
  ASSERT_TRUE(storage_run(layout_body, false));
  EXPECT_EQ(g_fail, "");
}

// ---- formatted volumes, judged by the tools, then used by the library -----------------------

struct volume_case {
  // The name becomes the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  uint32_t kb;
  const char* options;
  int bits;
  uint32_t spc;
  const char* size_field;   // minfo's "small size" (16-bit) or "big size" (32-bit)
};
// The 20 MB rows show what the options change: without any, 40960 sectors in clusters of 32 are at
// most 1280 clusters and so FAT12, while "FAT16" brings clusters of 4. The size field follows the
// sector count: 40960 fits in 16 bits, but the 81920 sectors of a 40 MB card do not.
const volume_case volume_cases[] = {
    {"default_2mb", 2048, "", 12, 16, "small size"},   {"default_6mb", 6144, "", 12, 16, "small size"},
    {"default_20mb", 20480, "", 12, 32, "small size"}, {"default_64mb", 65536, "", 16, 32, "big size"},
    {"fat12_2mb", 2048, "FAT12", 12, 2, "small size"}, {"fat16_20mb", 20480, "FAT16", 16, 4, "small size"},
    {"fat16_40mb", 40960, "FAT16", 16, 4, "big size"}, {"fat32_40mb", 40960, "FAT32", 32, 1, "big size"},
    {"bs63_40mb", 40960, "bs=63", 16, 4, "big size"},
};

// The bodies given to storage_run take no arguments, so the test hands its parameter over through
// this pointer.
const volume_case* g_volume;
// What volume_body wrote, keyed by the path as mtools lists it, with forward slashes and no drive
// letter. The test compares MD5 sums against it.
std::map<std::string, std::vector<uint8_t>> g_written;

void volume_body() {
  fat_writer w{mem_write, &g_card.disk};
  // Formatting comes before attach_card, so the library meets the finished volume and not the
  // stale bytes.
  CHECK(sdprf_format_medium(g_card.disk.sectors(), g_volume->options, 3, &w) == 0);
  attach_card();
  // 0 means that paths are passed as char strings; with 1 the same calls take char16_t text, as
  // udf_body shows.
  ff_set_my_unicode(0);
  g_written.clear();
  CHECK(ff_mkdir("d:\\DCIM") == 0);
  for (int i = 0; i < 12; i++) {
    std::string name = "clip " + std::to_string(i) + ".mov";
    // Lengths run from 1000 to 86547 bytes, so the files range from a cluster or two to long
    // chains at the smaller cluster sizes. The index as second argument tells the files' contents
    // apart.
    std::vector<uint8_t> b = pattern_bytes(uint32_t(1000 + i * 7777), uint32_t(i));
    FF_FILE* f = ff_fopen(("d:\\DCIM\\" + name).c_str(), "w");
    CHECK(f && ff_fwrite(b.data(), 1, b.size(), f) == int64_t(b.size()));
    CHECK(ff_fclose(f) == 0);
    g_written["/DCIM/" + name] = b;
  }
  // The drive is released here because the tools read the image straight from memory next, without
  // going through the library.
  CHECK(pf_unmount('d', 0) == 0);
}

class FormattedVolume : public ::testing::TestWithParam<volume_case> {};

TEST_P(FormattedVolume, FsckCleanMinfoAgreesAndTheLibraryWritesOnIt) {
  const volume_case& c = GetParam();
  g_volume = &c;
  // Were a FAT or root directory sector left out by the formatter, its 0xa5 bytes would look like
  // entries, and fsck would complain. An image of zeros would hide that.
  g_card.disk.data.assign(uint64_t(c.kb) * 1024, 0xa5);   // stale bytes everywhere
  // Partition type codes: 1 for FAT12, 6 for FAT16, 11 for FAT32. The code has to fit the width
  // that the row expects.
  g_card.mbr_type = c.bits == 12 ? 1 : c.bits == 16 ? 6 : 11;
  ASSERT_TRUE(storage_run(volume_body));
  EXPECT_EQ(g_fail, "");
  const std::vector<uint8_t>& d = g_card.disk.data;
  ASSERT_EQ(d[510], 0x55);
  // The first partition entry begins at byte 446 of sector 0. Its start sector is at offset 8 in
  // the entry (454) and its sector count at offset 12 (458).
  uint32_t start = le32(d, 454);
  ASSERT_GT(start, 0u);
  if (std::string(c.options) == "bs=63") {
    EXPECT_EQ(start, 63u);
  }
  // The partition must reach exactly to the end of the card.
  EXPECT_EQ(le32(d, 458), g_card.disk.sectors() - start);
  fsck_result r = run_fsck(g_card.disk, start);
  EXPECT_TRUE(r.clean) << r.output;
  std::string info = minfo(write_image(g_card.disk, "card.img"), uint64_t(start) * 512);
  EXPECT_NE(info.find("cluster size: " + std::to_string(c.spc) + " sectors"), std::string::npos) << info;
  // The closing quote is left out of the search on purpose: the type label in the boot sector is
  // padded with blanks up to eight characters.
  EXPECT_NE(info.find("disk type=\"FAT" + std::to_string(c.bits)), std::string::npos) << info;
  EXPECT_NE(info.find("hidden sectors: " + std::to_string(start)), std::string::npos) << info;
  size_t at = info.find(std::string(c.size_field) + ": ");
  ASSERT_NE(at, std::string::npos) << info;
  // Skips the field's name and the ": " after it, then strtoul reads digits up to the first other
  // character. The number must be the partition's sectors, not the card's.
  EXPECT_EQ(strtoul(info.c_str() + at + strlen(c.size_field) + 2, nullptr, 10), g_card.disk.sectors() - start) << info;
  auto md5s = mtools_md5_all(g_card.disk, start);
  // Equal counts rule out extra files, which the loop over the written ones would not notice.
  EXPECT_EQ(md5s.size(), g_written.size());
  for (auto& [path, bytes] : g_written) EXPECT_EQ(md5s[path], md5_of(bytes)) << path;
}

INSTANTIATE_TEST_SUITE_P(Cards, FormattedVolume, ::testing::ValuesIn(volume_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// Cards too large to hold in memory: written to sparse files.
struct big_case {
  // A start of 0 means that the partition start is not checked for that row.
  const char* name;
  uint32_t mb;
  const char* options;
  int bits;
  uint32_t spc, start;
};
const big_case big_cases[] = {
    {"default_2gb", 2048, "", 16, 64, 223},
    {"default_4gb", 4096, "", 32, 64, 8192},
    {"default_1gb", 1024, "", 16, 64, 223},
    {"fat32_300mb", 300, "FAT32", 32, 8, 0},
    {"fat16_spc64_300mb", 300, "FAT16,spc=64", 16, 64, 0},
};

const big_case* g_big;
sparse_card g_sparse;

void big_body() {
  fat_format_params p;
  CHECK(sdprf_format_layout(g_big->mb * 2048, g_big->options, 3, &p) == 0);
  // sparse_write needs the partition start before the formatter's first write, so the layout is
  // worked out separately beforehand. This relies on sdprf_format_medium arriving at the same
  // layout from the same size and options.
  g_sparse.start = p.part_start;
  fat_writer w{sparse_write, &g_sparse};
  CHECK(sdprf_format_medium(g_big->mb * 2048, g_big->options, 3, &w) == 0);
}

class BigCard : public ::testing::TestWithParam<big_case> {};

TEST_P(BigCard, FsckCleanAndMinfoAgrees) {
  const big_case& c = GetParam();
  g_big = &c;
  std::string full = scratch_dir() + "/big.img", part = scratch_dir() + "/big_part.img";
  g_sparse.full = open(full.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  g_sparse.part = open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(g_sparse.full, 0);
  // Sets the length without writing data, so the file stays sparse. The widening matters: 4096 MB
  // shifted by 20 is 2^32, which would become 0 in 32 bits.
  ASSERT_EQ(ftruncate(g_sparse.full, off_t(uint64_t(c.mb) << 20)), 0);
  ASSERT_TRUE(storage_run(big_body, false));
  EXPECT_EQ(g_fail, "");
  // The partition file gets its length after the run, since it depends on the start that big_body
  // found. Without this it would end at the last sector written, and fsck would find it shorter
  // than the boot sector says.
  ASSERT_EQ(ftruncate(g_sparse.part, off_t((uint64_t(c.mb) * 2048 - g_sparse.start) * 512)), 0);
  close(g_sparse.full);
  close(g_sparse.part);
  if (c.start) {
    EXPECT_EQ(g_sparse.start, c.start);
  }
  fsck_result r = run_fsck_file(part);
  EXPECT_TRUE(r.clean) << r.output;
  std::string info = minfo(full, uint64_t(g_sparse.start) * 512);
  EXPECT_NE(info.find("cluster size: " + std::to_string(c.spc) + " sectors"), std::string::npos) << info;
  EXPECT_NE(info.find("disk type=\"FAT" + std::to_string(c.bits)), std::string::npos) << info;
  std::string dir;
  // The new root directory is listed for the exit status alone: mtools must be able to open the
  // volume at this offset.
  EXPECT_EQ(run_cmd("mdir -i '" + full + "@@" + std::to_string(uint64_t(g_sparse.start) * 512) + "' ::", &dir), 0)
      << dir;
}

INSTANTIATE_TEST_SUITE_P(Cards, BigCard, ::testing::ValuesIn(big_cases),
                         [](const auto& i) { return std::string(i.param.name); });

void refused_body() {
  fat_writer w{mem_write, &g_card.disk};
  mark_prints();
  // The text is refused before the writer is used at all, which the zero count below confirms. A
  // refused format must leave the old card contents alone.
  CHECK(sdprf_format_medium(g_card.disk.sectors(), "FAT16", 3, &w) == -1);
  CHECK(printed("FAT16 can't support this disk size (2)"));
  CHECK(g_card.disk.sectors_written == 0);
}

TEST(FormattedVolume, RefusedOptionsWriteNothing) {
  g_card.disk.data.assign(2048 * 1024, 0);
  ASSERT_TRUE(storage_run(refused_body, false));
  EXPECT_EQ(g_fail, "");
}

// ---- a card-manager slot over the image ------------------------------------------------------

struct disk_slot_state {
  // Steers and records what the ds_ functions below do. Bodies change it in the middle of a run to
  // play a missing medium, a failing cache switch or a driver with its own free count; -1 in
  // free_clusters stands for a driver that has none.
  bool drop_writes = false;   // writes succeed but change nothing (a medium that lies)
  int sector1_writes = 0;
  int cache_state = 0;
  int cache_ctrl_result = 0;
  std::vector<int> cache_calls;
  int free_clusters = -1;
  uint32_t type = 9;
  bool present = true;
  int zero_hook_calls = 0;
};
disk_slot_state g_ds;

int ds_read(uint8_t* buf, uint32_t first, uint32_t count) {
  if (uint64_t(first) + count > g_card.disk.sectors()) return -1;
  memcpy(buf, g_card.disk.data.data() + uint64_t(first) * 512, size_t(count) * 512);
  return 0;
}
int ds_write(const uint8_t* buf, uint32_t first, uint32_t count) {
  if (uint64_t(first) + count > g_card.disk.sectors()) return -1;
  // True when the range covers sector 1. Sector 0 alone gives 0 + 1 > 1, which is false; sectors 0
  // to 7 give 8 > 1, and a write starting at sector 1 counts as well.
  if (first <= 1 && first + count > 1) g_ds.sector1_writes++;
  // Counted even when the data is dropped, because lying_medium_body needs the number of attempts.
  g_card.disk.sectors_written += count;
  if (!g_ds.drop_writes) memcpy(g_card.disk.data.data() + uint64_t(first) * 512, buf, size_t(count) * 512);
  return 0;
}
int ds_status(scardmgr_status* st) {
  *st = {};
  // A missing medium is not an error of the call: the result stays 0, and present and a partition
  // type of 0 tell the caller.
  st->present = g_ds.present;
  st->type = g_ds.type;
  st->total_sectors = g_card.disk.sectors();
  st->sector_size = 512;
  st->mbr_type = g_ds.present ? g_card.mbr_type : 0;
  return 0;
}
int ds_cache_ctrl(int on) {
  // The request is noted before its outcome is known, so failed switches appear in cache_calls
  // too. The state changes on success alone.
  g_ds.cache_calls.push_back(on);
  if (g_ds.cache_ctrl_result == 0) g_ds.cache_state = on;
  return g_ds.cache_ctrl_result;
}
int ds_cache_state() { return g_ds.cache_state; }
int ds_free() { return g_ds.free_clusters; }
// The volume's boot sector: sector 0, or the first partition's.
uint32_t volume_start() { return fat_boot_sector_type(g_card.disk.data.data()) ? 0 : le32(g_card.disk.data, 454); }
// Looks up the volume start afresh at each call, so the same function serves images with and
// without a partition table.
int ds_boot(uint8_t* b) { return ds_read(b, volume_start(), 1); }

scardmgr_slot g_ds_slot = [] {
  // Value-initialised, so any member not assigned below is null or zero.
  scardmgr_slot s{};
  s.read_sectors = ds_read;
  s.write_sectors = ds_write;
  s.status = ds_status;
  s.fsi_cache_ctrl = ds_cache_ctrl;
  s.fsi_cache_state = ds_cache_state;
  s.free_clusters = ds_free;
  s.boot_sector = ds_boot;
  return s;
}();

// The bodies address this medium in two ways: as drive 'd' in the file API and as slot 3 in the
// card manager.
void attach_disk_slot() {
  attach_card();
  scardmgr_register_slot(3, &g_ds_slot);
  ff_set_my_unicode(0);
}

// The volume of an image alone (fsck.fat reads no partition table), with fsck's cluster counts.
uint32_t fsck_free(const mem_disk& d, uint32_t start) {
  std::string path = scratch_dir() + "/part.img";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(d.data.data() + uint64_t(start) * 512, 1, d.data.size() - uint64_t(start) * 512, f);
  fclose(f);
  std::string out;
  run_cmd("fsck.fat -n -v '" + path + "'", &out);
  uint32_t used = 0, total = 0;
  if (!fsck_clusters(out, &used, &total)) return UINT32_MAX;
  return total - used;
}

// Fills a FAT32 volume: a 1 MB file, then a second file up to the last cluster, then the first one
// removed, so that the free clusters lie at the start and the last ones are in use.
void fill_volume(mem_disk& d) {
  fat_blockdev dev = d.dev();
  fat_volume* v = nullptr;
  ASSERT_EQ(fat_mount(&v, &dev), 0);
  std::vector<uint8_t> chunk = pattern_bytes(65536, 3);
  fat_file* f = nullptr;
  ASSERT_EQ(fat_open(v, u"\\a.bin", FAT_O_WRITE | FAT_O_CREATE, &f), 0);
  // 16 chunks of 65536 bytes make 1 MB. On a volume with 512-byte clusters, removing this file
  // later frees 2048 clusters.
  for (int i = 0; i < 16; i++) ASSERT_EQ(fat_write(f, chunk.data(), uint32_t(chunk.size())), int64_t(chunk.size()));
  fat_close(f);
  ASSERT_EQ(fat_open(v, u"\\b.bin", FAT_O_WRITE | FAT_O_CREATE, &f), 0);
  // Ends at the first short or failed write, that is when the volume is full. Steps of 512 bytes
  // match the one-sector clusters of the FreeCount image, so no cluster is left over at the end.
  while (fat_write(f, chunk.data(), 512) == 512) {}
  fat_close(f);
  ASSERT_EQ(fat_remove(v, u"\\a.bin"), 0);
  // The volume is unmounted before the caller hands the image to fsck or the library.
  fat_unmount(v);
}

// ---- fast free-cluster count ------------------------------------------------------------------

uint32_t g_expect_free;

void count_body() {
  attach_disk_slot();
  // The second argument must have no influence on the count, whether it is 0, 1, an odd number or
  // a large one.
  for (int spr : {0, 1, 7, 256}) {
    int n = fat_count_free(3, spr);
    if (n != int(g_expect_free)) g_fail += "spr " + std::to_string(spr) + ": " + std::to_string(n) + "\n";
  }
  CHECK(scardmgr_count_free_clusters(3) == int(g_expect_free));
  CHECK(scardmgr_get_dev(3) == int(g_expect_free));   // the driver keeps no count: the library's
  // Once the driver reports a count of its own, that one wins over the library's, even though 1234
  // is not the true number.
  g_ds.free_clusters = 1234;
  CHECK(scardmgr_get_dev(3) == 1234);
  g_ds.present = false;
  g_ds.free_clusters = -1;
  CHECK(scardmgr_get_dev(3) == 0);
  // Without a medium the count fails with -2, while scardmgr_get_dev turns the same state into 0
  // free clusters.
  CHECK(fat_count_free(3, 0) == -2);
  g_ds.present = true;
  // Installed as the library's hook, the count is what the library reports after mounting.
  CHECK(pf_set_free_count_hook(fat_count_free) == 0);
  PF_DEV_INF dev{};
  CHECK(pf_getdev('d', &dev) == 0 && dev.ecl == g_expect_free);
  // The volume is still the same FAT32 one; the reported partition type alone makes the count
  // refuse it.
  g_card.mbr_type = 6;
  CHECK(fat_count_free(3, 0) == -2);
}

class FreeCount : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FreeCount, CountsEveryDataClusterAsFsckDoes) {
  uint32_t mbr = GetParam();
  // With mbr 0 the volume starts at sector 0 of the image, with 2048 it lies in a partition, so
  // the count must also find its FAT at an offset.
  g_card.disk = make_image(40960, "-F 32 -s 1", mbr);
  g_card.mbr_type = 0x0b;
  fill_volume(g_card.disk);
  g_expect_free = fsck_free(g_card.disk, mbr);
  ASSERT_NE(g_expect_free, UINT32_MAX);
  // Makes sure there is something to count: a nearly full volume could match by chance. About 2048
  // clusters are expected from the removed file.
  ASSERT_GT(g_expect_free, 1000u);
  ASSERT_TRUE(storage_run(count_body));
  EXPECT_EQ(g_fail, "");
}

INSTANTIATE_TEST_SUITE_P(Volumes, FreeCount, ::testing::Values(0u, 2048u), [](const auto& i) {
  return i.param ? std::string("in_mbr_partition") : std::string("whole_medium");
});

// ---- cluster-chain zero-fill ------------------------------------------------------------------

struct chain_case {
  const char* name;
  uint32_t kb;
  const char* mkfs;
  uint32_t mbr_type;
};
const chain_case chain_cases[] = {
    {"fat12", 4096, "-F 12 -s 2", 1},
    {"fat16", 20480, "-F 16 -s 4", 6},
    {"fat32", 40960, "-F 32 -s 1", 0x0b},
};

uint32_t g_first_cluster, g_cluster_bytes;
std::vector<uint8_t> g_first_data, g_spacer_data;

// FIRST.BIN and SPACER.BIN written a cluster at a time in turn, so that their chains interleave.
void interleaved_files(mem_disk& d) {
  fat_blockdev dev = d.dev();
  fat_volume* v = nullptr;
  ASSERT_EQ(fat_mount(&v, &dev), 0);
  fat_volume_info info;
  fat_get_info(v, &info);
  g_cluster_bytes = info.bytes_per_sector * info.sectors_per_cluster;
  g_first_data = pattern_bytes(5 * g_cluster_bytes, 11);
  g_spacer_data = pattern_bytes(5 * g_cluster_bytes, 12);
  fat_file *a = nullptr, *b = nullptr;
  ASSERT_EQ(fat_open(v, u"\\FIRST.BIN", FAT_O_WRITE | FAT_O_CREATE, &a), 0);
  ASSERT_EQ(fat_open(v, u"\\SPACER.BIN", FAT_O_WRITE | FAT_O_CREATE, &b), 0);
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(fat_write(a, g_first_data.data() + i * g_cluster_bytes, g_cluster_bytes), int64_t(g_cluster_bytes));
    ASSERT_EQ(fat_write(b, g_spacer_data.data() + i * g_cluster_bytes, g_cluster_bytes), int64_t(g_cluster_bytes));
  }
  fat_close(a);
  fat_close(b);
  fat_entry_info e;
  ASSERT_EQ(fat_stat(v, u"\\FIRST.BIN", &e), 0);
  // The first cluster is read back from the directory entry, as fat_zero_chain takes a cluster
  // number and not a path.
  g_first_cluster = e.first_cluster;
  fat_unmount(v);
}

int g_zero_result, g_zero_long_result, g_zero_bad_result;
mem_disk g_after_three;

void zero_body() {
  attach_disk_slot();
  g_zero_result = fat_zero_chain(3, g_first_cluster, 3);
  // A copy of the whole card at this point, since the long call below zeroes the rest of the chain
  // as well.
  g_after_three = g_card.disk;
  uint64_t before = g_card.disk.sectors_written;
  // Data clusters are numbered from 2, so 1 is no valid start. It must be refused before anything
  // is written.
  g_zero_bad_result = fat_zero_chain(3, 1, 1);
  CHECK(g_card.disk.sectors_written == before);
  // Asks for nine clusters of a chain of five. The call reports -1, but the five that exist are
  // zeroed all the same, which the test checks on the final image.
  g_zero_long_result = fat_zero_chain(3, g_first_cluster, 9);
}

class ZeroChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(ZeroChain, ZerosExactlyTheClustersOfTheChain) {
  g_card.disk = make_image(GetParam().kb, GetParam().mkfs);
  g_card.mbr_type = GetParam().mbr_type;
  interleaved_files(g_card.disk);
  ASSERT_TRUE(storage_run(zero_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_EQ(g_zero_result, 0);
  EXPECT_EQ(g_zero_bad_result, -1);
  EXPECT_EQ(g_zero_long_result, -1);   // the chain ends after five
  std::vector<uint8_t> want = g_first_data;
  // With 1024-byte clusters, for example, the first 3072 of the 5120 bytes must be zero and the
  // last two clusters must still hold their pattern.
  std::fill(want.begin(), want.begin() + 3 * g_cluster_bytes, 0);
  EXPECT_TRUE(mtools_read(g_after_three, "/FIRST.BIN") == std::string(want.begin(), want.end()));
  EXPECT_TRUE(mtools_read(g_card.disk, "/FIRST.BIN") == std::string(g_first_data.size(), '\0'));
  EXPECT_TRUE(mtools_read(g_card.disk, "/SPACER.BIN") == std::string(g_spacer_data.begin(), g_spacer_data.end()));
  fsck_result r = run_fsck(g_card.disk);
  EXPECT_TRUE(r.clean) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Widths, ZeroChain, ::testing::ValuesIn(chain_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// Wraps the real function so that the test can tell that the library went through the hook and did
// not clear the clusters by other means.
int counting_zero_hook(int slot, uint32_t first, uint32_t count) {
  g_ds.zero_hook_calls++;
  return fat_zero_chain(slot, first, count);
}

void insert_body() {
  attach_disk_slot();
  CHECK(pf_set_cluster_clear_hook(counting_zero_hook) == 0);
  // Freed clusters keep what they held: the inserted ones must not show it.
  std::vector<uint8_t> junk(16 * g_cluster_bytes, 0x5a);
  FF_FILE* f = ff_fopen("d:\\JUNK.BIN", "w");
  CHECK(f && ff_fwrite(junk.data(), 1, junk.size(), f) == int64_t(junk.size()));
  CHECK(ff_fclose(f) == 0);
  CHECK(ff_remove("d:\\JUNK.BIN") == 0);
  // Inserts two clusters' worth of space after the first cluster; the expected result is the
  // number of clusters added. Offset and length are both whole clusters.
  CHECK(pf_cinsert("d:\\FIRST.BIN", g_cluster_bytes, 2 * g_cluster_bytes) == 2);
  CHECK(pf_unmount('d', 0) == 0);
}

TEST_P(ZeroChain, InsertedClustersAreZeroedThroughTheHook) {
  g_card.disk = make_image(GetParam().kb, GetParam().mkfs);
  g_card.mbr_type = GetParam().mbr_type;
  interleaved_files(g_card.disk);
  ASSERT_TRUE(storage_run(insert_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_GE(g_ds.zero_hook_calls, 1);
  std::vector<uint8_t> want = g_first_data;
  // FIRST.BIN grows from five to seven clusters: its first one, two of zeros, then the other four.
  // A 0x5a among the zeros would mean that a freed cluster was taken over without being cleared.
  want.insert(want.begin() + g_cluster_bytes, 2 * g_cluster_bytes, 0);
  EXPECT_TRUE(mtools_read(g_card.disk, "/FIRST.BIN") == std::string(want.begin(), want.end()));
  fsck_result r = run_fsck(g_card.disk);
  EXPECT_TRUE(r.clean) << r.output;
}

// ---- the file API's format entry --------------------------------------------------------------

std::string g_md5_before;

void udf_body() {
  attach_disk_slot();
  mark_prints();
  CHECK(ff_format('d', "UDF") == 0);
  CHECK(printed("UDF is not suppport, do nothing"));
  CHECK(g_ds.sector1_writes == 2);   // the test pattern, then what the sector held
  // The drive letter and the word UDF are accepted in either case, and UDF need not come first in
  // the option text.
  CHECK(ff_format('D', "DVD-RAM,udf") == 0);
  CHECK(ff_format('d', nullptr) == FF_ERR_PARAM);
  // 127 characters are the longest option text accepted, 128 are refused. The accepted one is
  // "UDF," plus 123 filler characters, so it still takes the path that formats nothing.
  std::string longest(127, 'x'), too_long(128, 'x');
  CHECK(ff_format('d', ("UDF," + longest.substr(4)).c_str()) == 0);
  CHECK(ff_format('d', too_long.c_str()) == FF_ERR_PARAM);
  ff_set_my_unicode(1);
  // With the unicode setting on, the same call takes char16_t text, and the limit again counts
  // characters, not bytes.
  CHECK(ff_format('d', u"UDF") == 0);
  std::u16string wide_too_long(128, u'x');
  CHECK(ff_format('d', wide_too_long.c_str()) == FF_ERR_PARAM);
  ff_set_my_unicode(0);
}

TEST(FileFormat, UdfChecksTheMediumAndLeavesItAsItWas) {
  // No partition table: sector 1, the test sector, is the volume's first FAT sector.
  g_card.disk = make_image(20480, "-F 16");
  g_card.mbr_type = 6;
  // Taken over the whole card, so a test sector that was not put back exactly would show, as would
  // any stray write.
  g_md5_before = md5_of(g_card.disk.data);
  ASSERT_TRUE(storage_run(udf_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_EQ(md5_of(g_card.disk.data), g_md5_before);
  fsck_result r = run_fsck(g_card.disk);
  EXPECT_TRUE(r.clean) << r.output;
}

void lying_medium_body() {
  attach_disk_slot();
  g_ds.drop_writes = true;
  // Writes made while attaching are left out by comparing with the count at this point.
  uint64_t before = g_card.disk.sectors_written;
  // The writes report success, so reading the test sector back is what reveals the medium. The
  // check comes before the options matter: a real format and UDF fail alike.
  CHECK(ff_format('d', "FAT32") == FF_ERR_INTERNAL);
  CHECK(ff_format('d', "UDF") == FF_ERR_INTERNAL);
  CHECK(g_card.disk.sectors_written - before == 4);   // two test writes and two put-backs, nothing else
}

TEST(FileFormat, MediumWhoseTestSectorDoesNotReadBackIsRefused) {
  g_card.disk = make_image(40960, "-F 32 -s 1");
  g_card.mbr_type = 0x0b;
  ASSERT_TRUE(storage_run(lying_medium_body));
  EXPECT_EQ(g_fail, "");
}

void failed_driver_body() {
  attach_disk_slot();
  // The cache starts switched on, which is why the expected calls are off and then on again.
  g_ds.cache_state = 1;
  mark_prints();
  // No SD host in this fixture: the card's format step fails; the FSInfo set-up that follows
  // succeeds and must not turn the failure into success.
  CHECK(ff_format('d', "") == -1);
  CHECK(printed("sd1prf2_format_drive failed"));
  CHECK(g_ds.cache_calls == std::vector<int>({0, 1}));   // off around the format, on again after
  CHECK(drive_format('q', "") == -1);                    // a letter without a medium: the status call fails
}

TEST(FileFormat, FailedFormatStepIsReportedAfterTheFsinfoSetUp) {
  g_card.disk = make_image(40960, "-F 32 -s 1");
  g_card.mbr_type = 0x0b;
  ASSERT_TRUE(storage_run(failed_driver_body));
  EXPECT_EQ(g_fail, "");
}

// ---- the card manager's FSInfo calls --------------------------------------------------------

struct cache_case {
  // Modes as the table shows them: 0 and the unknown 7 switch the cache off, 2 switches it on
  // whatever the card, and 1 switches it on after checks. Those checks give -1 for no medium, -3
  // for a partition type that is not FAT32 and -2 for card type 9. When the switch itself fails
  // the result is -4.
  int mode;
  bool present;
  uint32_t mbr, type;
  int ctrl_result;
  int result;
  std::vector<int> calls;
};

void cache_body() {
  attach_disk_slot();
  const cache_case cases[] = {
      {0, true, 0x0b, 9, 0, 0, {0}}, {1, false, 0x0b, 5, 0, -1, {}},  {1, true, 6, 5, 0, -3, {}},
      {1, true, 0x0b, 9, 0, -2, {}}, {1, true, 0x0c, 5, 0, 0, {1}},   {2, true, 6, 9, 0, 0, {1}},
      {7, true, 0x0b, 9, 0, 0, {0}}, {2, true, 0x0b, 9, -1, -4, {1}},
  };
  for (const cache_case& c : cases) {
    g_ds.present = c.present;
    g_card.mbr_type = c.mbr;
    g_ds.type = c.type;
    g_ds.cache_ctrl_result = c.ctrl_result;
    g_ds.cache_calls.clear();
    int r = scardmgr_fsi_cache_set(3, c.mode);
    // The calls are compared as well as the result: a refused request must not have reached the
    // driver.
    if (r != c.result || g_ds.cache_calls != c.calls)
      g_fail += "mode " + std::to_string(c.mode) + " type " + std::to_string(c.mbr) + ": " + std::to_string(r) + "\n";
  }
  // The last row leaves the cache switch failing. Without this reset the sync below could not
  // switch the cache off and on.
  g_ds = disk_slot_state{};
  g_card.mbr_type = 0x0b;
  g_ds.cache_state = 1;
  CHECK(scardmgr_fsi_cache_get(3) == 1);
  CHECK(scardmgr_fsi_cache_set(4, 0) == -1);   // no slot
  // A file written, then FSInfo brought up to date with the cache switched off around it.
  std::vector<uint8_t> b = pattern_bytes(300000, 9);
  FF_FILE* f = ff_fopen("d:\\sync.bin", "w");
  CHECK(f && ff_fwrite(b.data(), 1, b.size(), f) == int64_t(b.size()));
  CHECK(ff_fclose(f) == 0);
  CHECK(scardmgr_fsi_sync(3) == 0);
  CHECK(g_ds.cache_calls == std::vector<int>({0, 1}));
  // A partition type other than FAT32 makes the sync fail, as that width alone has an FSInfo
  // sector.
  g_card.mbr_type = 6;
  CHECK(scardmgr_fsi_sync(3) == -1);
  g_card.mbr_type = 0x0b;
}

TEST(CardManagerFsinfo, CacheSwitchChecksAndSyncBringsFsinfoUpToDate) {
  g_card.disk = make_image(40960, "-F 32 -s 1");
  g_card.mbr_type = 0x0b;
  ASSERT_TRUE(storage_run(cache_body));
  EXPECT_EQ(g_fail, "");
  fsck_result r = run_fsck(g_card.disk);   // no unmount: what the sync wrote must agree
  EXPECT_TRUE(r.clean) << r.output;
}

struct fs_info_case {
  const char* name;
  uint32_t kb;
  const char* mkfs;
  uint32_t mbr;
  uint8_t spc;
};
// The second row also checks that the size is the volume's and not the card's: 40960 KB are 81920
// sectors, less 2048 before the partition leaves 79872.
const fs_info_case fs_info_cases[] = {
    {"fat16_small", 20480, "-F 16 -s 4", 0, 4},
    {"fat32_in_partition", 40960, "-F 32 -s 1", 2048, 1},
};

scardmgr_fs_info g_fs_info;
int g_fs_info_result, g_fs_info_unsigned;

void fs_info_body() {
  attach_disk_slot();
  g_fs_info_result = scardmgr_get_fs_info(3, &g_fs_info);
  // Clears the last byte of the boot sector's 55 AA signature, after which the call must fail with
  // -2. It has to follow the good call above, as the image is spoilt from here on.
  g_card.disk.data[uint64_t(volume_start()) * 512 + 511] = 0;
  scardmgr_fs_info other{};
  g_fs_info_unsigned = scardmgr_get_fs_info(3, &other);
}

class FsInfo : public ::testing::TestWithParam<fs_info_case> {};

TEST_P(FsInfo, BootSectorFieldsAsMinfoReadsThem) {
  const fs_info_case& c = GetParam();
  g_card.disk = make_image(c.kb, c.mkfs, c.mbr);
  // minfo must see the image before the run, because fs_info_body destroys the signature.
  std::string info = minfo(write_image(g_card.disk, "info.img"), uint64_t(c.mbr) * 512);
  ASSERT_TRUE(storage_run(fs_info_body));
  EXPECT_EQ(g_fs_info_result, 0);
  EXPECT_EQ(g_fs_info_unsigned, -2);
  EXPECT_EQ(g_fs_info.bytes_per_sector, 512);
  EXPECT_EQ(g_fs_info.sectors_per_cluster, c.spc);
  EXPECT_NE(info.find("size: " + std::to_string(g_fs_info.total_sectors) + " sectors"), std::string::npos) << info;
  EXPECT_EQ(g_fs_info.total_sectors, c.kb * 2 - c.mbr);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FsInfo, ::testing::ValuesIn(fs_info_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- sync on close ----------------------------------------------------------------------------

struct close_case {
  const char* name;
  int drive_mode;
  const char* open_mode;
  bool synced;
};
const close_case close_cases[] = {
    {"written_with_mode_128", 128, "w", true},
    {"read_with_mode_128", 128, "r", false},
    {"written_with_mode_0", 0, "w", false},
};
const close_case* g_close;
// The card as it stood while the recording was still open. It is copied before the recording's own
// close can write to it.
mem_disk g_after_close;
std::vector<uint32_t> g_close_writes;

// A recording in DCIM stays open, overwritten in place, so that only its directory entry is left
// to write (the library writes everything else through); another file in the root is then closed.
// The recording's directory sector reaches the card at that close only when it syncs the drive.
void close_body() {
  attach_card();
  ff_set_my_unicode(0);
  std::vector<uint8_t> b = pattern_bytes(100000, 4);
  CHECK(ff_mkdir("d:\\DCIM") == 0);
  FF_FILE* f = ff_fopen("d:\\clip.mov", "w");
  CHECK(f && ff_fwrite(b.data(), 1, b.size(), f) == int64_t(b.size()));
  CHECK(ff_fclose(f) == 0);
  // The mode has to be in force before the files under test are opened and closed.
  CHECK(ff_set_drive_mode('d', g_close->drive_mode) == 0);
  FF_FILE* rec = ff_fopen("d:\\DCIM\\rec.mov", "w");
  CHECK(rec && ff_fwrite(b.data(), 1, 20000, rec) == 20000);
  // Goes back to the start and overwrites 100 of the 20000 bytes with different data. The file
  // does not grow, so no cluster is added and the FAT stays as it is.
  CHECK(ff_fseek(rec, 0, 0) == 0);
  CHECK(ff_fwrite(b.data() + 7, 1, 100, rec) == 100);
  f = ff_fopen("d:\\clip.mov", g_close->open_mode);
  CHECK(f != nullptr);
  if (*g_close->open_mode == 'w')
    CHECK(ff_fwrite(b.data(), 1, 5000, f) == 5000);
  else
    CHECK(ff_fread(b.data(), 1, 5000, f) == 5000);
  // Tracking is on for this one close alone, so a directory sector in the list can have come from
  // nothing else.
  g_card.disk.track = true;
  g_card.disk.written_list.clear();
  CHECK(ff_fclose(f) == 0);
  g_card.disk.track = false;
  g_close_writes = g_card.disk.written_list;
  g_after_close = g_card.disk;
  CHECK(ff_fclose(rec) == 0);
}

// The first sector of a directory of a FAT32 volume without a partition table.
uint32_t directory_sector(mem_disk d, const std::u16string& path) {
  fat_blockdev dev = d.dev();
  fat_volume* v = nullptr;
  if (fat_mount(&v, &dev) != 0) return UINT32_MAX;
  fat_entry_info e{};
  int r = fat_stat(v, path, &e);
  fat_discard(v);
  const std::vector<uint8_t>& b = d.data;
  // The data area follows the reserved sectors (bytes 14 and 15) and the FATs (byte 16 holds their
  // number, offset 36 the size of one). Cluster 2 is its first cluster. With 32 reserved sectors,
  // two FATs of 630 and one-sector clusters, the data starts at 1292 and cluster 5 is sector 1295.
  uint32_t data = uint32_t(b[14] | b[15] << 8) + b[16] * le32(b, 36);
  return r == 0 ? data + (e.first_cluster - 2) * b[13] : UINT32_MAX;
}

class SyncOnClose : public ::testing::TestWithParam<close_case> {};

TEST_P(SyncOnClose, OnlyAFileOpenedForWritingSyncsItsDriveInMode128) {
  g_close = &GetParam();
  g_card.disk = make_image(40960, "-F 32 -s 1");
  g_card.mbr_type = 0x0b;
  ASSERT_TRUE(storage_run(close_body));
  EXPECT_EQ(g_fail, "");
  uint32_t dcim = directory_sector(g_after_close, u"\\DCIM");
  ASSERT_NE(dcim, UINT32_MAX);
  // Looks for the DCIM sector among those written during the close. The other file lies in the
  // root directory, so its own entry does not touch that sector.
  bool synced = std::find(g_close_writes.begin(), g_close_writes.end(), dcim) != g_close_writes.end();
  EXPECT_EQ(synced, g_close->synced);
  fsck_result r = run_fsck(g_after_close);
  EXPECT_TRUE(r.clean) << r.output;
  // Expected in the unsynced cases too: the recording's size must already have reached the card
  // before the other file was closed.
  EXPECT_EQ(mtools_read(g_after_close, "/DCIM/rec.mov").size(), 20000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncOnClose, ::testing::ValuesIn(close_cases),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace

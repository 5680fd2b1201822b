// The index stores: the temporary index file beside a movie (its name, its size, its end at close),
// the recovery check over the last movie's index, and the raw index on a partition of 512-byte
// sectors held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"
#include "drv_harness.h"
#include "src/mw/dmf/idx_store.h"
#include "src/mw/mw_neighbours.h"
#include "platform/kernel/kernel.h"
#include "src/storage/ff.h"

namespace {

// A recorder's index file: its first word the record kind, byte 16 the storage slot, byte 40 the
// movie's name (none: the filler).
void put_index(const std::string& tree_file, uint32_t word0, uint8_t slot, const std::u16string& url = u"") {
  std::vector<uint8_t> b(2048, 0x5a);
  memcpy(b.data(), &word0, 4);
  b[16] = slot;
  if (!url.empty()) {
    memset(b.data() + 40, 0, 128);
    memcpy(b.data() + 40, url.data(), 2 * std::min<size_t>(url.size(), 63));
  }
  FILE* f = fopen(tree_file.c_str(), "wb");
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

std::string card_with_index(const std::string& name, uint32_t word0) {
  std::string card = dcf_make_card(name, {}, {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FILE0002.MP4"}, "", 0);
  std::string host = scratch_dir() + "/" + name + ".idx";
  put_index(host, word0, 3);
  if (run_cmd("mcopy -i '" + card + "' '" + host + "' ::/DCIM/100MEDIA/UILE0002.IDX") != 0) return "";
  return card;
}

// The card's DCF and the temporary index set up as the recorder finds them: the index
// implementation registered (null when a step failed).
const mw_index_ops_t* temp_index() {
  dcf_configure(DCF_TYPE2);
  if (dcf_activate() != 0 || mw_index_setup(0) != 0) return nullptr;
  const mw_index_ops_t* rec = nullptr;
  mw_index_func(0xB4000002, 0, reinterpret_cast<uintptr_t>(&rec));
  return rec;
}

TEST(IdxTemp, TheMovieNameGivesTheIndexFileWhichCloseDeletes) {
  std::string card = dcf_make_card("temp.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  int opened = -1, third = -1, closed = -1, kept = -1, written = -1, read = -1, unchanged = -1;
  bool existed = false, gone = false;
  std::string tmp_name, check_name, rec_name, left_name, none_left;
  int rec_opened = -1;
  bool rec_made = false;
  ASSERT_TRUE(dcf_run(card, [&] {
    const mw_index_ops_t* rec = temp_index();
    ASSERT_EQ(rec, &idx_temp_rec);
    char16_t movie[64] = {};
    ASSERT_EQ(dmf_create_file(2, u"MP4", movie, 64, 0), 0);
    dcf_write_file(movie, 4096);
    ctx_index_t a{}, b{}, c{};
    opened = rec->open(&a, movie, 5000);
    FF_STAT st;
    existed = ff_fstat(u"D:\\DCIM\\100MEDIA\\UILE0001.IDX", &st) == 0 && st.size == 5120;
    uint8_t data[600], back[600] = {};
    for (int i = 0; i < 600; i++) data[i] = static_cast<uint8_t>(i * 7);
    written = rec->write(&a, 1000, 600, data);
    read = rec->read(&a, 1000, 600, back);
    unchanged = memcmp(data, back, 600);
    rec->open(&b, u"D:\\DCIM\\100MEDIA\\FILE0099.IDX", 1024);
    third = rec->open(&c, u"D:\\DCIM\\100MEDIA\\FILE0098.MP4", 1024);
    char16_t out[64] = {};
    dmf_get_tmp_file(out, 64, movie);
    tmp_name = dcf_utf8(out);
    dmf_check_tmp_file(out, 64, movie);
    check_name = dcf_utf8(out);
    closed = rec->close(&a);
    gone = ff_fstat(u"D:\\DCIM\\100MEDIA\\UILE0001.IDX", &st) != 0;
    kept = rec->close(&b);
    // A recording's muxer hands the store the manager's name, which the recovery then finds.
    dmf_recording_index_name(movie, out, 64);
    rec_name = dcf_utf8(out);
    ctx_index_t d{};
    rec_opened = rec->open(&d, out, 1024);
    rec_made = ff_fstat(out, &st) == 0;
    dmf_left_index_name(movie, out, 64);
    left_name = dcf_utf8(out);
    rec->close(&d);
    dmf_left_index_name(movie, out, 64);
    none_left = dcf_utf8(out);
  }));
  EXPECT_EQ(opened, 5120) << "raised to whole kilobytes";
  EXPECT_TRUE(existed);
  EXPECT_EQ(written, 600);
  EXPECT_EQ(read, 600);
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(third, 0);
  EXPECT_EQ(drv_count_printed("QUVO temp index has too many instances"), 1);
  // Handed the movie's name, the store makes the index's name with 'U' first; the media files'
  // temporary-file command names FILE0001.IDX, and the lookup finds the 'U' one when it is alone.
  EXPECT_EQ(tmp_name, "D:\\DCIM\\100MEDIA\\FILE0001.IDX");
  EXPECT_EQ(check_name, "D:\\DCIM\\100MEDIA\\UILE0001.IDX");
  // A recording's index has the command's name, and the lookup finds it; with none on the card the
  // name to open is the one a recording would make.
  EXPECT_EQ(rec_name, "D:\\DCIM\\100MEDIA\\FILE0001.IDX");
  EXPECT_EQ(rec_opened, 1024);
  EXPECT_TRUE(rec_made);
  EXPECT_EQ(left_name, "D:\\DCIM\\100MEDIA\\FILE0001.IDX");
  EXPECT_EQ(none_left, "D:\\DCIM\\100MEDIA\\FILE0001.IDX");
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(gone);
  EXPECT_EQ(kept, 0);
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0099.IDX")) << "an .IDX name is used as it is and closed";
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// A long recording's index (16 MB) is made at open without its bytes being written: the open takes
// a moment of the card's time, not the second that writing 16 MB takes; the file has its size and a
// clean chain, its head (where the recovery check looks) reads as zeros, and its last bytes take a
// write and read it back.
TEST(IdxTemp, ALargeIndexIsSizedWithoutWritingIt) {
  std::string card = dcf_make_card("temp_large.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  const uint32_t size = 16u << 20;
  int opened = -1, written = -1, read = -1, closed = -1;
  SYSTIM before = 0, after = 0;
  FF_STAT st{};
  std::vector<uint8_t> head(4096, 0xee), data(600), back(600);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_TRUE(dcf_run(card, [&] {
    const mw_index_ops_t* rec = temp_index();
    ASSERT_EQ(rec, &idx_temp_rec);
    ctx_index_t a{};
    get_tim(&before);
    opened = rec->open(&a, u"D:\\FILE0001.MP4", size);
    get_tim(&after);
    ff_fstat(u"D:\\UILE0001.IDX", &st);
    rec->read(&a, 0, 4096, head.data());
    written = rec->write(&a, size - 600, 600, data.data());
    read = rec->read(&a, size - 600, 600, back.data());
    closed = rec->close(&a);
  }));
  EXPECT_EQ(opened, static_cast<int>(size));
  EXPECT_EQ(st.size, size);
  EXPECT_LT(after - before, 400u) << "ms of simulated time for the open";
  EXPECT_EQ(head, std::vector<uint8_t>(4096, 0)) << "the head the recovery check reads";
  EXPECT_EQ(written, 600);
  EXPECT_EQ(read, 600);
  EXPECT_EQ(back, data);
  EXPECT_EQ(closed, 0);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// The lookup of an interrupted recording's index goes on past the reference's own folder: every DCF
// folder is searched for the index of a movie of the reference's name, which must lie beside it
// and be the one the index's movie record names.
TEST(IdxTemp, TheLookupSearchesEveryFolderForAnIndexWithItsMovie) {
  // 101MEDIA: an index without its movie; 102MEDIA: a movie and an index without a movie record;
  // 103MEDIA: a movie and an index whose record names another movie; 104MEDIA: the recording's pair.
  std::string card =
      dcf_make_card("lookup.img", {},
                    {"DCIM/100MEDIA/FILE0005.MP4", "DCIM/101MEDIA/UILE0005.IDX", "DCIM/101MEDIA/FILE0001.JPG",
                     "DCIM/102MEDIA/FILE0005.MP4", "DCIM/103MEDIA/FILE0005.MP4", "DCIM/104MEDIA/FILE0005.MP4",
                     "DCIM/104MEDIA/FILE0006.MP4"},
                    "", 0);
  ASSERT_FALSE(card.empty());
  struct index_file {
    const char* dir;
    uint32_t word0;
    std::u16string url;
  };
  const index_file indexes[] = {{"102MEDIA", 0x5a5a5a5a, u""},
                                {"103MEDIA", 0x20001, u"D:\\DCIM\\100MEDIA\\FILE0005.MP4"},
                                {"104MEDIA", 0x20001, u"D:\\DCIM\\104MEDIA\\FILE0005.MP4"}};
  for (const index_file& x : indexes) {
    std::string host = scratch_dir() + "/" + x.dir + ".idx";
    put_index(host, x.word0, 3, x.url);
    ASSERT_EQ(run_cmd("mcopy -i '" + card + "' '" + host + "' ::/DCIM/" + x.dir + "/UILE0005.IDX"), 0);
  }
  int found = -9, none = -9, bad = -9;
  std::string name, none_name = "x";
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    char16_t out[64] = {};
    found = dmf_check_tmp_file(out, 64, u"D:\\DCIM\\100MEDIA\\FILE0005.MP4");
    name = dcf_utf8(out);
    none = dmf_check_tmp_file(out, 64, u"D:\\DCIM\\104MEDIA\\FILE0006.MP4");
    none_name = dcf_utf8(out);
    bad = dmf_check_tmp_file(out, 64, u"D:\\DCIM\\100MEDIA\\NOTES.MP4");
  }));
  EXPECT_EQ(found, 0);
  EXPECT_EQ(name, "D:\\DCIM\\104MEDIA\\UILE0005.IDX");
  int missing_movie = 0, invalid = 0;
  for (const std::string& l : drv_prints()) {
    missing_movie += l.find(": Could not find tmp ref file") != std::string::npos;
    invalid += l.find(": Found invalid tmp file") != std::string::npos;
  }
  EXPECT_EQ(missing_movie, 1) << "101MEDIA's index, which has no movie beside it";
  EXPECT_EQ(invalid, 2) << "102MEDIA's and 103MEDIA's, which do not name the movie beside them";
  EXPECT_EQ(none, -1);
  EXPECT_EQ(none_name, "");
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(drv_count_printed("dmf_dcf_check_tmp_file: Invalid Ref_File"), 1);
  // The indexes stay: the lookup judges, it deletes nothing.
  for (const index_file& x : indexes) EXPECT_TRUE(dcf_card_has(card, std::string("DCIM/") + x.dir + "/UILE0005.IDX"));
}

class IdxRecovery : public ::testing::TestWithParam<uint32_t> {};

// The last movie's index holds a movie record: the check answers the slot it recorded. Without one
// the check answers -1 and both files stay (the user's movie is not the store's to delete). Dropping
// the pending recovery (the user declined it) deletes only an index the check offered, and a check
// after it finds nothing; the movie stays either way.
TEST_P(IdxRecovery, TheLastMoviesIndexIsFoundAndNothingIsDeletedOnADoubt) {
  uint32_t word0 = GetParam();
  bool record = word0 == 0x20001;
  std::string card = card_with_index("recovery.img", word0);
  ASSERT_FALSE(card.empty());
  int check = -9, drop = -9, after = -9;
  bool kept = false;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    mw_index_setup(0);
    check = mw_index_func(0xB4000006, 0, 0);
    FF_STAT st;
    kept = ff_fstat(u"D:\\DCIM\\100MEDIA\\UILE0002.IDX", &st) == 0;
    drop = mw_index_func(0xB4000007, 0, 0);
    after = mw_index_func(0xB4000006, 0, 0);
  }));
  EXPECT_EQ(check, record ? 3 : -1);
  EXPECT_TRUE(kept);
  EXPECT_EQ(drop, record ? 0 : -1);
  EXPECT_EQ(after, -1);
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0002.MP4"));
  EXPECT_EQ(dcf_card_has(card, "DCIM/100MEDIA/UILE0002.IDX"), !record);
}
INSTANTIATE_TEST_SUITE_P(Words, IdxRecovery, ::testing::Values(0x20001u, 0x20003u, 0u));

// A raw partition of 64 sectors in memory.
std::vector<uint8_t> g_part(64 * 512);
bool g_part_init;
int p_is_init(uint32_t) { return g_part_init; }
int p_init(uint32_t, uint32_t) { return g_part_init = true, 0; }
uint32_t p_total(uint32_t) { return 64; }
int p_read(uint32_t, uint8_t* buf, uint32_t first, uint32_t count) {
  if (first + count > 64) return -1;
  memcpy(buf, &g_part[first * 512], count * 512);
  return 0;
}
int p_write(uint32_t, const uint8_t* buf, uint32_t first, uint32_t count) {
  if (first + count > 64) return -1;
  memcpy(&g_part[first * 512], buf, count * 512);
  return 0;
}
int g_erases;
int p_erase(uint32_t, uint32_t) {
  std::fill(g_part.begin(), g_part.end(), 0xff);
  return ++g_erases, 0;
}
const idx_raw_dev_t k_dev = {9, 0, 1, p_is_init, p_init, p_total, p_read, p_write, p_erase};

TEST(IdxRaw, StampsOnceSplitsThePartitionAndNeverPassesTheCallersBuffer) {
  std::string card =
      dcf_make_card("raw.img", {}, {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FILE0005.MP4@0"}, "", 0);
  ASSERT_FALSE(card.empty());
  std::fill(g_part.begin(), g_part.end(), 0x33);
  int second_init = 0, opened = 0, odd = 0, partial = 0, closed = -1, check_missing = 0, check_there = -1;
  uint32_t magic = 0, share = 0;
  std::vector<uint8_t> buf(100 + 16, 0xee);
  bool guard_kept = false, partial_ok = false, written_ok = false;
  auto record = [](const char16_t* name) {
    std::vector<uint8_t> s0(512, 0);
    uint32_t kind = 0x20001;
    memcpy(s0.data(), &kind, 4);
    memcpy(s0.data() + 40, name, 2 * (std::char_traits<char16_t>::length(name) + 1));
    return s0;
  };
  ASSERT_TRUE(dcf_run(card, [&] {
    idx_raw_set_device(&k_dev);
    int32_t id = -1;
    mw_index_func(0xB4000001, reinterpret_cast<uintptr_t>(&idx_raw_rec), reinterpret_cast<uintptr_t>(&id));
    memcpy(&magic, &g_part[4], 4);
    // An interrupted recording's record in the first instance names an empty movie: the scan keeps it.
    std::vector<uint8_t> rec5 = record(u"D:\\DCIM\\100MEDIA\\FILE0005.MP4");
    memcpy(g_part.data(), rec5.data(), 512);
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    second_init = idx_raw_rec.init();
    ctx_index_t ctx{};
    opened = idx_raw_rec.open(&ctx, nullptr, 1);
    idx_raw_rec.get(&ctx, 2, reinterpret_cast<uintptr_t>(&share));
    odd = idx_raw_rec.read(&ctx, 1000, 100, buf.data());
    // 100 bytes from position 1024: one whole sector is read, the caller gets its 100 bytes only.
    std::fill(g_part.begin() + 2 * 512, g_part.begin() + 3 * 512, 0x42);
    partial = idx_raw_rec.read(&ctx, 1024, 100, buf.data());
    partial_ok = std::all_of(buf.begin(), buf.begin() + 100, [](uint8_t b) { return b == 0x42; });
    guard_kept = std::all_of(buf.begin() + 100, buf.end(), [](uint8_t b) { return b == 0xee; });
    std::fill(g_part.begin() + 512, g_part.begin() + 3 * 512, 0x33);
    std::vector<uint8_t> w(700, 0x17);
    idx_raw_rec.write(&ctx, 512, 700, w.data());
    written_ok = g_part[512] == 0x17 && g_part[512 + 699] == 0x17 && g_part[512 + 700] == 0x33;
    // A movie record naming a file that is gone, then one that is there.
    std::vector<uint8_t> s0 = record(u"D:\\DCIM\\100MEDIA\\FILE0077.MP4");
    idx_raw_rec.write(&ctx, 0, 512, s0.data());
    check_missing = mw_index_func(0xB4000006, 0, 0);
    s0 = record(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    idx_raw_rec.write(&ctx, 0, 512, s0.data());
    check_there = mw_index_func(0xB4000006, 0, 0);
    closed = idx_raw_rec.close(&ctx);
  }));
  EXPECT_EQ(magic, 0x12345678u) << "a partition without the stamp is erased and stamped";
  EXPECT_EQ(g_erases, 1);
  EXPECT_EQ(second_init, -1);
  EXPECT_EQ(drv_count_printed("QUVO temp index was inited before"), 1);
  EXPECT_EQ(opened, 32 * 512);
  EXPECT_EQ(share, 32u * 512u);
  EXPECT_EQ(odd, -1);
  EXPECT_EQ(drv_count_printed("pls check ctx_index_t(if null) and offset(multiple  of 512)"), 1);
  EXPECT_EQ(partial, 0);
  EXPECT_TRUE(partial_ok);
  EXPECT_TRUE(guard_kept);
  EXPECT_TRUE(written_ok) << "a partial sector keeps the bytes after the caller's";
  EXPECT_EQ(check_missing, -1);
  EXPECT_EQ(check_there, 0);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0005.MP4")) << "kept for its recovery";
  uint32_t ident[2];
  memcpy(ident, &g_part[0], 8);
  EXPECT_EQ(ident[0], 0u);
  EXPECT_EQ(ident[1], 0x12345678u);
}

// After a power cut the first instance's movie record lies over the stamp in sector 0: the start-up
// that follows keeps the partition as it is (an erase would lose the index the rebuild needs), and
// the recovery check finds the recording.
TEST(IdxRaw, TheNextStartKeepsAnInterruptedRecordingsRecordForItsRecovery) {
  std::string card = dcf_make_card("raw.img", {}, {"DCIM/100MEDIA/FILE0001.MP4"}, "", 0);
  ASSERT_FALSE(card.empty());
  std::fill(g_part.begin(), g_part.end(), 0x33);
  uint32_t kind = 0x20001, second_word = 2;
  memcpy(g_part.data(), &kind, 4);
  memcpy(g_part.data() + 4, &second_word, 4);
  const char16_t name[] = u"D:\\DCIM\\100MEDIA\\FILE0001.MP4";
  memcpy(g_part.data() + 40, name, sizeof name);
  const std::vector<uint8_t> before = g_part;
  int reg = -1, check = -9;
  ASSERT_TRUE(dcf_run(card, [&] {
    idx_raw_set_device(&k_dev);
    int32_t id = -1;
    reg = mw_index_func(0xB4000001, reinterpret_cast<uintptr_t>(&idx_raw_rec), reinterpret_cast<uintptr_t>(&id));
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    check = mw_index_func(0xB4000006, 0, 0);
  }));
  EXPECT_EQ(reg, 0);
  EXPECT_EQ(g_erases, 0);
  EXPECT_TRUE(g_part == before) << "the partition as the power cut left it";
  EXPECT_EQ(check, 0) << "a recording to rebuild";
}

}   // namespace

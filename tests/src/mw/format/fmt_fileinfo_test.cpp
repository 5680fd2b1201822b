// The file information of a movie recorded in split parts: the DCF names the parts on a card made by
// mkfs.fat and filled by mtools, a demuxer of the test's own gives each part its length, and the
// movie reports the sum of its parts' durations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "dcf_card.h"
#include "format/fmt_test_util.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/drivers/soc/rtc.h"
#include "src/storage/ff.h"

namespace {

// Each file's length in milliseconds and picture width, by its name in the folder; a file named here
// with length 0 is broken.
struct clip_desc {
  uint32_t ms, width;
};
// FILE0001 expects 1000 + 2000 + 4000 = 7000 ms from its three parts. FILE0003 has a good first
// part of 700 ms and a second part of length 0, so its sum stays 700 while the answer turns to -1.
const std::map<std::u16string, clip_desc> k_lengths = {
    {u"FILE0001.MP4", {1000, 1280}}, {u"FI010001.MP4", {2000, 1280}}, {u"FI020001.MP4", {4000, 1280}},
    {u"FILE0002.MP4", {500, 1280}},  {u"FILE0003.MP4", {700, 1280}},  {u"FI010003.MP4", {0, 1280}},
    {u"CLIP1.TST", {1000, 1280}},    {u"CLIP2.TST", {2500, 1280}},    {u"CLIP3.TST", {300, 640}},
    {u"BAD.TST", {0, 1280}},
};

// A name without a backslash comes back whole, so the function takes full paths and bare names
// alike.
std::u16string base_of(const char16_t* url) {
  std::u16string s(url);
  size_t at = s.find_last_of(u'\\');
  return at == std::u16string::npos ? s : s.substr(at + 1);
}

// What the demuxer was asked: each part's read with the first part's record beside it.
std::vector<std::u16string> g_parts_read, g_first_of_part;

// The demuxer opens whatever url the record holds through the record's own source operations.
// split_process can ask for the file length only while this handle is open.
int split_open(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->open(*r->p_source.handle, r->url, u"r");
}
int split_close(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->close(*r->p_source.handle);
}
// The mode picks one of two jobs: FMT_OP_SPLIT_INFO only logs which part was asked about, and
// FMT_OP_GET_INFO fills the record. Any other mode is refused with -1.
int split_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t arg, uintptr_t) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  std::u16string name = base_of(r->url);
  if (mode == FMT_OP_SPLIT_INFO) {
    g_parts_read.push_back(name);
    // Here arg is the address of the first part's record. A null one is logged as an empty name,
    // which the test's later comparison would report as a mismatch.
    g_first_of_part.push_back(arg ? base_of(reinterpret_cast<const mw_movie_info_t*>(arg)->url) : u"");
    return 0;
  }
  if (mode != FMT_OP_GET_INFO) return -1;
  auto it = k_lengths.find(name);
  // The parts of the long recording FILE0004 (FI010004 ... FI690004) last 100 ms each.
  bool long_part = it == k_lengths.end() && name.size() == 12 && name.substr(4) == u"0004.MP4";
  // A name that is neither in the table nor part of the long recording gets length 0 and width 0,
  // and so is marked not valid below.
  clip_desc d = long_part ? clip_desc{100, 1280} : it == k_lengths.end() ? clip_desc{0, 0} : it->second;
  r->fsize = static_cast<uint64_t>(r->p_source.ops->getlength(*r->p_source.handle));   // the cache's check
  r->parsed = 1;
  // A length of 0 still returns success from this call; the broken state travels in the valid
  // field alone.
  r->valid = d.ms != 0;
  r->limit = d.ms;
  r->width = d.width;
  // The height follows from a 16:9 picture: 1280 gives 720 and 640 gives 360. The rate is 30000 /
  // 1001, about 29.97 pictures a second, which the playlist test checks.
  r->height = r->width * 9 / 16, r->rate = 30000, r->scale = 1001, r->pic_per_frame = 1;
  return 0;
}
int split_init() { return 0; }
int split_param(uintptr_t, uint32_t, uintptr_t) { return -1; }
int split_func(uint32_t cmd, uintptr_t arg) {
  static const char16_t* const exts[] = {u"TST", nullptr};
  if (cmd == MW_FMT_GET_KIND) return FMT_KIND_DEMUX;
  // Only the TST extension is accepted. The MP4 parts reach this demuxer because the first test
  // names it in its request, while the playlist test registers it and relies on this answer, so
  // NOTE.XYZ finds no format.
  if (cmd == MW_FMT_ACCEPT_URL) return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), exts);
  return -1;
}
const mw_format_ops_t split_demux = {split_init,  split_param,   split_param, split_open,
                                     split_close, split_process, split_func};

// parts_read lists the parts the demuxer must be asked about, in order and without the first part.
// An empty list means that no such request may be seen.
struct info_case {
  const char* what;
  const char16_t* name;
  int answer;
  uint32_t duration_ms;
  std::vector<std::u16string> parts_read;
};
// Two decimal digits are built by hand, so k must stay within 0 to 99: 7 gives FI070004.MP4.
std::u16string part_name(int k) {
  return u"FI" + std::u16string(1, char16_t(u'0' + k / 10)) + std::u16string(1, char16_t(u'0' + k % 10)) + u"0004.MP4";
}
// The loop gives 69 names, 1 to 69. With FILE0004 itself that makes 70 parts of 100 ms, hence the
// 7000 ms expected.
std::vector<std::u16string> long_parts() {
  std::vector<std::u16string> v;
  for (int k = 1; k < 70; k++) v.push_back(part_name(k));
  return v;
}

// The order of the cases matters. The second expects no part requests because the first has just
// read the same path, and the third expects the requests again because its path is spelled with a
// small drive letter.
const info_case k_cases[] = {
    {"three parts", u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", 0, 7000, {u"FI010001.MP4", u"FI020001.MP4"}},
    {"again: the parts come from the cache", u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", 0, 7000, {}},
    {"the drive letter in either case",
     u"d:\\DCIM\\100MEDIA\\FILE0001.MP4",
     0,
     7000,
     {u"FI010001.MP4", u"FI020001.MP4"}},
    {"one part", u"D:\\DCIM\\100MEDIA\\FILE0002.MP4", 0, 500, {}},
    {"a broken part", u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", -1, 700, {u"FI010003.MP4"}},
    // More parts than the cache holds records: the first part's record stays the one beside each.
    {"seventy parts", u"D:\\DCIM\\100MEDIA\\FILE0004.MP4", 0, 7000, long_parts()},
};

TEST(FmtFileInfo, ASplitMovieLastsAsLongAsItsPartsAndABrokenPartMakesItUnusable) {
  std::vector<std::string> files = {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FI010001.MP4",
                                    "DCIM/100MEDIA/FI020001.MP4", "DCIM/100MEDIA/FILE0002.MP4",
                                    "DCIM/100MEDIA/FILE0003.MP4", "DCIM/100MEDIA/FI010003.MP4",
                                    "DCIM/100MEDIA/FILE0004.MP4"};
  // The names are narrowed one character at a time, which is lossless only because they are plain
  // ASCII.
  for (const std::u16string& p : long_parts()) files.push_back("DCIM/100MEDIA/" + std::string(p.begin(), p.end()));
  std::string card = dcf_make_card("split.img", {}, files, "", 0);
  ASSERT_FALSE(card.empty());
  struct result {
    int answer;
    uint32_t duration_ms;
    std::vector<std::u16string> parts_read, first_of_part;
  };
  // Results are gathered during the run and compared after it. An ASSERT inside the lambda leaves
  // only the lambda, so the size check below is what stops a shortened list from being indexed.
  std::vector<result> got;
  int segments = 0, broken_messages = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    segments = dmf_get_segment_num(2, k_cases[0].name);
    for (const info_case& c : k_cases) {
      // Both logs are global and must be emptied for each case, or the parts of earlier cases
      // would be counted again.
      g_parts_read.clear();
      g_first_of_part.clear();
      mw_file_info_t info{};
      info.media_class = 1;
      // The request holds pointers to the name and to info, so both must outlive the call.
      mw_file_info_req_t req{&split_demux, c.name, &info, mw_ids.str_fio, mw_ids.str_fio};
      int r = mw_format_func(MW_FMT_GET_FILE_INFO, reinterpret_cast<uintptr_t>(&req), 0);
      got.push_back({r, info.duration_ms, g_parts_read, g_first_of_part});
    }
    broken_messages = drv_count_printed("Not a valid Video");
  }));
  EXPECT_EQ(segments, 3);
  ASSERT_EQ(got.size(), std::size(k_cases));
  for (size_t i = 0; i < got.size(); i++) {
    const info_case& c = k_cases[i];
    EXPECT_EQ(got[i].answer, c.answer) << c.what;
    EXPECT_EQ(got[i].duration_ms, c.duration_ms) << c.what;
    EXPECT_EQ(got[i].parts_read, c.parts_read) << c.what;
    // Cases that log no part requests pass through this loop without a check.
    for (const std::u16string& first : got[i].first_of_part)
      EXPECT_EQ(first, base_of(c.name)) << c.what << ": each part is read beside the first part's record";
  }
  // The count covers the whole run, and FILE0003 is the one broken movie among the cases.
  EXPECT_EQ(broken_messages, 1);
}

// ---- playlists ----

// The text playlist file: UTF-16, every field ended by '|', numbers in lower-case hex.
std::u16string hex(uint32_t v, int digits) {
  // Digits are filled from the right and padded with zeros: hex(26, 4) gives 001a. Digits that do
  // not fit the width are dropped from the top.
  static const char* d = "0123456789abcdef";
  std::u16string s(size_t(digits), u'0');
  for (int i = digits - 1; i >= 0; i--, v >>= 4) s[size_t(i)] = char16_t(d[v & 15]);
  return s;
}
std::u16string play_item(const std::u16string& clip) {
  std::u16string body = u"|" + hex(1, 2) + u"|" + clip + u"|" + hex(1, 4) + u"|" + hex(1024, 8) + u"|" + hex(0, 8) +
                        u"|" + hex(0xffffffff, 8) + u"|";
  // The length counts characters, including both eight-digit length fields but not the line end.
  // For MISC\CLIP1.TST the body has 51 characters, so 67 is written as 00000043 at both ends.
  uint32_t len = uint32_t(8 + body.size() + 8);
  return hex(len, 8) + body + hex(len, 8) + u"\r\n";
}
std::u16string playlist(const std::vector<std::u16string>& clips) {
  std::u16string token = u"#2026-12-17|", items;
  for (const std::u16string& c : clips) items += play_item(c);
  // The fields after the token take 86 characters with their bars, and the line end takes 2. With
  // the 12-character token that makes 100; a field added or widened below must change the 86 too.
  uint32_t header_chars = uint32_t(token.size() + 86 + 2);
  // Offsets are in bytes, two to a character. The items start at 200, and two clips of 69
  // characters each, line ends included, end at 200 + 276 = 476.
  uint32_t pi_start = header_chars * 2, pi_end = pi_start + uint32_t(items.size()) * 2;
  std::u16string rate;
  double fps = 30000.0 / 1001;
  uint8_t b[8];
  memcpy(b, &fps, 8);
  // The frame rate is written as the eight bytes of the double in memory order, giving 16 hex
  // digits.
  for (uint8_t x : b) rate += hex(x, 2);
  // A playlist without clips writes 0 for the first two offsets, while the two later fields still
  // carry pi_end, which is then 200.
  std::u16string h = token + hex(clips.empty() ? 0 : pi_start, 8) + u"|" + hex(clips.empty() ? 0 : pi_end, 8) + u"|" +
                     hex(uint32_t(clips.size()), 4) + u"|" + hex(pi_end, 8) + u"|" + hex(pi_end, 8) + u"|" + hex(0, 4) +
                     u"|" + hex(1280, 8) + u"|" + hex(720, 8) + u"|" + rate + u"|" + hex(1, 4) + u"|\r\n";
  return h + items;
}

// A null message means that no printed line is checked. Otherwise the text must be printed exactly
// once during the case.
struct plist_case {
  const char* what;
  std::u16string contents;
  int answer;
  uint32_t duration_ms, width;
  uint8_t mixed;
  const char* message;
};

TEST(FmtFileInfo, APlaylistLastsAsLongAsItsClipsAndShowsTheFirstClipsPicture) {
  const plist_case cases[] = {
      {"two clips", playlist({u"MISC\\CLIP1.TST", u"MISC\\CLIP2.TST"}), 0, 3500, 1280, 0, nullptr},
      {"clips of two sizes", playlist({u"MISC\\CLIP1.TST", u"MISC\\CLIP3.TST"}), 0, 1300, 1280, 1, nullptr},
      {"no clip", playlist({}), 0, 0, 0, 0, nullptr},
      {"a clip no format reads", playlist({u"MISC\\CLIP1.TST", u"MISC\\NOTE.XYZ"}), -1, 0, 0, 0,
       "__get_list_file_info(): Can not find usable format."},
      {"a broken clip", playlist({u"MISC\\CLIP1.TST", u"MISC\\BAD.TST"}), -1, 1000, 1280, 0, "Not a valid Video"},
      {"no playlist", u"hello, this is not a playlist", -1, 0, 0, 0, "get_list_file_info(): Cannot open plist"},
  };
  std::string card = dcf_make_card("plist.img", {"MISC"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  struct result {
    int answer;
    mw_file_info_t info;
    int messages;
  };
  std::vector<result> got;
  char today[48] = {};
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    calendar_time set{};
    set.year = 2026, set.mon = 11, set.mday = 17, set.hour = 12, set.min = 34, set.sec = 56;
    // The clock must be set before the files are written, because the playlist file's date is
    // compared with today further down.
    rtc_set_time(&set);
    calendar_time now = dcf_clock();
    // Months count from 0, so 11 prints as 12. The trailing space is part of the expected text.
    snprintf(today, sizeof today, "%.4d-%.2d-%.2d ", now.year, now.mon + 1, now.mday);
    int32_t id = -1;
    // The playlist requests name no demuxer, so the clips can be read only if this one is
    // registered first. The id starts at -1 to show that registration wrote it.
    mw_format_func(MW_FMT_REGISTER, reinterpret_cast<uintptr_t>(&split_demux), reinterpret_cast<uintptr_t>(&id));
    ASSERT_GE(id, 0);
    for (const char16_t* c : {u"D:\\MISC\\CLIP1.TST", u"D:\\MISC\\CLIP2.TST", u"D:\\MISC\\CLIP3.TST",
                              u"D:\\MISC\\BAD.TST", u"D:\\MISC\\NOTE.XYZ"})
      dcf_write_file(c, 100);
    for (const plist_case& c : cases) {
      // Every case rewrites the same path, so each request must see the new contents and not those
      // of the case before.
      FF_FILE* f = ff_fopen(u"D:\\MISC\\pList0001.pls", u"w");
      ASSERT_NE(f, nullptr);
      ff_fwrite(c.contents.data(), 2, c.contents.size(), f);
      ff_fclose(f);
      // The printed count grows over the whole run, so the case's own messages are the difference
      // between before and after.
      int before = c.message ? drv_count_printed(c.message) : 0;
      mw_file_info_t info{};
      info.media_class = 4;
      mw_file_info_req_t req{nullptr, u"D:\\MISC\\pList0001.pls", &info, mw_ids.str_fio, mw_ids.str_fio};
      int r = mw_format_func(MW_FMT_GET_FILE_INFO, reinterpret_cast<uintptr_t>(&req), 0);
      got.push_back({r, info, c.message ? drv_count_printed(c.message) - before : 0});
    }
  }));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const plist_case& c = cases[i];
    const result& r = got[i];
    EXPECT_EQ(r.answer, c.answer) << c.what;
    if (c.message) {
      EXPECT_EQ(r.messages, 1) << c.what << ": " << c.message;
    }
    // A failed case with no expected duration has its record left unchecked. The broken clip case
    // goes on, because the first clip's 1000 ms and picture must remain in the record.
    if (c.answer != 0 && !c.duration_ms) continue;
    EXPECT_EQ(r.info.duration_ms, c.duration_ms) << c.what;
    EXPECT_EQ(r.info.width, c.width) << c.what;
    EXPECT_EQ(r.info.height, c.width * 9 / 16) << c.what;
    EXPECT_EQ(r.info.mixed, c.mixed) << c.what;
    EXPECT_NEAR(r.info.frame_rate, c.width ? 29.97 : 0, 0.01) << c.what;
    EXPECT_EQ(r.info.pic_per_frame, c.width ? 1 : 0) << c.what;
    EXPECT_EQ(std::string(r.info.creation_date), today) << c.what << ": the playlist file's date";
    EXPECT_EQ(r.info.creation_time_len, 9u) << c.what;
  }
  // This relies on the case that is no playlist staying last in the table. Its record began
  // zeroed, so a length of 0 shows that no date was written.
  EXPECT_EQ(got.back().info.creation_date_len, 0u) << "a file that is no playlist leaves the record alone";
}

}   // namespace

// The file information of a movie recorded in split parts: the DCF names the parts on a card made by
// mkfs.fat and filled by mtools, a demuxer of the test's own gives each part its length, and the
// movie reports the sum of its parts' durations.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "format/fmt_test_util.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"

namespace {

// Each file's length in milliseconds, by its name in the folder; a part named here with 0 is broken.
const std::map<std::u16string, uint32_t> k_lengths = {
    {u"FILE0001.MP4", 1000}, {u"FI010001.MP4", 2000}, {u"FI020001.MP4", 4000},
    {u"FILE0002.MP4", 500},  {u"FILE0003.MP4", 700},  {u"FI010003.MP4", 0},
};

std::u16string base_of(const char16_t* url) {
  std::u16string s(url);
  size_t at = s.find_last_of(u'\\');
  return at == std::u16string::npos ? s : s.substr(at + 1);
}

// What the demuxer was asked: each part's read with the first part's record beside it.
std::vector<std::u16string> g_parts_read, g_first_of_part;

int split_open(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->open(*r->p_source.handle, r->url, u"r");
}
int split_close(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->close(*r->p_source.handle);
}
int split_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t arg, uintptr_t) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  std::u16string name = base_of(r->url);
  if (mode == FMT_OP_SPLIT_INFO) {
    g_parts_read.push_back(name);
    g_first_of_part.push_back(arg ? base_of(reinterpret_cast<const mw_movie_info_t*>(arg)->url) : u"");
    return 0;
  }
  if (mode != FMT_OP_GET_INFO) return -1;
  auto it = k_lengths.find(name);
  r->fsize = static_cast<uint64_t>(r->p_source.ops->getlength(*r->p_source.handle));   // the cache's check
  r->parsed = 1;
  r->valid = it != k_lengths.end() && it->second != 0;
  r->limit = it == k_lengths.end() ? 0 : it->second;
  r->width = 1280, r->height = 720, r->rate = 30000, r->scale = 1001;
  return 0;
}
int split_init() { return 0; }
int split_param(uintptr_t, uint32_t, uintptr_t) { return -1; }
int split_func(uint32_t cmd, uintptr_t) { return cmd == MW_FMT_GET_KIND ? FMT_KIND_DEMUX : -1; }
const mw_format_ops_t split_demux = {split_init,  split_param,   split_param, split_open,
                                     split_close, split_process, split_func};

struct info_case {
  const char* what;
  const char16_t* name;
  int answer;
  uint32_t duration_ms;
  std::vector<std::u16string> parts_read;
};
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
};

TEST(FmtFileInfo, ASplitMovieLastsAsLongAsItsPartsAndABrokenPartMakesItUnusable) {
  std::string card =
      dcf_make_card("split.img", {},
                    {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FI010001.MP4", "DCIM/100MEDIA/FI020001.MP4",
                     "DCIM/100MEDIA/FILE0002.MP4", "DCIM/100MEDIA/FILE0003.MP4", "DCIM/100MEDIA/FI010003.MP4"},
                    "", 0);
  ASSERT_FALSE(card.empty());
  struct result {
    int answer;
    uint32_t duration_ms;
    std::vector<std::u16string> parts_read, first_of_part;
  };
  std::vector<result> got;
  int segments = 0, broken_messages = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    segments = dmf_get_segment_num(2, k_cases[0].name);
    for (const info_case& c : k_cases) {
      g_parts_read.clear();
      g_first_of_part.clear();
      mw_file_info_t info{};
      info.media_class = 1;
      mw_file_info_req_t req{&split_demux, c.name, &info, mw_ids.str_fio, mw_ids.str_fio};
      int r = mw_format_func(MW_FMT_GET_FILE_INFO, reinterpret_cast<uintptr_t>(&req), 0);
      got.push_back({r, info.duration_ms, g_parts_read, g_first_of_part});
    }
    broken_messages = fmt_count_printed("Not a valid Video");
  }));
  EXPECT_EQ(segments, 3);
  ASSERT_EQ(got.size(), std::size(k_cases));
  for (size_t i = 0; i < got.size(); i++) {
    const info_case& c = k_cases[i];
    EXPECT_EQ(got[i].answer, c.answer) << c.what;
    EXPECT_EQ(got[i].duration_ms, c.duration_ms) << c.what;
    EXPECT_EQ(got[i].parts_read, c.parts_read) << c.what;
    for (const std::u16string& first : got[i].first_of_part)
      EXPECT_EQ(first, base_of(c.name)) << c.what << ": each part is read beside the first part's record";
  }
  EXPECT_EQ(broken_messages, 1);
}

}   // namespace

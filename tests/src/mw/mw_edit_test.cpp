// The check before two movies are merged, on an SD card model as drive d: with a demuxer of the
// test's own (extension TST) that gives each file the parameters of a table: equal parameters pass,
// a difference in the video block answers -5, in the audio words -6; the second file is read by the
// demuxer of the first file's name; a file no demuxer serves or none can read is refused; a record
// the cache holds is not read again until the file changes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mw_card.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_edit.h"
#include "src/mw/mw_neighbours.h"
#include "src/storage/ff.h"

namespace {

// The first two lines of fields make up the video side of the comparison, the third the audio
// side. BASE fills them by position, so a field moved or inserted here shifts its values.
struct movie_params {
  uint32_t fourcc, width, height, rate, scale, time_scale;
  uint16_t aspect_x, aspect_y, gop_m, gop_n;
  uint32_t audio_format, audio_channels, audio_rate;
};
constexpr uint32_t AVC1 = 0x31637661;
// 30000 over 1001 is a frame rate of about 29.97; the RATE.TST entry below changes it to 25 over
// 1.
constexpr movie_params BASE = {AVC1, 1280, 720, 30000, 1001, 90000, 16, 9, 1, 15, 0x2000, 2, 48000};

// Gives a copy of BASE with one change, so each file in the table differs from A.TST in one
// respect and a refused merge can be traced to it.
movie_params with(void (*change)(movie_params&)) {
  movie_params p = BASE;
  change(p);
  return p;
}

// The parameters by file name; a file of size 2 reads as REWRITTEN.
const movie_params REWRITTEN = with([](movie_params& p) { p.width = 1920, p.height = 1080; });
// The test writes a file to the card for each name in this table. GONE.TST and LOST.TST must
// therefore stay out of it, as their cases need files that do not exist.
const std::map<std::u16string, movie_params>& params() {
  static const std::map<std::u16string, movie_params> m = {
      {u"A.TST", BASE},
      {u"SAME.TST", BASE},
      {u"SAME.XYZ", BASE},
      {u"OTHER.XYZ", BASE},
      {u"WIDTH.TST", with([](movie_params& p) { p.width = 640; })},
      {u"RATE.TST", with([](movie_params& p) { p.rate = 25, p.scale = 1; })},
      {u"TIMESCALE.TST", with([](movie_params& p) { p.time_scale = 180000; })},
      {u"ASPECT.TST", with([](movie_params& p) { p.aspect_x = 4, p.aspect_y = 3; })},
      {u"GOP.TST", with([](movie_params& p) { p.gop_n = 30; })},
      {u"CODEC.TST", with([](movie_params& p) { p.fourcc = 0x7634706d; })},
      {u"ARATE.TST", with([](movie_params& p) { p.audio_rate = 44100; })},
      {u"MONO.TST", with([](movie_params& p) { p.audio_channels = 1; })},
      {u"PCM.TST", with([](movie_params& p) { p.audio_format = 1; })},
      {u"CHANGES.TST", BASE},
  };
  return m;
}

// Cuts a path down to the table's key: d:\A.TST gives A.TST, and a name without a backslash comes
// back whole.
std::u16string base_of(const char16_t* url) {
  std::u16string s(url);
  size_t at = s.find_last_of(u'\\');
  return at == std::u16string::npos ? s : s.substr(at + 1);
}

// The names spy_process was asked to read, in order. The test empties it before each case, so an
// empty list means that the cache answered or no file got that far.
std::vector<std::u16string>* g_read = new std::vector<std::u16string>;

// Opens through the stream the caller has put into the record. The stream's answer is passed on,
// so a missing file fails here and never reaches g_read.
int spy_open(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->open(*r->p_source.handle, r->url, u"r");
}
int spy_close(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->close(*r->p_source.handle);
}
int spy_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t, uintptr_t) {
  if (mode != FMT_OP_GET_INFO) return -1;
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  std::u16string name = base_of(r->url);
  g_read->push_back(name);
  r->fsize = static_cast<uint64_t>(r->p_source.ops->getlength(*r->p_source.handle));   // the cache's check
  auto it = params().find(name);
  // The size is looked at before the name: CHANGES.TST stands in the table with BASE, but once it
  // is 2 bytes long it reads as 1920 by 1080. A name outside the table gives all zeros.
  movie_params p = r->fsize == 2 ? REWRITTEN : it == params().end() ? movie_params{} : it->second;
  r->video_fourcc = p.fourcc, r->width = p.width, r->height = p.height, r->rate = p.rate, r->scale = p.scale;
  r->time_scale = p.time_scale, r->aspect_x = p.aspect_x, r->aspect_y = p.aspect_y;
  r->gop_m = p.gop_m, r->gop_n = p.gop_n;
  r->audio_format = p.audio_format, r->audio_channels = p.audio_channels, r->audio_rate = p.audio_rate;
  r->parsed = r->valid = 1;
  return 0;
}
int spy_init() { return 0; }
int spy_param(uintptr_t, uint32_t, uintptr_t) { return -1; }
// Accepts names by the extension TST alone, in a list ended by null. The XYZ files thus find no
// demuxer by their own name and can be read only as the second file or out of the cache.
int spy_func(uint32_t cmd, uintptr_t arg) {
  static const char16_t* const exts[] = {u"TST", nullptr};
  if (cmd == MW_FMT_GET_KIND) return FMT_KIND_DEMUX;
  if (cmd == MW_FMT_ACCEPT_URL) return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), exts);
  return -1;
}
const mw_format_ops_t spy_demux = {spy_init, spy_param, spy_param, spy_open, spy_close, spy_process, spy_func};

// Mode w replaces a file already there, which the rewrite at the end relies on. The content does
// not matter, since the demuxer goes by name and length.
void put_file(const std::u16string& path, size_t size) {
  FF_FILE* f = ff_fopen(path.c_str(), u"w");
  ASSERT_NE(f, nullptr);
  std::string bytes(size, 'x');
  ff_fwrite(bytes.data(), 1, bytes.size(), f);
  ff_fclose(f);
}

// The rows of CASES have to use these constants and not repeat the texts: the expectations compare
// message as a pointer, not by its characters.
constexpr const char* VIDEO_DIFFERS = "edtmgr_check_merge__files(): Context of 2 candidates are not the same!!";
constexpr const char* AUDIO_DIFFERS = "edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!";
constexpr const char* NO_FORMAT = "edtmgr_check_merging_files(): Can not find usable format.";

struct merge_case {
  const char* what;
  const char16_t *first, *second;
  int answer;
  const char* message;   // null: none of the three
  std::vector<std::u16string> read;
};
// The order matters because the rows share one cache. The first row reads A.TST, so later rows
// expect it not to be read again, and SAME.XYZ can come first without a demuxer only because the
// third row has already read it.
const merge_case CASES[] = {
    {"equal parameters", u"A.TST", u"SAME.TST", 0, nullptr, {u"A.TST", u"SAME.TST"}},
    {"both held by the cache", u"A.TST", u"SAME.TST", 0, nullptr, {}},
    {"the second read by the first one's demuxer", u"A.TST", u"SAME.XYZ", 0, nullptr, {u"SAME.XYZ"}},
    {"picture width", u"A.TST", u"WIDTH.TST", -5, VIDEO_DIFFERS, {u"WIDTH.TST"}},
    {"frame rate", u"A.TST", u"RATE.TST", -5, VIDEO_DIFFERS, {u"RATE.TST"}},
    {"time scale", u"A.TST", u"TIMESCALE.TST", -5, VIDEO_DIFFERS, {u"TIMESCALE.TST"}},
    {"aspect ratio", u"A.TST", u"ASPECT.TST", -5, VIDEO_DIFFERS, {u"ASPECT.TST"}},
    {"group of pictures", u"A.TST", u"GOP.TST", -5, VIDEO_DIFFERS, {u"GOP.TST"}},
    {"video codec", u"A.TST", u"CODEC.TST", -5, VIDEO_DIFFERS, {u"CODEC.TST"}},
    {"audio rate", u"A.TST", u"ARATE.TST", -6, AUDIO_DIFFERS, {u"ARATE.TST"}},
    {"audio channels", u"A.TST", u"MONO.TST", -6, AUDIO_DIFFERS, {u"MONO.TST"}},
    {"audio format", u"A.TST", u"PCM.TST", -6, AUDIO_DIFFERS, {u"PCM.TST"}},
    {"no demuxer for the first", u"OTHER.XYZ", u"A.TST", -1, NO_FORMAT, {}},
    {"a first file the cache holds needs no demuxer", u"SAME.XYZ", u"A.TST", 0, nullptr, {}},
    {"a second file that cannot be read", u"A.TST", u"GONE.TST", -1, nullptr, {}},
    {"two files that cannot be read", u"GONE.TST", u"LOST.TST", -1, nullptr, {}},
};

std::u16string on_card(const char16_t* name) { return std::u16string(u"d:\\") + name; }

TEST(MwEdit, TheMergeCheckComparesTheVideoBlockAndTheAudioWordsOfBothFiles) {
  std::string card = mw_make_card("card.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  // One row's outcome; the three counts are the lines added during that row, not totals.
  struct result {
    int answer;
    int video, audio, none;
    std::vector<std::u16string> read;
  };
  std::vector<result> got;
  int rewritten = -9, unchanged = -9, unread = -9;
  std::vector<std::u16string> read_after_rewrite;
  ASSERT_TRUE(mw_run_camera([&] {
    int32_t id = -1;
    // Must come before the first check, as no demuxer would take the TST files otherwise. If this
    // fails, only the body is left, and the size check after the run then stops the test.
    ASSERT_EQ(
        mw_format_func(MW_FMT_REGISTER, reinterpret_cast<uintptr_t>(&spy_demux), reinterpret_cast<uintptr_t>(&id)), 0);
    // 1000 bytes each, well away from the length 2 that stands for rewritten contents.
    for (const auto& [name, p] : params()) put_file(on_card(name.c_str()), 1000);
    auto check = [&](const char16_t* a, const char16_t* b) {
      return edtmgr_check_merging_files(on_card(a).c_str(), on_card(b).c_str(), mw_ids.str_fio, mw_ids.str_fio);
    };
    for (const merge_case& c : CASES) {
      g_read->clear();
      // The printed lines pile up over the whole run, so the counts are taken before the check and
      // subtracted after it.
      int video = mw_count_printed_prefix(VIDEO_DIFFERS), audio = mw_count_printed_prefix(AUDIO_DIFFERS),
          none = mw_count_printed_prefix(NO_FORMAT);
      int r = check(c.first, c.second);
      got.push_back({r, mw_count_printed_prefix(VIDEO_DIFFERS) - video, mw_count_printed_prefix(AUDIO_DIFFERS) - audio,
                     mw_count_printed_prefix(NO_FORMAT) - none, *g_read});
    }
    unread = mw_count_printed_prefix("edtmgr_check_merging_files(): cannot read d:\\GONE.TST");
    // A file written anew is read again: the cache's record of its old contents is not used.
    unchanged = check(u"A.TST", u"CHANGES.TST");
    // Shrinks the file from 1000 bytes to 2, so the length the cache compares no longer fits its
    // record.
    put_file(on_card(u"CHANGES.TST"), 2);
    // Emptied after the check on the old contents, so what follows lists the reading caused by the
    // rewrite; A.TST is unchanged and must not appear.
    g_read->clear();
    rewritten = check(u"A.TST", u"CHANGES.TST");
    read_after_rewrite = *g_read;
  }));
  ASSERT_EQ(got.size(), std::size(CASES));
  for (size_t i = 0; i < got.size(); i++) {
    const merge_case& c = CASES[i];
    EXPECT_EQ(got[i].answer, c.answer) << c.what;
    EXPECT_EQ(got[i].video, c.message == VIDEO_DIFFERS ? 1 : 0) << c.what;
    EXPECT_EQ(got[i].audio, c.message == AUDIO_DIFFERS ? 1 : 0) << c.what;
    EXPECT_EQ(got[i].none, c.message == NO_FORMAT ? 1 : 0) << c.what;
    EXPECT_EQ(got[i].read, c.read) << c.what << ": the files read by the demuxer";
  }
  // GONE.TST is in the last two rows, once as the second file and once as the first, and each adds
  // one line.
  EXPECT_EQ(unread, 2) << "each unreadable file is named";
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(rewritten, -5) << "the new contents differ";
  EXPECT_EQ(read_after_rewrite, std::vector<std::u16string>{u"CHANGES.TST"});
}

}   // namespace

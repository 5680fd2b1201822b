// The format registry as mw_init leaves it: the records at their ids, the search for a demuxer or
// an editor by name, the type codes and media classes of names, the registration limit, the format
// contexts, and the format cache (ring reuse, a file whose size changed is parsed again) with a
// demuxer of the test's own over files on the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "fmt_test_util.h"
#include "mw_card.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/fmt_bytes.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/storage/ff.h"

namespace {

// The registry's command function takes its arguments as integers, so names, records and the
// addresses of results all pass through this cast.
uintptr_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(FmtRegistry, StartUpRegistersTheRecordsInOrder) {
  ASSERT_TRUE(fmt_run([] {
    ASSERT_EQ(mw_registry.formats.count, 16);
    const mw_format_ops_t* want[16];
    // The table fills ids 0 to 13 and the two editors registered after it take 14 and 15. An id is
    // just the order of registration, so a record inserted earlier shifts the ids expected
    // throughout these tests.
    for (int i = 0; i < MW_FORMAT_RECS; i++) want[i] = mw_format_recs[i];
    want[14] = &mw_exif_editor_rec;
    want[15] = &mw_avi_editor_rec;
    int kinds[16] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4};
    for (int id = 0; id < 16; id++) {
      const mw_format_ops_t* rec = nullptr;
      // The record comes back through the third argument, while the return value only tells
      // success.
      EXPECT_EQ(mw_format_func(MW_FMT_GET_IMPL, static_cast<uintptr_t>(id), w(&rec)), 0);
      EXPECT_EQ(rec, want[id]) << id;
      EXPECT_EQ(mw_format_func(MW_FMT_GET_KIND, static_cast<uintptr_t>(id), 0), kinds[id]) << id;
    }
    EXPECT_EQ(mw_ids.fmt_iso_demux, 6);
    EXPECT_EQ(mw_ids.fmt_avi_editor, 15);
    EXPECT_EQ(mw_format_recs[0], &fmt_dummymux_rec);
    EXPECT_EQ(mw_format_func(MW_FMT_QUERY, 0, 0), 0x400);
    // An unused id is a plain 0 when asked for its kind but an error with a printed line when
    // asked for its record, so the kind is the quiet way to probe a slot.
    EXPECT_EQ(mw_format_func(MW_FMT_GET_KIND, 16, 0), 0) << "empty slot";
    EXPECT_EQ(mw_format_func(MW_FMT_GET_IMPL, 16, 0), -1);
    EXPECT_EQ(drv_count_printed("MW didn't have such format implementation -- 16"), 1);
    EXPECT_EQ(mw_format_func(0xB3000009, 0, 0), -1);
    EXPECT_EQ(drv_count_printed("mw_format_func(): Unknown cmd 0xb3000009"), 1);
    EXPECT_EQ(mw_format_func(0xB3000119, 0, 0), -1);
    EXPECT_EQ(drv_count_printed("mw_format_func(): Unknown general func cmd 0xb3000119"), 1);
  }));
}

TEST(FmtRegistry, NamesFindTheirFormats) {
  ASSERT_TRUE(fmt_run([] {
    // The extension decides, in either case and after any path. The same name can have two owners:
    // .avi is demuxer 12 and editor 15. A name with no point, or with nothing after it, finds
    // nothing.
    struct find_case {
      const char16_t* name;
      uint32_t cmd;
      int found;
      int id;
    } finds[] = {
        {u"a.mov", MW_FMT_FIND_DEMUXER, 1, 6},
        {u"A.MOV", MW_FMT_FIND_DEMUXER, 1, 6},
        {u"d:\\DCIM\\x.mp4", MW_FMT_FIND_DEMUXER, 1, 6},
        {u"a.thm", MW_FMT_FIND_DEMUXER, 1, 7},
        {u"a.jpeg", MW_FMT_FIND_DEMUXER, 1, 7},
        {u"a.wav", MW_FMT_FIND_DEMUXER, 1, 11},
        {u"a.avi", MW_FMT_FIND_DEMUXER, 1, 12},
        {u"a.txt", MW_FMT_FIND_DEMUXER, 0, -1},
        {u"abc", MW_FMT_FIND_DEMUXER, 0, -1},
        {u"x.", MW_FMT_FIND_DEMUXER, 0, -1},
        {u"", MW_FMT_FIND_DEMUXER, 0, -1},
        {u"a.MP4", MW_FMT_FIND_EDITOR, 1, 13},
        {u"a.jpg", MW_FMT_FIND_EDITOR, 1, 14},
        {u"a.avi", MW_FMT_FIND_EDITOR, 1, 15},
        {u"a.aac", MW_FMT_FIND_EDITOR, 0, -1},
    };
    // A failed search must leave the caller's pointer alone. The sentinel is the record of id 0,
    // which no row expects, so a wrong write cannot pass as a hit.
    const mw_format_ops_t* sentinel = &fmt_dummymux_rec;
    for (const find_case& c : finds) {
      const mw_format_ops_t* rec = sentinel;
      EXPECT_EQ(mw_format_func(c.cmd, w(c.name), w(&rec)), c.found) << std::u16string(c.name).size();
      const mw_format_ops_t* want = sentinel;
      // Rows with id -1 skip this, so want stays the sentinel and the comparison below checks that
      // rec was not touched.
      if (c.id >= 0) mw_format_func(MW_FMT_GET_IMPL, static_cast<uintptr_t>(c.id), w(&want));
      EXPECT_EQ(rec, want) << "found " << c.found << " id " << c.id;
    }
    // Type and class are separate answers: .tdt and .thm have a type but class 0, so class 0 does
    // not mean an unknown extension. A bare "m" gets the same type as mp4.
    struct type_case {
      const char16_t* name;
      uint32_t type;
      int media_class;
    } types[] = {
        {u"x.mp4", 3, 1},    {u"X.MP4", 3, 1},       {u"x.Mp4", 3, 1},    {u"x.m", 3, 1},   {u"x.mts", 0x1002, 1},
        {u"x.tdt", 0x18, 0}, {u"x.m2ts", 0x1002, 1}, {u"x.thm", 0x10, 0}, {u"a.jpg", 5, 2}, {u"s.wav", 0x16, 3},
        {u"p.pls", 0x11, 4}, {u"q.mpl", 0x11, 4},    {u"x.avi", 0x19, 1}, {u"abc", 0, 0},   {u"", 0, 0},
        {u"x.", 0, 0},       {u"x.txt", 0, 0},
    };
    for (const type_case& c : types) {
      // The name goes in the third argument here but in the second for the media class below;
      // swapping them would hand the command a null name.
      EXPECT_EQ(static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, w(c.name))), c.type)
          << std::u16string(c.name).size();
      EXPECT_EQ(mw_format_func(MW_FMT_GET_MEDIA_CLASS, w(c.name), 0), c.media_class);
    }
    // Names without a point give 0 silently; a point at the end and unknown extensions say so.
    EXPECT_EQ(drv_count_printed("FMT_UNKNOWN"), 2);
  }));
}

int accept_init() { return 0; }
// A negative answer from init is how a record declines to be registered.
int refuse_init() { return -1; }
int no_param(uintptr_t, uint32_t, uintptr_t) { return -1; }
int no_ctx(mw_format_ctx_t*) { return -1; }
int no_process(mw_format_ctx_t*, uint32_t, uintptr_t, uintptr_t) { return -1; }
int no_func(uint32_t, uintptr_t) { return -1; }
// Registering needs only the init function to succeed. The others answer -1, so this record claims
// no name and has no kind.
const mw_format_ops_t extra = {accept_init, no_param, no_param, no_ctx, no_ctx, no_process, no_func};
const mw_format_ops_t refusing = {refuse_init, no_param, no_param, no_ctx, no_ctx, no_process, no_func};

TEST(FmtRegistry, RegistrationLimitAndContexts) {
  ASSERT_TRUE(fmt_run([] {
    int32_t id = 99;
    EXPECT_EQ(mw_format_func(MW_FMT_REGISTER, w(&refusing), w(&id)), 0);
    // The call itself answers 0 even though the record was refused, so a caller has to look at the
    // id to know whether it was registered.
    EXPECT_EQ(id, -1) << "a refusing init takes no slot";
    // Fifteen more fit after the 16 from start-up, for 31 in all. The same record is taken each
    // time, as duplicates are not looked for.
    for (int32_t want = 16; want < 31; want++) {
      EXPECT_EQ(mw_format_func(MW_FMT_REGISTER, w(&extra), w(&id)), 0);
      EXPECT_EQ(id, want);
    }
    // Set again so that the check below can tell an untouched id from the last one given out;
    // unlike a refusal, a full registry does not write it.
    id = 99;
    EXPECT_EQ(mw_format_func(MW_FMT_REGISTER, w(&extra), w(&id)), -1);
    EXPECT_EQ(id, 99);
    EXPECT_EQ(mw_registry.formats.count, 31);
    EXPECT_EQ(drv_count_printed("Too many MW format implementation were registered."), 1);

    mw_format_ctx_t* c[5];
    // The pool holds four contexts. All are kept, so the fifth request has to fail.
    for (int i = 0; i < 4; i++) ASSERT_NE(c[i] = mw_format_get_context(), nullptr);
    EXPECT_EQ(c[4] = mw_format_get_context(), nullptr);
    EXPECT_EQ(drv_count_printed("OUT OF FORMAT_CONTEXT"), 1);
    // A context that did not come from the pool must be turned down, or a later request could hand
    // out this local variable.
    mw_format_ctx_t stray{};
    EXPECT_EQ(mw_format_rel_context(&stray), -1);
    EXPECT_EQ(drv_count_printed("format context release fail"), 1);
    EXPECT_EQ(mw_format_rel_context(c[2]), 0);
    mw_format_ctx_t* again = nullptr;
    EXPECT_EQ(mw_format_func(MW_FMT_GET_CONTEXT, w(&again), 0), 0);
    // With the other three still held, the released context is the only one that can be given out
    // again.
    EXPECT_EQ(again, c[2]);
  }));
}

// A demuxer of the test's own for ".tst" files: its parse reads the file's length and counts.
int g_parses;
// The name comes from the cached record, so the record's url and source must be filled in before
// the open. The source keeps a pointer to its handle, which is why the handle is dereferenced for
// each stream call.
int tst_open(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->open(*r->p_source.handle, r->url, u"r");
}
int tst_close(mw_format_ctx_t* ctx) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  return r->p_source.ops->close(*r->p_source.handle);
}
// Runs between open and close, since the length is asked of the open stream. The width is set to
// the file's size so that the test can tell which parse filled the result.
int tst_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t, uintptr_t) {
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  if (mode != FMT_OP_GET_INFO) return -1;
  g_parses++;
  r->fsize = static_cast<uint64_t>(r->p_source.ops->getlength(*r->p_source.handle));
  r->width = static_cast<uint32_t>(r->fsize);
  r->rate = 180000;   // the NTSC time base and duration
  r->scale = 6006;
  r->parsed = r->valid = 1;
  return 0;
}
int tst_func(uint32_t cmd, uintptr_t arg) {
  // The list ends at the null entry, so an extension added here must go before it.
  static const char16_t* const exts[] = {u"TST", nullptr};
  if (cmd == MW_FMT_GET_KIND) return FMT_KIND_DEMUX;
  if (cmd == MW_FMT_ACCEPT_URL) return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), exts);
  return -1;
}
const mw_format_ops_t tst_demux = {accept_init, no_param, no_param, tst_open, tst_close, tst_process, tst_func};

// Opens for appending, so a second call makes the file longer instead of replacing it: 1000 and
// then 24 bytes give 1024. A failed open ends only this helper, not the test that called it.
void write_file(const char16_t* name, size_t n) {
  FF_FILE* f = ff_fopen(name, u"a");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> b(n, 0x5A);
  ff_fwrite(b.data(), 1, static_cast<uint32_t>(n), f);
  ff_fclose(f);
}

TEST(FmtCache, RingsReuseAndChangedFilesAreParsedAgain) {
  std::string card = mw_make_card("fmt_cache.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([] {
    // 65 distinct names: the 65th takes the first name's record, which then misses.
    std::vector<std::u16string> names;
    // The two letters count in base 26, from MAA for 0 to MCM for 64, so no name repeats and each
    // lookup has to take a new record.
    for (int i = 0; i < 65; i++)
      names.push_back(u"d:\\M" + std::u16string(1, char16_t(u'A' + i / 26)) +
                      std::u16string(1, char16_t(u'A' + i % 26)) + u".MP4");
    // Lookups return pointers into the ring, so an old pointer stays usable but may come to
    // describe another file once its slot is taken again.
    std::vector<mw_movie_info_t*> recs;
    for (auto& n : names) recs.push_back(fmt_cache_lookup(n.c_str()));
    EXPECT_EQ(recs[64], recs[0]);
    EXPECT_EQ(recs[0]->file_type, 3u);
    EXPECT_EQ(std::u16string(recs[64]->url), names[64]);
    // These files are never written, yet the lookup still gives a record: it works from the name
    // alone and does not need the file.
    EXPECT_NE(fmt_cache_lookup(names[0].c_str()), nullptr);
    EXPECT_EQ(std::u16string(recs[1]->url), names[0]) << "the first name missed and took the next victim";
    // Image and sound rings are their own.
    EXPECT_EQ(fmt_cache_lookup_image(u"d:\\A.JPG")->media_type, MW_MEDIA_IMAGE);
    EXPECT_EQ(fmt_cache_lookup_sound(u"d:\\A.WAV")->media_type, MW_MEDIA_SOUND);

    int32_t id = -1;
    ASSERT_EQ(mw_format_func(MW_FMT_REGISTER, w(&tst_demux), w(&id)), 0);
    // Sixteen records were there from start-up, so the first one added gets id 16.
    ASSERT_EQ(id, 16);
    write_file(u"d:\\CLIP.TST", 1000);
    mw_file_info_t info{};
    // Set before the request, because the type table does not know .TST; 1 is the class that .mp4
    // and .avi names get.
    info.media_class = 1;
    mw_file_info_req_t req{&tst_demux, u"d:\\CLIP.TST", &info, mw_ids.str_fio, mw_ids.str_fio};
    g_parses = 0;
    EXPECT_EQ(mw_format_func(MW_FMT_GET_FILE_INFO, w(&req), 0), 0);
    EXPECT_EQ(info.width, 1000u);
    EXPECT_NEAR(info.frame_rate, 29.97, 0.01);
    EXPECT_EQ(info.rate_family, 1) << "NTSC rates";
    EXPECT_EQ(mw_format_func(MW_FMT_GET_FILE_INFO, w(&req), 0), 0);
    EXPECT_EQ(g_parses, 1) << "a hit of an unchanged file is not parsed again";
    // Appends to the file, so its size no longer matches the 1000 kept in the cached record. The
    // name still hits, and only the size difference forces the second parse.
    write_file(u"d:\\CLIP.TST", 24);
    EXPECT_EQ(mw_format_func(MW_FMT_GET_FILE_INFO, w(&req), 0), 0);
    EXPECT_EQ(g_parses, 2);
    EXPECT_EQ(info.width, 1024u);
    // A name the demuxer finds, a file it cannot open: not valid.
    const mw_format_ops_t* found = nullptr;
    // The search looks at the extension only, so it succeeds for a file that does not exist; the
    // failure comes later, when tst_open runs.
    EXPECT_EQ(mw_format_func(MW_FMT_FIND_DEMUXER, w(u"d:\\NONE.TST"), w(&found)), 1);
    mw_file_info_req_t none{found, u"d:\\NONE.TST", &info, mw_ids.str_fio, mw_ids.str_fio};
    EXPECT_EQ(get_list_file_info(&none), -1);
    EXPECT_GE(drv_count_printed("fmt_get_media_info() fmt->open fail"), 1);
    EXPECT_GE(drv_count_printed("Not a valid Video"), 1);
  }));
}

}   // namespace

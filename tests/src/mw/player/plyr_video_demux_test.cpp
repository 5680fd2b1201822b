// The video pipe's demux half on a started camera with the DCF on the card: a recording of the
// camera's muxer split into three files plays as one time line (two crossings, no playlist report,
// one end report at the sum of the three ffprobe durations, the pictures' times one frame apart
// across each crossing); a seek below 100 ticks selects the first file; a feed request queued before
// the generation moved on is dropped; after the close every format context is free again. The
// flow-control side is a spy that keeps the demux's reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "fat_image.h"
#include "iso_test_util.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/player/plyr.h"
#include "src/mw/player/plyr_qmp.h"
#include "src/mw/player/plyr_video.h"

namespace {

const char* const X264 = "keyint=30:min-keyint=30:scenecut=0:bframes=0";
const char16_t* const PARTS[3] = {u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", u"D:\\DCIM\\100MEDIA\\FI010001.MP4",
                                  u"D:\\DCIM\\100MEDIA\\FI020001.MP4"};
const char* const PART_PATHS[3] = {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FI010001.MP4",
                                   "DCIM/100MEDIA/FI020001.MP4"};

plyr_video_ctx g_ctx;

// What the demux posted to the flow-control task: the code and the block's two words.
struct report {
  uint32_t code, w0, w1;
};
std::vector<report> g_reports;
std::string g_last_open;   // the path of the last open request the video player was sent

int32_t pipe_init(int32_t id) {
  g_ctx = plyr_video_ctx{};
  g_ctx.player_id = id;
  plyr_set_event(PLYR_EV_DISPLAY_LOCK | PLYR_EV_VIDEO_LOCK | PLYR_EV_VIDEO_LOCK2);
  return plyr_video_demux_init(&g_ctx);
}
int32_t pipe_zero(int32_t) { return 0; }
int32_t pipe_set(uint32_t, uint32_t, int32_t) { return -1; }
int32_t pipe_get(uint32_t, uint32_t*, int32_t) { return -1; }
int32_t pipe_func(mw_cmd_t cmd, uintptr_t arg, int32_t) {
  if (cmd == PLYR_GET_STATE) return PLYR_PLAY;
  return plyr_video_demux_func(cmd, arg, &g_ctx);
}
int32_t pipe_reserved(int32_t) { return -1; }
int32_t pipe_state(mw_cmd_t cmd, uintptr_t arg, int32_t) {
  report r{cmd, 0, 0};
  if (cmd == 0xC0010415 && arg) {
    auto* q = static_cast<plyr_movie_req_t*>(plyr_block_at(arg));
    g_last_open = dcf_utf8(q->path);
    plyr_block_rel(q->path);
    plyr_block_rel(q);
  }
  if ((cmd == PMSG_VIDEO_EOS || cmd == PMSG_VIDEO_PLIST_EOS) && arg) {
    auto* b = static_cast<uint32_t*>(plyr_block_at(arg));
    r.w0 = b[0];
    r.w1 = b[1];
    plyr_block_rel(b);
  }
  g_reports.push_back(r);
  return 0;
}
int32_t pipe_demux(uint32_t code, uintptr_t arg, int32_t) { return plyr_video_dmgr_dispatch(code, arg, &g_ctx); }
const mw_plyr_pipe_ops_t VIDEO = {pipe_init, pipe_zero,     pipe_zero,  pipe_set,  pipe_get,
                                  pipe_func, pipe_reserved, pipe_state, pipe_demux};

void ask(uint32_t code, uint32_t word = 0) { plyr_video_demux_ask(&g_ctx, code, word); }
uint32_t time_block(uint64_t t) { return plyr_time_block(t); }

int32_t iso_format_id() {
  for (int32_t id = 1; id < 32; id++) {
    const mw_format_ops_t* f = nullptr;
    if (mw_format_func(MW_FMT_GET_IMPL, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(&f)) == 0 &&
        f == &fmt_isodemux_rec)
      return id;
  }
  return 0;
}

// The file's duration by ffprobe, from a copy of it out of the card.
double probe_duration(const std::string& card, const std::string& path) {
  std::string host = scratch_dir() + "/plyr_split_" + path.substr(path.rfind('/') + 1), out;
  if (run_cmd("mcopy -n -o -i '" + card + "' '::/" + path + "' '" + host + "'") != 0) return -1;
  run_cmd("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + host + "'", &out);
  return atof(out.c_str());
}

// The spy in the video player's place (the start-up made the players), the control half's part of
// the open (the decoder's objects on the first file's record) and the demux's open of the path.
void open_with_spy(const char16_t* path, const char16_t* first_file, int* video, int* audio) {
  G_player.mw_plyr_pipe[PLYR_VIDEO] = &VIDEO;
  G_player.type[PLYR_VIDEO] = -1;
  int32_t id = -1;
  ASSERT_EQ(plyr_module_func(PLYR_CORE_CREATE, PLYR_VIDEO, reinterpret_cast<uintptr_t>(&id)), 0);
  g_ctx.formats[0] = iso_format_id();
  ASSERT_NE(g_ctx.formats[0], 0);
  *video = iavobj_create(4 * 1024 * 1024, 1024 * 16);
  *audio = iavobj_create(256 * 1024, 512 * 16);
  ASSERT_GT(*video, 0);
  ASSERT_GT(*audio, 0);
  mw_movie_info_t* info = nullptr;
  mw_format_func(MW_FMT_CACHE_MOVIE, reinterpret_cast<uintptr_t>(&info), reinterpret_cast<uintptr_t>(first_file));
  ASSERT_NE(info, nullptr);
  info->video_obj = {*video, static_cast<uint32_t>(iavobj_get_bits_base(*video)),
                     static_cast<uint32_t>(iavobj_get_bits_limit(*video)) + 1};
  info->audio_obj = {*audio, static_cast<uint32_t>(iavobj_get_bits_base(*audio)),
                     static_cast<uint32_t>(iavobj_get_bits_limit(*audio)) + 1};
  auto* block = static_cast<char16_t*>(mw_plyr_mpl_hdlr(128));
  ASSERT_NE(block, nullptr);
  mw_wstr_cpy(block, path);
  ask(PLYR_VDMX_OPEN, plyr_word_of(block));
  plyr_block_rel(block);
}

// Waits until the flow-control task has handed on what the demux posted.
void settle() { dly_tsk(50); }

TEST(PlyrVideoDemux, ThreeSplitFilesPlayAsOneTimeLine) {
  std::string card = dcf_make_card("plyr_split.img", {"DCIM/100MEDIA"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 30, X264, nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(47, 48000, 2);
  int segments = 0, crossings = -1, seek_low = -1, seek_third = -1, stale_fed = -1, synced_fed = -1;
  int32_t item1 = 0;
  uint64_t total = 0, first = 0;
  std::vector<uint64_t> times;
  std::vector<int> segment_of;
  uint32_t closed = 9;
  int free_contexts = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    dcf_activate();
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    for (int k = 0; k < 3; k++)
      iso_record({PART_PATHS[k], PARTS[k], &fmt_mp4mux_rec, X264, 1, 30, 1, true, false}, frames, &sound);
    dcf_activate();
    segments = dmf_get_segment_num(2, PARTS[0]);
    int video = -1, audio = -1;
    open_with_spy(PARTS[0], PARTS[0], &video, &audio);
    ASSERT_EQ(g_ctx.dm.seg_total, 3);
    total = plyr_video_total_duration(&g_ctx);
    first = plyr_video_first_frame_time(&g_ctx);
    item1 = static_cast<int32_t>(plyr_video_plist_item_start(1, &g_ctx));
    // Normal play: one frame a feed until the end is found.
    g_ctx.sub_state = PLYR_VSUB_NORMAL;
    ask(PLYR_VDMX_MODE, 1);
    int before = mw_count_printed_prefix("DMGR: demux cross split files");
    for (int i = 0; i < 400 && plyr_video_demux_eos(&g_ctx) == 0; i++) {
      ask(PLYR_VDMX_FEED, 1);
      uint64_t t = g_ctx.dm.cur_info->video_pts;
      if (t != ~uint64_t{0} && (times.empty() || times.back() != t)) {
        times.push_back(t);
        segment_of.push_back(g_ctx.dm.seg_cur);
      }
    }
    settle();
    crossings = mw_count_printed_prefix("DMGR: demux cross split files") - before;
    // Seeks: below 100 ticks the first file, past the third's start the third.
    ask(PLYR_VDMX_SEEK_FWD, time_block(g_ctx.dm.seg_start[2] + 200));
    seek_third = g_ctx.dm.seg_cur;
    ask(PLYR_VDMX_SEEK_FWD, time_block(50));
    seek_low = g_ctx.dm.seg_cur;
    // A feed request from before the generation moved on is dropped; after the sync it feeds.
    plyr_video_demux_invalidate(&g_ctx);
    auto wp = iavobj_get_bits_wp(video);
    plyr_dmgr_post(DSP_EV_FRAME_THRES, 4, 0);
    ask(PLYR_VDMX_MODE, 1);
    stale_fed = iavobj_get_bits_wp(video) != wp;
    plyr_video_demux_sync(&g_ctx);
    plyr_dmgr_post(DSP_EV_FRAME_THRES, 4, 0);
    ask(PLYR_VDMX_MODE, 1);
    synced_fed = iavobj_get_bits_wp(video) != wp;
    ask(PLYR_VDMX_CLOSE);
    closed = plyr_video_demux_eos(&g_ctx);
    // Every segment's format context given back (the crossings' and the close's): all are free.
    std::vector<mw_format_ctx_t*> got;
    while (got.size() <= size_t(MW_FORMAT_CONTEXTS))
      if (mw_format_ctx_t* f = mw_format_get_context())
        got.push_back(f);
      else
        break;
    free_contexts = int(got.size());
    for (mw_format_ctx_t* f : got) mw_format_rel_context(f);
    iavobj_delete(video);
    iavobj_delete(audio);
  }));
  EXPECT_EQ(segments, 3);
  EXPECT_EQ(crossings, 2);
  int eos = 0, plist = 0;
  uint32_t eos_at = 0;
  for (const report& r : g_reports) {
    if (r.code == PMSG_VIDEO_EOS) eos++, eos_at = r.w0;
    plist += r.code == PMSG_VIDEO_PLIST_EOS;
    EXPECT_NE(r.code, DSP_RUN_TIME_ERROR);
  }
  EXPECT_EQ(eos, 1);
  EXPECT_EQ(plist, 0) << "split files of one item report no boundary";
  double want = 0;
  for (const char* p : PART_PATHS) want += probe_duration(card, p);
  EXPECT_NEAR(eos_at / 90000.0, want, 3003 / 90000.0) << "the end at the sum of the three durations";
  EXPECT_EQ(eos_at, total);
  EXPECT_EQ(first, 3003u);
  EXPECT_EQ(item1, -1) << "one item";
  // After each picture the next one's time: one frame after the one before, across both crossings
  // (89 of them: the last picture ends the stream).
  ASSERT_EQ(times.size(), 89u) << times.front() << " .. " << times.back();
  EXPECT_EQ(times.front(), 3003u);
  EXPECT_EQ(segment_of.front(), 1);
  EXPECT_EQ(segment_of.back(), 3);
  for (size_t i = 1; i < times.size(); i++) EXPECT_EQ(times[i] - times[i - 1], 3003u) << "picture " << i;
  EXPECT_EQ(seek_third, 3);
  EXPECT_EQ(seek_low, 1);
  EXPECT_EQ(stale_fed, 0) << "a feed request from before the flush";
  EXPECT_EQ(synced_fed, 1);
  EXPECT_EQ(closed, 2u);
  EXPECT_EQ(free_contexts, MW_FORMAT_CONTEXTS) << "no format context kept past the close";
}

// A text playlist of two items, the first split into two files: one time line of three segments;
// the boundary is reported once, on leaving the first item's second file, at its end; one end report
// at the whole line's end. The items' starts and names answer QMP_play_item_at_time, and the open
// of the playlist hands the video player the playlist itself (its first file read and checked); a
// playlist that is not there is refused.
const char16_t* const SECOND = u"D:\\DCIM\\100MEDIA\\FILE0002.MP4";

TEST(PlyrVideoDemux, APlaylistOfTwoItemsReportsItsBoundaryOnceOnLeavingTheFirstItemsSecondFile) {
  std::string card = dcf_make_card("plyr_plist.img", {"DCIM/100MEDIA"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 30, X264, nullptr);
  g_reports.clear();
  char16_t list[128] = {};
  int32_t item1 = -1, at_start = -1, in_first = -1, in_second = -1, past = -1, opened = -1, missing = -1;
  int refused_lines = -1;
  uint64_t seg2 = 0, total = 0;
  std::string name_first, name_second, handed;
  uint32_t open_words = 0;
  auto utf8 = [](const char16_t* w) { return dcf_utf8(w); };
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    static const char16_t* const cfg[4] = {u"MISC", u"pList", u"pls", nullptr};
    QMP_plist_init(0, reinterpret_cast<uintptr_t>(cfg[0]), reinterpret_cast<uintptr_t>(cfg[1]),
                   reinterpret_cast<uintptr_t>(cfg[2]), 4);
    dcf_activate();
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    for (int k = 0; k < 2; k++)
      iso_record({PART_PATHS[k], PARTS[k], &fmt_mp4mux_rec, X264, 1, 30, 1, false, false}, frames, nullptr);
    iso_record({"DCIM/100MEDIA/FILE0002.MP4", SECOND, &fmt_mp4mux_rec, X264, 1, 30, 1, false, false}, frames, nullptr);
    dcf_activate();
    ASSERT_EQ(dmf_get_segment_num(2, PARTS[0]), 2);
    auto pl = [](mw_cmd_t cmd, const void* a) { return mw_playlist_func(cmd, reinterpret_cast<uintptr_t>(a), 0); };
    mw_playlist_func(0xBD000011, 0, 0);
    ASSERT_EQ(pl(0xBD000022, list), 0);
    ASSERT_EQ(pl(0xBD000027, list), 0);
    for (const char16_t* clip : {PARTS[0], SECOND}) {
      const uintptr_t rec[4] = {reinterpret_cast<uintptr_t>(list), 0, reinterpret_cast<uintptr_t>(clip), 0};
      ASSERT_EQ(pl(0xBD000030, rec), 0) << utf8(clip);
    }
    mw_playlist_func(0xBD000028, 0, 0);
    int video = -1, audio = -1;
    open_with_spy(list, PARTS[0], &video, &audio);
    ASSERT_EQ(g_ctx.dm.seg_total, 3);
    ASSERT_EQ(g_ctx.dm.plist_items, 2);
    seg2 = g_ctx.dm.seg_start[2];
    total = plyr_video_total_duration(&g_ctx);
    item1 = static_cast<int32_t>(plyr_video_plist_item_start(1, &g_ctx));
    char16_t name[FMT_URL_UNITS] = {};
    int32_t item1_ms = item1 / 90;
    at_start = QMP_play_item_at_time(0, name);
    in_first = QMP_play_item_at_time(item1_ms - 100, name);
    name_first = utf8(name);
    in_second = QMP_play_item_at_time(item1_ms + 100, name);
    name_second = utf8(name);
    past = QMP_play_item_at_time(static_cast<int32_t>(total / 90) + 5000, nullptr);
    g_ctx.sub_state = PLYR_VSUB_NORMAL;
    ask(PLYR_VDMX_MODE, 1);
    for (int i = 0; i < 400 && plyr_video_demux_eos(&g_ctx) == 0; i++) ask(PLYR_VDMX_FEED, 1);
    settle();
    ask(PLYR_VDMX_CLOSE);
    // The open: the playlist's path reaches the video player.
    size_t before = g_reports.size();
    opened = QMP_play_open(list, 0);
    settle();
    for (size_t i = before; i < g_reports.size(); i++)
      if (g_reports[i].code == 0xC0010415) open_words++;
    handed = g_last_open;
    int lines = mw_count_printed_prefix("QMP_play_open: Cannot open plist");
    missing = QMP_play_open(u"D:\\MISC\\pList0009.pls", 0);
    refused_lines = mw_count_printed_prefix("QMP_play_open: Cannot open plist") - lines;
    iavobj_delete(video);
    iavobj_delete(audio);
  }));
  int eos = 0, plist = 0;
  uint32_t eos_at = 0, plist_at = 0;
  for (const report& r : g_reports) {
    if (r.code == PMSG_VIDEO_EOS) eos++, eos_at = r.w0;
    if (r.code == PMSG_VIDEO_PLIST_EOS) plist++, plist_at = r.w0;
  }
  EXPECT_EQ(plist, 1) << "one boundary";
  EXPECT_EQ(plist_at, seg2) << "at the end of the first item's second file";
  EXPECT_EQ(static_cast<uint64_t>(item1), seg2);
  EXPECT_EQ(eos, 1);
  EXPECT_EQ(eos_at, total);
  EXPECT_EQ(total, 3 * seg2 / 2) << "three files of one length";
  EXPECT_EQ(at_start, 0);
  EXPECT_EQ(in_first, 0);
  EXPECT_EQ(name_first, "D:\\DCIM\\100MEDIA\\FILE0001.MP4");
  EXPECT_EQ(in_second, 1);
  EXPECT_EQ(name_second, "D:\\DCIM\\100MEDIA\\FILE0002.MP4");
  EXPECT_EQ(past, 1) << "past the end: the last item";
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(open_words, 1u);
  EXPECT_EQ(handed, utf8(list)) << "the video player is handed the playlist";
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(refused_lines, 1);
}

// A recording split into 65 files (the DCF's split digits go to 99): the time line holds 64 segments,
// so the open plays nothing rather than a part of it, and says why.
TEST(PlyrVideoDemux, ARecordingOfMoreThan64SplitFilesIsRefusedAtOpen) {
  std::string card = dcf_make_card("plyr_segs.img", {"DCIM/100MEDIA"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 2, X264, nullptr);
  ASSERT_FALSE(frames.empty());
  g_reports.clear();
  int segments = 0, lines = -1, seg_total = -1;
  bool no_format = false;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    dcf_activate();
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    std::vector<std::string> paths;
    std::vector<std::u16string> urls;
    for (int k = 0; k <= 64; k++) {
      char name[32];
      snprintf(name, sizeof name, k == 0 ? "FILE0001.MP4" : "FI%02d0001.MP4", k);
      paths.push_back(std::string("DCIM/100MEDIA/") + name);
      urls.push_back(u"D:\\DCIM\\100MEDIA\\" + std::u16string(name, name + strlen(name)));
    }
    for (size_t k = 0; k < paths.size(); k++)
      iso_record({paths[k].c_str(), urls[k].c_str(), &fmt_mp4mux_rec, X264, 1, 30, 1, false, false}, frames, nullptr);
    dcf_activate();
    segments = dmf_get_segment_num(2, urls[0].c_str());
    int before = mw_count_printed_prefix("plyr_video_demux_handler: more than 64 segments");
    int video = -1, audio = -1;
    open_with_spy(urls[0].c_str(), urls[0].c_str(), &video, &audio);
    lines = mw_count_printed_prefix("plyr_video_demux_handler: more than 64 segments") - before;
    seg_total = g_ctx.dm.seg_total;
    no_format = g_ctx.dm.fmt_ops == nullptr;
    iavobj_delete(video);
    iavobj_delete(audio);
  }));
  EXPECT_EQ(segments, 65);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(seg_total, 0) << "nothing of it on the time line";
  EXPECT_TRUE(no_format);
}

}   // namespace

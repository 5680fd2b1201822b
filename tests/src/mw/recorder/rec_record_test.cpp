// Recordings through the whole stack on the chip models: the movie recorder set up as the console's
// "t rec" sets it up, the DSP model encoding the sensor's pictures, the mux manager writing the
// files through the media-file manager and the asynchronous stream onto an SD card image; the files
// judged by ffprobe, mdir and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "fat_image.h"
#include "io.h"
#include "mw_card.h"
#include "rec_fixture.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/iso/isomux.h"
#include "src/audio/audio_internal.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw.h"
#include "src/mw/mw_dsp_link.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_stream_ext.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_av.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "src/mw/recorder/rec_support.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "chips/sdcard.h"
#include "drv_harness.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/image/img_frame.h"
#include "src/system/boot_tags.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"
#include "src/storage/ff.h"

namespace {

uint32_t signalled(uint32_t word) { return word | REC_TRANSIT_SIGNAL; }

// The asynchronous stream writes a closed file's last bank after the close returns: give it time
// before the board stops and the image is judged.
void settle() { dly_tsk(1500); }

struct outcome {
  int32_t preview = -9, record = -9, stop = -9;
  int32_t state_after = -1;
  std::vector<uint32_t> words;
  uint32_t files = 0, frames = 0;
};

// The console's set-up, preview, then recording.
void start_recording(const rec_console_opts& o) {
  rec_console_media_setup();
  rec_console_configure(o);
  rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
}

// Preview, then record for ms of simulated time, then back to preview.
outcome record(const rec_console_opts& o, uint64_t ms, const std::function<void()>& during = nullptr) {
  outcome out;
  rec_console_media_setup();
  rec_console_configure(o);
  out.preview = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  out.record = rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
  if (during) during();
  dly_tsk(static_cast<RELTIM>(ms));
  out.stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
  out.state_after = rec_console_state();
  out.words = rec_words();
  out.files = mmgr_movie_report.files;
  out.frames = mmgr_movie_report.frames;
  settle();
  (void)signalled;
  return out;
}

TEST(RecRecord, ThreeSecondsIntoOneFileThatFfprobeReads) {
  std::string card = mw_make_card("rec3.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  o.format = 0;   // the dummy muxer: the elementary stream as it is
  ASSERT_TRUE(rec_run(card, [&] { r = record(o, 3000); }));
  EXPECT_EQ(r.preview, 0);
  EXPECT_EQ(r.record, 0);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.state_after, REC_STATE_PREVIEW);
  EXPECT_TRUE(rec_word_seen(r.words, REC_STATE_MRECORD));
  EXPECT_EQ(r.files, 1u);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "rec3.264");
  ASSERT_FALSE(f.empty());
  std::string probe = rec_tool(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
      f + "'");
  EXPECT_EQ(probe.substr(0, 13), "h264,320,240,");
  EXPECT_GE(std::stoi(probe.substr(13)), 300) << probe;
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// The MP4 and MOV muxers behind the recorder: the file holds every frame the recorder reports, as one
// H.264 track that starts at an IDR, carries its usability information and decodes without a
// complaint; the muxer's index file (FILE0001.IDX while it records) is gone.
struct container_row {
  const char* fmt;
  const char* ext;
};
void PrintTo(const container_row& r, std::ostream* os) { *os << r.fmt; }
class RecContainer : public ::testing::TestWithParam<container_row> {};

TEST_P(RecContainer, TheFileHoldsEveryReportedFrameFromAnIdr) {
  const container_row& w = GetParam();
  std::string card = mw_make_card(std::string("rec_") + w.fmt + ".img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  bool index_named = false, index_u = true;
  ASSERT_TRUE(rec_run(card, [&] {
    if (std::string(w.fmt) == "mov") o.format = mw_ids.fmt_mov_mux;   // the ids are known once mw_init ran
    // While it records, the muxer's index lies beside the movie under the media files' name for it,
    // the one the recovery looks for after a power loss.
    r = record(o, 2000, [&] {
      dly_tsk(1000);
      FF_STAT st;
      index_named = ff_fstat(u"D:\\DCIM\\100MEDIA\\FILE0001.IDX", &st) == 0;
      index_u = ff_fstat(u"D:\\DCIM\\100MEDIA\\UILE0001.IDX", &st) == 0;
    });
  }));
  EXPECT_TRUE(index_named);
  EXPECT_FALSE(index_u);
  EXPECT_EQ(r.record, 0);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.files, 1u);
  EXPECT_GE(r.frames, 300u);
  std::vector<std::string> movies = rec_card_movies(card, w.ext);
  ASSERT_EQ(movies.size(), 1u) << rec_tool("mdir -/ -i '" + card + "' ::/");
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], std::string("rec3.") + w.fmt);
  ASSERT_FALSE(f.empty());
  const std::string nk = " -of default=nw=1:nk=1 '" + f + "'";
  // The container, every stream's picture and its usability information (below) from one ffprobe.
  std::string format, pictures, colours;
  for (auto& kv : rec_compact_lines(rec_tool("ffprobe -v error -show_entries format=format_name:stream=codec_name,"
                                             "width,height,nb_frames,color_range,color_space,color_transfer,"
                                             "color_primaries -of compact '" +
                                             f + "'"))) {
    auto add = [&](std::string& to, std::initializer_list<const char*> keys) {
      for (const char* k : keys)
        if (kv.count(k)) to += kv[k] + "\n";
    };
    if (kv["section"] == "format") add(format, {"format_name"});
    if (kv["section"] != "stream") continue;
    add(pictures, {"codec_name", "width", "height", "nb_frames"});
    add(colours, {"color_range", "color_space", "color_transfer", "color_primaries"});
  }
  EXPECT_EQ(format, "mov,mp4,m4a,3gp,3g2,mj2\n");
  EXPECT_EQ(pictures, "h264\n320\n240\n" + std::to_string(r.frames) + "\n");
  EXPECT_EQ(rec_tool("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                     "frame=key_frame,pict_type" +
                     nk),
            "1\nI\n");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
  // The stream carries the encoder configuration's usability information: a progressive picture of
  // studio range in the HD colours.
  EXPECT_EQ(colours, "tv\nbt709\nbt709\nbt709\n");
  EXPECT_EQ(rec_card_movies(card, "").size(), 1u) << "only the movie is left in the folder";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Formats, RecContainer,
                         ::testing::Values(container_row{"mp4", "MP4"}, container_row{"mov", "MOV"}),
                         [](const ::testing::TestParamInfo<container_row>& i) { return std::string(i.param.fmt); });

// Time lapse as the car recorder asks for it: 0xBA002022 with 1 before the recording arms the
// interval capture, and each tick's 0xBA002022 with 2 then takes two pictures. The file holds the
// start's picture and the ticks' pictures only, not every frame of the four seconds, and plays.
TEST(RecRecord, ATimeLapseHoldsOnlyThePicturesItsTicksTake) {
  std::string card = mw_make_card("rec_lapse.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  int32_t armed = -9;
  std::vector<int32_t> ticks;
  ASSERT_TRUE(rec_run(card, [&] {
    armed = mw_recorder_func(0xBA002022, 1, 1);
    r = record(o, 500, [&] {
      for (int i = 0; i < 4; i++) {
        dly_tsk(1000);
        ticks.push_back(mw_recorder_func(0xBA002022, 1, 2));
      }
    });
    mw_recorder_func(0xBA002022, 1, 0);
  }));
  EXPECT_EQ(armed, 0);
  EXPECT_EQ(ticks, std::vector<int32_t>(4, 0)) << "every tick's capture accepted";
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.files, 1u);
  EXPECT_EQ(r.frames, 9u) << "one picture at the start and two a tick";
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "lapse.mp4");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(rec_tool("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + f + "'"),
            "9\n");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
}

// Split mode 3 with a one-second split: the muxer ends each file in front of the IDR frame that
// would take it past the split time (its frame limit, -4), and the next file starts with that
// frame. No frame is lost or doubled: the files hold every frame the DSP encoded, and the scene
// clock in each file's first picture is one frame period after the previous file's last.
TEST(RecRecord, SplitFilesLoseNoFrameAndDoubleNone) {
  std::string card = mw_make_card("recsplit.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  o.split_mode = 3;
  o.split_s = 1;
  dsp_clock_place place;
  uint32_t encoded = 0;
  std::vector<uint32_t> per_file;
  ASSERT_TRUE(rec_run(card, [&] {
    r = record(o, 3400);
    place = dsp_find_clock(320, 240);
    encoded = mmgr_movie_report.encoded;
    per_file.assign(mmgr_movie_report.file_frames, mmgr_movie_report.file_frames + r.files);
  }));
  EXPECT_EQ(r.files, 4u);
  EXPECT_EQ(r.frames, encoded);
  EXPECT_EQ(std::count(r.words.begin(), r.words.end(), HMSG_REC_AUTO_SPLIT), 3);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 4u);
  const double period_ms = 1000.0 / 120;
  uint32_t sum = 0, previous_last = ~0u;
  for (size_t i = 0; i < movies.size(); i++) {
    SCOPED_TRACE(movies[i]);
    std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[i], "recsplit" + std::to_string(i) + ".mp4");
    std::vector<std::string> pics = rec_decoded_pictures(f, 320, 240);
    ASSERT_GE(pics.size(), 2u);
    if (i < 3) {
      EXPECT_EQ(pics.size(), 120u) << "a second of 120 frames a second";
    }
    if (i < per_file.size()) {
      EXPECT_EQ(pics.size(), per_file[i]);
    }
    sum += static_cast<uint32_t>(pics.size());
    uint32_t first = rec_clock_of(pics.front(), 320, place), last = rec_clock_of(pics.back(), 320, place);
    ASSERT_NE(first, ~0u);
    ASSERT_NE(last, ~0u);
    EXPECT_NEAR(last - first, (pics.size() - 1) * period_ms, 1.5) << "no picture lost inside the file";
    if (previous_last != ~0u) {
      EXPECT_NEAR(first - previous_last, period_ms, 1.5) << "across the split";
    }
    previous_last = last;
  }
  EXPECT_EQ(sum, encoded);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// The capture time (90 kHz, 30 bits) of the recording's first sound frame, from any frame seen in
// the audio object while recording: the encoder stamps frame k with the first one's time plus k - 1
// frames of 1920 ticks (AAC at 48 kHz). -1 when none was seen in a second.
int64_t first_sound_capture_time() {
  rec_av_ctx_t* c = rec_av_inst(0);
  for (int i = 0; i < 200 && c && c->aenc->obj > 0; i++) {
    int64_t a = iavobj_peek_next_frame(c->aenc->obj, 1);
    if (a > 0) {
      auto* d = static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(a)));
      if (d->frame >= 1 && d->frame != BITS_INFO_EOS_FRAME && d->frame != BITS_INFO_CONSUMED)
        return (d->time - (d->frame - 1) * 1920u) & 0x3fffffff;
    }
    dly_tsk(5);
  }
  return -1;
}

// The ticks by which b follows a on the encoder's 30-bit clock.
int64_t ticks_after(int64_t a, int64_t b) { return ((b - a + 0x20000000) & 0x3fffffff) - 0x20000000; }

// Split files with sound, in each muxer that splits: each file's sound begins with its pictures (its
// first sound frame captured within a frame of its first picture) and lasts as long (within an
// audio frame), so that a player of any one file has picture and sound in step, and together the
// files hold the sound of the whole recording with nothing lost or doubled at the splits.
class RecSplitSound : public ::testing::TestWithParam<container_row> {};

TEST_P(RecSplitSound, EachSplitFileHasItsSoundInStepWithItsPictures) {
  const container_row& w = GetParam();
  std::string card = mw_make_card(std::string("recsplitsound_") + w.fmt + ".img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  o.sound = true;
  o.split_mode = 3;
  o.split_s = 1;
  int64_t audio_first = -1;
  std::vector<uint32_t> first_pts;
  ASSERT_TRUE(rec_run(card, [&] {
    if (std::string(w.fmt) == "avi") o.format = mw_ids.fmt_avi_mux;   // the ids are known once mw_init ran
    r = record(o, 3400, [&] { audio_first = first_sound_capture_time(); });
    first_pts.assign(mmgr_movie_report.first_pts, mmgr_movie_report.first_pts + r.files);
  }));
  ASSERT_GE(audio_first, 0) << "an audio frame seen while recording";
  std::vector<std::string> movies = rec_card_movies(card, w.ext);
  ASSERT_EQ(movies.size(), 4u);
  ASSERT_EQ(first_pts.size(), 4u);
  const double audio_frame_s = 1024.0 / 48000;
  double v_total = 0, a_total = 0;
  int sound_frames_before = 0;
  for (size_t i = 0; i < movies.size(); i++) {
    SCOPED_TRACE(movies[i]);
    std::string f =
        rec_card_copy(card, "DCIM/100MEDIA/" + movies[i], "recsplitsound" + std::to_string(i) + "." + w.fmt);
    const rec_streams p = rec_probe_streams(f, "start_time,duration,nb_frames");
    double v_start = p.at("video", "start_time"), a_start = p.at("audio", "start_time");
    double v_len = p.at("video", "duration"), a_len = p.at("audio", "duration");
    EXPECT_NEAR(v_start, 0, 1e-3);
    EXPECT_NEAR(a_start, v_start, audio_frame_s);
    EXPECT_NEAR(a_len, v_len, audio_frame_s);
    EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -map 0 -f null - 2>&1"), "");
    // The file's first sound frame is the recording's next one after the files before.
    int64_t lag = ticks_after(first_pts[i] & 0x3fffffff, audio_first + int64_t{sound_frames_before} * 1920);
    EXPECT_LT(std::abs(lag), 1920) << "the sound starts " << lag << " ticks after the picture";
    sound_frames_before += static_cast<int>(p.at("audio", "nb_frames"));
    v_total += v_len;
    a_total += a_len;
  }
  EXPECT_NEAR(a_total, v_total, audio_frame_s) << "no sound lost or doubled at the splits";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Formats, RecSplitSound,
                         ::testing::Values(container_row{"mp4", "MP4"}, container_row{"avi", "AVI"}),
                         [](const ::testing::TestParamInfo<container_row>& i) { return std::string(i.param.fmt); });

// A muxer that cannot open (a 1 MB size limit leaves its index room for under five seconds): the
// application hears 0x4006000a, then 0x4006000c, and neither the movie nor its index is left.
TEST(RecRecord, AMuxerOpenThatFailsLeavesNoMovieAndNoIndex) {
  std::string card = mw_make_card("recopen.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  o.limit_mb = 1;
  ASSERT_TRUE(rec_run(card, [&] { r = record(o, 1000); }));
  EXPECT_EQ(rec_count_printed_prefix("ISOMUX: Duration too small"), 1);
  auto limit = std::find(r.words.begin(), r.words.end(), HMSG_REC_FILE_LIMIT);
  auto fail = std::find(r.words.begin(), r.words.end(), HMSG_REC_MUX_FAIL);
  EXPECT_NE(limit, r.words.end());
  EXPECT_NE(fail, r.words.end());
  EXPECT_LT(limit, fail) << "0x4006000a comes first";
  EXPECT_EQ(r.state_after, REC_STATE_PREVIEW);
  EXPECT_EQ(rec_card_movies(card, "").size(), 0u) << rec_tool("mdir -/ -i '" + card + "' ::/");
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A picture asked for while recording when the recorder's picture contexts are all taken: the
// request is refused, nothing is started and the recorder is not left busy, so the next request
// (with a context free again) takes its picture and the stop ends the recording.
TEST(RecRecord, APictureRequestWithoutAFreeContextStartsNothing) {
  std::string card = mw_make_card("recpiv.img", 64);
  ASSERT_FALSE(card.empty());
  int32_t refused = -9, taken = -9, stop = -9;
  uint8_t busy_after_refusal = 9;
  uint32_t files_before = 0, files_after = 0;
  rec_console_opts o;
  o.size = "240";
  ASSERT_TRUE(rec_run(card, [&] {
    start_recording(o);
    dly_tsk(500);
    uintptr_t ff[4] = {9, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, reinterpret_cast<uintptr_t>(u"JPG")};
    mw_recorder_func(MW_REC_SET_FILE_FORMAT, 1, reinterpret_cast<uintptr_t>(ff));
    uintptr_t st[4] = {9, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
    mw_recorder_func(MW_REC_SET_STREAM, 1, reinterpret_cast<uintptr_t>(st));
    rec_av_ctx_t* c = rec_av_inst(0);
    mmgr_ctx_req req{c->rec_id, 0, c->mux_pool};
    mmgr_ctx_t* held[2] = {mw_mmgr_get_image_context(&req), mw_mmgr_get_image_context(&req)};
    files_before = mmgr_photo_report.files;
    refused = mw_recorder_func(0xBA002009, 1, 0);
    busy_after_refusal = c->piv_busy;
    for (mmgr_ctx_t* h : held)
      if (h) rel_image_context(h);
    taken = mw_recorder_func(0xBA002009, 1, 0);
    for (int i = 0; i < 100 && mmgr_photo_report.files == files_before; i++) dly_tsk(20);
    files_after = mmgr_photo_report.files;
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    settle();
  }));
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(busy_after_refusal, 0);
  EXPECT_EQ(rec_count_printed_prefix(" mmgr_init_piv get context fail"), 1);
  EXPECT_EQ(rec_count_printed_prefix("~PIV dsp_cmd "), 1) << "only the second request reached the DSP";
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(files_after, files_before + 1);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(rec_card_movies(card, "JPG"), (std::vector<std::string>{"FILE0002.JPG"}));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// The EXIF muxer, dropping its second motion-JPEG picture (-2, as a muxer that cannot take a
// picture answers).
int g_mjpeg_calls = 0;
int dropping_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t a, uintptr_t b) {
  int r = fmt_exifmux_rec.process(ctx, mode, a, b);
  return ++g_mjpeg_calls == 2 && r == 0 ? -2 : r;
}

// A motion-JPEG capture of three pictures whose muxer drops the second: that picture leaves no file
// and is not counted; the DSP's session, three pictures long, ends the context all the same (the
// third picture it would wait for never comes) and the capture with it, in preview. The application
// sees state 4, 0x40030005 before each muxer call, 0x40030003 at the end and state 1, the state
// manager the context's end (0xba00008b); the IAV pool gets its picture object back.
TEST(RecMjpeg, ADroppedPictureLeavesNoFileAndTheCaptureStillEnds) {
  std::string card = mw_make_card("recmjpeg.img", 64);
  ASSERT_FALSE(card.empty());
  static mw_format_ops_t dropping = fmt_exifmux_rec;
  dropping.process = dropping_process;
  dropping.init = [] { return 0; };   // the EXIF muxer's own module is set up already
  int r = -9;
  uint32_t files = 0, dropped = 0, free_before = 0, free_after = 0;
  int32_t state = -1;
  int closed = -1;
  std::vector<uint32_t> words;
  ASSERT_TRUE(rec_run(card, [&] {
    int32_t id = -1;
    ASSERT_EQ(mw_format_func(MW_FMT_REGISTER, reinterpret_cast<uintptr_t>(&dropping), reinterpret_cast<uintptr_t>(&id)),
              0);
    ASSERT_GE(id, 0);
    rec_console_media_setup();
    rec_console_configure(rec_console_opts{});
    ASSERT_EQ(rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW), 0);
    settle();
    free_before = mw_iav_mem_max_free();
    closed = rec_stm_count(REC_EV_PIC_CLOSED);
    r = rec_console_mjpeg(3, id, &files, &dropped);
    closed = rec_stm_count(REC_EV_PIC_CLOSED) - closed;
    words = rec_words();
    state = rec_console_state();
    free_after = mw_iav_mem_max_free();
  }));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(state, REC_STATE_PREVIEW);
  // The capture's words, from its state 4 (the dropped picture's file is deleted by an asynchronous
  // operation, whose word 0x40060000 comes among them).
  auto at = std::find(words.begin(), words.end(), uint32_t{REC_STATE_STILL_CAPTURE});
  std::vector<uint32_t> capture(at, words.end());
  capture.erase(std::remove(capture.begin(), capture.end(), 0x40060000u), capture.end());
  EXPECT_EQ(capture, (std::vector<uint32_t>{REC_STATE_STILL_CAPTURE, 0x40030005, 0x40030005, 0x40030005,
                                            HMSG_REC_PICTURE_DONE, REC_STATE_PREVIEW}));
  EXPECT_EQ(closed, 1) << "the context's end tells the state manager (0xba00008b) once";
  EXPECT_EQ(free_after, free_before);
  std::vector<std::string> jpgs = rec_card_movies(card, "JPG");
  ASSERT_EQ(jpgs, (std::vector<std::string>{"FILE0001.JPG", "FILE0002.JPG"})) << "the dropped one's name taken again";
  for (const std::string& f : jpgs) {
    std::string host = rec_card_copy(card, "DCIM/100MEDIA/" + f, "mjpeg_" + f);
    EXPECT_NE(rec_tool("djpeg -pnm '" + host + "' | head -c 20 | sed -n 2p"), "") << f;
  }
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A playback capture asked for again while its first runs is refused in state 4 (the state word
// reported again); the first, which no movie on show can serve (the DSP encodes), ends idle with
// no file and no word of its quiet picture context, and a signalled capture after it is taken from
// idle.
TEST(RecRecord, APlaybackCaptureAskedAgainWhileItRunsIsRefused) {
  std::string card = mw_make_card("recpbcap.img", 64);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  int32_t state_after = -9, again = -9;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    const uint32_t id = static_cast<uint32_t>(mw_ids.rec_sm[4]);
    uintptr_t ff[4] = {6, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, reinterpret_cast<uintptr_t>(u"JPG")};
    mw_recorder_func(MW_REC_SET_FILE_FORMAT, id, reinterpret_cast<uintptr_t>(ff));
    uintptr_t st[4] = {6, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
    mw_recorder_func(MW_REC_SET_STREAM, id, reinterpret_cast<uintptr_t>(st));
    rec_pbcap_req_t r{};
    r.width = 320;
    r.height = 240;
    r.max_bits = 0xC0000;
    mw_recorder_func(MW_REC_PBCAP_CAPTURE, id, reinterpret_cast<uintptr_t>(&r));
    rec_words();
    rec_stm_post(REC_MSG_TRANSIT, REC_STATE_STILL_CAPTURE, id);
    rec_stm_post(REC_MSG_TRANSIT, REC_STATE_STILL_CAPTURE, id);
    dly_tsk(1000);
    state_after = mw_recorder_func(MW_REC_GET_STATE, id, 0);
    words = rec_words();
    again = mw_recorder_func(signalled(MW_REC_EXEC_CAPTURE), id, 0);
    dly_tsk(1000);
    settle();
  }));
  // The state words (the card's own words come between them).
  std::vector<uint32_t> states;
  for (uint32_t w : words)
    if (w < 0x100) states.push_back(w);
  EXPECT_EQ(states, (std::vector<uint32_t>{REC_STATE_STILL_CAPTURE, REC_STATE_STILL_CAPTURE}));
  EXPECT_FALSE(rec_word_seen(words, 0x40060003)) << "the card has room";
  EXPECT_FALSE(rec_word_seen(words, HMSG_REC_PICTURE_DONE)) << "the capture's picture context is quiet";
  EXPECT_EQ(rec_count_printed_prefix("pbcapture: the decoder refused the picture encode"), 2);
  EXPECT_EQ(state_after, REC_STATE_IDLE);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(rec_card_movies(card, "JPG").empty());
}

// The split modes' file names: modes 2 and 3 continue the recording in its next parts (one movie of
// the list), mode 4 makes each file a movie of its own, the next number (the car-video recorder's
// clips). Two splits of a second each; every file decodes. Where each file begins (ffprobe's start of
// its streams): in mode 2 on the recording's time line, after the files before it (its pictures
// after theirs, its sound after theirs, within a sound frame of its pictures); in modes 3 and 4 at 0.
struct split_names_row {
  const char* name;
  uint32_t mode;
  std::vector<std::string> files;
  int movies;         // the media-file manager's movie count
  bool avi = false;   // the AVI muxer in place of the MP4 one
};

// The first video and sound stream's start and duration in seconds.
struct stream_spans {
  std::pair<double, double> v{-1, -1}, a{-1, -1};
};
stream_spans spans_of(const std::string& f) {
  // An AVI stream's start is its first packet's (its headers' start is not shown as the start time).
  const bool avi = f.size() > 4 && f.compare(f.size() - 4, 4, ".AVI") == 0;
  const rec_streams p = rec_probe_streams(f, "start_time,duration", avi);
  stream_spans s;
  for (bool video : {true, false}) {
    const auto& m = p.of(video ? "video" : "audio");
    const char* start = avi ? "first_dts" : "start_time";
    if (!m.count(start) || !m.count("duration")) continue;
    (video ? s.v : s.a) = {atof(m.at(start).c_str()), atof(m.at("duration").c_str())};
  }
  return s;
}
void PrintTo(const split_names_row& r, std::ostream* os) { *os << r.name; }
class RecSplitNames : public ::testing::TestWithParam<split_names_row> {};

TEST_P(RecSplitNames, EachSplitFileIsThePartOrTheMovieTheModeSays) {
  const split_names_row& w = GetParam();
  std::string card = mw_make_card(std::string("recnames_") + w.name + ".img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o;
  o.size = "240";
  o.split_mode = w.mode;
  o.split_s = 1;
  o.sound = true;
  outcome r;
  int movies = -1;
  const std::string ext = w.avi ? "AVI" : "MP4";
  ASSERT_TRUE(rec_run(card, [&] {
    if (w.avi) o.format = mw_ids.fmt_avi_mux;
    r = record(o, 2400);
    movies = QMP_dmf_get_file_amount(2);
    settle();
  }));
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(rec_card_movies(card, ext), w.files);
  EXPECT_EQ(movies, w.movies);
  // Modes 3 and 4 name each next file as it opens.
  std::vector<std::string> named, want;
  for (const std::string& l : drv_prints())
    if (l.rfind("PRIMARY_STREAM filename:", 0) == 0) named.push_back(l.substr(l.find_last_of(":\\") + 1));
  if (w.mode >= 3) want.assign(w.files.begin() + 1, w.files.end());
  EXPECT_EQ(named, want);
  double video_at = 0, sound_at = 0;
  for (const std::string& f : w.files) {
    SCOPED_TRACE(f);
    std::string copy = rec_card_copy(card, "DCIM/100MEDIA/" + f, std::string("recnames_") + w.name + f);
    EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + copy + "' -f null - 2>&1"), "");
    const stream_spans spans = spans_of(copy);
    const std::pair<double, double>&v = spans.v, &a = spans.a;
    const double frame = 1001.0 / 120000, sound_frame = 1024.0 / 48000;
    EXPECT_NEAR(v.first, w.mode == 2 ? video_at : 0, frame / 2) << "the pictures' start";
    EXPECT_NEAR(a.first, w.mode == 2 ? sound_at : 0, sound_frame / 2) << "the sound's start";
    EXPECT_NEAR(a.first, v.first, sound_frame) << "in step";
    video_at += v.second;
    sound_at += a.second;
  }
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}
INSTANTIATE_TEST_SUITE_P(
    Modes, RecSplitNames,
    ::testing::Values(split_names_row{"carried", 2, {"FILE0001.MP4", "FI010001.MP4", "FI020001.MP4"}, 1},
                      split_names_row{"carried_avi", 2, {"FILE0001.AVI", "FI010001.AVI", "FI020001.AVI"}, 1, true},
                      split_names_row{"parts", 3, {"FILE0001.MP4", "FI010001.MP4", "FI020001.MP4"}, 1},
                      split_names_row{
                          "movies", MMGR_SPLIT_NEW_MOVIE, {"FILE0001.MP4", "FILE0002.MP4", "FILE0003.MP4"}, 3}),
    [](const auto& i) { return std::string(i.param.name); });

// The names each container asks of the media-file manager when its file opens: the ISO (MP4, MOV)
// and AVI muxers a temporary index beside the movie (gone once the movie is closed), the custom muxer
// none; none of them a corresponding file. One boot, a short recording each; the three movies decode.
TEST(RecRecord, EachContainerTakesTheNamesItAsksFor) {
  std::string card = mw_make_card("recformatnames.img", 64);
  ASSERT_FALSE(card.empty());
  struct row {
    const char* name;
    const char* file;   // the movie
    const char* tmp;    // the temporary index ("" none)
  };
  const row rows[] = {{"mp4", "FILE0001.MP4", "D:\\DCIM\\100MEDIA\\FILE0001.IDX"},
                      {"mov", "FILE0002.MOV", "D:\\DCIM\\100MEDIA\\FILE0002.IDX"},
                      {"avi", "FILE0003.AVI", "D:\\DCIM\\100MEDIA\\FILE0003.IDX"},
                      {"custom", "FILE0004.MP4", ""}};
  std::vector<std::string> tmp, index;
  std::vector<uint32_t> files;
  auto narrow = [](const char16_t* w) {
    std::string s;
    for (; *w; w++) s += static_cast<char>(*w);
    return s;
  };
  ASSERT_TRUE(rec_run(card, [&] {
    for (const row& w : rows) {
      rec_console_opts o;
      o.size = "240";
      const std::string n = w.name;
      o.format = n == "mov"      ? mw_ids.fmt_mov_mux
                 : n == "avi"    ? mw_ids.fmt_avi_mux
                 : n == "custom" ? mw_ids.fmt_custom_mux
                                 : mw_ids.fmt_mp4_mux;
      outcome r = record(o, 500);
      files.push_back(r.files);
      tmp.push_back(narrow(mmgr_movie_report.tmp_name));
      index.push_back(narrow(mmgr_movie_report.index_name));
    }
  }));
  ASSERT_EQ(files.size(), std::size(rows));
  std::string listing;
  for (const row& w : rows) listing += std::string("::/DCIM/100MEDIA/") + w.file + "\n";
  std::string on_card = rec_tool("mdir -i '" + card + "' -b ::/DCIM/100MEDIA/ | sort");
  std::string sorted = rec_tool("printf '" + listing + "' | sort");
  EXPECT_EQ(on_card, sorted) << "no temporary index left";
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(files[i], 1u);
    EXPECT_EQ(tmp[i], rows[i].tmp);
    EXPECT_EQ(index[i], "");
    if (i == 3) continue;   // the custom muxer's records are the stream's own
    std::string f =
        rec_card_copy(card, std::string("DCIM/100MEDIA/") + rows[i].file, std::string("names_") + rows[i].file);
    EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1"), "");
  }
}

// A split recording past 64 files: the split count is 32 bits wide, so the 65th split continues
// the recording like every other (no false end with a storage error after 64 files). Pictures
// of 160 x 120 keep the encoder quick.
TEST(RecRecord, ASplitRecordingGoesOnPastSixtyFourFiles) {
  std::string card = mw_make_card("rec64.img", 64);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  int32_t state_late = -1, stop = -9;
  uint32_t files = 0, frames = 0, encoded = 0;
  rec_console_opts o;
  o.size = "240";
  o.split_mode = 3;
  o.split_s = 1;
  ASSERT_TRUE(rec_run(
      card,
      [&] {
        rec_console_media_setup();
        rec_console_configure(o);
        rec_enc_cfg small{1, 160, 120, 1, 120, 0};
        mw_recorder_func(MW_REC_SET_ENCODER_CONFIG, 1, reinterpret_cast<uintptr_t>(&small));
        rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
        rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
        dly_tsk(66500);
        state_late = rec_console_state();
        stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
        words = rec_words();
        files = mmgr_movie_report.files;
        frames = mmgr_movie_report.frames;
        encoded = mmgr_movie_report.encoded;
        settle();
      },
      180000));
  EXPECT_EQ(state_late, REC_STATE_MRECORD);
  EXPECT_EQ(stop, 0);
  EXPECT_GE(files, 66u);
  EXPECT_EQ(frames, encoded);
  EXPECT_EQ(std::count(words.begin(), words.end(), HMSG_REC_AUTO_SPLIT), static_cast<long>(files) - 1);
  EXPECT_FALSE(rec_word_seen(words, HMSG_REC_FILE_LIMIT));
  EXPECT_FALSE(rec_word_seen(words, HMSG_REC_MUX_FAIL));
  EXPECT_EQ(rec_card_movies(card).size(), files);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A nearly full card without splits. At the constant rate the card fills at the commanded rate: the
// storage monitor (validated with the muxer's own reserve, its index and five seconds of video)
// warns once, the application hears 0x40060003 and the recorder goes on until the application stops
// it. At the variable rate the still chart costs less than the average, so the muxer's own limit (the
// free space at the nominal rate) comes first: it ends the file in front of an IDR frame, the
// application hears 0x4006000a, and frames after the limit no longer go into the file, whose index
// was sized for the limit (writing on ran past it and lost the file's movie box). Either way the
// recorder stays in recording, the one clip closes at the stop and plays, and the card is clean.
struct full_card_row {
  const char* name;
  bool vbr;
  uint32_t word;   // what the application hears first
};
void PrintTo(const full_card_row& r, std::ostream* os) { *os << r.name; }
class RecFullCard : public ::testing::TestWithParam<full_card_row> {};

TEST_P(RecFullCard, TheCardRunningOutIsReportedAndTheClipPlays) {
  const full_card_row& row = GetParam();
  std::string card = mw_make_card(std::string("recfull_") + row.name + ".img", 64);
  ASSERT_FALSE(card.empty());
  std::string filler = scratch_dir() + "/filler.bin";
  std::string left = rec_tool("mdir -i '" + card + "' :: | grep 'bytes free' | tr -dc 0-9");
  long long free_bytes = atoll(left.c_str());
  ASSERT_GT(free_bytes, 8 << 20);
  ASSERT_EQ(run_cmd("truncate -s " + std::to_string(free_bytes - (3 << 20)) + " '" + filler + "'"), 0);
  ASSERT_EQ(run_cmd("mcopy -i '" + card + "' '" + filler + "' ::/FILLER.BIN"), 0);
  std::vector<uint32_t> words;
  int32_t state_after = -1, stop = -9;
  uint32_t reserve = 0, files = 0;
  rec_console_opts o;
  o.size = "240";
  o.vbr = row.vbr;
  ASSERT_TRUE(rec_run(card, [&] {
    start_recording(o);
    dly_tsk(500);
    reserve = fmt_isomux_settings.instances[0].reserved_kb;
    for (int i = 0; i < 300 && !rec_word_seen(words, row.word); i++) {
      dly_tsk(100);
      words = rec_words();
    }
    dly_tsk(1000);   // the recorder does not stop itself
    state_after = rec_console_state();
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    words = rec_words();
    files = mmgr_movie_report.files;
    settle();
  }));
  ASSERT_TRUE(rec_word_seen(words, row.word));
  EXPECT_EQ(std::count(words.begin(), words.end(), uint32_t{HMSG_REC_STORAGE_FULL}), row.vbr ? 0 : 1)
      << "the monitor warns once per recording";
  EXPECT_FALSE(rec_word_seen(words, HMSG_REC_MUX_FAIL));
  EXPECT_EQ(state_after, REC_STATE_MRECORD);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(files, 1u);
  EXPECT_GT(reserve, 5u * (2000000 / 8192));
  EXPECT_EQ(rec_count_printed_prefix("G_storagemon.reservspace " + std::to_string(reserve)), 1)
      << "the monitor keeps the muxer's reserve";
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], std::string("recfull_") + row.name + ".mp4");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
  EXPECT_EQ(rec_tool("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + f + "'"),
            "h264\n");
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Rates, RecFullCard,
                         ::testing::Values(full_card_row{"constant", false, HMSG_REC_STORAGE_FULL},
                                           full_card_row{"variable", true, HMSG_REC_FILE_LIMIT}),
                         [](const ::testing::TestParamInfo<full_card_row>& i) { return std::string(i.param.name); });

// The frequency of a tone in 48 kHz mono s16le samples, from their rising zero crossings (0 with
// fewer than a hundred).
double tone_hz(const std::string& pcm) {
  size_t n = pcm.size() / 2;
  auto sample = [&](size_t i) { return static_cast<int16_t>(uint8_t(pcm[2 * i]) | uint8_t(pcm[2 * i + 1]) << 8); };
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = 1; i < n; i++)
    if (sample(i - 1) < 0 && sample(i) >= 0) {
      if (!crossings) first = i;
      last = i;
      crossings++;
    }
  return crossings > 100 ? (crossings - 1) * 48000.0 / static_cast<double>(last - first) : 0;
}

// Sound: the audio tasks code the microphone's 1 kHz tone into AAC beside the pictures. The MP4
// holds H.264 and 48 kHz stereo AAC, both decode without a complaint, both streams start together
// and last as long as each other within an audio frame, and the tone is at its frequency.
TEST(RecRecord, ASoundRecordingHoldsTheMicrophonesToneInAacBesideTheVideo) {
  std::string card = mw_make_card("recsound.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  o.sound = true;
  int64_t audio_first = -1;
  ASSERT_TRUE(rec_run(card, [&] { r = record(o, 3000, [&] { audio_first = first_sound_capture_time(); }); }));
  ASSERT_GE(audio_first, 0) << "an audio frame seen while recording";
  // The video's first picture in the file against the sound's first frame, on the same 90 kHz clock.
  int64_t video_first = mmgr_movie_report.first_pts[0] & 0x3fffffff;
  int64_t lag = ticks_after(video_first, audio_first);
  RecordProperty("audio_after_video_ticks", static_cast<int>(lag));
  EXPECT_LT(std::abs(lag), 1920) << "sound starts " << lag << " ticks after the picture";
  EXPECT_EQ(r.record, 0);
  EXPECT_EQ(r.stop, 0);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "recsound.mp4");
  const std::string nk = " -of default=nw=1:nk=1 '" + f + "'";
  EXPECT_EQ(rec_tool("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels" + nk),
            "h264\naac\n48000\n2\n");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -map 0 -f null - 2>&1; echo $?"), "0\n");
  const double audio_frame_s = 1024.0 / 48000;
  const rec_streams p = rec_probe_streams(f, "start_time,duration");
  double v_start = p.at("video", "start_time"), a_start = p.at("audio", "start_time");
  double v_len = p.at("video", "duration"), a_len = p.at("audio", "duration");
  EXPECT_NEAR(a_start, v_start, audio_frame_s);
  EXPECT_GT(v_len, 2.5);
  EXPECT_NEAR(a_len, v_len, audio_frame_s);
  // The tone's frequency over the middle of the clip.
  std::string pcm = rec_tool("ffmpeg -v error -threads 1 -i '" + f + "' -map 0:a -ss 0.5 -t 2 -ac 1 -f s16le -");
  ASSERT_GE(pcm.size(), size_t{2 * 48000});
  EXPECT_NEAR(tone_hz(pcm), 1000.0, 1.0);
}

// The file's frames as ffprobe counts them and the type of its first picture.
struct probe_t {
  int frames = -1;
  std::string first_type;
};
probe_t probe_es(const std::string& file) {
  probe_t p;
  std::string n = rec_tool(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      file + "'");
  if (!n.empty()) p.frames = std::stoi(n);
  p.first_type = rec_tool(
      "ffprobe -v error -f h264 -select_streams v:0 -read_intervals %+#1 -show_entries "
      "frame=key_frame,pict_type -of csv=p=0 '" +
      file + "'");
  return p;
}

// Pre-recording holds the last seconds in the encoder's buffer; the recording that follows starts
// its file at an IDR frame with about the pre-record time before the request. With a buffer smaller
// than the pre-record time, the buffer's limit drops only the oldest groups: what the file holds
// before the request is what the buffer may hold (a 1 MB buffer less a second's bytes, about 3.2 s
// at 2 Mbit/s), not what came after the whole buffer was dropped.
struct prerec_row {
  const char* name;
  uint32_t pre_ms, wait_ms;
  bool small_buffer;
  int min_frames, max_frames;
};
void PrintTo(const prerec_row& r, std::ostream* os) { *os << r.name; }
class RecPreRecord : public ::testing::TestWithParam<prerec_row> {};

TEST_P(RecPreRecord, TheFileStartsAtAnIdrWithWhatThePreRecordingHeld) {
  const prerec_row& w = GetParam();
  std::string card = mw_make_card(std::string("recpre_") + w.name + ".img", 64);
  ASSERT_FALSE(card.empty());
  int32_t pre = -9, rec = -9, stop = -9, state_pre = -1;
  uint32_t files = 0;
  rec_console_opts o;
  o.size = "240";
  o.format = 0;
  o.pre_ms = w.pre_ms;
  o.idr = 15;   // every group begins with an IDR frame
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    if (w.small_buffer) {
      uint32_t buf[7] = {0, 1024 * 1024, 960 * 1024, 16 * 1024, 0, 0, 0};
      mw_recorder_func(MW_REC_SET_BUFFER_SIZE, 1, reinterpret_cast<uintptr_t>(buf));
    }
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    pre = rec_console_exec(MW_REC_EXEC_PRERECORD, REC_STATE_PRERECORD);
    state_pre = rec_console_state();
    dly_tsk(w.wait_ms);
    rec = rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(1000);
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    files = mmgr_movie_report.files;
    settle();
  }));
  EXPECT_EQ(pre, 0);
  EXPECT_EQ(state_pre, REC_STATE_PRERECORD);
  EXPECT_EQ(rec, 0);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(files, 1u);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], std::string("recpre_") + w.name + ".264");
  probe_t p = probe_es(f);
  EXPECT_EQ(p.first_type, "1,I\n") << "the file starts at an IDR frame";
  EXPECT_GE(p.frames, w.min_frames);
  EXPECT_LE(p.frames, w.max_frames);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// 120 frames a second, a group of 15 either way: the pre-record time (2 s, of 4 s waited) and 1 s
// of recording; the buffer's 3.2 s (of 4.5 s waited, 10 s allowed) and 1 s.
INSTANTIATE_TEST_SUITE_P(Limits, RecPreRecord,
                         ::testing::Values(prerec_row{"time", 2000, 4000, false, 3 * 120 - 30, 3 * 120 + 45},
                                           prerec_row{"buffer", 10000, 4500, true, 400, 560}),
                         [](const ::testing::TestParamInfo<prerec_row>& i) { return std::string(i.param.name); });

// The card pulled between the start of a recording and its first frames: the movie context finds no
// storage (0x85), the mux manager tells the state machine, the application hears 0x4006000c, and
// the recorder returns to preview when asked.
TEST(RecRecord, CardPulledAfterTheStartReportsNoStorageThenAMuxFailure) {
  std::string card = mw_make_card("recpull.img", 64);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  int32_t stop = -9, state_after = -1;
  rec_console_opts o;
  o.format = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    mw_recorder_func(MW_REC_EXEC_RECORD, 1, 0);
    for (int i = 0; i < 5000 && rec_console_state() != REC_STATE_MRECORD; i++) dly_tsk(1);
    sdcard_eject(0);
    dly_tsk(2000);
    words = rec_words();
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    state_after = rec_console_state();
  }));
  EXPECT_EQ(rec_count_printed_prefix("MMGR: No storage present"), 1);
  EXPECT_EQ(rec_count_printed_prefix("!!! MMGR TASK: Error 85 detected on context 0"), 1);
  EXPECT_TRUE(rec_word_seen(words, HMSG_REC_MUX_FAIL));
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(state_after, REC_STATE_PREVIEW);
}

// The card pulled in the middle of a recording, its file open, and the stop asked at once: the stop's
// flush, whose last writes and index fail, still ends (the movie context gives its mux lock back: the
// stop waited for it for ever, the recorder stayed recording), the recorder is in preview again and
// the application hears 0x4006000c.
TEST(RecRecord, CardPulledMidRecordingTheStopStillReturnsToPreview) {
  std::string card = mw_make_card("recpull2.img", 64);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  int32_t stop = -9, state_after = -1;
  rec_console_opts o;
  o.size = "240";
  o.sound = true;
  ASSERT_TRUE(rec_run(card, [&] {
    start_recording(o);
    dly_tsk(1500);
    sdcard_eject(0);
    // The stop asked at once, before the mux manager's next write.
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    state_after = rec_console_state();
    dly_tsk(300);
    words = rec_words();
  }));
  EXPECT_EQ(rec_count_printed_prefix("MMGR: closing 1 failed"), 1);
  EXPECT_TRUE(rec_word_seen(words, HMSG_REC_MUX_FAIL)) << "the failure told after the stop";
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(state_after, REC_STATE_PREVIEW);
}

// The DSP left encode mode while recording (as after a source loss): stop_video_encode keeps
// answering -1. The stop gives up after its bound, the file is closed with what it holds, the
// requested state is entered and the application hears 0x4006000c.
TEST(RecRecord, StopGivesUpOnAnEncoderThatNoLongerAnswers) {
  std::string card = mw_make_card("recstop.img", 64);
  ASSERT_FALSE(card.empty());
  std::vector<uint32_t> words;
  int32_t stop = -9, state_after = -1;
  uint32_t files = 0;
  rec_console_opts o;
  o.format = 0;
  o.size = "240";
  ASSERT_TRUE(rec_run(card, [&] {
    start_recording(o);
    dly_tsk(1000);
    // The DSP stops and the interface sees it out of encode mode: the encoder's stop is refused.
    dsp_model_stall();
    dsp_set_op_mode(RESET_MODE);
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    state_after = rec_console_state();
    words = rec_words();
    files = mmgr_movie_report.files;
    settle();
  }));
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(state_after, REC_STATE_PREVIEW);
  EXPECT_TRUE(rec_word_seen(words, HMSG_REC_MUX_FAIL));
  EXPECT_EQ(rec_count_printed_prefix("rec_stop_movie_recorder: the encoder did not stop after 50 tries"), 1);
  EXPECT_EQ(files, 1u);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  probe_t p = probe_es(rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "recstop.264"));
  EXPECT_GE(p.frames, 100) << "what was recorded before is kept";
}

// ---- the second stream ----

// The second stream beside the main one: 160 x 120 at 400 kbit/s beside 320 x 240 at 2 Mbit/s, the
// same groups of pictures and frame rate.
rec_console_opts second_stream_opts() {
  rec_console_opts o;
  o.size = "240";
  o.second_w = 160;
  o.second_h = 120;
  o.second_kbits = 400;
  return o;
}

struct movie_probe {
  std::string size_rate;   // "w,h,frames per second" of the video
  uint32_t frames = 0;     // the video's sample count
  double kbits = 0;        // the video's bit rate
  int streams = 0;
  bool key_first = false;
};

// One ffprobe: the video stream's entries, the first picture's key flag, the file's stream count.
movie_probe probe_movie(const std::string& f) {
  movie_probe p;
  std::istringstream in(rec_tool(
      "ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
      "format=nb_streams:stream=width,height,r_frame_rate,nb_frames,bit_rate:frame=key_frame -of compact=p=0 '" +
      f + "'"));
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) {
      size_t eq = field.find('=');
      if (eq != std::string::npos && !kv.count(field.substr(0, eq))) kv[field.substr(0, eq)] = field.substr(eq + 1);
    }
  }
  p.size_rate = kv["width"] + "," + kv["height"] + "," + kv["r_frame_rate"];
  p.frames = static_cast<uint32_t>(atol(kv["nb_frames"].c_str()));
  p.kbits = atof(kv["bit_rate"].c_str()) / 1000;
  p.streams = atoi(kv["nb_streams"].c_str());
  p.key_first = kv["key_frame"] == "1";
  return p;
}

// The whole movie decoded by ffmpeg -xerror to 8-bit grey: the number of pictures (-1 when the
// decode complained) and the first one.
int decode_movie(const std::string& f, uint32_t w, uint32_t h, std::string* first) {
  std::string raw = f + ".gray";
  if (rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f rawvideo -pix_fmt gray -y '" + raw +
               "' 2>&1; echo $?") != "0\n")
    return -1;
  std::ifstream in(raw, std::ios::binary | std::ios::ate);
  auto size = static_cast<size_t>(in.tellg());
  first->assign(size_t{w} * h, '\0');
  in.seekg(0);
  in.read(first->data(), static_cast<std::streamsize>(first->size()));
  remove(raw.c_str());
  return static_cast<int>(size / (size_t{w} * h));
}

// The main files and the second stream's files of a recording, by name, in the order recorded.
struct movie_names {
  std::vector<std::string> main, second;
};
movie_names split_names(const std::vector<std::string>& all) {
  movie_names n;
  for (const std::string& m : all) (m.find("_SMALL.") != std::string::npos ? n.second : n.main).push_back(m);
  // FILE0001 first, then its parts FI010001, FI020001...
  auto recorded = [](const std::string& a, const std::string& b) {
    bool fa = a.rfind("FILE", 0) == 0, fb = b.rfind("FILE", 0) == 0;
    return fa != fb ? fa : a < b;
  };
  std::sort(n.main.begin(), n.main.end(), recorded);
  std::sort(n.second.begin(), n.second.end(), recorded);
  return n;
}

// One recording, two files: FILE0001.MP4 and FILE0001_SMALL.MP4, each an H.264 movie at its own size
// and bit rate, from an IDR, that decodes without a complaint; each holds every picture of its
// stream (the DSP's count covers both streams); the sound goes into the main file. A pause is
// refused and the recording goes on.
TEST(RecSecond, ARecordingIsTwoFilesEachAtItsOwnSizeAndRate) {
  std::string card = mw_make_card("rec2nd.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  uint32_t encoded = 0, second_files = 0, second_frames = 0;
  int32_t pause = -9;
  rec_console_opts o = second_stream_opts();
  o.sound = true;
  ASSERT_TRUE(rec_run(card, [&] {
    r = record(o, 1500, [&] {
      dly_tsk(500);
      const uint64_t* t = nullptr;
      pause = mw_recorder_func(MW_REC_PAUSE, 1, reinterpret_cast<uintptr_t>(&t));
    });
    encoded = mmgr_movie_report.encoded;
    second_files = mmgr_movie_report.second_files;
    second_frames = mmgr_movie_report.second_frames;
  }));
  EXPECT_EQ(r.record, 0);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(pause, -1);
  EXPECT_EQ(r.files, 1u);
  EXPECT_EQ(second_files, 1u);
  EXPECT_GE(r.frames, 200u);
  EXPECT_EQ(second_frames, r.frames) << "the same pictures in both streams";
  EXPECT_EQ(r.frames + second_frames, encoded);
  std::vector<std::string> all = rec_card_movies(card);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all, (std::vector<std::string>{"FILE0001.MP4", "FILE0001_SMALL.MP4"}))
      << rec_tool("mdir -/ -i '" + card + "' ::/");
  struct want {
    const char* name;
    const char* size_rate;
    uint32_t width, height, frames;
    double kbits;
    bool sound;
  };
  for (const want& w : {want{"FILE0001.MP4", "320,240,120/1", 320, 240, r.frames, 2000, true},
                        want{"FILE0001_SMALL.MP4", "160,120,120/1", 160, 120, second_frames, 400, false}}) {
    SCOPED_TRACE(w.name);
    std::string f = rec_card_copy(card, std::string("DCIM/100MEDIA/") + w.name, w.name);
    movie_probe p = probe_movie(f);
    EXPECT_EQ(p.size_rate, w.size_rate);
    EXPECT_EQ(p.frames, w.frames);
    EXPECT_NEAR(p.kbits, w.kbits, w.kbits * 0.3);
    EXPECT_TRUE(p.key_first);
    EXPECT_EQ(p.streams, w.sound ? 2 : 1);
    std::string first;
    EXPECT_EQ(decode_movie(f, w.width, w.height, &first), static_cast<int>(w.frames));
  }
  EXPECT_EQ(rec_card_movies(card, "").size(), 2u) << "no index file is left";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// Split recordings: the second stream's files split with the main ones, each split part with its
// own second-stream file (FI010001_SMALL.MP4 beside FI010001.MP4), holding the same pictures as its
// main file: the same count, from the same scene clock. By the split time (mode 3, 1 s, three files)
// and by the split command (mode 2, two files). 0x40060013 comes for each new file of each stream.
struct split_row {
  const char* name;
  uint32_t mode, split_s;
  uint64_t ms, split_after_ms;   // the split command after that long (0 none)
  size_t files;
};
void PrintTo(const split_row& r, std::ostream* os) { *os << r.name; }
class RecSecondSplit : public ::testing::TestWithParam<split_row> {};

TEST_P(RecSecondSplit, TheSecondStreamsFilesSplitWithTheMainOnes) {
  const split_row& w = GetParam();
  std::string card = mw_make_card(std::string("rec2split_") + w.name + ".img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o = second_stream_opts();
  o.split_mode = w.mode;
  o.split_s = w.split_s;
  uint32_t encoded = 0;
  std::vector<uint32_t> main_frames, second_frames;
  dsp_clock_place place, small_place;
  ASSERT_TRUE(rec_run(card, [&] {
    r = record(o, w.ms - w.split_after_ms, [&] {
      if (!w.split_after_ms) return;
      dly_tsk(static_cast<RELTIM>(w.split_after_ms));
      mw_recorder_func(MW_REC_SPLIT_NOW, 1, 0);
    });
    encoded = mmgr_movie_report.encoded;
    main_frames.assign(mmgr_movie_report.file_frames, mmgr_movie_report.file_frames + r.files);
    second_frames.assign(mmgr_movie_report.second_file_frames,
                         mmgr_movie_report.second_file_frames + mmgr_movie_report.second_files);
    place = dsp_find_clock(320, 240);
    small_place = dsp_find_clock(160, 120);
  }));
  EXPECT_EQ(r.files, w.files);
  EXPECT_EQ(second_frames, main_frames) << "each second-stream file holds its main file's pictures";
  uint32_t sum = 0;
  for (uint32_t n : main_frames) sum += n;
  EXPECT_EQ(2 * sum, encoded) << "no picture lost or doubled";
  EXPECT_EQ(std::count(r.words.begin(), r.words.end(), HMSG_REC_AUTO_SPLIT), static_cast<long>(2 * (w.files - 1)));
  movie_names n = split_names(rec_card_movies(card));
  ASSERT_EQ(n.main.size(), w.files) << rec_tool("mdir -/ -i '" + card + "' ::/");
  ASSERT_EQ(n.second.size(), w.files);
  for (size_t i = 0; i < w.files; i++) {
    SCOPED_TRACE(n.second[i]);
    std::string base = n.main[i].substr(0, n.main[i].find('.'));
    EXPECT_EQ(n.second[i], base + "_SMALL.MP4");
    std::string fm = rec_card_copy(card, "DCIM/100MEDIA/" + n.main[i], w.name + std::string("m") + std::to_string(i));
    std::string fs = rec_card_copy(card, "DCIM/100MEDIA/" + n.second[i], w.name + std::string("s") + std::to_string(i));
    movie_probe p = probe_movie(fs);
    EXPECT_EQ(p.size_rate, "160,120,120/1");
    EXPECT_TRUE(p.key_first);
    std::string big, small;
    int n_big = decode_movie(fm, 320, 240, &big), n_small = decode_movie(fs, 160, 120, &small);
    ASSERT_GT(n_big, 0);
    EXPECT_EQ(n_small, n_big);
    uint32_t t_big = rec_clock_of(big, 320, place), t_small = rec_clock_of(small, 160, small_place);
    ASSERT_NE(t_big, ~0u);
    ASSERT_NE(t_small, ~0u);
    EXPECT_EQ(t_small, t_big) << "both files begin with the same picture";
  }
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Splits, RecSecondSplit,
                         ::testing::Values(split_row{"time", 3, 1, 2400, 0, 3},
                                           split_row{"command", 2, 0, 2000, 1000, 2}),
                         [](const ::testing::TestParamInfo<split_row>& i) { return std::string(i.param.name); });

// Pre-recording with the second stream: the second stream's buffer follows the main one's, so its
// file begins with the same picture (the scene clock) and holds as many.
TEST(RecSecond, APreRecordingsSecondFileBeginsWithTheMainOne) {
  std::string card = mw_make_card("rec2pre.img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o = second_stream_opts();
  o.pre_ms = 1000;
  o.idr = 15;
  int32_t rec = -9, stop = -9;
  uint32_t frames = 0, second_frames = 0;
  dsp_clock_place place, small_place;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_PRERECORD, REC_STATE_PRERECORD);
    dly_tsk(2500);
    rec = rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(1000);
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    frames = mmgr_movie_report.frames;
    second_frames = mmgr_movie_report.second_frames;
    place = dsp_find_clock(320, 240);
    small_place = dsp_find_clock(160, 120);
    settle();
  }));
  EXPECT_EQ(rec, 0);
  EXPECT_EQ(stop, 0);
  EXPECT_GE(frames, 2u * 120 - 15) << "about 1 s before the request and 1 s after";
  EXPECT_EQ(second_frames, frames);
  std::string big, small;
  std::string fm = rec_card_copy(card, "DCIM/100MEDIA/FILE0001.MP4", "rec2pre.mp4");
  std::string fs = rec_card_copy(card, "DCIM/100MEDIA/FILE0001_SMALL.MP4", "rec2pre_small.mp4");
  EXPECT_EQ(decode_movie(fm, 320, 240, &big), static_cast<int>(frames));
  EXPECT_EQ(decode_movie(fs, 160, 120, &small), static_cast<int>(frames));
  EXPECT_TRUE(probe_movie(fs).key_first);
  uint32_t t_big = rec_clock_of(big, 320, place), t_small = rec_clock_of(small, 160, small_place);
  ASSERT_NE(t_big, ~0u);
  EXPECT_EQ(t_small, t_big);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

}   // namespace

namespace {

// ---- the PC-camera recorder ----

std::string* g_ext_bytes = new std::string;
int g_ext_writes;
// Each write's record as the muxer set it: kind (0 sound, 2 picture; the dummy muxer sets none),
// time, where its bytes lie in g_ext_bytes, and the board's time of the write in ms.
struct ext_frame {
  uint32_t kind, time;
  size_t at, size;
  SYSTIM ms;
};
std::vector<ext_frame>* g_ext_frames = new std::vector<ext_frame>;
int ext_open(const char16_t*, const char16_t*) { return 0; }
int ext_close() { return 0; }
int ext_read(int32_t, void*) { return 0; }
int ext_write(const mw_ext_request* r) {
  if (r->magic != 0x5155564F || !r->buffer) return -1;   // "QUVO"
  SYSTIM now = 0;
  get_tim(&now);
  g_ext_frames->push_back(ext_frame{r->descriptor[0], r->descriptor[2], g_ext_bytes->size(), r->size, now});
  g_ext_bytes->append(static_cast<const char*>(r->buffer), r->size);
  g_ext_writes++;
  return static_cast<int>(r->size);
}
int ext_seek(int64_t, int) { return 0; }
int64_t ext_getpos() { return static_cast<int64_t>(g_ext_bytes->size()); }
int64_t ext_getlength() { return static_cast<int64_t>(g_ext_bytes->size()); }
const mw_ext_hooks EXT_HOOKS = {ext_open, ext_close, ext_read, ext_write, ext_seek, ext_getpos, ext_getlength};

// What a task saw of the PC camera while it streamed: the content byte, and who held the recording
// resource (the last sample taken in state 5).
struct pccam_sample {
  int content = -1;
  int owner = -1;
  int samples = 0;
};
pccam_sample g_sample;
void sample_task(VP_INT) {
  for (int i = 0; i < 1000; i++) {
    dly_tsk(50);
    if (!rec_pccam_inst || rec_pccam_inst->state != REC_STATE_MRECORD) {
      if (g_sample.samples) break;
      continue;
    }
    uint32_t id = 0x06;
    g_sample.content = rec_pccam_inst->content;
    g_sample.owner = mw_res_get_owner(&id);
    g_sample.samples++;
  }
  ext_tsk();
}
int record_owner() {
  uint32_t id = 0x06;
  return mw_res_get_owner(&id);
}

}   // namespace

// The PC camera's stream of the seconds at 320 x 240 into the external stream, collected by the hooks;
// true when it ran and both recorders are idle after the stop.
::testing::AssertionResult stream_to_ext(uint32_t seconds, bool mjpeg, uint32_t* frames, uint32_t* encoded,
                                         bool sound = false) {
  int r = -9;
  int32_t after = -1, movie = -1;
  g_ext_bytes->clear();
  g_ext_frames->clear();
  g_ext_writes = 0;
  if (!rec_run("", [&] {
        mw_stream_ext_set_hooks(&EXT_HOOKS);
        r = rec_console_pccam("240", seconds, true, frames, encoded, mjpeg, sound);
        mw_stream_ext_set_hooks(nullptr);
        after = mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(mw_ids.rec_sm[2]), 0);
        movie = mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(mw_ids.rec_sm[0]), 0);
      }))
    return ::testing::AssertionFailure() << "the board did not finish";
  if (r != 0 || after != REC_STATE_IDLE || movie != REC_STATE_IDLE)
    return ::testing::AssertionFailure() << "result " << r << ", states " << after << " and " << movie;
  return ::testing::AssertionSuccess();
}

// The PC camera's H.264 stream into the external stream, a consumer on its hooks: the writes joined
// are a stream ffmpeg decodes without a complaint, at the commanded 320 x 240 and 120 pictures a
// second, every picture the recorder reports; the recorder is idle again after the stop and the
// movie recorder stays idle.
TEST(RecPccam, TheH264StreamReachesTheExternalStreamsConsumerWhole) {
  uint32_t frames = 0, encoded = 0;
  ASSERT_TRUE(stream_to_ext(2, false, &frames, &encoded));
  EXPECT_GE(frames, 200u);
  EXPECT_EQ(frames, encoded);
  EXPECT_GT(g_ext_writes, 0);
  std::string f = scratch_dir() + "/pccam_ext.264";
  std::ofstream(f, std::ios::binary) << *g_ext_bytes;
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -f h264 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
  EXPECT_EQ(rec_tool("ffprobe -v error -f h264 -count_frames -show_entries stream=width,height,r_frame_rate,"
                     "nb_read_frames -of csv=p=0 '" +
                     f + "'"),
            "320,240,120/1," + std::to_string(frames) + "\n");
}

// Into a file on a card without room for a second of the stream's pictures (320 x 240 x 120 x 2
// bytes): refused at once with the free-space text, no file made, the recorder idle and its state
// told; a stream with sound gives the recording resource back (a movie recording with sound takes
// it next).
TEST(RecPccam, AFileOutputWithTooLittleSpaceIsRefused) {
  std::string card = mw_make_card("pccam_small.img", 8);
  ASSERT_FALSE(card.empty());
  int r = -9;
  int32_t after = -1;
  std::vector<uint32_t> words;
  int owner = -1;
  ASSERT_TRUE(rec_run(card, [&] {
    r = rec_console_pccam("240", 2, false, nullptr, nullptr, false, true);
    after = mw_recorder_func(MW_REC_GET_STATE, static_cast<uintptr_t>(mw_ids.rec_sm[2]), 0);
    owner = record_owner();
    words = rec_words();
    settle();
  }));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(owner, 0) << "the recording resource given back";
  EXPECT_EQ(after, REC_STATE_IDLE);
  EXPECT_TRUE(rec_word_seen(words, REC_STATE_IDLE));
  EXPECT_FALSE(rec_word_seen(words, REC_STATE_MRECORD));
  EXPECT_EQ(rec_count_printed_prefix("RECORDER: Storage freespace = "), 1);
  EXPECT_EQ(rec_count_printed_prefix("RECORDER: Storage freespace = "), 1);
  EXPECT_TRUE(rec_card_movies(card, "H264").empty());
}

// A still in the PC camera's H.264 stream half-way (0xBA002051, then 0xBA002052: the DSP's
// MJPEG-with-H.264 capture codes it from the live frame into the picture object): a JPG of the
// still's kind on the card that exiftool finds valid, djpeg decodes at the stream's 320 x 240, with
// its 160 x 120 thumbnail; the stream beside it is whole (every frame the recorder reports, ffmpeg
// silent). Asked for again once nothing streams, the still command does nothing.
TEST(RecPccam, AStillInTheStreamIsAPhotoAndTheStreamStaysWhole) {
  std::string card = mw_make_card("pccam_still.img", 64);
  ASSERT_FALSE(card.empty());
  int r = -9;
  int32_t idle_still = -9;
  bool still = false;
  uint32_t frames = 0, encoded = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    r = rec_console_pccam("240", 2, false, &frames, &encoded, false, false, &still);
    mw_recorder_func(MW_REC_EXEC_PREVIEW, static_cast<uintptr_t>(mw_ids.rec_sm[2]), 0);
    idle_still = mw_recorder_func(0xBA002052, static_cast<uintptr_t>(mw_ids.rec_sm[2]), 0);
    settle();
  }));
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(still);
  EXPECT_EQ(idle_still, 0) << "an idle PC camera takes no still";
  std::vector<std::string> stills = rec_card_movies(card, "JPG");
  ASSERT_EQ(stills.size(), 1u);
  std::string jpg = rec_card_copy(card, "DCIM/100MEDIA/" + stills[0], "pccam_still.jpg");
  EXPECT_EQ(rec_tool("exiftool -validate -warning -a -s -s -s '" + jpg + "'"), "OK\n");
  EXPECT_EQ(rec_tool("djpeg -strict -pnm '" + jpg + "' | head -c 20 | sed -n 2p"), "320 240\n");
  EXPECT_EQ(rec_tool("exiftool -b -ThumbnailImage '" + jpg + "' | djpeg -pnm | head -c 15 | sed -n 2p"), "160 120\n");
  std::vector<std::string> movies = rec_card_movies(card, "H264");
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "pccam_still.264");
  EXPECT_GE(frames, 200u);
  EXPECT_EQ(frames, encoded);
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -f h264 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
  EXPECT_EQ(
      rec_tool("ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + f + "'"),
      std::to_string(frames) + "\n");
}

namespace {

// The JPEG pictures joined in b, each from its start-of-image marker up to the next picture's, decoded
// one by one with djpeg in the directory dir (a warning fails a picture): their sizes counted
// ("N 320 240\n"), or the number of pictures found when that is not the count expected.
std::string decoded_pictures(const std::string& b, size_t expected, const std::string& dir) {
  std::vector<size_t> starts;
  for (size_t at = b.find("\xFF\xD8\xFF"); at != std::string::npos; at = b.find("\xFF\xD8\xFF", at + 3))
    if (at == 0 || b.compare(at - 2, 2, "\xFF\xD9") == 0) starts.push_back(at);
  if (starts.empty() || starts.size() != expected || starts.front() != 0)
    return std::to_string(starts.size()) + " pictures found";
  rec_tool("rm -rf " + dir + " && mkdir " + dir);
  for (size_t i = 0; i < starts.size(); i++) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : b.size();
    std::ofstream(dir + "/" + std::to_string(1000000 + i) + ".jpg", std::ios::binary)
        << b.substr(starts[i], end - starts[i]);
  }
  return rec_tool("for f in " + dir + "/*.jpg; do if djpeg -strict -pnm \"$f\" >" + dir +
                  "/p.pnm 2>/dev/null; then head -c 20 " + dir +
                  "/p.pnm | sed -n 2p; else echo bad; fi; done | sort | uniq -c | awk '{print $1, $2, $3}'");
}

}   // namespace

// The motion JPEG into the external stream: the writes joined are one whole JPEG picture after the
// other, as many as the recorder wrote; every one decodes with djpeg at the commanded 320 x 240, and
// both recorders are idle after the stop.
TEST(RecPccam, TheMotionJpegPicturesReachTheExternalStreamEachWhole) {
  uint32_t frames = 0;
  ASSERT_TRUE(stream_to_ext(1, true, &frames, nullptr));
  // The sensor's motion-JPEG mode gives 60 a second; the capture starts at the sequence's tenth frame.
  EXPECT_GE(frames, 40u) << "most of a second of the sensor's pictures";
  EXPECT_EQ(decoded_pictures(*g_ext_bytes, frames, scratch_dir() + "/pccam_mjpeg"),
            std::to_string(frames) + " 320 240\n");
}

// Motion JPEG with sound into the external stream (the custom muxer): every frame reaches the
// consumer behind its record, the pictures (kind 2) and the microphone's PCM (kind 0) interleaved
// as they come. The pictures each decode with djpeg at 320 x 240, as many as the recorder wrote; the
// sound frames are 1024 stereo samples each, stamped 1920 ticks of 90 kHz apart from 0 (no frame
// lost), begin before the third picture, and joined are 48 kHz PCM that ffmpeg reads whole, as long
// as the pictures within 50 ms (the sound stops with them) and holding the 1 kHz tone; both
// recorders are idle after the stop.
TEST(RecPccam, TheMotionJpegPicturesAndTheirSoundReachTheExternalStreamInterleaved) {
  uint32_t frames = 0;
  ASSERT_TRUE(stream_to_ext(1, true, &frames, nullptr, true));
  std::string pictures, sound;
  size_t sound_frames = 0, pictures_seen = 0, pictures_before_sound = 0, bad_stamps = 0, bad_sizes = 0, others = 0;
  SYSTIM first_picture = 0, last_picture = 0;
  for (const ext_frame& f : *g_ext_frames) {
    if (f.kind == 2) {
      pictures += g_ext_bytes->substr(f.at, f.size);
      if (!pictures_seen) first_picture = f.ms;
      last_picture = f.ms;
      pictures_seen++;
    } else if (f.kind == 0) {
      if (sound_frames == 0) pictures_before_sound = pictures_seen;
      if (f.time != sound_frames * 1920) bad_stamps++;
      if (f.size != 4096) bad_sizes++;
      sound += g_ext_bytes->substr(f.at, f.size);
      sound_frames++;
    } else {
      others++;
    }
  }
  EXPECT_EQ(others, 0u);
  EXPECT_EQ(decoded_pictures(pictures, frames, scratch_dir() + "/pccam_mjpeg_sound"),
            std::to_string(frames) + " 320 240\n");
  ASSERT_GT(sound_frames, 30u);
  EXPECT_LT(pictures_before_sound, 3u);
  EXPECT_EQ(bad_stamps, 0u);
  EXPECT_EQ(bad_sizes, 0u);
  const std::string raw = scratch_dir() + "/pccam_sound.pcm";
  std::ofstream(raw, std::ios::binary) << sound;
  const std::string pcm = " -f s16le -ar 48000 -ac 2", in = pcm + " -i '" + raw + "'";
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1" + in + " -f null - 2>&1; echo $?"), "0\n");
  double secs =
      atof(rec_tool("ffprobe -v error" + pcm + " -show_entries format=duration -of csv=p=0 '" + raw + "'").c_str());
  // The pictures' time: from the first to the last as they came, and one picture's period more.
  ASSERT_GT(pictures_seen, 10u);
  double period = static_cast<double>(last_picture - first_picture) / 1000.0 / static_cast<double>(pictures_seen - 1);
  EXPECT_NEAR(secs, period * static_cast<double>(pictures_seen), 0.05) << "as long as the pictures";
  std::string mono = rec_tool("ffmpeg -v error -threads 1" + in + " -ss 0.2 -t 0.6 -ac 1 -f s16le -");
  EXPECT_NEAR(tone_hz(mono), 1000.0, 1.0);
}

// "mwaudio=disable" on the boot line: a stream with sound asked for goes without it, the content
// byte 1 while it runs and 0 after the stop; the recording resource taken before the content
// changed is given back at the stop (the stop looked at the content, and kept it for good).
TEST(RecPccam, MwaudioDisableStreamsVideoOnlyUntilTheStop) {
  int r = -9;
  uint32_t frames = 0, encoded = 0;
  int content_after = -1, owner_after = -1;
  g_ext_bytes->clear();
  g_sample = pccam_sample{};
  ASSERT_TRUE(rec_run("", [&] {
    boot_tags_write(BOOT_TAGS_ADDR, "mwaudio=disable");
    boot_tag_list = BOOT_TAGS_ADDR;
    bp_copy_cmdline();
    mw_stream_ext_set_hooks(&EXT_HOOKS);
    T_CTSK t = {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(sample_task), 5, 4096, nullptr};
    acre_tsk(&t);
    r = rec_console_pccam("240", 2, true, &frames, &encoded, false, true);
    mw_stream_ext_set_hooks(nullptr);
    content_after = rec_pccam_inst->content;
    owner_after = record_owner();
    boot_tags_write(BOOT_TAGS_ADDR, "");
    bp_copy_cmdline();
  }));
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(drv_printed(" --> force video only record"));
  EXPECT_GT(g_sample.samples, 10);
  EXPECT_EQ(g_sample.content, 1);
  EXPECT_EQ(content_after, 0);
  EXPECT_EQ(g_sample.owner, static_cast<int>(MW_RES_OP_RECORD_STILL)) << "taken before the content changed";
  EXPECT_EQ(owner_after, 0);
  EXPECT_EQ(frames, encoded);
  std::string f = "pccam_noaudio.264";
  std::ofstream(f, std::ios::binary) << *g_ext_bytes;
  EXPECT_EQ(
      rec_tool("ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + f + "'"),
      std::to_string(frames) + "\n");
}

// A movie with sound asked for when the audio heap has no room for the encoder's frames (a
// 2041-sample IMA-ADPCM ring): the movie is recorded without sound, every picture in it, and plays.
TEST(RecRecord, NoRoomForTheSoundsFramesRecordsThePicturesAlone) {
  std::string card = mw_make_card("rec_nosound.img", 64);
  ASSERT_FALSE(card.empty());
  outcome r;
  rec_console_opts o;
  o.size = "240";
  o.sound = true;
  o.sound_type = 0x60;
  o.sound_channels = 1;
  ASSERT_TRUE(rec_run(card, [&] {
    std::vector<void*> held;
    for (void* b = audio_heap_get(16384); b; b = audio_heap_get(16384)) held.push_back(b);
    r = record(o, 2000);
    for (void* b : held) audio_heap_rel(b);
  }));
  EXPECT_EQ(r.record, 0);
  EXPECT_EQ(r.files, 1u);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "rec_nosound.mp4");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(rec_tool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + f + "'"), "h264\n");
  EXPECT_EQ(rec_tool("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + f + "'"),
            std::to_string(r.frames) + "\n");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
}

namespace {

// One request of the photo recorder, signalled; the state it is in after it.
int32_t photo_ask(uint32_t req, uint32_t flags = 0) {
  const auto id = static_cast<uint32_t>(mw_ids.rec_sm[3]);
  rec_av_clear_flags(REC_PHOTO_INSTANCE, REC_IFLG_HANDLED);
  rec_stm_post(REC_MSG_TRANSIT, req | flags | REC_TRANSIT_SIGNAL, id);
  rec_av_wait(REC_PHOTO_INSTANCE, REC_IFLG_HANDLED);
  return mw_recorder_func(MW_REC_GET_STATE, id, 0);
}

std::vector<uint32_t> state_words(const std::vector<uint32_t>& words, size_t from) {
  std::vector<uint32_t> out;
  for (size_t i = from; i < words.size(); i++)
    if (words[i] < 0x100) out.push_back(words[i]);
  return out;
}

struct photo_transit_row {
  const char* name;
  std::vector<uint32_t> path;   // the requests that lead to the state the row starts in
  uint32_t req, flags;
  int32_t state;                 // after the request
  std::vector<uint32_t> words;   // the state words the request made
  // The image pipeline's statistics on: a still preview is followed by the still 3A's lock (state 3),
  // waited for after each request that reaches it. Off, the still preview stays.
  bool lock = false;
};

const photo_transit_row PHOTO_TRANSITS[] = {
    {"idle leads to preview only", {}, REC_STATE_STILL_PREVIEW, 0, REC_STATE_IDLE, {REC_STATE_IDLE}},
    {"idle refuses a recording", {}, REC_STATE_MRECORD, 0, REC_STATE_IDLE, {REC_STATE_IDLE}},
    {"preview to still preview",
     {REC_STATE_PREVIEW},
     REC_STATE_STILL_PREVIEW,
     0,
     REC_STATE_STILL_PREVIEW,
     {REC_STATE_STILL_PREVIEW}},
    {"still preview back to video preview",
     {REC_STATE_PREVIEW, REC_STATE_STILL_PREVIEW},
     REC_STATE_PREVIEW,
     0,
     REC_STATE_PREVIEW,
     {REC_STATE_PREVIEW}},
    {"still preview stays for a focus lock",
     {REC_STATE_PREVIEW, REC_STATE_STILL_PREVIEW},
     REC_STATE_FLOCK,
     0,
     REC_STATE_FLOCK,
     {REC_STATE_FLOCK}},
    {"still preview drops to preview on anything else",
     {REC_STATE_PREVIEW, REC_STATE_STILL_PREVIEW},
     REC_STATE_MRECORD,
     0,
     REC_STATE_PREVIEW,
     {REC_STATE_PREVIEW}},
    {"a capture neither waited for nor direct is refused",
     {REC_STATE_PREVIEW},
     REC_STATE_STILL_CAPTURE,
     0,
     REC_STATE_PREVIEW,
     {REC_STATE_PREVIEW}},
    {"preview refuses a recording", {REC_STATE_PREVIEW}, REC_STATE_MRECORD, 0, REC_STATE_PREVIEW, {REC_STATE_PREVIEW}},
    {"preview refuses pre-recording",
     {REC_STATE_PREVIEW},
     REC_STATE_PRERECORD,
     0,
     REC_STATE_PREVIEW,
     {REC_STATE_PREVIEW}},
    {"a quiet request tells nothing, refused or not",
     {REC_STATE_PREVIEW},
     REC_STATE_MRECORD,
     REC_TRANSIT_QUIET,
     REC_STATE_PREVIEW,
     {}},
    {"a quiet still preview",
     {REC_STATE_PREVIEW},
     REC_STATE_STILL_PREVIEW,
     REC_TRANSIT_QUIET,
     REC_STATE_STILL_PREVIEW,
     {}},
    {"preview back to idle", {REC_STATE_PREVIEW}, REC_STATE_IDLE, 0, REC_STATE_IDLE, {REC_STATE_IDLE}},
    {"the still 3A's lock follows the still preview",
     {REC_STATE_PREVIEW},
     REC_STATE_STILL_PREVIEW,
     0,
     REC_STATE_FLOCK,
     {REC_STATE_STILL_PREVIEW, REC_STATE_FLOCK},
     true},
    {"a quiet still preview's lock is told",
     {REC_STATE_PREVIEW},
     REC_STATE_STILL_PREVIEW,
     REC_TRANSIT_QUIET,
     REC_STATE_FLOCK,
     {REC_STATE_FLOCK},
     true},
    {"the lock back to video preview",
     {REC_STATE_PREVIEW, REC_STATE_STILL_PREVIEW},
     REC_STATE_PREVIEW,
     0,
     REC_STATE_PREVIEW,
     {REC_STATE_PREVIEW},
     true},
    {"the lock refuses a recording",
     {REC_STATE_PREVIEW, REC_STATE_STILL_PREVIEW},
     REC_STATE_MRECORD,
     0,
     REC_STATE_FLOCK,
     {REC_STATE_FLOCK},
     true},
};

// After a request with the statistics on: the still preview's lock waited for (at most 2 s).
int32_t photo_locked(int32_t state) {
  const auto id = static_cast<uint32_t>(mw_ids.rec_sm[3]);
  for (int i = 0; i < 200 && state == REC_STATE_STILL_PREVIEW; i++) {
    dly_tsk(10);
    state = mw_recorder_func(MW_REC_GET_STATE, id, 0);
  }
  return state;
}

}   // namespace

// The photo recorder's transitions by a table, each row from idle along its path (with the image
// pipeline's statistics on for the rows of the still 3A's lock, which follows a still preview, off for
// the others, where the still preview stays); then its preview
// with the YUV input while the DSP is in another operation mode than the photo pipeline's: the
// request succeeds and sets nothing up (no picture object: the free IAV room is the pool's), with
// its text; last a preview stop while the picture mux lock is held: refused after its bounded wait
// (the preview and its object kept), done once the lock is back.
TEST(RecPhoto, TheTransitionsTableAndAYuvPreviewThatSetsNothingUp) {
  std::vector<std::string> got;
  uint32_t pool_free = 0, yuv_free = 0, object_bits = 0;
  int32_t yuv_state = -9, yuv_idle = -9;
  std::vector<uint32_t> yuv_words;
  int printed = -1, held_text = -1;
  int32_t held_state = -9, freed_state = -9;
  std::vector<uint32_t> held_words;
  ASSERT_TRUE(rec_run("", [&] {
    const auto id = static_cast<uint32_t>(mw_ids.rec_sm[3]);
    rec_console_configure(rec_console_opts{});
    const uint8_t statistics = img_kernel_state.aaa_stat_switch;
    for (const photo_transit_row& r : PHOTO_TRANSITS) {
      img_kernel_state.aaa_stat_switch = r.lock ? statistics : 0;
      for (uint32_t s : r.path) {
        int32_t st = photo_ask(s);
        if (r.lock) photo_locked(st);
      }
      size_t from = rec_words().size();
      int32_t st = photo_ask(r.req, r.flags);
      if (r.lock) st = photo_locked(st);
      std::vector<uint32_t> words = state_words(rec_words(), from);
      std::ostringstream line;
      line << r.name << ": state " << st << ", words " << ::testing::PrintToString(words);
      got.push_back(line.str());
      if (st != REC_STATE_IDLE) photo_ask(REC_STATE_PREVIEW), photo_ask(REC_STATE_IDLE);
    }
    img_kernel_state.aaa_stat_switch = statistics;
    photo_ask(REC_STATE_PREVIEW);
    object_bits = static_cast<uint32_t>(mw_recorder_func(0xBA002060, id, 0));
    photo_ask(REC_STATE_IDLE);
    pool_free = static_cast<uint32_t>(mw_recorder_func(0xBA002060, id, 0));
    uint8_t kind = rec_core.input_kind;
    rec_core.input_kind = 1;
    size_t from = rec_words().size();
    yuv_state = photo_ask(REC_STATE_PREVIEW);
    yuv_words = state_words(rec_words(), from);
    yuv_free = static_cast<uint32_t>(mw_recorder_func(0xBA002060, id, 0));
    printed = rec_count_printed_prefix("No process YUV source in photo pipe ");
    yuv_idle = photo_ask(REC_STATE_IDLE);
    rec_core.input_kind = kind;
    // A picture context that never gives the picture mux lock back (held here): the preview's stop
    // gives up after its wait and keeps the preview; with the lock back it stops.
    photo_ask(REC_STATE_PREVIEW);
    recorder_wait_flags(REC_LOCK_MUX_PRI, 1000);
    size_t at = rec_words().size();
    photo_ask(REC_STATE_IDLE);
    // The stop's own wait is as long as the request's: the answer comes after it.
    rec_av_wait(REC_PHOTO_INSTANCE, REC_IFLG_HANDLED);
    held_state = mw_recorder_func(MW_REC_GET_STATE, id, 0);
    held_words = state_words(rec_words(), at);
    held_text = rec_count_printed_prefix("rec photo: the picture mux lock was not given back; the preview goes on");
    recorder_set_flags(REC_LOCK_MUX_PRI);
    freed_state = photo_ask(REC_STATE_IDLE);
  }));
  std::vector<std::string> want;
  for (const photo_transit_row& r : PHOTO_TRANSITS) {
    std::ostringstream line;
    line << r.name << ": state " << r.state << ", words " << ::testing::PrintToString(r.words);
    want.push_back(line.str());
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(object_bits, 0u) << "the preview holds a picture object";
  EXPECT_LT(object_bits, pool_free) << "within the pool's free room";
  EXPECT_EQ(yuv_state, REC_STATE_PREVIEW);
  EXPECT_EQ(yuv_words, (std::vector<uint32_t>{REC_STATE_PREVIEW}));
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(yuv_free, pool_free) << "no picture object";
  EXPECT_EQ(yuv_idle, REC_STATE_IDLE);
  EXPECT_EQ(held_state, REC_STATE_PREVIEW);
  EXPECT_EQ(held_words, (std::vector<uint32_t>{REC_STATE_PREVIEW})) << "the refusal reports the state kept";
  EXPECT_EQ(held_text, 1);
  EXPECT_EQ(freed_state, REC_STATE_IDLE);
}

// The raw picture from preview (0xBA00201C) when no picture comes: this fixture's image pipeline
// runs no capture sequence, so the capture never codes one (as a refused capture would not). The
// request answers -1 after its bounded wait, with its text, and its end (0xBA00201D) leaves the
// recorder in preview. (The picture that comes: RecCamsim.TheRawPictureReturnsItsAddresses...)
TEST(RecRaw, ARawPictureThatNeverComesAnswersMinusOneAfterItsWait) {
  int32_t result = -9, after_end = -9;
  uint32_t words[4] = {};
  int text = -1;
  ASSERT_TRUE(rec_run("", [&] {
    rec_console_configure(rec_console_opts{});
    ASSERT_EQ(rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW), 0);
    result = mw_recorder_func(0xBA00201C, 1, reinterpret_cast<uintptr_t>(words));
    text = rec_count_printed_prefix("raw picture: no picture came within 10000 ms");
    mw_recorder_func(0xBA00201D, 1, 0);
    for (int i = 0; i < 300 && rec_console_state() != REC_STATE_PREVIEW; i++) dly_tsk(10);
    after_end = rec_console_state();
  }));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(text, 1);
  EXPECT_EQ(words[1], 0u) << "no address given out";
  EXPECT_EQ(after_end, REC_STATE_PREVIEW);
}

namespace {

constexpr uint32_t PHOTO_START = 0x40030021, PIV_START = 0x40030022, PIV_STOP = 0x40030023, PICTURES = 0x50000001;
constexpr uint32_t FLUSH = 0xffff, IFLG_DONE = 0x2000;

// One picture context's messages and what they leave: the text printed once (or none), the state
// manager's picture-end events (0xba000082), the application's 0x40030003, the instance's done bit,
// whether the context has ended (its lock back).
enum picmux_owner : uint8_t { OWN_MOVIE, OWN_PHOTO, OWN_PIV };
struct picmux_row {
  const char* name;
  picmux_owner owner;   // the movie recorder's photo, the photo recorder's, a picture-in-video context
  bool quiet;
  int pictures;     // coded pictures (two frames each) in the object first; a picture-in-video's marked written
  uint32_t count;   // after the start: the picture message's frame count, 0 the picture-in-video stop
  const char* text;
  int ends, dones, done_bit, ended;
};

const picmux_row PICMUX_ROWS[] = {
    // Without a card the picture is dropped, no file made: the context ends through its flush.
    {"movie photo without a card", OWN_MOVIE, false, 1, 2, "No card present", 1, 1, 1, 1},
    {"quiet movie photo without a card", OWN_MOVIE, true, 1, 2, "No card present", 0, 1, 0, 1},
    {"photo recorder's photo without a card", OWN_PHOTO, false, 1, 2, "PHOTOMMGR: No card present", 1, 1, 1, 1},
    // A flush with nothing pending ends the context; the photo recorder's signals the state manager
    // and sets the done bit unless quiet (then its last picture's end as well).
    {"movie photo flushed", OWN_MOVIE, false, 0, FLUSH, "", 1, 0, 1, 1},
    {"photo recorder's photo flushed", OWN_PHOTO, false, 0, FLUSH, "", 2, 0, 1, 1},
    {"quiet photo recorder's photo flushed", OWN_PHOTO, true, 0, FLUSH, "", 0, 0, 0, 1},
    // Picture-in-video: pictures already written are passed over (the context waits on for its
    // picture); the stop ends the context and gives the picture-in-video lock back.
    {"picture-in-video over written pictures", OWN_PIV, false, 2, 4, "", 0, 0, 0, 0},
    {"picture-in-video stopped", OWN_PIV, false, 0, 0, "mmgr stop piv capture", 0, 0, 0, 1},
};

// Puts n coded pictures (a main frame and its thumbnail, filler bytes) into the object.
void put_pictures(int obj, int n, bool written) {
  uint32_t at = static_cast<uint32_t>(iavobj_get_bits_base(obj));
  for (int i = 0; i < 2 * n; i++) {
    uint32_t size = i % 2 ? 4000 : 20000;
    memset(dram_ptr(at), 0x5a, size);
    bits_info_t d{written ? BITS_INFO_CONSUMED : 0, 0, at, (i % 2 ? 6u : 5u) | size << 8};
    iavobj_write_desc(obj, &d);
    at += size;
  }
}

}   // namespace

// The picture contexts' messages that no capture on this camera sends in the order a test needs
// (no card, a flush with nothing pending, pictures already written, the picture-in-video stop), by a
// table on a camera without a card: each row's context taken as its recorder takes it, its object
// filled, the messages posted to the mux manager.
TEST(RecPicMux, TheContextsEndingsByTable) {
  std::vector<std::string> got, want;
  ASSERT_TRUE(rec_run("", [&] {
    rec_console_media_setup();
    rec_console_configure(rec_console_opts{});
    for (const picmux_row& r : PICMUX_ROWS) {
      const int inst = r.owner == OWN_PHOTO ? REC_PHOTO_INSTANCE : 0;
      rec_av_ctx_t* c = rec_av_inst(inst);
      const uint32_t lock = r.owner == OWN_PIV ? REC_LOCK_MUX_PIC : REC_LOCK_MUX_PRI;
      int obj = iavobj_create(256 * 1024, 4096);
      put_pictures(obj, r.pictures, r.owner == OWN_PIV);
      mmgr_image_req_t q{};
      q.bits_obj = obj;
      q.width = 640;
      q.height = 480;
      q.thumb_width = 160;
      q.thumb_height = 120;
      q.instance = static_cast<uint8_t>(inst);
      q.format_id = static_cast<uint16_t>(mw_ids.fmt_exif_mux);
      q.stream = static_cast<uint8_t>(mw_ids.str_fio);
      q.kind = static_cast<uint8_t>(MMGR_PIC_TWO_FRAMES | (r.quiet ? MMGR_PIC_QUIET : 0));
      q.pictures = 1;
      memcpy(q.ext, u"JPG", sizeof u"JPG");
      // The recorder takes the picture mux lock before a capture; a picture-in-video context takes its
      // own lock at its start.
      if (r.owner != OWN_PIV) recorder_take_flags(lock, 1000);
      rec_av_clear_flags(inst, IFLG_DONE);
      const size_t words_before = rec_words().size();
      const int texts = r.text[0] ? rec_count_printed_prefix(r.text) : 0;
      const int ends = rec_stm_count(REC_EV_STREAM_END);
      const uint32_t files = mmgr_photo_report.files;
      int taken = r.owner == OWN_PIV     ? mmgr_init_piv(&q)
                  : r.owner == OWN_PHOTO ? mmgr_init_pure_photo(&q)
                                         : mmgr_init_photo(&q);
      if (r.owner == OWN_PIV) c->piv_busy = 1;
      rec_mmgr_post(r.owner == OWN_PIV ? PIV_START : PHOTO_START, 0, 0);
      rec_mmgr_post(r.count ? PICTURES : PIV_STOP, r.count, 0);
      dly_tsk(800);
      T_RFLG f{};
      ref_flg(c->flag, &f);
      std::vector<uint32_t> words = rec_words();
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(words_before));
      std::ostringstream line;
      line << r.name << ": taken " << taken << ", text " << (r.text[0] ? rec_count_printed_prefix(r.text) - texts : 0)
           << ", files " << mmgr_photo_report.files - files << ", ends " << rec_stm_count(REC_EV_STREAM_END) - ends
           << ", 0x40030003 " << std::count(words.begin(), words.end(), uint32_t{HMSG_REC_PICTURE_DONE})
           << ", done bit " << ((f.flgptn & IFLG_DONE) != 0) << ", ended "
           << (recorder_ref_flags(lock) == 0 && !c->piv_busy);
      got.push_back(line.str());
      if (r.owner == OWN_PIV && c->piv_busy) {
        rec_mmgr_post(PIV_STOP, 0, 0);
        dly_tsk(100);
      }
      recorder_set_flags(lock);
      iavobj_delete(obj);
    }
  }));
  for (const picmux_row& r : PICMUX_ROWS) {
    std::ostringstream line;
    line << r.name << ": taken 0, text " << (r.text[0] ? 1 : 0) << ", files 0, ends " << r.ends << ", 0x40030003 "
         << r.dones << ", done bit " << r.done_bit << ", ended " << r.ended;
    want.push_back(line.str());
  }
  EXPECT_EQ(got, want);
}

// The recorder side of the public interface: the division of the encoder's memory by the Part's
// figures, the encode configurations, and recovery and deletion of an unfinished movie through the
// temporary index beside the last DCF movie on a card made by mkfs.fat and mtools.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "dcf_card.h"
#include "format/fmt_test_util.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/editor/editor.h"
#include "src/mw/mw_edit.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/recorder/rec_av.h"
#include "src/mw/recorder/rec_support.h"
#include "src/mw/format/fmt.h"
#include "src/storage/ff.h"
#include "src/system/hmsg.h"

namespace {

TEST(MwApiRec, TheEncoderMemoryIsDividedByItsLengthInTenthsOfASecond) {
  struct mem_case {
    const char* what;
    mw_rec_mem_inputs in;
    uint32_t n, video_size, video_thres, audio_size, audio_thres;
    bool too_small;
  };
  const mem_case cases[] = {
      // 2,000,000 bytes at 8 Mbit/s without audio: 2 s, room for 0.5 s left.
      {"two seconds", {{0, 0}, {0, 0}, {0, 0}, 0, 0, 2000000, 0, 30, 8000000}, 20, 1998848, 1800000, 0, 0, false},
      // Half a second: the thresholds are the sizes before rounding.
      {"half a second",
       {{0, 0}, {0, 0}, {0, 0}, 10, 1000, 505000, 0, 30, 8000000},
       5,
       499712,
       500000,
       5000,
       5000,
       true},
      // 4 s with audio: 1.5 s left to the video and audio each.
      {"four seconds",
       {{0, 0}, {0, 0}, {0, 0}, 50, 400, 4080000, 0, 30, 8000000},
       40,
       3997696,
       2500000,
       80000,
       50000,
       false},
  };
  struct seen {
    uint32_t n;
    int count, messages;
    mw_rec_mem_t out[4];
  };
  std::vector<seen> got;
  mw_rec_encode_config_t last{}, none{};
  int last_r = -1, none_r = 0, ts_long = 0, ts_messages = 0, ts_messages_after = 0;
  std::vector<std::u16string> formats;
  ASSERT_TRUE(fmt_run([&] {
    for (const mem_case& c : cases) {
      seen s{};
      int before = drv_count_printed("IAV memory size is too small , < 500ms");
      s.n = mw_rec_divide_memory(c.in, s.out, &s.count);
      s.messages = drv_count_printed("IAV memory size is too small , < 500ms") - before;
      got.push_back(s);
    }
    for (const char16_t* name : {u"clip.MP4", u"clip.mp4", u"clip.m2tsx", u"a.b.MOV", u"clip", u"x.AVIs"}) {
      char16_t out[8] = u"none";
      edtmgr_set_format(name, out);
      formats.push_back(std::u16string(out));
    }
    uint8_t priv[65] = {};
    ts_long = QMP_fmt_set_ts_private(priv, 65);
    ts_messages = drv_count_printed("out of private data length");
    QMP_fmt_set_ts_private(priv, 64);
    ts_messages_after = drv_count_printed("out of private data length");
    last_r = QMP_rec_get_encode_config(66, &last);
    none_r = QMP_rec_get_encode_config(67, &none);
  }));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const mem_case& c = cases[i];
    const seen& s = got[i];
    EXPECT_EQ(s.n, c.n) << c.what;
    ASSERT_EQ(s.count, 2) << c.what;
    EXPECT_EQ(s.out[0].kind, 0u);
    EXPECT_EQ(s.out[0].bits_size, c.video_size) << c.what;
    EXPECT_EQ(s.out[0].bits_thres, c.video_thres) << c.what;
    EXPECT_EQ(s.out[1].kind, 2u);
    EXPECT_EQ(s.out[1].bits_size, c.audio_size) << c.what;
    EXPECT_EQ(s.out[1].bits_thres, c.audio_thres) << c.what;
    EXPECT_EQ(s.messages, c.too_small ? 2 : 0) << c.what;
  }
  EXPECT_EQ(last_r, 0);
  EXPECT_EQ(last.width, 1280);
  EXPECT_EQ(last.height, 960);
  EXPECT_EQ(last.scan, 1);
  EXPECT_EQ(last.rate_code, 25);
  EXPECT_EQ(none_r, -1);
  EXPECT_EQ(drv_count_printed("No such encode config 67"), 1);
  EXPECT_EQ(ts_long, -1);
  EXPECT_EQ(ts_messages, 1);
  EXPECT_EQ(ts_messages_after, 1) << "64 bytes are allowed";
  // The text after the first '.', case-sensitively, as long as each format's name.
  EXPECT_EQ(formats, (std::vector<std::u16string>{u"MP4", u"none", u"m2ts", u"none", u"none", u"AVI"}));
  EXPECT_EQ(drv_count_printed("edtmgr_set_format(): MP4"), 1);
  EXPECT_EQ(drv_count_printed("edtmgr_set_format(): Unknown format: clip.mp4"), 1);
}

// The editor's reports (0x4009xxxx) since the last call.
int editor_messages() {
  int n = 0;
  hmsg_code_t c = 0;
  while (hmsg_trcv(&c, TMO_POL) == E_OK) n += (c & 0xFFFF0000u) == 0x40090000u;
  return n;
}

// The temporary index of the last movie (UILE0002.IDX, as older firmware named it) with the given
// UTF-16 units from byte 40, where the recovery information begins with the movie's name.
void write_index(const std::u16string& name_units) {
  std::vector<uint8_t> block(1536, 0);
  memcpy(block.data() + 40, name_units.data(), name_units.size() * 2);
  FF_FILE* f = ff_fopen(u"D:\\DCIM\\100MEDIA\\UILE0002.IDX", u"w");
  ASSERT_NE(f, nullptr);
  ff_fwrite(block.data(), 1, block.size(), f);
  ff_fclose(f);
}

TEST(MwApiRec, RecoveryTakesOnlyATerminatedNameOfAMovieInTheMovieFolder) {
  std::string card = dcf_make_card(
      "rec.img", {}, {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FILE0002.MP4", "DCIM/101OTHER/FILE0002.MP4"}, "", 0);
  ASSERT_FALSE(card.empty());
  struct name_case {
    const char* what;
    std::u16string units;
    int repairs;
  };
  std::u16string unterminated = u"D:\\DCIM\\100MEDIA\\FILE0002.MP4";
  while (unterminated.size() < 64) unterminated += u'X';
  const name_case cases[] = {
      {"the last movie", std::u16string(u"D:\\DCIM\\100MEDIA\\FILE0002.MP4") + u'\0', 1},
      {"a MOV goes to the ISO editor too", std::u16string(u"D:\\DCIM\\100MEDIA\\FILE0002.MOV") + u'\0', 1},
      {"a TS file is read and not repaired", std::u16string(u"D:\\DCIM\\100MEDIA\\FILE0002.TS") + u'\0', 0},
      {"a name that fills its field without an end", unterminated, 0},
      {"a movie of another folder", std::u16string(u"D:\\DCIM\\101OTHER\\FILE0002.MP4") + u'\0', 0},
      {"no name", std::u16string(1, u'\0'), 0},
  };
  std::vector<int> repairs;
  int deleted_bad = -2, deleted = -2;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    ASSERT_EQ(QMP_rec_set_index_type(0), 0);   // the temporary index: a file beside the movie
    for (const name_case& c : cases) {
      write_index(c.units);
      mw_editor_func(MW_EDITOR_CLEAN_EDIT_LIST, static_cast<uint32_t>(mw_ids.editors[0]), 0);
      editor_messages();
      edt_instance_t* iso = edtmgr_instance(mw_ids.editors[0]);
      ASSERT_NE(iso, nullptr);
      iso->last_result = 12345;   // a repair the editor runs puts its own result here
      EXPECT_EQ(movie_recover(), 0) << c.what;
      dly_tsk(200);   // the editor's task runs the repair and reports it
      repairs.push_back(iso->last_result != 12345);
      // One report whatever happened: a name that cannot be repaired reports its failure at once.
      EXPECT_EQ(editor_messages(), 1) << c.what;
    }
    // Deletion: a name without an end deletes nothing; the stored name of the first movie deletes it.
    std::u16string bad = u"D:\\DCIM\\100MEDIA\\FILE0001.MP4";
    while (bad.size() < 64) bad += u'1';
    write_index(bad);
    deleted_bad = app_video_unsaved_movie_delete();
    write_index(std::u16string(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4") + u'\0');
    deleted = app_video_unsaved_movie_delete();
    while (mw_async_op_pending() > 0) dly_tsk(10);
  }));
  ASSERT_EQ(repairs.size(), std::size(cases));
  for (size_t i = 0; i < repairs.size(); i++) {
    EXPECT_EQ(repairs[i], cases[i].repairs) << cases[i].what;
  }
  EXPECT_EQ(deleted_bad, -1);
  EXPECT_EQ(deleted, 0);
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0001.MP4"));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0002.MP4"));
  EXPECT_TRUE(dcf_card_has(card, "DCIM/101OTHER/FILE0002.MP4"));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

}   // namespace

namespace {

// A format that takes every parameter and query it is given, standing in the place of the muxers
// this system does not have.
struct spy_call {
  uint32_t cmd;
  uintptr_t value;
};
std::vector<spy_call> g_spy;
int spy_init() { return 0; }
int spy_set(uintptr_t, uint32_t cmd, uintptr_t value) { return g_spy.push_back({cmd, value}), 0; }
int spy_get(uintptr_t, uint32_t, uintptr_t) { return -1; }
int spy_ctx(mw_format_ctx_t*) { return -1; }
int spy_process(mw_format_ctx_t*, uint32_t, uintptr_t, uintptr_t) { return -1; }
int spy_func(uint32_t cmd, uintptr_t arg) { return g_spy.push_back({cmd, arg}), 77; }
const mw_format_ops_t SPY = {spy_init, spy_set, spy_get, spy_ctx, spy_ctx, spy_process, spy_func};

}   // namespace

TEST(MwApiRec, MuxValuesNameTheirFormatInstancesAndTheFormatFunctionsReachThem) {
  struct mux_case {
    uint32_t value;
    int32_t mw_ids_t::*word;   // null: none, with the message
  };
  const mux_case cases[] = {
      {1, &mw_ids_t::fmt_mp4_mux},
      {2, &mw_ids_t::fmt_mov_mux},
      {3, &mw_ids_t::fmt_mp4_mux},
      {5, &mw_ids_t::fmt_exif_mux},
      {8, &mw_ids_t::fmt_dummy_mux},
      {10, &mw_ids_t::fmt_dummy_mux},
      {0xF, &mw_ids_t::fmt_custom_mux},   // the PC camera's: its stream reads each frame's record
      {0x2001, &mw_ids_t::fmt_dummy_mux},
      {0x19, &mw_ids_t::fmt_avi_mux},
      {0x16, nullptr},
      {0x1000, nullptr},
      {0x1002, nullptr},
      {7, nullptr},
  };
  std::vector<int32_t> got, want;
  int unsupported = 0, ts_before = 0, by_value_none = 0;
  std::vector<spy_call> seen;
  int32_t answers[4] = {};
  ASSERT_TRUE(fmt_run([&] {
    for (const mux_case& c : cases) {
      got.push_back(mw_fmt_instance_of_mux(c.value));
      want.push_back(c.word ? mw_ids.*c.word : -1);
    }
    unsupported = drv_count_printed("Recorder no support this mux_format");
    // Without a TS muxer the TS parameter reaches nothing.
    ts_before = QMP_fmt_set_ts_0d(5);
    by_value_none = QMP_fmt_set_by_value(0x1000, 9);
    // A TS muxer registered in its place, and as the muxer of mux value 1.
    int32_t id = -1;
    mw_format_func(MW_FMT_REGISTER, reinterpret_cast<uintptr_t>(&SPY), reinterpret_cast<uintptr_t>(&id));
    mw_ids.fmt_ts_mux = mw_ids.fmt_mux1 = id;
    answers[0] = QMP_fmt_set_ts_0d(5);
    answers[1] = QMP_fmt_set_1d(0x12, 0x3456);
    answers[2] = QMP_fmt_set_by_value(0x1000, 9);
    answers[3] = QMP_fmt_set_by_value(1, 4);
    seen = g_spy;
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(unsupported, 1) << "7 is no mux value; 0x16, 0x1000 and 0x1002 are, without a writer here";
  EXPECT_EQ(ts_before, -1);
  EXPECT_EQ(by_value_none, 0) << "a query of no instance answers 0";
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].cmd, 0xB300800Du);
  EXPECT_EQ(seen[0].value, 5u);
  EXPECT_EQ(seen[1].cmd, 0xB300801Du);
  EXPECT_EQ(seen[1].value, 0x123456u) << "(p1 << 16) | p2";
  EXPECT_EQ(seen[2].cmd, 0xB3000118u);
  EXPECT_EQ(seen[2].value, 9u);
  EXPECT_EQ(seen[3].cmd, 0xB3000118u);
  EXPECT_EQ(seen[3].value, 4u);
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(answers[2], 77) << "the instance's answer";
  EXPECT_EQ(answers[3], 77);
}

TEST(MwApiRec, ARawCapturePreparesTheImagePipelineBeforeTheRecorderHearsOfIt) {
  // The record is the recorders' own encoder configuration.
  static_assert(sizeof(mw_rec_raw_cfg_t) == sizeof(rec_enc_cfg));
  static_assert(offsetof(mw_rec_raw_cfg_t, width) == offsetof(rec_enc_cfg, width));
  static_assert(offsetof(mw_rec_raw_cfg_t, height) == offsetof(rec_enc_cfg, height));
  static_assert(offsetof(mw_rec_raw_cfg_t, opt1) == offsetof(rec_enc_cfg, aspect));
  static_assert(offsetof(mw_rec_raw_cfg_t, opt2) == offsetof(rec_enc_cfg, scan));
  static_assert(offsetof(mw_rec_raw_cfg_t, stream) == offsetof(rec_enc_cfg, stream));
  // What the movie recorder makes of the copy it is sent: a raw capture leaves its encoder as it
  // was, an encode set-up gives it the record's size and rate, a stream it does not have is refused.
  struct raw_case {
    mw_rec_raw_cfg_t record;
    bool prepares;
    uint16_t enc_w, enc_h, enc_rate;   // the movie encoder's main stream after the call
    bool refused;
  };
  const raw_case cases[] = {
      {{1, 1280, 720, 0, 1, 0}, false, 1280, 720, 3, false},   // frame-rate class 1: twice the NTSC rate
      {{2, 1280, 720, 1, 60, 0}, true, 1280, 720, 3, false},   {{2, 4000, 3000, 0, 33, 0}, true, 1280, 720, 3, false},
      {{1, 1920, 1080, 3, 0, 0}, false, 1920, 1080, 1, false}, {{1, 640, 480, 0, 0, 2}, false, 1920, 1080, 1, true},
  };
  struct seen {
    mw_standin_capture_call capture;
    int answer;
    uint16_t w, h, rate;
    int refusals;
  };
  std::vector<seen> got;
  int none = 0;
  bool caller_kept = true;
  ASSERT_TRUE(fmt_run([&] {
    for (const raw_case& c : cases) {
      mw_standin_capture = {};
      mw_rec_raw_cfg_t mine = c.record;
      int r = QMP_rec_cmd00a(&mine, 7, 9);
      caller_kept &= memcmp(&mine, &c.record, sizeof mine) == 0;
      const rec_av_ctx_t* av = rec_av_inst(0);
      got.push_back({mw_standin_capture, r, av ? av->venc[0].width : uint16_t{0}, av ? av->venc[0].height : uint16_t{0},
                     av ? av->venc[0].frame_rate : uint16_t{0},
                     drv_count_printed("MW_REC_SET_ENCODER_CONFIG: unsupport stream_id 2")});
    }
    none = QMP_rec_cmd00a(nullptr, 0, 0);
  }));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const raw_case& c = cases[i];
    const mw_standin_capture_call& call = got[i].capture;
    EXPECT_EQ(got[i].answer, 0) << i;
    EXPECT_EQ(call.count, c.prepares ? 1 : 0) << i;
    EXPECT_EQ(got[i].w, c.enc_w) << i;
    EXPECT_EQ(got[i].h, c.enc_h) << i;
    EXPECT_EQ(got[i].rate, c.enc_rate) << i;
    // No recorder is current yet: the command reaches every recorder, and the photo recorder, which
    // takes the encoder configuration on its own records, refuses the stream as the movie recorder does.
    EXPECT_EQ(got[i].refusals, c.refused ? 2 : 0) << i;
    if (!c.prepares) continue;
    EXPECT_EQ(call.size.width, c.record.width) << i;
    EXPECT_EQ(call.size.height, c.record.height) << i;
    EXPECT_EQ(call.size.opt1, c.record.opt1) << i;
    EXPECT_EQ(call.size.opt2, c.record.opt2) << i;
    EXPECT_EQ(call.a, 7u) << i;
    EXPECT_EQ(call.b, 9u) << i;
  }
  EXPECT_TRUE(caller_kept) << "the caller's record is not changed";
  EXPECT_EQ(none, -1) << "no record";
}

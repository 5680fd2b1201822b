// The movie recorder's commands while it records, through the whole stack on the chip models: pause
// and resume, the real-time bit-rate change. The files are judged by ffprobe, ffmpeg and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dsp_fixture.h"
#include "platform/dsp/dsp_model.h"
#include "src/audio/audio.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/dsp_msg.h"
#include "src/mw/mw_dsp_link.h"
#include "src/dsp/dsp_cmdq.h"
#include "src/dsp/dsp_core.h"
#include "mw_card.h"
#include "rec_fixture.h"
#include "tests/harness/file_bytes.h"
#include "src/mw/mw_api_rec.h"
#include "src/image/img_dzoom.h"
#include "src/mw/mw_extdata.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_av.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/shell/quvsh.h"
#include "drv_harness.h"
#include "platform/board/chips/sdcard.h"

namespace {

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t rec_cmd(uint32_t cmd, uintptr_t arg) { return mw_recorder_func(cmd, 1, arg); }

// The asynchronous stream writes a closed file's last bank after the close returns.
void settle() { dly_tsk(1500); }

struct packet {
  double pts, dts;
  uint32_t size;
  bool key;
};

// The packets of a movie's stream ("v" or "a") in decoding order.
std::vector<packet> packets_of(const std::string& f, const char* stream = "v") {
  std::istringstream in(rec_tool("ffprobe -v error -select_streams " + std::string(stream) +
                                 ":0 -show_entries packet=pts_time,dts_time,size,flags -of csv=p=0 '" + f + "'"));
  std::vector<packet> out;
  for (std::string l; std::getline(in, l);) {
    packet k{};
    char flags[8] = {};
    if (sscanf(l.c_str(), "%lf,%lf,%u,%7s", &k.pts, &k.dts, &k.size, flags) == 4) {
      k.key = flags[0] == 'K';
      out.push_back(k);
    }
  }
  return out;
}

// A movie's packets of its first video and first sound stream (decoding order) and its duration, from
// one ffprobe.
struct movie_packets {
  std::vector<packet> v, a;
  double duration = 0;
};
movie_packets packets_and_duration(const std::string& f) {
  auto lines =
      rec_compact_lines(rec_tool("ffprobe -v error -show_entries stream=index,codec_type:packet=stream_index,"
                                 "pts_time,dts_time,size,flags:format=duration -of compact '" +
                                 f + "'"));
  movie_packets m;
  std::string video, audio;
  for (auto& kv : lines) {
    if (kv["section"] == "stream" && kv["codec_type"] == "video" && video.empty()) video = kv["index"];
    if (kv["section"] == "stream" && kv["codec_type"] == "audio" && audio.empty()) audio = kv["index"];
    if (kv["section"] == "format") m.duration = atof(kv["duration"].c_str());
  }
  for (auto& kv : lines) {
    if (kv["section"] != "packet" || (kv["stream_index"] != video && kv["stream_index"] != audio)) continue;
    // As packets_of reads its lines: a packet without a time is left out.
    const std::string csv = kv["pts_time"] + "," + kv["dts_time"] + "," + kv["size"] + "," + kv["flags"];
    packet k{};
    char flags[8] = {};
    if (sscanf(csv.c_str(), "%lf,%lf,%u,%7s", &k.pts, &k.dts, &k.size, flags) == 4) {
      k.key = flags[0] == 'K';
      (kv["stream_index"] == video ? m.v : m.a).push_back(k);
    }
  }
  return m;
}

// The file's frames shown one after the other: the largest step between presentation times.
double largest_step(std::vector<packet> v) {
  std::sort(v.begin(), v.end(), [](const packet& a, const packet& b) { return a.pts < b.pts; });
  double step = 0;
  for (size_t i = 1; i < v.size(); i++) step = std::max(step, v[i].pts - v[i - 1].pts);
  return step;
}

// Two pauses, one resume between them, the stop while paused: one file that holds every picture
// the encoder made, its presentation times one frame period apart throughout (the pause cut out,
// not kept as a gap), the scene clock jumping once by the pause's length at an IDR picture, and the
// pause record giving the time recorded so far. A resume that follows no pause is refused. With
// sound, the sound's times go on without the gap too and it lasts as long as the pictures; so does
// an extension track of one sample each half second. The slow row: every picture begins a group
// (the muxer writes its index at each) and the card is slow while the first pause holds the file,
// so the muxer is still writing when the encoder's end of stream comes; and that pause is longer
// than the time recorded before it.
struct pause_row {
  const char* name;
  bool sound;
  uint32_t card_bps;   // the card's write rate during the first pause's call (0: its own)
  uint32_t pause_ms;   // from the first pause's return to the resume
};

// The extension track's samples as the movie's text track holds them, in order.
std::vector<std::string> track_texts(const std::string& f) {
  std::istringstream in(rec_tool("ffmpeg -v error -threads 1 -i '" + f + "' -map 0:s -f srt - | grep 'I am'"));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find("I am");
    if (at >= 2) out.push_back(l.substr(at - 2, 12));
  }
  return out;
}
class RecPause : public ::testing::TestWithParam<pause_row> {};

TEST_P(RecPause, APausedRecordingIsOneFileWhoseTimesGoOnWithoutTheGap) {
  const pause_row& w = GetParam();
  std::string card = mw_make_card(std::string("recpause_") + w.name + ".img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o;
  o.size = "240";
  o.sound = w.sound;
  o.track = w.sound;
  if (w.card_bps) o.gop_n = 1, o.gop_m = 1;
  int32_t early = -9, pause1 = -9, resume = -9, pause2 = -9, stop = -9;
  uint64_t t1 = 0, t2 = 0;
  double paused_ms = 0;   // from the pause's call to the resume's return
  uint32_t files = 0, frames = 0, encoded = 0;
  dsp_clock_place place;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    early = rec_cmd(MW_REC_RESUME, 0);
    dly_tsk(1000);
    const uint64_t* t = nullptr;
    SYSTIM before = 0, after = 0;
    get_tim(&before);
    if (w.card_bps) sdcard_set_speed(sdcard_in_slot(0), w.card_bps, 0);
    pause1 = rec_cmd(MW_REC_PAUSE, p(&t));
    if (w.card_bps) sdcard_set_speed(sdcard_in_slot(0), 10000000, 0);
    if (t) t1 = *t;
    dly_tsk(w.pause_ms);
    resume = rec_cmd(MW_REC_RESUME, 0);
    get_tim(&after);
    paused_ms = static_cast<double>(after - before);
    dly_tsk(1000);
    t = nullptr;
    pause2 = rec_cmd(MW_REC_PAUSE, p(&t));
    if (t) t2 = *t;
    dly_tsk(500);
    stop = rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    files = mmgr_movie_report.files;
    frames = mmgr_movie_report.frames;
    encoded = mmgr_movie_report.encoded;
    place = dsp_find_clock(320, 240);
    settle();
  }));
  EXPECT_EQ(early, -1) << "nothing was paused";
  EXPECT_EQ(pause1, 0);
  EXPECT_EQ(resume, 0);
  EXPECT_EQ(pause2, 0);
  EXPECT_EQ(stop, 0);
  EXPECT_NEAR(t1 / 90.0, 1000, 100) << "the time recorded at the first pause (ms)";
  EXPECT_NEAR(t2 / 90.0, 2000, 150) << "and at the second, without the pause between";
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(frames, encoded) << "every picture encoded before and after the pause is in the file";
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], std::string("recpause_") + w.name + ".mp4");
  ASSERT_FALSE(f.empty());
  // One decode under -xerror of the pictures (to 8-bit grey, for the scene clock below) and the sound.
  const std::string grey = f + ".grey";
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -map 0:v -f rawvideo -pix_fmt gray -y '" +
                     grey + "'" + (w.sound ? " -map 0:a -f null -" : "") + " 2>&1; echo $?"),
            "0\n");
  const movie_packets mp = packets_and_duration(f);
  const std::vector<packet>& pk = mp.v;
  EXPECT_EQ(pk.size(), frames);
  const double period = 1001.0 / 120000;
  EXPECT_LT(largest_step(pk), 1.5 * period) << "no gap in the presentation times";
  double duration = mp.duration;
  EXPECT_NEAR(duration, t2 / 90000.0, 0.05);
  if (w.sound) {
    const double audio_frame = 1024.0 / 48000;
    const std::vector<packet>& ak = mp.a;
    ASSERT_GT(ak.size(), 50u);
    EXPECT_LT(largest_step(ak), 1.5 * audio_frame) << "no gap in the sound's times";
    double a_len = ak.back().pts + audio_frame - ak.front().pts;
    EXPECT_NEAR(a_len, duration, 4 * audio_frame) << "the sound lasts as long as the pictures";
    std::vector<std::string> texts = track_texts(f);
    EXPECT_NEAR(static_cast<double>(texts.size()), duration / 0.5, 1.0) << "a track sample each half second";
  }

  // The scene went on during the pause: its clock jumps once, by the pause (the encoder stops at
  // the frame after the call and starts within the resume's call), at an IDR picture.
  std::vector<std::string> pics;
  const std::string raw = file_string(grey);
  for (size_t at = 0; at + 320 * 240 <= raw.size(); at += 320 * 240) pics.push_back(raw.substr(at, 320 * 240));
  ASSERT_EQ(pics.size(), frames);
  std::vector<packet> shown = pk;
  std::sort(shown.begin(), shown.end(), [](const packet& a, const packet& b) { return a.pts < b.pts; });
  int jumps = 0;
  for (size_t i = 1; i < pics.size(); i++) {
    uint32_t a = rec_clock_of(pics[i - 1], 320, place), b = rec_clock_of(pics[i], 320, place);
    ASSERT_NE(a, ~0u);
    ASSERT_NE(b, ~0u);
    if (b - a < 3 * period * 1000) continue;
    jumps++;
    EXPECT_NEAR(b - a, paused_ms, 40) << "at picture " << i;
    EXPECT_TRUE(shown[i].key) << "the picture after the pause begins a group";
  }
  EXPECT_EQ(jumps, 1);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Content, RecPause,
                         ::testing::Values(pause_row{"video", false, 0, 800}, pause_row{"sound", true, 0, 800},
                                           pause_row{"slow", true, 100000, 1500}),
                         [](const ::testing::TestParamInfo<pause_row>& i) { return std::string(i.param.name); });

// A pause and a resume wait for the image pipeline's digital zoom to come to rest: the recorder reads
// the zoom's status record (0xB60008A5) and waits while its busy byte is set, so that the encoder does
// not stop or start again under a window still moving. A slow zoom (speed 3: two frames between its
// moves; eight steps) is asked for a frame before each call, in and then back out; each call returns
// with the zoom at rest, having waited for it.
TEST(RecPauseZoom, APauseAndAResumeWaitForTheZoomToComeToRest) {
  std::string card = mw_make_card("recpausezoom.img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o;
  o.size = "720";
  struct call {
    int32_t answer = -9;
    uint8_t busy_before = 9, busy_after = 9;
    SYSTIM took = 0;
  } calls[2];
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(500);
    auto busy = [] {
      img_dzoom_status_t s{9, 9, 0};
      return mw_sensorimg_func(0xB60008A5, p(&s), 0) >= 0 ? s.busy : uint8_t{9};
    };
    for (uint8_t k = 0; k < 2; k++) {
      const img_dzoom_req_t zoom{k, 0, 3, 8};
      mw_sensorimg_func(0xB60008A3, p(&zoom), 0);
      dly_tsk(40);
      call& c = calls[k];
      c.busy_before = busy();
      SYSTIM before = 0, after = 0;
      get_tim(&before);
      const uint64_t* t = nullptr;
      c.answer = rec_cmd(k == 0 ? MW_REC_PAUSE : MW_REC_RESUME, k == 0 ? p(&t) : 0);
      get_tim(&after);
      c.busy_after = busy();
      c.took = after - before;
      dly_tsk(500);
    }
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    settle();
  }));
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k == 0 ? "pause" : "resume");
    EXPECT_EQ(calls[k].answer, 0);
    EXPECT_EQ(calls[k].busy_before, 1) << "the zoom moves when the call is made";
    EXPECT_EQ(calls[k].busy_after, 0) << "and is at rest when it returns";
    EXPECT_GE(calls[k].took, 200u) << "the call waited for it (ms)";
  }
}

// The bits per second of the pictures presented from t0 to t1 (seconds).
double rate_between(const std::vector<packet>& v, double t0, double t1) {
  uint64_t bytes = 0;
  for (const packet& k : v)
    if (k.pts >= t0 && k.pts < t1) bytes += k.size;
  return static_cast<double>(bytes) * 8 / (t1 - t0);
}

// The middleware's time getter reads the recorder's time record: about the time recorded so far,
// while the recording goes on (the recorder takes its command word as the pause: asked that way it
// would have paused). The file holds every picture, one frame period apart throughout.
TEST(RecTime, TheTimeGetterGivesTheTimeRecordedWithoutPausing) {
  std::string card = mw_make_card("rectime.img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o;
  o.size = "240";
  int32_t g0 = -9, g1 = -9, g2 = -9, state = -1;
  uint64_t t0 = 0, t1 = 0, t2 = 0;
  uint32_t frames = 0, encoded = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    g0 = QMP_rec_get_time_ms(&t0);
    dly_tsk(1000);
    g1 = QMP_rec_get_time_ms(&t1);
    state = rec_console_state();
    dly_tsk(1000);
    g2 = QMP_rec_get_time_ms(&t2);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    frames = mmgr_movie_report.frames;
    encoded = mmgr_movie_report.encoded;
    settle();
  }));
  EXPECT_EQ(g0, 0);
  EXPECT_EQ(g1, 0);
  EXPECT_EQ(g2, 0);
  EXPECT_LT(t0, 100u) << "a recording just started";
  EXPECT_NEAR(static_cast<double>(t1), 1000, 100);
  EXPECT_NEAR(static_cast<double>(t2), 2000, 100);
  EXPECT_EQ(state, REC_STATE_MRECORD);
  EXPECT_EQ(frames, encoded);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::vector<packet> pk = packets_of(rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "rectime.mp4"));
  EXPECT_EQ(pk.size(), frames);
  EXPECT_LT(largest_step(pk), 1.5 / 120) << "no pause in the file";
}

// The real-time bit-rate change at 2 Mbit/s constant rate, to a quarter: the groups after the next
// IDR picture (a group lasts a quarter of a second) come at the new rate, as ffprobe measures the
// packets; the file decodes whole. It is refused while nothing is encoded, the configured rate is
// not touched by it (nor by the packed rate command, which changes nothing while encoding), and the
// next recording starts at the configured rate again.
TEST(RecBitRate, ARealTimeChangeSetsTheRateOfTheGroupsAfterTheNextIdr) {
  std::string card = mw_make_card("recrate.img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o;
  o.size = "240";
  int32_t idle = -9, packed = -9, change = -9;
  uint32_t configured = 0, frames = 0, encoded = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    uint32_t quarter[2] = {500000, 2000000};
    idle = rec_cmd(MW_REC_SET_BRATE_REALTIME, p(quarter));
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(1500);
    uint32_t eight[4] = {1, 8000000, 64u << 23 | 100u << 16 | 50u << 8 | 50u, 0};
    packed = rec_cmd(MW_REC_VIDEO_SET_BITRATE, p(eight));
    change = rec_cmd(MW_REC_SET_BRATE_REALTIME, p(quarter));
    configured = rec_av_inst(0)->venc[0].avg_bitrate;
    dly_tsk(1500);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    frames = mmgr_movie_report.frames;
    encoded = mmgr_movie_report.encoded;
    settle();
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(1000);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    settle();
  }));
  EXPECT_EQ(idle, -1) << "no encoder to change";
  EXPECT_EQ(packed, 0);
  EXPECT_EQ(change, 0);
  EXPECT_EQ(configured, 2000000u);
  EXPECT_EQ(frames, encoded);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 2u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "recrate.mp4");
  std::string g = rec_card_copy(card, "DCIM/100MEDIA/" + movies[1], "recrate2.mp4");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
  std::vector<packet> pk = packets_of(f);
  EXPECT_EQ(pk.size(), frames);
  double before = rate_between(pk, 0.25, 1.25), after = rate_between(pk, 2.0, 2.9);
  RecordProperty("rate_before", static_cast<int>(before));
  RecordProperty("rate_after", static_cast<int>(after));
  EXPECT_NEAR(before, 2000000, 200000);
  EXPECT_NEAR(after, 500000, 50000);
  double next = rate_between(packets_of(g), 0.25, 0.85);
  RecordProperty("rate_next", static_cast<int>(next));
  EXPECT_NEAR(next, 2000000, 200000) << "the next recording at the configured rate";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// The sound setting reaches the movie recorder (coding, rate, channels) and its frame size answers by
// the coding, so that the encoder memory's division gives sound a share: whole frames of it.
TEST(RecSound, TheSoundSettingIsTheRecordersAndTheMemoryDivisionGivesItsFramesRoom) {
  std::string card = mw_make_card("recsound.img", 64);
  ASSERT_FALSE(card.empty());
  struct seen {
    uint32_t type, rate, channels, frame, audio_bits;
  };
  std::vector<seen> got;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(rec_console_opts{});
    for (uint32_t type : {0x20u, 0x60u, 0x00u}) {
      uint32_t sound[4] = {type, 0, 16000, 1};
      rec_cmd(MW_REC_SET_AUDIO, p(sound));
      QMP_rec_setup_iav_memory(1, 4000000, 64u << 23 | 100u << 16 | 50u << 8 | 50u, 0);
      const rec_av_ctx_t* c = rec_av_inst(0);
      got.push_back({c->aenc->type, c->aenc->rate[0], c->aenc->channels[0],
                     static_cast<uint32_t>(rec_cmd(MW_REC_GET_AUDIO_FRAME_SIZE, 0)), c->buf.a_bits});
    }
  }));
  ASSERT_EQ(got.size(), 3u);
  for (const seen& s : got) {
    SCOPED_TRACE(s.type);
    EXPECT_EQ(s.rate, 16000u);
    EXPECT_EQ(s.channels, 1u);
    EXPECT_EQ(s.frame, audio_get_enc_frame_size(static_cast<uint8_t>(s.type)));
    EXPECT_GT(s.frame, 0u);
    EXPECT_GT(s.audio_bits, 0u) << "sound's share of the encoder memory";
    if (s.frame) {
      EXPECT_EQ(s.audio_bits % s.frame, 0u);
    }
  }
  EXPECT_EQ(got[1].type, 0x60u);
}

// The motion filter: its strength table waits for the filter's strength; switched on, a recording's
// start sends the DSP the filter's blocks (switch on, the first form's strengths) and its stop switches
// it off; the DSP's command log (from the first of them to the stop's) is the golden list below. With
// the filter's strength set, the table, the switch and the first form go to the DSP as they come.
TEST(RecMctf, ARecordingWithTheFilterSendsItsBlocksAndItsStopTurnsItOff) {
  std::string card = mw_make_card("recmctf.img", 64);
  ASSERT_FALSE(card.empty());
  int32_t off_state = -9, on_state = -9, after = -9;
  std::vector<std::string> log, at_strength;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_opts o;
    o.size = "720";
    rec_console_configure(o);
    static constexpr uint8_t STRENGTH[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 3};
    rec_cmd(0xBA00207A, p(STRENGTH));
    off_state = rec_cmd(0xBA00207B, 0);
    rec_cmd(0xBA002079, 1);
    on_state = rec_cmd(0xBA00207B, 0);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    dsp_cmd_log_enable(1);
    size_t from = drv_prints().size();
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(500);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    dsp_cmd_log_enable(0);
    std::vector<std::string> all = drv_prints();
    // The filter's commands, each its title and its fields.
    bool in = false;
    for (size_t i = from; i < all.size(); i++) {
      const std::string& l = all[i];
      if (l.rfind("DSP_LOG: ", 0) != 0)
        in = l.find("MCTF strength") != std::string::npos || l.find("dsp special command") != std::string::npos;
      if (in) log.push_back(l);
    }
    // With the filter's strength (128) each command sends its block at once: the table (its
    // selection printed), the switch, the first form, and the switch off.
    uint32_t nf[2] = {MCTF_STRENGTH, 0};
    rec_cmd(0xBA002033, p(nf));
    dsp_cmd_log_enable(1);
    from = drv_prints().size();
    rec_cmd(0xBA00207A, p(STRENGTH));
    rec_cmd(0xBA002079, 1);
    static constexpr uint8_t FORM[18] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21, 22, 23, 24, 25, 1};
    rec_cmd(0xBA002023, p(FORM));
    rec_cmd(0xBA002079, 0);
    dly_tsk(100);
    dsp_cmd_log_enable(0);
    all = drv_prints();
    for (size_t i = from; i < all.size(); i++) {
      const std::string& l = all[i];
      if (l.rfind("DSP_LOG: ", 0) != 0)
        in = l.find("MCTF strength") != std::string::npos || l.find("dsp special command") != std::string::npos ||
             l.rfind("mctf_info", 0) == 0;
      if (in) at_strength.push_back(l);
    }
    after = rec_cmd(0xBA00207B, 0);
    settle();
  }));
  EXPECT_TRUE(drv_printed("noise_filter_strength 0 != 128 ")) << "the table waits for the filter";
  EXPECT_EQ(off_state, 0);
  EXPECT_TRUE(drv_printed("TURN ON MCTF"));
  EXPECT_EQ(on_state, 1);
  const std::vector<std::string> golden = {
      " dsp special command",
      "DSP_LOG: cmd_code = 0xFF03",
      "DSP_LOG: p0 = 0x10",
      "DSP_LOG: p1 = 0x1",
      "DSP_LOG: p2 = 0x0",
      " MCTF strength parameters setup command",
      "DSP_LOG: cmd_code = 0x200D",
      "DSP_LOG: mv_coh = 0x8",
      "DSP_LOG: edge_1 = 0x20",
      "DSP_LOG: edge_2 = 0x27",
      "DSP_LOG: edge_3 = 0x2E",
      "DSP_LOG: edge_4 = 0x36",
      "DSP_LOG: selection_mode = 0x0",
      " dsp special command",
      "DSP_LOG: cmd_code = 0xFF03",
      "DSP_LOG: p0 = 0x10",
      "DSP_LOG: p1 = 0x0",
      "DSP_LOG: p2 = 0x0",
  };
  EXPECT_EQ(log, golden);
  const std::vector<std::string> golden_at_strength = {
      "mctf_info->selection_mode = 3",
      " MCTF strength parameters setup command",
      "DSP_LOG: cmd_code = 0x200D",
      "DSP_LOG: mv_coh = 0xD",
      "DSP_LOG: edge_1 = 0xE",
      "DSP_LOG: edge_2 = 0xF",
      "DSP_LOG: edge_3 = 0x10",
      "DSP_LOG: edge_4 = 0x11",
      "DSP_LOG: selection_mode = 0x3",
      " dsp special command",
      "DSP_LOG: cmd_code = 0xFF03",
      "DSP_LOG: p0 = 0x10",
      "DSP_LOG: p1 = 0x1",
      "DSP_LOG: p2 = 0x0",
      " MCTF strength parameters setup command",
      "DSP_LOG: cmd_code = 0x200D",
      "DSP_LOG: mv_coh = 0x15",
      "DSP_LOG: edge_1 = 0x16",
      "DSP_LOG: edge_2 = 0x17",
      "DSP_LOG: edge_3 = 0x18",
      "DSP_LOG: edge_4 = 0x19",
      "DSP_LOG: selection_mode = 0x1",
      " dsp special command",
      "DSP_LOG: cmd_code = 0xFF03",
      "DSP_LOG: p0 = 0x10",
      "DSP_LOG: p1 = 0x0",
      "DSP_LOG: p2 = 0x0",
  };
  EXPECT_EQ(at_strength, golden_at_strength);
  EXPECT_EQ(drv_count_printed("TURN OFF MCTF"), 1);
  EXPECT_EQ(after, 0);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "recmctf.mp4");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
}

// An interval (time-lapse) capture asked of a recording that the DSP does not run in its interval mode
// is refused with the DSP's answer (the recorder answered 0 and did nothing).
// The preview's set-up on an encoding DSP is queued as ever; on a DSP left decoding it becomes the
// DSP's default list (the system information first), which the DSP runs when its encode mode starts.
TEST(RecPreview, ADspThatDoesNotEncodeTakesTheSetUpAsItsDefaultListAndRunsItAtItsNextStart) {
  uint8_t decoding = 0;
  uint32_t listed = 0, ran = 0;
  std::vector<uint32_t> codes;
  bool default_on_encoding = true;
  ASSERT_TRUE(rec_run("", [&] {
    rec_console_media_setup();
    rec_console_opts o;
    o.size = "720";
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    default_on_encoding = drv_printed("ON : dsp default configuration");
    rec_console_exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
    mw_resource_func(0xB8000007, MW_DSP_MODE_DECODE, 0);
    decoding = dsp_get_op_mode();
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    listed = dsp_default_cmd_count();
    for (uint32_t i = 0; i < listed; i++) codes.push_back(dsp_default_cmd_code(i));
    mw_resource_func(0xB8000007, MW_DSP_MODE_ENCODE, 0);
    dly_tsk(200);
    ran = dsp_model_get_state().default_cmds;
    rec_console_exec(MW_REC_EXEC_IDLE, REC_STATE_IDLE);
    settle();
  }));
  EXPECT_FALSE(default_on_encoding);
  EXPECT_EQ(decoding, DECODE_MODE);
  EXPECT_TRUE(drv_printed("ON : dsp default configuration"));
  EXPECT_TRUE(drv_printed("OFF : dsp default configuration"));
  ASSERT_GE(codes.size(), 3u) << "the chip select, the system information and the pre-processing";
  EXPECT_EQ(codes[1], 0x100Bu) << "the system information first";
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x3001u), codes.end()) << "the video pre-processing";
  EXPECT_EQ(ran, listed) << "the encode mode's start runs the list";
}

TEST(RecInterval, AnIntervalCaptureOutsideTheIntervalModeIsRefused) {
  std::string card = mw_make_card("recinterval.img", 64);
  ASSERT_FALSE(card.empty());
  int32_t answer = 0;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_opts o;
    o.size = "240";
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    answer = rec_cmd(0xBA002022, 5);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    settle();
  }));
  EXPECT_EQ(answer, -1);
  EXPECT_TRUE(drv_printed("ERR: start_interval_capture API: dsp is not in interval capture mode"));
}

// A time-lapse recording whose DSP takes on interval captures and never does them (the start's
// picture neither): the stop's wait for the minimum picture count asks for the missing picture as an
// interval capture, which the DSP, still busy with the last one, refuses each time; the retries end
// after about 30 s (1800 of 17 ms), then the frame waits, and the stop goes on.
TEST(RecInterval, AStopWhoseMissingPictureTheDspKeepsRefusingGivesUpAfterItsRetries) {
  std::string card = mw_make_card("recinterval_stall.img", 64);
  ASSERT_FALSE(card.empty());
  double stop_ms = -1;
  uint32_t total = 99;
  int32_t asked = -9;
  ASSERT_TRUE(rec_run(
      card,
      [&] {
        rec_console_media_setup();
        rec_console_opts o;
        o.size = "240";
        rec_console_configure(o);
        rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
        EXPECT_EQ(mw_recorder_func(0xBA002022, 1, 1), 0);
        dsp_model_hold_captures(true);
        rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
        asked = mw_recorder_func(0xBA002022, 1, 1);
        dly_tsk(200);   // the DSP's messages say the capture is busy
        total = dsp_get_h264_pic_total();
        SYSTIM before = 0, after = 0;
        get_tim(&before);
        rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
        get_tim(&after);
        stop_ms = static_cast<double>(after - before);
        dsp_model_hold_captures(false);
      },
      90000));
  EXPECT_EQ(asked, 0) << "the capture is taken on, and never done";
  EXPECT_EQ(total, 0u);
  EXPECT_GT(stop_ms, 1800 * 17) << "the retries";
  // Then at most 300 frame waits and the encoder's stop, whose own waits for the capture are bounded.
  EXPECT_LT(stop_ms, 1800 * 17 + 15000) << "and not for ever";
  EXPECT_GE(rec_count_printed_prefix("ERR: start_interval_capture API: dsp is not in capture idle mode"), 1800);
}

// An extension track of the position-record owner (its period asked for as 200 ms, kept at 500):
// the movie carries it as a text track of the external-data module's samples, one each half second
// in order with none lost or doubled, as long as the pictures. The instance and the object go with
// the recording, so the next one carries the track again.
TEST(RecExtTrack, ARegisteredTrackIsATextTrackOfOneSampleAPeriod) {
  std::string card = mw_make_card("recext.img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o;
  o.size = "240";
  int32_t track = -9, period = -9;
  bool left_running = true;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    track = rec_cmd(0xBA002087, REC_EXT_OWNER_GPS);
    uint32_t asked[4] = {static_cast<uint32_t>(track), 1, 200, 1};
    rec_cmd(0xBA002088, p(asked));
    period = rec_cmd(0xBA00208A, static_cast<uintptr_t>(track));
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(3000);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    left_running = mw_ext_state(0).in_use || mw_ext_state(1).in_use;
    settle();
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(1200);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    settle();
  }));
  EXPECT_EQ(track, 0);
  EXPECT_EQ(period, 500);
  EXPECT_FALSE(left_running) << "the track's instance ends with the recording";
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 2u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], "recext.mp4");
  const rec_streams p = rec_probe_streams(f, "codec_tag_string,duration");
  std::string kinds;   // each stream's type and tag, in the file's order
  for (const auto& st : p.streams) kinds += st.at("codec_type") + "\n" + st.at("codec_tag_string") + "\n";
  EXPECT_EQ(kinds, "video\navc1\nsubtitle\ntext\n");
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -map 0:v -f null - 2>&1; echo $?"), "0\n");
  double v_len = p.at("video", "duration"), t_len = p.at("subtitle", "duration");
  EXPECT_NEAR(t_len, v_len, 0.5);
  std::vector<std::string> texts = track_texts(f);
  ASSERT_GE(texts.size(), 5u);
  EXPECT_NEAR(static_cast<double>(texts.size()), v_len / 0.5, 1.0);
  for (size_t i = 0; i < texts.size(); i++)
    EXPECT_EQ(texts[i], std::to_string(i % 10) + ":I am Dummy") << "sample " << i;
  std::string g = rec_card_copy(card, "DCIM/100MEDIA/" + movies[1], "recext2.mp4");
  EXPECT_GE(track_texts(g).size(), 2u) << "the next recording has its track too";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A split recording's track goes on in each continued file: the samples of the files in turn run
// on in order with none lost or doubled, and each file's track is as long as its pictures.
TEST(RecExtTrack, ASplitRecordingsTrackGoesOnInTheNextFile) {
  std::string card = mw_make_card("recextsplit.img", 64);
  ASSERT_FALSE(card.empty());
  rec_console_opts o;
  o.size = "240";
  o.track = true;
  o.split_s = 2;
  o.split_mode = 3;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(5000);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    settle();
  }));
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 3u);
  size_t n = 0;
  for (const std::string& mv : movies) {
    std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + mv, "recextsplit_" + mv);
    const rec_streams p = rec_probe_streams(f, "duration");
    double v_len = p.at("video", "duration"), t_len = p.at("subtitle", "duration");
    EXPECT_NEAR(t_len, v_len, 0.5) << mv;
    std::vector<std::string> texts = track_texts(f);
    EXPECT_GE(texts.size(), 2u) << mv;
    for (const std::string& t : texts) {
      EXPECT_EQ(t, std::to_string(n % 10) + ":I am Dummy") << mv << " sample " << n;
      n++;
    }
  }
  EXPECT_NEAR(static_cast<double>(n), 5.0 / 0.5, 1.5);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// "t rec start" takes only its own words: a number that is none ("abc", "5s", "-1"; its numbers are
// decimal, so "0x10" is none either) or one past 32 bits, a split mode past 4, a second stream's size
// with more after it, an on/off, rate-control or format word the usage does not give: the usage, and
// the recorder stays idle (strtoul alone read "abc" as a split every 0 seconds, "-1" as the largest
// limit). "t rec rate" takes a number of kilobits that fits too.
TEST(RecConsole, StartRefusesWordsThatAreNotItsOwnAndRecordsNothing) {
  static const std::vector<std::vector<std::string>> LINES = {
      {"rec", "start", "240", "split", "abc"},       {"rec", "start", "240", "split", "5s"},
      {"rec", "start", "240", "split", "0x10"},      {"rec", "start", "240", "split", "+5"},
      {"rec", "start", "240", "limit", " 5"},        {"rec", "start", "240", "limit", "-1"},
      {"rec", "start", "240", "mode", "5"},          {"rec", "start", "240", "pre", "4294967296"},
      {"rec", "start", "240", "second", "320x240x"}, {"rec", "start", "240", "second", "x240"},
      {"rec", "start", "240", "sound", "yes"},       {"rec", "start", "240", "fmt", "mkv"},
      {"rec", "start", "240", "rc", "abr"},          {"rec", "rate", "4294968"},
  };
  std::vector<int> results;
  std::vector<int32_t> states;
  ASSERT_TRUE(rec_run("", [&] {
    quvsh_handler rec = nullptr;
    for (quvsh_t_cmd* r = quvsh_t_cmd_list(); r && r->magic == QUVSH_T_CMD_MAGIC; r = r->next)
      if (std::string(static_cast<const char*>(r->name)) == "rec") rec = r->handler;
    for (std::vector<std::string> words : LINES) {
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      results.push_back(rec ? rec(nullptr, static_cast<int>(argv.size()), argv.data()) : 0);
      states.push_back(rec_console_state());
    }
  }));
  EXPECT_EQ(results, std::vector<int>(LINES.size(), -1));
  EXPECT_EQ(states, std::vector<int32_t>(LINES.size(), REC_STATE_IDLE));
}

}   // namespace

// A recording ended at once: a lost source ends the file at its last whole group of pictures and
// flushes it (the pictures after the last key frame are left out); an abort runs no fade out even
// with one configured and keeps the clip, closed and whole. Both go back to preview and the clip
// decodes without a complaint.
struct stop_row {
  const char* name;
  int reason;   // REC_STOP_SOURCE_LOST through the direct stop; REC_STOP_ABORT through the request's flag
};
class RecStopNow : public ::testing::TestWithParam<stop_row> {};

TEST_P(RecStopNow, EndsTheClipAtOnceAndKeepsItPlayable) {
  const stop_row& w = GetParam();
  std::string card = mw_make_card(std::string("recstop_") + std::to_string(w.reason) + ".img", 64);
  ASSERT_FALSE(card.empty());
  int32_t stop = -9, state = -1;
  uint32_t encoded = 0, frames = 0;
  rec_console_opts o;
  o.size = "240";
  o.gop_n = 15;
  o.fade_out_ms = 1000;
  ASSERT_TRUE(rec_run(card, [&] {
    rec_console_media_setup();
    rec_console_configure(o);
    rec_console_exec(MW_REC_EXEC_PREVIEW, REC_STATE_PREVIEW);
    rec_console_exec(MW_REC_EXEC_RECORD, REC_STATE_MRECORD);
    dly_tsk(2000 + 37);   // not at a group's end
    if (w.reason == REC_STOP_SOURCE_LOST)
      stop = rec_av_stop_record_now(rec_av_inst(0), REC_STOP_SOURCE_LOST);
    else
      stop = rec_console_exec(uint32_t{MW_REC_EXEC_PREVIEW} | uint32_t{REC_TRANSIT_ABORT}, REC_STATE_PREVIEW);
    state = rec_console_state();
    encoded = mmgr_movie_report.encoded;
    frames = mmgr_movie_report.frames;
    dly_tsk(1500);
  }));
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(state, REC_STATE_PREVIEW);
  std::vector<std::string> movies = rec_card_movies(card);
  ASSERT_EQ(movies.size(), 1u);
  std::string f = rec_card_copy(card, "DCIM/100MEDIA/" + movies[0], std::string("recstop_") + w.name + ".mp4");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(rec_tool("ffmpeg -v error -xerror -threads 1 -i '" + f + "' -f null - 2>&1; echo $?"), "0\n");
  uint32_t in_file = static_cast<uint32_t>(
      std::stoul(rec_tool("ffprobe -v error -show_entries stream=nb_frames -of default=nw=1:nk=1 '" + f + "'")));
  if (w.reason == REC_STOP_SOURCE_LOST) {
    // The clip ends with the key frame that opens the last group (and the pictures coded with it,
    // fewer than the anchor distance); the rest of that group is not in the file.
    std::string types =
        rec_tool("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" + f + "'");
    std::vector<char> order;
    for (char ch : types)
      if (ch == 'I' || ch == 'P' || ch == 'B') order.push_back(ch);
    // (The group's first forward picture is in the file for the pictures coded with the key frame,
    // hidden by the edit list.)
    ASSERT_GE(order.size() + 1, in_file);
    size_t last_key = std::string(order.begin(), order.end()).rfind('I');
    ASSERT_NE(last_key, std::string::npos);
    EXPECT_GE(last_key + o.gop_m, order.size()) << types;
    EXPECT_LT(in_file, encoded);
    EXPECT_GT(in_file + 15, encoded) << "at most a group is left out";
    EXPECT_LE(in_file, frames);
  } else {
    EXPECT_EQ(in_file, frames);
    // No fade: the last picture is no darker than the middle one (a fade out of 1000 ms ends black; the
    // AE, its statistics two frames late, may still be bringing the preview's first exposure up).
    std::vector<std::string> pics = rec_decoded_pictures(f, 320, 240);
    ASSERT_GT(pics.size(), 100u);
    auto mean = [](const std::string& p) {
      uint64_t sum = 0;
      for (unsigned char ch : p) sum += ch;
      return static_cast<double>(sum) / static_cast<double>(p.size());
    };
    EXPECT_GT(mean(pics.back()), mean(pics[pics.size() / 2]) - 10.0);
  }
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Reasons, RecStopNow,
                         ::testing::Values(stop_row{"source_lost", REC_STOP_SOURCE_LOST},
                                           stop_row{"abort", REC_STOP_ABORT}),
                         [](const ::testing::TestParamInfo<stop_row>& i) { return std::string(i.param.name); });

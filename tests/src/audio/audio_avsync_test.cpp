// The sound of a movie played in step with its decoded video. The test plays the player's part: it
// feeds a short H.264 clip to the DSP's decode, puts the AAC frames of the same clip with their time
// stamps into an audio-decode object, names the first video time stamp to play and asks the DSP
// interface for the synchronised start; the sound must start when the video reaches that time, its
// tone onset must sound when the picture of the same time stamp shows, and frames whose stamps jump
// ahead of or behind the video must be counted as such, and a skip or repeat request that the output's
// release carries must leave out or repeat one coded frame; a sound with no frame at or after the video's
// start ends the player's wait for it by the decoder's word. The decoder's frame operations (start
// alignment, skip, repeat, drift) are checked on an audio-decode object of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_fixture.h"
#include "board_prints.h"
#include "chips/audio_io.h"
#include "dsp_fixture.h"
#include "io.h"
#include "platform/dsp/dsp_decode.h"
#include "sim.h"
#include "src/audio/audio.h"
#include "src/audio/audio_internal.h"
#include "src/audio/audio_play.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"

namespace {

bool printed_starting(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text.compare(0, text.size(), text) == 0) return true;
  return false;
}

// A player's write of one coded frame with its time stamp into an audio-decode object.
void put_frame(int obj, uint32_t number, uint32_t stamp, const uint8_t* bytes, uint32_t size, bool end) {
  int64_t wp = iavobj_get_bits_wp(obj);
  int64_t at = iavobj_get_desc_wp(obj);
  if (wp < 0 || at < 0) return;
  memcpy(dram_ptr(static_cast<uint32_t>(wp)), bytes, size);
  iavobj_write_bits(obj, size);
  auto* d = static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(at)));
  *d = bits_info_t{number, stamp, static_cast<uint32_t>(wp), size << 8 | (end ? 1u : 0u)};
  iavobj_update_desc_wp(obj);
}

// ---- The decoder's frame operations on an object of their own ----

struct take_case {
  const char* name;
  std::vector<uint32_t> stamps;   // the queued frames' time stamps; the last one flagged the end when 'end_last'
  bool end_last;
  int32_t video_start;
  uint8_t started;
  uint32_t skip, repeat;
  // Expected.
  int result;
  uint32_t pts;        // the frame returned
  uint32_t left;       // descriptors still queued after the call
  int32_t av_offset;   // -1: not looked at
  uint32_t skip_after, repeat_after, repeat_active;
  const char* printed;   // a text of the call's, or nullptr
};

const take_case TAKE_CASES[] = {
    // The first frame at or after the video start: older ones are given back.
    {"alignment", {87000, 88920, 90840, 92760}, false, 90000, 0, 0, 0, 0, 90840, 2, 840, 0, 0, 0, nullptr},
    {"video start unknown",
     {87000},
     false,
     -1,
     0,
     0,
     0,
     -1,
     0xffffffffu,
     1,
     -1,
     0,
     0,
     0,
     "[ADEC] First Valid Video PTS unknown"},
    {"every frame before the video",
     {1000, 2920},
     false,
     90000,
     0,
     0,
     0,
     -1,
     0xffffffffu,
     0,
     -1,
     0,
     0,
     0,
     "audio can't sync with video in 100 audio frames "},
    // A skip gives back the frame at the read pointer and returns the next.
    {"skip", {1920, 3840, 5760}, false, 0, 1, 1, 0, 0, 3840, 2, -1, 0, 0, 0, nullptr},
    {"skip over the end", {1920}, true, 0, 1, 1, 0, 0, 1920, 1, -1, 0, 0, 0, nullptr},
    // A repeat returns the frame at the read pointer and leaves it there.
    {"repeat", {1920, 3840}, false, 0, 1, 0, 1, 0, 1920, 2, -1, 0, 0, 1, nullptr},
    {"normal", {1920, 3840}, false, 0, 1, 0, 0, 0, 1920, 2, -1, 0, 0, 0, nullptr},
    // A jump of the stamps is reported, and the frame still taken.
    {"drift", {40000}, false, 0, 1, 0, 0, 0, 40000, 1, -1, 0, 0, 0, " APTS from IAV Drift[40000,1920]"},
};

struct take_result {
  int result = -9;
  uint32_t pts = 0, left = 0, skip = 9, repeat = 9, repeat_active = 9;
  int32_t av_offset = -9;
};
std::vector<take_result> g_takes;

uint32_t queued(int obj) {
  uint32_t n = 0;
  for (;; n++) {
    if (iavobj_get_desc_rp(obj) < 0) break;
    iavobj_update_desc_rp(obj);
  }
  return n;
}

void takes_body() {
  for (const take_case& c : TAKE_CASES) {
    int obj = iavobj_create(0x10000, 64 * 16);
    static const uint8_t bytes[16] = {0xff, 0xf1};
    for (size_t i = 0; i < c.stamps.size(); i++)
      put_frame(obj, static_cast<uint32_t>(i + 1), c.stamps[i], bytes, sizeof bytes,
                c.end_last && i + 1 == c.stamps.size());
    adec.video_start = c.video_start;
    adec.started = c.started;
    adec.skip_req = c.skip;
    adec.repeat_req = c.repeat;
    adec.repeat_active = 0;
    adec.abort = 0;
    adec.end_of_input = 1;
    adec.drift = 1920;
    adec_last_pts = 1920;
    audio_ctrl.av_offset = -1;
    adec_frame_t f{};
    take_result r;
    r.result = adec_take_frame(obj, &f);
    r.pts = f.pts;
    r.skip = adec.skip_req;
    r.repeat = adec.repeat_req;
    r.repeat_active = adec.repeat_active;
    r.av_offset = audio_ctrl.av_offset;
    r.left = queued(obj);
    g_takes.push_back(r);
    iavobj_delete(obj);
  }
}

TEST(AdecFrames, AlignmentSkipRepeatAndDriftTakeTheFramesTheyShould) {
  g_takes.clear();
  audio_fixture_options o;
  audio_fixture_boot(takes_body, o);
  drv_run_ms(2000);
  ASSERT_EQ(g_takes.size(), std::size(TAKE_CASES));
  for (size_t i = 0; i < g_takes.size(); i++) {
    const take_case& c = TAKE_CASES[i];
    const take_result& r = g_takes[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.pts, c.pts);
    EXPECT_EQ(r.left, c.left) << "descriptors given back";
    if (c.av_offset != -1) {
      EXPECT_EQ(r.av_offset, c.av_offset);
    }
    EXPECT_EQ(r.skip, c.skip_after);
    EXPECT_EQ(r.repeat, c.repeat_after);
    EXPECT_EQ(r.repeat_active, c.repeat_active);
    if (c.printed) {
      EXPECT_TRUE(audio_printed(c.printed)) << c.printed;
    }
  }
}

// ---- A movie: the DSP decodes the video, the audio tasks play its sound ----

constexpr uint32_t W = 160, H = 120;
constexpr uint32_t PICS = 135;                   // 4.5 s at 29.97 pictures a second
constexpr double AUDIO_S = 4.0;                  // the sound ends before the video
constexpr uint32_t PIC_TICKS = 3003;             // 90 kHz ticks a picture
constexpr uint32_t START_PTS = 15 * PIC_TICKS;   // the player starts the sound half a second in
constexpr uint32_t FRAME_TICKS = 1920;           // one AAC frame of 1024 samples at 48 kHz
constexpr double ONSET_S = 1.0;                  // the movie's tone begins here; silence before
constexpr size_t JUMP_FRAME = 80;                // where the cases' stamps jump
constexpr int32_t JUMP_TICKS = 10 * FRAME_TICKS;

struct movie {
  std::vector<std::vector<uint8_t>> units;    // H.264 access units
  std::vector<std::vector<uint8_t>> frames;   // ADTS frames
  size_t ref_onset = 0;                       // first loud sample of ffmpeg's decode of the frames
};

// First stereo pair with a sample louder than 4000 (the tone is at half scale), from pair 'from'.
size_t first_loud(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t i = from; 2 * i + 1 < s.size(); i++)
    if (std::abs(s[2 * i]) > 4000 || std::abs(s[2 * i + 1]) > 4000) return i;
  return s.size() / 2;
}

// The clip: a test picture, and a 1 kHz tone at half scale that starts at ONSET_S after silence.
movie make_movie(const std::string& dir) {
  movie m;
  std::string v = dir + "/v.h264", a = dir + "/a.aac", raw = dir + "/ref.raw";
  audio_run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(W) + "x" + std::to_string(H) +
            ":rate=30000/1001 -frames:v " + std::to_string(PICS) +
            " -c:v libx264 -threads 1 -preset veryfast -bf 2 -g 15 -x264-params aud=1 -pix_fmt yuv420p " + v);
  audio_run("ffmpeg -v error -y -f lavfi -i \"aevalsrc='if(gte(t," + std::to_string(ONSET_S) +
            "),0.5*sin(2*PI*1000*t),0)':s=48000\" -t " + std::to_string(AUDIO_S) +
            " -ac 2 -c:a aac -aac_pns 0 -b:a 128k -f adts " + a);
  audio_run("ffmpeg -v error -y -i " + a + " -f s16le " + raw);
  m.units = dsp_split_access_units(audio_read_file(v));
  m.frames = audio_split_adts(audio_read_file(a));
  m.ref_onset = first_loud(audio_read_s16(raw));
  return m;
}

enum { NO_REQUEST, SKIP, REPEAT };
struct movie_case {
  const char* name;
  int32_t jump;   // added to every stamp from JUMP_FRAME on
  int request;    // a skip or repeat request REQUEST_MS into the sound, as the output's release carries it
};
constexpr int REQUEST_MS = 1500;
void PrintTo(const movie_case& c, std::ostream* os) { *os << c.name; }

struct movie_run {
  movie in;
  int32_t jump = 0;
  int request = NO_REQUEST;
  // Results.
  std::vector<uint32_t> played_stamps;   // of the PCM frames the output took, in order
  sim_time_t first_picture = 0;          // when the DSP first showed a picture
  sim_time_t sound_start = 0;            // when the speaker played its first sample
  uint32_t shown_at_sound = 0;           // the decode time stamp then
  uint32_t late = 0, early = 0, frames_played = 0;
  int32_t av_offset = -1;
  int ended = -1;
  uint8_t final_dec = 0xff, final_out = 0xff;
  uint64_t second_played = 1;   // what the speaker played of the second playback before its start
  uint8_t second_out = 0xff;
  uint64_t second_after_start = 0;
  int wakes_at_sound[3] = {};   // the player's wake-ups (out, dec, movie) once the sound started
  int late_wakes[3] = {};       // those of a third playback whose frames all lie before its start
  uint64_t late_played = 1;     // and what the speaker played of it
  uint8_t late_dec = 0xff;      // the decoder's state after its start
};
movie_run g_movie;

int g_wakes[3];
void wake_out() { g_wakes[0]++; }
void wake_dec() { g_wakes[1]++; }
void wake_movie() { g_wakes[2]++; }

void movie_body() {
  movie_run& m = g_movie;
  static const audio_player_hooks hooks = {wake_out, wake_dec, wake_movie};
  audio_set_player_hooks(&hooks);
  // The video: the whole clip in the decode ring, announced at once.
  dsp_set_dec_obj_select(1);
  int vid = iavobj_create(512 * 1024, 0x4000);
  h264_decode_setup_req setup{};
  setup.obj_id = vid;
  if (set_h264_decode_setup(&setup) != 0) return;
  iavobj_flush_buffer(vid);
  uint32_t vstart = static_cast<uint32_t>(iavobj_get_bits_wp(vid));
  for (const std::vector<uint8_t>& u : m.in.units) {
    memcpy(dram_ptr(static_cast<uint32_t>(iavobj_get_bits_wp(vid))), u.data(), u.size());
    iavobj_write_bits(vid, static_cast<uint32_t>(u.size()));
  }
  iavobj_feed_decoder(vid, vstart, static_cast<uint32_t>(m.in.units.size()));
  // The sound: every frame with its stamp, the last flagged as the end.
  int aobj = iavobj_create(0x100000, 16 * 1024);
  for (size_t i = 0; i < m.in.frames.size(); i++) {
    const std::vector<uint8_t>& f = m.in.frames[i];
    uint32_t stamp = static_cast<uint32_t>(i * FRAME_TICKS + (i >= JUMP_FRAME ? m.jump : 0));
    put_frame(aobj, static_cast<uint32_t>(i + 1), stamp, f.data(), static_cast<uint32_t>(f.size()),
              i + 1 == m.in.frames.size());
  }
  // The player's audio start: the first video time stamp to play, the DSP's synchronised start there.
  audio_dec_set_start_pts(START_PTS);
  iav_req_audio_sync_start_at(START_PTS, 2 * PIC_TICKS);
  audio_dec_cfg c = audio_play_cfg(AUDIO_FMT_AAC, aobj, 0);
  audio_dec_setup(&c);
  audio_playback_wait_idle();
  audio_dec_start();
  h264_decode_req req{};
  req.num_frame_decode = PICS;
  start_h264_decode(&req);
  // Watched every millisecond: the first picture on show, the first sample at the speaker.
  dsp_decode_picture pic{};
  for (int t = 0; t < 3000 && !m.sound_start; t++) {
    if (!m.first_picture && dsp_decode_shown(&pic)) m.first_picture = sim_now();
    uint64_t played = audio_io_speaker_frames();
    if (played) {
      m.sound_start = sim_now() - played * SIM_S / 48000;
      m.shown_at_sound = dsp_get_dec_latest_pts_nolock();
    }
    dly_tsk(1);
  }
  m.av_offset = audio_ctrl.av_offset;
  std::copy(g_wakes, g_wakes + 3, m.wakes_at_sound);
  // The counts go with the output's reset at the end: read while the sound plays.
  bool requested = false;
  for (int t = 0; t < 8000; t++) {
    uint8_t st = 0;
    audio_out_get_state(&st);
    if (st == 1) break;
    if (!requested && sim_now() >= m.sound_start + REQUEST_MS * SIM_MS) {
      requested = true;
      if (m.request == SKIP) adec.skip_req = 1;
      if (m.request == REPEAT) adec.repeat_req = 1;
    }
    uint32_t stamp = aout.cur.w[1];
    if (stamp != 0xffffffffu && (m.played_stamps.empty() || m.played_stamps.back() != stamp))
      m.played_stamps.push_back(stamp);
    m.late = std::max(m.late, aout.late);
    m.early = std::max(m.early, aout.early);
    m.frames_played = std::max(m.frames_played, aout.frames_played);
    dly_tsk(1);
  }
  m.ended = audio_playback_wait_idle();
  audio_dec_get_state(&m.final_dec);
  audio_out_get_state(&m.final_out);
  audio_playback_stop_wait();
  // A second playback whose start time the video never reaches: its sound must wait for it.
  for (size_t i = 0; i < 40; i++) {
    const std::vector<uint8_t>& f = m.in.frames[i];
    put_frame(aobj, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i * FRAME_TICKS), f.data(),
              static_cast<uint32_t>(f.size()), false);
  }
  audio_dec_set_start_pts(0);
  iav_req_audio_sync_start_at(0x7fffffffu, PIC_TICKS);
  audio_dec_setup(&c);
  audio_playback_wait_idle();
  audio_dec_start();
  audio_playback_wait_running();
  uint64_t before = audio_io_speaker_frames();
  dly_tsk(300);
  m.second_played = audio_io_speaker_frames() - before;
  audio_out_get_state(&m.second_out);
  // Asked for where the video stands now, the sound comes at the next decode message.
  before = audio_io_speaker_frames();
  iav_req_audio_sync_start_at(dsp_get_dec_latest_pts_nolock(), PIC_TICKS);
  dly_tsk(300);
  m.second_after_start = audio_io_speaker_frames() - before;
  // Stopped as the player stops a running sound (the output fades out, then both go idle), a third
  // playback whose frames all lie before the video's start: no frame to start at.
  audio_out_stop();
  audio_playback_wait_idle();
  audio_playback_stop_wait();
  const uint32_t after_all = 40 * FRAME_TICKS + 10 * PIC_TICKS;
  for (size_t i = 0; i < 40; i++) {
    const std::vector<uint8_t>& f = m.in.frames[i];
    put_frame(aobj, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i * FRAME_TICKS), f.data(),
              static_cast<uint32_t>(f.size()), i == 39);
  }
  int wakes[3];
  std::copy(g_wakes, g_wakes + 3, wakes);
  audio_dec_set_start_pts(after_all);
  iav_req_audio_sync_start_at(after_all, PIC_TICKS);
  audio_dec_setup(&c);
  audio_playback_wait_idle();
  before = audio_io_speaker_frames();
  audio_dec_start();
  dly_tsk(500);
  m.late_played = audio_io_speaker_frames() - before;
  audio_dec_get_state(&m.late_dec);
  for (int k = 0; k < 3; k++) m.late_wakes[k] = g_wakes[k] - wakes[k];
}

class MovieSound : public testing::TestWithParam<movie_case> {};

TEST_P(MovieSound, StartsWithTheVideoAndCountsFramesOutOfStep) {
  const movie_case& mc = GetParam();
  std::string dir = audio_temp_dir();
  g_movie = movie_run{};
  g_movie.in = make_movie(dir);
  g_movie.jump = mc.jump;
  g_movie.request = mc.request;
  ASSERT_EQ(g_movie.in.units.size(), PICS);
  ASSERT_GT(g_movie.in.frames.size(), 180u);
  audio_fixture_options o;
  o.speaker = dir + "/spk.wav";
  o.dsp_boot = true;
  o.dsp_mode = 1;
  audio_fixture_boot(movie_body, o);
  drv_run_ms(9000);
  const movie_run& m = g_movie;
  EXPECT_EQ(m.ended, 0) << "the end of the sound brings both tasks back to idle";
  EXPECT_EQ(m.final_dec, 1);
  EXPECT_EQ(m.final_out, 1);
  ASSERT_NE(m.first_picture, 0u);
  ASSERT_NE(m.sound_start, 0u);
  // The synchronised start: the transmitter comes on while the video shows the requested picture (its
  // stamp exact in 90 kHz ticks, not one short of it, or the start would slip a picture).
  EXPECT_EQ(m.shown_at_sound, START_PTS);
  // The output's ring started in movie mode woke the player's wait for the movie's sound, once.
  EXPECT_EQ(m.wakes_at_sound[2], 1);
  EXPECT_EQ(m.wakes_at_sound[0], 0);
  EXPECT_EQ(m.wakes_at_sound[1], 0);
  // The first frame at or after the start: 24 x 1920 = 46080.
  EXPECT_EQ(m.av_offset, int32_t{24 * FRAME_TICKS - START_PTS});
  // The first sample at the speaker is the first frame's, due when the picture of its stamp shows.
  double first_due = double(m.first_picture) / SIM_S + (START_PTS + m.av_offset) / 90000.0;
  EXPECT_NEAR(double(m.sound_start) / SIM_S, first_due, 1024.0 / 48000);
  // The tone sounds when the picture of its time stamp shows, within one audio frame. A decoded sample
  // n carries the time stamp of its frame, n x 90000 / 48000 (the encoder's priming included).
  std::vector<int16_t> spk = audio_read_s16(dir + "/spk.wav");
  spk.erase(spk.begin(), spk.begin() + std::min<size_t>(spk.size(), 22));   // the 44-byte header
  size_t onset = first_loud(spk);
  ASSERT_LT(onset, spk.size() / 2);
  double heard = double(m.sound_start) / SIM_S + double(onset) / 48000;
  double shown = double(m.first_picture) / SIM_S + double(m.in.ref_onset) / 48000;
  EXPECT_NEAR(heard, shown, 1024.0 / 48000) << "tone at " << heard << " s, its picture at " << shown << " s";
  EXPECT_EQ(m.second_out, 2) << "the second playback runs";
  EXPECT_EQ(m.second_played, 0u) << "and its sound waits for the video";
  EXPECT_GT(m.second_after_start, 48000u * 2 / 10) << "until the video is there";
  // Without a frame at or after the video's start the decoder gives up its start (idle again) and its
  // word ends the player's wait for the movie's sound, once; nothing sounds.
  EXPECT_EQ(m.late_wakes[2], 1);
  EXPECT_EQ(m.late_wakes[0] + m.late_wakes[1], 0);
  EXPECT_EQ(m.late_dec, 1);
  EXPECT_EQ(m.late_played, 0u);
  EXPECT_TRUE(audio_printed("audio can't sync with video in 100 audio frames "));
  // Frames out of step with the video are counted on the side they are on.
  if (mc.request != NO_REQUEST) {
    // The decoder acts on the request once: a coded frame left out, or the current one decoded again.
    std::vector<uint32_t> odd;
    for (size_t i = 1; i < m.played_stamps.size(); i++)
      if (m.played_stamps[i] - m.played_stamps[i - 1] != 2 * FRAME_TICKS)
        odd.push_back(m.played_stamps[i] - m.played_stamps[i - 1]);
    EXPECT_EQ(odd, std::vector<uint32_t>{mc.request == SKIP ? 3 * FRAME_TICKS : FRAME_TICKS});
    EXPECT_GT(m.played_stamps.size(), 60u);
    EXPECT_EQ(audio_printed("ADEC APTS Drift"), mc.request == SKIP) << "a skipped frame is a step in the stamps";
  } else if (mc.jump == 0) {
    EXPECT_EQ(m.late, 0u);
    EXPECT_EQ(m.early, 0u);
    EXPECT_FALSE(printed_starting("AOUT APTS Drift"));
    EXPECT_FALSE(audio_printed("ADEC APTS Drift"));
  } else {
    uint32_t behind = mc.jump < 0 ? m.late : m.early, other = mc.jump < 0 ? m.early : m.late;
    EXPECT_GE(behind, 10u) << "every frame played behind the jump while the video runs";
    EXPECT_LE(behind, (g_movie.in.frames.size() - JUMP_FRAME) / 2 + 1);
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(printed_starting("AOUT APTS Drift")) << "the played stamps jump";
    EXPECT_TRUE(audio_printed("ADEC APTS Drift")) << "the decoded stamps jump";
  }
  audio_run("rm -rf " + dir);
}

const movie_case MOVIE_CASES[] = {{"in_step", 0, NO_REQUEST},
                                  {"audio_ahead", JUMP_TICKS, NO_REQUEST},
                                  {"audio_behind", -JUMP_TICKS, NO_REQUEST},
                                  {"skip_request", 0, SKIP},
                                  {"repeat_request", 0, REPEAT}};
INSTANTIATE_TEST_SUITE_P(Cases, MovieSound, testing::ValuesIn(MOVIE_CASES),
                         [](const testing::TestParamInfo<movie_case>& i) { return std::string(i.param.name); });

}   // namespace

// Ten seconds of the DSP model's 1280x720 29.97 fps H.264 (M 3, N 15, two groups an IDR period) with
// stereo AAC from the system's encoder, recorded as MP4 and as MOV on a card image, judged by
// ffprobe, ffmpeg (every picture's CRC equal to that of the model's own Annex B stream), mediainfo,
// GStreamer's qtdemux and fsck.fat. The model's stream is made once per build in a child process
// (one board per process) and kept beside the test binary.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <sstream>

#include "fat_image.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/avidemux.h"
#include "src/mw/format/avimux.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_system.h"
#include "tests/harness/file_bytes.h"
#include "tests/src/dsp/dsp_fixture.h"

namespace {

// Long enough that both tracks go round their descriptors (256 each) and the pictures round their 4 MB
// ring (7.5 MB at the rate).
constexpr uint32_t FRAMES = 300;         // 10.01 s at 29.97
constexpr uint32_t AUDIO_FRAMES = 469;   // 10.005 s of 48 kHz in frames of 1024: all end before the video
constexpr uint32_t BITRATE = 6000000;

// ---- the model's stream, made once ----

struct gen_state {
  FILE* out = nullptr;
  uint32_t frames = 0;
  bool done = false;
};
gen_state* g_gen = new gen_state;

void gen_body(VP_INT) {
  int id = iavobj_create(0x400000, 0x8000);
  dsp_start_sensor(2, 0, 1280, 720);   // 29.97
  h264_encode_setup_req setup{};
  setup.obj_id = id;
  setup.M = 3;
  setup.N = 15;
  setup.idr_interval = 2;
  setup.average_bitrate = BITRATE;
  setup.vbr_setting = 1;
  set_video_encode_info(&setup, 1);
  h264_encode_req enc{};
  enc.encode_duration = FRAMES;
  start_video_encode(&enc, 1);
  const iav_obj_t* o = iavobj_get(id);
  std::vector<uint8_t> frame;
  while (!g_gen->done) {
    while (iavobj_check_avail_desc(id) > 0) {
      bits_info_t b;
      memcpy(&b, dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(id, 1))), sizeof b);
      uint32_t size = bits_info_size(&b);
      if (size == BITS_INFO_EOS_SIZE) {
        g_gen->done = true;
        break;
      }
      frame.resize(size);
      uint32_t at = b.start;
      for (uint32_t i = 0; i < size; i++) {
        frame[i] = *static_cast<const uint8_t*>(dram_ptr(at));
        at = at >= o->bits_limit ? o->bits_base : at + 1;
      }
      uint32_t head[3] = {b.type_size & 7, b.time, size};
      fwrite(head, sizeof head, 1, g_gen->out);
      fwrite(frame.data(), 1, size, g_gen->out);
      g_gen->frames++;
      iavobj_remove_next_frame(id);
    }
    dly_tsk(20);
  }
}

std::string dsp_stream_path() { return iso_cache_dir() + "/dsp_720p_" + std::to_string(FRAMES) + ".frames"; }

// Runs the model in a child process unless the stream is there already; test processes that start
// together wait for the one that makes it.
bool make_dsp_stream_locked();
bool make_dsp_stream() {
  iso_cache_lock lock("dsp");
  return lock.fd >= 0 && make_dsp_stream_locked();
}
bool make_dsp_stream_locked() {
  std::string path = dsp_stream_path();
  if (FILE* f = fopen(path.c_str(), "rb")) {
    fclose(f);
    return true;
  }
  std::string tmp = path + "." + std::to_string(getpid());
  pid_t pid = fork();
  if (pid == 0) {
    g_gen->out = fopen(tmp.c_str(), "wb");
    if (!g_gen->out) _exit(2);
    dsp_fixture_options opt;
    opt.drivers = true;
    dsp_fixture_boot(gen_body, opt);
    for (int t = 0; t < 200 && !g_gen->done; t++) drv_run_ms(1000);
    fclose(g_gen->out);
    _exit(g_gen->done && g_gen->frames == FRAMES ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<iso_frame> load_dsp_stream(std::string* raw_path) {
  std::vector<iso_frame> out;
  FILE* f = fopen(dsp_stream_path().c_str(), "rb");
  if (!f) return out;
  std::string raw = dsp_stream_path() + ".264";
  bool write_raw = access(raw.c_str(), R_OK) != 0;
  std::string tmp = raw + "." + std::to_string(getpid());
  FILE* r = write_raw ? fopen(tmp.c_str(), "wb") : nullptr;
  uint32_t head[3];
  while (fread(head, sizeof head, 1, f) == 1) {
    iso_frame fr{std::vector<uint8_t>(head[2]), head[0], head[1]};
    if (fread(fr.bytes.data(), 1, head[2], f) != head[2]) break;
    if (r) fwrite(fr.bytes.data(), 1, fr.bytes.size(), r);
    out.push_back(std::move(fr));
  }
  fclose(f);
  if (r) {
    fclose(r);
    rename(tmp.c_str(), raw.c_str());
  }
  *raw_path = raw;
  return out;
}

struct clip_case {
  const char* name;
  const mw_format_ops_t* fmt;
  const char16_t* url;
  const char* file;
};

// The model's stream with the sound recorded as the clip's file (in the running camera), the clock's
// time at the open.
struct clip_recorded {
  int open = -1, last = 0, close = -1;
  uint32_t vcount = 0, acount = 0;
};
clip_recorded record_clip(const clip_case& c, const std::vector<iso_frame>& video, const std::vector<iso_frame>& audio,
                          calendar_time* at_open) {
  clip_recorded out;
  if (iav_pool_init(0x1000000) != 0) return out;
  iso_producer v, a;
  if (!v.make(4 * 1024 * 1024, 256) || !a.make(256 * 1024, 256)) return out;
  iso_recording m;
  m.setup(c.url, c.fmt, 1280, 720, 30000, 1001, 3, 15, 2);
  m.rec.video_bitrate = BITRATE;
  m.sound(48000, 2);
  m.rec.video_obj = v.ref();
  m.rec.audio_obj = a.ref();
  QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(at_open), 0);
  out.open = m.open();
  if (out.open != 0) return out;
  out.last = iso_feed_all(m, v, video, &a, &audio);
  out.vcount = m.rec.video_count;
  out.acount = m.rec.audio_count;
  out.close = m.close();
  iavobj_delete(v.id);
  iavobj_delete(a.id);
  return out;
}

class IsoMuxClip : public ::testing::TestWithParam<clip_case> {};

double entry(const std::string& probe, const std::string& key, int nth) {
  size_t at = 0;
  for (int i = 0; i <= nth; i++) {
    at = probe.find(key + "=", at);
    if (at == std::string::npos) return -1;
    at += key.size() + 1;
  }
  return atof(probe.c_str() + at);
}

TEST_P(IsoMuxClip, DspVideoAndAacPlayEverywhere) {
  const clip_case& c = GetParam();
  ASSERT_TRUE(make_dsp_stream());
  std::string raw;
  std::vector<iso_frame> video = load_dsp_stream(&raw);
  ASSERT_EQ(video.size(), FRAMES);
  std::vector<iso_frame> audio = iso_aac_frames(AUDIO_FRAMES, 48000, 2);
  ASSERT_EQ(audio.size(), AUDIO_FRAMES);
  std::string card = mw_make_card(std::string("iso_min_") + c.name + ".img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  clip_recorded rec;
  calendar_time at_open{};
  ASSERT_TRUE(mw_run_camera([&] { rec = record_clip(c, video, audio, &at_open); }, 300000));
  int open = rec.open, last = rec.last, close = rec.close;
  uint32_t vcount = rec.vcount, acount = rec.acount;
  EXPECT_EQ(open, 0);
  EXPECT_EQ(last, ISOMUX_ALL_ENDED);
  EXPECT_EQ(vcount, FRAMES);
  EXPECT_EQ(acount, AUDIO_FRAMES);
  EXPECT_EQ(close, 0);
  std::string host = iso_copy_out(card, c.file);
  ASSERT_FALSE(host.empty());
  iso_verdict j = iso_judge(host, "", true);
  EXPECT_EQ(j.probe_errors, "");
  const std::string& p = j.probe;
  EXPECT_NE(p.find("codec_name=h264\nwidth=1280\nheight=720"), std::string::npos) << p;
  EXPECT_NE(p.find("r_frame_rate=30000/1001"), std::string::npos) << p;
  EXPECT_NE(p.find("nb_frames=" + std::to_string(FRAMES)), std::string::npos) << p;
  EXPECT_NE(p.find("nb_read_packets=" + std::to_string(FRAMES)), std::string::npos) << p;
  EXPECT_NE(p.find("codec_name=aac\nsample_rate=48000\nchannels=2"), std::string::npos) << p;
  EXPECT_NE(p.find("nb_frames=" + std::to_string(AUDIO_FRAMES)), std::string::npos) << p;
  double vd = entry(p, "duration", 0), ad = entry(p, "duration", 1);
  EXPECT_NEAR(vd, FRAMES * 1001.0 / 30000, 1001.0 / 30000) << p;
  EXPECT_NEAR(ad, vd, 1001.0 / 30000) << p;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.decode_errors, "");
  std::string want = iso_raw_md5s(raw, true);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(j.md5s, want) << "the pictures are those of the model's elementary stream";
  // The movie's creation time is the camera's clock at open.
  char when[96];
  snprintf(when, sizeof when, "creation_time=%04d-%02d-%02dT%02d:%02d:", at_open.year, at_open.mon + 1, at_open.mday,
           at_open.hour, at_open.min);
  std::string tags;
  run_cmd("ffprobe -v error -show_entries format_tags=creation_time -of default=noprint_wrappers=1 '" + host + "'",
          &tags);
  EXPECT_NE(tags.find(when), std::string::npos) << tags << " vs " << when;
  std::string mi;
  if (run_cmd("command -v mediainfo >/dev/null") == 0) {
    EXPECT_EQ(run_cmd("mediainfo --Inform='Video;%Format% %Width%x%Height% %FrameCount%' '" + host + "'", &mi), 0);
    EXPECT_NE(mi.find("AVC 1280x720 " + std::to_string(FRAMES)), std::string::npos) << mi;
  }
  if (run_cmd("gst-inspect-1.0 qtdemux >/dev/null 2>&1") == 0) {
    std::string gst;
    EXPECT_EQ(run_cmd("gst-launch-1.0 -q filesrc location='" + host +
                          "' ! qtdemux name=d d.video_0 ! queue ! fakesink d.audio_0 ! queue ! fakesink",
                      &gst),
              0)
        << gst;
  }
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

const clip_case CLIPS[] = {
    {"mp4", &fmt_mp4mux_rec, u"d:\\MIN00001.MP4", "MIN00001.MP4"},
    {"mov", &fmt_movmux_rec, u"d:\\MIN00001.MOV", "MIN00001.MOV"},
};
INSTANTIATE_TEST_SUITE_P(Flavours, IsoMuxClip, ::testing::ValuesIn(CLIPS),
                         [](const auto& i) { return std::string(i.param.name); });

// Where a demuxer's searches and steps back landed for each picture f (shown at f frames), in a file
// at the start of its recording's time line and one later on it.
struct landing {
  uint32_t found, key, idr;
  uint64_t key_at, idr_at;
  uint32_t thumb[2], thumb_size[2];   // the thumbnail's sample and size read: the IDR and the I-or-IDR mode
};
constexpr uint64_t F = 3003, LATER = 10 * 90000;   // a file that starts 10 s into its recording

// Each picture's time search lands on it; the steps back, and the thumbnails when asked, on the latest
// I or IDR picture, and the latest IDR one, shown at or before it, with that picture's shown time. want
// and shown: each sample's type and shown time by ffprobe, decode order; sizes its size.
void expect_landings(const std::vector<uint32_t>& want, const std::vector<uint64_t>& shown,
                     const std::vector<uint32_t>& sizes, const std::vector<landing> (&lands)[2], bool idr_thumb) {
  for (int later = 0; later < 2; later++) {
    ASSERT_EQ(lands[later].size(), FRAMES);
    int missed = 0;
    for (uint32_t f = 0; f < FRAMES; f++) {
      uint32_t at = 0, key = 0, idr = 0;
      for (uint32_t n = 0; n < FRAMES; n++) {
        if (shown[n] == f * F) at = n;
        bool is_key = want[n] == ISO_FRM_IDR || want[n] == ISO_FRM_I;
        if (is_key && shown[n] <= f * F && shown[n] >= shown[key]) key = n;
        if (want[n] == ISO_FRM_IDR && shown[n] <= f * F && shown[n] >= shown[idr]) idr = n;
      }
      const landing& l = lands[later][f];
      bool ok = l.found == at && l.key == key && l.idr == idr && l.key_at == shown[key] && l.idr_at == shown[idr] &&
                (!idr_thumb || (l.thumb[0] == idr && l.thumb_size[0] == sizes[idr])) && l.thumb[1] == key &&
                l.thumb_size[1] == sizes[key];
      if (!ok && missed++ < 8)
        ADD_FAILURE() << (later ? "later file, " : "") << "picture " << f << ": found sample " << l.found << " want "
                      << at << ", key " << l.key << " at " << l.key_at << " want " << key << " at " << shown[key]
                      << ", IDR " << l.idr << " at " << l.idr_at << " want " << idr << " at " << shown[idr]
                      << ", thumbnails " << l.thumb[0] << " and " << l.thumb[1] << " (" << l.thumb_size[0] << " and "
                      << l.thumb_size[1] << " bytes) want " << idr << " and " << key;
    }
    EXPECT_EQ(missed, 0);
  }
}

// Each demuxer's calls on a reading of the clip: the parsed file, its window set up; a picture's type
// word and time; the search for picture f's time (the ISO demuxer's times are a frame's start, the AVI
// demuxer's its end) with the reorder delay, the step back and the thumbnails at that time.
struct iso_bpic {
  using parsed = iso_parsed;
  static int init(parsed& p) { return init_mem(&p.c, &p.r, 1); }
  static uint32_t word(parsed& p, uint32_t n) { return iso_vword(&p.c, &p.r, n); }
  static uint64_t pts(parsed& p, uint32_t n) { return iso_vpts(&p.c, &p.r, n); }
  static int search(parsed& p, uint64_t off, uint32_t f, uint64_t delay) {
    return time_search(&p.c, &p.r, off + f * F + delay, 1);
  }
  static int prev(parsed& p, int kind) { return point_to_prev_frm_typ(&p.c, &p.r, kind); }
  static bool thumbs(parsed& p, uint64_t off, uint32_t f, landing* l) {
    for (int mode : {1, 2}) {
      const uint64_t t = off + f * F;
      if (fmt_isodemux_idr_thumb(&p.c, &p.r, t, mode) != 0) return false;
      l->thumb[mode - 1] = t ? p.r.vno : 0;   // the time 0 is the file's first sample
      l->thumb_size[mode - 1] = p.r.thm_size - p.c.sps_len - p.c.pps_len - 8;
    }
    return true;
  }
};
struct avi_bpic {
  using parsed = avi_parsed;
  static int init(parsed& p) { return fmt_avidemux_init_mem(&p.c, &p.r, 1); }
  static uint32_t word(parsed& p, uint32_t n) { return avi_vword(&p.c, &p.r, n); }
  static uint64_t pts(parsed& p, uint32_t n) { return avi_vpts(&p.c, &p.r, n); }
  static int search(parsed& p, uint64_t off, uint32_t f, uint64_t delay) {
    return fmt_avidemux_time_search(&p.c, &p.r, off + (f + 1) * F + delay, 1);
  }
  static int prev(parsed& p, int kind) { return fmt_avidemux_prev_frame(&p.c, &p.r, kind); }
  static bool thumbs(parsed& p, uint64_t off, uint32_t f, landing* l) {
    if (fmt_avidemux_thumb(&p.c, &p.r, off + (f + 1) * F) != 0) return false;
    l->thumb[1] = p.r.vno;
    l->thumb_size[1] = p.r.thm_jpeg_size;
    return true;
  }
};

// Records the clip in the running camera and reads it twice through the demuxer D: at the start of
// its recording's time line and 10 s later on it. Each picture's type word (the first reading) and
// time less the delay and a frame; for each picture where its search and steps back land.
template <class D>
struct bpic_reading {
  std::vector<uint32_t> words;
  std::vector<uint64_t> times[2];
  std::vector<landing> lands[2];
  uint64_t delay = 0;
  void read(const clip_case& clip, const std::vector<iso_frame>& video, const std::vector<iso_frame>& audio) {
    calendar_time at_open{};
    ASSERT_EQ(record_clip(clip, video, audio, &at_open).close, 0);
    iso_producer thumbs;   // the ring a thumbnail's picture is put in (not committed)
    ASSERT_TRUE(thumbs.make(1024 * 1024, 16));
    for (int later = 0; later < 2; later++) {
      typename D::parsed p;
      p.open(clip.url);
      ASSERT_EQ(p.rc, 0);
      uint64_t off = later ? LATER : 0;
      p.r.vdts_off = p.r.audio_pts_base = off;
      ASSERT_EQ(D::init(p), 0);
      ASSERT_EQ(p.r.video_count, FRAMES);
      delay = fmt_reorder_delay(&p.r);
      for (uint32_t n = 0; n < FRAMES; n++) {
        if (!later) words.push_back(D::word(p, n));
        times[later].push_back(D::pts(p, n) - off - F - delay);
      }
      for (uint32_t f = 0; f < FRAMES; f++) {
        landing l{};
        for (int kind : {2, 1}) {
          ASSERT_EQ(D::search(p, off, f, delay), 0) << f;
          l.found = p.r.vno;
          ASSERT_EQ(D::prev(p, kind), 0) << f;
          (kind == 2 ? l.key : l.idr) = p.r.vno;
          (kind == 2 ? l.key_at : l.idr_at) = fmt_landed_time(&p.r) - off;
        }
        p.r.video_obj = thumbs.ref();
        ASSERT_TRUE(D::thumbs(p, off, f, &l)) << f;
        lands[later].push_back(l);
      }
    }
    iavobj_delete(thumbs.id);
  }
  // The model's stream recorded as the clip on a card of its own, read; host: the file copied out.
  void run(const clip_case& clip, const char* card_name, std::string* host) {
    ASSERT_TRUE(make_dsp_stream());
    std::string raw;
    std::vector<iso_frame> video = load_dsp_stream(&raw);
    ASSERT_EQ(video.size(), FRAMES);
    std::vector<iso_frame> audio = iso_aac_frames(AUDIO_FRAMES, 48000, 2);
    std::string card = mw_make_card(card_name, 64);
    ASSERT_EQ(mw_insert_card(card), 0);
    ASSERT_TRUE(mw_run_camera([&] { read(clip, video, audio); }, 300000));
    EXPECT_EQ(delay, 2 * F);
    ASSERT_EQ(words.size(), FRAMES);
    *host = iso_copy_out(card, clip.file);
    ASSERT_FALSE(host->empty());
  }
  // Against ffprobe's types and shown times of the pictures (decode order) and their sizes.
  void expect(const std::vector<uint32_t>& want, const std::vector<uint64_t>& shown, const std::vector<uint32_t>& sizes,
              bool idr_thumb) const {
    ASSERT_EQ(want.size(), FRAMES);
    int bad = 0;
    for (uint32_t n = 0; n < FRAMES; n++) {
      const uint32_t type = words[n] >> 29;
      bool ok = type == want[n] && times[0][n] == shown[n] && times[1][n] == shown[n];
      if (!ok && bad++ < 8)
        ADD_FAILURE() << "picture " << n << ": type " << type << " ffprobe's " << want[n] << ", time " << times[0][n]
                      << " (later file " << times[1][n] << ") ffprobe's " << shown[n];
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(std::count(want.begin(), want.end(), FMT_FRM_IDR), 10);
    EXPECT_EQ(std::count(want.begin(), want.end(), FMT_FRM_I), 10);
    EXPECT_EQ(std::count(want.begin(), want.end(), FMT_FRM_B), 190);
    expect_landings(want, shown, sizes, lands, idr_thumb);
  }
};

// The demuxer on the model's recording with B pictures (M 3, N 15, an IDR picture every 30, open
// groups): every sample's frame type is ffprobe's picture type (IDR by its slice), its time less the
// reorder delay ffprobe's time, also in a file later on its recording's time line. A time search for
// each picture's shown time lands on that picture; the step back for speed 1 (an I or IDR picture)
// and for the IDR-only speeds lands on the latest key picture shown at or before it, and names that
// picture's shown time: the play and its sound start there. A thumbnail asked for at a picture's shown
// time is that latest I or IDR picture (mode 2), or the latest IDR one (mode 1).
TEST(IsoDemuxBPictures, TheModelsRecordingIsTypedTimedAndEnteredAtItsKeyPictures) {
  bpic_reading<iso_bpic> got;
  std::string host;
  ASSERT_NO_FATAL_FAILURE(
      got.run({"bpic", &fmt_mp4mux_rec, u"d:\\BPIC0001.MP4", "BPIC0001.MP4"}, "iso_bpic.img", &host));
  // ffprobe's view: each packet in decode order with its time, and each picture's type by its time.
  std::string pk, fr, tb;
  run_cmd("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" + host + "'", &tb);
  ASSERT_EQ(tb.rfind("1/", 0), 0u) << tb;
  const uint64_t scale = std::stoull(tb.substr(2));
  run_cmd("ffprobe -v error -select_streams v:0 -show_entries packet=pts,size,pos -of csv=p=0 '" + host + "'", &pk);
  // A picture's type and time do not depend on the deblocking filter, which the probe skips (a fifth of its decode).
  run_cmd("ffprobe -v error -skip_loop_filter all -select_streams v:0 -show_entries frame=pts,pict_type -of csv=p=0 '" +
              host + "'",
          &fr);
  std::map<uint64_t, char> type_at;
  std::istringstream fl(fr), pl(pk);
  for (std::string line; std::getline(fl, line);) {
    uint64_t pts = 0;
    char type = 0;
    if (sscanf(line.c_str(), "%" SCNu64 ",%c", &pts, &type) == 2) type_at[pts * 90000 / scale] = type;
  }
  std::vector<uint8_t> file = file_bytes(host);
  std::vector<uint32_t> want;
  std::vector<uint64_t> shown;   // each sample's shown time, decode order
  std::vector<uint32_t> sizes;
  for (std::string line; std::getline(pl, line);) {
    uint64_t pts = 0, pos = 0, size = 0;
    if (sscanf(line.c_str(), "%" SCNu64 ",%" SCNu64 ",%" SCNu64, &pts, &size, &pos) != 3) continue;
    uint64_t t = pts * 90000 / scale;
    char type = type_at.count(t) ? type_at[t] : '?';
    want.push_back(iso_idr_sample(file, pos, size) ? ISO_FRM_IDR
                   : type == 'I'                   ? ISO_FRM_I
                   : type == 'P'                   ? ISO_FRM_P
                   : type == 'B'                   ? ISO_FRM_B
                                                   : 0);
    shown.push_back(t);
    sizes.push_back(static_cast<uint32_t>(size));
  }
  got.expect(want, shown, sizes, true);
}

// Whether the chunk at pos (its header included) holds an IDR slice (Annex B, as the AVI keeps it).
bool annexb_idr_chunk(const std::vector<uint8_t>& file, size_t pos, size_t size) {
  for (size_t p = pos; p + 3 < pos + size + 8 && p + 3 < file.size(); p++)
    if (file[p] == 0 && file[p + 1] == 0 && file[p + 2] == 1 && (file[p + 3] & 0x1F) == 5) return true;
  return false;
}

// The AVI demuxer on the same recording as an AVI (the camera records AVI with the same GOP modes):
// every picture's type is ffprobe's, its time less the reorder delay the time it is shown at (ffprobe's
// decoder gives the pictures in the order of show), also in a file later on its recording's time line.
// A time search for each picture's time (the AVI demuxer's times are the ends of the pictures' frames)
// with the delay lands on it; the steps back, and the thumbnail at that time (without the delay), land
// on the latest key picture shown at or before it, and the step back names that picture's shown time.
TEST(AviDemuxBPictures, TheModelsRecordingIsTypedTimedAndEnteredAtItsKeyPictures) {
  bpic_reading<avi_bpic> got;
  std::string host;
  ASSERT_NO_FATAL_FAILURE(
      got.run({"bpic", &fmt_avimux_rec, u"d:\\BPIC0001.AVI", "BPIC0001.AVI"}, "avi_bpic.img", &host));
  // ffprobe's view: the packets in decode order with their places in the file, the pictures in the
  // order of show with the place of the packet each came from and its type.
  std::string pk, fr;
  run_cmd("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 '" + host + "'", &pk);
  // (the deblocking filter skipped: it changes no picture's type or packet)
  run_cmd(
      "ffprobe -v error -skip_loop_filter all -select_streams v:0 -show_entries frame=pkt_pos,pict_type -of csv=p=0 '" +
          host + "'",
      &fr);
  std::map<uint64_t, std::pair<uint64_t, char>> shown_at;   // packet place: the picture's place in the show, type
  std::istringstream fl(fr), pl(pk);
  uint64_t order = 0;
  for (std::string line; std::getline(fl, line);) {
    uint64_t pos = 0;
    char type = 0;
    if (sscanf(line.c_str(), "%" SCNu64 ",%c", &pos, &type) == 2) shown_at[pos] = {order++, type};
  }
  EXPECT_EQ(order, FRAMES);
  std::vector<uint8_t> file = file_bytes(host);
  std::vector<uint32_t> want, sizes;
  std::vector<uint64_t> shown;
  for (std::string line; std::getline(pl, line);) {
    uint64_t size = 0, pos = 0;
    if (sscanf(line.c_str(), "%" SCNu64 ",%" SCNu64, &size, &pos) != 2) continue;
    auto it = shown_at.find(pos);
    ASSERT_NE(it, shown_at.end()) << "no picture from the packet at " << pos;
    char type = it->second.second;
    want.push_back(annexb_idr_chunk(file, pos, size) ? AVI_FRM_IDR
                   : type == 'I'                     ? AVI_FRM_I
                   : type == 'P'                     ? AVI_FRM_P
                   : type == 'B'                     ? AVI_FRM_B
                                                     : 0);
    shown.push_back(it->second.first * F);
    sizes.push_back(static_cast<uint32_t>(size));
  }
  got.expect(want, shown, sizes, false);
}

}   // namespace

// The AVI demuxer on the camera's own AVI files: the parse against ffprobe, speed-1 feeding against
// ffmpeg's decode of the file, and the files it must refuse (another writer's AVI, an interrupted
// recording, chunks too small for the fields read from them).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/avidemux.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/avimux.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"

namespace {

const char* const DEMUX_GOP = "keyint=30:bframes=0";

// Records CLIP0001.AVI in the running camera: 90 frames (an IDR frame a second), AAC, ten text samples a second
// apart; close is skipped when asked (an interrupted recording).
void record_clip(const std::vector<iso_frame>& frames, const std::vector<iso_frame>& aac, bool close = true) {
  iso_producer v, a, g;
  ASSERT_TRUE(v.make(512 * 1024, 128));
  ASSERT_TRUE(a.make(64 * 1024, 128));
  ASSERT_TRUE(g.make(16 * 1024, 32));
  iso_recording m;
  m.setup(u"d:\\CLIP0001.AVI", &fmt_avimux_rec, 320, 240, 30000, 1001, 1, 30, 1);
  m.rec.no_time_origin = 0;
  m.rec.video_obj = v.ref();
  m.sound(48000, 2);
  m.rec.audio_obj = a.ref();
  for (uint32_t k = 0; k < 3; k++) {
    std::string t = "$GPRMC," + std::to_string(100000 + k) + ".00,A";
    ASSERT_TRUE(g.put(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), 0, k * 90000));
  }
  ASSERT_TRUE(g.put_eos());
  m.rec.misc_count = 1;
  m.rec.misc[0].obj = g.ref();
  m.rec.misc[0].handler = 0x67707364;   // 'gpsd'
  m.rec.misc[0].ticks = 90000;
  ASSERT_EQ(m.open(), 0);
  EXPECT_EQ(iso_feed_all(m, v, frames, &a, &aac), AVIMUX_ALL_ENDED);
  if (close) {
    ASSERT_EQ(m.close(), 0);
  } else {
    mw_stream_fio.close(m.out);
  }
}

struct drained {
  uint32_t frame, pts, flags;
  std::vector<uint8_t> bytes;
};
void drain_descs(const iso_producer& p, std::vector<drained>& out) {
  while (iavobj_check_avail_desc(p.id) > 0) {
    auto* d = static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(iavobj_peek_next_frame(p.id, 1))));
    drained x{d[0], d[1], d[3] & 0xFF, {}};
    for (uint32_t i = 0; i < d[3] >> 8; i++)
      x.bytes.push_back(*static_cast<uint8_t*>(dram_ptr(p.base + (d[2] - p.base + i) % p.ring)));
    out.push_back(x);
    iavobj_remove_next_frame(p.id);
  }
}
void drain_bits(const iso_producer& v, std::vector<uint8_t>& out) {
  auto rp = static_cast<uint32_t>(iavobj_get_bits_rp(v.id)), wp = static_cast<uint32_t>(iavobj_get_bits_wp(v.id));
  uint32_t n = (wp - rp + v.ring) % v.ring;
  for (uint32_t i = 0; i < n; i++) out.push_back(*static_cast<uint8_t*>(dram_ptr(v.base + (rp - v.base + i) % v.ring)));
  if (n) iavobj_dsp_update_bits_rp(v.id, n);
}

// The fed video without the demuxer's own 22-byte time units, and how many there were.
std::vector<uint8_t> without_time_units(const std::vector<uint8_t>& b, int* times) {
  std::vector<uint8_t> out;
  *times = 0;
  for (size_t p = 0; p < b.size();) {
    if (p + 5 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1 && b[p + 4] == 0x7A) {
      (*times)++;
      p += 22;
      continue;
    }
    out.push_back(b[p++]);
  }
  return out;
}

std::string md5s_of(const std::string& cmd) {
  std::string out, md5s;
  run_cmd(cmd, &out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') md5s += line.substr(line.rfind(',') + 1) + "\n";
  return md5s;
}

// Speed 1 feeds what the file holds: the video ring's bytes, time units taken out, decode to the
// file's pictures as ffmpeg decodes them; the sound ring holds every AAC chunk in order with its
// stamp and the last one marked; the text ring the three samples. The parse reads what ffprobe does.
TEST(AviDemuxFeed, SpeedOneFeedsThePicturesSoundAndTextOfTheFile) {
  std::string card = mw_make_card("avidemux_feed.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, DEMUX_GOP, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(141, 48000, 2);
  ASSERT_EQ(frames.size(), 90u);
  std::vector<uint8_t> video;
  std::vector<drained> audio, text;
  uint32_t vcount = 0, acount = 0, keys = 0, types[5] = {};
  int rc = -2, last = 0;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        record_clip(frames, aac);
        iso_producer v, a, g;
        ASSERT_TRUE(v.make(128 * 1024, 16));
        ASSERT_TRUE(a.make(32 * 1024, 32));
        ASSERT_TRUE(g.make(4 * 1024, 8));
        avi_parsed p;
        p.open(u"d:\\CLIP0001.AVI");
        rc = p.rc;
        ASSERT_EQ(rc, 0);
        p.r.video_obj = v.ref();
        p.r.audio_obj = a.ref();
        p.r.misc[0].obj = g.ref();
        mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &p.r, &p.c};
        p.r.video_pts = 0;
        p.r.audio_pts = static_cast<uint64_t>(p.r.video_frame_ticks / 2);
        vcount = p.r.video_count;
        acount = p.r.audio_count;
        keys = static_cast<uint32_t>(p.c.key_count);
        for (int calls = 0; calls < 2000; calls++) {
          last = fmt_avidemux_rec.process(&ctx, FMT_OP_FORWARD, 8, 0);
          drain_bits(v, video);
          drain_descs(a, audio);
          drain_descs(g, text);
          if (calls == 0)
            for (uint32_t n = 0; n < vcount && n < 90; n++) types[avi_frame_type(avi_vword(&p.c, &p.r, n)) % 5]++;
          if (last < 0 || (p.r.video_pts == ~uint64_t{0} && p.r.audio_pts == ~uint64_t{0})) break;
        }
        ctx.instance = nullptr;
      },
      300000));
  EXPECT_GE(last, 0);
  EXPECT_EQ(vcount, 90u);
  EXPECT_EQ(keys, 3u);
  std::string host = iso_copy_out(card, "CLIP0001.AVI");
  // Frame types as ffprobe reads them from the pictures.
  std::string probe;
  run_cmd("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,key_frame -of csv=p=0 '" + host +
              "' | grep , | cut -d, -f1,2 | sort | uniq -c | awk '{print $1, $2}'",
          &probe);
  EXPECT_EQ(probe, "87 0,P\n3 1,I\n");
  EXPECT_EQ(types[AVI_FRM_P], 87u);
  EXPECT_EQ(types[AVI_FRM_IDR], 3u);
  int times = 0;
  std::vector<uint8_t> es = without_time_units(video, &times);
  EXPECT_EQ(times, 3) << "one time unit before each key frame";
  std::string es_path = scratch_dir() + "/fed.264";
  std::ofstream(es_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(es.data()), static_cast<std::streamsize>(es.size()));
  std::string want = md5s_of("ffmpeg -v error -i '" + host + "' -map 0:v -f framemd5 -");
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 90);
  EXPECT_EQ(md5s_of("ffmpeg -v error -f h264 -i '" + es_path + "' -f framemd5 -"), want);
  ASSERT_EQ(audio.size(), acount);
  std::vector<uint8_t> all;
  for (uint32_t k = 0; k < acount; k++) {
    EXPECT_EQ(audio[k].frame, k);
    EXPECT_EQ(audio[k].pts, k * 1920 + 1501) << k;
    EXPECT_EQ(audio[k].flags, k + 1 == acount ? 1u : 0u) << k;
    all.insert(all.end(), audio[k].bytes.begin(), audio[k].bytes.end());
  }
  // The chunks are the recorded AAC frames without their ADTS headers.
  std::vector<uint8_t> want_audio;
  for (uint32_t k = 0; k < acount; k++) {
    const std::vector<uint8_t>& f = aac[k].bytes;
    size_t skip = (f[1] & 1) ? 7 : 9;
    want_audio.insert(want_audio.end(), f.begin() + static_cast<long>(skip), f.end());
  }
  EXPECT_EQ(mw_md5(all), mw_md5(want_audio));
  ASSERT_EQ(text.size(), 3u);
  for (uint32_t k = 0; k < 3; k++)
    EXPECT_EQ(std::string(text[k].bytes.begin(), text[k].bytes.end()),
              "$GPRMC," + std::to_string(100000 + k) + ".00,A");
}

struct refusal {
  const char* name;
  const char* why;
};

// Files the demuxer must not play: another writer's AVI (no private chunk), a recording cut before
// its close (media chunks at the top level), and the camera's own file with one field made to lie:
// a stream header too small for its fields, more key frames than frames, a thumbnail box smaller
// than the picture fields read from it, a PCM format without bits per sample. Each is not valid,
// and process ends both streams.
TEST(AviDemuxRefuses, OtherWritersInterruptedAndLyingFilesAreNotValid) {
  std::string card = mw_make_card("avidemux_refuse.img", 64);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, DEMUX_GOP, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(141, 48000, 2);
  ASSERT_EQ(frames.size(), 90u);
  // Another writer's AVI of the same stream.
  std::string raw = scratch_dir() + "/other.264", other = scratch_dir() + "/OTHER.AVI";
  {
    std::ofstream f(raw, std::ios::binary);
    for (const iso_frame& x : frames) f.write(reinterpret_cast<const char*>(x.bytes.data()), x.bytes.size());
  }
  ASSERT_EQ(run_cmd("ffmpeg -v error -y -f h264 -i '" + raw + "' -c copy '" + other + "'"), 0);
  ASSERT_EQ(run_cmd("mcopy -o -i '" + card + "' '" + other + "' ::/OTHER.AVI"), 0);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<std::string> names = {"OTHER.AVI", "CUT.AVI", "STRH.AVI", "KEYS.AVI", "PCM.AVI"};
  std::vector<int> results;
  std::vector<int> process_rc;
  std::vector<uint8_t> good;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        record_clip(frames, aac);
        // The good file's bytes, and lying copies of it written beside it.
        mw_stream_ctx_t* s = mw_stream_get_context();
        ASSERT_EQ(mw_stream_fio.open(s, u"d:\\CLIP0001.AVI", u"r"), 0);
        good.resize(static_cast<size_t>(mw_stream_fio.getlength(s)));
        ASSERT_EQ(mw_stream_fio.read(s, static_cast<int32_t>(good.size()), good.data()), static_cast<int>(good.size()));
        mw_stream_fio.close(s);
        auto find = [&](const char* four, size_t from = 0) {
          for (size_t i = from; i + 4 <= good.size(); i++)
            if (memcmp(good.data() + i, four, 4) == 0) return i;
          return size_t{0};
        };
        auto write_as = [&](const char16_t* name, const std::vector<uint8_t>& b) {
          ASSERT_EQ(mw_stream_fio.open(s, name, u"w"), 0);
          ASSERT_EQ(mw_stream_fio.write(s, static_cast<int32_t>(b.size()), b.data()), static_cast<int>(b.size()));
          mw_stream_fio.close(s);
        };
        std::vector<uint8_t> b = good;
        size_t strh = find("strh");
        b[strh + 4] = 40;   // below the 44 bytes read from it
        write_as(u"d:\\STRH.AVI", b);
        b = good;
        size_t k = find("kfrm");
        b[k + 7] = 200;   // 200 key frames in a file of 90
        write_as(u"d:\\KEYS.AVI", b);
        b = good;
        size_t strf = find("strf", find("auds"));
        b[strf + 8] = 1;   // PCM
        b[strf + 9] = 0;
        b[strf + 8 + 14] = 0;   // no bits per sample
        write_as(u"d:\\PCM.AVI", b);
        mw_stream_rel_context(s);
        // An interrupted recording: the muxer's chunks without its close.
        iso_recording cut;
        (void)cut;
        for (const std::string& n : names) {
          if (n == "CUT.AVI") {
            // The good file's media chunks alone, as a recording cut before its close leaves them.
            size_t movi = find("movi");
            size_t first = find("00dc", movi);
            write_as(u"d:\\CUT.AVI", std::vector<uint8_t>(good.begin() + static_cast<long>(first), good.end()));
          }
          std::u16string url = u"d:\\";
          for (char ch : n) url += static_cast<char16_t>(ch);
          avi_parsed p;
          p.open(url.c_str());
          results.push_back(p.rc);
          mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &p.r, &p.c};
          process_rc.push_back(fmt_avidemux_rec.process(&ctx, FMT_OP_FORWARD, 8, 0) == -1 &&
                                       p.r.video_pts == ~uint64_t{0} && p.r.audio_pts == ~uint64_t{0}
                                   ? 1
                                   : 0);
          ctx.instance = nullptr;
        }
      },
      300000));
  ASSERT_EQ(results.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(results[i], -1) << names[i];
    EXPECT_EQ(process_rc[i], 1) << names[i];
  }
}

// Positioning: a thumbnail at time 0 is the file's first frame and needs no index memory; a time
// search lands on the frame shown at that time, with the sound behind it, which resumes from there;
// a thumbnail at a time is the I or IDR frame before it.
TEST(AviDemuxSeek, ThumbnailsAndTimeSearchLandOnTheirFrames) {
  std::string card = mw_make_card("avidemux_seek.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, DEMUX_GOP, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(141, 48000, 2);
  ASSERT_EQ(frames.size(), 90u);
  std::vector<uint8_t> thumb0, thumb45;
  bool mem_after_thumb0 = true;
  uint32_t vno_after_search = 0, ano_after_search = 0;
  int rc_thumb0 = -2, rc_search = -2, rc_thumb45 = -2, rc_resume = -2;
  std::vector<drained> resumed;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        record_clip(frames, aac);
        iso_producer v, a;
        ASSERT_TRUE(v.make(512 * 1024, 16));
        ASSERT_TRUE(a.make(64 * 1024, 64));
        avi_parsed p;
        p.open(u"d:\\CLIP0001.AVI");
        ASSERT_EQ(p.rc, 0);
        p.r.video_obj = v.ref();
        p.r.audio_obj = a.ref();
        mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &p.r, &p.c};
        rc_thumb0 = fmt_avidemux_rec.process(&ctx, FMT_OP_THUMB, 0, 0);
        mem_after_thumb0 = p.r.idx_mem != nullptr;
        drain_bits(v, thumb0);
        uint64_t t45 = 46ull * 3003;   // frame 45 is shown a frame after its decode time
        rc_search = fmt_avidemux_rec.process(&ctx, FMT_OP_TIME_SEARCH_FW, static_cast<uintptr_t>(t45), 0);
        vno_after_search = p.r.vno;
        ano_after_search = p.r.ano;
        rc_resume = fmt_avidemux_rec.process(&ctx, FMT_OP_RESUME_AUDIO, static_cast<uintptr_t>(t45), 0);
        drain_descs(a, resumed);
        rc_thumb45 = fmt_avidemux_rec.process(&ctx, FMT_OP_THUMB, static_cast<uintptr_t>(t45), 0);
        drain_bits(v, thumb45);
        ctx.instance = nullptr;
      },
      300000));
  EXPECT_EQ(rc_thumb0, 0);
  EXPECT_FALSE(mem_after_thumb0) << "time 0 needs no index memory";
  auto holds = [](const std::vector<uint8_t>& got, const std::vector<uint8_t>& frame) {
    // The ring starts on a 32-byte boundary; the chunk's 0-3 padding zeros follow the frame.
    auto at = std::search(got.begin(), got.end(), frame.begin(), frame.end());
    return at != got.end() && at - got.begin() < 32;
  };
  EXPECT_TRUE(holds(thumb0, frames[0].bytes));
  EXPECT_EQ(rc_search, 0);
  EXPECT_EQ(vno_after_search, 45u);
  EXPECT_EQ(ano_after_search, static_cast<uint32_t>(46.0 * 3003 / 1920 + 1.0));
  // Sound resumes at the searched time with 50 chunks after it.
  EXPECT_EQ(rc_resume, 0);
  ASSERT_EQ(resumed.size(), 51u);
  EXPECT_EQ(resumed.front().frame, ano_after_search);
  EXPECT_EQ(resumed.back().frame, ano_after_search + 50);
  EXPECT_EQ(rc_thumb45, 0);
  EXPECT_TRUE(holds(thumb45, frames[30].bytes)) << "the IDR frame before frame 45";
}

// Scans over key frames: fast forward at twice N x idr_interval feeds every second IDR frame, in
// file order; backward at N from the end feeds every I and IDR frame newest first, each behind its
// time unit and followed by an end of sequence, and ends the stream at frame 0. The text samples
// (one a second) follow backward play from the IDR frames: at N every second one from the play
// position back (the samples a frame passes, plus one), at speed 1 every one, newest first; the
// walk stops at the first sample, which it reaches last.
TEST(AviDemuxScan, KeyFrameScansFeedTheirFramesInTheirOrder) {
  std::string card = mw_make_card("avidemux_scan.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, DEMUX_GOP, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(141, 48000, 2);
  ASSERT_EQ(frames.size(), 90u);
  std::vector<uint8_t> fwd, bwd, slow;
  std::vector<drained> texts[3];
  bool fwd_ended = false, bwd_ended = false;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        record_clip(frames, aac);
        for (int pass = 0; pass < 3; pass++) {
          iso_producer v, g;
          ASSERT_TRUE(v.make(512 * 1024, 16));
          ASSERT_TRUE(g.make(16 * 1024, 32));
          avi_parsed p;
          p.open(u"d:\\CLIP0001.AVI");
          ASSERT_EQ(p.rc, 0);
          p.r.video_obj = v.ref();
          p.r.misc[0].obj = g.ref();
          mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &p.r, &p.c};
          std::vector<uint8_t>& out = pass == 0 ? fwd : pass == 1 ? bwd : slow;
          uint32_t mode = pass == 0 ? FMT_OP_FWD_SCAN + 60 : FMT_OP_BWD_SCAN + (pass == 1 ? 30 : 1);
          if (pass > 0) {
            uint64_t last = 90ull * 3003;
            ASSERT_EQ(fmt_avidemux_rec.process(&ctx, FMT_OP_TIME_SEARCH_BW, static_cast<uintptr_t>(last), 0), 0);
            ASSERT_EQ(fmt_avidemux_rec.process(&ctx, FMT_OP_SPEED_BW, mode & 0xFFFF, 0), 0);
          }
          for (int calls = 0; calls < 100 && p.r.video_pts != ~uint64_t{0}; calls++) {
            if (fmt_avidemux_rec.process(&ctx, mode, 8, 0) < 0) break;
            drain_bits(v, out);
            if (pass > 0) drain_descs(g, texts[pass]);
          }
          if (pass < 2) (pass == 0 ? fwd_ended : bwd_ended) = p.r.video_pts == ~uint64_t{0};
          ctx.instance = nullptr;
        }
      },
      300000));
  auto where = [](const std::vector<uint8_t>& got, const std::vector<uint8_t>& frame) {
    auto at = std::search(got.begin(), got.end(), frame.begin(), frame.end());
    return at == got.end() ? -1L : static_cast<long>(at - got.begin());
  };
  int times = 0;
  without_time_units(fwd, &times);
  EXPECT_EQ(times, 2);
  EXPECT_TRUE(fwd_ended);
  EXPECT_GE(where(fwd, frames[0].bytes), 0);
  EXPECT_GT(where(fwd, frames[60].bytes), where(fwd, frames[0].bytes));
  EXPECT_EQ(where(fwd, frames[30].bytes), -1) << "every second IDR frame";
  without_time_units(bwd, &times);
  EXPECT_EQ(times, 3);
  EXPECT_TRUE(bwd_ended);
  long b60 = where(bwd, frames[60].bytes), b30 = where(bwd, frames[30].bytes), b0 = where(bwd, frames[0].bytes);
  EXPECT_GE(b60, 0);
  EXPECT_GT(b30, b60);
  EXPECT_GT(b0, b30);
  auto said = [](const std::vector<drained>& d) {
    std::string out;
    for (const drained& x : d) out += std::string(x.bytes.begin(), x.bytes.end()) + "\n";
    return out;
  };
  EXPECT_EQ(said(texts[1]), "$GPRMC,100002.00,A\n");
  EXPECT_EQ(said(texts[2]), "$GPRMC,100002.00,A\n$GPRMC,100001.00,A\n");
}

}   // namespace

namespace {

// The frames a decoder received, by their number in the source (-1 for a slice of none), in the
// runs the end-of-sequence units close: a stream that ends with one ends with an empty run. Frames
// are told apart by their slices (NAL units of types 1 and 5 without trailing zeros).
using runs = std::vector<std::vector<int>>;
std::vector<std::vector<uint8_t>> nal_units(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::vector<std::vector<uint8_t>> out;
  auto code = [&](size_t p) { return p + 3 <= to && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1; };
  size_t p = from;
  while (p < to && !code(p)) p++;
  while (p < to) {
    size_t q = p + 3;
    while (q < to && !code(q)) q++;
    size_t e = q;
    while (e > p + 3 && b[e - 1] == 0) e--;
    out.emplace_back(b.begin() + static_cast<long>(p + 3), b.begin() + static_cast<long>(e));
    p = q;
  }
  return out;
}
bool slice(const std::vector<uint8_t>& nal) { return !nal.empty() && ((nal[0] & 0x1F) == 1 || (nal[0] & 0x1F) == 5); }

runs runs_fed(const std::vector<uint8_t>& b, const std::map<std::vector<uint8_t>, int>& index) {
  runs out(1);
  for (const std::vector<uint8_t>& nal : nal_units(b, 0, b.size())) {
    if (!nal.empty() && (nal[0] & 0x1F) == 10) {
      out.emplace_back();
    } else if (slice(nal)) {
      auto at = index.find(nal);
      out.back().push_back(at == index.end() ? -1 : at->second);
    }
  }
  return out;
}

// Backward play from frame 700 of a file with an IDR frame every 120 and an I frame every 30 (M 1,
// N 30). Below N each piece is fed forward from an I or IDR frame through the next one (at speed
// 1 with its P frames, above M without) and closed by an end of sequence before the jump back;
// the file's start replays frame 0 alone. At N every I and IDR frame back to frame 0, newest first;
// at 2 x N x idr_interval every second IDR frame, each closed by an end of sequence.
TEST(AviDemuxBackward, BackwardPlayFeedsItsPiecesNewestFirst) {
  std::string card = mw_make_card("avidemux_back.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames =
      iso_x264_frames(320, 240, 720, "keyint=30:min-keyint=30:scenecut=0:bframes=0", nullptr);
  ASSERT_EQ(frames.size(), 720u);
  for (size_t k = 0; k < frames.size(); k++) frames[k].type = k % 120 == 0 ? 1 : k % 30 == 0 ? 2 : 3;
  std::map<std::vector<uint8_t>, int> index;
  for (size_t k = 0; k < frames.size(); k++)
    for (const std::vector<uint8_t>& n : nal_units(frames[k].bytes, 0, frames[k].bytes.size()))
      if (slice(n)) index[n] = static_cast<int>(k);
  auto slow = [](bool with_p) {
    runs out;
    for (int k = 690; k >= 0; k -= 30) {
      out.emplace_back();
      for (int n = k; n <= std::min(k + 30, 719); n++)
        if (with_p || n % 30 == 0) out.back().push_back(n);
    }
    out.push_back({0});
    out.emplace_back();
    return out;
  };
  auto every = [](int first, int step) {
    runs out;
    for (int k = first; k >= 0; k -= step) out.push_back({k});
    out.emplace_back();
    return out;
  };
  struct back_case {
    uint32_t speed;
    runs want;
  };
  const back_case cases[] = {
      {1, slow(true)}, {2, slow(false)}, {29, slow(false)}, {30, every(690, 30)}, {240, runs{{600}, {360}, {120}, {}}},
  };
  std::vector<runs> got(std::size(cases));
  std::vector<bool> ended(std::size(cases));
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        {
          iso_producer v;
          ASSERT_TRUE(v.make(1024 * 1024, 128));
          iso_recording m;
          m.setup(u"d:\\BACK0001.AVI", &fmt_avimux_rec, 320, 240, 30000, 1001, 1, 30, 4);
          m.rec.no_time_origin = 0;
          m.rec.video_obj = v.ref();
          ASSERT_EQ(m.open(), 0);
          EXPECT_EQ(iso_feed_all(m, v, frames, nullptr, nullptr), AVIMUX_ALL_ENDED);
          ASSERT_EQ(m.close(), 0);
        }
        for (size_t i = 0; i < std::size(cases); i++) {
          iso_producer v;
          ASSERT_TRUE(v.make(128 * 1024, 16));
          avi_parsed p;
          p.open(u"d:\\BACK0001.AVI");
          ASSERT_EQ(p.rc, 0);
          p.r.video_obj = v.ref();
          mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &p.r, &p.c};
          ASSERT_EQ(fmt_avidemux_rec.process(&ctx, FMT_OP_TIME_SEARCH_BW, 700 * 3003, 0), 0);
          ASSERT_EQ(fmt_avidemux_rec.process(&ctx, FMT_OP_SPEED_BW, cases[i].speed, 0), 0);
          std::vector<uint8_t> out;
          for (int calls = 0; calls < 500 && p.r.video_pts != ~uint64_t{0}; calls++) {
            int rc = fmt_avidemux_rec.process(&ctx, FMT_OP_BWD_SCAN + cases[i].speed, 4, 0);
            drain_bits(v, out);
            if (rc < 0) break;
          }
          ended[i] = p.r.video_pts == ~uint64_t{0};
          got[i] = runs_fed(out, index);
          ctx.instance = nullptr;
        }
      },
      300000));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(got[i], cases[i].want) << "speed " << cases[i].speed;
    EXPECT_TRUE(ended[i]) << "speed " << cases[i].speed;
  }
}

}   // namespace

namespace {

// An edit of CLIP0001.AVI through the AVI editor's record, in the caller's task: edit-list entry 0
// names the clip, the file stream serves.
struct clip_edit {
  char16_t list[EDT_LIST_ENTRIES][EDT_NAME_UNITS] = {};
  edt_instance_t inst{};
  clip_edit() {
    mw_wstr_cpy(list[0], u"d:\\CLIP0001.AVI");
    inst.list = list;
    inst.stream_id = static_cast<uint32_t>(mw_ids.str_fio);
  }
  int run(uint32_t op, uintptr_t arg) {
    inst.list_count = 1;
    return mw_avi_editor_rec.process(nullptr, op, reinterpret_cast<uintptr_t>(&inst), arg);
  }
};

// The AVI editor's maker data: the text goes into the comment of the INFO list (exiftool reads it,
// the rest of the comment zero), the file otherwise unchanged; a text longer than the comment is
// refused and leaves the file as it was.
TEST(AviEditMaker, MakerDataGoesIntoTheCommentAndTooLongATextChangesNothing) {
  std::string card = mw_make_card("aviedit_maker.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, DEMUX_GOP, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(141, 48000, 2);
  const std::string text = "QUVO dash camera maker data";
  int rc_long = -2, rc_ok = -2;
  std::vector<uint8_t> before, after_long, after_ok;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        record_clip(frames, aac);
        clip_edit e;
        before = mw_camera_file(e.list[0]);
        std::string too_long(AVI_COMMENT_BYTES + 1, 'x');
        rc_long = e.run(EDT_OP_ADD_MAKER_DATA, reinterpret_cast<uintptr_t>(too_long.c_str()));
        after_long = mw_camera_file(e.list[0]);
        rc_ok = e.run(EDT_OP_ADD_MAKER_DATA, reinterpret_cast<uintptr_t>(text.c_str()));
        after_ok = mw_camera_file(e.list[0]);
      },
      300000));
  EXPECT_EQ(rc_long, -1);
  EXPECT_TRUE(after_long == before) << "a refused text leaves the file as it was";
  EXPECT_EQ(rc_ok, 0);
  ASSERT_EQ(after_ok.size(), before.size());
  size_t differ = 0;
  for (size_t i = 0; i < before.size(); i++) differ += before[i] != after_ok[i];
  EXPECT_LE(differ, text.size()) << "only the comment's bytes change";
  std::string out;
  run_cmd("exiftool -s -s -s -Comment '" + iso_copy_out(card, "CLIP0001.AVI") + "'", &out);
  EXPECT_EQ(out, text + "\n");
}

}   // namespace

namespace {

// The AVI editor's thumbnail update: the picture encoder's thumbnail JPEG (the second frame of its
// object, its bytes wrapping at the ring's end) goes into the thumbnail box the muxer reserved, cut
// out again by its length word it is the same JPEG and djpeg decodes it; only the box changes; a
// JPEG larger than the box answers -1 and changes nothing.
TEST(AviEditThumb, TheThumbnailBoxTakesTheNewJpeg) {
  std::string card = mw_make_card("aviedit_thumb.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::string dir = scratch_dir();
  std::vector<uint8_t> thm, big;
  ASSERT_TRUE(iso_test_jpegs(dir, &thm, &big));
  constexpr uint32_t BOX = 8 + 4 + 12000;
  ASSERT_LT(thm.size() + 12, BOX);
  ASSERT_GT(big.size() + 12, BOX);
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, DEMUX_GOP, nullptr);
  std::vector<iso_frame> aac = iso_aac_frames(141, 48000, 2);
  std::vector<uint8_t> before, after_big, after;
  std::vector<uint32_t> cached_thumb;
  int rc_big = -9, rc = -9;
  ASSERT_TRUE(mw_run_camera(
      [&] {
        ASSERT_EQ(iav_pool_init(0x800000), 0);
        fmt_avimux_rec.init();
        ASSERT_EQ(fmt_avimux_rec.set(0, AVIMUX_SET_THUMB, BOX), 0);
        record_clip(frames, aac);
        fmt_avimux_rec.set(0, AVIMUX_SET_THUMB, 0);
        clip_edit e;
        before = mw_camera_file(e.list[0]);
        // The format cache's record of the clip, read before the edit.
        mw_movie_info_t* cached = fmt_cache_lookup(e.list[0]);
        ASSERT_NE(cached, nullptr);
        ASSERT_GE(fmt_get_media_info(&fmt_avidemux_rec, cached, mw_ids.str_fio, mw_ids.str_fio), 0);
        ASSERT_TRUE(cached->parsed);
        for (const std::vector<uint8_t>* jpeg : {&big, &thm}) {
          iso_producer enc;
          ASSERT_TRUE(iso_thumb_encoder(enc, big, *jpeg));
          edt_thumb_src_t src{enc.id, enc.base, enc.base + enc.ring, 160, 120};
          (jpeg == &big ? rc_big : rc) = e.run(EDT_OP_UPDATE_THUMBNAIL, reinterpret_cast<uintptr_t>(&src));
          (jpeg == &big ? after_big : after) = mw_camera_file(e.list[0]);
          iavobj_delete(enc.id);
        }
        cached_thumb = {fmt_cache_lookup(e.list[0])->thm_size, fmt_cache_lookup(e.list[0])->thm_width,
                        fmt_cache_lookup(e.list[0])->thm_height};
      },
      300000));
  EXPECT_EQ(cached_thumb, (std::vector<uint32_t>{static_cast<uint32_t>(thm.size()), 160, 120}))
      << "the cached record keeps the new thumbnail's size and picture size";
  EXPECT_EQ(rc_big, -1);
  EXPECT_TRUE(after_big == before) << "a JPEG larger than the box changes nothing";
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(after.size(), before.size());
  size_t at = 0;   // the box's length word
  for (size_t i = 0; i + 8 <= after.size() && !at; i++)
    if (after[i] == 0xA9 && after[i + 1] == 't' && after[i + 2] == 'h' && after[i + 3] == 'm') at = i + 8;
  ASSERT_NE(at, 0u);
  uint32_t len = after[at] | after[at + 1] << 8 | after[at + 2] << 16 | uint32_t{after[at + 3]} << 24;
  ASSERT_EQ(len, thm.size());
  std::vector<uint8_t> cut(after.begin() + long(at + 4), after.begin() + long(at + 4 + len));
  EXPECT_TRUE(cut == thm);
  size_t box_end = at - 8 + BOX;
  for (size_t i = 0; i < after.size(); i++) {
    if (i < at || i >= box_end) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " outside the box";
    }
  }
  for (size_t i = at + 4 + len; i < box_end; i++) ASSERT_EQ(after[i], 0) << "byte " << i - at << " of the box";
  EXPECT_EQ(iso_jpeg_size(dir, cut), "160 120");
  EXPECT_EQ(iso_probe_complaints(iso_copy_out(card, "CLIP0001.AVI")), "");
}

}   // namespace

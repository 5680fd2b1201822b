// The MP4 and MOV muxers on the card: coded frames put into the video IAV object the way the encoder
// leaves them, written through the format records as the mux manager calls them, and the files judged
// by ffprobe and ffmpeg (every frame decodes to the pictures of the elementary stream), and fsck.fat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "io.h"
#include "drv_harness.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "rom_program.h"
#include "src/drivers/soc/calendar.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt.h"
#include "platform/board/board_prints.h"
#include "chips/sdcard.h"
#include "src/mw/format/iso/msmp4mux.h"
#include "src/storage/ff.h"

namespace {

struct flavour_case {
  const char* name;
  const mw_format_ops_t* fmt;
  const char16_t* url;
  const char* file;
  const char* x264;
  uint32_t frames;
  uint16_t gop_m;
};

class IsoMuxFlavours : public ::testing::TestWithParam<flavour_case> {};

TEST_P(IsoMuxFlavours, VideoDecodesAsTheElementaryStream) {
  const flavour_case& c = GetParam();
  std::string raw;
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, static_cast<int>(c.frames), c.x264, &raw);
  ASSERT_EQ(frames.size(), c.frames);
  std::string card = mw_make_card(std::string("iso_") + c.name + ".img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int open = -1, last = 0, close = -1;
  uint32_t written = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(256 * 1024, 64));
    iso_recording m;
    m.setup(c.url, c.fmt, 320, 240, 30000, 1001, c.gop_m, 30, 1);
    m.rec.video_obj = v.ref();
    open = m.open();
    ASSERT_EQ(open, 0);
    last = iso_feed_all(m, v, frames, nullptr, nullptr);
    written = m.rec.video_count;
    close = m.close();
  }));
  EXPECT_EQ(last, ISOMUX_ALL_ENDED);
  EXPECT_EQ(written, c.frames);
  EXPECT_EQ(close, 0);
  std::string host = iso_copy_out(card, c.file);
  ASSERT_FALSE(host.empty());
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  const std::string& out = j.probe;
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=320"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_frames=" + std::to_string(c.frames)), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_frames=" + std::to_string(c.frames)), std::string::npos) << out;
  EXPECT_NE(out.find("r_frame_rate=30000/1001"), std::string::npos) << out;
  EXPECT_NE(out.find("start_time=0.000000"), std::string::npos) << out;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.decode_errors, "");
  std::string want = iso_raw_md5s(raw);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(j.md5s, want);
  // mediainfo and qtdemux: every frame, a frame long, the IDR frames alone sync samples.
  auto idr =
      static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const iso_frame& f) { return f.type == 1; }));
  iso_readers o =
      iso_read_elsewhere(host, "%Format% %Width%x%Height% %FrameCount% %FrameRate%", false, "0:00:00.03336666");
  EXPECT_EQ(o.mediainfo, "AVC 320x240 " + std::to_string(c.frames) + " 29.970\n");
  EXPECT_EQ(o.qt_status, 0);
  EXPECT_EQ(o.qt_buffers, static_cast<int>(c.frames));
  EXPECT_EQ(o.qt_frame_long, static_cast<int>(c.frames));
  EXPECT_EQ(o.qt_delta, static_cast<int>(c.frames) - idr);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

const flavour_case FLAVOURS[] = {
    {"mp4", &fmt_mp4mux_rec, u"d:\\CLIP0001.MP4", "CLIP0001.MP4", "keyint=30:bframes=0", 300, 1},
    {"mov", &fmt_movmux_rec, u"d:\\CLIP0001.MOV", "CLIP0001.MOV", "keyint=30:bframes=0", 300, 1},
    {"mp4_b", &fmt_mp4mux_rec, u"d:\\CLIP0002.MP4", "CLIP0002.MP4",
     "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0", 300, 3},
    {"mov_b", &fmt_movmux_rec, u"d:\\CLIP0002.MOV", "CLIP0002.MOV",
     "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0", 300, 3},
};
INSTANTIATE_TEST_SUITE_P(Flavours, IsoMuxFlavours, ::testing::ValuesIn(FLAVOURS),
                         [](const auto& i) { return std::string(i.param.name); });

}   // namespace

namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3]
                            : 0;
}
std::string fourcc(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 4))
                            : "";
}
std::vector<uint8_t> read_host(const std::string& path) {
  std::vector<uint8_t> b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}
// The first box of a type below [from, to), searching the tree of container boxes.
size_t find_box(const std::vector<uint8_t>& b, size_t from, size_t to, const std::string& type) {
  static const char* containers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "udta"};
  for (size_t at = from; at + 8 <= to;) {
    uint32_t size = be32(b, at);
    if (size < 8 || at + size > to) return std::string::npos;
    std::string t = fourcc(b, at + 4);
    if (t == type) return at;
    for (const char* c : containers)
      if (t == c) {
        size_t in = find_box(b, at + 8, at + size, type);
        if (in != std::string::npos) return in;
      }
    at += size;
  }
  return std::string::npos;
}

// A card whose volume has clusters of spc sectors: FAT16 for the large clusters (FAT32 would need
// a far larger card for as many clusters), FAT32 for single sectors.
std::string make_card_spc(const std::string& name, int spc) {
  std::string path = scratch_dir() + "/" + name;
  int mb = spc >= 64 ? 160 : 64;
  std::string fat = spc > 1 ? "16" : "32";
  if (run_cmd("rm -f '" + path + "' && truncate -s " + std::to_string(mb) + "M '" + path + "' && mkfs.fat -F " + fat +
              " -s " + std::to_string(spc) + " '" + path + "' >/dev/null") != 0)
    return "";
  return path;
}

}   // namespace

// The opening header and the movie box's room: whole clusters are inserted exactly when the movie
// box and a 9-byte free box do not fit between the ftyp box and the mdat size word.
TEST(IsoMuxLayout, ClustersAreInsertedOnlyWhenTheMovieBoxDoesNotFit) {
  struct rule {
    uint32_t type, cluster, moov, inserted;
  };
  const rule rules[] = {
      {ISOMUX_MP4, 32768, 32768 - 32 - 4 - 9, 0},       // fits with the smallest free box
      {ISOMUX_MP4, 32768, 32768 - 32 - 4 - 8, 32768},   // a free box of 8 bytes would fit: still one cluster
      {ISOMUX_MOV, 32768, 32768 - 24 - 4 - 9, 0},
      {ISOMUX_MOV, 32768, 32768 - 24 - 4 - 8, 32768},
      {ISOMUX_MP4, 4096, 9000, 8192},
      {ISOMUX_MP4, 512, 9000, 8704},
      {ISOMUX_3GP, 4096, 4096 * 3, 12288},
  };
  for (const rule& r : rules)
    EXPECT_EQ(fmt_isomux_insert_bytes(r.type, r.cluster, r.moov), r.inserted)
        << "type " << r.type << " cluster " << r.cluster << " moov " << r.moov;
}

struct layout_case {
  const char* name;
  const mw_format_ops_t* fmt;
  const char* ext;
  int spc;   // sectors per cluster
  uint32_t frames;
  uint32_t header;
  const char* brands;   // major brand, minor version word, compatible brands
  bool inserted;
};

class IsoMuxLayouts : public ::testing::TestWithParam<layout_case> {};

// Every flavour's ftyp box, the movie box from the ftyp box's end to C + I - 4 with a free box as its
// last child, the mdat size at C + I - 4 and the first sample at C + I + 4, for cluster sizes and
// recording lengths that need no, one or several inserted clusters; the creation time is the
// camera's clock at open.
TEST_P(IsoMuxLayouts, BoxesSitWhereTheClusterSizeSaysAndPlay) {
  const layout_case& c = GetParam();
  std::string raw;
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, "keyint=30:bframes=0", &raw);
  ASSERT_EQ(frames.size(), 300u);
  frames.resize(c.frames);
  std::string card = make_card_spc(std::string("iso_lay_") + c.name + ".img", c.spc);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  std::string file = std::string("LAYOUT.") + c.ext;
  std::u16string url = u"d:\\LAYOUT.";
  for (const char* p = c.ext; *p; p++) url += static_cast<char16_t>(*p);
  int close = -1;
  uint32_t clock = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(256 * 1024, 64));
    iso_recording m;
    m.setup(url.c_str(), c.fmt, 320, 240, 30000, 1001, 1, 30, 1);
    m.rec.video_obj = v.ref();
    calendar_time t{};
    QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&t), 0);
    clock = calendar_mktime(&t) + 2082844800u;
    ASSERT_EQ(m.open(), 0);
    iso_feed_all(m, v, frames, nullptr, nullptr);
    close = m.close();
  }));
  ASSERT_EQ(close, 0);
  std::string host = iso_copy_out(card, file);
  std::vector<uint8_t> b = read_host(host);
  ASSERT_GT(b.size(), 1000u);
  uint32_t C = 512u * static_cast<uint32_t>(c.spc), H = c.header;
  EXPECT_EQ(be32(b, 0), H);
  EXPECT_EQ(fourcc(b, 4), "ftyp");
  std::string brands;
  for (uint32_t at = 8; at < H; at += 4)
    brands += (at == 12 || be32(b, at) == 0 ? std::to_string(be32(b, at)) : fourcc(b, at)) + "|";
  EXPECT_EQ(brands, c.brands);
  ASSERT_EQ(fourcc(b, H + 4), "moov");
  uint32_t moov = be32(b, H);
  uint32_t I = H + moov + 4 - C;
  EXPECT_EQ(I % C, 0u) << "the media data starts 4 bytes after a cluster boundary";
  EXPECT_EQ(I != 0, c.inserted) << "I = " << I;
  // The last child of the movie box is a free box of at least 9 bytes.
  size_t at = H + 8, last = 0;
  while (at < H + moov) {
    last = at;
    at += be32(b, at);
  }
  EXPECT_EQ(at, H + moov);
  EXPECT_EQ(fourcc(b, last + 4), "free");
  EXPECT_GE(be32(b, last), 9u);
  uint32_t M = static_cast<uint32_t>(last) - H;
  EXPECT_EQ(I, fmt_isomux_insert_bytes(c.fmt == &fmt_movmux_rec ? ISOMUX_MOV : ISOMUX_MP4, C, M));
  EXPECT_EQ(be32(b, C + I - 4), b.size() - (C + I - 4));
  EXPECT_EQ(fourcc(b, C + I), "mdat");
  size_t stco = find_box(b, H + 8, H + moov, "stco");
  ASSERT_NE(stco, std::string::npos);
  EXPECT_EQ(be32(b, stco + 12), c.frames);
  EXPECT_EQ(be32(b, stco + 16), C + I + 4) << "the first sample right after the mdat header";
  size_t mvhd = find_box(b, H + 8, H + moov, "mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  EXPECT_NEAR(static_cast<double>(be32(b, mvhd + 12)), static_cast<double>(clock), 1.0) << "creation time";
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_NE(j.probe.find("nb_read_frames=" + std::to_string(c.frames)), std::string::npos) << j.probe;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

const layout_case LAYOUTS[] = {
    {"mp4_32k_fits", &fmt_mp4mux_rec, "MP4", 64, 60, 32, "avc1|0|avc1|isom|0|0|", false},
    {"mov_32k_fits", &fmt_movmux_rec, "MOV", 64, 60, 24, "qt  |0|qt  |0|", false},
    {"mp4_4k_one_more", &fmt_mp4mux_rec, "MP4", 8, 300, 32, "avc1|0|avc1|isom|0|0|", true},
    {"mov_512_several", &fmt_movmux_rec, "MOV", 1, 300, 24, "qt  |0|qt  |0|", true},
    {"3gp_4k", &fmt_3gpmux_rec, "3GP", 8, 120, 32, "3gp6|0|3gp6|3gp5|3gp4|avc1|", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, IsoMuxLayouts, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& i) { return std::string(i.param.name); });

// 59.94 frames a second (frame duration 3003 at the time base 180000) in the movie time scale 90000:
// one time-to-sample entry a sample, 1501 and 1502 ticks alternately, and an edit list that starts
// the first picture at 0 (one rounded-up frame, 1502 ticks, without B frames).
namespace {

// Sixty x264 pictures of 320 x 240 (no B pictures) recorded at rate / scale as a video-only MP4,
// frame k stamped k x step_num / step_den; the file copied out, "" when the recording failed.
std::string mux_sixty(const std::string& card_name, const std::string& file, uint32_t rate, uint32_t scale,
                      uint32_t step_num, uint32_t step_den, std::string* raw) {
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, "keyint=30:bframes=0", raw);
  if (frames.size() != 300u) return "";
  frames.resize(60);
  for (uint32_t k = 0; k < frames.size(); k++) frames[k].pts = k * step_num / step_den;
  std::string card = mw_make_card(card_name, 64);
  if (mw_insert_card(card) != 0) return "";
  int close = -1;
  std::u16string name = u"d:\\" + std::u16string(file.begin(), file.end());
  bool ran = mw_run_camera([&] {
    if (iav_pool_init(0x200000) != 0) return;
    iso_producer v;
    if (!v.make(256 * 1024, 64)) return;
    iso_recording m;
    m.setup(name.c_str(), &fmt_mp4mux_rec, 320, 240, rate, scale, 1, 30, 1);
    m.rec.video_obj = v.ref();
    if (m.open() != 0) return;
    iso_feed_all(m, v, frames, nullptr, nullptr);
    close = m.close();
  });
  return ran && close == 0 ? iso_copy_out(card, file) : "";
}

}   // namespace

TEST(IsoMuxTiming, FiftyNineNinetyFourSteps1501And1502) {
  std::string raw;
  std::string host = mux_sixty("iso_5994.img", "RATE5994.MP4", 180000, 3003, 3003, 2, &raw);
  ASSERT_FALSE(host.empty());
  std::vector<uint8_t> b = read_host(host);
  size_t moov = find_box(b, 0, b.size(), "moov");
  ASSERT_NE(moov, std::string::npos);
  size_t stts = find_box(b, moov + 8, moov + be32(b, moov), "stts");
  ASSERT_NE(stts, std::string::npos);
  EXPECT_EQ(be32(b, stts), 16u + 8 * 60);
  ASSERT_EQ(be32(b, stts + 12), 60u);
  std::string steps, want;
  for (uint32_t i = 0; i < 60; i++) {
    steps += std::to_string(be32(b, stts + 16 + 8 * i)) + "x" + std::to_string(be32(b, stts + 20 + 8 * i)) + " ";
    want += std::string("1x") + (i % 2 ? "1502 " : "1501 ");
  }
  EXPECT_EQ(steps, want);
  size_t elst = find_box(b, moov + 8, moov + be32(b, moov), "elst");
  ASSERT_NE(elst, std::string::npos);
  EXPECT_EQ(be32(b, elst + 20), 1502u) << "media time";
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_NE(j.probe.find("r_frame_rate=60000/1001"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("start_time=0.000000"), std::string::npos) << j.probe;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
}

// A movie record whose frame duration is 2 (27.5 pictures a second at the time base 55) has the
// parameter set in the movie box carry that timing: num_units_in_tick 1, time_scale 55, as ffmpeg's
// header trace reads them. The encoder's words (1001 and 60000) hold an emulation-prevention byte;
// the new ones need one where the old did not. The pictures still decode as the elementary stream.
TEST(IsoMuxSpsPatch, FrameDurationTwoPutsItsTimingIntoTheParameterSet) {
  std::string raw;
  std::string host = mux_sixty("iso_spspatch.img", "PATCHED.MP4", 55, 2, 180000, 55, &raw);
  ASSERT_FALSE(host.empty());
  std::string trace;
  run_cmd("ffmpeg -hide_banner -nostdin -i '" + host +
              "' -c:v copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1 | grep -E 'num_units_in_tick|time_scale ' | "
              "head -2 | sed 's/.* = //'",
          &trace);
  EXPECT_EQ(trace, "1\n55\n");
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.md5s, iso_raw_md5s(raw).substr(0, j.md5s.size()));
  EXPECT_NE(j.probe.find("nb_frames=60"), std::string::npos) << j.probe;
}

struct limit_case {
  const char* name;
  uint32_t size_kb, seconds;
  int code;
  bool fields;   // a field-coded stream: the limit falls in front of an IDR pair, both fields go on
};

class IsoMuxLimits : public ::testing::TestWithParam<limit_case> {};

// A size or time limit ends a file only in front of an IDR frame, which stays in the ring and opens
// the next file: every file starts with an IDR picture, whole groups of 30 pictures each, none lost.
TEST_P(IsoMuxLimits, FilesEndBeforeAnIdrAndTheNextStartsWithIt) {
  const limit_case& c = GetParam();
  std::string raw;
  std::vector<iso_frame> frames = c.fields ? iso_field_frames(fmt_paff_stream(320, 240, 300, 30, 30))
                                           : iso_x264_frames(320, 240, 300, "keyint=30:bframes=0", &raw);
  ASSERT_EQ(frames.size(), c.fields ? 600u : 300u);
  std::string card = mw_make_card(std::string("iso_lim_") + c.name + ".img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<uint32_t> counts;
  std::vector<int> codes;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(256 * 1024, 64));
    size_t next = 0;
    bool eos = false;
    for (int file = 0; file < 20; file++) {
      iso_recording m;
      std::u16string url = u"d:\\PART" + std::u16string(1, static_cast<char16_t>(u'A' + file)) + u".MP4";
      m.setup(url.c_str(), &fmt_mp4mux_rec, 320, 240, 30000, 1001, 1, 30, 1);
      m.rec.video_obj = v.ref();
      if (c.fields) m.rec.pic_per_frame = 2;
      m.rec.limit = c.size_kb;
      m.rec.video_bitrate = 16384;   // about the test stream's rate, so the planned duration fits the limit
      m.rec.time_limit_s = c.seconds;
      ASSERT_EQ(m.open(), 0);
      int r = 0;
      for (int guard = 0; guard < 100000; guard++) {
        while (next < frames.size() &&
               v.put(frames[next].bytes.data(), static_cast<uint32_t>(frames[next].bytes.size()), frames[next].type,
                     frames[next].pts))
          next++;
        if (next == frames.size() && !eos) eos = v.put_eos();
        r = m.process(4);
        v.release();
        if (r != ISOMUX_NOT_READY && r < 0) break;
      }
      codes.push_back(r);
      counts.push_back(m.rec.video_count);
      // The mux manager ends both streams of the file before it closes it.
      m.rec.video_pts = m.rec.audio_pts = ISOMUX_END_TIME;
      ASSERT_EQ(m.close(), 0);
      if (r == ISOMUX_ALL_ENDED) break;
    }
  }));
  ASSERT_GE(counts.size(), 2u);
  uint32_t total = 0;
  for (size_t i = 0; i < counts.size(); i++) {
    total += counts[i];
    if (i + 1 < counts.size()) {
      EXPECT_EQ(codes[i], c.code) << "file " << i;
      EXPECT_EQ(counts[i] % 30, 0u) << "file " << i << " ends before an IDR";
    }
    std::string name = std::string("PART") + static_cast<char>('A' + i) + ".MP4";
    std::string host = iso_copy_out(card, name);
    std::string first;
    run_cmd("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries packet=flags -of csv=p=0 '" +
                host + "'",
            &first);
    EXPECT_EQ(first.substr(0, 1), "K") << name << " starts with an IDR picture";
    if (c.fields && i == 1) {   // the first file that begins at a limit: with both fields of its IDR
      iso_verdict j = iso_judge(host, "", true);
      EXPECT_EQ(j.decode_status, 0) << name << ": " << j.decode_errors;
      EXPECT_EQ(j.decode_errors, "") << name;
    }
    if (c.seconds && i + 1 < counts.size()) {
      EXPECT_EQ(counts[i], 60u);
    }
  }
  EXPECT_EQ(codes.back(), ISOMUX_ALL_ENDED);
  EXPECT_EQ(total, 300u) << "no picture lost between the files";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

const limit_case LIMITS[] = {
    {"size", 30, 0, ISOMUX_SIZE_LIMIT, false},
    {"time", 0, 2, ISOMUX_FRAME_LIMIT, false},
    {"time_fields", 0, 2, ISOMUX_FRAME_LIMIT, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, IsoMuxLimits, ::testing::ValuesIn(LIMITS),
                         [](const auto& i) { return std::string(i.param.name); });

// The low-rate recording of the index tests: 320 x 240 at 30 frames a second and 0.7 Mbit/s over a
// producer of 16 descriptors, opened with the limits 'limits' sets; the index file's size on the card
// after the open (-1 when there is none).
bool open_low_rate(iso_producer& v, iso_recording& m, const char16_t* url, const char16_t* index,
                   void (*limits)(mw_movie_info_t&), int64_t* index_size) {
  if (iav_pool_init(0x200000) != 0 || !v.make(512 * 1024, 16)) return false;
  m.setup(url, &fmt_mp4mux_rec, 320, 240, 30000, 1001, 1, 30, 1);
  m.rec.video_obj = v.ref();
  m.rec.video_bitrate = 700000;
  limits(m.rec);
  if (m.open() != 0) return false;
  FF_STAT st;
  *index_size = ff_fstat(index, &st) == 0 ? int64_t(st.size) : -1;
  return true;
}

// A second stream's file (no limit of its own; it changes files after its main stream does) plans
// its index for the main stream's split time (here 3 s), not for the card's free space at its low
// rate, so the index it sizes and the reserve the storage monitor keeps for it are those seconds'
// (and the index's 5 s of reserve), and it holds the whole planned time.
TEST(IsoMuxPlan, ASecondStreamsIndexIsPlannedForTheMainStreamsSplitTime) {
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, "keyint=30:bframes=0", nullptr);
  ASSERT_EQ(frames.size(), 90u);
  std::string card = mw_make_card("iso_plan.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int64_t index_size = -1;
  uint32_t reserve_kb = 0, written = 0;
  int last = 0, closed = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    iso_producer v;
    iso_recording m;
    ASSERT_TRUE(open_low_rate(
        v, m, u"d:\\SECOND01.MP4", u"d:\\UECOND01.IDX", [](mw_movie_info_t& r) { r.plan_s = 3; }, &index_size));
    for (uint32_t i = 0; i < fmt_isomux_settings.max_instances; i++)
      if (fmt_isomux_settings.instances[i].in_use) reserve_kb = fmt_isomux_settings.instances[i].reserved_kb;
    for (const iso_frame& f : frames) {
      ASSERT_TRUE(v.put(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.type, f.pts));
      last = m.process(1);
      v.release();
      ASSERT_GE(last, 0) << "the planned time is written whole";
    }
    written = m.rec.video_count;
    m.rec.video_pts = m.rec.audio_pts = ISOMUX_END_TIME;
    closed = m.close();
  }));
  EXPECT_EQ(written, 90u);
  EXPECT_EQ(closed, 0);
  // (30 x 4 + 2) x 4 bytes of tables a second for the 3 s and the index's 5 s of reserve, an eighth
  // more, and its head; the free space at 0.7 Mbit/s would plan over 10 minutes.
  EXPECT_GT(index_size, 0);
  EXPECT_LE(index_size, (30 * 4 + 2) * 4 * 9 + 14336 + 1024) << "planned for the main stream's split time";
  EXPECT_LE(reserve_kb, uint32_t(index_size / 1024 + 5 * (700000 / 8192))) << "the index and 5 s of video";
  iso_verdict j = iso_judge(iso_copy_out(card, "SECOND01.MP4"), "", true);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_NE(j.probe.find("nb_frames=90"), std::string::npos) << j.probe;
}

// The encoder running ahead of a muxer that could not keep up (the DSP wrote descriptors over ones
// the muxer had not taken): the frames are gone, so the file ends at once with the failure answer
// instead of waiting for them for ever. What was written before stays a whole movie, and the index
// was planned for the file's duration limit, not for the card's free space at its low rate.
TEST(IsoMuxOverrun, FramesTheEncoderWroteOverEndTheFileWhichPlaysToTheLastFrameTaken) {
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 90, "keyint=30:bframes=0", nullptr);
  ASSERT_EQ(frames.size(), 90u);
  std::string card = mw_make_card("iso_overrun.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<int> results;
  int64_t index_size = -1;
  uint32_t written = 0;
  int closed = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    iso_producer v;
    iso_recording m;
    ASSERT_TRUE(open_low_rate(
        v, m, u"d:\\OVERRUN1.MP4", u"d:\\UVERRUN1.IDX", [](mw_movie_info_t& r) { r.time_limit_s = 60; }, &index_size));
    size_t next = 0;
    for (; next < 40; next++) {
      ASSERT_TRUE(v.put(frames[next].bytes.data(), static_cast<uint32_t>(frames[next].bytes.size()), frames[next].type,
                        frames[next].pts));
      results.push_back(m.process(1));
      v.release();
    }
    // The descriptors fill while the muxer is held up, and the encoder's next frame takes the place
    // of the oldest one not yet written.
    while (v.put(frames[next].bytes.data(), static_cast<uint32_t>(frames[next].bytes.size()), frames[next].type,
                 frames[next].pts))
      next++;
    iavobj_dsp_frame_done(v.id);
    iavobj_dsp_frame_done(v.id);
    results.push_back(m.process(4));
    results.push_back(m.process(4));
    written = m.rec.video_count;
    m.rec.video_pts = m.rec.audio_pts = ISOMUX_END_TIME;
    closed = m.close();
  }));
  ASSERT_GE(results.size(), 42u);
  EXPECT_EQ(results[results.size() - 2], -1) << "the file ends at the lost frames";
  EXPECT_EQ(results.back(), -1);
  std::vector<std::string> lost;
  for (const board_print_line& l : board_debug_lines())
    if (l.text.rfind("ISOMUX: lost frames", 0) == 0) lost.push_back(l.text);
  EXPECT_EQ(lost, std::vector<std::string>(2,
                                           "ISOMUX: lost frames (the encoder overwrote 1 descriptors not yet "
                                           "written): the file ends"))
      << "a clear error at each call";
  EXPECT_EQ(written, 40u);
  EXPECT_EQ(closed, 0);
  // 30 pictures a second, an IDR each second: (30 x 4 + 2) x 4 bytes a second of tables for the 60 s
  // and the index's 5 s of reserve, an eighth more, and its head (the free space would plan 13 min).
  EXPECT_GT(index_size, 0);
  EXPECT_LE(index_size, (30 * 4 + 2) * 4 * 73 + 14336 + 1024) << "planned for the duration limit";
  iso_verdict j = iso_judge(iso_copy_out(card, "OVERRUN1.MP4"), "", true);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_NE(j.probe.find("nb_frames=40"), std::string::npos) << j.probe;
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// A burst of blocks the card refuses as a recording through the asynchronous stream closes: the
// tables still in memory do not reach the index. The card takes writes again, so the close still
// finishes the file: it ends at the last group of pictures whose samples and tables reached the card
// (what was written after it lies in a free box), and it plays. (The camera's own run of a card
// fault in the middle of a clip, where the stream gives the file up, is the application's error
// stop test.)
TEST(IsoMuxCardFault, AFileWhoseLastTablesFailIsFinishedFromWhatReachedTheCard) {
  std::vector<iso_frame> frames = iso_x264_frames(640, 480, 180, "keyint=90:bframes=0", nullptr);
  ASSERT_EQ(frames.size(), 180u);
  std::string card = mw_make_card("iso_fault.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  std::vector<int> results;
  int closed = -9;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(1024 * 1024, 64));
    iso_recording m;
    m.setup(u"d:\\FAULTED1.MP4", &fmt_mp4mux_rec, 640, 480, 30000, 1001, 1, 30, 1);
    mw_stream_lookup(mw_ids.str_aio, &m.rec.p_source.ops);
    m.rec.video_obj = v.ref();
    ASSERT_EQ(m.open(), 0);
    for (const iso_frame& f : frames) {
      ASSERT_TRUE(v.put(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.type, f.pts));
      results.push_back(m.process(1));
      v.release();
    }
    sdcard_inject(sdcard_in_slot(0), SDCARD_FAULT_DATA_CRC, -1, 12);
    m.rec.video_pts = m.rec.audio_pts = ISOMUX_END_TIME;
    closed = m.close();
    dly_tsk(1500);
  }));
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), 180) << "every frame written";
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(drv_count_printed("fmt_isomux_close(): Detect index write error"), 1);
  std::string host = iso_copy_out(card, "FAULTED1.MP4");
  iso_verdict j = iso_judge(host, "", true);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_NE(j.probe.find("nb_frames=90"), std::string::npos) << "the groups of pictures whose tables reached the card";
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// An extra track (the GPS text of the external-data stream) beside the video: one sample a second,
// interleaved by time, each stored behind its 16-bit length; ffprobe reads both tracks and the text
// track's samples back in order.
TEST(IsoMuxTracks, ExtraTextTrackCarriesEverySample) {
  std::string raw;
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, "keyint=30:bframes=0", &raw);
  ASSERT_EQ(frames.size(), 300u);
  std::vector<iso_frame> gps;
  for (uint32_t k = 0; k < 10; k++) {
    std::string t = "$GPRMC," + std::to_string(100000 + k) + ".00,A";
    gps.push_back({std::vector<uint8_t>(t.begin(), t.end()), 0, k * 90000});
  }
  std::string card = mw_make_card("iso_text.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int close = -1, last = 0;
  uint32_t samples = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v, g;
    ASSERT_TRUE(v.make(256 * 1024, 64));
    ASSERT_TRUE(g.make(16 * 1024, 32));
    for (const iso_frame& s : gps) ASSERT_TRUE(g.put(s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), 0, s.pts));
    ASSERT_TRUE(g.put_eos());
    iso_recording m;
    m.setup(u"d:\\GPSCLIP.MP4", &fmt_mp4mux_rec, 320, 240, 30000, 1001, 1, 30, 1);
    m.rec.video_obj = v.ref();
    m.rec.misc_count = 1;
    m.rec.misc[0].obj = g.ref();
    m.rec.misc[0].handler = 0x67707364;   // 'gpsd'
    m.rec.misc[0].ticks = 90000;
    ASSERT_EQ(m.open(), 0);
    last = iso_feed_all(m, v, frames, nullptr, nullptr);
    samples = m.rec.misc[0].count;
    close = m.close();
  }));
  EXPECT_EQ(last, ISOMUX_ALL_ENDED);
  EXPECT_EQ(samples, 10u);
  ASSERT_EQ(close, 0);
  std::string host = iso_copy_out(card, "GPSCLIP.MP4");
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  std::string pk;
  run_cmd("ffprobe -v error -select_streams 1 -show_entries packet=pts,size -of csv=p=0 '" + host + "'", &pk);
  std::string want;
  for (uint32_t k = 0; k < 10; k++)
    want += std::to_string(k * 90000) + "," + std::to_string(gps[k].bytes.size() + 2) + "\n";
  EXPECT_EQ(pk, want);
  std::vector<uint8_t> b = read_host(host);
  std::string all(b.begin(), b.end());
  EXPECT_NE(all.find(std::string("\0\x12$GPRMC,100003.00,A", 20)), std::string::npos) << "length, then the text";
}

struct pcm_case {
  const char* name;
  const mw_format_ops_t* fmt;
  const char* ext;
  uint32_t rate, bits, spf;
  const char* codec;
};

class IsoMuxPcm : public ::testing::TestWithParam<pcm_case> {};

// Sound of 16 and 24-bit PCM, at 48 and 96 kHz, in frames of 1024 samples or not: the description
// that the sample size, rate and frame size give, read back by ffprobe and decoded whole.
TEST_P(IsoMuxPcm, PcmSoundIsDescribedByItsSampleFormat) {
  const pcm_case& c = GetParam();
  std::string raw;
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, "keyint=30:bframes=0", &raw);
  ASSERT_EQ(frames.size(), 300u);
  frames.resize(60);
  uint32_t bps = c.bits / 8, frame_bytes = c.spf * 2 * bps;
  double ticks = 90000.0 * c.spf / c.rate;
  std::vector<iso_frame> audio;
  for (uint32_t k = 0; k * ticks < 60 * 3003; k++) {
    std::vector<uint8_t> b(frame_bytes);
    for (uint32_t i = 0; i < frame_bytes; i++) b[i] = static_cast<uint8_t>((i * 7 + k) & 0x3F);
    audio.push_back({b, 0, static_cast<uint32_t>(k * ticks)});
  }
  std::string card = mw_make_card(std::string("iso_pcm_") + c.name + ".img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int close = -1;
  std::string file = std::string("PCMCLIP.") + c.ext;
  std::u16string url = u"d:\\PCMCLIP.";
  for (const char* p = c.ext; *p; p++) url += static_cast<char16_t>(*p);
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x400000), 0);
    iso_producer v, a;
    ASSERT_TRUE(v.make(256 * 1024, 64));
    ASSERT_TRUE(a.make(512 * 1024, 128));
    iso_recording m;
    m.setup(url.c_str(), c.fmt, 320, 240, 30000, 1001, 1, 30, 1);
    m.rec.video_obj = v.ref();
    m.rec.audio_obj = a.ref();
    m.rec.audio_format = 1;
    m.rec.audio_rate = c.rate;
    m.rec.audio_channels = 2;
    m.rec.audio_bits = static_cast<uint8_t>(c.bits);
    m.rec.frmsz_a = static_cast<uint16_t>(c.spf);
    ASSERT_EQ(m.open(), 0);
    iso_feed_all(m, v, frames, &a, &audio);
    close = m.close();
  }));
  ASSERT_EQ(close, 0);
  std::string host = iso_copy_out(card, file);
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_NE(
      j.probe.find(std::string("codec_name=") + c.codec + "\nsample_rate=" + std::to_string(c.rate) + "\nchannels=2"),
      std::string::npos)
      << j.probe;
  std::string err;
  EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -i '" + host + "' -map 0:a -f null - 2>&1", &err), 0) << err;
  EXPECT_EQ(err, "");
}

const pcm_case PCMS[] = {
    {"sowt", &fmt_movmux_rec, "MOV", 48000, 16, 1024, "pcm_s16le"},
    {"twos", &fmt_movmux_rec, "MOV", 48000, 16, 800, "pcm_s16be"},
    {"in24", &fmt_movmux_rec, "MOV", 48000, 24, 1024, "pcm_s24le"},
    {"lpcm", &fmt_movmux_rec, "MOV", 96000, 16, 1024, "pcm_s16le"},
};
INSTANTIATE_TEST_SUITE_P(Formats, IsoMuxPcm, ::testing::ValuesIn(PCMS),
                         [](const auto& i) { return std::string(i.param.name); });

// A recording set up with sound (or a data track) whose source gave no frame before its end (the
// microphone's stream ended at once, no GPS sentence came): the empty track's tables hold no entry,
// so the header is one the outside tools read, and every picture plays.
TEST(IsoMuxTracks, ATrackThatGotNoSampleLeavesAHeaderTheToolsRead) {
  std::string raw;
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, "keyint=30:bframes=0", &raw);
  ASSERT_EQ(frames.size(), 300u);
  frames.resize(30);
  struct {
    const char* file;
    const mw_format_ops_t* fmt;
    uint8_t audio_format;   // 0: no sound, a GPS track instead
    const char* streams;    // ffprobe's codec_type,nb_read_packets of each stream (N/A: none read)
  } rows[] = {
      {"NOSOUND.MP4", &fmt_mp4mux_rec, 0xFF, "video,30\naudio,N/A\n"},
      {"NOSOUND.MOV", &fmt_movmux_rec, 0xFF, "video,30\naudio,N/A\n"},
      {"NOPCM.MOV", &fmt_movmux_rec, 1, "video,30\naudio,N/A\n"},
      {"NOGPS.MP4", &fmt_mp4mux_rec, 0, "video,30\nsubtitle,N/A\n"},
  };
  std::string card = mw_make_card("iso_no_sample.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    for (const auto& row : rows) {
      std::u16string url = u"d:\\";
      for (const char* p = row.file; *p; p++) url += static_cast<char16_t>(*p);
      iso_producer v, a;
      ASSERT_TRUE(v.make(256 * 1024, 64) && a.make(16 * 1024, 16));
      iso_recording m;
      m.setup(url.c_str(), row.fmt, 320, 240, 30000, 1001, 1, 30, 1);
      m.rec.video_obj = v.ref();
      if (row.audio_format) {
        m.sound(48000, 2);
        m.rec.audio_format = row.audio_format;
        m.rec.audio_obj = a.ref();
      } else {
        ASSERT_TRUE(a.put_eos());
        m.rec.misc_count = 1;
        m.rec.misc[0].obj = a.ref();
        m.rec.misc[0].handler = 0x67707364;   // 'gpsd'
        m.rec.misc[0].ticks = 90000;
      }
      ASSERT_EQ(m.open(), 0) << row.file;
      const std::vector<iso_frame> none;
      EXPECT_EQ(iso_feed_all(m, v, frames, row.audio_format ? &a : nullptr, &none), ISOMUX_ALL_ENDED) << row.file;
      EXPECT_EQ(m.close(), 0) << row.file;
      iavobj_delete(v.id);
      iavobj_delete(a.id);
    }
  }));
  for (const auto& row : rows) {
    std::string host = iso_copy_out(card, row.file);
    EXPECT_EQ(iso_probe_complaints(host), "") << row.file;
    std::string streams, err;
    run_cmd(
        "ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" + host + "'",
        &streams);
    EXPECT_EQ(streams, row.streams) << row.file;
    EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -threads 1 -i '" + host + "' -map 0:v -f null - 2>&1", &err), 0) << err;
  }
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// ---- the MS-MP4 flavour ----

namespace {

struct ms_case {
  const char* name;
  int spc;   // sectors per cluster
  uint32_t frames;
  bool sound, inserted;
  uint16_t gop_m;   // 3: two B pictures between references
};

// The children of the box at `at`, as "type:size " words.
std::string children(const std::vector<uint8_t>& b, size_t at) {
  std::string out;
  for (size_t p = at + 8; p + 8 <= at + be32(b, at) && be32(b, p) >= 8; p += be32(b, p))
    out += fourcc(b, p + 4) + ":" + std::to_string(be32(b, p)) + " ";
  return out;
}

}   // namespace

class MsMp4Layouts : public ::testing::TestWithParam<ms_case> {};

// The MSNV file type, the profile box behind it, the movie box from there to C + I - 4 with tracks
// that end in their metadata box, the flavour's handler names, language, Main-profile avcC bytes and
// fixed AAC description, the media data at C + I + 4, and a file the outside tools play with every
// picture of the elementary stream.
TEST_P(MsMp4Layouts, ProfileAndMetadataBoxesAroundAPlayableFile) {
  const ms_case& c = GetParam();
  std::string raw;
  std::vector<iso_frame> frames =
      iso_x264_frames(320, 240, 300,
                      c.gop_m == 3 ? "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0:no-8x8dct=1"
                                   : "keyint=30:bframes=0:no-8x8dct=1",
                      &raw);
  ASSERT_EQ(frames.size(), 300u);
  frames.resize(c.frames);
  std::vector<iso_frame> audio;
  if (c.sound)
    audio = iso_aac_frames(static_cast<uint32_t>(uint64_t{c.frames} * 1001 * 48000 / 30000 / 1024 + 1), 48000, 2);
  std::string card = make_card_spc(std::string("iso_ms_") + c.name + ".img", c.spc);
  ASSERT_FALSE(card.empty());
  ASSERT_EQ(mw_insert_card(card), 0);
  int close = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v, a;
    ASSERT_TRUE(v.make(256 * 1024, 64) && a.make(64 * 1024, 64));
    iso_recording m;
    m.setup(u"d:\\MSNV0001.MP4", &fmt_msmp4mux_rec, 320, 240, 30000, 1001, c.gop_m, 30, 1);
    m.rec.video_obj = v.ref();
    if (c.sound) {
      m.sound(48000, 2);
      m.rec.audio_obj = a.ref();
    }
    ASSERT_EQ(m.open(), 0);
    EXPECT_EQ(iso_feed_all(m, v, frames, c.sound ? &a : nullptr, c.sound ? &audio : nullptr), ISOMUX_ALL_ENDED);
    close = m.close();
    // This board has no ROM file system to give the silent frame: the sound track closes as recorded.
    if (c.sound) {
      EXPECT_EQ(mw_count_printed_prefix("msmp4mux_open(): get audio silent bs fail. Type 0x20, freq 48000, channel 1"),
                1);
    }
  }));
  ASSERT_EQ(close, 0);
  std::string host = iso_copy_out(card, "MSNV0001.MP4");
  std::vector<uint8_t> b = read_host(host);
  ASSERT_GT(b.size(), 1000u);
  uint32_t C = 512u * static_cast<uint32_t>(c.spc), P = c.sound ? 148 : 104, H = 28 + P;
  EXPECT_EQ(be32(b, 0), 28u);
  EXPECT_EQ(fourcc(b, 4) + fourcc(b, 8) + std::to_string(be32(b, 12)) + fourcc(b, 16) + fourcc(b, 20) + fourcc(b, 24),
            "ftypMSNV" + std::to_string(0x01320057) + "MSNVmp42isom");
  EXPECT_EQ(be32(b, 28), P);
  EXPECT_EQ(fourcc(b, 32) + fourcc(b, 36), "uuidPROF");
  EXPECT_EQ(be32(b, 40), 0x21D24FCEu);
  EXPECT_EQ(be32(b, 56), c.sound ? 3u : 2u) << "profile entries";
  size_t vprf = 60 + 20 + (c.sound ? 44 : 0);
  EXPECT_EQ(fourcc(b, 64), "FPRF");
  if (c.sound) {
    EXPECT_EQ(fourcc(b, 84) + fourcc(b, 96), "APRFmp4a");
    EXPECT_EQ(be32(b, 116), 48000u);
    EXPECT_EQ(be32(b, 120), 2u);
  }
  EXPECT_EQ(be32(b, vprf), 52u);
  EXPECT_EQ(fourcc(b, vprf + 4) + fourcc(b, vprf + 16), "VPRFavc1");
  EXPECT_EQ(be32(b, vprf + 20), 0x014D4015u) << "profile-level word of 320 x 240";
  EXPECT_EQ(be32(b, vprf + 28), 4000000u / 1024);
  EXPECT_EQ(be32(b, vprf + 44), (320u << 16) + 240);
  ASSERT_EQ(fourcc(b, H + 4), "moov");
  uint32_t moov = be32(b, H), I = H + moov + 4 - C;
  EXPECT_EQ(I % C, 0u);
  EXPECT_EQ(I != 0, c.inserted) << "I = " << I;
  EXPECT_EQ(be32(b, C + I - 4), b.size() - (C + I - 4));
  EXPECT_EQ(fourcc(b, C + I), "mdat");
  // The movie box: mvhd, the tracks, the closing free box; each track ends with its metadata box.
  std::string top = children(b, H);
  EXPECT_EQ(top.find("udta"), std::string::npos) << top;
  std::vector<size_t> traks;
  for (size_t p = H + 8; p < H + moov; p += be32(b, p))
    if (fourcc(b, p + 4) == "trak") traks.push_back(p);
  ASSERT_EQ(traks.size(), c.sound ? 2u : 1u) << top;
  for (size_t t : traks) {
    std::string kids = children(b, t);
    EXPECT_NE(kids.find("tkhd:92 edts:36 mdia:"), std::string::npos) << kids;
    EXPECT_EQ(kids.substr(kids.size() - 8), "uuid:52 ") << kids;
    size_t usmt = t + be32(b, t) - 52;
    EXPECT_EQ(fourcc(b, usmt + 8) + fourcc(b, usmt + 28), "USMTMTDT");
    EXPECT_EQ(be32(b, usmt + 24), 28u);
    EXPECT_EQ(be32(b, usmt + 32), 0x00010012u) << "one entry of 18 bytes";
    EXPECT_EQ(be32(b, usmt + 36), 10u);
    EXPECT_EQ(be32(b, usmt + 40), 0x55C40000u);
    size_t mdhd = find_box(b, t + 8, t + be32(b, t), "mdhd");
    EXPECT_EQ(be32(b, mdhd + 28), 0x55C40000u) << "language und";
    size_t hdlr = find_box(b, t + 8, t + be32(b, t), "hdlr");
    EXPECT_EQ(be32(b, hdlr), 52u);
    std::string name(b.begin() + static_cast<long>(hdlr + 32), b.begin() + static_cast<long>(hdlr + 52));
    EXPECT_EQ(name, std::string(t == traks[0] ? "Video Media Handler" : "Sound Media Handler") + '\0');
  }
  if (c.sound) {
    size_t elst = find_box(b, traks[1], traks[1] + be32(b, traks[1]), "elst");
    ASSERT_NE(elst, std::string::npos);
    EXPECT_EQ(be32(b, elst + 20), 0u) << "the sound's media time";
  }
  size_t avcc = find_box(b, traks[0], traks[0] + be32(b, traks[0]), "stsd");
  ASSERT_NE(avcc, std::string::npos);
  EXPECT_EQ(b[avcc + 16 + 50], 10) << "compressor name count";
  EXPECT_EQ(std::string(b.begin() + static_cast<long>(avcc + 67), b.begin() + static_cast<long>(avcc + 77)),
            "AVC Coding");
  EXPECT_EQ(fourcc(b, avcc + 16 + 86 + 4), "avcC");
  EXPECT_EQ(be32(b, avcc + 16 + 86 + 8) >> 8, (1u << 16) | (77u << 8) | 64u) << "version, profile, compatibility";
  EXPECT_EQ(b[avcc + 16 + 86 + 11], 21) << "level";
  if (c.sound) {
    size_t stsd = find_box(b, traks[1], traks[1] + be32(b, traks[1]), "stsd");
    ASSERT_NE(stsd, std::string::npos);
    EXPECT_EQ(be32(b, stsd), 91u);
    EXPECT_EQ(be32(b, stsd + 52), 39u);
    EXPECT_EQ(fourcc(b, stsd + 56), "esds");
  }
  size_t stco = find_box(b, H + 8, H + moov, "stco");
  ASSERT_NE(stco, std::string::npos);
  EXPECT_EQ(be32(b, stco + 16), C + I + 4) << "the first sample right after the mdat header";
  // Composition offsets run-length coded: one entry without B pictures, a few a group with them.
  size_t ctts = find_box(b, traks[0], traks[0] + be32(b, traks[0]), "ctts");
  ASSERT_NE(ctts, std::string::npos);
  uint32_t entries = be32(b, ctts + 12), samples = 0;
  EXPECT_EQ(be32(b, ctts), 16 + 8 * entries);
  for (uint32_t e = 0; e < entries; e++) {
    samples += be32(b, ctts + 16 + 8 * e);
    if (e > 0) {
      EXPECT_NE(be32(b, ctts + 20 + 8 * e), be32(b, ctts + 12 + 8 * e)) << "runs merged";
    }
  }
  EXPECT_EQ(samples, c.frames);
  EXPECT_EQ(entries == 1, c.gop_m == 1) << entries;
  // Samples lying one after the other form one chunk: the chunk table's runs cover every sample, each
  // chunk offset is where the one before it ends plus a sample of the other track, and without sound
  // the whole track is one chunk.
  for (size_t t : traks) {
    size_t stsc = find_box(b, t + 8, t + be32(b, t), "stsc");
    size_t tco = find_box(b, t + 8, t + be32(b, t), "stco");
    size_t stsz = find_box(b, t + 8, t + be32(b, t), "stsz");
    ASSERT_TRUE(stsc != std::string::npos && tco != std::string::npos && stsz != std::string::npos);
    uint32_t runs = be32(b, stsc + 12), chunks = be32(b, tco + 12), n = be32(b, stsz + 16);
    EXPECT_EQ(be32(b, stsc), 16 + 12 * runs);
    uint32_t covered = 0;
    for (uint32_t e = 0; e < runs; e++) {
      uint32_t first = be32(b, stsc + 16 + 12 * e), per = be32(b, stsc + 20 + 12 * e);
      uint32_t next = e + 1 < runs ? be32(b, stsc + 28 + 12 * e) : chunks + 1;
      EXPECT_EQ(be32(b, stsc + 24 + 12 * e), 1u);
      if (e > 0) {
        EXPECT_NE(per, be32(b, stsc + 8 + 12 * e)) << "runs of equal chunks merged";
      }
      covered += (next - first) * per;
    }
    EXPECT_EQ(covered, n);
    EXPECT_LT(chunks, n);
    if (!c.sound) {
      EXPECT_EQ(chunks, 1u);
    }
  }
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_NE(j.probe.find("nb_read_frames=" + std::to_string(c.frames)), std::string::npos) << j.probe;
  EXPECT_EQ(j.probe.find("codec_name=aac") != std::string::npos, c.sound) << j.probe;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_FALSE(j.md5s.empty());
  EXPECT_EQ(j.md5s, iso_raw_md5s(raw).substr(0, j.md5s.size()));
  // mediainfo and qtdemux read the chunked tables to the same samples.
  auto idr =
      static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const iso_frame& f) { return f.type == 1; }));
  iso_readers o = iso_read_elsewhere(host, "%Format% %Width%x%Height% %FrameCount%", c.sound, "0:00:00.03336666");
  EXPECT_EQ(o.mediainfo, "AVC 320x240 " + std::to_string(c.frames) + "\n");
  EXPECT_EQ(o.qt_status, 0);
  EXPECT_EQ(o.qt_buffers, static_cast<int>(c.frames));
  EXPECT_EQ(o.qt_frame_long, static_cast<int>(c.frames));
  EXPECT_EQ(o.qt_delta, static_cast<int>(c.frames) - idr);
  std::string err;
  if (c.sound) {
    EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -i '" + host + "' -map 0:a -f null - 2>&1", &err), 0) << err;
  }
  EXPECT_EQ(err, "");
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

const ms_case MS_CASES[] = {
    {"sound_32k_fits", 64, 60, true, false, 1},
    {"video_4k_fits", 8, 300, false, false, 1},
    {"sound_512_several", 1, 300, true, true, 1},
    {"b_pictures_sound_2k", 4, 150, true, true, 3},
};
INSTANTIATE_TEST_SUITE_P(Cases, MsMp4Layouts, ::testing::ValuesIn(MS_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// A sound track that ends before the pictures (its source stopped first) is filled at close with the
// silent AAC frame the audio module reads from the ROM file system: the sound then lasts to within one
// frame of the pictures' end, the outside tools play it, and what was filled decodes to silence.
TEST(MsMp4Close, ASoundTrackEndingEarlyIsFilledWithSilenceToThePicturesEnd) {
  std::vector<uint8_t> firmware = read_host(std::string(FW_DIR) + "/firmware.bin");
  ASSERT_GT(firmware.size(), 0u);
  std::string raw;
  std::vector<iso_frame> frames = iso_x264_frames(320, 240, 300, "keyint=30:bframes=0:no-8x8dct=1", &raw);
  ASSERT_EQ(frames.size(), 300u);
  frames.resize(90);         // 3.003 s
  const uint32_t fed = 60;   // 1.28 s of sound
  std::vector<iso_frame> audio = iso_aac_frames(fed, 48000, 2);
  ASSERT_EQ(audio.size(), fed);
  std::string card = mw_make_card("iso_ms_silence.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int rom = -9, close = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    rom = rom_program_from_firmware(firmware);
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v, a;
    ASSERT_TRUE(v.make(256 * 1024, 64) && a.make(64 * 1024, 64));
    iso_recording m;
    m.setup(u"d:\\MSNV0002.MP4", &fmt_msmp4mux_rec, 320, 240, 30000, 1001, 1, 30, 1);
    m.rec.video_obj = v.ref();
    m.sound(48000, 2);
    m.rec.audio_obj = a.ref();
    ASSERT_EQ(m.open(), 0);
    EXPECT_EQ(iso_feed_all(m, v, frames, &a, &audio), ISOMUX_ALL_ENDED);
    close = m.close();
  }));
  ASSERT_EQ(rom, 0);
  ASSERT_EQ(close, 0);
  EXPECT_EQ(mw_count_printed_prefix("msmp4mux_open(): get audio silent bs fail"), 0);
  // 3.003 s of pictures hold 140 whole frames of 1024 samples: 80 filled after the 60 fed.
  EXPECT_EQ(mw_count_printed_prefix("msmp4mux_close(): 80 silent audio frames after 60"), 1);
  std::string host = iso_copy_out(card, "MSNV0002.MP4");
  std::string probe;
  ASSERT_EQ(
      run_cmd("ffprobe -v error -show_entries stream=codec_type,duration,nb_frames -of csv=p=0 '" + host + "'", &probe),
      0);
  EXPECT_EQ(probe, "video,3.003000,90\naudio,2.986667,140\n");
  std::string err;
  EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -threads 1 -i '" + host + "' -f null - 2>&1", &err), 0) << err;
  EXPECT_EQ(err, "");
  // From two frames after the fed sound (the last fed frame's overlap rings into the first silent
  // one) to the end: every sample 0.
  std::string pcm = scratch_dir() + "/silence.pcm";
  ASSERT_EQ(run_cmd("ffmpeg -v error -y -i '" + host + "' -map 0:a -af atrim=start_sample=" +
                    std::to_string((fed + 2) * 1024) + " -f s16le '" + pcm + "'"),
            0);
  std::vector<uint8_t> tail = read_host(pcm);
  EXPECT_EQ(tail.size(), (140u - fed - 2) * 1024 * 4);
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }));
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

// What the flavour cannot record is refused at open: sound other than AAC, and a group of one
// picture, whose chunk tables would not fit their block.
TEST(MsMp4Open, RefusesPcmSoundAndChunkTablesOverTheirBlock) {
  std::string card = mw_make_card("iso_ms_refuse.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(64 * 1024, 16));
    struct {
      const char* what;
      uint8_t audio_format;
      uint16_t gop_n;
      int want;
    } rows[] = {{"aac, gop 30", 0xFF, 30, 0}, {"pcm", 1, 30, -1}, {"gop 1", 0xFF, 1, -1}, {"video, gop 2", 0, 2, 0}};
    for (const auto& row : rows) {
      iso_recording m;
      m.setup(u"d:\\MSREFUSE.MP4", &fmt_msmp4mux_rec, 320, 240, 30000, 1001, 1, row.gop_n, 1);
      m.rec.video_obj = v.ref();
      if (row.audio_format) m.sound(48000, 2);
      m.rec.audio_format = row.audio_format;
      int got = m.open();
      EXPECT_EQ(got, row.want) << row.what;
      if (got == 0) m.rec.video_pts = m.rec.audio_pts = ISOMUX_END_TIME;
      m.close();
    }
  }));
}

// The user-data box is written at the size the limit gives: a limit that no longer holds the
// entries already set (its header, the entries, then nothing or a free box of 8 bytes or more) is
// refused, or the box would be written over the box after it.
TEST(IsoMuxUdta, ALimitThatNoLongerHoldsTheEntriesIsRefused) {
  std::string card = mw_make_card("iso_udta_limit.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    const uint8_t data[100] = {1, 2, 3};
    isomux_udta_req req{0x75736572u, sizeof data, data};
    ASSERT_EQ(fmt_isomux_set(0, ISOMUX_SET_UDTA_ADD, reinterpret_cast<uintptr_t>(&req)), 0);
    const struct {
      uint32_t limit;
      int want;
    } rows[] = {{64, -1}, {115, -1}, {116, 0}, {120, -1}, {124, 0}, {256, 0}};
    for (const auto& row : rows) EXPECT_EQ(fmt_isomux_set(0, ISOMUX_SET_UDTA_LIMIT, row.limit), row.want) << row.limit;
    EXPECT_EQ(fmt_isomux_set(0, ISOMUX_SET_UDTA_DEL, 0x75736572u), 0);
    EXPECT_EQ(fmt_isomux_set(0, ISOMUX_SET_UDTA_LIMIT, 8), 0) << "no entries: the bare header";
    EXPECT_EQ(fmt_isomux_set(0, ISOMUX_SET_UDTA_LIMIT, 4), -1);
    EXPECT_EQ(fmt_isomux_set(0, ISOMUX_SET_UDTA_LIMIT, 256), 0);
  }));
}

namespace {

// ---- field-coded pictures ----

struct fields_case {
  const char* name;
  const mw_format_ops_t* fmt;
  const char16_t* url;
  const char* file;
  uint8_t field_flag;   // the encoder counts fields: its time words advance twice as fast
  bool one_field_a_call;
  bool lone_field_last;   // one more first field, without its second, before the end of the stream
};

class IsoMuxFields : public ::testing::TestWithParam<fields_case> {};

// 30 frames of two field pictures each (an IDR top field every 15 frames, an I top field every 5,
// P fields between): every pair is one sample, with one size, offset, composition offset and the
// first field's type, so the file has 30 samples of one frame's duration, sync samples at 1 and 16,
// and decodes to the pictures of the field stream itself. Fed as the encoder runs ahead, or one
// field a call, when a first field alone answers -2 and is taken with its second at the next call.
TEST_P(IsoMuxFields, EachFieldPairIsOneSampleAndPlaysAsTheStream) {
  const fields_case& c = GetParam();
  constexpr int FRAMES = 30;
  std::vector<fmt_field> fields = fmt_paff_stream(176, 144, FRAMES + 1, 5, 15);
  ASSERT_EQ(fields.size(), 2u * (FRAMES + 1));
  std::vector<uint8_t> stream;
  for (int k = 0; k < 2 * FRAMES; k++) stream.insert(stream.end(), fields[k].bytes.begin(), fields[k].bytes.end());
  std::string raw = fmt_write_temp("paff.264", stream);
  std::vector<iso_frame> feed = iso_field_frames(fields, c.field_flag ? 2 : 1);
  feed.resize(2 * FRAMES + (c.lone_field_last ? 1 : 0));
  std::string card = mw_make_card(std::string("iso_fields_") + c.name + ".img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  uint32_t written = 0;
  int close = -1;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x200000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(256 * 1024, 64));
    iso_recording m;
    m.setup(c.url, c.fmt, 176, 144, 30000, 1001, 1, 5, 3);
    m.rec.pic_per_frame = 2;
    m.rec.field_flag = c.field_flag;
    m.rec.video_obj = v.ref();
    ASSERT_EQ(m.open(), 0);
    if (!c.one_field_a_call) {
      EXPECT_EQ(iso_feed_all(m, v, feed, nullptr, nullptr), ISOMUX_ALL_ENDED);
    } else {
      for (size_t k = 0; k < feed.size(); k++) {
        ASSERT_TRUE(
            v.put(feed[k].bytes.data(), static_cast<uint32_t>(feed[k].bytes.size()), feed[k].type, feed[k].pts));
        EXPECT_EQ(m.process(8), k % 2 == 0 ? ISOMUX_NOT_READY : 1) << "field " << k;
        v.release();
      }
      ASSERT_TRUE(v.put_eos());
      EXPECT_EQ(m.process(8), ISOMUX_ALL_ENDED);
      bool ms = c.fmt == &fmt_msmp4mux_rec;
      EXPECT_EQ(mw_count_printed_prefix(ms ? "no my video bottom field" : "ISOMUX peek fail. request fno = "),
                static_cast<int>(feed.size() + 1) / 2);
    }
    EXPECT_EQ(mw_count_printed_prefix("fmt_isomux_process(): first field without its second at the end, dropped"),
              c.lone_field_last ? 1 : 0);
    written = m.rec.video_count;
    close = m.close();
  }));
  EXPECT_EQ(written, uint32_t{FRAMES});
  ASSERT_EQ(close, 0);
  std::string host = iso_copy_out(card, c.file);
  ASSERT_FALSE(host.empty());
  iso_verdict j = iso_judge(host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_NE(j.probe.find("width=176\nheight=144"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("r_frame_rate=30000/1001"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("nb_frames=30\n"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("nb_read_frames=30\n"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("duration=1.001000"), std::string::npos) << j.probe;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.decode_errors, "");
  // The maker box tells a player of ours that the samples are field pairs (MS-MP4 has none).
  if (c.fmt != &fmt_msmp4mux_rec) {
    std::vector<uint8_t> b = read_host(host);
    size_t quvo = find_box(b, 0, b.size(), "QUVO");
    ASSERT_NE(quvo, std::string::npos);
    EXPECT_EQ(b[quvo + 12], 2) << "pictures per frame";
  }
  std::string want = iso_raw_md5s(raw);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), FRAMES);
  EXPECT_EQ(j.md5s, want);
  // The stream is field-coded (ffprobe reads the field order of the raw stream from its pictures),
  // and so is every picture decoded from the file.
  EXPECT_EQ(fmt_ffprobe(raw, "-f h264 -show_entries stream=field_order -of csv=p=0"), "tt\n");
  std::string pics;
  run_cmd("ffprobe -v error -show_entries frame=interlaced_frame,top_field_first -of csv=p=0 '" + host + "'", &pics);
  std::string all_tff;
  for (int k = 0; k < FRAMES; k++) all_tff += "1,1\n";
  EXPECT_EQ(pics, all_tff);
  // Presented in turn, a frame apart. (ffmpeg takes durations and key flags from its parser, which
  // sees the first field only and counts every I field as a key: qtdemux below reads the tables.)
  std::string packets;
  run_cmd("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + host + "'", &packets);
  std::string expect;
  for (int k = 0; k < FRAMES; k++) expect += std::to_string(k * 3003) + "\n";
  EXPECT_EQ(packets, expect);
  // mediainfo reads the pictures as interlaced, top field first; qtdemux hands on 30 samples of one
  // frame's duration, all but the two IDR pairs delta units.
  iso_readers o = iso_read_elsewhere(host, "%Format% %Width%x%Height% %FrameCount% %ScanType% %ScanOrder% %Duration%",
                                     false, "0:00:00.03336666");
  EXPECT_EQ(o.mediainfo, "AVC 176x144 30 Interlaced TFF 1001\n");
  EXPECT_EQ(o.qt_status, 0);
  EXPECT_EQ(o.qt_buffers, FRAMES);
  EXPECT_EQ(o.qt_frame_long, FRAMES);
  EXPECT_EQ(o.qt_delta, FRAMES - 2);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
}

const fields_case FIELDS[] = {
    {"mp4", &fmt_mp4mux_rec, u"d:\\FLD00001.MP4", "FLD00001.MP4", 0, false, false},
    {"mov_counting_fields", &fmt_movmux_rec, u"d:\\FLD00002.MOV", "FLD00002.MOV", 1, false, false},
    {"mp4_one_field_a_call", &fmt_mp4mux_rec, u"d:\\FLD00003.MP4", "FLD00003.MP4", 0, true, false},
    {"msmp4_one_field_a_call_lone_last", &fmt_msmp4mux_rec, u"d:\\FLD00004.MP4", "FLD00004.MP4", 0, true, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, IsoMuxFields, ::testing::ValuesIn(FIELDS),
                         [](const auto& i) { return std::string(i.param.name); });

// A rebuilt test program finds only its own build's cache: the folders older builds left (which held
// the DSP model's streams and the power-cut campaign's card) are gone, or every rebuild added one.
TEST(IsoCache, TheFoldersOlderBuildsLeftAreRemoved) {
  namespace fs = std::filesystem;
  fs::path root = ISO_CACHE_DIR, program = root / fs::read_symlink("/proc/self/exe").filename();
  std::string own = std::to_string(getpid());   // names no other process of the run makes
  fs::path older = program / ("1_2_" + own), legacy = root / ("4_5_" + own), kept = root / ("kept_" + own);
  fs::create_directories(older);    // an older build of this program
  fs::create_directories(legacy);   // one of the layout that kept all builds in the root
  fs::create_directories(kept);     // no build's
  fs::path dir = iso_cache_dir();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(kept));
  fs::remove_all(kept);
  EXPECT_EQ(dir.parent_path(), program);
}

}   // namespace

// The AVI muxer on the card: coded frames put into the IAV objects as the encoders leave them,
// written through the format record as the mux manager calls it, the files judged by ffprobe, ffmpeg,
// mediainfo and fsck.fat, and the layout read back chunk by chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "fat_image.h"
#include "fmt_test_util.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/avimux.h"
#include "src/mw/format/fmt.h"
#include "tests/harness/file_bytes.h"

namespace {

// Fields of a file's bytes (0 or "" past its end).
uint32_t word_at(const std::vector<uint8_t>& b, size_t at, bool big) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4 && at + 4 <= b.size(); k++) v |= uint32_t{b[at + k]} << (big ? 24 - 8 * k : 8 * k);
  return v;
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return word_at(b, at, false); }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return word_at(b, at, true); }
std::string cc(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? std::string(reinterpret_cast<const char*>(b.data() + at), 4) : "";
}
std::vector<uint8_t> read_host(const std::string& path) { return ::file_bytes(path); }

// The chunks of [from, to) as "id:size" (lists as "LIST/type:size"), with the position of each.
struct riff_chunk {
  std::string id;
  uint32_t size;
  size_t at;
};
std::vector<riff_chunk> chunks(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::vector<riff_chunk> out;
  for (size_t at = from; at + 8 <= to && at + 8 <= b.size();) {
    std::string id = cc(b, at);
    uint32_t size = le32(b, at + 4);
    if (id == "LIST" || id == "RIFF") id += "/" + cc(b, at + 8);
    out.push_back({id, size, at});
    at += 8 + size + (size & 1);
  }
  return out;
}
const riff_chunk* find(const std::vector<riff_chunk>& v, const std::string& id) {
  for (const riff_chunk& c : v)
    if (c.id == id) return &c;
  return nullptr;
}

// IMA-ADPCM blocks of silence (each channel's header of predictor 0 and step index 0).
std::vector<iso_frame> adpcm_silence(uint32_t frames, uint32_t block, uint32_t samples, uint32_t rate) {
  std::vector<iso_frame> out = iso_fixed_sound(frames, block, samples, rate);
  for (iso_frame& f : out) std::fill(f.bytes.begin(), f.bytes.end(), 0x00);
  return out;
}

struct avi_settings {
  uint8_t insert = 1;
  uint32_t riff_mb = 0;
  uint32_t thumb = 0;
  uint16_t cut_ms = 0;
  const char* name = nullptr;
  const char* software = nullptr;
  const char* comment = nullptr;
  // Where the file begins on its recording's time line (90 kHz): its pictures, its sound.
  uint64_t vdts_off = 0, audio_base = 0;
};

struct avi_result {
  int open = -1, last = 0, close = -1;
  uint32_t video = 0, audio = 0;
  int long_name = 0;   // the answer to a name one character longer than the one set
  std::string host;
  std::vector<uint8_t> bytes;
};

// One recording onto a fresh card: the video frames (none: sound only) at rate/scale, the sound
// frames with the record's sound fields as given.
avi_result record(const std::string& tag, const std::vector<iso_frame>& video, uint32_t rate, uint32_t scale,
                  uint16_t gop_m, uint16_t ppf, const std::vector<iso_frame>* audio, uint32_t afmt, uint32_t arate,
                  uint32_t ach, uint32_t abits, uint32_t frmsz, const avi_settings& set,
                  std::string* card_out = nullptr, int spc = 8) {
  avi_result res;
  std::string card = scratch_dir() + "/avi_" + tag + ".img";
  if (run_cmd("rm -f '" + card + "' && truncate -s 64M '" + card + "' && mkfs.fat -F 16 -s " + std::to_string(spc) +
              " '" + card + "' >/dev/null") != 0)
    return res;
  if (mw_insert_card(card) != 0) return res;
  bool ok = mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x600000), 0);
    iso_producer v, a;
    ASSERT_TRUE(v.make(1024 * 1024, 64));
    if (audio) {
      ASSERT_TRUE(a.make(512 * 1024, 128));
    }
    iso_recording m;
    m.setup(u"d:\\CLIP0001.AVI", &fmt_avimux_rec, 320, 240, rate, scale, gop_m, 30, 1);
    m.rec.pic_per_frame = ppf;
    m.rec.no_time_origin = 0;
    if (video.empty()) m.rec.video_fourcc = 0;
    m.rec.video_obj = v.ref();
    if (audio) {
      m.rec.audio_obj = a.ref();
      m.rec.audio_format = afmt;
      m.rec.audio_rate = arate;
      m.rec.audio_channels = ach;
      m.rec.audio_bits = static_cast<uint8_t>(abits);
      m.rec.frmsz_a = static_cast<uint16_t>(frmsz);
    }
    m.rec.vdts_off = set.vdts_off;
    m.rec.audio_pts_base = set.audio_base;
    fmt_avimux_rec.init();
    fmt_avimux_rec.set(0, AVIMUX_SET_INSERT_HEADER, set.insert);
    fmt_avimux_rec.set(0, AVIMUX_SET_RIFF_LIMIT, set.riff_mb);
    fmt_avimux_rec.set(0, AVIMUX_SET_THUMB, set.thumb);
    fmt_avimux_rec.set(0, AVIMUX_SET_CUT_LAST, set.cut_ms);
    if (set.name) {
      fmt_avimux_rec.set(0, MW_FMT_SET_AVI_INAM, reinterpret_cast<uintptr_t>(set.name));
      std::string longer = std::string(set.name) + "X";
      res.long_name = fmt_avimux_rec.set(0, MW_FMT_SET_AVI_INAM, reinterpret_cast<uintptr_t>(longer.c_str()));
    }
    if (set.software) fmt_avimux_rec.set(0, MW_FMT_SET_AVI_ISFT, reinterpret_cast<uintptr_t>(set.software));
    if (set.comment) fmt_avimux_rec.set(0, MW_FMT_SET_AVI_ICMT_ENABLE, reinterpret_cast<uintptr_t>(set.comment));
    res.open = m.open();
    ASSERT_EQ(res.open, 0);
    if (video.empty()) {
      // Sound only: no video object to feed; the producer of the sound stands in for the loop.
      iso_producer& p = a;
      size_t na = 0;
      bool end = false;
      for (int guard = 0; guard < 100000; guard++) {
        while (na < audio->size() &&
               p.put((*audio)[na].bytes.data(), static_cast<uint32_t>((*audio)[na].bytes.size()), 0, (*audio)[na].pts))
          na++;
        if (na == audio->size() && !end) end = p.put_eos();
        res.last = m.process(8);
        p.release();
        if (res.last == AVIMUX_ALL_ENDED || (res.last < 0 && res.last != AVIMUX_NOT_READY)) break;
      }
    } else {
      res.last = iso_feed_all(m, v, video, audio ? &a : nullptr, audio);
    }
    res.video = m.rec.video_count;
    res.audio = m.rec.audio_count;
    res.close = m.close();
  });
  if (!ok) return res;
  res.host = iso_copy_out(card, "CLIP0001.AVI");
  res.bytes = read_host(res.host);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck)) << fsck;
  if (card_out) *card_out = card;
  return res;
}

std::vector<iso_frame> x264(uint32_t frames, const std::string& params, std::string* raw) {
  return iso_x264_frames(320, 240, static_cast<int>(frames), params, raw);
}
const char* const GOP1 = "keyint=30:bframes=0";
const char* const GOP3 = "keyint=30:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:scenecut=0";

struct stream_case {
  const char* name;
  uint32_t afmt;   // 0: no sound
  uint16_t gop_m;
  uint8_t insert;
  uint32_t rate, scale;
  uint32_t hdrl;
  const char* codec;   // the sound's codec name in ffprobe's words
  uint32_t usec;       // microseconds per frame in avih
  // A file later on its recording's time line: where its pictures and its sound begin (90 kHz), and
  // the decode time of each stream's first packet as ffprobe reads it ("stream,dts_time" lines; its
  // reader gives AVI streams a start time of 0 whatever their headers say).
  uint64_t vdts_off = 0, audio_base = 0;
  const char* starts = nullptr;
};

class AviMuxStreams : public ::testing::TestWithParam<stream_case> {};

// Each kind of sound beside H.264, both arrangements: ffprobe has nothing to say, ffmpeg decodes the
// video to the pictures of the elementary stream, every frame is counted, mediainfo sees an AVI
// file, GStreamer's demuxer reaches the end, and the header lists have their sizes.
TEST_P(AviMuxStreams, FilesPlayAsTheirStreamsAndListsHaveTheirSizes) {
  const stream_case& c = GetParam();
  std::string raw;
  std::vector<iso_frame> video = x264(90, c.gop_m == 1 ? GOP1 : GOP3, &raw);
  ASSERT_EQ(video.size(), 90u);
  double seconds = 90.0 * c.scale / c.rate;
  std::vector<iso_frame> audio;
  uint32_t arate = 48000, ach = 2, abits = 16, frmsz = 1024;
  if (c.afmt == 0xFF) audio = iso_aac_frames(static_cast<uint32_t>(seconds * 48000 / 1024) + 1, 48000, 2);
  if (c.afmt == 1) audio = iso_fixed_sound(static_cast<uint32_t>(seconds * 48000 / 1024) + 1, 4096, 1024, 48000);
  if (c.afmt == 0x11) {
    frmsz = 1017;
    audio = adpcm_silence(static_cast<uint32_t>(seconds * 48000 / 1017) + 1, 1024, 1017, 48000);
  }
  avi_settings set;
  set.insert = c.insert;
  set.vdts_off = c.vdts_off;
  set.audio_base = c.audio_base;
  avi_result r = record(c.name, video, c.rate, c.scale, c.gop_m, 1, c.afmt ? &audio : nullptr, c.afmt, arate, ach,
                        abits, frmsz, set);
  ASSERT_EQ(r.open, 0);
  EXPECT_EQ(r.last, AVIMUX_ALL_ENDED);
  ASSERT_EQ(r.close, 0);
  EXPECT_EQ(r.video, 90u);
  iso_verdict j = iso_judge(r.host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_NE(j.probe.find("codec_name=h264\nwidth=320\nheight=240"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("nb_frames=90"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("nb_read_frames=90"), std::string::npos) << j.probe;
  if (c.codec) {
    EXPECT_NE(j.probe.find(std::string("codec_name=") + c.codec), std::string::npos) << j.probe;
  }
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.decode_errors, "");
  EXPECT_EQ(j.md5s, iso_raw_md5s(raw));
  if (c.afmt) {
    std::string err;
    EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -threads 1 -i '" + r.host + "' -map 0:a -f null - 2>&1", &err), 0)
        << err;
    EXPECT_EQ(err, "");
  }
  if (c.starts) {
    std::string packets, line, firsts;
    run_cmd("ffprobe -v error -show_entries packet=stream_index,dts_time -of csv=p=0 '" + r.host + "'", &packets);
    std::istringstream lines(packets);
    std::set<std::string> seen;
    while (std::getline(lines, line))
      if (seen.insert(line.substr(0, line.find(','))).second) firsts += line + "\n";
    EXPECT_EQ(firsts, c.starts);
  }
  std::string mi;
  run_cmd("mediainfo --Inform='General;%Format%' '" + r.host + "'", &mi);
  EXPECT_EQ(mi, "AVI\n");
  EXPECT_EQ(run_cmd("timeout 60 gst-launch-1.0 -q filesrc location='" + r.host +
                    "' ! avidemux name=d d.video_0 ! queue ! fakesink" +
                    (c.afmt ? " d.audio_0 ! queue ! fakesink" : "") + " >/dev/null 2>&1"),
            0);
  // The layout.
  const std::vector<uint8_t>& b = r.bytes;
  auto top = chunks(b, 12, b.size());
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(cc(b, 0), "RIFF");
  EXPECT_EQ(le32(b, 4), b.size() - 8);
  EXPECT_EQ(top[0].id, "LIST/hdrl");
  EXPECT_EQ(top[0].size, c.hdrl);
  EXPECT_EQ(top[1].id, "LIST/INFO");
  EXPECT_EQ(top[1].size, 298u);
  // The header JUNK: the private chunk's when the header is inserted; otherwise only the padding
  // to a multiple of 16, which this header does not need.
  EXPECT_EQ(top[2].id, c.insert ? "JUNK" : "LIST/movi");
  const riff_chunk* movi_list = find(top, "LIST/movi");
  ASSERT_NE(movi_list, nullptr);
  if (!c.insert) {
    EXPECT_EQ((movi_list->at + 12) % 16, 0u) << "the media data begins on a multiple of 16";
  }
  EXPECT_EQ(movi_list->at + 8 + movi_list->size, b.size());
  auto movi = chunks(b, movi_list->at + 12, b.size());
  ASSERT_GE(movi.size(), 2u);
  // The standard indexes lead the list when inserted, and end it (before the private chunk's JUNK)
  // when the header was reserved.
  auto ix = std::find_if(movi.begin(), movi.end(), [](const riff_chunk& k) { return k.id == "ix00"; });
  ASSERT_NE(ix, movi.end());
  EXPECT_EQ(ix == movi.begin(), c.insert != 0);
  if (c.afmt) {
    ASSERT_NE(ix + 1, movi.end());
    EXPECT_EQ((ix + 1)->id, "ix01");
  }
  auto hdrl = chunks(b, top[0].at + 12, top[0].at + 8 + top[0].size);
  ASSERT_GE(hdrl.size(), 3u);
  EXPECT_EQ(hdrl[0].id, "avih");
  EXPECT_EQ(le32(b, hdrl[0].at + 8), c.usec);
  EXPECT_EQ(hdrl[1].id, "LIST/strl");
  EXPECT_EQ(hdrl[1].size, 272u);
  auto vstrl = chunks(b, hdrl[1].at + 12, hdrl[1].at + 8 + hdrl[1].size);
  std::string ids;
  for (const riff_chunk& k : vstrl) ids += k.id + ":" + std::to_string(k.size) + " ";
  EXPECT_EQ(ids, "strh:56 strf:40 vprp:68 JUNK:24 indx:40 ");
  EXPECT_EQ(find(hdrl, "LIST/odml") != nullptr, true);
  // The private chunk's key-frame list names the IDR frames, one a second.
  const riff_chunk& junk = c.insert ? top[2] : movi.back();
  EXPECT_EQ(junk.id, "JUNK");
  size_t q = junk.at + 8;
  EXPECT_EQ(cc(b, q), "QUVO");
  EXPECT_EQ(cc(b, q + 36), "kfrm");
  EXPECT_EQ(be32(b, q + 40), 3u);
  EXPECT_EQ(be32(b, q + 44), 1u);
  EXPECT_EQ(be32(b, q + 48), 31u);
  EXPECT_EQ(cc(b, q + 56), "pts ");
}

const stream_case STREAMS[] = {
    {"aac", 0xFF, 1, 1, 30000, 1001, 558, "aac", 33367},
    // The next files of splits that carry the time on: the streams begin where the headers say (a
    // sound of coded frames in whole frames: 469.75 of them is 470).
    {"pcm", 1, 1, 1, 30000, 1001, 558, "pcm_s16le", 33367, 0, 1920, "0,0.000000\n1,0.021333\n"},
    {"adpcm", 0x11, 1, 1, 30000, 1001, 558, "adpcm_ima_wav", 33367},
    {"video_b", 0, 3, 1, 30000, 1001, 396, nullptr, 33367, 900900, 0, "0,10.010000\n"},
    {"reserved_aac", 0xFF, 3, 0, 60000, 1001, 558, "aac", 16683, 900900, 901920, "0,10.010000\n1,10.026667\n"},
};
INSTANTIATE_TEST_SUITE_P(Sound, AviMuxStreams, ::testing::ValuesIn(STREAMS),
                         [](const auto& i) { return std::string(i.param.name); });

// The chunk list of the header: the private chunk's position and the lists' sizes.
struct avi_header {
  std::vector<riff_chunk> top, hdrl;
  const riff_chunk* movi = nullptr;
};
avi_header header_of(const std::vector<uint8_t>& b) {
  avi_header h;
  h.top = chunks(b, 12, b.size());
  if (!h.top.empty()) h.hdrl = chunks(b, h.top[0].at + 12, h.top[0].at + 8 + h.top[0].size);
  h.movi = find(h.top, "LIST/movi");
  return h;
}

// A RIFF limit of 1 MB: the media past each megabyte goes into an AVIX part, every part's sizes
// close it, and the readers still count and decode every frame.
TEST(AviMuxLayout, ARiffLimitGivesAvixPartsAndEveryFrameIsCounted) {
  std::string raw;
  std::vector<iso_frame> video = x264(150, GOP1, &raw);
  ASSERT_EQ(video.size(), 150u);
  // Filler data after each picture (decoders skip it) makes a file of several megabytes.
  for (iso_frame& f : video) {
    f.bytes.insert(f.bytes.end(), {0, 0, 0, 1, 0x0C});
    f.bytes.insert(f.bytes.end(), 25000, 0xFF);
    f.bytes.push_back(0x80);
  }
  avi_settings set;
  set.riff_mb = 1;
  avi_result r = record("avix", video, 30000, 1001, 1, 1, nullptr, 0, 0, 0, 0, 0, set);
  ASSERT_EQ(r.close, 0);
  const std::vector<uint8_t>& b = r.bytes;
  ASSERT_GT(b.size(), 3u << 20);
  // The parts follow each other to the file's end, each "RIFF" "AVIX" with one "movi" list.
  size_t at = 8 + le32(b, 4);
  int parts = 0;
  while (at + 24 <= b.size() && cc(b, at) == "RIFF") {
    EXPECT_EQ(cc(b, at + 8), "AVIX");
    EXPECT_EQ(cc(b, at + 12), "LIST");
    EXPECT_EQ(cc(b, at + 20), "movi");
    EXPECT_EQ(le32(b, at + 16), le32(b, at + 4) - 12);
    at += 8 + le32(b, at + 4);
    parts++;
  }
  EXPECT_EQ(at, b.size());
  EXPECT_GE(parts, 2);
  EXPECT_LE(le32(b, 4), (1u << 20) + 31 * 26000) << "the first RIFF ends at the first key frame past the limit";
  iso_verdict j = iso_judge(r.host);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_NE(j.probe.find("nb_read_frames=150"), std::string::npos) << j.probe;
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.md5s, iso_raw_md5s(raw));
  std::string mi;
  run_cmd("mediainfo --Inform='General;%Format% %Format_Profile%' '" + r.host + "'", &mi);
  EXPECT_EQ(mi, "AVI OpenDML\n");
}

// When the header, the standard indexes, the thumbnail box and 9 bytes fill whole clusters, the
// header JUNK ends with exactly one zero byte after the private chunk; the thumbnail box leads it.
TEST(AviMuxLayout, AHeaderFillingWholeClustersKeepsOneZeroByteInItsJunk) {
  std::vector<iso_frame> video = x264(60, GOP1, nullptr);
  ASSERT_EQ(video.size(), 60u);
  // 60 frames, two of them key frames: standard index 8 x 60 + 32, header 416 + INFO 306 + 12 and
  // the private chunk 48 + 4 x 2 + 4 x 60; with 9 bytes they leave this much of a 4 KB cluster.
  uint32_t priv = 48 + 4 * 2 + 4 * 60, X = 8 * 60 + 32, H = 416 + 306 + 12 + priv;
  avi_settings set;
  set.thumb = 4096 - (X + H + 9);
  avi_result r = record("fill", video, 30000, 1001, 1, 1, nullptr, 0, 0, 0, 0, 0, set);
  ASSERT_EQ(r.close, 0);
  const std::vector<uint8_t>& b = r.bytes;
  avi_header h = header_of(b);
  ASSERT_GE(h.top.size(), 4u);
  ASSERT_EQ(h.top[2].id, "JUNK");
  EXPECT_EQ(h.top[2].size, set.thumb + priv + 1);
  EXPECT_EQ(h.movi->at + 12 + X, 4096u) << "the media data begins on the cluster";
  size_t j = h.top[2].at + 8;
  EXPECT_EQ(b[j], 0xA9);
  EXPECT_EQ(cc(b, j).substr(1), "thm");
  EXPECT_EQ(le32(b, j + 4), set.thumb - 8);
  EXPECT_EQ(cc(b, j + set.thumb), "QUVO");
  EXPECT_EQ(b[j + set.thumb + priv], 0);
  EXPECT_EQ(cc(b, j + set.thumb + priv + 1), "LIST");
  iso_verdict v = iso_judge(r.host);
  EXPECT_EQ(v.probe_errors, "");
  EXPECT_EQ(v.decode_status, 0) << v.decode_errors;
}

// A cut length of 3000 ms at 30 frames a second with gop_m 3 removes 90 frames and the last partial
// group, the sound of the 90 frames' time, and the key frames behind the new end.
TEST(AviMuxLayout, ACutLengthRemovesWholeGroupsAndThePartialOne) {
  std::vector<iso_frame> video = x264(181, GOP3, nullptr);
  ASSERT_EQ(video.size(), 181u);
  std::vector<iso_frame> audio = iso_aac_frames(283, 48000, 2);
  avi_settings set;
  set.cut_ms = 3000;
  avi_result r = record("cut", video, 30000, 1000, 3, 1, &audio, 0xFF, 48000, 2, 16, 1024, set);
  ASSERT_EQ(r.close, 0);
  const std::vector<uint8_t>& b = r.bytes;
  avi_header h = header_of(b);
  ASSERT_GE(h.hdrl.size(), 3u);
  EXPECT_EQ(le32(b, h.hdrl[0].at + 8 + 16), 90u) << "avih total frames";
  // Sound: 90 frames of 3000 ticks are 140 frames of 1920; the one more that would outlast the
  // pictures goes too.
  uint32_t audio_frames = r.audio - 140;
  if (audio_frames * 1920 > 90u * 3000) audio_frames--;
  size_t astrh = h.hdrl[2].at + 12 + 8;
  EXPECT_EQ(le32(b, astrh + 32), audio_frames) << "audio strh length";
  EXPECT_EQ(be32(b, h.top[2].at + 8 + 40), 3u) << "key frames 1, 31, 61 stay";
  iso_verdict v = iso_judge(r.host);
  EXPECT_EQ(v.probe_errors, "");
  EXPECT_NE(v.probe.find("nb_read_frames=90"), std::string::npos) << v.probe;
  // Every sound chunk still named is read: the chunks the cut left behind are skipped as one JUNK
  // chunk that begins after the last of them, not over them.
  EXPECT_NE(
      v.probe.find("nb_frames=" + std::to_string(audio_frames) + "\nnb_read_frames=" + std::to_string(audio_frames)),
      std::string::npos)
      << v.probe;
  EXPECT_EQ(v.decode_status, 0) << v.decode_errors;
}

// The INFO texts as exiftool reads them, the list's size with each; a name of 15 characters is
// refused and the one set before stays.
TEST(AviMuxLayout, InfoTextsAreReadBackAndTooLongANameIsRefused) {
  std::vector<iso_frame> video = x264(30, GOP1, nullptr);
  ASSERT_EQ(video.size(), 30u);
  avi_settings set;
  set.name = "Drive 2026 A1B";
  set.software = "V1.2";
  set.comment = "Recorded on the coast road";
  avi_result r = record("info", video, 30000, 1001, 1, 1, nullptr, 0, 0, 0, 0, 0, set);
  ASSERT_EQ(r.close, 0);
  avi_header h = header_of(r.bytes);
  ASSERT_GE(h.top.size(), 2u);
  EXPECT_EQ(h.top[1].size, 298u + 22 + 12);
  std::string out;
  run_cmd("exiftool -s -s -s -DateCreated -Title -Software -Comment '" + r.host + "'", &out);
  EXPECT_EQ(out.substr(out.find('\n') + 1), "Drive 2026 A1B\nV1.2\nRecorded on the coast road\n") << out;
  EXPECT_EQ(out.size() > 10 && out[4] == ':' && out[7] == ':', true) << out;
  EXPECT_EQ(r.long_name, -1);
}

// Sound alone: a header of one stream without the OpenDML list, no frame time, and a file ffmpeg
// decodes whole.
TEST(AviMuxLayout, SoundAloneHasOneStreamAndNoOdmlList) {
  std::vector<iso_frame> audio = iso_aac_frames(200, 48000, 2);
  avi_result r = record("sound", {}, 30000, 1001, 1, 1, &audio, 0xFF, 48000, 2, 16, 1024, avi_settings{});
  ASSERT_EQ(r.open, 0);
  ASSERT_EQ(r.close, 0);
  EXPECT_EQ(r.audio, 200u);
  const std::vector<uint8_t>& b = r.bytes;
  avi_header h = header_of(b);
  ASSERT_GE(h.hdrl.size(), 2u);
  EXPECT_EQ(h.top[0].size, 230u);
  EXPECT_EQ(le32(b, h.hdrl[0].at + 8), 0u);
  EXPECT_EQ(le32(b, h.hdrl[0].at + 8 + 24), 1u) << "one stream";
  EXPECT_EQ(find(h.hdrl, "LIST/odml"), nullptr);
  std::string err;
  EXPECT_EQ(run_cmd("ffprobe -v error -show_streams '" + r.host + "' 2>&1 >/dev/null", &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(run_cmd("ffmpeg -v error -xerror -threads 1 -i '" + r.host + "' -f null - 2>&1", &err), 0) << err;
  EXPECT_EQ(err, "");
}

// A close before the streams' end-of-stream descriptors answers -1 and writes no header: the card
// keeps the media chunks as recorded (from the file's first byte), for a later recovery.
TEST(AviMuxLayout, ACloseBeforeTheEndOfTheStreamsWritesNoHeader) {
  std::vector<iso_frame> video = x264(60, GOP1, nullptr);
  ASSERT_EQ(video.size(), 60u);
  std::string card = mw_make_card("avi_early_close.img", 64);
  ASSERT_EQ(mw_insert_card(card), 0);
  int closed = 0;
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x600000), 0);
    iso_producer v;
    ASSERT_TRUE(v.make(1024 * 1024, 64));
    iso_recording m;
    m.setup(u"d:\\CLIP0001.AVI", &fmt_avimux_rec, 320, 240, 30000, 1001, 1, 30, 1);
    m.rec.video_obj = v.ref();
    ASSERT_EQ(m.open(), 0);
    for (size_t k = 0; k < 30; k++)
      ASSERT_TRUE(
          v.put(video[k].bytes.data(), static_cast<uint32_t>(video[k].bytes.size()), video[k].type, video[k].pts));
    EXPECT_GT(m.process(0), 0);
    closed = m.close();
  }));
  EXPECT_EQ(closed, -1);
  std::vector<uint8_t> b = read_host(iso_copy_out(card, "CLIP0001.AVI"));
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(cc(b, 0), "00dc");
  EXPECT_EQ(le32(b, 4), (video[0].bytes.size() + 3) / 4 * 4);
}

}   // namespace

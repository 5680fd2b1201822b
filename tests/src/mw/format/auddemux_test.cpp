// The audio demuxers (AAC, AC-3, MP3, WAV) on sound files that ffmpeg and sox make, put on a card:
// the record's fields by a table against ffprobe and the durations' formulas; the fed chunks against
// the file's bytes from its data start; the refusals of files of other kinds.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fat_image.h"
#include "io.h"
#include "iso_test_util.h"
#include "mw_card.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/auddemux.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/system/memmap.h"

namespace {

std::string dir() { return scratch_dir(); }

std::vector<uint8_t> host_file(const std::string& name) {
  std::vector<uint8_t> b;
  FILE* f = fopen((dir() + "/" + name).c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + got);
  fclose(f);
  return b;
}
void put_host_file(const std::string& name, const std::vector<uint8_t>& b) {
  FILE* f = fopen((dir() + "/" + name).c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}
uint32_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + i];
  return v;
}
void set_le(std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t wav_data_start(const std::vector<uint8_t>& b);

// The fixtures of the table, made by ffmpeg and sox from a 440 Hz tone (sox undithered: its dither draws
// other noise on every run); the ones no tool writes (the ADIF header, the tagged and the damaged files)
// are made from them here.
void make_sources() {
  const std::string tone = "ffmpeg -v error -y -f lavfi -i sine=f=440:r=";
  ASSERT_EQ(
      run_cmd("cd '" + dir() + "' && " + tone + "44100 -t 3 -ac 1 -c:a aac -f adts m44.aac && " + tone +
              "48000 -t 3 -ac 2 -c:a aac -f adts s48.aac && " + tone +
              "48000 -t 3 -ac 2 -c:a ac3 -b:a 192k s48.ac3 && dd conv=swab if=s48.ac3 of=swab.ac3 2>/dev/null && " +
              tone + "44100 -t 3 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 cbr1.mp3 && " + tone +
              "44100 -t 3 -ac 2 -c:a libmp3lame -q:a 2 -id3v2_version 0 vbr1.mp3 && " + tone +
              "22050 -t 3 -ac 1 -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 cbr2.mp3 && " + tone +
              "24000 -t 3 -ac 2 -c:a libmp3lame -q:a 4 -id3v2_version 0 vbr2.mp3 && " + tone +
              "11025 -t 3 -ac 1 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 cbr25.mp3 && " + tone +
              "8000 -t 3 -ac 1 -c:a libmp3lame -q:a 6 -id3v2_version 0 vbr25.mp3 && " + tone +
              "48000 -t 3 -ac 2 -c:a pcm_s16le -bitexact pcm.wav && " + tone +
              "48000 -t 3 -ac 2 -c:a adpcm_ima_wav -bitexact ima.wav && " + tone +
              "96000 -t 1 -ac 2 -c:a pcm_s16le -bitexact ext96.wav && " + tone +
              "96000 -t 1 -ac 2 -c:a pcm_f32le -bitexact float96.wav && sox -D -n -r 44100 -c 1 -b 16 sox.wav "
              "synth 2 sine 440 && " +
              tone + "44100 -t 1 -ac 2 -c:a wmav2 -f asf asf.mp3 && yes 'not a sound file' | head -c 30000 > junk.bin"),
      0);
  // ADIF: the header over the raw frames of the ADTS file (48 kHz stereo, one front CPE).
  std::vector<uint8_t> adts = host_file("s48.aac"), raw;
  for (size_t i = 0; i + 7 <= adts.size();) {
    uint32_t len = (adts[i + 3] & 3u) << 11 | uint32_t{adts[i + 4]} << 3 | adts[i + 5] >> 5;
    size_t head = (adts[i + 1] & 1) ? 7 : 9;
    if (len < head || i + len > adts.size()) break;
    raw.insert(raw.end(), adts.begin() + long(i + head), adts.begin() + long(i + len));
    i += len;
  }
  for (int type = 0; type < 2; type++) {
    std::vector<int> bits;
    auto put = [&](uint32_t v, int n) {
      for (int k = n - 1; k >= 0; k--) bits.push_back((v >> k) & 1);
    };
    for (char ch : std::string("ADIF")) put(static_cast<uint8_t>(ch), 8);
    put(0, 3);   // no copyright id, not original, not home
    put(static_cast<uint32_t>(type), 1);
    put(128000, 23);
    put(0, 4);
    if (type == 0) put(0, 20);
    put(0, 4);   // the program config element: tag, LC, index 3 (48 kHz), one front CPE
    put(1, 2);
    put(3, 4);
    put(1, 4);
    put(0, 4 + 4 + 2 + 3 + 4 + 3);
    put(1, 1);
    put(0, 4);
    while (bits.size() % 8) bits.push_back(0);
    put(0, 8);
    std::vector<uint8_t> file;
    for (size_t i = 0; i < bits.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; k++) b = static_cast<uint8_t>(b << 1 | bits[i + k]);
      file.push_back(b);
    }
    file.insert(file.end(), raw.begin(), raw.end());
    put_host_file(type ? "adif1.aac" : "adif0.aac", file);
  }
  // ADTS whose first frame does not signal a variable rate (fullness below 0x7FF).
  std::vector<uint8_t> cbr = adts;
  cbr[5] = static_cast<uint8_t>(cbr[5] & 0xE0);
  cbr[6] = static_cast<uint8_t>(cbr[6] & 0x03);
  put_host_file("full.aac", cbr);
  // A 4000-byte ID3v2 tag in front of the CBR MP3.
  std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
  uint32_t T = 4000 - 10;
  tagged[6] = uint8_t(T >> 21 & 0x7F), tagged[7] = uint8_t(T >> 14 & 0x7F), tagged[8] = uint8_t(T >> 7 & 0x7F);
  tagged[9] = uint8_t(T & 0x7F);
  tagged.resize(4000, 0);
  std::vector<uint8_t> mp3 = host_file("cbr1.mp3");
  tagged.insert(tagged.end(), mp3.begin(), mp3.end());
  put_host_file("tag.mp3", tagged);
  // Two MPEG-1 Layer III frame headers 417 bytes apart (128 kbit/s, 44.1 kHz, no padding), the
  // second at 160 kbit/s: found only by a skip of 413 bytes behind the first header.
  std::vector<uint8_t> two(417 + 522, 0);
  const uint8_t h1[4] = {0xFF, 0xFB, 0x90, 0x44}, h2[4] = {0xFF, 0xFB, 0xA0, 0x44};
  memcpy(two.data(), h1, 4);
  memcpy(two.data() + 417, h2, 4);
  put_host_file("two.mp3", two);
  // AC-3 of exactly 1,000,000 bytes at 192 kbit/s, and one whose sync words lie at odd offsets.
  std::vector<uint8_t> ac3 = host_file("s48.ac3"), big;
  while (big.size() < 1000000) big.insert(big.end(), ac3.begin(), ac3.end());
  big.resize(1000000);
  put_host_file("mega.ac3", big);
  std::vector<uint8_t> odd = {0};
  odd.insert(odd.end(), ac3.begin(), ac3.begin() + 3 * 768);
  put_host_file("odd.ac3", odd);
  std::vector<uint8_t> code = ac3;
  code[4] = static_cast<uint8_t>(code[4] | 0x3F);   // frmsizecod 63: past the table
  put_host_file("code.ac3", code);
  // WAV: an odd chunk (with its pad byte) and a long "fmt " chunk in front of the data; zero byte
  // rate; IMA-ADPCM cut before its "data" chunk.
  std::vector<uint8_t> pcm = host_file("pcm.wav");
  size_t data_at = 12;
  while (data_at + 8 <= pcm.size() && memcmp(&pcm[data_at], "data", 4) != 0) data_at += 8 + le(pcm, data_at + 4, 4);
  ASSERT_LT(data_at + 8, pcm.size());
  std::vector<uint8_t> odd_wav(pcm.begin(), pcm.begin() + 12);
  const uint8_t fmt_long[] = {'f', 'm', 't', ' ',  20, 0, 0, 0, 1,  0, 2, 0, 0x80, 0xBB,
                              0,   0,   0,   0xEE, 2,  0, 4, 0, 16, 0, 0, 0, 9,    9};
  const uint8_t note[] = {'n', 'o', 't', 'e', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  odd_wav.insert(odd_wav.end(), note, note + sizeof note);
  odd_wav.insert(odd_wav.end(), fmt_long, fmt_long + sizeof fmt_long);
  odd_wav.insert(odd_wav.end(), pcm.begin() + long(data_at), pcm.end());
  set_le(odd_wav, 4, static_cast<uint32_t>(odd_wav.size() - 8), 4);
  put_host_file("odd.wav", odd_wav);
  std::vector<uint8_t> zero = pcm;
  set_le(zero, 28, 0, 4);
  put_host_file("zero.wav", zero);
  std::vector<uint8_t> ima = host_file("ima.wav");
  size_t ima_data = 12;
  while (ima_data + 8 <= ima.size() && memcmp(&ima[ima_data], "data", 4) != 0) ima_data += 8 + le(ima, ima_data + 4, 4);
  ima.resize(ima_data);
  put_host_file("nodata.wav", ima);
  // The extensible form cut to the plain one's 18 bytes (its GUID missing).
  std::vector<uint8_t> ext = host_file("ext96.wav");
  ASSERT_EQ(le(ext, 20, 2), 0xFFFEu) << "ffmpeg writes 96 kHz in the extensible form";
  std::vector<uint8_t> cut(ext.begin(), ext.begin() + 20 + 18);
  set_le(cut, 16, 18, 4);
  set_le(cut, 36, 0, 2);
  cut.insert(cut.end(), ext.begin() + long(wav_data_start(ext)) - 8, ext.end());
  set_le(cut, 4, static_cast<uint32_t>(cut.size() - 8), 4);
  put_host_file("cut96.wav", cut);
}

std::string card_with(const std::vector<std::string>& files) {
  std::string card = dir() + "/aud.img";
  std::string cmd =
      "rm -f '" + card + "' && truncate -s 64M '" + card + "' && mkfs.fat -F 32 '" + card + "' >/dev/null";
  for (const std::string& f : files) cmd += " && mcopy -m -i '" + card + "' '" + dir() + "/" + f + "' ::/";
  return run_cmd(cmd) == 0 ? card : "";
}

// One read of a file: open, the information mode, then feeding to the end (or the steps a case
// asks for) into a fresh ring.
struct read_t {
  std::string file, as;   // the host file, and its name on the card
  const mw_format_ops_t* demux;
  bool feed = true;
  bool resume = false;   // after three chunks: 0xC000080D with m = 1, n = 1
  int open = -99, result = -99;
  mw_sound_info_t rec{};
  std::vector<uint8_t> fed, refed, after_end;
  std::vector<uint32_t> sizes;
  uint32_t end_flags = 0;
  read_t(const std::string& f, const mw_format_ops_t* d, bool fd = true, bool rs = false)
      : file(f), as(f), demux(d), feed(fd), resume(rs) {}
};

void read_all(std::vector<read_t>& reads, const std::string& card, const std::function<void()>& after = {},
              const std::function<void()>& before = {}) {
  ASSERT_EQ(mw_insert_card(card), 0);
  ASSERT_TRUE(mw_run_camera([&] {
    ASSERT_EQ(iav_pool_init(0x1800000), 0);
    if (before) before();
    for (read_t& rd : reads) {
      iso_producer ring;
      ASSERT_TRUE(ring.make(0x400000, 512));
      mw_sound_info_t& r = rd.rec;
      r = mw_sound_info_t{};
      r.media_type = MW_MEDIA_SOUND;
      std::string path = "d:\\" + rd.as;
      for (size_t i = 0; i < path.size(); i++) r.url[i] = static_cast<char16_t>(path[i]);
      mw_stream_ctx_t* src = mw_stream_get_context();
      mw_stream_lookup(mw_ids.str_fio, &r.p_source.ops);
      r.p_source.handle = &src;
      r.audio_obj = ring.ref();
      mw_format_ctx_t ctx{MW_MEDIA_SOUND, &r, nullptr};
      rd.open = rd.demux->open(&ctx);
      rd.result = rd.demux->process(&ctx, FMT_OP_GET_INFO, 0, 0);
      auto wp = [&] { return static_cast<uint32_t>(iavobj_get_bits_wp(ring.id)); };
      auto bytes = [&](uint32_t from, uint32_t to) {
        const auto* p = static_cast<const uint8_t*>(dram_ptr(from));
        return std::vector<uint8_t>(p, p + (to - from));
      };
      uint32_t w0 = wp();
      if (rd.feed && r.valid) {
        if (rd.resume) {
          rd.demux->process(&ctx, FMT_OP_FORWARD, 3, 0);
          uint32_t w1 = wp();
          rd.demux->process(&ctx, FMT_OP_AUDIO_REFEED, 1, 1);
          rd.refed = bytes(w1, wp());
        } else {
          for (int calls = 0; calls < 200 && r.end_mark != ~uint64_t{0}; calls++)
            rd.demux->process(&ctx, FMT_OP_FORWARD, 8, 0);
          uint32_t w1 = wp();
          rd.fed = bytes(w0, w1);
          rd.demux->process(&ctx, FMT_OP_FORWARD, 8, 0);
          rd.demux->process(&ctx, FMT_OP_AUDIO_REFEED, 1, 1);
          rd.after_end = bytes(w1, wp());
        }
        while (iavobj_check_avail_desc(ring.id) > 0) {
          int64_t at = iavobj_peek_next_frame(ring.id, 1);
          if (at <= 0) break;
          const auto* d = static_cast<const uint32_t*>(dram_ptr(static_cast<uint32_t>(at)));
          rd.sizes.push_back(d[3] >> 8);
          rd.end_flags = d[3] & 0xFF;
          iavobj_remove_next_frame(ring.id);
        }
      }
      rd.demux->close(&ctx);
      mw_stream_rel_context(src);
      iavobj_delete(ring.id);
    }
    if (after) after();
  }));
}

// What ffprobe says of a file's sound stream: one run per file gives every entry the table asks for.
std::string probe(const std::string& file, const std::string& entry) {
  static std::map<std::string, std::map<std::string, std::string>> seen;
  if (!seen.count(file)) {
    std::string out;
    run_cmd(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels,codec_name,bit_rate "
        "-of default=noprint_wrappers=1 '" +
            dir() + "/" + file + "'",
        &out);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (size_t eq = line.find('='); eq != std::string::npos) seen[file][line.substr(0, eq)] = line.substr(eq + 1);
  }
  return seen[file][entry];
}

uint32_t codec_of(const std::string& name) {
  if (name == "aac") return 0x20;
  if (name == "mp3") return 0x30;
  if (name == "ac3") return 0x50;
  if (name == "adpcm_ima_wav") return 0x60;
  if (name == "pcm_s16le") return 0;
  return 0xFFFF;
}

// The data start the file's own layout gives: the ADTS and ADIF files' start, the first sync word
// of AC-3 and MP3 (behind a tag), the "data" chunk's contents of WAV.
uint32_t wav_data_start(const std::vector<uint8_t>& b) {
  size_t at = 12;
  while (at + 8 <= b.size() && memcmp(&b[at], "data", 4) != 0) {
    uint32_t s = le(b, at + 4, 4);
    at += 8 + s + (s & 1);
  }
  return static_cast<uint32_t>(at + 8);
}

// Where a WAV's "fmt " contents start.
size_t wav_fmt(const std::vector<uint8_t>& b) {
  size_t at = 12;
  while (at + 8 <= b.size() && memcmp(&b[at], "fmt ", 4) != 0) {
    uint32_t s = le(b, at + 4, 4);
    at += 8 + s + (s & 1);
  }
  return at + 8;
}

TEST(AudDemux, ParsesAgreeWithFfprobeAndFeedTheFileFromItsDataStart) {
  make_sources();
  const mw_format_ops_t *AAC = &fmt_aacdemux_rec, *AC3 = &fmt_ac3demux_rec, *MP3 = &fmt_mp3demux_rec,
                        *WAV = &fmt_wavdemux_rec;
  struct want {
    const char* file;
    const mw_format_ops_t* demux;
    bool probe_channels;
    uint32_t vbr, data_start;   // data_start ~0u: the WAV's own
  };
  const want table[] = {
      {"m44.aac", AAC, true, 1, 0},   {"s48.aac", AAC, true, 1, 0},     {"full.aac", AAC, true, 0, 0},
      {"s48.ac3", AC3, false, 0, 0},  {"swab.ac3", AC3, false, 0, 0},   {"cbr1.mp3", MP3, true, 0, 0},
      {"vbr1.mp3", MP3, true, 1, 0},  {"cbr2.mp3", MP3, true, 0, 0},    {"vbr2.mp3", MP3, true, 1, 0},
      {"cbr25.mp3", MP3, true, 0, 0}, {"vbr25.mp3", MP3, true, 1, 0},   {"tag.mp3", MP3, true, 0, 4000},
      {"pcm.wav", WAV, true, 0, ~0u}, {"ima.wav", WAV, true, 0, ~0u},   {"sox.wav", WAV, true, 0, ~0u},
      {"odd.wav", WAV, true, 0, ~0u}, {"ext96.wav", WAV, true, 0, ~0u}, {"mega.ac3", AC3, false, 0, 0},
  };
  std::vector<std::string> files;
  std::vector<read_t> reads;
  for (const want& w : table) {
    files.push_back(w.file);
    reads.emplace_back(w.file, w.demux);
  }
  std::string card = card_with(files);
  ASSERT_NE(card, "");
  read_all(reads, card);
  for (size_t i = 0; i < reads.size(); i++) {
    const want& w = table[i];
    const read_t& rd = reads[i];
    const mw_sound_info_t& r = rd.rec;
    SCOPED_TRACE(w.file);
    std::vector<uint8_t> host = host_file(w.file);
    ASSERT_EQ(rd.open, 0);
    EXPECT_EQ(rd.result, 0);
    ASSERT_EQ(r.valid, 1);
    EXPECT_EQ(r.parsed, 1);
    EXPECT_EQ(r.fsize, host.size());
    EXPECT_EQ(std::to_string(r.sample_rate), probe(w.file, "sample_rate"));
    if (w.probe_channels) {
      EXPECT_EQ(std::to_string(r.channels), probe(w.file, "channels"));
    }
    EXPECT_EQ(r.codec_type, codec_of(probe(w.file, "codec_name")));
    EXPECT_EQ(r.vbr, w.vbr);
    EXPECT_EQ(r.frame_size, 4096u);
    uint32_t start = w.data_start == ~0u ? wav_data_start(host) : w.data_start;
    EXPECT_EQ(r.data_start, start);
    // Durations by the formulas of the headers.
    uint64_t n = host.size();
    uint32_t ms = 0;
    if (w.demux == AAC) {
      uint32_t len = (host[3] & 3u) << 11 | uint32_t{host[4]} << 3 | host[5] >> 5;
      ms = static_cast<uint32_t>(n * 1000 / ((uint64_t{len} * r.sample_rate) >> 10));
    } else if (w.demux == AC3) {
      ms = static_cast<uint32_t>(double(n) * 8 / (std::stoul(probe(w.file, "bit_rate")) / 1000));
    } else if (w.demux == MP3) {
      ms = static_cast<uint32_t>(double(n - r.data_start) * 8 / r.bitrate);
      if (!w.vbr) {
        EXPECT_EQ(std::to_string(r.bitrate * 1000), probe(w.file, "bit_rate"));
      }
    } else if (r.codec_type == 0) {
      ms = static_cast<uint32_t>(n * 1000 / le(host, wav_fmt(host) + 8, 4));   // the header counts in
    } else {
      double spb = le(host, 38, 2), align = le(host, 32, 2), data = le(host, r.data_start - 4, 4);
      ms = static_cast<uint32_t>(spb * data / align * 1000 / r.sample_rate);
    }
    EXPECT_EQ(r.duration_ms, ms);
    // The chunks, 4096 bytes but the last, are the file from its data start; the last carries the
    // end flag, and nothing is fed after it.
    std::vector<uint8_t> tail(host.begin() + long(start), host.end());
    EXPECT_EQ(mw_md5(rd.fed), mw_md5(tail));
    ASSERT_FALSE(rd.sizes.empty());
    for (size_t k = 0; k + 1 < rd.sizes.size(); k++) EXPECT_EQ(rd.sizes[k], 4096u) << k;
    EXPECT_EQ(rd.end_flags, 1u);
    EXPECT_TRUE(rd.after_end.empty());
  }
  EXPECT_EQ(reads.back().rec.duration_ms, 41666u) << "1,000,000 bytes at 192 kbit/s";
  EXPECT_EQ(reads[4].rec.bitrate, reads[3].rec.bitrate) << "swapped byte pairs read alike";
}

// ADIF (no packaged tool writes it): the rate and bit rate of its header; a constant rate gives the
// time by the bit rate, a variable one none. Two MP3 headers 417 bytes apart: the second is found
// (the skip past a 128 kbit/s frame at 44.1 kHz is 413 bytes) and its other rate marks the file VBR.
TEST(AudDemux, AdifHeadersAndTheMp3FrameSkip) {
  make_sources();
  std::vector<read_t> reads = {
      {"adif0.aac", &fmt_aacdemux_rec}, {"adif1.aac", &fmt_aacdemux_rec}, {"two.mp3", &fmt_mp3demux_rec, false}};
  std::string card = card_with({"adif0.aac", "adif1.aac", "two.mp3"});
  ASSERT_NE(card, "");
  read_all(reads, card);
  for (int i = 0; i < 2; i++) {
    const mw_sound_info_t& r = reads[i].rec;
    ASSERT_EQ(r.valid, 1) << i;
    EXPECT_EQ(r.stream_format, 1u);
    EXPECT_EQ(r.codec_type, 0x20u);
    EXPECT_EQ(r.sample_rate, 48000u);
    EXPECT_EQ(r.bitrate, 128000u);
    EXPECT_EQ(mw_md5(reads[i].fed), mw_md5(host_file(reads[i].file)));
  }
  EXPECT_EQ(reads[0].rec.duration_ms, static_cast<uint32_t>(host_file("adif0.aac").size() * 8000 / 128000));
  EXPECT_EQ(reads[1].rec.duration_ms, 0xFFFFFFFFu);
  const mw_sound_info_t& t = reads[2].rec;
  ASSERT_EQ(t.valid, 1);
  EXPECT_EQ(t.vbr, 1u);
  EXPECT_EQ(t.bitrate, 160u);
  EXPECT_EQ(t.sample_rate, 44100u);
}

// Files of other kinds are parsed and not valid, without a crash: an ASF header named .mp3, junk
// under each extension, IMA-ADPCM without "data", a WAV with a zero byte rate, AC-3 whose sync words
// lie at odd offsets, AC-3 with a frame-size code past the table, an extensible WAV of floats and one
// whose "fmt " chunk ends before its sub-format. The names each demuxer takes
// ignore case; "x.aac.bak" is not an AAC file.
TEST(AudDemux, FilesOfOtherKindsAreNotValid) {
  make_sources();
  ASSERT_EQ(run_cmd("cd '" + dir() +
                    "' && cp junk.bin junk.aac && cp junk.bin junk.ac3 && cp junk.bin junk.mp3 && "
                    "cp junk.bin junk.wav"),
            0);
  std::vector<read_t> reads = {
      {"asf.mp3", &fmt_mp3demux_rec},     {"junk.aac", &fmt_aacdemux_rec},  {"junk.ac3", &fmt_ac3demux_rec},
      {"junk.mp3", &fmt_mp3demux_rec},    {"junk.wav", &fmt_wavdemux_rec},  {"nodata.wav", &fmt_wavdemux_rec},
      {"zero.wav", &fmt_wavdemux_rec},    {"odd.ac3", &fmt_ac3demux_rec},   {"code.ac3", &fmt_ac3demux_rec},
      {"float96.wav", &fmt_wavdemux_rec}, {"cut96.wav", &fmt_wavdemux_rec},
  };
  std::vector<std::string> files;
  for (const read_t& rd : reads) files.push_back(rd.file);
  std::string card = card_with(files);
  ASSERT_NE(card, "");
  int accepted[6] = {};
  read_all(reads, card, [&] {
    const char16_t* names[] = {u"d:\\a.aac", u"d:\\B.AaC", u"d:\\x.aac.bak", u"d:\\noext", u"d:\\a.mp3", u"d:\\a.WAV"};
    const mw_format_ops_t* who[] = {&fmt_aacdemux_rec, &fmt_aacdemux_rec, &fmt_aacdemux_rec,
                                    &fmt_aacdemux_rec, &fmt_mp3demux_rec, &fmt_wavdemux_rec};
    for (int i = 0; i < 6; i++) accepted[i] = who[i]->func(MW_FMT_ACCEPT_URL, reinterpret_cast<uintptr_t>(names[i]));
  });
  for (const read_t& rd : reads) {
    SCOPED_TRACE(rd.file);
    EXPECT_EQ(rd.open, 0);
    EXPECT_EQ(rd.rec.parsed, 1);
    EXPECT_EQ(rd.rec.valid, 0);
    EXPECT_TRUE(rd.fed.empty());
  }
  EXPECT_EQ(mw_count_printed_prefix("fmt_mp3demux_parse(): This is ASF header, reported invalid."), 1);
  const int want[6] = {0, 0, -1, -1, 0, 0};
  for (int i = 0; i < 6; i++) EXPECT_EQ(accepted[i], want[i]) << i;
}

// 0xC000080D with m = 1 after three chunks feeds the third chunk again: counted from the data start
// (a WAV's header, an MP3's tag in front), not from the file's start.
TEST(AudDemux, AResumeFeedsTheLastChunkAgain) {
  make_sources();
  std::vector<read_t> reads = {{"pcm.wav", &fmt_wavdemux_rec, true, true},
                               {"tag.mp3", &fmt_mp3demux_rec, true, true},
                               {"ima.wav", &fmt_wavdemux_rec, true, true}};
  std::string card = card_with({"pcm.wav", "tag.mp3", "ima.wav"});
  ASSERT_NE(card, "");
  read_all(reads, card);
  for (const read_t& rd : reads) {
    SCOPED_TRACE(rd.file);
    std::vector<uint8_t> host = host_file(rd.file);
    uint32_t at = rd.rec.data_start + 2 * 4096;
    ASSERT_GT(rd.rec.data_start, 0u);
    ASSERT_LE(at + 4096, host.size());
    EXPECT_EQ(mw_md5(rd.refed), mw_md5(std::vector<uint8_t>(host.begin() + at, host.begin() + at + 4096)));
  }
}

// The sound recorder's files: the dummy muxer writes a sound record that names its WAVE format
// (PCM 16-bit stereo, IMA-ADPCM mono in the encoder's blocks) as a WAV file, its header in front of
// the first frame and its sizes set at close. soxi and ffprobe read its rate, channels and length,
// ffmpeg decodes the IMA-ADPCM one as it decodes the blocks' source, and the camera's WAV demuxer
// takes it and feeds exactly the frames from its data start.
TEST(AudDemux, TheSoundRecordersWavFilesAreReadByTheToolsAndTheWavDemuxer) {
  std::string d = dir();
  ASSERT_EQ(run_cmd("cd '" + d +
                    "' && ffmpeg -v error -y -f lavfi -i sine=f=440:r=48000 -t 1.5 -ac 2 -f s16le tone.pcm && "
                    "ffmpeg -v error -y -f lavfi -i sine=f=440:r=48000 -t 1.5 -ac 1 -c:a adpcm_ima_wav blocks.wav"),
            0);
  std::vector<uint8_t> pcm = host_file("tone.pcm"), src = host_file("blocks.wav");
  uint32_t align = le(src, wav_fmt(src) + 12, 2), start = wav_data_start(src);
  uint32_t data = le(src, start - 4, 4);
  ASSERT_GT(align, 4u);
  std::vector<uint8_t> blocks(src.begin() + start, src.begin() + start + data);
  struct made {
    const char* file;
    const std::vector<uint8_t>* bytes;
    uint32_t frame, tag, channels;
  };
  const made cases[] = {{"PCM.WAV", &pcm, 4096, 1, 2}, {"IMA.WAV", &blocks, align, 0x11, 1}};
  std::vector<read_t> reads = {{"PCM.WAV", &fmt_wavdemux_rec}, {"IMA.WAV", &fmt_wavdemux_rec}};
  std::string card = card_with({});
  ASSERT_NE(card, "");
  int written[2] = {-9, -9};
  read_all(reads, card, {}, [&] {
    for (int i = 0; i < 2; i++) {
      const made& c = cases[i];
      iso_producer ring;
      ASSERT_TRUE(ring.make(0x200000, 512));
      for (size_t at = 0; at < c.bytes->size(); at += c.frame) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.frame, c.bytes->size() - at));
        ASSERT_TRUE(ring.put(c.bytes->data() + at, n, 0, 0));
      }
      ASSERT_TRUE(ring.put_eos());
      mw_sound_info_t r{};
      r.media_type = MW_MEDIA_SOUND;
      std::string path = std::string("d:\\") + c.file;
      for (size_t k = 0; k < path.size(); k++) r.url[k] = static_cast<char16_t>(path[k]);
      mw_stream_ctx_t* h = mw_stream_get_context();
      mw_stream_lookup(mw_ids.str_fio, &r.p_source.ops);
      r.p_source.handle = &h;
      r.audio_obj = ring.ref();
      r.format_tag = c.tag;
      r.channels = c.channels;
      r.sample_rate = 48000;
      r.bits_per_sample = 16;
      ASSERT_EQ(r.p_source.ops->open(h, r.url, u"w"), 0);   // the mux context opens the file
      mw_format_ctx_t ctx{MW_MEDIA_SOUND, &r, nullptr};
      ASSERT_EQ(fmt_dummymux_rec.open(&ctx), 0);
      int rc = 0;
      for (int calls = 0; calls < 1000 && rc != -6; calls++) {
        rc = fmt_dummymux_rec.process(&ctx, FMT_OP_FORWARD, 8, 0);
        ring.release();   // the mux manager gives back what the muxer wrote
      }
      written[i] = rc;
      fmt_dummymux_rec.close(&ctx);
      r.p_source.ops->close(h);
      mw_stream_rel_context(h);
      iavobj_delete(ring.id);
    }
  });
  for (int i = 0; i < 2; i++) {
    const made& c = cases[i];
    const read_t& rd = reads[i];
    SCOPED_TRACE(c.file);
    EXPECT_EQ(written[i], -6);
    ASSERT_EQ(rd.rec.valid, 1);
    EXPECT_EQ(rd.rec.codec_type, c.tag == 1 ? 0u : 0x60u);
    EXPECT_EQ(rd.rec.channels, c.channels);
    EXPECT_EQ(rd.rec.sample_rate, 48000u);
    EXPECT_EQ(rd.rec.data_start, c.tag == 1 ? 44u : 60u);
    EXPECT_EQ(mw_md5(rd.fed), mw_md5(*c.bytes)) << "the frames, whole, from the data start";
    std::string host = d + "/out_" + c.file;
    ASSERT_EQ(run_cmd("mcopy -n -i '" + card + "' ::/" + c.file + " '" + host + "'"), 0);
    std::string out;
    run_cmd("soxi -r '" + host + "'; soxi -c '" + host + "'", &out);
    EXPECT_EQ(out, "48000\n" + std::to_string(c.channels) + "\n");
    run_cmd("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + host + "'", &out);
    EXPECT_EQ(out,
              std::string(c.tag == 1 ? "pcm_s16le" : "adpcm_ima_wav") + ",48000," + std::to_string(c.channels) + "\n");
    run_cmd("soxi -D '" + host + "'", &out);
    EXPECT_NEAR(atof(out.c_str()), 1.5, c.tag == 1 ? 0.001 : 0.05) << out;
  }
  std::string ours, theirs;
  run_cmd("ffmpeg -v error -i '" + d + "/out_IMA.WAV' -f s16le - | md5sum", &ours);
  run_cmd("ffmpeg -v error -i '" + d + "/blocks.wav' -f s16le - | md5sum", &theirs);
  EXPECT_EQ(ours, theirs) << "the blocks decode as in their source";
}

}   // namespace

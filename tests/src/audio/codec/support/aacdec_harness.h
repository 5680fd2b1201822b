// Test helpers for the AAC decoder and the IMA-ADPCM codec: temporary directories, running ffmpeg,
// driving the decoder over a whole stream the way the audio decoder task does, and comparing PCM.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "aacdec.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/scratch_dir.h"

namespace aacdec_test {

// A new scratch directory, removed at the latest when the test program ends.
inline std::string make_temp_dir() { return scratch_dir("aacdec_test"); }

inline void remove_dir(const std::string& d) {
  std::error_code ec;
  std::filesystem::remove_all(d, ec);
}

inline int run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::vector<uint8_t> read_file(const std::string& path) { return ::file_bytes(path); }

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline std::vector<int16_t> read_s16(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  std::vector<int16_t> s(b.size() / 2);
  for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

// A test signal with steady tones, a noise floor and periodic bursts (which bring short windows).
inline std::string test_source(int rate, int channels, double seconds) {
  const char* left =
      "0.25*sin(2*PI*440*t)+0.12*sin(2*PI*1375*t)+0.02*(random(0)-0.5)"
      "+0.3*sin(2*PI*2900*t)*lt(mod(t\\,0.37)\\,0.03)";
  const char* right =
      "0.2*sin(2*PI*660*t+1)+0.1*sin(2*PI*5100*t)+0.02*(random(1)-0.5)"
      "+0.3*sin(2*PI*1800*t)*lt(mod(t\\,0.29)\\,0.02)";
  std::string e = std::string(left) + (channels == 2 ? std::string("|") + right : std::string());
  char buf[64];
  snprintf(buf, sizeof(buf), ":s=%d:d=%.2f", rate, seconds);
  return "-f lavfi -i \"aevalsrc=exprs='" + e + "'" + buf + "\"";
}

// One working block for the decoder, 8-byte aligned.
inline uint8_t* work_block() {
  alignas(8) static uint8_t block[AACDEC_WORK_BYTES + 64];
  return block;
}

struct decode_result_t {
  std::vector<int16_t> pcm;   // interleaved, `channels` per instant
  int channels = 0;
  int rate = 0;
  int frames = 0;
  std::vector<int32_t> errors;   // error of every call
  int calls = 0;
  int max_frame_len = 0;   // of the calls that output a frame
};

inline void open_decoder(int32_t format, int32_t raw_rate = 0) {
  aacdec_info.mem_base = work_block();
  aacdec_setup();
  aacdec_info.format = format;
  aacdec_info.raw_rate = raw_rate;
  aacdec_open();
}

// One decode call on [p, p + n) (the caller's window of at most 2048 bytes).
inline void decode_call(const uint8_t* p, int32_t n, uint32_t* out) {
  aacdec_info.in_ptr = p;
  aacdec_info.in_bytes = n;
  aacdec_info.in_window = n < AACDEC_MAX_INPUT_WINDOW ? n : AACDEC_MAX_INPUT_WINDOW;
  aacdec_info.out_pcm = out;
  aacdec_set_input();
  aacdec_decode();
}

inline void append_frame(decode_result_t& r, const uint32_t* out, int want_channels) {
  int ch = want_channels ? want_channels : aacdec_info.channels;
  r.channels = ch;
  r.rate = aacdec_info.sample_rate;
  r.frames++;
  r.max_frame_len = std::max(r.max_frame_len, int(aacdec_info.frame_len));
  // Through a plain pointer: a push_back a sample is much of a long stream's time in an unoptimised build.
  int words = std::min(int(aacdec_info.frame_len), int(AACDEC_MAX_FRAME_WORDS));
  if (words <= 0) return;
  size_t have = r.pcm.size();
  r.pcm.resize(have + size_t(words) * (ch == 2 ? 2 : 1));
  int16_t* pcm = r.pcm.data() + have;
  for (int i = 0; i < words; i++) {
    *pcm++ = int16_t(out[i] & 0xffff);
    if (ch == 2) *pcm++ = int16_t(out[i] >> 16);
  }
}

// Feeds a whole ADTS, LATM or ADIF stream as the audio decoder task does: at most 2048 bytes a call,
// advancing by `consumed`.
inline decode_result_t decode_stream(const std::vector<uint8_t>& data, int32_t format, int want_channels = 0) {
  decode_result_t r;
  open_decoder(format);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];
  size_t pos = 0;
  while (pos < data.size() && r.calls < 100000) {
    int32_t n = int32_t(std::min<size_t>(data.size() - pos, AACDEC_MAX_INPUT_WINDOW));
    decode_call(data.data() + pos, n, out);
    r.calls++;
    r.errors.push_back(aacdec_info.error);
    if (aacdec_info.out_ready) append_frame(r, out, want_channels);
    if (aacdec_info.consumed <= 0) break;
    pos += size_t(aacdec_info.consumed);
  }
  return r;
}

// Raw access units, one call each.
inline decode_result_t decode_units(const std::vector<std::vector<uint8_t>>& units, int32_t rate,
                                    int want_channels = 0) {
  decode_result_t r;
  open_decoder(AACDEC_FORMAT_RAW, rate);
  static uint32_t out[AACDEC_MAX_FRAME_WORDS * 2];
  for (const auto& u : units) {
    decode_call(u.data(), int32_t(u.size()), out);
    r.calls++;
    r.errors.push_back(aacdec_info.error);
    if (aacdec_info.out_ready) append_frame(r, out, want_channels);
  }
  return r;
}

// faad's decode of a file to raw 16-bit PCM. faad 2.10 says what went wrong only on its log (and only without
// -q), often exits 0 all the same, and cannot read LOAS at all: callers look for an "Error" in `log` and check
// the length. faad leaves out the first frame, writes mono as two channels and, at 24 kHz and below, writes
// twice the rate (it takes such a stream for one that may carry SBR).
struct faad_result_t {
  std::vector<int16_t> pcm;
  std::string log;
};

inline faad_result_t faad_decode(const std::string& path) {
  std::string pcm = path + ".faad.raw", log = path + ".faad.log";
  (void)!system(("faad -f 2 -w '" + path + "' >'" + pcm + "' 2>'" + log + "'").c_str());
  std::vector<uint8_t> l = read_file(log);
  return {read_s16(pcm), std::string(l.begin(), l.end())};
}

// Samples (both channels) faad writes for a stream of `frames` frames at `rate`.
inline size_t faad_samples(size_t frames, int rate) { return (frames - 1) * 1024 * 2 * (rate <= 24000 ? 2 : 1); }

inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
  double s = 0, n = 0;
  size_t len = std::min(ref.size(), got.size());
  for (size_t i = 0; i < len; i++) {
    double d = double(ref[i]) - got[i];
    s += double(ref[i]) * ref[i];
    n += d * d;
  }
  if (n == 0) return 200;
  return 10 * std::log10(s / n);
}

// Splits an ADTS stream into its frames (header included).
inline std::vector<std::vector<uint8_t>> adts_frames(const std::vector<uint8_t>& d) {
  std::vector<std::vector<uint8_t>> f;
  size_t p = 0;
  while (p + 7 <= d.size() && d[p] == 0xff && (d[p + 1] & 0xf0) == 0xf0) {
    size_t len = ((d[p + 3] & 3u) << 11) | (d[p + 4] << 3) | (d[p + 5] >> 5);
    if (len < 7 || p + len > d.size()) break;
    f.emplace_back(d.begin() + long(p), d.begin() + long(p + len));
    p += len;
  }
  return f;
}

}   // namespace aacdec_test

namespace aacdec_test {

// Bit writer for the small streams the tests build themselves (ADIF headers, hand-made frames).
struct bit_writer_t {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
      bits++;
    }
  }
  void align() {
    while (bits % 8) put(0, 1);
  }
};

// One ADTS frame (no CRC, LC, one raw data block) around a raw data block, for a channel configuration of 1.
inline std::vector<uint8_t> adts_wrap(const bit_writer_t& raw, int sfi) {
  bit_writer_t h;
  h.put(0xfff, 12);
  h.put(0, 1);
  h.put(0, 2);
  h.put(1, 1);   // protection_absent
  h.put(1, 2);   // LC
  h.put(uint32_t(sfi), 4);
  h.put(0, 1);
  h.put(1, 3);
  h.put(0, 4);
  h.put(uint32_t(7 + raw.bytes.size()), 13);
  h.put(0x7ff, 11);
  h.put(0, 2);
  std::vector<uint8_t> f = h.bytes;
  f.insert(f.end(), raw.bytes.begin(), raw.bytes.end());
  return f;
}

// An ADTS frame of one SCE with protection_absent 0 and the CRC over the header and the first 192 bits of the SCE
// (its CRC word flipped in one bit when `corrupt`).
inline std::vector<uint8_t> adts_with_crc(const std::vector<uint8_t>& frame, bool corrupt) {
  std::vector<uint8_t> f(frame.begin(), frame.begin() + 7);
  f.push_back(0);
  f.push_back(0);
  f.insert(f.end(), frame.begin() + 7, frame.end());
  f[1] &= 0xfe;
  size_t len = f.size();
  f[3] = uint8_t((f[3] & 0xfc) | ((len >> 11) & 3));
  f[4] = uint8_t(len >> 3);
  f[5] = uint8_t((f[5] & 0x1f) | ((len & 7) << 5));
  auto bit = [&](size_t byte0, size_t i) { return (f[byte0 + i / 8] >> (7 - i % 8)) & 1; };
  uint16_t crc = 0xffff;
  auto feed = [&](uint32_t b) {
    uint32_t top = ((crc >> 15) ^ b) & 1;
    crc = uint16_t(crc << 1);
    if (top) crc ^= 0x8005;
  };
  for (size_t i = 0; i < 56; i++) feed(bit(0, i));
  for (size_t i = 3; i < 3 + 192; i++) feed(i / 8 + 9 < f.size() ? bit(9, i) : 0);
  if (corrupt) crc ^= 0x0100;
  f[7] = uint8_t(crc >> 8);
  f[8] = uint8_t(crc);
  return f;
}

// ---- a tiny MP4 reader: the AAC access units of the first track and its AudioSpecificConfig ----

struct mp4_audio_t {
  std::vector<uint8_t> asc;
  std::vector<std::vector<uint8_t>> units;
};

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct mp4_box_t {
  size_t start, payload, end;
  std::string type;
};

// Child boxes of [from, to); an inconsistent size ends the list.
inline std::vector<mp4_box_t> mp4_children(const std::vector<uint8_t>& d, size_t from, size_t to) {
  std::vector<mp4_box_t> v;
  size_t p = from;
  while (p + 8 <= to) {
    uint64_t size = be32(&d[p]);
    size_t hdr = 8;
    if (size == 1 && p + 16 <= to) {
      size = (uint64_t(be32(&d[p + 8])) << 32) | be32(&d[p + 12]);
      hdr = 16;
    } else if (size == 0) {
      size = to - p;
    }
    if (size < hdr || p + size > to) break;
    v.push_back({p, p + hdr, size_t(p + size), std::string(reinterpret_cast<const char*>(&d[p + 4]), 4)});
    p += size_t(size);
  }
  return v;
}

// The first child of a type (a copy: the lists are temporaries); type "" when there is none.
inline mp4_box_t mp4_find(const std::vector<mp4_box_t>& v, const char* type) {
  for (const mp4_box_t& b : v)
    if (b.type == type) return b;
  return {0, 0, 0, ""};
}

// Length of an MPEG-4 descriptor (1-4 bytes of 7 bits); advances p.
inline uint32_t desc_len(const std::vector<uint8_t>& d, size_t& p, size_t end) {
  uint32_t len = 0;
  for (int i = 0; i < 4 && p < end; i++) {
    uint8_t b = d[p++];
    len = (len << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return len;
}

inline bool mp4_read_audio(const std::vector<uint8_t>& d, mp4_audio_t* out) {
  mp4_box_t moov = mp4_find(mp4_children(d, 0, d.size()), "moov");
  if (moov.type.empty()) return false;
  mp4_box_t b = mp4_find(mp4_children(d, moov.payload, moov.end), "trak");
  for (const char* name : {"mdia", "minf", "stbl"}) {
    if (b.type.empty()) return false;
    b = mp4_find(mp4_children(d, b.payload, b.end), name);
  }
  if (b.type.empty()) return false;
  std::vector<mp4_box_t> level = mp4_children(d, b.payload, b.end);
  mp4_box_t stsd = mp4_find(level, "stsd"), stsz_b = mp4_find(level, "stsz"), stsc_b = mp4_find(level, "stsc"),
            stco_b = mp4_find(level, "stco");
  if (stsd.type.empty() || stsz_b.type.empty() || stsc_b.type.empty() || stco_b.type.empty()) return false;
  const mp4_box_t *stsz = &stsz_b, *stsc = &stsc_b, *stco = &stco_b;
  // stsd: version/flags, count, then the mp4a sample entry whose children start 28 bytes in.
  mp4_box_t mp4a = mp4_find(mp4_children(d, stsd.payload + 8, stsd.end), "mp4a");
  if (mp4a.type.empty()) return false;
  mp4_box_t esds_b = mp4_find(mp4_children(d, mp4a.payload + 28, mp4a.end), "esds");
  if (esds_b.type.empty()) return false;
  const mp4_box_t* esds = &esds_b;
  size_t p = esds->payload + 4;
  while (p < esds->end) {
    uint8_t tag = d[p++];
    uint32_t len = desc_len(d, p, esds->end);
    if (tag == 3) {
      uint8_t flags = d[p + 2];
      p += 3;
      if (flags & 0x80) p += 2;
      if (flags & 0x40) p += 1 + d[p];
      if (flags & 0x20) p += 2;
    } else if (tag == 4) {
      p += 13;
    } else if (tag == 5) {
      if (p + len > esds->end) return false;
      out->asc.assign(d.begin() + long(p), d.begin() + long(p + len));
      break;
    } else {
      p += len;
    }
  }
  if (out->asc.size() < 2) return false;
  uint32_t fixed = be32(&d[stsz->payload + 4]), count = be32(&d[stsz->payload + 8]);
  std::vector<uint32_t> sizes(count, fixed);
  if (fixed == 0) {
    if (stsz->payload + 12 + 4ull * count > stsz->end) return false;
    for (uint32_t i = 0; i < count; i++) sizes[i] = be32(&d[stsz->payload + 12 + 4 * i]);
  }
  uint32_t chunks = be32(&d[stco->payload + 4]);
  uint32_t sc_entries = be32(&d[stsc->payload + 4]);
  uint32_t sample = 0;
  for (uint32_t c = 0; c < chunks && sample < count; c++) {
    uint32_t per_chunk = 0;
    for (uint32_t e = 0; e < sc_entries; e++)
      if (be32(&d[stsc->payload + 8 + 12 * e]) <= c + 1) per_chunk = be32(&d[stsc->payload + 8 + 12 * e + 4]);
    size_t off = be32(&d[stco->payload + 8 + 4 * c]);
    for (uint32_t k = 0; k < per_chunk && sample < count; k++, sample++) {
      if (off + sizes[sample] > d.size()) return false;
      out->units.emplace_back(d.begin() + long(off), d.begin() + long(off + sizes[sample]));
      off += sizes[sample];
    }
  }
  return sample == count;
}

// Sample rate and channel configuration of an AudioSpecificConfig.
inline void asc_rate_channels(const std::vector<uint8_t>& asc, int* rate, int* channels) {
  static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
  uint32_t v = be32(asc.size() >= 4 ? asc.data() : std::vector<uint8_t>{asc[0], asc[1], 0, 0}.data());
  int sfi = (v >> 23) & 15;
  *rate = sfi < 13 ? rates[sfi] : 0;
  *channels = sfi == 15 ? 0 : (v >> 19) & 15;
}

// An ADIF stream carrying the raw data blocks of an ADTS stream, with one program config element.
inline std::vector<uint8_t> adif_from_adts(const std::vector<uint8_t>& adts, int channels, int sfi, uint32_t bitrate) {
  bit_writer_t w;
  w.put(0x41444946, 32);
  w.put(0, 1);   // copyright_id_present
  w.put(0, 1);   // original_copy
  w.put(0, 1);   // home
  w.put(0, 1);   // bitstream_type: constant rate, buffer fullness follows
  w.put(bitrate, 23);
  w.put(0, 4);          // one PCE
  w.put(0xfffff, 20);   // adif_buffer_fullness
  w.put(0, 4);          // element_instance_tag
  w.put(1, 2);          // object type LC
  w.put(uint32_t(sfi), 4);
  w.put(1, 4);   // one front element
  w.put(0, 4);
  w.put(0, 4);
  w.put(0, 2);
  w.put(0, 3);
  w.put(0, 4);
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.put(channels == 2 ? 1 : 0, 1);   // is_cpe
  w.put(0, 4);                       // tag
  w.align();
  w.put(0, 8);   // no comment
  w.align();
  std::vector<uint8_t> out = w.bytes;
  for (const auto& f : adts_frames(adts)) {
    size_t hdr = (f[1] & 1) ? 7 : 9;
    out.insert(out.end(), f.begin() + long(hdr), f.end());
  }
  return out;
}

}   // namespace aacdec_test

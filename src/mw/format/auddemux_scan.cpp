// The AC-3 and MP3 parses: the file may start with other data (an ID3v2 tag, junk), so each scans
// for the first sync word through a 1 KB buffer refilled from the file, reads that frame's header
// (MP3: up to 20 frames) and derives rate, channels, bit rate and play time. Bytes past the file's
// end are never taken for data: the buffer's last read may be short, and what lies behind it is
// stale.
#include <cstring>

#include "auddemux.h"
#include "src/audio/audio.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t BUF = 1024;
constexpr uint32_t LIMIT = BUF - 1;   // the reader's limit: the buffer's last byte is not read
constexpr uint32_t SEARCH_LIMIT = 0x2800;

// The scan buffer over the file: B the file position of its first byte, p the reader's position.
struct scan {
  mw_sound_info_t* r;
  fmt_stream_t s;
  fmt_handle_t h;
  const char* who;   // "fmt_ac3demux_parse()"
  mw_pool_block mem{BUF};
  uint8_t* buf = static_cast<uint8_t*>(mem.addr);
  uint32_t B = 0, p = 0, got = 0;
  uint64_t fsize = 0;

  scan(mw_sound_info_t* rec, fmt_stream_t st, fmt_handle_t hd, const char* name) : r(rec), s(st), h(hd), who(name) {}

  // Reads the buffer anew at B; false (error set) when the file cannot be read.
  bool load() {
    p = 0;
    got = 0;
    if (s->seek(h, B, 0) < 0) {
      printk("%s: p_source->seek fail", who);
      r->error = 1;
      return false;
    }
    int n = s->read(h, BUF, buf);
    if (n < 0) {
      printk("%s: p_source->read fail", who);
      r->error = 1;
      return false;
    }
    got = static_cast<uint32_t>(n);
    return true;
  }
  // Makes n bytes readable in the buffer (fmt_chk_data_in_mem): 0, -1 when the search passed its
  // limit before any frame (k frames found, the search measured from S), -2 when the file cannot
  // be read.
  int refill(uint32_t n, uint32_t k, uint32_t S, const char* limit_text) {
    if (p + n <= LIMIT) return 0;
    if (k == 0 && S <= B && B - S > SEARCH_LIMIT) {
      printk(limit_text, B);
      r->parsed = 1;
      r->valid = 0;
      return -1;
    }
    B += p;
    return load() ? 0 : -2;
  }
  // Fewer than n bytes left in the file from the reader's position.
  bool short_of(uint32_t n) const { return uint64_t{B} + p + n > fsize; }
  uint32_t byte() { return p < got ? buf[p++] : (p++, 0u); }
  uint32_t be16() {
    uint32_t a = byte();
    return a << 8 | byte();
  }
  // Moves the reader n bytes on, reading the buffer anew when that leaves it.
  bool skip(uint32_t n) {
    if (p + n <= LIMIT) {
      p += n;
      return true;
    }
    B += p + n;
    return load();
  }
  void not_valid() {
    r->parsed = 1;
    r->valid = 0;
  }
};

// The frame-size code table: bit rate, 16-bit words a frame at 48, 44.1 and 32 kHz (fscod 0-2).
struct ac3_size {
  uint32_t bitrate;
  uint16_t words[3];
};
constexpr ac3_size AC3_SIZES[38] = {
    {32000, {64, 69, 96}},        {32000, {64, 70, 96}},        {40000, {80, 87, 120}},
    {40000, {80, 88, 120}},       {48000, {96, 104, 144}},      {48000, {96, 105, 144}},
    {56000, {112, 121, 168}},     {56000, {112, 122, 168}},     {64000, {128, 139, 192}},
    {64000, {128, 140, 192}},     {80000, {160, 174, 240}},     {80000, {160, 175, 240}},
    {96000, {192, 208, 288}},     {96000, {192, 209, 288}},     {112000, {224, 243, 336}},
    {112000, {224, 244, 336}},    {128000, {256, 278, 384}},    {128000, {256, 279, 384}},
    {160000, {320, 348, 480}},    {160000, {320, 349, 480}},    {192000, {384, 417, 576}},
    {192000, {384, 418, 576}},    {224000, {448, 487, 672}},    {224000, {448, 488, 672}},
    {256000, {512, 557, 768}},    {256000, {512, 558, 768}},    {320000, {640, 696, 960}},
    {320000, {640, 697, 960}},    {384000, {768, 835, 1152}},   {384000, {768, 836, 1152}},
    {448000, {896, 975, 1344}},   {448000, {896, 976, 1344}},   {512000, {1024, 1114, 1536}},
    {512000, {1024, 1115, 1536}}, {576000, {1152, 1253, 1728}}, {576000, {1152, 1254, 1728}},
    {640000, {1280, 1393, 1920}}, {640000, {1280, 1394, 1920}},
};

constexpr uint8_t ASF_GUID[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                  0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Bit rates in kbit/s by index 1-14: Layer III of MPEG-2 and 2.5, Layer III of MPEG-1, Layer II,
// Layer I (and the reserved layer).
constexpr int MP3_RATES[4][14] = {
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
};

// 0 for index 0, -1 for index 15, else the rate of the version (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1)
// and layer (1 III, 2 II, 3 I, 0 reserved).
int mp3_rate(uint32_t version, uint32_t layer, uint32_t index) {
  if (index == 0) return 0;
  if (index == 15) return -1;
  int row = layer == 1 ? (version == 3 ? 1 : 0) : layer == 2 ? 2 : 3;
  return MP3_RATES[row][index - 1];
}

}   // namespace

int fmt_ac3demux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  scan c(r, s, h, "fmt_ac3demux_parse()");
  if (!c.buf) {
    printk("fmt_ac3demux_get_mpl() cannot get mpl");
    printk("fmt_ac3demux_parse: cannot get mpl");
    return -1;
  }
  c.fsize = static_cast<uint64_t>(s->getlength(h));
  if (!c.load()) return -1;
  const char* limit_text = "fmt_chk_data_in_mem: Cannot found sync word after parsing 0x%x data";
  bool big = true;
  for (;;) {
    int e = c.refill(2, 0, 0, limit_text);
    if (e < 0) return -1;
    if (c.short_of(2)) {
      printk("fmt_ac3demux_parse(): Cannot found sync word");
      c.not_valid();
      return -1;
    }
    uint32_t a = c.byte(), b = c.byte(), word = b * 256 + a;
    if (word == 0x770B || word == 0x0B77) {
      big = word == 0x770B;
      break;
    }
  }
  r->data_start = c.B + c.p - 2;
  if (c.p + 6 > LIMIT) {
    if (c.B > SEARCH_LIMIT) {
      printk("ac3demux: Cannot found sync word after parsing 0x%x data", c.B);
      c.not_valid();
      return 0;
    }
    c.B += c.p;
    if (!c.load()) return -1;
  }
  // A sync word at the file's end has no header behind it.
  if (c.short_of(6)) {
    printk("fmt_ac3demux_parse(): Cannot found sync word");
    c.not_valid();
    return -1;
  }
  c.byte();
  c.byte();   // crc1
  auto word = [&] {
    uint32_t x = c.byte(), y = c.byte();
    return big ? x << 8 | y : y << 8 | x;
  };
  uint32_t w1 = word();
  word();   // bsid, bsmod, acmod: the decoder takes the channel layout from the stream
  uint32_t fscod = w1 >> 14, frmsizecod = (w1 >> 8) & 0x3F;
  if (frmsizecod >= 38) {
    // Codes 38-63 are reserved: no bit rate, no frame size.
    printk("fmt_ac3demux_parse(): frmsizecod %d out of the table", static_cast<int>(frmsizecod));
    c.not_valid();
    return -1;
  }
  static constexpr uint32_t RATES[3] = {48000, 44100, 32000};
  if (fscod == 3) printk("Detected fscod == %d", static_cast<int>(fscod));
  r->sample_rate = fscod < 3 ? RATES[fscod] : 48000;
  const ac3_size& row = AC3_SIZES[frmsizecod];
  r->bitrate = row.bitrate;
  uint32_t frame = fscod < 3 ? 2u * row.words[fscod] : 0;
  r->parsed = r->valid = 1;
  r->codec_type = 0x50;
  r->fsize = c.fsize;
  r->frame_size = audio_get_dec_frame_size(0x50, 1);
  r->channels = 1;
  if (frame >= 8 && !c.skip(frame - 8)) printk("fmt_ac3demux_parse(): p_source->seek() fail.");
  r->duration_ms = static_cast<uint32_t>(double(r->fsize) * 8 / (r->bitrate / 1000));
  fmt_auddemux_requery(r, s, h);
  return 0;
}

int fmt_mp3demux_parse(mw_sound_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  scan c(r, s, h, "fmt_mp3demux_parse()");
  if (!c.buf) {
    printk("fmt_mp3demux_get_mpl() cannot get mpl");
    printk("fmt_mp3demux_parse: cannot get mpl");
    return -1;
  }
  c.fsize = static_cast<uint64_t>(s->getlength(h));
  if (!c.load()) return -1;
  if (c.got >= 16 && memcmp(c.buf, ASF_GUID, 16) == 0) {
    printk("fmt_mp3demux_parse(): This is ASF header, reported invalid.");
    c.not_valid();
    return -1;
  }
  const char* limit_text = "fmt_chk_data_in_mem: Cannot found sync word after parsing 0x%x data";
  const char* tag_text = "mp3demux: Cannot found sync word after parsing 0x%x data";
  uint32_t k = 0, S = 0, P = 0xFFE0, first_version = 0, mode = 0;
  bool locked = false;
  int prev = 0, R = 0;
  r->sample_rate = 0;
  r->vbr = 0;
  auto no_sync = [&] {
    printk("fmt_mp3demux_parse(): Cannot found sync word");
    c.not_valid();
    return -1;
  };
  for (;;) {
    if (c.refill(1, k, S, limit_text) < 0) return -1;
    uint32_t B0 = c.B;
    if (c.short_of(1)) {
      if (k == 0) return no_sync();
      break;
    }
    uint32_t c0 = c.byte(), w = 0;
    bool at_end = false;
    for (;;) {
      if (c.refill(1, k, S, limit_text) < 0) return -1;
      if (c.B - B0 > 0x1400) {
        printk("mp3demux: Cannot find syncword after searching 0x%x bytes, invalid", c.B - B0);
        c.not_valid();
        return 0;
      }
      if (c.short_of(1)) {
        at_end = true;
        break;
      }
      uint32_t c1 = c.byte();
      w = c0 << 8 | c1;
      if (w == 0x4944) {   // "ID": an ID3v2 tag is skipped
        if (c.refill(8, k, S, limit_text) < 0) return -1;
        uint32_t v = c.be16();
        if ((v >> 8) == '3') {
          c.byte();
          c.byte();
          uint32_t s0 = c.byte(), s1 = c.byte(), s2 = c.byte(), s3 = c.byte();
          uint32_t T = (s0 & 0x7F) << 21 | (s1 & 0x7F) << 14 | (s2 & 0x7F) << 7 | (s3 & 0x7F);
          if (c.p + T > LIMIT && k == 0 && T <= c.B && c.B - T > SEARCH_LIMIT) {
            printk(tag_text, c.B);
            c.not_valid();
            return 0;
          }
          if (!c.skip(T)) return -1;
          S = T;
          if (c.refill(1, k, S, limit_text) < 0) return -1;
          B0 = c.B;
          if (c.short_of(1)) {
            at_end = true;
            break;
          }
          c1 = c.byte();
          w = c0 << 8 | c1;
        }
      }
      if (!locked && (w & 0xFFE0) == 0xFFE0) {
        P = w & 0xFFE6;
        locked = true;
      }
      if (locked && (w & 0xFFE6) == P) break;
      c0 = c1;
    }
    // The file ends inside the search: nothing is read past it.
    if (at_end) {
      if (k == 0) return no_sync();
      break;
    }
    if (k == 0) r->data_start = c.B + c.p - 2;
    if (c.p + 2 > LIMIT) {
      if (k == 0 && S <= c.B && c.B - S > SEARCH_LIMIT) {
        printk(tag_text, c.B);
        c.not_valid();
        return 0;
      }
      c.B += c.p;
      if (!c.load()) return -1;
    }
    if (c.short_of(2)) {
      if (k == 0) return no_sync();
      break;
    }
    uint32_t H = w << 16 | c.be16();
    uint32_t version = (H >> 19) & 3, layer = (H >> 17) & 3, index = (H >> 12) & 15, sri = (H >> 10) & 3;
    mode = (H >> 6) & 3;
    if (k == 0) {
      first_version = version;
    } else if (version != first_version) {
      printk("mp3demux(): MPEG_Audio_version_bak %d, MPEG_Audio_version %d. Invalid", static_cast<int>(first_version),
             static_cast<int>(version));
      c.not_valid();
      return 0;
    }
    r->parsed = r->valid = 1;
    r->codec_type = 0x30;
    r->fsize = c.fsize;
    r->frame_size = audio_get_dec_frame_size(0x30, 1);
    int rate = mp3_rate(version, layer, index);
    if (rate > 0 && prev > 0 && rate != prev) r->vbr = 1;
    static constexpr uint32_t SR[3][3] = {{11025, 22050, 44100}, {12000, 24000, 48000}, {8000, 16000, 32000}};
    if (sri < 3)
      r->sample_rate = SR[sri][version == 0 ? 0 : version == 2 ? 1 : 2];
    else if (r->sample_rate == 0)
      r->sample_rate = 48000;
    if (rate <= 0) rate = prev ? prev : 48;
    R = prev = rate;
    // The frame's length without its padding byte: Layer III of MPEG-2 and 2.5 holds half the
    // samples of MPEG-1's (a length of 144000 x R / rate would skip every other frame and land
    // inside a variable-rate stream's data, whose false sync words then fail the version test),
    // Layer I a third, in 4-byte slots.
    uint32_t L = layer == 3                   ? static_cast<uint32_t>(R) * 12000 / r->sample_rate * 4
                 : layer == 1 && version != 3 ? static_cast<uint32_t>(R) * 72000 / r->sample_rate
                                              : static_cast<uint32_t>(R) * 144000 / r->sample_rate;
    k++;
    if (L >= 4 && !c.skip(L - 4)) {
      printk("fmt_mp3demux_parse(): p_source->seek() fail.");
      break;
    }
    if (c.short_of(1) || k >= 20) break;
  }
  r->bitrate = static_cast<uint32_t>(R);
  r->duration_ms = R > 0 ? static_cast<uint32_t>(double(r->fsize - r->data_start) * 8 / R) : 0xFFFFFFFFu;
  r->channels = mode == 3 ? 1 : 2;
  fmt_auddemux_requery(r, s, h);
  return 0;
}

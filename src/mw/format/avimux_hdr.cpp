// The AVI muxer's layout writers: the header from "RIFF" to the "movi" code (stream lists, OpenDML
// super indexes, INFO texts, the header JUNK with the thumbnail box and the private chunk) and the
// standard index chunks, copied from the index file and the in-memory index.
#include <cstring>
#include <initializer_list>

#include "avimux.h"
#include "fmt_timing.h"
#include "src/system/printk.h"

// ---- the buffered writer ----

int avi_flush(avi_wr* w) {
  if (w->err || w->used == 0) return w->err;
  if (w->s->write(w->h, static_cast<int32_t>(w->used), w->buf) != static_cast<int>(w->used)) w->err = -1;
  w->used = 0;
  return w->err;
}

// Fills the buffer piece by piece and flushes it when it is full and more bytes wait. The tail
// therefore stays in memory until someone calls avi_flush(), even if it fills the buffer exactly.
void avi_put(avi_wr* w, const void* p, uint32_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (!w->err && n) {
    if (w->used == w->cap && avi_flush(w) != 0) return;
    uint32_t k = n < w->cap - w->used ? n : w->cap - w->used;
    memcpy(w->buf + w->used, b, k);
    w->used += k;
    b += k;
    n -= k;
  }
}

void avi_le16(avi_wr* w, uint32_t v) {
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  avi_put(w, b, 2);
}
void avi_le32(avi_wr* w, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  avi_put(w, b, 4);
}
void avi_be32(avi_wr* w, uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  avi_put(w, b, 4);
}
void avi_cc(avi_wr* w, const char* four) { avi_put(w, four, 4); }
// After an error avi_put() returns at once, but the count still runs down, so the loop ends.
void avi_zeros(avi_wr* w, uint32_t n) {
  static const uint8_t zero[64] = {};
  while (n) {
    uint32_t k = n < sizeof zero ? n : static_cast<uint32_t>(sizeof zero);
    avi_put(w, zero, k);
    n -= k;
  }
}

namespace {

bool has_video(const mw_movie_info_t* r) { return r->video_fourcc != 0; }
bool has_audio(const mw_movie_info_t* r) { return r->audio_format != 0; }
// The clamp keeps every loop over the data streams inside arrays of AVIMUX_MISC_MAX entries,
// whatever the record says.
uint32_t misc_count(const mw_movie_info_t* r) {
  return r->misc_count < AVIMUX_MISC_MAX ? r->misc_count : AVIMUX_MISC_MAX;
}
uint32_t stream_count(const mw_movie_info_t* r) {
  return (has_video(r) ? 1 : 0) + (has_audio(r) ? 1 : 0) + misc_count(r);
}

// The size excludes the 8 bytes of code and size written here. A list's size does include its
// 4-byte type, so a list takes size + 8 bytes in the file.
void chunk(avi_wr* w, const char* four, uint32_t size) {
  avi_cc(w, four);
  avi_le32(w, size);
}
void list(avi_wr* w, uint32_t size, const char* four) {
  chunk(w, "LIST", size);
  avi_cc(w, four);
}

// The super index of a stream: one entry naming its standard index chunk.
void write_indx(avi_wr* w, const char* id, uint64_t ix_pos, uint32_t entries) {
  // The fixed fields take 24 bytes and the single entry 16, which makes 40. With the chunk header
  // that is 48 bytes, a figure the stream list sizes below count on.
  chunk(w, "indx", 40);
  avi_le16(w, 4);
  avi_put(w, "\0\0", 2);   // sub-type 0, type 0: an index of indexes
  avi_le32(w, 1);
  avi_cc(w, id);
  avi_zeros(w, 12);
  avi_le32(w, static_cast<uint32_t>(ix_pos));
  avi_le32(w, static_cast<uint32_t>(ix_pos >> 32));
  // The size of the whole index chunk: 8 bytes of header, 24 of fixed fields and 8 per entry. It
  // must agree with what fmt_avimux_put_indexes() writes; 100 entries give 832.
  avi_le32(w, entries * 8 + 32);
  avi_le32(w, entries);
}

uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

void write_avih(avi_wr* w, const mw_movie_info_t* r) {
  chunk(w, "avih", 56);
  // Microseconds per frame, rounded to nearest: scale 1001 and rate 30000 give 33367. The product
  // needs 64 bits, and rate must not be zero when there is video.
  avi_le32(w, has_video(r) ? static_cast<uint32_t>((uint64_t{r->scale} * 1000000 + r->rate / 2) / r->rate) : 0);
  avi_le32(w, 0);
  avi_le32(w, 0);
  avi_le32(w, 0x110);   // has an index, interleaved
  avi_le32(w, has_video(r) ? r->video_count : 0);
  avi_le32(w, 0);
  avi_le32(w, stream_count(r));
  avi_le32(w, 0);
  avi_le32(w, r->bmp_width);
  avi_le32(w, r->bmp_height);
  avi_zeros(w, 16);
}

// A stream's start (90 kHz ticks) in its header's units of scale / rate seconds, to the nearest.
uint32_t start_units(uint64_t ticks, uint32_t rate, uint32_t scale) {
  // A zero rate or scale yields 0 here instead of a division by zero. For example, 3003 ticks at
  // 30000 / 1001 come to 1.5 after the rounding term and are cut to 1 frame. Values too large for
  // the field saturate.
  if (!ticks || !rate || !scale) return 0;
  double u = static_cast<double>(ticks) * rate / (90000.0 * scale) + 0.5;
  return u >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(u);
}

void write_video_strl(avi_wr* w, const mw_movie_info_t* r, const avimux_instance_t* x) {
  bool two = r->pic_per_frame > 1;
  // 272 is 4 for the type, 64 for strh, 48 for strf, 108 for vprp with its padding and 48 for
  // indx. A field added to any of these must also change the sums in fmt_avimux_write_header() and
  // fmt_avimux_header_bytes().
  list(w, 272, "strl");
  chunk(w, "strh", 56);
  avi_cc(w, "vids");
  avi_le32(w, r->video_fourcc);   // the record holds the code in file order ("H264")
  avi_zeros(w, 12);               // flags, priority, language, initial frames
  avi_le32(w, r->scale);
  avi_le32(w, r->rate);
  avi_le32(w, start_units(x->start_v, r->rate, r->scale));
  avi_le32(w, r->video_count);
  avi_le32(w, x->max_video);
  avi_le32(w, 10000);
  avi_le32(w, 0);
  avi_le16(w, 0);
  avi_le16(w, 0);
  avi_le16(w, r->width);
  avi_le16(w, r->height);
  chunk(w, "strf", 40);
  avi_le32(w, 40);
  avi_le32(w, r->bmp_width);
  avi_le32(w, r->bmp_height);
  avi_le16(w, 1);
  avi_le16(w, 24);
  avi_le32(w, r->video_fourcc);
  avi_le32(w, uint32_t{r->bmp_width} * r->bmp_height * 6);
  avi_zeros(w, 16);
  // Nine words make 36 bytes, and each field description adds 32: 68 for one, 100 for two.
  chunk(w, "vprp", two ? 100 : 68);
  avi_le32(w, 0);
  avi_le32(w, 0);
  // The refresh rate in whole pictures per second, to the nearest: 30000 / 1001 gives 30.
  avi_le32(w, (r->rate + r->scale / 2) / r->scale);
  avi_le32(w, r->bmp_width);
  avi_le32(w, r->bmp_height);
  // The record's aspect is that of a pixel; the frame's is the picture's shape in those pixels.
  uint32_t ax = r->aspect_x ? r->aspect_x : 1, ay = r->aspect_y ? r->aspect_y : 1;
  uint64_t dw = uint64_t{r->bmp_width} * ax, dh = uint64_t{r->bmp_height} * ay;
  // Reducing the products gives the small ratio the field wants. A 1440x1080 picture with 4:3
  // pixels is 5760:3240, the divisor is 360, and the result is 16:9. A zero product skips the
  // division and falls back to the pixel aspect.
  uint32_t g = dw && dh ? gcd(static_cast<uint32_t>(dw), static_cast<uint32_t>(dh)) : 1;
  uint32_t fx = dw ? static_cast<uint32_t>(dw / g) : ax, fy = dh ? static_cast<uint32_t>(dh / g) : ay;
  // Each half of the aspect word has 16 bits. Halving both sides together keeps the ratio nearly
  // the same, while a plain cut would spill the x part or let y run into it.
  while (fx > 0xFFFF || fy > 0xFFFF) {
    fx /= 2;
    fy /= 2;
  }
  avi_le32(w, fx << 16 | fy);
  avi_le32(w, r->bmp_width);
  avi_le32(w, r->bmp_height);
  avi_le32(w, two ? 2 : 1);
  for (int k = 0; k < (two ? 2 : 1); k++) {
    // With two fields per frame each description covers half the lines at full width.
    avi_le32(w, two ? r->bmp_height / 2u : r->bmp_height);
    avi_le32(w, r->bmp_width);
    avi_le32(w, two ? r->bmp_height / 2u : r->bmp_height);
    avi_le32(w, r->bmp_width);
    avi_zeros(w, 16);
  }
  // The second field description would take 32 bytes; this chunk takes the same 32 (8 + 24), so
  // the list is 272 bytes in both cases.
  if (!two) {
    chunk(w, "JUNK", 24);
    avi_zeros(w, 24);
  }
  write_indx(w, "00dc", x->ix_pos[0], r->video_count);
}

void write_audio_strl(avi_wr* w, const mw_movie_info_t* r, const avimux_instance_t* x) {
  // Zero channels or a zero frame size become 1, which keeps the divisions and the header's scale
  // below valid.
  uint32_t ch = r->audio_channels ? r->audio_channels : 1, fs = r->frmsz_a ? r->frmsz_a : 1;
  uint32_t align = 0, avg = 0, bits = 0;
  uint8_t extra[12] = {};
  uint32_t cb = 0;
  const char* handler = "\0\0\0\0";
  switch (r->audio_format) {
    case 0xFF: {
      handler = "mp4a";
      avg = 16000;
      align = 1024;
      cb = 2;
      // The two configuration bytes go out high byte first, unlike the little-endian fields around
      // them.
      uint32_t asc = fmt_aac_config(r->audio_rate, ch);
      extra[0] = uint8_t(asc >> 8);
      extra[1] = uint8_t(asc);
      break;
    }
    case 0x11:
      handler = "ms\0\x11";
      // A block holds 4 bytes per channel, which carry the first sample, and then 4 bits for each
      // further sample. With 2 channels and 505 samples that is 504 + 8 = 512 bytes.
      align = ch * (fs - 1) / 2 + 4 * ch;
      // Bytes per block times blocks per second, multiplied in 64 bits before dividing: 512-byte
      // blocks of 505 samples at 48000 Hz give 48665.
      avg = static_cast<uint32_t>(uint64_t{align} * r->audio_rate / fs);
      bits = 4;
      cb = 2;
      // The format's extra data here is the number of samples per block, little-endian.
      extra[0] = uint8_t(fs);
      extra[1] = uint8_t(fs >> 8);
      break;
    case 1:
      handler = "\0\0\0\1";
      align = r->audio_bits * ch / 8;
      avg = align * r->audio_rate;
      bits = r->audio_bits;
      break;
    case 0x2000:
      handler = "mp4a";
      avg = ch == 6 ? 48000 : 24000;
      align = 1536;
      break;
    case 0x55: {
      cb = 12;
      const uint8_t mp3[12] = {1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0x71, 0x05};
      memcpy(extra, mp3, sizeof mp3);
      break;
    }
    default: break;
  }
  bool pcm = r->audio_format == 1;
  // 154 is 4 for the type, 64 for strh, 38 for strf and 48 for indx. The extra bytes are written
  // at their full 12 whatever cb says, so the size does not depend on the format.
  list(w, 154, "strl");
  chunk(w, "strh", 56);
  avi_cc(w, "auds");
  avi_put(w, handler, 4);
  avi_zeros(w, 12);
  // PCM is counted in samples, so a unit is 1 / rate seconds and the length is chunks times
  // samples per chunk. Other formats count one unit per chunk, lasting fs / rate seconds. The
  // scale, start, length and sample size must all follow the same choice.
  avi_le32(w, pcm ? 1 : fs);
  avi_le32(w, r->audio_rate);
  avi_le32(w, start_units(x->start_a, r->audio_rate, pcm ? 1 : fs));
  avi_le32(w, pcm ? r->audio_count * fs : r->audio_count);
  avi_le32(w, x->max_audio);
  avi_le32(w, 0);
  avi_le32(w, pcm ? align : 0);
  avi_zeros(w, 8);
  chunk(w, "strf", 30);
  avi_le16(w, r->audio_format);
  avi_le16(w, ch);
  avi_le32(w, r->audio_rate);
  avi_le32(w, avg);
  avi_le16(w, align);
  avi_le16(w, bits);
  avi_le16(w, cb);
  avi_put(w, extra, sizeof extra);
  write_indx(w, "01wb", x->ix_pos[1], r->audio_count);
}

void write_misc_strl(avi_wr* w, const mw_movie_info_t* r, const avimux_instance_t* x, uint32_t i) {
  const fmt_misc_track& t = r->misc[i];
  // 116 is 4 for the type, 64 for strh and 48 for indx; a data stream has no strf here.
  list(w, 116, "strl");
  chunk(w, "strh", 56);
  avi_cc(w, "dats");
  avi_be32(w, t.handler);
  avi_zeros(w, 12);
  // Scale over 90000 is the length of one sample, so t.ticks is a duration in 90 kHz ticks.
  avi_le32(w, t.ticks);
  avi_le32(w, 90000);
  avi_le32(w, 0);
  avi_le32(w, t.count);
  avi_le32(w, x->max_misc[i]);
  avi_zeros(w, 16);
  char code[4];
  uint32_t c = x->misc_code[i];
  // The code is kept with its first character in the top byte: 0x30327465 unpacks to "02te".
  for (int k = 0; k < 4; k++) code[k] = static_cast<char>(c >> (24 - 8 * k));
  // Slots 0 and 1 of ix_pos belong to video and audio; the data streams follow from 2.
  write_indx(w, code, x->ix_pos[2 + i], t.count);
}

void write_info(avi_wr* w, const mw_movie_info_t* r, const avimux_instance_t* x) {
  // info_len counts the whole list with its 8-byte header, which the size field leaves out. The
  // optional chunks below must depend on the same flags as fmt_avimux_info_len().
  list(w, x->info_len - 8, "INFO");
  chunk(w, "ICRD", 12);
  // The zeroed array ends the 10 characters with a NUL and pads the chunk to its fixed 12 bytes.
  // The time below gets the same treatment, 8 characters in 10 bytes.
  char date[12] = {};
  memcpy(date, r->creation_date, 10);
  avi_put(w, date, 12);
  if (x->name_set) {
    chunk(w, "INAM", AVI_NAME_BYTES);
    avi_put(w, x->name, AVI_NAME_BYTES);
  }
  chunk(w, "ICRT", 10);
  char time[10] = {};
  memcpy(time, r->creation_time, 8);
  avi_put(w, time, 10);
  if (x->software_set) {
    chunk(w, "ISFT", AVI_SOFTWARE_BYTES);
    avi_put(w, x->software, AVI_SOFTWARE_BYTES);
  }
  chunk(w, "ICMT", AVI_COMMENT_BYTES);
  avi_put(w, x->comment, AVI_COMMENT_BYTES);
}

// Copies n 32-bit words of a table to the writer: the words already in the index file, then those
// still in memory. Entry pairs of an index region get add on their first word; words of the key
// list and the composition table stay as stored (big-endian).
int copy_table(mw_movie_info_t* r, avimux_instance_t* x, avi_wr* w, int region, uint32_t n, uint32_t add) {
  // Words below in_file are read from the index file; the rest sit at the start of the region's
  // memory block. For n = 300 and in_file = 200 the loop takes 128 and 72 words from the file,
  // then 100 from memory.
  uint32_t in_file = (x->wpos[region] - x->region[region]) / 4;
  uint32_t mem_at = fmt_avimux_mem_offset(region);
  bool pairs = region == AVI_R_VIDEO || region == AVI_R_AUDIO || region >= AVI_R_MISC;
  uint8_t block[512];
  for (uint32_t k = 0; k < n && !w->err;) {
    uint32_t take;
    const uint8_t* src;
    if (k < in_file) {
      // A read stops at the file part's end, at the block's 128 words or at n, whichever comes
      // first, so one pass never mixes the two sources.
      take = in_file - k < 128 ? in_file - k : 128;
      if (take > n - k) take = n - k;
      if (fmt_idx_seek_read(r->p_idx.ops, *r->p_idx.handle, x->region[region] + 4 * k, 4 * take, block) !=
          static_cast<int>(4 * take)) {
        printk("fmt_avimux_put_ix_a(): Detect index read error");
        return -1;
      }
      src = block;
    } else {
      // The memory part goes in one piece with no bounds check: n must not exceed the words the
      // file and the memory block hold together.
      take = n - k;
      src = x->mem + mem_at + 4 * (k - in_file);
    }
    if (!pairs || add == 0) {
      avi_put(w, src, 4 * take);
    } else {
      for (uint32_t j = 0; j < take; j++) {
        // Index pairs are stored little-endian. The parity test uses k + j, the position in the
        // whole table, so the offset is found even if a pass starts in the middle of a pair. The
        // size word, whose top bit flags a frame that is not a key frame, passes unchanged.
        uint32_t v = uint32_t{src[4 * j]} | uint32_t{src[4 * j + 1]} << 8 | uint32_t{src[4 * j + 2]} << 16 |
                     uint32_t{src[4 * j + 3]} << 24;
        avi_le32(w, (k + j) % 2 == 0 ? v + add : v);
      }
    }
    k += take;
  }
  return w->err;
}

}   // namespace

// Gives the byte offset of a region's block within x->mem. Data streams have equally spaced blocks
// after AVIMUX_MEM_MISC.
uint32_t fmt_avimux_mem_offset(int region) {
  switch (region) {
    case AVI_R_VIDEO: return AVIMUX_MEM_VIDEO;
    case AVI_R_AUDIO: return AVIMUX_MEM_AUDIO;
    case AVI_R_KEYS: return AVIMUX_MEM_KEYS;
    case AVI_R_PTS: return AVIMUX_MEM_PTS;
    default: return AVIMUX_MEM_MISC + static_cast<uint32_t>(region - AVI_R_MISC) * AVIMUX_MEM_MISC_BYTES;
  }
}

// Fetches one word from the file or from memory, split as in copy_table(). The bytes are joined
// big-endian, which suits the key list and the composition table; a word of an index pair would
// come out byte-swapped. On a failed read *out is left alone.
int fmt_avimux_table_word(mw_movie_info_t* r, avimux_instance_t* x, int region, uint32_t k, uint32_t* out) {
  uint32_t in_file = (x->wpos[region] - x->region[region]) / 4;
  uint8_t b[4];
  if (k < in_file) {
    if (fmt_idx_seek_read(r->p_idx.ops, *r->p_idx.handle, x->region[region] + 4 * k, 4, b) != 4) return -1;
  } else {
    memcpy(b, x->mem + fmt_avimux_mem_offset(region) + 4 * (k - in_file), 4);
  }
  *out = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return 0;
}

uint32_t fmt_avimux_info_len(const avimux_instance_t* x) {
  // 306 covers the list header (12), the date (20), the time (18) and the comment chunk. The name
  // and software chunks count only when set.
  return 306 + (x->name_set ? 8 + AVI_NAME_BYTES : 0) + (x->software_set ? 8 + AVI_SOFTWARE_BYTES : 0);
}

uint32_t fmt_avimux_header_bytes(const mw_movie_info_t* r, uint32_t info_len) {
  // The size without the JUNK chunk. 416 is 12 for RIFF, 8 for the hdrl list header, 4 + 64 for
  // its type and avih, 280 for the video list and 48 for odml; without video 88 remains. The final
  // 12 is the movi list header.
  return (has_video(r) ? 416 : 88) + (has_audio(r) ? 162 : 0) + 124 * misc_count(r) + info_len + 12;
}

uint32_t fmt_avimux_priv_len(const mw_movie_info_t* r, const avimux_instance_t* x) {
  if (!x->priv) return 0;
  // 48 is the fixed part: three 4-byte codes, 8 packed bytes, six words and the key count. With 20
  // key frames and 300 pictures the chunk takes 48 + 80 + 1200 = 1328 bytes.
  return 48 + 4 * static_cast<uint32_t>(x->key_count) + 4 * (has_video(r) ? r->video_count : 0);
}

// Must write exactly fmt_avimux_priv_len() bytes, because the header subtracts that length from
// its padding. It does not flush, so a return of 0 does not yet mean the bytes are in the file.
int fmt_avimux_priv_data(mw_movie_info_t* r, avimux_instance_t* x, avi_wr* w) {
  avi_cc(w, "QUVO");
  uint8_t head[8] = {uint8_t(r->aspect_x >> 8), uint8_t(r->aspect_x),      uint8_t(r->aspect_y >> 8),
                     uint8_t(r->aspect_y),      uint8_t(r->pic_per_frame), uint8_t(r->gop_m),
                     uint8_t(r->gop_n),         uint8_t(r->gop_struct)};
  avi_put(w, head, sizeof head);
  for (uint32_t v : {r->idr_interval, r->scale, r->rate, r->video_bitrate, r->video_bitrate_aux,
                     static_cast<uint32_t>(r->color_space)})
    avi_be32(w, v);
  avi_cc(w, "kfrm");
  avi_be32(w, static_cast<uint32_t>(x->key_count));
  if (copy_table(r, x, w, AVI_R_KEYS, static_cast<uint32_t>(x->key_count), 0) != 0) return -1;
  avi_cc(w, "pts ");
  if (copy_table(r, x, w, AVI_R_PTS, has_video(r) ? r->video_count : 0, 0) != 0) return -1;
  if (w->err) printk("fmt_avimux_priv_data(): Detect write error");
  return w->err;
}

int fmt_avimux_write_header(mw_movie_info_t* r, avimux_instance_t* x, avi_wr* w, uint32_t riff_size,
                            uint32_t movi_size) {
  // The seek moves the file but not the buffer, so w must hold no pending bytes on entry or they
  // would land in front of "RIFF".
  if (w->s->seek(w->h, 0, 0) < 0) {
    printk("fmt_avimux_write_header(): p_sink->seek() fail.");
    return -1;
  }
  chunk(w, "RIFF", riff_size);
  avi_cc(w, "AVI ");
  // The same sum as in fmt_avimux_header_bytes(), less the list's own 8 bytes. Video and one sound
  // stream give 4 + 64 + 328 + 162 = 558.
  uint32_t hdrl = 4 + 64 + (has_video(r) ? 280 + 48 : 0) + (has_audio(r) ? 162 : 0) + 124 * misc_count(r);
  list(w, hdrl, "hdrl");
  write_avih(w, r);
  if (has_video(r)) write_video_strl(w, r, x);
  if (has_audio(r)) write_audio_strl(w, r, x);
  for (uint32_t i = 0; i < misc_count(r); i++) write_misc_strl(w, r, x, i);
  if (has_video(r)) {
    list(w, 40, "odml");
    chunk(w, "dmlh", 28);
    avi_le32(w, r->video_count);
    avi_zeros(w, 24);
  }
  write_info(w, r, x);
  if (w->err) {
    printk("fmt_avimux_write_header(): Detect write error fail.");
    return -1;
  }
  // junk_len includes the chunk's 8-byte header, so it must be 0 or at least 8.
  if (x->junk_len) {
    chunk(w, "JUNK", x->junk_len - 8);
    uint32_t left = x->junk_len - 8;
    // A thumbnail box or private chunk that does not fit is left out, and its room becomes
    // padding.
    if (x->insert && x->thumb_size >= 8 && x->thumb_size <= left) {
      avi_put(w, "\xA9thm", 4);
      avi_le32(w, x->thumb_size - 8);
      // The box is reserved with its header and zeros; no picture data is written here.
      avi_zeros(w, x->thumb_size - 8);
      left -= x->thumb_size;
    }
    if (x->insert && x->priv_len && x->priv_len <= left) {
      if (fmt_avimux_priv_data(r, x, w) != 0) return -1;
      left -= x->priv_len;
    }
    // Filling exactly what is left puts the "movi" list at the same place whichever parts were
    // written above.
    avi_zeros(w, left);
  }
  list(w, movi_size, "movi");
  // Pushes out the buffered tail; without it the end of the header could be missing from the file.
  if (avi_flush(w) != 0) {
    printk("fmt_avimux_write_header(): Detect write error fail.");
    return -1;
  }
  return 0;
}

// Writes at the sink's current position without seeking. Chunks follow in table order, each 32 + 8
// * n bytes long, and the positions in ix_pos must match that layout.
int fmt_avimux_put_indexes(mw_movie_info_t* r, avimux_instance_t* x, avi_wr* w, uint32_t add) {
  struct ix {
    bool on;
    const char* id;
    const char* code;
    int region;
    uint32_t n;
  };
  // A data stream's chunk code ("02te") and its standard index's ("ix02").
  char misc_id[AVIMUX_MISC_MAX][5] = {}, misc_ix[AVIMUX_MISC_MAX][5] = {};
  for (uint32_t i = 0; i < misc_count(r); i++) {
    for (int k = 0; k < 4; k++) misc_id[i][k] = static_cast<char>(x->misc_code[i] >> (24 - 8 * k));
    misc_ix[i][0] = 'i';
    misc_ix[i][1] = 'x';
    misc_ix[i][2] = misc_id[i][0];
    misc_ix[i][3] = misc_id[i][1];
  }
  // Two data streams are spelled out. If AVIMUX_MISC_MAX grows, the extra rows start zeroed, with
  // on false, and their indexes are skipped until rows are added.
  const ix all[2 + AVIMUX_MISC_MAX] = {
      {has_video(r), "ix00", "00dc", AVI_R_VIDEO, r->video_count},
      {has_audio(r), "ix01", "01wb", AVI_R_AUDIO, r->audio_count},
      {misc_count(r) > 0, misc_ix[0], misc_id[0], AVI_R_MISC, r->misc[0].count},
      {misc_count(r) > 1, misc_ix[1], misc_id[1], AVI_R_MISC + 1, r->misc[1].count},
  };
  printk("Putting ODML_ix chunk");
  // Entry offsets count from here to a chunk's data, past its 8-byte header. The first chunk has
  // offset 12, which is header_size + 8 in the file. The base ignores add, so data that lies
  // further back is reached through the offsets.
  uint32_t base_lo = x->header_size - 4;   // the "movi" code
  for (const ix& i : all) {
    if (!i.on) continue;
    avi_cc(w, i.id);
    avi_le32(w, 24 + 8 * i.n);
    avi_le16(w, 2);
    avi_put(w, "\0\1", 2);   // sub-type 0, type 1: an index of chunks
    avi_le32(w, i.n);
    avi_cc(w, i.code);
    avi_le32(w, base_lo);
    avi_le32(w, 0);
    avi_le32(w, 0);
    // Each entry is two words, an offset and a size, hence twice the count.
    if (copy_table(r, x, w, i.region, 2 * i.n, add) != 0) {
      printk("fmt_avimux_put_ix_a(): Detect write error");
      return -1;
    }
  }
  if (avi_flush(w) != 0) {
    printk("fmt_avimux_put_ix_a(): Detect write error");
    return -1;
  }
  return 0;
}

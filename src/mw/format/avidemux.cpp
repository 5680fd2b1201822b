// The AVI demuxer's module, its format operations and the parse of the file header. Every size read
// from the file is held to the chunk that holds it and to the file before anything is read or sized
// from it: a chunk too small for the fields read from it, or larger than what holds it, makes the
// file not valid.
#include "avidemux.h"

#include <cstring>

#include "src/mw/format/fmt_h264.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

// Packs a four-letter tag with its first letter in the top byte, so "RIFF" is 0x52494646. That is
// the order src_reader::be gives, so tags are compared with be reads and not with le ones. The
// array bound of 5 lets only four-letter literals compile.
constexpr uint32_t cc4(const char (&f)[5]) {
  return uint32_t(uint8_t(f[0])) << 24 | uint32_t(uint8_t(f[1])) << 16 | uint32_t(uint8_t(f[2])) << 8 | uint8_t(f[3]);
}
// The time stamp of a stream that has nothing left to feed. end_streams sets it, and the feeding
// and scanning modes of demux_process test for it.
constexpr uint64_t ENDED = ~uint64_t{0};

struct avidemux_module_t {
  uint16_t inited;
  ID mutex;
  // next is the slot demux_open takes for a file it does not find among the slots; it runs round
  // from 0 to count - 1.
  int32_t next, count;
  avidemux_file_ctx* slots;
};
avidemux_module_t g_avi;

// Holds the module's mutex for the life of a scope. Before demux_init has stored a mutex the id is
// 0, and both ends do nothing.
struct lock {
  lock() {
    if (g_avi.mutex > 0) loc_mtx(g_avi.mutex);
  }
  ~lock() {
    if (g_avi.mutex > 0) unl_mtx(g_avi.mutex);
  }
};

// Positioned reads of the source within its length; a failure is remembered and reads give zeros.
struct src_reader {
  fmt_stream_t s;
  fmt_handle_t h;
  uint64_t length;
  bool failed = false;
  // Once a read has failed, the source is not touched again and each later read fills its buffer
  // with zeros. A caller can therefore read a run of fields and test `failed` once at the end,
  // before it uses them.
  bool at(uint64_t pos, void* p, uint32_t n) {
    // The sum is made in 64 bits, so a position near 4 GB cannot wrap and pass the length test. A
    // short read counts as a failure too.
    if (!failed && (pos + n > length || s->seek(h, static_cast<int64_t>(pos), 0) < 0 ||
                    s->read(h, static_cast<int32_t>(n), p) != static_cast<int>(n)))
      failed = true;
    if (failed) memset(p, 0, n);
    return !failed;
  }
  // Little-endian value of n bytes, n at most 4 as the buffer holds no more: the bytes 2C 01 00 00
  // give 300. The sizes and the stream header's numbers are read this way.
  uint32_t le(uint64_t pos, uint32_t n = 4) {
    uint8_t b[4] = {};
    at(pos, b, n);
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; k++) v |= uint32_t{b[k]} << (8 * k);
    return v;
  }
  // The big-endian counterpart, for tags and for the numbers of the private chunk: the bytes 00 10
  // with n = 2 give 16.
  uint32_t be(uint64_t pos, uint32_t n = 4) {
    uint8_t b[4] = {};
    at(pos, b, n);
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; k++) v = v << 8 | b[k];
    return v;
  }
};

struct parse_state {
  // Whether each part of the header was met and usable. The final test in fmt_avidemux_parse needs
  // all of them but audio_seen, since a clip without sound is still valid.
  bool main_seen = false, video_seen = false, audio_seen = false, priv_ok = false, ps_seen = false;
  bool bad = false;   // a chunk that cannot be walked
};

// Stops every walk through p->bad and makes the file not valid. r->error also makes demux_process
// answer -1, and it stays set until demux_open clears it.
void bad_file(mw_movie_info_t* r, parse_state* p, const char* why) {
  printk("%s", why);
  r->error = 1;
  p->bad = true;
}

// The private chunk from its "QUVO" at q; size: the bytes from q that the chunk holding it leaves.
bool parse_priv(avidemux_file_ctx* c, mw_movie_info_t* r, src_reader& x, uint64_t q, uint32_t size) {
  // The fixed fields, up to the count at offset 40, must lie in the chunk before they are read; 52
  // is also what remains of the length formula below when the list is empty.
  if (size < 52) return false;
  r->aspect_x = static_cast<uint16_t>(x.be(q + 4, 2));
  r->aspect_y = static_cast<uint16_t>(x.be(q + 6, 2));
  r->pic_per_frame = static_cast<uint16_t>(x.be(q + 8, 1));
  r->gop_m = static_cast<uint16_t>(x.be(q + 9, 1));
  r->gop_n = static_cast<uint16_t>(x.be(q + 10, 1));
  r->gop_struct = static_cast<uint16_t>(x.be(q + 11, 1));
  r->idr_interval = x.be(q + 12);
  r->scale = x.be(q + 16);
  r->rate = x.be(q + 20);
  r->video_bitrate = x.be(q + 24);
  r->video_bitrate_aux = x.be(q + 28);
  r->color_space = static_cast<uint8_t>(x.be(q + 32));
  printk("Color space: %d", r->color_space);
  uint32_t count = x.be(q + 40);
  // The list and the first composition entry must lie in the chunk, and a list cannot name more
  // key frames than the file has frames.
  if (x.failed || count == 0 || count > r->video_count || uint64_t{count} * 4 + 52 > size) return false;
  c->key_count = static_cast<int32_t>(count);
  c->keys_pos = static_cast<uint32_t>(q + 44);
  // The key list starts at offset 44 and four more bytes lie between its end and the composition
  // entries. With 10 keys the list fills offsets 44 to 83, the first entry is at 88 and the chunk
  // needs 10 * 4 + 52 = 92 bytes.
  c->cts_pos = static_cast<uint32_t>(q + 48 + 4 * uint64_t{count});
  uint32_t k0 = x.be(c->keys_pos), k1 = count > 1 ? x.be(c->keys_pos + 4) : k0;
  uint32_t last = x.be(c->keys_pos + 4 * (count - 1));
  auto c0 = static_cast<int32_t>(x.be(c->cts_pos));
  // Key frames are numbered from 1, so 0 is refused and the last may equal the frame count. Rate,
  // gop_m and the others are tested here because the lines below divide by them or count with
  // them.
  if (x.failed || r->rate == 0 || r->scale == 0 || r->gop_m == 0 || r->gop_n == 0 || k0 == 0 || last < k0 ||
      last > r->video_count)
    return false;
  r->time_scale = 90000;
  // 90 kHz ticks per frame: scale 1001 and rate 30000 give 3003.
  double f = r->scale * 90000.0 / r->rate;
  // Tells whether the distance between the first two key frames is a multiple of gop_m. With a
  // single key frame there is no distance, and the frame count stands in for it.
  uint32_t M = r->gop_m, test = count == 1 ? r->video_count % M : (k1 - k0) % M;
  double D = 0;
  if (test == 0) {
    r->no_dts_offset = 0;
    // The decoding lead of gop_m - 1 frames: gop_m 3 at 3003 ticks a frame gives 6006. It is taken
    // off the first composition entry below.
    D = static_cast<double>(static_cast<uint64_t>((M - 1) * f));
  } else {
    r->no_dts_offset = 1;
  }
  // A file's frame period can make the base fall below what 32 bits hold: it is held at the bottom.
  double base = c0 - D;
  // A base above half a frame is not stored, and cts_base keeps the 0 that fmt_avidemux_parse gave
  // it. With no lead and a first entry of 3003, 3003 is above 1501.5, so it stays 0.
  if (base <= f / 2) c->cts_base = base < INT32_MIN ? INT32_MIN : static_cast<int32_t>(base);
  r->last_key_frame = c->last_key = last;
  uint64_t G = uint64_t{r->gop_n} * r->idr_interval;
  // Fewer than gop_n * idr_interval frames may follow the last key frame. For a product of 15 and
  // 300 frames, a last key of 286 leaves 14 and passes, while 285 leaves 15 and fails. A product
  // of 0 skips the test.
  if (G && r->video_count - last >= G) {
    printk("The last GOP's frame number exceeds N * idr_interval, invalid");
    return false;
  }
  return true;
}

// Reads one stream list, with `list` at its "LIST" tag, and fills the video, audio or misc fields
// by the stream type. A list that does not begin with "strh" is passed over without an error; if
// it was the video's, video_seen stays false and the file fails at the end.
void parse_strl(avidemux_file_ctx* c, mw_movie_info_t* r, src_reader& x, parse_state* p, uint64_t list, uint32_t size) {
  uint64_t end = list + 8 + size, h = list + 12;
  if (size < 12 || x.be(h) != cc4("strh")) return;
  uint32_t hs = x.le(h + 4);
  // The fields read from "strh" reach its 44th byte.
  if (hs < 44 || h + 8 + hs > end) {
    bad_file(r, p, "fmt_avidemux_parse(): strh is smaller than its fields");
    return;
  }
  uint64_t b = h + 8;
  uint32_t type = x.be(b);
  // Chunks are padded to an even length, so the chunk behind an odd-sized "strh" starts one byte
  // later.
  uint64_t rest = b + hs + (hs & 1);
  // Calls `on` with the tag, data position and size of each chunk behind "strh". A chunk past the
  // list's end is refused before `on` sees it, so a handler need only compare n with the offsets
  // it reads. The 8 header bytes move the walk on even for a size of 0.
  auto walk = [&](auto&& on) {
    for (uint64_t at = rest; at + 8 <= end;) {
      uint32_t id = x.be(at), n = x.le(at + 4);
      if (at + 8 + n > end) {
        bad_file(r, p, "fmt_avidemux_parse(): a stream chunk runs past its list");
        return;
      }
      on(id, at + 8, n);
      at += 8 + n + (n & 1);
    }
  };
  if (type == cc4("vids")) {
    r->scale = x.le(b + 20);
    r->rate = x.le(b + 24);
    r->video_count = x.le(b + 32);
    // The clip's length in milliseconds: 300 frames at 1001/30000 give 10010. A rate of 0 gives 0
    // here and leaves video_seen false below.
    r->limit = r->rate ? fmt_sat_u32(r->video_count * (r->scale * 1000.0 / r->rate)) : 0;
    c->video_hint = x.le(b + 36);
    // The picture size is the last four bytes of "strh", whatever its length: 80 07 38 04 reads as
    // 0x04380780, which is 1920 wide and 1080 high.
    uint32_t rect = x.le(b + hs - 4);
    r->width = rect & 0xFFFF;
    r->height = rect >> 16;
    walk([&](uint32_t id, uint64_t at, uint32_t n) {
      // The low 32 bits of the first entry's offset. parse_movi takes it as the file position of
      // the stream's standard index when it looks for the private chunk.
      if (id == cc4("indx") && n >= 28) c->video_ix = x.le(at + 24);
      if (id == cc4("strf") && n >= 20) {
        r->bmp_width = static_cast<uint16_t>(x.le(at + 4));
        r->bmp_height = static_cast<uint16_t>(x.le(at + 8));
        // Read little-endian, unlike the chunk tags, so it does not compare equal to a cc4 value
        // of the same letters.
        r->video_fourcc = x.le(at + 16);
      }
    });
    p->video_seen = !x.failed && r->rate && r->scale;
  } else if (type == cc4("auds")) {
    r->frmsz_a = static_cast<uint16_t>(x.le(b + 20));
    r->audio_rate = x.le(b + 24);
    uint32_t length = x.le(b + 32);
    c->audio_hint = x.le(b + 36);
    bool fmt_seen = false;
    walk([&](uint32_t id, uint64_t at, uint32_t n) {
      if (id == cc4("indx") && n >= 28) c->audio_ix = x.le(at + 24);
      if (id == cc4("strf") && n >= 16) {
        // Stays at the 0 set by fmt_avidemux_parse when the list has no usable "strf"; the PCM
        // branch below is then not entered.
        r->audio_format = x.le(at, 2);
        r->audio_channels = x.le(at + 2, 2);
        r->audio_bits = static_cast<uint8_t>(x.le(at + 14, 2));
        fmt_seen = true;
      }
    });
    r->audio_count = length;
    if (r->audio_format == 1) {
      // A chunk's samples from its bytes: the bits per sample come from the format.
      if (!fmt_seen || r->audio_channels == 0 || r->audio_bits < 8) {
        bad_file(r, p, "fmt_avidemux_parse_strl_a(): PCM without channels or bits per sample");
        return;
      }
      uint32_t spc = 1024;
      if (c->audio_hint == 0)
        printk("fmt_avidemux_parse_strl_a() sug buf size is zero!");
      else
        spc = c->audio_hint / (r->audio_bits / 8u) / r->audio_channels;
      // A suggested size smaller than one sample of all channels gives 0, which must not reach the
      // division below.
      if (spc == 0) {
        bad_file(r, p, "fmt_avidemux_parse_strl_a(): PCM chunk holds no sample");
        return;
      }
      r->frmsz_a = static_cast<uint16_t>(spc > 0xFFFF ? 0xFFFF : spc);
      // For PCM the header's length counts samples, so it is turned into chunks: 480000 / 1024
      // gives 468. For other formats the length is taken as the chunk count.
      r->audio_count = length / spc;
    }
    p->audio_seen = !x.failed && r->audio_rate && r->frmsz_a;
    // Unusable sound does not fail the file: format 0 marks the clip as having none, and
    // demux_process then feeds video alone.
    if (!p->audio_seen) r->audio_format = 0;
  } else if (type == cc4("dats")) {
    if (r->misc_count >= 2) return;
    int i = r->misc_count;
    fmt_misc_track& t = r->misc[i];
    t.handler = x.be(b + 4);
    t.ticks = x.le(b + 20);
    t.count = x.le(b + 32);
    walk([&](uint32_t id, uint64_t at, uint32_t n) {
      if (id == cc4("indx") && n >= 28) c->misc_ix[i] = x.le(at + 24);
    });
    // The count is raised last, so a track that could not be read or has no ticks leaves its place
    // to the next one.
    if (!x.failed && t.ticks) r->misc_count++;
  }
}

void parse_info(mw_movie_info_t* r, avidemux_file_ctx* c, src_reader& x, parse_state* p, uint64_t at, uint32_t left) {
  while (left >= 8 && !p->bad) {
    uint32_t id = x.be(at), n = x.le(at + 4);
    // Added in 64 bits, so a size near 4 GB cannot wrap past the test; after it, the subtraction
    // from `left` cannot go below 0.
    if (uint64_t{n} + 8 > left) {
      bad_file(r, p, "fmt_avidemux_parse() boxsz<(size+8)");
      return;
    }
    // Copies what fits the field and answers the copied length. No terminator is added, so a text
    // that fills its field has none.
    auto text = [&](void* field, uint32_t room) {
      uint32_t k = n < room ? n : room;
      x.at(at + 8, field, k);
      return k;
    };
    if (id == cc4("ICRD")) r->creation_date_len = text(r->creation_date, sizeof r->creation_date);
    if (id == cc4("ICRT")) r->creation_time_len = text(r->creation_time, sizeof r->creation_time);
    if (id == cc4("INAM")) c->inam = (text(c->inam_text, sizeof c->inam_text), 1);
    if (id == cc4("ISFT")) c->isft = (text(c->isft_text, sizeof c->isft_text), 1);
    if (id == cc4("ICMT")) {
      // The comment is not copied; its place and full length are kept instead.
      r->comment_pos = static_cast<uint32_t>(at + 8);
      r->comment_len = n;
    }
    at += 8 + n;
    left -= 8 + n;
  }
}

// Walks the boxes inside a "JUNK" chunk: thumbnail boxes are stepped over, and the private chunk
// or any other tag ends the walk.
void parse_junk(avidemux_file_ctx* c, mw_movie_info_t* r, src_reader& x, parse_state* p, uint64_t at, uint32_t left) {
  while (left >= 8 && !p->bad) {
    uint32_t id = x.be(at);
    if (id == 0xA974686Du) {   // the thumbnail box
      uint32_t box = x.le(at + 4) + 8;
      // The sum above is made in 32 bits, and a stored size that wraps it gives at most 7, which
      // the lower bound refuses. 12 bytes cover the box's header and the size word read next.
      if (box < 12 || box > left) {
        bad_file(r, p, "fmt_avidemux_parse(): thumbnail box past its chunk");
        return;
      }
      r->thm_box_pos = static_cast<uint32_t>(at + 8);
      r->thm_box_size = box;
      r->thm_size = x.le(at + 8);
      if (r->thm_size) {
        // The picture's size words sit at offset 175 of the box.
        if (box < 179 || r->thm_size > box - 12) {
          bad_file(r, p, "fmt_avidemux_parse(): thumbnail box smaller than its fields");
          return;
        }
        uint32_t hw = x.be(at + 175);
        r->thm_height = static_cast<uint16_t>(hw >> 16);
        r->thm_width = static_cast<uint16_t>(hw);
      }
      at += box;
      left -= box;
      continue;
    }
    if (id == cc4("QUVO")) {
      p->priv_ok = parse_priv(c, r, x, at, left);
      // Set even when parse_priv refused the chunk, so that parse_movi does not look for another
      // one behind the indexes.
      c->priv_seen = 1;
    }
    return;
  }
}

// The "movi" list from its identifier at m: the standard indexes, then the first frame.
void parse_movi(avidemux_file_ctx* c, mw_movie_info_t* r, src_reader& x, parse_state* p, uint64_t m) {
  r->movi_pos = static_cast<uint32_t>(m);
  r->ix_bytes = 0;
  for (uint64_t at = m + 4; at + 8 <= x.length;) {
    uint32_t id = x.be(at), n = x.le(at + 4);
    if (x.failed) return;
    // The shift drops the last character, so the index chunk of any stream number matches. Their
    // total size, headers included, is summed in ix_bytes.
    if ((id >> 8) == 0x697830u && n) {   // "ix0?"
      r->ix_bytes += n + 8;
      at += 8 + uint64_t{n};
      continue;
    }
    if ((id == cc4("00dc") || id == cc4("00db")) && n) {
      if (at + 8 + n > x.length) {
        bad_file(r, p, "fmt_avidemux_parse(): the first frame runs past the file");
        return;
      }
      // The position of the frame's chunk header, not of its data, which begins 8 bytes on.
      c->first_pos = static_cast<uint32_t>(at);
      c->first_size = n;
      // The parameter sets may follow a long SEI unit (a user-data text of the encoder): more than
      // the camera's own 136 bytes are read.
      uint8_t head[4096] = {};
      uint32_t k = n < sizeof head ? n : static_cast<uint32_t>(sizeof head);
      if (!x.at(at + 8, head, k)) {
        printk("fmt_avidemux_parse_sps_pps() p_source->read fail %d", -1);
        r->error = 1;
        return;
      }
      fmt_sps_t sps{};
      fmt_pps_t pps{};
      fmt_slice_t slice{};
      uint32_t aud = 0;
      fmt_h264_parse_header(head, k, &sps, &pps, &slice, &aud);
      r->pps_flag = pps.entropy_coding_mode_flag;
      p->ps_seen = sps.parsed == 1 && pps.parsed == 1;
      if (!c->priv_seen) {
        // The header-reserved arrangement keeps the private chunk behind the last standard index.
        uint64_t after = 0;
        const uint32_t ix[4] = {c->video_ix, c->audio_ix, c->misc_ix[0], c->misc_ix[1]};
        const uint32_t n_ix[4] = {r->video_count, r->audio_count, r->misc[0].count, r->misc[1].count};
        // A standard index is taken as 32 bytes plus 8 per entry: one at 1000 with 300 entries
        // ends at 3432. The furthest end of the four is where the private chunk is looked for.
        for (int i = 0; i < 4; i++)
          if (ix[i] && uint64_t{ix[i]} + 32 + 8ull * n_ix[i] > after) after = uint64_t{ix[i]} + 32 + 8ull * n_ix[i];
        // The length is tested first because a read past the file's end would set x.failed, which
        // lasts, and make the file not valid.
        if (after && after + 12 <= x.length && x.be(after) == cc4("JUNK") && x.be(after + 8) == cc4("QUVO")) {
          uint32_t js = x.le(after + 4);
          if (after + 8 + js <= x.length) p->priv_ok = parse_priv(c, r, x, after + 8, js);
          c->priv_seen = 1;
        }
      }
      return;
    }
    printk("fmt_avidemux_parse() met unknown tag 0x%x", id);
    r->error = 1;
    p->bad = true;
    return;
  }
}

}   // namespace

// Walks the header once, filling c and r, and ends at the "movi" list, so the stream lists and a
// private chunk kept in the header must come before it. The fields reset first may hold an earlier
// parse's values, as a slot is parsed again when its file has changed.
int fmt_avidemux_parse(avidemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  src_reader x{s, h, static_cast<uint64_t>(s->getlength(h) < 0 ? 0 : s->getlength(h))};
  parse_state p;
  r->misc_count = 0;
  r->misc[0] = r->misc[1] = fmt_misc_track{};
  r->audio_format = 0;
  r->video_count = r->audio_count = 0;
  r->thm_box_pos = r->thm_box_size = r->thm_size = 0;
  r->comment_len = r->comment_pos = 0;
  c->priv_seen = 0;
  c->key_count = 0;
  c->video_ix = c->audio_ix = c->misc_ix[0] = c->misc_ix[1] = 0;
  c->cts_base = 0;
  // The walk: the top level and the lists it enters ("RIFF", "hdrl"), each chunk held to the end of
  // what holds it.
  uint64_t end = x.length, hdrl_end = 0;
  for (uint64_t at = 0; at + 8 <= end && !p.bad && !x.failed;) {
    uint32_t id = x.be(at), size = x.le(at + 4);
    if (size == 0) {
      bad_file(r, &p, "fmt_avidemux_parse(): a chunk of size 0");
      break;
    }
    // The pad byte counts for the next position but not for the limit test below: a chunk of size
    // 5 at 100 is followed by one at 114.
    uint64_t next = at + 8 + size + (size & 1);
    if (at + 8 + size > end) {
      bad_file(r, &p, "fmt_avidemux_parse(): a chunk runs past the file");
      break;
    }
    if (id == cc4("RIFF")) {
      c->riff_size = size + 8;
      // From here on chunks are held to the RIFF chunk's end rather than the file's.
      end = at + 8 + size;
      // Twelve bytes are the tag, the size and the form type; stepping over just these enters the
      // chunk instead of skipping it.
      at += 12;
      continue;
    }
    if (id == cc4("LIST") && size >= 4) {
      uint32_t type = x.be(at + 8);
      if (type == cc4("hdrl")) {
        hdrl_end = next;
        at += 12;
        continue;
      }
      if (type == cc4("strl")) parse_strl(c, r, x, &p, at, size);
      if (type == cc4("INFO")) {
        c->info_size = size + 8;
        parse_info(r, c, x, &p, at + 12, size - 4);
      }
      if (type == cc4("movi")) {
        parse_movi(c, r, x, &p, at + 8);
        break;
      }
      at = next;
      continue;
    }
    if (id == cc4("avih") && at < hdrl_end) {
      // The frame total is the four bytes at offset 16 of the data.
      if (size < 20) {
        bad_file(r, &p, "fmt_avidemux_parse(): avih is smaller than its fields");
        break;
      }
      c->total_frames = x.le(at + 8 + 16);
      p.main_seen = true;
    } else if (id == cc4("JUNK")) {
      parse_junk(c, r, x, &p, at + 8, size);
    } else if (id == cc4("00dc")) {
      printk("fmt_avidemux_parse(): Incomplete clip");
      // A frame outside a "movi" list ends the walk without marking the file bad. parse_movi has
      // not run, so ps_seen is false and the clip is still not valid.
      break;
    }
    at = next;
  }
  if (x.failed) {
    printk("fmt_avidemux_parse() p_source->seek failed %d", -1);
    r->error = 1;
  }
  bool ok = !p.bad && !x.failed && p.main_seen && p.video_seen && p.priv_ok && p.ps_seen;
  if (ok) {
    r->parsed = 1;
    c->valid = 1;
    r->valid = 1;
    r->fsize = x.length;
    c->file_size = r->file_size = static_cast<uint32_t>(x.length);
    // With no sound, rate and chunk size become 1, which keeps the audio tick division below
    // defined; format 0 is what tells others there is none.
    if (!p.audio_seen) {
      r->audio_format = 0;
      r->audio_rate = 1;
      r->frmsz_a = 1;
    }
  } else {
    fmt_say_name("AVI demuxer: %s is not valid", r->url);
    r->audio_rate = 1;
    r->frmsz_a = 1;
    r->audio_format = 0;
    r->valid = 0;
    r->parsed = 1;
    c->valid = 0;
  }
  // Both periods are in 90 kHz ticks and keep their fraction: 1001/30000 gives 3003 a frame, and
  // chunks of 1024 at 48000 give 1920.
  r->video_frame_ticks = r->rate ? r->scale * 1.0 * 90000 / r->rate : 0;
  r->audio_chunk_ticks = r->audio_rate ? r->frmsz_a * 1.0 * 90000 / r->audio_rate : 0;
  // A source that answers non-zero has its failed parse forgotten, so the next request parses
  // again.
  if (s->func && s->func(0xB2060003, reinterpret_cast<uintptr_t>(h)) != 0 && !r->valid) r->parsed = 0;
  return r->valid ? 0 : -1;
}

avidemux_file_ctx* fmt_avidemux_ctx(mw_format_ctx_t* ctx) {
  return ctx ? static_cast<avidemux_file_ctx*>(ctx->instance) : nullptr;
}

namespace {

void end_streams(mw_movie_info_t* r) { r->video_pts = r->audio_pts = ENDED; }

int demux_init() {
  if (g_avi.inited) {
    printk("QUVO avidemux fmt was initialized");
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("QUVO avidemux fmt can't create mutex");
    return -1;
  }
  uintptr_t a = 0, raw = MW_MPL_PLAIN;
  if (mw_mpl_get(1, &a, &raw, sizeof(avidemux_file_ctx) * AVIDEMUX_CONTEXTS) != 0 || !a) {
    printk("FMT: allocate avidemux fmt context failed");
    // The mutex is given back, and since its id is stored only after the memory is there, the
    // module is as before and init can be called again.
    del_mtx(m);
    return -1;
  }
  g_avi.mutex = static_cast<ID>(m);
  g_avi.slots = reinterpret_cast<avidemux_file_ctx*>(a);
  // An empty url marks a slot as unused in demux_open's search.
  memset(static_cast<void*>(g_avi.slots), 0, sizeof(avidemux_file_ctx) * AVIDEMUX_CONTEXTS);
  for (uint32_t i = 0; i < AVIDEMUX_CONTEXTS; i++) g_avi.slots[i].slot = static_cast<uint8_t>(i);
  g_avi.count = AVIDEMUX_CONTEXTS;
  g_avi.next = 0;
  g_avi.inited = 1;
  return 0;
}

int demux_param(uintptr_t a, uint32_t, uintptr_t) {
  if (a != 0 && g_avi.mutex > 0) {
    lock l;
  }
  return -1;
}

// Looks for a slot that already holds this URL, so a file opened again can keep its parse, or else
// takes the next slot in turn. The file is not parsed here: demux_process does that at the first
// request that finds no valid parse.
int demux_open(mw_format_ctx_t* ctx) {
  auto* r = ctx ? static_cast<mw_movie_info_t*>(ctx->info) : nullptr;
  if (!r || !g_avi.inited || !r->p_source.ops || !r->p_source.handle) return -1;
  avidemux_file_ctx* c = nullptr;
  {
    lock l;
    for (uint32_t i = 0; i < AVIDEMUX_CONTEXTS && !c; i++)
      if (g_avi.slots[i].url[0] && mw_wstr_cmp(g_avi.slots[i].url, r->url) == 0) c = &g_avi.slots[i];
    if (c) {
      auto now = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(r->url), 0));
      // A size other than the stored one means the file has changed, so its parse is dropped.
      if (now != c->file_size) c->valid = 0;
    } else {
      c = &g_avi.slots[g_avi.next];
      uint8_t slot = c->slot;
      memset(static_cast<void*>(c), 0, sizeof *c);
      // The slot's own number was given once in demux_init and has to outlive the clearing. The
      // clearing also sets valid to 0, which forces a parse.
      c->slot = slot;
      mw_wstr_ncpy(c->url, r->url, FMT_URL_UNITS - 1);
      g_avi.next = (g_avi.next + 1) % g_avi.count;
    }
    ctx->instance = c;
  }
  if (r->p_source.ops->open(*r->p_source.handle, r->url, u"r") != 0) {
    fmt_say_name("AVIDEMUX open(): cannot open real file %s", r->url);
    r->error = 1;
    return -1;
  }
  r->idx_mem = nullptr;
  c->mem_raw = 0;
  r->vno = r->ano = 0;
  c->key_idx = 0;
  c->off_a = c->off_v = c->off_m[0] = c->off_m[1] = 0;
  r->video_pts = r->vdts_off;
  // Audio starts half a video frame after its base: at 3003 ticks a frame that adds 1501. Before a
  // first parse the rate may be 0, and then nothing is added.
  r->audio_pts = r->audio_pts_base + (r->rate ? uint64_t{r->scale} * 90000 / r->rate / 2 : 0);
  for (auto& m : r->misc) m.next = 0, m.pts = m.pts_base;
  r->trick_count = 0;
  r->error = 0;
  return 0;
}

// Closes the source and releases the index memory even when closing fails. The slot keeps its URL
// and parse for the next open of the same file.
int demux_close(mw_format_ctx_t* ctx) {
  lock l;
  auto* r = ctx ? static_cast<mw_movie_info_t*>(ctx->info) : nullptr;
  if (!r) {
    printk("fmt_avidemux_close(): p_movie = 0, might has been closed before.");
    return -1;
  }
  int rc = r->p_source.ops->close(*r->p_source.handle);
  if (rc < 0) printk("fmt_avidemux_close(): stream_io_close() failed.");
  auto* c = static_cast<avidemux_file_ctx*>(ctx->instance);
  if (r->idx_mem && c) {
    printk("avidemux release mpl");
    fmt_avidemux_release_mem(c, r);
  }
  return rc;
}

// Parses the file if needed, then carries out one mode. The mutex covers only the fetch of the
// context; parsing and feeding run without it.
int demux_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t p1, uintptr_t p2) {
  auto* r = ctx ? static_cast<mw_movie_info_t*>(ctx->info) : nullptr;
  avidemux_file_ctx* c;
  {
    lock l;
    c = fmt_avidemux_ctx(ctx);
  }
  if (!r || !c) return -1;
  if (!r->parsed || !c->valid) fmt_avidemux_parse(c, r, r->p_source.ops, *r->p_source.handle);
  int rc = 0;
  // The time comes as two 32-bit halves, low half first: p1 = 0x5F90 and p2 = 1 give 0x100005F90.
  uint64_t t64 = uint64_t{static_cast<uint32_t>(p2)} << 32 | static_cast<uint32_t>(p1);
  if (r->valid && !r->error) {
    switch (mode) {
      case FMT_OP_GET_INFO: break;
      case FMT_OP_THUMB:
        // All ones in both words is no time but asks for the stored thumbnail.
        if (p1 == ~uintptr_t{0} && p2 == ~uintptr_t{0})
          rc = fmt_demux_feed_thumb(r, r->p_source.ops, *r->p_source.handle);
        else
          rc = fmt_avidemux_thumb(c, r, t64);
        break;
      case FMT_OP_RESUME_AUDIO:
        if (!r->audio_format) break;
        if (!r->idx_mem && fmt_avidemux_init_mem(c, r, 1) != 0) break;
        rc = fmt_avidemux_resume_a(c, r, t64);
        break;
      case FMT_OP_SPEED_FW:
      case FMT_OP_SPEED_BW: {
        // The index memory is set up by the first mode that needs it. The last argument is the
        // direction, 1 forward and 2 backward.
        if (!r->idx_mem && fmt_avidemux_init_mem(c, r, 1) != 0) break;
        uint32_t n = static_cast<uint32_t>(p1), N = r->gop_n;
        int kind = fmt_trick_frame_kind(n, N, r->idr_interval);
        rc = fmt_avidemux_prev_frame(c, r, kind);
        r->trick_count = 0;
        break;
      }
      case FMT_OP_TIME_SEARCH_FW:
      case FMT_OP_TIME_SEARCH_BW: {
        int dir = mode == FMT_OP_TIME_SEARCH_FW ? 1 : 2;
        if (!r->idx_mem) {
          // The frame number has to be set before the index memory is, from the time searched for:
          // 900900 ticks at 3003 a frame is frame 300. A time at or before the offset gives 0
          // instead of a wrapped difference.
          double v = r->video_frame_ticks > 0 && t64 > r->vdts_off ? (t64 - r->vdts_off) / r->video_frame_ticks : 0;
          // Held to the last frame. The count is at least 1 in a valid file, as parse_priv refuses
          // a key list that is empty or longer than it.
          r->vno = fmt_sat_u32(v) < r->video_count ? fmt_sat_u32(v) : r->video_count - 1;
          if (fmt_avidemux_init_mem(c, r, dir) != 0) break;
        }
        rc = fmt_avidemux_time_search(c, r, t64, dir);
        break;
      }
      case FMT_OP_FORWARD:
        if (!r->idx_mem && fmt_avidemux_init_mem(c, r, 1) != 0) break;
        if (r->video_pts == ENDED && r->audio_pts == ENDED) break;
        rc = fmt_avidemux_forward(c, r, static_cast<uint32_t>(p1), r->audio_format ? 1 : 2, 1);
        break;
      default:
        // The low 16 bits of a scan mode carry the step, so the mode is matched by its upper half.
        if ((mode & 0xFFFF0000u) == FMT_OP_FWD_SCAN) {
          uint32_t v = mode & 0xFFFF;
          if (!r->idx_mem && fmt_avidemux_init_mem(c, r, 1) != 0) break;
          if (r->video_pts == ENDED) break;
          // A step of a whole IDR period or more goes by IDR frames: with gop_n 15 and
          // idr_interval 2 that is 30 and up. Smaller steps go through the normal forward feed.
          rc = v >= uint32_t{r->gop_n} * r->idr_interval ? fmt_avidemux_forward_idr(c, r, static_cast<uint32_t>(p1), v)
                                                         : fmt_avidemux_forward(c, r, static_cast<uint32_t>(p1), 2, v);
        } else if ((mode & 0xFFFF0000u) == FMT_OP_BWD_SCAN) {
          uint32_t v = mode & 0xFFFF;
          if (!r->idx_mem && fmt_avidemux_init_mem(c, r, 2) != 0) break;
          if (r->video_pts == ENDED) break;
          // Backwards the limit is one GOP, not an IDR period: with gop_n 15, steps from 15 up go
          // by key frames.
          rc = v >= r->gop_n ? fmt_avidemux_backward_key(c, r, static_cast<uint32_t>(p1), v)
                             : fmt_avidemux_backward(c, r, static_cast<uint32_t>(p1), v);
        } else {
          printk("fmt_avidemux_process(): mode 0x%x is not built yet", mode);
          rc = -1;
        }
        break;
    }
  }
  // Tested again because a mode above can set the error itself. Both streams are then marked
  // ended.
  if (!r->valid || r->error) {
    end_streams(r);
    return -1;
  }
  return rc;
}

int demux_func(uint32_t cmd, uintptr_t arg) {
  static const char16_t* const exts[] = {u"AVI", nullptr};
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), exts);
    case MW_FMT_GET_KIND: return FMT_KIND_DEMUX;
    default: printk("AVIDEMUX fmt_avidemux_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

// The entries follow the order of mw_format_ops_t, and demux_param fills two of them.
const mw_format_ops_t fmt_avidemux_rec = {demux_init,  demux_param,   demux_param, demux_open,
                                          demux_close, demux_process, demux_func};

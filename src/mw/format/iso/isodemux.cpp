// The ISO demuxer's module, its format operations and the parse of the movie box. Sizes and counts
// read from the file are bounded by the box that holds them and by the file before anything is
// sized from them; a box whose size cannot be walked (below its own header, or the 64-bit form this
// reader does not take) makes the file not valid instead of being walked again.
#include "isodemux.h"

#include <cstdio>
#include <cstring>

#include "isomux.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/format/fmt_h264.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// Turns an MP4 or MOV file into the movie record and per-file context that playback works from,
// and dispatches the player's operations on them. Opening finds or takes a context in a table
// shared by all files and opens the stream; the first process call then parses the boxes, and
// playback functions run only if that left the record valid and without error. The parse is one
// flat loop that steps into container boxes and hands sample tables and user data to helpers,
// which report through the record, the context and a walk state. Module settings must be made
// after init and, where they steer the parse, before it.
constexpr uint32_t fourcc(const char (&f)[5]) {
  return uint32_t(uint8_t(f[0])) << 24 | uint32_t(uint8_t(f[1])) << 16 | uint32_t(uint8_t(f[2])) << 8 | uint8_t(f[3]);
}
// Seconds from the start of 1904, where movie box times begin, to the start of 1970: 66 years with
// 17 leap days are 24107 days, times 86400 is 2082844800.
constexpr uint32_t MAC_EPOCH = 2082844800u;
// CONTEXTS is how many file names are remembered at once before demux_open reuses a slot;
// GOP_SLOTS is how many GOP descriptions demux_set can take before it refuses.
constexpr int CONTEXTS = 64, GOP_SLOTS = 5;
// A group of pictures longer than a window cannot be served: its key frame and its last frame would
// never be in memory together.
constexpr uint32_t MAX_KEY_GAP = ISODEMUX_WIN;

// One GOP description registered through demux_set. match_gop_table looks at a slot only while
// used is set, so used is written after info.
struct gop_slot {
  uint32_t used;
  iso_udta_info_t info;
};

// State shared by all open files. next is the context slot the next unknown file name takes, and
// udta_box is the box type parse_udta records as the comment.
struct isodemux_module_t {
  uint32_t inited;
  uint32_t count, next;
  isodemux_file_ctx* contexts;
  uint32_t udta_box;
  ID mutex;
  gop_slot* gops;
  uint8_t wide_1440, thumb_mode, audio_end;
};
// Static storage starts as zeros, so before demux_init inited is 0, which makes demux_set and
// demux_open refuse, and mutex is 0, which makes lock do nothing.
isodemux_module_t g_mod;

// Holds the module mutex for a scope. Constructor and destructor make the same test of the id, so
// the id must not change while a lock exists, or the two calls would no longer pair up.
struct lock {
  lock() {
    if (g_mod.mutex > 0) loc_mtx(g_mod.mutex);
  }
  ~lock() {
    if (g_mod.mutex > 0) unl_mtx(g_mod.mutex);
  }
};

// Big-endian reads of the source; a failed read or seek is remembered, not retried.
struct rd {
  fmt_stream_t s;
  fmt_handle_t h;
  bool read_fail = false, seek_fail = false;
  // Code of the first failed read or of the first failed seek, whichever of the two happened
  // later; further failures of the same kind leave it alone.
  int err = 0;
  // A short read counts as a failure and the whole target is zeroed, so callers can go on reading
  // a run of fields and test once at the end: they see zeros, not stale memory. A zero size or
  // count then fails the callers' own range checks.
  bool bytes(void* p, uint32_t n) {
    int got = s->read(h, static_cast<int32_t>(n), p);
    if (got != static_cast<int>(n)) {
      if (!read_fail) err = got;
      read_fail = true;
      memset(p, 0, n);
      return false;
    }
    return true;
  }
  uint32_t u8() {
    uint8_t b = 0;
    bytes(&b, 1);
    return b;
  }
  uint32_t u16() {
    uint8_t b[2] = {};
    bytes(b, 2);
    return uint32_t{b[0]} << 8 | b[1];
  }
  uint32_t u32() {
    uint8_t b[4] = {};
    bytes(b, 4);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  }
  uint64_t u64() {
    // The high word needs a statement of its own: C++ does not fix the order in which the operands
    // of | are evaluated, so two u32() calls in one expression could swap the halves.
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  // Positions are absolute from the start of the file. A later good seek does not clear an earlier
  // failure, so failed() speaks for the whole sequence since the reader was made.
  bool seek(uint64_t pos) {
    int e = s->seek(h, static_cast<int64_t>(pos), 0);
    if (e < 0) {
      if (!seek_fail) err = e;
      seek_fail = true;
      return false;
    }
    return true;
  }
  // n bytes read and dropped (a read, so that a short file is noticed as any other read).
  void skip(uint32_t n) {
    uint8_t sink[16];
    // k is set inside the call and subtracted afterwards: skipping 20 bytes reads 16, then 4. The
    // read_fail test ends the loop at the first short read.
    for (uint32_t k; n && !read_fail; n -= k) bytes(sink, k = n < sizeof sink ? n : sizeof sink);
  }
  bool failed() const { return read_fail || seek_fail; }
};

// A failed seek of a table's walk: its message, and the record's error.
bool seek_failed(const rd& x, mw_movie_info_t* r, const char* msg) {
  // True tells the caller to stop. Read failures are not covered here, so callers that care about
  // them test read_fail themselves.
  if (!x.seek_fail) return false;
  printk(msg, x.err);
  r->error = 1;
  return true;
}

// The children of a table box in order. Each must lie in the box and not pass the file; bad says
// why one does not, visit reads one and answers false to end the walk. false when the walk did not
// reach the box's end.
template <typename Bad, typename Visit>
bool each_child(rd& x, uint64_t start, uint64_t end, uint32_t fsz, Bad bad, Visit visit) {
  // Starts behind the table box's own 8-byte header. A tail of fewer than 8 bytes cannot hold
  // another header and ends the walk normally.
  for (uint64_t p = start + 8; p + 8 <= end;) {
    // Seeking to each child's start means a visitor may leave the stream anywhere, for instance
    // after jumping to the last entry of a table.
    if (!x.seek(p)) return false;
    uint32_t size = x.u32(), type = x.u32();
    // A size below 8 would keep p from getting past the header, or in place for ever at 0. A
    // failed header read also lands here, because it yields size 0. p is 64 bits wide, so p + size
    // cannot wrap.
    if (size < 8 || size > fsz || p + size > end) {
      bad(type, size, p);
      return false;
    }
    if (!visit(type, size, p) || x.seek_fail) return false;
    p += size;
  }
  return true;
}

// each_child over a sample table: a child that does not fit prints msg (its size, the file's) and
// sets *broken.
template <typename Visit>
bool each_table_child(rd& x, uint64_t start, uint64_t end, uint32_t fsz, const char* msg, bool* broken, Visit visit) {
  auto bad = [&](uint32_t, uint32_t size, uint64_t) {
    printk(msg, size, fsz);
    *broken = true;
  };
  return each_child(x, start, end, fsz, bad, visit);
}

// What the walk has met.
struct walk_state {
  // The full file length bounds the box walk, while fsz is the same length capped at 0xFFFFFFFF
  // for comparison with 32-bit table entries.
  uint64_t len;
  uint32_t fsz;   // file size for the entry checks (its low 32 bits are what tables can address)
  bool moov, mdat, mvhd, mdhd, hdlr, video, maker;
  // Handler type of the track being walked. It decides which parser gets the next stbl, so hdlr
  // has to come before stbl in the track.
  uint32_t handler;
  // Kept from mdhd until hdlr tells whether the track is video; only then are they copied to the
  // record. The same holds for the tkhd size below.
  uint32_t mdhd_scale, mdhd_duration;
  uint32_t tkhd_w, tkhd_h;
  bool audio;
  bool bad;   // a fault that makes the file not valid whatever else it holds
};

void set_aspect_by_size(mw_movie_info_t* r, uint32_t w, uint32_t h) {
  // Only these three exact sizes count as 4:3, everything else as 16:9. With wide_1440 set, the
  // parse has already turned a track width of 1440 into 1920, so such a 1440x1080 track comes out
  // as 16:9.
  bool four_three = (w == 1440 && h == 1080) || (w == 640 && h == 480) || (w == 320 && h == 240);
  r->aspect_x = four_three ? 4 : 16;
  r->aspect_y = four_three ? 3 : 9;
}

// ---- display aspect from the sequence parameters ----

struct aspect_row {
  uint8_t idc;
  uint16_t w, h;
  uint8_t wide;   // 1 16:9, 0 4:3
};
// The same idc can mean either shape depending on the coded size, so a row matches on all three
// values: idc 2 is 4:3 at 720x576, and idc 1 is 16:9 at 1280x720 but 4:3 at 640x480.
constexpr aspect_row ASPECTS[] = {
    {1, 1280, 720, 1}, {1, 1920, 1080, 1},  {1, 640, 480, 0},    {2, 720, 576, 0},   {2, 352, 288, 0},
    {3, 720, 480, 0},  {3, 352, 240, 0},    {4, 720, 576, 1},    {4, 528, 576, 0},   {5, 720, 480, 1},
    {5, 528, 480, 0},  {6, 480, 576, 1},    {6, 352, 576, 0},    {7, 480, 480, 1},   {7, 352, 480, 0},
    {8, 352, 576, 1},  {9, 352, 480, 1},    {10, 480, 576, 0},   {11, 480, 480, 0},  {12, 528, 576, 1},
    {13, 528, 480, 1}, {14, 1440, 1080, 1}, {15, 1280, 1080, 1}, {16, 960, 1080, 1},
};

int get_aspect_ratio(mw_movie_info_t* r, uint32_t idc) {
  // In H.264, 255 says the ratio is written out explicitly. It is not evaluated: the aspect
  // already set from the track size stays, and the call succeeds.
  if (idc == 255) return 0;
  // 0 is also what parse_avc1 passes when the stream states no ratio, so a file without a maker
  // box that lacks this field is turned down here.
  if (idc == 0 || idc > 16) {
    printk("fmt_isodemux_get_aspect_ratio() no such aspect_ratio_idc %d", static_cast<int>(idc));
    return -1;
  }
  for (const aspect_row& a : ASPECTS)
    if (a.idc == idc && a.w == r->width && a.h == r->height) {
      r->aspect_x = a.wide ? 16 : 4;
      r->aspect_y = a.wide ? 9 : 3;
      return 0;
    }
  printk("fmt_isodemux_get_aspect_ratio() undefined width %d and height %d, aspect_ratio_idc %d",
         static_cast<int>(r->width), static_cast<int>(r->height), static_cast<int>(idc));
  return -1;
}

// ---- boxes ----

void parse_mvhd(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x) {
  uint32_t vf = x.u32();
  // Version 1 of the box holds 64-bit times, of which the low 32 bits are kept; version 0 holds
  // 32-bit ones.
  if (vf >> 24 == 1) {
    c->creation_time = static_cast<uint32_t>(x.u64());
    c->modification_time = static_cast<uint32_t>(x.u64());
  } else {
    c->creation_time = x.u32();
    c->modification_time = x.u32();
  }
  // Both texts below are made from the modification time. A time before 1970 is taken as 0, since
  // the unsigned subtraction would otherwise wrap to a date far in the future.
  uint32_t secs = c->modification_time >= MAC_EPOCH ? c->modification_time - MAC_EPOCH : 0;
  calendar_time t{};
  calendar_from_secs(&secs, 0, &t);
  int n = snprintf(r->creation_date, sizeof r->creation_date, "%.4d-%.2d-%.2d ", static_cast<int>(t.year),
                   static_cast<int>(t.mon + 1), static_cast<int>(t.mday));
  // The stored length includes the terminating zero: "2015-03-07 " has 11 characters and gives 12.
  // An error from snprintf gives 0.
  r->creation_date_len = n > 0 ? static_cast<uint32_t>(n) + 1 : 0;
  n = snprintf(r->creation_time, sizeof r->creation_time, "%.2d:%.2d:%.2d ", static_cast<int>(t.hour),
               static_cast<int>(t.min), static_cast<int>(t.sec));
  r->creation_time_len = n > 0 ? static_cast<uint32_t>(n) + 1 : 0;
}

void parse_udta(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x, walk_state& w, uint64_t start, uint64_t end) {
  // Includes the box's own 8-byte header, and is cut at the end of the file by the caller.
  c->udta_size = static_cast<uint32_t>(end - start);
  uint64_t p = start + 8;
  while (p + 8 <= end) {
    if (!x.seek(p)) {
      printk("fmt_isodemux_parse_udta() p_source->seek fail %d", x.err);
      r->error = 1;
      return;
    }
    uint32_t size = x.u32(), type = x.u32();
    if (size < 8 || p + size > end) return;   // the rest of the user data cannot be walked
    uint32_t payload = static_cast<uint32_t>(p + 8);
    if (type == 0xA9696E66) {   // '\xa9inf'
      c->inf_pos = payload;
      c->inf_size = size - 8;
    } else if (type == fourcc("QUVO") && size >= 36) {
      w.maker = true;
      c->maker = 1;
      // The box length tells the version: 36 bytes is 0.0, 40 bytes is 0.1, and other lengths keep
      // major and minor in their last two bytes. Reading those moves the stream, hence the seek
      // back to the payload.
      if (size == 36) {
        c->maker_major = 0, c->maker_minor = 0;
      } else if (size == 40) {
        c->maker_major = 0, c->maker_minor = 1;
      } else {
        x.seek(p + size - 2);
        c->maker_major = static_cast<uint8_t>(x.u8());
        c->maker_minor = static_cast<uint8_t>(x.u8());
        x.seek(payload);
      }
      r->aspect_x = static_cast<uint16_t>(x.u16());
      r->aspect_y = static_cast<uint16_t>(x.u16());
      r->pic_per_frame = static_cast<uint16_t>(x.u8());
      r->gop_m = static_cast<uint16_t>(x.u8());
      r->gop_n = static_cast<uint16_t>(x.u8());
      r->gop_struct = static_cast<uint16_t>(x.u8());
      r->idr_interval = x.u32();
      // The interval multiplies gop_n to give the distance between key frames, so 0 cannot stay; 4
      // stands in for it.
      if (r->idr_interval == 0) r->idr_interval = 4;
      r->scale = x.u32();
      r->rate = x.u32();
      r->video_bitrate = x.u32();
      r->video_bitrate_aux = x.u32();
      if (size == 36)
        r->color_space = 0;
      else
        r->color_space = static_cast<uint8_t>(x.u32());
      // The frame duration divides every time: a maker box without one describes nothing playable.
      if (r->rate == 0 || r->scale == 0) {
        printk("fmt_isodemux_parse_udta(): maker box rate %u scale %u, invalid", r->rate, r->scale);
        w.bad = true;
      }
    } else if (type == 0xA974686D) {   // '\xa9thm'
      r->thm_box_pos = payload;
      r->thm_box_size = size - 8;
      // The first payload word is the JPEG's length, present only if the box has 4 bytes beyond
      // its 8-byte header.
      r->thm_jpeg_size = size >= 12 ? x.u32() : 0;
      // The word read below ends 8 + 4 + 163 + 4 = 179 bytes into the box, so 183 leaves it
      // inside. Its high half is the height and its low half the width: 0x007800A0 gives 120 by
      // 160.
      if (r->thm_jpeg_size && size >= 183) {
        x.seek(uint64_t{payload} + 4 + 163);
        uint32_t v = x.u32();
        r->thm_height = static_cast<uint16_t>(v >> 16);
        r->thm_width = static_cast<uint16_t>(v);
      }
    } else if (type == g_mod.udta_box) {
      r->comment_pos = payload;
      r->comment_len = size - 8;
    }
    if (seek_failed(x, r, "fmt_isodemux_parse_udta() p_source->seek fail %d")) return;
    p += size;
  }
}

// The avc1 entry: the coded size, then the parameter sets of its avcC. false for an entry that
// cannot be used.
bool parse_avc1(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x, walk_state& w, uint64_t entry, uint64_t end) {
  r->video_fourcc = fourcc("avc1");
  // The size word, then horizontal 72 dpi, vertical 72 or 96 dpi and the reserved 0.
  uint32_t win[4] = {};
  uint64_t p = entry + 8;
  bool found = false;
  if (!x.seek(p)) return false;
  while (p + 4 <= end && !x.failed()) {
    win[0] = win[1], win[1] = win[2], win[2] = win[3];
    win[3] = x.u32();
    p += 4;
    // Resolutions are 16.16 numbers, 0x00480000 being 72. p reaches entry + 24 after four words,
    // so the zeros win starts with are not taken for file data. In the standard layout the match
    // comes at p = entry + 48.
    if (win[1] == 0x00480000 && (win[2] == 0x00480000 || win[2] == 0x00600000) && win[3] == 0 && p >= entry + 24) {
      found = true;
      break;
    }
  }
  if (!found || x.failed()) return false;
  r->width = win[0] >> 16;
  r->height = win[0] & 0xFFFF;
  // 2 + 32 + 2 + 2 bytes. In the standard layout this takes p from entry + 48 to entry + 86, where
  // the child boxes begin.
  p += 38;   // frame count, compressor name, depth, pre-defined
  while (p + 8 <= end) {
    if (!x.seek(p)) return false;
    uint32_t size = x.u32(), type = x.u32();
    if (size < 8 || p + size > end || x.failed()) return false;
    if (type != fourcc("avcC")) {
      p += size;
      continue;
    }
    uint8_t head[5];
    x.bytes(head, 5);
    x.u8();   // count of sequence sets
    uint32_t sps = x.u16();
    // Parameter sets are copied into rooms of their own; a longer one is refused rather than cut.
    if (sps == 0 || sps > ISODEMUX_SPS_ROOM || p + 16 + sps > p + size) {
      printk("fmt_isodemux_parse_stsd_v(): SPS of %u bytes, room %u", sps, ISODEMUX_SPS_ROOM);
      return false;
    }
    c->sps_len = sps;
    x.bytes(c->sps, sps);
    x.u8();
    uint32_t pps = x.u16();
    if (pps == 0 || pps > ISODEMUX_PPS_ROOM || p + 16 + sps + pps > p + size) {
      printk("fmt_isodemux_parse_stsd_v(): PPS of %u bytes, room %u", pps, ISODEMUX_PPS_ROOM);
      return false;
    }
    c->pps_len = pps;
    x.bytes(c->pps, pps);
    if (x.read_fail) {
      printk("fmt_isodemux_parse_stsd_v() p_source->read fail %d", x.err);
      r->error = 1;
      return false;
    }
    // Start codes in front of both sets give the byte-stream form handed to fmt_h264_parse_header.
    // The 8 extra bytes are the two start codes, so the largest sets the room checks let through
    // still fit.
    uint8_t buf[8 + ISODEMUX_SPS_ROOM + ISODEMUX_PPS_ROOM] = {0, 0, 0, 1};
    memcpy(buf + 4, c->sps, sps);
    memcpy(buf + 4 + sps, "\0\0\0\1", 4);
    memcpy(buf + 8 + sps, c->pps, pps);
    fmt_sps_t s{};
    fmt_pps_t q{};
    fmt_h264_parse_header(buf, 8 + sps + pps, &s, &q, nullptr, nullptr);
    r->pps_flag = q.entropy_coding_mode_flag;
    // With a maker box already read, its aspect and pic_per_frame stand, so the user data must
    // come before the track for this branch to be skipped.
    if (!w.maker) {
      if (get_aspect_ratio(r, s.aspect_ratio_info_present_flag ? s.aspect_ratio_idc : 0) != 0) {
        printk("fmt_isodemux_parse_stsd_v() getting aspect ratio failed");
        return false;
      }
      if (!s.parsed || s.frame_mbs_only_flag > 1) {
        printk("fmt_isodemux_parse_stsd_v() getting p_movie->mode failed");
        return false;
      }
      // A stream that allows only frame macroblocks has one picture per frame; otherwise a frame
      // is counted as two.
      r->pic_per_frame = s.frame_mbs_only_flag ? 1 : 2;
    }
    return true;
  }
  return false;
}

// Whether a table of count entries of each bytes, head bytes after its box start, lies in its box.
bool table_fits(uint32_t box, uint32_t head, uint32_t count, uint32_t each) {
  // Testing box >= head first keeps the subtraction from wrapping. The product is 64 bits wide
  // because 0x40000000 entries of 4 bytes would be 0 in 32 bits and seem to fit.
  return box >= head && uint64_t{count} * each <= box - head;
}

// Reads the entry count of a table box (after its version and flags); false when the entries of
// each bytes do not fit the box.
bool table_count(rd& x, uint32_t box, uint32_t each, uint32_t* n) {
  x.skip(4);
  *n = x.u32();
  // 16 is the box header, version and flags, and the count: a stco box of 416 bytes has room for
  // 100 entries. On success the stream stands at the first entry.
  return table_fits(box, 16, *n, each);
}

// Which tables were accepted and the few first entries the checks after the walk need. A flag
// stays false when its table is present but unusable, so both cases are refused alike. key1 and
// key2 are one-based sample numbers.
struct vtab {
  bool stsd, stts, stss, stsz, stco, ctts;
  uint32_t delta, key1, key2, first_ctts;
};

// The GOP table entry of a file without the maker box.
void match_gop_table(mw_movie_info_t* r, uint32_t delta) {
  // The first used slot that fits wins, so registration order matters. 0xFFFF for both width and
  // height fits any size. The comparison uses the size parse_avc1 stored, so it relies on stsd
  // coming before stts.
  for (int i = 0; i < GOP_SLOTS; i++) {
    const gop_slot& g = g_mod.gops[i];
    if (!g.used) continue;
    const iso_udta_info_t& u = g.info;
    bool any = u.width == 0xFFFF && u.height == 0xFFFF;
    if (u.sample_delta == delta && u.time_scale == r->time_scale &&
        (any || (u.width == r->width && u.height == r->height))) {
      r->gop_m = u.gop_m;
      r->gop_n = u.gop_n;
      r->gop_struct = u.gop_struct;
      r->idr_interval = u.idr_interval;
      return;
    }
  }
  // The fields still hold the 0xFF that demux_open put there, so nothing matched. Zero makes
  // parse_stbl_v refuse the file at its M == 0 test.
  if (r->gop_m == 0xFF && r->gop_n == 0xFF && r->gop_struct == 0xFF && r->idr_interval == 0xFF)
    r->gop_m = r->gop_n = r->gop_struct = 0, r->idr_interval = 0;
}

int chk_gop_match(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x);

// The video table. true when it is valid.
bool parse_stbl_v(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x, walk_state& w, uint64_t start, uint64_t end) {
  // Walks the children once, recording positions, counts and first entries in any order they come,
  // then judges them together. A break in the visitor drops one table and leaves its flag false;
  // returning false abandons the whole track.
  uint32_t fsz = w.fsz;
  printk("isodemux file size %x", fsz);
  vtab t{};
  bool invalid = false;
  const char* bad = "Detect size == 0 || size 0x%x > file size 0x%x";
  each_table_child(x, start, end, fsz, bad, &invalid, [&](uint32_t type, uint32_t size, uint64_t p) {
    auto pos = static_cast<uint32_t>(p);
    switch (type) {
      case fourcc("stsd"): {
        x.skip(8);
        uint32_t esize = x.u32(), etype = x.u32();
        if (etype == fourcc("avc1") && esize >= 8)
          t.stsd = parse_avc1(c, r, x, w, p + 16, p + 16 + esize < p + size ? p + 16 + esize : p + size);
        break;
      }
      case fourcc("stts"):
        // Passes over version and flags, the entry count and the first entry's sample count. Only
        // this first duration is used, for the whole track.
        x.skip(12);
        t.delta = x.u32();
        if (t.delta == 0) {
          printk("fmt_isodemux_parse_stbl_v(): stts delta 0, invalid");
          invalid = true;
          return false;
        }
        if (!w.maker) {
          // The frame duration in units of 1/180000 s: delta 1001 at time scale 30000 gives 6006.
          // The product is 64 bits wide since a delta of 30000 already exceeds 32 bits. The caller
          // has made sure that time_scale is not 0.
          r->scale = static_cast<uint32_t>(uint64_t{t.delta} * 180000 / r->time_scale);
          r->rate = 180000;
          match_gop_table(r, t.delta);
        }
        t.stts = true;
        break;
      case fourcc("stss"): {
        uint32_t k;
        if (!table_count(x, size, 4, &k) || k == 0) break;
        c->stss_v = pos, c->stss_v_size = size, c->key_count = k;
        t.key1 = x.u32();
        t.key2 = k > 1 ? x.u32() : 0;
        uint32_t last = t.key1;
        if (k > 1) {
          // Entry k - 1 is the last one, 16 bytes of header fields after the box start. The stream
          // is left there, which is fine because the next child is sought afresh.
          x.seek(p + 16 + 4 * uint64_t{k - 1});
          last = x.u32();
        }
        // A single key frame is taken to be sample 1, whatever number the table holds.
        if (k == 1) last = 1;
        c->key_count = k;
        r->last_key_frame = last;
        t.stss = true;
        break;
      }
      case fourcc("stsc"): {
        uint32_t n;
        if (!table_count(x, size, 12, &n)) break;
        c->stsc_v = pos, c->stsc_v_size = size, c->stsc_v_count = n;
        if (n >= 1) {
          x.skip(4);
          c->samples_per_chunk = static_cast<uint16_t>(x.u32());
          x.skip(4);
        }
        // With two or more entries the second one's value replaces the first's.
        if (n >= 2) {
          x.skip(4);
          c->samples_per_chunk = static_cast<uint16_t>(x.u32());
        }
        break;
      }
      case fourcc("stsz"): {
        x.skip(4);
        uint32_t fixed = x.u32(), n = x.u32();
        // A common size for all samples is not accepted: playback needs the per-sample list, whose
        // entries start 20 bytes into the box, after the size and count words.
        if (fixed != 0 || !table_fits(size, 20, n, 4) || n == 0) break;
        uint32_t first = x.u32();
        if (first >= fsz || first == 0) {
          printk("ISODEMUX: Detect stsz_v err when parsing. idr_size %x > file_size %x", first, fsz);
          break;
        }
        c->stsz_v = pos, c->stsz_v_size = size;
        r->video_count = n;
        c->first_size = first;
        t.stsz = true;
        break;
      }
      case fourcc("stco"): {
        uint32_t n;
        if (!table_count(x, size, 4, &n) || n == 0) break;
        c->first_offset = x.u32();
        x.seek(p + 16 + 4 * uint64_t{n - 1});
        uint32_t last = x.u32();
        // The last chunk offset stands for the rest: if it points at or past the end of the file,
        // the table is dropped and the track becomes invalid.
        if (last >= fsz) {
          printk("ISODEMUX: Detect stco_v err when parsing. last_pos %x > file_size %x", last, fsz);
          break;
        }
        c->stco_v = pos, c->stco_v_size = size, c->stco_v_count = n;
        t.stco = true;
        break;
      }
      case fourcc("ctts"): {
        uint32_t n;
        if (!table_count(x, size, 8, &n) || n == 0) break;
        c->ctts_v = pos, c->ctts_v_size = size, c->ctts_v_count = n;
        x.skip(4);
        t.first_ctts = x.u32();
        t.ctts = true;
        break;
      }
      case fourcc("sdtp"): c->sdtp = 1; break;
      default: break;
    }
    // Read failures leave zeros in the fields, so they are looked for after each child before its
    // values can be used further.
    if (x.read_fail) {
      printk("fmt_isodemux_parse_stsd_v() p_source->read fail %d", x.err);
      r->error = 1;
      invalid = true;
      return false;
    }
    return true;
  });
  if (invalid || x.seek_fail) return false;
  if (t.stsz) r->thm_size = c->first_size + c->sps_len + c->pps_len + 8;
  uint32_t M = r->gop_m, N = r->gop_n;
  if (M == 0) {
    printk("fmt_isodemux_parse_stbl_v(): Detected M == 0, invalid.");
    return false;
  }
  // N and the IDR interval divide the key search and the IDR scan.
  if (N == 0 || r->idr_interval == 0 || M == 0xFF || N == 0xFF) {
    printk("fmt_isodemux_parse_stbl_v(): Detected N %u idr_interval %u, invalid.", N, r->idr_interval);
    return false;
  }
  // Set when the key frame distance is not a whole number of M-frame groups. With M = 3, keys at 1
  // and 13 are 12 apart and leave it clear; keys at 1 and 11 are 10 apart and set it. With one key
  // frame, the frame count takes the place of the distance.
  if (t.stss && c->key_count == 1)
    r->no_dts_offset = r->video_count % M != 0;
  else if (t.stss)
    r->no_dts_offset = (t.key2 - t.key1) % M != 0;
  // One frame in units of the track's time scale: 6006 * 30000 / 180000 = 1001.
  double D = r->rate ? static_cast<double>(r->scale) * r->time_scale / r->rate : 0;
  if (!fmt_isodemux_comp_ref(r, r->no_dts_offset, t.first_ctts, &c->comp_ref)) return false;
  // A positive rest of less than half a frame is treated as rounding and dropped; negative values
  // are kept.
  if (c->comp_ref > 0 && c->comp_ref < D / 2) c->comp_ref = 0;
  uint64_t group = uint64_t{N} * r->idr_interval;
  // Key numbers are one-based and the first comparison keeps the subtraction from wrapping. For a
  // group of 60 and 100 frames, a last key at 41 leaves 59 and passes, one at 40 leaves 60 and
  // fails.
  bool last_gop = r->video_count >= r->last_key_frame && r->video_count - r->last_key_frame < group;
  if (!last_gop) printk("The last GOP's frame number exceeds N * idr_interval, invalid");
  if (!(t.stsd && t.stts && t.stss && t.stsz && t.stco && t.ctts && last_gop)) {
    printk("ISODEMUX: Detect stbl_v err when parsing. stsz_vcfno %x, stco_vcfno %x, ctts_vcfno %x, last_gop_chk %d",
           r->video_count, c->stco_v_count, c->ctts_v_count, last_gop ? 1 : 0);
    return false;
  }
  // Key frames further apart than a window holds cannot be played from their key frame.
  if (group > MAX_KEY_GAP || (c->key_count > 1 && t.key2 - t.key1 > MAX_KEY_GAP) ||
      (t.key2 < t.key1 && c->key_count > 1)) {
    printk("fmt_isodemux_parse_stbl_v(): IDR group of %u frames exceeds the window of %u, invalid",
           static_cast<unsigned>(c->key_count > 1 ? t.key2 - t.key1 : group), ISODEMUX_WIN);
    return false;
  }
  // The maker box states the GOP itself. What follows tests a shape that came from the registered
  // table, which could belong to a different recording with the same timing and size.
  if (w.maker) return true;
  if (c->key_count > 1 && t.key2 - t.key1 != group) {
    printk("ISODEMUX: Detected real idr gap %d does not match user assigned idr gap %d",
           static_cast<int>(t.key2 - t.key1), static_cast<int>(group));
    return false;
  }
  return chk_gop_match(c, r, x) == 0;
}

// The first M samples' slice types must be one I and M - 1 B frames.
int chk_gop_match(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x) {
  uint32_t M = r->gop_m;
  // Too few samples to judge a whole group, so the registered shape is accepted as it is.
  if (r->video_count < M) return 0;
  uint32_t sizes[255], offs[255];
  // Sizes from stsz; positions spread from the first chunks by stsc (or one sample a chunk).
  x.seek(uint64_t{c->stsz_v} + 20);
  for (uint32_t i = 0; i < M; i++) sizes[i] = x.u32();
  uint32_t spc = 1;
  // The first stsc entry's samples per chunk is applied to all M samples; 4 skips that entry's
  // first-chunk number. Without entries, or with a 0 that could not divide, one sample per chunk
  // is assumed.
  if (c->stsc_v_count >= 1) {
    x.seek(uint64_t{c->stsc_v} + 16 + 4);
    spc = x.u32();
  }
  if (spc == 0) spc = 1;
  for (uint32_t i = 0; i < M; i++) {
    // A sample that opens a chunk takes its place from stco, the others follow the sample before.
    // With 2 per chunk, sample 2 opens chunk 1 and sample 3 lies at offs[2] + sizes[2].
    if (i % spc == 0) {
      uint32_t chunk = i / spc;
      if (chunk >= c->stco_v_count) return -1;
      x.seek(uint64_t{c->stco_v} + 16 + 4 * uint64_t{chunk});
      offs[i] = x.u32();
    } else {
      offs[i] = offs[i - 1] + sizes[i - 1];
    }
  }
  if (x.failed()) {
    printk("fmt_isodemux_chk_gop_match() p_source->read fail %d", x.err);
    r->error = 1;
    return -1;
  }
  int64_t saved = x.s->getpos(x.h);
  uintptr_t addr = 0, plain = MW_MPL_PLAIN;
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &plain, 256) != 0 || !addr) {
    printk("ISODEMUX: allocating context for h264 header buffer failed");
    return -1;
  }
  auto* buf = reinterpret_cast<uint8_t*>(addr);
  int counts[3] = {};
  for (uint32_t i = 0; i < M; i++) {
    uint32_t n = 0;
    // Appends what still fits in the 256-byte buffer and drops the rest, so n cannot pass 256.
    auto put = [&](const void* src, uint32_t k) {
      uint32_t room = 256 - n < k ? 256 - n : k;
      memcpy(buf + n, src, room);
      n += room;
    };
    // The parameter sets go in front for every sample, because a slice header can only be decoded
    // with the SPS and PPS it refers to.
    put("\0\0\0\1", 4);
    put(c->sps, c->sps_len);
    put("\0\0\0\1", 4);
    put(c->pps, c->pps_len);
    uint64_t q = offs[i];
    uint32_t left = sizes[i];
    while (left >= 4 && n < 256) {
      x.seek(q);
      uint32_t len = x.u32();
      // len may be at most left - 4, which also keeps the subtraction at the end of the loop from
      // wrapping. A damaged length ends the search in this sample, which then has no slice to
      // count.
      if (x.failed() || len == 0 || len > left - 4) break;
      // Only the slice's header is wanted: delimiters, parameter sets and SEI (an encoder's own
      // text can fill the buffer) are passed over, and the first slice ends the sample.
      uint8_t head = static_cast<uint8_t>(x.u8());
      // The low five bits are the NAL unit type: 1 is a slice of an ordinary picture, 5 one of an
      // IDR picture.
      uint32_t kind = head & 0x1F;
      if (kind == 1 || kind == 5) {
        put("\0\0\0\1", 4);
        put(&head, 1);
        uint32_t take = 256 - n < len - 1 ? 256 - n : len - 1;
        x.bytes(buf + n, take);
        n += take;
        break;
      }
      q += 4 + uint64_t{len};
      left -= 4 + len;
    }
    fmt_sps_t s{};
    fmt_pps_t p{};
    fmt_slice_t sl{};
    // Set before parsing so that a sample in which no slice header was decoded can be told from
    // type 0, a P slice.
    sl.slice_type = 0xFF;
    fmt_h264_parse_header(buf, n, &s, &p, &sl, nullptr);
    // H.264 numbers slice types 0 to 4 and repeats them as 5 to 9, so 7 and 2 both mean I. After
    // the modulo 0 is P, 1 is B and 2 is I, the order of counts.
    uint32_t st = sl.slice_type == 0xFF ? 0xFF : sl.slice_type % 5;
    if (st <= 2)
      counts[st]++;
    else
      printk("Unkown slice type %d", static_cast<int>(sl.slice_type));
  }
  mw_mpl_rel(MEM_POOL_CACHED, addr);   // a plain block is its own address
  x.s->seek(x.h, saved, 0);
  // Failures are sticky, so this one test covers the reads in the loop as well as the seek back.
  if (x.failed()) {
    printk("fmt_isodemux_chk_gop_match() p_source->read fail %d", x.err);
    r->error = 1;
    return -1;
  }
  // For M = 3 the counts must be one I, two B and no P. A sample whose type stayed unknown leaves
  // a count short and fails here too.
  if (counts[0] != 0 || counts[2] != 1 || counts[1] != static_cast<int>(M) - 1) {
    printk("Detect non match gop structure (M = %d). p: %d, i: %d, b: %d", static_cast<int>(M), counts[0], counts[2],
           counts[1]);
    printk("real gop does not match assigned gop");
    return -1;
  }
  return 0;
}

void parse_stsd_a(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x, uint64_t p, bool* usable) {
  // Skips to the first sample entry and reads its type, which decides the layout of the fields
  // after it. Sets format, channels, bits and rate; for PCM and AAC the samples per frame come
  // later from stsc or stts.
  x.seek(p + 8);
  x.skip(8);
  uint32_t esize = x.u32(), etype = x.u32();
  (void)esize;
  *usable = true;
  // Seeks relative to the current position instead of reading, so running past the end shows only
  // at the next read.
  auto skip = [&](uint32_t n) { x.seek(static_cast<uint64_t>(x.s->getpos(x.h)) + n); };
  // Channels, sample bits and the 16.16 rate of a sound sample entry.
  auto sound_fields = [&] {
    r->audio_channels = x.u16();
    r->audio_bits = static_cast<uint8_t>(x.u16());
    x.skip(4);
    // The rate is a 16.16 number: 0xBB800000 shifted down by 16 is 48000.
    r->audio_rate = x.u32() >> 16;
  };
  switch (etype) {
    case 0x6D730011:   // 'ms\0\x11'
      r->audio_format = 0x11;
      skip(16);
      sound_fields();
      r->frmsz_a = static_cast<uint16_t>(x.u32());
      c->audio_bytes_per_frame = x.u32();
      break;
    case fourcc("twos"):
    case fourcc("sowt"):
    case fourcc("in24"):
      r->audio_format = 1;
      skip(16);
      sound_fields();
      break;
    case fourcc("lpcm"): {
      skip(8);
      // The version is in the high half of this word. Only version 2 of the QuickTime sound
      // description has the fields read below, with the rate as a 64-bit float and channels and
      // bits as full words.
      if (x.u32() >> 16 != 2) {
        printk("fmt_isodemux_parse_stsd_a(): unsupported audio type!");
        *usable = false;
        return;
      }
      r->audio_format = 1;
      skip(20);
      uint64_t bits = x.u64();
      double rate;
      memcpy(&rate, &bits, sizeof rate);
      // Converting a double outside the target's range is undefined in C++, and NaN fails the
      // first comparison. The 0 used instead makes parse_stbl_a drop the sound.
      r->audio_rate = rate > 0 && rate < 4e9 ? static_cast<uint32_t>(rate) : 0;
      r->audio_channels = x.u32();
      x.skip(4);
      r->audio_bits = static_cast<uint8_t>(x.u32());
      break;
    }
    case fourcc("mp4a"):
      r->audio_format = 0xFF;
      skip(16);
      sound_fields();
      break;
    // An unknown entry type leaves audio_format at the 0 from reset_parse_fields, unless an
    // earlier sound track set it, and parse_stbl_a drops sound of format 0.
    default: break;
  }
  seek_failed(x, r, "fmt_isodemux_parse_stsd_a() p_source->seek fail %d");
}

// The sound table; w.audio tells whether the file keeps its sound.
void parse_stbl_a(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x, walk_state& w, uint64_t start, uint64_t end) {
  uint32_t fsz = w.fsz;
  bool stsd = false, stsz = false, stco = false, stts = false, usable = false;
  uint32_t stsc_spc = 0;
  bool broken = false;
  const char* bad = "Detect size == 0 || size 0x%x > filesize 0x%x";
  each_table_child(x, start, end, fsz, bad, &broken, [&](uint32_t type, uint32_t size, uint64_t p) {
    auto pos = static_cast<uint32_t>(p);
    switch (type) {
      case fourcc("stsd"):
        parse_stsd_a(c, r, x, p, &usable);
        stsd = true;
        break;
      case fourcc("stco"): {
        uint32_t n;
        if (!table_count(x, size, 4, &n)) break;
        c->stco_a = pos, c->audio_stco_count = n;
        // Formats 1 and 0x11 are counted in chunks, not samples. The format comes from stsd, so
        // this and the choices below depend on stsd being the earlier child.
        if (r->audio_format == 1 || r->audio_format == 0x11) r->audio_count = n;
        stco = true;
        break;
      }
      case fourcc("stsc"): {
        uint32_t n;
        if (!table_count(x, size, 12, &n)) break;
        c->stsc_a = pos, c->audio_stsc_count = n;
        if (n >= 1) {
          x.skip(4);
          stsc_spc = x.u32();
          // For PCM one frame is one chunk, so its length is the first entry's samples per chunk.
          if (r->audio_format == 1) r->frmsz_a = static_cast<uint16_t>(stsc_spc);
        }
        break;
      }
      case fourcc("stsz"): {
        x.skip(4);
        uint32_t fixed = x.u32(), n = x.u32();
        bool pcm = r->audio_format == 1 || r->audio_format == 0x11;
        // PCM and ADPCM may state one common size with no list behind it; other formats need a
        // complete list of sizes.
        if (!pcm && (fixed != 0 || !table_fits(size, 20, n, 4))) break;
        c->stsz_a = pos, c->stsz_a_count = n;
        r->audio_count = n;
        stsz = true;
        break;
      }
      case fourcc("stts"): {
        x.skip(12);
        uint32_t delta = x.u32();
        // For other formats the first sample duration is the frame length, for example 1024 for
        // AAC. A 0 is not stored, and the frmsz_a test after the walk then drops the sound.
        if (r->audio_format != 1 && r->audio_format != 0x11) {
          if (delta == 0)
            printk("fmt_isodemux_parse_stbl_a() p_movie->frmsz_a==0");
          else
            r->frmsz_a = static_cast<uint16_t>(delta);
        }
        stts = true;
        break;
      }
      default: break;
    }
    return true;
  });
  if (seek_failed(x, r, "fmt_isodemux_parse_stbl_a() p_source->seek fail %d") || broken) return;
  if (r->audio_format == 1 || r->audio_format == 0x11) {
    // Done again after the walk because stsz may have come after stco and put its sample count in
    // audio_count.
    r->audio_count = c->audio_stco_count;
    c->audio_bytes_per_frame = fmt_isomux_audio_frame_bytes(r);
  }
  // Rates and frame sizes divide the sound's times: without them the file plays silent.
  if (!(stsd && stsz && stco && stts) || !usable || r->audio_rate == 0 || r->frmsz_a == 0 || r->audio_format == 0) {
    printk("ISODEMUX: Detect stbl_a err when parsing. stsz_acfno %x, stco_acfno %x", c->stsz_a_count,
           c->audio_stco_count);
    // Lost sound does not make the file invalid: fmt_isodemux_parse clears the sound fields and
    // the video plays alone.
    w.audio = false;
    return;
  }
  w.audio = true;
}

void parse_stbl_misc(isodemux_file_ctx* c, mw_movie_info_t* r, rd& x, walk_state& w, uint64_t start, uint64_t end) {
  // The record keeps two extra tracks; tables of later ones are passed over without an error.
  if (r->misc_count >= 2) return;
  uint32_t fsz = w.fsz;
  int i = r->misc_count;
  // The next free slot is filled in place but counts only once misc_count goes up at the end. A
  // track that fails leaves its values there for the next one to overwrite.
  isodemux_misc_tab& m = c->misc[i];
  fmt_misc_track& t = r->misc[i];
  bool stco = false, stsz = false, stsd = false, stts = false;
  auto bad = [&](uint32_t type, uint32_t size, uint64_t p) {
    printk("Detect size error: tag 0x%x, size %u, left %d", type, size, static_cast<int>(end - p));
    // Unlike a broken sound table, a child that does not fit here sets the record's error, which
    // ends the parse and makes the file invalid.
    r->error = 1;
  };
  each_child(x, start, end, fsz, bad, [&](uint32_t type, uint32_t size, uint64_t p) {
    auto pos = static_cast<uint32_t>(p);
    switch (type) {
      case fourcc("stco"): {
        uint32_t n;
        if (!table_count(x, size, 4, &n) || n == 0) break;
        x.seek(p + size - 4);
        uint32_t last = x.u32();
        if (last >= fsz) {
          printk("ISODEMUX: Detect stco_misc err when parsing. last_pos %x > file_size %x", last, fsz);
          break;
        }
        m.stco_pos = pos, m.last_offset = last;
        stco = true;
        break;
      }
      case fourcc("stsz"): {
        x.skip(4);
        uint32_t fixed = x.u32(), n = x.u32();
        if (fixed != 0 || !table_fits(size, 20, n, 4) || n == 0) break;
        x.seek(p + size - 4);
        m.stsz_pos = pos, m.last_size = x.u32();
        t.count = n;
        stsz = true;
        break;
      }
      case fourcc("stsd"):
        x.skip(12);
        m.entry_type = x.u32();
        stsd = true;
        break;
      case fourcc("stts"):
        x.skip(12);
        t.ticks = x.u32();
        stts = t.ticks != 0;   // the misc times divide by it
        break;
      default: break;
    }
    return true;
  });
  if (seek_failed(x, r, "fmt_isodemux_parse_stbl_misc() p_source->seek fail %d") || r->error) return;
  if (stco && stsz && stsd && stts) {
    t.handler = m.entry_type;
    r->misc_count++;
  }
}

// Clears what a parse fills, keeping what the caller set (names, streams, objects, start times).
void reset_parse_fields(isodemux_file_ctx* c, mw_movie_info_t* r) {
  // The GOP, aspect and idr_interval fields are not touched: demux_open sets them to 0xFF before a
  // parse, and the parse later tests for that value.
  r->valid = 0, r->error = 0;
  r->video_count = r->audio_count = 0;
  r->audio_format = 0, r->audio_channels = 0, r->audio_rate = 0, r->audio_bits = 0, r->frmsz_a = 0;
  r->misc_count = 0;
  for (auto& m : r->misc) m.count = m.ticks = m.handler = 0;
  r->comment_len = r->comment_pos = 0;
  r->thm_box_pos = r->thm_box_size = r->thm_jpeg_size = 0;
  r->thm_width = r->thm_height = 0;
  r->last_key_frame = 0, r->no_dts_offset = 0;
  r->msmp4 = 0;
  isodemux_file_ctx keep = *c;
  memset(static_cast<void*>(c), 0, sizeof *c);
  // slot and url identify the context in the module's table and must outlive the clearing;
  // demux_open finds a known file by its url.
  c->slot = keep.slot;
  memcpy(c->url, keep.url, sizeof c->url);
}

}   // namespace

bool fmt_isodemux_comp_ref(const mw_movie_info_t* r, bool no_dts_offset, uint32_t first_ctts, int32_t* out) {
  // The first sample's composition offset less the delay that reordering accounts for, M - 1
  // frames. With M = 3 and D = 1001 the delay is 2002, so a first offset of 2002 gives 0.
  double D = r->rate ? static_cast<double>(r->scale) * r->time_scale / r->rate : 0;
  double reorder = no_dts_offset ? 0 : static_cast<double>(static_cast<int64_t>((r->gop_m - 1) * D));
  // The offset is read as signed, so 0xFFFFFFFF means -1.
  double X = static_cast<int32_t>(first_ctts) - reorder;
  // A reorder delay past what composition offsets can hold describes no stream of this GOP.
  if (X < -2147483648.0 || X > 2147483647.0) {
    printk("fmt_isodemux_parse_stbl_v(): reorder delay %.0f of M %u, invalid", reorder, r->gop_m);
    return false;
  }
  *out = static_cast<int32_t>(X);
  return true;
}

// Containers are entered by moving on 8 bytes and other boxes passed by moving on their size, so
// nesting needs no stack. Track headers leave their values in the walk state, hdlr adopts them and
// stbl uses them, which relies on their usual order in the track. All results are judged together
// at the end.
int fmt_isodemux_parse(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  reset_parse_fields(c, r);
  rd x{s, h};
  walk_state w{};
  int64_t len = s->getlength(h);
  w.len = len > 0 ? static_cast<uint64_t>(len) : 0;
  w.fsz = w.len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(w.len);
  uint64_t p = 0;
  bool stop = false;
  while (!stop && p + 8 <= w.len) {
    if (!x.seek(p)) break;
    uint32_t size = x.u32(), type = x.u32();
    if (x.read_fail) break;
    // A size below the header (0, and 1 for the 64-bit form) or all ones cannot be walked on.
    if (size < 8 || size == 0xFFFFFFFFu) {
      printk("fmt_isodemux_parse(): box 0x%x of size %u, invalid", type, size);
      w.bad = true;
      break;
    }
    uint64_t end = p + size;
    uint64_t next = end;
    switch (type) {
      case fourcc("moov"):
        w.moov = true;
        next = p + 8;
        break;
      case fourcc("trak"):
      case fourcc("mdia"):
      case fourcc("minf"): next = p + 8; break;
      case fourcc("mdat"):
        w.mdat = true;
        // Once movie box and media data have both been met, nothing further is needed. With mdat
        // in front, the walk goes on to find moov behind it.
        if (w.moov) stop = true;
        break;
      case fourcc("mvhd"):
        parse_mvhd(c, r, x);
        w.mvhd = !x.failed();
        break;
      case fourcc("tkhd"):
        if (size >= 16) {
          // Width and height are the last two words of the box in either version, so counting from
          // the end avoids telling the versions apart. Both are 16.16 numbers.
          x.seek(end - 8);
          w.tkhd_w = x.u32() >> 16;
          w.tkhd_h = x.u32() >> 16;
          if (g_mod.wide_1440 && w.tkhd_w == 1440) w.tkhd_w = 1920;
        }
        break;
      case fourcc("mdhd"): {
        uint32_t vf = x.u32();
        if (vf >> 24 == 1) {
          x.u64();
          x.u64();
          w.mdhd_scale = x.u32();
          w.mdhd_duration = static_cast<uint32_t>(x.u64());
        } else {
          x.skip(8);
          w.mdhd_scale = x.u32();
          w.mdhd_duration = x.u32();
        }
        w.mdhd = true;
        break;
      }
      case fourcc("hdlr"): {
        x.skip(8);
        uint32_t ht = x.u32();
        // QuickTime files can have a second hdlr inside minf naming the data handler, with type
        // alis. Letting it replace the media handler would send the stbl after it to the wrong
        // parser.
        if (ht != fourcc("alis")) w.handler = ht;
        w.hdlr = true;
        if (ht == fourcc("vide")) {
          if (w.mdhd_scale == 0) {
            // The track's times are counted in its time scale: none, no times.
            printk("fmt_isodemux_parse(): video time scale 0, invalid");
            w.bad = true;
            break;
          }
          r->time_scale = w.mdhd_scale;
          // The track's length in milliseconds: a duration of 300300 at scale 30000 is 10010.
          r->limit = fmt_sat_u32(w.mdhd_duration * 1000.0 / w.mdhd_scale);
          r->track_width = static_cast<uint16_t>(w.tkhd_w);
          r->track_height = static_cast<uint16_t>(w.tkhd_h);
          if (!w.maker) set_aspect_by_size(r, w.tkhd_w, w.tkhd_h);
        }
        break;
      }
      case fourcc("stbl"):
        if (w.handler == fourcc("vide")) {
          if (!w.bad && r->time_scale) w.video = parse_stbl_v(c, r, x, w, p, end < w.len ? end : w.len);
        } else if (w.handler == fourcc("soun")) {
          parse_stbl_a(c, r, x, w, p, end < w.len ? end : w.len);
        } else {
          parse_stbl_misc(c, r, x, w, p, end < w.len ? end : w.len);
        }
        break;
      case fourcc("udta"): parse_udta(c, r, x, w, p, end < w.len ? end : w.len); break;
      case fourcc("uuid"):
        r->msmp4 = 1;
        // The marker is honoured only after a valid video track. The 16-bit read at 93 covers the
        // last two bytes of the 95, and the cast keeps the last one.
        if (size == 95 && w.moov && w.mvhd && w.mdhd && w.hdlr && w.video) {
          c->msmp4_marker = 1;
          x.seek(p + 93);
          c->msmp4_value = static_cast<uint8_t>(x.u16());
        }
        break;
      default: break;
    }
    if (x.seek_fail) {
      printk("fmt_isodemux_parse() p_source->seek fail %d", x.err);
      r->error = 1;
      r->valid = 0;
      return 0;
    }
    if (w.bad || r->error) break;
    p = next;
  }
  // Without a maker box, values still at 0xFF were never filled in, and a rate of 180000 shows
  // that stts was used for the timing.
  bool known = w.maker || (r->pic_per_frame != 0xFF && r->gop_struct != 0xFF && r->gop_m != 0xFF && r->gop_n != 0xFF &&
                           r->idr_interval != 0xFF && r->aspect_x != 0xFF && r->aspect_y != 0xFF && r->rate == 180000);
  // A maker box after the video track changes the GOP the table was judged by: judged again.
  uint64_t group = uint64_t{r->gop_n} * r->idr_interval;
  bool gop_ok = r->gop_m >= 1 && r->gop_n >= 1 && group >= 1 && group <= MAX_KEY_GAP && r->rate && r->scale &&
                r->video_count >= r->last_key_frame && r->video_count - r->last_key_frame < group;
  if (w.video && !gop_ok)
    printk("fmt_isodemux_parse(): GOP M %u N %u idr_interval %u, invalid", r->gop_m, r->gop_n, r->idr_interval);
  bool valid = !w.bad && !r->error && w.moov && w.mdat && w.mvhd && w.mdhd && w.hdlr && w.video && known && gop_ok;
  if (valid) {
    r->parsed = 1;
    r->valid = 1;
    c->parsed = 1;
    // Remembered so that demux_open can ask again and parse anew when the answer has changed.
    c->file_size = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(r->url), 0));
    r->fsize = w.len;
    r->file_size = static_cast<uint32_t>(w.len);
    if (!w.audio) {
      r->audio_format = 0;
      r->audio_rate = 48000;
      r->frmsz_a = 1;
      r->audio_count = 0;
    }
  } else {
    fmt_say_name("ISO demuxer: %s is not valid", r->url);
    r->audio_rate = 48000;
    r->frmsz_a = 1;
    r->valid = 0;
    r->parsed = 1;
  }
  // Durations in 90 kHz ticks: 6006 * 90000 / 180000 = 3003 for a frame, and 1024 * 90000 / 48000
  // = 1920 for an AAC frame.
  r->video_frame_ticks = r->rate ? r->scale * 90000.0 / r->rate : 0;
  r->audio_chunk_ticks = r->audio_rate ? r->frmsz_a * 90000.0 / r->audio_rate : 0;
  if (s->func && s->func(0xB2060003, reinterpret_cast<uintptr_t>(h)) != 0 && !r->valid) r->parsed = 0;
  return r->valid ? 0 : -1;
}

// ---- the module and its format operations ----

namespace {

// The value end_streams writes to both time stamps. The process operations compare against it to
// do nothing more on a stream that has ended.
constexpr uint64_t ENDED = ~uint64_t{0};

void end_streams(mw_movie_info_t* r) {
  r->video_pts = ~uint64_t{0};
  r->audio_pts = ~uint64_t{0};
}

int demux_init() {
  if (g_mod.inited) {
    printk("QUVO isodemux fmt was inited before");
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("QUVO isodemux fmt can't create mutex");
    return -1;
  }
  g_mod.mutex = m;
  uintptr_t a = 0, raw = MW_MPL_PLAIN;
  if (mw_mpl_get(MEM_POOL_CACHED, &a, &raw, sizeof(isodemux_file_ctx) * CONTEXTS) != 0 || !a) {
    printk("FMT: allocate isodemux fmt contex fail");
    return -1;
  }
  g_mod.contexts = reinterpret_cast<isodemux_file_ctx*>(a);
  memset(static_cast<void*>(g_mod.contexts), 0, sizeof(isodemux_file_ctx) * CONTEXTS);
  for (uint32_t i = 0; i < CONTEXTS; i++) g_mod.contexts[i].slot = i;
  raw = MW_MPL_PLAIN;
  if (mw_mpl_get(MEM_POOL_CACHED, &a, &raw, sizeof(gop_slot) * GOP_SLOTS) != 0 || !a) {
    printk("FMT: allocate isodemux fmt udta_info fail");
    return -1;
  }
  g_mod.gops = reinterpret_cast<gop_slot*>(a);
  memset(static_cast<void*>(g_mod.gops), 0, sizeof(gop_slot) * GOP_SLOTS);
  g_mod.count = CONTEXTS;
  g_mod.next = 0;
  g_mod.udta_box = fourcc("free");
  g_mod.wide_1440 = 1;
  g_mod.thumb_mode = 2;
  // Set last, so that the other operations refuse until the mutex and both tables exist.
  g_mod.inited = 1;
  return 0;
}

int demux_set(uintptr_t a, uint32_t cmd, uintptr_t value) {
  if (a != 0 || !g_mod.inited) return -1;
  lock l;
  switch (cmd) {
    case MW_FMT_SET_ISO_UDTA_INFO_PARAM: {
      auto* info = reinterpret_cast<const iso_udta_info_t*>(value);
      // The description is copied, so the caller's need not live on. Slots fill in order and are
      // not freed here; a null pointer or a sixth description ends in the failure message.
      for (int i = 0; info && i < GOP_SLOTS; i++)
        if (!g_mod.gops[i].used) {
          g_mod.gops[i].info = *info;
          g_mod.gops[i].used = 1;
          return 0;
        }
      printk("fmt_isodemux_set(): MW_FMT_SET_ISO_UDTA_INFO_PARAM failed!!!");
      return -1;
    }
    case MW_FMT_SET_ISO_UDTA_BOX: g_mod.udta_box = static_cast<uint32_t>(value); return 0;
    case MW_FMT_SET_ISO_WIDE_1440: g_mod.wide_1440 = static_cast<uint8_t>(value); return 0;
    case MW_FMT_SET_ISO_THUMB_MODE:
      // Other values leave the mode as it was, yet the call still reports success.
      if (value == 1 || value == 2) g_mod.thumb_mode = static_cast<uint8_t>(value);
      return 0;
    default: return -1;
  }
}

int demux_get(uintptr_t a, uint32_t, uintptr_t) {
  if (a != 0 && g_mod.mutex > 0) {
    lock l;
  }
  return -1;
}

int demux_open(mw_format_ctx_t* ctx) {
  auto* r = ctx ? static_cast<mw_movie_info_t*>(ctx->info) : nullptr;
  if (!r || !g_mod.inited || !r->p_source.ops || !r->p_source.handle) return -1;
  isodemux_file_ctx* c = nullptr;
  {
    lock l;
    // A known name gets its old context back, and with it the earlier parse if the file has not
    // changed. An unknown name takes the next slot in turn, so the 65th different name replaces
    // what slot 0 held.
    for (uint32_t i = 0; i < CONTEXTS && !c; i++)
      if (g_mod.contexts[i].url[0] && mw_wstr_cmp(g_mod.contexts[i].url, r->url) == 0) c = &g_mod.contexts[i];
    if (c) {
      auto now = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(r->url), 0));
      if (now != c->file_size) c->parsed = 0;
    } else {
      c = &g_mod.contexts[g_mod.next];
      uint32_t slot = c->slot;
      memset(static_cast<void*>(c), 0, sizeof *c);
      c->slot = slot;
      // The context was just cleared, so the unit left over by the - 1 keeps the name terminated.
      mw_wstr_ncpy(c->url, r->url, FMT_URL_UNITS - 1);
      g_mod.next = (g_mod.next + 1) % CONTEXTS;
    }
    ctx->instance = c;
  }
  if (r->p_source.ops->open(*r->p_source.handle, r->url, u"r") != 0) {
    fmt_say_name("ISODEMUX open(): cannot open real file %s", r->url);
    r->error = 1;
    return -1;
  }
  r->error = 0;
  r->idx_mem = nullptr;
  c->mem_raw = 0;
  r->vno = r->ano = 0;
  for (auto& m : r->misc) m.next = 0, m.pts = m.pts_base;
  r->video_pts = r->vdts_off;
  // The sound's start is moved half a video frame later; for 3003 ticks a frame that is about
  // 1501.
  r->audio_pts = r->audio_pts_base + fmt_sat_u64(r->video_frame_ticks / 2);
  r->trick_count = 0;
  if (r->vdts_off == 0) g_mod.audio_end = 0;
  // 0xFF marks values as not known yet. match_gop_table and the final check of the parse rely on
  // it, so it is set only when a parse is due.
  if (!r->parsed || !c->parsed) {
    r->pic_per_frame = r->gop_struct = r->gop_m = r->gop_n = 0xFF;
    r->idr_interval = 0xFF;
    r->aspect_x = r->aspect_y = 0xFF;
    r->msmp4 = 0;
  }
  return 0;
}

int demux_close(mw_format_ctx_t* ctx) {
  lock l;
  auto* r = ctx ? static_cast<mw_movie_info_t*>(ctx->info) : nullptr;
  if (!r) {
    printk("fmt_isodemux_close(): p_movie = 0, might has been closed before.");
    return -1;
  }
  int rc = r->p_source.ops->close(*r->p_source.handle);
  if (rc != 0) printk("fmt_isodemux_close(): stream_io_close() failed.");
  auto* c = static_cast<isodemux_file_ctx*>(ctx->instance);
  // Memory was taken only if an operation needed the tables, so a file opened just for its
  // information has nothing to release.
  if (r->idx_mem && c) {
    printk("isodemux release mpl");
    fmt_isodemux_release_mem(c, r);
  }
  return rc;
}

int demux_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t p1, uintptr_t p2) {
  auto* r = ctx ? static_cast<mw_movie_info_t*>(ctx->info) : nullptr;
  auto* c = ctx ? static_cast<isodemux_file_ctx*>(ctx->instance) : nullptr;
  if (!r || !c) return -1;
  // The return value is not used: the outcome is read from r->valid and r->error just below, which
  // also catches an error left by an earlier call.
  if (!r->parsed || !c->parsed) fmt_isodemux_parse(c, r, r->p_source.ops, *r->p_source.handle);
  if (!r->valid || r->error) {
    end_streams(r);
    return -1;
  }
  int rc = 0;
  // Operations that take a time get it in two 32-bit halves, the low one first.
  uint64_t t64 = uint64_t{static_cast<uint32_t>(p2)} << 32 | static_cast<uint32_t>(p1);
  switch (mode) {
    case FMT_OP_GET_INFO: break;
    case FMT_OP_SPLIT_INFO: printk("==>Isodemux does not need to assign split."); break;
    case FMT_OP_FORWARD:
      // The tables are set up at the first operation that needs them. If that fails, rc stays 0,
      // and the call reports failure only through r->error or r->valid after the switch.
      if (!r->idx_mem && init_mem(c, r, 1) != 0) break;
      if (r->video_pts == ENDED && r->audio_pts == ENDED) break;
      rc = fmt_isodemux_forward(c, r, static_cast<uint32_t>(p1),
                                r->audio_format && r->audio_count && !g_mod.audio_end ? 1 : 2, 1);
      break;
    case FMT_OP_FEED_EOS: rc = fmt_isodemux_feed_eos(c, r); break;
    case FMT_OP_THUMB:
      // All ones in both arguments is no time but the request for fmt_demux_feed_thumb.
      if (p1 == ~uintptr_t{0} && p2 == ~uintptr_t{0})
        rc = fmt_demux_feed_thumb(r, r->p_source.ops, *r->p_source.handle);
      else
        rc = fmt_isodemux_idr_thumb(c, r, t64, g_mod.thumb_mode);
      break;
    case FMT_OP_RESUME_AUDIO:
      if (!r->audio_format) break;
      if (!r->idx_mem && init_mem(c, r, 1) != 0) break;
      rc = fmt_isodemux_resume_a(c, r, t64);
      break;
    case FMT_OP_SPEED_FW:
    case FMT_OP_SPEED_BW: {
      if (!r->idx_mem && init_mem(c, r, 1) != 0) break;
      uint32_t n = static_cast<uint32_t>(p1), N = r->gop_n;
      int kind = fmt_trick_frame_kind(n, N, r->idr_interval);
      rc = point_to_prev_frm_typ(c, r, kind);
      r->trick_count = 0;
      break;
    }
    case FMT_OP_TIME_SEARCH_FW:
    case FMT_OP_TIME_SEARCH_BW: {
      int dir = mode == FMT_OP_TIME_SEARCH_FW ? 1 : 2;
      if (!r->idx_mem) {
        // Before the tables exist, the frame to start at is worked out from the time so that
        // init_mem can begin there: 90090 ticks at 3003 a frame is frame 30. A time before
        // vdts_off gives 0 instead of wrapping, and one past the end gives the last frame.
        double v = r->video_frame_ticks > 0 && t64 > r->vdts_off ? (t64 - r->vdts_off) / r->video_frame_ticks : 0;
        r->vno = fmt_sat_u32(v) < r->video_count ? fmt_sat_u32(v) : r->video_count - 1;
        if (init_mem(c, r, dir) != 0) break;
      }
      rc = time_search(c, r, t64, dir);
      break;
    }
    default:
      if ((mode & 0xFFFF0000u) == FMT_OP_FWD_SCAN) {
        // The low 16 bits of the mode carry the step n. With N = 15 and an interval of 4, a step
        // of 60 or more goes by IDR pictures alone and a smaller one through the ordinary forward
        // path.
        uint32_t n = mode & 0xFFFF;
        if (!r->idx_mem && init_mem(c, r, 1) != 0) break;
        if (r->video_pts == ENDED) break;
        rc = n >= uint32_t{r->gop_n} * r->idr_interval ? fmt_isodemux_forward_idr(c, r, static_cast<uint32_t>(p1), n)
                                                       : fmt_isodemux_forward(c, r, static_cast<uint32_t>(p1), 2, n);
      } else if ((mode & 0xFFFF0000u) == FMT_OP_BWD_SCAN) {
        uint32_t n = mode & 0xFFFF, N = r->gop_n;
        if (!r->idx_mem && init_mem(c, r, 1) != 0) break;
        if (r->video_pts == ENDED) break;
        auto p = static_cast<uint32_t>(p1);
        // Backwards there are three cases: with N = 15, steps below 15 go to the general function,
        // exactly 15 to bw_i_idr, and larger ones to the IDR function.
        rc = n < N    ? fmt_isodemux_backward(c, r, p, n)
             : n == N ? bw_i_idr(c, r, p, n)
                      : fmt_isodemux_backward_idr(c, r, p, n);
      }
      break;
  }
  // Tested again because the operation itself may have set the error. Both time stamps then read
  // as ended, so later scans stop at once.
  if (!r->valid || r->error) {
    end_streams(r);
    return -1;
  }
  return rc;
}

int demux_func(uint32_t cmd, uintptr_t arg) {
  static constexpr const char16_t* EXTS[] = {u"MP4", u"MOV", nullptr};
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), EXTS);
    case MW_FMT_GET_KIND: return FMT_KIND_DEMUX;
    default: printk("ISODEMUX fmt_isodemux_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

// Gives code outside this file access to the flag that makes forward play go on without sound. It
// is shared by all open files and cleared when one is opened with vdts_off 0.
uint8_t* fmt_isodemux_audio_end_flag() { return &g_mod.audio_end; }

isodemux_file_ctx* fmt_isodemux_ctx(mw_format_ctx_t* ctx) {
  return ctx ? static_cast<isodemux_file_ctx*>(ctx->instance) : nullptr;
}

// The initialisers are positional, so their order must follow the members of mw_format_ops_t.
const mw_format_ops_t fmt_isodemux_rec = {demux_init,  demux_set,     demux_get, demux_open,
                                          demux_close, demux_process, demux_func};

// The EXIF demuxer: reads a still picture's header into its image record (sizes, the positions of
// the main picture, the embedded thumbnail and the screen-nail, date, orientation, the EXIF and GPS
// directories) and feeds one of the three pictures into the still decoder's ring. The decoder takes
// baseline JPEG with the standard Huffman tables only: a picture with other tables is re-coded on
// the way (jpeg_recode.cpp). It reads the muxer's big-endian files and other writers' files, either
// byte order.
//
// Every length and position from the file is checked against the file before it is used: a
// segment length below 2 or past the file ends the read as not valid; a thumbnail or screen-nail
// that does not check out leaves the main picture standing in for it.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "exif.h"
#include "fmt.h"
#include "fmt_bytes.h"
#include "fmt_timing.h"
#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr int MAX_INSTANCES = 2;
constexpr uint32_t POOL = 1;
// The size must stay a power of two, because rd() finds a window's start by masking the position
// with WINDOW - 1. The same number is the size of the block fmt_exifdemux_parse takes from the
// pool for the window.
constexpr uint32_t WINDOW = 256;
constexpr uint32_t MAX_WIDTH = 4608;
constexpr uint64_t PIXELS_SMALL = 12000000, PIXELS_LARGE = 16000000;
constexpr uint32_t SMALL_MEMORY = 0x8000000;

// A slot only limits how many contexts are open at once. What is learned about a file lives in the
// caller's mw_image_info_t, so a slot carries nothing from one file to the next.
struct instance_t {
  int32_t index;
  uint16_t in_use;
};
// The mutex guards the slot table in inst. The initialised flag is set last in exifdemux_init, and
// exifdemux_open refuses to work without it.
struct module_t {
  uint32_t initialised, max;
  instance_t* inst;
  uintptr_t block;
  ID mutex;
};
module_t g_mod;
bool g_recoder_ready;

// ---- the file reader: a 256-byte window over the source stream ----

struct src_reader {
  // The window holds win_n bytes from file position win_at, and pos is the next byte to hand out.
  // The invariant is pos <= len, which seek() keeps by clamping. An empty window (win_n 0) makes
  // the next read fetch from the stream.
  const mw_stream_ops_t* s;
  mw_stream_ctx_t* h;
  uint8_t* win;
  uint64_t win_at;
  uint32_t win_n;
  uint64_t pos, len;
  bool big;      // the TIFF part's byte order
  bool failed;   // a read past the end or a stream fault
};

// Copies byte by byte, so a value may straddle two windows. On a fault the rest of dst is filled
// with zeros, and the small readers below therefore return 0 for missing bytes instead of stale
// data. The parsing loops rely on that together with at_end() to finish on a truncated file.
bool rd(src_reader& r, void* dst, uint32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  for (uint32_t i = 0; i < n; i++) {
    if (r.pos >= r.len) {
      memset(d + i, 0, n - i);
      r.failed = true;
      return false;
    }
    if (r.pos < r.win_at || r.pos >= r.win_at + r.win_n) {
      // Windows start at multiples of 256: position 300 loads the window at 256 and takes its byte
      // 44. Reading a directory entry by entry thus costs one stream read for many fields.
      r.win_at = r.pos & ~uint64_t{WINDOW - 1};
      // Emptied before the stream is touched, so that after a failed seek or read the old bytes
      // are not taken for those of the new position.
      r.win_n = 0;
      if (r.s->seek(r.h, static_cast<int64_t>(r.win_at), 0) < 0) {
        r.failed = true;
        memset(d + i, 0, n - i);
        return false;
      }
      int got = r.s->read(r.h, WINDOW, r.win);
      // A short read is accepted as long as it covers the wanted byte; the window is then just
      // shorter and the next miss loads again.
      if (got <= 0 || r.pos >= r.win_at + static_cast<uint32_t>(got)) {
        r.failed = true;
        memset(d + i, 0, n - i);
        return false;
      }
      r.win_n = static_cast<uint32_t>(got);
    }
    d[i] = r.win[r.pos - r.win_at];
    r.pos++;
  }
  return true;
}

uint32_t u8(src_reader& r) {
  uint8_t b = 0;
  rd(r, &b, 1);
  return b;
}
// For JPEG markers and segment lengths, which are big-endian whatever the TIFF part's order is.
// Directory fields go through t16 and t32 instead.
uint32_t be16(src_reader& r) {
  uint8_t b[2] = {};
  rd(r, b, 2);
  return uint32_t{b[0]} << 8 | b[1];
}
uint32_t t16(src_reader& r) {
  uint8_t b[2] = {};
  rd(r, b, 2);
  return r.big ? uint32_t{b[0]} << 8 | b[1] : uint32_t{b[1]} << 8 | b[0];
}
// The halves are read in file order and joined by the byte order: the bytes 08 00 00 00 give 8 in
// a little-endian file and 0x08000000 in a big-endian one. The two calls must stay in this order,
// since each moves the reader.
uint32_t t32(src_reader& r) {
  uint32_t a = t16(r), b = t16(r);
  return r.big ? a << 16 | b : b << 16 | a;
}
// A position past the file becomes the end of the file, so a bad offset is not reported here: the
// next read yields zeros and at_end() turns true.
void seek(src_reader& r, uint64_t pos) { r.pos = pos < r.len ? pos : r.len; }
bool at_end(const src_reader& r) { return r.pos >= r.len; }

// One directory entry: its fields and its value field's position.
struct ifd_entry {
  uint32_t tag, type, count, value;
  uint64_t field;
};
// Reads one 12-byte entry and leaves the reader on the next one, whatever the entry holds.
ifd_entry entry(src_reader& r) {
  ifd_entry e{};
  e.tag = t16(r);
  e.type = t16(r);
  e.count = t32(r);
  e.field = r.pos;
  // A single SHORT fills only the first two bytes of the value field. Read as 32 bits, the
  // big-endian bytes 00 06 00 00 would give 0x00060000 instead of 6. In the other cases the four
  // bytes are taken as one number, a value or an offset from the TIFF header.
  e.value = e.type == 3 && e.count == 1 ? t16(r) : (seek(r, e.field), t32(r));
  seek(r, e.field + 4);
  return e;
}

// Types without a case count as one byte per element, which fits BYTE, ASCII and UNDEFINED data.
uint32_t type_size(uint32_t type) {
  switch (type) {
    case 3: return 2;
    case 4:
    case 9: return 4;
    case 5:
    case 10: return 8;
    default: return 1;
  }
}

// Where an entry's data lie: the value field itself for four bytes or less, else the TIFF offset.
uint64_t data_pos(const ifd_entry& e, uint64_t tiff) {
  // The product is formed in 64 bits, because a count from the file times 8 can exceed 32 bits and
  // would then look like inline data. An ASCII text of count 4 stays in the field, while one
  // rational (8 bytes) lies at tiff + value.
  return uint64_t{e.count} * type_size(e.type) <= 4 ? e.field : tiff + e.value;
}

// ---- picture check ----

bool is_standard(src_reader& r, uint32_t len) {
  // Tells whether a DHT segment holds just the standard tables, with the reader on the first byte
  // after the length field. The lambda compares one table and takes its size from *left first, so
  // a table that would run past the segment fails without being read. The reader may stop in the
  // middle of the segment; the caller seeks past it.
  auto compare = [&r](int k, uint32_t* left) {
    // The bytes after the class/id byte against the standard table's.
    uint32_t n = jpeg_std_dht_len[k] - 1u;
    if (*left < n) return false;
    *left -= n;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t b = u8(r);
      if (b != jpeg_std_dht[k][i + 1]) {
        printk("tmp=%X", b);
        return false;
      }
    }
    return true;
  };
  // Maps the class/id byte to the index in jpeg_std_dht: class (0 DC, 1 AC) in the high half,
  // table id (0 or 1) in the low half. Other ids give -1, and the picture is then re-coded.
  auto which = [](uint32_t cid) { return cid == 0x00 ? 0 : cid == 0x10 ? 1 : cid == 0x01 ? 2 : cid == 0x11 ? 3 : -1; };
  // 0x1A2 is 418: the two length bytes, two DC tables of 29 bytes and two AC tables of 179 bytes,
  // in whatever order they come. A segment that packs two or three tables matches neither this
  // form nor the single one, so its picture goes through the re-coder even if the tables are
  // standard.
  if (len == 0x1A2) {
    uint32_t left = len - 2;
    for (int t = 0; t < 4; t++) {
      uint32_t cid = u8(r);
      left--;
      if (t) printk("Exifdemux: [Done] type = %d tmp=%X", t, cid);
      int k = which(cid);
      if (k < 0) {
        printk("Exifdemux: DHT Error!!!!!!!!");
        return false;
      }
      if (!compare(k, &left)) return false;
    }
    return true;
  }
  uint32_t cid = u8(r);
  int k = which(cid);
  // A single table's segment is its length plus the two bytes of the length field, so a DC table
  // of 29 bytes needs len 31. Then 28 bytes remain after the class/id byte, which is what
  // compare() expects.
  if (k < 0 || len != jpeg_std_dht_len[k] + 2u) return false;
  uint32_t left = len - 3;
  return compare(k, &left);
}

// Checks one embedded JPEG with the reader inside it and records its segments (offsets from base).
int fmt_exifdemux_check_picture(mw_image_info_t* rec, src_reader& r, int kind, uint64_t base) {
  // Walks the markers up to SOS and returns 0, or -3 when a needed segment is missing or
  // unsupported. The tables are appended to, so seg[kind] must be cleared beforehand. Recorded
  // offsets count from base, the place of the SOI in the fed picture, so they are equally offsets
  // into the buffer feed() fills.
  jpeg_segment_table_t& t = rec->seg[kind];
  jpeg_picture_info_t& d = rec->pic[kind];
  bool dqt = false, dht = false, sof = false, sos = false, fail = false;
  while (!fail && !sos) {
    uint32_t b = 0;
    // Bytes before the next 0xFF are skipped. The loop also ends with the file, which the test
    // below tells apart from a marker found.
    while (!at_end(r) && (b = u8(r)) != 0xFF) {}
    if (b != 0xFF || at_end(r)) {
      printk("Exifdemux: EOS, no FFDA?! %s", "");
      fail = true;
      break;
    }
    uint32_t m = u8(r);
    while (m == 0xFF && !at_end(r)) m = u8(r);
    // These codes (a stuffed zero, SOI, TEM, the restart markers) have no length field, so reading
    // one would misplace the walk. A screen-nail's check starts on its own SOI and passes through
    // here.
    if (m == 0x00 || m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    // The other frame types and reserved codes from 0xC5 on are refused. 0xC4 is DHT and lies
    // outside the range; 0xCC is the arithmetic conditioning segment, which is skipped like other
    // segments without a case.
    if (m >= 0xC5 && m <= 0xCF && m != 0xCC) {
      printk("Exifdemux: %x%x Found", 0xFF, m);
      fail = true;
      break;
    }
    if (m >= 0xC1 && m <= 0xC3) {
      printk("Exifdemux: We do not support SOF%d now, pos %x", static_cast<int>(m - 0xC0),
             static_cast<uint32_t>(r.pos));
      fail = true;
      break;
    }
    // An end of image before any SOS means there is no picture data.
    if (m == 0xD9) {
      fail = true;
      break;
    }
    uint32_t len = be16(r);
    uint64_t body = r.pos;
    // A length below 2 would step backward; one past the file cannot be read.
    if (len < 2 || body + len - 2 > r.len || body - base > 0xFFFFFFFFu) {
      fail = true;
      break;
    }
    // The length check above bounds the segment, and the distance from base is known to fit 32
    // bits, so the cast loses nothing.
    auto off = static_cast<uint32_t>(body - base);
    switch (m) {
      case 0xC0: {
        t.sof_pos = off;
        t.sof_len = len;
        uint32_t precision = u8(r);
        if (precision != 8) {
          printk("Exifdemux: Precision != 8. Not support  %x, pos %x", precision, off);
          fail = true;
          break;
        }
        // The frame header holds the height before the width.
        d.height = be16(r);
        d.width = be16(r);
        uint32_t n = u8(r);
        // The length must cover the 8 fixed bytes and three bytes for each of the three
        // components, 17 in all, before the sampling factors are read.
        if (n != 3 || len < 8 + 3 * 3) {
          printk("Exifdemux: Need 3 components. Not support %x , pos %x", n, off);
          fail = true;
          break;
        }
        uint8_t samp[3] = {};
        // Each component has an id, its sampling factors (horizontal in the high half, vertical in
        // the low half) and a quantisation table number. Only the factors matter here.
        for (int c = 0; c < 3; c++) {
          u8(r);
          samp[c] = static_cast<uint8_t>(u8(r));
          u8(r);
        }
        d.h_samp = samp[0] >> 4;
        d.v_samp = samp[0] & 0x0F;
        d.chroma_samp = samp[1];
        if (kind == EXIF_PIC_MAIN) {
          // PixelXDimension and PixelYDimension of the EXIF directory, read before, take precedence.
          rec->main_sampling = samp[0];
          if (!rec->width) rec->width = d.width;
          if (!rec->height) rec->height = d.height;
        } else if (kind == EXIF_PIC_THUMB) {
          rec->thm_width = d.width;
          rec->thm_height = d.height;
        } else {
          rec->scr_width = d.width;
          rec->scr_height = d.height;
        }
        // The decoder takes 4:2:2 (luma 2x1) and 4:2:0 (luma 2x2) over chroma 1x1; 4:2:2 coded as luma
        // 2x2 over chroma 1x2 is re-coded into its own form. Other samplings (4:4:4, 4:1:1, chroma
        // sampled apart) it cannot take.
        bool relayout = samp[0] == 0x22 && samp[1] == 0x12 && samp[2] == 0x12;
        // -1 in transcode marks a picture for the re-coder; 0 means it can be fed as it is. With
        // factors 0x22, 0x12, 0x12 the luma has twice the chroma's columns and the same rows,
        // which is 4:2:2 in an unusual layout.
        if (relayout) rec->transcode[kind] = -1;
        if ((samp[0] != 0x21 && samp[0] != 0x22) || ((samp[1] != 0x11 || samp[2] != 0x11) && !relayout)) {
          printk("Exifdemux: Subsample error, Not support  Y (%d, %d); Cb (%d, %d); Cr (%d, %d).", samp[0] >> 4,
                 samp[0] & 15, samp[1] >> 4, samp[1] & 15, samp[2] >> 4, samp[2] & 15);
          fail = true;
          break;
        }
        sof = true;
        break;
      }
      case 0xC4:
        // The segment tables have four DHT and three DQT places, so the count is tested before it
        // is used as an index. A file with more segments is refused rather than cut short.
        if (t.dht_count >= 4) {
          printk("Exifdemux: Too many DHTs, max number is 4");
          fail = true;
          break;
        }
        t.dht_pos[t.dht_count] = off;
        t.dht_len[t.dht_count++] = len;
        // One differing table is enough to mark the whole picture, and a later standard table does
        // not clear the mark.
        if (!is_standard(r, len)) {
          printk("Exifdemux: !DHT found@ 0x%x %x %x", off, 0, len);
          rec->transcode[kind] = -1;
        }
        dht = true;
        break;
      case 0xDB:
        if (t.dqt_count >= 3) {
          printk("Exifdemux: Too many DQTs, max number is 3");
          fail = true;
          break;
        }
        t.dqt_pos[t.dqt_count] = off;
        t.dqt_len[t.dqt_count++] = len;
        dqt = true;
        break;
      case 0xDD:
        t.dri_pos = off;
        t.dri_len = len;
        // A segment too short for the two-byte interval counts as no restart interval.
        d.restart_interval = len >= 4 ? be16(r) : 0;
        break;
      // The walk must stop here: entropy-coded data follow the SOS header, and they are not a
      // sequence of segments with lengths.
      case 0xDA:
        t.sos_pos = off;
        t.sos_len = len;
        sos = true;
        break;
      default: break;
    }
    // The next segment is found from the length field, not from where the case above stopped
    // reading, so a case may read as little of its segment as it needs.
    if (!sos) seek(r, body + len - 2);
  }
  // A picture without a DHT of its own fails too, although it might mean the standard tables: the
  // segment table would have nothing to point at.
  if (!fail && sos && dqt && dht && sof) return 0;
  printk("insufficient maker. DQT %d DHT %d SOF %d SOS %d", dqt, dht, sof, sos);
  return -3;
}

// ---- the EXIF and GPS directories ----

void rational(src_reader& r, uint64_t at, uint32_t* out) {
  // Reads numerator and denominator at a distant position and puts the reader back, so the
  // directory walk goes on at the next entry. A zero denominator is stored as it stands.
  uint64_t back = r.pos;
  seek(r, at);
  out[0] = t32(r);
  out[1] = t32(r);
  seek(r, back);
}

// Goes through the EXIF directory once, copying known tags and passing over others. A repeated tag
// overwrites the earlier value. The count comes from the file, so the loop also stops at the end
// of the file.
void fmt_exifdemux_get_exif_ifd(mw_image_info_t* rec, src_reader& r, uint64_t pos, uint64_t tiff) {
  exif_image_info_t& x = rec->exif;
  seek(r, pos);
  uint32_t n = t16(r);
  for (uint32_t i = 0; i < n && !at_end(r); i++) {
    ifd_entry e = entry(r);
    uint64_t at = tiff + e.value;
    // Takes the bytes of the value field in file order, without byte-order conversion.
    auto raw = [&](uint8_t* dst, uint32_t k) {
      uint64_t back = r.pos;
      seek(r, e.field);
      rd(r, dst, k);
      seek(r, back);
    };
    switch (e.tag) {
      case 0x829A: rational(r, at, x.exposure_time); break;
      case 0x829D: rational(r, at, x.f_number); break;
      case 0x8822: x.exposure_program = static_cast<uint16_t>(e.value); break;
      case 0x8827: x.iso_speed = static_cast<uint16_t>(e.value); break;
      case 0x9201: rational(r, at, reinterpret_cast<uint32_t*>(x.shutter_speed)); break;
      case 0x9202: rational(r, at, x.aperture); break;
      case 0x9204: rational(r, at, reinterpret_cast<uint32_t*>(x.exposure_bias)); break;
      case 0x9205: rational(r, at, x.max_aperture); break;
      case 0x9206: rational(r, at, x.subject_distance); break;
      case 0x9207: x.metering_mode = static_cast<uint16_t>(e.value); break;
      case 0x9208: x.light_source = static_cast<uint16_t>(e.value); break;
      case 0x9209: x.flash = static_cast<uint16_t>(e.value); break;
      case 0x920A: rational(r, at, x.focal_length); break;
      case 0x927C:
        // Only the place and size of the maker note are kept, not its contents.
        rec->mknote_count = e.count;
        rec->mknote_pos = static_cast<uint32_t>(data_pos(e, tiff));
        break;
      case 0xA000: raw(x.flashpix_version, 4); break;
      case 0xA001: x.color_space = static_cast<uint16_t>(e.value); break;
      // The size may be written as SHORT or LONG; entry() has already made both into a plain
      // number. A value of 0 counts as absent, and the frame header then fills it in.
      case 0xA002: rec->width = e.value; break;
      case 0xA003: rec->height = e.value; break;
      case 0xA215: rational(r, at, x.exposure_index); break;
      case 0xA217: x.sensing_method = static_cast<uint16_t>(e.value); break;
      // The type is UNDEFINED with one byte, so e.value holds it at an end that depends on the
      // byte order: 03 00 00 00 reads as 0x03000000 in a big-endian file. Reading the first byte
      // of the field gives 3 in either order.
      case 0xA300: {
        uint8_t b = 0;
        raw(&b, 1);
        x.file_source = b;
        break;
      }
      case 0xA301: {
        uint8_t b = 0;
        raw(&b, 1);
        x.scene_type = b;
        break;
      }
      case 0xA402: x.exposure_mode = static_cast<uint16_t>(e.value); break;
      case 0xA40B:
        rec->dvcsetdesc_size = e.count;
        rec->dvcsetdesc_pos = static_cast<uint32_t>(data_pos(e, tiff));
        break;
      default: break;
    }
  }
}

// Reads the GPS directory. Apart from the version, the differential field and the places of
// variable-length tags, values are copied as raw file bytes, so whoever uses a rational must
// convert it by rec->byte_order.
void fmt_exifdemux_get_gps_ifd(mw_image_info_t* rec, src_reader& r, uint64_t pos, uint64_t tiff) {
  exif_gps_info_t& g = rec->gps;
  seek(r, pos);
  uint32_t n = t16(r);
  for (uint32_t i = 0; i < n && !at_end(r); i++) {
    ifd_entry e = entry(r);
    uint64_t back = r.pos;
    auto raw = [&](uint8_t* dst, uint32_t k, bool inline_field) {
      // The caller says where the data lie: a reference letter with its terminator fits the value
      // field, while rationals lie at an offset. A coordinate is three rationals of 8 bytes, hence
      // 24. A read that fails sets the record's error flag, but the walk continues.
      seek(r, inline_field ? e.field : tiff + e.value);
      if (!rd(r, dst, k)) rec->error = 1;
      seek(r, back);
    };
    auto place = [&](uint32_t* p, uint32_t* c) {
      *p = static_cast<uint32_t>(data_pos(e, tiff));
      *c = e.count;
    };
    switch (e.tag) {
      case 0: {
        uint8_t b[4] = {};
        raw(b, 4, true);
        // Joined most significant byte first whatever the file's order: the version bytes 2, 2, 0,
        // 0 give 0x02020000.
        g.version = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
        break;
      }
      case 1: raw(g.lat_ref, 2, true); break;
      case 2: raw(g.lat, 24, false); break;
      case 3: raw(g.lon_ref, 2, true); break;
      case 4: raw(g.lon, 24, false); break;
      case 5: raw(&g.alt_ref, 1, true); break;
      case 6: raw(g.alt, 8, false); break;
      case 7: raw(g.time_stamp, 24, false); break;
      case 8: place(&g.satellites_pos, &g.satellites_count); break;
      case 9: raw(g.status, 2, true); break;
      case 10: raw(g.measure_mode, 2, true); break;
      case 11: raw(g.dop, 8, false); break;
      case 12: raw(g.speed_ref, 2, true); break;
      case 13: raw(g.speed, 8, false); break;
      case 14: raw(g.track_ref, 2, true); break;
      case 15: raw(g.track, 8, false); break;
      case 16: raw(g.img_direction_ref, 2, true); break;
      case 17: raw(g.img_direction, 8, false); break;
      case 18: place(&g.map_datum_pos, &g.map_datum_count); break;
      case 19: raw(g.dest_lat_ref, 2, true); break;
      case 20: raw(g.dest_lat, 24, false); break;
      case 21: raw(g.dest_lon_ref, 2, true); break;
      case 22: raw(g.dest_lon, 24, false); break;
      case 23: raw(g.dest_bearing_ref, 2, true); break;
      case 24: raw(g.dest_bearing, 8, false); break;
      case 25: raw(g.dest_distance_ref, 2, true); break;
      case 26: raw(g.dest_distance, 8, false); break;
      case 27: place(&g.processing_method_pos, &g.processing_method_count); break;
      case 28: place(&g.area_information_pos, &g.area_information_count); break;
      case 29: raw(g.date_stamp, 11, e.count <= 4); break;
      case 30: g.differential = static_cast<uint16_t>(e.value); break;
      default: break;
    }
  }
}

// Fills date_time from the file system's time stamp for a picture that has no date entry. If the
// file cannot be queried, the first day of 1980 stands, the start of FAT's calendar.
void file_date(mw_image_info_t* rec) {
  FF_STAT st{};
  int y = 1980, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  if (ff_fstat(rec->url, &st) == 0) {
    // FAT packs the year since 1980 into the top seven bits of the date, then four bits of month
    // and five of day. The time has five bits of hour, six of minute and five of seconds in steps
    // of two, so a seconds field of 29 means 58.
    y = 1980 + (st.mdate >> 9);
    mo = st.mdate >> 5 & 15;
    d = st.mdate & 31;
    h = st.mtime >> 11;
    mi = st.mtime >> 5 & 63;
    s = 2 * (st.mtime & 31);
  }
  char text[48];
  // The remainders hold each number to its width, so the text is exactly 19 characters long and
  // the copy below takes all of it.
  snprintf(text, sizeof text, "%.4d:%.2d:%.2d %.2d:%.2d:%.2d", y % 10000, mo % 100, d % 100, h % 100, mi % 100,
           s % 100);
  memcpy(rec->date_time, text, 19);
  rec->date_time[19] = 0;
}

// Reads one EXIF segment; end is the position just after it. A wrong identifier is only logged:
// the byte-order mark and the number 42 decide. A faulty thumbnail is not an error here, and the
// result is still 0.
int fmt_exifdemux_parse_app1(mw_image_info_t* rec, src_reader& r, uint64_t end) {
  uint8_t id[6] = {};
  rd(r, id, 6);
  if (memcmp(id, "Exif", 4) != 0) printk("Exifdemux: Expecting EXIF! %x", uint32_t{id[0]} << 24 | id[1] << 16);
  if (id[5] != 0) printk("Exifdemux: Pad should be 00");
  uint64_t tiff = r.pos;
  // The mark consists of two equal bytes, so it can be read before the order is known. r.big must
  // be set before the 42 is read, because t16 and t32 depend on it from here on.
  uint32_t mark = be16(r);
  r.big = mark == 0x4D4D;
  if ((mark != 0x4D4D && mark != 0x4949) || t16(r) != 42) {
    printk("Exifdemux: tiff_get_header fail");
    return -1;
  }
  tiff_set_byte_order(r.big);
  rec->byte_order = r.big ? 0 : 1;
  uint64_t ifd0 = tiff + t32(r);
  seek(r, ifd0);
  uint32_t n = t16(r);
  // The loop below only notes where the date and the sub-directories lie. Reading them at once
  // would move the reader away from the entries.
  uint64_t date = 0, exif = 0, gps = 0;
  bool has_date = false;
  rec->orientation = 1;
  rec->orientation_pos = 0;
  for (uint32_t i = 0; i < n && !at_end(r); i++) {
    ifd_entry e = entry(r);
    switch (e.tag) {
      case 0x0112:
        rec->orientation = static_cast<uint8_t>(e.value);
        // The file position of the value field itself, not of the entry. It stays 0 when the file
        // has no orientation entry, and the orientation is then 1.
        rec->orientation_pos = static_cast<uint32_t>(e.field);
        break;
      case 0x0132:
        date = tiff + e.value;
        has_date = true;
        break;
      case 0x8769: exif = tiff + e.value; break;
      case 0x8825: gps = tiff + e.value; break;
      default: break;
    }
  }
  // The link to the next directory follows the last entry directly, so it must be read before the
  // date or a sub-directory moves the reader.
  uint64_t ifd1 = tiff + t32(r);
  if (has_date) {
    seek(r, date);
    rd(r, rec->date_time, 20);
    // The text comes from the file and may lack its terminator.
    rec->date_time[19] = 0;
  } else {
    file_date(rec);
  }
  // An absent entry leaves 0 and an offset of 0 gives tiff itself; neither counts as a directory.
  if (exif > tiff) {
    rec->exif_present = 1;
    fmt_exifdemux_get_exif_ifd(rec, r, exif, tiff);
  }
  if (gps > tiff) {
    rec->gps_present = 1;
    fmt_exifdemux_get_gps_ifd(rec, r, gps, tiff);
  }
  if (ifd1 > tiff + 12 && ifd1 < r.len) {
    seek(r, ifd1);
    uint32_t c = t16(r);
    uint64_t pos = 0;
    uint32_t size = 0;
    for (uint32_t i = 0; i < c && !at_end(r); i++) {
      ifd_entry e = entry(r);
      // The position is moved past the thumbnail's SOI, while the size from the file still
      // includes it. feed() writes the two SOI bytes itself and reads size - 2 bytes from here.
      if (e.tag == 0x0201) pos = tiff + e.value + 2;
      if (e.tag == 0x0202) size = e.value;
    }
    // The thumbnail must lie inside the APP1 segment that holds it.
    if (pos >= tiff + 2 && size >= 4 && pos - 2 + size <= end) {
      rec->thm_pos = static_cast<uint32_t>(pos);
      rec->thm_size = size;
      seek(r, pos);
      int e = fmt_exifdemux_check_picture(rec, r, EXIF_PIC_THUMB, pos - 2);
      if (e != 0) {
        printk("Exifdemux: TMB Unsupported %d", e);
        // Position 0 marks the thumbnail as unusable. Whatever the failed check left in the
        // segment table is overwritten later, when fmt_exifdemux_parse copies the main picture's
        // entries over it.
        rec->thm_pos = 0;
      }
    } else {
      rec->thm_pos = 0;
    }
  } else {
    printk("Exifdemux: No IFD1");
  }
  return 0;
}

// Resets what an earlier parse left in the record. The segment tables must be zero because their
// counts serve as indices during the check, and a leftover -1 in transcode would send a plain
// picture through the re-coder.
void clear_fields(mw_image_info_t* r) {
  r->width = r->height = 0;
  r->thm_width = r->thm_height = r->thm_pos = r->thm_size = 0;
  r->scr_width = r->scr_height = r->scr_pos = r->scr_size = 0;
  r->scr_present = 0;
  r->mknote_count = r->mknote_pos = 0;
  r->dvcsetdesc_size = r->dvcsetdesc_pos = 0;
  r->orientation_pos = 0;
  r->orientation = 1;
  r->app13_len = r->app13_pos = 0;
  r->main_sampling = 0;
  r->byte_order = r->exif_present = r->gps_present = 0;
  r->exif = exif_image_info_t{};
  r->gps = exif_gps_info_t{};
  r->main_pos = r->main_size = 0;
  memset(r->transcode, 0, sizeof r->transcode);
  memset(r->seg, 0, sizeof r->seg);
  memset(r->pic, 0, sizeof r->pic);
  memset(r->date_time, 0, sizeof r->date_time);
}

// For log lines only: each UTF-16 unit is cut to its low byte. One place is kept for the
// terminator, so n must be at least 1.
void name_of(const mw_image_info_t* r, char* out, size_t n) {
  size_t k = 0;
  for (; k + 1 < n && k < FMT_URL_UNITS && r->url[k]; k++) out[k] = static_cast<char>(r->url[k] & 0xFF);
  out[k] = 0;
}

// Walks the segments after the SOI until the main picture begins. Returns 1 with a main picture, 0
// when the file does not start with an SOI, and a negative value for a faulty file.
int parse_segments(mw_image_info_t* rec, src_reader& r) {
  char name[FMT_URL_UNITS + 1];
  name_of(rec, name, sizeof name);
  if (be16(r) != 0xFFD8) {
    printk("Cannot found SOI");
    return 0;
  }
  bool app1 = false, main = false;
  while (!main && !at_end(r)) {
    uint64_t m = r.pos;
    uint32_t marker = be16(r), len = be16(r);
    if (len > r.len || len < 2) {
      printk("Exifdemux: %s tag 0x%x len %d > fsize %d or == 0", name, marker, len, static_cast<int>(r.len));
      return -1;
    }
    uint64_t body = r.pos;
    // Only the first APP1 is read as EXIF. A further one falls to the APPn branch below and is
    // skipped.
    if (marker == 0xFFE1 && !app1) {
      app1 = true;
      int e = fmt_exifdemux_parse_app1(rec, r, body + len - 2);
      if (e < 0) {
        printk("parse app1 fail");
        return e;
      }
    } else if (marker == 0xFFE2) {
      if (!rec->scr_present) {
        seek(r, body);
        // The SOS must lie inside this first segment. Each further segment puts four bytes of
        // marker and length between the pieces of the picture, so an offset found by reading
        // straight on would not match the joined picture that feed() builds.
        if (len > 2 && fmt_exifdemux_check_picture(rec, r, EXIF_PIC_SCREENNAIL, body) == 0 &&
            rec->seg[EXIF_PIC_SCREENNAIL].sos_pos < len - 2) {
          rec->scr_present = 1;
          rec->scr_pos = static_cast<uint32_t>(body + 2);
          rec->scr_size = len - 2;
        } else {
          // APP2 may hold something other than a picture. The traces of the failed check are
          // removed, so that the next APP2 starts with zero counts and is tried afresh.
          rec->seg[EXIF_PIC_SCREENNAIL] = jpeg_segment_table_t{};
          rec->pic[EXIF_PIC_SCREENNAIL] = jpeg_picture_info_t{};
          rec->transcode[EXIF_PIC_SCREENNAIL] = 0;
        }
      } else {
        // Later APP2 segments continue the screen-nail, and their payloads add up: lengths 65535
        // and 10002 give 65533 + 10000 = 75533 bytes.
        rec->scr_size += len - 2;
      }
    } else if ((marker & 0xFFF0) == 0xFFE0) {
      if (marker == 0xFFED) {
        rec->app13_len = len - 2;
        rec->app13_pos = static_cast<uint32_t>(body);
      }
    } else {
      // The first marker that is not an APPn opens the main picture. Its marker and length were
      // already consumed, so the reader goes back. The base m - 2 is where an SOI would stand if
      // the APPn segments were absent, which is how feed() lays the picture out.
      seek(r, m);
      int e = fmt_exifdemux_check_picture(rec, r, EXIF_PIC_MAIN, m - 2);
      if (e != 0) {
        printk("Exifdemux: Full Unsupported %d", e);
        return e;
      }
      rec->main_pos = static_cast<uint32_t>(m);
      // The rest of the file plus the two SOI bytes that are written anew: in a file of 1000000
      // bytes with the picture's first segment at 20000 it is 980002.
      rec->main_size = static_cast<uint32_t>(r.len - m + 2);
      main = true;
      break;
    }
    seek(r, body + len - 2);
  }
  if (!main) {
    printk("Exifdemux: %s has no picture", name);
    return -1;
  }
  if (!app1) file_date(rec);
  return 1;
}

// Reads the header into the record and sets parsed and valid. The result is negative for a fault;
// a file without an SOI or above the size limits gives 0 with valid at 0, so callers must look at
// both.
int fmt_exifdemux_parse(mw_image_info_t* rec, const mw_stream_ops_t* s, mw_stream_ctx_t* h) {
  uintptr_t addr = 0, block = 0;
  int e = mw_mpl_get(POOL, &addr, &block, WINDOW);
  if (e != 0 || !addr) {
    printk("fmt_exifdemux_get_mpl() cannot get mpl");
    printk("fmt_exifdemux_parse: cannot get mpl");
    return e ? e : -1;
  }
  int64_t len = s->getlength(h);
  // A length that cannot be had counts as an empty file: the reads then yield zeros, no SOI is
  // found and the record ends as not valid.
  rec->fsize = len > 0 ? static_cast<uint64_t>(len) : 0;
  src_reader r{s, h, reinterpret_cast<uint8_t*>(addr), 0, 0, 0, rec->fsize, true, false};
  clear_fields(rec);
  int got = parse_segments(rec, r);
  int result = got < 0 ? got : 0;
  // Set for a faulty file too, so that later calls do not read the same header again.
  rec->parsed = 1;
  rec->valid = got == 1;
  if (rec->valid) {
    // Without a usable thumbnail or screen-nail, the main picture stands in for it.
    for (int k : {EXIF_PIC_THUMB, EXIF_PIC_SCREENNAIL}) {
      bool none = k == EXIF_PIC_THUMB ? rec->thm_pos == 0 : rec->scr_pos == 0;
      if (!none) continue;
      rec->transcode[k] = rec->transcode[EXIF_PIC_MAIN];
      rec->seg[k] = rec->seg[EXIF_PIC_MAIN];
      rec->pic[k] = rec->pic[EXIF_PIC_MAIN];
      if (k == EXIF_PIC_THUMB) {
        rec->thm_width = rec->pic[EXIF_PIC_MAIN].width;
        rec->thm_height = rec->pic[EXIF_PIC_MAIN].height;
        rec->thm_pos = rec->main_pos;
        rec->thm_size = rec->main_size;
      } else {
        rec->scr_width = rec->pic[EXIF_PIC_MAIN].width;
        rec->scr_height = rec->pic[EXIF_PIC_MAIN].height;
        rec->scr_pos = rec->main_pos;
        rec->scr_size = rec->main_size;
      }
    }
    rec->pic[EXIF_PIC_THUMB].size = rec->thm_size;
    rec->pic[EXIF_PIC_MAIN].size = rec->main_size;
    rec->pic[EXIF_PIC_SCREENNAIL].size = rec->scr_size;
    char name[FMT_URL_UNITS + 1];
    name_of(rec, name, sizeof name);
    // The product needs 64 bits because both factors can come from the file. The limits are
    // inclusive: 4000 x 3000 is exactly 12000000 and passes with less than 128 MiB of memory,
    // while 4608 x 3456 (15925248) passes only with more.
    uint64_t pixels = uint64_t{rec->width} * rec->height;
    if (rec->width > MAX_WIDTH) {
      printk("Exifdemux: Block the JPEG %s which width > 4608", name);
      rec->valid = 0;
    } else if (mem_map.total < SMALL_MEMORY ? pixels > PIXELS_SMALL : pixels > PIXELS_LARGE) {
      printk(mem_map.total < SMALL_MEMORY ? "Exifdemux: Block the JPEG %s which total pixel > 12M"
                                          : "Exifdemux: Block the JPEG %s which total pixel > 16M",
             name);
      rec->valid = 0;
    }
  }
  if (mw_mpl_rel(POOL, block) != 0) printk("fmt_exifdemux_parse: Cannot release mpl");
  // If the stream answers this command with a non-zero value, an invalid result is not kept:
  // parsed goes back to 0 and the next process call reads the header again.
  if (s->func && s->func(0xB2060003, reinterpret_cast<uintptr_t>(h)) != 0 && rec->parsed && !rec->valid)
    rec->parsed = 0;
  return result;
}

// ---- feeding ----

int feed_fail(mw_image_info_t* r, const char* what) {
  // Logs, sets the error flag and returns -1, so a caller can fail in one statement. read_at
  // compares that value with 0 to turn it into false.
  printk("fmt_exifdemux_process(): %s fail.", what);
  r->error = 1;
  return -1;
}

// Reads n bytes of the source at pos to dst; false (with the error flag) on a fault.
bool read_at(mw_image_info_t* r, const mw_stream_ops_t* s, mw_stream_ctx_t* h, uint64_t pos, uint8_t* dst, uint32_t n) {
  if (s->seek(h, static_cast<int64_t>(pos), 0) < 0) return feed_fail(r, "p_source->seek()") == 0;
  // Fewer bytes than asked for count as a fault, and a length of 0 succeeds without a read.
  if (n && s->read(h, static_cast<int32_t>(n), dst) != static_cast<int>(n))
    return feed_fail(r, "p_source->read()") == 0;
  return true;
}

// Puts picture x into the decoder's ring and returns the number of bytes fed, or -1. The picture
// is written straight to memory from the write pointer on, so it must fit before the ring's limit;
// it is not wrapped round to the base.
int feed(mw_image_info_t* r, const mw_stream_ops_t* s, mw_stream_ctx_t* h, int x) {
  const fmt_iav_ref& o = r->pic_obj;
  fmt_bits_pad_align(o.id, 32);
  int64_t wp = iavobj_get_bits_wp(o.id);
  if (wp < o.base || wp >= o.limit) return feed_fail(r, "iavobj_get_bits_wp()");
  uint64_t room = o.limit - static_cast<uint64_t>(wp);
  bool recode = r->transcode[x] == -1;
  uint64_t size = x == EXIF_PIC_MAIN ? r->main_size : x == EXIF_PIC_THUMB ? r->thm_size : r->scr_size;
  // The main picture is measured by the whole file, which is at least as large as main_size.
  // Re-coding asks for 786432 bytes more, as the picture is rewritten in place and can grow: a
  // file of 3000000 bytes needs 3786432.
  uint64_t need = (x == EXIF_PIC_MAIN ? r->fsize : size) + (recode ? JPEG_RECODE_SCRATCH : 0);
  if (need > room) {
    const char* what = x == EXIF_PIC_MAIN ? "FULL_VIEW" : "THUMBNAIL";
    if (recode)
      printk("Exifdemux: %s size %d + 768K > IAV Buffer size %d, IAV Buffer overflow!", what,
             static_cast<int>(need - JPEG_RECODE_SCRATCH), static_cast<int>(room));
    else
      printk("Exifdemux: %s size %d > IAV Buffer size %d, IAV Buffer overflow!", what, static_cast<int>(need),
             static_cast<int>(room));
    r->error = 1;
    // With valid at 0 the later process calls feed nothing for this record.
    r->valid = 0;
    return -1;
  }
  auto* w = static_cast<uint8_t*>(dram_ptr(static_cast<uint32_t>(wp)));
  uint32_t copied = 0;
  if (x == EXIF_PIC_SCREENNAIL && r->scr_present) {
    // The payloads of the APP2 segments one after the other, the first holding the SOI.
    uint64_t pos = r->scr_pos - 6u;   // the first segment's marker: the nail's SOI opens its payload
    // Follows the chain of APP2 segments until the size summed up by parse_segments is reached. It
    // ends early at a segment of another kind, an impossible length or a read fault, and copied
    // then holds what was joined so far.
    for (int seg = 0; copied < size; seg++) {
      uint8_t head[4] = {};
      if (!read_at(r, s, h, pos, head, 4) || head[0] != 0xFF || head[1] != 0xE2) break;
      uint32_t n = (uint32_t{head[2]} << 8 | head[3]);
      if (n < 2) break;
      n -= 2;
      // The last piece is cut to the bytes still wanted, so the copy cannot exceed the size that
      // was checked against the room.
      if (n > size - copied) n = static_cast<uint32_t>(size - copied);
      if (!read_at(r, s, h, pos + 4, w + copied, n)) break;
      copied += n;
      pos += 4 + n;
    }
  } else {
    uint64_t pos = x == EXIF_PIC_MAIN ? r->main_pos : r->thm_pos;
    // The SOI is written by hand because the stored position lies behind it. For the main picture
    // this also drops the APPn segments, and the offsets in seg[] match this layout.
    w[0] = 0xFF;
    w[1] = 0xD8;
    copied = 2;
    if (size >= 2 && read_at(r, s, h, pos, w + 2, static_cast<uint32_t>(size - 2)))
      copied = static_cast<uint32_t>(size);
  }
  uint32_t fed = copied;
  if (recode) {
    uintptr_t addr = 0, block = 0;
    if (mw_mpl_get(MW_POOL_IAV, &addr, &block, JPEG_RECODE_SCRATCH) != 0 || !addr) {
      // Memory is short, the file is not at fault: it stays valid for a later feed.
      printk("fmt_exifdemux_process(): no memory for the transcode block");
      r->error = 1;
      return -1;
    }
    // A copy is changed, so the record keeps the picture's size in the file for a later feed.
    jpeg_picture_info_t d = r->pic[x];
    d.size = copied;
    int n = jpeg_transcode(w, reinterpret_cast<uint8_t*>(addr), JPEG_RECODE_SCRATCH, static_cast<uint32_t>(room), &d,
                           &r->seg[x]);
    // Released before the result is looked at, so the failing path gives the block back too.
    mw_mpl_rel(MW_POOL_IAV, block);
    if (n < 0) {
      printk("fmt_exifdemux_process() transcode fail");
      r->error = 1;
      r->valid = 0;
      return -1;
    }
    fed = static_cast<uint32_t>(n);
  }
  // The bytes already lie in the ring, so the object is told only their number: the re-coded
  // length where there was re-coding, not the size in the file. The padding afterwards aligns the
  // end as the start was aligned.
  iavobj_write_bits(o.id, fed);
  fmt_bits_pad_align(o.id, 32);
  return static_cast<int>(fed);
}

// ---- the format record ----

int exifdemux_init() {
  module_t& m = g_mod;
  if (m.initialised) {
    printk("QUVO exifdemux fmt was inited before");
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&cm);
  if (id <= 0) {
    printk("QUVO exifdemux fmt can't create mutex");
    return -1;
  }
  uintptr_t addr = 0;
  if (mw_mpl_get(POOL, &addr, &m.block, MAX_INSTANCES * 8) != 0 || !addr) {
    printk("FMT: allocate exifdemux fmt contex fail");
    return -1;
  }
  // The fields are filled in before initialised is set, because the other entry points take that
  // flag as leave to use the mutex and the slots.
  m.mutex = static_cast<ID>(id);
  m.inst = reinterpret_cast<instance_t*>(addr);
  memset(static_cast<void*>(m.inst), 0, MAX_INSTANCES * sizeof(instance_t));
  m.max = MAX_INSTANCES;
  m.initialised = 1;
  return 0;
}

int exifdemux_param(uintptr_t a, uint32_t, uintptr_t) {
  // No parameter is supported and the answer is -1 in either direction. Taking and releasing the
  // mutex only waits for a call that holds it.
  if (a && g_mod.initialised) {
    loc_mtx(g_mod.mutex);
    unl_mtx(g_mod.mutex);
  }
  return -1;
}

int exifdemux_open(mw_format_ctx_t* ctx) {
  module_t& m = g_mod;
  if (!m.initialised || !ctx || !ctx->info) return -1;
  auto* r = static_cast<mw_image_info_t*>(ctx->info);
  // The lock covers the search and the claim together, so two contexts opened at once cannot get
  // the same slot.
  loc_mtx(m.mutex);
  instance_t* in = nullptr;
  for (uint32_t i = 0; i < m.max && !in; i++)
    if (!m.inst[i].in_use) {
      in = &m.inst[i];
      in->in_use = 1;
      in->index = static_cast<int32_t>(i);
    }
  unl_mtx(m.mutex);
  if (!in) {
    printk("QUVO exifdemux fmt has too many instances");
    return -1;
  }
  // Attached before the stream is opened: if that fails, exifdemux_close still finds the slot
  // through the context and frees it.
  ctx->instance = in;
  // Only the error flag is reset. The parsed flag stays as the caller left it, and
  // exifdemux_process reads the header only when it is 0.
  r->error = 0;
  const fmt_stream_ref& s = r->p_source;
  if (!s.ops || !s.handle || !*s.handle || s.ops->open(*s.handle, r->url, u"r") != 0) {
    printk("fmt_exifdemux_open(): p_strio_new->open(%s) fail.", "");
    return -1;
  }
  return 0;
}

int exifdemux_close(mw_format_ctx_t* ctx) {
  module_t& m = g_mod;
  if (!ctx || !ctx->instance) return -1;
  auto* r = static_cast<mw_image_info_t*>(ctx->info);
  int result = 0;
  loc_mtx(m.mutex);
  const fmt_stream_ref& s = r->p_source;
  // A stream that fails to close gives -1, but the slot is freed all the same. A second close
  // finds no instance and returns -1 at the top.
  if (s.ops && s.handle && *s.handle && s.ops->close(*s.handle) != 0) {
    printk("fmt_exifdemux_close(): p_strio_new->close() fail.");
    result = -1;
  }
  auto* in = static_cast<instance_t*>(ctx->instance);
  in->index = 0;
  in->in_use = 0;
  ctx->instance = nullptr;
  unl_mtx(m.mutex);
  return result;
}

int exifdemux_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t, uintptr_t) {
  if (!ctx || !ctx->info || !ctx->instance) return -1;
  auto* r = static_cast<mw_image_info_t*>(ctx->info);
  const mw_stream_ops_t* s = r->p_source.ops;
  mw_stream_ctx_t* h = *r->p_source.handle;
  // Waits until an open or close in progress has finished. The mutex is not held during parsing
  // and feeding, so long reads do not block other contexts.
  loc_mtx(g_mod.mutex);
  unl_mtx(g_mod.mutex);
  int result = 0;
  // The header is read on the first call and its results are reused by later ones.
  if (!r->parsed) result = fmt_exifdemux_parse(r, s, h);
  // Other modes end here and serve just to read the header. The test takes the three picture
  // operations as one unbroken range of values.
  if (mode < FMT_OP_FULL_VIEW || mode > FMT_OP_SCREENNAIL) return result;
  if (!g_recoder_ready) {
    jpeg_encoder_tables_init();
    g_recoder_ready = true;
  }
  // Nothing is fed for an invalid file, yet the result can be 0, so the caller has to check valid.
  if (!r->valid) return result;
  int x = mode == FMT_OP_FULL_VIEW ? EXIF_PIC_MAIN : mode == FMT_OP_THUMB ? EXIF_PIC_THUMB : EXIF_PIC_SCREENNAIL;
  if (x == EXIF_PIC_SCREENNAIL && !r->scr_present) {
    printk("No screennail, show fullview");
    x = EXIF_PIC_MAIN;
  }
  if (feed(r, s, h, x) < 0) return -1;
  return result;
}

int exifdemux_func(uint32_t cmd, uintptr_t arg) {
  // The list carries no count; the null entry ends it.
  static constexpr const char16_t* EXTS[] = {u"THM", u"JPG", u"JPEG", nullptr};
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      auto* name = reinterpret_cast<const char16_t*>(arg);
      if (!name || !fmt_get_extension(name)) return -1;
      return fmt_accept_ext(name, EXTS);
    }
    case MW_FMT_GET_KIND: return FMT_KIND_DEMUX;
    default: printk("EXIFDEMUX fmt_exifdemux_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

const mw_format_ops_t fmt_exifdemux_rec = {exifdemux_init,  exifdemux_param,   exifdemux_param, exifdemux_open,
                                           exifdemux_close, exifdemux_process, exifdemux_func};

// Needs an open stream but neither a slot nor exifdemux_init. It parses on each call, whatever
// parsed says, and so replaces the header fields already in the record.
int fmt_exifdemux_read_header(mw_image_info_t* r) {
  if (!r || !r->p_source.ops || !r->p_source.handle || !*r->p_source.handle) return -1;
  return fmt_exifdemux_parse(r, r->p_source.ops, *r->p_source.handle);
}

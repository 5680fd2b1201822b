// Muxer timing and demux feed helpers.
#include "fmt_timing.h"

#include <cmath>
#include <cstring>

#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

// The position in this list plus 3 is the MPEG-4 sampling frequency index (48000 gives 3, 8000
// gives 11), so the order must not change and a new rate can't be slipped in between.
constexpr uint32_t AAC_RATES[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// The GOP level table: entry 0 the number of levels, entries 1 to M the level of each position.
constexpr int GOP_TABLE = 256;
// One table serves every movie record: building it for one record replaces the levels of the one
// before.
uint8_t g_gop_levels[GOP_TABLE];

uint8_t* ring_ptr(uint32_t phys) { return static_cast<uint8_t*>(dram_ptr(phys)); }

}   // namespace

uint32_t fmt_aac_freq_index(uint32_t rate) {
  for (uint32_t i = 0; i < sizeof AAC_RATES / sizeof AAC_RATES[0]; i++)
    if (AAC_RATES[i] == rate) return i + 3;
  return 0xFF;
}

// The two bytes of an AAC AudioSpecificConfig: object type 2 (LC) in the top five bits, then the
// rate index, then the channel count. 48000 Hz stereo gives 0x1000 | 3 << 7 | 2 << 3 = 0x1190. The
// rate must be in AAC_RATES, because 0xFF would spill into the object type.
uint32_t fmt_aac_config(uint32_t rate, uint32_t channels) {
  return 0x1000u | (fmt_aac_freq_index(rate) << 7 & 0xFFFF) | channels << 3;
}

// The second and third bytes of an ADTS header, with the rate index from bit 2 up: 48000 Hz gives
// 0xF94C.
uint32_t fmt_aac_adts_word(uint32_t rate) { return 0xF940u | (fmt_aac_freq_index(rate) << 2 & 0xFFFF); }

// The call with n = 0 must come first, since a lookup reads whatever the last build left. A GOP of
// 0, or one too long for the table, answers 0 and leaves the table alone.
uint32_t fmt_gop_level_table(const mw_movie_info_t* r, uint32_t n) {
  uint32_t m = r->gop_m;
  if (m == 0 || m >= GOP_TABLE) return 0;
  if (n > 0) {
    // Positions run from 1 to m, so remainder 0 means the last one. With m = 4 and no_dts_offset
    // 1, frame 4 reads entry 4 and frame 5 entry 1; otherwise the cycle runs one frame ahead and
    // frame 4 already reads entry 1.
    uint32_t k = r->no_dts_offset == 1 ? n % m : (n + 1) % m;
    return g_gop_levels[k == 0 ? m : k];
  }
  // Entry 1, the anchor, is not written by either branch below and keeps level 0 from this
  // clearing.
  memset(g_gop_levels, 0, sizeof g_gop_levels);
  if (r->gop_struct == 0) {
    g_gop_levels[0] = 1;
    for (uint32_t i = 2; i <= m; i++) g_gop_levels[i] = 1;
    return g_gop_levels[0];
  }
  // Each stride is half the one before, held at 1 or more because a zero step would keep the loops
  // below from ending.
  uint32_t s1 = m <= 1 ? 1 : m / 2, s2 = m <= 3 ? 1 : m / 4, s3 = m <= 7 ? 1 : m / 8, s4 = m <= 15 ? 1 : m / 16,
           s5 = m <= 31 ? 1 : m / 32;
  g_gop_levels[0] = m / 2 == 1 ? 1 : m / 4 == 1 ? 2 : m / 8 == 1 ? 3 : m / 16 == 1 ? 4 : 5;
  uint32_t at = 2;
  auto add = [&](uint8_t level) {
    // Stops at position m, whatever the nested loops still ask for, so a write can't leave the
    // table.
    if (at <= m) g_gop_levels[at++] = level;
  };
  // Walks the B pyramid from the top down, a middle frame before the halves around it. For m = 8
  // the strides are 4, 2, 1 and entries 1 to 8 become 0, 1, 2, 3, 3, 2, 3, 3.
  for (uint32_t i1 = s1; i1 <= m; i1 += s1) {
    if (i1 != m) add(1);
    for (uint32_t i2 = s2; i2 <= s1; i2 += s2) {
      if (i2 != s1) add(2);
      for (uint32_t i3 = s3; i3 <= s2; i3 += s3) {
        if (i3 != s2) add(3);
        for (uint32_t i4 = s4; i4 <= s3; i4 += s4) {
          if (i4 != s3) add(4);
          for (uint32_t i5 = s5; i5 <= s4; i5 += s5) {
            if (i5 != s4) add(5);
            for (uint32_t i6 = 1; i6 <= s5; i6++)
              if (i6 != s5) add(6);
          }
        }
      }
    }
  }
  return g_gop_levels[0];
}

// Extends the 30-bit stamp with the high bits of enc_pts_last and returns its distance from
// enc_pts_first, halved for fields and scaled by clock_ratio, with halves rounded away from zero.
// If the last stamp ended in 0x3FFFFFF0 and t is 0x10, one wrap is added and the new time lies
// 0x20 later. It also updates the record, so call it once per frame, in order; the frame counters
// are the caller's to advance.
int64_t fmt_mux_calc_pts(mw_movie_info_t* r, uint32_t t) {
  t &= 0x3FFFFFFFu;
  uint64_t p = r->enc_pts_last;
  uint64_t T = (p & ~uint64_t{0x3FFFFFFF}) + t;
  if (t < (p & 0x3FFFFFFFu)) T += 0x40000000u;   // the 30-bit counter wrapped
  int64_t d = static_cast<int64_t>(T - r->enc_pts_first);
  if (r->field_flag) d /= 2;
  int64_t result = d;
  if (r->clock_ratio != 1.0) {
    double x = std::fabs(static_cast<double>(d)) * 1.0 * r->clock_ratio;
    double whole = std::floor(x);
    if (x - whole >= 0.5) whole += 1;
    result = d < 0 ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
  }
  r->enc_pts_cur = T;
  double f = r->video_frame_ticks * (r->field_flag ? 2 : 1);
  uint32_t m = r->gop_m ? r->gop_m : 1;
  if (r->video_count == 0 && r->stream_kind > 1) {
    if (r->first_frame_mode == 2) {
      auto x = static_cast<uint64_t>(static_cast<double>(p - r->enc_pts_first) * 1.0 * r->clock_ratio);
      double off = r->gop_m < 2 ? static_cast<double>(x) / f : static_cast<double>(x) / (2.0 * f);
      if (r->field_flag) off /= 2;
      r->dts_offset = static_cast<int64_t>(off);
    } else if (r->no_dts_offset) {
      r->dts_offset = 0;
    } else {
      // Decoding starts m - 1 frames early to leave room for reordering: m = 4 at 3003 ticks a
      // frame gives -9009.
      r->dts_offset = -static_cast<int64_t>((r->gop_m - 1) * f);
    }
  }
  // The last stamp follows the anchor frames, so that a B-frame's earlier stamp is not taken for a
  // wrap of the counter.
  uint32_t c = r->frame_counter;
  // With m = 4 the stamp moves on at frames 0, 4, 8 when no_dts_offset is set, otherwise at 3, 7,
  // 11.
  if (r->no_dts_offset) {
    if (c % m == 0) r->enc_pts_last = T;
  } else if (c % m == m - 1) {
    r->enc_pts_last = T;
  } else if (c == 0 && r->stream_kind == 1) {
    r->enc_pts_last = static_cast<uint64_t>((r->gop_m + 1) * r->clock_ratio2);
  }
  return result;
}

uint64_t fmt_mux_calc_video_time(const mw_movie_info_t* r) {
  uint32_t c = r->video_count, m = r->gop_m;
  if (r->no_dts_offset || m == 0 || c % m == 0) return r->video_pts + r->vdts_off;
  // 24 fraction bits keep the part of a tick until after the multiplication, so rounding down
  // happens once: 3 frames of 1501.5 ticks subtract 4504, not 4503.
  auto f24 = static_cast<uint64_t>(r->video_frame_ticks * 16777216.0);
  return r->video_pts + r->vdts_off - ((f24 * m) >> 24);
}

int fmt_mux_reset_timing(mw_movie_info_t* r) {
  r->limit &= 0x7FFFFFFFu;
  r->audio_count = r->ano = r->video_count = r->vno = 0;
  // A track without a format gets the largest possible time, and its real start is never 0.
  if (r->audio_format == 0) r->audio_pts = ~uint64_t{0};
  if (r->video_fourcc == 0) r->video_pts = ~uint64_t{0};
  for (int i = 0; i < r->misc_count && i < 2; i++) r->misc[i].next = r->misc[i].count = 0;
  return 0;
}

// The result is 0 even when nothing could be padded. A write pointer of 0x1005 with align 32 gives
// 27 zeros; the modulo carries them over the ring's end to its base. The limit read here is the
// last byte itself, hence the + 1.
int fmt_bits_pad_align(int32_t obj, uint32_t align) {
  int64_t wp = iavobj_get_bits_wp(obj);
  int64_t base = iavobj_get_bits_base(obj), last = iavobj_get_bits_limit(obj);
  if (wp < 0 || base < 0 || last < base || align == 0) return 0;
  uint32_t pad = static_cast<uint32_t>(-wp) & (align - 1);
  if (pad == 0) return 0;
  uint64_t ring = static_cast<uint64_t>(last - base + 1);
  for (uint32_t i = 0; i < pad; i++)
    *ring_ptr(static_cast<uint32_t>(base + (static_cast<uint64_t>(wp - base) + i) % ring)) = 0;
  iavobj_write_bits(obj, pad);
  return 0;
}

// A failed seek sets the record's error and still answers 0, while a failed or short read answers
// -1 without setting it, so callers must look at both.
int fmt_demux_feed_thumb(mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  int e = s->seek(h, int64_t{r->thm_box_pos} + 4, 0);
  if (e < 0) {
    printk("fmt_demux_feed_thumb() p_source->seek fail %d", e);
    r->error = 1;
    return 0;
  }
  fmt_bits_pad_align(r->video_obj.id, 32);
  // Fetched after the padding, which may have moved it.
  int64_t wp = iavobj_get_bits_wp(r->video_obj.id);
  const fmt_iav_ref& o = r->video_obj;
  // In one piece at the write pointer: a picture that does not fit before the ring's end is not read.
  if (wp < o.base || wp >= o.limit || r->thm_jpeg_size == 0 || r->thm_jpeg_size > o.limit - wp ||
      s->read(h, static_cast<int32_t>(r->thm_jpeg_size), ring_ptr(static_cast<uint32_t>(wp))) !=
          static_cast<int>(r->thm_jpeg_size)) {
    printk("fmt_demux_feed_thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  iavobj_write_bits(r->video_obj.id, r->thm_jpeg_size);
  fmt_bits_pad_align(r->video_obj.id, 32);
  return 0;
}

// Returns what the read returned; a short count is not reported, so the caller must compare it
// with size.
int fmt_idx_seek_read(fmt_stream_t s, fmt_handle_t h, uint32_t pos, uint32_t size, void* buf) {
  int e = s->seek(h, pos, 0);
  if (e < 0) {
    printk("fmt_isodemux_fw_load_v() p_idx->seek fail %d", e);
    return e;
  }
  int r = s->read(h, static_cast<int32_t>(size), buf);
  if (r < 0) printk("fmt_isodemux_load_v() p_idx->read fail %d", r);
  return r;
}

int fmt_idxfile_open(mw_movie_info_t* r, uint32_t want, uint32_t* granted) {
  fmt_stream_t is = r->p_idx.ops;
  fmt_handle_t ih = r->p_idx.handle ? *r->p_idx.handle : nullptr;
  if (!is || !ih) return -1;
  if (is->set) is->set(ih, 1, want);
  char16_t name[FMT_URL_UNITS] = {};
  dmf_recording_index_name(r->url, name, FMT_URL_UNITS);
  if (is->open(ih, name, u"w+") != 0) return -1;
  uintptr_t g = want;
  if (!is->get || is->get(ih, 1, &g) != 0) g = want;
  *granted = static_cast<uint32_t>(g);
  return 0;
}

// Commits a descriptor at the object's next free slot, with its time word (the decoder reads the
// time the feeder stores there).
void fmt_demux_commit_desc(int32_t obj, const uint32_t d[4]) {
  // The slot address is taken before the write, which may move the pointer to the next slot.
  int64_t at = iavobj_get_desc_wp(obj);
  bits_info_t b{d[0], d[1], d[2], d[3]};
  iavobj_write_desc(obj, &b);
  if (at > 0) *static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(at) + 4)) = d[1];
}

int feed_misc(mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, uint32_t size, uint32_t i, uint32_t desc[4]) {
  memset(desc, 0, 16);
  if (i >= 2) return -1;
  fmt_misc_track& t = r->misc[i];
  int64_t wp = iavobj_get_bits_wp(t.obj.id);
  if (wp < 0) {
    printk("DEMUX feed_misc(): Detected run time err when feeding misc[%u]. buf %x", i, static_cast<unsigned>(wp));
    r->error = 1;
    return -1;
  }
  // For 'text' the length prefix is skipped and not fed: a 12-byte sample leaves n = 10 and a size
  // word of 0xA00. An empty sample reads nothing but still gets its descriptor.
  uint32_t n = size;
  if (t.handler == 0x74657874) {   // 'text': the sample begins with its 16-bit length
    int e = s->seek(h, 2, 1);
    if (e < 0) {
      printk("DEMUX feed_misc() p_source->seek fail %d", e);
      r->error = 1;
      return -1;
    }
    n = size >= 2 ? size - 2 : 0;
  }
  // The limit lies one past the ring, so the last byte's address is translated and then stepped by
  // one.
  intptr_t q = n ? fmt_read_stream(s, h, n, ring_ptr(static_cast<uint32_t>(wp)), ring_ptr(t.obj.base),
                                   ring_ptr(t.obj.limit - 1) + 1)
                 : 1;
  if (q <= 0) {
    printk("DEMUX feed_misc(): Detected run time err when feeding misc[%u]. ptr %x", i, static_cast<unsigned>(wp));
    r->error = 1;
    return -1;
  }
  desc[0] = t.next + 1;
  desc[1] = static_cast<uint32_t>(t.pts + t.ticks) & 0x7FFFFFFFu;
  desc[2] = static_cast<uint32_t>(wp);
  desc[3] = n << 8;
  if (n) iavobj_write_bits(t.obj.id, n);
  fmt_demux_commit_desc(t.obj.id, desc);
  return 0;
}

// Reads from the stream's current position and leaves frames_fed to the caller. With 200 bytes
// left and a frame size of 1024, it feeds 200 and the last word is 1 | 200 << 8 = 0xC801.
void fmt_auddemux_feed_frame(mw_sound_info_t* a, fmt_stream_t s, fmt_handle_t h, bool end) {
  int64_t wp = iavobj_get_bits_wp(a->audio_obj.id);
  if (wp < 0 || iavobj_get_desc_wp(a->audio_obj.id) < 0) return;
  int64_t p = s->getpos(h);
  uint64_t left = a->fsize > static_cast<uint64_t>(p) ? a->fsize - static_cast<uint64_t>(p) : 0;
  uint32_t n = left < a->frame_size ? static_cast<uint32_t>(left) : a->frame_size;
  if (n)
    fmt_read_stream(s, h, n, ring_ptr(static_cast<uint32_t>(wp)), ring_ptr(a->audio_obj.base),
                    ring_ptr(a->audio_obj.limit - 1) + 1);
  uint32_t flags = 0;
  // The last test marks a full frame that ends exactly at fsize, so the end needs no empty frame
  // after it. Setting end_mark is what stops fmt_auddemux_forward.
  if (n != a->frame_size || end || static_cast<uint64_t>(p) + n >= a->fsize) {
    flags = 1;
    a->end_mark = ~uint64_t{0};
    printk("Pure sound end");
  }
  if (n) iavobj_write_bits(a->audio_obj.id, n);
  uint32_t d[4] = {a->frames_fed, 0, static_cast<uint32_t>(wp), flags | n << 8};
  fmt_demux_commit_desc(a->audio_obj.id, d);
}

uint32_t fmt_auddemux_forward(mw_sound_info_t* a, fmt_stream_t s, fmt_handle_t h, uint32_t n) {
  if (a->frames_fed == 0 && s->seek(h, a->data_start, 0) < 0) {
    printk("fmt_auddemux_forward(): p_source->seek() fail.");
    a->error = 1;
  }
  uint32_t fed = 0;
  while (fed < n && a->end_mark != ~uint64_t{0}) {
    // fmt_auddemux_feed_frame returns silently when no descriptor is free, and the frame would be
    // counted as fed. The result can therefore be less than n.
    if (iavobj_get_desc_wp(a->audio_obj.id) < 0) break;
    fmt_auddemux_feed_frame(a, s, h, false);
    a->frames_fed++;
    fed++;
  }
  return fed;
}

void fmt_auddemux_feed_end(mw_sound_info_t* a, fmt_stream_t s, fmt_handle_t h) {
  // The audio decoder frees descriptors from its own task; a short sleep between looks.
  while (iavobj_get_desc_wp(a->audio_obj.id) < 0) {
    // Ends the wait if the object is gone, since no descriptor would come free.
    if (!iavobj_get(a->audio_obj.id)) return;
    dly_tsk(1);
  }
  fmt_auddemux_feed_frame(a, s, h, true);
}

// A write at 1000 of 600 bytes changes 24 bytes in the sector at 512 and puts the other 576 at
// 1024. The result is that of the last write, not the total, so test it for being negative rather
// than against size.
int fmt_idxfile_write(uint32_t pos, uint32_t size, const void* data, fmt_handle_t h, fmt_stream_t s) {
  if (pos % 512 == 0) {
    s->seek(h, pos, 0);
    return s->write(h, static_cast<int32_t>(size), data);
  }
  uint32_t o = pos % 512, b = pos - o;
  uintptr_t block = 0, raw = 0;
  if (mw_mpl_get(1, &block, &raw, 512) != 0) {
    printk("Fail to get mpl, size %x", 512u);
    return -1;
  }
  auto* sector = reinterpret_cast<uint8_t*>(block);
  s->seek(h, b, 0);
  int r = s->read(h, 512, sector);
  if (r < 0) {
    printk("fmt_idxfile_write(): Detect index read error");
    mw_mpl_rel(1, raw);
    return r;
  }
  uint32_t first = size < 512 - o ? size : 512 - o;
  memcpy(sector + o, data, first);
  // The read moved the position, so seek back before writing the same sector.
  s->seek(h, b, 0);
  r = s->write(h, 512, sector);
  mw_mpl_rel(1, raw);
  if (r < 0) {
    printk("fmt_idxfile_write(): Detect index write error");
    return r;
  }
  if (size > first) {
    s->seek(h, b + 512, 0);
    r = s->write(h, static_cast<int32_t>(size - first), static_cast<const uint8_t*>(data) + first);
    if (r < 0) printk("fmt_idxfile_write(): Detect index write error");
  }
  return r;
}

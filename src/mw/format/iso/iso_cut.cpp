// The ISO movie editor's cuts of one file. A cut falls on an IDR frame, at its sample's position P
// in the file. The file system splits the file there (the second piece starts with the whole
// cluster holding P, the first keeps a copy of that cluster), then K fresh clusters go in front of
// the second piece: its ftyp and a free box up to C - 4, its movie box (H bytes), a free box and
// the mdat header end at D = K x C + (P mod C), where the kept data begins as it lay. Every piece's
// tables are built from the source's, into an index file of its own in the muxer's region layout,
// before anything on the card changes; the movie box is then written from that index by the muxer's
// own box writers. A failure after the first split puts the pieces back in the reverse order: the
// inserted clusters go, the two files are combined again and the copied cluster goes.
#include "iso_cut.h"

#include <cstring>
#include <initializer_list>

#include "isodemux.h"
#include "isomux.h"
#include "msmp4mux.h"
#include "src/audio/audio.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t MAC_EPOCH_OFFSET = 2082844800u;
constexpr uint32_t WORK_BYTES = 32 * 1024;
constexpr uint32_t REGION_ALIGN = 2048;

int g_fail_at = 0, g_steps = 0;

// A card change of the cut; a test's write fault makes the chosen one fail.
bool step_fails() { return g_fail_at > 0 && ++g_steps == g_fail_at; }

using block = mw_pool_block;

// The source, parsed by the demuxer with its windows loaded.
struct source {
  mw_movie_info_t r;
  isodemux_file_ctx c;
  mw_stream_ctx_t* src;
  mw_stream_ctx_t* idx;
  bool open;
};

void close_source(source* s) {
  if (s->r.idx_mem) fmt_isodemux_release_mem(&s->c, &s->r);
  if (s->open) s->r.p_source.ops->close(s->src);
  if (s->src) mw_stream_rel_context(s->src);
  if (s->idx) mw_stream_rel_context(s->idx);
  s->src = s->idx = nullptr;
  s->open = false;
}

int open_source(source* s, const char16_t* name, const mw_stream_ops_t* ops) {
  memset(s, 0, sizeof *s);
  mw_movie_info_t& r = s->r;
  r.media_type = MW_MEDIA_MOVIE;
  mw_wstr_ncpy(r.url, name, FMT_URL_UNITS - 1);
  mw_wstr_ncpy(s->c.url, name, FMT_URL_UNITS - 1);
  s->src = mw_stream_get_context();
  s->idx = mw_stream_get_context();
  if (!s->src || !s->idx) return -1;
  r.p_source = {ops, &s->src};
  r.p_idx = {ops, &s->idx};
  r.pic_per_frame = r.gop_struct = r.gop_m = r.gop_n = 0xFF;
  r.idr_interval = 0xFF;
  r.aspect_x = r.aspect_y = 0xFF;
  if (ops->open(s->src, name, u"r") != 0) {
    fmt_say_name("iso_edit_get_target_pos(): cannot open real file %s", name);
    return -1;
  }
  s->open = true;
  // The pieces' boxes are written with the muxer's settings.
  if (!fmt_isomux_settings.initialised) {
    printk("ISO_EDIT: the muxer is not set up");
    return -1;
  }
  if (fmt_isodemux_parse(&s->c, &r, ops, s->src) != 0 || !r.valid) return -1;
  if (init_mem(&s->c, &r, 1) != 0) {
    printk("ISO_EDIT get_target_pos(): cannot do isodemux init mem");
    return -1;
  }
  return 0;
}

bool video_at(source* s, uint32_t n) {
  s->r.vno = n;
  return fmt_isodemux_v_in_window(&s->c, &s->r) || fmt_isodemux_fw_load_v(&s->c, &s->r, s->r.p_idx.ops, s->idx, 0) == 0;
}

bool audio_at(source* s, uint32_t n) {
  s->r.ano = n;
  return fmt_isodemux_a_in_window(&s->c, &s->r) || fmt_isodemux_load_a(&s->c, &s->r, s->r.p_idx.ops, s->idx) == 0;
}

bool has_sound(const source* s) { return s->r.audio_format != 0 && s->r.audio_count > 0; }

// The IDR frame at or before time t: its number, or -1.
int64_t cut_frame(source* s, uint64_t t) {
  if (time_search(&s->c, &s->r, t, 1) != 0) {
    printk("ISO_EDIT get_target_pos(): cannot do isodemux time search");
    return -1;
  }
  if (point_to_prev_frm_typ(&s->c, &s->r, 1) != 0) {
    printk("ISO_EDIT get_target_pos(): cannot do isodemux point to prev target frame type");
    return -1;
  }
  return s->r.vno;
}

// The number of sound samples stored before file position p (they stay with the piece before it).
int64_t sound_before(source* s, uint32_t p) {
  if (!has_sound(s)) return 0;
  uint32_t n = 0;
  while (n < s->r.audio_count) {
    if (!audio_at(s, n)) return -1;
    if (iso_aoff(&s->c, &s->r, n) >= p) break;
    n++;
  }
  return n;
}

// Entry k of a data track's sizes or chunk offsets (one sample a chunk), from the source's boxes.
bool misc_entry(source* s, int i, bool offset, uint32_t k, uint32_t* out) {
  uint32_t pos = offset ? s->c.misc[i].stco_pos + 16 : s->c.misc[i].stsz_pos + 20;
  uint8_t b[4];
  if (fmt_idx_seek_read(s->r.p_idx.ops, s->idx, pos + 4 * k, 4, b) != 4) return false;
  *out = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return true;
}

// The number of data track i's samples stored before file position p.
int64_t misc_before(source* s, int i, uint32_t p) {
  uint32_t n = 0, off = 0;
  for (; n < s->r.misc[i].count; n++) {
    if (!misc_entry(s, i, true, n, &off)) return -1;
    if (off >= p) break;
  }
  return n;
}

// One piece of a cut: the samples it keeps, where they lie and how its file is laid out.
struct piece {
  char16_t name[FMT_URL_UNITS];
  char16_t idx_name[FMT_URL_UNITS];
  uint32_t v0, vn, a0, an;   // first sample and count, video and sound
  uint32_t m0[2], mn[2];     // and of each data track
  uint32_t start;            // the source position of its first kept byte (its split position)
  uint32_t end;              // the end of its kept data in the source
  uint32_t H, K, R, D, S;
  int stage;   // 0 nothing on the card yet, 1 split off, 2 clusters inserted
  block* x_block;
  block* r_block;
};

// The piece's index file: region starts (each at the next multiple of 2048 strictly after the end of
// the one before) and their entries, written through a buffer.
struct region_writer {
  fmt_stream_t s;
  fmt_handle_t h;
  uint8_t* buf;
  uint32_t fill = 0, pos = 0;
  bool failed = false;
  void flush() {
    if (!fill || failed) return;
    failed = s->seek(h, pos, 0) < 0 || s->write(h, static_cast<int32_t>(fill), buf) != static_cast<int>(fill);
    pos += fill;
    fill = 0;
  }
  void at(uint32_t p) {
    flush();
    pos = p;
  }
  // The next region of the muxer's layout: it starts at the next multiple of REGION_ALIGN strictly
  // after the end of the one before; x keeps where it starts and ends.
  uint32_t next = ISOMUX_REGION_BASE;
  void region(ctx_fmt_isomux_t* x, int reg, uint32_t bytes) {
    x->region[reg] = next;
    x->wpos[reg] = next + bytes;
    at(next);
    next = ((next + bytes) / REGION_ALIGN + 1) * REGION_ALIGN;
  }
  void put(uint32_t v, bool big) {
    if (fill + 4 > WORK_BYTES) flush();
    uint8_t* d = buf + fill;
    if (big) {
      d[0] = uint8_t(v >> 24), d[1] = uint8_t(v >> 16), d[2] = uint8_t(v >> 8), d[3] = uint8_t(v);
    } else {
      memcpy(d, &v, 4);
    }
    fill += 4;
  }
};

uint32_t type_of(const char16_t* name, const mw_movie_info_t& r) {
  if (r.msmp4) return ISOMUX_MSMP4;
  const char16_t* dot = mw_wstr_rchr(name, '.');
  if (dot && mw_wstr_casecmp(dot + 1, u"MOV") == 0) return ISOMUX_MOV;
  if (dot && mw_wstr_casecmp(dot + 1, u"3GP") == 0) return ISOMUX_3GP;
  return ISOMUX_MP4;
}

// Fills the piece's muxer instance and movie record from the source and writes its tables into its
// index file (chunk offsets as the source has them: the movie box adds D - start). ends_movie: the
// piece's last group is its movie's (not so for a joined movie's first run). 0, or -1.
int build_piece(source* s, piece* p, fmt_stream_t ops, mw_stream_ctx_t* ih, uint8_t* work, bool ends_movie) {
  auto* x = static_cast<ctx_fmt_isomux_t*>(p->x_block->addr);
  auto* r = static_cast<mw_movie_info_t*>(p->r_block->addr);
  uint32_t type = type_of(p->name, s->r);
  // The MS flavour's movie box has no user data, so no maker box: a source that has its GOP and
  // display aspect only from one would become pieces that describe neither (and that the demuxer
  // judges by the GOP table and the picture size instead). Refused before anything is written.
  if (type == ISOMUX_MSMP4 && s->c.maker) {
    printk("ISO_EDIT divide_close(): the MS-MP4 source keeps its GOP in a maker box its pieces cannot hold");
    return -1;
  }
  memcpy(r, &s->r, sizeof *r);
  mw_wstr_cpy(r->url, p->name);
  r->video_count = p->vn;
  r->audio_count = p->an;
  r->idx_mem = nullptr;
  fmt_isomux_take_settings(x, type);
  // The piece keeps the source's time scale and its frame durations.
  x->time_scale = s->r.time_scale ? s->r.time_scale : 90000;
  x->alt_delta = s->r.scale == 3003 && x->time_scale == 90000;
  // The frame duration the muxer's time table gives the pieces, in their time scale: a maker box
  // whose rate makes it less than a tick (or more than the table holds) would leave pieces whose
  // table says 0 (or a truncated duration), which no reader takes, while the source is gone.
  // Refused before anything is written.
  uint64_t delta = s->r.rate ? uint64_t{x->time_scale} * s->r.scale / s->r.rate : 0;
  if (delta == 0 || delta > UINT32_MAX) {
    printk("ISO_EDIT divide_close(): the source's frame duration %u/%u is no sample delta at time scale %u", s->r.scale,
           s->r.rate, x->time_scale);
    return -1;
  }
  memcpy(x->sps, s->c.sps, s->c.sps_len < ISOMUX_PS_MAX ? s->c.sps_len : ISOMUX_PS_MAX);
  memcpy(x->pps, s->c.pps, s->c.pps_len < ISOMUX_PS_MAX ? s->c.pps_len : ISOMUX_PS_MAX);
  x->sps_len = s->c.sps_len;
  x->pps_len = s->c.pps_len;
  calendar_time cal{};
  if (QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&cal), 0) == 0)
    x->creation_time = calendar_mktime(&cal) + MAC_EPOCH_OFFSET;
  x->modification_time = x->creation_time;
  x->video_frames = p->vn;
  x->audio_frames = p->an;

  region_writer w{ops, ih, work};
  auto open_region = [&](int reg, uint32_t bytes) { w.region(x, reg, bytes); };
  bool bad = false;
  p->end = 0;
  auto keep = [&](uint32_t off, uint32_t size) {
    // A kept sample outside the piece's span would be cut off by the split.
    if (off < p->start || uint64_t{off} + size > s->r.fsize) bad = true;
    if (off + size > p->end) p->end = off + size;
  };
  open_region(ISO_R_ASIZE, 4 * p->an);
  for (uint32_t n = p->a0; n < p->a0 + p->an && !bad; n++) {
    if (!audio_at(s, n)) return -1;
    w.put(iso_asize(&s->c, &s->r, n), true);
  }
  open_region(ISO_R_AOFF, 4 * p->an);
  for (uint32_t n = p->a0; n < p->a0 + p->an && !bad; n++) {
    if (!audio_at(s, n)) return -1;
    keep(iso_aoff(&s->c, &s->r, n), iso_asize(&s->c, &s->r, n));
    w.put(iso_aoff(&s->c, &s->r, n), false);
  }
  open_region(ISO_R_VSIZE, 4 * p->vn);
  for (uint32_t n = p->v0; n < p->v0 + p->vn; n++) {
    if (!video_at(s, n)) return -1;
    w.put(iso_frame_size(iso_vword(&s->c, &s->r, n)), true);
  }
  open_region(ISO_R_VOFF, 4 * p->vn);
  for (uint32_t n = p->v0; n < p->v0 + p->vn && !bad; n++) {
    if (!video_at(s, n)) return -1;
    keep(iso_voff(&s->c, &s->r, n), iso_frame_size(iso_vword(&s->c, &s->r, n)));
    w.put(iso_voff(&s->c, &s->r, n), false);
  }
  // Sync samples renumbered from the piece's first frame (an IDR frame, so its first is 1).
  uint32_t k = 0, first_key = 0, second_key = 0, last_key = 0;
  for (uint32_t i = 0; i < s->c.key_count; i++) {
    uint32_t key = iso_key(&s->c, &s->r, i);
    if (key > p->v0 && key <= p->v0 + p->vn) {
      if (k == 0) first_key = key;
      if (k == 1) second_key = key;
      last_key = key;
      k++;
    }
  }
  if (k == 0 || first_key != p->v0 + 1) {
    printk("ISO_EDIT divide_close(): the piece does not start at a key frame");
    return -1;
  }
  uint32_t M = s->r.gop_m, G = uint32_t{s->r.gop_n} * s->r.idr_interval;
  // The demuxer takes a movie whose last group is shorter than the group its maker box gives. A source
  // whose key frames lie further apart than that reads (only its own last group is checked), but a
  // piece that ends inside one of those longer groups would not: it is not made, the source stays.
  // A joined movie's first run ends where the next begins: the joined tables judge its last group.
  if (ends_movie && p->v0 + p->vn - last_key >= G) {
    printk("ISO_EDIT divide_close(): the piece's last group of %u frames exceeds N * idr_interval %u",
           p->v0 + p->vn - last_key + 1, G);
    return -1;
  }
  x->sync_count = k;
  open_region(ISO_R_SYNC, 4 * k);
  for (uint32_t i = 0; i < s->c.key_count; i++) {
    uint32_t key = iso_key(&s->c, &s->r, i);
    if (key > p->v0 && key <= p->v0 + p->vn) w.put(key - p->v0, true);
  }
  r->no_dts_offset = k > 1 && second_key - first_key == G - M + 1;
  open_region(ISO_R_CTTS, 8 * p->vn);
  int32_t cts[256];
  for (uint32_t n = p->v0; n < p->v0 + p->vn;) {
    uint32_t m = p->v0 + p->vn - n < 256 ? p->v0 + p->vn - n : 256;
    if (fmt_isodemux_read_ctts(&s->c, &s->r, n, m, cts) != 0) {
      printk("ISO_EDIT divide_close(): cannot read the composition offsets");
      return -1;
    }
    if (n == p->v0) {
      x->first_cts = static_cast<uint32_t>(cts[0]);
      // The demuxer takes the piece's reference from its first offset and its key frames' spacing:
      // a piece it would refuse is not made (the source's offsets may be sane only at its start).
      int32_t ref = 0;
      bool no_offset = k == 1 ? p->vn % M != 0 : (second_key - first_key) % M != 0;
      if (!fmt_isodemux_comp_ref(&s->r, no_offset, x->first_cts, &ref)) {
        printk("ISO_EDIT divide_close(): the piece's composition offsets start out of range");
        return -1;
      }
    }
    for (uint32_t i = 0; i < m; i++) {
      w.put(1, true);
      w.put(static_cast<uint32_t>(cts[i]), true);
    }
    n += m;
  }
  // Data tracks: those the piece keeps samples of, in order.
  int kept = 0;
  for (int i = 0; i < s->r.misc_count && i < 2; i++) {
    if (p->mn[i] == 0) continue;
    r->misc[kept] = s->r.misc[i];
    r->misc[kept].count = p->mn[i];
    x->misc_frames[kept] = p->mn[i];
    uint32_t v = 0;
    open_region(ISO_R_MISC + 2 * kept, 4 * p->mn[i]);
    for (uint32_t n = p->m0[i]; n < p->m0[i] + p->mn[i]; n++) {
      if (!misc_entry(s, i, false, n, &v)) return -1;
      w.put(v, true);
    }
    open_region(ISO_R_MISC + 2 * kept + 1, 4 * p->mn[i]);
    for (uint32_t n = p->m0[i]; n < p->m0[i] + p->mn[i]; n++) {
      uint32_t size = 0;
      if (!misc_entry(s, i, true, n, &v) || !misc_entry(s, i, false, n, &size)) return -1;
      keep(v, size);
      w.put(v, false);
    }
    kept++;
  }
  r->misc_count = kept;
  w.flush();
  x->region_end = w.next;
  x->idx_size = w.next;
  if (w.failed || bad) {
    printk(bad ? "ISO_EDIT divide_close(): a kept sample lies outside the piece"
               : "ISO_EDIT divide_close(): cannot write correctly");
    return -1;
  }
  x->tables_in_index = 1;
  x->work = work;
  x->work_size = WORK_BYTES;
  r->p_idx = {ops, nullptr};
  return 0;
}

// The cluster size of the source's drive.
int cluster_of(const char16_t* name) {
  int c = QMP_system_cmd(0xB0000073, name[0], 0);
  return c > 0 ? c : -1;
}

// A box header (size, type) written at a position of an open file.
bool put_box_header(fmt_stream_t ops, mw_stream_ctx_t* h, uint32_t at, uint32_t size, const char* type) {
  uint8_t hdr[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  memcpy(hdr + 4, type, 4);
  return ops->seek(h, at, 0) >= 0 && ops->write(h, 8, hdr) == 8;
}

// Splits the piece off the source at its start and puts the header clusters in front of it, with
// the free box and the mdat header written (the prepare step). 0, or -1 with the stage reached.
int prepare(piece* p, const char16_t* src, uint32_t C, fmt_stream_t ops, mw_stream_ctx_t* h) {
  char text[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(p->name, text);
  FF_STAT st;
  if (ff_fstat(p->name, &st) == 0) {
    printk("ISO_EDIT divide_prepare_fout(): the temp file(*.edt) exists. deleteeeeeee!!!");
    ff_remove(p->name);
  }
  int e = step_fails() ? -1 : ff_divide(src, p->name, p->start);
  if (e < 0) {
    printk("ISO_EDIT divide_prepare_fout(): pf_divide %s fail(%d)", text, e);
    return -1;
  }
  p->stage = 1;
  p->R = p->start % C;
  if (ff_fstat(p->name, &st) != 0) return -1;
  p->S = static_cast<uint32_t>(st.size);
  uint32_t A = p->H + C;
  uint32_t Q = A % C ? C - A % C : 0;
  if (Q + p->R < 16) Q += C;
  p->K = (A + Q) / C;
  int got = step_fails() ? -1 : ff_cinsert(p->name, 0, p->K * C);
  if (got != static_cast<int>(p->K)) {
    printk("ISO_EDIT divide_prepare_fout(): pf_cinsert %s fail(%d)", text, got);
    return -1;
  }
  p->stage = 2;
  p->D = p->K * C + p->R;
  if (step_fails() || ops->open(h, p->name, u"r+") != 0) {
    printk("ISO_EDIT divide_prepare_fout(): file open %s fail(%d)", text, -1);
    return -1;
  }
  auto box = [&](uint32_t at, uint32_t size, const char* type) { return put_box_header(ops, h, at, size, type); };
  bool ok = box(p->H + C - 4, Q + p->R - 4, "free") && box(p->D - 8, p->S - p->R + 8, "mdat");
  if (ops->close(h) != 0) ok = false;
  return ok ? 0 : -1;
}

// Writes the piece's ftyp (in its open form), then its movie box over the open form's mdat header
// (the close step).
int finish(piece* p, uint32_t C, fmt_stream_t ops, mw_stream_ctx_t* h, mw_stream_ctx_t* ih) {
  auto* x = static_cast<ctx_fmt_isomux_t*>(p->x_block->addr);
  auto* r = static_cast<mw_movie_info_t*>(p->r_block->addr);
  char text[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(p->name, text);
  if (step_fails() || ops->open(h, p->name, u"r+") != 0) {
    printk("ISO_EDIT divide_close(): file open %s fail(%d)", text, -1);
    return -1;
  }
  r->p_idx = {ops, &ih};
  x->inserted = p->D - p->start;   // chunk offsets move by this (modulo 2^32)
  int e = ops->seek(h, 0, 0) < 0    ? -1
          : x->type == ISOMUX_MSMP4 ? fmt_msmp4mux_put_header(r, ops, h, C, 0)
                                    : fmt_isomux_put_header(x->type, ops, h, C, 0);
  if (!e) e = ops->seek(h, C - 4, 0) < 0 ? -1 : fmt_isomux_put_moov(x, r, ops, h, p->H);
  if (!e && ops->getpos(h) != int64_t{C} - 4 + p->H) {
    printk("ISO_EDIT divide_close(): movie box of %d bytes, %u expected", static_cast<int>(ops->getpos(h) - (C - 4)),
           p->H);
    e = -1;
  }
  if (ops->close(h) != 0) e = -1;
  r->p_idx = {ops, nullptr};
  if (e) printk("ISO_EDIT divide_close(): cannot write correctly");
  return e;
}

// Puts a piece back onto the source it was split from: its inserted clusters go, the two files are
// combined, and the source's copy of the split cluster goes (the piece's own one holds the mdat
// header written over its first bytes; the copy holds them as they were).
int put_back(piece* p, const char16_t* src, uint32_t C) {
  if (p->stage >= 2 && ff_cdelete(p->name, 0, p->K * C) != static_cast<int>(p->K)) return -1;
  if (p->stage >= 1) {
    if (ff_combine(src, p->name) < 0) return -1;
    if (p->R && ff_cdelete(src, (p->start / C + 1) * C, C) != 1) return -1;
  }
  p->stage = 0;
  return 0;
}

void remove_index(piece* p) {
  FF_STAT st;
  if (ff_fstat(p->idx_name, &st) == 0) ff_remove(p->idx_name);
}

void set_idx_name(piece* p) {
  mw_wstr_cpy(p->idx_name, p->name);
  char16_t* dot = mw_wstr_rchr(p->idx_name, '.');
  if (dot) mw_wstr_cpy(dot + 1, u"idx");
}

// Cuts the tail (from position tail_at on) off the source and removes it; put back when it cannot
// be removed. 0, or -1.
int cut_tail(const char16_t* src, const char16_t* tail, uint32_t tail_at, uint32_t C) {
  FF_STAT st;
  if (ff_fstat(tail, &st) == 0) {
    fmt_say_name("%s exist!", tail);
    if (ff_remove(tail) != 0) {
      fmt_say_name("ISO_EDIT crop_prepare_fout(): cannot remove exist file %s", tail);
      return -1;
    }
  }
  if (step_fails() || ff_divide(src, tail, tail_at) < 0) return -1;
  if (!step_fails() && ff_remove(tail) == 0) return 0;
  piece t{};
  mw_wstr_cpy(t.name, tail);
  t.start = tail_at;
  t.R = tail_at % C;
  t.stage = 1;
  put_back(&t, src, C);
  return -1;
}

// Builds the pieces' tables, then (after cutting the tail off when one is named) splits and writes
// them; a failure after the first split puts the pieces back in reverse order. pieces[0] is split
// off last (it holds the source's data start).
int cut(source* s, piece* pieces, int n, const char16_t* src, const mw_stream_ops_t* ops, const char16_t* tail,
        uint32_t tail_at) {
  int c = cluster_of(src);
  block work(WORK_BYTES);
  mw_stream_ctx_t* h = mw_stream_get_context();
  mw_stream_ctx_t* ih = mw_stream_get_context();
  if (c < 0 || !work.addr || !h || !ih) {
    printk("ISO_EDIT divide_close(): cannot get mpl");
    close_source(s);
    if (h) mw_stream_rel_context(h);
    if (ih) mw_stream_rel_context(ih);
    return -1;
  }
  auto C = static_cast<uint32_t>(c);
  // The muxer's in-memory table block: the tables are in the index, but its writers address it.
  block mem(ISOMUX_MEM_BYTES);
  if (!mem.addr) {
    printk("ISO_EDIT divide_close(): cannot get mpl");
    close_source(s);
    mw_stream_rel_context(h);
    mw_stream_rel_context(ih);
    return -1;
  }
  for (int i = 0; i < n; i++)
    static_cast<ctx_fmt_isomux_t*>(pieces[i].x_block->addr)->mem = static_cast<uint8_t*>(mem.addr);
  int built = 0;
  for (; built < n; built++) {
    piece* p = &pieces[built];
    set_idx_name(p);
    if (ops->open(ih, p->idx_name, u"w+") != 0) {
      printk("ISO_EDIT divide_close(): idxfile_open fail");
      break;
    }
    int e = build_piece(s, p, ops, ih, static_cast<uint8_t*>(work.addr), true);
    // MS-MP4's chunk tables are sized from the index: the size is taken while it is open.
    auto* r = static_cast<mw_movie_info_t*>(p->r_block->addr);
    r->p_idx = {ops, &ih};
    if (e == 0) p->H = fmt_isomux_calc_moov_size(static_cast<ctx_fmt_isomux_t*>(p->x_block->addr), r);
    r->p_idx = {ops, nullptr};
    if (ops->close(ih) != 0) e = -1;
    if (e != 0) break;
  }
  close_source(s);
  int rc = built == n && (!tail || cut_tail(src, tail, tail_at, C) == 0) ? 0 : -1;
  if (rc == 0) {
    for (int i = n - 1; i >= 0 && rc == 0; i--) rc = prepare(&pieces[i], src, C, ops, h);
    for (int i = n - 1; i >= 0 && rc == 0; i--) {
      if (ops->open(ih, pieces[i].idx_name, u"r") != 0) {
        rc = -1;
        break;
      }
      rc = finish(&pieces[i], C, ops, h, ih);
      ops->close(ih);
    }
    // What is left of the source (its old header, and its data before a crop's start) goes last.
    if (rc == 0 && (step_fails() || ff_remove(src) != 0)) {
      fmt_say_name("ISO_EDIT divide(): cannot remove garbage file %s", src);
      rc = -1;
    }
    for (int i = 0; i < n && rc != 0; i++) {
      if (put_back(&pieces[i], src, C) != 0) {
        fmt_say_name("ISO_EDIT: cannot put %s back", pieces[i].name);
        break;
      }
    }
  }
  for (int i = 0; i < n; i++) remove_index(&pieces[i]);
  mw_stream_rel_context(h);
  mw_stream_rel_context(ih);
  return rc;
}

struct cut_blocks {
  block src{sizeof(source)};
  block px[2]{block(sizeof(ctx_fmt_isomux_t)), block(sizeof(ctx_fmt_isomux_t))};
  block pr[2]{block(sizeof(mw_movie_info_t)), block(sizeof(mw_movie_info_t))};
  bool ok() const { return src.addr && px[0].addr && px[1].addr && pr[0].addr && pr[1].addr; }
};

// The media data's first byte: the first sample of either track.
uint32_t data_start(source* s) {
  video_at(s, 0);
  uint32_t v = iso_voff(&s->c, &s->r, 0);
  if (has_sound(s) && audio_at(s, 0) && iso_aoff(&s->c, &s->r, 0) < v) return iso_aoff(&s->c, &s->r, 0);
  return v;
}

// The two key frames a crop or a partial delete cuts at (the IDR frames at or before the marks, A
// the earlier), their file positions and the sound stored before each.
struct marked {
  uint32_t A, B, PA, PB;
  int64_t aa, ab;
};

// Opens the source and finds the marks' cut points; 0, -1 (the source closed) or -3 for marks on
// one key frame.
int open_marked(source* s, const char16_t* name, const mw_stream_ops_t* ops, uint64_t mark_a, uint64_t mark_b,
                const char* who, marked* k) {
  if (open_source(s, name, ops) != 0) {
    close_source(s);
    printk("ISO_EDIT %s(): get target pos fail", who);
    return -1;
  }
  int64_t ka = cut_frame(s, mark_a), kb = cut_frame(s, mark_b);
  if (ka < 0 || kb < 0) {
    close_source(s);
    printk("ISO_EDIT %s(): get target pos fail", who);
    return -1;
  }
  if (ka == kb) {
    printk("ISO_EDIT %s(): vno_a = vno_b = %d", who, static_cast<int>(ka));
    close_source(s);
    return -3;
  }
  k->A = static_cast<uint32_t>(ka < kb ? ka : kb), k->B = static_cast<uint32_t>(ka < kb ? kb : ka);
  bool ok = video_at(s, k->A);
  k->PA = ok ? iso_voff(&s->c, &s->r, k->A) : 0;
  ok = ok && video_at(s, k->B);
  k->PB = ok ? iso_voff(&s->c, &s->r, k->B) : 0;
  k->aa = ok ? sound_before(s, k->PA) : -1;
  k->ab = ok ? sound_before(s, k->PB) : -1;
  if (k->aa < 0 || k->ab < 0) {
    close_source(s);
    return -1;
  }
  return 0;
}

}   // namespace

int iso_cut_timeline(const char16_t* name, const mw_stream_ops_t* ops, iso_timeline* t) {
  block b(sizeof(source));
  auto* s = static_cast<source*>(b.addr);
  if (!s) return -1;
  int rc = open_source(s, name, ops);
  if (rc == 0) edt_timeline_of(s->r, t);
  close_source(s);
  return rc;
}

void iso_cut_fail_at(int step) {
  g_fail_at = step;
  g_steps = 0;
}

bool iso_edit_temp_name(const char16_t* source, const char16_t* tag, char16_t* out) {
  mw_wstr_ncpy(out, source, FMT_URL_UNITS - 1);
  out[FMT_URL_UNITS - 1] = 0;
  const char16_t* base = mw_wstr_rchr(out, '\\');
  char16_t* dot = mw_wstr_chr(base ? base : out, '.');
  if (!dot || dot - (base ? base + 1 : out) < 4) return false;
  for (int i = 0; i < 4; i++) dot[i - 4] = tag[i];
  return true;
}

bool iso_edit_tail_name(const char16_t* temp, char16_t* out) {
  mw_wstr_ncpy(out, temp, FMT_URL_UNITS - 5);
  out[FMT_URL_UNITS - 5] = 0;
  char16_t* base = mw_wstr_rchr(out, '\\');
  base = base ? base + 1 : out;
  char16_t* dot = mw_wstr_chr(base, '.');
  if (!dot || dot == base) return false;
  *base = 'U';
  mw_wstr_cpy(dot + 1, u"edt");
  return true;
}

int iso_divide(uint64_t mark, const char16_t* src_name, const char16_t* left, const char16_t* right,
               const mw_stream_ops_t* ops) {
  char a[FMT_URL_UNITS * 3] = {}, b[FMT_URL_UNITS * 3] = {}, c[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(src_name, a);
  mw_wstr_to_str(left, b);
  mw_wstr_to_str(right, c);
  printk("iso_divide: %d %s %s %s", static_cast<int>(mark), a, b, c);
  g_steps = 0;
  cut_blocks m;
  if (!m.ok()) {
    printk("ISO_EDIT divide(): Cannot get mpl from HEAP");
    return -1;
  }
  auto* s = static_cast<source*>(m.src.addr);
  if (open_source(s, src_name, ops) != 0) {
    close_source(s);
    printk("ISO_EDIT divide(): get target pos fail");
    return -1;
  }
  int64_t k = cut_frame(s, mark);
  if (k < 0 || !video_at(s, static_cast<uint32_t>(k))) {
    close_source(s);
    printk("ISO_EDIT divide(): get target pos fail");
    return -1;
  }
  // A cut on the first frame, or on the second (every frame a key frame), leaves a left piece of
  // at most one frame.
  if (k <= 1) {
    close_source(s);
    return -3;
  }
  auto K = static_cast<uint32_t>(k);
  uint32_t P = iso_voff(&s->c, &s->r, K);
  int64_t ano = sound_before(s, P);
  if (ano < 0) {
    close_source(s);
    return -1;
  }
  piece pieces[2] = {};
  mw_wstr_cpy(pieces[0].name, left);
  mw_wstr_cpy(pieces[1].name, right);
  pieces[0].v0 = 0, pieces[0].vn = K;
  pieces[1].v0 = K, pieces[1].vn = s->r.video_count - K;
  pieces[0].a0 = 0, pieces[0].an = static_cast<uint32_t>(ano);
  pieces[1].a0 = static_cast<uint32_t>(ano), pieces[1].an = has_sound(s) ? s->r.audio_count - pieces[1].a0 : 0;
  for (int i = 0; i < s->r.misc_count && i < 2; i++) {
    int64_t m = misc_before(s, i, P);
    if (m < 0) {
      close_source(s);
      return -1;
    }
    pieces[0].m0[i] = 0, pieces[0].mn[i] = static_cast<uint32_t>(m);
    pieces[1].m0[i] = static_cast<uint32_t>(m), pieces[1].mn[i] = s->r.misc[i].count - static_cast<uint32_t>(m);
  }
  pieces[0].start = data_start(s);
  pieces[1].start = P;
  for (int i = 0; i < 2; i++) pieces[i].x_block = &m.px[i], pieces[i].r_block = &m.pr[i];
  if (cut(s, pieces, 2, src_name, ops, nullptr, 0) != 0) {
    fmt_say_name("ISO_EDIT divide(): divide close %s fail", src_name);
    return -1;
  }
  return 0;
}

int iso_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* src_name, const char16_t* temp,
             const mw_stream_ops_t* ops) {
  char a[FMT_URL_UNITS * 3] = {}, b[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(src_name, a);
  mw_wstr_to_str(temp, b);
  printk("iso_crop: %d %d %s %s", static_cast<int>(mark_a), static_cast<int>(mark_b), a, b);
  g_steps = 0;
  cut_blocks m;
  if (!m.ok()) return -1;
  auto* s = static_cast<source*>(m.src.addr);
  marked k{};
  int rc = open_marked(s, src_name, ops, mark_a, mark_b, "crop", &k);
  if (rc != 0) return rc;
  uint32_t A = k.A, B = k.B, PA = k.PA, PB = k.PB;
  int64_t aa = k.aa, ab = k.ab;
  char16_t tail[FMT_URL_UNITS] = {};
  if (!iso_edit_tail_name(temp, tail)) {
    close_source(s);
    return -1;
  }
  piece p{};
  mw_wstr_cpy(p.name, temp);
  p.v0 = A, p.vn = B - A;
  p.a0 = static_cast<uint32_t>(aa), p.an = static_cast<uint32_t>(ab - aa);
  for (int i = 0; i < s->r.misc_count && i < 2; i++) {
    int64_t ma = misc_before(s, i, PA), mb = misc_before(s, i, PB);
    if (ma < 0 || mb < 0) {
      close_source(s);
      return -1;
    }
    p.m0[i] = static_cast<uint32_t>(ma), p.mn[i] = static_cast<uint32_t>(mb - ma);
  }
  p.start = PA;
  p.x_block = &m.px[0], p.r_block = &m.pr[0];
  // Everything from B's key frame on is cut off as the tail and removed first.
  if (cut(s, &p, 1, src_name, ops, tail, PB) != 0) {
    printk("ISO_EDIT crop(): crop prepare fout fail");
    return -1;
  }
  return 0;
}

// ---- merge ----

namespace {

// The audio silent frame a merge fills the first movie's sound gap with, as the file stores it
// (without an ADTS header).
struct silent_fill {
  uint32_t n = 0, size = 0;
  const uint8_t* bytes = nullptr;
  bool loaded = false;
  // A data track shorter than the first movie's pictures: its last sample repeated fill_n times
  // after the silent frames (so the second movie's samples keep their times).
  static constexpr uint32_t FILL_MAX = 1024;
  uint32_t fill_n[2] = {}, fill_size[2] = {};
  uint8_t fill[2][FILL_MAX] = {};
  uint32_t appended() const { return n * size + fill_n[0] * fill_size[0] + fill_n[1] * fill_size[1]; }
  // Where track t's fillers start, counted from the silent frames' start.
  uint32_t fill_at(int t) const { return n * size + (t == 1 ? fill_n[0] * fill_size[0] : 0); }
  ~silent_fill() {
    if (loaded) audio_silent_bs_release();
  }
};

// The end of a movie's last picture (the frame-to-time conversion gives the end of frame n).
uint64_t video_end(const mw_movie_info_t& r) {
  return r.video_count ? fmt_video_frame_to_ticks(&r, r.video_count - 1) : 0;
}

// The silent frames for A's gap (its sound ends before its picture): none for PCM, nor when the
// audio module has no frame for the sound's type.
void load_silence(source* a, silent_fill* f) {
  if (!has_sound(a)) return;
  // The end of its last picture against the end of its last sound frame.
  uint64_t ve = video_end(a->r);
  int64_t aft = fmt_audio_frames_to_ticks(&a->r, 1), ae = fmt_audio_frames_to_ticks(&a->r, a->r.audio_count);
  if (aft <= 0 || ae < 0 || ve <= static_cast<uint64_t>(ae)) return;
  uint64_t n = (ve - static_cast<uint64_t>(ae)) / static_cast<uint64_t>(aft);
  if (!n) return;
  uint32_t tag = a->r.audio_format;
  uint8_t type = tag == 0x11 ? 0x60 : tag == 1 ? 0x00 : 0x20;
  uint32_t ch = a->r.audio_channels;
  uint8_t code = ch == 1 ? 0 : ch == 2 ? 1 : ch == 6 ? 2 : 0xFF;
  if (code == 0xFF) printk("iso_merge(): audio cannot generate channel %d silent bs.", static_cast<int>(ch));
  audio_silent_req q{0, type, code, a->r.audio_rate};
  int got = code == 0xFF || type == 0x00 || audio_silent_bs_alloc() != 0 ? -1 : audio_silent_bs_load(&q);
  if (got <= 0) {
    if (type != 0x00 && code != 0xFF) audio_silent_bs_release();
    printk("iso_merge(): get audio silent bs fail. Type 0x%x, freq %d, channel %d", type,
           static_cast<int>(a->r.audio_rate), static_cast<int>(code));
    return;
  }
  f->loaded = true;
  const uint8_t* b = audio_silent_bs_buffer();
  uint32_t size = static_cast<uint32_t>(got), skip = 0;
  if (type == 0x20 && size > 7 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0) skip = (b[1] & 1) ? 7 : 9;
  printk("iso_merge(): get audio silent bs success. Type 0x%x, freq %d, channel %d, addr 0x%x, size 0x%x", type,
         static_cast<int>(a->r.audio_rate), static_cast<int>(code), static_cast<unsigned>(q.buffer), size);
  if (skip >= size) return;
  f->bytes = b + skip;
  f->size = size - skip;
  f->n = static_cast<uint32_t>(n);
}

// A run of one source's samples kept in a joined movie (a merge's two movies, a partial delete's
// head and tail), its chunk offsets moved by shift; the first run may be followed by silent frames
// stored from silent_at on.
struct run {
  source* s;
  uint32_t v0, vn, a0, an, shift;
  uint32_t m0[2], mn[2];   // each data track's samples
};

// The joined movie's tables into its index file, the runs one after the other. The offsets are
// final (the muxer adds nothing). The record and the settings are the first run's source's.
int build_joined(const run* runs, int n_runs, piece* p, const silent_fill& f, uint32_t silent_at, fmt_stream_t ops,
                 mw_stream_ctx_t* ih, uint8_t* work) {
  auto* x = static_cast<ctx_fmt_isomux_t*>(p->x_block->addr);
  auto* r = static_cast<mw_movie_info_t*>(p->r_block->addr);
  source* first = runs[0].s;
  p->v0 = runs[0].v0, p->vn = runs[0].vn, p->a0 = runs[0].a0, p->an = runs[0].an;
  p->start = 0;
  memset(p->mn, 0, sizeof p->mn);
  if (build_piece(first, p, ops, ih, work, false) != 0) return -1;
  uint32_t vn = 0, an = f.n, k = 0, last_key = 0;
  for (int j = 0; j < n_runs; j++) {
    const source* s = runs[j].s;
    for (uint32_t i = 0; i < s->c.key_count; i++) {
      uint32_t key = iso_key(&s->c, &s->r, i);
      if (key > runs[j].v0 && key <= runs[j].v0 + runs[j].vn) k++, last_key = vn + key - runs[j].v0;
    }
    vn += runs[j].vn;
    an += runs[j].an;
  }
  // The demuxer checks the joined movie's last group against the group of its maker box (the first
  // run's): the groups before it may be longer, as they were in their sources.
  uint32_t G = uint32_t{first->r.gop_n} * first->r.idr_interval;
  if (vn - last_key >= G) {
    printk("ISO_EDIT merge_close(): the joined movie's last group of %u frames exceeds N * idr_interval %u",
           vn - last_key + 1, G);
    return -1;
  }
  r->video_count = vn;
  r->audio_count = an;
  x->video_frames = vn;
  x->audio_frames = an;
  r->misc_count = 0;
  region_writer w{ops, ih, work};
  auto sounds = [&](bool offsets) {
    for (int j = 0; j < n_runs; j++) {
      const run& u = runs[j];
      for (uint32_t n = u.a0; n < u.a0 + u.an; n++) {
        if (!audio_at(u.s, n)) return false;
        w.put(offsets ? iso_aoff(&u.s->c, &u.s->r, n) + u.shift : iso_asize(&u.s->c, &u.s->r, n), !offsets);
      }
      for (uint32_t i = 0; j == 0 && i < f.n; i++) w.put(offsets ? silent_at + i * f.size + u.shift : f.size, !offsets);
    }
    return true;
  };
  auto pictures = [&](bool offsets) {
    for (int j = 0; j < n_runs; j++) {
      const run& u = runs[j];
      for (uint32_t n = u.v0; n < u.v0 + u.vn; n++) {
        if (!video_at(u.s, n)) return false;
        uint32_t v = iso_vword(&u.s->c, &u.s->r, n);
        w.put(offsets ? iso_voff(&u.s->c, &u.s->r, n) + u.shift : iso_frame_size(v), !offsets);
      }
    }
    return true;
  };
  w.region(x, ISO_R_ASIZE, 4 * an);
  if (!sounds(false)) return -1;
  w.region(x, ISO_R_AOFF, 4 * an);
  if (!sounds(true)) return -1;
  w.region(x, ISO_R_VSIZE, 4 * vn);
  if (!pictures(false)) return -1;
  w.region(x, ISO_R_VOFF, 4 * vn);
  if (!pictures(true)) return -1;
  // Sync samples: each run's, numbered after the runs before it.
  x->sync_count = k;
  w.region(x, ISO_R_SYNC, 4 * k);
  uint32_t before = 0;
  for (int j = 0; j < n_runs; j++) {
    const run& u = runs[j];
    for (uint32_t i = 0; i < u.s->c.key_count; i++) {
      uint32_t key = iso_key(&u.s->c, &u.s->r, i);
      if (key > u.v0 && key <= u.v0 + u.vn) w.put(key - u.v0 + before, true);
    }
    before += u.vn;
  }
  w.region(x, ISO_R_CTTS, 8 * vn);
  int32_t cts[256];
  for (int j = 0; j < n_runs; j++) {
    const run& u = runs[j];
    for (uint32_t n = u.v0; n < u.v0 + u.vn;) {
      uint32_t m = u.v0 + u.vn - n < 256 ? u.v0 + u.vn - n : 256;
      if (fmt_isodemux_read_ctts(&u.s->c, &u.s->r, n, m, cts) != 0) {
        printk("ISO_EDIT merge_close(): cannot read the composition offsets");
        return -1;
      }
      for (uint32_t i = 0; i < m; i++) {
        w.put(1, true);
        w.put(static_cast<uint32_t>(cts[i]), true);
      }
      n += m;
    }
  }
  // Data tracks: each run's samples, the first run's followed by its fillers.
  int tracks = first->r.misc_count < 2 ? first->r.misc_count : 2;
  for (int t = 0; t < tracks; t++) {
    uint32_t total = f.fill_n[t];
    for (int j = 0; j < n_runs; j++) total += runs[j].mn[t];
    r->misc[t] = first->r.misc[t];
    r->misc[t].count = total;
    x->misc_frames[t] = total;
    for (int offsets = 0; offsets < 2; offsets++) {
      w.region(x, ISO_R_MISC + 2 * t + offsets, 4 * total);
      for (int j = 0; j < n_runs; j++) {
        const run& u = runs[j];
        for (uint32_t n = u.m0[t]; n < u.m0[t] + u.mn[t]; n++) {
          uint32_t v = 0;
          if (!misc_entry(u.s, t, offsets != 0, n, &v)) return -1;
          w.put(offsets ? v + u.shift : v, !offsets);
        }
        for (uint32_t i = 0; j == 0 && i < f.fill_n[t]; i++)
          w.put(offsets ? silent_at + f.fill_at(t) + i * f.fill_size[t] + u.shift : f.fill_size[t], !offsets);
      }
    }
  }
  r->misc_count = tracks;
  w.flush();
  x->region_end = w.next;
  x->idx_size = w.next;
  if (w.failed) {
    printk("ISO_EDIT merge_close(): cannot write correctly");
    return -1;
  }
  return 0;
}

// The fillers of A's data tracks shorter than its pictures: the gap to its video end over the
// track's sample delta, its last sample's bytes. false when a sample cannot be read or is too large
// to repeat here.
bool load_fillers(source* a, silent_fill* f) {
  uint64_t ve = video_end(a->r);
  for (int t = 0; t < a->r.misc_count && t < 2; t++) {
    const fmt_misc_track& m = a->r.misc[t];
    if (!m.ticks || !m.count) continue;
    uint64_t end = uint64_t{m.count - 1} * m.ticks;
    if (ve <= end) continue;
    uint32_t size = 0, off = 0;
    if (!misc_entry(a, t, false, m.count - 1, &size) || !misc_entry(a, t, true, m.count - 1, &off)) return false;
    if (size > silent_fill::FILL_MAX || a->r.p_source.ops->seek(a->src, off, 0) < 0 ||
        a->r.p_source.ops->read(a->src, static_cast<int32_t>(size), f->fill[t]) != static_cast<int>(size))
      return false;
    f->fill_n[t] = static_cast<uint32_t>((ve - end) / m.ticks);
    f->fill_size[t] = size;
  }
  return true;
}

// The joined movie's tables in its index file and the layout of its header clusters: the movie
// box is sized on a first pass (its size does not depend on the offsets), which gives the number K
// of clusters inserted in front and so the runs' shifts (runs_for(K, runs) fills the two runs);
// the second pass writes the tables with them. 0, -1, or -7 when the index file cannot be made.
template <typename RunsFor>
int joined_tables(piece* p, uint32_t C, uint32_t R, const silent_fill& f, uint32_t silent_at, fmt_stream_t ops,
                  mw_stream_ctx_t* ih, uint8_t* work, RunsFor runs_for) {
  for (int pass = 0; pass < 2; pass++) {
    run runs[2];
    runs_for(p->K, runs);
    if (ops->open(ih, p->idx_name, u"w+") != 0) {
      printk("ISO_EDIT merge_close(): idxfile_open fail 0 %u", 0u);
      return -7;
    }
    int rc = build_joined(runs, 2, p, f, silent_at, ops, ih, work);
    auto* r = static_cast<mw_movie_info_t*>(p->r_block->addr);
    r->p_idx = {ops, &ih};
    // The muxer keeps the boxes' sizes it works out for the writing: sized again on the final tables.
    uint32_t H = rc == 0 ? fmt_isomux_calc_moov_size(static_cast<ctx_fmt_isomux_t*>(p->x_block->addr), r) : 0;
    if (rc == 0 && pass == 1 && H != p->H) {
      printk("ISO_EDIT merge_close(): movie box of %u bytes, %u expected", H, p->H);
      rc = -1;
    }
    if (rc == 0 && pass == 0) {
      p->H = H;
      uint32_t A = p->H + C, Q = A % C ? C - A % C : 0;
      if (Q + R < 16) Q += C;
      p->K = (A + Q) / C;
      p->R = R;
      p->D = p->K * C + R + 8;
    }
    r->p_idx = {ops, nullptr};
    if (ops->close(ih) != 0) rc = -1;
    if (rc != 0) return rc;
  }
  return 0;
}

// The merge's card changes, undone in reverse order from the stage reached.
struct merge_stages {
  const char16_t *a, *b, *result;
  char16_t bdata[FMT_URL_UNITS];
  uint32_t C, a_len, a_split, b_split, joined_at, K;
  int stage;   // 1 A extended, 2 A split, 3 B split, 4 joined, 5 clusters inserted
};

void undo_merge(merge_stages* m) {
  piece p{};
  if (m->stage >= 5 && ff_cdelete(m->result, 0, m->K * m->C) != static_cast<int>(m->K)) return;
  if (m->stage >= 4 && ff_divide(m->result, m->bdata, m->joined_at) < 0) return;
  if (m->stage >= 3) {
    mw_wstr_cpy(p.name, m->bdata);
    p.start = m->b_split;
    p.R = m->b_split % m->C;
    p.stage = 1;
    if (put_back(&p, m->b, m->C) != 0) return;
  }
  if (m->stage >= 2) {
    mw_wstr_cpy(p.name, m->result);
    p.start = m->a_split;
    p.R = m->a_split % m->C;
    p.stage = 1;
    if (put_back(&p, m->a, m->C) != 0) return;
  }
  // A back to its old length: what was appended goes with the tail split off at its old end.
  if (m->stage >= 1 && ff_divide(m->a, m->bdata, m->a_len) >= 0) ff_remove(m->bdata);
  m->stage = 0;
}

// Appends the silent frames to A's end. 0, or -1.
int extend_a(const char16_t* a, const silent_fill& f, fmt_stream_t ops, mw_stream_ctx_t* h) {
  if (!f.appended()) return 0;
  if (step_fails() || ops->open(h, a, u"r+") != 0) {
    fmt_say_name("ISO_EDIT merge_prepare_fout: file open %s fail(-1)", a);
    return -1;
  }
  bool ok = ops->seek(h, 0, 2) >= 0;
  for (uint32_t i = 0; ok && i < f.n; i++)
    ok = ops->write(h, static_cast<int32_t>(f.size), f.bytes) == static_cast<int>(f.size);
  for (int t = 0; t < 2; t++)
    for (uint32_t i = 0; ok && i < f.fill_n[t]; i++)
      ok = ops->write(h, static_cast<int32_t>(f.fill_size[t]), f.fill[t]) == static_cast<int>(f.fill_size[t]);
  if (ops->close(h) != 0) ok = false;
  if (!ok) fmt_say_name("ISO_EDIT merge_prepare_fout: file write %s fail(-1)", a);
  return ok ? 0 : -1;
}

uint32_t size_of(const char16_t* name) {
  FF_STAT st;
  return ff_fstat(name, &st) == 0 ? static_cast<uint32_t>(st.size) : 0;
}

// Whether the 8 bytes before the movie's data are its mdat header (the split is made there).
bool mdat_before(source* s, uint32_t at) {
  uint8_t b[8];
  if (at < 8 || s->r.p_source.ops->seek(s->src, at - 8, 0) < 0 || s->r.p_source.ops->read(s->src, 8, b) != 8)
    return false;
  return memcmp(b + 4, "mdat", 4) == 0;
}

}   // namespace

int iso_merge(const char16_t* a_name, const char16_t* b_name, const char16_t* result, const mw_stream_ops_t* ops) {
  char ta[FMT_URL_UNITS * 3] = {}, tb[FMT_URL_UNITS * 3] = {}, tr[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(a_name, ta);
  mw_wstr_to_str(b_name, tb);
  mw_wstr_to_str(result, tr);
  printk("iso_merge: %s %s %s", ta, tb, tr);
  g_steps = 0;
  cut_blocks m;
  block bsrc(sizeof(source));
  if (!m.ok() || !bsrc.addr) return -1;
  auto* a = static_cast<source*>(m.src.addr);
  auto* b = static_cast<source*>(bsrc.addr);
  if (open_source(a, a_name, ops) != 0) {
    fmt_say_name("iso_merge(): cannot open real file %s", a_name);
    close_source(a);
    return -1;
  }
  silent_fill f;
  load_silence(a, &f);
  if (open_source(b, b_name, ops) != 0) {
    fmt_say_name("iso_merge(): cannot open real file %s", b_name);
    close_source(a);
    close_source(b);
    return -1;
  }
  int c = cluster_of(a_name);
  uint32_t dA = data_start(a), dB = data_start(b);
  // The data tracks join track by track: the same tracks of the same sample delta, their samples
  // stored in the media data (none before it, which the splits would cut off).
  bool tracks_join = a->r.misc_count == b->r.misc_count && load_fillers(a, &f);
  for (int t = 0; tracks_join && t < a->r.misc_count && t < 2; t++) {
    uint32_t oa = 0, ob = 0;
    tracks_join = a->r.misc[t].handler == b->r.misc[t].handler && a->r.misc[t].ticks == b->r.misc[t].ticks &&
                  (!a->r.misc[t].count || (misc_entry(a, t, true, 0, &oa) && oa >= dA)) &&
                  (!b->r.misc[t].count || (misc_entry(b, t, true, 0, &ob) && ob >= dB));
  }
  // Movies this join cannot take join in the database.
  if (c < 0 || !tracks_join || !mdat_before(a, dA) || dB == 0 || a->r.time_scale != b->r.time_scale ||
      a->r.msmp4 != b->r.msmp4) {
    close_source(a);
    close_source(b);
    return c < 0 ? -1 : -7;
  }
  auto C = static_cast<uint32_t>(c);
  merge_stages st{};
  st.a = a_name, st.b = b_name, st.result = result, st.C = C;
  if (!iso_edit_tail_name(b_name, st.bdata)) {
    close_source(a);
    close_source(b);
    return -1;
  }
  st.a_len = static_cast<uint32_t>(a->r.fsize);
  st.a_split = dA - 8;
  st.b_split = dB;
  uint32_t R = st.a_split % C, R2 = dB % C;
  uint32_t S = st.a_len + f.appended() - (st.a_split - R);
  uint32_t E = S % C ? C - S % C : 0;
  uint32_t b_data = static_cast<uint32_t>(b->r.fsize) - (dB - R2);

  // The joined tables first, with the movie box's size: nothing on the card changes before.
  piece p{};
  mw_wstr_cpy(p.name, result);
  p.x_block = &m.px[0], p.r_block = &m.pr[0];
  set_idx_name(&p);
  block work(WORK_BYTES), mem(ISOMUX_MEM_BYTES);
  mw_stream_ctx_t* h = mw_stream_get_context();
  mw_stream_ctx_t* ih = mw_stream_get_context();
  int rc = work.addr && mem.addr && h && ih ? 0 : -1;
  if (rc == 0) static_cast<ctx_fmt_isomux_t*>(p.x_block->addr)->mem = static_cast<uint8_t*>(mem.addr);
  if (rc == 0)
    rc = joined_tables(&p, C, R, f, st.a_len, ops, ih, static_cast<uint8_t*>(work.addr), [&](uint32_t K, run* runs) {
      runs[0] = {a,
                 0,
                 a->r.video_count,
                 0,
                 has_sound(a) ? a->r.audio_count : 0,
                 K * C + R + 8 - dA,
                 {0, 0},
                 {a->r.misc[0].count, a->r.misc[1].count}};
      runs[1] = {b,
                 0,
                 b->r.video_count,
                 0,
                 has_sound(b) ? b->r.audio_count : 0,
                 K * C + S + E + R2 - dB,
                 {0, 0},
                 {b->r.misc[0].count, b->r.misc[1].count}};
    });
  close_source(a);
  close_source(b);
  uint32_t Q4 = p.D - 8 - (p.H + C - 4);   // the free box between the movie box and the mdat header
  auto fail = [&](const char* text, const char16_t* name) {
    fmt_say_name(text, name);
    return -1;
  };
  if (rc == 0) {
    st.stage = f.appended() ? 1 : 0;
    rc = extend_a(a_name, f, ops, h);
  }
  if (rc == 0) {
    st.stage = 1;
    if (size_of(result)) {
      printk("ISO_EDIT merge_prepare_fout(): the temp file(*.edt) exists. deleteeeeeee!!!");
      ff_remove(result);
    }
    rc = step_fails() || ff_divide(a_name, result, st.a_split) < 0
             ? fail("ISO_EDIT merge_prepare_fout: pf_divide %s fail(-1)", a_name)
             : 0;
  }
  if (rc == 0) {
    st.stage = 2;
    if (size_of(st.bdata)) {
      fmt_say_name("%s exist!", st.bdata);
      ff_remove(st.bdata);
    }
    rc = step_fails() || ff_divide(b_name, st.bdata, dB) < 0
             ? fail("ISO_EDIT merge_prepare_fout: pf_divide %s fail(-1)", b_name)
             : 0;
  }
  if (rc == 0) {
    st.stage = 3;
    st.joined_at = S + E;
    rc = step_fails() || ff_combine(result, st.bdata) < 0
             ? fail("ISO_EDIT merge_prepare_fout: pf_combine %s fail(-1)", result)
             : 0;
  }
  if (rc == 0) {
    st.stage = 4;
    st.K = p.K;
    rc = step_fails() || ff_cinsert(result, 0, p.K * C) != static_cast<int>(p.K)
             ? fail("ISO_EDIT merge_prepare_fout: pf_cinsert %s fail(-1)", result)
             : 0;
  }
  if (rc == 0) {
    st.stage = 5;
    auto box = [&](uint32_t at, uint32_t size, const char* type) { return put_box_header(ops, h, at, size, type); };
    if (step_fails() || ops->open(h, result, u"r+") != 0) {
      rc = fail("ISO_EDIT merge_prepare_fout: file open %s fail(-1)", result);
    } else {
      bool ok = box(p.H + C - 4, Q4, "free") && box(p.D - 8, (S - R) + E + b_data, "mdat");
      if (ops->close(h) != 0 || !ok) rc = -1;
    }
  }
  if (rc == 0) {
    // The offsets in the index are final.
    p.start = p.D;
    if (ops->open(ih, p.idx_name, u"r") != 0) rc = -1;
    if (rc == 0) {
      rc = finish(&p, C, ops, h, ih);
      ops->close(ih);
    }
    if (rc != 0) printk("ISO_EDIT merge(): cannot merge_close");
  }
  // The old headers of A and B go last.
  if (rc == 0 && (step_fails() || ff_remove(b_name) != 0))
    rc = fail("ISO_EDIT merge(): cannot remove garbage file %s", b_name);
  if (rc == 0 && (step_fails() || ff_remove(a_name) != 0)) {
    rc = fail("ISO_EDIT merge(): cannot remove garbage file %s", a_name);
    // B's old header is gone: B cannot be put back whole, the result stands as it is.
    st.stage = 0;
  }
  if (rc == -1 && st.stage) undo_merge(&st);
  remove_index(&p);
  if (h) mw_stream_rel_context(h);
  if (ih) mw_stream_rel_context(ih);
  return rc;
}

// ---- partial delete ----

namespace {

// A partial delete's card changes, undone in reverse order from the stage reached.
struct pdel_stages {
  const char16_t *file, *result;
  char16_t tail[FMT_URL_UNITS], middle[FMT_URL_UNITS];
  uint32_t C, head_at, a_at, b_at, joined_at, K;
  int stage;   // 1 tail split, 2 middle split, 3 head split, 4 joined, 5 clusters inserted
};

// Puts the piece 'name' split off 'onto' at position at back onto it.
int put_back_at(const char16_t* name, const char16_t* onto, uint32_t at, uint32_t C) {
  piece p{};
  mw_wstr_cpy(p.name, name);
  p.start = at;
  p.R = at % C;
  p.stage = 1;
  return put_back(&p, onto, C);
}

void undo_pdel(pdel_stages* m) {
  if (m->stage >= 5 && ff_cdelete(m->result, 0, m->K * m->C) != static_cast<int>(m->K)) return;
  if (m->stage >= 4 && ff_divide(m->result, m->tail, m->joined_at) < 0) return;
  if (m->stage >= 3 && put_back_at(m->result, m->file, m->head_at, m->C) != 0) return;
  if (m->stage >= 2 && put_back_at(m->middle, m->file, m->a_at, m->C) != 0) return;
  if (m->stage >= 1) put_back_at(m->tail, m->file, m->b_at, m->C);
  m->stage = 0;
}

// The name of the deleted middle: the tail's name with "V" for its first character.
bool middle_name(const char16_t* tail, char16_t* out) {
  mw_wstr_cpy(out, tail);
  char16_t* base = mw_wstr_rchr(out, '\\');
  base = base ? base + 1 : out;
  if (!*base) return false;
  *base = 'V';
  return true;
}

}   // namespace

int iso_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* file, const char16_t* result,
                       const mw_stream_ops_t* ops) {
  char tf[FMT_URL_UNITS * 3] = {}, tr[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(file, tf);
  mw_wstr_to_str(result, tr);
  printk("iso_partial_delete: %d %d %s %s", static_cast<int>(mark_a), static_cast<int>(mark_b), tf, tr);
  g_steps = 0;
  cut_blocks m;
  if (!m.ok()) return -1;
  auto* s = static_cast<source*>(m.src.addr);
  marked k{};
  int mrc = open_marked(s, file, ops, mark_a, mark_b, "partial_del", &k);
  if (mrc != 0) return mrc;
  // The head before A's key frame keeps at least that frame.
  if (k.A == 0) {
    printk("ISO_EDIT partial_del(): vno_a = vno_b = %d", 0);
    close_source(s);
    return -3;
  }
  uint32_t A = k.A, B = k.B, PA = k.PA, PB = k.PB;
  int64_t aa = k.aa, ab = k.ab;
  uint32_t dA = data_start(s);
  int c = cluster_of(file);
  pdel_stages st{};
  st.file = file, st.result = result;
  // Data tracks are not carried over a deleted interval here.
  if (c < 0 || s->r.misc_count || !mdat_before(s, dA) || PA <= dA || PB <= PA || !iso_edit_tail_name(result, st.tail) ||
      !middle_name(st.tail, st.middle)) {
    close_source(s);
    return -1;
  }
  auto C = static_cast<uint32_t>(c);
  st.C = C, st.head_at = dA - 8, st.a_at = PA, st.b_at = PB;
  uint32_t R = st.head_at % C, RB = PB % C;
  // The head (from the mdat header's cluster to A's key frame) and the tail (from B's key frame's
  // cluster to the end) as the splits will leave them.
  uint32_t S = PA - (st.head_at - R), E = S % C ? C - S % C : 0;
  uint32_t T = static_cast<uint32_t>(s->r.fsize) - (PB - RB);
  uint32_t an = has_sound(s) ? s->r.audio_count : 0;
  piece p{};
  mw_wstr_cpy(p.name, result);
  p.x_block = &m.px[0], p.r_block = &m.pr[0];
  set_idx_name(&p);
  block work(WORK_BYTES), mem(ISOMUX_MEM_BYTES);
  mw_stream_ctx_t* h = mw_stream_get_context();
  mw_stream_ctx_t* ih = mw_stream_get_context();
  int rc = work.addr && mem.addr && h && ih ? 0 : -1;
  if (rc == 0) static_cast<ctx_fmt_isomux_t*>(p.x_block->addr)->mem = static_cast<uint8_t*>(mem.addr);
  silent_fill none;
  if (rc == 0)
    rc = joined_tables(&p, C, R, none, 0, ops, ih, static_cast<uint8_t*>(work.addr), [&](uint32_t K, run* runs) {
      runs[0] = {s, 0, A, 0, static_cast<uint32_t>(aa), K * C + R + 8 - dA, {0, 0}, {0, 0}};
      runs[1] = {s,
                 B,
                 s->r.video_count - B,
                 static_cast<uint32_t>(ab),
                 an - static_cast<uint32_t>(ab),
                 K * C + S + E + RB - PB,
                 {0, 0},
                 {0, 0}};
    });
  if (rc == -7) rc = -1;
  close_source(s);
  auto fail = [&](const char* text, const char16_t* name) {
    fmt_say_name(text, name);
    return -1;
  };
  auto split = [&](const char16_t* from, const char16_t* piece_name, uint32_t at, int stage) {
    if (size_of(piece_name)) {
      fmt_say_name("%s exist!", piece_name);
      ff_remove(piece_name);
    }
    if (step_fails() || ff_divide(from, piece_name, at) < 0)
      return fail("ISO_EDIT partial_del_prepare_fout(): pf_divide %s fail(-1)", from);
    st.stage = stage;
    return 0;
  };
  if (rc == 0) rc = split(file, st.tail, PB, 1);
  if (rc == 0) rc = split(file, st.middle, PA, 2);
  if (rc == 0) rc = split(file, result, st.head_at, 3);
  if (rc == 0) {
    st.joined_at = S + E;
    rc = step_fails() || ff_combine(result, st.tail) < 0
             ? fail("ISO_EDIT partial_del_prepare_fout(): pf_combine %s fail(-1)", result)
             : 0;
  }
  if (rc == 0) {
    st.stage = 4;
    st.K = p.K;
    rc = step_fails() || ff_cinsert(result, 0, p.K * C) != static_cast<int>(p.K)
             ? fail("ISO_EDIT partial_del_prepare_fout(): pf_cinsert %s fail(-1)", result)
             : 0;
  }
  if (rc == 0) {
    st.stage = 5;
    if (step_fails() || ops->open(h, result, u"r+") != 0) {
      rc = fail("ISO_EDIT partial_del_prepare_fout(): file open %s fail(-1)", result);
    } else {
      bool hdr = put_box_header(ops, h, p.H + C - 4, p.D - 8 - (p.H + C - 4), "free") &&
                 put_box_header(ops, h, p.D - 8, (S - R) + E + T, "mdat");
      if (ops->close(h) != 0 || !hdr) rc = -1;
    }
  }
  if (rc == 0) {
    p.start = p.D;   // the offsets in the index are final
    if (ops->open(ih, p.idx_name, u"r") != 0) rc = -1;
    if (rc == 0) {
      rc = finish(&p, C, ops, h, ih);
      ops->close(ih);
    }
    if (rc != 0) printk("ISO_EDIT partial_del(): partial_del_close fail");
  }
  // The deleted middle and the file's old header go last.
  if (rc == 0 && (step_fails() || ff_remove(st.middle) != 0))
    rc = fail("ISO_EDIT partial_del(): cannot remove garbage file %s", st.middle);
  if (rc == 0 && (step_fails() || ff_remove(file) != 0)) {
    rc = fail("ISO_EDIT partial_del(): cannot remove garbage file %s", file);
    st.stage = 0;   // the middle is gone: the file cannot be put back whole
  }
  if (rc == -1 && st.stage) undo_pdel(&st);
  remove_index(&p);
  if (h) mw_stream_rel_context(h);
  if (ih) mw_stream_rel_context(ih);
  return rc;
}

// The AVI editor's cuts of one file: divide in two at the IDR frame at or before a mark, crop to the
// IDR frames at or before two marks. Frame data never moves: the file system splits the file at a
// chunk header (the piece starts with the whole cluster holding it, the first part keeps a copy),
// and the muxer's close puts whole clusters of header area in front of the piece that end exactly at
// its first chunk, so the copied cluster's leading bytes are covered by the standard indexes. Every
// piece's tables are built from the source's, into an index file in the muxer's region layout,
// before anything on the card changes. A failure after the first split puts the pieces back in the
// reverse order: the inserted clusters go, the files are combined again and the copy goes.
#include "aviedit_cut.h"

#include <cstring>

#include "avidemux.h"
#include "avimux.h"
#include "iso/iso_cut.h"
#include "src/audio/audio.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t WORK_BYTES = 64 * 1024;
constexpr uint32_t REGION_ALIGN = 2048;
constexpr uint32_t SIZE_MASK = 0x7FFFFFFFu;
constexpr uint32_t AVIH_TOTAL_FRAMES = 48;   // RIFF, LIST "hdrl", the "avih" chunk header, four words

int g_fail_at = 0, g_steps = 0;
uint32_t g_index_room = 0;   // a test's index file: the bytes it takes (0: what the card takes)
// The editor's RIFF limit in megabytes (all ones: never): an output without a kept split whose data
// passes it gets an AVIX part of its own.
uint32_t g_riff_limit_mb = 0xFFFFFFFFu;

// A card change of the cut; a test's write fault makes the chosen one fail.
bool step_fails() { return g_fail_at > 0 && ++g_steps == g_fail_at; }

bool exists(const char16_t* name) {
  FF_STAT st;
  return ff_fstat(name, &st) == 0;
}

uint32_t le_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

using pool_mem = mw_pool_block;

// The source, parsed, with a second stream on it for its tables.
struct source {
  mw_movie_info_t r;
  avidemux_file_ctx c;
  mw_stream_ctx_t* src;
  mw_stream_ctx_t* idx;
  bool open;
};

void close_source(source* s) {
  if (s->r.idx_mem) fmt_avidemux_release_mem(&s->c, &s->r);
  if (s->open) s->r.p_source.ops->close(s->src);
  if (s->src) mw_stream_rel_context(s->src);
  if (s->idx) mw_stream_rel_context(s->idx);
  s->src = s->idx = nullptr;
  s->open = false;
}

// Opens and parses the file; with windows, its index memory too (for the time search).
int open_source(source* s, const char16_t* name, const mw_stream_ops_t* ops, bool windows) {
  memset(static_cast<void*>(s), 0, sizeof *s);
  mw_movie_info_t& r = s->r;
  r.media_type = MW_MEDIA_MOVIE;
  mw_wstr_ncpy(r.url, name, FMT_URL_UNITS - 1);
  mw_wstr_ncpy(s->c.url, name, FMT_URL_UNITS - 1);
  s->src = mw_stream_get_context();
  s->idx = mw_stream_get_context();
  if (!s->src || !s->idx) return -1;
  r.p_source = {ops, &s->src};
  r.p_idx = {ops, &s->idx};
  if (ops->open(s->src, name, u"r") != 0) {
    fmt_say_name("avi_edit_get_target_pos(): couldn't open file %s", name);
    r.error = 1;
    return -1;
  }
  s->open = true;
  if (fmt_avidemux_parse(&s->c, &r, ops, s->src) != 0 || !r.valid || !r.video_count || !s->c.video_ix) return -1;
  if (windows && fmt_avidemux_init_mem(&s->c, &r, 1) != 0) {
    printk("avi_edit_get_target_pos(): fmt_avidemux_init_mem() failed");
    return -1;
  }
  return 0;
}

// The IDR frame at or before time t: its number, or -1.
int64_t cut_frame(source* s, uint64_t t) {
  if (fmt_avidemux_time_search(&s->c, &s->r, t, 1) != 0) {
    printk("avi_edit_get_target_pos(): fmt_avidemux_time_search() failed");
    return -1;
  }
  if (fmt_avidemux_prev_frame(&s->c, &s->r, 1) != 0) {
    printk("avi_edit_get_target_pos(): fmt_avidemux_point_to_prev_target_frame_type() failed");
    return -1;
  }
  return s->r.vno;
}

// One table of the source read through a window of 4 KB: entries of 8 bytes (an index's offset and
// size, little-endian) or 4 (a big-endian word of the key list or the composition table).
struct table {
  source* s;
  uint32_t pos, width, count;
  uint8_t buf[4096];
  uint32_t first = 1, held = 0;   // the entries in buf
  bool at(uint32_t k, uint32_t* a, uint32_t* b = nullptr) {
    if (k >= count) return false;
    uint32_t per = sizeof buf / width;
    if (held == 0 || k < first || k >= first + held) {
      first = k / per * per;
      held = count - first < per ? count - first : per;
      if (fmt_idx_seek_read(s->r.p_source.ops, s->src, pos + first * width, held * width, buf) !=
          static_cast<int>(held * width)) {
        held = 0;
        return false;
      }
    }
    const uint8_t* e = buf + (k - first) * width;
    if (width == 4) {
      *a = uint32_t{e[0]} << 24 | uint32_t{e[1]} << 16 | uint32_t{e[2]} << 8 | e[3];
    } else {
      *a = le_at(e);
      if (b) *b = le_at(e + 4);
    }
    return true;
  }
};

// The source's streams with chunks: 0 video, 1 sound, 2 and 3 the data streams.
constexpr int STREAMS = 2 + AVIMUX_MISC_MAX;
constexpr int REGION_OF[STREAMS] = {AVI_R_VIDEO, AVI_R_AUDIO, AVI_R_MISC, AVI_R_MISC + 1};

uint32_t stream_ix(const source* s, int k) {
  switch (k) {
    case 0: return s->c.video_ix;
    case 1: return s->r.audio_format ? s->c.audio_ix : 0;
    default: return k - 2 < s->r.misc_count ? s->c.misc_ix[k - 2] : 0;
  }
}
uint32_t stream_count(const source* s, int k) {
  switch (k) {
    case 0: return s->r.video_count;
    case 1: return s->r.audio_format ? s->r.audio_count : 0;
    default: return k - 2 < s->r.misc_count ? s->r.misc[k - 2].count : 0;
  }
}

table index_of(source* s, int k) { return table{s, stream_ix(s, k) + 32, 8, stream_count(s, k), {}}; }

// The source position of a stream's chunk k (its chunk header), or 0.
uint32_t chunk_at(source* s, table& t, uint32_t k) {
  uint32_t off = 0;
  return t.at(k, &off) ? s->r.movi_pos + off - 8 : 0;
}

// The chunks of stream k whose headers lie before position p.
uint32_t chunks_before(source* s, int k, uint32_t p) {
  table t = index_of(s, k);
  uint32_t n = 0;
  while (n < t.count && chunk_at(s, t, n) < p) n++;
  return n;
}

// A run of one source's chunks a piece keeps: each stream's chunks [from, from + n), stored in the
// source from start (a chunk header) to end, and where start lies in the piece (counted from its
// first chunk).
struct span {
  source* s;
  uint32_t from[STREAMS], n[STREAMS];
  uint32_t start, end, out;
};

// One piece of a cut: the runs it keeps (a second one joined behind the first), where it is split
// off its source (its first run's start) and how far it got on the card.
struct piece {
  char16_t name[FMT_URL_UNITS];
  char16_t idx_name[FMT_URL_UNITS];
  span run[2];
  int runs;
  uint32_t start, end;   // the first run's span: the split position and the end of its data
  uint32_t lead, K;
  int stage;   // 0 nothing on the card yet, 1 split off, 2 clusters inserted
  mw_movie_info_t* r;
  avimux_instance_t* x;
  // A merge's fillers behind the first run, per stream (the silent sound chunks, a data stream's
  // last sample repeated): how many, the sample's size, where the first lies (counted from the
  // piece's first chunk).
  uint32_t fill_n[STREAMS], fill_size[STREAMS], fill_out[STREAMS];
  // The source's AVIX parts the piece keeps, where they lie in the source: a piece that begins at its
  // source's first frame keeps the parts of its first run (its first RIFF ends where the source's
  // did); every other part becomes a JUNK chunk.
  uint32_t keep[AVIMUX_AVIX_MAX];
  uint32_t n_keep;
  // A new AVIX part past the editor's RIFF limit: where the first key frame's chunk past it lies
  // (counted from the piece's first chunk, before the cluster of room that goes in front of it; 0
  // none), the frames and sound chunks before it, and whether that cluster is in the piece file.
  uint32_t split, split_video, split_audio;
  int room;   // 0 none, 1 inserted, 2 the bytes in front of the chunk moved into it
  uint32_t count(int k) const { return run[0].n[k] + (runs > 1 ? run[1].n[k] : 0) + fill_n[k]; }
  bool keeps(uint32_t part) const {
    for (uint32_t i = 0; i < n_keep; i++)
      if (keep[i] == part) return true;
    return false;
  }
};

// The parts of the source's split that lie in the piece's first run, when it starts at the source's
// first frame.
void keep_split(piece* p, const uint32_t* parts, uint32_t n_parts) {
  p->n_keep = 0;
  const span& u = p->run[0];
  if (u.from[0] != 0) return;
  for (uint32_t i = 0; i < n_parts && p->n_keep < AVIMUX_AVIX_MAX; i++)
    if (parts[i] >= u.start && parts[i] + 24 <= u.end) p->keep[p->n_keep++] = parts[i];
}

// A filler chunk of stream k: a silent sound chunk is "01wb", its size rounded up to 4, the frame
// and zeros; a data sample is padded to an even size as the muxer stores it.
uint32_t fill_chunk_bytes(int k, uint32_t size) { return 8 + (k == 1 ? (size + 3) & ~3u : size + (size & 1)); }

// The piece's record and muxer instance from its first source's, its tables into its index file
// (open as ih): entries rebased on the piece's first chunk, key frames renumbered from its first
// frame (each run starts at an IDR frame). A piece that keeps no split of its source starts an AVIX
// part at its first key frame past the editor's RIFF limit: the chunks from there on lie a cluster
// (C bytes) further on, behind the JUNK and AVIX headers that fill it.
int build_piece(piece* p, const mw_stream_ops_t* ops, mw_stream_ctx_t* ih, uint8_t* work, uint32_t C) {
  source* s = p->run[0].s;
  mw_movie_info_t* r = p->r;
  avimux_instance_t* x = p->x;
  memcpy(static_cast<void*>(r), &s->r, sizeof *r);
  mw_wstr_cpy(r->url, p->name);
  r->idx_mem = nullptr;
  r->error = 0;
  r->video_count = p->count(0);
  r->audio_count = p->count(1);
  for (int i = 0; i < r->misc_count && i < AVIMUX_MISC_MAX; i++) r->misc[i].count = p->count(2 + i);
  fmt_avimux_stamp_now(r);
  memset(static_cast<void*>(x), 0, sizeof *x);
  x->insert = 1;
  x->priv = 1;
  x->edit = 1;
  x->riff_limit_mb = 0xFFFFFFFFu;
  x->name_set = s->c.inam;
  x->software_set = s->c.isft;
  memcpy(x->name, s->c.inam_text, AVI_NAME_BYTES);
  memcpy(x->software, s->c.isft_text, AVI_SOFTWARE_BYTES);
  if (s->r.comment_pos && s->r.comment_len)
    fmt_idx_seek_read(ops, s->src, s->r.comment_pos,
                      s->r.comment_len < AVI_COMMENT_BYTES ? s->r.comment_len : AVI_COMMENT_BYTES, x->comment);
  x->info_len = fmt_avimux_info_len(x);
  x->thumb_size = s->r.thm_box_size;
  x->f = 90000.0 * r->scale / r->rate;
  x->a = r->audio_format && r->audio_rate ? 90000.0 * r->frmsz_a / r->audio_rate : 1.0;
  x->work = work;
  x->work_size = WORK_BYTES;
  x->lead = p->lead;
  // The kept parts where the muxer's close finds them (counted from the piece's first chunk), with
  // the frames before each.
  for (uint32_t i = 0; i < p->n_keep; i++) {
    avimux_avix_t& a = x->avix[x->avix_count++];
    a.pos = p->keep[i] - p->run[0].start + p->run[0].out;
    a.video = chunks_before(s, 0, p->keep[i]);
    a.audio = stream_ix(s, 1) ? chunks_before(s, 1, p->keep[i]) : 0;
  }
  for (int i = 0; i < r->misc_count && i < AVIMUX_MISC_MAX; i++) {
    uint8_t id[4] = {};
    fmt_idx_seek_read(ops, s->src, s->c.misc_ix[i] + 16, 4, id);   // the standard index's chunk id
    x->misc_code[i] = uint32_t{id[0]} << 24 | uint32_t{id[1]} << 16 | uint32_t{id[2]} << 8 | id[3];
  }

  uint32_t fill = 0, wpos = 0, next = AVIMUX_IDX_REGIONS;
  bool failed = false;
  auto flush = [&] {
    if (fill && !failed)
      failed = (g_index_room && wpos + fill > g_index_room) || ops->seek(ih, wpos, 0) < 0 ||
               ops->write(ih, static_cast<int32_t>(fill), work) != static_cast<int>(fill);
    wpos += fill;
    fill = 0;
  };
  auto region = [&](int reg, uint32_t bytes) {
    flush();
    x->region[reg] = wpos = next;
    x->wpos[reg] = next + bytes;
    next = (next + bytes) / REGION_ALIGN * REGION_ALIGN + REGION_ALIGN;
  };
  auto put = [&](uint32_t v, bool big) {
    if (fill + 4 > WORK_BYTES) flush();
    uint8_t* d = work + fill;
    for (int k = 0; k < 4; k++) d[k] = uint8_t(big ? v >> (24 - 8 * k) : v >> (8 * k));
    fill += 4;
  };
  uint32_t* most[STREAMS] = {&x->max_video, &x->max_audio, &x->max_misc[0], &x->max_misc[1]};
  const bool may_split = p->n_keep == 0 && g_riff_limit_mb != 0xFFFFFFFFu;
  p->split = p->split_video = p->split_audio = 0;
  // An entry of the chunk at 'out' (counted from the piece's first chunk), the split's room past it.
  auto entry = [&](int k, uint32_t out, uint32_t size) {
    if (k == 0 && may_split && !p->split && !(size & ~SIZE_MASK) &&
        uint64_t{out} + 12 > uint64_t{g_riff_limit_mb} << 20)
      p->split = out;
    bool after = p->split && out >= p->split;
    if (k == 0 && !after) p->split_video++;
    if (k == 1 && !after) p->split_audio++;
    put(out + 12 + (after ? C : 0), false);
    put(size, false);
  };
  for (int k = 0; k < STREAMS; k++) {
    if (!stream_ix(s, k)) continue;
    region(REGION_OF[k], 8 * p->count(k));
    for (int j = 0; j < p->runs; j++) {
      const span& u = p->run[j];
      table t = index_of(u.s, k);
      for (uint32_t e = u.from[k]; e < u.from[k] + u.n[k]; e++) {
        uint32_t off = 0, size = 0;
        if (!t.at(e, &off, &size)) return -1;
        uint32_t at = u.s->r.movi_pos + off - 8;
        // A kept chunk outside its run would be cut off by the split.
        if (at < u.start || uint64_t{at} + 8 + (size & SIZE_MASK) > u.end) {
          printk("avi_edit_divide_close_fout1(): a chunk outside its piece");
          return -1;
        }
        entry(k, at - u.start + u.out, size);
        if ((size & SIZE_MASK) > *most[k]) *most[k] = size & SIZE_MASK;
      }
      for (uint32_t i = 0; j == 0 && i < p->fill_n[k]; i++)
        entry(k, p->fill_out[k] + i * fill_chunk_bytes(k, p->fill_size[k]), p->fill_size[k]);
    }
  }
  if (p->split) {
    // The part's "RIFF" ends the cluster of room, right in front of the split's chunk.
    avimux_avix_t& a = x->avix[x->avix_count++];
    a.pos = p->split + C - 24;
    a.video = p->split_video;
    a.audio = p->split_audio;
  }
  x->video_frames = p->count(0);
  x->audio_frames = p->count(1);
  for (int i = 0; i < AVIMUX_MISC_MAX; i++) x->misc_frames[i] = p->count(2 + i);
  // Key frames of each run, renumbered from its first frame (an IDR frame) after the runs before.
  uint32_t kept = 0;
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) region(AVI_R_KEYS, 4 * kept);
    for (int j = 0, before = 0; j < p->runs; before += static_cast<int>(p->run[j].n[0]), j++) {
      const span& u = p->run[j];
      table keys{u.s, u.s->c.keys_pos, 4, static_cast<uint32_t>(u.s->c.key_count), {}};
      bool first = true;
      for (uint32_t i = 0; i < keys.count; i++) {
        uint32_t k = 0;
        if (!keys.at(i, &k)) return -1;
        if (k <= u.from[0] || k > u.from[0] + u.n[0]) continue;
        if (first && k != u.from[0] + 1) {
          printk("avi_edit_divide_close_fout1(): the piece does not start at a key frame");
          return -1;
        }
        first = false;
        if (pass == 0)
          kept++;
        else
          put(k - u.from[0] + static_cast<uint32_t>(before), true);
      }
    }
  }
  x->key_count = static_cast<int32_t>(kept);
  region(AVI_R_PTS, 4 * p->count(0));
  for (int j = 0; j < p->runs; j++) {
    const span& u = p->run[j];
    table cts{u.s, u.s->c.cts_pos, 4, u.s->r.video_count, {}};
    for (uint32_t e = u.from[0]; e < u.from[0] + u.n[0]; e++) {
      uint32_t v = 0;
      if (!cts.at(e, &v)) return -1;
      put(v, true);
    }
  }
  flush();
  x->region_end = x->idx_size = next;
  return failed ? -7 : kept == 0 ? -1 : 0;
}

int cluster_of(const char16_t* name) {
  int c = QMP_system_cmd(0xB0000073, name[0], 0);
  return c > 0 ? c : -1;
}

// The piece split off the source at its start (the prepare step); 0, or -1.
int split_off(piece* p, const char16_t* src, uint32_t C, const char* who) {
  if (exists(p->name)) {
    printk("%s: the temp file(*.edt) exists. deleteeeeeee!!!", who);
    if (ff_remove(p->name) != 0) return -1;
  }
  int e = step_fails() ? -1 : ff_divide(src, p->name, p->start);
  if (e < 0) {
    char text[FMT_URL_UNITS * 3] = {};
    mw_wstr_to_str(p->name, text);
    printk("%s: pf_divide %s failed(errnum %d)", who, text, e);
    return -1;
  }
  p->stage = 1;
  p->lead = p->start % C;
  return 0;
}

// A split input's AVIX headers inside a piece's runs become one JUNK chunk of 16 zero bytes, so that
// the piece reads as one RIFF (its indexes name every chunk from its first "movi").
int cover_avix(piece* p, const mw_stream_ops_t* ops, mw_stream_ctx_t* h, const uint32_t* parts, uint32_t n_parts) {
  bool opened = false;
  for (int j = 0; j < p->runs; j++) {
    const span& u = p->run[j];
    for (uint32_t i = 0; i < n_parts; i++) {
      if (parts[i] < u.start || parts[i] + 24 > u.end || (j == 0 && p->keeps(parts[i]))) continue;
      if (!opened && (step_fails() || ops->open(h, p->name, u"r+") != 0)) {
        fmt_say_name("avi_edit_divide_prepare_fout(): opening file %s failed(errnum -1)", p->name);
        return -1;
      }
      opened = true;
      static const uint8_t junk[24] = {'J', 'U', 'N', 'K', 16};
      if (ops->seek(h, parts[i] - u.start + u.out + p->lead, 0) < 0 || ops->write(h, 24, junk) != 24) {
        fmt_say_name("avi_edit_divide_prepare_fout(): seeking file %s failed(errnum -1)", p->name);
        ops->close(h);
        return -1;
      }
    }
  }
  if (opened && ops->close(h) != 0) {
    fmt_say_name("avi_edit_divide_prepare_fout(): closing file %s failed(errnum -1)", p->name);
    return -1;
  }
  return 0;
}

// n bytes of the open file from one place to another (not overlapping), through the work buffer.
bool copy_bytes(const mw_stream_ops_t* ops, mw_stream_ctx_t* h, uint32_t from, uint32_t to, uint32_t n, uint8_t* work) {
  for (uint32_t done = 0; done < n;) {
    auto k = static_cast<int32_t>(n - done < WORK_BYTES ? n - done : WORK_BYTES);
    if (ops->seek(h, from + done, 0) < 0 || ops->read(h, k, work) != k || ops->seek(h, to + done, 0) < 0 ||
        ops->write(h, k, work) != k)
      return false;
    done += static_cast<uint32_t>(k);
  }
  return true;
}

// The piece's cluster of room for its new AVIX part (build_piece): a cluster inserted at the
// cluster boundary in front of the split's chunk, the bytes between that boundary and the chunk
// moved back in front of it, and the cluster's worth from there on written as a JUNK chunk and the
// part's "RIFF", "AVIX", "LIST" and "movi" (their sizes come with the close). The chunk and
// everything behind it lie one cluster further on.
int make_room(piece* p, const mw_stream_ops_t* ops, mw_stream_ctx_t* h, uint32_t C, uint8_t* work) {
  if (!p->split) return 0;
  uint32_t P = p->split + p->lead, f = P / C * C, d = P - f;
  if (step_fails() || ff_cinsert(p->name, f, C) != 1) {
    fmt_say_name("avi_edit_divide_close_fout2(): pf_cinsert %s failed(errnum -1)", p->name);
    return -1;
  }
  p->room = 1;
  if (step_fails() || ops->open(h, p->name, u"r+") != 0) {
    fmt_say_name("avi_edit_divide_close_fout2(): couldn't open file %s.", p->name);
    return -1;
  }
  p->room = 2;
  bool ok = copy_bytes(ops, h, f + C, f, d, work) && ops->seek(h, P, 0) >= 0;
  uint8_t junk[8] = {'J', 'U', 'N', 'K'};
  for (int k = 0; k < 4; k++) junk[4 + k] = uint8_t((C - 32) >> (8 * k));
  ok = ok && ops->write(h, 8, junk) == 8;
  memset(work, 0, WORK_BYTES);
  for (uint32_t left = C - 32; ok && left;) {
    uint32_t n = left < WORK_BYTES ? left : WORK_BYTES;
    ok = ops->write(h, static_cast<int32_t>(n), work) == static_cast<int>(n);
    left -= n;
  }
  static const uint8_t head[24] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', 'X',
                                   'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'};
  ok = ok && ops->write(h, 24, head) == 24;
  if (ops->close(h) != 0) ok = false;
  if (!ok) printk("avi_edit_update_fout2_header(): Detect write error.");
  return ok ? 0 : -1;
}

// The cluster of room taken out again (the piece's header area already gone): the bytes in front of
// the split's chunk back where they were, then the cluster deleted.
int undo_room(piece* p, const mw_stream_ops_t* ops, mw_stream_ctx_t* h, uint32_t C, uint8_t* work) {
  if (!p->room) return 0;
  uint32_t P = p->split + p->lead, f = P / C * C, d = P - f;
  if (d && p->room == 2) {
    if (ops->open(h, p->name, u"r+") != 0) return -1;
    bool ok = copy_bytes(ops, h, f, f + C, d, work);
    if (ops->close(h) != 0 || !ok) return -1;
  }
  if (ff_cdelete(p->name, f, C) != 1) return -1;
  p->room = 0;
  return 0;
}

// The piece's header area, standard indexes and thumbnail box (the close step, as fout2 closes:
// one RIFF, or two with a new split).
int finish(piece* p, const mw_stream_ops_t* ops, mw_stream_ctx_t* h, mw_stream_ctx_t* ih, const uint8_t* thumb,
           uint32_t thumb_bytes) {
  mw_movie_info_t* r = p->r;
  if (step_fails() || ops->open(h, p->name, u"r+") != 0) {
    fmt_say_name("avi_edit_divide_close_fout2(): couldn't open file %s.", p->name);
    return -1;
  }
  int64_t L = ops->getlength(h);
  if (L < p->lead) {
    ops->close(h);
    return -1;
  }
  r->p_source = {ops, &h};
  r->p_idx = {ops, &ih};
  bool open = true;
  p->x->lead = p->lead;
  int e = step_fails() ? -1 : fmt_avimux_finish(p->x, r, static_cast<uint64_t>(L) - p->lead, 0, &open);
  p->K = p->x->inserted_clusters;
  if (p->K || p->lead == 0) p->stage = 2;
  if (!e && open && thumb_bytes) {
    // The header in front of its JUNK is as long as the source's: the box lies where it did.
    uint32_t at = fmt_avimux_header_bytes(r, p->x->info_len) + 4;
    e = ops->seek(h, at, 0) < 0 ||
                ops->write(h, static_cast<int32_t>(thumb_bytes), thumb) != static_cast<int>(thumb_bytes)
            ? -1
            : 0;
  }
  if (!e && open && p->split) {
    // With a new split the main header's total frames are the first RIFF's.
    uint8_t n[4];
    for (int k = 0; k < 4; k++) n[k] = uint8_t(p->split_video >> (8 * k));
    if (ops->seek(h, AVIH_TOTAL_FRAMES, 0) < 0 || ops->write(h, 4, n) != 4) {
      printk("avi_edit_update_fout2_header(): Detect write error.");
      e = -1;
    }
  }
  if (open && ops->close(h) != 0) {
    fmt_say_name("avi_edit_divide_close_fout2(): couldn't close file %s.", p->name);
    e = -1;
  }
  r->p_source = {ops, nullptr};
  r->p_idx = {ops, nullptr};
  return e;
}

// Puts a piece back onto the source it was split from: its inserted clusters go, the two files are
// combined, and one copy of the split cluster goes: the piece's own first cluster when the piece
// was written over its first bytes, else (keep_first) the source's copy, which a join wrote over.
int put_back(piece* p, const char16_t* src, uint32_t C, bool keep_first = false, const mw_stream_ops_t* ops = nullptr,
             mw_stream_ctx_t* h = nullptr, uint8_t* work = nullptr) {
  if (p->stage >= 2 && p->K && ff_cdelete(p->name, 0, p->K * C) != static_cast<int>(p->K)) return -1;
  if (p->room && undo_room(p, ops, h, C, work) != 0) return -1;
  if (p->stage >= 1) {
    if (ff_combine(src, p->name) < 0) return -1;
    uint32_t copy = keep_first ? p->start / C * C : (p->start / C + 1) * C;
    if (p->lead && ff_cdelete(src, copy, C) != 1) return -1;
  }
  p->stage = 0;
  return 0;
}

void set_idx_name(piece* p) {
  mw_wstr_cpy(p->idx_name, p->name);
  char16_t* dot = mw_wstr_rchr(p->idx_name, '.');
  if (dot) mw_wstr_cpy(dot + 1, u"idx");
}

// The positions of a split input's AVIX parts ("RIFF" of each), at most max.
uint32_t avix_parts(source* s, uint32_t* parts, uint32_t max) {
  uint32_t n = 0;
  for (uint64_t at = s->c.riff_size; n < max && at + 24 <= s->r.file_size;) {
    uint8_t b[12];
    if (fmt_idx_seek_read(s->r.p_source.ops, s->src, static_cast<uint32_t>(at), 12, b) != 12 ||
        memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "AVIX", 4) != 0)
      break;
    parts[n++] = static_cast<uint32_t>(at);
    at += uint64_t{le_at(b + 4)} + 8;
  }
  return n;
}

struct cut_blocks {
  pool_mem src{sizeof(source)};
  pool_mem px[2]{pool_mem(sizeof(avimux_instance_t)), pool_mem(sizeof(avimux_instance_t))};
  pool_mem pr[2]{pool_mem(sizeof(mw_movie_info_t)), pool_mem(sizeof(mw_movie_info_t))};
  pool_mem work{WORK_BYTES};
  bool ok() const { return src.addr && px[0].addr && px[1].addr && pr[0].addr && pr[1].addr && work.addr; }
};

// The cut's source opened with its index windows, or null (closed again).
source* start_cut(cut_blocks& b, const char16_t* name, const mw_stream_ops_t* ops) {
  if (!b.ok()) return nullptr;
  auto* s = static_cast<source*>(b.src.addr);
  g_steps = 0;
  if (open_source(s, name, ops, true) == 0) return s;
  close_source(s);
  return nullptr;
}

// The run of frames [v0, v1) and the chunks of the other streams stored between their positions
// (the source position of frame v0's chunk up to frame v1's, or the data's end).
span run_of(source* s, uint32_t v0, uint32_t v1, uint32_t data_start) {
  span u{};
  u.s = s;
  table v = index_of(s, 0);
  u.start = v0 == 0 ? data_start : chunk_at(s, v, v0);
  u.end = v1 >= s->r.video_count ? s->r.file_size : chunk_at(s, v, v1);
  u.from[0] = v0;
  u.n[0] = v1 - v0;
  for (int k = 1; k < STREAMS; k++) {
    if (!stream_ix(s, k)) continue;
    u.from[k] = v0 == 0 ? 0 : chunks_before(s, k, u.start);
    uint32_t to = v1 >= s->r.video_count ? stream_count(s, k) : chunks_before(s, k, u.end);
    u.n[k] = to - u.from[k];
  }
  return u;
}

// A piece of one run, split off at its start.
void span_piece(source* s, piece* p, uint32_t v0, uint32_t v1, uint32_t data_start) {
  p->run[0] = run_of(s, v0, v1, data_start);
  p->runs = 1;
  p->start = p->run[0].start;
  p->end = p->run[0].end;
}

// The media data's first byte: the first chunk of any stream.
uint32_t data_start(source* s) {
  uint32_t first = 0xFFFFFFFFu;
  for (int k = 0; k < STREAMS; k++) {
    if (!stream_ix(s, k) || !stream_count(s, k)) continue;
    table t = index_of(s, k);
    uint32_t at = chunk_at(s, t, 0);
    if (at && at < first) first = at;
  }
  return first;
}

// The scratch files of a cut besides its pieces: a tail split off at tail_at (a crop's end, removed
// once the crop stands; a partial delete's right part, joined behind pieces[0]), and a middle split
// off at mid_at (a partial delete's deleted part, removed once it stands).
struct cut_plan {
  const char16_t* tail;
  uint32_t tail_at;
  const char16_t* mid;
  uint32_t mid_at;
  bool join;
};

// The junction of a join: the first part's length L (its lead included), its end rounded up to a
// cluster, and the JUNK gap g from L to the second part's first chunk (an extra cluster when the
// gap is too small for a chunk header).
struct junction {
  uint32_t L, at, gap;
  bool extra;
};

junction junction_of(uint32_t lead, uint32_t first_bytes, uint32_t tail_at, uint32_t C) {
  junction j{};
  j.L = lead + first_bytes;
  j.at = (j.L + C - 1) / C * C;
  j.gap = j.at - j.L + tail_at % C;
  j.extra = j.gap > 0 && j.gap < 8;
  if (j.extra) j.gap += C;
  return j;
}

// Builds the pieces' tables, then splits the scratch files and the pieces off the source (the last
// piece first: pieces[0] holds the data start), joins, finishes the pieces and removes what is left
// of the source (its old header) and the scratch files to be removed. A failure before the
// remnant goes puts everything back.
int cut(source* s, piece* pieces, int n, const char16_t* src, const mw_stream_ops_t* ops, const cut_plan& plan,
        uint8_t* work, const char* who) {
  int c = cluster_of(src);
  mw_stream_ctx_t* h = mw_stream_get_context();
  mw_stream_ctx_t* ih = mw_stream_get_context();
  auto give_back = [&](int rc) {
    if (h) mw_stream_rel_context(h);
    if (ih) mw_stream_rel_context(ih);
    for (int i = 0; i < n; i++)
      if (exists(pieces[i].idx_name)) ff_remove(pieces[i].idx_name);
    return rc;
  };
  if (c < 0 || !h || !ih) {
    close_source(s);
    return give_back(-1);
  }
  auto C = static_cast<uint32_t>(c);
  for (int i = 0; i < n; i++) pieces[i].lead = pieces[i].start % C;
  junction J{};
  if (plan.join) {
    J = junction_of(pieces[0].lead, pieces[0].end - pieces[0].start, plan.tail_at, C);
    pieces[0].run[1].out = J.L + J.gap - pieces[0].lead;
  }
  uint32_t parts[AVIMUX_AVIX_MAX];
  uint32_t n_parts = s->c.riff_size < s->r.file_size ? avix_parts(s, parts, AVIMUX_AVIX_MAX) : 0;
  int built = 0;
  for (; built < n; built++) {
    piece* p = &pieces[built];
    keep_split(p, parts, n_parts);
    set_idx_name(p);
    if (ops->open(ih, p->idx_name, u"w+") != 0) {
      printk("avi_adit_create_mpl_idx(): idxfile_open fail");
      break;
    }
    int e = build_piece(p, ops, ih, work, C);
    if (ops->close(ih) != 0) e = -1;
    if (e != 0) break;
  }
  // The thumbnail box's bytes behind its header, as the source holds them.
  pool_mem thumb(s->r.thm_box_size > 8 ? s->r.thm_box_size - 8 : 0);
  uint32_t thumb_bytes = thumb.addr && s->r.thm_box_size > 8 ? s->r.thm_box_size - 8 : 0;
  if (thumb_bytes &&
      fmt_idx_seek_read(ops, s->src, s->r.thm_box_pos, thumb_bytes, thumb.addr) != static_cast<int>(thumb_bytes))
    thumb_bytes = 0;
  close_source(s);
  if (built != n) return give_back(-1);
  piece scratch[2]{};   // the tail and the middle
  const char16_t* names[2] = {plan.tail, plan.mid};
  const uint32_t at[2] = {plan.tail_at, plan.mid_at};
  int rc = 0;
  for (int i = 0; i < 2 && rc == 0; i++) {
    if (!names[i]) continue;
    mw_wstr_cpy(scratch[i].name, names[i]);
    scratch[i].start = at[i];
    if (exists(names[i])) {
      fmt_say_name("%s exist!", names[i]);
      if (ff_remove(names[i]) != 0) {
        fmt_say_name("avi_edit_crop_prepare_fout(): cannot remove exist file %s", names[i]);
        return give_back(-1);
      }
    }
    rc = split_off(&scratch[i], src, C, who);
  }
  for (int i = n - 1; i >= 0 && rc == 0; i--) rc = split_off(&pieces[i], src, C, who);
  bool joined = false;
  if (rc == 0 && plan.join) {
    // The right part behind the left one, a JUNK chunk over the gap between them.
    rc = step_fails() || ff_combine(pieces[0].name, plan.tail) < 0 ? -1 : 0;
    if (rc != 0) fmt_say_name("avi_edit_partial_del_prepare_fout(): pf_combine %s failed(errnum -1)", pieces[0].name);
    joined = rc == 0;
    if (rc == 0 && J.extra && ff_cinsert(pieces[0].name, J.at, C) != 1) rc = -1;
    if (rc == 0 && J.gap) {
      uint8_t head[8] = {'J', 'U', 'N', 'K'};
      for (int k = 0; k < 4; k++) head[4 + k] = uint8_t((J.gap - 8) >> (8 * k));
      rc = step_fails() || ops->open(h, pieces[0].name, u"r+") != 0 ? -1 : 0;
      if (rc == 0) {
        if (ops->seek(h, J.L, 0) < 0 || ops->write(h, 8, head) != 8) rc = -1;
        if (ops->close(h) != 0) rc = -1;
      }
      if (rc != 0)
        fmt_say_name("avi_edit_partial_del_prepare_fout(): writing file %s failed(errnum -1)", pieces[0].name);
    }
  }
  for (int i = n - 1; i >= 0 && rc == 0; i--) rc = cover_avix(&pieces[i], ops, h, parts, n_parts);
  for (int i = n - 1; i >= 0 && rc == 0; i--) rc = make_room(&pieces[i], ops, h, C, work);
  for (int i = n - 1; i >= 0 && rc == 0; i--) {
    if (ops->open(ih, pieces[i].idx_name, u"r") != 0) {
      rc = -1;
      break;
    }
    rc = finish(&pieces[i], ops, h, ih, static_cast<const uint8_t*>(thumb.addr), thumb_bytes);
    ops->close(ih);
  }
  // What is left of the source (its old header) goes last: until then the pieces can go back.
  if (rc == 0 && (step_fails() || ff_remove(src) != 0)) {
    fmt_say_name("avi_divide(): couldn't remove garbage file %s", src);
    rc = -1;
  }
  if (rc == 0) {
    // The scratch files to remove go once the cut stands; one that cannot go is left on the card.
    for (int i = 0; i < 2; i++)
      if (names[i] && !(i == 0 && plan.join) && (step_fails() || ff_remove(names[i]) != 0))
        fmt_say_name("avi_edit_crop_prepare_fout(): couldn't remove existing file %s", names[i]);
    return give_back(0);
  }
  bool back = true;
  if (joined) {
    piece& p = pieces[0];
    if (p.stage >= 2 && p.K && ff_cdelete(p.name, 0, p.K * C) != static_cast<int>(p.K)) back = false;
    p.stage = 1;
    if (back && undo_room(&p, ops, h, C, work) != 0) back = false;
    if (back && J.extra && ff_cdelete(p.name, J.at, C) != 1) back = false;
    if (back && ff_divide(p.name, plan.tail, J.at) < 0) back = false;
  }
  for (int i = 0; i < n && back; i++) back = put_back(&pieces[i], src, C, false, ops, h, work) == 0;
  if (back) back = put_back(&scratch[1], src, C, plan.join) == 0;
  if (back) back = put_back(&scratch[0], src, C) == 0;
  if (!back) fmt_say_name("avi_edit: cannot put the pieces of %s back", src);
  return give_back(-1);
}

}   // namespace

int avi_cut_timeline(const char16_t* name, const mw_stream_ops_t* ops, edt_timeline* t) {
  pool_mem b(sizeof(source));
  auto* s = static_cast<source*>(b.addr);
  if (!s) return -1;
  int rc = open_source(s, name, ops, false);
  if (rc == 0) edt_timeline_of(s->r, t);
  close_source(s);
  return rc;
}

void avi_cut_index_room(uint32_t bytes) { g_index_room = bytes; }

void avi_cut_set_riff_limit(uint32_t mb) { g_riff_limit_mb = mb; }

void avi_cut_fail_at(int step) {
  g_fail_at = step;
  g_steps = 0;
}

int avi_divide(uint64_t mark, const char16_t* src_name, const char16_t* left, const char16_t* right,
               const mw_stream_ops_t* ops) {
  cut_blocks b;
  source* s = start_cut(b, src_name, ops);
  if (!s) return -1;
  int64_t k = cut_frame(s, mark);
  if (k < 0) {
    printk("avi_divide(): avi_edit_get_target_pos() failed");
    close_source(s);
    return -1;
  }
  if (k == 0) {
    close_source(s);
    return -3;
  }
  piece p[2]{};
  mw_wstr_cpy(p[0].name, left);
  mw_wstr_cpy(p[1].name, right);
  uint32_t first = data_start(s);
  span_piece(s, &p[0], 0, static_cast<uint32_t>(k), first);
  span_piece(s, &p[1], static_cast<uint32_t>(k), s->r.video_count, first);
  for (int i = 0; i < 2; i++) {
    p[i].x = static_cast<avimux_instance_t*>(b.px[i].addr);
    p[i].r = static_cast<mw_movie_info_t*>(b.pr[i].addr);
  }
  return cut(s, p, 2, src_name, ops, cut_plan{}, static_cast<uint8_t*>(b.work.addr), "avi_edit_divide_prepare_fout()");
}

int avi_crop(uint64_t mark_a, uint64_t mark_b, const char16_t* src_name, const char16_t* temp,
             const mw_stream_ops_t* ops) {
  char a[FMT_URL_UNITS * 3] = {}, c[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(src_name, a);
  mw_wstr_to_str(temp, c);
  printk("avi_crop(): %d %d %s %s", static_cast<int>(mark_a), static_cast<int>(mark_b), a, c);
  cut_blocks b;
  source* s = start_cut(b, src_name, ops);
  if (!s) return -1;
  int64_t ka = cut_frame(s, mark_a), kb = ka < 0 ? -1 : cut_frame(s, mark_b);
  if (ka < 0 || kb < 0) {
    printk("avi_crop(): avi_edit_get_target_pos() failed");
    close_source(s);
    return -1;
  }
  if (ka == kb) {
    printk("avi_crop(): crop interval is 0; vno_a = vno_b = %d", static_cast<int>(ka));
    close_source(s);
    return -3;
  }
  piece p{};
  mw_wstr_cpy(p.name, temp);
  span_piece(s, &p, static_cast<uint32_t>(ka), static_cast<uint32_t>(kb), data_start(s));
  p.x = static_cast<avimux_instance_t*>(b.px[0].addr);
  p.r = static_cast<mw_movie_info_t*>(b.pr[0].addr);
  char16_t tail[FMT_URL_UNITS] = {};
  if (!iso_edit_tail_name(temp, tail)) {
    close_source(s);
    return -1;
  }
  cut_plan plan{};
  if (kb < s->r.video_count) plan = {tail, p.end, nullptr, 0, false};
  int rc = cut(s, &p, 1, src_name, ops, plan, static_cast<uint8_t*>(b.work.addr), "avi_edit_crop_prepare_fout()");
  if (rc != 0) printk("avi_crop(): avi_edit_crop_prepare_fout() failed");
  return rc;
}

int avi_partial_delete(uint64_t mark_a, uint64_t mark_b, const char16_t* file, const char16_t* result,
                       const mw_stream_ops_t* ops) {
  char a[FMT_URL_UNITS * 3] = {}, c[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(file, a);
  mw_wstr_to_str(result, c);
  printk("avi_partial_delete(): %d %d %s %s", static_cast<int>(mark_a), static_cast<int>(mark_b), a, c);
  cut_blocks b;
  source* s = start_cut(b, file, ops);
  if (!s) return -1;
  int64_t ka = cut_frame(s, mark_a), kb = ka < 0 ? -1 : cut_frame(s, mark_b);
  if (ka < 0 || kb < 0) {
    printk("avi_partial_delete(): avi_edit_get_target_pos() failed");
    close_source(s);
    return -1;
  }
  // Nothing between the marks' IDR frames, or nothing left before the first one: no join to make.
  if (ka == kb || ka == 0) {
    printk("avi_partial_delete(): vno_a = vno_b = %d", static_cast<int>(ka));
    close_source(s);
    return -3;
  }
  piece p{};
  mw_wstr_cpy(p.name, result);
  uint32_t first = data_start(s);
  p.run[0] = run_of(s, 0, static_cast<uint32_t>(ka), first);
  p.run[1] = run_of(s, static_cast<uint32_t>(kb), s->r.video_count, first);
  p.runs = 2;
  p.start = p.run[0].start;
  p.end = p.run[0].end;
  p.x = static_cast<avimux_instance_t*>(b.px[0].addr);
  p.r = static_cast<mw_movie_info_t*>(b.pr[0].addr);
  char16_t right[FMT_URL_UNITS] = {}, middle[FMT_URL_UNITS] = {};
  if (!iso_edit_tail_name(result, right)) {
    close_source(s);
    return -1;
  }
  mw_wstr_cpy(middle, right);
  char16_t* dot = mw_wstr_rchr(middle, '.');
  char16_t* base = mw_wstr_rchr(middle, '\\');
  if (!dot) {
    close_source(s);
    return -1;
  }
  (base ? base + 1 : middle)[0] = u'V';
  cut_plan plan{right, p.run[1].start, middle, p.run[0].end, true};
  int rc = cut(s, &p, 1, file, ops, plan, static_cast<uint8_t*>(b.work.addr), "avi_edit_partial_del_prepare_fout()");
  if (rc != 0) printk("avi_partial_delete(): avi_edit_partial_del_prepare_fout() failed");
  return rc;
}

namespace {

// The silent sound frame of the audio module for a merge's gap, released when it goes.
struct silence {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  bool loaded = false;
  ~silence() {
    if (loaded) audio_silent_bs_release();
  }
};

// The silent chunks that fill A's sound to the end of its last picture, and the frame they hold (0
// when A's sound reaches its end, or the audio module has no frame for the sound).
uint32_t load_silence(const mw_movie_info_t& r, silence* f) {
  if (!r.audio_format || !r.audio_count) return 0;
  uint64_t ve = r.video_count ? fmt_video_frame_to_ticks(&r, r.video_count - 1) : 0;
  int64_t aft = fmt_audio_frames_to_ticks(&r, 1), ae = fmt_audio_frames_to_ticks(&r, r.audio_count);
  if (aft <= 0 || ae < 0 || ve <= static_cast<uint64_t>(ae)) return 0;
  auto n = static_cast<uint32_t>((ve - static_cast<uint64_t>(ae)) / static_cast<uint64_t>(aft));
  uint32_t tag = r.audio_format;
  int type = tag == 0x11     ? 0x60
             : tag == 1      ? (r.frmsz_a == 1024 ? 0 : 0x70)
             : tag == 0xFF   ? 0x20
             : tag == 0x2000 ? 0x50
                             : -1;
  if (type < 0) {
    printk("avi_merge(): unknown audio type");
    return 0;
  }
  uint32_t ch = r.audio_channels;
  int code = ch == 1 ? 0 : ch == 2 ? 1 : ch == 6 ? 2 : -1;
  if (code < 0) {
    printk("avi_merge(): audio cannot generate channel %d silent bs.", static_cast<int>(ch));
    return 0;
  }
  audio_silent_req q{0, static_cast<uint8_t>(type), static_cast<uint8_t>(code), r.audio_rate};
  int got = n == 0 || audio_silent_bs_alloc() != 0 ? -1 : audio_silent_bs_load(&q);
  if (got <= 0) {
    if (n) audio_silent_bs_release();
    printk("avi_merge(): get audio silent bs fail. Type 0x%x, freq %d, channel %d", type,
           static_cast<int>(r.audio_rate), code);
    return 0;
  }
  f->loaded = true;
  const uint8_t* b = audio_silent_bs_buffer();
  auto size = static_cast<uint32_t>(got);
  printk("avi_merge(): get audio silent bs success. Type 0x%x, freq %d, channel %d, addr 0x%x, size 0x%x", type,
         static_cast<int>(r.audio_rate), code, static_cast<unsigned>(q.buffer), size);
  // The file's AAC chunks are raw frames: an ADTS header goes.
  uint32_t skip = type == 0x20 && size > 9 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0 ? ((b[1] & 1) ? 7 : 9) : 0;
  f->bytes = b + skip;
  f->size = size - skip;
  return n;
}

// A's data streams shorter than its pictures: each one's last sample (its chunk, header included)
// repeated n times behind the silent chunks, so that B's samples keep their times.
struct data_fill {
  static constexpr uint32_t FILL_MAX = 1024;
  uint32_t n[AVIMUX_MISC_MAX], size[AVIMUX_MISC_MAX];
  uint8_t chunk[AVIMUX_MISC_MAX][8 + FILL_MAX + 1];
};

// The fillers of A's data streams: as many samples as bring the stream's end nearest to the end of
// A's last picture (B's first sample then lies within half a sample of B's first picture). A
// stream whose last sample is too large to repeat here is left as it is.
void load_data_fill(source* a, data_fill* d) {
  const mw_movie_info_t& r = a->r;
  uint64_t ve = r.video_count ? fmt_video_frame_to_ticks(&r, r.video_count - 1) : 0;
  for (int t = 0; t < r.misc_count && t < AVIMUX_MISC_MAX; t++) {
    const fmt_misc_track& m = r.misc[t];
    d->n[t] = 0;
    uint64_t end = uint64_t{m.count} * m.ticks;
    if (!m.ticks || !m.count || ve < end + m.ticks / 2) continue;
    table ix = index_of(a, 2 + t);
    uint32_t off = 0, size = 0;
    if (!ix.at(m.count - 1, &off, &size) || (size & SIZE_MASK) > data_fill::FILL_MAX) continue;
    size &= SIZE_MASK;
    uint32_t at = a->r.movi_pos + off - 8;
    memset(d->chunk[t], 0, sizeof d->chunk[t]);
    if (fmt_idx_seek_read(r.p_source.ops, a->src, at, 8 + size, d->chunk[t]) != static_cast<int>(8 + size) ||
        le_at(d->chunk[t] + 4) != size)
      continue;
    d->n[t] = static_cast<uint32_t>((ve - end + m.ticks / 2) / m.ticks);
    d->size[t] = size;
  }
}

struct merge_blocks {
  pool_mem a{sizeof(source)}, b{sizeof(source)};
  pool_mem x{sizeof(avimux_instance_t)}, r{sizeof(mw_movie_info_t)};
  pool_mem work{WORK_BYTES}, fill{sizeof(data_fill)};
  bool ok() const { return a.addr && b.addr && x.addr && r.addr && work.addr && fill.addr; }
};

// Writes the junction of a merge into the joined file: the silent chunks at L, the data streams'
// fillers, then a JUNK chunk over the rest of the gap up to B's first chunk. 0 or -1.
int put_junction(const char16_t* name, const mw_stream_ops_t* ops, mw_stream_ctx_t* h, uint32_t L, uint32_t gap,
                 const silence& f, uint32_t n, const data_fill& d, uint8_t* work) {
  if (step_fails() || ops->open(h, name, u"r+") != 0) {
    fmt_say_name("avi_edit_merge_prepare_fout(): opening file %s failed(errnum -1)", name);
    return -1;
  }
  bool ok = ops->seek(h, L, 0) >= 0;
  uint32_t one = fill_chunk_bytes(1, f.size);
  memset(work, 0, one);
  memcpy(work, "01wb", 4);
  for (int k = 0; k < 4; k++) work[4 + k] = uint8_t((one - 8) >> (8 * k));
  if (f.bytes) memcpy(work + 8, f.bytes, f.size);
  for (uint32_t i = 0; i < n && ok; i++) ok = ops->write(h, static_cast<int32_t>(one), work) == static_cast<int>(one);
  uint32_t rest = gap - n * one;
  for (int t = 0; t < AVIMUX_MISC_MAX; t++) {
    uint32_t bytes = fill_chunk_bytes(2 + t, d.size[t]);
    for (uint32_t i = 0; i < d.n[t] && ok; i++)
      ok = ops->write(h, static_cast<int32_t>(bytes), d.chunk[t]) == static_cast<int>(bytes);
    rest -= d.n[t] * bytes;
  }
  if (ok && rest) {
    uint8_t head[8] = {'J', 'U', 'N', 'K'};
    for (int k = 0; k < 4; k++) head[4 + k] = uint8_t((rest - 8) >> (8 * k));
    ok = ops->write(h, 8, head) == 8;
  }
  if (ops->close(h) != 0) ok = false;
  if (!ok) fmt_say_name("avi_edit_merge_prepare_fout(): writing file %s failed(errnum -1)", name);
  return ok ? 0 : -1;
}

}   // namespace

int avi_merge(const char16_t* first, const char16_t* second, const char16_t* result, const mw_stream_ops_t* ops) {
  char t1[FMT_URL_UNITS * 3] = {}, t2[FMT_URL_UNITS * 3] = {}, t3[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(first, t1);
  mw_wstr_to_str(second, t2);
  mw_wstr_to_str(result, t3);
  printk("avi_merge(): %s %s %s", t1, t2, t3);
  merge_blocks m;
  if (!m.ok()) return -1;
  auto* a = static_cast<source*>(m.a.addr);
  auto* b = static_cast<source*>(m.b.addr);
  g_steps = 0;
  auto fail = [&](int rc) {
    close_source(a);
    close_source(b);
    return rc;
  };
  if (open_source(a, first, ops, false) != 0) {
    fmt_say_name("avi_merge(): cannot open real file %s", first);
    return fail(-1);
  }
  if (open_source(b, second, ops, false) != 0) {
    fmt_say_name("avi_merge(): cannot open real file %s", second);
    return fail(-1);
  }
  int c = cluster_of(first);
  char16_t bdata[FMT_URL_UNITS] = {};
  if (c < 0 || !iso_edit_tail_name(result, bdata)) return fail(-1);
  auto C = static_cast<uint32_t>(c);
  silence f;
  uint32_t n_silent = load_silence(a->r, &f);
  auto* d = static_cast<data_fill*>(m.fill.addr);
  load_data_fill(a, d);
  piece p{};
  mw_wstr_cpy(p.name, result);
  p.run[0] = run_of(a, 0, a->r.video_count, data_start(a));
  p.run[1] = run_of(b, 0, b->r.video_count, data_start(b));
  p.runs = 2;
  p.start = p.run[0].start;
  p.end = p.run[0].end;
  p.lead = p.start % C;
  p.x = static_cast<avimux_instance_t*>(m.x.addr);
  p.r = static_cast<mw_movie_info_t*>(m.r.addr);
  // The junction: A's data ends at L in the joined file; the silent chunks, then a JUNK chunk (or
  // nothing) fill the gap up to B's first chunk, whole clusters inserted for room.
  uint32_t L = p.lead + (p.end - p.start), edge = (L + C - 1) / C * C, lead_b = p.run[1].start % C;
  p.fill_n[1] = n_silent;
  p.fill_size[1] = f.size;
  for (int t = 0; t < AVIMUX_MISC_MAX; t++) {
    p.fill_n[2 + t] = d->n[t];
    p.fill_size[2 + t] = d->size[t];
  }
  uint32_t S = 0, extra = 0;
  for (int k = 1; k < STREAMS; k++) {
    p.fill_out[k] = L - p.lead + S;
    S += p.fill_n[k] * fill_chunk_bytes(k, p.fill_size[k]);
  }
  auto gap = [&] { return edge - L + lead_b + extra * C; };
  while (gap() != S && gap() < S + 8) extra++;
  p.run[1].out = L + gap() - p.lead;
  uint32_t parts[2][AVIMUX_AVIX_MAX], n_parts[2];
  source* srcs[2] = {a, b};
  for (int i = 0; i < 2; i++)
    n_parts[i] = srcs[i]->c.riff_size < srcs[i]->r.file_size ? avix_parts(srcs[i], parts[i], AVIMUX_AVIX_MAX) : 0;
  mw_stream_ctx_t* h = mw_stream_get_context();
  mw_stream_ctx_t* ih = mw_stream_get_context();
  auto give_back = [&](int rc) {
    if (h) mw_stream_rel_context(h);
    if (ih) mw_stream_rel_context(ih);
    if (exists(p.idx_name)) ff_remove(p.idx_name);
    return rc;
  };
  keep_split(&p, parts[0], n_parts[0]);
  set_idx_name(&p);
  // An index file that cannot be made or take the joined tables answers -7: nothing has changed on
  // the card, and the clips can be joined in the database instead.
  int rc = !h || !ih ? -1 : ops->open(ih, p.idx_name, u"w+") == 0 ? 0 : -7;
  if (rc == 0) {
    rc = build_piece(&p, ops, ih, static_cast<uint8_t*>(m.work.addr), C);
    if (ops->close(ih) != 0 && rc == 0) rc = -7;
  }
  if (rc != 0) printk("avi_merge(): idxfile_open fail %u %u", p.count(0), p.count(1));
  pool_mem thumb(a->r.thm_box_size > 8 ? a->r.thm_box_size - 8 : 0);
  uint32_t thumb_bytes = thumb.addr && a->r.thm_box_size > 8 ? a->r.thm_box_size - 8 : 0;
  if (thumb_bytes &&
      fmt_idx_seek_read(ops, a->src, a->r.thm_box_pos, thumb_bytes, thumb.addr) != static_cast<int>(thumb_bytes))
    thumb_bytes = 0;
  close_source(a);
  close_source(b);
  if (rc != 0) return give_back(rc);
  // B's data behind A's, in the joined file under the result's name.
  piece bp{};
  mw_wstr_cpy(bp.name, bdata);
  bp.start = p.run[1].start;
  rc = split_off(&bp, second, C, "avi_edit_merge_prepare_fout()");
  if (rc == 0) rc = split_off(&p, first, C, "avi_edit_merge_prepare_fout()");
  bool joined = false;
  if (rc == 0) {
    rc = step_fails() || ff_combine(result, bdata) < 0 ? -1 : 0;
    if (rc != 0) printk("avi_edit_merge_prepare_fout(): pf_combine %s and %s failed(errnum -1)", t3, t2);
    joined = rc == 0;
  }
  uint32_t inserted = 0;
  if (rc == 0 && extra) {
    int got = ff_cinsert(result, edge, extra * C);
    inserted = got > 0 ? static_cast<uint32_t>(got) : 0;
    if (got != static_cast<int>(extra)) rc = -1;
  }
  if (rc == 0 && gap())
    rc = put_junction(result, ops, h, L, gap(), f, n_silent, *d, static_cast<uint8_t*>(m.work.addr));
  for (int i = 0; i < 2 && rc == 0; i++) {
    piece one = p;   // the run's AVIX headers, at its place in the joined file
    one.run[0] = p.run[i];
    one.runs = 1;
    if (i == 1) one.n_keep = 0;   // the second clip's parts are covered
    rc = cover_avix(&one, ops, h, parts[i], n_parts[i]);
  }
  if (rc == 0) rc = make_room(&p, ops, h, C, static_cast<uint8_t*>(m.work.addr));
  if (rc == 0) {
    if (ops->open(ih, p.idx_name, u"r") != 0) {
      rc = -1;
    } else {
      rc = finish(&p, ops, h, ih, static_cast<const uint8_t*>(thumb.addr), thumb_bytes);
      ops->close(ih);
    }
    if (rc != 0) printk("avi_merge(): avi_edit_merge_close() failed");
  }
  // The first file's remnant (its old header) goes last: until then both files can go back.
  if (rc == 0 && (step_fails() || ff_remove(first) != 0)) {
    printk("avi_merge(): couldn't remove 1st garbage file %s", t1);
    rc = -1;
  }
  if (rc == 0) {
    if (ff_remove(second) != 0) printk("avi_merge(): couldn't remove 2nd garbage file %s", t2);
    return give_back(0);
  }
  bool back = true;
  if (joined) {
    if (p.stage >= 2 && p.K && ff_cdelete(result, 0, p.K * C) != static_cast<int>(p.K)) back = false;
    p.stage = 1;
    if (back && undo_room(&p, ops, h, C, static_cast<uint8_t*>(m.work.addr)) != 0) back = false;
    if (back && inserted && ff_cdelete(result, edge, inserted * C) != static_cast<int>(inserted)) back = false;
    // Split at A's end (A's file keeps its length); B's data then starts with A's last cluster.
    if (back && ff_divide(result, bdata, L) < 0) back = false;
    if (back && L % C && ff_cdelete(bdata, 0, C) != 1) back = false;
  }
  if (back) back = put_back(&p, first, C) == 0;
  if (back) back = put_back(&bp, second, C) == 0;
  if (!back) printk("avi_merge(): cannot put %s and %s back", t1, t2);
  printk("avi_merge(): avi_edit_merge_prepare_fout() failed");
  return give_back(-1);
}

// The box writers of the MP4, MOV and 3GP files: the opening header, the movie box with its video and
// sound tracks, the size calculation that must agree with them byte for byte, and the finishing of
// the layout (clusters inserted in front of the media data when the movie box does not fit into the
// first cluster). Every byte goes through the format byte helpers; only the sample tables, which grow
// with the recording, are copied in blocks from memory or from the index file.
#include <cstring>
#include <initializer_list>

#include "isomux.h"
#include "msmp4mux.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

isomux_box_tag isomux_box_tag_mov[ISO_TAGS] = {
    {1, 3, 255, 0, 92, 0}, {1, 2, 255, 0, 36, 0}, {1, 2, 255, 0, 68, 0}, {1, 3, 255, 1, 8, 0}, {1, 3, 3, 0, 32, 0},
    {1, 1, 3, 0, 46, 0},   {1, 3, 3, 1, 8, 0},    {1, 3, 6, 0, 20, 0},   {1, 0, 6, 0, 46, 0},  {1, 3, 6, 0, 36, 0},
    {1, 3, 6, 1, 8, 0},    {1, 3, 10, 1, 102, 0}, {1, 2, 11, 0, 16, 0},  {1, 2, 11, 0, 40, 0}, {1, 3, 11, 0, 19, 0},
    {1, 2, 11, 0, 20, 0},  {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 28, 0}, {1, 3, 10, 0, 20, 0},
    {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 16, 0},  {1, 2, 10, 0, 12, 0},
};
isomux_box_tag isomux_box_tag_mp4[ISO_TAGS] = {
    {1, 3, 255, 0, 92, 0}, {1, 2, 255, 0, 36, 0}, {0, 2, 255, 0, 68, 0}, {1, 3, 255, 1, 8, 0}, {1, 3, 3, 0, 32, 0},
    {1, 1, 3, 0, 46, 0},   {1, 3, 3, 1, 8, 0},    {1, 3, 6, 0, 20, 0},   {0, 0, 6, 0, 46, 0},  {1, 3, 6, 0, 36, 0},
    {1, 3, 6, 1, 8, 0},    {1, 3, 10, 1, 102, 0}, {0, 2, 11, 0, 16, 0},  {0, 2, 11, 0, 40, 0}, {1, 3, 11, 0, 19, 0},
    {0, 2, 11, 0, 20, 0},  {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 28, 0}, {1, 3, 10, 0, 20, 0},
    {1, 3, 10, 0, 16, 0},  {1, 3, 10, 0, 16, 0},  {1, 2, 10, 0, 12, 0},
};

namespace {

// The chunk table (stsc) with its one entry: every sample its own chunk, or one run of them.
constexpr uint32_t ONE_ENTRY_STSC_BYTES = 28;

constexpr uint32_t FOURCC(const char* s) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}
constexpr const char* NAME_AVC = "Quvorette AVC";
constexpr const char* NAME_AAC = "Quvorette AAC";

// A writer on one stream that remembers the first failure; each box checks it once at its end.
struct wr {
  fmt_stream_t s;
  fmt_handle_t h;
  int err = 0;
  void b8(uint32_t v) {
    if (!err && put_byte(s, h, v) != 1) err = -1;
  }
  void b16(uint32_t v) {
    if (!err && put_be16(s, h, v) != 2) err = -1;
  }
  void b32(uint32_t v) {
    if (!err && put_be32(s, h, v) != 4) err = -1;
  }
  void cc(const char* f) { b32(FOURCC(f)); }
  void box(uint32_t size, const char* f) {
    b32(size);
    cc(f);
  }
  void zeros(uint32_t n) {
    if (!err && n && put_padding(s, h, n) != static_cast<int>(n)) err = -1;
  }
  void bytes(const void* p, uint32_t n) {
    if (!err && n && s->write(h, static_cast<int32_t>(n), p) != static_cast<int>(n)) err = -1;
  }
  int done(const char* msg, mw_movie_info_t* r = nullptr) {
    if (err) {
      printk("%s", msg);
      if (r) r->error = 1;
    }
    return err;
  }
};

bool has_sound(const mw_movie_info_t* r) { return r->audio_format != 0; }
bool is_mov(const ctx_fmt_isomux_t* x) { return x->type == ISOMUX_MOV; }
bool is_ms(const ctx_fmt_isomux_t* x) { return x->type == ISOMUX_MSMP4; }
uint32_t disp_w(const mw_movie_info_t* r) { return r->disp_width ? r->disp_width : r->width; }
uint32_t disp_h(const mw_movie_info_t* r) { return r->disp_height ? r->disp_height : r->height; }
bool on(const ctx_fmt_isomux_t* x, int tag) { return x->tags[tag].enabled != 0; }
uint32_t sps_len(const ctx_fmt_isomux_t* x) { return x->sps_len; }
uint32_t pps_len(const ctx_fmt_isomux_t* x) { return x->pps_len; }

// The headers' durations are 32-bit fields: a time that does not fit (a movie of some days at the
// track's time scale, or an edited source whose frame period is absurd) is written as the largest one.
uint32_t duration_field(double ticks) { return ticks >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(ticks); }
uint32_t video_duration(const ctx_fmt_isomux_t* x, const mw_movie_info_t* r) {
  if (!r->rate) return 0;
  return duration_field(static_cast<double>(x->video_frames) * r->scale * x->time_scale / r->rate);
}
uint32_t spf(const mw_movie_info_t* r) { return r->frmsz_a ? r->frmsz_a : 1024; }
uint32_t audio_duration_movie(const ctx_fmt_isomux_t* x, const mw_movie_info_t* r) {
  if (!has_sound(r) || !r->audio_rate) return 0;
  return duration_field(static_cast<double>(x->audio_frames) * spf(r) * x->time_scale / r->audio_rate);
}

// A file that begins later on the recording's time line (the next file of a split that carries the
// time on) says so by an empty edit of that length in front of the track's one edit: readers then
// place its first sample there, and the track's own times still begin at 0. 64-bit entries only
// when the start does not fit 32 bits of the movie time scale. A start that does not fit 64 (a
// recovered snapshot's, damaged) is written as the largest one, as the durations are.
uint64_t movie_ticks(const ctx_fmt_isomux_t* x, uint64_t ticks90k) {
  return fmt_sat_u64(static_cast<double>(ticks90k) * x->time_scale / 90000.0);
}
uint64_t video_start(const ctx_fmt_isomux_t* x) { return movie_ticks(x, x->start_time); }
uint64_t audio_start(const ctx_fmt_isomux_t* x) { return movie_ticks(x, x->audio_start); }
uint32_t edts_bytes(uint64_t empty) {
  uint32_t entry = empty > UINT32_MAX ? 20 : 12;
  return 8 + 16 + (empty ? 2 : 1) * entry;
}
void put_edts(wr& w, uint64_t empty, uint32_t duration, uint32_t media_time) {
  bool wide = empty > UINT32_MAX;
  w.box(edts_bytes(empty), "edts");
  w.box(edts_bytes(empty) - 8, "elst");
  w.b32(wide ? 0x01000000u : 0);
  w.b32(empty ? 2 : 1);
  auto entry = [&](uint64_t d, uint32_t t) {
    if (wide) {
      w.b32(static_cast<uint32_t>(d >> 32));
      w.b32(static_cast<uint32_t>(d));
      w.b32(t == UINT32_MAX ? UINT32_MAX : 0);
    } else {
      w.b32(static_cast<uint32_t>(d));
    }
    w.b32(t);
    w.b16(1);
    w.b16(0);
  };
  if (empty) entry(empty, UINT32_MAX);   // media time -1: nothing shown
  entry(duration, media_time);
}

void put_matrix(wr& w) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.b32(v);
}

void put_hdlr(wr& w, uint32_t type, const char* name) {
  w.box(46, "hdlr");
  w.b32(0);
  w.b32(0);
  w.b32(type);
  w.zeros(12);
  w.b8(13);
  w.bytes(name, 13);
}

// A track's media handler; the MS-MP4 players read its name as a zero-terminated 20-byte string.
void put_track_hdlr(const ctx_fmt_isomux_t* x, wr& w, uint32_t type, const char* name, const char* ms_name) {
  if (!is_ms(x)) return put_hdlr(w, type, name);
  w.box(FMT_MSMP4_HDLR_BYTES, "hdlr");
  w.b32(0);
  w.b32(0);
  w.b32(type);
  w.zeros(12);
  auto n = static_cast<uint32_t>(strlen(ms_name));
  w.bytes(ms_name, n);
  w.zeros(20 - n);
}

void put_dinf(wr& w, const char* ref) {
  w.box(36, "dinf");
  w.box(28, "dref");
  w.b32(0);
  w.b32(1);
  w.box(12, ref);
  w.b32(1);
}

// The body of a table of 32-bit entries: from memory while nothing was spilled, else from its index
// region in blocks of the work buffer. convert: chunk offsets, little-endian in the index, written
// big-endian after adding I.
int put_table(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w, int region, uint32_t mem_off, uint32_t count,
              uint32_t entry_bytes, bool convert, const char* read_msg) {
  if (w.err) return w.err;
  uint64_t total = uint64_t{count} * entry_bytes;
  if (!x->tables_in_index) {
    const uint8_t* src = x->mem + mem_off;
    if (!convert) {
      w.bytes(src, static_cast<uint32_t>(total));
      return w.err;
    }
    for (uint32_t k = 0; k < count; k++) {
      uint32_t v;
      memcpy(&v, src + 4 * k, 4);
      w.b32(v + x->inserted);
    }
    return w.err;
  }
  fmt_stream_t is = r->p_idx.ops;
  fmt_handle_t ih = r->p_idx.handle ? *r->p_idx.handle : nullptr;
  if (!is || !ih) return w.err = -1;
  uint32_t block = x->work_size / entry_bytes * entry_bytes;
  if (block == 0) return w.err = -1;
  uint64_t done = 0;
  while (done < total && !w.err) {
    auto n = static_cast<uint32_t>(total - done < block ? total - done : block);
    if (fmt_idx_seek_read(is, ih, static_cast<uint32_t>(x->region[region] + done), n, x->work) != static_cast<int>(n)) {
      printk("%s", read_msg);
      return w.err = -1;
    }
    if (convert)
      for (uint32_t k = 0; k < n; k += 4) {
        uint32_t v;
        memcpy(&v, x->work + k, 4);
        v += x->inserted;
        uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        memcpy(x->work + k, be, 4);
      }
    w.bytes(x->work, n);
    done += n;
  }
  return w.err;
}

// The composition offsets with runs of equal offsets merged, as MS-MP4 stores them: the entries
// (one a sample, count 1) from memory or in blocks from the index region, each run written to w when
// given. Answers the number of runs, or -1 when the index cannot be read.
int64_t ctts_runs(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr* w) {
  uint32_t runs = 0, count = 0, offset = 0;
  auto take = [&](const uint8_t* e) {
    uint32_t off = uint32_t{e[4]} << 24 | uint32_t{e[5]} << 16 | uint32_t{e[6]} << 8 | e[7];
    if (count && off == offset) {
      count++;
      return;
    }
    if (count && w) {
      w->b32(count);
      w->b32(offset);
    }
    runs += count ? 1 : 0;
    count = 1;
    offset = off;
  };
  uint64_t total = uint64_t{x->video_frames} * 8;
  if (!x->tables_in_index) {
    for (uint64_t k = 0; k < total; k += 8) take(x->mem + ISOMUX_MEM_CTTS + k);
  } else {
    fmt_stream_t is = r->p_idx.ops;
    fmt_handle_t ih = r->p_idx.handle ? *r->p_idx.handle : nullptr;
    uint32_t block = x->work_size / 8 * 8;
    if (!is || !ih || block == 0) return -1;
    for (uint64_t done = 0; done < total;) {
      auto n = static_cast<uint32_t>(total - done < block ? total - done : block);
      if (fmt_idx_seek_read(is, ih, static_cast<uint32_t>(x->region[ISO_R_CTTS] + done), n, x->work) !=
          static_cast<int>(n)) {
        printk("fmt_msmp4mux_put_ctts(): Detected index read error.");
        return -1;
      }
      for (uint32_t k = 0; k < n; k += 8) take(x->work + k);
      done += n;
    }
  }
  if (count && w) {
    w->b32(count);
    w->b32(offset);
  }
  return runs + (count ? 1 : 0);
}

// A chunk table of one entry: every chunk holds the same number of samples. A track that kept no
// sample has a table without entries (its entry would name a first chunk that the track's chunk
// offsets do not hold, and readers refuse such a header).
uint32_t one_stsc_bytes(uint32_t samples) { return samples ? ONE_ENTRY_STSC_BYTES : ONE_ENTRY_STSC_BYTES - 12; }
void put_one_stsc(wr& w, uint32_t per_chunk, uint32_t samples) {
  w.box(one_stsc_bytes(samples), "stsc");
  w.b32(0);
  w.b32(samples ? 1 : 0);
  if (!samples) return;
  w.b32(1);
  w.b32(per_chunk);
  w.b32(1);
}

// The chunks of a track: its samples (offsets and sizes, from memory or in blocks from the index)
// grouped while each begins where the one before it ended. Each chunk goes to on_chunk (first
// sample 0-based, sample count, offset). Answers the number of chunks, -1 when the index fails.
template <typename F>
int64_t for_chunks(ctx_fmt_isomux_t* x, mw_movie_info_t* r, bool video, F on_chunk) {
  uint32_t n = video ? x->video_frames : x->audio_frames;
  int reg_off = video ? ISO_R_VOFF : ISO_R_AOFF, reg_size = video ? ISO_R_VSIZE : ISO_R_ASIZE;
  uint32_t mem_off = video ? ISOMUX_MEM_VOFF : ISOMUX_MEM_AOFF, mem_size = video ? ISOMUX_MEM_VSIZE : ISOMUX_MEM_ASIZE;
  uint32_t block = x->tables_in_index ? x->work_size / 8 : n;
  if (n && block == 0) return -1;
  int64_t chunks = 0;
  uint32_t first = 0, count = 0;
  uint64_t start = 0, end = 0;
  for (uint32_t done = 0; done < n;) {
    uint32_t k = n - done < block ? n - done : block;
    // With the tables in the index file there is no table memory: its address is not formed.
    const uint8_t *offs = nullptr, *sizes = nullptr;
    if (!x->tables_in_index) {
      offs = x->mem + mem_off + 4 * done;
      sizes = x->mem + mem_size + 4 * done;
    } else {
      fmt_stream_t is = r->p_idx.ops;
      fmt_handle_t ih = r->p_idx.handle ? *r->p_idx.handle : nullptr;
      uint8_t* half = x->work + 4 * block;
      if (!is || !ih ||
          fmt_idx_seek_read(is, ih, x->region[reg_off] + 4 * done, 4 * k, x->work) != static_cast<int>(4 * k) ||
          fmt_idx_seek_read(is, ih, x->region[reg_size] + 4 * done, 4 * k, half) != static_cast<int>(4 * k)) {
        printk("fmt_msmp4mux_put_stsc_v(): Detect index read error.");
        return -1;
      }
      offs = x->work;
      sizes = half;
    }
    for (uint32_t i = 0; i < k; i++) {
      uint32_t off = 0;
      memcpy(&off, offs + 4 * i, 4);   // offsets are kept little-endian, sizes big-endian
      const uint8_t* z = sizes + 4 * i;
      uint32_t size = uint32_t{z[0]} << 24 | uint32_t{z[1]} << 16 | uint32_t{z[2]} << 8 | z[3];
      if (count && off == end) {
        count++;
      } else {
        if (count) on_chunk(first, count, start);
        chunks += count ? 1 : 0;
        first = done + i;
        count = 1;
        start = off;
      }
      end = uint64_t{off} + size;
    }
    done += k;
  }
  if (count) on_chunk(first, count, start);
  return chunks + (count ? 1 : 0);
}

// The chunk table's runs: chunks of equal sample count share one entry {first chunk, count, 1}.
template <typename F>
int64_t for_stsc_runs(ctx_fmt_isomux_t* x, mw_movie_info_t* r, bool video, F on_run) {
  uint32_t run_first = 0, run_count = 0, chunk = 0;
  int64_t runs = 0;
  int64_t chunks = for_chunks(x, r, video, [&](uint32_t, uint32_t count, uint64_t) {
    chunk++;
    if (run_count == count) return;
    if (run_count) on_run(run_first, run_count);
    runs += run_count ? 1 : 0;
    run_first = chunk;
    run_count = count;
  });
  if (chunks < 0) return -1;
  if (run_count) on_run(run_first, run_count);
  return runs + (run_count ? 1 : 0);
}

// MS-MP4's chunk table and chunk offsets of one track.
void put_ms_chunks(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w, bool video) {
  uint32_t chunks = 0;
  int64_t bytes = fmt_msmp4mux_calc_stsc_size(x, r, video, &chunks);
  if (bytes < 0) {
    w.err = -1;
    return;
  }
  w.box(static_cast<uint32_t>(bytes), "stsc");
  w.b32(0);
  w.b32(static_cast<uint32_t>((bytes - 16) / 12));
  for_stsc_runs(x, r, video, [&](uint32_t first, uint32_t count) {
    w.b32(first);
    w.b32(count);
    w.b32(1);
  });
  if (w.done("fmt_msmp4mux_put_stsc_v(): Detect write error.", r)) return;
  uint32_t n = video ? x->video_frames : x->audio_frames;
  w.box(20 + 4 * n, "stsz");
  w.b32(0);
  w.b32(0);
  w.b32(n);
  put_table(x, r, w, video ? ISO_R_VSIZE : ISO_R_ASIZE, video ? ISOMUX_MEM_VSIZE : ISOMUX_MEM_ASIZE, n, 4, false,
            "fmt_msmp4mux_put_stsz(): Detect index read error.");
  if (w.done("fmt_msmp4mux_put_stsz(): Detect write error.", r)) return;
  w.box(16 + 4 * chunks, "stco");
  w.b32(0);
  w.b32(chunks);
  for_chunks(x, r, video, [&](uint32_t, uint32_t, uint64_t off) { w.b32(static_cast<uint32_t>(off + x->inserted)); });
  w.done("fmt_msmp4mux_put_stco(): Detect write error.", r);
}

}   // namespace

int64_t fmt_msmp4mux_calc_stsc_size(ctx_fmt_isomux_t* x, mw_movie_info_t* r, bool video, uint32_t* chunks) {
  int64_t c = for_chunks(x, r, video, [](uint32_t, uint32_t, uint64_t) {});
  int64_t runs = c < 0 ? -1 : for_stsc_runs(x, r, video, [](uint32_t, uint32_t) {});
  if (c < 0 || runs < 0) return -1;
  if (chunks) *chunks = static_cast<uint32_t>(c);
  return 16 + 12 * runs;
}

namespace {

// ---- the video track ----

void put_video_stsd(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w) {
  uint32_t size = x->tags[ISO_TAG_STSD].size;
  w.box(size, "stsd");
  w.b32(0);
  w.b32(1);
  w.box(size - 16, "avc1");
  w.zeros(6);
  w.b16(1);
  w.zeros(16);
  w.b16(r->width);
  w.b16(r->height);
  w.b32(0x00480000);
  w.b32(0x00480000);
  w.b32(0);
  w.b16(1);
  if (is_ms(x)) {
    w.b8(10);
    w.bytes("AVC Coding", 10);
    w.zeros(21);
  } else {
    w.b8(21);
    w.bytes("Quvorette AVC encoder", 21);
    w.zeros(10);
  }
  w.b16(0x0018);
  w.b16(0xFFFF);
  if (on(x, ISO_TAG_PASP)) {
    w.box(16, "pasp");
    w.b32(r->aspect_x ? r->aspect_x : 1);
    w.b32(r->aspect_y ? r->aspect_y : 1);
  }
  if (on(x, ISO_TAG_CLAP)) {
    w.box(40, "clap");
    w.b32(r->width);
    w.b32(1);
    w.b32(r->height);
    w.b32(1);
    w.b32(0);
    w.b32(1);
    w.b32(0);
    w.b32(1);
  }
  uint32_t sl = sps_len(x), pl = pps_len(x);
  w.box(19 + sl + pl, "avcC");
  w.b8(1);
  if (is_ms(x)) {
    // The players of this flavour expect Main profile bytes, whatever the SPS says.
    bool hd = r->height == 720 || r->height == 1080;
    w.b8(77);
    w.b8(hd ? 0 : 64);
    w.b8(hd ? 40 : r->height == 480 ? 30 : 21);
  } else {
    w.b8(sl > 1 ? x->sps[1] : 0);
    w.b8(sl > 2 ? x->sps[2] : 0);
    w.b8(sl > 3 ? x->sps[3] : 0);
  }
  w.b8(0xFF);
  w.b8(0xE1);
  w.b16(sl);
  w.bytes(x->sps, sl);
  w.b8(1);
  w.b16(pl);
  w.bytes(x->pps, pl);
  if (on(x, ISO_TAG_BTRT)) {
    w.box(20, "btrt");
    w.zeros(12);
  }
  w.done("fmt_isomux_put_video_stsd(): Detect write error", r);
}

void put_video_stbl(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w) {
  uint32_t n = x->video_frames;
  w.box(x->tags[ISO_TAG_STBL].size, "stbl");
  put_video_stsd(x, r, w);
  // stts
  uint32_t d = r->rate ? static_cast<uint32_t>(uint64_t{x->time_scale} * r->scale / r->rate) : 0;
  if (x->alt_delta) {
    w.box(16 + 8 * n, "stts");
    w.b32(0);
    w.b32(n);
    for (uint32_t i = 0; i < n && !w.err; i++) {
      w.b32(1);
      w.b32(i % 2 ? d + 1 : d);
    }
  } else {
    w.box(24, "stts");
    w.b32(0);
    w.b32(1);
    w.b32(n);
    w.b32(d);
  }
  if (w.done("fmt_isomux_put_stts(): Detect write fail.", r)) return;
  if (on(x, ISO_TAG_CTTS) && is_ms(x)) {
    int64_t runs = ctts_runs(x, r, nullptr);
    if (runs < 0) w.err = -1;
    w.box(16 + 8 * static_cast<uint32_t>(runs), "ctts");
    w.b32(0);
    w.b32(static_cast<uint32_t>(runs));
    if (!w.err && ctts_runs(x, r, &w) != runs) w.err = -1;
    if (w.done("fmt_msmp4mux_put_ctts(): Detected write error.", r)) return;
  } else if (on(x, ISO_TAG_CTTS)) {
    w.box(16 + 8 * n, "ctts");
    w.b32(0);
    w.b32(n);
    put_table(x, r, w, ISO_R_CTTS, ISOMUX_MEM_CTTS, n, 8, false, "fmt_isomux_put_ctts(): Detect index read error.");
    if (w.done("fmt_isomux_put_ctts(): Detect write fail.", r)) return;
  }
  if (is_ms(x)) {
    put_ms_chunks(x, r, w, true);
    if (w.err) return;
  } else {
    put_one_stsc(w, 1, n);
    if (w.done("fmt_isomux_put_stsc(): Detect write fail.", r)) return;
    w.box(20 + 4 * n, "stsz");
    w.b32(0);
    w.b32(0);
    w.b32(n);
    put_table(x, r, w, ISO_R_VSIZE, ISOMUX_MEM_VSIZE, n, 4, false, "fmt_isomux_put_sidx(): Detect index read error.");
    if (w.done("fmt_isomux_put_stsz(): Detect write error.", r)) return;
    w.box(16 + 4 * n, "stco");
    w.b32(0);
    w.b32(n);
    put_table(x, r, w, ISO_R_VOFF, ISOMUX_MEM_VOFF, n, 4, true, "fmt_isomux_put_stco(): Detect index read error.");
    if (w.done("fmt_isomux_put_stco(): Detect write() fail.", r)) return;
  }
  if (on(x, ISO_TAG_STSS)) {
    uint32_t k = x->sync_count;
    w.box(16 + 4 * k, "stss");
    w.b32(0);
    w.b32(k);
    put_table(x, r, w, ISO_R_SYNC, ISOMUX_MEM_SYNC, k, 4, false, "fmt_isomux_put_stss(): detect index read error.");
    if (w.done("fmt_isomux_put_stss(): detect write fail.", r)) return;
  }
  if (on(x, ISO_TAG_SDTP)) {
    w.box(12 + n, "sdtp");
    w.b32(0);
    uint32_t top = fmt_gop_level_table(r, 0);
    uint8_t chunk[256];
    uint32_t fill = 0;
    for (uint32_t i = 0; i < n && !w.err; i++) {
      chunk[fill++] = i == 0 ? 0 : (fmt_gop_level_table(r, i) == top ? 0x08 : 0);
      if (fill == sizeof chunk || i + 1 == n) {
        w.bytes(chunk, fill);
        fill = 0;
      }
    }
    if (w.done("fmt_isomux_put_sdtp(): Detect write error", r)) return;
  }
}

void put_tkhd(wr& w, uint32_t id, uint32_t t, uint32_t duration, uint32_t volume, uint32_t width, uint32_t height) {
  w.box(92, "tkhd");
  w.b32(7);
  w.b32(t);
  w.b32(t);
  w.b32(id);
  w.b32(0);
  w.b32(duration);
  w.zeros(8);
  w.b32(0);
  w.b16(volume);
  w.b16(0);
  put_matrix(w);
  w.b32(width << 16);
  w.b32(height << 16);
}

void put_mdhd(wr& w, uint32_t t, uint32_t scale, uint32_t duration, uint32_t language = 0) {
  w.box(32, "mdhd");
  w.b32(0);
  w.b32(t);
  w.b32(t);
  w.b32(scale);
  w.b32(duration);
  w.b32(language << 16);
}

uint32_t language(const ctx_fmt_isomux_t* x) { return is_ms(x) ? FMT_MSMP4_LANGUAGE : 0; }

void put_usmt(const ctx_fmt_isomux_t* x, wr& w) {
  if (is_ms(x) && !w.err && fmt_msmp4mux_put_uuid_USMT(w.s, w.h) != 0) w.err = -1;
}

void put_video_trak(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w) {
  const isomux_box_tag* t = x->tags;
  uint32_t trak = 8 + t[ISO_TAG_TKHD].size + t[ISO_TAG_EDTS].size + t[ISO_TAG_TAPT].size + t[ISO_TAG_MDIA].size +
                  (is_ms(x) ? FMT_MSMP4_USMT_BYTES : 0);
  uint32_t vd = video_duration(x, r);
  w.box(trak, "trak");
  put_tkhd(w, 1, x->creation_time, vd, 0, disp_w(r), disp_h(r));
  if (on(x, ISO_TAG_EDTS)) {
    put_edts(w, video_start(x), vd, x->first_cts);
    if (w.done("fmt_isomux_put_video_edts(): Detect write error.", r)) return;
  }
  if (on(x, ISO_TAG_TAPT)) {
    w.box(68, "tapt");
    const char* kinds[3] = {"clef", "prof", "enof"};
    for (int k = 0; k < 3; k++) {
      w.box(20, kinds[k]);
      w.b32(0);
      w.b32((k < 2 ? disp_w(r) : r->width) << 16);
      w.b32((k < 2 ? disp_h(r) : r->height) << 16);
    }
    if (w.done("fmt_isomux_put_tapt() detect write error", r)) return;
  }
  w.box(t[ISO_TAG_MDIA].size, "mdia");
  put_mdhd(w, x->creation_time, x->time_scale, vd, language(x));
  put_track_hdlr(x, w, FOURCC("vide"), NAME_AVC, "Video Media Handler");
  w.box(t[ISO_TAG_MINF].size, "minf");
  w.box(20, "vmhd");
  w.b32(1);
  w.b32(0);
  w.b32(0);
  if (on(x, ISO_TAG_DHLR)) put_hdlr(w, FOURCC("alis"), NAME_AVC);
  put_dinf(w, is_mov(x) ? "alis" : "url ");
  if (w.done("fmt_isomux_put_video_minf(): Detect write error.", r)) return;
  put_video_stbl(x, r, w);
  put_usmt(x, w);
  w.done(is_mov(x)  ? "fmt_movmux_put_video_trak(): Detect write error."
         : is_ms(x) ? "fmt_msmp4mux_put_video_trak(): Detect write error."
                    : "fmt_mp4mux_put_video_trak(): Detect write error.",
         r);
}

// ---- the sound track (AAC) ----

uint32_t sound_trak_size(const ctx_fmt_isomux_t* x) {
  // MS-MP4 adds the edit list, the longer handler and the metadata box.
  uint64_t a = audio_start(x);
  return x->sound_desc_size + x->audio_stsz_size + x->audio_chunk_bytes + (is_ms(x) || a ? edts_bytes(a) : 0) +
         (is_mov(x)  ? 340
          : is_ms(x) ? 294 + 6 + 52
                     : 294);
}

uint32_t pcm_bytes(const mw_movie_info_t* r) { return r->audio_bits > 16 ? 3 : 2; }

uint32_t sound_desc_size(const mw_movie_info_t* r) {
  switch (r->audio_format) {
    case 0xFF: return 102;
    case 0x11: return 124;
    default: return r->audio_rate >= 65536 ? 88 : r->audio_bits > 16 ? 106 : 68;
  }
}

// The AAC description: an mp4a entry with its elementary-stream descriptor.
void put_aac_stsd(mw_movie_info_t* r, wr& w) {
  w.box(102, "stsd");
  w.b32(0);
  w.b32(1);
  w.box(86, "mp4a");
  w.zeros(6);
  w.b16(1);
  w.zeros(8);
  w.b16(r->audio_channels);
  w.b16(16);
  w.b16(0xFFFE);
  w.b16(0);
  w.b32(r->audio_rate << 16);
  w.box(50, "esds");
  w.b32(0);
  uint32_t rate = r->audio_channels == 1 ? 64000 : 128000;
  const uint8_t es[] = {3, 0x80, 0x80, 0x22, 0, 0, 0, 4, 0x80, 0x80, 0x16, 0x40, 0x15, 0x00, 0x20, 0x00};
  w.bytes(es, sizeof es);
  w.b32(rate);
  w.b32(rate);
  const uint8_t dsi[] = {5, 0x80, 0x80, 0x05};
  w.bytes(dsi, sizeof dsi);
  w.b16(fmt_aac_config(r->audio_rate, r->audio_channels));
  w.zeros(3);
  const uint8_t sl[] = {6, 0x80, 0x80, 0x01, 0x02};
  w.bytes(sl, sizeof sl);
}

// PCM and IMA-ADPCM: a sound description of version 1 (2 for rates of 65536 and above) with the
// QuickTime sizes of a packet and a frame.
void put_sound_desc(mw_movie_info_t* r, wr& w) {
  uint32_t D = sound_desc_size(r), ch = r->audio_channels, bps = pcm_bytes(r);
  bool adpcm = r->audio_format == 0x11, v2 = !adpcm && r->audio_rate >= 65536;
  uint32_t type = adpcm                ? 0x6D730011u
                  : v2                 ? FOURCC("lpcm")
                  : r->audio_bits > 16 ? FOURCC("in24")
                  : spf(r) == 1024     ? FOURCC("sowt")
                                       : FOURCC("twos");
  w.box(D, "stsd");
  w.b32(0);
  w.b32(1);
  w.b32(D - 16);
  w.b32(type);
  w.zeros(6);
  w.b16(1);
  w.b16(v2 ? 2 : 1);
  w.b16(0);
  w.b32(0);
  if (v2) {
    w.b32(0x00030010);
    w.b32(0xFFFE0000);
    w.b32(0x00010000);
    w.b32(72);
    double rate = r->audio_rate;
    uint64_t bits;
    memcpy(&bits, &rate, 8);
    w.b32(static_cast<uint32_t>(bits >> 32));
    w.b32(static_cast<uint32_t>(bits));
    w.b32(ch);
    w.b32(0x7F000000);
    w.b32(8 * bps);
    w.b32(12);
    w.b32(ch * bps);
    w.b32(1);
    return;
  }
  uint32_t spb = spf(r);
  uint32_t block = fmt_isomux_audio_frame_bytes(r);
  w.b16(ch);
  w.b16(adpcm ? 4 : 8 * bps);
  w.b16(0xFFFF);
  w.b16(0);
  w.b32(r->audio_rate << 16);
  if (adpcm) {
    w.b32(spb);
    w.b32(block);
    w.b32(block);
    w.b32(2);
    w.box(56, "wave");
    w.box(12, "frma");
    w.b32(type);
    w.b32(28);
    w.b32(type);
    const uint32_t le16s[] = {0x0011, ch};
    for (uint32_t v : le16s) {
      w.b8(v & 0xFF);
      w.b8(v >> 8 & 0xFF);
    }
    uint32_t avg = spb ? static_cast<uint32_t>(uint64_t{block} * r->audio_rate / spb) : 0;
    for (uint32_t v : {r->audio_rate, avg}) {
      w.b8(v & 0xFF);
      w.b8(v >> 8 & 0xFF);
      w.b8(v >> 16 & 0xFF);
      w.b8(v >> 24);
    }
    for (uint32_t v : {block, 4u, 2u, spb}) {
      w.b8(v & 0xFF);
      w.b8(v >> 8 & 0xFF);
    }
    w.b32(8);
    w.b32(0);
    return;
  }
  w.b32(1);
  w.b32(bps);
  w.b32(ch * bps);
  w.b32(2);
  if (r->audio_bits > 16) {
    w.box(38, "wave");
    w.box(12, "frma");
    w.cc("in24");
    w.box(10, "enda");
    w.b16(1);
    w.b32(8);
    w.b32(0);
  }
}

void put_audio_stbl(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w) {
  uint32_t f = x->audio_frames;
  bool aac = r->audio_format == 0xFF;
  w.box(48 + x->sound_desc_size + x->audio_stsz_size + x->audio_chunk_bytes, "stbl");
  if (is_ms(x)) {
    if (fmt_msmp4mux_put_audio_stsd(r, w.s, w.h) != 0) w.err = -1;
  } else if (aac)
    put_aac_stsd(r, w);
  else
    put_sound_desc(r, w);
  if (w.done("fmt_isomux_put_audio_stsd(): Detect write error.", r)) return;
  // Compressed frames are samples of their own; PCM and ADPCM count single samples, a frame a chunk.
  w.box(24, "stts");
  w.b32(0);
  w.b32(1);
  w.b32(aac ? f : f * spf(r));
  w.b32(aac ? spf(r) : 1);
  if (is_ms(x)) {
    put_ms_chunks(x, r, w, false);
    w.done("fmt_msmp4mux_put_audio_stsd(): Detect write error.", r);
    return;
  }
  put_one_stsc(w, aac ? 1 : spf(r), f);
  if (aac) {
    w.box(20 + 4 * f, "stsz");
    w.b32(0);
    w.b32(0);
    w.b32(f);
    put_table(x, r, w, ISO_R_ASIZE, ISOMUX_MEM_ASIZE, f, 4, false, "fmt_isomux_put_sidx(): Detect index read error.");
  } else {
    w.box(20, "stsz");
    w.b32(0);
    w.b32(r->audio_rate < 65536 ? 1 : pcm_bytes(r) * r->audio_channels);
    w.b32(f * spf(r));
  }
  w.box(16 + 4 * f, "stco");
  w.b32(0);
  w.b32(f);
  put_table(x, r, w, ISO_R_AOFF, ISOMUX_MEM_AOFF, f, 4, true, "fmt_isomux_put_stco(): Detect index read error.");
  w.done("fmt_isomux_put_audio_stsd(): Detect write error.", r);
}

void put_audio_trak(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w) {
  uint32_t f = x->audio_frames;
  uint32_t base = x->sound_desc_size + x->audio_stsz_size + x->audio_chunk_bytes;
  bool mov = is_mov(x);
  w.box(sound_trak_size(x), "trak");
  put_tkhd(w, 2, x->creation_time, audio_duration_movie(x, r), 0x0100, 0, 0);
  if (is_ms(x) || audio_start(x)) put_edts(w, audio_start(x), audio_duration_movie(x, r), 0);
  w.box(base + (mov ? 240 : 194) + (is_ms(x) ? FMT_MSMP4_HDLR_BYTES - 46 : 0), "mdia");
  put_mdhd(w, x->creation_time, r->audio_rate, f * spf(r), language(x));
  put_track_hdlr(x, w, FOURCC("soun"), NAME_AAC, "Sound Media Handler");
  w.box(base + (mov ? 154 : 108), "minf");
  w.box(16, "smhd");
  w.b32(0);
  w.b32(0);
  if (mov) put_hdlr(w, FOURCC("alis"), NAME_AAC);
  put_dinf(w, mov ? "alis" : "url ");
  if (w.done(
          mov ? "fmt_movmux_put_audio_minf(): Detect write error." : "fmt_mp4mux_put_audio_minf(): Detect write error.",
          r))
    return;
  put_audio_stbl(x, r, w);
  put_usmt(x, w);
  w.done(is_ms(x) ? "fmt_msmp4mux_put_audio_trak(): Detect write error."
                  : "fmt_mp4mux_put_audio_trak(): Detect write error.",
         r);
}

// ---- extra tracks (text or data) ----

// The sample tables' bytes that grow with a track's samples (sizes and offsets, and the chunk
// table's one entry once there is a sample).
uint32_t misc_tables_bytes(uint32_t n) { return 8 * n + one_stsc_bytes(n) - ONE_ENTRY_STSC_BYTES; }

uint32_t misc_trak_size(const ctx_fmt_isomux_t* x, int i) {
  uint32_t n = x->misc_frames[i], h = is_mov(x) ? 46 : 0;
  // The tracks' samples follow the pictures: they begin where the pictures do.
  uint32_t e = video_start(x) ? edts_bytes(video_start(x)) : 0;
  return (x->misc_kind == 1 ? 483 : 358) + h + e + misc_tables_bytes(n);
}

void put_misc_trak(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w, int i) {
  const fmt_misc_track& t = r->misc[i];
  uint32_t n = x->misc_frames[i], h = is_mov(x) ? 46 : 0;
  bool text = x->misc_kind == 1;
  uint32_t stbl = (text ? 177 : 128) + misc_tables_bytes(n), minf = (text ? 297 : 172) + h + misc_tables_bytes(n);
  uint32_t id = (has_sound(r) ? 3 : 2) + static_cast<uint32_t>(i);
  w.box(misc_trak_size(x, i), "trak");
  put_tkhd(w, id, x->creation_time, audio_duration_movie(x, r), 0, 0, 0);
  if (video_start(x)) put_edts(w, video_start(x), duration_field(movie_ticks(x, uint64_t{n} * t.ticks)), 0);
  w.box(minf + 86, "mdia");
  put_mdhd(w, x->creation_time, 90000, n * t.ticks);
  put_hdlr(w, text ? FOURCC("text") : t.handler, "Quvorette EXT");
  w.box(minf, "minf");
  if (text) {
    w.box(76, "gmhd");
    w.box(24, "gmin");
    w.b32(0);
    w.b16(0x0040);
    w.b16(0x8000);
    w.b16(0x8000);
    w.b16(0x8000);
    w.b32(0);
    w.box(44, "text");
    const uint32_t words[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0x4000};
    for (uint32_t v : words) {
      w.b8(v & 0xFF);
      w.b8(v >> 8 & 0xFF);
      w.b8(v >> 16 & 0xFF);
      w.b8(v >> 24);
    }
  }
  if (h) put_hdlr(w, FOURCC("alis"), "Quvorette EXT");
  put_dinf(w, is_mov(x) ? "alis" : "url ");
  if (w.done(
          text ? "fmt_movmux_put_text_minf(): Detect write error." : "fmt_movmux_put_misc_minf(): Detect write error.",
          r))
    return;
  w.box(stbl, "stbl");
  if (text) {
    w.box(81, "stsd");
    w.b32(0);
    w.b32(1);
    w.box(65, "text");
    w.zeros(6);
    w.b16(1);
    w.b32(0x00006000);
    w.b32(1);
    w.zeros(6 + 8 + 8);
    w.b16(0);
    w.b16(0);
    w.zeros(3 + 6);
    w.bytes("Geneva", 6);
  } else {
    w.box(32, "stsd");
    w.b32(0);
    w.b32(1);
    w.b32(16);
    w.b32(t.handler);
    w.zeros(6);
    w.b16(1);
  }
  w.box(24, "stts");
  w.b32(0);
  w.b32(1);
  w.b32(n);
  w.b32(t.ticks);
  put_one_stsc(w, 1, n);
  w.box(20 + 4 * n, "stsz");
  w.b32(0);
  w.b32(0);
  w.b32(n);
  put_table(x, r, w, ISO_R_MISC + 2 * i, ISOMUX_MEM_MISC + 4096 * static_cast<uint32_t>(i), n, 4, false,
            "fmt_isomux_put_sidx(): Detect index read error.");
  w.box(16 + 4 * n, "stco");
  w.b32(0);
  w.b32(n);
  put_table(x, r, w, ISO_R_MISC + 2 * i + 1, ISOMUX_MEM_MISC + 4096 * static_cast<uint32_t>(i) + 2048, n, 4, true,
            "fmt_isomux_put_stco(): Detect index read error.");
  w.done("fmt_isomux_put_misc_stbl(): Detect write error.", r);
}

// ---- user data ----

void put_udta(ctx_fmt_isomux_t* x, mw_movie_info_t* r, wr& w) {
  const fmt_isomux_settings_t& st = fmt_isomux_settings;
  w.box(x->udta_limit + x->thumb_size + x->maker_size, "udta");
  uint32_t used = 0;
  for (const isomux_udta_entry& e : st.udta) {
    if (!e.used) continue;
    // A rebuild writes the box its recording's snapshot sized, and the settings may have gained
    // entries since: one that no longer fits is left out rather than written over the next box.
    if (!fmt_isomux_udta_fits(x->udta_limit, used + e.size + 8)) {
      printk("fmt_isomux_put_udta(): udta 0x%08x does not fit in %u bytes, left out", e.fourcc, x->udta_limit);
      continue;
    }
    w.b32(e.size + 8);
    w.b32(e.fourcc);
    if (e.data)
      w.bytes(e.data, e.size);
    else
      w.zeros(e.size);
    used += e.size + 8;
  }
  if (x->thumb_size >= 8) {
    w.b32(x->thumb_size);
    w.b32(0xA9u << 24 | (FOURCC("xthm") & 0xFFFFFF));
    w.zeros(x->thumb_size - 8);
  }
  w.box(x->maker_size, "QUVO");
  w.b16(r->aspect_x);
  w.b16(r->aspect_y);
  w.b8(r->pic_per_frame & 0xFF);
  w.b8(r->gop_m & 0xFF);
  w.b8(r->gop_n & 0xFF);
  w.b8(r->gop_struct & 0xFF);
  w.b32(r->idr_interval);
  w.b32(r->scale);
  w.b32(r->rate);
  w.b32(r->video_bitrate);
  w.b32(r->video_bitrate_aux);
  if (x->maker_size >= 40) w.b32(r->color_space);
  if (x->maker_size >= 128) {
    w.zeros(86);
    w.b8(x->maker_option);
    w.b8(x->maker_ext);
  }
  uint32_t rest = x->udta_limit >= 8 + used ? x->udta_limit - 8 - used : 0;
  if (rest >= 8) {
    w.box(rest, "free");
    w.zeros(rest - 8);
  }
  w.done("fmt_isomux_put_udta(); detect write error.", r);
}

}   // namespace

uint32_t fmt_isomux_header_size(uint32_t type) { return type == ISOMUX_MOV ? 24 : 32; }

uint32_t fmt_isomux_audio_frame_bytes(const mw_movie_info_t* r) {
  uint32_t ch = r->audio_channels;
  switch (r->audio_format) {
    case 1: return spf(r) * ch * pcm_bytes(r);
    case 0x11: return 4 * ch + ((ch * (spf(r) - 1)) % (1u << 30)) / 2;
    default: return 0;
  }
}

bool fmt_isomux_udta_fits(uint32_t limit, uint32_t used) {
  return limit >= 8 + used && (limit - 8 - used == 0 || limit - 8 - used >= 8);
}

int fmt_isomux_put_header(uint32_t type, fmt_stream_t s, fmt_handle_t h, uint32_t cluster, uint32_t mode) {
  wr w{s, h};
  uint32_t hs = fmt_isomux_header_size(type);
  w.box(hs, "ftyp");
  if (type == ISOMUX_MOV) {
    w.cc("qt  ");
    w.b32(0);
    w.cc("qt  ");
    w.b32(0);
  } else if (type == ISOMUX_3GP) {
    w.cc("3gp6");
    w.b32(0);
    w.cc("3gp6");
    w.cc("3gp5");
    w.cc("3gp4");
    w.cc("avc1");
  } else {
    w.cc("avc1");
    w.b32(0);
    w.cc("avc1");
    w.cc("isom");
    w.b32(0);
    w.b32(0);
  }
  if (mode == 0) {
    w.box(cluster - hs - 4, "free");
    w.zeros(cluster - hs - 12);
    w.b32(0);
    w.cc("mdat");
  }
  const char* msg = type == ISOMUX_MOV   ? "fmt_movmux_put_header(): Detect write error."
                    : type == ISOMUX_3GP ? "fmt_3gpmux_put_header(): Detect write error"
                                         : "fmt_mp4mux_put_header(): Detect write error.";
  return w.done(msg);
}

uint32_t fmt_isomux_calc_moov_size(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  uint32_t n = x->video_frames, k = x->sync_count;
  // The movie box of MS-MP4 holds no user data; its tracks end with a metadata box each.
  uint32_t total = is_ms(x) ? 116 + FMT_MSMP4_USMT_BYTES : x->udta_limit + x->thumb_size + 116 + x->maker_size;
  total += 8;
  isomux_box_tag* t = x->own_tags;
  x->tags = t;
  for (int i = 0; i < ISO_TAGS; i++) t[i].size = 0;
  uint32_t ms_runs = n, ms_chunks = n, ms_stsc = one_stsc_bytes(n);
  if (is_ms(x)) {
    t[ISO_TAG_HDLR].base_size = FMT_MSMP4_HDLR_BYTES;
    // A table that cannot be read is sized as one entry a sample; its writer then fails the close.
    int64_t runs = t[ISO_TAG_CTTS].enabled ? ctts_runs(x, r, nullptr) : 0;
    if (runs >= 0) ms_runs = static_cast<uint32_t>(runs);
    int64_t stsc = fmt_msmp4mux_calc_stsc_size(x, r, true, &ms_chunks);
    if (stsc >= 0) ms_stsc = static_cast<uint32_t>(stsc);
  }
  for (int i = 0; i < ISO_TAGS; i++) {
    if (!t[i].enabled) continue;
    uint32_t var = 0;
    switch (i) {
      case ISO_TAG_STSZ: var = 4 * n; break;
      case ISO_TAG_STCO: var = 4 * ms_chunks; break;
      case ISO_TAG_STSC: var = ms_stsc - ONE_ENTRY_STSC_BYTES; break;
      case ISO_TAG_CTTS: var = 8 * (is_ms(x) ? ms_runs : n); break;
      case ISO_TAG_SDTP: var = n; break;
      case ISO_TAG_STSS: var = 4 * k; break;
      case ISO_TAG_STTS: var = x->alt_delta ? 8 * n : 8; break;
      case ISO_TAG_AVCC: var = sps_len(x) + pps_len(x); break;
      case ISO_TAG_EDTS: var = edts_bytes(video_start(x)) - edts_bytes(0); break;
      default: break;
    }
    uint32_t own = t[i].base_size + var;
    t[i].size += own;
    total += own;
    for (uint8_t p = t[i].parent; p != ISO_TAG_PARENT_TRAK && p < ISO_TAGS; p = t[p].parent) t[p].size += own;
  }
  if (has_sound(r)) {
    x->sound_desc_size = is_ms(x) ? FMT_MSMP4_AUDIO_STSD_BYTES : sound_desc_size(r);
    x->audio_stsz_size = r->audio_format == 0xFF ? 20 + 4 * x->audio_frames : 20;
    x->audio_chunk_bytes = one_stsc_bytes(x->audio_frames) + 4 * x->audio_frames;
    if (is_ms(x)) {
      // The run-length chunk table, and one offset a chunk. A track that keeps no frame has a table
      // without entries, shorter than the one-entry table; a table that cannot be read is sized as
      // that one entry, and its writer then fails the close.
      uint32_t chunks = x->audio_frames;
      int64_t stsc = fmt_msmp4mux_calc_stsc_size(x, r, false, &chunks);
      x->audio_chunk_bytes = 4 * chunks + (stsc >= 0 ? static_cast<uint32_t>(stsc) : ONE_ENTRY_STSC_BYTES);
    }
    total += sound_trak_size(x);
  }
  for (int i = 0; i < r->misc_count && i < ISOMUX_MISC_MAX; i++) total += misc_trak_size(x, i);
  return total;
}

int fmt_isomux_put_moov(ctx_fmt_isomux_t* x, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, uint32_t moov_field) {
  wr w{s, h};
  w.box(moov_field, "moov");
  uint32_t vd = video_duration(x, r), ad = audio_duration_movie(x, r);
  w.box(108, "mvhd");
  w.b32(0);
  w.b32(x->creation_time);
  w.b32(x->modification_time);
  w.b32(x->time_scale);
  w.b32(vd > ad ? vd : ad);
  w.b32(0x00010000);
  w.b16(0x0100);
  w.zeros(10);
  put_matrix(w);
  w.zeros(24);
  w.b32(2 + (has_sound(r) ? 1 : 0) + r->misc_count);
  if (w.done("fmt_isomux_put_mvhd(): write fail", r)) return w.err;
  if (!is_ms(x)) put_udta(x, r, w);
  if (w.err) return w.err;
  put_video_trak(x, r, w);
  if (w.err) return w.err;
  if (has_sound(r)) put_audio_trak(x, r, w);
  for (int i = 0; i < r->misc_count && i < ISOMUX_MISC_MAX && !w.err; i++) put_misc_trak(x, r, w, i);
  return w.done(is_mov(x)  ? "fmt_movmux_put_moov(): Detect write error."
                : is_ms(x) ? "fmt_msmp4mux_put_moov(): Detect write error."
                           : "fmt_mp4mux_put_moov(): Detect write error.",
                r);
}

namespace {

uint32_t insert_after(uint32_t hs, uint32_t cluster, uint32_t moov) {
  if (cluster - hs - 4 >= moov + 9) return 0;
  uint32_t need = moov + 9 - (cluster - hs) + 4;
  return (need + cluster - 1) / cluster * cluster;
}

}   // namespace

uint32_t fmt_isomux_insert_bytes(uint32_t type, uint32_t cluster, uint32_t moov) {
  return insert_after(fmt_isomux_header_size(type), cluster, moov);
}

int fmt_isomux_finish_file(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uint32_t cluster, uint64_t end, uint32_t already) {
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = *r->p_source.handle;
  uint32_t hs = is_ms(x) ? fmt_msmp4mux_header_size(r) : fmt_isomux_header_size(x->type);
  uint32_t m = fmt_isomux_calc_moov_size(x, r);
  x->moov_size = m;
  uint32_t ins = insert_after(hs, cluster, m);
  // A rebuild keeps fewer frames than the finish it follows: the room inserted before serves.
  if (already > ins) ins = already;
  if (ins % cluster != 0 || already % cluster != 0) {
    printk("fmt_isomux_close(): (csist_sz%%cs)!=0");
    return -1;
  }
  uint64_t media_end = end - already;
  if (ins > already) {
    printk("Before insert, p_movie->end_pos=%u", static_cast<unsigned>(end));
    uint32_t more = ins - already;
    int got = ff_cinsert(r->url, cluster, more);
    if (got != static_cast<int>(more / cluster)) {
      printk("ERROR pad=%d er=%d free=%d %d", static_cast<int>(more / cluster), got,
             mw_get_free_space(static_cast<uint32_t>(r->url[0])), 0);
      return -1;
    }
  }
  x->inserted = ins;
  if (s->open(h, r->url, u"r+") != 0) {
    printk("fmt_isomux_close(): Cannot open file %s.", "movie");
    return -1;
  }
  int e = 0;
  if (s->seek(h, 0, 0) < 0) e = -1;
  if (!e)
    e = is_ms(x) ? fmt_msmp4mux_put_header(r, s, h, cluster, 1) : fmt_isomux_put_header(x->type, s, h, cluster, 1);
  if (!e) e = fmt_isomux_put_moov(x, r, s, h, cluster + ins - hs - 4);
  if (!e) {
    uint32_t fill = cluster + ins - hs - m - 4;
    wr w{s, h};
    w.box(fill, "free");
    w.zeros(fill - 8);
    w.b32(static_cast<uint32_t>(media_end + ins - (cluster + ins - 4)));
    e = w.done("fmt_isomux_close(): Detect write error", r);
  }
  int c = s->close(h);
  return e ? e : (c < 0 ? -1 : 0);
}

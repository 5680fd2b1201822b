// The AVI muxer's format record: settings, open (index file sized for the whole recording), process
// (chunks straight from the encoders' rings, the index in memory and spilled to the index file in
// whole blocks) and close (the header and standard indexes in clusters inserted in front of the
// media data, or written into the space reserved at open).
#include "avimux.h"

#include <cstdio>
#include <cstring>

#include "fmt_timing.h"
#include "io.h"
#include "src/drivers/soc/calendar.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

avimux_module_t avimux_module;

namespace {

avimux_module_t& M = avimux_module;
constexpr uint32_t WORK_BYTES = 64 * 1024;
constexpr uint32_t WORK_MAX = 256 * 1024;

struct lock_t {
  lock_t() { loc_mtx(M.mutex); }
  ~lock_t() { unl_mtx(M.mutex); }
};

fmt_handle_t out_handle(const mw_movie_info_t* r) { return r->p_source.handle ? *r->p_source.handle : nullptr; }
fmt_handle_t idx_handle(const mw_movie_info_t* r) { return r->p_idx.handle ? *r->p_idx.handle : nullptr; }
bool has_video(const mw_movie_info_t* r) { return r->video_fourcc != 0; }
bool has_audio(const mw_movie_info_t* r) { return r->audio_format != 0; }

uint32_t cluster_of(const mw_movie_info_t* r) {
  int c = mw_get_cluster_size(fmt_movie_drive(r));
  return c < 512 ? 32768u : static_cast<uint32_t>(c);
}

void put_le32_at(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = uint8_t(v >> (8 * k));
}
void put_be32_at(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = uint8_t(v >> (24 - 8 * k));
}

void release(avimux_instance_t* x) {
  if (x->mem_own && x->mem_raw) mw_mpl_rel(1, x->mem_raw);
  if (x->work_raw) mw_mpl_rel(x->work_pool, x->work_raw);
  uint8_t index = x->index;
  memset(x, 0, sizeof *x);
  x->index = index;
}

// ---- the index file ----

int idx_write(mw_movie_info_t* r, uint32_t pos, uint32_t n, const void* data) {
  if (n == 0) return 0;
  return fmt_idxfile_write(pos, n, data, idx_handle(r), r->p_idx.ops) < 0 ? -1 : 0;
}

// The movie record and the instance as the index file keeps them, then a flush of the store.
int save_state(avimux_instance_t* x, mw_movie_info_t* r) {
  static_assert(offsetof(avimux_instance_t, mem) <= AVIMUX_IDX_INST_BYTES);
  uint32_t movie = sizeof *r < AVIMUX_IDX_MOVIE_BYTES ? sizeof *r : AVIMUX_IDX_MOVIE_BYTES;
  if (idx_write(r, AVIMUX_IDX_MOVIE, movie, r) != 0) return -1;
  if (idx_write(r, AVIMUX_IDX_INST, offsetof(avimux_instance_t, mem), x) != 0) return -1;
  x->saved = 1;
  if (r->p_idx.ops->func) r->p_idx.ops->func(MW_STREAM_SPECIAL + 0x10, reinterpret_cast<uintptr_t>(idx_handle(r)));
  return 0;
}

// Writes bytes [from, to) of one table's memory block at its region's write position (and what
// follows it); with advance the block is whole and the write position moves past it.
int write_table(avimux_instance_t* x, mw_movie_info_t* r, int region, uint32_t from, uint32_t to, bool advance) {
  if (to > from) {
    uint32_t end = region + 1 < AVI_REGIONS ? x->region[region + 1] : x->region_end;
    if (region + 1 < AVI_REGIONS && end < x->region[region]) end = x->region_end;
    if (x->wpos[region] + to > end) {
      printk("fmt_avimux_process(): INDEX_BUFFER is not big enough!!!");
      return -1;
    }
    if (idx_write(r, x->wpos[region] + from, to - from, x->mem + fmt_avimux_mem_offset(region) + from) != 0) {
      printk("fmt_avimux_process(): Detect index write error.");
      r->error = 1;
      return -1;
    }
  }
  if (advance) {
    x->wpos[region] += to;
    x->synced[region] = 0;
  } else if (to > x->synced[region]) {
    x->synced[region] = to;
  }
  return 0;
}

int spill_table(avimux_instance_t* x, mw_movie_info_t* r, int region, uint32_t bytes) {
  return write_table(x, r, region, x->synced[region] < bytes ? x->synced[region] : bytes, bytes, true);
}

// The video block with the composition table and the buffered key frames, and the data streams'.
int spill_video(avimux_instance_t* x, mw_movie_info_t* r) {
  if (spill_table(x, r, AVI_R_VIDEO, 8 * x->mem_v) != 0) return -1;
  if (x->priv) {
    if (spill_table(x, r, AVI_R_PTS, 4 * x->mem_v) != 0) return -1;
    if (spill_table(x, r, AVI_R_KEYS, 4 * static_cast<uint32_t>(x->keys_mem)) != 0) return -1;
  }
  x->mem_v = 0;
  x->keys_mem = 0;
  for (int i = 0; i < r->misc_count; i++) {
    if (spill_table(x, r, AVI_R_MISC + i, 8 * x->mem_misc[i]) != 0) return -1;
    x->mem_misc[i] = 0;
  }
  x->in_file = 1;
  return save_state(x, r) != 0 ? -1 : 0;
}

int spill_audio(avimux_instance_t* x, mw_movie_info_t* r) {
  if (spill_table(x, r, AVI_R_AUDIO, 8 * x->mem_a) != 0) return -1;
  x->mem_a = 0;
  x->in_file = 1;
  return save_state(x, r) != 0 ? -1 : 0;
}

// At the start of every group of pictures: the chunks written so far, then what the memory blocks
// hold of them beyond what the index file has (their write positions stay, the blocks are written
// whole when they fill), then the state. A recording cut off loses at most the group it was in.
int out_flush(avimux_instance_t* x, mw_movie_info_t* r);

int snapshot(avimux_instance_t* x, mw_movie_info_t* r) {
  if (out_flush(x, r) != 0) return -1;
  struct part {
    int region;
    uint32_t bytes;
  };
  const part parts[] = {
      {AVI_R_VIDEO, 8 * x->mem_v},
      {AVI_R_PTS, x->priv ? 4 * x->mem_v : 0},
      {AVI_R_KEYS, x->priv ? 4 * static_cast<uint32_t>(x->keys_mem) : 0},
      {AVI_R_AUDIO, 8 * x->mem_a},
      {AVI_R_MISC, r->misc_count > 0 ? 8 * x->mem_misc[0] : 0},
      {AVI_R_MISC + 1, r->misc_count > 1 ? 8 * x->mem_misc[1] : 0},
  };
  for (const part& p : parts)
    if (write_table(x, r, p.region, x->synced[p.region], p.bytes, false) != 0) return -1;
  return save_state(x, r);
}

// ---- output: the chunks of one process call gathered in the work buffer ----

int64_t out_pos(avimux_instance_t* x, mw_movie_info_t* r) {
  if (!x->gather_on) {
    x->gather_at = r->p_source.ops->getpos(out_handle(r));
    x->gather_used = 0;
    x->gather_on = 1;
  }
  return x->gather_at + x->gather_used;
}

int out_flush(avimux_instance_t* x, mw_movie_info_t* r) {
  uint32_t n = x->gather_used;
  if (n == 0) return 0;
  x->gather_used = 0;
  if (r->p_source.ops->write(out_handle(r), static_cast<int32_t>(n), x->work) != static_cast<int>(n)) {
    x->gather_on = 0;
    return -1;
  }
  x->gather_at += n;
  return 0;
}

int out_bytes(avimux_instance_t* x, mw_movie_info_t* r, const uint8_t* p, uint32_t n) {
  out_pos(x, r);
  while (n) {
    if (x->gather_used == x->work_size && out_flush(x, r) != 0) return -1;
    uint32_t k = n < x->work_size - x->gather_used ? n : x->work_size - x->gather_used;
    memcpy(x->work + x->gather_used, p, k);
    x->gather_used += k;
    p += k;
    n -= k;
  }
  return 0;
}

// Bytes of a ring from start (wrapping at its end), then pad zeros.
int out_ring(avimux_instance_t* x, mw_movie_info_t* r, const fmt_iav_ref& o, uint32_t start, uint32_t n, uint32_t pad) {
  auto* base = static_cast<const uint8_t*>(dram_ptr(o.base));
  uint32_t len = o.limit - o.base, at = start - o.base;
  uint32_t first = n < len - at ? n : len - at;
  if (out_bytes(x, r, base + at, first) != 0) return -1;
  if (n > first && out_bytes(x, r, base, n - first) != 0) return -1;
  static const uint8_t zero[4] = {};
  return pad ? out_bytes(x, r, zero, pad) : 0;
}

// A chunk: its code, its size word, then its data from the ring.
int out_chunk(avimux_instance_t* x, mw_movie_info_t* r, uint32_t code, uint32_t size_word, const fmt_iav_ref& o,
              uint32_t start, uint32_t n, uint32_t pad) {
  uint8_t head[8];
  put_be32_at(head, code);
  put_le32_at(head + 4, size_word);
  if (out_bytes(x, r, head, 8) != 0) return -1;
  return out_ring(x, r, o, start, n, pad);
}

bool in_ring(const fmt_iav_ref& o, const uint32_t* d) {
  uint32_t size = d[3] >> 8, start = d[2];
  return o.limit > o.base && start >= o.base && start < o.limit && size <= o.limit - o.base;
}

// An AVIX part begins: "RIFF", 0, "AVIX", "LIST", 0, "movi"; the sizes are written at close.
int start_avix(avimux_instance_t* x, mw_movie_info_t* r) {
  static const uint8_t head[24] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', 'X',
                                   'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'};
  int64_t pos = out_pos(x, r);
  if (out_bytes(x, r, head, sizeof head) != 0) return -1;
  avimux_avix_t& a = x->avix[x->avix_count++];
  a.pos = static_cast<uint64_t>(pos);
  a.video = x->video_frames;
  a.audio = x->audio_frames;
  x->riff_start = static_cast<uint64_t>(pos);
  return 0;
}

// One video frame (or field pair). 0 written, a result code otherwise.
int process_video(avimux_instance_t* x, mw_movie_info_t* r, uint32_t* d, uint32_t bound) {
  bool fail = false;
  uint32_t* second = nullptr;
  if (d[3] & FMT_DESC_FIRST_FIELD) {
    second = fmt_next_desc(r->video_obj, bound, true, r->desc_class, d, &fail);
    if (!second || (second[3] >> 8) == 0) {
      printk("no my video bottom field");
      return AVIMUX_NOT_READY;
    }
    if ((second[3] >> 8) == BITS_INFO_EOS_SIZE) {
      // Half a picture is no frame: the first field is left out and the end taken next.
      d[0] = BITS_INFO_CONSUMED;
      return 0;
    }
  }
  uint32_t type = d[3] & 7;
  bool idr = type == 1;
  if (!in_ring(r->video_obj, d) || (second && !in_ring(r->video_obj, second))) {
    printk("AVIMUX peek fail.");
    return -1;
  }
  if (x->video_frames == 0) {
    r->enc_pts_first = d[1] & 0x3FFFFFFFu;
    r->enc_pts_last = r->enc_pts_first;
  }
  // The accumulated video time runs on the recording's time line; the file's from its start.
  int64_t pts =
      r->time_source ? static_cast<int64_t>(fmt_mux_calc_video_time(r) - r->vdts_off) : fmt_mux_calc_pts(r, d[1]);
  if (idr && x->video_frames > 0) {
    // Limits end a file only in front of an IDR frame, which stays in the ring for the next file.
    double t = static_cast<double>(pts) + (r->gop_m + 1) * x->f;
    int code = 0;
    if (r->time_limit_s && t >= r->time_limit_s * 90000.0)
      code = AVIMUX_TIME_LIMIT;
    else if (x->video_frames >= x->frame_limit)
      code = AVIMUX_FRAME_LIMIT;
    else if ((r->limit & 0x7FFFFFFFu) && static_cast<uint64_t>(out_pos(x, r)) / 1024 >= (r->limit & 0x7FFFFFFFu))
      code = AVIMUX_SIZE_LIMIT;
    if (code) {
      x->frame_limit = 0xFFFFFFFFu;
      r->limit |= 0x80000000u;
      x->limit_ended = 1;
      return code;
    }
  }
  if (idr && x->video_frames > 0 && snapshot(x, r) != 0) {
    r->error = 1;
    return -1;
  }
  if ((type == 1 || type == 2) && x->riff_limit_mb != 0xFFFFFFFFu && x->avix_count < AVIMUX_AVIX_MAX &&
      static_cast<uint64_t>(out_pos(x, r)) - x->riff_start >= uint64_t{x->riff_limit_mb} << 20) {
    if (start_avix(x, r) != 0) {
      printk("fmt_avimux_process(): Detect write error.");
      r->error = 1;
      return -1;
    }
  }
  uint32_t n1 = d[3] >> 8, n2 = second ? second[3] >> 8 : 0, n = n1 + n2;
  uint32_t rounded = (n + 3) & ~3u;
  int64_t pos = out_pos(x, r);
  int e = out_chunk(x, r, 0x30306463, rounded, r->video_obj, d[2], n1, second ? 0 : rounded - n);
  if (!e && second) e = out_ring(x, r, r->video_obj, second[2], n2, rounded - n);
  if (e) {
    printk("fmt_avimux_process(): Detect write error.");
    r->error = 1;
    return -1;
  }
  uint8_t* ve = x->mem + AVIMUX_MEM_VIDEO + 8 * x->mem_v;
  put_le32_at(ve, static_cast<uint32_t>(pos) - x->header_size + 12);
  put_le32_at(ve + 4, rounded | (idr ? 0 : 0x80000000u));
  if (x->priv) {
    // The frame's composition offset: its presentation time less its decode time, with the B-frame
    // delay added so that it never goes below 0.
    int64_t c = pts + x->vtime_offset - static_cast<int64_t>(x->video_frames * x->f);
    put_be32_at(x->mem + AVIMUX_MEM_PTS + 4 * x->mem_v, c < 0 ? 0 : static_cast<uint32_t>(c));
    if (idr) {
      put_be32_at(x->mem + AVIMUX_MEM_KEYS + 4 * static_cast<uint32_t>(x->keys_mem), x->video_frames + 1);
      x->keys_mem++;
    }
  }
  if (idr) x->key_count++;
  x->mem_v++;
  x->video_frames++;
  r->video_count = x->video_frames;
  r->frame_counter++;
  if (rounded > x->max_video) x->max_video = rounded;
  x->end_pos = static_cast<uint64_t>(out_pos(x, r));
  auto f24 = static_cast<uint64_t>(x->f * 16777216.0);
  r->video_pts = (f24 * x->video_frames) >> 24;
  d[0] = BITS_INFO_CONSUMED;
  if (second) second[0] = BITS_INFO_CONSUMED;
  return 0;
}

// One sound frame, without the ADTS header an AAC frame may still carry (the stream's format
// carries the configuration).
int process_audio(avimux_instance_t* x, mw_movie_info_t* r) {
  bool fail = false;
  uint32_t* d = fmt_next_desc(r->audio_obj, 0, false, 0, nullptr, &fail);
  if (fail) {
    printk("AVIMUX peek fail.");
    return -1;
  }
  if (!d || (d[3] >> 8) == 0) return AVIMUX_NOT_READY;
  uint32_t size = d[3] >> 8;
  if (size == BITS_INFO_EOS_SIZE) {
    r->audio_pts = AVIMUX_END_TIME;
    d[0] = BITS_INFO_CONSUMED;
    return 0;
  }
  if (!in_ring(r->audio_obj, d)) return -1;
  uint32_t start = d[2], skip = 0;
  if (r->audio_format == 0xFF && size > 9) {
    auto* base = static_cast<const uint8_t*>(dram_ptr(r->audio_obj.base));
    uint32_t len = r->audio_obj.limit - r->audio_obj.base, at = start - r->audio_obj.base;
    uint8_t b0 = base[at], b1 = base[(at + 1) % len];
    if (b0 == 0xFF && (b1 & 0xF6) == 0xF0) skip = (b1 & 1) ? 7 : 9;
    start = r->audio_obj.base + (at + skip) % len;
  }
  uint32_t n = size - skip, rounded = (n + 3) & ~3u;
  int64_t pos = out_pos(x, r);
  if (out_chunk(x, r, 0x30317762, rounded, r->audio_obj, start, n, rounded - n) != 0) {
    printk("fmt_avimux_process(): Detect write error.");
    r->error = 1;
    return -1;
  }
  uint8_t* ae = x->mem + AVIMUX_MEM_AUDIO + 8 * x->mem_a;
  put_le32_at(ae, static_cast<uint32_t>(pos) - x->header_size + 12);
  put_le32_at(ae + 4, n);
  x->mem_a++;
  x->audio_frames++;
  r->audio_count = x->audio_frames;
  if (rounded > x->max_audio) x->max_audio = rounded;
  x->end_pos = static_cast<uint64_t>(out_pos(x, r));
  r->audio_pts = static_cast<uint64_t>(x->audio_frames * x->a);
  d[0] = BITS_INFO_CONSUMED;
  return 0;
}

// One sample of data stream i. 1: nothing to take now.
int process_misc(avimux_instance_t* x, mw_movie_info_t* r, int i) {
  fmt_misc_track& t = r->misc[i];
  bool fail = false;
  uint32_t* d = fmt_next_desc(t.obj, 0, false, 0, nullptr, &fail);
  if (!d || (d[3] >> 8) == 0) return 1;
  uint32_t size = d[3] >> 8;
  if (size == BITS_INFO_EOS_SIZE) {
    t.pts = AVIMUX_END_TIME;
    d[0] = BITS_INFO_CONSUMED;
    return 0;
  }
  if (!in_ring(t.obj, d)) return 1;
  int64_t pos = out_pos(x, r);
  if (out_chunk(x, r, x->misc_code[i], size, t.obj, d[2], size, size & 1) != 0) {
    printk("fmt_avimux_process(): Detect write error.");
    r->error = 1;
    return -1;
  }
  uint8_t* me = x->mem + fmt_avimux_mem_offset(AVI_R_MISC + i) + 8 * x->mem_misc[i];
  put_le32_at(me, static_cast<uint32_t>(pos) - x->header_size + 12);
  put_le32_at(me + 4, size);
  x->mem_misc[i]++;
  x->misc_frames[i]++;
  t.count = x->misc_frames[i];
  if (size > x->max_misc[i]) x->max_misc[i] = size;
  x->end_pos = static_cast<uint64_t>(out_pos(x, r));
  t.pts = uint64_t{x->misc_frames[i]} * t.ticks;
  d[0] = BITS_INFO_CONSUMED;
  return 0;
}

int process_frames(avimux_instance_t* x, mw_movie_info_t* r, uint32_t wanted) {
  uint32_t bound = wanted == 0 ? 0 : 3 * wanted / 2;
  uint32_t frames = 0;
  auto done = [&](int code) { return frames > 0 ? static_cast<int>(frames) : code; };
  for (;;) {
    if (x->mem_v >= AVIMUX_BLOCK_ENTRIES || x->keys_mem >= static_cast<int32_t>(AVIMUX_BLOCK_ENTRIES) ||
        x->mem_misc[0] >= AVIMUX_MISC_ENTRIES || x->mem_misc[1] >= AVIMUX_MISC_ENTRIES) {
      // The chunks the index names go to the card first.
      if (out_flush(x, r) != 0 || spill_video(x, r) != 0) {
        r->error = 1;
        return -1;
      }
    }
    if (x->mem_a >= AVIMUX_BLOCK_ENTRIES && (out_flush(x, r) != 0 || spill_audio(x, r) != 0)) {
      r->error = 1;
      return -1;
    }
    if (r->video_pts == AVIMUX_END_TIME && r->audio_pts == AVIMUX_END_TIME) return done(AVIMUX_ALL_ENDED);
    bool video = r->video_pts <= r->audio_pts;
    uint64_t chosen = video ? r->video_pts : r->audio_pts;
    int misc = -1;
    for (int i = 0; i < r->misc_count && i < AVIMUX_MISC_MAX; i++)
      if (r->misc[i].pts < chosen) {
        chosen = r->misc[i].pts;
        misc = i;
      }
    if (misc >= 0) {
      int e = process_misc(x, r, misc);
      if (e == 1) return done(AVIMUX_NOT_READY);
      if (e != 0) return e;
      continue;
    }
    if (!video) {
      int e = process_audio(x, r);
      if (e != 0) return e == AVIMUX_NOT_READY ? done(e) : e;
      continue;
    }
    bool fail = false;
    uint32_t* d = fmt_next_desc(r->video_obj, bound ? bound + 1 : 0, true, r->desc_class, nullptr, &fail);
    if (fail) {
      printk("AVIMUX peek fail.");
      return -1;
    }
    if (!d || (d[3] >> 8) == 0) return done(AVIMUX_NOT_READY);
    if ((d[3] >> 8) == BITS_INFO_EOS_SIZE) {
      r->video_pts = AVIMUX_END_TIME;
      d[0] = BITS_INFO_CONSUMED;
      continue;
    }
    int e = process_video(x, r, d, bound ? bound + 1 : 0);
    if (e != 0) return e == AVIMUX_NOT_READY ? done(e) : e;
    frames++;
    if (bound && frames > bound) return static_cast<int>(frames);
  }
}

bool text_fits(const char* s, uint32_t max) { return s && strnlen(s, max + 1) <= max; }

// ---- close ----

// Cuts the set length from the end: whole groups of gop_m frames and the partial last group, the key
// frames behind the new end, and the sound and data that went with them.
int cut_last(avimux_instance_t* x, mw_movie_info_t* r) {
  uint32_t ms = x->cut_ms, m = r->gop_m ? r->gop_m : 1;
  if (ms == 0 || !has_video(r) || x->f <= 0) return 0;
  auto c1 = static_cast<uint32_t>(ms * 90.0 / x->f);
  c1 = c1 / m * m;
  uint32_t n = r->video_count;
  uint32_t c = c1 + (n + (r->no_dts_offset ? m - 1 : 0)) % m;
  if (c + static_cast<uint32_t>(45000 / x->f) >= n) return 0;
  printk("==>Cut last %d msec, vcfno %d -> %d", static_cast<int>(ms), static_cast<int>(n), static_cast<int>(n - c));
  r->video_count = n - c;
  if (has_audio(r)) {
    auto a = static_cast<uint32_t>(c1 * x->f / x->a);
    if (a < r->audio_count) {
      printk("==>Cut last %d msec, acfno %d -> %d", static_cast<int>(ms), static_cast<int>(r->audio_count),
             static_cast<int>(r->audio_count - a));
      r->audio_count -= a;
    }
  }
  int32_t k = x->key_count;
  if (r->idr_interval == 0) {
    printk("==>Cut last %d msec, Only one key frame, kcfno %d == 1", static_cast<int>(ms), k);
  } else if (x->priv) {
    while (k > 1) {
      uint32_t at = 0;
      if (fmt_avimux_table_word(r, x, AVI_R_KEYS, static_cast<uint32_t>(k - 1), &at) != 0) return -1;
      if (at <= r->video_count) break;
      k--;
    }
    printk("==>Cut last %d msec, kcfno %d -> %d, key frm %d", static_cast<int>(ms), x->key_count, k, k);
  }
  x->key_count = k;
  for (int i = 0; i < r->misc_count && i < AVIMUX_MISC_MAX; i++) {
    fmt_misc_track& t = r->misc[i];
    auto s = static_cast<uint32_t>(c * x->f / t.ticks);
    printk("===>Cut last %d msec, mcfno[%d] %d -> %d", static_cast<int>(ms), i, static_cast<int>(t.count),
           static_cast<int>(s < t.count ? t.count - s : 0));
    t.count = s < t.count ? t.count - s : 0;
  }
  return 0;
}

// What the indexes no longer name at the end of the media data (the cut, a last sound frame that
// outlasted the pictures) is made JUNK, so that readers walking the "movi" list skip it too: one
// chunk from the end of the last chunk still named to the end of the media, and each unnamed chunk
// before that renamed in place. end: the media end as the file lies, shift: the bytes inserted in
// front of the media data since the index was written; the stream is positioned at end again.
int junk_cut_chunks(avimux_instance_t* x, mw_movie_info_t* r, uint64_t end, uint64_t shift) {
  uint64_t base = x->header_size + shift;
  uint64_t kept_end = 0;
  bool cut = false;
  // The end of entry k's chunk: its header, its data and the padding the writer added.
  auto chunk_end = [&](int region, uint32_t k, uint32_t align) {
    uint32_t off = 0, size = 0;
    if (fmt_avimux_table_word(r, x, region, 2 * k, &off) != 0 ||
        fmt_avimux_table_word(r, x, region, 2 * k + 1, &size) != 0)
      return -1;
    size = fmt_bswap32(size) & 0x7FFFFFFFu;
    uint64_t e = uint64_t{fmt_bswap32(off)} + base - 4 + (size + align - 1) / align * align;
    if (e > kept_end) kept_end = e;
    return 0;
  };
  struct kept {
    bool on;
    int region;
    uint32_t count, written, align;
  };
  const kept all[] = {
      {has_video(r), AVI_R_VIDEO, r->video_count, x->video_frames, 4},
      {has_audio(r), AVI_R_AUDIO, r->audio_count, x->audio_frames, 4},
      {r->misc_count > 0, AVI_R_MISC, r->misc[0].count, x->misc_frames[0], 2},
      {r->misc_count > 1, AVI_R_MISC + 1, r->misc[1].count, x->misc_frames[1], 2},
  };
  for (const kept& k : all) {
    if (!k.on) continue;
    cut = cut || k.count < k.written;
    if (k.count && chunk_end(k.region, k.count - 1, k.align) != 0) return -1;
  }
  if (!cut) return 0;
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = out_handle(r);
  // An unnamed chunk among the named ones keeps its size and is renamed JUNK.
  for (const kept& k : all) {
    for (uint32_t n = k.count; k.on && n < k.written; n++) {
      uint32_t off = 0;
      if (fmt_avimux_table_word(r, x, k.region, 2 * n, &off) != 0) return -1;
      uint64_t at = uint64_t{fmt_bswap32(off)} + base - 12;
      if (at >= kept_end) break;
      if (s->seek(h, static_cast<int64_t>(at), 0) < 0 || s->write(h, 4, "JUNK") != 4) return -1;
    }
  }
  if (kept_end + 8 <= end) {
    while (x->avix_count && x->avix[x->avix_count - 1].pos + shift >= kept_end) x->avix_count--;
    uint8_t head[8] = {'J', 'U', 'N', 'K'};
    put_le32_at(head + 4, static_cast<uint32_t>(end - kept_end - 8));
    if (s->seek(h, static_cast<int64_t>(kept_end), 0) < 0 || s->write(h, 8, head) != 8) return -1;
  }
  return s->seek(h, static_cast<int64_t>(end), 0) < 0 ? -1 : 0;
}

uint32_t ix_bytes(const mw_movie_info_t* r) {
  uint32_t X = 0;
  if (has_video(r)) X += 8 * r->video_count + 32;
  if (has_audio(r)) X += 8 * r->audio_count + 32;
  for (int i = 0; i < r->misc_count && i < AVIMUX_MISC_MAX; i++) X += 8 * r->misc[i].count + 32;
  return X;
}

// The AVIX parts' sizes: each RIFF runs to the next part (or the file end), its "movi" list likewise.
int update_avix(avimux_instance_t* x, mw_movie_info_t* r, uint64_t shift, uint64_t end) {
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = out_handle(r);
  for (uint32_t k = 0; k < x->avix_count; k++) {
    uint64_t at = x->avix[k].pos + shift;
    uint64_t next = k + 1 < x->avix_count ? x->avix[k + 1].pos + shift : end;
    auto riff = static_cast<uint32_t>(next - at - 8);
    if (s->seek(h, static_cast<int64_t>(at + 4), 0) < 0 || put_le32(s, h, riff) != 4 ||
        s->seek(h, static_cast<int64_t>(at + 16), 0) < 0 || put_le32(s, h, riff - 12) != 4) {
      printk("fmt_avimux_update_header(): fmt_avimux_update_ext() fail.");
      r->error = 1;
      return -1;
    }
  }
  return 0;
}

// The insert arrangement's layout, the file open for update with T bytes inserted in front of the
// media data: the header, the standard indexes behind it, the AVIX sizes.
int finish_insert(avimux_instance_t* x, mw_movie_info_t* r, uint32_t T, uint64_t end) {
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = out_handle(r);
  avi_wr w{s, h, x->work, x->work_size, 0, 0};
  uint64_t first_end = x->avix_count ? x->avix[0].pos + T : end;
  if (fmt_avimux_write_header(r, x, &w, static_cast<uint32_t>(first_end - 8),
                              static_cast<uint32_t>(first_end - x->header_size + 4)) != 0)
    return -1;
  if (fmt_avimux_put_indexes(r, x, &w, ix_bytes(r)) != 0) return -1;
  return update_avix(x, r, T, end);
}

// The header-reserved arrangement's close: the standard indexes at the end, the private chunk in a
// JUNK of its own behind them, then the header in place (its JUNK only pads).
int finish_reserved(avimux_instance_t* x, mw_movie_info_t* r, uint64_t end) {
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = out_handle(r);
  avi_wr w{s, h, x->work, x->work_size, 0, 0};
  if (s->seek(h, static_cast<int64_t>(end), 0) < 0) {
    printk("fmt_avimux_close(): p_sink->seek() fail.");
    return -1;
  }
  if (fmt_avimux_put_indexes(r, x, &w, 0) != 0) return -1;
  if (x->priv_len) {
    avi_cc(&w, "JUNK");
    avi_le32(&w, x->priv_len - 8);
    if (fmt_avimux_priv_data(r, x, &w) != 0 || avi_flush(&w) != 0) {
      printk("fmt_avimux_priv_data(): Detect write error");
      return -1;
    }
  }
  // The RIFF (or the last AVIX part) and its "movi" list run to the file's end, over the indexes.
  uint64_t file_end = end + ix_bytes(r) + x->priv_len;
  uint64_t first_end = x->avix_count ? x->avix[0].pos : file_end;
  if (fmt_avimux_write_header(r, x, &w, static_cast<uint32_t>(first_end - 8),
                              static_cast<uint32_t>(first_end - x->header_size + 4)) != 0)
    return -1;
  return update_avix(x, r, 0, file_end);
}

void place_indexes(avimux_instance_t* x, const mw_movie_info_t* r, uint64_t at) {
  x->ix_pos[0] = at;
  if (has_video(r)) at += 8 * r->video_count + 32;
  x->ix_pos[1] = at;
  if (has_audio(r)) at += 8 * r->audio_count + 32;
  for (int i = 0; i < r->misc_count && i < AVIMUX_MISC_MAX; i++) {
    x->ix_pos[2 + i] = at;
    at += 8 * r->misc[i].count + 32;
  }
}

}   // namespace

void fmt_avimux_stamp_now(mw_movie_info_t* r) {
  calendar_time cal{};
  if (QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&cal), 0) != 0) return;
  snprintf(r->creation_date, sizeof r->creation_date, "%.4d-%.2d-%.2d", static_cast<int>(cal.year),
           static_cast<int>(cal.mon + 1), static_cast<int>(cal.mday));
  snprintf(r->creation_time, sizeof r->creation_time, "%.2d:%.2d:%.2d", static_cast<int>(cal.hour),
           static_cast<int>(cal.min), static_cast<int>(cal.sec));
}

int fmt_avimux_finish(avimux_instance_t* x, mw_movie_info_t* r, uint64_t end, uint64_t inserted, bool* sink_open) {
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = out_handle(r);
  // A file that a limit ended keeps its last sound frame, though it outlasts the pictures: the next
  // file of the recording begins with the sound after it, so left out it would be lost at the split.
  if (!x->edit && !x->limit_ended && has_audio(r) && has_video(r) && r->audio_count > 0 &&
      r->audio_count * x->a > r->video_count * x->f) {
    printk("==>audio duration > video duraion, acfno --");
    r->audio_count--;
  }
  x->priv_len = fmt_avimux_priv_len(r, x);
  uint32_t X = ix_bytes(r);
  uint32_t lead = inserted ? 0 : x->lead;
  x->inserted_clusters = 0;
  if (junk_cut_chunks(x, r, end + inserted + lead, inserted + lead) != 0) {
    printk("fmt_avimux_close(): Detect write error");
    r->error = 1;
    return -1;
  }
  if (!x->insert) {
    if (inserted) return -1;
    if (x->priv_len) x->priv_len += 8;
    place_indexes(x, r, end);
    if (finish_reserved(x, r, end) != 0) {
      printk("fmt_avimux_close(): Detect write error");
      r->error = 1;
      return -1;
    }
    return 0;
  }
  // Insert arrangement: T bytes of clusters in front of the media data hold the header (with the
  // thumbnail box and the private chunk in its JUNK) and the standard indexes.
  uint32_t c = cluster_of(r);
  uint32_t H = fmt_avimux_header_bytes(r, x->info_len) + x->priv_len;
  uint32_t T = x->thumb_size + X + H + 9;
  uint32_t J = 9 + x->priv_len + x->thumb_size;
  // Whole clusters go in front of the lead bytes, which the header area covers.
  if (uint32_t rem = (T + c - lead % c) % c) {
    J += c - rem;
    T += c - rem;
  }
  x->junk_len = J;
  if (inserted == 0) {
    FF_STAT st;
    if (ff_fstat(r->url, &st) != 0) {
      printk("AVIMUX: File didn't exist. Card removed.");
      return -1;
    }
    *sink_open = false;
    if (s->close(h) != 0) {
      printk("fmt_avimux_close(): p_sink->close() fail.");
      return -1;
    }
    if ((h->kind == MW_STREAM_KIND_AIO || s == &mw_stream_aio) && s->func &&
        s->func(MW_STREAM_SPECIAL + 0x01, reinterpret_cast<uintptr_t>(r->url)) < 0) {
      printk("fmt_avimux_close(): p_sink->func(MW_STREAM_WAIT_FREE) fail.");
      r->error = 1;
    }
    int got = T > lead ? ff_cinsert(r->url, 0, T - lead) : 0;
    if (got != static_cast<int>((T - lead) / c)) {
      printk("ERROR cluster=%d er=%d free=%d %d", static_cast<int>((T - lead) / c), got,
             mw_get_free_space(fmt_movie_drive(r)), 0);
      return -1;
    }
    x->inserted_clusters = static_cast<uint32_t>(got);
    if (s->open(h, r->url, u"r+") != 0) {
      printk("fmt_avimux_close(): Cannot open file %s.", "movie");
      return -1;
    }
    *sink_open = true;
  } else if (inserted != T) {
    printk("fmt_avimux_close(): %d bytes in front of the media data, %d wanted", static_cast<int>(inserted),
           static_cast<int>(T));
    return -1;
  }
  x->header_size = T - X;
  place_indexes(x, r, x->header_size);
  if (finish_insert(x, r, T, end + T) != 0) {
    printk("fmt_avimux_close(): Detect write error");
    r->error = 1;
    return -1;
  }
  return 0;
}

extern const mw_format_ops_t fmt_avimux_rec;

namespace {

int avimux_init() {
  if (M.initialised) {
    printk("QUVO Avimux was inited before");
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("QUVO Avimux can't create mutex!!!");
    return -1;
  }
  uintptr_t addr = 0, block = MW_MPL_PLAIN;
  if (mw_mpl_get(1, &addr, &block, sizeof(avimux_instance_t) * AVIMUX_INSTANCES) != 0 || !addr) {
    printk("FMT_AVI: allocate context fail");
    del_mtx(m);
    return -1;
  }
  memset(&M, 0, sizeof M);
  M.mutex = m;
  M.instances = reinterpret_cast<avimux_instance_t*>(addr);
  memset(M.instances, 0, sizeof(avimux_instance_t) * AVIMUX_INSTANCES);
  for (int i = 0; i < AVIMUX_INSTANCES; i++) M.instances[i].index = static_cast<uint8_t>(i);
  M.max_instances = AVIMUX_INSTANCES;
  M.riff_limit_mb = 0xFFFFFFFFu;
  M.insert_header = 1;
  M.private_chunk = 1;
  M.initialised = 1;
  return 0;
}

// A text of at most max bytes into its fixed field (zero-filled); too long a text keeps the old one.
int set_text(const char* text, char* field, uint32_t max, uint8_t* set, const char* name) {
  if (!text_fits(text, max)) {
    printk("AVIMUX set %s: the string exceeds %d bytes", name, static_cast<int>(max));
    return -1;
  }
  memset(field, 0, max);
  memcpy(field, text, strnlen(text, max));
  if (set) *set = 1;
  return 0;
}

int avimux_set(uintptr_t a, uint32_t cmd, uintptr_t value) {
  if (!M.initialised || a != 0) return -1;
  lock_t l;
  auto v = static_cast<uint32_t>(value);
  auto* text = reinterpret_cast<const char*>(value);
  switch (cmd) {
    case AVIMUX_SET_CUT_LAST: M.cut_ms = static_cast<uint16_t>(v); return 0;
    case AVIMUX_SET_INSERT_HEADER: M.insert_header = static_cast<uint8_t>(v); return 0;
    case AVIMUX_SET_PRIVATE: M.private_chunk = static_cast<uint8_t>(v); return 0;
    case AVIMUX_SET_RIFF_LIMIT: M.riff_limit_mb = v ? v : 0xFFFFFFFFu; return 0;
    case MW_FMT_SET_AVI_INAM: return set_text(text, M.name, AVI_NAME_BYTES, &M.name_set, "MW_FMT_SET_AVI_INAM");
    case AVIMUX_SET_NO_INAM: M.name_set = 0; return 0;
    case MW_FMT_SET_AVI_ISFT:
      return set_text(text, M.software, AVI_SOFTWARE_BYTES, &M.software_set, "MW_FMT_SET_AVI_ISFT");
    case AVIMUX_SET_NO_ISFT: M.software_set = 0; return 0;
    case MW_FMT_SET_AVI_ICMT_ENABLE: {
      if (!text_fits(text, AVI_COMMENT_BYTES)) {
        printk("AVIMUX set MW_FMT_SET_AVI_ICMT_ENABLE: the string exceeds %d bytes", AVI_COMMENT_BYTES);
        return -1;
      }
      if (!M.comment) {
        uintptr_t addr = 0, raw = 0;
        if (mw_mpl_get(1, &addr, &raw, 256) != 0 || !addr) {
          printk("AVIMUX set MW_FMT_SET_AVI_ICMT_ENABLE: mw_mpl_get() failed");
          return -1;
        }
        M.comment = reinterpret_cast<char*>(addr);
        M.comment_raw = raw;
      }
      memset(M.comment, 0, 256);
      memcpy(M.comment, text, strnlen(text, AVI_COMMENT_BYTES));
      return 0;
    }
    case AVIMUX_SET_NO_ICMT:
      if (M.comment) mw_mpl_rel(1, M.comment_raw);
      M.comment = nullptr;
      M.comment_raw = 0;
      return 0;
    case AVIMUX_SET_THUMB: M.thumb_size = v; return 0;
    default: printk("AVIMUX set: No such parameter 0x%x", cmd); return -1;
  }
}

int avimux_get(uintptr_t, uint32_t, uintptr_t) { return -1; }

int avimux_open(mw_format_ctx_t* ctx) {
  if (!ctx || !ctx->info || !M.initialised || ctx->media_type != MW_MEDIA_MOVIE) return -1;
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  avimux_instance_t* x = nullptr;
  {
    lock_t l;
    for (int i = 0; i < M.max_instances && !x; i++)
      if (!M.instances[i].in_use) x = &M.instances[i];
    if (!x) {
      printk("QUVO avimux has too many instances");
      return -1;
    }
    release(x);
    x->in_use = 1;
    x->insert = M.insert_header;
    x->priv = M.private_chunk;
    x->riff_limit_mb = M.riff_limit_mb;
    x->cut_ms = M.cut_ms;
    x->thumb_size = M.thumb_size;
    x->name_set = M.name_set;
    x->software_set = M.software_set;
    memcpy(x->name, M.name, sizeof x->name);
    memcpy(x->software, M.software, sizeof x->software);
    if (M.comment) memcpy(x->comment, M.comment, sizeof x->comment);
  }
  ctx->instance = x;
  auto fail = [&](int code) {
    lock_t l;
    release(x);
    ctx->instance = nullptr;
    return code;
  };
  if (r->misc_count > AVIMUX_MISC_MAX) {
    printk("fmt_avimux_process(): INDEX_BUFFER is not big enough!!!");
    return fail(-1);
  }
  for (int i = 0; i < r->misc_count; i++)
    if (r->misc[i].ticks == 0) return fail(-1);
  if (!r->p_source.ops || !out_handle(r) || !r->p_idx.ops || !idx_handle(r)) return fail(-1);
  if (has_video(r) && (!r->rate || !r->scale)) return fail(-1);
  if (has_audio(r) && (!r->audio_rate || !r->frmsz_a)) return fail(-1);
  if (!has_video(r) && !has_audio(r)) return fail(-1);
  fmt_mux_reset_timing(r);
  if (has_video(r)) r->video_pts = 0;
  if (has_audio(r)) r->audio_pts = 0;
  // The file's own times begin at 0; where it begins on the recording's time line goes into the
  // streams' headers.
  x->start_v = has_video(r) ? r->vdts_off : 0;
  x->start_a = has_audio(r) ? r->audio_pts_base : 0;
  for (int i = 0; i < r->misc_count; i++) r->misc[i].pts = 0;
  r->enc_pts_last = r->enc_pts_first = r->enc_pts_cur = 0;
  r->frame_counter = 0;
  if (r->clock_ratio == 0) r->clock_ratio = 1.0;
  if (!r->bmp_width) r->bmp_width = static_cast<uint16_t>(r->width);
  if (!r->bmp_height) r->bmp_height = static_cast<uint16_t>(r->height);
  x->info_len = fmt_avimux_info_len(x);
  r->thm_size = x->thumb_size;
  x->f = has_video(r) ? 90000.0 * r->scale / r->rate : 0;
  x->a = has_audio(r) ? 90000.0 * r->frmsz_a / r->audio_rate : 1.0;
  r->video_frame_ticks = x->f;
  r->audio_chunk_ticks = x->a;

  int F = mw_get_free_space(fmt_movie_drive(r));
  if (F <= 0) {
    printk("No card?");
    return fail(-1);
  }
  uint32_t limit = r->limit & 0x7FFFFFFFu, B;
  if (limit == 0) {
    printk("fmt_avimux_open(): p_movie->limit==0. Calculate the duration by freespace.");
    B = static_cast<uint32_t>(F);
  } else {
    B = limit < static_cast<uint32_t>(F) ? limit : static_cast<uint32_t>(F);
  }
  // A file without video has its budget from the sound's rate.
  uint32_t V = has_video(r) ? (r->rate + r->scale / 2) / r->scale : 0;
  uint32_t A = has_audio(r) ? (r->audio_rate + r->frmsz_a / 2u) / r->frmsz_a : 0;
  uint32_t bits =
      has_video(r) ? r->video_bitrate
                   : r->audio_rate * (r->audio_bits ? r->audio_bits : 16) * (r->audio_channels ? r->audio_channels : 1);
  uint32_t per_s = bits / 8192 ? bits / 8192 : 1;
  uint32_t D = B / per_s;
  D += D / 8;
  printk("Bitrate=%d Estimated duration: %d video rate = %d", static_cast<int>(bits), static_cast<int>(D),
         static_cast<int>(V));
  uint32_t Mi[AVIMUX_MISC_MAX] = {}, Msum = 0;
  for (int i = 0; i < r->misc_count; i++) {
    Mi[i] = (90000 + r->misc[i].ticks - 1) / r->misc[i].ticks;
    Msum += Mi[i];
  }
  uint32_t gi = uint32_t{r->gop_n} * r->idr_interval;
  uint32_t Kps = gi != 0 && gi <= V ? V / gi + 1 : 1;
  uint32_t Fl = r->pic_per_frame > 1 ? 2 : 1;
  uint64_t P = 8ull * (V + A + Msum) + (x->priv ? 4ull * (V * Fl + Kps) : 0);
  uint32_t fixed = 2048u * r->misc_count + (x->priv ? 10240u : 6144u);
  uint64_t S0 = uint64_t{D} * P + fixed;
  if (S0 > 0x7FFFFFFF) S0 = 0x7FFFFFFF;
  if (has_video(r) && static_cast<uint64_t>(D * 90000.0 / x->f) == 0) {
    printk("AVIMUX: max_vcfno=%d", 0);
    return fail(-1);
  }
  uint32_t S = 0;
  if (fmt_idxfile_open(r, static_cast<uint32_t>(S0), &S) != 0) {
    printk("AVIMUX: Index buffer too small: %d", 0);
    return fail(-1);
  }
  auto close_index = [&] { r->p_idx.ops->close(idx_handle(r)); };
  if (S <= 2048u * (r->misc_count + 5) + (x->priv ? 0 : 3)) {
    printk("AVIMUX: Index buffer too small: %d", static_cast<int>(S));
    close_index();
    return fail(-1);
  }
  auto Dp = static_cast<uint32_t>(S > fixed ? (S - fixed) / P : 0);
  if (Dp < 5) {
    printk("AVIMUX: Duration too small: %d", static_cast<int>(Dp));
    close_index();
    return fail(-1);
  }
  // Regions for D' seconds from 0x800, each on a 2 KB boundary.
  uint64_t at = AVIMUX_IDX_REGIONS;
  auto next = [&](uint64_t bytes) {
    uint64_t start = at;
    at = (at + bytes + 2048) / 2048 * 2048;
    return static_cast<uint32_t>(start);
  };
  x->region[AVI_R_VIDEO] = next(uint64_t{Dp} * V * 8);
  x->region[AVI_R_AUDIO] = next(uint64_t{Dp} * A * 8);
  if (x->priv) {
    x->region[AVI_R_KEYS] = next(uint64_t{Dp} * Kps * 4);
    x->region[AVI_R_PTS] = next(uint64_t{Dp} * V * Fl * 4);
  } else {
    x->region[AVI_R_KEYS] = x->region[AVI_R_PTS] = static_cast<uint32_t>(at);
  }
  for (int i = 0; i < AVIMUX_MISC_MAX; i++)
    x->region[AVI_R_MISC + i] = i < r->misc_count ? next(uint64_t{Dp} * Mi[i] * 8) : static_cast<uint32_t>(at);
  x->region_end = static_cast<uint32_t>(at);
  x->idx_size = S;
  memcpy(x->wpos, x->region, sizeof x->wpos);
  x->frame_limit = has_video(r) ? static_cast<uint32_t>(D * 90000.0 / x->f) : 0xFFFFFFFFu;
  if (has_video(r) && at < S && Dp > 5) x->frame_limit = static_cast<uint32_t>((Dp - 5) * 90000.0 / x->f);
  if (has_video(r) && r->time_limit_s) {
    auto tl = static_cast<uint32_t>(r->time_limit_s * 90000.0 / x->f);
    if (tl < x->frame_limit) x->frame_limit = tl;
  }
  x->reserved_kb = x->region_end / 1024 + 5 * per_s;

  if (r->p_source.ops->open(out_handle(r), r->url, u"w") != 0) {
    printk("fmt_avimux_open(): p_sink->open(%s) fail.", "movie");
    close_index();
    return fail(-1);
  }
  fmt_avimux_stamp_now(r);
  // Buffers: the in-memory index (the record's own when it brings one) and the work buffer.
  auto fail_open = [&] {
    r->p_source.ops->close(out_handle(r));
    close_index();
    return fail(-1);
  };
  if (r->idx_mem) {
    x->mem = static_cast<uint8_t*>(r->idx_mem);
  } else {
    uintptr_t addr = 0, raw = 0;
    if (mw_mpl_get(1, &addr, &raw, AVIMUX_MEM_BYTES) != 0 || !addr) return fail_open();
    x->mem = reinterpret_cast<uint8_t*>(addr);
    x->mem_raw = raw;
    x->mem_own = 1;
  }
  {
    uint32_t pool = r->want_work_buf ? MW_POOL_IAV : 1, size = WORK_BYTES;
    if (r->want_work_buf) {
      int largest = mw_mpl_chk(MW_POOL_IAV);
      size = largest > 32 ? (static_cast<uint32_t>(largest) - 32) / 2048 * 2048 : 0;
      if (size > WORK_MAX) size = WORK_MAX;
    }
    uintptr_t addr = 0, raw = 0;
    if (size == 0 || mw_mpl_get(pool, &addr, &raw, size) != 0 || !addr) return fail_open();
    x->work = reinterpret_cast<uint8_t*>(addr);
    x->work_raw = raw;
    x->work_size = size;
    x->work_pool = pool;
  }
  for (int i = 0; i < r->misc_count; i++) {
    uint32_t num = static_cast<uint32_t>((has_video(r) ? 1 : 0) + (has_audio(r) ? 1 : 0) + i);
    uint32_t h = r->misc[i].handler;
    x->misc_code[i] = ('0' + num / 10) << 24 | ('0' + num % 10) << 16 | (h >> 16 & 0xFFFF);
  }
  if (!x->insert) {
    // The header's space: H bytes and the JUNK that ends it on a multiple of 16.
    uint32_t H = fmt_avimux_header_bytes(r, x->info_len), pad = 0;
    if (H % 16) {
      pad = 16 - H % 16;
      if (pad < 9) pad += 16;
    }
    x->junk_len = pad;
    x->header_size = H + pad;
    avi_wr w{r->p_source.ops, out_handle(r), x->work, x->work_size, 0, 0};
    avi_zeros(&w, x->header_size);
    if (avi_flush(&w) != 0) {
      printk("fmt_avimux_open(): Detect write error.");
      r->error = 1;
      return fail_open();
    }
  }
  x->riff_start = 0;
  x->vtime_offset = r->no_dts_offset || r->gop_m < 1
                        ? 0
                        : static_cast<uint32_t>((r->gop_m - 1) * x->f / (r->pic_per_frame > 1 ? 2 : 1));
  printk("AVI muxer[%d] takes %d ms to open the index file (size=%d duration=%d) %d %d storage_freespace= %d vdelta %f",
         x->index, 0, static_cast<int>(S), static_cast<int>(Dp), static_cast<int>(S0), static_cast<int>(B), F, x->f);
  return 0;
}

int avimux_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t wanted, uintptr_t) {
  if (mode != FMT_OP_FORWARD || !ctx || !ctx->info) return -1;
  avimux_instance_t* x;
  {
    lock_t l;
    x = static_cast<avimux_instance_t*>(ctx->instance);
    if (!x || !x->in_use) return -1;
  }
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  if (r->video_pts == AVIMUX_END_TIME && r->audio_pts == AVIMUX_END_TIME) return AVIMUX_ALL_ENDED;
  int result = process_frames(x, r, static_cast<uint32_t>(wanted));
  if (out_flush(x, r) != 0) {
    printk("fmt_avimux_process(): Detect write error.");
    r->error = 1;
    result = -1;
  }
  x->gather_on = 0;
  return result;
}

int avimux_close(mw_format_ctx_t* ctx) {
  if (!M.initialised) return -1;
  lock_t l;
  avimux_instance_t* x = ctx ? static_cast<avimux_instance_t*>(ctx->instance) : nullptr;
  if (!x || !x->in_use || !ctx->info) return -1;
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  printk("==>closing avi..");
  uint32_t start_ms = mw_stream_now_ms();
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = out_handle(r);
  bool open = true;
  auto finish = [&](int code) {
    if (open && s && h) s->close(h);
    if (r->p_idx.ops && idx_handle(r)) r->p_idx.ops->close(idx_handle(r));
    release(x);
    ctx->instance = nullptr;
    printk("AVI muxer takes %d ms to close the AVI file", static_cast<int>(mw_stream_now_ms() - start_ms));
    return code;
  };
  if (r->video_pts != AVIMUX_END_TIME || r->audio_pts != AVIMUX_END_TIME) return finish(-1);
  if (x->video_frames == 0 && x->audio_frames == 0) return finish(-1);
  if (cut_last(x, r) != 0) return finish(-1);
  uint64_t end = static_cast<uint64_t>(s->getpos(h));
  return finish(fmt_avimux_finish(x, r, end, 0, &open));
}

int avimux_func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      static const char16_t* const exts[] = {u"AVI", nullptr};
      return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), exts);
    }
    case MW_FMT_MUX_QUERY1: return 0;
    case MW_FMT_MUX_QUERY2: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUX;
    case MW_FMT_QUERY: return 1024;
    default: printk("AVIMUX fmt_avimux_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

const mw_format_ops_t fmt_avimux_rec = {avimux_init,  avimux_set,     avimux_get, avimux_open,
                                        avimux_close, avimux_process, avimux_func};

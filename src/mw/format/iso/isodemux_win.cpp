// The ISO demuxer's sample-table windows: the index memory, the key table, the placement and load
// of a window of 8192 video samples (with the sound and data samples that play during them), the
// frame type of every sample from its order of show, and the presentation times. Tables are
// read through p_idx, so the source's position is never moved. Chunk offsets are spread over the
// samples by the sample-to-chunk table and composition offsets expanded from their runs, so that a
// file whose chunks hold several samples (MS-MP4) reads as one of a sample a chunk.
#include <cstring>

#include "isodemux.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

uint32_t swap32(uint32_t v) { return fmt_bswap32(v); }

// Pointers into the one block at idx_mem. The block is cut afresh on each call of lay, so
// audio_win, key_room and misc_win must not change while a loaded window is in use, or the tables
// shift under their readers.
struct layout {
  uint32_t *asz, *aoff, *vword, *voff, *keys;
  uint64_t* vpts;
  uint32_t *msz[2], *moff[2];
};

layout lay(const isodemux_file_ctx* c, const mw_movie_info_t* r) {
  layout l{};
  auto* p = static_cast<uint8_t*>(r->idx_mem);
  // Without index memory each pointer stays null, so the accessors below need a loaded window.
  if (!p) return l;
  l.asz = reinterpret_cast<uint32_t*>(p);
  p += c->audio_win * 4;
  l.aoff = reinterpret_cast<uint32_t*>(p);
  p += c->audio_win * 4;
  l.vword = reinterpret_cast<uint32_t*>(p);
  p += ISODEMUX_WIN * 4;
  l.voff = reinterpret_cast<uint32_t*>(p);
  p += ISODEMUX_WIN * 4;
  l.keys = reinterpret_cast<uint32_t*>(p);
  p += c->key_room * 4;
  // audio_win and key_room are multiples of 1024 words, which keeps these 64-bit slots aligned to
  // 8 bytes from the block's start.
  l.vpts = reinterpret_cast<uint64_t*>(p);
  p += ISODEMUX_WIN * 8;
  for (int i = 0; i < 2; i++) {
    l.msz[i] = reinterpret_cast<uint32_t*>(p);
    p += c->misc_win[i] * 4;
    l.moff[i] = reinterpret_cast<uint32_t*>(p);
    p += c->misc_win[i] * 4;
  }
  return l;
}

// n big-endian words of the index stream at pos, native in out.
bool read_words(fmt_stream_t s, fmt_handle_t h, uint64_t pos, uint32_t n, uint32_t* out) {
  // Zero entries succeed without touching the stream: a window that begins past a track's end
  // loads nothing and is no failure.
  if (n == 0) return true;
  // Callers add up positions in 64 bits, so a table that reaches past 4 GB is refused here and
  // does not wrap.
  if (pos > 0xFFFFFFFFu) return false;
  int got = fmt_idx_seek_read(s, h, static_cast<uint32_t>(pos), n * 4, out);
  if (got != static_cast<int>(n * 4)) return false;
  for (uint32_t i = 0; i < n; i++) out[i] = swap32(out[i]);
  return true;
}

// A block of the cached heap for one load.
struct heap_block {
  uintptr_t raw = 0;
  // To be called once per object: a second call would lose the first block. The destructor
  // releases by the address handed out, which is why raw is overwritten with it.
  uint32_t* take(uint32_t words) {
    uintptr_t a = 0;
    raw = MW_MPL_PLAIN;
    if (mw_mpl_get(MEM_POOL_CACHED, &a, &raw, words * 4 + 4) != 0 || !a) {
      printk("fmt_isodemux_get_mpl() cannot get mpl");
      raw = 0;
      return nullptr;
    }
    raw = a;
    return reinterpret_cast<uint32_t*>(a);
  }
  ~heap_block() {
    if (raw) mw_mpl_rel(MEM_POOL_CACHED, raw);
  }
};

// A track's tables as the loaders read them.
struct track_tabs {
  // Positions of the boxes' first bytes. Entries start 16 bytes in (size, type, version and flags,
  // count), or 20 bytes in for stsz, which has a common size field before its count.
  uint32_t stsz, stco, stco_count, stsc, stsc_count;
  uint32_t fixed;   // every sample of this size (no stsz entries are read)
};

// Offsets of samples [first, first + n) with their sizes, spread from the chunk offsets. false on
// a read failure or a sample the tables do not place.
bool spread_offsets(fmt_stream_t s, fmt_handle_t h, const track_tabs& t, uint32_t first, uint32_t n,
                    const uint32_t* sizes, uint32_t* out) {
  if (n == 0) return true;
  uint32_t spc1 = 1;
  if (t.stsc_count == 1) {
    uint32_t e[3];
    if (!read_words(s, h, uint64_t{t.stsc} + 16, 3, e)) return false;
    spc1 = e[1];
  }
  // With one sample a chunk the chunk offsets are the sample offsets and are read straight into
  // out. A count of 0 selects this path too, which audio_tabs relies on.
  if (t.stsc_count == 0 || (t.stsc_count == 1 && spc1 == 1)) {
    if (uint64_t{first} + n > t.stco_count) return false;
    return read_words(s, h, uint64_t{t.stco} + 16 + 4 * uint64_t{first}, n, out);
  }
  // The chunk that holds the first sample.
  uint32_t e = 0, fc = 0, spc = 0, next_fc = 0;
  // Samples held by the runs before entry e; it never passes first during the search.
  uint64_t s0 = 0;
  // A run lasts until the first chunk of the next entry, so that word is read along with the
  // entry; the last run ends behind the last chunk. With entries (1, 3) and (5, 2) and 6 chunks,
  // chunks 1 to 4 hold 3 samples each and chunks 5 and 6 hold 2.
  auto load_entry = [&](uint32_t k) {
    uint32_t w[4] = {};
    uint32_t words = k + 1 < t.stsc_count ? 4 : 3;
    if (!read_words(s, h, uint64_t{t.stsc} + 16 + 12 * uint64_t{k}, words, w)) return false;
    fc = w[0], spc = w[1];
    next_fc = words == 4 ? w[3] : t.stco_count + 1;
    if (fc == 0 || next_fc < fc) return false;
    return true;
  };
  uint32_t chunk = 0, in_chunk = 0;
  bool found = false;
  for (e = 0; e < t.stsc_count; e++) {
    if (!load_entry(e)) return false;
    // With the runs above and first = 13, entry 0 covers 4 * 3 = 12 samples and is passed; entry 1
    // covers 12 to 15, which gives chunk 5 + 1 / 2 = 5 and in_chunk 1. A run of zero samples a
    // chunk covers nothing, so the divisions by spc are not reached for it.
    uint64_t samples = uint64_t{next_fc - fc} * spc;
    if (first < s0 + samples) {
      chunk = fc + static_cast<uint32_t>((first - s0) / spc);
      in_chunk = static_cast<uint32_t>((first - s0) % spc);
      found = true;
      break;
    }
    s0 += samples;
  }
  // Only the last run is bounded by the chunk count; an earlier one can name chunks that the
  // offset table does not have.
  if (!found || chunk == 0 || chunk > t.stco_count) return false;
  // The chunk offsets the window needs (one chunk holds at least one sample).
  uint32_t chunks = t.stco_count - chunk + 1;
  if (chunks > n + 1) chunks = n + 1;
  heap_block hb;
  uint32_t* co = hb.take(chunks);
  if (!co || !read_words(s, h, uint64_t{t.stco} + 16 + 4 * uint64_t{chunk - 1}, chunks, co)) return false;
  uint64_t pos = co[0];
  // The window begins inside a chunk, whose offset is that of its first sample: the sizes of the
  // samples in front are added. In the example above that is the size of sample 12 alone.
  if (in_chunk) {
    if (t.fixed) {
      pos += uint64_t{in_chunk} * t.fixed;
    } else {
      heap_block sb;
      uint32_t* before = sb.take(in_chunk);
      if (!before || !read_words(s, h, uint64_t{t.stsz} + 20 + 4 * uint64_t{first - in_chunk}, in_chunk, before))
        return false;
      for (uint32_t k = 0; k < in_chunk; k++) pos += before[k];
    }
  }
  uint32_t ci = 0;
  for (uint32_t j = 0; j < n; j++) {
    if (pos > 0xFFFFFFFFu) return false;
    out[j] = static_cast<uint32_t>(pos);
    pos += sizes[j];
    // After the window's last sample no further chunk is looked up, since a window that ends with
    // the track has none left.
    if (++in_chunk >= spc && j + 1 < n) {
      in_chunk = 0;
      ci++;
      if (ci >= chunks) return false;
      if (chunk + ci >= next_fc) {
        if (++e >= t.stsc_count || !load_entry(e)) return false;
        if (spc == 0) return false;
      }
      pos = co[ci];
    }
  }
  return true;
}

// Sizes must be non-zero, fit in the word's 26 bits and lie in the file; offsets must start inside
// the file and grow.
bool check_sizes(uint32_t* v, uint32_t n, uint32_t fsz) {
  for (uint32_t i = 0; i < n; i++)
    if (v[i] == 0 || v[i] > fsz || v[i] > 0x3FFFFFF) return false;
  return true;
}
bool check_offsets(const uint32_t* v, uint32_t n, uint32_t fsz) {
  for (uint32_t i = 0; i < n; i++)
    if (v[i] > fsz || (i > 0 && v[i] <= v[i - 1])) return false;
  return true;
}

// Composition offsets of samples [first, first + n).
bool load_ctts(isodemux_file_ctx* c, fmt_stream_t s, fmt_handle_t h, uint32_t first, uint32_t n, int32_t* out,
               const mw_movie_info_t* r) {
  // As many runs as samples means one sample a run, so the run's index is the sample's and the
  // counts are not looked at.
  if (c->ctts_v_count == r->video_count) {   // a run per sample
    heap_block b;
    uint32_t* w = b.take(2 * n);
    if (!w || !read_words(s, h, uint64_t{c->ctts_v} + 16 + 8 * uint64_t{first}, 2 * n, w)) return false;
    for (uint32_t i = 0; i < n; i++) out[i] = static_cast<int32_t>(w[2 * i + 1]);
    return true;
  }
  uint32_t e = 0;
  uint64_t s0 = 0;
  // Start at the run the last load began in when it does not lie behind first; otherwise walk from
  // the head of the table.
  if (c->ctts_mark_sample <= first && c->ctts_mark_entry < c->ctts_v_count) {
    e = c->ctts_mark_entry;
    s0 = c->ctts_mark_sample;
  }
  uint32_t block[2 * 128];
  uint32_t filled = 0;
  bool marked = false;
  while (filled < n && e < c->ctts_v_count) {
    uint32_t k = c->ctts_v_count - e < 128 ? c->ctts_v_count - e : 128;
    if (!read_words(s, h, uint64_t{c->ctts_v} + 16 + 8 * uint64_t{e}, 2 * k, block)) return false;
    for (uint32_t i = 0; i < k && filled < n; i++, e++) {
      uint32_t cnt = block[2 * i], off = block[2 * i + 1];
      uint64_t end = s0 + cnt;
      if (end > first + filled) {
        // Remember the first run that reaches the window, with the samples before it. For runs of
        // 3 and 5 samples and first = 4, run 0 ends at 3 and is passed; run 1 is marked with 3
        // samples before it and fills samples 4 to 7.
        if (!marked) {
          c->ctts_mark_entry = e;
          c->ctts_mark_sample = static_cast<uint32_t>(s0);
          marked = true;
        }
        uint64_t from = first + filled;
        while (from < end && filled < n) {
          out[filled++] = static_cast<int32_t>(off);
          from++;
        }
      }
      s0 = end;
    }
  }
  // Runs that end before the window is filled count as a failure.
  return filled == n;
}

// The frame types from the samples' order of show, which the composition offsets give (a sample of the
// sync table is a key frame).
void mark_frame_types(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t* vword, const int32_t* ctts, uint32_t n) {
  // The window starts at the key frame numbered key_idx - 1 in the table, so the range taken here
  // has that key as its next and the first sample is marked as a key.
  uint32_t k = r->vno != 0 && c->key_idx > 0 ? c->key_idx - 1 : 0;
  uint32_t prev = 0, next = 0;
  fmt_isodemux_get_key_range(c, r, &prev, &next, k);
  // Times in the movie's time scale: the sample's decode place and its composition offset.
  double D = r->video_frame_ticks * r->time_scale / 90000.0;
  if (D <= 0) D = 1;
  fmt_show_order order{};
  for (uint32_t i = 0; i < n; i++) {
    // Sample numbers in the sync table start at 1.
    uint32_t f = c->off_v + i + 1;
    if (!(prev < f && f <= next) && f < r->video_count)
      printk("ASSERT! v k miss match. v %d, k %d, cur %d, k %d", static_cast<int>(f), static_cast<int>(next),
             static_cast<int>(c->key_idx), static_cast<int>(k));
    const bool key = f == next;
    if (key) {
      c->since_key = 0;
      k++;
      fmt_isodemux_get_key_range(c, r, &prev, &next, k);
    } else {
      c->since_key++;
    }
    // The type goes into the bits above the 26-bit size, which check_sizes has made sure are
    // clear.
    vword[i] |= fmt_show_order_next(&order, r, key, i * D + ctts[i], D);
  }
}

void ctts_to_pts(isodemux_file_ctx* c, mw_movie_info_t* r, const int32_t* ctts, uint64_t* pts, uint32_t n) {
  double base = static_cast<double>(r->vdts_off) + c->off_v * r->video_frame_ticks;
  bool ntsc60 = r->video_frame_ticks == 1501.5;
  for (uint32_t i = 0; i < n; i++) {
    // The step comes before the use, so a sample with no delay is shown one frame after its decode
    // place. At 1501.5 ticks the steps alternate between 1501 and 1502, adding up to 3003 a pair.
    base += ntsc60 ? (i % 2 == 0 ? 1501 : 1502) : r->video_frame_ticks;
    auto delay = static_cast<int64_t>((static_cast<int64_t>(ctts[i]) - c->comp_ref) * 90000.0 / r->time_scale);
    double t = base + static_cast<double>(delay);
    // ctts lies in the upper half of this same array, so the loop must run upwards. Slot i covers
    // offsets 2i - 8192 and 2i - 8191, none of them beyond i: the last slot, 8191, overwrites
    // offsets 8190 and 8191, and the latter has just been read.
    pts[i] = fmt_sat_u64(t);
  }
}

bool pcm_like(const mw_movie_info_t* r) { return r->audio_format == 1 || r->audio_format == 0x11; }

track_tabs audio_tabs(const isodemux_file_ctx* c, const mw_movie_info_t* r) {
  track_tabs t{c->stsz_a, c->stco_a, c->audio_stco_count, c->stsc_a, c->audio_stsc_count, 0};
  // A sound frame of PCM or IMA ADPCM is a whole chunk.
  if (pcm_like(r)) t.stsc_count = 0, t.fixed = c->audio_bytes_per_frame;
  return t;
}

// Audio entries [off_a, off_a + m).
bool load_audio(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, uint32_t fsz, bool* read_ok) {
  // A false result with *read_ok still true means the table contents were refused; with *read_ok
  // false, reading the sizes or placing the samples failed.
  layout l = lay(c, r);
  uint32_t m = c->off_a < r->audio_count ? r->audio_count - c->off_a : 0;
  if (m > c->audio_win) m = c->audio_win;
  track_tabs t = audio_tabs(c, r);
  *read_ok = true;
  if (pcm_like(r)) {
    for (uint32_t i = 0; i < m; i++) l.asz[i] = c->audio_bytes_per_frame;
  } else if (!read_words(s, h, uint64_t{c->stsz_a} + 20 + 4 * uint64_t{c->off_a}, m, l.asz)) {
    *read_ok = false;
    return false;
  }
  if (!check_sizes(l.asz, m, fsz)) return false;
  if (!spread_offsets(s, h, t, c->off_a, m, l.asz, l.aoff)) {
    *read_ok = false;
    return false;
  }
  return check_offsets(l.aoff, m, fsz);
}

// Samples of an extra track that play during a video window, rounded up to a multiple of 1024.
// With 3003 ticks a picture and 90000 a sample, 8192 pictures span 273 samples, which gives 1024
// entries. Zero means the track gets no window.
uint32_t misc_entries(const mw_movie_info_t* r, int i) {
  const fmt_misc_track& t = r->misc[i];
  if (!t.ticks) return 0;
  double v = ISODEMUX_WIN * r->video_frame_ticks / t.ticks / 1024;
  if (v > 1 << 20) return 0;
  return (static_cast<uint32_t>(v) + 1) * 1024;
}

}   // namespace

// The 512 spare entries pay for the 256 that the loaders start early and leave as many behind.
// With 3003 ticks a picture and 1920 a sound frame, 12812 + 512 = 13324 entries round up to 14336.
uint32_t fmt_isodemux_audio_win_entries(const mw_movie_info_t* r) {
  if (r->audio_format == 0 || r->audio_chunk_ticks <= 0) return 0;
  double v = ISODEMUX_WIN * (r->video_frame_ticks / r->audio_chunk_ticks) + 512;
  if (v > double{1 << 24}) return 0xFFFFFFFFu;   // no memory holds such a window
  return (static_cast<uint32_t>(v) / 1024 + 1) * 1024;
}

// n is the sample's number in the track, counted from 0. Nothing here checks that it lies in the
// window, so callers of these accessors must have made sure of it.
uint32_t iso_vword(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return lay(c, r).vword[n - c->off_v];
}
uint32_t iso_voff(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return lay(c, r).voff[n - c->off_v];
}
uint64_t iso_vpts(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return lay(c, r).vpts[n - c->off_v];
}
uint32_t iso_asize(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return lay(c, r).asz[n - c->off_a];
}
uint32_t iso_aoff(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return lay(c, r).aoff[n - c->off_a];
}
// The key table is held whole, so k is a plain table index; the value is a sample number counted
// from 1.
uint32_t iso_key(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t k) { return lay(c, r).keys[k]; }

// Tests the window's full span, also where the track ends earlier; the end of the track is not
// checked here.
int fmt_isodemux_v_in_window(const isodemux_file_ctx* c, const mw_movie_info_t* r) {
  return c->off_v <= r->vno && r->vno < c->off_v + ISODEMUX_WIN;
}
int fmt_isodemux_a_in_window(const isodemux_file_ctx* c, const mw_movie_info_t* r) {
  return c->off_a <= r->ano && r->ano < c->off_a + c->audio_win;
}

// The keys on either side of table position k. Before the first key prev is 0; after the last,
// next is one past the last sample. For keys 1, 16, 31 in 40 samples, k = 2 gives 16 and 31, and k
// = 3 gives 31 and 41.
void fmt_isodemux_get_key_range(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t* prev, uint32_t* next,
                                uint32_t k) {
  const uint32_t* key = lay(c, r).keys;
  uint32_t K = c->key_count, end = r->video_count + 1;
  if (k == 0) {
    *prev = 0, *next = key[0];
  } else if (k == K) {
    *prev = key[K - 1], *next = end;
  } else if (k > K) {
    *prev = *next = end;
  } else {
    *prev = key[k - 1], *next = key[k];
  }
}

// Sets key_idx so that prev < vno + 1 <= next. A current frame that is itself a key is therefore
// next, and prev is the key before it. read_keys is needed only for the first load, as the table
// then stays in memory.
void fmt_isodemux_match_k_v(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, int read_keys) {
  uint32_t K = c->key_count;
  if (read_keys) {
    uint32_t* key = lay(c, r).keys;
    int e = s->seek(h, int64_t{c->stss_v} + 16, 0);
    if (e < 0) {
      printk("fmt_isodemux_match_k_v() p_idx->seek fail %d", e);
      r->error = 1;
      return;
    }
    int got = s->read(h, static_cast<int32_t>(K * 4), key);
    if (got != static_cast<int>(K * 4)) {
      printk("fmt_isodemux_match_k_v() p_idx->read fail %d", got);
      r->error = 1;
      return;
    }
    // The search below walks the table in order: it must grow and stay within the track.
    for (uint32_t i = 0; i < K; i++) {
      key[i] = swap32(key[i]);
      if (key[i] == 0 || key[i] > r->video_count || (i > 0 && key[i] <= key[i - 1])) {
        printk("fmt_isodemux_match_k_v(): key %u of %u is %u, invalid", i, K, key[i]);
        r->error = 1;
        return;
      }
    }
  }
  // First guess from the nominal key distance, corrected by the walk below. With G = 15, vno = 20
  // gives k = 2, which for keys 1, 16, 31 is already right.
  uint32_t G = r->gop_n * r->idr_interval;
  uint32_t k = G ? r->vno / G + 1 : 1;
  if (k > K) k = K;
  uint32_t target = r->vno + 1;
  // The step count is bounded, so the walk ends whatever the table holds.
  for (uint32_t guard = 0; guard <= K + 1; guard++) {
    uint32_t prev, next;
    fmt_isodemux_get_key_range(c, r, &prev, &next, k);
    if (next < target && k <= K)
      k++;
    else if (prev >= target && k > 0)
      k--;
    else
      break;
  }
  c->key_idx = k;
}

// Loads the window that starts at the last key in front of the current frame. Failed reads return
// at once; refused contents set bad, which skips the remaining steps. Both end with r->error set
// and -1.
int fmt_isodemux_fw_load_v(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, int read_keys) {
  uint32_t fsz = r->file_size ? r->file_size : static_cast<uint32_t>(r->fsize);
  fmt_isodemux_match_k_v(c, r, s, h, read_keys);
  if (r->error) return -1;
  uint32_t prev, next;
  fmt_isodemux_get_key_range(c, r, &prev, &next, c->key_idx);
  // Key numbers count from 1 and off_v from 0. For keys 1, 16, 31 and vno = 20 the window starts
  // at sample 15; for vno = 15, a key itself, it starts at 0.
  c->off_v = prev >= 1 ? prev - 1 : 0;
  uint32_t n = r->video_count - c->off_v;
  if (n > ISODEMUX_WIN) n = ISODEMUX_WIN;
  layout l = lay(c, r);
  bool bad = false;
  if (!read_words(s, h, uint64_t{c->stsz_v} + 20 + 4 * uint64_t{c->off_v}, n, l.vword)) {
    printk("fmt_isodemux_load_index(): loading video size failed");
    r->error = 1;
    return -1;
  }
  bad = !check_sizes(l.vword, n, fsz);
  track_tabs vt{c->stsz_v, c->stco_v, c->stco_v_count, c->stsc_v, c->stsc_v_count, 0};
  if (!bad && !spread_offsets(s, h, vt, c->off_v, n, l.vword, l.voff)) {
    printk("fmt_isodemux_load_index(): loading video offset failed");
    r->error = 1;
    return -1;
  }
  bad = bad || !check_offsets(l.voff, n, fsz);
  // The composition offsets are read into the time slots and turned into times in place.
  auto* ctts = reinterpret_cast<int32_t*>(l.vpts) + ISODEMUX_WIN;
  if (!bad && !load_ctts(c, s, h, c->off_v, n, ctts, r)) {
    printk("fmt_isodemux_load_index(): loading ctts failed");
    r->error = 1;
    return -1;
  }
  if (!bad) {
    c->since_key = 0;
    // The order matters: spread_offsets needs vword as bare sizes, so the types are added after
    // it, and they need the composition offsets, which ctts_to_pts overwrites.
    mark_frame_types(c, r, l.vword, ctts, n);
    ctts_to_pts(c, r, ctts, l.vpts, n);
  }
  if (!bad && c->audio_win) {
    double d = static_cast<double>(l.vpts[0]) - static_cast<double>(r->vdts_off);
    // Start 256 sound frames ahead of the window's first picture. For MS-MP4, off_v = 900 at 3003
    // and 1920 ticks gives 1407 - 256 = 1151. Near the start of the file the value is negative,
    // hence the saturating conversion.
    double a = r->msmp4 ? c->off_v * r->video_frame_ticks / r->audio_chunk_ticks - 256 : d / r->audio_chunk_ticks - 256;
    c->off_a = fmt_sat_u32(a);
    bool read_ok = true;
    if (!load_audio(c, r, s, h, fsz, &read_ok)) {
      if (!read_ok) {
        printk("fmt_isodemux_load_index(): loading audio offset failed");
        r->error = 1;
        return -1;
      }
      bad = true;
    }
  }
  // Extra tracks are read as one sample a chunk: their chunk offsets are taken as sample offsets,
  // without a sample-to-chunk table.
  for (int i = 0; !bad && i < r->misc_count && i < 2; i++) {
    const fmt_misc_track& t = r->misc[i];
    double d = static_cast<double>(l.vpts[0]) - static_cast<double>(r->vdts_off);
    c->off_m[i] = t.ticks ? static_cast<uint32_t>(fmt_sat_u64(d) / t.ticks) : 0;
    uint32_t m = c->off_m[i] < t.count ? t.count - c->off_m[i] : 0;
    if (m > c->misc_win[i]) m = c->misc_win[i];
    if (!read_words(s, h, uint64_t{c->misc[i].stsz_pos} + 20 + 4 * uint64_t{c->off_m[i]}, m, l.msz[i])) {
      printk("fmt_isodemux_load_index(): loading misc size failed");
      r->error = 1;
      return -1;
    }
    if (!read_words(s, h, uint64_t{c->misc[i].stco_pos} + 16 + 4 * uint64_t{c->off_m[i]}, m, l.moff[i])) {
      printk("fmt_isodemux_load_index(): loading misc offset failed");
      r->error = 1;
      return -1;
    }
    bad = !check_sizes(l.msz[i], m, fsz) || !check_offsets(l.moff[i], m, fsz);
  }
  if (bad) {
    r->error = 1;
    printk("ISODEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
    return -1;
  }
  return 0;
}

// For playing backwards: loads the window as if an earlier frame were current, so that most of it
// lies in front of the real one.
int bw_load_v(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, int read_keys) {
  uint32_t G = r->gop_n * r->idr_interval;
  // Groups longer than a third of the window: the window starts at the current group's key frame,
  // the furthest back that still holds the current frame.
  uint32_t back = G && ISODEMUX_WIN / G > 3 ? G * (ISODEMUX_WIN / G - 3) : 0;
  uint32_t save = r->vno;
  r->vno = r->vno > back ? r->vno - back : 0;
  int rc = fmt_isodemux_fw_load_v(c, r, s, h, read_keys);
  // Restored before the result is looked at, so that a failed load does not leave the position
  // moved.
  r->vno = save;
  if (rc != 0) {
    printk("ISODEMUX bw_load_v(): cannot fw load v");
    return -1;
  }
  // key_idx still belongs to the earlier frame, which the load needed to mark the types; it is now
  // set for the real one.
  fmt_isodemux_match_k_v(c, r, s, h, 0);
  if (!fmt_isodemux_v_in_window(c, r))
    printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(c->off_v), static_cast<int>(r->vno));
  return 0;
}

// Moves the sound window alone, to 256 entries before the current sound frame; the video window
// stays as it is.
int fmt_isodemux_load_a(isodemux_file_ctx* c, mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  if (!c->audio_win) {
    printk("ISODEMUX load_a(): No audio data.");
    return 0;
  }
  uint32_t fsz = r->file_size ? r->file_size : static_cast<uint32_t>(r->fsize);
  c->off_a = r->ano > 256 ? r->ano - 256 : 0;
  bool read_ok = true;
  if (!load_audio(c, r, s, h, fsz, &read_ok)) {
    if (!read_ok) printk("fmt_isodemux_load_a() p_idx->read fail %d", -1);
    r->error = 1;
    printk("ISODEMUX load_a(): Detected file invalid while loading index, set dmux eos");
    return -1;
  }
  return 0;
}

int init_mem(isodemux_file_ctx* c, mw_movie_info_t* r, int dir) {
  uint32_t A = fmt_isodemux_audio_win_entries(r);
  uint32_t K = c->key_count;
  // Always leaves room beyond K: 1024 keys get 2048 entries.
  c->key_room = (K / 1024 + 1) * 1024;
  // Must match what lay cuts: 8 bytes a sound entry, 0x20000 for the 8192 video entries of 4 + 4 +
  // 8 bytes, the keys, and 8 bytes an extra-track entry. A change to either place needs the other.
  uint64_t bytes = uint64_t{A} * 8 + 0x20000 + uint64_t{c->key_room} * 4;
  for (int i = 0; i < 2; i++) {
    c->misc_win[i] = i < r->misc_count ? misc_entries(r, i) : 0;
    bytes += uint64_t{c->misc_win[i]} * 8;
  }
  // The composition offsets are staged in the second half of the time slots.
  uintptr_t addr = 0, raw = 0;
  if (A == 0xFFFFFFFFu || bytes > 0x7FFFFFFF ||
      mw_mpl_get(MW_POOL_IAV, &addr, &raw, static_cast<uint32_t>(bytes)) != 0 || !addr) {
    printk("ISODEMUX init_mem(): cannot get mpl");
    return -1;
  }
  c->audio_win = A;
  r->idx_mem = reinterpret_cast<void*>(addr);
  c->mem_raw = raw;
  // The mark belongs to the table read last, so it starts over with new memory.
  c->ctts_mark_entry = c->ctts_mark_sample = 0;
  c->since_key = 0;
  if (!r->p_idx.ops || !r->p_idx.handle || r->p_idx.ops->open(*r->p_idx.handle, r->url, u"r") != 0) {
    printk("ISODEMUX init_mem(): cannot open p_idx");
    mw_mpl_rel(MW_POOL_IAV, raw);
    r->idx_mem = nullptr;
    c->mem_raw = 0;
    return -1;
  }
  fmt_stream_t s = r->p_idx.ops;
  fmt_handle_t h = *r->p_idx.handle;
  int rc = dir == 2 ? bw_load_v(c, r, s, h, 1) : fmt_isodemux_fw_load_v(c, r, s, h, 1);
  // On this failure the memory and p_idx stay held; fmt_isodemux_release_mem gives both back.
  if (rc != 0) {
    printk("ISODEMUX init_mem(): cannot load v");
    return -1;
  }
  return 0;
}

// idx_mem tells whether anything is held, so a second call does nothing.
void fmt_isodemux_release_mem(isodemux_file_ctx* c, mw_movie_info_t* r) {
  if (!r->idx_mem) return;
  mw_mpl_rel(MW_POOL_IAV, c->mem_raw);
  r->idx_mem = nullptr;
  c->mem_raw = 0;
  if (r->p_idx.ops && r->p_idx.handle) r->p_idx.ops->close(*r->p_idx.handle);
}

uint32_t iso_msize(const isodemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n) {
  return lay(c, r).msz[i][n - c->off_m[i]];
}
uint32_t iso_moff(const isodemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n) {
  return lay(c, r).moff[i][n - c->off_m[i]];
}
// A track without a window has misc_win 0 and is never inside.
int iso_m_in_window(const isodemux_file_ctx* c, const mw_movie_info_t* r, int i) {
  return c->off_m[i] <= r->misc[i].next && r->misc[i].next < c->off_m[i] + c->misc_win[i];
}

// Gives the offsets as stored, without comp_ref taken off, for a range that need not lie in the
// window. It shares load_ctts' run mark, so after a read further on, a load of earlier samples
// walks the runs from the start again.
int fmt_isodemux_read_ctts(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t first, uint32_t n, int32_t* out) {
  if (!r->p_idx.handle || !*r->p_idx.handle || uint64_t{first} + n > r->video_count) return -1;
  return load_ctts(c, r->p_idx.ops, *r->p_idx.handle, first, n, out, r) ? 0 : -1;
}

// The AVI demuxer's index windows: the working memory sized from the GOP geometry, the key-frame
// list, the window of 8192 video frames from the IDR frame before the current one with the sound and
// data chunks that play during it, each frame's type and reference level, and the presentation times
// from the private chunk's composition table.
#include <cstring>

#include "avidemux.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t WIN = AVIDEMUX_WIN;

fmt_stream_t idx_ops(const mw_movie_info_t* r) { return r->p_idx.ops; }
// The record holds a pointer to the handle, not the handle itself, so an unset pointer gives a
// null handle instead of being followed.
fmt_handle_t idx_h(const mw_movie_info_t* r) { return r->p_idx.handle ? *r->p_idx.handle : nullptr; }

// The areas of the block, in words.
uint32_t* base(const mw_movie_info_t* r) { return static_cast<uint32_t*>(r->idx_mem); }
// The areas lie back to back in one block: sound sizes and positions, video words and positions,
// key list, presentation times, then the data streams. Each start is worked out from the lengths
// before it, so audio_win, key_room and misc_win must be set before any of these helpers is used
// and must not change while the block is in use.
uint32_t* a_size(const avidemux_file_ctx*, const mw_movie_info_t* r) { return base(r); }
uint32_t* a_pos(const avidemux_file_ctx* c, const mw_movie_info_t* r) { return base(r) + c->audio_win; }
uint32_t* v_word(const avidemux_file_ctx* c, const mw_movie_info_t* r) { return base(r) + 2 * c->audio_win; }
uint32_t* v_pos(const avidemux_file_ctx* c, const mw_movie_info_t* r) { return v_word(c, r) + WIN; }
uint32_t* keys(const avidemux_file_ctx* c, const mw_movie_info_t* r) { return v_pos(c, r) + WIN; }
uint8_t* pts_area(const avidemux_file_ctx* c, const mw_movie_info_t* r) {
  return reinterpret_cast<uint8_t*>(keys(c, r) + c->key_room);
}
// The data streams lie behind the 65536 bytes of presentation times. Stream 1 begins after both
// tables of stream 0, its sizes and its positions, hence twice misc_win[0].
uint32_t* m_size(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i) {
  uint32_t* p = reinterpret_cast<uint32_t*>(pts_area(c, r) + 8 * WIN);
  return i == 0 ? p : p + 2 * c->misc_win[0];
}
uint32_t* m_pos(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i) {
  return m_size(c, r, i) + c->misc_win[i];
}

// Little-endian, as the standard indexes store their words; the key list, the composition table
// and the presentation times kept in memory are big-endian and go through be_at.
uint32_t le_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t be_at(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// n raw entries of a standard index from entry `from` into sizes and positions, checked against
// the file length L (positions rising, sizes not zero); a problem is printed and marks the error.
int load_entries(mw_movie_info_t* r, uint8_t* scratch, uint32_t ix, uint32_t from, uint32_t n, uint32_t* sizes,
                 uint32_t* pos, uint64_t L, const char* kind, int track) {
  // The scratch area takes WIN entries of 8 bytes, so a longer table comes in several reads: 9216
  // entries are read as 8192 and then 1024.
  for (uint32_t done = 0; done < n;) {
    uint32_t k = n - done < WIN ? n - done : WIN;
    // The entries begin 32 bytes into the index chunk, behind its header. A failed read ends the
    // load at once, unlike a bad entry, which only marks the error.
    if (fmt_idx_seek_read(idx_ops(r), idx_h(r), ix + 32 + 8 * (from + done), 8 * k, scratch) !=
        static_cast<int>(8 * k)) {
      printk("fmt_avidemux_load_v() p_idx->read fail %d", -1);
      r->error = 1;
      return -1;
    }
    for (uint32_t j = 0; j < k; j++) {
      uint32_t i = done + j;
      uint64_t p = uint64_t{r->movi_pos} + le_at(scratch + 8 * j);
      // Bit 31 of a standard index's size word is a flag for a chunk that is no key frame; left
      // in, it would make the size look larger than the file.
      uint32_t s = le_at(scratch + 8 * j + 4) & 0x7FFFFFFFu;
      // The first entry has no predecessor in the window, so it is only checked against the file
      // length. The loop goes on after a bad entry and still returns 0: callers must look at
      // r->error as well.
      if (p > L || (i > 0 && p <= pos[i - 1])) {
        printk("AVIDEMUX detect %s%s offset error when load index. off(%d) %x > file size %x", kind,
               track >= 0 ? "[misc]" : "", static_cast<int>(from + i), static_cast<unsigned>(p),
               static_cast<unsigned>(L));
        r->error = 1;
      }
      if (s == 0 || s > L) {
        printk("AVIDEMUX detect %s size error when load index. size(%d) %x > file size %x", kind,
               static_cast<int>(from + i), s, static_cast<unsigned>(L));
        r->error = 1;
      }
      pos[i] = static_cast<uint32_t>(p);
      sizes[i] = s;
    }
    done += k;
  }
  return 0;
}

}   // namespace

uint32_t fmt_avidemux_win_size() { return WIN; }

// The number of sound chunks that play during WIN video frames, plus 4, taken up to a multiple of
// 1024; 0 when there is no sound, which leaves its areas empty.
uint32_t fmt_avidemux_audio_win_entries(const mw_movie_info_t* r) {
  if (!r->audio_format || r->audio_chunk_ticks <= 0) return 0;
  double e = (WIN * r->video_frame_ticks / r->audio_chunk_ticks + 4) / 1024;
  return (fmt_sat_u32(e) + 1) * 1024;
}

uint32_t fmt_avidemux_misc_win_entries(const mw_movie_info_t* r, int i) {
  if (i >= r->misc_count || r->misc[i].ticks == 0) return 0;
  uint64_t f = fmt_sat_u64(r->video_frame_ticks);
  // An exact multiple still gets one more block: with a sample as long as a frame, 8192 >> 10 is
  // 8, and the result is 9 * 1024 = 9216 entries.
  return static_cast<uint32_t>(((WIN * f / r->misc[i].ticks) >> 10) + 1) * 1024;
}

// Frames are counted from 0 over the whole file. The getters do not check n, so the caller must
// know that it lies in the window, as the avi_*_in_window tests tell for the current positions.
uint32_t avi_vword(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return v_word(c, r)[n - c->off_v];
}
uint32_t avi_vpos(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return v_pos(c, r)[n - c->off_v];
}
uint64_t avi_vpts(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  const uint8_t* p = pts_area(c, r) + 8 * (n - c->off_v);
  return uint64_t{be_at(p)} << 32 | be_at(p + 4);
}
uint32_t avi_asize(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return a_size(c, r)[n - c->off_a];
}
uint32_t avi_apos(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return a_pos(c, r)[n - c->off_a];
}
uint32_t avi_msize(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n) {
  return m_size(c, r, i)[n - c->off_m[i]];
}
uint32_t avi_mpos(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i, uint32_t n) {
  return m_pos(c, r, i)[n - c->off_m[i]];
}
bool avi_v_in_window(const avidemux_file_ctx* c, const mw_movie_info_t* r) {
  // The first comparison must come first: the subtraction is unsigned and would wrap for a frame
  // before the window.
  return r->vno >= c->off_v && r->vno - c->off_v < WIN;
}
bool avi_a_in_window(const avidemux_file_ctx* c, const mw_movie_info_t* r) {
  return r->ano >= c->off_a && r->ano - c->off_a < c->audio_win;
}
bool avi_m_in_window(const avidemux_file_ctx* c, const mw_movie_info_t* r, int i) {
  return r->misc[i].next >= c->off_m[i] && r->misc[i].next - c->off_m[i] < c->misc_win[i];
}

// Key frames are numbered from 1, and 0 stands before the first. With keys 1, 16, 31 and 40
// frames, k = 0 gives 0 and 1, k = 2 gives 16 and 31, k = 3 gives 31 and 41, and a larger k gives
// 41 twice.
void fmt_avidemux_get_key_range(const avidemux_file_ctx* c, const mw_movie_info_t* r, int32_t k, uint32_t* s,
                                uint32_t* e) {
  const uint32_t* list = r->idx_mem ? keys(c, r) : nullptr;
  // Without index memory every key reads as 0.
  auto key = [&](int32_t j) { return list ? be_at(reinterpret_cast<const uint8_t*>(list + j)) : 0u; };
  int32_t n = c->key_count;
  if (k <= 0) {
    *s = 0;
    *e = n > 0 ? key(0) : r->video_count + 1;
  } else if (k < n) {
    *s = key(k - 1);
    *e = key(k);
  } else if (k == n) {
    *s = key(n - 1);
    *e = r->video_count + 1;
  } else {
    *s = *e = r->video_count + 1;
  }
}

// Sets key_idx to the group with s < vno + 1 <= e. A key frame thus belongs to the group it ends:
// with keys 1, 16, 31, vno 15 (frame 16) gives group 1, while vno 16 gives group 2. The list must
// be in memory already when read_keys is 0.
int fmt_avidemux_match_k_v(avidemux_file_ctx* c, mw_movie_info_t* r, int read_keys) {
  if (read_keys) {
    uint32_t bytes = 4 * static_cast<uint32_t>(c->key_count);
    if (fmt_idx_seek_read(idx_ops(r), idx_h(r), c->keys_pos, bytes, keys(c, r)) != static_cast<int>(bytes)) {
      printk("fmt_avidemux_match_k_v() p_idx->read fail %d", -1);
      r->error = 1;
      return -1;
    }
    // The list rises: every group must be found by the walk below, and none may be longer than a
    // window (its key frame and last frame would never be in memory together).
    const auto* b = reinterpret_cast<const uint8_t*>(keys(c, r));
    for (int32_t j = 0; j < c->key_count; j++) {
      uint32_t v = be_at(b + 4 * j), prev = j ? be_at(b + 4 * (j - 1)) : 0;
      // With 0 as the predecessor of the first key, a first key of 0 is refused too. Keys 1 and
      // 4097 pass, 1 and 4098 do not.
      if (v <= prev || v > r->video_count || v - prev > WIN / 2) {
        printk("fmt_avidemux_match_k_v(): the key-frame list does not rise within the file");
        r->error = 1;
        return -1;
      }
    }
  }
  // A first guess that assumes evenly spaced IDR frames; the walk below corrects it where the
  // recording's spacing differs.
  uint64_t G = uint64_t{r->gop_n} * r->idr_interval;
  auto k = static_cast<int32_t>(G ? r->vno / G + 1 : 1);
  if (k > c->key_count) k = c->key_count;
  // The guard bounds the walk, so it ends even when no group holds the frame.
  for (int guard = 0; guard <= c->key_count + 1; guard++) {
    uint32_t s, e;
    fmt_avidemux_get_key_range(c, r, k, &s, &e);
    if (e < r->vno + 1)
      k++;
    else if (s >= r->vno + 1 && k > 0)
      k--;
    else
      break;
  }
  c->key_idx = k;
  return 0;
}

// The order matters: the key group fixes the window's start, the start fixes the sound and data
// windows, and the frame types need the finished presentation times.
int fmt_avidemux_load_v(avidemux_file_ctx* c, mw_movie_info_t* r, int read_keys) {
  uint64_t L = r->fsize;
  if (fmt_avidemux_match_k_v(c, r, read_keys) != 0) return -1;
  uint32_t s, e;
  fmt_avidemux_get_key_range(c, r, c->key_idx, &s, &e);
  // From a number counted from 1 to one counted from 0. When vno is itself a key frame the window
  // starts at the key frame before it, so that one is in memory too.
  c->off_v = s > 1 ? s - 1 : 0;
  uint32_t n = r->video_count - c->off_v < WIN ? r->video_count - c->off_v : WIN;
  // The presentation times' area doubles as the read buffer for every index table, so these loads
  // must be done before the composition words are put there.
  uint8_t* scratch = pts_area(c, r);
  if (load_entries(r, scratch, c->video_ix, c->off_v, n, v_word(c, r), v_pos(c, r), L, "video", -1) != 0) {
    printk("fmt_avidemux_load_v(): loading video size failed");
    return -1;
  }
  // Frames past the file's end read as size 0 and position 0 instead of keeping the values of an
  // earlier window.
  for (uint32_t i = n; i < WIN; i++) v_word(c, r)[i] = v_pos(c, r)[i] = 0;
  double t = static_cast<double>(fmt_sat_u64(c->off_v * r->video_frame_ticks));
  if (r->audio_format && c->audio_win) {
    // The sound window starts 256 chunks before the window's first frame, or at chunk 0 near the
    // beginning of the file.
    double x = t / r->audio_chunk_ticks - 256;
    c->off_a = x > 0 ? fmt_sat_u32(x) : 0;
    if (c->off_a > r->audio_count) c->off_a = r->audio_count;
    uint32_t na = r->audio_count - c->off_a < c->audio_win ? r->audio_count - c->off_a : c->audio_win;
    if (load_entries(r, scratch, c->audio_ix, c->off_a, na, a_size(c, r), a_pos(c, r), L, "audio", -1) != 0) return -1;
  }
  for (int i = 0; i < r->misc_count; i++) {
    const fmt_misc_track& m = r->misc[i];
    uint64_t st = static_cast<uint64_t>(t) / m.ticks;
    // Compared in 64 bits before it is narrowed; a stream that ends before the window gets its
    // count as start and loads no entries.
    c->off_m[i] = st < m.count ? static_cast<uint32_t>(st) : m.count;
    uint32_t nm = m.count - c->off_m[i] < c->misc_win[i] ? m.count - c->off_m[i] : c->misc_win[i];
    if (load_entries(r, scratch, c->misc_ix[i], c->off_m[i], nm, m_size(c, r, i), m_pos(c, r, i), L, "misc", i) != 0)
      return -1;
  }
  // The composition entries of the window, read into the second half of the PTS area.
  uint8_t* cts = scratch + 4 * WIN;
  if (fmt_idx_seek_read(idx_ops(r), idx_h(r), c->cts_pos + 4 * c->off_v, 4 * n, cts) != static_cast<int>(4 * n)) {
    printk("fmt_avidemux_load_v(): loading cts failed");
    r->error = 1;
    return -1;
  }
  // Zero words past the last frame, so that the loop over the whole window does not take leftover
  // index bytes for offsets.
  memset(cts + 4 * n, 0, 4 * (WIN - n));
  // Presentation times: the window's decode times plus the composition offsets (the raw cts words
  // are read from the back half of the area while the 64-bit times fill it from the front).
  double t0 = static_cast<double>(r->vdts_off) + static_cast<double>(fmt_sat_u64(c->off_v * r->video_frame_ticks));
  double f = r->video_frame_ticks;
  // Turns composition units into 90 kHz ticks: a time scale of 30000 gives 3.
  uint32_t scale = r->time_scale ? 90000 / r->time_scale : 1;
  uint8_t* out = pts_area(c, r);
  uint64_t tick = fmt_sat_u64(t0);
  for (uint32_t i = 0; i < WIN; i++) {
    // In 64 bits: a file's composition words and base may lie at the two ends of the 32-bit range.
    int64_t ct = int64_t{static_cast<int32_t>(be_at(cts + 4 * i))} - c->cts_base;
    // Whole ticks of 1501 and 1502 in turn, so two frames make exactly 3003. In both branches the
    // step is added before use: the window's first frame gets its start time plus one frame.
    if (f == 1501.5)
      tick += i % 2 == 0 ? 1501 : 1502;
    else
      tick = fmt_sat_u64(t0 + (i + 1) * f);
    // A negative offset becomes a large unsigned value, and the addition wraps round to the right
    // time.
    uint64_t v = tick + static_cast<uint64_t>(ct * scale);
    // Entry i overwrites bytes 8i..8i+7, which hold no composition word the loop still needs
    // (those start at 4W + 4(i+1)).
    for (int k = 0; k < 8; k++) out[8 * i + k] = static_cast<uint8_t>(v >> (56 - 8 * k));
  }
  // Frame types from the key-frame list and the pictures' order of show (their presentation times).
  int32_t met = 0;
  // Carries state from one picture to the next, so the frames must be passed in file order,
  // starting at the window's first.
  fmt_show_order order{};
  for (uint32_t i = 0; i < WIN; i++) {
    uint32_t v = c->off_v + i + 1;
    uint32_t ks, ke;
    // The window's first frame is the key frame that ends the group before key_idx, hence the
    // minus 1. With keys 1, 16, 31 and vno 16, key_idx is 2 and frame 16 closes group 1; then met
    // moves on to group 2. At vno 0, key_idx is 0 and that group already ends at frame 1.
    fmt_avidemux_get_key_range(c, r, c->key_idx + met - (r->vno != 0 ? 1 : 0), &ks, &ke);
    if ((v <= ks || v > ke) && v < r->video_count)
      printk("ASSERT! v k miss match. v %d, k %d, cur %d, k %d", static_cast<int>(v), static_cast<int>(ks),
             static_cast<int>(ke), static_cast<int>(c->key_idx));
    if (v == ke) {
      c->gop_pos = 0;
      met++;
    } else {
      c->gop_pos++;
    }
    // Only after the key count has moved on: entries past the last frame have no picture to
    // classify and keep their zero word.
    if (i >= n) continue;
    const double at = static_cast<double>(avi_vpts(c, r, c->off_v + i));
    // The size is stripped of flag bits before the type is joined to it, so both share one word. A
    // frame time that is not positive is passed as 1.
    v_word(c, r)[i] = avi_frame_size(v_word(c, r)[i]) | fmt_show_order_next(&order, r, v == ke, at, f > 0 ? f : 1);
  }
  // Bad entries found by load_entries did not stop the load; they make it fail here.
  if (r->error) {
    printk("AVIDEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
    return -1;
  }
  return 0;
}

// Loads a window that lies mostly behind the current frame, for going backwards.
int fmt_avidemux_bw_load_v(avidemux_file_ctx* c, mw_movie_info_t* r) {
  uint64_t G = uint64_t{r->gop_n} * r->idr_interval;
  // Three IDR intervals short of a full window, so the current frame still falls inside. For G =
  // 15, back is 15 * (546 - 3) = 8145: from vno 20000 the load aims at 11855, and with evenly
  // spaced IDR frames the window covers 11850 to 20041. Intervals too long for this step back by
  // 0.
  uint64_t back = G && WIN / G > 3 ? G * (WIN / G - 3) : 0;
  uint32_t save = r->vno;
  r->vno = r->vno <= back ? 0 : static_cast<uint32_t>(r->vno - back);
  int rc = fmt_avidemux_load_v(c, r, 0);
  // Restored before the result is looked at, so a failed load does not leave the position moved.
  r->vno = save;
  if (rc != 0) {
    printk("AVIDEMUX bw_load_v(): cannot fw load v");
    return -1;
  }
  // The load left key_idx at the earlier position; this matches it to the real one, from the list
  // in memory.
  fmt_avidemux_match_k_v(c, r, 0);
  if (!avi_v_in_window(c, r))
    printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(c->off_v), static_cast<int>(r->vno));
  return 0;
}

int fmt_avidemux_init_mem(avidemux_file_ctx* c, mw_movie_info_t* r, int dir) {
  // These lengths place the areas as well as size the block, so they come before the first access
  // to it.
  c->audio_win = fmt_avidemux_audio_win_entries(r);
  c->misc_win[0] = fmt_avidemux_misc_win_entries(r, 0);
  c->misc_win[1] = fmt_avidemux_misc_win_entries(r, 1);
  // Leaves at least one spare entry: 1023 keys take 1024 entries, 1024 keys take 2048.
  c->key_room = ((static_cast<uint32_t>(c->key_count) >> 10) + 1) * 1024;
  // 0x20000 is 16 bytes for each of the 8192 frames: its size word, its position and its 64-bit
  // presentation time. The sum is in 64 bits so that the limit below tests the true size.
  uint64_t bytes = uint64_t{c->audio_win} * 8 + 0x20000 + uint64_t{c->key_room} * 4 +
                   (uint64_t{c->misc_win[0]} + c->misc_win[1]) * 8;
  uintptr_t addr = 0, raw = 0;
  if (bytes > 0x7FFFFFFF || mw_mpl_get(MW_POOL_IAV, &addr, &raw, static_cast<uint32_t>(bytes)) != 0 || !addr) {
    printk("AVIDEMUX init_mem(): cannot get mpl");
    r->error = 1;
    return -1;
  }
  r->idx_mem = reinterpret_cast<void*>(addr);
  c->mem_raw = raw;
  if (!idx_ops(r) || !idx_h(r) || idx_ops(r)->open(idx_h(r), r->url, u"r") != 0) {
    printk("AVIDEMUX init_mem(): cannot open p_idx");
    // The block goes back and both references are cleared, so a later release does not return it a
    // second time.
    mw_mpl_rel(MW_POOL_IAV, raw);
    r->idx_mem = nullptr;
    c->mem_raw = 0;
    r->error = 1;
    return -1;
  }
  c->gop_pos = 0;
  // The key list is read from the file once, here; the loads that follow pass 0 and use the copy
  // in memory.
  int rc = fmt_avidemux_match_k_v(c, r, 1);
  if (rc == 0) rc = dir == 2 ? fmt_avidemux_bw_load_v(c, r) : fmt_avidemux_load_v(c, r, 0);
  if (rc != 0) {
    // The block and the open index stream stay held after this failure; fmt_avidemux_release_mem
    // gives them back.
    printk("AVIDEMUX init_mem(): cannot load v");
    return -1;
  }
  return 0;
}

void fmt_avidemux_release_mem(avidemux_file_ctx* c, mw_movie_info_t* r) {
  if (c->mem_raw) mw_mpl_rel(MW_POOL_IAV, c->mem_raw);
  // Cleared so that a second call does not return the block again.
  c->mem_raw = 0;
  r->idx_mem = nullptr;
  if (idx_ops(r) && idx_h(r)) idx_ops(r)->close(idx_h(r));
}

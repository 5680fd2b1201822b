// The AVI demuxer's feeding: frames into the video decoder's bit-stream ring as the file holds them
// (Annex B, a key frame behind the private time unit), sound chunks and data samples into their
// descriptor rings, interleaved in file order, with the frame dropping of the slow speeds and the
// end-of-stream look-ahead.
#include <cstring>

#include "avidemux.h"
#include "io.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt_h264.h"
#include "src/mw/format/fmt_timing.h"
#include "src/system/printk.h"

namespace {

// End marker shared by the video, sound and data presentation times. The feeding loops compare
// against it for equality, so a stream stays ended until something outside these loops writes a
// real time again.
constexpr uint64_t ENDED = ~uint64_t{0};

fmt_stream_t src_ops(const mw_movie_info_t* r) { return r->p_source.ops; }
fmt_handle_t src_h(const mw_movie_info_t* r) { return *r->p_source.handle; }
uint8_t* phys(uint32_t p) { return static_cast<uint8_t*>(dram_ptr(p)); }

// Seeks to an absolute file position. On failure it sets the record's error, and the play
// functions then return 0 rather than -1, so their callers have to look at the error field to tell
// this from a run that fed nothing.
bool seek_to(mw_movie_info_t* r, uint64_t pos) {
  int e = src_ops(r)->seek(src_h(r), static_cast<int64_t>(pos), 0);
  if (e < 0) {
    printk("fmt_avidemux_forward() p_source->seek fail %d", e);
    r->error = 1;
    return false;
  }
  return true;
}

// One frame from the source's position into the video ring, behind a time unit when asked.
int put_frame(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t size, bool time_unit, uint32_t closed,
              const char* fail) {
  uint8_t* base = phys(r->video_obj.base);
  // The ring's limit lies one past its last byte, so the last byte inside is translated and 1
  // added. The limit itself is not a ring address and is never handed to the translation.
  uint8_t* limit = phys(r->video_obj.limit - 1) + 1;
  int64_t wp = iavobj_get_bits_wp(r->video_obj.id);
  // The write pointer is held as a signed 64-bit value, so a negative answer fails the first
  // comparison instead of wrapping into a large address.
  if (wp < r->video_obj.base || wp >= r->video_obj.limit) {
    printk("%s", fail);
    r->error = 1;
    return -1;
  }
  uint8_t* start = phys(static_cast<uint32_t>(wp));
  uint8_t* p = start;
  if (time_unit) {
    // The time unit takes 22 bytes at the write pointer, and the frame follows behind it, wrapping
    // at the ring's limit if need be. The presentation time comes from the window, so vno must
    // still be on this frame and inside the window.
    fmt_demux_put_time_nal(r, 0, closed, r->gop_m & 0xFF, r->gop_n & 0xFF, avi_vpts(c, r, r->vno));
    p = reinterpret_cast<uint8_t*>(fmt_ring_advance(22, p, base, limit));
  }
  intptr_t q = fmt_read_stream(src_ops(r), src_h(r), size, p, base, limit);
  if (q <= 0) {
    printk("%s", fail);
    r->error = 1;
    return -1;
  }
  // The time unit and the frame are announced in one call, after the read has succeeded, so a
  // failed read announces neither. Callers check for room beforehand; nothing here does.
  uint32_t n = size + (time_unit ? 22 : 0);
  iavobj_write_bits(r->video_obj.id, n);
  if (r->pps_flag == 0) {
    uint32_t first = r->video_obj.base + static_cast<uint32_t>(start - base);
    uint32_t ring = r->video_obj.limit - r->video_obj.base;
    // Address of the last byte written, inclusive and wrapped. In a ring of 1000 bytes with the
    // start at offset 990 and 30 bytes written, it is (990 + 30 - 1) % 1000 = 19, so last may lie
    // below first.
    uint32_t last = r->video_obj.base + (first - r->video_obj.base + n - 1) % ring;
    iav_nop2(first, last, 1);
  }
  return 0;
}

// Widens to signed 64 bits before a subtraction, so that 0 - 1 gives -1 and a chunk lying behind
// the file position gives a negative distance instead of a huge unsigned one.
int64_t as_int(uint32_t v) { return static_cast<int64_t>(v); }

// Checks the IDR frame's time against the key list before feeding it. key_idx must still name the
// group that ends at this frame, so callers raise it only afterwards. With b = 30, M = 3 and 3003
// ticks a frame, the time less vdts_off must lie from 29 x 3003 = 87087 to 33 x 3003 = 99099.
// Outside that the index and the key list disagree, and play stops with an error.
int feed_idr(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t size, uint32_t speed) {
  uint32_t a, b, b2, cc;
  fmt_avidemux_get_key_range(c, r, c->key_idx, &a, &b);
  fmt_avidemux_get_key_range(c, r, c->key_idx + 1, &b2, &cc);
  double f = r->video_frame_ticks;
  uint64_t t = avi_vpts(c, r, r->vno) - r->vdts_off;
  double lower = (as_int(b) - 1) * f, upper = (as_int(b) + r->gop_m) * f;
  if (static_cast<double>(t) < static_cast<double>(fmt_sat_u64(lower)) ||
      static_cast<double>(t) > static_cast<double>(fmt_sat_u64(upper))) {
    printk("AVIDEMUX feed_idr(): pts %llu - vdts_off %llu exceeds bounding check. lower %llu, upper: %llu",
           static_cast<unsigned long long>(t + r->vdts_off), static_cast<unsigned long long>(r->vdts_off),
           static_cast<unsigned long long>(fmt_sat_u64(lower)), static_cast<unsigned long long>(fmt_sat_u64(upper)));
    printk("AVIDEMUX feed_idr(): M %u, N %u, nxt_idr_frmnum_p %u", r->gop_m, r->gop_n, cc);
    r->error = 1;
    return -1;
  }
  (void)speed;   // forward play: the group is never closed
  return put_frame(c, r, size, true, 0, "AVIDEMUX feed_idr(): Detect error in read frame");
}

int feed_i(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t size, uint32_t speed) {
  const char* fail = "AVIDEMUX feed_i(): Detect error in read frame";
  if (r->trick_count == 0) return put_frame(c, r, size, true, 0, fail);
  bool head = speed == r->gop_n && r->width == 1920;
  return put_frame(c, r, size, head, 0, fail);
}

int feed_p_b(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t size) {
  return put_frame(c, r, size, false, 0, "AVIDEMUX feed_p_b(): Detect error in read frame");
}

// Feeds the sound chunk at ano from the source's current position, then its descriptor. The caller
// seeks first and moves ano and audio_pts afterwards, since the descriptor takes both from the
// record. A chunk larger than the whole ring is refused, as it would overwrite its own start.
int feed_audio(mw_movie_info_t* r, uint32_t size, bool end) {
  int32_t id = r->audio_obj.id;
  int64_t wp = iavobj_get_bits_wp(id);
  if (wp < r->audio_obj.base || wp >= r->audio_obj.limit || size > r->audio_obj.limit - r->audio_obj.base) {
    printk("AVIDEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", static_cast<unsigned>(wp));
    r->error = 1;
    return -1;
  }
  intptr_t q = fmt_read_stream(src_ops(r), src_h(r), size, phys(static_cast<uint32_t>(wp)), phys(r->audio_obj.base),
                               phys(r->audio_obj.limit - 1) + 1);
  if (q <= 0) {
    printk("AVIDEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", static_cast<unsigned>(wp));
    r->error = 1;
    return -1;
  }
  iavobj_write_bits(id, size);
  // The file's last chunk carries the end flag in link modes 0, 2 and 3. In mode 1 the descriptor
  // stays open unless the caller asks for the end.
  bool last = r->ano + 1 == r->audio_count && (r->link_mode == 0 || r->link_mode == 2 || r->link_mode == 3);
  if (end || last) printk("AVIDEMUX feed_audio(): feed audio eos!!");
  // Descriptor words: chunk number, low 31 bits of the time, ring address where the chunk starts
  // (the pointer taken before the write), and the size above bit 8 with the end flag in bit 0. A
  // last chunk of 1024 bytes gives 0x40001.
  uint32_t d[4] = {r->ano, static_cast<uint32_t>(r->audio_pts) & 0x7FFFFFFFu, static_cast<uint32_t>(wp),
                   (end || last ? 1u : 0u) | size << 8};
  fmt_demux_commit_desc(id, d);
  return 0;
}

bool need_frame(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t level, uint32_t speed) {
  // Without a level structure the run counter decides. At speed 2 with M = 4, the
  // non-reference-level frames counted 1, 2, 3 yield the second one, and level 0 frames, where the
  // counter is 0, pass. Speeds above M drop all frames judged here.
  if (r->gop_struct == 0) return speed <= r->gop_m && c->b_run % speed == 0;
  if (speed > r->gop_m) return false;
  // Highest level still fed: the top level less one for each doubling of the speed. A gop_struct
  // of 0x60 gives 3 - 1 = 2; speed 2 lowers it to 1, speed 4 to 0, and speed 8 to -1, which no
  // level satisfies.
  int32_t L = (r->gop_struct >> 5) - 1;
  for (uint32_t v = speed; v > 1; v /= 2) L--;
  return static_cast<int32_t>(level) <= L;
}

// Whether forward play feeds the frame at vno; the trick stage and the B-run counter move as the
// frame passes.
bool passes(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t word, uint32_t speed, bool look_ahead) {
  uint32_t type = avi_frame_type(word), level = avi_frame_level(word);
  // The counter must move before need_frame reads it, and it moves for frames that are dropped
  // too. Calling this function twice for one frame would count it twice, which is why the
  // look-ahead saves and restores the state.
  c->b_run = level == 0 ? 0 : c->b_run + 1;
  // The first M frames of the file pass without waiting for trick stage 2, as nothing precedes
  // them that they could lack. During look-ahead this holds in link modes 1 and 3.
  bool early = r->vno < r->gop_m && (!look_ahead || r->link_mode == 1 || r->link_mode == 3);
  switch (type) {
    case AVI_FRM_IDR: return true;
    case AVI_FRM_I: return speed <= r->gop_n;
    case AVI_FRM_P:
      // Stage 1 means one key frame has been fed. The B frames right behind it may refer to
      // pictures before it that the decoder never got, so they are dropped until the first level 0
      // P frame opens stage 2.
      if (r->trick_count == 1 && level == 0) r->trick_count = 2;
      return (r->trick_count == 2 || early) && need_frame(c, r, level, speed);
    case AVI_FRM_B: return (r->trick_count == 2 || early) && need_frame(c, r, level, speed);
    default: return false;
  }
}

// Time of chunk ano, computed from its number so that no rounding adds up, plus half a video
// frame. With 1920 ticks a chunk, 3003 a frame and base 0, chunk 10 gets 19200 + 1501 = 20701.
void set_audio_pts(mw_movie_info_t* r) {
  r->audio_pts = fmt_sat_u64(r->ano * r->audio_chunk_ticks + static_cast<double>(r->audio_pts_base) +
                             static_cast<double>(fmt_sat_u32(r->video_frame_ticks) / 2));
}

void video_end(mw_movie_info_t* r, int mode, const char* who) {
  r->video_pts = ENDED;
  printk("AVIDEMUX %s: video end, vno %d", who, static_cast<int>(r->vno));
  // In mode 2 no sound is fed, so it ends with the picture. Otherwise a loop that waits for both
  // streams would run on through the remaining sound chunks.
  if (mode == 2) {
    r->audio_pts = ENDED;
    printk("AVIDEMUX forward(): AVIDEMUX_FORWARD_V, audio end, ano %d", static_cast<int>(r->ano));
  }
}

void misc_next(mw_movie_info_t* r, int i) {
  fmt_misc_track& t = r->misc[i];
  t.next++;
  // Computed from the sample number rather than added up, so it also holds after the position has
  // been moved by backward play.
  t.pts = t.pts_base + uint64_t{t.next} * t.ticks;
  if (t.next >= t.count) {
    t.pts = ENDED;
    printk("misc[%u] end", static_cast<unsigned>(i));
  }
}

// Data samples in backward play, after an IDR frame: from the stream's play position back to the
// sample of vno's time, every step-th of them (step: the samples one frame at this speed passes,
// plus one). A stream whose position reaches its first sample ends.
int backward_misc(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed) {
  for (int i = 0; i < r->misc_count && i < 2; i++) {
    fmt_misc_track& t = r->misc[i];
    if (t.obj.id <= 0 || t.ticks == 0 || t.pts == ENDED) continue;
    // The sample that plays at vno's time. If the stream already stands at or before it, there is
    // nothing to walk back over.
    uint32_t m = fmt_sat_u32(r->vno * r->video_frame_ticks / t.ticks);
    if (m >= t.next || m >= t.count) continue;
    // At speed 8, with one sample per frame, the step is 8 + 1 = 9, so samples whose number is a
    // multiple of 9 are fed and the others are just stepped over.
    uint32_t step = fmt_sat_u32(speed * r->video_frame_ticks / t.ticks + 1);
    // The walk includes sample m and leaves the position at m - 1, where the next call starts.
    // When m is 0 this unsigned test cannot fail, so the break at sample 0 below is what ends the
    // loop and keeps the position from wrapping.
    while (t.next >= m) {
      if (!avi_m_in_window(c, r, i)) {
        printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", static_cast<unsigned>(i), static_cast<int>(c->off_m[i]),
               static_cast<int>(t.next));
        break;
      }
      uint32_t size = avi_msize(c, r, i, t.next), pos = avi_mpos(c, r, i, t.next);
      if (uint64_t{pos} + size > r->fsize) {
        printk("fmt_avidemux_backward_misc(): (mpos %x + msize %x) > p_movie->fsize %x", pos, size,
               static_cast<unsigned>(r->fsize));
        return -1;
      }
      if (t.next % step == 0) {
        // No free descriptor: this stream stops where it stands and takes the same sample up at
        // the next call, while the other stream still gets its turn.
        if (iavobj_get_desc_wp(t.obj.id) < 0) break;
        if (!seek_to(r, pos)) return 0;
        uint32_t d[4];
        if (feed_misc(r, src_ops(r), src_h(r), size, static_cast<uint32_t>(i), d) != 0) {
          printk("fmt_avidemux_backward_misc(): cannot feed misc");
          return -1;
        }
      }
      if (t.next == 0) {
        t.pts = ENDED;
        printk("misc[%u] end", static_cast<unsigned>(i));
        break;
      }
      t.next--;
      t.pts = t.pts_base + uint64_t{t.next} * t.ticks;
    }
  }
  return 0;
}

// After a run: the frames that would not be fed are passed over up to the next one that would be,
// or to the end, where the stream is closed.
int fw_chk_eos(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed, int mode) {
  while (r->video_pts != ENDED) {
    uint32_t trick = r->trick_count, vno = r->vno, brun = static_cast<uint32_t>(c->b_run);
    int32_t key = c->key_idx;
    uint64_t vp = r->video_pts, ap = r->audio_pts;
    uint32_t w = avi_vword(c, r, r->vno);
    if (passes(c, r, w, speed, true)) {
      // This frame would be fed, so everything the test moved is put back and the next run judges
      // the frame afresh. The changes made by frames passed over before it are kept.
      r->trick_count = trick, r->vno = vno, c->key_idx = key, c->b_run = static_cast<int32_t>(brun);
      r->video_pts = vp, r->audio_pts = ap;
      return 0;
    }
    if (avi_frame_type(w) == AVI_FRM_IDR) c->key_idx++;
    r->vno++;
    if (r->vno >= r->video_count) {
      video_end(r, mode, "fw_chk_eos()");
      if (r->link_mode == 0 || r->link_mode == 3) fmt_demux_put_eos_nal(r);
      return 0;
    }
    if (!avi_v_in_window(c, r) && fmt_avidemux_load_v(c, r, 0) != 0) {
      printk("AVIDEMUX fw_chk_eos(): cannot fw load v");
      return 0;
    }
  }
  return 0;
}

}   // namespace

int fmt_avidemux_forward(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, int mode, uint32_t speed) {
  // The frame test takes the run counter modulo the speed, so 0 must not get through.
  if (speed == 0) speed = 1;
  int64_t cur = 0;
  if (r->ano == 0 && r->vno == 0 && c->key_idx == 0) {
    c->gop_pos = 0;
    if (!seek_to(r, 0)) return 0;
  } else {
    // Play continues from wherever the source stands. cur then follows each fed chunk, so that
    // chunks lying back to back are read without a seek.
    cur = src_ops(r)->getpos(src_h(r));
  }
  // The count is in frames, but progress is kept in pictures. With two pictures a frame, a count
  // of 8 becomes 16 and each fed frame adds 2. Frames dropped by the speed rules add nothing.
  uint32_t u = r->pic_per_frame == 1 ? 1 : r->pic_per_frame == 2 ? 2 : 0;
  uint32_t want = r->pic_per_frame == 2 ? 2 * count : count, fed = 0;
  uint32_t step[2] = {1, 1};
  for (int i = 0; i < r->misc_count && i < 2; i++)
    step[i] = static_cast<uint8_t>(fmt_sat_u32(speed * r->video_frame_ticks / r->misc[i].ticks + 1));
  bool full = false;
  while (!full && fed < want && !(r->video_pts == ENDED && r->audio_pts == ENDED)) {
    bool v_live = r->video_pts != ENDED && r->vno < r->video_count;
    if (v_live && !avi_v_in_window(c, r))
      printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(c->off_v), static_cast<int>(r->vno));
    bool a_live = r->audio_format && r->ano < r->audio_count && r->audio_pts != ENDED;
    if (a_live && !avi_a_in_window(c, r)) {
      printk("ASSERT! Miss a. off_a %d, ano %d", static_cast<int>(c->off_a), static_cast<int>(r->ano));
      return -1;
    }
    // Each stream's next chunk is measured from the file position and the nearest one goes next,
    // which keeps file order. With the position at 5000, video at 9000, sound at 5600 and data at
    // 5200, the distances are 4000, 600 and 200, so the data sample is taken. An ended stream
    // counts as infinitely far.
    int64_t dv = v_live ? as_int(avi_vpos(c, r, r->vno)) - cur : INT64_MAX;
    int64_t da = a_live ? as_int(avi_apos(c, r, r->ano)) - cur : INT64_MAX;
    int which = !v_live && !a_live ? -1 : dv < da ? 0 : 1;
    int64_t best = which == 0 ? dv : da;
    for (int i = 0; i < r->misc_count && i < 2; i++) {
      const fmt_misc_track& t = r->misc[i];
      if (t.obj.id <= 0 || t.next >= t.count || !avi_m_in_window(c, r, i)) continue;
      int64_t dm = as_int(avi_mpos(c, r, i, t.next)) - cur;
      if (dm < best) best = dm, which = 2 + i;
    }
    if (which < 0) break;
    if (which == 0) {
      uint32_t w = avi_vword(c, r, r->vno), size = avi_frame_size(w), pos = avi_vpos(c, r, r->vno);
      int64_t space = iavobj_query_bits_space(r->video_obj.id);
      // The room for the frame and the 22-byte time unit is tested before the frame test moves any
      // state, so a full ring leaves the frame untouched for the next call.
      if (space < 0 || static_cast<uint64_t>(space) < uint64_t{size} + 27) break;
      if (uint64_t{pos} + size > r->fsize) {
        printk("AVIDEMUX forward(): cpos %d + vsize %d > fsize %d. vno %d", static_cast<int>(pos),
               static_cast<int>(size), static_cast<int>(r->fsize), static_cast<int>(r->vno));
        return -1;
      }
      bool feed = passes(c, r, w, speed, false);
      uint32_t type = avi_frame_type(w);
      if (feed) {
        if (dv != 0 && !seek_to(r, pos)) return 0;
        int e = type == AVI_FRM_IDR ? feed_idr(c, r, size, speed)
                : type == AVI_FRM_I ? feed_i(c, r, size, speed)
                                    : feed_p_b(c, r, size);
        if (e != 0) {
          printk("AVIDEMUX forward(): cannot feed %s", type == AVI_FRM_IDR ? "idr" : type == AVI_FRM_I ? "i" : "p");
          return -1;
        }
        cur = pos + size;
        fed += u;
        if (type == AVI_FRM_IDR || type == AVI_FRM_I) {
          // The first key frame fed opens stage 1 and the second stage 2, from which on P and B
          // frames are judged by speed alone.
          if (r->trick_count < 2) r->trick_count++;
          if (speed == r->gop_n && r->width == 1920) fmt_demux_put_eos_nal(r);
        }
      }
      // Raised after feeding, since feed_idr checks the frame against the group that ends at it.
      if (type == AVI_FRM_IDR) c->key_idx++;
      if (type < AVI_FRM_IDR || type > AVI_FRM_B) printk("AVIDEMUX forward(): no such frame type %d", type);
      r->vno++;
      // Taken before the window may be reloaded below: the new window need not hold the frame just
      // passed.
      r->video_pts = avi_vpts(c, r, r->vno - 1);
      if (r->vno >= r->video_count) {
        // At speed N and width 1920 the last key frame already has its end of sequence behind it,
        // so a second one is not written.
        if (!(speed == r->gop_n && r->width == 1920) && (r->link_mode == 0 || r->link_mode == 3))
          fmt_demux_put_eos_nal(r);
        video_end(r, mode, "forward()");
      } else if (!avi_v_in_window(c, r) && fmt_avidemux_load_v(c, r, 0) != 0) {
        printk("AVIDEMUX forward(): Cannot fw load v");
        return -1;
      }
      continue;
    }
    if (which == 1) {
      uint32_t size = avi_asize(c, r, r->ano), pos = avi_apos(c, r, r->ano);
      if (uint64_t{pos} + size > r->fsize) {
        printk("AVIDEMUX forward(): cpos %d + asize %d > fsize %d. ano %d", static_cast<int>(pos),
               static_cast<int>(size), static_cast<int>(r->fsize), static_cast<int>(r->ano));
        return -1;
      }
      // In the other modes the chunk is passed over unread, but ano and its time still move, so
      // the sound position keeps up with the picture.
      if (mode == 1) {
        if (iavobj_get_desc_wp(r->audio_obj.id) < 0) break;
        if (da != 0 && !seek_to(r, pos)) return 0;
        if (feed_audio(r, size, false) != 0) {
          printk("AVIDEMUX forward(): cannot feed audio");
          return -1;
        }
        cur = pos + size;
      }
      r->ano++;
      set_audio_pts(r);
      if (r->ano >= r->audio_count) {
        r->audio_pts = ENDED;
        printk("audio end");
      }
      continue;
    }
    int i = which - 2;
    fmt_misc_track& t = r->misc[i];
    uint32_t size = avi_msize(c, r, i, t.next), pos = avi_mpos(c, r, i, t.next);
    if (uint64_t{pos} + size > r->fsize) {
      printk("AVIDEMUX forward(): (cpos %x + msize %x) > p_movie->fsize %x", pos, size,
             static_cast<unsigned>(r->fsize));
      return -1;
    }
    if (t.next % step[i] == 0) {
      if (iavobj_get_desc_wp(t.obj.id) < 0) break;
      if (best != 0 && !seek_to(r, pos)) return 0;
      uint32_t d[4];
      if (feed_misc(r, src_ops(r), src_h(r), size, static_cast<uint32_t>(i), d) != 0) {
        printk("AVIDEMUX forward(): cannot feed misc");
        return -1;
      }
      cur = pos + size;
    }
    misc_next(r, i);
  }
  // The remaining frames may all be ones this speed drops. Looking ahead now closes the stream in
  // the same run as its last fed frame, instead of leaving the decoder waiting for the next call.
  if (r->video_pts != ENDED && r->vno < r->video_count && avi_v_in_window(c, r)) fw_chk_eos(c, r, speed, mode);
  return static_cast<int>(fed);
}

int fmt_avidemux_resume_a(avidemux_file_ctx* c, mw_movie_info_t* r, uint64_t T) {
  if (!r->audio_format || r->audio_count == 0) return 0;
  uint32_t old = r->ano;
  double base = static_cast<double>(r->audio_pts_base);
  // The chunk after the one playing at T. With base 0 and 1920 ticks a chunk, T = 192000 gives 100
  // + 1 = 101. A time at or before the base starts from chunk 0.
  r->ano = T > r->audio_pts_base ? fmt_sat_u32((static_cast<double>(T) - base) / r->audio_chunk_ticks + 1.0) : 0;
  uint32_t end = old;
  if (old <= r->ano) {
    printk("AVIDEMUX resume_a(): Add ano from %d to %d + 50", static_cast<int>(old), static_cast<int>(r->ano));
    end = r->ano + 50;
  }
  // Both ends are cut to the last chunk, which keeps end at or above ano, so the unsigned
  // difference below cannot wrap.
  uint32_t top = r->audio_count - 1;
  if (end > top) end = top;
  if (r->ano > top) r->ano = top;
  if (end - r->ano < 50) {
    // Continuing the example, an old position of 120 leaves 19 chunks, too few, so the end moves
    // to 151. The loop includes its end, so chunks 101 to 151 are fed. Near the file's end it
    // takes what is left.
    if (r->ano + 50 < r->audio_count) {
      end = r->ano + 50;
      printk("AVIDEMUX resume_a(): resume A feed more data 1.");
    } else {
      end = top;
      printk("AVIDEMUX resume_a(): resume A feed more data 2. ");
    }
  }
  set_audio_pts(r);
  while (r->ano <= end && r->audio_pts != ENDED) {
    if (!avi_a_in_window(c, r)) {
      double v = r->ano * r->audio_chunk_ticks / r->video_frame_ticks;
      // Sound windows are loaded along with video windows, so vno is set to the frame that plays
      // with this chunk and the window around it is loaded. vno keeps that value after the call.
      r->vno = fmt_sat_u32(v) < r->video_count ? fmt_sat_u32(v) : r->video_count - 1;
      printk("AVIDEMUX resume_a(): Miss a. off_a %d, ano %d, vno %d. Reload a&v", static_cast<int>(c->off_a),
             static_cast<int>(r->ano), static_cast<int>(r->vno));
      if (fmt_avidemux_load_v(c, r, 0) != 0 || !avi_a_in_window(c, r)) {
        printk("fmt_avidemux_resume_a(): cannot fw load v");
        return -1;
      }
    }
    if (iavobj_get_desc_wp(r->audio_obj.id) < 0) break;
    uint32_t size = avi_asize(c, r, r->ano), pos = avi_apos(c, r, r->ano);
    if (uint64_t{pos} + size > r->fsize) return -1;
    if (r->p_source.ops->seek(src_h(r), pos, 0) < 0) {
      printk("fmt_avidemux_backward() p_source->seek fail %d", -1);
      r->error = 1;
      return 0;
    }
    if (feed_audio(r, size, false) != 0) {
      printk("AVIDEMUX fmt_avidemux_resume_a(): cannot feed audio");
      return -1;
    }
    r->ano++;
    set_audio_pts(r);
    if (r->ano >= r->audio_count) {
      r->audio_pts = ENDED;
      printk("audio end");
    }
  }
  return 0;
}

int fmt_avidemux_forward_idr(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed) {
  if (r->ano == 0 && r->vno == 0 && c->key_idx == 0) {
    c->gop_pos = 0;
    if (!seek_to(r, 0)) return 0;
  }
  uint32_t u = r->pic_per_frame == 1 ? 1 : r->pic_per_frame == 2 ? 2 : 0;
  uint32_t want = r->pic_per_frame == 2 ? 2 * count : count, fed = 0;
  uint64_t G = uint64_t{r->gop_n} * r->idr_interval;
  // The gap in IDR frames. With N = 15 and an IDR frame every 4 groups, G is 60, and speed 120
  // feeds every second IDR frame. A speed below G, or a G of 0, gives no gap and is refused.
  auto gap = static_cast<uint32_t>(G ? speed / G : 0);
  if (gap == 0) {
    printk("fmt_avidemux_forward_idr(): jump_gap == 0!!");
    r->error = 1;
    return -1;
  }
  while (fed < want && r->video_pts != ENDED) {
    if (!avi_v_in_window(c, r))
      printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(c->off_v), static_cast<int>(r->vno));
    uint32_t w = avi_vword(c, r, r->vno), size = avi_frame_size(w), pos = avi_vpos(c, r, r->vno);
    int64_t space = iavobj_query_bits_space(r->video_obj.id);
    if (space < 0 || static_cast<uint64_t>(space) < uint64_t{size} + 27) break;
    if (uint64_t{pos} + size > r->fsize) {
      printk("AVIDEMUX forward(): cpos %d + vsize %d > fsize %d. vno %d", static_cast<int>(pos), static_cast<int>(size),
             static_cast<int>(r->fsize), static_cast<int>(r->vno));
      return -1;
    }
    c->b_run = avi_frame_level(w) == 0 ? 0 : c->b_run + 1;
    if (avi_frame_type(w) == AVI_FRM_IDR) {
      if (r->trick_count == 0) {
        if (!seek_to(r, pos)) return 0;
        if (feed_idr(c, r, size, speed) != 0) {
          printk("AVIDEMUX forward(): cannot feed idr");
          return -1;
        }
        // Each IDR frame fed here stands alone, so its sequence is closed at once and the decoder
        // need not wait for pictures that will not come.
        fmt_demux_put_eos_nal(r);
        fed += u;
        r->video_pts = avi_vpts(c, r, r->vno);
      }
      // Here the trick count is not a stage but the number of IDR frames since the last one fed.
      // With a gap of 2 it runs 0, 1, 0, and a frame is fed at 0.
      r->trick_count = r->trick_count + 1 >= gap ? 0 : r->trick_count + 1;
      c->key_idx++;
    }
    r->vno++;
    if (r->vno >= r->video_count) {
      video_end(r, 2, "forward()");
    } else if (!avi_v_in_window(c, r) && fmt_avidemux_load_v(c, r, 0) != 0) {
      printk("AVIDEMUX forward(): Cannot fw load v");
      return -1;
    }
  }
  return static_cast<int>(fed);
}

int fmt_avidemux_backward_key(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed) {
  uint32_t u = r->pic_per_frame == 1 ? 1 : r->pic_per_frame == 2 ? 2 : 0;
  uint32_t want = r->pic_per_frame == 2 ? 2 * count : count, fed = 0;
  uint64_t G = uint64_t{r->gop_n} * r->idr_interval;
  bool idr_only = speed > r->gop_n;
  // At speed N every key frame is played. Above it only IDR frames count, so with N = 15 and G =
  // 60, speed 30 gives a gap of 0 and is refused, while 120 gives 2.
  uint32_t gap = idr_only ? static_cast<uint32_t>(G ? speed / G : 0) : 1;
  if (gap == 0) {
    printk("fmt_avidemux_backward_idr(): jump_gap == 0!!");
    r->error = 1;
    return -1;
  }
  // The key index as the feeder counts it: the group that ends at vno's frame when it is a key
  // frame (a step back to an IDR frame leaves the group it starts).
  if (avi_v_in_window(c, r)) fmt_avidemux_match_k_v(c, r, 0);
  while (fed < want && r->video_pts != ENDED) {
    if (!avi_v_in_window(c, r) && fmt_avidemux_bw_load_v(c, r) != 0) {
      printk("AVIDEMUX bw_jump(): cannot bw load v");
      return -1;
    }
    uint32_t w = avi_vword(c, r, r->vno), type = avi_frame_type(w);
    uint32_t size = avi_frame_size(w), pos = avi_vpos(c, r, r->vno);
    bool key = type == AVI_FRM_IDR || (!idr_only && type == AVI_FRM_I);
    if (key && (r->trick_count == 0 || !idr_only)) {
      int64_t space = iavobj_query_bits_space(r->video_obj.id);
      if (space < 0 || static_cast<uint64_t>(space) < uint64_t{size} + 27) break;
      if (uint64_t{pos} + size > r->fsize) {
        printk("AVIDEMUX bw_idr(): (vpos %x + vsize %x) > p_movie->fsize %x", pos, size,
               static_cast<unsigned>(r->fsize));
        return -1;
      }
      if (!seek_to(r, pos)) return 0;
      int e = type == AVI_FRM_IDR ? feed_idr(c, r, size, speed) : feed_i(c, r, size, speed);
      if (e != 0) {
        printk("AVIDEMUX bw_i_idr(): cannot feed idr");
        return -1;
      }
      fmt_demux_put_eos_nal(r);
      if (type == AVI_FRM_IDR && r->misc_count && backward_misc(c, r, speed) != 0) {
        printk("AVIDEMUX backward_idr(): cannot feed misc");
        return -1;
      }
      fed += u;
      r->video_pts = avi_vpts(c, r, r->vno);
    }
    if (key && idr_only) r->trick_count = r->trick_count + 1 >= gap ? 0 : r->trick_count + 1;
    // Frame 0 has been handled by now. Ending here also keeps the step back below from wrapping
    // vno.
    if (r->vno == 0) {
      video_end(r, 2, "bw_i_idr()");
      break;
    }
    // Back to the previous key frame of the kind played.
    do {
      r->vno--;
      if (!avi_v_in_window(c, r) && fmt_avidemux_bw_load_v(c, r) != 0) {
        printk("AVIDEMUX bw_jump(): cannot bw load v");
        return -1;
      }
      uint32_t t = avi_frame_type(avi_vword(c, r, r->vno));
      if (t == AVI_FRM_IDR || (!idr_only && t == AVI_FRM_I)) break;
    } while (r->vno > 0);
    // The walk back does not track groups, so the key index is matched to the new vno before
    // feed_idr relies on it.
    fmt_avidemux_match_k_v(c, r, 0);
  }
  return static_cast<int>(fed);
}

// ---- backward play below speed N ----
//
// The decoder shows frames in the order it gets them, so slow backward play feeds short forward
// pieces, each from an I or IDR frame on, closed by an end of sequence and followed by a jump back
// over two or three I or IDR frames. The trick count is the stage of the piece: 0 at its start, M
// once the pictures before it are passed, M + 1 .. 2M while it runs; 2M (or an IDR frame met at M
// or M - 1 in an uneven group) closes it.

namespace {

// vno back over n I or IDR frames (the n-th is where it stops); an IDR frame passed takes the key
// index back. Stops at frame 0 when fewer lie before.
int bw_jump(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t n) {
  for (uint32_t passed = 0; passed < n && r->vno > 0;) {
    r->vno--;
    if (!avi_v_in_window(c, r) && fmt_avidemux_bw_load_v(c, r) != 0) {
      printk("AVIDEMUX bw_jump(): cannot bw load v");
      return -1;
    }
    uint32_t t = avi_frame_type(avi_vword(c, r, r->vno));
    if (t == AVI_FRM_IDR && c->key_idx > 0) c->key_idx--;
    if (t == AVI_FRM_IDR || t == AVI_FRM_I) passed++;
  }
  return 0;
}

// What a step did to vno: PASSED and FED move it on, except that a dry FED leaves it; CLOSED has
// put it at the start of the next piece; FULL has changed nothing, so the frame can be tried
// again. SEEK_FAILED has set the record's error and makes the caller return 0, FAILED makes it
// return -1.
enum bw_result { BW_PASSED, BW_FED, BW_CLOSED, BW_ENDED, BW_FULL, BW_SEEK_FAILED, BW_FAILED };

// What slow backward play does with the frame at vno. A dry step (the end-of-stream look-ahead)
// feeds nothing, writes no end of sequence and answers BW_FED for a frame it would feed, with vno
// still on it.
bw_result bw_step(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed, bool dry) {
  const uint32_t M = r->gop_m ? r->gop_m : 1, N = r->gop_n;
  uint32_t& s = r->trick_count;
  uint32_t w = avi_vword(c, r, r->vno), type = avi_frame_type(w), size = avi_frame_size(w);
  uint32_t pos = avi_vpos(c, r, r->vno);
  // Room is tested before any stage or index moves. The seek is made for each frame because jumps,
  // dropped frames and data samples leave the source elsewhere.
  if (!dry) {
    int64_t space = iavobj_query_bits_space(r->video_obj.id);
    if (space < 0 || static_cast<uint64_t>(space) < uint64_t{size} + 27) return BW_FULL;
    if (!seek_to(r, pos)) return BW_SEEK_FAILED;
    if (uint64_t{pos} + size > r->fsize) {
      printk("AVIDEMUX backward(): (vpos %x + vsize %x) > p_movie->fsize %x", pos, size,
             static_cast<unsigned>(r->fsize));
      return BW_FAILED;
    }
  }
  c->b_run = avi_frame_level(w) == 0 ? 0 : c->b_run + 1;
  auto eos = [&] {
    if (!dry) fmt_demux_put_eos_nal(r);
  };
  auto finish = [&] {
    eos();
    video_end(r, 2, "backward()");
    return BW_ENDED;
  };
  auto jump = [&](uint32_t n) {
    if (bw_jump(c, r, n) != 0) {
      printk("AVIDEMUX backward(): cannot bw jump");
      return BW_FAILED;
    }
    return BW_CLOSED;
  };
  // Starting at stage M skips the stage that drops pictures. With M = 3 in an even group, the IDR
  // frame takes the stage to 4, two B frames take it to 5 and 6, and the P frame at vno 3 then
  // ends the stream.
  auto restart = [&] {   // the file's first group is played next
    s = M;
    r->vno = 0;
    c->key_idx = 0;
    return BW_CLOSED;
  };
  bool feed = false;
  uint32_t a = 0, b = 0;
  switch (type) {
    case AVI_FRM_IDR: {
      // From here the index names the group this frame starts, whose length is looked at. Branches
      // that jump away take the step back first, because bw_jump counts from the group before this
      // frame.
      c->key_idx++;
      fmt_avidemux_get_key_range(c, r, c->key_idx, &a, &b);
      // Whether the group fails to divide into runs of M pictures: with M = 3, a group of 15 is
      // even and one of 16 is not. The stage cannot be counted through an uneven group as usual,
      // so it is closed earlier.
      bool uneven = (b - a) % M != 0;
      if (r->no_dts_offset && s == M && r->vno >= M + 1 && r->vno + M <= N + 1) return finish();
      if (!r->no_dts_offset) {
        if (s == 2 * M && r->vno == M) return finish();
        if (uneven && s == M && r->vno >= 2 * M && r->vno <= N) {
          eos();
          return restart();
        }
      }
      if (s == 0) {
        if (uneven || b - a == 1) s = M;
      } else if (s == M || s + 1 == M) {
        if (uneven) {
          s = 0;
          eos();
          c->key_idx--;
          // The piece closes at the key frame after its start, which is not counted. The jump
          // passes the piece's own start and stops one key frame earlier, so each piece begins one
          // key frame before the last.
          return jump(2);
        }
        s = M + 1;
      } else if (s == 2 * M) {
        s = 0;
        eos();
        c->key_idx--;
        return jump(3);
      }
      feed = true;
      break;
    }
    case AVI_FRM_I:
      if (s == M) s = M + 1;
      fmt_avidemux_get_key_range(c, r, c->key_idx, &a, &b);
      // A piece would start M + 1 frames before its group's end, as with M = 3, vno 26 and b = 30.
      // It starts one key frame earlier instead. Nothing has been fed yet, so no end of sequence
      // is needed and the stage stays 0.
      if (s == 0 && b == r->vno + 1 + M) return jump(1) == BW_FAILED ? BW_FAILED : BW_PASSED;
      feed = true;
      break;
    case AVI_FRM_P:
      if (s == 2 * M) {
        s = 0;
        eos();
        if (r->no_dts_offset) {
          if (r->vno > N + 1 || (r->vno - 1) % M != 0) return jump(3);
          video_end(r, 2, "backward()");
          return BW_ENDED;
        }
        if (r->vno == M) {
          video_end(r, 2, "backward()");
          return BW_ENDED;
        }
        if (r->vno > N + M || r->vno % M != 0) return jump(3);
        return restart();
      }
      // The stage counts up to M while the pictures before the piece are dropped, rests at M until
      // the next key frame lifts it to M + 1, then counts on to 2M. The P frame that reaches M is
      // itself fed if its level allows.
      if (s >= M + 1 || s < M) s++;
      feed = s >= M && need_frame(c, r, avi_frame_level(w), speed);
      break;
    case AVI_FRM_B:
      if (s < M) {
        s++;
        break;
      }
      if (s >= M + 1) s++;
      feed = need_frame(c, r, avi_frame_level(w), speed);
      break;
    default: printk("AVIDEMUX backward(): no such frame type %d", type); break;
  }
  // A dry step returns before vno moves, but the stage, key index and run counter may have changed
  // already. bw_chk_eos restores them.
  if (feed && dry) return BW_FED;
  if (feed) {
    int e = 0;
    if (type == AVI_FRM_IDR) {
      // The feeder checks the frame against the group it ends, the key index before this frame.
      c->key_idx--;
      e = feed_idr(c, r, size, speed);
      c->key_idx++;
    } else {
      e = type == AVI_FRM_I ? feed_i(c, r, size, speed) : feed_p_b(c, r, size);
    }
    if (e != 0) {
      printk(type == AVI_FRM_IDR ? "AVIDEMUX backward(): cannot feed idr"
             : type == AVI_FRM_I ? "AVIDEMUX backward(): cannot feed i"
                                 : "AVIDEMUX backward(): cannot feed p");
      return BW_FAILED;
    }
    if (type == AVI_FRM_IDR && r->misc_count && backward_misc(c, r, speed) != 0) {
      printk("AVIDEMUX backward(): cannot feed misc");
      return BW_FAILED;
    }
    r->video_pts = avi_vpts(c, r, r->vno);
  }
  r->vno++;
  return feed ? BW_FED : BW_PASSED;
}

// After a frame: past the last frame the piece closes (a jump back, or the end when the file holds
// no more than a group); a vno outside the window loads the window around it.
bw_result bw_after(avidemux_file_ctx* c, mw_movie_info_t* r, bool dry) {
  const uint32_t M = r->gop_m ? r->gop_m : 1, N = r->gop_n;
  if (r->vno >= r->video_count) {
    if (!dry) fmt_demux_put_eos_nal(r);
    if (N + M >= r->video_count) {
      video_end(r, 2, "backward()");
      return BW_ENDED;
    }
    // Below M + 1 no second key frame was met, so the last one passed is the piece's own start and
    // 2 jumps reach the one before it. From M + 1 on there is one more to pass.
    uint32_t n = r->trick_count < M + 1 ? 2 : 3;
    r->trick_count = 0;
    if (bw_jump(c, r, n) != 0) {
      printk("AVIDEMUX backward(): cannot bw jump");
      return BW_FAILED;
    }
    return BW_CLOSED;
  }
  if (!avi_v_in_window(c, r)) {
    printk("Oops, backward load v! v %d, off_v %d", static_cast<int>(r->vno), static_cast<int>(c->off_v));
    if (fmt_avidemux_bw_load_v(c, r) != 0) {
      printk(dry ? "AVIDEMUX bw_chk_eos(): Cannot bw load v" : "AVIDEMUX backward(): cannot bw load v");
      return BW_FAILED;
    }
  }
  return BW_PASSED;
}

// Whether the stream ends (or a piece closes) before another frame would be fed: the frames and
// jumps up to that frame are made, without feeding, so that vno points at it. 1, 0, or -1.
int bw_chk_eos(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed) {
  if (r->video_pts == ENDED && r->audio_pts == ENDED) return 1;
  bool closed = false;
  // The bound, 32768 steps, ends the look-ahead even if jumps and dropped frames never lead to a
  // frame to feed.
  for (uint32_t guard = 0; guard < 4 * AVIDEMUX_WIN; guard++) {
    uint32_t s = r->trick_count, vno = r->vno;
    int32_t k = c->key_idx, brun = c->b_run;
    uint64_t vp = r->video_pts, ap = r->audio_pts;
    bw_result e = bw_step(c, r, speed, true);
    if (e == BW_FED) {
      // Only the last dry step is undone. Earlier passes and jumps stand, so the next run starts
      // straight at a frame it will feed.
      r->trick_count = s, r->vno = vno, c->key_idx = k, c->b_run = brun;
      r->video_pts = vp, r->audio_pts = ap;
      return closed ? 1 : 0;
    }
    if (e == BW_ENDED) return 1;
    if (e == BW_FAILED) {
      printk("AVIDEMUX bw_chk_eos(): cannot bw jump");
      return -1;
    }
    closed = closed || e == BW_CLOSED;
    e = bw_after(c, r, true);
    if (e == BW_ENDED) return 1;
    if (e == BW_FAILED) return -1;
    closed = closed || e == BW_CLOSED;
  }
  return closed ? 1 : 0;
}

}   // namespace

int fmt_avidemux_backward(avidemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed) {
  uint32_t u = r->pic_per_frame == 1 ? 1 : r->pic_per_frame == 2 ? 2 : 0;
  uint32_t want = r->pic_per_frame == 2 ? 2 * count : count, fed = 0;
  if (!avi_v_in_window(c, r) && fmt_avidemux_bw_load_v(c, r) != 0) return -1;
  // The key index the stage rules count from: at an IDR frame the group it ends (a step back to an
  // IDR frame leaves the one it starts).
  fmt_avidemux_match_k_v(c, r, 0);
  while (fed < want && r->video_pts != ENDED) {
    bw_result e = bw_step(c, r, speed, false);
    if (e == BW_FULL) break;
    if (e == BW_SEEK_FAILED) return 0;
    if (e == BW_FAILED) return -1;
    if (e == BW_FED) fed += u;
    if (e == BW_ENDED) break;
    e = bw_after(c, r, false);
    if (e == BW_FAILED) return -1;
    if (e == BW_ENDED) break;
  }
  // If the stream ended in the loop, its end of sequence is already written. Otherwise the
  // look-ahead may have closed a piece without writing one, and that is made good here, before
  // frames of the next piece arrive.
  if (r->video_pts != ENDED) {
    int e = bw_chk_eos(c, r, speed);
    if (e < 0) return -1;
    if (e > 0) fmt_demux_put_eos_nal(r);
  }
  return static_cast<int>(fed);
}

// The ISO demuxer's feeding: frames into the video decoder's bit-stream ring (a key frame behind
// the private time unit and the parameter sets, every NAL length replaced by a start code), sound
// samples and data-track samples into their descriptor rings, interleaved in file order; the frame
// dropping at speed, the IDR-only scan, the end of stream, the search for a time, the step back to
// a frame type, the resumption of sound and the thumbnail.
#include <cstring>

#include "io.h"
#include "isodemux.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt_h264.h"
#include "src/mw/format/fmt_timing.h"
#include "src/system/printk.h"

namespace {

constexpr uint64_t ENDED = ~uint64_t{0};
// FMT_OP_FEED_EOS waits for the sound decoder to free a descriptor; a decoder that never does must
// not hold the player's task for ever.
constexpr int EOS_WAIT_POLLS = 2000;

fmt_stream_t src_ops(const mw_movie_info_t* r) { return r->p_source.ops; }
fmt_handle_t src_h(const mw_movie_info_t* r) { return *r->p_source.handle; }
fmt_stream_t idx_ops(const mw_movie_info_t* r) { return r->p_idx.ops; }
fmt_handle_t idx_h(const mw_movie_info_t* r) { return *r->p_idx.handle; }

uint8_t* ring(uint32_t phys) { return static_cast<uint8_t*>(dram_ptr(phys)); }

struct vring {
  uint8_t *base, *limit;
};
vring video_ring(const mw_movie_info_t* r) { return {ring(r->video_obj.base), ring(r->video_obj.limit - 1) + 1}; }

uint32_t ring_dist(const vring& v, const uint8_t* from, const uint8_t* to) {
  auto n = static_cast<uint32_t>(v.limit - v.base);
  return static_cast<uint32_t>((to - from + static_cast<intptr_t>(n)) % static_cast<intptr_t>(n));
}

bool seek_src(mw_movie_info_t* r, uint64_t pos, const char* msg) {
  int e = src_ops(r)->seek(src_h(r), static_cast<int64_t>(pos), 0);
  if (e < 0) {
    printk(msg, e);
    r->error = 1;
    return false;
  }
  return true;
}

// The sample's NAL units behind start codes from the source's position; the new write position,
// or null with error set.
uint8_t* read_frame(mw_movie_info_t* r, uint32_t size, uint8_t* p, const vring& v) {
  // The whole sample in one read; each length prefix is then replaced in place by a start code of
  // the same four bytes.
  intptr_t q = size ? fmt_read_stream(src_ops(r), src_h(r), size, p, v.base, v.limit) : 0;
  auto n = static_cast<uint32_t>(v.limit - v.base);
  auto at = [&](uint32_t o) -> uint8_t& { return v.base[(static_cast<uint32_t>(p - v.base) + o) % n]; };
  uint32_t o = 0, len = 0;
  bool bad = q <= 0;
  while (!bad && o < size) {
    len = size - o >= 4 ? uint32_t{at(o)} << 24 | uint32_t{at(o + 1)} << 16 | uint32_t{at(o + 2)} << 8 | at(o + 3) : 0;
    if (len == 0 || len > size - o - 4) {
      bad = true;
      break;
    }
    at(o) = 0, at(o + 1) = 0, at(o + 2) = 0, at(o + 3) = 1;
    o += 4 + len;
  }
  if (bad) {
    printk(
        "ISODEMUX read_frame(): Detected run time err when reading frame. vno %d, slice size %x, remained frm "
        "size %x, ptr %x",
        static_cast<int>(r->vno), len, size - o, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    r->error = 1;
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(q);
}

// One frame: with the time unit and the parameter sets when asked. -1 on a read failure.
int put_frame(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t size, bool head, uint32_t flag, const char* fail) {
  vring v = video_ring(r);
  int64_t wp = iavobj_get_bits_wp(r->video_obj.id);
  if (wp < r->video_obj.base || wp >= r->video_obj.limit) {
    printk("%s", fail);
    return -1;
  }
  uint8_t* start = ring(static_cast<uint32_t>(wp));
  uint8_t* p = start;
  if (head) {
    fmt_demux_put_time_nal(r, 0, flag, r->gop_m, r->gop_n, iso_vpts(c, r, r->vno));
    p = reinterpret_cast<uint8_t*>(fmt_ring_advance(22, p, v.base, v.limit));
    static const uint8_t sc[4] = {0, 0, 0, 1};
    p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(sc, 4, p, v.base, v.limit));
    p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(c->sps, c->sps_len, p, v.base, v.limit));
    p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(sc, 4, p, v.base, v.limit));
    p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(c->pps, c->pps_len, p, v.base, v.limit));
  }
  p = read_frame(r, size, p, v);
  if (!p || r->error) {
    printk("%s", fail);
    return -1;
  }
  iavobj_write_bits(r->video_obj.id, ring_dist(v, start, p));
  return 0;
}

int64_t as_int(uint32_t v) { return static_cast<int64_t>(v); }

// The time unit's flag of a key frame (mode 2 below speed N only).
uint32_t idr_flag(isodemux_file_ctx* c, mw_movie_info_t* r, int mode, uint32_t speed) {
  int64_t M = r->gop_m, N = r->gop_n;
  if (mode != 2 || speed >= static_cast<uint32_t>(N)) return 0;
  if (r->trick_count != 0) return 1;
  uint32_t prev, next, p2, next2;
  fmt_isodemux_get_key_range(c, r, &prev, &next, c->key_idx);
  fmt_isodemux_get_key_range(c, r, &p2, &next2, c->key_idx + 1);
  int64_t dn = as_int(next) - r->vno, r_next = (as_int(next2) - next) % M, r_cur = (as_int(next) - prev) % M;
  int64_t rest = as_int(r->video_count) - r->vno;
  if (r_next != 0 && dn - 1 <= N) return 0;
  if (r_cur == 0) return dn - (N + M) != 1 && N < rest - M;
  return dn - N != 2 && N < rest - 1;
}

bool wide_or_ms(const mw_movie_info_t* r) { return r->width == 1920 || r->msmp4; }

// Pictures a fed frame counts for (two with field pairs).
uint32_t pics_per_frame(const mw_movie_info_t* r) { return r->pic_per_frame == 2 ? 2 : 1; }

// The IDR scans' jump gap (every n-th IDR frame is fed); 0 with error set when the speed is below
// one IDR group.
uint32_t idr_jump_gap(mw_movie_info_t* r, uint32_t speed, const char* msg) {
  uint32_t G = uint32_t{r->gop_n} * r->idr_interval;
  uint32_t jump = G ? speed / G : 0;
  if (jump == 0) {
    printk("%s", msg);
    r->error = 1;
  }
  return jump;
}

// Room in the ring for the frame (behind the parameter sets and the time unit) and the frame inside
// the file, as forward play checks them: 1 to go on, 0 when the ring is full, -1 when the frame
// passes the file.
int fw_frame_fits(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t size, uint32_t off) {
  int64_t space = iavobj_query_bits_space(r->video_obj.id);
  if (space < 0 || static_cast<uint64_t>(space) < uint64_t{c->sps_len} + c->pps_len + 35 + size) return 0;
  if (uint64_t{off} + size > r->fsize) {
    printk("ISODEMUX forward(): cpos %d + vsize %d > fsize %d. vno %d", static_cast<int>(off), static_cast<int>(size),
           static_cast<int>(r->fsize), static_cast<int>(r->vno));
    return -1;
  }
  return 1;
}

// Where play stands, for a look-ahead that walks on and comes back to the frame it stopped at.
struct play_pos {
  uint32_t trick, vno, key, brun;
  uint64_t vpts, apts;
};
play_pos save_pos(const isodemux_file_ctx* c, const mw_movie_info_t* r) {
  return {r->trick_count, r->vno, c->key_idx, c->b_run, r->video_pts, r->audio_pts};
}
void restore_pos(isodemux_file_ctx* c, mw_movie_info_t* r, const play_pos& p) {
  r->trick_count = p.trick, r->vno = p.vno, c->key_idx = p.key, c->b_run = p.brun;
  r->video_pts = p.vpts, r->audio_pts = p.apts;
}

int feed_idr(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t size, int mode, uint32_t speed) {
  return put_frame(c, r, size, true, idr_flag(c, r, mode, speed), "ISODEMUX feed_idr(): Detect error in read frame");
}

int feed_i(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t size, int mode, uint32_t speed) {
  const char* fail = "ISODEMUX feed_i(): Detect error in read frame";
  if (r->trick_count == 0) {
    int64_t M = r->gop_m, N = r->gop_n;
    uint32_t flag = idr_flag(c, r, mode, speed);
    uint32_t prev, next, p2, next2;
    fmt_isodemux_get_key_range(c, r, &prev, &next, c->key_idx);
    fmt_isodemux_get_key_range(c, r, &p2, &next2, c->key_idx + 1);
    int64_t v = r->vno;
    if (as_int(next) - v - (N + M) == 1 || as_int(next2) - v - (N + M) == 1 ||
        ((as_int(next2) - next) % M != 0 && as_int(next) - v - 1 <= N) || as_int(r->video_count) - v - M <= N)
      flag = 0;
    return put_frame(c, r, size, true, flag, fail);
  }
  bool head = mode == 1 && speed == r->gop_n && wide_or_ms(r);
  return put_frame(c, r, size, head, 0, fail);
}

int feed_p_b(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t size) {
  return put_frame(c, r, size, false, 0, "ISODEMUX feed_p_b(): Detect error in read frame");
}

bool feed_at_speed(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t level, uint32_t speed) {
  if (speed > r->gop_m) return false;
  if (r->gop_struct == 0) return speed == 0 || c->b_run % speed == 0;
  int32_t L = r->gop_struct / 32 - 1;
  for (uint32_t s = speed; s > 1; s /= 2) L--;
  return static_cast<int32_t>(level) <= L;
}

void set_audio_pts(mw_movie_info_t* r) {
  r->audio_pts = fmt_sat_u64(r->ano * r->audio_chunk_ticks + static_cast<double>(r->audio_pts_base) +
                             fmt_sat_u32(r->video_frame_ticks) / 2);
}

bool audio_desc_free(const mw_movie_info_t* r) { return iavobj_get_desc_wp(r->audio_obj.id) >= 0; }

// The sound ring's room at its write position: up to the start of the oldest frame the decoder has
// not given back. The sound decoder gives frames back by their descriptors and leaves the ring's
// read pointer where it was, so the room that pointer gives only shrinks (the feed stopped once a
// ring's size of sound had gone through).
int64_t audio_room(const mw_movie_info_t* r) {
  int32_t id = r->audio_obj.id;
  int64_t wp = iavobj_get_bits_wp(id), oldest = iavobj_get_desc_rp(id);
  auto len = static_cast<int64_t>(r->audio_obj.limit - r->audio_obj.base);
  if (wp < 0 || len <= 0) return -1;
  if (oldest < 0) return len - 32;
  const auto* d = static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(oldest)));
  int64_t room = (static_cast<int64_t>(d->start) - wp + len) % len;
  return room > 32 ? room - 32 : 0;
}

// One sound sample from the source's position (size 0: the end mark alone).
int feed_audio(mw_movie_info_t* r, uint32_t size, bool end) {
  int32_t id = r->audio_obj.id;
  int64_t wp = iavobj_get_bits_wp(id);
  if (wp < r->audio_obj.base || wp >= r->audio_obj.limit) {
    printk("ISODEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", static_cast<unsigned>(wp));
    r->error = 1;
    return -1;
  }
  if (size) {
    intptr_t q = fmt_read_stream(src_ops(r), src_h(r), size, ring(static_cast<uint32_t>(wp)), ring(r->audio_obj.base),
                                 ring(r->audio_obj.limit - 1) + 1);
    if (q <= 0) {
      printk("ISODEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", static_cast<unsigned>(wp));
      r->error = 1;
      return -1;
    }
    iavobj_write_bits(id, size);
  }
  bool last = r->ano + 1 == r->audio_count && (r->link_mode == 0 || r->link_mode == 2 || r->link_mode == 3);
  if (end || last) {
    printk("ISODEMUX feed_audio(): feed audio eos!!");
    *fmt_isodemux_audio_end_flag() = 1;
  }
  uint32_t d[4] = {r->ano, static_cast<uint32_t>(r->audio_pts) & 0x7FFFFFFFu, static_cast<uint32_t>(wp),
                   (end || last ? 1u : 0u) | size << 8};
  fmt_demux_commit_desc(id, d);
  return 0;
}

int reload_audio(isodemux_file_ctx* c, mw_movie_info_t* r, const char* who) {
  printk("Reload audio indexes");
  if (!r->msmp4) {
    printk("ISODEMUX %s(): Miss a. off_a %d, ano %d. Reload it", who, static_cast<int>(c->off_a),
           static_cast<int>(r->ano));
    if (fmt_isodemux_load_a(c, r, idx_ops(r), idx_h(r)) != 0) {
      printk("ISODEMUX %s(): cannot load a", who);
      return -1;
    }
    return 0;
  }
  uint32_t save = r->vno;
  double v = r->ano * r->audio_chunk_ticks / r->video_frame_ticks;
  r->vno = fmt_sat_u32(v) < r->video_count ? fmt_sat_u32(v) : r->video_count - 1;
  printk("ISODEMUX %s(): MSMP4, Miss a. off_a %d, ano %d, vno %d. Reload a&v", who, static_cast<int>(c->off_a),
         static_cast<int>(r->ano), static_cast<int>(r->vno));
  int rc = fmt_isodemux_fw_load_v(c, r, idx_ops(r), idx_h(r), 0);
  r->vno = save;
  if (rc != 0) {
    printk("fmt_isodemux_%s(): cannot fw load v", who);
    return -1;
  }
  if (!fmt_isodemux_v_in_window(c, r)) return fmt_isodemux_fw_load_v(c, r, idx_ops(r), idx_h(r), 0);
  return 0;
}

bool has_sound(const mw_movie_info_t* r) { return r->audio_format != 0 && r->audio_count > 0; }

void video_end(mw_movie_info_t* r, int mode, const char* who) {
  r->video_pts = ENDED;
  printk("ISODEMUX %s: video end, vno %d", who, static_cast<int>(r->vno));
  if (mode == 2) {
    r->audio_pts = ENDED;
    printk("ISODEMUX forward(): ISODEMUX_FORWARD_V, audio end, ano %d", static_cast<int>(r->ano));
  }
}

// What forward play does with the frame at vno: true when it is fed. Changes the state as the
// frame passes (trick stage, key index, B-run counter).
bool passes_fed(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t word, uint32_t speed, bool look_ahead) {
  uint32_t type = iso_frame_type(word), level = iso_frame_level(word);
  uint32_t M = r->gop_m;
  if (level == 0)
    c->b_run = 0;
  else
    c->b_run++;
  bool early = r->vno < M && (!look_ahead || r->link_mode == 1 || r->link_mode == 3);
  switch (type) {
    case ISO_FRM_IDR: return true;
    case ISO_FRM_I: return speed <= r->gop_n;
    case ISO_FRM_P: {
      bool considered = false;
      if (r->trick_count == 1 && level == 0) {
        r->trick_count = 2;
        considered = true;
      } else {
        considered = r->trick_count == 2 || early;
      }
      return considered && feed_at_speed(c, r, level, speed);
    }
    default: return (r->trick_count == 2 || early) && feed_at_speed(c, r, level, speed);
  }
}

// After a run: walks the frames that would not be fed. 1 when the caller must close the stream.
int fw_chk_eos(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed, int mode) {
  while (r->video_pts != ENDED) {
    play_pos at = save_pos(c, r);
    uint32_t w = iso_vword(c, r, r->vno);
    if (passes_fed(c, r, w, speed, true)) {
      restore_pos(c, r, at);
      return 0;
    }
    if (iso_frame_type(w) == ISO_FRM_IDR) c->key_idx++;
    r->vno++;
    if (r->vno >= r->video_count) {
      r->vno = r->video_count - 1;
      video_end(r, mode, "fw_chk_eos()");
      return r->link_mode == 0 || r->link_mode == 3;
    }
    if (!fmt_isodemux_v_in_window(c, r) && fmt_isodemux_fw_load_v(c, r, idx_ops(r), idx_h(r), 0) != 0) {
      printk("ISODEMUX fw_chk_eos(): cannot fw load v");
      return -1;
    }
  }
  return 0;
}

struct misc_sched {
  uint32_t step[2];
};

bool misc_live(const mw_movie_info_t* r, int i) {
  return i < r->misc_count && r->misc[i].obj.id > 0 && r->misc[i].next < r->misc[i].count;
}

void misc_advance(mw_movie_info_t* r, int i) {
  fmt_misc_track& t = r->misc[i];
  t.next++;
  t.pts = t.pts_base + uint64_t{t.next} * t.ticks;
  if (t.next >= t.count) {
    t.pts = ENDED;
    printk("misc[%u] end", static_cast<unsigned>(i));
  }
}

}   // namespace

int fmt_isodemux_forward(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, int mode, uint32_t speed) {
  fmt_stream_t s = src_ops(r);
  fmt_handle_t h = src_h(r);
  if (r->ano == 0 && r->vno == 0 && c->key_idx == 0 && !seek_src(r, 0, "fmt_isodemux_forward() p_source->seek fail %d"))
    return 0;
  int64_t cur = s->getpos(h);
  uint32_t per = pics_per_frame(r), want = count * per, fed = 0;
  misc_sched ms{};
  for (int i = 0; i < r->misc_count && i < 2; i++)
    ms.step[i] = r->misc[i].ticks ? fmt_sat_u32(r->video_frame_ticks * speed / r->misc[i].ticks) + 1 : 1;
  while (fed < want && !(r->video_pts == ENDED && (r->audio_pts == ENDED || !has_sound(r)))) {
    bool v_live = r->video_pts != ENDED && r->vno < r->video_count;
    if (v_live && !fmt_isodemux_v_in_window(c, r))
      printk("ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(c->off_v), static_cast<int>(r->vno));
    bool a_live = has_sound(r) && r->ano < r->audio_count && r->audio_pts != ENDED;
    if (a_live && !fmt_isodemux_a_in_window(c, r) && reload_audio(c, r, "forward") != 0) return -1;
    int64_t vd = v_live ? as_int(iso_voff(c, r, r->vno)) - cur : INT64_MAX;
    int64_t ad = a_live ? as_int(iso_aoff(c, r, r->ano)) - cur : INT64_MAX;
    int which = -1;   // 0 video, 1 audio, 2 + i misc
    if (v_live || a_live) which = ad <= vd ? 1 : 0;
    int64_t best = which == 1 ? ad : vd;
    for (int i = 0; i < 2; i++)
      if (misc_live(r, i) && iso_m_in_window(c, r, i) && as_int(iso_moff(c, r, i, r->misc[i].next)) - cur < best) {
        best = as_int(iso_moff(c, r, i, r->misc[i].next)) - cur;
        which = 2 + i;
      }
    if (which < 0) break;
    if (which == 0) {
      uint32_t w = iso_vword(c, r, r->vno), size = iso_frame_size(w), type = iso_frame_type(w);
      uint32_t off = iso_voff(c, r, r->vno);
      int fits = fw_frame_fits(c, r, size, off);
      if (fits <= 0) {
        if (fits < 0) return -1;
        break;
      }
      bool feed = passes_fed(c, r, w, speed, false);
      if (feed) {
        if (cur != off && !seek_src(r, off, "fmt_isodemux_forward() p_source->seek fail %d")) return 0;
        int rc = 0;
        if (type == ISO_FRM_IDR) {
          rc = feed_idr(c, r, size, mode, speed);
          if (rc != 0) printk("ISODEMUX forward(): cannot feed idr");
        } else if (type == ISO_FRM_I) {
          rc = feed_i(c, r, size, mode, speed);
          if (rc != 0) printk("ISODEMUX forward(): cannot feed i");
        } else {
          rc = feed_p_b(c, r, size);
          if (rc != 0)
            printk(type == ISO_FRM_P ? "ISODEMUX forward(): cannot feed p" : "ISODEMUX forward(): cannot feed b");
        }
        if (rc != 0) return -1;
        cur = off + int64_t{size};
        fed += per;
        r->video_pts = iso_vpts(c, r, r->vno);
        if ((type == ISO_FRM_IDR || type == ISO_FRM_I) && speed == r->gop_n && wide_or_ms(r)) fmt_demux_put_eos_nal(r);
      }
      if (type == ISO_FRM_IDR) {
        if (r->trick_count < 2) r->trick_count++;
        c->key_idx++;
      } else if (type == ISO_FRM_I && feed && r->trick_count == 0) {
        r->trick_count = 1;
      }
      r->vno++;
      if (r->vno >= r->video_count) {
        r->vno = r->video_count - 1;
        if ((r->link_mode == 0 || r->link_mode == 3) && !(speed == r->gop_n && wide_or_ms(r))) fmt_demux_put_eos_nal(r);
        video_end(r, mode, "forward()");
      } else if (!fmt_isodemux_v_in_window(c, r) && fmt_isodemux_fw_load_v(c, r, idx_ops(r), idx_h(r), 0) != 0) {
        printk("ISODEMUX forward(): Cannot fw load v");
        return -1;
      }
    } else if (which == 1) {
      uint32_t size = iso_asize(c, r, r->ano), off = iso_aoff(c, r, r->ano);
      if (uint64_t{off} + size > r->fsize) {
        printk("ISODEMUX forward(): cpos %d + asize %d > fsize %d. ano %d", static_cast<int>(off),
               static_cast<int>(size), static_cast<int>(r->fsize), static_cast<int>(r->ano));
        return -1;
      }
      if (mode == 1) {
        int64_t space = audio_room(r);
        if (!audio_desc_free(r) || space < 0 || static_cast<uint64_t>(space) < size) break;
        if (cur != off && !seek_src(r, off, "fmt_isodemux_forward() p_source->seek fail %d")) return 0;
        if (feed_audio(r, size, false) != 0) {
          printk("ISODEMUX forward(): cannot feed audio");
          return -1;
        }
        cur = off + int64_t{size};
      }
      r->ano++;
      set_audio_pts(r);
      if (r->ano >= r->audio_count) {
        r->audio_pts = ENDED;
        printk("audio end");
      }
    } else {
      int i = which - 2;
      fmt_misc_track& t = r->misc[i];
      uint32_t size = iso_msize(c, r, i, t.next), off = iso_moff(c, r, i, t.next);
      if (uint64_t{off} + size > r->fsize) {
        printk("ISODEMUX forward(): (cpos %x + msize %x) > p_movie->fsize %x", off, size,
               static_cast<unsigned>(r->fsize));
        return -1;
      }
      if (t.next % ms.step[i] == 0) {
        if (iavobj_get_desc_wp(t.obj.id) < 0) break;
        if (cur != off && !seek_src(r, off, "fmt_isodemux_forward() p_source->seek fail %d")) return 0;
        uint32_t desc[4];
        if (feed_misc(r, s, h, size, static_cast<uint32_t>(i), desc) != 0) {
          printk("ISODEMUX forward(): cannot feed misc");
          return -1;
        }
        cur = off + int64_t{size};
      }
      misc_advance(r, i);
    }
  }
  int e = fw_chk_eos(c, r, speed, mode);
  if (e < 0) return -1;
  if (e == 1 && !(speed == r->gop_n && wide_or_ms(r))) fmt_demux_put_eos_nal(r);
  return static_cast<int>(fed);
}

int fmt_isodemux_forward_idr(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed) {
  uint32_t jump = idr_jump_gap(r, speed, "fmt_isodemux_forward_idr(): jump_gap == 0!!");
  if (jump == 0) return -1;
  uint32_t per = pics_per_frame(r), want = count * per, fed = 0;
  while (fed < want && r->video_pts != ENDED) {
    uint32_t w = iso_vword(c, r, r->vno), size = iso_frame_size(w), off = iso_voff(c, r, r->vno);
    if (iso_frame_type(w) == ISO_FRM_IDR) {
      if (r->trick_count == 0) {
        int fits = fw_frame_fits(c, r, size, off);
        if (fits <= 0) {
          if (fits < 0) return -1;
          break;
        }
        if (!seek_src(r, off, "fmt_isodemux_forward_idr() p_source->seek fail %d")) return 0;
        if (feed_idr(c, r, size, 2, speed) != 0) {
          printk("ISODEMUX forward(): cannot feed idr");
          return -1;
        }
        fmt_demux_put_eos_nal(r);
        fed += per;
        r->video_pts = iso_vpts(c, r, r->vno);
        for (int i = 0; i < r->misc_count && i < 2; i++) {
          fmt_misc_track& t = r->misc[i];
          if (t.obj.id <= 0 || !t.ticks) continue;
          uint32_t m = fmt_sat_u32(r->vno * r->video_frame_ticks / t.ticks);
          if (m < t.next || m >= t.count) continue;
          t.next = m;
          if (!iso_m_in_window(c, r, i) || iavobj_get_desc_wp(t.obj.id) < 0) continue;
          uint32_t ms = iso_msize(c, r, i, m), mo = iso_moff(c, r, i, m);
          if (uint64_t{mo} + ms > r->fsize) {
            printk("ISODEMUX forward idr(): (cpos %x + msize %x) > p_movie->fsize %x", mo, ms,
                   static_cast<unsigned>(r->fsize));
            return -1;
          }
          uint32_t desc[4];
          if (!seek_src(r, mo, "fmt_isodemux_forward_idr() p_source->seek fail %d")) return 0;
          if (feed_misc(r, src_ops(r), src_h(r), ms, static_cast<uint32_t>(i), desc) != 0) {
            printk("ISODEMUX forward idr(): cannot feed misc");
            return -1;
          }
          misc_advance(r, i);
        }
      }
      r->trick_count = (r->trick_count + 1) % jump;
      c->key_idx++;
    }
    r->vno++;
    if (r->vno >= r->video_count) {
      r->vno = r->video_count - 1;
      video_end(r, 2, "forward()");
    } else if (!fmt_isodemux_v_in_window(c, r) && fmt_isodemux_fw_load_v(c, r, idx_ops(r), idx_h(r), 0) != 0) {
      printk("ISODEMUX forward(): Cannot fw load v");
      return -1;
    }
  }
  return static_cast<int>(fed);
}

int fmt_isodemux_feed_eos(isodemux_file_ctx*, mw_movie_info_t* r) {
  fmt_demux_put_eos_nal(r);
  r->video_pts = ENDED;
  if (r->audio_obj.id > 0) {
    int polls = 0;
    while (!audio_desc_free(r) && polls < EOS_WAIT_POLLS) {
      dly_tsk(1);
      polls++;
    }
    if (!audio_desc_free(r) || feed_audio(r, 0, true) != 0) {
      printk("ISODEMUX feed_audio_eos(): cannot feed audio");
      printk("ISODEMUX fmt_isodemux_process(): cannot feed audio eos");
      r->audio_pts = ENDED;
      return -1;
    }
  }
  r->audio_pts = ENDED;
  return 0;
}

namespace {

double frame_start(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  // The window's times are one frame ahead of the frame's start on the timeline.
  return static_cast<double>(iso_vpts(c, r, n)) - r->video_frame_ticks;
}

bool frame_in_window(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  return c->off_v <= n && n < c->off_v + ISODEMUX_WIN && n < r->video_count;
}

void place_streams_at(isodemux_file_ctx* c, mw_movie_info_t* r, double tf) {
  double base = static_cast<double>(r->audio_pts_base);
  r->ano = tf > base && r->audio_chunk_ticks > 0 ? fmt_sat_u32((tf - base) / r->audio_chunk_ticks + 1) : 0;
  set_audio_pts(r);
  for (int i = 0; i < r->misc_count && i < 2; i++) {
    fmt_misc_track& t = r->misc[i];
    double mb = static_cast<double>(t.pts_base);
    uint32_t m = tf > mb && t.ticks ? fmt_sat_u32((tf - mb) / t.ticks) : 0;
    if (t.count && m > t.count - 1) m = t.count - 1;
    t.next = m;
    t.pts = t.pts_base + uint64_t{m} * t.ticks;
  }
  (void)c;
}

}   // namespace

int time_search(isodemux_file_ctx* c, mw_movie_info_t* r, uint64_t t, int dir) {
  double F = r->video_frame_ticks;
  uint32_t M = r->gop_m, K = c->key_count;
  uint64_t G = uint64_t{r->gop_n} * r->idr_interval;
  double d = t > r->vdts_off ? static_cast<double>(t - r->vdts_off) : 0;
  uint64_t k0 = F > 0 && G ? fmt_sat_u64(d / F / static_cast<double>(G) + 1) : 0;
  uint32_t k = k0 > K ? K : static_cast<uint32_t>(k0);
  // A group starts where its key frame starts: M - 1 frames later in a group of whole anchor
  // distances, whose key frame is shown after the B pictures decoded behind it.
  auto start = [&](uint32_t kk) {
    if (kk == 0) return 0.0;
    uint32_t s, e;
    fmt_isodemux_get_key_range(c, r, &s, &e, kk);
    return ((e - s) % M == 0 ? (s - 1) + (M - 1) : s - 1) * F;
  };
  while (k < K && d >= start(k + 1) + F / 2) k++;
  while (k > 0 && d < start(k) + F / 2) k--;
  uint32_t s, e;
  fmt_isodemux_get_key_range(c, r, &s, &e, k);
  uint32_t key = s ? s - 1 : 0, last = e >= 2 ? e - 2 : 0;
  if (last >= r->video_count) last = r->video_count - 1;
  if (!frame_in_window(c, r, key) || !frame_in_window(c, r, last)) {
    r->vno = key;
    int rc =
        dir == 2 ? bw_load_v(c, r, idx_ops(r), idx_h(r), 0) : fmt_isodemux_fw_load_v(c, r, idx_ops(r), idx_h(r), 0);
    if (rc != 0) {
      printk(dir == 2 ? "ISODEMUX time_search(): cannot bw load v" : "ISODEMUX time_search(): cannot fw load v");
      return -1;
    }
  }
  uint32_t n = key;
  for (;;) {
    if (!frame_in_window(c, r, n)) {
      printk("ISODEMUX time_search(): Time search not found. target_vpts %lld, off_v %d", static_cast<long long>(t),
             static_cast<int>(c->off_v));
      return -1;
    }
    // The window's times are on the time line (from vdts_off), the target is counted from the file's start.
    double diff = frame_start(c, r, n) - static_cast<double>(r->vdts_off) - d;
    if ((diff <= F / 2 && diff >= -F / 2) || n + 1 >= r->video_count) break;
    n++;
  }
  r->vno = n;
  r->video_pts = 0;
  fmt_isodemux_match_k_v(c, r, idx_ops(r), idx_h(r), 0);
  place_streams_at(c, r, static_cast<double>(r->vdts_off) + frame_start(c, r, n) - static_cast<double>(r->vdts_off));
  return 0;
}

// The key picture the play at a new speed starts from: the nearest of the wanted kind at or before
// vno in decode order that is shown no later than vno's picture. A B picture decoded behind an I
// picture of an open group is shown before it and needs the group before; the picture at vno is
// shown once the decoder has passed it, and the pictures in between are not lost.
int point_to_prev_frm_typ(isodemux_file_ctx* c, mw_movie_info_t* r, int kind) {
  if (kind != 1 && kind != 2) return 0;
  uint32_t M = r->gop_m;
  auto wanted = [&](uint32_t n) {
    uint32_t type = iso_frame_type(iso_vword(c, r, n));
    return type == ISO_FRM_IDR || (kind == 2 && type == ISO_FRM_I);
  };
  auto step_to = [&](uint32_t n) {
    r->vno = n;
    if (fmt_isodemux_v_in_window(c, r)) return true;
    printk("ISODEMUX point_to_prev_frm_typ(): ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(c->off_v),
           static_cast<int>(r->vno));
    return bw_load_v(c, r, idx_ops(r), idx_h(r), 0) == 0;
  };
  if (r->video_count - r->vno <= M && iso_frame_type(iso_vword(c, r, r->vno)) == ISO_FRM_I && r->vno >= M &&
      !step_to(r->vno - M))
    return -1;
  uint64_t shown = iso_vpts(c, r, r->vno);
  while (r->vno > 0 && !(wanted(r->vno) && iso_vpts(c, r, r->vno) <= shown)) {
    if (!step_to(r->vno - 1)) return -1;
  }
  fmt_isodemux_match_k_v(c, r, idx_ops(r), idx_h(r), 0);
  // The time of the picture the feed starts at, on the demuxer's time line (time search clears it).
  r->video_pts = iso_vpts(c, r, r->vno);
  return 0;
}

int fmt_isodemux_resume_a(isodemux_file_ctx* c, mw_movie_info_t* r, uint64_t t) {
  *fmt_isodemux_audio_end_flag() = 0;
  if (!has_sound(r)) return 0;
  uint32_t old = r->ano;
  double base = static_cast<double>(r->audio_pts_base);
  r->ano = static_cast<double>(t) > base ? fmt_sat_u32((static_cast<double>(t) - base) / r->audio_chunk_ticks + 1) : 0;
  uint32_t end = old;
  if (old <= r->ano) {
    printk("ISODEMUX resume_a(): Add ano from %d to %d + 50", static_cast<int>(old), static_cast<int>(r->ano));
    end = r->ano + 50;
  }
  uint32_t top = r->audio_count - 1;
  if (r->ano > top) r->ano = top;
  if (end > top) end = top;
  if (end - r->ano < 50) {
    if (r->ano + 50 <= top) {
      end = r->ano + 50;
      printk("ISODEMUX resume_a(): resume A feed more data 1.");
    } else {
      end = top;
      printk("ISODEMUX resume_a(): resume A feed more data 2. ");
    }
  }
  set_audio_pts(r);
  while (r->ano <= end && audio_desc_free(r)) {
    if (!fmt_isodemux_a_in_window(c, r) && reload_audio(c, r, "resume_a") != 0) return -1;
    uint32_t size = iso_asize(c, r, r->ano), off = iso_aoff(c, r, r->ano);
    int64_t space = audio_room(r);
    if (space < 0 || static_cast<uint64_t>(space) < size || uint64_t{off} + size > r->fsize) break;
    if (!seek_src(r, off, "fmt_isodemux_backward() p_source->seek fail %d")) return 0;
    if (feed_audio(r, size, false) != 0) {
      printk("ISODEMUX fmt_isodemux_resume_a(): cannot feed audio");
      return -1;
    }
    r->ano++;
    set_audio_pts(r);
    if (r->ano >= r->audio_count) {
      r->audio_pts = ENDED;
      printk("audio end");
      break;
    }
  }
  return 0;
}

int fmt_isodemux_idr_thumb(isodemux_file_ctx* c, mw_movie_info_t* r, uint64_t t, int mode) {
  uint32_t size = c->first_size, off = c->first_offset;
  if (t != 0) {
    if (mode == 1 && !r->msmp4) {
      double v = r->video_frame_ticks > 0 && t > r->vdts_off ? (t - r->vdts_off) / r->video_frame_ticks : 0;
      r->vno = fmt_sat_u32(v) < r->video_count ? fmt_sat_u32(v) : r->video_count - 1;
      if (!r->idx_mem && init_mem(c, r, 1) != 0) {
        printk("fmt_isodemux_idr_thumb(): cannot get mpl");
        return -1;
      }
      fmt_isodemux_match_k_v(c, r, idx_ops(r), idx_h(r), 0);
      uint32_t s, e;
      fmt_isodemux_get_key_range(c, r, &s, &e, c->key_idx);
      // The range holds the samples (numbered from 1) after key frame s up to key frame e: a key
      // frame at vno is the range's end and its own thumbnail.
      r->vno = e == r->vno + 1 ? r->vno : s ? s - 1 : 0;
      if (!fmt_isodemux_v_in_window(c, r) && fmt_isodemux_fw_load_v(c, r, idx_ops(r), idx_h(r), 0) != 0) return -1;
    } else {
      if (!r->idx_mem && init_mem(c, r, 2) != 0) return -1;
      // t is a shown time; the window's times are the decode's, the B pictures' reorder delay behind.
      if (time_search(c, r, t + fmt_reorder_delay(r), 2) != 0 || point_to_prev_frm_typ(c, r, mode) != 0) return -1;
    }
    size = iso_frame_size(iso_vword(c, r, r->vno));
    off = iso_voff(c, r, r->vno);
  }
  r->thm_size = size + c->sps_len + c->pps_len + 8;
  if (!seek_src(r, off, "fmt_isodemux_idr_thumb() p_source->seek fail %d")) return 0;
  printk("pos: idr vno %d, 0x%x size: %d", static_cast<int>(t ? r->vno : 0), off, static_cast<int>(size));
  fmt_bits_pad_align(r->video_obj.id, 32);
  vring v = video_ring(r);
  int64_t wp = iavobj_get_bits_wp(r->video_obj.id);
  int64_t space = iavobj_query_bits_space(r->video_obj.id);
  if (wp < r->video_obj.base || wp >= r->video_obj.limit || space < 0 ||
      static_cast<uint64_t>(space) < uint64_t{r->thm_size} + 32) {
    printk("ISODEMUX idr thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  uint8_t* start = ring(static_cast<uint32_t>(wp));
  static const uint8_t sc[4] = {0, 0, 0, 1};
  uint8_t* p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(sc, 4, start, v.base, v.limit));
  p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(c->sps, c->sps_len, p, v.base, v.limit));
  p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(sc, 4, p, v.base, v.limit));
  p = reinterpret_cast<uint8_t*>(fmt_ring_copy_in(c->pps, c->pps_len, p, v.base, v.limit));
  p = read_frame(r, size, p, v);
  if (!p || r->error) {
    printk("ISODEMUX idr thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  if (r->pps_flag) {
    iavobj_write_bits(r->video_obj.id, ring_dist(v, start, p));
    fmt_bits_pad_align(r->video_obj.id, 32);
  }
  return 0;
}

// ---- backward play ----

namespace {

bool key_or_i(uint32_t word, bool idr_only) {
  uint32_t t = iso_frame_type(word);
  return t == ISO_FRM_IDR || (!idr_only && t == ISO_FRM_I);
}

// Steps back until vno stands on the n-th I or IDR frame (IDR frame alone) behind it. 1 when a
// window was loaded on the way, 0 when not, -1 when a load failed.
int jump_back(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t n, bool idr_only, const char* fail) {
  int loaded = 0;
  while (n > 0 && r->vno > 0) {
    r->vno--;
    if (!fmt_isodemux_v_in_window(c, r)) {
      if (bw_load_v(c, r, idx_ops(r), idx_h(r), 0) != 0) {
        printk("%s", fail);
        return -1;
      }
      loaded = 1;
    }
    if (key_or_i(iso_vword(c, r, r->vno), idr_only)) n--;
  }
  fmt_isodemux_match_k_v(c, r, idx_ops(r), idx_h(r), 0);
  return loaded;
}

void both_end(mw_movie_info_t* r) {
  printk("video end, vno %d", static_cast<int>(r->vno));
  r->video_pts = ENDED;
  r->audio_pts = ENDED;
}

// After a backward scan's frame: at frame 0 both streams end, else vno steps back to the previous
// I or IDR frame (IDR frame alone). 1 to go on, 0 at the end, -1 when the jump failed.
int scan_back(isodemux_file_ctx* c, mw_movie_info_t* r, bool idr_only, const char* load_fail, const char* jump_fail) {
  if (r->vno == 0) {
    both_end(r);
    return 0;
  }
  r->vno++;
  if (jump_back(c, r, 2, idr_only, load_fail) < 0) {
    printk("%s", jump_fail);
    return -1;
  }
  return 1;
}

// Brings each data track back to the picture.
int backward_misc(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed) {
  for (int i = 0; i < r->misc_count && i < 2; i++) {
    fmt_misc_track& t = r->misc[i];
    if (t.obj.id <= 0 || !t.ticks || t.pts == ENDED) continue;
    uint32_t target = fmt_sat_u32(r->vno * r->video_frame_ticks / t.ticks);
    if (!(target < t.next && target < t.count)) continue;
    uint32_t step = fmt_sat_u32(r->video_frame_ticks * speed / t.ticks + 1);
    if (step == 0) step = 1;
    while (t.next >= target && t.pts != ENDED) {
      uint32_t m = t.next;
      if (m % step == 0 && c->off_m[i] <= m && m < c->off_m[i] + ISODEMUX_WIN) {
        if (iavobj_get_desc_wp(t.obj.id) < 0) break;
        uint32_t size = iso_msize(c, r, i, m), off = iso_moff(c, r, i, m);
        if (uint64_t{off} + size > r->fsize) {
          printk("fmt_isodemux_backward_misc(): (mpos %x + msize %x) > p_movie->fsize %x", off, size,
                 static_cast<unsigned>(r->fsize));
          return -1;
        }
        if (!seek_src(r, off, "fmt_isodemux_backward_misc() p_source->seek fail %d")) return 0;
        uint32_t desc[4];
        if (feed_misc(r, src_ops(r), src_h(r), size, static_cast<uint32_t>(i), desc) != 0) {
          printk("fmt_isodemux_backward_misc(): cannot feed misc");
          return -1;
        }
      }
      if (m == 0) {
        t.pts = ENDED;
        printk("misc[%u] end", static_cast<unsigned>(i));
        break;
      }
      t.next = m - 1;
      t.pts = t.pts_base + uint64_t{t.next} * t.ticks;
    }
  }
  return 0;
}

// The checks before a frame is written: room in the ring, the frame inside the file, the source
// positioned. 1 to go on, 0 to end the request (full, or a seek failure with error set), -1.
int ready_frame(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t size, uint32_t off, const char* past,
                const char* seek_msg) {
  int64_t space = iavobj_query_bits_space(r->video_obj.id);
  if (space < 0 || static_cast<uint64_t>(space) < uint64_t{c->sps_len} + c->pps_len + size + 35) return 0;
  if (uint64_t{off} + size > r->fsize) {
    printk(past, off, size, static_cast<unsigned>(r->fsize));
    return -1;
  }
  return seek_src(r, off, seek_msg) ? 1 : 0;
}

// What slow backward play does with the frame at vno, decided by its type and the run's stage
// (trick_count); the stage, the key index and the B-run counter change as the frame passes.
struct bw_step {
  bool feed;       // the frame is fed
  bool close;      // the run is closed by an end of sequence
  uint32_t jump;   // then vno steps back over that many I or IDR frames
  bool end;        // both streams end
  bool restart;    // play goes on from frame 0
};

bw_step bw_rule(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed) {
  uint32_t M = r->gop_m, N = r->gop_n, v = r->vno;
  uint32_t& s = r->trick_count;
  uint32_t w = iso_vword(c, r, v), level = iso_frame_level(w);
  if (level == 0)
    c->b_run = 0;
  else
    c->b_run++;
  bw_step x{};
  switch (iso_frame_type(w)) {
    case ISO_FRM_IDR: {
      c->key_idx++;
      uint32_t p, e;
      fmt_isodemux_get_key_range(c, r, &p, &e, c->key_idx);
      uint32_t rest = (e - p) % M;
      bool start = r->no_dts_offset ? s == M && v >= M + 1 && v + M <= N + 1 : s == 2 * M && v == M;
      if (start) {
        x.close = x.end = true;
      } else if (!r->no_dts_offset && rest != 0 && s == M && v >= 2 * M && v <= N) {
        x.close = x.restart = true;
      } else if (s == 0) {
        if (rest != 0 || e - p == 1) s = M;
        x.feed = true;
      } else if (s == M || s == M - 1) {
        if (rest == 0) {
          s = M + 1;
          x.feed = true;
        } else {
          s = 0;
          x.close = true;
          c->key_idx--;
          x.jump = 2;
        }
      } else if (s == 2 * M) {
        s = 0;
        x.close = true;
        c->key_idx--;
        x.jump = 3;
      } else {
        x.feed = true;
      }
      break;
    }
    case ISO_FRM_I: {
      if (s == M) s = M + 1;
      uint32_t p, e;
      fmt_isodemux_get_key_range(c, r, &p, &e, c->key_idx);
      if (s == 0 && e == v + M + 1)
        x.jump = 1;   // the group's leading pictures come from the next key frame's run
      else
        x.feed = true;
      break;
    }
    case ISO_FRM_P:
      if (s == 2 * M) {
        s = 0;
        x.close = true;
        if (r->no_dts_offset) {
          if (v <= N + 1 && (v - 1) % M == 0)
            x.end = true;
          else
            x.jump = 3;
        } else if (v == M) {
          x.end = true;
        } else if (v <= N + M && v % M == 0) {
          x.restart = true;
        } else {
          x.jump = 3;
        }
      } else {
        if (s != M) s++;
        x.feed = s >= M && feed_at_speed(c, r, level, speed);
      }
      break;
    default:
      if (s < M) {
        s++;
      } else {
        if (s >= M + 1) s++;
        x.feed = feed_at_speed(c, r, level, speed);
      }
      break;
  }
  if (x.restart) s = M;
  return x;
}

// Feeds the frame at vno as slow backward play does: 1 fed, 0 the request ends (full, or a seek
// failure with error set), -1 a failure.
int bw_feed(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed) {
  uint32_t w = iso_vword(c, r, r->vno), type = iso_frame_type(w), size = iso_frame_size(w);
  int go =
      ready_frame(c, r, size, iso_voff(c, r, r->vno), "ISODEMUX backward(): (vpos %x + vsize %x) > p_movie->fsize %x",
                  "fmt_isodemux_backward() p_source->seek fail %d");
  if (go <= 0) return go;
  if (type == ISO_FRM_IDR) {
    if (feed_idr(c, r, size, 2, speed) != 0) {
      printk("ISODEMUX backward(): cannot feed idr");
      return -1;
    }
    if (r->misc_count && backward_misc(c, r, speed) != 0) {
      printk("ISODEMUX backward(): cannot feed misc");
      return -1;
    }
  } else if (type == ISO_FRM_I) {
    if (feed_i(c, r, size, 2, speed) != 0) {
      printk("ISODEMUX backward(): cannot feed i");
      return -1;
    }
  } else if (feed_p_b(c, r, size) != 0) {
    printk(type == ISO_FRM_P ? "ISODEMUX backward(): cannot feed p" : "ISODEMUX backward(): cannot feed b");
    return -1;
  }
  r->video_pts = iso_vpts(c, r, r->vno);
  return 1;
}

// Moves play on after a frame of slow backward play: the step the rule asked for, else the next
// frame (at the end of the file the run is closed and play jumps back). *closed tells that a run was
// closed; the end of sequence is written only when put is set. 0, or -1 on a jump or load failure.
int bw_move(isodemux_file_ctx* c, mw_movie_info_t* r, bw_step x, bool put, bool* closed) {
  uint32_t M = r->gop_m, N = r->gop_n;
  if (!x.jump && !x.end && !x.restart) {
    r->vno++;
    if (r->vno >= r->video_count) {
      x.close = true;
      if (r->video_count > N + M) {
        x.jump = r->trick_count < M + 1 ? 2 : 3;
        r->trick_count = 0;
      } else {
        x.end = true;
      }
    } else if (!fmt_isodemux_v_in_window(c, r)) {
      printk("Oops, backward load v! v %d, off_v %d", static_cast<int>(r->vno), static_cast<int>(c->off_v));
      if (bw_load_v(c, r, idx_ops(r), idx_h(r), 0) != 0) {
        printk("ISODEMUX backward(): cannot bw load v");
        return -1;
      }
    }
  }
  if (x.close || x.jump) *closed = true;
  if (x.close && put) fmt_demux_put_eos_nal(r);
  if (x.end) {
    if (r->vno >= r->video_count) r->vno = r->video_count - 1;
    both_end(r);
  } else if (x.restart) {
    r->vno = 0;
    c->key_idx = 0;
    if (!fmt_isodemux_v_in_window(c, r) && bw_load_v(c, r, idx_ops(r), idx_h(r), 0) != 0) {
      printk("ISODEMUX backward(): cannot bw load v");
      return -1;
    }
  } else if (x.jump && jump_back(c, r, x.jump, false, "ISODEMUX backward(): cannot bw load v") < 0) {
    printk("ISODEMUX backward(): cannot bw jump");
    return -1;
  }
  return 0;
}

// A file whose rules never reach a frame to feed (a damaged type table) must not hold the player:
// a request walks at most this many frames past those it feeds.
uint32_t bw_step_bound(const mw_movie_info_t* r) { return 2 * r->video_count + 4 * (r->gop_n + r->gop_m) + 16; }

// The look-ahead after a slow backward request: walks the frames that would not be fed and stops on
// the next one that would. 1 when a run was closed on the way (a jump, or the end of the file), 0
// when not, -1 on a failure.
int bw_chk_eos(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t speed) {
  bool closed = false;
  for (uint32_t n = bw_step_bound(r); r->video_pts != ENDED && n > 0; n--) {
    play_pos at = save_pos(c, r);
    bw_step x = bw_rule(c, r, speed);
    if (x.feed) {
      restore_pos(c, r, at);
      return closed ? 1 : 0;
    }
    bool jumped = false;
    if (bw_move(c, r, x, false, &jumped) != 0) {
      printk("ISODEMUX bw_chk_eos(): cannot bw jump");
      return -1;
    }
    closed = closed || jumped;
  }
  return closed ? 1 : 0;
}

}   // namespace

int fmt_isodemux_backward(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed) {
  uint32_t per = pics_per_frame(r), want = count * per, fed = 0;
  for (uint32_t idle = 0; fed < want && r->video_pts != ENDED;) {
    if (idle++ > bw_step_bound(r)) {
      printk("ISODEMUX backward(): no frame to feed from vno %d", static_cast<int>(r->vno));
      both_end(r);
      return -1;
    }
    play_pos at = save_pos(c, r);
    bw_step x = bw_rule(c, r, speed);
    if (x.feed) {
      int go = bw_feed(c, r, speed);
      if (go < 0) return -1;
      if (go == 0) {
        restore_pos(c, r, at);
        return r->error ? 0 : static_cast<int>(fed);
      }
      fed += per;
      idle = 0;
    }
    bool closed = false;
    if (bw_move(c, r, x, true, &closed) != 0) return -1;
  }
  int e = bw_chk_eos(c, r, speed);
  if (e < 0) return -1;
  if (e == 1) fmt_demux_put_eos_nal(r);
  return static_cast<int>(fed);
}

int bw_i_idr(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed) {
  uint32_t per = pics_per_frame(r), want = count * per, fed = 0;
  while (fed < want && r->video_pts != ENDED) {
    uint32_t w = iso_vword(c, r, r->vno), type = iso_frame_type(w), size = iso_frame_size(w);
    if (type != ISO_FRM_IDR && type != ISO_FRM_I) {
      printk("test error!");
      break;
    }
    int go =
        ready_frame(c, r, size, iso_voff(c, r, r->vno), "ISODEMUX bw_i_idr(): (vpos %x + vsize %x) > p_movie->fsize %x",
                    "ISODEMUX bw_i_idr() p_source->seek fail %d");
    if (go <= 0) return go;
    r->trick_count = 0;
    int rc;
    if (type == ISO_FRM_IDR) {
      c->key_idx++;
      rc = feed_idr(c, r, size, 2, speed);
    } else {
      rc = feed_i(c, r, size, 2, speed);
    }
    if (rc != 0) {
      printk("ISODEMUX bw_i_idr(): cannot feed idr");
      return -1;
    }
    fmt_demux_put_eos_nal(r);
    if (type == ISO_FRM_IDR && r->misc_count && backward_misc(c, r, speed) != 0) {
      printk("ISODEMUX backward_idr(): cannot feed misc");
      return -1;
    }
    fed += per;
    int go_on =
        scan_back(c, r, false, "ISODEMUX bw_i_idr(): cannot bw load v", "ISODEMUX bw_i_idr(): cannot bw jump idr");
    if (go_on <= 0) return go_on < 0 ? -1 : static_cast<int>(fed);
    r->trick_count = 0;
  }
  return static_cast<int>(fed);
}

int fmt_isodemux_backward_idr(isodemux_file_ctx* c, mw_movie_info_t* r, uint32_t count, uint32_t speed) {
  uint32_t jump = idr_jump_gap(r, speed, "fmt_isodemux_backward_idr(): jump_gap == 0!!");
  if (jump == 0) return -1;
  uint32_t per = pics_per_frame(r), want = count * per, fed = 0;
  while (fed < want && r->video_pts != ENDED) {
    uint32_t w = iso_vword(c, r, r->vno), size = iso_frame_size(w);
    if (iso_frame_type(w) != ISO_FRM_IDR) {
      printk("test error!");
      break;
    }
    c->key_idx++;
    if (r->trick_count == 0) {
      int go =
          ready_frame(c, r, size, iso_voff(c, r, r->vno), "ISODEMUX bw_idr(): (vpos %x + vsize %x) > p_movie->fsize %x",
                      "fmt_isodemux_forward() p_source->seek fail %d");
      if (go <= 0) return go;
      if (feed_idr(c, r, size, 2, speed) != 0) {
        printk("ISODEMUX bw_idr(): cannot feed idr");
        return -1;
      }
      fmt_demux_put_eos_nal(r);
      if (backward_misc(c, r, speed) != 0) return -1;
      fed += per;
    }
    r->trick_count = (r->trick_count + 1) % jump;
    int go_on =
        scan_back(c, r, true, "ISODEMUX bw_jump_idr(): cannot bw load v", "ISODEMUX bw_idr(): cannot bw jump idr");
    if (go_on <= 0) return go_on < 0 ? -1 : static_cast<int>(fed);
  }
  return static_cast<int>(fed);
}

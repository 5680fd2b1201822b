// The AVI demuxer's positioning: the search for the frame shown at a time, the step back to the
// previous I or IDR frame, and the thumbnail frame (the first frame needs no index memory).
#include <initializer_list>

#include "avidemux.h"
#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt_timing.h"
#include "src/system/printk.h"

namespace {

uint8_t* phys(uint32_t p) { return static_cast<uint8_t*>(dram_ptr(p)); }
double as_double(uint32_t v) { return static_cast<double>(v); }

// Loads the window holding vno: forward (dir 1) or backward (dir 2).
int load_for(avidemux_file_ctx* c, mw_movie_info_t* r, int dir) {
  return dir == 2 ? fmt_avidemux_bw_load_v(c, r) : fmt_avidemux_load_v(c, r, 0);
}

}   // namespace

int fmt_avidemux_time_search(avidemux_file_ctx* c, mw_movie_info_t* r, uint64_t T, int dir) {
  double f = r->video_frame_ticks;
  uint32_t M = r->gop_m;
  uint64_t G = uint64_t{r->gop_n} * r->idr_interval;
  double Tp = T > r->vdts_off ? static_cast<double>(T - r->vdts_off) : 0;
  auto k = static_cast<int32_t>(fmt_sat_u32(G ? Tp / f / static_cast<double>(G) + 1.0 : 1.0));
  uint32_t a = 0, b = 0, b2 = 0, cc = 0;
  for (int guard = 0; guard <= c->key_count + 2; guard++) {
    if (k >= c->key_count) k = c->key_count;
    if (k < 0) k = 0;
    fmt_avidemux_get_key_range(c, r, k, &a, &b);
    fmt_avidemux_get_key_range(c, r, k + 1, &b2, &cc);
    double ts = b - a == 1 ? 0 : (b - a) % M == 0 ? (as_double(a) - 1 + M) * f : as_double(a) * f;
    double te = (cc - b) % M == 0 ? (as_double(b) - 1 + M) * f : as_double(b) * f;
    ts = static_cast<double>(fmt_sat_u64(ts));
    te = static_cast<double>(fmt_sat_u64(te));
    if (k < c->key_count && Tp >= te + f / 2) {
      k++;
    } else if (Tp >= ts + f / 2 || k == 0) {
      break;
    } else {
      k--;
    }
  }
  uint32_t first = a > 0 ? a - 1 : 0;
  uint32_t last = (cc - b) % M == 0 ? b - 2 + M : b - 1;
  if (last >= r->video_count) last = r->video_count - 1;
  if (first >= r->video_count) first = r->video_count - 1;
  for (uint32_t n : {first, last}) {
    r->vno = n;
    if (!avi_v_in_window(c, r) && load_for(c, r, dir) != 0) {
      printk(dir == 2 ? "AVIDEMUX time_search(): cannot bw load v" : "AVIDEMUX time_search(): cannot fw load v");
      return -1;
    }
  }
  r->vno = first;
  if (!avi_v_in_window(c, r) && load_for(c, r, dir) != 0) return -1;
  uint32_t taken = r->video_count - 1;
  for (uint32_t n = first; n < r->video_count; n++) {
    r->vno = n;
    if (!avi_v_in_window(c, r)) {
      printk("AVIDEMUX time_search(): Time search not found. target_vpts %lld, off_v %d", static_cast<long long>(T),
             static_cast<int>(c->off_v));
      return -1;
    }
    uint64_t P = avi_vpts(c, r, n);
    double d = static_cast<double>(P) - static_cast<double>(T);
    if ((d < 0 ? -d : d) <= f / 2) {
      taken = n;
      break;
    }
  }
  r->vno = taken;
  if (!avi_v_in_window(c, r) && load_for(c, r, dir) != 0) return -1;
  uint64_t P = avi_vpts(c, r, taken);
  r->video_pts = 0;
  fmt_avidemux_match_k_v(c, r, 0);
  double ab = static_cast<double>(r->audio_pts_base);
  r->ano = P > r->audio_pts_base && r->audio_chunk_ticks > 0
               ? fmt_sat_u32((static_cast<double>(P) - ab) / r->audio_chunk_ticks + 1.0)
               : 0;
  if (r->audio_format && r->ano >= r->audio_count) r->ano = r->audio_count ? r->audio_count - 1 : 0;
  r->audio_pts = fmt_sat_u64(r->ano * r->audio_chunk_ticks + ab + static_cast<double>(fmt_sat_u32(f) / 2));
  for (int i = 0; i < r->misc_count && i < 2; i++) {
    fmt_misc_track& t = r->misc[i];
    uint64_t m = P > t.pts_base ? (P - t.pts_base) / t.ticks : 0;
    t.next = static_cast<uint32_t>(t.count && m >= t.count ? t.count - 1 : m);
    t.pts = t.pts_base + uint64_t{t.next} * t.ticks;
  }
  return 0;
}

// The key picture the play at a new speed starts from: the nearest of the wanted kind at or before
// vno in decode order that is shown no later than vno's picture. A B picture decoded behind an I
// picture of an open group is shown before it and needs the group before; the picture at vno is shown
// once the decoder has passed it, and the pictures in between are not lost.
int fmt_avidemux_prev_frame(avidemux_file_ctx* c, mw_movie_info_t* r, int kind) {
  uint32_t M = r->gop_m;
  if (!avi_v_in_window(c, r)) return 0;
  if (r->video_count - r->vno <= M && avi_frame_type(avi_vword(c, r, r->vno)) == AVI_FRM_I && r->vno >= M) r->vno -= M;
  if (kind == 0) return 0;
  auto wanted = [&](uint32_t w) {
    uint32_t t = avi_frame_type(w);
    return t == AVI_FRM_IDR || (kind == 2 && t == AVI_FRM_I);
  };
  const uint64_t shown = avi_vpts(c, r, r->vno);
  while (r->vno > 0 && !(wanted(avi_vword(c, r, r->vno)) && avi_vpts(c, r, r->vno) <= shown)) {
    r->vno--;
    if (!avi_v_in_window(c, r)) {
      printk("AVIDEMUX point_to_prev_frm_typ(): ASSERT! Miss v. off_v %d, vno %d", static_cast<int>(c->off_v),
             static_cast<int>(r->vno));
      if (fmt_avidemux_bw_load_v(c, r) != 0) return -1;
    }
  }
  fmt_avidemux_match_k_v(c, r, 0);
  // The time of the picture the feed starts at, on the demuxer's time line (time search clears it).
  r->video_pts = avi_vpts(c, r, r->vno);
  return 0;
}

int fmt_avidemux_thumb(avidemux_file_ctx* c, mw_movie_info_t* r, uint64_t T) {
  uint32_t size, pos;
  if (T != 0) {
    if (!r->idx_mem) {
      double v = r->video_frame_ticks > 0 && T > r->vdts_off ? (T - r->vdts_off) / r->video_frame_ticks : 0;
      r->vno = fmt_sat_u32(v) < r->video_count ? fmt_sat_u32(v) : r->video_count - 1;
      if (fmt_avidemux_init_mem(c, r, 2) != 0) return -1;
    }
    // T is a shown time; the window's times run behind by the B pictures' reorder delay.
    if (fmt_avidemux_time_search(c, r, T + fmt_reorder_delay(r), 2) != 0 || fmt_avidemux_prev_frame(c, r, 2) != 0)
      return -1;
    size = avi_frame_size(avi_vword(c, r, r->vno));
    pos = avi_vpos(c, r, r->vno);
  } else {
    // The first frame: its chunk's data behind the 8-byte header the parse found.
    size = c->first_size;
    pos = c->first_pos + 8;
  }
  r->thm_jpeg_size = size;
  if (r->p_source.ops->seek(*r->p_source.handle, pos, 0) < 0) {
    printk("fmt_avidemux_thumb() p_source->seek fail %d", -1);
    r->error = 1;
    return -1;
  }
  fmt_bits_pad_align(r->video_obj.id, 32);
  int64_t wp = iavobj_get_bits_wp(r->video_obj.id);
  int64_t space = iavobj_query_bits_space(r->video_obj.id);
  if (wp < r->video_obj.base || wp >= r->video_obj.limit || space < 0 || static_cast<uint64_t>(space) < size + 32u ||
      fmt_read_stream(r->p_source.ops, *r->p_source.handle, size, phys(static_cast<uint32_t>(wp)),
                      phys(r->video_obj.base), phys(r->video_obj.limit - 1) + 1) <= 0) {
    printk("AVIDEMUX thumb(): cannot read frame, mark as invalid.");
    return -1;
  }
  if (r->pps_flag) {
    iavobj_write_bits(r->video_obj.id, size);
    fmt_bits_pad_align(r->video_obj.id, 32);
  }
  return 0;
}

// An AVI file on the card read as the player reads it: written as "d:\CLIP.AVI" onto a small FAT
// volume, its header parsed through the demuxer's format record (open, the information mode, close),
// and for a valid file every index window loaded as playback walks the file forward (a window
// whenever the frame leaves the one held). Every window entry handed on must lie in the file: a
// size of zero or past the file, a position past the file or not after the one before, or a frame
// outside the window the load placed for it is a finding. A valid file is then fed at speed 1 and by
// the IDR scan into rings of the player's sizes, drained after every call, and from its middle: its
// thumbnail, a time search and backward play at N.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_prints.h"
#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/avidemux.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

const char16_t* const URL = u"d:\\CLIP.AVI";

struct ring_set {
  int v = 0, a = 0, g = 0;
  uint32_t vlen = 256 * 1024, alen = 64 * 1024, glen = 8 * 1024;
};
ring_set g_rings;

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
  ff_unicode_init(1);
  const int32_t d = 'd' - 'a';
  mw_set_active_slot(&d);
  if (iav_pool_init(0x800000) != 0 || mw_stream_fio.init() != 0 || fmt_avidemux_rec.init() != 0) __builtin_trap();
  g_rings.v = iavobj_create(g_rings.vlen, 16 * 16);
  g_rings.a = iavobj_create(g_rings.alen, 64 * 16);
  g_rings.g = iavobj_create(g_rings.glen, 8 * 16);
  if (g_rings.v <= 0 || g_rings.a <= 0 || g_rings.g <= 0) __builtin_trap();
}

using fuzz_input::input_t;

void check_video(const avidemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  uint32_t w = avi_vword(c, r, n), size = avi_frame_size(w), pos = avi_vpos(c, r, n);
  uint32_t type = avi_frame_type(w);
  if (size == 0 || size > r->fsize || pos > r->fsize || type < AVI_FRM_IDR || type > AVI_FRM_B) __builtin_trap();
  if (n > c->off_v && pos <= avi_vpos(c, r, n - 1)) __builtin_trap();
}

void walk(mw_movie_info_t* r, avidemux_file_ctx* c) {
  if (fmt_avidemux_init_mem(c, r, 1) != 0) return;
  uint32_t loads = 0;
  for (uint32_t n = 0; n < r->video_count && !r->error; n++) {
    r->vno = n;
    if (!avi_v_in_window(c, r)) {
      if (fmt_avidemux_load_v(c, r, 0) != 0) return;
      if (!avi_v_in_window(c, r) || ++loads > r->video_count) __builtin_trap();
    }
    check_video(c, r, n);
  }
}

fmt_iav_ref ref_of(int id, uint32_t len) {
  auto base = static_cast<uint32_t>(iavobj_get_bits_base(id));
  return {id, base, base + len};
}

void drain(int id) {
  int64_t rp = iavobj_get_bits_rp(id), wp = iavobj_get_bits_wp(id), len = iavobj_get_bits_buf_len(id);
  if (rp < 0 || wp < 0 || len <= 0) __builtin_trap();
  if (wp != rp) iavobj_dsp_update_bits_rp(id, static_cast<uint32_t>((wp - rp + len) % len));
  while (iavobj_check_avail_desc(id) > 0) iavobj_remove_next_frame(id);
}

void feed(mw_format_ctx_t* ctx, mw_movie_info_t* r) {
  r->video_obj = ref_of(g_rings.v, g_rings.vlen);
  r->audio_obj = ref_of(g_rings.a, g_rings.alen);
  for (int i = 0; i < r->misc_count && i < 2; i++) r->misc[i].obj = ref_of(g_rings.g, g_rings.glen);
  uint32_t N = r->gop_n, G = N * r->idr_interval;
  uint64_t mid = static_cast<uint64_t>(r->video_frame_ticks * (r->video_count / 2));
  // Speed 1 from the start, the IDR scan from the start, and from the middle: the thumbnail, a time
  // search back and backward play at N and at speed 1.
  for (uint32_t mode : {uint32_t{FMT_OP_FORWARD}, uint32_t{FMT_OP_FWD_SCAN} + 2 * G, uint32_t{FMT_OP_BWD_SCAN} + N,
                        uint32_t{FMT_OP_BWD_SCAN} + 1}) {
    if (fmt_avidemux_rec.open(ctx) != 0) __builtin_trap();
    if ((mode & 0xFFFF0000u) == FMT_OP_BWD_SCAN) {
      fmt_avidemux_rec.process(ctx, FMT_OP_THUMB, static_cast<uintptr_t>(mid & 0xFFFFFFFF),
                               static_cast<uintptr_t>(mid >> 32));
      drain(g_rings.v);
      fmt_avidemux_rec.process(ctx, FMT_OP_TIME_SEARCH_BW, static_cast<uintptr_t>(mid & 0xFFFFFFFF),
                               static_cast<uintptr_t>(mid >> 32));
      if (r->vno >= r->video_count) __builtin_trap();
    }
    for (uint32_t calls = 0; calls < 2 * r->video_count + 16; calls++) {
      int fed = fmt_avidemux_rec.process(ctx, mode, 8, 0);
      if (fed > 16 || iavobj_query_bits_space(g_rings.v) < 0) __builtin_trap();   // never more than asked
      drain(g_rings.v);
      drain(g_rings.a);
      drain(g_rings.g);
      if (fed <= 0 || r->video_pts == ~uint64_t{0}) break;
    }
    fmt_avidemux_rec.close(ctx);
  }
}

void read_movie(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  FF_FILE* w = ff_fopen(URL, u"w");
  if (!w || (in->size && ff_fwrite(in->data, 1, in->size, w) != int64_t(in->size)) || ff_fclose(w) != 0)
    __builtin_trap();
  static mw_movie_info_t r;
  r = mw_movie_info_t{};
  r.media_type = MW_MEDIA_MOVIE;
  memcpy(r.url, URL, (std::char_traits<char16_t>::length(URL) + 1) * 2);
  mw_stream_ctx_t src{}, idx{};
  mw_stream_ctx_t *hs = &src, *hi = &idx;
  r.p_source = {&mw_stream_fio, &hs};
  r.p_idx = {&mw_stream_fio, &hi};
  mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &r, nullptr};
  if (fmt_avidemux_rec.open(&ctx) != 0) __builtin_trap();
  fmt_avidemux_rec.process(&ctx, FMT_OP_GET_INFO, 0, 0);
  avidemux_file_ctx* c = fmt_avidemux_ctx(&ctx);
  if (getenv("FUZZ_TRACE")) {
    for (const board_print_line& l : board_debug_lines()) fprintf(stderr, "%s\n", l.text.c_str());
    fprintf(stderr, "valid %u error %u video %u audio %u misc %u M %u N %u\n", r.valid, r.error, r.video_count,
            r.audio_count, r.misc_count, r.gop_m, r.gop_n);
  }
  if (r.valid && !r.error) {
    if (r.video_count == 0 || r.fsize != in->size || r.gop_m == 0 || r.gop_n == 0 ||
        c->key_count > static_cast<int32_t>(r.video_count))
      __builtin_trap();
    walk(&r, c);
  }
  fmt_avidemux_rec.close(&ctx);
  if (r.idx_mem) __builtin_trap();   // the close gives the window memory back
  if (r.valid && !r.error) {
    feed(&ctx, &r);
    if (r.idx_mem) __builtin_trap();
  }
  // The context is found again by its name at the next open: parse every input afresh.
  c->valid = 0;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (512u << 10)) return 0;   // the volume holds 1 MB
  input_t in{data, size};
  fuzz_task::run(setup, read_movie, &in);
  return 0;
}

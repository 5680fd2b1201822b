// An MP4 or MOV file on the card read as the player reads it: written as "d:\CLIP.MP4" onto a small
// FAT volume, its movie box parsed through the demuxer's format record (open, the information mode,
// close), and for a valid file every sample-table window loaded as playback walks the file forward
// (a window whenever the sample leaves the one held), backward from the end, and the sound window
// over every sound sample. The GOP table holds the camera's own structures, so files without the
// maker box are judged by it too. Every window entry handed on must lie in the file: a size of zero,
// or past the file, an offset past the file or not after the one before, a key table that does not
// grow, or a frame outside the window the load placed for it is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/iso/isodemux.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

const char16_t* const URL = u"d:\\CLIP.MP4";

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
  ff_unicode_init(1);   // the middleware names files in UTF-16
  const int32_t d = 'd' - 'a';
  mw_set_active_slot(&d);
  if (iav_pool_init(0x800000) != 0 || mw_stream_fio.init() != 0 || fmt_isodemux_rec.init() != 0) __builtin_trap();
  const iso_udta_info_t gops[] = {
      {0xFFFF, 0xFFFF, 3003, 90000, 1, 30, 0, 1},
      {0xFFFF, 0xFFFF, 3003, 90000, 3, 15, 0, 4},
      {0xFFFF, 0xFFFF, 1001, 30000, 3, 30, 0, 1},
  };
  for (const iso_udta_info_t& g : gops)
    if (fmt_isodemux_rec.set(0, MW_FMT_SET_ISO_UDTA_INFO_PARAM, reinterpret_cast<uintptr_t>(&g)) != 0) __builtin_trap();
}

using fuzz_input::input_t;

// What a load handed on for the samples of its windows.
void check_video(const isodemux_file_ctx* c, const mw_movie_info_t* r, uint32_t n) {
  uint32_t w = iso_vword(c, r, n), size = iso_frame_size(w), off = iso_voff(c, r, n);
  uint32_t type = iso_frame_type(w);
  if (size == 0 || size > r->fsize || off > r->fsize || type < ISO_FRM_IDR || type > ISO_FRM_B) __builtin_trap();
  if (n > c->off_v && off <= iso_voff(c, r, n - 1)) __builtin_trap();
}

void walk(mw_movie_info_t* r, isodemux_file_ctx* c, mw_stream_ctx_t* idx) {
  if (init_mem(c, r, 1) != 0) return;
  for (uint32_t k = 1; k < c->key_count; k++)
    if (iso_key(c, r, k) <= iso_key(c, r, k - 1)) __builtin_trap();
  uint32_t loads = 0;
  for (uint32_t n = 0; n < r->video_count && !r->error; n++) {
    r->vno = n;
    if (!fmt_isodemux_v_in_window(c, r)) {
      if (fmt_isodemux_fw_load_v(c, r, &mw_stream_fio, idx, 0) != 0) return;
      if (!fmt_isodemux_v_in_window(c, r) || ++loads > r->video_count) __builtin_trap();
    }
    check_video(c, r, n);
  }
  // Backward from the last sample, a window each time the walk leaves one.
  for (uint32_t n = r->video_count; n-- > 0 && !r->error;) {
    r->vno = n;
    if (!fmt_isodemux_v_in_window(c, r)) {
      if (bw_load_v(c, r, &mw_stream_fio, idx, 0) != 0) return;
      if (!fmt_isodemux_v_in_window(c, r)) __builtin_trap();
    }
    check_video(c, r, n);
  }
  for (uint32_t a = 0; a < r->audio_count && !r->error; a++) {
    r->ano = a;
    if (!fmt_isodemux_a_in_window(c, r) && fmt_isodemux_load_a(c, r, &mw_stream_fio, idx) != 0) return;
    if (!fmt_isodemux_a_in_window(c, r)) __builtin_trap();
    uint32_t size = iso_asize(c, r, a), off = iso_aoff(c, r, a);
    if (size == 0 || size > r->fsize || off > r->fsize) __builtin_trap();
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
  if (fmt_isodemux_rec.open(&ctx) != 0) __builtin_trap();
  fmt_isodemux_rec.process(&ctx, FMT_OP_GET_INFO, 0, 0);
  isodemux_file_ctx* c = fmt_isodemux_ctx(&ctx);
  if (getenv("FUZZ_TRACE")) {
    for (const board_print_line& l : board_debug_lines()) fprintf(stderr, "%s\n", l.text.c_str());
    fprintf(stderr, "valid %u error %u video %u audio %u misc %u M %u N %u\n", r.valid, r.error, r.video_count,
            r.audio_count, r.misc_count, r.gop_m, r.gop_n);
  }
  if (r.valid && !r.error) {
    if (r.video_count == 0 || r.fsize != in->size || r.gop_m == 0 || r.gop_n == 0) __builtin_trap();
    walk(&r, c, hi);
  }
  fmt_isodemux_rec.close(&ctx);
  if (r.idx_mem) __builtin_trap();   // the close gives the window memory back
  // The context is found again by its name at the next open: parse every input afresh.
  c->parsed = 0;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (512u << 10)) return 0;   // the volume holds 1 MB
  input_t in{data, size};
  fuzz_task::run(setup, read_movie, &in);
  return 0;
}

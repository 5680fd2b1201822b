// An MP4 or MOV file on the card read as the player reads it: written as "d:\CLIP.MP4" onto a small
// FAT volume, its movie box parsed through the demuxer's format record (open, the information mode,
// close), and for a valid file every sample-table window loaded as playback walks the file forward
// (a window whenever the sample leaves the one held), backward from the end, and the sound window
// over every sound sample. The GOP table holds the camera's own structures, so files without the
// maker box are judged by it too. Every window entry handed on must lie in the file: a size of zero,
// or past the file, an offset past the file or not after the one before, a key table that does not
// grow, or a frame outside the window the load placed for it is a finding. A valid file is then
// fed at speed 1 and by the IDR scan into rings of the player's sizes, drained after every call, and
// then from its middle: its thumbnails, a time search and backward play. Last the movie editor cuts
// it in place (divided at its middle, or cropped to its middle third when the input's size is odd):
// a cut that succeeds must leave pieces the demuxer reads as valid movies holding the source's
// frames between them and no temporary file; one that fails must leave the file byte for byte as
// the input (a crop: at most without the tail it cut off first). Then, the input written again, the
// groups from the middle's to the last one's are deleted: a delete that succeeds must leave a movie
// the demuxer reads, with fewer frames than the source and at least one, and no temporary file; one
// that fails must leave the file byte for byte as the input.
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
#include "src/mw/format/iso/iso_cut.h"
#include "src/mw/format/iso/isodemux.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"

namespace {

const char16_t* const URL = u"d:\\CLIP.MP4";

// The rings of the player's decoders, made once: the video bit-stream ring and the sound and text
// descriptor rings, drained after every feeding call as the decoders would.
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
  ff_unicode_init(1);   // the middleware names files in UTF-16
  const int32_t d = 'd' - 'a';
  mw_set_active_slot(&d);
  // The muxer's settings too: the editor writes its pieces' boxes with them.
  if (iav_pool_init(0x800000) != 0 || mw_stream_fio.init() != 0 || fmt_isodemux_rec.init() != 0 ||
      fmt_mp4mux_rec.init() != 0)
    __builtin_trap();
  g_rings.v = iavobj_create(g_rings.vlen, 16 * 16);
  g_rings.a = iavobj_create(g_rings.alen, 64 * 16);
  g_rings.g = iavobj_create(g_rings.glen, 8 * 16);
  if (g_rings.v <= 0 || g_rings.a <= 0 || g_rings.g <= 0) __builtin_trap();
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

// Forward play at speed 1 (sound and text beside the pictures), then an IDR scan, into the rings.
void feed(mw_format_ctx_t* ctx, mw_movie_info_t* r) {
  r->video_obj = ref_of(g_rings.v, g_rings.vlen);
  r->audio_obj = ref_of(g_rings.a, g_rings.alen);
  for (int i = 0; i < r->misc_count && i < 2; i++) r->misc[i].obj = ref_of(g_rings.g, g_rings.glen);
  for (uint32_t mode : {uint32_t{FMT_OP_FORWARD}, uint32_t{FMT_OP_FWD_SCAN} + 3u * r->gop_n * r->idr_interval}) {
    if (fmt_isodemux_rec.open(ctx) != 0) __builtin_trap();
    for (uint32_t calls = 0; calls < 2 * r->video_count + 16; calls++) {
      int fed = fmt_isodemux_rec.process(ctx, mode, 8, 0);
      int64_t space = iavobj_query_bits_space(g_rings.v);
      if (fed > 16 || space < 0) __builtin_trap();   // never more pictures than asked
      drain(g_rings.v);
      drain(g_rings.a);
      drain(g_rings.g);
      if (fed < 0 || r->video_pts == ~uint64_t{0}) break;
    }
    fmt_isodemux_rec.process(ctx, FMT_OP_FEED_EOS, 0, 0);
    drain(g_rings.v);
    drain(g_rings.a);
    fmt_isodemux_rec.close(ctx);
  }
  // From the middle of the movie: the thumbnail of each mode, a time search back, then backward
  // play at 1 (runs fed forward between key frames), at N (every I and IDR frame) and at twice
  // N x idr_interval (every second IDR frame).
  uint64_t mid = static_cast<uint64_t>(r->video_frame_ticks * (r->video_count / 2));
  uint32_t N = r->gop_n, G = N * r->idr_interval;
  for (uint32_t speed : {1u, N, 2 * G}) {
    if (fmt_isodemux_rec.open(ctx) != 0) __builtin_trap();
    for (uintptr_t thumb_mode : {uintptr_t{1}, uintptr_t{2}}) {
      fmt_isodemux_rec.set(0, MW_FMT_SET_ISO_THUMB_MODE, thumb_mode);
      fmt_isodemux_rec.process(ctx, FMT_OP_THUMB, static_cast<uintptr_t>(mid & 0xFFFFFFFF),
                               static_cast<uintptr_t>(mid >> 32));
      drain(g_rings.v);
    }
    fmt_isodemux_rec.process(ctx, FMT_OP_TIME_SEARCH_BW, static_cast<uintptr_t>(mid & 0xFFFFFFFF),
                             static_cast<uintptr_t>(mid >> 32));
    if (r->vno >= r->video_count) __builtin_trap();
    fmt_isodemux_rec.process(ctx, FMT_OP_SPEED_BW, speed, 0);
    for (uint32_t calls = 0; calls < r->video_count + 16; calls++) {
      int fed = fmt_isodemux_rec.process(ctx, FMT_OP_BWD_SCAN + speed, 8, 0);
      if (fed > 16) __builtin_trap();
      drain(g_rings.v);
      drain(g_rings.g);
      if (fed <= 0 || r->video_pts == ~uint64_t{0}) break;
    }
    fmt_isodemux_rec.close(ctx);
  }
}

// The file streams a movie record reads through, as the player binds them.
struct movie_streams {
  mw_stream_ctx_t src{}, idx{};
  mw_stream_ctx_t *hs = &src, *hi = &idx;
};
void bind(mw_movie_info_t* r, const char16_t* name, movie_streams* st) {
  *r = mw_movie_info_t{};
  r->media_type = MW_MEDIA_MOVIE;
  memcpy(r->url, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
  r->p_source = {&mw_stream_fio, &st->hs};
  r->p_idx = {&mw_stream_fio, &st->hi};
}

bool exists(const char16_t* name) {
  FF_STAT st;
  return ff_fstat(name, &st) == 0;
}

// The video frames of a movie as the demuxer parses it; -1 when it is not a valid movie.
int64_t frames_of(const char16_t* name) {
  static mw_movie_info_t r;
  movie_streams st;
  bind(&r, name, &st);
  mw_format_ctx_t ctx{MW_MEDIA_MOVIE, &r, nullptr};
  if (fmt_isodemux_rec.open(&ctx) != 0) return -1;
  fmt_isodemux_rec.process(&ctx, FMT_OP_GET_INFO, 0, 0);
  isodemux_file_ctx* c = fmt_isodemux_ctx(&ctx);
  int64_t n = r.valid && !r.error ? int64_t{r.video_count} : -1;
  fmt_isodemux_rec.close(&ctx);
  if (c) c->parsed = 0;
  return n;
}

// The editor's cut of the valid movie in place, judged by what it leaves on the volume.
void cut(const input_t* in, uint32_t frames, double frame_ticks) {
  char16_t left[FMT_URL_UNITS], right[FMT_URL_UNITS], tail[FMT_URL_UNITS];
  if (!iso_edit_temp_name(URL, u"edtA", left) || !iso_edit_temp_name(URL, u"edtB", right) ||
      !iso_edit_tail_name(left, tail))
    __builtin_trap();
  auto third = static_cast<uint64_t>(frame_ticks * (frames / 3));
  bool crop = in->size % 2 == 1;
  int rc = crop ? iso_crop(third, 2 * third, URL, left, &mw_stream_fio)
                : iso_divide(third * 3 / 2, URL, left, right, &mw_stream_fio);
  if (getenv("FUZZ_TRACE")) {
    for (const board_print_line& l : board_debug_lines()) fprintf(stderr, "%s\n", l.text.c_str());
    fprintf(stderr, "%s: %d\n", crop ? "crop" : "divide", rc);
  }
  for (const char16_t* idx : {u"d:\\edtA.idx", u"d:\\edtB.idx"})
    if (exists(idx)) __builtin_trap();
  if (exists(tail)) __builtin_trap();
  if (rc != 0) {
    // Nothing may have changed.
    if (exists(left) || exists(right)) __builtin_trap();
    FF_FILE* f = ff_fopen(URL, u"r");
    if (!f) __builtin_trap();
    static uint8_t back[512u << 10];
    int64_t got = ff_fread(back, 1, sizeof back, f);
    ff_fclose(f);
    // A crop may have lost the tail it cut off first; nothing else.
    if (got > int64_t(in->size) || (!crop && got != int64_t(in->size)) || got <= 0 ||
        memcmp(back, in->data, static_cast<size_t>(got)) != 0)
      __builtin_trap();
    return;
  }
  if (exists(URL)) __builtin_trap();
  int64_t a = frames_of(left), b = crop ? 0 : frames_of(right);
  if (a <= 0 || b < 0) __builtin_trap();
  if (getenv("FUZZ_TRACE")) fprintf(stderr, "pieces: %d + %d frames of %u\n", int(a), int(b), frames);
  if (!crop && a + b != frames) __builtin_trap();
  if (crop && a >= frames) __builtin_trap();
}

// Writes the input as the clip.
void write_clip(const input_t* in) {
  FF_FILE* w = ff_fopen(URL, u"w");
  if (!w || (in->size && ff_fwrite(in->data, 1, in->size, w) != int64_t(in->size)) || ff_fclose(w) != 0)
    __builtin_trap();
}

// The editor's partial delete of the valid movie's middle third, judged by what it leaves.
void partial_delete(const input_t* in, uint32_t frames, double frame_ticks) {
  for (const char16_t* f : {URL, u"d:\\edtA.MP4", u"d:\\edtB.MP4"})
    if (exists(f)) ff_remove(f);
  write_clip(in);
  char16_t result[FMT_URL_UNITS], tail[FMT_URL_UNITS], middle[FMT_URL_UNITS], idx[FMT_URL_UNITS];
  if (!iso_edit_temp_name(URL, u"edtP", result) || !iso_edit_tail_name(result, tail)) __builtin_trap();
  // The tail's name with V for its first character: the deleted middle; the result's index.
  mw_wstr_cpy(middle, tail);
  middle[3] = 'V';
  mw_wstr_cpy(idx, result);
  mw_wstr_cpy(mw_wstr_rchr(idx, '.') + 1, u"idx");
  // From the key frame at or before the middle to the last one: a head and a tail of whole groups.
  auto half = static_cast<uint64_t>(frame_ticks * (frames / 2)),
       last = static_cast<uint64_t>(frame_ticks * (frames - 1));
  int rc = iso_partial_delete(half, last, URL, result, &mw_stream_fio);
  if (getenv("FUZZ_TRACE")) {
    for (const board_print_line& l : board_debug_lines()) fprintf(stderr, "%s\n", l.text.c_str());
    fprintf(stderr, "partial delete: %d\n", rc);
  }
  if (exists(idx) || exists(tail) || exists(middle)) __builtin_trap();
  if (rc != 0) {
    if (exists(result)) __builtin_trap();
    FF_FILE* f = ff_fopen(URL, u"r");
    if (!f) __builtin_trap();
    static uint8_t back[512u << 10];
    int64_t got = ff_fread(back, 1, sizeof back, f);
    ff_fclose(f);
    if (got != int64_t(in->size) || memcmp(back, in->data, in->size) != 0) __builtin_trap();
    return;
  }
  if (exists(URL)) __builtin_trap();
  int64_t n = frames_of(result);
  if (getenv("FUZZ_TRACE")) fprintf(stderr, "joined: %d frames of %u\n", int(n), frames);
  if (n <= 0 || n >= frames) __builtin_trap();
}

void read_movie(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  write_clip(in);
  static mw_movie_info_t r;
  movie_streams st;
  bind(&r, URL, &st);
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
    walk(&r, c, st.hi);
  }
  fmt_isodemux_rec.close(&ctx);
  if (r.idx_mem) __builtin_trap();   // the close gives the window memory back
  if (r.valid && !r.error) {
    feed(&ctx, &r);
    if (r.idx_mem) __builtin_trap();
  }
  // The context is found again by its name at the next open: parse every input afresh.
  c->parsed = 0;
  if (r.valid && !r.error) {
    uint32_t frames = r.video_count;
    double ticks = r.video_frame_ticks;
    cut(in, frames, ticks);
    partial_delete(in, frames, ticks);
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (512u << 10)) return 0;   // the volume holds 1 MB
  input_t in{data, size};
  fuzz_task::run(setup, read_movie, &in);
  return 0;
}

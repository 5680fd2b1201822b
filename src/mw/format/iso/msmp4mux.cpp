// The MS-MP4 flavour: an MP4 file with the major brand "MSNV" for the portable players of that
// family. It records through the ISO muxer core (instances, settings, index file, moov-first layout
// with cluster insertion); here are its front-end record, its file header (ftyp and the profile box
// in front of the media data) and the boxes only it writes: the per-track metadata box and the
// fixed AAC description. The core's movie box writer asks for them when an instance is of this
// flavour. Video is H.264 and sound, when there is any, AAC.
#include "msmp4mux.h"

#include <cstring>
#include <initializer_list>

#include "io.h"
#include "src/audio/audio.h"
#include "src/mw/format/fmt_timing.h"
#include "src/system/printk.h"

namespace {

// A small box built in memory and written with one call.
struct box_buf {
  uint8_t b[160];
  uint32_t n = 0;
  void u8(uint32_t v) { b[n++] = uint8_t(v); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void cc(const char* f) {
    for (int i = 0; i < 4; i++) u8(uint8_t(f[i]));
  }
  // The extended type the flavour's uuid boxes share after their four letters.
  void ext(const char* f) {
    cc(f);
    u32(0x21D24FCE);
    u32(0xBB88695C);
    u32(0xFAC9C740);
  }
  int put(fmt_stream_t s, fmt_handle_t h, const char* msg) const {
    if (s->write(h, static_cast<int32_t>(n), b) == static_cast<int>(n)) return 0;
    printk("%s", msg);
    return -1;
  }
};

bool has_sound(const mw_movie_info_t* r) { return r->audio_format != 0; }

// Frame rate as 16.16 frames per second.
uint32_t rate_word(const mw_movie_info_t* r) {
  return r->scale ? static_cast<uint32_t>((uint64_t{r->rate} << 16) / r->scale) : 0;
}

int put_prof(const mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  bool sound = has_sound(r);
  bool hd = r->height == 1080 || r->height == 720, vga = r->width == 640 && r->height == 480;
  box_buf p;
  p.u32(sound ? 148 : 104);
  p.cc("uuid");
  p.ext("PROF");
  p.u32(0);
  p.u32(sound ? 3 : 2);
  p.u32(20);
  p.cc("FPRF");
  p.u32(0);
  p.u32(0);
  p.u32(0);
  if (sound) {
    p.u32(44);
    p.cc("APRF");
    p.u32(0);
    p.u32(2);
    p.cc("mp4a");
    for (uint32_t v : {553u, 0u, 128u, 128u, r->audio_rate, r->audio_channels}) p.u32(v);
  }
  p.u32(52);
  p.cc("VPRF");
  p.u32(0);
  p.u32(1);
  p.cc("avc1");
  p.u32(hd ? 0x014D0028 : vga ? 0x014D401E : 0x014D4015);
  p.u32(0x00020002);
  p.u32(r->video_bitrate / 1024);
  p.u32(hd ? 16000 : vga ? 10000 : 4000);
  p.u32(rate_word(r));
  p.u32(rate_word(r));
  p.u32(r->width << 16 | (r->height & 0xFFFF));
  p.u16(1);
  p.u16(1);
  return p.put(s, h, "fmt_msmp4mux_put_uuid_PROF(): Detect write error.");
}

template <uint32_t T>
int init() {
  return fmt_isomux_init(T);
}

// One silent AAC frame of the recording's rate and channels from the audio module, kept in the
// instance without its ADTS header. Without one the sound track is closed as it was recorded.
void load_silent(ctx_fmt_isomux_t* x, const mw_movie_info_t* r) {
  x->silent_size = 0;
  if (!has_sound(r)) return;
  int code = r->audio_channels == 1 ? 0 : r->audio_channels == 2 ? 1 : r->audio_channels == 6 ? 2 : -1;
  if (code < 0) {
    printk("msmp4mux_open(): audio cannot generate channel %d silent bs.", static_cast<int>(r->audio_channels));
    return;
  }
  audio_silent_req req{0, 0x20, static_cast<uint8_t>(code), r->audio_rate};
  int size = audio_silent_bs_alloc() == 0 ? audio_silent_bs_load(&req) : -1;
  const uint8_t* p = size > 0 ? static_cast<const uint8_t*>(dram_ptr(req.buffer)) : nullptr;
  uint32_t skip = p && size > 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0 ? ((p[1] & 1) ? 7 : 9) : 0;
  if (!p || static_cast<uint32_t>(size) <= skip || static_cast<uint32_t>(size) - skip > ISOMUX_SILENT_MAX) {
    printk("msmp4mux_open(): get audio silent bs fail. Type 0x%x, freq %d, channel %d", 0x20,
           static_cast<int>(r->audio_rate), code);
  } else {
    x->silent_size = static_cast<uint32_t>(size) - skip;
    memcpy(x->silent, p + skip, x->silent_size);
  }
  audio_silent_bs_release();
}

int open(mw_format_ctx_t* ctx) {
  printk("fmt_msmp4mux_open() ...");
  int r = fmt_isomux_open(ctx, ISOMUX_MSMP4);
  if (r == 0) load_silent(static_cast<ctx_fmt_isomux_t*>(ctx->instance), static_cast<mw_movie_info_t*>(ctx->info));
  return r;
}

int close(mw_format_ctx_t* ctx) {
  printk("closing msmp4..");
  return fmt_isomux_close(ctx, ISOMUX_MSMP4);
}

int process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t wanted, uintptr_t arg) {
  if (mode != FMT_OP_FORWARD) {
    printk("fmt_msmp4mux_process(): mode != FMT_OP_FORWARD");
    return -1;
  }
  return fmt_isomux_process(ctx, mode, wanted, arg);
}

int func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      const char16_t* exts[] = {u"MP4", nullptr};
      return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), exts);
    }
    case MW_FMT_MUX_QUERY1: return 0;
    case MW_FMT_MUX_QUERY2: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUX;
    case MW_FMT_QUERY: return fmt_isomux_estimate_space(reinterpret_cast<const uint32_t*>(arg));
    default: printk("MSMP4MUX fmt_msmp4mux_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

const mw_format_ops_t fmt_msmp4mux_rec = {
    init<ISOMUX_MSMP4>, fmt_isomux_set, fmt_isomux_get, open, close, process, func};

int fmt_msmp4mux_check(mw_movie_info_t* r, const char* who) {
  if ((r->audio_format != 0 && r->audio_format != 0xFF) || r->misc_count != 0) {
    printk("%s: AAC sound and one video track only", who);
    return -1;
  }
  // The chunk tables: video chunks, groups of pictures and audio chunks, in a 9 KB block.
  double vt = 90000.0 * r->scale / r->rate, at = has_sound(r) && r->audio_rate ? 92160000.0 / r->audio_rate : 1.0;
  uint32_t n = r->gop_n ? r->gop_n : 1;
  double a = n * vt / at;
  uint64_t caps = 1024 + 1024 / n + (a >= 1 ? static_cast<uint64_t>(1024 / a) : 1024);
  if (4 * caps > 9216) {
    printk("QUVO msmp4mux does not have enough index buffer");
    return -1;
  }
  if (has_sound(r)) r->frmsz_a = 1024;
  return 0;
}

uint32_t fmt_msmp4mux_header_size(const mw_movie_info_t* r) { return 28 + (has_sound(r) ? 148 : 104); }

int fmt_msmp4mux_put_header(const mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h, uint32_t cluster, uint32_t mode) {
  box_buf f;
  f.u32(28);
  f.cc("ftyp");
  f.cc("MSNV");
  f.u32(0x01320057);
  f.cc("MSNV");
  f.cc("mp42");
  f.cc("isom");
  const char* msg = "fmt_msmp4mux_put_header(): Detect write error.";
  if (f.put(s, h, msg) != 0 || put_prof(r, s, h) != 0) return -1;
  if (mode != 0) return 0;
  // The free box fills the first cluster, so the mdat size word sits at its last four bytes.
  uint32_t hs = fmt_msmp4mux_header_size(r);
  box_buf m;
  m.u32(cluster - hs - 4);
  m.cc("free");
  if (m.put(s, h, msg) != 0 || put_padding(s, h, cluster - hs - 12) != static_cast<int>(cluster - hs - 12)) {
    printk("%s", msg);
    return -1;
  }
  box_buf d;
  d.u32(0);
  d.cc("mdat");
  return d.put(s, h, msg);
}

int fmt_msmp4mux_put_uuid_USMT(fmt_stream_t s, fmt_handle_t h) {
  box_buf u;
  u.u32(FMT_MSMP4_USMT_BYTES);
  u.cc("uuid");
  u.ext("USMT");
  u.u32(28);
  u.cc("MTDT");
  u.u16(1);
  u.u16(18);
  u.u32(10);
  u.u16(FMT_MSMP4_LANGUAGE);
  u.u16(0);
  u.u32(1);
  u.u32(0);
  return u.put(s, h, "fmt_msmp4mux_put_uuid_USMT(): Detect write error.");
}

// The AAC description with one-byte descriptor lengths. The decoder configuration is that of the
// recorded rate and channels (the players' usual 48 kHz stereo gives 0x1190); a fixed word would
// make any other sound play at the wrong speed or channel count.
int fmt_msmp4mux_put_audio_stsd(const mw_movie_info_t* r, fmt_stream_t s, fmt_handle_t h) {
  box_buf a;
  a.u32(FMT_MSMP4_AUDIO_STSD_BYTES);
  a.cc("stsd");
  a.u32(0);
  a.u32(1);
  // The entry's head: size 75, "mp4a", six reserved bytes, data reference 1, eight reserved bytes.
  const uint8_t head[] = {0, 0, 0, 75, 'm', 'p', '4', 'a', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (uint8_t v : head) a.u8(v);
  a.u16(r->audio_channels);
  a.u16(16);
  a.u32(0);   // compression id and packet size
  a.u32(r->audio_rate << 16);
  a.u32(39);
  a.cc("esds");
  a.u32(0);
  const uint8_t es[] = {3, 25, 0, 0, 0, 4, 17, 0x40, 0x15, 0x00, 0x06, 0x00};
  for (uint8_t v : es) a.u8(v);
  a.u32(128000);
  a.u32(128000);
  a.u8(5);
  a.u8(2);
  a.u16(fmt_aac_config(r->audio_rate, r->audio_channels));
  a.u8(6);
  a.u8(1);
  a.u8(2);
  return a.put(s, h, "fmt_msmp4mux_put_audio_stsd(): Detect write error.");
}

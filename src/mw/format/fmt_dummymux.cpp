// The dummy muxer (format id 0): writes coded data to a file with no container at all, exactly as
// the DSP left it in its bit-stream ring: the H.264 elementary stream of a movie, the JPEG pictures
// of a still capture, a raw sensor picture, or audio frames (behind a RIFF/WAVE header when the sound
// record names its WAVE format: the sound recorder's files). Beside it, the reading of a JPEG's
// EXIF DeviceSettingDescription for the application, and the EXIF directory-entry writers.
#include <cstring>

#include "fmt.h"
#include "fmt_bytes.h"
#include "fmt_dummymux.h"
#include "fmt_timing.h"
#include "io.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr int DUMMY_INSTANCES = 4;
// A raw or elementary file stops here, below the FAT file limit with room to spare.
constexpr uint32_t DUMMY_FILE_LIMIT_MB = 1850;

struct dummy_inst {
  uint16_t index, in_use;
  // A WAV sound file: its header is written in front of the first frame, its sizes at close.
  uint8_t wav, wav_started;
  uint32_t wav_data, wav_align;
};
struct dummy_module {
  uint8_t initialised, max_instances;
  ID mutex;
  dummy_inst* instances;
};
dummy_module g_dummy;

struct lock_t {
  lock_t() { loc_mtx(g_dummy.mutex); }
  ~lock_t() { unl_mtx(g_dummy.mutex); }
};

int dummy_init() {
  if (g_dummy.initialised) {
    printk("QUVO Dummymux was inited before");
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("QUVO Dummymux can't create mutex");
    return -1;
  }
  uintptr_t addr = 0, block = MW_MPL_PLAIN;
  if (mw_mpl_get(1, &addr, &block, sizeof(dummy_inst) * DUMMY_INSTANCES) != 0 || !addr) {
    printk("FMT_DUMMY: allocate context fail");
    del_mtx(m);
    return -1;
  }
  g_dummy.mutex = m;
  g_dummy.instances = reinterpret_cast<dummy_inst*>(addr);
  for (int i = 0; i < DUMMY_INSTANCES; i++) {
    g_dummy.instances[i] = dummy_inst{};
    g_dummy.instances[i].index = static_cast<uint16_t>(i);
  }
  g_dummy.max_instances = DUMMY_INSTANCES;
  g_dummy.initialised = 1;
  return 0;
}

int dummy_set(uintptr_t, uint32_t, uintptr_t) {
  lock_t l;
  return -1;
}
int dummy_get(uintptr_t, uint32_t, uintptr_t) {
  lock_t l;
  return -1;
}

int dummy_open(mw_format_ctx_t* ctx) {
  if (!ctx || !ctx->info || !g_dummy.initialised) return -1;
  dummy_inst* in = nullptr;
  {
    lock_t l;
    for (int i = 0; i < g_dummy.max_instances && !in; i++)
      if (!g_dummy.instances[i].in_use) in = &g_dummy.instances[i];
    if (!in) {
      printk("QUVO dummymux has too many instances");
      return -1;
    }
    in->in_use = 1;
  }
  ctx->instance = in;
  in->wav = in->wav_started = 0;
  in->wav_data = in->wav_align = 0;
  if (ctx->media_type == MW_MEDIA_SOUND) {
    auto* sr = static_cast<mw_sound_info_t*>(ctx->info);
    in->wav = sr->format_tag == 1 || sr->format_tag == 0x11;
  }
  if (ctx->media_type != MW_MEDIA_MOVIE) return 0;
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  fmt_mux_reset_timing(r);
  fmt_stream_ref& s = r->p_source;
  char url[FMT_URL_UNITS];
  int k = 0;
  for (; k < FMT_URL_UNITS - 1 && r->url[k]; k++) url[k] = static_cast<char>(r->url[k]);
  url[k] = 0;
  if (!s.ops || !s.handle || s.ops->open(*s.handle, r->url, u"w") != 0) {
    printk("dummymux_open(): p_strio_new->open(%s) fail.", url);
    return -1;
  }
  printk("DUMMYMUX: %s opened", url);
  return 0;
}

// ---- WAV: a sound record with a format tag is written as a RIFF/WAVE file ----

constexpr uint32_t WAV_PCM_HEADER = 44, WAV_IMA_HEADER = 60;

uint32_t wav_header_bytes(const mw_sound_info_t* r) { return r->format_tag == 0x11 ? WAV_IMA_HEADER : WAV_PCM_HEADER; }

// IMA-ADPCM: a block holds each channel's 4-byte header (its first sample) and 4-bit samples.
uint32_t ima_samples_per_block(uint32_t align, uint32_t channels) {
  return channels && align > 4 * channels ? (align - 4 * channels) * 2 / channels + 1 : 0;
}

// The header of the file from the record, with data bytes of sound behind it (each frame of an
// IMA-ADPCM stream one block of align bytes). The one place the file's header is made: at the first
// frame with no data, at close with the data written.
void wav_header(const mw_sound_info_t* r, uint32_t align, uint32_t data, uint8_t* h) {
  uint32_t ch = r->channels, rate = r->sample_rate;
  bool ima = r->format_tag == 0x11;
  uint32_t bits = ima ? 4 : (r->bits_per_sample ? r->bits_per_sample : 16);
  uint32_t spb = ima ? ima_samples_per_block(align, ch) : 0;
  uint32_t block = ima ? align : ch * bits / 8;
  uint32_t byte_rate = ima ? (spb ? static_cast<uint32_t>(uint64_t{rate} * align / spb) : 0) : rate * block;
  uint32_t head = wav_header_bytes(r);
  uint8_t* c = h;
  auto tag = [&](const char* t) {
    memcpy(c, t, 4);
    c += 4;
  };
  auto le = [&](uint32_t v, int n) {
    for (int k = 0; k < n; k++) *c++ = static_cast<uint8_t>(v >> (8 * k));
  };
  tag("RIFF");
  le(head - 8 + data + (data & 1), 4);
  tag("WAVE");
  tag("fmt ");
  le(ima ? 20 : 16, 4);
  le(r->format_tag, 2);
  le(ch, 2);
  le(rate, 4);
  le(byte_rate, 4);
  le(block, 2);
  le(bits, 2);
  if (ima) {
    le(2, 2);   // cbSize: the samples per block follow
    le(spb, 2);
    tag("fact");
    le(4, 4);
    le(align ? data / align * spb : 0, 4);   // samples a channel
  }
  tag("data");
  le(data, 4);
}

int wav_put(const fmt_stream_ref& s, uint32_t at, const uint8_t* b, uint32_t n) {
  mw_stream_ctx_t* h = *s.handle;
  return s.ops->seek(h, at, 0) < 0 || s.ops->write(h, static_cast<int32_t>(n), b) != static_cast<int>(n) ? -1 : 0;
}

// The header in front of the first frame (its sizes still 0; an IMA-ADPCM block's size is the first
// frame's).
int wav_start(dummy_inst* in, const mw_sound_info_t* r, uint32_t first_size) {
  uint8_t h[WAV_IMA_HEADER];
  in->wav_align = r->format_tag == 0x11 ? first_size : 0;
  wav_header(r, in->wav_align, 0, h);
  in->wav_started = 1;
  return r->p_source.ops->write(*r->p_source.handle, static_cast<int32_t>(wav_header_bytes(r)), h) ==
                 static_cast<int>(wav_header_bytes(r))
             ? 0
             : -1;
}

// At close: an odd data size gets its pad byte; the header is written again with the sizes.
int wav_finish(dummy_inst* in, mw_sound_info_t* r) {
  const fmt_stream_ref& s = r->p_source;
  if (!s.ops || !s.handle || !*s.handle) return -1;
  uint32_t head = wav_header_bytes(r);
  uint8_t h[WAV_IMA_HEADER], zero = 0;
  wav_header(r, in->wav_align, in->wav_data, h);
  int e = (in->wav_data & 1) ? wav_put(s, head + in->wav_data, &zero, 1) : 0;
  if (e == 0) e = wav_put(s, 0, h, head);
  if (e == 0) s.ops->seek(*s.handle, head + in->wav_data + (in->wav_data & 1), 0);
  if (e != 0) {
    printk("dummymux_close(): the WAV header cannot be written");
    r->error = 1;
  }
  return e;
}

int dummy_close(mw_format_ctx_t* ctx) {
  if (!ctx) return -1;
  auto* w = static_cast<dummy_inst*>(ctx->instance);
  if (w && w->wav && w->wav_started && ctx->media_type == MW_MEDIA_SOUND)
    wav_finish(w, static_cast<mw_sound_info_t*>(ctx->info));
  lock_t l;
  if (auto* in = static_cast<dummy_inst*>(ctx->instance)) in->in_use = 0;
  ctx->instance = nullptr;
  return 0;
}

// Writes the frame a descriptor names from the object's ring.
int write_frame(const fmt_stream_ref& s, const fmt_iav_ref& o, const uint32_t* d, uint32_t size) {
  uint32_t start = d[2];
  if (o.limit <= o.base || start < o.base || start >= o.limit || size > o.limit - o.base) return -1;
  auto* base = static_cast<const uint8_t*>(dram_ptr(o.base));
  return fmt_write_stream(s.ops, *s.handle, size, static_cast<const uint8_t*>(dram_ptr(start)), base,
                          base + (o.limit - o.base));
}

// Movie and sound: frames of the wanted class, in ring order, up to the call's limit.
int process_frames(mw_format_ctx_t* ctx, uint32_t n) {
  bool movie = ctx->media_type == MW_MEDIA_MOVIE;
  auto* mr = movie ? static_cast<mw_movie_info_t*>(ctx->info) : nullptr;
  auto* sr = movie ? nullptr : static_cast<mw_sound_info_t*>(ctx->info);
  const fmt_stream_ref& s = movie ? mr->p_source : sr->p_source;
  const fmt_iav_ref& o = movie ? mr->video_obj : sr->audio_obj;
  uint32_t want = movie ? mr->desc_class : sr->desc_class;
  uint8_t& error = movie ? mr->error : sr->error;
  if (!s.ops || !s.handle || !*s.handle) return -1;
  uint64_t limit = n == 0 ? 0x7FFFFFFFu : uint64_t{n} * 3 / 2;
  uint64_t taken = 0;
  int result = 0;
  while (result == 0 && taken < limit) {
    if ((s.ops->getpos(*s.handle) >> 20) >= DUMMY_FILE_LIMIT_MB) return -3;
    int avail = iavobj_check_avail_desc(o.id);
    uint32_t* d = nullptr;
    for (int k = 1; k <= avail && uint64_t(k) <= limit; k++) {
      int64_t at = iavobj_peek_next_frame(o.id, static_cast<uint32_t>(k));
      if (at < 0) break;
      uint32_t* c = fmt_desc_at(at);
      if ((c[3] >> 8) == 0) break;   // no data
      // A picture object (class 2: motion JPEG) holds nothing but its pictures and their end mark.
      bool ours =
          static_cast<uint32_t>(fmt_desc_classify(c)) == want || (want == 2 && (c[3] >> 8) == BITS_INFO_EOS_SIZE);
      if (ours && c[0] != BITS_INFO_CONSUMED) {
        d = c;
        break;
      }
    }
    if (!d) return -2;
    uint32_t size = d[3] >> 8;
    if (size == BITS_INFO_EOS_SIZE) return -6;
    auto* in = static_cast<dummy_inst*>(ctx->instance);
    if (!movie && in && in->wav && !in->wav_started && wav_start(in, sr, size) != 0) {
      printk("dummymux_process(): the WAV header cannot be written");
      error = 1;
      return -1;
    }
    if (movie && mr->pic_toggle == 0 && (d[3] & 7) < 5) {
      if (mr->enc_pts_first == 0) mr->enc_pts_first = d[1];
      fmt_mux_calc_pts(mr, d[1]);
    }
    if (write_frame(s, o, d, size) != 0) {
      printk("dummymux_process(): fmt_write_stream() fail.");
      error = 1;
      result = -1;
    }
    d[0] = BITS_INFO_CONSUMED;
    if (!movie && in && in->wav) in->wav_data += size;
    taken++;
    if (movie && mr->video_fourcc && mr->pic_toggle == 0) {
      mr->video_count++;
      mr->frame_counter++;
    }
    if (movie && mr->pic_per_frame > 1) mr->pic_toggle ^= 1;
  }
  return result;
}

int process_image(mw_format_ctx_t* ctx, uint32_t mode, uint32_t n) {
  auto* r = static_cast<mw_image_info_t*>(ctx->info);
  const fmt_stream_ref& s = r->p_source;
  const fmt_iav_ref& o = r->pic_obj;
  if (!s.ops || !s.handle || !*s.handle) return -1;
  auto fail = [&] {
    printk("dummymux_process(): fmt_write_stream() fail.");
    r->error = 1;
    return -1;
  };
  if (r->pic_mode == 2) {
    int avail = iavobj_check_avail_desc(o.id);
    uint32_t* d = nullptr;
    for (int k = 1; k <= avail && uint64_t(k) <= uint64_t{n} + 1 && !d; k++) {
      int64_t at = iavobj_peek_next_frame(o.id, static_cast<uint32_t>(k));
      if (at < 0) break;
      uint32_t* c = fmt_desc_at(at);
      if (fmt_desc_classify(c) == 2 && c[0] != BITS_INFO_CONSUMED) d = c;
    }
    uint32_t size = d ? d[3] >> 8 : 0;
    printk(" dummy piv mux %d peek->pic_size=%d", static_cast<int>(n), static_cast<int>(size));
    if (!d || size == 0) return -2;
    if (size == BITS_INFO_EOS_SIZE) {
      d[0] = BITS_INFO_CONSUMED;
      return -6;
    }
    int res = write_frame(s, o, d, size) == 0 ? 1 : fail();
    d[0] = BITS_INFO_CONSUMED;
    return res;
  }
  if (r->kind == 0xB) {
    uint32_t raw = dsp_get_raw_pic_addr();
    printk("CFA capture, rawaddr = %x", raw);
    uint64_t bytes = uint64_t{r->width} * r->height * 2;
    uint32_t phys = raw | 0xC0000000u;
    // The raw picture must lie inside DRAM whole.
    if (bytes == 0 || phys < 0xC0000000u || uint64_t{phys} + bytes > 0xC8000000u ||
        s.ops->write(*s.handle, static_cast<int32_t>(bytes), dram_ptr(phys)) != static_cast<int>(bytes))
      fail();
    iavobj_remove_next_frame(o.id);
    return 0;
  }
  if (iavobj_check_avail_desc(o.id) < (mode == 3 ? 2 : 1)) {
    printk("MUXER_DATA_EMPTY");
    return -2;
  }
  int64_t at = iavobj_peek_next_frame(o.id, mode == 3 ? 2 : 1);
  if (at < 0) return -2;
  uint32_t* d = fmt_desc_at(at);
  uint32_t size = d[3] >> 8;
  if (size == BITS_INFO_EOS_SIZE) {
    d[0] = BITS_INFO_CONSUMED;
    return -6;
  }
  if (size == 0) {
    printk("MUXER_DATA_EMPTY");
    return -2;
  }
  if (r->sampling == 2) size *= 2;
  if (write_frame(s, o, d, size) != 0) fail();
  d[0] = BITS_INFO_CONSUMED;
  return 0;
}

int dummy_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t arg, uintptr_t) {
  if (!ctx || !ctx->info) return -1;
  if (ctx->media_type == MW_MEDIA_IMAGE) return process_image(ctx, mode, static_cast<uint32_t>(arg));
  return process_frames(ctx, static_cast<uint32_t>(arg));
}

int dummy_func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      auto* name = reinterpret_cast<const char16_t*>(arg);
      const char16_t* ext = name && name[0] && mw_wstr_rchr(name, u'.') ? fmt_get_extension(name) : nullptr;
      return ext && ext[0] ? 0 : -1;
    }
    case MW_FMT_GET_KIND: return FMT_KIND_MUX;
    case MW_FMT_QUERY: return 0x400;
    default: printk("DUMMYMUX fmt_dummymux_func() no such command 0x%x", cmd); return -1;
  }
}

// The image record of a JPEG, read through its demuxer when not parsed yet; null with the message
// when it has no DeviceSettingDescription.
mw_image_info_t* dvcsetdesc_record(const char16_t* name, const mw_format_ops_t* fmt, int32_t stream) {
  mw_image_info_t* r = fmt_cache_lookup_image(name);
  if (!r) return nullptr;
  if (!r->parsed) fmt_get_media_info(fmt, r, stream, -1);
  if (!r->valid || r->dvcsetdesc_size == 0) {
    printk("Not a valid JPEG or no devicesettingdescription tag");
    return nullptr;
  }
  return r;
}

}   // namespace

const mw_format_ops_t fmt_dummymux_rec = {dummy_init,  dummy_set,     dummy_get, dummy_open,
                                          dummy_close, dummy_process, dummy_func};

int fmt_jpeg_check_dvcsetdesc(const char16_t* name, const mw_format_ops_t* fmt, int32_t stream) {
  mw_image_info_t* r = dvcsetdesc_record(name, fmt, stream);
  return r ? static_cast<int>(r->dvcsetdesc_size) : -1;
}

// The photo is opened for reading only: a locked (read-only) photo must still give its data.
int fmt_jpeg_read_dvcsetdesc(const char16_t* name, void* buf, uint32_t size, const mw_format_ops_t* fmt,
                             int32_t stream) {
  mw_image_info_t* r = dvcsetdesc_record(name, fmt, stream);
  if (!r) return -1;
  const mw_stream_ops_t* ops = nullptr;
  if (mw_stream_lookup(stream, &ops) != 0) return -1;
  mw_stream_ctx_t* h = mw_stream_get_context();
  if (!h) return -1;
  int result = -1;
  if (ops->open(h, r->url, u"r") == 0) {
    uint32_t n = size < r->dvcsetdesc_size ? size : r->dvcsetdesc_size;
    if (ops->seek(h, r->dvcsetdesc_pos, 0) >= 0 && ops->read(h, static_cast<int32_t>(n), buf) == static_cast<int>(n))
      result = 0;
    ops->close(h);
  }
  mw_stream_rel_context(h);
  return result;
}

// ---- EXIF directory entries ----

namespace {
uint32_t data_offset(const fmt_exif_area& a) { return static_cast<uint32_t>(a.cur - a.base) - 12 + a.tiff_pos; }

// tag, type and count in the file's byte order.
int entry_head(uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t type, uint32_t count) {
  int n = tiff_memput16(cur, base, limit, tag);
  n += tiff_memput16(cur, base, limit, type);
  n += tiff_memput32(cur, base, limit, count);
  return n;
}

// Byte data: up to 4 bytes in the entry itself, more in the data area behind an offset.
int bytes_entry(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag, uint32_t type,
                uint32_t count, const void* data) {
  if (entry_head(cur, base, limit, tag, type, count) != 8) return -1;
  if (count <= 4) {
    uint8_t b[4] = {};
    memcpy(b, data, count);
    return memput_bytes(cur, base, limit, 4, b) == 4 ? 0 : -1;
  }
  if (tiff_memput32(cur, base, limit, data_offset(a)) != 4) return -1;
  return memput_bytes(&a.cur, a.base, a.limit, count, data) == static_cast<int>(count) ? 0 : -1;
}
}   // namespace

int fmt_exifmux_write_ascii(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                            uint32_t count, const void* data) {
  return bytes_entry(a, cur, base, limit, tag, 2, count, data);
}

int fmt_exifmux_write_undefined(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit,
                                uint32_t tag, uint32_t count, const void* data) {
  return bytes_entry(a, cur, base, limit, tag, 7, count, data);
}

int fmt_exifmux_write_short(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                            uint32_t count, const uint16_t* values) {
  if (count == 1) return tiff_memput_ifd_entry(cur, base, limit, tag, 3, 1, values[0]) == 12 ? 0 : -1;
  if (count == 2) return tiff_memput_ifd_entry_2s(cur, base, limit, tag, 3, 2, values[0], values[1]) == 12 ? 0 : -1;
  if (entry_head(cur, base, limit, tag, 3, count) != 8 || tiff_memput32(cur, base, limit, data_offset(a)) != 4)
    return -1;
  for (uint32_t i = 0; i < count; i++)
    if (tiff_memput16(&a.cur, a.base, a.limit, values[i]) != 2) return -1;
  return 0;
}

int fmt_exifmux_write_long(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                           uint32_t count, const uint32_t* values) {
  if (count == 1) return tiff_memput_ifd_entry(cur, base, limit, tag, 4, 1, values[0]) == 12 ? 0 : -1;
  if (entry_head(cur, base, limit, tag, 4, count) != 8 || tiff_memput32(cur, base, limit, data_offset(a)) != 4)
    return -1;
  for (uint32_t i = 0; i < count; i++)
    if (tiff_memput32(&a.cur, a.base, a.limit, values[i]) != 4) return -1;
  return 0;
}

namespace {
int rational_entry(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                   uint32_t type, uint32_t count, const uint32_t* pairs) {
  if (entry_head(cur, base, limit, tag, type, count) != 8 || tiff_memput32(cur, base, limit, data_offset(a)) != 4)
    return -1;
  for (uint32_t i = 0; i < 2 * count; i++)
    if (tiff_memput32(&a.cur, a.base, a.limit, pairs[i]) != 4) return -1;
  return 0;
}
}   // namespace

int fmt_exifmux_write_rational(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit, uint32_t tag,
                               uint32_t count, const uint32_t* pairs) {
  return rational_entry(a, cur, base, limit, tag, 5, count, pairs);
}

int fmt_exifmux_write_srational(fmt_exif_area& a, uint8_t** cur, const uint8_t* base, const uint8_t* limit,
                                uint32_t tag, uint32_t count, const int32_t* pairs) {
  return rational_entry(a, cur, base, limit, tag, 10, count, reinterpret_cast<const uint32_t*>(pairs));
}

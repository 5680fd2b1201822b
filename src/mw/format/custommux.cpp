// The custom muxer (format id 3): no container. Every coded frame goes to the sink one by one,
// behind a frame record (custom_frame_info_t, set on the sink with 0xB2070002) that says what it
// is and where it lies in its IAV object's ring; packaging is the sink's (the external stream hands
// both to an application's consumer). Movie records send video (pictures of descriptor type 5 as
// pictures) and audio, sound records audio frames, image records a picture and its thumbnail.
#include <cstring>

#include "fmt.h"
#include "fmt_bytes.h"
#include "fmt_timing.h"
#include "io.h"
#include "src/dsp/dsp_types.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t FRAME_INFO = 0xB2070002u;
constexpr uint32_t MAX_INSTANCES = 2;

// The frame record handed to the sink before each frame.
struct custom_frame_info_t {
  uint32_t kind;   // 0 audio, 1 video, 2 picture, 3 thumbnail-class picture
  uint32_t frame;
  uint32_t time;
  uint32_t flags;   // the descriptor's last word
  uint32_t address, ring_base, ring_limit;
};
static_assert(sizeof(custom_frame_info_t) == 28);

enum : uint32_t { KIND_AUDIO = 0, KIND_VIDEO = 1, KIND_PICTURE = 2, KIND_THUMB = 3 };

struct instance_t {
  uint16_t index, in_use;
  uint8_t picture_seen, video_seen;
};
struct module_t {
  uint8_t initialised, max;
  ID mutex;
  instance_t* inst;
  uintptr_t block;
};
module_t g_mod;

struct lock_t {
  lock_t() { loc_mtx(g_mod.mutex); }
  ~lock_t() { unl_mtx(g_mod.mutex); }
};

int init() {
  if (g_mod.initialised) {
    printk("QUVO Custommux was inited before");
    return -1;
  }
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID id = acre_mtx(&cm);
  if (id < 1) {
    printk("QUVO Custommux can't create mutex");
    return -1;
  }
  uintptr_t addr = 0;
  if (mw_mpl_get(1, &addr, &g_mod.block, MAX_INSTANCES * sizeof(instance_t)) != 0 || !addr) {
    printk("FMT_CUSTOM: allocate context fail");
    del_mtx(static_cast<ID>(id));
    return -1;
  }
  g_mod.mutex = static_cast<ID>(id);
  g_mod.inst = reinterpret_cast<instance_t*>(addr);
  memset(static_cast<void*>(g_mod.inst), 0, MAX_INSTANCES * sizeof(instance_t));
  g_mod.max = MAX_INSTANCES;
  g_mod.initialised = 1;
  return 0;
}

int param(uintptr_t, uint32_t, uintptr_t) {
  if (g_mod.initialised) lock_t l;
  return -1;
}

int open(mw_format_ctx_t* ctx) {
  if (!ctx || !ctx->info || !g_mod.initialised) return -1;
  instance_t* in = nullptr;
  {
    lock_t l;
    for (uint16_t i = 0; i < g_mod.max && !in; i++)
      if (!g_mod.inst[i].in_use) {
        in = &g_mod.inst[i];
        in->in_use = 1;
        in->index = i;
      }
  }
  if (!in) {
    printk("QUVO custommux has too many instances");
    return -1;
  }
  ctx->instance = in;
  if (ctx->media_type != MW_MEDIA_MOVIE) return 0;
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  fmt_mux_reset_timing(r);
  r->custom_vtime = r->custom_acursor = 0;
  const fmt_stream_ref& s = r->p_source;
  if (!s.ops || !s.handle || !*s.handle || s.ops->open(*s.handle, r->url, u"w") != 0) {
    char name[FMT_URL_UNITS * 3] = {};
    mw_wstr_to_str(r->url, name);
    printk("fmt_custommux_open(): p_strio_new->open(%s) fail.", name);
    return -1;
  }
  in->picture_seen = in->video_seen = 0;
  return 0;
}

int close(mw_format_ctx_t* ctx) {
  if (!ctx) return -1;
  lock_t l;
  if (auto* in = static_cast<instance_t*>(ctx->instance)) {
    in->index = in->in_use = 0;
    in->picture_seen = in->video_seen = 0;
  }
  ctx->instance = nullptr;
  return 0;
}

// Descriptor k (from 1) after the object's read pointer, or null when it is not filled yet.
uint32_t* desc(const fmt_iav_ref& o, uint32_t k) {
  if (k == 0 || static_cast<int64_t>(k) > iavobj_check_avail_desc(o.id)) return nullptr;
  int64_t at = iavobj_peek_next_frame(o.id, k);
  return at > 0 ? static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(at))) : nullptr;
}
uint32_t size_of(const uint32_t* d) { return d[3] >> 8; }

// Sends one frame: its record on the sink, then its bytes. A failed write is flagged in the
// record's error byte; the frame counts as sent.
void send(const fmt_stream_ref& s, uint8_t* error, const fmt_iav_ref& o, const uint32_t* d, uint32_t kind,
          uint32_t time) {
  custom_frame_info_t f{kind, d[0], time, d[3], d[2], o.base, o.limit};
  mw_stream_ctx_t* h = *s.handle;
  if (s.ops->set) s.ops->set(h, FRAME_INFO, reinterpret_cast<uintptr_t>(&f));
  if (s.ops->write(h, static_cast<int32_t>(size_of(d)), dram_ptr(d[2])) < 0) {
    printk("fmt_custommux_process(): p_sink->write() fail.");
    *error = 1;
  }
}

int process_image(mw_image_info_t* r, uint32_t mode) {
  uint32_t* d1 = desc(r->pic_obj, 1);
  if (!d1 || size_of(d1) == 0) return -1;
  if (size_of(d1) == BITS_INFO_EOS_SIZE) return 1;
  switch (mode) {
    case 2:
    case 3:
      send(r->p_source, &r->error, r->pic_obj, d1, mode == 2 ? KIND_PICTURE : KIND_THUMB, 0);
      iavobj_remove_next_frame(r->pic_obj.id);
      return 0;
    case 9: {
      uint32_t* d2 = desc(r->pic_obj, 2);
      if (!d2 || size_of(d2) == 0) return -1;
      // The thumbnail-class picture goes first, whichever of the two it is.
      bool first_thumb = (d1[3] & 7) == 6;
      send(r->p_source, &r->error, r->pic_obj, first_thumb ? d1 : d2, KIND_THUMB, 0);
      send(r->p_source, &r->error, r->pic_obj, first_thumb ? d2 : d1, KIND_PICTURE, 0);
      iavobj_remove_next_frame(r->pic_obj.id);
      iavobj_remove_next_frame(r->pic_obj.id);
      return 0;
    }
    default: return -1;
  }
}

int process_sound(mw_sound_info_t* r, uint32_t n) {
  uint32_t L = n == 0 ? 0x7FFFFFFFu : (3 * n) / 2;
  int result = 0;
  for (uint32_t i = 0; i <= L && result == 0; i++) {
    r->p_source.ops->getpos(*r->p_source.handle);
    uint32_t* d = desc(r->audio_obj, 1);
    if (!d || size_of(d) == 0) {
      result = -2;
    } else if (size_of(d) == BITS_INFO_EOS_SIZE) {
      result = -6;
    } else {
      send(r->p_source, &r->error, r->audio_obj, d, KIND_AUDIO, 0);
      iavobj_remove_next_frame(r->audio_obj.id);
    }
  }
  return result;
}

uint64_t stream_time(uint64_t base, double ticks, uint32_t count) {
  return base + ((static_cast<uint64_t>(ticks * 16777216.0) * count) >> 24);
}

// The first unconsumed descriptor from position from up to last, its position in *k; null when
// none is filled or every one is consumed.
uint32_t* next_unconsumed(const fmt_iav_ref& o, uint32_t from, uint32_t last, uint32_t* k) {
  for (uint32_t j = from; j <= last; j++) {
    uint32_t* d = desc(o, j);
    if (!d) return nullptr;
    if (d[0] != BITS_INFO_CONSUMED) {
      *k = j;
      return d;
    }
  }
  return nullptr;
}

int video_step(mw_movie_info_t* r, instance_t* in, uint32_t* i, uint32_t L) {
  const fmt_iav_ref& o = r->video_obj;
  uint32_t k = 0;
  uint32_t* d = next_unconsumed(o, *i + 1, L + 1, &k);
  if (!d) return -2;
  uint32_t S = size_of(d);
  if (S == 0) return -2;
  uint32_t* second = nullptr;
  bool eos = S == BITS_INFO_EOS_SIZE;
  if (!eos && (d[3] & 0x80)) {
    uint32_t k2 = 0;
    second = next_unconsumed(o, k + 1, L + 2, &k2);
    if (!second || size_of(second) == 0) return -2;
    eos = size_of(second) == BITS_INFO_EOS_SIZE;
  }
  uint32_t type = d[3] & 7;
  if (eos) {
    // A recording of pictures only ends on a picture's end mark, one with video on another's; an
    // object of the picture class (motion JPEG) holds nothing but its pictures, so any end mark in it
    // is theirs.
    if (r->desc_class == 2 || (in->video_seen ? type != 5 : type == 5)) {
      r->video_pts = ~uint64_t{0};
      *i = L + 1;
      printk("muxer EOS %x %d", S, static_cast<int>(type));
    } else {
      d[0] = BITS_INFO_CONSUMED;
    }
    return 0;
  }
  if (type == 5) {
    in->picture_seen = 1;
    send(r->p_source, &r->error, o, d, KIND_PICTURE, r->custom_vtime);
  } else {
    if (!in->video_seen && r->video_count == 0) r->enc_pts_first = r->enc_pts_last = d[1] & 0x3FFFFFFFu;
    r->custom_vtime = static_cast<uint32_t>(fmt_mux_calc_pts(r, d[1]) - r->dts_offset);
    r->enc_pts_last = r->enc_pts_cur;
    in->video_seen = 1;
    send(r->p_source, &r->error, o, d, KIND_VIDEO, r->custom_vtime);
  }
  d[0] = BITS_INFO_CONSUMED;
  (*i)++;
  if (second) {
    send(r->p_source, &r->error, o, second, KIND_VIDEO, r->custom_vtime + (r->scale >> 2));
    second[0] = BITS_INFO_CONSUMED;
    (*i)++;
  }
  if (type != 5) {
    r->vno++;
    r->video_count++;
    r->frame_counter++;
  }
  r->video_pts = stream_time(r->vdts_off, r->video_frame_ticks, r->video_count);
  return 0;
}

int audio_step(mw_movie_info_t* r, uint32_t* i, uint32_t L) {
  uint32_t* d = desc(r->audio_obj, r->custom_acursor + 1);
  if (!d || size_of(d) == 0) return -2;
  if (size_of(d) == BITS_INFO_EOS_SIZE) {
    r->audio_pts = ~uint64_t{0};
    *i = L + 1;
    return 0;
  }
  auto t = static_cast<uint32_t>(r->audio_pts);
  d[1] = t;
  send(r->p_source, &r->error, r->audio_obj, d, KIND_AUDIO, t);
  r->custom_acursor++;
  r->ano++;
  r->audio_count++;
  r->audio_pts = stream_time(r->audio_pts_base, r->audio_chunk_ticks, r->audio_count);
  // With video the call takes every filled sound frame: it ends at the first unfilled one.
  if (r->video_fourcc == 0) (*i)++;
  return 0;
}

int process_movie(mw_movie_info_t* r, instance_t* in, uint32_t n) {
  bool audio = (n & 0x80000000u) != 0;
  uint32_t count = n & 0x7FFFFFFFu;
  uint32_t L = count ? 3 * count : 0x7FFFFFFFu;
  int result = 0;
  for (uint32_t i = 0; result == 0 && i <= L;) result = audio ? audio_step(r, &i, L) : video_step(r, in, &i, L);
  if (r->video_pts == ~uint64_t{0} && r->audio_pts == ~uint64_t{0}) return -6;
  return result;
}

int process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t n, uintptr_t) {
  if (!ctx || !ctx->info) return -1;
  instance_t* in;
  {
    lock_t l;
    in = static_cast<instance_t*>(ctx->instance);
  }
  if (!in) return -1;
  switch (ctx->media_type) {
    case MW_MEDIA_IMAGE: {
      auto* r = static_cast<mw_image_info_t*>(ctx->info);
      return r->p_source.ops && r->p_source.handle && *r->p_source.handle ? process_image(r, mode) : -1;
    }
    case MW_MEDIA_SOUND: {
      auto* r = static_cast<mw_sound_info_t*>(ctx->info);
      return r->p_source.ops && r->p_source.handle && *r->p_source.handle ? process_sound(r, static_cast<uint32_t>(n))
                                                                          : -1;
    }
    case MW_MEDIA_MOVIE: {
      auto* r = static_cast<mw_movie_info_t*>(ctx->info);
      return r->p_source.ops && r->p_source.handle && *r->p_source.handle
                 ? process_movie(r, in, static_cast<uint32_t>(n))
                 : -1;
    }
    default: return -1;
  }
}

int func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      auto* name = reinterpret_cast<const char16_t*>(arg);
      return name && name[0] && fmt_get_extension(name) ? 0 : -1;
    }
    case MW_FMT_MUX_QUERY1:
    case MW_FMT_MUX_QUERY2: return -1;
    case MW_FMT_GET_KIND: return FMT_KIND_MUX;
    case MW_FMT_QUERY: return 0;
    default: printk("CUSTOMMUX fmt_custommux_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

const mw_format_ops_t fmt_custommux_rec = {init, param, param, open, close, process, func};

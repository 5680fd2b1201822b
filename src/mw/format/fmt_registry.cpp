// The format registry: registration, records by id, parameter forwarding, the search for a demuxer
// or an editor that accepts a name, type codes and media classes of names, the four format
// contexts, reading a file's media information through a format, and the time conversions.
#include <cstring>

#include "fmt.h"
#include "fmt_timing.h"
#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

// Valid ids run from 0 to count - 1. Anything else is logged and gives null, so callers here test
// the result before calling through it.
const mw_format_ops_t* rec_of(int32_t id) {
  if (id < 0 || id >= mw_registry.formats.count) {
    printk("MW didn't have such format implementation -- %d", id);
    return nullptr;
  }
  return static_cast<const mw_format_ops_t*>(mw_registry.formats.recs[id]);
}

// Ids are positions in recs. init runs before a slot is taken, so a null record, one without init
// or one whose init fails uses up no id: *id becomes -1 and the call still answers 0. A full table
// is the case that answers -1, and it leaves *id untouched. The table keeps the pointer itself, so
// the record must stay alive after registration.
int do_register(const mw_format_ops_t* rec, int32_t* id) {
  if (mw_registry.formats.count >= MW_FORMAT_MAX) {
    printk("Too many MW format implementation were registered.");
    return -1;
  }
  if (!rec || !rec->init || rec->init() < 0) {
    if (id) *id = -1;
    return 0;
  }
  if (id) *id = mw_registry.formats.count;
  mw_registry.formats.recs[mw_registry.formats.count++] = rec;
  return 0;
}

// Extension tables, in comparison order (the first match wins).
struct ext_code {
  const char16_t* ext;
  uint32_t code;
};
// Spellings of one type share a code: M2TS and MTS give 0x1002, PLS and MPL give 0x11.
constexpr ext_code TYPE_TABLE[] = {
    {u"MP4", 3},    {u"M2TS", 0x1002}, {u"MOV", 2},    {u"TS", 0x1000}, {u"JPG", 5},    {u"PLS", 0x11},
    {u"AC3", 0x13}, {u"AAC", 0x12},    {u"PCM", 0x14}, {u"MP3", 0x15},  {u"WAV", 0x16}, {u"MTS", 0x1002},
    {u"MPL", 0x11}, {u"THM", 0x10},    {u"TDT", 0x18}, {u"AVI", 0x19},
};
// THM and TDT have a type code above but no entry here, so their class comes out as 0, the same as
// for an unknown extension.
constexpr ext_code CLASS_TABLE[] = {
    {u"MP4", 1}, {u"MOV", 1}, {u"AVI", 1}, {u"TS", 1},  {u"M2TS", 1}, {u"JPG", 2}, {u"AAC", 3},
    {u"AC3", 3}, {u"PCM", 3}, {u"MP3", 3}, {u"WAV", 3}, {u"PLS", 4},  {u"MTS", 1}, {u"MPL", 4},
};

// An empty extension ("x.") equals no entry: the comparison counts an empty first string as
// different from any other.
bool ext_equal(const char16_t* ext, const char16_t* entry) {
  if (!ext || (!ext[0] && entry[0])) return false;
  return QMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(ext), reinterpret_cast<uintptr_t>(entry)) == 0;
}

// A context is handed out as the address of ctx inside its slot, and release finds the slot again
// by comparing that address. Callers must therefore give back the very pointer they received.
struct context_slot {
  mw_format_ctx_t ctx;
  uint8_t in_use;
};
context_slot g_contexts[MW_FORMAT_CONTEXTS];

// Media-type dependent views of a record's common fields.
struct info_view {
  fmt_stream_ref* source;
  fmt_stream_ref* idx;
};
// Reads the media type from the first word of the record, so it must be set before the call. idx
// is null for images and sounds, which have one stream reference, and both members are null for an
// unknown type.
info_view view_of(void* info) {
  uint32_t type = *static_cast<uint32_t*>(info);
  if (type == MW_MEDIA_MOVIE) {
    auto* m = static_cast<mw_movie_info_t*>(info);
    return {&m->p_source, &m->p_idx};
  }
  if (type == MW_MEDIA_IMAGE) return {&static_cast<mw_image_info_t*>(info)->p_source, nullptr};
  if (type == MW_MEDIA_SOUND) return {&static_cast<mw_sound_info_t*>(info)->p_source, nullptr};
  return {nullptr, nullptr};
}

// The stream handles of one media-information read: they live only while the call runs.
struct call_streams {
  mw_stream_ctx_t* handle[2] = {};
  fmt_stream_ref* ref[2] = {};
  // The reference gets the address of handle[k], not its value, so the context stored there
  // afterwards is seen through r->handle. ref[k] is recorded before anything can fail, which lets
  // the destructor clear the reference after a half-finished bind too.
  bool bind(int k, fmt_stream_ref* r, int32_t id) {
    ref[k] = r;
    r->ops = nullptr;
    r->handle = &handle[k];
    if (mw_stream_lookup(id, &r->ops) != 0) return false;
    handle[k] = mw_stream_get_context();
    return handle[k] != nullptr;
  }
  // The references point into this object, so they are reset before it goes out of scope;
  // otherwise the caller's record would keep pointers into a dead stack frame.
  ~call_streams() {
    for (int k = 0; k < 2; k++) {
      if (handle[k]) mw_stream_rel_context(handle[k]);
      if (ref[k]) *ref[k] = fmt_stream_ref{};
    }
  }
};

// Runs one open, process, close cycle on a context of its own, which is released on each path out.
// Success depends on getting a context and on open and close; what the process calls answer is not
// looked at.
int run_get_info(const mw_format_ops_t* fmt, void* info, uint32_t type, uintptr_t split_first) {
  mw_format_ctx_t* ctx = mw_format_get_context();
  if (!ctx) return -1;
  ctx->media_type = type;
  ctx->info = info;
  if (fmt->open(ctx) != 0) {
    printk("fmt_get_media_info() fmt->open fail");
    // close is called even though open failed, so a format's close must cope with a context that
    // was opened partly or not at all.
    fmt->close(ctx);
    mw_format_rel_context(ctx);
    return -1;
  }
  fmt->process(ctx, FMT_OP_GET_INFO, 0, 0);
  // The split runs after the info pass and inside the same open, so the format can build on what
  // that pass left in the context. A zero split_first leaves it out.
  if (split_first) fmt->process(ctx, FMT_OP_SPLIT_INFO, split_first, 0);
  if (fmt->close(ctx) != 0) {
    printk("fmt_get_media_info() fmt->close fail");
    mw_format_rel_context(ctx);
    return -1;
  }
  mw_format_rel_context(ctx);
  return 0;
}

// Answers 0 whatever p is: callers learn the outcome from the pointer stored at word. A zero word
// means nobody wants it.
int32_t put_ptr(uintptr_t word, void* p) {
  if (word) *reinterpret_cast<void**>(word) = p;
  return 0;
}

// Handles the commands with bit 0x100 set. Arguments that do not fit in a and b come as a block of
// words. Its place and word size depend on the command: MW_FMT_GET_MEDIA_INFO takes it from a, the
// others from b, and MW_FMT_FIT_SIZE and MW_FMT_AUDIO_CLOCK_TICKS read 32-bit words where the rest
// read pointer-sized ones.
int32_t general(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  auto name_b = reinterpret_cast<const char16_t*>(b);
  switch (cmd) {
    case MW_FMT_GET_TYPE_BY_EXT: return static_cast<int32_t>(fmt_get_type_by_ext(name_b));
    case MW_FMT_GET_MEDIA_INFO_EX: {
      auto* blk = reinterpret_cast<const uintptr_t*>(b);
      return fmt_get_media_info_ex(reinterpret_cast<const mw_format_ops_t*>(a),
                                   reinterpret_cast<mw_movie_info_t*>(blk[0]),
                                   reinterpret_cast<mw_movie_info_t*>(blk[1]), static_cast<int32_t>(blk[2]));
    }
    case MW_FMT_GET_MEDIA_INFO: {
      auto* blk = reinterpret_cast<const uintptr_t*>(a);
      return fmt_get_media_info(reinterpret_cast<const mw_format_ops_t*>(blk[0]), reinterpret_cast<void*>(blk[1]),
                                static_cast<int32_t>(blk[2]), static_cast<int32_t>(blk[3]));
    }
    case MW_FMT_CREATE_CACHE: return fmt_create_cache();
    // A record or context is a pointer, wider than the entry's answer: it goes to the word at a.
    case MW_FMT_CACHE_MOVIE: return put_ptr(a, fmt_cache_lookup(name_b));
    case MW_FMT_CACHE_IMAGE: return put_ptr(a, fmt_cache_lookup_image(name_b));
    case MW_FMT_CACHE_SOUND: return put_ptr(a, fmt_cache_lookup_sound(name_b));
    case MW_FMT_PAD_BITS: return fmt_bits_pad_align(static_cast<int32_t>(a), static_cast<uint32_t>(b));
    case MW_FMT_FRAME_TICKS:
      return static_cast<int32_t>(fmt_video_frame_ticks(reinterpret_cast<const mw_movie_info_t*>(b)));
    case MW_FMT_FRAME_TIME: {
      auto* blk = reinterpret_cast<const uintptr_t*>(b);
      *reinterpret_cast<uint64_t*>(blk[2]) =
          fmt_video_frame_to_ticks(reinterpret_cast<const mw_movie_info_t*>(blk[0]), static_cast<uint32_t>(blk[1]));
      return 0;
    }
    case MW_FMT_AUDIO_TICKS: {
      auto* blk = reinterpret_cast<const uintptr_t*>(b);
      *reinterpret_cast<int64_t*>(blk[2]) =
          fmt_audio_frames_to_ticks(reinterpret_cast<const mw_movie_info_t*>(blk[0]), static_cast<uint32_t>(blk[1]));
      return 0;
    }
    case MW_FMT_FIT_SIZE: {
      auto* blk = reinterpret_cast<const uint32_t*>(b);
      return static_cast<int32_t>(fmt_fit_size(blk[0], blk[1], blk[2], blk[3]));
    }
    case MW_FMT_DESC_CLASS: return fmt_desc_classify(reinterpret_cast<const uint32_t*>(b));
    case MW_FMT_AUDIO_CLOCK_TICKS: {
      auto* blk = reinterpret_cast<const uint32_t*>(b);
      return static_cast<int32_t>(fmt_audio_clock_ticks(blk[0], blk[1], blk[2], blk[3]));
    }
    // Answered with -1 here so that it does not reach the unknown-command message.
    case 0xB300010E: return -1;
    case MW_FMT_GET_CONTEXT: {
      mw_format_ctx_t* c = mw_format_get_context();
      put_ptr(a, c);
      return c ? 0 : -1;
    }
    case MW_FMT_REL_CONTEXT: return mw_format_rel_context(reinterpret_cast<mw_format_ctx_t*>(b));
    case MW_FMT_GET_FILE_INFO: return get_list_file_info(reinterpret_cast<const mw_file_info_req_t*>(a));
    case MW_FMT_GET_MEDIA_CLASS: return fmt_get_media_class(reinterpret_cast<const char16_t*>(a));
    case MW_FMT_GET_KIND:
    case MW_FMT_QUERY: {
      auto id = static_cast<int32_t>(a);
      // Unlike rec_of, an id out of range is answered with 0 and no message.
      if (id < 0 || id >= mw_registry.formats.count) return 0;
      auto* f = static_cast<const mw_format_ops_t*>(mw_registry.formats.recs[id]);
      return f->func(cmd, cmd == MW_FMT_GET_KIND ? 0 : b);
    }
    case MW_FMT_FIND_DEMUXER:
    case MW_FMT_FIND_EDITOR: {
      const mw_format_ops_t* found = nullptr;
      int r = fmt_find(reinterpret_cast<const char16_t*>(a),
                       cmd == MW_FMT_FIND_DEMUXER ? FMT_KIND_DEMUX : FMT_KIND_EDIT, &found);
      // The word at b is written on a hit alone; a caller that passes b must look at the answer
      // before using it.
      if (r && b) *reinterpret_cast<const mw_format_ops_t**>(b) = found;
      return r;
    }
    default: printk("mw_format_func(): Unknown general func cmd 0x%x", cmd); return -1;
  }
}

}   // namespace

int32_t mw_format_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd & 0x100) return general(cmd, a, b);
  switch (cmd) {
    case MW_FMT_REGISTER:
      return do_register(reinterpret_cast<const mw_format_ops_t*>(a), reinterpret_cast<int32_t*>(b));
    case MW_FMT_GET_IMPL: {
      const mw_format_ops_t* f = rec_of(static_cast<int32_t>(a));
      if (!f) return -1;
      if (b) *reinterpret_cast<const mw_format_ops_t**>(b) = f;
      return 0;
    }
    case MW_FMT_RESET_HANDLE:
      if (a) *reinterpret_cast<void**>(a) = nullptr;
      return 0;
    case MW_FMT_SET_PARAM:
    case MW_FMT_GET_PARAM: {
      const mw_format_ops_t* f = rec_of(static_cast<int32_t>(a));
      if (!f || !b) return -1;
      auto* blk = reinterpret_cast<const uintptr_t*>(b);
      // The block holds the target, the parameter's command and its value, in that order. The
      // command is cut to 32 bits.
      return cmd == MW_FMT_SET_PARAM ? f->set(blk[0], static_cast<uint32_t>(blk[1]), blk[2])
                                     : f->get(blk[0], static_cast<uint32_t>(blk[1]), blk[2]);
    }
    default: printk("mw_format_func(): Unknown cmd 0x%x", cmd); return -1;
  }
}

// ---- names ----

const char16_t* fmt_get_extension(const char16_t* name) {
  if (!name || !name[0]) {
    printk("fmt_get_extension(): url length is zero");
    return nullptr;
  }
  int32_t n = mw_wstr_len(name);
  // Searching from the end makes the last dot count: "a.b.MP4" gives "MP4". A name ending in a dot
  // gives a pointer to the terminator, an empty string and not null.
  for (int32_t i = n - 1; i >= 0; i--)
    if (name[i] == u'.') return name + i + 1;
  printk("fmt_get_extension(): Cannot found entension");
  return nullptr;
}

namespace {
// Tested before fmt_get_extension so that null, empty or dotless names are turned down without its
// messages.
bool has_dot(const char16_t* name) { return name && name[0] && mw_wstr_rchr(name, u'.'); }

// Answers 0 both for a name without a dot and for an extension not in the table; the message can
// appear in the second case only.
uint32_t walk(const char16_t* name, const ext_code* table, size_t n, bool unknown_message) {
  if (!has_dot(name)) return 0;
  const char16_t* ext = fmt_get_extension(name);
  for (size_t i = 0; i < n; i++)
    if (ext_equal(ext, table[i].ext)) return table[i].code;
  if (unknown_message) printk("FMT_UNKNOWN");
  return 0;
}
}   // namespace

uint32_t fmt_get_type_by_ext(const char16_t* name) {
  return walk(name, TYPE_TABLE, sizeof TYPE_TABLE / sizeof TYPE_TABLE[0], true);
}

int fmt_get_media_class(const char16_t* name) {
  return static_cast<int>(walk(name, CLASS_TABLE, sizeof CLASS_TABLE / sizeof CLASS_TABLE[0], false));
}

// exts must end with a null pointer. 0 means accepted and -1 refused, the sense fmt_find expects
// from MW_FMT_ACCEPT_URL.
int fmt_accept_ext(const char16_t* name, const char16_t* const* exts) {
  if (!has_dot(name)) return -1;
  const char16_t* ext = fmt_get_extension(name);
  for (; *exts; exts++)
    if (ext_equal(ext, *exts)) return 0;
  return -1;
}

// fmt is a printk format with one string argument. The copy stops one unit short of the zeroed
// buffer, so a longer name is cut and still terminated.
void fmt_say_name(const char* fmt, const char16_t* name) {
  char16_t cut[FMT_URL_UNITS] = {};
  char text[FMT_URL_UNITS * 3] = {};
  mw_wstr_ncpy(cut, name, FMT_URL_UNITS - 1);
  mw_wstr_to_str(cut, text);
  printk(fmt, text);
}

// Asks the records in id order, so the one registered first wins when several accept the name.
// Answers 1 with *found set, or 0 with *found left alone.
int fmt_find(const char16_t* name, int kind, const mw_format_ops_t** found) {
  for (int32_t id = 0; id < mw_registry.formats.count; id++) {
    auto* f = static_cast<const mw_format_ops_t*>(mw_registry.formats.recs[id]);
    int k = f->func(MW_FMT_GET_KIND, 0);
    // kind is a bit mask. The -1 test must come first, because -1 has all bits set and would match
    // any kind.
    if (k == -1 || !(k & kind)) continue;
    if (f->func(MW_FMT_ACCEPT_URL, reinterpret_cast<uintptr_t>(name)) == 0) {
      *found = f;
      return 1;
    }
  }
  return 0;
}

// ---- format contexts ----

mw_format_ctx_t* mw_format_get_context() {
  // The lock covers the search and the claim, so two tasks cannot take the same slot. Clearing the
  // context can wait until after unl_cpu, since by then the slot belongs to this caller.
  loc_cpu();
  for (auto& c : g_contexts)
    if (!c.in_use) {
      c.in_use = 1;
      unl_cpu();
      c.ctx = mw_format_ctx_t{};
      return &c.ctx;
    }
  unl_cpu();
  printk("OUT OF FORMAT_CONTEXT");
  return nullptr;
}

// Marks the slot free without clearing it; the next mw_format_get_context does that. A pointer
// that is not a slot's context, null included, is logged and answered with -1.
int mw_format_rel_context(mw_format_ctx_t* ctx) {
  loc_cpu();
  for (auto& c : g_contexts)
    if (&c.ctx == ctx) {
      c.in_use = 0;
      unl_cpu();
      return 0;
    }
  unl_cpu();
  printk("format context release fail");
  return -1;
}

// ---- media information ----

int fmt_get_media_info(const mw_format_ops_t* fmt, void* info, int32_t stream_id, int32_t idx_stream_id) {
  if (!info) return 0;
  uint32_t type = *static_cast<uint32_t*>(info);
  info_view v = view_of(info);
  // A null record or an unknown media type counts as nothing to do and answers 0, not an error.
  if (!v.source) return 0;
  call_streams streams;
  bool bound = streams.bind(0, v.source, stream_id);
  if (bound && v.idx) bound = streams.bind(1, v.idx, idx_stream_id);
  if (!fmt || !bound) return -1;
  return run_get_info(fmt, info, type, 0);
}

// Takes info as a movie without reading its type word, and binds source and index to two separate
// contexts of the same stream. first is passed on to the split step and may be null to skip it.
int fmt_get_media_info_ex(const mw_format_ops_t* fmt, mw_movie_info_t* info, mw_movie_info_t* first,
                          int32_t stream_id) {
  if (!fmt || !info) return -1;
  call_streams streams;
  if (!streams.bind(0, &info->p_source, stream_id) || !streams.bind(1, &info->p_idx, stream_id)) return -1;
  return run_get_info(fmt, info, MW_MEDIA_MOVIE, reinterpret_cast<uintptr_t>(first));
}

// ---- time conversions ----

uint32_t fmt_video_frame_ticks(const mw_movie_info_t* r) {
  // The length of one frame in 90 kHz ticks, cut to a whole number: rate 30000 with scale 1001
  // gives 3003, while 24000 with 1001 gives 3753.75 and so 3753. A zero rate answers 0.
  return r->rate ? static_cast<uint32_t>(r->scale * 90000.0 / r->rate) : 0;
}

// The end of frame n, counted from 0, hence the n + 1. The fraction is kept until after the
// multiplication: at 24000/1001 frame 3 ends at 15015, where four times the cut 3753 would give
// 15012.
uint64_t fmt_video_frame_to_ticks(const mw_movie_info_t* r, uint32_t n) {
  return r->rate ? static_cast<uint64_t>((uint64_t{n} + 1) * (r->scale * 90000.0 / r->rate)) : 0;
}

uint64_t fmt_reorder_delay(const mw_movie_info_t* r) {
  // gop_m - 1 frames of delay: gop_m 3 at 3003 ticks gives 6006. Values 0, 1 and 0xFF of gop_m
  // mean no delay.
  if (!r || r->no_dts_offset || r->gop_m < 2 || r->gop_m == 0xFF || r->video_frame_ticks <= 0) return 0;
  return static_cast<uint64_t>((r->gop_m - 1) * r->video_frame_ticks);
}

uint64_t fmt_landed_time(const mw_movie_info_t* r) {
  // A picture time is the end of the picture's frame on the demuxer's line.
  uint64_t shift = fmt_reorder_delay(r) + static_cast<uint64_t>(r->video_frame_ticks);
  // 0 and all ones stand for no picture time. The last test keeps the unsigned subtraction from
  // going below vdts_off. With gop_m 3 and 3003 ticks the shift is 9009, so a video_pts of 12012
  // gives 3003 when vdts_off is 0.
  if (r->video_pts != 0 && r->video_pts != ~uint64_t{0} && r->video_pts >= r->vdts_off + shift)
    return r->video_pts - shift;
  // Without a usable picture time, the time follows from the frame count alone.
  return r->vdts_off + static_cast<uint64_t>(r->vno * r->video_frame_ticks);
}

uint32_t fmt_show_order_next(fmt_show_order* s, const mw_movie_info_t* r, bool key, double at, double D) {
  uint32_t type, level = 0;
  if (key || !s->keyed) {
    type = key ? FMT_FRM_IDR : FMT_FRM_I;
    s->keyed = true;
    s->key_at = s->latest = at;
    s->run = 0;
  } else if (at > s->latest + D / 2) {
    auto shown = static_cast<uint64_t>((at - s->key_at) / D + 0.5);
    type = r->gop_n && shown % r->gop_n == 0 ? FMT_FRM_I : FMT_FRM_P;
    s->latest = at;
    s->run = 0;
  } else {
    // The level by the GOP structure's depth (bits 5-7 less one).
    uint32_t M = r->gop_m, L = r->gop_struct / 32 >= 2 ? r->gop_struct / 32 - 1 : 1, q = M ? ++s->run % M : ++s->run;
    type = FMT_FRM_B;
    // q is the B picture's place in coding order after its anchor. With M 8 and L 3, q 1 is the
    // middle picture at level 1, q 2 and 5 are the middles of the two halves at level 2, and 3, 4,
    // 6 and 7 are level 3.
    level = L == 1 ? 1 : L == 2 ? (q == 1 ? 1 : 2) : q == 1 ? 1 : (q == 2 || q == 5) ? 2 : 3;
  }
  return type << 29 | level << 26;
}

int64_t fmt_audio_frames_to_ticks(const mw_movie_info_t* r, uint32_t n) {
  uint32_t rate = r->audio_rate;
  if (rate == 0) return 0;
  int32_t per;
  // Each large constant is a count times 90000: 1536, 2041 and 1024 in the default case. per is
  // cut to whole ticks before it is multiplied: at 48000 the default gives 1920, at 44100 it gives
  // 2089.
  switch (r->audio_format) {
    case 0x2000: per = static_cast<int32_t>(138240000u / rate); break;
    case 0x11: per = static_cast<int32_t>(183690000u / rate); break;
    case 1: {
      uint32_t bytes_per_tick = rate * 4 / 960;
      // bytes_per_tick is 0 for rates below 240, which would otherwise divide by zero. A rate of
      // 48000 gives 200 and so 450 ticks.
      per = bytes_per_tick ? static_cast<int32_t>(90000 / bytes_per_tick) : 0;
      break;
    }
    default: per = static_cast<int32_t>(92160000u / rate); break;
  }
  // Formed in 32 bits as the stored files' durations were.
  return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(n) * static_cast<uint32_t>(per)));
}

// t, in 90 kHz ticks, supplies the high part of the time and the 32-bit counter the exact low
// part; both must lie in the same 2^32 span once base is added. With base 0, rate 48000 and t
// 36000000, the estimate is 4915200000. A counter of 620232960 replaces its low 32 bits, giving
// 4915200256 and the answer 36000001.
uint64_t fmt_audio_clock_ticks(uint32_t t, uint32_t base, uint32_t counter, uint32_t rate) {
  printk("REC_CALC: %d %d %d %d", t, base, counter, rate);
  double x = rate == 44100 ? 11289600.0 : 12288000.0;
  auto T = static_cast<uint64_t>(t * x / 90000.0);
  uint64_t v = T + base;
  v = (v & ~uint64_t{0xFFFFFFFF}) | counter;
  v -= base;
  return static_cast<uint64_t>(static_cast<double>(v) * 90000.0 / x);
}

uint32_t fmt_fit_size(uint32_t p, uint32_t q, uint32_t unit, uint32_t s) {
  uint32_t k = s >> 8;
  // Returning here also keeps k from being 0 in the remainder below.
  if (s <= 256) return 1;
  // Up to p, a divisor of p is kept and the rest become p: with p 32, k 8 stays 8 and k 10 gives
  // 32.
  if (k <= p) return p % k == 0 ? k : p;
  if (3 * q / 5 > k) return q;
  if (k < unit) return unit;
  // Goes to the next multiple above k, even when k is one already: with unit 512, both 1024 and
  // 1300 give 1536. A zero unit leaves k as it is.
  return unit ? (k / unit + 1) * unit : k;
}

// The type in the low three bits of desc[3] decides first. After that desc[0] gives class 1 when
// it is 0x7fffffff or negative, except for -1, which is class 0 and so must be tested before the
// sign.
int fmt_desc_classify(const uint32_t desc[4]) {
  uint32_t type = desc[3] & 7;
  if (type == 5 || type == 6) return 2;
  auto f = static_cast<int32_t>(desc[0]);
  if (f == -1) return 0;
  if (desc[0] == 0x7fffffff || f < 0) return 1;
  return 0;
}

// addr is cut to 32 bits, so a negative answer from a peek must be caught before this call.
uint32_t* fmt_desc_at(int64_t addr) { return static_cast<uint32_t*>(dram_ptr(static_cast<uint32_t>(addr))); }

// Looks ahead in the queue without consuming anything. bound limits how many descriptors are
// looked at, 0 meaning no limit, and want_class matters for video alone. *peek_fail is set on a
// failed peek but not cleared otherwise, so the caller must initialise it.
uint32_t* fmt_next_desc(const fmt_iav_ref& o, uint32_t bound, bool video, uint32_t want_class, const uint32_t* after,
                        bool* peek_fail) {
  int avail = iavobj_check_avail_desc(o.id);
  for (int k = 1; k <= avail && (bound == 0 || uint32_t(k) <= bound); k++) {
    int64_t at = iavobj_peek_next_frame(o.id, static_cast<uint32_t>(k));
    if (at < 0) {
      if (peek_fail) *peek_fail = true;
      return nullptr;
    }
    uint32_t* d = fmt_desc_at(at);
    // Until after is met, descriptors are passed over, after itself included. If it is no longer
    // in the range searched, the answer is null.
    if (after) {
      if (d == after) after = nullptr;
      continue;
    }
    if (d[0] == BITS_INFO_CONSUMED) continue;
    if (video && static_cast<uint32_t>(fmt_desc_classify(d)) != want_class) continue;
    return d;
  }
  return nullptr;
}

// A drive letter in the url wins and is made upper case, so "c:" gives 'C'. Without one the active
// slot is used, slot 1 giving 'B', and a negative slot answers 0.
uint32_t fmt_movie_drive(const mw_movie_info_t* r) {
  char16_t c = r->url[0];
  if (r->url[1] == u':' && ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')))
    return static_cast<uint32_t>(c >= u'a' ? c - 0x20 : c);
  int slot = mw_get_active_slot();
  return slot < 0 ? 0 : static_cast<uint32_t>('A' + slot);
}

int fmt_set_image_param(uint32_t cmd, const mw_format_ops_t* fmt, uint32_t value) {
  mw_format_ctx_t* ctx = mw_format_get_context();
  if (!ctx || !fmt) return -1;
  ctx->media_type = MW_MEDIA_IMAGE;
  // set takes the address of a word that holds the context pointer, not the context itself, so a
  // local word is passed.
  mw_format_ctx_t* word = ctx;
  int r = fmt->set(reinterpret_cast<uintptr_t>(&word), cmd, value);
  mw_format_rel_context(ctx);
  return r;
}

// The records mw_init registers, in their fixed order (ids by position), then the EXIF and AVI
// editors it registers apart.
const mw_format_ops_t* const mw_format_recs[MW_FORMAT_RECS] = {
    &fmt_dummymux_rec, &fmt_mp4mux_rec,   &fmt_movmux_rec,    &fmt_custommux_rec, &fmt_exifmux_rec,
    &fmt_avimux_rec,   &fmt_isodemux_rec, &fmt_exifdemux_rec, &fmt_ac3demux_rec,  &fmt_aacdemux_rec,
    &fmt_mp3demux_rec, &fmt_wavdemux_rec, &fmt_avidemux_rec,  &fmt_isoeditor_rec};

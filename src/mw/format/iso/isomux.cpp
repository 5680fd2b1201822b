// The ISO muxer core: shared settings, instances, open (index file sized for the whole recording,
// opening header), process (samples straight from the encoder's rings into the media data, the
// sample tables in memory and spilled to the index file with a snapshot at every group of pictures)
// and close (tables spilled, movie box written in front of the media data).
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "isomux.h"
#include "msmp4mux.h"
#include "src/drivers/soc/calendar.h"
#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/format/fmt_h264.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

fmt_isomux_settings_t fmt_isomux_settings;

namespace {

fmt_isomux_settings_t& S = fmt_isomux_settings;
constexpr uint32_t MAC_EPOCH_OFFSET = 2082844800u;
constexpr uint32_t WORK_BYTES = 64 * 1024;
constexpr uint32_t WORK_MAX = 256 * 1024;
constexpr int NAL_MAX = 32;
constexpr int ISOMUX_LONE_FIELD = 1;   // process_video: a first field dropped, nothing written

struct lock_t {
  lock_t() { loc_mtx(S.mutex); }
  ~lock_t() { unl_mtx(S.mutex); }
};

uint32_t flavour_bit(uint32_t type) {
  switch (type) {
    case ISOMUX_MSMP4: return 0x1;
    case ISOMUX_MOV: return 0x4;
    case ISOMUX_MP4: return 0x2;
    case ISOMUX_3GP: return 0x8;
    default: return 0;
  }
}
const char* flavour_name(uint32_t type) {
  switch (type) {
    case ISOMUX_MSMP4: return "msmp4mux";
    case ISOMUX_MOV: return "movmux";
    case ISOMUX_3GP: return "3gpmux";
    default: return "mp4mux";
  }
}

void be32_at(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void le32_at(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

fmt_handle_t idx_handle(const mw_movie_info_t* r) { return r->p_idx.handle ? *r->p_idx.handle : nullptr; }
fmt_handle_t out_handle(const mw_movie_info_t* r) { return r->p_source.handle ? *r->p_source.handle : nullptr; }

void free_buffers(ctx_fmt_isomux_t* x) {
  if (x->mem_own && x->mem_raw) mw_mpl_rel(1, x->mem_raw);
  if (x->work_raw) mw_mpl_rel(x->work_pool, x->work_raw);
  x->mem = nullptr;
  x->mem_raw = 0;
  x->mem_own = 0;
  x->work = nullptr;
  x->work_raw = 0;
}

void release(ctx_fmt_isomux_t* x) {
  free_buffers(x);
  uint16_t id = x->id;
  memset(x, 0, sizeof *x);
  x->id = id;
}

// ---- the index file ----

int idx_write(mw_movie_info_t* r, uint32_t pos, uint32_t n, const void* data) {
  if (n == 0) return 0;
  int e = fmt_idxfile_write(pos, n, data, idx_handle(r), r->p_idx.ops);
  return e < 0 ? e : 0;
}

// The first snapshot goes to copy 0, whose first word the index stores' recovery check reads: a
// cut while the second is written must still leave a recording the check finds.
int write_snapshot(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  isomux_snap_movie_t m;
  isomux_snap_inst_t i;
  fmt_isomux_snap_fill(x, r, &m, &i);
  uint32_t copy = x->snap_seq++ & 1;
  if (idx_write(r, ISOMUX_SLOT_MOVIE + copy * ISOMUX_SNAP_MOVIE_BYTES, sizeof m, &m) != 0) return -1;
  if (idx_write(r, ISOMUX_SLOT_INST + copy * ISOMUX_SNAP_INST_BYTES, sizeof i, &i) != 0) return -1;
  return 0;
}

int out_flush(ctx_fmt_isomux_t* x, mw_movie_info_t* r);
int64_t out_pos(ctx_fmt_isomux_t* x, mw_movie_info_t* r);

// Writes every table block gathered in memory since the last spill at its region's write position,
// then the snapshot pair, then flushes the store. The samples the tables name are written first.
int spill(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  if (out_flush(x, r) != 0) {
    printk("fmt_isomux_process(): Detect write error.");
    r->error = 1;
    return -1;
  }
  struct part {
    int region;
    uint32_t mem, bytes;
  };
  const part parts[] = {
      {ISO_R_VSIZE, ISOMUX_MEM_VSIZE, 4 * x->mem_v},
      {ISO_R_VOFF, ISOMUX_MEM_VOFF, 4 * x->mem_v},
      {ISO_R_CTTS, ISOMUX_MEM_CTTS, 8 * x->mem_v},
      {ISO_R_SYNC, ISOMUX_MEM_SYNC, 4 * x->mem_sync},
      {ISO_R_ASIZE, ISOMUX_MEM_ASIZE, 4 * x->mem_a},
      {ISO_R_AOFF, ISOMUX_MEM_AOFF, 4 * x->mem_a},
      {ISO_R_MISC, ISOMUX_MEM_MISC, 4 * x->mem_misc[0]},
      {ISO_R_MISC + 1, ISOMUX_MEM_MISC + 2048, 4 * x->mem_misc[0]},
      {ISO_R_MISC + 2, ISOMUX_MEM_MISC + 4096, 4 * x->mem_misc[1]},
      {ISO_R_MISC + 3, ISOMUX_MEM_MISC + 6144, 4 * x->mem_misc[1]},
  };
  for (const part& p : parts) {
    uint32_t end = p.region + 1 < ISO_REGIONS ? x->region[p.region + 1] : x->region_end;
    if (p.bytes && x->wpos[p.region] + p.bytes > end) {
      printk("fmt_isomux_process(): INDEX_BUFFER is not big enough!!!");
      return -1;
    }
    if (idx_write(r, x->wpos[p.region], p.bytes, x->mem + p.mem) != 0) {
      printk("fmt_isomux_process(): Detect index write error.");
      r->error = 1;
      return -1;
    }
  }
  for (const part& p : parts) x->wpos[p.region] += p.bytes;
  x->mem_v = x->mem_a = x->mem_sync = 0;
  x->mem_misc[0] = x->mem_misc[1] = 0;
  x->tables_in_index = 1;
  isomux_spill_state& k = x->spills[x->spill_count++ % ISOMUX_SPILLS_KEPT];
  k.video = x->video_frames;
  k.audio = x->audio_frames;
  k.sync = x->sync_count;
  k.last_i = x->last_i;
  k.end = static_cast<uint64_t>(out_pos(x, r));
  memcpy(k.misc, x->misc_frames, sizeof k.misc);
  memcpy(k.wpos, x->wpos, sizeof k.wpos);
  if (write_snapshot(x, r) != 0) {
    printk("fmt_isomux_process(): Detect index write error.");
    r->error = 1;
    return -1;
  }
  if (r->p_idx.ops->func) r->p_idx.ops->func(MW_STREAM_SPECIAL + 0x10, reinterpret_cast<uintptr_t>(idx_handle(r)));
  return 0;
}

// ---- samples ----

// Descriptors of the file's video and sound objects that their encoders wrote over unread.
uint32_t overruns(const mw_movie_info_t* r) {
  uint32_t n = 0;
  for (int32_t id : {r->video_obj.id, r->audio_obj.id})
    if (const iav_obj_t* o = id > 0 ? iavobj_get(id) : nullptr) n += o->overruns;
  return n;
}

struct ring {
  const uint8_t* base;
  uint32_t len;
  uint32_t at;   // offset of the frame's first byte in the ring
  uint8_t byte(uint32_t k) const { return base[(uint64_t{at} + k) % len]; }
  const uint8_t* ptr(uint32_t k) const { return base + (uint64_t{at} + k) % len; }
};

bool ring_of(const fmt_iav_ref& o, const uint32_t* d, ring* g) {
  uint32_t size = d[3] >> 8, start = d[2];
  if (o.limit <= o.base || start < o.base || start >= o.limit || size > o.limit - o.base) return false;
  g->base = static_cast<const uint8_t*>(dram_ptr(o.base));
  g->len = o.limit - o.base;
  g->at = start - o.base;
  return true;
}

// The samples of one process call reach the file in pieces as large as the work buffer: the file
// system updates the directory entry and the card takes a command of its own for every write,
// whatever its length, so writing each length word and unit apart cost far more than the bytes.
// The position is read from the stream once per call and counted from there; everything gathered
// is written before the call returns and before the index records where the samples lie.
int64_t out_pos(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  if (!x->gather_on) {
    x->gather_at = r->p_source.ops->getpos(out_handle(r));
    x->gather_used = 0;
    x->gather_on = 1;
  }
  return x->gather_at + x->gather_used;
}

// Writes n bytes at the gathered position and moves it past them.
int out_put(ctx_fmt_isomux_t* x, mw_movie_info_t* r, const uint8_t* p, uint32_t n) {
  int got = r->p_source.ops->write(out_handle(r), static_cast<int32_t>(n), p);
  if (got != static_cast<int>(n)) {
    printk("fmt_write_stream(): detect writing error, size %x, r %x", n, got);
    x->gather_on = 0;
    return -1;
  }
  x->gather_at += n;
  return 0;
}

int out_flush(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  uint32_t n = x->gather_used;
  if (n == 0) return 0;
  x->gather_used = 0;
  return out_put(x, r, x->work, n);
}

int out_bytes(ctx_fmt_isomux_t* x, mw_movie_info_t* r, const uint8_t* p, uint32_t n) {
  out_pos(x, r);
  if (n > x->work_size - x->gather_used && out_flush(x, r) != 0) return -1;
  if (n >= x->work_size) return out_put(x, r, p, n);
  memcpy(x->work + x->gather_used, p, n);
  x->gather_used += n;
  return 0;
}

int out_be(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uint32_t v, uint32_t n) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return out_bytes(x, r, b + 4 - n, n);
}

int out_zeros(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uint32_t n) {
  static const uint8_t zero[4] = {};
  return out_bytes(x, r, zero, n);
}

int out_ring(ctx_fmt_isomux_t* x, mw_movie_info_t* r, const ring& g, uint32_t from, uint32_t n) {
  if (n == 0) return 0;
  const uint8_t* p = g.ptr(from);
  auto to_end = static_cast<uint32_t>(g.base + g.len - p);
  if (n <= to_end) return out_bytes(x, r, p, n);
  return out_bytes(x, r, p, to_end) != 0 ? -1 : out_bytes(x, r, g.base, n - to_end);
}

struct nal_span {
  uint32_t start, len;   // payload (after the start code) within the frame
  uint8_t type;
};

// The units of an Annex B frame: each begins after a 3- or 4-byte start code and ends before the
// next one (zero bytes before a start code belong to it, not to the unit).
int split_units(const ring& g, uint32_t size, nal_span* out, int max) {
  int n = 0;
  uint32_t i = 0, zeros = 0;
  int64_t cur = -1;
  for (; i < size; i++) {
    uint8_t b = g.byte(i);
    if (b == 1 && zeros >= 2) {
      if (cur >= 0 && n < max) {
        uint32_t end = i - (zeros >= 3 ? 3 : zeros) - (zeros > 3 ? zeros - 3 : 0);
        out[n - 1].len = end - out[n - 1].start;
      }
      if (n == max) break;
      out[n].start = i + 1;
      out[n].len = 0;
      out[n].type = i + 1 < size ? g.byte(i + 1) & 0x1F : 0;
      n++;
      cur = i + 1;
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (n > 0 && out[n - 1].len == 0) out[n - 1].len = size - out[n - 1].start;
  if (n == max && i < size) out[n - 1].len = size - out[n - 1].start;   // the rest as one unit
  return n;
}

// The sequence parameter set of a unit (without start code) parsed into *out.
bool parse_sps_unit(const uint8_t* unit, uint32_t len, fmt_sps_t* out) {
  uint8_t buf[4 + 2 * ISOMUX_PS_MAX] = {0, 0, 0, 1};
  if (len > 2 * ISOMUX_PS_MAX) return false;
  memcpy(buf + 4, unit, len);
  fmt_pps_t pps{};
  fmt_slice_t slice{};
  uint32_t aud = 0;
  *out = fmt_sps_t{};
  fmt_h264_parse_header(buf, len + 4, out, &pps, &slice, &aud);
  return out->parsed == 1;
}

uint32_t bits_at(const uint8_t* p, uint32_t bit) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 32; i++, bit++) v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
  return v;
}
void put_bits_at(uint8_t* p, uint32_t bit, uint32_t v) {
  for (int i = 31; i >= 0; i--, bit++) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    p[bit / 8] = static_cast<uint8_t>(((v >> i) & 1u) ? p[bit / 8] | m : p[bit / 8] & ~m);
  }
}

// The recording's own picture timing in the parameter set the movie box carries (frame duration 2
// in the movie record): num_units_in_tick and time_scale rewritten. The words are changed in the
// unescaped set, which is then escaped again: written over the escaped bytes, as a bit writer in
// place would, 31 zero bits and a one read as a start code and the set no longer parses. The
// rewrite is kept only when the new set parses to the old one but for the two words.
bool patch_sps_timing(uint8_t* sps, uint32_t* len, uint32_t num_units, uint32_t time_scale) {
  fmt_sps_t before;
  if (*len < 2 || !parse_sps_unit(sps, *len, &before) || !before.timing_info_present_flag) return false;
  uint8_t rbsp[ISOMUX_PS_MAX];
  int32_t un = fmt_h264_unescape(sps + 1, *len - 1, rbsp, ISOMUX_PS_MAX);
  if (un < 0) return false;
  uint32_t n = static_cast<uint32_t>(un);
  for (uint32_t bit = 0; bit + 64 <= 8 * n; bit++) {
    if (bits_at(rbsp, bit) != before.num_units_in_tick || bits_at(rbsp, bit + 32) != before.time_scale) continue;
    uint8_t patched[ISOMUX_PS_MAX];
    memcpy(patched, rbsp, n);
    put_bits_at(patched, bit, num_units);
    put_bits_at(patched, bit + 32, time_scale);
    uint8_t out[2 * ISOMUX_PS_MAX];
    out[0] = sps[0];
    int32_t esc = fmt_h264_escape(patched, n, out + 1, sizeof out - 1);
    if (esc < 0) continue;
    uint32_t m = static_cast<uint32_t>(esc) + 1;
    fmt_sps_t after;
    if (m > ISOMUX_PS_MAX || !parse_sps_unit(out, m, &after)) continue;
    if (after.num_units_in_tick != num_units || after.time_scale != time_scale) continue;
    after.num_units_in_tick = before.num_units_in_tick;
    after.time_scale = before.time_scale;
    if (memcmp(&after, &before, sizeof after) != 0) continue;
    memcpy(sps, out, m);
    *len = m;
    return true;
  }
  return false;
}

void take_ps(ctx_fmt_isomux_t* x, const mw_movie_info_t* r, const ring& g, const nal_span& u) {
  bool sps = u.type == 7;
  uint32_t& len = sps ? x->sps_len : x->pps_len;
  uint8_t* buf = sps ? x->sps : x->pps;
  if (len || u.len == 0 || u.len > ISOMUX_PS_MAX) return;
  for (uint32_t k = 0; k < u.len; k++) buf[k] = g.byte(u.start + k);
  len = u.len;
  if (sps && r->scale == ISOMUX_SPS_PATCH_SCALE && !patch_sps_timing(buf, &len, 1, 0x37))
    printk("fmt_isomux_process(): the SPS carries no timing to patch");
}

// One video sample in length-prefixed form; answers the bytes written or a negative value.
int64_t write_video_sample(ctx_fmt_isomux_t* x, mw_movie_info_t* r, const uint32_t* d) {
  ring g;
  uint32_t size = d[3] >> 8;
  if (!ring_of(r->video_obj, d, &g)) return -1;
  nal_span u[NAL_MAX];
  int n = split_units(g, size, u, NAL_MAX);
  int last = -1;
  uint32_t total = 0;
  for (int k = 0; k < n; k++) {
    if (u[k].type == 7 || u[k].type == 8) {
      take_ps(x, r, g, u[k]);
      continue;
    }
    if (u[k].len == 0) continue;
    last = k;
    total += 4 + u[k].len;
  }
  if (last < 0) return -1;
  uint32_t pad = (x->padding & ISOMUX_PAD_VIDEO) ? (4 - total % 4) % 4 : 0;
  for (int k = 0; k <= last; k++) {
    if (u[k].type == 7 || u[k].type == 8 || u[k].len == 0) continue;
    uint32_t len = u[k].len + (k == last ? pad : 0);
    if (out_be(x, r, len, 4) != 0) return -1;
    if (out_ring(x, r, g, u[k].start, u[k].len) != 0) return -1;
  }
  if (pad && out_zeros(x, r, pad) != 0) return -1;
  return total + pad;
}

int64_t write_audio_sample(ctx_fmt_isomux_t* x, mw_movie_info_t* r, const uint32_t* d) {
  ring g;
  uint32_t size = d[3] >> 8;
  if (!ring_of(r->audio_obj, d, &g)) return -1;
  // A frame that still carries its ADTS header is stored without it: the track's description
  // already holds the configuration, and players take the header for audio data.
  uint32_t skip = 0;
  if (r->audio_format == 0xFF && size > 7 && g.byte(0) == 0xFF && (g.byte(1) & 0xF6) == 0xF0)
    skip = (g.byte(1) & 1) ? 7 : 9;
  if (skip >= size) return -1;
  uint32_t n = size - skip;
  if (out_ring(x, r, g, skip, n) != 0) return -1;
  uint32_t pad = (x->padding & ISOMUX_PAD_AUDIO) ? (4 - n % 4) % 4 : 0;
  if (pad && out_zeros(x, r, pad) != 0) return -1;
  return n + pad;
}

}   // namespace

int fmt_isomux_init(uint32_t type) {
  uint32_t bit = flavour_bit(type);
  if (!bit) {
    printk("ISOMUX: Unknown type, return -1.");
    return -1;
  }
  if (!S.initialised) {
    T_CMTX cm{TA_INHERIT, 0};
    ER_ID m = acre_mtx(&cm);
    if (m <= 0) {
      printk("QUVO Isomux can't create mutex");
      return -1;
    }
    uintptr_t addr = 0, block = MW_MPL_PLAIN;
    if (mw_mpl_get(1, &addr, &block, sizeof(ctx_fmt_isomux_t) * ISOMUX_INSTANCES) != 0 || !addr) {
      printk("FMT_ISO: allocate context fail");
      del_mtx(m);
      return -1;
    }
    memset(&S, 0, sizeof S);
    S.mutex = m;
    S.instances = reinterpret_cast<ctx_fmt_isomux_t*>(addr);
    memset(S.instances, 0, sizeof(ctx_fmt_isomux_t) * ISOMUX_INSTANCES);
    for (int i = 0; i < ISOMUX_INSTANCES; i++) S.instances[i].id = static_cast<uint16_t>(i);
    S.max_instances = ISOMUX_INSTANCES;
    S.maker_option = 1;
    S.udta_limit = 256;
    S.padding = ISOMUX_PAD_VIDEO;
    S.misc_kind = 1;
    S.time_scale = 90000;
    S.initialised = 1;
  } else if (S.flavours & bit) {
    printk("QUVO %s was inited before", flavour_name(type));
    return -1;
  }
  S.flavours |= bit;
  return 0;
}

int fmt_isomux_set(uintptr_t ctx, uint32_t cmd, uintptr_t value) {
  if (!S.initialised) return -1;
  lock_t l;
  auto v = static_cast<uint32_t>(value);
  if (ctx) {
    auto* fc = reinterpret_cast<mw_format_ctx_t*>(ctx);
    auto* x = static_cast<ctx_fmt_isomux_t*>(fc->instance);
    if (!x || !x->in_use) return -1;
    switch (cmd) {
      case ISOMUX_SET_END_AT_GOP: x->end_at_gop = v & 0xFF; return 0;
      case ISOMUX_SET_CUT_LAST: x->cut_last_ms = v & 0xFFFF; return 0;
      case ISOMUX_SET_APERTURE:
        for (int t : {ISO_TAG_TAPT, ISO_TAG_PASP, ISO_TAG_CLAP}) x->own_tags[t].enabled = v != 0;
        return 0;
      default: return -1;
    }
  }
  switch (cmd) {
    case ISOMUX_SET_END_AT_GOP: S.end_at_gop = v & 0xFF; return 0;
    case ISOMUX_SET_CUT_LAST: S.cut_last_ms = v & 0xFFFF; return 0;
    case ISOMUX_SET_MAKER:
      S.maker_option = (v >> 16) & 0xFF;
      S.maker_ext = v & 0xFF;
      return 0;
    case ISOMUX_SET_UDTA_LIMIT:
      // Entries already added must still fit: a smaller box would be written over what follows it.
      if (!fmt_isomux_udta_fits(v & 0xFFFF, S.udta_total)) {
        printk("fmt_isomux_set(): udta size %u cannot hold the %u bytes of udta set", v & 0xFFFF, S.udta_total);
        return -1;
      }
      S.udta_limit = v & 0xFFFF;
      return 0;
    case ISOMUX_SET_MSMP4:
      S.msmp4_opt[0] = (v >> 16) & 0xFF;
      S.msmp4_opt[1] = v & 0xFF;
      return 0;
    case ISOMUX_SET_THUMB: S.thumb_size = v; return 0;
    case ISOMUX_SET_PADDING: S.padding = v & 0xFF; return 0;
    case ISOMUX_SET_MISC_KIND: S.misc_kind = v & 0xFF; return 0;
    case ISOMUX_SET_TIME_SCALE:
      if (v == 0) return -1;
      S.time_scale = v;
      return 0;
    case ISOMUX_SET_APERTURE:
      for (int t : {ISO_TAG_TAPT, ISO_TAG_PASP, ISO_TAG_CLAP})
        isomux_box_tag_mov[t].enabled = isomux_box_tag_mp4[t].enabled = v != 0;
      return 0;
    case ISOMUX_SET_TAG_ON:
    case ISOMUX_SET_TAG_OFF: {
      auto* req = reinterpret_cast<const uint32_t*>(value);
      if (!req || req[0] != 0x76 || req[1] >= ISO_TAGS) return -1;
      uint32_t t = req[1];
      bool enable = cmd == ISOMUX_SET_TAG_ON;
      isomux_box_tag* tables[2] = {isomux_box_tag_mov, isomux_box_tag_mp4};
      const char* names[2] = {"mov", "mp4"};
      for (int k = 0; k < 2; k++) {
        if (tables[k][t].flags & ISO_TAG_MANDATORY) {
          printk(enable ? "isomux: Tag %u is mandatory for %s header, enabled already."
                        : "isomux: Tag %u is mandatory for %s header, cannot be disabled.",
                 t, names[k]);
          return -1;
        }
        tables[k][t].enabled = enable;
      }
      return 0;
    }
    case ISOMUX_SET_UDTA_ADD: {
      auto* req = reinterpret_cast<const isomux_udta_req*>(value);
      if (!req) return -1;
      for (isomux_udta_entry& e : S.udta) {
        if (e.used) {
          if (e.fourcc == req->fourcc) return 0;
          continue;
        }
        if (8 + S.udta_total + req->size + 8 > S.udta_limit) {
          printk("fmt_isomux_set(): Total udta size cannot exceed %d bytes", S.udta_limit);
          return -1;
        }
        e = isomux_udta_entry{};
        if (req->data && req->size) {
          uintptr_t addr = 0, raw = 0;
          if (mw_mpl_get(1, &addr, &raw, req->size) != 0) {
            printk("fmt_isomux_get_mpl() cannot get mpl");
            printk("fmt_isomux_set(): cannot get mpl, run out of memory?");
            return -1;
          }
          e.data = reinterpret_cast<uint8_t*>(addr);
          e.raw = raw;
          memcpy(e.data, req->data, req->size);
        }
        e.used = 1;
        e.fourcc = req->fourcc;
        e.size = req->size;
        S.udta_total += req->size + 8;
        return 0;
      }
      return 0;
    }
    case ISOMUX_SET_UDTA_DEL:
      for (isomux_udta_entry& e : S.udta)
        if (e.used && e.fourcc == v) {
          if (e.raw) mw_mpl_rel(1, e.raw);
          S.udta_total -= e.size + 8;
          e = isomux_udta_entry{};
          return 0;
        }
      return -1;
    default: return -1;
  }
}

int fmt_isomux_get(uintptr_t ctx, uint32_t, uintptr_t) {
  if (ctx && S.initialised) {
    lock_t l;
  }
  return -1;
}

int fmt_isomux_check_tracks(uint32_t type, mw_movie_info_t* r, const char* who) {
  if (type == ISOMUX_MSMP4 && fmt_msmp4mux_check(r, who) != 0) return -1;
  if (r->audio_format != 0 && r->audio_format != 0xFF && r->audio_format != 1 && r->audio_format != 0x11) {
    printk("%s: audio format 0x%x is not written by this muxer", who, r->audio_format);
    return -1;
  }
  return 0;
}

void fmt_isomux_take_settings(ctx_fmt_isomux_t* x, uint32_t type) {
  x->type = type;
  x->end_at_gop = S.end_at_gop;
  x->padding = S.padding;
  x->maker_option = S.maker_option;
  x->maker_ext = S.maker_ext;
  x->maker_size = S.maker_option ? 128 : S.maker_ext ? 40 : 36;
  x->udta_limit = S.udta_limit;
  x->thumb_size = S.thumb_size;
  x->cut_last_ms = S.cut_last_ms;
  x->misc_kind = S.misc_kind;
  x->time_scale = S.time_scale ? S.time_scale : 90000;
  memcpy(x->own_tags, type == ISOMUX_MOV ? isomux_box_tag_mov : isomux_box_tag_mp4, sizeof x->own_tags);
  x->tags = x->own_tags;
}

int fmt_isomux_open(mw_format_ctx_t* ctx, uint32_t type) {
  if (!ctx || !ctx->info || !S.initialised || ctx->media_type != MW_MEDIA_MOVIE) return -1;
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  ctx_fmt_isomux_t* x = nullptr;
  {
    lock_t l;
    for (int i = 0; i < S.max_instances && !x; i++)
      if (!S.instances[i].in_use) x = &S.instances[i];
    if (!x) {
      printk("QUVO isomux has too many instances");
      return -1;
    }
    release(x);
    x->in_use = 1;
    fmt_isomux_take_settings(x, type);
  }
  ctx->instance = x;
  auto fail = [&](int code) {
    lock_t l;
    release(x);
    ctx->instance = nullptr;
    return code;
  };
  if (r->misc_count > ISOMUX_MISC_MAX) {
    printk("fmt_isomux_process(): INDEX_BUFFER is not big enough!!!");
    return fail(-1);
  }
  for (int i = 0; i < r->misc_count; i++)
    if (r->misc[i].ticks == 0) return fail(-1);
  if (!r->rate || !r->scale || !r->video_bitrate || !r->p_source.ops || !out_handle(r)) return fail(-1);
  if (fmt_isomux_check_tracks(type, r, type == ISOMUX_MSMP4 ? "fmt_msmp4mux_open()" : "fmt_isomux_open()") != 0)
    return fail(-1);
  fmt_mux_reset_timing(r);
  r->video_pts = 0;
  if (r->audio_format) r->audio_pts = 0;
  for (int i = 0; i < r->misc_count; i++) r->misc[i].pts = 0;
  r->enc_pts_last = r->enc_pts_first = r->enc_pts_cur = 0;
  r->frame_counter = 0;
  // The file's own times begin at 0; where it begins on the recording's time line goes into its
  // edit lists.
  x->start_time = r->vdts_off;
  x->audio_start = r->audio_format ? r->audio_pts_base : 0;
  if (r->clock_ratio == 0) r->clock_ratio = 1.0;
  uint32_t samples = r->frmsz_a ? r->frmsz_a : 1024;
  if (r->audio_format && !r->frmsz_a) r->frmsz_a = 1024;
  x->video_ticks = 90000.0 * r->scale / r->rate;
  x->audio_ticks = r->audio_format && r->audio_rate ? 90000.0 * samples / r->audio_rate : 1.0;
  r->video_frame_ticks = x->video_ticks;
  r->audio_chunk_ticks = x->audio_ticks;

  calendar_time cal{};
  if (QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&cal), 0) == 0) {
    snprintf(r->creation_date, sizeof r->creation_date, "%.4d-%.2d-%.2d", static_cast<int>(cal.year),
             static_cast<int>(cal.mon + 1), static_cast<int>(cal.mday));
    x->creation_time = calendar_mktime(&cal) + MAC_EPOCH_OFFSET;
  }
  x->modification_time = x->creation_time;

  double speed = r->speed > 0 ? r->speed : 1.0;
  auto d = static_cast<uint32_t>(r->scale / speed);
  if (d == 0) d = 1;
  uint32_t V = (r->rate + r->scale / 2) / d;
  uint32_t A = r->audio_format ? (r->audio_rate + samples / 2) / samples : 0;
  uint32_t gi = uint32_t{r->gop_n} * r->idr_interval;
  uint32_t Y = gi != 0 && gi <= V ? V / gi + 1 : 1;
  uint32_t f = r->pic_per_frame > 1 ? 2 : 1;
  uint32_t X[ISOMUX_MISC_MAX] = {0, 0}, Xsum = 0;
  for (int i = 0; i < r->misc_count; i++) {
    X[i] = (90000 + r->misc[i].ticks - 1) / r->misc[i].ticks;
    Xsum += X[i];
  }
  uint32_t B = (V * (2 * f + 2) + 2 * A + 2 * Xsum + Y) * 4;

  int F = mw_get_free_space(fmt_movie_drive(r));
  if (F <= 0) {
    printk("No card?");
    return fail(-1);
  }
  uint32_t per_s = r->video_bitrate / 8192 ? r->video_bitrate / 8192 : 1;
  uint32_t limit = r->limit & 0x7FFFFFFFu;
  uint32_t Sd;
  if (limit == 0) {
    printk("fmt_isomux_open(): p_movie->limit==0. Calculate the duration by freespace.");
    Sd = static_cast<uint32_t>(F) / per_s;
  } else {
    Sd = (limit < static_cast<uint32_t>(F) ? limit : static_cast<uint32_t>(F)) / per_s;
  }
  // A file with a duration limit never runs past it (nor a second stream past its main stream's):
  // its index is planned for that (and the five seconds the index keeps in reserve), not for the
  // whole free space, which at a low rate on a large card means hours of tables to size, and to keep
  // in reserve on the card, at every open.
  uint32_t bound = r->time_limit_s ? r->time_limit_s : r->plan_s;
  if (bound && bound + 5 < Sd) Sd = bound + 5;
  Sd += Sd / 8;
  uint64_t fl = uint64_t{Sd} * r->rate / d;
  if (fl == 0) {
    printk("ISOMUX: max_vcfno=%d", 0);
    return fail(-1);
  }
  x->frame_limit = static_cast<uint32_t>(fl);
  uint64_t want64 = uint64_t{Sd} * B + 4096u * r->misc_count + 14336;
  auto want = static_cast<uint32_t>(want64 > 0x7FFFFFFF ? 0x7FFFFFFF : want64);
  uint32_t G = 0;
  if (fmt_idxfile_open(r, want, &G) != 0) {
    printk("ISOMUX: Index buffer too small: %d", 0);
    return fail(-1);
  }
  auto close_index = [&] { r->p_idx.ops->close(idx_handle(r)); };
  if (G <= (2u * r->misc_count + 7) * 2048) {
    printk("ISOMUX: Index buffer too small: %d", static_cast<int>(G));
    close_index();
    return fail(-1);
  }
  uint32_t P = (G - 4096u * r->misc_count - 14336) / B;
  if (P < 5) {
    printk("ISOMUX: Duration too small: %d", static_cast<int>(P));
    close_index();
    return fail(-1);
  }
  if (r->p_source.ops->open(out_handle(r), r->url, u"w") != 0) {
    printk("fmt_isomux_open() cannot open file %s", "movie");
    close_index();
    return fail(-1);
  }
  // Regions for P seconds from 4096, each on a 2 KB boundary.
  const uint64_t sizes[ISO_R_MISC] = {
      uint64_t{P} * A * 4, uint64_t{P} * A * 4, uint64_t{P} * V * 4,
      uint64_t{P} * V * 4, uint64_t{P} * Y * 4, uint64_t{P} * V * f * 8,
  };
  uint64_t at = ISOMUX_REGION_BASE;
  for (int k = 0; k < ISO_R_MISC; k++) {
    x->region[k] = static_cast<uint32_t>(at);
    at = (at + sizes[k] + 2048) / 2048 * 2048;
  }
  for (int i = 0; i < ISOMUX_MISC_MAX; i++)
    for (int k = 0; k < 2; k++) {
      x->region[ISO_R_MISC + 2 * i + k] = static_cast<uint32_t>(at);
      if (i < r->misc_count) at = (at + uint64_t{P} * X[i] * 4 + 2048) / 2048 * 2048;
    }
  x->region_end = static_cast<uint32_t>(at);
  x->idx_size = G;
  if (at < want) {
    x->idx_size = static_cast<uint32_t>(at);
    uint64_t fl2 = uint64_t{P > 5 ? P - 5 : 0} * r->rate / d;
    if (fl2 == 0) {
      printk("ISOMUX: max_vcfno=%d", 0);
      r->p_source.ops->close(out_handle(r));
      close_index();
      return fail(-1);
    }
    x->frame_limit = static_cast<uint32_t>(fl2);
  }
  x->reserved_kb = x->idx_size / 1024 + 5 * per_s;
  if (r->time_limit_s) {
    uint64_t tl = uint64_t{r->time_limit_s} * r->rate / r->scale;
    if (tl < x->frame_limit) x->frame_limit = static_cast<uint32_t>(tl);
  }
  memcpy(x->wpos, x->region, sizeof x->wpos);
  x->index_kept_open = 0;
  x->overruns_at_open = overruns(r);

  // Buffers: the in-memory tables (the record's own when it brings one) and the work buffer.
  if (r->idx_mem) {
    x->mem = static_cast<uint8_t*>(r->idx_mem);
  } else {
    uintptr_t addr = 0, raw = 0;
    if (mw_mpl_get(1, &addr, &raw, ISOMUX_MEM_BYTES) != 0) {
      r->p_source.ops->close(out_handle(r));
      close_index();
      return fail(-1);
    }
    x->mem = reinterpret_cast<uint8_t*>(addr);
    x->mem_raw = raw;
    x->mem_own = 1;
  }
  {
    uint32_t pool = r->want_work_buf ? MW_POOL_IAV : 1;
    uint32_t size = WORK_BYTES;
    if (r->want_work_buf) {
      int largest = mw_mpl_chk(MW_POOL_IAV);
      size = largest > 32 ? (static_cast<uint32_t>(largest) - 32) / 2048 * 2048 : 0;
      if (size > WORK_MAX) size = WORK_MAX;
    }
    uintptr_t addr = 0, raw = 0;
    if (size == 0 || mw_mpl_get(pool, &addr, &raw, size) != 0) {
      r->p_source.ops->close(out_handle(r));
      close_index();
      return fail(-1);
    }
    x->work = reinterpret_cast<uint8_t*>(addr);
    x->work_raw = raw;
    x->work_size = size;
    x->work_pool = pool;
  }
  x->time_origin = r->no_dts_offset || r->no_time_origin
                       ? 0
                       : -static_cast<int64_t>((r->gop_m > 0 ? r->gop_m - 1 : 0) * x->video_ticks);
  uint32_t cluster = static_cast<uint32_t>(mw_get_cluster_size(fmt_movie_drive(r)));
  if (static_cast<int>(cluster) <= 0 || cluster < 512) cluster = 32768;
  int head = type == ISOMUX_MSMP4 ? fmt_msmp4mux_put_header(r, r->p_source.ops, out_handle(r), cluster, 0)
                                  : fmt_isomux_put_header(type, r->p_source.ops, out_handle(r), cluster, 0);
  if (head != 0) {
    printk("fmt_isomux_open(): Detect write error.");
    r->error = 1;
    r->p_source.ops->close(out_handle(r));
    close_index();
    return fail(-1);
  }
  printk("fmt_isomux_open done");
  return 0;
}

namespace {

// Appends the entries of one video sample to the in-memory tables.
void add_video_entries(ctx_fmt_isomux_t* x, uint32_t size, uint32_t offset, uint32_t cts, bool idr) {
  be32_at(x->mem + ISOMUX_MEM_VSIZE + 4 * x->mem_v, size);
  le32_at(x->mem + ISOMUX_MEM_VOFF + 4 * x->mem_v, offset);
  be32_at(x->mem + ISOMUX_MEM_CTTS + 8 * x->mem_v, 1);
  be32_at(x->mem + ISOMUX_MEM_CTTS + 8 * x->mem_v + 4, cts);
  x->mem_v++;
  x->video_frames++;
  if (idr) {
    be32_at(x->mem + ISOMUX_MEM_SYNC + 4 * x->mem_sync, x->video_frames);
    x->mem_sync++;
    x->sync_count++;
  }
}

bool blocks_full(const ctx_fmt_isomux_t* x) {
  return x->mem_v >= ISOMUX_BLOCK_ENTRIES || x->mem_a >= ISOMUX_BLOCK_ENTRIES || x->mem_sync >= ISOMUX_BLOCK_ENTRIES ||
         x->mem_misc[0] >= ISOMUX_MISC_BLOCK_ENTRIES || x->mem_misc[1] >= ISOMUX_MISC_BLOCK_ENTRIES;
}

// The composition offset of a frame presented at R (relative to the time origin) and decoded at dts,
// in the movie time scale.
uint32_t composition_offset(const ctx_fmt_isomux_t* x, const mw_movie_info_t* r, int64_t R, uint64_t dts) {
  double f = x->video_ticks;
  double Z = r->gop_struct ? (r->gop_m / 2) * f
                           : (f == static_cast<double>(static_cast<uint64_t>(f)) ? f : static_cast<uint64_t>(f) + 1.0);
  if (r->scale == 3003 && r->rate == 180000) R = (R + 751) * 2 / 3003 * 3003 / 2;
  double off;
  if (R < 0 && x->video_frames < r->gop_m)
    off = Z - static_cast<double>(dts);
  else
    off = static_cast<double>(R) - static_cast<double>(dts) + Z;
  if (off < 0) off = 0;
  return static_cast<uint32_t>(off * x->time_scale / 90000.0);
}

// The second field of the pair whose first field is d, or null when the first is a frame picture.
// ISOMUX_NOT_READY when the encoder has not written it yet; ISOMUX_LONE_FIELD when the stream ends
// behind the first field.
int second_field(const ctx_fmt_isomux_t* x, mw_movie_info_t* r, const uint32_t* d, uint32_t** second) {
  *second = nullptr;
  if (!(d[3] & FMT_DESC_FIRST_FIELD)) return 0;
  uint32_t* s = fmt_next_desc(r->video_obj, 0, true, r->desc_class, d);
  if (!s || (s[3] >> 8) == 0) {
    if (x->type == ISOMUX_MSMP4)
      printk("no my video bottom field");
    else
      printk("ISOMUX peek fail. request fno = %d", static_cast<int>(x->video_frames + 1));
    return ISOMUX_NOT_READY;
  }
  if ((s[3] >> 8) == BITS_INFO_EOS_SIZE) return ISOMUX_LONE_FIELD;
  *second = s;
  return 0;
}

int process_video(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uint32_t* d) {
  uint32_t type = d[3] & 7;
  bool key = type == 1 || type == 2;
  // Both fields of a frame go into one sample: one size, one offset, one composition offset, the
  // first field's type and time.
  uint32_t* second = nullptr;
  int pair = second_field(x, r, d, &second);
  if (pair == ISOMUX_LONE_FIELD) {
    // Half a picture is no frame: it is left out and the end of the stream taken next.
    printk("fmt_isomux_process(): first field without its second at the end, dropped");
    d[0] = BITS_INFO_CONSUMED;
    return pair;
  }
  if (pair != 0) return pair;
  if (x->video_frames == 0 && r->scale == 3003 && x->time_scale == 90000) x->alt_delta = 1;
  if (type == 1 && x->video_frames > 0) {
    // Limits end a file only in front of an IDR frame, which stays in the ring for the next file.
    uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(r->enc_pts_cur - r->enc_pts_first) +
                                       static_cast<int64_t>((r->gop_m + 1) * x->video_ticks) - x->time_origin);
    if (t >= (uint64_t{1} << 32)) {
      r->limit |= 0x80000000u;
      x->frame_limit = 0xFFFFFFFFu;
      x->limit_hit = 1;
      return ISOMUX_TIME_LIMIT;
    }
    if (x->video_frames >= x->frame_limit) {
      r->limit |= 0x80000000u;
      x->frame_limit = 0xFFFFFFFFu;
      x->limit_hit = 1;
      return ISOMUX_FRAME_LIMIT;
    }
    uint32_t limit = r->limit & 0x7FFFFFFFu;
    if (limit && static_cast<uint64_t>(out_pos(x, r)) / 1024 >= limit) {
      r->limit |= 0x80000000u;
      x->limit_hit = 1;
      return ISOMUX_SIZE_LIMIT;
    }
  }
  // Every group of pictures begins with the tables so far on the card.
  if (key && x->video_frames > 0) {
    int e = spill(x, r);
    if (e != 0) return e;
  }
  if (x->video_frames == 0) {
    r->enc_pts_first = d[1] & 0x3FFFFFFFu;
    r->enc_pts_last = r->enc_pts_first;
  }
  // The accumulated video time runs on the recording's time line; the file's from its start.
  int64_t pts =
      r->time_source ? static_cast<int64_t>(fmt_mux_calc_video_time(r) - r->vdts_off) : fmt_mux_calc_pts(r, d[1]);
  int64_t R = pts - x->time_origin;
  if (key) x->last_i = x->video_frames;
  uint64_t dts = r->video_pts;
  uint32_t cts = composition_offset(x, r, R, dts);
  int64_t pos = out_pos(x, r);
  int64_t written = write_video_sample(x, r, d);
  if (written >= 0 && second) {
    int64_t more = write_video_sample(x, r, second);
    written = more < 0 ? more : written + more;
  }
  if (written < 0) {
    printk("fmt_isomux_process(): Detect write error.");
    r->error = 1;
    return -1;
  }
  if (x->video_frames == 0) {
    x->first_frame_size = static_cast<uint32_t>(written);
    x->first_cts = cts;
  }
  add_video_entries(x, static_cast<uint32_t>(written), static_cast<uint32_t>(pos), cts, type == 1);
  if (x->video_frames == x->last_i + (r->gop_m ? r->gop_m : 1)) {
    x->gop_video = x->video_frames;
    x->gop_audio = x->audio_frames;
    x->gop_sync = x->sync_count;
  }
  r->video_count = x->video_frames;
  r->frame_counter++;
  x->end_pos = static_cast<uint64_t>(pos + written);
  auto f24 = static_cast<uint64_t>(x->video_ticks * 16777216.0);
  r->video_pts = (f24 * x->video_frames) >> 24;
  d[0] = BITS_INFO_CONSUMED;
  if (second) second[0] = BITS_INFO_CONSUMED;
  return 0;
}

int process_audio(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  uint32_t* d = fmt_next_desc(r->audio_obj, 0, false, 0);
  if (!d) {
    printk("ISOMUX peek fail. request fno = %d", static_cast<int>(x->audio_frames + 1));
    return ISOMUX_NOT_READY;
  }
  uint32_t size = d[3] >> 8;
  if (size == BITS_INFO_EOS_SIZE) {
    r->audio_pts = ISOMUX_END_TIME;
    d[0] = BITS_INFO_CONSUMED;
    return 0;
  }
  if (size == 0) return ISOMUX_NOT_READY;
  int64_t pos = out_pos(x, r);
  int64_t written = write_audio_sample(x, r, d);
  if (written < 0) {
    printk("fmt_isomux_process(): Detect write error.");
    r->error = 1;
    return -1;
  }
  be32_at(x->mem + ISOMUX_MEM_ASIZE + 4 * x->mem_a, static_cast<uint32_t>(written));
  le32_at(x->mem + ISOMUX_MEM_AOFF + 4 * x->mem_a, static_cast<uint32_t>(pos));
  x->mem_a++;
  x->audio_frames++;
  r->audio_count = x->audio_frames;
  x->end_pos = static_cast<uint64_t>(pos + written);
  r->audio_pts = static_cast<uint64_t>(x->audio_frames * x->audio_ticks);
  d[0] = BITS_INFO_CONSUMED;
  return 0;
}

// One sample of extra track i (the GPS text of the external-data stream, usually). 1: nothing to
// take now (the call stops), 0 written or ended, negative on a write failure.
int process_misc(ctx_fmt_isomux_t* x, mw_movie_info_t* r, int i) {
  fmt_misc_track& t = r->misc[i];
  int avail = iavobj_check_avail_desc(t.obj.id);
  uint32_t* d = nullptr;
  bool seen = false;
  for (int k = 1; k <= avail && !d; k++) {
    int64_t at = iavobj_peek_next_frame(t.obj.id, static_cast<uint32_t>(k));
    if (at < 0) {
      printk("ISOMUX peek fail.");
      return 1;
    }
    uint32_t* c = fmt_desc_at(at);
    seen = true;
    if (c[0] != BITS_INFO_CONSUMED) d = c;
  }
  if (!d) {
    if (seen) printk("no my gps data, please check ext(gps) setting");
    return 1;
  }
  uint32_t size = d[3] >> 8;
  if (size == BITS_INFO_EOS_SIZE) {
    t.pts = ISOMUX_END_TIME;
    d[0] = BITS_INFO_CONSUMED;
    return 0;
  }
  ring g;
  if (size == 0 || !ring_of(t.obj, d, &g)) return 1;
  int64_t pos = out_pos(x, r);
  bool text = x->misc_kind == 1;
  uint32_t stored = size + (text ? 2 : 0);
  if ((text && out_be(x, r, size, 2) != 0) || out_ring(x, r, g, 0, size) != 0) {
    printk("fmt_isomux_process(): Detect write error.");
    r->error = 1;
    return -1;
  }
  be32_at(x->mem + ISOMUX_MEM_MISC + 4096 * i + 4 * x->mem_misc[i], stored);
  le32_at(x->mem + ISOMUX_MEM_MISC + 4096 * i + 2048 + 4 * x->mem_misc[i], static_cast<uint32_t>(pos));
  x->mem_misc[i]++;
  x->misc_frames[i]++;
  t.count = x->misc_frames[i];
  x->end_pos = static_cast<uint64_t>(pos) + stored;
  t.pts = uint64_t{x->misc_frames[i]} * t.ticks;
  d[0] = BITS_INFO_CONSUMED;
  return 0;
}

// The sync-sample number at 1-based position k, from memory or the index file.
int sync_at(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uint32_t k, uint32_t* out) {
  uint8_t b[4];
  if (!x->tables_in_index) {
    memcpy(b, x->mem + ISOMUX_MEM_SYNC + 4 * (k - 1), 4);
  } else if (fmt_idx_seek_read(r->p_idx.ops, idx_handle(r), x->region[ISO_R_SYNC] + 4 * (k - 1), 4, b) != 4) {
    printk("fmt_isomux_close(): detect index read error.");
    return -1;
  }
  *out = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return 0;
}

// Cuts whole groups of gop_m frames from the end (the shared cut-last setting), the sync samples
// behind the new end, and the audio that went with them.
int cut_last(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  uint32_t ms = S.cut_last_ms, m = r->gop_m ? r->gop_m : 1;
  if (ms == 0 || x->video_ticks <= 0) return 0;
  auto cut = static_cast<uint32_t>(ms * 90 / x->video_ticks) + m;
  cut = cut / m * m;
  uint32_t n = x->video_frames;
  uint32_t partial = r->no_dts_offset ? (n + m - 1) % m : n % m;
  if (n <= cut + partial + static_cast<uint32_t>(45000 / x->video_ticks)) return 0;
  uint32_t keep = n - cut - partial;
  printk("===>Cut last %d msec, vcfno %d -> %d", static_cast<int>(ms), static_cast<int>(n), static_cast<int>(keep));
  x->video_frames = keep;
  uint32_t k = x->sync_count;
  if (r->idr_interval == 0) {
    k = k ? 1 : 0;
  } else {
    while (k > 1) {
      uint32_t at = 0;
      if (sync_at(x, r, k, &at) != 0) return -1;
      if (at <= keep) break;
      k--;
    }
  }
  printk("===>Cut last %d msec, kcfno %d -> %d", static_cast<int>(ms), static_cast<int>(x->sync_count),
         static_cast<int>(k));
  x->sync_count = k;
  if (r->audio_format) {
    auto a = static_cast<uint32_t>(cut * x->video_ticks / x->audio_ticks);
    printk("===>Cut last %d msec, acfno %d -> %d", static_cast<int>(ms), static_cast<int>(x->audio_frames),
           static_cast<int>(a < x->audio_frames ? x->audio_frames - a : x->audio_frames));
    if (a < x->audio_frames) x->audio_frames -= a;
  }
  return 0;
}

// MS-MP4 at close: a sound track that ends before the pictures (its source stopped first) is filled
// with the silent frame up to their end, so that both tracks last as long. 0, or -1 on a write
// failure.
int fill_silence(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  if (x->type != ISOMUX_MSMP4 || !r->audio_format || x->silent_size == 0 || x->audio_ticks <= 0) return 0;
  double gap = x->video_frames * x->video_ticks - x->audio_frames * x->audio_ticks;
  auto n = gap > 0 ? static_cast<uint32_t>(gap / x->audio_ticks) : 0u;
  if (n == 0) return 0;
  printk("msmp4mux_close(): %u silent audio frames after %u", n, x->audio_frames);
  for (uint32_t k = 0; k < n; k++) {
    if (blocks_full(x) && spill(x, r) != 0) return -1;
    int64_t pos = out_pos(x, r);
    if (out_bytes(x, r, x->silent, x->silent_size) != 0) return -1;
    be32_at(x->mem + ISOMUX_MEM_ASIZE + 4 * x->mem_a, x->silent_size);
    le32_at(x->mem + ISOMUX_MEM_AOFF + 4 * x->mem_a, static_cast<uint32_t>(pos));
    x->mem_a++;
    x->audio_frames++;
    x->end_pos = static_cast<uint64_t>(pos) + x->silent_size;
  }
  r->audio_count = x->audio_frames;
  int e = out_flush(x, r);
  x->gather_on = 0;
  return e;
}

// One process call's frames in time order; a positive count, or a result code.
int process_frames(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uintptr_t wanted) {
  auto W = static_cast<uint32_t>(wanted);
  uint32_t bound = W == 0 ? 0 : 3 * W / 2;
  uint32_t frames = 0;
  // MS-MP4 groups samples into chunks: a call writes its pictures first, one after the other, then
  // the sound up to the time they reached, so that each track's samples of the call lie together.
  bool ms = x->type == ISOMUX_MSMP4, video_phase = true;
  for (;;) {
    if (blocks_full(x)) {
      int e = spill(x, r);
      if (e != 0) return e;
    }
    bool video = r->video_pts <= r->audio_pts;
    if (ms) {
      if (r->video_pts == ISOMUX_END_TIME && r->audio_pts == ISOMUX_END_TIME)
        return frames > 0 ? static_cast<int>(frames) : ISOMUX_ALL_ENDED;
      if (r->video_pts == ISOMUX_END_TIME) video_phase = false;
      if (!video_phase && r->audio_pts >= r->video_pts) return frames > 0 ? static_cast<int>(frames) : ISOMUX_NOT_READY;
      video = video_phase;
    }
    uint64_t chosen = video ? r->video_pts : r->audio_pts;
    int misc = -1;
    for (int i = 0; i < r->misc_count && i < ISOMUX_MISC_MAX; i++)
      if (r->misc[i].pts < chosen) {
        chosen = r->misc[i].pts;
        misc = i;
      }
    if (misc >= 0) {
      int e = process_misc(x, r, misc);
      if (e == 1) return frames > 0 ? static_cast<int>(frames) : ISOMUX_NOT_READY;
      if (e != 0) return e;
      continue;
    }
    if (!video) {
      int e = process_audio(x, r);
      if (e == ISOMUX_NOT_READY) return frames > 0 ? static_cast<int>(frames) : ISOMUX_NOT_READY;
      if (e != 0) return e;
      continue;
    }
    if (r->video_pts == ISOMUX_END_TIME) return frames > 0 ? static_cast<int>(frames) : ISOMUX_ALL_ENDED;
    uint32_t* d = fmt_next_desc(r->video_obj, bound ? bound + 1 : 0, true, r->desc_class);
    if ((!d || (d[3] >> 8) == 0) && ms) {
      video_phase = false;
      continue;
    }
    if (!d || (d[3] >> 8) == 0) return frames > 0 ? static_cast<int>(frames) : ISOMUX_NOT_READY;
    if ((d[3] >> 8) == BITS_INFO_EOS_SIZE) {
      printk(" Isomux met EOS %d %x %d stream_id=%d", static_cast<int>(x->video_frames), d[0], 0, 0);
      r->video_pts = ISOMUX_END_TIME;
      d[0] = BITS_INFO_CONSUMED;
      continue;
    }
    int e = process_video(x, r, d);
    if (e == ISOMUX_LONE_FIELD) continue;
    if (e == ISOMUX_NOT_READY && ms) {   // a second field not yet written: the sound catches up
      video_phase = false;
      continue;
    }
    if (e == ISOMUX_NOT_READY) return frames > 0 ? static_cast<int>(frames) : ISOMUX_NOT_READY;
    if (e != 0 && ms && (e == ISOMUX_SIZE_LIMIT || e == ISOMUX_TIME_LIMIT || e == ISOMUX_FRAME_LIMIT)) {
      // The file ends in front of this picture: its sound first catches up with the pictures written.
      while (r->audio_pts < r->video_pts) {
        int a = process_audio(x, r);
        if (a != 0) break;
      }
    }
    if (e != 0) return e;
    frames++;
    if (bound && frames > bound && ms) video_phase = false;
    if (bound && frames > bound && !ms) return static_cast<int>(frames);
  }
}

}   // namespace

int fmt_isomux_process(mw_format_ctx_t* ctx, uint32_t mode, uintptr_t wanted, uintptr_t) {
  if (mode != FMT_OP_FORWARD) {
    printk("fmt_isomux_process(): mode != FMT_OP_FORWARD");
    return -1;
  }
  if (!ctx || !ctx->info) return -1;
  ctx_fmt_isomux_t* x;
  {
    lock_t l;
    x = static_cast<ctx_fmt_isomux_t*>(ctx->instance);
    if (!x || !x->in_use) return -1;
  }
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  if (r->video_pts == ISOMUX_END_TIME && r->audio_pts == ISOMUX_END_TIME) return ISOMUX_ALL_ENDED;
  // Frames the encoder wrote over before they were taken are gone: the file cannot go on without a
  // gap, and waiting for them would wait for ever. It ends here, whole up to the last frame taken.
  if (uint32_t lost = overruns(r) - x->overruns_at_open) {
    printk("ISOMUX: lost frames (the encoder overwrote %u descriptors not yet written): the file ends",
           static_cast<unsigned>(lost));
    return -1;
  }
  int result = process_frames(x, r, wanted);
  // Whatever the call gathered is on its way to the card before the caller sees the result.
  if (out_flush(x, r) != 0) {
    printk("fmt_isomux_process(): Detect write error.");
    r->error = 1;
    result = -1;
  }
  x->gather_on = 0;
  return result;
}

namespace {

// The asynchronous stream writes a closed file's last banks after the close returns.
void wait_free(fmt_stream_t s, fmt_handle_t h, mw_movie_info_t* r) {
  if (h->kind != MW_STREAM_KIND_AIO && s != &mw_stream_aio) return;
  if (s->func && s->func(MW_STREAM_SPECIAL + 0x01, reinterpret_cast<uintptr_t>(r->url)) < 0) {
    printk("fmt_isomux_close(): p_sink->func(MW_STREAM_WAIT_FREE) fail.");
    r->error = 1;
  }
}

// After a failed write the stream has given the file up, and what lies on the card ends where the
// card stopped taking the data. The file is closed as it stood at the last spill whose samples all
// lie before that end (the tables are on the card up to there), the bytes after it covered by a
// free box; false when no spill kept fits.
bool roll_back_to_card(ctx_fmt_isomux_t* x, mw_movie_info_t* r, uint64_t* end) {
  FF_STAT st;
  if (ff_fstat(r->url, &st) != 0) return false;
  uint64_t landed = st.size;
  uint32_t kept = x->spill_count < ISOMUX_SPILLS_KEPT ? x->spill_count : ISOMUX_SPILLS_KEPT;
  for (uint32_t i = 0; i < kept; i++) {
    const isomux_spill_state& k = x->spills[(x->spill_count - 1 - i) % ISOMUX_SPILLS_KEPT];
    uint64_t rest = landed - k.end;
    if (k.end > landed || (rest != 0 && rest < 8) || k.video == 0) continue;
    if (rest) {
      FF_FILE* f = ff_fopen(r->url, u"r+");
      uint8_t box[8] = {static_cast<uint8_t>(rest >> 24),
                        static_cast<uint8_t>(rest >> 16),
                        static_cast<uint8_t>(rest >> 8),
                        static_cast<uint8_t>(rest),
                        'f',
                        'r',
                        'e',
                        'e'};
      bool ok = f && ff_fseek(f, static_cast<int64_t>(k.end), 0) == 0 && ff_fwrite(box, 1, 8, f) == 8;
      if (f && ff_fclose(f) != 0) ok = false;
      if (!ok) return false;
    }
    printk("ISOMUX: the card took the file up to %u bytes: it ends at video frame %u", static_cast<unsigned>(k.end),
           static_cast<unsigned>(k.video));
    x->video_frames = k.video;
    x->audio_frames = k.audio;
    x->sync_count = k.sync;
    x->last_i = k.last_i;
    memcpy(x->misc_frames, k.misc, sizeof k.misc);
    memcpy(x->wpos, k.wpos, sizeof k.wpos);
    x->mem_v = x->mem_a = x->mem_sync = 0;
    x->mem_misc[0] = x->mem_misc[1] = 0;
    if (x->gop_video > k.video) x->gop_video = 0;
    *end = k.end;
    return true;
  }
  return false;
}

}   // namespace

int fmt_isomux_close(mw_format_ctx_t* ctx, uint32_t type) {
  if (!S.initialised) return -1;
  lock_t l;
  ctx_fmt_isomux_t* x = ctx ? static_cast<ctx_fmt_isomux_t*>(ctx->instance) : nullptr;
  if (!x || !x->in_use || !ctx->info) {
    printk("fmt_isomux_close ctx is NULL");
    return -1;
  }
  auto* r = static_cast<mw_movie_info_t*>(ctx->info);
  uint32_t start_ms = mw_stream_now_ms();
  int result = 0;
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = out_handle(r);
  auto finish = [&](int code) {
    if (!x->index_kept_open && r->p_idx.ops && idx_handle(r)) r->p_idx.ops->close(idx_handle(r));
    release(x);
    ctx->instance = nullptr;
    printk("ISO muxer takes %d ms to close the ISO file", static_cast<int>(mw_stream_now_ms() - start_ms));
    printk("isomux close done");
    return code;
  };
  if (r->video_pts != ISOMUX_END_TIME || r->audio_pts != ISOMUX_END_TIME) {
    printk("ISOMUX: vdts %llx adts %llx != MAX_TIMESTAMP", static_cast<unsigned long long>(r->video_pts),
           static_cast<unsigned long long>(r->audio_pts));
    if (s && h) s->close(h);
    return finish(-1);
  }
  // The tables still in memory go to the index (and an MS-MP4 file's sound is filled up) first.
  bool failed = r->error || !s || !h || s->getpos(h) < 0;
  if (!failed && fill_silence(x, r) != 0) {
    printk("fmt_msmp4mux_process(): Detect write error.");
    failed = true;
  }
  if (!failed && x->tables_in_index && (x->mem_v || x->mem_a || x->mem_sync || x->mem_misc[0] || x->mem_misc[1]) &&
      spill(x, r) != 0) {
    printk("fmt_isomux_close(): Detect index write error");
    failed = true;
  }
  // After a failed write (of a sample or of the tables; the asynchronous stream gives the file up at
  // its own, and knows no position in it any more) the file is finished from what reached the card.
  uint64_t end = 0;
  if (failed) {
    r->error = 1;
    if (s && h) s->close(h);
    if (s && h) wait_free(s, h, r);
    if (!roll_back_to_card(x, r, &end)) return finish(-1);
  }
  if (x->end_at_gop && x->gop_video) {
    x->video_frames = x->gop_video;
    x->audio_frames = x->gop_audio;
    x->sync_count = x->gop_sync;
  }
  if (cut_last(x, r) != 0) {
    if (s && h) s->close(h);
    return finish(-1);
  }
  // A file that a limit ended keeps its last sound frame, though it outlasts the pictures: the next
  // file of the recording begins with the sound after it, so left out it would be lost at the split.
  if (r->audio_format && x->audio_frames > 0 && !x->limit_hit &&
      x->audio_frames * x->audio_ticks > x->video_frames * x->video_ticks) {
    printk("audio duration > video duraion, acfno --");
    x->audio_frames--;
  }
  FF_STAT st;
  if (ff_fstat(r->url, &st) != 0) {
    printk("ISOMUX: File didn't exist. Card removed.");
    if (s && h) s->close(h);
    return finish(-1);
  }
  uint32_t cluster = static_cast<uint32_t>(mw_get_cluster_size(fmt_movie_drive(r)));
  if (static_cast<int>(cluster) <= 0 || cluster < 512) cluster = 32768;
  if (!failed) {
    end = static_cast<uint64_t>(s->getpos(h));
    printk("Before insert, p_movie->end_pos=%u", static_cast<unsigned>(end));
    if (s->close(h) != 0) {
      printk("fmt_isomux_close(): p_sink->close() fail.");
      return finish(-1);
    }
    wait_free(s, h, r);
  }
  if (x->video_frames == 0) {
    // Nothing recorded: the file keeps its opening header.
    return finish(-1);
  }
  result = fmt_isomux_finish_file(x, r, cluster, end);
  if (result != 0) {
    printk("fmt_isomux_close(): Detect write error");
    r->error = 1;
    return finish(-1);
  }
  (void)type;
  return finish(0);
}

int fmt_isomux_estimate_space(const uint32_t* w) {
  if (!w) return 0;
  uint32_t a = w[0] / 8192;
  if (a == 0) a = 1;
  uint32_t b = w[9] / a;
  b += b / 8;
  uint32_t e = w[1] ? (w[2] + w[1] / 2) / w[1] : 0;
  uint32_t f = w[3] > 1 ? 2 : 1;
  uint32_t extra = w[8] ? ((8 * f + 12) * b * e + b * ((w[7] + 512) / 1024) * 8 + 14336) / 512 : 0;
  return static_cast<int>(5 * a + extra);
}

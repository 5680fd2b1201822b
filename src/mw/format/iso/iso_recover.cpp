// The rebuild of an interrupted recording from its index.
//
// Why frames are lost at all: the index describes a frame only once the muxer has spilled it (at the
// start of each group of pictures, and whenever a block is full), and the file size on the card
// describes media data only once the asynchronous stream has written it. The rebuild keeps what
// both vouch for, and of the last group only the frames that do not depend on a picture after them.
#include "iso_recover.h"
#include "msmp4mux.h"

#include <cstring>

#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t WORK_MAX = 256 * 1024;
constexpr char MDAT[4] = {'m', 'd', 'a', 't'};

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

// Entries of the index stream: sizes, sync numbers and composition offsets are big-endian, chunk
// offsets little-endian.
struct index_source {
  const ctx_fmt_isomux_t* x;
  fmt_stream_t s;
  fmt_handle_t h;
};
int read_entry(void* ctx, int region, uint32_t k, uint32_t* v) {
  auto* src = static_cast<index_source*>(ctx);
  uint8_t b[4];
  uint64_t pos = uint64_t{src->x->region[region]} + 4ull * k;
  if (pos + 4 > src->x->wpos[region]) return -1;   // never past what the muxer wrote
  if (fmt_idx_seek_read(src->s, src->h, static_cast<uint32_t>(pos), 4, b) != 4) {
    printk("fmt_isomux_recover(): idx_func->read() return %d", -1);
    return -1;
  }
  bool offsets = region == ISO_R_AOFF || region == ISO_R_VOFF || (region >= ISO_R_MISC && (region - ISO_R_MISC) % 2);
  *v = offsets ? le32(b) : be32(b);
  return 0;
}

// The entries a region holds: its write position must lie in the region, on an entry boundary.
bool region_count(const ctx_fmt_isomux_t* x, int region, uint32_t entry_bytes, uint32_t* n) {
  uint32_t start = x->region[region], wp = x->wpos[region];
  uint32_t limit = region + 1 < ISO_REGIONS && x->region[region + 1] > start ? x->region[region + 1] : x->idx_size;
  if (start < ISOMUX_REGION_BASE || wp < start || wp > limit || (wp - start) % entry_bytes) return false;
  *n = (wp - start) / entry_bytes;
  return true;
}

// What the snapshot says must agree with itself and with the index before any of it is used.
bool snapshot_consistent(const ctx_fmt_isomux_t* x, const mw_movie_info_t* r, iso_recover_walk_in* in) {
  if (r->gop_m == 0 || r->gop_n == 0 || r->rate == 0 || r->scale == 0) return false;
  if (x->sps_len > ISOMUX_PS_MAX || x->pps_len > ISOMUX_PS_MAX || x->sps_pad > x->sps_len || x->pps_pad > x->pps_len)
    return false;
  if (x->type != ISOMUX_MOV && x->type != ISOMUX_MP4 && x->type != ISOMUX_3GP && x->type != ISOMUX_MSMP4) return false;
  // The user data's maker box is written 36, 40 or 128 bytes long and a thumbnail box from 8 bytes
  // on: other sizes would give a movie box longer than its estimate, written over the media data.
  if (x->type != ISOMUX_MSMP4 && ((x->maker_size != 36 && x->maker_size != 40 && x->maker_size != 128) ||
                                  (x->thumb_size != 0 && x->thumb_size < 8) || !fmt_isomux_udta_fits(x->udta_limit, 0)))
    return false;
  int regions = ISO_R_MISC + 2 * static_cast<int>(r->misc_count);
  if (r->misc_count > ISOMUX_MISC_MAX) return false;
  for (int k = 0; k + 1 < regions; k++)
    if (x->region[k + 1] <= x->region[k] || x->region[k] % 2048) return false;
  if (x->region[regions - 1] % 2048 || x->region[regions - 1] >= x->idx_size) return false;
  uint32_t vs = 0, vo = 0, ct = 0;
  if (!region_count(x, ISO_R_VSIZE, 4, &vs) || !region_count(x, ISO_R_VOFF, 4, &vo) ||
      !region_count(x, ISO_R_CTTS, 8, &ct) || !region_count(x, ISO_R_SYNC, 4, &in->sync))
    return false;
  in->video = vs < vo ? vs : vo;
  if (ct < in->video) in->video = ct;
  in->sound = r->audio_format != 0;
  in->audio = 0;
  if (in->sound) {
    uint32_t as = 0, ao = 0;
    if (!region_count(x, ISO_R_ASIZE, 4, &as) || !region_count(x, ISO_R_AOFF, 4, &ao) || r->audio_rate == 0)
      return false;
    in->audio = as < ao ? as : ao;
    in->audio_bytes = fmt_isomux_audio_frame_bytes(r);
    in->audio_padded = x->padding & ISOMUX_PAD_AUDIO;
  }
  in->misc_count = r->misc_count;
  for (uint32_t t = 0; t < r->misc_count; t++) {
    uint32_t ms = 0, mo = 0;
    int reg = ISO_R_MISC + 2 * static_cast<int>(t);
    if (!region_count(x, reg, 4, &ms) || !region_count(x, reg + 1, 4, &mo) || r->misc[t].ticks == 0) return false;
    in->misc[t] = ms < mo ? ms : mo;
    in->misc_ticks[t] = r->misc[t].ticks;
  }
  in->gop_m = r->gop_m;
  in->gop_n = r->gop_n;
  in->idr_interval = r->idr_interval;
  in->no_dts_offset = r->no_dts_offset;
  return true;
}

// Where the media data begins now. The muxer put "mdat" at C, the first sample right after it;
// inserting clusters in front of the media data (a close or an earlier rebuild that was cut short)
// moves both by whole clusters, and the inserted clusters are zero until the movie box covers
// them. The letters must be followed by the first sample's first word (a video sample begins with
// the length 2 of its access unit delimiter), so movie-box bytes cannot pass for them.
int64_t inserted_before(fmt_stream_t s, fmt_handle_t h, uint32_t cluster, uint64_t file_size, uint64_t idx_span,
                        bool video_first) {
  uint64_t limit = (idx_span + 65536) / cluster + 2;
  for (uint64_t k = 0; k <= limit; k++) {
    uint64_t pos = cluster + k * cluster;
    if (pos + 8 > file_size) break;
    uint8_t b[8];
    if (s->seek(h, static_cast<int64_t>(pos), 0) < 0 || s->read(h, 8, b) != 8) return -1;
    if (memcmp(b, MDAT, 4) == 0 && (!video_first || be32(b + 4) == 2)) return static_cast<int64_t>(k * cluster);
  }
  return -1;
}

// The file's own type box must be the one the snapshot's flavour writes (its size and major brand,
// and for MS-MP4 the profile box after it): a snapshot naming another flavour would rebuild the file
// with a header of the wrong size.
bool brand_fits(fmt_stream_t s, fmt_handle_t h, const ctx_fmt_isomux_t* x, const mw_movie_info_t* r) {
  uint8_t b[36];
  if (s->seek(h, 0, 0) < 0 || s->read(h, 36, b) != 36 || memcmp(b + 4, "ftyp", 4) != 0) return false;
  bool ms = x->type == ISOMUX_MSMP4;
  const char* brand = x->type == ISOMUX_MOV ? "qt  " : x->type == ISOMUX_3GP ? "3gp6" : ms ? "MSNV" : "avc1";
  uint32_t size = ms ? 28 : fmt_isomux_header_size(x->type);
  if (be32(b) != size || memcmp(b + 8, brand, 4) != 0) return false;
  return !ms || (memcmp(b + 32, "uuid", 4) == 0 && size + be32(b + 28) == fmt_msmp4mux_header_size(r));
}

struct buffers {
  uintptr_t mem_raw = 0, work_raw = 0;
  bool work_iav = false;
  ~buffers() {
    if (mem_raw) mw_mpl_rel(MEM_POOL_CACHED, mem_raw);
    if (work_raw) mw_mpl_rel(work_iav ? MW_POOL_IAV : MEM_POOL_CACHED, work_raw);
  }
};

int fail(mw_movie_info_t* r, int code) {
  printk("fmt_isomux_recover(): Detect write error.");
  r->error = 1;
  if (code == ISO_RECOVER_REFUSED) mw_index_func(0xB4000007, 0, 0);
  return code;
}

// A `free` box of n bytes (9 at the least) at the stream's position.
int put_free(fmt_stream_t s, fmt_handle_t h, uint32_t n) {
  static constexpr uint8_t TAG[4] = {'f', 'r', 'e', 'e'};
  if (put_be32(s, h, n) != 4 || s->write(h, 4, TAG) != 4) return -1;
  return put_padding(s, h, n - 8) == static_cast<int>(n - 8) ? 0 : -1;
}

uint64_t round_up(uint64_t v, uint32_t c) { return (v + c - 1) / c * c; }

// The entry of a track of `ticks` a sample at the time video frame v starts; false when it lies past
// the `count` entries the index holds (rates from a damaged snapshot can put it past any count).
bool entry_at(uint32_t v, double video_ticks, double ticks, uint32_t count, uint32_t* e) {
  double at = v * video_ticks / ticks;
  if (!(at >= 0 && at < count)) return false;
  *e = static_cast<uint32_t>(at);
  return true;
}

// One track's entries as the walk vouches for them. The muxer wrote each track's samples one after
// another into the media data, so every entry of a group kept must begin where or after the one
// before it ended, from the first sample on: an entry in front of the media data (the header), or
// one the next group's first entry would overlap, is damage, and a rebuild trusting it would keep
// frames in its tables that the trim behind that entry cuts away.
struct track_walk {
  int sizes, offsets;   // regions
  uint32_t checked;     // entries found in order
  uint64_t end;         // where the last of them ends
  uint32_t fixed;       // the one size every entry has (PCM, ADPCM sound), or 0
  bool padded;          // that size may be rounded up to 4
};

// An entry's size is one its track can have: a snapshot naming PCM or ADPCM for a recording of AAC
// frames (whose sizes vary) would give the rebuilt track the wrong sound description.
bool size_fits(const track_walk& t, uint32_t size) {
  return t.fixed == 0 || size == t.fixed || (t.padded && size == (t.fixed + 3) / 4 * 4);
}

// The entries from t->checked up to entry `next` in order, and `next` (the entry after the group)
// within the file; t moves on to next, whose end is put in *next_end.
bool group_fits(const iso_recover_walk_in& in, iso_entry_reader read, void* ctx, uint32_t next, track_walk* t,
                uint64_t* next_end) {
  if (next < t->checked) return false;
  for (uint32_t k = t->checked;; k++) {
    uint32_t off = 0, size = 0;
    if (read(ctx, t->offsets, k, &off) != 0 || read(ctx, t->sizes, k, &size) != 0 || off < t->end ||
        !size_fits(*t, size))
      return false;
    if (k == next) {
      if (off + in.shift + size > in.file_size) return false;
      *next_end = uint64_t{off} + size;
      t->checked = next;
      return true;
    }
    t->end = uint64_t{off} + size;
  }
}

}   // namespace

int iso_recover_walk(const iso_recover_walk_in& in, iso_entry_reader read, void* ctx, iso_recover_walk_out* out) {
  *out = {};
  uint32_t m = in.gop_m;
  uint32_t whole = in.video - (in.no_dts_offset ? (in.video + m - 1) % m : in.video % m);
  if ((in.idr_interval != 0 && whole < uint32_t{in.gop_n} * in.idr_interval) || whole < 2u * in.gop_n) {
    printk("fmt_isomux_recover(): Not enough video frames");
    return ISO_RECOVER_REFUSED;
  }
  track_walk vw{ISO_R_VSIZE, ISO_R_VOFF, 0, in.media_start, 0, false};
  track_walk aw{ISO_R_ASIZE, ISO_R_AOFF, 0, in.media_start, in.audio_bytes, in.audio_padded};
  track_walk mw[ISOMUX_MISC_MAX];
  for (uint32_t t = 0; t < ISOMUX_MISC_MAX; t++) {
    int reg = ISO_R_MISC + 2 * static_cast<int>(t);
    mw[t] = {reg, reg + 1, 0, in.media_start, 0, false};
  }
  uint64_t end_v = 0, end_a = 0, end_m[ISOMUX_MISC_MAX] = {};
  uint32_t accepted = 0, kept = 0, prev_s = 0, kept_a = 0, kept_m[ISOMUX_MISC_MAX] = {};
  for (uint32_t j = 0; j < in.sync; j++) {
    uint32_t s = 0;
    if (read(ctx, ISO_R_SYNC, j, &s) != 0) break;
    // Sync numbers rise and name frames the index holds; the frame after the group's first gop_m
    // frames must be there too (counted wide: a number near 2^32 must not wrap to an early frame).
    uint64_t next = uint64_t{m} + s - 1;
    if (s < 1 || s <= prev_s || whole < next || next >= in.video) break;
    auto v = static_cast<uint32_t>(next);
    track_walk v2 = vw, a2 = aw, m2[ISOMUX_MISC_MAX];
    uint64_t v_end = 0, a_end = 0, m_end[ISOMUX_MISC_MAX] = {};
    if (!group_fits(in, read, ctx, v, &v2, &v_end)) break;
    uint32_t a = 0;
    if (in.sound &&
        (!entry_at(v, in.video_ticks, in.audio_ticks, in.audio, &a) || !group_fits(in, read, ctx, a, &a2, &a_end)))
      break;
    bool misc_ok = true;
    uint32_t m_at[ISOMUX_MISC_MAX] = {};
    for (uint32_t t = 0; t < in.misc_count && misc_ok; t++) {
      m2[t] = mw[t];
      misc_ok = entry_at(v, in.video_ticks, in.misc_ticks[t], in.misc[t], &m_at[t]) &&
                group_fits(in, read, ctx, m_at[t], &m2[t], &m_end[t]);
    }
    if (!misc_ok) break;
    accepted = j + 1;
    kept = v;
    kept_a = a;
    prev_s = s;
    vw = v2;
    aw = a2;
    end_v = v_end;
    end_a = a_end;
    for (uint32_t t = 0; t < in.misc_count; t++) {
      mw[t] = m2[t];
      kept_m[t] = m_at[t];
      end_m[t] = m_end[t];
    }
  }
  if (accepted == 0) {
    printk("fmt_isomux_recover(): Not enough video frames");
    return ISO_RECOVER_REFUSED;
  }
  // The other tracks end aw the entry of the last frame kept, as the walk found it.
  out->video = kept;
  out->sync = accepted;
  out->audio = kept_a;
  out->end = end_v > end_a ? end_v : end_a;
  for (uint32_t t = 0; t < in.misc_count; t++) {
    out->misc[t] = kept_m[t];
    if (end_m[t] > out->end) out->end = end_m[t];
  }
  return 0;
}

int fmt_isomux_recover(ctx_fmt_isomux_t* x, mw_movie_info_t* r) {
  if (!x || !r || !r->p_source.ops || !r->p_source.handle || !*r->p_source.handle || !r->p_idx.ops ||
      !r->p_idx.handle || !*r->p_idx.handle)
    return ISO_RECOVER_REFUSED;
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = *r->p_source.handle;
  index_source src{x, r->p_idx.ops, *r->p_idx.handle};
  char name[FMT_URL_UNITS * 3];
  mw_wstr_to_str(r->url, name);
  int c = QMP_system_cmd(0xB0000073, r->url[0], 0);
  if (c <= 0) return fail(r, ISO_RECOVER_REFUSED);
  auto cluster = static_cast<uint32_t>(c);
  printk("%s: Width=%d Height=%d", name, static_cast<int>(r->width), static_cast<int>(r->height));

  iso_recover_walk_in in{};
  if (!snapshot_consistent(x, r, &in)) {
    printk("fmt_isomux_recover(): the snapshot does not fit its index");
    return fail(r, ISO_RECOVER_REFUSED);
  }
  // Sound the muxer never writes would get a movie box whose size and contents disagree.
  if (fmt_isomux_check_tracks(x->type, r, "fmt_isomux_recover()") != 0) return fail(r, ISO_RECOVER_REFUSED);
  if (!(x->padding & ISOMUX_PAD_KEEP_PS)) {
    x->sps_len -= x->sps_pad;
    x->pps_len -= x->pps_pad;
  }
  int o = s->open(h, r->url, u"r+");
  if (o != 0) {
    printk("fmt_isomux_recover(): r_sink->open() return %d", o);
    return fail(r, ISO_RECOVER_REFUSED);
  }
  x->video_ticks = 90000.0 * r->scale / r->rate;
  uint32_t samples = r->frmsz_a ? r->frmsz_a : 1024;
  x->audio_ticks = in.sound ? 90000.0 * samples / r->audio_rate : 1.0;
  in.video_ticks = x->video_ticks;
  in.audio_ticks = x->audio_ticks;
  int64_t f = s->getlength(h);
  if (f <= 0) {
    printk("fmt_isomux_recover(): No bitstream");
    s->close(h);
    return fail(r, ISO_RECOVER_REFUSED);
  }
  in.file_size = static_cast<uint64_t>(f);
  if (!brand_fits(s, h, x, r)) {
    printk("fmt_isomux_recover(): the file's header is not the recording's flavour");
    s->close(h);
    return fail(r, ISO_RECOVER_REFUSED);
  }
  uint32_t first_v = 0, first_a = ~0u;
  if (in.video == 0 || read_entry(&src, ISO_R_VOFF, 0, &first_v) != 0) {
    s->close(h);
    return fail(r, ISO_RECOVER_REFUSED);
  }
  if (in.sound && in.audio > 0) read_entry(&src, ISO_R_AOFF, 0, &first_a);
  int64_t done = inserted_before(s, h, cluster, in.file_size, x->idx_size, first_v < first_a);
  if (done < 0 || (first_v != cluster + 4 && first_a != cluster + 4)) {
    printk("fmt_isomux_recover(): the media data is not where the index puts it");
    s->close(h);
    return fail(r, ISO_RECOVER_REFUSED);
  }
  in.shift = static_cast<uint64_t>(done);
  in.media_start = cluster + 4;
  iso_recover_walk_out kept{};
  if (iso_recover_walk(in, read_entry, &src, &kept) != 0) {
    s->close(h);
    return fail(r, ISO_RECOVER_REFUSED);
  }
  x->video_frames = kept.video;
  x->audio_frames = kept.audio;
  x->sync_count = kept.sync;
  x->wpos[ISO_R_VSIZE] = x->region[ISO_R_VSIZE] + 4 * kept.video;
  x->wpos[ISO_R_VOFF] = x->region[ISO_R_VOFF] + 4 * kept.video;
  x->wpos[ISO_R_SYNC] = x->region[ISO_R_SYNC] + 4 * kept.sync;
  x->wpos[ISO_R_CTTS] = x->region[ISO_R_CTTS] + 8 * kept.video;
  x->wpos[ISO_R_ASIZE] = x->region[ISO_R_ASIZE] + 4 * kept.audio;
  x->wpos[ISO_R_AOFF] = x->region[ISO_R_AOFF] + 4 * kept.audio;
  for (uint32_t t = 0; t < r->misc_count; t++) {
    x->misc_frames[t] = kept.misc[t];
    x->wpos[ISO_R_MISC + 2 * t] = x->region[ISO_R_MISC + 2 * t] + 4 * kept.misc[t];
    x->wpos[ISO_R_MISC + 2 * t + 1] = x->region[ISO_R_MISC + 2 * t + 1] + 4 * kept.misc[t];
  }
  r->video_count = kept.video;
  r->audio_count = kept.audio;
  printk("fmt_isomux_recover(): vcfno %u acfno %u kcfno %u", kept.video, kept.audio, kept.sync);

  buffers buf;
  uintptr_t addr = 0;
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &buf.mem_raw, ISOMUX_MEM_BYTES) != 0 || !addr) {
    printk("fmt_isomux_recover(): Cannot get HEAP");
    s->close(h);
    return fail(r, ISO_RECOVER_UNFINISHED);
  }
  x->mem = reinterpret_cast<uint8_t*>(addr);
  int avail = mw_mpl_chk(MW_POOL_IAV);
  uint32_t work = avail > 32 ? (static_cast<uint32_t>(avail) - 32) / 2048 * 2048 : 0;
  if (work > WORK_MAX) work = WORK_MAX;
  buf.work_iav = work > 0;
  if (!buf.work_iav) work = 32 * 1024;   // no IAV memory on this board: the cached pool serves
  if (mw_mpl_get(buf.work_iav ? MW_POOL_IAV : MEM_POOL_CACHED, &addr, &buf.work_raw, work) != 0 || !addr) {
    printk("fmt_isomux_recover(): Cannot get IAV");
    s->close(h);
    return fail(r, ISO_RECOVER_UNFINISHED);
  }
  x->work = reinterpret_cast<uint8_t*>(addr);
  x->work_size = work;
  x->tables_in_index = 1;
  s->close(h);

  // The movie box in front of the media data; only the clusters not inserted before are added.
  auto before = static_cast<uint32_t>(done);
  if (fmt_isomux_finish_file(x, r, cluster, kept.end + before, before) != 0) {
    printk(x->type == ISOMUX_MOV ? "fmt_isomux_recover(): fmt_movmux_put_moov() fail."
                                 : "fmt_isomux_recover(): fmt_mp4mux_put_moov() fail.");
    return fail(r, ISO_RECOVER_UNFINISHED);
  }
  uint64_t end = kept.end + x->inserted;
  FF_STAT st;
  if (ff_fstat(r->url, &st) != 0) return fail(r, ISO_RECOVER_UNFINISHED);
  auto f2 = static_cast<int64_t>(st.size);

  // Trim the clusters behind the media data kept, then cover what is left of the last one. The
  // run deleted reaches the end of the chain: a power cut can leave clusters past the recorded
  // size, and a run short of them would be cut out of the middle, shrinking the size below E.
  uint64_t re = round_up(end, cluster), rf = round_up(static_cast<uint64_t>(f2), cluster);
  if (rf > re) {
    int got = ff_cdelete(r->url, static_cast<uint32_t>(re), 0xFFFFFFFFu - static_cast<uint32_t>(re));
    if (got < static_cast<int>((rf - re) / cluster)) {
      printk("fmt_isomux_recover(): pf_cdelete failed %d", got);
      return fail(r, ISO_RECOVER_UNFINISHED);
    }
  }
  uint64_t size = static_cast<uint64_t>(f2) < re ? static_cast<uint64_t>(f2) : re;
  if (size != end) {
    if (s->open(h, r->url, u"r+") != 0 || s->seek(h, static_cast<int64_t>(end), 0) < 0)
      return fail(r, ISO_RECOVER_UNFINISHED);
    uint64_t rest = size - end;
    int e = put_free(s, h, rest < 9 ? 9 : static_cast<uint32_t>(rest));
    if (e) printk(rest < 9 ? "fmt_isomux_recover(): put_byte() fail." : "fmt_isomux_recover(): put_padding() fail.");
    if (s->close(h) != 0) e = -1;
    if (e) return fail(r, ISO_RECOVER_UNFINISHED);
  }
  // Only now is the file whole: the index goes.
  r->p_idx.ops->close(*r->p_idx.handle);
  x->moov_size = 0;
  x->mem = x->work = nullptr;
  return 0;
}

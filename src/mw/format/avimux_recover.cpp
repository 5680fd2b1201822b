// Rebuilding an AVI recording that was cut off (a power loss left media chunks but no header), from
// the index file the muxer kept while it recorded.
//
// What a rebuild keeps: the key-frame walk the ISO recovery makes, over this muxer's index: every
// group of pictures up to the last key frame whose first gop_m frames and the frame after them lie
// whole in the file, and of that last group its first gop_m frames; sound and data streams end at
// the same time. The index names frames up to the last group start (the muxer saves its state
// there), and the file's size on the card vouches for what was written. A rebuild cut short can run
// again: the walk reads the same index; clusters already inserted in front of the media data are
// found where the media data now begins, so none are inserted twice.
#include <cstring>

#include "avimux.h"
#include "fmt_timing.h"
#include "iso/iso_recover.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

static_assert(sizeof(mw_movie_info_t) <= AVIMUX_IDX_MOVIE_BYTES);

namespace {

constexpr uint32_t WORK_MAX = 256 * 1024;

bool has_video(const mw_movie_info_t* r) { return r->video_fourcc != 0; }
bool has_audio(const mw_movie_info_t* r) { return r->audio_format != 0; }

// What the index file holds of each table, as the saved state counts it.
struct held {
  uint32_t video, audio, keys, misc[AVIMUX_MISC_MAX];
};

// A table's entries: the whole blocks before its write position and the part of the memory block
// the state was saved with, within the region.
bool table_entries(const avimux_instance_t* x, int region, uint32_t entry_bytes, uint32_t in_memory, uint32_t* n) {
  uint32_t start = x->region[region], wp = x->wpos[region];
  uint32_t limit = x->region_end;
  for (int k = region + 1; k < AVI_REGIONS; k++)
    if (x->region[k] > start) {
      limit = x->region[k];
      break;
    }
  if (wp < start || (wp - start) % entry_bytes) return false;
  uint64_t end = uint64_t{wp} + uint64_t{in_memory} * entry_bytes;
  if (end > limit) return false;
  *n = static_cast<uint32_t>((end - start) / entry_bytes);
  return true;
}

// The saved state must agree with itself and with the movie record before anything is read by it.
bool state_consistent(const avimux_instance_t* x, const mw_movie_info_t* r, held* c) {
  if (r->media_type != MW_MEDIA_MOVIE || !has_video(r) || !r->rate || !r->scale || !r->gop_m || !r->gop_n) return false;
  if (has_audio(r) && (!r->audio_rate || !r->frmsz_a)) return false;
  if (r->misc_count > AVIMUX_MISC_MAX) return false;
  for (int i = 0; i < r->misc_count; i++)
    if (!r->misc[i].ticks) return false;
  if (x->in_use != 1 || x->insert > 1 || x->priv > 1 || x->avix_count > AVIMUX_AVIX_MAX || x->key_count < 0 ||
      x->keys_mem < 0)
    return false;
  if (x->mem_v > AVIMUX_BLOCK_ENTRIES || x->mem_a > AVIMUX_BLOCK_ENTRIES ||
      static_cast<uint32_t>(x->keys_mem) > AVIMUX_BLOCK_ENTRIES)
    return false;
  // The regions as open lays them out: from 0x800, in order, on 2 KB boundaries, inside the store.
  if (x->region[AVI_R_VIDEO] != AVIMUX_IDX_REGIONS || x->region_end > x->idx_size) return false;
  for (int k = 0; k < AVI_REGIONS; k++)
    if (x->region[k] % 2048 || x->region[k] > x->region_end || (k > 0 && x->region[k] < x->region[k - 1])) return false;
  // The texts and the thumbnail box decide the header's size: they must be the ones open took.
  if (x->info_len != fmt_avimux_info_len(x) || x->thumb_size != r->thm_size) return false;
  if (x->insert && x->header_size != 0) return false;
  if (!x->insert) {
    uint32_t H = fmt_avimux_header_bytes(r, x->info_len);
    if (x->header_size < H || x->header_size - H != x->junk_len || x->header_size % 16) return false;
  }
  *c = {};
  if (!table_entries(x, AVI_R_VIDEO, 8, x->mem_v, &c->video) || c->video != x->video_frames) return false;
  if (x->priv) {
    uint32_t pts = 0;
    if (!table_entries(x, AVI_R_PTS, 4, x->mem_v, &pts) || pts != x->video_frames) return false;
    if (!table_entries(x, AVI_R_KEYS, 4, static_cast<uint32_t>(x->keys_mem), &c->keys) ||
        c->keys != static_cast<uint32_t>(x->key_count))
      return false;
  }
  if (has_audio(r) && (!table_entries(x, AVI_R_AUDIO, 8, x->mem_a, &c->audio) || c->audio != x->audio_frames))
    return false;
  for (int i = 0; i < r->misc_count; i++)
    if (x->mem_misc[i] > AVIMUX_MISC_ENTRIES || !table_entries(x, AVI_R_MISC + i, 8, x->mem_misc[i], &c->misc[i]) ||
        c->misc[i] != x->misc_frames[i])
      return false;
  return true;
}

// The walk's entries from the index file: offsets as the data's position in the file as recorded,
// sizes without the key-frame flag, key frames as their 1-based numbers. Without the private chunk
// the index holds no key-frame list: the key frames are found in the video index in order.
struct index_source {
  avimux_instance_t* x;
  mw_movie_info_t* r;
  held n;
  uint32_t scan_key, scan_frame;   // the last key frame found by the scan, and the frame after it
};

int word(index_source* s, uint32_t pos, uint32_t* v) {
  uint8_t b[4];
  if (fmt_idx_seek_read(s->r->p_idx.ops, *s->r->p_idx.handle, pos, 4, b) != 4) {
    printk("fmt_avimux_recover(): idx_func->read() return %d", -1);
    return -1;
  }
  *v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return 0;
}

// Word w (0 offset, 1 size) of entry k of an index table of n entries.
int index_word(index_source* s, int region, uint32_t n, uint32_t k, uint32_t w, uint32_t* v) {
  if (k >= n) return -1;
  if (word(s, s->x->region[region] + 8 * k + 4 * w, v) != 0) return -1;
  if (w == 1) {
    *v &= 0x7FFFFFFFu;
    return 0;
  }
  // The offset counts from the "movi" code, 4 bytes in front of the first chunk's header.
  if (*v < 12) return -1;
  *v += s->x->header_size - 4;
  return 0;
}

int next_key_scan(index_source* s, uint32_t k, uint32_t* v) {
  if (k != s->scan_key) return -1;   // the walk asks for the key frames in order
  for (uint32_t f = s->scan_frame; f < s->n.video; f++) {
    uint32_t size = 0;
    if (word(s, s->x->region[AVI_R_VIDEO] + 8 * f + 4, &size) != 0) return -1;
    if (!(size & 0x80000000u)) {
      s->scan_key = k + 1;
      s->scan_frame = f + 1;
      *v = f + 1;
      return 0;
    }
  }
  return -1;
}

int read_entry(void* ctx, int region, uint32_t k, uint32_t* v) {
  auto* s = static_cast<index_source*>(ctx);
  switch (region) {
    case ISO_R_VOFF: return index_word(s, AVI_R_VIDEO, s->n.video, k, 0, v);
    case ISO_R_VSIZE: return index_word(s, AVI_R_VIDEO, s->n.video, k, 1, v);
    case ISO_R_AOFF: return index_word(s, AVI_R_AUDIO, s->n.audio, k, 0, v);
    case ISO_R_ASIZE: return index_word(s, AVI_R_AUDIO, s->n.audio, k, 1, v);
    case ISO_R_SYNC: {
      if (!s->x->priv) return next_key_scan(s, k, v);
      if (k >= s->n.keys || word(s, s->x->region[AVI_R_KEYS] + 4 * k, v) != 0) return -1;
      *v = fmt_bswap32(*v);
      return 0;
    }
    default: break;
  }
  int t = (region - ISO_R_MISC) / 2;
  if (region < ISO_R_MISC || t >= s->r->misc_count) return -1;
  return index_word(s, AVI_R_MISC + t, s->n.misc[t], k, (region - ISO_R_MISC) % 2 ? 0 : 1, v);
}

// The bytes in front of the media data that an earlier run of the rebuild inserted: the first
// chunk (the one whose offset is 12) is looked for at the header's end and whole clusters behind it.
int64_t inserted_before(index_source* src, fmt_stream_t s, fmt_handle_t h, uint32_t cluster, uint64_t file_size) {
  uint32_t code = 0, size = 0;
  bool found = false;
  const int regions[] = {AVI_R_VIDEO, AVI_R_AUDIO, AVI_R_MISC, AVI_R_MISC + 1};
  const uint32_t counts[] = {src->n.video, src->n.audio, src->n.misc[0], src->n.misc[1]};
  for (int i = 0; i < 4 && !found; i++) {
    uint32_t off = 0;
    if (counts[i] == 0 || word(src, src->x->region[regions[i]], &off) != 0 || off != 12) continue;
    if (word(src, src->x->region[regions[i]] + 4, &size) != 0) return -1;
    size &= 0x7FFFFFFFu;
    code = i == 0 ? 0x30306463 : i == 1 ? 0x30317762 : src->x->misc_code[i - 2];
    if (i == 1) size = (size + 3) & ~3u;
    found = true;
  }
  if (!found) return -1;
  uint64_t span = 8ull * (src->n.video + src->n.audio + src->n.misc[0] + src->n.misc[1]) + 65536 + src->x->thumb_size;
  uint64_t limit = src->x->insert ? span / cluster + 2 : 0;
  for (uint64_t k = 0; k <= limit; k++) {
    uint64_t pos = src->x->header_size + k * cluster;
    if (pos + 8 > file_size) break;
    uint8_t b[8];
    if (s->seek(h, static_cast<int64_t>(pos), 0) < 0 || s->read(h, 8, b) != 8) return -1;
    uint32_t c = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    uint32_t z = uint32_t{b[4]} | uint32_t{b[5]} << 8 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 24;
    if (c == code && z == size) return static_cast<int64_t>(k * cluster);
  }
  return -1;
}

struct buffers {
  uintptr_t mem_raw = 0, work_raw = 0;
  uint32_t work_pool = 1;
  ~buffers() {
    if (mem_raw) mw_mpl_rel(MEM_POOL_CACHED, mem_raw);
    if (work_raw) mw_mpl_rel(work_pool, work_raw);
  }
};

int refuse(mw_movie_info_t* r) {
  r->error = 1;
  mw_index_func(0xB4000007, 0, 0);
  return AVIMUX_RECOVER_REFUSED;
}

uint64_t round_up(uint64_t v, uint32_t c) { return (v + c - 1) / c * c; }

}   // namespace

int fmt_avimux_recover(avimux_instance_t* x, mw_movie_info_t* r) {
  if (!x || !r || !r->p_source.ops || !r->p_source.handle || !*r->p_source.handle || !r->p_idx.ops ||
      !r->p_idx.handle || !*r->p_idx.handle)
    return AVIMUX_RECOVER_REFUSED;
  fmt_stream_t s = r->p_source.ops;
  fmt_handle_t h = *r->p_source.handle;
  char name[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(r->url, name);
  printk("%s: Width=%d Height=%d", name, static_cast<int>(r->width), static_cast<int>(r->height));
  index_source src{x, r, {}, 0, 0};
  if (!state_consistent(x, r, &src.n)) {
    printk("fmt_avimux_recover(): the saved state does not fit its index");
    return refuse(r);
  }
  int c = QMP_system_cmd(0xB0000073, r->url[0], 0);
  if (c <= 0) return refuse(r);
  auto cluster = static_cast<uint32_t>(c);
  x->f = 90000.0 * r->scale / r->rate;
  x->a = has_audio(r) ? 90000.0 * r->frmsz_a / r->audio_rate : 1.0;
  int o = s->open(h, r->url, u"r+");
  if (o != 0) {
    printk("fmt_avimux_recover(): r_sink->open() return %d", o);
    return refuse(r);
  }
  int64_t L = s->getlength(h);
  int64_t shift = L > 0 ? inserted_before(&src, s, h, cluster, static_cast<uint64_t>(L)) : -1;
  if (L <= 0 || shift < 0) {
    printk(L <= 0 ? "fmt_avimux_recover(): No bitstream"
                  : "fmt_avimux_recover(): the media data is not where the index puts it");
    s->close(h);
    return refuse(r);
  }
  iso_recover_walk_in in{};
  in.video = src.n.video;
  in.audio = src.n.audio;
  in.sync = x->priv ? src.n.keys : src.n.video;
  in.misc_count = r->misc_count;
  in.sound = has_audio(r);
  in.gop_m = r->gop_m;
  in.gop_n = r->gop_n;
  in.idr_interval = r->idr_interval;
  in.no_dts_offset = r->no_dts_offset;
  in.video_ticks = x->f;
  in.audio_ticks = x->a;
  for (int i = 0; i < r->misc_count; i++) {
    in.misc[i] = src.n.misc[i];
    in.misc_ticks[i] = r->misc[i].ticks;
  }
  in.file_size = static_cast<uint64_t>(L);
  in.shift = static_cast<uint64_t>(shift);
  in.media_start = x->header_size + 8;
  iso_recover_walk_out kept{};
  if (iso_recover_walk(in, read_entry, &src, &kept) != 0) {
    printk("fmt_avimux_recover(): Not enough video frames");
    s->close(h);
    return refuse(r);
  }
  // The index is read up to the entries the walk vouched for: the ones kept and the one after each.
  auto vouched = [](uint32_t keep, uint32_t held) { return keep + 1 < held ? keep + 1 : held; };
  x->video_frames = vouched(kept.video, src.n.video);
  x->audio_frames = has_audio(r) ? vouched(kept.audio, src.n.audio) : 0;
  x->key_count = static_cast<int32_t>(kept.sync);
  x->wpos[AVI_R_VIDEO] = x->region[AVI_R_VIDEO] + 8 * x->video_frames;
  x->wpos[AVI_R_PTS] = x->region[AVI_R_PTS] + (x->priv ? 4 * x->video_frames : 0);
  x->wpos[AVI_R_KEYS] = x->region[AVI_R_KEYS] + (x->priv ? 4 * kept.sync : 0);
  x->wpos[AVI_R_AUDIO] = x->region[AVI_R_AUDIO] + 8 * x->audio_frames;
  r->video_count = kept.video;
  r->audio_count = kept.audio;
  for (int i = 0; i < r->misc_count; i++) {
    x->misc_frames[i] = vouched(kept.misc[i], src.n.misc[i]);
    x->wpos[AVI_R_MISC + i] = x->region[AVI_R_MISC + i] + 8 * x->misc_frames[i];
    r->misc[i].count = kept.misc[i];
    x->mem_misc[i] = 0;
  }
  x->mem_v = x->mem_a = 0;
  x->keys_mem = 0;
  x->in_file = 1;
  // AVIX parts lie in order inside the media data; one past the end kept is forgotten.
  for (uint32_t k = 0; k < x->avix_count; k++)
    if (x->avix[k].pos < x->header_size || (k > 0 && x->avix[k].pos <= x->avix[k - 1].pos) ||
        x->avix[k].pos >= kept.end) {
      x->avix_count = k;
      break;
    }
  printk("fmt_avimux_recover(): vcfno %u acfno %u kcfno %u", kept.video, kept.audio, kept.sync);

  buffers buf;
  uintptr_t addr = 0;
  if (mw_mpl_get(MEM_POOL_CACHED, &addr, &buf.mem_raw, AVIMUX_MEM_BYTES) != 0 || !addr) {
    printk("fmt_avimux_recover(): Cannot get HEAP");
    s->close(h);
    return AVIMUX_RECOVER_UNFINISHED;
  }
  x->mem = reinterpret_cast<uint8_t*>(addr);
  memset(x->mem, 0, AVIMUX_MEM_BYTES);
  int avail = mw_mpl_chk(MW_POOL_IAV);
  uint32_t work = avail > 32 ? (static_cast<uint32_t>(avail) - 32) / 2048 * 2048 : 0;
  if (work > WORK_MAX) work = WORK_MAX;
  buf.work_pool = work > 0 ? MW_POOL_IAV : MEM_POOL_CACHED;
  if (!work) work = 64 * 1024;   // no IAV memory on this board: the cached pool serves
  if (mw_mpl_get(buf.work_pool, &addr, &buf.work_raw, work) != 0 || !addr) {
    printk("fmt_avimux_recover(): Cannot get IAV");
    s->close(h);
    return AVIMUX_RECOVER_UNFINISHED;
  }
  x->work = reinterpret_cast<uint8_t*>(addr);
  x->work_size = work;
  auto unfinished = [&](const char* text) {
    printk("%s", text);
    x->mem = x->work = nullptr;
    return AVIMUX_RECOVER_UNFINISHED;
  };

  // The clusters behind what the walk vouched for go (to the end of the chain: a power cut can leave
  // clusters past the recorded size); what is left of the last one becomes JUNK at close.
  uint64_t re = round_up(kept.end + static_cast<uint64_t>(shift), cluster);
  uint64_t rf = round_up(static_cast<uint64_t>(L), cluster);
  if (rf > re) {
    s->close(h);
    int got = ff_cdelete(r->url, static_cast<uint32_t>(re), 0xFFFFFFFFu - static_cast<uint32_t>(re));
    if (got < static_cast<int>((rf - re) / cluster)) return unfinished("fmt_avimux_recover(): pf_cdelete failed");
    if (s->open(h, r->url, u"r+") != 0) return unfinished("fmt_avimux_recover(): Cannot open file.");
  }
  uint64_t size = static_cast<uint64_t>(L) < re ? static_cast<uint64_t>(L) : re;
  bool open = true;
  int e = fmt_avimux_finish(x, r, size - static_cast<uint64_t>(shift), static_cast<uint64_t>(shift), &open);
  if (open && s->close(h) != 0) e = -1;
  if (e != 0) return unfinished("fmt_avimux_recover(): Detect write error.");
  // Only now is the file whole: the index goes.
  r->p_idx.ops->close(*r->p_idx.handle);
  x->mem = x->work = nullptr;
  return 0;
}

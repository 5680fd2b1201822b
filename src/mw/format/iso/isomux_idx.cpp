// The muxer's index file: the index implementation reached as a stream (so the byte helpers and the
// positional writer work on it), and the snapshots of the muxer's state at its head, which the
// recovery of an interrupted recording reads back.
#include <cstring>

#include "isomux.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t SECTOR = 512;
// At most this many handles can hold an index stream at once. With all slots taken, find() returns
// null and a further set or open answers -1.
constexpr int IDX_STREAMS = 4;

// One open index stream: the index context the implementation fills, the size asked for before
// open and the size it granted, and the current position.
struct idx_stream {
  // The handle the slot belongs to and the key find() searches by; null marks the slot as free.
  mw_stream_ctx_t* owner;
  // Null until idx_open succeeds and again after idx_close, so the other calls test it to tell an
  // open stream from one that only has its size set.
  ctx_index_t* ctx;
  const mw_index_ops_t* ops;
  // Idle once the store is open: want is read only by idx_open, and granted is what idx_get,
  // idx_getlength and a seek from the end use.
  uint32_t want, granted;
  int64_t pos;
  // Scratch for one partial sector. It holds nothing between calls, since transfer() reads it
  // afresh each time.
  uint8_t sector[SECTOR];
};
idx_stream g_idx[IDX_STREAMS];

// Looks for the handle's own slot before claiming a free one, so a size set before open and the
// open itself meet in the same slot. Without make, an unknown handle gives null.
idx_stream* find(mw_stream_ctx_t* h, bool make) {
  for (idx_stream& s : g_idx)
    if (s.owner == h && h) return &s;
  if (!make) return nullptr;
  for (idx_stream& s : g_idx)
    if (!s.owner) {
      // A released slot still holds the want, granted and pos of its last user, so it is wiped
      // before it changes hands.
      memset(&s, 0, sizeof s);
      s.owner = h;
      return &s;
    }
  return nullptr;
}

int idx_init() { return 0; }

// The two settings belong to different moments. The size is given before open and claims the slot
// if the handle has none; the keep setting goes straight to the implementation and so fails until
// the store is open.
int idx_set(mw_stream_ctx_t* h, uint32_t id, uintptr_t value) {
  if (id == ISOMUX_IDX_KEEP) {
    idx_stream* s = find(h, false);
    return s && s->ctx ? s->ops->set(s->ctx, MW_INDEX_KEEP_STORE, value) : -1;
  }
  idx_stream* s = find(h, true);
  if (!s || id != ISOMUX_IDX_SIZE) return -1;
  s->want = static_cast<uint32_t>(value);
  return 0;
}

// Answers with the granted size, not the one asked for; it is 0 until idx_open has run.
int idx_get(mw_stream_ctx_t* h, uint32_t id, uintptr_t* result) {
  idx_stream* s = find(h, false);
  if (!s || id != ISOMUX_IDX_SIZE || !result) return -1;
  *result = s->granted;
  return 0;
}

// Opens the first registered index implementation's store for the movie named. A store that
// already exists (kept for recovery) opens with nothing granted.
int idx_open(mw_stream_ctx_t* h, const char16_t* name, const char16_t*) {
  idx_stream* s = find(h, true);
  if (!s || !name) return -1;
  // A second open on the same handle is refused and leaves the store already open as it was.
  if (s->ctx) return -1;
  const mw_index_ops_t* ops = nullptr;
  if (mw_index_func(0xB4000002, 0, reinterpret_cast<uintptr_t>(&ops)) != 0 || !ops) {
    // Giving up the slot also forgets the size set earlier, so a caller that tries again must set
    // it again first. The failure paths below do the same.
    s->owner = nullptr;
    return -1;
  }
  ctx_index_t* c = mw_index_get_context();
  if (!c) {
    s->owner = nullptr;
    return -1;
  }
  int g = ops->open(c, name, s->want);
  // Success is judged by the instance, not by the returned size: a result of zero or less with an
  // instance present is a valid open with granted set to 0.
  if (!c->instance) {
    mw_index_rel_context(c);
    s->owner = nullptr;
    return -1;
  }
  s->ctx = c;
  s->ops = ops;
  s->granted = g > 0 ? static_cast<uint32_t>(g) : 0;
  s->pos = 0;
  h->kind = 0x1000010;
  h->priv = s;
  return 0;
}

// The context and the slot are given back even when the store's close fails; the failure is only
// reported. Afterwards the handle is unknown here, so a second close or a late read returns -1.
int idx_close(mw_stream_ctx_t* h) {
  idx_stream* s = find(h, false);
  if (!s || !s->ctx) return -1;
  int r = s->ops->close(s->ctx);
  mw_index_rel_context(s->ctx);
  s->owner = nullptr;
  s->ctx = nullptr;
  h->priv = nullptr;
  return r < 0 ? -1 : 0;
}

// Whole sectors go straight between the caller's buffer and the store; a partial one through the
// stream's sector buffer, read, changed and written back for a write.
int transfer(idx_stream* s, int32_t n, uint8_t* buf, bool write) {
  if (!s || !s->ctx || n < 0) return -1;
  uint64_t pos = static_cast<uint64_t>(s->pos);
  uint32_t left = static_cast<uint32_t>(n);
  // For example, 1100 bytes at position 500 go in three steps: 12 bytes through the sector buffer
  // at offset 500, then 1024 bytes directly at 512, then the last 64 through the buffer at 1536.
  while (left > 0) {
    auto o = static_cast<uint32_t>(pos % SECTOR);
    auto at = static_cast<uint32_t>(pos - o);
    if (o == 0 && left >= SECTOR) {
      uint32_t whole = left / SECTOR * SECTOR;
      int r = write ? s->ops->write(s->ctx, at, whole, buf) : s->ops->read(s->ctx, at, whole, buf);
      if (r < 0) return -1;
      buf += whole;
      pos += whole;
      left -= whole;
      continue;
    }
    uint32_t part = SECTOR - o < left ? SECTOR - o : left;
    // The read is needed for a write too: the store is given whole sectors, and the bytes around
    // the changed part must go back as they were.
    if (s->ops->read(s->ctx, at, SECTOR, s->sector) < 0) return -1;
    if (write) {
      memcpy(s->sector + o, buf, part);
      if (s->ops->write(s->ctx, at, SECTOR, s->sector) < 0) return -1;
    } else {
      memcpy(buf, s->sector + o, part);
    }
    buf += part;
    pos += part;
    left -= part;
  }
  // The position moves only when everything was transferred. After a failure it stays where the
  // call began, though a write may already have changed earlier sectors.
  s->pos = static_cast<int64_t>(pos);
  return n;
}

int idx_read(mw_stream_ctx_t* h, int32_t n, void* buf) {
  return transfer(find(h, false), n, static_cast<uint8_t*>(buf), false);
}
// The cast only lets both directions share transfer(), which copies out of the buffer, not into
// it, when write is true.
int idx_write(mw_stream_ctx_t* h, int32_t n, const void* buf) {
  return transfer(find(h, false), n, static_cast<uint8_t*>(const_cast<void*>(buf)), true);
}

// Whence 1 counts from the current position, 2 from the granted size, and other values mean an
// absolute offset. A negative target is refused and the old position kept; the granted size is not
// an upper limit here.
int idx_seek(mw_stream_ctx_t* h, int64_t offset, int whence) {
  idx_stream* s = find(h, false);
  if (!s || !s->ctx) return -1;
  int64_t p = whence == 1 ? s->pos + offset : whence == 2 ? int64_t{s->granted} + offset : offset;
  if (p < 0) return -1;
  s->pos = p;
  return 0;
}
int idx_geteos(mw_stream_ctx_t*) { return 0; }
int64_t idx_getpos(mw_stream_ctx_t* h) {
  idx_stream* s = find(h, false);
  return s ? s->pos : -1;
}
// This is the space granted at open, not the amount written so far.
int64_t idx_getlength(mw_stream_ctx_t* h) {
  idx_stream* s = find(h, false);
  return s ? int64_t{s->granted} : -1;
}
// 0xB2060001 (flush): the store's sync.
int idx_func(uint32_t cmd, uintptr_t arg) {
  // The argument is the stream handle itself. An implementation without a sync entry gives -1, the
  // same as a stream that is not open.
  if (cmd != MW_STREAM_SPECIAL + 0x10) return -1;
  idx_stream* s = find(reinterpret_cast<mw_stream_ctx_t*>(arg), false);
  return s && s->ctx && s->ops->sync ? s->ops->sync(s->ctx) : -1;
}

uint32_t g_crc_table[256];

}   // namespace

const mw_stream_ops_t fmt_isomux_idx_stream = {idx_init,  idx_set,  idx_get,    idx_open,   idx_close,     idx_read,
                                               idx_write, idx_seek, idx_geteos, idx_getpos, idx_getlength, idx_func};

// The usual reflected CRC-32, so "123456789" gives 0xCBF43926 and empty input gives 0. The table
// is built on the first call; entry 1 is nonzero once filled, which makes it the sign that the
// work is done.
uint32_t fmt_isomux_crc32(const void* p, uint32_t n) {
  if (g_crc_table[1] == 0)
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      g_crc_table[i] = c;
    }
  uint32_t c = 0xFFFFFFFFu;
  auto* b = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < n; i++) c = g_crc_table[(c ^ b[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Writes the same snap_seq into both records, which is how fmt_isomux_snap_read later knows they
// belong together. The number is not advanced here; that is left to the caller, and its lowest bit
// must match the slot the pair is written to.
void fmt_isomux_snap_fill(const ctx_fmt_isomux_t* x, const mw_movie_info_t* r, isomux_snap_movie_t* m,
                          isomux_snap_inst_t* i) {
  // Clearing first also zeroes any padding between fields, which the checksum covers.
  memset(m, 0, sizeof *m);
  m->media_type = r->media_type;
  m->file_type = r->file_type;
  memcpy(m->recorder_words, r->recorder_words, sizeof m->recorder_words);
  memcpy(m->url, r->url, sizeof m->url);
  m->magic = ISOMUX_SNAP_MAGIC;
  m->version = ISOMUX_SNAP_VERSION;
  m->seq = x->snap_seq;
  m->bytes = sizeof *m;
  m->audio_format = r->audio_format;
  m->audio_channels = r->audio_channels;
  m->audio_rate = r->audio_rate;
  m->audio_bits = r->audio_bits;
  m->frmsz_a = r->frmsz_a;
  m->video_fourcc = r->video_fourcc;
  m->video_bitrate = r->video_bitrate;
  m->video_bitrate_aux = r->video_bitrate_aux;
  m->pic_per_frame = r->pic_per_frame;
  m->gop_struct = r->gop_struct;
  m->gop_m = r->gop_m;
  m->gop_n = r->gop_n;
  m->idr_interval = r->idr_interval;
  m->aspect_x = r->aspect_x;
  m->aspect_y = r->aspect_y;
  m->width = r->width;
  m->height = r->height;
  m->disp_width = r->disp_width;
  m->disp_height = r->disp_height;
  m->rate = r->rate;
  m->scale = r->scale;
  // Taken from the muxer's instance, unlike the fields around it, which come from the movie
  // information.
  m->time_scale = x->time_scale;
  m->no_dts_offset = r->no_dts_offset;
  m->color_space = r->color_space;
  m->limit = r->limit;
  m->time_limit_s = r->time_limit_s;
  m->misc_count = r->misc_count;
  for (int k = 0; k < ISOMUX_MISC_MAX; k++) {
    m->misc_handler[k] = r->misc[k].handler;
    m->misc_ticks[k] = r->misc[k].ticks;
  }
  memcpy(m->creation_date, r->creation_date, sizeof m->creation_date);
  // Must stay after the last field is set, as it covers every byte in front of check itself.
  m->check = fmt_isomux_crc32(m, offsetof(isomux_snap_movie_t, check));

  memset(i, 0, sizeof *i);
  i->magic = ISOMUX_SNAP_MAGIC;
  i->version = ISOMUX_SNAP_VERSION;
  i->seq = x->snap_seq;
  i->bytes = sizeof *i;
  i->type = x->type;
  i->padding = x->padding;
  i->maker_option = x->maker_option;
  i->maker_ext = x->maker_ext;
  i->maker_size = x->maker_size;
  i->udta_limit = x->udta_limit;
  i->thumb_size = x->thumb_size;
  i->misc_kind = x->misc_kind;
  i->time_scale = x->time_scale;
  i->creation_time = x->creation_time;
  i->sps_len = x->sps_len;
  i->pps_len = x->pps_len;
  i->sps_pad = x->sps_pad;
  i->pps_pad = x->pps_pad;
  memcpy(i->sps, x->sps, sizeof i->sps);
  memcpy(i->pps, x->pps, sizeof i->pps);
  memcpy(i->region, x->region, sizeof i->region);
  memcpy(i->wpos, x->wpos, sizeof i->wpos);
  // Table entries are 4 bytes, so the count follows from how far the write position has moved: a
  // region starting at 4096 with its position at 4296 holds 50 frames.
  i->video_frames = (x->wpos[ISO_R_VSIZE] - x->region[ISO_R_VSIZE]) / 4;
  i->audio_frames = (x->wpos[ISO_R_ASIZE] - x->region[ISO_R_ASIZE]) / 4;
  i->sync_count = (x->wpos[ISO_R_SYNC] - x->region[ISO_R_SYNC]) / 4;
  for (int k = 0; k < ISOMUX_MISC_MAX; k++)
    i->misc_frames[k] = (x->wpos[ISO_R_MISC + 2 * k] - x->region[ISO_R_MISC + 2 * k]) / 4;
  i->alt_delta = x->alt_delta;
  i->end_pos = static_cast<uint32_t>(x->end_pos);
  i->idx_size = x->idx_size;
  i->first_cts = x->first_cts;
  // The 64-bit times are stored as two 32-bit halves: 0x100000005 becomes low 5 and high 1, and
  // the restore joins them again.
  i->start_lo = static_cast<uint32_t>(x->start_time);
  i->start_hi = static_cast<uint32_t>(x->start_time >> 32);
  i->audio_start_lo = static_cast<uint32_t>(x->audio_start);
  i->audio_start_hi = static_cast<uint32_t>(x->audio_start >> 32);
  i->check = fmt_isomux_crc32(i, offsetof(isomux_snap_inst_t, check));
}

namespace {
bool movie_ok(const isomux_snap_movie_t& m) {
  return m.magic == ISOMUX_SNAP_MAGIC && m.version == ISOMUX_SNAP_VERSION && m.bytes == sizeof m &&
         m.check == fmt_isomux_crc32(&m, offsetof(isomux_snap_movie_t, check));
}
bool inst_ok(const isomux_snap_inst_t& i) {
  return i.magic == ISOMUX_SNAP_MAGIC && i.version == ISOMUX_SNAP_VERSION && i.bytes == sizeof i &&
         i.check == fmt_isomux_crc32(&i, offsetof(isomux_snap_inst_t, check));
}
// A short read counts as a failure, so a caller that gets 0 has all n bytes.
int read_at(fmt_stream_t s, fmt_handle_t h, uint32_t pos, uint32_t n, void* buf) {
  if (s->seek(h, pos, 0) < 0) return -1;
  return s->read(h, static_cast<int32_t>(n), buf) == static_cast<int>(n) ? 0 : -1;
}
}   // namespace

// Picks the newest complete pair from the two slots. On failure the caller's records are left
// untouched.
int fmt_isomux_snap_read(fmt_stream_t s, fmt_handle_t h, isomux_snap_movie_t* m, isomux_snap_inst_t* i) {
  if (!s || !h || !m || !i) return -1;
  isomux_snap_movie_t mv[2];
  isomux_snap_inst_t iv[2];
  bool ok[2] = {false, false};
  for (int k = 0; k < 2; k++) {
    // A slot that cannot be read is passed over, since the other one may still hold a whole pair.
    if (read_at(s, h, ISOMUX_SLOT_MOVIE + k * ISOMUX_SNAP_MOVIE_BYTES, sizeof mv[k], &mv[k]) != 0 ||
        read_at(s, h, ISOMUX_SLOT_INST + k * ISOMUX_SNAP_INST_BYTES, sizeof iv[k], &iv[k]) != 0)
      continue;
    // Both records must be intact and carry the same number, even in slot 0 and odd in slot 1. If
    // recording stopped with movie record 8 written but instance record 6 still beside it, slot 0
    // is rejected and pair 7 in slot 1 is used.
    ok[k] = movie_ok(mv[k]) && inst_ok(iv[k]) && mv[k].seq == iv[k].seq && (mv[k].seq & 1) == uint32_t(k);
  }
  int best = -1;
  for (int k = 0; k < 2; k++)
    if (ok[k] && (best < 0 || mv[k].seq > mv[best].seq)) best = k;
  if (best < 0) {
    printk("isomux: no whole snapshot in the index");
    return -1;
  }
  *m = mv[best];
  *i = iv[best];
  return 0;
}

// Expects records accepted by fmt_isomux_snap_read, as it checks no magic or checksum itself; it
// does bound the lengths and counts.
void fmt_isomux_snap_restore(const isomux_snap_movie_t* m, const isomux_snap_inst_t* i, ctx_fmt_isomux_t* x,
                             mw_movie_info_t* r) {
  r->media_type = m->media_type;
  r->file_type = m->file_type;
  memcpy(r->recorder_words, m->recorder_words, sizeof r->recorder_words);
  memcpy(r->url, m->url, sizeof r->url);
  // Guarantees a terminated name whatever the stored units hold.
  r->url[FMT_URL_UNITS - 1] = 0;
  r->audio_format = m->audio_format;
  r->audio_channels = m->audio_channels;
  r->audio_rate = m->audio_rate;
  r->audio_bits = static_cast<uint8_t>(m->audio_bits);
  r->frmsz_a = static_cast<uint16_t>(m->frmsz_a);
  r->video_fourcc = m->video_fourcc;
  r->video_bitrate = m->video_bitrate;
  r->video_bitrate_aux = m->video_bitrate_aux;
  r->pic_per_frame = m->pic_per_frame;
  r->gop_struct = m->gop_struct;
  r->gop_m = m->gop_m;
  r->gop_n = m->gop_n;
  r->idr_interval = m->idr_interval;
  r->aspect_x = m->aspect_x;
  r->aspect_y = m->aspect_y;
  r->width = m->width;
  r->height = m->height;
  r->disp_width = m->disp_width;
  r->disp_height = m->disp_height;
  r->rate = m->rate;
  r->scale = m->scale;
  r->time_scale = m->time_scale;
  r->no_dts_offset = m->no_dts_offset;
  r->color_space = static_cast<uint8_t>(m->color_space);
  r->limit = m->limit;
  r->time_limit_s = m->time_limit_s;
  r->misc_count = static_cast<uint8_t>(m->misc_count > ISOMUX_MISC_MAX ? ISOMUX_MISC_MAX : m->misc_count);
  for (int k = 0; k < ISOMUX_MISC_MAX; k++) {
    r->misc[k].handler = m->misc_handler[k];
    r->misc[k].ticks = m->misc_ticks[k];
  }
  memcpy(r->creation_date, m->creation_date, sizeof r->creation_date);

  x->type = i->type;
  x->padding = static_cast<uint8_t>(i->padding);
  x->maker_option = static_cast<uint8_t>(i->maker_option);
  x->maker_ext = static_cast<uint8_t>(i->maker_ext);
  x->maker_size = i->maker_size;
  x->udta_limit = i->udta_limit;
  x->thumb_size = i->thumb_size;
  x->misc_kind = static_cast<uint8_t>(i->misc_kind);
  x->time_scale = i->time_scale ? i->time_scale : 90000;
  x->creation_time = x->modification_time = i->creation_time;
  // An overlong parameter set is dropped by giving it length 0, not cut short.
  x->sps_len = i->sps_len > ISOMUX_PS_MAX ? 0 : i->sps_len;
  x->pps_len = i->pps_len > ISOMUX_PS_MAX ? 0 : i->pps_len;
  // Compared with the length just settled above, so the order matters: a dropped set also loses
  // its padding.
  x->sps_pad = i->sps_pad <= x->sps_len ? i->sps_pad : 0;
  x->pps_pad = i->pps_pad <= x->pps_len ? i->pps_pad : 0;
  memcpy(x->sps, i->sps, sizeof x->sps);
  memcpy(x->pps, i->pps, sizeof x->pps);
  memcpy(x->region, i->region, sizeof x->region);
  memcpy(x->wpos, i->wpos, sizeof x->wpos);
  // Counts are worked out again from the restored positions, not copied from the stored counts, so
  // they agree with the tables they describe.
  x->video_frames = (x->wpos[ISO_R_VSIZE] - x->region[ISO_R_VSIZE]) / 4;
  x->audio_frames = (x->wpos[ISO_R_ASIZE] - x->region[ISO_R_ASIZE]) / 4;
  x->sync_count = (x->wpos[ISO_R_SYNC] - x->region[ISO_R_SYNC]) / 4;
  for (int k = 0; k < ISOMUX_MISC_MAX; k++)
    x->misc_frames[k] = (x->wpos[ISO_R_MISC + 2 * k] - x->region[ISO_R_MISC + 2 * k]) / 4;
  x->alt_delta = static_cast<uint8_t>(i->alt_delta);
  x->end_pos = i->end_pos;
  x->idx_size = i->idx_size;
  x->region_end = i->idx_size;
  x->first_cts = i->first_cts;
  x->start_time = uint64_t{i->start_hi} << 32 | i->start_lo;
  x->audio_start = uint64_t{i->audio_start_hi} << 32 | i->audio_start_lo;
  x->snap_seq = i->seq;
  // A snapshot carries only the positions of the tables, not their entries, so these are to be
  // found in the index and the mem_ fields start from zero.
  x->tables_in_index = 1;
  x->mem_v = x->mem_a = x->mem_sync = 0;
  x->mem_misc[0] = x->mem_misc[1] = 0;
  // Points into the instance itself, so a plain copy of the structure would still refer to the old
  // one's tags. Every type except MOV gets the MP4 set.
  x->tags = x->own_tags;
  memcpy(x->own_tags, x->type == ISOMUX_MOV ? isomux_box_tag_mov : isomux_box_tag_mp4, sizeof x->own_tags);
  // Relies on the counts computed above, so it has to come after them.
  r->video_count = x->video_frames;
  r->audio_count = x->audio_frames;
}

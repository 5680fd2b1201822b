// The format cache: the media-information records of recently used files in three rings (64 movie,
// 256 image, 64 sound records), each replaced in turn; a record found again is marked for a new
// parse when its file's size changed. One block from the cached heap, taken once.
#include <cstdio>
#include <cstring>

#include "fmt.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr int MOVIE_RING = 64, IMAGE_RING = 256, SOUND_RING = 64;

struct fmt_cache_t {
  ID mutex;
  int32_t movie_next;
  mw_movie_info_t movie[MOVIE_RING];
  int32_t image_next;
  mw_image_info_t image[IMAGE_RING];
  int32_t sound_next;
  mw_sound_info_t sound[SOUND_RING];
  // A movie record a caller is still reading from while it looks up others (the first part of a
  // split recording): the ring passes over it instead of replacing it.
  const mw_movie_info_t* pinned;
};
fmt_cache_t* g_cache;

// The lookup of one ring: Rec has media_type, file_type, url, fsize, parsed, valid.
template <typename Rec>
Rec* lookup(Rec* ring, int32_t* next, int size, uint32_t type, const char16_t* name) {
  if (!g_cache || !name) return nullptr;
  loc_mtx(g_cache->mutex);
  Rec* r = nullptr;
  int at = 0;
  for (int i = 0; i < size && !r; i++)
    if (ring[i].media_type == type && mw_wstr_cmp(ring[i].url, name) == 0) {
      r = &ring[i];
      at = i;
    }
  if (!r) {
    if constexpr (requires { r->link_mode; })
      if (&ring[*next] == g_cache->pinned) *next = (*next + 1) % size;
    r = &ring[*next];
    memset(static_cast<void*>(r), 0, sizeof *r);
    r->media_type = type;
    mw_wstr_ncpy(r->url, name, FMT_URL_UNITS - 1);
    r->url[FMT_URL_UNITS - 1] = 0;
    if constexpr (requires { r->file_type; })
      r->file_type = fmt_get_type_by_ext(name);
    else
      r->kind = fmt_get_type_by_ext(name);
    *next = (*next + 1) % size;
  } else {
    uint64_t now = static_cast<uint32_t>(QMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(name), 0));
    if (now != r->fsize) r->parsed = r->valid = 0;
    // A record just used is not the next one replaced.
    if (at == *next) *next = (*next + 1) % size;
  }
  unl_mtx(g_cache->mutex);
  return r;
}

}   // namespace

int fmt_create_cache() {
  printk("Format cache %d %d %d", static_cast<int>(sizeof(fmt_cache_t)), static_cast<int>(sizeof(mw_movie_info_t)),
         static_cast<int>(sizeof(mw_image_info_t)));
  if (g_cache) return 0;
  uintptr_t addr = 0, block = MW_MPL_PLAIN;
  if (mw_mpl_get(1, &addr, &block, sizeof(fmt_cache_t)) != 0 || !addr) {
    printk("fmt_create_cache: allocate HEAP fail!");
    return -1;
  }
  auto* c = reinterpret_cast<fmt_cache_t*>(addr);
  memset(static_cast<void*>(c), 0, sizeof *c);
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("fmt_create_cache: allocate HEAP fail!");
    return -1;
  }
  c->mutex = m;
  g_cache = c;
  return 0;
}

mw_movie_info_t* fmt_cache_lookup(const char16_t* name) {
  return g_cache ? lookup(g_cache->movie, &g_cache->movie_next, MOVIE_RING, MW_MEDIA_MOVIE, name) : nullptr;
}
mw_image_info_t* fmt_cache_lookup_image(const char16_t* name) {
  return g_cache ? lookup(g_cache->image, &g_cache->image_next, IMAGE_RING, MW_MEDIA_IMAGE, name) : nullptr;
}
mw_sound_info_t* fmt_cache_lookup_sound(const char16_t* name) {
  return g_cache ? lookup(g_cache->sound, &g_cache->sound_next, SOUND_RING, MW_MEDIA_SOUND, name) : nullptr;
}

// ---- file information ----

namespace {

// Reads a record through its demuxer when it is not parsed yet.
void ensure_parsed(const mw_format_ops_t* fmt, void* rec, uint8_t parsed, int32_t s, int32_t s2) {
  if (!parsed) fmt_get_media_info(fmt, rec, s, s2);
}

// Codec types the audio decoder cannot play.
bool audio_codec_refused(uint32_t codec) {
  return codec == 0x10 || codec == 0x11 || codec == 0x40 || codec == 0x50 || codec == 0x70;
}

constexpr int32_t MOVIE_VRTYPE = 2;
constexpr int32_t PART_NAME_UNITS = 64;

// The drive index of a name's letter (0 for 'A', either case); -1 for a name without one.
int drive_of(const char16_t* name) {
  char16_t c = name[0];
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a';
  return -1;
}

// A recording split into parts on the active drive lasts as long as all its parts together. Each
// further part is read with the first part's record beside it (the parts share its tracks); a part
// that cannot be named or is not valid makes the whole movie unusable.
int add_split_parts(const mw_file_info_req_t* q, mw_movie_info_t* first) {
  int drive = drive_of(q->name);
  if (drive < 0 || drive != QMP_system_cmd(0xB0000084, 0, 0)) return 0;
  int parts = dmf_get_segment_num(MOVIE_VRTYPE, q->name);
  // A recording of more parts than the ring holds would otherwise reuse the first part's record
  // for a later part while it is still the record every part is read beside.
  struct pin {
    explicit pin(const mw_movie_info_t* r) { g_cache->pinned = r; }
    ~pin() { g_cache->pinned = nullptr; }
  } held(first);
  for (int k = 1; k < parts; k++) {
    char16_t part[PART_NAME_UNITS];
    if (dmf_get_split_file(MOVIE_VRTYPE, q->name, part, PART_NAME_UNITS, k) < 0 || !part[0]) {
      printk("Not a valid Video");
      return -1;
    }
    mw_movie_info_t* r = fmt_cache_lookup(part);
    if (!r) return -1;
    if (!r->parsed) fmt_get_media_info_ex(q->fmt, r, first, q->stream_id);
    if (!r->valid) {
      printk("Not a valid Video");
      return -1;
    }
    q->info->duration_ms += r->limit;
  }
  return 0;
}

int movie_file_info(const mw_file_info_req_t* q) {
  mw_movie_info_t* m = fmt_cache_lookup(q->name);
  if (!m) return -1;
  ensure_parsed(q->fmt, m, m->parsed, q->stream_id, q->idx_stream_id);
  if (!m->valid) {
    printk("Not a valid Video");
    return -1;
  }
  mw_file_info_t* i = q->info;
  i->width = m->width;
  i->height = m->height;
  i->duration_ms = m->limit;
  i->frame_rate = m->scale ? static_cast<double>(m->rate) / m->scale : 0;
  i->video_bitrate = static_cast<double>(static_cast<int32_t>(m->video_bitrate));
  i->video_bitrate_aux = m->video_bitrate_aux;
  i->pic_per_frame = m->pic_per_frame;
  i->gop_word = uint32_t{m->gop_m} << 24 | (uint32_t{m->gop_n} & 0xFF) << 16 | (m->idr_interval & 0xFFFF);
  i->audio_format = m->audio_format;
  i->audio_rate = m->audio_rate;
  i->audio_channels = m->audio_channels;
  memcpy(i->creation_date, m->creation_date, sizeof i->creation_date);
  memcpy(i->creation_time, m->creation_time, sizeof i->creation_time);
  i->creation_date_len = m->creation_date_len;
  i->creation_time_len = m->creation_time_len;
  i->comment_pos = m->comment_pos;
  i->comment_len = m->comment_len;
  i->rate_family = m->height == 576 ? 0 : (m->scale == 3003 || m->scale == 6006) ? 1 : 0;
  i->aspect_class = m->aspect_x == 4 ? 1 : 2;
  i->pps_flag = static_cast<uint8_t>(m->pps_flag);
  i->misc_count = m->misc_count;
  for (int k = 0; k < 2; k++) i->misc_handler[k] = k < m->misc_count ? m->misc[k].handler : 0;
  i->color_space = m->color_space;
  return add_split_parts(q, m);
}

constexpr uint32_t CLIP_PATH_UNITS = 256;

// A playlist lasts as long as its clips; it shows the first clip's picture, and says when a later
// clip's size differs. The playlist file's own date and time (its directory entry) stand for it.
int playlist_file_info(const mw_file_info_req_t* q) {
  FF_FILE* f = ff_fopen(q->name, u"r");
  tplist_info h{};
  if (!f || tplist_get_plist_info(f, &h) != 0) {
    if (f) ff_fclose(f);
    printk("get_list_file_info(): Cannot open plist");
    return -1;
  }
  mw_file_info_t* i = q->info;
  uint32_t total = 0, width = 0, height = 0;
  uint16_t ppf = 0;
  double rate = 0;
  uint8_t mixed = 0;
  int result = 0;
  tplist_pi_item item{};
  item.offset = h.pi_start;
  for (uint32_t k = 0; k < h.clip_count; k++) {
    char16_t path[CLIP_PATH_UNITS];
    if (tplist_get_pi_item(f, &item, path, CLIP_PATH_UNITS) != 0) {
      result = -1;
      break;
    }
    const mw_format_ops_t* fmt = nullptr;
    if (fmt_find(path, FMT_KIND_DEMUX, &fmt) != 1 || !fmt) {
      printk("__get_list_file_info(): Can not find usable format.");
      ff_fclose(f);
      return -1;
    }
    mw_file_info_t clip{};
    clip.media_class = 1;
    mw_file_info_req_t r{fmt, path, &clip, q->stream_id, q->idx_stream_id};
    if (movie_file_info(&r) != 0) {
      result = -1;
      break;
    }
    total += clip.duration_ms;
    if (k == 0) {
      rate = clip.frame_rate, width = clip.width, height = clip.height, ppf = clip.pic_per_frame;
    } else if (clip.width != width || clip.height != height) {
      mixed = 1;
    }
    item.offset = tplist_next_pi(item);
  }
  FF_STAT st{};
  bool dated = ff_fstat(q->name, &st) == 0;
  ff_fclose(f);
  i->duration_ms = total;
  i->pic_per_frame = ppf;
  i->frame_rate = rate;
  i->width = width;
  i->height = height;
  int n = snprintf(i->creation_date, sizeof i->creation_date, "%.4d-%.2d-%.2d ", dated ? 1980 + (st.mdate >> 9) : 0,
                   dated ? (st.mdate >> 5) & 15 : 0, dated ? st.mdate & 31 : 0);
  i->creation_date_len = n > 0 ? static_cast<uint32_t>(n) : 0;
  n = snprintf(i->creation_time, sizeof i->creation_time, "%.2d:%.2d:%.2d ", dated ? st.mtime >> 11 : 0,
               dated ? (st.mtime >> 5) & 63 : 0, dated ? (st.mtime & 31) * 2 : 0);
  i->creation_time_len = n > 0 ? static_cast<uint32_t>(n) : 0;
  i->mixed = mixed;
  return result;
}

}   // namespace

int get_list_file_info(const mw_file_info_req_t* q) {
  if (!q || !q->info || !q->name) return -1;
  switch (q->info->media_class) {
    case 1: return movie_file_info(q);
    case 2: {
      mw_image_info_t* r = fmt_cache_lookup_image(q->name);
      if (!r) return -1;
      ensure_parsed(q->fmt, r, r->parsed, q->stream_id, -1);
      if (!r->valid) {
        printk("Not a valid JPEG");
        return -1;
      }
      q->info->width = r->width;
      q->info->height = r->height;
      q->info->date_time = r->date_time;
      q->info->orientation = r->orientation;
      return 0;
    }
    case 3: {
      mw_sound_info_t* r = fmt_cache_lookup_sound(q->name);
      if (!r) return -1;
      ensure_parsed(q->fmt, r, r->parsed, q->stream_id, -1);
      if (!r->valid) {
        printk("Not a valid audio file");
        return -1;
      }
      mw_file_info_t* i = q->info;
      i->codec_type = static_cast<uint16_t>(r->codec_type);
      i->vbr = static_cast<uint16_t>(r->vbr);
      i->sample_rate = r->sample_rate;
      i->channels = r->channels;
      i->bitrate = r->bitrate;
      i->duration_ms = r->duration_ms;
      if (audio_codec_refused(r->codec_type)) {
        printk("get_audio_file_info(): Detect the type %d is not supported by audio decoder",
               static_cast<int>(r->codec_type));
        return -1;
      }
      return 0;
    }
    case 4: return playlist_file_info(q);
    default: return -1;
  }
}

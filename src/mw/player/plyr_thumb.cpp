// The thumbnail pipe (pipe type 3): pages of small pictures through the DSP's multi-scene decoder.
// A page comes as one request per cell (the cell count in the request's mode word); once the last
// cell's request is in, every cell's picture is read into the pipe's bitstream object (a JPG's
// embedded thumbnail or, opened, its main picture; a movie's THM side file, its embedded thumbnail,
// or a frame decoded from the movie at the cell's time), fitted into the display's cell rectangle
// (the display service's multi-window cells) and decoded into it. The file reading runs in the demux
// manager task, the rest in the flow-control task.
#include <cstring>

#include "plyr.h"
#include "plyr_pipe.h"
#include "plyr_thumb.h"
#include "plyr_video.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/format/fmt_timing.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr int CELLS = PLYR_THUMB_CELLS, FORMATS = 25, NAME_UNITS = 64, SEGMENTS = 64;
// The multi-scene view: a ring of five layouts, nine clips kept (the DSP holds their pictures at
// 320 x 240, one thumbnail slot each), at most four scenes a decode command.
constexpr int RING = 5, CACHE = PLYR_CLIP_SLOTS, CACHE_SEARCH = 8, SCENES_A_COMMAND = 4, STEP_LOG = 16;
constexpr uint16_t SAVED_W = 320, SAVED_H = 240;
constexpr uint32_t STRIP_STEP = 0xC0000437;
constexpr uint32_t RES_THUMB_DEC = 0xB8008004;
constexpr uint32_t APP_SHOWN = 0x40040006, APP_OPEN_FAILED = 0x40040007;
constexpr uint32_t DMX_MOVIE = 0xC0000811, DMX_IMAGE = 0xC0000812, DMX_SEEK = 0xC0000813;
constexpr uint32_t TYPE_IMAGE = 5, TYPE_THM = 0x10;
constexpr int32_t CSC_IDENTITY[12] = {0x400, 0, 0, 0, 0x400, 0, 0, 0, 0x400, 0, 0x80, 0x80};
constexpr int DECODE_POLLS = 5000;
// The multi-scene decode's picture kinds (the DSP's source types): a JPEG, and an H.264 access unit
// (its parameter sets and one IDR picture) decoded alone.
constexpr uint8_t KIND_JPEG = 0, KIND_H264 = 2;

enum thumb_sub : int32_t { SUB_NONE = 0, SUB_MULTI = 1, SUB_OPENING = 2, SUB_SHOWN = 3, SUB_FAILED = 4 };
enum replace_mode : int32_t { REPLACE_NONE = 0, REPLACE_FORCE_STOP = 1, REPLACE_OPEN_FAIL = 2 };

struct thumb_cell {
  int32_t rotation = 0;
  char16_t name[NAME_UNITS] = {};
  int32_t time_ms = 0;
  plyr_fit_t fit{};
  uint32_t pos = 0, size = 0;
  uint8_t kind = KIND_JPEG;
  uint16_t shown[4] = {};   // where it was decoded (w 0: nowhere)
};

// A clip of the multi-scene view's cache: its file, the file's size and the clip's value (the three
// tell a clip again), whether a queued layout still names it, its request, and whether its picture
// is in the DSP's thumbnail slot of the entry's number.
struct clip_entry {
  char16_t name[NAME_UNITS] = {};
  int32_t size = 0;
  uint8_t needed = 0;
  uint32_t mode = 0, open_flag = 0;
  int32_t value = 0;
  uint32_t aspect = 0;
  bool decoded = false;
};

struct thumb_ctx {
  int32_t player_id = -1;
  uint8_t state = PLYR_IDLE;
  int32_t sub_state = SUB_NONE;
  int32_t vout_resets = 0, vout_busy = 0;
  uint32_t iav_max = ~0u, iav_extra = 0x80000;
  uint8_t iav_option[2] = {1, 0};
  int32_t obj = -1;
  uint32_t obj_size = 0, obj_desc = 0;
  int32_t cell_count = 0, cell_received = 0;
  thumb_cell cells[CELLS];
  // The request being handled.
  uint32_t open_flag = 0;
  const mw_stream_ops_t* stream = nullptr;
  int32_t stream_id = 0;
  int32_t frame_ms = 0;   // operation 320's time for the next requests
  int16_t vout_on[2] = {};
  int32_t csc[12] = {};
  int32_t formats[FORMATS] = {};
  uint32_t from_movie = 0, decode_flag = 1, step_interval = 200;
  char16_t force_stop_image[NAME_UNITS] = {}, open_fail_image[NAME_UNITS] = {};
  int32_t replace = REPLACE_NONE;
  ID mutex = 0;
  bool decoding = false;   // the decode resource and the decoder are held
  // The demux area (under event bit 0x2).
  uint32_t dm_gen = 0, dm_done_gen = 0;
  uint32_t seek[2] = {};
  // The multi-scene view (the ring and the cache under the context mutex).
  plyr_clip_layout_t ring[RING];
  uint8_t ring_read = 0, ring_write = 0;
  clip_entry cache[CACHE];
  uint8_t cache_start = 0;
  bool motion_active = false;   // the view is on show: the DSP keeps its clips' pictures
  uint32_t last_step_ms = 0;
};

thumb_ctx g_thumb;
bool g_taken;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
void tell_app(uint32_t code) { QMP_system_cmd(0xB0000093, code, 0); }

int32_t substate(thumb_ctx* c) { return plyr_locked_read(PLYR_EV_THUMB_LOCK, &c->sub_state); }
void set_substate(thumb_ctx* c, int32_t s) { plyr_locked_write(PLYR_EV_THUMB_LOCK, &c->sub_state, s); }

struct ctx_lock {
  explicit ctx_lock(const thumb_ctx& c) : id(c.mutex) {
    if (id > 0) loc_mtx(id);
  }
  ~ctx_lock() {
    if (id > 0) unl_mtx(id);
  }
  ID id;
};

uint32_t latest_pts() {
  uint32_t t = dsp_get_dec_latest_pts();
  return t == 0xFFFFFFFFu ? 0 : t;
}

bool is_movie(uint32_t t) { return t == 2 || t == 3 || t == 0x19 || t == 0x1000 || t == 0x1002; }

// ---- the decoder object and the DSP's set-ups ----

void create_object(thumb_ctx* c) {
  plyr_stop_dec_wait_idle();
  auto avail = static_cast<uint32_t>(QMP_system_cmd(0xB0000013, 0xFFFF, 0));
  if (avail > c->iav_max) avail = c->iav_max;
  if (c->iav_option[0]) avail = avail > 0xC0000 ? avail - 0xC0000 : 0;
  if (c->iav_option[1]) avail = avail > 0x80000 ? avail - 0x80000 : 0;
  uint32_t reserve = 0x400 + c->iav_extra;
  c->obj_size = avail > reserve ? (avail - reserve) & ~0x1FFFu : 0;
  c->obj_desc = 0x400;
  c->obj = c->obj_size ? iavobj_create(c->obj_size, c->obj_desc) : -1;
  if (c->obj <= 0) c->obj = -1;
  plyr_read_enables(c->vout_on);
}

// The DSP's decode set-ups: the multi-scene one given, the JPEG one into the object, the colours.
void decode_setups(thumb_ctx* c, multi_scene_setup_req ms) {
  set_multi_scene_setup(&ms);
  plyr_jpeg_decode_setup(c->obj, 0, 0, 0);
  plyr_set_csc(c->csc);
}

void delete_object(thumb_ctx* c) {
  if (c->obj > 0) iavobj_delete(c->obj);
  c->obj = -1;
}

// ---- the demux steps ----

void demux_ask(thumb_ctx* c, uint32_t code, uint32_t word) { plyr_demux_ask(c->player_id, code, word); }

// An image's picture into the object: its main picture when opened, else its embedded thumbnail.
int image_open(thumb_ctx* c, mw_image_info_t* r, const char16_t* name) {
  r->pic_obj = plyr_object_ref(c->obj);
  r->error = 0;
  plyr_demux_next(&c->dm_gen);
  uint32_t w = plyr_name_block(name, c->open_flag ? FMT_OP_FULL_VIEW : FMT_OP_THUMB);
  if (!w) return -1;
  demux_ask(c, DMX_IMAGE, w);
  demux_ask(c, PLYR_DEMUX_STEP, 0);
  if (r->error) {
    printk("plyr_thumb_image_open(): Cannot open image");
    return -1;
  }
  return 0;
}

// A movie's picture into the object: the frame at ms (0: the first key frame), or the embedded
// thumbnail (ms -1).
int video_open(thumb_ctx* c, mw_movie_info_t* r, const char16_t* name, int32_t ms) {
  r->video_obj = plyr_object_ref(c->obj);
  r->error = 0;
  r->pps_flag = 1;   // the frame is committed to the object as it is read
  plyr_demux_next(&c->dm_gen);
  auto* t = plyr_block_get(2 * sizeof(uint32_t));
  if (!t) return -1;
  uint64_t ticks = ms < 0 ? ~uint64_t{0} : uint64_t(uint32_t(ms)) * 90;
  t[0] = static_cast<uint32_t>(ticks);
  t[1] = static_cast<uint32_t>(ticks >> 32);
  demux_ask(c, DMX_SEEK, plyr_word_of(t));
  uint32_t w = plyr_name_block(name, 0);
  if (!w) return -1;
  demux_ask(c, DMX_MOVIE, w);
  demux_ask(c, PLYR_DEMUX_STEP, 0);
  if (r->error) {
    printk("plyr_thumb_video_open(): Cannot open movie");
    return -1;
  }
  return 0;
}

// ---- a page ----

// The record of a file, parsed through the pipe's demuxers when not yet; null when it is not valid.
template <typename R>
R* record_of(thumb_ctx* c, uint32_t cache, const char16_t* name) {
  R* r = nullptr;
  mw_format_func(cache, p(&r), p(name));
  if (!r) return nullptr;
  if (!r->parsed) {
    const mw_format_ops_t* f = nullptr;
    if (plyr_find_format_by_id(name, FORMATS, c->formats, &f) != 1 || !f) return nullptr;
    // The request's file stream; the card's when none came yet (a replacement picture set first).
    auto id = static_cast<uintptr_t>(c->stream_id ? c->stream_id : mw_ids.str_fio);
    const uintptr_t blk[4] = {p(f), p(r), id, id};
    mw_format_func(MW_FMT_GET_MEDIA_INFO, p(blk), 0);
  }
  return r->valid ? r : nullptr;
}

// What a cell shows: its picture's place in the object, kind, size and aspect code; false when it
// cannot be read.
struct cell_picture {
  uint32_t w = 0, h = 0;
  uint8_t aspect = 0xFF, kind = KIND_JPEG;
};

bool read_cell(thumb_ctx* c, thumb_cell& cell, cell_picture* pic) {
  if (!cell.name[0]) return false;   // a file the open refused
  auto type = static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(cell.name)));
  if (type == PLYR_TYPE_PLAYLIST) {
    // A playlist's cell shows its first file.
    char16_t first[FMT_URL_UNITS];
    if (plyr_plist_first_file(cell.name, first) != 0) return false;
    mw_wstr_cpy(cell.name, first);
    type = static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(cell.name)));
  }
  if (type == TYPE_THM || type == TYPE_IMAGE) {
    auto* r = record_of<mw_image_info_t>(c, MW_FMT_CACHE_IMAGE, cell.name);
    if (!r || image_open(c, r, cell.name) != 0) return false;
    pic->w = c->open_flag ? r->width : r->thm_width;
    pic->h = c->open_flag ? r->height : r->thm_height;
    return true;
  }
  if (!is_movie(type)) return false;
  auto* r = record_of<mw_movie_info_t>(c, MW_FMT_CACHE_MOVIE, cell.name);
  if (!r) return false;
  char16_t side[FMT_URL_UNITS] = {};
  mw_image_info_t* thm = nullptr;
  if (QMP_dmf_get_cor_file(2, 6, cell.name, side, FMT_URL_UNITS) >= 0 && side[0])
    thm = record_of<mw_image_info_t>(c, MW_FMT_CACHE_IMAGE, side);
  bool embedded = r->thm_box_pos != 0 && r->thm_jpeg_size != 0;
  if ((!thm && !embedded) || c->from_movie || c->open_flag || cell.time_ms) {
    // 4:3 or 16:9 by the movie's aspect ratio (read before the demuxer's open resets it), as the
    // video pipe fits it: a movie whose ratio is neither is shaped by its size.
    pic->aspect = plyr_movie_aspect_code(r);
    pic->w = r->width;
    pic->h = r->height;
    if (video_open(c, r, cell.name, cell.time_ms) != 0) return false;
    pic->kind = KIND_H264;
    return true;
  }
  if (!thm) {
    if (video_open(c, r, cell.name, -1) != 0) return false;
    pic->w = r->thm_width;
    pic->h = r->thm_height;
    return true;
  }
  uint32_t opened = c->open_flag;
  c->open_flag = 0;
  bool ok = image_open(c, thm, side) == 0;
  c->open_flag = opened;
  pic->w = thm->thm_width ? thm->thm_width : thm->width;
  pic->h = thm->thm_width ? thm->thm_height : thm->height;
  return ok;
}

// The cell's picture fitted into its rectangle and decoded there (last: the page's end).
void decode_cell(thumb_ctx* c, int i, const d1_vout_t& d, bool last) {
  thumb_cell& cell = c->cells[i];
  if (static_cast<uint32_t>(i) >= d.cell_count) {
    printk("plyr_thumb_open(): no display cell %d", i);
    return;
  }
  const d1_rect_t& box = d.cells[i];
  memset(cell.shown, 0, sizeof cell.shown);
  if (cell.rotation >= 0 && cell.rotation <= 4) {
    plyr_fit_t& f = cell.fit;
    f.crop_flag = d.key.device;
    f.disp_aspect = 0xFF;
    f.win_w = box.w;
    f.win_h = box.h;
    uint32_t scale = 0x100;
    plyr_fit_window(&f, static_cast<uint32_t>(cell.rotation) * 0x1000, d.key.device == D1_DEV_LCD && d.rotate, false,
                    &scale, rct_get_core_freq() / 1000000);
    // A turned picture's sizes are rounded to 16, up at a half: within its cell, not over the next
    // (or past the display's edge).
    if (f.out_w > box.w) f.out_w = static_cast<uint16_t>(box.w & ~15u), f.out_x = 0;
    if (f.out_h > box.h) f.out_h = static_cast<uint16_t>(box.h & ~15u), f.out_y = 0;
    if (f.out_x == 0) f.out_x = static_cast<uint16_t>((box.w - f.out_w) / 2);
    if (f.out_y == 0) f.out_y = static_cast<uint16_t>((box.h - f.out_h) / 2);
    // The decoder places a scene at even offsets.
    f.out_x &= ~1u;
    f.out_y &= ~1u;
  }
  multi_scene_decode_req q{};
  q.total_scenes = 1;
  q.start_scene_num = static_cast<uint8_t>(i);
  q.scene_num = static_cast<uint8_t>(c->cell_count);
  q.end = last ? 1 : 0;
  multi_scene_entry& e = q.scene[0];
  e.offset_x = static_cast<uint16_t>(box.x + cell.fit.out_x);
  e.offset_y = static_cast<uint16_t>(box.y + cell.fit.out_y);
  e.width = cell.fit.out_w;
  e.height = cell.fit.out_h;
  e.source_base = cell.pos;
  e.source_size = cell.size;
  e.source_type = cell.kind;
  e.rotation = static_cast<uint8_t>(cell.rotation);
  e.decode_only = 0;
  e.thumbnail_id = static_cast<uint8_t>(c->decode_flag & 15);
  start_multi_scene_decode(&q);
  const uint16_t shown[4] = {e.offset_x, e.offset_y, e.width, e.height};
  memcpy(cell.shown, shown, sizeof shown);
}

// The panel shows the DSP's page from its corner at the page's size: the extent of its cells.
void page_window(const thumb_ctx* c) {
  uint32_t w = 0, h = 0;
  for (int i = 0; i < c->cell_count; i++) {
    const uint16_t* r = c->cells[i].shown;
    if (!r[2]) continue;
    if (uint32_t{r[0]} + r[2] > w) w = uint32_t{r[0]} + r[2];
    if (uint32_t{r[1]} + r[3] > h) h = uint32_t{r[1]} + r[3];
  }
  if (!w || !c->vout_on[0]) return;
  d1_image_req_t img{w, h, 0, 0};
  mw_display_func(0xB7000021, 0, p(&img));
}

void wait_page(uint32_t base) {
  for (int i = 0; i < DECODE_POLLS; i++) {
    if ((latest_pts() >> 8) == base + 1) return;
    dly_tsk(1);
  }
  printk("PLYR_THUMB: Cannot wait thumb decode...");
}

// The page once its last cell's request is in.
void show_page(thumb_ctx* c) {
  if (!c->vout_on[0] && !c->vout_on[1]) {
    printk("plyr_thumb_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
    set_substate(c, SUB_SHOWN);
    tell_app(APP_SHOWN);
    return;
  }
  int ch = c->vout_on[0] ? 0 : 1;
  d1_vout_t d = plyr_channel_info(ch);
  uint32_t base = latest_pts() >> 8;
  uint32_t final_word = APP_SHOWN;
  bool replaced = false;   // the cell's name is the open-fail picture's
  for (int i = 0; i < c->cell_count; i++) {
    thumb_cell& cell = c->cells[i];
    {
      ctx_lock l(*c);
      const char16_t* image = c->replace == REPLACE_FORCE_STOP  ? c->force_stop_image
                              : c->replace == REPLACE_OPEN_FAIL ? c->open_fail_image
                                                                : nullptr;
      if (image && image[0]) {
        memset(cell.name, 0, sizeof cell.name);
        mw_wstr_ncpy(cell.name, image, NAME_UNITS - 1);
        cell.rotation = 0;
        if (c->replace == REPLACE_OPEN_FAIL) {
          final_word = APP_OPEN_FAILED;
          c->replace = REPLACE_NONE;
          replaced = true;
        }
      }
    }
    fmt_bits_pad_align(c->obj, 32);
    auto before = static_cast<uint32_t>(iavobj_get_bits_wp(c->obj));
    cell_picture pic;
    if (!read_cell(c, cell, &pic)) {
      set_substate(c, SUB_FAILED);
      bool retry = false;
      {
        // Every unreadable cell takes the open-fail picture; the page ends when that picture
        // itself cannot be read.
        ctx_lock l(*c);
        retry = c->open_fail_image[0] != 0 && !replaced;
        if (retry) c->replace = REPLACE_OPEN_FAIL;
      }
      if (!retry) {
        tell_app(APP_OPEN_FAILED);
        return;
      }
      printk("plyr_thumb_open: detcet OPEN_FAIL");
      i--;
      continue;
    }
    replaced = false;
    auto after = static_cast<uint32_t>(iavobj_get_bits_wp(c->obj));
    cell.pos = before;
    cell.size = after >= before ? after - before : 0;
    cell.kind = pic.kind;
    cell.fit.pic_aspect = pic.aspect;
    cell.fit.pic_w = static_cast<uint16_t>(pic.w);
    cell.fit.pic_h = static_cast<uint16_t>(pic.h);
    decode_cell(c, i, d, i == c->cell_count - 1);
  }
  wait_page(base);
  page_window(c);
  set_substate(c, SUB_SHOWN);
  {
    ctx_lock l(*c);
    c->replace = REPLACE_NONE;
  }
  tell_app(final_word);
}

// One cell's request; the page is read and shown once the last is in.
void thumb_open(thumb_ctx* c, uint32_t mode, const char16_t* path) {
  if (c->cell_received >= c->cell_count) {
    c->cell_count = static_cast<int32_t>(mode & 0xFFF);
    c->cell_received = 0;
    for (thumb_cell& cell : c->cells) {
      cell.rotation = 0;
      memset(cell.shown, 0, sizeof cell.shown);
    }
    decode_setups(c, {});
    iavobj_flush_buffer(c->obj);
    c->motion_active = false;   // the DSP's set-up keeps no clip of the view
    set_substate(c, SUB_OPENING);
  }
  thumb_cell& cell = c->cells[c->cell_received];
  memset(cell.name, 0, sizeof cell.name);
  mw_wstr_ncpy(cell.name, path, NAME_UNITS - 1);
  cell.rotation = static_cast<int32_t>(mode >> 12 & 15);
  cell.time_ms = c->frame_ms;
  if (++c->cell_received < c->cell_count) return;
  show_page(c);
}

void page_request(thumb_ctx* c, uintptr_t arg) {
  plyr_thumb_req_t q;
  if (!plyr_take_block(arg, &q)) return;
  char16_t* path = q.path;
  uint32_t mode = q.mode;
  c->open_flag = q.open_flag;
  c->stream = q.file_stream;
  c->stream_id = q.file_stream_id;
  int32_t s = substate(c);
  // A page holds at most the cells the context has room for (the count has 12 bits).
  uint32_t count = mode & 0xFFF;
  if (s != SUB_NONE && (count == 0 || count > CELLS)) {
    printk("plyr_thumb_open(): %u cells, at most %d", count, CELLS);
    set_substate(c, SUB_FAILED);
    tell_app(APP_OPEN_FAILED);
  } else if (s != SUB_NONE) {
    c->vout_busy = 1;
    if (s == SUB_MULTI) create_object(c);
    if (c->vout_resets != 0) plyr_read_enables(c->vout_on);
    if (c->obj > 0) {
      thumb_open(c, mode, path);
    } else {
      set_substate(c, SUB_FAILED);
      tell_app(APP_OPEN_FAILED);
    }
    c->vout_busy = 0;
  }
  c->open_flag = 0;
  c->stream = nullptr;
  plyr_block_rel(path);
}

// ---- the multi-scene view ----

plyr_thumb_step_log_t g_steps[STEP_LOG];
int g_step_count;

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

bool same_clip(const clip_entry& e, const char16_t* name, int32_t value) {
  return e.name[0] && e.value == value && mw_wstr_cmp(e.name, name) == 0;
}

// A clip into the cache (0xC0000227): flag 0xFF takes the first entry no queued layout needs, from
// the rotating start (and keeps an entry that holds the same file, size and value as it is); another
// flag names the entry.
void cache_add(thumb_ctx* c, const plyr_clip_entry_t* e) {
  int32_t size = mw_get_file_size(e->path);
  ctx_lock l(*c);
  bool found = false;
  for (int i = 0; i < CACHE_SEARCH && !found; i++) {
    int k = (c->cache_start + i) % CACHE_SEARCH;
    if (!c->cache[k].needed) c->cache_start = static_cast<uint8_t>(k), found = true;
  }
  int slot = c->cache_start;
  if (e->flag == 0xFF) {
    for (const clip_entry& k : c->cache)
      if (same_clip(k, e->path, e->value) && k.size == size) return;
    if (!found) {
      printk("plyr_thumb: no free multi-scene entry");
      return;
    }
  } else if (e->flag < CACHE) {
    slot = e->flag;
  } else {
    printk("plyr_thumb: no multi-scene entry %d", e->flag);
    return;
  }
  clip_entry& k = c->cache[slot];
  k = clip_entry{};
  mw_wstr_ncpy(k.name, e->path, NAME_UNITS - 1);
  k.size = size;
  k.mode = e->mode;
  k.open_flag = e->open_flag;
  k.value = e->value;
  k.aspect = e->aspect;
}

// A layout into the ring (0xC0000228); a sixth one drops the oldest. The motion runs in the
// flow-control task.
void layout_add(thumb_ctx* c, const plyr_clip_layout_t* layout) {
  {
    ctx_lock l(*c);
    c->ring[c->ring_write] = *layout;
    for (clip_entry& k : c->cache) {
      k.needed = 0;
      for (int n = 0; n < PLYR_CLIP_NAMES && !k.needed; n++)
        if (layout->names[n][0] && same_clip(k, layout->names[n], layout->values[n])) k.needed = 1;
    }
    c->ring_write = static_cast<uint8_t>((c->ring_write + 1) % RING);
    if (c->ring_write == c->ring_read) c->ring_read = static_cast<uint8_t>((c->ring_read + 1) % RING);
  }
  plyr_stmgr_post(STRIP_STEP, static_cast<uint32_t>(c->player_id), 0);
}

// The DSP set up for the view: nine thumbnail slots of 320 x 240, none holding a clip yet.
void strip_setups(thumb_ctx* c) {
  decode_setups(c, {1, CACHE, SAVED_W, SAVED_H});
  iavobj_flush_buffer(c->obj);
  for (clip_entry& k : c->cache) k.decoded = false;
  dly_tsk(17);
}

// The cache entry of a layout's clip; -1 when none holds it.
int entry_of(thumb_ctx* c, const char16_t* name, int32_t value) {
  ctx_lock l(*c);
  for (int k = 0; k < CACHE; k++)
    if (same_clip(c->cache[k], name, value)) return k;
  return -1;
}

// A clip's picture into its thumbnail slot: read as a page's cell is, decoded without being drawn.
bool decode_clip(thumb_ctx* c, int k) {
  thumb_cell cell;
  clip_entry e;
  {
    ctx_lock l(*c);
    e = c->cache[k];
  }
  memcpy(cell.name, e.name, sizeof cell.name);
  uint32_t opened = c->open_flag;
  c->open_flag = e.open_flag;
  fmt_bits_pad_align(c->obj, 32);
  auto before = static_cast<uint32_t>(iavobj_get_bits_wp(c->obj));
  cell_picture pic;
  bool ok = read_cell(c, cell, &pic);
  c->open_flag = opened;
  if (!ok) return false;
  auto after = static_cast<uint32_t>(iavobj_get_bits_wp(c->obj));
  multi_scene_decode_req q{};
  // Not the first scene of a picture: the strip on show stays as it is.
  q.total_scenes = 1;
  q.start_scene_num = 1;
  q.scene_num = 1;
  multi_scene_entry& s = q.scene[0];
  s.width = SAVED_W;
  s.height = SAVED_H;
  s.source_base = before;
  s.source_size = after >= before ? after - before : 0;
  s.source_type = pic.kind;
  s.thumbnail_id = static_cast<uint8_t>(k);
  s.decode_only = 1;
  start_multi_scene_decode(&q);
  ctx_lock l(*c);
  c->cache[k].decoded = true;
  return true;
}

// One step of a layout: its slots' scenes at the step's frames, the lower layers first, in commands
// of at most four scenes; waits for the DSP's picture of it.
void draw_step(thumb_ctx* c, const plyr_clip_layout_t& layout, int step, const int entry[PLYR_CLIP_SLOTS],
               const d1_vout_t& d) {
  int order[PLYR_CLIP_SLOTS], n = 0;
  for (int slot = 0; slot < PLYR_CLIP_NAMES; slot++) {
    const plyr_clip_frame_t& f = layout.frames[slot][step];
    if (entry[slot] < 0 || f.w <= 0 || f.h <= 0 || f.layer >= PLYR_CLIP_HIDDEN) continue;
    int at = n++;
    while (at > 0 && layout.frames[order[at - 1]][step].layer > f.layer) order[at] = order[at - 1], at--;
    order[at] = slot;
  }
  if (n == 0) return;
  uint32_t dw = d.width, dh = d.height;   // the whole display (its video window follows the strip)
  plyr_thumb_step_log_t log{};
  multi_scene_entry scenes[PLYR_CLIP_SLOTS] = {};
  int drawn = 0;
  for (int i = 0; i < n; i++) {
    const plyr_clip_frame_t& f = layout.frames[order[i]][step];
    auto scaled = [](int32_t v, uint32_t full) {
      int64_t r = int64_t{v < 0 ? 0 : v} * full / PLYR_CLIP_FULL;
      return static_cast<uint32_t>(r > full ? full : r);
    };
    uint32_t x = scaled(f.x, dw) & ~1u, y = scaled(f.y, dh) & ~1u;
    uint32_t w = scaled(f.w, dw) & ~1u, h = scaled(f.h, dh) & ~1u;
    if (x + w > dw) w = (dw - x) & ~1u;
    if (y + h > dh) h = (dh - y) & ~1u;
    if (w < 2 || h < 2) continue;
    const clip_entry& e = c->cache[entry[order[i]]];
    multi_scene_entry& s = scenes[drawn];
    s.offset_x = static_cast<uint16_t>(x);
    s.offset_y = static_cast<uint16_t>(y);
    s.width = static_cast<uint16_t>(w);
    s.height = static_cast<uint16_t>(h);
    s.source_type = 1;   // the clip's thumbnail slot
    s.rotation = static_cast<uint8_t>(e.mode >> 12 & 15);
    if (s.rotation > 4) s.rotation = 0;
    s.thumbnail_id = static_cast<uint8_t>(entry[order[i]]);
    const uint16_t r[4] = {s.offset_x, s.offset_y, s.width, s.height};
    memcpy(log.rect[drawn], r, sizeof r);
    log.clip[drawn] = static_cast<uint8_t>(order[i]);
    drawn++;
  }
  if (drawn == 0) return;
  // A step lasts at least the step interval.
  while (now_ms() - c->last_step_ms < c->step_interval) dly_tsk(10);
  uint32_t base = latest_pts() >> 8;
  log.ms = now_ms();
  for (int first = 0; first < drawn; first += SCENES_A_COMMAND) {
    multi_scene_decode_req q{};
    int count = drawn - first < SCENES_A_COMMAND ? drawn - first : SCENES_A_COMMAND;
    q.total_scenes = static_cast<uint8_t>(count);
    q.start_scene_num = static_cast<uint8_t>(first);
    q.scene_num = static_cast<uint8_t>(drawn);
    q.end = first + count == drawn ? 1 : 0;
    for (int i = 0; i < count; i++) q.scene[i] = scenes[first + i];
    start_multi_scene_decode(&q);
  }
  c->last_step_ms = now_ms();
  log.scenes = drawn;
  if (g_step_count < STEP_LOG) g_steps[g_step_count++] = log;
  for (int i = 0; i < DECODE_POLLS && (latest_pts() >> 8) == base; i++) dly_tsk(1);
  if ((latest_pts() >> 8) == base) printk("PLYR_THUMB: Cannot wait thumb decode...");
  // The panel shows the DSP's picture from its corner at the picture's size.
  uint32_t ew = 0, eh = 0;
  for (int i = 0; i < drawn; i++) {
    if (uint32_t{log.rect[i][0]} + log.rect[i][2] > ew) ew = uint32_t{log.rect[i][0]} + log.rect[i][2];
    if (uint32_t{log.rect[i][1]} + log.rect[i][3] > eh) eh = uint32_t{log.rect[i][1]} + log.rect[i][3];
  }
  if (c->vout_on[0]) {
    d1_image_req_t img{ew, eh, 0, 0};
    mw_display_func(0xB7000021, 0, p(&img));
  }
}

// The queued layouts, one after the other: the clips not yet in the DSP's slots decoded into them,
// then each step drawn.
void motion(thumb_ctx* c) {
  if (c->vout_resets > 0) {   // the flow-control task holds the display lock
    dly_tsk(10);
    plyr_stmgr_post(STRIP_STEP, static_cast<uint32_t>(c->player_id), 0);
    return;
  }
  if (!c->vout_on[0] && !c->vout_on[1]) {
    printk("plyr_thumb_motion(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
    return;
  }
  set_substate(c, SUB_OPENING);
  d1_vout_t d = plyr_channel_info(c->vout_on[0] ? 0 : 1);
  for (;;) {
    plyr_clip_layout_t layout;
    {
      ctx_lock l(*c);
      if (c->ring_read == c->ring_write) break;
      layout = c->ring[c->ring_read];
      c->ring_read = static_cast<uint8_t>((c->ring_read + 1) % RING);
    }
    // The pictures of the layout before are in their slots: the bitstream is free again.
    iavobj_flush_buffer(c->obj);
    int entry[PLYR_CLIP_SLOTS];
    for (int slot = 0; slot < PLYR_CLIP_SLOTS; slot++) {
      entry[slot] = -1;
      if (slot >= PLYR_CLIP_NAMES || !layout.names[slot][0]) continue;
      int k = entry_of(c, layout.names[slot], layout.values[slot]);
      if (k >= 0 && !c->cache[k].decoded && !decode_clip(c, k)) k = -1;
      if (k < 0) printk("plyr_thumb_motion(): invalid file");
      entry[slot] = k;
    }
    int steps = layout.steps > PLYR_CLIP_STEPS ? PLYR_CLIP_STEPS : layout.steps;
    for (int step = 0; step < steps; step++) draw_step(c, layout, step, entry, d);
  }
  set_substate(c, SUB_SHOWN);
  tell_app(APP_SHOWN);
}

// A step of the view (0xC0000437): the DSP set up once for the view, then the queued layouts.
void strip_step(thumb_ctx* c) {
  int32_t s = substate(c);
  if (s == SUB_NONE) return;
  if (s == SUB_MULTI || !c->motion_active) {
    if (s == SUB_MULTI) create_object(c);
    if (c->obj <= 0) {
      set_substate(c, SUB_FAILED);
      tell_app(APP_OPEN_FAILED);
      return;
    }
    strip_setups(c);
  }
  c->motion_active = true;
  motion(c);
}

// Every cell fitted and decoded again after a display change.
void vout_changed(thumb_ctx* c, int channel) {
  printk("PBMGR multi-scene vout changed");
  for (int ch = 0; ch < 2; ch++) {
    c->vout_on[ch] = plyr_channel_on(ch) && mw_display_func(0xB7000027, static_cast<uintptr_t>(ch), 1) > 0 ? 1 : 0;
    if (c->vout_on[ch]) mw_display_func(0xB7000020, static_cast<uintptr_t>(ch), 0);
  }
  if (channel >= 0 && channel < 2 && !c->vout_on[channel]) return;
  if (c->motion_active && c->obj > 0) {
    // The last layout drawn again, its clips decoded again.
    {
      ctx_lock l(*c);
      c->ring_read = static_cast<uint8_t>((c->ring_read + RING - 1) % RING);
    }
    strip_setups(c);
    motion(c);
    return;
  }
  if (c->obj <= 0 || c->cell_received != c->cell_count || c->cell_count == 0) return;
  if (!c->vout_on[0] && !c->vout_on[1]) {
    printk("plyr_thumb_vout_changed(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", 0, 0);
    return;
  }
  decode_setups(c, {});
  d1_vout_t d = plyr_channel_info(c->vout_on[0] ? 0 : 1);
  for (int i = 0; i < c->cell_count; i++) decode_cell(c, i, d, i == c->cell_count - 1);
  page_window(c);
}

void after_vout_change(thumb_ctx* c, int channel) {
  int32_t s = substate(c);
  if (c->vout_resets == 0 && !c->vout_busy && s != SUB_NONE && s != SUB_MULTI) vout_changed(c, channel);
}

void stop_page(thumb_ctx* c) {
  int32_t s = substate(c);
  if (s == SUB_NONE || s == SUB_MULTI) return;
  plyr_stop_dec_wait_idle();
  delete_object(c);
  dly_tsk(10);
  c->cell_count = c->cell_received = 0;
  c->motion_active = false;
  set_substate(c, SUB_MULTI);
}

void queued(mw_cmd_t word, uintptr_t arg, thumb_ctx* c) {
  plyr_notice_t n = plyr_vout_notice(word, arg, c->player_id, &c->vout_resets, &c->vout_busy, -1);
  if (n.changed) after_vout_change(c, n.channel);
  if (n.taken) return;
  switch (word) {
    case 0xC000042D: page_request(c, arg); break;
    case 0xC0000435: stop_page(c); break;
    case 0xC0000436:
      if (substate(c) != SUB_NONE) c->frame_ms = static_cast<int32_t>(arg);
      break;
    case STRIP_STEP: strip_step(c); break;
    default: break;
  }
}

void take_decoder(thumb_ctx* c) {
  plyr_take_decode(RES_THUMB_DEC);
  c->decoding = true;
}

void enter_multi(void* x) { take_decoder(static_cast<thumb_ctx*>(x)); }

void leave_multi(void* x) {
  auto* c = static_cast<thumb_ctx*>(x);
  plyr_stop_dec_wait_idle();
  int32_t s = substate(c);
  if (s != SUB_NONE && s != SUB_MULTI) delete_object(c);
  delete_object(c);
  dly_tsk(10);
  c->cell_count = c->cell_received = 0;
  c->motion_active = false;
  {
    ctx_lock l(*c);
    for (clip_entry& k : c->cache) memset(k.name, 0, sizeof k.name);
  }
  if (c->decoding) plyr_give_decode(RES_THUMB_DEC);
  c->decoding = false;
}

void transit(mw_cmd_t word, uintptr_t arg, thumb_ctx* c) {
  static const plyr_transit_t T{PLYR_GO_MULTI, PLYR_MULTI, SUB_MULTI, PLYR_EV_THUMB_LOCK, "thumb", "multi"};
  plyr_transit(T, word, arg, &c->state, &c->sub_state, enter_multi, leave_multi, c);
}

// ---- the pipe's operations ----

int32_t thumb_init(int32_t player_id) {
  if (!plyr_pipe_claim(&g_taken, "thumb")) return -1;
  thumb_ctx& c = g_thumb;
  c = thumb_ctx{};
  c.player_id = player_id;
  memcpy(c.csc, CSC_IDENTITY, sizeof c.csc);
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m > 0) c.mutex = m;
  plyr_pipe_ready("thumb", false, PLYR_EV_THUMB_LOCK | PLYR_EV_DISPLAY_LOCK);
  return 0;
}

uint32_t* param_of(thumb_ctx* c, uint32_t ident) {
  switch (ident) {
    case 0xC0008105: return &c->from_movie;
    case 0xC0008106: return &c->decode_flag;
    case 0xC0008107: return &c->step_interval;
    default: return nullptr;
  }
}
int32_t thumb_set(uint32_t ident, uint32_t value, int32_t) {
  uint32_t* v = param_of(&g_thumb, ident);
  if (!v) return -1;
  *v = value;
  return 0;
}
int32_t thumb_get(uint32_t ident, uint32_t* value, int32_t) {
  uint32_t* v = ident == 0xC0008107 ? nullptr : param_of(&g_thumb, ident);
  if (!v || !value) return -1;
  *value = *v;
  return 0;
}

// A replacement picture's name, kept when its record is a picture the pipe reads.
void set_image(thumb_ctx* c, char16_t* slot, const char16_t* name, const char* invalid) {
  ctx_lock l(*c);
  memset(slot, 0, NAME_UNITS * sizeof(char16_t));
  if (!name) return;
  mw_wstr_ncpy(slot, name, NAME_UNITS - 1);
  if (!record_of<mw_image_info_t>(c, MW_FMT_CACHE_IMAGE, slot)) {
    printk("%s", invalid);
    memset(slot, 0, NAME_UNITS * sizeof(char16_t));
  }
}

int32_t thumb_func(mw_cmd_t cmd, uintptr_t arg, int32_t) {
  thumb_ctx* c = &g_thumb;
  switch (cmd) {
    case PLYR_WAIT_VOUT_RESET:
      for (int i = 0; i < 3000; i++) {
        if (plyr_locked_read(PLYR_EV_DISPLAY_LOCK, &c->vout_resets) <= 0) return 0;
        dly_tsk(1);
      }
      printk("plyr_thumb_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
      return 0;
    case PLYR_GET_STATE: {
      plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
      int32_t s = c->state;
      plyr_set_event(PLYR_EV_DISPLAY_LOCK);
      return s;
    }
    case PLYR_GET_SUBSTATE: return substate(c);
    case 0xC0000215: return plyr_csc_cmd(arg, CSC_IDENTITY, c->csc);
    case 0xC0000216:
      set_image(c, c->force_stop_image, reinterpret_cast<const char16_t*>(arg),
                "plyr_thumb_state_func: force stop image is not valid");
      return 0;
    case 0xC0000217: {
      ctx_lock l(*c);
      if (substate(c) == SUB_OPENING)
        c->replace = REPLACE_FORCE_STOP;
      else
        printk("MW_PLYR_TRIGGER_FORCE_STOP: thumbnail is not in OPENING state");
      return 0;
    }
    case 0xC0000218:
      set_image(c, c->open_fail_image, reinterpret_cast<const char16_t*>(arg),
                "plyr_thumb_open:open fail image is not valid");
      return 0;
    case 0xC0000219: plyr_add_format(c->formats, FORMATS, static_cast<int32_t>(arg)); return 0;
    case 0xC000021B: return plyr_probe_format(arg, FORMATS, c->formats);
    case 0xC000021C: {
      auto* w = reinterpret_cast<const uint32_t*>(arg);
      if (!w) return -1;
      uint32_t min = w[3] + 0x400 + (w[1] ? 0xC0000 : 0) + (w[2] ? 0x80000 : 0);
      if (w[0] <= min) {
        printk("PLYR_THUMB_FUNC: iav max sz %d is smaller than min sz %d Bytes", static_cast<int>(w[0]),
               static_cast<int>(min));
        return -1;
      }
      c->iav_max = w[0];
      c->iav_option[0] = static_cast<uint8_t>(w[1]);
      c->iav_option[1] = static_cast<uint8_t>(w[2]);
      c->iav_extra = w[3];
      return 0;
    }
    case PLYR_VOUT_LAYER_CHANGE:
      plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
      c->vout_resets++;
      plyr_set_event(PLYR_EV_DISPLAY_LOCK);
      if (substate(c) == SUB_SHOWN) plyr_stop_dec_wait_idle();
      return 0;
    case PLYR_VOUT_RECONFIG:
      c->vout_resets++;
      plyr_stop_dec_wait_idle();
      return 0;
    case 0xC0000227:
      if (arg) cache_add(c, reinterpret_cast<const plyr_clip_entry_t*>(arg));
      return 0;
    case 0xC0000228:
      if (arg) layout_add(c, reinterpret_cast<const plyr_clip_layout_t*>(arg));
      return 0;
    default: return 0;   // 0xC000021A
  }
}

int32_t thumb_state(mw_cmd_t cmd, uintptr_t arg, int32_t) {
  return plyr_pipe_state(&g_thumb, cmd, arg, transit, queued);
}

// ---- the demux half ----

// A format's open, process and close on the record; false (its error byte set) on a failure.
bool read_with(const mw_format_ops_t* f, mw_format_ctx_t* ctx, uint32_t op, uintptr_t p1, uintptr_t p2,
               const char* const msgs[3], uint8_t* error) {
  bool ok = true;
  if (f->open(ctx) != 0) {
    printk("%s", msgs[0]);
    f->close(ctx);
    *error = 1;
    return false;
  }
  if (f->process(ctx, op, p1, p2) < 0) {
    printk("%s", msgs[1]);
    ok = false;
  }
  if (f->close(ctx) < 0) {
    printk("%s", msgs[2]);
    ok = false;
  }
  if (!ok) *error = 1;
  return ok;
}

// The segment of a split movie that holds t (90 kHz), t made the time within it; the record itself
// for one file. Null when a segment's record cannot be had or there are more than 64.
mw_movie_info_t* segment_at(thumb_ctx* c, const char16_t* name, uint64_t* t) {
  auto* first = record_of<mw_movie_info_t>(c, MW_FMT_CACHE_MOVIE, name);
  if (!first) return nullptr;
  int parts = dmf_get_segment_num(2, name);
  if (parts <= 1) return first;
  if (parts > SEGMENTS) return nullptr;
  uint64_t start = 0;
  for (int k = 0; k < parts; k++) {
    mw_movie_info_t* s = first;
    if (k > 0) {
      char16_t part[FMT_URL_UNITS] = {};
      if (dmf_get_split_file(2, name, part, FMT_URL_UNITS, k) < 0 || !part[0]) return nullptr;
      s = record_of<mw_movie_info_t>(c, MW_FMT_CACHE_MOVIE, part);
      if (!s) return nullptr;
    }
    uint64_t len = static_cast<uint64_t>(s->video_count * s->video_frame_ticks);
    if (*t < start + len || k == parts - 1) {
      *t -= start < *t ? start : *t;
      return s;
    }
    start += len;
  }
  return first;
}

void demux_movie(thumb_ctx* c, uintptr_t arg) {
  auto* b = static_cast<uintptr_t*>(plyr_block_at(arg));
  if (!b) return;
  auto* name = reinterpret_cast<const char16_t*>(b[0]);
  plyr_block_rel(b);
  static const char* const MSGS[3] = {"plyr_thumb_demux_handler(): fmt->open() fail.",
                                      "plyr_thumb_demux_handler(): fmt->process() fail.",
                                      "plyr_thumb_demux_handler(): fmt->close() fail."};
  mw_movie_info_t* first = nullptr;
  mw_format_func(MW_FMT_CACHE_MOVIE, p(&first), p(name));
  if (!first) return;
  const mw_format_ops_t* f = nullptr;
  if (plyr_find_format_by_id(name, FORMATS, c->formats, &f) != 1 || !f) {
    printk("plyr_thumb_demux_handler: Can not get registered format");
    first->error = 1;
    return;
  }
  uint64_t t = uint64_t{c->seek[1]} << 32 | c->seek[0];
  bool timed = t != 0 && t != ~uint64_t{0};
  mw_movie_info_t* r = timed ? segment_at(c, name, &t) : first;
  if (!r) {
    printk("plyr_thumb_demux_handler: cannot get movie info");
    first->error = 1;
    return;
  }
  r->video_obj = first->video_obj;
  r->error = 0;
  mw_stream_ctx_t* src = mw_stream_get_context();
  if (!src) {
    first->error = 1;
    return;
  }
  r->p_source = {c->stream ? c->stream : &mw_stream_fio, &src};
  mw_format_ctx_t ctx{MW_MEDIA_MOVIE, r, nullptr};
  uint64_t at = timed ? t : uint64_t{c->seek[1]} << 32 | c->seek[0];
  read_with(f, &ctx, FMT_OP_THUMB, static_cast<uintptr_t>(static_cast<uint32_t>(at)),
            static_cast<uintptr_t>(static_cast<uint32_t>(at >> 32)), MSGS, &r->error);
  if (r->error) first->error = 1;
  r->p_source = fmt_stream_ref{};
  mw_stream_rel_context(src);
}

int32_t thumb_demux(uint32_t code, uintptr_t arg, int32_t) {
  thumb_ctx* c = &g_thumb;
  // The DSP's and the audio's notices are the video pipe's.
  if (code != DMX_MOVIE && code != DMX_IMAGE && code != DMX_SEEK && code != PLYR_DEMUX_STEP) return 0;
  plyr_wait_event(PLYR_EV_DEMUX_LOCK);
  switch (code) {
    case PLYR_DEMUX_STEP: c->dm_done_gen = c->dm_gen; break;
    case DMX_SEEK: {
      auto* t = static_cast<uint32_t*>(plyr_block_at(arg));
      if (t) {
        c->seek[0] = t[0];
        c->seek[1] = t[1];
        plyr_block_rel(t);
      }
      break;
    }
    case DMX_MOVIE: demux_movie(c, arg); break;
    case DMX_IMAGE: plyr_demux_image_req(arg, "thumb", FORMATS, c->formats, c->stream); break;
    default: break;
  }
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  plyr_set_event(PLYR_EV_DEMUX_DONE);
  return 0;
}

}   // namespace

int plyr_thumb_step_log(plyr_thumb_step_log_t* out, int most, bool clear) {
  int n = !out ? g_step_count : g_step_count < most ? g_step_count : most;
  if (out && n > 0) memcpy(out, g_steps, sizeof(plyr_thumb_step_log_t) * size_t(n));
  if (clear) g_step_count = 0;
  return n;
}

bool plyr_thumb_cell_rect(int i, uint16_t rect[4], bool* frame) {
  if (i < 0 || i >= g_thumb.cell_count || !g_thumb.cells[i].shown[2]) return false;
  memcpy(rect, g_thumb.cells[i].shown, sizeof g_thumb.cells[i].shown);
  *frame = g_thumb.cells[i].kind == KIND_H264;
  return true;
}

extern const mw_plyr_pipe_ops_t plyr_thumb_pipe_ops = {thumb_init,         plyr_pipe_zero, plyr_pipe_zero,
                                                       thumb_set,          thumb_get,      thumb_func,
                                                       plyr_pipe_reserved, thumb_state,    thumb_demux};

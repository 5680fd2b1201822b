// The player's interface for the multi-scene view: the strip of clips the thumbnail player slides by
// one clip at a time. A clip goes into the thumbnail player's cache (QMP_play_open_multi); a layout
// names the clips of the strip's display slots and where each lies at each step of a move (the key
// frames), and the thumbnail player draws its steps. The module keeps one layout and the eight
// positions of the strip, in 1/10000 of the display.
#include <cstring>

#include "plyr.h"
#include "plyr_qmp.h"
#include "plyr_thumb.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr int POSITIONS = 8, WHOLE = 7;
constexpr int X = 0, Y = 1, W = 2, H = 3;
constexpr uint32_t IMAGE_TYPE = 5;

// The strip's positions (x, y, width, height rows); position 7 is the whole display.
int32_t g_pos[4][POSITIONS] = {{938, 938, 1719, 3125, 5281, 6843, 7350, 0},
                               {3330, 3330, 3340, 3320, 3340, 3330, 3330, 0},
                               {1670, 2220, 3000, 3825, 3000, 2220, 1670, 10000},
                               {1670, 2220, 3000, 3825, 3000, 2220, 1670, 10000}};
plyr_clip_layout_t g_layout;
int32_t g_direction;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

bool is_movie_type(uint32_t t) { return t == 2 || t == 3 || t == 0x19 || t == 0x1000 || t == 0x1002; }

// The record of a file, parsed through the first registered demuxer that takes it when not yet;
// null when none takes it or it is not valid.
template <typename R>
R* parsed_record(uint32_t cache, const char16_t* name) {
  R* r = nullptr;
  mw_format_func(cache, p(&r), p(name));
  if (!r) return nullptr;
  if (!r->parsed) {
    const mw_format_ops_t* f = nullptr;
    if (mw_format_func(MW_FMT_FIND_DEMUXER, p(name), p(&f)) != 1 || !f) {
      printk("QMP_play_open: Can not find usable format.");
      return nullptr;
    }
    const uintptr_t blk[4] = {p(f), p(r), static_cast<uintptr_t>(mw_ids.str_fio),
                              static_cast<uintptr_t>(mw_ids.str_fio)};
    mw_format_func(MW_FMT_GET_MEDIA_INFO, p(blk), 0);
  }
  return r->valid ? r : nullptr;
}

// Every further file of a split movie valid (read through the first file's format when not yet).
bool segments_valid(const char16_t* path, mw_movie_info_t* first) {
  int parts = dmf_get_segment_num(2, path);
  for (int k = 1; k < parts; k++) {
    char16_t part[FMT_URL_UNITS] = {};
    if (dmf_get_split_file(2, path, part, FMT_URL_UNITS, k) < 0 || !part[0]) return false;
    mw_movie_info_t* s = nullptr;
    mw_format_func(MW_FMT_CACHE_MOVIE, p(&s), p(part));
    if (!s) return false;
    if (!s->parsed) {
      const mw_format_ops_t* f = nullptr;
      if (mw_format_func(MW_FMT_FIND_DEMUXER, p(path), p(&f)) != 1 || !f) return false;
      const uintptr_t blk[3] = {p(s), p(first), static_cast<uintptr_t>(mw_ids.str_fio)};
      mw_format_func(MW_FMT_GET_MEDIA_INFO_EX, p(f), p(blk));
    }
    if (!s->valid) return false;
  }
  return true;
}

void send_layout() { mw_player_func(0xC0000228, PLYR_THUMB, p(&g_layout)); }

// A frame at position k of the strip.
plyr_clip_frame_t at_position(int k, uint8_t layer) {
  return plyr_clip_frame_t{0, g_pos[X][k], g_pos[Y][k], g_pos[W][k], g_pos[H][k], 0, layer};
}

// Step k (0-2) of a move from position a to b: a third of the way a step, the last landing on b.
plyr_clip_frame_t moving(int a, int b, int k, uint8_t layer) {
  plyr_clip_frame_t f{0, 0, 0, 0, 0, 0, layer};
  int32_t* v[4] = {&f.x, &f.y, &f.w, &f.h};
  for (int i = 0; i < 4; i++) *v[i] = g_pos[i][b] - (2 - k) * ((g_pos[i][b] - g_pos[i][a]) / 3);
  return f;
}

void copy_clip(int to, int from) {
  memcpy(g_layout.names[to], g_layout.names[from], sizeof g_layout.names[to]);
  g_layout.values[to] = g_layout.values[from];
}

void set_clip(int k, const char16_t* path) {
  memset(g_layout.names[k], 0, sizeof g_layout.names[k]);
  if (path) mw_wstr_ncpy(g_layout.names[k], path, PLYR_CLIP_NAME_UNITS - 1);
  g_layout.values[k] = 0;
}

// The still layout: the five clips at positions 1-5 (the middle one on top), the whole display
// behind them (keep 1) or hidden, the extra slot at position 6; sent with the count read as 5 (6 with
// keep 1) while it goes. A selected slot's frame carries its second flag.
void still_layout(int32_t keep, int selected = -1) {
  static const uint8_t LAYERS[5] = {2, 3, 4, 3, 2};
  for (int s = 0; s < 5; s++) g_layout.frames[s][0] = at_position(s + 1, LAYERS[s]);
  g_layout.frames[5][0] = at_position(WHOLE, keep == 1 ? 0 : PLYR_CLIP_HIDDEN);
  g_layout.frames[keep ? 6 : 5][0] = at_position(6, 1);
  if (selected >= 0 && selected < PLYR_CLIP_SLOTS) {
    g_layout.selected[selected] = 1;
    g_layout.frames[selected][0].flag2 = 1;
  }
  g_layout.steps = 1;
  uint8_t count = g_layout.count;
  g_layout.count = keep == 1 ? 6 : 5;
  send_layout();
  g_layout.count = count;
}

}   // namespace

int32_t QMP_play_open_multi(const char16_t* path, int32_t mode, uint8_t flag, int32_t extra) {
  if (!path) return -1;
  static const char16_t UP[] = u"ROMFS", LOW[] = u"romfs";
  bool romfs = true;
  for (int i = 0; i < 5 && romfs; i++) romfs = path[i] == UP[i] || path[i] == LOW[i];
  if (romfs) {
    printk("QMP_play_open() cannot support ROMF:\\... now. please change to Z:\\...");
    return -1;
  }
  auto type = static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(path)));
  uint32_t aspect = 0;
  if (is_movie_type(type)) {
    auto* r = parsed_record<mw_movie_info_t>(MW_FMT_CACHE_MOVIE, path);
    if (!r || !segments_valid(path, r)) return -1;
    aspect = r->aspect_x && r->aspect_y ? uint32_t{r->aspect_x} * 1000 / r->aspect_y : 0;
  } else if (type == IMAGE_TYPE) {
    auto* r = parsed_record<mw_image_info_t>(MW_FMT_CACHE_IMAGE, path);
    if (!r) return -1;
    aspect = r->height ? r->width * 1000 / r->height : 0;
  } else {
    return -1;   // only movies and pictures have a place in the strip
  }
  if (QMP_play_get_state(PLYR_THUMB) != PLYR_IDLE) mw_player_func(PLYR_WAIT_VOUT_RESET, PLYR_THUMB, 0);
  if (QMP_play_get_state(PLYR_THUMB) == PLYR_MULTI) {
    plyr_clip_entry_t e{};
    e.flag = flag;
    e.mode = static_cast<uint32_t>(mode);
    mw_wstr_ncpy(e.path, path, PLYR_CLIP_NAME_UNITS - 1);
    e.value = extra;
    e.stream[0] = e.stream[1] = &mw_stream_fio;
    e.stream_id = mw_ids.str_fio;
    e.aspect = aspect;
    mw_player_func(0xC0000227, PLYR_THUMB, p(&e));
  }
  return 0;
}

int32_t QMP_play_open_clip_list(const char16_t* path, int32_t mode, int32_t direction, int32_t keep, uint8_t flag) {
  if (path && path[0]) {
    int32_t r = QMP_play_open_multi(path, mode, flag, 0);
    if (r != 0) return r;
  }
  plyr_clip_layout_t& l = g_layout;
  l.count++;
  if (direction == 1) {
    for (int k = PLYR_CLIP_NAMES - 1; k >= 1; k--) copy_clip(k, k - 1);
    set_clip(0, path);
  } else {
    copy_clip(5, 0);
    for (int k = 0; k < 5; k++) copy_clip(k, k + 1);
    set_clip(4, path);
  }
  int extra = keep ? 6 : 5;
  if (!keep) {
    if (l.count > 6) l.count = 6;
  } else {
    if (l.count == 5) l.count = 6;
    if (l.count > 7) l.count = 7;
    copy_clip(6, 5);
    copy_clip(5, 2);
  }
  // Slots 0-4 move one position; their layers keep the middle clip on top.
  static const int FROM[2][5] = {{2, 3, 4, 5, 6}, {0, 1, 2, 3, 4}}, TO[2][5] = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}};
  static const uint8_t LAYERS[2][5][3] = {{{3, 3, 3}, {5, 5, 4}, {4, 4, 5}, {3, 3, 3}, {2, 2, 2}},
                                          {{2, 2, 2}, {3, 3, 3}, {3, 3, 4}, {4, 4, 3}, {2, 2, 2}}};
  int d = direction == 1 ? 1 : 0;
  for (int k = 0; k < 3; k++) {
    for (int s = 0; s < 5; s++) l.frames[s][k] = moving(FROM[d][s], TO[d][s], k, LAYERS[d][s][k]);
    l.frames[5][k] = at_position(WHOLE, keep == 1 ? 0 : PLYR_CLIP_HIDDEN);
    l.frames[extra][k] = d ? moving(5, 6, k, 1) : moving(1, 0, k, 1);
  }
  for (int s = 0; s < PLYR_CLIP_SLOTS; s++) {
    if (s > 5 && s != extra) continue;
    for (plyr_clip_frame_t& f : l.frames[s]) f.flag = f.flag2 = 0;
    l.selected[s] = 0;
  }
  g_direction = direction;
  l.steps = 3;
  if (flag == 0xFF) send_layout();
  return 0;
}

int32_t QMP_play_set_clip_layout(const int32_t* x, const int32_t* y, const int32_t* w, const int32_t* h) {
  if (!x || !y || !w || !h) return -1;
  const int32_t* rows[4] = {x, y, w, h};
  for (int i = 0; i < 4; i++) memcpy(g_pos[i], rows[i], sizeof g_pos[i]);
  return 0;
}

int32_t QMP_play_clear_clip_list() {
  g_layout = plyr_clip_layout_t{};
  return 0;
}

int32_t QMP_play_load_clip_list(const plyr_clip_layout_t* record) {
  if (!record) return -1;
  g_layout = *record;
  send_layout();
  return 0;
}

int32_t QMP_play_show_clip(int32_t value, int32_t index, int32_t keep) {
  if (index >= 0 && index < PLYR_CLIP_NAMES) {
    if (g_layout.names[index][0]) QMP_play_open_multi(g_layout.names[index], 0, 0xFF, value);
    g_layout.values[index] = value;
  }
  still_layout(keep);
  return 0;
}

int32_t QMP_play_select_clip(int32_t index, int32_t keep) {
  still_layout(keep, index);
  return 0;
}

int32_t QMP_play_reset_clip_layout(int32_t keep) {
  still_layout(keep);
  return 0;
}

const plyr_clip_layout_t* plyr_clip_layout() { return &g_layout; }

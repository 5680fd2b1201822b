// The player's public interface for movies: the open of a clip (its record read, every split file
// checked, the request handed to the video player), the playback operations, the time and the state.
// While the thumbnail player browses (MULTI), the open of a movie or a picture is a cell of its page.
#include "plyr_qmp.h"

#include <cstring>
#include <initializer_list>

#include "plyr.h"
#include "plyr_photo.h"
#include "plyr_thumb.h"
#include "plyr_video.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t MOVIE_VRTYPE = 2;
constexpr uint32_t IMAGE_TYPE = 5;
constexpr uint32_t PATH_BLOCK = 128;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

uint8_t g_open_flag;   // carried into the thumbnail player's next request

int32_t to_player(mw_cmd_t cmd, int32_t player, uintptr_t arg) {
  return mw_player_func(cmd, static_cast<uintptr_t>(player), arg);
}

bool idle(int32_t player) { return to_player(PLYR_GET_STATE, player, 0) == PLYR_IDLE; }

bool is_movie_type(uint32_t t) { return t == 2 || t == 3 || t == 0x19 || t == 0x1000 || t == 0x1002; }

bool starts_romfs(const char16_t* path) {
  static const char16_t up[] = u"ROMFS", low[] = u"romfs";
  for (int i = 0; i < 5; i++)
    if (path[i] != up[i] && path[i] != low[i]) return false;
  return true;
}

// The record of a movie and of each further split file, read when not yet parsed; -1 when any is
// not valid.
int check_movie(const char16_t* path, int32_t stream_id) {
  mw_movie_info_t* r = nullptr;
  mw_format_func(MW_FMT_CACHE_MOVIE, p(&r), p(path));
  if (!r) return -1;
  const mw_format_ops_t* fmt = nullptr;
  const uintptr_t q[2] = {p(path), p(&fmt)};
  if (!r->parsed) {
    if (to_player(0xC000021B, PLYR_VIDEO, p(q)) != 1 || !fmt) return -1;
    const uintptr_t blk[4] = {p(fmt), p(r), static_cast<uintptr_t>(stream_id), static_cast<uintptr_t>(stream_id)};
    mw_format_func(MW_FMT_GET_MEDIA_INFO, p(blk), 0);
  }
  if (!r->valid) return -1;
  int parts = dmf_get_segment_num(MOVIE_VRTYPE, path);
  for (int k = 1; k < parts; k++) {
    char16_t part[FMT_URL_UNITS] = {};
    if (dmf_get_split_file(MOVIE_VRTYPE, path, part, FMT_URL_UNITS, k) < 0 || !part[0]) return -1;
    mw_movie_info_t* s = nullptr;
    mw_format_func(MW_FMT_CACHE_MOVIE, p(&s), p(part));
    if (!s) return -1;
    if (!s->parsed) {
      if (!fmt && (to_player(0xC000021B, PLYR_VIDEO, p(q)) != 1 || !fmt)) return -1;
      const uintptr_t blk[3] = {p(s), p(r), static_cast<uintptr_t>(stream_id)};
      mw_format_func(MW_FMT_GET_MEDIA_INFO_EX, p(fmt), p(blk));
    }
    if (!s->valid) return -1;
  }
  return 0;
}

// The record of a picture (its cache command and player) or of a sound file, read when not yet parsed;
// -1 when it is not valid.
template <typename R>
int check_record(uint32_t cache, int32_t player, const char16_t* path, int32_t stream_id) {
  R* r = nullptr;
  mw_format_func(cache, p(&r), p(path));
  if (!r) return -1;
  if (!r->parsed) {
    const mw_format_ops_t* fmt = nullptr;
    const uintptr_t q[2] = {p(path), p(&fmt)};
    if (to_player(0xC000021B, player, p(q)) != 1 || !fmt) return -1;
    const uintptr_t blk[4] = {p(fmt), p(r), static_cast<uintptr_t>(stream_id), static_cast<uintptr_t>(stream_id)};
    mw_format_func(MW_FMT_GET_MEDIA_INFO, p(blk), 0);
  }
  return r->valid ? 0 : -1;
}
int check_image(const char16_t* path, int32_t stream_id) {
  return check_record<mw_image_info_t>(MW_FMT_CACHE_IMAGE, PLYR_PHOTO, path, stream_id);
}
int check_sound(const char16_t* path, int32_t stream_id) {
  return check_record<mw_sound_info_t>(MW_FMT_CACHE_SOUND, PLYR_SOUND, path, stream_id);
}

// A sound player's operation: its result through a word of the message pool (the queues carry
// 32-bit words: a block of the pool travels by its physical address).
int32_t sound_op(mw_cmd_t word) {
  auto* w = static_cast<int32_t*>(mw_plyr_mpl_hdlr(sizeof(int32_t)));
  if (!w) return -1;
  *w = 0;
  to_player(word, PLYR_SOUND, p(w));
  int32_t r = *w;
  plyr_block_rel(w);
  return r;
}

// Held commands answer through 0xC0000201, which lets the flow-control task go on.
int32_t held(mw_cmd_t cmd, uintptr_t arg) {
  to_player(cmd, PLYR_VIDEO, arg);
  return to_player(PLYR_RELEASE_HELD, PLYR_VIDEO, 0);
}

// A cell of the thumbnail player's page (MULTI): the request with the path block; the open flag goes
// with it once.
int32_t send_cell(char16_t* name, int32_t mode, const mw_stream_ops_t* file) {
  auto* q = static_cast<plyr_thumb_req_t*>(mw_plyr_mpl_hdlr(sizeof(plyr_thumb_req_t)));
  if (!q) {
    plyr_block_rel(name);
    return -1;
  }
  *q = plyr_thumb_req_t{static_cast<uint32_t>(mode), name, g_open_flag, file, file, mw_ids.str_fio};
  g_open_flag = 0;
  to_player(0xC000042D, PLYR_THUMB, p(q));
  return 0;
}

// The open proper; -1, with nothing sent to a player, when it fails (sound_file: the name is a sound
// file's).
int32_t open_clip(const char16_t* path, int32_t mode, bool* sound_file) {
  if (starts_romfs(path)) {
    printk("QMP_play_open() cannot support ROMF:\\... now. please change to Z:\\...");
    return -1;
  }
  auto type = static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(path)));
  // A playlist is checked by its first file, whose type stands for it; the pipe gets the playlist.
  char16_t first[FMT_URL_UNITS];
  const char16_t* checked_name = path;
  if (type == PLYR_TYPE_PLAYLIST) {
    static const char* const FAILED[] = {"", "QMP_play_open: Cannot open plist",
                                         "QMP_play_open: Cannot get plist 1st file",
                                         "QMP_play_open: Cannot close plist"};
    if (int step = plyr_plist_first_file(path, first)) {
      printk("%s", FAILED[step]);
      return -1;
    }
    checked_name = first;
    type = static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(first)));
  }
  bool image = type == IMAGE_TYPE, sound = type >= 0x12 && type <= 0x16;
  *sound_file = sound;
  if (!is_movie_type(type) && !image && !sound) return -1;
  const mw_stream_ops_t* file = nullptr;
  mw_stream_lookup(mw_ids.str_fio, &file);
  if (!file) return -1;
  int checked = image   ? check_image(checked_name, mw_ids.str_fio)
                : sound ? check_sound(checked_name, mw_ids.str_fio)
                        : check_movie(checked_name, mw_ids.str_fio);
  if (checked != 0) return -1;
  // Only the video pipe plays a playlist through: the photo and sound pipes get its first file.
  if (image || sound) path = checked_name;
  for (int32_t k : {PLYR_VIDEO, PLYR_PHOTO, PLYR_THUMB})
    if (!idle(k)) to_player(PLYR_WAIT_VOUT_RESET, k, 0);
  auto* name = static_cast<char16_t*>(mw_plyr_mpl_hdlr(PATH_BLOCK));
  auto* req = static_cast<plyr_movie_req_t*>(mw_plyr_mpl_hdlr(sizeof(plyr_movie_req_t)));
  if (!name || !req) {
    plyr_block_rel(name);
    plyr_block_rel(req);
    return -1;
  }
  memset(name, 0, PATH_BLOCK);
  mw_wstr_ncpy(name, path, PATH_BLOCK / 2 - 1);
  if (sound) {
    plyr_block_rel(req);
    auto* q = static_cast<uintptr_t*>(mw_plyr_mpl_hdlr(3 * sizeof(uintptr_t)));
    if (!q) {
      plyr_block_rel(name);
      return -1;
    }
    q[0] = p(name);
    q[1] = p(file);
    q[2] = static_cast<uintptr_t>(mw_ids.str_fio);
    to_player(0xC0010425, PLYR_SOUND, p(q));
    if (mode == 2) sound_op(0xC0010428);
    return 0;
  }
  if (to_player(PLYR_GET_STATE, PLYR_THUMB, 0) == PLYR_MULTI) {
    plyr_block_rel(req);
    return send_cell(name, mode, file);
  }
  if (image) {
    plyr_block_rel(req);
    auto* q = static_cast<plyr_photo_req_t*>(mw_plyr_mpl_hdlr(sizeof(plyr_photo_req_t)));
    if (!q) {
      plyr_block_rel(name);
      return -1;
    }
    *q = plyr_photo_req_t{name, static_cast<uint32_t>(mode), file, mw_ids.str_fio};
    to_player(0xC000042E, PLYR_PHOTO, p(q));
    return 0;
  }
  *req = plyr_movie_req_t{name, 0, {file, file}, mw_ids.str_fio};
  to_player(0xC0010415, PLYR_VIDEO, p(req));
  if (mode == 1) return held(0xC003041B, 0);
  if (mode == 2) return held(0xC0030419, 0x100);
  return 0;
}

}   // namespace

// While the thumbnail player collects a page, a file the open refuses still takes its cell: the cell
// comes with an empty path, which the pipe cannot read, so it shows the open-fail picture (or the page
// ends with 0x40040007) and the page's count is reached. (Without it the page waited for ever and
// the next page's first request filled the old one.)
int32_t QMP_play_open(const char16_t* path, int32_t mode) {
  if (!path) return -1;
  bool sound = false;
  int32_t r = open_clip(path, mode, &sound);
  if (r < 0 && !sound && to_player(PLYR_GET_STATE, PLYR_THUMB, 0) == PLYR_MULTI) {
    auto* name = static_cast<char16_t*>(mw_plyr_mpl_hdlr(PATH_BLOCK));
    if (name) {
      memset(name, 0, PATH_BLOCK);
      send_cell(name, mode, &mw_stream_fio);
    }
  }
  return r;
}

int32_t QMP_play_control(int32_t op, uint32_t arg) {
  if (!idle(PLYR_THUMB) && op == 304 && arg == 0) to_player(0xC0010435, PLYR_THUMB, 0);
  if (!idle(PLYR_THUMB) && op == 320) to_player(0xC0010436, PLYR_THUMB, arg);
  if (!idle(PLYR_PHOTO) && op == 304 && arg == 0) to_player(0xC0010433, PLYR_PHOTO, 0);
  if (!idle(PLYR_SOUND)) {
    // The sound player's operations answer through a result word.
    mw_cmd_t w = op == 301 ? 0xC0010428 : op == 304 ? 0xC001042B : op == 310 ? 0xC0010429 : op == 312 ? 0xC001042A : 0;
    int32_t r = sound_op(w ? w : 0xC0010400);
    if (idle(PLYR_VIDEO)) return r;
  }
  if (idle(PLYR_VIDEO)) return 0;
  mw_cmd_t word = 0;
  switch (op) {
    case 301: word = 0xC0000419, arg = 0x100; break;
    case 303: word = 0xC000041C; break;
    case 304: word = 0xC000041D; break;
    case 310: word = 0xC0000419; break;
    case 311: word = 0xC000041A; break;
    case 312: word = 0xC000041B; break;
    case 320: word = 0xC000041E; break;
    case 322: word = 0xC000041F; break;
    default: word = 0xC0000400; break;   // the flags alone: the pipe ignores it
  }
  return held(word | PLYR_FLAG_WAIT | PLYR_FLAG_HOLD, arg);
}

int32_t QMP_play_get_time() {
  if (!idle(PLYR_SOUND)) return to_player(0xC0000205, PLYR_SOUND, 0);
  if (!idle(PLYR_VIDEO)) return to_player(0xC0000205, PLYR_VIDEO, 0);
  return 0;
}

int32_t QMP_play_item_at_time(int32_t ms, char16_t* name) {
  int64_t t = int64_t{ms} * 90;
  int32_t i = 1;
  for (; i <= PLYR_VIDEO_SEGS; i++) {
    // No answer (an idle player, no such item) ends the walk as an item past the list does.
    int64_t start = -1;
    const uintptr_t q[2] = {static_cast<uintptr_t>(i), p(&start)};
    if (to_player(0xC0000206, PLYR_VIDEO, p(q)) != 0 || start == -1 || start >= t) break;
  }
  if (name) {
    const uintptr_t q[2] = {static_cast<uintptr_t>(i - 1), p(name)};
    to_player(0xC0000207, PLYR_VIDEO, p(q));
  }
  return i - 1;
}

int32_t QMP_play_zoom(int32_t dx, int32_t dy, int32_t zoom) {
  int32_t r = 0;
  const int32_t players[2] = {PLYR_VIDEO, PLYR_PHOTO};
  const mw_cmd_t words[2] = {0xC0000420, 0xC001042F};
  for (int k = 0; k < 2; k++) {
    if (idle(players[k])) continue;
    // The photo's check shortens the move in place.
    int32_t q[3] = {dx, dy, zoom};
    r = to_player(0xC0000202, players[k], p(q));
    if (r != 0) continue;
    to_player(PLYR_WAIT_VOUT_RESET, players[k], 0);
    auto* b = static_cast<uint32_t*>(mw_plyr_mpl_hdlr(2 * sizeof(uint32_t)));
    if (!b) return -1;
    b[0] = static_cast<uint32_t>((q[0] + 3) & ~3) << 16 | (static_cast<uint32_t>(q[1] + 3) & 0xFFFC);
    b[1] = static_cast<uint32_t>(zoom);
    to_player(words[k], players[k], p(b));
  }
  return r;
}

int32_t QMP_play_rotate(uint32_t arg) {
  if (idle(PLYR_PHOTO)) return 0;
  to_player(PLYR_WAIT_VOUT_RESET, PLYR_PHOTO, 0);
  return to_player(0xC0010432, PLYR_PHOTO, arg);
}

int32_t QMP_play_set_fade(int32_t level, int32_t duration) {
  if (level == -1 && duration == -1) return to_player(0xC0010431, PLYR_PHOTO, 0);
  auto* b = static_cast<int32_t*>(mw_plyr_mpl_hdlr(2 * sizeof(int32_t)));
  if (!b) return -1;
  b[0] = level;
  b[1] = duration;
  return to_player(0xC0010430, PLYR_PHOTO, p(b));
}

int32_t QMP_play_capture_description(uint8_t* rec) { return to_player(0xC0000222, PLYR_PHOTO, p(rec)); }

int32_t QMP_play_cmd204(uint32_t value) { return to_player(0xC0000204, PLYR_PHOTO, value); }

// A setting the video and the photo pipes each keep: both take it; -1 when either refuses it.
static int32_t to_both(mw_cmd_t cmd, uintptr_t arg) {
  int32_t video = to_player(cmd, PLYR_VIDEO, arg), photo = to_player(cmd, PLYR_PHOTO, arg);
  return video < 0 || photo < 0 ? -1 : 0;
}
int32_t QMP_play_set_demux_speed_hdlr(plyr_demux_speed_hdlr handler) {
  return to_player(0xC000020C, PLYR_VIDEO, p(reinterpret_cast<const void*>(handler)));
}
int32_t QMP_play_set_zoom_report(int32_t mode) { return to_both(0xC000020D, static_cast<uintptr_t>(mode)); }
int32_t QMP_play_set_osd_scale(int32_t mode) { return to_both(0xC000020E, static_cast<uintptr_t>(mode)); }
int32_t QMP_play_get_zoom_info(int32_t* rects) {
  for (int32_t k : {PLYR_PHOTO, PLYR_VIDEO})
    if (!idle(k)) return to_player(0xC000020F, k, p(rects));
  return 0;
}
int32_t QMP_play_cmd224(int32_t w, int32_t h) {
  const int32_t q[2] = {w, h};
  return to_player(0xC0000224, PLYR_VIDEO, p(q));
}
int32_t QMP_play_cmd225(uint32_t bits) { return to_both(0xC0000225, bits); }
int32_t QMP_play_cmd225_photo(uint32_t bits) { return to_player(0xC0000225, PLYR_PHOTO, bits); }
int32_t QMP_play_cmd229(uint8_t mode) { return to_both(0xC0000229, mode); }
// A player's colour set-up: {mode, the nine coefficients; offsets 0, 128, 128}.
static int32_t set_csc(int32_t player, int32_t mode, const int32_t* coef) {
  if (!coef) return -1;
  int32_t q[PLYR_CSC_WORDS] = {mode};
  memcpy(q + 1, coef, 9 * sizeof(int32_t));
  q[10] = 0, q[11] = q[12] = 128;
  return to_player(0xC0000215, player, p(q));
}
int32_t QMP_play_set_video_csc(int32_t mode, const int32_t* coef) { return set_csc(PLYR_VIDEO, mode, coef); }

int32_t QMP_play_get_state(int32_t player) { return to_player(PLYR_GET_STATE, player, 0); }
int32_t QMP_play_get_substate(int32_t player) { return to_player(PLYR_GET_SUBSTATE, player, 0); }

int32_t QMP_play_set_open_flag(uint8_t flag) {
  g_open_flag = flag;
  return 0;
}
int32_t QMP_play_thumb_open_fail_image(const char16_t* name) { return to_player(0xC0000218, PLYR_THUMB, p(name)); }
int32_t QMP_play_thumb_force_stop_image(const char16_t* name) { return to_player(0xC0000216, PLYR_THUMB, p(name)); }
int32_t QMP_play_thumb_force_stop() { return to_player(0xC0000217, PLYR_THUMB, 0); }
int32_t QMP_play_thumb_set_param(uint32_t ident, uint32_t value) {
  plyr_set_rec_t r{0, PLYR_THUMB, value};
  return mw_player_func(PLYR_CORE_SET, ident, p(&r));
}
int32_t QMP_play_set_thumb_csc(int32_t mode, const int32_t* coef) { return set_csc(PLYR_THUMB, mode, coef); }

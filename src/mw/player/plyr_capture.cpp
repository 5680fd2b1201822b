// The player's capture of the movie picture it holds paused: the picture's size from the clip, then
// the playback-capture recorder asked for one picture of it (a photo, or a movie's side file) and
// waited for until it is idle again; and the same of the photo the photo player holds frozen.
#include <cstring>

#include "plyr.h"
#include "plyr_qmp.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/recorder/rec.h"
#include "src/system/printk.h"

namespace {

constexpr mw_cmd_t IS_PAUSED = 0xC0000203, CAPTURE_BUF = 0xC000020A, CUR_FILE = 0xC000021F;
constexpr int PAUSE_POLLS = 100;
constexpr RELTIM POLL_MS = 10, SETTLE_MS = 17;
// The recorder's picture ends well within this (its context drops what does not come in time).
constexpr int IDLE_POLLS = 1000;
constexpr uint32_t SENSOR_PLAYBACK_CAPTURE = 0xB6000903;
constexpr uint32_t KIND_CAPTURE = 6;
// The photo player's still capture of the picture it holds frozen: begin, end, and the description
// it writes into a capture record from this byte on.
constexpr mw_cmd_t CAPTURE_BEGIN = 0xC0000220, CAPTURE_END = 0xC0000221, CAPTURE_DESCRIBE = 0xC0000222;
constexpr size_t DESCRIPTION_AT = 0x84;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t rec(mw_cmd_t cmd, uintptr_t arg) {
  return mw_recorder_func(cmd, static_cast<uintptr_t>(mw_ids.rec_sm[4]), arg);
}

// The playback-capture recorder idle again (0), or -1 with the text after the polls' bound (the Part
// polls without one; a capture whose picture never comes is ended by its context well within it).
int32_t wait_idle(const char* text) {
  for (int polls = 0; rec(MW_REC_GET_STATE, 0) != REC_STATE_IDLE; polls++) {
    if (polls >= IDLE_POLLS) {
      printk("%s", text);
      return -1;
    }
    dly_tsk(POLL_MS);
  }
  return 0;
}

bool ends_with(const char16_t* name, const char16_t* ext) {
  int n = 0, e = 0;
  while (name[n]) n++;
  while (ext[e]) e++;
  return n >= e && mw_wstr_casecmp(name + n - e, ext) == 0;
}

}   // namespace

int32_t QMP_play_capture_still(uint32_t mode) {
  int polls = 0;
  while (mw_player_func(IS_PAUSED, PLYR_VIDEO, 0) != 1) {
    if (++polls >= PAUSE_POLLS) {
      printk("Player is not in video paused state");
      return -1;
    }
    dly_tsk(POLL_MS);
  }
  rec(0xBA002012, 90);
  char16_t name[64] = {};
  mw_player_func(CUR_FILE, PLYR_VIDEO, p(name));
  mw_movie_info_t* clip = nullptr;
  mw_format_func(MW_FMT_CACHE_MOVIE, p(&clip), p(name));
  if (!clip) printk("QMP_get_media_info(): Can not find usable format.");
  uint32_t w = clip ? clip->width : 0, h = clip ? clip->height : 0;
  bool wide = clip && clip->aspect_y && clip->aspect_x * 9 == clip->aspect_y * 16;
  rec_pbcap_req_t r{};
  switch (w) {
    case 720: r.width = 720, r.height = wide ? 408 : 480; break;
    case 1280: r.width = 1280, r.height = 720; break;
    case 1440: r.width = 960, r.height = 540; break;
    default: r.width = static_cast<uint16_t>(w), r.height = static_cast<uint16_t>(h); break;
  }
  r.pic_structure = clip && clip->field_flag == 2 ? 1 : 3;
  int32_t format = mw_ids.fmt_exif_mux;
  const char16_t* ext = u"JPG";
  r.thumb_width = 160;
  r.thumb_height = 120;
  if (mode != 0) {
    rec(0xBA002040, mode);
    if (ends_with(name, u"MTS")) {
      format = mw_ids.fmt_tdt;
      ext = u"TDT";
      r.thumb_width = wide ? 416 : 320;
      r.thumb_height = 240;
    } else {
      ext = u"THM";
    }
  }
  r.file_name = name;
  r.mode = mode;
  r.max_bits = static_cast<uint32_t>(mw_player_func(CAPTURE_BUF, PLYR_VIDEO, 0));
  r.strip[0] = 0;
  r.strip[1] = r.strip[2] = 0x80;
  dly_tsk(SETTLE_MS);
  mw_sensorimg_func(SENSOR_PLAYBACK_CAPTURE, 0, 0);
  rec(0xBA00205F, 1);
  const uintptr_t fmt[4] = {KIND_CAPTURE, static_cast<uintptr_t>(format), 0, p(ext)};
  rec(MW_REC_SET_FILE_FORMAT, p(fmt));
  const uintptr_t stream[4] = {KIND_CAPTURE, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
  rec(MW_REC_SET_STREAM, p(stream));
  rec(MW_REC_PBCAP_CAPTURE, p(&r));
  rec(static_cast<uint32_t>(MW_REC_EXEC_CAPTURE) | REC_TRANSIT_SIGNAL, 0);
  return wait_idle("QMP_play_capture_still: the capture never ended");
}

int32_t QMP_play_capture_frame() {
  if (mw_player_func(CAPTURE_BEGIN, PLYR_PHOTO, 0) == -1) return -1;
  // The photo player's description of the picture it holds frozen: its size, the thumbnail's strip
  // colour and the photo's name.
  uint8_t desc[DESCRIPTION_AT + 32 + 2 * sizeof(uintptr_t)] = {};
  mw_player_func(CAPTURE_DESCRIBE, PLYR_PHOTO, p(desc));
  const uint8_t* d = desc + DESCRIPTION_AT;
  rec_pbcap_req_t r{};
  memcpy(&r.width, d, 2);
  memcpy(&r.height, d + 2, 2);
  r.thumb_width = 160;
  r.thumb_height = 120;
  r.pic_structure = 3;
  memcpy(r.strip, d + 16, 3);
  uintptr_t name = 0;
  memcpy(&name, d + 24, sizeof name);
  r.file_name = reinterpret_cast<const char16_t*>(name);
  rec(0xBA00205F, 2);
  const uintptr_t fmt[4] = {KIND_CAPTURE, static_cast<uintptr_t>(mw_ids.fmt_exif_mux), 0, p(u"JPG")};
  rec(MW_REC_SET_FILE_FORMAT, p(fmt));
  const uintptr_t stream[4] = {KIND_CAPTURE, static_cast<uintptr_t>(mw_ids.str_fio), 0, 0};
  rec(MW_REC_SET_STREAM, p(stream));
  rec(MW_REC_PBCAP_CAPTURE, p(&r));
  rec(static_cast<uint32_t>(MW_REC_EXEC_CAPTURE) | REC_TRANSIT_SIGNAL, 0);
  int32_t ended = wait_idle("QMP_play_capture_frame: the capture never ended");
  // The player takes its picture buffer back whatever became of the capture.
  mw_player_func(CAPTURE_END, PLYR_PHOTO, 0);
  return ended;
}

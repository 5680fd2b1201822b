// A text playlist on the card read as the playlist's file information reads it, then edited as the
// playlist screens edit it. The input is the file's bytes (UTF-16 little-endian text, every field
// ended by '|'), written as D:\MISC\pList0001.pls onto a small FAT volume, and a trailer of edits: its
// last byte counts the 3-byte edits {operation, first, second} before it. The reading walks the play
// items as many as the header counts; every item read must lie where the walk asked, end after its
// own fields (the next item after it), and give a clip path inside the caller's buffer, ended, behind
// the active drive's letter. Each clip the walk names is then made on the card with the size its first
// element records, so that the cleaning at open keeps it; the playlist is opened (cleaned) and edited:
// marks set, removed and walked, clips moved, the title changed. A playlist that opened must open
// again after every edit (each edit leaves a whole playlist), and no work file may stay beside it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

const char16_t* const FILE_NAME = u"D:\\MISC\\pList0001.pls";
constexpr uint32_t CLIP_PATH_UNITS = 256;   // the caller's buffer

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 512);
  const int32_t d = 'd' - 'a';   // the active drive, whose letter goes in front of the clips' paths
  mw_set_active_slot(&d);
  ff_set_my_unicode(1);
}

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t pl(mw_cmd_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return mw_plist_rec.func(cmd, a, b); }

// No work file of an edit ("pList0001.pls" followed by its suffix) is left beside the playlist.
void only_the_playlist() {
  static FF_DTA dta;
  for (int r = ff_fsfirst(u"D:\\MISC\\*.*", 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
    auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
    const char16_t* name = ln[0] ? ln : reinterpret_cast<const char16_t*>(dta.short_name);
    if (mw_wstr_ncasecmp(name, u"pList0001.pls", 13) == 0 && name[13]) __builtin_trap();
  }
}

constexpr uint32_t CLIP_BYTES_MAX = 16384;   // a clip made on the card for the cleaning to keep
constexpr uint32_t CLIPS_BYTES_MAX = 128 << 10;

void make_clip(const char16_t* path, uint32_t size, uint32_t* budget) {
  if (size > CLIP_BYTES_MAX || size > *budget) return;
  char16_t dir[CLIP_PATH_UNITS];
  for (int i = 3; path[i]; i++)
    if (path[i] == u'\\') {
      mw_wstr_ncpy(dir, path, i);
      dir[i] = 0;
      ff_mkdir(dir);
    }
  FF_FILE* c = ff_fopen(path, u"w");
  if (!c) return;
  static uint8_t zeros[CLIP_BYTES_MAX];
  if (size) ff_fwrite(zeros, 1, size, c);
  ff_fclose(c);
  *budget -= size;
}

// One edit of the open playlist.
void edit(const uint8_t* e, const char16_t* clip) {
  int32_t a = e[1], b = e[2];
  switch (e[0] % 8) {
    case 0: {   // a mark after mark a of the first clip, b x 1000 ticks in
      const uint32_t pair[2] = {0, uint32_t(b) * 1000u};
      const uintptr_t rec[3] = {p(clip), uintptr_t(a), p(pair)};
      pl(0xBD000039, p(rec));
      break;
    }
    case 1: pl(0xBD000031, p(FILE_NAME), uintptr_t(a)); break;
    case 2: pl(0xBD000033, 0, uintptr_t(a)); break;
    case 3: pl(0xBD000034, 0, uintptr_t(a)); break;
    case 4: {
      const uintptr_t rec[3] = {0, uintptr_t(a), uintptr_t(b)};
      pl(0xBD000035, p(rec));
      break;
    }
    case 5: {   // a walk of the marks
      char16_t name[CLIP_PATH_UNITS] = {};
      int32_t index = -1;
      const uintptr_t rec[3] = {p(name), CLIP_PATH_UNITS, p(&index)};
      static const mw_cmd_t walks[6] = {0xBD00001A, 0xBD00001B, 0xBD00001C, 0xBD00001E, 0xBD00001F, 0xBD00001D};
      mw_cmd_t cmd = walks[a % 6];
      int32_t r = cmd == 0xBD00001D ? pl(cmd, uintptr_t(b)) : pl(cmd, p(rec));
      if (r == 0 && cmd != 0xBD00001D && (index < 0 || index >= pl(0xBD00002E))) __builtin_trap();
      break;
    }
    case 6: {   // a title of a letters
      char16_t title[40] = {};
      for (int i = 0; i < a % 30; i++) title[i] = char16_t(u'A' + (b + i) % 26);
      pl(0xBD00002B, p(FILE_NAME), p(title));
      break;
    }
    default: pl(0xBD000028); break;   // closed, then opened again below
  }
}

using fuzz_input::input_t;

void read_playlist(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  // The edits from the input's end.
  size_t edits = in->size ? in->data[in->size - 1] : 0;
  size_t file_size = in->size;
  if (edits && 3 * edits + 1 <= in->size)
    file_size = in->size - 3 * edits - 1;
  else
    edits = 0;
  ff_mkdir(u"D:\\MISC");
  FF_FILE* w = ff_fopen(FILE_NAME, u"w");
  if (!w || (file_size && ff_fwrite(in->data, 1, file_size, w) != int64_t(file_size)) || ff_fclose(w) != 0)
    __builtin_trap();
  FF_FILE* f = ff_fopen(FILE_NAME, u"r");
  if (!f) __builtin_trap();
  tplist_info h{};
  char16_t first_clip[CLIP_PATH_UNITS + 8] = {};
  uint32_t budget = CLIPS_BYTES_MAX;
  if (tplist_get_plist_info(f, &h) == 0) {
    tplist_pi_item item{};
    item.offset = h.pi_start;
    for (uint32_t k = 0; k < h.clip_count; k++) {
      char16_t path[CLIP_PATH_UNITS + 8];
      for (char16_t& c : path) c = 0x5a5a;
      uint32_t at = item.offset;
      if (tplist_get_pi_item(f, &item, path, CLIP_PATH_UNITS) != 0) break;
      if (item.offset != at || item.name_offset != at + 24) __builtin_trap();
      // The next item starts behind this one's fields: a walk never goes back or stands still.
      if (tplist_next_pi(item) <= at || tplist_next_pi(item) < item.ele_offset) __builtin_trap();
      if (item.name_len + 4 > CLIP_PATH_UNITS || path[0] != u'D' || path[1] != u':' || path[2] != u'\\' ||
          path[3 + item.name_len] != 0)
        __builtin_trap();
      for (uint32_t i = CLIP_PATH_UNITS; i < CLIP_PATH_UNITS + 8; i++)
        if (path[i] != 0x5a5a) __builtin_trap();   // written past the caller's buffer
      if (k == 0) mw_wstr_cpy(first_clip, path);
      if (ff_fclose(f) != 0) __builtin_trap();   // the clip is made with the playlist closed
      make_clip(path, item.size0, &budget);
      f = ff_fopen(FILE_NAME, u"r");
      if (!f) __builtin_trap();
      item.offset = tplist_next_pi(item);
    }
  }
  if (ff_fclose(f) != 0) __builtin_trap();

  // The edits on the playlist, cleaned at its opening.
  mw_plist_rec.init();
  static const char16_t* const cfg[4] = {u"MISC", u"pList", u"pls", nullptr};
  const uintptr_t rec[4] = {p(cfg[0]), p(cfg[1]), p(cfg[2]), 4};
  if (pl(0xBD000010, p(rec)) != 0 || pl(0xBD000011) != 0) __builtin_trap();
  bool opened = pl(0xBD000027, p(FILE_NAME)) == 0;
  only_the_playlist();
  for (size_t k = 0; k < edits && opened; k++) {
    edit(in->data + file_size + 3 * k, first_clip);
    only_the_playlist();
    pl(0xBD000028);
    if (pl(0xBD000027, p(FILE_NAME)) != 0) __builtin_trap();   // the edit left a playlist that does not open
  }
  pl(0xBD000028);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256u << 10)) return 0;   // the volume holds 512 KB
  input_t in{data, size};
  fuzz_task::run(setup, read_playlist, &in);
  return 0;
}

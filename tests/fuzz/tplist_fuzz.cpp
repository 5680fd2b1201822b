// A text playlist on the card read as the playlist's file information reads it: its header line, then
// its play items one after another from the header's first item, as many as the header counts. The
// input is the file's bytes (UTF-16 little-endian text, every field ended by '|'), written as
// "d:\PLAYLIST.TXT" onto a small FAT volume. The clip each item names would be read next by the movie
// demuxer (a stand-in yet), so here the walk goes on to the next item. Every item read must lie where
// the walk asked, end after its own fields (the next item after it), and give a clip path inside the
// caller's buffer, ended, behind the active drive's letter.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

const char* const FILE_NAME = "d:\\PLAYLIST.TXT";
constexpr uint32_t CLIP_PATH_UNITS = 256;   // the caller's buffer

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 512);
  const int32_t d = 'd' - 'a';   // the active drive, whose letter goes in front of the clips' paths
  mw_set_active_slot(&d);
}

using fuzz_input::input_t;

void read_playlist(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  FF_FILE* w = ff_fopen(FILE_NAME, "w");
  if (!w || (in->size && ff_fwrite(in->data, 1, in->size, w) != int64_t(in->size)) || ff_fclose(w) != 0)
    __builtin_trap();
  FF_FILE* f = ff_fopen(FILE_NAME, "r");
  if (!f) __builtin_trap();
  tplist_info h{};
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
      item.offset = tplist_next_pi(item);
    }
  }
  if (ff_fclose(f) != 0) __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256u << 10)) return 0;   // the volume holds 512 KB
  input_t in{data, size};
  fuzz_task::run(setup, read_playlist, &in);
  return 0;
}

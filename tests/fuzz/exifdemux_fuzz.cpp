// A photo on the card read as the player and the editor read it: the input written as
// "d:\PHOTO.JPG" onto a small FAT volume, its header read through the EXIF demuxer's format record,
// then for a valid file each picture fed (main picture, thumbnail, screen-nail, re-coded where its
// Huffman tables are not the standard ones) into a ring of the still decoder's size, and last the
// editor's orientation and maker data written in place. A position or size of the record outside the
// file, a feed that writes past the ring's room or feeds without the file being valid, or an edit that
// changes the file's length or any byte outside the entry it writes is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/exif.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

const char16_t* const URL = u"d:\\PHOTO.JPG";
// The still decoder's ring: the largest input with the re-encoder's 768 KB beside it.
constexpr uint32_t STILL_RING = 2 * 1024 * 1024;
constexpr size_t PHOTO_MAX_BYTES = 512u << 10;
int g_ring;

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
  ff_unicode_init(1);
  const int32_t d = 'd' - 'a';
  mw_set_active_slot(&d);
  // The editor finds the file stream by its id in the registry and the image record in the cache.
  mw_registry.streams[0] = &mw_stream_fio;
  mw_registry.stream_count = 1;
  if (iav_pool_init(0x1000000) != 0 || mw_stream_fio.init() != 0 || fmt_exifdemux_rec.init() != 0 ||
      fmt_create_cache() != 0)
    __builtin_trap();
  g_ring = iavobj_create(STILL_RING, 8 * 16);
  if (g_ring <= 0) __builtin_trap();
}

using fuzz_input::input_t;

std::vector<uint8_t> card_file() {
  std::vector<uint8_t> b;
  FF_FILE* f = ff_fopen(URL, u"r");
  if (!f) return b;
  uint8_t buf[4096];
  int64_t n;
  while ((n = ff_fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  ff_fclose(f);
  return b;
}

void check_record(const mw_image_info_t& r, uint64_t size) {
  if (r.fsize != size) __builtin_trap();
  if (r.main_pos < 2 || r.main_pos >= size || r.main_size != size - r.main_pos + 2) __builtin_trap();
  if (r.thm_pos < 2 || uint64_t{r.thm_pos} - 2 + r.thm_size > size + 2) __builtin_trap();
  if (r.scr_present && (r.scr_pos < 6 || uint64_t{r.scr_pos} + 2 > size || r.scr_size > size)) __builtin_trap();
  if (r.orientation_pos && uint64_t{r.orientation_pos} + 2 > size) __builtin_trap();
}

void feed_all(mw_image_info_t* r) {
  const iav_obj_t* o = iavobj_get(g_ring);
  for (uint32_t mode : {FMT_OP_FULL_VIEW, FMT_OP_THUMB, FMT_OP_SCREENNAIL}) {
    iavobj_flush_buffer(g_ring);
    r->pic_obj = {g_ring, o->bits_base, o->bits_limit + 1};
    mw_format_ctx_t ctx{MW_MEDIA_IMAGE, r, nullptr};
    if (fmt_exifdemux_rec.open(&ctx) != 0) __builtin_trap();
    bool valid = r->valid;
    auto w0 = static_cast<uint64_t>(iavobj_get_bits_wp(g_ring));
    int rc = fmt_exifdemux_rec.process(&ctx, mode, 0, 0);
    auto w1 = static_cast<uint64_t>(iavobj_get_bits_wp(g_ring));
    fmt_exifdemux_rec.close(&ctx);
    if (w1 < w0 || w1 > o->bits_limit + 1) __builtin_trap();
    if (!valid && w1 - w0 > 32) __builtin_trap();   // only the padding of a record not valid
    if (rc >= 0 && valid && w1 == w0) __builtin_trap();
    r->valid = valid;   // a failed feed clears it: each mode starts from the record read
    r->parsed = 1;
  }
}

// The editor's two writes through its format record, as the editor module calls it.
void edit(const uint8_t* data, size_t size, uint8_t value) {
  std::vector<uint8_t> before = card_file();
  if (before.size() != size) __builtin_trap();
  static char16_t list[EDT_LIST_ENTRIES][EDT_NAME_UNITS];
  memcpy(list[0], URL, (std::char_traits<char16_t>::length(URL) + 1) * 2);
  edt_instance_t in{};
  in.used = 1;
  in.list = list;
  in.list_count = 1;
  in.stream_id = 0;
  mw_image_info_t* r = fmt_cache_lookup_image(URL);
  if (!r) __builtin_trap();
  r->parsed = 0;
  int ro = mw_exif_editor_rec.process(nullptr, EDT_OP_SET_ORIENTATION, reinterpret_cast<uintptr_t>(&in), value);
  uint32_t at = r->orientation_pos;
  std::vector<uint8_t> after = card_file();
  if (after.size() != size) __builtin_trap();
  for (size_t i = 0; i < size; i++)
    if (after[i] != before[i] && (ro != 0 || i < at || i >= at + 2)) __builtin_trap();
  char text[300];
  size_t n = size % sizeof text;
  for (size_t i = 0; i < n; i++) text[i] = static_cast<char>('A' + data[i % size] % 26);
  text[n < sizeof text ? n : sizeof text - 1] = 0;
  in.list_count = 1;
  int rm = mw_exif_editor_rec.process(nullptr, EDT_OP_ADD_MAKER_DATA, reinterpret_cast<uintptr_t>(&in),
                                      reinterpret_cast<uintptr_t>(text));
  std::vector<uint8_t> made = card_file();
  if (made.size() != size) __builtin_trap();
  uint32_t mk = r->mknote_pos, mn = r->mknote_count < 256 ? r->mknote_count : 256;
  for (size_t i = 0; i < size; i++)
    if (made[i] != after[i] && (rm != 0 || i < mk || i >= mk + mn)) __builtin_trap();
}

void read_photo(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  FF_FILE* w = ff_fopen(URL, u"w");
  if (!w || (in->size && ff_fwrite(in->data, 1, in->size, w) != int64_t(in->size)) || ff_fclose(w) != 0)
    __builtin_trap();
  static mw_image_info_t r;
  r = mw_image_info_t{};
  r.media_type = MW_MEDIA_IMAGE;
  memcpy(r.url, URL, (std::char_traits<char16_t>::length(URL) + 1) * 2);
  mw_stream_ctx_t src{};
  mw_stream_ctx_t* hs = &src;
  r.p_source = {&mw_stream_fio, &hs};
  mw_format_ctx_t ctx{MW_MEDIA_IMAGE, &r, nullptr};
  if (fmt_exifdemux_rec.open(&ctx) != 0) __builtin_trap();
  fmt_exifdemux_rec.process(&ctx, FMT_OP_GET_INFO, 0, 0);
  fmt_exifdemux_rec.close(&ctx);
  if (r.valid) check_record(r, in->size);
  feed_all(&r);
  if (in->size) edit(in->data, in->size, in->data[in->size - 1]);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > PHOTO_MAX_BYTES) return 0;   // the volume holds 1 MB
  input_t in{data, size};
  fuzz_task::run(setup, read_photo, &in);
  return 0;
}

// The GUI's resource packs from the card: the first byte picks the pack the rest of the input is
// (0 fonts.bin, 1 strings.bin, 2 bitmaps.bin, 3 a whole-file bitmap "x.bin"), written into
// d:\resource\ of a small FAT volume; the pack's loader runs, then everything it offers is used as a
// drawing would use it: every glyph page read and its strip walked, every string of every language
// walked and rewritten, every bitmap of every set read, decoded and released.
// A page whose x-offsets fall or pass its strip, a bitmap taken that does not decode, or a byte of
// pool 1 not back after the packs are forgotten is a finding (besides what ASan sees).
#include <cstddef>
#include <cstdint>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/gui/gobj_res.h"
#include "src/storage/ff.h"

namespace {

using fuzz_input::input_t;

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 1024);
}

volatile uint32_t g_sink;

void walk_row(void*, int, const uint8_t* px) { g_sink = g_sink + px[0]; }

void use_fonts() {
  for (int p = 0; p < gobj_page_count(); p++) {
    if (load_one_page_pack(p) != 0) continue;
    const gobj_font_page* pg = gobj_page(p);
    uint32_t n = uint32_t(pg->last - pg->first) + 2;
    for (uint32_t i = 1; i < n; i++)
      if (pg->xoff[i] < pg->xoff[i - 1]) __builtin_trap();
    if (pg->xoff[n - 1] > uint32_t(pg->bytes_per_row) * 4) __builtin_trap();
    uint32_t strip = uint32_t(pg->bytes_per_row) * pg->height;
    if (strip) g_sink = g_sink + pg->strip[0] + pg->strip[strip - 1];
  }
}

void use_strings() {
  for (int l = 0; l < GOBJ_LANGUAGES; l++) {
    gobj_set_language(l);
    for (int id = 0; id < gobj_string_count(); id++) {
      const char16_t* s = gobj_string(uint32_t(id));
      for (int k = 0; s[k]; k++) g_sink = g_sink + s[k];
      gobj_set_string(l, uint32_t(id), u"0123456789");
    }
  }
}

void use_bitmaps() {
  for (int s = 0; s < gobj_bitmap_sets(); s++)
    for (int i = 0; i < gobj_bitmap_entries(); i++) {
      const uint8_t* b = gobj_load_one_bmp_pack(s, uint32_t(i));
      if (!b) continue;
      gobj_bmp_info info;
      if (!gobj_bmp_parse(b, 0xffffffffu, &info) || !gobj_bmp_rows(info, walk_row, nullptr)) __builtin_trap();
      gobj_release_pack_bitmap(s, uint32_t(i));
    }
}

void run_one(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  fuzz_card::restore();
  ff_set_my_unicode(0);
  ff_mkdir("d:\\resource");
  uint8_t which = in->size ? in->data[0] & 3 : 0;
  static const char* const NAMES[4] = {"d:\\resource\\fonts.bin", "d:\\resource\\strings.bin",
                                       "d:\\resource\\bitmaps.bin", "d:\\resource\\x.bin"};
  FF_FILE* f = ff_fopen(NAMES[which], "w");
  if (!f) __builtin_trap();
  if (in->size > 1 && ff_fwrite(in->data + 1, 1, in->size - 1, f) != int64_t(in->size - 1)) __builtin_trap();
  if (ff_fclose(f) != 0) __builtin_trap();
  SIZE before = fuzz_task::pool1_free();
  switch (which) {
    case 0:
      if (gobj_load_fonts_pack() == 0) use_fonts();
      break;
    case 1:
      if (gobj_load_strings_pack() == 0) use_strings();
      break;
    case 2:
      if (gobj_load_bitmaps_pack() == 0) use_bitmaps();
      break;
    default:
      if (const uint8_t* b = gobj_load_one_bmp_file(u"x")) {
        gobj_bmp_info info;
        if (!gobj_bmp_parse(b, 0xffffffffu, &info) || !gobj_bmp_rows(info, walk_row, nullptr)) __builtin_trap();
        gobj_free_mem(b);
      }
  }
  gobj_res_reset();
  if (fuzz_task::pool1_free() != before) __builtin_trap();   // a pack kept memory of pool 1
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_t in{data, size};
  fuzz_task::run(setup, run_one, &in);
  return 0;
}

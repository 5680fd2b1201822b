// The resource packs: glyphs (fonts.bin), strings in eight languages (strings.bin) and bitmaps
// (bitmaps.bin), each from the ROM file system (source kind 4), the card's resource directory (kind 3)
// or tables compiled into the program (kind 1). The loaders read a pack's header and directories at
// start; glyph pages, language tables and bitmaps are read on first use and stay resident (bitmaps can
// be released again). Memory comes from the cached heap (pool 1).
//
// A pack on the card is outside input: every field is checked against the file before it is used
// (magic, version, entry sizes, counts, offsets and sizes, glyph offsets within the strip, string
// offsets within their data and terminated, bitmap runs within width x height and the data). A refused
// pack leaves the packs loaded before it in place; a language, string or bitmap the pack lacks falls
// back to language 0, the empty string, or nothing drawn.
#pragma once

#include <cstdint>

constexpr int GOBJ_SRC_TABLE = 1;   // compiled-in tables
constexpr int GOBJ_SRC_CARD = 3;    // the pack files in the resource directory
constexpr int GOBJ_SRC_ROM = 4;     // the ROM file system

// A glyph page in memory. The file's entry gives the fields up to size; the rest is filled when the
// page is read.
struct gobj_font_page {
  uint8_t flags;    // bit 1: 2 bits a pixel, the only format drawn
  uint8_t loaded;   // the page height once resident
  uint8_t height;
  uint16_t bytes_per_row;
  uint16_t first, last;   // characters
  uint32_t file_offset, size;
  gobj_font_page* next;   // the next page of a chain
  const uint16_t* xoff;   // last - first + 2 x-offsets, then the strip
  const uint8_t* strip;   // height rows of bytes_per_row bytes, 4 pixels a byte, leftmost in bits 7-6
  void* block;
};

struct gobj_font_entry {
  uint16_t height;
  uint16_t first_page, last_page;
  uint16_t first_char, last_char;
  char name[38];
  uint16_t state;   // bit 0: the font's pages are linked into a chain
};

// A bitmap as stored: the 16-byte header (flags, bits per pixel, width, height, reserved, key, data
// size), then the run-length coded rows.
constexpr uint32_t GOBJ_BMP_HEADER = 16;
struct gobj_bmp_info {
  uint8_t flags;   // bit 0 run-length coded, bit 4 key colour present
  uint16_t w, h;
  uint8_t key;
  const uint8_t* data;
  uint32_t data_size;
};
// The header of a stored bitmap, checked against the bytes it came in (false when it cannot be drawn).
bool gobj_bmp_parse(const uint8_t* bmp, uint32_t size, gobj_bmp_info* out);
// Decodes the rows of a parsed bitmap, calling row(y, pixels) for each; false when the runs do not give
// exactly width pixels a row within the data (rows already given stand). width is at most 1920.
using gobj_bmp_row_fn = void (*)(void* ctx, int y, const uint8_t* pixels);
bool gobj_bmp_rows(const gobj_bmp_info& b, gobj_bmp_row_fn row, void* ctx);

// ---- fonts ----
int gobj_load_fonts_rom();
int gobj_load_fonts_pack();
int gobj_set_fonts(int count, gobj_font_entry* fonts, gobj_font_page* pages);
int gobj_font_count();
gobj_font_entry* gobj_font(int index);
int gobj_page_count();
gobj_font_page* gobj_page(int index);
int gobj_font_source();   // the kind the fonts came from, 0 none
// Reads a glyph page from the pack of its source (the card copy or the ROM); 0 when resident.
int load_one_page_pack(int page);
int load_one_page_rom(int page);

// ---- strings ----
constexpr int GOBJ_LANGUAGES = 8;
int gobj_load_strings_rom();
int gobj_load_strings_pack();
int gobj_set_strings(const char16_t* const* const* tables, int count);
int gobj_load_one_strtable_rom(int language);
int gobj_load_one_strtable_pack(int language);
// Loads the language when needed and makes it current; a language the pack lacks makes language 0
// current and answers -1.
int gobj_set_language(int language);
int gobj_language();
// The text of an id in the current language: English for an untranslated one, "" for an id the pack
// lacks. The returned text may be rewritten in place by gobj_set_string.
char16_t* gobj_string(uint32_t id);
// The string table of a language as loaded (null when it is not).
char16_t** gobj_string_table(int language);
int gobj_string_count();
// Writes text over the stored string of (language, id), never more characters than the stored
// string held when it was loaded; -1 for a language or id the pack lacks.
int gobj_set_string(int language, uint32_t id, const char16_t* text);

// ---- bitmaps ----
int gobj_load_bitmaps_rom();
int gobj_load_bitmaps_pack();
int gobj_set_bitmaps(const uint8_t* const* const* tables, int count);
// The bitmap of set (layout) and index: loaded on first use; null when the pack lacks it or it is bad.
const uint8_t* gobj_load_one_bmp_rom(int set, uint32_t index);
const uint8_t* gobj_load_one_bmp_pack(int set, uint32_t index);
const uint8_t* gobj_table_bitmap(int set, uint32_t index);   // compiled-in, or the empty 3 x 3 bitmap
int gobj_release_pack_bitmap(int set, uint32_t index);
int gobj_bitmap_sets();
int gobj_bitmap_entries();
// The whole file resource directory + name + ".bin" as one bitmap; null when absent, unreadable or bad.
// The caller releases it with gobj_free_mem.
const uint8_t* gobj_load_one_bmp_file(const char16_t* name);

// ---- the resource directory and memory ----
void* gobj_alloc(uint32_t size);
void gobj_free_mem(const void* block);
int gobj_set_resource_drive(char16_t drive);
int gobj_set_resource_dir(const char16_t* dir);   // at most 15 characters
const char16_t* gobj_resource_dir();
int gobj_path_kind(const char16_t* path);   // 1 directory, -1 file, 0 absent
// Forgets every pack (the graphics service's start); resident memory is returned.
void gobj_res_reset();

// The resource packs' loaders: a pack is opened by name from the ROM or the card's resource directory,
// its header and directories read and checked, and its glyph pages, language tables and bitmaps read
// on first use. Every loader builds what it reads in new blocks and takes them only once the whole
// pack has passed its checks, so a refused pack changes nothing.
#include "gobj_res.h"

#include <cstring>

#include "kernel.h"
#include "src/storage/ff.h"
#include "src/storage/romfs.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint16_t FONTS_MAGIC = 0x1234, STRINGS_MAGIC = 0x3456, BITMAPS_MAGIC = 0x2345, PACK_VERSION = 0x0100;
// On-disk sizes in bytes. The loaders compare the sizes written in a pack's header with these and
// step through its tables by them, so a pack built with another layout is refused instead of being
// misread.
constexpr uint32_t FONTS_HEADER = 0x92, FONT_ENTRY = 48, PAGE_ENTRY = 24;
constexpr uint32_t STRINGS_HEADER = 32, BITMAPS_HEADER = 32, BMP_ENTRY = 16;
// Bounds that keep a damaged header from asking for absurd tables.
constexpr uint32_t MAX_FONTS = 64, MAX_PAGES = 256, MAX_STRINGS = 8192, MAX_SETS = 8, MAX_BITMAPS = 4096;
constexpr int MAX_SET_COUNT = int(MAX_SETS);
// MAX_BMP_W is also the length of the row buffer that gobj_bmp_rows keeps on the stack, so raising
// it costs every decoding task that much more stack.
constexpr uint32_t MAX_BMP_W = 1920, MAX_BMP_H = 1440;
// The terminator is included, so a directory has at most 15 characters.
constexpr int DIR_UNITS = 16;

// Built byte by byte, so the value may lie at an odd address: the bytes 34 12 (hex) give 0x1234.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

// ---- opening a pack ----

struct pack_file {
  int kind = 0;
  // Borrowed, not copied. ROM reads look the file up by this name each time, so it must outlive
  // the record.
  const char* name = nullptr;
  // Stays null for a ROM pack, which has no handle; pack_close relies on that.
  FF_FILE* f = nullptr;
  uint64_t size = 0;
};

char16_t g_dir[DIR_UNITS] = u"d:\\resource\\";

// The card's path of a pack: the resource directory, the name, in the calling task's name width.
bool card_path(const char* name, const char* suffix, const char16_t* wname, char16_t* wide, char* narrow, int n) {
  // Each copy stops at n - 1 units, which keeps a place for the terminator.
  int k = 0;
  for (const char16_t* p = g_dir; *p && k < n - 1; p++) wide[k++] = *p;
  // A wide name takes precedence, and name may then be null, as it is when gobj_load_one_bmp_file
  // calls.
  if (wname)
    for (const char16_t* p = wname; *p && k < n - 1; p++) wide[k++] = *p;
  else
    for (const char* p = name; *p && k < n - 1; p++) wide[k++] = char16_t(uint8_t(*p));
  for (const char* p = suffix; *p && k < n - 1; p++) wide[k++] = char16_t(uint8_t(*p));
  // A full buffer counts as a cut-off path, even if the last character just fitted: with n = 64
  // the longest path accepted has 62 characters.
  if (k >= n - 1) return false;
  wide[k] = 0;
  // The loop runs to k inclusive to copy the terminator too. Characters outside ASCII become
  // underscores in the narrow form.
  for (int i = 0; i <= k; i++) narrow[i] = wide[i] < 0x80 ? char(wide[i]) : '_';
  return true;
}

// The file system takes its strings in the width that ff_is_unicode reports, so the mode must have
// the same width as the path. The size comes from the stat before the open and is set only when
// the open succeeds.
FF_FILE* card_open(const char16_t* wide, const char* narrow, uint64_t* size) {
  bool u = ff_is_unicode();
  const void* path = u ? static_cast<const void*>(wide) : narrow;
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0) return nullptr;
  FF_FILE* f = ff_fopen(path, u ? static_cast<const void*>(u"r") : "r");
  if (f) *size = st.size;
  return f;
}

bool pack_open(int kind, const char* name, pack_file* p) {
  p->kind = kind;
  p->name = name;
  // For ROM, opening only fetches the size. Any other kind is looked for on the card, and when
  // that fails p->f stays null, so a caller may close the record or just leave it.
  if (kind == GOBJ_SRC_ROM) {
    int s = romfs_get_file_size(name);
    if (s < 0) return false;
    p->size = uint64_t(s);
    return true;
  }
  char16_t wide[64];
  char narrow[64];
  if (!card_path(name, "", nullptr, wide, narrow, 64)) return false;
  p->f = card_open(wide, narrow, &p->size);
  return p->f != nullptr;
}

// Exactly n bytes at off, or false.
bool pack_read(pack_file* p, uint64_t off, void* buf, uint32_t n) {
  // Written as a subtraction because off + n could wrap. With a size of 100, off 90 and n 20, the
  // 20 is compared with the 10 bytes left and the read is refused.
  if (off > p->size || n > p->size - off) return false;
  if (n == 0) return true;
  if (p->kind == GOBJ_SRC_ROM) return romfs_read_file(p->name, buf, n, uint32_t(off)) == int(n);
  return ff_fseek(p->f, int64_t(off), 0) == 0 && ff_fread(buf, 1, n, p->f) == int64_t(n);
}

// Does nothing for a ROM pack, after a failed open or on a second call, so the loaders call it
// without checking how far they got.
void pack_close(pack_file* p) {
  if (p->f) ff_fclose(p->f);
  p->f = nullptr;
}

bool fits(uint64_t off, uint64_t n, uint64_t size) { return off <= size && n <= size - off; }

void refused(const char* loader, const char* why) { printk("%s: pack refused (%s)", loader, why); }

// ---- the three packs' state ----

struct fonts_t {
  int kind = 0;
  int count = 0, pages = 0;
  gobj_font_entry* fonts = nullptr;
  // The pages' next links point into this array. Copying the record copies only the pointer, so
  // the links stay valid, but the array itself must not be moved.
  gobj_font_page* page = nullptr;
  bool owned = false;   // the tables are pool blocks of ours (not compiled-in)
};
fonts_t g_fonts;

struct strings_t {
  int kind = 0;
  int L = 0, N = 0;
  uint32_t sizes[GOBJ_LANGUAGES] = {};
  uint32_t offsets[GOBJ_LANGUAGES] = {};
  // A non-null table marks the language as loaded. Its entries point into its own block, into
  // English's block, to g_empty or, for compiled-in strings, into the caller's text.
  char16_t** table[GOBJ_LANGUAGES] = {};
  // Per string, the number of characters that may be written over it, without the terminator.
  uint16_t* room[GOBJ_LANGUAGES] = {};
  // The single allocation per language; table and room point inside it, so this is the only
  // pointer to free.
  void* block[GOBJ_LANGUAGES] = {};
  int current = 0;
};
strings_t g_str;
// Shared by all missing strings and recognised by its address in gobj_set_string, which must never
// write to it.
char16_t g_empty[1] = {0};

struct bmp_entry {
  // A size of 0 marks an entry without a usable bitmap; load_bmp returns null for it without
  // opening the file.
  uint32_t offset, size;
  uint16_t loaded, refs;
  uint8_t* block;
};
struct bitmaps_t {
  int kind = 0;
  int S = 0, E = 0;
  bmp_entry* dir[MAX_SETS] = {};
  const uint8_t* const* const* tables = nullptr;
  int table_count = 0;
};
bitmaps_t g_bmp;

// The built-in 3 x 3 bitmap whose pixels all equal its key: an absent compiled-in entry draws nothing.
const uint8_t EMPTY_BMP[GOBJ_BMP_HEADER + 6] = {0x11, 8, 3, 0, 3, 0, 0,   0, 255, 0, 0,
                                                0,    6, 0, 0, 0, 2, 255, 2, 255, 2, 255};

// The glyph blocks go first because their addresses are kept in the page table. The record's
// pointers are left as they were, so the caller must overwrite the record straight afterwards.
void free_fonts(fonts_t& f) {
  if (!f.owned) return;
  for (int i = 0; i < f.pages; i++) gobj_free_mem(f.page[i].block);
  gobj_free_mem(f.fonts);
  gobj_free_mem(f.page);
}

// Goes over all language slots, loaded or not, since gobj_free_mem ignores null. Languages that
// borrow English's strings hold no memory of their own for them, so all languages are released
// together.
void free_strings(strings_t& s) {
  for (int l = 0; l < GOBJ_LANGUAGES; l++) {
    gobj_free_mem(s.block[l]);
    s.block[l] = nullptr;
    s.table[l] = nullptr;
    s.room[l] = nullptr;
  }
}

void free_bitmaps(bitmaps_t& b) {
  for (int s = 0; s < MAX_SET_COUNT; s++) {
    if (!b.dir[s]) continue;
    for (int i = 0; i < b.E; i++) gobj_free_mem(b.dir[s][i].block);
    gobj_free_mem(b.dir[s]);
    b.dir[s] = nullptr;
  }
}

// ---- fonts ----

int load_fonts(int kind, const char* loader) {
  pack_file p;
  if (!pack_open(kind, "fonts.bin", &p)) {
    refused(loader, "no fonts.bin");
    return -1;
  }
  uint8_t h[FONTS_HEADER];
  // The first reason for refusal. Later stages run only while it is null, so the refusals after
  // the open share one clean-up at the end.
  const char* why = nullptr;
  fonts_t n;
  n.kind = kind;
  n.owned = true;
  uint8_t* raw = nullptr;
  if (!pack_read(&p, 0, h, FONTS_HEADER)) {
    why = "short header";
  } else if (le16(h) != FONTS_MAGIC || le16(h + 2) != PACK_VERSION) {
    why = "magic or version";
  } else if (le16(h + 4) != FONTS_HEADER || le16(h + 6) != PAGE_ENTRY || le16(h + 0x82) != FONT_ENTRY) {
    why = "header or entry size";
  } else {
    n.pages = le16(h + 0x80);
    n.count = le16(h + 0x84);
    uint64_t tables = uint64_t(n.count) * FONT_ENTRY + uint64_t(n.pages) * PAGE_ENTRY;
    // The order of these tests matters: the counts are bounded before they size anything, so raw
    // takes at most 64 * 48 + 256 * 24 = 9216 bytes, and the tables are known to lie in the file
    // before memory is taken.
    if (n.count < 1 || n.count > int(MAX_FONTS) || n.pages < 1 || n.pages > int(MAX_PAGES))
      why = "counts";
    else if (!fits(FONTS_HEADER, tables, p.size))
      why = "tables past the file";
    else if (!(raw = static_cast<uint8_t*>(gobj_alloc(uint32_t(tables)))) ||
             !(n.fonts = static_cast<gobj_font_entry*>(gobj_alloc(sizeof(gobj_font_entry) * n.count))) ||
             !(n.page = static_cast<gobj_font_page*>(gobj_alloc(sizeof(gobj_font_page) * n.pages)))) {
      // n.page is the last of the three allocations, so it is null whenever this branch runs and
      // only the other two need freeing.
      printk("%s: allocate fail", loader);
      gobj_free_mem(raw);
      gobj_free_mem(n.fonts);
      pack_close(&p);
      return -1;
    } else if (!pack_read(&p, FONTS_HEADER, raw, uint32_t(tables))) {
      why = "short tables";
    }
  }
  if (!why) {
    // The loop below fills in only what the file holds. The loaded mark, the block and the next
    // link must start at zero: free_fonts frees each block, and the last page of a font ends its
    // chain with a null link.
    memset(n.page, 0, sizeof(gobj_font_page) * n.pages);
    for (int i = 0; i < n.pages && !why; i++) {
      // The page entries follow all the font entries: with 3 fonts, page 2 starts at 3 * 48 + 2 *
      // 24 = 192 in raw.
      const uint8_t* e = raw + FONT_ENTRY * n.count + PAGE_ENTRY * i;
      gobj_font_page& pg = n.page[i];
      pg.flags = e[0];
      pg.height = e[3];
      pg.bytes_per_row = le16(e + 4);
      pg.first = le16(e + 6);
      pg.last = le16(e + 8);
      pg.file_offset = le32(e + 12);
      pg.size = le32(e + 20);
      // A page holds one 16-bit offset per character plus a closing one, then the strip.
      // Characters 32 to 126 need 96 offsets, 192 bytes; with 100 bytes per row and a height of 16
      // the size must be exactly 192 + 1600 = 1792.
      uint64_t want = 2 * (uint64_t(pg.last) - pg.first + 2) + uint64_t(pg.bytes_per_row) * pg.height;
      if (pg.first > pg.last || pg.height == 0 || pg.size != want || !fits(pg.file_offset, pg.size, p.size))
        why = "a page entry";
    }
    // Each page belongs to one font: overlapping page ranges would link a page into two chains.
    uint8_t owner[MAX_PAGES] = {};
    for (int i = 0; i < n.count && !why; i++) {
      const uint8_t* e = raw + FONT_ENTRY * i;
      gobj_font_entry& f = n.fonts[i];
      f.height = le16(e);
      f.first_page = le16(e + 2);
      f.last_page = le16(e + 4);
      f.first_char = le16(e + 6);
      f.last_char = le16(e + 8);
      memcpy(f.name, e + 10, sizeof f.name);
      // The name in the file may fill the whole field, so the terminator is forced.
      f.name[sizeof f.name - 1] = 0;
      f.state = 0;
      // last_page is checked here because the loops below index owner and n.page with it.
      if (f.first_page > f.last_page || f.last_page >= n.pages || f.first_char > f.last_char) {
        why = "a font entry";
        break;
      }
      for (int pg = f.first_page; pg <= f.last_page && !why; pg++) {
        if (owner[pg]) why = "fonts sharing a page";
        owner[pg] = 1;
        if (n.page[pg].height != f.height) why = "a page of another height";
      }
      // Links the font's pages in order: a font with pages 2 to 4 gets 2 to 3 to 4, and page 4
      // keeps its null link.
      for (int pg = f.first_page; pg < f.last_page && !why; pg++) n.page[pg].next = &n.page[pg + 1];
    }
  }
  gobj_free_mem(raw);
  pack_close(&p);
  if (why) {
    refused(loader, why);
    gobj_free_mem(n.fonts);
    gobj_free_mem(n.page);
    return -1;
  }
  // The old tables go only now that the new ones are complete. Every font, page or strip pointer
  // taken from them earlier is invalid from here on.
  free_fonts(g_fonts);
  g_fonts = n;
  return 0;
}

// A glyph page's data checked before it is used: offsets never fall and stay within the strip.
bool page_data_ok(const gobj_font_page& pg, const uint8_t* data) {
  // One offset more than there are characters, so that each glyph's end is the next one's start.
  // Since offsets never fall, testing the last against the strip's width covers them all; a row
  // byte holds 4 columns, so 100 bytes per row allow offsets up to 400.
  uint32_t n = uint32_t(pg.last - pg.first) + 2, prev = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t x = le16(data + 2 * i);
    if (x < prev) return false;
    prev = x;
  }
  return prev <= uint32_t(pg.bytes_per_row) * 4;
}

int load_page(int page, int kind, const char* loader) {
  // The kind must match the loaded pack, so the ROM loader never fills a page described by the
  // card's pack, or the reverse.
  if (page < 0 || page >= g_fonts.pages || g_fonts.kind != kind) return -1;
  gobj_font_page& pg = g_fonts.page[page];
  if (pg.loaded) return 0;
  pack_file p;
  if (!pack_open(kind, "fonts.bin", &p)) return -1;
  auto* data = static_cast<uint8_t*>(gobj_alloc(pg.size));
  if (!data) {
    printk("%s: allocate fail", loader);
    pack_close(&p);
    return -1;
  }
  // The checks run left to right: the offsets are looked at only after the whole page has been
  // read. load_fonts has already matched pg.size to the character range, so page_data_ok stays
  // inside the block.
  bool ok = pack_read(&p, pg.file_offset, data, pg.size) && page_data_ok(pg, data);
  pack_close(&p);
  if (!ok) {
    printk("%s: page %d refused", loader, page);
    gobj_free_mem(data);
    return -1;
  }
  pg.block = data;
  // The offsets are used in place, without le16, which relies on a little-endian processor.
  pg.xoff = reinterpret_cast<const uint16_t*>(data);
  pg.strip = data + 2 * (uint32_t(pg.last - pg.first) + 2);
  // Set last, and never to 0, because load_fonts refuses pages of height 0; a non-zero value
  // therefore means that the block and both pointers are ready.
  pg.loaded = pg.height;
  return 0;
}

// ---- strings ----

int load_language(int l, int kind, const char* loader);

int load_strings(int kind, const char* loader) {
  pack_file p;
  if (!pack_open(kind, "strings.bin", &p)) {
    refused(loader, "no strings.bin");
    return -1;
  }
  // Room for the header and, for the largest number of languages, a 4-byte size and a 4-byte
  // offset each. The arrays are read only after L has been checked against that number.
  uint8_t h[STRINGS_HEADER + 8 * GOBJ_LANGUAGES];
  const char* why = nullptr;
  strings_t n;
  n.kind = kind;
  if (!pack_read(&p, 0, h, STRINGS_HEADER)) {
    why = "short header";
  } else if (le16(h) != STRINGS_MAGIC || le16(h + 2) != PACK_VERSION || le16(h + 4) != STRINGS_HEADER) {
    why = "magic, version or header size";
  } else {
    n.L = le16(h + 6);
    n.N = le16(h + 8);
    if (n.L < 1 || n.L > GOBJ_LANGUAGES || n.N < 1 || n.N > int(MAX_STRINGS))
      why = "counts";
    else if (!pack_read(&p, STRINGS_HEADER, h + STRINGS_HEADER, 8 * n.L))
      why = "short size and offset arrays";
  }
  for (int l = 0; l < n.L && !why; l++) {
    // All sizes come first, then all offsets: with 3 languages, language 1 has its size at 32 + 4
    // = 36 and its offset at 32 + 12 + 4 = 48.
    n.sizes[l] = le32(h + STRINGS_HEADER + 4 * l);
    n.offsets[l] = le32(h + STRINGS_HEADER + 4 * n.L + 4 * l);
    if (!fits(n.offsets[l], uint64_t(n.N) * 4 + n.sizes[l], p.size)) why = "a language block past the file";
  }
  pack_close(&p);
  if (why) {
    refused(loader, why);
    return -1;
  }
  // English is read before the new pack is taken: a pack whose English block is refused leaves the
  // strings as they were.
  strings_t old = g_str;
  // load_language works on g_str, so the new record has to be in place while English is read; old
  // keeps the previous blocks untouched until the outcome is known.
  g_str = n;
  if (load_language(0, kind, loader) != 0) {
    free_strings(g_str);
    g_str = old;
    return -1;
  }
  // Pointers from gobj_string and texts written by gobj_set_string belong to the old blocks and
  // are lost here. The other languages of the new pack are read when first asked for.
  free_strings(old);
  g_str.current = 0;
  return 0;
}

// One language block: the offsets, then the strings. The data must end with a terminator, so that
// every offset inside it (and even) starts a terminated string; an offset outside it is the empty
// string (or, outside English, no translation).
int load_language(int l, int kind, const char* loader) {
  if (g_str.kind != kind || l < 0 || l >= g_str.L) return -1;
  if (g_str.table[l]) return 0;
  // English supplies the strings a translation lacks, so its table must exist before the loop
  // below. The recursion goes one level deep, as language 0 skips this line.
  if (l && !g_str.table[0] && load_language(0, kind, loader) != 0) return -1;   // English first
  uint32_t N = uint32_t(g_str.N), size = g_str.sizes[l];
  // Per string a pointer, a 4-byte offset and a 2-byte room, then the text and 2 spare bytes. With
  // 4-byte pointers, 100 strings and 5000 bytes of text take 1000 + 5000 + 2 = 6002 bytes.
  uint64_t total = uint64_t(N) * (sizeof(char16_t*) + 4 + 2) + size + 2;
  // The sum is kept in 64 bits and capped, because a damaged size field could otherwise wrap in
  // the 32-bit allocation size and yield a block that is too small.
  auto* block = static_cast<uint8_t*>(total < 0x10000000u ? gobj_alloc(uint32_t(total)) : nullptr);
  if (!block) {
    printk("%s: allocate fail", loader);
    return -1;
  }
  auto** table = reinterpret_cast<char16_t**>(block);
  // The parts are laid out from the widest element to the narrowest, which keeps each one aligned
  // without padding.
  uint8_t* offs = block + N * sizeof(char16_t*);
  auto* room = reinterpret_cast<uint16_t*>(offs + 4 * N);
  auto* data = reinterpret_cast<char16_t*>(offs + 4 * N + 2 * N);
  pack_file p;
  bool ok = pack_open(kind, "strings.bin", &p) && pack_read(&p, g_str.offsets[l], offs, 4 * N) &&
            pack_read(&p, uint64_t(g_str.offsets[l]) + 4 * N, data, size);
  pack_close(&p);
  uint32_t units = size / 2;
  // units is tested for 0 before data[units - 1] is read. The terminator at the very end is what
  // stops the length loop below.
  if (ok && (size % 2 || units == 0 || data[units - 1] != 0)) ok = false;
  if (!ok) {
    printk("%s: language %d refused", loader, l);
    gobj_free_mem(block);
    return -1;
  }
  for (uint32_t i = 0; i < N; i++) {
    uint32_t o = le32(offs + 4 * i);
    // In English, offset 0 is simply the first string; in other languages it means untranslated.
    // The pointer is shared, so gobj_set_string on such an entry changes the English text as well.
    if (o == 0 && l) {   // no translation: English's string, its room shared
      table[i] = g_str.table[0][i];
      room[i] = g_str.room[0][i];
      continue;
    }
    // With 10 bytes of text there are 5 units: offset 8 is the last one accepted, while 9 and 10
    // give the empty string.
    if (o % 2 || o / 2 >= units) {
      table[i] = g_empty;
      room[i] = 0;
      continue;
    }
    table[i] = data + o / 2;
    uint32_t len = 0;
    while (table[i][len]) len++;
    room[i] = uint16_t(len > 0xffff ? 0xffff : len);
  }
  // Stored only after every entry is filled, since a non-null table is what later calls take as
  // loaded.
  g_str.block[l] = block;
  g_str.table[l] = table;
  g_str.room[l] = room;
  return 0;
}

// Picks the loader that matches the current source. Compiled-in languages are set up in advance by
// gobj_set_strings, so for them this only tells whether the language exists.
int load_language_any(int l) {
  if (g_str.kind == GOBJ_SRC_ROM) return gobj_load_one_strtable_rom(l);
  if (g_str.kind == GOBJ_SRC_CARD) return gobj_load_one_strtable_pack(l);
  return l >= 0 && l < g_str.L && g_str.table[l] ? 0 : -1;
}

// ---- bitmaps ----

int load_bitmaps(int kind, const char* loader) {
  pack_file p;
  if (!pack_open(kind, "bitmaps.bin", &p)) {
    refused(loader, "no bitmaps.bin");
    return -1;
  }
  uint8_t h[BITMAPS_HEADER];
  const char* why = nullptr;
  bitmaps_t n;
  n.kind = kind;
  if (!pack_read(&p, 0, h, BITMAPS_HEADER)) {
    why = "short header";
  } else if (le16(h) != BITMAPS_MAGIC || le16(h + 2) != PACK_VERSION || le16(h + 4) != BITMAPS_HEADER ||
             le16(h + 6) != BMP_ENTRY) {
    why = "magic, version or sizes";
  } else {
    n.S = le16(h + 8);
    n.E = le16(h + 10);
    if (n.S < 1 || n.S > int(MAX_SETS) || n.E < 1 || n.E > int(MAX_BITMAPS))
      why = "counts";
    else if (!fits(BITMAPS_HEADER, uint64_t(n.S) * n.E * BMP_ENTRY, p.size))
      why = "directories past the file";
  }
  // Holds one set's directory at a time and is reused for each set; with the largest entry count
  // it is 4096 * 16 = 65536 bytes.
  auto* raw = static_cast<uint8_t*>(why ? nullptr : gobj_alloc(uint32_t(n.E) * BMP_ENTRY));
  if (!why && !raw) {
    printk("%s: allocate fail", loader);
    pack_close(&p);
    return -1;
  }
  for (int s = 0; s < n.S && !why; s++) {
    n.dir[s] = static_cast<bmp_entry*>(gobj_alloc(sizeof(bmp_entry) * n.E));
    if (!n.dir[s]) {
      printk("%s: allocate fail", loader);
      gobj_free_mem(raw);
      free_bitmaps(n);
      pack_close(&p);
      return -1;
    }
    // The sets' directories follow each other: with 100 entries per set, set 2 starts at 32 + 2 *
    // 100 * 16 = 3232.
    if (!pack_read(&p, BITMAPS_HEADER + uint64_t(s) * n.E * BMP_ENTRY, raw, uint32_t(n.E) * BMP_ENTRY)) {
      why = "short directory";
      break;
    }
    for (int i = 0; i < n.E; i++) {
      bmp_entry& e = n.dir[s][i];
      e = {le32(raw + BMP_ENTRY * i), le32(raw + BMP_ENTRY * i + 4), 0, 0, nullptr};
      // An entry that cannot hold a bitmap, or lies past the file, is absent: nothing is drawn.
      if (e.size < GOBJ_BMP_HEADER || !fits(e.offset, e.size, p.size)) e.size = 0;
    }
  }
  gobj_free_mem(raw);
  pack_close(&p);
  if (why) {
    refused(loader, why);
    free_bitmaps(n);
    return -1;
  }
  // Bitmap pointers handed out from the old pack are invalid from here on. The whole record is
  // replaced, so tables given earlier to gobj_set_bitmaps are forgotten too.
  free_bitmaps(g_bmp);
  g_bmp = n;
  return 0;
}

// Every row of a bitmap decoded to check its runs; the pixels are not kept.
void no_row(void*, int, const uint8_t*) {}
bool bitmap_ok(const uint8_t* bmp, uint32_t size) {
  gobj_bmp_info b;
  return gobj_bmp_parse(bmp, size, &b) && gobj_bmp_rows(b, no_row, nullptr);
}

const uint8_t* load_bmp(int set, uint32_t index, int kind, const char* loader) {
  if (g_bmp.kind != kind || set < 0 || set >= g_bmp.S || index >= uint32_t(g_bmp.E)) return nullptr;
  bmp_entry& e = g_bmp.dir[set][index];
  if (e.loaded) return e.block;
  if (e.size == 0) return nullptr;
  auto* block = static_cast<uint8_t*>(gobj_alloc(e.size));
  if (!block) {
    printk("%s: allocate fail", loader);
    return nullptr;
  }
  pack_file p;
  bool ok = pack_open(kind, "bitmaps.bin", &p) && pack_read(&p, e.offset, block, e.size);
  pack_close(&p);
  // The block is kept only if all its rows decode, so a damaged bitmap is refused here and not
  // halfway through a drawing.
  if (!ok || !bitmap_ok(block, e.size)) {
    printk("%s: bitmap %u of set %d refused", loader, index, set);
    gobj_free_mem(block);
    return nullptr;
  }
  e.block = block;
  e.loaded = 1;
  e.refs++;
  return block;
}

}   // namespace

// ---- bitmaps as stored ----

bool gobj_bmp_parse(const uint8_t* bmp, uint32_t size, gobj_bmp_info* out) {
  // The size is checked before any header field is read, which also keeps the subtraction in the
  // final test from wrapping. out is filled in before the verdict, so its contents mean nothing
  // when the result is false.
  if (!bmp || size < GOBJ_BMP_HEADER) return false;
  out->flags = bmp[0];
  out->w = le16(bmp + 2);
  out->h = le16(bmp + 4);
  out->key = bmp[8];
  out->data = bmp + GOBJ_BMP_HEADER;
  out->data_size = le32(bmp + 12);
  return (out->flags & 1) && bmp[1] == 8 && out->w >= 1 && out->w <= MAX_BMP_W && out->h >= 1 && out->h <= MAX_BMP_H &&
         out->data_size <= size - GOBJ_BMP_HEADER;
}

// Decodes run by run. A control byte's low 7 bits plus 1 give the pixel count; with the top bit
// clear the next byte is repeated, otherwise that many literal bytes follow. So 2, 255 gives three
// pixels of 255, and 0x82, 5, 6, 7 gives 5, 6, 7. Rows are handed over as they are completed, so
// some may have been delivered before a false result.
bool gobj_bmp_rows(const gobj_bmp_info& b, gobj_bmp_row_fn row, void* ctx) {
  // Reused for every row, so the callback must copy what it wants to keep. The width must have
  // passed gobj_bmp_parse, or the runs could exceed this buffer.
  uint8_t px[MAX_BMP_W];
  const uint8_t *p = b.data, *end = b.data + b.data_size;
  for (int y = 0; y < b.h; y++) {
    uint32_t x = 0;
    while (x < b.w) {
      if (p >= end) return false;
      uint8_t c = *p++;
      uint32_t k = (c & 0x7fu) + 1;
      if (k > b.w - x) return false;   // a run past its row
      if (c < 0x80) {
        if (p >= end) return false;
        memset(px + x, *p++, k);
      } else {
        if (k > uint32_t(end - p)) return false;
        memcpy(px + x, p, k);
        p += k;
      }
      x += k;
    }
    row(ctx, y, px);
  }
  return true;
}

// ---- fonts ----

int gobj_load_fonts_rom() { return load_fonts(GOBJ_SRC_ROM, "gobj_load_fonts_rom"); }
int gobj_load_fonts_pack() { return load_fonts(GOBJ_SRC_CARD, "gobj_load_fonts_pack"); }
int gobj_set_fonts(int count, gobj_font_entry* fonts, gobj_font_page* pages) {
  // Frees a pack's tables first. The new tables stay the caller's: they are neither copied nor
  // freed here and must live as long as they are in use.
  free_fonts(g_fonts);
  g_fonts = fonts_t{};
  g_fonts.kind = GOBJ_SRC_TABLE;
  g_fonts.fonts = fonts;
  g_fonts.page = pages;
  g_fonts.count = fonts && pages ? count : 0;
  // No page count is passed in, so it is derived from the highest last_page; without fonts it
  // comes out as 0.
  int last = -1;
  for (int i = 0; i < g_fonts.count; i++)
    if (fonts[i].last_page > last) last = fonts[i].last_page;
  g_fonts.pages = last + 1;
  return 0;
}
int gobj_font_count() { return g_fonts.count; }
gobj_font_entry* gobj_font(int index) { return index >= 0 && index < g_fonts.count ? &g_fonts.fonts[index] : nullptr; }
int gobj_page_count() { return g_fonts.pages; }
gobj_font_page* gobj_page(int index) { return index >= 0 && index < g_fonts.pages ? &g_fonts.page[index] : nullptr; }
int gobj_font_source() { return g_fonts.kind; }
int load_one_page_pack(int page) { return load_page(page, GOBJ_SRC_CARD, "load_one_page_pack"); }
int load_one_page_rom(int page) { return load_page(page, GOBJ_SRC_ROM, "load_one_page_rom"); }

// ---- strings ----

int gobj_load_strings_rom() { return load_strings(GOBJ_SRC_ROM, "gobj_load_strings_rom"); }
int gobj_load_strings_pack() { return load_strings(GOBJ_SRC_CARD, "gobj_load_strings_pack"); }
int gobj_load_one_strtable_rom(int language) {
  return load_language(language, GOBJ_SRC_ROM, "gobj_load_one_strtable_rom");
}
int gobj_load_one_strtable_pack(int language) {
  return load_language(language, GOBJ_SRC_CARD, "gobj_load_one_strtable_pack");
}

// Compiled-in strings: one table of count strings per language (a null table: no such language). The
// room of each string is its length as given.
int gobj_set_strings(const char16_t* const* const* tables, int count) {
  free_strings(g_str);
  g_str = strings_t{};
  g_str.kind = GOBJ_SRC_TABLE;
  if (!tables || count < 1) return 0;
  g_str.N = count;
  // Stops at the first null table: if language 1 is null, language 2 is not taken even when it is
  // given.
  for (int l = 0; l < GOBJ_LANGUAGES && tables[l]; l++) {
    // Only the pointers and rooms are allocated; the texts are used where they are and must stay
    // valid.
    auto* block = static_cast<uint8_t*>(gobj_alloc(uint32_t(count) * (sizeof(char16_t*) + 2)));
    if (!block) return -1;
    auto** table = reinterpret_cast<char16_t**>(block);
    auto* room = reinterpret_cast<uint16_t*>(block + count * sizeof(char16_t*));
    for (int i = 0; i < count; i++) {
      table[i] = const_cast<char16_t*>(tables[l][i] ? tables[l][i] : g_empty);
      uint32_t n = 0;
      while (table[i][n]) n++;
      room[i] = uint16_t(n > 0xffff ? 0xffff : n);
    }
    g_str.block[l] = block;
    g_str.table[l] = table;
    g_str.room[l] = room;
    // Raised only once the language is complete, so after a failed allocation the languages before
    // it remain usable.
    g_str.L = l + 1;
  }
  return 0;
}

int gobj_set_language(int language) {
  if (language >= 0 && language < g_str.L && load_language_any(language) == 0) {
    g_str.current = language;
    return 0;
  }
  // A failure selects English, not the language that was active before.
  g_str.current = 0;
  return -1;
}
int gobj_language() { return g_str.current; }

char16_t* gobj_string(uint32_t id) {
  char16_t** t = g_str.table[g_str.current];
  // Never returns null: a missing table falls back to English, and an unknown id or no strings at
  // all to the empty string.
  if (!t) t = g_str.table[0];
  return t && id < uint32_t(g_str.N) ? t[id] : g_empty;
}
char16_t** gobj_string_table(int language) {
  return language >= 0 && language < GOBJ_LANGUAGES ? g_str.table[language] : nullptr;
}
int gobj_string_count() { return g_str.N; }

int gobj_set_string(int language, uint32_t id, const char16_t* text) {
  if (!text || language < 0 || language >= g_str.L || id >= uint32_t(g_str.N)) return -1;
  if (load_language_any(language) != 0) return -1;
  char16_t* s = g_str.table[language][id];
  // The shared empty string has no room of its own, and writing to it would show up in every
  // missing entry.
  if (s == g_empty) return -1;
  uint32_t room = g_str.room[language][id], n = 0;
  // The text is cut to the room, which keeps its first value. A string loaded as "Menu" has room
  // 4, so "Settings" is stored as "Sett", and a later four-letter text still fits.
  for (; n < room && text[n]; n++) s[n] = text[n];
  s[n] = 0;
  return 0;
}

// ---- bitmaps ----

int gobj_load_bitmaps_rom() { return load_bitmaps(GOBJ_SRC_ROM, "gobj_load_bitmaps_rom"); }
int gobj_load_bitmaps_pack() { return load_bitmaps(GOBJ_SRC_CARD, "gobj_load_bitmaps_pack"); }
int gobj_set_bitmaps(const uint8_t* const* const* tables, int count) {
  // Keeps the caller's tables without copying them and leaves the pack's directories alone; count
  // is the number of sets.
  g_bmp.tables = tables;
  g_bmp.table_count = tables ? count : 0;
  return 0;
}
const uint8_t* gobj_load_one_bmp_rom(int set, uint32_t index) {
  return load_bmp(set, index, GOBJ_SRC_ROM, "gobj_load_one_bmp_rom");
}
const uint8_t* gobj_load_one_bmp_pack(int set, uint32_t index) {
  return load_bmp(set, index, GOBJ_SRC_CARD, "gobj_load_one_bmp_pack");
}
const uint8_t* gobj_table_bitmap(int set, uint32_t index) {
  // Only the set is checked, since the length of its table is not known here; the caller must keep
  // index inside it.
  if (!g_bmp.tables || set < 0 || set >= g_bmp.table_count || !g_bmp.tables[set]) return EMPTY_BMP;
  const uint8_t* b = g_bmp.tables[set][index];
  return b ? b : EMPTY_BMP;
}
int gobj_release_pack_bitmap(int set, uint32_t index) {
  if (set < 0 || set >= g_bmp.S || index >= uint32_t(g_bmp.E)) return 0;
  bmp_entry& e = g_bmp.dir[set][index];
  if (!e.loaded) return 0;
  if (e.refs) e.refs--;
  // The directory entry itself remains, so the next request reads the bitmap from the file again.
  if (e.refs == 0) {
    gobj_free_mem(e.block);
    e.block = nullptr;
    e.loaded = 0;
  }
  return 0;
}
int gobj_bitmap_sets() { return g_bmp.S; }
int gobj_bitmap_entries() { return g_bmp.E; }

const uint8_t* gobj_load_one_bmp_file(const char16_t* name) {
  if (!name) return nullptr;
  char16_t wide[300];
  char narrow[300];
  uint64_t size = 0;
  // The name is given without its extension, which is added here.
  if (!card_path(nullptr, ".bin", name, wide, narrow, 300)) return nullptr;
  FF_FILE* f = card_open(wide, narrow, &size);
  if (!f) return nullptr;
  uint8_t* block =
      size >= GOBJ_BMP_HEADER && size < 0x1000000 ? static_cast<uint8_t*>(gobj_alloc(uint32_t(size))) : nullptr;
  if (!block && size >= GOBJ_BMP_HEADER && size < 0x1000000) printk("gobj_load_one_bmp_file: allocate fail");
  // The whole file must be read and must decode. The block is recorded nowhere, so the caller owns
  // it and returns it with gobj_free_mem.
  bool ok = block && ff_fread(block, 1, size_t(size), f) == int64_t(size) && bitmap_ok(block, uint32_t(size));
  ff_fclose(f);
  if (!ok) {
    gobj_free_mem(block);
    return nullptr;
  }
  return block;
}

// ---- the resource directory and memory ----

void* gobj_alloc(uint32_t size) {
  VP blk = nullptr;
  // A request for 0 bytes becomes 1, so null means only that the pool gave no block. pget_mpl does
  // not wait for memory to become free.
  if (size == 0) size = 1;
  return pget_mpl(MEM_POOL_CACHED, size, &blk) == E_OK ? blk : nullptr;
}
void gobj_free_mem(const void* block) {
  // Ignoring null lets the clean-up paths free blocks that were never allocated.
  if (block) rel_mpl(MEM_POOL_CACHED, const_cast<void*>(block));
}

int gobj_set_resource_drive(char16_t drive) {
  g_dir[0] = drive;
  return 0;
}
int gobj_set_resource_dir(const char16_t* dir) {
  if (!dir) return -1;
  int i = 0;
  // A longer directory is cut to 15 characters without an error. card_path appends the name
  // directly, so the directory must end with its separator.
  for (; i < DIR_UNITS - 1 && dir[i]; i++) g_dir[i] = dir[i];
  g_dir[i] = 0;
  return 0;
}
const char16_t* gobj_resource_dir() { return g_dir; }

// Returns 1 for a directory, -1 for anything else that exists and 0 when nothing is found or path
// is null.
int gobj_path_kind(const char16_t* path) {
  if (!path) return 0;
  char narrow[300];
  int i = 0;
  for (; path[i] && i < 299; i++) narrow[i] = path[i] < 0x80 ? char(path[i]) : '_';
  narrow[i] = 0;
  const void* p = ff_is_unicode() ? static_cast<const void*>(path) : narrow;
  FF_STAT st{};
  if (ff_fstat(p, &st) != 0) return 0;
  return st.attr & 0x10 ? 1 : -1;   // the directory attribute
}

// Each record is freed and then replaced by a blank one, which drops the pointers that free_fonts
// leaves behind. The resource directory is kept.
void gobj_res_reset() {
  free_fonts(g_fonts);
  g_fonts = fonts_t{};
  free_strings(g_str);
  g_str = strings_t{};
  free_bitmaps(g_bmp);
  g_bmp = bitmaps_t{};
}

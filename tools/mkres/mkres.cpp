// mkres: builds the GUI's resource packs and layout tables from their sources in the repository.
//
//   mkres fonts STRINGS.tsv LATIN.ttf CJK.ttc OUT            fonts.bin: the glyphs the strings use
//   mkres strings STRINGS.tsv OUT                            strings.bin: every id in eight languages
//   mkres bitmaps BITMAPS.txt ICONS.ttf LATIN.ttf PNG_DIR OUT PALETTE
//                                                            bitmaps.bin and the palette with its blend table
//   mkres layouts LAYOUTS.txt STRINGS.tsv BITMAPS.txt OUT.cpp OUT.h
//                                                            the two layouts as gobj_t tables, after the id check
//   mkres picture N CAPTION LATIN.ttf OUT.ppm                a mode-menu page's picture (320 x 240, binary PPM):
//                                                            the 3 x 3 grid with page N lit and the caption
//   mkres caption CAPTION LATIN.ttf OUT.ppm                  the same field with the caption alone (the
//                                                            power-off picture)
//
// Each step reads only its own inputs, so the build reruns the font rasterisation only when the strings or
// the font files change. The output depends on nothing but the inputs (no dates, no host paths, sorted
// walks), so two runs give identical files. Every failure names its source line and ends the build.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- the pack constants (the firmware's reader keeps its own copy in src/gui/gobj_res.h) ----

constexpr int LANGUAGES = 8;
constexpr int STRINGS = 851;
constexpr int BITMAP_SETS = 2;
constexpr int BITMAPS = 639;
constexpr int OBJECTS = 507;
constexpr uint8_t KEY = 255;   // the bitmaps' key colour, the clear colour

[[noreturn]] void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "mkres: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  exit(1);
}

using bytes = std::vector<uint8_t>;
void put16(bytes& b, size_t off, uint32_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = uint8_t(v), b[off + 1] = uint8_t(v >> 8);
}
void put32(bytes& b, size_t off, uint32_t v) {
  put16(b, off, v & 0xffff);
  put16(b, off + 2, v >> 16);
}
void add16(bytes& b, uint32_t v) { put16(b, b.size(), v); }

void write_file(const std::string& path, const bytes& b) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) die("cannot write %s", path.c_str());
  if (rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename %s", tmp.c_str());
}
void write_text(const std::string& path, const std::string& s) { write_file(path, bytes(s.begin(), s.end())); }

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot open %s", path.c_str());
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t a = 0;
  for (;;) {
    size_t b = s.find(sep, a);
    out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
    if (b == std::string::npos) return out;
    a = b + 1;
  }
}
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

long number(const std::string& s, const std::string& where) {
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 0);
  if (s.empty() || *end) die("%s: not a number: '%s'", where.c_str(), s.c_str());
  return v;
}

// ---- the string table ----

// One row per id: English and the seven other languages; an empty cell means "no translation".
struct string_table {
  std::vector<std::u16string> text[LANGUAGES];
};

std::u16string utf16_of(const std::string& s, const std::string& where) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = uint8_t(s[i]);
    int more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : -1;
    if (more < 0 || i + more >= s.size() + (more ? 0 : 1)) die("%s: not UTF-8 of the basic plane", where.c_str());
    if (more) c &= 0x3f >> more;
    for (int k = 1; k <= more; k++) {
      if ((uint8_t(s[i + k]) & 0xc0) != 0x80) die("%s: broken UTF-8", where.c_str());
      c = (c << 6) | (uint8_t(s[i + k]) & 0x3f);
    }
    i += more + 1;
    if (c == '\\' && i < s.size()) {   // \n \r \t \\ spell the control characters a cell cannot hold
      char e = s[i++];
      c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == '\\' ? '\\' : 0;
      if (!c) die("%s: unknown escape \\%c", where.c_str(), e);
    }
    if (c == 0 || (c >= 0xd800 && c < 0xe000)) die("%s: character U+%04X cannot be stored", where.c_str(), c);
    out.push_back(char16_t(c));
  }
  return out;
}

string_table read_strings(const std::string& path) {
  string_table t;
  for (auto& col : t.text) col.assign(STRINGS, u"");
  std::vector<bool> seen(STRINGS);
  auto lines = read_lines(path);
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string& l = lines[n];
    if (l.empty() || l[0] == '#') continue;
    std::string where = path + ":" + std::to_string(n + 1);
    auto cells = split(l, '\t');
    if (cells.size() > 1 + LANGUAGES) die("%s: more than %d languages", where.c_str(), LANGUAGES);
    long id = number(cells[0], where);
    if (id < 0 || id >= STRINGS || seen[id]) die("%s: id %ld out of range or given twice", where.c_str(), id);
    seen[id] = true;
    for (size_t c = 1; c < cells.size(); c++) t.text[c - 1][id] = utf16_of(cells[c], where);
  }
  for (int id = 0; id < STRINGS; id++)
    if (!seen[id]) die("%s: string id %d has no row", path.c_str(), id);
  return t;
}

// What a language shows for an id: its own text, or English when the cell is empty.
const std::u16string& shown_text(const string_table& t, int lang, int id) {
  return lang && t.text[lang][id].empty() ? t.text[0][id] : t.text[lang][id];
}

bytes build_strings(const string_table& t) {
  constexpr uint32_t HDR = 32;
  bytes out(HDR + 8 * LANGUAGES, 0);
  put16(out, 0, 0x3456);
  put16(out, 2, 0x0100);
  put16(out, 4, HDR);
  put16(out, 6, LANGUAGES);
  put16(out, 8, STRINGS);
  for (int l = 0; l < LANGUAGES; l++) {
    bytes data;
    std::vector<uint32_t> off(STRINGS, 0);
    // Offset 0 means "no translation" outside English, so no translation may start there: the other
    // languages' data opens with an empty string.
    if (l) add16(data, 0);
    for (int id = 0; id < STRINGS; id++) {
      if (l && t.text[l][id].empty()) continue;
      off[id] = uint32_t(data.size());
      for (char16_t c : t.text[l][id]) add16(data, c);
      add16(data, 0);
    }
    put32(out, HDR + 4 * l, uint32_t(data.size()));
    put32(out, HDR + 4 * LANGUAGES + 4 * l, uint32_t(out.size()));
    for (uint32_t o : off) put32(out, out.size(), o);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// ---- fonts ----

struct page_spec {
  uint16_t lo, hi;   // the script range the page may hold
};
struct font_spec {
  uint16_t height;
  const char* name;
  uint16_t first, last;   // the font's character range
  std::vector<page_spec> pages;
  bool whole;   // single-page ASCII fonts hold their whole range, not only what the strings use
};

// The fonts in file order; the two large fonts' pages are cut by script, so a language costs only the
// pages of its own script.
const std::vector<font_spec> FONTS = {
    {24, "LCD", 0x20, 0xff1f, {{0x20, 0x3ff}, {0x400, 0x2fff}, {0x3000, 0xabff}, {0xac00, 0xff1f}}, false},
    {20, "size_16", 0x20, 0x7e, {{0x20, 0x7e}}, true},
    {35, "size_32", 0x20, 0x42f, {{0x20, 0x42f}}, false},
    {54, "size_48", 0x20, 0x7e, {{0x20, 0x7e}}, true},
    {76, "size_72", 0x2f, 0x79, {{0x2f, 0x79}}, true},
    {12, "size_8", 0x20, 0x42f, {{0x20, 0x42f}}, false},
    {48,
     "TV480P",
     0x20,
     0xff1f,
     {{0x20, 0x7f},
      {0x80, 0x24f},
      {0x250, 0x3ff},
      {0x400, 0x4ff},
      {0x500, 0x2fff},
      {0x3000, 0x30ff},
      {0x3100, 0x5fff},
      {0x6000, 0x6fff},
      {0x7000, 0x7fff},
      {0x8000, 0x9fff},
      {0xa000, 0xabff},
      {0xac00, 0xc0ff},
      {0xc100, 0xff1f}},
     false},
};

struct face_t {
  FT_Face face = nullptr;
  int baseline = 0;   // rows above the baseline, the edge row included
};

// The largest pixel size whose ascent and descent fit the height with a row of edge above and below.
face_t size_face(FT_Library lib, const std::string& path, int height) {
  face_t f;
  if (FT_New_Face(lib, path.c_str(), 0, &f.face)) die("cannot open font %s", path.c_str());
  for (int ppem = height; ppem > 4; ppem--) {
    if (FT_Set_Pixel_Sizes(f.face, 0, ppem)) die("%s: no size %d", path.c_str(), ppem);
    long asc = (f.face->size->metrics.ascender + 63) >> 6, desc = (-f.face->size->metrics.descender + 63) >> 6;
    if (asc + desc <= height - 2) {
      f.baseline = 1 + int(asc);
      return f;
    }
  }
  die("%s: nothing fits %d rows", path.c_str(), height);
}

// One glyph cell: 2-bit pixels, body 1 where the outline covers the pixel, edge 2 around the body.
struct cell_t {
  int w = 0;
  std::vector<uint8_t> px;   // w x height
};

cell_t render(face_t& f, uint32_t c, int height) {
  FT_UInt gi = FT_Get_Char_Index(f.face, c);
  if (!gi) die("no glyph for U+%04X", c);
  if (FT_Load_Glyph(f.face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) die("cannot render U+%04X", c);
  FT_GlyphSlot g = f.face->glyph;
  const FT_Bitmap& bm = g->bitmap;
  int left = std::max(0, int(g->bitmap_left));
  int adv = int((g->advance.x + 32) >> 6);
  cell_t cell;
  cell.w = std::max(adv, left + int(bm.width)) + 2;
  cell.px.assign(size_t(cell.w) * height, 0);
  int top = f.baseline - g->bitmap_top;
  for (unsigned r = 0; r < bm.rows; r++)
    for (unsigned x = 0; x < bm.width; x++) {
      int y = top + int(r), cx = 1 + left + int(x);
      if (y < 0 || y >= height || cx >= cell.w) continue;
      if (bm.buffer[r * bm.pitch + x / 8] & (0x80 >> (x % 8))) cell.px[size_t(y) * cell.w + cx] = 1;
    }
  std::vector<uint8_t> body = cell.px;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < cell.w; x++) {
      if (body[size_t(y) * cell.w + x]) continue;
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; dy++)
        for (int dx = -1; dx <= 1 && !near; dx++) {
          int yy = y + dy, xx = x + dx;
          near = yy >= 0 && yy < height && xx >= 0 && xx < cell.w && body[size_t(yy) * cell.w + xx];
        }
      if (near) cell.px[size_t(y) * cell.w + x] = 2;
    }
  return cell;
}

bool is_cjk(uint32_t c) { return c >= 0x2e80; }

bytes build_fonts(const string_table& t, const std::string& latin, const std::string& cjk) {
  std::set<uint32_t> used;
  for (int l = 0; l < LANGUAGES; l++)
    for (int id = 0; id < STRINGS; id++)
      for (char16_t c : t.text[l][id])
        if (c >= 0x20) used.insert(c);
  for (uint32_t c = 0x20; c <= 0x7e; c++) used.insert(c);   // digits and signs that texts are built from
  FT_Library lib;
  if (FT_Init_FreeType(&lib)) die("cannot start FreeType");

  constexpr uint32_t HDR = 0x92, FONT_ENTRY = 48, PAGE_ENTRY = 24;
  uint32_t page_count = 0;
  for (const font_spec& f : FONTS) page_count += uint32_t(f.pages.size());
  bytes head(HDR, 0);
  put16(head, 0, 0x1234);
  put16(head, 2, 0x0100);
  put16(head, 4, HDR);
  put16(head, 6, PAGE_ENTRY);
  memcpy(&head[8], "fonts", 5);
  put16(head, 0x80, page_count);
  put16(head, 0x82, FONT_ENTRY);
  put16(head, 0x84, uint32_t(FONTS.size()));
  bytes fonts, pages, data;
  uint32_t data_at = HDR + FONT_ENTRY * uint32_t(FONTS.size()) + PAGE_ENTRY * page_count;
  uint32_t page_index = 0;
  for (const font_spec& f : FONTS) {
    face_t lf = size_face(lib, latin, f.height), cf = size_face(lib, cjk, f.height);
    bytes fe(FONT_ENTRY, 0);
    put16(fe, 0, f.height);
    put16(fe, 2, page_index);
    put16(fe, 4, page_index + uint32_t(f.pages.size()) - 1);
    put16(fe, 6, f.first);
    put16(fe, 8, f.last);
    memcpy(&fe[10], f.name, strlen(f.name));
    fonts.insert(fonts.end(), fe.begin(), fe.end());
    for (const page_spec& p : f.pages) {
      std::vector<uint32_t> chars;
      for (uint32_t c = p.lo; c <= p.hi; c++)
        if (f.whole || used.count(c)) chars.push_back(c);
      // A page no string needs still stands in its place, holding one character without a glyph.
      uint32_t first = chars.empty() ? p.lo : chars.front(), last = chars.empty() ? p.lo : chars.back();
      std::vector<cell_t> cells(last - first + 1);
      for (uint32_t c : chars) cells[c - first] = render(is_cjk(c) ? cf : lf, c, f.height);
      bytes pd;
      uint32_t x = 0;
      for (const cell_t& cell : cells) {
        add16(pd, x);
        x += uint32_t(cell.w);
        if (x > 0xffff) die("font %d: page U+%04X-U+%04X is wider than its offsets reach", f.height, first, last);
      }
      add16(pd, x);
      uint32_t bpr = (x + 3) / 4;
      if (bpr > 0xffff) die("font %d: page too wide", f.height);
      size_t strip = pd.size();
      pd.resize(strip + size_t(bpr) * f.height, 0);
      uint32_t cx = 0;
      for (const cell_t& cell : cells) {
        for (int y = 0; y < f.height; y++)
          for (int i = 0; i < cell.w; i++) {
            uint32_t col = cx + uint32_t(i);
            pd[strip + size_t(y) * bpr + col / 4] |= uint8_t(cell.px[size_t(y) * cell.w + i] << (6 - 2 * (col % 4)));
          }
        cx += uint32_t(cell.w);
      }
      bytes pe(PAGE_ENTRY, 0);
      pe[0] = 2;   // 2 bits a pixel
      pe[3] = uint8_t(f.height);
      put16(pe, 4, bpr);
      put16(pe, 6, first);
      put16(pe, 8, last);
      put32(pe, 12, data_at + uint32_t(data.size()));
      put32(pe, 20, uint32_t(pd.size()));
      pages.insert(pages.end(), pe.begin(), pe.end());
      data.insert(data.end(), pd.begin(), pd.end());
      while (data.size() % 4) data.push_back(0);
      page_index++;
    }
    FT_Done_Face(lf.face);
    FT_Done_Face(cf.face);
  }
  // Every character a string uses must have a glyph in the two large fonts, or it would show as '?'.
  for (uint32_t c : used) {
    bool held = false;
    for (const page_spec& p : FONTS[0].pages) held |= c >= p.lo && c <= p.hi;
    if (!held) die("character U+%04X of the strings lies outside every page", c);
  }
  FT_Done_FreeType(lib);
  bytes out = head;
  out.insert(out.end(), fonts.begin(), fonts.end());
  out.insert(out.end(), pages.begin(), pages.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// ---- the palette ----

// 0 transparent; 1-15 named colours (7 the outline-only text colour the glyph drawing never writes);
// 16-231 a 6 x 6 x 6 cube and 232-254 a grey ramp for pictures; 255 the key and clear colour, transparent.
struct rgb_t {
  uint8_t r, g, b;
};
const std::map<std::string, int> COLOUR_NAMES = {
    {"black", 1},     {"white", 2},      {"red", 3},    {"green", 4},   {"blue", 5},
    {"yellow", 6},    {"grey", 7},       {"orange", 8}, {"cyan", 9},    {"magenta", 10},
    {"darkgrey", 11}, {"lightgrey", 12}, {"navy", 13},  {"maroon", 14}, {"darkgreen", 15},
};
std::vector<rgb_t> palette_rgb() {
  std::vector<rgb_t> p(256, {0, 0, 0});
  const rgb_t named[16] = {{0, 0, 0},       {0, 0, 0},      {255, 255, 255}, {230, 30, 30},
                           {40, 200, 60},   {40, 80, 230},  {250, 220, 40},  {128, 128, 128},
                           {250, 140, 20},  {40, 210, 230}, {220, 50, 200},  {64, 64, 64},
                           {192, 192, 192}, {20, 30, 110},  {120, 20, 20},   {20, 100, 30}};
  for (int i = 0; i < 16; i++) p[i] = named[i];
  for (int i = 0; i < 216; i++) {
    auto lvl = [](int v) { return uint8_t(v * 51); };
    p[16 + i] = {lvl(i / 36), lvl(i / 6 % 6), lvl(i % 6)};
  }
  for (int i = 0; i < 23; i++) {
    auto v = uint8_t(8 + i * 10);
    p[232 + i] = {v, v, v};
  }
  p[255] = {255, 0, 255};
  return p;
}
bytes build_palette() {
  bytes out;
  for (const rgb_t& c : palette_rgb()) out.insert(out.end(), {c.r, c.g, c.b});
  for (int i = 0; i < 256; i++) out.push_back(i == 0 || i == KEY ? 0 : 15);   // blend 0-15
  return out;
}
// The nearest picture colour (cube and ramp, never the named or the transparent ones).
uint8_t nearest(uint8_t r, uint8_t g, uint8_t b) {
  static const std::vector<rgb_t> pal = palette_rgb();
  int best = 16;
  long bd = -1;
  for (int i = 16; i < 255; i++) {
    long dr = pal[i].r - r, dg = pal[i].g - g, db = pal[i].b - b, d = dr * dr + dg * dg + db * db;
    if (bd < 0 || d < bd) bd = d, best = i;
  }
  return uint8_t(best);
}

// ---- bitmaps ----

struct picture {
  int w = 0, h = 0;
  std::vector<uint8_t> px;   // palette indexes, KEY where nothing is drawn
};

// Rows coded until each has given width pixels: b < 0x80 then one value b + 1 times; b >= 0x80 then
// (b & 0x7f) + 1 literal values. Runs of three or more equal values are worth a run.
bytes rle(const picture& p) {
  bytes out;
  for (int y = 0; y < p.h; y++) {
    const uint8_t* row = &p.px[size_t(y) * p.w];
    int x = 0;
    while (x < p.w) {
      int run = 1;
      while (x + run < p.w && run < 128 && row[x + run] == row[x]) run++;
      if (run >= 3) {
        out.push_back(uint8_t(run - 1));
        out.push_back(row[x]);
        x += run;
        continue;
      }
      int lit = 0;
      while (x + lit < p.w && lit < 128) {
        int r = 1;
        while (x + lit + r < p.w && r < 3 && row[x + lit + r] == row[x + lit]) r++;
        if (r >= 3) break;
        lit++;
      }
      out.push_back(uint8_t(0x80 | (lit - 1)));
      out.insert(out.end(), row + x, row + x + lit);
      x += lit;
    }
  }
  return out;
}

bytes bitmap_record(const picture& p) {
  bytes body = rle(p);
  bytes out(16, 0);
  out[0] = 0x11;   // run-length coded, key colour present
  out[1] = 8;
  put16(out, 2, uint32_t(p.w));
  put16(out, 4, uint32_t(p.h));
  put32(out, 8, KEY);
  put32(out, 12, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An icon of the icon font at size x size pixels: the colour where the outline covers a pixel, black
// around it so that it reads over any picture.
picture render_icon(FT_Face face, uint32_t code, int size, uint8_t colour, const std::string& where) {
  FT_UInt gi = FT_Get_Char_Index(face, code);
  if (!gi) die("%s: the icon font has no U+%04X", where.c_str(), code);
  if (FT_Set_Pixel_Sizes(face, 0, size - 2) || FT_Load_Glyph(face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO))
    die("%s: cannot render the icon", where.c_str());
  const FT_GlyphSlot g = face->glyph;
  picture p;
  p.w = p.h = size;
  p.px.assign(size_t(size) * size, KEY);
  int ox = 1 + (size - 2 - int(g->bitmap.width)) / 2, oy = 1 + (size - 2 - int(g->bitmap.rows)) / 2;
  for (unsigned r = 0; r < g->bitmap.rows; r++)
    for (unsigned x = 0; x < g->bitmap.width; x++) {
      int yy = oy + int(r), xx = ox + int(x);
      if (yy >= 0 && yy < size && xx >= 0 && xx < size &&
          (g->bitmap.buffer[r * g->bitmap.pitch + x / 8] & (0x80 >> (x % 8))))
        p.px[size_t(yy) * size + xx] = colour;
    }
  std::vector<uint8_t> body = p.px;
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++) {
      if (body[size_t(y) * size + x] != KEY) continue;
      for (int d = 0; d < 9; d++) {
        int yy = y + d / 3 - 1, xx = x + d % 3 - 1;
        if (yy >= 0 && yy < size && xx >= 0 && xx < size && body[size_t(yy) * size + xx] != KEY) {
          p.px[size_t(y) * size + x] = 1;
          break;
        }
      }
    }
  return p;
}

// A PNG of ours, quantised to the palette; pixels less than half opaque are the key.
picture read_png(const std::string& path) {
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) die("%s: not a PNG", path.c_str());
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) die("%s: cannot read", path.c_str());
  picture p;
  p.w = int(img.width), p.h = int(img.height);
  if (p.w < 1 || p.h < 1 || p.w > 1920 || p.h > 1440) die("%s: size %dx%d", path.c_str(), p.w, p.h);
  p.px.resize(size_t(p.w) * p.h);
  for (size_t i = 0; i < p.px.size(); i++) {
    const uint8_t* c = &rgba[4 * i];
    p.px[i] = c[3] < 128 ? KEY : nearest(c[0], c[1], c[2]);
  }
  return p;
}

uint8_t colour_index(const std::string& s, const std::string& where) {
  auto it = COLOUR_NAMES.find(s);
  if (it != COLOUR_NAMES.end()) return uint8_t(it->second);
  long v = number(s, where);
  if (v < 0 || v > 255) die("%s: colour %ld", where.c_str(), v);
  return uint8_t(v);
}

// A label of W x H pixels: the text in the Latin font, as large as fits, centred in the colour with a
// black edge (the status row's sizes and rates are words, not pictures). An empty text is the blank.
picture render_label(FT_Library lib, const std::string& latin, const std::string& text, int w, int h, uint8_t colour,
                     const std::string& where) {
  picture p;
  p.w = w, p.h = h;
  p.px.assign(size_t(w) * h, KEY);
  if (text == "-") return p;
  for (int height = h; height >= 10; height--) {   // below 10 rows the font has no size
    face_t f = size_face(lib, latin, height);
    std::vector<cell_t> cells;
    int width = 0;
    for (unsigned char c : text) {
      if (c < 0x21 || c > 0x7e) die("%s: label \"%s\" is not printable ASCII", where.c_str(), text.c_str());
      cells.push_back(render(f, c, height));
      width += cells.back().w;
    }
    FT_Done_Face(f.face);
    if (width > w) continue;
    int x = (w - width) / 2, y0 = (h - height) / 2;
    for (const cell_t& cell : cells) {
      for (int y = 0; y < height; y++)
        for (int cx = 0; cx < cell.w; cx++) {
          uint8_t v = cell.px[size_t(y) * cell.w + cx];
          if (v) p.px[size_t(y0 + y) * w + x + cx] = v == 1 ? colour : 1;
        }
      x += cell.w;
    }
    return p;
  }
  die("%s: label \"%s\" does not fit %dx%d", where.c_str(), text.c_str(), w, h);
}

// "WxH" of a label.
void label_size(const std::string& s, const std::string& where, int* w, int* h) {
  auto p = split(s, 'x');
  if (p.size() != 2) die("%s: size WxH wanted, not %s", where.c_str(), s.c_str());
  long a = number(p[0], where), b = number(p[1], where);
  if (a < 4 || a > 256 || b < 4 || b > 256) die("%s: size %s", where.c_str(), s.c_str());
  *w = int(a), *h = int(b);
}

// bitmaps.txt: "INDEX icon CODEPOINT TV_SIZE LCD_SIZE COLOUR [name]", "INDEX png TV.png LCD.png [name]" or
// "INDEX label TEXT TV_WxH LCD_WxH COLOUR [name]" (TEXT "-": the blank of that size).
struct bitmap_line {
  int index;
  std::string kind;
  std::vector<std::string> w;
  std::string where;
};
std::vector<bitmap_line> read_bitmap_list(const std::string& path) {
  std::vector<bitmap_line> out;
  std::set<int> seen;
  auto lines = read_lines(path);
  for (size_t n = 0; n < lines.size(); n++) {
    auto w = words(lines[n]);
    if (w.empty() || w[0][0] == '#') continue;
    bitmap_line b;
    b.where = path + ":" + std::to_string(n + 1);
    if (w.size() < 2) die("%s: index and kind wanted", b.where.c_str());
    b.index = int(number(w[0], b.where));
    b.kind = w[1];
    b.w.assign(w.begin() + 2, w.end());
    if (b.index < 0 || b.index >= BITMAPS || !seen.insert(b.index).second)
      die("%s: index %d out of range or given twice", b.where.c_str(), b.index);
    if (b.kind == "icon" || b.kind == "label" ? b.w.size() < 4 : b.kind == "png" ? b.w.size() < 2 : true)
      die("%s: want 'icon CODE TV LCD COLOUR', 'png TV LCD' or 'label TEXT TVxH LCDxH COLOUR'", b.where.c_str());
    out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const bitmap_line& a, const bitmap_line& b) { return a.index < b.index; });
  return out;
}

bytes build_bitmaps(const std::string& list, const std::string& icons, const std::string& latin,
                    const std::string& png_dir) {
  auto lines = read_bitmap_list(list);
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, icons.c_str(), 0, &face)) die("cannot open %s", icons.c_str());
  constexpr uint32_t HDR = 32, ENTRY = 16;
  bytes out(HDR + ENTRY * BITMAP_SETS * BITMAPS, 0);
  put16(out, 0, 0x2345);
  put16(out, 2, 0x0100);
  put16(out, 4, HDR);
  put16(out, 6, ENTRY);
  put16(out, 8, BITMAP_SETS);
  put16(out, 10, BITMAPS);
  for (int set = 0; set < BITMAP_SETS; set++)
    for (const bitmap_line& b : lines) {
      picture p;
      if (b.kind == "icon") {
        long code = number(b.w[0], b.where);
        long size = number(b.w[1 + set], b.where);
        if (size < 4 || size > 256) die("%s: size %ld", b.where.c_str(), size);
        p = render_icon(face, uint32_t(code), int(size), colour_index(b.w[3], b.where), b.where);
      } else if (b.kind == "label") {
        int w, h;
        label_size(b.w[1 + set], b.where, &w, &h);
        p = render_label(lib, latin, b.w[0], w, h, colour_index(b.w[3], b.where), b.where);
      } else {
        p = read_png(png_dir + "/" + b.w[set]);
      }
      bytes rec = bitmap_record(p);
      size_t e = HDR + ENTRY * (size_t(set) * BITMAPS + b.index);
      put32(out, e, uint32_t(out.size()));
      put32(out, e + 4, uint32_t(rec.size()));
      out.insert(out.end(), rec.begin(), rec.end());
      while (out.size() % 4) out.push_back(0);
    }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return out;
}

// ---- layouts ----

// layouts.txt, one object a line: "obj ID KIND key=value..." with KIND screen, text, bitmap, shape or
// none; keys layer, align, sub, a, b (colour A and B), content (both layouts) or tv.content / lcd.content,
// tv=x,y,w,h and lcd=x,y,w,h (lcd defaults to half of tv), style (shape fill style), extra, name.
// "need object ID KIND", "need string ID [room=N]", "need bitmap ID": ids a built part of the program
// uses, checked here so that a missing one fails the build instead of showing nothing.
struct object_src {
  int kind = 0, layer = 0, align = 0, sub = 0, style = 0;
  uint32_t colour = 0, extra = 0, content[2] = {0, 0};
  uint16_t rect[2][4] = {};
  std::string name;
  bool given = false;
};

const std::map<std::string, int> KINDS = {{"none", 0}, {"screen", 1}, {"text", 2}, {"bitmap", 4}, {"shape", 8}};

void parse_rect(const std::string& v, uint16_t* r, const std::string& where) {
  auto p = split(v, ',');
  if (p.size() != 4) die("%s: rectangle x,y,w,h wanted", where.c_str());
  for (int i = 0; i < 4; i++) {
    long n = number(p[i], where);
    if (n < 0 || n > 0xffff) die("%s: %ld out of range", where.c_str(), n);
    r[i] = uint16_t(n);
  }
}

void build_layouts(const std::string& path, const std::string& strings_path, const std::string& bitmaps_path,
                   const std::string& out_cpp, const std::string& out_h) {
  string_table strings = read_strings(strings_path);
  std::set<int> bitmaps;
  for (const bitmap_line& b : read_bitmap_list(bitmaps_path)) bitmaps.insert(b.index);
  std::vector<object_src> objs(OBJECTS);
  struct need_t {
    std::string what, where;
    int id, kind, room;
  };
  std::vector<need_t> needs;
  auto lines = read_lines(path);
  for (size_t n = 0; n < lines.size(); n++) {
    auto w = words(lines[n]);
    if (w.empty() || w[0][0] == '#') continue;
    std::string where = path + ":" + std::to_string(n + 1);
    if (w[0] == "need") {
      if (w.size() < 3) die("%s: need WHAT ID", where.c_str());
      need_t nd{w[1], where, int(number(w[2], where)), -1, 0};
      if (nd.what == "object") {
        if (w.size() < 4 || !KINDS.count(w[3])) die("%s: need object ID KIND", where.c_str());
        nd.kind = KINDS.at(w[3]);
      } else if (nd.what == "string") {
        if (w.size() > 3 && w[3].rfind("room=", 0) == 0) nd.room = int(number(w[3].substr(5), where));
      } else if (nd.what != "bitmap") {
        die("%s: need object, string or bitmap", where.c_str());
      }
      needs.push_back(nd);
      continue;
    }
    if (w[0] != "obj" || w.size() < 3) die("%s: obj ID KIND ... wanted", where.c_str());
    long id = number(w[1], where);
    if (id < 0 || id >= OBJECTS || objs[id].given) die("%s: object %ld out of range or given twice", where.c_str(), id);
    object_src& o = objs[id];
    o.given = true;
    if (!KINDS.count(w[2])) die("%s: kind %s", where.c_str(), w[2].c_str());
    o.kind = KINDS.at(w[2]);
    bool lcd_given = false;
    for (size_t i = 3; i < w.size(); i++) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos) die("%s: key=value wanted: %s", where.c_str(), w[i].c_str());
      std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
      auto num = [&](long lo, long hi) {
        long x = number(v, where);
        if (x < lo || x > hi) die("%s: %s=%ld out of range", where.c_str(), k.c_str(), x);
        return x;
      };
      if (k == "layer")
        o.layer = int(num(0, 7));
      else if (k == "align")
        o.align = int(num(0, 15));
      else if (k == "sub")
        o.sub = int(num(0, 15));
      else if (k == "style")
        o.style = int(num(0, 15));
      else if (k == "a")
        o.colour = (o.colour & 0xff) | uint32_t(colour_index(v, where)) << 8;
      else if (k == "b")
        o.colour = (o.colour & 0xff00) | colour_index(v, where);
      else if (k == "char")
        o.colour = uint32_t(num(1, 0xffff));
      else if (k == "content")
        o.content[0] = o.content[1] = uint32_t(num(0, 0xffffffffL));
      else if (k == "tv.content")
        o.content[0] = uint32_t(num(0, 0xffffffffL));
      else if (k == "lcd.content")
        o.content[1] = uint32_t(num(0, 0xffffffffL));
      else if (k == "extra")
        o.extra = uint32_t(num(0, 0xffffffffL));
      else if (k == "tv")
        parse_rect(v, o.rect[0], where);
      else if (k == "lcd")
        parse_rect(v, o.rect[1], where), lcd_given = true;
      else if (k == "name")
        o.name = v;
      else
        die("%s: unknown key %s", where.c_str(), k.c_str());
    }
    if (!lcd_given)
      for (int i = 0; i < 4; i++) o.rect[1][i] = uint16_t(o.rect[0][i] / 2);
    if (o.kind == 2 && o.content[0] >= STRINGS) die("%s: string %u out of range", where.c_str(), o.content[0]);
    if (o.kind == 4 && (!bitmaps.count(int(o.content[0])) || !bitmaps.count(int(o.content[1]))))
      die("%s: bitmap %u is not in %s", where.c_str(), o.content[0], bitmaps_path.c_str());
  }
  if (objs[0].kind != 1) die("%s: object 0 must be the screen object", path.c_str());
  for (const need_t& nd : needs) {
    if (nd.what == "object") {
      if (nd.id < 0 || nd.id >= OBJECTS || !objs[nd.id].given || objs[nd.id].kind != nd.kind)
        die("%s: object %d is missing or of another kind", nd.where.c_str(), nd.id);
    } else if (nd.what == "bitmap") {
      if (!bitmaps.count(nd.id)) die("%s: bitmap %d is missing", nd.where.c_str(), nd.id);
    } else {
      if (nd.id < 0 || nd.id >= STRINGS) die("%s: string %d out of range", nd.where.c_str(), nd.id);
      // A slot the program writes is written in place: every language's stored text must have the room.
      for (int l = 0; l < LANGUAGES; l++)
        if (int(shown_text(strings, l, nd.id).size()) < nd.room)
          die("%s: string %d holds %zu characters in language %d, room for %d wanted", nd.where.c_str(), nd.id,
              shown_text(strings, l, nd.id).size(), l, nd.room);
    }
  }
  std::string cpp =
      "// Made by tools/mkres from src/gui/res/layouts.txt: do not edit.\n#include \"src/gui/gobj_layouts.h\"\n\n";
  const char* names[2] = {"tv", "lcd"};
  for (int l = 0; l < 2; l++) {
    cpp += "static gobj_t " + std::string(names[l]) + "_objects[GOBJ_LAYOUT_OBJECTS] = {\n";
    for (int id = 0; id < OBJECTS; id++) {
      const object_src& o = objs[id];
      uint32_t type = uint32_t(o.kind) << 12 | uint32_t(o.layer) << 8 | uint32_t(o.align) << 4 | uint32_t(o.sub);
      char line[200];
      snprintf(line, sizeof line, "    {0x%04x, 0x%04x, %u, %u, %u, %u, %u, 0x%x, 0x%x},\n", type, o.colour,
               o.content[l], o.rect[l][0], o.rect[l][1], o.rect[l][2], o.rect[l][3], uint32_t(o.style) << 4, o.extra);
      cpp += line;
    }
    cpp += "};\n";
    cpp += "static gobj_t* " + std::string(names[l]) + "_table[GOBJ_LAYOUT_OBJECTS + 1] = {\n";
    for (int id = 0; id < OBJECTS; id++)
      cpp += "    &" + std::string(names[l]) + "_objects[" + std::to_string(id) + "],\n";
    cpp += "    nullptr};\n";
  }
  cpp += "gobj_t** const gobj_layouts[GOBJ_LAYOUT_COUNT] = {tv_table, lcd_table};\n";
  std::string h =
      "// Made by tools/mkres from src/gui/res/layouts.txt: do not edit. The ids of the named objects.\n"
      "#pragma once\n\n";
  for (int id = 0; id < OBJECTS; id++)
    if (!objs[id].name.empty()) h += "constexpr int GOBJ_ID_" + objs[id].name + " = " + std::to_string(id) + ";\n";
  write_text(out_cpp, cpp);
  write_text(out_h, h);
}

}   // namespace

// ---- the mode menu's pictures ----

// A page of the 3 x 3 mode menu: a dark blue field, the grid of the nine pages top left with this one
// lit, and the caption in white with a black edge across the middle. Page -1: the caption alone.
bytes build_picture(int page, const std::string& caption, const std::string& latin) {
  constexpr int W = 320, H = 240, TEXT = 40, CELL_W = 18, CELL_H = 12, GAP = 3, GRID_X = 12, GRID_Y = 12;
  if (page < -1 || page > 8) die("picture: page %d outside 0-8", page);
  std::vector<uint8_t> rgb(size_t(W) * H * 3);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    uint8_t* p = &rgb[(size_t(y) * W + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  };
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) put(x, y, 8, 16, uint8_t(64 + y * 64 / H));
  for (int k = 0; k < 9 && page >= 0; k++) {
    int x0 = GRID_X + (k % 3) * (CELL_W + GAP), y0 = GRID_Y + (k / 3) * (CELL_H + GAP);
    bool lit = k == page;
    for (int y = 0; y < CELL_H; y++)
      for (int x = 0; x < CELL_W; x++) put(x0 + x, y0 + y, lit ? 250 : 90, lit ? 210 : 100, lit ? 40 : 140);
  }
  FT_Library lib;
  if (FT_Init_FreeType(&lib)) die("cannot start FreeType");
  face_t f = size_face(lib, latin, TEXT);
  std::vector<cell_t> cells;
  int width = 0;
  for (unsigned char c : caption) {
    if (c < 0x20 || c > 0x7e) die("picture: caption \"%s\" is not printable ASCII", caption.c_str());
    cells.push_back(render(f, c, TEXT));
    width += cells.back().w;
  }
  int x = (W - width) / 2, y0 = (H - TEXT) / 2;
  for (const cell_t& cell : cells) {
    for (int y = 0; y < TEXT; y++)
      for (int cx = 0; cx < cell.w; cx++) {
        uint8_t v = cell.px[size_t(y) * cell.w + cx];
        if (v == 1) put(x + cx, y0 + y, 255, 255, 255);
        if (v == 2) put(x + cx, y0 + y, 0, 0, 0);
      }
    x += cell.w;
  }
  FT_Done_FreeType(lib);
  std::string head = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  bytes out(head.begin(), head.end());
  out.insert(out.end(), rgb.begin(), rgb.end());
  return out;
}

int main(int argc, char** argv) {
  std::string step = argc > 1 ? argv[1] : "";
  if (step == "fonts" && argc == 6) {
    write_file(argv[5], build_fonts(read_strings(argv[2]), argv[3], argv[4]));
  } else if (step == "strings" && argc == 4) {
    write_file(argv[3], build_strings(read_strings(argv[2])));
  } else if (step == "bitmaps" && argc == 8) {
    write_file(argv[6], build_bitmaps(argv[2], argv[3], argv[4], argv[5]));
    write_file(argv[7], build_palette());
  } else if (step == "layouts" && argc == 7) {
    build_layouts(argv[2], argv[3], argv[4], argv[5], argv[6]);
  } else if (step == "picture" && argc == 6) {
    write_file(argv[5], build_picture(atoi(argv[2]), argv[3], argv[4]));
  } else if (step == "caption" && argc == 5) {
    write_file(argv[4], build_picture(-1, argv[2], argv[3]));
  } else {
    fprintf(stderr,
            "usage: mkres fonts STRINGS.tsv LATIN.ttf CJK.ttc OUT\n"
            "       mkres strings STRINGS.tsv OUT\n"
            "       mkres bitmaps BITMAPS.txt ICONS.ttf LATIN.ttf PNG_DIR OUT PALETTE\n"
            "       mkres layouts LAYOUTS.txt STRINGS.tsv BITMAPS.txt OUT.cpp OUT.h\n"
            "       mkres picture N CAPTION LATIN.ttf OUT.ppm\n"
            "       mkres caption CAPTION LATIN.ttf OUT.ppm\n");
    return 2;
  }
  return 0;
}

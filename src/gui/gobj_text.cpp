// Fonts and text: a channel's font chain (the pages of its font, grown by the pages of every further
// font a string needs), glyph pages read as characters first need them, characters without a glyph
// replaced in the stored string, measuring, line breaking and drawing. Every walk of a chain is
// bounded by the number of pages, so a damaged chain can never loop.
#include "gobj_blend.h"
#include "gobj_layer.h"

#include "src/system/printk.h"

namespace {

char16_t g_repl = u'?';

int chain_limit() { return gobj_page_count() + 1; }

// The first font of the height whose range holds c and, in it, the first page whose last character is
// c or more; font 0 and page 0 when none matches.
void find_font_page(int height, char16_t c, int* font, int* page) {
  for (int f = 0; f < gobj_font_count(); f++) {
    const gobj_font_entry* e = gobj_font(f);
    if (e->height != height || c < e->first_char || c > e->last_char) continue;
    for (int p = e->first_page; p <= e->last_page; p++)
      if (gobj_page(p) && gobj_page(p)->last >= c) {
        *font = f, *page = p;
        return;
      }
  }
  *font = 0, *page = 0;
}

// A page is read from the pack the fonts came from (only it holds their pages), whatever source the
// screen object names; compiled-in fonts (source 1) read nothing.
void load_page_by(int source, int page) {
  gobj_font_page* pg = gobj_page(page);
  if (!pg || pg->loaded || source == GOBJ_SRC_TABLE) return;
  if (gobj_font_source() == GOBJ_SRC_CARD) load_one_page_pack(page);
  if (gobj_font_source() == GOBJ_SRC_ROM) load_one_page_rom(page);
}

// The glyph of c on the chain: its page and its columns; false when no resident page holds it.
bool glyph(const gobj_font_page* chain, char16_t c, const gobj_font_page** page, int* x0, int* w) {
  int n = chain_limit();
  for (const gobj_font_page* p = chain; p && n-- > 0; p = p->next) {
    if (c < p->first || c > p->last) continue;
    if (!p->loaded || !p->xoff) return false;
    int i = c - p->first;
    *page = p, *x0 = p->xoff[i], *w = p->xoff[i + 1] - p->xoff[i];
    return true;
  }
  return false;
}

int char_width(const gobj_font_page* chain, char16_t c) {
  const gobj_font_page* p;
  int x0, w;
  return glyph(chain, c, &p, &x0, &w) ? w : 0;
}

}   // namespace

char16_t gobj_replacement_char() { return g_repl; }

int gobj_select_font(int ch, int source, int height, char16_t c) {
  gobj_vout* v = gobj_vout_of(ch);
  g_repl = c;
  if (!v || gobj_font_count() == 0) return 0;
  int f, p;
  find_font_page(height, c, &f, &p);
  gobj_font_entry* e = gobj_font(f);
  if (!gobj_page(e->first_page) || !gobj_page(e->last_page)) return 0;
  v->first_page = gobj_page(e->first_page);
  if (e->state & 1) {
    gobj_font_page* last = gobj_page(e->last_page);
    for (int n = chain_limit(); last->next && n-- > 0;) last = last->next;
    v->last_page = last;
    return 0;
  }
  e->state |= 1;
  v->last_page = gobj_page(e->last_page);
  v->last_page->next = nullptr;
  load_page_by(source, p);
  return 0;
}

gobj_font_page* gobj_cur_font_page(int ch) {
  gobj_vout* v = gobj_vout_of(ch);
  return v ? v->first_page : nullptr;
}

int gobj_page_height(const gobj_font_page* page) { return page ? page->height : 0; }

// Control characters (CR, LF) are kept: they break lines and are never drawn.
char16_t* gobj_load_text_glyphs(int ch, uint32_t id, int height, int source) {
  char16_t* s = gobj_string(id);
  gobj_vout* v = gobj_vout_of(ch);
  if (!v || gobj_font_count() == 0) return s;
  for (char16_t* q = s; *q; q++) {
    if (*q < 0x20) continue;
    int f, p;
    find_font_page(height, *q, &f, &p);
    gobj_font_entry* e = gobj_font(f);
    if (!(e->state & 1) && gobj_page(e->first_page) && gobj_page(e->last_page)) {
      e->state |= 1;
      if (v->last_page)
        v->last_page->next = gobj_page(e->first_page);
      else
        v->first_page = gobj_page(e->first_page);
      v->last_page = gobj_page(e->last_page);
      v->last_page->next = nullptr;
    }
    load_page_by(source, p);
    const gobj_font_page* pg = gobj_page(p);
    bool held = pg && pg->loaded && *q >= pg->first && *q <= pg->last &&
                pg->xoff[*q - pg->first] != pg->xoff[*q - pg->first + 1];
    if (!held) *q = g_repl;
  }
  return s;
}

int gobj_text_width(const gobj_font_page* chain, const char16_t* text, int n) {
  int w = 0;
  for (int i = 0; text && i < n && text[i]; i++) w += char_width(chain, text[i]);
  return w;
}

const char16_t* gobj_text_break(const gobj_font_page* chain, const char16_t* start, const char16_t* p, int limit,
                                int step) {
  if (!p || *p == 0) return nullptr;
  const char16_t* cand = start;
  int sum = 0;
  for (const char16_t* q = p;; q += step) {
    char16_t c = *q;
    if (c == 0) return nullptr;
    if (c == u'\r') return q[1] == u'\n' ? q + 2 : q + 1;
    if (c == u'\n') return q[1] == 0 ? nullptr : q + 1;
    if (step < 0 && q == start) return start;
    sum += char_width(chain, c);
    if (sum >= limit) {
      if (cand != start) return cand + 1;
      if (q == start) return q + 1;   // every line holds at least one character
      return q;
    }
    if (c == u' ' || c == u',' || c == u'-') cand = q;
  }
}

int gobj_get_str_width(uint32_t id, int a) {
  const char16_t* s;
  const gobj_font_page* chain;
  if (a == 0 || a == 1) {
    gobj_t* screen = gobj_object(a, 0);
    if (!screen) return -1;
    s = gobj_load_text_glyphs(0, id, int(screen->content), int(gobj_sub_kind(*screen)));
    chain = gobj_cur_font_page(a);
  } else {
    gobj_t* screen0 = gobj_object(0, 0);
    s = gobj_load_text_glyphs(0, id, a, screen0 ? int(gobj_sub_kind(*screen0)) : GOBJ_SRC_ROM);
    char16_t c = s[0] ? s[0] : g_repl ? g_repl : u'?';
    g_repl = c;
    int found = -1;
    for (int f = 0; f < gobj_font_count() && found < 0; f++) {
      const gobj_font_entry* e = gobj_font(f);
      if (e->height == a && c >= e->first_char && c <= e->last_char) found = f;
    }
    if (found < 0) {
      printk("WARNING: Cannot get string width by given font height %d", a);
      return -1;
    }
    chain = gobj_page(gobj_font(found)->first_page);
  }
  const char16_t* brk = gobj_text_break(chain, s, s, 1920, 1);
  int n = 0;
  while (s[n] && (!brk || s + n < brk)) n++;
  return gobj_text_width(chain, s, n);
}

int gobj_blit_glyphs(int ch, int x, int y, const gobj_rect& clip, const char16_t* text, int count,
                     const gobj_style& style, int mode) {
  const gobj_osd_buf* b = gobj_osd(gobj_target());
  const gobj_font_page* chain = gobj_cur_font_page(ch);
  if (mode < 0 || mode > 4 || !b || !b->cur || !text) return 0;
  for (int i = 0; i < count && text[i] && x <= clip.x1; i++) {
    const gobj_font_page* pg;
    int x0, w;
    if (!glyph(chain, text[i], &pg, &x0, &w) || !(pg->flags & 2)) continue;
    int h = pg->height;
    for (int row = 0; row < h; row++) {
      int yy = y + row;
      if (yy < clip.y0 || yy > clip.y1 || yy < 0 || yy >= int(b->height) || !b->cur[yy]) continue;
      const uint8_t* strip = pg->strip + size_t(row) * pg->bytes_per_row;
      for (int col = 0; col < w; col++) {
        int xx = x + col;
        if (xx < clip.x0 || xx > clip.x1 || xx < 0 || xx >= int(b->width)) continue;
        int sx = x0 + col;
        int v = (strip[sx / 4] >> (6 - 2 * (sx % 4))) & 3;
        uint8_t colour = v == 1 ? style.fill : v == 2 ? style.line : 0;
        if ((v != 1 && v != 2) || colour == gobj_config.clear || colour == 7) continue;
        b->cur[yy][xx] = mode ? gblend_plane_value(mode, colour) : colour;
      }
    }
    x += w;
  }
  return 0;
}

int gobj_draw_text(int ch, const gobj_t& o) {
  gobj_vout* v = gobj_vout_of(ch);
  if (!v || !v->first_page) return 0;
  uint8_t a = uint8_t(o.colour >> 8), body = uint8_t(o.colour);
  gobj_style st{gobj_config.text_edge ? a : body, body, 0, 1};
  gobj_t* screen = gobj_cur_object(ch, 0);
  int lh = gobj_page_height(v->first_page);
  const char16_t* p = gobj_load_text_glyphs(ch, o.content, lh, screen ? int(gobj_sub_kind(*screen)) : GOBJ_SRC_ROM);
  if (lh <= 0) return 0;
  const gobj_font_page* chain = v->first_page;
  gobj_rect clip = gobj_clip();
  int bottom = o.y + o.h - 1;
  uint32_t code = gobj_align_code(o);
  // Through channel 4 the text is written at its natural size on the clear colour, then scaled.
  bool via4 = gobj_target() == 4;
  bool wide = via4 && (o.extra >> 24) == 2 && gobj_config.osd_scaling && gobj_config.double_buffer;
  if (via4) gobj_fill_rect(o.x, o.x + o.w - 1, o.y, o.y + o.h - 1, gobj_config.clear);
  for (int top = o.y; p && *p && top <= bottom - lh + 1; top += lh) {
    gobj_rect line{o.x, uint16_t(top), uint16_t(o.x + o.w - 1), uint16_t(top + lh - 1)};
    int limit = wide ? int(gobj_osd(0)->width) - o.x : int(o.w) - 5;
    const char16_t* next = gobj_text_break(chain, p, p, limit, 1);
    if (gobj_rect_overlap(line, clip)) {
      int n = 0;
      while (p[n] && (!next || p + n < next)) n++;
      int w = gobj_text_width(chain, p, n);
      int x = code >= 10 && code <= 12 ? o.x + int(o.w) - w : code >= 7 && code <= 9 ? o.x + (int(o.w) - w) / 2 : o.x;
      gobj_rect c = clip;
      gobj_rect_intersect(&c, line);
      // Into a blending area's staging planes: once per plane (Y, U, V, alpha).
      if (!gblend_active()) {
        gobj_blit_glyphs(ch, x, top, c, p, n, st, 0);
      } else {
        for (int mode = 1; mode <= 4; mode++) {
          gblend_select_plane(mode);
          gobj_blit_glyphs(ch, x, top, c, p, n, st, mode);
        }
      }
    }
    p = next;
  }
  return 0;
}

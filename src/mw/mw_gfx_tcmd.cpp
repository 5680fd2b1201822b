// "t gui": the graphics service at the console, until the application draws. "start" does what the
// application does first (a display mode on the panel or the TV, the palette and the packs from the
// ROM or the card, the two layouts with the output's own; an output named stays the console's); the
// other words are the service's commands on objects.
#include <cstdlib>
#include <cstring>

#include "mw_api.h"
#include "mw_display.h"
#include "mw_graphics.h"
#include "mw_neighbours.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_layouts.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/storage/romfs.h"

namespace {

constexpr uint32_t LCD_MODE = 0x26;   // the 320 x 240 panel mode
constexpr uint32_t TV_MODE = 2;       // 480p, 720 x 480 progressive
// The layouts: 0 the TV's (640 x 480), 1 the panel's (320 x 240).
constexpr uint32_t TV_LAYOUT = 0, LCD_LAYOUT = 1;
uint8_t g_palette[1024];
int (*g_widgets)(quvsh_env* env, int argc, char** argv) = nullptr;

int usage(quvsh_env* env) {
  quvsh_printf(env,
               "Usage: t gui start [rom|card] [lcd|tv]\n"
               "       t gui show|hide ID\n"
               "       t gui text ID STRING_ID\n"
               "       t gui string LANGUAGE STRING_ID TEXT\n"
               "       t gui colour ID A B\n"
               "       t gui move ID X Y\n"
               "       t gui language N\n"
               "       t gui layer N on|off\n"
               "       t gui layout N\n"
               "       t gui rotate ANGLE [MODE]\n"
               "       t gui width STRING_ID CHANNEL|HEIGHT\n"
               "       t gui update | save\n"
               "       t gui editor date|vehicle|night|gmt [STYLE] | close\n"
               "       t gui menu N | close\n"
               "       t gui eng | setup\n"
               "       t gui mode [PAGE]\n"
               "       t gui play [FILE]\n"
               "       t gui thumbs [photo|movie] | select new|add|merge\n"
               "       t gui browse\n");
  return -1;
}

// A number word, whole, within [lo, hi].
bool number(const char* s, long lo, long hi, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  long v = strtol(s, &end, 0);
  if (*end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The palette and its blend table: 768 RGB bytes then 256 blend values, from z: or the resource directory.
bool read_palette(bool card) {
  if (!card) return romfs_read_file("palette.bin", g_palette, sizeof g_palette, 0) == int(sizeof g_palette);
  int was = ff_is_unicode();
  ff_set_my_unicode(0);
  FF_FILE* f = ff_fopen("d:\\resource\\palette.bin", "r");
  bool ok = f && ff_fread(g_palette, 1, sizeof g_palette, f) == int64_t(sizeof g_palette);
  if (f) ff_fclose(f);
  ff_set_my_unicode(was);
  return ok;
}

int start(quvsh_env* env, bool card, bool tv) {
  QMP_gobj_hide_all();   // what the application showed before the console took the screen
  if (!read_palette(card)) {
    quvsh_printf(env, "gui: no palette.bin\n");
    return -1;
  }
  if (tv)
    QMP_disp_config_vout(D1_DEV_TVE, TV_MODE, 0, 0);
  else
    QMP_disp_config_vout(D1_DEV_LCD, LCD_MODE, 0, 0);
  QMP_disp_set_palette(reinterpret_cast<uintptr_t>(g_palette), reinterpret_cast<uintptr_t>(g_palette + 768));
  const uintptr_t rec[3] = {0x7000, card ? 3u : 4u, 0};
  mw_graphics_func(0xB5000007, reinterpret_cast<uintptr_t>(rec), 0);
  QMP_gobj_start(GOBJ_LAYOUT_COUNT, reinterpret_cast<uintptr_t>(gobj_layouts));
  QMP_gobj_cmd00b(tv ? TV_LAYOUT : LCD_LAYOUT);
  QMP_disp_enable_layer(D1_LAYER_OSD);
  quvsh_printf(env, "gui: fonts %d, strings %d, bitmap sets %d\n", gobj_font_count(), gobj_string_count(),
               gobj_bitmap_sets());
  return 0;
}

int t_gui(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) return usage(env);
  const char* w = argv[1];
  long a = 0, b = 0, c = 0;
  auto num = [&](int i, long lo, long hi, long* out) { return i < argc && number(argv[i], lo, hi, out); };
  if (!strcmp(w, "start")) {
    // The source, then the output, each optional.
    int i = 2;
    bool card = false, tv = false;
    if (i < argc && (!strcmp(argv[i], "rom") || !strcmp(argv[i], "card"))) card = !strcmp(argv[i++], "card");
    bool output = false;
    if (i < argc && (!strcmp(argv[i], "lcd") || !strcmp(argv[i], "tv"))) {
      output = true;
      tv = !strcmp(argv[i++], "tv");
    }
    if (i != argc) return usage(env);
    // An output named is the console's from then on: the application sets none (without one the
    // application's output setting goes on as before).
    if (output) mw_display_console_takes_output();
    mw_display_console_takes_screen();
    return start(env, card, tv);
  }
  if (!strcmp(w, "layout") && argc == 3 && num(2, 0, GOBJ_LAYOUT_COUNT - 1, &a)) return QMP_gobj_cmd00b(uintptr_t(a));
  if ((!strcmp(w, "show") || !strcmp(w, "hide")) && argc == 3 && num(2, 0, GOBJ_LAYOUT_OBJECTS - 1, &a))
    return !strcmp(w, "show") ? QMP_gobj_show(uintptr_t(a)) : QMP_gobj_hide(uintptr_t(a));
  if (!strcmp(w, "text") && argc == 4 && num(2, 0, GOBJ_LAYOUT_OBJECTS - 1, &a) && num(3, 0, 0xffff, &b))
    return QMP_gobj_cmd010(uintptr_t(a), uintptr_t(b));
  if (!strcmp(w, "string") && argc == 5 && num(2, 0, GOBJ_LANGUAGES - 1, &a) && num(3, 0, 0xffff, &b)) {
    char16_t text[64];
    size_t n = 0;
    for (const char* p = argv[4]; *p && n < 63; p++) text[n++] = char16_t(uint8_t(*p));
    text[n] = 0;
    return QMP_gobj_set_string(uintptr_t(a), uintptr_t(b), reinterpret_cast<uintptr_t>(text));
  }
  if (!strcmp(w, "colour") && argc == 5 && num(2, 0, GOBJ_LAYOUT_OBJECTS - 1, &a) && num(3, 0, 255, &b) &&
      num(4, 0, 255, &c))
    return QMP_gobj_set_color(uintptr_t(a), uintptr_t(b), uintptr_t(c));
  if (!strcmp(w, "move") && argc == 5 && num(2, 0, GOBJ_LAYOUT_OBJECTS - 1, &a) && num(3, 0, 0x7fff, &b) &&
      num(4, 0, 0x7fff, &c)) {
    // Panel pixels; the TV layout is twice the panel's size.
    static uint16_t xs[GOBJ_LAYOUT_COUNT], ys[GOBJ_LAYOUT_COUNT];
    xs[0] = uint16_t(2 * b), ys[0] = uint16_t(2 * c), xs[1] = uint16_t(b), ys[1] = uint16_t(c);
    return QMP_gobj_set_pos(uintptr_t(a), reinterpret_cast<uintptr_t>(xs), reinterpret_cast<uintptr_t>(ys));
  }
  if (!strcmp(w, "language") && argc == 3 && num(2, 0, 255, &a)) {
    QMP_gobj_set_language(uintptr_t(a));
    quvsh_printf(env, "gui: language %d\n", gobj_language());
    return 0;
  }
  if (!strcmp(w, "layer") && argc == 4 && num(2, 0, 255, &a) && (!strcmp(argv[3], "on") || !strcmp(argv[3], "off")))
    return !strcmp(argv[3], "on") ? QMP_gobj_show_layer(uintptr_t(a)) : QMP_gobj_hide_layer(uintptr_t(a));
  if (!strcmp(w, "rotate") && (argc == 3 || argc == 4) && num(2, -3600, 3600, &a) && (argc == 3 || num(3, 0, 9, &b)))
    return QMP_gobj_rotate(static_cast<uintptr_t>(a), static_cast<uintptr_t>(b), 0, 0);
  if (!strcmp(w, "width") && argc == 4 && num(2, 0, 0xffff, &a) && num(3, 0, 1000, &b)) {
    int r = QMP_gobj_text_width(uintptr_t(a), uintptr_t(b));
    quvsh_printf(env, "gui: width %d\n", r);
    return r < 0 ? -1 : 0;
  }
  if (!strcmp(w, "update") && argc == 2) return mw_graphics_func(0xB5000019, 0, 0);
  if (!strcmp(w, "save") && argc == 2) return QMP_gobj_save_osd();
  if ((!strcmp(w, "editor") || !strcmp(w, "menu") || !strcmp(w, "eng") || !strcmp(w, "setup") || !strcmp(w, "mode") ||
       !strcmp(w, "play") || !strcmp(w, "thumbs") || !strcmp(w, "browse")) &&
      g_widgets) {
    int r = g_widgets(env, argc, argv);
    return r == -2 ? usage(env) : r;
  }
  return usage(env);
}

}   // namespace

void gfx_tcmd_set_widgets(int (*handler)(quvsh_env* env, int argc, char** argv)) { g_widgets = handler; }
void gfx_tcmd_init() { quvsh_t_cmd_add("gui", t_gui); }

// "t plist": the text playlists at the console, through the playlist commands the playlist screens
// will send. Playlists are named by their number (1 is D:\MISC\pList0001.pls) or by their path,
// clips by their path.
#include <cstdlib>
#include <cstring>

#include "dmf.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/shell/quvsh.h"

namespace {

// Turns the words of a console line into playlist commands and prints how they went. run picks the
// sub-command by name and argument count, packs its arguments as integers or as an array of
// addresses, and sends them through pl. add, unmark and title act on the current playlist, so
// playlist_name has to fetch its name first; open and remove also take a number or a path. list
// prints its own output and skips the closing "done" or "failed" line.
constexpr int NAME_UNITS = 128;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
int32_t pl(mw_cmd_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return mw_playlist_func(cmd, a, b); }

// Each byte becomes one character; the unsigned cast makes 0xE9 into 0x00E9 where a signed char
// would give 0xFFE9. Text is cut at 127 characters to leave room for the terminator.
void widen(const char* s, char16_t* out) {
  int i = 0;
  for (; s[i] && i < NAME_UNITS - 1; i++) out[i] = static_cast<unsigned char>(s[i]);
  out[i] = 0;
}

// A playlist's path from its number or its path; the current playlist when none is given.
bool playlist_name(const char* arg, char16_t* out) {
  out[0] = 0;
  if (!arg) return pl(0xBD000012, p(out)) == 0 && out[0];
  char* end = nullptr;
  long n = strtol(arg, &end, 10);
  // "12" counts as a number, while "12a", "0" and "-3" fall through and are used as paths.
  if (end && *end == 0 && n > 0) {
    // The name of a number: the configured folder, base name, width and extension.
    char16_t folder[40] = {}, base[40] = {}, ext[8] = {};
    int32_t width = 4;
    const uintptr_t rec[4] = {p(folder), p(base), p(ext), p(&width)};
    // The width limit bounds the path: at most 3 + 39 + 1 + 39 + 8 + 1 + 7 = 98 characters, which
    // fits NAME_UNITS.
    if (pl(0xBD000038, p(rec)) != 0 || width < 1 || width > 8) return false;
    mw_wstr_cpy(out, u"D:\\");
    mw_wstr_cat(out, folder);
    mw_wstr_cat(out, u"\\");
    mw_wstr_cat(out, base);
    int at = mw_wstr_len(out);
    // Digits go in from the right, zero-padded: 12 at width 4 gives 0012. The leftmost one
    // overwrites the terminator, so a new one must be set before the extension is appended.
    for (int i = width - 1; i >= 0; i--, n /= 10) out[at + i] = static_cast<char16_t>(u'0' + n % 10);
    out[at + width] = 0;
    mw_wstr_cat(out, u".");
    mw_wstr_cat(out, ext);
    return true;
  }
  widen(arg, out);
  return true;
}

void print_name(quvsh_env* env, const char* what, const char16_t* name) {
  char text[NAME_UNITS * 3];
  mw_wstr_to_str(name, text);
  quvsh_printf(env, "%s%s\n", what, text);
}

// The playlists with their titles, then the open playlist's marks in order.
int list(quvsh_env* env) {
  int32_t n = pl(0xBD000024);
  quvsh_printf(env, "%d playlists\n", static_cast<int>(n));
  char16_t name[NAME_UNITS], title[32];
  for (int32_t i = 0; i < n; i++) {
    // One command starts the walk and another continues it; a non-zero result ends it early.
    if (pl(i == 0 ? 0xBD000014 : 0xBD000016, p(name)) != 0) break;
    const uintptr_t rec[3] = {p(name), p(title), 32};
    if (pl(0xBD00002C, p(rec)) != 0) title[0] = 0;
    char text[NAME_UNITS * 3], t[100];
    mw_wstr_to_str(name, text);
    mw_wstr_to_str(title, t);
    quvsh_printf(env, "  %s \"%s\"\n", text, t);
  }
  int32_t marks = pl(0xBD00002E);
  if (marks < 0) return 0;
  quvsh_printf(env, "open playlist: %d marks\n", static_cast<int>(marks));
  for (int32_t i = 0; i < marks; i++) {
    int32_t index = -1;
    const uintptr_t rec[3] = {p(name), NAME_UNITS, p(&index)};
    if (pl(i == 0 ? 0xBD00001A : 0xBD00001E, p(rec)) != 0) break;
    char text[NAME_UNITS * 3];
    mw_wstr_to_str(name, text);
    quvsh_printf(env, "  mark %d: %s\n", static_cast<int>(index), text);
  }
  return 0;
}

void usage(quvsh_env* env) {
  quvsh_printf(env,
               "usage: t plist create | open [N|NAME] | add CLIP | mark CLIP ANCHOR TICKS | unmark INDEX\n"
               "       t plist move FROM TO | title TEXT | remove [N|NAME] | clean | list\n");
}

int run(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    usage(env);
    return -1;
  }
  const char* sub = argv[1];
  const char* arg = argc > 2 ? argv[2] : nullptr;
  char16_t name[NAME_UNITS], clip[NAME_UNITS];
  // Starting at -1 makes an unresolved playlist name report "failed" without any command being
  // sent.
  int32_t r = -1;
  if (!strcmp(sub, "list")) return list(env);
  if (!strcmp(sub, "create") && argc == 2) {
    r = pl(0xBD000022, p(name));
    if (r == 0) print_name(env, "created ", name);
  } else if (!strcmp(sub, "open") && argc <= 3) {
    if (playlist_name(arg, name)) r = pl(0xBD000027, p(name));
  } else if (!strcmp(sub, "remove") && argc <= 3) {
    if (playlist_name(arg, name)) r = pl(0xBD000023, p(name));
  } else if (!strcmp(sub, "clean") && argc == 2) {
    r = pl(0xBD000025);
  } else if (!strcmp(sub, "add") && argc == 3) {
    widen(arg, clip);
    // rec holds the address of name, so it may be built before playlist_name fills the buffer, but
    // the command must come after.
    const uintptr_t rec[4] = {p(name), 0, p(clip), 0};
    if (playlist_name(nullptr, name)) r = pl(0xBD000030, p(rec));
  } else if (!strcmp(sub, "mark") && argc == 5) {
    widen(arg, clip);
    const uint32_t pair[2] = {0, static_cast<uint32_t>(strtoul(argv[4], nullptr, 0))};
    // Base 0 accepts hexadecimal and octal as well: 0x10 is 16 and 010 is 8.
    const uintptr_t rec[3] = {p(clip), static_cast<uintptr_t>(strtol(argv[3], nullptr, 0)), p(pair)};
    r = pl(0xBD000039, p(rec));
  } else if (!strcmp(sub, "unmark") && argc == 3) {
    if (playlist_name(nullptr, name)) r = pl(0xBD000031, p(name), static_cast<uintptr_t>(strtol(arg, nullptr, 0)));
  } else if (!strcmp(sub, "move") && argc == 4) {
    const uintptr_t rec[3] = {0, static_cast<uintptr_t>(strtol(argv[2], nullptr, 0)),
                              static_cast<uintptr_t>(strtol(argv[3], nullptr, 0))};
    r = pl(0xBD000035, p(rec));
  } else if (!strcmp(sub, "title") && argc >= 3) {
    // The title's words as typed, one space between them.
    char text[NAME_UNITS] = {};
    for (int i = 2; i < argc; i++) {
      // The room passed to strncat leaves one byte for the terminator, so a long title is cut at
      // 127 characters.
      if (i > 2) strncat(text, " ", sizeof text - strlen(text) - 1);
      strncat(text, argv[i], sizeof text - strlen(text) - 1);
    }
    widen(text, clip);
    if (playlist_name(nullptr, name)) r = pl(0xBD00002B, p(name), p(clip));
  } else {
    usage(env);
    return -1;
  }
  quvsh_printf(env, "plist %s: %s\n", sub, r < 0 ? "failed" : "done");
  return r < 0 ? -1 : 0;
}

int t_plist(quvsh_env* env, int argc, char** argv) { return dmf_console_wide(env, argc, argv, "plist", run); }

}   // namespace

void tplist_tcmd_init() { quvsh_t_cmd_add("plist", t_plist); }

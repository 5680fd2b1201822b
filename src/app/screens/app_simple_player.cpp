// The simple video player's short names of a playlist and of its entries.
#include "app_simple_player.h"

#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"

namespace {

constexpr uint32_t SHOW = 0xB500000Cu, TEXT = 0xB5000010u;
constexpr uint32_t OBJ_PLAYLIST = 68, OBJ_ENTRY = 69, STR_PLAYLIST = 31, STR_ENTRY = 32, STR_BLANK = 30;

int length(const char16_t* s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}
int last_dot(const char16_t* s, int n) {
  for (int k = n - 1; k >= 0; k--)
    if (s[k] == u'.') return k;
  return -1;
}
// The characters [from, from + count) of the path onto 'out' at 'at', or false when they lie outside it.
bool take(const char16_t* path, int n, int from, int count, char16_t* out, int* at) {
  if (from < 0 || from + count > n) return false;
  for (int k = 0; k < count; k++) out[(*at)++] = path[from + k];
  return true;
}
int finish(bool ok, char16_t* out, int at) {
  out[ok ? at : 0] = 0;
  return ok ? 0 : -1;
}

int show(uint32_t object, uint32_t slot, const char16_t* name, int r) {
  if (r == 0) app_device().set_string(pref_get(P_LANGUAGE), slot, name);
  app_device().graphics(TEXT, object, r == 0 ? slot : STR_BLANK);
  app_device().graphics(SHOW, 0, object);
  return r;
}

}   // namespace

int simple_player_playlist_short_name(const char16_t* path, int scheme, char16_t* out) {
  int n = length(path), dot = last_dot(path, n), at = 0;
  bool ok = dot >= 0 && take(path, n, scheme == 1 ? n - 8 : dot - 4, 4, out, &at);
  return finish(ok, out, at);
}

int simple_player_entry_short_name(const char16_t* path, int scheme, char16_t* out) {
  int n = length(path), dot = last_dot(path, n), at = 0;
  bool ok = dot >= 0;
  if (ok && scheme == 1) {
    ok = take(path, n, dot - 5, 5, out, &at);
  } else if (ok) {
    ok = take(path, n, dot - 17, 3, out, &at);
    if (ok) out[at++] = u'-';
    ok = ok && take(path, n, dot - 4, 4, out, &at);
  }
  return finish(ok, out, at);
}

int simple_player_show_playlist_name(const char16_t* path) {
  char16_t name[SIMPLE_PLAYER_SHORT_NAME];
  int r = simple_player_playlist_short_name(path, int(status_get(S_FILE_SYSTEM)), name);
  return show(OBJ_PLAYLIST, STR_PLAYLIST, name, r);
}

int simple_player_show_entry_name(const char16_t* path) {
  char16_t name[SIMPLE_PLAYER_SHORT_NAME];
  int r = simple_player_entry_short_name(path, int(status_get(S_FILE_SYSTEM)), name);
  return show(OBJ_ENTRY, STR_ENTRY, name, r);
}

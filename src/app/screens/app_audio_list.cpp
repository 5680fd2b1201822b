// The AUDIO folder list (see the header). Every call searches the folder again with its own search
// record, so the list follows files added and removed behind it; the count is kept only to clamp and
// wrap the current index.
#include "app_audio_list.h"

#include "src/app/app_services.h"
#include "src/app/ui/app_fs.h"
#include "kernel.h"
#include "src/mw/format/fmt.h"
#include "src/storage/ff.h"

namespace {

constexpr uint32_t SEARCH_FILES = 0x27;   // read-only, hidden, system and archived files; no folder
constexpr int NAME_MAX = 54;
constexpr int FOLDER = 9;   // "D:\AUDIO\"

struct audio_list_state {
  int32_t cur, count;
  FF_DTA search;
};
audio_list_state g_list;

size_t length(const uint8_t* name) {
  size_t n = 0;
  while (n < 257 && (name[2 * n] || name[2 * n + 1])) n++;
  return n;
}

// The found entry's full path when it counts.
bool qualifies(const FF_DTA& d, char16_t* path) {
  if (d.attr & (FF_ATTR_DIR | FF_ATTR_VOLUME)) return false;
  const uint8_t* name = length(d.long_name) ? d.long_name : d.short_name;
  size_t n = length(name);
  if (n < 1 || n > size_t(NAME_MAX)) return false;
  for (size_t k = 0; k < n; k++) path[FOLDER + k] = char16_t(name[2 * k] | name[2 * k + 1] << 8);
  path[FOLDER + n] = 0;
  return fmt_get_media_class(path) == 3;
}

// The folder's path ("D:\AUDIO\") at the front of 'path'; false without an active drive.
bool folder(char16_t* path) {
  char letter = app_get_active_drive_letter();
  if (!letter) return false;
  const char16_t rest[] = u":\\AUDIO\\";
  path[0] = char16_t(letter);
  for (int k = 0; k < FOLDER - 1; k++) path[k + 1] = rest[k];
  path[FOLDER] = 0;
  return true;
}

// Entry 'index' found into 'path'; the number of entries seen when the folder ends first.
int walk(char16_t* path, int index) {
  app_wide_names wide;
  if (!folder(path)) return 0;
  char16_t pattern[FOLDER + 4];
  for (int k = 0; k < FOLDER; k++) pattern[k] = path[k];
  pattern[FOLDER] = u'*', pattern[FOLDER + 1] = u'.', pattern[FOLDER + 2] = u'*', pattern[FOLDER + 3] = 0;
  int seen = 0;
  for (int r = ff_fsfirst(pattern, SEARCH_FILES, &g_list.search); r >= 0; r = ff_fsnext(&g_list.search)) {
    if (!qualifies(g_list.search, path)) continue;
    if (seen == index) return -1;
    seen++;
  }
  path[0] = 0;
  return seen;
}

}   // namespace

app_wide_names::app_wide_names() {
  ID tid = 0;
  if (get_tid(&tid) == E_OK) {
    was = ff_get_unicode(tid);
    if (!was) ff_set_my_unicode(1);
  }
}
app_wide_names::~app_wide_names() {
  if (was == 0) ff_set_my_unicode(0);
}

int audio_list_get(char16_t* path, int index) {
  if (index < 0) {
    path[0] = 0;
    return -1;
  }
  return walk(path, index) < 0 ? 0 : -1;
}

int audio_list_count() {
  char16_t path[AUDIO_LIST_PATH];
  int n = walk(path, -1);
  g_list.count = n;
  if (g_list.cur > n - 1) g_list.cur = n > 0 ? n - 1 : 0;
  return n;
}

void audio_list_set_cur(int index) { g_list.cur = index; }
int audio_list_cur_index() { return g_list.cur; }
int audio_list_get_cur(char16_t* path) { return audio_list_get(path, g_list.cur); }

int audio_list_next(char16_t* path) {
  int n = audio_list_count();
  g_list.cur = n > 0 && g_list.cur + 1 < n ? g_list.cur + 1 : 0;
  return audio_list_get(path, g_list.cur);
}

int audio_list_prev(char16_t* path) {
  int n = audio_list_count();
  g_list.cur = g_list.cur > 0 ? g_list.cur - 1 : (n > 0 ? n - 1 : 0);
  return audio_list_get(path, g_list.cur);
}

int audio_list_delete(const char16_t* path) {
  int flag = 0;
  if (audio_list_is_readonly(path, &flag) < 0) return -1;
  int r = app_async_file_op3(path);
  if (r < 0) return r;
  if (g_list.count > 0) g_list.count--;
  if (g_list.cur != 0 && g_list.cur >= g_list.count) g_list.cur--;
  return 0;
}

int audio_list_is_readonly(const char16_t* path, int* flag) {
  app_wide_names wide;
  app_fs_status st{};
  if (app_fs_stat(path, &st) != 0) return -1;
  *flag = st.attr & FF_ATTR_RDONLY ? 1 : 0;
  return 0;
}

void audio_list_reset() { g_list = {}; }

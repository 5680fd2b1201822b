// File-name width per task and the small path functions. The width belongs to the calling task:
// the same ff_ call takes 8-bit or UTF-16 text, and the layer asks which one the running task uses.
#include "src/storage/ff.h"

#include <cstring>

#include "kernel.h"
#include "src/storage/storage_util.h"

namespace {

uint8_t name_mode[FF_NAME_TASKS];

template <typename C>
int wildcard_pos(const C* text) {
  if (!text) return 0;
  for (int i = 0; text[i]; i++)
    if (text[i] == C('*')) return i;
  return -1;
}

template <typename C>
int name_pos(const C* text) {
  if (!text) return 0;
  int pos = 0;
  for (int i = 0; text[i]; i++)
    if (text[i] == C('\\')) pos = i + 1;
  return pos;
}

// The lock only guards against an interrupt handler writing the table at the same time.
using storage_util::cpu_lock;

}   // namespace

int ff_is_unicode() {
  if (sns_ctx()) return 0;
  ID tid = 0;
  if (get_tid(&tid) != E_OK || tid < 0 || tid >= FF_NAME_TASKS) return 0;
  return name_mode[tid] == 1;
}

int ff_set_unicode(int task_id, int mode) {
  if (task_id < 0 || task_id >= FF_NAME_TASKS) return -1;
  cpu_lock lock;
  name_mode[task_id] = uint8_t(mode & 3);
  return 0;
}

int ff_get_unicode(int task_id) {
  if (task_id < 0 || task_id >= FF_NAME_TASKS) return 0;
  return name_mode[task_id];
}

int ff_set_my_unicode(int mode) {
  ID tid = 0;
  ER er = get_tid(&tid);
  if (er != E_OK) return er < 0 ? er : -er;
  return ff_set_unicode(tid, mode);
}

void ff_unicode_init(int mode) {
  cpu_lock lock;
  memset(name_mode, mode & 3, sizeof name_mode);
}

void ff_utf16_to_8bit(const char16_t* text, char* out) {
  size_t i = 0;
  for (; text[i]; i++) out[i] = text[i] > 255 ? '_' : char(text[i]);
  out[i] = 0;
}

int ff_path_wildcard_pos(const char* text) { return wildcard_pos(text); }
int ff_path_wildcard_pos_w(const char16_t* text) { return wildcard_pos(text); }
int ff_path_name_pos(const char* text) { return name_pos(text); }
int ff_path_name_pos_w(const char16_t* text) { return name_pos(text); }

int ff_str_replace(char* text, int limit, const char* pattern, const char* replacement) {
  if (!text || !pattern || !replacement || !*pattern || limit <= 0) return 0;
  char work[256];
  size_t cap = size_t(limit) < sizeof work ? size_t(limit) : sizeof work;
  size_t plen = strlen(pattern), rlen = strlen(replacement), out = 0;
  int replaced = 0;
  for (size_t i = 0; text[i];) {
    if (strncmp(text + i, pattern, plen) == 0) {
      // A rebuilt text that would not fit is left as it was rather than cut.
      if (out + rlen >= cap) return 0;
      memcpy(work + out, replacement, rlen);
      out += rlen;
      i += plen;
      replaced = 1;
    } else {
      if (out + 1 >= cap) return 0;
      work[out++] = text[i++];
    }
  }
  work[out] = 0;
  memcpy(text, work, out + 1);
  return replaced;
}

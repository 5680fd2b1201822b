// The file-service wrappers: the file system's calls, the asynchronous operations' records, the
// print-order commands.
#include "app_fs.h"

#include <cstring>
#include <string>

#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

// The one search record: app_fs_find_first fills it and app_fs_find_next continues from it, so a
// new find_first replaces the search in progress and two searches cannot be interleaved.
FF_DTA g_search;

// Length in characters, without the terminator. A wide name ends only where both bytes of a unit
// are zero, since "A" is stored as 41 00 and a single zero byte proves nothing. Both limits stop
// the scan after 514 bytes.
size_t units(const uint8_t* name, bool wide) {
  size_t n = 0;
  if (wide)
    while (n < 257 && (name[2 * n] || name[2 * n + 1])) n++;
  else
    while (n < 514 && name[n]) n++;
  return n;
}
void copy_name(const FF_DTA& d, void* out) {
  if (!out) return;
  bool wide = ff_is_unicode() != 0;
  size_t n = units(d.long_name, wide);
  const uint8_t* from = d.long_name;
  // A long name of 63 characters is not cut to 62: the short name replaces it whole.
  if (n < 1 || n > size_t(APP_FS_NAME - 1)) from = d.short_name, n = units(d.short_name, wide);
  if (n > size_t(APP_FS_NAME - 1)) n = APP_FS_NAME - 1;
  size_t unit = wide ? 2 : 1;
  memcpy(out, from, n * unit);
  // The terminator is as wide as a character: 62 wide characters take 124 bytes and end with two
  // zero bytes, filling 126.
  memset(static_cast<uint8_t*>(out) + n * unit, 0, unit);
}

// A path that fits the print-order record with its terminator; else the refusal.
bool fits(const char16_t* path, const char* who) {
  // The scan stops at the record's size, so an overlong path is not read to its end. With 199
  // characters n stops at 199 on the terminator and passes; with 200 it reaches 200 and is
  // refused. A null path leaves n at 0 and is refused by the pointer test.
  size_t n = 0;
  while (path && n < size_t(MW_AOP_NAME) && path[n]) n++;
  if (path && n < size_t(MW_AOP_NAME)) return true;
  printk("%s: %s", who, path ? "the path is longer than 199 characters" : "no path");
  return false;
}
uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

}   // namespace

int app_fs_rename(const void* path, const void* new_path) { return ff_rename(path, new_path); }
int app_fs_mkdir(const void* path) { return ff_mkdir(path); }
int app_fs_rmdir(const void* path) { return ff_rmdir(path); }
int app_fs_chdir(const void* path) { return ff_chdir(path); }
int app_fs_chmod(const void* path, uint8_t attr) { return ff_chmod_path(path, attr); }
int app_fs_cleandir(const void* dir, const void* pattern, uint32_t flags, uint32_t* count) {
  return ff_cleandir(dir, pattern, flags, count);
}

int app_fs_find_first(const void* pattern, uint32_t attr, void* name) {
  int r = ff_fsfirst(pattern, attr, &g_search);
  // On failure the caller's name buffer keeps its old content; a null name is accepted and skips
  // the copy.
  if (r == 0) copy_name(g_search, name);
  return r;
}
int app_fs_find_next(void* name) {
  int r = ff_fsnext(&g_search);
  if (r == 0) copy_name(g_search, name);
  return r;
}

int app_fs_stat(const void* path, app_fs_status* out) {
  FF_STAT st{};
  int r = ff_fstat(path, &st);
  // A null out still gives the result code, which serves as a test that the path can be read.
  if (r == 0 && out) *out = {uint32_t(st.size), st.mdate, st.mtime, uint8_t(st.attr)};
  return r;
}

int app_async_file_op1(const char16_t* source, const char16_t* destination) {
  return mw_async_op_cmd(MW_AOP_COPY, p(source), p(destination));
}
int app_async_file_op2(const char16_t* source, const char16_t* destination) {
  return mw_async_op_cmd(MW_AOP_MOVE, p(source), p(destination));
}
int app_async_file_op3(const char16_t* path) { return mw_async_op_cmd(MW_AOP_DELETE, p(path), 0); }
int app_async_op12(const char16_t* dir, const char16_t* pattern) {
  // Static because the command carries the record's address, which must stay valid after the
  // return. It holds the two pointers, not the text, and the next call overwrites it.
  static mw_aop_clean_t r;
  r = {dir, pattern};
  return mw_async_op_cmd(MW_AOP_CLEAN_DIR, p(&r), 0);
}

int app_async_op8(const char16_t* path, uint32_t flag) {
  if (!fits(path, "app_async_op8")) return -1;
  static mw_aop_dpof_t r;
  // Clears what a longer earlier path left behind the new one, and the fields this operation does
  // not set.
  memset(&r, 0, sizeof r);
  // The length has no limit of its own here: the fits check above is what keeps the text and its
  // terminator inside the record.
  memcpy(r.name, path, sizeof(char16_t) * (std::char_traits<char16_t>::length(path) + 1));
  r.flag = flag;
  return mw_async_op_cmd(MW_AOP_DPOF_8, p(&r), 0);
}
int app_async_op7(const char16_t* path, uint32_t a, uint32_t b, uint32_t flag) {
  // The refusal comes before the static record is touched, so the contents of an earlier call
  // survive it.
  if (!fits(path, "app_async_op7")) return -1;
  static mw_aop_dpof_t r;
  memset(&r, 0, sizeof r);
  memcpy(r.name, path, sizeof(char16_t) * (std::char_traits<char16_t>::length(path) + 1));
  r.a = a, r.b = b, r.flag = flag;
  return mw_async_op_cmd(MW_AOP_DPOF_9, p(&r), 0);
}

// The four calls from here on go straight to the print-order function, not through
// mw_async_op_cmd; arguments a command does not take are passed as 0.
int app_dpof_cmd_a(uintptr_t a) { return mw_printorder_func(0xBE00000A, a, 0); }
int app_dpof_cmd_b() { return mw_printorder_func(0xBE00000B, 0, 0); }
int app_dpof_cmd_c() { return mw_printorder_func(0xBE00000C, 0, 0); }
int app_dpof_init(uintptr_t a, uintptr_t b) { return mw_printorder_func(0xBE000002, a, b); }

// The thin wrappers through which the applications reach the file system, the asynchronous file
// operations and the print-order module: each forwards its arguments and answers the callee's result.
#pragma once

#include <cstdint>

int app_fs_rename(const void* path, const void* new_path);
int app_fs_mkdir(const void* path);
int app_fs_rmdir(const void* path);
int app_fs_chdir(const void* path);
int app_fs_chmod(const void* path, uint8_t attr);
int app_fs_cleandir(const void* dir, const void* pattern, uint32_t flags, uint32_t* count);
// The directory search on one static search record; the found name is copied to name in the file
// system's current width (UTF-16 units or bytes, room for 63 and the terminator): the long name when
// it has 1..62 characters, else the short name.
constexpr int APP_FS_NAME = 63;
int app_fs_find_first(const void* pattern, uint32_t attr, void* name);
int app_fs_find_next(void* name);
struct app_fs_status {
  uint32_t size;
  uint16_t date, time;
  uint8_t attr;
};
int app_fs_stat(const void* path, app_fs_status* out);

int app_async_file_op1(const char16_t* source, const char16_t* destination);   // copy
int app_async_file_op2(const char16_t* source, const char16_t* destination);   // move
int app_async_file_op3(const char16_t* path);                                  // delete
int app_async_op12(const char16_t* dir, const char16_t* pattern);              // clean a folder
// The print-order operations take the path in their record of 200 UTF-16 units: a longer path (199
// characters and the terminator fill it) is refused with -1 and nothing is queued.
int app_async_op8(const char16_t* path, uint32_t flag = 1);
int app_async_op7(const char16_t* path, uint32_t a, uint32_t b, uint32_t flag = 1);

int app_dpof_cmd_a(uintptr_t a);
int app_dpof_cmd_b();
int app_dpof_cmd_c();
int app_dpof_init(uintptr_t a, uintptr_t b);

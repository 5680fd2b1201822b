// The shell's file access through the file layer: redirection files, scripts and the history file.
// Shells work with 8-bit names.
#include "quvsh_file.h"

#include "quvsh_names.h"
#include "src/storage/ff.h"
#include "platform/fat/prfile2.h"

FF_FILE* quvsh_file_open(const char* name, const char* mode) { return ff_fopen(name, mode); }
int quvsh_file_close(FF_FILE* f) { return f ? ff_fclose(f) : -1; }

int quvsh_file_write(FF_FILE* f, const void* buf, int n) {
  if (!f || n <= 0) return 0;
  int64_t w = ff_fwrite(buf, 1, static_cast<size_t>(n), f);
  return w < 0 ? -1 : static_cast<int>(w);
}

int quvsh_file_read(FF_FILE* f, void* buf, int n) {
  if (!f || n <= 0) return 0;
  int64_t r = ff_fread(buf, 1, static_cast<size_t>(n), f);
  return r < 0 ? -1 : static_cast<int>(r);
}

long quvsh_file_size(const char* name) {
  FF_STAT st{};
  if (ff_fstat(name, &st) != 0) return -1;
  return static_cast<long>(st.size);
}

int quvsh_chdir(const char* dir) { return ff_chdir(dir); }

// The internal flash drive is ready when the file layer finds a file system on it.
bool quvsh_drive_a_ready() { return ff_get_kind(0) > 0; }

uint8_t quvsh_name_mode_set_8bit(ID task) {
  int old = ff_get_unicode(task);
  ff_set_unicode(task, 0);
  return static_cast<uint8_t>(old < 0 ? 0 : old);
}

void quvsh_name_mode_restore(ID task, uint8_t mode) { ff_set_unicode(task, mode); }

const char* quvsh_fat_strerror(int errnum) {
  switch (errnum) {
    case -1: return "system error(general error)";
    case 1: return "Operation is not possible";
    case 2: return "No such file or directory";
    case 5: return "I/O Error(Driver Error)";
    case 8: return "Not Executable by internal";
    case 9: return "Bad file descriptor";
    case 12: return "Not enough system memory";
    case 13: return "Permission denied";
    case 16: return "Can not use system resouces";
    case 17: return "File already exists";
    case 21: return "find directory when file req";
    case 22: return "Invalid argument";
    case 23: return "Too many open files(system)";
    case 24: return "Too many open files(user)";
    case 27: return "Over file size limit(4GB-1)";
    case 28: return "Device out of space";
    case 46: return "Can not lock the file";
    case 88: return "Not implement function";
    case 90: return "Directory is not empty";
    case 4096: return "Driver Error";
    default: return "unkonwn prfile error";
  }
}

const char* quvsh_file_strerror() {
  int kind = 0, code = 0;
  ff_get_last_error(&kind, &code);
  if (kind == FF_ERR_CATEGORY) return ff_strerror(code);
  // The ROM file system has no reader in this build: its failures come back as the file layer's code.
  if (kind == FF_ERR_CATEGORY_ROMFS) return ff_strerror(FF_ERR_ROMFS);
  return quvsh_fat_strerror(pf_errnum());
}

// The shell's file access through the file layer: redirection files, scripts and the history file.
// Shells work with 8-bit names.
#include "quvsh_file.h"

#include "quvsh_names.h"
#include "src/storage/ff.h"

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

// The shell's use of the file layer: redirection files, scripts and the history file.
#pragma once

#include <cstddef>

struct FF_FILE;

FF_FILE* quvsh_file_open(const char* name, const char* mode);
int quvsh_file_close(FF_FILE* f);
int quvsh_file_write(FF_FILE* f, const void* buf, int n);   // bytes written
int quvsh_file_read(FF_FILE* f, void* buf, int n);          // bytes read
long quvsh_file_size(const char* name);                     // -1 when the file does not exist
int quvsh_chdir(const char* dir);
bool quvsh_drive_a_ready();

// The text of the calling task's last file error: the file layer's own, the ROM file system's, or the
// FAT library's by its error number.
const char* quvsh_file_strerror();
const char* quvsh_fat_strerror(int errnum);

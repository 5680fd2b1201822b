// The shell's file access. The file layer is not part of this build yet: redirections, scripts and the
// history file report that no file can be opened, and everything else of the shell works.
#include "quvsh_file.h"

#include "quvsh_names.h"

FF_FILE* quvsh_file_open(const char*, const char*) { return nullptr; }
int quvsh_file_close(FF_FILE*) { return -1; }
int quvsh_file_write(FF_FILE*, const void*, int) { return 0; }
int quvsh_file_read(FF_FILE*, void*, int) { return 0; }
long quvsh_file_size(const char*) { return -1; }
int quvsh_chdir(const char*) { return -1; }
bool quvsh_drive_a_ready() { return false; }

uint8_t quvsh_name_mode_set_8bit(ID) { return 0; }
void quvsh_name_mode_restore(ID, uint8_t) {}

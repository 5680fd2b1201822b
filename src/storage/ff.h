// The file API: the one file interface of the system. Paths are drive-qualified ("D:\\DCIM") or
// relative to the current drive's directory, in the calling task's name width (8-bit or UTF-16,
// see ff_is_unicode): every path and mode argument is a pointer to text of that width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fat/prfile2.h"

constexpr int FF_DRIVES = 26;
constexpr int FF_MAX_OPEN = 20;
constexpr int FF_NAME_TASKS = 96;
constexpr uint32_t FF_COPY_CHUNK = 131072;

// Results of the layer (category FF_ERR_CATEGORY of the last-error record).
enum : int {
  FF_ERR_INTERNAL = -1,   // internal failure, or a path that yields no drive
  FF_ERR_PARAM = -2,
  FF_ERR_UDF = -3,
  FF_ERR_UNKNOWN = -4,
  FF_ERR_NO_BACKEND = -5,   // a drive whose kind has no back end
  FF_ERR_ROMFS = -6,
};
constexpr int FF_ERR_CATEGORY = 3;
constexpr int FF_ERR_CATEGORY_ROMFS = 2;

enum ff_kind : uint32_t { FF_KIND_NONE = 0, FF_KIND_FAT = 1, FF_KIND_UDF = 2, FF_KIND_ROM = 3 };

// FAT attribute bits.
enum : uint8_t {
  FF_ATTR_RDONLY = 0x01,
  FF_ATTR_HIDDEN = 0x02,
  FF_ATTR_SYSTEM = 0x04,
  FF_ATTR_VOLUME = 0x08,
  FF_ATTR_DIR = 0x10,
  FF_ATTR_ARCHIVE = 0x20,
};

struct ff_drive {
  uint32_t flags;   // bit 0: the current drive
  uint32_t kind;
  uint32_t reserved[2];
  char cwd[256];
  char16_t cwd_w[256];
};

// Where an open file of the ROM drive stands: mode 2 while open, the file's index, the position.
struct ff_rom_file {
  uint32_t mode;
  int32_t index;
  int64_t pos;
};

// An open file. Callers hold the pointer and never read the fields.
struct FF_FILE {
  int32_t drive;
  uint32_t kind;   // 0: free
  PF_FILE* pf;
  ff_rom_file rom;
  uint8_t state;   // internal: free, open, left over from an ejected medium, or closed for its task
  uint8_t writable;
  int32_t owner;   // the task that opened it (or was given it); 0: none, closed only by a call
};

struct FF_DTA {
  PF_DTA pf;
  uint32_t kind;
  uint16_t time, date;   // last modification
  uint16_t cdate;        // creation
  uint64_t size;
  uint8_t short_name[514];   // 257 UTF-16 units or 514 8-bit characters, per the caller's width
  uint8_t long_name[514];
  uint8_t attr;
  uint32_t rom_match, rom_cursor;
};

struct FF_STAT {
  PF_STAT pf;
  uint32_t kind;
  uint64_t size;
  uint16_t cdate, ctime, mdate, mtime, adate, atime;
  uint16_t attr;
};

struct FF_DEVINF {
  PF_DEV_INF pf;
  uint32_t kind;
  uint64_t cls, ecl;
  uint32_t bps, spc;
};

struct FF_VOLINF {
  PF_VOLTAB pf;
  uint32_t kind;
  char label[256];
  uint8_t fat_type, fat_count, media;
};

void ff_init();

// ---- name width and path functions ----
int ff_is_unicode();
int ff_set_unicode(int task_id, int mode);
int ff_get_unicode(int task_id);
int ff_set_my_unicode(int mode);
void ff_unicode_init(int mode);
void ff_utf16_to_8bit(const char16_t* text, char* out);
int ff_path_wildcard_pos(const char* text);
int ff_path_wildcard_pos_w(const char16_t* text);
int ff_path_name_pos(const char* text);
int ff_path_name_pos_w(const char16_t* text);
int ff_str_replace(char* text, int limit, const char* pattern, const char* replacement);

// ---- drives ----
int ff_get_kind(int drive);
int ff_path_drive(const void* path);
int ff_get_current_drive();
const void* ff_get_cwd(int drive);   // in the caller's width
int ff_set_cwd(int drive, const void* text);
void ff_drop_drive_files(int drive);

// ---- files ----
FF_FILE* ff_fopen(const void* path, const void* mode);
int ff_fclose(FF_FILE* file);
int64_t ff_fread(void* buf, size_t size, size_t count, FF_FILE* file);
int64_t ff_fwrite(const void* buf, size_t size, size_t count, FF_FILE* file);
int ff_fseek(FF_FILE* file, int64_t offset, int origin);
int64_t ff_ftell(FF_FILE* file);
int ff_feof(FF_FILE* file);
int ff_fsync(FF_FILE* file);
// Grows the file to size bytes without writing them (what the card held there reads back), for a
// store that writes every byte before it reads it. 0, or negative.
int ff_freserve(FF_FILE* file, uint32_t size);

// ---- files of a task ----
// A file belongs to the task that opened it, so that it is closed when that task is stopped or has
// ended: ff_close_task_files closes every file a task owns (what was written is on the medium, the
// directory entry says its size); a pointer the task left stays refused. A file handed to a task
// that outlives its opener (a writer task, a logger) is given to it; task 0 keeps it open until a
// call closes it.
int ff_fgive(FF_FILE* file, int task);
int ff_close_task_files(int task);
// The library's own open and close (pf_fopen, pf_fclose), for the commands that exercise the library's
// calls themselves: the file is recorded as the calling task's, so that ff_close_task_files closes it
// with the task's other files.
PF_FILE* ff_pf_fopen(const char* path, const char* mode);
int ff_pf_fclose(PF_FILE* file);
// Stops a task as ter_tsk does, but never in the middle of a file-system call: a call the task has
// out is finished first (its results reach the task's own records) and a call it would start next
// is not begun, nor a stretch that must not be cut (task_stop.h). Then ends it; the caller closes its
// files. Returns ter_tsk's result.
int ff_stop_task(int task);

// ---- names ----
int ff_remove(const void* path);
int ff_mkdir(const void* path);
int ff_rmdir(const void* path);
int ff_chdir(const void* path);
int ff_remove_tree(const void* path);
int ff_rename(const void* path, const void* new_path);
int ff_move(const void* path, const void* new_path);
int ff_fstat(const void* path, FF_STAT* st);
int ff_chmod_path(const void* path, uint8_t attr);
int ff_chmod_dir(const void* path, uint8_t attr);
int ff_fsfirst(const void* pattern, uint32_t attr_mask, FF_DTA* dta);
int ff_fsnext(FF_DTA* dta);
int ff_chmod(FF_DTA* dta, uint8_t mask, uint8_t value);
int ff_cleandir(const void* dir, const void* pattern, uint32_t flags, uint32_t* count);
int ff_chmoddir(const void* dir, const void* pattern, uint32_t mask, uint32_t op, uint32_t* count);
int ff_cinsert(const void* path, uint32_t position, uint32_t size);
int ff_cdelete(const void* path, uint32_t position, uint32_t size);
int ff_divide(const void* path, const void* second, uint32_t position);
int ff_combine(const void* path, const void* second);

// ---- drives by letter ----
int ff_getdev(char drive, FF_DEVINF* dev);
int ff_getvol(char drive, FF_VOLINF* vol);
int ff_setvol(char drive, const char* label);
int ff_sync(char drive, int mode);
int ff_set_drive_mode(char drive, int mode);
// Formats a drive after checking that its medium keeps a written sector; options in the caller's
// width ("FAT32", "FAT16,spc=64", "bs=63", "" for the card's default layout; "UDF" only checks).
int ff_format(char drive, const void* options);

// ---- many files ----
int ff_copy(const void* src, const void* dst);
int ff_remove_files(const void* src);
int ff_move_files(const void* src, const void* dst);

// ---- errors ----
void ff_set_last_error(int category, int code);
void ff_get_last_error(int* category, int* code);
const char* ff_strerror(int code);

// ---- checks ----
// The CRC-32 (sysutil's crc32) of 'len' bytes of an open file from 'offset', or -1.
int64_t crc32_file(FF_FILE* file, int64_t offset, int64_t len);

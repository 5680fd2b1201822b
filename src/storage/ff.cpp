// The file API over the FAT library: drive letters, a current directory per drive, the table of open
// files, and dispatch by the drive's file-system kind. FAT drives go to the library, the ROM drive to
// the ROM file system's back end (read-only: what it cannot do fails with -1); UDF answers
// FF_ERR_NO_BACKEND.
#include "src/storage/ff.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kernel.h"
#include "platform/fat/prfile2_kernel.h"
#include "src/drivers/soc/calendar.h"
#include "src/drivers/soc/rtc.h"
#include "src/storage/romfs.h"
#include "src/storage/scardmgr.h"
#include "src/storage/storage_util.h"
#include "src/storage/task_stop.h"
#include "src/system/memmap.h"

namespace {

// Handles outnumber the 20 open files so that a handle left from an ejected medium is not handed
// out again until its holder closes it: a stale pointer then fails instead of reaching a new file.
// One closed because its task was stopped or ended is handed out again only when no free one is
// left, so that a pointer the task left behind somewhere is still refused for a long while.
constexpr int FF_HANDLES = 64;
// A record being closed belongs to the closing task until the library has closed its file, so that
// a stop of that task in between still closes the file with the task's others.
enum : uint8_t { H_FREE = 0, H_OPEN = 1, H_STALE = 2, H_ENDED = 3, H_CLOSING = 4 };
// How long a stop waits for the task's file-system call to end before it ends the task regardless.
constexpr int STOP_WAIT_MS = 10000;

ff_drive drives[FF_DRIVES];
FF_FILE files[FF_HANDLES];
// Library files opened by a task itself (ff_pf_fopen), each with the task: as many as the library has.
struct lib_file {
  PF_FILE* pf;
  int owner;
};
constexpr int LIB_FILES = 64;
lib_file lib_files[LIB_FILES];
ID files_mtx;
int sync_on_close_mode;
int last_category, last_code;

bool wide() { return ff_is_unicode() == 1; }

using storage_util::tlen;

size_t text_len(const void* p) {
  return wide() ? tlen(static_cast<const char16_t*>(p)) : strlen(static_cast<const char*>(p));
}

char16_t text_at(const void* p, size_t i) {
  return wide() ? static_cast<const char16_t*>(p)[i] : char16_t(uint8_t(static_cast<const char*>(p)[i]));
}

bool empty_text(const void* p) { return !p || text_at(p, 0) == 0; }

int letter_drive(char16_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

bool has_prefix(const void* p) { return p && text_at(p, 0) && text_at(p, 1) == ':'; }

// A path in the caller's width as 8-bit text for the ROM back end; false when it does not fit.
constexpr size_t ROM_TEXT = 1024;
bool narrow(const void* p, char (&out)[ROM_TEXT]) {
  size_t n = text_len(p);
  if (n >= ROM_TEXT) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = text_at(p, i);
    out[i] = c > 255 ? '_' : char(c);
  }
  out[n] = 0;
  return true;
}

// The ROM drive's directory text in 8 bits.
const char* rom_cwd() { return drives[ROMFS_SLOT].cwd; }

bool valid_handle(const FF_FILE* f) {
  if (f < files || f >= files + FF_HANDLES) return false;
  return (reinterpret_cast<uintptr_t>(f) - reinterpret_cast<uintptr_t>(files)) % sizeof(FF_FILE) == 0;
}

// Kind of the drive a path names; negative codes when there is none.
int path_kind(const void* path, int* drive_out = nullptr) {
  int d = ff_path_drive(path);
  if (d < 0) return FF_ERR_INTERNAL;
  if (drive_out) *drive_out = d;
  return ff_get_kind(d);
}

// Runs a one-path library call on a FAT drive.
template <typename F8, typename F16>
int one_path(const void* path, F8 f8, F16 f16) {
  if (empty_text(path)) return FF_ERR_PARAM;
  int kind = path_kind(path);
  if (kind == FF_KIND_ROM) return -1;
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  return wide() ? f16(static_cast<const char16_t*>(path)) : f8(static_cast<const char*>(path));
}

template <typename F8, typename F16>
int two_paths(const void* a, const void* b, F8 f8, F16 f16) {
  if (empty_text(a) || empty_text(b)) return FF_ERR_PARAM;
  int kind = path_kind(a);
  if (kind == FF_KIND_ROM) return -1;
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  return wide() ? f16(static_cast<const char16_t*>(a), static_cast<const char16_t*>(b))
                : f8(static_cast<const char*>(a), static_cast<const char*>(b));
}

int fat_drive_kind(char letter) {
  int d = letter_drive(char16_t(uint8_t(letter)));
  if (d < 0) return FF_ERR_INTERNAL;
  return ff_get_kind(d);
}

// Closes a record's library file and leaves the record in state 'after'.
int close_record(FF_FILE* f, uint8_t after) {
  PF_FILE* pf = f->pf;
  int drive = f->drive;
  bool writable = f->writable;
  f->state = H_CLOSING;
  f->owner = ff_calling_task();
  int r = pf_fclose(pf);
  memset(f, 0, sizeof *f);
  f->state = after;
  if (r == 0 && sync_on_close_mode == 128 && writable) pf_sync(char('A' + drive), 1);
  return r;
}

bool mode_writes(const void* mode) {
  for (size_t i = 0, n = text_len(mode); i < n; i++) {
    char16_t c = text_at(mode, i);
    if (c == 'w' || c == 'a' || c == '+') return true;
  }
  return false;
}

void copy_names(FF_DTA* dta) {
  dta->kind = FF_KIND_FAT;
  dta->time = dta->pf.time;
  dta->date = dta->pf.date;
  dta->cdate = dta->pf.cdate;
  dta->size = dta->pf.size;
  dta->attr = dta->pf.attr;
  memset(dta->short_name, 0, sizeof dta->short_name);
  memset(dta->long_name, 0, sizeof dta->long_name);
  if (wide()) {
    memcpy(dta->short_name, dta->pf.short_name_w, sizeof dta->pf.short_name_w);
    memcpy(dta->long_name, dta->pf.long_name_w, sizeof dta->pf.long_name_w);
  } else {
    memcpy(dta->short_name, dta->pf.short_name, sizeof dta->pf.short_name);
    memcpy(dta->long_name, dta->pf.long_name, sizeof dta->pf.long_name);
  }
}

// FAT dates run from 1980 to 2107; a calendar outside (a clock never set) gives the nearest end.
constexpr int32_t FAT_FIRST_YEAR = 1980, FAT_LAST_YEAR = 2107;

// Files are stamped with the camera's calendar, as the console's date shows it.
uint32_t stamp_from_calendar() {
  calendar_time t{};
  __rtc_get_time(&t);
  if (t.year < FAT_FIRST_YEAR) return (uint32_t{1} << 5 | 1) << 16;
  if (t.year > FAT_LAST_YEAR) t = calendar_time{59, 59, 23, 31, 11, FAT_LAST_YEAR, 0, 0, 0};
  uint32_t date = static_cast<uint32_t>(t.year - FAT_FIRST_YEAR) << 9 | static_cast<uint32_t>(t.mon + 1) << 5 |
                  static_cast<uint32_t>(t.mday);
  uint32_t time =
      static_cast<uint32_t>(t.hour) << 11 | static_cast<uint32_t>(t.min) << 5 | static_cast<uint32_t>(t.sec / 2);
  return date << 16 | time;
}

}   // namespace

void ff_init() {
  memset(drives, 0, sizeof drives);
  memset(files, 0, sizeof files);
  for (int d = 0; d < FF_DRIVES; d++) {
    drives[d].cwd[0] = char('a' + d);
    drives[d].cwd[1] = ':';
    drives[d].cwd[2] = '\\';
  }
  drives[0].flags |= 1;
  sync_on_close_mode = 0;
  last_category = last_code = 0;
  pf_set_time_hook(stamp_from_calendar);
  if (!sns_ctx()) {
    T_CMTX cm{TA_TPRI | TA_INHERIT, 0};
    ER_ID id = acre_mtx(&cm);
    files_mtx = id > 0 ? id : 0;
  }
}

// ---- drives ----------------------------------------------------------------------------------

int ff_get_kind(int drive) {
  if (drive < 0 || drive >= FF_DRIVES) return FF_ERR_INTERNAL;
  scardmgr_status st{};
  int r = scardmgr_get_status(drive, &st);
  if (r < 0) return r;
  uint32_t kind = FF_KIND_NONE;
  switch (st.mbr_type) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 11:
    case 12:
    case 14:
    case 15: kind = FF_KIND_FAT; break;
    case SCARDMGR_PART_UDF: kind = FF_KIND_UDF; break;
    case SCARDMGR_PART_ROM: kind = FF_KIND_ROM; break;
    default: break;
  }
  if (!st.present) kind = FF_KIND_NONE;
  drives[drive].kind = kind;
  return int(kind);
}

int ff_get_current_drive() {
  for (int d = 0; d < FF_DRIVES; d++)
    if (drives[d].flags & 1) return d;
  return 0;
}

int ff_path_drive(const void* path) {
  if (!path) return FF_ERR_INTERNAL;
  if (has_prefix(path)) return letter_drive(text_at(path, 0));
  return letter_drive(char16_t(uint8_t(drives[ff_get_current_drive()].cwd[0])));
}

const void* ff_get_cwd(int drive) {
  if (drive < 0 || drive >= FF_DRIVES) return nullptr;
  return wide() ? static_cast<const void*>(drives[drive].cwd_w) : drives[drive].cwd;
}

// Stores the directory text of a drive, always ending in '\'.
int ff_set_cwd(int drive, const void* text) {
  if (drive < 0 || drive >= FF_DRIVES || !text) return FF_ERR_PARAM;
  size_t n = text_len(text);
  bool slash = n > 0 && text_at(text, n - 1) == '\\';
  if (n + (slash ? 0 : 1) > 255) return FF_ERR_INTERNAL;
  if (wide()) {
    memcpy(drives[drive].cwd_w, text, n * 2);
    if (!slash) drives[drive].cwd_w[n++] = u'\\';
    drives[drive].cwd_w[n] = 0;
  } else {
    memcpy(drives[drive].cwd, text, n);
    if (!slash) drives[drive].cwd[n++] = '\\';
    drives[drive].cwd[n] = 0;
  }
  return 0;
}

void ff_drop_drive_files(int drive) {
  for (FF_FILE& f : files)
    if (f.state == H_OPEN && f.drive == drive) {
      f.kind = FF_KIND_NONE;
      f.pf = nullptr;
      f.state = H_STALE;
    }
}

// ---- files -----------------------------------------------------------------------------------

FF_FILE* ff_fopen(const void* path, const void* mode) {
  if (empty_text(path) || !mode) return nullptr;
  int drive = ff_path_drive(path);
  if (drive < 0) return nullptr;
  bool lock = files_mtx > 0 && !sns_ctx();
  if (lock) loc_mtx(files_mtx);
  int open = 0;
  FF_FILE *f = nullptr, *ended = nullptr;
  for (FF_FILE& h : files) {
    if (h.state == H_OPEN)
      open++;
    else if (h.state == H_FREE && !f)
      f = &h;
    else if (h.state == H_ENDED && !ended)
      ended = &h;
  }
  if (!f) f = ended;
  if (open >= FF_MAX_OPEN) f = nullptr;
  if (f) {
    memset(f, 0, sizeof *f);
    f->drive = drive;
    f->state = H_OPEN;
    f->owner = ff_calling_task();
  }
  if (lock) unl_mtx(files_mtx);
  if (!f) return nullptr;
  int kind = ff_get_kind(drive);
  if (kind == FF_KIND_FAT) {
    f->kind = FF_KIND_FAT;
    f->pf = wide() ? pf_fopen_w(static_cast<const char16_t*>(path), static_cast<const char16_t*>(mode))
                   : pf_fopen(static_cast<const char*>(path), static_cast<const char*>(mode));
    f->writable = mode_writes(mode);
    if (f->pf) return f;
  } else if (kind == FF_KIND_ROM) {
    char name[ROM_TEXT];
    f->kind = FF_KIND_ROM;
    if (narrow(path, name) && romfs_be_open(name, rom_cwd(), &f->rom) == 0) return f;
  }
  memset(f, 0, sizeof *f);
  return nullptr;
}

int ff_fclose(FF_FILE* f) {
  if (!f || !valid_handle(f) || f->state == H_FREE) return FF_ERR_PARAM;
  if (f->state == H_OPEN && f->kind == FF_KIND_ROM) {
    int r = romfs_be_close(&f->rom);
    memset(f, 0, sizeof *f);
    return r;
  }
  if (f->state == H_ENDED) {
    // Closed already, when the task that had it open was stopped or ended.
    memset(f, 0, sizeof *f);
    return FF_ERR_PARAM;
  }
  if (f->state == H_CLOSING) return FF_ERR_PARAM;   // another task is closing it
  if (f->state != H_OPEN || f->kind != FF_KIND_FAT) {
    // The medium went away under the file: the record is released, nothing else is touched.
    memset(f, 0, sizeof *f);
    return FF_ERR_NO_BACKEND;
  }
  return close_record(f, H_FREE);
}

int ff_fgive(FF_FILE* f, int task) {
  if (!f || !valid_handle(f) || f->state != H_OPEN || task < 0) return FF_ERR_PARAM;
  f->owner = task;
  return 0;
}

// The record changes with the CPU locked: a stop of the task lands before or after it, never inside,
// and a close and the record's release cannot come apart (a record left behind would close another
// task's file that took the same library handle).
PF_FILE* ff_pf_fopen(const char* path, const char* mode) {
  PF_FILE* pf = pf_fopen(path, mode);
  if (!pf) return nullptr;
  int owner = ff_calling_task();
  loc_cpu();
  for (lib_file& l : lib_files)
    if (!l.pf) {
      l = {pf, owner};
      break;
    }
  unl_cpu();
  return pf;
}

int ff_pf_fclose(PF_FILE* pf) {
  int r = pf_fclose(pf);
  loc_cpu();
  for (lib_file& l : lib_files)
    if (l.pf == pf && pf) l = {};
  unl_cpu();
  return r;
}

int ff_close_task_files(int task) {
  if (task <= 0) return 0;
  int n = 0;
  for (lib_file& l : lib_files) {
    if (!l.pf || l.owner != task) continue;
    PF_FILE* pf = l.pf;
    l = {};
    pf_fclose(pf);
    n++;
  }
  for (FF_FILE& f : files) {
    if (f.owner != task || f.state == H_FREE || f.state == H_ENDED) continue;
    n++;
    // A close cut short by the stop is finished here. An open still under way has no library file.
    bool live = f.state == H_OPEN || f.state == H_CLOSING;
    if (live && f.kind == FF_KIND_FAT && f.pf) {
      close_record(&f, H_ENDED);
      continue;
    }
    if (live && f.kind == FF_KIND_ROM) romfs_be_close(&f.rom);
    memset(&f, 0, sizeof f);
    f.state = H_ENDED;
  }
  return n;
}

int ff_stop_task(int task) {
  if (task <= 0 || task == ff_calling_task()) return ter_tsk(task);   // the kernel says why not
  ff_stop_begin_wait(task);
  // The task goes on until it waits somewhere outside a file-system call and outside a stretch
  // that must not be cut: at its next call or stretch (held there), or at anything else it waits for.
  SYSTIM start = 0, now = 0;
  get_tim(&start);
  for (;;) {
    T_RTSK r{};
    if (ref_tsk(task, &r) != E_OK || r.tskstat == TTS_DMT) break;
    // A stretch under way may make file-system calls of its own (a data object copied into a
    // file): they are let through until it ends, and only then is the task held at its next call.
    bool deferring = ff_stop_deferring(task);
    prf2_hold(task, !deferring);
    bool runs = r.tskstat == TTS_RUN || r.tskstat == TTS_RDY;
    if (!runs && !prf2_in_call(task) && !deferring) break;
    // Patience in time, not in looks: each one-tick sleep below lasts up to two ticks.
    if (get_tim(&now) != E_OK || now - start >= SYSTIM(STOP_WAIT_MS)) break;
    dly_tsk(1);
    // A task polling in one-tick sleeps is made ready at the very tick this sleep ends, behind this
    // one: at this task's priority (a shell stopping a shell command) it goes first, so that the next
    // look finds it asleep again instead of ready at every look until the patience runs out.
    rot_rdq(TPRI_SELF);
  }
  ER er = ter_tsk(task);
  prf2_hold(task, false);
  ff_stop_end_wait(task, er == E_OK);
  return er;
}

static bool live_fat(const FF_FILE* f) { return valid_handle(f) && f->state == H_OPEN && f->kind == FF_KIND_FAT; }
static bool live_rom(const FF_FILE* f) { return valid_handle(f) && f->state == H_OPEN && f->kind == FF_KIND_ROM; }

int64_t ff_fread(void* buf, size_t size, size_t count, FF_FILE* f) {
  if (buf && f && live_rom(f)) return romfs_be_read(&f->rom, buf, size, count);
  if (!buf || !f || !live_fat(f) || size == 0 || size > UINT32_MAX || count > UINT32_MAX) return 0;
  uint32_t got = pf_fread(buf, uint32_t(size), uint32_t(count), f->pf);
  // Fewer items short of the end is a failed read (the library's error number says which), not the
  // end of the file: a reader that took 0 for the end would go on with what it had.
  if (got < count && !pf_feof(f->pf)) return FF_ERR_INTERNAL;
  return got;
}

int64_t ff_fwrite(const void* buf, size_t size, size_t count, FF_FILE* f) {
  if (f && live_rom(f)) return 0;
  if (!buf || !f || !live_fat(f) || size == 0 || size > UINT32_MAX || count > UINT32_MAX) return 0;
  return pf_fwrite(buf, uint32_t(size), uint32_t(count), f->pf);
}

int ff_fseek(FF_FILE* f, int64_t offset, int origin) {
  if (!f || !valid_handle(f) || f->state == H_FREE) return FF_ERR_PARAM;
  if (live_rom(f)) return romfs_be_seek(&f->rom, offset, origin);
  if (!live_fat(f)) return FF_ERR_NO_BACKEND;
  int64_t base = 0;
  if (origin == 1) {
    int32_t pos = pf_ftell(f->pf);
    if (pos < 0) return FF_ERR_INTERNAL;
    base = pos;
  } else if (origin == 2) {
    uint32_t size = 0;
    if (pf_fsize(f->pf, &size) != 0) return FF_ERR_INTERNAL;
    base = size;
  } else if (origin != 0) {
    return FF_ERR_INTERNAL;
  }
  // A FAT file never passes 4 GB - 1: a target outside [0, 4 GB) is refused instead of wrapped.
  int64_t target = base + offset;
  if (target < 0 || target > int64_t(UINT32_MAX)) return FF_ERR_INTERNAL;
  uint32_t abs = uint32_t(target);
  return pf_fseek_abs(f->pf, &abs);
}

int64_t ff_ftell(FF_FILE* f) {
  if (!f || !valid_handle(f) || f->state == H_FREE) return FF_ERR_PARAM;
  if (live_rom(f)) return romfs_be_tell(&f->rom);
  if (!live_fat(f)) return FF_ERR_NO_BACKEND;
  return int64_t(pf_ftell(f->pf));
}

int ff_feof(FF_FILE* f) {
  if (!f || !valid_handle(f) || f->state == H_FREE) return FF_ERR_PARAM;
  if (live_rom(f)) return romfs_be_eof(&f->rom);
  if (!live_fat(f)) return FF_ERR_NO_BACKEND;
  return pf_feof(f->pf);
}

int ff_freserve(FF_FILE* f, uint32_t size) {
  if (!f || !valid_handle(f) || f->state == H_FREE) return FF_ERR_PARAM;
  if (live_rom(f)) return -1;
  if (!live_fat(f)) return FF_ERR_NO_BACKEND;
  return pf_freserve(f->pf, size);
}

int ff_fsync(FF_FILE* f) {
  if (!f || !valid_handle(f) || f->state == H_FREE) return FF_ERR_PARAM;
  if (live_rom(f)) return -1;
  if (!live_fat(f)) return FF_ERR_NO_BACKEND;
  return pf_fsync(f->pf);
}

// ---- names -----------------------------------------------------------------------------------

int ff_remove(const void* p) { return one_path(p, pf_remove, pf_remove_w); }
int ff_mkdir(const void* p) { return one_path(p, pf_mkdir, pf_mkdir_w); }
int ff_rmdir(const void* p) { return one_path(p, pf_rmdir, pf_rmdir_w); }
int ff_remove_tree(const void* p) { return one_path(p, pf_remove_tree, pf_remove_tree_w); }
int ff_rename(const void* a, const void* b) { return two_paths(a, b, pf_rename, pf_rename_w); }
int ff_move(const void* a, const void* b) { return two_paths(a, b, pf_move, pf_move_w); }
int ff_divide(const void* a, const void* b, uint32_t pos) {
  return two_paths(
      a, b, [pos](const char* x, const char* y) { return pf_divide(x, y, pos); },
      [pos](const char16_t* x, const char16_t* y) { return pf_divide_w(x, y, pos); });
}
int ff_combine(const void* a, const void* b) { return two_paths(a, b, pf_combine, pf_combine_w); }

int ff_chmod_path(const void* p, uint8_t attr) {
  return one_path(
      p, [attr](const char* x) { return pf_chmod(x, attr); },
      [attr](const char16_t* x) { return pf_chmod_w(x, attr); });
}
int ff_chmod_dir(const void* p, uint8_t attr) {
  return one_path(
      p, [attr](const char* x) { return pf_chmod_dir(x, attr); },
      [attr](const char16_t* x) { return pf_chmod_dir_w(x, attr); });
}
int ff_cinsert(const void* p, uint32_t pos, uint32_t size) {
  return one_path(
      p, [=](const char* x) { return pf_cinsert(x, pos, size); },
      [=](const char16_t* x) { return pf_cinsert_w(x, pos, size); });
}
int ff_cdelete(const void* p, uint32_t pos, uint32_t size) {
  return one_path(
      p, [=](const char* x) { return pf_cdelete(x, pos, size); },
      [=](const char16_t* x) { return pf_cdelete_w(x, pos, size); });
}

int ff_fstat(const void* path, FF_STAT* st) {
  if (empty_text(path) || !st) return FF_ERR_PARAM;
  memset(st, 0, sizeof *st);
  int kind = path_kind(path);
  st->kind = kind < 0 ? FF_KIND_NONE : uint32_t(kind);
  if (kind == FF_KIND_ROM) {
    char name[ROM_TEXT];
    return narrow(path, name) ? romfs_be_stat(name, rom_cwd(), st) : -1;
  }
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  int r = wide() ? pf_fstat_w(static_cast<const char16_t*>(path), &st->pf)
                 : pf_fstat(static_cast<const char*>(path), &st->pf);
  if (r == 0) {
    st->size = st->pf.size;
    st->cdate = st->pf.cdate;
    st->ctime = st->pf.ctime;
    st->mdate = st->pf.mdate;
    st->mtime = st->pf.mtime;
    st->adate = st->pf.adate;
    st->atime = st->pf.atime;
    st->attr = st->pf.attr;
  }
  return r;
}

int ff_fsfirst(const void* pattern, uint32_t mask, FF_DTA* dta) {
  if (empty_text(pattern) || !dta) return FF_ERR_PARAM;
  memset(dta, 0, sizeof *dta);
  int kind = path_kind(pattern);
  if (kind == FF_KIND_ROM) {
    char name[ROM_TEXT];
    return narrow(pattern, name) ? romfs_be_fsfirst(name, rom_cwd(), dta, wide()) : -1;
  }
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  int r = wide() ? pf_fsfirst_w(static_cast<const char16_t*>(pattern), uint8_t(mask), &dta->pf)
                 : pf_fsfirst(static_cast<const char*>(pattern), uint8_t(mask), &dta->pf);
  if (r == 0) copy_names(dta);
  return r;
}

int ff_fsnext(FF_DTA* dta) {
  if (!dta) return FF_ERR_PARAM;
  if (dta->kind == FF_KIND_ROM) return romfs_be_fsnext(dta, wide());
  if (dta->kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  int r = wide() ? pf_fsnext_w(&dta->pf) : pf_fsnext(&dta->pf);
  if (r == 0) copy_names(dta);
  return r;
}

int ff_chmod(FF_DTA* dta, uint8_t mask, uint8_t value) {
  if (!dta) return FF_ERR_PARAM;
  if (dta->kind == FF_KIND_ROM) return -1;
  if (dta->kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  int r = wide() ? pf_chmod_found_w(&dta->pf, mask, value) : pf_chmod_found(&dta->pf, mask, value);
  if (r == 0) copy_names(dta);
  return r;
}

int ff_cleandir(const void* dir, const void* pattern, uint32_t flags, uint32_t* count) {
  if (empty_text(dir) || !pattern) return FF_ERR_PARAM;
  int kind = path_kind(dir);
  if (kind == FF_KIND_ROM) return -1;
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  return wide() ? pf_cleandir_w(static_cast<const char16_t*>(dir), static_cast<const char16_t*>(pattern), flags, count)
                : pf_cleandir(static_cast<const char*>(dir), static_cast<const char*>(pattern), flags, count);
}

int ff_chmoddir(const void* dir, const void* pattern, uint32_t mask, uint32_t op, uint32_t* count) {
  if (empty_text(dir) || !pattern) return FF_ERR_PARAM;
  int kind = path_kind(dir);
  if (kind == FF_KIND_ROM) return -1;
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  return wide()
             ? pf_chmoddir_w(static_cast<const char16_t*>(dir), static_cast<const char16_t*>(pattern), mask, op, count)
             : pf_chmoddir(static_cast<const char*>(dir), static_cast<const char*>(pattern), mask, op, count);
}

// ---- current directory -----------------------------------------------------------------------

namespace {

// Width-independent directory change on text units held as char16_t.
template <typename C>
int chdir_in(const C* path) {
  size_t n = tlen(path);
  if (n > 255) return FF_ERR_INTERNAL;
  C joined[512];
  int drive;
  if (n >= 2 && path[1] == C(':')) {
    drive = letter_drive(char16_t(path[0]));
    if (drive < 0) return FF_ERR_INTERNAL;
    memcpy(joined, path, (n + 1) * sizeof(C));
  } else {
    drive = ff_get_current_drive();
    const C* cwd = static_cast<const C*>(ff_get_cwd(drive));
    size_t c = tlen(cwd);
    if (c == 0) {
      // The UTF-16 text starts empty: it begins as the drive's root.
      joined[0] = C('a' + drive), joined[1] = C(':'), joined[2] = C('\\');
      c = 3;
    } else {
      memcpy(joined, cwd, c * sizeof(C));
    }
    if (n == 2 && path[0] == C('.') && path[1] == C('.')) {
      // Drop the last component and its separator, never past "x:\".
      size_t end = c;
      if (end > 3 && joined[end - 1] == C('\\')) end--;
      while (end > 3 && joined[end - 1] != C('\\')) end--;
      c = end < 3 ? 3 : end;
    } else {
      if (joined[c - 1] != C('\\')) joined[c++] = C('\\');
      memcpy(joined + c, path, n * sizeof(C));
      c += n;
    }
    joined[c] = 0;
    if (c > 255) return FF_ERR_INTERNAL;
  }
  int kind = ff_get_kind(drive);
  if (kind == FF_KIND_ROM) {
    // The ROM back end walks its own tree from the path as given.
    char name[ROM_TEXT], cwd[256];
    size_t i = 0;
    for (; path[i] && i + 1 < ROM_TEXT; i++) name[i] = path[i] > 255 ? '_' : char(path[i]);
    name[i] = 0;
    if (path[i] || romfs_be_chdir(name, cwd) != 0) return -1;
    drives[ff_get_current_drive()].flags &= ~1u;
    drives[ROMFS_SLOT].flags |= 1;
    if (sizeof(C) == 2) {
      C w[256];
      size_t k = 0;
      for (; cwd[k]; k++) w[k] = C(uint8_t(cwd[k]));
      w[k] = 0;
      memcpy(drives[ROMFS_SLOT].cwd_w, w, (k + 1) * sizeof(C));
    }
    snprintf(drives[ROMFS_SLOT].cwd, sizeof drives[ROMFS_SLOT].cwd, "%s", cwd);
    return 0;
  }
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  int r;
  if constexpr (sizeof(C) == 2)
    r = pf_chdir_w(joined);
  else
    r = pf_chdir(joined);
  if (r != 0) return r;
  int cur = ff_get_current_drive();
  drives[cur].flags &= ~1u;
  drives[drive].flags |= 1;
  return ff_set_cwd(drive, joined);
}

}   // namespace

int ff_chdir(const void* path) {
  if (empty_text(path)) return FF_ERR_PARAM;
  return wide() ? chdir_in(static_cast<const char16_t*>(path)) : chdir_in(static_cast<const char*>(path));
}

// ---- drives by letter ------------------------------------------------------------------------

int ff_getdev(char drive, FF_DEVINF* dev) {
  if (!dev) return FF_ERR_PARAM;
  memset(dev, 0, sizeof *dev);
  int kind = fat_drive_kind(drive);
  dev->kind = kind < 0 ? 0 : uint32_t(kind);
  if (kind == FF_KIND_ROM) {
    romfs_info info;
    romfs_get_info(ROMFS_SLOT, &info);
    dev->cls = info.total_clusters;
    dev->ecl = info.empty_clusters;
    dev->bps = info.bytes_per_sector;
    dev->spc = info.sectors_per_cluster;
    return 0;
  }
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  int r = pf_getdev(drive, &dev->pf);
  if (r == 0) {
    dev->cls = dev->pf.cls;
    dev->ecl = dev->pf.ecl;
    dev->bps = dev->pf.bps;
    dev->spc = dev->pf.spc;
  }
  return r;
}

int ff_getvol(char drive, FF_VOLINF* vol) {
  if (!vol) return FF_ERR_PARAM;
  memset(vol, 0, sizeof *vol);
  int kind = fat_drive_kind(drive);
  vol->kind = kind < 0 ? 0 : uint32_t(kind);
  if (kind == FF_KIND_ROM) {
    romfs_info info;
    romfs_get_info(ROMFS_SLOT, &info);
    snprintf(vol->label, sizeof vol->label, "%s", info.label);
    return 0;
  }
  if (kind != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  int r = pf_getvol(drive, &vol->pf);
  if (r == 0) {
    memcpy(vol->label, vol->pf.label, 11);
    vol->label[11] = 0;
    vol->fat_type = uint8_t(vol->pf.fat_type);
    vol->fat_count = uint8_t(vol->pf.fat_count);
    vol->media = uint8_t(vol->pf.media);
  }
  return r;
}

int ff_setvol(char drive, const char* label) {
  if (!label) return FF_ERR_PARAM;
  if (fat_drive_kind(drive) != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  return pf_setvol(drive, label);
}

int ff_sync(char drive, int mode) {
  if (fat_drive_kind(drive) != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  return pf_sync(drive, mode);
}

int ff_set_drive_mode(char drive, int mode) {
  if (fat_drive_kind(drive) != FF_KIND_FAT) return FF_ERR_NO_BACKEND;
  sync_on_close_mode = mode;
  return pf_set_drive_mode(drive, mode == 128 ? 0 : mode);
}

// ---- errors ----------------------------------------------------------------------------------

void ff_set_last_error(int category, int code) {
  last_category = category;
  last_code = code;
}

void ff_get_last_error(int* category, int* code) {
  if (category) *category = last_category;
  if (code) *code = last_code;
  last_category = last_code = 0;
}

const char* ff_strerror(int code) {
  switch (code) {
    case FF_ERR_INTERNAL: return "internal ff_fs error";
    case FF_ERR_PARAM: return "parameter error";
    case FF_ERR_UDF: return "udfif internal error";
    case FF_ERR_UNKNOWN: return "unknown ff_fs error";
    case FF_ERR_NO_BACKEND: return "unknown file system type";
    case FF_ERR_ROMFS: return "romfs internal error";
    default: return "unknown fatal error";
  }
}

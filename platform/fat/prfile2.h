// PrFILE2: the FAT12/16/32 library as the firmware calls it, with its disk manager (pdm_) and its
// drive, file, name, search and cluster-editing calls (pf_). Every pf_ call that takes a name
// exists in an 8-bit form (ISO-8859-1 text) and a UTF-16 form (suffix _w).
//
// Every call runs in the library's server task "prfile2" (priority 50): the caller's request goes
// through a mailbox and the caller sleeps until the server wakes it, so calls are serialised. Until
// the server is started (or in a process without the kernel) a call runs in the caller's context.
// Results are 0 or negative (-1 with the detail in pf_errnum) unless a call says otherwise; a
// failed hand-over to the server gives -1 (null for a handle).
#pragma once

#include <cstdint>

// ---- disk manager ----------------------------------------------------------------------------

struct PDM_DISK;

// What a block driver reports about its medium.
struct PDM_DISK_INFO {
  uint32_t total_sectors;
  uint16_t cylinders;
  uint8_t heads;
  uint8_t sectors_per_track;
  uint16_t bytes_per_sector;
  uint32_t media_attr;   // PDM_MEDIA_*
  uint32_t format_param;
};

enum : uint32_t {
  PDM_MEDIA_WRITE_PROTECT = 0x01,
  PDM_MEDIA_REMOVABLE = 0x08,
};

// The eight operations of a block driver, in the disk manager's order. 0 or negative.
struct PDM_FUNCTBL {
  int (*init)(PDM_DISK* disk);
  int (*finalize)(PDM_DISK* disk);
  int (*mount)(PDM_DISK* disk);
  int (*unmount)(PDM_DISK* disk);
  int (*format)(PDM_DISK* disk, const uint8_t* param);
  int (*physical_read)(PDM_DISK* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
  int (*physical_write)(PDM_DISK* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
  int (*get_disk_info)(PDM_DISK* disk, PDM_DISK_INFO* info);
};

// Filled by the driver's disk-attach function when the disk is opened.
struct PDM_INIT_DISK {
  const PDM_FUNCTBL* p_func;
  uint32_t ui_ext;
};

struct PDM_DISK_TBL {
  int (*p_init_disk)(PDM_INIT_DISK* init, uint32_t ui_ext);   // the disk-attach function
  uint32_t ui_ext;
};

// The disk manager's record of an opened disk; drivers read p_func and ui_ext.
struct PDM_DISK {
  const PDM_FUNCTBL* p_func;
  uint32_t ui_ext;
  uint8_t in_use;
  uint8_t media_present;
  uint32_t media_changes;   // counts inserts and ejects
};

struct PDM_PARTITION {
  PDM_DISK* disk;
  uint16_t index;
  uint8_t in_use;
};

int pdm_init_diskmanager();
int pdm_open_disk(PDM_DISK_TBL* tbl, PDM_DISK** out);
int pdm_open_partition(PDM_DISK* disk, uint16_t index, PDM_PARTITION** out);
int pdm_media_inserted(PDM_DISK* disk);
int pdm_media_ejected(PDM_DISK* disk);

// ---- drives ----------------------------------------------------------------------------------

// Cache memory a driver offers the library (kept for its report; the library sizes its own).
struct PF_CACHE_PAGE {
  uint8_t opaque[40];
};
struct PF_CACHE_SET {
  PF_CACHE_PAGE* p_page_ctrl;
  uint8_t* p_page_buf;
  uint16_t fat_pages;
  uint16_t data_pages;
  uint32_t fat_buffers;
  uint32_t data_buffers;
};

enum : uint8_t { PF_DRV_MOUNTED = 0x01 };

// One attached drive, owned by its driver.
struct PF_DRV_TBL {
  PDM_PARTITION* p_part;
  PF_CACHE_SET* cache;
  char drive;       // filled by pf_attach
  uint8_t status;   // PF_DRV_MOUNTED while the library has the volume mounted
  PF_DRV_TBL* self;
  uint32_t reserved;
};

struct PF_DEV_INF {
  uint32_t cls;   // total clusters
  uint32_t ecl;   // empty clusters
  uint32_t bps;   // bytes per sector
  uint32_t spc;   // sectors per cluster
};

struct PF_VOLTAB {
  char label[12];      // 11 characters, terminated; empty when the volume has none
  uint32_t fat_type;   // 12, 16 or 32
  uint32_t fat_count;
  uint32_t media;   // media byte
};

// Volume configuration.
enum : uint32_t {
  PF_CFG_FAT_CACHE = 0x1,
  PF_CFG_DATA_CACHE = 0x2,
  PF_CFG_CHARCHECK_OFF = 0x10000,
  PF_CFG_CHARCHECK_ON = 0x20000,
  PF_CFG2_NO_ACCESS_DATE = 0x1,
  PF_CFG2_ACCESS_DATE = 0x2,
};
struct PF_VOL_CFG {
  uint32_t flags;
  uint32_t flags2;
  uint32_t fat_cache_size;
  uint32_t data_cache_size;
};

// FSInfo modes of pf_setupfsi.
enum : uint16_t {
  PF_FSI_TRACK = 5,      // keep the FSInfo sector up to date after every changing call
  PF_FSI_FLUSH = 6,      // write it now
  PF_FSI_RECOUNT = 10,   // count the free clusters from the FAT again, then write it
};

int pf_init_prfile2();
// Drive a, b, ... up to a null entry; an entry whose drive field already names a letter takes it.
int pf_attach(PF_DRV_TBL** tables);
int pf_detach(char drive);
int pf_mount(char drive);
// Mode 0 refuses while files are open; 1 closes them. The drive then stays unmounted (its calls fail
// as without a medium) until pf_mount or a change of medium.
int pf_unmount(char drive, int mode);
int pf_sync(char drive, int mode);   // mode 1: every open file's entry and FSInfo too
int pf_format(char drive, const uint8_t* param);
int pf_getdev(char drive, PF_DEV_INF* dev);
int pf_getvol(char drive, PF_VOLTAB* vol);
int pf_setvol(char drive, const char* label);
int pf_setupfsi(char drive, uint16_t mode);
int pf_get_volume_config(char drive, PF_VOL_CFG* cfg);
int pf_set_volume_config(char drive, const PF_VOL_CFG* cfg);
int pf_set_drive_mode(char drive, int value);

// Call-backs of the firmware (slot = drive letter - 'a'). The free-count hook replaces the FAT
// scan at mount and gives the empty clusters or a negative value; the clear hook zero-fills
// count clusters of a chain that starts at first (clusters that insertion links into a file).
typedef int (*PF_FREE_COUNT_HOOK)(int slot, int sectors_per_read);
typedef int (*PF_CLUSTER_CLEAR_HOOK)(int slot, uint32_t first, uint32_t count);
int pf_set_free_count_hook(PF_FREE_COUNT_HOOK hook);
int pf_clear_free_count_hook();
int pf_set_cluster_clear_hook(PF_CLUSTER_CLEAR_HOOK hook);
// The clock new and changed entries are stamped with: FAT date in the high 16 bits, FAT time in the
// low 16 (null: every stamp is 2026-01-01 00:00:00). Called while the library works on a volume.
typedef uint32_t (*PF_TIME_HOOK)();
int pf_set_time_hook(PF_TIME_HOOK hook);

// ---- files -----------------------------------------------------------------------------------

struct PF_FILE;

int pf_errnum();   // the calling task's last error number

PF_FILE* pf_fopen(const char* path, const char* mode);   // "r", "r+", "w", "w+", "a", "a+" ('b' ignored)
PF_FILE* pf_fopen_w(const char16_t* path, const char16_t* mode);
int pf_fclose(PF_FILE* f);
uint32_t pf_fread(void* buf, uint32_t size, uint32_t count, PF_FILE* f);   // items moved
uint32_t pf_fwrite(const void* buf, uint32_t size, uint32_t count, PF_FILE* f);
int pf_fseek_abs(PF_FILE* f, const uint32_t* offset);
int32_t pf_ftell(PF_FILE* f);   // -1 on error; positions from 2 GB on read back wrapped
int pf_feof(PF_FILE* f);
int pf_fsync(PF_FILE* f);
// Grows the file to size bytes without writing them (their old contents read back); 0 or -1.
int pf_freserve(PF_FILE* f, uint32_t size);
int pf_fsize(PF_FILE* f, uint32_t* size);

struct PF_CLUSTER_LINK {
  uint32_t* buffer;   // one cluster number per (interval + 1) clusters of the file
  uint32_t entries;
  uint16_t interval;
};
int pf_fsetclstlink(PF_FILE* f, int mode, const PF_CLUSTER_LINK* link);   // mode 0 off, 1 on

// ---- names and searches ----------------------------------------------------------------------

struct PF_STAT {
  uint32_t size;
  uint16_t cdate, ctime;   // creation
  uint16_t mdate, mtime;   // last modification
  uint16_t adate, atime;   // last access (FAT keeps no access time: 0)
  uint8_t attr;
};

// Search record: the library's state, then the entry found last.
struct PF_DTA {
  uint8_t drive;
  uint8_t reserved[3];
  uint32_t state[4];
  uint16_t time, date;   // last modification
  uint16_t cdate;        // creation
  uint32_t size;
  uint8_t attr;
  char short_name[13];
  char long_name[256];   // 8-bit form (characters above 0xff become '_')
  char16_t short_name_w[13];
  char16_t long_name_w[256];
  uint8_t find[552];   // the volume core's search state
};

enum : uint32_t {
  PF_CLEAN_CONTINUE = 0x1000,      // cleandir: go on after an entry that cannot be removed
  PF_MATCH_FILES_ONLY = 0x20000,   // chmoddir: leave directories alone
  PF_ATTR_REPLACE = 0x1000,        // chmoddir operations: low byte replaces the attributes,
  PF_ATTR_ADD = 0x2000,            //   is set,
  PF_ATTR_SUB = 0x4000,            //   or is cleared
};

int pf_remove(const char* path);
int pf_rename(const char* path, const char* new_path);
int pf_move(const char* path, const char* new_path);
int pf_mkdir(const char* path);
int pf_rmdir(const char* path);
int pf_chdir(const char* path);
int pf_fstat(const char* path, PF_STAT* st);
int pf_chmod(const char* path, uint8_t attr);
int pf_chmod_dir(const char* path, uint8_t attr);
int pf_fsfirst(const char* pattern, uint8_t attr_mask, PF_DTA* dta);
int pf_fsnext(PF_DTA* dta);
int pf_chmod_found(PF_DTA* dta, uint8_t mask, uint8_t value);
int pf_cleandir(const char* dir, const char* pattern, uint32_t flags, uint32_t* count);
int pf_remove_tree(const char* path);
int pf_chmoddir(const char* dir, const char* pattern, uint32_t mask, uint32_t op, uint32_t* count);

int pf_remove_w(const char16_t* path);
int pf_rename_w(const char16_t* path, const char16_t* new_path);
int pf_move_w(const char16_t* path, const char16_t* new_path);
int pf_mkdir_w(const char16_t* path);
int pf_rmdir_w(const char16_t* path);
int pf_chdir_w(const char16_t* path);
int pf_fstat_w(const char16_t* path, PF_STAT* st);
int pf_chmod_w(const char16_t* path, uint8_t attr);
int pf_chmod_dir_w(const char16_t* path, uint8_t attr);
int pf_fsfirst_w(const char16_t* pattern, uint8_t attr_mask, PF_DTA* dta);
int pf_fsnext_w(PF_DTA* dta);
int pf_chmod_found_w(PF_DTA* dta, uint8_t mask, uint8_t value);
int pf_cleandir_w(const char16_t* dir, const char16_t* pattern, uint32_t flags, uint32_t* count);
int pf_remove_tree_w(const char16_t* path);
int pf_chmoddir_w(const char16_t* dir, const char16_t* pattern, uint32_t mask, uint32_t op, uint32_t* count);

// ---- cluster editing (in place, no data copied) ----------------------------------------------
// Positions and sizes are bytes on cluster boundaries (a size is rounded up to whole clusters).
// pf_cinsert: fresh zeroed clusters in front of the cluster at position (position = the file's
//   cluster count appends); the size grows by them; all or nothing; gives the clusters inserted.
// pf_cdelete: removes the clusters of [position, position + size); the size shrinks with them (a
//   run to the end cuts the size to position); gives the clusters removed.
// pf_divide: the file keeps [0, position); the second file, new, starts with the whole cluster
//   holding position and holds the rest (a partial cluster is copied for the first file).
// pf_combine: appends the second file's chain to the first, whose size is rounded up to a whole
//   cluster first; the second name goes.
int pf_cinsert(const char* path, uint32_t position, uint32_t size);
int pf_cdelete(const char* path, uint32_t position, uint32_t size);
int pf_divide(const char* path, const char* second, uint32_t position);
int pf_combine(const char* path, const char* second);
int pf_cinsert_w(const char16_t* path, uint32_t position, uint32_t size);
int pf_cdelete_w(const char16_t* path, uint32_t position, uint32_t size);
int pf_divide_w(const char16_t* path, const char16_t* second, uint32_t position);
int pf_combine_w(const char16_t* path, const char16_t* second);

// ---- platform side ---------------------------------------------------------------------------

// The one way a call reaches the library: runs job (which returns the result and sets err on
// failure) in the server task when one runs, else at once; records err for the calling task.
typedef int (*prf2_job_fn)(void* ctx, int* err);
int prf2_submit(prf2_job_fn fn, void* ctx);

// How calls are carried out: directly (the default) or handed to a server. The transport returns
// the job's result, or -1 when the hand-over failed; caller_id names the calling task (for
// pf_errnum), 0..PRF2_MAX_CALLERS-1.
enum { PRF2_MAX_CALLERS = 256 };
struct prf2_transport {
  int (*run)(prf2_job_fn fn, void* ctx, int* err);
  int (*caller_id)();
};
void prf2_set_transport(const prf2_transport* t);

// Forgets every drive, disk and open file (a fresh library, for tests and board resets).
void prf2_reset();

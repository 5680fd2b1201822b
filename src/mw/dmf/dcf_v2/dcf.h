// The DCF media-file implementation: names of new files, the per-drive index of the files under the
// DCF folders (bitmaps of used numbers and per-folder counts, never a list of names), its refresh task
// and the file operations. It is media-file implementation 0 and 2 (dmf.h); every command reaches it
// through dmf_dcf_func. Names, paths and patterns are UTF-16.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "src/storage/ff.h"
#include "src/mw/dmf/dmf.h"

constexpr int DCF_DRIVES = 5;
constexpr int DCF_TYPES = 4;
constexpr int DCF_OBJS = DCF_DRIVES * DCF_TYPES;
constexpr int DCF_FOLDERS = 900;   // folder numbers 100 to 999
constexpr int DCF_WORK = 200;      // characters of a work buffer (400 bytes)
constexpr int DCF_MAX_FILE_DIGITS = 5;
constexpr int DCF_BITMAP_MAX = (99999 + 7) / 8;
constexpr int DCF_RING = 16;
constexpr uint32_t DCF_INDEX_BASE = 0x40000000;

enum : int { DCF_IMAGE = 0, DCF_SOUND = 1, DCF_MOVIE = 2, DCF_ALL = 3 };

// Configuration flag bits.
enum : uint32_t {
  DCF_F_MKDIR = 1u << 0,
  DCF_F_WRAP_DIR = 1u << 1,
  DCF_F_LAST_PLUS_ONE = 1u << 2,
  DCF_F_KEEP_EMPTY = 1u << 3,
  DCF_F_ANY_SUFFIX = 1u << 5,
  DCF_F_EXACT_MOVIE_DIR = 1u << 6,
  DCF_F_KEEP_INDEX = 1u << 7,
  DCF_F_CUR_ID_FILE_ONLY = 1u << 9,
  DCF_F_DIR_PREFIX = 1u << 10,
  DCF_F_DATE_SORT = 1u << 11,
  DCF_F_CLEAN_DIRS = 1u << 12,
  DCF_F_KEEP_EMPTY2 = 1u << 13,
  DCF_F_LOCK_ALL_TYPES = 1u << 15,
  DCF_F_PFIX_MODE = 1u << 16,
};
constexpr uint32_t DCF_DEFAULT_FLAGS = 0x101b;

// State flag bits (command 0xBC000090).
enum : uint32_t { DCF_S_FAILED = 1, DCF_S_NO_DIR = 2, DCF_S_FULL = 4, DCF_S_INIT = 8 };

// MW_DMF_SET_CONFIG / MW_DMF_GET_CONFIG record, field by field as the application lays it out.
struct dcf_config_t {
  uint32_t flags;
  uint16_t max_file_num;
  uint16_t dir_slots;
  uint16_t max_dir_num;
  uint16_t min_dir_num;
  uint8_t policy;
  uint8_t file_pfix_mode;
};

// The caller's root parameters, pointer-sized words. Kind 0: root path (may be null), root name
// (null: "DCIM"), folder suffix, file prefix, a word the DCF does not read. Kind 2: root path, folder
// suffix (null: none), file prefix, an unread word, folder digits, file digits.
struct dcf_root_param_t {
  uintptr_t w[6];
};

struct dcf_root_cfg_t {
  int32_t kind, dir_digits, file_digits, root_type;
  char16_t root_path[64];
  char16_t dir_prefix[9];
  char16_t file_prefix[17];
  char16_t root_name[9];
};

// One cached folder: the bitmap of its used file numbers (number n is bit 0x80 >> ((n-1) % 8) of byte
// (n-1) / 8) and its counts. dir_index 0: the cache shows no folder.
struct dcf_dir_info_t {
  int32_t dir_index;
  int32_t bitmap_size;
  uint8_t* bitmap;
  int32_t last_index;
  int32_t locked;
  int32_t files;
  uint64_t size;
};
// Cache roles, each filled by two refresh modes: one loading a folder already counted (from the
// refresh task), one entering files from outside (counted too). Mode 2 counts without a cache.
// creation 1/3, navigation 4/9, previous 5/7, next 6/8, secondary 10/11. A secondary cache whose
// dir_index is -1 was looked for and no folder with room was found.
// The order is the one a removal looks for the first cache showing a folder in.
enum { DCF_C_CREATE = 0, DCF_C_NAV = 1, DCF_C_NEXT = 2, DCF_C_PREV = 3, DCF_C_SEC = 4, DCF_CACHES = 5 };

struct dcf_obj_t {
  int32_t id;
  uint8_t kind, root_type, group, split;
  uint16_t cur_flags, cur_locked;
  uint32_t cur_size;
  ID mtx;
  uint8_t dir_digits, file_digits;
  int32_t create_index, last_index, max_index, first_index;
  int32_t dirs, files, locked;
  uint64_t total_size;
  dcf_dir_info_t cache[DCF_CACHES];
  uint8_t bitmaps[DCF_CACHES][DCF_BITMAP_MAX];
  int32_t cur_file;
  uint16_t dir_count[DCF_FOLDERS];
  uint32_t ring_r, ring_w;
  int32_t ring[DCF_RING];
  char16_t root[DCF_WORK];
  char16_t dir_prefix[9];
  char16_t file_prefix[17];
  char16_t sep[2];
  bool in_use;
};

struct dcf_root_group_t {
  int32_t last_dir;
  int32_t last_movie;
  int32_t dir_cursor;
  uint8_t members[4];    // root types, 255 after the last
  uint8_t bitmap[113];   // bit 0x80 >> ((n-100) % 8) of byte (n-100) / 8 for folder n
};

// The date-sort database of a root: the dates in memory, the ids of each date in a file of its own
// (dcf_date.cpp).
constexpr int DSORT_DATES = 256;
enum : uint32_t { DSORT_E_WP = 0x10000, DSORT_E_UNUSABLE = 0x20000, DSORT_E_BITS = 0xff0000 };
struct dcf_dsort_t {
  int32_t table[DSORT_DATES];   // date codes ascending; -1 free (the first entry <= 0 ends the list)
  int32_t count, cur, pos;      // pos: byte offset into the current segment file, a multiple of 4
  FF_FILE* cached;              // the scan file while a scan runs
  uint8_t building;             // between the emptying before a scan and the build after it
  uint8_t bulk;                 // a whole date is being deleted: single removals leave it alone
  uint16_t folder_char;
  char16_t folder[12];   // "D:\MISC\D\"
};

struct dcf_drive_t {
  int32_t slot;
  dcf_obj_t* obj[DCF_TYPES];
  int32_t kind;
  dcf_root_cfg_t* cfg;
  uint32_t flags;   // bit 0: every file of a root type was deleted with flag bit 7 set
  dcf_root_group_t* groups;
  char16_t drive[3];
  dcf_dsort_t ds;
};

struct dcf_state_t {
  int32_t count;
  int32_t types[DCF_OBJS];
  dcf_drive_t* drives;
  dcf_obj_t* objs;
  int32_t cur_slot;
  uint32_t state;
  char16_t work[2][DCF_WORK];
  uint16_t dir_table[DCF_FOLDERS];
  char16_t dir_suffix[DCF_FOLDERS][9];
  dcf_config_t cfg;
  uint16_t dsort_drive;
  char16_t second[7];
  uint8_t cmdbuf[128];
  volatile uint8_t busy, abort;
  ID mtx;
  int mq;
  ID task;
  char16_t letters[DCF_DRIVES];
};
extern dcf_state_t* G_dcf;

// ---- index ----
inline int32_t dcf_index(int folder, int file) {
  return static_cast<int32_t>(DCF_INDEX_BASE | (static_cast<uint32_t>(folder) << 17) | static_cast<uint32_t>(file));
}
inline int dcf_folder_of(int32_t index) { return (static_cast<uint32_t>(index) >> 17) & 0x3ff; }
inline int dcf_file_of(int32_t index) { return static_cast<uint32_t>(index) & 0x1ffff; }
extern const int32_t dcf_pow10[9];

// ---- names and classification (dcf_names.cpp) ----
int dcfu_root_type_of(const char16_t* name);                // -1 when not classified
int dcfu_ext_class(const char16_t* name, bool allow_cor);   // 2 image, 3 sound, 1 movie, 0 other
int dcfu_root_type_by_ext4(const char16_t* name);           // the per-type table of four extensions
bool dcfu_is_secondary(const char16_t* name);
bool dcfu_is_split(dcf_obj_t* obj, const char16_t* name);
bool dcfu_is_thm(const char16_t* name);
bool dcfu_is_ifo(const char16_t* name);
int dcfu_container_kind(const char16_t* name);
bool dcfu_ext_syntax(const char16_t* ext);
// ".EXT" at dot becomes "_" + the secondary suffix + ".EXT" (the buffer has room).
void dcfu_to_secondary(char16_t* dot);
const char16_t* dcfu_base_of(const char16_t* path);              // after the last separator
const char16_t* dcfu_ext_of(const char16_t* name);               // after the last '.', null without one
int dcfu_prefix_len(const dcf_obj_t* obj);                       // the prefix characters a name carries
void dcfu_dir_path(dcf_obj_t* obj, int folder, char16_t* out);   // ends in the separator
void dcfu_make_file_name(dcf_obj_t* obj, int32_t index, const char16_t* ext, int32_t len, char16_t* out,
                         char16_t* dir_out);
void dcfu_make_search_pattern(dcf_obj_t* obj, int32_t index, char16_t* out, char16_t* dir_out);
// Whether a path lies in the folder the index gives its number (a bare name does): the companions of
// an index are walked there, so a same-numbered file in a folder of another suffix is not the index's.
bool dcfu_in_index_folder(dcf_obj_t* obj, int32_t index, const char16_t* path);
int32_t dcfu_fn_to_index(const char16_t* name, int dir_digits, int file_digits);
int dcfu_check_index(int root_type, int32_t index);
bool dcfu_index_valid(const dcf_obj_t* obj, int32_t index);
int dcfu_check_dir_name(dcf_obj_t* obj, const char16_t* name, int* number);
int dcfu_check_dir_name_exact(dcf_obj_t* obj, const char16_t* name);

// ---- objects (dcf_obj.cpp) ----
int dmf_dcf_init(int32_t* id);
int dmf_dcf_create(const dmf_instance_req_t* req);
dcf_drive_t* dcf_active_drive();         // null when no current drive or no FAT medium
dcf_obj_t* dcf_get_obj(int root_type);   // on the active drive
dcf_obj_t* dcf_numbering_obj(dcf_drive_t* d, int root_type);
dcf_obj_t* dcf_partner(dcf_drive_t* d, dcf_obj_t* obj, int name_type);
dcf_root_group_t* dcf_group_of(dcf_drive_t* d, dcf_obj_t* obj);
void dcf_lock(dcf_obj_t* obj);
void dcf_unlock(dcf_obj_t* obj);
void dcf_wait_refresh();
void dcfu_snd_message(int root_type, uint32_t type);

// ---- refresh and scan (dcf_refresh.cpp) ----
int dmf_dcf_set_root(const char16_t* drive, int wait);
int dcf_refresh_dir_info(dcf_obj_t* obj, int folder, int mode, int wait);
int dcf_scan_dir(dcf_drive_t* d, dcf_obj_t* obj, int folder, int mode);
// A directory entry as the scan reads it (short names for names of 8.3 form): its name and file
// number, -1 when it is no DCF file of the object's naming.
struct FF_DTA;
int dcf_entry_number(const dcf_obj_t* obj, const FF_DTA& dta, char16_t* name);
bool dcf_group_has_type(const dcf_root_group_t* g, int root_type);
void dcf_refresh_root_thread(VP_INT);
void dcf_group_bitmap_set(dcf_root_group_t* g, int folder, bool on);
bool dcf_group_bitmap_has(const dcf_root_group_t* g, int folder);

// ---- elements (dcf_ele.cpp) ----
struct dcf_ele_info_t {
  uint8_t parts;
  uint8_t thumb;
  uint8_t info;
  uint8_t secondary;
  uint32_t locked;
  uint32_t size;
};
void dcf_cache_clear(dcf_dir_info_t* c, int folder);
int dcf_cache_of_mode(int mode);   // the cache a refresh mode fills, -1 for none
bool dcf_mode_loads(int mode);     // the folder is counted already: only the cache is filled
void dcf_cache_copy(dcf_dir_info_t* dst, const dcf_dir_info_t* src);
dcf_dir_info_t* dcf_cache_showing(dcf_obj_t* obj, int folder, int skip = -1);
bool dcf_cache_has(const dcf_dir_info_t* c, int file);
void dcf_cache_set(dcf_dir_info_t* c, int file, bool on);
int dcfu_add_ele(dcf_obj_t* obj, int32_t index, uint8_t mode, uint64_t size, int cache_mode);
// The cache mode for a file entered from outside a refresh: 3 when the creation cache shows its
// folder, 9 when the navigation cache does, else 0 (counted, no cache).
int dcfu_outside_mode(const dcf_obj_t* obj, int32_t index);
// *bring: a folder the creation cache is to show once the removal is done in every object that
// counts the file (the new creation index lies there), else left as it was.
int del_dcf_ele(dcf_obj_t* obj, int32_t index, const char16_t* name, uint64_t size, int* bring);
// The folder the ring naming is freeing a name in, to give it at once: emptied meanwhile, it is not
// handed to the operation manager for removal (-1: none).
extern int g_dcf_folder_in_use;
int dcfu_add_size(dcf_obj_t* obj, int32_t index, uint64_t size);
int dcfu_sub_size(dcf_obj_t* obj, int32_t index, uint64_t size);
int dcfu_set_ele_mode(dcf_obj_t* obj, int32_t index, int mode);
int get_ele_info(dcf_obj_t* obj, dcf_ele_info_t* info, int32_t index, char16_t* name, int32_t len);
// The information of a file by its name (folder and number from the name, the main file of its
// extension): 0, or -1 for a name that is no DCF name of the object.
int check_dcf_ele_by_fn(dcf_obj_t* obj, const char16_t* name, dcf_ele_info_t* info);
// The file number of the n-th file (from 1) of the navigation folder, -1 when it holds fewer.
int32_t dcfu_nth_in_dir(dcf_obj_t* obj, int n);
int dcfu_first_ele(dcf_obj_t* obj, dcf_ele_info_t* info, char16_t* name, int32_t len);
int32_t dcfu_get_next_index(dcf_obj_t* obj, int32_t index);
int32_t dcfu_get_prev_index(dcf_obj_t* obj, int32_t index);
int32_t dcfu_set_cur_ele(dcf_obj_t* obj, int32_t index);
int32_t dcfu_get_ele_pos(dcf_obj_t* obj, int32_t index);
bool dcf_ele_present(dcf_obj_t* obj, int32_t index);
int dcfu_ring_push(dcf_obj_t* obj, int32_t index);
int dcfu_ring_remove(dcf_obj_t* obj, int32_t index);
int dcfu_ring_settle(dcf_obj_t* obj, dcf_obj_t* partner);
void dcf_obj_reset(dcf_obj_t* obj, bool keep_create);

// ---- numbering (dcf_num.cpp) ----
int dcfu_create_obj_dir(dcf_drive_t* d, dcf_obj_t* obj, int32_t index);
int32_t dcfu_new_file_index(dcf_drive_t* d, dcf_obj_t* obj);
int32_t dcfu_next_dir(dcf_drive_t* d, dcf_obj_t* obj, int* folder);
int32_t get_last_file_index(const dcf_dir_info_t* c);
int dcf_load_create_cache(dcf_drive_t* d, dcf_obj_t* obj, int folder);

// ---- file operations (dcf_ops.cpp) ----
int dcf_del_file(int vrtype, const char16_t* name);
int dcf_del_file_at_real_root(int root_type, const char16_t* name, int32_t index, uint64_t size);
int dmf_dcf_del_obj(int vrtype, const char16_t* name, int check);
int dcf_del_all_object(int vrtype, uint32_t flags);
int dcf_set_file_mode(int vrtype, const char16_t* name, int mode);
int dmf_dcf_set_all_file_mode(int vrtype, int mode);
int dcf_copy_move(int vrtype, const char16_t* src, const char16_t* dst, bool move);
int dcf_merge(int vrtype, const char16_t* first, const char16_t* second);
int dcf_add_obj(int vrtype, const char16_t* name);

// ---- date-sort database (dcf_date.cpp) ----
// Every operation answers -1 while an error bit of the drive's flags (bits 16-23) is set.
inline int32_t dsort_code(int year, int month, int day) {
  return (((year - 1980) % 128) << 9) | ((month & 15) << 5) | (day & 31);
}
int init_date_sort_file(dcf_drive_t* d, uint16_t drive_letter);
int date_sort_add_scanned(dcf_drive_t* d, int32_t id, int32_t code);
int date_sort_build(dcf_drive_t* d);
int insert_to_date_seg(dcf_drive_t* d, int32_t id, int year, int month, int day);
int delete_from_data_seg(dcf_drive_t* d, int32_t id, const char16_t* path);
int delete_files_in_one_date_seg_fdate(dcf_drive_t* d, dcf_obj_t* obj, int32_t code);
int date_seg_set_cur(dcf_drive_t* d, int year, int month, int day);
int date_seg_get_cur(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day);
int date_seg_next(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day);
int date_seg_prev(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day);
int date_seg_first(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day);
int date_seg_last(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day);
int date_seg_amount(dcf_drive_t* d);
int date_seg_pos(dcf_drive_t* d, int year, int month, int day);
int32_t date_seg_first_file(dcf_drive_t* d);
int32_t date_seg_last_file(dcf_drive_t* d);
int32_t date_seg_next_file(dcf_drive_t* d);
int32_t date_seg_prev_file(dcf_drive_t* d);
int32_t get_curr_file_date_seg(dcf_drive_t* d);
int date_seg_set_cur_file(dcf_drive_t* d, int32_t id, const char16_t* path);
int get_file_pos_date_seg(dcf_drive_t* d, int32_t id);
int date_seg_is_first_file(dcf_drive_t* d, int32_t id);
int date_seg_is_last_file(dcf_drive_t* d, int32_t id);
// The segment file of a date code ("D:\MISC\D\16721.DBX"), with an optional suffix before ".DBX".
// The ids of all dates as one sequence: dates in table order, ids in file order, round from the last
// to the first; no media-file command uses them.
int32_t get_first_file_date_seg(dcf_drive_t* d);
int32_t get_last_file_date_seg(dcf_drive_t* d);
int32_t get_next_file_date_seg(dcf_drive_t* d);
int32_t get_prev_file_date_seg(dcf_drive_t* d);
int date_seg_is_first_overall(dcf_drive_t* d, int32_t id);
int date_seg_is_last_overall(dcf_drive_t* d, int32_t id);
int date_seg_global_pos(dcf_drive_t* d);   // the current id's place over all dates
// Every date of the active drive's root and its ids, then the current, next, previous, last and first
// id, through the debug print.
void date_sort_dump();
void dsort_seg_path(const dcf_dsort_t* ds, int32_t code, const char16_t* suffix, char16_t* out);

// ---- commands (dcf_cmd.cpp) ----
int32_t dmf_dcf_func(mw_cmd_t cmd, uintptr_t arg);

// The media-file manager (command byte 0xBC): one dispatcher over up to three implementations, a
// table of instances binding a drive and a kind of media (vrtype: 0 images, 1 sounds, 2 movies, 3
// all) to an implementation, and a per-kind map saying which implementation (or none) serves it.
// The public QMP_dmf_ calls and the internal dmf_ calls are thin per-kind wrappers over it. Argument
// records are consecutive pointer-sized words; names are UTF-16.
#pragma once

#include <cstdint>

#include "src/mw/mw.h"

// Six operations: init (id word, may be rewritten), create_instance, three spares, func.
struct dmf_impl_ops_t {
  int (*init)(int32_t* id);
  int (*create_instance)(const void* req);
  int (*spare[3])(uintptr_t a, uintptr_t b);
  int32_t (*func)(mw_cmd_t cmd, uintptr_t arg);
};

struct dmf_instance_req_t {
  uint16_t drive;
  int32_t vrtype;
  int32_t impl;
  const void* config;
};

struct dmf_instance_t {
  uint16_t drive;
  int32_t vrtype;
  int32_t impl;
};

constexpr int DMF_IMPLS = 3;
constexpr int DMF_INSTANCES = 20;

enum : mw_cmd_t {
  MW_DMF_REGISTER = 0xBC000001,
  MW_DMF_CREATE_INSTANCE = 0xBC000002,
  MW_DMF_GET_IMPL = 0xBC000004,
  MW_DMF_SET_CUR_FILE = 0xBC000010,
  MW_DMF_GET_CUR_FILE = 0xBC000011,
  MW_DMF_GET_NEXT_FILE = 0xBC000012,
  MW_DMF_GET_PREV_FILE = 0xBC000013,
  MW_DMF_GET_FIRST_FILE = 0xBC000014,
  MW_DMF_GET_LAST_FILE = 0xBC000015,
  MW_DMF_IS_FIRST_FILE = 0xBC000016,
  MW_DMF_IS_LAST_FILE = 0xBC000017,
  MW_DMF_SET_FILE_MODE = 0xBC000018,
  MW_DMF_GET_FILE_MODE = 0xBC000019,
  MW_DMF_GET_FILE_SIZE = 0xBC00001A,
  MW_DMF_GET_FILE_POS = 0xBC00001B,
  MW_DMF_DEL_FILE = 0xBC00001C,
  MW_DMF_GET_FILE_AMOUNT = 0xBC00001D,
  MW_DMF_GET_TOTAL_FSIZE = 0xBC00001E,
  MW_DMF_GET_TOTAL_FMODE = 0xBC00001F,
  MW_DMF_DEL_ALL_FILES = 0xBC000020,
  MW_DMF_CREATE_FILE = 0xBC000021,
  MW_DMF_COPY_FILE = 0xBC000022,
  MW_DMF_MOV_FILE = 0xBC000023,
  MW_DMF_MERGE_FILE = 0xBC000024,
  MW_DMF_MOD_FILENAME = 0xBC000025,
  MW_DMF_CREATE_COR_FILE = 0xBC000026,
  MW_DMF_GET_COR_FILE = 0xBC000027,
  MW_DMF_GET_TMP_FILE = 0xBC000028,
  MW_DMF_CHECK_TMP_FILE = 0xBC000029,
  MW_DMF_GET_SPLIT_FILE = 0xBC00002A,
  MW_DMF_GET_SEGMENT_NUM = 0xBC00002B,
  MW_DMF_SET_CUR_ID = 0xBC00002C,
  MW_DMF_GET_CUR_ID = 0xBC00002D,
  MW_DMF_ADD_OBJ = 0xBC00002E,
  MW_DMF_DEL_OBJ = 0xBC00002F,
  MW_DMF_DEL_ALL_OBJECT = 0xBC000030,
  MW_DMF_SET_ROOT = 0xBC000031,
  MW_DMF_SET_CONFIG = 0xBC000034,
  MW_DMF_GET_CONFIG = 0xBC000035,
  MW_DMF_SET_ALL_FILE_MODE = 0xBC000036,
  MW_DMF_SET_DATE_SORT_MODE = 0xBC000040,
  MW_DMF_SET_CUR_DATE_SEG = 0xBC000041,
  MW_DMF_GET_CUR_DATE_SEG = 0xBC000042,
  MW_DMF_GET_NEXT_DATE_SEG = 0xBC000043,
  MW_DMF_GET_PREV_DATE_SEG = 0xBC000044,
  MW_DMF_GET_FIRST_DATE_SEG = 0xBC000045,
  MW_DMF_GET_LAST_DATE_SEG = 0xBC000046,
  MW_DMF_GET_DATE_SEG_POS = 0xBC000047,
  MW_DMF_GET_DATE_SEG_AMOUNT = 0xBC000048,
  MW_DMF_SET_CUR_FILE_DATE_SEG = 0xBC000049,
  MW_DMF_GET_CUR_FILE_DATE_SEG = 0xBC00004A,
  MW_DMF_GET_NEXT_FILE_DATE_SEG = 0xBC00004B,
  MW_DMF_GET_PREV_FILE_DATE_SEG = 0xBC00004C,
  MW_DMF_GET_FIRST_FILE_DATE_SEG = 0xBC00004D,
  MW_DMF_GET_LAST_FILE_DATE_SEG = 0xBC00004E,
  MW_DMF_IS_FIRST_FILE_DATE_SEG = 0xBC00004F,
  MW_DMF_IS_LAST_FILE_DATE_SEG = 0xBC000050,
  MW_DMF_GET_FILE_POS_DATE_SEG = 0xBC000051,
  MW_DMF_DEL_DIR = 0xBC000052,
  MW_DMF_UPDATE_FSIZE = 0xBC00005A,
  MW_DMF_DEL_DATE_SEG_FILES = 0xBC00005B,
  MW_DMF_DEL_ALL_DATE_SEG = 0xBC00005C,
  MW_DMF_DEL_DATE_SEG = 0xBC00005D,
  MW_DMF_REFRESH = 0xBC00005E,
  MW_DMF_MODIFY_FILE = 0xBC000060,
  MW_DMF_SET_INTERNAL_STORAGE = 0xBC000061,
  MW_DMF_SET_MAKER_ID = 0xBC000062,
  MW_DMF_SET_MAKER_CODE = 0xBC000063,
  MW_DMF_GET_MAKER_ID = 0xBC000064,
  MW_DMF_GET_MAKER_CODE = 0xBC000065,
  MW_DMF_DIVIDE_FILE = 0xBC000068,
  MW_DMF_GET_THUMB_BLOCKINFO = 0xBC000069,
  MW_DMF_GET_FIRST_DIR = 0xBC000070,
  MW_DMF_GET_NEXT_DIR = 0xBC000071,
  MW_DMF_GET_PREV_DIR = 0xBC000072,
  MW_DMF_GET_LAST_DIR = 0xBC000073,
  MW_DMF_GET_CUR_DIR = 0xBC000074,
  MW_DMF_SET_CUR_DIR = 0xBC000075,
  MW_DMF_GET_DIR_AMOUNT = 0xBC000076,
  MW_DMF_CHECK_CHAPTER = 0xBC000081,
  MW_DMF_STATE = 0xBC000090,
};

// The entry (mw_dmf_func in the middleware's tables) and direct registration.
int32_t mw_dmf_cmd(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int32_t mw_dmf_register(const dmf_impl_ops_t* rec, int32_t* id);
int QMP_config_dmf(int32_t stype, int32_t vrtype, const void* config);
int dmf_set_root_all(const char16_t* drive);

// Public calls.
int QMP_dmf_get_first_file(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_last_file(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_next_file(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_prev_file(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_cur_file(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_set_cur_file(int32_t vrtype, const char16_t* name);
int QMP_dmf_get_file_amount(int32_t vrtype);
int QMP_dmf_get_file_size(int32_t vrtype, const char16_t* name, uint32_t* out);
int QMP_dmf_get_file_mode(int32_t vrtype, const char16_t* name, uint32_t* out);
int QMP_dmf_set_file_mode(int32_t vrtype, const char16_t* name, int32_t mode);
int QMP_dmf_del_file(int32_t vrtype, const char16_t* name);
int QMP_dmf_copy_file(int32_t vrtype, const char16_t* src, const char16_t* dst);
int QMP_dmf_mov_file(int32_t vrtype, const char16_t* src, const char16_t* dst);
int QMP_dmf_get_cur_id(int32_t vrtype);
int QMP_dmf_set_cur_id(int32_t vrtype, int32_t id);
int QMP_dmf_set_date_sort_mode(int32_t mode, uint32_t drive_letter);
// First and last tests, the 0-based position and totals of a kind.
int QMP_dmf_is_first_file(int32_t vrtype, const char16_t* name);
int QMP_dmf_is_last_file(int32_t vrtype, const char16_t* name);
int QMP_dmf_get_file_pos(int32_t vrtype, const char16_t* name);
int QMP_dmf_get_total_fsize(int32_t vrtype, uint64_t* out);
int QMP_dmf_get_total_fmode(int32_t vrtype, uint32_t* out);
int QMP_dmf_set_all_file_mode(int32_t vrtype, int32_t mode);
int QMP_dmf_del_dir(int32_t vrtype, const char16_t* dir);
int QMP_dmf_del_all_files(int32_t vrtype, uint32_t a, uint32_t b);
int QMP_dmf_update_fsize(int32_t vrtype);
// Chapters (split parts) and corresponding files.
int QMP_dmf_get_chapter_file(int32_t vrtype, const char16_t* ref, char16_t* out, int32_t len, int32_t part);
int QMP_dmf_check_chapter(int32_t vrtype, const char16_t* name);
int QMP_dmf_get_cor_file(int32_t vrtype, int32_t type, const char16_t* name, char16_t* out, int32_t len);
int QMP_dmf_check_cor_file(int32_t vrtype, int32_t type, const char16_t* name, char16_t* out, int32_t e);
// Served by implementation 1 only.
int QMP_dmf_set_internal_storage(int32_t vrtype, uint32_t value);
int QMP_dmf_set_maker_id(int32_t vrtype, uint32_t value);
int QMP_dmf_set_maker_code(int32_t vrtype, uint32_t value);
int QMP_dmf_get_maker_id(int32_t vrtype, const uint16_t* value);
int QMP_dmf_get_maker_code(int32_t vrtype, const uint16_t* value);
// Date segments and the files in date order.
int QMP_dmf_set_cur_date_seg(int32_t vrtype, int32_t year, int32_t month, int32_t day);
int QMP_dmf_get_cur_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day);
int QMP_dmf_get_next_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day);
int QMP_dmf_get_prev_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day);
int QMP_dmf_get_first_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day);
int QMP_dmf_get_last_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day);
int QMP_dmf_get_date_seg_pos(int32_t vrtype, int32_t year, int32_t month, int32_t day);
int QMP_dmf_get_date_seg_amount(int32_t vrtype, int32_t* out);
int QMP_dmf_get_first_file_date_seg(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_next_file_date_seg(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_prev_file_date_seg(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_cur_file_date_seg(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_last_file_date_seg(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_set_cur_file_date_seg(int32_t vrtype, const char16_t* name);
int QMP_dmf_is_first_file_date_seg(int32_t vrtype, const char16_t* name);
int QMP_dmf_is_last_file_date_seg(int32_t vrtype, const char16_t* name);
int QMP_dmf_get_file_pos_date_seg(int32_t vrtype, const char16_t* name);
int QMP_dmf_del_date_seg_files(int32_t vrtype, uint32_t a, uint32_t b, uint32_t c);
// Directories of a kind.
int QMP_dmf_get_first_dir(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_next_dir(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_prev_dir(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_last_dir(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_get_cur_dir(int32_t vrtype, char16_t* out, int32_t len);
int QMP_dmf_set_cur_dir(int32_t vrtype, char16_t* path);
int QMP_dmf_get_dir_amount(int32_t vrtype);

// Internal calls.
int dmf_create_file(int32_t vrtype, const char16_t* ext, char16_t* out, int32_t len, int32_t kind);
int dmf_merge_file(int32_t vrtype, const char16_t* a, const char16_t* b);
int dmf_add_obj(int32_t vrtype, const char16_t* name);
int dmf_del_obj(int32_t vrtype, const char16_t* name, int32_t c, int32_t d);
int dmf_get_tmp_file(char16_t* out, int32_t len, const char16_t* ref);
int dmf_check_tmp_file(char16_t* out, int32_t len, const char16_t* ref);
// The temporary index a recording of the movie creates: dmf_get_tmp_file's name (the movie's name
// with ".IDX"). Without a media-file manager for movies there is no such name, and out holds the
// movie's own name, from which the index store derives one of its own.
void dmf_recording_index_name(const char16_t* movie, char16_t* out, int32_t len);
// The index an interrupted recording of the movie left: the one dmf_check_tmp_file finds beside it
// (also the older form, first base character 'U'), else dmf_recording_index_name's.
void dmf_left_index_name(const char16_t* movie, char16_t* out, int32_t len);
int dmf_get_segment_num(int32_t vrtype, const char16_t* name);
// Part k of a split recording (0 the reference itself); out empty and -1 past its parts.
int dmf_get_split_file(int32_t vrtype, const char16_t* ref, char16_t* out, int32_t len, int32_t part);
int dmf_del_all_object(int32_t vrtype, uint32_t x);
int dmf_del_all_date_seg(int32_t vrtype);
int dmf_del_date_seg(int32_t vrtype, uint32_t segment);
int dmf_divide_file(int32_t vrtype, uintptr_t a, uintptr_t b);
int dmf_modify_file(int32_t vrtype, uintptr_t a, uintptr_t b, uintptr_t c);
int dmf_get_thumb_blockinfo(int32_t vrtype, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);

// State visible to tests.
extern int32_t dmf_vrtype_map[4];
extern int32_t dmf_instance_count;
extern dmf_instance_t dmf_instances[DMF_INSTANCES];

// "t dmf" at the console.
void dmf_tcmd_init();
void tplist_tcmd_init();   // "t plist"
struct quvsh_env;
// A console command on the media of D: (set up first), run with the task's file names in UTF-16.
int dmf_console_wide(quvsh_env* env, int argc, char** argv, const char* who, int (*run)(quvsh_env*, int, char**));

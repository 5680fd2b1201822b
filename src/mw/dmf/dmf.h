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
  MW_DMF_DEL_DIR = 0xBC000052,
  MW_DMF_UPDATE_FSIZE = 0xBC00005A,
  MW_DMF_REFRESH = 0xBC00005E,
  MW_DMF_SET_INTERNAL_STORAGE = 0xBC000061,
  MW_DMF_GET_FIRST_DIR = 0xBC000070,
  MW_DMF_GET_DIR_AMOUNT = 0xBC000076,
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

// Internal calls.
int dmf_create_file(int32_t vrtype, const char16_t* ext, char16_t* out, int32_t len, int32_t kind);
int dmf_merge_file(int32_t vrtype, const char16_t* a, const char16_t* b);
int dmf_add_obj(int32_t vrtype, const char16_t* name);
int dmf_del_obj(int32_t vrtype, const char16_t* name, int32_t c, int32_t d);
int dmf_get_tmp_file(char16_t* out, int32_t len, const char16_t* ref);
int dmf_check_tmp_file(char16_t* out, int32_t len, const char16_t* ref);
int dmf_get_segment_num(int32_t vrtype, const char16_t* name);
// Part k of a split recording (0 the reference itself); out empty and -1 past its parts.
int dmf_get_split_file(int32_t vrtype, const char16_t* ref, char16_t* out, int32_t len, int32_t part);

// State visible to tests.
extern int32_t dmf_vrtype_map[4];
extern int32_t dmf_instance_count;
extern dmf_instance_t dmf_instances[DMF_INSTANCES];

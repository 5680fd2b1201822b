// The editor module (command byte 0xBB): one editor implementation with a table of five instances,
// each bound to an editor format of the format registry (the ISO, EXIF and AVI editors), with its
// edit list and marks. Quick commands (marks, the edit list, maker data) run in the caller's task;
// the long ones (divide, crop, merge, partial delete, recovery, orientation) are queued to the task
// "quvo Movie Editor", which runs them one at a time and reports each result as a message word of
// the class 0x4009xxxx.
#pragma once

#include <cstdint>

#include "src/mw/mw.h"

struct mw_format_ops_t;

// The implementation record: seven operations in this order.
struct mw_editor_ops_t {
  int (*init)();
  int (*create)(const mw_format_ops_t* fmt, uint32_t with_marks);
  int (*release)(int32_t handle);
  int (*set)(int32_t handle, uintptr_t arg);
  int (*get)(int32_t handle, uintptr_t arg);
  int (*func)(int32_t handle, uint32_t cmd, uintptr_t arg);
  int (*reserved)();
};

// Registry commands, the quick commands and the queued ones.
enum : uint32_t {
  MW_EDITOR_REGISTER = 0xBB000001,
  MW_EDITOR_CREATE = 0xBB000002,
  MW_EDITOR_RELEASE = 0xBB000003,
  MW_EDITOR_SET = 0xBB000004,
  MW_EDITOR_GET = 0xBB000005,
  MW_EDITOR_RESERVED = 0xBB000006,
  MW_EDITOR_SET_MARK_A = 0xBB000007,
  MW_EDITOR_SET_MARK_B = 0xBB000008,
  MW_EDITOR_ADD_EDIT_LIST = 0xBB000011,
  MW_EDITOR_CLEAN_EDIT_LIST = 0xBB000012,
  MW_EDITOR_ADD_MAKER_DATA = 0xBB000013,
  MW_EDITOR_SET_MARK_INFO = 0xBB000014,
  MW_EDITOR_CHECK_EDIT_LIST = 0xBB000015,
  MW_EDITOR_SET_INDEX_ID = 0xBB000016,
  MW_EDITOR_DIVIDE_TO_TWO_NEW_FILES = 0xBB000021,
  MW_EDITOR_DIVIDE = 0xBB000022,
  MW_EDITOR_CROP = 0xBB000023,
  MW_EDITOR_CROP_TO_NEW_FILE = 0xBB000024,
  MW_EDITOR_MERGE = 0xBB000025,
  MW_EDITOR_MERGE_TO_NEW_FILE = 0xBB000026,
  MW_EDITOR_RECOVER = 0xBB000027,
  MW_EDITOR_DROP_FILE = 0xBB000028,
  MW_EDITOR_PARTIAL_DELETE = 0xBB000029,
  MW_EDITOR_PARTIAL_DELETE_TO_NEW_FILE = 0xBB00002A,
  MW_EDITOR_SET_ORIENTATION = 0xBB000030,
  // Added to a queued command: the caller returns only once the task has handled it.
  MW_EDITOR_SYNC = 0x00010000,
};

// The sub-commands an editor format's process takes.
enum : uint32_t {
  EDT_OP_UPDATE_THUMBNAIL = 3,
  EDT_OP_DIVIDE = 17,
  EDT_OP_CROP = 18,
  EDT_OP_PARTIAL_DELETE = 19,
  EDT_OP_MERGE = 20,
  EDT_OP_RECOVER = 21,
  EDT_OP_DROP_FILE = 22,
  EDT_OP_ADD_MAKER_DATA = 23,
  EDT_OP_SET_ORIENTATION = 24,
};

// Message words posted to the application.
enum : hmsg_code_t {
  EDT_MSG_DONE = 0x40090000,
  EDT_MSG_FAILED = 0x40090001,
  EDT_MSG_LIST_FULL = 0x40090002,
  EDT_MSG_NO_SPACE = 0x40090003,
  EDT_MSG_NOT_SUPPORTED = 0x40090004,
  EDT_MSG_BAD_MARKS = 0x40090005,
  EDT_MSG_VIDEO_DIFFERS = 0x40090006,
  EDT_MSG_AUDIO_DIFFERS = 0x40090007,
};

constexpr int EDT_INSTANCES = 5;
constexpr int EDT_MARK_SLOTS = 2;
constexpr int EDT_LIST_ENTRIES = 2;
constexpr int EDT_NAME_UNITS = 64;   // 63 characters and the terminator

struct edt_mark_info_t {
  uint8_t used;
  uint8_t v8;
  uint16_t v16;
  uint32_t v32[3];
};

struct edt_instance_t {
  uint8_t index;
  uint8_t used;
  uint8_t mark_slot;
  uint8_t index_id;
  const mw_format_ops_t* fmt;
  int32_t list_count;
  char16_t (*list)[EDT_NAME_UNITS];
  uintptr_t list_block;
  uint32_t stream_id;
  uint32_t stream_id2;
  char16_t format_name[8];
  uint32_t mark_a, mark_b;   // 90 kHz ticks
  edt_mark_info_t* mark_info;
  int32_t last_result;   // of the last queued operation that reached the format (the console shows it)
};

struct edt_task_ctrl_t {
  ID task, flag;
  int mq;
  uint8_t running;
  uint8_t max_instances, mark_slots, list_capacity;
  edt_instance_t* instances;
  edt_mark_info_t* marks;
};

// The argument of the thumbnail update (sub-command 3): the picture-encode object holding the coded
// JPEG (its second frame after the read position, as the picture encoder leaves a main picture and
// its thumbnail), the bounds of its ring (the last byte's address + 1) and the thumbnail's size.
struct edt_thumb_src_t {
  int32_t obj;
  uint32_t base, limit;
  uint16_t width, height;
};

// The argument of MW_EDITOR_ADD_EDIT_LIST.
struct edt_list_add_t {
  const char16_t* name;
  uint32_t stream_id;
  uint32_t stream_id2;
};

int32_t mw_editor_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
int mw_editor_create(const mw_format_ops_t* fmt, uint32_t with_marks);
int mw_editor_release(int32_t handle);
int mw_editor_set(int32_t handle, uintptr_t arg);
int mw_editor_get(int32_t handle, uintptr_t arg);
int mw_editor_command(int32_t handle, uint32_t cmd, uintptr_t arg);
int mw_editor_reserved();

// The editor implementation registered at middleware start.
extern const mw_editor_ops_t mw_editor_core_rec;

// What the editor formats read of an instance (null for a handle that is not in use).
edt_instance_t* edtmgr_instance(int32_t handle);
// The task's control record (tests and reports).
const edt_task_ctrl_t* edtmgr_ctrl();
// Posts the word for an operation's result and empties the instance's edit list.
void edtmgr_post_result(int result, edt_instance_t* inst);

// Drops a movie as the editor formats' drop does: its recording's index (when one was left), the
// file and its entry in the media-file database, then the active slot's file system is flushed.
// who and task name the caller in the messages. 0 or -1.
int edtmgr_drop_movie(const char16_t* name, uint8_t index_id, const char* who, const char* task);

// The middleware's movie recovery, as the application runs it at start and "t editor recover" runs
// it at the console: when the index store holds an interrupted recording, the database's last movie
// goes to its editor's recover command (the stream id is the file stream the editor uses). 0 when
// it was rebuilt; 1 when there was nothing to recover; -1 when it could not be rebuilt.
int mw_movie_recover(int32_t stream_id, char16_t* name, int32_t units);
// Registers "t editor" with the shell.
void edt_tcmd_init();

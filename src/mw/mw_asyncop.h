// The asynchronous operation manager: long file operations (copy, move, delete, format, clean a
// folder, power-off preparation, ...) queued by the application and the media-file manager, carried
// out one at a time by the task "Async Operation Manager" and reported through the host-message
// callback: 0x40060000 finished, 0x40060001 failed. mw_asyncop_init and mw_async_op_cmd are declared
// in mw_neighbours.h, where the core and the media-file manager find them.
#pragma once

#include <cstdint>

#include "mw.h"

enum : uint32_t {
  MW_AOP_COPY = 0x07000001,
  MW_AOP_MOVE = 0x07000002,
  MW_AOP_DELETE = 0x07000003,
  MW_AOP_DELETE_EACH = 0x07000004,
  MW_AOP_DELETE_ALL = 0x07000005,
  MW_AOP_FORMAT = 0x07000006,
  MW_AOP_DPOF_9 = 0x07000007,
  MW_AOP_DPOF_8 = 0x07000008,
  MW_AOP_FILE_MODE = 0x07000009,
  MW_AOP_PLAYLIST = 0x0700000A,
  MW_AOP_DBOS_19 = 0x0700000B,
  MW_AOP_DBOS_18 = 0x0700000C,
  MW_AOP_DBOS_17 = 0x0700000D,
  MW_AOP_FW_UPDATE = 0x0700000E,
  MW_AOP_POWER_OFF = 0x0700000F,
  MW_AOP_RMDIR = 0x07000010,
  MW_AOP_DEL_SEGMENT = 0x07000011,
  MW_AOP_CLEAN_DIR = 0x07000012,
};

constexpr uint32_t MW_HMSG_OP_DONE = 0x40060000;
constexpr uint32_t MW_HMSG_OP_FAILED = 0x40060001;

// 400 slots of two names of 200 units: 199 characters and the terminator.
constexpr int MW_AOP_SLOTS = 400;
constexpr int MW_AOP_NAME = 200;

// Argument records of the operations that take one (names are UTF-16).
struct mw_aop_dpof_t {   // 0x07000007 (a, b and flag used) and 0x07000008 (flag used)
  char16_t name[MW_AOP_NAME];
  uint32_t a, b, flag;
};
struct mw_aop_filemode_t {   // 0x07000009: media types 0-3 go to the media-file manager
  int32_t type;
  const char16_t* name;
  int32_t mode;
};
struct mw_aop_names_t {   // 0x0700000A
  char16_t first[MW_AOP_NAME];
  char16_t second[MW_AOP_NAME];
  uint32_t word;
};
struct mw_aop_clean_t {   // 0x07000012
  const char16_t* dir;
  const char16_t* pattern;
};

// Operations queued and not yet finished by the task (the one it is working on included).
int mw_async_op_pending();
// The slots in use.
int mw_async_op_slots_used();

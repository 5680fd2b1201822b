// The index registry (command byte 0xB4): up to three index implementations, found by the order of
// their registration, and the commands the registry does not handle itself fanned out to all of them;
// and the small pool of index contexts of the recorder's mux manager.
#pragma once

#include <cstdint>

#include "mw.h"

// Nine operations in this order; set and get take (context, command, value or answer address).
struct mw_index_ops_t {
  int (*init)();
  int (*set)(void* ctx, uint32_t cmd, uintptr_t value);
  int (*get)(void* ctx, uint32_t cmd, uintptr_t answer);
  int (*open)(void* ctx, const char16_t* name, uint32_t size);
  int (*close)(void* ctx);
  int (*read)(void* ctx, uint32_t pos, uint32_t size, void* buf);
  int (*write)(void* ctx, uint32_t pos, uint32_t size, const void* buf);
  int (*sync)(void* ctx);
  int (*func)(uint32_t cmd, uintptr_t arg);
};
constexpr int MW_INDEX_MAX = 3;

// set command of the temporary index: with value 1 the instance's next close keeps its file on the
// card (an unfinished rebuild, for a later run) while it frees the instance all the same.
constexpr uint32_t MW_INDEX_KEEP_STORE = 0x3000001;

// An index context: the caller's word, then the implementation's instance (null while none is open).
struct ctx_index_t {
  uintptr_t word;
  void* instance;
};

int32_t mw_index_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
// How many index implementations are registered (their ids run from 0).
int32_t mw_index_count();
ctx_index_t* mw_index_get_context();
int mw_index_rel_context(ctx_index_t* ctx);

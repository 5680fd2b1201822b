// The resource manager (command byte 0xB8): one counting semaphore per exclusive resource of the DSP;
// a client requests the set of resources its operation needs, with a time-out, and liberates the
// same set when it stops. Its command function also boots or switches the DSP and runs the DSP hang
// check for those clients. mw_resource_func and the record mw_resource_rec are declared in
// mw_neighbours.h.
#pragma once

#include <cstdint>

#include "mw.h"

constexpr int MW_RESOURCE_MAX = 32;
constexpr int MW_RESOURCE_CATEGORIES = 12;

struct mw_resource_t {
  uint32_t id;   // category = (id & 0xFF) >> 1
  uint32_t attr;
  uint16_t status;   // 1 enabled, 0 disabled
  uint16_t sem;
  uint32_t owner;   // the operation code that holds it, 0 when free
};

// What mw_resource_add takes.
struct mw_resource_add_t {
  uint32_t id, attr, status;
};

// Operations (request with 0xB8000005, liberate with 0xB8000006).
enum : uint32_t {
  MW_RES_OP_DISPLAY = 0xB8008000,
  MW_RES_OP_VIDEO_PLAYER = 0xB8008001,
  MW_RES_OP_PHOTO_PLAYER = 0xB8008002,
  MW_RES_OP_SOUND_PLAYER = 0xB8008003,
  MW_RES_OP_THUMB_PLAYER = 0xB8008004,
  MW_RES_OP_RECORD = 0xB8008005,
  MW_RES_OP_RECORD_STILL = 0xB8008006,
  MW_RES_OP_RECORD_EXTRA = 0xB8008007,
  MW_RES_OP_RECORD_EXTRA2 = 0xB8008008,
};

int mw_resource_init();
int mw_resource_add(const mw_resource_add_t* res);
int mw_resource_get_status(const uint32_t* id, int32_t* out);
int mw_res_get_owner(const uint32_t* id);
int mw_resource_set_status(const uint32_t* id, uint32_t status);
int mw_resource_request(const uint32_t* id, int32_t timeout, uint32_t owner);
int mw_resource_liberate(const uint32_t* id);
// The set of an operation: a request takes all or nothing (-1, with what it took given back).
int mw_resource_request_op(uint32_t op, int32_t timeout);
int mw_resource_liberate_op(uint32_t op);

// The stream implementations registered at start-up, the stream context pool, and the direct
// functions of the stream module.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "mw.h"

extern const mw_stream_ops_t mw_stream_fio;
extern const mw_stream_ops_t mw_stream_mem;
extern const mw_stream_ops_t mw_stream_aio;
extern const mw_stream_ops_t mw_stream_ext;
extern const mw_stream_ops_t mw_stream_pccam;
extern const mw_stream_ops_t mw_stream_bio;
extern const mw_stream_ops_t mw_stream_usb;
extern const mw_stream_ops_t mw_stream_usbmjpeg;

// The first free of the six contexts, marked in use; null with "OUT OF STREAM_CONTEXT".
mw_stream_ctx_t* mw_stream_get_context();
int mw_stream_rel_context(mw_stream_ctx_t* ctx);

int mw_stream_register(const mw_stream_ops_t* rec, int32_t* id);
int mw_stream_lookup(int32_t id, const mw_stream_ops_t** rec);
int mw_stream_set(int32_t id, mw_stream_ctx_t* ctx, uint32_t param, uintptr_t value);
int mw_stream_get(int32_t id, mw_stream_ctx_t* ctx, uint32_t param, uintptr_t* result);
int mw_stream_special(int32_t id, uint32_t cmd, uintptr_t arg);

// Memory-pool requests of the stream implementations, through the system module.
int mw_stream_alloc(uint32_t size, uintptr_t* addr, uintptr_t* block);   // pool 1, 32-byte aligned
int mw_stream_alloc_plain(uint32_t size, uintptr_t* addr);
int mw_stream_free(uintptr_t block);
int mw_stream_largest_free();
// The application message of a card too slow for the streams.
constexpr hmsg_code_t MW_HMSG_CARD_SLOW = 0x40060004;

// The kernel's millisecond clock.
uint32_t mw_stream_now_ms();

// A module mutex of a stream implementation, and holding it for a scope.
ID mw_stream_make_mutex();
struct mw_stream_lock {
  explicit mw_stream_lock(ID m) : m(m) { loc_mtx(m); }
  ~mw_stream_lock() { unl_mtx(m); }
  ID m;
};

// The slow-card watch's accumulator, shared by the file streams: timed transfers add up until a
// window of them is complete, then their speed is judged against the threshold. An elapsed time of 0
// is a fast measurement (on a fast card in simulated time it is 0): nothing is divided by it.
struct mw_speed_acc {
  uint32_t bytes, ms;
  uint8_t samples;
};
enum mw_speed_verdict { MW_SPEED_PENDING, MW_SPEED_FAST, MW_SPEED_SLOW };
mw_speed_verdict mw_speed_add(mw_speed_acc* acc, uint32_t n, uint32_t ms, uint8_t window, uint32_t threshold,
                              uint32_t* speed);
// The banked and buffered streams count slow measurements in a row and report the card once more
// than limit came (once per open: *reported); a fast one starts the count over. who begins the texts.
void mw_speed_count(mw_speed_verdict v, uint32_t speed, uint32_t threshold, uint16_t limit, uint16_t* count,
                    uint8_t* reported, const char* who);

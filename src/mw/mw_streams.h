// The stream implementations registered at start-up, the stream context pool, and the direct
// functions of the stream module.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "mw.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

extern const mw_stream_ops_t mw_stream_fio;
extern const mw_stream_ops_t mw_stream_mem;
extern const mw_stream_ops_t mw_stream_aio;
extern const mw_stream_ops_t mw_stream_ext;
extern const mw_stream_ops_t mw_stream_pccam;
extern const mw_stream_ops_t mw_stream_bio;
extern const mw_stream_ops_t mw_stream_usb;
extern const mw_stream_ops_t mw_stream_usbmjpeg;

// The first free of the pool's contexts, marked in use; null with "OUT OF STREAM_CONTEXT".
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
// Zeroed memory from pool 1 for an implementation's own records (null when refused).
void* mw_stream_alloc_zeroed(uint32_t bytes);
int mw_stream_free(uintptr_t block);
int mw_stream_largest_free();
// The application message of a card too slow for the streams.
constexpr hmsg_code_t MW_HMSG_CARD_SLOW = 0x40060004;

// The instance behind a context that a configuration call names; null, printing the stream's text,
// when the context has none.
void* mw_stream_config_inst(const mw_stream_ctx_t* ctx, const char* no_instance_text);

// The start of an implementation's init: refused once done, then its module mutex; each refusal
// prints the stream's own text. 0 when the instances may be allocated.
int mw_stream_init_begin(uint8_t initialized, ID* mutex, const char* done_before_text, const char* no_mutex_text);
// The first instance of an implementation's array not in use; null, printing the stream's text, when
// every one is.
template <class T>
T* mw_stream_first_free(T* instances, int count, const char* too_many_text) {
  for (int i = 0; i < count; i++)
    if (!instances[i].used) return &instances[i];
  printk("%s", too_many_text);
  return nullptr;
}

// An instance cleared for its next use; its place in the array stays.
template <class T>
void mw_stream_clear_inst(T* in) {
  auto index = in->index;
  *in = T{};
  in->index = index;
}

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

// ---- what the plain, buffered and banked file streams share ----

// The sync and slow-card watch settings: the module's, which each open copies into its instance, set
// and read with the same parameter ids on the module (a null context) and on an instance.
struct mw_io_settings {
  uint8_t sync_enable;        // the banked stream always syncs and has no switch
  int32_t sync_unit;          // bytes that make one counted write
  int32_t sync_count;         // counted writes between two syncs
  int32_t sync_bytes;         // bytes written between two syncs
  uint8_t watch;              // the slow-card watch (on the module: each open's default)
  int32_t watch_min_bytes;    // shorter transfers are not timed
  uint32_t speed_threshold;   // bytes per second; a slower measurement is slow
  uint8_t skip;               // timed transfers passed over after each measurement
};
constexpr mw_io_settings MW_IO_DEFAULTS{1, 128, 7680, 0x04000000, 1, 65536, 0x280000, 3};
// The watch's rates, set on the module only (in bits per second, kept in bytes): the base a speed
// threshold is given above, and the rate and time that make a card's slow transfers too many.
struct mw_io_rates {
  uint32_t base_rate, limit_rate, tolerance_ms;
};
// How many slow transfers of unit bytes make a card too slow: the limit rate's units (rounded) over
// the tolerance's seconds (rounded).
uint32_t mw_io_slow_limit(const mw_io_rates& r, uint32_t unit);

// Which settings a stream takes, as bit (id - MW_STREAM_PARAM) of a mask, set and read apart; with
// rates, the module's rates too and the threshold above base_rate (else the value is the threshold).
constexpr uint32_t MW_IO_SYNC_SWITCH = 1u << 0x06;   // sync_enable
constexpr uint32_t MW_IO_SYNC = 7u << 0x07;          // sync_unit, sync_count, sync_bytes
constexpr uint32_t MW_IO_WATCH = 7u << 0x0A;         // watch, watch_min_bytes, speed_threshold
constexpr uint32_t MW_IO_SKIP = 1u << 0x10;
struct mw_io_params {
  uint32_t set, get;
  bool rates;
};

// Each answers true when id names a setting the stream takes that way, false for any other id.
bool mw_io_set(mw_io_settings* s, const mw_io_params& p, uint32_t id, uint32_t value, uint32_t base_rate);
bool mw_io_set_module(mw_io_settings* s, mw_io_rates* r, const mw_io_params& p, uint32_t id, uint32_t value);
bool mw_io_get(const mw_io_settings& s, const mw_io_params& p, uint32_t id, uintptr_t* out);

// The periodic sync: once the bytes written or the counted writes since the last sync reach their
// settings, the file is synced and both start over. 1 after a sync, 0 when none was due, -1 when the
// file layer refused it.
struct mw_sync_counts {
  int32_t count, bytes;
};
int mw_sync_rule(FF_FILE* f, mw_sync_counts* c, const mw_io_settings& s, int32_t written);

// Whether the watch times a transfer of n bytes (the banked stream also asks for its module-wide
// switch and more than the minimum).
inline bool mw_watch_times(const mw_io_settings& s, int64_t n) { return s.watch && n >= s.watch_min_bytes; }
// One measurement of the watch: the instance's skip starts over from the module's and the transfer
// joins the window; the window's verdict.
mw_speed_verdict mw_watch_measure(mw_io_settings* s, mw_speed_acc* acc, uint8_t module_skip, uint8_t window, uint32_t n,
                                  uint32_t ms, uint32_t* speed);
// After a transfer the watch timed from t0: passed over while skips are left (pending), else
// measured, the clock read only then.
mw_speed_verdict mw_watch_after(mw_io_settings* s, mw_speed_acc* acc, uint8_t module_skip, uint8_t window, uint32_t n,
                                uint32_t t0, uint32_t* speed);

// The stream module (command byte 0xB2): registration, lookup by id, forwarding to an
// implementation's set, get and special functions, and the pool of stream contexts.
#include <cstring>

#include "mw_streams.h"
#include "mw_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// A fixed pool, so taking a context allocates nothing. Callers hold the address of ctx, by which
// mw_stream_rel_context finds the slot again.
struct context_slot {
  mw_stream_ctx_t ctx;
  uint8_t in_use;
};
context_slot g_contexts[MW_STREAM_CONTEXTS];

// The implementation an id-addressed command names, or null with the module's message.
const mw_stream_ops_t* by_id(int32_t id) {
  // -1 is the id mw_stream_register stores when an implementation's init fails, so it gets a
  // message of its own.
  if (id == -1) {
    printk("MW_STREAM id not yet assign -- %d", id);
    return nullptr;
  }
  if (id < 0 || id >= mw_registry.stream_count) {
    printk("MW didn't have such stream implementation -- %d", id);
    return nullptr;
  }
  return mw_registry.streams[id];
}

}   // namespace

// The id is the record's index in the registry, given in order of registration. The record's init
// runs first, and only a record whose init succeeds takes a place. The pointer itself is kept, so
// the record must outlive its registration.
int mw_stream_register(const mw_stream_ops_t* rec, int32_t* id) {
  if (mw_registry.stream_count >= MW_STREAM_MAX) {
    printk("Too many MW stream implementation were registered.");
    return -1;
  }
  if (!rec || !rec->init || rec->init() < 0) {
    // A missing record or a failed init still gives 0; the caller learns of it only from the id of
    // -1. The -1 result means the table is full, and then the id is not written.
    if (id) *id = -1;
    return 0;
  }
  if (id) *id = mw_registry.stream_count;
  mw_registry.streams[mw_registry.stream_count++] = rec;
  return 0;
}

int mw_stream_lookup(int32_t id, const mw_stream_ops_t** rec) {
  if (id < 0 || id >= mw_registry.stream_count) {
    printk("MW didn't have such stream implementation -- %d", id);
    return -1;
  }
  // A null rec only asks whether the id exists.
  if (rec) *rec = mw_registry.streams[id];
  return 0;
}

// The set, get and func of a registered record are called directly, so an implementation has to
// supply all three.
int mw_stream_set(int32_t id, mw_stream_ctx_t* ctx, uint32_t param, uintptr_t value) {
  const mw_stream_ops_t* s = by_id(id);
  return s ? s->set(ctx, param, value) : -1;
}

int mw_stream_get(int32_t id, mw_stream_ctx_t* ctx, uint32_t param, uintptr_t* result) {
  const mw_stream_ops_t* s = by_id(id);
  return s ? s->get(ctx, param, result) : -1;
}

int mw_stream_special(int32_t id, uint32_t cmd, uintptr_t arg) {
  const mw_stream_ops_t* s = by_id(id);
  return s ? s->func(cmd, arg) : -1;
}

int32_t mw_stream_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  // The id is cut to 32 bits and then made signed, so 0xFFFFFFFF reads as -1 even where uintptr_t
  // is wider. For the register and clear commands the argument is an address and this value is not
  // used.
  auto id = static_cast<int32_t>(static_cast<uint32_t>(a));
  switch (cmd) {
    case MW_STREAM_REGISTER:
      return mw_stream_register(reinterpret_cast<const mw_stream_ops_t*>(a), reinterpret_cast<int32_t*>(b));
    case MW_STREAM_LOOKUP: return mw_stream_lookup(id, reinterpret_cast<const mw_stream_ops_t**>(b));
    case MW_STREAM_CLEAR_WORD:
      if (a) *reinterpret_cast<uint32_t*>(a) = 0;
      return 0;
    case MW_STREAM_SET:
    case MW_STREAM_GET: {
      const mw_stream_ops_t* s = by_id(id);
      // The second argument points to three words: the context, the parameter, and the value to
      // set or the address for the result.
      auto* w = reinterpret_cast<const uintptr_t*>(b);
      if (!s || !w) return -1;
      auto* ctx = reinterpret_cast<mw_stream_ctx_t*>(w[0]);
      auto param = static_cast<uint32_t>(w[1]);
      return cmd == MW_STREAM_SET ? s->set(ctx, param, w[2]) : s->get(ctx, param, reinterpret_cast<uintptr_t*>(w[2]));
    }
    // Commands the module does not know go unchanged to the implementation the id names.
    default: return mw_stream_special(id, cmd, b);
  }
}

// Takes the first free slot. Its context is all zero, as static storage starts so and a release
// resets it. Null when every slot is in use.
mw_stream_ctx_t* mw_stream_get_context() {
  for (context_slot& c : g_contexts)
    if (!c.in_use) {
      c.in_use = 1;
      return &c.ctx;
    }
  printk("OUT OF STREAM_CONTEXT");
  return nullptr;
}

// Gives -1 for an address that is not in the pool, null included.
int mw_stream_rel_context(mw_stream_ctx_t* ctx) {
  for (context_slot& c : g_contexts)
    if (&c.ctx == ctx) {
      c.in_use = 0;
      c.ctx = mw_stream_ctx_t{};
      return 0;
    }
  printk("stream context release fail");
  return -1;
}

// ---- shared helpers of the implementations ----

int mw_stream_alloc(uint32_t size, uintptr_t* addr, uintptr_t* block) {
  // The request's address and block are passed on only on success; the block, not the address, is
  // what mw_stream_free takes.
  mw_mpl_req req{0, 0, size};
  if (QMP_system_cmd(0xB0000011, MEM_POOL_CACHED, reinterpret_cast<uintptr_t>(&req)) != 0) return -1;
  *addr = req.addr;
  *block = req.block;
  return 0;
}

int mw_stream_alloc_plain(uint32_t size, uintptr_t* addr) {
  mw_mpl_req req{0, MW_MPL_PLAIN, size};
  if (QMP_system_cmd(0xB0000011, MEM_POOL_CACHED, reinterpret_cast<uintptr_t>(&req)) != 0) return -1;
  *addr = req.addr;
  return 0;
}

// Gives 0 when the caller may go on with its set-up, with the new mutex stored. The mark comes by
// value, so the caller must set its own once it is done.
int mw_stream_init_begin(uint8_t initialized, ID* mutex, const char* done_before_text, const char* no_mutex_text) {
  if (initialized) {
    printk("%s", done_before_text);
    return -1;
  }
  *mutex = mw_stream_make_mutex();
  if (!*mutex) {
    printk("%s", no_mutex_text);
    return -1;
  }
  return 0;
}

// The caller has to test the result: a context without an instance gives null after the message.
void* mw_stream_config_inst(const mw_stream_ctx_t* ctx, const char* no_instance_text) {
  if (!ctx->priv) printk("%s", no_instance_text);
  return ctx->priv;
}

void* mw_stream_alloc_zeroed(uint32_t bytes) {
  uintptr_t addr = 0;
  if (mw_stream_alloc_plain(bytes, &addr) != 0) return nullptr;
  memset(reinterpret_cast<void*>(addr), 0, bytes);
  return reinterpret_cast<void*>(addr);
}

int mw_stream_free(uintptr_t block) { return QMP_system_cmd(0xB0000012, MEM_POOL_CACHED, block); }

int mw_stream_largest_free() { return QMP_system_cmd(0xB0000013, MEM_POOL_CACHED, 0); }

uint32_t mw_stream_now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

// Kernel ids are positive, so 0 can stand for failure, which mw_stream_init_begin tests.
ID mw_stream_make_mutex() {
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  return m > 0 ? m : 0;
}

// Sums transfers until the window is full, then gives one verdict and starts anew; speed is
// written only then. With a window of 4, 2,000,000 bytes in 500 ms are 4,000,000 bytes a second,
// slow against a threshold of 5,000,000. The product is taken in double because bytes times 1000
// passes 32 bits from about 4.3 million bytes on.
mw_speed_verdict mw_speed_add(mw_speed_acc* acc, uint32_t n, uint32_t ms, uint8_t window, uint32_t threshold,
                              uint32_t* speed) {
  acc->bytes += n;
  acc->ms += ms;
  acc->samples++;
  if (acc->samples != window) return MW_SPEED_PENDING;
  *speed = acc->ms ? static_cast<uint32_t>(static_cast<double>(acc->bytes) * 1000.0 / acc->ms) : 0;
  // A window that took 0 ms has no measurable speed; it reports speed 0 but counts as fast.
  mw_speed_verdict v = acc->ms && *speed < threshold ? MW_SPEED_SLOW : MW_SPEED_FAST;
  *acc = mw_speed_acc{};
  return v;
}

// Counts slow windows in a row: a fast one sets the count back to zero, a pending one leaves it.
// The message goes out when the count passes the limit, so a limit of 3 reports at the fourth. The
// reported mark is not cleared here, even by a fast window, so there is one report until the
// caller clears it.
void mw_speed_count(mw_speed_verdict v, uint32_t speed, uint32_t threshold, uint16_t limit, uint16_t* count,
                    uint8_t* reported, const char* who) {
  if (v == MW_SPEED_FAST) {
    *count = 0;
    return;
  }
  if (v != MW_SPEED_SLOW) return;
  ++*count;
  if (*count > limit && !*reported) {
    printk("%s: IO speed %d lower than %d (in byte/sec), count %d", who, static_cast<int>(speed),
           static_cast<int>(threshold), *count);
    printk("%s: sent interrupt message", who);
    mw_hmsg_send(MW_HMSG_CARD_SLOW);
    *reported = 1;
  }
}

// ---- the file streams' settings, sync and watch ----

namespace {

// Bit n of the mask stands for parameter MW_STREAM_PARAM + n. An id below the base wraps to a
// large number and fails n < 32, which also keeps the shift in range.
bool takes(uint32_t mask, uint32_t id) {
  uint32_t n = id - MW_STREAM_PARAM;
  return n < 32 && (mask >> n & 1u);
}

}   // namespace

// Both quotients are rounded to the nearest whole before they are multiplied: a limit rate of
// 1,500,000 with a unit of 1,000,000 gives 2, a tolerance of 2500 ms gives 3, and the result is 6.
// A unit of 0 gives 0.
uint32_t mw_io_slow_limit(const mw_io_rates& r, uint32_t unit) {
  auto round_half_up = [](uint32_t num, uint32_t den) { return den ? (num + den / 2) / den : 0; };
  return round_half_up(r.limit_rate, unit) * round_half_up(r.tolerance_ms, 1000);
}

// False means the parameter was not taken, either because the mask lacks it or because it has no
// setting here, and nothing has changed.
bool mw_io_set(mw_io_settings* s, const mw_io_params& p, uint32_t id, uint32_t value, uint32_t base_rate) {
  if (!takes(p.set, id)) return false;
  switch (id - MW_STREAM_PARAM) {
    case 0x06: s->sync_enable = static_cast<uint8_t>(value); return true;
    case 0x07: s->sync_unit = static_cast<int32_t>(value); return true;
    case 0x08: s->sync_count = static_cast<int32_t>(value); return true;
    case 0x09: s->sync_bytes = static_cast<int32_t>(value); return true;
    case 0x0A: s->watch = static_cast<uint8_t>(value); return true;
    case 0x0B: s->watch_min_bytes = static_cast<int32_t>(value); return true;
    // With rates, the value is an offset on the base rate: 3,000,000 and 500,000 give 3,500,000.
    // The sum is fixed at this moment, so the base rate must be set first; a later change of it
    // does not move the threshold.
    case 0x0C: s->speed_threshold = (p.rates ? base_rate : 0) + value; return true;
    case 0x10: s->skip = static_cast<uint8_t>(value); return true;
    default: return false;
  }
}

// The common settings are tried first. The three rates depend on p.rates alone, not on the set
// mask.
bool mw_io_set_module(mw_io_settings* s, mw_io_rates* r, const mw_io_params& p, uint32_t id, uint32_t value) {
  if (mw_io_set(s, p, id, value, r->base_rate)) return true;
  if (!p.rates) return false;
  switch (id - MW_STREAM_PARAM) {
    // Divided by 8, as bits become bytes: 24,000,000 is kept as 3,000,000.
    case 0x11: r->base_rate = value / 8; return true;
    case 0x12: r->limit_rate = value / 8; return true;
    case 0x13: r->tolerance_ms = value; return true;
    default: return false;
  }
}

// Reading has its own mask, so a stream may show a parameter it does not let be set. Signed
// settings pass through uint32_t, so -1 reads as 0xFFFFFFFF without sign extension in a wider
// uintptr_t. The threshold reads back with the base rate included.
bool mw_io_get(const mw_io_settings& s, const mw_io_params& p, uint32_t id, uintptr_t* out) {
  if (!takes(p.get, id)) return false;
  switch (id - MW_STREAM_PARAM) {
    case 0x06: *out = s.sync_enable; return true;
    case 0x07: *out = static_cast<uint32_t>(s.sync_unit); return true;
    case 0x08: *out = static_cast<uint32_t>(s.sync_count); return true;
    case 0x09: *out = static_cast<uint32_t>(s.sync_bytes); return true;
    case 0x0A: *out = s.watch; return true;
    case 0x0B: *out = static_cast<uint32_t>(s.watch_min_bytes); return true;
    case 0x0C: *out = s.speed_threshold; return true;
    case 0x10: *out = s.skip; return true;
    default: return false;
  }
}

// Syncs as soon as either limit is reached: with limits of 1000 bytes and 4 writes, 800 bytes at a
// count of 4 sync. Gives 0 for no sync, 1 for a sync done and -1 for a failed one. The caller
// advances count, as only bytes are added here. Both start again from zero even after a failure,
// so the next try comes after a full interval.
int mw_sync_rule(FF_FILE* f, mw_sync_counts* c, const mw_io_settings& s, int32_t written) {
  c->bytes += written;
  if (c->bytes < s.sync_bytes && c->count < s.sync_count) return 0;
  int r = ff_fsync(f);
  *c = mw_sync_counts{};
  return r != 0 ? -1 : 1;
}

mw_speed_verdict mw_watch_measure(mw_io_settings* s, mw_speed_acc* acc, uint8_t module_skip, uint8_t window, uint32_t n,
                                  uint32_t ms, uint32_t* speed) {
  // Reloads the skip count after each measured transfer: with a module skip of 2, mw_watch_after
  // measures every third one.
  s->skip = module_skip;
  return mw_speed_add(acc, n, ms, window, s->speed_threshold, speed);
}

// t0 is the caller's mw_stream_now_ms reading from before the transfer. A skipped transfer only
// lowers the counter and adds nothing to the window; its pending verdict leaves the count in
// mw_speed_count alone.
mw_speed_verdict mw_watch_after(mw_io_settings* s, mw_speed_acc* acc, uint8_t module_skip, uint8_t window, uint32_t n,
                                uint32_t t0, uint32_t* speed) {
  if (s->skip) {
    s->skip--;
    return MW_SPEED_PENDING;
  }
  return mw_watch_measure(s, acc, module_skip, window, n, mw_stream_now_ms() - t0, speed);
}

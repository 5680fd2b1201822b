// The stream module (command byte 0xB2): registration, lookup by id, forwarding to an
// implementation's set, get and special functions, and the pool of six stream contexts.
#include <cstring>

#include "mw_streams.h"
#include "mw_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

struct context_slot {
  mw_stream_ctx_t ctx;
  uint8_t in_use;
};
context_slot g_contexts[MW_STREAM_CONTEXTS];

// The implementation an id-addressed command names, or null with the module's message.
const mw_stream_ops_t* by_id(int32_t id) {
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

int mw_stream_register(const mw_stream_ops_t* rec, int32_t* id) {
  if (mw_registry.stream_count >= MW_STREAM_MAX) {
    printk("Too many MW stream implementation were registered.");
    return -1;
  }
  if (!rec || !rec->init || rec->init() < 0) {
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
  if (rec) *rec = mw_registry.streams[id];
  return 0;
}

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
      auto* w = reinterpret_cast<const uintptr_t*>(b);
      if (!s || !w) return -1;
      auto* ctx = reinterpret_cast<mw_stream_ctx_t*>(w[0]);
      auto param = static_cast<uint32_t>(w[1]);
      return cmd == MW_STREAM_SET ? s->set(ctx, param, w[2]) : s->get(ctx, param, reinterpret_cast<uintptr_t*>(w[2]));
    }
    default: return mw_stream_special(id, cmd, b);
  }
}

mw_stream_ctx_t* mw_stream_get_context() {
  for (context_slot& c : g_contexts)
    if (!c.in_use) {
      c.in_use = 1;
      return &c.ctx;
    }
  printk("OUT OF STREAM_CONTEXT");
  return nullptr;
}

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

int mw_stream_free(uintptr_t block) { return QMP_system_cmd(0xB0000012, MEM_POOL_CACHED, block); }

int mw_stream_largest_free() { return QMP_system_cmd(0xB0000013, MEM_POOL_CACHED, 0); }

uint32_t mw_stream_now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

ID mw_stream_make_mutex() {
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  return m > 0 ? m : 0;
}

mw_speed_verdict mw_speed_add(mw_speed_acc* acc, uint32_t n, uint32_t ms, uint8_t window, uint32_t threshold,
                              uint32_t* speed) {
  acc->bytes += n;
  acc->ms += ms;
  acc->samples++;
  if (acc->samples != window) return MW_SPEED_PENDING;
  *speed = acc->ms ? static_cast<uint32_t>(static_cast<double>(acc->bytes) * 1000.0 / acc->ms) : 0;
  mw_speed_verdict v = acc->ms && *speed < threshold ? MW_SPEED_SLOW : MW_SPEED_FAST;
  *acc = mw_speed_acc{};
  return v;
}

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

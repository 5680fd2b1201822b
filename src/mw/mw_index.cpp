// The index registry and the index contexts.
#include "mw_index.h"

#include <cstring>

#include "src/system/printk.h"

namespace {

// Slots 0 to count - 1 hold the registered records in order of registration; a slot's number is
// the id that later commands pass in.
struct index_part {
  int32_t count;
  const mw_index_ops_t* recs[MW_INDEX_MAX];
};
static_assert(sizeof(index_part) <= sizeof(mw_multi_part));

// The registry record keeps the index part beside the formats: the word mw_registry.index points at it.
index_part g_part;
ctx_index_t g_ctx[4];
uint8_t g_ctx_used[4];

// Each access goes through here. When mw_registry.index does not point at g_part (the first use,
// or after the registry was cleared), the part is wiped before it is hooked up, so no stale
// records come back.
index_part* part() {
  if (mw_registry.index != &g_part) {
    memset(&g_part, 0, sizeof g_part);
    mw_registry.index = &g_part;
  }
  return &g_part;
}

const mw_index_ops_t* rec_of(int32_t id) {
  index_part* p = part();
  return id >= 0 && id < p->count ? p->recs[id] : nullptr;
}

}   // namespace

int32_t mw_index_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  index_part* p = part();
  switch (cmd) {
    case 0xB4000001: {
      auto* rec = reinterpret_cast<const mw_index_ops_t*>(a);
      auto* id = reinterpret_cast<int32_t*>(b);
      if (p->count >= MW_INDEX_MAX) {
        printk("Too many MW index implementation were registered.");
        return -1;
      }
      if (!rec) return -1;
      // init runs before the record takes a slot: a negative answer leaves count as it was, sets
      // the caller's id to -1 and is passed back.
      int r = rec->init ? rec->init() : 0;
      if (r < 0) {
        if (id) *id = -1;
        return r;
      }
      if (id) *id = p->count;
      p->recs[p->count++] = rec;
      return r;
    }
    case 0xB4000002: {
      int32_t id = static_cast<int32_t>(a);
      auto* out = reinterpret_cast<const mw_index_ops_t**>(b);
      if (id == 0xFF) {
        printk("id is not register in mw_index_create");
        return -1;
      }
      const mw_index_ops_t* rec = rec_of(id);
      if (!rec) {
        printk("MW didn't have such index implementation -- %d", id);
        return -1;
      }
      if (out) *out = rec;
      return 0;
    }
    case 0xB4000003:
      if (a) *reinterpret_cast<const mw_index_ops_t**>(a) = nullptr;
      return 0;
    case 0xB4000004:
    case 0xB4000005: {
      const mw_index_ops_t* rec = rec_of(static_cast<int32_t>(a));
      // b is the address of three words: the context, the command, and the value or answer
      // address.
      auto* w = reinterpret_cast<const uintptr_t*>(b);
      if (!rec) {
        printk("MW didn't have such index implementation -- %d", static_cast<int32_t>(a));
        return -1;
      }
      if (!w) return -1;
      if (cmd == 0xB4000004)
        return rec->set ? rec->set(reinterpret_cast<void*>(w[0]), static_cast<uint32_t>(w[1]), w[2]) : -1;
      return rec->get ? rec->get(reinterpret_cast<void*>(w[0]), static_cast<uint32_t>(w[1]), w[2]) : -1;
    }
    default: {
      if (p->count == 0) {
        printk("No registered index");
        return -1;
      }
      int32_t r = -1;
      // Each record gets the command in order of registration, one without func counting as -1,
      // and the answer is that of the last record.
      for (int i = 0; i < p->count; i++) r = p->recs[i]->func ? p->recs[i]->func(cmd, a) : -1;
      (void)b;
      return r;
    }
  }
}

// Hands out the first free context, zeroed, or null when all four are taken.
ctx_index_t* mw_index_get_context() {
  for (int i = 0; i < 4; i++)
    if (!g_ctx_used[i]) {
      g_ctx_used[i] = 1;
      g_ctx[i] = {};
      return &g_ctx[i];
    }
  printk("OUT OF INDEX_CONTEXT");
  return nullptr;
}

int32_t mw_index_count() { return part()->count; }

// Accepts only the address of a pool entry in use, so a second release answers -1. The instance is
// merely forgotten here, not closed: close it first.
int mw_index_rel_context(ctx_index_t* ctx) {
  for (int i = 0; i < 4; i++)
    if (ctx == &g_ctx[i] && g_ctx_used[i]) {
      g_ctx_used[i] = 0;
      g_ctx[i] = {};
      return 0;
    }
  printk("index context release fail");
  return -1;
}

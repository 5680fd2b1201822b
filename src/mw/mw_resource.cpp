// The resource manager: the resource table under one mutex, the semaphores waited on outside it, the
// operations' resource sets, and the DSP boot, mode switch and hang check its clients ask for.
#include "mw_resource.h"

#include <cstring>
#include <initializer_list>

#include "kernel.h"
#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "src/system/printk.h"

namespace {

// Entries are only appended, never moved or removed, so a pointer from find stays valid after the
// mutex is given back; the fields behind it that change still need the mutex.
struct resource_state {
  int16_t initialized;
  uint16_t count;
  ID mutex;
  // Indexed by category, not by id or table slot; it holds the full count of the category's
  // semaphores, against which a resource is judged free or held.
  uint8_t capacity[MW_RESOURCE_CATEGORIES];
  mw_resource_t res[MW_RESOURCE_MAX];
};
resource_state g_res;

// Dropping bit 0 puts two neighbouring ids in one category: 0x04 and 0x05 both give 2. Id 0x16
// gives 11, the highest that fits the 12 categories.
uint32_t category_of(uint32_t id) { return (id & 0xFF) >> 1; }

// The entry of a resource id, under the mutex; null when absent.
mw_resource_t* find(uint32_t id) {
  for (int i = 0; i < g_res.count; i++)
    if (g_res.res[i].id == id) return &g_res.res[i];
  return nullptr;
}

// The ids are taken in the order listed, and n says how many of the six places are used.
struct op_set {
  uint32_t op;
  uint32_t ids[6];
  int n;
  bool needs_record;   // only on top of a granted 0xB8008005
};
// Operations exclude each other through the ids they share: recording and the video, photo and
// thumbnail players all need 0x04 and 0x0A. Shared ids stand in the same relative order in every
// set, so two clients taking one set each cannot each hold what the other waits for. A new row
// must keep that order.
const op_set k_sets[] = {
    {MW_RES_OP_DISPLAY, {0x16}, 1, false},
    {MW_RES_OP_VIDEO_PLAYER, {0x04, 0x08, 0x0A, 0x0E, 0x12, 0x10}, 6, false},
    {MW_RES_OP_PHOTO_PLAYER, {0x04, 0x0A, 0x12}, 3, false},
    {MW_RES_OP_SOUND_PLAYER, {0x08, 0x0E}, 2, false},
    {MW_RES_OP_THUMB_PLAYER, {0x04, 0x0A, 0x12}, 3, false},
    {MW_RES_OP_RECORD, {0x02, 0x04, 0x0A}, 3, false},
    {MW_RES_OP_RECORD_STILL, {0x06, 0x0C}, 2, false},
    {MW_RES_OP_RECORD_EXTRA, {0x06, 0x0C}, 2, true},
    {MW_RES_OP_RECORD_EXTRA2, {0x10}, 1, true},
};

const op_set* set_of(uint32_t op) {
  for (const op_set& s : k_sets)
    if (s.op == op) return &s;
  return nullptr;
}

// True only when all three ids carry the recording operation's code. The list repeats the ids of
// the MW_RES_OP_RECORD row in k_sets and must change with it. The code is compared, not the
// calling task.
bool record_granted() {
  for (uint32_t id : {0x02u, 0x04u, 0x0Au})
    if (static_cast<uint32_t>(mw_res_get_owner(&id)) != MW_RES_OP_RECORD) return false;
  return true;
}

int resource_rec_init() { return mw_resource_init(); }

int resource_rec_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  switch (cmd) {
    case 0xB8000002: return mw_resource_get_status(reinterpret_cast<const uint32_t*>(a), reinterpret_cast<int32_t*>(b));
    case 0xB8000003: return mw_resource_set_status(reinterpret_cast<const uint32_t*>(a), static_cast<uint32_t>(b));
    case 0xB8000004: {
      auto* id = reinterpret_cast<const uint32_t*>(a);
      auto* out = reinterpret_cast<int32_t*>(b);
      if (!id || !out) return -1;
      loc_mtx(g_res.mutex);
      mw_resource_t* r = find(*id);
      if (r) *out = static_cast<int32_t>(r->attr);
      unl_mtx(g_res.mutex);
      return r ? 0 : -1;
    }
    case 0xB8000005: return mw_resource_request_op(static_cast<uint32_t>(a), static_cast<int32_t>(b));
    case 0xB8000006: return mw_resource_liberate_op(static_cast<uint32_t>(a));
    case 0xB8000007: {
      int mode = static_cast<int>(a);
      // Only a DSP whose mode is still unknown is booted; once it has a mode, the same command
      // switches it.
      if (mw_dsp_op_mode() == MW_DSP_MODE_UNKNOWN) {
        printk(mode == MW_DSP_MODE_ENCODE ? "================ Booting DSP start to encode"
                                          : "================ Booting DSP start to decode");
        int r = mw_dsp_boot(mode);
        printk("================ Booting DSP end");
        return r;
      }
      return mw_dsp_switch_mode(mode);
    }
    // The answer is 0 whatever the check finds.
    case 0xB8000008: mw_dsp_check_hang(); return 0;
    default: return -1;
  }
}

}   // namespace

const mw_resource_ops_t mw_resource_rec = {resource_rec_init, resource_rec_func};

// The register command must come first, as it sets the record the other commands go through.
// Registering null removes the record and gives -1, and later commands then give -1 too.
int32_t mw_resource_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == 0xB8000001) {
    mw_registry.resource = reinterpret_cast<const mw_resource_ops_t*>(a);
    return mw_registry.resource && mw_registry.resource->init ? mw_registry.resource->init() : -1;
  }
  if (!mw_registry.resource || !mw_registry.resource->func) return -1;
  return mw_registry.resource->func(cmd, a, b);
}

int mw_resource_init() {
  if (g_res.initialized) {
    printk("mw_resource_init: Already initialized");
    return -1;
  }
  // Clears the count and the capacities before the mutex and the entries are made; mw_resource_add
  // locks that mutex, so it has to exist before the loop below.
  memset(&g_res, 0, sizeof g_res);
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_resource_init: can't create mutex");
    return -1;
  }
  g_res.mutex = static_cast<ID>(m);
  // Each resource starts with attribute 1 and enabled. The order only decides the table slots,
  // since lookups go by id.
  for (uint32_t id : {0x02u, 0x04u, 0x06u, 0x08u, 0x0Au, 0x10u, 0x12u, 0x0Cu, 0x0Eu, 0x16u}) {
    mw_resource_add_t add{id, 1, 1};
    mw_resource_add(&add);
  }
  g_res.initialized = 1;
  return 0;
}

int mw_resource_add(const mw_resource_add_t* res) {
  if (!res) return -1;
  loc_mtx(g_res.mutex);
  int r = -1;
  // Computed here but used as an index only after the range check below, which keeps the write to
  // capacity inside its array.
  uint32_t cat = category_of(res->id);
  if (g_res.count >= MW_RESOURCE_MAX) {
    printk("mw_resource_add: Too many resources");
  } else if (find(res->id)) {
    printk("mw_resource_add: %d already exist", static_cast<int>(res->id));
  } else if (cat >= MW_RESOURCE_CATEGORIES) {
    printk("mw_resource_add: No such resource category");
  } else {
    if (cat >= 1) g_res.capacity[cat] = 1;
    // The semaphore starts at its maximum, which means free: with capacity 1 the first request
    // passes at once and the next waits, first come, first served.
    T_CSEM cs{TA_TFIFO, g_res.capacity[cat], g_res.capacity[cat]};
    ER_ID sem = acre_sem(&cs);
    if (sem > 0) {
      // The slot is counted only once its semaphore exists, so a failed creation leaves the table
      // as it was and gives -1.
      mw_resource_t& e = g_res.res[g_res.count++];
      e.id = res->id;
      e.attr = res->attr;
      e.status = static_cast<uint16_t>(res->status);
      e.sem = static_cast<uint16_t>(sem);
      e.owner = 0;
      r = 0;
    }
  }
  unl_mtx(g_res.mutex);
  return r;
}

int mw_resource_get_status(const uint32_t* id, int32_t* out) {
  if (!id || !out) return -1;
  loc_mtx(g_res.mutex);
  mw_resource_t* r = find(*id);
  if (r) *out = r->status;
  unl_mtx(g_res.mutex);
  if (!r) {
    printk("mw_resource_get_status: No such resource %x", *id);
    return -1;
  }
  return 0;
}

// Gives 0 for a free resource and -1 for an unknown id. The operation codes have their top bit set
// and come back as negative numbers, so a caller must compare with -1 or cast to uint32_t, as
// record_granted does, and not test for less than zero.
int mw_res_get_owner(const uint32_t* id) {
  if (!id) return -1;
  loc_mtx(g_res.mutex);
  mw_resource_t* r = find(*id);
  int owner = r ? static_cast<int>(r->owner) : -1;
  unl_mtx(g_res.mutex);
  if (!r) printk("mw_res_get_owner: No such resource %x", *id);
  return owner;
}

int mw_resource_set_status(const uint32_t* id, uint32_t status) {
  if (!id) return -1;
  if (status >= 2) {
    printk("mw_resource_set_status: status %x not allowed", status);
    return -1;
  }
  loc_mtx(g_res.mutex);
  int r = -1;
  mw_resource_t* e = find(*id);
  T_RSEM rs{};
  if (!e) {
    printk("mw_resource_set_status: No such resource %x", *id);
  } else if (ref_sem(e->sem, &rs) != E_OK) {
    // Without the semaphore's present count nobody can tell whether the resource is held, so the
    // status stays unchanged.
    printk("mw_resource_set_status: can't reference flag[%d].", static_cast<int>(e->sem));
  } else if (rs.semcnt < g_res.capacity[category_of(e->id)]) {
    // A count below capacity means a client holds the resource. Its status may not change then:
    // once disabled, mw_resource_liberate would refuse to give it back.
    printk("mw_resource_set_status: %d is occupied. Release it first.", static_cast<int>(e->id));
  } else {
    e->status = static_cast<uint16_t>(status);
    printk("mw_resource_set_status: status %s", status ? "ENABLED" : "DISABLED");
    r = 0;
  }
  unl_mtx(g_res.mutex);
  return r;
}

// The time-out goes to twai_sem as it is, so 0 only polls and -1 waits without limit. The owner is
// a mark for mw_res_get_owner; the semaphore alone decides who gets the resource.
int mw_resource_request(const uint32_t* id, int32_t timeout, uint32_t owner) {
  if (!id) return -1;
  loc_mtx(g_res.mutex);
  mw_resource_t* e = find(*id);
  bool enabled = e && e->status;
  ID sem = e ? e->sem : 0;
  unl_mtx(g_res.mutex);
  if (!e) {
    printk("mw_resource_request: No such resource %x", *id);
    return -1;
  }
  if (!enabled) {
    printk("mw_resource_request: resource disabled");
    return -1;
  }
  // Waited on outside the mutex: a client blocks only on the resource it waits for.
  if (twai_sem(sem, static_cast<TMO>(timeout)) != E_OK) {
    printk("mw_res_request: Request timeout");
    return -1;
  }
  // The owner is written only after the semaphore is taken; writing it earlier would overwrite the
  // code of the client still holding the resource.
  loc_mtx(g_res.mutex);
  e->owner = owner;
  unl_mtx(g_res.mutex);
  return 0;
}

int mw_resource_liberate(const uint32_t* id) {
  if (!id) return -1;
  loc_mtx(g_res.mutex);
  int r = -1;
  mw_resource_t* e = find(*id);
  if (!e) {
    printk("MW_RESOURCE_LIBERATE: No such resource %x", *id);
  } else if (!e->status) {
    printk("MW_RESOURCE_LIBERATE: resource already disabled");
  } else if (sig_sem(e->sem) != E_OK) {
    // A free resource's semaphore is already at its maximum, so the kernel refuses the signal;
    // this is how a second liberate is noticed.
    printk("MW_RESOURCE_LIBERATE: %x Not occupied yet", category_of(e->id));
  } else {
    e->owner = 0;
    r = 0;
  }
  unl_mtx(g_res.mutex);
  return r;
}

int mw_resource_request_op(uint32_t op, int32_t timeout) {
  const op_set* s = set_of(op);
  if (!s) {
    printk("MWRES REQUEST: Unknown Operation");
    return -1;
  }
  // Checked before anything is taken, so a refusal here has nothing to give back.
  if (s->needs_record && !record_granted()) return -1;
  // All or nothing: a set half taken would leave this client holding resources it cannot use and
  // report the last request's success while an earlier one failed.
  for (int i = 0; i < s->n; i++) {
    // The time-out holds for each resource, not for the set: the video player's six ids with 100
    // ms each may wait up to about 600 ms.
    if (mw_resource_request(&s->ids[i], timeout, op) == 0) continue;
    // Gives back in reverse what this call took: if the photo player fails on 0x12, 0x0A and then
    // 0x04 are liberated.
    for (int k = i - 1; k >= 0; k--) mw_resource_liberate(&s->ids[k]);
    return -1;
  }
  return 0;
}

int mw_resource_liberate_op(uint32_t op) {
  const op_set* s = set_of(op);
  if (!s) {
    printk("MWRES_LIBERATE: Unknown Operation");
    return -1;
  }
  int r = 0;
  // The loop goes on past a refused id, so the rest of the set is still given back; the result is
  // that of the last id.
  for (int i = 0; i < s->n; i++) r = mw_resource_liberate(&s->ids[i]);
  return r;
}

// The playlist (0xBD), print-order (0xBE) and database (0xBF) modules: one implementation each, held
// in the middleware registry record, with every command past registration forwarded to it.
#include "src/mw/mw.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

struct single_module {
  const mw_impl_ops_t* mw_registry_t::*slot;
  mw_cmd_t base;
  const char* none;         // "No ... was registered."
  const char* registered;   // null: a second registration is refused silently
  bool quiet_low;           // base + 2 and base + 3 fail silently before registration
};

const single_module k_plist = {&mw_registry_t::playlist, 0xBD000000, "No Playlist was registered.", nullptr, true};
const single_module k_dpof = {&mw_registry_t::printorder, 0xBE000000, "No DPOF was registered.",
                              "DPOF has been registered.", false};
const single_module k_dbos = {&mw_registry_t::dbos, 0xBF000000, "No DBOS was registered.", "DBOS has been registered.",
                              false};

int32_t dispatch(const single_module& m, mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  const mw_impl_ops_t*& rec = mw_registry.*(m.slot);
  uint32_t low = cmd - m.base;
  if (low == 1) {
    if (rec) {
      if (m.registered) printk("%s", m.registered);
      return -1;
    }
    auto* r = reinterpret_cast<const mw_impl_ops_t*>(a);
    if (!r) return -1;
    int res = r->init ? r->init() : 0;
    if (res >= 0) rec = r;
    return res;
  }
  if (!rec) {
    if (!(m.quiet_low && (low == 2 || low == 3))) printk("%s", m.none);
    return -1;
  }
  if (low >= 2 && low <= 5) {
    auto op = rec->service[low - 2];
    return op ? op(a, 0) : -1;
  }
  return rec->func ? rec->func(cmd, a, b) : -1;
}

}   // namespace

int32_t mw_playlist_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return dispatch(k_plist, cmd, a, b); }
int32_t mw_printorder_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return dispatch(k_dpof, cmd, a, b); }
int32_t mw_dbos_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return dispatch(k_dbos, cmd, a, b); }

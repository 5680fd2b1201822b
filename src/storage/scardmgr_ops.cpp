// The card manager's calls that only look the slot up and hand over to its driver.
#include "src/storage/scardmgr.h"

namespace {

// Each public function names one driver hook by a member pointer, and call() turns that into a
// slot lookup followed by an indirect call. A slot number without a record, or a record whose hook
// is null, gives -1; otherwise the driver's result comes back unchanged. A driver may therefore
// leave hooks null.
template <typename Op, typename... Args>
int call(int slot, Op scardmgr_slot::*op, Args... args) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !(s->*op)) return -1;
  // The hook receives only args, not the slot number, and pointers such as iostat_get's outputs
  // reach it as the caller passed them.
  return (s->*op)(args...);
}

}   // namespace

int scardmgr_insert(int slot) { return call(slot, &scardmgr_slot::insert); }
int scardmgr_eject(int slot) { return call(slot, &scardmgr_slot::eject); }
int scardmgr_sync(int slot) { return call(slot, &scardmgr_slot::sync); }
int scardmgr_set_mode(int slot, int mode) { return call(slot, &scardmgr_slot::set_mode, mode); }
int scardmgr_set_pm(int slot, int value) { return call(slot, &scardmgr_slot::set_pm, value); }
int scardmgr_get_pm(int slot) { return call(slot, &scardmgr_slot::get_pm); }
int scardmgr_iostat_ctrl(int slot, int enable) { return call(slot, &scardmgr_slot::iostat_ctrl, enable); }
int scardmgr_iostat_get(int slot, uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_ms, uint32_t* wr_ms,
                        uint32_t* rd_counts, uint32_t* wr_counts) {
  return call(slot, &scardmgr_slot::iostat_get, rd_bytes, wr_bytes, rd_ms, wr_ms, rd_counts, wr_counts);
}
int scardmgr_media_unload(int slot) { return call(slot, &scardmgr_slot::media_unload); }
int scardmgr_media_unlock(int slot) { return call(slot, &scardmgr_slot::media_unlock); }
int scardmgr_format_unit(int slot) { return call(slot, &scardmgr_slot::format_unit); }
int scardmgr_finalize(int slot) { return call(slot, &scardmgr_slot::finalize); }
// Fails for every slot without a lookup.
int scardmgr_switch_media(int) { return -1; }

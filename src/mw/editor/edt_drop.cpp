// Dropping a movie, the same for every editor format: the index its recording may have left, the
// file with its entry in the media-file database (an entry left for a file that is gone would list
// it with no size), then the active slot's file system flushed.
#include "editor.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_edit.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

int edtmgr_drop_movie(const char16_t* name, uint8_t index_id, const char* who, const char* task) {
  constexpr int32_t VR_MOVIE = 2;
  const mw_index_ops_t* idx = nullptr;
  if (mw_index_func(0xB4000002, index_id, reinterpret_cast<uintptr_t>(&idx)) == 0 && idx) {
    ctx_index_t* ctx = mw_index_get_context();
    if (ctx) {
      char16_t idx_name[FMT_URL_UNITS] = {};
      dmf_left_index_name(name, idx_name, FMT_URL_UNITS);
      idx->open(ctx, idx_name, 0xFFFFFFFEu);   // the recording's index as it lies, removed by the close
      idx->close(ctx);
      mw_index_rel_context(ctx);
    }
    mw_index_func(0xB4000003, reinterpret_cast<uintptr_t>(&idx), 0);
  }
  edtmgr_touch_dmf_entry(name);
  if (QMP_dmf_del_file(VR_MOVIE, name) < 0) {
    char16_t tmp[FMT_URL_UNITS] = {};
    char text[FMT_URL_UNITS * 3] = {};
    mw_wstr_ncpy(tmp, name, FMT_URL_UNITS - 1);
    mw_wstr_to_str(tmp, text);
    printk("%s: cannot delete %s", who, text);
    return -1;
  }
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot < 0) {
    printk("%s: MW_GET_ACTIVE_SLOT failed", task);
    return -1;
  }
  if (QMP_system_cmd(0xB0000088, static_cast<uintptr_t>(slot), 0) < 0) {
    printk("%s: MW_FSI_SYNC failed", task);
    return -1;
  }
  return 0;
}

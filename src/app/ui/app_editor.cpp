// The middleware made five editor instances (the ISO formats', two without a format of their own, the
// EXIF editor's and the AVI editor's); the six kinds map onto them: the transport-stream kinds 2 and 3
// (media kind 4 on either file system) share the third instance, which movie recovery gives those
// files too; kind 4, the orientation editor, is the EXIF editor; kind 5 the AVI editor.
#include "app_editor.h"

#include "src/mw/editor/editor.h"
#include "src/mw/mw.h"
#include "src/system/printk.h"

namespace {

constexpr int KIND_INSTANCE[APP_EDITOR_KINDS] = {0, 1, 2, 2, 3, 4};

app_editor_entry_fn g_entry = nullptr;

int32_t entry(uint32_t cmd, uintptr_t editor, uintptr_t arg) {
  if (g_entry) return g_entry(cmd, editor, arg);
  return mw_editor_func(cmd, editor, arg);
}

bool refused(int kind, bool takes_orientation) {
  if (kind >= 0 && kind < APP_EDITOR_KINDS && (kind != APP_EDITOR_ORIENTATION || takes_orientation)) return false;
  printk("ERROR: do not support this editting !!!");
  return true;
}

int send(int kind, bool takes_orientation, uint32_t cmd, uintptr_t arg) {
  if (refused(kind, takes_orientation)) return -1;
  entry(cmd, static_cast<uintptr_t>(app_editor_id(kind)), arg);
  return 0;
}

}   // namespace

int32_t app_editor_id(int kind) {
  return kind >= 0 && kind < APP_EDITOR_KINDS ? mw_ids.editors[KIND_INSTANCE[kind]] : -1;
}

int app_editor_add_edit_list(int kind, const char16_t* file, uint32_t stream_id) {
  edt_list_add_t add{file, stream_id, stream_id};
  return send(kind, true, MW_EDITOR_ADD_EDIT_LIST, reinterpret_cast<uintptr_t>(&add));
}
int app_editor_clean_edit_list(int kind) { return send(kind, true, MW_EDITOR_CLEAN_EDIT_LIST, 0); }
int app_editor_run_edit_list(int kind) {
  if (refused(kind, false)) return -1;
  return entry(MW_EDITOR_CHECK_EDIT_LIST, static_cast<uintptr_t>(app_editor_id(kind)), 0);
}
int app_editor_merge(int kind) { return send(kind, false, MW_EDITOR_MERGE, 0); }
int app_editor_cmd023(int kind) { return send(kind, false, MW_EDITOR_CROP, 0); }
int app_editor_cmd029(int kind) { return send(kind, false, MW_EDITOR_PARTIAL_DELETE, 0); }
int app_editor_cmd007(int kind, uintptr_t arg) { return send(kind, false, MW_EDITOR_SET_MARK_A, arg); }
int app_editor_send(int kind, uint32_t cmd, uintptr_t arg) { return send(kind, false, cmd, arg); }
const app_editor_add_fn app_editor_add_entry = app_editor_add_edit_list;

int app_editor_set_orientation(const char16_t* file, uint32_t orientation) {
  uintptr_t editor = static_cast<uintptr_t>(app_editor_id(APP_EDITOR_ORIENTATION));
  uint32_t stream = static_cast<uint32_t>(mw_ids.str_fio);
  edt_list_add_t add{file, stream, stream};
  int32_t r = entry(MW_EDITOR_ADD_EDIT_LIST, editor, reinterpret_cast<uintptr_t>(&add));
  if (r < 0) {
    printk("Cannot add ediit list");
    return r;
  }
  r = entry(MW_EDITOR_SYNC | MW_EDITOR_SET_ORIENTATION, editor, orientation);
  if (r < 0) {
    printk("Cannot set orientation");
    entry(MW_EDITOR_CLEAN_EDIT_LIST, editor, 0);
    return r;
  }
  r = entry(MW_EDITOR_CLEAN_EDIT_LIST, editor, 0);
  if (r < 0) printk("Cannot clean list");
  return r;
}

void app_editor_set_entry(app_editor_entry_fn fn) { g_entry = fn; }

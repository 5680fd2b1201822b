// The media-file manager's dispatcher, its instance table and kind map, and the per-kind calls.
#include "dmf.h"

#include <cstring>

#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

int32_t dmf_vrtype_map[4] = {4, 4, 4, 4};
int32_t dmf_instance_count;
dmf_instance_t dmf_instances[DMF_INSTANCES];

namespace {

char16_t g_active_drive[3] = u"X:";
const char16_t k_dummy[] = u"A:\\DUMMY";

// The three implementation slots live in the middleware registry record (cleared by mw_init).
const dmf_impl_ops_t*& impl_slot(int id) {
  return *reinterpret_cast<const dmf_impl_ops_t**>(const_cast<const void**>(&mw_registry.dmf.recs[id]));
}
const dmf_impl_ops_t* impl(int32_t id) { return id >= 0 && id < DMF_IMPLS ? impl_slot(id) : nullptr; }

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
uintptr_t v(int32_t x) { return static_cast<uintptr_t>(static_cast<uint32_t>(x)); }

int32_t call(int32_t id, mw_cmd_t cmd, uintptr_t arg) {
  const dmf_impl_ops_t* r = impl(id);
  if (!r || !r->func) return -1;
  return r->func(cmd, arg);
}

bool map_has(int32_t a, int32_t b) {
  for (int32_t m : dmf_vrtype_map)
    if (m == a || m == b) return true;
  return false;
}

// The media-file command router: root and storage changes go to implementation 0 (and then 1) by the
// kinds in use, the configuration and state to implementation 0, the rest to the implementation named.
int32_t route(mw_cmd_t cmd, uintptr_t id, uintptr_t arg) {
  switch (cmd) {
    case 0xBC000031:
    case 0xBC000061: {
      int32_t r = -1;
      if (map_has(0, 2)) r = call(0, cmd, arg);
      if (map_has(1, 1)) r = call(1, cmd, arg);
      return r;
    }
    case 0xBC000034:
    case 0xBC000035:
    case 0xBC000090: return map_has(0, 2) ? call(0, cmd, arg) : -1;
    default: return call(static_cast<int32_t>(id), cmd, arg);
  }
}

int32_t create_instance(const dmf_instance_req_t* req, int32_t* number) {
  if (!req) return -1;
  if (req->impl >= 3 || req->impl < 0) {
    printk("Invalid DMF implementation -- %d", req->impl);
    return -1;
  }
  if (dmf_instance_count >= DMF_INSTANCES) {
    printk("Too many MW dmf instance were created.");
    return -1;
  }
  if (req->vrtype >= 0 && req->vrtype < 4) dmf_vrtype_map[req->vrtype] = req->impl;
  if (number) *number = dmf_instance_count;
  if (req->impl != 1 && req->vrtype == 3) {
    for (int32_t t = 0; t < 4 && dmf_instance_count < DMF_INSTANCES; t++)
      dmf_instances[dmf_instance_count++] = {req->drive, t, req->impl};
  } else {
    dmf_instances[dmf_instance_count++] = {req->drive, req->vrtype, req->impl};
  }
  const dmf_impl_ops_t* r = impl(req->impl);
  if (!r) return -1;
  if (r->create_instance) r->create_instance(req);
  return 0;
}

int32_t find_impl(char16_t* drive, int32_t vrtype) {
  if (!drive) return -1;
  if (drive == g_active_drive) {
    int slot = QMP_system_cmd(0xB0000084, 0, 0);
    if (slot < 0) return slot;
    drive[0] = static_cast<char16_t>(u'A' + slot);
  }
  int32_t found = -1;
  for (int i = 0; i < DMF_INSTANCES; i++) {
    const dmf_instance_t& e = dmf_instances[i];
    if (e.drive != drive[0] || e.vrtype != vrtype) continue;
    if (e.impl >= 3) return -1;
    found = e.impl;
  }
  return found;
}

// The per-kind pattern: the implementation of the active drive for the kind, the active slot, then
// the kind map's branch. none: the answer for a kind without media manager (0, or the DUMMY path).
struct kind_call {
  const char* name;   // the call's own name for the invalid-kind message
  bool internal;      // internal calls print "%s: invalid vrtype(%d)"
};
enum none_answer { NONE_ZERO, NONE_DUMMY, NONE_FAIL };

int32_t per_kind(const kind_call& c, int32_t vrtype, int32_t map_entry, mw_cmd_t cmd, uintptr_t arg, none_answer none,
                 char16_t* out) {
  int32_t kind = vrtype & 0xffff;
  int32_t id = find_impl(g_active_drive, kind);
  if (QMP_system_cmd(0xB0000084, 0, 0) < 0) return -1;
  int32_t m = (map_entry >= 0 && map_entry < 4) ? dmf_vrtype_map[map_entry] : -1;
  if (kind < 0 || kind > 3) m = -1;
  switch (m) {
    case 0:
    case 2: return id < 0 ? -1 : mw_dmf_cmd(cmd, v(id), arg);
    case 1: return id < 0 ? -1 : mw_dmf_cmd(cmd, v(id), arg);
    case 3:
      if (none == NONE_DUMMY && out) mw_wstr_cpy(out, k_dummy);
      return none == NONE_FAIL ? -1 : 0;
    default:
      if (c.internal)
        printk("%s: invalid vrtype(%d)", c.name, vrtype);
      else
        printk("%s: invalid vrtype (0x%x)", c.name, static_cast<unsigned>(vrtype));
      return -1;
  }
}

int32_t file_walk(const char* name, mw_cmd_t cmd, int32_t vrtype, char16_t* out, int32_t len) {
  uintptr_t rec[3] = {v(vrtype), p(out), v(len)};
  return per_kind({name, false}, vrtype, vrtype, cmd, p(rec), NONE_DUMMY, out);
}

}   // namespace

int32_t mw_dmf_register(const dmf_impl_ops_t* rec, int32_t* id) {
  if (!rec || !id) return -1;
  if (*id >= 3 && *id != 255) {
    printk("mw_dmf_register: Invalid DMF id: %d", *id);
    return -1;
  }
  if (*id < 0) {
    printk("mw_dmf_register: Invalid DMF id: %d", *id);
    return -1;
  }
  int r = rec->init ? rec->init(id) : 0;
  if (r < 0) return r;
  if (*id < 0 || *id >= DMF_IMPLS) return -1;
  impl_slot(*id) = rec;
  return r;
}

int32_t mw_dmf_cmd(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  switch (cmd) {
    case MW_DMF_REGISTER:
      return mw_dmf_register(reinterpret_cast<const dmf_impl_ops_t*>(a), reinterpret_cast<int32_t*>(b));
    case MW_DMF_CREATE_INSTANCE:
      return create_instance(reinterpret_cast<const dmf_instance_req_t*>(a), reinterpret_cast<int32_t*>(b));
    case 0xBC000003: return 0;
    case MW_DMF_GET_IMPL:
      return find_impl(const_cast<char16_t*>(reinterpret_cast<const char16_t*>(a)), static_cast<int32_t>(b));
    case 0xBC000005:
    case 0xBC000006: {
      int32_t n = static_cast<int32_t>(a);
      if (n < 0 || n >= dmf_instance_count) return -1;
      int32_t id = dmf_instances[n].impl;
      if (id >= 3) {
        printk("MW didn't have such DMF implementation -- %d", id);
        return -1;
      }
      const dmf_impl_ops_t* r = impl(id);
      auto* w = reinterpret_cast<const uintptr_t*>(b);
      int slot = cmd == 0xBC000005 ? 1 : 2;
      if (!r || !r->spare[slot] || !w) return -1;
      return r->spare[slot](w[0], w[1]);
    }
    default: return route(cmd, a, b);
  }
}

int32_t mw_dmf_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_dmf_cmd(cmd, a, b); }

int dmf_set_root_all(const char16_t* drive) {
  int32_t first = 0, second = 0;
  char16_t d[3] = {drive ? drive[0] : u'\0', u':', 0};
  for (int32_t t = 0; t < 4; t++) {
    int32_t m = dmf_vrtype_map[t];
    if (m == 0 || m == 2) first = find_impl(d, t);
    if (m == 1) second = find_impl(d, t);
  }
  int32_t r = -1;
  if (first != 0) r = mw_dmf_cmd(MW_DMF_SET_ROOT, v(first), p(d));
  if (second != 0) r = mw_dmf_cmd(MW_DMF_SET_ROOT, v(second), p(d));
  return r;
}

int QMP_config_dmf(int32_t stype, int32_t vrtype, const void* config) {
  auto write_map = [&](int32_t value) {
    if (vrtype == 3)
      for (int32_t& m : dmf_vrtype_map) m = value;
    else if (vrtype >= 0 && vrtype < 3)
      dmf_vrtype_map[vrtype] = value;
  };
  switch (stype) {
    case 0:
    case 2: write_map(stype); break;
    case 1:
      if (vrtype != 2) return -1;
      dmf_vrtype_map[2] = 1;
      break;
    case 3: write_map(3); return 0;
    default: printk("QMP_config_dmf: invalid stype (0x%x)", static_cast<unsigned>(stype)); return -1;
  }
  static const char16_t drives[5] = {u'A', u'C', u'D', u'L', u'I'};
  for (char16_t drive : drives) {
    dmf_instance_req_t req{drive, vrtype, stype, config};
    int32_t number = 0;
    mw_dmf_cmd(MW_DMF_CREATE_INSTANCE, p(&req), p(&number));
  }
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot >= 0) {
    char16_t d[3] = {static_cast<char16_t>(u'A' + slot), u':', 0};
    dmf_set_root_all(d);
  }
  return 0;
}

// ---- public calls ----

int QMP_dmf_get_first_file(int32_t vrtype, char16_t* out, int32_t len) {
  return file_walk("QMP_dmf_get_first_file", MW_DMF_GET_FIRST_FILE, vrtype, out, len);
}
int QMP_dmf_get_last_file(int32_t vrtype, char16_t* out, int32_t len) {
  return file_walk("QMP_dmf_get_last_file", MW_DMF_GET_LAST_FILE, vrtype, out, len);
}
int QMP_dmf_get_next_file(int32_t vrtype, char16_t* out, int32_t len) {
  return file_walk("QMP_dmf_get_next_file", MW_DMF_GET_NEXT_FILE, vrtype, out, len);
}
int QMP_dmf_get_prev_file(int32_t vrtype, char16_t* out, int32_t len) {
  return file_walk("QMP_dmf_get_prev_file", MW_DMF_GET_PREV_FILE, vrtype, out, len);
}
int QMP_dmf_get_cur_file(int32_t vrtype, char16_t* out, int32_t len) {
  return file_walk("QMP_dmf_get_cur_file", MW_DMF_GET_CUR_FILE, vrtype, out, len);
}
int QMP_dmf_set_cur_file(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype & 0xffff), p(name)};
  return per_kind({"QMP_dmf_set_cur_file", false}, vrtype, vrtype & 0xffff, MW_DMF_SET_CUR_FILE, p(rec), NONE_ZERO,
                  nullptr);
}
int QMP_dmf_get_file_amount(int32_t vrtype) {
  if (vrtype >= 0 && vrtype < 4 && dmf_vrtype_map[vrtype] == 4) return -1;
  return per_kind({"QMP_dmf_get_file_amount", false}, vrtype, vrtype, MW_DMF_GET_FILE_AMOUNT, v(vrtype), NONE_ZERO,
                  nullptr);
}
int QMP_dmf_get_file_size(int32_t vrtype, const char16_t* name, uint32_t* out) {
  uintptr_t rec[3] = {v(vrtype), p(name), p(out)};
  return per_kind({"QMP_dmf_get_file_size", false}, vrtype, vrtype, MW_DMF_GET_FILE_SIZE, p(rec), NONE_ZERO, nullptr);
}
int QMP_dmf_get_file_mode(int32_t vrtype, const char16_t* name, uint32_t* out) {
  uintptr_t rec[3] = {v(vrtype), p(name), p(out)};
  return per_kind({"QMP_dmf_get_file_mode", false}, vrtype, vrtype, MW_DMF_GET_FILE_MODE, p(rec), NONE_ZERO, nullptr);
}
int QMP_dmf_set_file_mode(int32_t vrtype, const char16_t* name, int32_t mode) {
  uintptr_t rec[3] = {v(vrtype), p(name), v(mode)};
  return per_kind({"QMP_dmf_set_file_mode", false}, vrtype, vrtype, MW_DMF_SET_FILE_MODE, p(rec), NONE_ZERO, nullptr);
}
int QMP_dmf_del_file(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype), p(name)};
  return per_kind({"QMP_dmf_del_file", false}, vrtype, vrtype, MW_DMF_DEL_FILE, p(rec), NONE_ZERO, nullptr);
}
int QMP_dmf_copy_file(int32_t vrtype, const char16_t* src, const char16_t* dst) {
  uintptr_t rec[3] = {v(vrtype), p(src), p(dst)};
  return per_kind({"QMP_dmf_copy_file", false}, vrtype, vrtype, MW_DMF_COPY_FILE, p(rec), NONE_ZERO, nullptr);
}
int QMP_dmf_mov_file(int32_t vrtype, const char16_t* src, const char16_t* dst) {
  uintptr_t rec[3] = {v(vrtype), p(src), p(dst)};
  return per_kind({"QMP_dmf_mov_file", false}, vrtype, vrtype, MW_DMF_MOV_FILE, p(rec), NONE_ZERO, nullptr);
}
int QMP_dmf_get_cur_id(int32_t vrtype) {
  return per_kind({"QMP_dmf_get_cur_id", false}, vrtype, vrtype, MW_DMF_GET_CUR_ID, v(vrtype), NONE_ZERO, nullptr);
}
int QMP_dmf_set_cur_id(int32_t vrtype, int32_t id) {
  uintptr_t rec[2] = {v(vrtype), v(id)};
  return per_kind({"QMP_dmf_set_cur_id", false}, vrtype, vrtype, MW_DMF_SET_CUR_ID, p(rec), NONE_ZERO, nullptr);
}
int QMP_dmf_set_date_sort_mode(int32_t mode, uint32_t drive_letter) {
  int32_t id = find_impl(g_active_drive, 3);
  if (id < 0) {
    char16_t d[3] = u"A:";
    if (drive_letter) d[0] = static_cast<char16_t>(drive_letter);
    id = find_impl(d, 3);
    if (id < 0) {
      printk("Invalid ID");
      return -1;
    }
  }
  switch (dmf_vrtype_map[3]) {
    case 0:
    case 2: {
      uintptr_t rec[2] = {v(mode), drive_letter};
      return mw_dmf_cmd(MW_DMF_SET_DATE_SORT_MODE, v(id), p(rec));
    }
    case 1:
    case 3: return -1;
    default: printk("QMP_dmf_set_date_sort_mode: invalid ROOT"); return -1;
  }
}

// ---- internal calls ----

// A kind without media manager gets no name: "A:\DUMMY" would be a writable path on the NAND drive
// that a recorder would then fill, so the creation fails instead.
int dmf_create_file(int32_t vrtype, const char16_t* ext, char16_t* out, int32_t len, int32_t kind) {
  uintptr_t rec[5] = {v(vrtype), p(ext), p(out), v(len), v(kind & 0xffff)};
  if (out && len > 0) out[0] = 0;
  return per_kind({"dmf_create_file", true}, vrtype, vrtype, MW_DMF_CREATE_FILE, p(rec), NONE_FAIL, out);
}
int dmf_merge_file(int32_t vrtype, const char16_t* a, const char16_t* b) {
  uintptr_t rec[3] = {v(vrtype), p(a), p(b)};
  return per_kind({"dmf_merge_file", true}, vrtype, vrtype, MW_DMF_MERGE_FILE, p(rec), NONE_ZERO, nullptr);
}
int dmf_add_obj(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype), p(name)};
  return per_kind({"dmf_add_obj", true}, vrtype, vrtype, MW_DMF_ADD_OBJ, p(rec), NONE_ZERO, nullptr);
}
int dmf_del_obj(int32_t vrtype, const char16_t* name, int32_t, int32_t d) {
  uintptr_t rec[3] = {v(vrtype), p(name), v(d)};
  return per_kind({"dmf_del_obj", true}, vrtype, vrtype, MW_DMF_DEL_OBJ, p(rec), NONE_ZERO, nullptr);
}
int dmf_get_tmp_file(char16_t* out, int32_t len, const char16_t* ref) {
  uintptr_t rec[3] = {p(out), v(len), p(ref)};
  return per_kind({"dmf_get_tmp_file", true}, 2, 2, MW_DMF_GET_TMP_FILE, p(rec), NONE_DUMMY, out);
}
int dmf_check_tmp_file(char16_t* out, int32_t len, const char16_t* ref) {
  uintptr_t rec[3] = {p(out), v(len), p(ref)};
  return per_kind({"dmf_check_tmp_file", true}, 2, 2, MW_DMF_CHECK_TMP_FILE, p(rec), NONE_DUMMY, out);
}
int dmf_get_segment_num(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype), p(name)};
  return per_kind({"dmf_get_segment_num", true}, vrtype, vrtype, MW_DMF_GET_SEGMENT_NUM, p(rec), NONE_ZERO, nullptr);
}
int dmf_get_split_file(int32_t vrtype, const char16_t* ref, char16_t* out, int32_t len, int32_t part) {
  uintptr_t rec[5] = {v(vrtype), p(ref), p(out), v(len), v(part)};
  return per_kind({"dmf_get_split_file", true}, vrtype, vrtype, MW_DMF_GET_SPLIT_FILE, p(rec), NONE_DUMMY, out);
}

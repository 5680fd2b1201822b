// The media-file manager's dispatcher, its instance table and kind map, and the per-kind calls.
#include "dmf.h"

#include <cstring>

#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

// Indexed by kind 0 to 3. The values 0 to 2 name an implementation, 3 means a kind deliberately
// without media manager, and 4 means not configured yet, which per_kind reports as an invalid
// kind.
int32_t dmf_vrtype_map[4] = {4, 4, 4, 4};
int32_t dmf_instance_count;
// Filled from the front by create_instance. Unused entries are zero, so a drive letter does not
// match them.
dmf_instance_t dmf_instances[DMF_INSTANCES];

namespace {

// find_impl knows this buffer by its address, not by its text, and writes the active drive's
// letter over the X. A copy of the string would be looked up as a drive of its own.
char16_t g_active_drive[3] = u"X:";
const char16_t k_dummy[] = u"A:\\DUMMY";

// The three implementation slots live in the middleware registry record (cleared by mw_init).
const dmf_impl_ops_t*& impl_slot(int id) {
  return *reinterpret_cast<const dmf_impl_ops_t**>(const_cast<const void**>(&mw_registry.dmf.recs[id]));
}
const dmf_impl_ops_t* impl(int32_t id) { return id >= 0 && id < DMF_IMPLS ? impl_slot(id) : nullptr; }

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
// The step through uint32_t stops sign extension where uintptr_t is wider: -1 travels as
// 0xFFFFFFFF.
uintptr_t v(int32_t x) { return static_cast<uintptr_t>(static_cast<uint32_t>(x)); }

// An implementation that is out of range, not registered or without a func answers -1.
int32_t call(int32_t id, mw_cmd_t cmd, uintptr_t arg) {
  const dmf_impl_ops_t* r = impl(id);
  if (!r || !r->func) return -1;
  return r->func(cmd, arg);
}

// True when some kind is mapped to either value; callers interested in one value pass it twice.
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
      // The id is ignored for these two. Implementation 0 is called first, and when 1 is in use as
      // well its answer replaces the first; -1 remains when neither is in use.
      int32_t r = -1;
      if (map_has(0, 2)) r = call(0, cmd, arg);
      if (map_has(1, 1)) r = call(1, cmd, arg);
      return r;
    }
    case 0xBC000034:
    case 0xBC000035:
    // These go to implementation 0 whatever id was given, and map value 2 counts as its use too.
    case 0xBC000090: return map_has(0, 2) ? call(0, cmd, arg) : -1;
    default: return call(static_cast<int32_t>(id), cmd, arg);
  }
}

// Checks the request, enters the kind in the map and the instance table, then tells the
// implementation. number receives the index of the first entry made, even when several follow.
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
  // For implementations other than 1, kind 3 stands for the whole set: one request for drive C
  // makes the four entries C/0, C/1, C/2 and C/3, as far as the table has room. find_impl can then
  // match a single kind exactly.
  if (req->impl != 1 && req->vrtype == 3) {
    for (int32_t t = 0; t < 4 && dmf_instance_count < DMF_INSTANCES; t++)
      dmf_instances[dmf_instance_count++] = {req->drive, t, req->impl};
  } else {
    dmf_instances[dmf_instance_count++] = {req->drive, req->vrtype, req->impl};
  }
  // The map and the table are already written here, so -1 at this point tells that the
  // implementation is not registered, not that nothing changed.
  const dmf_impl_ops_t* r = impl(req->impl);
  if (!r) return -1;
  if (r->create_instance) r->create_instance(req);
  return 0;
}

// Looks up which implementation serves a drive and kind; -1 when there is none. Only the first
// character of drive is compared, and the letter must be written as in the table.
int32_t find_impl(char16_t* drive, int32_t vrtype) {
  if (!drive) return -1;
  if (drive == g_active_drive) {
    int slot = QMP_system_cmd(0xB0000084, 0, 0);
    if (slot < 0) return slot;
    // The slot number is counted from A, so slot 2 gives C. With no active slot, the negative
    // answer is passed on.
    drive[0] = static_cast<char16_t>(u'A' + slot);
  }
  int32_t found = -1;
  // The search does not stop at a match, so the latest entry for a drive and kind wins and a new
  // configuration overrides an older one.
  for (int i = 0; i < DMF_INSTANCES; i++) {
    const dmf_instance_t& e = dmf_instances[i];
    if (e.drive != drive[0] || e.vrtype != vrtype) continue;
    if (e.impl >= 3) return -1;
    found = e.impl;
  }
  return found;
}

// The per-kind pattern: the implementation of the active drive for the kind, the active slot, then
// the kind map's branch. none: the answer for a kind without media manager; one: what implementation
// 1 gets (the same record, another record or command, or an answer of its own).
struct kind_call {
  const char* name;             // the call's own name (or the one it mirrors) for the invalid-kind message
  bool internal;                // internal calls print "%s: invalid vrtype(%d)"
  const char* text = nullptr;   // a message of its own instead
};
enum none_answer {
  NONE_ZERO,       // 0
  NONE_DUMMY,      // "A:\DUMMY" into out, 0
  NONE_FAIL,       // -1
  NONE_MSG_FAIL,   // the invalid-kind message, -1
  NONE_DIR,        // the directory calls: their note, "A:\DUMMY" into out (when given), 0
};
// How implementation 1 is served: ONE_SAME sends it the common record, ONE_SEND its own argument
// and perhaps its own command, and ONE_VALUE answers without a call. ONE_MSG_FAIL prints the
// invalid-kind message and answers -1, and ONE_AS_NONE behaves like a kind without media manager.
enum one_kind { ONE_SAME, ONE_SEND, ONE_VALUE, ONE_MSG_FAIL, ONE_AS_NONE };
struct one_form {
  one_kind kind = ONE_SAME;
  uintptr_t arg = 0;       // ONE_SEND: the record or value
  int32_t value = 0;       // ONE_VALUE: the answer
  mw_cmd_t cmd = 0;        // ONE_SEND: another command (0: the call's)
  bool only_one = false;   // the call serves implementation 1 only: 0 and 2 answer -1 quietly
};
// A cmd of 0 keeps the call's own command, so 0 cannot be sent as a command through this form.
one_form one_send(uintptr_t arg, mw_cmd_t cmd = 0) { return {ONE_SEND, arg, 0, cmd, false}; }
one_form one_value(int32_t value) { return {ONE_VALUE, 0, value, 0, false}; }
const one_form ONE_SAME_FORM{};
const one_form ONE_FAILS{ONE_MSG_FAIL, 0, 0, 0, false};
const one_form ONE_NONE{ONE_AS_NONE, 0, 0, 0, false};

// A text of its own goes first; otherwise internal calls print the kind in decimal and public ones
// in hexadecimal.
void invalid_kind(const kind_call& c, int32_t vrtype) {
  if (c.text)
    printk("%s", c.text);
  else if (c.internal)
    printk("%s: invalid vrtype(%d)", c.name, vrtype);
  else
    printk("%s: invalid vrtype (0x%x)", c.name, static_cast<unsigned>(vrtype));
}

// The two dummy answers leave the switch to reach the copy below; the others return at once. out
// must have room for nine units, since no length comes in here.
int32_t answer_none(const kind_call& c, int32_t vrtype, none_answer none, char16_t* out) {
  switch (none) {
    case NONE_ZERO: return 0;
    case NONE_FAIL: return -1;
    case NONE_MSG_FAIL: invalid_kind(c, vrtype); return -1;
    case NONE_DIR: printk("QMP_dmf_get_first_dir: return DUMMY path"); break;
    case NONE_DUMMY: break;
  }
  if (out) mw_wstr_cpy(out, k_dummy);
  return 0;
}

// The common path of the per-kind calls. The low 16 bits of vrtype are the kind used to find the
// instance, while map_entry selects the branch and may be another kind. A call therefore needs
// both a valid map value and an instance for the active drive before a command is sent.
int32_t per_kind(const kind_call& c, int32_t vrtype, int32_t map_entry, mw_cmd_t cmd, uintptr_t arg, none_answer none,
                 char16_t* out, const one_form& one = ONE_SAME_FORM) {
  int32_t kind = vrtype & 0xffff;
  int32_t id = find_impl(g_active_drive, kind);
  // Tested apart from id, so that without an active drive even a kind without manager answers -1
  // instead of its usual none answer.
  if (QMP_system_cmd(0xB0000084, 0, 0) < 0) return -1;
  // Callers that pass vrtype unmasked get -1 here when its upper half is set, and so end in the
  // invalid-kind message. Those that carry something in the upper half pass the masked kind.
  int32_t m = (map_entry >= 0 && map_entry < 4) ? dmf_vrtype_map[map_entry] : -1;
  if (kind < 0 || kind > 3) m = -1;
  switch (m) {
    case 0:
    case 2:
      // The quiet refusal of the editing calls: no message is printed, unlike for an invalid kind.
      if (one.only_one) return -1;
      return id < 0 ? -1 : mw_dmf_cmd(cmd, v(id), arg);
    case 1:
      switch (one.kind) {
        case ONE_SAME: return id < 0 ? -1 : mw_dmf_cmd(cmd, v(id), arg);
        // The command and the argument are exchanged here, but the instance lookup is the same as
        // for the other implementations.
        case ONE_SEND: return id < 0 ? -1 : mw_dmf_cmd(one.cmd ? one.cmd : cmd, v(id), one.arg);
        case ONE_VALUE: return one.value;
        case ONE_MSG_FAIL: invalid_kind(c, vrtype); return -1;
        case ONE_AS_NONE: return answer_none(c, vrtype, none, out);
      }
      return -1;
    case 3: return answer_none(c, vrtype, none, out);
    // Reached with 4 for a kind that was not configured, and with -1 for one outside 0 to 3.
    default: invalid_kind(c, vrtype); return -1;
  }
}

// Implementation 1 takes {out, len, 0}; the calls that give it {out, len} send the same words.
int32_t file_walk(const char* name, mw_cmd_t cmd, int32_t vrtype, char16_t* out, int32_t len) {
  uintptr_t rec[3] = {v(vrtype), p(out), v(len)};
  uintptr_t one[3] = {p(out), v(len), 0};
  return per_kind({name, false}, vrtype, vrtype, cmd, p(rec), NONE_DUMMY, out, one_send(p(one)));
}

// The calls in date order and the directory calls: the same record for implementations 0 and 2,
// implementation 1 answers as a kind without manager.
int32_t none_for_one(const char* name, mw_cmd_t cmd, int32_t vrtype, char16_t* out, int32_t len, none_answer none) {
  uintptr_t rec[3] = {v(vrtype), p(out), v(len)};
  return per_kind({name, false}, vrtype, vrtype, cmd, p(rec), none, out, ONE_NONE);
}

// {vrtype, name} for implementations 0 and 2; implementation 1 answers 0 or gets the name alone.
int32_t by_name(const char* name, mw_cmd_t cmd, int32_t vrtype, const char16_t* file, bool one_gets_name) {
  uintptr_t rec[2] = {v(vrtype & 0xffff), p(file)};
  return per_kind({name, false}, vrtype, vrtype & 0xffff, cmd, p(rec), NONE_ZERO, nullptr,
                  one_gets_name ? one_send(p(file)) : one_value(0));
}

// Records of four words {vrtype, a, b, c} that implementation 1 does not serve (-1).
int32_t date_seg(const char* name, mw_cmd_t cmd, int32_t vrtype, uintptr_t a, uintptr_t b, uintptr_t c) {
  uintptr_t rec[4] = {v(vrtype), a, b, c};
  return per_kind({name, false}, vrtype, vrtype, cmd, p(rec), NONE_FAIL, nullptr, one_value(-1));
}

// The calls that only implementation 1 serves, by the map entry of the kind itself. The storage
// setting goes by the dispatcher's broadcast rule (first argument 0); the maker commands are routed
// by the implementation named, which is 1: named 0 they would reach the DCF instead.
int32_t impl_one_only(const char* name, int32_t vrtype, mw_cmd_t cmd, uintptr_t value) {
  int32_t m = vrtype >= 0 && vrtype < 4 ? dmf_vrtype_map[vrtype] : -1;
  switch (m) {
    case 1: return mw_dmf_cmd(cmd, cmd == MW_DMF_SET_INTERNAL_STORAGE ? 0 : 1, value);
    case 0:
    case 2:
    case 3: return -1;
    default: invalid_kind({name, false}, vrtype); return -1;
  }
}

}   // namespace

// Registers an implementation under *id. The value 255 is let through the first test because init
// receives the pointer and can put the final number there; the table range is therefore checked
// after init.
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
  // Stored after init has succeeded, so a failed registration leaves the slot as it was.
  impl_slot(*id) = rec;
  return r;
}

// The entry for the middleware's media-file commands. Registration, instance creation and lookup
// are answered here; what is not listed goes to route, with a as the implementation number and b
// as its argument.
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
      // For these two commands a is an instance number, not an implementation. The instance leads
      // to the implementation, whose spare entry 1 or 2 gets the two words that b points to.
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
      // A missing implementation, entry or record answers -1 before w is read.
      if (!r || !r->spare[slot] || !w) return -1;
      return r->spare[slot](w[0], w[1]);
    }
    default: return route(cmd, a, b);
  }
}

int32_t mw_dmf_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_dmf_cmd(cmd, a, b); }

int dmf_set_root_all(const char16_t* drive) {
  int32_t first = 0, second = 0;
  // The letter is copied into a buffer of its own. Its address differs from g_active_drive, so
  // find_impl takes the letter as given instead of asking for the active drive.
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

// Assigns an implementation to a kind, creates instances for the known drives and sets the root
// when a drive is active. stype 3 just marks the kinds as having no manager and makes no
// instances.
int QMP_config_dmf(int32_t stype, int32_t vrtype, const void* config) {
  // Kind 3 writes all four entries, the kinds 0 to 2 just their own; other values leave the map
  // unchanged.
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
      // Implementation 1 is accepted for kind 2 alone; a request for another kind fails before the
      // map is touched.
      if (vrtype != 2) return -1;
      dmf_vrtype_map[2] = 1;
      break;
    case 3: write_map(3); return 0;
    default: printk("QMP_config_dmf: invalid stype (0x%x)", static_cast<unsigned>(stype)); return -1;
  }
  static const char16_t drives[5] = {u'A', u'C', u'D', u'L', u'I'};
  // One request per drive letter. With stype 0 and kind 3, create_instance turns each of the five
  // into four entries, 20 in total if the table has room.
  for (char16_t drive : drives) {
    dmf_instance_req_t req{drive, vrtype, stype, config};
    int32_t number = 0;
    mw_dmf_cmd(MW_DMF_CREATE_INSTANCE, p(&req), p(&number));
  }
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  // Without an active slot the configuration still succeeds, and no root is set from here.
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
// The upper half of vrtype carries an extra value for implementation 1: 0x00010002 is kind 2 with
// the value 1. Implementations 0 and 2 get the bare kind.
int QMP_dmf_set_cur_file(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype & 0xffff), p(name)};
  uintptr_t one[2] = {v(vrtype >> 16 & 0xffff), p(name)};
  return per_kind({"QMP_dmf_set_cur_file", false}, vrtype, vrtype & 0xffff, MW_DMF_SET_CUR_FILE, p(rec), NONE_ZERO,
                  nullptr, one_send(p(one)));
}
int QMP_dmf_is_first_file(int32_t vrtype, const char16_t* name) {
  return by_name("QMP_dmf_is_first_file", MW_DMF_IS_FIRST_FILE, vrtype, name, true);
}
int QMP_dmf_is_last_file(int32_t vrtype, const char16_t* name) {
  return by_name("QMP_dmf_is_last_file", MW_DMF_IS_LAST_FILE, vrtype, name, true);
}
// The upper half of vrtype is again meant for implementation 1, here after the name and followed
// by a 0 word.
int QMP_dmf_get_file_pos(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype & 0xffff), p(name)};
  uintptr_t one[3] = {p(name), v(vrtype >> 16), 0};
  return per_kind({"QMP_dmf_get_file_pos", false}, vrtype, vrtype & 0xffff, MW_DMF_GET_FILE_POS, p(rec), NONE_ZERO,
                  nullptr, one_send(p(one)));
}
int QMP_dmf_get_file_amount(int32_t vrtype) {
  // A kind not configured yet answers -1 quietly; without this test per_kind would print the
  // invalid-kind message.
  if (vrtype >= 0 && vrtype < 4 && dmf_vrtype_map[vrtype] == 4) return -1;
  return per_kind({"QMP_dmf_get_file_amount", false}, vrtype, vrtype, MW_DMF_GET_FILE_AMOUNT, v(vrtype), NONE_ZERO,
                  nullptr, one_send(0));
}
// A kind without manager answers 0 and implementation 1 answers -1; in both cases out is not
// written.
int QMP_dmf_get_file_size(int32_t vrtype, const char16_t* name, uint32_t* out) {
  uintptr_t rec[3] = {v(vrtype), p(name), p(out)};
  return per_kind({"QMP_dmf_get_file_size", false}, vrtype, vrtype, MW_DMF_GET_FILE_SIZE, p(rec), NONE_ZERO, nullptr,
                  one_value(-1));
}
// Here implementation 1 counts as an invalid kind, with the message, whereas the mode total below
// refuses it without one.
int QMP_dmf_get_total_fsize(int32_t vrtype, uint64_t* out) {
  uintptr_t rec[2] = {v(vrtype), p(out)};
  return per_kind({"QMP_dmf_get_total_fsize", false}, vrtype, vrtype, MW_DMF_GET_TOTAL_FSIZE, p(rec), NONE_ZERO,
                  nullptr, ONE_FAILS);
}
int QMP_dmf_get_total_fmode(int32_t vrtype, uint32_t* out) {
  uintptr_t rec[2] = {v(vrtype), p(out)};
  return per_kind({"QMP_dmf_get_total_fmode", false}, vrtype, vrtype, MW_DMF_GET_TOTAL_FMODE, p(rec), NONE_ZERO,
                  nullptr, one_value(-1));
}
// Implementation 1 and a kind without manager both answer 0 with out untouched, so the caller
// should set out to a known value before the call.
int QMP_dmf_get_file_mode(int32_t vrtype, const char16_t* name, uint32_t* out) {
  uintptr_t rec[3] = {v(vrtype), p(name), p(out)};
  return per_kind({"QMP_dmf_get_file_mode", false}, vrtype, vrtype, MW_DMF_GET_FILE_MODE, p(rec), NONE_ZERO, nullptr,
                  one_value(0));
}
// For implementation 1 the 0 comes without a command being sent, so it does not show that the mode
// was changed.
int QMP_dmf_set_file_mode(int32_t vrtype, const char16_t* name, int32_t mode) {
  uintptr_t rec[3] = {v(vrtype), p(name), v(mode)};
  return per_kind({"QMP_dmf_set_file_mode", false}, vrtype, vrtype, MW_DMF_SET_FILE_MODE, p(rec), NONE_ZERO, nullptr,
                  one_value(0));
}
int QMP_dmf_set_all_file_mode(int32_t vrtype, int32_t mode) {
  uintptr_t rec[2] = {v(vrtype), v(mode)};
  return per_kind({"QMP_dmf_set_all_file_mode", false}, vrtype, vrtype, MW_DMF_SET_ALL_FILE_MODE, p(rec), NONE_ZERO,
                  nullptr, one_value(0));
}
int QMP_dmf_del_file(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype), p(name)};
  return per_kind({"QMP_dmf_del_file", false}, vrtype, vrtype, MW_DMF_DEL_FILE, p(rec), NONE_ZERO, nullptr,
                  one_send(p(name)));
}
int QMP_dmf_del_dir(int32_t vrtype, const char16_t* dir) {
  uintptr_t rec[2] = {v(vrtype), p(dir)};
  return per_kind({"QMP_dmf_del_dir", false}, vrtype, vrtype, MW_DMF_DEL_DIR, p(rec), NONE_ZERO, nullptr, one_value(0));
}
int QMP_dmf_del_all_files(int32_t vrtype, uint32_t a, uint32_t b) {
  uintptr_t rec[3] = {v(vrtype), a, b};
  return per_kind({"QMP_dmf_del_all_files", false}, vrtype, vrtype, MW_DMF_DEL_ALL_FILES, p(rec), NONE_ZERO, nullptr,
                  one_send(0));
}
// Implementation 1 wants {src, dst}, which is the same record without its first word, hence rec +
// 1. The move call does the same.
int QMP_dmf_copy_file(int32_t vrtype, const char16_t* src, const char16_t* dst) {
  uintptr_t rec[3] = {v(vrtype), p(src), p(dst)};
  return per_kind({"QMP_dmf_copy_file", false}, vrtype, vrtype, MW_DMF_COPY_FILE, p(rec), NONE_ZERO, nullptr,
                  one_send(p(rec + 1)));
}
int QMP_dmf_mov_file(int32_t vrtype, const char16_t* src, const char16_t* dst) {
  uintptr_t rec[3] = {v(vrtype), p(src), p(dst)};
  return per_kind({"QMP_dmf_mov_file", false}, vrtype, vrtype, MW_DMF_MOV_FILE, p(rec), NONE_ZERO, nullptr,
                  one_send(p(rec + 1)));
}
int QMP_dmf_get_cur_id(int32_t vrtype) {
  return per_kind({"QMP_dmf_get_cur_id", false}, vrtype, vrtype, MW_DMF_GET_CUR_ID, v(vrtype), NONE_ZERO, nullptr,
                  one_send(0));
}
int QMP_dmf_set_cur_id(int32_t vrtype, int32_t id) {
  uintptr_t rec[2] = {v(vrtype), v(id)};
  return per_kind({"QMP_dmf_set_cur_id", false}, vrtype, vrtype, MW_DMF_SET_CUR_ID, p(rec), NONE_ZERO, nullptr,
                  one_send(v(id)));
}
// An invalid kind is printed here as QMP_dmf_get_cur_id, so a log line with that name can come
// from either call.
int QMP_dmf_update_fsize(int32_t vrtype) {
  return per_kind({"QMP_dmf_get_cur_id", false}, vrtype, vrtype, MW_DMF_UPDATE_FSIZE, v(vrtype), NONE_ZERO, nullptr,
                  one_value(0));
}

// ---- chapters and corresponding files ----

int QMP_dmf_get_chapter_file(int32_t vrtype, const char16_t* ref, char16_t* out, int32_t len, int32_t part) {
  uintptr_t rec[5] = {v(vrtype), p(ref), p(out), v(len), v(part)};
  uintptr_t one[3] = {p(out), v(len), 1};
  return per_kind({"QMP_dmf_get_chapter_file", false}, vrtype, 2, MW_DMF_GET_SPLIT_FILE, p(rec), NONE_DUMMY, out,
                  one_send(p(one), MW_DMF_GET_NEXT_FILE));
}
int QMP_dmf_check_chapter(int32_t vrtype, const char16_t* name) {
  return by_name("QMP_dmf_check_chapter", MW_DMF_CHECK_CHAPTER, vrtype, name, true);
}
// The first word of the record is the type wanted, not vrtype, which just selects the
// implementation. Implementation 1 takes the same record.
int QMP_dmf_get_cor_file(int32_t vrtype, int32_t type, const char16_t* name, char16_t* out, int32_t len) {
  uintptr_t rec[4] = {v(type), p(out), v(len), p(name)};
  return per_kind({"QMP_dmf_get_cor_file", false}, vrtype, vrtype, MW_DMF_CREATE_COR_FILE, p(rec), NONE_DUMMY, out);
}
// The DCF answers the corresponding file's kind counted from 1; implementation 1 from 0, and it takes
// the whole length word.
int QMP_dmf_check_cor_file(int32_t vrtype, int32_t type, const char16_t* name, char16_t* out, int32_t e) {
  // Implementations 0 and 2 take the length from the upper half of e: 0x00400000 gives 64.
  uintptr_t rec[4] = {v(type), p(out), v(static_cast<int32_t>(static_cast<uint32_t>(e)) >> 16), p(name)};
  uintptr_t one[4] = {v(type), p(out), v(e), p(name)};
  // The map value is read here as well, because the result alone does not show which
  // implementation gave it.
  int32_t m = (vrtype & 0xffff) < 4 && vrtype >= 0 ? dmf_vrtype_map[vrtype & 0xffff] : -1;
  int32_t r = per_kind({"QMP_dmf_check_cor_file", false}, vrtype, vrtype, MW_DMF_GET_COR_FILE, p(rec), NONE_DUMMY, out,
                       one_send(p(one)));
  // For implementations 0 and 2 an answer of 1 becomes 0, and 0 becomes -1. Negative results stay
  // as they are, and so does the 0 of a kind without manager.
  return (m == 0 || m == 2) && r >= 0 ? r - 1 : r;
}

// ---- implementation 1 only ----

int QMP_dmf_set_internal_storage(int32_t vrtype, uint32_t value) {
  return impl_one_only("QMP_dmf_set_internal_storage", vrtype, MW_DMF_SET_INTERNAL_STORAGE, value);
}
int QMP_dmf_set_maker_id(int32_t vrtype, uint32_t value) {
  return impl_one_only("QMP_dmf_set_maker_id", vrtype, MW_DMF_SET_MAKER_ID, value);
}
int QMP_dmf_set_maker_code(int32_t vrtype, uint32_t value) {
  return impl_one_only("QMP_dmf_set_maker_code", vrtype, MW_DMF_SET_MAKER_CODE, value);
}
int QMP_dmf_get_maker_id(int32_t vrtype, const uint16_t* value) {
  return impl_one_only("QMP_dmf_get_maker_id", vrtype, MW_DMF_GET_MAKER_ID, value ? *value : 0);
}
int QMP_dmf_get_maker_code(int32_t vrtype, const uint16_t* value) {
  return impl_one_only("QMP_dmf_get_maker_code", vrtype, MW_DMF_GET_MAKER_CODE, value ? *value : 0);
}

// ---- date segments ----

int QMP_dmf_set_cur_date_seg(int32_t vrtype, int32_t year, int32_t month, int32_t day) {
  return date_seg("QMP_dmf_set_cur_date_seg", MW_DMF_SET_CUR_DATE_SEG, vrtype, v(year), v(month), v(day));
}
int QMP_dmf_get_cur_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day) {
  return date_seg("QMP_dmf_get_cur_date_seg", MW_DMF_GET_CUR_DATE_SEG, vrtype, p(year), p(month), p(day));
}
int QMP_dmf_get_next_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day) {
  return date_seg("QMP_dmf_get_next_date_seg", MW_DMF_GET_NEXT_DATE_SEG, vrtype, p(year), p(month), p(day));
}
int QMP_dmf_get_prev_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day) {
  return date_seg("QMP_dmf_get_prev_date_seg", MW_DMF_GET_PREV_DATE_SEG, vrtype, p(year), p(month), p(day));
}
int QMP_dmf_get_first_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day) {
  return date_seg("QMP_dmf_get_first_date_seg", MW_DMF_GET_FIRST_DATE_SEG, vrtype, p(year), p(month), p(day));
}
int QMP_dmf_get_last_date_seg(int32_t vrtype, int32_t* year, int32_t* month, int32_t* day) {
  return date_seg("QMP_dmf_get_last_date_seg", MW_DMF_GET_LAST_DATE_SEG, vrtype, p(year), p(month), p(day));
}
int QMP_dmf_get_date_seg_pos(int32_t vrtype, int32_t year, int32_t month, int32_t day) {
  return date_seg("QMP_dmf_get_date_seg_pos", MW_DMF_GET_DATE_SEG_POS, vrtype, v(year), v(month), v(day));
}
// Takes a two-word record, so it does not go through date_seg, but it refuses implementation 1 and
// kinds without manager with the same -1.
int QMP_dmf_get_date_seg_amount(int32_t vrtype, int32_t* out) {
  uintptr_t rec[2] = {v(vrtype), p(out)};
  return per_kind({"QMP_dmf_get_date_seg_amount", false}, vrtype, vrtype, MW_DMF_GET_DATE_SEG_AMOUNT, p(rec), NONE_FAIL,
                  nullptr, one_value(-1));
}

// ---- files in date order (their messages are those of the calls they mirror) ----

int QMP_dmf_get_first_file_date_seg(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_first_file", MW_DMF_GET_FIRST_FILE_DATE_SEG, vrtype, out, len, NONE_DUMMY);
}
int QMP_dmf_get_next_file_date_seg(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_next_file", MW_DMF_GET_NEXT_FILE_DATE_SEG, vrtype, out, len, NONE_DUMMY);
}
int QMP_dmf_get_prev_file_date_seg(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_prev_file", MW_DMF_GET_PREV_FILE_DATE_SEG, vrtype, out, len, NONE_DUMMY);
}
int QMP_dmf_get_cur_file_date_seg(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_cur_file", MW_DMF_GET_CUR_FILE_DATE_SEG, vrtype, out, len, NONE_DUMMY);
}
int QMP_dmf_get_last_file_date_seg(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_last_file", MW_DMF_GET_LAST_FILE_DATE_SEG, vrtype, out, len, NONE_DUMMY);
}
// The false in this and the next three calls means that implementation 1 is not asked: it answers
// 0.
int QMP_dmf_set_cur_file_date_seg(int32_t vrtype, const char16_t* name) {
  return by_name("QMP_dmf_set_cur_file", MW_DMF_SET_CUR_FILE_DATE_SEG, vrtype, name, false);
}
int QMP_dmf_is_first_file_date_seg(int32_t vrtype, const char16_t* name) {
  return by_name("QMP_dmf_is_first_file", MW_DMF_IS_FIRST_FILE_DATE_SEG, vrtype, name, false);
}
int QMP_dmf_is_last_file_date_seg(int32_t vrtype, const char16_t* name) {
  return by_name("QMP_dmf_is_last_file", MW_DMF_IS_LAST_FILE_DATE_SEG, vrtype, name, false);
}
int QMP_dmf_get_file_pos_date_seg(int32_t vrtype, const char16_t* name) {
  return by_name("QMP_dmf_get_file_pos", MW_DMF_GET_FILE_POS_DATE_SEG, vrtype, name, false);
}
// An invalid kind is reported under QMP_dmf_del_dir. Implementation 1 answers 0 and nothing is
// deleted.
int QMP_dmf_del_date_seg_files(int32_t vrtype, uint32_t a, uint32_t b, uint32_t c) {
  uintptr_t rec[4] = {v(vrtype), a, b, c};
  return per_kind({"QMP_dmf_del_dir", false}, vrtype, vrtype, MW_DMF_DEL_DATE_SEG_FILES, p(rec), NONE_ZERO, nullptr,
                  one_value(0));
}

// ---- directories (one message for all) ----

int QMP_dmf_get_first_dir(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_first_dir", MW_DMF_GET_FIRST_DIR, vrtype, out, len, NONE_DIR);
}
int QMP_dmf_get_next_dir(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_first_dir", MW_DMF_GET_NEXT_DIR, vrtype, out, len, NONE_DIR);
}
int QMP_dmf_get_prev_dir(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_first_dir", MW_DMF_GET_PREV_DIR, vrtype, out, len, NONE_DIR);
}
int QMP_dmf_get_last_dir(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_first_dir", MW_DMF_GET_LAST_DIR, vrtype, out, len, NONE_DIR);
}
int QMP_dmf_get_cur_dir(int32_t vrtype, char16_t* out, int32_t len) {
  return none_for_one("QMP_dmf_get_first_dir", MW_DMF_GET_CUR_DIR, vrtype, out, len, NONE_DIR);
}
// Without manager the path is left as it is.
int QMP_dmf_set_cur_dir(int32_t vrtype, char16_t* path) {
  uintptr_t rec[2] = {v(vrtype), p(path)};
  return per_kind({"QMP_dmf_get_first_dir", false}, vrtype, vrtype, MW_DMF_SET_CUR_DIR, p(rec), NONE_DIR, nullptr,
                  ONE_NONE);
}
int QMP_dmf_get_dir_amount(int32_t vrtype) {
  // As for the file amount, a kind that is not configured yet fails without a message.
  if (vrtype >= 0 && vrtype < 4 && dmf_vrtype_map[vrtype] == 4) return -1;
  return per_kind({"QMP_dmf_get_first_dir", false}, vrtype, vrtype, MW_DMF_GET_DIR_AMOUNT, v(vrtype), NONE_ZERO,
                  nullptr, one_value(0));
}

// Works on the whole set, so both the instance and the map are asked for kind 3. The instance
// supplies the number the command is sent to, and the map decides whether it is sent.
int QMP_dmf_set_date_sort_mode(int32_t mode, uint32_t drive_letter) {
  int32_t id = find_impl(g_active_drive, 3);
  if (id < 0) {
    // Used when no drive is active or the active one has no instance of kind 3: the letter given
    // is tried, or A when it is 0. The record below still carries drive_letter as it came in.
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
  // Implementations 0 and 2 get the low half of kind, implementation 1 the whole word, and the two
  // records also differ in the order of their words.
  uintptr_t rec[5] = {v(vrtype), p(ext), p(out), v(len), v(kind & 0xffff)};
  uintptr_t one[4] = {p(out), v(len), p(ext), v(kind)};
  // The name is emptied before the manager is asked, so the refusals in per_kind leave an empty
  // string and not an old name.
  if (out && len > 0) out[0] = 0;
  return per_kind({"dmf_create_file", true}, vrtype, vrtype, MW_DMF_CREATE_FILE, p(rec), NONE_FAIL, out,
                  one_send(p(one)));
}
// No form is given for implementation 1, so it gets this same three-word record, kind included.
int dmf_merge_file(int32_t vrtype, const char16_t* a, const char16_t* b) {
  uintptr_t rec[3] = {v(vrtype), p(a), p(b)};
  return per_kind({"dmf_merge_file", true}, vrtype, vrtype, MW_DMF_MERGE_FILE, p(rec), NONE_ZERO, nullptr);
}
int dmf_add_obj(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype), p(name)};
  return per_kind({"dmf_add_obj", true}, vrtype, vrtype, MW_DMF_ADD_OBJ, p(rec), NONE_ZERO, nullptr, one_send(p(name)));
}
// c reaches implementation 1 alone and d reaches implementations 0 and 2 alone.
int dmf_del_obj(int32_t vrtype, const char16_t* name, int32_t c, int32_t d) {
  uintptr_t rec[3] = {v(vrtype), p(name), v(d)};
  uintptr_t one[2] = {p(name), v(c)};
  return per_kind({"dmf_del_obj", true}, vrtype, vrtype, MW_DMF_DEL_OBJ, p(rec), NONE_ZERO, nullptr, one_send(p(one)));
}
int dmf_del_all_object(int32_t vrtype, uint32_t x) {
  uintptr_t rec[2] = {v(vrtype), x};
  return per_kind({"dmf_del_all_object", true}, vrtype, vrtype, MW_DMF_DEL_ALL_OBJECT, p(rec), NONE_ZERO, nullptr,
                  one_send(x));
}
// Temporary files belong to movies, so kind 2 is fixed for both the instance and the map, and the
// record carries no kind word. A kind 2 without manager answers 0 with the dummy path, which
// index_answer has to sort out.
int dmf_get_tmp_file(char16_t* out, int32_t len, const char16_t* ref) {
  uintptr_t rec[3] = {p(out), v(len), p(ref)};
  return per_kind({"dmf_get_tmp_file", true, "dmf_get_tmp_file: invalid media_type"}, 2, 2, MW_DMF_GET_TMP_FILE, p(rec),
                  NONE_DUMMY, out);
}
int dmf_check_tmp_file(char16_t* out, int32_t len, const char16_t* ref) {
  uintptr_t rec[3] = {p(out), v(len), p(ref)};
  return per_kind({"dmf_check_tmp_file", true, "dmf_check_tmp_file: invalid media_type"}, 2, 2, MW_DMF_CHECK_TMP_FILE,
                  p(rec), NONE_DUMMY, out);
}
namespace {
// A manager's answer is an index name only when it ends in ".IDX" (one with no manager for movies
// answers "A:\DUMMY", a name of no index).
bool index_answer(int r, const char16_t* name, char16_t* out, int32_t len) {
  const char16_t* dot = name[0] ? mw_wstr_rchr(name, u'.') : nullptr;
  if (r != 0 || !dot || mw_wstr_casecmp(dot, u".IDX") != 0 || mw_wstr_len(name) >= len) return false;
  mw_wstr_cpy(out, name);
  return true;
}
}   // namespace

// Gives the index name for a movie about to be recorded. If the manager offers none, the movie's
// own name is used when it fits; otherwise, and for a null movie, out stays empty.
void dmf_recording_index_name(const char16_t* movie, char16_t* out, int32_t len) {
  if (!out || len <= 0) return;
  out[0] = 0;
  char16_t name[64] = {};
  if (!movie || index_answer(dmf_get_tmp_file(name, 64, movie), name, out, len)) return;
  if (mw_wstr_len(movie) < len) mw_wstr_cpy(out, movie);
}
// Asks for an index that was left behind and, if there is none, falls back to the name a new
// recording would use, with that function's own fallback behind it.
void dmf_left_index_name(const char16_t* movie, char16_t* out, int32_t len) {
  if (!out || len <= 0) return;
  out[0] = 0;
  char16_t name[64] = {};
  if (!movie || index_answer(dmf_check_tmp_file(name, 64, movie), name, out, len)) return;
  dmf_recording_index_name(movie, out, len);
}
int dmf_get_segment_num(int32_t vrtype, const char16_t* name) {
  uintptr_t rec[2] = {v(vrtype), p(name)};
  return per_kind({"dmf_get_segment_num", true}, vrtype, vrtype, MW_DMF_GET_SEGMENT_NUM, p(rec), NONE_ZERO, nullptr,
                  one_send(p(name)));
}
// Unlike QMP_dmf_get_chapter_file, the map entry is that of the kind asked for, and implementation
// 1 gets the same command with {ref, out, len, part}, the record without its kind word.
int dmf_get_split_file(int32_t vrtype, const char16_t* ref, char16_t* out, int32_t len, int32_t part) {
  uintptr_t rec[5] = {v(vrtype), p(ref), p(out), v(len), v(part)};
  return per_kind({"dmf_get_split_file", true}, vrtype, vrtype, MW_DMF_GET_SPLIT_FILE, p(rec), NONE_DUMMY, out,
                  one_send(p(rec + 1)));
}
int dmf_del_all_date_seg(int32_t vrtype) {
  return per_kind({"dmf_del_all_date_seg", true}, vrtype, vrtype, MW_DMF_DEL_ALL_DATE_SEG, v(vrtype), NONE_ZERO,
                  nullptr, ONE_FAILS);
}
// As with the call above, implementation 1 is treated as an invalid kind and prints the message,
// while a kind without manager answers 0.
int dmf_del_date_seg(int32_t vrtype, uint32_t segment) {
  uintptr_t rec[2] = {v(vrtype), segment};
  return per_kind({"dmf_del_date_seg", true}, vrtype, vrtype, MW_DMF_DEL_DATE_SEG, p(rec), NONE_ZERO, nullptr,
                  ONE_FAILS);
}

// The editing calls serve implementation 1 only.
namespace {
// Implementations 0 and 2 fail quietly through the only_one flag, and a kind without manager fails
// with the invalid-kind message. The record has no kind word, since implementation 1 is its sole
// reader.
int32_t only_one(const char* name, int32_t vrtype, mw_cmd_t cmd, const uintptr_t* rec) {
  one_form one = one_send(p(rec));
  one.only_one = true;
  return per_kind({name, true}, vrtype, vrtype, cmd, p(rec), NONE_MSG_FAIL, nullptr, one);
}
}   // namespace

int dmf_divide_file(int32_t vrtype, uintptr_t a, uintptr_t b) {
  // The last word is a fixed 0 that callers cannot set; dmf_modify_file ends its record in the
  // same way.
  uintptr_t rec[3] = {a, b, 0};
  return only_one("dmf_divide_file", vrtype, MW_DMF_DIVIDE_FILE, rec);
}
int dmf_modify_file(int32_t vrtype, uintptr_t a, uintptr_t b, uintptr_t c) {
  uintptr_t rec[4] = {a, b, c, 0};
  return only_one("dmf_modify_file", vrtype, MW_DMF_MODIFY_FILE, rec);
}
int dmf_get_thumb_blockinfo(int32_t vrtype, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  uintptr_t rec[4] = {a, b, c, d};
  return only_one("dmf_get_thumb_blockinfo", vrtype, MW_DMF_GET_THUMB_BLOCKINFO, rec);
}

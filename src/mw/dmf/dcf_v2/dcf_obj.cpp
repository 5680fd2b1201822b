// The DCF state, its objects per drive and root type, and the implementation records.
#include <cstring>

#include "dcf.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

// Keeps the numbering state, the drives and their objects in static tables, and answers the
// lookups the other operations start from. An init record comes first: it sets G_dcf and starts
// the refresh task once. Each create request is then checked, tied to a drive slot by its letter
// and turned into one object, or four for root type 3. Later calls go through the active drive to
// an object, its partner or its root group, and get null when there is none. G_dcf is null until
// the first init.
dcf_state_t* G_dcf;

namespace {

constexpr int REFRESH_STACK = 9472;
alignas(16) uint8_t g_stack[REFRESH_STACK];
dcf_state_t g_state;
dcf_drive_t g_drives[DCF_DRIVES];
// Indexed by slot * 4 + root type, which is also the object's id: slot 1, type 2 is object 6.
dcf_obj_t g_objs[DCF_OBJS];
dcf_root_cfg_t g_cfgs[DCF_DRIVES];
dcf_root_group_t g_groups[DCF_DRIVES][3];

int spare(uintptr_t, uintptr_t) { return 0; }
int create_instance(const void* req) { return dmf_dcf_create(static_cast<const dmf_instance_req_t*>(req)); }
int init0(int32_t* id);
int init2(int32_t* id);

const char16_t* str_word(const dcf_root_param_t* p, int i) { return reinterpret_cast<const char16_t*>(p->w[i]); }

// Refuses a string that is too long instead of cutting it, and leaves dst untouched then. The
// limit leaves out the terminator, so dst needs room for max + 1 characters.
bool copy_limited(char16_t* dst, const char16_t* src, int max) {
  if (mw_wstr_len(src) > max) return false;
  mw_wstr_cpy(dst, src);
  return true;
}

// A null string, or one of 255 characters or more, is printed as an empty one.
void print_w(const char* fmt, const char16_t* s) {
  char buf[256];
  mw_wstr_to_str(s && mw_wstr_len(s) < 255 ? s : u"", buf);
  printk(fmt, buf);
}

// Expects a zeroed object and a root path that ends in a separator. Derives the index range, the
// caches and the final root from the configuration.
int obj_init(dcf_obj_t* obj, const dcf_root_cfg_t* cfg) {
  mw_wstr_cpy(obj->root, cfg->root_path);
  obj->dir_digits = static_cast<uint8_t>(cfg->dir_digits);
  obj->file_digits = static_cast<uint8_t>(cfg->file_digits);
  obj->root_type = static_cast<uint8_t>(cfg->root_type);
  obj->kind = static_cast<uint8_t>(cfg->kind);
  // With three folder digits the first folder is 100. Without folder digits everything lies in
  // folder 0.
  int first_dir = obj->dir_digits ? dcf_pow10[obj->dir_digits - 1] : 0;
  obj->create_index = dcf_index(first_dir, 0);
  obj->max_index = dcf_index(obj->dir_digits ? dcf_pow10[obj->dir_digits] - 1 : 0, dcf_pow10[obj->file_digits] - 1);
  // One above the largest index, a value that no file's index can have.
  obj->first_index = obj->max_index + 1;
  for (int c = 0; c < DCF_CACHES; c++) {
    obj->cache[c].bitmap = obj->bitmaps[c];
    // One bit per file number, rounded up to bytes: four digits give 9999 numbers and (9999 + 7) /
    // 8 = 1250 bytes. Number 1 is the first bit, as get_last_file_index counts them.
    obj->cache[c].bitmap_size = (dcf_pow10[obj->file_digits] - 1 + 7) / 8;
    dcf_cache_clear(&obj->cache[c], 0);
  }
  int n = mw_wstr_len(obj->root);
  char16_t sep = n ? obj->root[n - 1] : 0;
  if (sep != u'/' && sep != u'\\') {
    printk("The root should end with '/' or '\\' ");
    return -1;
  }
  // The separator is kept by itself because the root loses its trailing one below.
  obj->sep[0] = sep;
  obj->sep[1] = 0;
  // A root name goes behind the separator, so "D:\" becomes "D:\DCIM". Without a name the
  // separator is removed, and "D:\" becomes "D:".
  if (cfg->root_name[0])
    mw_wstr_cat(obj->root, cfg->root_name);
  else
    obj->root[n - 1] = 0;
  mw_wstr_cpy(obj->dir_prefix, cfg->dir_prefix);
  mw_wstr_cpy(obj->file_prefix, cfg->file_prefix);
  return 0;
}

}   // namespace

// The two records differ only in the id their init reports, 0 or 2; dmf_dcf_init itself does not
// read it.
const dmf_impl_ops_t mw_dmf_recs[2] = {
    {init0, create_instance, {spare, spare, spare}, dmf_dcf_func},
    {init2, create_instance, {spare, spare, spare}, dmf_dcf_func},
};

namespace {
int init0(int32_t* id) {
  *id = 0;
  return dmf_dcf_init(id);
}
int init2(int32_t* id) {
  *id = 2;
  return dmf_dcf_init(id);
}
}   // namespace

// May be called again: tables, slots and the running task stay, while the object count, the
// configuration and the second name go back to their defaults.
int dmf_dcf_init(int32_t*) {
  if (!G_dcf) {
    dmf_tcmd_init();
    memset(&g_state, 0, sizeof g_state);
    memset(g_drives, 0, sizeof g_drives);
    memset(g_objs, 0, sizeof g_objs);
    G_dcf = &g_state;
    // Zero is a valid root type and a valid slot, so the cleared tables need -1 to mark entries as
    // unused.
    for (int32_t& t : G_dcf->types) t = -1;
    G_dcf->drives = g_drives;
    G_dcf->objs = g_objs;
    for (dcf_drive_t& d : g_drives) d.slot = -1;
    G_dcf->cur_slot = -1;
  }
  G_dcf->count = 0;
  G_dcf->cfg = {DCF_DEFAULT_FLAGS, 999, 900, 999, 100, 0, 0};
  mw_wstr_cpy(G_dcf->second, u"SMALL");
  if (!G_dcf->task) {
    T_CMTX cm{TA_INHERIT, 0};
    ER_ID m = acre_mtx(&cm);
    int q = cre_mqueue(128);
    T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(dcf_refresh_root_thread), 81, REFRESH_STACK, g_stack};
    ER_ID t = (m > 0 && q > 0) ? acre_tsk(&ct) : -1;
    if (t <= 0) {
      printk("Fail to get mpl, size %x", REFRESH_STACK);
      return -1;
    }
    G_dcf->mtx = static_cast<ID>(m);
    G_dcf->mq = q;
    G_dcf->task = static_cast<ID>(t);
    task_set_name(t, "DCF_Refresh_tsk");
    ff_set_unicode(t, 1);
  }
  // Stays set until a create request succeeds.
  G_dcf->state |= DCF_S_INIT;
  return 0;
}

// Returns the id of the last object made, or -1. Creating a type again starts its object afresh
// under the same mutex.
int dmf_dcf_create(const dmf_instance_req_t* req) {
  if (!G_dcf || !req) return -1;
  // Lower case becomes upper case, 0x64 to 0x44, so that both spellings of a drive find the same
  // slot.
  char16_t letter = req->drive > 0x60 ? static_cast<char16_t>(req->drive - 32) : req->drive;
  int slot = -1;
  // A slot that already has the letter is looked for before a free one is taken; otherwise one
  // drive could occupy two slots.
  for (int i = 0; i < DCF_DRIVES && slot < 0; i++)
    if (G_dcf->letters[i] == letter) slot = i;
  for (int i = 0; i < DCF_DRIVES && slot < 0; i++)
    if (!G_dcf->letters[i]) {
      G_dcf->letters[i] = letter;
      slot = i;
    }
  if (slot < 0) return -1;
  G_dcf->cur_slot = slot;
  int root_type = req->vrtype, kind = req->impl;
  auto* p = static_cast<const dcf_root_param_t*>(req->config);
  if (root_type > 3 || root_type < 0) {
    printk("dmf_dcf_create:Wrong DCF root_type(%d)\n", root_type);
    return -1;
  }
  if (!p) return -1;
  dcf_root_cfg_t cfg{};
  cfg.kind = kind;
  cfg.root_type = root_type;
  const char16_t *path, *name, *suffix, *prefix;
  // Kind 0 has fixed digits, three for folders and four for files. Its path may be null, which
  // puts the root folder directly on the drive.
  if (kind == 0) {
    path = str_word(p, 0);
    name = str_word(p, 1) ? str_word(p, 1) : u"DCIM";
    suffix = str_word(p, 2);
    prefix = str_word(p, 3);
    cfg.dir_digits = 3;
    cfg.file_digits = 4;
    if (!suffix || !prefix) return -1;
  } else if (kind == 2) {
    path = str_word(p, 0);
    name = u"";
    suffix = str_word(p, 1) ? str_word(p, 1) : u"";
    prefix = str_word(p, 2);
    cfg.dir_digits = static_cast<int32_t>(p->w[4]);
    cfg.file_digits = static_cast<int32_t>(p->w[5]);
    if (!path || !prefix || cfg.dir_digits < 0 || cfg.dir_digits >= 4 || cfg.file_digits < 1 || cfg.file_digits >= 6)
      return -1;
  } else {
    return -1;
  }
  cfg.root_path[0] = letter;
  cfg.root_path[1] = u':';
  cfg.root_path[2] = u'\\';
  cfg.root_path[3] = 0;
  if (path && path[0]) {
    // The 4 stands for the drive letter, colon and backslash in front and the backslash added
    // behind, so a path may have at most 59 characters.
    if (mw_wstr_len(path) + 4 > 63) {
      print_w("The length of the root_path %s is too long", path);
      return -1;
    }
    mw_wstr_cat(cfg.root_path, path);
    mw_wstr_cat(cfg.root_path, u"\\");
  }
  int sl = mw_wstr_len(suffix), pl = mw_wstr_len(prefix);
  // Kind 0 needs exactly five characters, which with three digits make an eight-character folder
  // name; kind 2 takes up to eight. The copy runs only after the length tests pass.
  if ((kind == 0 && sl != 5) || sl > 8 || !copy_limited(cfg.dir_prefix, suffix, 8)) {
    print_w("The length of the dir_prefix %s is not right", suffix);
    return -1;
  }
  if ((kind == 0 && pl != 4) || pl > 16 || !copy_limited(cfg.file_prefix, prefix, 16)) {
    print_w("The length of the file_prefix %s is not right", prefix);
    return -1;
  }
  if (!copy_limited(cfg.root_name, name, 8)) {
    print_w("The length of customer DCIM %s is too long", name);
    return -1;
  }
  dcf_drive_t* d = &G_dcf->drives[slot];
  d->slot = slot;
  d->kind = kind;
  d->drive[0] = letter;
  d->drive[1] = u':';
  d->drive[2] = 0;
  if (!d->cfg) d->cfg = &g_cfgs[slot];
  if (!d->groups) d->groups = g_groups[slot];
  // Type 3 creates types 0 to 3 in one go, and the id returned is that of type 3; the other types
  // create just themselves.
  int first = root_type == 3 ? 0 : root_type, last = root_type;
  G_dcf->types[slot * 4 + root_type] = root_type;
  int id = -1;
  for (int t = first; t <= last; t++) {
    cfg.root_type = t;
    *d->cfg = cfg;
    dcf_obj_t* obj = &G_dcf->objs[slot * 4 + t];
    // Clearing the object would lose the mutex ID, so it is saved and put back, and a new mutex is
    // made only when there was none.
    ID keep = obj->mtx;
    memset(obj, 0, sizeof *obj);
    obj->mtx = keep;
    obj->id = slot * 4 + t;
    obj->create_index = dcf_index(0, 0);
    if (!obj->mtx) {
      T_CMTX cm{TA_INHERIT, 0};
      ER_ID m = acre_mtx(&cm);
      if (m <= 0) return -1;
      obj->mtx = static_cast<ID>(m);
    }
    if (obj_init(obj, &cfg) < 0) return -1;
    obj->in_use = true;
    d->obj[t] = obj;
    G_dcf->count++;
    id = obj->id;
  }
  G_dcf->state &= ~DCF_S_INIT;
  return id;
}

// The DCF works on its current drive slot only while the middleware's active slot holds a FAT medium.
dcf_drive_t* dcf_active_drive() {
  if (!G_dcf || G_dcf->cur_slot < 0) return nullptr;
  int slot = mw_get_active_slot();
  if (slot < 0) return nullptr;
  scardmgr_status st{};
  if (scardmgr_get_status(slot, &st) != 0 || !st.present) return nullptr;
  static const uint32_t fat_types[] = {0x01, 0x04, 0x05, 0x06, 0x0B, 0x0C, 0x0E, 0x0F};
  bool fat = false;
  for (uint32_t t : fat_types) fat |= st.mbr_type == t;
  // A medium without a partition table (a bare FAT volume) reports no type; the mount decides then.
  if (!fat && st.mbr_type == 0) fat = ff_get_kind(slot) == FF_KIND_FAT;
  if (!fat) return nullptr;
  // The drive comes from cur_slot; the middleware's slot only tells which medium to check.
  dcf_drive_t* d = &G_dcf->drives[G_dcf->cur_slot];
  return d->slot < 0 ? nullptr : d;
}

dcf_obj_t* dcf_get_obj(int root_type) {
  dcf_drive_t* d = dcf_active_drive();
  if (!d || root_type < 0 || root_type > 3) return nullptr;
  if (!d->obj[root_type]) printk("This DCF root_type(%d) is not supported in \t\t\tthe active drive", root_type);
  return d->obj[root_type];
}

// An all-media object takes precedence whatever the root type, so all types then share one run of
// numbers.
dcf_obj_t* dcf_numbering_obj(dcf_drive_t* d, int root_type) {
  if (!d) return nullptr;
  if (d->obj[DCF_ALL]) return d->obj[DCF_ALL];
  return root_type >= 0 && root_type < 4 ? d->obj[root_type] : nullptr;
}

// The partner of an object: the all-media object for root types 0-2, the name's own type's object
// for the all-media object.
dcf_obj_t* dcf_partner(dcf_drive_t* d, dcf_obj_t* obj, int name_type) {
  if (!d || !obj) return nullptr;
  if (obj->root_type != DCF_ALL) return d->obj[DCF_ALL];
  return name_type >= 0 && name_type < 3 ? d->obj[name_type] : nullptr;
}

// A group number of 3 or more falls back to group 0.
dcf_root_group_t* dcf_group_of(dcf_drive_t* d, dcf_obj_t* obj) {
  if (!d || !d->groups || !obj) return nullptr;
  return &d->groups[obj->group < 3 ? obj->group : 0];
}

// Does nothing for a null object or one without a mutex; dcf_unlock tests the same, so the pair
// stays balanced.
void dcf_lock(dcf_obj_t* obj) {
  if (obj && obj->mtx) loc_mtx(obj->mtx);
}
void dcf_unlock(dcf_obj_t* obj) {
  if (obj && obj->mtx) unl_mtx(obj->mtx);
}

// Polls without a time limit until the scan is over. The refresh task must return at once, as it
// would otherwise wait for itself.
void dcf_wait_refresh() {
  if (!G_dcf) return;
  ID me = 0;
  if (get_tid(&me) == E_OK && me == G_dcf->task) return;   // the refresh task's own scan
  while (G_dcf->busy) dly_tsk(50);
}

// For types 0 to 2, message 1 sends the type's own code and message 4 one common code. Type 255
// sends the given value unchanged as the code.
void dcfu_snd_message(int root_type, uint32_t type) {
  // Indexed by root type and not in numeric order: type 1 sends 0x40060008, type 2 sends
  // 0x40060007.
  static const hmsg_code_t codes[3] = {0x40060006, 0x40060008, 0x40060007};
  switch (root_type) {
    case 0:
    case 1:
    case 2:
      if (type == 1)
        mw_hmsg_send(codes[root_type]);
      else if (type == 4)
        mw_hmsg_send(0x40060009);
      else
        printk("dcfu_snd_message-%d: invalid msg_type (0x%x)", root_type + 1, type);
      break;
    case 255: mw_hmsg_send(type); break;
    default: printk("dcfu_snd_message: invalid root_type(0x%x)", root_type); break;
  }
}

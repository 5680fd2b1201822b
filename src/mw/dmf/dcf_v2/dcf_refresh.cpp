// DCF drive activation, the refresh task "DCF_Refresh_tsk" and the scan of one folder.
#include <cstring>

#include "dcf.h"
#include "src/mw/dmf/idx_store.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"

namespace {

// Both full commands run the same refresh; CMD_FULL_MSG also posts message 0x4006000e when it
// ends, while CMD_FULL stays silent because its sender waits. None carries arguments in the queue:
// the drive or the folder job lies in G_dcf->cmdbuf.
constexpr uint32_t CMD_FULL_MSG = 0xDCF00001, CMD_DIR = 0xDCF00002, CMD_FULL = 0xDCF00003;

FF_DTA g_dta;   // the scan's search record (one refresh at a time)

// Split parts met before their main file: index -> summed size.
struct pending_node {
  int32_t index;
  uint64_t size;
};
// The list holds 256 different indexes at once. When it is full, pending_add still adds to an
// index already listed but takes in no new one.
constexpr int PENDING_MAX = 256;
pending_node g_pending[PENDING_MAX];
int g_pending_n;

// Several parts of one movie share an index, so their sizes are summed in one node: parts of 300
// and 200 bytes leave 500.
void pending_add(int32_t index, uint64_t size) {
  for (int i = 0; i < g_pending_n; i++)
    if (g_pending[i].index == index) {
      g_pending[i].size += size;
      return;
    }
  if (g_pending_n < PENDING_MAX) g_pending[g_pending_n++] = {index, size};
}
// Hands the summed size over and drops the node, so it is counted once. An index without earlier
// parts gives 0, which lets the scan add the result without a test.
uint64_t pending_take(int32_t index) {
  for (int i = 0; i < g_pending_n; i++)
    if (g_pending[i].index == index) {
      uint64_t s = g_pending[i].size;
      // The last node fills the hole. Order carries no meaning here, since both functions search
      // the list from its start.
      g_pending[i] = g_pending[--g_pending_n];
      return s;
    }
  return 0;
}

// Free member slots hold 255, which equals none of the kinds 0 to 3, so they need no test of their
// own.
bool group_member(const dcf_root_group_t* g, int t) {
  for (uint8_t m : g->members)
    if (m == t) return true;
  return false;
}

// Members are filled from the front, so the first 255 ends the list. The first member that has an
// object lends its paths and number format to the scan of the group.
dcf_obj_t* scanning_obj(dcf_drive_t* d, dcf_root_group_t* g) {
  for (uint8_t m : g->members) {
    if (m == 255) break;
    if (d->obj[m]) return d->obj[m];
  }
  return nullptr;
}

// A full name of up to 12 characters fits the 8.3 form and is read from the short name. A '~'
// there marks an alias made for a longer name, so the entry is refused. Longer formats use the
// long name, or the short one when that is empty; the limit of 64 keeps the copy inside the
// callers' 80-unit buffers.
bool read_name(const FF_DTA& dta, int expected, char16_t* out) {
  auto* sn = reinterpret_cast<const char16_t*>(dta.short_name);
  auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
  if (expected <= 12) {
    if (mw_wstr_chr(sn, u'~')) return false;
    mw_wstr_cpy(out, sn);
    return true;
  }
  const char16_t* src = ln[0] ? ln : sn;
  if (mw_wstr_len(src) > 64) return false;
  mw_wstr_cpy(out, src);
  return true;
}

// A zero-length movie that an index of an interrupted recording names must reach recovery: the
// temporary index file beside it (the movie's name with ".IDX", or with its first base character
// 'U' as older firmware named it), or a raw index instance holding its record.
bool named_by_index(const char16_t* dir, const char16_t* name) {
  if (dcfu_root_type_of(name) != DCF_MOVIE) return false;
  char16_t path[DCF_WORK];
  mw_wstr_cpy(path, dir);
  int at = mw_wstr_len(path);
  mw_wstr_cat(path, name);
  // The search starts at the file name, so a dot in the directory part cannot be taken for the
  // extension.
  char16_t* dot = mw_wstr_rchr(path + at, u'.');
  if (!dot) return false;
  mw_wstr_cpy(dot, u".IDX");
  FF_STAT st;
  if (ff_fstat(path, &st) == 0) return true;
  // Eight characters must stand before the dot, or dot[-8] would fall into the directory part. For
  // the base MOVI0001 the second try is UOVI0001.IDX.
  if (dot - (path + at) >= 8) {
    dot[-8] = u'U';
    if (ff_fstat(path, &st) == 0) return true;
  }
  // Or a raw index instance holds the movie's record.
  mw_wstr_cpy(path, dir);
  // The path was turned into an index name above, so it is built again with the movie's own
  // extension.
  mw_wstr_cat(path, name);
  return idx_raw_names(path);
}

// Every file of the folder carrying this number gets the read-only attribute.
void lock_companions(dcf_obj_t* obj, int32_t index) {
  char16_t pattern[DCF_WORK];
  dcfu_make_search_pattern(obj, index, pattern, nullptr);
  // This runs in the middle of dcf_scan_dir's walk, so it needs a search record of its own; using
  // g_dta would lose the walk's position.
  static FF_DTA dta;
  for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
    if (dta.attr & FF_ATTR_RDONLY) continue;
    int e = ff_chmod(&dta, 0xff, FF_ATTR_RDONLY);
    if (e != 0) printk("could not change file mode(0x%x):%d", FF_ATTR_RDONLY, e);
  }
}

}   // namespace

// One bit per folder, highest bit first, counted from folder 100. Folder 109 gives i = 9, so byte
// 1 and bit 0x40. Numbers outside the range, such as the 0 of an unnumbered root, are ignored.
void dcf_group_bitmap_set(dcf_root_group_t* g, int folder, bool on) {
  int i = folder - 100;
  if (i < 0 || i >= DCF_FOLDERS) return;
  uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
  if (on)
    g->bitmap[i / 8] |= bit;
  else
    g->bitmap[i / 8] &= static_cast<uint8_t>(~bit);
}

// The range is tested before the byte is read, so a number outside the table simply answers false.
bool dcf_group_bitmap_has(const dcf_root_group_t* g, int folder) {
  int i = folder - 100;
  return i >= 0 && i < DCF_FOLDERS && (g->bitmap[i / 8] & (0x80 >> (i % 8)));
}

// Gives the file number, or -1 when the name does not fit the object's format; the name is left in
// the caller's buffer for the later tests. The digits are the last file_digits characters before
// the dot: with four digits, MOVI0012 plus an extension gives 12. A number of 0 is returned as
// such and is refused by the scan.
int dcf_entry_number(const dcf_obj_t* obj, const FF_DTA& dta, char16_t* name) {
  int base_len = obj->kind == 0 ? 8 : dcfu_prefix_len(obj) + obj->file_digits;
  int fd = obj->file_digits;
  // The 4 stands for the dot and a three-character extension, which makes this the full length
  // that read_name chooses by.
  if (!read_name(dta, base_len + 4, name)) return -1;
  int n = mw_wstr_len(name);
  if (n <= base_len || name[base_len] != u'.' || dcfu_ext_class(name, true) == 0) return -1;
  int file = 0;
  for (int i = base_len - fd; i < base_len; i++) {
    if (name[i] < u'0' || name[i] > u'9') return -1;
    file = file * 10 + (name[i] - u'0');
  }
  return file;
}

bool dcf_group_has_type(const dcf_root_group_t* g, int root_type) { return group_member(g, root_type); }

// Walks one folder and feeds its files to the objects; mode selects the cache to fill. The answer
// is the number of main files taken in, without split parts and companions, and 0 also when the
// folder cannot be searched.
int dcf_scan_dir(dcf_drive_t* d, dcf_obj_t* obj, int folder, int mode) {
  char16_t dir[DCF_WORK], pattern[DCF_WORK];
  dcfu_dir_path(obj, folder, dir);
  mw_wstr_cpy(pattern, dir);
  mw_wstr_cat(pattern, obj->dir_digits ? u"*.*" : u"*");
  dcf_root_group_t* g = dcf_group_of(d, obj);
  g_pending_n = 0;
  int count = 0;
  int r = ff_fsfirst(pattern, 0x61, &g_dta);
  if (r != 0 && obj->dir_digits) {
    // No match in a folder that exists is an empty folder; a folder that cannot be searched goes to
    // the clean-up.
    dir[mw_wstr_len(dir) - 1] = 0;
    FF_STAT st;
    // The folder itself is asked for here, so the separator that let the pattern be appended has
    // been cut from dir.
    bool is_dir = ff_fstat(dir, &st) == 0 && (st.attr & FF_ATTR_DIR);
    if (!is_dir && (G_dcf->cfg.flags & DCF_F_CLEAN_DIRS))
      mw_async_op_cmd(0x07000010, reinterpret_cast<uintptr_t>(dir), 0x10000u + obj->root_type);
    return 0;
  }
  for (; r == 0; r = ff_fsnext(&g_dta)) {
    // The abort bit is looked at per entry just for the modes that load a cache. Other modes
    // finish the folder, and refresh_root_function tests the bit between folders.
    if (dcf_mode_loads(mode) && (G_dcf->abort & 1)) break;
    char16_t name[80];
    int file = dcf_entry_number(obj, g_dta, name);
    if (file < 0) continue;
    // An empty file that an interrupted recording's index names (kept for the recovery), or one that
    // cannot be removed (read-only), stays on the card and keeps its name: it is taken as the file it
    // is, or its number would be given again and a new recording would take the recovery's movie.
    if (g_dta.size == 0 && !named_by_index(dir, name)) {
      char16_t path[DCF_WORK];
      mw_wstr_cpy(path, dir);
      mw_wstr_cat(path, name);
      if (ff_remove(path) == 0) continue;
    }
    int t = dcfu_root_type_of(name);
    // Split parts do not raise count, so the limit applies to main files.
    if (count >= G_dcf->cfg.max_file_num) break;
    if (file == 0 || t < 0 || !group_member(g, t)) continue;
    int32_t index = dcf_index(folder, file);
    uint8_t emode = 0;
    if (g_dta.attr & FF_ATTR_RDONLY) {
      if (t == DCF_MOVIE || (G_dcf->cfg.flags & DCF_F_LOCK_ALL_TYPES)) lock_companions(obj, index);
      emode = 1;
    }
    // Companions are passed over after the read-only step, so they get no entry and do not count.
    if (dcfu_is_thm(name) || dcfu_is_ifo(name) || dcfu_is_secondary(name)) continue;
    bool split = dcfu_is_split(obj, name);
    if (split) {
      if (t != DCF_MOVIE) continue;
      dcf_obj_t* owner = d->obj[DCF_ALL] ? d->obj[DCF_ALL] : d->obj[t];
      int role = dcf_cache_of_mode(mode);
      // Directory order is free, so a part may come before its main file. Its size then waits in
      // the pending list. Once the main file is cached, or when the mode has no cache, the part
      // goes on to the objects marked with 0x80.
      if (role >= 0 && !dcf_cache_has(&owner->cache[role], file)) {
        pending_add(index, g_dta.size);
        continue;
      }
      emode |= 0x80;
    }
    // A main file of 1000 bytes whose parts of 300 and 200 came first is added with 1500.
    uint64_t size = g_dta.size + (split ? 0 : pending_take(index));
    if (!split) count++;
    // The all-media object first, then the type's own object; the scanning object only lends its paths.
    int res = 0;
    if (d->obj[DCF_ALL]) res = dcfu_add_ele(d->obj[DCF_ALL], index, emode, size, mode);
    // When both objects exist, the all-media answer alone decides about counting and stopping; the
    // type's own answer counts when it is the sole object.
    if (res >= 0 && d->obj[t]) {
      int rt = dcfu_add_ele(d->obj[t], index, emode, size, mode);
      if (!d->obj[DCF_ALL]) res = rt;
    }
    // A result of 1 takes back the count made above, a negative one ends the scan, and 0 lets the
    // file into the date list while that is being built.
    if (res == 1 && !split) count--;
    if (res < 0) break;
    if (res == 0 && !split && d->ds.building) date_sort_add_scanned(d, index, g_dta.cdate);
  }
  g_pending_n = 0;
  return count;
}

namespace {

// The first pass, run in the caller of dmf_dcf_set_root: it resets the members, collects the
// folder numbers and scans downwards until the newest folder in use is found. That is enough to
// know the creation index; the folders below last_dir are left to the refresh task.
int refresh_1st(dcf_drive_t* d, dcf_root_group_t* g) {
  // With bit 0 set, the creation index outlives the reset. dmf_dcf_set_root clears the bit
  // afterwards, so it holds for one activation.
  bool keep = d->flags & 1;
  for (uint8_t m : g->members) {
    if (m == 255) break;
    dcf_obj_t* o = d->obj[m];
    if (!o) continue;
    int32_t keep_index = o->create_index;
    dcf_obj_reset(o, keep);
    if (keep) o->create_index = keep_index;
  }
  dcf_obj_t* obj = scanning_obj(d, g);
  if (!obj) {
    printk("(dcf_refresh_1st)Error: invalid root type");
    return -1;
  }
  dcf_lock(obj);
  char16_t path[DCF_WORK];
  mw_wstr_cpy(path, obj->root);
  FF_STAT st;
  if (ff_fstat(path, &st) == 0) {
    if (!(st.attr & FF_ATTR_DIR)) printk("Input path exists as a file not a directory");
  } else {
    ff_mkdir(path);
  }
  int found = 0;
  // A root without numbered folders is scanned as folder 0. last_dir stays 0, so refresh_all_root
  // has nothing more to do for this group.
  if (obj->dir_digits == 0) {
    found = dcf_scan_dir(d, obj, 0, 3);
    for (uint8_t m : g->members) {
      dcf_obj_t* o = m == 255 ? nullptr : d->obj[m];
      // The index is raised but not lowered, so a kept index above the newest file found still
      // counts.
      if (o && o->create_index < o->last_index) o->create_index = o->last_index;
    }
    dcf_unlock(obj);
    return found;
  }
  mw_wstr_cat(path, obj->sep);
  mw_wstr_cat(path, u"*");
  static FF_DTA dta;
  int entries = 0;
  bool exact = (G_dcf->cfg.flags & DCF_F_EXACT_MOVIE_DIR) && obj->root_type == DCF_MOVIE;
  for (int r = ff_fsfirst(path, 0x12, &dta); r == 0 && entries <= DCF_FOLDERS; r = ff_fsnext(&dta)) {
    if (!(dta.attr & FF_ATTR_DIR)) continue;
    char16_t name[80];
    auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
    auto* sn = reinterpret_cast<const char16_t*>(dta.short_name);
    const char16_t* src = ln[0] ? ln : sn;
    if (mw_wstr_len(src) > 64) continue;
    mw_wstr_cpy(name, src);
    int number = 0;
    // The exact check delivers no number, so in that case it is read from the name afterwards.
    if (exact ? dcfu_check_dir_name_exact(obj, name) != 0 : dcfu_check_dir_name(obj, name, &number) != 0) continue;
    if (exact) number = mw_wstr_to_int(name);
    if (number < 100 || number > 999) continue;
    entries++;
    int i = number - 100;
    const char16_t* suffix = name + obj->dir_digits;
    // With three folder digits, 105ABCDE fills slot 5 with the suffix ABCDE. The first folder of a
    // number takes the slot; a later one with the same number replaces the suffix only when it
    // matches the object's own prefix, ignoring case.
    if (!G_dcf->dir_table[i]) {
      G_dcf->dir_table[i] = static_cast<uint16_t>(number);
      mw_wstr_ncpy(G_dcf->dir_suffix[i], suffix, 8);
      G_dcf->dir_suffix[i][8] = 0;
    } else if (mw_wstr_casecmp(suffix, obj->dir_prefix) == 0 && mw_wstr_len(suffix) == mw_wstr_len(obj->dir_prefix)) {
      mw_wstr_cpy(G_dcf->dir_suffix[i], suffix);
    }
  }
  uint32_t flags = G_dcf->cfg.flags;
  bool keep_empty = (flags & DCF_F_KEEP_EMPTY) && (flags & (DCF_F_KEEP_INDEX | DCF_F_KEEP_EMPTY2));
  int last = 0;
  // Example without keep_empty: of the folders 100, 101 and 105, where 105 is empty, 105 is
  // scanned first, then 101 becomes last_dir and 100 is left to the task. With keep_empty the scan
  // stops at 105 and creation starts there at file 0.
  for (int f = 999; f >= 100 && !last; f--) {
    if (!G_dcf->dir_table[f - 100]) continue;
    dcf_group_bitmap_set(g, f, true);
    // An empty folder tried before leaves the creation cache set to its number, so it is set anew
    // for each folder.
    dcf_cache_clear(&obj->cache[DCF_C_CREATE], f);
    found = dcf_scan_dir(d, obj, f, 3);
    if (found > 0) {
      for (uint8_t m : g->members) {
        dcf_obj_t* o = m == 255 ? nullptr : d->obj[m];
        if (!o) continue;
        if (o->dir_count[f - 100]) o->dirs++;
        if (o->create_index < o->last_index) o->create_index = o->last_index;
      }
      last = f;
    } else if (keep_empty) {
      last = f;
      obj->create_index = dcf_index(f, 0);
    }
  }
  if (last) {
    g->last_dir = last;
  } else {
    g->last_dir = 0;
    obj->create_index = dcf_index(G_dcf->cfg.min_dir_num, 0);
    dcf_cache_clear(&obj->cache[DCF_C_CREATE], G_dcf->cfg.min_dir_num);
  }
  dcf_unlock(obj);
  return found;
}

// Each member's cache of one role, by the same rule.
template <typename F>
void for_members(dcf_drive_t* d, dcf_root_group_t* g, F f) {
  for (uint8_t m : g->members)
    if (m != 255 && d->obj[m]) f(d->obj[m]);
}

// The second pass, run by the task: it counts the folders below last_dir and fills the remaining
// caches on the way. The creation folder is left out because the first pass has handled it.
int refresh_root_function(dcf_drive_t* d, dcf_root_group_t* g) {
  dcf_obj_t* obj = scanning_obj(d, g);
  if (!obj) {
    printk("(dcf_refresh_root_function)Error: invalid root type");
    return -1;
  }
  int create_folder = dcf_folder_of(obj->create_index);
  int below = 0;   // the folder just below the creation folder
  for (int f = create_folder - 1; f >= 100 && !below; f--)
    if (G_dcf->dir_table[f - 100]) below = f;
  int max = G_dcf->cfg.max_file_num;
  for (int f = 100; f < g->last_dir; f++) {
    if (G_dcf->abort & 1) {
      G_dcf->abort = static_cast<uint8_t>(G_dcf->abort & ~1);
      return -1;
    }
    if (!G_dcf->dir_table[f - 100] || f == create_folder) continue;
    dcf_group_bitmap_set(g, f, true);
    // The lowest folder with files lands in the next cache (the one after the newest folder, going
    // round), the one below the creation folder in the previous cache, and the first with room in
    // the secondary cache.
    int mode = 2;
    // The order of the tests matters: a single folder below the creation folder is read with mode
    // 8, not 7. With 100, 102 and 103 below 105, and 100 having set the next cache, 103 gets mode
    // 7, and 102 gets mode 11 if the secondary cache is still empty.
    if (obj->cache[DCF_C_NEXT].dir_index == 0)
      mode = 8;
    else if (f == below)
      mode = 7;
    else if (obj->cache[DCF_C_SEC].dir_index == 0)
      mode = 11;
    dcf_scan_dir(d, obj, f, mode);
    int role = dcf_cache_of_mode(mode);
    for_members(d, g, [&](dcf_obj_t* o) {
      if (o->dir_count[f - 100]) o->dirs++;
      if (role < 0 || !o->dir_count[f - 100]) return;
      // The secondary cache is meant for a folder with room. A full folder read into it is cleared
      // again so that a later one can try; a folder with room read into another cache is copied
      // when the secondary is still empty.
      dcf_dir_info_t* sec = &o->cache[DCF_C_SEC];
      if (role == DCF_C_SEC && o->dir_count[f - 100] >= max)
        dcf_cache_clear(sec, 0);
      else if (role != DCF_C_SEC && sec->dir_index == 0 && o->dir_count[f - 100] < max)
        dcf_cache_copy(sec, &o->cache[role]);
    });
  }
  for_members(d, g, [](dcf_obj_t* o) {
    // 0 means that no folder was chosen yet; -1 records that the pass ended without finding one.
    if (o->cache[DCF_C_SEC].dir_index == 0) o->cache[DCF_C_SEC].dir_index = -1;
  });
  return 0;
}

int refresh_all_root(const char16_t* drive) {
  if (!G_dcf) {
    printk("dcf_refresh_all_root: invalid G_dcf");
    return -1;
  }
  if (mw_wstr_len(drive) > 2) {
    printk("dcf_refresh_all_root: invalid drive");
    return -1;
  }
  dcf_drive_t* d = &G_dcf->drives[G_dcf->cur_slot];
  for (int i = 0; i < 3; i++) {
    dcf_root_group_t* g = &d->groups[i];
    if (g->members[0] != 255 && g->last_dir) refresh_root_function(d, g);
  }
  if (G_dcf->cfg.flags & DCF_F_DATE_SORT) {
    date_sort_build(d);
    printk("initialize Date sorting...Done");
  }
  return 0;
}

// Reloads one folder into the cache that mode names. The cache is cleared first, because the scan
// adds to what is there.
int refresh_dir_info_impl(dcf_obj_t* obj, int folder, int mode) {
  dcf_drive_t* d = &G_dcf->drives[G_dcf->cur_slot];
  dcf_root_group_t* g = dcf_group_of(d, obj);
  bool numbered = obj->dir_digits != 0;
  bool loads = dcf_mode_loads(mode);
  if ((numbered && (folder < 100 || !dcf_group_bitmap_has(g, folder))) || !loads) {
    if (!loads) printk("dcf_refresh_dir_info_impl:Wrong type");
    // A folder the group does not know yet is still shown empty.
    if (loads) dcf_cache_clear(&obj->cache[dcf_cache_of_mode(mode)], folder);
    return -1;
  }
  // Mode 1 concerns the creation cache, which the members of a group keep for the same folder, so
  // it is cleared for the whole group.
  if (mode == 1)
    for_members(d, g, [&](dcf_obj_t* o) { dcf_cache_clear(&o->cache[DCF_C_CREATE], folder); });
  else
    dcf_cache_clear(&obj->cache[dcf_cache_of_mode(mode)], folder);
  dcf_scan_dir(d, obj, folder, mode);
  return 0;
}

}   // namespace

// Queues the reload and returns at once: 0 means accepted, not finished. cmdbuf has room for one
// job, so an earlier one must end before it is overwritten.
int dcf_refresh_dir_info(dcf_obj_t* obj, int folder, int mode, int) {
  if (!obj || (obj->dir_digits && folder < 100)) return -1;
  dcf_wait_refresh();
  auto* w = reinterpret_cast<uintptr_t*>(G_dcf->cmdbuf);
  w[0] = reinterpret_cast<uintptr_t>(obj);
  w[1] = static_cast<uintptr_t>(folder);
  w[2] = static_cast<uintptr_t>(mode);
  // Set before the message is sent, so that a caller waiting on busy does not slip through before
  // the task has picked the job up.
  G_dcf->busy = 1;
  snd_mqueue(G_dcf->mq, CMD_DIR, 0, 0);
  return 0;
}

void dcf_refresh_root_thread(VP_INT) {
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(G_dcf->mq, &code, &p1, &p2) != 0) continue;
    switch (code) {
      case CMD_FULL_MSG:
      case CMD_FULL:
        G_dcf->busy = 1;
        refresh_all_root(reinterpret_cast<const char16_t*>(G_dcf->cmdbuf));
        // abort is cleared before busy. A caller that leaves its wait on busy would otherwise
        // start its next job with the old abort still set.
        G_dcf->abort = 0;
        G_dcf->busy = 0;
        if (code == CMD_FULL_MSG) dcfu_snd_message(255, 0x4006000e);
        break;
      case CMD_DIR: {
        G_dcf->busy = 1;
        auto* w = reinterpret_cast<uintptr_t*>(G_dcf->cmdbuf);
        refresh_dir_info_impl(reinterpret_cast<dcf_obj_t*>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]));
        G_dcf->abort = 0;
        G_dcf->busy = 0;
        break;
      }
      default: printk("dcf_refresh_root_thread: invalid command (0x%x)", code); break;
    }
  }
}

// Makes a drive current in two stages: the first pass here gives creation indexes and newest
// folders, then the task reads the rest. A running refresh is aborted and waited for first, since
// both use the same tables and cmdbuf.
int dmf_dcf_set_root(const char16_t* drive, int wait) {
  if (!G_dcf || !drive) return -1;
  if (G_dcf->busy) {
    G_dcf->abort = static_cast<uint8_t>(G_dcf->abort | 1);
    while (G_dcf->busy) dly_tsk(20);
  }
  int previous = G_dcf->cur_slot;
  // Small letters are raised by their code distance: 'c' (0x63) becomes 'C' (0x43).
  char16_t letter = drive[0] > 0x60 ? static_cast<char16_t>(drive[0] - 32) : drive[0];
  int slot = -1;
  for (int i = 0; i < DCF_DRIVES; i++)
    if (G_dcf->letters[i] == letter && G_dcf->drives[i].slot >= 0) slot = i;
  if (slot < 0) {
    printk("error drive");
    return -1;
  }
  // The slot is switched before the drive is activated; the failures after this point put the
  // previous one back.
  G_dcf->cur_slot = slot;
  dcf_drive_t* d = &G_dcf->drives[slot];
  if (!dcf_active_drive()) {
    G_dcf->cur_slot = previous;
    return -1;
  }
  if ((G_dcf->cfg.flags & DCF_F_DATE_SORT) && init_date_sort_file(d, G_dcf->dsort_drive) != 0) {
    printk("Disabling Date sort mode due to initialize fail!!");
    G_dcf->cfg.flags &= ~DCF_F_DATE_SORT;
  }
  for (int i = 0; i < 3; i++) {
    memset(d->groups[i].members, 255, sizeof d->groups[i].members);
    memset(d->groups[i].bitmap, 0, sizeof d->groups[i].bitmap);
    d->groups[i].last_movie = 0;
    d->groups[i].last_dir = 0;
  }
  if (d->obj[DCF_ALL]) {
    // Kind 3 stands first, so scanning_obj meets it before the single kinds.
    const uint8_t order[4] = {3, 0, 1, 2};
    memcpy(d->groups[0].members, order, 4);
    for (dcf_obj_t* o : d->obj)
      if (o) o->group = 0;
  } else {
    int groups = 0;
    for (int t = 0; t < 3; t++) {
      dcf_obj_t* o = d->obj[t];
      if (!o) continue;
      int join = -1;
      // Kinds with the same root and folder prefix share a group, so their folders are walked
      // once. If kinds 0 and 1 agree and 2 differs, group 0 holds 0 and 1, and group 1 holds 2.
      for (int e = 0; e < t && join < 0; e++) {
        dcf_obj_t* p = d->obj[e];
        if (p && mw_wstr_casecmp(p->root, o->root) == 0 && mw_wstr_len(p->root) == mw_wstr_len(o->root) &&
            mw_wstr_casecmp(p->dir_prefix, o->dir_prefix) == 0 &&
            mw_wstr_len(p->dir_prefix) == mw_wstr_len(o->dir_prefix))
          join = p->group;
      }
      if (join < 0) join = groups++;
      o->group = static_cast<uint8_t>(join);
      dcf_root_group_t* g = &d->groups[join];
      for (uint8_t& m : g->members)
        if (m == 255) {
          m = static_cast<uint8_t>(t);
          break;
        }
    }
  }
  memset(G_dcf->dir_table, 0, sizeof G_dcf->dir_table);
  memset(G_dcf->dir_suffix, 0, sizeof G_dcf->dir_suffix);
  for (int i = 0; i < 3; i++) {
    dcf_root_group_t* g = &d->groups[i];
    if (g->members[0] == 255) continue;
    if (refresh_1st(d, g) < 0) {
      G_dcf->cur_slot = previous;
      return -1;
    }
    // Members create files in the same folders, so they go on from the highest index among them;
    // otherwise two kinds could give out one number twice.
    int32_t best = 0;
    for (uint8_t m : g->members)
      if (m != 255 && d->obj[m] && d->obj[m]->create_index > best) best = d->obj[m]->create_index;
    for (uint8_t m : g->members) {
      if (m == 255 || !d->obj[m]) continue;
      dcf_obj_t* o = d->obj[m];
      o->create_index = best;
      // A creation cache that describes another folder than the shared index does is emptied and
      // set to the right one.
      if (o->cache[DCF_C_CREATE].dir_index != dcf_index(dcf_folder_of(best), 0))
        dcf_cache_clear(&o->cache[DCF_C_CREATE], dcf_folder_of(best));
      o->ring_r = o->ring_w = 0;
    }
  }
  d->flags &= ~1u;
  mw_wstr_cpy(reinterpret_cast<char16_t*>(G_dcf->cmdbuf), d->drive);
  G_dcf->busy = 1;
  // Without wait, the caller gets 0x4006000d now and 0x4006000e from the task at the end; with
  // wait, neither is sent and the call returns after the refresh.
  snd_mqueue(G_dcf->mq, wait ? CMD_FULL : CMD_FULL_MSG, 0, 0);
  if (!wait)
    dcfu_snd_message(255, 0x4006000d);
  else
    dcf_wait_refresh();
  return 0;
}

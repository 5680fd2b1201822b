// DCF file operations: delete, remove from the index, delete all, lock, copy, move and merge. The
// index changes first; the card files are then deleted, copied and moved by the asynchronous
// operation manager, so that a later command no longer finds what is going away.
#include <cstring>

#include "dcf.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

constexpr uint8_t ATTR_MASK = FF_ATTR_RDONLY | FF_ATTR_HIDDEN | FF_ATTR_SYSTEM | FF_ATTR_ARCHIVE;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

const char16_t* dta_name(const FF_DTA& dta) {
  auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
  return ln[0] ? ln : reinterpret_cast<const char16_t*>(dta.short_name);
}

// The files that carry an index's number in its folder, walked in batches: a movie split into many
// parts, with its thumbnail and secondary files, has more companions than one batch holds. The
// search goes on from where the last batch stopped; it keeps its place by directory slot, so the
// entries the operation manager removes meanwhile do not move the later ones.
constexpr int BATCH = 24;
struct companions {
  int n = 0;
  char16_t name[BATCH][80];
  uint32_t size[BATCH];
  uint8_t attr[BATCH];
  int found = -1;   // 0 while the search record holds a match not yet taken
};
FF_DTA g_walk_dta;   // one walk at a time: the object mutexes keep its users apart

void companions_start(dcf_obj_t* obj, int32_t index, companions* c, char16_t* dir, uint8_t attr_mask = 0x61) {
  char16_t pattern[DCF_WORK];
  dcfu_make_search_pattern(obj, index, pattern, dir);
  c->n = 0;
  c->found = ff_fsfirst(pattern, attr_mask, &g_walk_dta);
}

// The next batch; false when the walk is over.
bool companions_next(companions* c) {
  c->n = 0;
  for (; c->found == 0 && c->n < BATCH; c->found = ff_fsnext(&g_walk_dta)) {
    const char16_t* n = dta_name(g_walk_dta);
    if (mw_wstr_len(n) >= 80) continue;
    mw_wstr_cpy(c->name[c->n], n);
    c->size[c->n] = static_cast<uint32_t>(g_walk_dta.size);
    c->attr[c->n] = g_walk_dta.attr;
    c->n++;
  }
  return c->n > 0;
}

// Whether a companion carries the main file's prefix, or that prefix with a split part's digits.
bool of_main(dcf_obj_t* obj, const char16_t* name, const char16_t* main) {
  int pl = dcfu_prefix_len(obj), pd = pl - 2;
  if (pd < 1 || mw_wstr_len(name) < pl || mw_wstr_len(main) < pl || mw_wstr_ncasecmp(name, main, pd) != 0) return false;
  return dcfu_is_split(obj, name) || mw_wstr_ncasecmp(name + pd, main + pd, 2) == 0;
}

void join(char16_t* out, const char16_t* dir, const char16_t* name) {
  mw_wstr_cpy(out, dir);
  mw_wstr_cat(out, name);
}

// A split-part name of an index: the two characters before the number become the part's digits.
void part_name(dcf_obj_t* obj, const char16_t* main_path, int part, char16_t* out) {
  mw_wstr_cpy(out, main_path);
  char16_t* base = const_cast<char16_t*>(dcfu_base_of(out));
  int at = dcfu_prefix_len(obj) - 2;
  base[at] = static_cast<char16_t>(u'0' + part / 10);
  base[at + 1] = static_cast<char16_t>(u'0' + part % 10);
}

dcf_drive_t* drive_of_letter(char16_t letter) {
  if (letter > 0x60) letter = static_cast<char16_t>(letter - 32);
  for (int i = 0; i < DCF_DRIVES; i++)
    if (G_dcf->letters[i] == letter && G_dcf->drives[i].slot >= 0) return &G_dcf->drives[i];
  return nullptr;
}

void hand_over_folder(dcf_obj_t* obj, const char16_t* dir, int vrtype) {
  if (!(G_dcf->cfg.flags & DCF_F_CLEAN_DIRS) || !obj->dir_digits) return;
  char16_t d[DCF_WORK];
  mw_wstr_cpy(d, dir);
  int n = mw_wstr_len(d);
  if (n && (d[n - 1] == u'\\' || d[n - 1] == u'/')) d[n - 1] = 0;
  mw_async_op_cmd(0x07000010, p(d), 0x10000u + static_cast<uint32_t>(vrtype));
}

// A folder that holds more files than the index takes from one folder: when a deletion leaves it one
// short, the next file in directory order enters the index. The deleted number's files may still be
// on the card (the operation manager removes them later): they are not counted.
void fill_folder(dcf_drive_t* d, dcf_obj_t* obj, int32_t removed) {
  int max = G_dcf->cfg.max_file_num;
  int folder = dcf_folder_of(removed);
  int i = obj->dir_digits ? folder - 100 : 0;
  if (max == 9999 || i < 0 || i >= DCF_FOLDERS || obj->dir_count[i] != max - 1) return;
  char16_t pattern[DCF_WORK], name[80], path[DCF_WORK];
  dcfu_dir_path(obj, folder, pattern);
  int dir_len = mw_wstr_len(pattern);
  mw_wstr_cat(pattern, u"*.*");
  const dcf_root_group_t* g = dcf_group_of(d, obj);
  static FF_DTA dta;
  int met = 0;
  for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
    int file = dcf_entry_number(obj, dta, name);
    int t = file > 0 ? dcfu_root_type_of(name) : -1;
    if (t < 0 || file == dcf_file_of(removed) || dta.size == 0 || !dcf_group_has_type(g, t)) continue;
    if (dcfu_is_thm(name) || dcfu_is_ifo(name) || dcfu_is_secondary(name) || dcfu_is_split(obj, name)) continue;
    if (++met < max) continue;
    mw_wstr_ncpy(path, pattern, dir_len);
    path[dir_len] = 0;
    mw_wstr_cat(path, name);
    dcf_add_obj(t, path);
    return;
  }
}

}   // namespace

int dcf_del_file_at_real_root(int root_type, const char16_t* name, int32_t index, uint64_t size) {
  if (dcfu_is_thm(name) || dcfu_is_ifo(name) || dcfu_is_secondary(name)) return 0;
  dcf_drive_t* d = dcf_active_drive();
  if (!d || root_type < 0 || root_type > 3) return -1;
  dcf_obj_t* obj = d->obj[root_type];
  if (!obj) obj = d->obj[DCF_ALL];
  if (!obj) return -1;
  if (size == 0) {
    dcf_ele_info_t info;
    if (get_ele_info(obj, &info, index, nullptr, 0) == 0) size = info.size;
  }
  int t = dcfu_root_type_of(name);
  dcf_obj_t* partner = dcf_partner(d, obj, t);
  // The creation caches are shared by the group: a folder is brought into them only after every
  // object counting the file has moved its own indexes.
  int bring = 0;
  del_dcf_ele(obj, index, name, size, &bring);
  if (partner && partner != obj) del_dcf_ele(partner, index, name, size, &bring);
  if (bring) dcf_load_create_cache(d, obj, bring);
  return 0;
}

int dcf_add_obj(int vrtype, const char16_t* name) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj || !name) return -1;
  int32_t index = dcfu_fn_to_index(name, obj->dir_digits, obj->file_digits);
  if (!dcfu_index_valid(obj, index)) return -1;
  uint32_t size = 0;
  FF_STAT st;
  if (ff_fstat(name, &st) == 0) size = static_cast<uint32_t>(st.size);
  uint8_t mode = (st.attr & FF_ATTR_RDONLY) ? 1 : 0;
  int t = dcfu_root_type_of(name);
  int r = dcfu_add_ele(obj, index, mode, size, dcfu_outside_mode(obj, index));
  dcf_obj_t* partner = dcf_partner(d, obj, t);
  if (partner && partner != obj) dcfu_add_ele(partner, index, mode, size, dcfu_outside_mode(partner, index));
  if (r < 0) return -1;
  return static_cast<int>(static_cast<uint32_t>(obj->id) << 27 | (static_cast<uint32_t>(index) - DCF_INDEX_BASE));
}

int dcf_del_file(int vrtype, const char16_t* name) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj || !name) return -1;
  int t = dcfu_root_type_of(name);
  dcf_obj_t* partner = dcf_partner(d, obj, t);
  int32_t index = dcfu_fn_to_index(name, obj->dir_digits, obj->file_digits);
  if (!dcfu_index_valid(obj, index)) return -1;
  if (!dcfu_in_index_folder(obj, index, name)) {
    printk("dcf_del_file: not in the folder of its number");
    return -1;
  }
  if (dcfu_ring_settle(obj, partner) != 0) dcfu_ring_remove(obj, index);
  if (partner && dcfu_ring_settle(partner, obj) != 0) dcfu_ring_remove(partner, index);
  char16_t dir[DCF_WORK], path[DCF_WORK];
  companions c;
  if (t == DCF_MOVIE && dcfu_is_split(obj, name)) {
    // This part and every later one.
    const char16_t* base = dcfu_base_of(name);
    int at = dcfu_prefix_len(obj) - 2;
    int first = (base[at] - u'0') * 10 + (base[at + 1] - u'0');
    for (int part = first; part < 100; part++) {
      part_name(obj, name, part, path);
      FF_STAT st;
      if (ff_fstat(path, &st) != 0) break;
      part_name(obj, name, part + 1, dir);
      FF_STAT next;
      int more = ff_fstat(dir, &next) == 0 ? 1 : 0;
      dcfu_sub_size(obj, index, st.size);
      if (partner) dcfu_sub_size(partner, index, st.size);
      mw_async_op_cmd(0x07000003, p(path), static_cast<uintptr_t>(more));
    }
    return 0;
  }
  dcf_ele_info_t info;
  if (get_ele_info(obj, &info, index, nullptr, 0) != 0 || info.parts == 0) {
    printk("DCF object(%d) was not created", obj->id);
    return -1;
  }
  if (info.locked) {
    printk("DCF object(%d) is locked", obj->id);
    return -1;
  }
  // The deletion of the last file of the class tells the operation manager that the file is gone
  // (parameter 0): each request is held back until the walk has found the next one.
  int cls = dcfu_ext_class(name, true);
  bool removed = false;
  char16_t other_name[80] = {};
  char16_t held[DCF_WORK] = {};
  // The date database finds the id by the file's date: taken out before the operation manager,
  // which runs beside this task, can have removed the file.
  if (G_dcf->cfg.flags & DCF_F_DATE_SORT) delete_from_data_seg(d, index, name);
  companions_start(obj, index, &c, dir);
  while (companions_next(&c)) {
    for (int i = 0; i < c.n; i++) {
      if (dcfu_ext_class(c.name[i], true) != cls) {
        if (!other_name[0] && dcfu_root_type_of(c.name[i]) >= 0) mw_wstr_cpy(other_name, c.name[i]);
        continue;
      }
      if (!removed) {
        if (dcf_del_file_at_real_root(t, name, index, info.size) != 0) {
          printk("%d: Fail to dcf_del_file_at_real_root", __LINE__);
          return -1;
        }
        removed = true;
      }
      if (held[0]) mw_async_op_cmd(0x07000003, p(held), 1);
      join(held, dir, c.name[i]);
    }
  }
  if (held[0]) mw_async_op_cmd(0x07000003, p(held), 0);
  if (other_name[0]) {
    join(path, dir, other_name);
    dcf_add_obj(dcfu_root_type_of(path), path);
  }
  fill_folder(d, obj, index);
  hand_over_folder(obj, dir, vrtype);
  return 0;
}

int dmf_dcf_del_obj(int vrtype, const char16_t* name, int check) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj || !name) return -1;
  int32_t index = dcfu_fn_to_index(name, obj->dir_digits, obj->file_digits);
  if (!dcfu_index_valid(obj, index)) {
    printk("dmf_dcf_del_obj: invalid filename (1)");
    return -1;
  }
  int t = dcfu_root_type_of(name);
  dcf_obj_t* partner = dcf_partner(d, obj, t);
  if (dcfu_ring_settle(obj, partner) != 0) dcfu_ring_remove(obj, index);
  dcf_ele_info_t info{};
  int have = get_ele_info(obj, &info, index, nullptr, 0);
  if (check) {
    if (have != 0) {
      printk("DCF object(%d) was not created", obj->id);
      return -1;
    }
    if (info.locked) {
      printk("DCF object(%d) is locked", obj->id);
      return 1;
    }
  }
  dcf_del_file_at_real_root(t < 0 ? vrtype : t, name, index, info.size);
  if (G_dcf->cfg.flags & DCF_F_DATE_SORT) delete_from_data_seg(d, index, name);
  if (t == DCF_MOVIE) {
    char16_t thm[DCF_WORK];
    mw_wstr_cpy(thm, name);
    char16_t* dot = mw_wstr_rchr(thm, u'.');
    if (dot) {
      mw_wstr_cpy(dot, u".THM");
      ff_remove(thm);
    }
  }
  return 0;
}

int dcf_del_all_object(int vrtype, uint32_t flags) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj) return -1;
  static const char16_t* const ext[4][8] = {
      {u"*.JPG"},
      {u"*.AAC", u"*.MP3", u"*.WAV", u"*.PCM"},
      {u"*.MP4", u"*.AVI", u"*.TS", u"*.MOV", u"*.MTS", u"*.THM"},
      {u"*.JPG", u"*.AAC", u"*.MP3", u"*.WAV", u"*.PCM", u"*.MP4", u"*.AVI", u"*.TS"},
  };
  static const char16_t* const ext_all_more[3] = {u"*.MOV", u"*.MTS", u"*.THM"};
  char16_t dir[DCF_WORK];
  int failed = 0;
  auto clean = [&](const char16_t* folder) {
    uint32_t count = 0;
    for (const char16_t* e : ext[vrtype])
      if (e && ff_cleandir(folder, e, flags, &count) < 0) failed++;
    if (vrtype == DCF_ALL)
      for (const char16_t* e : ext_all_more)
        if (ff_cleandir(folder, e, flags, &count) < 0) failed++;
  };
  if (obj->dir_digits == 0) {
    mw_wstr_cpy(dir, obj->root);
    if (!d->obj[DCF_ALL]) {
      uint32_t count = 0;
      if (ff_cleandir(dir, u"*.*", flags, &count) < 0) failed++;
    } else {
      clean(dir);
    }
  } else {
    for (int f = 100; f <= 999; f++) {
      if (!G_dcf->dir_table[f - 100]) continue;
      dcfu_dir_path(obj, f, dir);
      dir[mw_wstr_len(dir) - 1] = 0;
      clean(dir);
      hand_over_folder(obj, dir, vrtype);
    }
  }
  if (failed) return -1;
  bool keep = G_dcf->cfg.flags & DCF_F_KEEP_INDEX;
  int32_t create = obj->create_index;
  dcf_obj_reset(obj, keep);
  if (keep) {
    obj->create_index = create;
    d->flags |= 1;
  }
  return 0;
}

int dcf_set_file_mode(int vrtype, const char16_t* name, int mode) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj || !name) return -1;
  int32_t index = dcfu_fn_to_index(name, obj->dir_digits, obj->file_digits);
  if (!dcfu_index_valid(obj, index) || !dcfu_in_index_folder(obj, index, name)) return -1;
  int t = dcfu_root_type_of(name);
  dcf_obj_t* partner = dcf_partner(d, obj, t);
  uint8_t value = mode == 1 ? FF_ATTR_RDONLY : FF_ATTR_ARCHIVE;
  if (t == DCF_MOVIE || (G_dcf->cfg.flags & DCF_F_LOCK_ALL_TYPES)) {
    char16_t pattern[DCF_WORK];
    dcfu_make_search_pattern(obj, index, pattern, nullptr);
    static FF_DTA dta;
    for (int r = ff_fsfirst(pattern, mode == 1 ? 0x60 : 0x41, &dta); r == 0; r = ff_fsnext(&dta)) {
      if (dcfu_root_type_of(dta_name(dta)) != t) continue;
      if ((dta.attr & FF_ATTR_RDONLY) == (value & FF_ATTR_RDONLY)) continue;
      if (ff_chmod(&dta, ATTR_MASK, value) != 0) return -1;
      dcfu_set_ele_mode(obj, index, mode);
      if (partner && partner != obj) dcfu_set_ele_mode(partner, index, mode);
    }
    return 0;
  }
  FF_STAT st;
  if (ff_fstat(name, &st) != 0) return -1;
  if ((st.attr & FF_ATTR_RDONLY) == (value & FF_ATTR_RDONLY)) return 0;
  if (ff_chmod_path(name, value) != 0) return -1;
  dcfu_set_ele_mode(obj, index, mode);
  if (partner && partner != obj) dcfu_set_ele_mode(partner, index, mode);
  return 0;
}

int dmf_dcf_set_all_file_mode(int vrtype, int mode) {
  if (vrtype > 3 || vrtype < 0) {
    printk("dmf_dcf_set_all_file_mode: invalid root_type(%d)", vrtype);
    return -1;
  }
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj) return -1;
  uint8_t value = mode == 1 ? FF_ATTR_RDONLY : FF_ATTR_ARCHIVE;
  static FF_DTA dta;
  char16_t pattern[DCF_WORK];
  for (int f = obj->dir_digits ? 100 : 0; f <= (obj->dir_digits ? 999 : 0); f++) {
    if (obj->dir_digits && !G_dcf->dir_table[f - 100]) continue;
    dcfu_dir_path(obj, f, pattern);
    mw_wstr_cat(pattern, u"*.*");
    for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
      int t = dcfu_root_type_by_ext4(dta_name(dta));
      if (t < 0 || (vrtype != DCF_ALL && t != vrtype)) continue;
      if ((dta.attr & FF_ATTR_RDONLY) == (value & FF_ATTR_RDONLY)) continue;
      int e = ff_chmod(&dta, ATTR_MASK, value);
      if (e != 0) {
        printk("dmf_dcf_set_all_file_mode: ff_chmod fail (%d)", e);
        return -1;
      }
      dcfu_set_ele_mode(obj, dcf_index(f, 0), mode);
    }
  }
  return 0;
}

int dcf_copy_move(int vrtype, const char16_t* src, const char16_t* dst, bool move) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj || !src || !dst) return -1;
  int32_t sidx = dcfu_fn_to_index(src, obj->dir_digits, obj->file_digits);
  dcf_ele_info_t info;
  if (!dcfu_index_valid(obj, sidx) || !dcfu_in_index_folder(obj, sidx, src) ||
      get_ele_info(obj, &info, sidx, nullptr, 0) != 0) {
    printk("can not get src ele info");
    return -1;
  }
  int free_kb = mw_get_free_space(dst[0]);
  if (free_kb < 0 || (info.size >> 10) > static_cast<uint32_t>(free_kb)) return -1;
  dcf_drive_t* dd = drive_of_letter(dst[0]);
  int t = dcfu_root_type_of(src);
  dcf_obj_t* dobj = dd ? (dd->obj[t >= 0 ? t : vrtype] ? dd->obj[t >= 0 ? t : vrtype] : dd->obj[DCF_ALL]) : nullptr;
  if (!dobj) return -1;
  int32_t didx = dcfu_fn_to_index(dst, dobj->dir_digits, dobj->file_digits);
  if (!dcfu_index_valid(dobj, didx)) {
    printk("invalid filename (%d)", __LINE__);
    return -1;
  }
  // The destination folder, made when missing.
  char16_t ddir[DCF_WORK];
  mw_wstr_cpy(ddir, dst);
  *const_cast<char16_t*>(dcfu_base_of(ddir)) = 0;
  int n = mw_wstr_len(ddir);
  if (n > 3) {
    ddir[n - 1] = 0;
    FF_STAT st;
    if (ff_fstat(ddir, &st) != 0 && ff_mkdir(ddir) != 0) {
      printk("copy_dcf_ele:Could not create dst dir");
      return -1;
    }
    ddir[n - 1] = u'\\';
  }
  // A move takes the source out of the index first: the removal may read a neighbouring folder from
  // the card into a cache, and the destination's folder read so, before the operation manager has
  // moved the files, would show the new element as missing.
  if (move) dcf_del_file_at_real_root(t, src, sidx, info.size);
  // The destination enters its drive's index, the active one or another (whose objects keep their
  // counts until that drive is activated and scanned again).
  dcfu_add_ele(dobj, didx, 0, info.size, dcfu_outside_mode(dobj, didx));
  if (dobj->dir_digits) dcf_group_bitmap_set(dcf_group_of(dd, dobj), dcf_folder_of(didx), true);
  dcf_obj_t* dp = dcf_partner(dd, dobj, t);
  if (dp && dp != dobj) dcfu_add_ele(dp, didx, 0, info.size, dcfu_outside_mode(dp, didx));
  char16_t sdir[DCF_WORK], from[DCF_WORK], to[DCF_WORK];
  companions c;
  const char16_t* dbase = dcfu_base_of(dst);
  const char16_t* sbase = dcfu_base_of(src);
  int keep = dcfu_prefix_len(obj) + obj->file_digits;   // prefix and number of a companion
  companions_start(obj, sidx, &c, sdir);
  while (companions_next(&c)) {
    for (int i = 0; i < c.n; i++) {
      join(from, sdir, c.name[i]);
      if (mw_wstr_casecmp(c.name[i], sbase) == 0 && mw_wstr_len(c.name[i]) == mw_wstr_len(sbase)) {
        mw_wstr_cpy(to, dst);
      } else {
        // The destination's prefix and number, then the companion's own rest (its extension or
        // secondary suffix); a split part keeps its part digits. A file of another prefix that carries
        // the number keeps its prefix: given the destination's, it would take the main file's name there.
        mw_wstr_cpy(to, ddir);
        int at = mw_wstr_len(to);
        mw_wstr_ncpy(to + at, of_main(obj, c.name[i], sbase) ? dbase : c.name[i], dcfu_prefix_len(obj));
        mw_wstr_ncpy(to + at + dcfu_prefix_len(obj), dbase + dcfu_prefix_len(obj), obj->file_digits);
        to[at + keep] = 0;
        if (dcfu_is_split(obj, c.name[i]) && of_main(obj, c.name[i], sbase)) {
          int pd = dcfu_prefix_len(obj) - 2;
          to[at + pd] = c.name[i][pd];
          to[at + pd + 1] = c.name[i][pd + 1];
        }
        if (mw_wstr_len(c.name[i]) > keep) mw_wstr_cat(to, c.name[i] + keep);
      }
      mw_async_op_cmd(move ? 0x07000002 : 0x07000001, p(from), p(to));
    }
  }
  // The removal's own request for an emptied folder came before the files left it.
  int sf = dcf_folder_of(sidx) - 100;
  if (move && obj->dir_digits && sf >= 0 && sf < DCF_FOLDERS && obj->dir_count[sf] == 0)
    hand_over_folder(obj, sdir, vrtype);
  return 0;
}

int dcf_merge(int vrtype, const char16_t* first, const char16_t* second) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(vrtype);
  if (!d || !obj || !first || !second) return -1;
  int32_t i1 = dcfu_fn_to_index(first, obj->dir_digits, obj->file_digits);
  int32_t i2 = dcfu_fn_to_index(second, obj->dir_digits, obj->file_digits);
  if (!dcfu_index_valid(obj, i1) || !dcfu_index_valid(obj, i2) || i1 == i2) return -1;
  dcf_ele_info_t a, b;
  char16_t name1[DCF_WORK], name2[DCF_WORK];
  if (get_ele_info(obj, &a, i1, name1, DCF_WORK) != 0 || get_ele_info(obj, &b, i2, name2, DCF_WORK) != 0) return -1;
  if (a.parts == 0 || b.parts == 0 || (a.secondary & 1) != (b.secondary & 1)) return -1;
  int t = dcfu_root_type_of(name2);
  dcf_obj_t* partner = dcf_partner(d, obj, t);
  if (a.parts + b.parts > 99) return -1;
  dcf_del_file_at_real_root(t, name2, i2, b.size);
  char16_t path[DCF_WORK], target[DCF_WORK];
  if (t == DCF_MOVIE) {
    mw_wstr_cpy(path, name2);
    char16_t* dot = mw_wstr_rchr(path, u'.');
    if (dot) {
      mw_wstr_cpy(dot, u".THM");
      FF_STAT st;
      if (ff_fstat(path, &st) == 0) mw_async_op_cmd(0x07000003, p(path), 0);
    }
  }
  dcfu_add_size(obj, i1, b.size);
  if (partner && partner != obj) dcfu_add_size(partner, i1, b.size);
  // The second movie, then its own parts, become the first's next parts.
  for (int k = 0; k < b.parts; k++) {
    if (k == 0)
      mw_wstr_cpy(path, name2);
    else
      part_name(obj, name2, k, path);
    part_name(obj, name1, a.parts + k, target);
    // The part keeps the first's extension only when the containers agree; its own otherwise.
    char16_t* tdot = mw_wstr_rchr(target, u'.');
    const char16_t* sdot = mw_wstr_rchr(path, u'.');
    if (tdot && sdot) mw_wstr_cpy(tdot, sdot);
    if (ff_rename(path, target) != 0) return -1;
    if (b.secondary & 1) {
      char16_t s2[DCF_WORK], s1[DCF_WORK];
      mw_wstr_cpy(s2, path);
      mw_wstr_cpy(s1, target);
      char16_t* d2 = mw_wstr_rchr(s2, u'.');
      char16_t* d1 = mw_wstr_rchr(s1, u'.');
      if (d2 && d1) {
        dcfu_to_secondary(d2);
        dcfu_to_secondary(d1);
        ff_rename(s2, s1);
      }
    }
  }
  return 0;
}

// DCF numbering: making a numbered folder, choosing the folder of the next file and its number.
// Nothing here creates a file: file creation enters the index it gets.
#include <cstring>

#include "dcf.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

// The folder's file count for the numbering: the all-media object's own, else the group's sum.
int folder_count(dcf_drive_t* d, dcf_obj_t* obj, int folder) {
  int i = obj->dir_digits ? folder - 100 : 0;
  if (i < 0 || i >= DCF_FOLDERS) return 0;
  if (obj->root_type == DCF_ALL) return obj->dir_count[i];
  dcf_root_group_t* g = dcf_group_of(d, obj);
  int n = 0;
  for (uint8_t m : g->members)
    if (m != 255 && d->obj[m]) n += d->obj[m]->dir_count[i];
  return n;
}

bool same(const char16_t* a, const char16_t* b) {
  return mw_wstr_len(a) == mw_wstr_len(b) && mw_wstr_casecmp(a, b) == 0;
}

// Whether the object may fill this folder number. The folder table keeps one suffix per number for
// every root group of the drive; when the number's entry is another group's, the object's own folder
// of that number decides (three groups number their folders each from 100).
bool suffix_taken(dcf_drive_t* d, dcf_obj_t* obj, int folder) {
  if (G_dcf->cfg.flags & DCF_F_ANY_SUFFIX) return true;
  int i = folder - 100;
  if (!G_dcf->dir_table[i] || same(G_dcf->dir_suffix[i], obj->dir_prefix)) return true;
  for (dcf_obj_t* o : d->obj) {
    if (!o || o->group == obj->group || !same(G_dcf->dir_suffix[i], o->dir_prefix)) continue;
    char16_t dir[DCF_WORK];
    dcfu_dir_path(obj, folder, dir);
    dir[mw_wstr_len(dir) - 1] = 0;
    FF_STAT st;
    return ff_fstat(dir, &st) == 0 && (st.attr & FF_ATTR_DIR);
  }
  return false;
}
bool other_group_folder(dcf_drive_t* d, dcf_obj_t* obj, int folder) {
  int i = folder - 100;
  for (dcf_obj_t* o : d->obj)
    if (o && o->group != obj->group && same(G_dcf->dir_suffix[i], o->dir_prefix)) return true;
  return false;
}

void hand_over_dir(dcf_obj_t* obj, int folder) {
  if (!(G_dcf->cfg.flags & DCF_F_CLEAN_DIRS)) return;
  char16_t dir[DCF_WORK];
  dcfu_dir_path(obj, folder, dir);
  dir[mw_wstr_len(dir) - 1] = 0;
  mw_async_op_cmd(0x07000010, reinterpret_cast<uintptr_t>(dir), 0x10000u + obj->root_type);
}

bool folder_on_card(dcf_obj_t* obj, int folder) {
  char16_t dir[DCF_WORK];
  dcfu_dir_path(obj, folder, dir);
  dir[mw_wstr_len(dir) - 1] = 0;
  FF_STAT st;
  return ff_fstat(dir, &st) == 0 && (st.attr & FF_ATTR_DIR);
}

int max_file(const dcf_obj_t* obj) { return dcf_pow10[obj->file_digits] - 1; }

bool member_holds(dcf_drive_t* d, dcf_obj_t* obj, int folder, int file) {
  if (d->obj[DCF_ALL]) return false;
  dcf_root_group_t* g = dcf_group_of(d, obj);
  for (uint8_t m : g->members) {
    dcf_obj_t* o = m == 255 ? nullptr : d->obj[m];
    if (!o || o == obj) continue;
    const dcf_dir_info_t* c = &o->cache[DCF_C_CREATE];
    if (c->dir_index == dcf_index(folder, 0) && dcf_cache_has(c, file)) return true;
  }
  return false;
}

}   // namespace

int dcfu_create_obj_dir(dcf_drive_t* d, dcf_obj_t* obj, int32_t index) {
  if (obj->dir_digits == 0) return 1;
  int folder = dcf_folder_of(index);
  char16_t dir[DCF_WORK];
  dcfu_dir_path(obj, folder, dir);
  dir[mw_wstr_len(dir) - 1] = 0;
  FF_STAT st;
  if (ff_fstat(dir, &st) == 0) return (st.attr & FF_ATTR_DIR) ? 1 : -1;
  if (!(G_dcf->cfg.flags & DCF_F_MKDIR)) return -3;
  if (ff_mkdir(dir) != 0) {
    printk("dcfu_create_obj_dir:%d: Can not create dir", __LINE__);
    return -2;
  }
  dcf_root_group_t* g = dcf_group_of(d, obj);
  dcf_group_bitmap_set(g, folder, true);
  int i = folder - 100;
  if (!G_dcf->dir_table[i]) {
    G_dcf->dir_table[i] = static_cast<uint16_t>(folder);
    mw_wstr_cpy(G_dcf->dir_suffix[i], obj->dir_prefix);
  }
  for (uint8_t m : g->members)
    if (m != 255 && d->obj[m]) d->obj[m]->dirs++;
  return 0;
}

int32_t get_last_file_index(const dcf_dir_info_t* c) {
  if (!c) {
    printk("get_last_file_index error");
    return -1;
  }
  for (int byte = c->bitmap_size - 1; byte >= 0; byte--) {
    if (!c->bitmap[byte]) continue;
    for (int bit = 7; bit >= 0; bit--)
      if (c->bitmap[byte] & (0x80 >> bit)) return c->dir_index + byte * 8 + bit + 1;
  }
  return c->dir_index;
}

namespace {

// The secondary cache moves on to the next folder above the creation folder that has room, read by
// the refresh task without waiting; none: marked as looked for.
void sec_move_on(dcf_drive_t* d, dcf_obj_t* o, int creation) {
  dcf_dir_info_t* sec = &o->cache[DCF_C_SEC];
  dcf_cache_clear(sec, 0);
  const dcf_root_group_t* g = dcf_group_of(d, o);
  for (int f = creation + 1; f <= 999; f++) {
    if (!dcf_group_bitmap_has(g, f) || o->dir_count[f - 100] >= G_dcf->cfg.max_file_num) continue;
    dcf_refresh_dir_info(o, f, 10, 0);
    return;
  }
  sec->dir_index = -1;
}

// The folder into one object's creation cache from another of its caches: the secondary cache
// trades places with it, the others are copied. False when no cache shows the folder.
bool create_from_caches(dcf_drive_t* d, dcf_obj_t* o, int folder) {
  dcf_dir_info_t* cre = &o->cache[DCF_C_CREATE];
  if (cre->dir_index == dcf_index(folder, 0)) return true;
  dcf_dir_info_t* sec = &o->cache[DCF_C_SEC];
  if (sec->dir_index == dcf_index(folder, 0)) {
    dcf_dir_info_t t = *cre;
    *cre = *sec;
    *sec = t;
    sec_move_on(d, o, folder);
    return true;
  }
  if (const dcf_dir_info_t* src = dcf_cache_showing(o, folder, DCF_C_CREATE)) {
    dcf_cache_copy(cre, src);
    return true;
  }
  return false;
}

}   // namespace

// The folder into the creation caches of the numbering object and of the group's members.
int dcf_load_create_cache(dcf_drive_t* d, dcf_obj_t* obj, int folder) {
  dcf_root_group_t* g = dcf_group_of(d, obj);
  dcf_wait_refresh();
  // A folder on the card that the first refresh did not take (a number above max_dir_num, where the
  // first folder number lies above it too) may still hold files of the group's names: it is read
  // before a number is given in it, as the folder search does with a folder it finds there. Taken
  // for empty, its numbers would be given again over the files that hold them.
  bool need = obj->dir_digits && !dcf_group_bitmap_has(g, folder) && folder_on_card(obj, folder);
  if (need) dcf_group_bitmap_set(g, folder, true);
  for (uint8_t m : g->members) {
    dcf_obj_t* o = m == 255 ? nullptr : d->obj[m];
    if (o && !create_from_caches(d, o, folder)) need = true;
  }
  if (!create_from_caches(d, obj, folder)) need = true;
  if (!need) return 0;
  if (obj->dir_digits && dcf_group_bitmap_has(g, folder)) {
    dcf_refresh_dir_info(obj, folder, 1, 1);
    dcf_wait_refresh();
  } else {
    for (uint8_t m : g->members)
      if (m != 255 && d->obj[m]) dcf_cache_clear(&d->obj[m]->cache[DCF_C_CREATE], folder);
    dcf_cache_clear(&obj->cache[DCF_C_CREATE], folder);
  }
  return 0;
}

int32_t dcfu_next_dir(dcf_drive_t* d, dcf_obj_t* obj, int* folder) {
  const dcf_config_t& cfg = G_dcf->cfg;
  int f = *folder < cfg.min_dir_num ? cfg.min_dir_num : *folder + 1;
  bool wrapped = false;
  for (;;) {
    // The numbers end at the last folder the scan takes: a folder above it would be left out of the
    // index at the next activation, its files lost to the application and their numbers given again.
    if (f > cfg.max_dir_num) {
      if (!((cfg.flags & DCF_F_WRAP_DIR) || cfg.policy == 1) || wrapped) {
        G_dcf->state |= DCF_S_NO_DIR;
        return -2;
      }
      wrapped = true;
      f = cfg.min_dir_num;
    }
    if (folder_count(d, obj, f) >= cfg.max_file_num) {
      f++;
      continue;
    }
    int i = f - 100;
    bool take = false;
    if (!G_dcf->dir_table[i]) {
      int r = dcfu_create_obj_dir(d, obj, dcf_index(f, 0));
      if (r == -2 || r == -3) {
        printk("dmf_dcf_create_file:Could not create new dir");
        return -1;
      }
      if (r == 0) take = true;
      if (r == 1) {
        dcf_group_bitmap_set(dcf_group_of(d, obj), f, true);
        take = suffix_taken(d, obj, f);
      }
    } else if (suffix_taken(d, obj, f)) {
      take = true;
    } else if (other_group_folder(d, obj, f)) {
      // Another group's folder of this number: the object makes its own beside it.
      int r = dcfu_create_obj_dir(d, obj, dcf_index(f, 0));
      if (r == -2 || r == -3) {
        printk("dmf_dcf_create_file:Could not create new dir");
        return -1;
      }
      take = r >= 0;
    } else {
      hand_over_dir(obj, f);
    }
    if (take) {
      dcf_load_create_cache(d, obj, f);
      *folder = f;
      return get_last_file_index(&obj->cache[DCF_C_CREATE]);
    }
    f++;
  }
}

int32_t dcfu_new_file_index(dcf_drive_t* d, dcf_obj_t* obj) {
  const dcf_config_t& cfg = G_dcf->cfg;
  dcf_root_group_t* g = dcf_group_of(d, obj);
  if (cfg.policy == 0)
    for (uint8_t m : g->members) {
      dcf_obj_t* o = m == 255 ? nullptr : d->obj[m];
      if (o && o->last_index >= o->max_index) {
        G_dcf->state |= DCF_S_FULL;
        return -3;
      }
    }
  int32_t base = obj->create_index;
  int folder = dcf_folder_of(base);
  if (obj->dir_digits) {
    bool next = folder < cfg.min_dir_num || dcfu_create_obj_dir(d, obj, base) < 0;
    for (int guard = 0; guard < 2 * DCF_FOLDERS + 2; guard++) {
      if (!next) {
        bool ok = suffix_taken(d, obj, folder);
        if (!ok) hand_over_dir(obj, folder);
        next = !ok || folder_count(d, obj, folder) >= cfg.max_file_num;
      }
      if (!next) break;
      int32_t r = dcfu_next_dir(d, obj, &folder);
      if (r < 0) return r;
      base = r;
      next = false;
    }
  }
  dcf_load_create_cache(d, obj, folder);
  const dcf_dir_info_t* cc = &obj->cache[DCF_C_CREATE];
  if (dcf_folder_of(base) != folder) base = get_last_file_index(cc);
  for (int round = 0; round < 2 * DCF_FOLDERS + 2; round++) {
    int from = dcf_file_of(base), cand = 0;
    for (int n = from + 1; n <= max_file(obj) && !cand; n++) {
      if (!(cfg.flags & DCF_F_LAST_PLUS_ONE) && dcf_cache_has(cc, n)) continue;
      if (member_holds(d, obj, folder, n)) continue;
      cand = n;
    }
    if (!cand && cfg.policy == 2) {
      for (int n = 1; n <= max_file(obj) && !cand; n++)
        if (!dcf_cache_has(cc, n) && !member_holds(d, obj, folder, n)) cand = n;
    }
    if (cand) return dcf_index(folder, cand);
    if (cfg.policy == 0 && base >= obj->max_index) {
      G_dcf->state |= DCF_S_FULL;
      return -3;
    }
    if (obj->dir_digits == 0) {
      G_dcf->state |= DCF_S_FULL;
      return -3;
    }
    int32_t r = dcfu_next_dir(d, obj, &folder);
    if (r < 0) return r;
    base = dcf_index(folder, 0);
    if (get_last_file_index(cc) > base) base = get_last_file_index(cc);
  }
  return -1;
}

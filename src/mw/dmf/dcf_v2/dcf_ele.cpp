// DCF elements: entering and removing files of the index, their information from the card, the
// current file and its neighbours, positions, and the ring of files whose size is not known yet.
// An object keeps five folder caches: the creation folder, the navigation folder (the current
// file's), the folders before and after it (read ahead so that stepping over a folder boundary needs
// no scan) and the secondary folder (the one file creation takes next).
#include <cstring>
#include <utility>

#include "dcf.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

bool cache_shows(const dcf_dir_info_t* c, int folder) { return c->dir_index == dcf_index(folder, 0); }

dcf_dir_info_t* showing(dcf_obj_t* obj, int folder) { return dcf_cache_showing(obj, folder); }

int cache_next_used(const dcf_dir_info_t* c, int from, int max_file) {
  for (int n = from + 1; n <= max_file; n++)
    if (dcf_cache_has(c, n)) return n;
  return 0;
}
int cache_prev_used(const dcf_dir_info_t* c, int from) {
  for (int n = from - 1; n >= 1; n--)
    if (dcf_cache_has(c, n)) return n;
  return 0;
}
int max_file(const dcf_obj_t* obj) { return dcf_pow10[obj->file_digits] - 1; }

bool holds_files(const dcf_dir_info_t* c) { return c->dir_index > 0 && c->files > 0; }

// The next (step 1) or previous (step -1) folder holding files, circular over 100-999; the folder
// itself when it is the only one, 0 when none holds files.
int folder_with_files(const dcf_obj_t* obj, int folder, int step) {
  for (int k = 1; k <= DCF_FOLDERS; k++) {
    int f = 100 + ((folder - 100 + step * k) % DCF_FOLDERS + DCF_FOLDERS) % DCF_FOLDERS;
    if (obj->dir_count[f - 100]) return f;
  }
  return 0;
}

// A folder into the navigation cache. Stepping forward (step 1) takes it from the next cache and
// the old navigation folder, when it holds files, moves into the previous cache; stepping back the
// other way round. Otherwise a cache showing the folder is copied, or the refresh task reads it.
void nav_load(dcf_obj_t* obj, int folder, int step = 0) {
  dcf_dir_info_t* nav = &obj->cache[DCF_C_NAV];
  if (cache_shows(nav, folder)) return;
  if (step != 0) {
    dcf_dir_info_t* ahead = &obj->cache[step > 0 ? DCF_C_NEXT : DCF_C_PREV];
    dcf_dir_info_t* behind = &obj->cache[step > 0 ? DCF_C_PREV : DCF_C_NEXT];
    if (cache_shows(ahead, folder)) {
      if (holds_files(nav)) std::swap(*behind, *nav);
      std::swap(*nav, *ahead);
      dcf_cache_clear(ahead, 0);
      return;
    }
  }
  if (const dcf_dir_info_t* src = dcf_cache_showing(obj, folder, DCF_C_NAV)) {
    dcf_cache_copy(nav, src);
    return;
  }
  dcf_refresh_dir_info(obj, folder, 4, 1);
  dcf_wait_refresh();
}

// The folder after (step 1) or before (-1) the navigation folder into the next (previous) cache: a
// copy when another cache shows it, else a read by the refresh task that nobody waits for.
void read_ahead(dcf_obj_t* obj, int step) {
  int nav_folder = dcf_folder_of(obj->cache[DCF_C_NAV].dir_index);
  if (!obj->dir_digits || obj->cache[DCF_C_NAV].dir_index <= 0) return;
  int f = folder_with_files(obj, nav_folder, step);
  int role = step > 0 ? DCF_C_NEXT : DCF_C_PREV;
  dcf_dir_info_t* target = &obj->cache[role];
  if (!f || f == nav_folder || cache_shows(target, f)) return;
  if (const dcf_dir_info_t* src = dcf_cache_showing(obj, f, role)) {
    dcf_cache_copy(target, src);
    return;
  }
  dcf_refresh_dir_info(obj, f, step > 0 ? 6 : 5, 0);
}

bool read_name(const FF_DTA& dta, char16_t* out, int max) {
  auto* sn = reinterpret_cast<const char16_t*>(dta.short_name);
  auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
  const char16_t* src = ln[0] ? ln : sn;
  if (mw_wstr_len(src) > max) return false;
  mw_wstr_cpy(out, src);
  return true;
}

}   // namespace

dcf_dir_info_t* dcf_cache_showing(dcf_obj_t* obj, int folder, int skip) {
  for (int i = 0; i < DCF_CACHES; i++)
    if (i != skip && cache_shows(&obj->cache[i], folder)) return &obj->cache[i];
  return nullptr;
}

int dcf_cache_of_mode(int mode) {
  switch (mode) {
    case 1:
    case 3: return DCF_C_CREATE;
    case 4:
    case 9: return DCF_C_NAV;
    case 5:
    case 7: return DCF_C_PREV;
    case 6:
    case 8: return DCF_C_NEXT;
    case 10:
    case 11: return DCF_C_SEC;
    default: return -1;
  }
}

bool dcf_mode_loads(int mode) { return mode == 1 || mode == 4 || mode == 5 || mode == 6 || mode == 10; }

void dcf_cache_copy(dcf_dir_info_t* dst, const dcf_dir_info_t* src) {
  if (dst == src) return;
  memcpy(dst->bitmap, src->bitmap, static_cast<size_t>(dst->bitmap_size));
  dst->dir_index = src->dir_index;
  dst->files = src->files;
  dst->locked = src->locked;
  dst->last_index = src->last_index;
  dst->size = src->size;
}

void dcf_cache_clear(dcf_dir_info_t* c, int folder) {
  memset(c->bitmap, 0, static_cast<size_t>(c->bitmap_size));
  c->dir_index = folder ? dcf_index(folder, 0) : 0;
  c->last_index = c->dir_index;
  c->locked = c->files = 0;
  c->size = 0;
}

bool dcf_cache_has(const dcf_dir_info_t* c, int file) {
  if (file < 1 || (file - 1) / 8 >= c->bitmap_size) return false;
  return c->bitmap[(file - 1) / 8] & (0x80 >> ((file - 1) % 8));
}

void dcf_cache_set(dcf_dir_info_t* c, int file, bool on) {
  if (file < 1 || (file - 1) / 8 >= c->bitmap_size) return;
  uint8_t bit = static_cast<uint8_t>(0x80 >> ((file - 1) % 8));
  if (on)
    c->bitmap[(file - 1) / 8] |= bit;
  else
    c->bitmap[(file - 1) / 8] &= static_cast<uint8_t>(~bit);
}

void dcf_obj_reset(dcf_obj_t* obj, bool keep_create) {
  obj->files = obj->locked = obj->dirs = 0;
  obj->total_size = 0;
  obj->last_index = 0;
  obj->cur_file = 0;
  if (!keep_create) obj->create_index = 0;
  obj->first_index = obj->max_index + 1;
  memset(obj->dir_count, 0, sizeof obj->dir_count);
  obj->ring_r = obj->ring_w = 0;
  for (dcf_dir_info_t& c : obj->cache) dcf_cache_clear(&c, 0);
  obj->cur_size = 0;
  obj->cur_flags = obj->cur_locked = 0;
}

bool dcf_ele_present(dcf_obj_t* obj, int32_t index) {
  dcf_wait_refresh();
  dcf_dir_info_t* c = showing(obj, dcf_folder_of(index));
  if (!c) {
    nav_load(obj, dcf_folder_of(index));
    c = showing(obj, dcf_folder_of(index));
  }
  return c && dcf_cache_has(c, dcf_file_of(index));
}

int dcfu_add_ele(dcf_obj_t* obj, int32_t index, uint8_t mode, uint64_t size, int cache_mode) {
  if (!dcfu_index_valid(obj, index)) return -1;
  int folder = dcf_folder_of(index), file = dcf_file_of(index);
  bool locked = mode & 1, split = mode & 0x80;
  int role = dcf_cache_of_mode(cache_mode);
  dcf_dir_info_t* c = role >= 0 ? &obj->cache[role] : nullptr;
  if (c && !cache_shows(c, folder)) {
    if (cache_mode == 3 || c->dir_index == 0)
      dcf_cache_clear(c, folder);
    else
      c = nullptr;   // it shows another folder: the file's bit belongs to no bitmap of it
  }
  if (c) {
    if (!split && dcf_cache_has(c, file)) return 1;
    if (locked) c->locked++;
    c->size += size;
    if (!split) {
      dcf_cache_set(c, file, true);
      c->files++;
      if (index > c->last_index) c->last_index = index;
    }
    // A file entered from outside a refresh shows in every other cache of the same folder too.
    if (!dcf_mode_loads(cache_mode))
      for (dcf_dir_info_t& other : obj->cache)
        if (&other != c && cache_shows(&other, folder)) dcf_cache_copy(&other, c);
  }
  // The loading modes fill a cache with a folder the object has already counted.
  if (dcf_mode_loads(cache_mode)) return 0;
  if (locked) obj->locked++;
  if (!split) {
    obj->files++;
    obj->total_size += size;
    int i = obj->dir_digits ? folder - 100 : 0;
    if (i >= 0 && i < DCF_FOLDERS) obj->dir_count[i]++;
    if (index > obj->last_index) obj->last_index = index;
    if (index > obj->cur_file) obj->cur_file = index;
    if (index < obj->first_index) obj->first_index = index;
  } else {
    obj->total_size += size;
  }
  return 0;
}

int dcfu_outside_mode(const dcf_obj_t* obj, int32_t index) {
  int32_t dir = dcf_index(dcf_folder_of(index), 0);
  if (obj->cache[DCF_C_CREATE].dir_index == dir) return 3;
  if (obj->cache[DCF_C_NAV].dir_index == dir) return 9;
  return 0;
}

int dcfu_add_size(dcf_obj_t* obj, int32_t index, uint64_t size) {
  if (!obj) return -1;
  dcf_wait_refresh();
  obj->total_size += size;
  for (dcf_dir_info_t& c : obj->cache)
    if (cache_shows(&c, dcf_folder_of(index))) c.size += size;
  return 0;
}

int dcfu_sub_size(dcf_obj_t* obj, int32_t index, uint64_t size) {
  if (!obj) return -1;
  dcf_wait_refresh();
  obj->total_size = obj->total_size > size ? obj->total_size - size : 0;
  for (dcf_dir_info_t& c : obj->cache)
    if (cache_shows(&c, dcf_folder_of(index))) c.size = c.size > size ? c.size - size : 0;
  return 0;
}

int dcfu_set_ele_mode(dcf_obj_t* obj, int32_t index, int mode) {
  if (!obj) return -1;
  dcf_wait_refresh();
  // The current file's mode is also kept with its name and size: a lock of the file shown must read
  // as locked at once, not only after the current file has moved.
  if (index == obj->cur_file) obj->cur_locked = mode == 1 ? 1 : 0;
  int step = mode == 1 ? 1 : -1;
  if (step < 0 && obj->locked == 0) return 0;
  obj->locked += step;
  for (dcf_dir_info_t& c : obj->cache)
    if (cache_shows(&c, dcf_folder_of(index)) && (step > 0 || c.locked > 0)) c.locked += step;
  return 0;
}

int g_dcf_folder_in_use = -1;

int del_dcf_ele(dcf_obj_t* obj, int32_t index, const char16_t* name, uint64_t size, int* bring) {
  if (!obj || !name) return -1;
  int folder = dcf_folder_of(index), file = dcf_file_of(index);
  dcfu_sub_size(obj, index, size);
  if (dcfu_is_split(obj, name)) return 0;
  if (obj->files > 0) obj->files--;
  int i = obj->dir_digits ? folder - 100 : 0;
  if (i >= 0 && i < DCF_FOLDERS && obj->dir_count[i] > 0) obj->dir_count[i]--;
  if (i >= 0 && i < DCF_FOLDERS && obj->dir_count[i] == 0 && (G_dcf->cfg.flags & DCF_F_CLEAN_DIRS) &&
      folder != g_dcf_folder_in_use) {
    char16_t dir[DCF_WORK];
    mw_wstr_cpy(dir, name);
    char16_t* sep = mw_wstr_rchr(dir, u'\\');
    if (!sep) {
      printk("del_dcf_ele: Fail to Remove Empty Dir");
    } else {
      *sep = 0;
      mw_async_op_cmd(0x07000010, reinterpret_cast<uintptr_t>(dir), 0x10000u + obj->root_type);
    }
  }
  dcf_dir_info_t* first = nullptr;
  for (dcf_dir_info_t& c : obj->cache) {
    if (!cache_shows(&c, folder) || !dcf_cache_has(&c, file)) continue;
    if (!first) first = &c;
    dcf_cache_set(&c, file, false);
    if (c.files > 0) c.files--;
  }
  if (!first) return 0;
  int next = cache_next_used(first, file, max_file(obj));
  int prev = cache_prev_used(first, file);
  int32_t replacement = prev ? dcf_index(folder, prev) : (obj->files ? dcfu_get_prev_index(obj, index) : -1);
  for (dcf_dir_info_t& c : obj->cache)
    if (cache_shows(&c, folder) && c.last_index == index) c.last_index = prev ? dcf_index(folder, prev) : c.dir_index;
  if (obj->cur_file == index) obj->cur_file = replacement > 0 ? replacement : 0;
  if (obj->last_index == index) obj->last_index = replacement > 0 ? replacement : 0;
  if (obj->first_index == index) {
    if (next)
      obj->first_index = dcf_index(folder, next);
    else if (obj->files)
      obj->first_index = dcfu_get_next_index(obj, index);
    else
      obj->first_index = obj->max_index + 1;
  }
  if (!(G_dcf->cfg.flags & DCF_F_KEEP_INDEX) && obj->create_index == index && first == &obj->cache[DCF_C_CREATE]) {
    if (G_dcf->cfg.flags & DCF_F_CLEAN_DIRS) {
      // Folders are cleaned up: the creation folder may be on its way out, so numbering goes on
      // from the file before the removed one wherever it lies, with its folder in the creation
      // cache, or from the first folder when none is left.
      if (replacement > 0) {
        if (bring && dcf_folder_of(replacement) != folder) *bring = dcf_folder_of(replacement);
        obj->create_index = replacement;
      } else {
        obj->create_index = dcf_index(G_dcf->cfg.min_dir_num, 0);
      }
    } else if (replacement > 0 && dcf_folder_of(replacement) == folder) {
      obj->create_index = replacement;
    } else {
      obj->create_index = dcf_index(folder, 0);
    }
  }
  return 0;
}

namespace {

// The main file a collection looks for: by number alone (any DCF name that carries it), or, for a
// lookup by name, of one extension and of the length that the prefix and file digits give.
struct main_match {
  const char16_t* ext = nullptr;   // after the '.'; null: any
};

// Whether an entry of a lookup by name is its main file; a name of that extension and another
// length is skipped, with the reason.
bool by_name_main(const dcf_obj_t* obj, const char16_t* n, const main_match& m) {
  const char16_t* dot = mw_wstr_rchr(n, u'.');
  if (!dot || mw_wstr_casecmp(dot + 1, m.ext) != 0) return false;
  int prefix = dcfu_prefix_len(obj), fd = obj->file_digits;
  int len = mw_wstr_len(n), want = prefix + fd + 1 + mw_wstr_len(m.ext);
  if (len == want) return true;
  int before = static_cast<int>(dot - n) - fd;   // characters before the number
  bool number_last = before > prefix;
  for (int i = 0; number_last && i < fd; i++) number_last = n[before + i] >= u'0' && n[before + i] <= u'9';
  if (number_last)
    printk("Invalid file found, prefix is too long");
  else
    printk("check_dcf_ele_by_fn: file prefix didnot fit the config length");
  return false;
}

// The information of the files carrying one number in one folder (pattern: the folder path, the
// prefix wildcard, the number and "*"), found on the card.
int collect_ele(dcf_obj_t* obj, dcf_ele_info_t* info, int32_t index, const char16_t* pattern, const char16_t* dir,
                const main_match& m, char16_t* name, int32_t len) {
  memset(info, 0, sizeof *info);
  dcf_wait_refresh();   // a read-ahead may be filling a cache of this object
  static FF_DTA dta;    // the refresh-busy flag and object mutexes keep its users apart
  int prefix = dcfu_prefix_len(obj), fd = obj->file_digits;
  char16_t main_name[80] = {0};
  uint32_t main_size = 0, parts_size = 0;
  int parts = 0;
  bool found = false;
  int folder = dcf_folder_of(index);
  for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
    char16_t n[80];
    if (!read_name(dta, n, 64)) continue;
    if (dta.attr & FF_ATTR_RDONLY) info->locked = 1;
    if (dcfu_is_thm(n)) {
      info->thumb = 1;
    } else if (dcfu_is_ifo(n)) {
      info->info = 1;
    } else if (dcfu_is_secondary(n)) {
      info->secondary = static_cast<uint8_t>(1 | (dcfu_container_kind(n) << 4));
    } else if (dcfu_is_split(obj, n)) {
      if (mw_wstr_len(n) == prefix + fd + 4 && dcfu_root_type_of(n) == DCF_MOVIE) {
        parts++;
        parts_size += static_cast<uint32_t>(dta.size);
      }
    } else if (!found && (!m.ext || by_name_main(obj, n, m))) {
      int t = dcfu_root_type_of(n);
      dcf_drive_t* d = dcf_active_drive();
      bool has_obj = d && t >= 0 && (d->obj[t] || d->obj[DCF_ALL]);
      if (obj->root_type != DCF_ALL && t != obj->root_type) has_obj = false;
      dcf_dir_info_t* c = showing(obj, folder);
      if (has_obj && (!c || dcf_cache_has(c, dcf_file_of(index)))) {
        found = true;
        mw_wstr_cpy(main_name, n);
        main_size = static_cast<uint32_t>(dta.size);
      }
    }
  }
  if (!found) {
    if (dcf_cache_has(&obj->cache[DCF_C_CREATE], dcf_file_of(index)) &&
        cache_shows(&obj->cache[DCF_C_CREATE], folder)) {
      if (name && len > 0) mw_wstr_cpy(name, dir);
      return 0;
    }
    memset(info, 0, sizeof *info);
    return -1;
  }
  if (dcfu_root_type_of(main_name) == DCF_MOVIE) {
    info->parts = static_cast<uint8_t>(parts + 1);
    info->size = main_size + parts_size;
  } else {
    info->parts = 1;
    info->size = main_size;
    info->thumb = info->info = info->secondary = 0;
  }
  if (name && len > 0) {
    if (mw_wstr_len(dir) + mw_wstr_len(main_name) < len) {
      mw_wstr_cpy(name, dir);
      mw_wstr_cat(name, main_name);
    } else {
      name[0] = 0;
    }
  }
  return 0;
}

}   // namespace

// The information of the files carrying one number in its folder, found on the card.
int get_ele_info(dcf_obj_t* obj, dcf_ele_info_t* info, int32_t index, char16_t* name, int32_t len) {
  char16_t pattern[DCF_WORK], dir[DCF_WORK];
  dcfu_make_search_pattern(obj, index, pattern, dir);
  return collect_ele(obj, info, index, pattern, dir, main_match{}, name, len);
}

// The same by a name: its folder is the one the name gives, its number the last file digits before
// the '.', and its main file the one of its extension.
int check_dcf_ele_by_fn(dcf_obj_t* obj, const char16_t* name, dcf_ele_info_t* info) {
  if (!obj || !name || !info) return -1;
  memset(info, 0, sizeof *info);
  const char16_t* sep = mw_wstr_rchr(name, u'\\');
  const char16_t* slash = mw_wstr_rchr(name, u'/');
  if (slash && (!sep || slash > sep)) sep = slash;
  const char16_t* base = sep ? sep + 1 : name;
  const char16_t* dot = mw_wstr_rchr(base, u'.');
  if (!dot) {
    printk("check_dcf_ele_by_fn: invalid filename (1)");
    return -1;
  }
  int fd = obj->file_digits;
  bool digits = dot - base >= fd;
  for (int i = 1; digits && i <= fd; i++) digits = dot[-i] >= u'0' && dot[-i] <= u'9';
  if (!digits) {
    printk("check_dcf_ele_by_fn: invalid filename (2)");
    return -1;
  }
  if (!sep) {
    printk("check_dcf_ele_by_fn: invalid filename (3)");
    return -1;
  }
  int32_t index = dcfu_fn_to_index(name, obj->dir_digits, obj->file_digits);
  int dir_len = static_cast<int>(base - name);
  if (!dcfu_index_valid(obj, index) || dir_len + dcfu_prefix_len(obj) + fd + 2 > DCF_WORK) return -1;
  char16_t pattern[DCF_WORK], dir[DCF_WORK];
  mw_wstr_ncpy(dir, name, dir_len);
  dir[dir_len] = 0;
  mw_wstr_cpy(pattern, dir);
  for (int i = dcfu_prefix_len(obj); i > 0; i--) mw_wstr_cat(pattern, u"?");
  int at = mw_wstr_len(pattern);
  mw_wstr_ncpy(pattern + at, dot - fd, fd);
  pattern[at + fd] = 0;
  mw_wstr_cat(pattern, u"*");
  main_match m;
  m.ext = dot + 1;
  return collect_ele(obj, info, index, pattern, dir, m, nullptr, 0);
}

int32_t dcfu_nth_in_dir(dcf_obj_t* obj, int n) {
  const dcf_dir_info_t* nav = &obj->cache[DCF_C_NAV];
  if (n < 1 || nav->dir_index <= 0) return -1;
  for (int file = 1; file <= max_file(obj); file++)
    if (dcf_cache_has(nav, file) && --n == 0) return file;
  return -1;
}

namespace {

// The index after (step 1) or before (-1) the given one, circular over the object.
int32_t step_index(dcf_obj_t* obj, int32_t index, int step) {
  dcf_wait_refresh();
  int folder = dcf_folder_of(index), file = dcf_file_of(index);
  auto used = [&](int from) {
    const dcf_dir_info_t* nav = &obj->cache[DCF_C_NAV];
    return step > 0 ? cache_next_used(nav, from, max_file(obj)) : cache_prev_used(nav, from);
  };
  int wrap_from = step > 0 ? 0 : max_file(obj) + 1;
  if (obj->dir_digits == 0) {
    nav_load(obj, 0);
    int n = used(file);
    if (!n) n = used(wrap_from);
    return n ? dcf_index(0, n) : -1;
  }
  nav_load(obj, folder);
  int n = used(file);
  if (n) return dcf_index(folder, n);
  int f = folder_with_files(obj, folder, step);
  if (!f) return -1;
  nav_load(obj, f, step);
  n = used(wrap_from);
  read_ahead(obj, step);
  return n ? dcf_index(f, n) : -1;
}

}   // namespace

int32_t dcfu_get_next_index(dcf_obj_t* obj, int32_t index) { return step_index(obj, index, 1); }

int32_t dcfu_get_prev_index(dcf_obj_t* obj, int32_t index) { return step_index(obj, index, -1); }

int32_t dcfu_set_cur_ele(dcf_obj_t* obj, int32_t index) {
  if (!dcf_ele_present(obj, index)) return -1;
  // A current file in another folder: that folder into the navigation cache, its neighbours into the
  // previous and next caches.
  int folder = dcf_folder_of(index);
  if (obj->dir_digits && !cache_shows(&obj->cache[DCF_C_NAV], folder)) {
    nav_load(obj, folder);
    read_ahead(obj, 1);
    read_ahead(obj, -1);
  }
  if (index != obj->cur_file) {
    obj->cur_file = index;
    obj->cur_size = 0;
    obj->cur_flags = obj->cur_locked = 0;
  }
  return index;
}

int32_t dcfu_get_ele_pos(dcf_obj_t* obj, int32_t index) {
  int folder = dcf_folder_of(index);
  nav_load(obj, folder);
  const dcf_dir_info_t* nav = &obj->cache[DCF_C_NAV];
  if (!cache_shows(nav, folder) || !dcf_cache_has(nav, dcf_file_of(index))) return -1;
  int32_t pos = 0;
  if (obj->dir_digits)
    for (int f = 100; f < folder; f++) pos += obj->dir_count[f - 100];
  for (int n = 1; n <= dcf_file_of(index); n++) pos += dcf_cache_has(nav, n);
  return pos - 1;
}

int dcfu_ring_push(dcf_obj_t* obj, int32_t index) {
  if ((obj->ring_r + DCF_RING - 1) % DCF_RING == obj->ring_w) return -1;
  obj->ring[obj->ring_w] = index;
  obj->ring_w = (obj->ring_w + 1) % DCF_RING;
  return 0;
}

int dcfu_ring_remove(dcf_obj_t* obj, int32_t index) {
  if (obj->ring_r == obj->ring_w) return -1;
  if (obj->ring[obj->ring_r] == index) {
    obj->ring_r = (obj->ring_r + 1) % DCF_RING;
    return 0;
  }
  uint32_t last = (obj->ring_w + DCF_RING - 1) % DCF_RING;
  if (obj->ring[last] == index) {
    obj->ring_w = last;
    return 0;
  }
  return -1;
}

int dcfu_ring_settle(dcf_obj_t* obj, dcf_obj_t* partner) {
  while (obj->ring_r != obj->ring_w) {
    int32_t index = obj->ring[obj->ring_r];
    dcf_ele_info_t info;
    if (get_ele_info(obj, &info, index, nullptr, 0) != 0) return -1;
    dcfu_add_size(obj, index, info.size);
    if (partner) dcfu_add_size(partner, index, info.size);
    obj->ring[obj->ring_r] = 0;
    obj->ring_r = (obj->ring_r + 1) % DCF_RING;
  }
  return 0;
}

int dcfu_first_ele(dcf_obj_t* obj, dcf_ele_info_t* info, char16_t* name, int32_t len) {
  if (obj->files <= 0 || obj->first_index > obj->max_index) return -1;
  if (dcfu_set_cur_ele(obj, obj->first_index) < 0) return -1;
  if (get_ele_info(obj, info, obj->first_index, name, len) != 0) return -1;
  return obj->first_index;
}

// The date-sort database of a DCF root: a table of the dates in memory and, per date, a file of the
// object ids of that day's media files, strictly ascending, in the hidden folder "X:\MISC\X". Only
// the table lives in memory; a date of any size is sorted in one cluster of memory.
//
// A file is filed under the date it was created (the FAT creation date of its entry): the insertion
// at file creation takes the clock's date, the rebuild after a scan and the removal read the entry's
// creation date. The write date would put a clip that records over midnight under the next day once
// its file is closed, and a removal would then look for it under the wrong day.
#include <algorithm>
#include <cstring>

#include "dcf.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr int SCAN_RECORDS = 16;   // records of the scan file per read
constexpr int COPY_IDS = 64;       // ids per read when a segment is copied or searched

bool unusable(const dcf_drive_t* d) { return (d->flags & DSORT_E_BITS) != 0; }

void decode(int32_t code, int32_t* year, int32_t* month, int32_t* day) {
  if (year) *year = (code >> 9) + 1980;
  if (month) *month = (code >> 5) & 15;
  if (day) *day = code & 31;
}

void close_cached(dcf_dsort_t* ds) {
  if (ds->cached) ff_fclose(ds->cached);
  ds->cached = nullptr;
}

// Opens the segment file of a date (its path in seg, the "_t" file's in tmp when asked for).
FF_FILE* open_seg(const dcf_dsort_t* ds, int32_t code, const char16_t* mode, char16_t* seg, char16_t* tmp) {
  dsort_seg_path(ds, code, nullptr, seg);
  if (tmp) dsort_seg_path(ds, code, u"_t", tmp);
  FF_FILE* f = ff_fopen(seg, mode);
  if (!f) printk("could not open date file");
  return f;
}

// The number of ids of a segment file, -1 when it cannot be read.
int seg_count(const dcf_dsort_t* ds, int32_t code) {
  char16_t path[40];
  dsort_seg_path(ds, code, nullptr, path);
  FF_STAT st;
  if (ff_fstat(path, &st) != 0) return -1;
  return static_cast<int>(st.size / 4);
}

int cur_count(const dcf_dsort_t* ds) {
  if (ds->cur < 0 || ds->cur >= ds->count) return -1;
  return seg_count(ds, ds->table[ds->cur]);
}

// The id at a byte offset of the current segment, -1 when it cannot be read.
int32_t read_at(const dcf_dsort_t* ds, int32_t pos) {
  if (ds->cur < 0 || ds->cur >= ds->count || pos < 0) return -1;
  char16_t path[40];
  FF_FILE* f = open_seg(ds, ds->table[ds->cur], u"r", path, nullptr);
  if (!f) return -1;
  int32_t id = -1;
  if (ff_fseek(f, pos, 0) != 0) {
    printk("get_curr_file_date_seg::Cannot seek file");
  } else if (ff_fread(&id, 4, 1, f) != 1) {
    id = -1;
  }
  ff_fclose(f);
  return id;
}

// The record index of an id in an open segment of n records, -1 when absent.
int find_in(FF_FILE* f, int n, int32_t id) {
  int32_t buf[COPY_IDS];
  if (ff_fseek(f, 0, 0) != 0) return -1;
  for (int at = 0; at < n;) {
    int want = std::min(COPY_IDS, n - at);
    int64_t got = ff_fread(buf, 4, static_cast<size_t>(want), f);
    if (got <= 0) return -1;
    for (int i = 0; i < got; i++)
      if (buf[i] == id) return at + i;
    at += static_cast<int>(got);
  }
  return -1;
}

// The table index of a code, -1 when absent.
int table_find(const dcf_dsort_t* ds, int32_t code) {
  for (int i = 0; i < ds->count; i++)
    if (ds->table[i] == code) return i;
  return -1;
}

// Puts a code in its place (or finds it there) and makes it current; -1 when the table is full.
int table_insert(dcf_dsort_t* ds, int32_t code, bool* added) {
  *added = false;
  int i = 0;
  while (i < ds->count && ds->table[i] > 0 && ds->table[i] < code) i++;
  if (i < ds->count && ds->table[i] == code) {
    ds->cur = i;
    return i;
  }
  if (ds->count >= DSORT_DATES) {
    printk("date_table full");
    return -1;
  }
  memmove(&ds->table[i + 1], &ds->table[i], static_cast<size_t>(ds->count - i) * sizeof ds->table[0]);
  ds->table[i] = code;
  ds->count++;
  ds->cur = i;
  *added = true;
  return i;
}

void table_remove(dcf_dsort_t* ds, int i) {
  memmove(&ds->table[i], &ds->table[i + 1], static_cast<size_t>(ds->count - i - 1) * sizeof ds->table[0]);
  ds->table[ds->count - 1] = -1;
  ds->count--;
  if (ds->cur >= ds->count && ds->cur > 0) ds->cur--;
  ds->pos = 0;
}

// Makes a date current: position 0 when it was not, else the position kept within the records.
// The segment's record count (0 for a date not in the table).
int select_seg(dcf_dsort_t* ds, int32_t code) {
  int i = table_find(ds, code);
  if (i < 0) return 0;
  if (i != ds->cur) {
    ds->cur = i;
    ds->pos = 0;
  }
  int n = seg_count(ds, code);
  if (n > 0 && ds->pos > (n - 1) * 4) ds->pos = (n - 1) * 4;
  return n < 0 ? 0 : n;
}

int step_to(dcf_drive_t* d, int i, int32_t* year, int32_t* month, int32_t* day) {
  dcf_dsort_t* ds = &d->ds;
  if (unusable(d) || i < 0 || i >= ds->count) return -1;
  ds->cur = i;
  ds->pos = 0;
  decode(ds->table[i], year, month, day);
  return seg_count(ds, ds->table[i]);
}

// Writes a copy of the current segment without the record at index skip into the "_t" file; the
// number of records written, -1 on failure.
int copy_without(const dcf_dsort_t* ds, FF_FILE* src, int n, int skip, const char16_t* tmp) {
  FF_FILE* out = ff_fopen(tmp, u"w");
  if (!out) return -1;
  int32_t buf[COPY_IDS];
  int written = 0;
  bool ok = ff_fseek(src, 0, 0) == 0;
  for (int at = 0; ok && at < n;) {
    int want = std::min(COPY_IDS, n - at);
    int64_t got = ff_fread(buf, 4, static_cast<size_t>(want), src);
    if (got <= 0) {
      ok = false;
      break;
    }
    int keep = 0;
    for (int i = 0; i < got; i++)
      if (at + i != skip) buf[keep++] = buf[i];
    if (keep && ff_fwrite(buf, 4, static_cast<size_t>(keep), out) != keep) ok = false;
    written += keep;
    at += static_cast<int>(got);
  }
  (void)ds;
  if (ff_fclose(out) != 0) ok = false;
  return ok ? written : -1;
}

}   // namespace

void dsort_seg_path(const dcf_dsort_t* ds, int32_t code, const char16_t* suffix, char16_t* out) {
  mw_wstr_cpy(out, ds->folder);
  mw_int_to_wstr(out, code, 0);
  if (suffix) mw_wstr_cat(out, suffix);
  mw_wstr_cat(out, u".DBX");
}

int init_date_sort_file(dcf_drive_t* d, uint16_t drive_letter) {
  dcf_dsort_t* ds = &d->ds;
  close_cached(ds);
  ds->cur = ds->count = ds->pos = 0;
  ds->building = 0;
  ds->bulk = 0;
  d->flags &= ~DSORT_E_BITS;
  memset(ds->table, 0xff, sizeof ds->table);
  if (!G_dcf || !(G_dcf->cfg.flags & DCF_F_DATE_SORT)) return 0;
  if (!ds->folder_char) ds->folder_char = d->drive[0];
  char16_t path[12];
  mw_wstr_cpy(path, u"A:\\MISC\\D\\");
  path[0] = drive_letter ? static_cast<char16_t>(drive_letter) : static_cast<char16_t>(ds->folder_char & 0xff);
  int slot = path[0] >= u'a' ? path[0] - u'a' : path[0] - u'A';
  scardmgr_status st{};
  if (scardmgr_get_status(slot, &st) < 0) {
    printk("init_date_sort_file: cannot get card(%d) status...", slot);
    d->flags |= DSORT_E_UNUSABLE;
    return -1;
  }
  if (!st.present) {
    printk("init_date_sort_file: no card in slot(%d)", slot);
    d->flags |= DSORT_E_UNUSABLE;
    return -1;
  }
  if (st.write_protect) {
    printk("init_date_sort_file: slot(%d) is Write protected", slot);
    d->flags |= DSORT_E_WP;
    return -1;
  }
  // A card without a file system the camera can read (another file system, a damaged FAT) is left
  // as it is: formatting it here, when a root is set, would wipe what it holds without a question.
  if (ff_get_kind(slot) != FF_KIND_FAT) {
    printk("init_date_sort_file: slot(%d) holds no file system", slot);
    d->flags |= DSORT_E_UNUSABLE;
    return -1;
  }
  path[8] = ds->folder_char;
  mw_wstr_cpy(ds->folder, path);
  char16_t dir[12], misc[12];
  mw_wstr_cpy(dir, path);
  dir[9] = 0;
  mw_wstr_cpy(misc, path);
  misc[7] = 0;
  FF_STAT fs;
  if (ff_fstat(dir, &fs) != 0) {
    if (ff_fstat(misc, &fs) != 0) ff_mkdir(misc);
    if (ff_mkdir(dir) != 0) {
      d->flags |= DSORT_E_UNUSABLE;
      return -1;
    }
    ff_chmod_dir(dir, FF_ATTR_DIR | FF_ATTR_HIDDEN);
  } else if (!(fs.attr & FF_ATTR_DIR)) {
    printk("Date sort init: A File with the cache directory name exists!!");
    d->flags |= DSORT_E_UNUSABLE;
    return -1;
  }
  uint32_t removed = 0;
  ff_cleandir(dir, u"*.DBX", 0x21020, &removed);
  ds->building = 1;
  return 0;
}

int date_sort_add_scanned(dcf_drive_t* d, int32_t id, int32_t code) {
  dcf_dsort_t* ds = &d->ds;
  if (unusable(d) || !ds->building || code <= 0) return -1;
  if (ds->cur >= ds->count || ds->table[ds->cur] != code) {
    bool added;
    if (table_insert(ds, code, &added) < 0) return -1;
  }
  if (!ds->cached) {
    char16_t path[40];
    mw_wstr_cpy(path, ds->folder);
    mw_wstr_cat(path, u"rtmp.DBX");
    ds->cached = ff_fopen(path, u"w+");
    if (!ds->cached) return -1;
    // The scan begins in the activating task and goes on in the refresh task.
    ff_fgive(ds->cached, 0);
  }
  int32_t rec[2] = {code, id};
  return ff_fwrite(rec, 4, 2, ds->cached) == 2 ? 0 : -1;
}

int date_sort_build(dcf_drive_t* d) {
  dcf_dsort_t* ds = &d->ds;
  if (unusable(d) || !ds->building) return -1;
  ds->building = 0;
  char16_t scan[40];
  mw_wstr_cpy(scan, ds->folder);
  mw_wstr_cat(scan, u"rtmp.DBX");
  FF_DEVINF dev{};
  if (ff_getdev(static_cast<char>(ds->folder[0]), &dev) != 0) {
    printk("sort_in_file: Cannot get device info");
    close_cached(ds);
    ff_remove(scan);
    return -1;
  }
  uint32_t size = (dev.bps * dev.spc) & ~3u;
  uintptr_t addr = 0, block = 0;
  if (size < 4 || mw_mpl_get(MEM_POOL_CACHED, &addr, &block, size) != 0 || !addr) {
    printk("Fail to get mpl, size %x", size);
    close_cached(ds);
    ff_remove(scan);
    return -1;
  }
  auto* heap = reinterpret_cast<int32_t*>(addr);
  const size_t cap = size / 4;
  int r = 0;
  for (int t = 0; t < ds->count && ds->cached; t++) {
    int32_t code = ds->table[t];
    char16_t path[40];
    dsort_seg_path(ds, code, nullptr, path);
    FF_FILE* out = ff_fopen(path, u"w+");
    if (!out) {
      printk("sort_in_file: Could not open file(%d)..%d", code, 0);
      r = -1;
      continue;
    }
    // Each pass collects the smallest ids above the last one written that fit the buffer, so a date
    // of more ids than one buffer is written in passes, ascending, without a file per pass.
    bool any_written = false;
    int32_t last = 0;
    for (;;) {
      size_t n = 0;
      int32_t recs[SCAN_RECORDS * 2];
      if (ff_fseek(ds->cached, 0, 0) != 0) {
        printk("fillup_buffer: ff_fseek Fail %d", 0);
        printk("fail to do fillup_buffer");
        r = -1;
        break;
      }
      for (;;) {
        int64_t got = ff_fread(recs, 8, SCAN_RECORDS, ds->cached);
        if (got <= 0) break;
        for (int64_t i = 0; i < got; i++) {
          int32_t id = recs[2 * i + 1];
          if (recs[2 * i] != code || (any_written && id <= last)) continue;
          if (n < cap) {
            heap[n++] = id;
            std::push_heap(heap, heap + n);
          } else if (id < heap[0]) {
            std::pop_heap(heap, heap + n);
            heap[n - 1] = id;
            std::push_heap(heap, heap + n);
          }
        }
      }
      if (n == 0) break;
      std::sort_heap(heap, heap + n);
      size_t keep = 0;
      for (size_t i = 0; i < n; i++)
        if (keep == 0 || heap[i] != heap[keep - 1]) heap[keep++] = heap[i];
      if (ff_fwrite(heap, 4, keep, out) != static_cast<int64_t>(keep)) {
        printk("sort_in_file: Could not open file(%d)..%d", code, 1);
        r = -1;
        break;
      }
      last = heap[keep - 1];
      any_written = true;
      if (n < cap) break;   // every remaining id fitted
    }
    ff_fclose(out);
  }
  if (!ds->cached && ds->count) {
    printk("sort_in_file: Invalid Temp file");
    r = -1;
  }
  ds->pos = 0;
  ds->cur = 0;
  mw_mpl_rel(MEM_POOL_CACHED, block);
  close_cached(ds);
  ff_remove(scan);
  return r;
}

int insert_to_date_seg(dcf_drive_t* d, int32_t id, int year, int month, int day) {
  dcf_dsort_t* ds = &d->ds;
  if (unusable(d)) return -1;
  int32_t code = dsort_code(year, month, day);
  // A file made while the scan runs (its folder may have been read already) joins the scan file:
  // the build that ends the scan writes every date's file anew from it.
  if (ds->building) return date_sort_add_scanned(d, id, code);
  select_seg(ds, code);
  char16_t path[40];
  dsort_seg_path(ds, code, nullptr, path);
  // A new date, or a date whose file has gone from the card: the id begins its file.
  FF_STAT gone;
  bool known = table_find(ds, code) >= 0;
  if (!known || ff_fstat(path, &gone) != 0) {
    bool added;
    if (!known && table_insert(ds, code, &added) < 0) return -1;
    ds->pos = 0;
    FF_FILE* f = ff_fopen(path, u"a");
    if (!f) {
      printk("could not open date file");
      return -1;
    }
    bool ok = ff_fwrite(&id, 4, 1, f) == 1;
    ok = ff_fclose(f) == 0 && ok;
    return ok ? 0 : -1;
  }
  FF_FILE* f = ff_fopen(path, u"r+");
  if (!f) {
    printk("could not open date file");
    return -1;
  }
  FF_STAT st;
  int n = ff_fstat(path, &st) == 0 ? static_cast<int>(st.size / 4) : 0;
  // The insertion place: searched from the position last used, forward for a larger id, backward
  // for a smaller one; an id already there changes nothing.
  int at = n;
  int32_t v = -1;
  int p = ds->pos / 4;
  bool same = false;
  auto read_rec = [&](int i, int32_t* out) {
    return ff_fseek(f, int64_t{i} * 4, 0) == 0 && ff_fread(out, 4, 1, f) == 1;
  };
  if (n > 0 && p < n && read_rec(p, &v)) {
    if (v == id) {
      same = true;
    } else {
      // Forward for a larger id, backward for a smaller one, to the first id past it.
      int step = id > v ? 1 : -1;
      at = step > 0 ? n : 0;
      for (int i = p + step; i >= 0 && i < n; i += step) {
        int32_t w;
        if (!read_rec(i, &w)) {
          printk("could not seek to this pos");
          break;
        }
        if (w == id) {
          same = true;
          break;
        }
        if (step > 0 ? w > id : w < id) {
          at = step > 0 ? i : i + 1;
          break;
        }
      }
    }
  }
  if (same) {
    ff_fclose(f);
    return 0;
  }
  // Every record from the insertion place moves one place toward the end, the new id carried in.
  int32_t carry = id;
  bool ok = true;
  for (int i = at; i <= n && ok; i++) {
    int32_t old = 0;
    bool has = i < n && read_rec(i, &old);
    ok = ff_fseek(f, int64_t{i} * 4, 0) == 0 && ff_fwrite(&carry, 4, 1, f) == 1;
    if (!has) break;
    carry = old;
  }
  ok = ff_fclose(f) == 0 && ok;
  ds->pos = at * 4;
  return ok ? 0 : -1;
}

int delete_from_data_seg(dcf_drive_t* d, int32_t id, const char16_t* path) {
  dcf_dsort_t* ds = &d->ds;
  if (unusable(d) || !path) return -1;
  if (ds->bulk) return 0;
  FF_STAT st;
  if (ff_fstat(path, &st) != 0) return -1;
  int32_t code = st.cdate;
  int t = table_find(ds, code);
  if (t < 0) {
    printk("date file not exists");
    return -1;
  }
  select_seg(ds, code);
  char16_t seg[40], tmp[40];
  FF_FILE* f = open_seg(ds, code, u"r+", seg, tmp);
  if (!f) return -1;
  int n = seg_count(ds, code);
  int at = find_in(f, n, id);
  if (at < 0) {
    printk(at < ds->pos / 4 ? "[0]file not found(prev in del)" : "[0]file not found(next in del)");
    ff_fclose(f);
    return -1;
  }
  int left = copy_without(ds, f, n, at, tmp);
  ff_fclose(f);
  if (left < 0) {
    ff_remove(tmp);
    return -1;
  }
  if (ff_remove(seg) != 0) {
    printk("delete_from_data_seg:: cannot remove file(%d)", code);
    ff_remove(tmp);
    return -1;
  }
  if (left > 0) {
    if (ds->pos > (left - 1) * 4) ds->pos = (left - 1) * 4;
    if (ff_rename(tmp, seg) != 0) {
      printk("delete_from_data_seg:: cannot rename file(%d)", code);
      return -1;
    }
    return left;
  }
  table_remove(ds, t);
  ff_remove(tmp);
  return 0;
}

int date_seg_set_cur(dcf_drive_t* d, int year, int month, int day) {
  int i = table_find(&d->ds, dsort_code(year, month, day));
  if (i < 0) printk("Could not find the file in table");
  return step_to(d, i, nullptr, nullptr, nullptr);
}

int date_seg_get_cur(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day) {
  if (unusable(d) || d->ds.cur >= d->ds.count) return -1;
  decode(d->ds.table[d->ds.cur], year, month, day);
  return cur_count(&d->ds);
}

int date_seg_next(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day) {
  return step_to(d, d->ds.cur + 1, year, month, day);
}
int date_seg_prev(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day) {
  return step_to(d, d->ds.cur - 1, year, month, day);
}
int date_seg_first(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day) {
  return step_to(d, 0, year, month, day);
}
int date_seg_last(dcf_drive_t* d, int32_t* year, int32_t* month, int32_t* day) {
  return step_to(d, d->ds.count - 1, year, month, day);
}

int date_seg_amount(dcf_drive_t* d) { return unusable(d) ? -1 : d->ds.count; }

int date_seg_pos(dcf_drive_t* d, int year, int month, int day) {
  return unusable(d) ? -1 : table_find(&d->ds, dsort_code(year, month, day));
}

int32_t date_seg_first_file(dcf_drive_t* d) {
  if (unusable(d) || cur_count(&d->ds) <= 0) return -1;
  d->ds.pos = 0;
  return read_at(&d->ds, 0);
}

int32_t date_seg_last_file(dcf_drive_t* d) {
  int n = unusable(d) ? -1 : cur_count(&d->ds);
  if (n <= 0) return -1;
  d->ds.pos = (n - 1) * 4;
  return read_at(&d->ds, d->ds.pos);
}

int32_t date_seg_next_file(dcf_drive_t* d) {
  int n = unusable(d) ? -1 : cur_count(&d->ds);
  if (n <= 0) return -1;
  int32_t pos = d->ds.pos + 4;
  if (pos > (n - 1) * 4 || pos < 0) pos = 0;
  d->ds.pos = pos;
  return read_at(&d->ds, pos);
}

int32_t date_seg_prev_file(dcf_drive_t* d) {
  int n = unusable(d) ? -1 : cur_count(&d->ds);
  if (n <= 0) return -1;
  int32_t pos = d->ds.pos - 4;
  if (pos < 0 || pos > (n - 1) * 4) pos = (n - 1) * 4;
  d->ds.pos = pos;
  return read_at(&d->ds, pos);
}

int32_t get_curr_file_date_seg(dcf_drive_t* d) {
  int n = unusable(d) ? -1 : cur_count(&d->ds);
  if (n <= 0 || d->ds.pos > (n - 1) * 4) return -1;
  return read_at(&d->ds, d->ds.pos);
}

int date_seg_set_cur_file(dcf_drive_t* d, int32_t id, const char16_t* path) {
  dcf_dsort_t* ds = &d->ds;
  FF_STAT st;
  if (unusable(d) || !path || ff_fstat(path, &st) != 0) return -1;
  int i = table_find(ds, st.cdate);
  if (i < 0) {
    printk("Could not find the file in table");
    return -1;
  }
  char16_t seg[40];
  FF_FILE* f = open_seg(ds, st.cdate, u"r", seg, nullptr);
  if (!f) return -1;
  int at = find_in(f, seg_count(ds, st.cdate), id);
  ff_fclose(f);
  if (at < 0) return -1;
  ds->cur = i;
  ds->pos = at * 4;
  return 0;
}

int get_file_pos_date_seg(dcf_drive_t* d, int32_t id) {
  dcf_dsort_t* ds = &d->ds;
  int n = unusable(d) ? -1 : cur_count(ds);
  if (n <= 0) return -1;
  char16_t seg[40];
  FF_FILE* f = open_seg(ds, ds->table[ds->cur], u"r", seg, nullptr);
  if (!f) return -1;
  int at = find_in(f, n, id);
  ff_fclose(f);
  return at;
}

int date_seg_is_first_file(dcf_drive_t* d, int32_t id) {
  if (unusable(d) || cur_count(&d->ds) <= 0) return -1;
  return read_at(&d->ds, 0) == id ? 1 : 0;
}

int date_seg_is_last_file(dcf_drive_t* d, int32_t id) {
  int n = unusable(d) ? -1 : cur_count(&d->ds);
  if (n <= 0) return -1;
  return read_at(&d->ds, (n - 1) * 4) == id ? 1 : 0;
}

int delete_files_in_one_date_seg_fdate(dcf_drive_t* d, dcf_obj_t* obj, int32_t code) {
  dcf_dsort_t* ds = &d->ds;
  if (unusable(d) || !obj) return -1;
  scardmgr_status st{};
  int slot = (ds->folder[0] >= u'a' ? ds->folder[0] - u'a' : ds->folder[0] - u'A');
  if (scardmgr_get_status(slot, &st) < 0 || st.write_protect) {
    printk("The Card's Write protect is on");
    return -1;
  }
  int t = table_find(ds, code);
  if (t < 0) return -1;
  select_seg(ds, code);
  int n = seg_count(ds, code);
  char16_t seg[40], tmp[40];
  FF_FILE* f = open_seg(ds, code, u"r", seg, tmp);
  if (!f) return -1;
  FF_FILE* keep = nullptr;
  int kept = 0;
  bool ok = true;
  ds->bulk = 1;
  int32_t buf[COPY_IDS];
  for (int at = 0; at < n && ok;) {
    if (ff_fseek(f, int64_t{at} * 4, 0) != 0) break;
    int64_t got = ff_fread(buf, 4, static_cast<size_t>(std::min(COPY_IDS, n - at)), f);
    if (got <= 0) break;
    for (int64_t i = 0; i < got && ok; i++) {
      int32_t id = buf[i];
      char16_t name[DCF_WORK];
      dcf_ele_info_t info{};
      name[0] = 0;
      bool gone = dcfu_index_valid(obj, id) && get_ele_info(obj, &info, id, name, DCF_WORK) == 0 && name[0] &&
                  !info.locked && dcf_del_file(obj->root_type, name) == 0;
      if (gone) continue;
      // A locked file, or one that cannot be removed, stays under its date.
      if (!keep) {
        keep = ff_fopen(tmp, u"w");
        if (!keep) {
          printk("delete_files_in_one_date_seg_fdate: could not open temp file");
          ok = false;
          break;
        }
      }
      ok = ff_fwrite(&id, 4, 1, keep) == 1;
      kept++;
    }
    at += static_cast<int>(got);
  }
  ds->bulk = 0;
  ff_fclose(f);
  if (keep && ff_fclose(keep) != 0) ok = false;
  if (!ok) {
    ff_remove(tmp);
    return -1;
  }
  ff_remove(seg);
  if (kept) {
    ds->pos = 0;
    return ff_rename(tmp, seg) == 0 ? 0 : -1;
  }
  table_remove(ds, t);
  return 0;
}

// ---- the ids of all dates as one sequence (dates in table order, ids in file order) ----

int32_t get_first_file_date_seg(dcf_drive_t* d) {
  if (step_to(d, 0, nullptr, nullptr, nullptr) < 0) {
    printk("get_first_file_date_seg::fail to get_first_date_seg");
    return -1;
  }
  return read_at(&d->ds, 0);
}

int32_t get_last_file_date_seg(dcf_drive_t* d) {
  int n = step_to(d, d->ds.count - 1, nullptr, nullptr, nullptr);
  if (n < 0) {
    printk("get_last_file_date_seg::fail to get_last_date_seg");
    return -1;
  }
  if (n == 0) return -1;
  d->ds.pos = (n - 1) * 4;
  int32_t id = read_at(&d->ds, d->ds.pos);
  if (id == -1) printk("get_last_file_date_seg::fseek error");
  return id;
}

namespace {

// The id after (step 1) or before (step -1) the current one, going on into the following or the
// preceding date and round from the last date to the first; dates whose file holds no id are passed.
int32_t step_overall(dcf_drive_t* d, int step) {
  dcf_dsort_t* ds = &d->ds;
  if (unusable(d) || ds->count <= 0) return -1;
  int n = cur_count(ds);
  int32_t pos = ds->pos + 4 * step;
  if (n > 0 && pos >= 0 && pos <= (n - 1) * 4) {
    ds->pos = pos;
    return read_at(ds, pos);
  }
  for (int k = 1; k <= ds->count; k++) {
    int i = ((ds->cur + step * k) % ds->count + ds->count) % ds->count;
    int m = seg_count(ds, ds->table[i]);
    if (m <= 0) continue;
    ds->cur = i;
    ds->pos = step > 0 ? 0 : (m - 1) * 4;
    return read_at(ds, ds->pos);
  }
  if (step < 0) printk("get_prev_file_date_seg::fail to get_last_date_seg");
  return -1;
}

}   // namespace

int32_t get_next_file_date_seg(dcf_drive_t* d) { return step_overall(d, 1); }
int32_t get_prev_file_date_seg(dcf_drive_t* d) { return step_overall(d, -1); }

int date_seg_is_first_overall(dcf_drive_t* d, int32_t id) {
  int32_t first = get_first_file_date_seg(d);
  return first == -1 ? -1 : first == id ? 1 : 0;
}

int date_seg_is_last_overall(dcf_drive_t* d, int32_t id) {
  int32_t last = get_last_file_date_seg(d);
  return last == -1 ? -1 : last == id ? 1 : 0;
}

int date_seg_global_pos(dcf_drive_t* d) {
  const dcf_dsort_t* ds = &d->ds;
  if (unusable(d) || ds->cur < 0 || ds->cur >= ds->count) return -1;
  int before = 0;
  for (int i = 0; i < ds->cur; i++) {
    int n = seg_count(ds, ds->table[i]);
    if (n < 0) {
      printk("Cannot access the file");
      return -1;
    }
    before += n;
  }
  return before + ds->pos / 4;
}

void date_sort_dump() {
  dcf_drive_t* d = dcf_active_drive();
  if (!d || unusable(d)) return;
  dcf_dsort_t* ds = &d->ds;
  for (int i = 0; i < ds->count; i++) {
    int32_t y = 0, m = 0, day = 0;
    decode(ds->table[i], &y, &m, &day);
    printk("Date: %d-%d-%d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(day));
    char16_t seg[40];
    FF_FILE* f = open_seg(ds, ds->table[i], u"r", seg, nullptr);
    if (!f) continue;
    int32_t buf[COPY_IDS];
    for (int64_t got; (got = ff_fread(buf, 4, COPY_IDS, f)) > 0;)
      for (int64_t k = 0; k < got; k++) printk("\t%d", static_cast<int>(buf[k]));
    ff_fclose(f);
  }
  struct step {
    const char* text;
    int32_t (*op)(dcf_drive_t*);
  };
  static const step steps[] = {
      {"====> the curr file %d @[%d]->%d", get_curr_file_date_seg},
      {"<==== the next file %d @[%d]->%d", get_next_file_date_seg},
      {"<==== the prev file %d @[%d]->%d", get_prev_file_date_seg},
      {"<==== the last file %d @[%d]->%d", get_last_file_date_seg},
      {"<==== the first file %d @[%d]->%d", get_first_file_date_seg},
  };
  for (const step& s : steps) {
    int32_t id = s.op(d);
    printk(s.text, static_cast<int>(id), static_cast<int>(ds->cur), static_cast<int>(ds->pos));
  }
}

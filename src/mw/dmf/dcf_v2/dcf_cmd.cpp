// The DCF's command table: names of new files, navigation, sizes and modes, corresponding, split and
// temporary files, the creation index, the configuration and folder browsing. Argument records are
// consecutive pointer-sized words, the first the root type unless a command says otherwise.
#include <cstring>

#include "dcf.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

using words = const uintptr_t*;

// Words are pointer-sized, so the cast keeps the low 32 bits. A negative number reads back the
// same whether the caller stored it sign-extended or zero-extended.
int32_t w32(words w, int i) { return static_cast<int32_t>(w[i]); }
const char16_t* ws(words w, int i) { return reinterpret_cast<const char16_t*>(w[i]); }
char16_t* wout(words w, int i) { return reinterpret_cast<char16_t*>(w[i]); }

// len counts char16_t units including the terminator. A name that does not fit is dropped whole
// instead of being cut, so a caller never gets a shortened path: with len 12, an 11-character name
// is copied and a 12-character one leaves an empty string. There is no result, so callers that
// must know look at out[0].
void put(char16_t* out, int32_t len, const char16_t* s) {
  if (!out || len <= 0) return;
  if (mw_wstr_len(s) >= len) {
    out[0] = 0;
    return;
  }
  mw_wstr_cpy(out, s);
}

bool exists(const char16_t* path) {
  FF_STAT st;
  return ff_fstat(path, &st) == 0;
}

// Names the current file after moving there; the result is its number of parts.
int32_t answer_cur(dcf_obj_t* obj, int32_t index, char16_t* out, int32_t len) {
  // A failed step in walk arrives here as a negative index. walk and answer_date both hold the
  // object's lock around this call, because the fields below are written as a set.
  if (index < 0) return -1;
  dcf_ele_info_t info;
  char16_t name[DCF_WORK];
  if (get_ele_info(obj, &info, index, name, DCF_WORK) != 0) return -1;
  // These fields describe the current file without another lookup: segment_num reads split, and
  // the size and mode commands read cur_size and cur_locked. cur_file is not set here, so the
  // caller must make it match the same index.
  obj->split = info.parts;
  obj->cur_locked = static_cast<uint16_t>(info.locked);
  obj->cur_size = info.size;
  // Bit 0 is a thumbnail, bit 1 an info file, bit 2 the low bit of secondary. A movie with a
  // thumbnail and a secondary file but no info file gives 1 | 4 = 5.
  obj->cur_flags = static_cast<uint16_t>((info.thumb ? 1 : 0) | (info.info ? 2 : 0) | ((info.secondary & 1) ? 4 : 0));
  put(out, len, name);
  return info.parts;
}

// Record: {vrtype, out, len}. The command picks an index, dcfu_set_cur_ele makes it current, and
// answer_cur turns it into the name and the number of parts. The name is emptied before the
// checks, so a failed call leaves no stale path in the caller's buffer.
int32_t walk(mw_cmd_t cmd, words w) {
  dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
  char16_t* out = wout(w, 1);
  int32_t len = w32(w, 2);
  if (out && len > 0) out[0] = 0;
  // A first_index above max_index counts as an empty object, just like a file count of zero.
  if (!obj || obj->files <= 0 || obj->first_index > obj->max_index) return -1;
  dcf_lock(obj);
  int32_t index = -1;
  switch (cmd) {
    case MW_DMF_GET_CUR_FILE: index = obj->cur_file ? dcfu_set_cur_ele(obj, obj->cur_file) : -1; break;
    // With no current file, a step forward starts from last_index and a step back from
    // first_index. What comes next then depends on how the index helpers step past the ends.
    case MW_DMF_GET_NEXT_FILE: index = dcfu_get_next_index(obj, obj->cur_file ? obj->cur_file : obj->last_index); break;
    case MW_DMF_GET_PREV_FILE:
      index = dcfu_get_prev_index(obj, obj->cur_file ? obj->cur_file : obj->first_index);
      break;
    case MW_DMF_GET_FIRST_FILE: index = obj->first_index; break;
    case MW_DMF_GET_LAST_FILE: index = obj->last_index; break;
    default: break;
  }
  // The helper's result replaces index, so a failure to make the file current also reaches
  // answer_cur as a negative number and becomes -1.
  if (index > 0) index = dcfu_set_cur_ele(obj, index);
  int32_t r = answer_cur(obj, index, out, len);
  dcf_unlock(obj);
  return r;
}

// Record: {vrtype, extension, out, len, kind}. Kind 0 takes a new number and enters it in the
// index. Kinds 1 to 3 take no new number but vary the name of the group's last movie: 1 is its
// next part, 2 its secondary file, 3 the secondary file of its latest part. The file itself is not
// created here; the caller gets a name and 0, or -1.
int32_t create_file(words w) {
  // Both bits are cleared first so that, after a failure, the state word speaks of this attempt
  // and not of an earlier one.
  G_dcf->state &= ~(DCF_S_NO_DIR | DCF_S_FULL);
  int vrtype = w32(w, 0), kind = w32(w, 4) & 0xffff;
  const char16_t* ext_in = ws(w, 1);
  char16_t* out = wout(w, 2);
  int32_t len = w32(w, 3);
  if (out && len > 0) out[0] = 0;
  dcf_drive_t* d = dcf_active_drive();
  if (!d || vrtype == DCF_ALL || vrtype < 0 || vrtype > 3 || !ext_in || !out) return -1;
  // Ten units hold the dot, the six characters allowed below and the terminator. A leading dot
  // from the caller is skipped, so "MOV" and ".MOV" give the same name.
  char16_t ext[10] = u".";
  if (ext_in[0] == u'.') ext_in++;
  if (mw_wstr_len(ext_in) > 6) {
    printk("Extension too long. Maximal length is 6 chars");
    return -1;
  }
  mw_wstr_cat(ext, ext_in);
  dcf_obj_t* obj = d->obj[vrtype];
  // num is the object whose counters hand out numbers, while obj is the one of the requested type.
  // They may differ, and then both need the new element; if the type has no object of its own, num
  // serves as both.
  dcf_obj_t* num = dcf_numbering_obj(d, vrtype);
  if (!num) return -1;
  if (!obj) obj = num;
  dcf_root_group_t* g = dcf_group_of(d, num);
  char16_t name[DCF_WORK];
  if (kind == 0) {
    // Files from earlier calls wait in the ring, where they were pushed right after being added
    // with zeros. They are settled before the next number is chosen, and before num is locked.
    dcfu_ring_settle(num, num == obj ? nullptr : obj);
    int32_t index;
    dcf_lock(num);
    if (G_dcf->cfg.policy == 3) {
      // Ring naming: numbers cycle within the folder and whatever holds the next one goes first.
      index = -1;
      int folder = dcf_folder_of(num->create_index);
      // When create_index has a file number but is not a valid index, its folder is given up.
      // Folder 0 lies below min_dir_num, so with numbered folders the code below moves on to the
      // next folder. A file number of zero is accepted, as it stands for a folder with no file
      // numbered yet.
      if (!dcfu_index_valid(num, num->create_index) && dcf_file_of(num->create_index) != 0) folder = 0;
      // The folder as for any new file: a folder that is not there and cannot be made (folders may
      // not be made, or a file has its name) passes the numbering on to the next folder, which may
      // fail; a name in a folder that does not exist could never be written.
      bool next = num->dir_digits && folder < G_dcf->cfg.min_dir_num;
      if (!next && num->dir_digits) next = dcfu_create_obj_dir(d, num, dcf_index(folder, 0)) < 0;
      if (next) {
        int32_t r = dcfu_next_dir(d, num, &folder);
        if (r < 0) {
          dcf_unlock(num);
          return -1;
        }
      } else if (num->dir_digits) {
        // The creation cache must describe the folder that is about to receive the file. The
        // dcfu_next_dir branch does not load it here.
        dcf_load_create_cache(d, num, folder);
      }
      int cand = dcf_file_of(num->create_index) + 1, wraps = 0;
      // The name freed here is given at once: the folder it empties is not removed under the recorder.
      g_dcf_folder_in_use = folder;
      // The search ends at the first number that could be freed. With max_file_num 9999 and a last
      // file of 9998 it tries 9999, then 1, 2 and so on; running past 9999 a second time ends it,
      // and index stays -1.
      for (int tries = 0; tries <= G_dcf->cfg.max_file_num + 1 && index < 0; tries++, cand++) {
        if (cand > G_dcf->cfg.max_file_num) {
          if (wraps++) break;
          cand = 1;
        }
        int32_t at = dcf_index(folder, cand);
        char16_t pattern[DCF_WORK], dir[DCF_WORK], path[DCF_WORK];
        // The ".*" pattern matches whatever carries this number, whatever its extension, so a clip
        // and its companion files go together. dir receives the folder part, needed to build full
        // paths from the names found.
        dcfu_make_file_name(num, at, u".*", DCF_WORK, pattern, dir);
        static FF_DTA dta;
        // A locked file keeps its number: nothing that carries the number goes then, else a photo
        // beside a locked clip would be deleted for a name that is not given.
        bool freed = true;
        for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0 && freed; r = ff_fsnext(&dta))
          if (dta.attr & FF_ATTR_RDONLY) freed = false;
        if (!freed) continue;
        // The check above has used up the search, so it is started afresh for the deletion.
        for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
          auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
          mw_wstr_cpy(path, dir);
          mw_wstr_cat(path, ln[0] ? ln : reinterpret_cast<const char16_t*>(dta.short_name));
          // A number whose files cannot all be removed is not given out. The remaining matches are
          // still visited, then the outer loop goes on to the next number.
          if (ff_remove(path) != 0) {
            freed = false;
            continue;
          }
          // The index is told of each removal with the file's size and the root type taken from
          // its path, since the files under one number may belong to different objects.
          dcf_del_file_at_real_root(dcfu_root_type_of(path), path, at, dta.size);
        }
        // If nothing matched the pattern, freed is still true, so an unused number is taken at
        // once without deleting anything.
        if (freed) index = at;
      }
      // The mark must be lifted once the search is over, whether or not a number was found, or the
      // folder would go on counting as in use.
      g_dcf_folder_in_use = -1;
    } else {
      index = dcfu_new_file_index(d, num);
    }
    if (index < 0) {
      dcf_unlock(num);
      if (index == -2 || index == -3) {
        // The state word already says which.
      }
      return -1;
    }
    // The number enters the index before any file exists, so it is held from the moment the name
    // is given. split starts at 1, because the main file is the first part.
    dcfu_add_ele(num, index, 0, 0, 3);
    num->create_index = index;
    num->cur_file = index;
    num->split = 1;
    dcfu_ring_push(num, index);
    dcf_unlock(num);
    if (obj != num) {
      dcf_lock(obj);
      // The type's own object keeps a separate creation cache. If that cache stands for another
      // folder it is reset to the new one before the element is added; otherwise the entry would
      // go into the wrong folder's cache.
      if (obj->cache[DCF_C_CREATE].dir_index != dcf_index(dcf_folder_of(index), 0))
        dcf_cache_clear(&obj->cache[DCF_C_CREATE], dcf_folder_of(index));
      dcfu_add_ele(obj, index, 0, 0, 3);
      obj->create_index = index;
      obj->cur_file = index;
      obj->split = 1;
      dcf_unlock(obj);
    }
    // The objects of a group share one run of numbers, so each member's create_index moves along.
    // A later photo then continues after this movie instead of reusing its number. The value 255
    // marks an unused member slot.
    for (uint8_t m : g->members)
      if (m != 255 && d->obj[m]) d->obj[m]->create_index = index;
    if (vrtype == DCF_MOVIE) g->last_movie = index;
    if (G_dcf->cfg.flags & DCF_F_DATE_SORT) {
      calendar_time t{};
      // The month from the calendar counts from 0, hence the + 1 below. A failed insert is only
      // logged: the name is still given, and the file is merely absent from the date order.
      QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&t), 0);
      if (insert_to_date_seg(d, index, t.year, t.mon + 1, t.mday) != 0) printk("Fail to insert_to_date_seg");
    }
    dcfu_make_file_name(num, index, ext, len, out, nullptr);
    return out[0] ? 0 : -1;
  }
  // The remaining kinds build on last_movie, which a kind 0 movie call sets. Zero means there is
  // no movie to extend.
  if (vrtype != DCF_MOVIE || !g->last_movie) {
    if (kind < 1 || kind > 3) printk("Error create file type");
    return -1;
  }
  int32_t base = g->last_movie;
  int part = 0;
  if (kind == 1 || kind == 3) {
    // While the last movie is still current, its split counter is used, as it also counts parts
    // already named. After the first name split is 1, so the first kind 1 call names part 1 and
    // raises split to 2, and the next names part 2. For any other current file the count comes
    // from the index.
    if (base == obj->cur_file) {
      part = obj->split;
      if (kind == 1) obj->split++;
    } else {
      dcf_ele_info_t info;
      if (get_ele_info(obj, &info, base, nullptr, 0) != 0) return -1;
      part = info.parts;
    }
    // The count is one above the latest part's number: with split at 3 the latest part is 2. With
    // split at 1 this gives part 0, whose name keeps its plain prefix.
    if (kind == 3) part--;
    // The name has room for two digits, so 99 is the highest part.
    if (part >= 100 || part < 0) return -1;
  }
  if (kind < 1 || kind > 3) {
    printk("Error create file type");
    return -1;
  }
  dcfu_make_file_name(num, base, ext, DCF_WORK, name, nullptr);
  char16_t* basep = const_cast<char16_t*>(dcfu_base_of(name));
  if ((kind == 1 || kind == 3) && part > 0) {
    // The part number replaces the last two characters of the prefix and leaves the file number
    // alone. With a prefix of 4 characters, part 12 writes '1' at position 2 and '2' at position
    // 3.
    int at = dcfu_prefix_len(num) - 2;
    basep[at] = static_cast<char16_t>(u'0' + part / 10);
    basep[at + 1] = static_cast<char16_t>(u'0' + part % 10);
  }
  if (kind == 2 || kind == 3) {
    char16_t* dot = mw_wstr_rchr(basep, u'.');
    if (!dot) return -1;
    dcfu_to_secondary(dot);
  }
  // The name was built in a full-size buffer. If the caller's is too small, put leaves it empty
  // and the call fails.
  put(out, len, name);
  return out[0] ? 0 : -1;
}

// Record: {type, out, len, name}. The create command only forms the name and answers 0 without
// looking at the card. The get command answers 1 if that file exists, or 0 with an empty name if
// it does not; its absence is not an error.
int32_t cor_file(mw_cmd_t cmd, words w) {
  int type = w32(w, 0);
  char16_t* out = wout(w, 1);
  int32_t len = w32(w, 2);
  const char16_t* name = ws(w, 3);
  const char* fn = cmd == MW_DMF_CREATE_COR_FILE ? "dmf_dcf_create_cor_file" : "dmf_dcf_get_cor_file";
  if (out && len > 0) out[0] = 0;
  if (!name || !out) {
    printk("%s: invalid filename (1)", fn);
    return -1;
  }
  // Names of later parts are refused, so a corresponding file is derived from the movie's main
  // name.
  if (dcfu_is_split(nullptr, name)) {
    printk("%s: invalid filename (2)", fn);
    return -1;
  }
  char16_t buf[DCF_WORK];
  mw_wstr_cpy(buf, name);
  // The search for the dot starts at the base name, so a dot in a folder name is not mistaken for
  // the extension. Writing at dot then replaces the extension in place.
  char16_t* dot = mw_wstr_rchr(const_cast<char16_t*>(dcfu_base_of(buf)), u'.');
  if (!dot) {
    printk("%s: invalid filename (%d)", fn, cmd == MW_DMF_CREATE_COR_FILE ? 2 : 3);
    return -1;
  }
  if (type == 2) {
    mw_wstr_cpy(dot, u".IFO");
  } else if (type == 6) {
    // Type 9, the secondary file, is accepted only by the get command. Asking to create one ends
    // in the unsupported branch; create_file's kinds 2 and 3 give those names.
    mw_wstr_cpy(dot, u".THM");
  } else if (type == 9 && cmd == MW_DMF_GET_COR_FILE) {
    dcfu_to_secondary(dot);
  } else {
    printk("%s: Not Support\n", fn);
    return -1;
  }
  put(out, len, buf);
  if (cmd == MW_DMF_CREATE_COR_FILE) return 0;
  if (!exists(buf)) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

// Record: {out, len, reference}. This is plain text work: the extension is replaced and the card
// is not consulted, so the result does not say whether the index file exists.
int32_t tmp_file(words w) {
  char16_t* out = wout(w, 0);
  int32_t len = w32(w, 1);
  const char16_t* ref = ws(w, 2);
  if (out && len > 0) out[0] = 0;
  if (!ref || !out) return -1;
  char16_t buf[DCF_WORK];
  mw_wstr_cpy(buf, ref);
  char16_t* dot = mw_wstr_rchr(const_cast<char16_t*>(dcfu_base_of(buf)), u'.');
  if (!dot) return -1;
  mw_wstr_cpy(dot, u".IDX");
  put(out, len, buf);
  return 0;
}

// The temporary index of a movie: its own name with ".IDX" (tmp_file's name, which the muxers
// create); recordings of older firmware left it with the first base character 'U' instead.
bool idx_beside(const char16_t* movie, char16_t* out, int32_t len) {
  char16_t buf[DCF_WORK];
  mw_wstr_cpy(buf, movie);
  char16_t* base = const_cast<char16_t*>(dcfu_base_of(buf));
  char16_t* dot = mw_wstr_rchr(base, u'.');
  if (!dot) return false;
  mw_wstr_cpy(dot, u".IDX");
  // The older form is tried only if the plain one is missing and the base has at least 8
  // characters. dot[-8] is the first character of an 8-character base, so ABCD0001.IDX becomes
  // UBCD0001.IDX. The next line then tests whichever name is left in buf.
  if (!exists(buf) && dot - base >= 8) dot[-8] = u'U';
  if (!exists(buf)) return false;
  put(out, len, buf);
  return true;
}

// An interrupted recording's index starts with its movie record (media type 0x20001, the movie's
// name at byte 40): the index and the movie beside it are a pair only when that record names it.
bool index_names(const char16_t* index, const char16_t* movie) {
  constexpr uint32_t MOVIE_RECORD = 0x20001, URL_AT = 40, URL_UNITS = 64;
  // The head is 40 + 2 * 64 = 168 bytes. A file shorter than that cannot hold the whole record,
  // and the length test below rejects it.
  uint8_t head[URL_AT + 2 * URL_UNITS];
  FF_FILE* f = ff_fopen(index, u"r");
  if (!f) return false;
  int64_t got = ff_fread(head, 1, sizeof head, f);
  ff_fclose(f);
  uint32_t word = 0;
  memcpy(&word, head, 4);
  if (got != static_cast<int64_t>(sizeof head) || word != MOVIE_RECORD) return false;
  // One unit more than the field holds, so a name that fills all 64 units is still terminated
  // before the comparison.
  char16_t url[URL_UNITS + 1];
  memcpy(url, head + URL_AT, 2 * URL_UNITS);
  url[URL_UNITS] = 0;
  return mw_wstr_casecmp(url, movie) == 0;
}

// Record: {out, len, reference}. The result is 0 with the path of the temporary index, or -1. An
// index right beside the reference is taken as it is; one found by searching the other folders
// must also have its movie present and name it.
int32_t check_tmp_file(words w) {
  char16_t* out = wout(w, 0);
  int32_t len = w32(w, 1);
  const char16_t* ref = ws(w, 2);
  if (out && len > 0) out[0] = 0;
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_get_obj(DCF_MOVIE);
  if (!obj && d) obj = d->obj[DCF_ALL];
  if (!ref || !out || !obj) {
    printk("dmf_dcf_check_tmp_file: Invalid Ref_File");
    return -1;
  }
  if (idx_beside(ref, out, len)) return 0;
  // The reference must follow the DCF naming before the search starts, as the search relies on its
  // base name to find the same movie in another folder.
  int32_t index = dcfu_fn_to_index(ref, obj->dir_digits, obj->file_digits);
  if (!dcfu_index_valid(obj, index)) {
    printk("dmf_dcf_check_tmp_file: Invalid Ref_File");
    return -1;
  }
  // Otherwise every DCF folder (or the root without numbered folders) is searched for the index of a
  // movie of the reference's name; an index whose movie is missing, or whose record names another
  // movie (or none), is no recording to recover.
  char16_t path[DCF_WORK];
  const char16_t* base = dcfu_base_of(ref);
  // One loop serves both layouts: folders 100 to 999 when they are numbered, or a single pass with
  // 0 for the root. Folder 100 is slot 0 of dir_table, and an empty slot means there is no such
  // folder to look in.
  for (int f = obj->dir_digits ? 100 : 0; f <= (obj->dir_digits ? 999 : 0); f++) {
    if (obj->dir_digits && !G_dcf->dir_table[f - 100]) continue;
    dcfu_dir_path(obj, f, path);
    // A joined length equal to DCF_WORK is skipped too, since no unit would be left for the
    // terminator.
    if (mw_wstr_len(path) + mw_wstr_len(base) >= DCF_WORK) continue;
    mw_wstr_cat(path, base);
    char16_t found[DCF_WORK];
    if (!idx_beside(path, found, DCF_WORK)) continue;
    if (!exists(path)) {
      printk("%d: Could not find tmp ref file", __LINE__);
      continue;
    }
    if (!index_names(found, path)) {
      printk("%d: Found invalid tmp file", __LINE__);
      continue;
    }
    put(out, len, found);
    return 0;
  }
  printk("(%s:%d)Could not find the Dir\n", "dmf_dcf_check_tmp_file", __LINE__);
  return -1;
}

// Record: {vrtype, reference, out, len, part}. Part 0 is the reference itself. With info.parts at
// 3, parts 1 and 2 can be asked for and 3 is refused. The two digits go to the same place in the
// prefix where create_file writes them.
int32_t split_file(words w) {
  dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
  const char16_t* ref = ws(w, 1);
  char16_t* out = wout(w, 2);
  int32_t len = w32(w, 3), part = w32(w, 4);
  if (out && len > 0) out[0] = 0;
  if (!obj || !ref || !out) return -1;
  int32_t index = dcfu_fn_to_index(ref, obj->dir_digits, obj->file_digits);
  dcf_ele_info_t info;
  if (!dcfu_index_valid(obj, index) || get_ele_info(obj, &info, index, nullptr, 0) != 0) return -1;
  if (part == 0) {
    put(out, len, ref);
    return 0;
  }
  if (part < 1 || part >= info.parts) return -1;
  char16_t buf[DCF_WORK];
  mw_wstr_cpy(buf, ref);
  char16_t* base = const_cast<char16_t*>(dcfu_base_of(buf));
  int at = dcfu_prefix_len(obj) - 2;
  base[at] = static_cast<char16_t>(u'0' + part / 10);
  base[at + 1] = static_cast<char16_t>(u'0' + part % 10);
  put(out, len, buf);
  return 0;
}

// Record: {vrtype, name}. Only a missing argument or a name that gives no valid index fails with
// -1; the other dead ends answer 0, which dmf_dcf_func does not count as a failure.
int32_t segment_num(words w) {
  dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
  const char16_t* name = ws(w, 1);
  if (!obj || !name) {
    printk("dmf_dcf_get_segment_num: invalid filename (1)");
    return -1;
  }
  if (QMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(obj->root)) != 0)
    return 0;
  if (dcfu_is_split(obj, name)) return 0;
  int32_t index = dcfu_fn_to_index(name, obj->dir_digits, obj->file_digits);
  if (!dcfu_index_valid(obj, index)) {
    printk("dmf_dcf_get_segment_num: invalid filename (2)");
    return -1;
  }
  // For the current file the split counter wins over the index, because create_file raises it as
  // soon as a part's name is given.
  if (index == obj->cur_file && obj->split) return obj->split;
  dcf_ele_info_t info;
  if (get_ele_info(obj, &info, index, nullptr, 0) != 0) return 0;
  return info.parts;
}

// Record: {vrtype, index}. It moves the point from which new files are numbered. create_index
// holds the number last used, so ring naming, for one, tries the file after it.
int32_t set_cur_id(words w) {
  dcf_drive_t* d = dcf_active_drive();
  dcf_obj_t* obj = dcf_numbering_obj(d, w32(w, 0));
  int32_t index = w32(w, 1);
  if (!obj) return -1;
  dcf_wait_refresh();
  // The base index restarts the numbering and is accepted ahead of the validity test.
  if (index == static_cast<int32_t>(DCF_INDEX_BASE)) {
    obj->create_index = index;
    return 0;
  }
  if (!dcfu_index_valid(obj, index)) return -1;
  dcf_lock(obj);
  const dcf_config_t& cfg = G_dcf->cfg;
  if (cfg.policy <= 2) {
    // Under policies up to 2 numbers may not go backwards. The limit is the higher of the last
    // number given and the last file present: with create_index at file 20 and last_index at file
    // 35 of one folder, a request for 30 is refused. The limit is lifted once last_index has
    // reached max_index.
    int32_t base = obj->create_index > obj->last_index ? obj->create_index : obj->last_index;
    if (cfg.flags & DCF_F_CUR_ID_FILE_ONLY) {
      // With this flag only the file number of the request counts, and the folder stays that of
      // base. If base is folder 100, file 20, a request for folder 105, file 50 becomes folder
      // 100, file 50.
      index = dcf_index(dcf_folder_of(base), dcf_file_of(index));
      if (dcf_file_of(index) < dcf_file_of(base) && obj->last_index < obj->max_index) {
        dcf_unlock(obj);
        return -1;
      }
    } else {
      if (index < base && obj->last_index < obj->max_index) {
        dcf_unlock(obj);
        return -1;
      }
      if (index != base) dcf_load_create_cache(d, obj, dcf_folder_of(index));
    }
  } else {
    // Other policies accept any valid index, also a lower one, so the cache is loaded for whatever
    // folder was asked for.
    dcf_load_create_cache(d, obj, dcf_folder_of(index));
  }
  obj->create_index = index;
  dcf_unlock(obj);
  dcf_wait_refresh();
  return 0;
}

// All limits are checked before anything is changed, so a refused configuration leaves the old one
// in force.
int32_t set_config(const dcf_config_t* c) {
  if (!G_dcf || !c) return -1;
  if (c->max_file_num > 9999) {
    printk("invalid max_file_num");
    return -1;
  }
  if (c->max_dir_num > 999) {
    printk("invalid max_dir_num");
    return -1;
  }
  // A first folder above the last one the scan accepts would put every new file where the scan never
  // looks: the index would not see the camera's own files.
  if (c->min_dir_num < 100 || c->min_dir_num > c->max_dir_num) {
    printk("invalid min_dir_num");
    return -1;
  }
  if (c->file_pfix_mode > 4) {
    printk("invalid file_pfix_mode");
    return -1;
  }
  // Every object in use is locked while the settings are replaced, so code that holds one object's
  // lock sees either the old set or the new one, not a mixture.
  for (int i = 0; i < DCF_OBJS; i++)
    if (G_dcf->objs[i].in_use) dcf_lock(&G_dcf->objs[i]);
  G_dcf->cfg = *c;
  // Cleaning folders takes precedence over DCF_F_KEEP_EMPTY2 if a caller sets both.
  if (c->flags & DCF_F_CLEAN_DIRS) G_dcf->cfg.flags &= ~DCF_F_KEEP_EMPTY2;
  for (int i = 0; i < DCF_OBJS; i++)
    if (G_dcf->objs[i].in_use) dcf_unlock(&G_dcf->objs[i]);
  dcf_drive_t* d = dcf_active_drive();
  // The index was built under the old limits, so the root is read again, as for the refresh
  // command. This comes after the locks are released.
  if (d) dmf_dcf_set_root(d->drive, 1);
  return 0;
}

// Folder browsing over the group's folder bitmap.
int32_t browse(mw_cmd_t cmd, words w, int vr = -1) {
  dcf_wait_refresh();
  dcf_drive_t* d = dcf_active_drive();
  // The folder count takes the vrtype itself; the others a record.
  dcf_obj_t* obj = dcf_get_obj(cmd == MW_DMF_GET_DIR_AMOUNT ? vr : w32(w, 0));
  // Without numbered folders there is nothing to browse, so the commands, the folder count
  // included, answer -1.
  if (!d || !obj || !obj->dir_digits) return -1;
  dcf_root_group_t* g = dcf_group_of(d, obj);
  if (cmd == MW_DMF_GET_DIR_AMOUNT) {
    int n = 0;
    for (int f = 100; f <= 999; f++) n += dcf_group_bitmap_has(g, f);
    return n;
  }
  char16_t* out = wout(w, 1);
  // For 0xBC000075 word 1 is an input path, not a buffer. It must not be cleared, and there is no
  // length word to read.
  int32_t len = cmd == 0xBC000075 ? 0 : w32(w, 2);
  if (cmd != 0xBC000075 && out && len > 0) out[0] = 0;
  dcf_lock(obj);
  // dir_cursor counts from folder 100, so 5 means folder 105. It belongs to the group: browsing
  // through one media type moves the position for the others as well.
  int cur = g->dir_cursor + 100, found = 0;
  switch (cmd) {
    case 0xBC000070:
      for (int f = 100; f <= 999 && !found; f++)
        if (dcf_group_bitmap_has(g, f)) found = f;
      break;
    case 0xBC000071:
      // Stepping does not wrap. Past the last folder found stays 0, the call answers -1 and the
      // cursor keeps its place.
      for (int f = cur + 1; f <= 999 && !found; f++)
        if (dcf_group_bitmap_has(g, f)) found = f;
      break;
    case 0xBC000072:
      for (int f = cur - 1; f >= 100 && !found; f--)
        if (dcf_group_bitmap_has(g, f)) found = f;
      break;
    case 0xBC000073:
      for (int f = 999; f >= 100 && !found; f--)
        if (dcf_group_bitmap_has(g, f)) found = f;
      break;
    // The folder under the cursor may have left the bitmap since the last call, so it is tested
    // again.
    case 0xBC000074: found = dcf_group_bitmap_has(g, cur) ? cur : 0; break;
    case 0xBC000075: {
      const char16_t* path = ws(w, 1);
      const char16_t* sep = path ? mw_wstr_rchr(path, u'\\') : nullptr;
      int number = 0;
      int32_t r = -1;
      // The cursor moves only if the last path component is a valid folder name and the group has
      // that folder.
      if (sep && dcfu_check_dir_name(obj, sep + 1, &number) == 0 && dcf_group_bitmap_has(g, number)) {
        g->dir_cursor = number - 100;
        r = 0;
      }
      dcf_unlock(obj);
      return r;
    }
    default: break;
  }
  if (!found) {
    dcf_unlock(obj);
    return -1;
  }
  g->dir_cursor = found - 100;
  char16_t path[DCF_WORK];
  dcfu_dir_path(obj, found, path);
  // dcfu_dir_path ends the path with a separator, and the caller gets the folder without it.
  path[mw_wstr_len(path) - 1] = 0;
  put(out, len, path);
  // The count is that of the requested object, while the bitmap covers the group. A folder holding
  // only other media therefore gives 0, which is a success.
  int32_t r = obj->dir_count[found - 100];
  dcf_unlock(obj);
  return r;
}

// Record: {index, out, vrtype}. There is no length word, so the caller's buffer must have room for
// a name of up to DCF_WORK units.
int32_t index_name(words w) {
  int32_t index = w32(w, 0);
  char16_t* out = wout(w, 1);
  dcf_obj_t* obj = dcf_get_obj(w32(w, 2));
  if (out) out[0] = 0;
  if (!obj || !out || !dcfu_index_valid(obj, index)) return -1;
  dcf_ele_info_t info;
  char16_t name[DCF_WORK];
  if (get_ele_info(obj, &info, index, name, DCF_WORK) != 0 || dcfu_base_of(name)[0] == 0) return -1;
  mw_wstr_cpy(out, name);
  return 0;
}

// The file of an id in date order: named by the first object that holds it, the all-media object
// first; the result is its number of parts.
int32_t answer_date(dcf_drive_t* d, int32_t id, char16_t* out, int32_t len) {
  if (out && len > 0) out[0] = 0;
  if (id < 0) return -1;
  static const int order[] = {DCF_ALL, DCF_MOVIE, DCF_IMAGE, DCF_SOUND};
  for (int t : order) {
    dcf_obj_t* obj = d->obj[t];
    if (!obj || !dcfu_index_valid(obj, id)) continue;
    dcf_lock(obj);
    int32_t r = answer_cur(obj, id, out, len);
    // cur_file follows only after answer_cur has filled the cached size, lock and part count for
    // the same id. On a failure it stays put and the next object is tried.
    if (r >= 0) obj->cur_file = id;
    dcf_unlock(obj);
    if (r >= 0) return r;
  }
  return -1;
}

// Record: {mode, drive}. Switching off just clears the flag, under all the locks. Switching on
// starts a rescan, and asking for it again while it is on returns at once without one.
int32_t set_date_sort_mode(words w) {
  dcf_drive_t* d = dcf_active_drive();
  if (!w) return -1;
  if (w32(w, 0) == 0) {
    for (int i = 0; i < DCF_OBJS; i++)
      if (G_dcf->objs[i].in_use) dcf_lock(&G_dcf->objs[i]);
    G_dcf->cfg.flags &= ~DCF_F_DATE_SORT;
    for (int i = 0; i < DCF_OBJS; i++)
      if (G_dcf->objs[i].in_use) dcf_unlock(&G_dcf->objs[i]);
    return 0;
  }
  if (G_dcf->cfg.flags & DCF_F_DATE_SORT) return 0;
  G_dcf->cfg.flags |= DCF_F_DATE_SORT;
  G_dcf->dsort_drive = static_cast<uint16_t>(w[1]);
  printk("Initialize Date sorting,it might take some time. Please wait...");
  // The database is emptied and filled again by a scan of the whole root.
  return d ? dmf_dcf_set_root(d->drive, 1) : 0;
}

int32_t date_cmd(mw_cmd_t cmd, uintptr_t arg) {
  auto w = reinterpret_cast<words>(arg);
  // The mode command goes ahead of the enabled test, since it is the one that enables date
  // sorting.
  if (cmd == MW_DMF_SET_DATE_SORT_MODE) return set_date_sort_mode(w);
  if (!(G_dcf->cfg.flags & DCF_F_DATE_SORT)) {
    printk("!!!!!! Date sorting is not enabled!");
    return -1;
  }
  dcf_wait_refresh();
  dcf_drive_t* d = dcf_active_drive();
  if (!d) return -1;
  if (cmd == MW_DMF_DEL_ALL_DATE_SEG) {
    int r = init_date_sort_file(d, 0);
    d->ds.building = 0;
    return r;
  }
  if (!w) return -1;
  auto pi = [&](int i) { return reinterpret_cast<int32_t*>(w[i]); };
  switch (cmd) {
    // The set and position commands take year, month and day as values in words 1 to 3. The get
    // and step commands take pointers in the same words and write the date through them.
    case MW_DMF_SET_CUR_DATE_SEG: return date_seg_set_cur(d, w32(w, 1), w32(w, 2), w32(w, 3));
    case MW_DMF_GET_CUR_DATE_SEG: return date_seg_get_cur(d, pi(1), pi(2), pi(3));
    case MW_DMF_GET_NEXT_DATE_SEG: return date_seg_next(d, pi(1), pi(2), pi(3));
    case MW_DMF_GET_PREV_DATE_SEG: return date_seg_prev(d, pi(1), pi(2), pi(3));
    case MW_DMF_GET_FIRST_DATE_SEG: return date_seg_first(d, pi(1), pi(2), pi(3));
    case MW_DMF_GET_LAST_DATE_SEG: return date_seg_last(d, pi(1), pi(2), pi(3));
    case MW_DMF_GET_DATE_SEG_POS: return date_seg_pos(d, w32(w, 1), w32(w, 2), w32(w, 3));
    case MW_DMF_GET_DATE_SEG_AMOUNT: {
      int32_t n = date_seg_amount(d);
      // The pointer is optional, as the amount is also the result.
      if (pi(1)) *pi(1) = n;
      return n;
    }
    case MW_DMF_DEL_DATE_SEG: {
      dcf_obj_t* obj = d->obj[DCF_ALL] ? d->obj[DCF_ALL] : dcf_get_obj(w32(w, 0));
      return delete_files_in_one_date_seg_fdate(d, obj, w32(w, 1));
    }
    // A result of 0 means that the operation manager took the request, not that the files are
    // already gone.
    case MW_DMF_DEL_DATE_SEG_FILES:
      // {vrtype, year, month, day}: the operation manager deletes the date's files in its task.
      return mw_async_op_cmd(0x07000011, w[0], static_cast<uintptr_t>(dsort_code(w32(w, 1), w32(w, 2), w32(w, 3)))) < 0
                 ? -1
                 : 0;
    default: break;
  }
  // The files in date order, over every media kind of the root.
  if (w32(w, 0) != DCF_ALL) return -1;
  int32_t id = -1;
  switch (cmd) {
    case MW_DMF_GET_CUR_FILE_DATE_SEG: id = get_curr_file_date_seg(d); break;
    case MW_DMF_GET_NEXT_FILE_DATE_SEG: id = date_seg_next_file(d); break;
    case MW_DMF_GET_PREV_FILE_DATE_SEG: id = date_seg_prev_file(d); break;
    case MW_DMF_GET_FIRST_FILE_DATE_SEG: id = date_seg_first_file(d); break;
    case MW_DMF_GET_LAST_FILE_DATE_SEG: id = date_seg_last_file(d); break;
    // The commands that take a file name in word 1 instead of returning one: the name is first
    // turned into an index.
    default: {
      const char16_t* name = ws(w, 1);
      dcf_obj_t* any = d->obj[DCF_ALL] ? d->obj[DCF_ALL] : dcf_get_obj(dcfu_root_type_of(name ? name : u""));
      if (!name || !any) return -1;
      int32_t at = dcfu_fn_to_index(name, any->dir_digits, any->file_digits);
      switch (cmd) {
        case MW_DMF_SET_CUR_FILE_DATE_SEG: return date_seg_set_cur_file(d, at, name);
        case MW_DMF_IS_FIRST_FILE_DATE_SEG: return date_seg_is_first_file(d, at);
        case MW_DMF_IS_LAST_FILE_DATE_SEG: return date_seg_is_last_file(d, at);
        case MW_DMF_GET_FILE_POS_DATE_SEG: return get_file_pos_date_seg(d, at);
        default: return -1;
      }
    }
  }
  // The step commands share this ending. An id below zero gives -1 with an empty name.
  return answer_date(d, id, wout(w, 1), w32(w, 2));
}

// The order of the blocks matters. Commands whose argument is a path, a configuration, a vrtype or
// nothing are handled first; after the test for a null argument, the rest read it as a record of
// words.
int32_t dispatch(mw_cmd_t cmd, uintptr_t arg) {
  auto w = reinterpret_cast<words>(arg);
  int vr = static_cast<int>(arg);
  switch (cmd) {
    case MW_DMF_SET_ROOT: return dmf_dcf_set_root(reinterpret_cast<const char16_t*>(arg), 0);
    case MW_DMF_REFRESH: return dmf_dcf_set_root(reinterpret_cast<const char16_t*>(arg), 1);
    case MW_DMF_SET_CONFIG: return set_config(reinterpret_cast<const dcf_config_t*>(arg));
    case MW_DMF_GET_CONFIG:
      if (!G_dcf || !arg) return -1;
      *reinterpret_cast<dcf_config_t*>(arg) = G_dcf->cfg;
      return 0;
    case MW_DMF_STATE: return G_dcf ? static_cast<int32_t>(G_dcf->state) : -1;
    case MW_DMF_MOD_FILENAME:
      printk("dmf_dcf_mod_filename: this command is no longer support, use move command instead.");
      return -1;
    default: break;
  }
  // These go out before the null test below, so date_cmd and set_date_sort_mode check the record
  // themselves.
  if (cmd == MW_DMF_SET_DATE_SORT_MODE || (cmd >= 0xBC000041 && cmd <= 0xBC000051) ||
      (cmd >= 0xBC00005B && cmd <= 0xBC00005D))
    return date_cmd(cmd, arg);
  // The commands whose argument is the vrtype itself come before the record check: 0 is the images'.
  switch (cmd) {
    case MW_DMF_GET_FILE_AMOUNT: {
      dcf_wait_refresh();
      dcf_obj_t* obj = dcf_get_obj(vr);
      if (!obj) return -1;
      // The total is added up from the folder counts and stored in files, which walk and the
      // first/last tests use to recognise an empty object.
      int32_t n = 0;
      for (uint16_t c : obj->dir_count) n += c;
      obj->files = n;
      return n;
    }
    case MW_DMF_GET_CUR_ID: {
      dcf_obj_t* obj = dcf_numbering_obj(dcf_active_drive(), vr);
      return obj ? obj->create_index : -1;
    }
    case MW_DMF_UPDATE_FSIZE: {
      if (vr > 2 || vr < 0) {
        printk("dmf_dcf_upadte_fsize: Invalid root_type(%d)", vr);
        return -1;
      }
      dcf_drive_t* d = dcf_active_drive();
      dcf_obj_t* obj = dcf_get_obj(vr);
      if (!obj) return -1;
      return dcfu_ring_settle(obj, dcf_partner(d, obj, vr));
    }
    case MW_DMF_GET_DIR_AMOUNT: return browse(cmd, w, vr);
    default: break;
  }
  if (!dcf_active_drive() || !arg) return -1;
  switch (cmd) {
    case MW_DMF_SET_CUR_FILE: {
      dcf_wait_refresh();
      dcf_drive_t* d = dcf_active_drive();
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      const char16_t* name = ws(w, 1);
      if (!obj || !name) return -1;
      int32_t index = dcfu_fn_to_index(name, obj->dir_digits, obj->file_digits);
      // Zero is what a name that does not follow the numbering converts to here, so it is refused
      // before the object is locked.
      if (!index) {
        printk("dmf_dcf_set_cur_file: invalid filename (1)");
        return -1;
      }
      dcf_lock(obj);
      int32_t r = dcfu_set_cur_ele(obj, index);
      dcf_unlock(obj);
      if (r < 0) return -1;
      // The same number may also be held by a partner object, and its current file is moved along
      // so the two agree.
      dcf_obj_t* partner = dcf_partner(d, obj, dcfu_root_type_by_ext4(name));
      if (partner && partner != obj) dcfu_set_cur_ele(partner, index);
      return 0;
    }
    case MW_DMF_GET_CUR_FILE:
    case MW_DMF_GET_NEXT_FILE:
    case MW_DMF_GET_PREV_FILE:
    case MW_DMF_GET_FIRST_FILE:
    case MW_DMF_GET_LAST_FILE: dcf_wait_refresh(); return walk(cmd, w);
    case MW_DMF_IS_FIRST_FILE:
    case MW_DMF_IS_LAST_FILE: {
      dcf_wait_refresh();
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      if (!obj || !ws(w, 1) || obj->files <= 0) return 0;
      int32_t index = dcfu_fn_to_index(ws(w, 1), obj->dir_digits, obj->file_digits);
      return index == (cmd == MW_DMF_IS_FIRST_FILE ? obj->first_index : obj->last_index) ? 1 : 0;
    }
    case MW_DMF_SET_FILE_MODE: return dcf_set_file_mode(w32(w, 0), ws(w, 1), w32(w, 2));
    case MW_DMF_GET_FILE_MODE:
    case MW_DMF_GET_FILE_SIZE: {
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      auto* out = reinterpret_cast<uint32_t*>(w[2]);
      if (!obj || !ws(w, 1) || !out) return -1;
      int32_t index = dcfu_fn_to_index(ws(w, 1), obj->dir_digits, obj->file_digits);
      if (!dcfu_index_valid(obj, index)) return -1;
      dcf_ele_info_t info;
      // The current file is answered from the fields answer_cur stored. A cached size of 0 counts
      // as not known, as for a file just named, and the index is asked instead.
      if (index == obj->cur_file && obj->cur_size) {
        *out = cmd == MW_DMF_GET_FILE_MODE ? obj->cur_locked : obj->cur_size;
        return 0;
      }
      // No parts means that the number has no file behind it.
      if (get_ele_info(obj, &info, index, nullptr, 0) != 0 || info.parts == 0) return -1;
      *out = cmd == MW_DMF_GET_FILE_MODE ? (info.locked ? 1u : 0u) : info.size;
      return 0;
    }
    case MW_DMF_GET_FILE_POS: {
      dcf_wait_refresh();
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      if (!obj || !ws(w, 1)) return -1;
      dcf_lock(obj);
      int32_t r = dcfu_get_ele_pos(obj, dcfu_fn_to_index(ws(w, 1), obj->dir_digits, obj->file_digits));
      dcf_unlock(obj);
      return r;
    }
    case MW_DMF_DEL_FILE: return dcf_del_file(w32(w, 0), ws(w, 1));
    case MW_DMF_GET_TOTAL_FSIZE: {
      dcf_wait_refresh();
      dcf_drive_t* d = dcf_active_drive();
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      auto* out = reinterpret_cast<uint64_t*>(w[1]);
      if (!obj || !out) return -1;
      // The ring is settled first so that recently created files are included in the total.
      dcfu_ring_settle(obj, dcf_partner(d, obj, -1));
      *out = obj->total_size;
      return 0;
    }
    case MW_DMF_GET_TOTAL_FMODE: {
      dcf_wait_refresh();
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      auto* out = reinterpret_cast<uint32_t*>(w[1]);
      if (!obj || !out) return -1;
      *out = obj->locked > 0 ? 1 : 0;
      return 0;
    }
    case MW_DMF_DEL_ALL_FILES: return mw_async_op_cmd(w[2] ? 0x07000005 : 0x07000004, w[0], w[1]) < 0 ? -1 : 0;
    case MW_DMF_CREATE_FILE: return create_file(w);
    case MW_DMF_COPY_FILE: return dcf_copy_move(w32(w, 0), ws(w, 1), ws(w, 2), false);
    case MW_DMF_MOV_FILE: return dcf_copy_move(w32(w, 0), ws(w, 1), ws(w, 2), true);
    case MW_DMF_MERGE_FILE: return dcf_merge(w32(w, 0), ws(w, 1), ws(w, 2));
    case MW_DMF_CREATE_COR_FILE:
    case MW_DMF_GET_COR_FILE: return cor_file(cmd, w);
    case MW_DMF_GET_TMP_FILE: return tmp_file(w);
    case MW_DMF_CHECK_TMP_FILE: return check_tmp_file(w);
    case MW_DMF_GET_SPLIT_FILE:
    case 0xBC000080: return split_file(w);
    case MW_DMF_GET_SEGMENT_NUM: return segment_num(w);
    case MW_DMF_SET_CUR_ID: return set_cur_id(w);
    case MW_DMF_ADD_OBJ: return dcf_add_obj(w32(w, 0), ws(w, 1));
    case MW_DMF_DEL_OBJ: return dmf_dcf_del_obj(w32(w, 0), ws(w, 1), w32(w, 2));
    case MW_DMF_DEL_ALL_OBJECT: return dcf_del_all_object(w32(w, 0), static_cast<uint32_t>(w[1]));
    case 0xBC000032: return index_name(w);
    case 0xBC000033: {
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      return obj && ws(w, 1) ? dcfu_fn_to_index(ws(w, 1), obj->dir_digits, obj->file_digits) : -1;
    }
    case MW_DMF_SET_ALL_FILE_MODE: return dmf_dcf_set_all_file_mode(w32(w, 0), w32(w, 1));
    // Only the index forgets the folder: its bit in the group bitmap, its table slot and its
    // suffix. Nothing is removed from the card here. The name check must succeed first, as number
    // - 100 is used as a subscript.
    case MW_DMF_DEL_DIR: {
      dcf_drive_t* d = dcf_active_drive();
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      const char16_t* path = ws(w, 1);
      int number = 0;
      if (!obj || !path || dcfu_check_dir_name(obj, dcfu_base_of(path), &number) != 0) return -1;
      dcf_group_bitmap_set(dcf_group_of(d, obj), number, false);
      G_dcf->dir_table[number - 100] = 0;
      G_dcf->dir_suffix[number - 100][0] = 0;
      return 0;
    }
    case 0xBC000067: {
      dcf_obj_t* obj = dcf_get_obj(w32(w, 0));
      if (!obj) return -1;
      // Each of the three outputs is optional, and a null word is skipped.
      if (w[1]) *reinterpret_cast<int32_t*>(w[1]) = obj->file_digits;
      if (w[2]) *reinterpret_cast<int32_t*>(w[2]) = obj->dir_digits;
      if (w[3]) *reinterpret_cast<int32_t*>(w[3]) = dcfu_prefix_len(obj);
      return 0;
    }
    case 0xBC000081: {
      // Only an answer of 1 goes on to count the parts, with the same record. Any other value is
      // returned unchanged.
      int32_t r = mw_format_func(0xB3000115, w[1], 0);
      return r == 1 ? segment_num(w) : r;
    }
    default: break;
  }
  // 0xBC000076 has no case in browse, so it finds no folder there and answers -1.
  if (cmd >= 0xBC000070 && cmd <= 0xBC000076) return browse(cmd, w);
  return -1;
}

}   // namespace

int32_t dmf_dcf_func(mw_cmd_t cmd, uintptr_t arg) {
  int32_t r = dispatch(cmd, arg);
  // The failed bit tells how the last command ended. Reading the state must not alter it, so that
  // command is left out. The pointer is tested after the dispatch because some commands answer
  // without G_dcf.
  if (G_dcf && cmd != MW_DMF_STATE) {
    if (r < 0)
      G_dcf->state |= DCF_S_FAILED;
    else
      G_dcf->state &= ~DCF_S_FAILED;
  }
  return r;
}

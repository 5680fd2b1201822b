// DCF names: classification by extension, folder paths, file names and search patterns, name to
// index, and the folder-name rules of the scan.
#include <cstring>

#include "dcf.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

const int32_t dcf_pow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

namespace {

// The root-type classification: twelve extensions, "PLS" listed but not classified.
const char16_t k_ext12[12][5] = {u"MP4", u"MOV", u"AVI", u"TS",  u"M2TS", u"JPG",
                                 u"AAC", u"AC3", u"WAV", u"PLS", u"thm",  u"ifo"};
const int k_ext12_type[12] = {2, 2, 2, 2, 2, 0, 1, 1, 1, -1, 2, 2};

// The extension classes of a directory entry.
const char16_t k_class[12][5] = {u".JPG", u".AAC", u".AC3", u".MP3", u".WAV", u".PCM",
                                 u".MP4", u".AVI", u".TS",  u".MOV", u".thm", u".JPG"};

// Four extensions per root type (movies carry three more).
const char16_t k_type_ext[3][7][5] = {
    {u".JPG", u".JPG", u".JPG", u".JPG"},
    {u".AAC", u".MP3", u".WAV", u".PCM"},
    {u".MP4", u".AVI", u".TS", u".MOV", u".MP4", u".MOV", u".MTS"},
};

bool ext_is(const char16_t* name, const char16_t* dotted) {
  const char16_t* e = dcfu_ext_of(name);
  return e && mw_wstr_casecmp(e - 1, dotted) == 0 && mw_wstr_len(e - 1) == mw_wstr_len(dotted);
}

void put_num(char16_t* out, int32_t value, int32_t width) {
  if (mw_int_to_wstr(out, value, width) < 0) out[0] = 0;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The prefix mode an object's names are made with: 1 the folder number, 2 to 4 a date, else the
// object's own prefix. A kind-0 object makes the DCF's 8-character names, which its scan reads by
// that length alone: a date prefix is longer, and names made with it would never be read back (nor
// their numbers kept from being given again), so such an object keeps its own prefix.
int prefix_mode(const dcf_obj_t* obj) {
  const dcf_config_t& cfg = G_dcf->cfg;
  if (cfg.flags & DCF_F_DIR_PREFIX) return 1;
  if (!(cfg.flags & DCF_F_PFIX_MODE)) return 0;
  int mode = cfg.file_pfix_mode;
  return obj->kind == 0 && mode >= 2 ? 0 : mode;
}

}   // namespace

const char16_t* dcfu_base_of(const char16_t* path) {
  const char16_t* b = path;
  for (const char16_t* s = path; *s; s++)
    if (*s == u'\\' || *s == u'/') b = s + 1;
  return b;
}

const char16_t* dcfu_ext_of(const char16_t* name) {
  const char16_t* dot = mw_wstr_rchr(dcfu_base_of(name), u'.');
  return dot ? dot + 1 : nullptr;
}

int dcfu_root_type_of(const char16_t* name) {
  const char16_t* e = dcfu_ext_of(name);
  if (!e) return -1;
  for (int i = 0; i < 12; i++)
    if (mw_wstr_len(e) == mw_wstr_len(k_ext12[i]) && mw_wstr_casecmp(e, k_ext12[i]) == 0) return k_ext12_type[i];
  return -1;
}

int dcfu_ext_class(const char16_t* name, bool allow_cor) {
  for (int i = 0; i < 12; i++) {
    if (!ext_is(name, k_class[i])) continue;
    if (i == 0 || i == 11) return 2;
    if (i <= 5) return 3;
    if (i <= 9) return 1;
    return allow_cor ? 1 : 0;
  }
  return 0;
}

int dcfu_root_type_by_ext4(const char16_t* name) {
  for (int t = 0; t < 3; t++)
    for (int i = 0; i < 7 && k_type_ext[t][i][0]; i++)
      if (ext_is(name, k_type_ext[t][i])) return t;
  return -1;
}

bool dcfu_is_thm(const char16_t* name) { return ext_is(name, u".THM"); }
bool dcfu_is_ifo(const char16_t* name) { return ext_is(name, u".IFO"); }

int dcfu_container_kind(const char16_t* name) {
  if (ext_is(name, u".MP4")) return 1;
  if (ext_is(name, u".MOV")) return 2;
  if (ext_is(name, u".MTS")) return 4;
  return 0;
}

bool dcfu_ext_syntax(const char16_t* ext) {
  if (ext && *ext == u'.') ext++;
  int n = ext ? mw_wstr_len(ext) : 0;
  if (n < 1 || n > 6) return false;
  for (int i = 0; i < n; i++) {
    char16_t c = ext[i];
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || is_digit(c))) return false;
  }
  return true;
}

void dcfu_to_secondary(char16_t* dot) {
  char16_t ext[8];
  mw_wstr_ncpy(ext, dot, 7);
  ext[7] = 0;
  mw_wstr_cpy(dot, u"_");
  mw_wstr_cat(dot, G_dcf->second);
  mw_wstr_cat(dot, ext);
}

// "_" + the secondary suffix + "." at the name's last "_".
bool dcfu_is_secondary(const char16_t* name) {
  const char16_t* base = dcfu_base_of(name);
  const char16_t* us = mw_wstr_rchr(base, u'_');
  if (!us || !G_dcf) return false;
  int n = mw_wstr_len(G_dcf->second);
  return n > 0 && mw_wstr_ncasecmp(us + 1, G_dcf->second, n) == 0 && us[1 + n] == u'.';
}

int dcfu_prefix_len(const dcf_obj_t* obj) {
  switch (prefix_mode(obj)) {
    case 1: return obj->dir_digits + 1;
    case 2: return 5;
    case 3:
    case 4: return 9;
    default: return mw_wstr_len(obj->file_prefix);
  }
}

// A split part carries two digits in place of the last two prefix characters.
bool dcfu_is_split(dcf_obj_t* obj, const char16_t* name) {
  const char16_t* base = dcfu_base_of(name);
  const char16_t* dot = mw_wstr_rchr(base, u'.');
  if (!dot || dcfu_is_secondary(name)) return false;
  int n = static_cast<int>(dot - base), fd = obj ? obj->file_digits : 4;
  if (n < fd + 2) return false;
  if (obj && n != dcfu_prefix_len(obj) + fd) return false;
  // Date-prefix names end their generated prefix in "_": their digits are not part numbers.
  if (base[n - fd - 1] == u'_') return false;
  return is_digit(base[n - fd - 1]) && is_digit(base[n - fd - 2]);
}

void dcfu_dir_path(dcf_obj_t* obj, int folder, char16_t* out) {
  mw_wstr_cpy(out, obj->root);
  mw_wstr_cat(out, obj->sep);
  if (obj->dir_digits == 0) return;
  put_num(out, folder, obj->dir_digits);
  // The folder table holds one suffix per number for all root groups; an object fills a folder of
  // another suffix only when flag bit 5 lets it, so without that bit its own suffix names the folder.
  int i = folder - 100;
  bool table = i >= 0 && i < DCF_FOLDERS && G_dcf->dir_table[i] && (G_dcf->cfg.flags & DCF_F_ANY_SUFFIX);
  const char16_t* suffix = table ? G_dcf->dir_suffix[i] : obj->dir_prefix;
  mw_wstr_cat(out, suffix);
  mw_wstr_cat(out, obj->sep);
}

void dcfu_make_file_name(dcf_obj_t* obj, int32_t index, const char16_t* ext, int32_t len, char16_t* out,
                         char16_t* dir_out) {
  if (!out) {
    printk("invalid filename buffer for output!!");
    return;
  }
  char16_t buf[DCF_WORK];
  int folder = dcf_folder_of(index);
  dcfu_dir_path(obj, folder, buf);
  if (dir_out) mw_wstr_cpy(dir_out, buf);
  int mode = prefix_mode(obj);
  calendar_time t{};
  if (mode >= 2 && mode <= 4) QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&t), 0);
  switch (mode) {
    case 1:
      put_num(buf, folder, obj->dir_digits);
      mw_wstr_cat(buf, u"_");
      break;
    case 2:
      put_num(buf, t.mon + 1, 2);
      put_num(buf, t.mday, 2);
      mw_wstr_cat(buf, u"_");
      break;
    case 3:
      put_num(buf, t.mon + 1, 2);
      put_num(buf, t.mday, 2);
      put_num(buf, t.hour, 2);
      put_num(buf, t.min, 2);
      mw_wstr_cat(buf, u"_");
      break;
    case 4:
      put_num(buf, t.year, 4);
      put_num(buf, t.mon + 1, 2);
      put_num(buf, t.mday, 2);
      mw_wstr_cat(buf, u"_");
      break;
    default: mw_wstr_cat(buf, obj->file_prefix); break;
  }
  put_num(buf, dcf_file_of(index), obj->file_digits);
  if (ext) mw_wstr_cat(buf, ext);
  if (len <= 0) return;
  if (mw_wstr_len(buf) >= len) {
    out[0] = 0;
    return;
  }
  mw_wstr_cpy(out, buf);
}

// The folder path, one "?" per prefix character, the zero-padded number and "*": every file that
// carries the number (main file, parts, thumbnail, information and secondary files).
void dcfu_make_search_pattern(dcf_obj_t* obj, int32_t index, char16_t* out, char16_t* dir_out) {
  dcfu_dir_path(obj, dcf_folder_of(index), out);
  if (dir_out) mw_wstr_cpy(dir_out, out);
  int n = dcfu_prefix_len(obj);
  for (int i = 0; i < n; i++) mw_wstr_cat(out, u"?");
  put_num(out, dcf_file_of(index), obj->file_digits);
  mw_wstr_cat(out, u"*");
}

bool dcfu_in_index_folder(dcf_obj_t* obj, int32_t index, const char16_t* path) {
  const char16_t* base = dcfu_base_of(path);
  if (base == path) return true;
  char16_t dir[DCF_WORK];
  dcfu_dir_path(obj, dcf_folder_of(index), dir);
  auto fold = [](char16_t c) -> char16_t {
    if (c == u'/') return u'\\';
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  };
  int n = static_cast<int>(base - path);
  if (mw_wstr_len(dir) != n) return false;
  for (int i = 0; i < n; i++)
    if (fold(path[i]) != fold(dir[i])) return false;
  return true;
}

int32_t dcfu_fn_to_index(const char16_t* name, int dir_digits, int file_digits) {
  if (!name || dir_digits < 0 || file_digits < 0) {
    printk("dcfu_fn_to_index input parameter error");
    return 0;
  }
  if (!name[0]) {
    printk("length of filename invalid");
    return 0;
  }
  const char16_t* base = dcfu_base_of(name);
  const char16_t* end = dcfu_is_secondary(name) ? mw_wstr_rchr(base, u'_') : mw_wstr_rchr(base, u'.');
  if (!end) {
    printk("dcfu_fn_to_index:: invalid filename");
    return 0;
  }
  if (end - base < file_digits) return 0;
  int32_t file = 0;
  for (const char16_t* s = end - file_digits; s < end; s++) {
    if (!is_digit(*s)) return 0;
    file = file * 10 + (*s - u'0');
  }
  if (file <= 0) return 0;
  int32_t folder = 0;
  if (base > name) {
    // The last folder name: between the separator before the base's and the base's.
    const char16_t* dend = base - 1;
    const char16_t* dstart = dend;
    while (dstart > name && dstart[-1] != u'\\' && dstart[-1] != u'/') dstart--;
    if (dend - dstart >= dir_digits) {
      for (int i = 0; i < dir_digits; i++) {
        if (!is_digit(dstart[i])) {
          folder = 0;
          break;
        }
        folder = folder * 10 + (dstart[i] - u'0');
      }
    }
  }
  return dcf_index(folder, file);
}

bool dcfu_index_valid(const dcf_obj_t* obj, int32_t index) {
  if (!obj || (static_cast<uint32_t>(index) & 0xf8000000u) != DCF_INDEX_BASE || index > obj->max_index) return false;
  int folder = dcf_folder_of(index), file = dcf_file_of(index);
  if (obj->dir_digits == 0) {
    if (folder != 0) return false;
  } else if (folder < dcf_pow10[obj->dir_digits - 1] || folder > dcf_pow10[obj->dir_digits] - 1) {
    return false;
  }
  return file >= 1 && file <= dcf_pow10[obj->file_digits] - 1;
}

int dcfu_check_index(int root_type, int32_t index) { return dcfu_index_valid(dcf_get_obj(root_type), index) ? 0 : -1; }

int dcfu_check_dir_name(dcf_obj_t* obj, const char16_t* name, int* number) {
  int dd = obj->dir_digits, n = mw_wstr_len(name);
  if (n != mw_wstr_len(obj->dir_prefix) + dd) return -1;
  int value = 0;
  for (int i = 0; i < dd; i++) {
    if (!is_digit(name[i])) return -1;
    value = value * 10 + (name[i] - u'0');
  }
  for (int i = dd; i < n; i++) {
    char16_t c = name[i];
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || is_digit(c) || c == u'_')) return -1;
  }
  if (value == 0 || value > G_dcf->cfg.max_dir_num) return -1;
  if (number) *number = value;
  return 0;
}

int dcfu_check_dir_name_exact(dcf_obj_t* obj, const char16_t* name) {
  int dd = obj->dir_digits, value = 0;
  for (int i = 0; i < dd; i++) {
    if (!is_digit(name[i])) return -1;
    value = value * 10 + (name[i] - u'0');
  }
  if (value == 0 || value > G_dcf->cfg.max_dir_num) return -1;
  return mw_wstr_cmp(name + dd, obj->dir_prefix) == 0 ? 0 : -1;
}

// Copy, move and delete of the files a path (with wildcards in its last component) matches.
#include <cstring>

#include "kernel.h"
#include "src/storage/ff.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"

namespace {

// Walks the matches of a source path with ff_fsfirst and ff_fsnext and copies or deletes each file
// through the file API. The public calls ask ff_is_unicode once and pick the char or char16_t
// instance of the templates, so both name widths run the same steps. A copy borrows one chunk
// buffer for its whole run; a move is either a plain rename or a copy followed by a delete.
// ff_copy and ff_move_files record a failure as the last error and return -1, while
// ff_remove_files returns the code itself.
constexpr size_t NAME_UNITS = 512;
// Covers the six FF_ATTR bits, so hidden and system files match too; skipped() then drops
// directories and volume labels.
constexpr uint8_t SEARCH_ALL = 0x7f;

using storage_util::tlen;

// out = a[0, alen) + sep? + b; false when it would not fit.
template <typename C>
bool join(C* out, const C* a, size_t alen, bool sep, const C* b) {
  size_t blen = tlen(b);
  // The final 1 is the terminator: 511 characters fit, 512 do not.
  if (alen + (sep ? 1 : 0) + blen + 1 > NAME_UNITS) return false;
  memcpy(out, a, alen * sizeof(C));
  if (sep) out[alen++] = C('\\');
  memcpy(out + alen, b, (blen + 1) * sizeof(C));
  return true;
}

template <typename C>
bool is_dots(const C* s) {
  return (s[0] == C('.') && s[1] == 0) || (s[0] == C('.') && s[1] == C('.') && s[2] == 0);
}

template <typename C>
int name_pos(const C* s) {
  if constexpr (sizeof(C) == 2)
    return ff_path_name_pos_w(s);
  else
    return ff_path_name_pos(s);
}

template <typename C>
int star_pos(const C* s) {
  if constexpr (sizeof(C) == 2)
    return ff_path_wildcard_pos_w(s);
  else
    return ff_path_wildcard_pos(s);
}

// An entry with an empty long name is known by its short name.
template <typename C>
const C* entry_name(const FF_DTA& dta) {
  const C* lname = reinterpret_cast<const C*>(dta.long_name);
  return lname[0] ? lname : reinterpret_cast<const C*>(dta.short_name);
}

bool skipped(const FF_DTA& dta) { return dta.attr & (FF_ATTR_DIR | FF_ATTR_VOLUME); }

// One file, in chunks; every byte read must be written.
int copy_one(const void* from, const void* to, uint8_t* buf) {
  static const char r8[] = "r", w8[] = "w";
  static const char16_t r16[] = u"r", w16[] = u"w";
  bool w = ff_is_unicode() == 1;
  FF_FILE* in = ff_fopen(from, w ? static_cast<const void*>(r16) : r8);
  if (!in) return FF_ERR_INTERNAL;
  FF_FILE* out = ff_fopen(to, w ? static_cast<const void*>(w16) : w8);
  if (!out) {
    ff_fclose(in);
    return FF_ERR_INTERNAL;
  }
  int result = 0;
  for (;;) {
    int64_t got = ff_fread(buf, 1, FF_COPY_CHUNK, in);
    if (got <= 0) break;
    if (ff_fwrite(buf, 1, size_t(got), out) != got) {
      result = FF_ERR_INTERNAL;
      break;
    }
    if (got < int64_t(FF_COPY_CHUNK)) break;
  }
  ff_fclose(in);
  // A failed close of the target fails the copy too, but an earlier error is kept.
  if (ff_fclose(out) != 0 && result == 0) result = FF_ERR_INTERNAL;
  return result;
}

// With a wildcard, or a target of "." or "..", the target is a directory and the entry's name is
// appended: D:\DCIM\*.JPG to D:\BAK gives D:\BAK\A.JPG. Otherwise the target is the new file's
// full name and one file is copied.
template <typename C>
int copy_in(const C* src, const C* dst, uint8_t* buf) {
  static C from[NAME_UNITS], to[NAME_UNITS];
  size_t src_dir = size_t(name_pos(src));
  bool star = star_pos(src) >= 0;
  size_t dlen = tlen(dst);
  bool dst_ends_sep = dlen > 0 && dst[dlen - 1] == C('\\');
  FF_DTA dta;
  int r = ff_fsfirst(src, SEARCH_ALL, &dta);
  if (r != 0) return FF_ERR_INTERNAL;
  int copied = 0;
  do {
    // In a do-while, continue still runs the ff_fsnext condition, so the walk moves on.
    if (skipped(dta)) continue;
    const C* name = entry_name<C>(dta);
    if (!join(from, src, src_dir, false, name)) return FF_ERR_PARAM;
    bool ok;
    static const C none[1] = {};
    if (!star && !is_dots(dst))
      ok = join(to, dst, dlen, false, none);
    else
      ok = join(to, dst, dlen, !dst_ends_sep, name);
    if (!ok) return FF_ERR_PARAM;
    r = copy_one(from, to, buf);
    if (r != 0) return r;
    copied++;
    if (!star) break;
  } while (ff_fsnext(&dta) == 0);
  // Matches that were all directories or labels count as a failure.
  return copied > 0 ? 0 : FF_ERR_INTERNAL;
}

template <typename C>
int remove_in(const C* src) {
  static C from[NAME_UNITS];
  size_t src_dir = size_t(name_pos(src));
  FF_DTA dta;
  if (ff_fsfirst(src, SEARCH_ALL, &dta) != 0) return FF_ERR_INTERNAL;
  int result = 0;
  do {
    if (skipped(dta)) continue;
    // One failed delete is remembered, and the remaining matches are still tried.
    if (!join(from, src, src_dir, false, entry_name<C>(dta)) || ff_remove(from) != 0) result = FF_ERR_INTERNAL;
  } while (ff_fsnext(&dta) == 0);
  return result;
}

int fail(int code) {
  ff_set_last_error(FF_ERR_CATEGORY, code);
  return -1;
}

}   // namespace

int ff_copy(const void* src, const void* dst) {
  if (!src || !dst) return fail(FF_ERR_PARAM);
  VP buf = nullptr;
  if (get_mpl(MEM_POOL_CACHED, FF_COPY_CHUNK, &buf) != E_OK || !buf) return fail(FF_ERR_INTERNAL);
  int r =
      ff_is_unicode() == 1
          ? copy_in(static_cast<const char16_t*>(src), static_cast<const char16_t*>(dst), static_cast<uint8_t*>(buf))
          : copy_in(static_cast<const char*>(src), static_cast<const char*>(dst), static_cast<uint8_t*>(buf));
  rel_mpl(MEM_POOL_CACHED, buf);
  return r == 0 ? 0 : fail(r);
}

int ff_remove_files(const void* src) {
  if (!src) return FF_ERR_PARAM;
  return ff_is_unicode() == 1 ? remove_in(static_cast<const char16_t*>(src)) : remove_in(static_cast<const char*>(src));
}

int ff_move_files(const void* src, const void* dst) {
  if (!src || !dst) return fail(FF_ERR_INTERNAL);
  bool w = ff_is_unicode() == 1;
  auto s16 = static_cast<const char16_t*>(src), d16 = static_cast<const char16_t*>(dst);
  auto s8 = static_cast<const char*>(src), d8 = static_cast<const char*>(dst);
  if ((w ? ff_path_wildcard_pos_w(d16) : ff_path_wildcard_pos(d8)) >= 0) return fail(FF_ERR_INTERNAL);
  bool star = (w ? ff_path_wildcard_pos_w(s16) : ff_path_wildcard_pos(s8)) >= 0;
  bool dst_dir = (w ? ff_path_name_pos_w(d16) : ff_path_name_pos(d8)) > 0;
  bool dot = (w ? d16[0] : char16_t(d8[0])) == u'.';
  int r;
  // A target with a backslash may lie on another drive or in another directory, so it takes the
  // copy path; a bare name such as B.JPG is renamed.
  if (star || dst_dir || dot) {
    r = ff_copy(src, dst);
    // The sources are deleted only once the whole copy has succeeded.
    if (r == 0) r = ff_remove_files(src);
  } else {
    r = ff_rename(src, dst);
  }
  return r == 0 ? 0 : fail(FF_ERR_INTERNAL);
}

// File and directory commands: list, show, copy, move, remove, create, change attributes, digest and
// save memory. Every one works through the file layer in 8-bit names; patterns with "*" run over
// the entries a directory search returns, addressed by the pattern's directory part and the
// entry's short name.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "io.h"
#include "kernel.h"
#include "md5.h"
#include "quvsh.h"
#include "quvsh_cmd_file.h"
#include "src/storage/flprf/flprf.h"
#include "quvsh_file.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/sysutil.h"

namespace {

constexpr uint32_t SEARCH_ALL = 0x7f;
constexpr int CWD_OFFLINE = -9999;
constexpr int PATH_LEN = 256;        // composed file paths
constexpr int TREE_PATH_LEN = 128;   // the recursive listing's path
constexpr int CAT_PIECE = 255;
constexpr int MD5_PIECE = 256;
constexpr uint32_t CP_BUFFER = 128 * 1024;
constexpr uint32_t CLEANDIR_FLAGS = 0x20020;

const char* const MONTHS[13] = {"Nul", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int enter_cwd(quvsh_env* env) { return quvsh_enter_cwd(env); }

bool has_drive(const char* path) { return path[0] && path[1] == ':'; }
bool has_star(const char* path) { return ff_path_wildcard_pos(path) >= 0; }

// The directory check for a command's paths: a path that names its drive is found wherever the
// current directory is (or whether its drive is there at all), so only a path without one needs it.
int enter_cwd_for(quvsh_env* env, std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (!has_drive(p)) return quvsh_enter_cwd(env);
  return 0;
}

bool is_dots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// out = the first alen characters of a, then b, then c; false when that would not fit.
bool compose(char* out, size_t size, const char* a, size_t alen, const char* b, const char* c = "") {
  size_t blen = strlen(b), clen = strlen(c);
  if (alen + blen + clen + 1 > size) return false;
  memmove(out, a, alen);
  memcpy(out + alen, b, blen);
  memcpy(out + alen + blen, c, clen + 1);
  return true;
}

// The directory text with the name directly after it ("d:\x\" + "y"), a separator put between
// when the text lacks one.
bool in_cwd(char* out, size_t size, const quvsh_env* env, const char* name) {
  size_t n = strlen(env->cwd);
  bool sep = n > 0 && env->cwd[n - 1] != '\\';
  return compose(out, size, env->cwd, n, sep ? "\\" : "", name);
}

const char* shown_name(const FF_DTA& dta) {
  const char* lname = reinterpret_cast<const char*>(dta.long_name);
  return lname[0] ? lname : reinterpret_cast<const char*>(dta.short_name);
}
const char* short_name(const FF_DTA& dta) { return reinterpret_cast<const char*>(dta.short_name); }

bool is_file(const FF_DTA& dta) { return !(dta.attr & (FF_ATTR_VOLUME | FF_ATTR_DIR)); }

// The entry's path: the pattern's directory part followed by its short name.
bool entry_path(char* out, const char* pattern, const FF_DTA& dta) {
  return compose(out, PATH_LEN, pattern, size_t(ff_path_name_pos(pattern)), short_name(dta));
}

// The text of a failed call's result: the library's error for -1, else the file layer's own code
// (a drive without a file system answers with one and leaves the library's error as it was).
const char* err_text(int result) { return result == -1 ? quvsh_file_strerror() : ff_strerror(result); }

// Why a directory cannot be reached, when its drive is the reason (a directory that is gone from a
// drive that is there needs none): a fresh board's a: is being formatted at its first start, which
// takes seconds; a medium is there whose contents the file system does not read (no FAT volume, or one
// larger than the card); or there is no medium.
void say_why_offline(quvsh_env* env, char drive) {
  int letter = tolower(static_cast<unsigned char>(drive));
  char root[4] = {static_cast<char>(letter), ':', '\\', 0};
  int r = ff_chdir(root);
  if (r >= 0) return;
  scardmgr_status st{};
  bool present = letter >= 'a' && letter <= 'z' && scardmgr_get_status(letter - 'a', &st) == 0 && st.present;
  if (letter == 'a' && flprf_first_format_running())
    quvsh_printf(env, "(drive a: is being formatted for its first use; whole paths such as d:\\... work meanwhile)\n");
  else if (present)
    quvsh_printf(env, "(the medium in %c: holds nothing it can read: %s; 'format %c' makes a file system)\n", letter,
                 err_text(r), letter);
  else
    quvsh_printf(env, "(no medium in %c:)\n", letter);
}

int path_too_long(quvsh_env* env, const char* what) {
  quvsh_printf(env, "%s: path too long!\n", what);
  return -2;
}

// A name as typed when it carries its drive, else under the current directory, which is entered first
// so that an offline one is reported.
int full_path(quvsh_env* env, const char* cmd, const char* name, char* path, size_t size) {
  if (has_drive(name)) {
    snprintf(path, size, "%s", name);
    return 0;
  }
  int r = enter_cwd(env);
  if (r < 0) return r;
  return in_cwd(path, size, env, name) ? 0 : path_too_long(env, cmd);
}

// ---- ls ----

void list_entry(quvsh_env* env, const FF_DTA& d) {
  unsigned a = d.attr, t = d.time, date = d.date;
  unsigned month = (date >> 5) & 0x0f;
  quvsh_printf(env, "%c%c%c%c%c %s %2u %4u %.2u:%.2u:%.2u %12lld ", a & FF_ATTR_DIR ? 'd' : 'f',
               a & FF_ATTR_RDONLY ? 'r' : '-', a & FF_ATTR_ARCHIVE ? 'a' : '-', a & FF_ATTR_SYSTEM ? 's' : '-',
               a & FF_ATTR_HIDDEN ? 'h' : '-', month >= 1 && month <= 12 ? MONTHS[month] : MONTHS[0], date & 0x1f,
               1980 + (date >> 9), t >> 11, (t >> 5) & 0x3f, (t & 0x1f) * 2, static_cast<long long>(d.size));
  // The name goes through "%s", so a name with a percent sign prints as it is.
  quvsh_printf(env, a & FF_ATTR_DIR ? "[%s]\n" : "%s\n", shown_name(d));
}

void list_pattern(quvsh_env* env, const char* pattern) {
  FF_DTA dta;
  for (int r = ff_fsfirst(pattern, SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta))
    if (!(dta.attr & FF_ATTR_VOLUME)) list_entry(env, dta);
}

void list_tree(quvsh_env* env, const char* path, const char* pattern) {
  char here[PATH_LEN];
  quvsh_printf(env, "\n%s:\n", path);
  if (compose(here, sizeof here, path, strlen(path), pattern)) list_pattern(env, here);
  if (!compose(here, sizeof here, path, strlen(path), "*")) return;
  FF_DTA dta;
  for (int r = ff_fsfirst(here, SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta)) {
    if (!(dta.attr & FF_ATTR_DIR) || (dta.attr & FF_ATTR_VOLUME) || is_dots(short_name(dta))) continue;
    char sub[TREE_PATH_LEN];
    // A tree deeper than the path buffer is not walked: its header says so and the walk goes on.
    if (!compose(sub, sizeof sub, path, strlen(path), short_name(dta), "/")) {
      quvsh_printf(env, "\n%s%s/: path too long!\n", path, short_name(dta));
      continue;
    }
    list_tree(env, sub, pattern);
  }
}

// ---- cd ----

// Rewrites an absolute directory text without "." components and with each ".." taking the
// component before it away (never the drive's root); always ends with a backslash.
bool normalise_dir(char* out, size_t size, const char* path) {
  char work[PATH_LEN * 2];
  size_t n = 0;
  work[n++] = path[0];
  work[n++] = ':';
  work[n++] = '\\';
  const char* p = path + 2;
  while (*p) {
    while (*p == '\\' || *p == '/') p++;
    const char* start = p;
    while (*p && *p != '\\' && *p != '/') p++;
    size_t len = size_t(p - start);
    if (len == 0 || (len == 1 && start[0] == '.')) continue;
    if (len == 2 && start[0] == '.' && start[1] == '.') {
      if (n > 3) {
        n--;   // the trailing backslash
        while (n > 3 && work[n - 1] != '\\') n--;
      }
      continue;
    }
    if (n + len + 2 > sizeof work) return false;
    memcpy(work + n, start, len);
    n += len;
    work[n++] = '\\';
  }
  if (n + 1 > size) return false;
  memcpy(out, work, n);
  out[n] = 0;
  return true;
}

// ---- chmod ----

// "+R", "-a"...: the bit of the option's letter into set or clear; false for anything else.
bool chmod_option(const char* opt, uint8_t* set, uint8_t* clear) {
  if (strlen(opt) != 2 || (opt[0] != '+' && opt[0] != '-')) return false;
  uint8_t bit;
  switch (toupper(static_cast<unsigned char>(opt[1]))) {
    case 'R': bit = FF_ATTR_RDONLY; break;
    case 'A': bit = FF_ATTR_ARCHIVE; break;
    case 'S': bit = FF_ATTR_SYSTEM; break;
    case 'H': bit = FF_ATTR_HIDDEN; break;
    default: return false;
  }
  (opt[0] == '+' ? *set : *clear) |= bit;
  return true;
}

int chmod_usage(quvsh_env* env, const char* name, int status) {
  quvsh_printf(env, "Usage1: %s [+-R|+-A|+-S|+-H] [file]\n", name);
  quvsh_printf(env, "Usage2: %s -d [+-R|+-A|+-S|+-H] [dir] [file]\n", name);
  return status;
}

int chmod_in_dir(quvsh_env* env, int argc, char** argv) {
  uint8_t set = 0, clear = 0;
  for (int i = 2; i < argc - 2; i++)
    if (!chmod_option(argv[i], &set, &clear)) return chmod_usage(env, argv[0], -2);
  int r = enter_cwd_for(env, {argv[argc - 2]});
  if (r < 0) return r;
  const char* dir = argv[argc - 2];
  const char* pattern = argv[argc - 1];
  const struct {
    uint8_t bits;
    uint32_t op;
  } passes[2] = {{set, PF_ATTR_ADD}, {clear, PF_ATTR_SUB}};
  for (const auto& pass : passes) {
    if (!pass.bits) continue;
    uint32_t changed = 0;
    r = ff_chmoddir(dir, pattern, 0x2007f, pass.op | pass.bits, &changed);
    if (r != 0) {
      quvsh_printf(env, "number of change: %u\n", static_cast<unsigned>(changed));
      quvsh_printf(env, "do_chmoddir fail!\n");
      return r;
    }
  }
  return 0;
}

// ---- cp ----

// Copies one open file into another; false after an error the user has been told of.
bool copy_data(quvsh_env* env, const char* name, FF_FILE* in, FF_FILE* out, uint8_t* buf) {
  for (;;) {
    int64_t got = ff_fread(buf, 1, CP_BUFFER, in);
    if (got == 0) return true;
    // A read that fails or a write that stores less than was read would leave a copy that is not
    // the file: both end the command with the error.
    if (got < 0 || ff_fwrite(buf, 1, size_t(got), out) != got) {
      quvsh_printf(env, "%s: I/O error\n", name);
      return false;
    }
  }
}

// ---- mv ----

char drive_of(const quvsh_env* env, const char* path) {
  return static_cast<char>(tolower(static_cast<unsigned char>(has_drive(path) ? path[0] : env->cwd[0])));
}

// The destination of a moved or copied entry, as both commands compose it.
bool destination(char* out, const char* from, const char* to, const char* name) {
  size_t tlen = strlen(to);
  if (!has_star(from)) {
    if (is_dots(to)) return compose(out, PATH_LEN, to, tlen, "\\", name);
    return compose(out, PATH_LEN, to, tlen, "");
  }
  int dir = ff_path_name_pos(to);
  if (dir > 0) return compose(out, PATH_LEN, to, size_t(dir), name);
  return compose(out, PATH_LEN, to, tlen, "\\", name);
}

int move_across(quvsh_env* env, const char* name, const char* from, const char* to) {
  int r = has_star(to) ? -1 : ff_copy(from, to);
  if (r >= 0) r = ff_remove_files(from);
  if (r < 0) quvsh_printf(env, "%s: %s!\n", name, has_star(to) ? "wildcard in destination" : err_text(r));
  return r;
}

}   // namespace

int quvsh_enter_cwd_for(quvsh_env* env, const char* path) { return enter_cwd_for(env, {path}); }

int quvsh_enter_cwd(quvsh_env* env) {
  char dir[QUVSH_CWD_LEN];
  snprintf(dir, sizeof dir, "%s", env->cwd);
  size_t n = strlen(dir);
  if (n != 3 && n > 0 && dir[n - 1] == '\\') dir[n - 1] = 0;
  if (ff_chdir(dir) < 0) {
    quvsh_printf(env, "cwd '%s' is offline!\n", env->cwd);
    say_why_offline(env, dir[0]);
    return CWD_OFFLINE;
  }
  return 0;
}

int quvsh_cmd_ls(quvsh_env* env, int argc, char** argv) {
  // Without a pattern the current directory is listed; a tree starts at it.
  bool tree = argc >= 2 && strcmp(argv[1], "-R") == 0;
  int at = tree || (argc >= 2 && strcmp(argv[1], "-l") == 0) ? 2 : 1;
  const char* named = tree || argc <= at ? "" : argv[at];
  int r = enter_cwd_for(env, {named});
  if (r < 0) return r;
  // A drive that is not there lists nothing: said, as the directory check says it of the current one.
  char root[4] = {named[0], ':', '\\', 0};
  if (has_drive(named) && ff_chdir(root) < 0) {
    quvsh_printf(env, "%s: drive '%c:' is offline!\n", argv[0], named[0]);
    say_why_offline(env, named[0]);
    return -2;
  }
  const char* pattern = "*.*";
  if (argc >= 2 && strcmp(argv[1], "-R") == 0) {
    if (argc >= 3) pattern = argv[2];
    char root[TREE_PATH_LEN];
    if (!compose(root, sizeof root, env->cwd, strlen(env->cwd), "")) return path_too_long(env, argv[0]);
    list_tree(env, root, pattern);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "-l") == 0) {
    if (argc >= 3) pattern = argv[2];
  } else if (argc >= 2) {
    pattern = argv[1];
  }
  list_pattern(env, pattern);
  return 0;
}

namespace {

// rm and rmdir: the entries of one kind that match the pattern, removed one by one; the first
// failure ends the command with the entries before it gone.
struct removal {
  const char* usage;
  bool dirs;
  int (*remove)(const void* path);
  const char* failed;
};

int remove_matching(quvsh_env* env, int argc, char** argv, const removal& how) {
  if (argc != 2) {
    quvsh_printf(env, how.usage, argv[0]);
    return -1;
  }
  int r = enter_cwd_for(env, {argv[1]});
  if (r < 0) return r;
  int removed = 0;
  FF_DTA dta;
  char path[PATH_LEN];
  for (r = ff_fsfirst(argv[1], SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta)) {
    bool dir = (dta.attr & FF_ATTR_DIR) && !(dta.attr & FF_ATTR_VOLUME) && !is_dots(short_name(dta));
    if (how.dirs ? !dir : !is_file(dta)) continue;
    if (!entry_path(path, argv[1], dta)) return path_too_long(env, argv[0]);
    if ((r = how.remove(path)) < 0) {
      quvsh_printf(env, how.failed, argv[0], path, err_text(r));
      return -2;
    }
    removed++;
  }
  if (!removed) {
    quvsh_printf(env, "%s: %s not found!\n", argv[0], argv[1]);
    return -3;
  }
  return 0;
}

}   // namespace

int quvsh_cmd_rm(quvsh_env* env, int argc, char** argv) {
  return remove_matching(env, argc, argv, {"Usage: %s [file]\n", false, ff_remove, "%s: '%s': %s!\n"});
}

int quvsh_cmd_rmdir(quvsh_env* env, int argc, char** argv) {
  return remove_matching(env, argc, argv, {"Usage: %s [dir]\n", true, ff_rmdir, "%s: '%s' %s!\n"});
}

int quvsh_cmd_mkdir(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [dir]\n", argv[0]);
    return -1;
  }
  char path[PATH_LEN];
  if (int r = full_path(env, argv[0], argv[1], path, sizeof path); r < 0) return r;
  if (ff_mkdir(path) < 0) {
    quvsh_printf(env, "%s: '%s': cannot create directory!\n", argv[0], path);
    return -2;
  }
  return 0;
}

int quvsh_cmd_mv(quvsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    quvsh_printf(env, "Usage: %s [from] [to]\n", argv[0]);
    return 0;
  }
  int r = enter_cwd_for(env, {argv[1], argv[2]});
  if (r < 0) return r;
  const char* from = argv[1];
  const char* to = argv[2];
  if (drive_of(env, from) != drive_of(env, to)) return move_across(env, argv[0], from, to);
  int moved = 0;
  FF_DTA dta;
  char src[PATH_LEN], dst[PATH_LEN];
  for (r = ff_fsfirst(from, SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta)) {
    if (!is_file(dta)) continue;
    if (!entry_path(src, from, dta) || !destination(dst, from, to, shown_name(dta))) return path_too_long(env, argv[0]);
    if ((r = ff_move(src, dst)) < 0) {
      quvsh_printf(env, "%s: %s!\n", argv[0], err_text(r));
      return -2;
    }
    moved++;
  }
  if (!moved) {
    quvsh_printf(env, "%s: %s not found!\n", argv[0], from);
    return -3;
  }
  return 0;
}

int quvsh_cmd_touch(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return -1;
  }
  char path[PATH_LEN];
  if (int r = full_path(env, argv[0], argv[1], path, sizeof path); r < 0) return r;
  FF_FILE* f = ff_fopen(path, "a");
  if (!f || ff_fclose(f) < 0) {
    quvsh_printf(env, "%s: '%s' %s!\n", argv[0], path, quvsh_file_strerror());
    return -2;
  }
  return 0;
}

int quvsh_cmd_pwd(quvsh_env* env, int, char**) {
  quvsh_printf(env, "%s\n", env->cwd);
  return 0;
}

int quvsh_cmd_md5(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return -1;
  }
  int r = enter_cwd_for(env, {argv[1]});
  if (r < 0) return r;
  FF_DTA dta;
  char path[PATH_LEN];
  int digests = 0;
  for (r = ff_fsfirst(argv[1], SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta)) {
    if (!is_file(dta)) continue;
    if (!entry_path(path, argv[1], dta)) return path_too_long(env, argv[0]);
    FF_FILE* f = ff_fopen(path, "r");
    if (!f) {
      quvsh_printf(env, "%s: '%s' %s!\n", argv[0], path, quvsh_file_strerror());
      return -2;
    }
    digests++;
    md5_ctx ctx;
    md5_init(&ctx);
    uint8_t piece[MD5_PIECE];
    int64_t got;
    while ((got = ff_fread(piece, 1, sizeof piece, f)) > 0) md5_update(&ctx, piece, size_t(got));
    ff_fclose(f);
    // A file that could not be read to its end has no digest to show.
    if (got < 0) {
      quvsh_printf(env, "%s: '%s' %s!\n", argv[0], path, quvsh_file_strerror());
      return -2;
    }
    md5_final(&ctx);
    uint8_t d[16];
    md5_get_digest(&ctx, d);
    quvsh_printf(env, "%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x\t%s\n", d[0], d[1], d[2], d[3],
                 d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15], path);
  }
  // Nothing matched (a mistyped name, a word cut at its length): said, as cat says it.
  if (!digests) {
    quvsh_printf(env, "%s: %s not found!\n", argv[0], argv[1]);
    return -3;
  }
  return 0;
}

int quvsh_cmd_savebin(quvsh_env* env, int argc, char** argv) {
  // A mistyped address or length names no range, rather than one from its leading digits.
  uint32_t from = 0, end = 0;
  if (argc != 5 || str_to_u32_whole(argv[2], &from) < 0 || str_to_u32_whole(argv[4], &end) < 0) {
    quvsh_printf(env, "Usage: %s [filename] [from] to/l [to/len]\n", argv[0]);
    return -1;
  }
  const char* file = argv[1];
  if (!has_drive(file) || !isalpha(static_cast<unsigned char>(file[0]))) {
    quvsh_printf(env, "no drive assigned\n");
    return -2;
  }
  scardmgr_status st{};
  if (scardmgr_get_status(tolower(static_cast<unsigned char>(file[0])) - 'a', &st) < 0 || !st.present) {
    quvsh_printf(env, "media unavailable!\n");
    return -3;
  }
  uint64_t length;
  if (strcmp(argv[3], "to") == 0) {
    length = uint64_t(end) + 1 - from;
  } else if (strcmp(argv[3], "l") == 0) {
    length = end;
  } else {
    quvsh_printf(env, "unknown syntax!\n");
    return -4;
  }
  // Memory is read where it is: only DRAM can be, and only a range that lies inside it.
  if (strcmp(argv[3], "to") == 0 && end < from) {
    quvsh_printf(env, "%s: 0x%.8x is below 0x%.8x!\n", argv[0], end, from);
    return -6;
  }
  uint64_t dram_end = uint64_t(DRAM_BASE) + DRAM_SIZE;
  if (from < DRAM_BASE || from + length > dram_end) {
    quvsh_printf(env, "%s: 0x%.8x..0x%.8" PRIx64 " is not in memory!\n", argv[0], from, from + length);
    return -6;
  }
  FF_FILE* f = ff_fopen(file, "w");
  bool ok = f != nullptr;
  if (ok && length > 0) ok = ff_fwrite(dram_ptr(from), 1, size_t(length), f) == int64_t(length);
  if (f && ff_fclose(f) < 0) ok = false;
  if (!ok) {
    quvsh_printf(env, "%s: '%s' %s!\n", argv[0], file, quvsh_file_strerror());
    return -5;
  }
  return 0;
}

int quvsh_cmd_cleandir(quvsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    quvsh_printf(env, "Usage: %s [path] [pattern]\n", argv[0]);
    return -1;
  }
  uint32_t removed = 0;
  return ff_cleandir(argv[1], argv[2], CLEANDIR_FLAGS, &removed);
}

int quvsh_cmd_cat(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return -1;
  }
  int r = enter_cwd_for(env, {argv[1]});
  if (r < 0) return r;
  int shown = 0;
  FF_DTA dta;
  char path[PATH_LEN];
  for (r = ff_fsfirst(argv[1], SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta)) {
    if (!is_file(dta)) continue;
    if (!entry_path(path, argv[1], dta)) return path_too_long(env, argv[0]);
    FF_FILE* f = ff_fopen(path, "r");
    if (!f) {
      quvsh_printf(env, "%s: '%s' %s!\n", argv[0], path, quvsh_file_strerror());
      return -2;
    }
    char piece[CAT_PIECE];
    int64_t got;
    while ((got = ff_fread(piece, 1, sizeof piece, f)) > 0) quvsh_write_data(env, piece, int(got));
    ff_fclose(f);
    shown++;
  }
  if (!shown) {
    quvsh_printf(env, "%s: %s not found!\n", argv[0], argv[1]);
    return -3;
  }
  return 0;
}

int quvsh_cmd_cd(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [path]\n", argv[0]);
    return -1;
  }
  const char* path = argv[1];
  if (strcmp(path, ".") == 0) return 0;
  if (strcmp(path, "..") == 0 && strlen(env->cwd) <= 3) return 0;
  char joined[PATH_LEN * 2];
  if (has_drive(path)) {
    if (int r = ff_chdir(path); r < 0) {
      quvsh_printf(env, "%s: '%s': %s!\n", argv[0], path, err_text(r));
      return -2;
    }
    snprintf(joined, sizeof joined, "%s", path);
  } else {
    int r = enter_cwd(env);
    if (r < 0) return r;
    if (!in_cwd(joined, sizeof joined, env, path)) return path_too_long(env, argv[0]);
    if ((r = ff_chdir(joined)) < 0) {
      quvsh_printf(env, "%s '%s' %s\n", argv[0], joined, err_text(r));
      return -2;
    }
  }
  char dir[QUVSH_CWD_LEN];
  if (!normalise_dir(dir, sizeof dir, joined)) return path_too_long(env, argv[0]);
  snprintf(env->cwd, sizeof env->cwd, "%s", dir);
  // The command runs in a child of the shell the operator typed at: that shell moves too.
  if (env->parent) snprintf(env->parent->cwd, sizeof env->parent->cwd, "%s", dir);
  return 0;
}

int quvsh_cmd_chmod(quvsh_env* env, int argc, char** argv) {
  if (argc >= 2 && strncmp(argv[1], "-d", 2) == 0) {
    if (argc < 5) return chmod_usage(env, argv[0], -1);
    return chmod_in_dir(env, argc, argv);
  }
  if (argc < 3 || argc > 8) return chmod_usage(env, argv[0], -1);
  uint8_t set = 0, clear = 0;
  for (int i = 1; i < argc - 1; i++)
    if (!chmod_option(argv[i], &set, &clear)) return chmod_usage(env, argv[0], -2);
  int r = enter_cwd_for(env, {argv[argc - 1]});
  if (r < 0) return r;
  const char* pattern = argv[argc - 1];
  FF_DTA dta;
  char path[PATH_LEN];
  for (r = ff_fsfirst(pattern, SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta)) {
    if ((dta.attr & FF_ATTR_VOLUME) || is_dots(short_name(dta))) continue;
    if (!entry_path(path, pattern, dta)) return path_too_long(env, argv[0]);
    FF_STAT st;
    if ((r = ff_fstat(path, &st)) < 0) {
      quvsh_printf(env, "%s: '%s' %s!\n", argv[0], path, err_text(r));
      return -3;
    }
    uint8_t attr = static_cast<uint8_t>((st.attr & ~clear) | set);
    int w = (attr & FF_ATTR_DIR) ? ff_chmod_dir(path, attr) : ff_chmod_path(path, attr);
    if (w < 0) {
      quvsh_printf(env, "%s: '%s' %s!\n", argv[0], path, err_text(w));
      return -4;
    }
  }
  return 0;
}

int quvsh_cmd_cp(quvsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    quvsh_printf(env, "Usage: %s [from] [to]\n", argv[0]);
    return 0;
  }
  // Held by the environment: a copy stopped with Ctrl-C gives the buffer back with it.
  void* buf = quvsh_hold_block(env, CP_BUFFER);
  if (!buf) {
    quvsh_printf(env, "%s: out of memory!\n", argv[0]);
    return -1;
  }
  const char* from = argv[1];
  const char* to = argv[2];
  int status = enter_cwd_for(env, {from, to});
  int copied = 0;
  FF_DTA dta;
  char src[PATH_LEN], dst[PATH_LEN];
  for (int r = status < 0 ? -1 : ff_fsfirst(from, SEARCH_ALL, &dta); r >= 0; r = ff_fsnext(&dta)) {
    if (!is_file(dta)) continue;
    if (!entry_path(src, from, dta) || !destination(dst, from, to, shown_name(dta))) {
      status = path_too_long(env, argv[0]);
      break;
    }
    // The source is open for reading while the destination opens for writing: a copy onto the
    // source itself is refused by the file system's lock before anything is truncated.
    FF_FILE* in = ff_fopen(src, "r");
    FF_FILE* out = in ? ff_fopen(dst, "w") : nullptr;
    if (!in || !out) {
      quvsh_printf(env, "%s: '%s' %s!\n", argv[0], in ? dst : src, quvsh_file_strerror());
      if (in) ff_fclose(in);
      status = -2;
      break;
    }
    bool ok = copy_data(env, argv[0], in, out, static_cast<uint8_t*>(buf));
    ff_fclose(in);
    if (ff_fclose(out) < 0 && ok) {
      quvsh_printf(env, "%s: I/O error\n", argv[0]);
      ok = false;
    }
    if (!ok) {
      status = -3;
      break;
    }
    copied++;
    if (!has_star(from)) break;
  }
  quvsh_let_go_block(env, buf);
  if (status == 0 && !copied) {
    quvsh_printf(env, "%s: %s not found!\n", argv[0], from);
    status = -3;
  }
  return status;
}

int quvsh_cmd_deletedir(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [path]\n", argv[0]);
    return -1;
  }
  int r = enter_cwd_for(env, {argv[1]});
  if (r < 0) return r;
  r = ff_remove_tree(argv[1]);
  if (r < 0) quvsh_printf(env, "%s: '%s' %s!\n", argv[0], argv[1], err_text(r));
  return r;
}

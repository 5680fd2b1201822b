// firmfl: the firmware update from a file on a drive, its two halves run apart, with a progress line
// that overwrites itself; romfs: the ROM file system listed, loaded into memory and copied onto a drive.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"
#include "quvsh.h"
#include "quvsh_cmd_file.h"
#include "quvsh_cmd_flash.h"
#include "md5.h"
#include "src/storage/ff.h"
#include "src/storage/firmfl.h"
#include "src/storage/romfs.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

namespace {

// ---- firmfl ----

int firmfl_progress(int percent, void* arg) {
  // The carriage return with no newline puts the cursor back at the start of the line, so the next
  // figure is printed over this one. Precision 2 pads to two digits: 7 is shown as 07%.
  quvsh_printf(static_cast<quvsh_env*>(arg), "progress: %.2d%%\r", percent);
  return 0;
}

enum firmfl_op { OP_PROG, OP_PROG_ONLY, OP_PREPRO, OP_POSTPRO };

// Shared body of the four targets that take one file. The dispatcher drops the command word, so
// "firmfl prog a.bin" arrives here with argc 2, the target's name in argv[0] and the file in
// argv[1]. A wrong argument count prints the usage and returns 0; a negative result from the
// storage routine comes back as -1.
int run_file_target(quvsh_env* env, int argc, char** argv, firmfl_op op) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return 0;
  }
  // Done before the terminal mode is changed, so a failure can return at once with nothing to
  // restore.
  int r = quvsh_enter_cwd_for(env, argv[1]);
  if (r < 0) return r;
  // ESC[4l puts the terminal in replace mode; in insert mode the redrawn progress line would push
  // the old text to the right instead of covering it.
  quvsh_printf(env, "\033[4l");
  switch (op) {
    case OP_PROG: r = firmfl_program_file(argv[1], 0, firmfl_progress, env); break;
    case OP_PROG_ONLY: r = firmfl_program_only(argv[1], 0, firmfl_progress, env); break;
    case OP_PREPRO: r = firmfl_pre_process(argv[1]); break;
    case OP_POSTPRO: r = firmfl_restore_nvd_files(argv[1]); break;
  }
  // Each case only stores its result in r, so insert mode comes back on after a failure as well.
  quvsh_printf(env, "\033[4h");
  return r < 0 ? -1 : 0;
}

int firmfl_cmd_prog(quvsh_env* env, int argc, char** argv) { return run_file_target(env, argc, argv, OP_PROG); }
int firmfl_cmd_prog_only(quvsh_env* env, int argc, char** argv) {
  return run_file_target(env, argc, argv, OP_PROG_ONLY);
}
int firmfl_cmd_prepro(quvsh_env* env, int argc, char** argv) { return run_file_target(env, argc, argv, OP_PREPRO); }
int firmfl_cmd_postpro(quvsh_env* env, int argc, char** argv) { return run_file_target(env, argc, argv, OP_POSTPRO); }
int firmfl_cmd_gen(quvsh_env* env, int argc, char** argv) {
  uint32_t parts = 0;
  // The count must match the names given: "gen 3 bld pri dsp out.bin" has argc 6, and 6 - 3 = 3.
  // Testing argc first guarantees that argv[1] exists and that argc - 3 is at least 1, so a count
  // of 0 is refused too.
  if (argc < 4 || str_to_u32_whole(argv[1], &parts, 10) < 0 || parts != uint32_t(argc - 3)) {
    quvsh_printf(env, "Usage: %s [number of partition] [bst] [bld] [pri] [rmd] [rom] [dsp] [filename]\r\n", argv[0]);
    quvsh_printf(env, "Ex: %s 3 bld pri dsp d:\\quvoot_kernel_dsp.bin\n", argv[0]);
    return -1;
  }
  quvsh_printf(env, "\033[4l");
  // argv + 2 skips the target's name and the count; the argc - 3 entries from there end just
  // before the output file, which is the last argument.
  int r = firmfl_generate(argc - 3, argv + 2, argv[argc - 1], firmfl_progress, env);
  quvsh_printf(env, "\033[4h");
  return r;
}

// The dispatcher and list_targets both walk the table of these rows, so a new row is at once
// callable and listed.
struct firmfl_target {
  const char* name;
  int (*handler)(quvsh_env*, int, char**);
};
const firmfl_target FIRMFL_TARGETS[] = {
    {"prog", firmfl_cmd_prog},     {"prog_only", firmfl_cmd_prog_only},
    {"prepro", firmfl_cmd_prepro}, {"postpro", firmfl_cmd_postpro},
    {"gen", firmfl_cmd_gen},
};

void list_targets(quvsh_env* env) {
  quvsh_printf(env, "valid targets for firmfl are:\n");
  for (const firmfl_target& t : FIRMFL_TARGETS) quvsh_printf(env, "\t%s\n", t.name);
}

// ---- romfs ----

const char* const ROMFS_USAGE =
    "Usage: ls - list ROMFS files\n"
    "       inodes - list ROMFS inode tree\n"
    "       load [name] [addr] - load data to memory\n"
    "       save [slot] [name|all] [fpos]- save file to storage\n"
    "       log_init [slot] - log the statistics of ROMFS initialized flag\n"
    "       log_vf [slot] [name1] [name2]- log the statistics of ROMFS file verification. Where name1 specify the "
    "romfs name to be save and name2 specify the file to be compared\n";
// Both the size of the buffer romfs_save allocates and the most romfs_save_one asks for in one
// read. The buffer is passed without its length, so the two must stay equal.
constexpr uint32_t SAVE_PIECE = 65536;

int romfs_ls(quvsh_env* env) {
  int count = romfs_get_file_count();
  for (int i = 0; i < count; i++) {
    char name[256];
    // One byte is held back for the terminator, which is written below at the returned length.
    int n = romfs_get_file_name(i, name, sizeof name - 1);
    int size = romfs_size_by_index(i);
    // A skipped entry is still part of the total printed at the end, so that total can exceed the
    // rows shown.
    if (n < 0 || size < 0) continue;
    name[n] = 0;
    quvsh_printf(env, "%s\t%d\n", name, size);
  }
  quvsh_printf(env, "file count\t%d\n", count);
  return 0;
}

int romfs_load(quvsh_env* env, const char* name, uint32_t addr) {
  int size = romfs_get_file_size(name);
  // Starting at -1 sends an unknown name or a refused range down the same failure path as a bad
  // read. In the range test, addr is compared with DRAM_BASE before the subtraction so that it
  // cannot wrap, and the sum is made in 64 bits for the same reason.
  int r = -1;
  // The address is the operator's: only a range inside DRAM is written.
  if (size >= 0 && addr >= DRAM_BASE && uint64_t(addr - DRAM_BASE) + uint32_t(size) <= DRAM_SIZE)
    r = romfs_read_file(name, dram_ptr(addr), uint32_t(size), 0);
  // A short read is a failure too: 100 bytes of a 200-byte file gives -1, while a negative code is
  // passed on as it is.
  if (r < 0 || r != size) {
    quvsh_printf(env, "romfs %s load failed!\n", name);
    return r < 0 ? r : -1;
  }
  return 0;
}

// The path a ROM file is saved under on a drive: directory levels of the ROM become one name.
void saved_path(char drive, const char* rom_name, char* path, size_t size) {
  // The prefix takes 9 characters, so size must be larger than that. For drive d, "a/b.bin"
  // becomes "d:\romfs\a_b.bin"; a name too long for the buffer is cut, with one byte kept for the
  // terminator.
  int n = snprintf(path, size, "%c:\\romfs\\", drive);
  for (const char* c = rom_name; *c && size_t(n) + 1 < size; c++) path[n++] = *c == '/' ? '_' : *c;
  path[n] = 0;
}

// Copies one ROM file from fpos to its end into "%c:\romfs\%s".
int romfs_save_one(char drive, int index, uint32_t fpos, uint8_t* buf) {
  char name[256];
  int n = romfs_get_file_name(index, name, sizeof name - 1);
  int size = romfs_size_by_index(index);
  if (n < 0 || size < 0) return -1;
  name[n] = 0;
  // This comes before the file is opened for writing, so a refused position leaves an earlier copy
  // untouched. Equality is refused as well, which means an empty ROM file is not saved even from
  // position 0.
  if (uint32_t(size) <= fpos) {
    printk("file position exceed to file end");
    return -1;
  }
  char path[300];
  saved_path(drive, name, path, sizeof path);
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    printk("%s save failure", path);
    return -1;
  }
  int r = 0;
  // The position advances by what was really read. With full reads, 150000 bytes from 0 are
  // fetched at 0, 65536 and 131072, the last piece being 18928 bytes.
  for (uint32_t at = fpos; at < uint32_t(size) && r == 0;) {
    int got = romfs_read_by_index(index, buf, SAVE_PIECE, at);
    // A read of 0 bytes has to count as an error, because the position would otherwise never
    // advance and the loop would not end.
    if (got <= 0 || ff_fwrite(buf, 1, size_t(got), f) != got) {
      printk("romfs %s load failed!", name);
      r = -1;
      break;
    }
    at += uint32_t(got);
  }
  // Errors leave the loop by break, not return, so the file is closed on every path; a failed
  // close also makes the save a failure.
  if (ff_fclose(f) != 0) r = -1;
  if (r != 0) printk("%s save failure", path);
  return r;
}

int romfs_save(const char* slot, const char* what, uint32_t fpos) {
  // Setting bit 0x20 lowers an ASCII letter: 'D' (0x44) becomes 'd' (0x64). Only the first
  // character of slot is used.
  char drive = char(slot[0] | 0x20);
  char dir[16];
  snprintf(dir, sizeof dir, "%c:\\romfs", drive);
  ff_mkdir(dir);
  // Held with the command's shell environment: a save stopped part-way gives it back.
  quvsh_buf buf(SAVE_PIECE, 8);
  if (!buf.p) {
    printk("get_align_buf failure");
    return -1;
  }
  int r = 0;
  // With "all", a file that fails does not stop the others and the result stays 0; failures show
  // only in the printed messages. The same fpos applies to each file.
  if (strcmp(what, "all") == 0) {
    for (int i = 0; i < romfs_get_file_count(); i++) romfs_save_one(drive, i, fpos, buf.p);
  } else {
    int index = romfs_lookup(what);
    r = index < 0 ? -1 : romfs_save_one(drive, index, fpos, buf.p);
  }
  return r;
}

// Callback for the inode walk, with the shell environment in arg. Each level indents by four
// spaces, and a directory gets a trailing slash.
void print_inode(const char* name, bool is_file, int depth, void* arg) {
  quvsh_env* env = static_cast<quvsh_env*>(arg);
  for (int i = 0; i < depth; i++) quvsh_printf(env, "    ");
  quvsh_printf(env, is_file ? "%s\n" : "%s/\n", name);
}

// ---- the success logs of the ROM checks ----

constexpr int LOG_KEYS = 3;
// The order of keys is fixed by log_count, which raises entry 0 on each run and then entry 1 or 2
// by outcome.
struct log_section {
  const char* section;
  const char* file;
  const char* keys[LOG_KEYS];   // total, success, failure
};
const log_section LOG_INIT = {"log_init", "log_init.txt", {"total_count", "success_count", "fail_count"}};
const log_section LOG_VF = {"log_vf", "log_vf.txt", {"total_count", "success_count", "fail_count"}};
constexpr uint32_t LOG_MAX = 1024;   // a log of three counters; a larger file is not ours
// Nothing here clears it once set, so later log_init commands count nothing, whichever slot they
// name.
bool g_log_init_done;

// The number after "key=" at the start of a line ("\n\r" before it, or the file's start); 0 if absent.
int log_value(const char* text, const char* key) {
  size_t k = strlen(key);
  // In "total_count=5\n\rsuccess_count=4\n\r" the key success_count is found at offset 15, right
  // after "\n\r", and gives 4. A match elsewhere in a line, or one not followed by '=', is stepped
  // over and the search goes on.
  for (const char* p = text; (p = strstr(p, key)) != nullptr; p += k) {
    bool line_start = p == text || (p - text >= 2 && p[-2] == '\n' && p[-1] == '\r');
    if (line_start && p[k] == '=') return atoi(p + k + 1);
  }
  return 0;
}

// Counts one run into the section's log file on the drive: 0, or -1 on a file error.
int log_count(char drive, const log_section& sec, bool success) {
  char path[32];
  snprintf(path, sizeof path, "%c:\\romfs", drive);
  ff_mkdir(path);
  snprintf(path, sizeof path, "%c:\\romfs\\%s", drive, sec.file);
  int counts[LOG_KEYS] = {0, 0, 0};
  FF_STAT st{};
  FF_FILE* f = nullptr;
  if (ff_fstat(path, &st) == 0) {
    // The size must stay below LOG_MAX so that the zero-filled buffer keeps a terminator for the
    // string search. Mode "r+" keeps the old contents, which are needed for the counts.
    if (st.size >= LOG_MAX || !(f = ff_fopen(path, "r+"))) return -1;
    char text[LOG_MAX] = {};
    if (ff_fread(text, 1, size_t(st.size), f) != int64_t(st.size)) {
      ff_fclose(f);
      return -1;
    }
    for (int i = 0; i < LOG_KEYS; i++) counts[i] = log_value(text, sec.keys[i]);
    // The new text is written over the old from the start. The counters only go up, so lines
    // written here earlier are never longer than their replacements.
    if (ff_fseek(f, 0, 0) != 0) {
      ff_fclose(f);
      return -1;
    }
  } else if (!(f = ff_fopen(path, "w"))) {
    return -1;
  }
  counts[0]++;
  // Counts of 5, 4 and 1 become 6, 5 and 1 after a success, or 6, 4 and 2 after a failure.
  counts[success ? 1 : 2]++;
  int r = 0;
  for (int i = 0; i < LOG_KEYS && r == 0; i++) {
    char line[64];
    // log_value recognises a line start by exactly this "\n\r" order; with the two swapped, only
    // the first key would be found again.
    int n = snprintf(line, sizeof line, "%s=%d\n\r", sec.keys[i], counts[i]);
    if (ff_fwrite(line, 1, size_t(n), f) != n) r = -1;
  }
  if (ff_fclose(f) != 0) r = -1;
  return r;
}

int romfs_log_init(const char* slot) {
  if (g_log_init_done) return 0;
  // Set before the write, so a failed log write is not tried again by a later command.
  g_log_init_done = true;
  log_count(char(slot[0] | 0x20), LOG_INIT, romfs_is_ready() != 0);
  return 0;
}

// The md5 digest and size of a file on a drive; false when it cannot be read.
bool file_digest(const char* path, uint8_t digest[16], uint64_t* size, uint8_t* buf) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return false;
  md5_ctx ctx;
  md5_init(&ctx);
  *size = 0;
  int64_t n;
  // buf must hold at least 512 bytes. The loop ends with n at 0 at the end of the file or negative
  // on an error, and the return value tells the two apart.
  while ((n = ff_fread(buf, 1, 512, f)) > 0) {
    md5_update(&ctx, buf, size_t(n));
    *size += uint64_t(n);
  }
  ff_fclose(f);
  md5_final(&ctx);
  md5_get_digest(&ctx, digest);
  return n == 0;
}

int romfs_log_vf(const char* slot, const char* name1, const char* name2) {
  char drive = char(slot[0] | 0x20);
  romfs_save(slot, name1, 0);
  // name1's copy is where the save above put it.
  char p1[300], p2[300];
  saved_path(drive, name1, p1, sizeof p1);
  snprintf(p2, sizeof p2, "%c:\\romfs\\%s", drive, name2);
  uint8_t buf[512], d1[16], d2[16];
  uint64_t s1 = 0, s2 = 0;
  // The && chain compares sizes and digests only after both files were read in full, so d1 and d2
  // are filled by then. A file that cannot be read counts as a failed verification.
  bool same = file_digest(p1, d1, &s1, buf) && file_digest(p2, d2, &s2, buf) && s1 == s2 && memcmp(d1, d2, 16) == 0;
  log_count(drive, LOG_VF, same);
  return 0;
}

}   // namespace

int quvsh_cmd_firmfl(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    list_targets(env);
    return -1;
  }
  // Shifting argv by one makes the target's name the handler's argv[0], which is what its usage
  // text prints.
  for (const firmfl_target& t : FIRMFL_TARGETS)
    if (strcmp(argv[1], t.name) == 0) return t.handler(env, argc - 1, argv + 1);
  list_targets(env);
  return -2;
}

// A known word with the wrong number of arguments matches no branch and ends at the usage text
// with -10, just like an unknown word.
int quvsh_cmd_romfs(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    quvsh_printf(env, "%s", ROMFS_USAGE);
    return -1;
  }
  const char* op = argv[1];
  if (strcmp(op, "ls") == 0 && argc == 2) return romfs_ls(env);
  if (strcmp(op, "inodes") == 0 && argc == 2) {
    romfs_walk_inodes(print_inode, env);
    return 0;
  }
  if (strcmp(op, "log_init") == 0 && argc == 3) return romfs_log_init(argv[2]);
  if (strcmp(op, "log_vf") == 0 && argc == 5) return romfs_log_vf(argv[2], argv[3], argv[4]);
  // An address or file position must be wholly a number: a mistyped one would load or save elsewhere.
  uint32_t n = 0;
  if (strcmp(op, "load") == 0 && argc == 4 && str_to_u32_whole(argv[3], &n) == 0) return romfs_load(env, argv[2], n);
  // The number is parsed last in the chain, so without [fpos] n is still 0 and the whole file is
  // saved.
  if (strcmp(op, "save") == 0 && (argc == 4 || (argc == 5 && str_to_u32_whole(argv[4], &n) == 0)))
    return romfs_save(argv[2], argv[3], n);
  quvsh_printf(env, "%s", ROMFS_USAGE);
  return -10;
}

// The file-system test commands of the shell's 't' registry: throughput by block size and by area,
// write-and-verify with random patterns, large-file verification, UTF-16 names and slow-write
// detection. The fioprf_ commands go straight to the FAT library, the fioffs_ ones through the file
// API; both share one operations record so that they run the same steps. Usage texts and the final
// result go to the shell, running messages to the debug print (except where a command is an
// interactive one, which speaks on the shell).
#include "src/storage/fio_tcmds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "platform/fat/prfile2.h"
#include "src/drivers/soc/uart.h"
#include "src/shell/quvsh.h"
#include "src/shell/quvsh_file.h"
#include "src/storage/ff.h"
#include "src/storage/nand/nand_tcmds.h"
#include "src/storage/fat_format.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sd/sd_tcmds.h"
#include "src/storage/sd/sdprf_format.h"
#include "src/storage/storage_start.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

namespace {

using storage_util::now_ms;

// Turns shell words into timed or verified transfers on one slot. Every command defined here
// except cmd_fast_ecn starts with open_args, so a wrong letter or an empty slot is turned away
// before memory is taken or a file is opened. The throughput and random-pattern code moves its
// data through a fio_ops table, in which a transfer returns the bytes moved and 0 stands for
// failure; the other commands call their file layer directly. The handlers are reachable from the
// shell only after storage_tcmds_init has registered them.
constexpr uint32_t THRUPUT_DEFAULT_BS = 0x20000;
constexpr uint32_t THRUPUT_MIN_BS = 4096;
constexpr uint32_t THRUPUT_MAX_BS = 16u << 20;
constexpr uint32_t THRUPUT_RUN_MS = 20000;
// Sizes the arrays of large_file_test: doubling from 4096 reaches 16 MB after 12 steps, which
// makes 13 sizes. It must grow if the smallest or largest block size is moved apart.
constexpr int THRUPUT_RUNS = 13;   // 4 KB .. 16 MB
// Left free by the area test, since the directories and the log also need room.
constexpr uint64_t AREA_RESERVE = 1u << 20;
constexpr uint32_t RANDVRFY_SIZE = 0x80000;
constexpr uint32_t RANDVRFY_FILES = 16;
constexpr uint32_t FILES_PER_DIR = 100;
constexpr uint32_t BUF_ALIGN = 32;
constexpr int PATH_LEN = 128;
// The largest file size FAT can record, 4 GB less one byte.
constexpr uint64_t FAT_FILE_LIMIT = 0xffffffffull;
constexpr uint32_t LOW_SPD_BS = 0x20000;
constexpr uint32_t LOW_SPD_LIMIT = 20;
constexpr int SLOT_SECOND_NAND = 1;   // the raw NAND slot: never a file-system target
constexpr int SLOT_NAND = 0, SLOT_NAND2 = 6;

// A transfer that moved nothing gives up the CPU for a millisecond: a card that fails at once must
// not spin a timed loop without time passing.
constexpr RELTIM STALL_MS = 1;

// 131072 bytes are 2^20 bits, so a megabit here is 1048576 bits: one default block of 0x20000
// bytes counts as exactly 1.
double mbit(uint64_t bytes) { return double(bytes) / 131072.0; }
// Mbit/s over an elapsed time in ms; an elapsed 0 (nothing measurable) reports 0.
double rate(uint64_t bytes, uint32_t ms) { return ms ? mbit(bytes) / (double(ms) / 1000.0) : 0.0; }
double secs(uint32_t ms) { return double(ms) / 1000.0; }

// argv[at] as a number when the command was given it, else dflt; false for a word that is not wholly
// a number (a mistyped size, count or time must not run the test with 0 or with its first digits).
bool number_arg(int argc, char** argv, int at, uint32_t dflt, uint32_t* v) {
  // A missing word is not an error and yields the default, so callers can ask for optional
  // arguments without looking at argc first.
  if (at >= argc) {
    *v = dflt;
    return true;
  }
  return str_to_u32_whole(argv[at], v) == 0;
}

// 32-byte aligned cached memory, released on scope exit (and by the shell when the command is stopped).
struct buffer : quvsh_buf {
  explicit buffer(uint64_t size) : quvsh_buf(size, BUF_ALIGN) {}
};

void fill_random(uint8_t* p, uint64_t n) {
  // Takes bits 8 to 15 of each rand() value. Nothing here seeds the generator.
  for (uint64_t i = 0; i < n; i++) p[i] = uint8_t((rand() >> 8) & 0xff);
}

// ---- the two ways to the files ----

struct fio_ops {
  // One file layer as a table of calls. Files travel as void*, so a handle must go back to the
  // table that opened it: the wrappers cast it to PF_FILE or FF_FILE without a check. open returns
  // null on failure, and close, rewind and getdev return a negative value.
  const char* name;   // "fioprf" or "fioffs"
  void* (*open)(const char* path, const char* mode);
  int (*close)(void* f);
  uint32_t (*read)(void* buf, uint32_t n, void* f);
  uint32_t (*write)(const void* buf, uint32_t n, void* f);
  int (*rewind)(void* f);
  int (*remove)(const char* path);
  int (*mkdir)(const char* path);
  int (*chdir)(const char* path);
  int (*getdev)(char drive, PF_DEV_INF* dev);
};

// The library's own open and close, the file recorded as the task's (closed if the command is stopped).
void* prf_open(const char* p, const char* m) { return ff_pf_fopen(p, m); }
int prf_close(void* f) { return ff_pf_fclose(static_cast<PF_FILE*>(f)); }
uint32_t prf_read(void* b, uint32_t n, void* f) { return pf_fread(b, 1, n, static_cast<PF_FILE*>(f)); }
uint32_t prf_write(const void* b, uint32_t n, void* f) { return pf_fwrite(b, 1, n, static_cast<PF_FILE*>(f)); }
// The library takes the offset through a pointer, hence the local zero.
int prf_rewind(void* f) {
  uint32_t zero = 0;
  return pf_fseek_abs(static_cast<PF_FILE*>(f), &zero);
}

void* ffs_open(const char* p, const char* m) { return ff_fopen(p, m); }
int ffs_close(void* f) { return ff_fclose(static_cast<FF_FILE*>(f)); }
// The file API reports errors as negative counts. Turning them into 0 keeps them from becoming
// huge unsigned sizes in the callers' byte totals.
uint32_t ffs_read(void* b, uint32_t n, void* f) {
  int64_t r = ff_fread(b, 1, n, static_cast<FF_FILE*>(f));
  return r > 0 ? uint32_t(r) : 0;
}
// The same clamping as in ffs_read: an error looks like a write that moved nothing.
uint32_t ffs_write(const void* b, uint32_t n, void* f) {
  int64_t r = ff_fwrite(b, 1, n, static_cast<FF_FILE*>(f));
  return r > 0 ? uint32_t(r) : 0;
}
int ffs_rewind(void* f) { return ff_fseek(static_cast<FF_FILE*>(f), 0, 0); }
int ffs_remove(const char* p) { return ff_remove(p); }
int ffs_mkdir(const char* p) { return ff_mkdir(p); }
int ffs_chdir(const char* p) { return ff_chdir(p); }
// The callers work with the library's record, so the pf part is taken out of the file API's larger
// one.
int ffs_getdev(char drive, PF_DEV_INF* dev) {
  FF_DEVINF d;
  int r = ff_getdev(drive, &d);
  *dev = d.pf;
  return r;
}

const fio_ops PRF_OPS = {"fioprf",   prf_open,  prf_close, prf_read, prf_write,
                         prf_rewind, pf_remove, pf_mkdir,  pf_chdir, pf_getdev};
const fio_ops FFS_OPS = {"fioffs",   ffs_open,   ffs_close, ffs_read,  ffs_write,
                         ffs_rewind, ffs_remove, ffs_mkdir, ffs_chdir, ffs_getdev};
// Compares addresses, not contents, so the tables have to be passed by reference; a copy of
// PRF_OPS would be taken for the file API's table.
bool is_prf(const fio_ops& ops) { return &ops == &PRF_OPS; }

// ---- common argument rules ----

// The slot of argv[1] (a drive letter), or the command's result when there is none to use:
// -2 for a word that is no slot's letter (after the usage), -3 for a slot without a medium.
int take_slot(quvsh_env* env, const char* word, void (*usage)(quvsh_env*, const char*), const char* name, int* slot) {
  // Exactly one character is accepted: "d" can name a slot, while "d:" and an empty word cannot.
  int s = word && word[0] && !word[1] ? slot_of_drive_letter(word[0]) : -1;
  if (s < 0) {
    usage(env, name);
    return -2;
  }
  // The slot is handed back only after this check, so on a nonzero result the caller's variable is
  // untouched.
  scardmgr_status st{};
  if (scardmgr_get_status(s, &st) < 0 || !st.present) {
    quvsh_printf(env, "%c: has no medium\n", 'a' + s);
    return -3;
  }
  *slot = s;
  return 0;
}

// The common opening of a command: the argument count (argv[0] included), then the slot. 0 to go
// on, else the command's result.
int open_args(quvsh_env* env, int argc, char** argv, int min_argc, int max_argc, void (*usage)(quvsh_env*, const char*),
              int* slot) {
  // The count is checked first, and each caller's minimum is at least 2, so argv[1] exists when
  // take_slot reads it.
  if (argc < min_argc || argc > max_argc) {
    usage(env, argv[0]);
    return -1;
  }
  return take_slot(env, argv[1], usage, argv[0], slot);
}

// The rules of the drives a test may write: the raw NAND slot is never one, and the NAND slots need
// their translation-layer partitions, which this build does not have.
bool slot_allowed(int slot) { return slot != SLOT_SECOND_NAND && slot != SLOT_NAND && slot != SLOT_NAND2; }

char letter(int slot) { return char('a' + slot); }

// Free clusters times sectors per cluster times bytes per sector. The first factor is widened to
// 64 bits because the product soon passes 32: 1000000 clusters of 64 sectors of 512 bytes are
// 32768000000 bytes. On an error the byte count is not set.
int free_bytes(const fio_ops& ops, int slot, uint64_t* bytes, PF_DEV_INF* dev) {
  int r = ops.getdev(letter(slot), dev);
  if (r < 0) return r;
  *bytes = uint64_t(dev->ecl) * dev->spc * dev->bps;
  return 0;
}

void make_test_dir(const fio_ops& ops, int slot) {
  char path[PATH_LEN];
  snprintf(path, sizeof path, "%c:\\test", letter(slot));
  // The result is not looked at, because the directory may remain from an earlier run; if it truly
  // is not there, opening a file in it fails and is reported.
  ops.mkdir(path);
}

// ---- throughput ----

struct run_result {
  // Block size in bytes, with write and read rates in Mbit/s as rate() gives them.
  uint32_t bs;
  double wr, rd;
};

// Writes, then reads, for the run time; the counted bytes are those that moved.
bool large_file_run(const fio_ops& ops, int slot, uint32_t bs, run_result* res) {
  // The block is not filled with a pattern, as this test measures speed and never compares what it
  // reads.
  buffer data(bs);
  if (!data.p) {
    printk("no memory for a %d-byte block", int(bs));
    return false;
  }
  char path[PATH_LEN];
  snprintf(path, sizeof path, "%c:\\throughput_%d.bin", letter(slot), int(bs));
  printk("--- large file write with bs=%d ---", int(bs));
  void* f = ops.open(path, "w");
  if (!f) {
    printk("fopen failed (%d)", pf_errnum());
    return false;
  }
  uint64_t bytes = 0;
  uint32_t start = now_ms(), elapsed = 0;
  // The elapsed time is taken before each transfer, so the value left at the end includes the last
  // one. A transfer that has begun is not cut off, and a run can therefore last longer than 20 s.
  // The unsigned subtraction stays right when the millisecond counter wraps.
  while ((elapsed = now_ms() - start) < THRUPUT_RUN_MS) {
    uint32_t n = ops.write(data.p, bs, f);
    bytes += n;
    if (n == bs) continue;
    printk("fwrite failed (%d)", pf_errnum());
    // On a full card, the last write may be partial and the next moves nothing. Going back to the
    // start then lets the run continue over the clusters the file already has, until its time is
    // up.
    if (n == 0) {
      if (ops.rewind(f) < 0 && is_prf(ops)) printk("fseek failed (%d)", pf_errnum());
      dly_tsk(STALL_MS);
    }
  }
  if (ops.close(f) < 0) {
    // A failed close ends the run without a result, so its write rate never reaches the report.
    printk("fclose failed (%d)", pf_errnum());
    return false;
  }
  res->bs = bs;
  res->wr = rate(bytes, elapsed);
  printk("(bs=%d) wrote %llu bytes", int(bs), (unsigned long long)bytes);
  printk("(bs=%d) write time elapsed : %f sec", int(bs), secs(elapsed));
  printk("(bs=%d) write throughput : %f Mbit/sec", int(bs), res->wr);

  printk("--- large file read with bs=%d ---", int(bs));
  f = ops.open(path, "r");
  if (!f) {
    printk("fopen failed (%d)", pf_errnum());
    return false;
  }
  // The byte count and the clock start again, which keeps the read rate apart from the write phase
  // and from the time of the open.
  bytes = 0;
  start = now_ms();
  while ((elapsed = now_ms() - start) < THRUPUT_RUN_MS) {
    uint32_t n = ops.read(data.p, bs, f);
    bytes += n;
    if (n == bs) continue;
    // The end of the file starts the reading again; anything else short is a failure.
    if (!(is_prf(ops) ? pf_feof(static_cast<PF_FILE*>(f)) : ff_feof(static_cast<FF_FILE*>(f))))
      printk("fread failed (%d)", pf_errnum());
    // Rewinding lets a small file fill the whole read time. A 10 MB file read in 4 MB blocks gives
    // 4, 4 and 2 MB, then starts over, and the short block still counts.
    ops.rewind(f);
    if (n == 0) dly_tsk(STALL_MS);
  }
  if (ops.close(f) < 0) {
    printk("fclose failed (%d)", pf_errnum());
    return false;
  }
  res->rd = rate(bytes, elapsed);
  printk("(bs=%d) read %llu bytes", int(bs), (unsigned long long)bytes);
  printk("(bs=%d) read time elapsed : %f sec", int(bs), secs(elapsed));
  printk("(bs=%d) read throughput : %f Mbit/sec", int(bs), res->rd);
  // The file may fill the card, so it is removed before the next block size is tried.
  ops.remove(path);
  return true;
}

// An empty text skips the write but still opens the file for writing, so a run without results
// leaves an empty report.
void write_text(const fio_ops& ops, const char* path, const char* text, size_t len) {
  void* f = ops.open(path, "w");
  if (!f) {
    printk("fopen failed (%d)", pf_errnum());
    return;
  }
  if (len && ops.write(text, uint32_t(len), f) != len) printk("fwrite failed (%d)", pf_errnum());
  if (ops.close(f) < 0) printk("fclose failed (%d)", pf_errnum());
}

// One run of block size bs, or with 'all' every power of two from the smallest size to the largest.
void large_file_test(const fio_ops& ops, int slot, bool all, uint32_t bs) {
  // A block size of 0 or above 16 MB leaves runs at 0: nothing is measured and an empty
  // thruput.txt is written.
  uint32_t sizes[THRUPUT_RUNS];
  int runs = 0;
  if (all) {
    for (uint32_t b = THRUPUT_MIN_BS; b <= THRUPUT_MAX_BS; b <<= 1) sizes[runs++] = b;
  } else if (bs && bs <= THRUPUT_MAX_BS) {
    sizes[runs++] = bs;
  }
  run_result results[THRUPUT_RUNS];
  int done = 0;
  // The index moves on only after a success, so a failed size is overwritten by the next one and
  // the results stay without gaps.
  for (int i = 0; i < runs; i++)
    if (large_file_run(ops, slot, sizes[i], &results[done])) done++;
  char text[THRUPUT_RUNS * 96];
  size_t len = 0;
  for (int i = 0; i < done; i++) {
    len += size_t(snprintf(text + len, sizeof text - len, "--- large file write with bs=%dK : %f\n",
                           int(results[i].bs / 1024), results[i].wr));
    len += size_t(snprintf(text + len, sizeof text - len, "--- large file read with bs=%dK : %f\n",
                           int(results[i].bs / 1024), results[i].rd));
  }
  char path[PATH_LEN];
  snprintf(path, sizeof path, "%c:\\thruput.txt", letter(slot));
  // Written after the runs are over, so that the report takes no part in what they measure.
  write_text(ops, path, text, len);
}

// One timed pass over a file of 'size' bytes in blocks of bs; the bytes that moved.
uint64_t area_pass(const fio_ops& ops, void* f, uint8_t* data, uint32_t bs, uint64_t size, bool write, uint32_t* ms) {
  uint64_t moved = 0;
  uint32_t start = now_ms();
  // The last block is cut to what is left: 10 MB in blocks of 4 MB are moved as 4, 4 and 2 MB.
  for (uint64_t left = size; left;) {
    uint32_t n = uint32_t(left < bs ? left : bs);
    uint32_t got = write ? ops.write(data, n, f) : ops.read(data, n, f);
    moved += got;
    if (got != n) {
      printk(write ? "fwrite failed (%d)" : "fread failed (%d)", pf_errnum());
      // The pass ends at the first short transfer. The time then covers just what was tried, and
      // the caller sees the failure as a total below size.
      break;
    }
    left -= n;
  }
  *ms = now_ms() - start;
  return moved;
}

// Splits the free space into equal parts and fills them one after another, a file for each, timing
// the write and then the read. The files are kept: a deleted one would give its space back, and
// the next file could land on the same area again.
void area_test(quvsh_env* env, const fio_ops& ops, int slot, uint32_t bs, uint32_t areas) {
  if (!bs || bs > THRUPUT_MAX_BS || !areas) {
    quvsh_printf(env, "block size must be 1 to %d bytes and the number of areas at least 1\n", int(THRUPUT_MAX_BS));
    return;
  }
  PF_DEV_INF dev{};
  uint64_t free = 0;
  int r = free_bytes(ops, slot, &free, &dev);
  if (r < 0) {
    printk("getdev error (%d)", r);
    return;
  }
  // With 1025 MB free and 4 areas, each file gets (1025 - 1) / 4 = 256 MB. The test on free comes
  // first because the unsigned subtraction would wrap on a nearly full card.
  uint64_t area = free > AREA_RESERVE ? (free - AREA_RESERVE) / areas : 0;
  printk("area_size: %d MB", int(area >> 20));
  if (!area) {
    quvsh_printf(env, "no free space for %d areas\n", int(areas));
    return;
  }
  buffer data(bs);
  constexpr size_t LINE = 64;
  // Room for one 64-byte line per area. The lines are gathered in memory and written after the
  // last area, so the log does not disturb the timed passes.
  buffer log(uint64_t(areas) * LINE);
  if (!data.p || !log.p) {
    quvsh_printf(env, "out of memory!\n");
    return;
  }
  make_test_dir(ops, slot);
  size_t len = 0;
  char dir[PATH_LEN], path[PATH_LEN + 32];
  for (uint32_t u = 0; u < areas; u++) {
    // A hundred files share a directory, numbered from 0: area 250 goes to \test\2.
    snprintf(dir, sizeof dir, "%c:\\test\\%d", letter(slot), int(u / FILES_PER_DIR));
    if (u % FILES_PER_DIR == 0) ops.mkdir(dir);
    // The result of mkdir is ignored, so this is what shows that the directory exists. The file
    // path itself is absolute.
    if (ops.chdir(dir) < 0) break;
    snprintf(path, sizeof path, "%s\\throughput_%d.bin", dir, int(u));
    void* f = ops.open(path, "w");
    if (!f) {
      printk("fopen failed (%d)", pf_errnum());
      break;
    }
    uint32_t wms = 0, rms = 0;
    uint64_t wrote = area_pass(ops, f, data.p, bs, area, true, &wms);
    if (ops.close(f) < 0) printk("fclose failed (%d)", pf_errnum());
    if (wrote < area) printk("Some fwrite failed in the test");
    double wr = rate(wrote, wms);
    // The offset is worked out from the area number and size, not asked of the card: area 3 of 256
    // MB areas is shown as starting at 768 MB.
    printk("area %d start from %d MB", int(u), int((uint64_t(u) * area) >> 20));
    printk("write time elapsed : %f sec", secs(wms));
    printk("write throughput : %f Mbit/sec", wr);
    f = ops.open(path, "r");
    // Stays 0 when the file cannot be opened again, so the area still gets its line in the log.
    double rd = 0;
    if (!f) {
      printk("fopen failed (%d)", pf_errnum());
    } else {
      // Reads back only what was written, so a short write is not reported a second time as a read
      // failure.
      uint64_t got = area_pass(ops, f, data.p, bs, wrote, false, &rms);
      if (ops.close(f) < 0) printk("fclose failed (%d)", pf_errnum());
      if (got < wrote) printk("Some fread failed in the test");
      rd = rate(got, rms);
      printk("read time elapsed : %f sec", secs(rms));
      printk("read throughput : %f Mbit/sec", rd);
    }
    len += size_t(
        snprintf(reinterpret_cast<char*>(log.p) + len, LINE, "%d,%f,%f\n", int((uint64_t(u) * area) >> 20), wr, rd));
  }
  snprintf(path, sizeof path, "%c:\\test\\log.csv", letter(slot));
  write_text(ops, path, reinterpret_cast<char*>(log.p), len);
}

void thruput_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [slot]\n", name);
  quvsh_printf(env, "Usage: %s [slot] [bs|all]\n", name);
  quvsh_printf(env, "Usage: %s [slot] [bs] [areas]\n", name);
}

// The number of words chooses the test: a slot alone runs the default block size, a third word is
// a block size or "all", and a fourth selects the area test.
int thruput(const fio_ops& ops, quvsh_env* env, int argc, char** argv) {
  int slot = 0;
  if (int r = open_args(env, argc, argv, 2, 4, thruput_usage, &slot)) return r;
  bool all = argc == 3 && !strcmp(argv[2], "all");
  uint32_t bs = 0, areas = 0;
  // With four words "all" is not recognised, so it fails here as a number and brings up the usage.
  if ((!all && !number_arg(argc, argv, 2, THRUPUT_DEFAULT_BS, &bs)) || !number_arg(argc, argv, 3, 0, &areas)) {
    thruput_usage(env, argv[0]);
    return -1;
  }
  // For a slot the tests must not write, the work is left out, but the completion line is still
  // printed and the result is 0.
  if (slot_allowed(slot)) {
    if (argc == 4)
      area_test(env, ops, slot, bs, areas);
    else
      large_file_test(ops, slot, all, bs);
  }
  quvsh_printf(env, "test_%s_thruput completed!\n", ops.name);
  return 0;
}

int cmd_fioprf_thruput(quvsh_env* env, int argc, char** argv) { return thruput(PRF_OPS, env, argc, argv); }
int cmd_fioffs_thruput(quvsh_env* env, int argc, char** argv) { return thruput(FFS_OPS, env, argc, argv); }

// ---- random-pattern verification ----

struct randvrfy_args {
  // Bytes per file, the same for each file of a run.
  uint32_t size;
  bool counted;   // a count was given: "all" (as many as fit) or times
  bool all;
  // Read only when a count was given and it was not "all"; randvrfy caps it at the number of files
  // that fit.
  uint32_t times;
  uint32_t delay_ms;
  // Leaves the files on the card instead of removing each one after its check.
  bool keep;
};

// The count word at argv[at] ("all" or a number) and the delay after it, into a; false for a word
// that is neither.
bool randvrfy_count_args(int argc, char** argv, int at, randvrfy_args* a) {
  // Without a count word, counted stays false and randvrfy runs its fixed 16 files; the 0 that
  // number_arg then puts into times is not used.
  a->counted = at < argc;
  a->all = a->counted && !strcmp(argv[at], "all");
  return (a->all || number_arg(argc, argv, at, 0, &a->times)) && number_arg(argc, argv, at + 1, 0, &a->delay_ms);
}

// Differing bytes between a and b.
uint32_t diff_count(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; i++) d += a[i] != b[i];
  return d;
}

// Writes, reads back and compares one file at a time. The first failed write, read or close ends a
// run on the library, while a run through the file API goes on with the next file; a failed open
// ends either. The result is -1 if at least one file failed.
int randvrfy(quvsh_env* env, const fio_ops& ops, int slot, const randvrfy_args& a) {
  const bool prf = is_prf(ops);
  make_test_dir(ops, slot);
  uint64_t files = RANDVRFY_FILES;
  if (a.counted) {
    PF_DEV_INF dev{};
    uint64_t free = 0;
    int r = free_bytes(ops, slot, &free, &dev);
    if (r < 0) {
      printk("getdev error (%d)", r);
      return -1;
    }
    uint64_t cluster = uint64_t(dev.spc) * dev.bps;
    uint64_t fit = free / a.size;
    if (prf) {
      // fit / 100 is about the number of directories needed, and one cluster is set aside for
      // each. With 100000 free clusters of 32 KB and 512 KB files, 6250 would fit; 62 clusters are
      // held back and 99938 * 32 KB / 512 KB leaves 6246.
      uint64_t spare = fit / 100;
      uint64_t ecl = dev.ecl > spare ? dev.ecl - spare : 0;
      fit = ecl * cluster / a.size;
    }
    files = a.all || a.times > fit ? fit : a.times;
  }
  // File i takes its bytes from offset i of one pattern, hence the extra byte per file.
  // Neighbouring files differ by a shift of one byte, so data that belongs to another file shows
  // up in the comparison without a separate pattern for each.
  buffer pat(a.size + files);
  buffer rd(a.size);
  if (!pat.p || !rd.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  fill_random(pat.p, a.size + files);
  printk("%d files with random pattern to be tested", int(files));
  uint32_t failed = 0;
  bool stop = false;
  char path[PATH_LEN];
  for (uint64_t i = 0; i < files && !stop; i++) {
    // Directories are numbered from 1 here: files 0 to 99 go to \test\1 and file 100 opens
    // \test\2.
    uint32_t dirno = uint32_t(i / FILES_PER_DIR + 1);
    if (i % FILES_PER_DIR == 0) {
      snprintf(path, sizeof path, "%c:\\test\\%d", letter(slot), int(dirno));
      ops.mkdir(path);
    }
    snprintf(path, sizeof path, "%c:\\test\\%d\\test%d_pat.bin", letter(slot), int(dirno), int(i));
    printk("write %d bytes random pattern and verify---%s", int(a.size), path);
    const uint8_t* src = pat.p + i;
    bool bad = false;
    void* f = ops.open(path, "w");
    if (!f) {
      printk("fopen '%s' failed (%d)", path, pf_errnum());
      failed++;
      break;
    }
    uint32_t n = ops.write(src, a.size, f);
    if (n != a.size) {
      printk(prf ? "[FAILED]wrote %d bytes to '%s'" : "wrote %d bytes to '%s'", int(n), path);
      bad = true;
      // Only the library's run stops here. Through the file API the short file is still read back
      // and compared, which shows how many bytes are wrong.
      stop = prf;
    }
    if (ops.close(f) < 0) {
      printk("fclose failed (%d)", pf_errnum());
      bad = true;
      stop = stop || prf;
    }
    if (!stop) {
      // The buffer still holds the previous file's data. Clearing it keeps old bytes from passing
      // as freshly read ones after a short read.
      memset(rd.p, 0, a.size);
      f = ops.open(path, "r");
      if (!f) {
        printk("fopen '%s' failed (%d)", path, pf_errnum());
        failed++;
        break;
      }
      n = ops.read(rd.p, a.size, f);
      if (n != a.size) {
        printk(prf ? "[FAILED]read %d bytes to '%s'" : "read %d bytes to '%s'", int(n), path);
        bad = true;
        stop = prf;
      }
      if (ops.close(f) < 0) {
        printk("fclose failed (%d)", pf_errnum());
        bad = true;
        stop = stop || prf;
      }
      // Compares the full size even after a short read, so the bytes that never arrived are mostly
      // counted as errors.
      uint32_t d = diff_count(rd.p, src, a.size);
      if (d) {
        printk("len=0x%x, err_cnt=0x%x", unsigned(a.size), unsigned(d));
        printk("write random pattern and verify failbyte counts (%d)", int(d));
        bad = true;
      } else if (!bad) {
        printk("write random pattern and verify ok");
      }
    }
    // A file counts once, however many of its steps went wrong.
    if (bad) failed++;
    if (!a.keep) ops.remove(path);
    if (a.delay_ms) dly_tsk(a.delay_ms);
  }
  if (failed)
    quvsh_printf(env, "%d files with random pattern tested are failed\n", int(failed));
  else
    quvsh_printf(env, "test_%s_randvrfy is successful\n", ops.name);
  return failed ? -1 : 0;
}

void prf_randvrfy_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [slot] [size] [all|times] [delay] [keep]\n", name);
}
void ffs_randvrfy_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [slot] [all|times] [delay] [keep]\n", name);
}

// The size comes before the count here, so the count, delay and "keep" words sit one place later
// than in cmd_fioffs_randvrfy.
int cmd_fioprf_randvrfy(quvsh_env* env, int argc, char** argv) {
  int slot = 0;
  if (int r = open_args(env, argc, argv, 2, 6, prf_randvrfy_usage, &slot)) return r;
  randvrfy_args a{};
  if (!number_arg(argc, argv, 2, 0, &a.size) || !randvrfy_count_args(argc, argv, 3, &a)) {
    prf_randvrfy_usage(env, argv[0]);
    return -1;
  }
  // "keep" is recognised only in this position, so a count and a delay have to be given before it.
  a.keep = argc > 5 && !strcmp(argv[5], "keep");
  // A size that is absent or 0 becomes 512 KB; randvrfy divides by the size and needs it to be
  // nonzero.
  if (!a.size) a.size = RANDVRFY_SIZE;
  int r = 0;
  if (slot_allowed(slot)) r = randvrfy(env, PRF_OPS, slot, a);
  quvsh_printf(env, "test_fioprf_randvrfy completed!\n");
  return r;
}

int cmd_fioffs_randvrfy(quvsh_env* env, int argc, char** argv) {
  int slot = 0;
  if (int r = open_args(env, argc, argv, 2, 5, ffs_randvrfy_usage, &slot)) return r;
  randvrfy_args a{};
  if (!randvrfy_count_args(argc, argv, 2, &a)) {
    ffs_randvrfy_usage(env, argv[0]);
    return -1;
  }
  // The size is fixed for the file API, as this command has no word for it.
  a.size = RANDVRFY_SIZE;
  a.keep = argc > 4 && !strcmp(argv[4], "keep");
  int r = 0;
  if (slot_allowed(slot)) r = randvrfy(env, FFS_OPS, slot, a);
  quvsh_printf(env, "test_fioffs_randvrfy completed!\n");
  return r;
}

// ---- large-file verification ----

void lgfvrfy_usage(quvsh_env* env, const char* name) { quvsh_printf(env, "Usage: %s [slot] [bs] [fs]\n", name); }

// Writes one random block over and over into a single file, then reads the file back and compares
// each block with the one in memory. Since every block holds the same bytes, two buffers of one
// block are enough for a file of any length. The file stays on the card afterwards.
bool lgfvrfy(quvsh_env* env, int slot, uint32_t bs, uint64_t fs) {
  buffer wr(bs), rd(bs);
  if (!wr.p || !rd.p) {
    quvsh_printf(env, "out of memory!\n");
    return false;
  }
  make_test_dir(PRF_OPS, slot);
  if (!fs) {
    PF_DEV_INF dev{};
    // The directory was made before this count, so a cluster it took is already missing from the
    // free space.
    int r = free_bytes(PRF_OPS, slot, &fs, &dev);
    if (r < 0) {
      quvsh_printf(env, "getdev error (%d)\n", r);
      return false;
    }
  }
  // A block larger than the file is cut to the file's size, which also leaves block at 0 when
  // there is no free space; the check below then guards the division.
  uint32_t block = uint32_t(fs < bs ? fs : bs);
  if (!block) {
    quvsh_printf(env, "no free space\n");
    return false;
  }
  fill_random(wr.p, block);
  // Only whole blocks are written: a size of 1000000 with blocks of 300000 gives 3 blocks, or
  // 900000 bytes. The line printed next shows the rounded size.
  uint64_t blocks = fs / block;
  quvsh_printf(env, "bs: 0x%x    fs: 0x%llx\n", unsigned(block), (unsigned long long)(block * blocks));
  quvsh_printf(env, "Start to write large file\n");
  char path[PATH_LEN];
  snprintf(path, sizeof path, "%c:\\test\\test_lgfvrfy.bin", letter(slot));
  PF_FILE* f = ff_pf_fopen(path, "w");
  if (!f) {
    quvsh_printf(env, "fopen '%s' failed (%d)\n", path, pf_errnum());
    return false;
  }
  bool ok = true;
  for (uint64_t i = 0; i < blocks; i++) {
    uint32_t n = pf_fwrite(wr.p, 1, block, f);
    if (n != block) {
      quvsh_printf(env, "wrote %d bytes but return %d bytes\n", int(block), int(n));
      ok = false;
      break;
    }
    quvsh_printf(env, ".");
  }
  quvsh_printf(env, "\n");
  if (ff_pf_fclose(f) < 0) {
    quvsh_printf(env, "fclose failed (%d)\n", pf_errnum());
    ok = false;
  }
  // A file that was not written in full is not read back.
  if (!ok) return false;
  quvsh_printf(env, "Start to read large file\n");
  f = ff_pf_fopen(path, "r");
  if (!f) {
    quvsh_printf(env, "fopen '%s' failed (%d)\n", path, pf_errnum());
    return false;
  }
  for (uint64_t i = 0; i < blocks; i++) {
    uint32_t n = pf_fread(rd.p, 1, block, f);
    if (n != block) {
      quvsh_printf(env, "read %d bytes but return %d bytes\n", int(block), int(n));
      ok = false;
      break;
    }
    // Reached only after a full read, so nothing left over from the block before takes part.
    if (memcmp(rd.p, wr.p, block) != 0) {
      quvsh_printf(env, "write random pattern and verify fail\n");
      ok = false;
      break;
    }
    quvsh_printf(env, ".");
  }
  quvsh_printf(env, "\n");
  if (ff_pf_fclose(f) < 0) {
    quvsh_printf(env, "fclose failed (%d)\n", pf_errnum());
    ok = false;
  }
  return ok;
}

int cmd_fioprf_lgfvrfy(quvsh_env* env, int argc, char** argv) {
  int slot = 0;
  // Both sizes are required, because no default is offered for a command that can fill the card.
  if (int r = open_args(env, argc, argv, 4, 4, lgfvrfy_usage, &slot)) return r;
  if (!slot_allowed(slot)) return 0;
  // A file size of 0 means the whole free space: a mistyped one must not fill the card.
  uint32_t bs = 0, fs = 0;
  if (str_to_u32_whole(argv[2], &bs) < 0 || !bs || str_to_u32_whole(argv[3], &fs) < 0) {
    lgfvrfy_usage(env, argv[0]);
    return -1;
  }
  bool ok = lgfvrfy(env, slot, bs, fs);
  quvsh_printf(env, ok ? "test_fioprf_lgfvrfy succeed\n" : "test_fioprf_lgfvrfy fail\n");
  return ok ? 0 : -1;
}

// ---- UTF-16 names ----

constexpr char16_t UC_DIR[] = u"UNICODE";
// The units above 0xff have no 8-bit form; ff_utf16_to_8bit would turn each into '_'. The name
// survives only if the whole path is handled as UTF-16.
constexpr char16_t UC_MIXED[] = {u'A', 0x7f8e, u'B', 0x570b, u'C', 0x65b0, u'D', 0x5dde, u'E', u'F', 0};
constexpr char16_t UC_FILE[] = u"NEWFILE.TXT";
// Starts with the byte order mark and has no terminator, so it must be written by its size and not
// as a string.
constexpr char16_t UC_TEXT[] = {0xfeff, 0x9019, 0x500b, 0x6587, 0x5b57, 0x6a94, 0x662f, u'U', u'N', u'I', u'C', u'O',
                                u'D',   u'E',   u'\r',  u'\n',  u'T',   u'h',   u'i',   u's', u' ', u'f', u'i', u'l',
                                u'e',   u' ',   u'i',   u's',   u' ',   u'U',   u'N',   u'I', u'C', u'O', u'D', u'E'};
// 36 units of 2 bytes. A terminator added by mistake would make it 74 and stop the build.
static_assert(sizeof UC_TEXT == 72);

// The bound of 257 units is the 514 bytes of the name field, so the loop ends even without a
// terminator. The low byte is printed first: 'A' appears as 0x41 0x00.
void print_name_bytes(quvsh_env* env, const char* label, const uint8_t* name) {
  quvsh_printf(env, "%s", label);
  const char16_t* w = reinterpret_cast<const char16_t*>(name);
  for (size_t i = 0; i < 257 && w[i]; i++)
    quvsh_printf(env, "0x%02x 0x%02x ", unsigned(w[i] & 0xff), unsigned(w[i] >> 8));
  quvsh_printf(env, "\n");
}

// The calling task must already be set to UTF-16 names, since every path here is char16_t text.
// The relative names depend on the two directory changes, which is why a failure of either ends
// the test.
int uc_steps(quvsh_env* env, int slot) {
  char16_t root[] = {char16_t(letter(slot)), u':', u'\\', 0};
  if (ff_chdir(root) < 0) {
    quvsh_printf(env, "ff_chdir failed!\n");
    return -1;
  }
  // It may exist from an earlier run, so the directory change that follows decides whether it is
  // usable.
  ff_mkdir(UC_DIR);
  if (ff_chdir(UC_DIR) < 0) {
    quvsh_printf(env, "ff_chdir failed!\n");
    return -1;
  }
  if (ff_mkdir(UC_MIXED) < 0) {
    // A failed mkdir is accepted if the name can be looked up, as it can on a second run.
    FF_STAT st;
    if (ff_fstat(UC_MIXED, &st) < 0) {
      quvsh_printf(env, "ff_mkdir failed!\n");
      return -1;
    }
  }
  FF_FILE* f = ff_fopen(UC_FILE, u"w");
  if (!f) {
    quvsh_printf(env, "ff_fopen failed!\n");
  } else {
    if (ff_fwrite(UC_TEXT, 1, sizeof UC_TEXT, f) != int64_t(sizeof UC_TEXT)) quvsh_printf(env, "ff_fwrite failed!\n");
    ff_fclose(f);
  }
  FF_DTA dta;
  for (int r =
           ff_fsfirst(u"*.*", FF_ATTR_DIR | FF_ATTR_HIDDEN | FF_ATTR_SYSTEM | FF_ATTR_RDONLY | FF_ATTR_ARCHIVE, &dta);
       r == 0; r = ff_fsnext(&dta)) {
    if (dta.attr & FF_ATTR_VOLUME) continue;
    print_name_bytes(env, "FileName: ", dta.short_name);
    print_name_bytes(env, "LongName: ", dta.long_name);
  }
  return 0;
}

void uc_usage(quvsh_env* env, const char* name) { quvsh_printf(env, "Usage: %s [slot]\n", name); }

int cmd_fioffs_uc(quvsh_env* env, int argc, char** argv) {
  int slot = 0;
  if (int r = open_args(env, argc, argv, 2, 2, uc_usage, &slot)) return r;
  quvsh_printf(env, "ffs unicode testing:\n");
  if (ff_set_my_unicode(1) < 0) quvsh_printf(env, "set to unicode failed!\n");
  int r = uc_steps(env, slot);
  // Done whether or not the steps passed: the other commands hand char paths to the file API,
  // which would read them as UTF-16 if the task kept this mode.
  if (ff_set_my_unicode(0) < 0) quvsh_printf(env, "set to ascii failed!\n");
  return r;
}

// ---- slow-write detection ----

volatile bool g_key;
// Any key but Ctrl-C, which is the shell's: it stops the run as it stops any other command (the key
// ending the run would take it from the shell, and a loop running the check would go on).
constexpr uint8_t CTRL_C = 0x03;
// Called for bytes received on the port. It only sets the flag; the write loop looks at it between
// blocks and does the closing itself.
void key_pressed(uint8_t byte) {
  if (byte != CTRL_C) g_key = true;
}

// run counts the slow samples in a row up to now and longest is the highest value it reached;
// events counts all slow samples. max and min mean nothing until samples is above 0.
struct low_spd_state {
  uint32_t samples = 0, events = 0, run = 0, longest = 0;
  double max = 0, min = 0;
};

void low_spd_sample(quvsh_env* env, low_spd_state& s, uint64_t bytes, uint32_t ms, uint32_t at, uint32_t lim) {
  double r = rate(bytes, ms);
  quvsh_printf(env, "%lu,%f\r\n", (unsigned long)at, r);
  // The first sample sets both ends, otherwise the initial 0 would remain the minimum for good.
  if (s.samples++ == 0) s.max = s.min = r;
  if (r > s.max) s.max = r;
  if (r < s.min) s.min = r;
  // A rate equal to the limit is not slow. With a limit of 20, the rates 25, 18, 15, 30, 10 give 3
  // events and a longest run of 2.
  if (r < lim) {
    s.events++;
    s.run++;
    if (s.run > s.longest) s.longest = s.run;
    quvsh_printf(env, "\n\r--[%d]low speed (%d times)! rate: %f Mbit/sec--\n\r", int(s.events), int(s.run), r);
  } else {
    s.run = 0;
  }
}

void low_spd_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [slot] [bs] [ms] [lim] [phy]\n", name);
}

// Writes block after block until a key is pressed, the room runs out or a write fails, and samples
// the rate on the way. The target is a series of files, or with "phy" the sectors of the card
// itself. The loop is left only by its condition or by break, so the file is closed and the
// callback removed in each case.
int cmd_chk_low_spd(quvsh_env* env, int argc, char** argv) {
  int slot = 0;
  if (int r = open_args(env, argc, argv, 2, 6, low_spd_usage, &slot)) return r;
  uint32_t bs = 0, interval = 0, lim = 0;
  bool numbers = number_arg(argc, argv, 2, LOW_SPD_BS, &bs) && number_arg(argc, argv, 3, 0, &interval) &&
                 number_arg(argc, argv, 4, LOW_SPD_LIMIT, &lim);
  bool phy = argc > 5 && !strcmp(argv[5], "phy");
  // Raw writes go by whole sectors, so the size is rounded up: 1000 becomes 1024. A size of 0
  // stays 0 and is refused below.
  if (phy) bs = (bs + 511) / 512 * 512;
  if (!numbers || !bs) {
    low_spd_usage(env, argv[0]);
    return -1;
  }
  buffer data(bs);
  if (!data.p) {
    quvsh_printf(env, "out of memory!\n");
    return -1;
  }
  quvsh_printf(env,
               "\r\n------- start file write -------\r\nbs = %d, time interval = %d ms, limit = %d Mbit/sec\r\n"
               "press any key to stop...\r\n",
               int(bs), int(interval), int(lim));
  // Cleared before the callback is added, so a key from an earlier run does not end this one at
  // once.
  g_key = false;
  // A run stopped with Ctrl-C ran no more of its code and left its callback behind: never hold two,
  // or stopped runs fill the port's table and other commands' key watches find no room.
  uart_remove_rx_callback(0, key_pressed);
  uart_add_rx_callback(0, key_pressed);
  low_spd_state s;
  scardmgr_status st{};
  scardmgr_get_status(slot, &st);
  // Bytes still to be written: the whole card for raw writes, the free space for files. It stays 0
  // when the free space cannot be read, and the loop then does not start.
  uint64_t left = 0;
  PF_DEV_INF dev{};
  if (phy)
    left = uint64_t(st.total_sectors) * 512;
  else if (free_bytes(FFS_OPS, slot, &left, &dev) < 0)
    left = 0;
  int fileno = 0;
  char path[PATH_LEN];
  FF_FILE* f = nullptr;
  uint64_t in_file = 0, sector = 0, since_bytes = 0;
  uint32_t start = now_ms(), since = start;
  int r = 0;
  while (!g_key && left >= bs) {
    // A new file is begun for the first block and whenever the next block would pass the FAT
    // limit. With 0x20000-byte blocks, 32767 of them reach 0xfffe0000; one more would make
    // 0x100000000, so it goes to the next file.
    if (!phy && (!f || in_file + bs > FAT_FILE_LIMIT)) {
      if (f) {
        quvsh_printf(env, "\n\r--over 4GB limit, write to the other file--\n\r");
        if (ff_fclose(f) < 0) quvsh_printf(env, "fclose failed (%d)\n", pf_errnum());
      }
      snprintf(path, sizeof path, "%c:\\test%d.bin", letter(slot), fileno++);
      f = ff_fopen(path, "w");
      in_file = 0;
      // f is null on this way out, so the close after the loop is skipped.
      if (!f) {
        quvsh_printf(env, "'%s' %s!\r\n", path, quvsh_file_strerror());
        r = -1;
        break;
      }
    }
    bool ok;
    if (phy) {
      // Raw writing starts at sector 0 and goes upwards, over whatever file system the card holds.
      ok = scardmgr_write_sectors(slot, data.p, uint32_t(sector), bs / 512) >= 0;
      sector += bs / 512;
    } else {
      ok = ff_fwrite(data.p, 1, bs, f) == int64_t(bs);
      in_file += bs;
    }
    if (!ok) {
      quvsh_printf(env, "[FAILED]%s!\r\n", phy ? "write sectors" : quvsh_file_strerror());
      r = -1;
      break;
    }
    left -= bs;
    since_bytes += bs;
    uint32_t now = now_ms(), ms = now - since;
    // A rate needs a nonzero time. With an interval of 0, each block that took at least 1 ms is a
    // sample, and faster ones are added up until the clock moves.
    if (ms && ms >= interval) {
      low_spd_sample(env, s, since_bytes, ms, now - start, lim);
      // The next interval starts at the time already read, so what printing the sample costs is
      // charged to the next one.
      since = now;
      since_bytes = 0;
    }
  }
  if (f && ff_fclose(f) < 0) quvsh_printf(env, "fclose failed (%d)\n", pf_errnum());
  uart_remove_rx_callback(0, key_pressed);
  if (g_key) quvsh_console_key_taken(env);   // the key that stopped the run is not the shell's
  quvsh_printf(env,
               "\r\n\ntotal calc %d times\r\nlow speed %d times\r\nmax access speed is %f Mbit/sec\r\n"
               "min access speed is %f Mbit/sec\r\nmax consecutive number is %d times\r\n\n",
               int(s.samples), int(s.events), s.max, s.min, int(s.longest));
  return r;
}

// ---- fast free-cluster count ----

constexpr uint32_t ECN_MIN_MB = 2048;
constexpr uint32_t ECN_FILES = 16;
constexpr uint32_t ECN_BLOCKS = 16;
constexpr uint32_t ECN_UNIT = 512 * 1024;
constexpr uint32_t ECN_SMALL_BLOCK = 128 * 1024;
// The sizes in GB that the command accepts as a number; others end it quietly with 0.
constexpr uint32_t ECN_MIN_GB = 3, ECN_MAX_GB = 32;
constexpr uint32_t ECN_SOURCE = 0xc0000000u;   // the blocks are whatever DRAM holds from its start
// In sectors of 512 bytes.
constexpr uint32_t SECTORS_PER_MB = 2048;

// Gives the formatter its way to the card: ctx points to the slot number, and the result is
// reduced to 0 or -1.
int ecn_writer(void* ctx, const uint8_t* buf, uint32_t first, uint32_t count) {
  return scardmgr_write_sectors(*static_cast<int*>(ctx), buf, first, count) < 0 ? -1 : 0;
}

// Run before each of the two counts, so that both start from a newly mounted drive.
bool ecn_remount(quvsh_env* env, int slot) {
  scardmgr_umount(slot);
  if (scardmgr_mount(slot) < 0) {
    quvsh_printf(env, "pf_mount fail on %c\n", letter(slot));
    return false;
  }
  return true;
}

bool ecn_format(quvsh_env* env, int slot, uint32_t mb) {
  quvsh_printf(env, "format to %d mb\n", int(mb));
  // The formatter writes sectors directly, so the drive is taken off the file system first and
  // mounted again only when the format has succeeded.
  scardmgr_umount(slot);
  int ctx = slot;
  fat_writer w{ecn_writer, &ctx};
  uint16_t device = slot == 11 ? 9 : 3;
  // The writer refers to ctx on this stack frame, which is enough because it is used during this
  // call. For 32 GB, 32768 * 2048 gives 67108864 sectors, well within 32 bits.
  if (sdprf_format_medium(mb * SECTORS_PER_MB, "", device, &w) < 0) {
    quvsh_printf(env, "format to %d mb failed\n", int(mb));
    return false;
  }
  return ecn_remount(env, slot);
}

// One pass: 16 files of 16 blocks of random sizes, then the library's free count against ours.
bool ecn_pass(quvsh_env* env, int slot) {
  quvsh_printf(env, "%d files to be tested\n\n", int(ECN_FILES));
  const uint8_t* source = static_cast<const uint8_t*>(dram_ptr(ECN_SOURCE));
  char path[PATH_LEN];
  for (uint32_t i = 0; i < ECN_FILES; i++) {
    snprintf(path, sizeof path, "%c:\\test%d.bin", letter(slot), int(i));
    quvsh_printf(env, "write to file---%s\n", path);
    PF_FILE* f = ff_pf_fopen(path, "w");
    if (!f) {
      quvsh_printf(env, "fopen fail\n");
      return false;
    }
    uint64_t total = 0;
    for (uint32_t b = 0; b < ECN_BLOCKS; b++) {
      // Gives 0 to 7.5 MB in steps of 512 KB, and 0 is replaced by 128 KB. All 256 blocks together
      // come to at most 1920 MB, below the 2048 MB the command asks of a card.
      uint32_t n = uint32_t(rand() & 0xf) * ECN_UNIT;
      if (!n) n = ECN_SMALL_BLOCK;
      if (pf_fwrite(source, 1, n, f) != n) {
        quvsh_printf(env, "prf2 write fail\n");
        ff_pf_fclose(f);
        return false;
      }
      total += n;
    }
    quvsh_printf(env, "write block size %llu Byte\n", (unsigned long long)total);
    ff_pf_fclose(f);
  }
  if (!ecn_remount(env, slot)) return false;
  // Turns the fast mode off so that the first figure is the library's own count; otherwise the two
  // might come from the same method.
  prf2_set_fast_free(0);
  uint32_t start = now_ms();
  int pf2 = scardmgr_count_free_clusters(slot);
  quvsh_printf(env, "PrFile2 %d ms\n", int(now_ms() - start));
  if (!ecn_remount(env, slot)) return false;
  start = now_ms();
  // Counts the same unchanged card, so the result has to equal the library's exactly.
  int quvo = fat_count_free(slot, 0);
  quvsh_printf(env, "QUVO %d ms\n", int(now_ms() - start));
  if (pf2 == quvo) {
    quvsh_printf(env, "empty clusters: %d..........ok\n\n", pf2);
    return true;
  }
  quvsh_printf(env, "Fail!!\n");
  quvsh_printf(env, "empty clusters :\nFrom PF2: %d\nFrom QUVO: \t%d\n", pf2, quvo);
  return false;
}

void ecn_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [slot]\nUsage: %s [slot] [size(GB)]\nUsage: %s [status]\nUsage: %s [on|off]\n", name,
               name, name, name);
}

// Handles "status", "on" and "off" first, as they need no card. Otherwise the first word is a
// slot, and a size after it means that the card is formatted before the test, which destroys its
// contents.
int cmd_fast_ecn(quvsh_env* env, int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    ecn_usage(env, argv[0]);
    return -1;
  }
  if (argc == 2 && !strcmp(argv[1], "status")) {
    quvsh_printf(env, "fast_ecn mode = %d\n", prf2_get_fast_free());
    return 0;
  }
  if (argc == 2 && (!strcmp(argv[1], "on") || !strcmp(argv[1], "off"))) {
    bool on = !strcmp(argv[1], "on");
    prf2_set_fast_free(on);
    quvsh_printf(env, on ? "fast_ecn mode turns on\n" : "fast_ecn mode turns off\n");
    return 0;
  }
  int slot = argv[1][0] && !argv[1][1] ? slot_of_drive_letter(argv[1][0]) : -1;
  if (slot < 0) {
    ecn_usage(env, argv[0]);
    return -2;
  }
  // The sizes of the passes, in GB (0: the card as it stands).
  uint32_t sizes[4] = {0};
  int passes = 1;
  if (argc == 3) {
    if (!strcmp(argv[2], "all")) {
      passes = 4;
      // Gives 4, 8, 16 and 32 GB.
      for (int i = 0; i < 4; i++) sizes[i] = 4u << i;
    } else {
      if (str_to_u32_whole(argv[2], &sizes[0]) < 0) {
        ecn_usage(env, argv[0]);
        return -1;
      }
      if (sizes[0] < ECN_MIN_GB || sizes[0] > ECN_MAX_GB) return 0;
    }
  }
  scardmgr_status st{};
  // A missing medium or a failed query counts as 0 MB and is turned away by the size check.
  uint32_t card_mb = scardmgr_get_status(slot, &st) == 0 && st.present ? st.total_sectors / SECTORS_PER_MB : 0;
  if (card_mb < ECN_MIN_MB) {
    quvsh_printf(env, "Fast ecn only used on FAT32 storage over 2GB\n");
  } else {
    for (int i = 0; i < passes; i++) {
      uint32_t mb = sizes[i] ? sizes[i] * 1024 : 0;
      bool last = false;
      // A size the card cannot hold is cut to the whole card and ends the series. On a card of
      // 7600 MB, "all" runs 4096 MB and then 7600 MB, and 16 and 32 GB are left out.
      if (mb && mb >= card_mb) {
        mb = card_mb;
        last = true;
      }
      // Without a size nothing is formatted, and the files are added to what the card already
      // holds.
      if (mb && !ecn_format(env, slot, mb)) break;
      if (!ecn_pass(env, slot) || last) break;
    }
  }
  quvsh_printf(env, "test_fast_ecn completed!\n");
  return 0;
}

// A word after the shell's 't' and the function that runs it.
struct tcmd {
  const char* name;
  quvsh_handler handler;
};

// The storage test sub-commands, in their registration order.
const tcmd TCMDS[] = {
    {"flash", nand_tcmd_flash},
    {"flash_op", nand_tcmd_flash_op},
    {"sd", sd_tcmd},
    {"fioprf_thruput", cmd_fioprf_thruput},
    {"fioprf_randvrfy", cmd_fioprf_randvrfy},
    {"fioprf_lgfvrfy", cmd_fioprf_lgfvrfy},
    {"fioffs_randvrfy", cmd_fioffs_randvrfy},
    {"fioffs_uc", cmd_fioffs_uc},
    {"fioffs_thruput", cmd_fioffs_thruput},
    {"chk_low_spd", cmd_chk_low_spd},
    {"fast_ecn", cmd_fast_ecn},
};

}   // namespace

// Adds the whole table to the shell's registry, including the flash and sd handlers that other
// sources provide. A new command needs only a line in TCMDS.
void storage_tcmds_init() {
  for (const tcmd& c : TCMDS) quvsh_t_cmd_add(c.name, c.handler);
}

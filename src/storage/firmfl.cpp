// The firmware update from a card file, in three stages: the pre-process saves the objects of both data
// instances into nvd_0.bin and nvd_1.bin beside the firmware file; the programmer writes the images
// (after checking the whole file, so a bad file changes nothing); the post-process lays the translation
// layer out as the file declares, erases and formats what moved, and restores the saved objects. The
// update accepts an image on its crc32 alone: nothing here checks a signature.
#include "src/storage/firmfl.h"

#include <cstdio>
#include <cstring>

#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/nvd/nvd.h"
#include "src/storage/task_bufs.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

const char* const STAGE_PRE = "firmware program pre-process";
const char* const STAGE_POST = "firmware program post-process";
// Indexed by translation-layer partition number, like `lay[]` and `dev->layout.part[]` in the
// post-process, so the order must follow that numbering. The names go into messages only.
const char* const MP_NAMES[fwfmt::NFTL_COUNT] = {"mp-pref", "mp-calib", "mp-raw", "mp-stg", "mp-stg2"};
// Where the object data starts in a backup file; the 184-byte context sits in front of it. Writer,
// loader and restore all use this offset, so a change makes existing backup files fail the length
// test.
constexpr uint32_t BACKUP_DATA = 512;

// "d:\fw.bin" gives 'd'. A path without a drive takes the first character of the current
// directory, or 'a' when there is none.
char drive_of(const char* path) {
  if (path[0] && path[1] == ':') return path[0];
  const char* cwd = static_cast<const char*>(ff_get_cwd(ff_get_current_drive()));
  return cwd && cwd[0] ? cwd[0] : 'a';
}

// The context for a path: cleared, the path copied. False (with the message) for a path that does not
// fit the context's field with its terminator: the backup files would name another file.
bool ctx_for(const char* path, firmfl_ctx* ctx) {
  // The clearing matters later: an empty `rec.file` tells remove_backups that there is no file to
  // remove.
  memset(ctx, 0, sizeof *ctx);
  if (strlen(path) >= FIRMFL_PATH_MAX) {
    printk("firmware path too long: %s", path);
    return false;
  }
  memcpy(ctx->path, path, strlen(path) + 1);
  return true;
}

bool file_exists(const char* path) {
  FF_STAT st;
  int r = ff_fstat(path, &st);
  if (r != 0) printk("can't stat firmware file(%s)", path);
  return r == 0;
}

// The sizes come from the dump first, so offsets, total and largest are known before an object is
// loaded. The objects are then written behind the reserved front, and the context goes into that
// front last.
int backup_one(int inst, firmfl_ctx* ctx) {
  firmfl_backup_rec& rec = ctx->rec[inst];
  nvd_summary sum;
  if (nvd_obj_dump(inst, &sum) != 0) return FIRMFL_ERR_BACKUP;
  rec = firmfl_backup_rec{};
  rec.slots = sum.max_objects;
  for (int i = 0; i < NVD_MAX_OBJECTS; i++) {
    // Offsets count from BACKUP_DATA, not from the start of the file. Sizes 100, 0, 40 give
    // offsets 0, 100, 100, a total of 140 and a largest of 100.
    rec.offset[i] = rec.total;
    rec.size[i] = sum.obj[i].size;
    rec.total += sum.obj[i].size;
    if (sum.obj[i].size > rec.largest) rec.largest = sum.obj[i].size;
  }
  char d = drive_of(ctx->path);
  snprintf(rec.file, sizeof rec.file, "%c:\\nvd_%c.bin", d, char('0' + inst));
  FF_DEVINF dev;
  if (ff_getdev(d, &dev) != 0) {
    printk("ff_getdev failed");
    return FIRMFL_ERR_BACKUP;
  }
  if (uint64_t(rec.total) > dev.ecl * dev.spc * dev.bps) {
    printk("not enough space in %c to backup pref and calib data", d);
    return FIRMFL_ERR_BACKUP;
  }
  // One buffer sized for the largest object serves them all in turn. With no data at all `largest`
  // is 0 and a null buffer is accepted, since the loop below then skips each object.
  ff_task_buf buf(rec.largest, 32);
  if (rec.largest && !buf.p) return FIRMFL_ERR_BACKUP;
  // Opening for writing empties an older backup of the same name, so the space and memory checks
  // come before it.
  FF_FILE* f = ff_fopen(rec.file, "w");
  if (!f) {
    printk("fopen '%s' failed", rec.file);
    return FIRMFL_ERR_BACKUP;
  }
  int r = ff_fseek(f, BACKUP_DATA, 0) == 0 ? 0 : FIRMFL_ERR_BACKUP;
  for (int i = 0; r == 0 && i < NVD_MAX_OBJECTS; i++) {
    if (rec.size[i] == 0) continue;
    if (nvd_obj_load(inst, i, buf.p, rec.size[i]) != 0) {
      r = FIRMFL_ERR_BACKUP;
      break;
    }
    printk("%s object %d load", nvd_name(inst), i);
    rec.saved++;
    int64_t w = ff_fwrite(buf.p, 1, rec.size[i], f);
    if (w != int64_t(rec.size[i])) {
      printk("ff_fwrite only (%d) but should be (%d)", int(w), int(rec.size[i]));
      r = FIRMFL_ERR_BACKUP;
    }
  }
  if (r == 0 && ff_fseek(f, 0, 0) != 0) r = FIRMFL_ERR_POST;
  // Written after the objects because `rec.saved` is final only now. The first instance's file is
  // written before the second is examined, so it holds no usable record for the second; the loader
  // therefore takes only its own instance's record from each file.
  if (r == 0) {
    int64_t w = ff_fwrite(ctx, 1, sizeof *ctx, f);
    if (w != int64_t(sizeof *ctx)) {
      printk("ff_fwrite only (%d) but should be (%d)", int(w), int(sizeof *ctx));
      r = FIRMFL_ERR_BACKUP;
    }
  }
  if (ff_fclose(f) != 0) printk("fclose failed");
  if (r != 0)
    printk("%s backup failed", nvd_name(inst));
  else if (rec.saved)
    printk("%s backup success", nvd_name(inst));
  else
    printk("%s no object load", nvd_name(inst));
  return r;
}

bool read_header(FF_FILE* file, uint8_t* hdr) {
  return ff_fseek(file, 0, 0) == 0 && ff_fread(hdr, 1, fwfmt::FILE_HDR_SIZE, file) == int64_t(fwfmt::FILE_HDR_SIZE);
}

void remove_backups(const firmfl_ctx* ctx) {
  for (const firmfl_backup_rec& rec : ctx->rec)
    if (rec.file[0] && ff_remove(rec.file) != 0) printk("remove %s failed", rec.file);
}

// The open file is handed over through `out` even when programming fails, and the caller must
// close it. If the open itself fails, `out` is left alone, so callers preset their pointer to null
// and test it.
int open_and_program(const char* path, fwprog_progress cb, void* arg, FF_FILE** out) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("%s: fopen failed", path);
    return -1;
  }
  FF_STAT st;
  int r = ff_fstat(path, &st);
  if (r == 0) r = fwprog_program_file(f, st.size, 0, cb, arg);
  if (r != 0) printk("%s: firmware program failed", path);
  *out = f;
  return r;
}

int close_file(FF_FILE* f, const char* path) {
  if (ff_fclose(f) != 0) {
    printk("%s: fclose failed", path);
    return -1;
  }
  return 0;
}

// A backup record from a card file: the restore sizes its buffer by `largest` and reads each object's
// own size into it from the object's place in the data area, so every size must fit `largest`, the
// sizes must add up to the total at the offsets the backup gave them, and the record must name the file
// it came from (the post-process removes the file it names).
bool backup_rec_sound(const firmfl_backup_rec& rec, const char* name) {
  // 64 bits wide so that large sizes cannot wrap: two of 0x80000000 add up to 0x100000000, not to
  // a total of 0.
  uint64_t sum = 0;
  for (int i = 0; i < NVD_MAX_OBJECTS; i++) {
    // Before its own size is added, `sum` is the offset this object must have, so gaps and
    // overlaps are both refused.
    if (rec.offset[i] != sum || rec.size[i] > rec.largest) return false;
    sum += rec.size[i];
  }
  // Holding `largest` to the total also bounds the restore's buffer by the file's length, which
  // the callers compare with the total.
  return sum == rec.total && rec.largest <= rec.total && strncmp(rec.file, name, sizeof rec.file) == 0;
}

}   // namespace

int firmfl_load_backup(const char* name, int inst, firmfl_ctx* ctx) {
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) {
    printk("%s: fopen failed", name);
    return -1;
  }
  // Read into a local copy so that `ctx` stays unchanged on each failure path.
  firmfl_ctx saved;
  int64_t got = ff_fread(&saved, 1, sizeof saved, f);
  if (ff_fclose(f) != 0) printk("%s: fclose failed", name);
  if (got != int64_t(sizeof saved)) return -1;
  firmfl_backup_rec& rec = saved.rec[inst];
  // The name comes from the file and is later used as a string, so it needs a terminator whatever
  // was read.
  rec.file[sizeof rec.file - 1] = 0;
  FF_STAT st;
  // The length must match exactly: a total of 140 needs a file of 652 bytes. The test against
  // BACKUP_DATA comes before the subtraction, which could otherwise wrap.
  if (!backup_rec_sound(rec, name) || ff_fstat(name, &st) != 0 || st.size < BACKUP_DATA ||
      st.size - BACKUP_DATA != rec.total) {
    printk("%s: backup record damaged", name);
    return FIRMFL_ERR_POST;
  }
  // 40 bytes are everything ahead of `rec`: path 32, changed 5, keep 1, zero 2. Loading the second
  // instance overwrites these again but leaves the first instance's record in place.
  memcpy(ctx, &saved, 40);
  ctx->path[FIRMFL_PATH_MAX - 1] = 0;
  ctx->rec[inst] = rec;
  return 0;
}

// Clears `keep`, so a successful post-process deletes the files made here. The first failure ends
// the loop, and a file already written stays on the card.
int firmfl_backup_nvd(firmfl_ctx* ctx) {
  ctx->keep = 0;
  for (int inst = NVD_PREF; inst <= NVD_CALIB; inst++) {
    int r = backup_one(inst, ctx);
    if (r != 0) return r;
  }
  return 0;
}

// The instance must be initialised again before this is called. Objects are read one after another
// without seeking, which works because the record check proves that they lie back to back.
int firmfl_restore_nvd(int inst, firmfl_ctx* ctx) {
  const firmfl_backup_rec& rec = ctx->rec[inst];
  FF_STAT st;
  // Checked again here because the file may have changed since the record was made or loaded. The
  // record's own name is passed in, so this call tests the sizes and offsets.
  if (!backup_rec_sound(rec, rec.file) || ff_fstat(rec.file, &st) != 0 || st.size < BACKUP_DATA ||
      st.size - BACKUP_DATA != rec.total)
    return FIRMFL_ERR_POST;
  ff_task_buf buf(rec.largest, 32);
  if (rec.largest && !buf.p) return FIRMFL_ERR_POST;
  FF_FILE* f = ff_fopen(rec.file, "r");
  if (!f) {
    printk("fopen '%s' failed", rec.file);
    return FIRMFL_ERR_POST;
  }
  int r = ff_fseek(f, BACKUP_DATA, 0) == 0 ? 0 : FIRMFL_ERR_POST;
  for (int i = 0; r == 0 && i < NVD_MAX_OBJECTS; i++) {
    if (rec.size[i] == 0) continue;
    int64_t got = ff_fread(buf.p, 1, rec.size[i], f);
    if (got != int64_t(rec.size[i])) {
      printk("ff_fread only (%d) but should be (%d)", int(got), int(rec.size[i]));
      r = FIRMFL_ERR_POST;
    } else if (nvd_obj_save(inst, i, buf.p, rec.size[i]) != 0) {
      r = FIRMFL_ERR_POST;
    } else {
      printk("%s object %d save", nvd_name(inst), i);
    }
  }
  if (ff_fclose(f) != 0) printk("fclose failed");
  return r;
}

// The order is essential: compare layouts, take everything down, switch the layout, erase, bring
// partitions and then objects up, restore. The backup files are removed last, so an earlier error
// return leaves them on the card.
int flprog_post_process(FF_FILE* file, firmfl_ctx* ctx) {
  nand_dev* dev = nand_get_dev();
  if (!dev || !nand_media_present()) {
    printk("nand dev/host is NULL");
    return FIRMFL_ERR_POST;
  }
  uint8_t hdr[fwfmt::FILE_HDR_SIZE];
  if (!read_header(file, hdr)) return FIRMFL_ERR_POST;
  fwprog_nftl_part lay[fwfmt::NFTL_COUNT];
  if (fwprog_nftl_layout(hdr, lay) != 0) return FIRMFL_ERR_POST;
  for (int p = 0; p < fwfmt::NFTL_COUNT; p++) {
    const nand_layout_entry& cur = dev->layout.part[p];
    // Must run before `dev->layout` is replaced below. It also overwrites any flags that came from
    // a backup file. A difference in one field, such as 12 blocks instead of 10, marks the
    // partition for erasing.
    ctx->changed[p] = !(cur.first_block == lay[p].first && cur.blocks == lay[p].blocks &&
                        cur.reserve == lay[p].reserve && cur.zones == lay[p].zones && cur.table_chunks == lay[p].flags);
  }
  bool failed = false;
  // A failure does not stop this loop or the next, so each one that fails is logged; the function
  // then returns with the old layout still in force.
  for (int p = 0; p < fwfmt::NFTL_COUNT; p++)
    if (nftl_api_is_init(p) > 0 && nftl_api_deinit(p) != 0) {
      printk("%s nftl_api_deinit fail", MP_NAMES[p]);
      failed = true;
    }
  for (int inst = NVD_PREF; inst <= NVD_CALIB; inst++)
    if (nvd_obj_deinit(inst) != 0) {
      printk("%s nvd_deinit fail", nvd_name(inst));
      failed = true;
    }
  if (failed) return FIRMFL_ERR_POST;
  nand_layout layout{};
  for (int p = 0; p < fwfmt::NFTL_COUNT; p++)
    layout.part[p] = nand_layout_entry{lay[p].first, lay[p].blocks, lay[p].reserve, lay[p].zones, lay[p].flags};
  dev->layout = layout;
  nand_layout_apply(dev, &layout);
  for (int p = 0; p < fwfmt::NFTL_COUNT && !failed; p++) {
    // An unchanged partition keeps its contents, and one declared with no blocks has nothing to
    // erase.
    if (lay[p].blocks == 0 || !ctx->changed[p]) continue;
    printk("%s erase partition!", MP_NAMES[p]);
    if (nftl_api_erase_partition(p, 1) != 0) {
      printk("%s nftl_api_erase_partition fail", MP_NAMES[p]);
      failed = true;
    }
  }
  for (int p = 0; p < fwfmt::NFTL_COUNT && !failed; p++) {
    // Unchanged partitions are initialised too, because all of them were taken down above.
    if (lay[p].blocks == 0) continue;
    if (nftl_api_is_init(p) > 0 && nftl_api_deinit(p) != 0) {
      printk("%s nftl_api_deinit fail", MP_NAMES[p]);
      failed = true;
      break;
    }
    bool storage = p == NAND_PART_STG || p == NAND_PART_STG2;
    // The drive driver mounts its storage partition with the same mode flag; the two must agree.
    if (nftl_api_init(p, storage ? NFTL_MODE_TABLE_AREA : 0) < 0) {
      printk("%s nftl_api_init fail", MP_NAMES[p]);
      failed = true;
      break;
    }
    // The erase removed the file system along with the data, so only changed storage partitions
    // are formatted. A failed format is logged without setting `failed`, and the object restore
    // still runs.
    if (storage && ctx->changed[p]) {
      char d = p == NAND_PART_STG ? 'a' : 'h';
      if (ff_format(d, "") == 0)
        printk("format %c success", d);
      else
        printk("format %c fail in flprog_post_process", d);
    }
  }
  for (int inst = NVD_PREF; inst <= NVD_CALIB && !failed; inst++)
    if (nvd_obj_init(inst) != 0) {
      printk("%s nvd_init fail", nvd_name(inst));
      failed = true;
    }
  if (failed) return FIRMFL_ERR_POST;
  // Maps an object instance to the partition that holds it. If that partition was not erased its
  // objects are still there, and the restore is skipped.
  const int PART_OF_INST[2] = {NAND_PART_PREF, NAND_PART_CALIB};
  for (int inst = NVD_PREF; inst <= NVD_CALIB; inst++) {
    if (!ctx->changed[PART_OF_INST[inst]]) continue;
    if (firmfl_restore_nvd(inst, ctx) != 0) {
      printk("%s restore failed", nvd_name(inst));
      return FIRMFL_ERR_POST;
    }
    printk(ctx->rec[inst].saved ? "%s restore success" : "%s no object save", nvd_name(inst));
  }
  if (!ctx->keep) remove_backups(ctx);
  return 0;
}

int firmfl_post_process(FF_FILE* file, firmfl_ctx* ctx) {
  switch (fwprog_boot_kind()) {
    case BOOT_DEV_NAND: return flprog_post_process(file, ctx);
    default: return -1;
  }
}

// The context is dropped on return. What lasts is the pair of backup files, which
// firmfl_restore_nvd_files reads back.
int firmfl_pre_process(const char* path) {
  firmfl_ctx ctx;
  if (!ctx_for(path, &ctx) || !file_exists(path)) return -1;
  printk("%s", STAGE_PRE);
  int kind = fwprog_boot_kind();
  int r = (kind == BOOT_DEV_NAND || kind == BOOT_DEV_SM) ? firmfl_backup_nvd(&ctx) : -1;
  printk(r == 0 ? "%s success\n" : "%s failure\n", STAGE_PRE);
  return r;
}

int firmfl_program_file(const char* path, uint32_t, fwprog_progress cb, void* arg) {
  firmfl_ctx ctx;
  if (!ctx_for(path, &ctx)) return -1;
  FF_STAT st;
  int r = ff_fstat(path, &st);
  if (r != 0) {
    printk("can't stat firmware file(%s)", path);
    return r;
  }
  printk("%s", STAGE_PRE);
  int kind = fwprog_boot_kind();
  r = (kind == BOOT_DEV_NAND || kind == BOOT_DEV_SM) ? firmfl_backup_nvd(&ctx) : -1;
  printk(r == 0 ? "%s success\n" : "%s failure\n", STAGE_PRE);
  // No image is written unless both instances were saved.
  if (r != 0) return r;
  FF_FILE* f = nullptr;
  r = open_and_program(path, cb, arg, &f);
  if (!f) return r;
  // The post-process is skipped, so layout and objects stay as they were, and the programming
  // error is returned whatever the close gives.
  if (r != 0) {
    close_file(f, path);
    return r;
  }
  printk("%s", STAGE_POST);
  r = firmfl_post_process(f, &ctx);
  printk(r == 0 ? "%s success" : "%s failure", STAGE_POST);
  if (close_file(f, path) != 0) return -1;
  return r;
}

// Makes no backup and runs no post-process, so the translation layer's layout is not adjusted to
// the file.
int firmfl_program_only(const char* path, uint32_t, fwprog_progress cb, void* arg) {
  firmfl_ctx ctx;
  if (!ctx_for(path, &ctx) || !file_exists(path)) return -1;
  FF_FILE* f = nullptr;
  int r = open_and_program(path, cb, arg, &f);
  if (!f) return r;
  int c = close_file(f, path);
  return r != 0 ? r : c;
}

// `path` is the firmware file, needed for the layout in its header; the backups are looked for on
// the same drive.
int firmfl_restore_nvd_files(const char* path) {
  firmfl_ctx ctx;
  if (!ctx_for(path, &ctx) || !file_exists(path)) return -1;
  for (int inst = NVD_PREF; inst <= NVD_CALIB; inst++) {
    char name[16];
    // Must be spelled exactly as backup_one builds it, since the loader compares it with the name
    // in the record. A backup made as b: and read as c: is refused.
    snprintf(name, sizeof name, "%c:\\nvd_%c.bin", drive_of(path), char('0' + inst));
    int r = firmfl_load_backup(name, inst, &ctx);
    if (r != 0) return r;
  }
  // Set after the loads, because each of them copies the file's `keep` over this one. With it set,
  // the backup files survive the restore.
  ctx.keep = 1;
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("%s: fopen failed", path);
    return -1;
  }
  printk("%s", STAGE_POST);
  int r = firmfl_post_process(f, &ctx);
  printk(r == 0 ? "%s success" : "%s failure", STAGE_POST);
  if (close_file(f, path) != 0) return -1;
  return r;
}

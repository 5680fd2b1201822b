// The firmware update from a card file: the non-volatile data objects of "pref" and "calib" saved
// beside the firmware file, the images programmed, then the translation layer brought in line with the
// partition sizes the file declares and the saved objects restored.
#pragma once

#include <cstdint>

#include "src/storage/ff.h"
#include "src/storage/fwprog.h"

constexpr int FIRMFL_PATH_MAX = 32;   // the context's path field, terminator included
constexpr int FIRMFL_ERR_BACKUP = -17;
constexpr int FIRMFL_ERR_POST = -18;

// One instance's backup record (72 bytes of the backup files' context).
struct firmfl_backup_rec {
  uint32_t slots;
  uint32_t saved;
  uint32_t offset[5];
  uint32_t size[5];
  char file[16];
  uint32_t total;
  uint32_t largest;
};
static_assert(sizeof(firmfl_backup_rec) == 72);

// The update context; its first 184 bytes are also the start of each backup file.
struct firmfl_ctx {
  char path[FIRMFL_PATH_MAX];
  uint8_t changed[5];
  uint8_t keep;
  uint8_t zero[2];
  firmfl_backup_rec rec[2];
};
static_assert(sizeof(firmfl_ctx) == 184);

int firmfl_program_file(const char* path, uint32_t unused, fwprog_progress cb, void* arg);
int firmfl_program_only(const char* path, uint32_t unused, fwprog_progress cb, void* arg);
int firmfl_pre_process(const char* path);
int firmfl_restore_nvd_files(const char* path);
// A firmware file at path made from the named partitions on the flash (bst, bld, pri, rmd, rom, dsp):
// 0, or -1 for an unknown name, a damaged or empty partition, an image whose crc32 does not match its
// partition-table entry, or a file error.
int firmfl_generate(int count, const char* const* names, const char* path, fwprog_progress cb, void* arg);
int firmfl_backup_nvd(firmfl_ctx* ctx);
int firmfl_restore_nvd(int instance, firmfl_ctx* ctx);
// Takes instance's record (and the context's path and flags) from the backup file `name` into ctx:
// 0; -1 for a file that cannot be read whole; -18 for a record the restore could not follow (sizes
// past `largest`, not adding up to the total at their offsets, another file's name, a data area of
// another length), ctx unchanged.
int firmfl_load_backup(const char* name, int instance, firmfl_ctx* ctx);
int firmfl_post_process(FF_FILE* file, firmfl_ctx* ctx);
int flprog_post_process(FF_FILE* file, firmfl_ctx* ctx);

// vol, volcfg, ioerr, ramdisk and nanddb: storage maintenance at the console, through the file layer,
// the FAT library's volume configuration, the card manager, the RAM disk and the NAND part table.
#include "quvsh_cmd_storage.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/fat/prfile2.h"
#include "quvsh.h"
#include "quvsh_file.h"
#include "src/storage/ff.h"
#include "src/storage/nand/nand.h"
#include "src/storage/ramdisk.h"
#include "src/storage/scardmgr.h"
#include "src/system/sysutil.h"

namespace {

// The drive of format and ioerr: the last argument of a single character, lower-cased; 0 when none.
char last_single_char(int argc, char** argv) {
  for (int i = argc - 1; i >= 1; i--)
    if (strlen(argv[i]) == 1) return char(tolower(static_cast<unsigned char>(argv[i][0])));
  return 0;
}

int vol_show(quvsh_env* env, char drive) {
  FF_VOLINF vol;
  FF_DEVINF dev;
  // The space lines would read as an empty volume if the device query failed after the label's.
  if (ff_getvol(drive, &vol) < 0 || ff_getdev(drive, &dev) < 0) {
    quvsh_printf(env, "drive %c volume is not ready!\n", drive);
    return -2;
  }
  int64_t bytes_per_cluster = int64_t(dev.spc) * dev.bps;
  int64_t total = int64_t(dev.cls) * bytes_per_cluster / 1024;
  int64_t free_kb = int64_t(dev.ecl) * bytes_per_cluster / 1024;
  int64_t used = int64_t(dev.cls - dev.ecl) * bytes_per_cluster / 1024;
  quvsh_printf(env, "volume: %s\n", vol.label);
  quvsh_printf(env, "total clusters: %lld\n", static_cast<long long>(dev.cls));
  quvsh_printf(env, "empty clusters: %lld\n", static_cast<long long>(dev.ecl));
  quvsh_printf(env, "bytes per sector: %d\n", int(dev.bps));
  quvsh_printf(env, "sectors per cluster: %d\n", int(dev.spc));
  quvsh_printf(env, "total space: %lld KB\n", static_cast<long long>(total));
  quvsh_printf(env, "used space: %lld KB\n", static_cast<long long>(used));
  quvsh_printf(env, "free space: %lld KB\n", static_cast<long long>(free_kb));
  return 0;
}

// ---- volcfg ----

int volcfg_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s set [drive] -fat value \n                      -data value \n\t\t get [drive]\n", name);
  return -1;
}

int volcfg_get(quvsh_env* env, char drive) {
  PF_VOL_CFG cfg;
  int r = pf_get_volume_config(drive, &cfg);
  if (r < 0) {
    quvsh_printf(env, "get volume configuration failed!\n");
    return r;
  }
  static const struct {
    uint32_t bit;
    const char* text;
  } flag_lines[] = {
      {PF_CFG_FAT_CACHE, "set FAT cache size\n"},
      {PF_CFG_DATA_CACHE, "set data cache size\n"},
      {PF_CFG_CHARCHECK_OFF, "disables illegal character checking\n"},
      {PF_CFG_CHARCHECK_ON, "enables illegal character checking\n"},
  };
  for (const auto& f : flag_lines)
    if (cfg.flags & f.bit) {
      quvsh_printf(env, "%s", f.text);
      break;
    }
  if (cfg.flags2 & PF_CFG2_NO_ACCESS_DATE)
    quvsh_printf(env, "prohibits access date update\n");
  else if (cfg.flags2 & PF_CFG2_ACCESS_DATE)
    quvsh_printf(env, "permits access date update\n");
  quvsh_printf(env, "FAT cache size : %d\n", int(cfg.fat_cache_size));
  quvsh_printf(env, "data cache size : %d\n", int(cfg.data_cache_size));
  return 0;
}

// n is the value word's number, when there is one.
int volcfg_set(quvsh_env* env, char drive, const char* option, const char* value, uint32_t n) {
  PF_VOL_CFG cfg;
  int r = pf_get_volume_config(drive, &cfg);
  if (r < 0) {
    quvsh_printf(env, "get volume configuration failed!\n");
    return r;
  }
  if (option && value && strcmp(option, "-fat") == 0) {
    cfg.flags = PF_CFG_FAT_CACHE;
    cfg.fat_cache_size = n;
  } else if (option && value && strcmp(option, "-data") == 0) {
    cfg.flags = PF_CFG_DATA_CACHE;
    cfg.data_cache_size = n;
  }
  r = pf_set_volume_config(drive, &cfg);
  if (r < 0) {
    quvsh_printf(env, "set volume configuration failed!\n");
    return r;
  }
  return 0;
}

// ---- ramdisk ----

int rd_usage(quvsh_env* env, const char* name, int status) {
  quvsh_printf(env,
               "Usage: %s setup <size in KB>\n       %s create <file>\n       %s save <file>\n       %s status\n"
               "       %s destroy\n",
               name, name, name, name, name);
  return status;
}

// The size word has been taken as wholly a number (see quvsh_cmd_ramdisk).
int rd_cmd_setup(quvsh_env* env, int, char** argv) {
  uint32_t kb = 0;
  str_to_u32_whole(argv[1], &kb);
  // A size past 4 GB must not wrap into a small disk: it asks for more than any pool holds.
  uint64_t bytes = uint64_t(kb) * 1024;
  uint32_t asked = bytes > UINT32_MAX ? UINT32_MAX : uint32_t(bytes);
  int r = rd_setup(asked);
  if (r < 0) quvsh_printf(env, "rd_setup(%u) failed (%d)\n", asked, r);
  return r;
}

int rd_cmd_create(quvsh_env* env, int, char** argv) {
  int r = rd_create_from_file(argv[1]);
  if (r < 0) quvsh_printf(env, "rd_create_from_file() failed (%d)\n", r);
  return r;
}

int rd_cmd_save(quvsh_env* env, int, char** argv) {
  int r = rd_save_to_file(argv[1]);
  if (r < 0) quvsh_printf(env, "rd_save_to_file() failed (%d)\n", r);
  return r;
}

int rd_cmd_status(quvsh_env* env, int, char**) {
  rd_state_t st;
  int r = rd_status(&st);
  if (r < 0) {
    quvsh_printf(env, "rd_status() failed (%d)\n", r);
    return r;
  }
  quvsh_printf(env, "rdptr:\t0x%.8x\n", st.rdptr);
  quvsh_printf(env, "size:\t\t%d KB\n", int(st.size / 1024));
  quvsh_printf(env, "bs:\t\t%d Bytes\n", int(st.bs));
  quvsh_printf(env, "ns:\t\t%d sectors\n", int(st.ns));
  quvsh_printf(env, "nswrite:\t%d times\n", int(st.nswrite));
  quvsh_printf(env, "nsread:\t%d times\n", int(st.nsread));
  return r;
}

int rd_cmd_destroy(quvsh_env* env, int, char**) {
  int r = rd_destroy();
  if (r < 0) quvsh_printf(env, "rd_destroy() failed (%d)\n", r);
  return r;
}

struct rd_subcmd {
  const char* name;
  int words;   // the sub-command's own word included
  quvsh_handler run;
};
const rd_subcmd rd_subcmds[] = {
    {"setup", 2, rd_cmd_setup},   {"create", 2, rd_cmd_create},   {"save", 2, rd_cmd_save},
    {"status", 1, rd_cmd_status}, {"destroy", 1, rd_cmd_destroy},
};

}   // namespace

int quvsh_cmd_vol(quvsh_env* env, int argc, char** argv) {
  if ((argc != 2 && argc != 3) || strlen(argv[1]) != 1) {
    quvsh_printf(env, "Usage: %s [drive] [name]\n", argv[0]);
    return -1;
  }
  char drive = argv[1][0];
  if (argc == 2) return vol_show(env, drive);
  // The label goes down as at most 12 bytes, always terminated.
  char label[13] = {};
  strncpy(label, argv[2], 12);
  if (ff_setvol(drive, label) < 0) {
    quvsh_printf(env, "set volume on %c drive failed: %s!\n", drive, quvsh_file_strerror());
    return -3;
  }
  quvsh_printf(env, "volume on %c drive changed\n", drive);
  return 0;
}

int quvsh_cmd_volcfg(quvsh_env* env, int argc, char** argv) {
  if (argc < 3) return volcfg_usage(env, argv[0]);
  char drive = argv[2][0];
  if (strcmp(argv[1], "get") == 0) return volcfg_get(env, drive);
  if (strcmp(argv[1], "set") == 0) {
    // A size is a decimal number, wholly: a mistyped one would set a cache of another size.
    const char* option = argc > 3 ? argv[3] : nullptr;
    const char* value = argc > 4 ? argv[4] : nullptr;
    bool sized = option && (!strcmp(option, "-fat") || !strcmp(option, "-data"));
    uint32_t n = 0;
    if (sized && value && str_to_u32_whole(value, &n, 10) < 0) return volcfg_usage(env, argv[0]);
    return volcfg_set(env, drive, option, value, n);
  }
  return volcfg_usage(env, argv[0]);
}

int quvsh_cmd_ioerr(quvsh_env* env, int argc, char** argv) {
  char drive = last_single_char(argc, argv);
  if (!drive) {
    quvsh_printf(env, "usage: %s [drive]\n", argv[0]);
    return -1;
  }
  scardmgr_ioerr log[SCARDMGR_IOERR_LOG];
  memset(log, 0, sizeof log);
  int slot = drive >= 'a' && drive <= 'z' ? drive - 'a' : -1;
  scardmgr_status st{};
  if (slot < 0 || scardmgr_get_status(slot, &st) < 0 || !st.present) quvsh_printf(env, "media unavailable!\n");
  if (slot < 0 || !scardmgr_get_slot(slot) || scardmgr_get_ioerr(slot, log, SCARDMGR_IOERR_LOG) < 0)
    quvsh_printf(env, "error list unavailable!\n");
  quvsh_printf(env, "time\terror code\tmessage\n");
  quvsh_printf(env, "==============================================\n");
  for (const scardmgr_ioerr& e : log) {
    char text[sizeof e.text + 1] = {};
    memcpy(text, e.text, sizeof e.text);
    // The high word first, so that a time below 2^32 ms reads as its number.
    quvsh_printf(env, "%d%d\t%d(0x%08x)\t%s\n", int(e.time_hi), int(e.time_lo), e.code, uint32_t(e.code), text);
  }
  return 0;
}

int quvsh_cmd_ramdisk(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) return rd_usage(env, argv[0], -1);
  // A mistyped size would set up a disk of the size its leading digits make.
  uint32_t kb = 0;
  if (argc == 3 && !strcmp(argv[1], "setup") && str_to_u32_whole(argv[2], &kb) < 0) return rd_usage(env, argv[0], -2);
  for (const rd_subcmd& s : rd_subcmds)
    if (strcmp(argv[1], s.name) == 0 && argc - 1 == s.words) return s.run(env, argc - 1, argv + 1);
  return rd_usage(env, argv[0], -2);
}

int quvsh_cmd_nanddb(quvsh_env* env, int, char**) {
  const char* name;
  uint32_t a, b;
  for (int i = 0; nand_part_table_entry(i, &name, &a, &b) == 0; i++)
    quvsh_printf(env, "%s (%d, %d)\n", name, int(a), int(b));
  return 0;
}

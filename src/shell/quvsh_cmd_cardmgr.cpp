// cardmgr: the card manager at the console - slot information, software insert and eject, suspend
// and resume, mounting, power management, I/O statistics, FAT32 free-space information, the door
// and disc operations of mechanical media, and the insert/eject debounce controls.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "quvsh.h"
#include "quvsh_cmd_file.h"
#include "src/storage/fat_format.h"
#include "src/storage/scardmgr.h"
#include "src/storage/stk.h"
#include "src/storage/storage_start.h"
#include "src/system/sysutil.h"

namespace {

// Number of size classes in the I/O statistics: it sizes the arrays handed to scardmgr_iostat_get
// and bounds the loops of histogram, which labels class i as 1 << i sectors, so the rows run from
// 1 to 32768.
constexpr int IOSTAT_BINS = 16;
// Longest histogram bar in characters. It sizes the stack buffer in histogram, and op_iostat cuts
// the user's number down to it, so a bar and its terminator fit; another caller of histogram must
// keep to the same limit.
constexpr uint32_t IOSTAT_MAX_BAR = 200;

// An unlisted type gives "UNKNOWN" rather than a null pointer, so op_info can print the result
// without testing it.
const char* partition_name(uint32_t type) {
  switch (type) {
    case 0x01: return "FAT12";
    case 0x04: return "FAT16S";
    case 0x05: return "Extended MS-DOS FAT16";
    case 0x06: return "FAT16";
    case 0x0b: return "FAT32";
    case 0x0c: return "FAT32L";
    case 0x0e: return "FAT16L";
    case 0x0f: return "Extended MS-DOS FAT16L";
    case 0x8c: return "ROMFS";
    default: return "UNKNOWN";
  }
}

// The types that hold memory all have bit 0 set (1, 3, 5, 9, 0x11, 0x29), while plain I/O is 2.
// op_info relies on that bit to decide whether there is storage to describe.
const char* card_type_name(uint32_t type) {
  switch (type) {
    case 1: return "memory";
    case 2: return "I/O";
    case 3: return "memory + I/O combo";
    case 5: return "mechanical memory";
    case 9: return "SD memory";
    case 0x11: return "MMC memory";
    case 0x29: return "SDHC memory";
    default: return "unknown";
  }
}

// The transfer modes of a PC-card/IDE slot by name; the confirming line is null for the modes the
// slot takes without saying so.
struct cf_mode {
  const char* name;
  const char* said;
};
// The position in this table is the mode number op_reinit passes to scardmgr_set_mode, so the
// order must not change and a new mode cannot be put in the middle. For example ide_pio0 is mode 4
// and ide_udma2 is mode 18.
constexpr cf_mode CF_MODES[] = {
    {"pccard_mem", "card reinit to pccard_mem mode\n"},
    {"pccard_cont_io", "card reinit to pccard_cont_io mode\n"},
    {"pccard_pri_io", "card reinit to pccard_pri_io mode\n"},
    {"pccard_sec_io", "card reinit to pccard_sec_io mode\n"},
    {"ide_pio0", "card reinit to ide_pio0 mode\n"},
    {"ide_pio1", "card reinit to ide_pio1 mode\n"},
    {"ide_pio2", "card reinit to ide_pio2 mode\n"},
    {"ide_pio3", "card reinit to ide_pio3 mode\n"},
    {"ide_pio4", "card reinit to ide_pio4 mode\n"},
    {"ide_pio5", nullptr},
    {"ide_pio6", nullptr},
    {"ide_mdma0", "card reinit to ide_mdma0 mode\n"},
    {"ide_mdma1", "card reinit to ide_mdma1 mode\n"},
    {"ide_mdma2", "card reinit to ide_mdma2 mode\n"},
    {"ide_mdma3", nullptr},
    {"ide_mdma4", nullptr},
    {"ide_udma0", "card reinit to ide_udma0 mode\n"},
    {"ide_udma1", "card reinit to ide_udma1 mode\n"},
    {"ide_udma2", "card reinit to ide_udma2 mode\n"},
    {"ide_udma3", "card reinit to ide_udma3 mode\n"},
    {"ide_udma4", "card reinit to ide_udma4 mode\n"},
};
constexpr int CF_SLOT = 2;   // c:

// The help text is kept in two parts because usage prints the pccard_ names of CF_MODES between
// them. This part therefore has to end with the heading of the transfer mode list, and USAGE_TAIL
// has to start with the rest of that list.
const char* const USAGE_OPS[] = {
    "\tinfo - information of card\n",
    "\tinsert - software insert\n",
    "\teject - software eject\n",
    "\tsuspend - suspend card operations\n",
    "\tresume - resume card operations\n",
    "\tsync - sync card operations\n",
    "\ten_ffmon - enable free fall monitor\n",
    "\tdis_ffmon - disable free fall monitor\n",
    "\tset_susp_act - set suspend action [action]\n",
    "\tget_susp_act - get suspend action\n",
    "\treinit - re-initialize devices operations\n",
    "\t\tSD working frequence:\n",
    "\t\t\t[KHz]\n",
    "\t\tCF transfer mode list:\n",
};
const char* const USAGE_TAIL[] = {
    "\t\t\tide_pio[0|1|2|3|4|5|6]\n",
    "\t\t\tide_mdma[0|1|2|3|4]\n",
    "\t\t\tide_udma[0|1|2|3|4]\n",
    "\tmount [slot]\n",
    "\tunmount [slot]\n",
    "\tfast_ecn [slot] [pages]\n",
    "\tset_pm [val]\n",
    "\tget_pm\n",
    "\tiostat_enable\n",
    "\tiostat_disable\n",
    "\tiostat [diagram bar number]\n",
    "\tfs_fsi [on|off]\n",
    "\tfsi_cache_set [1|0]\n",
    "\tfsi_status\n",
    "\tfsi_get\n",
    "\tfat32_ecl\n",
    "\tfsi_sync\n",
    "\tfsi_flush\n",
    "\tswitch [cf|sd2]\n",
    "\tlock\n",
    "\tunlock\n",
    "\tformat_unit\n",
    "\tfinalize\n",
    "\tudf\n",
    "\tdebou\n",
};

// Hands back the status it was given, so that a caller can print the help and leave with its own
// error code in one return statement.
int usage(quvsh_env* env, const char* name, int status) {
  quvsh_printf(env, "Usage: %s [drive] op\n", name);
  quvsh_printf(env, "\tvalid ops:\n");
  for (const char* line : USAGE_OPS) quvsh_printf(env, "%s", line);
  // Only the pccard_ names are listed one by one; the IDE modes appear as ranges at the top of
  // USAGE_TAIL. The 7 is the length of the prefix.
  for (const cf_mode& m : CF_MODES)
    if (strncmp(m.name, "pccard_", 7) == 0) quvsh_printf(env, "\t\t\t%s\n", m.name);
  for (const char* line : USAGE_TAIL) quvsh_printf(env, "%s", line);
  return status;
}

// A word that is wholly a number: a mistyped one must not set the mode, power state or time its
// leading digits make.
bool is_number(const char* s) {
  uint32_t v = 0;
  return str_to_u32_whole(s, &v) == 0;
}

// The value of a word is_number has taken.
uint32_t number(const char* s) {
  uint32_t v = 0;
  str_to_u32_whole(s, &v);
  return v;
}

// An operation: its handler runs with the slot, and with the status read first when the operation
// needs a present card (the two codes are its status for a failed read and for an empty slot).
struct op_ctx {
  quvsh_env* env;
  int argc;
  char** argv;
  int slot;
  scardmgr_status st;
};
// One row of OPS. The two codes are used only with needs_card set; they let a script tell a failed
// status read from an empty slot.
struct card_op {
  const char* name;
  int (*run)(op_ctx& c);
  bool needs_card;
  int status_failed, no_card;
};

// Prints the line of a call that succeeded or the one of a call that failed; the status is 0.
int said(op_ctx& c, int result, const char* ok, const char* failed) {
  if (result >= 0 && ok) quvsh_printf(c.env, "%s", ok);
  if (result < 0 && failed) quvsh_printf(c.env, "%s", failed);
  return 0;
}

// Runs for an empty slot too, because the dispatcher lets this operation through without a card;
// it then reports the absence and stops before the fields that describe a card.
int op_info(op_ctx& c) {
  quvsh_printf(c.env, "slot '%c' info\n", 'a' + c.slot);
  quvsh_printf(c.env, "present:\t%s\n", c.st.present ? "yes" : "no");
  if (!c.st.present) return 0;
  quvsh_printf(c.env, "type:\t\t%s\n", card_type_name(c.st.type));
  // Bit 0 marks a card with memory. A plain I/O card (type 2) ends here, as size, format and speed
  // would mean nothing for it; an SD card (9, binary 1001) goes on.
  if (!(c.st.type & 1)) return 0;
  // The precision stops the read at the end of the field, so the copy is right whether or not the
  // field holds a terminating NUL; the extra byte leaves room for one when the field is full.
  char name[sizeof c.st.name + 1];
  snprintf(name, sizeof name, "%.*s", int(sizeof c.st.name), c.st.name);
  char speed[sizeof c.st.speed + 1];
  snprintf(speed, sizeof speed, "%.*s", int(sizeof c.st.speed), c.st.speed);
  quvsh_printf(c.env, "name:\t\t%s\n", name);
  quvsh_printf(c.env, "bus width:\t%d\n", c.st.bus_width);
  quvsh_printf(c.env, "total sectors:\t%d\n", static_cast<int>(c.st.total_sectors));
  quvsh_printf(c.env, "sector size:\t%d\n", c.st.sector_size);
  quvsh_printf(c.env, "write-protect:\t%s\n", c.st.write_protect ? "yes" : "no");
  quvsh_printf(c.env, "format:\t\t%s\n", partition_name(c.st.mbr_type));
  quvsh_printf(c.env, "speed:\t\t%s\n", speed);
  return 0;
}

// The status is read beforehand just to refuse a slot that is already occupied, which is why the
// dispatcher does not turn an empty slot away for this operation.
int op_insert(op_ctx& c) {
  if (c.st.present) {
    quvsh_printf(c.env, "card already present!\n");
    return -21;
  }
  return said(c, scardmgr_insert(c.slot), "card inserted\n", "cannot insert card!\n");
}

int op_eject(op_ctx& c) { return said(c, scardmgr_eject(c.slot), "card ejected\n", "cannot eject card!\n"); }
int op_sync(op_ctx& c) { return said(c, scardmgr_sync(c.slot), "card sync'ed\n", "cannot sync card!\n"); }
int op_suspend(op_ctx& c) { return said(c, scardmgr_suspend(c.slot), "card suspended\n", "cannot suspend card!\n"); }
int op_resume(op_ctx& c) { return said(c, scardmgr_resume(c.slot), "card resumed\n", "cannot resume card!\n"); }
int op_mount(op_ctx& c) { return said(c, scardmgr_mount(c.slot), nullptr, "mount failed!\n"); }
int op_umount(op_ctx& c) { return said(c, scardmgr_umount(c.slot), nullptr, "umount failed!\n"); }

// Mounting is tried only when unmounting succeeded, and r then carries the result of the last step
// made, so one message covers a failure of either.
int op_remount(op_ctx& c) {
  int r = scardmgr_umount(c.slot);
  if (r >= 0) r = scardmgr_mount(c.slot);
  return said(c, r, nullptr, "remount failed!\n");
}

// The meaning of the argument depends on the slot: a mode name for the PC-card/IDE slot, a number
// for the slots that take a frequency. The dispatcher has made sure that argv[3] exists.
int op_reinit(op_ctx& c) {
  const char* arg = c.argv[3];
  if (c.slot == CF_SLOT) {
    for (size_t i = 0; i < std::size(CF_MODES); i++) {
      if (strcmp(arg, CF_MODES[i].name) != 0) continue;
      // The index itself is the mode number. Modes whose confirming text is null are set without a
      // word, but a failure is reported for them as well.
      return said(c, scardmgr_set_mode(c.slot, int(i)), CF_MODES[i].said, "cannot reinit card!\n");
    }
    return usage(c.env, c.argv[0], -60);
  }
  // Slots 3, 4 and 11 are drives d, e and l. The number is passed on as typed; the help gives its
  // unit as KHz.
  if (c.slot == 3 || c.slot == 4 || c.slot == 11) {
    if (!is_number(arg)) return usage(c.env, c.argv[0], -60);
    return said(c, scardmgr_set_mode(c.slot, int(number(arg))), nullptr, "cannot reinit card!\n");
  }
  quvsh_printf(c.env, "not supported!\n");
  return 0;
}

int op_set_pm(op_ctx& c) {
  return said(c, scardmgr_set_pm(c.slot, int(number(c.argv[3]))), "power management value set\n",
              "cannot set power management!\n");
}

int op_get_pm(op_ctx& c) {
  int pm = scardmgr_get_pm(c.slot);
  // A negative value is an error, so the sign has to be tested before the value is shown in
  // hexadecimal. The precision pads to two digits: 5 prints as 0x05.
  if (pm < 0)
    quvsh_printf(c.env, "cannot get power management!\n");
  else
    quvsh_printf(c.env, "power management value is 0x%.2x\n", pm);
  return 0;
}

int op_iostat_enable(op_ctx& c) { return said(c, scardmgr_iostat_ctrl(c.slot, 1), "IO statistics enabled\n", nullptr); }
int op_iostat_disable(op_ctx& c) {
  return said(c, scardmgr_iostat_ctrl(c.slot, 0), "IO statistics disabled\n", nullptr);
}

// Draws one row for each size class, scaled so that the largest count gets the full bar length.
// Reads and writes are drawn by separate calls, so each has its own scale and their bars cannot be
// compared with one another.
void histogram(quvsh_env* env, const char* what, const uint32_t* counts, uint32_t bars) {
  uint32_t most = 0;
  for (int i = 0; i < IOSTAT_BINS; i++) most = counts[i] > most ? counts[i] : most;
  quvsh_printf(env, "%s:\n", what);
  for (int i = 0; i < IOSTAT_BINS; i++) {
    char bar[IOSTAT_MAX_BAR + 1];
    // The product is formed in 64 bits because a large count times 200 would overflow 32. With no
    // transfers at all, most is 0 and the division is skipped. With a largest count of 200 and 100
    // bars, a count of 50 gives 25 stars; a count too small for one star still shows as a number.
    uint32_t n = most ? uint32_t(uint64_t(counts[i]) * bars / most) : 0;
    memset(bar, '*', n);
    bar[n] = 0;
    quvsh_printf(env, "%6u sectors %10u |%s\n", 1u << i, counts[i], bar);
  }
}

// Average throughput in KB/s; an elapsed time of 0 ms has none to show.
void total(quvsh_env* env, const char* what, uint64_t bytes, uint32_t ms) {
  if (ms) {
    // Multiplying before dividing keeps the fraction: 10485760 bytes in 2000 ms give 10485760000 /
    // 1024 = 10240000, and divided by 2000 that is 5120 KB/s.
    quvsh_printf(env, "%s: %llu bytes in %u ms (%llu KB/s)\n", what, static_cast<unsigned long long>(bytes), ms,
                 static_cast<unsigned long long>(bytes * 1000 / 1024 / ms));
  } else {
    quvsh_printf(env, "%s: %llu bytes in 0 ms\n", what, static_cast<unsigned long long>(bytes));
  }
}

int op_iostat(op_ctx& c) {
  // Without an argument the longest bar is 100 characters. A larger request than the buffer allows
  // is shortened rather than refused, and 0 leaves the rows with their numbers only.
  uint32_t bars = c.argc >= 4 ? number(c.argv[3]) : 100;
  if (bars > IOSTAT_MAX_BAR) bars = IOSTAT_MAX_BAR;
  uint64_t rd = 0, wr = 0;
  uint32_t rd_ms = 0, wr_ms = 0, rd_counts[IOSTAT_BINS] = {}, wr_counts[IOSTAT_BINS] = {};
  if (scardmgr_iostat_get(c.slot, &rd, &wr, &rd_ms, &wr_ms, rd_counts, wr_counts) < 0) {
    quvsh_printf(c.env, "Get IO statistics fail!\n");
    return 0;
  }
  histogram(c.env, "read", rd_counts, bars);
  histogram(c.env, "write", wr_counts, bars);
  total(c.env, "total read", rd, rd_ms);
  total(c.env, "total write", wr, wr_ms);
  return 0;
}

// The FAT32 free-space information of the slot's drive.
int op_fast_ecn(op_ctx& c) {
  SYSTIM start{}, end{};
  get_time_start(&start);
  int free = fat_count_free(c.slot, int(number(c.argv[3])));
  // The clock is stopped before anything is printed, so the time shown is that of the count and
  // not of the console. A failed count ends silently with status 0.
  uint32_t ms = get_time_end(&start, &end);
  if (free < 0) return 0;
  quvsh_printf(c.env, "\nTakes %d ms to get free space!\n", int(ms));
  quvsh_printf(c.env, "empty clusters: %d\n", free);
  return 0;
}

int op_fs_fsi(op_ctx& c) {
  // With no argument the current setting is shown. The dispatcher admits only three or four words
  // here, so past this block argv[3] exists.
  if (c.argc == 3) {
    quvsh_printf(c.env, scardmgr_get_drive_flag(c.slot) ? "file system fsi turn on\n" : "file system fsi turn off\n");
    return 0;
  }
  if (strcmp(c.argv[3], "on") != 0 && strcmp(c.argv[3], "off") != 0) return usage(c.env, c.argv[0], -2);
  // The card manager keeps the flag as start-up set it: it refuses every request to change it.
  if (scardmgr_query_unsupported() < 0) quvsh_printf(c.env, "file system fsi fail\n");
  return 0;
}

int op_fsi_cache_set(op_ctx& c) {
  // Only the exact words "1" and "0" pass, which makes the subtraction of '0' below yield 1 or 0
  // and nothing else.
  bool word = c.argc == 4 && (strcmp(c.argv[3], "1") == 0 || strcmp(c.argv[3], "0") == 0);
  if (!word) return usage(c.env, c.argv[0], -2);
  // Each refusal of the card manager has its own text, but the command's status is 0 for all of
  // them.
  switch (scardmgr_fsi_cache_set(c.slot, c.argv[3][0] - '0')) {
    case 0: quvsh_printf(c.env, "FSI cache status set\n"); break;
    case -1: quvsh_printf(c.env, "Card is not presented!\n"); break;
    case -2: quvsh_printf(c.env, "Card is not mechanical type!\n"); break;
    case -3: quvsh_printf(c.env, "Don't support on non-FAT32 file system\n"); break;
    default: quvsh_printf(c.env, "FSI setting failed\n"); break;
  }
  return 0;
}

int op_fsi_status(op_ctx& c) {
  quvsh_printf(c.env, "fsi cache status: %u\n", unsigned(scardmgr_fsi_cache_get(c.slot)));
  return 0;
}
int op_fsi_get(op_ctx& c) {
  quvsh_printf(c.env, "Free clusters(from cache): %u\n", unsigned(scardmgr_get_dev(c.slot)));
  return 0;
}
int op_fat32_ecl(op_ctx& c) {
  quvsh_printf(c.env, "Free clusters(from FAT32): %u\n", unsigned(scardmgr_count_free_clusters(c.slot)));
  return 0;
}

// The time is taken on every run but shown only when the fourth word is "time"; another fourth
// word is ignored without an error.
int op_fsi_sync(op_ctx& c) {
  SYSTIM start{}, end{};
  get_time_start(&start);
  int r = scardmgr_fsi_sync(c.slot);
  uint32_t ms = get_time_end(&start, &end);
  if (c.argc >= 4 && strcmp(c.argv[3], "time") == 0) quvsh_printf(c.env, "\r\n%d(ms)\r\n", int(ms));
  quvsh_printf(c.env, r >= 0 ? "FSI sync OK\n" : "FSI sync fail!\n");
  return 0;
}

int op_fsi_flush(op_ctx& c) { return said(c, scardmgr_fsi_flush(c.slot), "FSI flushed\n", nullptr); }
// Stands behind en_ffmon and dis_ffmon: both are accepted and end with status 0 without touching
// the card.
int op_nothing(op_ctx&) { return 0; }

// The suspend action is set without a slot: the drive letter is needed only to satisfy the form of
// the command line.
int op_set_susp_act(op_ctx& c) {
  if (c.argc != 4 || !is_number(c.argv[3])) return usage(c.env, c.argv[0], -2);
  scardmgr_set_susp_act(number(c.argv[3]));
  return 0;
}

int op_get_susp_act(op_ctx& c) {
  switch (scardmgr_get_susp_act()) {
    case 1: quvsh_printf(c.env, "Uncontrolled unload - Wait DMA done.\n"); break;
    case 2: quvsh_printf(c.env, "Uncontrolled unload - Force to power off.\n"); break;
    default: quvsh_printf(c.env, "Controlled unload.\n"); break;
  }
  return 0;
}

int op_lock(op_ctx& c) { return said(c, scardmgr_media_unload(c.slot), "Door locked\n", nullptr); }
int op_unlock(op_ctx& c) { return said(c, scardmgr_media_unlock(c.slot), "Door unlocked\n", nullptr); }
int op_finalize(op_ctx& c) { return said(c, scardmgr_finalize(c.slot), "Disc finalized\n", nullptr); }

// A result of 1 means the disc needed no formatting, and 0 that it was formatted now. Other
// results print nothing, and the status is 0 in every case.
int op_format_unit(op_ctx& c) {
  int r = scardmgr_format_unit(c.slot);
  if (r == 1)
    quvsh_printf(c.env, "Disc already ATAPI formatted\n");
  else if (r == 0)
    quvsh_printf(c.env, "Disc ATAPI formatted\n");
  return 0;
}

// Searched from the top by exact name. Rows with needs_card false go straight to their handler
// with no status read, so eject and the mount operations reach the card manager even when the slot
// reports no card. The last code of info and insert is never returned, because the dispatcher lets
// both run on an empty slot.
const card_op OPS[] = {
    {"info", op_info, true, -10, 0},
    {"insert", op_insert, true, -20, 0},
    {"eject", op_eject, false, 0, 0},
    {"sync", op_sync, true, -30, -31},
    {"suspend", op_suspend, true, -40, -41},
    {"resume", op_resume, true, -40, -41},
    {"reinit", op_reinit, true, -50, -51},
    {"mount", op_mount, false, 0, 0},
    {"umount", op_umount, false, 0, 0},
    {"remount", op_remount, false, 0, 0},
    {"set_pm", op_set_pm, true, -61, -62},
    {"get_pm", op_get_pm, true, -70, -71},
    {"iostat_enable", op_iostat_enable, true, -40, -41},
    {"iostat_disable", op_iostat_disable, true, -40, -41},
    {"iostat", op_iostat, true, -40, -41},
    {"fast_ecn", op_fast_ecn, false, 0, 0},
    {"fs_fsi", op_fs_fsi, true, -40, -41},
    {"fsi_cache_set", op_fsi_cache_set, true, -40, -41},
    {"fsi_status", op_fsi_status, true, -40, -41},
    {"fsi_get", op_fsi_get, true, -40, -41},
    {"fat32_ecl", op_fat32_ecl, true, -40, -41},
    {"fsi_sync", op_fsi_sync, true, -40, -41},
    {"fsi_flush", op_fsi_flush, true, -40, -41},
    {"en_ffmon", op_nothing, false, 0, 0},
    {"dis_ffmon", op_nothing, false, 0, 0},
    {"set_susp_act", op_set_susp_act, false, 0, 0},
    {"get_susp_act", op_get_susp_act, false, 0, 0},
    {"lock", op_lock, true, -40, -41},
    {"unlock", op_unlock, true, -40, -41},
    {"format_unit", op_format_unit, true, -40, -41},
    {"finalize", op_finalize, true, -40, -41},
};

int debou_usage(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s op\n", name);
  quvsh_printf(env, "\tvalid ops:\n");
  quvsh_printf(env, "\ton - debou on\n");
  quvsh_printf(env, "\toff - debou off\n");
  quvsh_printf(env, "\tmesg_on - debou mesg on\n");
  quvsh_printf(env, "\tmesg_off - debou mesg off\n");
  quvsh_printf(env, "\tthresh [ms] - set debou threshold\n");
  quvsh_printf(env, "\tejalm [ms] - set debou eject alarm\n");
  return -1;
}

// The debounce controls, with argv[0] "debou".
int debou(quvsh_env* env, int slot, int argc, char** argv) {
  if (argc < 2) return debou_usage(env, argv[0]);
  const char* op = argv[1];
  // The two operations that take a time are handled apart because they need exactly three words,
  // the last a whole number. After this test the first letter is enough to tell them apart.
  bool timed = strcmp(op, "thresh") == 0 || strcmp(op, "ejalm") == 0;
  if (timed) {
    if (argc != 3 || !is_number(argv[2])) return debou_usage(env, argv[0]);
    uint32_t ms = number(argv[2]);
    if (op[0] == 't') {
      debou_set_thresh(slot, ms);
      quvsh_printf(env, "set debou threshold to %d ms\n", int(ms));
    } else {
      debou_set_ejalm(slot, ms);
      quvsh_printf(env, "set debou eject alarm to %d ms\n", int(ms));
    }
    return 0;
  }
  // The names were compared in full, so one letter now tells on from off: index 1 is 'n' in "on"
  // and 'f' in "off". For mesg_on and mesg_off below, the same letters stand at index 6.
  if (strcmp(op, "on") == 0 || strcmp(op, "off") == 0) {
    debou_set_enable(slot, op[1] == 'n');
    quvsh_printf(env, op[1] == 'n' ? "debou on\n" : "debou off\n");
  } else if (strcmp(op, "mesg_on") == 0 || strcmp(op, "mesg_off") == 0) {
    debou_set_mesg(slot, op[6] == 'n');
    quvsh_printf(env, op[6] == 'n' ? "debou mesg on\n" : "debou mesg off\n");
  } else {
    return debou_usage(env, argv[0]);
  }
  return 0;
}

// The one operation that takes no drive: argv[1] is the word "switch" itself and argv[2] names the
// medium. A wrong number of words gives -1, an unknown medium -2.
int switch_media(quvsh_env* env, int argc, char** argv) {
  if (argc != 3) return usage(env, argv[0], -1);
  int which;
  if (strcmp(argv[2], "cf") == 0)
    which = 0;
  else if (strcmp(argv[2], "sd2") == 0)
    which = 1;
  else
    return usage(env, argv[0], -2);
  quvsh_printf(env, scardmgr_switch_media(which) >= 0 ? "ok (media should be ejected)\n" : "failed!\n");
  return 0;
}

}   // namespace

// Settles the command in stages: switch first, then the form of the line, then udf and debou, and
// last the operations in OPS. For those it checks the arguments, reads the card status if the row
// asks for it, and calls the handler, whose return value becomes the command's status.
int quvsh_cmd_cardmgr(quvsh_env* env, int argc, char** argv) {
  // Tested before the drive, as "switch" stands where the drive letter is otherwise expected and
  // would fail the one-letter test.
  if (argc >= 2 && strcmp(argv[1], "switch") == 0) return switch_media(env, argc, argv);
  // udf and debou are let past the limit of four words that holds for the other operations;
  // "cardmgr c debou thresh 50", for one, has five.
  bool named = argc >= 3 && (strcmp(argv[2], "udf") == 0 || strcmp(argv[2], "debou") == 0);
  bool drive = (argc == 3 || argc == 4) && strlen(argv[1]) == 1;
  if (!named && !drive) return usage(env, argv[0], -1);
  // Either case of letter is accepted: 'C' and 'c' both give slot 2. The cast matters because
  // tolower is undefined for negative values other than EOF, which a plain char above 127 may
  // become.
  int slot = tolower(static_cast<unsigned char>(argv[1][0])) - 'a';
  if (strcmp(argv[2], "udf") == 0) {
    quvsh_printf(env, "Unsupported!\n");
    return -1;
  }
  // Skips the command name and the drive, so that debou sees its own name as argv[0] and its
  // operation as argv[1].
  if (strcmp(argv[2], "debou") == 0) return debou(env, slot, argc - 2, argv + 2);
  for (const card_op& op : OPS) {
    if (strcmp(argv[2], op.name) != 0) continue;
    op_ctx c{env, argc, argv, slot, {}};
    // Arguments are checked before anything is asked of the card.
    if (op.run == op_set_pm && (argc != 4 || !is_number(argv[3]))) return usage(env, argv[0], -60);
    // op_reinit reads argv[3] without a test of its own, so the word count is settled here;
    // whether the word suits the slot is left to the handler.
    if (op.run == op_reinit && argc != 4) return usage(env, argv[0], -60);
    if (op.run == op_fast_ecn && (argc != 4 || !is_number(argv[3]))) return usage(env, argv[0], -1);
    // The bar length is optional, so only a word that is present is checked.
    if (op.run == op_iostat && argc >= 4 && !is_number(argv[3])) return usage(env, argv[0], -1);
    if (op.needs_card) {
      // Fills the context's st, which the handler then uses. A failed read ends the command with
      // the row's own code before the handler runs.
      if (scardmgr_get_status(slot, &c.st) < 0) {
        quvsh_printf(env, "cannot get status!\n");
        return op.status_failed;
      }
      // Only the slot information and a software insert have something to do without a card.
      if (!c.st.present && op.run != op_info && op.run != op_insert) {
        quvsh_printf(env, "no card in slot!\n");
        return op.no_card;
      }
    }
    return op.run(c);
  }
  // Reached when no row matched the operation; -2 sets this apart from the -1 of a malformed line.
  return usage(env, argv[0], -2);
}

// sm: the sector medium's partitions shown, read with a pattern check or a dump, written with test
// patterns and erased; mkboot: the card boot configuration "quvprom.cfg" written, and a boot binary
// with its parameter record put on a card in front of its first partition.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "kernel.h"
#include "quvsh.h"
#include "quvsh_cmd_file.h"
#include "quvsh_cmd_storage.h"
#include "quvsh_file.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sm.h"
#include "src/storage/storage_util.h"
#include "src/system/sysutil.h"

namespace {

// ---- sm ----

constexpr int SM_NAMED = 13;   // words bst .. cal; 13 is printed as "stg2" and has no word
// The index is the partition id handed to sm_get_part and the read, write and erase calls, so the
// order of the names must not change on its own.
const char* const SM_PART_NAMES[SM_PARTS] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd",
                                             "rom", "dsp", "raw", "stg", "prf", "cal", "stg2"};
constexpr int SM_ROM = 7;
const char* const SM_PART_LIST = "bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal";
const char* const SM_KIND_NAMES[] = {"NA", "NA", "CF", "SD", "SD2", "NA", "NA", "NA", "MS", "CFMS", "CFMS2", "SDIO"};
constexpr uint32_t ROW = 16;

// Turns a partition word into its id, or -1. The search stops at SM_NAMED, so "stg2" is never
// accepted as a word. With rom_ok false "rom" counts as unknown too: status may show that
// partition, while rs, ws and erase refuse it by name.
int part_number(const char* word, bool rom_ok) {
  for (int i = 0; i < SM_NAMED; i++)
    if (strcmp(word, SM_PART_NAMES[i]) == 0) return i == SM_ROM && !rom_ok ? -1 : i;
  return -1;
}

uint32_t sector_size() {
  // A device that reports a sector size of 0 is taken to have SM_SECTOR bytes, which keeps the
  // buffer sizes and the divisions by this value above zero.
  uint32_t s = sm_get_dev()->sector_size;
  return s ? s : SM_SECTOR;
}

void show_part(quvsh_env* env, int id) {
  const sm_part_desc* p = sm_get_part(id);
  quvsh_printf(env, "--- SM %s partition ---\n", SM_PART_NAMES[id]);
  quvsh_printf(env, "ssec:\t\t%d\n", int(p->first));
  quvsh_printf(env, "nsec:\t\t%d\n", int(p->sectors));
  quvsh_printf(env, "\n");
}

int sm_cmd_status(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [%s|all]\n", argv[0], SM_PART_LIST);
    return -1;
  }
  // This is a notice, not an error: the command goes on and prints the partition figures it has.
  if (!sm_is_init()) quvsh_printf(env, "sm device is not initialized\n");
  bool all = strcmp(argv[1], "all") == 0;
  // "all" leaves id at -1 as well, so the error test below must look at the flag before the id.
  int id = all ? -1 : part_number(argv[1], true);
  if (!all && id < 0) {
    quvsh_printf(env, "Usage: %s [%s|all]\n", argv[0], SM_PART_LIST);
    return -1;
  }
  if (!all) {
    show_part(env, id);
    return 0;
  }
  // The loop runs to SM_PARTS, not SM_NAMED, so "stg2" shows up here although it cannot be asked
  // for by name.
  for (int i = 0; i < SM_PARTS; i++) show_part(env, i);
  uint32_t kind = sm_get_dev()->slot;
  quvsh_printf(env, "---- SM %s devie ----\n", kind < std::size(SM_KIND_NAMES) ? SM_KIND_NAMES[kind] : "NA");
  quvsh_printf(env, "totoal_sectors:\t%d\n", int(sm_get_part_sectors(SM_WHOLE_CARD)));
  return 0;
}

enum pattern_mode { MODE_RAND, MODE_INC, MODE_DEC, MODE_DUMP, MODE_ZERO, MODE_NONE };

// The first three names stand in the order of the enum, so their index is the mode. The fourth
// depends on the caller: rs passes MODE_DUMP and accepts "dump", ws passes MODE_ZERO and accepts
// "zero".
pattern_mode mode_of(const char* word, pattern_mode last) {
  const char* const NAMES[] = {"rand", "inc", "dec", last == MODE_DUMP ? "dump" : "zero"};
  for (int i = 0; i < 4; i++)
    if (strcmp(word, NAMES[i]) == 0) return i == 3 ? last : pattern_mode(i);
  return MODE_NONE;
}

// The byte value at offset i from the start of the transfer: inc gives 0, 1 .. 255, 0 and dec
// gives 255, 254 .. 0, 255. With a sector size that is a multiple of 256 each sector starts the
// pattern anew, so part of a written range can be checked by itself. Any mode but MODE_INC yields
// the dec pattern, so callers sort out the others first.
uint8_t expected(pattern_mode m, uint64_t i) { return m == MODE_INC ? uint8_t(i) : uint8_t(255 - i % 256); }

void dump(quvsh_env* env, const uint8_t* buf, uint32_t sector, uint32_t count) {
  quvsh_printf(env, "\n");
  for (uint64_t r = 0; r < uint64_t(count) * SM_SECTOR / ROW; r++) {
    if (r * ROW % SM_SECTOR == 0) {
      // With 512-byte sectors and a dump from sector 5, row 40 is byte 640, and 640 / 512 = 1
      // makes it part of sector 6.
      uint32_t s = uint32_t(sector + r * ROW / SM_SECTOR);
      quvsh_printf(env, "\n\tsector %d (0x%x)\n", int(s), unsigned(s));
      quvsh_printf(env, "\t");
      for (uint32_t c = 0; c < ROW; c++) quvsh_printf(env, "%02X ", unsigned(c));
      quvsh_printf(env, "\n\t");
      for (uint32_t c = 0; c < ROW; c++) quvsh_printf(env, "---");
      quvsh_printf(env, "\n");
    }
    // The offset counts from the start of the dump and does not restart with each sector.
    quvsh_printf(env, "%4X\t", unsigned(r * ROW));
    for (uint32_t c = 0; c < ROW; c++) quvsh_printf(env, "%02X ", unsigned(buf[r * ROW + c]));
    quvsh_printf(env, "\n");
  }
}

// rs and ws: mode, first sector, sectors, partition; the partition word is checked after the form.
int sector_args(quvsh_env* env, int argc, char** argv, pattern_mode last, pattern_mode* mode, uint32_t* sector,
                uint32_t* count, int* id) {
  *mode = argc == 5 ? mode_of(argv[1], last) : MODE_NONE;
  // The five words include the sub-command's own, since the dispatcher passes argv from that word
  // on.
  if (*mode == MODE_NONE) {
    quvsh_printf(env, "Usage: %s [rand|inc|dec|%s] [sector] [sectors] [%s]\n", argv[0],
                 last == MODE_DUMP ? "dump" : "zero", SM_PART_LIST);
    return -1;
  }
  *id = part_number(argv[4], false);
  if (*id < 0) {
    quvsh_printf(env, "Usage: %s [%s|all]\n", argv[0], SM_PART_LIST);
    return -1;
  }
  // A mistyped sector or count names no sectors, rather than those its leading digits make.
  if (str_to_u32_whole(argv[2], sector) < 0 || str_to_u32_whole(argv[3], count) < 0 || *count == 0) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  return 0;
}

int sm_cmd_rs(quvsh_env* env, int argc, char** argv) {
  pattern_mode mode;
  uint32_t sector, count;
  int id;
  if (sector_args(env, argc, argv, MODE_DUMP, &mode, &sector, &count, &id) < 0) return -1;
  // The product is taken in 64 bits: 0x800000 sectors of 512 bytes are 2^32 bytes, which would
  // wrap to 0 in 32.
  uint64_t bytes = uint64_t(sector_size()) * count;
  quvsh_buf held(bytes, 8);
  uint8_t* buf = held.p;
  if (!buf) {
    quvsh_printf(env, "out of memory!\n");
    return -2;
  }
  quvsh_printf(env, "read sector %d with %d sectors... \n", int(sector), int(count));
  int r = sm_part_read(id, buf, sector, count);
  if (r < 0) {
    quvsh_printf(env, "read error!\n");
    return -3;
  }
  // A rand read is not compared, because ws keeps no record of the bytes it made up; success then
  // means just that the read worked.
  if (mode == MODE_INC || mode == MODE_DEC) {
    for (uint64_t i = 0; i < bytes; i++) {
      if (buf[i] == expected(mode, i)) continue;
      // The position is relative to the first sector read, not to the partition: with 512-byte
      // sectors, offset 700 is sector 1, byte 188. The check ends at the first mismatch.
      quvsh_printf(env, "sector %d byte %d is 0x%x but should be 0x%x\n", int(i / sector_size()),
                   int(i % sector_size()), unsigned(buf[i]), unsigned(expected(mode, i)));
      quvsh_printf(env, "failed!\n");
      return -1;
    }
  } else if (mode == MODE_DUMP) {
    dump(env, buf, sector, count);
  }
  quvsh_printf(env, "success\n");
  return r;
}

int sm_cmd_ws(quvsh_env* env, int argc, char** argv) {
  pattern_mode mode;
  uint32_t sector, count;
  int id;
  if (sector_args(env, argc, argv, MODE_ZERO, &mode, &sector, &count, &id) < 0) return -1;
  uint64_t bytes = uint64_t(sector_size()) * count;
  quvsh_buf held(bytes, 8);
  uint8_t* buf = held.p;
  if (!buf) {
    quvsh_printf(env, "out of memory!\n");
    return -2;
  }
  for (uint64_t i = 0; i < bytes; i++)
    buf[i] = mode == MODE_RAND ? uint8_t(rand()) : mode == MODE_ZERO ? 0 : expected(mode, i);
  quvsh_printf(env, "write sector %d with %d sectors... \n", int(sector), int(count));
  int r = sm_part_write(id, buf, sector, count);
  if (r < 0) {
    quvsh_printf(env, "write error!\n");
    return -3;
  }
  quvsh_printf(env, "success\n");
  return r;
}

int sm_cmd_erase(quvsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    quvsh_printf(env, "Usage: %s [%s]\n", argv[0], SM_PART_LIST);
    return -1;
  }
  // SM_WHOLE_CARD shares the id variable with the named partitions and has to be non-negative to
  // pass the test below.
  int id = strcmp(argv[1], "all") == 0 ? SM_WHOLE_CARD : part_number(argv[1], false);
  if (id < 0) {
    quvsh_printf(env, "Usage: %s [%s|all]\n", argv[0], SM_PART_LIST);
    return -1;
  }
  if (sm_part_erase(id, 0) < 0) {
    quvsh_printf(env, "erase partition failed\n");
    return -1;
  }
  return 0;
}

struct sm_sub {
  const char* name;
  int (*handler)(quvsh_env*, int, char**);
};
// Both the dispatch and the printed list walk this table, so a new sub-command needs one row here.
const sm_sub SM_CMDS[] = {{"status", sm_cmd_status}, {"rs", sm_cmd_rs}, {"ws", sm_cmd_ws}, {"erase", sm_cmd_erase}};

void sm_list(quvsh_env* env) {
  quvsh_printf(env, "valid command for sm are:\n");
  for (const sm_sub& s : SM_CMDS) quvsh_printf(env, "\t%s\n", s.name);
}

// ---- mkboot ----

constexpr uint32_t MBR_FIRST_PART_START = 0x1c6;
constexpr uint32_t BOOT_RECORD_SECTOR = 1;
// The record and its binary go in front of the first partition, behind the MBR and the record.
constexpr uint32_t BINARY_FIRST_FREE = 2;
// Set by the first well-formed mkboot call and not cleared again, so the warning holds back one
// call per run of the program.
bool g_mkboot_warned;

// The whole text file, zero-terminated, from pool 1 into `held`; its result code on failure (-5 .. -8).
int read_text(quvsh_env* env, const char* cmd, const char* path, std::optional<quvsh_buf>& held) {
  FF_STAT st{};
  if (ff_fstat(path, &st) < 0) {
    quvsh_printf(env, "%s: '%s' %s!\n", cmd, path, quvsh_file_strerror());
    return -5;
  }
  // One byte more than the file holds, for the terminator; an empty file thus gives an empty
  // string, not a request for zero bytes.
  uint8_t* buf = held.emplace(st.size + 1, 8).p;
  if (!buf) {
    quvsh_printf(env, "%s: out of memory!\n", cmd);
    return -6;
  }
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    quvsh_printf(env, "%s: fopen() error\n", cmd);
    return -7;
  }
  int64_t got = st.size ? ff_fread(buf, 1, size_t(st.size), f) : 0;
  ff_fclose(f);
  if (got != int64_t(st.size)) {
    quvsh_printf(env, "%s: fread() error\n", cmd);
    return -8;
  }
  buf[st.size] = 0;
  return 0;
}

// The first partition's start from the card's master boot record. A card whose sector 0 is a FAT
// volume's own boot sector (no partition table) has no room in front of its file system: 0.
uint32_t first_partition_start(int slot, uint8_t* sector) {
  // mkboot_card calls this twice with the same buffer, so it is cleared to keep the earlier
  // contents from passing for the new sector.
  memset(sector, 0, SM_SECTOR);
  scardmgr_read_sectors(slot, sector, 0, 1);
  uint16_t bytes_per_sector = storage_util::get_le16(sector + 0x0b);
  // A jump opcode alone does not settle it, as a master boot record may start with one too. The
  // bytes-per-sector field must also be a power of two from 512 to 4096: 512 & 511 is 0 and
  // passes, 768 & 767 is 512 and fails.
  bool volume_boot_sector = (sector[0] == 0xeb || sector[0] == 0xe9) && bytes_per_sector >= 512 &&
                            bytes_per_sector <= 4096 && (bytes_per_sector & (bytes_per_sector - 1)) == 0;
  // This is the start-sector field of the first entry in the partition table.
  return volume_boot_sector ? 0 : storage_util::get_le32(sector + MBR_FIRST_PART_START);
}

int mkboot_card(quvsh_env* env, int argc, char** argv) {
  const char* cmd = argv[0];
  const char* drive_word = argv[1];
  const char* param = argc == 4 ? argv[2] : "quvprom.cfg";
  // The binary is the last word in both forms; the form without a parameter file uses the default
  // name, which the next step writes afresh.
  const char* binary = argv[argc - 1];
  if (argc == 3) mkboot_write_cfg();
  // Setting bit 0x20 lower-cases a letter, 'C' (0x43) becoming 'c' (0x63), which is slot 2. Other
  // characters end up outside a .. z and give slot -1.
  char letter = char(drive_word[0] | 0x20);
  int slot = letter >= 'a' && letter <= 'z' ? letter - 'a' : -1;
  scardmgr_status st{};
  if (slot < 0 || scardmgr_get_status(slot, &st) < 0 || !st.present) {
    quvsh_printf(env, "media unavailable!\n");
    return -2;
  }
  std::optional<quvsh_buf> record_buf;
  // One sector buffer serves twice: first for reading the card's sector 0, then for building the
  // boot record.
  uint8_t* record = record_buf.emplace(SM_SECTOR, 8).p;
  if (!record) {
    quvsh_printf(env, "%s: out of memory!\n", cmd);
    return -3;
  }
  uint32_t part_start = first_partition_start(slot, record);
  FF_STAT bst{};
  // The size limit keeps the rounded-up sector count and byte total within 32 bits.
  if (ff_fstat(binary, &bst) < 0 || bst.size > 0xffffffffu - SM_SECTOR) {
    quvsh_printf(env, "%s: '%s' %s!\n", cmd, binary, quvsh_file_strerror());
    return -4;
  }
  // Rounded up to whole sectors: at 512 bytes each, 1025 bytes take 3 and an empty file takes 0.
  uint32_t n = uint32_t((bst.size + SM_SECTOR - 1) / SM_SECTOR);
  // The card is formatted when the gap behind the MBR and the record is too small. A first
  // partition at 63 leaves 61 sectors, 31232 bytes of 512-byte sectors. The arithmetic is signed
  // so that a start of 0 turns negative and leads to a format, even for an empty binary.
  if ((int64_t(part_start) - 2) * SM_SECTOR < int64_t(bst.size)) {
    char fmt[16];
    snprintf(fmt, sizeof fmt, "bs=%d", int(n + 3));
    if (ff_format(letter, fmt) < 0) {
      quvsh_printf(env, "%s: %s!\n", cmd, quvsh_file_strerror());
      return -5;
    }
    // Formatting may have moved the first partition, and the fit check further down needs its new
    // start.
    part_start = first_partition_start(slot, record);
  }
  int r;
  {
    // The inner scope lets go of the text buffer before the binary's buffer is asked for.
    std::optional<quvsh_buf> text;
    r = read_text(env, cmd, param, text);
    if (r < 0) return r;
    // The buffer still holds the card's sector 0, which must not show through in fields the parser
    // leaves alone.
    memset(record, 0, SM_SECTOR);
    r = sm_parse_boot_cfg(reinterpret_cast<char*>(text->p), record);
  }
  if (r < 0) {
    quvsh_printf(env, "parse parameter file failed!\n");
    return -9;
  }
  // Stored after parsing, so the count taken from the binary's real size replaces any the
  // parameter file gave.
  storage_util::put_le32(record + SM_BP_OFF_BLOCKS, n);
  // The parameter file comes from the card: a start that would put the binary over the MBR, the
  // record or the first partition's file system is refused before anything is written.
  uint32_t start = storage_util::get_le32(record + SM_BP_OFF_START);
  // The sums are 64-bit so that a start near 2^32 cannot wrap and pass. Ending right at the
  // partition is allowed: start 2 with 61 sectors reaches 63 and fits before a partition at 63,
  // while 62 sectors are refused.
  if (start < BINARY_FIRST_FREE || part_start == 0 || uint64_t(start) + n > part_start ||
      uint64_t(start) + n > st.total_sectors) {
    quvsh_printf(env, "%s: binary at sector %u (%u sectors) does not fit before the first partition!\n", cmd,
                 unsigned(start), unsigned(n));
    return -13;
  }
  if (scardmgr_write_sectors(slot, record, BOOT_RECORD_SECTOR, 1) < 0) quvsh_printf(env, "failed!\n");
  record_buf.reset();
  quvsh_buf sectors_buf(uint64_t(n) * SM_SECTOR, 8);
  uint8_t* sectors = sectors_buf.p;
  // An empty binary needs no buffer, so a null pointer counts as a failure just when n is above 0.
  if (n && !sectors) {
    quvsh_printf(env, "out of memory!\n");
    return -10;
  }
  FF_FILE* f = ff_fopen(binary, "r");
  if (!f) {
    quvsh_printf(env, "%s: fopen() error\n", cmd);
    return -11;
  }
  // The file rarely fills its last sector; clearing first makes the remainder go to the card as
  // zeros.
  if (n) memset(sectors, 0, size_t(n) * SM_SECTOR);
  int64_t got = n ? ff_fread(sectors, 1, size_t(bst.size), f) : 0;
  ff_fclose(f);
  if (got != int64_t(bst.size)) {
    quvsh_printf(env, "%s: fread() error\n", cmd);
    return -12;
  }
  r = n ? scardmgr_write_sectors(slot, sectors, start, n) : 0;
  if (r < 0) {
    quvsh_printf(env, "failed!\n");
    return r;
  }
  quvsh_printf(env, "mkboot successful!\n");
  return 0;
}

}   // namespace

int quvsh_cmd_sm(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    sm_list(env);
    return -1;
  }
  // The handler sees the arguments shifted by one, so its argv[0] is the sub-command's word and
  // its usage lines print that.
  for (const sm_sub& s : SM_CMDS)
    if (strcmp(argv[1], s.name) == 0) return s.handler(env, argc - 1, argv + 1);
  sm_list(env);
  return -2;
}

int quvsh_cmd_mkboot(quvsh_env* env, int argc, char** argv) {
  // Comes first because the default parameter file is named without a path.
  int r = quvsh_enter_cwd(env);
  if (r < 0) return r;
  if (argc >= 2 && (strcmp(argv[1], "-c") == 0 || strcmp(argv[1], "-C") == 0)) {
    mkboot_write_cfg();
    return 0;
  }
  if (argc != 3 && argc != 4) {
    quvsh_printf(env,
                 "usage: %s [drive] [param file] [binary file]\n       %s [drive] [binary file]\n       %s -c/-C : "
                 "create parameter file\n",
                 argv[0], argv[0], argv[0]);
    return -1;
  }
  // The check on the form comes earlier, so a mistyped command does not use up the warning. The
  // first proper call returns 0 with nothing done, and the command has to be entered again to run.
  if (!g_mkboot_warned) {
    g_mkboot_warned = true;
    quvsh_printf(env, "WARNING: This utility will format the target device.\n");
    return 0;
  }
  return mkboot_card(env, argc, argv);
}

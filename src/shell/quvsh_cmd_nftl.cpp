// nftl: the operator's window onto the NAND flash translation layer: logical sectors read, written
// and verified, raw pages read and written past the tables, erase, init and deinit of partitions,
// throughput, bad-block reclaim and statistics, unused-sector checks, and both translation tables.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "io.h"
#include "platform/fat/prfile2.h"
#include "quvsh.h"
#include "quvsh_cmd_flash.h"
#include "src/storage/ff.h"
#include "src/storage/task_bufs.h"
#include "src/storage/nand/nand.h"
#include "src/storage/nftl/nftl.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/sysutil.h"

namespace {

// Shown in usage lines only; the words that are matched stand in PART_WORDS, so a partition added
// or renamed has to change in both.
const char* const PART_LIST = "prf|cal|raw|stg|stg2";
// The position of a word is the partition id handed to the nftl_api calls and used to index
// nftl_part_names, so the order here must follow the NFTL_ ids. With two words swapped, an erase
// would hit the wrong partition.
const char* const PART_WORDS[NFTL_PARTS] = {"prf", "cal", "raw", "stg", "stg2"};
const char* const RULE = "-------------------------------------\n";
constexpr uint32_t SECTOR = 512;
// 64 MB, which is 131072 sectors of 512 bytes. Since sizes are held to this, the later 32-bit
// products of count and unit cannot overflow.
constexpr uint32_t MAX_TRANSFER = 64u << 20;   // larger requests are refused, not waited for
constexpr int CARD_SLOT = 3;
constexpr uint32_t THRUPUT_LOG = 32 * 1024;
// Another line is added to the log only while used is at most this, which leaves 100 bytes (32768
// - 32668) for it.
constexpr uint32_t THRUPUT_LOG_LIMIT = 32668;
constexpr uint32_t HEALTH_RECORDS = 2048;
// Bytes, not entries: room for 1024 block numbers of 4 bytes.
constexpr uint32_t BBM_WORK = 4096;

// ---- Words ----

int part_id(const char* word) {
  // Returns the index of the exact, case-sensitive match, or -1, which callers test before they
  // use the id.
  for (int i = 0; i < NFTL_PARTS; i++)
    if (!strcmp(word, PART_WORDS[i])) return i;
  return -1;
}

// A partition word or "all": the ids from first to last.
bool part_range(const char* word, int* first, int* last) {
  if (!strcmp(word, "all")) {
    *first = 0;
    *last = NFTL_PARTS - 1;
    return true;
  }
  *first = *last = part_id(word);
  // For an unknown word both ends are -1 and the result is false, so callers must test the result
  // before they loop over the range.
  return *first >= 0;
}

// Words from..to-1 of argv as numbers, each wholly one: a mistyped sector, block or count names
// nothing rather than what its leading digits make. False at the first word that is not one (every
// caller then gives its usage).
bool numbers(char** argv, int from, int to, uint32_t* v) {
  // Bounds the count of words, not the size of v: the caller must still give an array with room
  // for to - from numbers. With from equal to to, nothing is read or stored and v may be null.
  if (to - from > QUVSH_ARG_SLOTS) return false;
  for (int i = from; i < to; i++)
    if (str_to_u32_whole(argv[i], &v[i - from]) < 0) return false;
  return true;
}

// Plain ints, so that -1 can stand beside them for "no such mode".
enum fill_mode { FILL_RAND, FILL_INC, FILL_DEC, FILL_ZERO, FILL_DUMP };

// The pattern modes a sub-command takes; -1 for another word.
int fill_mode_of(const char* word, bool reading) {
  if (!strcmp(word, "rand")) return FILL_RAND;
  if (!strcmp(word, "inc")) return FILL_INC;
  if (!strcmp(word, "dec")) return FILL_DEC;
  // zero is taken for writing only and dump for reading only, so the same word can be good for ws
  // and refused by rs.
  if (!reading && !strcmp(word, "zero")) return FILL_ZERO;
  if (reading && !strcmp(word, "dump")) return FILL_DUMP;
  return -1;
}

// Anything but FILL_INC counts down, so callers deal with the other modes first. The pattern
// repeats after 256 bytes: at i = 300 inc gives 44 and dec gives 255 - 44 = 211. As a 512-byte
// sector holds two whole periods, each sector starts the pattern afresh, and sectors written with
// inc or dec can be checked later from a different first sector.
uint8_t expected_byte(int mode, uint32_t i) { return mode == FILL_INC ? uint8_t(i) : uint8_t(255 - (i & 0xff)); }

// The index runs on through the whole buffer and does not restart at a page or sector. For a unit
// that is not a multiple of 256 bytes, such as a 64-byte spare area, page 1 starts at value 64, so
// a check must begin at the same page as the write did.
void fill(uint8_t* buf, uint32_t n, int mode) {
  for (uint32_t i = 0; i < n; i++)
    buf[i] = mode == FILL_RAND ? uint8_t(rand()) : mode == FILL_ZERO ? 0 : expected_byte(mode, i);
}

// inc and dec check every byte; dump prints them; rand checks nothing. -1 at the first wrong byte.
int check_or_dump(quvsh_env* env, const uint8_t* buf, uint32_t n, int mode, uint32_t unit, const char* what) {
  if (mode == FILL_DUMP) {
    quvsh_printf(env, "==================");
    for (uint32_t i = 0; i < n; i++) {
      // The line break comes before bytes 0, 16, 32 and so on, which also ends the opening rule
      // line.
      if (i % 16 == 0) quvsh_printf(env, "\n");
      quvsh_printf(env, "%2x ", buf[i]);
    }
    quvsh_printf(env, "\n==================\n");
    return 0;
  }
  // rand leaves no record of what was written, so reading in that mode tests just whether the read
  // itself succeeds.
  if (mode != FILL_INC && mode != FILL_DEC) return 0;
  for (uint32_t i = 0; i < n; i++)
    if (buf[i] != expected_byte(mode, i)) {
      // The place is given relative to the start of the transfer: with a unit of 512, index 1030
      // is reported as sector 2, byte 6. To find the sector on the partition, add the first sector
      // of the command.
      quvsh_printf(env, "%s %d byte %d is 0x%x but should be 0x%x\n", what, int(i / unit), int(i % unit), buf[i],
                   expected_byte(mode, i));
      quvsh_printf(env, "failed!\n");
      return -1;
    }
  return 0;
}

// A transfer buffer from the cached heap, held by the command's shell environment (given back should
// the command be stopped). Never waits: a size the heap cannot give is refused.
struct transfer_buf : quvsh_buf {
  // The size is 64-bit so that the limit sees the true product: 8388609 sectors of 512 bytes would
  // wrap to 512 in 32 bits and pass as a tiny buffer. An oversized request becomes one for 0
  // bytes, and callers treat a null p as out of memory.
  explicit transfer_buf(uint64_t size) : quvsh_buf(size <= MAX_TRANSFER ? size : 0, 8) {}
};

// ---- Sector and page transfers ----

// The words of rs, ws and verify: mode, first sector, count and partition; 0, or the result after
// the usage line or the refusal of a count of 0.
struct sector_args {
  int mode, id;
  uint32_t sector, count;
};
int parse_sector_args(quvsh_env* env, int argc, char** argv, bool reading, sector_args* a) {
  // argv[0] is the sub-command word, so four arguments make argc 5. With another count both mode
  // and id stay -1, and the test below then fails before numbers() touches words that may not
  // exist.
  a->mode = argc == 5 ? fill_mode_of(argv[1], reading) : -1;
  a->id = argc == 5 ? part_id(argv[4]) : -1;
  uint32_t n[2] = {};
  if (a->mode < 0 || a->id < 0 || !numbers(argv, 2, 4, n)) {
    quvsh_printf(env, "Usage: %s [%s] [sector] [sectors] [%s]\n", argv[0],
                 reading ? "rand|inc|dec|dump" : "rand|inc|dec|zero", PART_LIST);
    return -1;
  }
  a->sector = n[0];
  a->count = n[1];
  // Past this point the count is at least 1, so a null buffer in the callers cannot be the result
  // of an empty request.
  if (a->count == 0) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  return 0;
}

// rs and ws: one transfer of count sectors.
int sector_transfer(quvsh_env* env, int argc, char** argv, bool reading) {
  // Shared body of rs and ws. The result is -1 for bad arguments or a wrong byte, -2 for no buffer
  // and -3 for a failed transfer; otherwise it is whatever non-negative value the layer returned.
  sector_args a;
  if (int r = parse_sector_args(env, argc, argv, reading, &a); r < 0) return r;
  transfer_buf held(uint64_t(a.count) * SECTOR);
  uint8_t* buf = held.p;
  if (!buf) {
    quvsh_printf(env, "out of memory!\n");
    return -2;
  }
  int r;
  if (reading) {
    quvsh_printf(env, "read sector %d with %d sectors... \n", int(a.sector), int(a.count));
    // The whole range goes through the translation layer in one call, so an error does not tell
    // which sector failed; verify, which works sector by sector, does.
    r = nftl_api_read(a.id, buf, a.sector, a.count);
    if (r < 0) {
      quvsh_printf(env, "read error!\n");
      r = -3;
    } else if (check_or_dump(env, buf, a.count * SECTOR, a.mode, SECTOR, "sector") < 0) {
      r = -1;
    }
  } else {
    // The buffer must be filled before the write, as it is the source of the data; with rand the
    // bytes come from rand() and are not kept for a later check.
    fill(buf, a.count * SECTOR, a.mode);
    quvsh_printf(env, "write sector %d with %d sectors... \n", int(a.sector), int(a.count));
    r = nftl_api_write(a.id, buf, a.sector, a.count);
    if (r < 0) {
      quvsh_printf(env, "write error!\n");
      r = -3;
    }
  }
  if (r >= 0) quvsh_printf(env, "success\n");
  return r;
}
int cmd_rs(quvsh_env* env, int argc, char** argv) { return sector_transfer(env, argc, argv, true); }
int cmd_ws(quvsh_env* env, int argc, char** argv) { return sector_transfer(env, argc, argv, false); }

// Writes, reads back and compares one sector at a time, stopping at the first error. It replaces
// what the sectors held and does not put the old contents back.
int cmd_verify(quvsh_env* env, int argc, char** argv) {
  sector_args a;
  // Parsed as for a write, so zero is accepted and dump is not.
  if (int r = parse_sector_args(env, argc, argv, false, &a); r < 0) return r;
  int mode = a.mode, id = a.id;
  uint32_t sector = a.sector, count = a.count;
  // Two separate one-sector buffers, so that the data read back can never be compared with itself.
  // Memory use does not grow with the count, and the transfer limit does not restrict how many
  // sectors can be verified.
  transfer_buf pattern_buf(SECTOR), back_buf(SECTOR);
  uint8_t *pattern = pattern_buf.p, *back = back_buf.p;
  if (!pattern || !back) {
    quvsh_printf(env, "out of memory!\n");
    return -2;
  }
  fill(pattern, SECTOR, mode);
  quvsh_printf(env, "verify sector %d with %d sectors... \n", int(sector), int(count));
  // Turns the terminal's insert mode off, so that after the carriage return below new dots
  // overwrite the old progress line instead of pushing it to the right.
  quvsh_printf(env, "\033[4l");
  int r = 0;
  uint32_t cur = sector;
  for (uint32_t i = 0; i < count; i++) {
    if (nftl_api_write(id, pattern, cur, 1) < 0) {
      quvsh_printf(env, "write sector %d error!\n", int(cur));
      r = -3;
    } else if (nftl_api_read(id, back, cur, 1) < 0) {
      quvsh_printf(env, "read sector %d error!\n", int(cur));
      r = -3;
    } else if (memcmp(pattern, back, SECTOR) != 0) {
      quvsh_printf(env, "verify sector %d error!\n", int(cur));
      r = -3;
    }
    // Leaves the loop rather than the function, because the terminal mode set above still has to
    // be restored. cur then still names the sector that failed.
    if (r < 0) break;
    cur++;
    quvsh_printf(env, ".");
    // After sixteen dots the progress is printed and the cursor goes back to the line start. The
    // product is taken in 64 bits, since i * 100 would overflow 32 bits from about 43 million
    // sectors on.
    if (i % 16 == 15) quvsh_printf(env, " %d/%d (%d%%)\t\t\r", int(i), int(count), int(uint64_t(i) * 100 / count));
    // New random bytes for the next sector, so that a read which returns the previous sector's
    // data fails the comparison. With the fixed patterns the sectors all hold the same bytes and
    // such a mix-up would not show.
    if (mode == FILL_RAND) fill(pattern, SECTOR, mode);
  }
  quvsh_printf(env, "\033[4h");
  quvsh_printf(env, "\n");
  quvsh_printf(env, r < 0 ? "failed!\n" : "success\n");
  return r;
}

// pr and pw: raw pages counted from the partition's first translation-layer block.
int page_access(quvsh_env* env, int argc, char** argv, bool reading) {
  // Seven words are the sub-command and six arguments. As in parse_sector_args, a wrong count
  // leaves -1 in id, area and mode, which stops the test below before numbers() reads argv.
  int id = argc == 7 ? part_id(argv[1]) : -1;
  int area = -1;
  if (argc == 7) {
    if (!strcmp(argv[2], "m"))
      area = NAND_AREA_MAIN;
    else if (!strcmp(argv[2], "s"))
      area = NAND_AREA_SPARE;
    else if (!strcmp(argv[2], "me"))
      area = NAND_AREA_MAIN_ECC;
  }
  int mode = argc == 7 ? fill_mode_of(argv[3], reading) : -1;
  uint32_t n[3] = {};
  if (id < 0 || area < 0 || mode < 0 || !numbers(argv, 4, 7, n)) {
    quvsh_printf(env, "Usage: %s [%s] [m|me|s] [%s] [block] [page] [pages]\n", argv[0], PART_LIST,
                 reading ? "rand|inc|dec|dump" : "rand|inc|dec|zero");
    return -1;
  }
  uint32_t block = n[0], page = n[1], pages = n[2];
  const nand_dev* dev = nand_get_dev();
  if (pages == 0 || !dev) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // Bytes moved per page, which depends on the area: the spare size for s, and the page size for
  // both m and me. It sizes the buffer and also turns a wrong byte's index into a page number.
  uint32_t unit = area == NAND_AREA_SPARE ? dev->spare_size : dev->page_size;
  transfer_buf held(uint64_t(unit) * pages);
  uint8_t* buf = held.p;
  if (!buf) {
    quvsh_printf(env, "out of memory!\n");
    return -2;
  }
  // The block typed by the operator is relative to the partition; data_first_block is passed along
  // as the base for the raw calls. Block 0 is therefore the first data block, not the first block
  // of the chip or of the table area.
  nftl_info info{};
  nftl_api_get_info(id, &info);
  int r = 0;
  if (reading) {
    quvsh_printf(env, "read block %d page %d with %d pages... \n", int(block), int(page), int(pages));
    // Goes to the NAND driver directly, so the numbers are physical ones. To look at a logical
    // block, run l2p first and use the block it prints.
    if (nand_oread(info.data_first_block, block, page, pages, buf, area) < 0) {
      quvsh_printf(env, "read error!\n");
      r = -3;
    } else if (check_or_dump(env, buf, unit * pages, mode, unit, "page") < 0) {
      r = -1;
    }
  } else {
    fill(buf, unit * pages, mode);
    quvsh_printf(env, "write block %d page %d with %d pages... \n", int(block), int(page), int(pages));
    // Programs the pages without an erase and without touching the translation tables, so a page
    // that a logical block maps to changes under the layer's feet.
    if (nand_oprog(info.data_first_block, block, page, pages, buf, area) < 0) {
      quvsh_printf(env, "write error!\n");
      r = -3;
    }
  }
  if (r == 0) quvsh_printf(env, "success\n");
  return r;
}
int cmd_pr(quvsh_env* env, int argc, char** argv) { return page_access(env, argc, argv, true); }
int cmd_pw(quvsh_env* env, int argc, char** argv) { return page_access(env, argc, argv, false); }

// Erases one named partition; there is no "all" here. The order matters for the storage partition:
// unmount, arm the remount, then erase.
int cmd_erase(quvsh_env* env, int argc, char** argv) {
  // 0 stands for a word that was not recognised; the other values are passed on to the erase call
  // as they are.
  int kind = 0;
  if (argc == 3) {
    if (!strcmp(argv[1], "e"))
      kind = 1;
    else if (!strcmp(argv[1], "rb"))
      kind = 2;
    else if (!strcmp(argv[1], "vrfy"))
      kind = 3;
  }
  int id = argc == 3 ? part_id(argv[2]) : -1;
  if (!kind || id < 0) {
    quvsh_printf(env, "Usage: %s [e|rb|vrfy] [%s]\n", argv[0], PART_LIST);
    return -1;
  }
  // Drive a: lives on the storage partition: its volume goes first, or the library would go on
  // showing the files the erase takes away (and write its cached sectors back over the blank blocks).
  bool drive_a = id == NFTL_STG;
  // This return comes before the remount is armed, so a refused unmount leaves both the drive and
  // the flash as they were.
  if (drive_a && pf_unmount('a', 0) < 0) {
    quvsh_printf(env, "drive a: is in use (a file is open): not erased\r\n");
    return -1;
  }
  // The next use of a: finds the blank partition (for `format a`), the erase stopped half-way too.
  std::optional<ff_task_finally> mount_a;
  // An optional, so that the remount is armed for the storage partition alone. It lives until the
  // function returns, which puts the mount after the erase and its message, whether the erase
  // succeeded or not.
  if (drive_a) mount_a.emplace([](uintptr_t) { pf_mount('a'); }, 0);
  int r = nftl_api_erase_partition(id, kind);
  quvsh_printf(env, r == 0 ? "erase succeed\r\n" : "erase failed\r\n");
  return r;
}

// Writes, then reads back, each area of the partition in chunks of bs bytes, timing both.
int cmd_thruput(quvsh_env* env, int argc, char** argv) {
  int id = argc == 4 ? part_id(argv[3]) : -1;
  uint32_t n[2] = {};
  if (id < 0 || !numbers(argv, 1, 3, n)) {
    quvsh_printf(env, "Usage: %s [bs] [areas] [%s]\n", argv[0], PART_LIST);
    return -1;
  }
  uint32_t bs = n[0], areas = n[1];
  // Rounded down to whole sectors: a bs of 1000 moves 512 bytes per call, and a bs below 512 gives
  // 0 and is refused below.
  uint32_t chunk = bs / SECTOR;
  // A chunk of no sector would never finish an area, and no area has no size.
  if (chunk == 0 || areas == 0 || bs > MAX_TRANSFER) {
    quvsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // Integer division: sectors left over when the total does not divide evenly by areas are not
  // measured.
  uint32_t area_sectors = nftl_api_get_total_sectors(NFTL_STG) / areas;
  uint32_t area_mb = area_sectors / 2048;
  quvsh_printf(env, "area size: %d MB\n", int(area_mb));
  // Two buffers, one for the data and one that gathers the CSV text in memory, so that the card is
  // not written to while the timing runs.
  quvsh_buf data(bs, 32), log(THRUPUT_LOG, 32);
  if (!data.p || !log.p) {
    quvsh_printf(env, "out of memory\n");
    return 0;
  }
  uint8_t* buf = data.p;
  char* text = reinterpret_cast<char*>(log.p);
  uint32_t used = 0;
  int r = 0;
  memset(buf, 0x5a, bs);
  // r ends all three loops: after the first failed call no further chunk, pass or area is started.
  for (uint32_t i = 0; i < areas && r == 0; i++) {
    uint32_t first = area_sectors * i;
    float tp[2] = {0, 0};   // write, read
    // The write pass comes first, so the read pass reads sectors that were just written. The data
    // is not compared, as this command measures speed only.
    for (int pass = 0; pass < 2 && r == 0; pass++) {
      SYSTIM start, end;
      get_time_start(&start);
      for (uint32_t s = 0; s < area_sectors && r == 0; s += chunk) {
        // The last chunk is cut to what is left of the area: with 1000 sectors and chunks of 128,
        // seven full chunks make 896 and the last call moves 104. Without the cut it would run
        // into the next area.
        uint32_t n = std::min(chunk, area_sectors - s);
        int x = pass == 0 ? nftl_api_write(id, buf, first + s, n) : nftl_api_read(id, buf, first + s, n);
        if (x < 0) {
          quvsh_printf(env, pass == 0 ? "write error!\n" : "read error!\n");
          r = -3;
        }
      }
      float elapsed = float(get_time_end(&start, &end)) / 1000.0f;
      // A sector is 4096 bits, so 256 sectors make one Mbit: 204800 sectors are 800 Mbit, and 10
      // seconds for them give 80 Mbit/sec. A time too short to measure gives 0 instead of a
      // division by zero.
      tp[pass] = elapsed > 0 ? (float(area_sectors) / 256.0f) / elapsed : 0.0f;
      const char* what = pass == 0 ? "write" : "read";
      quvsh_printf(env, "area %d start from %d MB", int(i), int(i * area_mb));
      quvsh_printf(env, "%s time elapsed : %f sec\n", what, double(elapsed));
      quvsh_printf(env, "%s time throughput : %f Mbit/sec\n", what, double(tp[pass]));
    }
    if (used <= THRUPUT_LOG_LIMIT) {
      // Columns are the area's start in MB, the read rate, then the write rate, the reverse of the
      // order in which they were measured.
      int n = snprintf(text + used, THRUPUT_LOG - used, "%d,%f,%f\n", int(i * area_mb), double(tp[1]), double(tp[0]));
      // snprintf returns the length the full line would have had, even if it was cut, so used is
      // held to the last index of the buffer. Otherwise the later fwrite could read past its end.
      if (n > 0) used = std::min(THRUPUT_LOG - 1, used + uint32_t(n));
    }
  }
  scardmgr_status st{};
  // The log file is an extra: without a card it is skipped, and a failure to open or write it is
  // printed but does not change the command's result.
  if (scardmgr_get_status(CARD_SLOT, &st) == 0 && st.present) {
    PF_FILE* f = ff_pf_fopen("d:\\nftl_log.csv", "w");
    if (!f) {
      quvsh_printf(env, "fopen failed (%d)", pf_errnum());
    } else {
      if (pf_fwrite(text, 1, used, f) != used) quvsh_printf(env, "fwrite failed (%d)", pf_errnum());
      ff_pf_fclose(f);
    }
  }
  return r;
}

// ---- Partitions as a whole ----

int usage_all(quvsh_env* env, const char* name) {
  quvsh_printf(env, "Usage: %s [%s|all]\n", name, PART_LIST);
  return -1;
}

// The heading of one partition in a listing; false (with "not initialized") for one not initialised.
bool part_heading(quvsh_env* env, int id, bool named) {
  quvsh_printf(env, "%s", RULE);
  // nftl_part_names is indexed by id, so the id must come from part_range. The heading is printed
  // for a partition that is not initialised too, and callers skip to the next one when they get
  // false.
  quvsh_printf(env, named ? "name: \t\t\t%s\n" : "%s: \n", nftl_part_names[id]);
  if (nftl_api_is_init(id)) return true;
  quvsh_printf(env, "not initialized\n");
  return false;
}

// A failure does not end the range: with "all" the remaining partitions are still tried, and the
// outcome of each is printed on its own line.
int cmd_init(quvsh_env* env, int argc, char** argv) {
  int first, last;
  uint32_t mode = 0;
  if (argc != 3 || !part_range(argv[1], &first, &last) || !numbers(argv, 2, 3, &mode)) {
    quvsh_printf(env,
                 "Usage: %s [%s|all] [mode]\n\tmode list:\n\t\t0 - without save transition table\n\t\t1 - save "
                 "transitio table\n",
                 argv[0], PART_LIST);
    return -1;
  }
  int r = 0;
  for (int id = first; id <= last; id++) {
    // A partition already in use is passed over rather than initialised a second time, and this is
    // not counted as an error.
    if (nftl_api_is_init(id)) {
      quvsh_printf(env, "%s: already initialized\n", nftl_part_names[id]);
      continue;
    }
    r = nftl_api_init(id, mode);
    quvsh_printf(env, r < 0 ? "%s: nftl init failed\r\n" : "%s: nftl init succeed\r\n", nftl_part_names[id]);
  }
  return r;
}

// Goes through the range like cmd_init but does not ask first whether a partition is initialised;
// what the layer answers is what gets reported.
int cmd_deinit(quvsh_env* env, int argc, char** argv) {
  int first, last;
  if (argc != 2 || !part_range(argv[1], &first, &last)) return usage_all(env, argv[0]);
  int r = 0;
  for (int id = first; id <= last; id++) {
    r = nftl_api_deinit(id);
    quvsh_printf(env, r < 0 ? "%s: nftl deinit failed\r\n" : "%s: nftl deinit succeed\r\n", nftl_part_names[id]);
  }
  return r;
}

// Prints the layout in physical blocks, then the logical size. Partitions that are not initialised
// show just their heading, and the result is still 0.
int cmd_status(quvsh_env* env, int argc, char** argv) {
  int first, last;
  if (argc != 2 || !part_range(argv[1], &first, &last)) return usage_all(env, argv[0]);
  for (int id = first; id <= last; id++) {
    if (!part_heading(env, id, true)) continue;
    nftl_info g{};
    nftl_api_get_info(id, &g);
    quvsh_printf(env, "start_ichunk_block: \t%d\n", int(g.table_first_block));
    quvsh_printf(env, "ichunk_blocks: \t\t%d\n", int(g.table_blocks));
    quvsh_printf(env, "start_ftl_block: \t%d\n", int(g.data_first_block));
    quvsh_printf(env, "ftl_blocks: \t\t%d\n", int(g.data_blocks));
    quvsh_printf(env, "lblks_per_zone: \t%d\n", int(g.lblocks_per_zone));
    quvsh_printf(env, "pblks_per_zone: \t%d\n", int(g.blocks_per_zone));
    // The reserve of a zone: physical blocks beyond the logical ones. It is what bad blocks use
    // up, and bbm works out how much of it is left.
    quvsh_printf(env, "rblks_per_zone: \t%d\n", int(g.blocks_per_zone) - int(g.lblocks_per_zone));
    quvsh_printf(env, "total_zones: \t\t%d\n", int(g.zones));
    quvsh_printf(env, "nbb: \t\t\t%d\n", int(g.bad_blocks));
    quvsh_printf(env, "total_logical_blocks: \t%d\n", int(g.lblocks_per_zone * g.zones));
    quvsh_printf(env, "total_sectors: \t\t%d\n", int(g.logical_sectors));
    // Two 512-byte sectors make one KB.
    quvsh_printf(env, "total_size: \t\t%d KB\n", int(g.logical_sectors / 2));
  }
  return 0;
}

int cmd_rclm_bb(quvsh_env* env, int argc, char** argv) {
  int first = -1, last = -1;
  // One bit per kind of bad block, so "all" is 1 + 2 + 4 = 7. A mask of 0 means that the word
  // count or the kind was wrong, and it is tested before argv[1] is looked at.
  uint32_t mask = 0;
  if (argc == 3) {
    if (!strcmp(argv[2], "init"))
      mask = 1;
    else if (!strcmp(argv[2], "late"))
      mask = 2;
    else if (!strcmp(argv[2], "other"))
      mask = 4;
    else if (!strcmp(argv[2], "all"))
      mask = 7;
  }
  if (!mask || !part_range(argv[1], &first, &last)) {
    quvsh_printf(env, "Usage: %s [%s|all] [init|late|other|all]\nWhere [init|late|other|all] means bad block type\n",
                 argv[0], PART_LIST);
    return -1;
  }
  for (int id = first; id <= last; id++) {
    if (!part_heading(env, id, false)) continue;
    nftl_info before{}, after{};
    // The counts are taken on both sides of the reclaim, and their difference is the number of
    // blocks found to be good after all: 12 before and 9 after give 3. After a failure the counts
    // are still shown.
    nftl_api_get_info(id, &before);
    if (nftl_api_reclaim_bad_blocks(id, mask) < 0)
      quvsh_printf(env, "%s: reclaim bad blocks failure\n", nftl_part_names[id]);
    nftl_api_get_info(id, &after);
    quvsh_printf(env, "Before reclaim, the bad blocks: %d\n", int(before.bad_blocks));
    quvsh_printf(env, "After reclaim, the bad blocks: %d\n", int(after.bad_blocks));
    quvsh_printf(env, "False bad blocks: %d\n", int(before.bad_blocks) - int(after.bad_blocks));
  }
  return 0;
}

// The report list of the unused-sector check, kept from the first check on.
nftl_health_rec* g_health;
// Number of records the last check found for each partition, 0 if that check failed. It can be
// asked for again by dump, and so it outlives the command like the list itself.
int g_health_count[NFTL_PARTS];

// check runs the test and prints its findings; dump prints from the kept list without reading the
// flash. The last word sets how fine the listing is.
int cmd_health(quvsh_env* env, int argc, char** argv) {
  int first = -1, last = -1;
  bool check = argc == 4 && !strcmp(argv[2], "check");
  bool dump = argc == 4 && !strcmp(argv[2], "dump");
  if (!(check || dump) || !part_range(argv[1], &first, &last)) {
    quvsh_printf(env, "Usage: %s [%s|all] [check|dump] [b|bp|bps]\n", argv[0], PART_LIST);
    return -1;
  }
  // Until a first check has allocated the list there is nothing to print, and the loop below would
  // read through a null pointer.
  if (dump && !g_health) {
    quvsh_printf(env, "No reports!\n");
    return 0;
  }
  if (check && !g_health) {
    void* p = nullptr;
    // Taken from the pool directly and not through quvsh_buf, because the list has to stay after
    // this command ends. The null test above keeps it to one allocation.
    if (get_mpl(MEM_POOL_CACHED, UINT(sizeof(nftl_health_rec) * HEALTH_RECORDS), &p) != E_OK) return 0;
    g_health = static_cast<nftl_health_rec*>(p);
  }
  const char* form = argv[3];
  for (int id = first; id <= last; id++) {
    if (!part_heading(env, id, false)) continue;
    if (check) {
      // One list serves all partitions, so with "all" the records of a partition must be printed
      // in this same round, before the next check writes over them.
      int n = nftl_api_health(id, g_health, HEALTH_RECORDS);
      if (n < 0) quvsh_printf(env, "%s: check unused sector pattern failure\n", nftl_part_names[id]);
      g_health_count[id] = n < 0 ? 0 : n;
    }
    nftl_info g{};
    nftl_api_get_info(id, &g);
    quvsh_printf(env, "abnormal sectors: %d\n", g_health_count[id]);
    quvsh_printf(env, "partition offset: %d\n", int(g.data_first_block));
    // The count printed above is the one the check returned, while the loop is held to the size of
    // the list.
    uint32_t shown = std::min<uint32_t>(uint32_t(g_health_count[id]), HEALTH_RECORDS);
    for (uint32_t i = 0; i < shown; i++) {
      const nftl_health_rec& h = g_health[i];
      // Repeats are dropped by looking at the record before, which works for records of one block
      // or page that stand next to each other. For block/page/sector 5/1/0, 5/1/3 and 5/2/0, bps
      // prints three lines, bp two and the plain form one.
      const nftl_health_rec* prev = i ? &g_health[i - 1] : nullptr;
      if (!strcmp(form, "bps")) {
        quvsh_printf(env, "block: %4d  page: %2d  sector: %2d\n", h.pba, h.page, h.sector);
      } else if (!strcmp(form, "bp")) {
        if (!prev || prev->pba != h.pba || prev->page != h.page)
          quvsh_printf(env, "block: %4d  page: %2d\n", h.pba, h.page);
      } else if (!prev || prev->pba != h.pba) {
        quvsh_printf(env, "block: %4d\n", h.pba);
      }
    }
  }
  return 0;
}

// Prints numbers four to a line.
void print_blocks(quvsh_env* env, const uint32_t* blocks, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    quvsh_printf(env, "\t%d", int(blocks[i]));
    // Ends a line after the fourth number and after the last one, but not twice when these
    // coincide: six numbers give lines of four and two. An empty list prints nothing at all.
    if (i % 4 == 3 || i + 1 == n) quvsh_printf(env, "\n");
  }
}

// Shows the error counters and, zone by zone, the bad blocks and the spare blocks left, then the
// zone with the fewest spares. That zone is the first to run out of replacements.
int cmd_bbm(quvsh_env* env, int argc, char** argv) {
  int first, last;
  if (argc != 2 || !part_range(argv[1], &first, &last)) return usage_all(env, argv[0]);
  transfer_buf held(BBM_WORK);
  uint32_t* work = reinterpret_cast<uint32_t*>(held.p);
  if (!work) {
    quvsh_printf(env, "out of memory!\n");
    return -2;
  }
  for (int id = first; id <= last; id++) {
    if (!part_heading(env, id, false)) continue;
    nftl_stats st{};
    nftl_info g{};
    nftl_api_get_stats(id, &st);
    nftl_api_get_info(id, &g);
    quvsh_printf(env, "number of bad_blk_handler called: %d\n", int(st.handler_calls));
    quvsh_printf(env, "number of failed write: %d\n", int(st.prog_errors));
    quvsh_printf(env, "number of failed read: %d\n", int(st.read_errors));
    quvsh_printf(env, "number of failed erase: %d\n\n", int(st.failed_erases));
    // No more entries than the work buffer holds: 4096 / 4 = 1024.
    uint32_t n = std::min<uint32_t>(st.bad_blocks, BBM_WORK / 4);
    const uint32_t* list = st.bad_list_addr ? static_cast<const uint32_t*>(dram_ptr(st.bad_list_addr)) : nullptr;
    // Without a list the count is forced to 0, so that neither the copy nor the listings below
    // follow the null pointer.
    if (!list) n = 0;
    // Sorting is done on a copy: the binary searches below need ascending order, while the layer's
    // own list must keep the order it has.
    if (n) memcpy(work, list, n * 4);
    std::sort(work, work + n);
    uint32_t ppz = g.blocks_per_zone, lpz = g.lblocks_per_zone;
    int min_spare = -1, min_zone = 0;
    for (uint32_t z = 0; z < g.zones; z++) {
      uint32_t lo = z * ppz, hi = (z + 1) * ppz;
      quvsh_printf(env, "zone %d: %d - %d\n", int(z), int(lo), int(hi));
      // Zones are half-open ranges, lo included and hi not. With 1024 blocks per zone, zone 1
      // covers 1024 to 2047, and block 2048 belongs to zone 2, so no block is listed under two
      // zones.
      const uint32_t* from = std::lower_bound(work, work + n, lo);
      const uint32_t* to = std::lower_bound(work, work + n, hi);
      uint32_t in_zone = uint32_t(to - from);
      print_blocks(env, from, in_zone);
      // Some bad blocks lie outside this zone, so the whole list is shown as well, in the layer's
      // own order.
      if (in_zone < n) {
        quvsh_printf(env, "\n\n\toriginal bb_info:\n");
        print_blocks(env, list, n);
      }
      quvsh_printf(env, "\tbad blocks: %d\n", int(n));
      // Physical blocks less logical ones less bad ones: 1024 - 1000 - 5 leaves 19.
      int spare = int(ppz) - int(lpz) - int(in_zone);
      quvsh_printf(env, "\tavaiable spare blocks: %d\n", spare);
      // -1 stands for "no zone looked at yet", so the first zone is taken as the minimum; if there
      // are no zones at all, 0 is printed.
      if (min_spare < 0 || spare < min_spare) {
        min_spare = spare;
        min_zone = int(z);
      }
    }
    quvsh_printf(env, "\nminimun spare blocks are %d in zone %d\n", min_spare < 0 ? 0 : min_spare, min_zone);
  }
  return 0;
}

// ---- The translation tables ----

// The context of an initialised partition named by argv[1] with numbers after it, read into n.
nftl_ctx* table_part(quvsh_env* env, int argc, char** argv, int min_argc, int max_argc, const char* usage,
                     uint32_t* n) {
  // usage is a printf format that must take two strings, the command name and the partition list.
  // n needs room for max_argc - 2 numbers, and may be null when max_argc is 2. Numbers not typed
  // are left untouched, so callers zero the array first.
  int id = argc >= 2 ? part_id(argv[1]) : -1;
  if (argc < min_argc || argc > max_argc || id < 0 || !numbers(argv, 2, argc, n)) {
    quvsh_printf(env, usage, argv[0], PART_LIST);
    return nullptr;
  }
  // The tables are reached through the returned context, so a caller must stop on null; the reason
  // has already been printed here.
  nftl_ctx* c = nftl_api_get_part(id);
  if (!c || !nftl_api_is_init(id)) {
    quvsh_printf(env, "not initialized\n");
    return nullptr;
  }
  return c;
}

// Both directions share this code: the two per-zone sizes swap places, and the table looked up
// changes with them.
int cmd_map(quvsh_env* env, int argc, char** argv, bool to_physical) {
  uint32_t n[3] = {};
  nftl_ctx* c = table_part(env, argc, argv, 3, 5, "Usage: %s [%s] [block] [page] [sector]\n", n);
  if (!c) return -1;
  uint32_t block = n[0];
  uint32_t own = to_physical ? c->lblocks_per_zone : c->blocks_per_zone;     // per zone on this side
  uint32_t other = to_physical ? c->blocks_per_zone : c->lblocks_per_zone;   // and on the other
  uint32_t limit = to_physical ? uint32_t(c->lblocks_per_zone) * c->zones : c->blocks;
  // The test for own stands here because the block is divided by it below.
  if (block >= limit || own == 0) {
    quvsh_printf(env, "the maximun block address is %d\n", int(limit) - 1);
    return -1;
  }
  uint16_t entry = to_physical ? nftl_get_lba_table(c)[block] : nftl_get_pba_table(c)[block];
  if (entry == NFTL_NONE) {
    quvsh_printf(env, to_physical ? "no physical address\n" : "no logical address\n");
    return 0;
  }
  // Table entries count from the start of their zone, so the zone's base on the other side has to
  // be added. With 1000 logical and 1024 physical blocks per zone, logical block 2500 is in zone
  // 2, and an entry of 5 means physical block 5 + 2 * 1024 = 2053.
  uint32_t result = uint16_t(entry + (block / own) * other);
  quvsh_printf(env, to_physical ? "physical address for block %d:\n" : "logical address for block %d\n", int(block));
  quvsh_printf(env, "block: %d\n", int(result));
  if (argc >= 4) {
    uint32_t page = n[1];
    // Pages are counted from block 0 of the side translated to: block 2053 with 64 pages per block
    // and page 3 gives 131395. With 4 sectors per page, sector 1 of that page is absolute sector
    // 525581.
    uint32_t abs_page = page + result * c->pages_per_block;
    quvsh_printf(env, "page: %d\n", int(page));
    if (argc == 5) {
      uint32_t sector = n[2];
      quvsh_printf(env, "sector: %d\n", int(sector));
      quvsh_printf(env, "absolute sector: %d\n", int(sector + abs_page * c->sectors_per_page));
    } else {
      quvsh_printf(env, "absolute page: %d\n", int(abs_page));
    }
  }
  return 0;
}
int cmd_l2p(quvsh_env* env, int argc, char** argv) { return cmd_map(env, argc, argv, true); }
int cmd_p2l(quvsh_env* env, int argc, char** argv) { return cmd_map(env, argc, argv, false); }

// Closes a listing of eight per line with one blank line. After a multiple of eight, or after
// nothing, the cursor is already at a line start and one newline is enough.
void list_end(quvsh_env* env, uint32_t printed) { quvsh_printf(env, printed % 8 == 0 ? "\n" : "\n\n"); }

// Walks the logical-to-physical table; an entry other than NFTL_NONE means that the logical block
// has a physical one behind it.
int cmd_ulba(quvsh_env* env, int argc, char** argv) {
  nftl_ctx* c = table_part(env, argc, argv, 2, 2, "Usage: %s [%s]\n", nullptr);
  if (!c) return -1;
  quvsh_printf(env, "%s", RULE);
  quvsh_printf(env, "%s: used logical block address:\n\n", nftl_part_names[c->id]);
  uint32_t total = uint32_t(c->lblocks_per_zone) * c->zones, used = 0;
  const uint16_t* t = nftl_get_lba_table(c);
  for (uint32_t b = 0; b < total; b++)
    if (t[b] != NFTL_NONE) {
      quvsh_printf(env, "%4d", int(b));
      if (++used % 8 == 0) quvsh_printf(env, "\n");
    }
  list_end(env, used);
  quvsh_printf(env, "number of used logical blocks: %d\n", int(used));
  quvsh_printf(env, "total number of logical blocks: %d\n", int(total));
  return 0;
}

// The counterpart of ulba on the physical side. A bad block has no logical block either, so it is
// listed and counted as unused, with a star to tell it from a free one.
int cmd_uupba(quvsh_env* env, int argc, char** argv) {
  nftl_ctx* c = table_part(env, argc, argv, 2, 2, "Usage: %s [%s]\n", nullptr);
  if (!c) return -1;
  quvsh_printf(env, "%s", RULE);
  quvsh_printf(env, "%s: unused physical block address:\n\n", nftl_part_names[c->id]);
  uint32_t unused = 0;
  const uint16_t* t = nftl_get_pba_table(c);
  for (uint32_t b = 0; b < c->blocks; b++)
    if (t[b] == NFTL_NONE) {
      // Both formats are five characters wide, which keeps the columns aligned.
      quvsh_printf(env, nftl_is_bad_blk(c, b, nullptr, 0) ? "%4d*" : "%4d ", int(b));
      if (++unused % 8 == 0) quvsh_printf(env, "\n");
    }
  list_end(env, unused);
  quvsh_printf(env, "number of unused physical blocks: %d\n", int(unused));
  quvsh_printf(env, "total number of physical blocks: %d\n", int(c->blocks));
  return 0;
}

// Takes a list of physical blocks. table_part reads all the numbers before anything is marked, so
// one mistyped word refuses the whole command; a block that is out of range or already bad is
// passed over and the rest go on.
int cmd_mark_bb(quvsh_env* env, int argc, char** argv) {
  uint32_t blocks[QUVSH_ARG_SLOTS] = {};
  nftl_ctx* c = table_part(env, argc, argv, 3, QUVSH_ARG_SLOTS, "Usage: %s [%s] [block...]\n", blocks);
  if (!c) return -1;
  // The tables change under the partition's own lock, as the layer's callers change them.
  bool locked = c->mtx_created && loc_mtx(c->mtx) == E_OK;
  for (int i = 2; i < argc; i++) {
    uint32_t block = blocks[i - 2];
    if (block >= c->blocks) {
      quvsh_printf(env, "the maximun block address is %d\n", int(c->blocks));
      // The loop goes on instead of returning, here and below, so that the unlock at the end is
      // reached.
      continue;
    }
    if (nftl_is_bad_blk(c, block, nullptr, 0)) {
      quvsh_printf(env, "already bad block: %d\n", int(block));
      continue;
    }
    // Read before the block is marked, since it is needed afterwards to find the logical block
    // that pointed here.
    uint16_t held = nftl_get_pba_table(c)[block];
    if (nftl_makr_bad_blk(c, block) != 0) {
      quvsh_printf(env, "mark bad block %d failure\n", int(block));
      continue;
    }
    if (held != NFTL_NONE) {
      uint32_t zone = block / c->blocks_per_zone;
      // held counts from the start of the zone, so the zone's logical base is added: physical
      // block 2053 with 1024 per zone is in zone 2, and a held of 5 with 1000 logical blocks per
      // zone is logical block 2005. Both tables are cleared together; if one kept its entry, l2p
      // and p2l would disagree and the logical block would still lead to the bad one.
      nftl_set_lba_entry(c, zone * c->lblocks_per_zone + held, NFTL_NONE);
      nftl_set_pba_entry(c, block, NFTL_NONE);
    }
    quvsh_printf(env, "mark bad block %d success\n", int(block));
  }
  // Given back only if it was taken above.
  if (locked) unl_mtx(c->mtx);
  return 0;
}

struct nftl_cmd {
  const char* name;
  quvsh_handler handler;
};
// Both the dispatch and the printed list of targets come from this table, so a new sub-command
// needs just its handler and a line here.
const nftl_cmd nftl_cmd_table[] = {
    {"rs", cmd_rs},         {"ws", cmd_ws},           {"verify", cmd_verify},   {"pr", cmd_pr},
    {"pw", cmd_pw},         {"erase", cmd_erase},     {"thruput", cmd_thruput}, {"init", cmd_init},
    {"deinit", cmd_deinit}, {"status", cmd_status},   {"rclm_bb", cmd_rclm_bb}, {"health", cmd_health},
    {"bbm", cmd_bbm},       {"l2p", cmd_l2p},         {"p2l", cmd_p2l},         {"ulba", cmd_ulba},
    {"uupba", cmd_uupba},   {"mark_bb", cmd_mark_bb},
};

// Returns the result it was given, so that the caller can print the list and fail in one
// statement.
int list_targets(quvsh_env* env, int result) {
  quvsh_printf(env, "valid test targets for flash are:\n");
  for (const nftl_cmd& c : nftl_cmd_table) quvsh_printf(env, "\t%s\n", c.name);
  return result;
}

}   // namespace

// The result is -1 when no sub-command was typed and -2 for an unknown one; otherwise it is the
// handler's own.
int quvsh_cmd_nftl(quvsh_env* env, int argc, char** argv) {
  if (argc < 2) return list_targets(env, -1);
  // The handler gets the words from the sub-command on, so its argv[0] is the sub-command, and
  // that is the name its usage line prints. The argc tests in the handlers count that word but not
  // nftl itself.
  for (const nftl_cmd& c : nftl_cmd_table)
    if (!strcmp(argv[1], c.name)) return c.handler(env, argc - 1, argv + 1);
  return list_targets(env, -2);
}

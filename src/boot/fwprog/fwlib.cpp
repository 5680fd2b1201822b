// Firmware images, the partition table and the programming library of the boot programs.
#include "src/boot/fwprog/fwlib.h"

#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/bld/sdmmc.h"
#include "src/boot/boot_media.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

// ptb_set clears a buffer of this size whole and sm_zero_range fills it exactly (256 sectors * 512
// = 0x20000), so the buffer handed to fwlib_init must be at least this long.
constexpr uint32_t WORK_SIZE = 0x20000;
// The last page-sized piece of the work buffer carries a final partial page, filled up with 0xff.
constexpr uint32_t PAGE_BOUNCE = WORK_SIZE - 4096;

// The size limit of an image per partition id (bak, rmd, pba take none).
constexpr uint32_t LIMIT[fwfmt::PART_COUNT] = {2048, 0, 0x180000, 0, 0x500000, 0, 0, 0x800000, 0x200000};
// A compressed image is staged in the top 2 MB of DRAM before it is inflated.
constexpr uint32_t GZIP_STAGING_MAX = 0x200000;

// Holds the raw strap flags. Some code tests single BOOT_MEDIA_ bits in it, the rest goes through
// medium().
uint32_t g_media = 0;
// Physical addresses of scratch memory that the routines below share. Table reads, read-backs,
// padded pages and zero fills all go through g_work, so nothing left in it survives a call to
// another routine here.
uint32_t g_work = 0, g_spare = 0;

const char* name_of(int n) { return n >= 0 && n < fwfmt::PART_COUNT ? fwfmt::PART_NAMES[n] : ""; }

boot_medium medium() { return boot_medium_of(g_media); }

void put_num_line(const char* a, uint32_t block, const char* b) {
  uart_putstr(a);
  uart_putdec(block);
  uart_putstr(b);
}

// Only a partition that was never programmed, every good block's first spare still all 0xff, may be
// rebuilt from the defaults after its table could not be read: anything else holds entries that a
// rebuilt table would lose, and with them the boot loader's place.
bool ptb_partition_erased() {
  if (medium() != BOOT_MEDIUM_NAND) return false;   // a card's table only fails to read on a read error
  const nand_part& p = g_nand.part[fwfmt::PTB];
  // Stays false when the partition has no blocks, so an empty partition does not count as erased.
  bool any = false;
  for (uint32_t b = p.first_block; b < p.first_block + p.blocks; b++) {
    // An unreadable spare proves nothing about the block, so it counts against a rebuild.
    if (nand_read_spare(b, 0, 1, g_spare) != 0) return false;
    const uint8_t* s = phys(g_spare);
    for (uint32_t i = 0; i < g_nand.spare_size; i++)
      if (s[i] != 0xff) return false;
    any = true;
  }
  return any;
}

}   // namespace

// Has to run before anything else here: until then both buffer addresses are 0 and no medium flag
// is set.
void fwlib_init(uint32_t boot_media, uint32_t work_buf, uint32_t spare_buf) {
  g_media = boot_media;
  g_work = work_buf;
  g_spare = spare_buf;
}
uint32_t fwlib_boot_media() { return g_media; }

// Built byte by byte, so p needs no alignment and the CPU's byte order plays no part: 78 56 34 12
// gives 0x12345678.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// ---- Images ----

int fw_image_check(uint32_t header) {
  // The first check that fails decides the result code. The length has to be bounded before the
  // CRC, which reads len bytes.
  const uint8_t* h = phys(header);
  if (get_le32(h + fwfmt::IMG_OFF_MAGIC) != fwfmt::IMG_MAGIC) {
    uart_putstr("wrong magic!\r\n");
    return FW_BAD_MAGIC;
  }
  if (get_le32(h + fwfmt::IMG_OFF_VER_NUM) == 0) {
    uart_putstr("invalid version!\r\n");
    return FW_BAD_VERSION;
  }
  if (get_le32(h + fwfmt::IMG_OFF_VER_DATE) == 0) {
    uart_putstr("invalid date!\r\n");
    return FW_BAD_DATE;
  }
  uint32_t len = get_le32(h + fwfmt::IMG_OFF_IMG_LEN);
  // Data that would run past the end of DRAM cannot have been received whole.
  uint64_t end = uint64_t{header} + fwfmt::IMG_HDR_SIZE + len;
  // The sum is kept in 64 bits, since a len close to 0xffffffff would wrap in 32 bits and look
  // like a short image.
  if (end > uint64_t{DRAM_BASE} + DRAM_SIZE) return FW_BAD_LENGTH;
  uart_putstr("verifying image crc ... ");
  // The CRC covers the data behind the header and none of the header's own fields.
  uint32_t crc = crc32(h + fwfmt::IMG_HDR_SIZE, len), want = get_le32(h + fwfmt::IMG_OFF_CRC32);
  if (crc == want) {
    uart_putstr("done\r\n");
    return FW_OK;
  }
  uart_putstr("0x");
  uart_puthex(crc);
  uart_putstr(" != 0x");
  uart_puthex(want);
  uart_putstr(" failed!\r\n");
  return FW_BAD_CRC;
}

// ---- Partition table ----

void ptb_dev_defaults(uint8_t* t) {
  // t is the start of the whole table, not of the device record: the PTB_DEV_ offsets count from
  // the table's first byte.
  t[PTB_DEV_USBDL_MODE] = 0;
  t[PTB_DEV_AUTO_BOOT] = 1;
  memset(t + PTB_DEV_CMDLINE, 0, PTB_DEV_CMDLINE_SIZE);
  // At most 511 of the 512 bytes are copied, and the field was zeroed just before, so the string
  // keeps its terminator.
  strncpy(reinterpret_cast<char*>(t + PTB_DEV_CMDLINE), PTB_DEFAULT_CMDLINE, PTB_DEV_CMDLINE_SIZE - 1);
}

// Fills the caller's table in every case. FW_OK with a table full of 0xff means NAND blocks that
// were read and found blank. A failure leaves the same bytes, so the return code alone tells the
// two apart.
int ptb_get(uint8_t* table) {
  if (medium() == BOOT_MEDIUM_SM) {
    const sm_part* p = sm_get_part(fwfmt::PTB);
    if (sm_read(p->first, g_work, fwfmt::PTB_SIZE) == 0) {
      memcpy(table, phys(g_work), fwfmt::PTB_SIZE);
      return FW_OK;
    }
  } else if (medium() == BOOT_MEDIUM_NAND) {
    // Rounds up to whole pages: the 2048-byte table takes four pages of 512 bytes, and one page of
    // 2048 or of 4096.
    uint32_t pages = (fwfmt::PTB_SIZE + g_nand.main_size - 1) / g_nand.main_size;
    if (pages * g_nand.main_size > WORK_SIZE) uart_putstr("out of buf\n\r");
    const nand_part& p = g_nand.part[fwfmt::PTB];
    // These decide what it means when no block yields a table: unread records a block that could
    // not be read and might hold it, erased a block that was read and is blank.
    bool unread = false, erased = false;
    for (uint32_t b = p.first_block; b < p.first_block + p.blocks; b++) {
      if (nand_read_spare(b, 0, 4, g_spare) != 0) {
        uart_putstr("check bad block failed >> read spare data error.\r\n");
        unread = true;
        continue;
      }
      bool bad = false;
      // The four spares lie one after another in g_spare. A marker in any of the four pages rules
      // the block out, those set by nand_mark_bad_block in pages 2 and 3 included.
      for (uint32_t pg = 0; pg < 4; pg++)
        if (phys(g_spare)[pg * g_nand.spare_size + nand_marker_offset()] != 0xff) bad = true;
      if (bad) continue;
      bool ok = true;
      for (uint32_t pg = 0; pg < pages && ok; pg++) ok = nand_read_pages(b, pg, 1, g_work + pg * g_nand.main_size) == 0;
      if (!ok) {
        unread = true;
        continue;
      }
      // A blank block does not end the search, since the writer moves on to the next block after a
      // failure and the table may lie further on.
      if (fwfmt::ptb_erased(phys(g_work))) {
        erased = true;
        continue;
      }
      memcpy(table, phys(g_work), fwfmt::PTB_SIZE);
      return FW_OK;
    }
    // Blank is reported only if no block was unreadable. Otherwise a table may exist that was not
    // seen, and the caller must learn of the failure.
    if (erased && !unread) {
      memset(table, 0xff, fwfmt::PTB_SIZE);
      return FW_OK;
    }
  }
  uart_putstr("Get ptb failed\r\n");
  memset(table, 0xff, fwfmt::PTB_SIZE);
  return FW_GET_PTB_FAILED;
}

// Repairs the caller's table in place before writing it, so the caller sees the repaired copy
// afterwards. A negative result from either writer becomes FW_SET_PTB_FAILED.
int ptb_set(uint8_t* table) {
  uint8_t* dev = table + fwfmt::PTB_OFF_DEV;
  // Without its magic the device record is rebuilt whole. The magic goes in last, after the
  // clearing and the defaults.
  if (get_le32(table + PTB_DEV_MAGIC) != fwfmt::PTB_MAGIC) {
    memset(dev, 0, fwfmt::PTB_DEV_SIZE);
    ptb_dev_defaults(table);
    put_le32(table + PTB_DEV_MAGIC, fwfmt::PTB_MAGIC);
  }
  for (int e = 0; e < 8; e++) {
    uint8_t* entry = table + e * fwfmt::PTB_ENTRY_SIZE;
    // An entry is 0x18 bytes taken from an image header, then the magic. One without the magic is
    // emptied and given it, which is how fw_erase_partition drops an entry: it overwrites the
    // entry and leaves the rest to this loop.
    if (get_le32(entry + 0x18) != fwfmt::PTB_MAGIC) {
      memset(entry, 0, 0x18);
      put_le32(entry + 0x18, fwfmt::PTB_MAGIC);
    }
  }
  // The writers take a physical address, so the table is staged in the work buffer, with zeros
  // behind it.
  memset(phys(g_work), 0, WORK_SIZE);
  memcpy(phys(g_work), table, fwfmt::PTB_SIZE);
  if (medium() == BOOT_MEDIUM_SM) {
    const sm_part* p = sm_get_part(fwfmt::PTB);
    int r = sm_write_partition(g_work, fwfmt::PTB_SIZE, p->first, p->sectors, nullptr);
    if (r >= 0) return r;
  } else if (medium() == BOOT_MEDIUM_NAND) {
    const nand_part& p = g_nand.part[fwfmt::PTB];
    int r = nand_write_partition(g_work, fwfmt::PTB_SIZE, p.first_block, p.blocks, nullptr);
    if (r >= 0) return r;
  }
  uart_putstr("Set ptb failed\r\n");
  return FW_SET_PTB_FAILED;
}

// ---- Bad blocks ----

int nand_is_bad_block(uint32_t block) {
  // A block whose spares cannot be read is reported as kind 1, the kind that the partition writer
  // and the erase skip.
  if (nand_read_spare(block, 0, 4, g_spare) != 0) {
    uart_putstr("check bad block failed >> read spare data error.\r\n");
    return 1;
  }
  // The first marked page sets the kind: pages 0 and 1 give 1, pages 2 and 3 give 2. Markers ff ff
  // 00 00 therefore give 2, and 00 ff 00 00 gives 1.
  for (uint32_t pg = 0; pg < 4; pg++)
    if (phys(g_spare)[pg * g_nand.spare_size + nand_marker_offset()] != 0xff) return pg < 2 ? 1 : 2;
  return 0;
}

// Marks pages 2 and 3 and leaves 0 and 1 alone, so that nand_is_bad_block can tell a block that
// failed in use (2) from one marked at the outset (1). Returns 0 only when both marks read back.
int nand_mark_bad_block(uint32_t block) {
  for (uint32_t pg = 2; pg < 4; pg++) {
    // The pattern is built anew for each page because the read-back below overwrites it.
    // Programming 0xff leaves NAND bits as they are, so just the marker byte changes.
    uint8_t* s = phys(g_spare);
    memset(s, 0xff, g_nand.spare_size);
    s[nand_marker_offset()] = 0;
    if (nand_prog_spare(block, pg, 1, g_spare) != 0) {
      uart_putstr("mark bad block failed >> write spare data error.\r\n");
      return -1;
    }
    if (nand_read_spare(block, pg, 1, g_spare) != 0) {
      uart_putstr("mark bad block failed >> read spare data error.\r\n");
      return -1;
    }
    // Any value but 0xff will do, as that is the test nand_is_bad_block makes.
    if (phys(g_spare)[nand_marker_offset()] == 0xff) {
      put_num_line("mark bad block failed >> verify failed at block ", block, "\r\n");
      return -1;
    }
  }
  return 0;
}

// kind is the value nand_is_bad_block returned; bit 0 is tested before bit 1.
void nand_show_bad_block(uint32_t block, int kind) {
  const char* what = (kind & 1)   ? "initial bad block. <block "
                     : (kind & 2) ? "late developed bad block. <block "
                                  : "other bad block. <block ";
  put_num_line(what, block, ">\r\n");
  uart_putstr("Try next block...\r\n");
}

// ---- Writers ----

namespace {

void page_line(const char* what, uint32_t block, uint32_t page) {
  put_num_line(what, block, ", page ");
  uart_putdec(page);
  uart_putstr(">\r\n");
}

// The page of data at p, the last one completed with 0xff.
uint32_t page_source(uint32_t data, uint32_t length, uint32_t p) {
  // Needs p < length, or length - p wraps. With 2048-byte pages and a length of 5000, p = 2048 is
  // used in place, while p = 4096 has 904 bytes left and goes through the bounce page. That page
  // lies at the far end of the work buffer, clear of the read-back that write_page puts at its
  // start.
  uint32_t ms = g_nand.main_size;
  if (length - p >= ms) return data + p;
  uint32_t bounce = g_work + PAGE_BOUNCE;
  memset(phys(bounce), 0xff, ms);
  memcpy(phys(bounce), phys(data + p), length - p);
  return bounce;
}

// Names the step of write_page that failed, so that the message can say which one it was.
enum page_outcome { PAGE_OK, PAGE_PROG_FAILED, PAGE_READ_FAILED, PAGE_CHECK_FAILED };

// Programs one page, then reads it back to the start of the work buffer and compares. Success
// reported by the program operation alone is not enough.
page_outcome write_page(uint32_t block, uint32_t page, uint32_t src) {
  if (nand_prog_pages(block, page, 1, src) != 0) return PAGE_PROG_FAILED;
  if (nand_read_pages(block, page, 1, g_work) != 0) return PAGE_READ_FAILED;
  return memcmp(phys(g_work), phys(src), g_nand.main_size) == 0 ? PAGE_OK : PAGE_CHECK_FAILED;
}

// Meant for failures: PAGE_OK would get the text of a failed check.
const char* outcome_text(page_outcome o) {
  return o == PAGE_PROG_FAILED   ? "program failed. <block "
         : o == PAGE_READ_FAILED ? "read failed. <block "
                                 : "check failed. <block ";
}

// The NAND writers advance p by whole pages, so it can pass length, hence the cap at 100. The cap
// also keeps a length of 0 away from the division. The product is taken in 64 bits, as p * 100
// leaves 32 bits from about 43 MB on. For example, 2048 of 5000 gives 40.
void progress_of(fw_progress_fn progress, uint32_t p, uint32_t length) {
  if (progress) progress(p >= length ? 100 : int(uint64_t{p} * 100 / length));
}

}   // namespace

// Lays the data over the partition's usable blocks in order, so a bad block shifts everything
// after it one block on. A length of 0 succeeds without touching the flash.
int nand_write_partition(uint32_t data, uint32_t length, uint32_t first, uint32_t count, fw_progress_fn progress) {
  uint32_t p = 0;
  for (uint32_t b = first; b < first + count && p < length; b++) {
    int kind = nand_is_bad_block(b);
    // Kind 2 is not skipped: such a block is erased, which clears its late marker, and gets
    // another try. If it fails again it is marked again.
    if (kind == 1) {
      nand_show_bad_block(b, kind);
      continue;
    }
    if (nand_erase_block(b) != 0) {
      put_num_line("erase failed. <block ", b, ">\r\n");
      uart_putstr("Try next block...\r\n");
      // A failed block that cannot be marked ends the whole write, because a reader that goes by
      // the markers would take its contents for good data.
      if (nand_mark_bad_block(b) != 0) return FW_PROGRAM_FAILED;
      continue;
    }
    // Remembers where this block's data began, for a restart in the next block. With 64 pages of
    // 2048 bytes, a failure at page 10 of the second data block sets p back from 151552 to 131072.
    uint32_t start = p;
    bool failed = false;
    for (uint32_t pg = 0; pg < g_nand.pages_per_block && p < length; pg++) {
      page_outcome o = write_page(b, pg, page_source(data, length, p));
      if (o != PAGE_OK) {
        page_line(outcome_text(o), b, pg);
        if (nand_mark_bad_block(b) != 0) return FW_PROGRAM_FAILED;
        p = start;
        failed = true;
        break;
      }
      p += g_nand.main_size;
    }
    // Reported per finished block, so the percentage does not fall back when a block is given up.
    if (!failed) progress_of(progress, p, length);
  }
  // Running out of blocks shows here as p still short of length.
  return p >= length ? FW_OK : FW_PROGRAM_FAILED;
}

// Unlike nand_write_partition, this neither looks for markers nor sets them, and it moves no data
// to another block: the image lies in consecutive blocks from first on, or the write fails.
int nand_write_bst(uint32_t data, uint32_t length, uint32_t first, uint32_t count, fw_progress_fn progress) {
  uint32_t p = 0;
  for (uint32_t b = first; b < first + count && p < length; b++) {
    // A failed erase is reported but does not stop the write; the check of each page in write_page
    // decides.
    if (nand_erase_block(b) != 0) {
      put_num_line("erase failed. <block ", b, ">\r\n");
      uart_putstr("Try to program...\r\n");
    }
    for (uint32_t pg = 0; pg < g_nand.pages_per_block && p < length; pg++) {
      page_outcome o = write_page(b, pg, page_source(data, length, p));
      if (o != PAGE_OK) {
        page_line(outcome_text(o), b, pg);
        return FW_PROGRAM_FAILED;
      }
      p += g_nand.main_size;
    }
    progress_of(progress, p, length);
  }
  return p >= length ? FW_OK : FW_PROGRAM_FAILED;
}

int sm_write_partition(uint32_t data, uint32_t length, uint32_t first, uint32_t count, fw_progress_fn progress) {
  constexpr uint32_t CHUNK = 0x20000, CHUNK_SECTORS = CHUNK / 512;
  // The read-back goes to the work buffer, which may itself hold the data (the partition table).
  uint32_t back = data == g_work ? g_work + fwfmt::PTB_SIZE : g_work;
  // When the data is the table at the start of the buffer, the read-back gets the rest: 0x20000 -
  // 2048 = 129024 bytes.
  uint32_t room = data == g_work ? WORK_SIZE - fwfmt::PTB_SIZE : WORK_SIZE;
  int result = FW_OK;
  uint32_t p = 0;
  for (uint32_t sector = first; p < length && sector < first + count; sector += CHUNK_SECTORS) {
    uint32_t n = length - p < CHUNK ? length - p : CHUNK;
    // Bytes left in the partition, in 64 bits because 8388608 sectors or more would overflow 32.
    uint64_t left = uint64_t{first + count - sector} * 512;
    if (n > left) n = uint32_t(left);
    if (n > room) n = room;
    const char* failed = nullptr;
    if (sm_write(sector, data + p, n) != 0)
      failed = " ... failed in program\r\n";
    else if (sm_read(sector, back, n) != 0)
      failed = " ... failed in read back\r\n";
    else if (memcmp(phys(back), phys(data + p), n) != 0)
      failed = " ... failed in verify\r\n";
    // A failed chunk does not stop the loop: the later ones are still written, and result keeps
    // the -1 whatever they return.
    if (failed) {
      put_num_line("writing sector ", sector, " len ");
      uart_putdec(n);
      uart_putstr(failed);
      // A chunk that never reached the medium is as lost as one that reads back wrong.
      result = -1;
    }
    p += n;
    // A short chunk with data still to come means the partition, or the read-back room, ran out.
    // With 300 sectors and 200000 bytes, the first chunk takes 131072 and the second the last 44
    // sectors (22528); p is then 153600, so the loop ends and the function returns -1.
    if (n < CHUNK && p < length) break;
    progress_of(progress, p, length);
  }
  // Data the partition had no room for was not written: that is no success either.
  return p >= length ? result : -1;
}

// ---- Programming and erasing partitions ----

int fw_program_partition(int number, uint32_t image) {
  // The partition table is refused as a target because it is no image: ptb_set writes it.
  if (number < 0 || number > fwfmt::DSP || number == fwfmt::PTB) return FW_BAD_MAGIC;
  uart_putstr("program ");
  uart_putstr(name_of(number));
  bool prom = number == fwfmt::BST && (g_media & BOOT_MEDIA_PROM);
  if (prom) {
    uart_putstr(" to PROM ...\r\n");
  } else if (medium() == BOOT_MEDIUM_SM) {
    uart_putstr(" to SDMMC ...\r\n");
  } else if (medium() == BOOT_MEDIUM_NAND) {
    uart_putstr(" to NAND flash ...\r\n");
  } else {
    return FW_BAD_MAGIC;
  }
  // The image is checked in full before the first write, so a damaged one leaves the partition as
  // it was.
  int r = fw_image_check(image);
  if (r != FW_OK) return r;
  if (prom) return FW_BAD_MAGIC;   // no PROM writer exists
  const uint8_t* h = phys(image);
  uint32_t len = get_le32(h + fwfmt::IMG_OFF_IMG_LEN);
  bool gz = get_le32(h + fwfmt::IMG_OFF_FLAG) & fwfmt::IMG_FLAG_GZIP;
  // len is the stored size, before any inflating. A gzip image has to meet both limits: one of
  // 0x300000 bytes is refused even where LIMIT allows 0x500000. A LIMIT of 0 lets no data through.
  if (len > LIMIT[number] || (gz && len > GZIP_STAGING_MAX)) {
    if (number == fwfmt::BST) {
      uart_putstr("bst length is bigger than 2048\r\n");
      uart_putstr("It may be caused by nand and nor drivers compiled into bst at the same time\r\n");
    } else {
      uart_putstr(name_of(number));
      uart_putstr(" length is bigger than ");
      uart_putstr(name_of(number));
      uart_putstr(" partition\r\n");
    }
    return FW_BAD_LENGTH;
  }
  uint32_t data = image + fwfmt::IMG_HDR_SIZE;
  if (medium() == BOOT_MEDIUM_SM) {
    const sm_part* p = sm_get_part(number);
    r = sm_write_partition(data, len, p->first, p->sectors, fw_show_progress);
  } else {
    const nand_part& p = g_nand.part[number];
    r = number == fwfmt::BST ? nand_write_bst(data, len, p.first_block, p.blocks, fw_show_progress)
                             : nand_write_partition(data, len, p.first_block, p.blocks, fw_show_progress);
  }
  // The table is touched only after the data is written and verified; a failed write leaves the
  // old entry standing.
  if (r != 0) return r;
  uint8_t table[fwfmt::PTB_SIZE];
  // On failure ptb_get has filled the table with 0xff. If the partition proves erased, the code
  // goes on with that and ptb_set rebuilds the rest. On a card ptb_partition_erased returns false,
  // so there a failed read always ends here.
  if (ptb_get(table) != FW_OK) {
    if (!ptb_partition_erased()) {
      uart_putstr("Can't get ptb, erase it first\r\n");
      return FW_GET_PTB_FAILED;
    }
    uart_putstr("Can't get ptb, erase it\r\n");
  }
  if (get_le32(table) == 0) uart_putstr("get error ptb,\r\n");
  // Entries are not in the order of the partition ids, so the place comes from PTB_ENTRY_OF_PART.
  // The entry is the first 0x18 bytes of the image header, still in DRAM, and the magic.
  uint8_t* entry = table + fwfmt::PTB_ENTRY_OF_PART[number] * fwfmt::PTB_ENTRY_SIZE;
  memcpy(entry, h, 0x18);
  put_le32(entry + 0x18, fwfmt::PTB_MAGIC);
  // Each successful programming also puts the USB download mode, auto boot and command line back
  // to their defaults, whatever the table held.
  ptb_dev_defaults(table);
  return ptb_set(table);
}

namespace {

constexpr int SM_RAW = 9, SM_PRF = 11, SM_CAL = 12;

int nand_erase_range(int number) {
  uint32_t first = 0, count = 0;
  // 14 stands for the whole device, the partition table's blocks included.
  if (number == 14) {
    count = nand_total_blocks();
  } else if (number < fwfmt::PART_COUNT) {
    first = g_nand.part[number].first_block;
    count = g_nand.part[number].blocks;
  } else {
    return -1;   // the translation layer's partitions are placed by the main program
  }
  int result = 0;
  for (uint32_t b = first; b < first + count; b++) {
    // Blocks of kind 1 are left alone, since an erase would wipe the marker that tells them apart.
    // Blocks of kind 2 are erased and lose theirs.
    if (nand_is_bad_block(b) == 1) {
      nand_show_bad_block(b, 1);
      result = 1;
      continue;
    }
    if (nand_erase_block(b) != 0) {
      put_num_line(" failed! <block ", b, ">\r\n");
      result = -1;
    } else {
      result = 0;
    }
  }
  return result;
}

// Zero-filled sectors in chunks of 256 over [first, first + count), with the progress of the whole.
int sm_zero_range(uint32_t first, uint32_t count, uint32_t* done, uint32_t total) {
  constexpr uint32_t CHUNK_SECTORS = 256;
  // One zeroed buffer serves all chunks, so nothing may use g_work until the loop ends.
  memset(phys(g_work), 0, CHUNK_SECTORS * 512);
  int result = 0;
  for (uint32_t s = first; s < first + count; s += CHUNK_SECTORS) {
    // The last chunk takes the remainder: 600 sectors go as 256, 256 and 88.
    uint32_t n = first + count - s < CHUNK_SECTORS ? first + count - s : CHUNK_SECTORS;
    result = sm_get_dev()->write(s, n, g_work);
    if (result != 0) uart_putstr("failed!\r\n");
    *done += n;
    fw_show_progress(int(uint64_t{*done} * 100 / total));
  }
  return result;
}

// Sector 0 of a card is its partition table, which keeps the storage partition (and the FAT volume
// in it) reachable: no program writes the bootstrap there, so no erase clears it.
int sm_erase_ranges(int number) {
  if (!sm_get_dev()->initialised) return -1;
  uint32_t ranges[3][2] = {};
  int n = 0;
  // Appends a range without a bounds check; the array has room for the three that erasing
  // everything needs.
  auto add = [&](uint32_t first, uint32_t count) {
    ranges[n][0] = first;
    ranges[n++][1] = count;
  };
  if (number == 14) {
    // One range from sector 0 to the end of SM_RAW, taking in whatever lies between.
    add(0, sm_get_part(SM_RAW)->first + sm_get_part(SM_RAW)->sectors);
    add(sm_get_part(SM_PRF)->first, sm_get_part(SM_PRF)->sectors);
    add(sm_get_part(SM_CAL)->first, sm_get_part(SM_CAL)->sectors);
    uart_putstr("erase all partitions in sector-media except STG partition\r\n");
  } else {
    add(sm_get_part(number)->first, sm_get_part(number)->sectors);
  }
  // Moves the start past sector 0, so a range of 0 and 1000 becomes 1 and 999. This comes before
  // the total is summed, so the percentage still ends at 100.
  if (ranges[0][0] == 0 && ranges[0][1] > 0) ranges[0][0] = 1, ranges[0][1]--;
  if (number == fwfmt::BST || number == 14) uart_putstr("stage 2: ");
  uart_putstr("sector-media...\r\n");
  uint32_t total = 0, done = 0;
  for (int i = 0; i < n; i++) total += ranges[i][1];
  int result = 0;
  for (int i = 0; i < n; i++)
    if (ranges[i][1]) result = sm_zero_range(ranges[i][0], ranges[i][1], &done, total);
  uart_putstr("\r\n");
  return result;
}

}   // namespace

int fw_erase_partition(int number) {
  uart_putstr("erase ");
  uart_putstr(number == 14 ? "all" : number == 13 ? "" : number < fwfmt::PART_COUNT ? name_of(number) : "");
  uart_putstr(" ... \r\n");
  // 13 has no eraser and is refused on either medium, before anything is touched.
  if (number == 13 || number < 0 || number > 14) return -1;
  int result;
  if (medium() == BOOT_MEDIUM_SM)
    result = sm_erase_ranges(number);
  else if (medium() == BOOT_MEDIUM_NAND)
    result = nand_erase_range(number);
  else
    return -1;
  // An erased table partition must stay erased, so no table is written back in that case. After
  // erasing all of a NAND, ptb_get finds blank blocks and ptb_set writes a fresh table with
  // defaults and empty entries.
  if (result == 0 && number != fwfmt::PTB) {
    uint8_t table[fwfmt::PTB_SIZE];
    if (ptb_get(table) != FW_OK) uart_putstr("Can't get ptb, erase it\r\n");
    if (number <= fwfmt::DSP && number != fwfmt::PTB && number != 14)
      memset(table + fwfmt::PTB_ENTRY_OF_PART[number] * fwfmt::PTB_ENTRY_SIZE, 0xff, fwfmt::PTB_ENTRY_SIZE);
    if (ptb_set(table) < 0) {
      uart_putstr("unable to update PTB!\r\n");
      result = FW_SET_PTB_FAILED;
    }
  }
  if (result >= 0 && medium() == BOOT_MEDIUM_NAND && g_nand.part[fwfmt::BST].blocks > 0) uart_putstr("done\r\n");
  if (result >= 0 && medium() == BOOT_MEDIUM_SM && sm_get_part(fwfmt::BST)->sectors > 0) uart_putstr("done\r\n");
  return result;
}

// The result speaks for the bootstrap alone. On a card the record is written whatever that result
// is, and its own outcome goes to the UART.
int fw_program_bst(uint32_t image) {
  int r =
      (g_media & (BOOT_MEDIA_NAND | BOOT_MEDIA_NOR | BOOT_MEDIA_PROM)) ? fw_program_partition(fwfmt::BST, image) : -1;
  // A card's boot ROM finds the boot loader through the record in sector 1.
  if ((r == FW_OK && (g_media & BOOT_MEDIA_PROM)) || medium() == BOOT_MEDIUM_SM) {
    // Built after the bootstrap is programmed, because that uses the same work buffer.
    sm_boot_param_build(fwfmt::BLD, phys(g_work));
    uart_putstr("program sm boot parameters\r\n");
    uart_putstr(sm_write(1, g_work, 512) == 0 ? "done\r\n" : "failed\r\n");
  }
  return r;
}

// ---- A whole firmware in memory ----

int fw_program_memory(uint32_t buffer, uint32_t length) {
  // Works in two passes: the first checks the bounds of the images, the second writes. One bad
  // pair of bounds therefore stops the whole file before the medium changes.
  static const char* const REPORT_NAMES[8] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
  static const int REPORT_OF_SLOT[fwfmt::SLOT_COUNT] = {0, 1, 2, 3, 5, 6, 7};
  uart_putstr("\x1b[4l");
  const uint8_t* index = phys(buffer);
  uint32_t begin[fwfmt::SLOT_COUNT], end[fwfmt::SLOT_COUNT];
  int incorrect = 0;
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    // The index holds two little-endian words per slot, begin and end, as offsets from buffer:
    // slot 2 has them at 16 and 20. A file too short for the index reads as all slots empty.
    begin[s] = length >= 8 * fwfmt::SLOT_COUNT ? get_le32(index + 8 * s) : 0;
    end[s] = length >= 8 * fwfmt::SLOT_COUNT ? get_le32(index + 8 * s + 4) : 0;
    if (begin[s] == 0 && end[s] == 0) continue;
    const fwfmt::image_slot& slot = fwfmt::SLOTS[s];
    if (slot.part == fwfmt::PBA) uart_putstr("\r\n");
    uart_putstr(slot.found);
    uart_putstr("\r\n");
    if (slot.part == fwfmt::BST && !(g_media & (BOOT_MEDIA_NAND | BOOT_MEDIA_NOR))) continue;
    // The bounds come from the received bytes: an image must lie whole within them, its header's
    // length included, or its programming would write what was never received.
    bool ok = begin[s] >= fwfmt::IMG_HDR_SIZE && end[s] <= length && end[s] >= begin[s] &&
              end[s] - begin[s] >= fwfmt::IMG_HDR_SIZE;
    // Runs only if the bounds hold, so the header read here was received whole and the subtraction
    // cannot wrap.
    if (ok) ok = end[s] - begin[s] - fwfmt::IMG_HDR_SIZE >= get_le32(index + begin[s] + fwfmt::IMG_OFF_IMG_LEN);
    if (!ok) {
      uart_putstr(slot.bad);
      uart_putstr("\r\n");
      incorrect++;
    }
  }
  if (incorrect) return -incorrect;

  uint32_t report[8] = {};
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    if (begin[s] == 0 && end[s] == 0) continue;
    int part = fwfmt::SLOTS[s].part;
    uint32_t image = buffer + begin[s];
    int r;
    if (part == fwfmt::BST) {
      fw_dump_header(image);
      r = fw_program_bst(image);
    } else if (part == fwfmt::PBA || part == fwfmt::RMD ||
               get_le32(phys(image) + fwfmt::IMG_OFF_IMG_LEN) > LIMIT[part]) {
      // PBA and RMD images are not written, and an image over its limit is turned away before its
      // header is printed. Either way the report shows a failure.
      r = FW_BAD_LENGTH;
    } else {
      fw_dump_header(image);
      r = fw_program_partition(part, image);
    }
    report[REPORT_OF_SLOT[s]] = fw_report_word(end[s] - begin[s], r);
    fw_show_result(r);
  }
  uart_putstr("\r\n------ Report ------\r\n");
  for (int i = 0; i < 8; i++) fw_report_line(REPORT_NAMES[i], report[i]);
  uart_putstr("\r\n\t- Program Terminated -\r\n");
  // 0 means the bounds were good and the images were attempted; how each one fared is in the
  // report lines.
  return 0;
}

// ---- Reports ----

void fw_show_progress(int percent) {
  // Ends in a carriage return without a line feed, so the next percentage overwrites this one on
  // the terminal.
  uart_putstr("progress: ");
  uart_putdec(uint32_t(percent));
  uart_putstr("%\r");
}

void fw_dump_header(uint32_t header) {
  const uint8_t* h = phys(header);
  uint32_t ver = get_le32(h + fwfmt::IMG_OFF_VER_NUM), date = get_le32(h + fwfmt::IMG_OFF_VER_DATE);
  uart_putstr("\tcrc32:\t\t0x");
  uart_puthex(get_le32(h + fwfmt::IMG_OFF_CRC32));
  uart_putstr("\r\n\tver_num:\t");
  // The upper 16 bits are printed before the dot and the lower 16 after it: 0x00010002 shows as
  // 1.2.
  uart_putdec(ver >> 16);
  uart_putc('.');
  uart_putdec(ver & 0xffff);
  uart_putstr("\r\n\tver_date:\t");
  uart_putdec(date >> 16);
  uart_putc('/');
  uart_putdec((date >> 8) & 0xff);
  uart_putc('/');
  uart_putdec(date & 0xff);
  uart_putstr("\r\n\timg_len:\t");
  uart_putdec(get_le32(h + fwfmt::IMG_OFF_IMG_LEN));
  uart_putstr("\r\n\tmem_addr:\t0x");
  uart_puthex(get_le32(h + fwfmt::IMG_OFF_MEM_ADDR));
  uart_putstr("\r\n\tflag:\t\t0x");
  uart_puthex(get_le32(h + fwfmt::IMG_OFF_FLAG));
  uart_putstr("\r\n\tmagic:\t\t0x");
  uart_puthex(get_le32(h + fwfmt::IMG_OFF_MAGIC));
  uart_putstr("\r\n");
}

void fw_show_result(int code) {
  static const char* const TEXT[] = {"program ok",           "wrong magic number",     "invalid length",
                                     "invalid CRC32 code",   "invalid version number", "invalid version date",
                                     "program image failed", "get ptb failed",         "set ptb failed"};
  // The texts are indexed by the negated code, so their order must follow the FW_ values: -3 picks
  // the CRC text. Codes outside 0 to -8 get the general failure text.
  const char* text = code <= 0 && code >= -8 ? TEXT[-code] : "program image failed";
  if (code == 0) {
    uart_putstr("\r\n");
    uart_putstr(text);
    uart_putstr("\r\n");
  } else {
    uart_putstr("\r\nfailed: (");
    uart_putstr(text);
    uart_putstr(")!\r\n");
  }
}

void fw_report_line(const char* name, uint32_t word) {
  // No size in the low 24 bits means the image was not in the file, and its line is left out.
  if ((word & 0xffffff) == 0) return;
  uart_putstr(name);
  uart_putstr(":\t");
  uart_putstr((word >> 24) == 0 ? "success\r\n" : "*** FAILED! ***\r\n");
}

uint32_t fw_report_word(uint32_t bytes, int result) {
  // Packs the size into the low 24 bits and the magnitude of the result into the top byte: 0x1234
  // bytes with result -2 give 0x02001234. fw_report_line takes a top byte of 0 as success.
  uint32_t mag = uint32_t(result < 0 ? -result : result);
  return (bytes & 0xffffff) | (mag & 0xff) << 24;
}

}   // namespace boot

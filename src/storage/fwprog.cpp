// The in-system programmer and the firmware-partition reader. Images are written to their NAND
// partitions block by block, each block erased, programmed, read back and compared; a block that fails
// is marked bad and its share of the image goes to the next good block. A firmware file is checked
// whole (file header, every image's header and crc32, the layout it declares) before the first erase,
// so that a bad file changes nothing on the flash.
#include "src/storage/fwprog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/fwpart.h"
#include "src/storage/nand/nand.h"
#include "src/storage/romfs.h"
#include "src/storage/sm.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"
#include "src/storage/task_bufs.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"
#include "io.h"

namespace {

// Step size of the NAND writer. A page size has to divide it, because nand_write_image advances by
// CHUNK / page_size pages: 2048-byte pages give 8 pages a step.
constexpr uint32_t CHUNK = 16384;
constexpr uint32_t CRC_CHUNK = 65536;
// Capacity of one partition's bad-block list. The scan prints a warning for blocks beyond it and
// does not record them.
constexpr int FWPART_BB_MAX = 126;
constexpr int NAND_AREA = NAND_AREA_MAIN_ECC;

// Little-endian and read byte by byte, so p needs no alignment: 78 56 34 12 gives 0x12345678.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// Bad blocks of one partition as found by fwpart_scan_bad_blocks. It is a snapshot: a block marked
// later enters it only at the next scan.
struct bb_list {
  uint32_t count;
  // Aligned view into raw; raw is the pointer that gets released.
  uint32_t* table;
  void* raw;
  // Non-zero once the list is complete. While it is 0, fwpart_is_bad_block asks the NAND driver
  // instead.
  uint32_t scanned;
};
bb_list g_bb[fwfmt::PART_COUNT];

// Geometry of the partition reader, filled by fwpart_init. With kind 0 a unit is a NAND block;
// with kind 2 it is 32 sectors of the sector medium.
struct fwpart_state {
  uint32_t unit_size, page_size, pages_per_unit;
  uint8_t kind, initialised;
  // Holds the one page or sector of a partial read, so a page must fit in 2048 bytes. It is shared
  // by all readers, so two partial reads must not overlap.
  uint8_t bounce[2048];
  // Block numbers for kind 0, sector numbers for kind 2.
  uint32_t start[fwfmt::PART_COUNT];
} g_fwpart;

// An aligned buffer from the cached pool, released with the scope (or by the shell that stops the task).
struct align_buf : ff_task_buf {
  explicit align_buf(uint32_t size) : ff_task_buf(size, 32) {}
};

// The reference is to the live layout, so a new layout shows at once. id is not checked here and
// must lie in 0 to PART_COUNT - 1.
const fwpart_desc& part_of(int id) { return fwpart_flash.part[id]; }

// A table that cannot be read may be rebuilt from the defaults only where none was ever written:
// every good block of its partition still erased in its first page's spare. Anything else holds
// entries (the boot loader's among them) that a rebuilt table would lose.
bool ptb_area_erased() {
  if (fwprog_boot_kind() != BOOT_DEV_NAND) return false;   // a card's table fails to read only on an error
  const fwpart_desc& d = part_of(fwfmt::PTB);
  uint32_t spare = fwpart_flash.spare_size;
  // Without a spare area there is nothing to judge by, and the answer has to be the one that keeps
  // the table.
  if (spare == 0) return false;
  align_buf buf(spare);
  if (!buf.p) return false;
  bool any = false;
  for (uint32_t b = d.start_block; b < d.start_block + d.blocks; b++) {
    if (nand_is_bad_blk(b) != 0) continue;
    // A failed read counts as "not erased", since the block might still hold a table.
    if (nand_raw_read_pages(b, 0, 1, buf.bytes(), NAND_AREA_SPARE) != 0) return false;
    for (uint32_t i = 0; i < spare; i++)
      if (buf.bytes()[i] != 0xff) return false;
    any = true;
  }
  // At least one good block must have been looked at; a range made up of bad blocks proves
  // nothing.
  return any;
}

// Writers step over a block only when it is marked initial-bad or its state is unknown: a block that
// went bad late is erased and used again, and marked once more if it fails.
bool writer_skips(uint32_t block) {
  int cls = nand_is_bad_blk(block);
  if (cls & (NAND_BLK_FACTORY_BAD | NAND_BLK_UNKNOWN)) {
    fwprog_print_bad_block(block, cls);
    return true;
  }
  return false;
}

// Gives the bytes read or a negative value. Callers compare it with the length they asked for,
// which catches errors and short reads alike.
int64_t src_read(const fwprog_src* src, uint64_t off, void* buf, uint32_t len) {
  return src->read(src->ctx, off, buf, len);
}

// The crc32 of len bytes at off of the source, in 64 KB chunks; false on a short read.
bool src_crc(const fwprog_src* src, uint64_t off, uint32_t len, uint32_t* crc) {
  align_buf buf(CRC_CHUNK);
  if (!buf.p) return false;
  // The running value is carried across chunks, so the result does not depend on the chunk size:
  // 150000 bytes go through as 65536, 65536 and 18928.
  uint32_t c = crc32_init();
  while (len > 0) {
    uint32_t n = len < CRC_CHUNK ? len : CRC_CHUNK;
    // n is widened to int64_t for the comparison, so an error of -1 cannot match it.
    if (src_read(src, off, buf.p, n) != n) return false;
    c = crc32_update(buf.p, n, c);
    off += n;
    len -= n;
  }
  *crc = crc32_final(c);
  return true;
}

// Seeks before every read because the checks and the programming pass go back to offsets already
// read. With an item size of 1 the count from ff_fread is in bytes and falls short at the end of
// the file.
int64_t file_read(void* ctx, uint64_t off, void* buf, uint32_t len) {
  FF_FILE* f = static_cast<FF_FILE*>(ctx);
  if (ff_fseek(f, int64_t(off), 0) != 0) return -1;
  return ff_fread(buf, 1, len, f);
}

// Context of mem_read for a package lying in memory; the bytes are borrowed and must outlive the
// run.
struct mem_pkg {
  const uint8_t* base;
  uint64_t size;
};
int64_t mem_read(void* ctx, uint64_t off, void* buf, uint32_t len) {
  const mem_pkg* m = static_cast<const mem_pkg*>(ctx);
  // Past the end the subtraction below would wrap. At exactly the end the result is 0 bytes.
  if (off > m->size) return -1;
  // Clamps to what is left: size 100, off 90 and len 32 copy 10 bytes.
  uint64_t n = m->size - off < len ? m->size - off : len;
  memcpy(buf, m->base + off, size_t(n));
  return int64_t(n);
}

// Erases, programs and verifies one block with 'pages' pages of 'data'. 0, or the failing step's
// message already printed and -1 (erase), -2 (program, read or compare).
int write_block(uint32_t block, uint32_t page, const uint8_t* data, uint8_t* check, uint32_t pages) {
  if (nand_raw_prog_pages(block, page, pages, data, NAND_AREA) != 0) {
    printk("program failed. <block %u, page %u, pages %u>", block, page, pages);
    return -2;
  }
  if (nand_raw_read_pages(block, page, pages, check, NAND_AREA) != 0) {
    printk("read failed. <block %u, page %u, pages %u>", block, page, pages);
    return -2;
  }
  if (memcmp(data, check, size_t(pages) * fwpart_flash.page_size) != 0) {
    printk("check failed. <block %u, page %u, pages %u>", block, page, pages);
    return -2;
  }
  return 0;
}

// The NAND writer: img_len bytes at data_off of the source into the partition's blocks.
int nand_write_image(int id, const fwprog_src* src, uint64_t data_off, uint32_t img_len, fwprog_progress cb,
                     void* arg) {
  const fwpart_desc& d = part_of(id);
  const uint32_t psize = fwpart_flash.page_size, ppb = fwpart_flash.pages_per_block;
  // The zero test guards the divisions by psize below. The capacity counts bad blocks too, so an
  // image may pass here and still run out of good blocks; the last return reports that.
  if (psize == 0 || uint64_t(d.blocks) * ppb * psize < img_len) return FWPROG_ERR_LENGTH;
  align_buf data(CHUNK), check(CHUNK);
  if (!data.p || !check.p) return FWPROG_ERR_MEMORY;
  // This partition's image may not move to another block: a program failure ends the run instead
  // of going on to the next one.
  const bool bst = id == fwfmt::BST;
  const uint32_t chunk_pages = CHUNK / psize;
  uint32_t done = 0;
  // Stops as soon as the image is written; blocks after that are not erased.
  for (uint32_t b = d.start_block; b < d.start_block + d.blocks && done < img_len; b++) {
    if (writer_skips(b)) continue;
    if (nand_raw_erase_block(b) != 0) {
      printk("erase failed. <block %u>", b);
      // With no other block to turn to, programming is tried even after a failed erase, and the
      // compare in write_block decides.
      if (bst) {
        printk("Try to program...");
      } else {
        printk("Try next block...");
        // A block that cannot be marked ends the run: fwpart_read steps over marked blocks only,
        // so it would take the failed block for part of the image.
        if (nand_mark_bad_blk(b) != 0) {
          printk("Mark bad block failed while program firmware");
          return FWPROG_ERR_PROGRAM;
        }
        continue;
      }
    }
    // Kept so that a failure at a later page can rewind to the first byte meant for this block.
    uint32_t block_start = done;
    bool failed = false;
    for (uint32_t page = 0; page < ppb && done < img_len; page += chunk_pages) {
      uint32_t want = img_len - done;
      uint32_t room = (ppb - page) * psize;
      uint32_t n = want < CHUNK ? want : CHUNK;
      if (n > room) n = room;
      // Rounded up to whole pages: a last piece of 5000 bytes with 2048-byte pages takes 3 pages,
      // 6144 bytes.
      uint32_t pages = (n + psize - 1) / psize;
      // Filled before the read so that the tail of the last page is 0xff, the erased state, and
      // the compare has defined bytes to check.
      memset(data.p, 0xff, size_t(pages) * psize);
      // A source that cannot be read says nothing about the flash, so the block is not marked bad.
      if (src_read(src, data_off + done, data.p, n) != n) return FWPROG_ERR_FILE;
      if (write_block(b, page, data.bytes(), check.bytes(), pages) != 0) {
        failed = true;
        break;
      }
      done += n;
    }
    if (failed) {
      if (bst) return FWPROG_ERR_PROGRAM;
      if (nand_mark_bad_blk(b) != 0) {
        printk("Mark bad block failed while program firmware");
        return FWPROG_ERR_PROGRAM;
      }
      // With 131072-byte blocks, a failure in the second block after 49152 good bytes sets done
      // from 180224 back to 131072.
      done = block_start;   // the whole share of this block goes to the next good one
      continue;
    }
    // The product is formed in 64 bits; in 32 bits it would overflow from about 43 MB on.
    if (cb) cb(int(uint64_t(done) * 100 / img_len), arg);
  }
  // Short of img_len means the partition ran out of usable blocks.
  return done < img_len ? FWPROG_ERR_PROGRAM : 0;
}

// The sector-media writer: img_len bytes at data_off of the source into the partition's sectors, in
// chunks of 32 sectors, each read back and compared.
int sm_write_image(int id, const fwprog_src* src, uint64_t data_off, uint32_t img_len, fwprog_progress cb, void* arg) {
  constexpr uint32_t CHUNK_SECTORS = 32, CHUNK_BYTES = CHUNK_SECTORS * SM_SECTOR;
  // A medium that is not initialised is reported as a length error, before any buffer is taken.
  if (!sm_is_init() || uint64_t{sm_get_part_sectors(id)} * SM_SECTOR < img_len) return FWPROG_ERR_LENGTH;
  align_buf data(CHUNK_BYTES), check(CHUNK_BYTES);
  if (!data.p || !check.p) return FWPROG_ERR_MEMORY;
  for (uint32_t done = 0, sector = 0; done < img_len; sector += CHUNK_SECTORS) {
    uint32_t n = img_len - done < CHUNK_BYTES ? img_len - done : CHUNK_BYTES, count = (n + SM_SECTOR - 1) / SM_SECTOR;
    // Only the last chunk can be short; its final sector is padded with zeros, where the NAND
    // writer pads with 0xff.
    memset(data.p, 0, size_t(count) * SM_SECTOR);
    if (src_read(src, data_off + done, data.p, n) != n) return FWPROG_ERR_FILE;
    // The chain stops at the first failing step and keeps its name for the message. No replacement
    // sectors are tried here, so a failure ends the image.
    const char* failed = nullptr;
    if (sm_part_write(id, data.bytes(), sector, count) != 0)
      failed = "program";
    else if (sm_part_read(id, check.bytes(), sector, count) != 0)
      failed = "read";
    else if (memcmp(data.p, check.p, size_t(count) * SM_SECTOR) != 0)
      failed = "check";
    if (failed) {
      printk("%s failed. <pid %d, sector %u, sectors %u>", failed, id, sector, count);
      return FWPROG_ERR_PROGRAM;
    }
    done += n;
    if (cb) cb(int(uint64_t(done) * 100 / img_len), arg);
  }
  return 0;
}

// Whole-card bytes of the sector medium: partial sectors through the bounce buffer. The bytes read.
int sm_read_bytes(uint8_t* out, uint32_t offset, uint32_t len) {
  sm_dev* dev = sm_get_dev();
  uint32_t sector = offset / SM_SECTOR, in = offset % SM_SECTOR, done = 0;
  while (done < len) {
    uint32_t left = len - done;
    if (in != 0 || left < SM_SECTOR) {
      // A read error ends the loop and the count so far is returned, so callers must compare it
      // with len.
      if (dev->read(g_fwpart.bounce, sector, 1) != 0) break;
      uint32_t n = SM_SECTOR - in < left ? SM_SECTOR - in : left;
      memcpy(out + done, g_fwpart.bounce + in, n);
      done += n;
      in = 0;
      sector++;
    } else {
      uint32_t n = left / SM_SECTOR;
      if (dev->read(out + done, sector, n) != 0) break;
      done += n * SM_SECTOR;
      sector += n;
    }
  }
  return int(done);
}

// The header checks of one image, in the programmer's order. 0 or the result code.
int check_header(const uint8_t* h, uint32_t slot_len) {
  if (rd32(h + fwfmt::IMG_OFF_IMG_LEN) != slot_len - fwfmt::IMG_HDR_SIZE) return FWPROG_ERR_LENGTH;
  if (rd32(h + fwfmt::IMG_OFF_MAGIC) != fwfmt::IMG_MAGIC) return FWPROG_ERR_MAGIC;
  if (rd32(h + fwfmt::IMG_OFF_VER_NUM) == 0) return FWPROG_ERR_VER_NUM;
  if (rd32(h + fwfmt::IMG_OFF_VER_DATE) == 0) return FWPROG_ERR_VER_DATE;
  return 0;
}

// Run after check_header has accepted h. The sum covers the bytes behind the header and not the
// header itself.
int check_crc(const fwprog_src* src, uint64_t header_off, const uint8_t* h) {
  uint32_t crc = 0;
  if (!src_crc(src, header_off + fwfmt::IMG_HDR_SIZE, rd32(h + fwfmt::IMG_OFF_IMG_LEN), &crc)) return FWPROG_ERR_FILE;
  if (crc != rd32(h + fwfmt::IMG_OFF_CRC32)) {
    printk("verifying image crc ... 0x%x != 0x%x failed!", crc, rd32(h + fwfmt::IMG_OFF_CRC32));
    return FWPROG_ERR_CRC;
  }
  printk("verifying image crc ... done");
  return 0;
}

// The file header's bounds rule: every non-zero word of the first six images' bounds is at most
// 0x10000000 and not below any word before it.
bool bounds_legal(const uint8_t* hdr) {
  // The words are six begin and end pairs. 0x200, 0xa00, 0, 0, 0xa00, 0x5000 pass, since equal
  // neighbours are allowed; 0x900 as the fifth word would fail.
  uint32_t highest = 0;
  for (int i = 0; i < 12; i++) {
    uint32_t w = rd32(hdr + 4 * i);
    if (i == 0) {
      highest = w;
      continue;
    }
    // Zero stands for an absent image and leaves the highest value as it is.
    if (w == 0) continue;
    if (w > fwfmt::FILE_BOUNDS_MAX || w < highest) return false;
    highest = w;
  }
  return true;
}

// The per-image check of a file header: announces each image and counts the incorrect ones.
int check_images(const uint8_t* hdr, uint64_t size) {
  int bad = 0;
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    uint32_t begin = rd32(hdr + 8 * s), end = rd32(hdr + 8 * s + 4);
    // An empty or reversed pair means that the file has no image for this slot; the other loops
    // over the slots use the same test.
    if (begin >= end) continue;
    printk("%s", fwfmt::SLOTS[s].found);
    if (end - begin <= 255 || begin > size || end > size) {
      printk("%s", fwfmt::SLOTS[s].bad);
      bad++;
    }
  }
  return -bad;
}

int boot_media() { return int(rct_get_boot_media()); }

}   // namespace

// ---- results --------------------------------------------------------------------------------

const char* fwprog_result_text(int code) {
  // Indexed by the negated code, so the order is fixed: -3 picks "invalid CRC32 code". A new text
  // needs the position of its code, and the range test below must grow with it.
  static const char* const TEXT[] = {"program ok",
                                     "wrong magic number",
                                     "invalid length",
                                     "invalid CRC32 code",
                                     "invalid version number",
                                     "invalid version date",
                                     "program image failed",
                                     "get ptb failed",
                                     "set ptb failed",
                                     "can't access firmware file",
                                     "incorrect firmware prog flag",
                                     "out of memory"};
  if (code > 0 || code < -11) return "unknown error";
  return TEXT[-code];
}

void fwprog_print_result(int code) {
  if (code == 0)
    printk("\n\r%s\r\n", fwprog_result_text(code));
  else
    printk("\r\nfailed: (%s)!\r\n", fwprog_result_text(code));
}

// Reduces the media bits to one kind. The order matters when several bits are set: bit 0 wins over
// bit 1, and both win over the sector-media bits 2 and 4 to 8. Bit 3 alone is unknown.
int fwprog_boot_kind() {
  int m = boot_media();
  if (m & 0x1) return BOOT_DEV_NAND;
  if (m & 0x2) return BOOT_DEV_NOR;
  if (m & 0x1f4) return BOOT_DEV_SM;
  return BOOT_DEV_UNKNOWN;
}

// ---- partition table ------------------------------------------------------------------------

uint8_t* ptb_entry_of(uint8_t* table, int id) {
  if (id < 0 || id >= fwfmt::PART_COUNT || fwfmt::PTB_ENTRY_OF_PART[id] < 0) return nullptr;
  return table + fwfmt::PTB_ENTRY_OF_PART[id] * fwfmt::PTB_ENTRY_SIZE;
}

// Success with a table of all 0xff means that none was ever written; ptb_set later turns such a
// table into a valid one.
int ptb_get(uint8_t table[fwfmt::PTB_SIZE]) {
  memset(table, 0xff, fwfmt::PTB_SIZE);
  if (fwprog_boot_kind() == BOOT_DEV_SM) {
    // Goes through an aligned buffer because the caller's table is plain memory with no promised
    // alignment.
    align_buf buf(fwfmt::PTB_SIZE);
    if (!buf.p) return FWPROG_ERR_MEMORY;
    if (!sm_is_init() || sm_part_read(fwfmt::PTB, buf.bytes(), 0, fwfmt::PTB_SIZE / SM_SECTOR) != 0) {
      printk("Get ptb failed");
      return FWPROG_ERR_GET_PTB;
    }
    memcpy(table, buf.p, fwfmt::PTB_SIZE);
    return 0;
  }
  if (fwprog_boot_kind() != BOOT_DEV_NAND) {
    if (fwprog_boot_kind() == BOOT_DEV_UNKNOWN)
      printk("Unknow boot source.");
    else
      printk("Get ptb failed");
    return fwprog_boot_kind() == BOOT_DEV_UNKNOWN ? -1 : FWPROG_ERR_GET_PTB;
  }
  const uint32_t psize = fwpart_flash.page_size;
  if (psize == 0 || !nand_media_present()) {
    printk("Get ptb failed");
    return FWPROG_ERR_GET_PTB;
  }
  uint32_t pages = (fwfmt::PTB_SIZE + psize - 1) / psize;
  align_buf buf(pages * psize);
  if (!buf.p) return FWPROG_ERR_MEMORY;
  const fwpart_desc& d = part_of(fwfmt::PTB);
  // The first good block with content supplies the table. An unreadable block does not end the
  // search, but it rules out the "never written" answer: one erased and one unreadable block give
  // an error, since the unreadable one may hold the entries.
  bool unread = false, erased = false;
  for (uint32_t b = d.start_block; b < d.start_block + d.blocks; b++) {
    if (nand_is_bad_blk(b) != 0) continue;
    if (nand_raw_read_pages(b, 0, pages, buf.bytes(), NAND_AREA) != 0) {
      unread = true;
    } else if (fwfmt::ptb_erased(buf.bytes())) {
      erased = true;
    } else {
      memcpy(table, buf.p, fwfmt::PTB_SIZE);
      return 0;
    }
  }
  // The table is already all 0xff.
  if (erased && !unread) return 0;
  printk("Get ptb failed");
  return FWPROG_ERR_GET_PTB;
}

namespace {

// Clears the whole record first, so whatever is not set below is zero.
void default_dev_record(uint8_t* dev) {
  static const char CMDLINE[] =
      "mmc8=disable prf2=mixedvol 320x240=enable dravoapp=def_type2 dravoapp=dcf_mov_aac dravoapp=dsc_type";
  memset(dev, 0, fwfmt::PTB_DEV_SIZE);
  dev[0x20] = 0;   // usbdl_mode
  dev[0x21] = 1;   // auto_boot
  // The field is 512 bytes: at most 511 characters and the terminator.
  snprintf(reinterpret_cast<char*>(dev + 0x22), 512, "%.511s", CMDLINE);
  // ptb_set looks for this mark and keeps the record as it stands when it is there.
  wr32(dev + 0x2ac, fwfmt::PTB_MAGIC);
}

// The table writer: the first block of the ptb range that erases, programs and reads back whole.
int ptb_write_nand(const uint8_t* table) {
  const uint32_t psize = fwpart_flash.page_size;
  if (psize == 0) return FWPROG_ERR_SET_PTB;
  uint32_t pages = (fwfmt::PTB_SIZE + psize - 1) / psize;
  // Pages are verified one at a time, so check needs only one page while buf holds the whole
  // padded table.
  align_buf buf(pages * psize), check(psize);
  if (!buf.p || !check.p) return FWPROG_ERR_MEMORY;
  memset(buf.p, 0xff, size_t(pages) * psize);
  memcpy(buf.p, table, fwfmt::PTB_SIZE);
  const fwpart_desc& d = part_of(fwfmt::PTB);
  // ptb_get takes the first good block with content, so the new table goes to the earliest usable
  // block of the range.
  for (uint32_t b = d.start_block; b < d.start_block + d.blocks; b++) {
    if (writer_skips(b)) continue;
    bool ok = true;
    if (nand_raw_erase_block(b) != 0) {
      printk("erase failed. <block %u>", b);
      ok = false;
    }
    // With ok in the condition, a failed erase skips programming altogether and the first bad page
    // ends the block.
    for (uint32_t p = 0; ok && p < pages; p++) {
      const uint8_t* page = buf.bytes() + size_t(p) * psize;
      if (nand_raw_prog_pages(b, p, 1, page, NAND_AREA) != 0) {
        printk("program failed. <block %u, page %u>", b, p);
        ok = false;
      } else if (nand_raw_read_pages(b, p, 1, check.bytes(), NAND_AREA) != 0) {
        printk("read failed. <block %u, page %u>", b, p);
        ok = false;
      } else if (memcmp(page, check.p, psize) != 0) {
        printk("check failed. <block %u, page %u>", b, p);
        ok = false;
      }
    }
    if (ok) return 0;
    // The block has to be marked before the next one is tried, or ptb_get could pick up the
    // half-written table in it.
    if (nand_mark_bad_blk(b) != 0) {
      printk("Mark bad block failed while program firmware");
      return FWPROG_ERR_SET_PTB;
    }
  }
  return FWPROG_ERR_SET_PTB;
}

int ptb_write_sm(const uint8_t* table) {
  align_buf buf(fwfmt::PTB_SIZE);
  if (!buf.p) return FWPROG_ERR_MEMORY;
  memcpy(buf.p, table, fwfmt::PTB_SIZE);
  if (!sm_is_init() || sm_part_write(fwfmt::PTB, buf.bytes(), 0, fwfmt::PTB_SIZE / SM_SECTOR) != 0)
    return FWPROG_ERR_SET_PTB;
  return 0;
}

}   // namespace

// Repairs the caller's table in place before writing it: a device record or entry without its mark
// is replaced, one with the mark is kept.
int ptb_set(uint8_t table[fwfmt::PTB_SIZE]) {
  uint8_t* dev = table + fwfmt::PTB_OFF_DEV;
  if (rd32(dev + 0x2ac) != fwfmt::PTB_MAGIC) default_dev_record(dev);
  for (int i = 0; i < 8; i++) {
    uint8_t* e = table + i * fwfmt::PTB_ENTRY_SIZE;
    if (rd32(e + 0x18) != fwfmt::PTB_MAGIC) {
      // An entry of all 0xff, for instance, becomes zeros plus the mark. Its length of 0 then
      // reads as "no image".
      memset(e, 0, fwfmt::PTB_ENTRY_SIZE);
      wr32(e + 0x18, fwfmt::PTB_MAGIC);
    }
  }
  int r = fwprog_boot_kind() == BOOT_DEV_NAND ? ptb_write_nand(table)
          : fwprog_boot_kind() == BOOT_DEV_SM ? ptb_write_sm(table)
                                              : FWPROG_ERR_SET_PTB;
  if (r != 0) {
    printk("Set ptb failed");
    // Lack of memory keeps its own code; all other write failures are folded into one.
    return r == FWPROG_ERR_MEMORY ? r : FWPROG_ERR_SET_PTB;
  }
  return 0;
}

// Version and date are packed fields: 0x00010002 prints as 1.2 and 0x07e80315 as 2024/3/21. An
// entry with the mark but no image prints nothing.
void ptb_dump_entry(const char* name, const uint8_t* e) {
  uint32_t len = rd32(e + 0x0c);
  if (rd32(e + 0x18) != fwfmt::PTB_MAGIC) {
    printk("%s: partition appears damaged...", name);
    return;
  }
  if (len == 0 || len == 0xffffffff) return;
  uint32_t ver = rd32(e + 4), date = rd32(e + 8);
  printk("--- %s ---", name);
  printk("crc32:\t\t0x%08x", rd32(e));
  printk("ver_num:\t%d.%d", ver >> 16, ver & 0xffff);
  printk("ver_date:\t%d/%d/%d", date >> 16, (date >> 8) & 0xff, date & 0xff);
  printk("img_len:\t%d", len);
  printk("mem_addr:\t0x%08x", rd32(e + 0x10));
  printk("flag:\t\t0x%08x", rd32(e + 0x14));
}

// Called before the header is checked, so the log also shows the fields of a header that is then
// refused.
void fw_dump_header(const uint8_t* h, uint32_t slot_len) {
  uint32_t ver = rd32(h + 4), date = rd32(h + 8);
  printk("\tlength:\t\t%d", slot_len);
  printk("\tcrc32:\t\t0x%08x", rd32(h));
  printk("\tver_num:\t%d.%d", ver >> 16, ver & 0xffff);
  printk("\tver_date:\t%d/%d/%d", date >> 16, (date >> 8) & 0xff, date & 0xff);
  printk("\timg_len:\t%d", rd32(h + 0x0c));
  printk("\tmem_addr:\t0x%08x", rd32(h + 0x10));
  printk("\tflag:\t\t0x%08x", rd32(h + 0x14));
  printk("\tmagic:\t\t0x%08x", rd32(h + 0x18));
}

// ---- firmware-partition reader -----------------------------------------------------------------

int fwpart_init() {
  // Starting from zero leaves initialised at 0 on failure, so the next read tries again.
  g_fwpart = fwpart_state{};
  if (fwprog_boot_kind() == BOOT_DEV_SM && sm_is_init()) {
    g_fwpart.unit_size = SM_SECTOR * 32;
    g_fwpart.page_size = SM_SECTOR;
    g_fwpart.pages_per_unit = 32;
    g_fwpart.kind = 2;
    // Copied here; a layout change therefore has to clear initialised to get fresh values.
    for (int id = 0; id < fwfmt::PART_COUNT; id++) g_fwpart.start[id] = sm_get_part(id)->first;
    g_fwpart.initialised = 1;
    printk("FW_PART: initialized");
    return 0;
  }
  if (fwprog_boot_kind() != BOOT_DEV_NAND || !nand_media_present() || fwpart_flash.page_size == 0) {
    printk("FW_PART: failed to initialize!");
    return -1;
  }
  g_fwpart.unit_size = fwpart_flash.block_size;
  g_fwpart.page_size = fwpart_flash.page_size;
  g_fwpart.pages_per_unit = fwpart_flash.pages_per_block;
  g_fwpart.kind = 0;
  for (int id = 0; id < fwfmt::PART_COUNT; id++) g_fwpart.start[id] = part_of(id).start_block;
  g_fwpart.initialised = 1;
  printk("FW_PART: initialized");
  return 0;
}

// A byte offset on the whole medium, in the form fwpart_read takes: start block 10 with
// 131072-byte blocks gives 1310720. Failure also gives 0.
uint32_t fwpart_get_offset(int id) {
  if (id < 0 || id >= fwfmt::PART_COUNT) return 0;
  if (!g_fwpart.initialised && fwpart_init() != 0) return 0;
  if (g_fwpart.kind == 2) return g_fwpart.start[id] * SM_SECTOR;
  return part_of(id).start_block * g_fwpart.unit_size;
}

void fwpart_scan_bad_blocks(int id) {
  if (id < 0 || id >= fwfmt::PART_COUNT) return;
  const fwpart_desc& d = part_of(id);
  uint32_t total = fwpart_flash.chips * fwpart_flash.blocks_per_chip;
  // Checked before the old list is dropped, so an empty or oversized range leaves the existing
  // list alone.
  if (d.blocks == 0 || d.start_block + d.blocks > total) return;
  bb_list& l = g_bb[id];
  // A repeated scan gives back the previous buffer first; otherwise it would be lost when the list
  // is reset.
  if (l.raw) rel_align_buf(l.raw, 1);
  l = bb_list{};
  void* p = nullptr;
  if (get_align_buf(&p, &l.raw, FWPART_BB_MAX * sizeof(uint32_t), 32, 1) != 0) {
    printk("FW_PART bb scan get align_buf fail");
    // scanned is still 0 at this point, so lookups fall back to the driver.
    l.raw = nullptr;
    return;
  }
  l.table = static_cast<uint32_t*>(p);
  for (uint32_t b = d.start_block; b < d.start_block + d.blocks; b++) {
    if (nand_is_bad_blk(b) == 0) continue;
    if (l.count < FWPART_BB_MAX)
      l.table[l.count++] = b;
    else
      printk("Warning - partition %dtoo many bad blocks...", id);
  }
  // Set last, when the table can answer lookups.
  l.scanned = 1;
}

// The range is inclusive, so a partition of no blocks gives a last one below first. A bad id
// leaves both outputs untouched.
void fwpart_get_block_range(int id, uint32_t* first, uint32_t* last) {
  if (id < 0 || id >= fwfmt::PART_COUNT) {
    printk("FW PART ERR unknown part id %d", id);
    return;
  }
  *first = part_of(id).start_block;
  *last = part_of(id).start_block + part_of(id).blocks - 1;
}

// Non-zero means bad: 1 from the list, but the driver's class bits when no scan was made.
int fwpart_is_bad_block(int id, uint32_t block) {
  if (id >= 0 && id < fwfmt::PART_COUNT && g_bb[id].scanned) {
    for (uint32_t i = 0; i < g_bb[id].count; i++)
      if (g_bb[id].table[i] == block) return 1;
    return 0;
  }
  return nand_is_bad_blk(block);
}

uint32_t fwpart_count_bad_blocks(int id, uint32_t first, uint32_t last) {
  uint32_t n = 0;
  // The second test ends the loop if b wraps to 0 after a last of 0xffffffff.
  for (uint32_t b = first; b <= last && b >= first; b++)
    if (fwpart_is_bad_block(id, b)) n++;
  return n;
}

// offset is a whole-medium byte position, as from fwpart_get_offset. On NAND the result is len or
// -1; on the sector medium it may be a smaller count after a read error.
int fwpart_read(void* buf, uint32_t offset, uint32_t len) {
  if (!g_fwpart.initialised && fwpart_init() != 0) return -1;
  if (g_fwpart.kind == 2) {
    if (!sm_is_init()) {
      printk("SM part %d is not init", 0);
      return -1;
    }
    return sm_read_bytes(static_cast<uint8_t*>(buf), offset, len);
  }
  const uint32_t bsize = g_fwpart.unit_size, psize = g_fwpart.page_size, ppb = g_fwpart.pages_per_unit;
  uint32_t block = offset / bsize;
  // The partition holding the block: the last id with a non-zero start not above it.
  int part = -1;
  // Relies on start blocks rising with the id, because the search ends at the first start above
  // the block. If none matches, part stays -1 and no block is skipped as bad.
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    uint32_t s = part_of(id).start_block;
    if (s == 0) continue;
    if (s > block) break;
    part = id;
  }
  uint32_t total = fwpart_flash.chips * fwpart_flash.blocks_per_chip;
  if (part >= 0) {
    uint32_t start = part_of(part).start_block;
    block += fwpart_count_bad_blocks(part, start, block);
  }
  // Stops at the end of the chips at the latest; the read loop turns that position into -1.
  auto skip_bad = [&](uint32_t b) {
    while (b < total && part >= 0 && fwpart_is_bad_block(part, b)) b++;
    return b;
  };
  block = skip_bad(block);
  uint32_t in_block = offset % bsize;
  uint32_t page = in_block / psize, in_page = in_block % psize;
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < len) {
    if (block >= total) return -1;
    uint32_t left = len - done;
    // Partial pages go through the bounce buffer, whole ones straight to the caller. With
    // 2048-byte pages, 6000 bytes from byte 3000 of a block are 1096 from page 1, two whole pages,
    // then 808.
    if (in_page != 0 || left < psize) {
      if (nand_raw_read_pages(block, page, 1, g_fwpart.bounce, NAND_AREA) != 0) return -1;
      uint32_t n = psize - in_page < left ? psize - in_page : left;
      memcpy(out + done, g_fwpart.bounce + in_page, n);
      done += n;
      in_page = 0;
      page++;
    } else {
      uint32_t pages = left / psize;
      // A run never crosses a block end, because the next good block need not be the adjacent one.
      if (pages > ppb - page) pages = ppb - page;
      if (nand_raw_read_pages(block, page, pages, out + done, NAND_AREA) != 0) return -1;
      done += pages * psize;
      page += pages;
    }
    if (page >= ppb) {
      page = 0;
      block = skip_bad(block + 1);
    }
  }
  return int(done);
}

int fwpart_image_present(int id) {
  if (id != fwfmt::ROM && id != fwfmt::DSP) return -1;
  uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) return FWPROG_ERR_GET_PTB;
  const uint8_t* e = ptb_entry_of(table, id);
  if (rd32(e + 0x18) != fwfmt::PTB_MAGIC) return -1;
  // ptb_set leaves 0 in an entry without an image, and erased flash reads as 0xffffffff.
  uint32_t len = rd32(e + 0x0c);
  if (len == 0 || len == 0xffffffff) return -2;
  return 0;
}

// The unit depends on the boot medium: sectors on a card, blocks otherwise. Zeros mean that there
// is no range to use, and the table's own partition is refused that way too.
void fwpart_get_range(int id, uint32_t* start, uint32_t* count) {
  *start = *count = 0;
  if (id < 0 || id >= fwfmt::PART_COUNT || id == fwfmt::PTB) return;
  if (fwprog_boot_kind() == BOOT_DEV_SM) {
    if (sm_is_init()) *start = sm_get_part(id)->first, *count = sm_get_part(id)->sectors;
    return;
  }
  *start = part_of(id).start_block;
  *count = part_of(id).blocks;
}

int ptb_get_dsp_entry(uint32_t* flags, uint32_t* load_addr) {
  if (!flags || !load_addr) return -1;
  uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) return -1;
  const uint8_t* e = ptb_entry_of(table, fwfmt::DSP);
  // The outputs are written only after this test and the length test pass; on failure they keep
  // their old values.
  if (!e || rd32(e + fwfmt::IMG_OFF_MAGIC) != fwfmt::PTB_MAGIC) return -1;
  uint32_t len = rd32(e + fwfmt::IMG_OFF_IMG_LEN);
  if (len == 0 || len == 0xffffffff) return -1;
  *flags = rd32(e + fwfmt::IMG_OFF_FLAG);
  *load_addr = rd32(e + fwfmt::IMG_OFF_MEM_ADDR);
  return 0;
}

int fwpart_read_dsp(uint32_t offset, void* buf, uint32_t len) {
  if (!buf) return -1;
  // Has to come first, because kind and unit_size decide how the bounds are worked out.
  if (!g_fwpart.initialised && fwpart_init() != 0) return -1;
  if (g_fwpart.kind == 2) {
    const sm_part_desc* p = sm_get_part(fwfmt::DSP);
    // Added in 64 bits: offset 0xfffffff0 with len 0x20 would wrap to 0x10 in 32 bits and pass. A
    // start of 0 means that the partition is not laid out.
    if (p->first == 0 || uint64_t{offset} + len > uint64_t{p->sectors} * SM_SECTOR) return -1;
    return fwpart_read(buf, p->first * SM_SECTOR + offset, len) == static_cast<int>(len) ? 0 : -1;
  }
  const fwpart_desc& d = part_of(fwfmt::DSP);
  // The table's offsets come from flash: a read past the partition would take another's blocks.
  if (d.start_block == 0 || uint64_t{offset} + len > uint64_t{d.blocks} * g_fwpart.unit_size) return -1;
  return fwpart_read(buf, d.start_block * g_fwpart.unit_size + offset, len) == static_cast<int>(len) ? 0 : -1;
}

// ---- programmer ---------------------------------------------------------------------------------

int fwprog_program_image(int id, const fwprog_src* src, uint64_t header_off, uint32_t slot_len, fwprog_progress cb,
                         void* arg) {
  // Read before anything is written, because the other partitions' entries are stored again
  // together with the new one at the end.
  uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) {
    printk("Can't get ptb, erase it");
    if (!ptb_area_erased()) return FWPROG_ERR_GET_PTB;
  }
  uint8_t h[fwfmt::IMG_HDR_SIZE];
  if (src_read(src, header_off, h, sizeof h) != int64_t(sizeof h)) return FWPROG_ERR_FILE;
  fw_dump_header(h, slot_len);
  // Checked again here even after fwprog_check_src, so a direct caller gets the same tests before
  // the first erase.
  int r = check_header(h, slot_len);
  if (r == 0) r = check_crc(src, header_off, h);
  if (r != 0) return r;
  uint32_t img_len = rd32(h + fwfmt::IMG_OFF_IMG_LEN);
  const char* name = fwfmt::PART_NAMES[id];
  if (id == fwfmt::BST) {
    if (boot_media() & 0x4) {
      printk("program %s to PROM ...", name);
      return FWPROG_ERR_MAGIC;
    }
    if (img_len > fwfmt::BST_MAX_IMAGE) {
      printk("%s length over 2048 bytes", name);
      return FWPROG_ERR_LENGTH;
    }
  }
  // Looked up before the write, so a partition without an entry is turned down with its contents
  // unchanged.
  uint8_t* e = ptb_entry_of(table, id);
  if (!e) return FWPROG_ERR_MAGIC;
  if (fwprog_boot_kind() == BOOT_DEV_SM) {
    printk("program %s to SDMMC ...", name);
    r = sm_write_image(id, src, header_off + fwfmt::IMG_HDR_SIZE, img_len, cb, arg);
  } else if (fwprog_boot_kind() == BOOT_DEV_NAND) {
    printk("program %s to NAND flash ...", name);
    r = nand_write_image(id, src, header_off + fwfmt::IMG_HDR_SIZE, img_len, cb, arg);
  } else {
    return FWPROG_ERR_MAGIC;
  }
  // A failed write ends here and the stored table keeps its old entry.
  if (r != 0) return r;
  // The first six words of the header are the entry: crc32, version, date, length, load address
  // and flag. The seventh gets the table's own mark in place of the image's magic.
  memcpy(e, h, 6 * 4);
  wr32(e + 0x18, fwfmt::PTB_MAGIC);
  // Programming one of these three also puts the device record back to its defaults, dropping
  // stored settings.
  if (id == fwfmt::BST || id == fwfmt::BLD || id == fwfmt::PBA) {
    uint8_t* dev = table + fwfmt::PTB_OFF_DEV;
    default_dev_record(dev);
  }
  r = ptb_set(table);
  if (r != 0) printk("Unable to update ptb %s", name);
  return r;
}

int fwprog_erase_partition(int id) {
  if (id < 0 || id >= fwfmt::PART_COUNT || id == fwfmt::PTB) return -1;
  const fwpart_desc& d = part_of(id);
  if (fwprog_boot_kind() == BOOT_DEV_SM) {
    int r = sm_part_erase(id, 0);
    if (r != 0) {
      printk("failed");
      return r;
    }
  }
  // The boot-kind test in the condition keeps the loop from running on other media, where block
  // numbers mean nothing.
  for (uint32_t b = d.start_block; fwprog_boot_kind() == BOOT_DEV_NAND && b < d.start_block + d.blocks; b++) {
    if (writer_skips(b)) continue;
    // A block that will not erase is marked and passed over; it does not make the call fail.
    if (nand_raw_erase_block(b) != 0) {
      printk("erase failed. <block %u>", b);
      nand_mark_bad_blk(b);
    }
  }
  uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) printk("Can't get ptb, erase it");
  uint8_t* e = ptb_entry_of(table, id);
  // This wipes the mark as well, so ptb_set stores the entry as zeros with a fresh mark and a
  // length of 0.
  if (e) memset(e, 0xff, fwfmt::PTB_ENTRY_SIZE);
  return ptb_set(table);
}

// Replaces the live NAND layout with the file's sizes, which from then on governs part_of and
// everything built on it.
int fw_file_apply_layout(const uint8_t* hdr) {
  if (rd32(hdr + fwfmt::FILE_OFF_PI_MAGIC) != fwfmt::FILE_PI_MAGIC) {
    printk("no partition info in firmware!");
    return FWPROG_ERR_NO_PINFO;
  }
  // A card keeps the one sector layout every program reads: the file's sector-media pairs (zero in a
  // file made on a NAND system) would otherwise move the partitions under the boot loader.
  if (fwprog_boot_kind() == BOOT_DEV_SM) return 0;
  uint32_t sizes[fwfmt::PART_COUNT];
  for (int id = 0; id < fwfmt::PART_COUNT; id++) sizes[id] = rd32(hdr + fwfmt::FILE_OFF_PART_SIZES + 4 * id);
  fwpart_layout_sizes(&fwpart_flash, sizes);
  // Only the flag is cleared; the buffers stay with the lists and are given back at the next scan.
  for (bb_list& l : g_bb) l.scanned = 0;   // the lists belong to the old ranges
  // Makes the next read call fwpart_init again and pick up the new start blocks.
  g_fwpart.initialised = 0;
  return 0;
}

// Places the partitions from both ends: raw and stg2 follow the firmware upwards, calib sits at
// the very end with pref below it, and stg takes the gap. Nothing is written to flash; after an
// error out may be partly filled.
int fwprog_nftl_layout(const uint8_t* hdr, fwprog_nftl_part out[fwfmt::NFTL_COUNT]) {
  memset(out, 0, sizeof(fwprog_nftl_part) * fwfmt::NFTL_COUNT);
  nand_dev* dev = nand_get_dev();
  if (!dev || fwpart_flash.block_size == 0) return FWPROG_ERR_LAYOUT;
  const uint32_t bsize = dev->pages_per_block * dev->page_size;
  const uint32_t total = dev->banks * dev->blocks_per_chip;
  // The end of the firmware partitions the file declares.
  fwpart_flash_info fw = fwpart_flash;
  uint32_t sizes[fwfmt::PART_COUNT];
  for (int id = 0; id < fwfmt::PART_COUNT; id++) sizes[id] = rd32(hdr + fwfmt::FILE_OFF_PART_SIZES + 4 * id);
  uint32_t dsp_end = fwpart_layout_sizes(&fw, sizes);
  // File order of the sizes: pref, calib, raw, stg2; of the parameters: pref, calib, raw, stg, stg2.
  const int SIZE_OF[fwfmt::NFTL_COUNT] = {0, 1, 2, -1, 3};
  // Four words per partition: the blocks per zone, two values handed on to nand_zone_reserve, and
  // the flags.
  auto params = [&](int p, int w) { return rd32(hdr + fwfmt::FILE_OFF_NFTL_PARAMS + 16 * p + 4 * w); };
  auto lay = [&](int p, uint32_t blocks, fwprog_nftl_part* e) {
    *e = fwprog_nftl_part{};
    if (blocks == 0) return true;   // an absent partition takes no zones
    uint32_t per_zone = params(p, 0);
    if (per_zone == 0) return false;   // a zone of no blocks: no layout can be made of it
    uint32_t z, r;
    nand_zone_reserve(blocks, per_zone, params(p, 1), params(p, 2), &z, &r);
    // The reserve comes on top of the size asked for, so the partition takes more blocks than its
    // data needs.
    e->blocks = blocks + r;
    e->reserve = r;
    e->zones = z;
    e->flags = params(p, 3);
    return true;
  };
  // Index 3 is left out because it has no size in the file; it gets what remains.
  static const int LAID_OUT[] = {0, 1, 2, 4};
  for (int p : LAID_OUT) {
    uint32_t bytes = rd32(hdr + fwfmt::FILE_OFF_NFTL_SIZES + 4 * SIZE_OF[p]);
    // Rounded up, with a 64-bit sum so that a size near 4 GB does not wrap: 300000 bytes in
    // 131072-byte blocks need 3.
    if (!lay(p, uint32_t((uint64_t(bytes) + bsize - 1) / bsize), &out[p])) {
      printk("Wrong NAND partition configuration in firmfl");
      return FWPROG_ERR_LAYOUT;
    }
  }
  fwprog_nftl_part& pref = out[0];
  fwprog_nftl_part& cal = out[1];
  fwprog_nftl_part& raw = out[2];
  fwprog_nftl_part& stg = out[3];
  fwprog_nftl_part& stg2 = out[4];
  // Tested before the subtractions below, which are unsigned and would wrap.
  bool bad = uint64_t(pref.blocks) + cal.blocks > total;
  if (!bad) {
    cal.first = total - cal.blocks;
    pref.first = cal.first - pref.blocks;
    raw.first = dsp_end;
    stg2.first = raw.first + raw.blocks;
    if (stg2.blocks == 0) stg2.first = 0;
    uint32_t next = raw.first + raw.blocks + stg2.blocks;
    // Firmware and raw must end below pref. stg2 may end exactly at it, which leaves no gap for
    // stg.
    bad = dsp_end >= pref.first || raw.first + raw.blocks >= pref.first || next > pref.first;
    if (!bad && next < pref.first && params(3, 0) != 0) {
      uint32_t z, r;
      nand_zone_reserve(pref.first - next, params(3, 0), params(3, 1), params(3, 2), &z, &r);
      // The end is cut down to a multiple of z. With next 240, pref.first 992, z 3 and r 20 it
      // becomes 990: stg gets 750 blocks, as the reserve of 60 fits. If the reserve does not fit,
      // stg stays empty and that is no error.
      uint32_t end = pref.first - pref.first % z;
      if (end > next && uint64_t(z) * r < end - next) stg = fwprog_nftl_part{next, end - next, r, z, params(3, 3)};
    } else if (!bad && params(3, 0) == 0) {
      bad = true;
    }
  }
  if (bad) {
    printk("Wrong NAND partition configuration in firmfl");
    return FWPROG_ERR_LAYOUT;
  }
  return 0;
}

// Only reads, so it can run at any time. The cheap header tests come before the crc32 pass over
// every image.
int fwprog_check_src(const fwprog_src* src) {
  uint8_t hdr[fwfmt::FILE_HDR_SIZE];
  if (src_read(src, 0, hdr, sizeof hdr) != int64_t(sizeof hdr)) {
    printk("can't read firmware file");
    return FWPROG_ERR_FILE;
  }
  if (!bounds_legal(hdr)) {
    printk("firmware header is illegal!");
    return FWPROG_ERR_HEADER;
  }
  if (rd32(hdr + fwfmt::FILE_OFF_PI_MAGIC) != fwfmt::FILE_PI_MAGIC) {
    printk("no partition info in firmware!");
    return FWPROG_ERR_NO_PINFO;
  }
  int r = check_images(hdr, src->size);
  if (r != 0) return r;
  // Every image's header and crc32, and that it fits the partition the file gives it.
  fwpart_flash_info fw = fwpart_flash;
  uint32_t sizes[fwfmt::PART_COUNT];
  for (int id = 0; id < fwfmt::PART_COUNT; id++) sizes[id] = rd32(hdr + fwfmt::FILE_OFF_PART_SIZES + 4 * id);
  fwpart_layout_sizes(&fw, sizes);
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    uint32_t begin = rd32(hdr + 8 * s), end = rd32(hdr + 8 * s + 4);
    if (begin >= end) continue;
    uint8_t h[fwfmt::IMG_HDR_SIZE];
    if (src_read(src, begin, h, sizeof h) != int64_t(sizeof h)) return FWPROG_ERR_FILE;
    r = check_header(h, end - begin);
    if (r == 0) r = check_crc(src, begin, h);
    // On NAND the room comes from the file's own layout, which will be in force by then. A card
    // keeps its sector layout, so the present partition size counts.
    uint64_t room = fwprog_boot_kind() == BOOT_DEV_SM ? uint64_t{sm_get_part_sectors(fwfmt::SLOTS[s].part)} * SM_SECTOR
                                                      : uint64_t(fw.part[fwfmt::SLOTS[s].part].blocks) * fw.block_size;
    if (r == 0 && room < end - begin - fwfmt::IMG_HDR_SIZE) r = FWPROG_ERR_LENGTH;
    if (r != 0) {
      printk("%s", fwfmt::SLOTS[s].bad);
      return r;
    }
  }
  // The translation-layer partitions are the NAND's; a card's data partitions are fixed.
  if (fwprog_boot_kind() == BOOT_DEV_SM) return 0;
  // Only the result matters here; the computed layout is dropped.
  fwprog_nftl_part layout[fwfmt::NFTL_COUNT];
  return fwprog_nftl_layout(hdr, layout);
}

// A length of 0 marks a slot that was not attempted, and it gets no line.
void fwprog_report(const uint32_t lengths[fwfmt::SLOT_COUNT], uint32_t failures) {
  printk("\n------ Report ------");
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    if (lengths[s] == 0) continue;
    printk("Program to %s %s", fwfmt::SLOTS[s].report, (failures & fwfmt::SLOTS[s].fail_flag) ? "failure" : "success");
  }
}

int fwprog_program_src(const fwprog_src* src, fwprog_progress cb, void* arg) {
  int r = fwprog_check_src(src);
  if (r != 0) return r;
  uint8_t hdr[fwfmt::FILE_HDR_SIZE];
  if (src_read(src, 0, hdr, sizeof hdr) != int64_t(sizeof hdr)) return FWPROG_ERR_FILE;
  // Must come before the first image: the writers take their block ranges from the live layout.
  r = fw_file_apply_layout(hdr);
  if (r != 0) return r;
  uint32_t lengths[fwfmt::SLOT_COUNT] = {};
  uint32_t failures = 0;
  int result = 0;
  for (int s = 0; s < fwfmt::SLOT_COUNT; s++) {
    uint32_t begin = rd32(hdr + 8 * s), end = rd32(hdr + 8 * s + 4);
    if (begin >= end) continue;
    lengths[s] = end - begin;
    int id = fwfmt::SLOTS[s].part;
    // The boot media must have one of bits 0 to 2 set for this image; otherwise it is counted as
    // failed without being tried.
    if (id == fwfmt::BST && !(boot_media() & 0x7)) {
      result = -1;
    } else {
      result = fwprog_program_image(id, src, begin, end - begin, cb, arg);
    }
    fwprog_print_result(result);
    // A failure is noted and the loop goes on, so one bad image does not keep the others from
    // being written.
    if (result != 0) failures |= fwfmt::SLOTS[s].fail_flag;
  }
  fwprog_report(lengths, failures);
  return result;
}

// size serves only to check the images' bounds; the reads themselves go by what the file delivers.
int fwprog_program_file(FF_FILE* file, uint64_t size, uint32_t, fwprog_progress cb, void* arg) {
  fwprog_src src{file, file_read, size};
  return fwprog_program_src(&src, cb, arg);
}

// The boot parameter has the form address:length, each in decimal or 0x hex. A missing or empty
// one means nothing to do and gives 0.
int fwprog_program_boot_package() {
  const char* v = bp_get_value("fwprog_mem", 1);
  if (!v || !*v) return 0;
  char* end = nullptr;
  unsigned long addr = strtoul(v, &end, 0);
  if (!end || *end != ':') return -1;
  unsigned long len = strtoul(end + 1, nullptr, 0);
  // The length is compared with the memory left behind addr instead of adding the two, which could
  // wrap. Each subtraction is covered by the test before it.
  if (len == 0 || addr < DRAM_BASE || addr - DRAM_BASE > DRAM_SIZE || len > DRAM_SIZE - (addr - DRAM_BASE)) return -1;
  mem_pkg pkg{static_cast<const uint8_t*>(dram_ptr(uint32_t(addr))), len};
  fwprog_src src{&pkg, mem_read, len};
  int r = fwprog_program_src(&src, nullptr, nullptr);
  printk("program firmware package from memory: %d", r);
  // Done whatever the result, since even a failed run may have moved partitions or rewritten
  // images.
  romfs_init();
  return r;
}

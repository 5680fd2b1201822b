// The boot loader's hand-off: partition images from flash into memory (inflating compressed ones),
// the boot tag list, the jump into the main program, and the partition-table listing.
#include <cstring>
#include <initializer_list>

#include "baremetal.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/bld/sdmmc.h"
#include "src/boot/boot_media.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

// Indexed by partition id, so the order must match the ids of fw_format.h; the load messages and
// the block listing of bld_boot_flash print these names.
constexpr const char* UPPER[fwfmt::PART_COUNT] = {"BST", "PTB", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
// Offset of an entry's magic word. bld_load_partition refuses an entry without PTB_MAGIC here, and
// the listing calls it damaged.
constexpr uint32_t ENTRY_MAGIC_OFF = 0x18;
constexpr uint32_t ATAG_CORE = 0x54410001u, ATAG_MEM = 0x54410002u, ATAG_INITRD2 = 0x54420005u;
constexpr uint32_t ATAG_CMDLINE = 0x54410009u;
// A command line of this length or longer is left out of the tag list, not cut.
constexpr size_t CMDLINE_LIMIT = 1024;

// Entries do not lie in the table in id order, so the id is mapped to its slot first. The id is
// not checked here: the caller must pass a valid one.
const uint8_t* entry_of(const uint8_t* table, int id) {
  return table + fwfmt::PTB_ENTRY_OF_PART[id] * fwfmt::PTB_ENTRY_SIZE;
}

// 0 stands for a medium that bld_boot_flash cannot load from; it then gives up before reading the
// table.
int medium_now() {
  boot_medium m = boot_medium_of(fwlib_boot_media());
  return m == BOOT_MEDIUM_SM ? MEDIUM_SM : m == BOOT_MEDIUM_NAND ? MEDIUM_NAND : 0;
}

// The last words before an image is entered, and the network controller stopped.
void before_jump(uint32_t entry, int verbose) {
  if (verbose) {
    uart_putstr("jumping to 0x");
    uart_puthex(entry);
    uart_putstr(" ...\r\n");
  }
  // This has to happen here, since bld_jump_to_image does not come back; a hook that is not set is
  // skipped.
  if (g_bld_hooks.eth_stop) g_bld_hooks.eth_stop();
}

// The upper half is the major number and the lower half the minor one, both decimal: 0x00010203
// prints as 1.515.
void put_ver(uint32_t v) {
  uart_putdec(v >> 16);
  uart_putc('.');
  uart_putdec(v & 0xffff);
}
// Year in the upper half, then a byte each for month and day, without padding: 0x07d80305 prints
// as 2008/3/5.
void put_date(uint32_t d) {
  uart_putdec(d >> 16);
  uart_putc('/');
  uart_putdec((d >> 8) & 0xff);
  uart_putc('/');
  uart_putdec(d & 0xff);
}

}   // namespace

// Walks the partition's blocks in order and skips bad ones, so the image continues in the next
// good block and lands in memory without gaps. With 2048-byte pages, 64 to a block, 300000 bytes
// take two full blocks and 37856 bytes of a third: 18 whole pages and 992 bytes of one more.
int bld_nand_read_partition(int id, uint32_t dest, uint32_t len) {
  const nand_part& p = g_nand.part[id];
  uint32_t ms = g_nand.main_size, block_bytes = g_nand.pages_per_block * ms;
  uint32_t done = 0;
  int status = -1;
  for (uint32_t b = p.first_block; b < p.first_block + p.blocks && done < len; b++) {
    if (nand_is_bad_block(b) != 0) continue;
    uint32_t chunk = len - done < block_bytes ? len - done : block_bytes;
    uint32_t whole = chunk / ms;
    status = nand_read_pages_desc(b, 0, whole, dest + done);
    if (status == 0 && chunk % ms) {
      // The last, partly used page goes through the bounce page, so that nothing beyond len bytes
      // is written at the destination.
      status = nand_read_pages_desc(b, whole, 1, BLD_NAND_BOUNCE);
      if (status == 0) memcpy(phys(dest + done + whole * ms), phys(BLD_NAND_BOUNCE), chunk % ms);
    }
    if (status != 0) {
      uart_putstr("failed!\r\n");
      return status;
    }
    done += chunk;
  }
  // Good blocks that run out before the image does leave it half-loaded, and a partition without a
  // good block leaves it unread: either is no image.
  if (done < len) {
    uart_putstr("failed!\r\n");
    return -1;
  }
  return status;
}

// The size comparison is made in 64 bits, because a sector count of 0x800000 times 512 is already
// 2^32 and would wrap to 0.
int bld_sm_read_partition(int id, uint32_t dest, uint32_t len) {
  const sm_part* p = sm_get_part(id);
  // Nothing past the partition is part of its image.
  if (!p || uint64_t{len} > uint64_t{p->sectors} * 512 || sm_read(p->first, dest, len) != 0) {
    uart_putstr("failed!\r\n");
    return -1;
  }
  return 0;
}

// Returns a negative code when no image was loaded, 0 for a plain image and the inflated size for
// a compressed one, so callers test for >= 0. The entry is checked completely before the medium is
// read. A failed inflation does not return at all, as bld_gunzip halts.
int bld_load_partition(int medium, int id, const uint8_t* entry, int verbose) {
  if (id < 0 || id == fwfmt::PTB || id > fwfmt::DSP) {
    uart_putstr("illegal partition ID.\r\n");
    return -1;
  }
  if (get_le32(entry + ENTRY_MAGIC_OFF) != fwfmt::PTB_MAGIC || medium == MEDIUM_NOR) return -1;
  uint32_t len = get_le32(entry + fwfmt::IMG_OFF_IMG_LEN), addr = get_le32(entry + fwfmt::IMG_OFF_MEM_ADDR);
  uint32_t flag = get_le32(entry + fwfmt::IMG_OFF_FLAG);
  // All ones is what erased flash reads as, so such a length means an entry that was never
  // written, just as 0 means an empty one.
  if (len == 0 || len == 0xffffffffu) return -2;
  if (flag & fwfmt::IMG_FLAG_NOLOAD) return -3;
  bool gz = flag & fwfmt::IMG_FLAG_GZIP;
  // Only the free DRAM above the loader's own megabyte takes an image, and nothing beyond DRAM; a
  // compressed image is staged in the top 2 MB and inflated below them.
  uint32_t target = gz ? BLD_STAGING : addr;
  // For a plain image the room runs from addr up to and including BLD_LOAD_MAX. An addr above that
  // makes the 64-bit subtraction wrap to a huge room, but the address test below refuses it before
  // len is compared.
  uint64_t room = gz ? BLD_STAGING_SIZE : BLD_LOAD_MAX - uint64_t{addr} + 1;
  if (addr < BLD_LOAD_MIN || (gz ? addr >= BLD_STAGING : addr > BLD_LOAD_MAX) || len > room) {
    if (verbose) {
      uart_putstr(UPPER[id]);
      uart_putstr(" address out of range!\r\n");
    }
    return -2;
  }
  if (verbose) {
    uart_putstr("loading ");
    uart_putstr(UPPER[id]);
    uart_putstr(" to 0x");
    uart_puthex(target);
    uart_putstr("\r\n");
  }
  if (medium != MEDIUM_NAND && medium != MEDIUM_SM) return -1;
  int status = medium == MEDIUM_SM ? bld_sm_read_partition(id, target, len) : bld_nand_read_partition(id, target, len);
  if (status != 0) return status;
  // The main program is started only when it is the image that was programmed.
  if (id == fwfmt::PRI) {
    // The sum covers the bytes as they were stored: for a compressed image that is the staged gzip
    // data, so a mismatch is found before anything is inflated to addr.
    uint32_t crc = crc32(phys(target), len), want = get_le32(entry + fwfmt::IMG_OFF_CRC32);
    if (crc != want) {
      uart_putstr("verifying image crc ... 0x");
      uart_puthex(crc);
      uart_putstr(" != 0x");
      uart_puthex(want);
      uart_putstr(" failed!\r\n");
      return -3;
    }
  }
  if (!gz) return 0;
  // The output room ends where the staging area begins, so inflated data cannot run over the
  // compressed input still being read.
  return int(bld_gunzip(UPPER[id], BLD_STAGING, BLD_STAGING + len, addr, BLD_STAGING, BLD_GUNZIP_WORK,
                        BLD_GUNZIP_WORK + BLD_GUNZIP_WORK_SIZE));
}

const char* bld_boot_cmdline(const char* cmdline, const uint8_t* table) {
  if (cmdline) return cmdline;
  // One buffer serves every call: the returned line holds until the next call with a null cmdline.
  // A line the caller passes is handed back as it is and must stay alive itself.
  static char record_line[PTB_DEV_CMDLINE_SIZE];
  if (get_le32(table + PTB_DEV_MAGIC) != fwfmt::PTB_MAGIC) {
    strcpy(record_line, PTB_DEFAULT_CMDLINE);
  } else {
    memcpy(record_line, table + PTB_DEV_CMDLINE, PTB_DEV_CMDLINE_SIZE);
    // A record line that fills its whole field has no terminator, so the last byte is forced to 0.
    record_line[PTB_DEV_CMDLINE_SIZE - 1] = 0;
  }
  return record_line;
}

// Returns only when the boot failed. DSP, ramdisk and ROM images may be absent or fail without
// stopping it; the main program alone decides whether there is a jump.
int bld_boot_flash(const char* cmdline, int verbose) {
  int medium = medium_now();
  if (medium == 0) return -1;
  static uint8_t table[fwfmt::PTB_SIZE];
  int r = ptb_get(table);
  if (r != 0) return r;
  // The device record's line comes from this same read: a read of its own could fail, or find
  // another copy of the table, and hand the images that copy's line (or the default one).
  cmdline = bld_boot_cmdline(cmdline, table);
  if (verbose) {
    bld_print_ptb(table);
    for (int id = 0; id < fwfmt::PART_COUNT; id++) {
      uart_putstr(UPPER[id]);
      uart_putstr(":");
      bool sm = medium == MEDIUM_SM;
      uart_putdec(sm ? sm_get_part(id)->first : g_nand.part[id].first_block);
      uart_putstr("/");
      uart_putdec(sm ? sm_get_part(id)->sectors : g_nand.part[id].blocks);
      uart_putstr("\r\n");
    }
    uart_putstr("\r\n");
  }
  if (bld_load_partition(medium, fwfmt::DSP, entry_of(table, fwfmt::DSP), verbose) >= 0 && verbose)
    bld_print_dsp_version(table);
  const uint8_t* rmd = entry_of(table, fwfmt::RMD);
  int rr = bld_load_partition(medium, fwfmt::RMD, rmd, verbose);
  uint32_t initrd_start = 0, initrd_size = 0;
  if (rr >= 0) {
    initrd_start = get_le32(rmd + fwfmt::IMG_OFF_MEM_ADDR);
    // The kernel needs the size in memory. A compressed ramdisk of 1 MB that inflates to 3 MB is
    // passed as 3 MB, taken from the loader's result; for a plain one the result is 0 and the
    // entry's length is used.
    initrd_size = rr > 0 ? uint32_t(rr) : get_le32(rmd + fwfmt::IMG_OFF_IMG_LEN);
  }
  bld_load_partition(medium, fwfmt::ROM, entry_of(table, fwfmt::ROM), verbose);
  const uint8_t* pri = entry_of(table, fwfmt::PRI);
  r = bld_load_partition(medium, fwfmt::PRI, pri, verbose);
  uint32_t entry = get_le32(pri + fwfmt::IMG_OFF_MEM_ADDR);
  if (r < 0 || entry == 0) return r;
  before_jump(entry, verbose);
  // The tags lie in the loader's own megabyte, where bld_load_partition puts no image, and are
  // written before the jump so that its cache flush carries them to DRAM.
  bld_setup_atags(cmdline, BLD_MEM_SIZE, initrd_start, initrd_size);
  bld_jump_to_image(entry);
}

// Loads and enters the PBA image alone. The command line parameter is not used and no tag list is
// built here.
int bld_boot_pba(const char*, int verbose) {
  uint32_t media = fwlib_boot_media();
  int medium = media == BOOT_MEDIA_NAND                                    ? MEDIUM_NAND
               : (media == BOOT_MEDIA_PROM || media == BOOT_MEDIA_SM_MASK) ? MEDIUM_SM
                                                                           : 0;
  if (medium == 0) return -1;
  static uint8_t table[fwfmt::PTB_SIZE];
  int r = ptb_get(table);
  if (r != 0) return r;
  const uint8_t* pba = entry_of(table, fwfmt::PBA);
  r = bld_load_partition(medium, fwfmt::PBA, pba, verbose);
  uint32_t entry = get_le32(pba + fwfmt::IMG_OFF_MEM_ADDR);
  if (r < 0 || entry == 0) return r;
  before_jump(entry, verbose);
  bld_jump_to_image(entry);
}

// Every tag starts with its length in words, the two header words included: the core tag counts 5,
// for its header and three values. The ramdisk tag is left out unless both start and size are set.
void bld_setup_atags(const char* cmdline, uint32_t mem_size, uint32_t initrd_start, uint32_t initrd_size) {
  uint8_t* t = phys(BLD_ATAG_AREA);
  memset(t, 0, BLD_ATAG_SIZE);
  uint32_t w = 0;
  auto put = [&](uint32_t v) { put_le32(t + 4 * w++, v); };
  for (uint32_t v : {5u, ATAG_CORE, 1u, 4096u, 0u}) put(v);
  for (uint32_t v : {4u, ATAG_MEM, mem_size, DRAM_BASE}) put(v);
  if (initrd_start && initrd_size)
    for (uint32_t v : {4u, ATAG_INITRD2, initrd_start, initrd_size}) put(v);
  size_t len = cmdline ? strnlen(cmdline, CMDLINE_LIMIT) : 0;
  if (len > 0 && len < CMDLINE_LIMIT) {
    // The text takes len + 1 bytes rounded up to words, after two header words: 7 characters give
    // 2 + 11 / 4 = 4 words, 8 give 5. The cleared area supplies the terminator and the padding.
    uint32_t words = uint32_t(2 + (len + 4) / 4);
    put(words);
    put(ATAG_CMDLINE);
    memcpy(t + 4 * w, cmdline, len);
    w += words - 2;
  }
  // A tag of length 0 and type 0 ends the list.
  put(0);
  put(0);
}

void bld_jump_to_image(uint32_t entry) {
  // The flush comes before the data cache is turned off: the image and the tags may still be dirty
  // lines in it, and the program would otherwise read stale DRAM.
  cache_flush_all();
  icache_off();
  dcache_off();
  irq_disable();
  cpu_cp15_ctrl_write(CP15_CTRL_ICACHE);   // instruction cache on, MMU off, low vectors, in one write
  // The mode bits are replaced by 0x13, supervisor mode, with IRQ and FIQ masked, as an ARM Linux
  // kernel expects at its entry.
  cpu_psr_write((cpu_psr_read() & ~0x1fu) | 0x13u | PSR_I_BIT | PSR_F_BIT);
  // The three values after the entry are the arguments of the ARM Linux boot convention: zero, the
  // machine number and the address of the tag list.
  cpu_jump(entry, 0, BLD_MACHINE_NUMBER, BLD_ATAG_AREA);
}

void bld_print_ptb_entry(const char* name, const uint8_t* e) {
  uint32_t len = get_le32(e + fwfmt::IMG_OFF_IMG_LEN);
  if (len == 0 || len == 0xffffffffu) return;
  uart_putstr(name);
  if (get_le32(e + ENTRY_MAGIC_OFF) != fwfmt::PTB_MAGIC) {
    uart_putstr(": partition appears damaged...\r\n");
    return;
  }
  uint32_t ver = get_le32(e + fwfmt::IMG_OFF_VER_NUM), date = get_le32(e + fwfmt::IMG_OFF_VER_DATE);
  uart_putstr(": 0x");
  uart_puthex(get_le32(e + fwfmt::IMG_OFF_CRC32));
  uart_putstr(" ");
  put_ver(ver);
  uart_putstr(" \t(");
  if ((date >> 16) == 0)
    uart_putstr("0000");
  else
    uart_putdec(date >> 16);
  uart_putstr("/");
  uart_putdec((date >> 8) & 0xff);
  uart_putstr("/");
  uart_putdec(date & 0xff);
  uart_putstr(")\t0x");
  uart_puthex(get_le32(e + fwfmt::IMG_OFF_MEM_ADDR));
  uart_putstr(" 0x");
  uart_puthex(get_le32(e + fwfmt::IMG_OFF_FLAG));
  uart_putstr(" (");
  uart_putdec(len);
  uart_putstr(")\r\n");
}

void bld_print_ptb(const uint8_t* table) {
  // Every partition but PTB, the table itself.
  static const int ORDER[8] = {fwfmt::BST, fwfmt::BLD, fwfmt::PBA, fwfmt::PRI,
                               fwfmt::BAK, fwfmt::RMD, fwfmt::ROM, fwfmt::DSP};
  for (int id : ORDER) bld_print_ptb_entry(fwfmt::PART_NAMES[id], entry_of(table, id));
}

// The DSP image begins with two 16-byte records, code and memd. The first word of each is the
// offset of its block from the image base; the block holds the version at 32 and the date at 36.
// With base 0xc6000000 and offset 0x1000 the version is read at 0xc6001020.
void bld_print_dsp_version(const uint8_t* table) {
  uint32_t base = get_le32(entry_of(table, fwfmt::DSP) + fwfmt::IMG_OFF_MEM_ADDR);
  static const char* const LABEL[2][2] = {{"dsp code version: ", "dsp code date: "},
                                          {"dsp memd version: ", "dsp memd date: "}};
  for (int rec = 0; rec < 2; rec++) {
    uint32_t at = base + 16 * rec;
    uint32_t off = bld_dram_range_check(at, at + 3) == 0 ? get_le32(phys(at)) : 0;
    uint32_t blob = base + off;
    // The record's own address is tested again, because a failed first test leaves off at 0 and
    // the block at the base, which could pass by itself.
    bool ok = bld_dram_range_check(at, at + 3) == 0 && bld_dram_range_check(blob + 32, blob + 39) == 0;
    for (int k = 0; k < 2; k++) {
      uart_putstr(LABEL[rec][k]);
      if (!ok) {
        uart_putstr("Can't read");
      } else if (k == 0) {
        put_ver(get_le32(phys(blob + 32)));
      } else {
        put_date(get_le32(phys(blob + 36)));
      }
      uart_putstr("\r\n");
    }
  }
}

}   // namespace boot

// A firmware file made from the partitions on the flash: each named partition's stored image behind a
// header rebuilt from its partition-table entry, on 2048-byte boundaries, the file header recording
// where each lies and the layout of the flash it came from. The crc32 of every image is computed over
// the bytes read and must equal the entry's, so a damaged partition never makes a file that looks good.
#include <cstring>
#include <initializer_list>

#include "src/storage/task_bufs.h"
#include "src/storage/firmfl.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

using storage_util::get_le32;
using storage_util::put_le32;

namespace {

constexpr uint32_t GEN_UNIT = 128 * 1024;   // one read of the partition, at most a NAND block

const int GEN_PARTS[] = {fwfmt::BST, fwfmt::BLD, fwfmt::PRI, fwfmt::RMD, fwfmt::ROM, fwfmt::DSP};

int part_of_name(const char* name) {
  for (int id : GEN_PARTS)
    if (strcmp(name, fwfmt::PART_NAMES[id]) == 0) return id;
  return -1;
}

void fill_file_header(uint8_t* hdr) {
  put_le32(hdr + fwfmt::FILE_OFF_PI_MAGIC, fwfmt::FILE_PI_MAGIC);
  for (int id = 0; id < fwfmt::PART_COUNT; id++) {
    uint32_t first = 0, last = 0;
    fwpart_get_block_range(id, &first, &last);
    uint32_t blocks = last >= first ? last - first + 1 : 0;
    if (fwfmt::PART_BUILD_SIZES[id] == 0) first = blocks = 0;
    put_le32(hdr + fwfmt::FILE_OFF_NAND_LAYOUT + 8 * id, first);
    put_le32(hdr + fwfmt::FILE_OFF_NAND_LAYOUT + 8 * id + 4, blocks);
    put_le32(hdr + fwfmt::FILE_OFF_PART_SIZES + 4 * id, fwfmt::PART_BUILD_SIZES[id]);
  }
  for (int i = 0; i < 4; i++) put_le32(hdr + fwfmt::FILE_OFF_NFTL_SIZES + 4 * i, fwfmt::NFTL_BUILD_SIZES[i]);
  for (int p = 0; p < fwfmt::NFTL_COUNT; p++)
    for (int w = 0; w < 4; w++)
      put_le32(hdr + fwfmt::FILE_OFF_NFTL_PARAMS + 16 * p + 4 * w, fwfmt::NFTL_BUILD_PARAMS[p][w]);
}

bool write_at(FF_FILE* f, int64_t pos, const void* data, size_t n) {
  return ff_fseek(f, pos, 0) == 0 && ff_fwrite(data, 1, n, f) == int64_t(n);
}

// Zeros from the file's end up to pos: the gap before the next image.
bool pad_to(FF_FILE* f, int64_t end, int64_t pos, uint8_t* buf) {
  memset(buf, 0, fwfmt::ALIGN);
  if (ff_fseek(f, end, 0) != 0) return false;
  for (int64_t at = end; at < pos;) {
    size_t n = size_t(pos - at < int64_t(fwfmt::ALIGN) ? pos - at : fwfmt::ALIGN);
    if (ff_fwrite(buf, 1, n, f) != int64_t(n)) return false;
    at += int64_t(n);
  }
  return true;
}

// One partition's image behind its header at pos; the end of the image in *end.
int write_image(FF_FILE* f, int id, const uint8_t* entry, int64_t pos, uint8_t* buf, fwprog_progress cb, void* arg,
                int64_t* end) {
  if (get_le32(entry + fwfmt::IMG_OFF_MAGIC) != fwfmt::PTB_MAGIC) {
    printk("partition appears damaged\r\n");
    return -1;
  }
  uint32_t len = get_le32(entry + fwfmt::IMG_OFF_IMG_LEN);
  if (len == 0 || len == 0xffffffff) {
    printk("image absent\r\n");
    return -1;
  }
  uint8_t hdr[fwfmt::IMG_HDR_SIZE] = {};
  for (uint32_t off : {fwfmt::IMG_OFF_VER_NUM, fwfmt::IMG_OFF_VER_DATE, fwfmt::IMG_OFF_IMG_LEN, fwfmt::IMG_OFF_MEM_ADDR,
                       fwfmt::IMG_OFF_FLAG})
    put_le32(hdr + off, get_le32(entry + off));
  put_le32(hdr + fwfmt::IMG_OFF_MAGIC, fwfmt::IMG_MAGIC);
  if (!write_at(f, pos, hdr, sizeof hdr)) return -1;
  uint32_t base = fwpart_get_offset(id), crc = crc32_init();
  for (uint32_t done = 0; done < len;) {
    uint32_t n = len - done < GEN_UNIT ? len - done : GEN_UNIT;
    if (fwpart_read(buf, base + done, n) != int(n) || ff_fwrite(buf, 1, n, f) != int64_t(n)) return -1;
    crc = crc32_update(buf, n, crc);
    done += n;
    if (cb) cb(int(uint64_t(done) * 100 / len), arg);
  }
  printk("\nloading done.");
  crc = crc32_final(crc);
  if (crc != get_le32(entry + fwfmt::IMG_OFF_CRC32)) {
    printk("The crc of partition image check failed!");
    return -1;
  }
  put_le32(hdr + fwfmt::IMG_OFF_CRC32, crc);
  *end = pos + fwfmt::IMG_HDR_SIZE + len;
  if (!write_at(f, pos, hdr, sizeof hdr) || ff_fseek(f, *end, 0) != 0) return -1;
  return 0;
}

int64_t next_boundary(int64_t pos) { return (pos / fwfmt::ALIGN + 1) * fwfmt::ALIGN; }

}   // namespace

int firmfl_generate(int count, const char* const* names, const char* path, fwprog_progress cb, void* arg) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    printk("%s: fopen failed", path);
    return -1;
  }
  uint8_t table[fwfmt::PTB_SIZE];
  uint8_t hdr[fwfmt::FILE_HDR_SIZE] = {};
  ff_task_buf unit(GEN_UNIT, 32);
  void* buf = unit.p;
  int r = ptb_get(table) == 0 && buf ? 0 : -1;
  if (r == 0 && ff_fwrite(hdr, 1, sizeof hdr, f) != int64_t(sizeof hdr)) r = -1;
  if (r == 0) fill_file_header(hdr);
  int64_t pos = sizeof hdr;
  for (int i = 0; i < count && r == 0; i++) {
    int id = part_of_name(names[i]);
    int slot = id < 0 ? -1 : fwfmt::slot_of_part(id);
    if (slot < 0) {
      r = -1;
      break;
    }
    int64_t at = next_boundary(pos);
    if (!pad_to(f, pos, at, static_cast<uint8_t*>(buf))) {
      r = -1;
      break;
    }
    pos = at;
    const uint8_t* entry = ptb_entry_of(table, id);
    ptb_dump_entry(fwfmt::PART_NAMES[id], entry);
    int64_t end = 0;
    r = write_image(f, id, entry, pos, static_cast<uint8_t*>(buf), cb, arg, &end);
    put_le32(hdr + fwfmt::FILE_OFF_BOUNDS + 8 * slot, uint32_t(pos));
    put_le32(hdr + fwfmt::FILE_OFF_BOUNDS + 8 * slot + 4, uint32_t(end));
    pos = end;
  }
  if (r == 0 && (!pad_to(f, pos, next_boundary(pos), static_cast<uint8_t*>(buf)) || !write_at(f, 0, hdr, sizeof hdr)))
    r = -1;
  if (ff_fclose(f) != 0) {
    printk("%s: fclose failed", path);
    r = -1;
  }
  if (r != 0) printk("%s: firmware program failed", path);
  return r;
}

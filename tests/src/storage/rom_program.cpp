/*
 * Takes the ROM image's bounds from the firmware's header, applies the partition layout, programs
 * the image through a read callback over the firmware in memory, then starts the file system; the
 * first non-zero result skips the later steps.
 */
#include "rom_program.h"

#include <algorithm>
#include <cstring>

#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/storage/romfs.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t firmware_read(void* ctx, uint64_t offset, void* buf, uint32_t len) {
  const std::vector<uint8_t>& f = *static_cast<const std::vector<uint8_t>*>(ctx);
  if (offset >= f.size()) return 0;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, f.size() - offset));
  memcpy(buf, f.data() + offset, n);
  return n;
}

}   // namespace

int rom_program_from_firmware(const std::vector<uint8_t>& firmware) {
  // Each slot has a begin and an end word in the header, 8 bytes together, so slot s needs 8 * (s
  // + 1) bytes.
  if (firmware.size() < 8u * (fwfmt::slot_of_part(fwfmt::ROM) + 1)) return -1;
  fwprog_src src{const_cast<std::vector<uint8_t>*>(&firmware), firmware_read, firmware.size()};
  const uint8_t* hdr = firmware.data();
  int slot = fwfmt::slot_of_part(fwfmt::ROM);
  uint32_t begin = le32(hdr + 8 * slot), end = le32(hdr + 8 * slot + 4);
  int r = fw_file_apply_layout(hdr);
  if (r == 0) r = fwprog_program_image(fwfmt::ROM, &src, begin, end - begin, nullptr, nullptr);
  if (r == 0) r = romfs_init();
  return r;
}

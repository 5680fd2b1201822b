// Writes a boot tag list into DRAM the way the boot loader does.
#include "boot_tags.h"

#include <cstring>
#include <vector>

#include "io.h"

namespace {

constexpr size_t CMDLINE_MAX = 1023;

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}   // namespace

size_t boot_tags_write(uint32_t addr, const char* cmdline) {
  std::vector<uint8_t> out;
  // ATAG_CORE: flags, page size, root device.
  for (uint32_t w : {5u, ATAG_CORE, 1u, 4096u, 0u}) put_le32(out, w);
  for (uint32_t w : {4u, ATAG_MEM, DRAM_SIZE, DRAM_BASE}) put_le32(out, w);
  size_t len = cmdline ? strlen(cmdline) : 0;
  if (len > 0 && len <= CMDLINE_MAX) {
    // The size word counts the header and the words of the line with its terminator, padded.
    put_le32(out, static_cast<uint32_t>(2 + (len + 4) / 4));
    put_le32(out, ATAG_CMDLINE);
    out.insert(out.end(), cmdline, cmdline + len);
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
  }
  put_le32(out, 0);
  put_le32(out, ATAG_NONE);
  if (static_cast<uint64_t>(addr) < DRAM_BASE ||
      static_cast<uint64_t>(addr) + out.size() > uint64_t{DRAM_BASE} + DRAM_SIZE)
    return 0;
  memcpy(dram_ptr(addr), out.data(), out.size());
  return out.size();
}

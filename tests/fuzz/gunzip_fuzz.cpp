// The boot loader's gunzip of the compressed images it loads (from flash or over the network) as the
// loader runs it: the member in the staging area, the decompressor's state in the loader's work area,
// the output's room ending where the staging area begins. The input is
//   a room byte: (4 KB << (byte & 7)) of room below the staging area, the output's destination;
//   the gzip member.
// Judged by the host's zlib reading the same member as gzip: a member it inflates whole into the room
// must come out the same (unless its header carries a header CRC, which the loader refuses), and
// the loader must accept nothing zlib refuses (but the old magic 1f 9e). A finding: a crash, a byte
// written outside the room (the staging area holding the member, the work area's neighbours), a
// count past the room, or an output that differs from zlib's.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_run.h"
#include "io.h"
#include "src/boot/bld/bld.h"

namespace {

constexpr uint32_t GUARD = 4096;
constexpr uint8_t FILL = 0x5a;

[[noreturn]] void fail(const char* what, const char* why) {
  fprintf(stderr, "gunzip_fuzz: %s (the loader: %s)\n", what, why ? why : "done");
  __builtin_trap();
}

// zlib's reading of the member as gzip into at most 'room' bytes: Z_STREAM_END when it fits.
int zlib_gunzip(const uint8_t* data, size_t size, uint32_t room, std::vector<uint8_t>* out) {
  out->assign(size_t(room) + 1, 0);
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) __builtin_trap();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  z.next_out = out->data();
  z.avail_out = uInt(out->size());
  int r = inflate(&z, Z_FINISH);
  out->resize(z.total_out);
  inflateEnd(&z);
  return r == Z_STREAM_END && z.total_out <= room ? Z_STREAM_END : Z_DATA_ERROR;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    board_config cfg;
    cfg.bare = true;   // the decompressor touches only DRAM
    board_create(cfg);
    ready = true;
  }
  if (size < 1 || size - 1 > boot::BLD_STAGING_SIZE) return 0;
  uint32_t room = 4096u << (data[0] & 7);
  const uint8_t* member = data + 1;
  size_t n = size - 1;
  uint32_t dest = boot::BLD_STAGING - room;
  uint8_t* staging = static_cast<uint8_t*>(dram_ptr(boot::BLD_STAGING));
  memcpy(staging, member, n);
  memset(staging + n, FILL, GUARD);
  memset(dram_ptr(dest - GUARD), FILL, GUARD);
  uint32_t work_end = boot::BLD_GUNZIP_WORK + boot::BLD_GUNZIP_WORK_SIZE;
  memset(dram_ptr(work_end), FILL, GUARD);
  uint32_t count = 0;
  const char* why = boot::bld_gunzip_into(boot::BLD_STAGING, boot::BLD_STAGING + uint32_t(n), dest, boot::BLD_STAGING,
                                          boot::BLD_GUNZIP_WORK, work_end, &count);
  if (memcmp(staging, member, n) != 0) fail("the member in the staging area was written over", why);
  for (uint32_t i = 0; i < GUARD; i++)
    if (staging[n + i] != FILL || static_cast<uint8_t*>(dram_ptr(dest - GUARD))[i] != FILL ||
        static_cast<uint8_t*>(dram_ptr(work_end))[i] != FILL)
      fail("a byte written outside the output's room and the work area", why);
  if (count > room || (why && count)) fail("a count past the room, or one with an error", why);
  std::vector<uint8_t> want;
  bool zlib_ok = zlib_gunzip(member, n, room, &want) == Z_STREAM_END;
  bool header_crc = n >= 4 && (member[3] & 0x02), old_magic = n >= 2 && member[1] == 0x9e;
  if (!why && !zlib_ok && !old_magic) fail("a member zlib refuses was accepted", why);
  if (zlib_ok && !header_crc && why) fail("a member zlib inflates into the room was refused", why);
  if (!why && zlib_ok && (count != want.size() || memcmp(dram_ptr(dest), want.data(), count) != 0))
    fail("the output is not zlib's", why);
  return 0;
}

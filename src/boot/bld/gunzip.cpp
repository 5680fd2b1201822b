// The gzip driver: the member header and trailer checked around zlib's raw inflate, run in one call
// with Z_FINISH so that zlib needs no window beyond the output, its state taken from the caller's
// work area. Any error halts the system with its message.
#include <zlib.h>

#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/hal.h"

namespace boot {
namespace {

struct work_area {
  uint8_t* next;
  uint8_t* end;
};

voidpf work_alloc(voidpf opaque, uInt items, uInt size) {
  auto* w = static_cast<work_area*>(opaque);
  uint64_t bytes = (uint64_t{items} * size + 7) & ~uint64_t{7};
  if (bytes > uint64_t(w->end - w->next)) return Z_NULL;
  void* p = w->next;
  w->next += bytes;
  return p;
}
void work_free(voidpf, voidpf) {}   // the whole area goes with the call

[[noreturn]] void halt(const char* msg) {
  uart_putstr("\n\n");
  uart_putstr(msg);
  uart_putstr("\n\n -- System halted");
  // The chip spins here for ever; the board stops its CPU instead, once the text is out on the line.
  uart_drain();
  cpu_halt("the boot loader halted the system");
}

struct input {
  uint32_t pos, end;
  uint8_t byte() {
    if (pos >= end) halt("ran out of input data");
    return phys(pos++)[0];
  }
  uint32_t le32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(byte()) << (8 * i);
    return v;
  }
};

constexpr uint8_t FLG_EXTRA = 0x04, FLG_NAME = 0x08, FLG_COMMENT = 0x10, FLG_CONTINUATION = 0x02;
constexpr uint8_t FLG_ENCRYPTED = 0x20, FLG_RESERVED = 0xc0;

}   // namespace

uint32_t bld_gunzip(const char* name, uint32_t start, uint32_t end, uint32_t dest, uint32_t work_start,
                    uint32_t work_end) {
  work_area work{phys(work_start), phys(work_start) + (work_end - work_start)};
  uart_putstr("decompressing ");
  uart_putstr(name);
  uart_putstr(" to ");
  uart_puthex(dest);
  uart_putstr(" ...");
  input in{start, end};
  uint8_t id1 = in.byte(), id2 = in.byte();
  if (id1 != 0x1f || (id2 != 0x8b && id2 != 0x9e)) halt("bad gzip magic numbers");
  if (in.byte() != 8) halt("internal error, invalid method");
  uint8_t flg = in.byte();
  if (flg & FLG_ENCRYPTED) halt("Input is encrypted");
  if (flg & FLG_CONTINUATION) halt("Multi part input");
  if (flg & FLG_RESERVED) halt("Input has invalid flags");
  for (int i = 0; i < 6; i++) in.byte();   // MTIME, XFL, OS
  if (flg & FLG_EXTRA) {
    uint32_t n = in.byte();
    n |= uint32_t(in.byte()) << 8;
    while (n--) in.byte();
  }
  if (flg & FLG_NAME)
    while (in.byte() != 0) {}
  if (flg & FLG_COMMENT)
    while (in.byte() != 0) {}

  z_stream z{};
  z.zalloc = work_alloc;
  z.zfree = work_free;
  z.opaque = &work;
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) halt("out of memory");
  z.next_in = phys(in.pos);
  z.avail_in = in.end - in.pos;
  z.next_out = phys(dest);
  z.avail_out = uInt(DRAM_BASE + uint64_t{DRAM_SIZE} - dest);
  int r = inflate(&z, Z_FINISH);
  if (r != Z_STREAM_END) {
    if (r == Z_MEM_ERROR) halt("out of memory");
    if (r == Z_DATA_ERROR) halt("invalid compressed format (err=1)");
    if (r == Z_BUF_ERROR && z.avail_in == 0) halt("out of input data");
    if (r == Z_BUF_ERROR) halt("invalid compressed format (err=2)");
    halt("invalid compressed format (other)");
  }
  uint32_t count = uint32_t(z.total_out);
  in.pos += uint32_t(z.total_in);
  // The CPU wrote the output: it is in DRAM before anyone reads it.
  dcache_clean_range(dest, count);
  uint32_t crc = in.le32(), isize = in.le32();
  if (crc != crc32(phys(dest), count)) halt("crc error");
  if (isize != count) halt("length error");
  uart_putstr(" done\r\n");
  return count;
}

}   // namespace boot

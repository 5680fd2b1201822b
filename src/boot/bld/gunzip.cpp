// The gzip driver: the member header and trailer checked around zlib's raw inflate, run in one call
// with Z_FINISH so that zlib needs no window beyond the output, its state taken from the caller's
// work area, into the room the caller gives. Any error halts the system with its message.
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

// The member's bytes; reading past the end gives zeros and marks the input short.
struct input {
  uint32_t pos, end;
  bool short_input;
  uint8_t byte() {
    if (pos >= end) {
      short_input = true;
      return 0;
    }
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
const char* const SHORT = "ran out of input data";

// The header up to the compressed data: nullptr, or why it is refused.
const char* read_header(input& in) {
  uint8_t id1 = in.byte(), id2 = in.byte();
  if (in.short_input) return SHORT;
  if (id1 != 0x1f || (id2 != 0x8b && id2 != 0x9e)) return "bad gzip magic numbers";
  uint8_t method = in.byte();
  if (in.short_input) return SHORT;
  if (method != 8) return "internal error, invalid method";
  uint8_t flg = in.byte();
  if (in.short_input) return SHORT;
  if (flg & FLG_ENCRYPTED) return "Input is encrypted";
  if (flg & FLG_CONTINUATION) return "Multi part input";
  if (flg & FLG_RESERVED) return "Input has invalid flags";
  for (int i = 0; i < 6; i++) in.byte();   // MTIME, XFL, OS
  if (flg & FLG_EXTRA) {
    uint32_t n = in.byte();
    n |= uint32_t(in.byte()) << 8;
    while (n-- && !in.short_input) in.byte();
  }
  if (flg & FLG_NAME)
    while (in.byte() != 0) {}
  if (flg & FLG_COMMENT)
    while (in.byte() != 0) {}
  return in.short_input ? SHORT : nullptr;
}

}   // namespace

const char* bld_gunzip_into(uint32_t start, uint32_t end, uint32_t dest, uint32_t dest_end, uint32_t work_start,
                            uint32_t work_end, uint32_t* count) {
  *count = 0;
  // The output's room must be DRAM: nothing is written outside it, whatever the member says.
  if (dest < DRAM_BASE || dest_end <= dest || dest_end - DRAM_BASE > DRAM_SIZE) return "output out of range";
  work_area work{phys(work_start), phys(work_start) + (work_end - work_start)};
  input in{start, end, false};
  if (const char* why = read_header(in)) return why;

  z_stream z{};
  z.zalloc = work_alloc;
  z.zfree = work_free;
  z.opaque = &work;
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "out of memory";
  z.next_in = phys(in.pos);
  z.avail_in = in.end - in.pos;
  z.next_out = phys(dest);
  z.avail_out = dest_end - dest;
  int r = inflate(&z, Z_FINISH);
  if (r != Z_STREAM_END) {
    if (r == Z_DATA_ERROR) return "invalid compressed format (err=1)";
    // Stopped short of the member's end, zlib asks for a window to go on with later, which the one
    // call never needs and the work area cannot hold: what stopped it is the failure. A member that
    // fills its room and wants more is malformed for it, whatever input is left; input used up with
    // room left is a member cut short.
    if (r == Z_BUF_ERROR || r == Z_MEM_ERROR) {
      if (z.avail_out == 0) return "invalid compressed format (err=2)";
      if (z.avail_in == 0) return "out of input data";
    }
    if (r == Z_MEM_ERROR) return "out of memory";
    if (r == Z_BUF_ERROR) return "invalid compressed format (err=2)";
    return "invalid compressed format (other)";
  }
  uint32_t n = uint32_t(z.total_out);
  in.pos += uint32_t(z.total_in);
  // The CPU wrote the output: it is in DRAM before anyone reads it.
  dcache_clean_range(dest, n);
  uint32_t crc = in.le32(), isize = in.le32();
  if (in.short_input) return SHORT;
  if (crc != crc32(phys(dest), n)) return "crc error";
  if (isize != n) return "length error";
  *count = n;
  return nullptr;
}

uint32_t bld_gunzip(const char* name, uint32_t start, uint32_t end, uint32_t dest, uint32_t dest_end,
                    uint32_t work_start, uint32_t work_end) {
  uart_putstr("decompressing ");
  uart_putstr(name);
  uart_putstr(" to ");
  uart_puthex(dest);
  uart_putstr(" ...");
  uint32_t count = 0;
  if (const char* why = bld_gunzip_into(start, end, dest, dest_end, work_start, work_end, &count)) halt(why);
  uart_putstr(" done\r\n");
  return count;
}

}   // namespace boot

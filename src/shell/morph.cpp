// morph: the image is read whole into a buffer of pool 1, then copied to its load address by a
// relocation step placed behind it, with every interrupt off and the caches and the MMU switched off,
// and entered there as the chip enters any program (the CPU looks at the program stub at the address).
#include "src/shell/morph.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/irq.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// The relocation routine's room behind the image: the first word boundary after its end, 64 bytes.
constexpr uint32_t RELOC_ROOM = 260;
constexpr uint32_t RELOC_BYTES = 64;

struct reloc_args {
  uint8_t* from;
  uint32_t to;
  const uint8_t* end;
};

// What the 64 bytes behind the image do: copy the image to the load address (which it may overlap),
// then jump there.
[[noreturn]] void relocate(const reloc_args* a) {
  memmove(dram_ptr(a->to), a->from, size_t(a->end - a->from));
  cpu_jump(a->to, 0, 0, 0);
}

}   // namespace

int morph(const char* path, uint32_t load_address) {
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0) {
    printk("morph failed: unable to fstat '%s'!", path);
    return -1;
  }
  int32_t size = int32_t(st.size);
  if (st.size == 0 || size <= 0) {
    printk("morph failed: '%s' is not a valid image!", path);
    return -1;
  }
  // The console names the load address: an image that would not lie in DRAM there is refused while
  // the system still runs, rather than faulting once everything is off.
  if (load_address < DRAM_BASE || uint64_t(load_address) + uint32_t(size) > uint64_t(DRAM_BASE) + DRAM_SIZE) {
    printk("morph failed: '%s' does not fit in memory at 0x%08x!", path, unsigned(load_address));
    return -1;
  }
  uint32_t want = uint32_t(size) + RELOC_ROOM;
  VP block = nullptr;
  if (get_mpl(MEM_POOL_CACHED, want, &block) != E_OK || !block) {
    printk("morph failed: unable to allocate %d bytes of buffer!", int(want));
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(block);
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("morph failed: unable to open '%s'!", path);
    rel_mpl(MEM_POOL_CACHED, block);
    return -1;
  }
  int64_t got = ff_fread(buf, 1, uint32_t(size), f);
  ff_fclose(f);
  if (got != int64_t(size)) {
    printk("morph failed: read error in '%s'!", path);
    rel_mpl(MEM_POOL_CACHED, block);
    return -1;
  }
  // The relocation step's place: strictly after the image, on the boundary its record needs (a word on
  // the chip; the host's pointers are wider).
  constexpr uint32_t ALIGN = alignof(reloc_args);
  uint32_t at = (uint32_t(size) + ALIGN) & ~(ALIGN - 1);
  auto* args = reinterpret_cast<reloc_args*>(buf + at);
  static_assert(sizeof(reloc_args) <= RELOC_BYTES);
  *args = reloc_args{buf, load_address, buf + size};
  printk("Morphing...\r\n\r\n");
  vic_clear_enable_bits(0xffffffffu);
  vic2_clear_enable_bits(0xffffffffu);
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT | PSR_F_BIT);
  // The data cache is written back before it is invalidated: the image and the relocation step must
  // be in memory once the caches are off.
  cpu_dcache_clean(buf, want);
  cpu_icache_invalidate_all();
  cpu_dcache_invalidate_all();
  uint32_t ctrl = cpu_cp15_ctrl_read();
  cpu_cp15_ctrl_write(ctrl & ~CP15_CTRL_DCACHE);
  cpu_cp15_ctrl_write(ctrl & ~(CP15_CTRL_DCACHE | CP15_CTRL_ICACHE));
  cpu_cp15_ctrl_write(ctrl & ~(CP15_CTRL_DCACHE | CP15_CTRL_ICACHE | CP15_CTRL_MMU));
  relocate(args);
}

// The bootstrap: the first program to run. Its first half (in on-chip RAM at 0) sets the core PLL,
// brings the DDR2 SDRAM up and copies its second half to DRAM; the second half reads the partition
// table and the boot loader from NAND into DRAM at 0xc0000000 and jumps there. It has no console, no
// stack and no error reporting: where it cannot go on it stays in a loop.
#include <cstring>

#include "baremetal.h"
#include "src/boot/boot_media.h"
#include "src/boot/bst/bst_layout.h"

namespace bst {
namespace {

// Clock controller.
constexpr uint32_t RCT = 0x70170000u;
constexpr uint32_t RCT_PLL_CORE = RCT + 0x000;
constexpr uint32_t RCT_SYS_CONFIG = RCT + 0x034;
constexpr uint32_t RCT_DLL0 = RCT + 0x090, RCT_DLL1 = RCT + 0x094;
constexpr uint32_t RCT_PLL_EXTRA0 = RCT + 0x100, RCT_PLL_EXTRA1 = RCT + 0x104;
constexpr uint32_t RCT_PAD_158 = RCT + 0x158, RCT_PAD_15C = RCT + 0x15c;
constexpr uint32_t CORE_PLL_WANTED = 0x0f100100u;

// DDR2 controller.
constexpr uint32_t DRAMC = 0x60004000u;
constexpr uint32_t DRAMC_CTRL = DRAMC + 0x00, DRAMC_CONFIG = DRAMC + 0x04, DRAMC_TIMING = DRAMC + 0x08;
constexpr uint32_t DRAMC_PRECHARGE = DRAMC + 0x0c, DRAMC_MODE = DRAMC + 0x10, DRAMC_EMR1 = DRAMC + 0x14;
constexpr uint32_t DRAMC_EMR2 = DRAMC + 0x18, DRAMC_EMR3 = DRAMC + 0x1c, DRAMC_REFRESH = DRAMC + 0x20;
constexpr uint32_t DRAMC_DLL_RESET = DRAMC + 0x24, DRAMC_CALIB = DRAMC + 0x28;
constexpr uint32_t BUSY = 1u << 31;

// Flash controller, its DMA channel and the descriptor in DRAM.
constexpr uint32_t NAND = 0x60001000u;
constexpr uint32_t NAND_MODE = NAND + 0x000, NAND_DMA_CTRL = NAND + 0x080, NAND_DMA_ADDR = NAND + 0x084;
constexpr uint32_t NAND_DMA_STATUS = NAND + 0x08c, NAND_CONTROL = NAND + 0x120, NAND_DONE = NAND + 0x150;
constexpr uint32_t NAND_FIFO = 0x60000000u;
constexpr uint32_t DMA_CH0_CTRL = 0x60005300u, DMA_CH0_STATUS = 0x6000530cu, DMA_CH0_DESC = 0x60005380u;
constexpr uint32_t DMA_INT_STATUS = 0x600053f0u;
constexpr uint32_t DESC = 0xc7f00400u, DESC_STATUS = 0xc7f00500u;
// The descriptor's attribute and report bits are those of the chip's DMA controller.
constexpr uint32_t DESC_STOP = 1u << 24, DESC_DST_INC = 1u << 29, REPORT_DONE = 1u << 27;

constexpr uint32_t BLD_ADDR = 0xc0000000u;
constexpr uint32_t PTB_MAGIC = 0x8732dfe6u;
constexpr uint32_t PTB_BST_MAGIC = 0x18, PTB_BLD_MAGIC = 0x34, PTB_BLD_LEN = 0x28;

// Polls have no time-out on the chip; the bound only keeps a broken board from hanging the runner.
constexpr uint64_t POLL_LIMIT = 1ull << 32;
// The loops the bootstrap stays in when it cannot go on: a few thousand turns between looks.
constexpr uint64_t LOOP_TURNS = 1u << 20;

struct geometry {
  uint32_t main, spare, pages, control, bld_first, bld_blocks;
};
constexpr geometry SMALL = {512, 16, 32, 0x3e00150u | 0x1000000u, 33, 96};
constexpr geometry LARGE = {2048, 64, 64, 0x3e00150u | 0x1000000u | 0x2400070u, 5, 12};

void wait_clear(uint32_t addr, uint32_t mask) { readl_poll_bits(addr, mask, 0, POLL_LIMIT); }
void wait_set(uint32_t addr, uint32_t mask) { readl_poll_bits(addr, mask, mask, POLL_LIMIT); }

void ddr2_init() {
  writel(DRAMC_CTRL, 0x1000000au);
  writel(DRAMC_CONFIG, 0x365b5e3au);
  writel(DRAMC_TIMING, 0x2au);
  writel(DRAMC_CTRL, readl(DRAMC_CTRL) | (1u << 29));
  cpu_spin(0x40);
  writel(DRAMC_PRECHARGE, 1);
  wait_clear(DRAMC_PRECHARGE, BUSY);
  writel(DRAMC_EMR2, 0);
  writel(DRAMC_EMR3, 0);
  writel(DRAMC_EMR1, 0);
  writel(RCT_DLL0, 0x100620);
  writel(RCT_DLL1, 0x100620);
  writel(RCT_PAD_158, 0x7ef3);
  writel(RCT_PAD_15C, 0x90202);
  writel(DRAMC_DLL_RESET, 1);
  wait_clear(DRAMC_DLL_RESET, 1);
  writel(DRAMC_MODE, 0x1652 | 0x100);
  writel(DRAMC_PRECHARGE, 1);
  wait_clear(DRAMC_PRECHARGE, BUSY);
  for (int i = 0; i < 3; i++) {
    writel(DRAMC_REFRESH, 0x80000000u);
    if (i == 2) cpu_spin(0x10);
    wait_clear(DRAMC_REFRESH, 0xff000000u);
  }
  writel(DRAMC_MODE, 0x1652);
  writel(DRAMC_REFRESH, 0x8d2f);
  writel(DRAMC_EMR1, readl(DRAMC_EMR1) | 0x380);
  writel(DRAMC_EMR1, (readl(DRAMC_EMR1) & ~0x380u) | 0x4);
  writel(DRAMC_CALIB, 1);
  wait_clear(DRAMC_CALIB, 1);
  writel(DRAMC_CTRL, readl(DRAMC_CTRL) | BUSY);
}

// The first half, entered by the boot ROM.
void first_half(uint32_t, uint32_t, uint32_t) {
  cpu_cp15_ctrl_write(CP15_CTRL_ICACHE);   // instruction cache on, low vectors, MMU off
  uint32_t hook = readl(bst_layout::OFF_HOOK);
  if (hook != 0) cpu_jump(hook, 0, 0, 0);
  if (CORE_PLL_WANTED != 0xffffffffu && readl(RCT_PLL_CORE) != CORE_PLL_WANTED) {
    writel(RCT_PLL_EXTRA1, 0x68300);
    writel(RCT_PLL_EXTRA0, 0x3f710000);
    writel(RCT_PLL_CORE, CORE_PLL_WANTED & ~1u);
    writel(RCT_PLL_CORE, CORE_PLL_WANTED | 1u);
  }
  cpu_spin(0x600000);
  ddr2_init();
  cpu_spin(0x15180);
  uint32_t from = readl(bst_layout::OFF_SECOND_START), to = readl(bst_layout::OFF_SECOND_END);
  uint32_t dest = readl(bst_layout::OFF_SECOND_ADDR);
  // Blocks of 32 bytes: the last may carry up to 28 bytes beyond the end.
  for (uint32_t off = from; off < to; off += 32)
    for (uint32_t w = 0; w < 32; w += 4) {
      uint32_t v = readl(off + w);
      memcpy(dram_ptr(dest + (off - from) + w), &v, 4);
    }
  cpu_jump(dest, 0, 0, 0);
}

// Page reads by descriptor; errors are not looked at (the boot loader checks what it needs).
void read_area(const geometry& g, uint32_t block, uint32_t page, uint32_t dest, bool spare) {
  uint32_t bytes = spare ? g.spare : g.main;
  writel(NAND_MODE, spare ? 0x11 : 0x15);
  writel(NAND_CONTROL, g.control | (spare ? 0xc000000u : 0x4080000u));
  uint32_t desc[6] = {NAND_FIFO, dest, 0, DESC_STATUS, bytes, DESC_STOP | DESC_DST_INC};
  memcpy(dram_ptr(DESC), desc, sizeof desc);
  memset(dram_ptr(DESC_STATUS), 0, 4);
  writel(DMA_CH0_STATUS, 0);
  writel(DMA_CH0_DESC, DESC);
  writel(DMA_CH0_CTRL, 0xc0000000u);
  writel(NAND_DMA_ADDR, (block * g.pages + page) * g.main);
  writel(NAND_DMA_CTRL, (spare ? 0x80800000u : 0x86800000u) | bytes);
  wait_set(NAND_DONE, 1);
  wait_set(NAND_DMA_STATUS, 1u << 24);
  wait_set(DMA_INT_STATUS, 1);
  wait_set(DESC_STATUS, REPORT_DONE);
  writel(NAND_DONE, 0);
  writel(NAND_DMA_STATUS, readl(NAND_DMA_STATUS));
  writel(DMA_CH0_STATUS, 0);
}

// Bad when byte 0 of any of the first four pages' spares is not 0xff.
bool block_bad(const geometry& g, uint32_t block, uint32_t dest) {
  for (uint32_t p = 0; p < 4; p++) {
    read_area(g, block, p, dest, true);
    uint8_t b0;
    memcpy(&b0, dram_ptr(dest), 1);
    if (b0 != 0xff) return true;
  }
  return false;
}

uint32_t le32_at(uint32_t addr) {
  uint32_t v;
  memcpy(&v, dram_ptr(addr), 4);
  return v;
}

// The second half, running in DRAM.
void second_half(uint32_t, uint32_t, uint32_t) {
  writel(NAND_MODE, 1);
  writel(NAND_DMA_STATUS, readl(NAND_DMA_STATUS));
  writel(NAND_DONE, 0);
  // Only NAND is booted from: with the other flash kind strapped it stays here.
  while (readl(RCT_SYS_CONFIG) & STRAP_OTHER_FLASH) cpu_spin(LOOP_TURNS);
  const geometry& g = (readl(RCT_SYS_CONFIG) & STRAP_PAGE_2K) ? LARGE : SMALL;
  uint32_t len;
  for (;;) {
    uint32_t b = 1;
    while (block_bad(g, b, BLD_ADDR)) b++;
    read_area(g, b, 0, BLD_ADDR, false);
    if (le32_at(BLD_ADDR + PTB_BST_MAGIC) == PTB_MAGIC && le32_at(BLD_ADDR + PTB_BLD_MAGIC) == PTB_MAGIC) {
      len = le32_at(BLD_ADDR + PTB_BLD_LEN);
      break;
    }
    cpu_spin(LOOP_TURNS);
  }
  uint32_t dest = BLD_ADDR, loaded = 0;
  for (uint32_t b = g.bld_first; b < g.bld_first + g.bld_blocks; b++) {
    if (block_bad(g, b, dest)) continue;
    for (uint32_t p = 0; p < g.pages; p++) {
      read_area(g, b, p, dest, false);
      dest += g.main;
      loaded += g.main;
      if (loaded > len) cpu_jump(BLD_ADDR, 0, 0, 0);
    }
  }
  cpu_jump(BLD_ADDR, 0, 0, 0);
}

}   // namespace
}   // namespace bst

extern "C" void bst_reset_entry(uint32_t r0, uint32_t r1, uint32_t r2) { bst::first_half(r0, r1, r2); }
extern "C" void bst_dram_entry(uint32_t r0, uint32_t r1, uint32_t r2) { bst::second_half(r0, r1, r2); }
BOARD_PROGRAM(bst, bst_reset_entry);
BOARD_PROGRAM(bst_dram, bst_dram_entry);

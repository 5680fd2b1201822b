// On-chip RAM and boot ROM model.
#include "bootrom.h"

#include <cstring>
#include <vector>

#include "board_config.h"
#include "bus.h"
#include "chips/lens_motor.h"
#include "chips/nand_chip.h"
#include "chips/sdcard.h"
#include "cpu.h"
#include "io.h"
#include "regs.h"
#include "soc/rct.h"
#include "soc/sdhc.h"

namespace {

uint8_t g_sram[SRAM_SIZE];
bool g_mapped = false;

// Accesses are naturally aligned on the chip: the word (or half-word) holding the offset.
uint32_t sram_read(void*, uint32_t offset, int size) {
  uint32_t v = 0;
  memcpy(&v, g_sram + (offset & ~uint32_t(size - 1)), size);
  return v;
}

void sram_write(void*, uint32_t offset, uint32_t value, int size) {
  memcpy(g_sram + (offset & ~uint32_t(size - 1)), &value, size);
}

const bus_ops g_sram_ops = {sram_read, sram_write};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The card path: the boot-parameter sector names the program's sectors and its load address; the ROM
// copies them into DRAM and enters the program there. A card it cannot boot from stops the chip.
[[noreturn]] void boot_from_card() {
  sdcard* card = sdhc_socket_card(0);
  if (!card) cpu_halt("boot ROM: no card in the socket to boot from");
  uint8_t rec[BOOTROM_SECTOR];
  sim_time_t took = 0;
  if (!sdcard_boot_read(card, BOOTROM_PARAM_SECTOR, 1, rec, &took))
    cpu_halt("boot ROM: the card's boot-parameter sector cannot be read");
  cpu_spend(took * 1000);
  uint32_t first = le32(rec + BOOTROM_PARAM_OFF_FIRST), count = le32(rec + BOOTROM_PARAM_OFF_COUNT);
  uint32_t load = le32(rec + BOOTROM_PARAM_OFF_LOAD);
  if (le32(rec) != BOOTROM_PARAM_MAGIC) cpu_halt("boot ROM: no boot-parameter record on the card (wrong magic)");
  uint64_t bytes = uint64_t{count} * BOOTROM_SECTOR;
  if (count == 0 || load < DRAM_BASE || bytes > uint64_t{DRAM_BASE} + DRAM_SIZE - load)
    cpu_halt("boot ROM: the card's boot-parameter record names no program that fits in DRAM");
  if (!sdcard_boot_read(card, first, count, static_cast<uint8_t*>(dram_ptr(load)), &took))
    cpu_halt("boot ROM: the program the card's boot-parameter record names cannot be read");
  cpu_spend(took * 1000);
  cpu_jump(load, 0, 0, 0);
}

// The mask ROM's loader: the pages of block 0 that make up the first 2 KB, each costing the chip's
// read and bus time, then a jump to address 0. A blank or unreadable NAND leaves 0xff there, which
// the CPU takes as an undefined instruction.
void bootrom_entry(uint32_t, uint32_t, uint32_t) {
  if (rct_sys_config_now() & STRAP_CARD_BOOT) boot_from_card();
  memset(g_sram, 0xff, BOOTROM_COPY_BYTES);
  const nand_chip_kind* k = nand_chip_kind_now();
  if (k) {
    std::vector<uint8_t> raw(k->page_size + k->spare_size);
    for (uint32_t page = 0; page * k->page_size < BOOTROM_COPY_BYTES; page++) {
      cpu_spend(uint64_t(k->t_read + k->page_size * k->bus_ns_per_byte) * 1000);
      if (!nand_chip_read(page, raw.data())) break;
      uint32_t n = std::min(k->page_size, BOOTROM_COPY_BYTES - page * k->page_size);
      memcpy(g_sram + page * k->page_size, raw.data(), n);
    }
  }
  cpu_jump(SRAM_BASE, 0, 0, 0);
}

BOARD_PROGRAM(bootrom, bootrom_entry);

}   // namespace

void bootrom_attach() {
  memset(g_sram, 0, sizeof g_sram);
  if (!g_mapped) bus_map(SRAM_BASE, SRAM_SIZE, &g_sram_ops, nullptr, "sram");
  g_mapped = true;
  const nand_chip_kind* k = nand_chip_kind_now();
  uint32_t straps = k && k->page_size == 2048 ? STRAP_PAGE_2K : 0;
  if (board_cfg().boot_from_card) straps |= STRAP_CARD_BOOT;
  if (board_cfg().lens_motor_kind) straps |= LENS_MOTOR_STRAP;
  if (board_cfg().stabiliser == BOARD_STAB_DIS) straps |= BOARD_STAB_STRAP;
  straps |= board_id_straps(board_cfg().board_id);
  if (board_cfg().stabiliser == BOARD_STAB_EIS) straps |= BOARD_STAB_STRAP | BOARD_GYRO_STRAP;
  rct_set_sys_config(straps);
}

uint8_t* sram_ptr(uint32_t addr, uint32_t len) {
  if (addr >= SRAM_SIZE || len > SRAM_SIZE - addr) return nullptr;
  return g_sram + addr;
}

// The chip's on-chip RAM at address 0 and its boot ROM. At power-on the ROM copies the first 2 KB of
// NAND block 0 (one 2 KB page, or four 512-byte pages) into the on-chip RAM and enters the program
// whose stub lies at address 0; the bootstrap reads its own constants from there. The straps of the
// system-configuration register carry the fitted NAND's page size (bit 5: 2048-byte pages).
// A board strapped to boot from the card (bit 11) instead reads sector 1 of the card in the socket:
// the boot-parameter record there names the first sector and the count of the program to load, and
// its load address in DRAM, where the ROM enters it.
#pragma once

#include <cstdint>

constexpr uint32_t SRAM_BASE = 0x00000000u;
constexpr uint32_t SRAM_SIZE = 0x1000u;
constexpr uint32_t BOOTROM_COPY_BYTES = 2048;
constexpr uint32_t STRAP_PAGE_2K = 1u << 5;
constexpr uint32_t STRAP_CARD_BOOT = 1u << 11;
constexpr uint32_t BOOTROM_SECTOR = 512;
constexpr uint32_t BOOTROM_PARAM_SECTOR = 1;
constexpr uint32_t BOOTROM_PARAM_MAGIC = 0x90abc314u;
constexpr uint32_t BOOTROM_PARAM_OFF_FIRST = 0x70, BOOTROM_PARAM_OFF_COUNT = 0x74, BOOTROM_PARAM_OFF_LOAD = 0x78;

// Maps the on-chip RAM (cleared) and sets the straps from the NAND fitted; after the NAND's attach.
void bootrom_attach();
// The name under which the boot ROM is registered: board_power_on(BOOTROM_PROGRAM, 0, 0, 0).
constexpr const char* BOOTROM_PROGRAM = "bootrom";
// Host pointer to len bytes of the on-chip RAM at addr, or null when they are not all inside it.
uint8_t* sram_ptr(uint32_t addr, uint32_t len);

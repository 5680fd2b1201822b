// The boot-media classes: what the clock controller's boot-source straps say the chip boots from, as
// every program of the system classifies them (the bootstrap, the boot loader, the flash programmer
// and the main program's programming). Any sector-media bit wins over the flash bits.
//
// The straps give a card boot as 0x4 (strap bit 11): the boot ROM then reads the boot-parameter
// sector of the card in the socket and starts the program it names, and the bootstrap is not on the
// boot medium at all (the programmers refuse to place it: no writer for that strap exists). No strap
// gives a bit of 0x1f0; the class still takes them, as the flags' readers do.
#pragma once

#include <cstdint>

constexpr uint32_t BOOT_MEDIA_NAND = 0x1;
constexpr uint32_t BOOT_MEDIA_NOR = 0x2;         // not supported by any program
constexpr uint32_t BOOT_MEDIA_PROM = 0x4;        // boot from the card: the bootstrap is on no flash
constexpr uint32_t BOOT_MEDIA_SM_MASK = 0x1f0;   // a card or an embedded MMC
constexpr uint32_t BOOT_MEDIA_OPTION = 0x8000;

enum boot_medium { BOOT_MEDIUM_NONE = 0, BOOT_MEDIUM_NAND = 1, BOOT_MEDIUM_NOR = 2, BOOT_MEDIUM_SM = 3 };

constexpr boot_medium boot_medium_of(uint32_t flags) {
  if (flags & (BOOT_MEDIA_SM_MASK | BOOT_MEDIA_PROM)) return BOOT_MEDIUM_SM;
  if (flags & BOOT_MEDIA_NAND) return BOOT_MEDIUM_NAND;
  return BOOT_MEDIUM_NONE;
}

// The straps of the system-configuration register (clock controller +0x34) the flags come from.
constexpr uint32_t STRAP_OTHER_FLASH = 1u << 0;   // NOR instead of NAND
constexpr uint32_t STRAP_PAGE_2K = 1u << 5;       // the NAND has 2048-byte pages
constexpr uint32_t STRAP_OPTION = 1u << 8;
constexpr uint32_t STRAP_FLASH = 1u << 10;
constexpr uint32_t STRAP_PROM = 1u << 11;   // boot from the card in the socket
constexpr uint32_t STRAP_BOOT_OPTION = 1u << 15;

// The flash bit comes with strap bit 10, or when neither bit 10 nor bit 11 is set: a card boot (bit
// 11 alone) reports 0x4 only.
constexpr uint32_t boot_media_from_straps(uint32_t cfg) {
  uint32_t flash = (cfg & STRAP_OTHER_FLASH) ? BOOT_MEDIA_NOR : BOOT_MEDIA_NAND;
  uint32_t flags = (cfg & STRAP_FLASH) || !(cfg & STRAP_PROM) ? flash : 0;
  if (cfg & STRAP_PROM) flags |= BOOT_MEDIA_PROM;
  if (cfg & STRAP_OPTION) flags |= BOOT_MEDIA_OPTION;
  return flags;
}

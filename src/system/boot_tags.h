// The ARM boot tag list as the boot loader hands it to the main program: 32-bit little-endian words,
// each tag a header {size in words, tag} followed by its data. Also used by the board runner and the
// tests to put a list into DRAM before powering the main program on.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t ATAG_NONE = 0x00000000u;
constexpr uint32_t ATAG_CORE = 0x54410001u;
constexpr uint32_t ATAG_MEM = 0x54410002u;
constexpr uint32_t ATAG_VIDEOTEXT = 0x54410003u;
constexpr uint32_t ATAG_RAMDISK = 0x54410004u;
constexpr uint32_t ATAG_INITRD = 0x54410005u;
constexpr uint32_t ATAG_SERIAL = 0x54410006u;
constexpr uint32_t ATAG_REVISION = 0x54410007u;
constexpr uint32_t ATAG_VIDEOLFB = 0x54410008u;
constexpr uint32_t ATAG_CMDLINE = 0x54410009u;
constexpr uint32_t ATAG_INITRD2 = 0x54420005u;
constexpr uint32_t ATAG_ACORN = 0x41000101u;
constexpr uint32_t ATAG_MEMCLK = 0x41000402u;

// Where the boot loader of this system leaves the list, and the machine number it passes.
constexpr uint32_t BOOT_TAGS_ADDR = 0xc0000100u;
constexpr uint32_t BOOT_MACHINE_NUMBER = 0x00000d0cu;

// Writes ATAG_CORE, ATAG_MEM (the 128 MB of DRAM), ATAG_CMDLINE with 'cmdline' (left out when it is
// null or empty) and ATAG_NONE at physical address 'addr' in DRAM, as the boot loader writes them:
// the command-line tag holds the line with its terminator padded to whole words (size 2 + (length +
// 4) / 4), and lines of 1024 characters or more are not written. Returns the bytes written; 0 when the list would not
// fit in DRAM.
size_t boot_tags_write(uint32_t addr, const char* cmdline);

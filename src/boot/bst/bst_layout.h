// The bootstrap image's layout, shared by the bootstrap and the package builder: the first half runs
// where the boot ROM put it (on-chip RAM at 0) and copies the second half, which starts with a program
// stub of its own, to DRAM. The words at 0x28-0x30 are what the first half reads to do so.
#pragma once

#include <cstdint>

namespace bst_layout {

constexpr uint32_t OFF_SECOND_START = 0x28;   // u32: where the second half starts in the image
constexpr uint32_t OFF_SECOND_END = 0x2c;     // u32: its end (the image's length)
constexpr uint32_t OFF_SECOND_ADDR = 0x30;    // u32: the DRAM address it is copied to and runs at
constexpr uint32_t OFF_HOOK = 0x3c0;          // u32: a function called before the PLL set-up, 0 for none
constexpr uint32_t SECOND_START = 0x3c4;
constexpr uint32_t SECOND_END = 0x72c;
constexpr uint32_t SECOND_ADDR = 0xc7f00000u;
constexpr const char* FIRST_PROGRAM = "bst";
constexpr const char* SECOND_PROGRAM = "bst_dram";

}   // namespace bst_layout

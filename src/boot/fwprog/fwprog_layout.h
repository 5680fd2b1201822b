// What the host that loads the flash programmer and the package builder need to know of it: where the
// package goes, where its index is named, and the result record the programmer leaves.
#pragma once

#include <cstdint>

namespace boot {

constexpr uint32_t FWPROG_LOAD_ADDR = 0xc0100000u;
// The programmer's image carries, right after its program stub, the offset of the package index:
// the builder writes it there when it places the index, as a linker would.
constexpr uint32_t FWPROG_OFF_INDEX = 0x24;
constexpr uint32_t FWPROG_HEADER_SIZE = 0x28;
// Nine words: the report words of BST, BLD, PBA, PRI, BAK, RMD, ROM, DSP, then the magic.
constexpr uint32_t FWPROG_RESULT_ADDR = 0xc00a0000u;
constexpr uint32_t FWPROG_RESULT_SIZE = 36;
constexpr uint32_t FWPROG_RESULT_MAGIC = 0xb0329ac3u;

}   // namespace boot

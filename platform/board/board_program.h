// The programs linked into the runner (io.h registers them) and the stub a program image carries.
#pragma once

#include <cstdint>

#include "io.h"

// A program stub in DRAM names one; cpu_jump enters it.
board_program_entry board_find_program(const char* name);
// The stub a program image carries at its load address.
struct program_stub {
  uint32_t magic;   // PROGRAM_STUB_MAGIC
  char name[24];    // NUL-terminated program name
  uint32_t build_id;
  uint32_t check;   // ~(sum of the words above)
};
constexpr uint32_t PROGRAM_STUB_MAGIC = 0x42545350u;   // "PSTB"
void program_stub_make(program_stub* stub, const char* name, uint32_t build_id);
bool program_stub_valid(const program_stub* stub);

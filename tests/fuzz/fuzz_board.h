// For the readers behind the drivers: a board with its chip models and the firmware's drivers, booted
// once for the run, with the build's partition layout from its firmware file (FW_DIR) applied to the
// NAND the drivers identified. Each input then runs as a job of fuzz_task.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "drv_harness.h"
#include "fuzz_drv.h"
#include "fuzz_task.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/storage/storage_start.h"
#include "src/system/memmap.h"

namespace fuzz_board {

// The build's firmware file header; the memory map, pools, drivers and flash unit started as the main
// program starts them, and the file's layout applied. Runs in the job task.
inline std::vector<uint8_t> start_drivers() {
  mem_map_init();
  mem_pools_init();
  drivers_init();
  fio_init();
  std::vector<uint8_t> fw(fwfmt::FILE_HDR_SIZE);
  FILE* f = fopen(FW_DIR "/firmware.bin", "rb");
  if (!f || fread(fw.data(), 1, fw.size(), f) != fw.size()) __builtin_trap();
  fclose(f);
  if (fw_file_apply_layout(fw.data()) != 0) __builtin_trap();
  return fw;
}

// Boots the board at the first input; setup runs in the job task before the first job.
using fuzz_drv::boot_once;

}   // namespace fuzz_board

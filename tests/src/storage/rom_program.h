// The ROM file system of a firmware file, programmed into the NAND model as the camera's updater
// programs it: for tests whose code reads drive z: (sounds, silent audio frames, pictures).
#pragma once

#include <cstdint>
#include <vector>

// In a task of a booted board with the flash unit up: applies the file's partition layout, programs
// its ROM image and starts the ROM file system. 0, or the first step's failure.
int rom_program_from_firmware(const std::vector<uint8_t>& firmware);

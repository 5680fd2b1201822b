// The flash-I/O unit's NAND flash controller (register page 0x60001000, data port 0x60000000) and the
// selection of the unit's pins between the NAND and the SD host.
//
// Commands: a write of the command register (0x124) runs reset (2), read ID (10), read status (12),
// block erase (9) and copy-back (7, destination page address in 0x148, on the same chip, any plane)
// on the chip that the byte address selects; the address is (command-control bits 28-31) << 32 | (the written word
// without its low four bits, which hold the code). A data command starts on a write of the DMA control (0x080) with bit
// 31 and the NAND device (bits 28-29 = 0): the length in bits 0-22, bit 30 memory-to-flash, the byte address from 0x084
// and the command control's bits 28-31. A data command may span many pages: main areas of consecutive pages (from the
// address's column on in the first) or, with the area select (command control bits 26-27) at 11, their spare areas (the
// column is then the offset in the first spare). The words move through the data port with DMA channel 0, paced page by
// page.
//
// ECC (command control bits 18-19 for reads, 16-17 for programs): bit value 2 works on main data, 1 on
// spare data. Programming main data writes for every 512 bytes a 3-byte Hamming code (every parity bit
// stored inverted, so erased data has FF FF FF) into the spare: bytes 6-8 with 512-byte pages, bytes
// 8-10 of the sector's 16-byte section with 2 KB pages. Programming spare data writes a 2-byte code of
// spare bytes 0-2 at 9-10 (512-byte pages) or of section bytes 2-4 at section bytes 11-12 (2 KB pages).
// Reads check the same codes: a single wrong bit per 512 bytes (or per 3-byte field) is corrected, more
// is reported as uncorrectable in the DMA status; the data are delivered either way.
//
// Status and interrupts:
// - Command done (line 16, level): set when a command or a data command ends. It shows as bit 0 of the
//   flash-I/O interrupt status (0x004) and of the NAND interrupt status (0x150); writing 1 to bit 0 of
//   0x004, or a value with bit 0 clear to 0x150, clears it, and the line falls. 0x004 bits 1-2 belong to
//   the unit's other devices (write 1 to clear; this board has none to set them).
// - DMA done (line 17, level): at the end of a data command the DMA status (0x08C) gets bit 24 (done),
//   with bit 26 when a read found an uncorrectable error, or bit 27 alone when the request could not run
//   (beyond the device, a chip that does not answer, a bad length). Writing bits back clears them; the
//   line is high while any of bits 24-27 is set. Bit 25 is never set: a failed page program shows in the
//   chip status, as the status register holds the status of the request's last page.
// - Status (0x140): the chip's status byte (bit 0 fail, bit 6 ready, bit 7 not write-protected), as the
//   last read-status command read it, or as the controller read it by itself after a program, erase or
//   copy-back; it shows busy while such an operation runs.
// - ID (0x144): the ID word of the last read-ID command (0 when no chip answered).
// - The command-control and DMA-control registers read back as written, with DMA-control bit 31 set
//   only while a data command runs.
//
// Chip enables: chip 0 is always enabled; chips 1-3 answer only while bit 2 of the system register at
// 0x6000B04C is set and GPIO 47, 52 and 53 respectively are given to their hardware function. GPIO 39
// is the chips' write-protect input: while it is low, programs and erases fail.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr uint32_t NANDC_BASE = 0x60001000u;
constexpr uint32_t NANDC_PAGE_SIZE = 0x1000u;
constexpr uint32_t NANDC_DATA_PORT = 0x60000000u;
constexpr uint32_t NANDC_SYSREG = 0x6000B04Cu;
constexpr int NANDC_CMD_LINE = 16;
constexpr int NANDC_DMA_LINE = 17;
constexpr int NANDC_WP_GPIO = 39;
constexpr int NANDC_CE_GPIO[3] = {47, 52, 53};
constexpr uint32_t NANDC_SYSREG_CE = 1u << 2;

// Maps the page, the system register and the data port (attach the DMA model first), and fits the
// NAND of the board directory (nand_chip_open). Keeps the state of an earlier attach out.
void nandc_attach();

// What the SD host sees of the pin selection: the flash-I/O control word (bit 0 routes the pins to
// the second device) and the DMA-control word (bits 28-29: the device the pins serve; 3 = SD).
uint32_t nandc_fio_ctrl();
// The system word at 0x6000B04C as written (its bit 0 is the host port's run bit).
uint32_t nandc_sysreg();
uint32_t nandc_fio_dma_ctrl();

// Test interface.
bool nandc_cmd_line();
bool nandc_dma_line();
bool nandc_busy();
struct nandc_counters {
  uint64_t commands = 0;        // commands and data commands run
  uint64_t refused = 0;         // written while another ran, or with an unknown code
  uint64_t corrected = 0;       // sectors or spare fields a read corrected
  uint64_t uncorrectable = 0;   // sectors or spare fields a read could not
  uint64_t bad_requests = 0;    // data commands ended with bit 27
};
nandc_counters nandc_stats();

// The NAND flash fitted on the board: one to four chips of one kind, each on its own chip enable, as
// the flash controller (soc/nandc) reaches them. A chip holds pages of main and spare bytes; program
// only clears bits (the new bytes are ANDed in), erase sets a whole block back to 0xFF. The chips'
// status byte, their ID word and the times of their array operations are here; the controller adds
// the bus transfer, the ECC and the DMA.
//
// Storage costs nothing until written: the main and spare areas are mapped from sparse files of the
// board directory ("nand.main", "nand.spare"), or from lazily backed anonymous memory on a board without
// a directory. The files hold every byte inverted, so that a hole reads as an erased 0xFF; they are
// shared mappings, so what was programmed is on the file as soon as the program ends, and a reset, a
// watchdog reboot or the next run on the same directory sees it. "nand.cfg" names the chip kind
// ("chip = <name>") and may list factory-bad blocks ("factory_bad = <block> ...") that a new NAND is
// made with; a board directory without it gets the default kind, written there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim.h"

struct nand_chip_kind {
  const char* name;
  uint32_t id;   // maker << 24 | device << 16 | third << 8 | fourth, as the ID register holds it
  uint32_t page_size, spare_size, pages_per_block, blocks_per_chip;
  uint32_t chips;   // chip enables the package carries (1, 2 or 4)
  sim_time_t t_read, t_prog, t_erase;
  sim_time_t bus_ns_per_byte;   // one byte across the chip's 8-bit bus
};

// The kinds the board can carry. The default is the first.
constexpr const char* NAND_DEFAULT_CHIP = "HY27UF082G2B";
const nand_chip_kind* nand_chip_find_kind(std::string_view name);
const nand_chip_kind* nand_chip_kind_at(int index);   // null past the last

constexpr const char* NAND_BOARD_CONFIG = "nand.cfg";
constexpr const char* NAND_BOARD_MAIN = "nand.main";
constexpr const char* NAND_BOARD_SPARE = "nand.spare";

// Status byte of a chip (the read-status answer).
constexpr uint8_t NAND_STATUS_FAIL = 1u << 0;
constexpr uint8_t NAND_STATUS_READY = 1u << 6;
constexpr uint8_t NAND_STATUS_ARRAY_READY = 1u << 5;
constexpr uint8_t NAND_STATUS_NOT_PROTECTED = 1u << 7;

// Fits the NAND: the kind named by the board directory's configuration (or by nand_chip_choose, for a
// board without one), its storage mapped. An earlier NAND is closed first. False with a reason when the
// configuration names no known kind or the storage cannot be had; the board then has no NAND.
bool nand_chip_open(const std::string& dir, std::string* error);
// Unmaps the storage (everything programmed is already on the files).
void nand_chip_close();
// The kind a board without a directory (or a directory without a configuration) gets; call before the
// board is created. Null or an unknown name goes back to the default.
bool nand_chip_choose(const char* name);

const nand_chip_kind* nand_chip_kind_now();   // null when no NAND is fitted
uint64_t nand_chip_pages();                   // all chips
uint64_t nand_chip_blocks();

// Array operations on absolute page and block numbers (chip = page / pages per chip). Read gives the
// raw main and spare bytes, with any injected bit flips; program ANDs a full page image (main then
// spare; 0xFF where nothing is to be programmed) in; both return false past the end. Program and erase
// give false for a failing block or with write protection asserted, leaving the array as it was.
bool nand_chip_read(uint64_t page, uint8_t* page_and_spare);
bool nand_chip_program(uint64_t page, const uint8_t* page_and_spare, bool write_protect);
bool nand_chip_erase(uint64_t block, bool write_protect);

// ---- Test interface ----
// Marks a block bad as the factory does: 0x00 in the marker byte of pages 0 and 1 (spare byte 0 with a
// 64-byte spare, byte 5 with a 16-byte one).
void nand_chip_factory_bad(uint64_t block);
// From now on program (and/or erase) of the block fails with the status fail bit.
void nand_chip_fail_block(uint64_t block, bool program, bool erase);
// The bit at 'byte' of the page's main-then-spare bytes reads flipped for the next 'reads' reads of the
// page. Two flips in one 512-byte sector make it uncorrectable for the controller's ECC.
void nand_chip_flip(uint64_t page, uint32_t byte, int bit, uint32_t reads);
// Raw access to a page's main and spare bytes, as they are in the array (no flips, no AND).
bool nand_chip_peek(uint64_t page, uint8_t* main, uint8_t* spare);
bool nand_chip_poke(uint64_t page, const uint8_t* main, const uint8_t* spare);

// Faults by operation count: the n-th page program, block erase or page read from now on (1: the
// next one), each kind counted on its own (a copy-back is a read and a program). A program or erase
// fault fails that operation with the status fail bit, leaving the array as it was; `for_good` makes
// its block fail every operation of that kind after it too, as a worn-out block does. A read fault flips
// `bits` (1 or 2) bits of the page's main byte `byte` (modulo the page size) for that read and the
// `reads` - 1 reads of the page after it: one bit the controller's ECC corrects, two in one sector it
// cannot.
enum nand_chip_op : uint8_t { NAND_CHIP_PROGRAM, NAND_CHIP_ERASE, NAND_CHIP_READ };
struct nand_chip_fault {
  nand_chip_op op = NAND_CHIP_PROGRAM;
  uint64_t nth = 1;
  bool for_good = false;
  uint32_t byte = 0;
  int bits = 1;
  uint32_t reads = 1;
};
void nand_chip_schedule_fault(const nand_chip_fault& fault);
// Forgets every fault: the scheduled ones, failing blocks and bit flips (not a pending power cut).
void nand_chip_clear_faults();

struct nand_chip_counters {
  uint64_t page_reads = 0;
  uint64_t page_programs = 0;
  uint64_t block_erases = 0;
  uint64_t failed_programs = 0;
  uint64_t failed_erases = 0;
};
nand_chip_counters nand_chip_stats();
// The blocks a program or an erase reached since the last call (whether it succeeded or failed), each
// once and in block order: where a run's writes went.
std::vector<uint64_t> nand_chip_take_written_blocks();
// Power is lost during the n-th program or erase from now on (0: no cut): that operation leaves the
// first half of its page programmed (or of its block's pages erased) and fails, and the chip answers
// nothing until the board runs again. With stop_board the board run ends there too.
void nand_chip_cut_power_after_ops(uint64_t n, bool stop_board);
bool nand_chip_power_cut();
// The event-script verb "nand_cut <n>" arms the cut.
void nand_chip_register_verbs();

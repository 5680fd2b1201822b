// The NAND driver's own records: the host (the controller is a single resource, one static instance),
// the request record that the host operations fill for the request layer, the NAND lock with its
// bounce page, the part table and the controller timing. For the driver's files, its tests and the
// NAND test commands; the rest of the system uses nand.h.
#pragma once

#include <array>
#include <cstdint>

#include "kernel.h"
#include "src/storage/nand/nand.h"

// Request kinds.
enum : uint32_t { NAND_REQ_NAND = 0, NAND_REQ_NOR = 1 };

// Controller command codes.
enum : uint32_t {
  NAND_CMD_RESET = 2,
  NAND_CMD_COPYBACK = 7,
  NAND_CMD_ERASE = 9,
  NAND_CMD_READ_ID = 10,
  NAND_CMD_READ_STATUS = 12,
  NAND_CMD_READ = 14,
  NAND_CMD_PROGRAM = 15,
};

// The NAND status byte.
constexpr uint32_t NAND_STATUS_BIT_FAIL = 1u << 0;
constexpr uint32_t NAND_STATUS_BIT_READY = 1u << 6;

// Host-operation results beyond 0 and -1: the DMA status says the ECC could not correct (-2) or the
// program failed (-3).
constexpr int NAND_HOST_ECC_ER = -2;
constexpr int NAND_HOST_PROG_ER = -3;

// A read that stays uncorrectable is tried this many times in all.
constexpr int NAND_READ_ATTEMPTS = 4;

struct nand_req {
  uint32_t kind;
  uint32_t cmd;
  nand_host* host;
  nand_dev* dev;
  uint32_t nor_arg[3];
  uint32_t addr_hi;   // byte-address bits 32-35
  uint32_t addr_lo;
  uint32_t copy_dst;   // copy-back destination (command 7)
  uint8_t* buf;
  uint32_t len;
  int area;
  int ecc;
  uint32_t* result;   // ID or status word
  uint32_t dma_status;
};

struct nand_host {
  uint32_t retried_reads;   // page reads that needed a retry
  uint32_t max_retries;     // the largest retry count seen
  ID flag;                  // bit 0 command done, bit 1 DMA done
  nand_dev dev;
  nand_req req;
};

// The NAND lock: serialises the block API's multi-step operations and owns the bounce page of the
// sector and partial-page operations.
constexpr uint32_t NAND_LOCK_PAGE = 2048;
struct nand_lock {
  ID mtx;
  uint8_t enabled;   // set when the bounce page was obtained
  uint8_t* page;
  void* raw;
};
nand_lock* nand_get_lock();
// Created by identification once a chip is known.
int nand_lock_create();

// The request layer: one command, the caller holding the flash-I/O unit. 0, -1, -2 or -3.
int nand_quv_request(nand_req* req);
int nor_quv_request(nand_req* req);
// The NOR device's present flag: this build never sets up a NOR device.
int nor_media_present();

// Where the controller's check bytes lie in a page's spare, for the 512 bytes of main data of one sector.
struct nand_spare_pos {
  uint32_t main_code;    // 3 bytes: the inverted 512-byte code
  uint32_t field;        // 3 bytes covered by the field code
  uint32_t field_code;   // 2 bytes
};
nand_spare_pos nand_spare_pos_of(const nand_dev* d, uint32_t sector);
// Whether every 512 bytes of a page's main data agree with the check bytes that its spare holds.
bool nand_main_codes_match(const nand_dev* d, const uint8_t* spare, const uint8_t* data);

constexpr int NAND_TIMING_VALUES = 23;

// Controller timing: chip timing values in nanoseconds, converted to core-clock cycles.
uint32_t nand_ns_to_cycles(int minus_one, uint32_t ns, uint32_t core_hz);
void nand_pack_timing(const uint8_t ns[NAND_TIMING_VALUES], uint32_t core_hz, uint32_t words[6]);

// One row of the built-in part table.
struct nand_part_row {
  const char* name;
  uint32_t one;     // 1 in every row
  uint32_t chips;   // chip enables the row describes
  uint32_t control;
  uint32_t flag;
  uint8_t id[4];   // maker, device, third, fourth
  uint32_t page_size, spare_size, page_spare_size;
  uint32_t pages_per_block;
  uint32_t blocks_per_plane;
  uint32_t blocks_per_zone;   // blocks per translation zone
  uint32_t blocks_per_chip;
  uint32_t planes_per_chip;
  uint32_t blocks_all, zones_all, planes_all;
  uint32_t copyback_mask, copyback_mode;
  uint32_t column_cycles, row_cycles;
  uint32_t id_length;
  uint32_t bus_width;
  uint32_t capacity_mb;
  uint32_t eight;   // 8 in every row
  uint32_t chip_count;
  std::array<uint8_t, NAND_TIMING_VALUES> timing;
};
constexpr int NAND_PART_ROWS = 41;
extern const nand_part_row nand_part_table[NAND_PART_ROWS + 1];   // null-terminated
extern const nand_part_row nand_builtin_chip;
uint32_t nand_row_id(const nand_part_row& row);

// The microcode loader: task "UCLD" copies the DSP's three microcode images to their fixed DRAM
// addresses, from the DSP partition's image in memory (or on the boot flash) or, when the flash has no
// DSP partition or "ucode=disable" is given, from files on a memory card. The DSP boot waits for it.
#pragma once

#include <cstdint>

#include "kernel.h"

// The 80-byte table at the head of the DSP partition image.
struct ucld_record {
  uint32_t offset, size, crc32, pad;
};
struct ucld_table {
  ucld_record rec[5];
};
static_assert(sizeof(ucld_table) == 80);

constexpr uint32_t UCLD_FIRST_OFFSET = 0x50;
constexpr uint32_t UCLD_DEFAULT_LOAD_ADDR = 0xc34fffb0u;   // 0x50 bytes below the DSP buffer
constexpr uint32_t UCLD_STATUS_TABLE_ERROR = 1;
constexpr uint32_t UCLD_STATUS_LOADED = 0x2;
constexpr uint32_t UCLD_STATUS_STAGE2 = 0x4;
constexpr uint32_t UCLD_STATUS_STAGE3 = 0x10000000u;
constexpr uint32_t UCLD_STATUS_TASK = 0x80000000u;
constexpr FLGPTN UCLD_FLAG_LOADED = 0x1;
constexpr FLGPTN UCLD_FLAG_STAGE2 = 0x2;
constexpr FLGPTN UCLD_FLAG_STAGE3 = 0x4;
constexpr FLGPTN UCLD_FLAG_CARD = 0x1000;
// The card wait of card mode and the waiter's wait.
constexpr TMO UCLD_CARD_WAIT_MS = 10000;
constexpr TMO UCLD_WAIT_MS = 5000;

struct ucld_record_t {
  void* stack;
  void* stack_raw;
  ID task;
  ID flag;
  uint32_t status;
  uint32_t card_mode;
  char card_drive;   // 'a' + slot; 0 none
  uint32_t in_memory;
  uint32_t load_addr;
  ucld_table table;
};
extern ucld_record_t ucld;

void ucld_init();
int wait_load_ucode_done(int stage);
int ucld_poll_ready();
int ucld_release();
void ucld_mark_done(uint32_t stage_bit);
int ucld_set_priority(PRI pri);
int ucld_load_image(int id, uint32_t offset, uint32_t max);
int ucld_copy_from_partition(int id, uint32_t offset, uint32_t max);
void ucld_card_listener(int slot, int event);
// Where the loader finds the partition table's DSP entry and the partition's bytes on the boot flash
// (the partition-table layer's calls by default; a test gives its own).
using ucld_entry_fn = int (*)(uint32_t* flags, uint32_t* load_addr);
using ucld_read_fn = int (*)(uint32_t offset, void* buf, uint32_t len);
void ucld_set_partition_source(ucld_entry_fn entry, ucld_read_fn read);

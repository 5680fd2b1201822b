// Test support for the storage layer: a card-manager slot over an in-memory FAT image, attached to
// the library as drive d: (slot 3), and a way to run a test body as a task on the kernel harness.
#pragma once

#include <string>

#include "fat_image.h"
#include "kernel.h"
#include "src/storage/scardmgr.h"

struct test_card {
  mem_disk disk;
  uint32_t mbr_type = 0x0b;
  bool present = true;
  int locked_writes = 0;
  uint64_t last_locked_write_ms = 0;
};
extern test_card g_card;

// Boots the harness; its first task builds the pools, starts the card manager and the file API, and
// runs body; returns once body has returned (false when it did not within the bound).
bool storage_run(void (*body)(), bool start_card_manager = true, uint64_t bound_ms = 600000);
// Attaches g_card.disk as drive d: and registers slot 3 for it.
void attach_card();
scardmgr_slot* card_slot();

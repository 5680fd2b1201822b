// Storage start-up: the FAT library bound to the kernel with its drive table (a to m), the file API,
// and the flash-I/O unit that the NAND controller and the SD host share.
#pragma once

#include <cstdint>

#include "kernel.h"
#include "platform/fat/prfile2.h"

constexpr int PRF2_DRIVES = 13;   // a to m
constexpr int PRF2_FSI_FLAGS = 14;

// The whole start-up, in its order: card manager (with flusher, storage task, debouncer), library,
// file API, flash-I/O unit with its hosts. The storage test commands are registered after it.
void storage_start_drives();

void prf2_init();
// The fast free-cluster count of the formatter, while it is installed (0 or 1).
int prf2_set_fast_free(int on);
int prf2_get_fast_free();
uint32_t prf2_mixed_volume();
// The FSInfo flag of a drive (0 a .. 13 n): never set in this system.
int scardmgr_get_drive_flag(int drive);

// The null driver of a letter with no medium behind it. This system attaches every drive in one
// table at start-up; a null drive can be detached from the library, and attached again, alone.
PF_DRV_TBL* nullprf_init(int drive);
int nullprf_attach(int drive);
int nullprf_detach(int drive);

// Flash-I/O unit. Devices: 0 NAND, 1-2 the second-device variants, 3 SD slot 0, 4 SD slot 1, 5 none.
void fio_init();
int fio_select(int device, int lock);
void fio_release(int lock);
int fio_slot_reserved(int slot, int flag);
// The kernel mutex that serialises the unit between its devices (0 before fio_init).
ID fio_mutex();
int fio_boot_slot();
int nand_status_to_err(uint32_t dma_status);
uint8_t* fio_bounce_buffer();
void fio_bounce_copy_in(uint8_t* bounce, const uint8_t* source, uint32_t length);
void fio_bounce_copy_out(uint8_t* destination, const uint8_t* bounce, uint32_t length);
// Pin options read at start-up: "cfsd2" (cf 0, sd2 1) and "sdms" (sd 0, ms 1); -1 when not given.
int fio_pin_option_cfsd2();
int fio_pin_option_sdms();

// Storage start-up: brings the storage side up in its fixed order, binds the FAT library to the kernel,
// attaches drives a to m (the SD block driver for d: and l:, the null driver for the letters with no
// medium behind them), and owns the flash-I/O unit whose pins and DMA the NAND controller and the SD
// host share. Every failure here is printed and start-up goes on: a drive whose driver failed simply
// has no medium.
#include "src/storage/storage_start.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "platform/fat/prfile2_kernel.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/soc/rtc.h"
#include "src/storage/fat_format.h"
#include "src/storage/nand/nand.h"
#include "src/storage/ff.h"
#include "src/storage/flprf/flprf.h"
#include "src/storage/fwprog.h"
#include "src/storage/romfs.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sd/sdmmc.h"
#include "src/storage/sd/sdprf.h"
#include "src/storage/sm.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr uint32_t NAND_DMA_ERASE_ERR = 1u << 26, NAND_DMA_PROGRAM_ERR = 1u << 25, NAND_DMA_DONE = 1u << 24;

constexpr uint32_t BOUNCE_ADDR = 0xc0000000u;
constexpr uint32_t BURST = 32;

// The sector-media boot slot: this build boots from NAND, so no card slot is kept for it.
constexpr int SECTOR_MEDIA_BOOT_SLOT = -1;   // a system started from flash

constexpr int DRIVE_A = 0, DRIVE_D = 3, DRIVE_L = 11;
constexpr int SD_DRIVER_SLOT0 = 0, SD_DRIVER_SLOT1 = 2;

// ---- FAT library options ----

uint32_t g_mixed_volume;
uint8_t g_fast_free;
uint8_t g_fsi_flags[PRF2_FSI_FLAGS];
// The formatter's fast free-cluster counter and its cluster-chain zero-fill.
const PF_FREE_COUNT_HOOK g_fast_free_counter = fat_count_free;
const PF_CLUSTER_CLEAR_HOOK g_cluster_clear = fat_zero_chain;

// ---- Kernel binding of the library: its server task is named in the task-name table ----
// The library's server needs only these: it creates one task and one mailbox and never deletes them,
// hands requests over by mailbox and sleep / wake-up in task context, and takes no semaphore, event
// flag or interrupt of its own (the host's C library keeps its own locks).

ER_ID kbind_cre_tsk(const T_CTSK* c, const char* name) {
  ER_ID id = acre_tsk(c);
  if (id > 0 && name) task_set_name(static_cast<ID>(id), name);
  return id;
}
ER kbind_act_tsk(ID id) { return act_tsk(static_cast<ID>(id & 0xffff)); }
ER kbind_get_tid(ID* id) { return get_tid(id); }
ER kbind_slp_tsk() { return slp_tsk(); }
ER kbind_wup_tsk(ID id) { return wup_tsk(static_cast<ID>(id & 0xffff)); }
ER_ID kbind_cre_mbx(const T_CMBX* c) { return acre_mbx(c); }
ER kbind_snd_mbx(ID id, T_MSG* m) { return snd_mbx(static_cast<ID>(id & 0xffff), m); }
ER kbind_rcv_mbx(ID id, T_MSG** m) { return rcv_mbx(static_cast<ID>(id & 0xffff), m); }
const prf2_kernel_binding KBIND = {kbind_cre_tsk, kbind_act_tsk, kbind_get_tid, kbind_slp_tsk,
                                   kbind_wup_tsk, kbind_cre_mbx, kbind_snd_mbx, kbind_rcv_mbx};

// ---- Null driver ----

struct nullprf_record {
  PF_DRV_TBL drv;
  PDM_DISK_TBL disk_tbl;
  PDM_DISK* disk;
  PDM_PARTITION* part;
  PDM_FUNCTBL ops;
  char letter;
  uint8_t attached;
};
nullprf_record g_null[PRF2_DRIVES];

nullprf_record* null_of_disk(PDM_DISK* disk) {
  for (nullprf_record& r : g_null)
    if (r.disk == disk) return &r;
  return nullptr;
}
int null_inserted(PDM_DISK* disk) {
  pdm_media_inserted(disk);
  return 0;
}
int null_ejected(PDM_DISK* disk) {
  pdm_media_ejected(disk);
  if (nullprf_record* r = null_of_disk(disk)) r->attached = 0;
  return 0;
}
int null_ok(PDM_DISK*) { return 0; }
int null_format(PDM_DISK*, const uint8_t*) { return -1; }
int null_read(PDM_DISK*, uint8_t*, uint32_t, uint32_t, uint32_t*) { return -1; }
int null_write(PDM_DISK*, const uint8_t*, uint32_t, uint32_t, uint32_t*) { return -1; }
// No medium: zero sectors, so every mount fails in the library.
int null_info(PDM_DISK*, PDM_DISK_INFO* info) {
  if (info) *info = PDM_DISK_INFO{};
  return 0;
}
const PDM_FUNCTBL NULL_OPS = {null_inserted, null_ejected, null_ok,    null_ok,
                              null_format,   null_read,    null_write, null_info};

int null_attach_disk(PDM_INIT_DISK* init, uint32_t ext) {
  init->p_func = &NULL_OPS;
  init->ui_ext = ext;
  return 0;
}

bool valid_drive(int drive) { return drive >= 0 && drive < PRF2_DRIVES; }

// ---- Flash-I/O state ----

ID g_fio_mutex;
int g_opt_cfsd2 = -1, g_opt_sdms = -1;

// ptb_set repairs the block it is given before writing it; the clock's copy stays as it was.
int rtc_ptb_set(const uint8_t* block) {
  uint8_t copy[fwfmt::PTB_SIZE];
  memcpy(copy, block, sizeof copy);
  return ptb_set(copy);
}

int pin_option(const char* key, const char* zero, const char* one) {
  if (bp_exists(key, zero)) return 0;
  if (bp_exists(key, one)) return 1;
  return -1;
}

// The formatter's call-backs: the fast free-cluster counter (which sets the fast flag) and the
// cluster-chain zero-fill.
void install_format_hooks() {
  if (pf_set_free_count_hook(g_fast_free_counter) == 0) g_fast_free = 1;
  pf_set_cluster_clear_hook(g_cluster_clear);
}

}   // namespace

// ---- Start-up ----

void storage_start_drives() {
  scardmgr_init();
  prf2_init();
  ff_init();
  fio_init();
}

void prf2_init() {
  g_mixed_volume = bp_exists("prf2", "mixedvol") ? 1 : 0;
  g_fast_free = 0;
  install_format_hooks();
  memset(g_fsi_flags, 0, sizeof g_fsi_flags);
  if (pdm_init_diskmanager() < 0) printk("pdm_init_diskmanager failed");
  prf2_set_kernel_binding(&KBIND);
  if (pf_init_prfile2() < 0) printk("pf_init_prfile2 failed");
  static PF_DRV_TBL* table[PRF2_DRIVES + 1];
  for (int d = 0; d < PRF2_DRIVES; d++) {
    if (d == DRIVE_A)
      table[d] = flprf_init();
    else if (d == DRIVE_D)
      table[d] = sdprf_init(SD_DRIVER_SLOT0);
    else if (d == DRIVE_L)
      table[d] = sdprf_init(SD_DRIVER_SLOT1);
    else
      table[d] = nullprf_init(d);
    // A driver that could not open its disk leaves the letter to the null driver.
    if (!table[d] || !table[d]->p_part) table[d] = nullprf_init(d);
  }
  table[PRF2_DRIVES] = nullptr;
  int r = pf_attach(table);
  if (r < 0) printk("pf_attach failed. rval %d", r);
  for (int d = 0; d < PRF2_DRIVES; d++)
    if (table[d] == &g_null[d].drv && r >= 0) g_null[d].attached = 1;
}

int prf2_set_fast_free(int on) {
  if (on) {
    if (pf_set_free_count_hook(g_fast_free_counter) < 0) return -1;
    g_fast_free = 1;
  } else {
    pf_clear_free_count_hook();
    g_fast_free = 0;
  }
  return 0;
}

int prf2_get_fast_free() { return g_fast_free; }
uint32_t prf2_mixed_volume() { return g_mixed_volume; }
int scardmgr_get_drive_flag(int drive) { return drive >= 0 && drive < PRF2_FSI_FLAGS ? g_fsi_flags[drive] : 0; }

PF_DRV_TBL* nullprf_init(int drive) {
  if (!valid_drive(drive)) return nullptr;
  nullprf_record& r = g_null[drive];
  r = nullprf_record{};
  r.ops = NULL_OPS;
  r.letter = static_cast<char>('a' + drive);
  r.disk_tbl = PDM_DISK_TBL{null_attach_disk, static_cast<uint32_t>(drive)};
  if (pdm_open_disk(&r.disk_tbl, &r.disk) < 0) {
    printk("pdm_open_disk failed");
    r.disk = nullptr;
  } else if (pdm_open_partition(r.disk, 0, &r.part) < 0) {
    printk("pdm_open_partition failed");
    r.part = nullptr;
  }
  r.drv = PF_DRV_TBL{r.part, nullptr, 0, 0, nullptr, 0};
  return &r.drv;
}

int nullprf_attach(int drive) {
  if (!valid_drive(drive)) return -1;
  nullprf_record& r = g_null[drive];
  if (r.attached) return 0;
  if (!r.part) {
    printk("nullprf pf_attach failed");
    return -1;
  }
  r.drv.drive = r.letter;
  PF_DRV_TBL* one[2] = {&r.drv, nullptr};
  if (pf_attach(one) < 0) {
    printk("nullprf pf_attach failed");
    return -1;
  }
  r.attached = 1;
  return 0;
}

int nullprf_detach(int drive) {
  if (!valid_drive(drive)) return -1;
  nullprf_record& r = g_null[drive];
  if (!r.attached) return 0;
  if (pf_detach(r.letter) < 0) {
    printk("nullprf pf_detach failed");
    return -1;
  }
  r.attached = 0;
  return 0;
}

// ---- Flash-I/O unit ----

void fio_init() {
  g_opt_cfsd2 = pin_option("cfsd2", "cf", "sd2");
  g_opt_sdms = pin_option("sdms", "sd", "ms");
  rct_reset_flash_io();
  T_CMTX cm = {TA_TPRI, 0};
  ER_ID m = acre_mtx(&cm);
  g_fio_mutex = m > 0 ? static_cast<ID>(m) : 0;
  fio_unit_start();
  nand_host_init();
  sdquv_host_init(0);
  // The sector medium serves only a system started from a card (a negative slot sets nothing up); on
  // the card it started from, the drive then comes up on the storage partition.
  sm_dev_init(fio_boot_slot());
  romfs_register_slot();
  romfs_init();
  // A fresh board's first power-on: the firmware file waits in memory for the programmer.
  fwprog_program_boot_package();
  // The clock's flash mode keeps its offset in the partition table, which only storage can reach.
  static const rtc_ptb_access RTC_PTB = {ptb_get, rtc_ptb_set};
  rtc_set_ptb_access(&RTC_PTB);
}

ID fio_mutex() { return g_fio_mutex; }
int fio_slot_reserved(int, int) { return 0; }
// The card socket when the straps start the system from a card, else no slot.
int fio_boot_slot() { return fwprog_boot_kind() == BOOT_DEV_SM ? SM_SLOT_SD : SECTOR_MEDIA_BOOT_SLOT; }
int fio_pin_option_cfsd2() { return g_opt_cfsd2; }
int fio_pin_option_sdms() { return g_opt_sdms; }

int nand_status_to_err(uint32_t st) {
  if (st & NAND_DMA_ERASE_ERR) return -2;
  if (st & NAND_DMA_PROGRAM_ERR) return -3;
  if (!(st & NAND_DMA_DONE)) return -1;
  return 0;
}

uint8_t* fio_bounce_buffer() { return static_cast<uint8_t*>(dram_ptr(BOUNCE_ADDR)); }

// Whole 32-byte bursts go as words, halfwords or bytes by the alignment of the side that is not
// aligned; any other length is a plain byte copy.
namespace {
void burst_copy(uint8_t* dst, const uint8_t* src, uint32_t length) {
  if (length % BURST != 0) {
    for (uint32_t i = 0; i < length; i++) dst[i] = src[i];
    return;
  }
  uintptr_t misalign = (reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 3;
  size_t unit = misalign == 0 ? 4 : (misalign & 1) == 0 ? 2 : 1;
  for (uint32_t i = 0; i < length; i += static_cast<uint32_t>(unit)) memcpy(dst + i, src + i, unit);
}
}   // namespace

void fio_bounce_copy_in(uint8_t* bounce, const uint8_t* source, uint32_t length) { burst_copy(bounce, source, length); }
void fio_bounce_copy_out(uint8_t* destination, const uint8_t* bounce, uint32_t length) {
  burst_copy(destination, bounce, length);
}

// The card manager: the registry of storage slots (slot n serves drive 'a' + n), the calls through
// which everything above the drivers reaches a medium, and the listeners that hear of card changes.
#pragma once

#include <cstdint>

constexpr int SCARDMGR_SLOTS = 26;
constexpr int SCARDMGR_LISTENERS = 8;
constexpr int SCARDMGR_IOERR_LOG = 5;
constexpr int SCARDMGR_NO_MEDIUM = -99;

// Card-manager events, carried as (slot << 8) | event.
enum : int {
  SCARDMGR_EV_READY = 1,
  SCARDMGR_EV_REMOVED = 2,
  SCARDMGR_EV_SUSPENDED = 3,
  SCARDMGR_EV_RESUMED = 4,
  SCARDMGR_EV_LAYOUT_REJECTED = 6,
};

// Partition types of the status record beyond the MBR type bytes.
constexpr uint32_t SCARDMGR_PART_UDF = 0x8b;
constexpr uint32_t SCARDMGR_PART_ROM = 0x8c;

// What a slot's status operation fills in. flags and busy are the driver's own: bit 0 of flags says
// that the medium can take a file system; busy is non-zero while the driver owns the medium.
struct scardmgr_status {
  uint8_t present;
  uint32_t type;
  uint8_t bus_width;
  uint32_t maker_id;
  uint32_t device_id;
  char name[64];
  uint32_t total_sectors;
  uint16_t sector_size;
  uint8_t write_protect;
  uint32_t mbr_type;
  char speed[16];
  uint32_t flags;
  uint8_t busy;
};

struct scardmgr_ioerr {
  uint32_t time_lo, time_hi;
  int32_t code;
  char text[32];
};

struct scardmgr_iostat_out;

// A storage driver's slot record; the driver owns it and registers it by pointer. Every operation
// may be null.
struct scardmgr_slot {
  char name[64];
  uint32_t ioerr_index;
  scardmgr_ioerr ioerr[SCARDMGR_IOERR_LOG];
  int (*op_reserved1)(uint32_t, uint32_t, uint32_t);
  int (*op_reserved2)(uint32_t, uint32_t, uint32_t);
  int (*read_sectors)(uint8_t* buf, uint32_t first, uint32_t count);
  int (*write_sectors)(const uint8_t* buf, uint32_t first, uint32_t count);
  int (*iostat_ctrl)(int enable);
  int (*iostat_get)(uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_ms, uint32_t* wr_ms, uint32_t* rd_counts,
                    uint32_t* wr_counts);
  int (*locked_write)(const uint8_t* buf, uint32_t first, uint32_t count);
  int (*fsi_cache_ctrl)(int on);
  int (*fsi_cache_state)();
  int (*free_clusters)();
  int (*fsi_flush)(int flag);
  int (*boot_sector)(uint8_t* buf512);
  int (*status)(scardmgr_status* out);
  int (*suspend)(uint32_t key);
  int (*resume)(uint32_t key);
  int (*insert)();
  int (*eject)();
  int (*sync)();
  int (*set_mode)(int mode);
  int (*set_pm)(int value);
  int (*get_pm)();
  int (*op_reserved3)(uint32_t, uint32_t);
  int (*media_unload)();
  int (*media_unlock)();
  int (*format_unit)();
  int (*op_reserved4)(uint32_t, uint32_t, uint32_t);
  int (*finalize)();
};

typedef void (*scardmgr_listener)(int slot, int event);

void scardmgr_init();
int scardmgr_register_slot(int slot, scardmgr_slot* record);
int scardmgr_unregister_slot(int slot);
// The registered record of a valid slot, or null.
scardmgr_slot* scardmgr_get_slot(int slot);

// A registered slot as the drive lists show it: 72 bytes, the drive letter at byte 4, the slot's name
// from byte 5.
struct scardmgr_slot_info {
  uint32_t slot;
  char letter;   // 'A' + slot
  char name[64];
};
static_assert(sizeof(scardmgr_slot_info) == 72);
int scardmgr_get_slot_info(int slot, scardmgr_slot_info* out);
// The registered slots, in slot order: how many there are, and up to 'capacity' of their records.
int scardmgr_count_slots();
int scardmgr_list_slots(scardmgr_slot_info* out, int capacity);

int scardmgr_add_listener(scardmgr_listener fn);
int scardmgr_remove_listener(scardmgr_listener fn);
// Queues (slot << 8) | event for the listeners; never refused (a full queue loses its oldest word).
int scardmgr_post_event(int slot, int event);

int scardmgr_get_status(int slot, scardmgr_status* status);
int scardmgr_read_sectors(int slot, uint8_t* buf, uint32_t first, uint32_t count);
int scardmgr_write_sectors(int slot, const uint8_t* buf, uint32_t first, uint32_t count);
int scardmgr_locked_write(int slot, const uint8_t* buf, uint32_t first, uint32_t count);
int scardmgr_fsi_flush(int slot);
int scardmgr_mount(int slot);
int scardmgr_umount(int slot);
int scardmgr_suspend(int slot);
int scardmgr_resume(int slot);
void scardmgr_set_susp_act(uint32_t key);
uint32_t scardmgr_get_susp_act();

// FSInfo and free space. fsi_cache_set modes: 0 off, 1 on after checking the medium (-1 no medium,
// -3 not FAT32, -2 not a mechanical medium), 2 on without checks, others off; -4 when the driver
// refuses.
int scardmgr_fsi_cache_set(int slot, int mode);
int scardmgr_fsi_cache_get(int slot);
int scardmgr_fsi_sync(int slot);
// Empty clusters: the driver's own count when it keeps one, else the library's (0 without a medium).
int scardmgr_get_dev(int slot);
// Empty clusters counted from the FAT again.
int scardmgr_count_free_clusters(int slot);

struct scardmgr_fs_info {
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint32_t total_sectors;
};
// From the volume boot sector; -2 when it carries no boot signature.
int scardmgr_get_fs_info(int slot, scardmgr_fs_info* out);
// Lets the slot's block driver read the medium's partition table again.
void scardmgr_check_format(int slot);

int scardmgr_log_ioerr(int slot, int code, const char* text);
int scardmgr_get_ioerr(int slot, scardmgr_ioerr* out, int n);
int scardmgr_query_unsupported();

// Operations passed straight to the slot's driver: -1 when the slot has no record or lacks the
// operation, else the operation's result.
int scardmgr_insert(int slot);
int scardmgr_eject(int slot);
int scardmgr_sync(int slot);
int scardmgr_set_mode(int slot, int mode);
int scardmgr_set_pm(int slot, int value);
int scardmgr_get_pm(int slot);
int scardmgr_iostat_ctrl(int slot, int enable);
int scardmgr_iostat_get(int slot, uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_ms, uint32_t* wr_ms,
                        uint32_t* rd_counts, uint32_t* wr_counts);
int scardmgr_media_unload(int slot);
int scardmgr_media_unlock(int slot);
int scardmgr_format_unit(int slot);   // 0 formatted, 1 already formatted
int scardmgr_finalize(int slot);
// Which medium the shared slot serves (0 the first card kind, 1 the second SD slot): the board has
// one medium per slot, so this always fails (-1).
int scardmgr_switch_media(int which);
// The slot of a drive letter: 'a' to 'm' in either case give slots 0 to 12, anything else -1.
int slot_of_drive_letter(int letter);

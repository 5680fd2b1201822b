// The card manager: slot registry, medium calls, mount and unmount over the FAT library, the I/O-error
// log, and the task that tells the listeners of card changes.
#include "src/storage/scardmgr.h"

#include <cstring>

#include "kernel.h"
#include "platform/fat/prfile2.h"
#include "src/storage/flprf/flprf.h"
#include "src/storage/sd/sdprf.h"
#include "src/storage/stk.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

// Drivers register a slot record by index, and callers reach a medium by slot number through the
// function pointers in that record. The record is looked up under slot_mtx; card events travel
// separately, packed into a data queue that scardmgr_task empties into the listener table under
// listener_mtx. Mounting and free-space calls turn the slot into a drive letter for the FAT
// library after asking the driver for the medium's status. scardmgr_init has to run before
// registration, since it clears both tables and creates the queue, the mutexes and the task.
constexpr PRI SCARDMGR_PRI = 99;
constexpr SIZE SCARDMGR_STACK = 1280;
constexpr UINT SCARDMGR_QUEUE = 10;

struct slot_entry {
  int32_t id;   // equals the index while the entry is valid
  scardmgr_slot* record;
  uint32_t spare[4][4];
};

slot_entry slots[SCARDMGR_SLOTS];
scardmgr_listener listeners[SCARDMGR_LISTENERS];
ID queue, slot_mtx, listener_mtx, task;
volatile bool running;
// Handed unchanged to the driver's suspend and resume operations.
uint32_t susp_key;

// Locks only in task context and only when the mutex exists, because a handler may not wait. An id
// of 0 records that nothing was locked, so the destructor does not unlock a mutex it never took.
struct lock_guard {
  ID id;
  explicit lock_guard(ID m) : id(m > 0 && !sns_ctx() ? m : 0) {
    if (id) loc_mtx(id);
  }
  ~lock_guard() {
    if (id) unl_mtx(id);
  }
};

void scardmgr_task(VP_INT) {
  while (running) {
    VP_INT word = 0;
    if (rcv_dtq(queue, &word) != E_OK) continue;
    // Undoes the packing of scardmgr_post_event: 0x0302 is slot 3, event 2.
    int slot = int((word >> 8) & 0xff), event = int(word & 0xff);
    // Held for one round of calls and released before the next wait. Listeners run in this task,
    // so a slow one delays later events as well as adding and removing listeners.
    lock_guard lock(listener_mtx);
    for (scardmgr_listener fn : listeners)
      if (fn) fn(slot, event);
  }
}

// MBR type bytes: 1 is FAT12, 4 and 6 are FAT16, 11 and 12 are FAT32.
bool is_fat_type(uint32_t t) { return t == 1 || t == 4 || t == 6 || t == 11 || t == 12; }
bool is_fat32(uint32_t t) { return t == 11 || t == 12; }

// Status checks shared by mount and unmount: the driver's error, no medium, or a type the library
// does not mount.
int mountable(int slot) {
  scardmgr_status st{};
  int r = scardmgr_get_status(slot, &st);
  if (r < 0) return r;
  if (!st.present) return SCARDMGR_NO_MEDIUM;
  if (!is_fat_type(st.mbr_type)) return -1;
  // Accepted types are all positive, so callers tell a type from an error by its sign.
  return int(st.mbr_type);
}

}   // namespace

void scardmgr_init() {
  printk("Initialize SCM");
  memset(slots, 0, sizeof slots);
  memset(listeners, 0, sizeof listeners);
  // A zeroed entry would make slot 0 look registered, as its id would equal its index; -1 matches
  // no slot.
  for (slot_entry& e : slots) e.id = -1;
  susp_key = 0;
  T_CDTQ cq{TA_TFIFO, SCARDMGR_QUEUE, nullptr};
  queue = acre_dtq(&cq);
  // Priority inheritance lifts a low-priority holder, such as the card task, while a more urgent
  // task waits for the mutex.
  T_CMTX cm{TA_INHERIT, 0};
  slot_mtx = acre_mtx(&cm);
  listener_mtx = acre_mtx(&cm);
  // Set before the task is created: TA_ACT starts it at once, and its loop ends when this is
  // false.
  running = true;
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(scardmgr_task), SCARDMGR_PRI, SCARDMGR_STACK, nullptr};
  task = acre_tsk(&ct);
  if (task > 0) task_set_name(task, "scardmgr_task");
  flusher_init();
  stk_init();
  debou_init();
}

int scardmgr_register_slot(int slot, scardmgr_slot* record) {
  if (slot < 0 || slot >= SCARDMGR_SLOTS || !record) return -1;
  lock_guard lock(slot_mtx);
  slots[slot].id = slot;
  slots[slot].record = record;
  return 0;
}

// Medium calls use the record after slot_mtx is released, so a driver must keep it alive until
// calls already under way have returned.
int scardmgr_unregister_slot(int slot) {
  if (slot < 0 || slot >= SCARDMGR_SLOTS) return -1;
  lock_guard lock(slot_mtx);
  slots[slot].id = -1;
  slots[slot].record = nullptr;
  return 0;
}

scardmgr_slot* scardmgr_get_slot(int slot) {
  if (slot < 0 || slot >= SCARDMGR_SLOTS) return nullptr;
  lock_guard lock(slot_mtx);
  return slots[slot].id == slot ? slots[slot].record : nullptr;
}

int scardmgr_get_slot_info(int slot, scardmgr_slot_info* out) {
  if (slot < 0 || slot >= SCARDMGR_SLOTS || !out) return -1;
  lock_guard lock(slot_mtx);
  const slot_entry& e = slots[slot];
  if (e.id != slot || !e.record) return -1;
  // Clearing first supplies the terminator, since at most 63 name bytes are copied in.
  memset(out, 0, sizeof *out);
  out->slot = static_cast<uint32_t>(slot);
  out->letter = static_cast<char>('A' + slot);
  // The driver's name is its own text: it is cut to the record, always terminated.
  memcpy(out->name, e.record->name, strnlen(e.record->name, sizeof out->name - 1));
  return 0;
}

int scardmgr_count_slots() { return scardmgr_list_slots(nullptr, 0); }

// With three slots registered, a null out gives 3, while a capacity of 2 stores two records and
// gives 2. The mutex is taken per slot, so slots registered or removed meanwhile may or may not
// appear.
int scardmgr_list_slots(scardmgr_slot_info* out, int capacity) {
  int n = 0;
  scardmgr_slot_info info{};
  for (int slot = 0; slot < SCARDMGR_SLOTS; slot++) {
    if (scardmgr_get_slot_info(slot, &info) < 0) continue;
    if (out && n < capacity) out[n] = info;
    n++;
  }
  return out ? (n < capacity ? n : capacity) : n;
}

// Returns the index of the first free entry. Duplicates are not filtered: a function added twice
// is called twice per event and needs two removals.
int scardmgr_add_listener(scardmgr_listener fn) {
  if (!fn) return -1;
  lock_guard lock(listener_mtx);
  for (int i = 0; i < SCARDMGR_LISTENERS; i++)
    if (!listeners[i]) {
      listeners[i] = fn;
      return i;
    }
  return -1;
}

int scardmgr_remove_listener(scardmgr_listener fn) {
  // The task holds this mutex while it calls listeners, so removal from another task waits for the
  // current round to end.
  lock_guard lock(listener_mtx);
  for (scardmgr_listener& l : listeners)
    if (l == fn) {
      l = nullptr;
      return 0;
    }
  return -1;
}

int scardmgr_post_event(int slot, int event) {
  if (queue <= 0) return -1;
  // One byte each for slot and event; slot 11 with event 3 becomes 0x0b03.
  VP_INT word = VP_INT(((uint32_t(slot) & 0xff) << 8) | (uint32_t(event) & 0xff));
  // A forced send does not wait for room, so handlers may post, and so may a listener running in
  // the very task that empties the queue.
  return sns_ctx() ? ifsnd_dtq(queue, word) : fsnd_dtq(queue, word);
}

// ---- medium calls: look up, then call outside the slot mutex ---------------------------------

int scardmgr_get_status(int slot, scardmgr_status* status) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->status || !status) return -1;
  return s->status(status);
}

int scardmgr_read_sectors(int slot, uint8_t* buf, uint32_t first, uint32_t count) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->read_sectors) return -1;
  return s->read_sectors(buf, first, count);
}

int scardmgr_write_sectors(int slot, const uint8_t* buf, uint32_t first, uint32_t count) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->write_sectors) return -1;
  return s->write_sectors(buf, first, count);
}

int scardmgr_locked_write(int slot, const uint8_t* buf, uint32_t first, uint32_t count) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  // Both write operations must be present, although only locked_write is called.
  if (!s || !s->write_sectors || !s->locked_write) return -1;
  return s->locked_write(buf, first, count);
}

int scardmgr_fsi_flush(int slot) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->fsi_flush) return -1;
  return s->fsi_flush(0);   // called from tasks: the flusher's task form
}

void scardmgr_check_format(int slot) {
  // The NAND drive's driver; the SD block driver's ids: host 0 slot 0 (drive d) and host 0 slot 1
  // (drive l).
  if (slot == 0)
    flprf_read_ptable(0);
  else if (slot == 3)
    sdprf_check_format(0);
  else if (slot == 11)
    sdprf_check_format(2);
}

int scardmgr_mount(int slot) {
  // Comes before the status check so that the type is judged after the partition table has been
  // read again.
  scardmgr_check_format(slot);
  int type = mountable(slot);
  if (type < 0) return type;
  char drive = char('a' + slot);
  int r = pf_mount(drive);
  // The FSInfo flag of every drive is 0 in this system: the free count is taken from the FAT.
  if (type == 11 || type == 12)
    if (pf_setupfsi(drive, PF_FSI_RECOUNT) < 0) printk("pf_setupfsi failed");
  return r;
}

int scardmgr_umount(int slot) {
  int type = mountable(slot);
  if (type < 0) return type;
  return pf_unmount(char('a' + slot), 1);
}

int scardmgr_suspend(int slot) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->suspend) return -1;
  int r = s->suspend(susp_key);
  // Listeners hear of a suspend only when the driver returned exactly 0.
  if (r == 0) scardmgr_post_event(slot, SCARDMGR_EV_SUSPENDED);
  return r;
}

int scardmgr_resume(int slot) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->resume) return -1;
  int r = s->resume(susp_key);
  if (r == 0) scardmgr_post_event(slot, SCARDMGR_EV_RESUMED);
  return r;
}

void scardmgr_set_susp_act(uint32_t key) { susp_key = key; }
uint32_t scardmgr_get_susp_act() { return susp_key; }

// ---- FSInfo and free space ----------------------------------------------------------------------

namespace {

constexpr uint32_t MEDIUM_MECHANICAL = 1u << 2;

int cache_ctrl(scardmgr_slot* s, int on) {
  if (!s->fsi_cache_ctrl) return -1;
  // Any driver refusal becomes -4, which keeps it apart from the -1 to -3 of the medium checks.
  return s->fsi_cache_ctrl(on) < 0 ? -4 : 0;
}

// Status checks before the FSInfo cache goes on: a medium, FAT32 on it.
int fat32_medium(int slot) {
  scardmgr_status st{};
  if (scardmgr_get_status(slot, &st) < 0 || !st.present) return -1;
  if (!is_fat32(st.mbr_type)) return -3;
  return 0;
}

}   // namespace

int scardmgr_fsi_cache_set(int slot, int mode) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->fsi_cache_ctrl) return -1;
  if (mode == 1) {
    scardmgr_status st{};
    if (scardmgr_get_status(slot, &st) < 0 || !st.present) return -1;
    if (!is_fat32(st.mbr_type)) return -3;
    if (!(st.type & MEDIUM_MECHANICAL)) return -2;
    return cache_ctrl(s, 1);
  }
  return cache_ctrl(s, mode == 2 ? 1 : 0);
}

int scardmgr_fsi_cache_get(int slot) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->fsi_cache_state) return -1;
  return s->fsi_cache_state();
}

int scardmgr_fsi_sync(int slot) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  scardmgr_status st{};
  int r = scardmgr_get_status(slot, &st);
  if (r < 0) return r;
  bool cache_on = s && s->fsi_cache_state && s->fsi_cache_state() > 0;
  // The driver's cache is off during the library's pass, and is switched on again below only if it
  // was on at entry.
  if (cache_on) cache_ctrl(s, 0);
  if (!is_fat32(st.mbr_type)) return -1;
  char drive = char('a' + slot);
  PF_VOL_CFG cfg{};
  if (pf_get_volume_config(drive, &cfg) < 0) return -1;
  // A larger FAT cache for the one pass that recounts and writes FSInfo back.
  PF_VOL_CFG big = cfg;
  big.flags |= PF_CFG_FAT_CACHE;
  big.fat_cache_size *= 8;
  pf_set_volume_config(drive, &big);
  int fsi = pf_setupfsi(drive, PF_FSI_FLUSH);
  if (fsi >= 0) fsi = pf_setupfsi(drive, PF_FSI_TRACK);
  // cfg still holds the original cache size, so this ends the eightfold enlargement; the FAT cache
  // flag stays set even if it was clear before.
  cfg.flags |= PF_CFG_FAT_CACHE;
  pf_set_volume_config(drive, &cfg);
  // Looked at only after the configuration is back, so a failed pass does not leave the large
  // cache in place.
  if (fsi < 0) {
    printk("pf_setupfsi failed");
    r = -1;
  }
  if (cache_on) {
    // The medium may have changed during the pass, so it is checked again before caching resumes.
    // An error from here replaces the result of the pass.
    int c = fat32_medium(slot);
    if (c == 0) c = cache_ctrl(s, 1);
    if (c < 0) {
      printk("fsi_cache_set failed");
      return c;
    }
  }
  return r < 0 ? r : 0;
}

int scardmgr_get_dev(int slot) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (s && s->free_clusters) {
    int n = s->free_clusters();
    // Only -1 falls through to the library; 0 is a valid count for a full volume.
    if (n != -1) return n;
  }
  scardmgr_status st{};
  if (scardmgr_get_status(slot, &st) < 0) return -1;
  if (!st.present) return 0;
  PF_DEV_INF dev{};
  if (pf_getdev(char('a' + slot), &dev) < 0) return -1;
  return int(dev.ecl);
}

int scardmgr_count_free_clusters(int slot) {
  char drive = char('a' + slot);
  if (pf_setupfsi(drive, PF_FSI_RECOUNT) < 0) {
    printk("pf_setupfsi failed");
    return -1;
  }
  PF_DEV_INF dev{};
  int r = pf_getdev(drive, &dev);
  // Runs before the result of pf_getdev is examined, so the drive leaves recount mode even when
  // that call failed.
  if (pf_setupfsi(drive, PF_FSI_TRACK) < 0) {
    printk("pf_setupfsi failed");
    return -1;
  }
  if (r < 0) {
    printk("pf_getdev failed");
    return -1;
  }
  return int(dev.ecl);
}

int scardmgr_get_fs_info(int slot, scardmgr_fs_info* out) {
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s || !s->boot_sector || !out) return -1;
  uint8_t bs[512] = {};
  int r = s->boot_sector(bs);
  if (r < 0) return r;
  if (bs[510] != 0x55 || bs[511] != 0xaa) return -2;
  // Boot sector fields are little-endian and joined byte by byte, as offset 11 is unaligned: bytes
  // 0x00, 0x02 give 0x0200, or 512.
  out->bytes_per_sector = uint16_t(bs[11] | bs[12] << 8);
  out->sectors_per_cluster = bs[13];
  out->total_sectors = uint32_t(bs[32]) | uint32_t(bs[33]) << 8 | uint32_t(bs[34]) << 16 | uint32_t(bs[35]) << 24;
  // Volumes under 32 MB carry their size in the 16-bit field only.
  if (!out->total_sectors) out->total_sectors = uint32_t(bs[19] | bs[20] << 8);
  return 0;
}

// ---- I/O-error log ---------------------------------------------------------------------------

int scardmgr_log_ioerr(int slot, int code, const char* text) {
  // Looked up before the guard below, because scardmgr_get_slot takes slot_mtx itself.
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s) return -1;
  lock_guard lock(slot_mtx);
  SYSTIM now = 0;
  get_tim(&now);
  // ioerr_index names the next entry to write. The remainder keeps it inside the ring whatever the
  // driver's record held; after entry 4 comes entry 0, overwriting the oldest.
  uint32_t i = s->ioerr_index % SCARDMGR_IOERR_LOG;
  scardmgr_ioerr& e = s->ioerr[i];
  e.time_lo = uint32_t(now);
  e.time_hi = uint32_t(uint64_t(now) >> 32);
  e.code = code;
  memset(e.text, 0, sizeof e.text);
  // Copies at most 31 characters, leaving the last zero byte as terminator; a null text is logged
  // as an empty string.
  if (text) strncpy(e.text, text, sizeof e.text - 1);
  s->ioerr_index = (i + 1) % SCARDMGR_IOERR_LOG;
  return 0;
}

// Copies the newest entry first and returns min(n, SCARDMGR_IOERR_LOG), however many errors were
// really logged.
int scardmgr_get_ioerr(int slot, scardmgr_ioerr* out, int n) {
  if (n <= 0 || !out) return 0;
  scardmgr_slot* s = scardmgr_get_slot(slot);
  if (!s) return 0;
  int count = n < SCARDMGR_IOERR_LOG ? n : SCARDMGR_IOERR_LOG;
  // Locks the CPU only from a task that has not done so already, and remembers it so that a
  // caller's own lock is not released at the end.
  bool lock = !sns_ctx() && !sns_loc() && loc_cpu() == E_OK;
  uint32_t next = s->ioerr_index % SCARDMGR_IOERR_LOG;
  // Walks backwards from the next write position: with next at 2 the order is 1, 0, 4, 3, 2.
  // Adding the ring size keeps the unsigned index from wrapping below zero.
  for (int k = 0; k < count; k++) out[k] = s->ioerr[(next + SCARDMGR_IOERR_LOG - 1 - k) % SCARDMGR_IOERR_LOG];
  if (lock) unl_cpu();
  return count;
}

int scardmgr_query_unsupported() { return -1; }

// Not the full inverse of the letter in scardmgr_slot_info: slot 25 is listed as 'Z', but 'Z'
// gives -1 here.
int slot_of_drive_letter(int letter) {
  if (letter >= 'A' && letter <= 'M') return letter - 'A';
  if (letter >= 'a' && letter <= 'm') return letter - 'a';
  return -1;
}

// The mass-storage drive table: the fourteen drives a host may see, the mount table of those the
// application exports (their order is the host's unit order), the drive operations the stack's
// mass-storage class calls, and the hand-over of each medium between the camera and the host.
#include <cstring>

#include "platform/usb/usbd_msc.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "usb.h"

namespace {

// PRESENT follows the card, HELD follows usb_msc_set_media. The host can use a drive only while
// PRESENT is set and HELD is clear.
constexpr uint32_t STATE_PRESENT = 1u << 0;
constexpr uint32_t STATE_HELD = 1u << 1;
constexpr int ROM_SLOT = 25;

struct usb_msc_drive {
  uint32_t id;
  uint32_t slot;
  uint32_t state;
  uint32_t attributes;
};

struct usb_msc_config {
  uint8_t preset_pending;
  ID sem;
  usb_msc_drive drives[USB_MSC_DRIVES];
  usbd_msc_drive_ops ops;
  uint8_t preset[USB_MSC_DRIVES];
};

// Only the first count entries are valid. The table is locked from usb_msc_start to usb_msc_stop,
// so the units given to the stack and the list walked at the stop stay the same.
struct usb_msc_mount_table {
  uint8_t locked;
  uint8_t count;
  uint32_t initialised;
  uint8_t drives[USB_MSC_DRIVES];
};

// give_back recognises these four by address, so a record may point at them without owning a heap
// block.
const char* const DEFAULT_VENDOR = "QUVO";
const char* const DEFAULT_PRODUCT = "Storage";
const char* const DEFAULT_REVISION = "v1.0";
const char* const DEFAULT_EXTRA = "";

int drive_read(uint32_t drive, uint8_t* buf, uint32_t first, uint32_t count);
int drive_write(uint32_t drive, const uint8_t* buf, uint32_t first, uint32_t count);
int drive_status(uint32_t drive, usbd_msc_medium* medium);
int drive_ready(uint32_t drive);
int drive_lock();
int drive_unlock();

// The preset marks drives 2 and 3, which the first start mounts unless the mount table was cleared
// before it.
usb_msc_config g_cfg = {
    1,
    0,
    {},
    {drive_read, drive_write, drive_status, drive_ready, drive_lock, drive_unlock},
    {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
usb_msc_mount_table g_table;
usb_msc_inquiry g_inquiry[USB_MSC_DRIVES];
bool g_inquiry_set;

// Called by the setters as well as the start, so that a setting made before usb_msc_start finds
// filled records.
void init_defaults() {
  if (g_cfg.drives[0].attributes) return;
  for (uint32_t i = 0; i < USB_MSC_DRIVES; i++) {
    // Drives 0 to 12 use the slot of the same number and drive 13 uses slot 25. Attributes of 2
    // set bit 1 alone.
    g_cfg.drives[i] = {i, i < 13 ? i : static_cast<uint32_t>(ROM_SLOT), 0, 2};
  }
  if (!g_inquiry_set) {
    for (usb_msc_inquiry& q : g_inquiry) q = {DEFAULT_VENDOR, DEFAULT_PRODUCT, DEFAULT_REVISION, DEFAULT_EXTRA};
    g_inquiry_set = true;
  }
}

bool valid_drive(uint32_t drive) { return drive < USB_MSC_DRIVES; }
bool usable(uint32_t drive) {
  if (!valid_drive(drive)) return false;
  uint32_t st = g_cfg.drives[drive].state;
  return (st & STATE_PRESENT) && !(st & STATE_HELD);
}
int slot_of(uint32_t drive) { return static_cast<int>(g_cfg.drives[drive].slot); }

// A status that can't be read counts as no card.
bool card_present(int slot) {
  scardmgr_status st{};
  return scardmgr_get_status(slot, &st) == 0 && st.present != 0;
}

// Checked on each call, since a card may be pulled or the drive held while the host is using it.
int drive_read(uint32_t drive, uint8_t* buf, uint32_t first, uint32_t count) {
  if (!usable(drive)) return -1;
  return scardmgr_read_sectors(slot_of(drive), buf, first, count);
}
int drive_write(uint32_t drive, const uint8_t* buf, uint32_t first, uint32_t count) {
  if (!usable(drive)) return -1;
  return scardmgr_write_sectors(slot_of(drive), buf, first, count);
}
int drive_status(uint32_t drive, usbd_msc_medium* medium) {
  // Cleared before any check, so a failed call leaves zeros and not an earlier medium's size.
  memset(medium, 0, sizeof *medium);
  if (!usable(drive)) return -1;
  scardmgr_status st{};
  if (scardmgr_get_status(slot_of(drive), &st) != 0) return -1;
  medium->sectors = st.total_sectors;
  // A slot that reports no sector size is taken to have 512-byte sectors.
  medium->sector_size = st.sector_size ? st.sector_size : 512;
  medium->write_protect = st.write_protect;
  return 0;
}
int drive_ready(uint32_t drive) { return usable(drive) ? 1 : 0; }
// Without a semaphore, as before the start or after the stop, the lock is passed straight through
// and still reports success.
int drive_lock() {
  if (g_cfg.sem) wai_sem(g_cfg.sem);
  return 0;
}
int drive_unlock() {
  if (g_cfg.sem) sig_sem(g_cfg.sem);
  return 0;
}

// Keeps PRESENT in step with the slot. HELD is left alone, so a card put into a held drive stays
// with the camera until usb_msc_set_media releases it.
void card_listener(int slot, int event) {
  for (usb_msc_drive& d : g_cfg.drives) {
    if (static_cast<int>(d.slot) != slot) continue;
    if (event == SCARDMGR_EV_REMOVED) d.state &= ~STATE_PRESENT;
    if (event == SCARDMGR_EV_READY) {
      d.state |= STATE_PRESENT;
      // The host alone writes to a medium it is offered.
      if (!(d.state & STATE_HELD)) scardmgr_umount(slot);
    }
    // Each slot belongs to one drive, so the first match ends the search.
    return;
  }
}

int listed_at(uint8_t drive) {
  for (int i = 0; i < g_table.count; i++)
    if (g_table.drives[i] == drive) return i;
  return -1;
}

// The attributes are read when usb_msc_start builds the units, so a change made while running
// reaches the host only after a new start.
int set_attr_bit(uint32_t drive, uint32_t bit, uint32_t value) {
  if (!valid_drive(drive)) return -1;
  init_defaults();
  uint32_t& a = g_cfg.drives[drive].attributes;
  a = value ? (a | bit) : (a & ~bit);
  return 0;
}

void give_back(const char* text) {
  if (text && text != DEFAULT_VENDOR && text != DEFAULT_PRODUCT && text != DEFAULT_REVISION && text != DEFAULT_EXTRA)
    rel_mpl(MEM_POOL_CACHED, const_cast<char*>(text));
}

// A failed allocation yields the shared empty text instead of null, so a record's texts can always
// be read, and give_back will not try to free it.
const char* copy_text(const char* text) {
  size_t n = text ? strlen(text) : 0;
  VP blk = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(n + 1), &blk) != E_OK) return DEFAULT_EXTRA;
  memcpy(blk, text ? text : "", n + 1);
  return static_cast<const char*>(blk);
}

}   // namespace

// Accepts a drive only while the table is unlocked, its slot is known and it is not already
// listed. A card need not be present.
int usb_msc_mount_drive(uint8_t drive) {
  init_defaults();
  if (g_table.locked) {
    printk("[msc] mount table is locked...");
    return -1;
  }
  if (g_table.count >= USB_MSC_DRIVES) {
    printk("[msc] mount table is full...");
    return -1;
  }
  scardmgr_slot_info info{};
  if (!valid_drive(drive) || scardmgr_get_slot_info(slot_of(drive), &info) != 0) {
    printk("[msc] drive %d is not valid...", drive);
    return -1;
  }
  if (listed_at(drive) >= 0) {
    printk("[msc] drive %d has mounted...", drive);
    return -1;
  }
  g_table.drives[g_table.count++] = drive;
  return 0;
}

int usb_msc_unmount_drive(uint8_t drive) {
  if (g_table.locked) {
    printk("[msc] mount table is locked...");
    return -1;
  }
  int at = listed_at(drive);
  if (at < 0) {
    printk("[msc] drive %d is not mounted...", drive);
    return -1;
  }
  // The later entries move down, which keeps the host's unit order: removing 2 from 2, 3, 5 leaves
  // 3, 5.
  for (int i = at; i + 1 < g_table.count; i++) g_table.drives[i] = g_table.drives[i + 1];
  g_table.count--;
  return 0;
}

int usb_msc_is_mounted(uint8_t drive) { return listed_at(drive) >= 0 ? 1 : 0; }

int usb_msc_clear_mount_table() {
  if (g_table.locked) {
    printk("[msc] mount table is locked...");
    return -1;
  }
  g_table.count = 0;
  // Clearing also cancels the preset, so an application that clears the table before the first
  // start exports just the drives it then mounts.
  g_cfg.preset_pending = 0;
  return 0;
}
int usb_msc_unmount_all() { return usb_msc_clear_mount_table(); }

int usb_msc_set_attr_bit0(uint32_t drive, uint32_t value) { return set_attr_bit(drive, 1u << 0, value); }
int usb_msc_set_attr_bit1(uint32_t drive, uint32_t value) { return set_attr_bit(drive, 1u << 1, value); }
int usb_msc_set_attr_bit2(uint32_t drive, uint32_t value) { return set_attr_bit(drive, 1u << 2, value); }
int usb_msc_set_unit_flag(uint8_t drive, uint8_t bit, uint8_t value) {
  if (bit > 2) return -1;
  return set_attr_bit(drive, 1u << bit, value);
}

// A nonzero hold takes the medium for the camera, zero offers it to the host. An invalid drive
// returns its own number, which is 14 or more, so callers must test for nonzero and not for a
// negative result.
int usb_msc_set_media(uint8_t drive, int hold) {
  if (!valid_drive(drive)) return drive;
  init_defaults();
  drive_lock();
  usb_msc_drive& d = g_cfg.drives[drive];
  if (hold) {
    // HELD comes first so that the host's reads and writes are already refused when the camera
    // mounts the medium. With no card only the flag changes, and card_listener honours it when one
    // arrives.
    d.state |= STATE_HELD;
    if (d.state & STATE_PRESENT) scardmgr_mount(slot_of(drive));
  } else {
    d.state &= ~STATE_HELD;
    if (d.state & STATE_PRESENT) scardmgr_umount(slot_of(drive));
  }
  drive_unlock();
  return 0;
}

// The old texts are released before the new ones are copied, so no argument may be a text this
// drive already holds.
int usb_msc_set_inquiry4(uint32_t drive, const char* vendor, const char* product, const char* revision,
                         const char* extra) {
  if (drive >= USB_MSC_DRIVES) return -1;
  init_defaults();
  usb_msc_inquiry& q = g_inquiry[drive];
  give_back(q.vendor);
  give_back(q.product);
  give_back(q.revision);
  give_back(q.extra);
  q = {copy_text(vendor), copy_text(product), copy_text(revision), copy_text(extra)};
  return 0;
}

// Expects an array of three text pointers: vendor, product and revision.
int usb_msc_set_inquiry(uint8_t drive, const void* texts) {
  if (drive >= USB_MSC_DRIVES || !texts) return -1;
  init_defaults();
  const char* const* t = static_cast<const char* const*>(texts);
  const char* extra = g_inquiry[drive].extra;
  // The fourth text stays: copy it before the old texts go back to the heap.
  const char* keep = copy_text(extra);
  int r = usb_msc_set_inquiry4(drive, t[0], t[1], t[2], keep);
  // usb_msc_set_inquiry4 made its own copy, so this temporary one goes back.
  give_back(keep);
  return r;
}

// The texts are shared with the table, not copied: they last until the drive's inquiry texts are
// next set.
int usb_msc_get_inquiry(uint32_t drive, usb_msc_inquiry* out) {
  if (drive >= USB_MSC_DRIVES || !out) return -1;
  init_defaults();
  *out = g_inquiry[drive];
  return 0;
}

const usb_msc_inquiry* usb_msc_inquiry_table() {
  init_defaults();
  return g_inquiry;
}

uint32_t usb_msc_get_lun_state(uint32_t drive) { return valid_drive(drive) ? usbd_msc_lun_state(drive) : 0; }
void usb_msc_get_lun_info(uint32_t words[2], uint32_t drive) {
  words[0] = words[1] = 0;
  if (valid_drive(drive)) usbd_msc_lun_info(drive, words);
}
uint32_t usb_msc_get_unit_word(uint32_t drive) { return usb_msc_get_lun_state(drive); }
void usb_msc_get_unit_pair(uint32_t out[2], uint32_t drive) { usb_msc_get_lun_info(out, drive); }

int usb_msc_start() {
  init_defaults();
  // Done once per start, as the stop clears the mark. The states are rebuilt from the cards
  // present now, which also drops any earlier hold.
  if (!g_table.initialised) {
    T_CSEM sem{TA_TFIFO, 1, 1};
    ER_ID id = acre_sem(&sem);
    g_cfg.sem = id > 0 ? id : 0;
    for (usb_msc_drive& d : g_cfg.drives) {
      d.state = 0;
      if (card_present(static_cast<int>(d.slot))) d.state |= STATE_PRESENT;
    }
    scardmgr_add_listener(card_listener);
    g_table.initialised = 1;
  }
  usbd_msc_set_drive_ops(&g_cfg.ops);
  // The preset has to be mounted before the table is locked, since usb_msc_mount_drive refuses a
  // locked table.
  if (g_cfg.preset_pending) {
    for (uint8_t i = 0; i < USB_MSC_DRIVES; i++)
      if (g_cfg.preset[i]) usb_msc_mount_drive(i);
    g_cfg.preset_pending = 0;
  }
  g_table.locked = 1;
  for (int i = 0; i < g_table.count; i++) {
    uint8_t drive = g_table.drives[i];
    scardmgr_slot_info info{};
    usb_msc_inquiry q{};
    if (scardmgr_get_slot_info(slot_of(drive), &info) != 0 || usb_msc_get_inquiry(drive, &q) != 0) {
      printk("[msc] fail to mount %d...", drive);
      continue;
    }
    // The camera lets go of the medium before the unit is offered, so the two never have it
    // mounted together at this point.
    scardmgr_umount(slot_of(drive));
    uint32_t a = g_cfg.drives[drive].attributes;
    // Attribute bits 1 and 2 travel as one two-bit value and bit 0 separately: the default 2 gives
    // 1 and 0, while 6 would give 3 and 0.
    usbd_msc_unit unit{drive, info.name, q.vendor, q.product, q.revision, q.extra, (a >> 1) & 3, a & 1};
    usbd_msc_add_unit(&unit);
  }
  usbd_msc_start();
  return 0;
}

// Each unit is withdrawn from the host before the camera mounts its medium again. The mount table
// itself is kept, so the next start exports the same drives in the same order.
int usb_msc_stop() {
  for (int i = 0; i < g_table.count; i++) {
    uint8_t drive = g_table.drives[i];
    usbd_msc_remove_unit(drive);
    scardmgr_status st{};
    if (scardmgr_get_status(slot_of(drive), &st) == 0 && st.present == 1) scardmgr_mount(slot_of(drive));
  }
  usbd_msc_stop();
  // Unlocked only after the loop and the stack's stop, so the list can't change while it is being
  // walked.
  g_table.locked = 0;
  if (g_table.initialised) {
    scardmgr_remove_listener(card_listener);
    if (g_cfg.sem) del_sem(g_cfg.sem);
    g_cfg.sem = 0;
    g_table.initialised = 0;
  }
  return 0;
}

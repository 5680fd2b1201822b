// Storage cards: which drive the camera records to and whether it may. A card is checked after its
// insertion (presence, partition type, write test, the maker's marker file, a calibration script) in
// the task "card_insert_handler"; removals choose the next drive by priority; the recorder asks for
// readiness before it records.
#include <cstdio>
#include <cstring>

#include "app.h"
#include "app_card.h"
#include "app_services.h"
#include "app_standins.h"
#include "src/app/cal/cal.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_system.h"
#include "src/storage/ff.h"
#include "platform/fat/prfile2.h"
#include "src/storage/scardmgr.h"
#include "src/system/printk.h"

namespace {

// The id is the slot number plus one, so that 0 can mean no card; slot 3 has id 4. The same number
// is kept as the active slot in the status.
struct slot_row {
  int slot;
  uint16_t inserted, pending;   // sys_status bytes
  uint8_t id;
  int priority;
};
constexpr slot_row SLOTS[] = {
    {0, 0x21, 0x51, 1, 1},   {2, 0x22, 0x52, 3, 2}, {3, 0x23, 0x53, 4, 6},  {4, 0x24, 0x54, 5, 4},
    {11, 0x25, 0x55, 12, 3}, {8, 0x27, 0x56, 9, 5}, {9, 0x28, 0x57, 10, 0}, {10, 0x29, 0x58, 11, 0},
};
// Must agree with the priority column of SLOTS, highest first. Slots 9 and 10 have priority 0 and
// are absent, so they are never chosen or probed at the start.
constexpr int BY_PRIORITY[] = {3, 8, 4, 11, 2, 0};

// Bits of a slot's inserted byte. The choice of a card only asks whether the byte is non-zero,
// while IN_WRITE_TESTED saves a second write test until the byte is cleared.
constexpr uint8_t IN_CHECKED = 0x1, IN_PROBED = 0x2, IN_WRITE_TESTED = 0x4;
constexpr uint32_t POST_STATE_CHANGED = 0x1, POST_MARKER = 0x2;
// 32 MiB; a smaller internal drive is not used.
constexpr uint32_t INTERNAL_MIN_BYTES = 0x2000000;
constexpr int CARD_ICON = 483;
constexpr uint32_t WRITE_TEST_BYTES = 0x20000;
constexpr uint32_t READY_MIN_KB = 12288;

// Collected by app_check_card, which clears them on entry, and turned into messages by
// app_post_card_messages.
uint32_t g_post_flags;
// 128 KiB, so it is static and takes no room on the stack of the task that runs the test.
uint8_t g_zero[WRITE_TEST_BYTES];

const slot_row* row_of(int slot) {
  for (const slot_row& r : SLOTS)
    if (r.slot == slot) return &r;
  return nullptr;
}

uint8_t get_u8(uint16_t off) { return app_status_image()[off]; }
void set_u8(uint16_t off, uint8_t v) { app_status_image()[off] = v; }

// The status holds a byte, so the signed cast is needed to read 0xff as -1. Above 0 the value is
// slot + 1; 0 and -1 both mean no usable drive.
int8_t active_slot() { return static_cast<int8_t>(status_get(S_ACTIVE_SLOT)); }
void set_active_slot(int v) { status_set(S_ACTIVE_SLOT, static_cast<uint8_t>(static_cast<int8_t>(v))); }
void set_card_state(int v) { status_set(S_CARD_STATE, static_cast<uint8_t>(static_cast<int8_t>(v))); }

bool usable_code(int32_t code) {
  switch (code) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 11:
    case 12:
    case 14:
    case 15: return true;
    default: return false;
  }
}

// The card-status record: 0, or negative when the card manager cannot read the slot.
int read_status(int slot, scardmgr_status* st) {
  *st = scardmgr_status{};
  return app_device().card_status ? app_device().card_status(slot, st) : -1;
}

int32_t code_of(const scardmgr_status& st) { return static_cast<int32_t>(st.mbr_type); }

// A card the slot's driver has taken in: the socket says a card is there (present byte) and the
// driver has identified it (flag word bit 0). Between the two the partition type still reads 0, which
// is no verdict on the card: its ready event follows.
bool card_in(const scardmgr_status& st) { return st.present == 1 && (st.flags & 1); }

// An empty file counts as absent. The name mode is put back before the result is judged, so no
// path leaves it changed.
bool file_with_bytes(const char* path) {
  FF_STAT s{};
  int was = app_narrow_names_begin();
  int r = ff_fstat(path, &s);
  app_narrow_names_end(was);
  return r == 0 && s.size > 0;
}

// With the preference at 1, slot 0 is made active whatever slot the card is in.
void make_active(int slot) { QMP_system_set_active_slot(pref_get(P_ACTIVE_SLOT_SETUP) == 1 ? 0 : slot); }

}   // namespace

void app_card_listener(int slot, int event) {
  // Slot 3 with event 1 becomes 0x00010301, the form that app_card_event_priority takes apart.
  hmsg_post(0x00010000u | static_cast<uint32_t>(slot) << 8 | static_cast<uint32_t>(event));
}

int app_probe_card_slot(int slot) {
  const slot_row* r = row_of(slot);
  // Clearing the byte also drops the write-test bit, so a probed card is tested afresh.
  if (r) set_u8(r->inserted, 0);
  scardmgr_status st{};
  int result = read_status(slot, &st);
  if (result >= 0 && card_in(st)) {
    if (r) set_u8(r->inserted, IN_PROBED);
    // No drive is active until the posted insertion word has been handled. It has the same form as
    // the listener's event 1, so both ways lead to the same handling.
    set_active_slot(-1);
    hmsg_post(0x00010001u | static_cast<uint32_t>(slot) << 8);
  }
  return result;
}

int app_card_event_priority(uint32_t word) {
  // The mask leaves out the slot byte: 0x00010301 passes and gives slot 3, priority 6. Other
  // messages and unknown slots give 0.
  if ((word & 0xffff00ffu) != 0x00010001u) return 0;
  const slot_row* r = row_of(static_cast<int>(word >> 8 & 0xff));
  return r ? r->priority : 0;
}

// The pointers lead straight into the status image, so writing through them changes the status.
// For an unknown slot both are null and the id is 0.
uint8_t app_get_card_slot_flags(int slot, uint8_t** inserted, uint8_t** pending) {
  const slot_row* r = row_of(slot);
  if (!r) {
    printk("unknown card slot %d", slot);
    if (inserted) *inserted = nullptr;
    if (pending) *pending = nullptr;
    return 0;
  }
  if (inserted) *inserted = app_status_image() + r->inserted;
  if (pending) *pending = app_status_image() + r->pending;
  return r->id;
}

int app_get_pending_card_slot(uint8_t* id) {
  if (id) *id = 0;
  // The first slot with a non-zero byte wins. With cards in slots 4 and 0 the answer is priority 4
  // and id 5; with none, both are 0.
  for (int slot : BY_PRIORITY) {
    const slot_row* r = row_of(slot);
    if (get_u8(r->inserted)) {
      if (id) *id = r->id;
      return r->priority;
    }
  }
  return 0;
}

char app_get_active_drive_letter() {
  int8_t slot = active_slot();
  // Active value 4, which is slot 3, gives 'D'.
  return slot <= 0 ? 0 : static_cast<char>('A' + slot - 1);
}

int app_card_write_test(char letter) {
  char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
  int slot = upper - 'A';
  const slot_row* r = row_of(slot);
  scardmgr_status st{};
  read_status(slot, &st);
  bool protect = st.write_protect != 0;
  // A card already tested skips the file work, but its drive is still set as the root below.
  if (!(r && (get_u8(r->inserted) & IN_WRITE_TESTED))) {
    char drive = static_cast<char>(upper - 'A' + 'a');
    // The device query counts the free clusters: a FAT cache eight times larger makes it quick. The
    // cache size goes back whatever the query answers.
    PF_VOL_CFG cfg{};
    bool cfg_read = pf_get_volume_config(drive, &cfg) >= 0;
    // The larger cache is set, and later undone, only if the old configuration could be read;
    // otherwise there would be nothing to restore.
    if (cfg_read) {
      PF_VOL_CFG big = cfg;
      big.flags |= PF_CFG_FAT_CACHE;
      big.fat_cache_size = cfg.fat_cache_size * 8;
      pf_set_volume_config(drive, &big);
    }
    FF_DEVINF dev{};
    int q = ff_getdev(drive, &dev);
    if (cfg_read) {
      cfg.flags |= PF_CFG_FAT_CACHE;
      pf_set_volume_config(drive, &cfg);
    }
    if (q != 0) {
      printk("drive is not valid");
      return -1;
    }
    char name[8];
    snprintf(name, sizeof name, "%c%s", upper, ":\\.zzz");
    int was = app_narrow_names_begin();
    FF_FILE* f = ff_fopen(name, "w+");
    int result = 0;
    bool skip = false;
    if (!f) {
      int cat = 0, code = 0;
      ff_get_last_error(&cat, &code);
      printk("fopen %s error, %d", name, code);
      // A write-protected card is allowed to refuse the file. It skips the writing and goes on, so
      // that its contents can still be used.
      if (!protect) {
        app_narrow_names_end(was);
        return -1;
      }
      skip = true;
    }
    if (!skip) {
      int64_t n = ff_fwrite(g_zero, 1, WRITE_TEST_BYTES, f);
      if (n != static_cast<int64_t>(WRITE_TEST_BYTES)) {
        int cat = 0, code = 0;
        ff_get_last_error(&cat, &code);
        printk("fwrite fail %d", code);
        uint64_t free_bytes = dev.ecl * uint64_t{dev.spc} * dev.bps;
        // A short write counts as a failure only if there was room for it. With 3 free clusters of
        // 64 sectors of 512 bytes, 98304 bytes are free, less than the 131072 written, so a nearly
        // full card passes.
        if (free_bytes >= WRITE_TEST_BYTES && !protect) result = -2;
      }
      ff_fclose(f);
      if (ff_remove(name) != 0) {
        int cat = 0, code = 0;
        ff_get_last_error(&cat, &code);
        printk("ffremove fail %d", code);
        // A write error of -2 is kept; a failed removal alone gives -1.
        result = result < 0 ? result : -1;
      }
    }
    app_narrow_names_end(was);
    if (result < 0) return result;
  }
  if (r) set_u8(r->inserted, get_u8(r->inserted) | IN_WRITE_TESTED);
  char16_t root[3] = {static_cast<char16_t>(upper), u':', 0};
  int sr = QMP_system_set_root(root);
  if (sr == -1 || sr == -2) {
    printk("*************** Set root Fail **************");
    return -2;
  }
  return 0;
}

int app_check_internal_drive() {
  scardmgr_status st{};
  if (read_status(0, &st) < 0) return -1;
  // The 64-bit product is needed, since sectors times sector size passes 32 bits from 4 GiB on.
  if (uint64_t{st.total_sectors} * st.sector_size < INTERNAL_MIN_BYTES) return -1;
  if (code_of(st) == 0) {
    int was = app_narrow_names_begin();
    ff_format('a', "FAT16,spc=64");
    app_narrow_names_end(was);
    app_standin("app_calc_remain_shots 0");
  }
  return 0;
}

int app_check_card(int slot) {
  g_post_flags = 0;
  const slot_row* r = row_of(slot);
  if (!r) return -6;
  // The card is already in use. This also makes a repeated insertion message for it harmless.
  if (active_slot() == r->id) return -12;
  char letter = static_cast<char>('A' + slot);
  scardmgr_status st{};
  int sr = read_status(slot, &st);
  int32_t code = code_of(st);
  // Code -3 is let through on purpose: it is reported as an invalid format further down.
  if (sr < 0 || (code < 0 && code != -3)) {
    if (active_slot() > 0) return 0;
    QMP_system_set_active_slot(-1);
    set_active_slot(-1);
    if (code == -2) {
      set_card_state(-2);
      printk("INVALID CARD !!!");
      g_post_flags |= POST_STATE_CHANGED;
      return -9;
    }
    return -8;
  }
  if (!card_in(st)) return -7;
  set_u8(r->inserted, get_u8(r->inserted) | IN_CHECKED);
  uint8_t best = 0;
  app_get_pending_card_slot(&best);
  // Only the card with the highest priority goes on. The others keep their inserted byte, so
  // app_card_removed can find them when this one is taken out.
  if (best != r->id) return -12;
  // While the camera is busy with an active drive the switch is not made; the pending byte records
  // that this card is waiting.
  if ((app_find_busy() || app_find_flag_0x80()) && active_slot() > 0) {
    set_u8(r->pending, 1);
    return -12;
  }
  if (slot == 0) {
    if (uint64_t{st.total_sectors} * st.sector_size < INTERNAL_MIN_BYTES) {
      set_u8(r->inserted, 0);
      set_active_slot(0);
      status_set(S_STORAGE_STATE, 0);
      QMP_system_set_active_slot(-1);
      return -3;
    }
    if (code == 0) {
      app_check_internal_drive();
      // The format may have changed the partition type, so the status is read again before it is
      // judged.
      read_status(slot, &st);
      code = code_of(st);
    }
  }
  if (code == 0) {
    set_card_state(0);
    printk("NOT FORMATTED !!!");
    // An unformatted card still becomes active, because app_format_active_drive needs its drive
    // letter. The status takes slot + 1, while make_active takes the slot itself.
    set_active_slot(slot + 1);
    make_active(slot);
    g_post_flags |= POST_STATE_CHANGED;
    return -2;
  }
  if (!usable_code(code)) {
    if (code != -3) printk("This card is Unsupported format type");
    set_card_state(-3);
    printk("INVALID FORMAT !!!");
    set_active_slot(slot + 1);
    make_active(slot);
    g_post_flags |= POST_STATE_CHANGED;
    return -10;
  }
  printk("Card inserted: %c", letter);
  app_loop_state.card_inserted = 1;
  app_show_card_icon(0);
  set_card_state(code);
  status_set(S_CARD_WRITE_PROTECTED, st.write_protect);
  if (st.write_protect) printk("Write protected");
  if (slot == 3 || slot == 8) {
    char path[32];
    snprintf(path, sizeof path, "%c:\\%s", letter, APP_MARKER_FILE);
    if (file_with_bytes(path)) {
      status_set(S_MARKER_DRIVE, static_cast<uint32_t>(letter - 'A'));
      g_post_flags |= POST_MARKER;
    }
    int app = app_current_id();
    snprintf(path, sizeof path, "%c:\\cal.txt", letter);
    // The tests run from left to right: the script runs only in these three applications and with
    // a non-empty file, and the timer is registered only if it returns 0.
    if ((app == 16 || app == 17 || app == 20) && file_with_bytes(path) && cal_run_script(path) == 0)
      app_timer_register(1, calib_timer_handler);
  }
  bool internal = pref_get(P_ACTIVE_SLOT_SETUP) == 1;
  // With the internal drive preferred, drive A is the one tested and made active, even though
  // another card was inserted.
  int w = app_card_write_test(internal ? 'A' : letter);
  if (w < 0) {
    // A failed test resets the state only when no drive is active, so a drive already in use is
    // not disturbed.
    if (active_slot() <= 0) {
      QMP_system_set_active_slot(-1);
      set_card_state(-2);
      set_u8(r->inserted, 0);
    }
    return w;
  }
  set_active_slot(internal ? 1 : slot + 1);
  if (slot == 3 || slot == 4) {
    FF_DEVINF dev{};
    if (ff_getdev(static_cast<char>('a' + slot), &dev) < 0) {
      printk("@@@@ ff_get_dev fail @@@");
      // The status is read again to tell a card pulled out during the check from a query that
      // merely failed; only the first takes the drive away.
      read_status(slot, &st);
      if (st.present != 1) {
        printk("@@@@ Card Removed during Card Insert @@@@");
        set_active_slot(0);
        QMP_system_set_active_slot(-1);
      }
    }
  }
  g_post_flags |= POST_STATE_CHANGED;
  return w;
}

// The flags are not cleared here, so calling this twice without a new check posts the messages
// twice.
void app_post_card_messages() {
  if (g_post_flags & POST_STATE_CHANGED) hmsg_post(0xf0020003u);
  if (g_post_flags & POST_MARKER) hmsg_post(0x40050003u);
}

uint32_t app_card_post_flags() { return g_post_flags; }

int app_card_removed(int slot) {
  const slot_row* r = row_of(slot);
  if (!r) return -6;
  printk("Card removed: %c", 'A' + slot);
  set_u8(r->inserted, 0);
  // Read before the active slot is changed below; afterwards the removed card could no longer be
  // recognised.
  bool was_active = active_slot() == r->id;
  if (active_slot() <= 0 || was_active) {
    set_card_state(0);
    status_set(S_CARD_WRITE_PROTECTED, 0);
  }
  if (slot == 3 || slot == 8) status_set(S_FW_UPDATE_PENDING, 0);
  // While busy no other drive is chosen. If the active card went, the running application is told
  // by a direct call instead of the message queue.
  if (app_find_busy() || app_find_flag_0x80()) {
    if (was_active) {
      set_active_slot(0);
      app_current()->on_message(0xf0010001u);
    } else {
      set_u8(r->pending, 0);
      if (active_slot() < 0) set_active_slot(0);
    }
    return 0;
  }
  uint8_t id = 0;
  // The removed slot's byte is already 0, so the search can only find a remaining card.
  int priority = app_get_pending_card_slot(&id);
  if (!priority) {
    set_active_slot(0);
    QMP_system_set_active_slot(-1);
    status_set(S_STORAGE_STATE, 0);
    app_current()->on_message(0xf0020004u);
    return 0;
  }
  // A card other than the active one was taken out, so the active drive stays.
  if (active_slot() == id) return priority;
  // With no active drive, app_check_card cannot put the new card off as pending or end early
  // because of an old one.
  set_active_slot(-1);
  int next = id - 1;
  const slot_row* n = row_of(next);
  if (n) set_u8(n->inserted, get_u8(n->inserted) | IN_PROBED);
  if (app_check_card(next) < 0) app_current()->on_message(0xf0020004u);
  app_post_card_messages();
  return priority;
}

int app_refresh_card_state() {
  int8_t a = active_slot();
  if (a <= 0) return -1;
  scardmgr_status st{};
  int r = read_status(a - 1, &st);
  if (r < 0 || st.present != 1) {
    set_card_state(0);
    status_set(S_CARD_WRITE_PROTECTED, 0);
    return -1;
  }
  int32_t code = code_of(st);
  if (code == 0) {
    set_card_state(0);
  } else if (code == -2) {
    // An unreadable card loses its place as the active drive. With code 0 or -3 it stays active
    // and only the card state changes.
    set_card_state(-2);
    set_active_slot(-1);
    QMP_system_set_active_slot(-1);
  } else if (code == -3 || !usable_code(code)) {
    if (code != -3) printk("This card is Unsupported format type");
    set_card_state(-3);
  } else {
    set_card_state(code);
    status_set(S_CARD_WRITE_PROTECTED, st.write_protect);
  }
  return r;
}

int app_check_record_ready() {
  if (active_slot() <= 0) return -1;
  int8_t state = static_cast<int8_t>(status_get(S_CARD_STATE));
  // The card state maps to the same results that app_check_card gives: 0 to -2, -2 to -9 and -3 to
  // -10.
  if (state == 0) return -2;
  if (state == -2) return -9;
  if (state == -3) return -10;
  int kb = app_device().free_space_kb(app_get_active_drive_letter());
  // The limit is cast to int so that the comparison is signed: a negative answer also counts as
  // too little space. 12288 KB is 12 MiB.
  if (kb < static_cast<int>(READY_MIN_KB)) return -4;
  if (pref_get(P_PRE_RECORD) == 1 && !(pref_get(P_VIDEO_OUT_MODE) == 2 && get_u8(0xcf))) {
    app_standin("app_rc_qmode_selector and the pre-recording buffer");
  }
  return 0;
}

int app_format_active_drive() {
  if (app_find_busy() && app_find_flag_0x80()) return -1;
  char letter = app_get_active_drive_letter();
  if (!letter) return -1;
  // Active value 1 is drive A, which gets the same options as in app_check_internal_drive.
  const char16_t* options = active_slot() == 1 ? u"FAT16,spc=64" : u"";
  // The operation reads the drive from a path ("D:"), not from a bare letter.
  const char16_t drive[3] = {static_cast<char16_t>(letter), u':', 0};
  return QMP_async_cmd006(reinterpret_cast<uintptr_t>(drive), reinterpret_cast<uintptr_t>(options));
}

int app_format_internal_drive() {
  if (app_find_busy() && app_find_flag_0x80()) return -1;
  return QMP_async_cmd006(reinterpret_cast<uintptr_t>(u"A:"), reinterpret_cast<uintptr_t>(u"FAT16,spc=64"));
}

void app_show_card_icon(int force) {
  // Hidden first, so applications outside the lists below end up without the icon. The force
  // argument matters only when a card is in and there is no USB power.
  app_obj_hide(CARD_ICON);
  int app = app_current_id();
  if (app_loop_state.card_inserted && !status_get(S_USB_POWER)) {
    app_obj_bitmap(CARD_ICON, 494);
    if (force == 1 || app == 16 || app == 20) app_obj_show(CARD_ICON);
  } else if (app == 16 || app == 20 || app == 27) {
    app_obj_bitmap(CARD_ICON, 465);
    app_obj_show(CARD_ICON);
  }
}

void app_card_slot_setup() { app_standin("scardmgr per-slot wait of slot 3: 550"); }

void app_probe_all_slots() {
  for (int slot : BY_PRIORITY) app_probe_card_slot(slot);
}

void app_card_start() {
  // The listener comes before the probe, so a card inserted in between is not missed. If it is
  // then reported twice, app_check_card turns the second report away once the card is active.
  scardmgr_add_listener(app_card_listener);
  app_probe_all_slots();
}

// Clears the slot bytes and message flags only; the active slot and the card state keep their
// values.
void app_card_reset() {
  g_post_flags = 0;
  for (const slot_row& r : SLOTS) {
    set_u8(r.inserted, 0);
    set_u8(r.pending, 0);
  }
}

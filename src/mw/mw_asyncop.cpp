// The asynchronous operation manager. The queueing call copies the names into a free slot of the
// slot table and posts {code, x, y} to the manager's queue; the task carries the operation out and
// clears the slot's names after use, so a slot is free again once its source name starts with 0.
#include "mw_asyncop.h"

#include <cstring>

#include "kernel.h"
#include "mw_neighbours.h"
#include "mw_system.h"
#include "mw_util.h"
#include "mw_wstr.h"
#include "src/mw/dmf/dmf.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr uint32_t STACK = 12 * 1024;
constexpr PRI PRIORITY = 82;
constexpr uint32_t QUEUE_LEN = 128;

// The names sit in fixed tables because a queue entry carries only numbers. A slot index travels
// in x or y and the task reads the text back from here. A task value of 0 means the manager isn't
// running, and mw_async_op_cmd then refuses requests.
struct aop_state {
  alignas(16) uint8_t stack[STACK];
  ID mutex;
  int queue;
  ID task;
  char16_t src_names[MW_AOP_SLOTS][MW_AOP_NAME];
  char16_t dst_names[MW_AOP_SLOTS][MW_AOP_NAME];
  int pending;
};
aop_state g_aop;

void done() { mw_hmsg_send(MW_HMSG_OP_DONE); }
void failed() { mw_hmsg_send(MW_HMSG_OP_FAILED); }
// Zero is success and any other value a failure; callers whose result has other meanings map it
// first.
void report(int r) { r == 0 ? done() : failed(); }

// The bounds check keeps a bad slot number from a queue entry from reading past the table.
const char16_t* src_of(uint32_t slot) { return slot < MW_AOP_SLOTS ? g_aop.src_names[slot] : u""; }
const char16_t* dst_of(uint32_t slot) { return slot < MW_AOP_SLOTS ? g_aop.dst_names[slot] : u""; }
void clear_slot(uint32_t slot) {
  if (slot >= MW_AOP_SLOTS) return;
  memset(g_aop.src_names[slot], 0, sizeof g_aop.src_names[slot]);
  memset(g_aop.dst_names[slot], 0, sizeof g_aop.dst_names[slot]);
}

// ---- the operations, in the task ----

void op_copy(uint32_t slot, uint32_t y) {
  // The slot is cleared before a message goes out, so whoever receives it finds the slot free for
  // a new request. A result other than 0 and -1 posts nothing.
  printk("mw_async_copy - start");
  int r = ff_copy(src_of(slot), dst_of(slot));
  clear_slot(slot);
  if (r == 0 && y == 1) done();
  if (r == -1) failed();
  printk("mw_async_copy - finish");
}

void op_move(uint32_t slot, uint32_t y) {
  printk("move-start");
  // When both names are equal the move is skipped and no message is posted; the slot is still
  // freed.
  if (mw_wstr_cmp(src_of(slot), dst_of(slot)) != 0) {
    int r = ff_move(src_of(slot), dst_of(slot));
    if (r == 0 && y == 1) done();
    if (r == -1) failed();
  }
  clear_slot(slot);
  printk("move-finish");
}

void op_delete(uint32_t slot, uint32_t y) {
  // Success is announced only for y == 0, the opposite sense to the copy and the move, where y ==
  // 1 asks for it. A failure is posted whatever y is.
  int r = ff_remove(src_of(slot));
  clear_slot(slot);
  if (r != 0)
    failed();
  else if (y == 0)
    done();
}

// Every file of a media type, from the type's current file on; locked files stay unless asked.
void op_delete_each(int32_t type, uint32_t keep_locked) {
  int n = QMP_dmf_get_file_amount(type);
  char16_t name[MW_AOP_NAME], next[MW_AOP_NAME], part[MW_AOP_NAME];
  if (n <= 0 || QMP_dmf_get_cur_file(type, name, MW_AOP_NAME) < 0) return;
  for (int i = 0; i < n; i++) {
    // The following name is fetched before the current file is deleted, so the walk doesn't depend
    // on an entry that has just gone. With n = 3 it is asked for at i = 0 and 1, and the pass at i
    // = 2 ends the loop.
    bool have_next = i + 1 < n && QMP_dmf_get_next_file(type, next, MW_AOP_NAME) >= 0;
    uint32_t mode = 0;
    QMP_dmf_get_file_mode(type, name, &mode);
    // A file whose mode is 1 is deleted only when keep_locked is nonzero; with 0 it is passed over
    // and no message is posted for it.
    if (keep_locked != 0 || mode != 1) {
      int parts = dmf_get_segment_num(type, name);
      // Part 0 is the named file itself, removed further down, so a file with 3 parts has parts 1
      // and 2 removed here. This comes before dmf_del_obj because the parts are looked up by the
      // object's name.
      for (int s = 1; s < parts; s++) {
        uintptr_t rec[5] = {static_cast<uintptr_t>(static_cast<uint32_t>(type)), reinterpret_cast<uintptr_t>(name),
                            reinterpret_cast<uintptr_t>(part), MW_AOP_NAME, static_cast<uintptr_t>(s)};
        part[0] = 0;
        // The mask keeps the map index within 0 to 3.
        int32_t id = dmf_vrtype_map[type & 3];
        if (mw_dmf_func(MW_DMF_GET_SPLIT_FILE, static_cast<uint32_t>(id), reinterpret_cast<uintptr_t>(rec)) >= 0 &&
            part[0])
          ff_remove(part);
      }
      if (dmf_del_obj(type, name, 0, 0) >= 0) {
        ff_remove(name);
        // One message goes out per file, so a single request can post several, and a failure
        // doesn't stop the walk.
        done();
      } else {
        failed();
      }
    }
    if (!have_next) break;
    mw_wstr_cpy(name, next);
  }
}

// The drive letter of the active slot, as the media-file manager names its roots.
void active_root(char16_t out[3]) {
  // Slot 0 gives A: and slot 1 gives B:, while a negative answer, no active slot, falls back to
  // D:. The buffer must hold three units, terminator included.
  int slot = mw_get_active_slot();
  out[0] = static_cast<char16_t>(u'A' + (slot < 0 ? 3 : slot));
  out[1] = u':';
  out[2] = 0;
}

void op_delete_all(int32_t type, uint32_t all) {
  int n = QMP_dmf_get_file_amount(type);
  // An empty type counts as success at once, without asking for the implementation. A negative
  // amount is a failure.
  if (n == 0) return done();
  if (n < 0) return failed();
  // All media: every date segment goes too (answered -1 without date sorting).
  if (type == 3) dmf_del_all_date_seg(3);
  uintptr_t rec[2] = {static_cast<uintptr_t>(static_cast<uint32_t>(type)), all ? 0x2007Fu : 0x21020u};
  char16_t root[3];
  active_root(root);
  int32_t id = mw_dmf_func(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(root), static_cast<uint32_t>(type));
  int r = id < 0 ? -1 : mw_dmf_func(MW_DMF_DEL_ALL_OBJECT, static_cast<uint32_t>(id), reinterpret_cast<uintptr_t>(rec));
  // The refresh follows the deletion even when that failed, as long as an implementation was
  // found.
  if (id >= 0) mw_dmf_func(MW_DMF_REFRESH, static_cast<uint32_t>(id), reinterpret_cast<uintptr_t>(root));
  // Only -1 counts as a failure here; other answers, negative ones included, are reported as done.
  report(r == -1 ? -1 : 0);
}

void op_format(uint32_t drive, uint32_t slot) {
  scardmgr_status st{};
  if (scardmgr_get_status(static_cast<int>(drive), &st) < 0) return clear_slot(slot);
  if (!st.present || st.write_protect) {
    clear_slot(slot);
    return failed();
  }
  printk("mw_async_format() start formating");
  // The drive is the letter's distance from 'a', so 2 becomes 'c'. Drive 17, 'r', frees its slot
  // and ends without a message, and drive 20, 'u', is reported done without a format.
  char letter = static_cast<char>('a' + drive);
  if (letter == 'r') return clear_slot(slot);
  int r = 0;
  // For a card of type 5 the fixed option string replaces the one the caller gave.
  if (letter != 'u') r = ff_format(letter, st.type == 5 ? u"FAT32,spc=64" : src_of(slot));
  clear_slot(slot);
  r < 0 ? failed() : done();
}

// Shared ending for calls into other modules: 0 and -1 post a message, any other result stays
// silent.
void op_module(int r) {
  if (r == 0) done();
  if (r == -1) failed();
}

void op_power_off() {
  QMP_system_cmd(0xB0000081, 0, 0);
  int r = img_req_noop();
  // The result is held back until the delay is over, so the message can't arrive before it.
  dly_tsk(100);
  op_module(r);
}

void op_rmdir(uint32_t slot, uint32_t y) {
  int r = ff_rmdir(src_of(slot));
  if (r == 0) {
    // The record points into the slot, so the slot must stay filled until the media-file manager
    // has answered; only the low 16 bits of y are passed on.
    uintptr_t rec[2] = {y & 0xffff, reinterpret_cast<uintptr_t>(src_of(slot))};
    mw_dmf_func(MW_DMF_DEL_DIR, 0, reinterpret_cast<uintptr_t>(rec));
    if (y == 0) done();
  }
  clear_slot(slot);
}

void op_clean_dir(uint32_t slot, uint32_t flags) {
  uint32_t count = 0;
  int r = ff_cleandir(src_of(slot), dst_of(slot), flags, &count);
  clear_slot(slot);
  r == -1 ? failed() : done();
}

// Runs in the manager's task and undoes the packing of mw_async_op_cmd, so a change to how x and y
// are laid out must be made in both places.
void run(uint32_t code, uint32_t x, uint32_t y) {
  switch (code) {
    case MW_AOP_COPY: return op_copy(x, y);
    case MW_AOP_MOVE: return op_move(x, y);
    case MW_AOP_DELETE: return op_delete(x, y);
    case MW_AOP_DELETE_EACH: return op_delete_each(static_cast<int32_t>(x), y);
    case MW_AOP_DELETE_ALL: return op_delete_all(static_cast<int32_t>(x), y);
    case MW_AOP_FORMAT: return op_format(x, y);
    case MW_AOP_DPOF_9: {
      // Slot 5 with flag 1 arrives as x = 0x10005, and a = 2, b = 3 as y = 0x20003; the record
      // then holds 2, 3, 1.
      uintptr_t rec[3] = {y >> 16, y & 0xffff, x >> 16};
      int r = mw_printorder_func(0xBE000009, reinterpret_cast<uintptr_t>(src_of(x & 0xffff)),
                                 reinterpret_cast<uintptr_t>(rec));
      clear_slot(x & 0xffff);
      return op_module(r);
    }
    case MW_AOP_DPOF_8: {
      int r = mw_printorder_func(0xBE000008, reinterpret_cast<uintptr_t>(src_of(x)), y);
      clear_slot(x);
      return op_module(r);
    }
    case MW_AOP_FILE_MODE: {
      // Slot 5 and type 3 arrive as x = 0x53. Types 0 to 3 go to the media-file manager, 4 to 15
      // to the playlist module.
      uint32_t slot = x >> 4, type = x & 0xF;
      int r = type <= 3 ? QMP_dmf_set_file_mode(static_cast<int32_t>(type), src_of(slot), static_cast<int32_t>(y))
                        : mw_playlist_func(0xBD000018, reinterpret_cast<uintptr_t>(src_of(slot)), y);
      clear_slot(slot);
      return op_module(r == 0 ? 0 : -1);
    }
    case MW_AOP_PLAYLIST: {
      int r =
          mw_playlist_func(0xBD00000A, reinterpret_cast<uintptr_t>(src_of(x)), reinterpret_cast<uintptr_t>(dst_of(x)));
      clear_slot(x);
      // Success is posted only when y lies between 0x400 and 0x7FF; -1 is posted as a failure
      // regardless.
      if (r == 0 && (y >> 10) == 1) done();
      if (r == -1) failed();
      return;
    }
    case MW_AOP_DBOS_19:
    case MW_AOP_DBOS_17: {
      mw_cmd_t cmd = code == MW_AOP_DBOS_19 ? 0xBF000019 : 0xBF000017;
      int r = mw_dbos_func(cmd, reinterpret_cast<uintptr_t>(src_of(x)), y);
      clear_slot(x);
      return op_module(r);
    }
    case MW_AOP_DBOS_18: return op_module(mw_dbos_func(0xBF000018, x, y));
    case MW_AOP_FW_UPDATE:
      mw_firmware_update(x, src_of(y));
      clear_slot(y);
      return;
    case MW_AOP_POWER_OFF: return op_power_off();
    case MW_AOP_RMDIR: return op_rmdir(x, y);
    case MW_AOP_DEL_SEGMENT: return dmf_del_date_seg(static_cast<int32_t>(x), y) < 0 ? failed() : done();
    case MW_AOP_CLEAN_DIR: return op_clean_dir(x, y);
    default: printk("invalid command: 0x%x", code); return;
  }
}

void aop_task(VP_INT) {
  for (;;) {
    uint32_t code = 0, x = 0, y = 0;
    if (rcv_mqueue(g_aop.queue, &code, &x, &y) != 0) continue;
    run(code, x, y);
    // Counted down after the operation, so the pending count includes the one being carried out.
    g_aop.pending--;
  }
}

// ---- queueing, in the caller's task ----

bool needs_slot(uint32_t code) {
  switch (code) {
    case MW_AOP_DELETE_EACH:
    case MW_AOP_DELETE_ALL:
    case MW_AOP_DBOS_18:
    case MW_AOP_POWER_OFF:
    case MW_AOP_DEL_SEGMENT: return false;
    default: return true;
  }
}

// A name the slot can hold: present, not empty, and at most 199 units before its terminator.
bool fits(const char16_t* name) {
  if (!name || !name[0]) return false;
  for (int i = 0; i < MW_AOP_NAME; i++)
    if (!name[i]) return true;
  return false;
}

int take_slot(const char16_t* src, const char16_t* dst) {
  if (!fits(src) || (dst && !fits(dst))) {
    printk("mw_async_op_cmd: a name must have 1 to %d characters", MW_AOP_NAME - 1);
    return -1;
  }
  // The search and the copy of the source name stay under one lock, since that name is what marks
  // a slot as taken; otherwise two callers could pick the same one. With no free slot the answer
  // is -1.
  loc_mtx(g_aop.mutex);
  int slot = -1;
  for (int i = 0; i < MW_AOP_SLOTS && slot < 0; i++)
    if (g_aop.src_names[i][0] == 0) slot = i;
  if (slot >= 0) {
    mw_wstr_cpy(g_aop.src_names[slot], src);
    // Without a second name the destination is left as clear_slot or the start-up left it, zeroed.
    if (dst) mw_wstr_cpy(g_aop.dst_names[slot], dst);
  }
  unl_mtx(g_aop.mutex);
  return slot;
}

const char16_t* ws(uintptr_t a) { return reinterpret_cast<const char16_t*>(a); }

}   // namespace

void mw_asyncop_init() {
  memset(g_aop.src_names, 0, sizeof g_aop.src_names);
  memset(g_aop.dst_names, 0, sizeof g_aop.dst_names);
  g_aop.pending = 0;
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  g_aop.mutex = m > 0 ? static_cast<ID>(m) : 0;
  g_aop.queue = cre_mqueue(QUEUE_LEN);
  // The task is created active and reads the queue at once, so the tables, the mutex and the queue
  // must be ready first. If the mutex or the queue failed, no task is created.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(aop_task), PRIORITY, STACK, g_aop.stack};
  ER_ID t = (m > 0 && g_aop.queue > 0) ? acre_tsk(&ct) : -1;
  if (t <= 0) {
    printk("mw_async_op_init: cannot start the Async Operation Manager");
    g_aop.task = 0;
    return;
  }
  g_aop.task = static_cast<ID>(t);
  task_set_name(g_aop.task, "Async Operation Manager");
}

// Returns 0 once the request is queued; its outcome arrives later as a message, for the operations
// that post one. The first switch finds and checks the names, the second packs the numbers once
// the slot is known. Names and records are read before the return, so the caller needn't keep them
// afterwards.
int32_t mw_async_op_cmd(uint32_t code, uintptr_t a, uintptr_t b) {
  if (code < MW_AOP_COPY || code > MW_AOP_CLEAN_DIR) {
    printk("Invalid Command: 0x%x", code);
    return -1;
  }
  if (!g_aop.task) return -1;
  uint32_t x = 0, y = 0;
  int slot = -1;
  if (needs_slot(code)) {
    const char16_t* src = nullptr;
    const char16_t* dst = nullptr;
    switch (code) {
      case MW_AOP_COPY:
      case MW_AOP_MOVE: src = ws(a), dst = ws(b); break;
      case MW_AOP_FORMAT: {
        char16_t letter = a ? ws(a)[0] : 0;
        if (letter >= u'A' && letter <= u'Z') letter = static_cast<char16_t>(letter + 32);
        if (letter < u'a' || letter > u'z') {
          printk("mw_async_op_cmd: no such drive");
          return -1;
        }
        x = letter - u'a';
        // A slot counts as free while its source name is empty, so a missing option string is
        // replaced by a default instead of being stored empty.
        src = (b && ws(b)[0]) ? ws(b) : u"FAT32,spc=64";
        break;
      }
      case MW_AOP_DPOF_9:
      case MW_AOP_DPOF_8:
      case MW_AOP_PLAYLIST:
        if (!a) return -1;
        src = code == MW_AOP_PLAYLIST ? reinterpret_cast<const mw_aop_names_t*>(a)->first
                                      : reinterpret_cast<const mw_aop_dpof_t*>(a)->name;
        if (code == MW_AOP_PLAYLIST) dst = reinterpret_cast<const mw_aop_names_t*>(a)->second;
        break;
      case MW_AOP_FILE_MODE:
        if (!a) return -1;
        src = reinterpret_cast<const mw_aop_filemode_t*>(a)->name;
        break;
      case MW_AOP_CLEAN_DIR:
        if (!a) return -1;
        src = reinterpret_cast<const mw_aop_clean_t*>(a)->dir;
        dst = reinterpret_cast<const mw_aop_clean_t*>(a)->pattern;
        break;
      // A firmware update has its name in b and a number in a; the rest have the name in a. A null
      // name is turned away by take_slot.
      default: src = ws(code == MW_AOP_FW_UPDATE ? b : a); break;
    }
    slot = take_slot(src, dst);
    if (slot < 0) return -1;
  }
  // Codes without a slot turn -1 into 0xFFFFFFFF here, which their cases below don't use.
  auto s = static_cast<uint32_t>(slot);
  switch (code) {
    case MW_AOP_COPY:
    case MW_AOP_MOVE: x = s, y = 1; break;
    case MW_AOP_FORMAT: y = s; break;
    case MW_AOP_DPOF_9: {
      auto* r = reinterpret_cast<const mw_aop_dpof_t*>(a);
      x = s | (r->flag << 16), y = (r->a << 16) | (r->b & 0xffff);
      break;
    }
    case MW_AOP_DPOF_8: x = s, y = reinterpret_cast<const mw_aop_dpof_t*>(a)->flag; break;
    case MW_AOP_FILE_MODE: {
      auto* r = reinterpret_cast<const mw_aop_filemode_t*>(a);
      x = s << 4 | (static_cast<uint32_t>(r->type) & 0xF), y = static_cast<uint32_t>(r->mode);
      break;
    }
    case MW_AOP_PLAYLIST: x = s, y = reinterpret_cast<const mw_aop_names_t*>(a)->word; break;
    case MW_AOP_DBOS_19:
    case MW_AOP_DBOS_17: x = s, y = 1; break;
    case MW_AOP_DBOS_18: x = 1, y = 1; break;
    case MW_AOP_FW_UPDATE: x = static_cast<uint32_t>(a), y = s; break;
    case MW_AOP_POWER_OFF: break;
    case MW_AOP_DELETE_EACH:
    case MW_AOP_DELETE_ALL:
    case MW_AOP_DEL_SEGMENT: x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b); break;
    default: x = s, y = static_cast<uint32_t>(b); break;   // delete, remove a folder, clean a folder
  }
  // A request the manager makes of itself while it carries one out (the deletions of a date's files,
  // made by the media-file manager in this task) is carried out at once: queued, it would wait for a
  // place in a queue that only this task empties, for good once the queue is full.
  ID self = 0;
  if (get_tid(&self) == E_OK && self == g_aop.task) {
    // Runs nested inside the operation in progress and leaves the pending count alone. The answer
    // is 0 whatever the outcome, which is told only by the messages.
    run(code, x, y);
    return 0;
  }
  // Counted before sending, because the task may finish the request and count it down before the
  // send returns.
  g_aop.pending++;
  if (snd_mqueue(g_aop.queue, code, x, y) != 0) {
    g_aop.pending--;
    // The task will never see this request, so the slot has to be freed here or it would stay
    // taken.
    if (slot >= 0) clear_slot(s);
    return -1;
  }
  return 0;
}

int mw_async_op_pending() { return g_aop.pending; }

// Uses the same mark as take_slot, a nonzero first unit in the source name.
int mw_async_op_slots_used() {
  int n = 0;
  for (int i = 0; i < MW_AOP_SLOTS; i++) n += g_aop.src_names[i][0] != 0;
  return n;
}

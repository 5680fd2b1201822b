// The storage task and the card debouncer. The storage task always re-reads the medium state, so a
// message only says "look at this slot"; all medium work runs here, one message at a time.
#include "src/storage/stk.h"
#include "src/storage/storage_util.h"

#include <cstring>

#include "kernel.h"
#include "src/storage/ff.h"
#include "src/storage/flprf/flprf.h"
#include "src/storage/nftl/nftl_api.h"
#include "src/storage/nvd/nvd.h"
#include "src/storage/scardmgr.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr PRI STK_PRI = 51;
constexpr SIZE STK_STACK = 128 * 1024;
// A lower number is a higher priority, so the debouncer runs ahead of the storage task it feeds.
constexpr PRI DEBOU_PRI = 50;
constexpr SIZE DEBOU_STACK = 4096;
constexpr UINT QUEUE_LEN = 10;
constexpr int SD_SLOT = 3, SDIO_SLOT = 11;

struct stk_slot_state {
  uint32_t hold_ms;
  ID settle_timer;
  uint8_t pending;
  int8_t present;   // as the last message found it; absent at start
  const stk_medium_ops* ops;
};

ID stk_queue, debou_queue;
volatile bool stk_running, debou_running;
stk_slot_state stk_slots[STK_SLOTS];
debou_slot debou[DEBOU_RECORDS];

// Record index of each slot that has one (slots 3, 4, 2, 1, 8, 9, 10, 11 in record order).
int debou_index(int slot) {
  static const int order[DEBOU_RECORDS] = {3, 4, 2, 1, 8, 9, 10, 11};
  for (int i = 0; i < DEBOU_RECORDS; i++)
    if (order[i] == slot) return i;
  return -1;
}

// A queue that has not been created yet has ID 0 and gives -1, so early posts are refused. The
// forced send never waits: when all 10 places are taken, the oldest word is dropped to make room.
int post(ID q, uint32_t word, int from_interrupt) {
  if (q <= 0) return -1;
  return from_interrupt || sns_ctx() ? ifsnd_dtq(q, VP_INT(word)) : fsnd_dtq(q, VP_INT(word));
}

using storage_util::now_ms;

// A failed status call counts as no medium.
bool medium_present(int slot) {
  scardmgr_status st{};
  return scardmgr_get_status(slot, &st) == 0 && st.present;
}

// Runs in interrupt context when the hold time is over. It only posts another message, so the
// bring-up itself stays in the storage task.
void settle_handler(VP_INT exinf) { post(stk_queue, stk_word(int(exinf), STK_INSERT), 1); }

void delete_settle(stk_slot_state& s) {
  if (s.settle_timer > 0) {
    stp_cyc(s.settle_timer);
    del_cyc(s.settle_timer);
    s.settle_timer = 0;
    s.pending = 1;
  }
}

// One message: re-read the medium, bring it up or down, tell the listeners.
void stk_handle(int slot) {
  if (slot != SD_SLOT && slot != SDIO_SLOT && slot != 0 && slot != 25) return;
  if (slot >= STK_SLOTS) return;   // the ROM drive has no back end here: nothing posts it
  if (slot == 0) {
    // The NAND drive looks at its device and partition itself on every message.
    int event = flprf_medium_change();
    if (event) scardmgr_post_event(slot, event);
    return;
  }
  stk_slot_state& s = stk_slots[slot];
  bool present = medium_present(slot);
  // With a hold time, the first message starts the timer and returns; the timer's own message
  // finds it running, deletes it and goes on to the bring-up. A card that is already up takes the
  // same round and stops at the no-change test below.
  if (present && s.hold_ms) {
    if (s.settle_timer <= 0) {
      // The card must stay in for one hold time before it is brought up.
      T_CCYC cc{TA_HLNG | TA_STA | TA_PHS, VP_INT(slot), reinterpret_cast<FP>(settle_handler), s.hold_ms, s.hold_ms};
      ER_ID id = acre_cyc(&cc);
      // If the timer cannot be created, the ID is stored as 0 and the card is brought up at once
      // rather than not at all.
      s.settle_timer = id > 0 ? id : 0;
      if (s.settle_timer) return;
    } else {
      delete_settle(s);
    }
  } else if (present) {
    delete_settle(s);
  }
  // Listeners hear of changes only. A card pulled out during its hold time was never marked
  // present, so both sides are 0 here: the timer goes and no event is sent.
  if (int(present) == s.present) {
    delete_settle(s);
    return;
  }
  s.present = int8_t(present);
  if (present) {
    if (s.ops && s.ops->up) s.ops->up(slot);
    scardmgr_post_event(slot, SCARDMGR_EV_READY);
  } else {
    // The back end goes down and the drive's open files are dropped before the removal is
    // announced; on insertion, likewise, the back end is up before READY is posted.
    if (s.ops && s.ops->down) s.ops->down(slot);
    ff_drop_drive_files(slot);
    scardmgr_post_event(slot, SCARDMGR_EV_REMOVED);
  }
}

void stktask_func(VP_INT) {
  while (stk_running) {
    VP_INT word = 0;
    if (rcv_dtq(stk_queue, &word) != E_OK) continue;
    // Only the slot in the upper half is used. Insert and eject words lead to the same look at the
    // medium.
    stk_handle(int((uint32_t(word) >> 16) & 0xffff));
  }
}

// ---- debouncer -------------------------------------------------------------------------------

int record_slot(const debou_slot& r) { return r.index == 0 ? SD_SLOT : SDIO_SLOT; }

void insert_alarm(VP_INT exinf) {
  debou_slot& r = debou[exinf];
  if (r.mesg) printk("%s -- debou alarm sig_insert: %u", r.name, now_ms());
  post(stk_queue, stk_word(record_slot(r), STK_INSERT), 1);
}

void eject_alarm(VP_INT exinf) {
  debou_slot& r = debou[exinf];
  int slot = record_slot(r);
  // A medium still present when the eject alarm runs out means the eject was contact bounce, so
  // the storage task is asked to look again. If it is gone, nothing is left to do.
  if (medium_present(slot)) {
    if (r.mesg) printk("%s -- false eject: %u", r.name, now_ms());
    post(stk_queue, stk_word(slot, STK_INSERT), 1);
  }
}

void report_insert(debou_slot& r) {
  if (r.mesg) printk("%s -- debou immediate sig_insert: %u", r.name, now_ms());
  stk_post(stk_word(record_slot(r), STK_INSERT), 0);
}

void debou_handle(uint32_t word) {
  int slot = int(word >> 16), event = int(word & 0xffff);
  int i = debou_index(slot);
  // An empty name marks a record that debou_init did not fill; events for its slot are ignored.
  if (i < 0 || !debou[i].name[0]) return;
  debou_slot& r = debou[i];
  uint32_t now = now_ms();
  if (event == STK_INSERT) {
    if (r.mesg) printk("%s -- debou insert: %u", r.name, now);
    if (!r.enable) {
      report_insert(r);
      return;
    }
    uint32_t elapsed = now - r.last_insert;
    if (r.mesg) printk("%s -- interval of last two insert events: %u", r.name, elapsed);
    // The first insert after a quiet spell is reported at once, and one that follows too soon
    // waits for the rest of the threshold. With a threshold of 1000 and 300 ms elapsed, the alarm
    // is set for 700 ms. Stopping it first makes repeated bounces share one report.
    if (r.threshold > elapsed) {
      stp_alm(r.insert_alarm);
      sta_alm(r.insert_alarm, r.threshold - elapsed);
    } else {
      report_insert(r);
    }
    // Updated for delayed inserts too, so the next interval counts from the latest event, not from
    // the last one reported.
    r.last_insert = now;
    stp_alm(r.eject_alarm);
  } else if (event == STK_EJECT) {
    if (r.mesg) printk("%s -- debou eject: %u", r.name, now);
    // Ejects are never delayed; the SDIO slot's only runs the false-eject check.
    if (slot == SD_SLOT) stk_post(stk_word(slot, STK_EJECT), 0);
    if (r.enable) {
      // A delayed insert is now out of date, and the eject check restarts so that its time runs
      // from the latest eject.
      stp_alm(r.insert_alarm);
      stp_alm(r.eject_alarm);
      sta_alm(r.eject_alarm, r.eject_time);
    }
  }
}

void debou_task(VP_INT) {
  while (debou_running) {
    VP_INT word = 0;
    if (rcv_dtq(debou_queue, &word) != E_OK) continue;
    debou_handle(uint32_t(word));
  }
}

void fill_record(int i, const char* name) {
  debou_slot& r = debou[i];
  // The last byte is left alone and stays zero from the memset in debou_init, so a long name is
  // cut but still terminated.
  strncpy(r.name, name, sizeof r.name - 1);
  r.index = uint32_t(i);
  T_CALM ca{TA_HLNG, VP_INT(i), reinterpret_cast<FP>(insert_alarm)};
  ER_ID a = acre_alm(&ca);
  r.insert_alarm = uint16_t(a > 0 ? a : 0);
  ca.almhdr = reinterpret_cast<FP>(eject_alarm);
  a = acre_alm(&ca);
  r.eject_alarm = uint16_t(a > 0 ? a : 0);
  r.threshold = DEBOU_THRESHOLD_MS;
  r.eject_time = DEBOU_EJECT_ALARM_MS;
  r.mesg = 0;
  r.enable = 1;
}

debou_slot* record_of(int slot) {
  int i = debou_index(slot);
  return i >= 0 && debou[i].name[0] ? &debou[i] : nullptr;
}

ID start_task(void (*fn)(VP_INT), PRI pri, SIZE stack, const char* name) {
  // TA_ACT starts the task on creation, so its queue and running flag must be set before this is
  // called.
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(fn), pri, stack, nullptr};
  ER_ID id = acre_tsk(&ct);
  if (id > 0) task_set_name(id, name);
  return id;
}

}   // namespace

void stk_init() {
  printk("Initialize STK task");
  for (int part = 0; part < NFTL_PARTS; part++)
    if (nftl_api_init_lock(part) < 0) printk("nftl_api_init_lock(%d) failure", part);
  for (int i = 0; i < NVD_INSTANCES; i++)
    if (nvd_init_lock(i) < 0) printk("nvd_init_lock(%d) failure", i);
  memset(stk_slots, 0, sizeof stk_slots);
  // Only the SD slot starts with a hold time; the others act on their first message until
  // stk_set_hold changes that.
  stk_slots[SD_SLOT].hold_ms = STK_SD_HOLD_MS;
  T_CDTQ cq{TA_TFIFO, QUEUE_LEN, nullptr};
  stk_queue = acre_dtq(&cq);
  stk_running = true;
  start_task(stktask_func, STK_PRI, STK_STACK, "stktask_func");
}

int stk_post(uint32_t word, int from_interrupt) { return post(stk_queue, word, from_interrupt); }
int stk_post_insert(int slot) { return stk_post(stk_word(slot, STK_INSERT), sns_ctx()); }

void stk_set_hold(int slot, uint32_t ms) {
  if (slot < 0 || slot >= STK_SLOTS) return;
  stk_slots[slot].hold_ms = ms;
  // A hold of 0 also ends a wait in progress: the timer is removed and a message posted, which
  // brings a present card up at once. Any other value leaves a running timer with its old period.
  if (ms == 0) {
    delete_settle(stk_slots[slot]);
    stk_post_insert(slot);
  }
}

void stk_set_medium_ops(int slot, const stk_medium_ops* ops) {
  if (slot >= 0 && slot < STK_SLOTS) stk_slots[slot].ops = ops;
}

void debou_init() {
  printk("Initialize debou task");
  memset(debou, 0, sizeof debou);
  // The record numbers must match the order in debou_index: 0 is slot 3 and 7 is slot 11.
  fill_record(0, "SD1");
  fill_record(7, "SDIO");
  T_CDTQ cq{TA_TFIFO, QUEUE_LEN, nullptr};
  debou_queue = acre_dtq(&cq);
  debou_running = true;
  start_task(debou_task, DEBOU_PRI, DEBOU_STACK, "debou_task");
}

int debou_post(uint32_t word, int from_interrupt) { return post(debou_queue, word, from_interrupt); }

void debou_set_enable(int slot, int flag) {
  // When switched off, inserts are reported at once and an eject no longer starts the false-eject
  // check. Slots without a filled record are ignored, here and in the setters below.
  if (debou_slot* r = record_of(slot)) r->enable = uint8_t(flag != 0);
}
void debou_set_mesg(int slot, int flag) {
  if (debou_slot* r = record_of(slot)) r->mesg = uint8_t(flag != 0);
}
void debou_set_thresh(int slot, uint32_t ms) {
  if (debou_slot* r = record_of(slot)) r->threshold = ms;
}
void debou_set_ejalm(int slot, uint32_t ms) {
  if (debou_slot* r = record_of(slot)) r->eject_time = ms;
}

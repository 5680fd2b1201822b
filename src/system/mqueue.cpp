// Message queues. The bookkeeping runs under the kernel's CPU lock; waits happen with it released and
// every waiter tests the count again under the lock after waking, so a wake-up is never lost.
#include "mqueue.h"

#include <cstring>

#include "memmap.h"
#include "printk.h"

namespace {

constexpr FLGPTN MQ_SPACE_FREED = 0x1;
constexpr FLGPTN MQ_MESSAGE_PUT = 0x2;

mqueue mq_table[MQUEUE_MAX];

struct task_lock {
  task_lock() { loc_cpu(); }
  ~task_lock() { unl_cpu(); }
};

mqueue* lookup(int id) {
  if (id < 1 || id > MQUEUE_MAX || mq_table[id - 1].id != id) return nullptr;
  return &mq_table[id - 1];
}

void wake(mqueue* q, FLGPTN bit, bool irq) {
  if (irq)
    iset_flg(q->flag, bit);
  else
    set_flg(q->flag, bit);
}

void put(mqueue* q, uint32_t code, uint32_t p1, uint32_t p2, bool irq) {
  if (q->write == q->ring_end) q->write = q->ring;
  *q->write++ = mqueue_msg{code, p1, p2};
  q->count++;
  q->total++;
  if (q->count > q->high_water) q->high_water = q->count;
  if (q->receivers_waiting > 0) wake(q, MQ_MESSAGE_PUT, irq);
}

// A full queue: the newest message gives way to the new one.
void replace_newest(mqueue* q, uint32_t code, uint32_t p1, uint32_t p2, bool irq) {
  mqueue_msg* newest = (q->write == q->ring ? q->ring_end : q->write) - 1;
  *newest = mqueue_msg{code, p1, p2};
  q->total++;
  if (q->receivers_waiting > 0) wake(q, MQ_MESSAGE_PUT, irq);
}

void take(mqueue* q, uint32_t* code, uint32_t* p1, uint32_t* p2) {
  mqueue_msg m = *q->read++;
  if (q->read == q->ring_end) q->read = q->ring;
  q->count--;
  if (code) *code = m.code;
  if (p1) *p1 = m.param1;
  if (p2) *p2 = m.param2;
  if (q->senders_waiting > 0) set_flg(q->flag, MQ_SPACE_FREED);
}

void wait_bit(mqueue* q, FLGPTN bit) {
  FLGPTN got = 0;
  wai_flg(q->flag, bit, TWF_ORW, &got);
}

int fail(const char* op, int id) {
  printk("MQUEUE: %s(%d) fails", op, id);
  return 0;
}

}   // namespace

void mqueue_init() { memset(mq_table, 0, sizeof mq_table); }

int cre_mqueue(uint32_t capacity) {
  if (capacity == 0 || capacity > 0xffffffffu / sizeof(mqueue_msg)) return 0;
  task_lock lock;
  int slot = -1;
  for (int i = 0; i < MQUEUE_MAX; i++)
    if (mq_table[i].id == 0) {
      slot = i;
      break;
    }
  if (slot < 0) return 0;
  // A queue without its ring or its flag is no queue: the slot stays free.
  VP ring = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(capacity * sizeof(mqueue_msg)), &ring) != E_OK) return 0;
  T_CFLG cflg = {TA_TPRI | TA_WMUL | TA_CLR, 0};
  ER_ID flag = acre_flg(&cflg);
  if (flag <= 0) {
    rel_mpl(MEM_POOL_CACHED, ring);
    return 0;
  }
  mqueue* q = &mq_table[slot];
  memset(q, 0, sizeof *q);
  q->id = static_cast<int16_t>(slot + 1);
  q->capacity = capacity;
  q->flag = static_cast<int16_t>(flag);
  q->ring = static_cast<mqueue_msg*>(ring);
  q->ring_end = q->ring + capacity;
  q->read = q->ring;
  q->write = q->ring_end;
  return q->id;
}

int del_mqueue(int id) {
  task_lock lock;
  mqueue* q = lookup(id);
  if (!q) return fail("del_mqueue", id);
  q->id = 0;
  del_flg(q->flag);
  rel_mpl(MEM_POOL_CACHED, q->ring);
  return 0;
}

int snd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2) {
  loc_cpu();
  mqueue* q = lookup(id);
  if (!q) {
    unl_cpu();
    return fail("snd_mqueue", id);
  }
  while (q->count == q->capacity) {
    q->senders_waiting++;
    unl_cpu();
    wait_bit(q, MQ_SPACE_FREED);
    loc_cpu();
    q->senders_waiting--;
  }
  put(q, code, param1, param2, false);
  unl_cpu();
  return 0;
}

namespace {

// The sends that never wait, in task or interrupt form. On a full queue: 'poll' refuses with -1, the
// forced forms replace the newest message, and the plain interrupt send reports and then replaces the
// newest too, since an interrupt handler cannot wait for space: no unread message but the newest is
// lost and the count stays at the capacity.
enum full_policy { FULL_REFUSE, FULL_REPLACE, FULL_REPORT_REPLACE };

int send_nowait(const char* op, int id, mqueue_msg m, bool irq, full_policy policy) {
  if (irq)
    iloc_cpu();
  else
    loc_cpu();
  int result = 0;
  mqueue* q = lookup(id);
  if (!q) {
    fail(op, id);
  } else if (q->count < q->capacity) {
    put(q, m.code, m.param1, m.param2, irq);
  } else if (policy == FULL_REFUSE) {
    result = -1;
  } else {
    if (policy == FULL_REPORT_REPLACE) printk("MQUEUE: %s(%d) waits for space", op, id);
    replace_newest(q, m.code, m.param1, m.param2, irq);
  }
  if (irq)
    iunl_cpu();
  else
    unl_cpu();
  return result;
}

}   // namespace

int psnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2) {
  return send_nowait("psnd_mqueue", id, {code, param1, param2}, false, FULL_REFUSE);
}

int fsnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2) {
  return send_nowait("fsnd_mqueue", id, {code, param1, param2}, false, FULL_REPLACE);
}

int isnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2) {
  return send_nowait("isnd_mqueue", id, {code, param1, param2}, true, FULL_REPORT_REPLACE);
}

int ipsnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2) {
  return send_nowait("ipsnd_mqueue", id, {code, param1, param2}, true, FULL_REFUSE);
}

int ifsnd_mqueue(int id, uint32_t code, uint32_t param1, uint32_t param2) {
  return send_nowait("ifsnd_mqueue", id, {code, param1, param2}, true, FULL_REPLACE);
}

int rcv_mqueue(int id, uint32_t* code, uint32_t* param1, uint32_t* param2) {
  loc_cpu();
  mqueue* q = lookup(id);
  if (!q) {
    unl_cpu();
    return fail("rcv_mqueue", id);
  }
  while (q->count == 0) {
    q->receivers_waiting++;
    unl_cpu();
    wait_bit(q, MQ_MESSAGE_PUT);
    loc_cpu();
    q->receivers_waiting--;
  }
  take(q, code, param1, param2);
  unl_cpu();
  return 0;
}

int prcv_mqueue(int id, uint32_t* code, uint32_t* param1, uint32_t* param2) {
  task_lock lock;
  mqueue* q = lookup(id);
  if (!q) return fail("rcv_mqueue", id);
  if (q->count == 0) return -1;
  take(q, code, param1, param2);
  return 0;
}

const mqueue* mqueue_get(int id) { return lookup(id); }

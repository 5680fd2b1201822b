/*
 * Takes commands from tasks, holds them in a ring of fixed-size slots and hands them over one
 * block at a time. dsp_cmd_write queues, dsp_cmd_flush_to_area moves the whole ring into the
 * command area, and the ring flag carries the wake-up back to a writer that found the ring full.
 * While the queue is disabled, writes land in the temporary buffer, which dsp_cmd_copy_tmp_to_area
 * later appends to the area. A batch lets one task hold the flush back until its group is
 * complete. dsp_cmd_queue_init has to run before the first write; the default list and the text
 * log have their own init calls and state.
 */
#include "dsp_cmdq.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dsp_cmd.h"
#include "dsp_msg.h"
#include "dsp_util.h"
#include "io.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

dsp_cmd_queue_t dsp_cmdq;
iav_msg_log iav_msg;

namespace {

constexpr int16_t BATCH_OWNER_START = -18;
constexpr FLGPTN BATCH_DONE = 0x1;

// The count is kept inside the list's own memory, next to the commands it counts. A null count
// pointer means that no list has been set up.
struct default_list_t {
  uint8_t* wp;
  uint32_t* count;
  uint32_t max;
};
default_list_t g_default;

// Answers 0 outside task context, where there is no calling task to name.
ID current_task() {
  ID t = 0;
  if (!sns_ctx()) get_tid(&t);
  return t;
}

// Equal positions are ambiguous, so the count decides whether the data wraps or nothing waits.
// With wr = 127, rd = 4095 and one command queued, 4096 + 127 - 4095 gives 128 bytes.
uint32_t waiting_bytes(const dsp_cmd_ring_t* r) {
  if (r->wr > r->rd) return r->wr - r->rd;
  if (r->count) return r->size + r->wr - r->rd;
  return 0;
}

// Both positions name the last byte used, so size - 1 makes the first slot start at offset 0.
void ring_empty(dsp_cmd_ring_t* r) {
  r->wr = r->rd = DSP_RING_SIZE - 1;
  r->size = DSP_RING_SIZE;
  r->count = 0;
  r->full = 0;
}

void tmp_empty(dsp_tmp_buf_t* t) {
  t->wr = t->rd = DSP_TMP_SIZE - 1;
  t->size = DSP_TMP_SIZE;
  t->count = 0;
}

// Stores one command in a ring's storage: its slot starts after 'wr', is cleared and filled, and may
// cross the end of the storage.
void ring_store(uint8_t* buf, uint32_t size, uint32_t* wr, const void* cmd, uint32_t len) {
  // With 128-byte slots in the 4096-byte ring, wr = 4095 gives at = 0, and wr ends at 127, the
  // last byte of that slot.
  uint32_t at = *wr + 1 == size ? 0 : *wr + 1;
  // A short command is padded with zeros, so nothing of the slot's former content goes out with
  // it; a longer one is cut to the slot.
  uint8_t slot[DSP_CMD_SIZE] = {};
  memcpy(slot, cmd, len > DSP_CMD_SIZE ? DSP_CMD_SIZE : len);
  uint32_t first = size - at < DSP_CMD_SIZE ? size - at : DSP_CMD_SIZE;
  memcpy(buf + at, slot, first);
  if (first < DSP_CMD_SIZE) memcpy(buf, slot + first, DSP_CMD_SIZE - first);
  *wr = (*wr + DSP_CMD_SIZE) % size;
}

// Copies 'bytes' out of a ring's storage after 'rd' into dst, advancing rd.
void ring_take(const uint8_t* buf, uint32_t size, uint32_t* rd, uint8_t* dst, uint32_t bytes) {
  uint32_t at = (*rd + 1) % size;
  uint32_t first = size - at < bytes ? size - at : bytes;
  memcpy(dst, buf + at, first);
  if (first < bytes) memcpy(dst + first, buf, bytes - first);
  *rd = (*rd + bytes) % size;
}

uint32_t cmd_word(const void* cmd) { return dsp_get32(cmd); }

void log_codes(const char* title, const uint8_t* first, uint32_t n) {
  if (!iav_msg.base && !iav_msg.cmd_dbg_on) return;
  char line[DSP_CMD_MAX * 12 + 64];
  int len = snprintf(line, sizeof line, "%s", title);
  // The longest entry is a blank, 0x and eight digits: 11 characters and a terminator. The loop
  // therefore goes on only while more than 12 bytes are left.
  for (uint32_t i = 0; i < n && len < static_cast<int>(sizeof line) - 12; i++)
    len += snprintf(line + len, sizeof line - len, " 0x%x", static_cast<unsigned>(cmd_word(first + i * DSP_CMD_SIZE)));
  iav_log(1, iav_msg.cmd_dbg_on, "%s", line);
}

void log_vdsp_count() {
  if (dsp_cmd_log_active()) printk("CMD: vdsp_isr_count = %u", static_cast<unsigned>(iav_state.vdsp_count));
}

int tmp_write(const void* cmd, uint32_t size) {
  dsp_tmp_buf_t* t = dsp_cmdq.tmp;
  dsp_cmd_ring_t* r = dsp_cmdq.rings;
  dsp_cpu_lock lock;
  // Both buffers share one limit, because their commands can end up in the same block: with 20 in
  // the ring, the temporary buffer takes 11.
  if (!t || t->count >= DSP_CMD_MAX || t->count + (r ? r->count : 0) >= DSP_CMD_MAX) {
    lock.unlock();
    printk("ERR: temp command buffer full, cmd 0x%x is skipped", static_cast<unsigned>(cmd_word(cmd)));
    return -1;
  }
  ring_store(t->buf, t->size, &t->wr, cmd, size);
  t->count++;
  lock.unlock();
  SYSTIM now = 0;
  get_tim(&now);
  iav_log(1, iav_msg.cmd_dbg_on, "wr to tmp 0x%x, %u", static_cast<unsigned>(cmd_word(cmd)),
          static_cast<unsigned>(now));
  return 0;
}

}   // namespace

int dsp_cmd_queue_init(dsp_cmd_area_t* area) {
  dsp_cmd_queue_t& q = dsp_cmdq;
  void* raw = nullptr;
  // The lock doubles as the mark of a finished first call. Later calls keep the buffers and flags
  // and leave the batch, the switch lock and the disabled state as they are; only the ring and the
  // temporary buffer are emptied.
  if (!q.lock) {
    void* p = nullptr;
    if (get_align_buf(&p, &raw, sizeof(dsp_cmd_ring_t), 32, 1) == 0) q.rings = static_cast<dsp_cmd_ring_t*>(p);
    if (get_align_buf(&p, &raw, sizeof(dsp_cmd_lock_t), 32, 1) == 0) q.lock = static_cast<dsp_cmd_lock_t*>(p);
    if (get_align_buf(&p, &raw, sizeof(dsp_cmd_batch_t), 32, 1) == 0) q.batch = static_cast<dsp_cmd_batch_t*>(p);
    if (get_align_buf(&p, &raw, sizeof(dsp_tmp_buf_t), 32, 1) == 0) q.tmp = static_cast<dsp_tmp_buf_t*>(p);
    if (q.rings) memset(q.rings, 0, sizeof(dsp_cmd_ring_t));
    if (q.batch) {
      memset(q.batch, 0, sizeof(dsp_cmd_batch_t));
      q.batch->owner = BATCH_OWNER_START;
    }
    if (q.tmp) memset(q.tmp, 0, sizeof(dsp_tmp_buf_t));
    if (q.lock) {
      memset(q.lock, 0, sizeof(dsp_cmd_lock_t));
      T_CFLG cflg = {TA_TFIFO | TA_WMUL, 0};
      q.lock->ring_flag = static_cast<int16_t>(acre_flg(&cflg));
      if (q.batch) q.batch->flag = static_cast<int16_t>(acre_flg(&cflg));
      q.lock->initialised = 1;
    }
  }
  // A failed allocation does not change the result 0; the pointer stays null and the writers test
  // it.
  if (q.rings) {
    ring_empty(q.rings);
    q.rings->area = area;
  }
  if (q.tmp) tmp_empty(q.tmp);
  return 0;
}

int dsp_cmd_write(int stream, const void* cmd, uint32_t size, int switch_flag) {
  dsp_cmd_queue_t& q = dsp_cmdq;
  if (stream != 0 || !q.rings || !q.lock || !cmd || size < 4) return -1;
  // Set by the mode-switch command below and cleared in dsp_cmd_flush_to_area, so nothing can be
  // queued behind that command until the switch is over.
  if (q.lock->switch_lock) {
    printk("Reject dsp command 0x%x during switch mode", static_cast<unsigned>(cmd_word(cmd)));
    return -1;
  }
  ID me = current_task();
  // Another task's batch is open: wait until dsp_cmd_batch_end sets the flag, so that foreign
  // commands do not land in the middle of the group.
  if (q.batch && q.batch->open && q.batch->owner != me) {
    FLGPTN got = 0;
    wai_flg(q.batch->flag, BATCH_DONE, TWF_ORW, &got);
  }
  dsp_cmd_ring_t* r = q.rings;
  bool owner = q.batch && q.batch->open && q.batch->owner == me;
  // A batch owner must not wait here, since the flush that would wake it is held back by its own
  // batch. The mode-switch command does not wait either, because it empties the ring.
  if (!owner && switch_flag != 1) {
    loc_cpu();
    uint32_t count = r->count;
    unl_cpu();
    if (count + 1 > DSP_CMD_MAX) {
      // Tells the next flush that somebody waits; without it the flag would not be set.
      r->full = 1;
      iav_log(1, iav_msg.cmd_dbg_on, "----iav wait flg----");
      FLGPTN got = 0;
      wai_flg(q.lock->ring_flag, 1u << stream, TWF_ORW, &got);
      // clr_flg keeps the bits that are 1 in its argument, so the inverted mask clears just this
      // stream's bit.
      clr_flg(q.lock->ring_flag, ~(1u << stream));
      iav_log(1, iav_msg.cmd_dbg_on, "----iav get flg----");
    }
  }
  if (q.lock->disabled) return tmp_write(cmd, size);
  loc_cpu();
  // The mode-switch command discards what still waits and goes alone.
  if (switch_flag == 1) {
    ring_empty(r);
    q.lock->switch_lock = 1;
  }
  // With wr = 255 and rd = 4095, 3840 bytes are free, which is 30 slots of 128. Equal positions
  // give the full size.
  uint32_t free = r->rd > r->wr ? r->rd - r->wr : r->size - r->wr + r->rd;
  if (r->count == 0) free = r->size;
  // One block of the area holds 31 commands: a batch owner, who skips the wait, is refused the 32nd.
  if (free < DSP_CMD_SIZE || r->count >= DSP_CMD_MAX) {
    unl_cpu();
    printk("sp_ring[%d] buffer full", stream);
    return -1;
  }
  r->count++;
  ring_store(r->buf, r->size, &r->wr, cmd, size);
  SYSTIM now = 0;
  get_tim(&now);
  iav_log(1, iav_msg.cmd_dbg_on, "wr to ring 0x%x, %u", static_cast<unsigned>(cmd_word(cmd)),
          static_cast<unsigned>(now));
  unl_cpu();
  log_vdsp_count();
  return 0;
}

// Answers 0 when the command is in the area, 1 when it had to take the ring or the temporary
// buffer instead, and -1 when it was refused.
int dsp_cmd_write_direct(const void* cmd, uint32_t size) {
  dsp_cmd_queue_t& q = dsp_cmdq;
  if (!q.rings || !q.rings->area || !q.lock || !cmd || size < 4) return -1;
  dsp_cmd_area_t* area = q.rings->area;
  if (area->count >= DSP_CMD_MAX) {
    iav_log(1, iav_msg.cmd_dbg_on, "buf full, 0x%x wr to tmp", static_cast<unsigned>(cmd_word(cmd)));
    return dsp_cmd_write(0, cmd, size, 0) == 0 ? 1 : -1;
  }
  if (q.lock->disabled) return tmp_write(cmd, size) == 0 ? 1 : -1;
  {
    dsp_cpu_lock lock;
    dsp_cmd_t* slot = &area->cmd[area->count];
    memset(slot, 0, DSP_CMD_SIZE);
    memcpy(slot, cmd, size > DSP_CMD_SIZE ? DSP_CMD_SIZE : size);
    area->count++;
    cache_clean_range(&area->count, 4);
    cache_clean_range(slot, DSP_CMD_SIZE);
  }
  SYSTIM now = 0;
  get_tim(&now);
  iav_log(1, iav_msg.cmd_dbg_on, "wr cmd directly 0x%x, %u", static_cast<unsigned>(cmd_word(cmd)),
          static_cast<unsigned>(now));
  return 0;
}

void dsp_cmd_flush_to_area(int stream) {
  dsp_cmd_queue_t& q = dsp_cmdq;
  if (stream != 0 || !q.rings || !q.rings->area || !q.lock) return;
  dsp_cmd_ring_t* r = q.rings;
  dsp_cmd_area_t* area = r->area;
  // The lock outlives the block that carries the switch command: it falls only when no switch is
  // requested and the two leaving marks are not both set.
  if (!iav_state.switch_req && !(iav_state.leaving_enc && iav_state.leaving_dec)) q.lock->switch_lock = 0;
  area->seq++;
  uint32_t bytes = waiting_bytes(r);
  // A zero count keeps the previous block from being taken for a new one. Commands held by a batch
  // stay in the ring for a later flush.
  if ((q.batch && q.batch->hold) || bytes == 0) {
    area->count = 0;
    cache_clean_range(area, 8);
    return;
  }
  area->count = r->count;
  ring_take(r->buf, r->size, &r->rd, reinterpret_cast<uint8_t*>(area->cmd), bytes);
  if (r->full == 1) {
    // The i-form is the service call for interrupt context.
    iset_flg(q.lock->ring_flag, 1u << stream);
    r->full = 0;
  }
  // The first 8 bytes are the area's header with seq and count; the commands follow directly.
  cache_clean_range(area, 8 + bytes);
  // The log needs the count, so it comes before the reset.
  log_codes("copy from ring to command area", reinterpret_cast<const uint8_t*>(area->cmd), r->count);
  r->count = 0;
}

// Diverts new writes to the temporary buffer. Commands already in the ring still go out, as the
// flush does not look at this mark.
void dsp_cmd_disable() {
  if (dsp_cmdq.lock) dsp_cmdq.lock->disabled = 1;
  iav_log(1, iav_msg.cmd_dbg_on, "CMD DISABLE %d", iav_msg.vdsp_on);
}

void dsp_cmd_enable() {
  if (dsp_cmdq.lock) dsp_cmdq.lock->disabled = 0;
  iav_log(1, iav_msg.cmd_dbg_on, "CMD ENABLE %d", iav_msg.vdsp_on);
}

void dsp_cmd_copy_tmp_to_area() {
  dsp_cmd_queue_t& q = dsp_cmdq;
  if (!q.tmp || !q.rings || !q.rings->area) return;
  if (q.batch && q.batch->hold) return;
  dsp_tmp_buf_t* t = q.tmp;
  if (t->count == 0) return;
  dsp_cmd_area_t* area = q.rings->area;
  uint32_t room = area->count < DSP_CMD_MAX ? DSP_CMD_MAX - area->count : 0;
  // Takes what fits and leaves the rest for the next call: with 29 commands in the area and 5
  // waiting, 2 move and 3 stay.
  uint32_t n = t->count < room ? t->count : room;
  uint8_t* dst = reinterpret_cast<uint8_t*>(&area->cmd[area->count]);
  ring_take(t->buf, t->size, &t->rd, dst, n * DSP_CMD_SIZE);
  area->count += n;
  cache_clean_range(&area->count, 4);
  cache_clean_range(dst, n * DSP_CMD_SIZE);
  log_codes("copy from tmp to ring", dst, n);
  t->count -= n;
}

int dsp_cmd_batch_begin() {
  dsp_cmd_batch_t* b = dsp_cmdq.batch;
  if (!b || b->open) return -1;
  b->open = 1;
  // Clears all bits, so that other writers block until the batch ends.
  clr_flg(b->flag, 0);
  b->owner = static_cast<int16_t>(current_task());
  // The batch starts just after a flush, so that it goes to the DSP whole in the next block.
  uint32_t seen = iav_frame_irq_count();
  while (iav_frame_irq_count() == seen) dly_tsk(1);
  // From here each flush publishes an empty block until dsp_cmd_batch_end.
  b->hold = 1;
  return 0;
}

int dsp_cmd_batch_end() {
  dsp_cmd_batch_t* b = dsp_cmdq.batch;
  // A call from a task that does not own the batch changes nothing and still answers 0.
  if (!b || !b->open || b->owner != current_task()) return 0;
  b->open = 0;
  b->owner = -1;
  b->hold = 0;
  // Set last, when the batch is already closed. The bit stays up until the next batch begins, so
  // writers pass in between.
  set_flg(b->flag, BATCH_DONE);
  return 0;
}

void dsp_default_cmd_init(void* area, uint32_t slots) {
  uint8_t* a = static_cast<uint8_t*>(area);
  g_default.wp = a + 8;
  g_default.count = reinterpret_cast<uint32_t*>(a + 4);
  // The 8-byte header costs one slot: with 32 slots of 128 bytes, 31 commands end at byte 3976 of
  // 4096.
  g_default.max = slots - 1;
  *g_default.count = 0;
}

int dsp_default_cmd_append(const void* cmd, uint32_t size) {
  if (!g_default.count) return -1;
  if (*g_default.count >= g_default.max) {
    printk("ERR: default command is over MAX command = %u, cmd 0x%x is skipped", static_cast<unsigned>(g_default.max),
           static_cast<unsigned>(cmd_word(cmd)));
    return -1;
  }
  memset(g_default.wp, 0, DSP_CMD_SIZE);
  memcpy(g_default.wp, cmd, size > DSP_CMD_SIZE ? DSP_CMD_SIZE : size);
  (*g_default.count)++;
  g_default.wp += DSP_CMD_SIZE;
  return 0;
}

uint32_t dsp_default_cmd_count() { return g_default.count ? *g_default.count : 0; }

uint32_t dsp_default_cmd_code(uint32_t i) {
  if (!g_default.count || i >= *g_default.count) return 0;
  // The first command starts 4 bytes after the count.
  return cmd_word(reinterpret_cast<const uint8_t*>(g_default.count) + 4 + i * DSP_CMD_SIZE);
}

void dsp_cmd_dump_pending() {
  if (!dsp_cmdq.rings || !dsp_cmdq.rings->area) return;
  dsp_cmd_area_t* area = dsp_cmdq.rings->area;
  if (area->count == 0) return;
  printk("DSP Command Buffer NOT Empty");
  for (uint32_t i = 0; i < area->count && i < DSP_CMD_MAX; i++)
    printk("cmd_code = 0x%x", static_cast<unsigned>(area->cmd[i].code));
}

int iav_log(int newline, int print, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf answers the untruncated length, so a longer line is cut to the 511 characters really
  // stored.
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  if (print) printk("%s", line);
  if (!iav_msg.base) return -1;
  // The lock keeps lines from different callers whole in the log.
  dsp_cpu_lock lock;
  auto put = [](uint8_t c) {
    *iav_msg.wp = c;
    // The log wraps and overwrites its oldest bytes, while count stops at the buffer size.
    iav_msg.wp = iav_msg.wp >= iav_msg.last ? iav_msg.base : iav_msg.wp + 1;
    if (iav_msg.count < IAV_LOG_SIZE) iav_msg.count++;
  };
  for (int i = 0; i < n; i++) put(static_cast<uint8_t>(line[i]));
  if (newline) put('\n');
  return 0;
}

int iav_log_init() {
  void* aligned = nullptr;
  void* raw = nullptr;
  // The buffer is allocated once; a later call only clears the log.
  if (iav_msg.base == nullptr) {
    if (get_align_buf(&aligned, &raw, IAV_LOG_SIZE, 32, 0) != 0) {
      printk("loacte 0x%x byte non-cache memory for iav msg failed", static_cast<unsigned>(IAV_LOG_SIZE));
      return -1;
    }
    iav_msg.base = static_cast<uint8_t*>(aligned);
  }
  memset(iav_msg.base, 0, IAV_LOG_SIZE);
  iav_msg.wp = iav_msg.base;
  iav_msg.last = iav_msg.base + IAV_LOG_SIZE - 1;
  iav_msg.count = 0;
  printk("iav_msg.base at 0x%x size 0x%x", static_cast<unsigned>(dram_phys(iav_msg.base)),
         static_cast<unsigned>(IAV_LOG_SIZE));
  return 0;
}

// The core services on a kernel: the application message queue and its timers, message queues,
// memory pools and aligned buffers, task names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hmsg.h"
#include "harness.h"
#include "io.h"
#include "memmap.h"
#include "mqueue.h"
#include "soc/rct.h"
#include "src/drivers/soc/rct.h"
#include "system_fixture.h"
#include "tskstat.h"

namespace {

// ---- Application message queue ----

void hmsg_129_posts(VP_INT) {
  hmsg_init();
  // The queue holds 128 words, so post 129 still returns E_OK but pushes out word 1. The receives
  // below therefore start at 2.
  for (uint32_t w = 1; w <= 129; w++) ASSERT_EQ(hmsg_post(w), E_OK);
  for (uint32_t want = 2; want <= 129; want++) {
    hmsg_code_t got = 0;
    ASSERT_EQ(hmsg_trcv(&got, TMO_POL), E_OK);
    EXPECT_EQ(got, want);
  }
  // A receive that times out must leave the caller's variable alone, which this marker value
  // proves.
  hmsg_code_t none = 0xdead;
  EXPECT_EQ(hmsg_trcv(&none, 20), E_TMOUT);
  EXPECT_EQ(none, 0xdeadu);
}
TEST(AppQueue, A129thPostDropsTheOldestAndKeepsOrder) {
  services_boot(hmsg_129_posts);
  harness_run_ms(100);
}

// Starts at a value other than E_OK, so a handler that never ran cannot pass for a successful
// post.
ER isr_post_result = 1;
void isr_posting(INTNO) { isr_post_result = hmsg_post(0x00120000u); }
void hmsg_from_interrupt(VP_INT) {
  // Turns on the kernel's context check, so that a task-only call made from the handler leaves a
  // "wrong context" print for the test to find.
  kernel_set_ctx_assert(TRUE);
  hmsg_init();
  T_DINH dinh{TA_HLNG, reinterpret_cast<FP>(isr_posting)};
  def_inh(40, &dinh);
  harness_raise_irq(40);
  hmsg_code_t got = 0;
  ASSERT_EQ(hmsg_trcv(&got, 100), E_OK);
  EXPECT_EQ(got, 0x00120000u);
  EXPECT_EQ(isr_post_result, E_OK);
}

ER cyc_post_result = 1;
void cyclic_posting(VP_INT) { cyc_post_result = hmsg_post(0x00120001u); }
void hmsg_from_cyclic(VP_INT) {
  kernel_set_ctx_assert(TRUE);
  hmsg_init();
  // TA_STA starts the handler at creation, so its first post comes after about 10 ms, well inside
  // the 100 ms the receive below allows.
  T_CCYC ccyc = {TA_HLNG | TA_STA, 0, reinterpret_cast<FP>(cyclic_posting), 10, 0};
  ID cyc = static_cast<ID>(acre_cyc(&ccyc));
  hmsg_code_t got = 0;
  ASSERT_EQ(hmsg_trcv(&got, 100), E_OK);
  stp_cyc(cyc);
  EXPECT_EQ(got, 0x00120001u);
  EXPECT_EQ(cyc_post_result, E_OK);
}
TEST(AppQueue, PostFromACyclicHandlerNeverBlocks) {
  services_boot(hmsg_from_cyclic);
  harness_run_ms(200);
  EXPECT_TRUE(prints_with("wrong context").empty());
}
TEST(AppQueue, PostFromAnInterruptHandlerUsesTheInterruptForm) {
  services_boot(hmsg_from_interrupt);
  harness_run_ms(200);
  EXPECT_TRUE(prints_with("wrong context").empty());
}

// Each entry is the time in milliseconds since t0 and the word received then.
std::vector<std::pair<uint64_t, hmsg_code_t>> ticks;
void hmsg_timers(VP_INT) {
  hmsg_init();
  // Slot 8 is out of range and gives -1, while stopping a valid slot that is idle counts as
  // success.
  EXPECT_EQ(hmsg_timer_start(8, 100), -1);
  EXPECT_EQ(hmsg_timer_stop(8), -1);
  EXPECT_EQ(hmsg_timer_stop(5), 0);   // not running: unchanged
  uint64_t t0 = harness_ms();
  ASSERT_EQ(hmsg_timer_start(3, 100), 0);
  ASSERT_EQ(hmsg_timer_start(6, 250), 0);
  // This first round only gets both slots running and is thrown away below. It leaves slot 3
  // active with its 100 ms period, so the later start has an old period to replace.
  for (;;) {
    hmsg_code_t w = 0;
    if (hmsg_trcv(&w, 1000) != E_OK) break;
    ticks.emplace_back(harness_ms() - t0, w);
    if (harness_ms() - t0 >= 500) break;
  }
  // A new period replaces the old one from the moment of the call.
  hmsg_timer_stop(6);
  hmsg_code_t stale = 0;
  // Words posted under the old periods must be gone before t0 is taken again, or they would be
  // counted as ticks of the new period.
  while (hmsg_trcv(&stale, TMO_POL) == E_OK) {}
  ticks.clear();
  t0 = harness_ms();
  ASSERT_EQ(hmsg_timer_start(3, 40), 0);
  ASSERT_EQ(hmsg_timer_stop(6), 0);
  for (int i = 0; i < 3; i++) {
    hmsg_code_t w = 0;
    ASSERT_EQ(hmsg_trcv(&w, 1000), E_OK);
    ticks.emplace_back(harness_ms() - t0, w);
  }
  hmsg_timer_stop(3);
  hmsg_code_t w = 0;
  // 300 ms would hold seven periods of 40 ms, so silence for that long shows that slot 3 has
  // really stopped.
  EXPECT_EQ(hmsg_trcv(&w, 300), E_TMOUT);
}
TEST(AppQueue, TimerSlotsPostTheirWordAtTheirPeriod) {
  services_boot(hmsg_timers);
  harness_run_ms(2000);
  // The kernel's cyclic handler starts counting at the next tick: the first word comes after one
  // period, give or take that tick, the next ones exactly one period apart.
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_GE(ticks[0].first, 40u);
  EXPECT_LE(ticks[0].first, 41u);
  // The word carries the slot in its low digits: slot 3 posts 0x000a0003 and slot 6 posts
  // 0x000a0006.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(ticks[i].second, 0x000a0003u);
  EXPECT_EQ(ticks[1].first - ticks[0].first, 40u);
  EXPECT_EQ(ticks[2].first - ticks[1].first, 40u);
}

std::vector<std::pair<uint64_t, hmsg_code_t>> first_ticks;
void hmsg_timer_phase(VP_INT) {
  hmsg_init();
  uint64_t t0 = harness_ms();
  hmsg_timer_start(3, 100);
  hmsg_timer_start(6, 250);
  // Six words reach up to 500 ms: slot 3 is due five times and slot 6 twice by then, so one of the
  // two words due at 500 ms stays unread.
  while (first_ticks.size() < 6) {
    hmsg_code_t w = 0;
    if (hmsg_trcv(&w, 1000) != E_OK) break;
    first_ticks.emplace_back(harness_ms() - t0, w);
  }
}
TEST(AppQueue, FirstTickComesOnePeriodAfterTheStart) {
  services_boot(hmsg_timer_phase);
  harness_run_ms(2000);
  std::vector<std::pair<uint64_t, hmsg_code_t>> want = {{100, 0x000a0003}, {200, 0x000a0003}, {250, 0x000a0006},
                                                        {300, 0x000a0003}, {400, 0x000a0003}, {500, 0x000a0003}};
  // At 500 ms both slots are due; only the order between them is not fixed by the periods. All
  // times are relative to the start, give or take the tick the handlers start on.
  ASSERT_EQ(first_ticks.size(), 6u);
  // A first tick at 101 ms gives a skew of 1, and the tick of slot 6 must then come at 251 ms. A
  // tick before 100 ms would wrap this unsigned difference to a huge value and fail the next
  // check.
  uint64_t skew = first_ticks[0].first - 100;
  EXPECT_LE(skew, 1u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(first_ticks[i].first - skew, want[i].first) << i;
    EXPECT_EQ(first_ticks[i].second, want[i].second) << i;
  }
  EXPECT_EQ(first_ticks[5].first - skew, 500u);
}

// ---- Message queues ----

int mq_id;
std::vector<std::string> mq_log;
void mq_receiver(VP_INT) {
  for (int i = 0; i < 3; i++) {
    uint32_t c = 0, p1 = 0, p2 = 0;
    // The delay before each receive keeps the queue full long enough for the third send to block.
    dly_tsk(50);
    rcv_mqueue(mq_id, &c, &p1, &p2);
    mq_log.push_back("rcv " + std::to_string(c));
  }
  harness_first_task_done();
  ext_tsk();
}
void mq_blocking_send(VP_INT) {
  mqueue_init();
  mq_id = cre_mqueue(2);
  ASSERT_EQ(mq_id, 1);
  T_CTSK ctsk = {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(mq_receiver), 20, 4096, nullptr};
  ASSERT_GT(acre_tsk(&ctsk), 0);
  for (uint32_t c = 1; c <= 3; c++) {
    // Messages 1 and 2 fill the queue at once. The third send waits for the first receive, about
    // 50 ms later, which is what the time check below relies on.
    snd_mqueue(mq_id, c, c * 10, c * 100);
    mq_log.push_back("sent " + std::to_string(c));
    if (c == 3) {
      EXPECT_GE(harness_ms(), 50u);
    }
  }
  // The pointer stays a live view of the queue: count is read through it again after the receiver
  // has run, without a new lookup.
  const mqueue* q = mqueue_get(mq_id);
  EXPECT_EQ(q->count, 2u);
  EXPECT_EQ(q->high_water, 2u);
  // The two messages left need two more receives 50 ms apart, so 200 ms is enough to empty the
  // queue.
  dly_tsk(200);
  EXPECT_EQ(q->count, 0u);
  EXPECT_EQ(q->total, 3u);
}
TEST(MessageQueue, WaitingSendBlocksWhileFullAndResumesWhenSpaceFrees) {
  services_boot(mq_blocking_send);
  harness_run_ms(1000);
  // The sender is more urgent than the receiver: it completes as soon as the first receive frees space.
  std::vector<std::string> want = {"sent 1", "sent 2", "sent 3", "rcv 1", "rcv 2", "rcv 3"};
  EXPECT_EQ(mq_log, want);
}

void mq_forced(VP_INT) {
  mqueue_init();
  int id = cre_mqueue(3);
  ASSERT_GT(id, 0);
  for (uint32_t c : {0xa, 0xb, 0xc}) ASSERT_EQ(psnd_mqueue(id, c, 0, 0), 0);
  EXPECT_EQ(psnd_mqueue(id, 0xe, 0, 0), -1);
  EXPECT_EQ(fsnd_mqueue(id, 0xd, 1, 2), 0);
  const mqueue* q = mqueue_get(id);
  EXPECT_EQ(q->count, 3u);
  // total counts accepted messages: three polled sends and the forced one. The refused 0xe is not
  // counted, and the replaced 0xc is not taken off.
  EXPECT_EQ(q->total, 4u);
  std::vector<uint32_t> got;
  uint32_t c, p1, p2;
  while (prcv_mqueue(id, &c, &p1, &p2) == 0) got.push_back(c);
  EXPECT_EQ(got, (std::vector<uint32_t>{0xa, 0xb, 0xd}));
  EXPECT_EQ(q->count, 0u);
  EXPECT_EQ(prcv_mqueue(id, &c, &p1, &p2), -1);
  // Capacity 1: a send, a refused poll, a receive, an accepted poll.
  int one = cre_mqueue(1);
  EXPECT_EQ(psnd_mqueue(one, 1, 0, 0), 0);
  EXPECT_EQ(psnd_mqueue(one, 2, 0, 0), -1);
  EXPECT_EQ(prcv_mqueue(one, &c, &p1, &p2), 0);
  EXPECT_EQ(psnd_mqueue(one, 3, 0, 0), 0);
}
TEST(MessageQueue, ForcedSendIntoAFullQueueReplacesTheNewest) {
  services_boot(mq_forced);
  harness_run_ms(10);
}

int isr_queue;
void isr_forced_send(INTNO) {
  // With room for three, 1 to 3 fill the queue, then 4 replaces 3 and 5 replaces 4. The
  // isnd_mqueue below finds it full as well and replaces 5, leaving 1, 2 and 6.
  for (uint32_t c = 1; c <= 5; c++) ifsnd_mqueue(isr_queue, c, 0, 0);
  isnd_mqueue(isr_queue, 6, 0, 0);
}
void mq_interrupt_forms(VP_INT) {
  mqueue_init();
  isr_queue = cre_mqueue(3);
  T_DINH dinh{TA_HLNG, reinterpret_cast<FP>(isr_forced_send)};
  def_inh(41, &dinh);
  harness_raise_irq(41);
  dly_tsk(5);
  const mqueue* q = mqueue_get(isr_queue);
  EXPECT_EQ(q->count, 3u);
  std::vector<uint32_t> got;
  uint32_t c, p1, p2;
  while (prcv_mqueue(isr_queue, &c, &p1, &p2) == 0) got.push_back(c);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 6}));
}
TEST(MessageQueue, InterruptFormsNeverWaitAndNeverOverfill) {
  services_boot(mq_interrupt_forms);
  harness_run_ms(50);
  // Only the plain interrupt send reports that it found no space. The forced sends overwrite
  // silently, so one print is expected and not three.
  EXPECT_EQ(prints_with("MQUEUE: isnd_mqueue(1) waits for space").size(), 1u);
}

void mq_bad_ids(VP_INT) {
  mqueue_init();
  uint32_t c, p1, p2;
  // A bad id gives 0, while -1 is kept for a full or empty queue. For psnd_mqueue 0 also means
  // success, so the printed text is what reveals the bad id.
  EXPECT_EQ(snd_mqueue(0, 1, 2, 3), 0);
  EXPECT_EQ(snd_mqueue(17, 1, 2, 3), 0);
  EXPECT_EQ(psnd_mqueue(4, 1, 2, 3), 0);
  EXPECT_EQ(fsnd_mqueue(-1, 1, 2, 3), 0);
  EXPECT_EQ(rcv_mqueue(3, &c, &p1, &p2), 0);
  EXPECT_EQ(prcv_mqueue(3, &c, &p1, &p2), 0);
  EXPECT_EQ(del_mqueue(16), 0);
  // Sixteen queues, then none; a deleted id comes back first.
  for (int i = 1; i <= MQUEUE_MAX; i++) EXPECT_EQ(cre_mqueue(4), i);
  // Creation reports that no queue is left with 0, which is never a valid id: ids run from 1 to
  // MQUEUE_MAX.
  EXPECT_EQ(cre_mqueue(4), 0);
  EXPECT_EQ(del_mqueue(5), 0);
  EXPECT_EQ(snd_mqueue(5, 1, 2, 3), 0);
  EXPECT_EQ(mqueue_get(5), nullptr);
  EXPECT_EQ(cre_mqueue(4), 5);
}
TEST(MessageQueue, BadIdsPrintTheirFailureAndChangeNothing) {
  services_boot(mq_bad_ids);
  harness_run_ms(10);
  for (const char* text :
       {"MQUEUE: snd_mqueue(0) fails", "MQUEUE: snd_mqueue(17) fails", "MQUEUE: psnd_mqueue(4) fails",
        "MQUEUE: fsnd_mqueue(-1) fails", "MQUEUE: del_mqueue(16) fails", "MQUEUE: snd_mqueue(5) fails"})
    EXPECT_TRUE(printed(text)) << text;
  // prcv_mqueue reports a bad id under the name rcv_mqueue, so the two calls on queue 3 leave the
  // same text twice.
  EXPECT_EQ(prints_with("MQUEUE: rcv_mqueue(3) fails").size(), 2u);
}

// ---- Pools and aligned buffers ----

void pools(VP_INT) {
  T_RMPL r1{}, r2{};
  ASSERT_EQ(ref_mpl(MEM_POOL_CACHED, &r1), E_OK);
  ASSERT_EQ(ref_mpl(MEM_POOL_NONCACHED, &r2), E_OK);
  // The cached heap from 0xc0700000 to 0xc34a0000 is 0x02da0000 bytes long. The largest free block
  // may be a little smaller, as the pool can keep some of it for itself.
  EXPECT_LE(r1.fmplsz, 0x02da0000u);
  EXPECT_GT(r1.fmplsz, 0x02d00000u);
  EXPECT_LE(r2.fmplsz, 0x60000u);
  VP a = nullptr, b = nullptr;
  ASSERT_EQ(pget_mpl(MEM_POOL_CACHED, 1000, &a), E_OK);
  ASSERT_EQ(pget_mpl(MEM_POOL_NONCACHED, 1000, &b), E_OK);
  // The pools hand out host pointers, so they are turned back into board addresses before they are
  // compared with the memory map.
  uint32_t pa = dram_phys(a), pb = dram_phys(b);
  EXPECT_GE(pa, 0xc0700000u);
  EXPECT_LE(pa + 1000, 0xc34a0000u);
  EXPECT_GE(pb, 0xc34a0000u);
  EXPECT_LE(pb + 1000, 0xc3500000u);

  for (uint32_t align : {32u, 64u, 4096u}) {
    for (int cached : {1, 0}) {
      void* aligned = nullptr;
      void* raw = nullptr;
      ASSERT_EQ(get_align_buf(&aligned, &raw, 3000, align, cached), 0);
      uintptr_t r = reinterpret_cast<uintptr_t>(raw), al = reinterpret_cast<uintptr_t>(aligned);
      EXPECT_EQ(al % align, 0u);
      // The aligned pointer always moves past the raw one, even when raw is already aligned: with
      // an alignment of 32, a raw address ending in 0x40 gives one ending in 0x60.
      EXPECT_GT(al, r);
      EXPECT_LE(al, r + align);
      // The whole aligned buffer lies inside the raw block of size + 2 x alignment.
      memset(aligned, 0x5a, 3000 + align - 1);
      // The release takes the raw pointer. The aligned one lies inside the block and is not what
      // the pool handed out.
      EXPECT_EQ(rel_align_buf(raw, cached), 0);
    }
  }
  EXPECT_EQ(rel_align_buf(reinterpret_cast<void*>(0x1234), 1), -1);
}
TEST(MemoryPools, PoolsOneAndTwoCoverTheHeapsAndAlignedBuffersFitTheirBlock) {
  services_boot(pools);
  harness_run_ms(1);
  EXPECT_TRUE(printed("rel_mpl() failed in rel_align_buf"));
}

void pool_exhaustion(VP_INT) {
  // Fill pool 1 with 1 MB blocks carrying a pattern, then ask for more.
  std::vector<void*> raws, blocks;
  for (;;) {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, 1 << 20, 32, 1) != 0) break;
    // The block's index serves as its pattern. With fewer than 100 blocks no two share a value, so
    // an overlap between blocks would show.
    memset(aligned, static_cast<int>(raws.size() & 0xff), 1 << 20);
    raws.push_back(raw);
    blocks.push_back(aligned);
    // Stops the loop if the pool never reports that it is exhausted.
    ASSERT_LT(raws.size(), 100u);
  }
  // The heap is about 45.6 MB and each request costs 1 MB plus twice the alignment, so at most 45
  // blocks fit. The bound of 40 leaves some slack.
  EXPECT_GE(raws.size(), 40u);
  void* aligned = nullptr;
  void* raw = nullptr;
  EXPECT_EQ(get_align_buf(&aligned, &raw, 1 << 20, 32, 1), -1);
  // Nothing was lost: every block still holds its pattern, and freeing one serves a request again.
  for (size_t i = 0; i < raws.size(); i++) {
    const uint8_t* p = static_cast<const uint8_t*>(blocks[i]);
    EXPECT_EQ(p[0], static_cast<uint8_t>(i & 0xff));
    EXPECT_EQ(p[(1 << 20) - 1], static_cast<uint8_t>(i & 0xff));
  }
  EXPECT_EQ(rel_align_buf(raws.back(), 1), 0);
  // Asking for the same size again works only if the freed block came back whole.
  EXPECT_EQ(get_align_buf(&aligned, &raw, 1 << 20, 32, 1), 0);
  // Pool 2 is untouched by pool 1's exhaustion.
  EXPECT_EQ(get_align_buf(&aligned, &raw, 4096, 32, 0), 0);
}
TEST(MemoryPools, ExhaustingPoolOneFailsWithItsTextAndLosesNothing) {
  services_boot(pool_exhaustion);
  harness_run_ms(1);
  EXPECT_FALSE(prints_with("pget_mpl() failed in get_align_buf").empty());
}

// ---- Task names ----

void names(VP_INT) {
  task_name_table_clear();
  for (ID id = 1; id <= 96; id++) {
    std::string name = "task-" + std::to_string(id) + std::string(static_cast<size_t>(id), 'n');
    name.resize(std::min<size_t>(name.size(), 127));
    task_set_name(id, name.c_str());
  }
  // Reading starts only after all 96 names are written, so a name that spilled into another slot
  // would be caught.
  for (ID id = 1; id <= 96; id++) {
    std::string name = "task-" + std::to_string(id) + std::string(static_cast<size_t>(id), 'n');
    name.resize(std::min<size_t>(name.size(), 127));
    EXPECT_EQ(std::string(task_get_name(id)), name) << id;
  }
  ID self = 0;
  get_tid(&self);
  task_name_table_clear();
  EXPECT_STREQ(task_get_name(0), "?");
  // Id 0 stands for the calling task, so a name set through 0 must also be found under the task's
  // real id.
  task_set_name(0, "tester");
  EXPECT_STREQ(task_get_name(0), "tester");
  EXPECT_STREQ(task_get_name(self), "tester");
  // Ids end at 96. Setting a name for 97 is ignored, and reading it gives the same "?" as an
  // unnamed task.
  task_set_name(97, "nobody");
  EXPECT_STREQ(task_get_name(97), "?");
  EXPECT_STREQ(task_get_name(-1), "?");
  // A name of 128 bytes or more is cut and still ends with its terminator.
  for (size_t len : {127u, 128u, 300u}) {
    std::string longname(len, 'L');
    task_set_name(5, longname.c_str());
    const char* got = task_get_name(5);
    // Lengths 128 and 300 both come back as 127. The limit of 200 keeps strnlen from running on if
    // the terminator were missing.
    EXPECT_EQ(strnlen(got, 200), std::min<size_t>(len, 127)) << len;
  }
  // The neighbouring slot is not touched by a long name.
  task_set_name(6, "six");
  task_set_name(5, std::string(500, 'x').c_str());
  EXPECT_STREQ(task_get_name(6), "six");
}
TEST(TaskNames, NinetySixNamesUnnamedReadsQuestionMarkLongNamesAreCut) {
  services_boot(names);
  harness_run_ms(1);
}

void stats(VP_INT) {
  // The bus clock is the clock driver's reading of the clock controller, which a bare board lacks.
  rct_attach();
  tskstat_init(rct_get_apb_freq(), nullptr);
  tskstat_reset();
  // One tick at 108 MHz lasts 9.26 ns, cut to the whole number 9. As 972 is 9 times 108, the
  // factor to microseconds is built on that 9 and not on the exact length.
  EXPECT_EQ(tskstat_live()->ns_per_tick, 9u);
  EXPECT_FLOAT_EQ(tskstat_live()->unit_to_us, 1024.0f / 972.0f);
  // Timer lines are not measured.
  tskstat_isr_enter(12);
  tskstat_isr_exit(12);
  EXPECT_EQ(tskstat_get_isr_count_live(12), 0u);
}
TEST(TaskStats, ScalingForA108MHzBusAndTimerLinesUnmeasured) {
  services_boot(stats);
  harness_run_ms(1);
}

}   // namespace

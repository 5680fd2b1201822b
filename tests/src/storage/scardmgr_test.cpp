// The card manager, storage task, debouncer and flusher on the simulated clock: a card in slot 3
// whose presence the test flips, card-detect messages posted as the SD interrupt posts them, and
// eight listeners recording what they hear and when.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/stk.h"
#include "storage_bench.h"

namespace {

struct heard {
  int listener, slot, event;
  uint64_t ms;
};
std::vector<heard> g_heard;
std::string g_fail;

#define CHECK(cond)                                           \
  do {                                                        \
    if (!(cond) && g_fail.empty()) g_fail = "failed: " #cond; \
  } while (0)

template <int N>
void listener(int slot, int event) {
  g_heard.push_back({N, slot, event, harness_ms()});
}
const scardmgr_listener listeners[] = {listener<0>, listener<1>, listener<2>, listener<3>,
                                       listener<4>, listener<5>, listener<6>, listener<7>};

void add_listeners() {
  for (int i = 0; i < SCARDMGR_LISTENERS; i++) CHECK(scardmgr_add_listener(listeners[i]) == i);
  CHECK(scardmgr_add_listener(listener<0>) == -1);
}

void wait_until(uint64_t ms) {
  uint64_t now = harness_ms();
  if (ms > now) dly_tsk(RELTIM(ms - now));
}

// Times at which all eight listeners heard (slot 3, event), in order, one entry per event.
std::vector<std::pair<int, uint64_t>> events_of_slot3() {
  std::vector<std::pair<int, uint64_t>> out;
  for (size_t i = 0; i < g_heard.size(); i++) {
    if (g_heard[i].listener != 0) continue;
    int seen = 0;
    for (size_t j = i; j < g_heard.size() && j < i + 8; j++)
      if (g_heard[j].slot == 3 && g_heard[j].event == g_heard[i].event && g_heard[j].listener == int(j - i)) seen++;
    if (seen == 8) out.push_back({g_heard[i].event, g_heard[i].ms});
  }
  return out;
}

void debou_insert() { debou_post(stk_word(3, STK_INSERT), 0); }
void debou_eject() { debou_post(stk_word(3, STK_EJECT), 0); }

// ---- listeners -----------------------------------------------------------------------------------

void listeners_body() {
  attach_card();
  add_listeners();
  g_card.present = false;
  wait_until(2000);
  g_card.present = true;
  debou_insert();   // after a quiet period: reported at once, then the card settles for 550 ms
  wait_until(4000);
  FF_FILE* held = ff_fopen("d:\\rec.bin", "w");
  CHECK(held != nullptr);
  g_card.present = false;
  debou_eject();   // never delayed
  wait_until(7000);
  CHECK(ff_fwrite("x", 1, 1, held) == 0);
  CHECK(ff_fclose(held) == FF_ERR_NO_BACKEND);
}

TEST(CardManager, EightListenersHearInsertAfterSettlingAndEjectAtOnce) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(listeners_body));
  EXPECT_EQ(g_fail, "");
  auto ev = events_of_slot3();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, SCARDMGR_EV_READY);
  EXPECT_GE(ev[0].second, 2000u + STK_SD_HOLD_MS);
  EXPECT_LE(ev[0].second, 2000u + STK_SD_HOLD_MS + 20);
  EXPECT_EQ(ev[1].first, SCARDMGR_EV_REMOVED);
  EXPECT_GE(ev[1].second, 4000u);
  EXPECT_LE(ev[1].second, 4020u);
  EXPECT_EQ(g_heard.size(), 16u);
}

void settle_body() {
  attach_card();
  add_listeners();
  wait_until(2000);
  g_card.present = true;
  debou_insert();
  wait_until(2300);
  g_card.present = false;   // gone before the settle timer looks again
  wait_until(5000);
}

TEST(StorageTask, CardRemovedBeforeItSettledGivesNoEvent) {
  g_card.disk = make_image(2048, "-F 12");
  ASSERT_TRUE(storage_run(settle_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_TRUE(g_heard.empty());
}

// ---- debouncer -----------------------------------------------------------------------------------

void debounce_body() {
  attach_card();
  add_listeners();
  stk_set_hold(3, 0);   // the debouncer's own timing alone
  g_card.present = false;
  wait_until(2000);
  g_card.present = true;
  debou_insert();   // quiet before: at once
  wait_until(2100);
  g_card.present = false;
  debou_eject();   // at once
  wait_until(2200);
  g_card.present = true;
  debou_insert();   // 200 ms after the first insert: 1500 ms after it
  wait_until(6000);
  g_card.present = false;
  debou_eject();   // at once, then the eject alarm runs
  wait_until(6500);
  g_card.present = true;   // back within 1500 ms without an insert interrupt: a false eject
  wait_until(9000);
  debou_set_enable(3, 0);
  g_card.present = false;
  debou_eject();
  wait_until(9100);
  g_card.present = true;
  debou_insert();   // debouncing off: at once
  wait_until(10000);
}

TEST(Debouncer, InsertsSettleFifteenHundredMillisecondsEjectsNeverWait) {
  g_card.disk = make_image(2048, "-F 12");
  ASSERT_TRUE(storage_run(debounce_body));
  EXPECT_EQ(g_fail, "");
  auto ev = events_of_slot3();
  struct want {
    int event;
    uint64_t at;
  } wants[] = {
      {1, 2000}, {2, 2100}, {1, 3500}, {2, 6000}, {1, 7500}, {2, 9000}, {1, 9100},
  };
  ASSERT_EQ(ev.size(), std::size(wants));
  for (size_t i = 0; i < ev.size(); i++) {
    EXPECT_EQ(ev[i].first, wants[i].event) << i;
    EXPECT_GE(ev[i].second, wants[i].at) << i;
    EXPECT_LE(ev[i].second, wants[i].at + 20) << i;
  }
}

// ---- flusher -------------------------------------------------------------------------------------

uint8_t g_fsi[512];
flusher_request g_req{3, g_fsi, 1, 1};
void fsi_flush_cb(uint32_t) { flusher_post(&g_req, 1); }

void flusher_body() {
  attach_card();
  flusher_set_callback(3, fsi_flush_cb);
  wait_until(2100);
  flusher_mark(3, 0);   // one write
  wait_until(4500);
  for (uint64_t t = 5000; t <= 8000; t += 300) {   // continuous writes hold the flush off
    wait_until(t);
    flusher_mark(3, 0);
  }
  wait_until(11000);
  flusher_mark(3, 0);
  flusher_mark(3, 1);   // cleaned by the writer itself: nothing to flush
  wait_until(14000);
}

TEST(Flusher, DriveIdleForASecondIsWrittenBackByTheNextTick) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.locked_writes = 0;
  ASSERT_TRUE(storage_run(flusher_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_EQ(g_card.locked_writes, 2);
  // The second flush came after the last of the continuous writes (at 8000 ms), not during them.
  EXPECT_GE(g_card.last_locked_write_ms, 8000u + FLUSHER_IDLE_MS);
  EXPECT_LE(g_card.last_locked_write_ms, 8000u + FLUSHER_IDLE_MS + FLUSHER_PERIOD_MS + 20);
}

// ---- registry, status, mount and the error log ---------------------------------------------------

void registry_body() {
  scardmgr_status st;
  CHECK(scardmgr_get_status(5, &st) == -1);
  CHECK(scardmgr_get_status(26, &st) == -1);
  attach_card();
  CHECK(scardmgr_get_status(3, &st) == 0 && st.present == 1);
  g_card.present = false;
  CHECK(scardmgr_mount(3) == SCARDMGR_NO_MEDIUM);
  CHECK(scardmgr_umount(3) == SCARDMGR_NO_MEDIUM);
  g_card.present = true;
  g_card.mbr_type = 0x83;
  CHECK(scardmgr_mount(3) == -1);
  g_card.mbr_type = 1;
  CHECK(scardmgr_umount(3) == 0);
  CHECK(scardmgr_mount(3) == 0);
  CHECK(ff_mkdir("d:\\after") == 0);
  for (int i = 1; i <= 7; i++) scardmgr_log_ioerr(3, -i, i == 7 ? "a text that is much longer than thirty-one" : "e");
  scardmgr_ioerr log[10];
  CHECK(scardmgr_get_ioerr(3, log, 10) == 5);
  CHECK(log[0].code == -7 && log[4].code == -3);
  CHECK(strlen(log[0].text) == 31);
  CHECK(scardmgr_get_ioerr(3, log, 0) == 0);
  scardmgr_unregister_slot(3);
  CHECK(scardmgr_get_status(3, &st) == -1);
  CHECK(ff_mkdir("d:\\gone") == -1 || ff_mkdir("d:\\gone") == FF_ERR_NO_BACKEND);
}

TEST(CardManager, RegistryStatusMountAndErrorLog) {
  g_card.disk = make_image(2048, "-F 12");
  g_card.mbr_type = 1;
  ASSERT_TRUE(storage_run(registry_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_TRUE(run_fsck(g_card.disk).clean);
}

}   // namespace

namespace {

std::vector<int> g_order;
void slow_listener(int, int event) {
  g_order.push_back(event);
  if (event == 100) dly_tsk(100);   // the queue fills meanwhile
}

void queue_body() {
  CHECK(scardmgr_add_listener(slow_listener) == 0);
  scardmgr_post_event(5, 100);
  dly_tsk(10);
  for (int e = 1; e <= 12; e++) CHECK(scardmgr_post_event(5, e) == 0);   // never refused
  dly_tsk(300);
}

TEST(CardManager, FullQueueLosesTheOldestEventsNotTheNewest) {
  ASSERT_TRUE(storage_run(queue_body));
  EXPECT_EQ(g_fail, "");
  EXPECT_EQ(g_order, std::vector<int>({100, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}   // namespace

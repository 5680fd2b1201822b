// The resource manager behind its entry, on the chip models with the middleware started: the
// operations' sets, waiting on a held resource, the all-or-nothing request, status changes and the
// liberation of what was never taken.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "format/fmt_test_util.h"
#include "src/mw/mw.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_resource.h"

namespace {

bool run(const std::function<void()>& body) { return fmt_run(body); }

// The timeout travels as a bare 32-bit word because the entry takes every argument that way.
// Callers get the entry's own result back: 0 when the whole set was granted, -1 when it was not.
int32_t request(uint32_t op, int32_t timeout) {
  return mw_resource_func(0xB8000005, op, static_cast<uint32_t>(timeout));
}
int32_t liberate(uint32_t op) { return mw_resource_func(0xB8000006, op, 0); }
// The owner of a resource is the code of the operation that holds it, and 0 when it is free. It
// names the operation, not the task, so two clients asking for the same operation look alike here.
int owner(uint32_t id) { return mw_res_get_owner(&id); }

// A second client in its own task: requests an operation once, keeps the result.
struct client {
  uint32_t op;
  int32_t timeout;
  // Neither 0 nor -1, so a client that never got its answer cannot pass for a granted or a refused
  // one.
  int32_t result = 99;
  uint64_t waited_ms = 0;
  // Set last, after the result and the waiting time, so whoever polls it finds both filled in.
  bool finished = false;
};
// The client is used through a bare pointer, so it must outlive the task; the test keeps it on its
// stack and waits for finished.
void client_task(VP_INT arg) {
  auto* c = reinterpret_cast<client*>(arg);
  uint64_t t0 = sim_now();
  c->result = request(c->op, c->timeout);
  c->waited_ms = (sim_now() - t0) / SIM_MS;
  c->finished = true;
  ext_tsk();
}
void start_client(client* c) {
  // TA_ACT makes the task ready as soon as it is created, so no separate start call is needed.
  T_CTSK ct{TA_HLNG | TA_ACT, reinterpret_cast<VP_INT>(c), reinterpret_cast<FP>(client_task), 20, 8192, nullptr};
  ASSERT_GT(acre_tsk(&ct), 0);
}

TEST(MwResource, EachOperationTakesAndGivesBackItsSet) {
  struct op_case {
    uint32_t op;
    std::vector<uint32_t> ids;
  };
  // The sets overlap (0x04 is in four of them), so each case must give its set back before the
  // next one asks. 0xB8008002 and 0xB8008004 have the same set and differ only in the owner
  // recorded.
  const op_case cases[] = {
      {0xB8008000, {0x16}},
      {0xB8008001, {0x04, 0x08, 0x0A, 0x0E, 0x12, 0x10}},
      {0xB8008002, {0x04, 0x0A, 0x12}},
      {0xB8008003, {0x08, 0x0E}},
      {0xB8008004, {0x04, 0x0A, 0x12}},
      {0xB8008005, {0x02, 0x04, 0x0A}},
      {0xB8008006, {0x06, 0x0C}},
  };
  struct seen {
    int req, lib;
    std::vector<int> owners_held, owners_after;
  };
  std::vector<seen> got;
  // Each start value differs from the one expected below, so a step that did not run shows up as a
  // failure.
  int status = -1, attr = -1, absent_status = 0, absent_attr = 0, unknown_req = 0, unknown_lib = 0, unknown_cmd = 0;
  ASSERT_TRUE(run([&] {
    for (const op_case& c : cases) {
      seen s;
      s.req = request(c.op, 10);
      for (uint32_t id : c.ids) s.owners_held.push_back(owner(id));
      s.lib = liberate(c.op);
      for (uint32_t id : c.ids) s.owners_after.push_back(owner(id));
      got.push_back(s);
    }
    uint32_t id = 0x16, none = 0x18;
    int32_t out = -1;
    // The status comes back through the second pointer, so it is copied out before the next call
    // reuses the variable.
    mw_resource_func(0xB8000002, reinterpret_cast<uintptr_t>(&id), reinterpret_cast<uintptr_t>(&out));
    status = out;
    mw_resource_func(0xB8000004, reinterpret_cast<uintptr_t>(&id), reinterpret_cast<uintptr_t>(&out));
    attr = out;
    absent_status = mw_resource_func(0xB8000002, reinterpret_cast<uintptr_t>(&none), reinterpret_cast<uintptr_t>(&out));
    absent_attr = mw_resource_func(0xB8000004, reinterpret_cast<uintptr_t>(&none), reinterpret_cast<uintptr_t>(&out));
    unknown_req = request(0xB8008009, 10);
    unknown_lib = liberate(0xB8008009);
    unknown_cmd = mw_resource_func(0xB8000009, 0, 0);
  }));
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(got[i].req, 0) << std::hex << cases[i].op;
    EXPECT_EQ(got[i].lib, 0) << std::hex << cases[i].op;
    // Codes such as 0xB8008001 have the top bit set, so as an int an owner is negative; compare it
    // for equality, not with > 0.
    EXPECT_EQ(got[i].owners_held, std::vector<int>(cases[i].ids.size(), static_cast<int>(cases[i].op)));
    EXPECT_EQ(got[i].owners_after, std::vector<int>(cases[i].ids.size(), 0));
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(attr, 1);
  EXPECT_EQ(absent_status, -1);
  EXPECT_EQ(drv_count_printed("mw_resource_get_status: No such resource 18"), 1);
  EXPECT_EQ(absent_attr, -1);
  EXPECT_EQ(unknown_req, -1);
  EXPECT_EQ(drv_count_printed("MWRES REQUEST: Unknown Operation"), 1);
  EXPECT_EQ(unknown_lib, -1);
  EXPECT_EQ(drv_count_printed("MWRES_LIBERATE: Unknown Operation"), 1);
  EXPECT_EQ(unknown_cmd, -1);
}

TEST(MwResource, ASecondRecorderWaitsItsTimeOutThenHoldsNothing) {
  client second{0xB8008005, 200};
  int first = -1, owner02 = 0, owner04 = 0, owner0a = 0, after_release = -1;
  ASSERT_TRUE(run([&] {
    first = request(0xB8008005, 10);
    start_client(&second);
    while (!second.finished) dly_tsk(10);
    owner02 = owner(0x02), owner04 = owner(0x04), owner0a = owner(0x0A);
    // The first holder's set is whole: it gives it back, and the set is free for the next.
    liberate(0xB8008005);
    after_release = request(0xB8008005, 10);
  }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second.result, -1);
  EXPECT_GE(second.waited_ms, 200u);
  // The set has three resources, all held. Waiting 200 ms for each would take about 600 ms, so
  // staying under 400 ms means a single wait.
  EXPECT_LT(second.waited_ms, 400u) << "it stops at the first resource it cannot have";
  EXPECT_EQ(drv_count_printed("mw_res_request: Request timeout"), 1);
  // Both clients use the same operation code, so these owners also show that the refused request
  // did not free the first holder's set.
  EXPECT_EQ(owner02, static_cast<int>(0xB8008005));
  EXPECT_EQ(owner04, static_cast<int>(0xB8008005));
  EXPECT_EQ(owner0a, static_cast<int>(0xB8008005));
  EXPECT_EQ(after_release, 0);
}

TEST(MwResource, AFailedRequestGivesBackWhatItTookAndLeavesOtherOwnersAlone) {
  // The sound player holds 0x08 and 0x0E; the video player's set needs them in its middle, and its
  // last resource (0x10) is free: the request fails as a whole.
  int sound = -1, video = 0, sound_liberate = -1, video_after = -1;
  std::vector<int> owners;
  // In the order of the video player's set, so each owner lines up with the step of the request:
  // 0x04 comes before the held 0x08, the rest after it.
  const uint32_t ids[] = {0x04, 0x08, 0x0A, 0x0E, 0x12, 0x10};
  ASSERT_TRUE(run([&] {
    sound = request(0xB8008003, 10);
    video = request(0xB8008001, 20);
    for (uint32_t id : ids) owners.push_back(owner(id));
    sound_liberate = liberate(0xB8008003);
    video_after = request(0xB8008001, 20);
  }));
  EXPECT_EQ(sound, 0);
  EXPECT_EQ(video, -1);
  // 0x04 was free and ahead of the conflict, yet reads 0 afterwards, while 0x08 and 0x0E still
  // belong to the sound player.
  EXPECT_EQ(owners, (std::vector<int>{0, static_cast<int>(0xB8008003), 0, static_cast<int>(0xB8008003), 0, 0}));
  EXPECT_EQ(drv_count_printed("mw_res_request: Request timeout"), 1) << "stopped at 0x08";
  EXPECT_EQ(sound_liberate, 0) << "the sound player's set was whole";
  EXPECT_EQ(video_after, 0) << "nothing of the failed request was left taken";
}

TEST(MwResource, StatusChangesAndLiberatingWhatWasNeverTaken) {
  uint32_t r16 = 0x16, r02 = 0x02, none = 0x40;
  int held = 0, bad = 0, absent = 0, disable = -1, denied = 0, enable = -1, again = -1, never = 0, extra = 0,
      extra2 = 0;
  int owner10 = -1;
  ASSERT_TRUE(run([&] {
    request(0xB8008000, 10);
    held = mw_resource_func(0xB8000003, reinterpret_cast<uintptr_t>(&r16), 0);
    liberate(0xB8008000);
    bad = mw_resource_set_status(&r16, 2);
    absent = mw_resource_set_status(&none, 0);
    // The same call was refused while 0x16 was held; it succeeds now only because the operation
    // was liberated first.
    disable = mw_resource_func(0xB8000003, reinterpret_cast<uintptr_t>(&r16), 0);
    denied = request(0xB8008000, 10);
    // Status 1 makes the resource available again; without this the next request would be refused
    // like the one before.
    enable = mw_resource_set_status(&r16, 1);
    again = request(0xB8008000, 10);
    never = mw_resource_liberate(&r02);
    // 0xB8008005 is never requested in this body, so the condition for this operation is not met.
    extra = request(0xB8008008, 10);
    extra2 = request(0xB8008007, 10);
    owner10 = owner(0x10);
  }));
  EXPECT_EQ(held, -1);
  // This message prints the id in decimal, 0x16 being 22, while the one for a missing resource
  // prints 0x40 as 40, in hex.
  EXPECT_EQ(drv_count_printed("mw_resource_set_status: 22 is occupied. Release it first."), 1);
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(drv_count_printed("mw_resource_set_status: status 2 not allowed"), 1);
  EXPECT_EQ(absent, -1);
  EXPECT_EQ(drv_count_printed("mw_resource_set_status: No such resource 40"), 1);
  EXPECT_EQ(disable, 0);
  EXPECT_EQ(drv_count_printed("mw_resource_set_status: status DISABLED"), 1);
  EXPECT_EQ(denied, -1);
  EXPECT_EQ(drv_count_printed("mw_resource_request: resource disabled"), 1);
  EXPECT_EQ(enable, 0);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(never, -1);
  EXPECT_EQ(drv_count_printed("MW_RESOURCE_LIBERATE: 1 Not occupied yet"), 1);
  EXPECT_EQ(extra, -1) << "0xB8008008 needs a granted 0xB8008005";
  EXPECT_EQ(extra2, -1);
  EXPECT_EQ(owner10, 0) << "and requests nothing";
}

}   // namespace

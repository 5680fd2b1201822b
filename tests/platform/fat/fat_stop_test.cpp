// A task stopped while it is held at its next library call, as the file layer stops a task (held,
// then ended once it waits), loses no host memory: no destructor of a stopped task's frames runs, so
// whatever the call had taken from the host heap before the hold would stay taken for good.
//
// The allocation hook of this program remembers every host allocation made on the stopped task's
// host thread until something frees it.
#include "fat_image.h"
#include "harness.h"
#include "platform/fat/prfile2.h"
#include "platform/fat/prfile2_kernel.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include <gtest/gtest.h>

namespace {

// ---- allocations of the watched thread ---------------------------------------------------------

thread_local bool t_watched = false;
constexpr int kWatchSlots = 256;
std::mutex g_watch_lock;
void* g_watch[kWatchSlots];
std::atomic<int> g_watch_count{0};
bool g_watch_overflow = false;

void note_alloc(void* p) {
  if (!t_watched || !p) return;
  std::lock_guard<std::mutex> lock(g_watch_lock);
  for (void*& slot : g_watch)
    if (!slot) {
      slot = p;
      g_watch_count++;
      return;
    }
  g_watch_overflow = true;
}

void note_free(void* p) {
  if (!p || g_watch_count.load() == 0) return;
  std::lock_guard<std::mutex> lock(g_watch_lock);
  for (void*& slot : g_watch)
    if (slot == p) {
      slot = nullptr;
      g_watch_count--;
      return;
    }
}

// What the watched thread took and nothing gave back; forgotten afterwards.
int take_live_watched() {
  std::lock_guard<std::mutex> lock(g_watch_lock);
  int n = g_watch_count.load();
  for (void*& slot : g_watch) slot = nullptr;
  g_watch_count = 0;
  return n;
}

}   // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// ---- the calls stopped at their hold ----------------------------------------------------------

// Names longer than a string keeps in itself, so that a name put on the host heap would show.
#define DIR_A "d:\\A directory with a long name"
#define DIR_B "d:\\Another directory, long too"
#define FILE_A "d:\\A file with a long name.txt"
#define FILE_B "d:\\Another file of a long name.txt"

PF_DTA g_dta;
PF_STAT g_st;
uint32_t g_count;

struct stop_case {
  const char* what;
  int (*call)();
};

const stop_case kCases[] = {
    {"pf_fopen", [] { return pf_fopen(FILE_A, "w") ? 0 : -1; }},
    {"pf_fopen_w", [] { return pf_fopen_w(u"" FILE_A, u"w+b") ? 0 : -1; }},
    {"pf_mkdir", [] { return pf_mkdir(DIR_A); }},
    {"pf_mkdir_w", [] { return pf_mkdir_w(u"" DIR_A); }},
    {"pf_remove_tree_w", [] { return pf_remove_tree_w(u"" DIR_A); }},
    {"pf_chdir", [] { return pf_chdir(DIR_A); }},
    {"pf_fstat", [] { return pf_fstat(FILE_A, &g_st); }},
    {"pf_chmod_dir_w", [] { return pf_chmod_dir_w(u"" DIR_A, 0x01); }},
    {"pf_fsfirst_w", [] { return pf_fsfirst_w(u"" DIR_A "\\*.*", 0x7f, &g_dta); }},
    {"pf_rename", [] { return pf_rename(FILE_A, FILE_B); }},
    {"pf_move_w", [] { return pf_move_w(u"" FILE_A, u"" FILE_B); }},
    {"pf_cleandir", [] { return pf_cleandir(DIR_A, "a long pattern*.*", 0, &g_count); }},
    {"pf_chmoddir_w", [] { return pf_chmoddir_w(u"" DIR_B, u"a long pattern*.*", 0x7f, 0x2001, &g_count); }},
    {"pf_cinsert", [] { return pf_cinsert(FILE_A, 0, 512); }},
    {"pf_divide_w", [] { return pf_divide_w(u"" FILE_A, u"" FILE_B, 512); }},
    {"pf_combine", [] { return pf_combine(FILE_A, FILE_B); }},
};
constexpr int kCaseCount = int(sizeof kCases / sizeof kCases[0]);

mem_disk g_disk;
int g_live[kCaseCount];
STAT g_held_state[kCaseCount];
bool g_out_at_server[kCaseCount];
bool g_returned[kCaseCount];
ER g_stopped[kCaseCount];
int g_after = -1;
int g_made_a = 0, g_made_file = 0;

void victim(VP_INT i) {
  t_watched = true;
  kCases[i].call();
  t_watched = false;
  g_returned[i] = true;
}

TEST(StopTest, TaskStoppedWhileHeldInANamedCallLosesNoHostMemory) {
  g_disk = make_image(4096, "-F 16 -s 1");
  harness_boot([](VP_INT) {
    pf_attach_mem(&g_disk);
    ASSERT_EQ(pf_init_prfile2(), 0);
    ASSERT_EQ(pf_mkdir(DIR_B), 0);   // the server has run once: every context is made before a victim runs
    for (int i = 0; i < kCaseCount; i++) {
      // More urgent than this task: it runs at once, up to where it is held.
      T_CTSK c{TA_HLNG, i, reinterpret_cast<FP>(victim), 5, 4096, nullptr};
      ER_ID id = acre_tsk(&c);
      ASSERT_GT(id, 0);
      prf2_hold(id, true);
      ASSERT_EQ(act_tsk(id), E_OK);
      T_RTSK r{};
      ASSERT_EQ(ref_tsk(id, &r), E_OK);
      g_held_state[i] = r.tskstat;
      g_out_at_server[i] = prf2_in_call(id);
      g_stopped[i] = ter_tsk(id);
      prf2_hold(id, false);
      g_live[i] = take_live_watched();
      ASSERT_EQ(del_tsk(id), E_OK);
    }
    // The library goes on, and nothing of the stopped calls was carried out.
    g_after = pf_mkdir("d:\\after");
    PF_STAT st;
    g_made_a = pf_fstat(DIR_A, &st) == 0;
    g_made_file = pf_fstat(FILE_A, &st) == 0;
    ASSERT_EQ(pf_unmount('d', 0), 0);
  });
  harness_run_ms(2000);
  for (int i = 0; i < kCaseCount; i++) {
    SCOPED_TRACE(kCases[i].what);
    EXPECT_EQ(g_held_state[i], TTS_WAI);
    EXPECT_FALSE(g_out_at_server[i]);
    EXPECT_EQ(g_stopped[i], E_OK);
    EXPECT_FALSE(g_returned[i]);
    EXPECT_EQ(g_live[i], 0) << "host allocations of the stopped call never given back";
  }
  EXPECT_FALSE(g_watch_overflow);
  EXPECT_EQ(g_after, 0);
  EXPECT_FALSE(g_made_a);
  EXPECT_FALSE(g_made_file);
  fsck_result r = run_fsck(g_disk);
  EXPECT_TRUE(r.clean) << r.output;
}

}   // namespace

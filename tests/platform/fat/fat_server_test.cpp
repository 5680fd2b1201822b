// The server task: calls from tasks run in "prfile2" at priority 50 while the caller sleeps, calls
// of several tasks are carried out one at a time, and each task reads its own pf_errnum.
#include "fat_image.h"
#include "harness.h"
#include "platform/fat/prfile2.h"
#include "platform/fat/prfile2_kernel.h"

#include <gtest/gtest.h>

namespace {

mem_disk g_disk;
PRI g_hook_pri = 0;
ID g_hook_tid = 0;
ID g_main = 0;
T_RTSK g_main_state{};
int g_done = 0;
int g_err[3];
int g_res[3];

int free_hook(int, int) {
  get_tid(&g_hook_tid);
  get_pri(TSK_SELF, &g_hook_pri);
  ref_tsk(g_main, &g_main_state);   // the caller, meanwhile
  return -1;                        // count from the FAT after all
}

void writer(VP_INT i) {
  std::string name = "d:\\task" + std::to_string(i) + ".bin";
  std::vector<uint8_t> data = pattern_bytes(50000, uint32_t(i));
  PF_FILE* f = pf_fopen(name.c_str(), "w");
  uint32_t n = 0;
  for (uint32_t at = 0; f && at < data.size(); at += 1000) n += pf_fwrite(data.data() + at, 1, 1000, f);
  g_res[i] = f && n == data.size() && pf_fclose(f) == 0 ? 0 : -1;
  // Each task fails its own way and reads its own number.
  if (i == 1)
    pf_remove("d:\\no such file");
  else
    pf_mkdir("d:\\DIR");
  dly_tsk(5);
  g_err[i] = pf_errnum();
  g_done++;
}

TEST(ServerTest, CallsRunInTheServerTaskWhileTheCallerSleeps) {
  g_disk = make_image(4096, "-F 16 -s 1");
  harness_boot([](VP_INT) {
    get_tid(&g_main);
    pf_attach_mem(&g_disk);
    pf_set_free_count_hook(free_hook);
    ASSERT_EQ(pf_init_prfile2(), 0);
    PF_DEV_INF dev;
    ASSERT_EQ(pf_getdev('d', &dev), 0);   // mounts: the hook runs inside the server
    ASSERT_EQ(pf_mkdir("d:\\DIR"), 0);
    for (int i = 1; i <= 2; i++) {
      T_CTSK c{TA_ACT, i, reinterpret_cast<FP>(writer), 20, 4096, nullptr};
      ASSERT_GT(acre_tsk(&c), 0);
    }
    while (g_done < 2) dly_tsk(1);
    ASSERT_EQ(pf_unmount('d', 0), 0);
  });
  harness_run_ms(2000);
  EXPECT_EQ(g_hook_tid, prf2_server_task());
  EXPECT_EQ(g_hook_pri, 50);
  EXPECT_EQ(g_main_state.tskstat, TTS_WAI);
  EXPECT_EQ(g_main_state.tskwait, TTW_SLP);
  T_RTSK srv;
  ASSERT_EQ(ref_tsk(prf2_server_task(), &srv), E_OK);
  EXPECT_EQ(srv.tskbpri, 50);
  EXPECT_EQ(srv.stksz, 8192u);
  EXPECT_EQ(g_done, 2);
  EXPECT_EQ(g_res[1], 0);
  EXPECT_EQ(g_res[2], 0);
  EXPECT_EQ(g_err[1], FAT_ENOENT);
  EXPECT_EQ(g_err[2], FAT_EEXIST);
  fsck_result r = run_fsck(g_disk);
  EXPECT_TRUE(r.clean) << r.output;
  for (int i = 1; i <= 2; i++) {
    std::string back = mtools_read(g_disk, "/task" + std::to_string(i) + ".bin");
    EXPECT_EQ(md5_of(std::vector<uint8_t>(back.begin(), back.end())), md5_of(pattern_bytes(50000, uint32_t(i))));
  }
}

TEST(ServerTest, CallFromAnInterruptHandlerIsRefused) {
  static int result = 0, err = 0;
  g_disk = make_image(4096, "-F 16 -s 1");
  harness_boot([](VP_INT) {
    pf_attach_mem(&g_disk);
    ASSERT_EQ(pf_init_prfile2(), 0);
    // The handler as the kernel calls it: with its interrupt number.
    T_DINH d{TA_HLNG, reinterpret_cast<FP>(+[](INTNO) {
               result = pf_mkdir("d:\\FROMIRQ");
               err = pf_errnum();
             })};
    ASSERT_EQ(def_inh(5, &d), E_OK);
    ena_int(5);
    harness_raise_irq(5);
    dly_tsk(1);
  });
  harness_run_ms(100);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, FAT_EBUSY);
}

}   // namespace

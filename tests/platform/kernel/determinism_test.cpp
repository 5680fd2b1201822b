// The same scenario on the same seed gives the same trace digest, byte for byte; another seed gives
// another. Each run is a board of its own, so each runs in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include "board_trace.h"
#include "ktest.h"

namespace {

ID g_sem;

// Workers of several priorities pass a semaphore and sleep for times drawn from the board's
// generator: the order of dispatches depends on the seed.
void worker(VP_INT i) {
  for (int n = 0; n < 20; ++n) {
    twai_sem(g_sem, static_cast<TMO>(1 + sim_random() % 5));
    dly_tsk(static_cast<RELTIM>(sim_random() % 7));
    sig_sem(g_sem);
    if (i % 2) rot_rdq(TPRI_SELF);
  }
}

void scenario(VP_INT) {
  T_CSEM c{TA_TPRI, 1, 1};
  g_sem = acre_sem(&c);
  for (int i = 0; i < 6; ++i) spawn(worker, 10 + i % 3, i);
}

uint64_t digest_in_child(uint64_t seed) {
  int fd[2];
  if (pipe(fd) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    harness_options opt;
    opt.seed = seed;
    harness_boot(scenario, 0, opt);
    harness_run_ms(500);
    uint64_t d = board_trace_digest();
    ssize_t w = write(fd[1], &d, sizeof d);
    _exit(w == sizeof d ? 0 : 1);
  }
  close(fd[1]);
  uint64_t d = 0;
  ssize_t r = read(fd[0], &d, sizeof d);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(r, static_cast<ssize_t>(sizeof d));
  return d;
}

TEST(KernelDeterminism, SameSeedSameDigestOtherSeedOtherDigest) {
  uint64_t a = digest_in_child(7);
  uint64_t b = digest_in_child(7);
  uint64_t c = digest_in_child(8);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}   // namespace

/*
 * Runs the board in a forked child, which writes its captured console text into a pipe that the
 * parent reads to the end.
 */
#include "bld_board.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_run.h"
#include "hostio.h"

std::string power_on(const std::string& dir, double seconds, const std::string& typed,
                     const std::function<void()>& setup, const char* program) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    board_config cfg;
    cfg.dir = dir;
    board_create(cfg);
    if (setup) setup();
    std::string keys = "\r" + typed;
    hostio_push(HOSTIO_CONSOLE, keys.data(), keys.size());
    board_power_on(program, 0, 0, 0);
    board_run_for(static_cast<sim_time_t>(seconds * 1e9));
    board_finish();
    std::string out = hostio_tx_captured(HOSTIO_CONSOLE);
    for (size_t off = 0; off < out.size();) {
      ssize_t w = write(pipefd[1], out.data() + off, out.size() - off);
      if (w <= 0) break;
      off += size_t(w);
    }
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report the end. Reading everything
  // before waitpid keeps a child with more output than the pipe holds from blocking forever.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "power-on process died";
  return out;
}

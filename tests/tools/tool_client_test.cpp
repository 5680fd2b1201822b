// The tests' tool client (tests/tools/tool_client.c) with /bin/sh as the tool: a run forked from the
// server sees what a started tool would (its arguments, environment, directory, umask, standard files,
// ignored signals) and ends the client as the tool's own end would, every run comes from one server (one
// for each set of sanitizer and OpenMP options), a signal to the client reaches the run, and a run whose client is
// killed (a test stopped at its limit) ends with it, as do the processes it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct run_result {
  int status;
  std::string out;
  pid_t pid;
};

// Starts `tool_client /bin/sh -c script` (or the shell itself when `direct`) in `dir` with `input` on its
// standard input, and returns its wait status and output. Without `wait_for_it`, returns at once with
// the pid, its output's reading end in *out_fd.
run_result run(const std::string& script, const std::string& input = "", bool direct = false, const char* dir = "/",
               bool wait_for_it = true, int* out_fd = nullptr) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {-1, "", -1};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    if (chdir(dir) != 0) _exit(126);
    setenv("CAM_TOOL_SERVER_IDLE", "2000", 1);   // this test's server ends soon after it
    if (direct)
      execl("/bin/sh", "/bin/sh", "-c", script.c_str(), (char*)nullptr);
    else
      execl(TOOL_CLIENT, TOOL_CLIENT, "/bin/sh", "-c", script.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    ADD_FAILURE() << "input";
  close(in[1]);
  if (!wait_for_it) {
    *out_fd = out[0];
    return {0, "", pid};
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  return {status, text, pid};
}

TEST(ToolClient, EndsAsTheToolsOwnRunWould) {
  struct {
    const char* script;
    bool exited;
    int code;   // the exit code, or the signal
  } cases[] = {
      {"exit 0", true, 0},
      {"exit 3", true, 3},
      {"kill -TERM $$", false, SIGTERM},
      {"kill -KILL $$", false, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    int status = run(c.script).status;
    int direct = run(c.script, "", true).status;
    EXPECT_EQ(WIFEXITED(status), c.exited);
    EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code);
    EXPECT_EQ(WIFEXITED(status), WIFEXITED(direct));
  }
}

TEST(ToolClient, ARunSeesTheClientsArgumentsEnvironmentDirectoryUmaskAndFiles) {
  char dir[] = "/tmp/tool_client_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("TOOL_CLIENT_TEST_WORD", "a b\tc", 1);
  mode_t was = umask(027);
  // A signal the caller ignores: a shell started so inherits that and cannot trap it (no "caught").
  signal(SIGUSR1, SIG_IGN);
  const char* script =
      "pwd; umask; printf '%s|' \"$TOOL_CLIENT_TEST_WORD\" \"$0\"; echo; cat; trap 'echo caught' USR1; kill -USR1 $$; "
      "echo done";
  run_result served = run(script, "line one\nline two\n", false, dir);
  run_result direct = run(script, "line one\nline two\n", true, dir);
  signal(SIGUSR1, SIG_DFL);
  umask(was);
  unsetenv("TOOL_CLIENT_TEST_WORD");
  EXPECT_EQ(served.out, std::string(dir) + "\n0027\na b\tc|/bin/sh|\nline one\nline two\ndone\n");
  EXPECT_EQ(served.out, direct.out);
  EXPECT_TRUE(WIFEXITED(served.status) && WEXITSTATUS(served.status) == 0);
  rmdir(dir);
}

// $PPID of a run: the server's process for every served run, the client's caller for a direct one.
TEST(ToolClient, RunsAreForksOfOneServerUnlessTurnedOff) {
  std::string first = run("echo $PPID").out, second = run("echo $PPID").out;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::to_string(getpid()) + "\n");
  // A sanitizer's options are read as the tool starts, once for the server's runs: other options, another
  // server.
  const char* had = getenv("UBSAN_OPTIONS");
  const std::string was = had ? had : "";
  setenv("UBSAN_OPTIONS", (was + (was.empty() ? "" : ":") + "print_summary=1").c_str(), 1);
  std::string other = run("echo $PPID").out;
  if (had)
    setenv("UBSAN_OPTIONS", was.c_str(), 1);
  else
    unsetenv("UBSAN_OPTIONS");
  EXPECT_NE(other, first);
  EXPECT_EQ(run("echo $PPID").out, first);
  // So are OpenMP's, as its runtime loads: a run asking for one thread comes from a server started so.
  const char* omp_had = getenv("OMP_NUM_THREADS");
  const std::string omp_was = omp_had ? omp_had : "";
  setenv("OMP_NUM_THREADS", "1", 1);
  std::string omp = run("echo $PPID; tr '\\0' '\\n' </proc/$PPID/environ | grep '^OMP_NUM_THREADS='").out;
  if (omp_had)
    setenv("OMP_NUM_THREADS", omp_was.c_str(), 1);
  else
    unsetenv("OMP_NUM_THREADS");
  EXPECT_NE(omp.substr(0, omp.find('\n') + 1), first);
  EXPECT_NE(omp.find("\nOMP_NUM_THREADS=1\n"), std::string::npos) << omp;
  setenv("CAM_TOOL_SERVER", "off", 1);
  std::string off = run("echo $PPID").out;
  unsetenv("CAM_TOOL_SERVER");
  EXPECT_EQ(off, std::to_string(getpid()) + "\n");
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(ToolClient, ASignalToTheClientReachesTheRun) {
  int out = -1;
  run_result r =
      run("trap 'echo term; exit 7' TERM; echo ready; while :; do sleep 0.05; done", "", false, "/", false, &out);
  EXPECT_EQ(read_line(out), "ready");
  kill(r.pid, SIGTERM);
  EXPECT_EQ(read_line(out), "term");
  close(out);
  int status = -1;
  waitpid(r.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

// Gone or a zombie (an orphan's end waits for its reaper).
bool ended(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char state = 0;
  int got = fscanf(f, "%*d (%*[^)]) %c", &state);
  fclose(f);
  return got == 1 && (state == 'Z' || state == 'X');
}

// As a test stopped at its time limit: CTest kills the client (and the tree of processes under it).
TEST(ToolClient, ARunWhoseClientIsKilledEnds) {
  int out = -1;
  run_result r = run("sleep 60 & echo $$ $!; wait", "", false, "/", false, &out);
  std::string line = read_line(out);
  close(out);
  ASSERT_NE(line.find(' '), std::string::npos) << line;
  pid_t shell = static_cast<pid_t>(std::stol(line)), child = static_cast<pid_t>(std::stol(line.substr(line.find(' '))));
  EXPECT_NE(shell, r.pid);
  kill(r.pid, SIGKILL);
  waitpid(r.pid, nullptr, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(ended(shell) && ended(child)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(shell)) << "the run goes on without its client";
  EXPECT_TRUE(ended(child)) << "what the run started goes on without it";
}

}   // namespace

// camsim from the outside: options, a boot to the console shell with a typed script, determinism of the
// trace, and the boot parameters that silence the console.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct run_result {
  int status;
  std::string out;   // stdout and stderr together, NULs dropped
};

std::string temp_dir() {
  char tmpl[] = "/tmp/camsim_test_XXXXXX";
  return mkdtemp(tmpl);
}

run_result run(const std::string& args) {
  std::string cmd = std::string(CAMSIM_PATH) + " " + args + " 2>&1 </dev/null";
  run_result r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    for (size_t i = 0; i < n; i++)
      if (buf[i]) r.out.push_back(buf[i]);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string write_file(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Camsim, HelpListsTheOptionsAndExitsZero) {
  run_result r = run("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--board", "--realtime", "--for", "--events", "--console", "--cmdline", "--seed",
                          "--debug-print", "--digest"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(Camsim, BadArgumentsAreRefusedWithAReason) {
  std::string dir = temp_dir();
  struct bad {
    std::string args;
    const char* says;
  };
  std::string events = write_file(dir, "ev.txt", "1 echo fine\n2 press 14\n");
  const bad cases[] = {
      {"--frobnicate", "unknown option \"--frobnicate\""},
      {"--for soon", "--for takes seconds"},
      {"--board " + dir + "/b --for 1 --events " + events, "ev.txt:2: unknown verb \"press\""},
  };
  for (const bad& c : cases) {
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST(Camsim, BootsToTheShellAndRunsATypedScript) {
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "echo hello camera\nif true ; then echo yes ; fi\nnosuch\n");
  run_result r = run("--board " + dir + "/b --for 4 --console " + script);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("quvsh ;)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a:\\> echo hello camera\r\r\nhello camera\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("yes\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-quvsh: nosuch: command not found!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("camsim: time limit after 4.000000 s"), std::string::npos) << r.out;
}

TEST(Camsim, WithoutTheShellTheConsoleStaysSilent) {
  std::string dir = temp_dir();
  run_result r = run("--board " + dir + "/b --for 3 --cmdline quvsh=disable");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("quvsh ;)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a:\\>"), std::string::npos) << r.out;
}

std::string digest_of(const std::string& args) {
  run_result r = run(args + " --digest");
  size_t p = r.out.find("digest ");
  return p == std::string::npos ? "" : r.out.substr(p + 7, 16);
}

TEST(Camsim, SameRunSameDigestOtherSeedOtherDigest) {
  std::string dir = temp_dir();
  std::string script = write_file(dir, "typed.txt", "echo a\nhelp\n");
  std::string common = " --for 3 --console " + script;
  std::string a = digest_of("--board " + dir + "/b1" + common);
  std::string b = digest_of("--board " + dir + "/b2" + common);
  std::string c = digest_of("--board " + dir + "/b3 --seed 2" + common);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// Reads from fd until 'want' has been seen or the wall-clock deadline passes; returns all read.
std::string read_until(int fd, const std::string& want, int ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i]) got.push_back(buf[i]);
  }
  return got;
}

// The console on a pseudo-terminal, in real time: what is typed there reaches the shell through the
// UART, and the answer comes back on the terminal.
TEST(Camsim, ConsoleOnAPseudoTerminal) {
  std::string dir = temp_dir();
  std::string cmd = std::string(CAMSIM_PATH) + " --board " + dir + "/b --realtime --for 6 --console pty 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int out = fileno(p);
  std::string said = read_until(out, "console on ", 5000);
  said += read_until(out, "\n", 2000);
  size_t at = said.find("console on ");
  ASSERT_NE(at, std::string::npos) << said;
  std::string name = said.substr(at + 11);
  name = name.substr(0, name.find('\n'));
  int tty = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0) << name;
  std::string banner = read_until(tty, "a:\\> ", 5000);
  EXPECT_NE(banner.find("quvsh ;)"), std::string::npos) << banner;
  const char typed[] = "echo over the pty\r";
  ASSERT_EQ(write(tty, typed, strlen(typed)), static_cast<ssize_t>(strlen(typed)));
  std::string answer = read_until(tty, "over the pty\r\n", 3000);
  EXPECT_NE(answer.find("over the pty\r\n"), std::string::npos) << answer;
  close(tty);
  pclose(p);
}

}  // namespace

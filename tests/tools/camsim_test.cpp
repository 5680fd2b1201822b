// camsim from the outside: options, a boot to the console shell with a typed script, determinism of the
// trace, and the boot parameters that silence the console.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

// The tests' exiftool (tests/tools/exiftool.sh.in): a run forked from a server that keeps exiftool
// compiled (tests/tools/exiftool_server.pm) prints, writes and exits as exiftool itself does, in the
// caller's directory and with its environment and standard input; a run the server cannot give as a
// started exiftool would (another locale, a first argument exiftool's start takes) is exiftool's own;
// runs come from one server, which ends when idle.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct outcome {
  std::string out, err, photo;
  int status;
};

// `tool ARGS` in `dir`, whose p.jpg the run may change.
outcome run_in(const std::string& dir, const std::string& tool, const std::string& args) {
  int status = -1;
  host_output("cd '" + dir + "' && " + tool + " " + args + " >out 2>err", &status);
  return {slurp(dir + "/out"), slurp(dir + "/err"), slurp(dir + "/p.jpg"), status};
}

// A photo of fixed bytes and file date in a directory of its own for each run.
std::string photo_dir(const std::string& base, const std::string& name) {
  std::string dir = base + "/" + name;
  EXPECT_EQ(host_shell("mkdir -p '" + dir + "' && cp '" + base + "/p.jpg' '" + dir +
                       "/' && touch -d '2024-01-02 03:04:05 UTC' '" + dir + "/p.jpg'"),
            "");
  return dir;
}

class ExiftoolServer : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_dir("exiftool_server");
    ASSERT_EQ(host_shell("cd '" + base_ + "' && ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 p.jpg"), "");
  }
  // The parent of a run's process, and whether the run was served ("served 123") or exiftool's own
  // (a start of exiftool, also one that a served run turned into: "own 123").
  std::string run_of(const std::string& env = "") {
    return host_shell(
        "cd '" + base_ + "' && " + env +
        " exiftool -p '${FileName;$_=($INC{\"exiftool_server.pm\"} ? \"served \" : \"own \").getppid()}' p.jpg");
  }
  // A served run's server: a client that found none starts one and, should it not answer soon (a
  // loaded host), runs exiftool itself; a later run finds it.
  std::string server_of(const std::string& env = "") {
    std::string run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((run = run_of(env)).compare(0, 7, "served ") != 0 && std::chrono::steady_clock::now() < deadline) {}
    EXPECT_EQ(run.compare(0, 7, "served "), 0) << run;
    return run.size() > 8 ? run.substr(7, run.size() - 8) : "";
  }
  std::string base_;
};

TEST_F(ExiftoolServer, ARunPrintsWritesAndEndsAsExiftoolItself) {
  // The environment: none of the caller's own, or a time zone and locale other than the server's
  // (exiftool's own run, with the same results).
  const char* const other = "TZ=Asia/Tokyo LC_ALL=C ";
  const struct {
    const char* env;
    const char* args;
  } cases[] = {
      {"", "-s -s -s -Make -ImageSize -FileModifyDate p.jpg"},
      {other, "-s -s -s -Make -ImageSize -FileModifyDate p.jpg"},
      {"", "-validate -warning -a -s -s -s p.jpg"},
      {"", "-q -overwrite_original -Make=Cam -Model=Dash '-ModifyDate=2024:05:06 07:08:09' p.jpg"},
      {other, "-q -overwrite_original -n -Orientation=6 p.jpg"},
      {"", "-s -s -s -ImageSize - < p.jpg"},
      {"", "missing.jpg"},                                    // an error and its status
      {"", "-if '$ImageWidth > 100' -s3 -ImageSize p.jpg"},   // no file matched: status 2
      // A first argument exiftool's start takes: exiftool's own run.
      {"", "-config /dev/null -s3 -Make -FileName p.jpg"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + c.args);
    std::string name = std::to_string(i++);
    outcome direct = run_in(photo_dir(base_, name + "d"), std::string(c.env) + EXIFTOOL_PROGRAM, c.args);
    outcome served = run_in(photo_dir(base_, name + "s"), std::string(c.env) + "exiftool", c.args);
    EXPECT_EQ(served.out, direct.out);
    EXPECT_EQ(served.err, direct.err);
    EXPECT_EQ(served.status, direct.status);
    EXPECT_TRUE(served.photo == direct.photo) << "the photo written differs";
  }
  EXPECT_EQ(run_in(photo_dir(base_, "m"), "exiftool", "missing.jpg").status >> 8, 1);
}

TEST_F(ExiftoolServer, RunsAreForksOfOneServerThatEndsWhenIdle) {
  std::string server = server_of();
  ASSERT_FALSE(server.empty());
  EXPECT_EQ(run_of(), "served " + server + "\n");
  EXPECT_NE(server, std::to_string(getpid()));
  EXPECT_TRUE(has(slurp("/proc/" + server + "/cmdline"), "exiftool_server")) << server;
  // A locale other than the server's: a server of its own (whichever test's run started the shared one,
  // a run of the suite's own settings finds it). A first argument exiftool's start takes: its own run.
  EXPECT_NE(server_of("LC_ALL=C.UTF-8"), server);
  EXPECT_EQ(
      host_output(
          "cd '" + base_ +
          "' && exiftool -config /dev/null -p '${FileName;$_=$INC{\"exiftool_server.pm\"} ? \"served\" : \"own\"}' p.jpg 2>/dev/null"),
      "own\n");
  EXPECT_EQ(run_of(), "served " + server + "\n");
  // A server of its own (OpenMP's options pick one), ending soon after its runs.
  std::string own = server_of("OMP_WAIT_POLICY=passive CAM_TOOL_SERVER_IDLE=300");
  ASSERT_FALSE(own.empty());
  ASSERT_NE(own, server);
  pid_t pid = static_cast<pid_t>(std::stol(own));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(kill(pid, 0), 0) << "the idle server goes on";
}

}   // namespace

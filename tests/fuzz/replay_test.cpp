// Replays the inputs a fuzz target once failed on (tests/fuzz/regress/<target>/) through the target's
// own entry point, in the ordinary build and under the sanitizers: each stays mended. The target's
// checks trap on a wrong result; the sanitizer build catches the memory faults. Every target with kept
// inputs registers itself (replay_entry.cpp); one program holds them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_replay.h"
#include "tests/harness/file_bytes.h"

namespace {

struct replay_target {
  std::string name;
  std::string regress_dir;
  fuzz_one_input_fn one_input;
};

std::vector<replay_target>& replay_targets() {
  static std::vector<replay_target> targets;
  return targets;
}

}   // namespace

fuzz_replay_registrar::fuzz_replay_registrar(const char* name, const char* regress_dir, fuzz_one_input_fn one_input) {
  replay_targets().push_back({name, regress_dir, one_input});
}

namespace {

std::vector<std::string> replay_names() {
  std::vector<std::string> names;
  for (const replay_target& t : replay_targets()) names.push_back(t.name);
  return names;
}

// One case per target, named after it (FuzzReplay.EveryKeptInputRunsClean/aacdec), so that ctest -R
// picks one target's replay; each runs in its own process, as every case does.
class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, EveryKeptInputRunsClean) {
  auto t = std::find_if(replay_targets().begin(), replay_targets().end(),
                        [](const replay_target& r) { return r.name == GetParam(); });
  ASSERT_NE(t, replay_targets().end());
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(t->regress_dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << t->regress_dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::vector<uint8_t> bytes = ::file_bytes(f.string());
    EXPECT_EQ(t->one_input(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, FuzzReplay, ::testing::ValuesIn(replay_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}   // namespace

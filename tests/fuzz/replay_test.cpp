// Replays the inputs a fuzz target once failed on (tests/fuzz/regress/<target>/) through the target's
// own entry point, in the ordinary build and under the sanitizers: each stays mended. The target's
// checks trap on a wrong result; the sanitizer build catches the memory faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// One case per program, named after its target (FuzzReplay.EveryKeptInputRunsClean/aacdec), so that
// ctest -R picks one target's replay.
class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, EveryKeptInputRunsClean) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(FUZZ_REGRESS_DIR))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << FUZZ_REGRESS_DIR;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, FuzzReplay, ::testing::Values(std::filesystem::path(FUZZ_REGRESS_DIR).filename().string()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

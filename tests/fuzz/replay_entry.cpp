// One fuzz target's entry for the replay test (replay_test.cpp): FUZZ_NAME, its kept inputs'
// FUZZ_REGRESS_DIR, and its LLVMFuzzerTestOneInput under the name the build gives it.
#include "fuzz_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
const fuzz_replay_registrar registrar(FUZZ_NAME, FUZZ_REGRESS_DIR, LLVMFuzzerTestOneInput);
}

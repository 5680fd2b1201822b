// The fuzz targets whose kept inputs the replay test runs: each target's replay_entry.cpp registers its
// entry point (renamed after the target by the build, so that all of them share one test program) and
// the folder of its inputs.
#pragma once

#include <cstddef>
#include <cstdint>

using fuzz_one_input_fn = int (*)(const uint8_t* data, size_t size);

struct fuzz_replay_registrar {
  fuzz_replay_registrar(const char* name, const char* regress_dir, fuzz_one_input_fn one_input);
};

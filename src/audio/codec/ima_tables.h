// The IMA ADPCM index and step tables, shared by the IMA-ADPCM encoder and decoder.
#pragma once

#include <cstdint>

constexpr int IMA_STEP_COUNT = 89;
constexpr int IMA_MAX_STEP_INDEX = IMA_STEP_COUNT - 1;
extern const int32_t ima_index_table[16];
extern const int32_t ima_step_table[IMA_STEP_COUNT];

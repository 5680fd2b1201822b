// The graphic-blending areas' entries the graphics service reaches (commands 0xB5000025-0xB5000027).
// The areas themselves (their pool, frames and planes) are not built yet: every entry answers -1 and
// changes nothing, so a caller sees the request refused rather than taken.
#pragma once

#include <cstdint>

int gblend_alloc_buffer(uint32_t size);
int gblend_set_areas(uint32_t count, const void* list);
int gblend_draw(uint32_t area, const void* request);

// The blending areas' entries, refusing every request until the areas exist.
#include "gobj_blend.h"

int gblend_alloc_buffer(uint32_t) { return -1; }
int gblend_set_areas(uint32_t, const void*) { return -1; }
int gblend_draw(uint32_t, const void*) { return -1; }
